/*
 * Implements shared, copy-on-write path records, the PostScript operators that build, read and
 * transform the current path, and the operators for the line parameters of the graphics state. A
 * record points to a counted holder, of segments or of four corners, and may carry a counted
 * device region cached for its shape. The construction operators call pathPrepareAppend before
 * they append, which converts the record to segments, unshares its store and drops what was cached
 * for the old shape. Coordinates are transformed to device space on the way in and back through
 * the inverse CTM on the way out, and gstate->currentPoint mirrors the end of the current path.
 * pathOpsInit has to run at stage 0 before a holder can be taken.
 */
#include "interp/graphics/pathOps.h"
#include "interp/graphics/stroke.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/pool.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/device/region.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathWalk.h"

namespace {

// Pools for the small counted records behind a path. The segment stores are not among them: they
// are freed through pathSegmentsFree when their holder's count reaches zero.
struct HolderPools {
    PoolRecord* segments = nullptr;
    PoolRecord* quads = nullptr;
    PoolRecord* regions = nullptr;
    PoolRecord* charpathTargets = nullptr;
    SegmentHolder* spare = nullptr; // one released segment holder kept ready
};
HolderPools holders;
CharpathShowProc charpathShow = nullptr;

SegmentHolder* takeSegmentHolder()
{
    SegmentHolder* h = spareOrPoolGet(holders.spare, holders.segments, true);
    // A recycled holder still has its last user's contents, so it is zeroed here. The new holder
    // therefore has no store yet, and code that reads appender.store has to expect null.
    std::memset(h, 0, sizeof *h);
    h->refCount = 1;
    return h;
}

void giveSegmentHolder(SegmentHolder* h) { spareOrPoolPut(holders.spare, holders.segments, h); }

// Reads the first word of the holder whatever its kind, so each holder type that pathRetain can
// meet must keep its refCount first.
std::uint32_t* holderCount(const PathRecord* path) { return arenaAt<std::uint32_t>(path->holder); }

PathRecord* currentPath() { return &gstate->path; }

bool hasSegments(const PathRecord* path)
{
    // pathStoreOf gives null for a record that is not of the segment kind and for a holder that
    // has no store yet; both count as having no segments.
    const SegmentStore* s = pathStoreOf(path);
    return s && s->segmentCount > 0;
}

// Only the current path is mirrored in the graphics state. Appending to another record, such as a
// charpath target, leaves gstate->currentPoint alone.
void noteCurrentPoint(PathRecord* path, float x, float y)
{
    if (path == currentPath())
        gstate->currentPoint = FloatPoint{x, y};
}

// Rereads the current point from the path's appender, for operations that move it in ways the
// caller cannot easily compute. Without a segment holder the old value stays.
void refreshCurrentPoint()
{
    if (SegmentAppender* a = pathAppenderOf(currentPath()))
        pathCurrentPoint(a, &gstate->currentPoint);
}

} // namespace

// ---- Path records --------------------------------------------------------------------------

bool pathIsEmpty(const PathRecord* path)
{
    // A segment path can own a holder and still be empty, so its segment count is tested too. For
    // the other kinds having a holder is enough.
    if (!path->holder)
        return true;
    if (path->kind == kPathSegments)
        return !hasSegments(path);
    return false;
}

// A segment path with contents keeps its box in the store, where sharers see the same one; other
// kinds, and a segment path without segments, use the box in the record itself.
FloatBox pathBBox(const PathRecord* path)
{
    if (path->kind != kPathSegments)
        return path->box;
    if (hasSegments(path))
        return pathStoreOf(path)->box;
    return path->box;
}

void pathRecordInit(PathRecord* path) { std::memset(path, 0, sizeof *path); }

void pathRegionRelease(PathRecord* path)
{
    auto* r = arenaAt<PathRegionRef>(path->region);
    // The link is cleared before the count is examined, so the record no longer refers to the
    // region while the hook and the free run.
    path->region = 0;
    if (!r)
        return;
    r->refCount -= 1;
    if (r->refCount == 0) {
        regionRecord* chain = arenaAt<regionRecord>(r->region);
        if (chain) {
            // The hook runs while the chain is still intact, so whoever remembers this region can
            // forget it before the memory goes.
            if (regionReleaseHook)
                regionReleaseHook(chain);
            regionFreeChain(chain);
        }
        poolPut(holders.regions, r);
    }
}

