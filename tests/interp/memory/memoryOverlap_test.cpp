// The memory layers with page overlap on: the heap lock is live, and the
// rendering thread only searches.
#include <random>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/memory/keyedCache.h"
#include "memoryFixture.h"

namespace memoryOverlapTest {
namespace {

class MemoryOverlap : public MemoryTest {
protected:
    void SetUp() override
    {
        // Skips MemoryTest::SetUp on purpose: the overlap flag and the locks must be in place
        // before resetMemory builds the layers, and that version would build them first.
        KernelTest::SetUp();
        RODAUsePageOverlap = 1;
        os_createLocks();
        os_enableTasking();
        resetMemory(64);
    }
    void TearDown() override
    {
        // Both are globals, so they are cleared for tests that run without overlap.
        renderThreadHandle = nullptr;
        RODAUsePageOverlap = 0;
        MemoryTest::TearDown();
    }
    // Whether another task can take the heap lock now (it is not left held).
    bool heapLockFree()
    {
        static bool done;
        done = false;
        // The task is more urgent than the test and runs at once. If the heap lock were still
        // held, it would wait inside memAlloc and done would stay false.
        taskSpawn("tOther", 50, VX_FP_TASK, 0, TaskBody([] {
                      void* p = memAlloc(32);
                      memFree(p);
                      done = true;
                  }));
        return done;
    }
};

TEST_F(MemoryOverlap, EveryLayerLeavesTheHeapLockBalanced)
{
    std::mt19937 rng(5);
    std::vector<void*> blocks;
    PoolRecord* pool = poolCreate(48, 0, 0, 0, 0);
    std::vector<void*> pooled;
    MemZone zone = pageZoneCreate(nullptr, nullptr, 100000);
    for (int step = 0; step < 400; ++step) {
        std::uint32_t size = rng() % 9000;
        if (rng() % 3 != 0 || blocks.empty()) {
            if (void* p = memAlloc(size))
                blocks.push_back(p);
        } else {
            std::size_t i = rng() % blocks.size();
            void* q = memRealloc(blocks[i], size);
            // On failure the old block is still valid and stays in the list.
            if (q)
                blocks[i] = q;
        }
        pooled.push_back(poolGet(pool));
        // Every 50 steps the other layers take their turn: the pool is emptied and shrunk, the
        // zone allocates and frees, every second block goes, and the pages are compacted.
        if (step % 50 == 49) {
            for (void* p : pooled)
                poolPut(pool, p);
            // Without this, the next round would put the same items back twice.
            pooled.clear();
            poolShrink(pool);
            zoneFree(zone, zoneAlloc(zone, 10000));
            std::vector<void*> kept;
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                if (i % 2 == 0)
                    memFree(blocks[i]);
                else
                    kept.push_back(blocks[i]);
            }
            blocks.swap(kept);
            pagesCompactAll();
        }
    }
    KeyedCacheRecord* cache = keyedCacheCreate("overlap", nullptr, 100, 8);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(keyedCacheInsert(cache, 1, 2, 3), 1);
    expectConsistent();
    EXPECT_TRUE(heapLockFree());
    EXPECT_TRUE(fatals().empty());
}

TEST_F(MemoryOverlap, TheRenderingThreadOnlySearches)
{
    // No rendering thread is set yet, so no task can match.
    EXPECT_EQ(onRenderingThread(), 0);
    // The screen store's flag counts only without page overlap.
    renderSideAllocFlag = 1;
    EXPECT_EQ(onRenderingThread(), 0);
    renderSideAllocFlag = 0;
    // The test's own task now plays the rendering thread.
    renderThreadHandle = os_getThreadID();
    ASSERT_NE(renderThreadHandle, nullptr);
    EXPECT_EQ(onRenderingThread(), 1);

    resetMemory(2);
    static int asked;
    asked = 0;
    int giver = memClientRegister(
        [](int kind, std::int32_t, void*, void*, void*) -> int {
            if (kind == kPageReqRelease || kind == kPageReqReleaseHard)
                ++asked;
            return 0;
        },
        nullptr, kClientReleases, 10, -1);
    // Takes both pages, so no later search can succeed. The client gives nothing when asked, so
    // both requests below fail and only the count tells them apart.
    ASSERT_NE(pagesAlloc(2, giver), nullptr);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    // The recorded context was the rendering thread's own here, so make the
    // interpreter's the recorded one and come back as the rendering thread.
    renderThreadHandle = nullptr;
    pagesNoteInitContext();
    renderThreadHandle = os_getThreadID();
    // On the rendering thread the request ends after the search, with no client asked.
    EXPECT_EQ(pagesAlloc(1, pinned), nullptr);
    EXPECT_EQ(asked, 0);
    renderThreadHandle = nullptr;
    // The same request from the interpreter does ask the client before it fails.
    EXPECT_EQ(pagesAlloc(1, pinned), nullptr);
    EXPECT_GT(asked, 0);
    EXPECT_TRUE(heapLockFree());
}

}  // namespace
} // namespace memoryOverlapTest
