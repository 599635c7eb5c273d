// The mark cache: slot counts, reference counts and pending releases,
// block sizes and the stuck purge.
#include <gtest/gtest.h>

#include <cstring>

#include "interp/device/markCache.h"
#include "deviceFixture.h"

namespace markCacheTest {
namespace {

class MarkCacheTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        markCacheReset();
        released = 0;
        hookCalls = 0;
    }
    void TearDown() override
    {
        markCacheReset();
        DeviceTest::TearDown();
    }
    static int countRelease(MarkCacheSlot*, void*, std::uint16_t)
    {
        released += 1;
        return 7;
    }
    static std::uint32_t nothingFreed(std::uint32_t, std::uint32_t)
    {
        hookCalls += 1;
        return 0;
    }
    static inline int released = 0;
    static inline int hookCalls = 0;
};

TEST_F(MarkCacheTest, SlotCounts)
{
    markCacheResize(1 << 20, 70000);
    EXPECT_EQ(markCacheSlotCount(), 65535u);
    markCacheReset();

    markCacheResize(1 << 20, 100);
    EXPECT_EQ(markCacheSlotCount(), 150u);
    markCacheResize(1 << 20, 100);
    EXPECT_EQ(markCacheSlotCount(), 150u);
    // Far from the count with nothing in use: a new table.
    markCacheResize(1 << 20, 200);
    EXPECT_EQ(markCacheSlotCount(), 250u);
    // With an entry that stays, the table stays.
    MarkCacheSlot* kept = markCacheEntryCreate(64);
    ASSERT_NE(kept, nullptr);
    markCacheResize(1 << 20, 400);
    EXPECT_EQ(markCacheSlotCount(), 250u);
    std::uint32_t used = 0, capacity = 0;
    EXPECT_EQ(markCacheStats(&used, &capacity), 12);
    EXPECT_GE(used, 64u + 12u);
    EXPECT_GE(capacity, used);
}

TEST_F(MarkCacheTest, ReferencesAndPendingRelease)
{
    markCacheResize(1 << 20, 10);
    markCacheReleaseProcSet(countRelease, nullptr);
    MarkCacheSlot* e = markCacheEntryCreate(100);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, kMarkCacheInUse);
    markCacheRetain(e);
    markCacheRetain(e);
    EXPECT_EQ(markCacheRelease(e, nullptr), 0);
    EXPECT_EQ(e->state, kMarkCacheInUse | kMarkCachePending | 2);
    EXPECT_EQ(released, 0);
    markCacheUnref(e);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(markCacheUnref(e), 7);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(e->state, 0);

    // A refusing context and one that refuses only while referenced.
    MarkCacheSlot* f = markCacheEntryCreate(100);
    markCacheRetain(f);
    MarkCacheReleaseContext refuse{1}, whileReferenced{2};
    EXPECT_EQ(markCacheRelease(f, &refuse), -1);
    EXPECT_EQ(markCacheRelease(f, &whileReferenced), -1);
    markCacheUnref(f);
    EXPECT_EQ(markCacheRelease(f, &whileReferenced), 7);
}

TEST_F(MarkCacheTest, SaturatedCountsStay)
{
    markCacheResize(1 << 20, 10);
    MarkCacheSlot* e = markCacheEntryCreate(16);
    ASSERT_NE(e, nullptr);
    e->state = kMarkCacheInUse | kMarkCacheCountMask;
    markCacheRetain(e);
    EXPECT_EQ(e->state, kMarkCacheInUse | kMarkCacheCountMask);
    markCacheUnref(e);
    EXPECT_EQ(e->state, kMarkCacheInUse | kMarkCacheCountMask);
}

TEST_F(MarkCacheTest, BlockSizes)
{
    markCacheResize(4 << 20, 10);
    std::uint32_t usable = 1;
    EXPECT_EQ(markCacheEntryAlloc(40000, 40000, &usable), nullptr);
    EXPECT_EQ(usable, 0u);
    // The failed request grew the reserve as far as it goes; the reserve
    // serves an ordinary glyph, then blocks have their own size.
    MarkCacheSlot* a = markCacheEntryAlloc(500, 8160, &usable);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(usable, 32736u);
    MarkCacheSlot* b = markCacheEntryAlloc(500, 8160, &usable);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(usable, 500u);
    MarkCacheSlot* bare = markCacheEntryAlloc(0, 8160, &usable);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(usable, 0u);
    EXPECT_EQ(bare->data, 0u);
    // Freeing the reserve's entry gives the reserve back.
    markCacheEntryFree(a);
    MarkCacheSlot* c = markCacheEntryAlloc(8000, 8160, &usable);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(usable, 32736u);
    std::memset(arenaAt<std::uint8_t>(c->data), 0xAB, 32736);
    std::memset(arenaAt<std::uint8_t>(b->data), 0xCD, 500);
    markCacheEntryFree(b);
    markCacheEntryFree(c);
    markCacheEntryFree(bare);
}

TEST_F(MarkCacheTest, PurgeThatFreesNothingSticks)
{
    markCacheResize(1 << 20, 10);
    markCachePurgeHookAdd(nothingFreed);
    EXPECT_EQ(markCachePurge(1000, 0), 0);
    EXPECT_TRUE(markCacheStuck());
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(markCachePurge(1000, 0), 0);
    EXPECT_EQ(hookCalls, 1);
    // Freeing something lets the hooks run again.
    MarkCacheSlot* e = markCacheEntryCreate(32);
    markCacheEntryFree(e);
    EXPECT_FALSE(markCacheStuck());
    EXPECT_EQ(markCachePurge(1000, 0), 0);
    EXPECT_EQ(hookCalls, 2);
}

} // namespace
} // namespace markCacheTest
