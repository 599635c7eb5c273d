#include "interp/image/renderers/multilevelGray.h"

#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/bilevelColour.h"
#include "interp/image/renderers/colourValue.h"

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
    const ImageOpRecord* op = ctx->op;
    grayLookupBuild(self, ctx, lookupComponent(ctx), op->transfer ? op->transfer->gray : nullptr, op->source->decode,
                    entries, (op->source->flags & kSrcInverted) != 0, t.levels, t.fractions);
}

// How a pixel takes its level: the darker one where the threshold lies
// above the fraction (the lighter elsewhere); the level word as it stands
// (run-array pages, samples of up to 8 bits); or the darker one where the
// threshold lies at or above the fraction (run-array pages, 12 bits).
enum class LevelRule { Screen, Plain, ScreenAtOrAbove };

// The pixel loop every gray member shares: index(c, r) gives the table
// index of a sample, read again only when the walk moves to another one.
template <typename Index>
std::int32_t levelRender(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                         const LevelTables& t, std::int32_t log2d, Index&& index, ScreenRecord* screen = nullptr,
                         LevelRule rule = LevelRule::Screen)
{
    struct Walk {
        ImageRenderContext* ctx;
        const LevelTables* t;
        std::int32_t log2d;
        ScreenRecord* screen;
        Index* index;
        LevelRule rule;
    } w{ctx, &t, log2d, screen ? screen : pixelScreen(ctx, 4), &index, rule};
    auto span = [](void* arg, const FrameSpan& s, const FrameMapping& m) {
        auto& w = *static_cast<Walk*>(arg);
        const std::int32_t S = w.ctx->levels[3].step;
        SpanWalker walk(s, m);
        ThresholdCursor th;
        th.start(w.screen, w.ctx, s.k, s.y);
        std::int32_t L = 0;
        std::uint32_t F = 0;
        frameSpanEmit(w.ctx, s, w.log2d, [&](std::int32_t) {
            if (walk.next()) {
                std::uint32_t i = (*w.index)(walk.c, walk.r);
                L = w.t->levels[i];
                F = w.t->fractions[i];
            }
            if (w.rule == LevelRule::Plain)
                return std::uint32_t(L);
            std::uint32_t threshold = th.next();
            bool dark = w.rule == LevelRule::Screen ? F < threshold : F <= threshold;
            return dark ? std::uint32_t(L) : std::uint32_t(L) - std::uint32_t(S);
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
                        ImageRenderContext* ctx, std::int32_t log2d, LevelRule rule = LevelRule::Screen)
{
    oneComponentCheck(ctx);
    std::int32_t bits = ctx->op->source->bits;
    LevelTables t = grayTables(bits == 12 ? 4096 : 256);
    grayTablesBuild(self, ctx, t, 1u << bits);
    SampleGrid g = sampleGridOf(ctx->op);
    return levelRender(
        count, traps, runs, ctx, t, log2d, [&](std::int32_t c, std::int32_t r) { return sampleField(g, c, r, 0); },
        nullptr, rule);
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
    ColourValue v = colourValueGray(ctx);
    LevelTables t = grayTables(v.data == ColourValue::Data::Lookup && v.grid.bits == 12 ? 4096 : 256);
    colourValueTable(imageRenderColourToMultilevel, ctx, v, t.levels, t.fractions);
    return levelRender(count, traps, runs, ctx, t, log2d,
                       [&](std::int32_t c, std::int32_t r) { return v.value(c, r); });
}

std::int32_t imageRenderSeparationToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    ColourValue v = colourValueSeparation(ctx);
    ScreenRecord* screen = pixelScreen(ctx, v.s + 1);
    LevelTables t = grayTables(v.data == ColourValue::Data::Lookup && v.grid.bits == 12 ? 4096 : 256);
    colourValueTable(imageRenderSeparationToMultilevel, ctx, v, t.levels, t.fractions);
    return levelRender(
        count, traps, runs, ctx, t, log2d, [&](std::int32_t c, std::int32_t r) { return v.value(c, r); }, screen);
}

std::int32_t imageRenderSeparation8ToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                                ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    SeparationBytes b = separationBytesOf(ctx);
    LevelTables t = grayTables(256);
    const ImageOpRecord* op = ctx->op;
    grayLookupBuild(imageRenderSeparation8ToMultilevel, ctx, b.component, op->transfer ? op->transfer->gray : nullptr,
                    b.decode, 256, (op->source->flags & kSrcInverted) != 0, t.levels, t.fractions);
    return levelRender(count, traps, runs, ctx, t, log2d,
                       [&](std::int32_t c, std::int32_t r) { return sampleField(b.grid, c, r, b.component); });
}

// The gray run-array members: the same values, written as runs.  Id 8
// there takes the level word as it stands for samples of up to 8 bits and
// screens 12-bit samples keeping the darker level where the threshold is at
// or above the fraction.
std::int32_t imageRenderGrayToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx)
{
    runDepthCheck(ctx, 1);
    std::int32_t bits = ctx->op->source->bits;
    if (bits != 2 && bits != 4 && bits != 8 && bits != 12)
        raisePSError(kErrorLimitCheck);
    ctx->runKind = 1;
    std::int32_t result = grayRender(imageRenderGrayToRunsGray, count, traps, runs, ctx, 5,
                                     bits == 12 ? LevelRule::ScreenAtOrAbove : LevelRule::Plain);
    ctx->runKind = 0;
    return result;
}

std::int32_t imageRenderColourToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                         ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderColourToMultilevel, 1, count, traps, runs, ctx);
}

std::int32_t imageRenderSeparation8ToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                              ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderSeparation8ToMultilevel, 1, count, traps, runs, ctx);
}

std::int32_t imageRenderSeparationToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderSeparationToMultilevel, 1, count, traps, runs, ctx);
}
