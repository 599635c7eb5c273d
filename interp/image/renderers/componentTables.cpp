/*
 * Prepares the per-component tables, screens and transfers for renderers with several colour
 * components. The tables live in shared scratch buffers, so getting their pointers is separate
 * from filling them, which happens only when the lookup key changes.
 */
#include "interp/image/renderers/componentTables.h"

#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"

ComponentTables componentTables(std::int32_t n, std::uint32_t entries, bool fractions)
{
    ComponentTables t{};
    t.n = n;
    std::uint32_t* w[4] = {};
    // A null fraction pointer asks for levels only, and t.F then stays null for that component.
    imageScratchBuffers1(&w[0], fractions ? &t.F[0] : nullptr, entries);
    imageScratchBuffers2(&w[1], fractions ? &t.F[1] : nullptr, entries);
    imageScratchBuffers3(&w[2], fractions ? &t.F[2] : nullptr, entries);
    if (n > 3)
        imageScratchBuffers(&w[3], fractions ? &t.F[3] : nullptr, entries);
    for (int c = 0; c < n; ++c)
        t.L[c] = reinterpret_cast<std::int32_t*>(w[c]);
    return t;
}

void componentBuild(ImageRenderer self, ImageRenderContext* ctx, const ComponentTables& t,
                    const ComponentInputs& in, std::uint32_t tableEntries)
{
    ImageOpRecord* op = ctx->op;
    // Returning here keeps the words of the earlier build, pixel offset included.
    if (!lookupKeyTake(self, op))
        return;
    bool borrowed = lookupProcBorrow(ctx);
    for (std::int32_t c = 0; c < t.n; ++c) {
        const ImageLevels& l = ctx->levels[c];
        if (op->lookup)
            ImageBuildLookupRange(l.base, l.count, l.step, c, t.L[c], t.F[c], op);
        else
            imageBuildLookup(l.base, l.count, l.step, in.transfer[c], t.L[c], t.F[c], in.decode[c], in.entries,
                             in.invert);
    }
    // The borrow flag from before the loop goes back here, so nothing between the two may return
    // early.
    lookupProcReturn(ctx, borrowed);
    // Only component 0 carries the offset because the pixel is the sum of its components' words;
    // adding it to each would count it several times. The unsigned addition wraps instead of
    // overflowing.
    if (in.offset && ctx->pixelOffset != 0)
        for (std::uint32_t i = 0; i < tableEntries; ++i)
            t.L[0][i] = std::int32_t(std::uint32_t(t.L[0][i]) + std::uint32_t(ctx->pixelOffset));
}

ComponentScreens componentScreens(const ImageRenderContext* ctx, std::int32_t n)
{
    ComponentScreens f{};
    // Screens are numbered from 1, components from 0.
    for (std::int32_t c = 0; c < n; ++c)
        f.s[c] = pixelScreen(ctx, c + 1);
    return f;
}

const std::uint8_t* componentTransfer(const ImageOpRecord* op, std::int32_t c)
{
    if (!op->transfer)
        return nullptr;
    return c == 3 ? op->transfer->gray : op->transfer->colorant[c];
}
