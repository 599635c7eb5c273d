/*
 * Keeps a path as a chain of tag blocks and a parallel chain of point blocks, hung off a store
 * that also holds the counts and the bounding box. Appending goes through an appender, which
 * remembers the last block of each chain and the start of the current subpath; the drawing calls
 * check their input, reserve room, update the box and only then write. A store begins in 16.16
 * coordinates and is turned to float as a whole when a point does not fit, so its points never mix
 * the two forms. A moveto must come first, and a closepath writes an implicit moveto behind it so
 * that drawing can go on from the subpath's start. Stores and blocks come from shared pools, which
 * pathModuleInit must create before a path is built.
 */
#include "interp/graphics/pathStore.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/graphics/pathWalk.h"

namespace {

// The store and block pools, each with one spare kept ready so that the
// first moveto of a path costs no pool request.
struct SegmentPools {
    PoolRecord* stores = nullptr;
    PoolRecord* tags = nullptr;
    PoolRecord* points = nullptr;
    SegmentStore* spareStore = nullptr;
    TagBlock* spareTags = nullptr;
    PointBlock* sparePoints = nullptr;
};
SegmentPools pools;

bool isMoveTag(std::uint8_t tag) { return tag == kTagMoveTo || tag == kTagImplicitMoveTo; }

// Ties the two chains together: the tags alone tell how many points to read next. A tag that is
// not listed, closepath among them, owns no point.
int pointsOf(std::uint8_t tag)
{
    switch (tag) {
    case kTagMoveTo:
    case kTagLineTo:
    case kTagImplicitMoveTo:
        return 1;
    case kTagCurveTo:
        return 3;
    default:
        return 0;
    }
}

void storeInit(SegmentStore* s)
{
    // The zeroed box is no real box yet. The first moveto has to start it at its own point, or the
    // origin would be counted as part of the path.
    std::memset(s, 0, sizeof *s);
    // A new store is taken as fixed until a point does not fit. The change to float is one way:
    // nothing here turns a float store back.
    s->fixed = 1;
}

SegmentStore* takeStore()
{
    SegmentStore* s = spareOrPoolGet(pools.spareStore, pools.stores, true);
    storeInit(s);
    return s;
}

template <typename Block>
void blockInit(Block* b)
{
    b->next = nullptr;
    b->capacity = kSegmentBlockCapacity;
    b->count = 0;
}

// With wait false the answer may be null, and the caller must test for it.
TagBlock* takeTagBlock(bool wait)
{
    TagBlock* b = spareOrPoolGet(pools.spareTags, pools.tags, wait);
    if (b)
        blockInit(b);
    return b;
}

PointBlock* takePointBlock(bool wait)
{
    PointBlock* b = spareOrPoolGet(pools.sparePoints, pools.points, wait);
    if (b)
        blockInit(b);
    return b;
}

void giveTagBlock(TagBlock* b) { spareOrPoolPut(pools.spareTags, pools.tags, b); }

void givePointBlock(PointBlock* b) { spareOrPoolPut(pools.sparePoints, pools.points, b); }

void giveStore(SegmentStore* s) { spareOrPoolPut(pools.spareStore, pools.stores, s); }

// Called before anything is reserved or written, so an infinite or NaN coordinate raises with the
// store unchanged.
void requireFinite(float x, float y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        raiseUndefinedResult();
}

bool fitsFixed(float v) { return std::fabs(v) < kFixedCoordinateLimit; }

bool fixedFitsFixed(Fixed v)
{
    // The limit is 16000 in 16.16, that is 1,048,576,000, well inside 32 bits. Both ends are
    // exclusive: 15999.5 passes, 16000 does not.
    constexpr Fixed limit = Fixed(16000) << 16;
    return v > -limit && v < limit;
}

void checkBounded(const SegmentStore* s, FloatPoint p)
{
    if (p.x < s->box.xmin || p.x > s->box.xmax || p.y < s->box.ymin || p.y > s->box.ymax)
        raiseRangeCheck();
}

// Widens the box by the point, or checks it when the path is bounded.
void boxTake(SegmentAppender* a, FloatPoint p)
{
    // A bounded path keeps the box it was given. A point on its edge is accepted, and one outside
    // raises instead of widening it.
    if (a->bounded)
        checkBounded(a->store, p);
    else
        bboxAddPoint(p, &a->store->box, 0);
}

// Makes no check for room: segmentReserve must have run first, save where the last block is known
// to have a free slot. The same holds for writePoint.
void writeTag(SegmentAppender* a, std::uint8_t tag)
{
    a->lastTags->tags[a->lastTags->count++] = tag;
    a->store->segmentCount += 1;
}

void writePoint(SegmentAppender* a, std::uint32_t x, std::uint32_t y)
{
    a->lastPoints->points[a->lastPoints->count++] = StorePoint{x, y};
    a->store->pointCount += 1;
}

void writeFloatPoint(SegmentAppender* a, FloatPoint p) { writePoint(a, floatBits(p.x), floatBits(p.y)); }

void writeFixedPoint(SegmentAppender* a, FloatPoint p) { writePoint(a, fixedBits(pflttofix(p.x)), fixedBits(pflttofix(p.y))); }

FloatPoint fixedPointToFloat(Fixed x, Fixed y)
{
    FloatPoint p;
    pointFixedToFloat(x, y, &p);
    return p;
}

// Walks the points of a store through its tags.
struct PointCursor {
    PointBlock* block;
    std::int32_t index = 0;
    explicit PointCursor(PointBlock* first) : block(first) {}
    StorePoint* take()
    {
        // Steps over blocks that are empty, which a dropped moveto can leave behind, and answers
        // null once the chain is used up.
        while (block && index >= block->count) {
            block = block->next;
            index = 0;
        }
        return block ? &block->points[index++] : nullptr;
    }
};

// The points handed to f can be changed in place even though the store is const here;
// segmentStoreShift relies on this.
template <typename F>
void forEachPoint(const SegmentStore* s, F&& f)
{
    PointCursor cursor(s->firstPoints);
    for (TagBlock* t = s->firstTags; t; t = t->next)
        for (std::int32_t i = 0; i < t->count; ++i)
            for (int n = pointsOf(t->tags[i]); n > 0; --n)
                if (StorePoint* p = cursor.take())
                    f(p);
}

// Moves and converts every point: toFloat converts a fixed store; a
// translated fixed store stays fixed only while its box stays inside the
// fixed range.
void segmentStoreShift(SegmentStore* s, FloatPoint offset, bool toFloat)
{
    bool moved = offset.x != 0.0f || offset.y != 0.0f;
    // The box moves first because the test for staying fixed below looks at the box in its new
    // place.
    if (moved) {
        s->box.xmin += offset.x;
        s->box.xmax += offset.x;
        s->box.ymin += offset.y;
        s->box.ymax += offset.y;
    }
    bool wasFixed = s->fixed != 0;
    bool staysFixed = wasFixed && !toFloat && fitsFixed(s->box.xmin) && fitsFixed(s->box.xmax) &&
                      fitsFixed(s->box.ymin) && fitsFixed(s->box.ymax);
    if (staysFixed) {
        if (moved) {
            // The offset is rounded to 16.16 once and added to each point as an integer, so all
            // points move by exactly the same amount and the shape is not altered.
            Fixed dx = pflttofix(offset.x);
            Fixed dy = pflttofix(offset.y);
            forEachPoint(s, [&](StorePoint* p) {
                p->x = fixedBits(std::bit_cast<Fixed>(p->x) + dx);
                p->y = fixedBits(std::bit_cast<Fixed>(p->y) + dy);
            });
        }
        return;
    }
    // A float store with no offset has nothing to do. A fixed one is rewritten even with a zero
    // offset, since its words change form.
    if (wasFixed || moved)
        forEachPoint(s, [&](StorePoint* p) {
            float x = storeFloat(p->x, wasFixed) + offset.x;
            float y = storeFloat(p->y, wasFixed) + offset.y;
            p->x = floatBits(x);
            p->y = floatBits(y);
        });
    s->fixed = 0;
}

// The moveto shared by the float and 16.16 entries; fixedPoint is used as
// given when the point stays fixed.
void moveToCommon(FloatPoint p, const FixedPoint* fixedPoint, SegmentAppender* a, int implicit)
{
    // The order matters from here on: reserving may remove an earlier moveto and so change the
    // segment count, the box test depends on that count, and the change to float must be over
    // before the new tag and point are written.
    requireFinite(p.x, p.y);
    // The quick start needs all three spares. With one missing, segmentReserve builds the store
    // and blocks piece by piece from the pools.
    if (!a->store && pools.spareStore && pools.spareTags && pools.sparePoints) {
        SegmentStore* s = takeStore();
        TagBlock* t = takeTagBlock(true);
        PointBlock* b = takePointBlock(true);
        s->firstTags = t;
        s->firstPoints = b;
        a->store = s;
        a->lastTags = t;
        a->lastPoints = b;
    } else {
        segmentReserve(a, 1, true);
    }
    SegmentStore* s = a->store;
    bool keepFixed = s->fixed && fitsFixed(p.x) && fitsFixed(p.y);
    // An implicit moveto returns to a subpath start that the box already covers, so it leaves the
    // box alone. An explicit one starts the box afresh when it is the first segment, which
    // includes the case where it has just replaced a lone moveto.
    if (a->bounded)
        checkBounded(s, p);
    else if (!implicit)
        bboxAddPoint(p, &s->box, s->segmentCount == 0);
    if (s->fixed && !keepFixed)
        segmentsToFloat(a);
    writeTag(a, implicit ? kTagImplicitMoveTo : kTagMoveTo);
    // Only the start pair that matches the store's form is set: startFX and startFY while it is
    // fixed, startX and startY once it is float. Readers of the start point must choose by the
    // same flag.
    if (keepFixed) {
        FixedPoint f = fixedPoint ? *fixedPoint : FixedPoint{pflttofix(p.x), pflttofix(p.y)};
        writePoint(a, fixedBits(f.x), fixedBits(f.y));
        a->startFX = f.x;
        a->startFY = f.y;
    } else {
        writeFloatPoint(a, p);
        a->startX = p.x;
        a->startY = p.y;
    }
}

// A line, curve or closepath needs a current point, so a path without a moveto raises.
void requireSegments(const SegmentAppender* a)
{
    if (!a->store || a->store->segmentCount == 0)
        raiseUndefinedResult();
}

} // namespace

