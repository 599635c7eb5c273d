// The generic cache manager of the font caches.
#include "interp/fonts/cacheManager.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/fonts/fontErrors.h"

namespace {

// Holds entries in hash buckets, each a singly linked ring with its recently used entries in
// front, and purges from the back when room is needed. cacheNewEntry hands out an entry that is
// counted but in no list; cacheLinkEntry then puts it in a bucket, or cacheKeepLoose on a separate
// loose list that the main count leaves out. Purges offer entries to the owner's release
// procedure, and an answer of 0 gives the entry up. Freed entries return to a pool or, without
// one, to the private list.
constexpr std::uint16_t kBucketPrimes[] = {3,   5,    11,   17,   37,   67,    131,   257,
                                           521, 1031, 2053, 4099, 8209, 16411, 32771};

CacheLink* linkOf(void* entry) { return static_cast<CacheLink*>(entry); }

// Takes the smallest listed prime not below capacity / loadTarget, rounded up: capacity 100 with
// load target 4 needs 25 buckets and gets 37. A need above 32771 still gets 32771, at the price of
// longer rings.
bool makeBuckets(CacheControl* c, std::uint32_t capacity, std::uint32_t loadTarget)
{
    float needed = std::ceil(float(capacity) / float(loadTarget));
    std::uint32_t n = needed > 65535.0f ? 65535u : std::uint32_t(needed);
    std::uint16_t count = 32771;
    for (std::uint16_t p : kBucketPrimes)
        if (p >= n) {
            count = p;
            break;
        }
    auto* buckets = static_cast<CacheBucket*>(memCalloc(count, sizeof(CacheBucket)));
    if (!buckets)
        return false;
    // A ring is empty when its head points at itself; the null left by memCalloc would be taken
    // for an entry.
    for (std::uint32_t i = 0; i < count; ++i)
        buckets[i].ring.next = &buckets[i].ring;
    c->first = buckets;
    c->last = buckets + count - 1;
    c->cursor = buckets;
    c->bucketCount = count;
    return true;
}

// Purges with a null argument before the buckets are freed. When release refuses an entry, the
// buckets stay and the cache can still be used. The pool and the private list are left in place.
int tearDown(CacheControl* c)
{
    if (cacheIsSetUp(c)) {
        cacheForcePurge(c, c->count, nullptr);
        if (c->count != 0)
            return kCacheNotEmptied;
        memFree(c->first);
    }
    c->deferred = nullptr;
    c->first = c->last = c->cursor = nullptr;
    c->bucketCount = c->capacity = c->count = c->highWater = c->purgeAmount = c->loadTarget = 0;
    return kCacheOk;
}

std::uint32_t privateListLength(const CacheControl* c)
{
    std::uint32_t n = 0;
    for (CacheLink* l = c->privateList; l; l = l->next)
        ++n;
    return n;
}

void* takeFromPool(CacheControl* c)
{
    return c->pool ? poolTryGet(c->pool) : nullptr;
}

// The ordinary pass comes first because it favours recently used entries; the forced purge follows
// only when that pass freed nothing.
std::uint32_t purgeForSpace(CacheControl* c, void* argument)
{
    std::uint32_t removed = cachePurgePass(c, c->purgeAmount, argument);
    if (removed == 0)
        removed = cacheForcePurge(c, c->purgeAmount, argument);
    return removed;
}

} // namespace

// The three fields must agree, so a zeroed control, or one that tearDown has cleared, counts as
// not set up.
bool cacheIsSetUp(const CacheControl* c)
{
    return c->first && c->bucketCount && c->last == c->first + (c->bucketCount - 1);
}

std::uint32_t cacheHardLimit(std::uint32_t capacity)
{
    // Capacity 9 gives 54, 50 gives 150 and 200 gives 400.
    std::uint32_t limit = capacity < 10 ? 6 * capacity : capacity < 100 ? 3 * capacity : 2 * capacity;
    // The count is 16 bits: it may never be let past what it can hold.
    return limit > kCacheCountLimit ? kCacheCountLimit : limit;
}

