/*
 * Brings a CIEBasedABC source and its colour rendering to a state from which single samples can be
 * converted. Setup first has the rendering's tables built, then reads the resulting state to pick
 * grid or exact evaluation and to fix the form of the output. Conversion relies on those choices:
 * a non-null grid selects interpolation, otherwise the exact formulas run.
 */
#include "interp/image/renderers/cieStage.h"

#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"

bool cieStageSetup(const ImageRenderContext* ctx, std::int32_t destination, CieStage* s)
{
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    *s = CieStage{};
    // The stage is already cleared here, so a false return at this point leaves every pointer null
    // and the caller falls back to its own RGB handling.
    if (src->space != kSpaceCieAbc || op->lookup || !op->rendering || !ctx->colourSpace)
        return false;
    auto* space = static_cast<ColourSpaceDescriptor*>(const_cast<void*>(ctx->colourSpace));
    auto* rendering = static_cast<ColourRenderingBody*>(const_cast<void*>(op->rendering));
    const auto* st = static_cast<const SampledTransfer*>(op->transferRecord);
    // The build has to come before the state is fetched, because the kind tested below decides
    // which evaluation path is set up.
    colourTablesBuildOrExact(space, rendering, st, src->decode, destination);
    const ColourRenderingState* state = colourRenderingStateOf(rendering);
    if (!state)
        CantHappenForExport(kFatalSpace);
    if (state->kind == kRenderDirect)
        return false;
    s->space = space;
    s->rendering = rendering;
    s->state = state;
    s->transfer = st;
    s->destination = destination;
    // A RenderTable of four outputs holds amounts of ink, on the grid and
    // on the exact path alike.
    const bool ink = rendering->renderTable && rendering->outputs == 4;
    if (state->kind == kRenderExact) {
        // Only the exact path sets up a decode here; on the grid path decoded stays false and the
        // widened samples index the grid as they are.
        s->decoded = sampleDecodeOf(src->decode, 3, 1.0f, s->scale, s->offset);
        if (destination == kDestCmyk)
            s->form = ink ? CieForm::CmykInk : CieForm::CmykAdditive;
        else if (destination == kDestGray && !rendering->renderTable)
            s->form = CieForm::Gray;
        else
            s->form = CieForm::Rgb;
        return true;
    }
    // Any kind other than kRenderGrid that gets this far interpolates the RenderTable's own
    // lookup.
    s->grid = state->kind == kRenderGrid ? state->gridLookup : state->renderTableLookup;
    if (!s->grid)
        CantHappenForExport(kFatalSpace);
    // The grid holds the destination's values, unless the RenderTable's
    // own outputs are interpolated (its T procedures still to come).
    if (state->kind == kRenderTableOnly || state->tProcs)
        s->outputs = rendering->outputs;
    else
        s->outputs = destination == kDestGray ? 1 : destination == kDestCmyk ? 4 : 3;
    // The form follows the number of outputs, not the destination, so a three-output RenderTable
    // with T procedures still to run gives Rgb even on a CMYK page.
    switch (s->outputs) {
    case 1: s->form = CieForm::Gray; break;
    case 3: s->form = CieForm::Rgb; break;
    case 4: s->form = ink ? CieForm::CmykInk : CieForm::CmykAdditive; break;
    default: CantHappenForExport(kFatalSpace);
    }
    return true;
}

void CieStage::convert(const SampleGrid& g, std::int32_t c, std::int32_t r, std::int32_t x[4]) const
{
    const std::int32_t bits = g.bits;
    if (grid) {
        std::uint8_t a[3];
        for (int j = 0; j < 3; ++j)
            a[j] = std::uint8_t(sampleWiden(sampleField(g, c, r, j), bits));
        std::int32_t o[4] = {0, 0, 0, 0};
        gridLookupInterpolate(grid, a[0], a[1], a[2], outputs, o);
        // Interpolated outputs can leave the table's range, so the T-table index is held to
        // 0..1020: -3 reads entry 0 and 1100 reads entry 1020. Without T procedures the output is
        // itself the byte and is clamped as such.
        for (int j = 0; j < outputs; ++j)
            x[j] = state->tProcs ? state->tTables[j][o[j] < 0 ? 0 : o[j] > 1020 ? 1020 : o[j]] : colourByteClamp(o[j]);
        return;
    }
    float v[4] = {0, 0, 0, 0};
    for (int j = 0; j < 3; ++j) {
        float f = float(sampleWiden(sampleField(g, c, r, j), bits));
        // The decoded value is rounded to a whole byte step before it is scaled to a fraction.
        // With scale -1 and offset 255, sample 55 gives 200.5, truncated to 200, then 200/255.
        if (decoded)
            f = float(std::int32_t(f * scale[j] + offset[j] + 0.5f));
        v[j] = f / 255.0f;
    }
    std::int32_t out[4];
    // A gray destination also takes the RGB branch; for CieForm::Gray the caller uses x[0] alone.
    if (destination == kDestCmyk)
        cieColourToCmyk(space, rendering, transfer, v, out);
    else
        cieColourToRgb(space, rendering, v, out);
    for (int j = 0; j < 4; ++j)
        x[j] = colourByteClamp(out[j]);
}
