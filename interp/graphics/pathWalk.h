// The segment walker and the curve flatteners.
//
// Everything that reads a path (filling, stroking, pathforall, flattenpath,
// copying one path into another) goes through pathWalk, which calls a
// client's procedures for each segment.  Points reach the callbacks as
// 16.16 or as floats (bits in 32-bit words), whichever the client asks
// for.  Given a flatness, the walker replaces every curve by line segments;
// given a clip box, curves wholly outside a guard box around it cost one
// line, and long fixed polygons go through the guard-box line clipper.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/graphics/pathStore.h"

using WalkPointProc = void (*)(std::uint32_t x, std::uint32_t y, void* client);
using WalkCurveProc = void (*)(const std::uint32_t* points, void* client); // x1 y1 x2 y2 x3 y3
using WalkCloseProc = void (*)(void* client);
using WalkBracketProc = void (*)(int on, void* client);

// Polygons of more segments than this go through the guard clipper.
constexpr std::int32_t kGuardClipMinSegments = 10;
// Curve halvings allowed before a piece becomes one line.
constexpr std::int32_t kFlattenDepth = 10;

struct FlattenRecord {
    std::int32_t depth;        // halvings left
    float flatness;
    Fixed flatnessFixed;
    WalkPointProc lineto;
    void* client;
    int fixedOutput;
    Fixed guard[4];            // x min, y min, x max, y max
    Fixed originX, originY;    // the fine flattener's local origin
};

void pathWalk(const SegmentStore* store, int wantFixed, const float* flatness, WalkBracketProc bracket,
              WalkPointProc moveto, WalkPointProc lineto, WalkCurveProc curveto, WalkCloseProc closepath,
              WalkCloseProc endOpen, void* client, const FloatBox* clipBox, int guard);

void flattenCurveFixed(Fixed x0, Fixed y0, Fixed x1, Fixed y1, Fixed x2, Fixed y2, Fixed x3, Fixed y3,
                       FlattenRecord* record, int noGuard);
void flattenCurveFloat(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3,
                       FlattenRecord* record);

// A new store holding the path with every curve replaced by lines; target
// is the appender to append to, or null for a fresh one.
SegmentStore* pathFlatten(const SegmentStore* store, float flatness, SegmentAppender* target,
                          const FloatBox* clipBox);
