/*
 * Fills a path with its edges shifted sideways by a small distance. fillPathAdjusted sets up the
 * shared state os and runs attempt, which hands the offset callbacks to the filler in place of its
 * own; they shift each edge, join it to the one before and pass the resulting points on through
 * os.addPoint and os.close. As os is a single static record, one such fill must finish before
 * another begins. A path with float coordinates is moved to the origin for the work and must be
 * moved back on every way out.
 */
#include "interp/graphics/outlineOffset.h"

#include <cmath>
#include <cstdlib>

#include "interp/error/error.h"
#include "interp/device/region.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/scanFill.h"

namespace {

// 2.30 fractions.
constexpr std::int64_t kOne = std::int64_t(1) << 30;
constexpr std::int64_t kParallelLimit = std::int64_t(1) << 20; // 2^-10
constexpr Fixed kMiterLimit = 0x18000;                        // 1.5 pixels
constexpr Fixed kTinyEdge = 64;                               // 1/1024 pixel
// Just under 0.01 pixel in 16.16.
constexpr Fixed kAxisEdge = 650;
// In whole device pixels; a path with a larger half width or height gets the plain fill.
constexpr std::int32_t kMaxHalfExtent = 16000;

// An edge along an axis has ux * uy = 0 and moves by base alone; at 45 degrees the product is 0.5,
// so half of diagonal is added.
struct Edge {
    std::int64_t ux, uy; // unit direction, 2.30
    std::int64_t d;      // offset distance, 2.30
};

// vertex and start are points of the original outline, while previousEnd already includes the
// previous edge's offset. first is kept because its join can only be made when the contour closes.
struct OffsetState {
    std::int64_t base, diagonal;  // 2.30
    Fixed vertex[2], start[2];
    Edge previous, first;
    Fixed previousEnd[2];
    bool noEdgeYet;
    bool on;
    WalkPointProc addPoint;
    WalkCloseProc close;
};

OffsetState os;
OffsetAttemptHook attemptHook = nullptr;

// The raw product must fit 63 bits: with a unit component as one factor, the other has to stay
// under 8.0 in magnitude.
std::int64_t mul30(std::int64_t a, std::int64_t b) { return (a * b) >> 30; }

Fixed toFixed(std::int64_t v30) { return Fixed(v30 >> 14); }

void emit(Fixed x, Fixed y, void* client) { os.addPoint(fixedBits(x), fixedBits(y), client); }

// Needs at least one delta of kTinyEdge or more, which offsetLineTo ensures; otherwise big could
// be zero. Nearly horizontal or vertical edges snap to the axis. Others are scaled by the larger
// delta: for 3 and 4 the ratio is 0.75 and the length 4 * 1.25 = 5.
Edge edgeOf(std::int64_t dx, std::int64_t dy)
{
    Edge e{};
    if (std::llabs(dy) < kTinyEdge && std::llabs(dx) > kAxisEdge) {
        e.ux = dx > 0 ? kOne : -kOne;
    } else if (std::llabs(dx) < kTinyEdge && std::llabs(dy) > kAxisEdge) {
        e.uy = dy > 0 ? kOne : -kOne;
    } else {
        double big = double(std::max(std::llabs(dx), std::llabs(dy)));
        double small = double(std::min(std::llabs(dx), std::llabs(dy)));
        double ratio = small / big;
        double length = small == big ? big * std::sqrt(2.0) : big * std::sqrt(1.0 + ratio * ratio);
        e.ux = std::llround(double(dx) / length * double(kOne));
        e.uy = std::llround(double(dy) / length * double(kOne));
    }
    e.d = os.base + mul30(os.diagonal, mul30(std::llabs(e.ux), std::llabs(e.uy)));
    return e;
}

// The normal is the direction turned a quarter turn, (-uy, ux): an edge travelling along +x with d
// = 1 moves by (0, 1).
void offsetVector(const Edge& e, Fixed* out)
{
    out[0] = toFixed(mul30(e.d, -e.uy));
    out[1] = toFixed(mul30(e.d, e.ux));
}

// The join of the previous edge p (ending offset at end) and the current
// edge c at the vertex.
void join(const Edge& p, const Fixed* end, const Edge& c, void* client)
{
    // g is the sine of the turn with its sign reversed. Near zero the edges are parallel or run
    // back on themselves and the offset lines have no usable crossing. The limit also bounds the
    // division: m stays within 1024 times the sum of the two distances.
    std::int64_t g = mul30(p.uy, c.ux) - mul30(p.ux, c.uy);
    if (std::llabs(g) < kParallelLimit) {
        emit(end[0], end[1], client);
        return;
    }
    double gd = double(g) / double(kOne);
    auto frac = [](std::int64_t v) { return double(v) / double(kOne); };
    // Solves for the vector m from the vertex to the crossing of the two offset lines. For p = (1,
    // 0), c = (0, 1) and both distances 1, g is -1 and m is (-1, 1).
    double mx = (frac(c.d) * frac(p.ux) - frac(p.d) * frac(c.ux)) / gd;
    double my = (frac(c.d) * frac(p.uy) - frac(p.d) * frac(c.uy)) / gd;
    Fixed m[2] = {Fixed(std::llround(mx * 65536.0)), Fixed(std::llround(my * 65536.0))};
    Fixed ax = std::abs(m[0]), ay = std::abs(m[1]);
    // Estimates the length as the larger part plus half the smaller, never less than the true
    // length. For m = (-1, 1) it gives 1.5, which still passes the limit.
    std::int64_t length = std::int64_t(std::max(ax, ay)) + std::min(ax, ay) / 2;
    const Fixed* v = os.vertex;
    if (length <= kMiterLimit) {
        emit(v[0] + m[0], v[1] + m[1], client);
        return;
    }
    // Shortens m to the limit, multiplying in 64 bits before dividing: m = (-2, 2) has estimate 3,
    // so it is halved to (-1, 1).
    Fixed p2x = v[0] + Fixed(std::int64_t(m[0]) * kMiterLimit / length);
    Fixed p2y = v[1] + Fixed(std::int64_t(m[1]) * kMiterLimit / length);
    // True when the path turns towards the side the edges are moved to; a negative base moves them
    // to the other side, which reverses the sense.
    bool turn = mul30(p.ux, c.uy) - mul30(c.ux, p.uy) > 0;
    if (os.base < 0)
        turn = !turn;
    Fixed p1x = turn ? v[0] + m[0] : end[0];
    Fixed p1y = turn ? v[1] + m[1] : end[1];
    emit(p1x, p1y, client);
    emit(p2x, p2y, client);
    emit(p1x, p1y, client);
}

// While offsetting, no point is passed on yet, since the contour's first corner depends on two
// edges.
void offsetMoveTo(std::uint32_t x, std::uint32_t y, void* client)
{
    os.vertex[0] = os.start[0] = Fixed(x);
    os.vertex[1] = os.start[1] = Fixed(y);
    os.noEdgeYet = true;
    if (!os.on)
        os.addPoint(x, y, client);
}

void offsetLineTo(std::uint32_t xb, std::uint32_t yb, void* client)
{
    if (!os.on) {
        os.addPoint(xb, yb, client);
        return;
    }
    Fixed x = Fixed(xb), y = Fixed(yb);
    std::int64_t dx = std::int64_t(x) - os.vertex[0], dy = std::int64_t(y) - os.vertex[1];
    // vertex stays put when a step is dropped, so small steps add up: two steps of 40 units give
    // one edge of 80.
    if (std::llabs(dx) < kTinyEdge && std::llabs(dy) < kTinyEdge)
        return;
    Edge e = edgeOf(dx, dy);
    Fixed ov[2];
    offsetVector(e, ov);
    if (os.noEdgeYet) {
        os.first = e;
        os.noEdgeYet = false;
    } else {
        // The join needs the old vertex and previousEnd, so it must come before they are updated
        // below.
        join(os.previous, os.previousEnd, e, client);
    }
    os.previousEnd[0] = x + ov[0];
    os.previousEnd[1] = y + ov[1];
    os.vertex[0] = x;
    os.vertex[1] = y;
    os.previous = e;
}

void offsetClosePath(void* client)
{
    if (!os.on) {
        os.addPoint(fixedBits(os.start[0]), fixedBits(os.start[1]), client);
        os.close(client);
        os.noEdgeYet = true;
        return;
    }
    // A contour that never gained an edge produces neither points nor a close.
    if (os.noEdgeYet)
        return;
    // Adds the closing edge, or nothing if the outline is already back at its start. The join with
    // the first edge then supplies the corner still owed: a square's other three came from its
    // second, third and fourth edges.
    offsetLineTo(fixedBits(os.start[0]), fixedBits(os.start[1]), client);
    join(os.previous, os.previousEnd, os.first, client);
    os.close(client);
    os.noEdgeYet = true;
}

// One attempt: the offset outline through the clip.
void attempt(const SegmentStore* store, float flatness, bool floats, FloatPoint centre)
{
    PaintSink* sink = paintSinkCurrent();
    paintSinkBegin(sink, 1);
    sink->clipRelation = 2;
    sink->clipBounds = clipResultBounds();
    if (clipIsRectangle())
        sink->core.flags |= kSinkClipIsRect;
    if (!floats) {
        pathFillVia(store, &flatness, offsetMoveTo, offsetLineTo, offsetClosePath, &os.addPoint, &os.close, nullptr,
                    sink);
    } else {
        regionRecord* captured =
            pathToRegionVia(store, &flatness, offsetMoveTo, offsetLineTo, offsetClosePath, &os.addPoint, &os.close,
                            nullptr);
        ErrorFrame frame;
        if (frame.protect([&] {
                // The region was built around the origin, so it has to be shifted back before it
                // meets the clip, which is in device position.
                regionTranslate(captured, std::int32_t(centre.x), std::int32_t(centre.y));
                paintRegionThroughClip(captured, clipResultCurrent());
            })) {
            regionFreeChain(captured);
            frame.reraise();
        }
        regionFreeChain(captured);
    }
    paintSinkFlushIfAny(sink);
}

} // namespace

