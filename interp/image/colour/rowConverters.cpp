/*
 * Converts whole blocks of 8-bit image samples between RGB, CMYK and gray. Each public converter
 * names a pixel formula for convertRows, which checks the source record, gathers the work in a
 * RowJob and picks one of four loops by whether decoding and transfer tables are needed.
 * Afterwards the source record is rewritten to describe the output, so a following step can take
 * it as its input. The tables at the end list the converters by source and destination.
 */
#include "interp/image/colour/rowConverters.h"

#include <cmath>

#include "interp/colour/sampledTransfer.h"
#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"

const std::uint32_t* grayWeightsInit()
{
    static const std::uint32_t* weights = [] {
        static std::uint32_t w[3];
        w[0] = std::uint32_t((pflttofrac(0.3f) + 32) >> 6);
        w[1] = std::uint32_t((pflttofrac(0.59f) + 32) >> 6);
        // The last weight is the remainder, so the three add up to exactly 1 << 24 and white stays
        // 255.
        w[2] = (1u << 24) - w[0] - w[1];
        return w;
    }();
    return weights;
}

namespace {

// What one conversion works with.
struct RowJob {
    // When set, all components of a pixel lie side by side and only in[0] and out[0] are used.
    bool interleaved;
    std::int64_t pixels;
    const std::uint8_t* in[4];
    std::uint8_t* out[4];
    // Filled only when decoding is needed; the loops without it do not read them.
    float scale[4], offset[4];
    const std::uint8_t* table[4]; // transfer: red (cyan), green (magenta), blue (yellow), gray (black)
    const std::int16_t* ucr;
    const std::uint8_t* bg;
    std::uint32_t w[3];
};

// Decode pairs that differ from the identity (compared exactly).
bool decodeNeeded(const float* decode, std::int32_t components)
{
    if (!decode)
        return false;
    for (std::int32_t i = 0; i < components; ++i)
        if (decode[2 * i] != 0.0f || decode[2 * i + 1] != 1.0f)
            return true;
    return false;
}

std::uint8_t decodeByte(std::uint8_t v, float scale, float offset)
{
    // A decode pair of 1 0 gives scale -1 and offset 255, so 55 becomes 200.5 and is cut to 200.
    // The test below also sends a value that is not a number to 0.
    float x = float(v) * scale + offset + 0.5f;
    if (!(x > 0.0f))
        return 0;
    return x >= 255.0f ? 255 : std::uint8_t(std::trunc(x));
}

// A null table is the identity. The index is not checked, so v must already lie in 0..255.
inline std::uint8_t through(const std::uint8_t* t, std::int32_t v) { return t ? t[v] : std::uint8_t(v); }

// Per-pixel formulas, additive in, the destination's form out.
struct RgbToCmyk {
    static constexpr int S = 3, D = 4;
    template <bool X>
    static void pixel(const RowJob& j, const std::int32_t* in, std::uint8_t* out)
    {
        std::int32_t a[4];
        // The transfer tables work on additive values, so they are applied before the subtraction
        // from 255 turns them into ink.
        rgbToCmykAdditive(in[0], in[1], in[2], j.ucr, j.bg, a);
        for (int c = 0; c < 4; ++c)
            out[c] = std::uint8_t(255 - (X ? through(j.table[c], a[c]) : a[c]));
    }
};
struct RgbToGray {
    static constexpr int S = 3, D = 1;
    template <bool X>
    static void pixel(const RowJob& j, const std::int32_t* in, std::uint8_t* out)
    {
        // The weights are 24-bit fractions and 0x800000 is one half. Even 255 in all three
        // components stays below 2^32, so the sum does not wrap.
        std::uint32_t g = (j.w[0] * std::uint32_t(in[0]) + j.w[1] * std::uint32_t(in[1]) +
                           j.w[2] * std::uint32_t(in[2]) + 0x800000u) >> 24;
        g = g > 255 ? 255 : g;
        out[0] = X ? through(j.table[3], std::int32_t(g)) : std::uint8_t(g);
    }
};
struct CmykToGray {
    static constexpr int S = 4, D = 1;
    template <bool X>
    static void pixel(const RowJob& j, const std::int32_t* in, std::uint8_t* out)
    {
        std::uint32_t s = (j.w[0] * std::uint32_t(in[0]) + j.w[1] * std::uint32_t(in[1]) +
                           j.w[2] * std::uint32_t(in[2]) + 0x800000u) >> 24;
        // Black is subtracted on top of the weighted ink, which can go below zero: C = M = Y = 100
        // and K = 200 give -45, held to 0.
        std::int32_t g = colourByteClamp(255 - std::int32_t(s) - in[3]);
        out[0] = X ? through(j.table[3], g) : std::uint8_t(g);
    }
};
struct CmykToRgb {
    static constexpr int S = 4, D = 3;
    template <bool X>
    static void pixel(const RowJob& j, const std::int32_t* in, std::uint8_t* out)
    {
        for (int c = 0; c < 3; ++c) {
            std::int32_t v = 255 - in[c] - in[3];
            v = v < 0 ? 0 : v;
            out[c] = X ? through(j.table[c], v) : std::uint8_t(v);
        }
    }
};

// One loop per layout, decode and transfer as compile-time choices so the
// plain case is a loop of its own.  Each pixel is read whole before it is
// written, and an interleaved conversion to more components runs from the
// last pixel to the first, so the output may overwrite its input.
template <class F, bool Dec, bool X>
void rowLoop(const RowJob& j)
{
    constexpr int S = F::S, D = F::D;
    std::int32_t v[4];
    auto take = [&](std::uint8_t s, int c) { return Dec ? decodeByte(s, j.scale[c], j.offset[c]) : s; };
    std::uint8_t o[4];
    if (j.interleaved) {
        const std::uint8_t* in = j.in[0];
        std::uint8_t* out = j.out[0];
        auto one = [&](std::int64_t i) {
            for (int c = 0; c < S; ++c)
                v[c] = take(in[i * S + c], c);
            F::template pixel<X>(j, v, o);
            for (int c = 0; c < D; ++c)
                out[i * D + c] = o[c];
        };
        // Going from 3 to 4 components, pixel 0 writes bytes 0 to 3, and byte 3 is the red of
        // pixel 1. Running backwards, each write lands on pixels already read.
        if (D > S)
            for (std::int64_t i = j.pixels - 1; i >= 0; --i)
                one(i);
        else
            for (std::int64_t i = 0; i < j.pixels; ++i)
                one(i);
    } else {
        for (std::int64_t i = 0; i < j.pixels; ++i) {
            for (int c = 0; c < S; ++c)
                v[c] = take(j.in[c][i], c);
            F::template pixel<X>(j, v, o);
            for (int c = 0; c < D; ++c)
                j.out[c][i] = o[c];
        }
    }
}

template <class F>
void convertRows(ImageFetchState* state, std::int32_t destinationSpace)
{
    constexpr int S = F::S, D = F::D;
    ImageOpRecord* op = state->op;
    ImageSampleRecord* src = op->source;
    if (src->components != S)
        CantHappenForExport(kFatalConverterIndex);
    RowJob j{};
    j.interleaved = (src->flags & kSrcInterleaved) != 0;
    std::int64_t rowBytes = src->rowBytes;
    // All rows are handled as one run of pixels. Two interleaved RGB rows of 30 bytes are 20
    // pixels and need 80 bytes as CMYK; for separate planes the size checked is that of one plane.
    std::int64_t perRow = j.interleaved ? rowBytes / S : rowBytes;
    j.pixels = perRow * src->rowCount;
    std::int64_t outBytes = j.interleaved ? j.pixels * D : j.pixels;
    if (j.pixels < 0 || outBytes > state->bufferBytes)
        raisePSError(kErrorLimitCheck);
    for (int c = 0; c < (j.interleaved ? 1 : S); ++c)
        j.in[c] = src->rows[c];
    for (int c = 0; c < (j.interleaved ? 1 : D); ++c)
        if (!(j.out[c] = state->out[c]))
            CantHappenForExport(kFatalConverterIndex);

    bool dec = decodeNeeded(src->decode, S);
    if (dec)
        for (int c = 0; c < S; ++c) {
            // Decode values are in units of 0..1 and samples in 0..255, so only the offset is
            // multiplied by 255.
            j.scale[c] = src->decode[2 * c + 1] - src->decode[2 * c];
            j.offset[c] = src->decode[2 * c] * 255.0f;
        }
    bool transferBit = (state->flags & kFetchTransfer) != 0;
    bool x = false;
    if (transferBit && op->transfer) {
        const ImageTransfer* t = op->transfer;
        const std::uint8_t* tables[4] = {t->colorant[0], t->colorant[1], t->colorant[2], t->gray};
        for (int c = 0; c < 4; ++c)
            j.table[c] = tables[c];
        // Only the member's own tables count: gray for one component out,
        // the colour tables for three, all four for CMYK.
        if (D == 1)
            x = j.table[3] != nullptr;
        else if (D == 3)
            x = j.table[0] || j.table[1] || j.table[2];
        else
            x = j.table[0] || j.table[1] || j.table[2] || j.table[3];
    }
    // Undercolour removal and black generation are read whether or not the transfer bit is set,
    // since the formula for CMYK needs them apart from the tables.
    if (D == 4)
        if (const auto* st = static_cast<const SampledTransfer*>(op->transferRecord)) {
            j.ucr = st->ucr;
            j.bg = st->bg;
        }
    const std::uint32_t* w = grayWeightsInit();
    j.w[0] = w[0], j.w[1] = w[1], j.w[2] = w[2];

    if (dec)
        x ? rowLoop<F, true, true>(j) : rowLoop<F, true, false>(j);
    else
        x ? rowLoop<F, false, true>(j) : rowLoop<F, false, false>(j);

    // From here the record describes the converted samples. The decode pairs are dropped because
    // they are already applied, and a second conversion would otherwise apply them again.
    src->components = D;
    if (j.interleaved)
        src->rowBytes = std::int32_t(perRow * D);
    src->totalBytes = std::int64_t(src->rowBytes) * src->rowCount;
    for (int c = 0; c < 4; ++c)
        src->rows[c] = c < (j.interleaved ? 1 : D) ? state->out[c] : nullptr;
    src->decode = nullptr;
    src->space = destinationSpace;
    // Cleared for the same reason, but only when this conversion was the one asked to apply the
    // transfer.
    if (transferBit)
        op->transfer = nullptr;
}

} // namespace

