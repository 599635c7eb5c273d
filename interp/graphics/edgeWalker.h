// The edge walker: the exact trapezoid scan converter.
//
// Closed polygons are collected vertex by vertex in the integer scan space
// of the fill driver (scanFill.h), then swept from the smallest y to the
// largest.  The sweep cuts the plane into bands at every vertex and at
// every crossing of two edges (found exactly, in 128-bit integers), orders
// the edges of a band, and gives every span that is inside under the fill
// rule to an emit procedure as a trapezoid.  Spans that go on unchanged
// through later bands (same left and right edge) grow into one trapezoid.
//
// Output coordinates are scan units with 8 fraction bits.  Two polygon
// sets can be swept together: in intersection mode a span is inside when
// set 0 is inside under the rule and set 1 under nonzero winding, and x is
// kept within set 1's x range.
#pragma once

#include <cstdint>

// emit(y1, y0, left x at y1, right x at y1, left x at y0, right x at y0,
// sink), y0 < y1.
using EdgeEmitProc = void (*)(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1,
                              std::int32_t xl0, std::int32_t xr0, void* sink);

// More vertices than this in one fill: limitcheck.
constexpr std::int32_t kEdgeWalkerMaxVertices = 1 << 22;

void edgeWalkerReset();
// Forgets the open polygon; following vertices belong to set 0 or 1.
void edgeWalkerMode(int set);
void edgeAddPoint(std::int32_t x, std::int32_t y);
void edgeClosePolygon();
// mode 0 fill, 1 intersection; rule 0 nonzero, else even-odd.  Resets the
// walker at its end (after an error the caller resets).
void edgeWalkerRun(EdgeEmitProc emit, int mode, int rule, void* sink);
// Vertices collected so far (tests).
std::int32_t edgeWalkerVertexCount();
