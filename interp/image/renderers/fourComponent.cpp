/*
 * Turns image samples into four-component device pixels in two steps: an index function maps a
 * source position to four table indices, and the component tables turn those into halftoned
 * contributions or 32-bit level words. The general renderers pick a colour group once per call in
 * generalSetup, and generalIndices follows it for each sample, so the table sizes chosen by the
 * first must cover the indices made by the second. Tables are built before the walk that reads
 * them. The run renderers wrap a frame renderer.
 */
#include "interp/image/renderers/fourComponent.h"

#include "interp/colour/sampledTransfer.h"
#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/cieStage.h"
#include "interp/image/renderers/componentTables.h"

namespace {

// Contone output on 32-bit pixels: the sum of the four level words.
template <typename Index>
std::int32_t fourContone(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                         const ComponentTables& t, Index&& index)
{
    // The span callback captures nothing and receives its state through a void pointer. These
    // pointers refer to arguments and locals of fourContone, so they are valid only until
    // frameWalk returns.
    struct Walk {
        ImageRenderContext* ctx;
        const ComponentTables* t;
        Index* index;
    } w{ctx, &t, &index};
    auto span = [](void* arg, const FrameSpan& s, const FrameMapping& m) {
        auto& w = *static_cast<Walk*>(arg);
        SpanWalker walk(s, m);
        std::uint32_t word = 0;
        // Has to be called once per pixel, from left to right, because the walker keeps the
        // position and the argument is ignored. When next() returns false, the previous pixel's
        // word is repeated without reading the sample or the tables.
        auto pixel = [&](std::int32_t) {
            if (walk.next()) {
                std::uint32_t i[4];
                (*w.index)(walk.c, walk.r, i);
                word = std::uint32_t(w.t->L[0][i[0]]) + std::uint32_t(w.t->L[1][i[1]]) +
                       std::uint32_t(w.t->L[2][i[2]]) + std::uint32_t(w.t->L[3][i[3]]);
            }
            return word;
        };
        // Run output takes its values from the same pixel function as the frame row below; only
        // the destination differs.
        if (w.ctx->runKind) {
            frameSpanEmit(w.ctx, s, 5, pixel);
            return;
        }
        std::uint32_t* row = frameRow(w.ctx, s) + s.k;
        for (std::int32_t x = s.k; x < s.end; ++x)
            frameWordMerge(row++, pixel(0), 0xFFFFFFFFu);
    };
    return frameWalk(count, traps, runs, ctx, false, span, &w);
}

// The colour stage of ids 19 and 20: how a source pixel becomes four
// table indices.
enum class Group { OneComponent, Lookup, Cmyk, Rgb, Cie };

// One decision per render call. Fields that the chosen group does not use stay zero or null,
// because generalSetup starts from a value-initialised object.
struct GeneralSetup {
    Group group;
    ComponentInputs in;
    // Bounds the indices that generalIndices may produce. It can exceed in.entries: a 4-bit CMYK
    // image has in.entries 16 but 256 here.
    std::uint32_t tableEntries;
    std::int32_t space;
    bool decoded;             // RGB: decode applied in the colour stage
    float scale[3], offset[3];
    const std::int16_t* ucr;
    const std::uint8_t* bg;
    CieStage cie;             // CIEBasedABC through the colour rendering
};

// The first matching test wins, so the order matters. A lookup overrides the colour space, and the
// CIE stage is offered each space left after gray and CMYK, which lets it take a space before the
// plain RGB and colorant branches see it.
GeneralSetup generalSetup(const ImageRenderContext* ctx, bool contone)
{
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    GeneralSetup s{};
    const std::int32_t bits = src->bits;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12)
        CantHappenForExport(kFatalRendererShape);
    s.space = src->space;
    // Distinct index values for one sample: 4 bits give 16, while 12-bit samples lose their low 4
    // bits later and so need 256, not 4096.
    const std::uint32_t small = bits >= 8 ? 256 : 1u << bits;
    s.tableEntries = 256;
    s.in.entries = small;
    s.in.offset = !contone;
    const auto* st = static_cast<const SampledTransfer*>(op->transferRecord);
    s.ucr = st ? st->ucr : nullptr;
    s.bg = st ? st->bg : nullptr;
    const bool inverted = (src->flags & kSrcInverted) != 0;
    const float* d = src->decode;
    if (op->lookup || s.space == kSpaceCieA) {
        s.group = Group::Lookup;
        s.tableEntries = bits == 12 ? 4096 : 256;
        return s;
    }
    if (s.space == kSpaceGray) {
        s.group = Group::OneComponent;
        s.in.transfer[3] = componentTransfer(op, 3);
        s.in.decode[3] = d;
        return s;
    }
    if (s.space == kSpaceCmyk) {
        s.group = Group::Cmyk;
        for (int c = 0; c < 4; ++c) {
            s.in.transfer[c] = componentTransfer(op, c);
            s.in.decode[c] = d ? d + 2 * c : nullptr;
        }
        s.in.invert = contone || inverted;
        return s;
    }
    if (cieStageSetup(ctx, kDestCmyk, &s.cie)) {
        s.group = Group::Cie;
        s.in.entries = 256;
        for (int c = 0; c < 4; ++c)
            s.in.transfer[c] = componentTransfer(op, c);
        s.in.invert = s.cie.form == CieForm::CmykInk;
        return s;
    }
    if (s.space == kSpaceRgb || s.space == kSpaceCieAbc) {
        // CIEBasedABC samples without colour rendering take the RGB stage.
        s.group = Group::Rgb;
        // RGB samples are widened before conversion, so even a 1-bit image needs 256 entries
        // instead of 2.
        s.in.entries = 256;
        for (int c = 0; c < 4; ++c)
            s.in.transfer[c] = componentTransfer(op, c);
        s.decoded = sampleDecodeOf(d, 3, 1.0f, s.scale, s.offset);
        return s;
    }
    if ((s.space >= 1 && s.space <= 4) || s.space == kSpaceAllColorants) {
        s.group = Group::OneComponent;
        for (int c = 0; c < 4; ++c) {
            // Space 2 paints only component 1; the all-colorants space paints all four. Unpainted
            // components get no decode array.
            bool painted = s.space == kSpaceAllColorants || c == s.space - 1;
            if (contone || c == 3)
                s.in.transfer[c] = componentTransfer(op, c);
            s.in.decode[c] = painted ? d : nullptr;
        }
        s.in.invert = contone || inverted;
        return s;
    }
    CantHappenForExport(kFatalSpace);
}

