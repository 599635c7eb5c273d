// The trapezoid sink painting uses, the mark colour of a paint and the
// common end of every paint: a region marked through the current clip by
// the device's mark slot.
//
// One paint sink serves the whole interpreter: the fill driver and the
// stroker append trapezoids to its 64-entry list, and every flush marks
// the list through the clip (or without one when the figure lies well
// inside a rectangular clip).  The region sinks of pathRegion.h share the
// layout and collect instead of painting.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/device/markOps.h"
#include "interp/device/polygon.h"
#include "interp/device/region.h"
#include "interp/graphics/pathStore.h"

struct PaintSink;

// Slots after the emitters' three (begin, flush if any, flush).
struct PaintSinkProcs {
    TrapezoidSinkProcs core;
    int (*setBounds)(PaintSink* sink, const FloatBox& box);
    int (*setBoundsAndClip)(PaintSink* sink, const FloatBox& box, int setFlag, int relation);
    void (*paintMasks)(PaintSink* sink, const MaskItem* masks, std::int32_t count, std::int32_t x0,
                       std::int32_t y0, std::int32_t x1, std::int32_t y1);
    void (*paintRuns)(PaintSink* sink, const RunTable* table);
};

// Flag bits beside kSinkNoBox (bounds known).
constexpr std::uint32_t kSinkClipNeeded = 0x40;
constexpr std::uint32_t kSinkRelationTestable = 0x20;
constexpr std::uint32_t kSinkClipIsRect = 0x10;

constexpr std::int32_t kSinkCapacity = 64;

struct PaintSink {
    TrapezoidSink core;
    std::int32_t clipRelation;
    FloatBox clipBounds;
    regionRecord* chain;         // region sinks: what was collected, newest first
    Trapezoid buffer[kSinkCapacity];
};

inline const PaintSinkProcs* paintSinkProcs(const PaintSink* sink)
{
    return reinterpret_cast<const PaintSinkProcs*>(sink->core.procs);
}

// begin: clip needed or not, bounds unknown, empty list at origin 0, 0.
void paintSinkBegin(PaintSink* sink, int clipNeeded);
void paintSinkFlushIfAny(PaintSink* sink);
// The shared bounds procedures.
int paintSinkSetBounds(PaintSink* sink, const FloatBox& box);
int paintSinkSetBoundsAndClip(PaintSink* sink, const FloatBox& box, int setFlag, int relation);
// Sets up a sink's list (kind 1, capacity 64, its own buffer) and table.
void paintSinkInit(PaintSink* sink, const PaintSinkProcs* procs);
// The interpreter's one paint sink.
PaintSink* paintSinkCurrent();
// The run filler's callback into a sink's paintRuns slot.
void paintSinkRuns(const RunTable* table, void* sink);

// The mark colour of the current state.  The colour code fills the value,
// the colour space and the screens through its hook.
using MarkColourHook = void (*)(MarkColour* colour);
void markColourHookSet(MarkColourHook hook);
void markColourBuild(MarkColour* colour);

// Whether a region chain holds no item.
bool regionChainEmpty(const regionRecord* chain);

// The common end of every paint: kinds 1 to 4 marked by the current
// device's mark slot through the clip region (null: no clip).  Under region
// capture trapezoid and run regions are copied to the capture list.
void paintRegionThroughClip(regionRecord* region, regionRecord* clip);

// A glyph mask at a device position, through the current clip: beyond
// +-16000 the region's origin is the next multiple of 16000 at or above the
// position, and the item lies at the position minus the origin.
void fillMaskThroughClip(const MaskBitmap* mask, std::int32_t x, std::int32_t y);
// A list of glyph masks: their box (relative to the origin) and the origin.
void fillMaskListThroughClip(MaskItem* masks, std::int32_t count, const Box16& box, std::int32_t originX,
                             std::int32_t originY);
// An image item through the current clip; a pattern colour without a cell
// device tiles the item with the pattern instead.
void fillImageItemThroughClip(ImageMarkItem* item);

// Region capture: regions that would be painted are kept instead.
void regionCaptureBegin();
bool regionCaptureActive();
regionRecord* regionCaptureEnd();
void regionCaptureReset();

// Paints a path: rule 0 nonzero, 1 even-odd.
void fillPath(PathRecord* path, int rule);

// A whole path handed to the device's mark slot (for devices whose path
// hook answers yes): a one-item region of this kind with an empty box.
constexpr std::int32_t kRegionFillPath = 5;
constexpr std::int32_t kRegionStrokePath = 6;
struct PathFillItem {
    PathRecord* path;
    float flatness;
    std::int32_t rule;
};
struct StrokeParams;
struct PathStrokeItem {
    PathRecord* path;
    float flatness;
    const StrokeParams* params;
    PSObject dashArray;
};
// Answers the mark slot's answer (1 at once when the clip is empty).  A
// stroke (isFill 0) carries its stroke parameters.
int devicePathPaint(PathRecord* path, int isFill, int rule, regionRecord* clip,
                    const StrokeParams* params = nullptr);

// What painting with a pattern colour needs of the pattern code, which
// installs it: the cell device of the current pattern's own state (or
// null), the preparation of a cell for a pattern dictionary, and the
// direct tiling of the current path (or a region) with the pattern.
struct PatternPaintHooks {
    Device* (*gstateDevice)();
    void (*cellPrepare)(const PSObject& pattern);
    void (*paint)(regionRecord* region, int rule, int stroke);
};
void patternPaintHooksSet(const PatternPaintHooks* hooks);
// Whether the current colour space is a pattern space.
bool colourIsPattern();
// Runs paint(data) with the current colour.  For a pattern colour: a null
// pattern paints nothing; a cell device that accepts (slot 14, asked again
// after the cell is prepared) brackets the paint with its slots 14 and 15
// (15 also when an error passes); without one the pattern tiles the current
// path directly with the rule (stroke: the stroke flag).
void paintWithColour(int rule, int stroke, void (*paint)(void* data), void* data);

// Start-up (stage 0): the paint sink.
void paintModuleInit(int stage);

// Operators.
void fillOp();
void eofillOp();
