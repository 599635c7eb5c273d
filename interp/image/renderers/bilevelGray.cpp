#include "interp/image/renderers/bilevelGray.h"

#include "interp/error/error.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/rendererFrame.h"

namespace {

// What a span walk reads: the held samples of the piece and the table.
struct GraySamples {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    const std::uint8_t* row0; // the sample of (first held column, first held row)
    std::int64_t rowBytes;
    std::int32_t firstColumn, firstRow;
    std::int32_t bits;
    const std::uint8_t* table; // null: raw 8-bit bytes are compared
};

// The looked-up value of the sample at absolute column c, row r.
inline std::uint32_t sampleValue(const GraySamples& g, std::int32_t c, std::int32_t r)
{
    const std::uint8_t* row = g.row0 + (std::int64_t(r) - g.firstRow) * g.rowBytes;
    std::int64_t x = std::int64_t(c) - g.firstColumn;
    switch (g.bits) {
    case 2: {
        std::uint32_t shift = 6 - 2 * std::uint32_t(x & 3);
        return g.table[row[x >> 2] & (0x3u << shift)];
    }
    case 4: {
        std::uint32_t shift = (x & 1) ? 0 : 4;
        return g.table[row[x >> 1] & (0xFu << shift)];
    }
    case 12: {
        const std::uint8_t* p = row + x + (x >> 1);
        std::uint32_t v = (x & 1) ? ((std::uint32_t(p[0]) << 8) | p[1]) & 0xFFF
                                  : ((std::uint32_t(p[0]) << 4) | (p[1] >> 4)) & 0xFFF;
        return g.table[v];
    }
    default:
        return g.table ? g.table[row[x]] : row[x];
    }
}

// The sample index of a position along one axis.  Walking up (or with
// the frame's rule) it is the integer part.  Id 1's walkers count a
// decreasing walk from the upper end of each sample: from a start with a
// fraction, a position landing exactly on an integer belongs to the lower
// sample (ceil - 1); from a start exactly on an integer, every position
// belongs to the sample above it (ceil), down to the next integer.  The
// clipping of the span holds the integer parts inside the samples, so a
// last position exactly on the lowest held sample's edge keeps that
// sample rather than reading the one before it.
inline std::int32_t axisIndex(std::int64_t pos, std::int32_t step, bool downRule, bool startWhole,
                              std::int32_t lowest)
{
    if (!downRule || step >= 0)
        return std::int32_t(pos >> 16);
    std::int64_t ceiling = (pos + 0xFFFF) >> 16;
    std::int64_t index = startWhole ? ceiling : ceiling - 1;
    return std::int32_t(index < lowest ? lowest : index);
}

// Pixel i of the span uses the sample at row (V + i B) >> 16 and column
// (U + i A) >> 16, in either direction of travel (id 1: by its walkers'
// rule for decreasing walks); a sample is read again only when the walk
// moves to another one.
template <bool Reversed>
void graySpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    const auto& g = *static_cast<const GraySamples*>(arg);
    std::int64_t U = s.U, V = s.V;
    const bool down = m.ownOrigin, wholeU = (U & 0xFFFF) == 0, wholeV = (V & 0xFFFF) == 0;
    std::int32_t lastC = 0, lastR = 0;
    std::uint32_t value = 0;
    bool have = false;
    frameSpanBits<Reversed>(g.ctx, g.screen, s, [&](std::int32_t i) {
        std::int32_t c = axisIndex(U + std::int64_t(i) * m.A, m.A, down, wholeU, m.x0);
        std::int32_t r = axisIndex(V + std::int64_t(i) * m.B, m.B, down, wholeV, m.y0);
        if (!have || c != lastC || r != lastR) {
            value = sampleValue(g, c, r);
            lastC = c;
            lastR = r;
            have = true;
        }
        return value;
    });
}

void bilevelEntry(const ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1)
        raisePSError(kErrorLimitCheck);
}

GraySamples samplesOf(const ImageRenderContext* ctx, const FrameGray& f)
{
    const ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    return GraySamples{ctx, f.screen, src->rows[0], src->rowBytes, op->firstColumn, op->firstRow, src->bits, f.table};
}

// Id 1, either polarity: the default walks from id 1's own origin, the
// reversed member follows the frame in full (positions from the item's
// reference pixel).
template <bool Reversed>
std::int32_t gray8Render(ImageRenderer self, std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                         ImageRenderContext* ctx)
{
    bilevelEntry(ctx);
    const ImageSampleRecord* src = ctx->op->source;
    if (src->bits != 8 || (Reversed && (src->components > 1 || (src->flags & kSrcNoRenderer))))
        CantHappenForExport(kFatalRendererShape);
    GraySamples g = samplesOf(ctx, frameGraySetup(self, ctx, 0, 256));
    return frameWalk(count, traps, runs, ctx, !Reversed, graySpan<Reversed>, &g);
}

} // namespace

std::int32_t imageRenderGray8ToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx)
{
    return gray8Render<false>(imageRenderGray8ToBilevel, count, traps, runs, ctx);
}

namespace {

// Id 2, either polarity.
template <bool Reversed>
std::int32_t grayNRender(ImageRenderer self, std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                         ImageRenderContext* ctx)
{
    bilevelEntry(ctx);
    std::int32_t bits = ctx->op->source->bits;
    if (bits != 2 && bits != 4 && bits != 8 && bits != 12)
        raisePSError(kErrorLimitCheck);
    GraySamples g = samplesOf(ctx, frameGraySetup(self, ctx, 1u << bits, bits == 12 ? 4096 : 256));
    return frameWalk(count, traps, runs, ctx, false, graySpan<Reversed>, &g);
}

} // namespace

std::int32_t imageRenderGrayNToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx)
{
    return grayNRender<false>(imageRenderGrayNToBilevel, count, traps, runs, ctx);
}

std::int32_t imageRenderGrayNToBilevelReversed(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx)
{
    return grayNRender<true>(imageRenderGrayNToBilevelReversed, count, traps, runs, ctx);
}

std::int32_t imageRenderGray8ToBilevelReversed(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx)
{
    return gray8Render<true>(imageRenderGray8ToBilevelReversed, count, traps, runs, ctx);
}
