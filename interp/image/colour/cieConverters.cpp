// Row converters of CIEBasedABC images: the samples through the rendering
// state's grid or RenderTable (integer interpolation), taken as device
// components when the pipeline is direct, or evaluated exactly when the
// tables could not be built.
#include <cmath>

#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/colour/rowConverters.h"

namespace {

constexpr std::uint32_t kFatalCieSource = 0x39200001u;

// Holds what is constant across the pixels of one call, so the tables, decode mapping and weights
// are resolved once in convertCie. The record, the look-up and the tables may be null, and each
// use has a fallback or depends on the state's kind.
struct CieJob {
    const ColourSpaceDescriptor* space;
    const ColourRenderingBody* rendering;
    const ColourRenderingState* state;
    const SampledTransfer* record;
    const GridLookup* lookup;
    std::int32_t entry;           // values a look-up gives
    const std::uint8_t* const* tTables;
    bool decode;
    // The mapping stays on the 0 to 255 scale: the scale is max minus min and the offset is min
    // times 255. A decode pair of 1 0 gives -1 and 255, so a sample of 40 becomes 215.
    float scale[3], offset[3];
    bool round;                   // the decode mapping adds 0.5 (all but the gray member)
    const std::uint8_t* table[4]; // transfer: red, green, blue, gray
    std::uint32_t w[3];
};

float decodeValue(const CieJob& j, int c, std::uint8_t v)
{
    return float(v) * j.scale[c] + j.offset[c] + (j.round ? 0.5f : 0.0f);
}

std::int32_t decodeByte(const CieJob& j, int c, std::uint8_t v)
{
    if (!j.decode)
        return v;
    return colourByteClamp(colourTruncate(double(decodeValue(j, c, v))));
}

// The weights are fractions of 2^24, and 0x800000 adds one half so that the shift rounds to
// nearest. If they sum to 2^24, three inputs of 255 give 255 without overflowing 32 bits.
std::uint32_t weighted(const CieJob& j, std::int32_t a, std::int32_t b, std::int32_t c)
{
    return (j.w[0] * std::uint32_t(a) + j.w[1] * std::uint32_t(b) + j.w[2] * std::uint32_t(c) + 0x800000u) >> 24;
}

// The values of one pixel before the member's finish: n values (1, 3 or
// 4) in out, additive unless the look-up gives four (ink).
std::int32_t pixelValues(const CieJob& j, const std::uint8_t in[3], std::int32_t dest, std::int32_t out[4],
                         float exact[4], std::int32_t exactOut[4])
{
    // The answer tells the finishing step how to read the values: a positive count came from a
    // look-up, -3 means direct device components and -4 an exact evaluation.
    switch (j.state->kind) {
    case kRenderGrid:
    case kRenderTableOnly: {
        gridLookupInterpolate(j.lookup, in[0], in[1], in[2], j.entry, out);
        if (j.tTables)
            for (std::int32_t i = 0; i < j.entry; ++i) {
                // The T tables are indexed from 0 to 1020, four steps to one byte step, so the
                // index is clamped first. An output without a table is only scaled down: 510 gives
                // 127.
                std::int32_t k = out[i] < 0 ? 0 : (out[i] > 1020 ? 1020 : out[i]);
                out[i] = j.tTables[i] ? j.tTables[i][k] : k / 4;
            }
        for (std::int32_t i = 0; i < j.entry; ++i)
            out[i] = colourByteClamp(out[i]);
        return j.entry;
    }
    case kRenderDirect:
        for (int c = 0; c < 3; ++c)
            out[c] = dest == kDestRgb ? in[c] : decodeByte(j, c, in[c]);
        return -3; // direct: three device components
    default:
        for (int c = 0; c < 3; ++c) {
            // A decoded sample is cut to a whole step before the division, as in the byte route,
            // so the exact evaluation also starts from multiples of 1/255.
            float v = j.decode ? std::trunc(decodeValue(j, c, in[c])) : float(in[c]);
            exact[c] = v / 255.0f;
        }
        exact[3] = 0.0f;
        if (dest == kDestCmyk)
            cieColourToCmyk(j.space, j.rendering, j.record, exact, exactOut);
        else
            cieColourToRgb(j.space, j.rendering, exact, exactOut);
        for (int i = 0; i < 4; ++i)
            out[i] = colourByteClamp(exactOut[i]);
        return -4; // exact
    }
}

void finishCmyk(const CieJob& j, std::int32_t n, std::int32_t v[4], std::uint8_t* o)
{
    // With a four-output RenderTable the values are ink amounts already; otherwise they are
    // additive, with 255 meaning no ink.
    bool fourOut = j.rendering->renderTable && j.rendering->outputs == 4;
    if (n == 3 || n == -3) {
        std::int32_t a[4];
        rgbToCmykAdditive(v[0], v[1], v[2], j.record ? j.record->ucr : nullptr, j.record ? j.record->bg : nullptr, a);
        for (int i = 0; i < 4; ++i)
            v[i] = a[i];
    } else if (n == 1) {
        // A one-value entry read as four: not a layout the grid writes.
        v[1] = v[2] = v[3] = v[0];
    }
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* t = j.table[i];
        // Transfer functions work on additive values, so ink is complemented on the way in and
        // out. An ink of 40 looks up entry 215, and an identity table gives 40 back. In the other
        // branch an additive 215 also ends as 40.
        if (fourOut)
            o[i] = std::uint8_t(t ? 255 - t[255 - v[i]] : v[i]);
        else
            o[i] = std::uint8_t(t ? 255 - t[v[i]] : 255 - v[i]);
    }
}

