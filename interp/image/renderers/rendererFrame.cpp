/*
 * Carries trapezoids or a run table from device pixels to image samples and hands each span that
 * survives clipping to a renderer's callback. frameWalk fixes a reference position per item, maps
 * each row's span through the inverse matrix, and calls back between band begin and band end.
 * Beside it stand the gray screen, the lookup table with its single cache key, and the word merge
 * for thresholded bits. The run functions share runBase and runWrite in the context: runSpanStart
 * opens a span, runWrite advances through it, and runOutputFinish records where its last run lies.
 */
#include "interp/image/renderers/rendererFrame.h"

#include <cmath>
#include <cstring>

#include "interp/colour/screen.h"
#include "interp/colour/screenStore.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/device/rasterWords.h"
#include "interp/device/renderRunBands.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageScratch.h"

namespace {

constexpr std::int64_t kFix = 65536;

// The bounds are half-open: a position exactly at x1 or y1 is already outside. They are widened to
// 64 bits before scaling, since a bound of 40000 times 65536 does not fit 32 bits.
bool inside(const FrameMapping& m, std::int64_t U, std::int64_t V)
{
    return U >= std::int64_t(m.x0) * kFix && U < std::int64_t(m.x1) * kFix && V >= std::int64_t(m.y0) * kFix &&
           V < std::int64_t(m.y1) * kFix;
}

// The 16.16 position of pixel k of raster row y (frame steps 8 and 9, or
// id 1's own origin rule).
void spanStart(const FrameMapping& m, std::int32_t k, std::int32_t y, std::int64_t* U, std::int64_t* V)
{
    // Here dx is the whole device column and dy counts rows from the item's first; the 0.49
    // offsets are already in px and py, so they are not added again.
    if (m.ownOrigin) {
        float dx = float(k - m.ctx->bandOriginX + m.ctx->deviceOriginX);
        float dy = float(y - m.firstRow);
        float u = dx * m.m[0] + m.px + dy * m.m[2];
        float v = dx * m.m[1] + m.py + dy * m.m[3];
        *U = pflttofix(u);
        *V = pflttofix(v);
        return;
    }
    std::int32_t dx = k - m.refX, dy = y - m.refY;
    // Deltas of 0, 1 and -1, and zero matrix entries, bypass the multiplication, so these terms
    // are exact. The sum is converted first and then added to the reference as an integer, which
    // keeps large positions out of the float arithmetic.
    auto term = [](std::int32_t f, float e) { return f == 0 || e == 0.0f ? 0.0f : f == 1 ? e : f == -1 ? -e : float(f) * e; };
    float u = term(dx, m.m[0]) + term(dy, m.m[2]);
    float v = term(dx, m.m[1]) + term(dy, m.m[3]);
    *U = std::int64_t(pflttofix(u)) + m.refU;
    *V = std::int64_t(pflttofix(v)) + m.refV;
}

// Cuts [k, end) to the pixels whose positions lie inside; false when none.
bool spanClipLocal(const FrameMapping& m, FrameSpan* s)
{
    std::int32_t k = s->k, end = s->end;
    if (k >= end)
        return false;
    std::int64_t U, V;
    spanStart(m, k, s->y, &U, &V);
    if (!inside(m, U, V)) {
        // Pixels are tried one by one: the steps follow the matrix exactly
        // rather than accumulating a rounded step.
        std::int32_t step = 1;
        for (;;) {
            if (k + step >= end)
                return false;
            // One step uses the same rounded A and B as the walk; longer steps multiply the matrix
            // entry afresh, so the rounding of A is not multiplied by the distance.
            std::int64_t u = U + (step == 1 ? m.A : pflttofix(float(step) * m.m[0]));
            std::int64_t v = V + (step == 1 ? m.B : pflttofix(float(step) * m.m[1]));
            if (inside(m, u, v)) {
                k += step;
                U = u;
                V = v;
                break;
            }
            ++step;
        }
    }
    // Testing the two ends is enough: the held samples form a rectangle and positions move along a
    // straight line, so pixels between two inside ends are inside too. n is at least 1 here
    // because k is below end.
    std::int64_t n = end - k;
    std::int64_t Ur = U + (n - 1) * m.A, Vr = V + (n - 1) * m.B;
    if (!inside(m, Ur, Vr)) {
        std::int32_t last = end - 1;
        std::int32_t step = 1;
        for (;;) {
            // Searches leftwards from the last pixel, never past k; end is exclusive, hence cand +
            // 1 once a pixel fits.
            std::int32_t cand = last - step;
            if (cand < k)
                return false;
            std::int64_t u = Ur + (step == 1 ? -std::int64_t(m.A) : std::int64_t(pflttofix(-float(step) * m.m[0])));
            std::int64_t v = Vr + (step == 1 ? -std::int64_t(m.B) : std::int64_t(pflttofix(-float(step) * m.m[1])));
            if (inside(m, u, v)) {
                end = cand + 1;
                break;
            }
            ++step;
        }
    }
    // The pixels are walked by whole steps from the left end: a right end
    // found through exact multiples of the matrix entry may lie a rounding
    // beyond where the steps reach inside, so it is pulled back until the
    // walk's own last position is inside (no sample outside the held ones
    // is read).
    while (end > k && !inside(m, U + std::int64_t(end - 1 - k) * m.A, V + std::int64_t(end - 1 - k) * m.B))
        --end;
    if (k >= end)
        return false;
    // The span is written only on success, so a false return leaves the caller's k and end as they
    // were.
    s->k = k;
    s->end = end;
    s->U = U;
    s->V = V;
    return true;
}

// Maps the item's reference pixel once; spanStart then adds only the distance from it. The point
// is taken 0.49 into the pixel: x = 10 with a band origin of 4 and a device origin of 100 maps
// 106.49.
void itemReferenceLocal(FrameMapping& m, std::int32_t x, std::int32_t y)
{
    const ImageRenderContext* c = m.ctx;
    m.refX = x;
    m.refY = y;
    float fx = float(double(float(x - c->bandOriginX + c->deviceOriginX)) + 0.49);
    float fy = float(double(float(y - c->bandOriginY + c->deviceOriginY)) + 0.49);
    Matrix mx{m.m[0], m.m[1], m.m[2], m.m[3], m.m[4], m.m[5]};
    FloatPoint p;
    matrixTransformPoint(fx, fy, mx, &p);
    m.refU = pflttofix(p.x);
    m.refV = pflttofix(p.y);
    // px and py map column 0 of the reference row, because spanStart adds the full device column
    // itself. This needs y to be the item's first row.
    if (m.ownOrigin) {
        m.firstRow = y;
        matrixTransformPoint(0.49f, fy, mx, &p);
        m.px = p.x;
        m.py = p.y;
    }
}

} // namespace

