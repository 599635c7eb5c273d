/*
 * Exercises a carving allocator laid over a byte buffer that the fixture owns, along with the
 * page-run, fill and sync calls that go with it. Tests that need a region build one through the
 * fixture, then compare returned addresses with the buffer's start and the counters with exact
 * byte totals. The remaining checks run with no region set up, where the same calls are expected
 * to behave differently. Sizes are mostly written as a round number plus 128, because the region
 * offers 128 bytes less than it is given.
 */
#include <cstring>
#include <vector>

#include "memoryFixture.h"

namespace reservedRegionTest {
namespace {

class Region : public MemoryTest {
protected:
    void TearDown() override
    {
        // Runs before the buffer member is destroyed, so the region never outlives its storage.
        // Tests that made no region come through here too.
        regionShutdown();
        MemoryTest::TearDown();
    }
    void makeRegion(std::uint32_t size)
    {
        // Sizing comes first: assign may reallocate, and the region works on the address that
        // data() returns afterwards.
        store.assign(size, 0);
        reservedRegionInit(store.data(), size);
    }
    static RegionStats stats()
    {
        RegionStats s;
        regionStats(&s);
        return s;
    }
    std::vector<std::uint8_t> store;
};

TEST_F(Region, AFourMegabyteRegionOffersOneBlock)
{
    makeRegion(0x400000);
    RegionStats s = stats();
    EXPECT_EQ(s.freeBlocks, 1u);
    EXPECT_EQ(s.freeBytes, 0x400000u - 128);
    EXPECT_EQ(s.usedBlocks, 0u);
    // Containment covers the whole buffer, including the 128 bytes that are not offered as free:
    // 0x3FFFFF is its last byte.
    EXPECT_TRUE(regionContains(store.data() + 0x3FFFFF));
    EXPECT_FALSE(regionContains(store.data() + 0x400000));
}

TEST_F(Region, CarvingRoundsAndSplitsOnlyForABigExcess)
{
    makeRegion(4096 + 128);
    void* b = regionCarve(10, 0, false);
    EXPECT_EQ(b, store.data());
    EXPECT_EQ(stats().usedBytes, 12u);  // 10 rounded up to 12, the rest split off
    EXPECT_EQ(stats().freeBytes, 4096u - 12);
    regionRelease(b);
    // An excess of 256 bytes splits the block...
    void* c = regionCarve(4096 - 256, 0, false);
    EXPECT_EQ(stats().usedBytes, 4096u - 256);
    EXPECT_EQ(stats().freeBlocks, 1u);
    regionRelease(c);
    // ...one of 252 (4096 - 3841 rounded to 3844) stays inside it.
    void* d = regionCarve(4096 - 255, 0, false);
    EXPECT_EQ(stats().usedBytes, 4096u);
    EXPECT_EQ(stats().freeBlocks, 0u);
    regionRelease(d);
    EXPECT_EQ(stats().freeBytes, 4096u);
}

TEST_F(Region, CarvingFromTheEndLooksOnlyAtTheLastBlock)
{
    makeRegion(8192 + 128);
    void* top = regionCarve(1024, 0, true);
    EXPECT_EQ(top, store.data() + 8192 - 1024);
    // The last block is in use now: carving from the end fails even though
    // the front has room.
    EXPECT_EQ(regionCarve(16, 0, true), nullptr);
    EXPECT_NE(regionCarve(16, 0, false), nullptr);
    regionRelease(top);
    EXPECT_EQ(regionCarve(9000, 0, true), nullptr);
}

TEST_F(Region, ReleasingNeighboursInEitherOrderLeavesOneFreeBlock)
{
    makeRegion(16384 + 128);
    // Order 0 frees b between two used neighbours, then a, which must join the block after it.
    // Order 1 frees a first, so b must join the block before it. Freeing c then has to restore all
    // 16384 bytes, which the second pass starts from.
    for (int order = 0; order < 2; ++order) {
        void* a = regionCarve(1000, 0, false);
        void* b = regionCarve(1000, 0, false);
        void* c = regionCarve(1000, 0, false);
        regionRelease(order ? a : b);
        regionRelease(order ? b : a);
        regionRelease(c);
        RegionStats s = stats();
        EXPECT_EQ(s.freeBlocks, 1u) << order;
        EXPECT_EQ(s.freeBytes, 16384u) << order;
    }
    // An address 4 bytes into the buffer is no block's start, so releasing it must report exactly
    // one fatal.
    auto reasons = fatalsOf([this] { regionRelease(store.data() + 4); });
    EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(Region, TaggedBlocksAndPageRuns)
{
    // Without a region every address is "in" it, and tagged page runs are
    // described outside the pages.
    EXPECT_TRUE(regionContains(reinterpret_cast<void*>(16)));
    auto* run = static_cast<std::uint8_t*>(regionPagesAllocTagged(2, 1));
    ASSERT_NE(run, nullptr);
    // Byte 9000 lies in the second 8192-byte page, so the tag must cover the whole run, not just
    // its first page.
    EXPECT_TRUE(regionTaggedContains(run + 9000));
    EXPECT_FALSE(regionTaggedContains(run + 2 * 8192));
    regionPagesFree(run, 2);
    EXPECT_FALSE(regionTaggedContains(run + 9000));
    void* plain = regionMalloc(100);
    EXPECT_NE(plain, nullptr);
    regionFree(plain);
    auto* z = static_cast<std::uint8_t*>(regionCalloc(10, 10));
    EXPECT_EQ(z[99], 0);
    regionFree(z);
    // The product is 0x100010000, which cut to 32 bits would be 0x10000 and pass for a modest
    // request.
    EXPECT_EQ(regionCalloc(0x10000, 0x10001), nullptr);

    makeRegion(0x20000 + 128);
    auto* t = static_cast<std::uint8_t*>(regionPagesAllocTagged(2, 1));
    EXPECT_EQ(t, store.data());
    EXPECT_TRUE(regionTaggedContains(t + 100));
    EXPECT_EQ(stats().taggedUsed, 1u);
    regionPagesFree(t, 2);
    EXPECT_FALSE(regionTaggedContains(t + 100));
    // The region holds 0x20000 bytes, 16 pages of 8192, so 100 pages cannot fit.
    EXPECT_EQ(regionPagesAlloc(100, 1), nullptr);
    void* r = reservedRegionAlloc(64);
    EXPECT_TRUE(regionContains(r));
    regionFree(r);
}

TEST_F(Region, FillAndSyncHooks)
{
    std::uint8_t bytes[16];
    std::memset(bytes, 0x77, sizeof bytes);
    memFill(bytes, sizeof bytes, 0x100, nullptr);  // only the low byte counts
    for (std::uint8_t b : bytes)
        EXPECT_EQ(b, 0);
    static int seenFill = -1;
    // The hook must receive the fill value already cut to its low byte, 0xAB from 0x1AB.
    memFillHookSet([](void*, std::uint32_t, int fill, void*) { seenFill = fill; });
    memFill(bytes, sizeof bytes, 0x1AB, nullptr);
    EXPECT_EQ(seenFill, 0xAB);
    EXPECT_EQ(syncHookRun(), 0);
    static int arg = 5;
    syncHookSet([](void* a) { return *static_cast<int*>(a); }, &arg);
    EXPECT_EQ(syncHookRun(), 5);
}

TEST_F(Region, WithoutARegionAJobsBandRequestRaisesVMError)
{
    resetMemory(2);
    EXPECT_EQ(raisedBy([] { reservedRegionAlloc(1000000); }), kErrCodeRecorded);
}

}  // namespace
} // namespace reservedRegionTest