void finishRgb(const CieJob& j, std::int32_t n, std::int32_t v[4], std::uint8_t* o)
{
    // Four values are ink, so black is taken from each component along with its own ink. Black 200
    // and cyan 100 give -45, which the clamp turns into 0.
    if (n == 4)
        for (int i = 0; i < 3; ++i)
            v[i] = colourByteClamp(255 - v[3] - v[i]);
    for (int i = 0; i < 3; ++i)
        o[i] = std::uint8_t(j.table[i] ? j.table[i][v[i]] : v[i]);
}

void finishGray(const CieJob& j, std::int32_t n, std::int32_t v[4], std::uint8_t* o)
{
    std::int32_t g;
    if (n == 3) {
        std::uint32_t x = weighted(j, v[0], v[1], v[2]);
        g = std::int32_t(x > 255 ? 255 : x);
    } else if (n == 4) {
        // The ink form of gray: the weighted sum of the three colour inks and the black are both
        // taken from white, and a negative result is clamped to 0.
        g = colourByteClamp(255 - v[3] - std::int32_t(weighted(j, v[0], v[1], v[2])));
    } else if (n == -4) {
        // Without a RenderTable the first exact value is taken as the gray; with one, the three
        // values are weighted like any additive colour.
        if (!j.rendering->renderTable) {
            g = v[0];
        } else {
            std::uint32_t x = weighted(j, v[0], v[1], v[2]);
            g = std::int32_t(x > 255 ? 255 : x);
        }
    } else {
        g = v[0]; // one value, or the first decoded sample of a direct pipeline
    }
    o[0] = std::uint8_t(j.table[3] ? j.table[3][g] : g);
}

