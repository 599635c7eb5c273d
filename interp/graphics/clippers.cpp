/*
 * Clips polygons as a stream, each clipper sitting between its caller and the point and close
 * callbacks given at init. The guard clipper tracks which side of its box the outline is beyond
 * and thins out the points there. The polygon clipper sends each vertex through four chained
 * stages, one per box side, which add crossings with their limits. Each keeps its state in one
 * file-level record, so init comes first, then a polygon's points, then its close, which readies
 * the record for the next polygon.
 */
#include "interp/graphics/clippers.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// ---- Guard-box line clipper -------------------------------------------------------------

enum GuardRegion : int {
    kGuardNone = 0,   // no point yet in this polygon
    kGuardInside = 1,
    kGuardLeft = 2,   // x < x min
    kGuardRight = 3,  // x > x max
    kGuardAbove = 4,  // y > y max
    kGuardBelow = 5,  // y < y min
};

// region is the side being followed. heldX and heldY are the latest point, and emitted tells
// whether it has gone out. firstRegion lets the close see whether the outline ended beyond the
// side where it began.
struct GuardClipper {
    WalkPointProc point = nullptr;
    WalkCloseProc close = nullptr;
    Fixed xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    int region = kGuardNone;
    int firstRegion = kGuardNone;
    bool emitted = false;
    Fixed firstX = 0, firstY = 0;
    Fixed heldX = 0, heldY = 0;
};
GuardClipper guard;

// The x tests come first, so a point beyond a corner counts as left or right. A point exactly on
// the box edge is inside.
int guardClassify(Fixed x, Fixed y)
{
    if (x < guard.xmin)
        return kGuardLeft;
    if (x > guard.xmax)
        return kGuardRight;
    if (y > guard.ymax)
        return kGuardAbove;
    if (y < guard.ymin)
        return kGuardBelow;
    return kGuardInside;
}

void guardPass(Fixed x, Fixed y, void* client)
{
    guard.point(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), client);
}

// ---- Polygon clipper --------------------------------------------------------------------

struct PolyStage {
    float limit;
    bool vertical;     // boundary x = limit, else y = limit
    bool keepAbove;    // inside is the side at or above the limit
    bool firstPending;
    FloatPoint first;
    bool firstInside;
    FloatPoint previous;
    bool previousInside;
};

struct PolyClipper {
    WalkPointProc point = nullptr;
    WalkCloseProc close = nullptr;
    PolyStage stages[4];
};
PolyClipper poly;

bool stageInside(const PolyStage& s, FloatPoint p)
{
    float v = s.vertical ? p.x : p.y;
    return s.keepAbove ? v >= s.limit : v <= s.limit;
}

void stageFeed(int k, FloatPoint p, void* client);

// The last stage sends float bits through the callback's integer parameters, where the guard
// clipper sends 16.16 bits, so the receiver must match the clipper.
void stagePass(int k, FloatPoint p, void* client)
{
    if (k == 3)
        poly.point(std::bit_cast<std::uint32_t>(p.x), std::bit_cast<std::uint32_t>(p.y), client);
    else
        stageFeed(k + 1, p, client);
}

FloatPoint stageCross(const PolyStage& s, FloatPoint a, FloatPoint b)
{
    FloatPoint c;
    polyClipCross(a.x, a.y, b.x, b.y, s.limit, s.vertical ? 1 : 0, &c);
    return c;
}

// The crossing goes out before the point, as it lies earlier on the edge. With x = 0 as a lower
// limit, (-5, 0) followed by (5, 10) sends on (0, 5) and then (5, 10).
void stageFeed(int k, FloatPoint p, void* client)
{
    PolyStage& s = poly.stages[k];
    bool inside = stageInside(s, p);
    if (s.firstPending) {
        s.firstPending = false;
        s.first = p;
        s.firstInside = inside;
    } else if (inside != s.previousInside) {
        stagePass(k, stageCross(s, s.previous, p), client);
    }
    if (inside)
        stagePass(k, p, client);
    s.previous = p;
    s.previousInside = inside;
}

} // namespace

void guardClipInit(WalkPointProc point, WalkCloseProc close, const FloatBox* clipBox)
{
    guard.point = point;
    guard.close = close;
    guard.xmin = dbltofix(double(clipBox->xmin) - kGuardMargin);
    guard.ymin = dbltofix(double(clipBox->ymin) - kGuardMargin);
    guard.xmax = dbltofix(double(clipBox->xmax) + kGuardMargin);
    guard.ymax = dbltofix(double(clipBox->ymax) + kGuardMargin);
    guard.region = kGuardNone;
}