// ---- Reserving and appending ---------------------------------------------------------

void segmentReserve(SegmentAppender* a, std::int32_t n, bool isMoveto)
{
    // Makes room for one tag and n points, with n at 0 for a closepath. It writes nothing itself;
    // the caller must follow with exactly that tag and those points.
    if (!a->store) {
        a->store = takeStore();
        a->lastTags = nullptr;
        a->lastPoints = nullptr;
    }
    SegmentStore* s = a->store;
    // Of several movetos in a row only the last counts. Giving up the old one frees a slot in each
    // last block, so the new moveto needs no further room. After a closepath this is also how an
    // explicit moveto takes the place of the implicit one.
    if (isMoveto && a->lastTags && a->lastTags->count > 0 && isMoveTag(a->lastTags->tags[a->lastTags->count - 1])) {
        // The new moveto takes the place of the one before it.
        a->lastTags->count -= 1;
        a->lastPoints->count -= 1;
        s->segmentCount -= 1;
        s->pointCount -= 1;
        return;
    }
    if (!isMoveto && s->segmentCount == 0)
        raiseUndefinedResult();
    if (!a->lastTags || a->lastTags->count >= kSegmentBlockCapacity) {
        TagBlock* b = takeTagBlock(true);
        if (a->lastTags)
            a->lastTags->next = b;
        if (!s->firstTags)
            s->firstTags = b;
        a->lastTags = b;
    }
    // The points of one segment are never split over two blocks. When a curve needs three slots
    // and only one is left, a new block is taken and that slot stays unused, so readers must go by
    // each block's count and not by its capacity.
    if (!a->lastPoints || a->lastPoints->count + n > kSegmentBlockCapacity) {
        PointBlock* b = takePointBlock(true);
        if (a->lastPoints)
            a->lastPoints->next = b;
        if (!s->firstPoints)
            s->firstPoints = b;
        a->lastPoints = b;
    }
}

