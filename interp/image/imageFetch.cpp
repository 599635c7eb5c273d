/*
 * Prepares a buffer of image rows for rendering by running the steps its flags ask for: unpacking
 * to 8 bits, smoothing, colour conversion and splitting into planes, or the fourfold enlargement
 * of a mask. ImageFetchSamples sets the order. Each step takes its input from the source record,
 * writes to the state's output buffers and rewrites the record, so that the next step finds its
 * input described there. A decode, transfer or inversion already folded into the bytes is cleared
 * from the record, or it would be applied twice. Sizes are checked against the planned buffers
 * before a step writes.
 */
#include "interp/image/imageFetch.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/image/componentSplit.h"
#include "interp/image/imageScratch.h"
#include "interp/image/maskSmooth.h"
#include "interp/image/sampleSmooth.h"
#include "interp/image/sampleUnpack.h"

namespace {

constexpr std::uint32_t kFatalFetchShape = 0x39050002u;

// Samples lying side by side for one pixel in a row buffer: all components when interleaved, one
// when each has its own plane.
std::int32_t samplesPerPixel(const ImageSampleRecord* src)
{
    return (src->flags & kSrcInterleaved) ? src->components : 1;
}

// A step whose output would not fit the buffers planned for it is refused:
// a hostile size must never write past a piece's block.  With a buffer end
// the output buffers are places in one block: plane `plane` of the `planes`
// a step writes may reach the next one it writes, or the block's end.
void outputFits(const ImageFetchState* state, std::int64_t bytes, std::int32_t plane = 0, std::int32_t planes = 1)
{
    // Without a buffer end every plane has bufferBytes to itself. With one, planes must lie in
    // ascending order: plane 0 of 3 ends where plane 1 begins, and a next plane at a lower address
    // makes the room negative, which refuses the step.
    std::int64_t room = state->bufferBytes;
    if (state->bufferEnd && plane >= 0 && plane < 4 && state->out[plane]) {
        const std::uint8_t* limit =
            plane + 1 < planes && plane + 1 < 4 && state->out[plane + 1] ? state->out[plane + 1] : state->bufferEnd;
        room = limit - state->out[plane];
    }
    if (bytes < 0 || bytes > room)
        raisePSError(kErrorLimitCheck);
}

// The tolerance is about a quarter of one 8-bit step, 1/255, on a decode range of 0 to 1.
bool nearly(float a, float b) { return std::fabs(a - b) <= 0.001f; }

std::uint64_t fetchCount = 0;

} // namespace

std::uint64_t imageFetchCount() { return fetchCount; }

// Runs each possible sample value through the image's lookup procedure once, so that unpacking
// only has to index the tables. The local arrays hold 256 values per output, which the depths 2
// and 4 that use them stay within.
void imageLookupTablesBuild(ImageFetchState* state, std::int32_t outputs, bool extractOne)
{
    if (outputs != 1 && outputs != 3 && outputs != 4)
        CantHappenForExport(kFatalFetchShape);
    ImageOpRecord* op = state->op;
    std::int32_t b = op->source->bits;
    std::uint32_t n = 1u << b;
    // Samples still to be smoothed are kept in their own colour space, and conversion waits until
    // the blending is done.
    int convert = (state->flags & kFetchSmooth) ? 0 : 1;
    std::uint8_t values[4][256];
    for (std::uint32_t c = 0; c < n; ++c) {
        std::uint8_t out[4] = {0, 0, 0, 0};
        op->lookup(c, out, op, convert);
        for (std::int32_t t = 0; t < outputs; ++t) {
            // A single output is taken from out[3], where ImageSampleToDevice leaves its gray
            // level, unless one separation is extracted; then the low two bits of extract pick the
            // component.
            std::uint8_t v = outputs == 1 ? out[extractOne ? (state->extract & 3) : 3] : out[t];
            if (b == 2 || b == 4)
                values[t][c] = v;
            else
                state->tables[t][c] = v;
        }
    }
    if (b == 2 || b == 4)
        for (std::int32_t t = 0; t < outputs; ++t)
            unpackTableSpread(b, values[t], state->tables[t]);
}

