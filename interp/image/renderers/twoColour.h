// One-bit images and masks, painted with the paints of their two colours
// instead of thresholds: an image's span takes the paint of the colour of
// sample 1 and then, where the samples are 0, the paint of the colour of
// sample 0; a mask paints the mark's own paint where it selects and leaves
// every other pixel alone.  Id 0 serves devices of one bit a pixel, id 6
// devices of 1 to 32 bits.
#pragma once

#include "interp/image/imageRender.h"

std::int32_t imageRenderBitToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                     ImageRenderContext* ctx);
// For tests and the benchmark: id 0 paints every span through the exact
// per-pixel 16.16 walk (no row copies, column gathers, reused rows or
// magnified run walk) while on.
void imageRenderBitExactWalk(bool on);
std::int32_t imageRenderBitToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx);

// Run-array pages (gray runs, CMYK runs): each pixel the value of its
// sample's bit, runs following the bits; masks through masked spans.
std::int32_t imageRenderBitToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                      ImageRenderContext* ctx);
std::int32_t imageRenderBitToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                      ImageRenderContext* ctx);

// The gray bytes of a one-bit image's samples 0 and 1: through the lookup
// procedure (a CIEBasedA source borrows ImageSampleToDevice and gives it
// back), else the decode pair, inversion and gray transfer.
void bitImageColours(ImageRenderContext* ctx, std::uint8_t* colour0, std::uint8_t* colour1);