int cacheCreate(CacheControl* c, std::uint32_t entrySize, std::uint32_t capacity, std::uint32_t purgeAmount,
                std::uint32_t loadTarget, CachePoolProc poolProc, void* poolArgument, const char* name)
{
    // Checked before tearDown, so arguments refused here leave the old cache as it was. The
    // greatest load target let through is 42 (6 * 42 = 252).
    if (loadTarget == 0 || capacity < loadTarget || capacity < purgeAmount || 6 * loadTarget >= 256 ||
        (c->privateList && poolProc) || capacity > kCacheCountLimit || entrySize == 0)
        return kCacheBadArguments;
    if (tearDown(c) != kCacheOk)
        return kCacheNotEmptied;
    c->name = name;
    std::uint32_t stored = capacity;
    if (c->privateList) {
        // Measured after tearDown, which puts the entries it releases back on this list. The
        // length replaces the capacity asked for.
        stored = privateListLength(c);
        if (stored > kCacheCountLimit)
            return kCacheBadArguments;
    } else {
        if (!c->pool) {
            ErrorFrame frame;
            PoolRecord* pool = nullptr;
            // A pool that cannot be made raises; the manager answers a code.
            if (!frame.protect([&] {
                    pool = poolProc ? poolCreatePaged(poolProc, poolArgument, std::int32_t(entrySize), 0,
                                                      std::int32_t(capacity), 0)
                                    : poolCreate(std::int32_t(entrySize), 0, 0, std::int32_t(capacity), 0);
                }))
                c->pool = pool;
            if (!c->pool)
                return kCacheNoPool;
        }
        PoolStats stats{};
        poolStats(c->pool, &stats);
        if (stats.blocksPerChunk > 0) {
            // Whole chunks; rounding up past what the 16-bit capacity holds
            // rounds down instead, so a large capacity never wraps.
            std::uint32_t chunk = std::uint32_t(stats.blocksPerChunk);
            // Capacity 100 with chunks of 32 blocks becomes 128: (100 + 31) / 32 gives 4 chunks.
            std::uint32_t up = (stored + chunk - 1) / chunk * chunk;
            stored = up <= kCacheCountLimit ? up : kCacheCountLimit / chunk * chunk;
        }
    }
    if (!makeBuckets(c, stored ? stored : 1, loadTarget))
        return kCacheNoBuckets;
    c->capacity = std::uint16_t(stored);
    c->purgeAmount = std::uint16_t(purgeAmount);
    c->loadTarget = std::uint16_t(loadTarget);
    return kCacheOk;
}

// Changes only the limits. The bucket count stays, and entries beyond a smaller capacity remain
// until a later purge, such as the one cacheNewEntry starts.
int cacheResize(CacheControl* c, std::uint32_t capacity, std::uint32_t loadTarget)
{
    if (!cacheIsSetUp(c))
        CantHappenForExport(kFatalCacheNotSetUp);
    if (capacity == c->capacity && loadTarget == c->loadTarget)
        return kCacheOk;
    if (capacity > kCacheCountLimit || loadTarget == 0 || 6 * loadTarget >= 256)
        return kCacheBadArguments;
    // A private list cannot grow, so a new capacity has to equal its free entries plus those in
    // use.
    if (c->privateList && capacity != c->capacity && capacity != privateListLength(c) + c->count)
        return kCacheBadArguments;
    c->capacity = std::uint16_t(capacity);
    c->loadTarget = std::uint16_t(loadTarget);
    return kCacheOk;
}

int cacheSetPurgeAmount(CacheControl* c, std::uint32_t amount)
{
    if (!cacheIsSetUp(c))
        CantHappenForExport(kFatalCacheNotSetUp);
    c->purgeAmount = std::uint16_t(amount > kCacheCountLimit ? kCacheCountLimit : amount);
    return kCacheOk;
}

CacheBucket* cacheBucketOf(const CacheControl* c, std::uint32_t hash)
{
    return c->first + hash % c->bucketCount;
}

CacheBucket* cacheNextBucket(const CacheControl* c, CacheBucket* bucket)
{
    return bucket == c->last ? c->first : bucket + 1;
}

// A hit moves to the front of its ring, which keeps the recently used entries together as the
// first b->recent ones. The bucket is reported on a miss as well.
void* cacheLookup(CacheControl* c, const void* key, CacheBucket** bucketOut)
{
    CacheBucket* b = cacheBucketOf(c, c->hash(key));
    *bucketOut = b;
    CacheLink* head = &b->ring;
    CacheLink* e = head->next;
    if (e == head)
        return nullptr;
    if (c->compare(e, key)) {
        if (b->recent == 0)
            b->recent = 1;
        return e;
    }
    CacheLink* previous = e;
    for (unsigned depth = 2; (e = previous->next) != head; ++depth, previous = e) {
        if (c->compare(e, key)) {
            previous->next = e->next;
            e->next = head->next;
            head->next = e;
            // A hit from behind the recent entries joins them, while one from among them only
            // changes places: with recent at 1, a hit at depth 3 makes it 2.
            if (b->recent < depth)
                ++b->recent;
            return e;
        }
    }
    return nullptr;
}

