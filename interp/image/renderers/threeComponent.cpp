/*
 * Renders images to three-component pages by turning each sample into three table indices and
 * leaving the halftoning to the shared component templates. The two 8-bit RGB entries pass
 * straight to componentDirect8. The mapped gray and general entries check the source, describe
 * transfer, decode and inversion in ComponentInputs, build the tables, and then pass
 * componentHalftoned a callback that fills the indices for a sample position. What the tables
 * already apply, the callback must not apply again.
 */
#include "interp/image/renderers/threeComponent.h"

#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/renderers/cieStage.h"
#include "interp/image/renderers/componentTables.h"

namespace {

// Which components a one-component source paints: all three for gray and
// all-colorant sources, else the one its code names.
bool paints(std::int32_t space, std::int32_t c)
{
    // Colorant codes count from 1, so code 2 paints component 1 alone.
    return space <= 0 || space == kSpaceAllColorants || c == space - 1;
}

// Lets through codes up to 3 and the all-colorants code; a higher colorant has no component here
// and is an internal error.
void oneColorantCheck(std::int32_t space)
{
    if (space > 0 && space != kSpaceAllColorants && space > 3)
        CantHappenForExport(kFatalSpace);
}

} // namespace

std::int32_t imageRenderRgb8InterleavedToRgb(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx)
{
    // The flag is true for interleaved samples; the planar entry below differs only in passing
    // false and its own address.
    return componentDirect8<3>(imageRenderRgb8InterleavedToRgb, true, count, traps, runs, ctx);
}

std::int32_t imageRenderRgb8PlanarToRgb(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx)
{
    return componentDirect8<3>(imageRenderRgb8PlanarToRgb, false, count, traps, runs, ctx);
}

std::int32_t imageRenderGray8ToRgbMapped(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                         ImageRenderContext* ctx)
{
    (void)componentScreens(ctx, 3);
    std::int32_t log2d = pixelDepthChecked(ctx);
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    // The callback reads component 0 alone and the tables have 256 entries, so other shapes are
    // refused before anything is built.
    if (src->bits != 8 || src->components > 1 || (src->flags & kSrcNoRenderer))
        CantHappenForExport(kFatalRendererShape);
    const std::int32_t space = src->space;
    oneColorantCheck(space);
    ComponentInputs in{};
    for (int c = 0; c < 3; ++c) {
        in.transfer[c] = componentTransfer(op, c);
        // An unpainted component gets no decode, which matches the constant index 0 that the
        // callback gives it.
        in.decode[c] = paints(space, c) ? src->decode : nullptr;
    }
    in.entries = 256;
    in.invert = (src->flags & kSrcInverted) != 0;
    in.offset = true;
    ComponentTables t = componentTables(3, 256, true);
    componentBuild(imageRenderGray8ToRgbMapped, ctx, t, in, 256);
    SampleGrid g = sampleGridOf(op);
    const bool lookup = op->lookup != nullptr;
    return componentHalftoned<3>(count, traps, runs, ctx, t, log2d,
                                 [&](std::int32_t c, std::int32_t r, std::uint32_t* i) {
                                     std::uint32_t s = sampleField(g, c, r, 0);
                                     // For space 2 and sample 200 the indices are 0, 200, 0. With
                                     // a lookup procedure all three take 200, since the procedure
                                     // supplies every component from the one sample.
                                     for (int j = 0; j < 3; ++j)
                                         i[j] = lookup || paints(space, j) ? s : 0;
                                 });
}

