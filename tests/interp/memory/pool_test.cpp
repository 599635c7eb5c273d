#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "memoryFixture.h"

namespace poolTest {
namespace {

using Pools = MemoryTest;

TEST_F(Pools, ChunkFiguresFollowTheBlockSize)
{
    struct Case {
        std::int32_t size;
        std::int32_t blockSize;
        std::int32_t perChunk;
        std::int32_t chunkBytes;
        std::int32_t pages;
    };
    for (const Case& c : {Case{1, 4, 254, 1024, 0}, Case{4, 4, 254, 1024, 0}, Case{10, 12, 84, 1016, 0},
                          Case{2000, 2000, 1, 2008, 0}, Case{5000, 5000, 1, 8192, 1}}) {
        PoolRecord* p = poolCreate(c.size, 0, 0, 0, 0);
        EXPECT_EQ(p->blockSize, c.blockSize) << c.size;
        EXPECT_EQ(p->blocksPerChunk, c.perChunk) << c.size;
        EXPECT_EQ(p->chunkBytes, c.chunkBytes) << c.size;
        EXPECT_EQ(p->pagesPerChunk, c.pages) << c.size;
        EXPECT_EQ(p->chunkLimit, 0x7FFFFFFF);
    }
    // A chunk past 4915 bytes becomes whole pages.
    PoolRecord* big = poolCreate(100, 60, -1, 0, 0);
    EXPECT_EQ(big->pagesPerChunk, 1);
    EXPECT_EQ(big->blocksPerChunk, (8192 - 8) / 100);
    PoolRecord* paged = poolCreatePaged([](int, void*, void*, void*) { return 1; }, nullptr, 16, 0, 0, 0);
    EXPECT_EQ(paged->blocksPerChunk, (8192 * 8 - 64) / (8 * 16 + 1));
    MemClientInfo info{};
    memClientInfo(paged->client, &info);
    EXPECT_EQ(info.flags, 5);
    EXPECT_EQ(info.priority, 15);
}

TEST_F(Pools, NegativeCountsRaiseRangecheck)
{
    EXPECT_EQ(raisedBy([] { poolCreate(8, -2, 0, 0, 0); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { poolCreate(8, 0, -2, 0, 0); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { poolCreate(8, 0, 0, -1, 0); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { poolCreate(8, 0, 0, 0, -1); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { poolCreate(8, -1, -1, 0, 0); }), 0);
}

TEST_F(Pools, BlocksAreDistinctAlignedAndReused)
{
    PoolRecord* p = poolCreate(24, 0, 0, 0, 0);
    std::set<void*> seen;
    for (int i = 0; i < 200; ++i) {
        void* b = poolGet(p);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
        EXPECT_TRUE(seen.insert(b).second);
        std::memset(b, 0x5A, 24);
    }
    void* last = *seen.begin();
    poolPut(p, last);
    EXPECT_EQ(poolGet(p), last);
    PoolStats s;
    poolStats(p, &s);
    EXPECT_EQ(s.blocksPerChunk, 42);
    EXPECT_EQ(s.totalBlocks, 5 * 42);
    expectConsistent();
}

TEST_F(Pools, ALimitEqualToTheInitialBlocksNeverAddsAChunk)
{
    PoolRecord* p = poolCreate(16, 0, 5, 5, 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(poolGet(p), nullptr);
    EXPECT_EQ(poolTryGet(p), nullptr);
    EXPECT_EQ(raisedBy([p] { poolGet(p); }), kErrCodeLimitCheck);
}

TEST_F(Pools, ShrinkKeepsTheMinimumAndTheInitialChunk)
{
    PoolRecord* p = poolCreate(100, 10, 0, 4, 25);  // minimum 25 blocks: 3 chunks of 10 beyond the 4
    EXPECT_EQ(p->minChunks, 3);
    for (int i = 0; i < 100; ++i)
        poolGet(p);
    EXPECT_EQ(p->chunkCount, 10);
    poolShrink(p);
    EXPECT_EQ(p->chunkCount, 3);
    // Carving starts again in the initial chunk, then the kept chunks.
    void* first = poolGet(p);
    EXPECT_EQ(static_cast<std::uint8_t*>(first), p->initialChunk + 8);
    for (int i = 0; i < 33; ++i)
        poolGet(p);
    EXPECT_EQ(p->chunkCount, 3);
    expectConsistent();

    // Releasing empty chunks ignores the minimum but never the initial chunk.
    PoolRecord* q = poolCreate(100, 10, 0, 4, 25);
    std::vector<void*> blocks;
    for (int i = 0; i < 44; ++i)
        blocks.push_back(poolGet(q));
    EXPECT_EQ(q->chunkCount, 4);
    for (void* b : blocks)
        poolPut(q, b);
    EXPECT_EQ(poolReleaseEmptyChunks(q), 4);
    EXPECT_EQ(q->chunkCount, 0);
    ASSERT_NE(q->initialChunk, nullptr);
    // The initial chunk's blocks are still on the free list.
    std::set<void*> again;
    for (int i = 0; i < 4; ++i)
        again.insert(poolGet(q));
    for (void* b : again) {
        auto* u = static_cast<std::uint8_t*>(b);
        EXPECT_TRUE(u > q->initialChunk && u < q->initialChunk + 8 + 400);
    }
    expectConsistent();
}

TEST_F(Pools, ReleaseKeepsChunksWithLiveBlocks)
{
    PoolRecord* p = poolCreate(200, 0, 0, 0, 0);  // 5 blocks a chunk
    std::vector<void*> blocks;
    for (int i = 0; i < 20; ++i) {
        blocks.push_back(poolGet(p));
        std::memset(blocks.back(), i, 200);
    }
    // Free all but one block of the second chunk.
    for (int i = 0; i < 20; ++i)
        if (i != 7)
            poolPut(p, blocks[std::size_t(i)]);
    EXPECT_EQ(poolReleaseEmptyChunks(p), 3);
    EXPECT_EQ(static_cast<std::uint8_t*>(blocks[7])[199], 7);
    // The kept chunk's free blocks are reused.
    int fromKept = 0;
    for (int i = 0; i < 4; ++i) {
        auto* b = static_cast<std::uint8_t*>(poolGet(p));
        if (b >= static_cast<std::uint8_t*>(blocks[5]) && b <= static_cast<std::uint8_t*>(blocks[9]))
            ++fromKept;
    }
    EXPECT_EQ(fromKept, 4);
    expectConsistent();
}

TEST_F(Pools, ReleaseOverManyChunksFreedInAnyOrder)
{
    // 600 chunks of 5 blocks, freed in a shuffled order: every third
    // chunk keeps one live block, the rest become empty, and the chunk being
    // carved (half used) stays.  The empty ones go back, the live blocks
    // keep their bytes, the free blocks of kept chunks are each handed out
    // once again, and carving goes on in the chunk it was in.
    resetMemory(256);
    PoolRecord* p = poolCreate(200, 0, 0, 0, 0);
    constexpr int kChunks = 600, kPer = 5;
    std::vector<void*> blocks;
    for (int i = 0; i < kChunks * kPer + 2; ++i) {
        blocks.push_back(poolGet(p));
        std::memset(blocks.back(), i & 0xFF, 200);
    }
    ASSERT_EQ(p->chunkCount, kChunks + 1);
    std::vector<int> order;
    for (int i = 0; i < kChunks * kPer; ++i)
        if (!(i % kPer == 2 && (i / kPer) % 3 == 0))
            order.push_back(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order)
        poolPut(p, blocks[std::size_t(i)]);
    const int kept = (kChunks + 2) / 3;
    EXPECT_EQ(poolReleaseEmptyChunks(p), kChunks - kept);
    EXPECT_EQ(p->chunkCount, kept + 1);
    for (int c = 0; c < kChunks; c += 3) {
        const int i = c * kPer + 2;
        EXPECT_EQ(static_cast<std::uint8_t*>(blocks[std::size_t(i)])[199], i & 0xFF) << i;
    }
    std::set<void*> keptFree;
    for (int c = 0; c < kChunks; c += 3)
        for (int k = 0; k < kPer; ++k)
            if (k != 2)
                keptFree.insert(blocks[std::size_t(c * kPer + k)]);
    std::set<void*> again;
    for (std::size_t i = 0; i < keptFree.size(); ++i)
        again.insert(poolGet(p));
    EXPECT_EQ(again, keptFree);
    auto* carved = static_cast<std::uint8_t*>(poolGet(p));
    EXPECT_EQ(carved, static_cast<std::uint8_t*>(blocks.back()) + 200) << "carving goes on where it was";
    expectConsistent();
}

TEST_F(Pools, PressureTakesEmptyPageChunksBack)
{
    resetMemory(7);  // one page goes to the heap for the pool record
    PoolRecord* p = poolCreate(5000, 0, 0, 0, 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i)
        blocks.push_back(poolGet(p));
    EXPECT_EQ(freePages(), 1);
    for (void* b : blocks)
        poolPut(p, b);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    EXPECT_NE(pagesAlloc(4, pinned), nullptr);
    EXPECT_LE(p->chunkCount, 1);
    expectConsistent();
}

// An owner that keeps references to its blocks and moves them on request.
struct Owner {
    std::map<void*, int> blocks;  // block -> value stored in it
    int moves = 0;
    bool refuse = false;
    static int proc(int kind, void* block, void* other, void* data)
    {
        auto* self = static_cast<Owner*>(data);
        if (kind == kPoolOwnerMayMove)
            return self->refuse ? 0 : 1;
        if (kind == kPoolOwnerMove) {
            std::memcpy(other, block, 32);
            int v = self->blocks.at(block);
            self->blocks.erase(block);
            self->blocks[other] = v;
            ++self->moves;
        }
        return 0;
    }
    bool intact() const
    {
        for (auto& [b, v] : blocks)
            if (*static_cast<int*>(b) != v || static_cast<int*>(b)[7] != -v)
                return false;
        return true;
    }
};

TEST_F(Pools, APagedPoolsChunkMovesWithItsBlocks)
{
    resetMemory(12);
    Owner owner;
    PoolRecord* p = poolCreatePaged(Owner::proc, &owner, 32, 0, 0, 0);  // the record: heap page 0
    auto* b = static_cast<std::uint8_t*>(base);
    int other = memClientRegister([](int k, std::int32_t, void*, void*, void*) -> int { return k == 1; }, nullptr,
                                  4, 15, -1);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    std::vector<void*> all;
    auto get = [&](int i) {
        void* x = poolGet(p);
        static_cast<int*>(x)[0] = i + 1;
        static_cast<int*>(x)[7] = -(i + 1);
        owner.blocks[x] = i + 1;
        all.push_back(x);
    };
    for (int i = 0; i < p->blocksPerChunk; ++i)
        get(i);                                             // chunk on page 11
    ASSERT_EQ(pagesAlloc(1, other), b + 10 * kPageSize);
    for (int i = 0; i < 10; ++i)
        get(p->blocksPerChunk + i);                         // chunk on page 9
    ASSERT_EQ(pagesOwnerOf(b + 9 * kPageSize), p->client);
    // A few free blocks in both chunks.
    for (std::size_t i : {std::size_t(1), std::size_t(5), all.size() - 3, all.size() - 7}) {
        owner.blocks.erase(all[i]);
        poolPut(p, all[i]);
    }
    ASSERT_EQ(pagesAlloc(6, pinned), b + kPageSize);        // pages 1-6
    pagesFree(b + 10 * kPageSize, 1);
    // Three pages from page 7 need the pool's page 9, which moves to page 10.
    EXPECT_EQ(pagesAlloc(3, pinned), b + 7 * kPageSize);
    EXPECT_EQ(pagesOwnerOf(b + 10 * kPageSize), p->client);
    EXPECT_EQ(owner.moves, 10 - 2);
    EXPECT_TRUE(owner.intact());
    // The pool goes on: every block handed out now is one nobody holds.
    std::set<void*> fresh;
    for (int i = 0; i < 200; ++i) {
        void* x = poolGet(p);
        EXPECT_EQ(owner.blocks.count(x), 0u);
        EXPECT_TRUE(fresh.insert(x).second);
        std::memset(x, 0, 32);
    }
    EXPECT_TRUE(owner.intact());
    expectConsistent();
}

TEST_F(Pools, Lists)
{
    ListNode head;
    ListNode a;
    ListNode b;
    listInit(&head);
    EXPECT_TRUE(listEmpty(&head));
    listInsertBefore(&head, &a);
    listInsertBefore(&head, &b);
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(head.previous, &b);
    listRemove(&a);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(a.previous, nullptr);
    EXPECT_EQ(head.next, &b);
    EXPECT_EQ(b.previous, &head);
    listRemove(&b);
    EXPECT_TRUE(listEmpty(&head));
}

}  // namespace

namespace {

// Random gets and puts over pools of heap and page chunks, with chunks
// released, pools shrunk and page pressure; no block is handed out twice and
// every live block keeps its contents.
TEST_F(Pools, SoakNeverHandsOutALiveBlock)
{
    resetMemory(40);
    std::mt19937 rng(99);
    struct Live {
        PoolRecord* pool;
        std::uint8_t* block;
        std::uint8_t seed;
    };
    PoolRecord* pools[] = {poolCreate(24, 0, 0, 0, 0), poolCreate(200, 0, 0, 7, 20),
                           poolCreate(3000, 2, 0, 0, 0), poolCreate(12, 0, 0, 0, 0)};
    std::vector<Live> live;
    std::set<std::uint8_t*> handed;
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    std::vector<std::pair<void*, int>> pins;
    for (int step = 0; step < 6000; ++step) {
        int what = int(rng() % 20);
        PoolRecord* p = pools[rng() % 4];
        if (what < 10) {
            auto* b = static_cast<std::uint8_t*>(poolTryGet(p));
            if (b) {
                ASSERT_TRUE(handed.insert(b).second) << "step " << step;
                auto seed = std::uint8_t(step);
                std::memset(b, seed, std::size_t(p->blockSize));
                live.push_back({p, b, seed});
            }
        } else if (what < 17 && !live.empty()) {
            std::size_t i = rng() % live.size();
            poolPut(live[i].pool, live[i].block);
            handed.erase(live[i].block);
            live.erase(live.begin() + std::ptrdiff_t(i));
        } else if (what == 17) {
            poolReleaseEmptyChunks(p);
        } else if (what == 18) {
            int n = int(1 + rng() % 4);
            if (void* pg = pagesAlloc(n, pinned))
                pins.push_back({pg, n});
        } else if (!pins.empty()) {
            pagesFree(pins.back().first, pins.back().second);
            pins.pop_back();
        }
        if (step % 500 == 499) {
            // Empty one pool completely and shrink it.
            PoolRecord* s = pools[(step / 500) % 4];
            std::vector<Live> kept;
            for (const Live& l : live) {
                if (l.pool == s)
                    handed.erase(l.block);
                else
                    kept.push_back(l);
            }
            live.swap(kept);
            poolShrink(s);
        }
        if (step % 100 == 0) {
            for (const Live& l : live)
                for (int k = 0; k < l.pool->blockSize; k += 3)
                    ASSERT_EQ(l.block[k], l.seed) << "step " << step;
            const char* why = "";
            ASSERT_TRUE(pagesCheck(&why)) << why;
            ASSERT_TRUE(heapCheck(&why)) << why;
        }
    }
}

}  // namespace
} // namespace poolTest
