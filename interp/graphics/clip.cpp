// Clipping and the view clip (see clip.h).
#include "interp/graphics/clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/quadFill.h"
#include "interp/graphics/scanFill.h"

namespace {

// One node type serves two places: the view clip in force, and the copies kept for open saves,
// which are chained through next with the newest first. level is set on the saved copies only and
// tells which restore takes them back.
struct ViewClipNode {
    ViewClipNode* next;
    std::int32_t rule;
    std::int32_t level;
    PathRecord path;
};

// The two region addresses are the key. result is the intersection; it is freed with the entry
// only when owns is set, because otherwise it is one of the two key regions and belongs to that
// path.
struct ClipCacheEntry {
    regionRecord* viewRegion;
    regionRecord* clipRegion;
    regionRecord* result;
    bool isRect;
    bool owns;
    FloatBox box;
};

// Most recently used first.
ClipCacheEntry cache[kClipCacheSize];
std::int32_t cacheCount = 0;

ViewClipNode* currentView() { return graphicsContext ? arenaAt<ViewClipNode>(graphicsContext->viewClip) : nullptr; }

void entryDrop(std::int32_t i)
{
    if (cache[i].owns)
        regionFreeChain(cache[i].result);
    std::memmove(&cache[i], &cache[i + 1], sizeof(ClipCacheEntry) * std::size_t(cacheCount - i - 1));
    cacheCount -= 1;
}

void cacheDropRegion(regionRecord* region)
{
    // Runs downwards because entryDrop closes the gap by shifting later entries, so going upwards
    // would step over the one that moved into place.
    for (std::int32_t i = cacheCount - 1; i >= 0; --i)
        if (cache[i].clipRegion == region || cache[i].viewRegion == region)
            entryDrop(i);
}

FloatBox regionFloatBox(const regionRecord* r)
{
    Box32 b;
    regionBounds(r, &b);
    if (b.x1 <= b.x0 || b.y1 <= b.y0)
        return FloatBox{0, 0, 0, 0};
    return FloatBox{float(b.x0), float(b.y0), float(b.x1), float(b.y1)};
}

// True for a single record holding one trapezoid whose left and right sides are both vertical.
bool regionOneRect(const regionRecord* r)
{
    if (!r || r->next || r->count != 1 || r->kind != kRegionTraps)
        return false;
    const Trapezoid& t = regionItems<Trapezoid>(r)[0];
    return t.left.first == t.left.last && t.right.first == t.right.last;
}

int pathRule(const PathRecord* p) { return (p->flags & kPathRegionEvenOdd) ? 1 : 0; }

// A path's segments as a store the caller frees (quadrilaterals) or the
// path's own store (*owned false).
SegmentStore* pathSegmentsView(const PathRecord* path, bool* owned)
{
    *owned = false;
    if (path->kind == kPathSegments)
        return pathStoreOf(path);
    // Not a segment path, so it is taken as a quadrilateral and its four corners are written out
    // as a closed outline. Callers rule out empty paths first.
    const QuadHolder* q = arenaAt<QuadHolder>(path->holder);
    SegmentAppender a;
    segmentAppenderClear(&a);
    pathMoveTo(q->corners[0].x, q->corners[0].y, &a);
    for (int i = 1; i < 4; ++i)
        pathLineTo(q->corners[i].x, q->corners[i].y, &a);
    pathClosePath(&a);
    *owned = true;
    return a.store;
}

bool endsInMoveTo(const SegmentStore* s)
{
    // Trailing tag blocks may be empty, so the last block with a tag in it decides.
    const TagBlock* last = nullptr;
    for (const TagBlock* b = s->firstTags; b; b = b->next)
        if (b->count > 0)
            last = b;
    return last && last->tags[last->count - 1] == kTagMoveTo;
}

void restoreHook(int phase, const RestoreNotice* notice);

} // namespace