void pathRegionAttach(PathRecord* path, regionRecord* region, int rule)
{
    // The reference record is obtained before the old region is released. When the pool is
    // exhausted the path keeps its old region, and the new chain is freed here because the caller
    // has already handed it over.
    auto* r = static_cast<PathRegionRef*>(poolTryGet(holders.regions));
    if (!r) {
        regionFreeChain(region);
        raiseLimitCheck();
    }
    pathRegionRelease(path);
    r->refCount = 1;
    r->region = arenaOff(region);
    path->region = arenaOff(r);
    // The rule is remembered beside the region because the same outline can cover different areas
    // under the two fill rules.
    if (rule)
        path->flags |= kPathRegionEvenOdd;
    else
        path->flags &= ~kPathRegionEvenOdd;
}

regionRecord* pathRegionOf(const PathRecord* path)
{
    auto* r = arenaAt<PathRegionRef>(path->region);
    return r ? arenaAt<regionRecord>(r->region) : nullptr;
}

void (*regionReleaseHook)(regionRecord* region) = nullptr;

// Gives up this record's references and leaves it zeroed, which is an empty segment path. The
// store or corners go only with the last reference: with a count of 2, the other sharer keeps them
// and the count becomes 1.
void pathRelease(PathRecord* path)
{
    pathRegionRelease(path);
    if (path->holder) {
        switch (path->kind) {
        case kPathSegments: {
            auto* h = arenaAt<SegmentHolder>(path->holder);
            h->refCount -= 1;
            if (h->refCount == 0) {
                pathSegmentsFree(h->appender.store);
                giveSegmentHolder(h);
            }
            break;
        }
        case kPathQuad: {
            auto* h = arenaAt<QuadHolder>(path->holder);
            h->refCount -= 1;
            if (h->refCount == 0)
                poolPut(holders.quads, h);
            break;
        }
        default:
            // Intersections and deferred strokes are made by clipping and
            // stroking, which release their own.
            CantHappenForExport(kFatalPathKind);
        }
    }
    // Flags and box are wiped as well, so callers that want to keep any of them save them first,
    // as pathToSegments and pathTranslateDevice do.
    pathRecordInit(path);
}

void pathRetain(const PathRecord* path)
{
    if (path->holder)
        *holderCount(path) += 1;
    if (auto* r = arenaAt<PathRegionRef>(path->region))
        r->refCount += 1;
}

// The assignment overwrites dst without releasing it, so dst must not hold references of its own.
// Afterwards both records share one holder and one cached region, and each has to be released.
void pathCopy(PathRecord* dst, const PathRecord* src)
{
    *dst = *src;
    pathRetain(dst);
}

// Replaces the holder field without releasing what was there, so the record must have no holder on
// entry. Box, flags and region are left as they are.
void pathHolderNew(PathRecord* path)
{
    SegmentHolder* h = takeSegmentHolder();
    path->kind = kPathSegments;
    path->holder = arenaOff(h);
}

// Copy on write. With a count of 2, the store is duplicated into a new holder of count 1, the old
// count drops to 1, and the other sharer sees no change. A count of 1 needs no copy.
void pathMakePrivate(PathRecord* path)
{
    if (path->kind != kPathSegments || !path->holder)
        return;
    auto* old = arenaAt<SegmentHolder>(path->holder);
    if (old->refCount <= 1)
        return;
    // The copy and the new holder are both made before the old count is lowered, so an error
    // raised by either leaves the record with its valid shared holder.
    SegmentStore* copy = segmentStoreCopy(old->appender.store);
    SegmentHolder* h = takeSegmentHolder();
    segmentAppenderAttach(&h->appender, copy);
    // The start of the open subpath lives in the appender, not in the store, so it is carried over
    // by hand in both its float and fixed forms; a later closepath depends on it.
    h->appender.startX = old->appender.startX;
    h->appender.startY = old->appender.startY;
    h->appender.startFX = old->appender.startFX;
    h->appender.startFY = old->appender.startFY;
    old->refCount -= 1;
    path->holder = arenaOff(h);
}