void pathMoveToPoint(FloatPoint point, SegmentAppender* appender, int implicit)
{
    moveToCommon(point, nullptr, appender, implicit);
}

void pathMoveTo(float x, float y, SegmentAppender* appender) { moveToCommon(FloatPoint{x, y}, nullptr, appender, 0); }

void pathMoveToFixed(Fixed x, Fixed y, SegmentAppender* appender)
{
    FixedPoint f{x, y};
    // The exact words are passed on only when both are in range. Going through float could lose
    // low bits: 15999 and 1/65536 needs 30 bits, while a float keeps 24 and would give 15999.
    moveToCommon(fixedPointToFloat(x, y), fixedFitsFixed(x) && fixedFitsFixed(y) ? &f : nullptr, appender, 0);
}

void pathImplicitMoveToFixed(Fixed x, Fixed y, SegmentAppender* appender)
{
    FixedPoint f{x, y};
    FloatPoint p = fixedPointToFloat(x, y);
    // No test for finite values is needed, since every 16.16 number is finite. The reserve comes
    // before the box test because it may drop a moveto and bring the count to 0.
    segmentReserve(appender, 1, true);
    SegmentStore* s = appender->store;
    if (appender->bounded)
        checkBounded(s, p);
    else if (s->segmentCount == 0)
        bboxAddPoint(p, &s->box, 1);
    if (!s->fixed || !fixedFitsFixed(x) || !fixedFitsFixed(y)) {
        if (s->fixed)
            segmentsToFloat(appender);
        writeTag(appender, kTagImplicitMoveTo);
        writeFloatPoint(appender, p);
        appender->startX = p.x;
        appender->startY = p.y;
        return;
    }
    writeTag(appender, kTagImplicitMoveTo);
    writePoint(appender, fixedBits(f.x), fixedBits(f.y));
    appender->startFX = f.x;
    appender->startFY = f.y;
}

