// Colour images halftoned onto devices of one bit a pixel: id 3 converts
// each sample to gray, id 4 reads the separation's own byte of an 8-bit
// interleaved image in the device's colour space, id 5 works out any other
// colour image's value for the separation being printed.  The reversed
// members of ids 3 and 5 keep the default compare (their devices describe
// themselves inverted); the reversed id 4 sets a pixel where the value is
// at or above the threshold.
#pragma once

#include "interp/image/renderers/pixelSpan.h"

std::int32_t imageRenderColourToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx);
std::int32_t imageRenderSeparation8ToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx);
std::int32_t imageRenderSeparationToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                            ImageRenderContext* ctx);
std::int32_t imageRenderColourToBilevelReversed(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                                ImageRenderContext* ctx);
std::int32_t imageRenderSeparation8ToBilevelReversed(std::int32_t count, const Trapezoid* traps,
                                                     const RunTable* runs, ImageRenderContext* ctx);
std::int32_t imageRenderSeparationToBilevelReversed(std::int32_t count, const Trapezoid* traps,
                                                    const RunTable* runs, ImageRenderContext* ctx);

// The byte of the separation being printed, of an 8-bit interleaved RGB or
// CMYK image in the device's own colour space (ids 4 and 10).
struct SeparationBytes {
    SampleGrid grid;
    std::int32_t component;
    const float* decode;     // the separation's pair, or null
};
SeparationBytes separationBytesOf(const ImageRenderContext* ctx);