bool frameSpanClip(const FrameMapping& m, FrameSpan* s) { return spanClipLocal(m, s); }
void frameItemReference(FrameMapping& m, std::int32_t x, std::int32_t y) { itemReferenceLocal(m, x, y); }

// n must not be negative. The n >= 32 case is separate because shifting a 32-bit value by 32 is
// undefined. For pixels 4 to 11 of a word, frameFirstMask(4) & frameLastMask(12) is 0x0FFFFFFF &
// 0xFFF00000 = 0x0FF00000.
std::uint32_t frameFirstMask(std::int32_t n) { return n >= 32 ? 0u : 0xFFFFFFFFu >> n; }
std::uint32_t frameLastMask(std::int32_t n) { return n <= 0 ? 0u : n >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n); }

ScreenRecord* frameGrayScreen(const ImageRenderContext* ctx)
{
    ScreenSet* set = ctx->screens;
    // The gray screen is entry 4, so the set must hold at least five. Its data pointer is tested
    // only after the fetch has succeeded.
    if (!set || set->count < 5 || !set->screens || !set->screens[4])
        CantHappenForExport(kFatalScreen);
    ScreenRecord* screen = set->screens[4];
    if (!screenStoreFetch(screen) || !screen->data)
        CantHappenForExport(kFatalScreen);
    return screen;
}

bool frameLookupNeeded(const ImageOpRecord* op)
{
    const ImageSampleRecord* src = op->source;
    return (op->transfer && op->transfer->gray) || (src->flags & kSrcInverted) || op->lookup ||
           src->space == kSpaceCieA || (src->decode && !(src->decode[0] == 0.0f && src->decode[1] == 1.0f));
}

// The key is stored before any table exists, so a caller that gets true must build its tables at
// once; otherwise the next call would take stale ones as current.
bool lookupKeyTake(ImageRenderer self, const ImageOpRecord* op)
{
    RendererLookupCache& cache = rendererLookupCache();
    if (cache.renderer == self && cache.sourceId == op->source->sourceId && cache.kind == 2)
        return false;
    cache.renderer = self;
    cache.sourceId = op->source->sourceId;
    cache.kind = 2;
    return true;
}

bool lookupProcBorrow(ImageRenderContext* ctx)
{
    ImageOpRecord* op = ctx->op;
    // A record with its own lookup procedure answers false, which also keeps lookupProcReturn from
    // clearing that procedure.
    if (op->source->space != kSpaceCieA || op->lookup)
        return false;
    op->lookup = ImageSampleToDevice;
    op->lookupArg = ctx;
    return true;
}

