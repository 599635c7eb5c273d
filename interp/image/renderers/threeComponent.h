// Images on devices whose pixels hold three colour components (red, green,
// blue): each component of a sample through its own level table and
// screen (1 to 3), the contributions added into one pixel.  Id 12 maps an
// 8-bit one-component image that needs a look-up onto the three, ids 13
// and 14 take 8-bit RGB interleaved and planar, id 15 every other image.
#pragma once

#include "interp/image/imageRender.h"

std::int32_t imageRenderGray8ToRgbMapped(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                         ImageRenderContext* ctx);
std::int32_t imageRenderRgb8InterleavedToRgb(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx);
std::int32_t imageRenderRgb8PlanarToRgb(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx);
std::int32_t imageRenderGeneralToRgb(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                     ImageRenderContext* ctx);
