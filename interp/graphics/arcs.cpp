/*
 * Turns circular arcs and rounded corners into lines and cubic curves and hands them, in device
 * space, to a set of path callbacks. The operators pop their operands and pass the current matrix
 * and path to the builders. arcBuild keeps one matrix that carries the unit circle to the device,
 * draws each piece from (1, 0), then turns the matrix by the piece's angle for the next one.
 * arcToBuild works out tangent and control points in user space and maps them one by one. Both
 * refuse bad input before the first callback, so a refusal leaves the path untouched.
 */
#include "interp/graphics/arcs.h"

#include <cmath>

#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"

namespace {

FloatPoint mapped(float x, float y, const Matrix& m)
{
    FloatPoint p;
    matrixTransformPoint(x, y, m, &p);
    return p;
}

// M = rotation(degrees) x M.
void rotateFirst(float degrees, Matrix* m)
{
    // The rotation goes on the left, so it acts on unit-circle points before the scaling and
    // moving already in M. M's translation is unchanged by it, which preserves a centring shift
    // made earlier.
    Matrix r;
    matrixMakeRotate(degrees, &r);
    matrixConcat(r, *m, m);
}

// Both control points lie on the end tangents at distance k = 4/3 (1 - cos(t/2)) / sin(t/2) from
// the ends; for 90 degrees k is about 0.5523. A clockwise piece mirrors y through sign. The angle
// must not be 0, because sin(t/2) divides; arcBuild skips empty pieces for that reason.
void arcPieceCurve(double angle, const Matrix& m, bool ccw, const FloatPoint* exactEnd, const ArcPathProcs& procs,
                   void* data)
{
    float t = float(angle * kArcDegreesToRadians);
    double halfT = double(t) / 2.0;
    float k = float(kArcControlFactor * (1.0 - os_cos(halfT)) / os_sin(halfT));
    float sn = float(os_sin(double(t)));
    float cs = float(os_cos(double(t)));
    float sign = ccw ? 1.0f : -1.0f;
    FloatPoint c1 = mapped(1.0f, sign * k, m);
    FloatPoint c2 = mapped(k * sn + cs, sign * (sn - k * cs), m);
    FloatPoint end = exactEnd ? *exactEnd : mapped(cs, sign * sn, m);
    procs.curveto(c1.x, c1.y, c2.x, c2.y, end.x, end.y, data);
}

int pathStartTest(void* data) { return pathIsEmpty(static_cast<PathRecord*>(data)) ? 1 : 0; }
void pathMove(float x, float y, void* data) { pathMoveToDevice(x, y, static_cast<PathRecord*>(data)); }
void pathLine(float x, float y, void* data) { pathLineToDevice(x, y, static_cast<PathRecord*>(data)); }
void pathCurve(float x1, float y1, float x2, float y2, float x3, float y3, void* data)
{
    pathCurveToDevice(x1, y1, x2, y2, x3, y3, static_cast<PathRecord*>(data));
}

const ArcPathProcs kPathProcs = {pathStartTest, pathMove, pathLine, pathCurve};

} // namespace

const ArcPathProcs& arcPathProcs() { return kPathProcs; }

float arcCentringOffset(float centre, float radius)
{
    // Centre 10.3 with radius 5 reaches from 5.3 to 15.3: the gap is 0.3 below and 0.7 above, so
    // the result is 0.2 and the moved circle runs from 5.5 to 15.5.
    float a = std::fabs(radius);
    float lo = centre - a;
    float hi = centre + a;
    float below = lo - float(os_floor(lo));
    float floorHi = float(os_floor(hi));
    // An extreme exactly on a pixel edge has gap 0, not 1, to match how the lower side is
    // measured.
    float above = hi == floorHi ? 0.0f : floorHi + 1.0f - hi;
    return (above - below) * 0.5f;
}