// Converts a quadrilateral into the equivalent moveto, three linetos and closepath. Segment paths
// return untouched, even when they have no holder, so callers must still allow for a null store.
void pathToSegments(PathRecord* path)
{
    switch (path->kind) {
    case kPathSegments:
        return;
    case kPathQuad: {
        FloatPoint c[4];
        // Corners and flags are saved before pathRelease, which may put the holder back in its
        // pool and zeroes the record.
        std::memcpy(c, arenaAt<QuadHolder>(path->holder)->corners, sizeof c);
        std::uint8_t rectBits = path->flags & (kPathIsRect | kPathRectKnown);
        std::uint8_t kept = path->flags & kPathProtected;
        pathRelease(path);
        pathHolderNew(path);
        SegmentAppender* a = pathAppenderOf(path);
        pathMoveTo(c[0].x, c[0].y, a);
        for (int i = 1; i < 4; ++i)
            pathLineTo(c[i].x, c[i].y, a);
        pathClosePath(a);
        // The shape has not changed, so what was known about it being a rectangle still holds, and
        // so does the protection. The region bit is not restored because pathRelease dropped the
        // region.
        path->flags = std::uint8_t(kept | rectBits);
        return;
    }
    default:
        CantHappenForExport(kFatalPathKind);
    }
}

// Makes the record ready for a change: segment kind, a holder of its own, no cached region and no
// rectangle knowledge. The conversion comes first because pathMakePrivate ignores other kinds, and
// without the unsharing an append would show up in saved copies of the path.
void pathPrepareAppend(PathRecord* path, bool needCurrentPoint)
{
    pathToSegments(path);
    if (!path->holder)
        pathHolderNew(path);
    else
        pathMakePrivate(path);
    // This test comes before the region and flags are dropped, so a nocurrentpoint error leaves
    // those caches in place for a path whose shape did not change.
    if (needCurrentPoint && !hasSegments(path))
        raiseNoCurrentPoint();
    pathRegionRelease(path);
    path->flags &= ~(kPathIsRect | kPathRectKnown);
}

void pathQuadSet(PathRecord* path, const FloatPoint corners[4])
{
    // The new holder is filled before the old contents are released, so if the pool raises an
    // error the path still has its old shape.
    auto* h = static_cast<QuadHolder*>(poolGet(holders.quads));
    h->refCount = 1;
    std::memcpy(h->corners, corners, sizeof h->corners);
    pathRelease(path);
    path->kind = kPathQuad;
    path->holder = arenaOff(h);
    // The first corner starts the box afresh and the other three extend it, so the box is right
    // for corners in any order or rotation.
    for (int i = 0; i < 4; ++i)
        bboxAddPoint(corners[i], &path->box, i == 0);
}

// Moves the segments of src to the end of dst and leaves src empty on both normal returns, so the
// caller may release src again without harm.
void pathAppendPath(PathRecord* src, PathRecord* dst)
{
    pathToSegments(src);
    // pathAppend is handed the source's appender too, so src is unshared first to keep other
    // holders of that store out of the operation.
    pathMakePrivate(src);
    if (pathIsEmpty(src)) {
        pathRelease(src);
        return;
    }
    pathRegionRelease(src);
    // Protection describes segments, and an empty destination has none left to protect. The flag
    // is cleared here and set again below only if the incoming segments carry it.
    if (pathIsEmpty(dst))
        dst->flags &= ~kPathProtected;
    pathPrepareAppend(dst, false);
    pathAppend(pathAppenderOf(src), pathAppenderOf(dst), 0);
    if (src->flags & kPathProtected)
        dst->flags |= kPathProtected;
    pathRelease(src);
}