// Returns the path's region under the given rule, making and attaching it when there is none or it
// was made under the other rule. The region belongs to the path, so callers must not free it.
regionRecord* pathRecordRegion(PathRecord* path, int rule)
{
    if (path->region && pathRule(path) == rule)
        return pathRegionOf(path);
    regionRecord* r = nullptr;
    if (pathIsEmpty(path)) {
        r = pathToRegion(nullptr, nullptr, rule, 0);
    } else {
        bool owned;
        SegmentStore* s = pathSegmentsView(path, &owned);
        ErrorFrame frame;
        // protect returns true when the body raised an error; the temporary outline is then freed
        // before the error goes on.
        if (frame.protect([&] { r = pathToRegion(s, &gstate->flatness, rule, 0); })) {
            if (owned)
                pathSegmentsFree(s);
            frame.reraise();
        }
        if (owned)
            pathSegmentsFree(s);
    }
    regionReleaseRuns(r);
    // The rectangle bits are read before the attach and put back after it, so an answer already
    // found survives the new region.
    std::uint8_t rect = path->flags & (kPathIsRect | kPathRectKnown);
    pathRegionAttach(path, r, rule);
    path->flags = std::uint8_t((path->flags & ~(kPathIsRect | kPathRectKnown)) | rect);
    return r;
}

bool pathRecordIsRectangle(PathRecord* path)
{
    // The answer is kept in two bits, one for known and one for the result, so a no is remembered
    // as well as a yes. An attached region is asked first, then the corners or the segments.
    if (path->flags & kPathRectKnown)
        return (path->flags & kPathIsRect) != 0;
    bool rect = false;
    if (regionRecord* r = pathRegionOf(path)) {
        rect = regionOneRect(r);
    } else if (path->kind == kPathQuad) {
        const FloatPoint* c = arenaAt<QuadHolder>(path->holder)->corners;
        // The two lines cover a first side that is vertical and one that is horizontal. Corners
        // (0,0), (10,0), (10,5), (0,5) pass the second.
        rect = (c[0].x == c[1].x && c[1].y == c[2].y && c[2].x == c[3].x && c[3].y == c[0].y) ||
               (c[0].y == c[1].y && c[1].x == c[2].x && c[2].y == c[3].y && c[3].x == c[0].x);
    } else if (path->kind == kPathSegments && !pathIsEmpty(path)) {
        rect = pathIsRectangle(pathStoreOf(path)) != 0;
    }
    path->flags |= kPathRectKnown;
    if (rect)
        path->flags |= kPathIsRect;
    else
        path->flags &= ~kPathIsRect;
    return rect;
}

namespace {

// The cache entry of the current pair (made when missing), or null
// without a view clip.
ClipCacheEntry* currentEntry()
{
    ViewClipNode* v = currentView();
    // The view clip plays no part while the cache device flag is set, and an empty clip needs no
    // intersection. The callers then use the clip path's own region.
    if (!v || (gstate->flags & kGsCacheDevice) || pathIsEmpty(&gstate->clip))
        return nullptr;
    regionRecord* clipRegion = pathRecordRegion(&gstate->clip, pathRule(&gstate->clip));
    regionRecord* viewRegion = pathRecordRegion(&v->path, v->rule);
    for (std::int32_t i = 0; i < cacheCount; ++i) {
        // Matching by address works only because cacheDropRegion removes an entry when either of
        // its regions goes.
        if (cache[i].clipRegion == clipRegion && cache[i].viewRegion == viewRegion) {
            if (i > 0) {
                ClipCacheEntry e = cache[i];
                std::memmove(&cache[1], &cache[0], sizeof(ClipCacheEntry) * std::size_t(i));
                cache[0] = e;
            }
            return &cache[0];
        }
    }
    if (cacheCount == kClipCacheSize)
        entryDrop(kClipCacheSize - 1);
    // The entry is built in a local and stored at the end, so an error on the way leaves no
    // half-made entry in the cache.
    ClipCacheEntry e{viewRegion, clipRegion, nullptr, false, false, FloatBox{0, 0, 0, 0}};
    FloatBox vb = regionFloatBox(viewRegion), cb = regionFloatBox(clipRegion);
    int relation = bboxRelationFloat(vb, cb);
    bool clipRect = pathRecordIsRectangle(&gstate->clip), viewRect = pathRecordIsRectangle(&v->path);
    // Nothing in common: an empty region stands for the result. It is marked as a rectangle, so
    // clipIsRectangle tests for emptiness separately.
    if (regionChainEmpty(viewRegion) || regionChainEmpty(clipRegion) || relation == 1) {
        e.result = regionInit(regionAllocOrFail(), nullptr);
        e.result->kind = kRegionTraps;
        e.owns = true;
        e.isRect = true;
    } else if (relation == 0 && clipRect) {
        e.result = viewRegion;
        e.box = vb;
        e.isRect = viewRect;
    } else if (viewRect && bboxRelationFloat(cb, vb) == 0) {
        e.result = clipRegion;
        e.box = cb;
        e.isRect = clipRect;
    } else {
        // The general case runs the region algebra. The new region belongs to the entry.
        regionRecord* r = regionEnumerateLocked(viewRegion, clipRegion, nullptr, 0);
        if (!r)
            raiseLimitCheck();
        regionReleaseRuns(r);
        e.result = r;
        e.owns = true;
        e.box = regionFloatBox(r);
        e.isRect = regionOneRect(r);
    }
    // There is room for the shift because a full cache gave up its last entry above.
    std::memmove(&cache[1], &cache[0], sizeof(ClipCacheEntry) * std::size_t(cacheCount));
    cache[0] = e;
    cacheCount += 1;
    return &cache[0];
}

} // namespace

