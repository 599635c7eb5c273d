// What the multi-bit renderers share around the frame: device rows of 1 to
// 32 bits a pixel written a word at a time, threshold bytes of any screen
// of the set read pixel by pixel, and sample fields of any depth and
// layout read at a sample column and row.
#pragma once

#include <cstdint>

#include "interp/colour/screen.h"
#include "interp/error/error.h"
#include "interp/image/renderers/rendererFrame.h"

// log2 of a device depth of 1, 2, 4, 8, 16 or 32 bits a pixel; -1 for any
// other depth.
inline std::int32_t pixelDepthLog2(std::int32_t bits)
{
    switch (bits) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return -1;
    }
}

// log2 of the context's device depth; limitcheck for a depth no multi-bit
// member serves (before anything is drawn).
std::int32_t pixelDepthChecked(const ImageRenderContext* ctx);

// Screen n (1 to 4: device components 0 to 3; 4 is also gray) of the
// context's set, made resident (an internal error when it cannot be).
ScreenRecord* pixelScreen(const ImageRenderContext* ctx, std::int32_t n);

// The threshold bytes of one screen along a span, one per pixel.
struct ThresholdCursor {
    ScreenRecord* screen;
    std::uint8_t* t;
    std::uint8_t* rowEnd;

    void start(ScreenRecord* s, const ImageRenderContext* ctx, std::int32_t x, std::int32_t y)
    {
        screen = s;
        t = screenTileLocate(s, x - ctx->phaseX, y - ctx->phaseY, &rowEnd);
    }
    std::uint32_t next()
    {
        std::uint32_t v = *t++;
        if (t >= rowEnd)
            t = screenTileWrap(screen, t, &rowEnd);
        return v;
    }
};

// Writes pixel(i) (a value of 2^log2d bits) for pixel k + i of the span,
// each device word once, the words' pixels outside the span kept.
template <typename Pixel>
void frameSpanPixels(const ImageRenderContext* ctx, const FrameSpan& s, std::int32_t log2d, Pixel&& pixel)
{
    std::uint32_t* row = frameRow(ctx, s);
    const std::int32_t d = 1 << log2d, shift = 5 - log2d, perWord = 32 >> log2d;
    const std::uint32_t valueMask = d == 32 ? 0xFFFFFFFFu : (1u << d) - 1;
    std::int32_t w = s.k >> shift;
    std::int32_t pos = s.k & (perWord - 1);
    const std::int32_t n = s.end - s.k;
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t count = perWord - pos;
        if (count > n - i)
            count = n - i;
        std::uint32_t acc = 0;
        for (std::int32_t j = 0; j < count; ++j, ++i)
            acc |= (pixel(i) & valueMask) << (32 - (pos + j + 1) * d);
        frameWordMerge(row + w, acc, frameFirstMask(pos * d) & frameLastMask((pos + count) * d));
        ++w;
        pos = 0;
    }
}

// The span's pixel values pixel(i): packed into the device row, or on a
// run-array page written as runs of equal values.
template <typename Pixel>
void frameSpanEmit(ImageRenderContext* ctx, const FrameSpan& s, std::int32_t log2d, Pixel&& pixel)
{
    if (!ctx->runKind) {
        frameSpanPixels(ctx, s, log2d, pixel);
        return;
    }
    runSpanStart(ctx, s, false, 0);
    const std::int32_t n = s.end - s.k;
    std::uint32_t current = pixel(0), count = 1;
    for (std::int32_t i = 1; i < n; ++i) {
        std::uint32_t p = pixel(i);
        if (p == current) {
            ++count;
            continue;
        }
        runWrite(ctx, count, current);
        current = p;
        count = 1;
    }
    runWrite(ctx, count, current);
}

// The samples held for a piece: row pointers (one per plane, or one for
// an interleaved source), what byte 0 of them stands for, and the layout.
struct SampleGrid {
    const std::uint8_t* rows[4];
    std::int64_t rowBytes;
    std::int32_t firstColumn, firstRow;
    std::int32_t bits;
    std::int32_t components;
    bool interleaved;
};
SampleGrid sampleGridOf(const ImageOpRecord* op);