// Shifts a path by a device-space offset. A quadrilateral stays one, with its corners rebuilt,
// while a segment path is unshared first so that copies in saved states do not move.
void pathTranslateDevice(PathRecord* path, float dx, float dy)
{
    if ((dx == 0.0f && dy == 0.0f) || pathIsEmpty(path))
        return;
    if (path->kind == kPathQuad) {
        FloatPoint c[4];
        std::memcpy(c, arenaAt<QuadHolder>(path->holder)->corners, sizeof c);
        for (FloatPoint& p : c)
            p = FloatPoint{p.x + dx, p.y + dy};
        // pathQuadSet resets the record, and a pure shift cannot change whether the shape is a
        // rectangle or protected, so the flags are put back afterwards.
        std::uint8_t flags = path->flags;
        pathQuadSet(path, c);
        path->flags = flags;
        return;
    }
    pathPrepareAppend(path, false);
    SegmentAppender* a = pathAppenderOf(path);
    SegmentStore* s = a->store;
    bool wasFixed = s->fixed != 0;
    float sx = a->startX, sy = a->startY;
    // The subpath start is kept in whichever number form the store uses. It is brought to float
    // here so that the offset can be added in one way for both.
    if (wasFixed) {
        fixedToFloat(a->startFX, &sx);
        fixedToFloat(a->startFY, &sy);
    }
    pathTranslate(s, FloatPoint{dx, dy});
    sx += dx;
    sy += dy;
    // The form is tested again rather than taken from wasFixed, because translation may change how
    // the store holds its numbers. A start read from startFX goes back to startX if the store is
    // now float.
    if (s->fixed) {
        a->startFX = pflttofix(sx);
        a->startFY = pflttofix(sy);
    } else {
        a->startX = sx;
        a->startY = sy;
    }
    if (path == currentPath())
        refreshCurrentPoint();
}

void pathMoveToDevice(float x, float y, PathRecord* path)
{
    pathPrepareAppend(path, false);
    pathMoveTo(x, y, pathAppenderOf(path));
    noteCurrentPoint(path, x, y);
}

void pathLineToDevice(float x, float y, PathRecord* path)
{
    pathPrepareAppend(path, true);
    pathLineTo(x, y, pathAppenderOf(path));
    noteCurrentPoint(path, x, y);
}

void pathCurveToDevice(float x1, float y1, float x2, float y2, float x3, float y3, PathRecord* path)
{
    pathPrepareAppend(path, true);
    pathCurveTo(x1, y1, x2, y2, x3, y3, pathAppenderOf(path));
    noteCurrentPoint(path, x3, y3);
}

void pathClose(PathRecord* path)
{
    // Closing an empty path does nothing and raises no error. The conversion has to come first,
    // since hasSegments reports false for a quadrilateral.
    pathToSegments(path);
    if (!hasSegments(path))
        return;
    pathPrepareAppend(path, false);
    SegmentAppender* a = pathAppenderOf(path);
    pathClosePath(a);
    // After a close the current point is the start of the closed subpath, not the last point
    // appended, so it is reread from the path.
    if (path == currentPath())
        pathCurrentPoint(a, &gstate->currentPoint);
}

void currentPointRequire()
{
    PathRecord* p = currentPath();
    pathToSegments(p);
    if (!hasSegments(p))
        raiseNoCurrentPoint();
    refreshCurrentPoint();
}

void newPath()
{
    pathRelease(currentPath());
    gstate->currentPoint = FloatPoint{0.0f, 0.0f};
}

void userPathBBoxMap(const Matrix& matrix, const FloatBox& user, FloatBox* device)
{
    // Equal edges pass, so a box with no width or height is accepted; only a maximum below its
    // minimum is refused.
    if (user.xmax < user.xmin || user.ymax < user.ymin)
        raiseRangeCheck();
    const FloatPoint corners[4] = {
        {user.xmin, user.ymin}, {user.xmax, user.ymin}, {user.xmax, user.ymax}, {user.xmin, user.ymax}};
    FloatBox box{};
    // All four corners are mapped because a rotating or skewing matrix can make any of them an
    // extreme. Under the identity, a user box from (0, 0) to (10, 20) comes out as (-1, -1) to
    // (11, 21).
    for (int i = 0; i < 4; ++i) {
        FloatPoint p;
        matrixTransformPoint(corners[i].x, corners[i].y, matrix, &p);
        requireFinitePoint(p);
        bboxAddPoint(p, &box, i == 0);
    }
    *device = FloatBox{box.xmin - 1.0f, box.ymin - 1.0f, box.xmax + 1.0f, box.ymax + 1.0f};
}