// Gives the region painting is limited to, or null when the clip is empty. It stays the property
// of the cache or of the clip path, so the caller must neither free it nor hold on to it across a
// change of either clip.
regionRecord* clipResultCurrent()
{
    if (pathIsEmpty(&gstate->clip))
        return nullptr;
    if (ClipCacheEntry* e = currentEntry())
        return e->result;
    return pathRecordRegion(&gstate->clip, pathRule(&gstate->clip));
}

FloatBox clipResultBounds()
{
    if (pathIsEmpty(&gstate->clip))
        return FloatBox{0, 0, 0, 0};
    if (ClipCacheEntry* e = currentEntry())
        return e->box;
    return regionFloatBox(pathRecordRegion(&gstate->clip, pathRule(&gstate->clip)));
}

bool clipIsRectangle()
{
    if (pathIsEmpty(&gstate->clip))
        return false;
    if (ClipCacheEntry* e = currentEntry())
        return e->isRect && !regionChainEmpty(e->result);
    return pathRecordIsRectangle(&gstate->clip);
}

std::int32_t clipCacheCount() { return cacheCount; }

// A new serial marks the clip as changed for whoever compares serials.
void clipSerialAdvance() { gstate->clipSerial = gstateClipSerialNext(); }

void clipIntersectPath(PathRecord* path, int rule)
{
    PathRecord* clip = &gstate->clip;
    // An empty clip cannot shrink further, and an empty path below makes the clip empty.
    if (pathIsEmpty(clip))
        return;
    if (pathIsEmpty(path)) {
        pathRelease(clip);
        return;
    }
    FloatBox pathBox = pathBBox(path);
    // A path wholly inside a rectangular clip is its own intersection, so its outline is kept
    // instead of being cut into trapezoids. A path that ends in a moveto does not qualify.
    if (pathRecordIsRectangle(clip) && path->kind == kPathSegments && !endsInMoveTo(pathStoreOf(path)) &&
        bboxRelationFloat(pathBox, regionFloatBox(pathRecordRegion(clip, pathRule(clip)))) == 0) {
        PathRecord copy;
        pathCopy(&copy, path);
        // The region and the rectangle bits that came with the copy are dropped, so both are
        // worked out afresh under this operator's rule.
        pathRegionRelease(&copy);
        copy.flags &= ~(kPathIsRect | kPathRectKnown);
        ErrorFrame frame;
        // The region is made on the copy while the old clip still stands; if that fails, the clip
        // is as it was.
        if (frame.protect([&] { pathRecordRegion(&copy, rule); })) {
            pathRelease(&copy);
            frame.reraise();
        }
        // A clip made from protected outlines stays protected.
        copy.flags |= clip->flags & kPathProtected;
        // The assignment hands the copy's storage over to the clip, so the copy is not released
        // afterwards.
        pathRelease(clip);
        *clip = copy;
        return;
    }
    // The intersection: regions by region algebra, segments as the
    // trapezoids of the exact intersection of the two fills.
    regionRecord* clipRegion = pathRecordRegion(clip, pathRule(clip));
    PathRecord made;
    pathRecordInit(&made);
    regionRecord* inter = nullptr;
    ErrorFrame frame;
    // Two layers of cleanup: the inner one frees the temporary outlines and the path's region, the
    // outer one frees the two results, inter and made. The clip itself is not replaced until both
    // have succeeded.
    if (frame.protect([&] {
            regionRecord* pathRegion = nullptr;
            bool ownedA, ownedB;
            SegmentStore* a = pathSegmentsView(path, &ownedA);
            SegmentStore* b = pathSegmentsView(clip, &ownedB);
            SegmentStore* normal = nullptr;
            auto freeStores = [&] {
                if (normal)
                    pathSegmentsFree(normal);
                if (ownedA)
                    pathSegmentsFree(a);
                if (ownedB)
                    pathSegmentsFree(b);
            };
            ErrorFrame inner;
            if (inner.protect([&] {
                    pathRegion = pathToRegion(a, &gstate->flatness, rule, 0);
                    inter = regionEnumerateLocked(clipRegion, pathRegion, nullptr, 0);
                    regionFreeChain(pathRegion);
                    // Cleared so that the error branch does not free the region a second time.
                    pathRegion = nullptr;
                    if (!inter)
                        raiseLimitCheck();
                    regionReleaseRuns(inter);
                    // With an empty region the exact outline is not computed at all, and made
                    // stays empty.
                    if (!regionChainEmpty(inter)) {
                        // An even-odd clip is first made of its own trapezoids.
                        const SegmentStore* other = b;
                        if (pathRule(clip) == 1) {
                            normal = pathIntersect(b, b, &gstate->flatness, 1, nullptr);
                            other = normal;
                        }
                        // No trapezoids from the clip means nothing to intersect; made stays empty
                        // and so does the clip in the end.
                        if (other) {
                            pathHolderNew(&made);
                            pathIntersect(a, other, &gstate->flatness, rule, pathAppenderOf(&made));
                        }
                    }
                })) {
                regionFreeChain(pathRegion);
                freeStores();
                inner.reraise();
            }
            freeStores();
        })) {
        regionFreeChain(inter);
        pathRelease(&made);
        frame.reraise();
    }
    // Protection on either outline passes to the result. It is read here because the release that
    // follows gives up the old clip.
    std::uint8_t prot = (clip->flags | path->flags) & kPathProtected;
    pathRelease(clip);
    // If either form of the result is empty the clip is left empty, so region and outline cannot
    // disagree about that.
    if (regionChainEmpty(inter) || pathIsEmpty(&made)) {
        regionFreeChain(inter);
        pathRelease(&made);
        return;
    }
    *clip = made;
    // The outline consists of trapezoids, so the region is attached under the nonzero rule
    // whatever rule the operator used.
    pathRegionAttach(clip, inter, 0);
    clip->flags |= prot;
}

