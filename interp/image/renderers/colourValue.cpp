/*
 * Reduces each colour sample to the single number a one-component renderer needs, its gray or its
 * share of one separation. Setup classifies the samples, picks a route and decides whether decode,
 * inversion and transfer happen per sample or inside the value table. The per-sample step then
 * follows that plan, and its result serves as an index into the table, so the two halves must
 * agree on where each adjustment is made.
 */
#include "interp/image/renderers/colourValue.h"

#include "interp/colour/sampledTransfer.h"
#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"

namespace {

ColourValue common(const ImageRenderContext* ctx, std::int32_t destination)
{
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    ColourValue v{};
    v.grid = sampleGridOf(op);
    const std::int32_t bits = src->bits;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12)
        CantHappenForExport(kFatalRendererShape);
    v.weights = grayWeightsInit();
    const auto* st = static_cast<const SampledTransfer*>(op->transferRecord);
    v.ucr = st ? st->ucr : nullptr;
    v.bg = st ? st->bg : nullptr;
    v.lookupComponent = 3;
    // This return leaves decoded false and the scales zero, which is harmless because value()
    // hands back the raw field before looking at them.
    if (op->lookup || src->space == kSpaceCieA) {
        v.data = ColourValue::Data::Lookup;
        return v;
    }
    if (cieStageSetup(ctx, destination, &v.cie)) {
        v.data = ColourValue::Data::Cie;
        return v;
    }
    // With a lookup already ruled out, setup can have refused such a source only because its
    // rendering is kRenderDirect, so this flag marks exactly that case.
    v.firstIsGray = src->space == kSpaceCieAbc && op->rendering && ctx->colourSpace;
    if (src->space == kSpaceCmyk)
        v.data = ColourValue::Data::Cmyk;
    else if (src->space == kSpaceRgb || src->space == kSpaceCieAbc)
        v.data = ColourValue::Data::Rgb;
    else
        CantHappenForExport(kFatalSpace);
    const std::int32_t n = v.data == ColourValue::Data::Cmyk ? 4 : 3;
    // Samples of 12 bits are decoded from the raw field, not a widened byte, so the factor brings
    // them to byte range: 4095 * 0.06227106 is about 255.
    v.decoded = sampleDecodeOf(src->decode, n, bits == 12 ? 0.06227106f : 1.0f, v.scale, v.offset);
    return v;
}

} // namespace

ColourValue colourValueGray(const ImageRenderContext* ctx)
{
    const ImageOpRecord* op = ctx->op;
    ColourValue v = common(ctx, kDestGray);
    v.route = ColourValue::Route::Gray;
    // Decoded RGB is truncated on the gray route while CMYK is rounded: 99.7 becomes 99 for RGB
    // and 100 for CMYK.
    v.roundDecode = v.data == ColourValue::Data::Cmyk;
    v.tableTransfer = op->transfer ? op->transfer->gray : nullptr;
    return v;
}

ColourValue colourValueSeparation(const ImageRenderContext* ctx)
{
    const ImageOpRecord* op = ctx->op;
    if (ctx->separation == 0)
        CantHappenForExport(kFatalSeparation);
    ColourValue v = common(ctx, ctx->model == 4 ? kDestCmyk : kDestRgb);
    // Separations 1 to 4 become components 0 to 3; the mask wraps larger numbers, so 5 gives 0
    // again.
    v.s = (ctx->separation - 1) & 3;
    v.lookupComponent = v.s;
    if (op->transfer)
        v.tableTransfer = v.s == 3 ? op->transfer->gray : op->transfer->colorant[v.s];
    v.roundDecode = true;
    // No route is needed for raw indices, since value() returns before its route switch.
    if (v.data == ColourValue::Data::Lookup)
        return v;
    const std::int32_t model = ctx->model;
    const bool cie = v.data == ColourValue::Data::Cie;
    // Converted CIE samples take the route of the values they became.
    const bool rgb = cie ? v.cie.form == CieForm::Rgb : v.data == ColourValue::Data::Rgb;
    // Data that matches the device model goes Direct. Of the rest, RGB on model 4 goes ToCmyk, and
    // everything else, such as CMYK on model 1 or 3, goes ToRgb.
    if ((rgb && (model == 1 || model == 3)) || (!rgb && model == 4))
        v.route = ColourValue::Route::Direct;
    else
        v.route = model == 4 ? ColourValue::Route::ToCmyk : ColourValue::Route::ToRgb;
    if (v.route == ColourValue::Route::Direct) {
        // The separation's own decode pair goes into the table; CMYK
        // samples are amounts of ink there.
        if (v.decoded)
            v.tableDecode = op->source->decode + 2 * v.s;
        // The decode pair now sits in the table, so it must be switched off per sample or it would
        // be applied twice. Converted CIE samples never set this flag; their decode belongs to the
        // stage.
        v.decoded = false;
        v.tableInvert = cie ? v.cie.form == CieForm::CmykInk : !rgb && (op->source->flags & kSrcInverted);
    }
    return v;
}