// The four table indices of the sample at (c, r).
inline void generalIndices(const GeneralSetup& s, const SampleGrid& g, std::int32_t c, std::int32_t r,
                           std::uint32_t* i)
{
    const std::int32_t bits = g.bits;
    // Brings 12-bit samples into the 256-entry range: 4095 becomes 255. Shallower samples are used
    // unchanged.
    auto index = [&](std::uint32_t f) { return bits == 12 ? f >> 4 : f; };
    switch (s.group) {
    case Group::Lookup: {
        // The raw field is used without the 12-bit reduction, to match the 4096-entry table chosen
        // in generalSetup.
        std::uint32_t f = sampleField(g, c, r, 0);
        i[0] = i[1] = i[2] = i[3] = f;
        return;
    }
    case Group::OneComponent: {
        std::uint32_t f = index(sampleField(g, c, r, 0));
        if (s.space < 0) {
            // The other three components are held at the top index for the depth, 15 for 4-bit
            // samples and 255 for 12-bit ones, and only component 3 follows the sample.
            i[0] = i[1] = i[2] = bits == 12 ? 255 : (1u << bits) - 1;
            i[3] = f;
        } else if (s.space == kSpaceAllColorants) {
            i[0] = i[1] = i[2] = i[3] = f;
        } else {
            i[0] = i[1] = i[2] = i[3] = 0;
            i[s.space - 1] = f;
        }
        return;
    }
    case Group::Cmyk:
        for (int j = 0; j < 4; ++j)
            i[j] = index(sampleField(g, c, r, j));
        return;
    case Group::Cie: {
        // Four elements even for the RGB form, since the conversion to CMYK writes its result back
        // into the same array.
        std::int32_t x[4];
        s.cie.convert(g, c, r, x);
        if (s.cie.form == CieForm::Rgb)
            rgbToCmykAdditive(x[0], x[1], x[2], s.ucr, s.bg, x);
        for (int j = 0; j < 4; ++j)
            i[j] = std::uint32_t(x[j]);
        return;
    }
    case Group::Rgb: {
        std::int32_t x[3];
        for (int j = 0; j < 3; ++j) {
            x[j] = std::int32_t(sampleWiden(sampleField(g, c, r, j), bits));
            // Adding 0.5 before the cast rounds to nearest: sample 51 with scale -1 and offset 255
            // gives 204.5, hence 204.
            if (s.decoded)
                x[j] = colourByteClamp(std::int32_t(float(x[j]) * s.scale[j] + s.offset[j] + 0.5f));
        }
        std::int32_t out[4];
        rgbToCmykAdditive(x[0], x[1], x[2], s.ucr, s.bg, out);
        for (int j = 0; j < 4; ++j)
            i[j] = std::uint32_t(out[j]);
        return;
    }
    }
}

} // namespace

std::int32_t imageRenderCmyk8InterleavedToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx)
{
    return componentDirect8<4>(imageRenderCmyk8InterleavedToCmyk, true, count, traps, runs, ctx);
}

std::int32_t imageRenderCmyk8PlanarToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx)
{
    return componentDirect8<4>(imageRenderCmyk8PlanarToCmyk, false, count, traps, runs, ctx);
}