template <std::int32_t Dest>
void convertCie(ImageFetchState* state)
{
    constexpr int D = Dest == kDestCmyk ? 4 : Dest == kDestGray ? 1 : 3;
    ImageOpRecord* op = state->op;
    ImageSampleRecord* src = op->source;
    if (src->components != 3 || !src->colourSpace || !op->rendering)
        CantHappenForExport(kFatalCieSource);
    auto* space = static_cast<ColourSpaceDescriptor*>(const_cast<void*>(src->colourSpace));
    auto* rendering = static_cast<ColourRenderingBody*>(const_cast<void*>(op->rendering));
    const auto* record = static_cast<const SampledTransfer*>(op->transferRecord);

    CieJob j{};
    j.space = space;
    j.rendering = rendering;
    j.record = record;
    j.round = Dest != kDestGray;
    // The tables must be built before the state is read, because its kind decides which route each
    // pixel takes.
    colourTablesBuildOrExact(space, rendering, record, src->decode, Dest);
    j.state = colourRenderingStateOf(rendering);
    if (j.state->kind == kRenderGrid || j.state->kind == kRenderTableOnly) {
        j.lookup = j.state->kind == kRenderGrid ? j.state->gridLookup : j.state->renderTableLookup;
        // A RenderTable look-up gives the table's own number of outputs, and so does a grid whose
        // T procedures are still to be applied. A grid without them holds one value per
        // destination component.
        j.entry = j.state->kind == kRenderTableOnly ? rendering->outputs
                  : j.state->tProcs                 ? rendering->outputs
                                                    : D;
        // The pixel buffers hold four values, so a larger entry must not reach the look-up.
        if (j.entry > 4)
            j.entry = 4;
        if (j.state->tProcs)
            j.tTables = j.state->tTables;
    }
    if (src->decode) {
        // A decode array that is 0 1 for each component changes nothing, so it leaves the flag off
        // and the samples skip the float mapping.
        for (int c = 0; c < 3; ++c)
            j.decode = j.decode || src->decode[2 * c] != 0.0f || src->decode[2 * c + 1] != 1.0f;
        for (int c = 0; c < 3; ++c) {
            j.scale[c] = src->decode[2 * c + 1] - src->decode[2 * c];
            j.offset[c] = src->decode[2 * c] * 255.0f;
        }
    }
    bool transferBit = (state->flags & kFetchTransfer) != 0;
    if (transferBit && op->transfer) {
        const ImageTransfer* t = op->transfer;
        j.table[0] = t->colorant[0], j.table[1] = t->colorant[1], j.table[2] = t->colorant[2], j.table[3] = t->gray;
    }
    const std::uint32_t* w = grayWeightsInit();
    j.w[0] = w[0], j.w[1] = w[1], j.w[2] = w[2];

    bool interleaved = (src->flags & kSrcInterleaved) != 0;
    // Interleaved rows hold three bytes per pixel and are indexed as one continuous run, so
    // rowBytes is expected to be a multiple of 3 with no padding.
    std::int64_t perRow = interleaved ? src->rowBytes / 3 : src->rowBytes;
    std::int64_t pixels = perRow * src->rowCount;
    // The size is per output buffer. For 800 pixels to CMYK, an interleaved buffer needs 3200
    // bytes, while planar output needs 800 in each of four planes.
    std::int64_t outBytes = interleaved ? pixels * D : pixels;
    if (pixels < 0 || outBytes > state->bufferBytes)
        raisePSError(kErrorLimitCheck);
    for (int c = 0; c < (interleaved ? 1 : D); ++c)
        if (!state->out[c])
            CantHappenForExport(kFatalConverterIndex);
    auto one = [&](std::int64_t i) {
        // When output shares the input's buffer, interleaved pixel 1 writes bytes 4 to 7 as CMYK,
        // and bytes 6 and 7 belong to pixel 2. Going forward would destroy them before they were
        // read.
        std::uint8_t in[3];
        for (int c = 0; c < 3; ++c)
            in[c] = interleaved ? src->rows[0][i * 3 + c] : src->rows[c][i];
        std::int32_t v[4] = {0, 0, 0, 0};
        float exact[4];
        std::int32_t exactOut[4];
        std::int32_t n = pixelValues(j, in, Dest, v, exact, exactOut);
        std::uint8_t o[4];
        if (Dest == kDestCmyk)
            finishCmyk(j, n, v, o);
        else if (Dest == kDestGray)
            finishGray(j, n, v, o);
        else
            finishRgb(j, n, v, o);
        for (int c = 0; c < D; ++c) {
            if (interleaved)
                state->out[0][i * D + c] = o[c];
            else
                state->out[c][i] = o[c];
        }
    };
    // Each pixel is read whole before it is written; growing in place runs
    // from the last pixel.
    if (interleaved && D > 3)
        for (std::int64_t i = pixels - 1; i >= 0; --i)
            one(i);
    else
        for (std::int64_t i = 0; i < pixels; ++i)
            one(i);

    // From here on the source record describes the converted samples, so that later steps read the
    // new component count, rows and space and not the CIE input.
    src->components = D;
    if (interleaved)
        src->rowBytes = std::int32_t(perRow * D);
    src->totalBytes = std::int64_t(src->rowBytes) * src->rowCount;
    for (int c = 0; c < 4; ++c)
        src->rows[c] = c < (interleaved ? 1 : D) ? state->out[c] : nullptr;
    // The decode mapping is already in the output and would otherwise be applied a second time.
    src->decode = nullptr;
    src->space = Dest == kDestCmyk ? kSpaceCmyk : Dest == kDestGray ? kSpaceGray : kSpaceRgb;
    // The transfer has been applied by the finishing step, so it is removed for the same reason.
    // Without the fetch flag it stays in place, as it was not applied.
    if (transferBit)
        op->transfer = nullptr;
}

} // namespace

void convertCieAbcToCmyk(ImageFetchState* state) { convertCie<kDestCmyk>(state); }
void convertCieAbcToRgb(ImageFetchState* state) { convertCie<kDestRgb>(state); }
void convertCieAbcToGray(ImageFetchState* state) { convertCie<kDestGray>(state); }
