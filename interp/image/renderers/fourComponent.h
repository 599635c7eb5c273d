// Images on devices whose pixels hold four components (cyan, magenta,
// yellow, black): each component of a sample is mapped through its own
// level table, halftoned against its own screen (1 to 4) and the four
// contributions are added into one device pixel.  Id 16 takes 8-bit gray
// or single-colorant samples, 17 and 18 8-bit CMYK interleaved and planar,
// 19 any other image (converting colour on the way), 20 the same on 32-bit
// contone pixels without screens.
#pragma once

#include "interp/image/imageRender.h"

std::int32_t imageRenderGray8ToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                    ImageRenderContext* ctx);
std::int32_t imageRenderCmyk8InterleavedToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx);
std::int32_t imageRenderCmyk8PlanarToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx);
std::int32_t imageRenderGeneralToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                      ImageRenderContext* ctx);
std::int32_t imageRenderGeneralToCmyk32(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx);

// Run-array pages of CMYK runs: the same pixel values as runs.
std::int32_t imageRenderGray8ToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx);
std::int32_t imageRenderCmyk8InterleavedToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                                   ImageRenderContext* ctx);
std::int32_t imageRenderCmyk8PlanarToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                              ImageRenderContext* ctx);
std::int32_t imageRenderGeneralToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx);
std::int32_t imageRenderGeneralToRunsCmyk32(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                            ImageRenderContext* ctx);