std::int32_t imageRenderGray8ToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                    ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthChecked(ctx);
    (void)componentScreens(ctx, 4);
    ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    if (src->bits != 8 || src->components > 1 || (src->flags & kSrcNoRenderer))
        CantHappenForExport(kFatalRendererShape);
    const std::int32_t space = src->space;
    const bool lookup = op->lookup || space == kSpaceCieA;
    // The index function stores through space - 1 for plain colorants, so other spaces must stop
    // here. With a lookup the space is not used to choose an index.
    if (!lookup && !(space < 0 || (space >= 1 && space <= 4) || space == kSpaceAllColorants))
        CantHappenForExport(kFatalSpace);
    ComponentInputs in{};
    in.transfer[3] = componentTransfer(op, 3);
    // Gives the decode array just to the components the sample drives: component 3 for a negative
    // space, component 1 for space 2, all four for all colorants.
    for (int c = 0; c < 4; ++c)
        if (space == kSpaceAllColorants || (space < 0 ? c == 3 : c == space - 1))
            in.decode[c] = src->decode;
    in.entries = 256;
    in.invert = (src->flags & kSrcInverted) != 0;
    in.offset = true;
    ComponentTables t = componentTables(4, 256, true);
    componentBuild(imageRenderGray8ToCmyk, ctx, t, in, 256);
    SampleGrid g = sampleGridOf(op);
    return componentHalftoned<4>(count, traps, runs, ctx, t, log2d, [&](std::int32_t c, std::int32_t r, std::uint32_t* i) {
        std::uint32_t s = sampleField(g, c, r, 0);
        if (lookup || space == kSpaceAllColorants) {
            i[0] = i[1] = i[2] = i[3] = s;
        } else if (space < 0) {
            // With a negative space, sample 40 gives the indices 255, 255, 255, 40; with space 2
            // it gives 0, 40, 0, 0.
            i[0] = i[1] = i[2] = 255;
            i[3] = s;
        } else {
            i[0] = i[1] = i[2] = i[3] = 0;
            i[space - 1] = s;
        }
    });
}

std::int32_t imageRenderGeneralToCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                      ImageRenderContext* ctx)
{
    std::int32_t log2d = pixelDepthLog2(ctx->bitsPerPixel);
    if (log2d < 0)
        CantHappenForExport(kFatalRendererShape);
    (void)componentScreens(ctx, 4);
    // False selects the halftoned form, which sets in.offset and, for CMYK and colorant images,
    // leaves inversion to the source flag.
    GeneralSetup s = generalSetup(ctx, false);
    ComponentTables t = componentTables(4, s.tableEntries, true);
    componentBuild(imageRenderGeneralToCmyk, ctx, t, s.in, s.tableEntries);
    SampleGrid g = sampleGridOf(ctx->op);
    return componentHalftoned<4>(count, traps, runs, ctx, t, log2d,
                         [&](std::int32_t c, std::int32_t r, std::uint32_t* i) { generalIndices(s, g, c, r, i); });
}

std::int32_t imageRenderGeneralToCmyk32(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx)
{
    // A wrong depth raises a PostScript limitcheck here, unlike the fatal path of the halftoned
    // renderer.
    if (ctx->bitsPerPixel != 32)
        raisePSError(kErrorLimitCheck);
    // True selects contone inputs: no offset, inversion forced for CMYK and colorant images, and a
    // transfer on each component of a single-colorant image.
    GeneralSetup s = generalSetup(ctx, true);
    ComponentTables t = componentTables(4, s.tableEntries, false);
    componentBuild(imageRenderGeneralToCmyk32, ctx, t, s.in, s.tableEntries);
    SampleGrid g = sampleGridOf(ctx->op);
    return fourContone(count, traps, runs, ctx, t,
                       [&](std::int32_t c, std::int32_t r, std::uint32_t* i) { generalIndices(s, g, c, r, i); });
}

// The run-array members: the pixel values of the members above, written
// as runs of 32-bit values.  They share the tables (and the cache key) of
// the members whose values they write.
std::int32_t imageRenderGray8ToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderGray8ToCmyk, 2, count, traps, runs, ctx);
}

std::int32_t imageRenderCmyk8InterleavedToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                                   ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderCmyk8InterleavedToCmyk, 2, count, traps, runs, ctx);
}

std::int32_t imageRenderCmyk8PlanarToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                              ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderCmyk8PlanarToCmyk, 2, count, traps, runs, ctx);
}

std::int32_t imageRenderGeneralToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                          ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderGeneralToCmyk, 2, count, traps, runs, ctx, true);
}

// The wrapped renderer insists on 32-bit pixels, and its span callback switches to run output when
// ctx->runKind is set.
std::int32_t imageRenderGeneralToRunsCmyk32(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                            ImageRenderContext* ctx)
{
    return renderAsRuns(imageRenderGeneralToCmyk32, 2, count, traps, runs, ctx);
}
