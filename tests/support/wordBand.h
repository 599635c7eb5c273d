// A band of device words in host memory for driving the image renderers
// directly (tests, benchmarks, fuzz targets): rows of whole 32-bit words
// for a depth, the band procedures answering a row's first word and doing
// nothing at begin and end, and the records of an image held whole.
#pragma once

#include <cstdint>
#include <vector>

#include "interp/image/imageRender.h"

struct WordBand {
    std::int32_t width = 0, height = 0, strideWords = 0;
    std::vector<std::uint32_t> words;

    WordBand() = default;
    WordBand(std::int32_t w, std::int32_t h, std::int32_t depth, std::uint32_t fill = 0)
        : width(w), height(h), strideWords((w * depth + 31) / 32)
    {
        words.assign(std::size_t(strideWords) * std::size_t(h), fill);
    }
    static std::uint32_t* scanline(void* band, std::int32_t y, std::int32_t, std::int32_t)
    {
        auto* b = static_cast<WordBand*>(band);
        return b->words.data() + std::size_t(y) * std::size_t(b->strideWords);
    }
    static void begin(void*) {}
    static std::int32_t end(void*) { return 0; }
    // The whole band as one trapezoid.
    Trapezoid whole() const
    {
        Trapezoid t{};
        std::int16_t right = std::int16_t(width);
        t.y0 = 0;
        t.y1 = std::int16_t(height);
        t.left = TrapEdge{0, 0, 0, 0};
        t.right = TrapEdge{right, right, std::int32_t(right) << 16, 0};
        return t;
    }
};
inline const ImageBandProcs wordBandProcs = {WordBand::scanline, WordBand::scanline, WordBand::begin, WordBand::end};

// The sample and op records of a w x h image of rowBytes bytes a row (its
// rows already in src.rows), every sample held, drawn through `matrix`.
inline void heldImageRecords(ImageSampleRecord& src, ImageOpRecord& op, float* matrix, std::int32_t w,
                             std::int32_t h, std::int32_t bits, std::int32_t comps, std::int32_t rowBytes,
                             std::int32_t space, std::uint32_t id)
{
    src.components = comps;
    src.sourceId = id;
    src.rowBytes = rowBytes;
    src.rowCount = h;
    src.width = w;
    src.bits = bits;
    src.space = space;
    op.matrix = matrix;
    op.xMax = w;
    op.yMax = h;
    op.source = &src;
}
