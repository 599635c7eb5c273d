/*
 * Paints one-bit samples by making a paint for each of the two sample values and laying those
 * paints down span by span. The render entries check the source shape, fill a walk structure and
 * hand it with a span callback to frameWalk; the callback then steps through the samples with a
 * SpanWalker. On multilevel pages the selected pixels gather into a mask for each 32-bit word and
 * the paint is merged through it, while run pages write a count and a value for each stretch of
 * equal bits. Both ways get their paints from bitPaintMake, which has to run before a row can be
 * derived from the paint.
 */
#include "interp/image/renderers/twoColour.h"

#include "interp/error/error.h"
#include "interp/device/fillCore.h"
#include "interp/image/renderers/bitPaint.h"
#include "interp/image/renderers/pixelSpan.h"

namespace {

// Without a paint model: the gray level nearest the byte, in every pixel
// of the word.
std::uint32_t levelWord(const ImageRenderContext* ctx, std::uint8_t gray)
{
    const ImageLevels& l = ctx->levels[3];
    // A table of one level or none counts as one step, so bytes below 128 go to base + step and
    // the others to base.
    std::int32_t n = l.count > 1 ? l.count - 1 : 1;
    // Rounds to the nearest of n steps: with 5 levels n is 4, and gray 128 gives (512 + 127) / 255
    // = 2. The level is counted down from the top, so gray 255 lands on base and gray 0 on base +
    // n * step.
    std::int32_t q = (gray * n + 127) / 255;
    std::uint32_t v = std::uint32_t(l.base) + std::uint32_t(n - q) * std::uint32_t(l.step);
    std::int32_t d = ctx->bitsPerPixel;
    // A pixel as wide as the word needs no copies. Leaving here also avoids a shift by 32 below
    // and, for a depth of 0, a loop that would not advance.
    if (d >= 32 || d <= 0)
        return v;
    // Cut to the pixel's width so that the copies cannot spill into each other: at 4 bits a v of 2
    // becomes 0x22222222.
    v &= (1u << d) - 1;
    std::uint32_t word = 0;
    for (std::int32_t i = 0; i < 32; i += d)
        word |= v << i;
    return word;
}

} // namespace

// A null gray asks for the mark's own colour, and then a paint already held by the context is
// copied unchanged. A gray byte replaces all four colour values and always leads to a new paint.
// Without a colour in the context, a record with its screens and phases and zero values stands in.
void bitPaintMake(const ImageRenderContext* ctx, BitPaint* p, const std::uint8_t* gray)
{
    if (ctx->colour)
        p->colour = *ctx->colour;
    else
        p->colour = MarkColour{ctx->screens, ctx->phaseX, ctx->phaseY, {0, 0, 0, 0}, nullptr, nullptr, 0, nullptr, nullptr,
                               0, 0, 0};
    if (!gray && ctx->paint) {
        p->paint = *ctx->paint;
    } else {
        if (gray)
            p->colour.value[0] = p->colour.value[1] = p->colour.value[2] = p->colour.value[3] = *gray;
        // The context's own model is preferred, then the default one; with neither, the paint is a
        // solid word for the fourth colour value.
        PaintModel* model = ctx->paintModel ? ctx->paintModel : defaultPaintModel();
        if (model)
            model->setColour(model, &p->colour, &p->paint, ctx->paintContext);
        else
            devicePaintSolid(&p->paint, levelWord(ctx, p->colour.value[3]));
    }
    // Derived from the finished paint, so it has to come last; the span and word painters choose
    // their code by it.
    p->kind = paintKindOf(p->paint);
}

// The result keeps a pointer into p, so p must outlive it, and a row must be derived again once p
// has been remade.
RowPaint bitPaintRow(const BitPaint& p, std::int32_t y)
{
    RowPaint rp{};
    rp.paint = &p.paint;
    rp.memWord = rasterOrder(p.paint.pixelWord);
    rp.E = p.paint.rowWords > 0 ? p.paint.rowWords : 1;
    // A screened paint has different words for each y; a solid one starts at the same pattern
    // words on every row.
    if (!p.paint.solid) {
        rp.s = screenRow(&p.colour, &p.paint, y, &rp.e);
    } else {
        rp.s = p.paint.patternStart;
        rp.e = rp.s + rp.E;
    }
    return rp;
}