namespace {

void lineToCommon(FloatPoint p, const FixedPoint* fixedPoint, SegmentAppender* a)
{
    requireFinite(p.x, p.y);
    requireSegments(a);
    SegmentStore* s = a->store;
    // A store holding only its first moveto has room in both blocks.
    if (s->segmentCount != 1)
        segmentReserve(a, 1, false);
    // The box is settled before the write, so a point refused by a bounded path is never stored.
    boxTake(a, p);
    // A point given in 16.16 must pass in both forms, because the box works on the float value
    // while the fixed words are what gets stored.
    bool keepFixed = s->fixed && fitsFixed(p.x) && fitsFixed(p.y) &&
                     (!fixedPoint || (fixedFitsFixed(fixedPoint->x) && fixedFitsFixed(fixedPoint->y)));
    // Must come before the tag is written: the conversion walks the points by their tags and would
    // otherwise look for a point that is not there yet.
    if (s->fixed && !keepFixed)
        segmentsToFloat(a);
    writeTag(a, kTagLineTo);
    if (keepFixed) {
        if (fixedPoint)
            writePoint(a, fixedBits(fixedPoint->x), fixedBits(fixedPoint->y));
        else
            writeFixedPoint(a, p);
    } else {
        writeFloatPoint(a, p);
    }
}

void curveToCommon(const FloatPoint p[3], const FixedPoint* fixedPoints, SegmentAppender* a)
{
    for (int i = 0; i < 3; ++i)
        requireFinite(p[i].x, p[i].y);
    requireSegments(a);
    segmentReserve(a, 3, false);
    SegmentStore* s = a->store;
    // The control points enter the box as well, so the box may be larger than the curve itself. In
    // a bounded path all three must lie inside, and they are tested before any is written.
    for (int i = 0; i < 3; ++i)
        boxTake(a, p[i]);
    // All three points fit or none is stored as fixed: a single one out of range turns the whole
    // store to float.
    bool keepFixed = s->fixed != 0;
    for (int i = 0; i < 3 && keepFixed; ++i) {
        keepFixed = fitsFixed(p[i].x) && fitsFixed(p[i].y);
        if (fixedPoints)
            keepFixed = keepFixed && fixedFitsFixed(fixedPoints[i].x) && fixedFitsFixed(fixedPoints[i].y);
    }
    if (s->fixed && !keepFixed)
        segmentsToFloat(a);
    writeTag(a, kTagCurveTo);
    for (int i = 0; i < 3; ++i) {
        if (!keepFixed)
            writeFloatPoint(a, p[i]);
        else if (fixedPoints)
            writePoint(a, fixedBits(fixedPoints[i].x), fixedBits(fixedPoints[i].y));
        else
            writeFixedPoint(a, p[i]);
    }
}

} // namespace

void pathLineTo(float x, float y, SegmentAppender* appender) { lineToCommon(FloatPoint{x, y}, nullptr, appender); }

void pathLineToFixed(Fixed x, Fixed y, SegmentAppender* appender)
{
    FixedPoint f{x, y};
    lineToCommon(fixedPointToFloat(x, y), &f, appender);
}

void pathCurveTo(float x1, float y1, float x2, float y2, float x3, float y3, SegmentAppender* appender)
{
    const FloatPoint p[3] = {{x1, y1}, {x2, y2}, {x3, y3}};
    curveToCommon(p, nullptr, appender);
}

void pathCurveToFixed(Fixed x1, Fixed y1, Fixed x2, Fixed y2, Fixed x3, Fixed y3, SegmentAppender* appender)
{
    const FixedPoint f[3] = {{x1, y1}, {x2, y2}, {x3, y3}};
    const FloatPoint p[3] = {fixedPointToFloat(x1, y1), fixedPointToFloat(x2, y2), fixedPointToFloat(x3, y3)};
    curveToCommon(p, f, appender);
}

void pathClosePath(SegmentAppender* appender)
{
    requireSegments(appender);
    SegmentAppender* a = appender;
    // An implicit moveto at the end means the subpath has just been closed, so closing it again
    // adds nothing.
    if (a->lastTags->count > 0 && a->lastTags->tags[a->lastTags->count - 1] == kTagImplicitMoveTo)
        return;
    segmentReserve(a, 0, false);
    writeTag(a, kTagClosePath);
    // The closepath tag carries no point, so the start is written again as an implicit moveto.
    // This makes it the current point, and a following lineto begins a new subpath there.
    if (a->store->fixed)
        pathImplicitMoveToFixed(a->startFX, a->startFY, a);
    else
        pathMoveToPoint(FloatPoint{a->startX, a->startY}, a, 1);
}

// ---- Stores ----------------------------------------------------------------------------

SegmentStore* segmentStoreNew() { return takeStore(); }

// Takes ownership of the store and both its chains; null is allowed. Each next pointer is read
// before its block is given back, as the block may not be touched afterwards.
void pathSegmentsFree(SegmentStore* store)
{
    if (!store)
        return;
    for (TagBlock* t = store->firstTags; t;) {
        TagBlock* next = t->next;
        giveTagBlock(t);
        t = next;
    }
    for (PointBlock* p = store->firstPoints; p;) {
        PointBlock* next = p->next;
        givePointBlock(p);
        p = next;
    }
    giveStore(store);
}