void pathBoundsSet(const FloatBox& device)
{
    PathRecord* path = currentPath();
    // The box belongs to the store, so a store shared with a saved state is
    // copied first.
    pathPrepareAppend(path, false);
    SegmentAppender* a = pathAppenderOf(path);
    // A holder just made by pathPrepareAppend has no store, and the box needs one to live in.
    if (!a->store)
        a->store = segmentStoreNew();
    SegmentStore* s = a->store;
    // Only on a path with neither segments nor earlier bounds does the first corner replace the
    // box. Otherwise the box grows: bounds of 0 to 10 followed by 5 to 20 give 0 to 20.
    bool start = !a->bounded && s->segmentCount == 0;
    a->bounded = 1;
    bboxAddPoint(FloatPoint{device.xmin, device.ymin}, &s->box, start ? 1 : 0);
    bboxAddPoint(FloatPoint{device.xmax, device.ymax}, &s->box, 0);
}

void pathOpsInit(int stage)
{
    if (stage != 0)
        return;
    // Clearing the structure also forgets the spare holder, which belongs to the previous pools.
    // charpathShow is reset as well, so charpathShowSet has to be called after this.
    holders = HolderPools{};
    holders.segments = poolCreate(sizeof(SegmentHolder), 0, 0, 0, 0);
    holders.quads = poolCreate(sizeof(QuadHolder), 0, 0, 0, 0);
    holders.regions = poolCreate(sizeof(PathRegionRef), 0, 0, 0, 0);
    holders.charpathTargets = poolCreate(sizeof(CharpathTarget), 0, 0, 0, 0);
    charpathShow = nullptr;
}

// ---- Construction operators -----------------------------------------------------------------

void newpathOp() { newPath(); }

namespace {

// moveto and lineto: the path is prepared before the operands are looked at.
void absoluteSegment(bool needCurrentPoint, void (*append)(float, float, SegmentAppender*))
{
    PathRecord* path = currentPath();
    // An empty path therefore makes lineto fail with nocurrentpoint even when the operands are
    // also bad, and leaves those operands on the stack.
    pathPrepareAppend(path, needCurrentPoint);
    float x, y;
    opStackPopTwoNumbers(&x, &y);
    FloatPoint d;
    ctmTransform(x, y, &d);
    append(d.x, d.y, pathAppenderOf(path));
    gstate->currentPoint = d;
}

} // namespace

void movetoOp() { absoluteSegment(false, pathMoveTo); }

void linetoOp() { absoluteSegment(true, pathLineTo); }

namespace {

// The relative operators take the current point from the path itself.
FloatPoint relativeStart()
{
    currentPointRequire();
    pathPrepareAppend(currentPath(), true);
    return gstate->currentPoint;
}

// Pops an offset, applies the CTM without its translation and adds the device point from. With a
// CTM that scales by 2 and from at (100, 100), the operands 5 0 give (110, 100).
FloatPoint relativePoint(FloatPoint from)
{
    float dx, dy;
    opStackPopTwoNumbers(&dx, &dy);
    FloatPoint d;
    matrixDeltaTransformCombine(dx, dy, gstate->ctm, from.x, from.y, &d);
    return d;
}

} // namespace

void rmovetoOp()
{
    // relativeStart is the argument, so it runs before relativePoint pops anything; a missing
    // current point is reported ahead of operand errors.
    FloatPoint d = relativePoint(relativeStart());
    pathMoveTo(d.x, d.y, pathAppenderOf(currentPath()));
    gstate->currentPoint = d;
}

void rlinetoOp()
{
    FloatPoint d = relativePoint(relativeStart());
    pathLineTo(d.x, d.y, pathAppenderOf(currentPath()));
    gstate->currentPoint = d;
}

void curvetoOp()
{
    PathRecord* path = currentPath();
    pathPrepareAppend(path, true);
    float x[3], y[3];
    // The last point is on top of the stack, so the points are popped from index 2 down. All six
    // numbers are read before anything is appended, so a bad operand adds no partial curve.
    for (int i = 2; i >= 0; --i)
        opStackPopTwoNumbers(&x[i], &y[i]);
    FloatPoint d[3];
    for (int i = 0; i < 3; ++i)
        ctmTransform(x[i], y[i], &d[i]);
    pathCurveTo(d[0].x, d[0].y, d[1].x, d[1].y, d[2].x, d[2].y, pathAppenderOf(path));
    gstate->currentPoint = d[2];
}

