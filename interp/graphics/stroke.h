// The stroker: a path becomes the painted outline of a line of the current
// width.  One quadrilateral per straight segment, a join at every corner, a
// cap at the ends of open subpaths, dashes, round pieces (dots, arc fans and
// half discs) and stroke adjustment.  The pieces go to a paint sink as
// trapezoids or, for strokepath, become closed subpaths of a new path.
//
// Three walks serve it: 16.16 fixed point for the common stroke (within
// 16000 pixels, no dash, a uniform CTM), floats for the rest (dashes,
// strokepath, a CTM that is not uniform, far strokes), and one-pixel thin
// lines for zero width.  The first two are one walk written over its
// number type; the state of a stroke lives in a record of its own, and only
// the pen and dot shapes kept for the next stroke outlive it.  A single straight butt-capped segment along an
// axis is one rectangle (or one per dash) without any walk.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"
#include "interp/objects/object.h"
#include "interp/device/region.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathStore.h"

constexpr std::int32_t kStrokeDashMax = kDashMaxElements;

// Line caps and joins, as setlinecap and setlinejoin number them.
enum LineCap : int { kCapButt = 0, kCapRound = 1, kCapProjecting = 2 };
enum LineJoin : int { kJoinMiter = 0, kJoinRound = 1, kJoinBevel = 2 };

// Flag bits of StrokeParams.
constexpr int kStrokeCapShift = 6;        // a LineCap
constexpr int kStrokeJoinShift = 4;       // a LineJoin
constexpr std::uint8_t kStrokeAdjustBit = 0x08;
constexpr int kStrokeAugmentShift = 1;    // 0 to 3 device pixels added to the width

struct StrokeParams {
    float lineWidth;
    float miterLimit;
    float dash[kStrokeDashMax];
    std::int32_t dashCount;
    float dashOffset;
    float capFactor;
    float ctm[6];
    std::uint8_t flags;
};

// What a device offers for round dots: bitmaps of a dot made once per
// sub-pixel phase and stamped through the sink's paintMasks slot.  A bitmap
// begins with its width and height (two 16-bit values); bit 31 of its third
// word says it is ready to be stamped.
struct DotCacheRecord {
    std::int32_t (*size)(std::int32_t width, std::int32_t height, DotCacheRecord* record);
    int (*create)(void** bitmap, const Fixed offset[2], std::int32_t width, std::int32_t height,
                  DotCacheRecord* record);
    void (*render)(regionRecord* region, DotCacheRecord* record);
    void (*finish)(DotCacheRecord* record);
    void (*release)(void* bitmap, int zero);
    std::uint16_t identity;
};

// The elements of a dash array as setdash checks them (limitcheck beyond 11,
// typecheck for a non-number, rangecheck for a negative element or all
// zeros); out (room for 11, or null) gets them.  The count.
std::int32_t dashArrayRead(const PSObject& array, float* out);

// Fills the record from the current graphics state (the line group is read).
// The dash elements are checked again as setdash checks them, since the job
// may have changed its array since.
void strokeParamsFill(StrokeParams* params);

// Strokes a segment store into a paint sink.
void strokeToSink(const SegmentStore* store, const float* flatness, const StrokeParams* params, int plain,
                  PaintSink* sink, DotCacheRecord* dotCache);
// The stroke outline appended to appender (null: a fresh store); the store
// appended to.  An error frees a fresh store.
SegmentStore* strokeToPath(const SegmentStore* store, const float* flatness, const StrokeParams* params,
                           SegmentAppender* appender, const FloatBox* clipBox);

// The stroke of the current graphics state (painting, or appending to the
// charpath target in path-accumulation mode).
void strokePath(PathRecord* path);
// out becomes a new path holding the stroke outline of path.
void strokeOutlineBuild(PathRecord* out, PathRecord* path);
// The device region a stroke of path would paint (never null).
regionRecord* strokeRegionMake(PathRecord* path);

// strokepath's core: the current path becomes its stroke outline, with
// region (the outline's painted area, owned from here on; null: made now)
// as its cached fill region.
void strokepathReplace(regionRecord* region);

// The projecting-cap factor the glyph code sets (0 until set).
void strokeCapFactorSet(float value);
float strokeCapFactor();
void strokeCapFactorClear();

// The device's dot-cache record for tests (null: ask nobody).
using DotCacheProvider = DotCacheRecord* (*)();
void strokeDotCacheProviderSet(DotCacheProvider provider);

void strokerInit();
// Forgets the cached pens and dot shapes (a fresh interpreter memory; tests).
void strokerReset();
// Start-up (stage 0): the stroker starts afresh, the cap factor unset.
void strokeModuleInit(int stage);

// Operators.
void strokeOp();
void strokepathOp();
void rectstrokeOp();
