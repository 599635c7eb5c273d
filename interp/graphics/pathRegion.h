// Paths as device regions: the fill driver run into a region sink, which
// collects what would have been painted as a chain of region records; and
// the intersection of two filled paths as a new segment store of
// trapezoid subpaths.
#pragma once

#include <cstdint>

#include "interp/device/region.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathStore.h"
#include "interp/graphics/scanFill.h"

// Two region sinks exist: two uses may nest.
PaintSink* regionSinkAcquire();
void regionSinkRelease(PaintSink* sink);
void regionSinkInit(PaintSink* sink);
// The chain made so far in making order; with wantEmpty an empty region
// when nothing was made.
regionRecord* regionChainTake(int wantEmpty, PaintSink* sink);

// Never null: an empty region when nothing was made.  A null or empty
// store gives an empty region.  A float outline reaching beyond cutBox
// (when given) is cut to it first (see pathFill).
regionRecord* pathToRegion(const SegmentStore* store, const float* flatness, int rule, int noRuns,
                           const FloatBox* cutBox = nullptr);
// The same for a store walked through the caller's procedures (see
// pathFillVia).
regionRecord* pathToRegionVia(const SegmentStore* store, const float* flatness, WalkPointProc moveto,
                              WalkPointProc lineto, WalkCloseProc close, WalkPointProc* pointOut,
                              WalkCloseProc* closeOut, void* client);
// The same for an outline of generator procedures (see outlineFill).
regionRecord* outlineToRegion(void* data, int rule, const FloatBox& box, OutlineRunsTestProc runsTest,
                              OutlineGenerateProc generate, OutlineFixedTestProc fixedTest,
                              OutlineGenerateProc generateFixed);

// Path A under the rule and path B under nonzero; appended to target (or a
// fresh store); null when either lies wholly beyond +-1,000,000 or, with no
// target, when nothing was appended.
SegmentStore* pathIntersect(const SegmentStore* a, const SegmentStore* b, const float* flatness, int rule,
                            SegmentAppender* target);

void pathRegionModuleInit(int stage);