// Works in two ways. With a lookup, the one input plane is read n times through n tables and
// becomes n device planes; without, each plane goes through table 0, which may fold in decode,
// transfer and inversion. Whatever the table could not take stays in the source record for a later
// step.
void imageUnpackRows(ImageFetchState* state)
{
    ImageOpRecord* op = state->op;
    ImageSampleRecord* src = op->source;
    std::int32_t b = src->bits, k = src->components, spp = samplesPerPixel(src);
    bool lookup = state->flags & kFetchLookup;
    std::int32_t n;
    const float* keptDecode = src->decode;
    bool tableDecodes = false, tableTransfers = false, tableInverts = false;
    if (lookup) {
        bool extractOne = deviceImageParam(state->device, kParamSeparating) && state->mode == 1 &&
                          !(state->flags & kFetchSmooth);
        // Output for smoothing has the components of the samples' own space, finished output those
        // of the device, or just one when a separation is extracted.
        n = extractOne ? 1 : (state->flags & kFetchSmooth) ? spaceComponentCount(src->space)
                                                             : imageComponentCount(state->model);
        if (state->flags2 & kFetchTablesStale)
            imageLookupTablesBuild(state, n, extractOne);
    } else {
        // The decode is folded into the table only when every component
        // has the same pair; (0, 1) is no decode at all.
        bool present = src->decode != nullptr;
        // For RGB, the pairs (1,0) three times are folded into the one shared table; (0,1), (1,0),
        // (0,1) cannot be, and remain in the record for the colour converter.
        bool uniform = (state->flags & kFetchDecode) && present;
        for (std::int32_t i = 1; uniform && i < k; ++i)
            uniform = nearly(src->decode[2 * i], src->decode[0]) && nearly(src->decode[2 * i + 1], src->decode[1]);
        if (uniform && nearly(src->decode[0], 0.0f) && nearly(src->decode[1], 1.0f))
            uniform = present = false;
        const std::uint8_t* gray = op->transfer ? op->transfer->gray : nullptr;
        // The transfer is folded in only for one component with no colour conversion to follow,
        // since the converters apply the transfer themselves.
        tableTransfers = (state->flags & kFetchTransfer) && gray && !(state->flags & kFetchColour) && k == 1;
        // Inversion joins a table that already does other work; otherwise the flag stays set and
        // the samples stay inverted for what follows.
        tableInverts = (tableTransfers || uniform) && !(state->flags & kFetchColour) && (src->flags & kSrcInverted);
        tableDecodes = uniform;
        if (!present)
            keptDecode = nullptr;
        if (state->flags2 & kFetchTablesStale)
            imageUnpackTablesBuild(b, uniform ? src->decode : nullptr, tableTransfers ? gray : nullptr, tableInverts,
                                   state->tables[0]);
        n = (src->flags & kSrcInterleaved) ? 1 : k;
    }
    state->flags2 &= std::uint8_t(~kFetchTablesStale);
    std::int64_t samples = std::int64_t(src->width) * spp;
    // Every plane is checked before the first is written, so a refusal leaves all of them as they
    // were.
    for (std::int32_t j = 0; j < n; ++j)
        outputFits(state, samples * src->rowCount, j, n);
    // Output 0 is written last: with a lookup all outputs read rows[0], and if output 0 shares
    // that memory the others must have read it first.
    for (std::int32_t j = n - 1; j >= 0; --j) {
        UnpackPlane plane{src->rows[lookup ? 0 : j], state->out[j], std::uint32_t(src->rowBytes),
                          std::uint32_t(samples), std::uint32_t(src->rowCount)};
        if (!unpackPlaneFits(plane, b))
            raisePSError(kErrorRangeCheck);
        unpackPlane(b, state->tables[lookup ? j : 0], plane, lookup);
    }
    if (lookup) {
        op->lookup = nullptr;
        src->decode = nullptr;
        src->flags &= std::uint16_t(~kSrcInterleaved);
        src->components = n;
        src->rowBytes = src->width;
        // Samples unpacked for smoothing keep their space, inversion and transfer, because the
        // device conversion has not happened yet.
        if (!(state->flags & kFetchSmooth)) {
            src->space = converterIndexSpace(modelConverterIndex(state->model));
            src->flags &= std::uint16_t(~kSrcInverted);
            op->transfer = nullptr;
        }
    } else {
        if (tableDecodes || !keptDecode)
            src->decode = nullptr;
        if (tableInverts)
            src->flags &= std::uint16_t(~kSrcInverted);
        if (tableTransfers)
            op->transfer = nullptr;
        // Output rows have no padding and one byte per sample: 5 interleaved RGB pixels of 4 bits
        // go from 8 packed bytes to 15.
        src->rowBytes = std::int32_t(samples);
    }
    src->bits = 8;
    for (std::int32_t i = 0; i < src->components && i < 4; ++i)
        src->rows[i] = state->out[i];
    src->totalBytes = std::int64_t(src->rowBytes) * src->rowCount;
}