void lookupProcReturn(ImageRenderContext* ctx, bool borrowed)
{
    if (!borrowed)
        return;
    ctx->op->lookup = nullptr;
    ctx->op->lookupArg = nullptr;
}

std::int32_t lookupComponent(const ImageRenderContext* ctx)
{
    // Separations count from 1: separation 2 takes byte 1, and a page that is not separating takes
    // byte 3.
    return ctx->separating && ctx->separation > 0 ? ctx->separation - 1 : 3;
}

void frameLookupTable(ImageRenderer self, ImageRenderContext* ctx, std::uint8_t* table, std::uint32_t entries,
                      bool lookupNeeded)
{
    ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* src = op->source;
    // On a cache hit the table is left untouched, so the caller must pass the same buffer with its
    // earlier contents intact.
    if (!lookupKeyTake(self, op))
        return;
    // Borrowing has to come before the test of op->lookup, since it may set that field and so send
    // a CIEBasedA source down the procedure branch.
    bool borrowed = lookupProcBorrow(ctx);
    const ImageLevels& g = ctx->levels[3];
    if (op->lookup) {
        ImageBuildLookupRange(g.base, g.count, g.step, lookupComponent(ctx), nullptr, table, op);
    } else if (entries || lookupNeeded) {
        imageBuildLookup(g.base, g.count, g.step, op->transfer ? op->transfer->gray : nullptr, nullptr, table,
                         src->decode, entries ? entries : 256, (src->flags & kSrcInverted) != 0);
    } else {
        for (std::uint32_t i = 0; i < 256; ++i)
            table[i] = std::uint8_t(i);
    }
    lookupProcReturn(ctx, borrowed);
}

FrameGray frameGraySetup(ImageRenderer self, ImageRenderContext* ctx, std::uint32_t entries, std::uint32_t tableSize)
{
    FrameGray f{};
    f.screen = frameGrayScreen(ctx);
    bool needed = frameLookupNeeded(ctx->op);
    std::uint8_t* table = nullptr;
    imageScratchBuffers(nullptr, &table, tableSize);
    frameLookupTable(self, ctx, table, entries, needed);
    // The table is filled even when null is answered; null tells the pixel loop to compare 8-bit
    // samples directly. Otherwise the table stays in the shared scratch buffer, which the caller
    // does not own.
    f.table = ctx->op->source->bits == 8 && !needed ? nullptr : table;
    return f;
}

std::uint32_t* frameRow(const ImageRenderContext* ctx, const FrameSpan& s)
{
    return ctx->band->scanline(ctx->bandHandle, s.y, s.k, s.end);
}

std::uint8_t* frameThresholds(const ImageRenderContext* ctx, ScreenRecord* screen, const FrameSpan& s,
                              std::uint8_t** rowEnd)
{
    // Subtracting the phase ties the threshold tile to the page rather than to the span, so
    // neighbouring spans continue one pattern.
    return screenTileLocate(screen, s.k - ctx->phaseX, s.y - ctx->phaseY, rowEnd);
}

std::uint8_t* frameThresholdsWrap(ScreenRecord* screen, std::uint8_t* t, std::uint8_t** rowEnd)
{
    return screenTileWrap(screen, t, rowEnd);
}

void frameWordMerge(std::uint32_t* word, std::uint32_t bits, std::uint32_t mask)
{
    // A full word needs no read. With mask 0x0FF00000 only pixels 4 to 11 change, and the other 24
    // bits are stored back as loaded.
    if (mask == 0xFFFFFFFFu)
        rasterStore(word, bits);
    else
        rasterStore(word, (rasterLoad(word) & ~mask) | (bits & mask));
}