// The raw field (0 .. 2^bits - 1) of component j of the sample at absolute
// column c and row r.  Fields are packed most significant bit first, with
// no padding inside a row.
inline std::uint32_t sampleField(const SampleGrid& g, std::int32_t c, std::int32_t r, std::int32_t j)
{
    std::int64_t x = std::int64_t(c) - g.firstColumn;
    std::int64_t offset = (std::int64_t(r) - g.firstRow) * g.rowBytes;
    const std::uint8_t* base;
    std::int64_t bit;
    if (g.interleaved) {
        base = g.rows[0] + offset;
        bit = (x * g.components + j) * g.bits;
    } else {
        base = g.rows[j] + offset;
        bit = x * g.bits;
    }
    const std::uint8_t* p = base + (bit >> 3);
    switch (g.bits) {
    case 8: return p[0];
    case 12: {
        std::uint32_t pair = (std::uint32_t(p[0]) << 8) | p[1];
        return (pair >> ((bit & 7) ? 0 : 4)) & 0xFFF;
    }
    default: {
        std::uint32_t mask = (1u << g.bits) - 1;
        return (p[0] >> (8 - g.bits - (bit & 7))) & mask;
    }
    }
}

// A field widened to 8 bits: 1 bit 0 or 255, 2 bits x 85, 4 bits x 17,
// 12 bits its top 8.
inline std::uint32_t sampleWiden(std::uint32_t v, std::int32_t bits)
{
    switch (bits) {
    case 1: return v ? 255 : 0;
    case 2: return v * 85;
    case 4: return v * 17;
    case 12: return v >> 4;
    default: return v;
    }
}

// A decode applied per sample: whether any of the n pairs differs from
// (0, 1), and then each component's scale ((Dmax - Dmin) k, k the factor
// of the field the scale applies to) and offset (255 Dmin).
inline bool sampleDecodeOf(const float* d, std::int32_t n, float k, float* scale, float* offset)
{
    bool decoded = false;
    if (d)
        for (std::int32_t i = 0; i < n; ++i)
            if (d[2 * i] != 0.0f || d[2 * i + 1] != 1.0f)
                decoded = true;
    if (decoded)
        for (std::int32_t i = 0; i < n; ++i) {
            scale[i] = (d[2 * i + 1] - d[2 * i]) * k;
            offset[i] = 255.0f * d[2 * i];
        }
    return decoded;
}

// The sample position of a span's pixels, one pixel at a time: pixel i
// uses the sample at column (U + i A) >> 16 and row (V + i B) >> 16.
// next() moves to the next pixel (the first call stands on pixel 0) and
// answers whether its sample differs from the previous pixel's.
struct SpanWalker {
    std::int64_t U, V;
    std::int32_t A, B;
    std::int32_t c = 0, r = 0;
    bool started = false;

    SpanWalker(const FrameSpan& s, const FrameMapping& m) : U(s.U), V(s.V), A(m.A), B(m.B) {}
    bool next()
    {
        std::int32_t nc = std::int32_t(U >> 16), nr = std::int32_t(V >> 16);
        U += A;
        V += B;
        bool moved = !started || nc != c || nr != r;
        started = true;
        c = nc;
        r = nr;
        return moved;
    }
};

// Builds a one-component table (levels and fractions, or device bytes)
// from the gray level description when the cache key differs: through the
// lookup procedure (its byte `component`), else from the transfer, decode
// pair and inversion over `entries` sample values.
void grayLookupBuild(ImageRenderer self, ImageRenderContext* ctx, std::int32_t component,
                     const std::uint8_t* transfer, const float* decode, std::uint32_t entries, bool invert,
                     std::int32_t* levels, std::uint8_t* bytes);

// The device depths of run-array pages: gray runs 8 or 16 bits a pixel,
// CMYK runs 32 (limitcheck otherwise, before the band is touched).
inline void runDepthCheck(const ImageRenderContext* ctx, std::int32_t kind)
{
    std::int32_t d = ctx->bitsPerPixel;
    if (kind == 1 ? (d != 8 && d != 16) : d != 32)
        raisePSError(kErrorLimitCheck);
}

// Runs a member's pixel-row procedure with run-array output of `kind` (1
// gray, 2 CMYK) for this call: the same pixel values, written as runs,
// after the depth check of the kind unless the member takes any depth.
inline std::int32_t renderAsRuns(ImageRenderer member, std::int32_t kind, std::int32_t count, const Trapezoid* traps,
                                 const RunTable* runs, ImageRenderContext* ctx, bool anyDepth = false)
{
    if (!anyDepth)
        runDepthCheck(ctx, kind);
    ctx->runKind = kind;
    std::int32_t result = member(count, traps, runs, ctx);
    ctx->runKind = 0;
    return result;
}