// Enlarges rows and columns by the filter factors, cut to whole pixels, and moves the matrix,
// bounds and first positions into the enlarged grid. When neither side grows, samples and record
// stay untouched and the interpolate flag stays set.
void ImageSampleFetchStep(ImageFetchState* state)
{
    ImageOpRecord* op = state->op;
    ImageSampleRecord* src = op->source;
    std::int64_t w = src->width, h = src->rowCount;
    // Widths and row counts up to 2^31 times a filter of 255 stay exact in
    // double precision, and are refused before anything is written.
    double nwd = std::trunc(double(state->filterWidth) * double(w));
    double nhd = std::trunc(double(state->filterHeight) * double(h));
    if (nwd <= double(w) && nhd <= double(h))
        return;
    std::int32_t spp = samplesPerPixel(src);
    if (spp != 1 && spp != 3 && spp != 4)
        CantHappenForExport(kFatalSmoothPixel);
    if (nwd > 2147483647.0 || nhd > 2147483647.0)
        raisePSError(kErrorLimitCheck);
    std::int64_t nw = std::int64_t(nwd), nh = std::int64_t(nhd);
    // A side that the filter would shrink keeps its size while the other grows.
    if (nw < w)
        nw = w;
    if (nh < h)
        nh = h;
    // The end pointers below treat the rows as one unbroken run of bytes, so the samples must
    // already be unpacked and without padding.
    if (src->bits != 8 || std::int64_t(src->rowBytes) != w * spp)
        CantHappenForExport(kFatalFetchShape);
    std::int32_t planes = (src->flags & kSrcInterleaved) ? 1 : src->components;
    for (std::int32_t i = 0; i < planes; ++i)
        outputFits(state, nw * nh * spp, i, planes);
    for (std::int32_t i = 0; i < planes; ++i) {
        if (w == 0 || h == 0)
            break;
        // Both pointers address the last byte itself, not the place after it; an empty image has
        // no such byte, hence the break above.
        const std::uint8_t* lastIn = src->rows[i] + (w * h * spp - 1);
        std::uint8_t* lastOut = state->out[i] + (nw * nh * spp - 1);
        smoothRows(std::uint32_t(spp), lastIn, lastOut, std::uint32_t(w), std::uint32_t(h), std::uint32_t(nw),
                   std::uint32_t(nh));
        src->rows[i] = state->out[i];
    }
    // The scale comes from the truncated size, not from the filter: 5 columns with a filter of 2.5
    // become 12, so fx is 2.4 and the matrix agrees with the samples really made.
    double fx = double(nw) / double(w), fy = double(nh) / double(h);
    src->width = std::int32_t(nw);
    src->rowCount = std::int32_t(nh);
    src->flags &= std::uint16_t(~kSrcInterpolate);
    src->rowBytes = std::int32_t(spp * nw);
    src->totalBytes = std::int64_t(src->rowBytes) * nh;
    float* m = op->matrix;
    m[0] = float(m[0] * fx);
    m[2] = float(m[2] * fx);
    m[4] = float(m[4] * fx);
    m[1] = float(m[1] * fy);
    m[3] = float(m[3] * fy);
    m[5] = float(m[5] * fy);
    auto scaled = [](std::int32_t v, double f) { return std::int32_t(std::trunc(double(v) * f)); };
    op->xMin = scaled(op->xMin, fx);
    op->yMin = scaled(op->yMin, fy);
    // The far edge is the near edge plus the new size, so the box covers exactly the samples. With
    // fx 2.4, xMin -1 and 5 columns become -2 and 10, whereas scaling the old edge 4 would
    // truncate to 9, one column short.
    op->xMax = op->xMin + std::int32_t(nw);
    op->yMax = op->yMin + std::int32_t(nh);
    op->firstColumn = scaled(op->firstColumn, fx);
    op->firstRow = scaled(op->firstRow, fy);
}