void rcurvetoOp()
{
    // All three offsets are taken from the same starting point rather than from each other, so
    // from is read once and reused.
    FloatPoint from = relativeStart();
    FloatPoint d[3];
    for (int i = 2; i >= 0; --i)
        d[i] = relativePoint(from);
    pathCurveTo(d[0].x, d[0].y, d[1].x, d[1].y, d[2].x, d[2].y, pathAppenderOf(currentPath()));
    gstate->currentPoint = d[2];
}

void closepathOp() { pathClose(currentPath()); }

// ---- Reading the path back ---------------------------------------------------------------------

void pathbboxOp()
{
    PathRecord* path = currentPath();
    if (pathIsEmpty(path))
        raiseNoCurrentPoint();
    FloatBox box = pathBBox(path);
    if (path->kind == kPathSegments) {
        const SegmentAppender* a = pathAppenderOf(path);
        FloatBox trimmed;
        // A lone moveto at the end is left out of the box when the path allows it. With explicit
        // bounds from setbbox the stored box is reported as it is.
        if (!a->bounded && pathBBoxWithoutTrailingMove(a, &trimmed))
            box = trimmed;
    }
    Matrix inverse;
    matrixInvert(gstate->ctm, &inverse);
    const FloatPoint corners[4] = {{box.xmin, box.ymin}, {box.xmax, box.ymin}, {box.xmax, box.ymax}, {box.xmin, box.ymax}};
    FloatBox user{};
    // The device box is mapped back corner by corner, so under a rotated CTM the result encloses
    // the device box and can be larger than the path's tight bounds in user space.
    for (int i = 0; i < 4; ++i) {
        FloatPoint p;
        matrixTransformPoint(corners[i].x, corners[i].y, inverse, &p);
        requireFinitePoint(p);
        bboxAddPoint(p, &user, i == 0);
    }
    opStackPushReal(user.xmin);
    opStackPushReal(user.ymin);
    opStackPushReal(user.xmax);
    opStackPushReal(user.ymax);
}

namespace {

// State handed through pathWalk's client pointer. stopped tells a procedure that did not complete
// apart from an error raised by the walk itself.
struct ForallWalk {
    PSObject move, line, curve, close;
    Matrix inverse;
    bool stopped = false;
};

void forallRun(ForallWalk* w, const PSObject& proc)
{
    if (interpExecute(proc) != 0) {
        // A procedure that did not complete ends the walk.
        w->stopped = true;
        // The error is raised only to unwind out of pathWalk. pathforallOp sees stopped and does
        // not pass it on, so the limitcheck never reaches the program.
        raisePSError(kErrCodeLimitCheck);
    }
}

// The walk delivers each coordinate as the bit pattern of a float, so it is reinterpreted here
// rather than converted from an integer.
void forallPush(ForallWalk* w, std::uint32_t x, std::uint32_t y)
{
    FloatPoint p;
    matrixTransformPoint(std::bit_cast<float>(x), std::bit_cast<float>(y), w->inverse, &p);
    opStackPushPoint(p.x, p.y);
}

void forallMove(std::uint32_t x, std::uint32_t y, void* c)
{
    auto* w = static_cast<ForallWalk*>(c);
    forallPush(w, x, y);
    forallRun(w, w->move);
}

void forallLine(std::uint32_t x, std::uint32_t y, void* c)
{
    auto* w = static_cast<ForallWalk*>(c);
    forallPush(w, x, y);
    forallRun(w, w->line);
}

void forallCurve(const std::uint32_t* p, void* c)
{
    auto* w = static_cast<ForallWalk*>(c);
    for (int i = 0; i < 3; ++i)
        forallPush(w, p[2 * i], p[2 * i + 1]);
    forallRun(w, w->curve);
}

void forallClose(void* c)
{
    auto* w = static_cast<ForallWalk*>(c);
    forallRun(w, w->close);
}

} // namespace

