// The fill driver (see scanFill.h).
#include "interp/graphics/scanFill.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <memory>

#include "interp/error/error.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clippers.h"
#include "interp/graphics/edgeWalker.h"
#include "interp/graphics/pathWalk.h"

// One shared scale for the fill in progress: scanScaleSet writes it, the point procedures read it
// on the way in and trapezoidEmit on the way out. It must therefore be set before the first point
// of an outline and left alone until edgeWalkerRun has returned.
ScanScale scanScale{};

namespace {

constexpr FloatBox kLimitBox{-kFillLimit, -kFillLimit, kFillLimit, kFillLimit};
// 32000 and 16000 pixels in 24.8.
constexpr std::int64_t kSplitSize = 8192000;
constexpr std::int64_t kFarDistance = 4096000;

bool whollyBeyond(const FloatBox& b)
{
    return b.ymin > kFillLimit || b.xmin > kFillLimit || b.ymax < -kFillLimit || b.xmax < -kFillLimit;
}

// Scan values here carry 8 fraction bits, so one pixel is 2^(s+8) and 16.16 is reached by shifting
// right s - 8. With s = 10 a pixel is 262144, and 262144 >> 2 = 65536. Boxes of 8192 pixels or
// more have s below 8, where the shift turns into a multiplication.
std::int64_t shiftOut(std::int64_t v)
{
    std::int32_t s = scanScale.emitShift;
    return s >= 0 ? (v >> s) : v * (std::int64_t(1) << -s);
}

std::int32_t clamp32(std::int64_t v) { return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

void appendRelative(std::int64_t y1, std::int64_t y0, std::int64_t xl1, std::int64_t xr1, std::int64_t xl0,
                    std::int64_t xr0, PaintSink* sink)
{
    regionFromRuns(clamp32(y1), clamp32(y0), clamp32(xl1), clamp32(xr1), clamp32(xl0), clamp32(xr0), &sink->core);
}

// The region record has one origin for its whole list, so trapezoids already collected under the
// old origin have to be flushed before the origin changes; otherwise they would be painted
// displaced.
void setOrigin(PaintSink* sink, std::int32_t ox, std::int32_t oy)
{
    regionRecord& r = sink->core.region;
    if (r.originX == ox && r.originY == oy)
        return;
    sink->core.flags &= ~kSinkNoBox;
    if (r.count > 0)
        sink->core.procs->flush(&sink->core);
    else
        bboxEmpty(&r.box);
    r.originX = ox;
    r.originY = oy;
}

// Emits a trapezoid of a far-reaching figure, first halving it recursively while it is 32000
// pixels or more wide or high. A piece is cut by the vertical line xm when it is low enough and
// that line lies between both edges over the full height; otherwise it is cut at mid height, where
// each edge's x is the mean of its ends.
void emitRebased(std::int64_t y1, std::int64_t y0, std::int64_t xl1, std::int64_t xr1, std::int64_t xl0,
                 std::int64_t xr0, PaintSink* sink)
{
    const std::int32_t s = scanScale.shift;
    std::int64_t m = std::min(xl1, xl0), M = std::max(xr1, xr0), wd = M - m;
    if ((wd >> s) >= kSplitSize || ((y1 - y0) >> s) >= kSplitSize) {
        // The exclusive or shifted by s + 8 is zero exactly when both y values lie in the same
        // pixel row. Such a piece is halved as a plain box from m to M, its slopes no longer
        // followed.
        bool sameRow = ((y1 ^ y0) >> (s + 8)) == 0;
        std::int64_t xm = m + wd / 2;
        bool fits = xl1 <= xm && xl0 <= xm && xm <= xr1 && xm <= xr0;
        if ((((y1 - y0) >> s) < kSplitSize && fits) || sameRow) {
            if (sameRow) {
                emitRebased(y1, y0, m, xm, m, xm, sink);
                emitRebased(y1, y0, xm, M, xm, M, sink);
            } else {
                emitRebased(y1, y0, xl1, xm, xl0, xm, sink);
                emitRebased(y1, y0, xm, xr1, xm, xr0, sink);
            }
        } else {
            std::int64_t ym = (y1 + y0) / 2;
            std::int64_t xlm = (xl1 + xl0) / 2, xrm = (xr1 + xr0) / 2;
            emitRebased(ym, y0, xlm, xrm, xl0, xr0, sink);
            emitRebased(y1, ym, xl1, xr1, xlm, xrm, sink);
        }
        return;
    }
    // The offsets are minus the padded minimum in 24.8, so negating and dividing by 256 gives back
    // the device pixel at which scan space begins, without a remainder.
    std::int64_t X0 = -std::int64_t(scanScale.offsetX24) / 256, Y0 = -std::int64_t(scanScale.offsetY24) / 256;
    if ((M >> s) > kFarDistance || (y1 >> s) > kFarDistance || (m >> s) < -kFarDistance ||
        (y0 >> s) < -kFarDistance) {
        // Halving the sum and dropping s + 8 bits gives the piece's centre in whole pixels. The
        // piece is moved back by that many pixels and X0 and Y0 forward by as many, so the
        // position is unchanged while the numbers left to convert are small enough for 16.16.
        std::int64_t cx = (m + M) >> (s + 9), cy = (y1 + y0) >> (s + 9);
        std::int64_t dx = cx * (std::int64_t(1) << (s + 8)), dy = cy * (std::int64_t(1) << (s + 8));
        xl1 -= dx, xr1 -= dx, xl0 -= dx, xr0 -= dx;
        y1 -= dy, y0 -= dy;
        X0 += cx;
        Y0 += cy;
    }
    std::int64_t ox = roundUpToMultiple(std::int32_t(X0), kRebaseDistance);
    std::int64_t oy = roundUpToMultiple(std::int32_t(Y0), kRebaseDistance);
    // A device coordinate is X0 plus the pixels in scan space, so relative to the origin it is
    // those pixels minus (ox - X0); that difference in 16.16 is what gets subtracted below.
    std::int64_t ax = (ox - X0) * 65536, ay = (oy - Y0) * 65536;
    setOrigin(sink, std::int32_t(ox), std::int32_t(oy));
    appendRelative(shiftOut(y1) - ay, shiftOut(y0) - ay, shiftOut(xl1) - ax, shiftOut(xr1) - ax, shiftOut(xl0) - ax,
                   shiftOut(xr0) - ax, sink);
}

void polyPoint(std::uint32_t x, std::uint32_t y, void*) { polyRegionLineTo(std::int32_t(x), std::int32_t(y)); }
void polyClose(void*) { polyRegionClose(); }
void edgeClose(void*) { edgeClosePolygon(); }

// Clamps before converting, because casting a float that the integer type cannot hold is
// undefined. The row numbers made from it stay between -32768 and 32767.
std::int32_t trunc16(float v) { return std::int32_t(std::clamp(v, -32768.0f, 32767.0f)); }

bool storeHasCurve(const SegmentStore* store)
{
    for (const TagBlock* b = store->firstTags; b; b = b->next)
        for (std::int32_t i = 0; i < b->count; ++i)
            if (b->tags[i] == kTagCurveTo)
                return true;
    return false;
}

} // namespace

std::int64_t scanToFixed(std::int64_t v, std::int64_t offset16) { return shiftOut(v) - offset16; }

// Pads the box by 10 pixels a side and doubles its larger extent until it reaches 2^20. Both axes
// share the one scale, so slopes are kept. For a box of 0 to 100 the extent is 120, which takes 14
// doublings to reach 1966080, giving shift 14, emitShift 6 and offsetX24 2560.
void scanScaleSet(std::int32_t xmin, std::int32_t ymin, std::int32_t xmax, std::int32_t ymax)
{
    std::int64_t x0 = std::int64_t(xmin) - kScanPad, y0 = std::int64_t(ymin) - kScanPad;
    std::int64_t x1 = std::int64_t(xmax) + kScanPad, y1 = std::int64_t(ymax) + kScanPad;
    std::int64_t e = std::max(x1 - x0, y1 - y0);
    std::int32_t s = 0;
    while (e < 0x100000) {
        e *= 2;
        s += 1;
    }
    scanScale.shift = s;
    scanScale.emitShift = s - 8;
    scanScale.offsetX24 = std::int32_t(-x0 * 256);
    scanScale.offsetY24 = std::int32_t(-y0 * 256);
    scanScale.offsetX16 = -x0 * 65536;
    scanScale.offsetY16 = -y0 * 65536;
    std::int64_t big = std::max({std::abs(x0), std::abs(y0), std::abs(x1), std::abs(y1)});
    // Beyond 16000 pixels the absolute coordinates are not used for output; trapezoidEmit then
    // goes through emitRebased.
    scanScale.rebase = big > kRebaseDistance ? 1 : 0;
}

// Cutting the box to +-1000000 first keeps the casts defined and the 24.8 offsets within 32 bits:
// 1000010 * 256 is 256002560.
void scanScaleSetFromBox(const FloatBox& box)
{
    scanScaleSet(std::int32_t(std::max(box.xmin, -kFillLimit)), std::int32_t(std::max(box.ymin, -kFillLimit)),
                 std::int32_t(std::min(box.xmax, kFillLimit)), std::int32_t(std::min(box.ymax, kFillLimit)));
}

std::int32_t scanUnits(std::int64_t value24, std::int32_t offset24)
{
    std::int64_t v = (value24 + offset24) * (std::int64_t(1) << scanScale.shift);
    // A value that falls between two scan units is forced to an odd unit, so it cannot be taken
    // for a point exactly on an even one: 0x201 and 0x301 both become 3, while 0x200 stays 2. From
    // shift 8 upwards the low byte is zero and nothing is rounded.
    if (v & 0xFF)
        v |= 0x100;
    return clamp32(v >> 8);
}

namespace {

// Float to 24.8, truncated toward zero. From 2^23 on, the product with 256 would leave 32 bits, so
// such values saturate, and a NaN becomes 0 instead of reaching the cast.
std::int64_t float24(float c)
{
    if (std::isnan(c))
        return 0;
    if (c >= 8388608.0f)
        return 0x7FFFFFFF;
    if (c <= -8388608.0f)
        return INT32_MIN;
    return std::int64_t(c * 256.0f);
}

} // namespace

void scanPointFloat(std::uint32_t x, std::uint32_t y, void*)
{
    edgeAddPoint(scanUnits(float24(std::bit_cast<float>(x)), scanScale.offsetX24),
                 scanUnits(float24(std::bit_cast<float>(y)), scanScale.offsetY24));
}

void scanPointFixed(std::uint32_t x, std::uint32_t y, void*)
{
    // Dropping the low 8 bits turns 16.16 into the 24.8 that scanUnits takes; the shift is on the
    // signed value, so negative coordinates keep their sign.
    edgeAddPoint(scanUnits(std::int32_t(x) >> 8, scanScale.offsetX24),
                 scanUnits(std::int32_t(y) >> 8, scanScale.offsetY24));
}

void trapezoidEmit(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                   std::int32_t xr0, void* target)
{
    auto* sink = static_cast<PaintSink*>(target);
    if (scanScale.rebase) {
        emitRebased(y1, y0, xl1, xr1, xl0, xr0, sink);
        return;
    }
    setOrigin(sink, 0, 0);
    // The 16.16 offsets are minus the padded minimum, so subtracting them adds that minimum back
    // and yields absolute device coordinates, which belong to origin 0.
    const std::int64_t ox = scanScale.offsetX16, oy = scanScale.offsetY16;
    appendRelative(scanToFixed(y1, oy), scanToFixed(y0, oy), scanToFixed(xl1, ox), scanToFixed(xr1, ox),
                   scanToFixed(xl0, ox), scanToFixed(xr0, ox), sink);
}

// Weighs height against the number of points: with 10 points the run converter is refused above 64
// * 6 + 700 = 1084 rows. With strict set, an outline that passes must also have 17 points, or 9
// points in under 100 rows, or a curve. Boxes reaching 32767 are refused since the converter works
// in 16.16.
int fillPrefersRuns(const SegmentStore* store, int strict)
{
    std::int32_t n = store->pointCount;
    if (n == 0)
        return 1;
    const FloatBox& b = store->box;
    if (b.xmax >= 32767.0f || b.ymax >= 32767.0f)
        return 0;
    std::int64_t h = std::int64_t(std::trunc(b.ymax)) - std::int64_t(std::trunc(b.ymin));
    if (h > 64 * std::int64_t(n - 4) + 700)
        return 0;
    if (!strict)
        return 1;
    if (n - 4 >= 13)
        return 1;
    if (h < 100 && n >= 9)
        return 1;
    return storeHasCurve(store) ? 1 : 0;
}

namespace {

// Runs a fill under an error frame: the sink's list is flushed at the end;
// an error empties both converters and passes on.
template <typename Body>
void fillGuarded(PaintSink* sink, Body&& body)
{
    ErrorFrame frame;
    // The final flush stands inside the protected call, so an error raised while painting also
    // resets the converters; a half-built polygon left in them would be mixed into the next fill.
    if (frame.protect([&] {
            body();
            if (sink->core.region.count > 0)
                sink->core.procs->flush(&sink->core);
        })) {
        polyRegionBegin();
        edgeWalkerReset();
        frame.reraise();
    }
}

void scanScaleSetTruncated(const FloatBox& b)
{
    scanScaleSet(std::int32_t(b.xmin), std::int32_t(b.ymin), std::int32_t(b.xmax), std::int32_t(b.ymax));
}

void edgeWalkerBegin()
{
    edgeWalkerReset();
    edgeWalkerMode(0);
}

// A path of many points through the polygon converter, whose edges all
// live in interpreter memory until its rows are finished: the edges are
// first counted by bands of 64 rows, and the rows are converted in as many
// bands as keep each one's edges under kRunsBandEdges (thousands of glyph
// outlines made into one clip would otherwise take more memory than the
// interpreter has).
constexpr std::int32_t kRunsBandPoints = 20000;   // below this, one pass
constexpr std::int64_t kRunsBandEdges = 131072;   // about 5 MB of edges
constexpr int kRowBlockShift = 6;
constexpr int kRowBlocks = 65536 >> kRowBlockShift;

// Counts edges for each block of 64 rows. An edge crossing several blocks is counted in each of
// them, because every band that holds one of those blocks has to hold the edge; summed over a band
// the figure is therefore an upper estimate. pending means that the next point starts a polygon.
struct EdgeCount {
    std::int32_t firstRow, lastRow;
    bool pending = true;
    std::int32_t firstY = 0, curY = 0;
    std::int64_t total = 0;
    std::int32_t blocks[kRowBlocks] = {};