// Expects 8-bit rows without padding, so that rowBytes is width times components. Samples already
// in out[0] are transposed there and the planes follow each other in that buffer; others are
// copied to the separate outputs.
void imageSplitComponents(ImageFetchState* state)
{
    ImageSampleRecord* src = state->op->source;
    std::int32_t k = src->components;
    if (k != 3 && k != 4)
        CantHappenForExport(kFatalFetchShape);
    std::size_t pixels = std::size_t(src->width) * std::size_t(src->rowCount);
    std::int64_t data = std::int64_t(src->rowBytes) * src->rowCount;
    if (src->rows[0] == state->out[0]) {
        // The visited bitmap lies right behind the samples, so the buffer needs an eighth more:
        // 100 RGB pixels take 300 bytes and 38 for the bitmap.
        outputFits(state, data + (data + 7) / 8);
        componentsTransposeInPlace(state->out[0], std::uint32_t(k), pixels, state->out[0] + data);
        for (std::int32_t i = 0; i < k; ++i)
            src->rows[i] = state->out[0] + std::size_t(i) * pixels;
    } else {
        for (std::int32_t i = 0; i < k; ++i)
            outputFits(state, std::int64_t(pixels), i, k);
        componentsSplitCopy(src->rows[0], state->out, std::uint32_t(k), pixels);
        for (std::int32_t i = 0; i < k; ++i)
            src->rows[i] = state->out[i];
    }
    src->flags &= std::uint16_t(~kSrcInterleaved);
    src->rowBytes /= k;
    src->totalBytes = std::int64_t(src->rowBytes) * src->rowCount;
}

// The converters come from the device's renderer table. A pair missing there is a stop, because
// the flags asked for a conversion that cannot be made.
void imageColourConvertStep(ImageFetchState* state)
{
    ImageSampleRecord* src = state->op->source;
    ColourConverter convert;
    imageConverterFind(src->space, state->model, rendererTableOf(state->device)->converters, &convert);
    if (!convert)
        CantHappenForExport(kFatalConverterIndex);
    convert(state);
    src->space = converterIndexSpace(modelConverterIndex(state->model));
    // CMYK samples are ink: the lookup tables of what follows invert them.
    if (src->space == kSpaceCmyk)
        src->flags |= kSrcInverted;
    else
        src->flags &= std::uint16_t(~kSrcInverted);
    src->decode = nullptr;
}

// Enlarges a one-bit mask four times both ways, writing behind the input in the same buffer so
// that the source rows stay intact while they are read. All new positions are computed before the
// record changes, so an overflow leaves it as it was.
void imageMaskSmooth(ImageFetchState* state)
{
    ImageOpRecord* op = state->op;
    ImageSampleRecord* src = op->source;
    std::int32_t top = (src->flags & kSrcRowsPrecede) ? 1 : 0;
    std::int32_t bottom = (src->flags & kSrcMoreRows) ? 1 : 0;
    std::int64_t w = src->width, R = src->rowCount, L = src->rowBytes;
    // Two rows at an edge shared with another piece serve only as neighbours: 20 rows with both
    // flags set keep 16 and produce 64.
    std::int64_t kept = R - 2 * top - 2 * bottom;
    // Bytes per enlarged row, rounded up: 9 columns become 36 bits, which take 5 bytes.
    std::int64_t g = (4 * w + 7) >> 3;
    if (w <= 0 || R <= 0 || kept <= 0)
        kept = 0;
    std::int64_t data = R * L;
    // The enlarged columns and rows must stay 32-bit places: a mask whose
    // enlargement would not is refused before anything is written.
    auto enlarged = [](std::int64_t v) {
        std::int64_t e = v * 4;
        if (e > 0x7FFFFFFF || e < -0x7FFFFFFF)
            raisePSError(kErrorLimitCheck);
        return std::int32_t(e);
    };
    const std::int32_t width = enlarged(w), rows = enlarged(kept);
    const std::int32_t xMin = enlarged(op->xMin), xMax = enlarged(op->xMax), firstColumn = enlarged(op->firstColumn);
    // The bounds drop the neighbour rows before scaling. With both flags, yMin 10 and yMax 30
    // become 48 and 112, exactly the 64 rows produced.
    const std::int32_t yMin = enlarged(std::int64_t(op->yMin) + 2 * top);
    const std::int32_t yMax = enlarged(std::int64_t(op->yMax) - 2 * bottom);
    const std::int32_t firstRow = enlarged(std::int64_t(op->firstRow) + 2 * top);
    outputFits(state, data + kept * g * 4);
    std::uint8_t* output = state->out[0] + data;
    if (kept > 0) {
        std::memset(output, 0, std::size_t(kept * g * 4));
        maskSmoothQuad(src->rows[0], output, std::uint32_t(L), std::uint32_t(g), std::uint32_t(w), std::uint32_t(R),
                       top != 0, bottom != 0, op->polarity ? 0 : 1, true);
    }
    float* m = op->matrix;
    for (int i = 0; i < 6; ++i)
        m[i] = m[i] * 4.0f;
    src->rows[0] = output;
    src->width = width;
    src->rowBytes = std::int32_t(g);
    src->rowCount = rows;
    src->flags &= std::uint16_t(~kSrcInterpolate);
    src->totalBytes = g * 4 * kept;
    op->xMin = xMin;
    op->xMax = xMax;
    op->firstColumn = firstColumn;
    op->yMin = yMin;
    op->yMax = yMax;
    op->firstRow = firstRow;
}