void arcBuild(float x, float y, double r, double angle1, double angle2, int counterclockwise,
              const ArcPathProcs& procs, const Matrix& matrix, void* data)
{
    bool ccw = counterclockwise != 0;
    Matrix m, s, t;
    // A point of the unit circle is turned to the start angle, scaled by the radius, moved to the
    // centre and then taken to the device, so (1, 0) always stands for the place where the next
    // piece begins.
    matrixMakeRotate(float(angle1), &m);
    matrixMakeScale(float(r), float(r), &s);
    matrixMakeTranslate(x, y, &t);
    matrixConcat(m, s, &m);
    matrixConcat(m, t, &m);
    matrixConcat(m, matrix, &m);

    // The end angle moves by whole turns, in one step, to within one turn
    // past the start in the arc's direction (an end already beyond keeps
    // all its turns).
    if (ccw && angle2 < angle1) {
        // From 350 to 10 counterclockwise, one turn is added and the end becomes 370. The test
        // after it catches a quotient whose rounding left the end just short of the start.
        angle2 += 360.0 * std::ceil((angle1 - angle2) / 360.0);
        if (angle2 < angle1)
            angle2 += 360.0;
    } else if (!ccw && angle2 > angle1) {
        angle2 -= 360.0 * std::ceil((angle2 - angle1) / 360.0);
        if (angle2 > angle1)
            angle2 -= 360.0;
    }

    double q1 = os_floor(angle1 / 90.0);
    double q2 = os_floor(angle2 / 90.0);
    float first = 0.0f, last = 0.0f;
    double middle = 0.0;
    // Both ends in one quadrant give a single piece, as 10 to 50 gives 40, with nothing in the
    // middle or at the end.
    if (float(q1) == float(q2)) {
        first = float(ccw ? angle2 - angle1 : angle1 - angle2);
    } else {
        // Otherwise the arc is cut at the axes: a first piece up to the next multiple of 90, whole
        // quadrants, and a last piece. From 350 to 370 the pieces are 10 and 10 with no middle;
        // from 0 to 90 there is just one whole quadrant.
        float off1 = float(angle1 - 90.0 * q1);
        float off2 = float(angle2 - 90.0 * q2);
        if (ccw) {
            first = off1 != 0.0f ? 90.0f - off1 : 0.0f;
            angle1 += first;
            last = off2;
            angle2 -= last;
            middle = angle2 - angle1;
        } else {
            first = off1;
            angle1 -= first;
            last = off2 != 0.0f ? 90.0f - off2 : 0.0f;
            angle2 += last;
            middle = angle1 - angle2;
        }
    }
    // The tests below are written as negated ranges so that a NaN fails them too, and the
    // conversion to int comes only after they pass.
    double quadrants = std::trunc(middle / 90.0);
    // Angles too large to split into pieces of at most a quarter turn, and
    // arcs of too many turns, are refused before anything is appended.
    if (!(first >= 0.0f && first <= 90.0f) || !(last >= 0.0f && last <= 90.0f) ||
        !(quadrants >= 0.0 && quadrants <= kArcMaxQuadrants))
        raiseLimitCheck();
    int wholeQuadrants = int(quadrants);

    int start = procs.startTest(data);
    // Exactly one turn counts as full; 720 degrees does not. The flag drives both the centring and
    // the exact closing of the curve.
    bool full = first + float(middle) + last == 360.0f;

    if ((gstate->flags & kGsCircleAdjust) && full && start && matrixClassify(matrix) != kMatrixSingular) {
        float rx, ry;
        if (matrixClassify(matrix) == kMatrixConformal) {
            FloatPoint d;
            matrixDeltaTransform(float(r), 0.0f, matrix, &d);
            rx = ry = floatHypot(d.x, d.y);
        } else {
            // Unit device steps are taken back to user space, and the radius divided by their
            // length is the reach along that device axis. With x scaled by 2 the step comes back
            // as 0.5, so radius 10 reaches 20. This needs an inverse, hence the test for a
            // singular matrix above.
            FloatPoint ix, iy;
            matrixInverseDeltaTransform(1.0f, 0.0f, matrix, &ix);
            matrixInverseDeltaTransform(0.0f, 1.0f, matrix, &iy);
            rx = float(r) / floatHypot(ix.x, ix.y);
            ry = float(r) / floatHypot(iy.x, iy.y);
        }
        FloatPoint c = mapped(x, y, matrix);
        m.tx += arcCentringOffset(c.x, rx);
        m.ty += arcCentringOffset(c.y, ry);
    }

    FloatPoint startPoint = mapped(1.0f, 0.0f, m);
    if (start)
        procs.moveto(startPoint.x, startPoint.y, data);
    else
        procs.lineto(startPoint.x, startPoint.y, data);

    float turn = ccw ? 1.0f : -1.0f;
    if (first != 0.0f) {
        arcPieceCurve(first, m, ccw, nullptr, procs, data);
        rotateFirst(turn * first, &m);
    }
    for (int i = 0; i < wholeQuadrants; ++i) {
        FloatPoint c1 = mapped(1.0f, turn * kArcQuadrantControl, m);
        FloatPoint c2 = mapped(kArcQuadrantControl, turn * 1.0f, m);
        // The last piece of a full turn ends on startPoint itself, since repeated rotations in
        // float could miss it by a little and leave a gap.
        bool closing = full && i == wholeQuadrants - 1 && last == 0.0f;
        FloatPoint end = closing ? startPoint : mapped(0.0f, turn * 1.0f, m);
        procs.curveto(c1.x, c1.y, c2.x, c2.y, end.x, end.y, data);
        rotateFirst(turn * 90.0f, &m);
    }
    if (last != 0.0f)
        arcPieceCurve(last, m, ccw, full ? &startPoint : nullptr, procs, data);
}

