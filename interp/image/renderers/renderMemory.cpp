#include "interp/image/renderers/renderMemory.h"

#include "interp/core/error.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/pixelSpan.h"

namespace {

void depthCheck(const ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1)
        raisePSError(kErrorLimitCheck);
}

struct GrayWalk {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    SampleGrid grid;
    const std::uint8_t* table; // null: the raw byte
};

void graySpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    auto& w = *static_cast<GrayWalk*>(arg);
    SpanWalker walk(s, m);
    std::uint32_t v = 0;
    frameSpanBits(w.ctx, w.screen, s, [&](std::int32_t) {
        if (walk.next()) {
            v = sampleField(w.grid, walk.c, walk.r, 0);
            if (w.table)
                v = w.table[v];
        }
        return v;
    });
}

// One-bit images and masks: each pixel's gray (or, for a mask, whether it
// is painted at all) from its sample's bit.
struct BitWalk {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    SampleGrid grid;
    bool mask;
    std::uint32_t paints;  // the bit value a mask paints
    std::uint8_t gray[2];  // of bits 0 and 1 (a mask: its colour's gray for both)
    bool solid;            // grays of 0 and 255 only: no thresholds
};

void bitSpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    auto& w = *static_cast<BitWalk*>(arg);
    std::uint32_t* row = frameRow(w.ctx, s) + (s.k >> 5);
    std::uint8_t* rowEnd;
    std::uint8_t* t = frameThresholds(w.ctx, w.screen, s, &rowEnd);
    SpanWalker walk(s, m);
    std::uint32_t bit = 0;
    std::int32_t offset = s.k & 31, i = 0;
    const std::int32_t n = s.end - s.k;
    while (i < n) {
        std::int32_t inWord = 32 - offset;
        if (inWord > n - i)
            inWord = n - i;
        std::uint32_t bits = 0, care = 0;
        for (std::int32_t j = 0; j < inWord; ++j, ++i) {
            if (walk.next())
                bit = sampleField(w.grid, walk.c, walk.r, 0);
            std::uint32_t at = 1u << (31 - (offset + j));
            if (w.mask && bit != w.paints)
                continue;
            std::uint8_t g = w.gray[bit];
            care |= at;
            if (w.solid ? g == 0 : g < t[j])
                bits |= at;
        }
        t += inWord;
        frameWordMerge(row, bits, care & frameFirstMask(offset) & frameLastMask(offset + inWord));
        ++row;
        offset = 0;
        if (t >= rowEnd)
            t = frameThresholdsWrap(w.screen, t, &rowEnd);
    }
}

} // namespace

std::int32_t imageRenderGray8ToBilevelBuffered(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx)
{
    depthCheck(ctx);
    FrameGray f = frameGraySetup(imageRenderGray8ToBilevelBuffered, ctx, 0, 256);
    GrayWalk w{ctx, f.screen, sampleGridOf(ctx->op), f.table};
    return frameWalk(count, traps, runs, ctx, false, graySpan, &w);
}

std::int32_t imageRenderBitToBilevelBuffered(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx)
{
    depthCheck(ctx);
    ScreenRecord* screen = frameGrayScreen(ctx);
    ImageOpRecord* op = ctx->op;
    if (op->source->bits != 1 || op->source->components > 1)
        CantHappenForExport(kFatalRendererShape);
    BitWalk w{};
    w.ctx = ctx;
    w.screen = screen;
    w.grid = sampleGridOf(op);
    w.mask = op->mask != 0;
    if (w.mask) {
        w.paints = op->polarity ? 1 : 0;
        w.gray[0] = w.gray[1] = ctx->colour ? ctx->colour->value[3] : 0;
    } else {
        // The two-entry table, rebuilt on a cache miss.
        std::uint8_t* table = nullptr;
        imageScratchBuffers(nullptr, &table, 256);
        grayLookupBuild(imageRenderBitToBilevelBuffered, ctx, lookupComponent(ctx),
                        op->transfer ? op->transfer->gray : nullptr, op->source->decode, 2,
                        (op->source->flags & kSrcInverted) != 0, nullptr, table);
        w.gray[0] = table[0];
        w.gray[1] = table[1];
    }
    w.solid = (w.gray[0] == 0 || w.gray[0] == 255) && (w.gray[1] == 0 || w.gray[1] == 255);
    return frameWalk(count, traps, runs, ctx, false, bitSpan, &w);
}
