// The generic cache manager: sizing, lookup order, purges and the limits.
#include <gtest/gtest.h>

#include <vector>

#include "interp/memory/memoryFixture.h"
#include "interp/fonts/cacheManager.h"

namespace cacheManagerTest {
namespace {

struct Entry {
    CacheLink link;
    int key;
    int refuse; // nonzero: the release procedure keeps it
};

int releases = 0;
int afterPurges = 0;

std::uint32_t hashSame(const void*) { return 0; }
std::uint32_t hashKey(const void* key) { return std::uint32_t(*static_cast<const int*>(key)); }
bool compareKey(const void* entry, const void* key)
{
    return static_cast<const Entry*>(entry)->key == *static_cast<const int*>(key);
}
int releaseEntry(void* entry, void*)
{
    ++releases;
    return static_cast<Entry*>(entry)->refuse;
}

class CacheManager : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        resetMemory(2048);
        releases = afterPurges = 0;
    }

    CacheControl control(CacheHashProc hash = hashKey)
    {
        CacheControl c{};
        c.hash = hash;
        c.compare = compareKey;
        c.release = releaseEntry;
        return c;
    }

    // Takes and links an entry for key.
    static Entry* add(CacheControl* c, int key, bool insist = false, int refuse = 0)
    {
        CacheBucket* b = nullptr;
        EXPECT_EQ(cacheLookup(c, &key, &b), nullptr);
        auto* e = static_cast<Entry*>(cacheNewEntry(c, nullptr, insist));
        if (!e)
            return nullptr;
        e->key = key;
        e->refuse = refuse;
        cacheLinkEntry(b, e);
        return e;
    }

    // Keys of a bucket, front first.
    static std::vector<int> chain(CacheBucket* b)
    {
        std::vector<int> keys;
        for (CacheLink* l = b->ring.next; l != &b->ring; l = l->next)
            keys.push_back(reinterpret_cast<Entry*>(l)->key);
        return keys;
    }

    std::vector<Entry> list;

    // A private list of n entries.
    CacheControl privateControl(std::size_t n, CacheHashProc hash = hashKey)
    {
        CacheControl c = control(hash);
        list.assign(n, Entry{});
        for (std::size_t i = 0; i < n; ++i)
            list[i].link.next = i + 1 < n ? &list[i + 1].link : nullptr;
        c.privateList = n ? &list[0].link : nullptr;
        return c;
    }
};

TEST_F(CacheManager, BucketCountsAndArgumentChecks)
{
    struct Case {
        std::uint32_t capacity;
        std::uint32_t load;
        int result;
        std::uint16_t buckets;
    };
    for (const Case& k : {Case{100, 3, kCacheOk, 37}, Case{100, 7, kCacheOk, 17}, Case{100, 42, kCacheOk, 3},
                          Case{100, 43, kCacheBadArguments, 0}, Case{100, 0, kCacheBadArguments, 0}}) {
        CacheControl c = privateControl(100);
        EXPECT_EQ(cacheCreate(&c, sizeof(Entry), k.capacity, 10, k.load, nullptr, nullptr, "t"), k.result)
            << k.capacity << "/" << k.load;
        EXPECT_EQ(c.bucketCount, k.buckets) << k.load;
        EXPECT_EQ(cacheIsSetUp(&c), k.result == kCacheOk);
    }
    // A capacity below the load target or the purge amount, or a private
    // list together with a pool procedure.
    CacheControl c = control();
    EXPECT_EQ(cacheCreate(&c, sizeof(Entry), 2, 1, 3, nullptr, nullptr, "t"), kCacheBadArguments);
    EXPECT_EQ(cacheCreate(&c, sizeof(Entry), 10, 11, 3, nullptr, nullptr, "t"), kCacheBadArguments);
    CacheControl p = privateControl(10);
    EXPECT_EQ(cacheCreate(&p, sizeof(Entry), 10, 1, 3, [](int, void*, void*, void*) { return 1; }, nullptr, "t"),
              kCacheBadArguments);
}

