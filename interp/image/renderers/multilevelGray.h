// Gray images on devices of several levels a pixel (1 to 32 bits): each
// pixel takes the darker of the two device levels around its sample's gray
// value where the gray screen's threshold lies above the value's fraction,
// the lighter one elsewhere.  Id 7 takes 8-bit samples, id 8 2, 4, 8 and
// 12-bit samples, id 9 colour samples converted to gray pixel by pixel.
#pragma once

#include "interp/image/imageRender.h"

std::int32_t imageRenderGray8ToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx);
std::int32_t imageRenderGrayNToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx);
std::int32_t imageRenderColourToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                           ImageRenderContext* ctx);
// While a separation is printed: id 10 the separation's byte of an 8-bit
// interleaved image in the device's colour space, id 11 the separation's
// value of any other colour image, through the separation's screen.
std::int32_t imageRenderSeparation8ToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                                ImageRenderContext* ctx);
std::int32_t imageRenderSeparationToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx);

// Run-array pages of gray runs (8 or 16 bits a pixel): the values as runs.
std::int32_t imageRenderGrayToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx);
std::int32_t imageRenderColourToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                         ImageRenderContext* ctx);
std::int32_t imageRenderSeparation8ToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                              ImageRenderContext* ctx);
std::int32_t imageRenderSeparationToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx);
