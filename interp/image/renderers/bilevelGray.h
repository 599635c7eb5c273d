// Gray images halftoned onto devices of one bit per pixel: id 1 takes
// 8-bit samples, id 2 takes 2, 4, 8 and 12-bit samples.  Both compare each
// device pixel's looked-up sample with the gray screen's threshold byte and
// set the pixel where the value lies below the threshold.
#pragma once

#include "interp/image/imageRender.h"

std::int32_t imageRenderGray8ToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx);
std::int32_t imageRenderGrayNToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx);

// The reversed-polarity members: a pixel is set where the value is at or
// above the threshold.
std::int32_t imageRenderGray8ToBilevelReversed(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx);
std::int32_t imageRenderGrayNToBilevelReversed(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx);