// Runs the planned steps for one buffer of samples. Smoothing needs the 8-bit samples that
// unpacking makes, and splitting comes last because it needs the final components.
void ImageFetchSamples(ImageFetchState* state)
{
    ++fetchCount;
    ImageSampleRecord* src = state->op->source;
    std::uint8_t flags = state->flags;
    // This case unpacks twice, first to plain 8-bit samples and then, after smoothing, through the
    // lookup to device values. The two passes need different tables, so each marks them stale.
    if (src->space == kSpaceCieA && (flags & kFetchSmooth)) {
        // Smoothed in the colour space, then converted: the flags are back
        // as planned when the piece is done.
        state->flags = std::uint8_t(flags & ~kFetchLookup);
        state->flags2 |= kFetchTablesStale;
        if (flags & kFetchUnpack)
            imageUnpackRows(state);
        ImageSampleFetchStep(state);
        state->flags = std::uint8_t((flags | kFetchLookup) & ~kFetchSmooth);
        state->flags2 |= kFetchTablesStale;
        imageUnpackRows(state);
        state->flags = flags;
    } else {
        if (flags & (kFetchUnpack | kFetchLookup))
            imageUnpackRows(state);
        else if (flags & kFetchMaskSmooth) {
            // Mask smoothing excludes every other step, and is reached only when neither unpacking
            // nor a lookup is asked for.
            imageMaskSmooth(state);
            return;
        }
        if (flags & kFetchSmooth)
            ImageSampleFetchStep(state);
        // The converter also runs without the colour flag when a decode or transfer is due and no
        // unpacking took place, since there was then no table to fold them into.
        if ((flags & kFetchColour) || (!(flags & (kFetchUnpack | kFetchLookup)) && (flags & (kFetchDecode | kFetchTransfer))))
            imageColourConvertStep(state);
    }
    if (flags & kFetchSplit)
        imageSplitComponents(state);
}

// Converts every sample value to the device's colour and hands one of the four output bytes to
// imageLookupStore. The component is an index into out, so a lone gray level is component 3.
void ImageBuildLookupRange(std::int32_t levelBase, std::int32_t levelCount, std::int32_t levelStep,
                           std::int32_t component, std::int32_t* levels, std::uint8_t* bytes, ImageOpRecord* op)
{
    if (component < 0 || component > 3)
        CantHappenForExport(kFatalLookupComponent);
    std::uint32_t bits = std::uint32_t(op->source->bits);
    std::uint32_t n = 1u << bits;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t out[4] = {0, 0, 0, 0};
        op->lookup(i, out, op, 1);
        imageLookupStore(levelBase, levelCount, levelStep, levels, bytes, n, i, out[component]);
    }
}

// Maps one sample through the decode pair and then to device colour. Without decode, sample 5 of 4
// bits is 5/15 and gives level 85; with the pair (1,0) it gives 170.
void ImageSampleToDevice(std::uint32_t sample, std::uint8_t out[4], ImageOpRecord* op, int convert)
{
    const ImageSampleRecord* src = op->source;
    float max = float((1u << src->bits) - 1);
    float x = src->decode ? float(sample) * (src->decode[1] - src->decode[0]) / max + src->decode[0]
                          : float(sample) / max;
    // The cast is unchecked: lookupArg must be null or point to an ImageRenderContext.
    auto* ctx = static_cast<ImageRenderContext*>(op->lookupArg);
    if (convert && ctx && ctx->colourProc) {
        ctx->colourProc(std::uint32_t(ctx->model), ctx->colourSpace, &x, op->transferRecord, op->rendering,
                        ctx->extension, out);
        return;
    }
    // Without conversion or a colour procedure the value becomes a rounded level in out[3]. Decode
    // pairs may lead outside 0 to 1, so it is clamped before it is narrowed to a byte.
    float v = std::trunc(x * 255.0f + 0.5f);
    out[0] = out[1] = out[2] = 0;
    out[3] = std::uint8_t(v >= 255.0f ? 255 : v > 0.0f ? std::int32_t(v) : 0);
}