// Only the bucket's own numbers change, because cacheNewEntry has already added the entry to
// c->count. A full bucket is fatal, so cacheBucketWithRoom has to be asked first.
void cacheLinkEntry(CacheBucket* bucket, void* entry)
{
    if (bucket->count >= kCacheBucketMaxEntries)
        CantHappenForExport(kFatalCacheBucketFull);
    linkOf(entry)->next = bucket->ring.next;
    bucket->ring.next = linkOf(entry);
    ++bucket->count;
    ++bucket->recent;
}

// The entry must already be out of its ring, since its link is overwritten here. With an
// afterPurge procedure, pool entries wait on the deferred list, so their blocks cannot be handed
// out again before that procedure has run.
void cacheFreeRemoved(CacheControl* c, void* entry)
{
    CacheLink* l = linkOf(entry);
    if (!c->pool) {
        l->next = c->privateList;
        c->privateList = l;
    } else if (c->afterPurge) {
        l->next = c->deferred;
        c->deferred = l;
    } else {
        poolPut(c->pool, entry);
    }
}

void cacheReturnDeferred(CacheControl* c)
{
    while (CacheLink* l = c->deferred) {
        c->deferred = l->next;
        poolPut(c->pool, l);
    }
}

// Passes over the first bucket->recent entries and offers the rest to release: with 5 entries and
// recent at 2, the last three are offered. Those refused stay in their order.
std::uint32_t cachePurgeBucket(CacheControl* c, CacheBucket* bucket, void* argument)
{
    CacheLink* head = &bucket->ring;
    CacheLink* previous = head;
    for (unsigned i = 0; i < bucket->recent && previous->next != head; ++i)
        previous = previous->next;
    std::uint32_t removed = 0;
    while (previous->next != head) {
        CacheLink* e = previous->next;
        if (c->release(e, argument) == 0) {
            previous->next = e->next;
            cacheFreeRemoved(c, e);
            ++removed;
        } else {
            previous = e;
        }
    }
    // Being spared lasts for one purge: an entry must be looked up again to count as recent next
    // time.
    bucket->recent = 0;
    bucket->count = std::uint8_t(bucket->count - removed);
    c->count -= removed;
    return removed;
}

// This list ends in null instead of leading back to its head. Its entries have a count of their
// own, so c->count is not touched.
std::uint32_t cacheSweepLoose(CacheControl* c)
{
    std::uint32_t removed = 0;
    CacheLink* previous = &c->loose.ring;
    while (CacheLink* e = previous->next) {
        if (c->release(e, c->looseArgument) == 0) {
            previous->next = e->next;
            --c->looseCount;
            cacheFreeRemoved(c, e);
            ++removed;
        } else {
            previous = e;
        }
    }
    // With 300 entries left, the next sweep by size waits for 600, or for the floor if that is
    // higher, so entries that refuse to go are not asked again at each addition.
    c->looseSweepAt = 2 * c->looseCount > kCacheLooseSweepFloor ? 2 * c->looseCount : kCacheLooseSweepFloor;
    c->passesSinceSweep = 0;
    return removed;
}

namespace {

// A purge has to end here or call cacheReturnDeferred itself; otherwise the deferred entries never
// get back to the pool.
void purgeFinish(CacheControl* c, std::uint32_t removed, void* argument)
{
    if (removed) {
        if (c->afterPurge)
            c->afterPurge(argument);
        cacheReturnDeferred(c);
    }
}

} // namespace

// Continues from the bucket where the last pass stopped, until target entries are gone or the
// round is complete. A bucket once begun is finished, so more than target may go.
std::uint32_t cachePurgePass(CacheControl* c, std::uint32_t target, void* argument)
{
    if (!cacheIsSetUp(c))
        return 0;
    CacheBucket* start = c->cursor ? c->cursor : c->first;
    CacheBucket* b = start;
    std::uint32_t removed = 0;
    do {
        // A bucket whose entries are all recent must still give some up when it is over its load:
        // with 6 entries and a load target of 4, the last two are offered. Within its load it
        // keeps them but loses the marks, which opens them to the next pass.
        if (b->recent == b->count && b->count > c->loadTarget)
            b->recent = std::uint8_t(c->loadTarget);
        if (b->recent < b->count)
            removed += cachePurgeBucket(c, b, argument);
        else
            b->recent = 0;
        b = cacheNextBucket(c, b);
    } while (removed < target && b != start);
    c->cursor = b;
    // Below its size mark the loose list is still swept once enough passes have gone by.
    if (c->looseCount &&
        (c->looseCount >= c->looseSweepAt || ++c->passesSinceSweep >= kCacheLooseSweepPasses))
        removed += cacheSweepLoose(c);
    purgeFinish(c, removed, argument);
    return removed;
}