// The capacity is 16 bits: rounding it up to whole pool chunks must not wrap
// a large capacity to a handful of entries.
TEST_F(CacheManager, LargeCapacityStaysLargeAndTheCountNeverWraps)
{
    CacheControl c = control();
    ASSERT_EQ(cacheCreate(&c, 64, 65535, 10, 3, nullptr, nullptr, "Font:GlyphCache"), kCacheOk);
    EXPECT_GT(c.capacity, 65000);
    EXPECT_EQ(c.bucketCount, 32771);
    EXPECT_EQ(cacheHardLimit(65535), kCacheCountLimit);
    EXPECT_EQ(cacheHardLimit(50), 150u);
    EXPECT_EQ(cacheHardLimit(9), 54u);
    EXPECT_EQ(cacheHardLimit(1000), 2000u);
    // A capacity that does not fit 16 bits is refused rather than cut.
    CacheControl d = control();
    EXPECT_EQ(cacheCreate(&d, 64, 70000, 10, 3, nullptr, nullptr, "t"), kCacheBadArguments);
}

TEST_F(CacheManager, HitsMoveToTheFrontAndLengthenTheRecentPrefixByOne)
{
    CacheControl c = privateControl(10, hashSame);
    ASSERT_EQ(cacheCreate(&c, sizeof(Entry), 10, 2, 3, nullptr, nullptr, "t"), kCacheOk);
    for (int k : {1, 2, 3})
        add(&c, k);
    CacheBucket* b = c.first;
    EXPECT_EQ(chain(b), (std::vector<int>{3, 2, 1}));
    b->recent = 1;
    int key = 1;
    CacheBucket* where = nullptr;
    ASSERT_NE(cacheLookup(&c, &key, &where), nullptr);
    EXPECT_EQ(where, b);
    EXPECT_EQ(chain(b), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(b->recent, 2); // third place, prefix 1: one longer
    key = 3;
    ASSERT_NE(cacheLookup(&c, &key, &where), nullptr);
    EXPECT_EQ(chain(b), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(b->recent, 2); // inside the prefix: unchanged
    b->recent = 0;
    ASSERT_NE(cacheLookup(&c, &key, &where), nullptr);
    EXPECT_EQ(b->recent, 1); // a hit at the head makes it recent
    key = 9;
    EXPECT_EQ(cacheLookup(&c, &key, &where), nullptr);
}

TEST_F(CacheManager, PurgePassesAndForcedPurges)
{
    // Five recent entries in one bucket with load target 3: the last two go.
    CacheControl c = privateControl(20, hashSame);
    ASSERT_EQ(cacheCreate(&c, sizeof(Entry), 20, 1, 3, nullptr, nullptr, "t"), kCacheOk);
    for (int k = 1; k <= 5; ++k)
        add(&c, k);
    EXPECT_EQ(c.first->recent, 5);
    EXPECT_EQ(cachePurgePass(&c, 1, nullptr), 2u);
    EXPECT_EQ(chain(c.first), (std::vector<int>{5, 4, 3}));
    EXPECT_EQ(c.first->recent, 0);
    EXPECT_EQ(c.count, 3);

    // A forced purge takes the least recently used of each bucket in turn.
    CacheControl d = privateControl(20);
    ASSERT_EQ(cacheCreate(&d, sizeof(Entry), 20, 1, 3, nullptr, nullptr, "t"), kCacheOk);
    for (int k = 0; k < 5; ++k)
        add(&d, k);
    EXPECT_EQ(cacheForcePurge(&d, 3, nullptr), 3u);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(cacheForcePurge(&d, 0, nullptr), 0u);
}

TEST_F(CacheManager, AFullPoolCacheOfRefusingEntriesStopsAtItsHardLimit)
{
    CacheControl c = control();
    ASSERT_EQ(cacheCreate(&c, 40, 50, 5, 3, nullptr, nullptr, "t"), kCacheOk);
    ASSERT_EQ(c.capacity, 50); // 25 entries of 40 bytes to a chunk
    int key = 0;
    while (add(&c, key, false, 1))
        ++key;
    EXPECT_EQ(c.count, 151); // taken while the count was within 150
    EXPECT_EQ(c.highWater, 151);
    EXPECT_NE(add(&c, key, true, 1), nullptr); // insisting still gets one
    // The cache cannot be emptied, so it is not re-created.
    EXPECT_EQ(cacheCreate(&c, 40, 100, 5, 3, nullptr, nullptr, "t"), kCacheNotEmptied);
    EXPECT_EQ(c.capacity, 50);
    EXPECT_EQ(c.count, 152);
    // Same sizes: nothing to do.
    EXPECT_EQ(cacheResize(&c, 50, 3), kCacheOk);
}

TEST_F(CacheManager, VisitorsRemoveAndPrivateListsRefill)
{
    CacheControl c = privateControl(4);
    ASSERT_EQ(cacheCreate(&c, sizeof(Entry), 4, 1, 3, nullptr, nullptr, "t"), kCacheOk);
    for (int k = 0; k < 4; ++k)
        ASSERT_NE(add(&c, k), nullptr);
    // Full and every entry recent: the pass finds nothing, the forced purge
    // takes one.
    EXPECT_NE(add(&c, 4), nullptr);
    EXPECT_EQ(c.count, 4);
    // Remove the odd keys through a visitor.
    struct Arg {
        CacheControl* c;
        int seen;
    } arg{&c, 0};
    cacheForEach(
        &c,
        [](CacheBucket* b, bool recent, CacheLink* previous, void* a) {
            auto* x = static_cast<Arg*>(a);
            ++x->seen;
            auto* e = reinterpret_cast<Entry*>(previous->next);
            if (e->key % 2 == 0)
                return kCacheVisitNext;
            void* gone = cacheUnlinkAfter(x->c, b, previous, recent);
            cacheFreeRemoved(x->c, gone);
            return kCacheVisitRemoved;
        },
        &arg);
    EXPECT_EQ(arg.seen, 4);
    EXPECT_EQ(c.count, 2);
    int key = 3;
    CacheBucket* b = nullptr;
    EXPECT_EQ(cacheLookup(&c, &key, &b), nullptr);
    EXPECT_NE(add(&c, 3), nullptr);
    // A resize of a private-list cache must match the entries it has.
    EXPECT_EQ(cacheResize(&c, 7, 3), kCacheBadArguments);
    std::uint32_t used = 0, reserved = 0;
    cacheMemoryUse(&c, sizeof(Entry), &used, &reserved);
    EXPECT_EQ(used, kCacheControlBytes + c.bucketCount * kCacheBucketBytes + 3 * sizeof(Entry));
    EXPECT_EQ(reserved, kCacheControlBytes + c.bucketCount * kCacheBucketBytes + 4 * sizeof(Entry));
}

// Held entries stay linked however many there are: a bucket fills with
// them under one hash long before the cache's count limits.  A full bucket
// gives up what it can let go for a new entry, all but its load's worth of
// the most recent, and a bucket of held entries has no room (the owner then
// refuses the entry) where a link would overflow its 8-bit count.
TEST_F(CacheManager, AFullBucketGivesUpWhatItCanOrHasNoRoom)
{
    // A capacity above a bucket's: no purge pass while the bucket fills.
    CacheControl c = control(hashSame);
    ASSERT_EQ(cacheCreate(&c, sizeof(Entry), 400, 5, 3, nullptr, nullptr, "t"), kCacheOk);
    for (int k = 0; k < kCacheBucketMaxEntries; ++k) {
        CacheBucket* b = cacheBucketWithRoom(&c, 0, nullptr);
        ASSERT_NE(b, nullptr) << k;
        auto* e = static_cast<Entry*>(cacheNewEntry(&c, nullptr, true));
        ASSERT_NE(e, nullptr) << k;
        e->key = k;
        e->refuse = k % 2 == 0 ? 1 : 0; // the even keys are held
        cacheLinkEntry(b, e);
    }
    ASSERT_EQ(c.first->count, kCacheBucketMaxEntries);
    // The odd keys go but for the three most recent (253, 251 and the held
    // 252 in front).
    releases = 0;
    CacheBucket* b = cacheBucketWithRoom(&c, 0, nullptr);
    ASSERT_EQ(b, c.first);
    EXPECT_EQ(releases, kCacheBucketMaxEntries - 3);
    EXPECT_EQ(b->count, 127 + 2);
    EXPECT_EQ(c.count, 127 + 2);
    EXPECT_EQ(chain(b)[0], 253);
    // Filled again with held entries, it has no room and stays full.
    while (b->count < kCacheBucketMaxEntries) {
        auto* e = static_cast<Entry*>(cacheNewEntry(&c, nullptr, true));
        ASSERT_NE(e, nullptr);
        e->key = 1000 + b->count;
        e->refuse = 1;
        cacheLinkEntry(b, e);
    }
    for (Entry* e = reinterpret_cast<Entry*>(b->ring.next); &e->link != &b->ring;
         e = reinterpret_cast<Entry*>(e->link.next))
        e->refuse = 1;
    EXPECT_EQ(cacheBucketWithRoom(&c, 0, nullptr), nullptr);
    EXPECT_EQ(b->count, kCacheBucketMaxEntries);
    EXPECT_EQ(c.count, kCacheBucketMaxEntries);
}

// An entry whose bucket is full of held entries is kept outside the table:
// no lookup finds it, the walks visit it (and may remove it), and it goes
// back to the pool once, when its release agrees, in a forced purge, a
// purge pass once the loose entries have doubled, or a later loose keep.
TEST_F(CacheManager, AnEntryWithNoRoomIsKeptLooseUntilItsReleaseAgrees)
{
    CacheControl c = control(hashSame);
    ASSERT_EQ(cacheCreate(&c, sizeof(Entry), 400, 5, 3, nullptr, nullptr, "t"), kCacheOk);
    for (int k = 0; k < kCacheBucketMaxEntries; ++k)
        ASSERT_NE(add(&c, k, true, 1), nullptr);
    std::vector<Entry*> loose;
    for (int k = 1000; k < 1040; ++k) {
        ASSERT_EQ(cacheBucketWithRoom(&c, 0, nullptr), nullptr);
        auto* e = static_cast<Entry*>(cacheNewEntry(&c, nullptr, true));
        ASSERT_NE(e, nullptr);
        e->key = k;
        e->refuse = 1;
        cacheKeepLoose(&c, e, nullptr);
        loose.push_back(e);
    }
    EXPECT_EQ(c.count, std::uint32_t(kCacheBucketMaxEntries));
    EXPECT_EQ(c.looseCount, 40u);
    EXPECT_EQ(c.first->count, kCacheBucketMaxEntries);
    CacheBucket* b = nullptr;
    int key = 1007;
    EXPECT_EQ(cacheLookup(&c, &key, &b), nullptr);
    // The walk sees them all, the loose ones under the loose bucket; a
    // visitor may take one away.
    struct Seen {
        CacheControl* c;
        int linked = 0, loose = 0;
    } seen{&c};
    cacheForEach(
        &c,
        [](CacheBucket* bucket, bool, CacheLink* previous, void* a) {
            auto* s = static_cast<Seen*>(a);
            if (bucket != &s->c->loose) {
                ++s->linked;
                return kCacheVisitNext;
            }
            ++s->loose;
            if (reinterpret_cast<Entry*>(previous->next)->key != 1039)
                return kCacheVisitNext;
            cacheUnlinkAfter(s->c, bucket, previous, false);
            return kCacheVisitRemoved;
        },
        &seen);
    EXPECT_EQ(seen.linked, kCacheBucketMaxEntries);
    EXPECT_EQ(seen.loose, 40);
    EXPECT_EQ(c.looseCount, 39u);
    EXPECT_EQ(c.count, std::uint32_t(kCacheBucketMaxEntries));
    // Half are let go: a forced purge gives them back, each released once
    // more (of the held linked ones, the bucket's last is asked too), and
    // later purges never ask for them again.
    for (std::size_t i = 0; i < 39; i += 2)
        loose[i]->refuse = 0;
    releases = 0;
    cacheForcePurge(&c, 1, nullptr);
    EXPECT_EQ(c.looseCount, 19u);
    EXPECT_EQ(releases, 1 + 39);
    releases = 0;
    cacheForcePurge(&c, 1, nullptr);
    EXPECT_EQ(releases, 1 + 19);
    // The rest let go: purge passes offer them back within a bounded
    // number of passes even though their count did not grow.
    for (std::size_t i = 1; i < 39; i += 2)
        loose[i]->refuse = 0;
    for (std::uint32_t pass = 0; pass < kCacheLooseSweepPasses && c.looseCount; ++pass)
        cachePurgePass(&c, 1, nullptr);
    EXPECT_EQ(c.looseCount, 0u);
    EXPECT_EQ(c.loose.ring.next, nullptr);
}

} // namespace
} // namespace cacheManagerTest