void convertCmykToRgb(ImageFetchState* state) { convertRows<CmykToRgb>(state, kSpaceRgb); }
void convertCmykToGray(ImageFetchState* state) { convertRows<CmykToGray>(state, kSpaceGray); }
void convertRgbToCmyk(ImageFetchState* state) { convertRows<RgbToCmyk>(state, kSpaceCmyk); }
void convertRgbToGray(ImageFetchState* state) { convertRows<RgbToGray>(state, kSpaceGray); }

// Each entry is a function, its source and its destination, where 0 is gray, 1 RGB, 2 CMYK and 4
// CIE-based ABC. A null function ends the list.
const ConverterTriple colourConverters[] = {
    {convertCmykToRgb, 2, 1},    {convertCmykToGray, 2, 0},    {convertRgbToCmyk, 1, 2},  {convertRgbToGray, 1, 0},
    {convertCieAbcToCmyk, 4, 2}, {convertCieAbcToRgb, 4, 1}, {convertCieAbcToGray, 4, 0}, {nullptr, 0, 0},
};
const ConverterTriple colourConvertersToCmyk[] = {{convertRgbToCmyk, 1, 2}, {convertCieAbcToCmyk, 4, 2}, {nullptr, 0, 0}};
const ConverterTriple colourConvertersToGray[] = {
    {convertCmykToGray, 2, 0}, {convertRgbToGray, 1, 0}, {convertCieAbcToGray, 4, 0}, {nullptr, 0, 0}};
