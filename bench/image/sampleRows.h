// The sample record of an image whose rows of 8-bit interleaved samples the
// converter benchmarks convert.
#pragma once

#include "interp/image/imagePlan.h"

namespace bench {

inline ImageSampleRecord interleavedRows(std::uint8_t* data, std::int32_t components, std::int32_t width,
                                         std::int32_t rows, std::int32_t space)
{
    ImageSampleRecord src{};
    src.rows[0] = data;
    src.components = components;
    src.rowBytes = width * components;
    src.rowCount = rows;
    src.width = width;
    src.bits = 8;
    src.flags = kSrcInterleaved;
    src.space = space;
    return src;
}

} // namespace bench