std::uint32_t ColourValue::value(std::int32_t c, std::int32_t r) const
{
    if (data == Data::Lookup)
        return sampleField(grid, c, r, 0);
    std::int32_t x[4] = {0, 0, 0, 0};
    bool cmyk = data == Data::Cmyk;
    if (data == Data::Cie) {
        cie.convert(grid, c, r, x);
        // A gray result skips the routes altogether, on a separating page too.
        if (cie.form == CieForm::Gray)
            return std::uint32_t(x[0]);
        cmyk = cie.form != CieForm::Rgb;
    } else {
        const std::int32_t bits = grid.bits;
        for (std::int32_t i = 0; i < (cmyk ? 4 : 3); ++i) {
            std::uint32_t f = sampleField(grid, c, r, i);
            if (!decoded) {
                x[i] = std::int32_t(sampleWiden(f, bits));
                continue;
            }
            float y = float(bits == 12 ? f : sampleWiden(f, bits)) * scale[i] + offset[i];
            if (roundDecode)
                y += 0.5f;
            x[i] = colourByteClamp(std::int32_t(y));
        }
    }
    switch (route) {
    case Route::Gray: {
        if (firstIsGray)
            return std::uint32_t(x[0]);
        // The weights are fixed point with 24 fraction bits, and 0x800000 is one half, so the
        // shift rounds to nearest.
        std::uint32_t mix =
            (weights[0] * std::uint32_t(x[0]) + weights[1] * std::uint32_t(x[1]) + weights[2] * std::uint32_t(x[2]) +
             0x800000u) >> 24;
        // The mix of C, M and Y counts as ink along with black: a mix of 200 and black of 30
        // leaves a gray of 25.
        if (cmyk)
            return std::uint32_t(colourByteClamp(255 - x[3] - std::int32_t(mix)));
        return mix > 255 ? 255u : mix;
    }
    case Route::Direct:
        // RGB data has no fourth component, so component 3 reads x[2] instead.
        return std::uint32_t(x[s < 3 || cmyk ? s : 2]);
    case Route::ToRgb: {
        // RGB data has no black: it counts as none.
        std::int32_t k = cmyk ? x[3] : 0;
        // Component 3 has no colorant of its own and takes black alone. For the others, ink 100
        // with black 50 gives 105, and sums above 255 clamp to 0.
        std::int32_t own = s < 3 ? x[s] : 0;
        return std::uint32_t(colourByteClamp(255 - own - k));
    }
    case Route::ToCmyk: {
        std::int32_t out[4];
        // All four inks are worked out together, because undercolour removal and black generation
        // depend on the three colours jointly; one is then kept.
        rgbToCmykAdditive(x[0], x[1], x[2], ucr, bg, out);
        return std::uint32_t(out[s]);
    }
    }
    return 0;
}

void colourValueTable(ImageRenderer self, ImageRenderContext* ctx, const ColourValue& v, std::int32_t* levels,
                      std::uint8_t* bytes)
{
    grayLookupBuild(self, ctx, v.lookupComponent, v.tableTransfer, v.tableDecode, 256, v.tableInvert, levels, bytes);
}
