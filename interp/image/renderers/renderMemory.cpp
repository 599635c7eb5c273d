#include "interp/image/renderers/renderMemory.h"

#include <cmath>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/device/markOps.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/pixelSpan.h"

namespace {

void depthCheck(const ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1)
        raisePSError(kErrorLimitCheck);
}

// One source axis of the forward walk: instead of a sample position a
// pixel, the device distance (16.16) from the current pixel's sample point
// to the axis's next sample boundary in the direction of travel.  P is the
// device distance between boundaries (device pixels along a row when the
// axis changes along rows, else device rows), Q the shift of the
// boundaries per device row.
struct ForwardAxis {
    bool alongRow;
    std::int32_t P, Q;
    std::int64_t reload; // |P|, at least one unit
    std::int32_t direction;
    std::int64_t limit;  // samples counted at most when a span's end is found
    std::int64_t index;  // the sample
    std::int64_t counter;

    ForwardAxis(float t, float o)
    {
        float p = 0, q = 1.0f;
        alongRow = false;
        limit = 0;
        if (t != 0.0f) {
            p = 1.0f / t;
            q = o / t;
            const double most = std::floor(std::fabs(double(t)) * 32700.0) - 1;
            limit = most >= 1e9 ? std::int64_t(1e9) : most >= 0 ? std::int64_t(most) : 0;
            alongRow = std::fabs(p) <= 32700.0f && std::fabs(q) <= 32700.0f;
        }
        if (!alongRow) {
            p = 1.0f / o;
            if (std::fabs(p) > 32700.0f)
                p = p < 0 ? -32700.0f : 32700.0f;
            q = 1.0f;
        }
        P = pflttofix(p);
        Q = pflttofix(q);
        direction = P > 0 ? 1 : -1;
        reload = P < 0 ? -std::int64_t(P) : P;
        // A boundary every 1/65536 of a pixel at least: a step of 0 would
        // never reach the next sample.
        if (reload == 0)
            reload = 1;
        index = 0;
        counter = 0;
    }
    // At the item's first pixel, whose sample position is pos (16.16).
    void start(std::int32_t pos)
    {
        index = pos >> 16;
        std::int64_t d = fixmul(std::int32_t(reload > 0x7FFFFFFF ? 0x7FFFFFFF : reload), pos & 0xFFFF);
        if (d == reload)
            d -= 1;
        counter = P > 0 ? reload - d - 1 : d;
    }
    // Takes the boundaries passed: a counter below 0 has passed one or
    // more, a counter of reload or more has gone back over some.
    bool settle()
    {
        if (counter < 0) {
            std::int64_t k = (-counter + reload - 1) / reload;
            counter += k * reload;
            index += k * direction;
            return true;
        }
        if (counter >= reload) {
            std::int64_t k = counter / reload;
            counter -= k * reload;
            index -= k * direction;
            return true;
        }
        return false;
    }
    void move(std::int64_t rows, std::int64_t dx)
    {
        counter -= rows * Q;
        if (alongRow)
            counter -= dx * 0x10000;
        settle();
    }
    // One pixel to the right; true when the sample changed.
    bool step()
    {
        if (!alongRow)
            return false;
        counter -= 0x10000;
        return settle();
    }
    // The end of a span from x0 at the last pixel whose sample along this
    // axis lies in [lo, hi).
    std::int32_t spanEnd(std::int32_t x0, std::int32_t x1, std::int32_t lo, std::int32_t hi) const
    {
        if (!alongRow)
            return x1;
        std::int64_t n = P <= 0 ? index - lo : std::int64_t(hi) - index - 1;
        if (n >= limit)
            n = limit;
        std::int64_t end = std::int64_t(x0) + ((n * reload + counter) >> 16) + 1;
        return end < x1 ? std::int32_t(end) : x1;
    }
};

// The forward walk of one renderer call: the items' rows and spans, the
// two axes moved from span to span, each span cut to the pixels whose
// samples lie inside and handed over with the axes standing on its first
// pixel.
struct ForwardWalk {
    ImageRenderContext* ctx;
    ForwardAxis column, row;
    std::int32_t xMin, xMax, yMin, yMax;
    std::int32_t lastRow, lastX;

    bool inside() const
    {
        return column.index >= xMin && column.index < xMax && row.index >= yMin && row.index < yMax;
    }
};