void pathforallOp()
{
    ForallWalk w;
    // The procedures are popped in reverse of the operand order move, line, curve, close.
    opStackPopProc(&w.close);
    opStackPopProc(&w.curve);
    opStackPopProc(&w.line);
    opStackPopProc(&w.move);
    PathRecord* current = currentPath();
    // Protected outlines may be painted but not read back, so the test comes before any point is
    // pushed.
    if (current->flags & kPathProtected)
        raiseInvalidAccessAlways();
    if (pathIsEmpty(current))
        return;
    // The walk reads a counted copy, so procedures may change the current
    // path as they like.
    PathRecord copy;
    // The extra reference makes pathMakePrivate copy the store as soon as a procedure appends to
    // the current path, so the walk goes on reading the old segments. Converting a quadrilateral
    // also affects only this copy.
    pathCopy(&copy, current);
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        pathToSegments(&copy);
        if (pathIsEmpty(&copy))
            return;
        // The inverse is taken once, so a procedure that changes the CTM does not alter the
        // coordinates of later segments.
        matrixInvert(gstate->ctm, &w.inverse);
        pathWalk(pathStoreOf(&copy), 0, nullptr, nullptr, forallMove, forallLine, forallCurve, forallClose, nullptr,
                 &w, nullptr, 0);
    });
    // Runs on the normal and the error way out, before anything is raised again, so the reference
    // is not leaked.
    pathRelease(&copy);
    if (raised && !w.stopped)
        frame.reraise();
    // An exit from a procedure ends only this loop and is cleared here. Other stop codes remain
    // set for the enclosing interpreter to act on.
    if (w.stopped && interpGetError() == kStopCodeExit)
        interpSetError(0);
}

void flattenpathOp()
{
    PathRecord* current = currentPath();
    pathToSegments(current);
    if (!hasSegments(current))
        return;
    PathRecord flat;
    // The result is built in a separate record, so an error halfway through leaves the current
    // path whole and only the partial result is released.
    pathRecordInit(&flat);
    ErrorFrame frame;
    if (frame.protect([&] {
            pathHolderNew(&flat);
            pathFlatten(pathStoreOf(current), gstate->flatness, pathAppenderOf(&flat), nullptr);
        })) {
        pathRelease(&flat);
        frame.reraise();
    }
    // Protection carries over to the flattened outline. After the assignment below, the current
    // path owns flat's only reference, so flat must not be released.
    flat.flags = current->flags & kPathProtected;
    pathRelease(current);
    *current = flat;
    refreshCurrentPoint();
}

void reversepathOp()
{
    PathRecord* current = currentPath();
    pathToSegments(current);
    if (!hasSegments(current))
        return;
    // Reversal works in place, so the store has to be unshared and the cached region dropped
    // before it starts.
    pathPrepareAppend(current, false);
    pathReverse(pathAppenderOf(current));
    refreshCurrentPoint();
}

void charpathShowSet(CharpathShowProc proc) { charpathShow = proc; }

void charpathOp()
{
    GraphicsContextRecord* c = graphicsContext;
    // The enclosing target is saved so that a charpath run from within another one, for instance
    // by a glyph procedure, can hand collection back when it ends.
    ArenaOffset outer = c->charpathTarget;
    auto* target = static_cast<CharpathTarget*>(poolGet(holders.charpathTargets));
    pathRecordInit(&target->path);
    target->stroke = 0;
    c->charpathTarget = arenaOff(target);
    // Accumulation stays on after this charpath exactly when an outer one
    // is still collecting.
    auto finish = [&] {
        // Runs on success and on error. After success the target path is already empty, because
        // pathAppendPath released it, and releasing it again does nothing.
        pathRelease(&target->path);
        poolPut(holders.charpathTargets, target);
        c->charpathTarget = outer;
        if (outer)
            gstate->flags |= kGsPathAccumulate;
        else
            gstate->flags &= ~kGsPathAccumulate;
    };
    ErrorFrame frame;
    if (frame.protect([&] {
            gstate->flags |= kGsPathAccumulate;
            // The boolean lies above the string on the stack, so it is popped first.
            target->stroke = opStackPopBool() ? 1 : 0;
            PSObject string;
            opStackPopString(&string);
            if (charpathShow)
                charpathShow(string, target);
            else
                currentPointRequire();
            currentPointRequire();
            // The target ends with a moveto at the current point, so it is not empty even when no
            // outlines were added, and the joined path ends where the current point stood.
            pathMoveToDevice(gstate->currentPoint.x, gstate->currentPoint.y, &target->path);
            pathAppendPath(&target->path, currentPath());
            currentPointRequire();
        })) {
        finish();
        frame.reraise();
    }
    finish();
}