// b0 and b1 are bit positions in the row, not pixels: callers shift pixel positions by log2d
// first.
void bitPaintSpan(std::uint32_t* row, std::int32_t b0, std::int32_t b1, const BitPaint& p, const RowPaint& rp)
{
    switch (p.kind) {
    case kPaintSet: paintSpan<kPaintSet>(row, b0, b1, rp); break;
    case kPaintClear: paintSpan<kPaintClear>(row, b0, b1, rp); break;
    case kPaintConst: paintSpan<kPaintConst>(row, b0, b1, rp); break;
    default: paintSpan<kPaintScreen>(row, b0, b1, rp); break;
    }
}

namespace {

// The mask arrives with the leftmost pixel in the top bit and is turned into raster order here,
// matching memWord. An empty mask returns before the word is touched, so callers may flush without
// checking.
void wordPaint(std::uint32_t* word, std::uint32_t mask, std::int32_t k, const BitPaint& p, const RowPaint& rp)
{
    if (mask == 0)
        return;
    std::uint32_t m = rasterOrder(mask);
    switch (p.kind) {
    case kPaintSet: paintMerge<kPaintSet>(word, m, rp, k); break;
    case kPaintClear: paintMerge<kPaintClear>(word, m, rp, k); break;
    case kPaintConst: paintMerge<kPaintConst>(word, m, rp, k); break;
    default: paintMerge<kPaintScreen>(word, m, rp, k); break;
    }
}

// State that bitRender sets up once and bitSpan reads for each span. For a mask, background stays
// false and solid speaks of the foreground paint alone.
struct BitWalk {
    ImageRenderContext* ctx;
    std::int32_t log2d;
    SampleGrid grid;
    bool mask;
    std::uint32_t select;     // a sample of this value takes the foreground
    bool background;          // an image: the span first takes the background
    std::uint8_t bg, fg;      // the colours of an image
    BitPaint back, fore;
    bool solid;               // both paints solid: made once
};

// An image is painted in two layers, the background over the whole span and then the foreground
// where samples equal select; a mask has only the second layer. Selected pixels collect in acc
// until the word changes, so a word is merged once and not pixel by pixel.
void bitSpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    auto& w = *static_cast<BitWalk*>(arg);
    const ImageRenderContext* ctx = w.ctx;
    std::uint32_t* row = w.mask ? ctx->band->scanlineMasked(ctx->bandHandle, s.y, s.k, s.end) : frameRow(ctx, s);
    const std::int32_t log2d = w.log2d, d = 1 << log2d;
    if (w.background) {
        // Paints that are not both solid are made again for each span, and the background is laid
        // down before the foreground is made.
        if (!w.solid)
            bitPaintMake(ctx, &w.back, &w.bg);
        bitPaintSpan(row, s.k << log2d, s.end << log2d, w.back, bitPaintRow(w.back, s.y));
    }
    if (!w.fore.paint.solid || !w.solid)
        bitPaintMake(ctx, &w.fore, w.mask ? nullptr : &w.fg);
    // With equal colours the background has already finished the span. Masks must be kept out of
    // this test: their unused fg and bg are both 0 and would compare equal.
    if (!w.mask && w.fg == w.bg)
        return;
    RowPaint rp = bitPaintRow(w.fore, s.y);
    SpanWalker walk(s, m);
    std::uint32_t bit = 0;
    std::uint32_t acc = 0;
    std::int32_t word = (s.k << log2d) >> 5;
    for (std::int32_t x = s.k; x < s.end; ++x) {
        // The sample is read again only when the walker reports a step; until then the pixels
        // repeat the last bit.
        if (walk.next())
            bit = sampleField(w.grid, walk.c, walk.r, 0) == w.select;
        std::int32_t b = x << log2d;
        if ((b >> 5) != word) {
            wordPaint(row + word, acc, word, w.fore, rp);
            acc = 0;
            word = b >> 5;
        }
        // At 4 bits a pixel, x = 10 gives b = 40: word 1, offset 8, mask 0xF << 20. A 32-bit pixel
        // needs its own case because 1u << 32 is undefined.
        if (bit)
            acc |= (d == 32 ? 0xFFFFFFFFu : ((1u << d) - 1)) << (32 - (b & 31) - d);
    }
    // No later pixel follows to flush the last word, so it is merged here.
    wordPaint(row + word, acc, word, w.fore, rp);
}

