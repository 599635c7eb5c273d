/*
 * Checks a cache that maps a key word to a value word with a cost, and that drops old entries once
 * the summed cost would pass a limit. The cache's behaviour is set by a table of callbacks, and
 * the tables here report through file-scope variables: releases are logged, and a set says which
 * values are busy. The fixture empties these before each test, so a test can compare the whole
 * log.
 */
#include <cstring>
#include <set>
#include <vector>

#include "interp/memory/keyedCache.h"
#include "memoryFixture.h"

namespace keyedCacheTest {
namespace {


// Value and flag of each release, in order. The flag is 1 for an entry that is dropped and 0 for
// one whose storage is handed to a new entry.
std::vector<std::pair<CacheWord, int>> released;
std::set<CacheWord> busyValues;
int creates = 0;

// Without a create callback, a lookup of a missing key just answers 0.
const KeyedCacheClass kPlain = {
    nullptr,
    nullptr,
    nullptr,
    [](CacheWord v, int discarding) { released.push_back({v, discarding}); },
    nullptr,
    [](CacheWord v) { return int(busyValues.count(v)); },
};

class KeyedCacheTest : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        released.clear();
        busyValues.clear();
        creates = 0;
    }
    static std::uint32_t total(KeyedCacheRecord* c)
    {
        std::uint32_t limit = 0;
        std::uint32_t t = 0;
        keyedCacheUsage(c, &limit, &t);
        return t;
    }
    // A hit makes the entry the most recent one, so the order of these checks affects later
    // evictions.
    static bool has(KeyedCacheRecord* c, CacheWord key)
    {
        CacheWord v = 0;
        return keyedCacheLookup(c, key, &v) == 1;
    }
};

