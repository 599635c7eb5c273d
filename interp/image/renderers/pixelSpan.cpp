/*
 * Prepares what a multi-bit renderer needs before its pixel loop: the checked depth, a resident
 * screen, the sample layout and the filled lookup tables. A depth or screen that cannot be served
 * raises an error instead of being answered, so callers use the results untested.
 */
#include "interp/image/renderers/pixelSpan.h"

#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"

std::int32_t pixelDepthChecked(const ImageRenderContext* ctx)
{
    std::int32_t p = pixelDepthLog2(ctx->bitsPerPixel);
    if (p < 0)
        raisePSError(kErrorLimitCheck);
    return p;
}

ScreenRecord* pixelScreen(const ImageRenderContext* ctx, std::int32_t n)
{
    ScreenSet* set = ctx->screens;
    if (!set || set->count <= n || !set->screens || !set->screens[n])
        CantHappenForExport(kFatalScreen);
    ScreenRecord* screen = set->screens[n];
    // The fetch comes first: data is looked at only once it has succeeded.
    if (!screenStoreFetch(screen) || !screen->data)
        CantHappenForExport(kFatalScreen);
    return screen;
}

SampleGrid sampleGridOf(const ImageOpRecord* op)
{
    const ImageSampleRecord* src = op->source;
    SampleGrid g{};
    // A single component counts as interleaved, so sampleField reads it through rows[0].
    g.interleaved = (src->flags & kSrcInterleaved) || src->components <= 1;
    for (int i = 0; i < 4; ++i)
        g.rows[i] = src->rows[g.interleaved ? 0 : i];
    g.rowBytes = src->rowBytes;
    g.firstColumn = op->firstColumn;
    g.firstRow = op->firstRow;
    g.bits = src->bits;
    g.components = src->components < 1 ? 1 : src->components;
    return g;
}

void grayLookupBuild(ImageRenderer self, ImageRenderContext* ctx, std::int32_t component,
                     const std::uint8_t* transfer, const float* decode, std::uint32_t entries, bool invert,
                     std::int32_t* levels, std::uint8_t* bytes)
{
    ImageOpRecord* op = ctx->op;
    // When the key is not taken, the caller's tables are left as they stand.
    if (!lookupKeyTake(self, op))
        return;
    const ImageLevels& g = ctx->levels[3];
    bool borrowed = lookupProcBorrow(ctx);
    // A lookup procedure takes precedence; transfer, decode pair and inversion are then not passed
    // on.
    if (op->lookup)
        ImageBuildLookupRange(g.base, g.count, g.step, component, levels, bytes, op);
    else
        imageBuildLookup(g.base, g.count, g.step, transfer, levels, bytes, decode, entries, invert);
    lookupProcReturn(ctx, borrowed);
}
