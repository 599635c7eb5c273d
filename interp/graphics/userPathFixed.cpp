// The 16.16 walk of a user path being painted: integer user coordinates go
// through a classified fixed-point matrix, without float arithmetic per
// point for plain translations.  It is used only when its box agrees with
// the float one to within a quarter of a device unit.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/graphics/arcs.h"
#include "interp/graphics/userPath.h"

namespace {

// Sums are formed in 64 bits and pinned here, so a point beyond the 32-bit range lands on the edge
// instead of wrapping round to the opposite side of the device.
Fixed saturate(std::int64_t v)
{
    return Fixed(std::clamp<std::int64_t>(v, kSaturateLow, 0x7FFFFFFF));
}

// Only the linear part comes from fixedMatrixApply; the base is added here. An absolute point adds
// the translation, a relative one the current point, which is already in device space and so has
// the translation in it. With an identity matrix, a translation of 10.0 and a current x of 15.0,
// an x of 2 becomes 12.0 for moveto and 17.0 for rmoveto.
void mapFixed(const UserPathReader* r, Fixed x, Fixed y, bool absolute, Fixed* out)
{
    fixedMatrixApply(x, y, r->fixedMatrix, r->kind, out);
    const Fixed* base = absolute ? &r->fixedMatrix[4] : r->fixedCurrent;
    out[0] = saturate(std::int64_t(out[0]) + base[0]);
    out[1] = saturate(std::int64_t(out[1]) + base[1]);
}

// The edges themselves are accepted. Callers test before they change state or deliver anything, so
// a refused point leaves no trace of its own operator.
void requireInFixedBox(const UserPathReader* r, const Fixed* p)
{
    if (p[0] < r->fixedBox[0] || p[0] > r->fixedBox[2] || p[1] < r->fixedBox[1] || p[1] > r->fixedBox[3])
        raiseRangeCheck();
}

void deliverFixed(const UserPathReader* r, WalkPointProc proc, const Fixed* p)
{
    proc(fixedBits(p[0]), fixedBits(p[1]), r->client);
}

void setPoint(Fixed* to, const Fixed* from)
{
    to[0] = from[0];
    to[1] = from[1];
}

// A moveto is held back as pending until the first segment needs it, and is delivered here.
// Drawing with no current point raises typecheck.
void openFixed(UserPathReader* r)
{
    if (r->state == kUpStateNone)
        raiseTypeCheck();
    if (r->state == kUpStatePending) {
        deliverFixed(r, r->moveto, r->fixedStart);
        r->state = kUpStateOpen;
    }
}

// Only a subpath with segments gets endOpen. A moveto that is still pending is simply overwritten,
// so of two in a row just the second can reach the client.
void moveFixed(UserPathReader* r, const Fixed* p)
{
    if (r->state == kUpStateOpen)
        r->endOpen(r->client);
    r->state = kUpStatePending;
    setPoint(r->fixedStart, p);
    setPoint(r->fixedCurrent, p);
}

void lineFixed(UserPathReader* r, const Fixed* p)
{
    openFixed(r);
    deliverFixed(r, r->lineto, p);
    setPoint(r->fixedCurrent, p);
}

void curveFixed(UserPathReader* r, const Fixed* p1, const Fixed* p2, const Fixed* p3)
{
    openFixed(r);
    // The curve starts at the current point, which must stay put until the flattening is done;
    // only then does it move to p3.
    const Fixed q[8] = {r->fixedCurrent[0], r->fixedCurrent[1], p1[0], p1[1], p2[0], p2[1], p3[0], p3[1]};
    upFlattenFixed(r, q);
    setPoint(r->fixedCurrent, p3);
}

void closeFixed(UserPathReader* r)
{
    if (r->state == kUpStateNone)
        return;
    // Closing right after a moveto still delivers that point, so the client sees a one-point
    // subpath and not a closepath with no start.
    if (r->state == kUpStatePending)
        deliverFixed(r, r->moveto, r->fixedStart);
    r->closepath(r->client);
    // After a close the start point is pending again, so a lineto that follows without a moveto
    // opens a new subpath there and delivers the start once more.
    r->state = kUpStatePending;
    setPoint(r->fixedCurrent, r->fixedStart);
}

void endFixed(UserPathReader* r)
{
    // A moveto with nothing after it is still owed to the client, unless the flags ask for it to
    // be dropped. An open subpath gets its endOpen here because no later moveto will give it.
    if (r->state == kUpStatePending && !(r->flags & kUpDropTrailingMove))
        deliverFixed(r, r->moveto, r->fixedStart);
    else if (r->state == kUpStateOpen)
        r->endOpen(r->client);
    r->state = kUpStateNone;
}

// Arcs take floats: the points go over to the float state and come back.
void arcFixed(UserPathReader* r, int op, const float* a)
{
    pointFixedToFloat(r->fixedCurrent[0], r->fixedCurrent[1], &r->current);
    pointFixedToFloat(r->fixedStart[0], r->fixedStart[1], &r->start);
    // Copies taken after the conversion let the result be compared float with float. Converting
    // back unconditionally would lose low bits, since a float keeps 24 significant bits:
    // 0x40000001 would return as 0x40000000.
    const FloatPoint current = r->current, start = r->start;
    upArcRun(r, op, a);
    // Points the arc did not move keep their exact 16.16 values.
    FixedPoint f;
    if (r->current.x != current.x || r->current.y != current.y) {
        pointToFixed(r->current.x, r->current.y, &f);
        r->fixedCurrent[0] = f.x;
        r->fixedCurrent[1] = f.y;
    }
    if (r->start.x != start.x || r->start.y != start.y) {
        pointToFixed(r->start.x, r->start.y, &f);
        r->fixedStart[0] = f.x;
        r->fixedStart[1] = f.y;
    }
}

void dispatchFixed(UserPathReader* r, int op, const UserPathOperand* o)
{
    // Both forms of each operand are copied because lines and curves use the fixed one and arcs
    // the float one. An operator's operand count must not exceed six, the size of these arrays.
    Fixed a[6];
    float af[6];
    for (int i = 0; i < UserPathOperandCount[op]; ++i) {
        a[i] = o[i].fixed;
        af[i] = o[i].real;
    }
    Fixed p[3][2];
    switch (op) {
    case kUpMoveto:
    case kUpRmoveto:
        mapFixed(r, a[0], a[1], op == kUpMoveto, p[0]);
        requireInFixedBox(r, p[0]);
        moveFixed(r, p[0]);
        return;
    case kUpLineto:
    case kUpRlineto:
        mapFixed(r, a[0], a[1], op == kUpLineto, p[0]);
        requireInFixedBox(r, p[0]);
        lineFixed(r, p[0]);
        return;
    case kUpCurveto:
    case kUpRcurveto:
        // All three points are mapped and tested before curveFixed runs, so a bad control point
        // delivers no part of the curve. The current point has not moved yet, so the pairs of an
        // rcurveto are all relative to the same point.
        for (int i = 0; i < 3; ++i) {
            mapFixed(r, a[2 * i], a[2 * i + 1], op == kUpCurveto, p[i]);
            requireInFixedBox(r, p[i]);
        }
        curveFixed(r, p[0], p[1], p[2]);
        return;
    default:
        arcFixed(r, op, af);
        return;
    }
}

} // namespace

