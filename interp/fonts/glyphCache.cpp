// The glyph cache.
#include "interp/fonts/glyphCache.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/device/markCache.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/readyFont.h"

namespace {

// What a removal selects, passed to the release procedure.
enum RequestKind { kReleased = 0, kByCode = 1, kSpace = 2, kUnused = 3, kDeadNames = 4 };

struct Request {
    int kind;
    // Signed, because the last mark freed may count for more than was still wanted; the sweep ends
    // at zero or below.
    std::int64_t remaining;  // bytes still to free (space purge)
    // May be null, and then the walk runs to the end of the cache; otherwise removeIf counts it
    // down and stops the walk at zero.
    std::uint32_t* counter;  // released instances
    std::uint16_t code;
    std::uint32_t bytesPerGlyph; // what a freed mark counts when the mark cache says nothing
};

CacheControl control{};
std::uint32_t purgePercent = 10;
// While this is null no glyph counts as in use, and removals spare nothing.
bool (*inUseTest)(const GlyphCacheEntry*) = nullptr;

std::uint32_t hashProc(const void* key)
{
    const auto* e = static_cast<const GlyphCacheEntry*>(key);
    return glyphCacheHash(e->instance, e->code);
}

bool compareProc(const void* entry, const void* key)
{
    // Both sides are read as entries, but a key needs no more than instance and code filled in.
    const auto* a = static_cast<const GlyphCacheEntry*>(entry);
    const auto* b = static_cast<const GlyphCacheEntry*>(key);
    return a->instance == b->instance && a->code == b->code;
}

// Lets go of the entry's mark and instance; nonzero keeps the entry.
int releaseProc(void* entry, void* argument)
{
    auto* e = static_cast<GlyphCacheEntry*>(entry);
    auto* request = static_cast<Request*>(argument);
    // The argument may be null; the entry is then released without counting bytes.
    bool space = request && request->kind == kSpace;
    if (e->mark) {
        MarkCacheReleaseContext context{space ? 2 : 0};
        int freed = markCacheRelease(e->mark, &context);
        // A refusal returns before this function has changed the entry, so mark, instance and the
        // instance's glyph count still agree.
        if (freed < 0)
            return 1;
        if (space && freed > 0)
            request->remaining -= freed;
        else if (space)
            request->remaining -= std::int64_t(request->bytesPerGlyph);
    } else if (space) {
        request->remaining -= std::int64_t(request->bytesPerGlyph);
    }
    e->mark = nullptr;
    // A released ready font keeps its font hash record while glyphs still point to it. The last
    // glyph to go lets the record go too, and clearing the fid keeps that from happening a second
    // time.
    if (ReadyFontEntry* r = e->instance) {
        if (r->glyphs)
            --r->glyphs;
        if (r->glyphs == 0 && (r->flags & kReadyFontReleased) && r->key.fid) {
            if (FontHashRecord* f = fontHashFind(r->key.fid))
                fontHashRelease(f);
            r->key.fid = 0;
        }
    }
    return 0;
}

int moveProc(int kind, void* block, void* other, void*)
{
    // The pool may move entries. The ring links hold entry addresses, so a move goes through
    // cacheMoveEntry and not through a plain copy.
    if (kind == kPoolOwnerMayMove)
        return 1;
    if (kind == kPoolOwnerMove)
        cacheMoveEntry(block, other, sizeof(GlyphCacheEntry));
    return 0;
}

bool selected(const GlyphCacheEntry* e, const Request* request)
{
    switch (request->kind) {
    case kReleased:
        return e->instance && readyFontReleased(e->instance);
    case kByCode:
        return e->code == request->code;
    case kDeadNames: {
        // The code is a glyph name index only in fonts keyed by name, so the text test is kept to
        // those.
        if (!e->instance || e->instance->keyKind != kReadyFontByName)
            return false;
        const char* text = nullptr;
        return glyphNameText(e->code, &text) == kGlyphNameNoText;
    }
    default:
        // kUnused and kSpace both come here: everything may go except what the in-use test claims.
        return !inUseTest || !inUseTest(e);
    }
}

// The walk hands over the link before the candidate, because the ring is followed through next
// links and an entry is cut out by way of its predecessor.
int removeIf(CacheBucket* bucket, bool recent, CacheLink* previous, void* argument)
{
    auto* request = static_cast<Request*>(argument);
    if (request->kind == kReleased && request->counter && *request->counter == 0)
        return 1; // stop the walk
    auto* e = reinterpret_cast<GlyphCacheEntry*>(previous->next);
    if (!selected(e, request))
        return kCacheVisitNext;
    // Release, unlink, then poolPut: the release needs the entry's fields and the unlinking its
    // next link, and after poolPut the memory belongs to the pool again.
    if (releaseProc(e, request) != 0)
        CantHappenForExport(kFatalGlyphReleaseRefused);
    cacheUnlinkAfter(&control, bucket, previous, recent);
    poolPut(control.pool, e);
    if (request->kind == kReleased && request->counter)
        --*request->counter;
    return kCacheVisitRemoved;
}

void removeAll(Request* request)
{
    if (cacheIsSetUp(&control) && control.count)
        cacheForEach(&control, removeIf, request);
}

} // namespace