void arcToBuild(float x0, float y0, float x1, float y1, float x2, float y2, float r, FloatPoint* t1, FloatPoint* t2,
                const ArcPathProcs& procs, const Matrix& matrix, void* data)
{
    FloatPoint d1, d2;
    pointSub(x0, y0, x1, y1, &d1);
    pointSub(x2, y2, x1, y1, &d2);
    float l1 = floatHypot(d1.x, d1.y);
    float l2 = floatHypot(d2.x, d2.y);
    if (l1 == 0.0f || l2 == 0.0f)
        raiseUndefinedResult();
    FloatPoint u1{d1.x / l1, d1.y / l1};
    FloatPoint u2{d2.x / l2, d2.y / l2};
    // The unit vectors run from the corner towards the two outer points, so g is minus the cosine
    // of the angle between them and t is the cotangent of half that angle. A right angle gives g =
    // 0 and t = 1.
    float g = -(u1.x * u2.x + u1.y * u2.y);
    float ag = std::fabs(g);
    float t = 0.0f;
    bool degenerate = ag > 0.9999f && ag < 1.0001f;
    if (!degenerate) {
        double q = (1.0 - double(g)) / (1.0 + double(g));
        t = float(os_sqrt(q < 0.0 ? 0.0 : q));
        degenerate = std::fabs(t) < 0.0001f;
    }
    // Outer points in line with the corner, on either side of it, leave no room for a round
    // corner. A line to the corner is drawn and both tangent points are reported there.
    if (degenerate) {
        *t1 = *t2 = FloatPoint{x1, y1};
        FloatPoint p = mapped(x1, y1, matrix);
        procs.lineto(p.x, p.y, data);
        return;
    }
    // Distances from the corner along each side: e to the tangent point, f to the control point.
    // For a right angle e = r and f is about 0.448 r, which puts the control point 0.552 r from
    // the tangent point.
    float e = r * t;
    float f = float(double(e) - ((os_sqrt(double(t) * double(t) + 1.0) - 1.0) * (kArcControlFactor * double(r))) /
                                    double(t));
    FloatPoint T1{x1 + e * u1.x, y1 + e * u1.y};
    FloatPoint T2{x1 + e * u2.x, y1 + e * u2.y};
    FloatPoint C1{x1 + f * u1.x, y1 + f * u1.y};
    FloatPoint C2{x1 + f * u2.x, y1 + f * u2.y};
    FloatPoint dT1 = mapped(T1.x, T1.y, matrix);
    FloatPoint dP0 = mapped(x0, y0, matrix);
    // The joining line is left out when the tangent point is within half a device unit of the
    // current point on both axes.
    if (std::fabs(dT1.x - dP0.x) > 0.5f || std::fabs(dT1.y - dP0.y) > 0.5f)
        procs.lineto(dT1.x, dT1.y, data);
    FloatPoint dC1 = mapped(C1.x, C1.y, matrix);
    FloatPoint dC2 = mapped(C2.x, C2.y, matrix);
    FloatPoint dT2 = mapped(T2.x, T2.y, matrix);
    procs.curveto(dC1.x, dC1.y, dC2.x, dC2.y, dT2.x, dT2.y, data);
    *t1 = T1;
    *t2 = T2;
}

void arcAppend(float x, float y, float r, float angle1, float angle2, int counterclockwise, PathRecord* path)
{
    arcBuild(x, y, double(r), double(angle1), double(angle2), counterclockwise, kPathProcs, gstate->ctm, path);
}

namespace {

void arcOperator(int counterclockwise)
{
    float angle2, angle1, r, x, y;
    opStackPopNumber(&angle2);
    opStackPopNumber(&angle1);
    opStackPopNumber(&r);
    opStackPopTwoNumbers(&x, &y);
    arcAppend(x, y, r, angle1, angle2, counterclockwise, &gstate->path);
}

void arcToOperator(bool pushTangents)
{
    float r, x1, y1, x2, y2;
    opStackPopNumber(&r);
    opStackPopTwoNumbers(&x2, &y2);
    opStackPopTwoNumbers(&x1, &y1);
    currentPointRequire();
    FloatPoint p0;
    // The current point is kept in device space, while the corner is worked out in user space with
    // the operands.
    ctmInverseTransform(gstate->currentPoint.x, gstate->currentPoint.y, &p0);
    FloatPoint t1, t2;
    arcToBuild(p0.x, p0.y, x1, y1, x2, y2, r, &t1, &t2, kPathProcs, gstate->ctm, &gstate->path);
    if (pushTangents) {
        opStackPushPoint(t1.x, t1.y);
        opStackPushPoint(t2.x, t2.y);
    }
}

} // namespace

void arcOp() { arcOperator(1); }

void arcnOp() { arcOperator(0); }

void arctoOp() { arcToOperator(true); }

void arctOp() { arcToOperator(false); }