void clipOp(int rule)
{
    // The serial moves on only after the intersection has succeeded. The current path is not
    // cleared.
    clipIntersectPath(&gstate->path, rule);
    clipSerialAdvance();
}

void clipPathOp()
{
    newPath();
    PathRecord* clip = &gstate->clip;
    // An empty clip yields a closed single point at the device origin, so the path and its current
    // point exist even then.
    if (pathIsEmpty(clip)) {
        pathMoveToDevice(0.0f, 0.0f, &gstate->path);
        pathClose(&gstate->path);
        gstate->currentPoint = FloatPoint{0.0f, 0.0f};
        return;
    }
    pathCopy(&gstate->path, clip);
    // The current path starts without the clip's region; one is made again if it is needed.
    pathRegionRelease(&gstate->path);
    // The current point is set by hand: the first corner for a quadrilateral, otherwise the point
    // the segments end at.
    if (gstate->path.kind == kPathQuad) {
        gstate->currentPoint = arenaAt<QuadHolder>(gstate->path.holder)->corners[0];
    } else if (SegmentAppender* a = pathAppenderOf(&gstate->path)) {
        pathCurrentPoint(a, &gstate->currentPoint);
    }
}

// Maps a user-space rectangle to the device and delivers it in up to four forms: box, corners,
// region and path. The region, the path and regionMade may each be null. The result tells whether
// the device shape counts as a rectangle.
bool rectTransformToDevice(const Matrix& m, float x, float y, float w, float h, FloatBox* box,
                           FloatPoint corners[4], PathRecord* path, bool* regionMade, regionRecord* region)
{
    FloatPoint p[4];
    matrixTransformPoint(x, y, m, &p[0]);
    matrixTransformPoint(x + w, y, m, &p[1]);
    matrixTransformPoint(x + w, y + h, m, &p[2]);
    matrixTransformPoint(x, y + h, m, &p[3]);
    // Scaling and quarter turns keep the sides parallel to the axes. The corners then come from
    // the box, so they start at the lowest x and y even when the matrix flips an axis or a size is
    // negative.
    bool aligned = (m.b == 0.0f && m.c == 0.0f) || (m.a == 0.0f && m.d == 0.0f);
    FloatBox b{p[0].x, p[0].y, p[0].x, p[0].y};
    for (const FloatPoint& q : p) {
        b.xmin = std::min(b.xmin, q.x);
        b.ymin = std::min(b.ymin, q.y);
        b.xmax = std::max(b.xmax, q.x);
        b.ymax = std::max(b.ymax, q.y);
    }
    *box = b;
    if (aligned) {
        corners[0] = {b.xmin, b.ymin};
        corners[1] = {b.xmax, b.ymin};
        corners[2] = {b.xmax, b.ymax};
        corners[3] = {b.xmin, b.ymax};
    } else {
        std::memcpy(corners, p, sizeof p);
    }
    const float lim = float(kRebaseDistance);
    // Coordinates beyond the limit get no region, since they must fit 16.16 numbers and a 16-bit
    // box. The caller learns this through regionMade, while the box, corners and path are still
    // filled in.
    bool inRange = b.xmin > -lim && b.ymin > -lim && b.xmax < lim && b.ymax < lim;
    bool made = false;
    if (inRange && region) {
        // At most three trapezoids go in: the list never needs a flush.
        static const TrapezoidSinkProcs none = {};
        TrapezoidSink scratch{&none, *region, kSinkNoBox};
        scratch.region.kind = kRegionTraps;
        // Rounds to the nearest 1/65536, so 1.5 becomes 98304.
        auto fx = [](float v) { return std::int32_t(std::lround(double(v) * 65536.0)); };
        if (aligned) {
            regionFromRuns(fx(b.ymax), fx(b.ymin), fx(b.xmin), fx(b.xmax), fx(b.xmin), fx(b.xmax), &scratch);
        } else {
            quadFillRegionInto(fx(p[0].x), fx(p[0].y), fx(p[1].x), fx(p[1].y), fx(p[2].x), fx(p[2].y), fx(p[3].x),
                               fx(p[3].y), &scratch);
        }
        *region = scratch.region;
        region->box = Box16{std::int16_t(std::floor(b.xmin)), std::int16_t(std::ceil(b.xmax)),
                            std::int16_t(std::floor(b.ymin)), std::int16_t(std::ceil(b.ymax))};
        // A side without extent on a whole coordinate gets one pixel: 5 to 5 becomes 5 to 6, while
        // 5.2 to 5.2 is already 5 to 6 from the rounding outwards.
        if (region->box.x1 == region->box.x0)
            region->box.x1 += 1;
        if (region->box.y1 == region->box.y0)
            region->box.y1 += 1;
        made = true;
        // A slight rotation can vanish in the rounding to fixed point. If the region came out as
        // one upright rectangle, the shape counts as one, though the corners keep their mapped
        // values.
        if (!aligned && regionOneRect(region))
            aligned = true;
    }
    if (regionMade)
        *regionMade = made;
    if (path) {
        pathQuadSet(path, corners);
        path->flags &= ~(kPathProtected | kPathRegionEvenOdd);
        path->flags |= kPathRectKnown | (aligned ? kPathIsRect : 0);
    }
    return aligned;
}