SegmentStore* segmentStoreCopy(const SegmentStore* store)
{
    // A store without segments is copied as null, so callers must be ready for null even when they
    // pass a store.
    if (!store || store->segmentCount == 0)
        return nullptr;
    SegmentStore* copy = takeStore();
    *copy = *store;
    // The plain copy above also took over the source's chain pointers. They are cleared before
    // anything can fail, or freeing a half-made copy would give away the source's blocks.
    copy->firstTags = nullptr;
    copy->firstPoints = nullptr;
    TagBlock* lastTag = nullptr;
    for (TagBlock* t = store->firstTags; t; t = t->next) {
        TagBlock* b = takeTagBlock(false);
        // Out of blocks: what has been copied so far is freed before raising. The raise must not
        // return, since b is written through next.
        if (!b) {
            pathSegmentsFree(copy);
            raiseLimitCheck();
        }
        *b = *t;
        // Ends the copied chain here for the same reason: the block was copied with a link into
        // the source's chain.
        b->next = nullptr;
        (lastTag ? lastTag->next : copy->firstTags) = b;
        lastTag = b;
    }
    PointBlock* lastPoint = nullptr;
    for (PointBlock* p = store->firstPoints; p; p = p->next) {
        PointBlock* b = takePointBlock(false);
        if (!b) {
            pathSegmentsFree(copy);
            raiseLimitCheck();
        }
        *b = *p;
        b->next = nullptr;
        (lastPoint ? lastPoint->next : copy->firstPoints) = b;
        lastPoint = b;
    }
    return copy;
}

// Only lets go of the store and does not free it; the caller must have passed it on or freed it.
// The start fields are left as they are.
void segmentAppenderClear(SegmentAppender* appender)
{
    appender->store = nullptr;
    appender->bounded = 0;
    appender->lastTags = nullptr;
    appender->lastPoints = nullptr;
}

void segmentAppenderAttach(SegmentAppender* appender, SegmentStore* store)
{
    segmentAppenderClear(appender);
    appender->store = store;
    if (!store)
        return;
    // Appending needs the last block of each chain, and the links run forward only, so both chains
    // are walked. The start point is not worked out from the store.
    TagBlock* t = store->firstTags;
    while (t && t->next)
        t = t->next;
    PointBlock* p = store->firstPoints;
    while (p && p->next)
        p = p->next;
    appender->lastTags = t;
    appender->lastPoints = p;
}

void pathTranslate(SegmentStore* store, FloatPoint offset)
{
    // Works on the store alone: the start point held by an appender on the same store does not
    // move with it.
    if (store)
        segmentStoreShift(store, offset, false);
}

void segmentsToFloat(SegmentAppender* appender)
{
    SegmentStore* s = appender->store;
    if (!s || !s->fixed)
        return;
    // A zero offset with toFloat set changes only the form of the points. The start point is
    // converted after it, so that a later closepath finds it in the float pair.
    segmentStoreShift(s, FloatPoint{0.0f, 0.0f}, true);
    fixedToFloat(appender->startFX, &appender->startX);
    fixedToFloat(appender->startFY, &appender->startY);
}

namespace {

// Callbacks that copy one store into another, segment by segment.
void copyMoveFixed(std::uint32_t x, std::uint32_t y, void* a)
{
    // The walk hands over raw 32-bit words, which are read here as 16.16 without any numeric
    // conversion. The float callbacks below read the same words as floats, so the set chosen must
    // match the form the walk delivers.
    pathMoveToFixed(std::bit_cast<Fixed>(x), std::bit_cast<Fixed>(y), static_cast<SegmentAppender*>(a));
}
void copyLineFixed(std::uint32_t x, std::uint32_t y, void* a)
{
    pathLineToFixed(std::bit_cast<Fixed>(x), std::bit_cast<Fixed>(y), static_cast<SegmentAppender*>(a));
}
void copyCurveFixed(const std::uint32_t* p, void* a)
{
    pathCurveToFixed(std::bit_cast<Fixed>(p[0]), std::bit_cast<Fixed>(p[1]), std::bit_cast<Fixed>(p[2]),
                     std::bit_cast<Fixed>(p[3]), std::bit_cast<Fixed>(p[4]), std::bit_cast<Fixed>(p[5]),
                     static_cast<SegmentAppender*>(a));
}
void copyMoveFloat(std::uint32_t x, std::uint32_t y, void* a)
{
    pathMoveTo(std::bit_cast<float>(x), std::bit_cast<float>(y), static_cast<SegmentAppender*>(a));
}
void copyLineFloat(std::uint32_t x, std::uint32_t y, void* a)
{
    pathLineTo(std::bit_cast<float>(x), std::bit_cast<float>(y), static_cast<SegmentAppender*>(a));
}
void copyCurveFloat(const std::uint32_t* p, void* a)
{
    pathCurveTo(std::bit_cast<float>(p[0]), std::bit_cast<float>(p[1]), std::bit_cast<float>(p[2]),
                std::bit_cast<float>(p[3]), std::bit_cast<float>(p[4]), std::bit_cast<float>(p[5]),
                static_cast<SegmentAppender*>(a));
}
void copyClose(void* a) { pathClosePath(static_cast<SegmentAppender*>(a)); }

// Unlinks the last block of a chain and answers the new last one.
template <typename Block>
Block* unlinkLast(Block** first, Block* last)
{
    // The last block must belong to the chain, or the walk below would run off its end. Null is
    // answered when the chain becomes empty.
    if (*first == last) {
        *first = nullptr;
        return nullptr;
    }
    Block* b = *first;
    while (b->next != last)
        b = b->next;
    b->next = nullptr;
    return b;
}

void dropTrailingMove(SegmentAppender* a)
{
    SegmentStore* s = a->store;
    // The caller must know that the last tag is a moveto, as one point goes with it. The box is
    // not made smaller.
    a->lastTags->count -= 1;
    a->lastPoints->count -= 1;
    s->segmentCount -= 1;
    s->pointCount -= 1;
}

std::uint8_t lastTag(const SegmentAppender* a)
{
    // 0xFF stands for no tag. It is also the answer when the last block is empty while earlier
    // ones hold tags, as only the last block is looked at.
    return a->lastTags && a->lastTags->count > 0 ? a->lastTags->tags[a->lastTags->count - 1] : 0xFF;
}

// Returns empty last blocks to their pools.
void trimEmptyLastBlocks(SegmentAppender* a)
{
    SegmentStore* s = a->store;
    if (a->lastTags && a->lastTags->count == 0) {
        TagBlock* gone = a->lastTags;
        a->lastTags = unlinkLast(&s->firstTags, gone);
        giveTagBlock(gone);
    }
    if (a->lastPoints && a->lastPoints->count == 0) {
        PointBlock* gone = a->lastPoints;
        a->lastPoints = unlinkLast(&s->firstPoints, gone);
        givePointBlock(gone);
    }
}

} // namespace

