// The fill driver: a filled outline into trapezoids (or run tables) for a
// paint sink.
//
// Two scan converters serve it: the run-based polygon converter of the
// device side, cheap per point, for paths with many points or curves; and
// the edge walker, cheap per vertex, for tall paths with few points.  For
// the edge walker every point is first moved into an integer scan space
// (the padded bounding box scaled by a power of two to at least 2^20 units)
// in which every crossing is exact, and each trapezoid comes back to 16.16
// device coordinates in trapezoidEmit: split when 32000 pixels or more
// wide or high, and given relative to an origin that is a multiple of 16000
// when the figure reaches beyond 16000.
#pragma once

#include <cstdint>

#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathStore.h"
#include "interp/graphics/pathWalk.h"

struct ScanScale {
    std::int32_t shift;          // doublings s
    std::int32_t emitShift;      // s - 8
    std::int32_t offsetX24, offsetY24;     // minus the padded minimum, 24.8
    std::int64_t offsetX16, offsetY16;     // the same in 16.16
    std::int32_t rebase;         // the padded box reaches beyond 16000
};

extern ScanScale scanScale;

// Outlines wholly beyond this are not filled; partly beyond, clipped.
constexpr float kFillLimit = 1000000.0f;
constexpr std::int32_t kScanPad = 10;
constexpr std::int32_t kRebaseDistance = 16000;

void scanScaleSet(std::int32_t xmin, std::int32_t ymin, std::int32_t xmax, std::int32_t ymax);
void scanScaleSetFromBox(const FloatBox& box);
// Point procedures for the path walker (float bits or 16.16).
void scanPointFloat(std::uint32_t x, std::uint32_t y, void* client);
void scanPointFixed(std::uint32_t x, std::uint32_t y, void* client);
// One coordinate into scan units (24.8 in, the axis's offset).
std::int32_t scanUnits(std::int64_t value24, std::int32_t offset24);
// The emit procedure of the edge walker into a paint sink.
void trapezoidEmit(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                   std::int32_t xr0, void* sink);
// Scan units with 8 fraction bits to absolute 16.16 (no rebasing).
std::int64_t scanToFixed(std::int64_t v, std::int64_t offset16);

int fillPrefersRuns(const SegmentStore* store, int strict);
// rule 0 nonzero, 1 even-odd; noRuns forbids the run filler; clipBox may be
// null.  A float outline reaching beyond cutBox (when given) is first cut
// to it, so what is made costs no more than the box.  An error resets both
// converters and passes on.
void pathFill(const SegmentStore* store, const float* flatness, int rule, int noRuns, PaintSink* sink,
              const FloatBox* clipBox, const FloatBox* cutBox = nullptr);

// Outlines made by generator procedures (the stroker's, offset glyphs).
// generate(data, point, close, wantFixed) calls point(x, y, null) for every
// vertex (float bits, or 16.16 with wantFixed) and close(null) after every
// closed polygon; a fixed generator always gives 16.16.  runsTest(data, 1)
// tells whether the run filler may take the outline, fixedTest(data)
// whether generateFixed is to be used for it.
using OutlineGenerateProc = void (*)(void* data, WalkPointProc point, WalkCloseProc close, int wantFixed);
using OutlineRunsTestProc = int (*)(void* data, int strict);
using OutlineFixedTestProc = int (*)(void* data);
// box is the outline's float bounding box; rule 0 nonzero, 1 even-odd.
// Nothing is filled for an outline wholly beyond +-1,000,000.
void outlineFill(void* data, int rule, PaintSink* sink, const FloatBox& box, OutlineRunsTestProc runsTest,
                 OutlineGenerateProc generate, OutlineFixedTestProc fixedTest, OutlineGenerateProc generateFixed);
// A fixed store walked through the caller's moveto, lineto and close (nonzero
// rule), which forward every point to *pointOut and every close to
// *closeOut with the client they were given; both are set before the walk.
void pathFillVia(const SegmentStore* store, const float* flatness, WalkPointProc moveto, WalkPointProc lineto,
                 WalkCloseProc close, WalkPointProc* pointOut, WalkCloseProc* closeOut, void* client,
                 PaintSink* sink);