// ---- The view clip ------------------------------------------------------------------------

namespace {

void nodeFree(ViewClipNode* n)
{
    // Cache entries built on this region go first, while the address still means this region.
    regionRecord* r = pathRegionOf(&n->path);
    if (r)
        cacheDropRegion(r);
    pathRelease(&n->path);
    memFree(n);
}

ViewClipNode* nodeNew()
{
    auto* n = static_cast<ViewClipNode*>(memAlloc(sizeof(ViewClipNode)));
    if (!n)
        raiseLimitCheck();
    // Zeroing gives the path record and the link a defined start, since the memory comes as it is.
    std::memset(n, 0, sizeof *n);
    return n;
}

// Keeps the view clip in step with save and restore. A save puts a copy on the saved list; a
// restore throws away the current view clip and takes back the copy made at the level being
// returned to.
void restoreHook(int phase, const RestoreNotice* notice)
{
    if (!graphicsContext || !notice)
        return;
    if (phase == kPhaseSave) {
        ViewClipNode* v = currentView();
        if (!v)
            return;
        // The copy is filed under the level outside the save. A notice for level 3 stores 2, and
        // the later restore to level 2 looks for exactly that. Without a view clip nothing is
        // filed, so the restore then leaves none in force.
        ViewClipNode* n = nodeNew();
        n->rule = v->rule;
        n->level = notice->level - 1;
        pathCopy(&n->path, &v->path);
        n->next = arenaAt<ViewClipNode>(graphicsContext->viewClipSaves);
        graphicsContext->viewClipSaves = arenaOff(n);
        return;
    }
    if (phase != kPhaseRestoreBegins)
        return;
    viewClipRelease();
    ViewClipNode* n = arenaAt<ViewClipNode>(graphicsContext->viewClipSaves);
    // Copies from deeper levels belong to saves that this restore undoes. With copies at 3 and 2,
    // a restore to 2 frees the first and makes the second current.
    while (n && n->level > notice->level) {
        ViewClipNode* next = n->next;
        nodeFree(n);
        n = next;
    }
    if (n && n->level == notice->level) {
        ViewClipNode* next = n->next;
        n->next = nullptr;
        graphicsContext->viewClip = arenaOff(n);
        n = next;
    }
    graphicsContext->viewClipSaves = arenaOff(n);
}

} // namespace