// Answers null when release refuses all the entries offered; a new entry then needs another place,
// such as the loose list.
CacheBucket* cacheBucketWithRoom(CacheControl* c, std::uint32_t hash, void* argument)
{
    CacheBucket* b = cacheBucketOf(c, hash);
    if (b->count < kCacheBucketMaxEntries)
        return b;
    // All but its load's worth of the most recent entries are offered.
    if (b->recent > c->loadTarget)
        b->recent = std::uint8_t(c->loadTarget);
    purgeFinish(c, cachePurgeBucket(c, b, argument), argument);
    return b->count < kCacheBucketMaxEntries ? b : nullptr;
}

// Expects an entry that is counted but in no list, as cacheNewEntry gives it. After
// cacheUnlinkAfter on a bucket, c->count would fall twice.
void cacheKeepLoose(CacheControl* c, void* entry, void* argument)
{
    // Set before the sweep, which hands it to release. The new entry is linked only after the
    // sweep, so it is not offered itself.
    c->looseArgument = argument;
    if (c->looseCount >= c->looseSweepAt)
        purgeFinish(c, cacheSweepLoose(c), argument);
    --c->count;
    linkOf(entry)->next = c->loose.ring.next;
    c->loose.ring.next = linkOf(entry);
    ++c->looseCount;
}

// Works in rounds that take at most one entry from each bucket, recent or not, until target is met
// or a round frees nothing. The loose sweep comes on top, so the answer can exceed target.
std::uint32_t cacheForcePurge(CacheControl* c, std::uint32_t target, void* argument)
{
    if (target > c->count)
        target = c->count;
    if (target == 0 || !cacheIsSetUp(c))
        return 0;
    std::uint32_t removed = 0;
    for (;;) {
        std::uint32_t pass = 0;
        for (CacheBucket* b = c->first; b <= c->last && removed + pass < target; ++b) {
            if (b->count == 0)
                continue;
            // Leaves just the last entry on offer: with 5 entries, 4 are passed over.
            b->recent = std::uint8_t(b->count - 1);
            pass += cachePurgeBucket(c, b, argument);
        }
        removed += pass;
        if (removed >= target || pass == 0)
            break;
    }
    if (c->looseCount)
        removed += cacheSweepLoose(c);
    purgeFinish(c, removed, argument);
    return removed;
}

void* cachePoolTryGet(CacheControl* c)
{
    return takeFromPool(c);
}

// The caller must link the entry answered, keep it loose or discard it, because it is already
// counted. With insist the pool is tried even when purging freed nothing; the answer can still be
// null.
void* cacheNewEntry(CacheControl* c, void* argument, bool insist)
{
    if (!cacheIsSetUp(c))
        return nullptr;
    if (c->count >= c->capacity) {
        std::uint32_t removed = cachePurgePass(c, c->purgeAmount, argument);
        // With a pool the count may pass the capacity, so a fruitless pass is no failure. A
        // private list has nothing beyond it, so a forced purge must free something.
        if (removed == 0 && !c->pool && cacheForcePurge(c, c->purgeAmount, argument) == 0)
            return nullptr;
    }
    void* entry = nullptr;
    if (!c->pool) {
        CacheLink* l = c->privateList;
        if (!l)
            return nullptr;
        c->privateList = l->next;
        entry = l;
    } else {
        // With capacity 200, a count up to 400 goes straight to the pool; from 401 on, a purge
        // comes first.
        if (c->count > cacheHardLimit(c->capacity)) {
            // Past the hard limit only an insisting owner gets an entry,
            // while the pool can give one.
            if (purgeForSpace(c, argument) || insist)
                entry = takeFromPool(c);
        } else {
            entry = takeFromPool(c);
            if (!entry) {
                std::uint32_t removed = purgeForSpace(c, argument);
                if (removed || insist)
                    entry = takeFromPool(c);
            }
        }
    }
    if (entry) {
        ++c->count;
        if (c->highWater < c->count)
            c->highWater = c->count;
    }
    return entry;
}

// For an entry that is in no list, as no ring is mended here. The answer of release is ignored:
// the entry goes back in either case.
void cacheDiscardEntry(CacheControl* c, void* entry, void* argument)
{
    c->release(entry, argument);
    CacheLink* l = linkOf(entry);
    if (!c->pool) {
        l->next = c->privateList;
        c->privateList = l;
    } else {
        poolPut(c->pool, entry);
    }
    --c->count;
}