using ForwardSpanProc = void (*)(void* arg, const FrameSpan& span, ForwardWalk& walk);

// The item's first pixel (x, y), without the band origin.
void forwardItemStart(ForwardWalk& w, std::int32_t x, std::int32_t y)
{
    const ImageRenderContext* c = w.ctx;
    const float* m = c->op->matrix;
    float fx = float(double(float(x + c->deviceOriginX)) + 0.49);
    float fy = float(double(float(y + c->deviceOriginY)) + 0.49);
    FloatPoint p;
    matrixTransformPoint(fx, fy, Matrix{m[0], m[1], m[2], m[3], m[4], m[5]}, &p);
    w.column.start(pflttofix(p.x));
    w.row.start(pflttofix(p.y));
    w.lastRow = y;
    w.lastX = x;
}

void forwardSpan(ForwardWalk& w, std::int32_t y, std::int32_t x0, std::int32_t x1, ForwardSpanProc proc, void* arg)
{
    if (x0 >= x1)
        return;
    w.column.move(std::int64_t(y) - w.lastRow, std::int64_t(x0) - w.lastX);
    w.row.move(std::int64_t(y) - w.lastRow, std::int64_t(x0) - w.lastX);
    w.lastRow = y;
    w.lastX = x0;
    // Pixels whose samples lie outside are skipped one by one at the
    // start; an axis that does not change along the row skips the span.
    while (!w.inside()) {
        if (!w.column.alongRow && (w.column.index < w.xMin || w.column.index >= w.xMax))
            return;
        if (!w.row.alongRow && (w.row.index < w.yMin || w.row.index >= w.yMax))
            return;
        if (++x0 >= x1)
            return;
        w.column.move(0, 1);
        w.row.move(0, 1);
        w.lastX = x0;
    }
    x1 = w.column.spanEnd(x0, x1, w.xMin, w.xMax);
    x1 = w.row.spanEnd(x0, x1, w.yMin, w.yMax);
    const ImageRenderContext* c = w.ctx;
    FrameSpan s{y + c->bandOriginY, x0 + c->bandOriginX, x1 + c->bandOriginX, 0, 0};
    proc(arg, s, w);
}

std::int32_t forwardWalk(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                         ForwardSpanProc proc, void* arg)
{
    if (!traps && !runs)
        CantHappenForExport(kFatalNoList);
    const ImageOpRecord* op = ctx->op;
    const float* m = op->matrix;
    ForwardWalk w{ctx, ForwardAxis(m[0], m[2]), ForwardAxis(m[1], m[3]), op->xMin, op->xMax, op->yMin, op->yMax, 0, 0};
    ctx->band->begin(ctx->bandHandle);
    for (std::int32_t item = 0; item < count; ++item) {
        if (runs) {
            forwardItemStart(w, runs->box.x0, runs->box.y0);
            for (std::int32_t y = runs->box.y0; y < runs->box.y1; ++y) {
                const std::int16_t* r = runTableRow(runs, y);
                if (!r)
                    continue;
                for (std::int32_t j = 0; j < r[0]; ++j)
                    forwardSpan(w, y, r[1 + 2 * j], r[2 + 2 * j], proc, arg);
            }
            continue;
        }
        const Trapezoid& t = traps[item];
        const std::int32_t rows = t.y1 - t.y0;
        if (rows <= 0)
            continue;
        forwardItemStart(w, t.left.first, t.y0);
        TrapRows edges(t);
        for (std::int32_t r = 0; r < rows; ++r) {
            std::int32_t L, R;
            edges.span(r, &L, &R);
            forwardSpan(w, t.y0 + r, L, R, proc, arg);
        }
    }
    return ctx->band->end(ctx->bandHandle);
}

// A span's pixels one after another: the sample of pixel i through the
// axes' counters, read again only when it changed.
struct ForwardPixels {
    ForwardAxis column, row;

    explicit ForwardPixels(const ForwardWalk& w) : column(w.column), row(w.row) {}
    bool next()
    {
        const bool columnMoved = column.step(), rowMoved = row.step();
        return columnMoved || rowMoved;
    }
};

struct GrayWalk {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    SampleGrid grid;
    const std::uint8_t* table; // null: the raw byte
};