std::int32_t frameWalk(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                       bool ownOrigin, FrameSpanProc span, void* arg)
{
    if (!traps && !runs)
        CantHappenForExport(kFatalNoList);
    const ImageOpRecord* op = ctx->op;
    FrameMapping m{};
    m.ctx = ctx;
    m.m = op->matrix;
    m.A = pflttofix(m.m[0]);
    m.B = pflttofix(m.m[1]);
    m.x0 = op->xMin;
    m.x1 = op->xMax;
    m.y0 = op->yMin;
    m.y1 = op->yMax;
    m.ownOrigin = ownOrigin;
    const std::int32_t bx = ctx->bandOriginX, by = ctx->bandOriginY;
    ctx->band->begin(ctx->bandHandle);
    // Null pointers make the first runSpanStart skip runOutputFinish's bookkeeping, as no span is
    // open yet.
    ctx->runBase = ctx->runWrite = nullptr;
    for (std::int32_t item = 0; item < count; ++item) {
        if (runs) {
            const std::int16_t* p = runs->data;
            // The reference column is the start of the first row's first run; an empty box,
            // missing data or an empty first row falls back to the box's left edge.
            std::int32_t rx = runs->box.y1 > runs->box.y0 && p && p[0] > 0 ? p[1] : runs->box.x0;
            itemReferenceLocal(m, rx + bx, runs->box.y0 + by);
            for (std::int32_t y = runs->box.y0; y < runs->box.y1; ++y) {
                const std::int16_t* row = runTableRow(runs, y);
                if (!row)
                    continue;
                // A row holds its pair count, then start and end columns: pair 1 sits in row[3]
                // and row[4]. Adding bx and by turns them into raster coordinates.
                std::int32_t pairs = row[0];
                for (std::int32_t j = 0; j < pairs; ++j) {
                    FrameSpan s{y + by, row[1 + 2 * j] + bx, row[2 + 2 * j] + bx, 0, 0};
                    if (spanClipLocal(m, &s))
                        span(arg, s, m);
                }
            }
            continue;
        }
        const Trapezoid& t = traps[item];
        std::int32_t rows = t.y1 - t.y0;
        if (rows <= 0)
            continue;
        // Id 1 maps from the item's first row; the frame from its middle.
        itemReferenceLocal(m, (t.left.first + t.right.first) / 2 + bx, ownOrigin ? t.y0 + by : (t.y0 + t.y1 - 1) / 2 + by);
        TrapRows edges(t);
        for (std::int32_t r = 0; r < rows; ++r) {
            std::int32_t L, R;
            // Asked for on every row, even one that is then clipped away, because TrapRows
            // advances its running edges on each call.
            edges.span(r, &L, &R);
            FrameSpan s{t.y0 + r + by, L + bx, R + bx, 0, 0};
            if (spanClipLocal(m, &s))
                span(arg, s, m);
        }
    }
    // The last run has to be recorded before the band is ended, as no later runSpanStart will do
    // it.
    if (ctx->runKind)
        runOutputFinish(ctx);
    return ctx->band->end(ctx->bandHandle);
}

namespace {

// The band's segment of one image: what the band handle leads to while the
// image is rendered.
RunSegment* segmentOf(const ImageRenderContext* ctx)
{
    RunSegment* g = static_cast<RunSegmentSlot*>(ctx->bandHandle)->state;
    if (!g)
        CantHappenForExport(kFatalNoList);
    return g;
}

std::uint32_t runBytes(const ImageRenderContext* ctx) { return ctx->runKind == 2 ? kRunCmykBytes : kRunGrayBytes; }

} // namespace

// Sets lastNode to the last run written, one run size before the write position: after three runs
// it is block plus two run sizes. A span without runs leaves lastNode alone.
void runOutputFinish(ImageRenderContext* ctx)
{
    if (!ctx->runWrite || ctx->runWrite == ctx->runBase)
        return;
    RunSegment* g = segmentOf(ctx);
    g->lastNode = g->block + std::uint32_t(ctx->runWrite - ctx->runBase) - runBytes(ctx);
}

void runSpanStart(ImageRenderContext* ctx, const FrameSpan& s, bool masked, std::uint32_t transparent)
{
    // Has to precede the open, which replaces the runBase and runWrite that the earlier span's
    // last node is computed from.
    runOutputFinish(ctx);
    auto open = masked ? ctx->band->scanlineMasked : ctx->band->scanline;
    ctx->runBase = ctx->runWrite = reinterpret_cast<std::uint8_t*>(open(ctx->bandHandle, s.y, s.k, s.end));
    if (masked)
        segmentOf(ctx)->transparentValue = transparent;
}

void runWrite(ImageRenderContext* ctx, std::uint32_t count, std::uint32_t value)
{
    std::uint8_t* r = ctx->runWrite;
    const std::uint32_t bytes = runBytes(ctx);
    // next: the following slot, counted as the band counts its nodes.
    std::uint32_t next = segmentOf(ctx)->block + std::uint32_t(r - ctx->runBase) + bytes;
    std::memcpy(r, &next, 4);
    if (ctx->runKind == 2) {
        std::uint32_t word;
        std::memcpy(&word, r + 4, 4);
        // Bits outside the count mask keep what the slot already held, so only the count is
        // replaced.
        word = (word & ~kRunCountMask) | (count & kRunCountMask);
        std::memcpy(r + 4, &word, 4);
        std::memcpy(r + 8, &value, 4);
    } else {
        // Gray runs store count and value in 16 bits each, so both must fit.
        std::uint16_t length = std::uint16_t(count), v = std::uint16_t(value);
        std::memcpy(r + 4, &length, 2);
        std::memcpy(r + 6, &v, 2);
    }
    ctx->runWrite = r + bytes;
}