void outlineOffsetAttemptHookSet(OffsetAttemptHook hook) { attemptHook = hook; }

void fillPathAdjusted(PathRecord* path, Fixed offset, Fixed diagonal)
{
    if (pathIsEmpty(path))
        return;
    regionRecord* clip = clipResultCurrent();
    if (!clip || regionChainEmpty(clip))
        return;
    FloatBox box = pathBBox(path);
    std::int64_t halfWidth = std::llround((double(box.xmax) - box.xmin) / 2);
    std::int64_t halfHeight = std::llround((double(box.ymax) - box.ymin) / 2);
    if ((gstate->flags & kGsPathAccumulate) || (offset == 0 && diagonal == 0) || halfWidth > kMaxHalfExtent ||
        halfHeight > kMaxHalfExtent) {
        fillPath(path, 0);
        return;
    }
    if (path->kind != kPathSegments)
        CantHappenForExport(kFatalPathKind);
    SegmentStore* store = pathStoreOf(path);
    if (!store)
        return;
    os = OffsetState{};
    os.on = true;
    // From 16.16 to 2.30: an offset of 0x8000, half a pixel, becomes 2^29.
    os.base = std::int64_t(offset) << 14;
    os.diagonal = std::int64_t(diagonal) << 14;
    const Matrix& m = gstate->ctm;
    // A mirroring CTM reverses the outline's direction in device space, so both distances change
    // sign to keep moving edges to the same side of the glyph.
    if (double(m.a) * m.d - double(m.b) * m.c < 0) {
        os.base = -os.base;
        os.diagonal = -os.diagonal;
    }
    // An offset of half a pixel, either way, halves the flatness.
    float flatness = gstate->flatness / (1.0f + 2.0f * std::fabs(float(offset) / 65536.0f));
    bool floats = !store->fixed;
    FloatPoint centre{0, 0};
    if (floats) {
        // Rounded to whole pixels so that the integer region shift in attempt undoes it exactly.
        centre = FloatPoint{std::round((box.xmin + box.xmax) / 2), std::round((box.ymin + box.ymax) / 2)};
        pathTranslate(store, FloatPoint{-centre.x, -centre.y});
    }
    for (int n = 0;; ++n) {
        ErrorFrame frame;
        if (!frame.protect([&] {
                if (attemptHook)
                    attemptHook(n, flatness);
                attempt(store, flatness, floats, centre);
            }))
            break;
        // Any error raised by an attempt leads to a retry, at 2, 4 and then 8 times the first
        // flatness; the fourth failure is passed on once the path is back in place.
        if (n + 1 < kOffsetFillAttempts) {
            flatness *= 2.0f;
            continue;
        }
        if (floats)
            pathTranslate(store, centre);
        frame.reraise();
    }
    if (floats)
        pathTranslate(store, centre);
}