// ---- Line parameters -------------------------------------------------------------------------

void setlinewidthOp()
{
    float w;
    opStackPopNumber(&w);
    gstate->lineWidth = std::fabs(w);
    // strokeScale is reset both here and when stroke adjustment changes, so no value set under the
    // earlier settings stays in force.
    gstate->strokeScale = 0.0f;
    gsDependLineWritten();
}

void currentlinewidthOp()
{
    gsDependLineRead();
    opStackPushReal(gstate->lineWidth);
}

namespace {

// Caps and joins both take the values 0, 1 and 2. Checking here means a bad value raises
// rangecheck before the flags are touched.
std::uint32_t popLineStyle()
{
    std::uint16_t v = opStackPopIndex();
    if (v >= 3)
        raiseRangeCheck();
    return v;
}

} // namespace

void setlinecapOp()
{
    std::uint32_t cap = popLineStyle();
    // The cap sits in the lowest bits and needs no shift, unlike the join, so kGsCapMask has to
    // start at bit 0.
    gstate->flags = (gstate->flags & ~kGsCapMask) | cap;
    gsDependLineWritten();
}

void currentlinecapOp()
{
    gsDependLineRead();
    opStackPushInt(std::int32_t(gstate->flags & kGsCapMask));
}

void setlinejoinOp()
{
    std::uint32_t join = popLineStyle();
    gstate->flags = (gstate->flags & ~kGsJoinMask) | (join << kGsJoinShift);
    gsDependLineWritten();
}

void currentlinejoinOp()
{
    gsDependLineRead();
    opStackPushInt(std::int32_t((gstate->flags & kGsJoinMask) >> kGsJoinShift));
}

void setmiterlimitOp()
{
    float m;
    opStackPopNumber(&m);
    // Written as a negated comparison so that a NaN is refused along with values below 1; exactly
    // 1 is accepted.
    if (!(m >= 1.0f))
        raiseRangeCheck();
    gstate->miterLimit = m;
    gsDependLineWritten();
}

void currentmiterlimitOp()
{
    gsDependLineRead();
    opStackPushReal(gstate->miterLimit);
}

void setdashOp()
{
    gsDependLineWritten();
    float offset;
    opStackPopNumber(&offset);
    PSObject array;
    opStackPopArray(&array);
    if (!objectReadable(array))
        raiseInvalidAccess();
    // Called for its checks alone, as no output is asked for. Both this and the store check come
    // before the assignments, so a refused array leaves the old dash pattern in force.
    dashArrayRead(array, nullptr);
    vmStoreCheck(&array, nullptr);
    gstate->dashArray = array;
    gstate->dashOffset = offset;
}

void currentdashOp()
{
    gsDependLineRead();
    opStackPush(gstate->dashArray);
    opStackPushReal(gstate->dashOffset);
}

void setflatOp()
{
    float f;
    opStackPopNumber(&f);
    // Out-of-range values are clamped rather than refused: 0 becomes 0.2 and 500 becomes 100.
    if (f < kFlatnessMin)
        f = kFlatnessMin;
    else if (f > kFlatnessMax)
        f = kFlatnessMax;
    gstate->flatness = f;
}

void currentflatOp() { opStackPushReal(gstate->flatness); }

void setbboxOp()
{
    float urx, ury, llx, lly;
    // The upper right corner is on top of the stack, so it is popped before the lower left.
    opStackPopTwoNumbers(&urx, &ury);
    opStackPopTwoNumbers(&llx, &lly);
    FloatBox device;
    userPathBBoxMap(gstate->ctm, FloatBox{llx, lly, urx, ury}, &device);
    pathBoundsSet(device);
}

void setstrokeadjustOp()
{
    bool on = opStackPopBool();
    if (on)
        gstate->flags |= kGsStrokeAdjust;
    else
        gstate->flags &= ~kGsStrokeAdjust;
    gstate->strokeScale = 0.0f;
}

void currentstrokeadjustOp()
{
    gsDependLineRead();
    opStackPushBool((gstate->flags & kGsStrokeAdjust) != 0);
}
