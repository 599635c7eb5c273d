// The two streaming clippers between an outline's vertices and the scan
// converters.  The guard-box clipper drops vertices of long fixed polygons
// that wander outside a box a little larger than the clip, without
// changing what is painted inside it; the polygon clipper cuts float
// outlines to the square of +-1,000,008 device pixels.  Each keeps its
// state in a module record: one polygon at a time.
#pragma once

#include <cstdint>

#include "interp/graphics/pathWalk.h"

// The guard box is the clip box widened by this on every side.
constexpr double kGuardMargin = 8.0;
constexpr float kPolyClipLimit = 1000008.0f;

// 16.16 points (as the walker passes them).
void guardClipInit(WalkPointProc point, WalkCloseProc close, const FloatBox* clipBox);
void guardClipPoint(std::uint32_t x, std::uint32_t y, void* client);
void guardClipClose(void* client);

// Float points, cut to the square or, when given, to a box (within the
// square).
void polyClipInit(WalkPointProc point, WalkCloseProc close, const FloatBox* box = nullptr);
void polyClipPoint(std::uint32_t x, std::uint32_t y, void* client);
void polyClipClose(void* client);
// The crossing of the segment p0-p1 with x = limit (vertical) or y = limit.
void polyClipCross(float x0, float y0, float x1, float y1, float limit, int vertical, FloatPoint* out);
