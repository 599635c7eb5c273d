// Sample unpacking and smoothing over hostile sizes: a 16-byte header
// chooses the depth, the options, the samples per row, rows and row bytes
// (32-bit, any value), the samples per pixel and the filter width and
// height (up to 255); the rest is the sample data.  A plane is unpacked
// only when its rows lie within the data and unpackPlaneFits accepts it;
// it is enlarged only when the 64-bit enlarged size fits the target's
// budget (the piece cutter's job in the system).  Every smoothed sample
// must lie between the smallest and largest unpacked sample.  A 1-bit
// plane with the fourth pixel choice is a mask instead, enlarged 4 times
// each way with edge smoothing (too short rows: rangecheck); with bit 2 of
// byte 14 it is enlarged as a device prepares it, into the room behind its
// rows in one block (the room planned for it, or less with bit 0 of byte
// 15): prepared within the block, or refused with limitcheck or rangecheck.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "interp/error/error.h"
#include "interp/image/imageFetch.h"
#include "interp/image/maskSmooth.h"
#include "interp/image/sampleSmooth.h"
#include "interp/image/sampleUnpack.h"

namespace {

constexpr std::uint64_t kBudget = std::uint64_t(1) << 20;

std::uint32_t word(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 16)
        return 0;
    static const std::int32_t depths[5] = {1, 2, 4, 8, 12};
    static const std::uint32_t perPixel[4] = {1, 3, 4, 1};
    std::int32_t depth = depths[(data[0] & 7) % 5];
    bool invert = data[0] & 0x08;
    bool decode = data[0] & 0x10;
    bool inPlace = data[0] & 0x20;
    std::uint32_t spp = perPixel[(data[0] >> 6) & 3];
    std::uint32_t samples = word(data + 1);
    std::uint32_t rows = word(data + 5);
    std::uint32_t rowBytes = word(data + 9);
    float filterWidth = float(data[13]) / (data[15] & 1 ? 1.0f : 16.0f);
    float filterHeight = float(data[14]) / (data[15] & 2 ? 1.0f : 16.0f);
    const std::uint8_t* samplesIn = data + 16;
    std::uint64_t held = size - 16;

    if (std::uint64_t(rowBytes) * rows > held)
        return 0;
    std::uint64_t outBytes = std::uint64_t(samples) * rows;
    if (outBytes > kBudget)
        return 0;

    if (depth == 1 && (data[0] >> 6) == 3) {
        std::uint64_t outRowBytes = (std::uint64_t(samples) * 4 + 7) >> 3;
        if (outRowBytes * 4 * rows > kBudget || samples > kBudget)
            return 0;
        std::vector<std::uint8_t> mask(samplesIn, samplesIn + std::uint64_t(rowBytes) * rows);
        if (data[14] & 4) {
            std::uint64_t inBytes = std::uint64_t(rowBytes) * rows;
            std::uint64_t behind = outRowBytes * 4 * rows;
            if (data[15] & 1)
                behind -= std::min<std::uint64_t>(behind, data[15] >> 1);
            std::uint64_t room = inBytes + behind;
            std::vector<std::uint8_t> block(room + 1);
            if (inBytes)
                std::memcpy(block.data(), mask.data(), inBytes);
            float matrix[6] = {0.1f, 0, 0, 0.1f, 0, 0};
            ImageSampleRecord src{};
            src.rows[0] = block.data();
            src.components = 1;
            src.rowBytes = std::int32_t(rowBytes);
            src.rowCount = std::int32_t(rows);
            src.width = std::int32_t(samples);
            src.bits = 1;
            src.flags = std::uint16_t((data[13] & 1 ? kSrcRowsPrecede : 0) | (data[13] & 2 ? kSrcMoreRows : 0));
            ImageOpRecord op{};
            op.matrix = matrix;
            op.mask = 1;
            op.polarity = data[14] & 1;
            op.source = &src;
            op.yMax = std::int32_t(rows);
            op.xMax = std::int32_t(samples);
            ImageFetchState state{};
            state.op = &op;
            state.out[0] = block.data();
            state.bufferBytes = std::int64_t(room);
            state.bufferEnd = block.data() + room;
            ErrorFrame frame;
            bool raised = frame.protect([&] { imageMaskSmooth(&state); });
            fuzz::check(!raised || frame.code() == kErrCodeRangeCheck || frame.code() == kErrCodeLimitCheck,
                        "a prepared mask is smoothed or refused");
            if (!raised)
                fuzz::check(src.rowCount >= 0 && src.totalBytes <= std::int64_t(room - inBytes),
                            "a prepared mask lies within its block");
            return 0;
        }
        std::vector<std::uint8_t> out(outRowBytes * 4 * rows + 1);
        ErrorFrame frame;
        bool raised = frame.protect([&] {
            maskSmoothQuad(mask.data(), out.data(), rowBytes, std::uint32_t(outRowBytes), samples, rows, data[13] & 1,
                           data[13] & 2, data[14] & 1, data[14] & 2);
        });
        fuzz::check(!raised || frame.code() == kErrCodeRangeCheck, "a mask is smoothed or a rangecheck");
        return 0;
    }

    std::vector<std::uint8_t> table(unpackTableBytes(depth));
    const float pair[2] = {float(data[15] >> 4) / 8.0f - 0.5f, float(data[15] & 0x0C) / 4.0f - 1.0f};
    if (depth == 8)
        for (std::uint32_t j = 0; j < 256; ++j)
            table[j] = std::uint8_t(invert ? 255 - j : j);
    else
        imageUnpackTablesBuild(depth, decode ? pair : nullptr, nullptr, invert, table.data());

    std::uint64_t inBytes = std::uint64_t(rowBytes) * rows;
    std::vector<std::uint8_t> buffer(std::max(inBytes, outBytes) + 1);
    std::memcpy(buffer.data(), samplesIn, inBytes);
    std::vector<std::uint8_t> apart(outBytes + 1);
    UnpackPlane plane{buffer.data(), inPlace ? buffer.data() : apart.data(), rowBytes, samples, rows};
    if (!unpackPlaneFits(plane, depth))
        return 0;
    unpackPlane(depth, table.data(), plane, false);
    if (outBytes == 0)
        return 0;
    bool inTable[256] = {};
    for (std::uint8_t v : table)
        inTable[v] = true;
    for (std::uint64_t i = 0; i < outBytes; ++i)
        fuzz::check(inTable[plane.output[i]], "an unpacked sample is a table value");

    if (samples % spp)
        spp = 1;
    std::uint32_t width = samples / spp;
    SmoothSize grown = smoothSize(filterWidth, filterHeight, width, rows, spp);
    if (grown.bytes > kBudget || (grown.width == width && grown.rows == rows))
        return 0;
    auto [low, high] = std::minmax_element(plane.output, plane.output + outBytes);
    std::uint8_t lo = *low, hi = *high;
    std::vector<std::uint8_t> smoothed(grown.bytes);
    std::memcpy(smoothed.data(), plane.output, outBytes);
    smoothRows(spp, smoothed.data() + outBytes - 1, smoothed.data() + grown.bytes - 1, width, rows,
               std::uint32_t(grown.width), std::uint32_t(grown.rows));
    for (std::uint8_t v : smoothed)
        fuzz::check(v >= lo && v <= hi, "a smoothed sample lies between its neighbours");
    return 0;
}
