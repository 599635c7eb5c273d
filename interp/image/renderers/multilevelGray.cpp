#include "interp/image/renderers/multilevelGray.h"

#include "interp/core/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/pixelSpan.h"

namespace {

// The level word and fraction tables of a gray image.
struct LevelTables {
    std::int32_t* levels;
    std::uint8_t* fractions;
};

LevelTables grayTables(std::uint32_t entries)
{
    std::uint32_t* words = nullptr;
    std::uint8_t* bytes = nullptr;
    imageScratchBuffers(&words, &bytes, entries);
    return LevelTables{reinterpret_cast<std::int32_t*>(words), bytes};
}

// Builds the tables of a one-component image when the cache key differs:
// through the lookup procedure, else from the decode pair, inversion and
// gray transfer over `entries` sample values.
void grayTablesBuild(ImageRenderer self, ImageRenderContext* ctx, const LevelTables& t, std::uint32_t entries)
{
    ImageOpRecord* op = ctx->op;
    if (!lookupKeyTake(self, op))
        return;
    const ImageLevels& g = ctx->levels[3];
    bool borrowed = lookupProcBorrow(ctx);
    if (op->lookup)
        ImageBuildLookupRange(g.base, g.count, g.step, lookupComponent(ctx), t.levels, t.fractions, op);
    else
        imageBuildLookup(g.base, g.count, g.step, op->transfer ? op->transfer->gray : nullptr, t.levels, t.fractions,
                         op->source->decode, entries, (op->source->flags & kSrcInverted) != 0);
    lookupProcReturn(ctx, borrowed);
}

// The pixel loop every gray member shares: index(c, r) gives the table
// index of a sample, read again only when the walk moves to another one.
template <typename Index>
std::int32_t levelRender(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                         const LevelTables& t, std::int32_t log2d, Index&& index)
{
    struct Walk {
        ImageRenderContext* ctx;
        const LevelTables* t;
        std::int32_t log2d;
        ScreenRecord* screen;
        Index* index;
    } w{ctx, &t, log2d, pixelScreen(ctx, 4), &index};
    auto span = [](void* arg, const FrameSpan& s, const FrameMapping& m) {
        auto& w = *static_cast<Walk*>(arg);
        const std::int32_t S = w.ctx->levels[3].step;
        SpanWalker walk(s, m);
        ThresholdCursor th;
        th.start(w.screen, w.ctx, s.k, s.y);
        std::int32_t L = 0;
        std::uint32_t F = 0;
        frameSpanPixels(w.ctx, s, w.log2d, [&](std::int32_t) {
            if (walk.next()) {
                std::uint32_t i = (*w.index)(walk.c, walk.r);
                L = w.t->levels[i];
                F = w.t->fractions[i];
            }
            return F < th.next() ? std::uint32_t(L) : std::uint32_t(L) - std::uint32_t(S);
        });
    };
    return frameWalk(count, traps, runs, ctx, false, span, &w);
}

void oneComponentCheck(const ImageRenderContext* ctx)
{
    const ImageSampleRecord* src = ctx->op->source;
    if (src->components > 1 || (src->flags & kSrcNoRenderer))
        CantHappenForExport(kFatalRendererShape);
}

// Ids 7 and 8: one component of 2, 4, 8 or 12 bits, its field the index.
std::int32_t grayRender(ImageRenderer self, std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                        ImageRenderContext* ctx, std::int32_t log2d)
{
    oneComponentCheck(ctx);
    std::int32_t bits = ctx->op->source->bits;
    LevelTables t = grayTables(bits == 12 ? 4096 : 256);
    grayTablesBuild(self, ctx, t, 1u << bits);
    SampleGrid g = sampleGridOf(ctx->op);
    return levelRender(count, traps, runs, ctx, t, log2d,
                       [&](std::int32_t c, std::int32_t r) { return sampleField(g, c, r, 0); });
}

} // namespace

std::int32_t imageRenderGray8ToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    if (ctx->op->source->bits != 8)
        CantHappenForExport(kFatalRendererShape);
    return grayRender(imageRenderGray8ToMultilevel, count, traps, runs, ctx, log2d);
}

std::int32_t imageRenderGrayNToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    std::int32_t bits = ctx->op->source->bits;
    if (bits != 2 && bits != 4 && bits != 8 && bits != 12)
        raisePSError(kErrorLimitCheck);
    return grayRender(imageRenderGrayNToMultilevel, count, traps, runs, ctx, log2d);
}

std::int32_t imageRenderColourToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                           ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    const std::int32_t bits = src->bits;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12)
        CantHappenForExport(kFatalRendererShape);
    const std::uint32_t* w = grayWeightsInit();
    bool lookup = op->lookup || src->space == kSpaceCieA;
    LevelTables t = grayTables(lookup && bits == 12 ? 4096 : 256);
    if (lookupKeyTake(imageRenderColourToMultilevel, op)) {
        const ImageLevels& g = ctx->levels[3];
        bool borrowed = lookupProcBorrow(ctx);
        if (op->lookup)
            ImageBuildLookupRange(g.base, g.count, g.step, 3, t.levels, t.fractions, op);
        else
            imageBuildLookup(g.base, g.count, g.step, op->transfer ? op->transfer->gray : nullptr, t.levels,
                             t.fractions, nullptr, 256, false);
        lookupProcReturn(ctx, borrowed);
    }
    SampleGrid g = sampleGridOf(op);
    if (lookup)
        return levelRender(count, traps, runs, ctx, t, log2d,
                           [&](std::int32_t c, std::int32_t r) { return sampleField(g, c, r, 0); });

    // CIEBasedABC samples take the RGB formula until colour rendering
    // evaluates them.
    const bool cmyk = src->space == kSpaceCmyk;
    if (!cmyk && src->space != kSpaceRgb && src->space != kSpaceCieAbc)
        CantHappenForExport(kFatalRendererShape);
    const std::int32_t n = cmyk ? 4 : 3;
    bool decoded = false;
    float scale[4] = {1, 1, 1, 1}, offset[4] = {0, 0, 0, 0};
    if (src->decode)
        for (std::int32_t i = 0; i < n; ++i)
            if (src->decode[2 * i] != 0.0f || src->decode[2 * i + 1] != 1.0f)
                decoded = true;
    const float k12 = bits == 12 ? 0.06227106f : 1.0f;
    if (decoded)
        for (std::int32_t i = 0; i < n; ++i) {
            scale[i] = (src->decode[2 * i + 1] - src->decode[2 * i]) * k12;
            offset[i] = 255.0f * src->decode[2 * i];
        }
    return levelRender(count, traps, runs, ctx, t, log2d, [&](std::int32_t c, std::int32_t r) {
        std::int32_t v[4];
        for (std::int32_t i = 0; i < n; ++i) {
            std::uint32_t f = sampleField(g, c, r, i);
            if (!decoded) {
                v[i] = std::int32_t(sampleWiden(f, bits));
                continue;
            }
            float x = float(bits == 12 ? f : sampleWiden(f, bits)) * scale[i] + offset[i];
            if (cmyk)
                x += 0.5f;
            v[i] = colourByteClamp(std::int32_t(x));
        }
        std::uint32_t mix = (w[0] * std::uint32_t(v[0]) + w[1] * std::uint32_t(v[1]) + w[2] * std::uint32_t(v[2]) +
                             0x800000u) >> 24;
        if (cmyk)
            return std::uint32_t(colourByteClamp(255 - v[3] - std::int32_t(mix)));
        return mix > 255 ? 255u : mix;
    });
}
