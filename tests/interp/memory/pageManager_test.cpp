/*
 * Tests the page manager, which hands out runs of whole pages, tracks the client that owns each
 * page, and makes room by moving runs or asking clients to release some. TestClient plays such a
 * client: take and give drive it from a test, while proc answers the manager's requests and keeps
 * its map of runs in step. Patterns written into each run show whether a move kept the data. The
 * tests go from range sizes and placement to release passes, moves and compaction, and end with
 * random traffic.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "memoryFixture.h"

namespace pageManagerTest {
namespace {

using PageManager = MemoryTest;

// A client that keeps runs, each filled with a pattern of its own, moves
// them when asked and gives them back on release requests.
struct TestClient {
    // Set by registerAs, which must come before take, since pages are requested under this number.
    int number = 0;
    bool agrees = true;        // answers request 1
    int releaseBudget = 0;     // runs it gives back per release request
    std::map<std::uint8_t*, std::pair<std::int32_t, std::uint32_t>> runs;  // address -> pages, seed
    // Every request received, in order; asked below keeps only the page counts of the release
    // requests.
    std::vector<int> kinds;
    std::vector<std::int32_t> asked;
    bool allocDuringPass = false;
    // Starts as a value no allocation returns, so a null seen later proves that the nested call
    // was made.
    void* allocSeen = reinterpret_cast<void*>(1);

    // Writes every 257th word, 8 in a page of 2048 words. The value depends on the index, so data
    // that lands at the wrong offset is noticed as well.
    static void fill(std::uint8_t* p, std::int32_t pages, std::uint32_t seed)
    {
        auto* w = reinterpret_cast<std::uint32_t*>(p);
        for (std::size_t i = 0; i < std::size_t(pages) * kPageSize / 4; i += 257)
            w[i] = seed * 2654435761u + std::uint32_t(i);
    }
    static bool intact(std::uint8_t* p, std::int32_t pages, std::uint32_t seed)
    {
        auto* w = reinterpret_cast<std::uint32_t*>(p);
        for (std::size_t i = 0; i < std::size_t(pages) * kPageSize / 4; i += 257)
            if (w[i] != seed * 2654435761u + std::uint32_t(i))
                return false;
        return true;
    }

    // Records a run only if the pages were granted. Callers that need the pages must test the
    // answer.
    bool take(std::int32_t pages, std::uint32_t seed)
    {
        auto* p = static_cast<std::uint8_t*>(pagesAlloc(pages, number));
        if (!p)
            return false;
        fill(p, pages, seed);
        runs[p] = {pages, seed};
        return true;
    }
    // p must be the start of a recorded run, as the map supplies the length; an inside address
    // makes at() throw.
    void give(std::uint8_t* p)
    {
        pagesFree(p, runs.at(p).first);
        runs.erase(p);
    }
    bool allIntact() const
    {
        for (auto& [p, r] : runs)
            if (!intact(p, r.first, r.second))
                return false;
        return true;
    }

    // The manager's entry point into the client. registerAs passes this as data, so the object
    // must stay at its address while requests can still come.
    static int proc(int kind, std::int32_t pages, void* a, void* b, void* data)
    {
        auto* self = static_cast<TestClient*>(data);
        self->kinds.push_back(kind);
        switch (kind) {
        case kPageReqMayMove:
            return self->agrees;
        case kPageReqMove: {
            // a is where the run is now and b where it must go.
            auto it = self->runs.find(static_cast<std::uint8_t*>(a));
            EXPECT_NE(it, self->runs.end());
            EXPECT_EQ(it->second.first, pages);
            // When a run slides by less than its own length, the two areas overlap, which memcpy
            // does not allow.
            std::memmove(b, a, std::size_t(pages) * kPageSize);
            // Copy the entry out first, since erase makes the iterator invalid.
            auto r = it->second;
            self->runs.erase(it);
            self->runs[static_cast<std::uint8_t*>(b)] = r;
            return 0;
        }
        case kPageReqRelease:
        case kPageReqReleaseHard: {
            self->asked.push_back(pages);
            if (self->allocDuringPass)
                self->allocSeen = pagesAlloc(1, self->number);
            int given = 0;
            // The budget counts runs, but the answer counts pages. The lowest run goes first, and
            // begin() is fetched anew each time because give erases the entry.
            for (int k = 0; k < self->releaseBudget && !self->runs.empty(); ++k) {
                auto it = self->runs.begin();
                given += it->second.first;
                self->give(it->first);
            }
            return given;
        }
        default:
            return 0;
        }
    }

    // In these tests flags of 1 make a client that is asked to release, and 5 one whose runs may
    // move as well. A limit of -1 means no limit of its own.
    void registerAs(int flags, int priority, int limit = -1)
    {
        number = memClientRegister(proc, this, flags, priority, limit);
    }
};

TEST_F(PageManager, RangeCapacityFromBlockSize)
{
    std::int32_t pages = 0;
    std::int32_t overhead = 0;
    // Each page costs 8202 bytes, 8192 of data and 10 of bookkeeping, plus 52 for the range. The
    // overhead for 10 pages is therefore 100 + 52 = 152.
    pagesRangeCapacity(8202 * 10 + 52, &pages, &overhead);
    EXPECT_EQ(pages, 10);
    EXPECT_EQ(overhead, 10 * 10 + 52);
    // Without the 52 bytes, 81968 remain for pages, just short of 10 x 8202, so one page is lost.
    pagesRangeCapacity(8202 * 10, &pages, &overhead);
    EXPECT_EQ(pages, 9);
    EXPECT_EQ(pagesRangeBytes(10 * 8192), 8202 * 10 + 52);
    // A size that is not a whole number of pages is rounded up, here from 81820 bytes to 10 pages.
    EXPECT_EQ(pagesRangeBytes(10 * 8192 - 100), 8202 * 10 + 52);
    // Page indexes are 16-bit: a range stops at 32767 pages.
    pagesRangeCapacity(std::int64_t(40000) * 8202 + 52, &pages, &overhead);
    EXPECT_EQ(pages, 32767);

    // A real block of that size makes a range of exactly 10 pages.
    arenaReset();
    // Forget the fixture's memory before a range is built by hand, so that the totals below count
    // only these blocks.
    heapReset();
    void* block = arenaAllocate(8202 * 10 + 52);
    pagesInit(block, 8202 * 10 + 52);
    PagesStats s;
    pagesStats(&s);
    EXPECT_EQ(s.total, 10);
    EXPECT_EQ(s.free, 10);
    EXPECT_EQ(s.largestFree, 10);
    // The second block holds 9 pages, as computed above, and 10 + 9 = 19.
    pagesAddRange(arenaAllocate(8202 * 10), 8202 * 10);
    pagesStats(&s);
    EXPECT_EQ(s.total, 19);
    expectConsistent();
}

TEST_F(PageManager, ClientsAndPriorityOrder)
{
    // Clients 0 and 1 exist from the start, and 0 stands for free pages.
    EXPECT_EQ(memClientCount(), 2);
    MemClientInfo info{};
    ASSERT_TRUE(memClientInfo(0, &info));
    EXPECT_STREQ(info.name, "Free");
    ASSERT_TRUE(memClientInfo(1, &info));
    EXPECT_STREQ(info.name, "Frame Buffer");
    EXPECT_EQ(info.limit, 32767);

    int a = memClientRegister(nullptr, nullptr, 1, 20, -1);
    int b = memClientRegister(nullptr, nullptr, 1, 10, 20000000);
    int c = memClientRegister(nullptr, nullptr, 1, 20, 5);
    int order[8];
    int n = memClientOrder(order, 8);
    // Lower numbers first; among equals the most recently registered first.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(order[0], b);
    EXPECT_EQ(order[1], c);
    EXPECT_EQ(order[2], a);
    memClientInfo(a, &info);
    EXPECT_EQ(info.limit, 32767);
    EXPECT_STREQ(info.name, "Unknown");
    memClientInfo(b, &info);
    // 20000000 - 305 x 65536 = 11520.
    EXPECT_EQ(info.limit, 11520);  // the low 16 bits of 20000000
    memClientSetLimit(c, -1);
    memClientInfo(c, &info);
    EXPECT_EQ(info.limit, 32767);
}

TEST_F(PageManager, ThirtyThirdClientIsFatal)
{
    // Starts at 2 because two clients exist already; after the loop the table is full.
    for (int i = 2; i < kMaxMemClients; ++i)
        memClientRegister(nullptr, nullptr, 0, 9999, -1);
    auto reasons = fatalsOf([] { memClientRegister(nullptr, nullptr, 0, 9999, -1); });
    ASSERT_EQ(reasons.size(), 1u);
}

TEST_F(PageManager, PinnedRunsGoLowMovableRunsGoHigh)
{
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    // The data pointer is null, so no request may reach proc, which would follow it. 10 of 64
    // pages are used here, so nothing has to move or be released.
    int movable = memClientRegister(TestClient::proc, nullptr, 5, 15, -1);
    auto* b = static_cast<std::uint8_t*>(base);
    EXPECT_EQ(pagesAlloc(0, pinned), nullptr);
    EXPECT_EQ(pagesAlloc(3, pinned), b);
    // The top two of the 64 pages are 62 and 63; the next movable run goes right below them.
    EXPECT_EQ(pagesAlloc(2, movable), b + 62 * kPageSize);
    EXPECT_EQ(pagesAlloc(1, pinned), b + 3 * kPageSize);
    EXPECT_EQ(pagesAlloc(4, movable), b + 58 * kPageSize);
    EXPECT_EQ(held(pinned), 4);
    EXPECT_EQ(held(movable), 6);
    EXPECT_EQ(freePages(), 54);
    EXPECT_EQ(pagesOwnerOf(b + 59 * kPageSize), movable);
    // An address anywhere in a page is rounded down to the page's start.
    EXPECT_EQ(pageStartOf(b + 5 * kPageSize + 77), b + 5 * kPageSize);
    // 0 looks at the page below and 1 at the page above. Page 3 has pinned page 2 below it and
    // free page 4 above it.
    EXPECT_TRUE(pageNeighbourOwned(b + kPageSize, pinned, 0));
    EXPECT_TRUE(pageNeighbourOwned(b + 3 * kPageSize, pinned, 0));
    EXPECT_FALSE(pageNeighbourOwned(b + 3 * kPageSize, pinned, 1));
    EXPECT_FALSE(pageNeighbourOwned(b, pinned, 0));  // a range's edge
    expectConsistent();
}

TEST_F(PageManager, FreeingInsideARunSplitsIt)
{
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    auto* b = static_cast<std::uint8_t*>(pagesAlloc(6, pinned));
    // Pages 2 and 3 of the six go, which leaves 0-1 and 4-5 as separate runs. Owner 0 means free.
    pagesFree(b + 2 * kPageSize, 2);
    EXPECT_EQ(pagesOwnerOf(b + kPageSize), pinned);
    EXPECT_EQ(pagesOwnerOf(b + 2 * kPageSize), 0);
    EXPECT_EQ(pagesOwnerOf(b + 3 * kPageSize), 0);
    EXPECT_EQ(pagesOwnerOf(b + 4 * kPageSize), pinned);
    EXPECT_EQ(held(pinned), 4);
    expectConsistent();
    // Both halves are runs of their own.
    pagesFree(b, 2);
    pagesFree(b + 4 * kPageSize, 2);
    EXPECT_EQ(held(pinned), 0);
    EXPECT_EQ(freePages(), 64);
    PagesStats s;
    pagesStats(&s);
    // One free run of 64 shows that the freed pieces joined with their neighbours and not just
    // that the count is right.
    EXPECT_EQ(s.largestFree, 64);
    expectConsistent();
}

TEST_F(PageManager, FreeingPagesThatAreFreeIsFatal)
{
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    void* p = pagesAlloc(2, pinned);
    pagesFree(p, 2);
    // The pages belong to the free client by now, so the second call is fatal and has to run on a
    // task of its own.
    auto reasons = fatalsOf([p] { pagesFree(p, 2); });
    EXPECT_EQ(reasons.size(), 1u);
}

int hookAnswer = 0;
std::vector<int> hookKinds;

// Gives hookAnswer on the first call after hookKinds was cleared and 0 from then on, so a request
// that keeps asking will come to an end. Clear hookKinds before each use.
int testHook(int kind, std::int32_t, int)
{
    hookKinds.push_back(kind);
    return hookKinds.size() == 1 ? hookAnswer : 0;
}

TEST_F(PageManager, LimitOverrunFailsUnlessTheHookHelps)
{
    int limited = memClientRegister(nullptr, nullptr, 0, 9999, 2);
    // Uses up the limit of 2 while most of the 64 pages are free, so the next failure comes from
    // the limit alone.
    ASSERT_NE(pagesAlloc(2, limited), nullptr);
    hookKinds.clear();
    hookAnswer = 0;
    pagesSetPressureHook(testHook);
    EXPECT_EQ(pagesAlloc(1, limited), nullptr);
    EXPECT_EQ(hookKinds, std::vector<int>{0});
    // A nonzero answer searches again, without the limit test.
    hookKinds.clear();
    hookAnswer = 1;
    EXPECT_NE(pagesAlloc(1, limited), nullptr);
    EXPECT_EQ(hookKinds, std::vector<int>{0});
    // The retry really passes the limit: three pages held against two allowed.
    EXPECT_EQ(held(limited), 3);
    // More pages than any range can hold: 0 at once, without the hook.
    hookKinds.clear();
    // A client without a small limit, so that only the size of the request can make it fail.
    int other = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    EXPECT_EQ(pagesAlloc(kMaxRangePages + 1, other), nullptr);
    EXPECT_TRUE(hookKinds.empty());
}

TEST_F(PageManager, ReclaimPassesAskForWhatIsStillWanted)
{
    resetMemory(9);  // the notice node takes the heap's first page
    TestClient first;
    TestClient second;
    std::vector<int> notices;
    memNotifyAdd([](int kind, void* d) { static_cast<std::vector<int>*>(d)->push_back(kind); }, &notices);
    first.registerAs(1, 10);
    second.registerAs(1, 20);
    ASSERT_TRUE(first.take(2, 1));
    ASSERT_TRUE(second.take(2, 2));
    ASSERT_TRUE(second.take(2, 3));
    ASSERT_TRUE(second.take(2, 4));
    // One run each, which is two pages. With the heap's page, 2 + 6 + 1 fill all nine, so nothing
    // can be met by a search alone.
    first.releaseBudget = 1;
    second.releaseBudget = 1;
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    // Memory is full: a request of 3 pages runs a first-round pass for 6.
    void* p = pagesAlloc(3, pinned);
    ASSERT_NE(p, nullptr);
    // First pass: the first client gives 2, the second is asked for the 4
    // still wanted and gives 2.  Something was freed, so a second identical
    // pass follows.
    ASSERT_GE(first.asked.size(), 2u);
    EXPECT_EQ(first.asked[0], 6);
    EXPECT_EQ(second.asked[0], 4);
    // The second pass starts again from 6; what the first pass gained is not taken off.
    EXPECT_EQ(first.asked[1], 6);
    // One pass sends 6, 3 and 7, so the six entries stand for two passes.
    EXPECT_EQ(notices, (std::vector<int>{6, 3, 7, 6, 3, 7}));
    EXPECT_EQ(first.kinds.front(), kPageReqBegin);
    expectConsistent();
}

TEST_F(PageManager, AClientThatGivesMoreThanAskedEndsTheWalk)
{
    resetMemory(8);
    TestClient first;
    TestClient second;
    first.registerAs(1, 10);
    second.registerAs(1, 20);
    ASSERT_TRUE(first.take(4, 1));
    ASSERT_TRUE(first.take(4, 1));
    // Two runs of 4 pages, so this client can give up all eight in a single pass when only 2 are
    // wanted.
    first.releaseBudget = 2;
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    ASSERT_NE(pagesAlloc(1, pinned), nullptr);
    // The first pass ends with the first client; the second asks both.
    EXPECT_EQ(first.asked.size(), 2u);
    // In the second pass the first client has nothing left to give, so the second is asked for the
    // full 2.
    EXPECT_EQ(second.asked, std::vector<std::int32_t>{2});
}

TEST_F(PageManager, AllocationDuringAPassAnswersZero)
{
    resetMemory(4);
    TestClient c;
    c.registerAs(1, 10);
    ASSERT_TRUE(c.take(4, 9));
    c.releaseBudget = 1;
    // proc now calls pagesAlloc while a release pass is under way. That call must answer null and
    // not start a pass inside the pass; the outer request still succeeds with the pages given.
    c.allocDuringPass = true;
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    EXPECT_NE(pagesAlloc(1, pinned), nullptr);
    EXPECT_EQ(c.allocSeen, nullptr);
}

TEST_F(PageManager, RenderingThreadOnlySearches)
{
    resetMemory(4);
    TestClient c;
    c.registerAs(1, 10);
    ASSERT_TRUE(c.take(4, 9));
    c.releaseBudget = 1;
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    // Page overlap is off here, so this flag alone makes the caller count as the rendering thread.
    renderSideAllocFlag = 1;
    EXPECT_EQ(onRenderingThread(), 1);
    EXPECT_EQ(pagesAlloc(1, pinned), nullptr);
    // Memory was full, and still no client was asked: the request ended after the search.
    EXPECT_TRUE(c.asked.empty());
    renderSideAllocFlag = 0;
    EXPECT_NE(pagesAlloc(1, pinned), nullptr);
    EXPECT_FALSE(c.asked.empty());
}

TEST_F(PageManager, PinnedRequestMovesAMovableRunOutOfTheWay)
{
    // Neither client has a release budget, so the last request can only be met by moving a run.
    resetMemory(10);
    TestClient mover;
    TestClient other;
    mover.registerAs(5, 15);
    other.registerAs(4, 15);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    auto* b = static_cast<std::uint8_t*>(base);
    ASSERT_TRUE(other.take(2, 1));          // pages 8-9
    ASSERT_TRUE(mover.take(2, 2));          // pages 6-7
    // The first client served only to push the mover's run down; giving its pages back opens a
    // hole above that run.
    other.give(b + 8 * kPageSize);          // 8-9 free again
    ASSERT_EQ(pagesAlloc(4, pinned), b);    // pages 0-3
    // Four pages from page 4 on: the free pages 4-5 and the mover's run.
    void* p = pagesAlloc(4, pinned);
    // Four pages are free but split into 4-5 and 8-9. Moving the mover's run from 6-7 to 8-9 joins
    // 4-7.
    EXPECT_EQ(p, b + 4 * kPageSize);
    ASSERT_EQ(mover.runs.size(), 1u);
    EXPECT_EQ(mover.runs.begin()->first, b + 8 * kPageSize);
    EXPECT_TRUE(mover.allIntact());
    EXPECT_TRUE(std::count(mover.kinds.begin(), mover.kinds.end(), kPageReqMove) == 1);
    expectConsistent();
}

TEST_F(PageManager, CompactionSlidesMovableRunsUp)
{
    resetMemory(10);
    TestClient mover;
    mover.registerAs(5, 15);
    auto* b = static_cast<std::uint8_t*>(base);
    ASSERT_TRUE(mover.take(1, 1));  // page 9
    ASSERT_TRUE(mover.take(3, 2));  // pages 6-8
    ASSERT_TRUE(mover.take(1, 3));  // page 5
    // Opens a gap of one page at the top, which the one-page run from page 5 fits and the
    // three-page run does not.
    mover.give(b + 9 * kPageSize);
    pagesCompactAll();
    // The one-page run fills the gap at the top; the rest stays together.
    EXPECT_EQ(pagesOwnerOf(b + 9 * kPageSize), mover.number);
    // The run on page 5 is the one that moved, so its old page is free.
    EXPECT_EQ(pagesOwnerOf(b + 5 * kPageSize), 0);
    EXPECT_TRUE(mover.allIntact());
    expectConsistent();
    // A refusing client is left where it is.
    mover.agrees = false;
    // This works only because proc entered the moved run under its new address.
    mover.give(b + 9 * kPageSize);
    pagesCompactAll();
    // The gap stays open, since the client no longer agrees to any move.
    EXPECT_EQ(pagesOwnerOf(b + 9 * kPageSize), 0);
    expectConsistent();
}

TEST_F(PageManager, MovableRequestMakesRoomByMoving)
{
    resetMemory(8);
    TestClient mover;
    mover.registerAs(5, 15);
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    auto* b = static_cast<std::uint8_t*>(base);
    ASSERT_TRUE(mover.take(1, 1));  // 7
    ASSERT_TRUE(mover.take(1, 2));  // 6
    ASSERT_TRUE(mover.take(1, 3));  // 5
    ASSERT_TRUE(mover.take(1, 4));  // 4
    ASSERT_EQ(pagesAlloc(2, pinned), b);
    // Pages 5 and 7 stay in use as two separate one-page runs.
    mover.give(b + 6 * kPageSize);
    mover.give(b + 4 * kPageSize);
    // Free: 2, 3, 4, 6.  Three adjacent pages for the mover: one run moves.
    ASSERT_TRUE(mover.take(3, 5));
    // The two runs left over and the new one; a move that proc recorded wrongly would show in this
    // count or in the patterns.
    EXPECT_EQ(mover.runs.size(), 3u);
    EXPECT_TRUE(mover.allIntact());
    expectConsistent();
}

// Random pinned and movable traffic with compactions, page-table checks and
// content checks after every step.
TEST_F(PageManager, SoakKeepsTablesAndDataIntact)
{
    resetMemory(96);
    std::mt19937 rng(1234);
    TestClient mover;
    TestClient keeper;
    mover.registerAs(5, 15);
    keeper.registerAs(1, 20);
    // The keeper gives one run per release request, while the mover has no budget and can only be
    // moved.
    keeper.releaseBudget = 1;
    int pinned = memClientRegister(nullptr, nullptr, 0, 9999, -1);
    std::vector<std::pair<void*, int>> pins;
    for (int step = 0; step < 1500; ++step) {
        // Seven steps in ten allocate and three free, so the 96 pages fill up and a failed request
        // is ordinary. When the chosen kind has nothing to free, the step falls through to a later
        // branch.
        int what = int(rng() % 10);
        std::int32_t n = std::int32_t(1 + rng() % 6);
        if (what < 3) {
            mover.take(n, std::uint32_t(step));
        } else if (what < 5) {
            keeper.take(n, std::uint32_t(step));
        } else if (what < 7) {
            if (void* p = pagesAlloc(n, pinned))
                pins.push_back({p, n});
        } else if (what < 8 && !pins.empty()) {
            std::size_t i = rng() % pins.size();
            pagesFree(pins[i].first, pins[i].second);
            pins.erase(pins.begin() + std::ptrdiff_t(i));
        } else if (what < 9 && !mover.runs.empty()) {
            auto it = mover.runs.begin();
            std::advance(it, rng() % mover.runs.size());
            // give takes the address by value, so the key survives the erase of its own entry.
            mover.give(it->first);
        } else if (!keeper.runs.empty()) {
            auto it = keeper.runs.begin();
            std::advance(it, rng() % keeper.runs.size());
            keeper.give(it->first);
        }
        // Compacts at steps 99, 199 and so on. The one at step 399 falls in a stretch where the
        // mover refuses, so its runs must stay where they are.
        if (step % 100 == 99)
            pagesCompactAll();
        // Now and then the mover refuses to move for a while.
        mover.agrees = (step / 150) % 3 != 2;
        const char* why = "";
        ASSERT_TRUE(pagesCheck(&why)) << "step " << step << ": " << why;
        ASSERT_TRUE(mover.allIntact()) << "step " << step;
        ASSERT_TRUE(keeper.allIntact()) << "step " << step;
    }
    // The traffic did make the page manager move runs and ask for pages.
    EXPECT_GT(std::count(mover.kinds.begin(), mover.kinds.end(), kPageReqMove), 0);
    EXPECT_FALSE(keeper.asked.empty());
}

}  // namespace
} // namespace pageManagerTest