void graySpan(void* arg, const FrameSpan& s, ForwardWalk& walk)
{
    auto& w = *static_cast<GrayWalk*>(arg);
    ForwardPixels at(walk);
    auto read = [&] {
        std::uint32_t v = sampleField(w.grid, std::int32_t(at.column.index), std::int32_t(at.row.index), 0);
        return w.table ? w.table[v] : v;
    };
    std::uint32_t v = read();
    frameSpanBits(w.ctx, w.screen, s, [&](std::int32_t i) {
        if (i != 0 && at.next())
            v = read();
        return v;
    });
}

// One-bit images and masks: each pixel's gray (or, for a mask, whether it
// is painted at all) from its sample's bit.
struct BitWalk {
    const ImageRenderContext* ctx;
    ScreenRecord* screen;
    SampleGrid grid;
    bool mask;
    std::uint32_t paints;  // the bit value a mask paints
    std::uint8_t gray[2];  // of bits 0 and 1 (a mask: its colour's gray for both)
    bool solid;            // grays of 0 and 255 only: no thresholds
};

void bitSpan(void* arg, const FrameSpan& s, ForwardWalk& walk)
{
    auto& w = *static_cast<BitWalk*>(arg);
    std::uint32_t* row = frameRow(w.ctx, s) + (s.k >> 5);
    std::uint8_t* rowEnd;
    std::uint8_t* t = frameThresholds(w.ctx, w.screen, s, &rowEnd);
    ForwardPixels at(walk);
    std::uint32_t bit = sampleField(w.grid, std::int32_t(at.column.index), std::int32_t(at.row.index), 0);
    std::int32_t offset = s.k & 31, i = 0;
    const std::int32_t n = s.end - s.k;
    while (i < n) {
        std::int32_t inWord = 32 - offset;
        if (inWord > n - i)
            inWord = n - i;
        std::uint32_t bits = 0, care = 0;
        for (std::int32_t j = 0; j < inWord; ++j, ++i) {
            if (i != 0 && at.next())
                bit = sampleField(w.grid, std::int32_t(at.column.index), std::int32_t(at.row.index), 0);
            std::uint32_t mask = 1u << (31 - (offset + j));
            if (w.mask && bit != w.paints)
                continue;
            std::uint8_t g = w.gray[bit];
            care |= mask;
            if (w.solid ? g == 0 : g < t[j])
                bits |= mask;
        }
        t += inWord;
        frameWordMerge(row, bits, care & frameFirstMask(offset) & frameLastMask(offset + inWord));
        ++row;
        offset = 0;
        if (t >= rowEnd)
            t = frameThresholdsWrap(w.screen, t, &rowEnd);
    }
}

} // namespace

std::int32_t imageRenderGray8ToBilevelBuffered(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                               ImageRenderContext* ctx)
{
    depthCheck(ctx);
    FrameGray f = frameGraySetup(imageRenderGray8ToBilevelBuffered, ctx, 0, 256);
    GrayWalk w{ctx, f.screen, sampleGridOf(ctx->op), f.table};
    return forwardWalk(count, traps, runs, ctx, graySpan, &w);
}

std::int32_t imageRenderBitToBilevelBuffered(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                             ImageRenderContext* ctx)
{
    depthCheck(ctx);
    ScreenRecord* screen = frameGrayScreen(ctx);
    ImageOpRecord* op = ctx->op;
    if (op->source->bits != 1 || op->source->components > 1)
        CantHappenForExport(kFatalRendererShape);
    BitWalk w{};
    w.ctx = ctx;
    w.screen = screen;
    w.grid = sampleGridOf(op);
    w.mask = op->mask != 0;
    if (w.mask) {
        w.paints = op->polarity ? 1 : 0;
        w.gray[0] = w.gray[1] = ctx->colour ? ctx->colour->value[3] : 0;
    } else {
        // The two-entry table, rebuilt on a cache miss.
        std::uint8_t* table = nullptr;
        imageScratchBuffers(nullptr, &table, 256);
        grayLookupBuild(imageRenderBitToBilevelBuffered, ctx, lookupComponent(ctx),
                        op->transfer ? op->transfer->gray : nullptr, op->source->decode, 2,
                        (op->source->flags & kSrcInverted) != 0, nullptr, table);
        w.gray[0] = table[0];
        w.gray[1] = table[1];
    }
    w.solid = (w.gray[0] == 0 || w.gray[0] == 255) && (w.gray[1] == 0 || w.gray[1] == 255);
    return forwardWalk(count, traps, runs, ctx, bitSpan, &w);
}