void clipSaveHook(int save, std::int32_t level)
{
    // Drives the same handler directly with a notice made up on the spot, for callers that do not
    // go through the registered notices.
    RestoreNotice notice{save ? kPhaseSave : kPhaseRestoreBegins, 0, level};
    restoreHook(notice.phase, &notice);
}

void viewClipRelease()
{
    ViewClipNode* v = currentView();
    if (!v)
        return;
    // The context lets go of the node before it is freed, so currentView cannot return it in
    // between.
    graphicsContext->viewClip = 0;
    nodeFree(v);
}

void viewClipSet(PathRecord* path, int rule)
{
    gsRequireNotCacheDevice();
    ViewClipNode* n = nodeNew();
    n->rule = rule;
    pathCopy(&n->path, path);
    if (path == &gstate->path)
        newPath();
    ErrorFrame frame;
    // The region is made before the old view clip is released, so an error here leaves the old one
    // in force and only the new node is given up.
    if (frame.protect([&] { pathRecordRegion(&n->path, rule); })) {
        pathRelease(&n->path);
        memFree(n);
        frame.reraise();
    }
    viewClipRelease();
    graphicsContext->viewClip = arenaOff(n);
}

void clipModuleInit(int stage)
{
    if (stage == 0) {
        cacheCount = 0;
        // Set in the first stage, before entries can be made: without it a freed region's address
        // could be used again and match an old entry.
        regionReleaseHook = cacheDropRegion;
    }
    if (stage == 1)
        restoreNotifyRegister(restoreHook, (1u << kPhaseSave) | (1u << kPhaseRestoreBegins));
}

// ---- Operators ----------------------------------------------------------------------------

void clipOpNonzero() { clipOp(0); }

void eoclipOp() { clipOp(1); }

void clippathOp() { clipPathOp(); }

void initclipOp() { initClip(); }

void viewclipOp() { viewClipSet(&gstate->path, 0); }

void eoviewclipOp() { viewClipSet(&gstate->path, 1); }

void initviewclipOp() { viewClipRelease(); }

void viewclippathOp()
{
    gsRequireNotCacheDevice();
    newPath();
    if (ViewClipNode* v = currentView()) {
        pathCopy(&gstate->path, &v->path);
        pathRegionRelease(&gstate->path);
        return;
    }
    // Without a view clip the whole page of the device is the answer, as a quadrilateral in device
    // space. If there is no device, or it has no bounds procedure, all corners are at 0.
    DeviceBounds b{0, 0, 0, 0};
    Device* d = gsDevice();
    if (d && d->procs->getPageBounds)
        d->procs->getPageBounds(d, &b);
    const FloatPoint c[4] = {{float(b.x0), float(b.y0)},
                             {float(b.x1), float(b.y0)},
                             {float(b.x1), float(b.y1)},
                             {float(b.x0), float(b.y1)}};
    pathQuadSet(&gstate->path, c);
}