    void edge(std::int32_t y0, std::int32_t y1)
    {
        // Rows are cut to the fill's window, and an edge wholly outside it is not counted. With
        // firstRow -1, an edge from y 10 to y 130 covers window rows 11 to 131 and adds one to
        // blocks 0, 1 and 2.
        std::int32_t r0 = std::max(std::min(y0, y1) >> 16, firstRow);
        std::int32_t r1 = std::min(std::max(y0, y1) >> 16, lastRow);
        if (r0 > r1)
            return;
        total += 1;
        for (std::int32_t b = (r0 - firstRow) >> kRowBlockShift; b <= (r1 - firstRow) >> kRowBlockShift; ++b)
            blocks[b] += 1;
    }
};

void countPoint(std::uint32_t, std::uint32_t y, void* client)
{
    auto* c = static_cast<EdgeCount*>(client);
    if (c->pending) {
        c->firstY = c->curY = std::int32_t(y);
        c->pending = false;
        return;
    }
    c->edge(c->curY, std::int32_t(y));
    c->curY = std::int32_t(y);
}

void countClose(void* client)
{
    auto* c = static_cast<EdgeCount*>(client);
    if (c->pending)
        return;
    // The edge back to the first point is not delivered as a point of its own, so it is counted
    // here. A close with no point before it adds nothing.
    c->edge(c->curY, c->firstY);
    c->pending = true;
}

void runsFill(const SegmentStore* store, const float* flatness, int rule, PaintSink* sink, const FloatBox* clipBox)
{
    float ymin = store->box.ymin, ymax = store->box.ymax;
    if (clipBox) {
        ymin = std::max(ymin, clipBox->ymin);
        ymax = std::min(ymax, clipBox->ymax);
    }
    // One row is added at either end so that truncating the box's limits cannot lose a partly
    // covered row.
    const std::int32_t firstRow = trunc16(ymin) - 1, lastRow = trunc16(ymax) + 1;
    // One complete conversion of the outline for rows from to to. The converter must be emptied
    // and given its window before the walk, and finished before the next pass begins, as it holds
    // one set of edges at a time.
    auto pass = [&](std::int32_t from, std::int32_t to) {
        polyRegionBegin();
        polyRegionRowWindow(from, to);
        pathWalk(store, 1, flatness, nullptr, polyPoint, polyPoint, nullptr, polyClose, polyClose, nullptr, clipBox,
                 1);
        polyRegionFinish(rule, paintSinkRuns, from, to, sink);
    };
    // The second condition keeps the row span below 65472, so block indices stay at 1022 or less,
    // inside the table of 1024.
    if (store->pointCount < kRunsBandPoints || lastRow - firstRow >= 65536 - (1 << kRowBlockShift)) {
        pass(firstRow, lastRow);
        return;
    }
    auto count = std::make_unique<EdgeCount>();
    count->firstRow = firstRow;
    count->lastRow = lastRow;
    pathWalk(store, 1, flatness, nullptr, countPoint, countPoint, nullptr, countClose, countClose, count.get(),
             clipBox, 1);
    if (count->total <= kRunsBandEdges) {
        pass(firstRow, lastRow);
        return;
    }
    const std::int32_t blocks = ((lastRow - firstRow) >> kRowBlockShift) + 1;
    std::int32_t from = firstRow;
    std::int64_t edges = 0;
    for (std::int32_t b = 0; b < blocks; ++b) {
        // A band is closed before the block that would take it over the limit. With counts 100000,
        // 40000 and 10000 the first block gets a pass of its own and the other two share the next.
        // A single block over the limit is still converted whole, because edges is 0 when it
        // begins.
        if (edges > 0 && edges + count->blocks[b] > kRunsBandEdges) {
            const std::int32_t to = firstRow + (b << kRowBlockShift) - 1;
            pass(from, to);
            from = to + 1;
            edges = 0;
        }
        edges += count->blocks[b];
    }
    // The last band takes whatever rows remain, up to lastRow and not to the end of its block.
    pass(from, lastRow);
}

} // namespace

// Chooses among four routes: the run converter for fixed stores that suit it, the edge walker
// behind a polygon clipper cut to cutBox, the same clipped at the +-1000000 limits, or the edge
// walker fed directly. A box relation of 0 means wholly inside, 1 wholly outside, anything else
// partly.
void pathFill(const SegmentStore* store, const float* flatness, int rule, int noRuns, PaintSink* sink,
              const FloatBox* clipBox, const FloatBox* cutBox)
{
    if (!store || store->pointCount == 0 || whollyBeyond(store->box))
        return;
    fillGuarded(sink, [&] {
        if (!noRuns && store->fixed && fillPrefersRuns(store, 1)) {
            runsFill(store, flatness, rule, sink, clipBox);
            return;
        }
        const FloatBox& b = store->box;
        if (!store->fixed && cutBox && bboxRelationFloat(b, *cutBox) != 0) {
            if (bboxRelationFloat(b, *cutBox) == 1)
                return;
            FloatBox cut{std::max(b.xmin, cutBox->xmin), std::max(b.ymin, cutBox->ymin),
                         std::min(b.xmax, cutBox->xmax), std::min(b.ymax, cutBox->ymax)};
            // The scale is taken from the cut box, not the path's own, so it is as fine as the
            // visible part allows. It has to be in place before the walk, since the clipper passes
            // its points on to scanPointFloat.
            scanScaleSetFromBox(cut);
            edgeWalkerBegin();
            polyClipInit(scanPointFloat, edgeClose, &cut);
            pathWalk(store, 0, flatness, nullptr, polyClipPoint, polyClipPoint, nullptr, polyClipClose,
                     polyClipClose, nullptr, clipBox, 1);
        } else if (!store->fixed && bboxRelationFloat(b, kLimitBox) != 0) {
            scanScaleSetFromBox(b);
            edgeWalkerBegin();
            polyClipInit(scanPointFloat, edgeClose);
            pathWalk(store, 0, flatness, nullptr, polyClipPoint, polyClipPoint, nullptr, polyClipClose,
                     polyClipClose, nullptr, clipBox, 1);
        } else {
            scanScaleSetTruncated(b);
            edgeWalkerBegin();
            // The point procedure must match the format in which the walk delivers coordinates;
            // the same fixed flag selects both.
            WalkPointProc point = store->fixed ? scanPointFixed : scanPointFloat;
            pathWalk(store, store->fixed, flatness, nullptr, point, point, nullptr, edgeClose, edgeClose, nullptr,
                     clipBox, 1);
        }
        edgeWalkerRun(trapezoidEmit, 0, rule, sink);
    });
}

void outlineFill(void* data, int rule, PaintSink* sink, const FloatBox& box, OutlineRunsTestProc runsTest,
                 OutlineGenerateProc generate, OutlineFixedTestProc fixedTest, OutlineGenerateProc generateFixed)
{
    const float lim = float(kRebaseDistance);
    // The run converter is offered the outline only within +-16000 pixels, since its points are
    // 16.16. A larger outline goes to the edge walker, which can rebase.
    const bool fixedOk = box.xmin >= -lim && box.ymin >= -lim && box.xmax <= lim && box.ymax <= lim;
    const int relation = bboxRelationFloat(box, kLimitBox);
    if (relation == 1)
        return;
    fillGuarded(sink, [&] {
        if (relation == 0 && fixedOk && runsTest && runsTest(data, 1)) {
            polyRegionBegin();
            if (fixedTest && generateFixed && fixedTest(data))
                generateFixed(data, polyPoint, polyClose, 0);
            else
                generate(data, polyPoint, polyClose, 1);
            polyRegionFinish(rule, paintSinkRuns, trunc16(box.ymin) - 1, trunc16(box.ymax) + 1, sink);
            return;
        }
        WalkPointProc point = scanPointFloat;
        WalkCloseProc close = edgeClose;
        // Partly beyond the limit: the generator's points go through the clipper, which hands them
        // on to scanPointFloat and edgeClose.
        if (relation == 2) {
            scanScaleSetFromBox(box);
            polyClipInit(scanPointFloat, edgeClose);
            point = polyClipPoint;
            close = polyClipClose;
        } else {
            scanScaleSetTruncated(box);
        }
        edgeWalkerBegin();
        generate(data, point, close, 0);
        edgeWalkerRun(trapezoidEmit, 0, rule, sink);
    });
}

void pathFillVia(const SegmentStore* store, const float* flatness, WalkPointProc moveto, WalkPointProc lineto,
                 WalkCloseProc close, WalkPointProc* pointOut, WalkCloseProc* closeOut, void* client,
                 PaintSink* sink)
{
    if (!store || store->pointCount == 0)
        return;
    const FloatBox& b = store->box;
    fillGuarded(sink, [&] {
        // Asked without strict, so an outline that passes the size and height tests goes to the
        // run converter whatever its point count or curves.
        if (fillPrefersRuns(store, 0)) {
            *pointOut = polyPoint;
            *closeOut = polyClose;
            polyRegionBegin();
            pathWalk(store, 1, flatness, nullptr, moveto, lineto, nullptr, close, close, client, nullptr, 0);
            polyRegionFinish(0, paintSinkRuns, trunc16(b.ymin) - 1, trunc16(b.ymax) + 1, sink);
            return;
        }
        *pointOut = scanPointFixed;
        *closeOut = edgeClose;
        scanScaleSetTruncated(b);
        edgeWalkerBegin();
        pathWalk(store, 1, flatness, nullptr, moveto, lineto, nullptr, close, close, client, nullptr, 0);
        edgeWalkerRun(trapezoidEmit, 0, 0, sink);
    });
}
