// The quadrilateral filler: a convex quadrilateral (corners in ring order,
// 16.16 device coordinates) cut into at most three trapezoids by the y of
// its corners, each handed to an emit procedure with the arguments of the
// trapezoid emitter (y1, y0, xl1, xr1, xl0, xr0, target), y0 <= y1.
#pragma once

#include <cstdint>

#include "interp/device/polygon.h"
#include "interp/device/region.h"

using QuadEmitProc = void (*)(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1,
                              std::int32_t xl0, std::int32_t xr0, void* target);

void quadTrapezoids(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                    std::int32_t y2, std::int32_t x3, std::int32_t y3, QuadEmitProc emit, void* target);
// Into a trapezoid sink's list (which must hold room for three).
void quadFillRegionInto(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                        std::int32_t y2, std::int32_t x3, std::int32_t y3, TrapezoidSink* sink);
// An integer box {x0, x1, y0, y1} from 16.16 extremes (at least one pixel).
void bboxFromFixed(Box16* box, std::int32_t ymin, std::int32_t ymax, std::int32_t xmin, std::int32_t xmax);