std::int32_t bitRender(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                       std::int32_t log2d)
{
    ImageOpRecord* op = ctx->op;
    if (op->source->bits != 1 || op->source->components > 1)
        CantHappenForExport(kFatalRendererShape);
    BitWalk w{};
    w.ctx = ctx;
    w.log2d = log2d;
    w.grid = sampleGridOf(op);
    w.mask = op->mask != 0;
    if (w.mask) {
        // Polarity 0: the mask paints where its bits are 0.
        w.select = op->polarity ? 1 : 0;
        bitPaintMake(ctx, &w.fore, nullptr);
        w.solid = w.fore.paint.solid;
    } else {
        std::uint8_t g0, g1;
        bitImageColours(ctx, &g0, &g1);
        // Sample 0 is the foreground and sample 1 the background beneath it, hence the crossed
        // assignment.
        w.background = true;
        w.bg = g1;
        w.fg = g0;
        w.select = 0;
        bitPaintMake(ctx, &w.back, &w.bg);
        bitPaintMake(ctx, &w.fore, &w.fg);
        w.solid = w.back.paint.solid && w.fore.paint.solid;
    }
    // The cache holds no table of this image now.
    RendererLookupCache& cache = rendererLookupCache();
    cache.renderer = ImageRenderer(nullptr);
    cache.kind = 0;
    return frameWalk(count, traps, runs, ctx, false, bitSpan, &w);
}

// Run-array pages: each pixel takes the value of its sample's bit, the
// constant words of the two colours' paints (a mask: its paint's word where
// it selects, the complement, which leaves the row alone, elsewhere); runs
// follow the bits.
struct BitRunWalk {
    ImageRenderContext* ctx;
    SampleGrid grid;
    bool mask;
    std::uint32_t value[2];   // of a sample bit of 0 and of 1
    // Equals the value of the bit that does not paint; it stays 0 for an image.
    std::uint32_t transparent;
};

void bitRunSpan(void* arg, const FrameSpan& s, const FrameMapping& m)
{
    auto& w = *static_cast<BitRunWalk*>(arg);
    runSpanStart(w.ctx, s, w.mask, w.transparent);
    SpanWalker walk(s, m);
    // 2 matches no bit, so the first pixel always opens a run. Bits 0 1 1 0 give runs of 1, 2 and
    // 1, the last one written after the loop.
    std::uint32_t bit = 0, current = 2, count = 0;
    for (std::int32_t x = s.k; x < s.end; ++x) {
        if (walk.next())
            bit = sampleField(w.grid, walk.c, walk.r, 0);
        if (bit == current) {
            ++count;
            continue;
        }
        if (count)
            runWrite(w.ctx, count, w.value[current]);
        current = bit;
        count = 1;
    }
    runWrite(w.ctx, count, w.value[current]);
}