void guardClipPoint(std::uint32_t xBits, std::uint32_t yBits, void* client)
{
    Fixed x = std::bit_cast<Fixed>(xBits);
    Fixed y = std::bit_cast<Fixed>(yBits);
    bool drop = false;
    // While points stay beyond one side, their edges cannot touch the box, so one straight edge
    // can replace the run. With xmin 2, the x values 5, -10, -20, -30, 6 go out as 5, -10, -30, 6.
    switch (guard.region) {
    case kGuardNone:
        guard.firstX = x;
        guard.firstY = y;
        guard.region = guardClassify(x, y);
        guard.firstRegion = guard.region;
        guardPass(x, y, client);
        guard.emitted = true;
        guard.heldX = x;
        guard.heldY = y;
        return;
    case kGuardInside:
        break;
    case kGuardLeft:
        drop = x < guard.xmin;
        break;
    case kGuardRight:
        drop = x > guard.xmax;
        break;
    case kGuardAbove:
        drop = y > guard.ymax;
        break;
    default:
        drop = y < guard.ymin;
        break;
    }
    if (drop) {
        guard.emitted = false;
    } else {
        // The last point of a run beyond one side goes out just before the
        // point that leaves that side.
        if (!guard.emitted)
            guardPass(guard.heldX, guard.heldY, client);
        guardPass(x, y, client);
        guard.emitted = true;
        guard.region = guardClassify(x, y);
    }
    guard.heldX = x;
    guard.heldY = y;
}

void guardClipClose(void* client)
{
    // A close with no point in the polygon has nothing to finish; it is
    // passed on as it is.
    if (guard.region != kGuardNone && guard.region != guard.firstRegion && !guard.emitted)
        guardPass(guard.heldX, guard.heldY, client);
    guard.region = kGuardNone;
    guard.close(client);
}

void polyClipInit(WalkPointProc point, WalkCloseProc close, const FloatBox* box)
{
    poly.point = point;
    poly.close = close;
    FloatBox b{-kPolyClipLimit, -kPolyClipLimit, kPolyClipLimit, kPolyClipLimit};
    if (box) {
        b.xmin = std::max(b.xmin, box->xmin);
        b.ymin = std::max(b.ymin, box->ymin);
        b.xmax = std::min(b.xmax, box->xmax);
        b.ymax = std::min(b.ymax, box->ymax);
    }
    poly.stages[0] = PolyStage{b.xmin, true, true, true, {}, false, {}, false};
    poly.stages[1] = PolyStage{b.ymax, false, false, true, {}, false, {}, false};
    poly.stages[2] = PolyStage{b.xmax, true, false, true, {}, false, {}, false};
    poly.stages[3] = PolyStage{b.ymin, false, true, true, {}, false, {}, false};
}

void polyClipPoint(std::uint32_t x, std::uint32_t y, void* client)
{
    stageFeed(0, FloatPoint{std::bit_cast<float>(x), std::bit_cast<float>(y)}, client);
}

void polyClipClose(void* client)
{
    // Stages close in ascending order, since a closing crossing is a new point for the stages
    // after it and may change their last point. A stage that no point reached adds nothing.
    for (int k = 0; k < 4; ++k) {
        PolyStage& s = poly.stages[k];
        if (!s.firstPending && s.previousInside != s.firstInside)
            stagePass(k, stageCross(s, s.previous, s.first), client);
    }
    for (PolyStage& s : poly.stages)
        s.firstPending = true;
    poly.close(client);
}

void polyClipCross(float x0, float y0, float x1, float y1, float limit, int vertical, FloatPoint* out)
{
    // Unless the sums are equal, the base is the same end whichever way the edge runs. For (0, 0)
    // to (10, 20) and x = 4, y is 4 * -20 / -10 = 8. The stages call this only when the ends
    // differ in side, so the divisor is not zero.
    bool firstIsBase = std::fabs(x0) + std::fabs(y0) <= std::fabs(x1) + std::fabs(y1);
    // In double: the products of far points overflow a float (and their
    // difference would be no number).
    double bx = firstIsBase ? x0 : x1;
    double by = firstIsBase ? y0 : y1;
    double dx = double(x0) - double(x1), dy = double(y0) - double(y1);
    if (vertical)
        *out = FloatPoint{limit, float(by + (double(limit) - bx) * dy / dx)};
    else
        *out = FloatPoint{float(bx + (double(limit) - by) * dx / dy), limit};
}
