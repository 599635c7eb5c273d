/*
 * Turns a stored path into a client's callbacks, converting between 16.16 and float words and, on
 * request, replacing curves by line segments. pathWalk reads the tag blocks and the point blocks
 * in step and carries the current point and the subpath start, because a stored curve lacks its
 * first point. Curves of a fixed store go to flattenCurveFixed, which cuts them into pieces small
 * enough for the 24.8 fine flattener; curves of a float store go to flattenCurveFloat. Both write
 * through the one FlattenRecord of the walk, whose depth and local origin change as pieces are
 * handled. pathFlatten is a client that appends the result to another store.
 */
#include "interp/graphics/pathWalk.h"

#include <bit>
#include <cmath>
#include <cstdlib>

#include "interp/error/error.h"
#include "interp/graphics/clippers.h"

namespace {

// Below this extent a piece relative to its own minimum corner is at most 0x7EFF (32511) in 24.8,
// so the fine flattener's coordinates stay under 32768.
constexpr Fixed kCoarseLimit = 0x7EFFFF; // just under 127 pixels
// Both the depth limit and the stack size: the whole curve is level 1 and level 6 is drawn as it
// is, so five halvings give at most 32 lines. Each halving adds one stack entry, so six entries
// are enough; change the two uses together.
constexpr int kFineLevels = 6;

inline std::uint32_t bits(Fixed v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
inline Fixed asFixed(std::uint32_t v) { return std::bit_cast<Fixed>(v); }
inline float asFloat(std::uint32_t v) { return std::bit_cast<float>(v); }

// The flattener works in 16.16 whatever the client wants; conversion happens only here, at the
// last moment.
void emitFixed(FlattenRecord* r, Fixed x, Fixed y)
{
    if (r->fixedOutput) {
        r->lineto(bits(x), bits(y), r->client);
        return;
    }
    FloatPoint p;
    pointFixedToFloat(x, y, &p);
    r->lineto(bits(p.x), bits(p.y), r->client);
}

void emitFloat(FlattenRecord* r, float x, float y)
{
    if (!r->fixedOutput) {
        r->lineto(bits(x), bits(y), r->client);
        return;
    }
    FixedPoint p;
    pointToFixed(x, y, &p);
    r->lineto(bits(p.x), bits(p.y), r->client);
}

// The sum is taken in 64 bits because two large 16.16 coordinates can exceed 32 bits when added.
inline Fixed half(Fixed a, Fixed b) { return Fixed((std::int64_t(a) + b) >> 1); }
// Plain 32-bit addition is enough here, as the fine flattener's values stay below 32768.
inline std::int32_t half16(std::int32_t a, std::int32_t b) { return (a + b) >> 1; }

// A curve piece of the fine flattener: 24.8 coordinates relative to the
// local origin.
struct FinePiece {
    std::int32_t x[4], y[4];
    // Once set, the guard test is skipped for this piece and all its halves: averages of points
    // inside a box stay inside it.
    bool insideGuard;
    // Set when both controls lie near the box of the end points; the halves inherit it without a
    // new test.
    bool insideHull;
    int level;
};

// De Casteljau's halving at the middle of the curve. Both halves share the point m, so the lines
// drawn from them join without a gap.
void halvePiece(const FinePiece& p, FinePiece* first, FinePiece* second)
{
    for (int axis = 0; axis < 2; ++axis) {
        const std::int32_t* v = axis ? p.y : p.x;
        std::int32_t a = half16(v[0], v[1]);
        std::int32_t b = half16(v[1], v[2]);
        std::int32_t c = half16(v[2], v[3]);
        std::int32_t d = half16(a, b);
        std::int32_t e = half16(b, c);
        std::int32_t m = half16(d, e);
        std::int32_t* f = axis ? first->y : first->x;
        std::int32_t* s = axis ? second->y : second->x;
        f[0] = v[0];
        f[1] = a;
        f[2] = d;
        f[3] = m;
        s[0] = m;
        s[1] = e;
        s[2] = c;
        s[3] = v[3];
    }
    first->insideGuard = second->insideGuard = p.insideGuard;
    first->insideHull = second->insideHull = p.insideHull;
    first->level = second->level = p.level + 1;
}

// Where a control box lies against a box: -1 wholly outside, 1 wholly
// inside, 0 across.
int boxRelation(std::int32_t xmin, std::int32_t ymin, std::int32_t xmax, std::int32_t ymax, const std::int32_t g[4])
{
    // A box that only touches the edge counts as not outside, so such a piece is still flattened
    // properly.
    if (xmax < g[0] || xmin > g[2] || ymax < g[1] || ymin > g[3])
        return -1;
    if (xmin >= g[0] && xmax <= g[2] && ymin >= g[1] && ymax <= g[3])
        return 1;
    return 0;
}

// Flattens one piece of under 127 pixels with an explicit stack instead of recursion. The caller
// must have set the record's origin to the minimum corner of the four points, which keeps every
// relative coordinate at zero or above.
void flattenCurveFixedFine(const Fixed px[4], const Fixed py[4], FlattenRecord* r, bool guarding)
{
    // The guard box relative to the local origin, in 24.8 within 0 .. 32767
    // (a maximum of 128 pixels or more is 32767).
    std::int32_t g[4] = {0, 0, 0, 0};
    if (guarding) {
        for (int i = 0; i < 4; ++i) {
            std::int64_t origin = (i & 1) ? r->originY : r->originX;
            std::int64_t v = (std::int64_t(r->guard[i]) - origin) >> 8;
            // Clamping loses nothing, since the piece's own coordinates lie between 0 and 32511.
            g[i] = v < 0 ? 0 : v > 32767 ? 32767 : std::int32_t(v);
        }
    }
    // The tolerance in 24.8, never finer than 8/256 of a pixel. A flatness of 0.2 is 13107 in
    // 16.16 and gives 51; 0.01 is 655, gives 2 and is raised to 8.
    std::int32_t v = r->flatnessFixed >> 8;
    if (v < 8)
        v = 8;
    FinePiece stack[kFineLevels];
    int top = 0;
    FinePiece& whole = stack[0];
    for (int i = 0; i < 4; ++i) {
        whole.x[i] = (px[i] - r->originX) >> 8;
        whole.y[i] = (py[i] - r->originY) >> 8;
    }
    whole.insideGuard = !guarding;
    whole.insideHull = false;
    whole.level = 1;
    top = 1;
    while (top > 0) {
        FinePiece& p = stack[top - 1];
        bool flat = p.level >= kFineLevels;
        if (!flat && !p.insideGuard) {
            std::int32_t xmin = std::min(std::min(p.x[0], p.x[1]), std::min(p.x[2], p.x[3]));
            std::int32_t xmax = std::max(std::max(p.x[0], p.x[1]), std::max(p.x[2], p.x[3]));
            std::int32_t ymin = std::min(std::min(p.y[0], p.y[1]), std::min(p.y[2], p.y[3]));
            std::int32_t ymax = std::max(std::max(p.y[0], p.y[1]), std::max(p.y[2], p.y[3]));
            int rel = boxRelation(xmin, ymin, xmax, ymax, g);
            // A piece wholly outside the guard still needs its line, because the client must
            // arrive at the piece's end point.
            if (rel < 0)
                flat = true;
            else if (rel > 0)
                p.insideGuard = true;
        }
        // The distance test further down measures to the endless line through the ends, so a
        // control far beyond an end but on that line would pass it. This box test holds such a
        // piece back from being called flat.
        if (!flat && !p.insideHull) {
            std::int32_t lox = std::min(p.x[0], p.x[3]) - v;
            std::int32_t hix = std::min(std::max(p.x[0], p.x[3]) + v, 32767);
            std::int32_t loy = std::min(p.y[0], p.y[3]) - v;
            std::int32_t hiy = std::min(std::max(p.y[0], p.y[3]) + v, 32767);
            if (p.x[1] > lox && p.x[1] < hix && p.x[2] > lox && p.x[2] < hix && p.y[1] > loy && p.y[1] < hiy &&
                p.y[2] > loy && p.y[2] < hiy)
                p.insideHull = true;
        }
        if (!flat && p.insideHull) {
            // With equal ends there is no chord to measure from, and both controls are already
            // known to be within the tolerance box around that point.
            if (p.x[0] == p.x[3] && p.y[0] == p.y[3]) {
                flat = true;
            } else {
                // Each cross product is the control's distance from the chord times the chord's
                // length. Comparing with v times the longer side of the chord avoids a square root
                // and is at most 1.41 times stricter. For a chord of (1000, 0) and v of 51 the
                // limit is 51000: a control 50 away gives 50000 and passes. The products can pass
                // 32 bits, hence the wide types.
                std::int64_t dx = p.x[3] - p.x[0];
                std::int64_t dy = p.y[3] - p.y[0];
                std::int64_t n = std::int64_t(v) * std::max(std::llabs(dx), std::llabs(dy));
                std::int64_t c1 = dx * (p.y[1] - p.y[0]) - dy * (p.x[1] - p.x[0]);
                std::int64_t c2 = dx * (p.y[2] - p.y[0]) - dy * (p.x[2] - p.x[0]);
                flat = std::llabs(c1) < n && std::llabs(c2) < n;
            }
        }
        if (flat) {
            std::int32_t ex = p.x[3];
            std::int32_t ey = p.y[3];
            --top;
            // The last piece ends on the caller's exact 16.16 point, not on the 24.8 value that
            // lost its low eight bits, so the next segment starts where this one stopped.
            if (top == 0)
                emitFixed(r, px[3], py[3]);
            else
                emitFixed(r, r->originX + (ex << 8), r->originY + (ey << 8));
            continue;
        }
        // Separate locals are needed because p refers to the stack entry that is overwritten next.
        FinePiece first, second;
        halvePiece(p, &first, &second);
        // The second half goes below the first, so the lines come out in path order.
        stack[top - 1] = second;
        stack[top] = first;
        ++top;
    }
}

struct WalkState {
    bool fixedStore;
    int wantFixed;
};

void pointOut(WalkPointProc proc, StorePoint p, const WalkState& w, void* client)
{
    // Equal formats pass the stored bits through unchanged.
    if (w.fixedStore == (w.wantFixed != 0)) {
        proc(p.x, p.y, client);
    } else if (w.fixedStore) {
        FloatPoint f;
        pointFixedToFloat(asFixed(p.x), asFixed(p.y), &f);
        proc(bits(f.x), bits(f.y), client);
    } else {
        FixedPoint f;
        pointToFixed(asFloat(p.x), asFloat(p.y), &f);
        proc(bits(f.x), bits(f.y), client);
    }
}

std::uint32_t wordOut(std::uint32_t v, const WalkState& w)
{
    if (w.fixedStore == (w.wantFixed != 0))
        return v;
    if (w.fixedStore) {
        float f;
        fixedToFloat(asFixed(v), &f);
        return bits(f);
    }
    return bits(pflttofix(asFloat(v)));
}

} // namespace

// Halves a large fixed curve until each piece fits the fine flattener. The guard answer is passed
// down: a curve wholly inside turns the test off for all its pieces, one wholly outside becomes
// one line, and one across it is tested again after each halving.
void flattenCurveFixed(Fixed x0, Fixed y0, Fixed x1, Fixed y1, Fixed x2, Fixed y2, Fixed x3, Fixed y3,
                       FlattenRecord* record, int noGuard)
{
    // Controls that coincide with the ends make a straight line. The depth test ends the recursion
    // even for a piece that is still too large.
    if ((x0 == x1 && y0 == y1 && x2 == x3 && y2 == y3) || record->depth <= 0) {
        emitFixed(record, x3, y3);
        return;
    }
    Fixed xmin = std::min(std::min(x0, x1), std::min(x2, x3));
    Fixed xmax = std::max(std::max(x0, x1), std::max(x2, x3));
    Fixed ymin = std::min(std::min(y0, y1), std::min(y2, y3));
    Fixed ymax = std::max(std::max(y0, y1), std::max(y2, y3));
    if (!noGuard) {
        const Fixed* g = record->guard;
        if (xmax < g[0] || xmin > g[2] || ymax < g[1] || ymin > g[3]) {
            emitFixed(record, x3, y3);
            return;
        }
        if (xmin >= g[0] && xmax <= g[2] && ymin >= g[1] && ymax <= g[3])
            noGuard = 1;
    }
    // The extents are subtracted in 64 bits, as two far-apart coordinates can overflow 32. An
    // evenly spaced curve 1000 pixels wide is halved three times, to eight pieces of 125 pixels.
    if (std::int64_t(xmax) - xmin > kCoarseLimit || std::int64_t(ymax) - ymin > kCoarseLimit) {
        Fixed ax = half(x0, x1), ay = half(y0, y1);
        Fixed bx = half(x1, x2), by = half(y1, y2);
        Fixed cx = half(x2, x3), cy = half(y2, y3);
        Fixed dx = half(ax, bx), dy = half(ay, by);
        Fixed ex = half(bx, cx), ey = half(by, cy);
        Fixed mx = half(dx, ex), my = half(dy, ey);
        // depth counts nesting, not pieces, so it is given back after both halves for the next
        // curve of the same walk.
        record->depth -= 1;
        flattenCurveFixed(x0, y0, ax, ay, dx, dy, mx, my, record, noGuard);
        flattenCurveFixed(mx, my, ex, ey, cx, cy, x3, y3, record, noGuard);
        record->depth += 1;
        return;
    }
    record->originX = xmin;
    record->originY = ymin;
    const Fixed px[4] = {x0, x1, x2, x3};
    const Fixed py[4] = {y0, y1, y2, y3};
    flattenCurveFixedFine(px, py, record, !noGuard);
}

// The float counterpart, with no guard test and no fine stage: it recurses until a piece is flat
// or ten halvings are used up.
void flattenCurveFloat(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3,
                       FlattenRecord* record)
{
    if ((x0 == x1 && y0 == y1 && x2 == x3 && y2 == y3) || record->depth <= 0) {
        emitFloat(record, x3, y3);
        return;
    }
    float f = record->flatness;
    float lox = std::fmin(x0, x3) - f, hix = std::fmax(x0, x3) + f;
    float loy = std::fmin(y0, y3) - f, hiy = std::fmax(y0, y3) + f;
    if (x1 > lox && x1 < hix && x2 > lox && x2 < hix && y1 > loy && y1 < hiy && y2 > loy && y2 < hiy) {
        // Dividing by the longer side of the chord instead of its length overstates the distance
        // by up to 1.41, so the error stays within the flatness.
        float c = std::fmax(std::fabs(x0 - x3), std::fabs(y3 - y0));
        bool flat = c == 0.0f;
        if (!flat) {
            float a = y3 - y0;
            float b = x0 - x3;
            float d = a * x0 + b * y0;
            flat = std::fabs((a * x1 + b * y1 - d) / c) < f && std::fabs((a * x2 + b * y2 - d) / c) < f;
        }
        if (flat) {
            emitFloat(record, x3, y3);
            return;
        }
    }
    float ax = (x0 + x1) / 2, ay = (y0 + y1) / 2;
    float bx = (x1 + x2) / 2, by = (y1 + y2) / 2;
    float cx = (x2 + x3) / 2, cy = (y2 + y3) / 2;
    float dx = (ax + bx) / 2, dy = (ay + by) / 2;
    float ex = (bx + cx) / 2, ey = (by + cy) / 2;
    float mx = (dx + ex) / 2, my = (dy + ey) / 2;
    record->depth -= 1;
    flattenCurveFloat(x0, y0, ax, ay, dx, dy, mx, my, record);
    flattenCurveFloat(mx, my, ex, ey, cx, cy, x3, y3, record);
    record->depth += 1;
}

// An empty store produces no callback at all. curveto is called only without a flatness, bracket
// only around flattened curves, and endOpen, when given, once for each subpath left unclosed that
// has at least one line or curve.
void pathWalk(const SegmentStore* store, int wantFixed, const float* flatness, WalkBracketProc bracket,
              WalkPointProc moveto, WalkPointProc lineto, WalkCurveProc curveto, WalkCloseProc closepath,
              WalkCloseProc endOpen, void* client, const FloatBox* clipBox, int guard)
{
    if (!store || store->segmentCount == 0)
        return;
    WalkState w{store->fixed != 0, wantFixed};
    // The limits leave room in 16.16 for the extra pixel added to each side below.
    bool guardOn = guard && clipBox && double(clipBox->xmin) > -32000.0 && double(clipBox->ymin) > -32000.0 &&
                   double(clipBox->xmax) < 32000.0 && double(clipBox->ymax) < 32000.0;
    FlattenRecord record{};
    if (flatness) {
        record.depth = kFlattenDepth;
        record.flatness = *flatness;
        record.flatnessFixed = pflttofix(*flatness);
        record.lineto = lineto;
        record.client = client;
        record.fixedOutput = wantFixed;
    }
    if (guardOn) {
        FixedPoint lo, hi;
        pointToFixed(clipBox->xmin, clipBox->ymin, &lo);
        pointToFixed(clipBox->xmax, clipBox->ymax, &hi);
        record.guard[0] = lo.x - kFixedOne;
        record.guard[1] = lo.y - kFixedOne;
        record.guard[2] = hi.x + kFixedOne;
        record.guard[3] = hi.y + kFixedOne;
    }
    // The clipper is used only for clients that treat a moveto like a lineto and an open end like
    // a close, that is, for plain polygons. It receives the client's own procedures before the
    // local pointers are replaced; the record's lineto must change too, or flattened curves would
    // bypass it.
    if (guardOn && wantFixed && store->segmentCount > kGuardClipMinSegments && moveto == lineto &&
        (!endOpen || endOpen == closepath)) {
        guardClipInit(lineto, closepath, clipBox);
        moveto = lineto = guardClipPoint;
        record.lineto = guardClipPoint;
        if (endOpen)
            endOpen = guardClipClose;
        closepath = guardClipClose;
    }

    StorePoint current{0, 0};
    StorePoint start{0, 0};
    bool open = false;
    const PointBlock* pb = store->firstPoints;
    std::int32_t pi = 0;
    // Steps over used-up and empty point blocks. If the points run out before the tags, the
    // current point is repeated.
    auto take = [&]() -> StorePoint {
        while (pb && pi >= pb->count) {
            pb = pb->next;
            pi = 0;
        }
        if (!pb)
            return current;
        return pb->points[pi++];
    };
    std::int32_t remaining = store->segmentCount;
    for (const TagBlock* tb = store->firstTags; tb; tb = tb->next) {
        for (std::int32_t i = 0; i < tb->count; ++i) {
            --remaining;
            std::uint8_t tag = tb->tags[i];
            switch (tag) {
            case kTagMoveTo:
            case kTagImplicitMoveTo: {
                if (open && endOpen) {
                    open = false;
                    endOpen(client);
                }
                StorePoint p = take();
                // An implicit moveto that ends the path starts nothing, so its point is consumed
                // but not reported.
                if (tag == kTagImplicitMoveTo && remaining == 0)
                    break;
                current = start = p;
                pointOut(moveto, p, w, client);
                break;
            }
            case kTagLineTo: {
                open = true;
                StorePoint p = take();
                pointOut(lineto, p, w, client);
                current = p;
                break;
            }
            case kTagCurveTo: {
                open = true;
                StorePoint p1 = take();
                StorePoint p2 = take();
                StorePoint p3 = take();
                if (flatness) {
                    if (bracket)
                        bracket(1, client);
                    if (w.fixedStore)
                        flattenCurveFixed(asFixed(current.x), asFixed(current.y), asFixed(p1.x), asFixed(p1.y),
                                          asFixed(p2.x), asFixed(p2.y), asFixed(p3.x), asFixed(p3.y), &record,
                                          guardOn ? 0 : 1);
                    else
                        flattenCurveFloat(asFloat(current.x), asFloat(current.y), asFloat(p1.x), asFloat(p1.y),
                                          asFloat(p2.x), asFloat(p2.y), asFloat(p3.x), asFloat(p3.y), &record);
                    if (bracket)
                        bracket(0, client);
                } else {
                    // The words live only for the duration of the call; a client that needs them
                    // later must copy them.
                    const std::uint32_t words[6] = {wordOut(p1.x, w), wordOut(p1.y, w), wordOut(p2.x, w),
                                                    wordOut(p2.y, w), wordOut(p3.x, w), wordOut(p3.y, w)};
                    curveto(words, client);
                }
                current = p3;
                break;
            }
            case kTagClosePath:
                open = false;
                closepath(client);
                // A segment that follows the close without a moveto starts from the subpath start.
                current = start;
                break;
            default:
                break;
            }
        }
    }
    if (open && endOpen)
        endOpen(client);
}

namespace {

void flatMoveFixed(std::uint32_t x, std::uint32_t y, void* a)
{
    pathMoveToFixed(asFixed(x), asFixed(y), static_cast<SegmentAppender*>(a));
}
void flatLineFixed(std::uint32_t x, std::uint32_t y, void* a)
{
    pathLineToFixed(asFixed(x), asFixed(y), static_cast<SegmentAppender*>(a));
}
void flatMoveFloat(std::uint32_t x, std::uint32_t y, void* a)
{
    pathMoveTo(asFloat(x), asFloat(y), static_cast<SegmentAppender*>(a));
}
void flatLineFloat(std::uint32_t x, std::uint32_t y, void* a)
{
    pathLineTo(asFloat(x), asFloat(y), static_cast<SegmentAppender*>(a));
}
void flatClose(void* a) { pathClosePath(static_cast<SegmentAppender*>(a)); }
// pathFlatten passes a flatness, so the walker replaces each curve and reaching this is a fatal
// error.
void flatCurve(const std::uint32_t*, void*) { CantHappenForExport(kFatalPathWalker); }

} // namespace

// The output is appended in the source's own number format. Because moveto and lineto are
// different procedures here, the polygon clipper stays off and the clip box only shortens the work
// on curves of fixed stores.
SegmentStore* pathFlatten(const SegmentStore* store, float flatness, SegmentAppender* target, const FloatBox* clipBox)
{
    SegmentAppender local;
    segmentAppenderClear(&local);
    SegmentAppender* out = target ? target : &local;
    ErrorFrame frame;
    if (frame.protect([&] {
            if (store && store->fixed)
                pathWalk(store, 1, &flatness, nullptr, flatMoveFixed, flatLineFixed, flatCurve, flatClose, nullptr,
                         out, clipBox, 1);
            else
                pathWalk(store, 0, &flatness, nullptr, flatMoveFloat, flatLineFloat, flatCurve, flatClose, nullptr,
                         out, clipBox, 1);
        })) {
        // After an error only a store made here is freed; a caller's target stays the caller's,
        // with whatever was appended before the error.
        if (!target)
            pathSegmentsFree(local.store);
        frame.reraise();
    }
    return out->store;
}
