/*
 * Renders colour images, or one separation of them, on 1-bit devices through a halftone screen.
 * Each entry point checks the device's depth and levels, then a shared routine describes the
 * samples, picks the screen and fills a byte table with the converted values. frameWalk then calls
 * a span function, which looks samples up in that table and passes the values to frameSpanBits.
 * The table lies in the shared scratch buffers, so it must be filled before the walk and not be
 * reused until the walk ends.
 */
#include "interp/image/renderers/bilevelColour.h"

#include "interp/error/error.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/colourValue.h"

namespace {

bool levelsAre(const ImageLevels& l, std::int32_t base, std::int32_t count, std::int32_t step)
{
    return l.base == base && l.count == count && l.step == step;
}

// The memory belongs to the scratch set and must not be freed. Asking for 4096 entries when 12-bit
// indexes are used keeps the span functions inside the table.
std::uint8_t* grayTable(bool wide)
{
    std::uint8_t* table = nullptr;
    imageScratchBuffers(nullptr, &table, wide ? 4096 : 256);
    return table;
}

struct ValueWalk {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    const ColourValue* value;
    const std::uint8_t* table;
};

template <bool Reversed>
void valueSpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    auto& w = *static_cast<ValueWalk*>(arg);
    SpanWalker walk(s, m);
    std::uint32_t v = 0;
    // The value is looked up again only when next() returns true; otherwise the last one is
    // repeated, which saves work when a sample covers several pixels.
    frameSpanBits<Reversed>(w.ctx, w.screen, s, [&](std::int32_t) {
        if (walk.next())
            v = w.table[w.value->value(walk.c, walk.r)];
        return v;
    });
}

// Ids 3 and 5: the colour value of each sample through the gray table.
std::int32_t colourRender(ImageRenderer self, bool separation, std::int32_t count, const Trapezoid* traps,
                          const RunTable* runs, ImageRenderContext* ctx)
{
    // A separation is screened with the screen for its own index plus one, other images with the
    // gray screen. Both kinds then share the same table and walk.
    ColourValue v = separation ? colourValueSeparation(ctx) : colourValueGray(ctx);
    ScreenRecord* screen = separation ? pixelScreen(ctx, v.s + 1) : frameGrayScreen(ctx);
    std::uint8_t* table = grayTable(v.data == ColourValue::Data::Lookup && v.grid.bits == 12);
    // Within this function `self` is all that tells a reversed entry point from its plain one, as
    // the span function is the same for both. Each entry point must therefore pass itself.
    colourValueTable(self, ctx, v, nullptr, table);
    ValueWalk w{ctx, screen, &v, table};
    return frameWalk(count, traps, runs, ctx, false, valueSpan<false>, &w);
}

struct SeparationWalk {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    const SeparationBytes* bytes;
    const std::uint8_t* table;
};

template <bool Reversed>
void separationSpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    auto& w = *static_cast<SeparationWalk*>(arg);
    SpanWalker walk(s, m);
    std::uint32_t v = 0;
    frameSpanBits<Reversed>(w.ctx, w.screen, s, [&](std::int32_t) {
        if (walk.next())
            v = w.table[sampleField(w.bytes->grid, walk.c, walk.r, w.bytes->component)];
        return v;
    });
}

template <bool Reversed>
std::int32_t separation8Render(ImageRenderer self, std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                               ImageRenderContext* ctx)
{
    // Only the number of levels is tested, not their direction; the Reversed argument chosen by
    // the entry point decides how the span is written.
    if (ctx->bitsPerPixel != 1 || ctx->levels[3].count != 2)
        raisePSError(kErrorLimitCheck);
    ScreenRecord* screen = frameGrayScreen(ctx);
    SeparationBytes b = separationBytesOf(ctx);
    std::uint8_t* table = grayTable(false);
    const ImageOpRecord* op = ctx->op;
    // Decode, transfer and inversion all go into the 256 table entries, so the span function needs
    // a single lookup per sample.
    grayLookupBuild(self, ctx, b.component, op->transfer ? op->transfer->gray : nullptr, b.decode, 256,
                    (op->source->flags & kSrcInverted) != 0, nullptr, table);
    SeparationWalk w{ctx, screen, &b, table};
    return frameWalk(count, traps, runs, ctx, false, separationSpan<Reversed>, &w);
}

} // namespace

// Accepts only interleaved 8-bit RGB or CMYK samples without a lookup, on a device of a fitting
// colour model; anything else is an internal error, since the renderer should not have been
// chosen.
SeparationBytes separationBytesOf(const ImageRenderContext* ctx)
{
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    const bool rgb = src->space == kSpaceRgb && (ctx->model == 1 || ctx->model == 3);
    const bool cmyk = src->space == kSpaceCmyk && ctx->model == 4;
    if (ctx->separation == 0 || src->bits != 8 || !(src->flags & kSrcInterleaved) || !(rgb || cmyk) || op->lookup ||
        (src->flags & kSrcNoRenderer) || src->components != (rgb ? 3 : 4))
        CantHappenForExport(kFatalRendererShape);
    SeparationBytes b{};
    b.grid = sampleGridOf(op);
    // Separations count from 1 and 0 means none, so CMYK separation 4 is component 3. Separation 4
    // of an RGB image fails the check below.
    b.component = ctx->separation - 1;
    if (b.component >= src->components)
        CantHappenForExport(kFatalSeparation);
    // The decode array holds two values per component, so component 3 starts at entry 6.
    b.decode = src->decode ? src->decode + 2 * b.component : nullptr;
    return b;
}

std::int32_t imageRenderColourToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx)
{
    // This entry point takes levels 0 then 1, and its reversed twin 1 then 0. Other level sets
    // raise limitcheck before any scratch buffer is used.
    if (ctx->bitsPerPixel != 1 || !levelsAre(ctx->levels[3], 0, 2, 1))
        raisePSError(kErrorLimitCheck);
    return colourRender(imageRenderColourToBilevel, false, count, traps, runs, ctx);
}

std::int32_t imageRenderColourToBilevelReversed(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                                ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1 || !levelsAre(ctx->levels[3], 1, 2, -1))
        raisePSError(kErrorLimitCheck);
    return colourRender(imageRenderColourToBilevelReversed, false, count, traps, runs, ctx);
}

std::int32_t imageRenderSeparationToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                            ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1 || ctx->levels[3].count != 2)
        raisePSError(kErrorLimitCheck);
    return colourRender(imageRenderSeparationToBilevel, true, count, traps, runs, ctx);
}

std::int32_t imageRenderSeparationToBilevelReversed(std::int32_t count, const Trapezoid* traps,
                                                    const RunTable* runs, ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1 || ctx->levels[3].count != 2)
        raisePSError(kErrorLimitCheck);
    return colourRender(imageRenderSeparationToBilevelReversed, true, count, traps, runs, ctx);
}

std::int32_t imageRenderSeparation8ToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx)
{
    return separation8Render<false>(imageRenderSeparation8ToBilevel, count, traps, runs, ctx);
}

std::int32_t imageRenderSeparation8ToBilevelReversed(std::int32_t count, const Trapezoid* traps,
                                                     const RunTable* runs, ImageRenderContext* ctx)
{
    return separation8Render<true>(imageRenderSeparation8ToBilevelReversed, count, traps, runs, ctx);
}