// Answers 0 and changes nothing when the source is empty, otherwise 1. By segments, the source is
// walked and kept; without, its blocks are moved over and the source appender ends up empty.
int pathAppend(SegmentAppender* source, SegmentAppender* destination, int bySegments)
{
    SegmentStore* src = source->store;
    if (!src || src->segmentCount == 0)
        return 0;
    destination->bounded = 0;
    if (bySegments) {
        if (src->fixed)
            pathWalk(src, 1, nullptr, nullptr, copyMoveFixed, copyLineFixed, copyCurveFixed, copyClose, copyClose,
                     destination, nullptr, 0);
        else
            pathWalk(src, 0, nullptr, nullptr, copyMoveFloat, copyLineFloat, copyCurveFloat, copyClose, copyClose,
                     destination, nullptr, 0);
        return 1;
    }
    SegmentStore* dst = destination->store;
    if (dst && dst->segmentCount > 0) {
        // Blocks can be linked together only when both stores have the same form. The call on the
        // store that is already float does nothing.
        if (dst->fixed != src->fixed) {
            segmentsToFloat(source);
            segmentsToFloat(destination);
        }
        // The source brings its own moveto, so the destination's pending one would be a second in
        // a row. If it was the only segment, the whole store goes and the source is taken over
        // below.
        if (isMoveTag(lastTag(destination))) {
            dropTrailingMove(destination);
            if (dst->segmentCount == 0) {
                pathSegmentsFree(dst);
                dst = nullptr;
                segmentAppenderClear(destination);
            } else {
                trimEmptyLastBlocks(destination);
            }
        }
    }
    // An empty destination simply becomes the source, start point included. Clearing the source
    // then leaves one owner for the store.
    if (!dst || dst->segmentCount == 0) {
        pathSegmentsFree(dst);
        *destination = *source;
        destination->bounded = 0;
        segmentAppenderClear(source);
        return 1;
    }
    // Both last blocks exist here, because the destination still has segments. The start point
    // must come from the source, whose last subpath is now the open end of the joined path.
    destination->lastTags->next = src->firstTags;
    destination->lastPoints->next = src->firstPoints;
    destination->lastTags = source->lastTags;
    destination->lastPoints = source->lastPoints;
    destination->startX = source->startX;
    destination->startY = source->startY;
    destination->startFX = source->startFX;
    destination->startFY = source->startFY;
    dst->segmentCount += src->segmentCount;
    dst->pointCount += src->pointCount;
    dst->box.xmin = std::fmin(dst->box.xmin, src->box.xmin);
    dst->box.ymin = std::fmin(dst->box.ymin, src->box.ymin);
    dst->box.xmax = std::fmax(dst->box.xmax, src->box.xmax);
    dst->box.ymax = std::fmax(dst->box.ymax, src->box.ymax);
    // The blocks now belong to the destination, so they are unhooked and only the source's store
    // record goes back.
    src->firstTags = nullptr;
    src->firstPoints = nullptr;
    giveStore(src);
    segmentAppenderClear(source);
    return 1;
}


