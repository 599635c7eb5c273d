/*
 * Drives a zone allocator, whose blocks can be moved, through an owner that mirrors it in a map.
 * Requests go out through take and give; the zone calls back into proc to ask whether a block may
 * move, to have it moved, or to have blocks released, and proc updates the same map. That map is
 * therefore the current record of block addresses, and a pointer a test kept from before a
 * compaction may be stale. Each test calls create before the other owner methods, and check
 * compares the zone's own bookkeeping with the patterns in the blocks.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "memoryFixture.h"

namespace heapZoneTest {
namespace {

// An owner that keeps every block it holds with the pattern written into it,
// moves blocks on request (as memmove does) and frees blocks when asked.
struct ZoneOwner {
    MallocZoneRecord* zone = nullptr;
    // Ordered by address, so begin() is the lowest block; the release requests in proc free from
    // that end. The size is the one requested, not the rounded size the zone uses.
    std::map<std::uint8_t*, std::pair<std::uint32_t, std::uint8_t>> blocks;  // data -> size, seed
    // Grows by one entry per callback, so a test can look up afterwards which requests the zone
    // made.
    std::vector<int> kinds;
    bool agrees = true;
    // When set, blocks whose seed is a multiple of 5 refuse to move, so compaction has to work
    // around fixed blocks.
    bool refuseSome = false;
    // Zero makes the owner answer release requests without freeing anything.
    int freesPerRequest = 0;
    int moves = 0;

    // Each byte depends on its offset as well as the seed: seed 3 gives 3, 10, 17 and so on,
    // wrapping at 256. A block copied a few bytes off is noticed, not just one that was
    // overwritten.
    static void paint(std::uint8_t* p, std::uint32_t n, std::uint8_t seed)
    {
        for (std::uint32_t i = 0; i < n; ++i)
            p[i] = std::uint8_t(seed + i * 7);
    }
    std::uint8_t* take(std::uint32_t n, std::uint8_t seed)
    {
        // The allocation may call proc, which can move or free other blocks in the map. The new
        // block is entered only after the call returns, so those callbacks never see it.
        auto* p = static_cast<std::uint8_t*>(mallocZoneAlloc(zone, n));
        if (p) {
            paint(p, n, seed);
            blocks[p] = {n, seed};
        }
        return p;
    }
    // The pointer is taken by value because callers pass a map key, which the erase destroys.
    void give(std::uint8_t* p)
    {
        mallocZoneFree(zone, p);
        blocks.erase(p);
    }
    bool intact() const
    {
        for (auto& [p, b] : blocks)
            for (std::uint32_t i = 0; i < b.first; ++i)
                if (p[i] != std::uint8_t(b.second + i * 7))
                    return false;
        return true;
    }
    static int proc(int kind, void* a, void* b, std::uint32_t bytes, void* data)
    {
        // The zone holds the address of this owner from create onwards, so the owner must stay
        // where it is while the zone is in use.
        auto* self = static_cast<ZoneOwner*>(data);
        self->kinds.push_back(kind);
        switch (kind) {
        case kZoneOwnerMayMove: {
            if (!self->agrees)
                return 0;
            // Optionally some blocks stay where they are.
            auto it = self->blocks.find(static_cast<std::uint8_t*>(a));
            return !(self->refuseSome && it != self->blocks.end() && it->second.second % 5 == 0);
        }
        case kZoneOwnerMove: {
            auto it = self->blocks.find(static_cast<std::uint8_t*>(a));
            EXPECT_NE(it, self->blocks.end());
            // EXPECT_NE does not leave the function, so this return keeps the end iterator from
            // being dereferenced below.
            if (it == self->blocks.end())
                return 0;
            EXPECT_GE(bytes, it->second.first);
            // Source and destination may overlap when a block slides by less than its length. The
            // byte count may exceed the requested size because the zone rounds sizes up.
            std::memmove(b, a, bytes);
            // Copied out before the erase, which invalidates the iterator.
            auto v = it->second;
            self->blocks.erase(it);
            self->blocks[static_cast<std::uint8_t*>(b)] = v;
            ++self->moves;
            return 0;
        }
        case kZoneOwnerRelease:
        case kZoneOwnerReleaseHard:
        case kZoneOwnerShrink: {
            int n = 0;
            while (n < self->freesPerRequest && !self->blocks.empty()) {
                self->give(self->blocks.begin()->first);
                ++n;
            }
            // The zone is told how many blocks were freed, which is fewer than freesPerRequest
            // when the map runs empty.
            return n;
        }
        default:
            return 0;
        }
    }
    void create(std::int32_t limit, std::int32_t increment, const PageSource* source = nullptr)
    {
        zone = mallocZoneCreate(proc, this, limit, increment, source);
    }
    void check() const
    {
        const char* why = "";
        EXPECT_TRUE(mallocZoneCheck(zone, &why)) << why;
        EXPECT_TRUE(intact());
    }
};

using HeapZones = MemoryTest;

TEST_F(HeapZones, BlockSizesAndLimits)
{
    ZoneOwner o;
    o.create(0, 0);
    // The expected sizes fit four bytes of overhead, rounding up to a multiple of 4 and a minimum
    // of 12: 8 + 4 = 12, while 9 + 4 = 13 becomes 16. A request for zero bytes still yields a real
    // block.
    for (std::uint32_t n = 1; n <= 8; ++n)
        EXPECT_EQ(mallocZoneBlockSize(o.zone, o.take(n, 1)), 12u) << n;
    EXPECT_EQ(mallocZoneBlockSize(o.zone, o.take(9, 1)), 16u);
    EXPECT_EQ(mallocZoneBlockSize(o.zone, o.take(0, 1)), 12u);
    MallocZoneStats s;
    mallocZoneStats(o.zone, &s);
    EXPECT_EQ(s.limit, 0x7FFFFFFFu);
    EXPECT_EQ(s.inUse, 9 * 12u + 16u);
    EXPECT_EQ(s.size, 8192u);
    o.check();

    ZoneOwner soft;
    // A negative limit means a soft limit of that magnitude. Both values round up to whole
    // 8192-byte pages: 40000 becomes 5 pages, 40960, and 20000 becomes 3 pages, 24576.
    soft.create(-40000, 20000);
    mallocZoneStats(soft.zone, &s);
    EXPECT_EQ(s.limit, 40960u);
    EXPECT_TRUE(soft.zone->flags & kZoneFlagSoftLimit);
    EXPECT_EQ(soft.zone->increment, 24576u);
    MemClientInfo info{};
    memClientInfo(soft.zone->client, &info);
    EXPECT_EQ(info.flags, 5);
    EXPECT_EQ(info.priority, 15);
}

TEST_F(HeapZones, FreeingTheOnlyBlockGivesTheRunBack)
{
    ZoneOwner o;
    o.create(0, 0);
    std::int32_t before = freePages();
    std::uint8_t* p = o.take(100, 3);
    EXPECT_EQ(freePages(), before - 1);
    EXPECT_EQ(mallocZoneFree(o.zone, p), 104u);
    // The block was freed directly to see the returned size, 100 + 4 = 104, so the map must be
    // emptied by hand; otherwise check would read freed memory.
    o.blocks.clear();
    EXPECT_EQ(freePages(), before);
    MallocZoneStats s;
    mallocZoneStats(o.zone, &s);
    EXPECT_EQ(s.size, 0u);
    o.check();
}

TEST_F(HeapZones, FreeingAFreeBlockIsAnInternalError)
{
    ZoneOwner o;
    o.create(0, 0);
    // This block keeps the run in the zone when the other one is freed, so the second free still
    // meets a free block inside a live run.
    std::uint8_t* keep = o.take(50, 1);
    std::uint8_t* p = o.take(50, 2);
    mallocZoneFree(o.zone, p);
    ASSERT_NE(keep, nullptr);
    auto reasons = fatalsOf([&] { mallocZoneFree(o.zone, p); });
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("0x230007d7"), std::string::npos) << reasons[0];
}

TEST_F(HeapZones, AHardLimitStopsGrowthASoftOneAsksTheOwnerFirst)
{
    ZoneOwner hard;
    hard.create(8192, 0);
    ASSERT_NE(hard.take(4000, 1), nullptr);
    ASSERT_NE(hard.take(4000, 2), nullptr);
    // Two blocks of 4004 bytes use 8008 of the 8192 allowed, so a third cannot fit without a
    // second run.
    EXPECT_EQ(hard.take(4000, 3), nullptr);
    hard.check();

    ZoneOwner soft;
    soft.create(-8192, 0);
    ASSERT_NE(soft.take(4000, 1), nullptr);
    ASSERT_NE(soft.take(4000, 2), nullptr);
    ASSERT_NE(soft.take(4000, 3), nullptr);  // past the limit after asking
    EXPECT_NE(std::find(soft.kinds.begin(), soft.kinds.end(), kZoneOwnerReleaseHard), soft.kinds.end());
    soft.check();

    // Lowering the limit below the size asks the owner for the difference.
    soft.freesPerRequest = 1;
    mallocZoneSetLimit(soft.zone, 8192);
    MallocZoneStats s;
    mallocZoneStats(soft.zone, &s);
    EXPECT_LE(s.size, 8192u);
    soft.check();
}

TEST_F(HeapZones, ACompactionThatGivesARunBackLetsTheZoneGrowAgain)
{
    // Two runs under a hard limit of two: the first full (A, B), the
    // second holding C alone.  With A freed, a block larger than either
    // free block neither fits nor may grow the zone; compaction moves C
    // into A's place and gives the second run back, which leaves room under
    // the limit for a new run that holds the block.
    ZoneOwner o;
    o.create(16384, 0);
    // With overhead, A and B take 4000 + 4176 = 8176 of the run's 8192 bytes, too little left for
    // C. C takes 1000 in the second run, leaving at most 7192 there, less than the 7404 that the
    // last request needs.
    std::uint8_t* a = o.take(3996, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(o.take(4172, 2), nullptr);
    ASSERT_NE(o.take(996, 3), nullptr);
    MallocZoneStats s;
    mallocZoneStats(o.zone, &s);
    ASSERT_EQ(s.size, 16384u);
    o.give(a);
    EXPECT_NE(o.take(7400, 4), nullptr);
    EXPECT_GT(o.moves, 0);
    mallocZoneStats(o.zone, &s);
    EXPECT_EQ(s.size, 16384u);
    o.check();
}

TEST_F(HeapZones, CompactionMovesBlocksDownAndKeepsTheirData)
{
    ZoneOwner o;
    o.create(0, 0);
    std::vector<std::uint8_t*> all;
    // The 60 blocks take 6816 bytes with overhead, leaving at most 1376 in an 8192-byte run.
    // Freeing every other one leaves holes that cannot merge, so the request for 1500 below fits
    // nowhere until blocks are moved together.
    for (int i = 0; i < 60; ++i)
        all.push_back(o.take(std::uint32_t(40 + (i % 7) * 24), std::uint8_t(i)));
    for (std::size_t i = 0; i < all.size(); i += 2)
        o.give(all[i]);
    // Mostly freed: the next request that does not fit compacts first.
    ASSERT_NE(o.take(1500, 99), nullptr);
    EXPECT_GT(o.moves, 0);
    o.check();
}

TEST_F(HeapZones, ARunMovedUpOverItselfKeepsEveryBlock)
{
    resetMemory(8);
    int mover = memClientRegister([](int k, std::int32_t, void*, void*, void*) -> int { return k == 1; }, nullptr,
                                  4, 15, -1);
    ZoneOwner o;
    o.create(0, 16384);  // the record: heap page 0; runs of two pages
    auto* b = static_cast<std::uint8_t*>(base);
    // Holding the top page forces the zone's run down to pages 5 and 6; freeing it later opens a
    // gap of just one page above the run.
    ASSERT_EQ(pagesAlloc(1, mover), b + 7 * kPageSize);
    std::vector<std::uint8_t*> all;
    for (int i = 0; i < 40; ++i)
        all.push_back(o.take(std::uint32_t(100 + i * 13), std::uint8_t(i * 5)));
    ASSERT_EQ(pagesOwnerOf(b + 5 * kPageSize), o.zone->client);
    ASSERT_EQ(pagesOwnerOf(b + 6 * kPageSize), o.zone->client);
    // Frees 8 of the 40 blocks, so the run moves with holes in it. The 32 left are why more than
    // 30 moves are expected.
    for (int i = 3; i < 40; i += 5)
        o.give(all[std::size_t(i)]);
    pagesFree(b + 7 * kPageSize, 1);
    // The run slides up by one page, less than its length: last block first.
    pagesCompactAll();
    EXPECT_EQ(pagesOwnerOf(b + 7 * kPageSize), o.zone->client);
    EXPECT_EQ(pagesOwnerOf(b + 5 * kPageSize), 0);
    EXPECT_GT(o.moves, 30);
    o.check();
    expectConsistent();
    // The zone goes on working at its new place.
    for (int i = 0; i < 10; ++i)
        ASSERT_NE(o.take(64, std::uint8_t(200 + i)), nullptr);
    for (auto it = o.blocks.begin(); it != o.blocks.end();)
        o.give((it++)->first);
    o.check();
}

TEST_F(HeapZones, APinnedRequestMovesOrEmptiesTheZonesRuns)
{
    resetMemory(12);
    int mover = memClientRegister([](int k, std::int32_t, void*, void*, void*) -> int { return k == 1; }, nullptr,
                                  4, 15, -1);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    ZoneOwner o;
    o.create(0, 16384);
    auto* b = static_cast<std::uint8_t*>(base);
    ASSERT_EQ(pagesAlloc(2, mover), b + 10 * kPageSize);
    for (int i = 0; i < 30; ++i)
        o.take(std::uint32_t(200 + i), std::uint8_t(i));  // run on pages 8-9
    ASSERT_EQ(pagesAlloc(6, pinned), b + kPageSize);       // pages 1-6
    pagesFree(b + 10 * kPageSize, 2);
    // Three pages from page 7: the zone's run moves to pages 10-11.
    EXPECT_EQ(pagesAlloc(3, pinned), b + 7 * kPageSize);
    EXPECT_EQ(pagesOwnerOf(b + 10 * kPageSize), o.zone->client);
    o.check();
    // Nothing left to move into: the page manager asks the zone for pages
    // and the owner frees its blocks.
    o.freesPerRequest = 1000;
    EXPECT_NE(pagesAlloc(1, pinned), nullptr);
    EXPECT_TRUE(o.blocks.empty());
    o.check();
    expectConsistent();
}

TEST_F(HeapZones, RunsFromTheReservedRegion)
{
    static std::uint8_t* store = nullptr;
    store = static_cast<std::uint8_t*>(arenaAllocate(0x40000 + 128));
    reservedRegionInit(store, 0x40000 + 128);
    PageSource source{regionPagesAlloc, regionPagesFree};
    ZoneOwner o;
    o.create(0, 0, &source);
    std::uint8_t* p = o.take(5000, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p >= store && p < store + 0x40000);
    // Counted while the block is still held: returning the run to the page heap instead of the
    // region would change this number.
    std::int32_t pages = freePages();
    o.give(p);
    EXPECT_EQ(freePages(), pages);  // the run went back to the region
    RegionStats s;
    regionStats(&s);
    EXPECT_EQ(s.usedBlocks, 0u);
    regionShutdown();
}

class HeapZoneSoak : public MemoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeapZoneSoak, CompactionsAndPagePressure)
{
    resetMemory(48);
    // The fixed seed repeats the same sequence of operations in each run, so a failing step number
    // can be reproduced.
    std::mt19937 rng(777);
    ZoneOwner o;
    o.create(-(20 * 8192), 8192);
    o.freesPerRequest = 3;
    o.refuseSome = GetParam();
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    std::vector<std::pair<void*, int>> pins;
    for (int step = 0; step < 3000; ++step) {
        int what = int(rng() % 10);
        if (what < 5) {
            o.take(std::uint32_t(rng() % 3000), std::uint8_t(step));
        } else if (what < 8 && !o.blocks.empty()) {
            auto it = o.blocks.begin();
            std::advance(it, rng() % o.blocks.size());
            o.give(it->first);
        } else if (what < 9) {
            int n = int(1 + rng() % 3);
            // Pinned pages compete with the zone for the same 48 pages, so this call can make the
            // zone move or free blocks. That is why each step picks its block from the map afresh.
            if (void* p = pagesAlloc(n, pinned))
                pins.push_back({p, n});
        } else if (!pins.empty()) {
            std::size_t i = rng() % pins.size();
            pagesFree(pins[i].first, pins[i].second);
            pins.erase(pins.begin() + std::ptrdiff_t(i));
        }
        if (step % 200 == 199)
            pagesCompactAll();
        const char* why = "";
        ASSERT_TRUE(mallocZoneCheck(o.zone, &why)) << "step " << step << ": " << why;
        ASSERT_TRUE(pagesCheck(&why)) << "step " << step << ": " << why;
        // The bookkeeping is checked after each step, but the patterns only every 20 steps, since
        // that reads all the bytes held.
        if (step % 20 == 0) {
            ASSERT_TRUE(o.intact()) << "step " << step;
        }
    }
    ASSERT_TRUE(o.intact());
    EXPECT_GT(o.moves, 0);
}

INSTANTIATE_TEST_SUITE_P(HeapZones, HeapZoneSoak, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "SomeBlocksRefuseToMove" : "EveryBlockMoves");
                         });

}  // namespace
} // namespace heapZoneTest
