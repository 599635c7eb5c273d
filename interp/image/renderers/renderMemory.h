// The renderers of 1-bit pages that render into render-memory buffers:
// both compare a gray byte with the screen's threshold for every pixel,
// through the band's scanline alone.  Id 0 takes one-bit images (gray from
// a two-entry table) and masks (the mark colour's gray where the mask
// paints, other pixels left alone); id 1 takes 8-bit gray images.
#pragma once

#include "interp/image/imageRender.h"

std::int32_t imageRenderBitToBilevelBuffered(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx);
std::int32_t imageRenderGray8ToBilevelBuffered(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx);