namespace {

void reverseTags(TagBlock* b)
{
    for (std::int32_t i = 0, j = b->count - 1; i < j; ++i, --j) {
        std::uint8_t t = b->tags[i];
        b->tags[i] = b->tags[j];
        b->tags[j] = t;
    }
}

void reversePoints(PointBlock* b)
{
    for (std::int32_t i = 0, j = b->count - 1; i < j; ++i, --j) {
        StorePoint t = b->points[i];
        b->points[i] = b->points[j];
        b->points[j] = t;
    }
}

// Reverses the links and the contents of each block, which together reverse the whole sequence
// even when blocks are filled unevenly.
template <typename Block, typename Flip>
Block* reverseBlocks(Block* first, Flip flip)
{
    Block* previous = nullptr;
    while (first) {
        Block* next = first->next;
        first->next = previous;
        flip(first);
        previous = first;
        first = next;
    }
    return previous;
}

// Steps through the tags of a chain.
struct TagCursor {
    TagBlock* block;
    std::int32_t index = 0;
    explicit TagCursor(TagBlock* first) : block(first) { settle(); }
    // Keeps the rule that block is either null or has a tag at index, which lets get and set go
    // without a check.
    void settle()
    {
        while (block && index >= block->count) {
            block = block->next;
            index = 0;
        }
    }
    bool valid() const { return block != nullptr; }
    std::uint8_t get() const { return block->tags[index]; }
    void set(std::uint8_t t) { block->tags[index] = t; }
    void next()
    {
        ++index;
        settle();
    }
};

} // namespace

void pathReverse(SegmentAppender* appender)
{
    SegmentStore* s = appender->store;
    if (!s || s->segmentCount == 0)
        return;
    if (s->segmentCount == 1 && isMoveTag(lastTag(appender)))
        return;
    // A moveto at the end draws nothing, and reversed it would stand in front as a stray subpath.
    // After a closed subpath, the implicit one is made again at the end.
    if (isMoveTag(lastTag(appender))) {
        dropTrailingMove(appender);
        trimEmptyLastBlocks(appender);
    }
    TagBlock* oldFirstTags = s->firstTags;
    PointBlock* oldFirstPoints = s->firstPoints;
    s->firstTags = reverseBlocks(s->firstTags, reverseTags);
    s->firstPoints = reverseBlocks(s->firstPoints, reversePoints);
    // The old first blocks are now the last ones, where further appending goes on.
    appender->lastTags = oldFirstTags;
    appender->lastPoints = oldFirstPoints;

    // Every reversed subpath ends with its old moveto tag: the new moveto
    // goes in front and the other tags move one place back, or, for a closed
    // subpath, its leading closepath becomes the moveto and the old moveto
    // the closepath.
    TagCursor t(s->firstTags);
    PointCursor p(s->firstPoints);
    StorePoint start{0, 0};
    std::uint8_t last = 0xFF;
    while (t.valid()) {
        std::uint8_t first = t.get();
        StorePoint* startPoint = p.take();
        if (startPoint)
            start = *startPoint;
        t.set(kTagMoveTo);
        last = kTagMoveTo;
        t.next();
        if (first != kTagClosePath) {
            // Each tag must move one place back because it describes the way to its own end point,
            // which is now where that segment begins. For example, moveto p0, lineto p1, curveto
            // p2 p3 p4 reverses to the tags curveto, lineto, moveto, and shifting gives moveto p4,
            // curveto p3 p2 p1, lineto p0.
            std::uint8_t carry = first;
            while (t.valid()) {
                std::uint8_t original = t.get();
                t.set(carry);
                last = carry;
                for (int n = pointsOf(carry); n > 0; --n)
                    p.take();
                t.next();
                if (isMoveTag(original))
                    break;
                carry = original;
            }
        } else {
            // Here the tags already stand in the right places. Moveto p0, lineto p1, lineto p2,
            // closepath reverses to closepath, lineto, lineto, moveto; changing the two ends gives
            // moveto p2, lineto p1, lineto p0, closepath.
            while (t.valid()) {
                std::uint8_t original = t.get();
                if (isMoveTag(original)) {
                    t.set(kTagClosePath);
                    last = kTagClosePath;
                    t.next();
                    break;
                }
                last = original;
                for (int n = pointsOf(original); n > 0; --n)
                    p.take();
                t.next();
            }
        }
    }
    // By now start holds the first point of the last subpath, which the appender needs for a later
    // closepath.
    if (s->fixed) {
        appender->startFX = std::bit_cast<Fixed>(start.x);
        appender->startFY = std::bit_cast<Fixed>(start.y);
    } else {
        appender->startX = std::bit_cast<float>(start.x);
        appender->startY = std::bit_cast<float>(start.y);
    }
    // Restores the rule that an implicit moveto follows a closepath at the end of the path.
    if (last == kTagClosePath) {
        if (s->fixed)
            pathImplicitMoveToFixed(appender->startFX, appender->startFY, appender);
        else
            pathMoveToPoint(FloatPoint{appender->startX, appender->startY}, appender, 1);
    }
}

void pathCurrentPoint(const SegmentAppender* appender, FloatPoint* out)
{
    const PointBlock* b = appender->lastPoints;
    if (!appender->store || !b || b->count == 0) {
        *out = FloatPoint{0.0f, 0.0f};
        return;
    }
    // After a closepath the last point stored is that of the implicit moveto, so the start of the
    // closed subpath is answered. With no point at hand the answer is 0, 0.
    const StorePoint& p = b->points[b->count - 1];
    bool fixed = appender->store->fixed != 0;
    *out = FloatPoint{storeFloat(p.x, fixed), storeFloat(p.y, fixed)};
}