// Applies the linear part only; callers add entries 4 and 5 themselves. The kind must have been
// worked out from the same matrix, as each case ignores the entries it takes to be zero or one.
void fixedMatrixApply(Fixed x, Fixed y, const Fixed* m, int kind, Fixed* out)
{
    switch (kind) {
    case kUpKindIdentity:
        out[0] = x;
        out[1] = y;
        return;
    case kUpKindFlipY:
        out[0] = x;
        // The most negative 32-bit value has no positive counterpart, so the negation is done in
        // 64 bits.
        out[1] = saturate(-std::int64_t(y));
        return;
    case kUpKindScale:
        out[0] = fixmul(x, m[0]);
        out[1] = fixmul(y, m[3]);
        return;
    case kUpKindSwap:
        out[0] = fixmul(y, m[2]);
        out[1] = fixmul(x, m[1]);
        return;
    default:
        out[0] = saturate(std::int64_t(fixmul(x, m[0])) + fixmul(y, m[2]));
        out[1] = saturate(std::int64_t(fixmul(x, m[1])) + fixmul(y, m[3]));
        return;
    }
}

// Fills in the fixed matrix, its kind and the fixed box, which the fixed walk relies on, so this
// must answer 1 before userPathWalkFixed is used. After a 0 the fixed box may be only partly
// written.
int fixedWalkPrepare(UserPathReader* r)
{
    if (r->flags & kUpPacked)
        return 0;
    const Matrix& m = r->matrix;
    const float v[6] = {m.a, m.b, m.c, m.d, m.tx, m.ty};
    for (int i = 0; i < 6; ++i)
        r->fixedMatrix[i] = pflttofix(v[i]);
    // The class is chosen from the float entries, not the rounded ones, so a tiny non-zero b or c
    // still selects the general case. The translation plays no part in it.
    if (m.b == 0.0f && m.c == 0.0f)
        r->kind = m.a == 1.0f && m.d == 1.0f ? kUpKindIdentity
                  : m.a == 1.0f && m.d == -1.0f ? kUpKindFlipY
                                                : kUpKindScale;
    else
        r->kind = m.a == 0.0f && m.d == 0.0f ? kUpKindSwap : kUpKindGeneral;
    // All four corners are mapped because a flip, swap or rotation can make a different one the
    // minimum or maximum.
    const float corners[4][2] = {{r->userBox.xmin, r->userBox.ymin},
                                 {r->userBox.xmax, r->userBox.ymin},
                                 {r->userBox.xmax, r->userBox.ymax},
                                 {r->userBox.xmin, r->userBox.ymax}};
    std::int64_t box[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        Fixed p[2];
        fixedMatrixApply(pflttofix(corners[i][0]), pflttofix(corners[i][1]), r->fixedMatrix, r->kind, p);
        std::int64_t x = std::int64_t(p[0]) + r->fixedMatrix[4], y = std::int64_t(p[1]) + r->fixedMatrix[5];
        if (i == 0 || x < box[0])
            box[0] = x;
        if (i == 0 || y < box[1])
            box[1] = y;
        if (i == 0 || x > box[2])
            box[2] = x;
        if (i == 0 || y > box[3])
            box[3] = y;
    }
    // The margin is one device unit, 1.0 in 16.16. The float box has to carry a similar margin for
    // the comparison below to succeed.
    box[0] -= 0x10000;
    box[1] -= 0x10000;
    box[2] += 0x10000;
    box[3] += 0x10000;
    const float fb[4] = {r->deviceBox.xmin, r->deviceBox.ymin, r->deviceBox.xmax, r->deviceBox.ymax};
    for (int i = 0; i < 4; ++i) {
        r->fixedBox[i] = saturate(box[i]);
        // 0x4000 is 0.25. If the fixed edge is 99.0, a float edge of 99.2 passes with a difference
        // of 0x3333, while 99.25 gives exactly 0x4000 and is refused.
        if (std::llabs(std::int64_t(r->fixedBox[i]) - pflttofix(fb[i])) >= 0x4000)
            return 0;
    }
    return 1;
}

void userPathWalkFixed(UserPathReader* r)
{
    // The float current point seeds both the current and the start point. The callbacks and the
    // prepared matrix must already be in the reader, and endFixed must come last to settle a
    // pending moveto or an open subpath.
    FixedPoint c;
    pointToFixed(r->current.x, r->current.y, &c);
    r->fixedCurrent[0] = r->fixedStart[0] = c.x;
    r->fixedCurrent[1] = r->fixedStart[1] = c.y;
    userPathRun(r, dispatchFixed, closeFixed, 1);
    endFixed(r);
}