CacheControl* glyphCacheControl() { return &control; }

void glyphCacheReset()
{
    // The in-use test is not part of the control block and survives a reset.
    control = CacheControl{};
    purgePercent = 10;
}

void glyphCacheMemoryNotice(int kind, void*)
{
    // Before the cache is created the notice does nothing, not even for the ready fonts and the
    // encoding cache.
    if (kind != kPageReqReleaseHard || !cacheIsSetUp(&control))
        return;
    readyFontPurgeAll(kReadyFontInsisting);
    glyphCachePurgeAll();
    encodingDropNames(true);
}

void glyphCacheStart(int stage)
{
    if (stage == 0) {
        glyphCacheReset();
        memNotifyAdd(glyphCacheMemoryNotice, nullptr);
    }
    // Lets the mark cache ask for room: purging glyph entries releases the marks they hold.
    if (stage == 1)
        markCachePurgeHookAdd([](std::uint32_t average, std::uint32_t needed) {
            return glyphCachePurge(average, needed);
        });
}

void glyphCacheSetInUseTest(bool (*test)(const GlyphCacheEntry*)) { inUseTest = test; }

int glyphCacheCreate(std::uint32_t capacity, std::uint32_t percent, std::uint32_t load)
{
    if (capacity < 2 || load >= 5 || percent < 1 || percent > 100)
        return kCacheBadArguments;
    // Only a cache that holds entries is worth keeping; an empty one is set up anew whatever the
    // arguments.
    if (cacheIsSetUp(&control) && control.count) {
        PoolStats stats{};
        if (control.pool)
            poolStats(control.pool, &stats);
        std::int64_t gap = std::int64_t(control.capacity) - std::int64_t(capacity);
        if (gap < 0)
            gap = -gap;
        // The pool works in whole chunks, so a small change of capacity would gain nothing. With
        // 64 blocks a chunk, going from 1000 to 1050 keeps the cache, while a gap of 64 or more
        // empties and rebuilds it.
        if (stats.blocksPerChunk > 0 && gap < stats.blocksPerChunk && percent == purgePercent &&
            load == control.loadTarget)
            return 0;
        glyphCachePurgeAll();
    }
    control.hash = hashProc;
    control.compare = compareProc;
    control.release = releaseProc;
    control.afterPurge = nullptr;
    control.privateList = nullptr;
    // Kept as a true percentage for glyphCachePurge, whereas the manager below gets it capped by
    // the capacity: 10 percent with a capacity of 5 is passed on as 5.
    purgePercent = percent;
    // The manager wants at least a bucket's load; the pool rounds the
    // capacity up to whole chunks anyway.  The percent is what a space
    // purge takes; the manager's own purge amount is the same figure, kept
    // within the capacity.
    if (capacity < load)
        capacity = load;
    return cacheCreate(&control, sizeof(GlyphCacheEntry), capacity, percent < capacity ? percent : capacity, load,
                       moveProc, nullptr, "Font:GlyphCache");
}