int pathBBoxWithoutTrailingMove(const SegmentAppender* appender, FloatBox* box)
{
    // Only an explicit moveto counts as trailing, not the implicit one after a closepath. Without
    // a box this is just a question, and a lone moveto answers 1.
    bool trailing = lastTag(appender) == kTagMoveTo;
    if (!box)
        return trailing ? 1 : 0;
    const SegmentStore* s = appender->store;
    // Here a lone moveto answers 0, as no box would remain without it. Whenever 0 is answered the
    // caller's box is untouched.
    if (!s || s->segmentCount < 2 || !trailing)
        return 0;
    bool fixed = s->fixed != 0;
    // The moveto to be left out owns the last point, so the walk stops taking points one short of
    // the end. Control points of curves are included.
    std::int32_t remaining = s->pointCount - 1;
    bool startBox = true;
    forEachPoint(s, [&](StorePoint* p) {
        if (remaining <= 0)
            return;
        remaining -= 1;
        bboxAddPoint(FloatPoint{storeFloat(p->x, fixed), storeFloat(p->y, fixed)}, box, startBox ? 1 : 0);
        startBox = false;
    });
    return 1;
}

int pathIsRectangle(const SegmentStore* store)
{
    // Five segments, not counting the implicit moveto after the closepath.
    if (!store || store->segmentCount < 5 || store->segmentCount > 6)
        return 0;
    const TagBlock* t = store->firstTags;
    // Only the first tag block and the first point block are looked at; a path spread over more is
    // answered as no rectangle.
    if (!t || t->count < store->segmentCount)
        return 0;
    if (store->segmentCount == 6 && t->tags[5] != kTagImplicitMoveTo)
        return 0;
    static constexpr std::uint8_t kShape[5] = {kTagMoveTo, kTagLineTo, kTagLineTo, kTagLineTo, kTagClosePath};
    for (int i = 0; i < 5; ++i)
        if (t->tags[i] != kShape[i])
            return 0;
    const PointBlock* b = store->firstPoints;
    if (!b || b->count < 4)
        return 0;
    const StorePoint* p = b->points;
    // Exact comparison of the words: the same for fixed and float points
    // apart from -0.0, which no axis test needs to tell from 0.0 here.
    auto sameX = [&](int i, int j) { return storeFloat(p[i].x, store->fixed) == storeFloat(p[j].x, store->fixed); };
    auto sameY = [&](int i, int j) { return storeFloat(p[i].y, store->fixed) == storeFloat(p[j].y, store->fixed); };
    int axis = -1; // 0 vertical, 1 horizontal
    // The first three sides must lie along an axis and take turns in direction. For (0,0), (10,0),
    // (10,5), (0,5) axis runs 1, 0, 1, and the closing side then passes because both its ends have
    // x 0. With (3,5) as the last corner the closing side is slanted and the answer is 0.
    for (int i = 1; i < 4; ++i) {
        int a;
        if (sameX(i - 1, i))
            a = 0;
        else if (sameY(i - 1, i))
            a = 1;
        else
            return 0;
        if (a == axis)
            return 0;
        axis = a;
    }
    return sameX(3, 0) || sameY(3, 0) ? 1 : 0;
}

void bboxAddPoint(FloatPoint point, FloatBox* box, int start)
{
    // With start set, the old box is ignored and becomes the single point. Otherwise the box must
    // already hold a valid one.
    if (start) {
        *box = FloatBox{point.x, point.y, point.x, point.y};
        return;
    }
    if (point.x < box->xmin)
        box->xmin = point.x;
    if (point.x > box->xmax)
        box->xmax = point.x;
    if (point.y < box->ymin)
        box->ymin = point.y;
    if (point.y > box->ymax)
        box->ymax = point.y;
}

void bboxAddFixedPoint(Fixed x, Fixed y, FloatBox* box, int start) { bboxAddPoint(fixedPointToFloat(x, y), box, start); }

// ---- Start-up ----------------------------------------------------------------------------

void segmentPoolsLowMemory(int event)
{
    if (event != 3 && event != 4)
        return;
    // The spares go straight to their pools and the pointers are cleared, so the next first moveto
    // finds none and goes through segmentReserve instead.
    if (pools.spareStore) {
        poolPut(pools.stores, pools.spareStore);
        pools.spareStore = nullptr;
    }
    if (pools.spareTags) {
        poolPut(pools.tags, pools.spareTags);
        pools.spareTags = nullptr;
    }
    if (pools.sparePoints) {
        poolPut(pools.points, pools.sparePoints);
        pools.sparePoints = nullptr;
    }
}

void pathModuleInit(int stage)
{
    if (stage != 0)
        return;
    // Spares and pools are reset together, since a spare is only of use with the pool it came
    // from.
    pools = SegmentPools{};
    pools.stores = poolCreate(sizeof(SegmentStore), 0, 0, 0, 0);
    pools.tags = poolCreate(sizeof(TagBlock), 0, 0, 0, 0);
    pools.points = poolCreate(sizeof(PointBlock), 0, 0, 0, 0);
    memNotifyAdd([](int kind, void*) { segmentPoolsLowMemory(kind); }, nullptr);
}
