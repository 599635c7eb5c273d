// Mark through clip: where a mark (a region chain of trapezoids, run
// tables, masks or images) meets its clip on the way into pixels.  It walks
// the raster's colour components, lets the paint descriptor choose the mark
// table for each, and feeds the mark's items to the table cut by the clip,
// with box tests first wherever they show that no cutting is needed.
#pragma once

#include <cstdint>

#include "interp/device/device.h"
#include "interp/device/markOps.h"
#include "interp/device/region.h"

constexpr std::uint32_t kFatalMarkKind = 0xF10010C0u;
constexpr std::uint32_t kFatalMarkComponent = 0xF10010C1u;

// Start-up of the marking module: the mark tables and the scratch blocks
// that marking through a clip and region intersections borrow.
void markingModuleInit();

// translation: added to every coordinate (minus the device's x0 and y0, so
// that marks land in raster coordinates).  clip may be null.
void markThroughClip(Device* device, PaintDescriptor* descriptor, const std::int32_t translation[2],
                     regionRecord* mark, regionRecord* clip, MarkColour* colour);

using RegionHookProc = int (*)(regionRecord* region);
RegionHookProc regionHookSet(RegionHookProc proc);
int regionHookCall(regionRecord* region);

void markRegionDirect(regionRecord* mark, MarkParams* params, bool wholeChain);
void markThroughTraps(const Trapezoid* clip, std::int32_t clipCount, PaintDescriptor* descriptor,
                      regionRecord* mark, MarkParams* params, const MarkColour* colour);
void markThroughRunTable(const RunTable* clip, PaintDescriptor* descriptor, regionRecord* mark, MarkParams* params,
                         const MarkColour* colour);
void masksThroughRunTable(const MaskItem* masks, std::int32_t count, const Box16& markBox, const RunTable* clip,
                          MarkParams* params);
void masksThroughTraps(const Trapezoid* clip, std::int32_t clipCount, const MaskItem* masks, std::int32_t count,
                       const Box16& markBox, MarkParams* params);

// What marking needs of the pattern code: a trapezoid or run-table region
// painted with the colour's pattern cell, and a mask or image mark cut into
// pattern tiles, each coming back through tileProc.  Not installed: pattern
// marks paint nothing.
struct PatternMarkHooks {
    void (*tilesForRegion)(PaintDescriptor* descriptor, const std::int32_t translation[2], regionRecord* region,
                           MarkColour* colour);
    void (*paintPattern)(regionRecord* mark, void* context, Device* patternDevice,
                         void (*tileProc)(regionRecord* tile, void* context), const Box32* clipBounds);
};
void patternMarkHooksSet(const PatternMarkHooks* hooks);
void markPatternThroughClip(PaintDescriptor* descriptor, const std::int32_t translation[2], regionRecord* mark,
                            regionRecord* clip, MarkColour* colour);

// What marking needs of the screen code: the screen set's current
// threshold word, and a component's threshold word.
struct MarkScreenHooks {
    std::uint32_t (*threshold)(ScreenSet* screens);
    void (*setThreshold)(ScreenSet* screens, std::uint32_t word);
    std::uint32_t (*componentThreshold)(ScreenSet* screens, std::int32_t component);
};
void markScreenHooksSet(const MarkScreenHooks* hooks);

// The selector word of an image item's source (-1 for none); the image
// code installs the reader.
using ImageSelectorProc = std::int32_t (*)(const ImageMarkItem* item);
void imageSelectorSet(ImageSelectorProc proc);