// Needs the predecessor because the lists are singly linked. Nothing is released or returned to
// the pool, so the entry is the caller's to deal with.
void* cacheUnlinkAfter(CacheControl* c, CacheBucket* bucket, CacheLink* predecessor, bool recent)
{
    CacheLink* e = predecessor->next;
    predecessor->next = e->next;
    if (bucket == &c->loose) {
        --c->looseCount;
        return e;
    }
    --bucket->count;
    if (recent && bucket->recent)
        --bucket->recent;
    --c->count;
    return e;
}

// The visitor gets the entry's predecessor, so it can unlink the entry and answer
// kCacheVisitRemoved; previous then stays, as its next is already the following entry. An answer
// other than the two visit codes ends the walk and is passed on.
int cacheForEach(CacheControl* c, CacheVisitor visitor, void* argument)
{
    if (cacheIsSetUp(c))
        for (CacheBucket* b = c->first; b <= c->last; ++b) {
            // Read once, since removals lower b->count: with 3 entries and the first removed, a
            // live count of 2 would end the walk before the last.
            unsigned n = b->count;
            CacheLink* previous = &b->ring;
            for (unsigned j = 1; j <= n; ++j) {
                int r = visitor(b, b->recent >= j, previous, argument);
                if (r == kCacheVisitNext)
                    previous = previous->next;
                else if (r != kCacheVisitRemoved)
                    return r;
            }
        }
    CacheLink* previous = &c->loose.ring;
    while (previous->next) {
        int r = visitor(&c->loose, false, previous, argument);
        if (r == kCacheVisitNext)
            previous = previous->next;
        else if (r != kCacheVisitRemoved)
            return r;
    }
    return 0;
}

// For entries in a bucket ring only: the walk finds the predecessor by going round through the
// head, and the loose list does not lead back. The two places must not overlap.
void cacheMoveEntry(void* entry, void* newPlace, std::int32_t entrySize)
{
    if (!entry || !linkOf(entry)->next || entrySize <= 0)
        CantHappenForExport(kFatalCacheMove);
    std::memcpy(newPlace, entry, std::size_t(entrySize));
    CacheLink* l = linkOf(newPlace)->next;
    while (l->next != entry)
        l = l->next;
    l->next = linkOf(newPlace);
}

void cacheMemoryUse(const CacheControl* c, std::uint32_t entrySize, std::uint32_t* inUse, std::uint32_t* reserved)
{
    if (!cacheIsSetUp(c)) {
        *inUse = *reserved = 0;
        return;
    }
    std::uint32_t base = kCacheControlBytes + c->bucketCount * kCacheBucketBytes;
    *inUse = base + (c->count + c->looseCount) * entrySize;
    // The pool may hold more blocks than the capacity, so its own total is preferred when it gives
    // one.
    std::uint32_t blocks = c->capacity;
    if (c->pool) {
        PoolStats stats{};
        poolStats(c->pool, &stats);
        if (stats.totalBlocks > 0)
            blocks = std::uint32_t(stats.totalBlocks);
    }
    *reserved = base + blocks * entrySize;
}

// A cache that holds entries only has its limits changed; the procedures, entry size and name
// given are then ignored. Otherwise it is made anew on a pool, with any private list dropped.
int cacheOwnerSize(CacheControl* c, const CacheControl& procedures, std::uint32_t entrySize, std::uint32_t capacity,
                   std::uint32_t purgeAmount, std::uint32_t loadTarget, const char* name)
{
    if (loadTarget >= 8)
        return kCacheBadArguments;
    if (cacheIsSetUp(c) && c->count) {
        int r = cacheResize(c, capacity, loadTarget);
        return r == kCacheOk ? cacheSetPurgeAmount(c, purgeAmount) : r;
    }
    c->hash = procedures.hash;
    c->compare = procedures.compare;
    c->release = procedures.release;
    c->afterPurge = procedures.afterPurge;
    c->privateList = nullptr;
    return cacheCreate(c, entrySize, capacity, purgeAmount, loadTarget, nullptr, nullptr, name);
}

// A pool cache can outgrow its capacity, so the size is the larger of the two: capacity 200 with a
// high-water mark of 260 gives 260.
void cacheStatus(const CacheControl* c, std::uint32_t* count, std::uint32_t* size)
{
    *count = c->count;
    *size = c->capacity > c->highWater ? c->capacity : c->highWater;
}