// On null the cache has stored neither the mark nor a reference to the instance, so the mark stays
// with the caller.
GlyphCacheEntry* glyphCacheInsert(ReadyFontEntry* instance, std::uint16_t code, MarkCacheSlot* mark,
                                  const GlyphMetrics* metrics0, const GlyphMetrics* metrics1)
{
    // A glyph's own mark (the mark cache had no room) is not kept.
    if (!cacheIsSetUp(&control) || (mark && !markCacheHolds(mark)))
        return nullptr;
    // A glyph procedure that shows its own glyph (straight, or through a
    // form or a pattern it paints) has the glyph cached by the inner show
    // before its own build ends: the outer build keeps its mark to itself,
    // uncached, rather than a second entry under the key.  A bucket without
    // room takes no entry either: the glyph goes uncached.
    CacheBucket* bucket = cacheBucketOf(&control, glyphCacheHash(instance, code));
    if (glyphCacheLookup(instance, code) || bucket->count >= kCacheBucketMaxEntries)
        return nullptr;
    // The count is 16 bits and never passes the hard limit.
    auto take = [] {
        return control.count < cacheHardLimit(control.capacity) ? static_cast<GlyphCacheEntry*>(poolTryGet(control.pool))
                                                               : nullptr;
    };
    GlyphCacheEntry* e = take();
    // Purge while that gives entries back; a purge that frees nothing (every
    // mark still referenced) ends the attempt and the glyph goes uncached.
    while (!e && control.count) {
        std::uint32_t before = control.count;
        // At 10 percent and 200 entries this asks for 0.1 * 200 * 500 = 10000 bytes; with 5
        // entries the product is 250 and the minimum of 500 applies.
        glyphCachePurge(500, 500);
        if (control.count == before)
            return nullptr;
        e = take();
    }
    if (!e)
        return nullptr;
    // Nothing can fail from here on, so the entry count, the instance's glyph count and the ring
    // change together.
    ++control.count;
    if (control.highWater < control.count)
        control.highWater = control.count;
    std::memset(e, 0, sizeof *e);
    e->mark = mark;
    if (metrics0)
        e->metrics[0] = *metrics0;
    if (metrics1)
        e->metrics[1] = *metrics1;
    e->instance = instance;
    e->code = code;
    // Matched by the decrement in releaseProc.
    if (instance)
        ++instance->glyphs;
    cacheLinkEntry(bucket, e);
    // Keeps the largest reach of the font's advances and bitmaps in whole pixels, for as long as
    // its advances along an axis do not change sign; the first that does ends the tracking.
    if (instance && instance->trackExtents && metrics0) {
        auto extreme = [&](Fixed advance, std::int32_t* far) {
            // The shift rounds down, so a positive advance needs one more: 12.5 gives 12 and is
            // kept as 13, while -12.5 already gives -13.
            std::int32_t h = advance >> 16;
            if (advance > 0) {
                if (*far < 0)
                    instance->trackExtents = false;
                else if (*far < h + 1)
                    *far = h + 1;
            } else if (advance < 0) {
                if (*far > 0)
                    instance->trackExtents = false;
                else if (h < *far)
                    *far = h;
            }
        };
        extreme(metrics0->advanceX, &instance->extremeAdvanceX);
        extreme(metrics0->advanceY, &instance->extremeAdvanceY);
        // Blank glyphs have no bitmap and leave the box alone. An offset of -3 with a width of 10
        // reaches to -3 + 10 + 2 = 9.
        if (mark && mark->width) {
            std::int32_t hx = metrics0->offsetX >> 16, hy = metrics0->offsetY >> 16;
            if (hx < instance->minX)
                instance->minX = hx;
            if (hx + mark->width + 2 > instance->maxX)
                instance->maxX = hx + mark->width + 2;
            if (hy < instance->minY)
                instance->minY = hy;
            if (hy + mark->height + 2 > instance->maxY)
                instance->maxY = hy + mark->height + 2;
        }
    }
    return e;
}

std::uint32_t glyphCachePurge(std::uint32_t bytesPerGlyph, std::uint32_t minimum)
{
    // This value asks for everything, and the answer is 0 whatever was removed.
    if (minimum == 0x7FFFFFFF) {
        glyphCachePurgeAll();
        return 0;
    }
    if (!cacheIsSetUp(&control) || control.count == 0)
        return 0;
    float target = float(purgePercent) / 100.0f * float(control.count) * float(bytesPerGlyph);
    std::int64_t t = std::int64_t(target);
    if (t < std::int64_t(minimum))
        t = minimum;
    Request request{kSpace, t, nullptr, 0, bytesPerGlyph};
    CacheBucket* start = control.cursor ? control.cursor : control.first;
    CacheBucket* b = start;
    // Two laps at most: the first may do no more than take the recent marking from a bucket, and
    // the second then finds its entries open to removal. The loop also ends there if every mark is
    // still held.
    for (int lap = 0; lap < 2 && request.remaining > 0;) {
        // An overfull bucket whose entries are all recent loses the marking beyond the load
        // target, so it is purged on this very visit.
        if (b->recent == b->count && b->count > control.loadTarget)
            b->recent = std::uint8_t(control.loadTarget);
        if (b->recent < b->count) {
            cachePurgeBucket(&control, b, &request);
        } else {
            // All entries are recent, so the bucket is spared once and becomes a candidate when
            // the sweep returns.
            b->recent = 0;
        }
        b = cacheNextBucket(&control, b);
        if (b == start)
            ++lap;
    }
    // The next purge goes on from here, which spreads the losses over the buckets.
    control.cursor = b;
    // Never more than the target, even when the last mark freed overshot it.
    return std::uint32_t(t - (request.remaining > 0 ? request.remaining : 0));
}

void glyphCachePurgeAll()
{
    Request request{kUnused, 0, nullptr, 0, 0};
    removeAll(&request);
}

void glyphCachePurgeReleased(std::uint32_t* counter)
{
    Request request{kReleased, 0, counter, 0, 0};
    removeAll(&request);
}

void glyphCachePurgeDeadNames()
{
    Request request{kDeadNames, 0, nullptr, 0, 0};
    removeAll(&request);
}

void glyphCacheStatus(std::uint32_t* count, std::uint32_t* limit)
{
    // The manager is not asked about a cache that was never set up; both figures are then zero.
    if (!cacheIsSetUp(&control)) {
        *count = *limit = 0;
        return;
    }
    cacheStatus(&control, count, limit);
}

void glyphCacheSizes(std::uint32_t* inUse, std::uint32_t* reserved)
{
    cacheMemoryUse(&control, sizeof(GlyphCacheEntry), inUse, reserved);
}