std::int32_t bitRuns(std::int32_t kind, std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                     ImageRenderContext* ctx)
{
    runDepthCheck(ctx, kind);
    ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    if (src->bits != 1 || src->components > 1)
        CantHappenForExport(kFatalRendererShape);
    BitRunWalk w{};
    w.ctx = ctx;
    w.grid = sampleGridOf(op);
    w.mask = op->mask != 0;
    BitPaint paint{};
    if (w.mask) {
        bitPaintMake(ctx, &paint, nullptr);
        std::uint32_t v = paint.paint.pixelWord;
        // Polarity decides which bit paints: with polarity 0, value[0] holds the paint's word and
        // value[1] its complement.
        w.value[op->polarity ? 1 : 0] = v;
        w.value[op->polarity ? 0 : 1] = ~v;
        w.transparent = ~v;
    } else {
        // The colours of the decode pair's two values (their integer parts
        // through a lookup procedure); no borrowed procedure and no
        // inversion here.
        float d0 = src->decode ? src->decode[0] : 0.0f, d1 = src->decode ? src->decode[1] : 1.0f;
        std::uint8_t g[2];
        if (op->lookup) {
            std::int32_t component = lookupComponent(ctx);
            // out has four entries, so a larger component must be stopped before it is used as an
            // index.
            if (component > 3)
                CantHappenForExport(kFatalLookupComponent);
            std::uint8_t out[4];
            // Going through a signed integer first keeps a negative decode value from being
            // converted straight to unsigned, which is undefined.
            op->lookup(std::uint32_t(std::int32_t(d0)), out, op, 1);
            g[0] = out[component];
            op->lookup(std::uint32_t(std::int32_t(d1)), out, op, 1);
            g[1] = out[component];
        } else {
            const float d[2] = {d0, d1};
            for (int b = 0; b < 2; ++b) {
                // Rounded and then clamped so that it can index the transfer table: a decode value
                // of 0.5 gives 128.
                std::int32_t l = std::int32_t(d[b] * 255.0f + 0.5f);
                l = l < 0 ? 0 : l > 255 ? 255 : l;
                g[b] = op->transfer && op->transfer->gray ? op->transfer->gray[l] : std::uint8_t(l);
            }
        }
        for (int b = 0; b < 2; ++b) {
            bitPaintMake(ctx, &paint, &g[b]);
            w.value[b] = paint.paint.pixelWord;
        }
    }
    // Set only for the duration of the walk and put back to 0 after it.
    ctx->runKind = kind;
    std::int32_t result = frameWalk(count, traps, runs, ctx, false, bitRunSpan, &w);
    ctx->runKind = 0;
    return result;
}

} // namespace

void bitImageColours(ImageRenderContext* ctx, std::uint8_t* colour0, std::uint8_t* colour1)
{
    ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    // The borrow comes before op->lookup is tested, so that the test sees a borrowed procedure.
    // Each path through the lookup gives it back, the error path included.
    bool borrowed = lookupProcBorrow(ctx);
    if (op->lookup) {
        std::int32_t component = lookupComponent(ctx);
        if (component > 3) {
            lookupProcReturn(ctx, borrowed);
            CantHappenForExport(kFatalLookupComponent);
        }
        std::uint8_t out0[4], out1[4];
        op->lookup(0, out0, op, 1);
        op->lookup(1, out1, op, 1);
        // The borrowed procedure goes before another piece could call it
        // with this call's context.
        lookupProcReturn(ctx, borrowed);
        *colour0 = out0[component];
        *colour1 = out1[component];
        return;
    }
    auto level = [](float d) {
        // The range is tested on the double before the integer conversion, so values far outside 0
        // to 1 end at 0 or 255.
        double v = double(d * 255.0f) + 0.5;
        return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::int32_t(v));
    };
    std::uint8_t g0 = src->decode ? level(src->decode[0]) : 0;
    std::uint8_t g1 = src->decode ? level(src->decode[1]) : 255;
    // Inversion precedes the transfer, which therefore sees the inverted byte: a decoded 0 is
    // looked up as entry 255.
    if (src->flags & kSrcInverted) {
        g0 = std::uint8_t(255 - g0);
        g1 = std::uint8_t(255 - g1);
    }
    if (op->transfer && op->transfer->gray) {
        g0 = op->transfer->gray[g0];
        g1 = op->transfer->gray[g1];
    }
    *colour0 = g0;
    *colour1 = g1;
}

std::int32_t imageRenderBitToMultilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                        ImageRenderContext* ctx)
{
    // The checked depth is passed on as a base-2 logarithm, so 3 means 8 bits a pixel.
    return bitRender(count, traps, runs, ctx, pixelDepthChecked(ctx));
}

std::int32_t imageRenderBitToRunsGray(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                      ImageRenderContext* ctx)
{
    return bitRuns(1, count, traps, runs, ctx);
}

std::int32_t imageRenderBitToRunsCmyk(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                      ImageRenderContext* ctx)
{
    return bitRuns(2, count, traps, runs, ctx);
}
