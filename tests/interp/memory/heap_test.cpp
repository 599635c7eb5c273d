/*
 * Exercises the block heap that takes its pages from the page manager, from single allocations up
 * to a long random run. Each test starts on the empty 64-page memory that the fixture builds, or
 * on a smaller or larger one from resetMemory when it needs pressure or room. Pages held by the
 * heap's client show growth and trimming from the outside, while expectConsistent walks the tables
 * inside. Calls that end in a fatal go through fatalsOf, because they stop the task that makes
 * them.
 */
#include <cstring>
#include <random>
#include <vector>

#include "memoryFixture.h"

namespace heapTest {
namespace {

using Heap = MemoryTest;

// Gives each error name a value of 100 plus its index, so a test can tell from the recorded name's
// value which entry was raised.
void setErrorNames()
{
    PSObject names[kErrorNameCount];
    for (int i = 0; i < kErrorNameCount; ++i) {
        names[i] = ObjectTemplates[kTemplateLiteralName];
        names[i].value = 100u + std::uint32_t(i);
    }
    errorNameTableSet(names, kErrorNameCount);
}

TEST_F(Heap, BlocksAreAlignedAndDistinct)
{
    // A request for 0 bytes still gets a block of its own, so null can only mean failure.
    void* a = memAlloc(0);
    void* b = memAlloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    for (std::uint32_t size : {0u, 1u, 3u, 4u, 5u, 12u, 100u, 1000u, 8188u}) {
        void* p = memAlloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << size;
        EXPECT_GE(memUsableSize(p), size);
        // Rounding may add at most 7 bytes. With a 4-byte header, 5 bytes need 9, which round up
        // to a block of 16 with 12 usable, under the bound of 13.
        EXPECT_LT(memUsableSize(p), size + 8);
    }
    expectConsistent();
}

TEST_F(Heap, A8188ByteRequestIsOneBlockOfAPageAndGrowsByTwoPages)
{
    void* p = memAlloc(8188);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memUsableSize(p), 8188u);  // a block of 8192 bytes with its header
    // A run keeps its last word for its end header, so one page is too small.
    EXPECT_EQ(held(heapClient()), 2);
    MemClientInfo info{};
    memClientInfo(heapClient(), &info);
    // The flags are compared whole, so the client must carry no second flag. Callers hold raw
    // addresses into these pages, which therefore have to stay where they are.
    EXPECT_EQ(info.flags, kClientReleases);
    EXPECT_EQ(info.priority, 20);
    expectConsistent();
}

TEST_F(Heap, SplitsLeaveFreeBlocksAndFreedMemoryIsReused)
{
    void* a = memAlloc(100);
    void* b = memAlloc(100);
    // 100 bytes and the 4-byte header make 104, already a multiple of 8, so the second block
    // starts right there.
    EXPECT_EQ(static_cast<std::uint8_t*>(b) - static_cast<std::uint8_t*>(a), 104);
    memFree(a);
    // 96 + 4 = 100 also rounds up to 104, exactly the hole that a left.
    void* c = memAlloc(96);  // fits where a was, next fit from the freed block
    EXPECT_EQ(c, a);
    HeapStats s;
    heapStats(&s);
    EXPECT_GT(s.freeBytes, 0u);
    expectConsistent();
}

TEST_F(Heap, CallocZeroesAndRefusesOverflow)
{
    auto* p = static_cast<std::uint8_t*>(memAlloc(256));
    // Dirty the memory first, so that a calloc that is handed the same block has something to
    // clear.
    std::memset(p, 0xAB, 256);
    memFree(p);
    auto* q = static_cast<std::uint8_t*>(memCalloc(16, 16));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(q[i], 0);
    // count x size that passes 32 bits fails instead of giving a small block.
    EXPECT_EQ(memCalloc(0x10000, 0x10001), nullptr);
    // This product is exactly 2^32, whose low 32 bits are 0. Unchecked, it would look like an
    // empty request, which gets a real block.
    EXPECT_EQ(memCalloc(0x80000000u, 2), nullptr);
    // Adding the 4-byte header to this size would wrap round to 3.
    EXPECT_EQ(memAlloc(0xFFFFFFFFu), nullptr);
    expectConsistent();
}

TEST_F(Heap, ReallocAlwaysMovesAndCopiesWhatFits)
{
    auto* p = static_cast<std::uint8_t*>(memAlloc(64));
    for (int i = 0; i < 64; ++i)
        p[i] = std::uint8_t(i);
    // Shrinking moves the block too, so p is dead after this call and only the returned pointer
    // counts. 20 of the 64 bytes are carried over.
    auto* q = static_cast<std::uint8_t*>(memRealloc(p, 20));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(q[i], i);
    auto* r = static_cast<std::uint8_t*>(memRealloc(q, 5000));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(r[i], i);
    // No memory: 0, and the old block is untouched.
    EXPECT_EQ(memRealloc(r, 0x7FFFFFF0u), nullptr);
    EXPECT_EQ(r[7], 7);
    expectConsistent();
}

TEST_F(Heap, AlignedAllocation)
{
    for (std::uint32_t a : {2u, 8u, 16u, 64u, 4096u}) {
        void* p = memAllocAligned(a, 100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % a, 0u) << a;
        // Writing all 100 bytes would damage a neighbour's header if the aligned block were too
        // short, and the walk below would find it.
        std::memset(p, 1, 100);
    }
    expectConsistent();
    // 24 is a multiple of 8 but not a power of two.
    auto reasons = fatalsOf([] { memAllocAligned(24, 8); });
    EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(Heap, FreeingAFreeBlockIsFatal)
{
    void* p = memAlloc(40);
    memFree(p);
    auto reasons = fatalsOf([p] { memFree(p); });
    EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(Heap, AdjacentRunsJoinAndTrimGivesWholePagesBack)
{
    // Two growths of one page each come back to back from the page manager.
    void* a = memAlloc(8000);
    // 8000 + 4 rounds up to 8008 bytes, which fits one page but leaves no room for a second such
    // block.
    void* b = memAlloc(8000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(held(heapClient()), 2);
    memFree(a);
    memFree(b);
    // The two runs are one free block now: nearly two pages fit without growth.
    void* c = memAlloc(16000);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(held(heapClient()), 2);
    memFree(c);
    std::int32_t before = freePages();
    // The answer counts pages. It must agree with the page manager's free count and with what the
    // client still holds.
    std::int32_t given = heapTrim();
    EXPECT_EQ(given, 2);
    EXPECT_EQ(freePages(), before + 2);
    EXPECT_EQ(held(heapClient()), 0);
    EXPECT_EQ(heapTrim(), 0);  // nothing freed since
    expectConsistent();
    // The heap grows again afterwards.
    void* d = memAlloc(3000);
    ASSERT_NE(d, nullptr);
    std::memset(d, 5, 3000);
    expectConsistent();
}

TEST_F(Heap, TrimKeepsPagesWithLiveBlocks)
{
    std::vector<void*> blocks;
    // 40 blocks of 1008 bytes are 40320 bytes, or 4.9 pages of 8192, hence at least 5 pages.
    for (int i = 0; i < 40; ++i)
        blocks.push_back(memAlloc(1000));
    std::int32_t pages = held(heapClient());
    ASSERT_GE(pages, 5);
    // Keep the first and the last block; free everything between.
    for (std::size_t i = 1; i + 1 < blocks.size(); ++i)
        memFree(blocks[i]);
    std::memset(blocks.front(), 0x11, 1000);
    std::memset(blocks.back(), 0x22, 1000);
    std::int32_t given = heapTrim();
    // Up to three pages may stay: a block of 1000 bytes touches at most two pages, so this leaves
    // room for one of the two survivors to cross a boundary.
    EXPECT_GE(given, pages - 3);
    EXPECT_EQ(held(heapClient()), pages - given);
    expectConsistent();
    // With blocks in address order, these are the bytes that face the freed middle, where a wrong
    // cut would show first.
    EXPECT_EQ(static_cast<std::uint8_t*>(blocks.front())[999], 0x11);
    EXPECT_EQ(static_cast<std::uint8_t*>(blocks.back())[0], 0x22);
    // The space is usable again.
    for (int i = 0; i < 30; ++i)
        ASSERT_NE(memAlloc(1000), nullptr);
    expectConsistent();
}

TEST_F(Heap, PageManagerPressureTrimsTheHeap)
{
    // Six blocks take a page each and leave two of the eight, so the request for 6 needs at least
    // 4 pages from the heap.
    resetMemory(8);
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i)
        blocks.push_back(memAlloc(8000));
    for (void* b : blocks)
        memFree(b);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    // Only two pages are free; the heap gives back its empty pages on request.
    EXPECT_NE(pagesAlloc(6, pinned), nullptr);
    expectConsistent();
}

// The reporter captures nothing, so its counter and the block it frees live at file scope.
int reports = 0;
void* spare = nullptr;

TEST_F(Heap, AllocOrReportReportsUntilMemoryIsFreed)
{
    resetMemory(4);
    reports = 0;
    spare = memAlloc(8000);
    std::vector<void*> filler;
    // Runs until not even 4000 bytes can be had, so the later request for 6000 is sure to fail at
    // first.
    while (void* p = memAlloc(4000))
        filler.push_back(p);
    memSetOutOfMemoryReporter([](const char* text, int code) {
        EXPECT_STREQ(text, "Out of memory.\n");
        EXPECT_EQ(code, 11);
        ++reports;
        memFree(spare);
    });
    // The freed 8000-byte spare covers 6000, so one report is enough. A second would free spare
    // again, which is fatal.
    void* p = memAllocOrReport(6000);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(reports, 1);
    expectConsistent();
}

TEST_F(Heap, VMErrorWhenAJobsRequestCannotBeMet)
{
    setErrorNames();
    resetMemory(2);
    // Two pages are 16384 bytes, far below 100000. The raised code only says that a name was
    // recorded; the name itself is checked next.
    std::int32_t code = raisedBy([] { memAllocOrVMError(100000); });
    EXPECT_EQ(code, kErrCodeRecorded);
    EXPECT_EQ(recordedErrorName().value, 100u + kErrNameVMError);
    EXPECT_NE(memAllocOrVMError(100), nullptr);
    errorNameTableSet(nullptr, 0);
}

// Random allocations, reallocations and frees; after every step the block
// list is walked and every live block's contents are checked.
TEST_F(Heap, SoakFindsNoCorruption)
{
    resetMemory(160);
    // A fixed seed makes a failing step number repeatable.
    std::mt19937 rng(20261212);
    struct Live {
        std::uint8_t* p;
        std::uint32_t size;
        std::uint8_t fill;
    };
    std::vector<Live> live;
    // Samples about 16 bytes spread over the block and then the last byte, the likeliest to be hit
    // by a neighbour. The size test keeps an empty block from reading p[-1].
    auto check = [](const Live& l) {
        for (std::uint32_t i = 0; i < l.size; i += 1 + l.size / 16)
            if (l.p[i] != std::uint8_t(l.fill + i))
                return false;
        return l.size == 0 || l.p[l.size - 1] == std::uint8_t(l.fill + l.size - 1);
    };
    auto paint = [](Live& l) {
        for (std::uint32_t i = 0; i < l.size; ++i)
            l.p[i] = std::uint8_t(l.fill + i);
    };
    for (int step = 0; step < 20000; ++step) {
        int what = int(rng() % 10);
        std::uint32_t size = (rng() % 4 == 0) ? rng() % 20000 : rng() % 300;
        // Half of the steps allocate and three in ten free, so memory fills up and a null answer
        // is ordinary here. An empty list forces an allocation, which also keeps the modulo below
        // from dividing by zero.
        if (what < 5 || live.empty()) {
            auto* p = static_cast<std::uint8_t*>(what == 0 ? memAllocAligned(64, size) : memAlloc(size));
            if (p && what == 0) {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
            }
            if (p) {
                Live l{p, size, std::uint8_t(step)};
                paint(l);
                live.push_back(l);
            }
        } else if (what < 7) {
            std::size_t i = rng() % live.size();
            auto* p = static_cast<std::uint8_t*>(memRealloc(live[i].p, size));
            // After a failed realloc the old block is still live, so its entry stays as it is.
            if (p) {
                std::uint32_t kept = std::min(size, live[i].size);
                for (std::uint32_t k = 0; k < kept; k += 7)
                    ASSERT_EQ(p[k], std::uint8_t(live[i].fill + k)) << "step " << step;
                live[i] = Live{p, size, std::uint8_t(step * 3)};
                paint(live[i]);
            }
        } else {
            std::size_t i = rng() % live.size();
            memFree(live[i].p);
            live.erase(live.begin() + std::ptrdiff_t(i));
        }
        // Trimming comes before the check, so the walk also covers the list as the trim left it.
        if (step % 250 == 249)
            heapTrim();
        const char* why = "";
        ASSERT_TRUE(heapCheck(&why)) << "step " << step << ": " << why;
        // The block walk runs at every step; the page tables and the contents are checked at every
        // 50th.
        if (step % 50 == 0) {
            ASSERT_TRUE(pagesCheck(&why)) << "step " << step << ": " << why;
            for (const Live& l : live)
                ASSERT_TRUE(check(l)) << "step " << step;
        }
    }
    for (const Live& l : live)
        ASSERT_TRUE(check(l));
}

}  // namespace
} // namespace heapTest