std::int32_t imageRenderGeneralToRgb(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                     ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    (void)componentScreens(ctx, 3);
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    const std::int32_t bits = src->bits;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12)
        CantHappenForExport(kFatalRendererShape);
    const std::int32_t space = src->space;
    // A CIEBasedA source counts as a lookup even when the record has no procedure of its own.
    const bool lookup = op->lookup || space == kSpaceCieA;
    // CIEBasedABC samples go through the colour rendering, or take the RGB
    // path when it leaves them as they are.
    CieStage stage;
    const bool cie = cieStageSetup(ctx, kDestRgb, &stage);
    // The path is chosen in order: lookup wins over all others, and CIEBasedABC counts as RGB only
    // when cieStageSetup answered false.
    const bool rgb = !lookup && !cie && (space == kSpaceRgb || space == kSpaceCieAbc);
    const bool cmyk = !lookup && space == kSpaceCmyk;
    // What remains must be a one-component source: gray, a colorant that oneColorantCheck accepts,
    // or all colorants.
    if (!lookup && !rgb && !cmyk && !cie) {
        if (space != kSpaceGray)
            oneColorantCheck(space);
        if (space == 0 || space < kSpaceCieA)
            CantHappenForExport(kFatalSpace);
    }
    const bool one = !rgb && !cmyk && !cie; // one component: gray, one colorant, lookup
    const float* d = src->decode;
    ComponentInputs in{};
    // Entries follow the index the callback produces: 16 for 4-bit samples, 4096 for one 12-bit
    // component. 12-bit RGB is cut to 8 bits, and CMYK and CIE results are bytes already, so these
    // need 256.
    in.entries = cmyk || cie ? 256 : one ? 1u << bits : bits == 12 ? 256 : 1u << bits;
    in.offset = true;
    // CMYK and CIE leave decode null: their indices are mixed from several components, so a decode
    // has to act on the samples before the mixing.
    for (int c = 0; c < 3; ++c) {
        in.transfer[c] = componentTransfer(op, c);
        if (rgb)
            in.decode[c] = d ? d + 2 * c : nullptr;
        else if (one)
            in.decode[c] = paints(space, c) ? d : nullptr;
    }
    // Inversion is taken only for codes above 0 here, unlike imageRenderGray8ToRgbMapped, which
    // takes it for any space.
    in.invert = space > 0 && (src->flags & kSrcInverted);
    float scale[4], offset[4];
    // scale and offset are filled only by this call, so the callback may read them only when
    // decoded is true.
    const bool decoded = cmyk && sampleDecodeOf(d, 4, 1.0f, scale, offset);
    const std::uint32_t tableEntries = one && bits == 12 ? 4096 : 256;
    ComponentTables t = componentTables(3, tableEntries, true);
    componentBuild(imageRenderGeneralToRgb, ctx, t, in, tableEntries);
    SampleGrid g = sampleGridOf(op);
    return componentHalftoned<3>(count, traps, runs, ctx, t, log2d,
                                 [&](std::int32_t c, std::int32_t r, std::uint32_t* i) {
                                     if (one) {
                                         std::uint32_t s = sampleField(g, c, r, 0);
                                         for (int j = 0; j < 3; ++j)
                                             i[j] = lookup || paints(space, j) ? s : 0;
                                         return;
                                     }
                                     if (cie) {
                                         std::int32_t x[4];
                                         stage.convert(g, c, r, x);
                                         // In the Rgb form the results are the indices. In the
                                         // other form x[3] acts as black, taken off together with
                                         // each colour.
                                         for (int j = 0; j < 3; ++j)
                                             i[j] = std::uint32_t(stage.form == CieForm::Rgb
                                                                      ? x[j]
                                                                      : colourByteClamp(255 - x[3] - x[j]));
                                         return;
                                     }
                                     if (rgb) {
                                         for (int j = 0; j < 3; ++j) {
                                             std::uint32_t f = sampleField(g, c, r, j);
                                             // Keeps the top 8 of 12 bits, so 0xABC becomes 0xAB
                                             // and stays inside the 256 entries.
                                             i[j] = bits == 12 ? f >> 4 : f;
                                         }
                                         return;
                                     }
                                     std::int32_t v[4];
                                     for (int j = 0; j < 4; ++j) {
                                         // Samples are widened to 8 bits before the decode; the
                                         // 0.5 rounds to nearest. Scale -1 and offset 255 turn 55
                                         // into 200.
                                         v[j] = std::int32_t(sampleWiden(sampleField(g, c, r, j), bits));
                                         if (decoded)
                                             v[j] = colourByteClamp(
                                                 std::int32_t(float(v[j]) * scale[j] + offset[j] + 0.5f));
                                     }
                                     // Colour and black are both subtracted from white: 100 with
                                     // black 50 gives 105, while 200 with black 100 gives -45,
                                     // which the clamp raises to 0.
                                     for (int j = 0; j < 3; ++j)
                                         i[j] = std::uint32_t(colourByteClamp(255 - v[j] - v[3]));
                                 });
}
