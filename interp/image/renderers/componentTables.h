// What the renderers of devices with three or four colour components
// share: per-component level and fraction tables in scratch sets 1, 2, 3
// (and 0 for the fourth), built once per image, each component halftoned
// against its own screen, and the contributions added into one pixel.
#pragma once

#include "interp/image/renderers/pixelSpan.h"

// The level words (and fractions, unless the member rounds to the nearest
// level) of components 0 to n - 1, in scratch sets 1, 2, 3 and 0.
struct ComponentTables {
    std::int32_t n;
    std::int32_t* L[4];
    std::uint8_t* F[4];
};
ComponentTables componentTables(std::int32_t n, std::uint32_t entries, bool fractions);

// What the tables of one image are built from.
struct ComponentInputs {
    const std::uint8_t* transfer[4];
    const float* decode[4];
    std::uint32_t entries; // sample values built
    bool invert;
    bool offset;           // the pixel offset goes into component 0's words
};

// Builds the n tables when the cache key differs: through the lookup
// procedure (each component its own byte of the four), else from the inputs.
// The pixel offset is added to every entry of component 0 that a build
// wrote.
void componentBuild(ImageRenderer self, ImageRenderContext* ctx, const ComponentTables& t,
                    const ComponentInputs& in, std::uint32_t tableEntries);

// The screens of the n components (1 to n), resident.
struct ComponentScreens {
    ScreenRecord* s[4];
};
ComponentScreens componentScreens(const ImageRenderContext* ctx, std::int32_t n);

// The transfer table of device component c (0 to 2 colorants 1 to 3, 3
// the gray table), or null.
const std::uint8_t* componentTransfer(const ImageOpRecord* op, std::int32_t c);

// Halftoned output of N components: index(c, r, out[N]) gives the table
// indices of a sample, computed again only when the walk moves to another
// sample; each component's contribution is its level word, one level
// lighter where the threshold is at or below the fraction, and the pixel
// their sum.
template <int N, typename Index>
std::int32_t componentHalftoned(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                ImageRenderContext* ctx, const ComponentTables& t, std::int32_t log2d, Index&& index)
{
    struct Walk {
        ImageRenderContext* ctx;
        const ComponentTables* t;
        std::int32_t log2d;
        ComponentScreens screens;
        Index* index;
    } w{ctx, &t, log2d, componentScreens(ctx, N), &index};
    auto span = [](void* arg, const FrameSpan& s, const FrameMapping& m) {
        auto& w = *static_cast<Walk*>(arg);
        const ImageLevels* lv = w.ctx->levels;
        std::int32_t S[N];
        for (int c = 0; c < N; ++c)
            S[c] = lv[c].step;
        SpanWalker walk(s, m);
        ThresholdCursor th[N];
        for (int c = 0; c < N; ++c)
            th[c].start(w.screens.s[c], w.ctx, s.k, s.y);
        std::int32_t L[N] = {};
        std::uint32_t F[N] = {};
        frameSpanEmit(w.ctx, s, w.log2d, [&](std::int32_t) {
            if (walk.next()) {
                std::uint32_t i[N];
                (*w.index)(walk.c, walk.r, i);
                for (int c = 0; c < N; ++c) {
                    L[c] = w.t->L[c][i[c]];
                    F[c] = w.t->F[c][i[c]];
                }
            }
            std::uint32_t v = 0;
            for (int c = 0; c < N; ++c)
                v += F[c] < th[c].next() ? std::uint32_t(L[c]) : std::uint32_t(L[c]) - std::uint32_t(S[c]);
            return v;
        });
    };
    return frameWalk(count, traps, runs, ctx, false, span, &w);
}

// Ids 13, 14, 17 and 18: N 8-bit components in the device's own space,
// interleaved or planar, each sample's bytes the indices of their
// components' tables.  The three-component members make their screens
// resident before the depth check, the four-component ones after it.
template <int N>
std::int32_t componentDirect8(ImageRenderer self, bool interleaved, std::int32_t count, const Trapezoid* traps,
                              const RunTable* runs, ImageRenderContext* ctx)
{
    if constexpr (N == 3)
        (void)componentScreens(ctx, N);
    const std::int32_t log2d = pixelDepthChecked(ctx);
    if constexpr (N != 3)
        (void)componentScreens(ctx, N);
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    if (src->bits != 8 || src->components != N || ((src->flags & kSrcInterleaved) != 0) != interleaved ||
        (src->flags & kSrcNoRenderer))
        CantHappenForExport(kFatalRendererShape);
    ComponentInputs in{};
    for (int c = 0; c < N; ++c) {
        in.transfer[c] = componentTransfer(op, c);
        in.decode[c] = src->decode ? src->decode + 2 * c : nullptr;
    }
    in.entries = 256;
    in.invert = (src->flags & kSrcInverted) != 0;
    in.offset = true;
    ComponentTables t = componentTables(N, 256, true);
    componentBuild(self, ctx, t, in, 256);
    SampleGrid g = sampleGridOf(op);
    return componentHalftoned<N>(count, traps, runs, ctx, t, log2d,
                                 [&](std::int32_t c, std::int32_t r, std::uint32_t* i) {
                                     for (int j = 0; j < N; ++j)
                                         i[j] = sampleField(g, c, r, j);
                                 });
}