TEST_F(KeyedCacheTest, EvictsTheLeastRecentlyUsedFirst)
{
    KeyedCacheRecord* c = keyedCacheCreate("fonts", &kPlain, 30, 7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(keyedCacheByName("fonts"), c);
    // Names are matched whole; a prefix is not enough.
    EXPECT_EQ(keyedCacheByName("font"), nullptr);
    for (CacheWord k = 1; k <= 3; ++k)
        ASSERT_EQ(keyedCacheInsert(c, k, k * 100, 10), 1);
    CacheWord v = 0;
    ASSERT_EQ(keyedCacheLookup(c, 1, &v), 1);  // 1 becomes the most recent
    EXPECT_EQ(v, 100u);
    // The total would be 40 against a limit of 30, so one entry goes. From old to new the order is
    // 2, 3, 1.
    ASSERT_EQ(keyedCacheInsert(c, 4, 400, 10), 1);
    // 2 was the least recently used.
    EXPECT_EQ(released, (std::vector<std::pair<CacheWord, int>>{{200, 1}}));
    EXPECT_FALSE(has(c, 2));
    EXPECT_TRUE(has(c, 3));
    EXPECT_TRUE(has(c, 1));
    EXPECT_EQ(total(c), 30u);
    // Lowering the limit trims from the old end.
    released.clear();
    // The has calls above left the order 4, 3, 1, so 4 and 3 go and key 1 stays with its cost of
    // 10.
    keyedCacheSetLimit(c, 10);
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(total(c), 10u);
    EXPECT_TRUE(has(c, 1));
}

TEST_F(KeyedCacheTest, ALimitOfZeroEvictsEveryIdleEntry)
{
    KeyedCacheRecord* c = keyedCacheCreate("zero", &kPlain, 0, 4);
    // Busy is asked by value, not by key: 100 belongs to key 1.
    busyValues.insert(100);
    keyedCacheInsert(c, 1, 100, 5);
    keyedCacheInsert(c, 2, 200, 5);
    keyedCacheInsert(c, 3, 300, 5);
    // Busy entries stay and the total passes the limit.
    EXPECT_TRUE(has(c, 1));
    EXPECT_FALSE(has(c, 2));
    EXPECT_TRUE(has(c, 3));
    // Key 1 is busy, and an insert does not evict its own new entry, so 5 + 5 remain.
    EXPECT_EQ(total(c), 10u);
}

TEST_F(KeyedCacheTest, MissingKeysAndRemoval)
{
    KeyedCacheRecord* c = keyedCacheCreate("plain", &kPlain, 1000, 3);
    keyedCacheInsert(c, 10, 1, 7);
    // The 42 shows that a miss leaves the output alone.
    CacheWord v = 42;
    EXPECT_EQ(keyedCacheLookup(c, 11, &v), 0);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(total(c), 7u);
    keyedCacheRemove(c, 10);
    keyedCacheRemove(c, 10);
    EXPECT_EQ(total(c), 0u);
    keyedCacheInsert(c, 10, 2, 9);
    // Three buckets: 10 % 3 and 13 % 3 are both 1, so both keys share a chain.
    keyedCacheInsert(c, 13, 3, 4);  // same bucket as 10
    EXPECT_EQ(total(c), 13u);
    ASSERT_EQ(keyedCacheLookup(c, 10, &v), 1);
    EXPECT_EQ(v, 2u);
    keyedCacheRemove(c, 13);
    EXPECT_EQ(total(c), 9u);
    // A key that is present must be removed before it is inserted again.
    auto reasons = fatalsOf([c] { keyedCacheInsert(c, 10, 5, 1); });
    EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(KeyedCacheTest, PurgeBySelectOrIdleness)
{
    // The first purge argument reaches the callback as a, so a purge with 2 drops keys 2, 4 and 6
    // and leaves three entries of cost 1.
    static const KeyedCacheClass kSelect = {
        nullptr, nullptr, nullptr, [](CacheWord v, int d) { released.push_back({v, d}); },
        [](CacheWord a, CacheWord, CacheWord key, CacheWord) { return int(key % a == 0); }, nullptr};
    KeyedCacheRecord* c = keyedCacheCreate("select", &kSelect, 1000, 5);
    for (CacheWord k = 1; k <= 6; ++k)
        keyedCacheInsert(c, k, k, 1);
    keyedCachePurge(c, 2, 0);
    EXPECT_EQ(total(c), 3u);
    EXPECT_TRUE(has(c, 1));
    EXPECT_FALSE(has(c, 4));
    KeyedCacheRecord* d = keyedCacheCreate("idle", &kPlain, 1000, 5);
    busyValues.insert(20);
    keyedCacheInsert(d, 1, 10, 1);
    keyedCacheInsert(d, 2, 20, 1);
    // With no select callback, the purge drops what is idle; value 20 is busy, so key 2 stays.
    keyedCachePurge(d, 0, 0);
    EXPECT_FALSE(has(d, 1));
    EXPECT_TRUE(has(d, 2));
}

TEST_F(KeyedCacheTest, CreateMakesMissingValuesAndReusesOldEntries)
{
    // Static, because the create callback captures nothing yet must reach the cache it fills.
    static KeyedCacheRecord* cache = nullptr;
    static const KeyedCacheClass kMaker = {
        [](CacheWord k) { return std::uint32_t(k * 31); },
        nullptr,
        [](CacheWord* key, CacheWord* value, std::uint32_t* cost, void** slot) {
            ++creates;
            if (*key == 99)
                return 0;
            *cost = 10;
            // Reuse the storage of the oldest idle entry of at least this cost.
            CacheWord old = keyedCacheReclaim(cache, cost, slot);
            *value = old ? old + 1 : *key * 2;
            return 1;
        },
        [](CacheWord v, int d) { released.push_back({v, d}); },
        nullptr,
        nullptr,
    };
    cache = keyedCacheCreate("maker", &kMaker, 20, 8);
    CacheWord v = 0;
    ASSERT_EQ(keyedCacheLookup(cache, 5, &v), 1);
    EXPECT_EQ(v, 10u);
    ASSERT_EQ(keyedCacheLookup(cache, 6, &v), 1);
    ASSERT_EQ(keyedCacheLookup(cache, 5, &v), 1);  // found: no create
    EXPECT_EQ(creates, 2);
    // The cache is full: the create reuses key 6's entry (handed over, not dropped).
    ASSERT_EQ(keyedCacheLookup(cache, 7, &v), 1);
    // Key 6 is the oldest, with value 12. Its storage is reclaimed and the new value is 12 + 1,
    // while the total goes 20 - 10 + 10.
    EXPECT_EQ(v, 13u);
    EXPECT_EQ(released, (std::vector<std::pair<CacheWord, int>>{{12, 0}}));
    EXPECT_EQ(total(cache), 20u);
    EXPECT_EQ(keyedCacheLookup(cache, 99, &v), 0);
}

TEST_F(KeyedCacheTest, DuplicateNamesAreFatal)
{
    keyedCacheCreate("twice", &kPlain, 1, 1);
    auto reasons = fatalsOf([] { keyedCacheCreate("twice", &kPlain, 1, 1); });
    EXPECT_EQ(reasons.size(), 1u);
}

}  // namespace
} // namespace keyedCacheTest
