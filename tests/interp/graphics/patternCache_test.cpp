// The pattern and form cell cache: what a cell costs, which cells it takes
// and refuses, which it evicts, and its parameters.
#include "graphicsFixture.h"

#include <vector>

#include "interp/memory/pageManager.h"
#include "interp/params/param.h"
#include "interp/device/device.h"
#include "interp/device/region.h"
#include "interp/graphics/patternCache.h"

namespace patternCacheTest {
namespace {

// An owner that gives its cell up when asked (its release path ends the
// holder use) unless told to hold on.
struct Owner {
    PatternCell* cell = nullptr;
    int purges = 0;
    int released = 0;
    bool holdOn = false;
    std::int32_t pages = 1;
    void* block = nullptr; // memory the owner keeps for its cell
};

void ownerRelease(void* o) { static_cast<Owner*>(o)->released += 1; }
std::int32_t ownerPurge(void* o, std::int32_t)
{
    auto* owner = static_cast<Owner*>(o);
    owner->purges += 1;
    if (owner->holdOn || !owner->cell)
        return 0;
    PatternCell* cell = owner->cell;
    owner->cell = nullptr;
    patternCacheFree(owner->block, cell);
    owner->block = nullptr;
    patternCellUseEnd(cell, 1);
    return owner->pages;
}

class PatternCacheTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        regionModuleReset();
    }
    void TearDown() override
    {
        for (Owner* o : owners)
            if (o->cell) {
                o->holdOn = false;
                PatternCell* c = o->cell;
                o->cell = nullptr;
                patternCellUseEnd(c, 1);
            }
        for (Owner* o : owners)
            delete o;
        GraphicsTest::TearDown();
    }

    std::vector<Owner*> owners;

    Owner* pattern(float s1x = 10, float s1y = 0, float s2x = 0, float s2y = 10, float bw = 10, float bh = 10,
                   std::int32_t extra = 0)
    {
        auto* o = new Owner;
        owners.push_back(o);
        const std::int32_t phase[2] = {0, 0};
        const float s1[2] = {s1x, s1y}, s2[2] = {s2x, s2y}, origin[2] = {0, 0}, size[2] = {bw, bh};
        o->cell = patternCellCreate(nullDevice, o, ownerRelease, ownerPurge, nullptr, nullptr, extra, phase, s1, s2,
                                    origin, size, 2, nullptr);
        return o;
    }
    Owner* form(std::int32_t extra = 0)
    {
        auto* o = new Owner;
        owners.push_back(o);
        o->cell = formCellCreate(nullDevice, o, ownerRelease, ownerPurge, nullptr, nullptr, extra);
        return o;
    }
    static std::int32_t param(const char* set, const char* name)
    {
        std::int32_t v = -1;
        EXPECT_EQ(paramGet(set, name, &v), 1) << name;
        return v;
    }
};

TEST_F(PatternCacheTest, ABlockIsChargedItsSizeAndAWordOrWholePages)
{
    struct {
        std::int32_t size, charge;
    } cases[] = {{0, 4}, {100, 104}, {8188, 8192}, {8191, 8195}, {8192, 16384}, {16380, 16384}, {16381, 24576}};
    for (auto c : cases)
        EXPECT_EQ(patternCacheCharge(c.size), c.charge) << c.size;

    // A form cell: its item limit (100000) takes both blocks.
    Owner* o = form();
    ASSERT_NE(o->cell, nullptr);
    EXPECT_EQ(o->cell->bytesCharged, 164);
    EXPECT_EQ(patternCacheTotal(kCellKindForm), 164);
    void* small = patternCacheAlloc(8191, o->cell);
    void* big = patternCacheAlloc(8192, o->cell);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t*>(big)[8191], 0);
    EXPECT_EQ(o->cell->bytesCharged, 164 + 8195 + 16384);
    EXPECT_EQ(param("system", "CurFormCache"), 164 + 8195 + 16384);
    patternCacheFree(small, o->cell);
    patternCacheFree(big, o->cell);
    EXPECT_EQ(o->cell->bytesCharged, 164);
    // A pattern cell's budget (MaxPatternItem 20000) refuses what is beyond.
    Owner* p = pattern();
    ASSERT_NE(p->cell, nullptr);
    void* pages = patternCacheAlloc(16380, p->cell);
    void* more = patternCacheAlloc(3000, p->cell);
    EXPECT_NE(pages, nullptr);
    EXPECT_NE(more, nullptr);
    EXPECT_EQ(p->cell->bytesCharged, 164 + 16384 + 3004);
    EXPECT_EQ(patternCacheAlloc(500, p->cell), nullptr);
    EXPECT_EQ(p->cell->bytesCharged, 164 + 16384 + 3004);
    patternCacheFree(pages, p->cell);
    patternCacheFree(more, p->cell);
    EXPECT_EQ(param("system", "CurPatternCache"), 164);
}

TEST_F(PatternCacheTest, StepsAndBoxesBeyond16000PixelsGetNoCell)
{
    struct {
        float s1x, s1y, s2x, s2y, bw, bh;
        bool made;
    } cases[] = {
        {16000, 0, 0, 10, 10, 10, true},
        {16000.5f, 0, 0, 10, 10, 10, false},
        {10, 0, 0, -16000.5f, 10, 10, false},
        {12000, 12000, 0, 10, 10, 10, false}, // a length above 16000
        {10, 0, 0, 10, 16000, 10, true},
        {10, 0, 0, 10, 16001, 10, false},
        {10, 0, 20, 0, 10, 10, false},        // parallel steps: no tile space
    };
    for (auto c : cases) {
        Owner* o = pattern(c.s1x, c.s1y, c.s2x, c.s2y, c.bw, c.bh);
        EXPECT_EQ(o->cell != nullptr, c.made) << c.s1x << " " << c.s1y << " " << c.s2y << " " << c.bw;
        if (!c.made) {
            // Nothing is left behind and the owner hears nothing.
            EXPECT_EQ(o->released, 0);
        }
        if (o->cell) {
            PatternCell* cell = o->cell;
            o->cell = nullptr;
            patternCellUseEnd(cell, 1);
            EXPECT_EQ(o->released, 1);
        }
        EXPECT_EQ(patternCellCount(), 0);
        EXPECT_EQ(patternCacheTotal(kCellKindPattern), 0);
    }
}

TEST_F(PatternCacheTest, TileSpaceCountsRepetitionsAlongEachStep)
{
    // Steps of 10 and a BBox of 25 x 10: two more repetitions along the
    // first step, none along the second.
    Owner* o = pattern(10, 0, 0, 10, 25, 10);
    ASSERT_NE(o->cell, nullptr);
    EXPECT_EQ(o->cell->repeatCount[0], 2);
    EXPECT_EQ(o->cell->repeatCount[1], 0);
    EXPECT_EQ(o->cell->step1[0], 10 << 16);
    EXPECT_EQ(o->cell->step2[1], 10 << 16);
    EXPECT_FLOAT_EQ(o->cell->step1Length, 10);
}

TEST_F(PatternCacheTest, TheFirstCellReservesASpareBlockAndRasterReservesKeepOneMore)
{
    std::int32_t before = blockPoolFreeCount();
    Owner* a = pattern();
    ASSERT_NE(a->cell, nullptr);
    EXPECT_EQ(patternCacheSpareBlocks(kCellKindPattern), 1);
    EXPECT_EQ(blockPoolFreeCount(), before + 1);
    Owner* b = form();
    ASSERT_NE(b->cell, nullptr);
    EXPECT_EQ(patternCacheSpareBlocks(kCellKindForm), 0);
    EXPECT_EQ(patternCellRasterReserve(a->cell, 5, nullptr), 1);
    EXPECT_EQ(patternCacheSpareBlocks(kCellKindPattern), 6);
    EXPECT_EQ(patternCellSize(a->cell), 5);
    EXPECT_EQ(blockPoolFreeCount(), before + 6);
    // Enough is reserved already: the answer is what was to spare.
    EXPECT_EQ(patternCellRasterReserve(b->cell, 3, nullptr), -2);
    EXPECT_EQ(patternCacheSpareBlocks(kCellKindForm), 0);
}

TEST_F(PatternCacheTest, PurgingTakesTheOldestCellsAndSkipsThoseInUseOrHeld)
{
    Owner* oldest = pattern();
    Owner* marking = pattern();
    Owner* held = pattern();
    Owner* newest = pattern();
    for (Owner* o : {oldest, marking, held, newest})
        ASSERT_NE(o->cell, nullptr);
    patternCellUseBegin(marking->cell, 0);
    patternCellSetState(held->cell, 1);
    // Touching the oldest makes it the newest.
    patternCellUseBegin(oldest->cell, 1);
    patternCellUseEnd(oldest->cell, 1);
    EXPECT_EQ(patternCacheOldest(0, kCellKindPattern), newest->cell);
    EXPECT_EQ(patternCacheOldest(newest->cell->useStamp, kCellKindPattern), oldest->cell);
    EXPECT_EQ(patternCacheOldest(0, kCellKindForm), nullptr);

    // Room for two cells: the newest (least recently used) goes first.
    PatternCell* markingCell = marking->cell;
    std::int32_t limit = 2 * 164;
    ASSERT_EQ(run((std::string("<< /MaxPatternCache ") + std::to_string(limit) + " >> setsystemparams").c_str()),
              ok(""));
    EXPECT_EQ(newest->purges, 1);
    EXPECT_EQ(newest->cell, nullptr);
    EXPECT_EQ(oldest->purges, 1);
    EXPECT_EQ(marking->purges, 0);
    EXPECT_EQ(held->purges, 0);
    EXPECT_EQ(patternCellCount(), 2);
    patternCellUseEnd(markingCell, 0);
}

TEST_F(PatternCacheTest, CellsInUseTakeNoRoomFromANewCellWhatTheCacheKeepsDoes)
{
    ASSERT_EQ(run("<< /MaxPatternCache 492 >> setsystemparams"), ok("")); // three cells
    std::vector<Owner*> used = {pattern(), pattern(), pattern()};
    for (Owner* o : used) {
        ASSERT_NE(o->cell, nullptr);
        patternCellUseBegin(o->cell, 0);
    }
    // A page marks with every cell the limit holds: more cells still come,
    // beyond the limit, and none in use is asked to go.
    Owner* d = pattern();
    Owner* e = pattern();
    Owner* f = pattern();
    for (Owner* o : {d, e, f})
        ASSERT_NE(o->cell, nullptr);
    EXPECT_EQ(param("system", "CurPatternCache"), 6 * 164);
    // What the cache keeps (the cells nothing uses) is at the limit: the
    // oldest of those goes for the next.
    Owner* g = pattern();
    ASSERT_NE(g->cell, nullptr);
    EXPECT_EQ(d->purges, 1);
    EXPECT_EQ(d->released, 1);
    EXPECT_EQ(e->purges + f->purges, 0);
    for (Owner* o : used)
        EXPECT_EQ(o->purges, 0);
    // A cell given up whose owner holds it takes no room either.
    patternCellSetState(e->cell, 5);
    EXPECT_NE(pattern()->cell, nullptr);
    EXPECT_EQ(f->purges + g->purges, 0);
    // A limit of nothing keeps nothing: no cell comes, however many are in
    // use.
    ASSERT_EQ(run("<< /MaxPatternCache 0 >> setsystemparams"), ok(""));
    EXPECT_EQ(pattern()->cell, nullptr);
    for (Owner* o : used)
        patternCellUseEnd(o->cell, 0);
}

TEST_F(PatternCacheTest, MaxPatternCacheBelowZeroStoresZeroAndAsksEveryOwner)
{
    Owner* a = pattern();
    Owner* b = pattern();
    b->holdOn = true;
    Owner* f = form();
    ASSERT_EQ(run("<< /MaxPatternCache -5 /CurPatternCache 77 >> setsystemparams "
                  "currentsystemparams dup /MaxPatternCache get exch /CurPatternCache get"),
              ok("0 164"));
    EXPECT_EQ(a->purges, 1);
    EXPECT_EQ(b->purges, 1);
    EXPECT_EQ(f->purges, 0);
    EXPECT_EQ(a->released, 1);
    EXPECT_EQ(param("system", "CurFormCache"), 164);
    // A new cell no longer fits.
    EXPECT_EQ(pattern()->cell, nullptr);
    ASSERT_EQ(run("<< /MaxFormCache 0 >> setsystemparams"), ok(""));
    EXPECT_EQ(f->released, 1);
    EXPECT_EQ(param("system", "CurFormCache"), 0);
}

TEST_F(PatternCacheTest, ItemLimitsAreBoundedByTheCacheAndRestored)
{
    EXPECT_EQ(run("currentuserparams dup /MaxPatternItem get exch /MaxFormItem get"), ok("20000 100000"));
    EXPECT_EQ(run("save << /MaxPatternItem 500000 /MaxFormItem -1 >> setuserparams "
                  "currentuserparams dup /MaxPatternItem get exch /MaxFormItem get 3 -1 roll restore "
                  "currentuserparams dup /MaxPatternItem get exch /MaxFormItem get"),
              ok("100000 0 20000 100000"));
}

TEST_F(PatternCacheTest, ACellGrownBeyondItsItemLimitIsPurgedWhenItsLastUseEnds)
{
    Owner* o = pattern();
    ASSERT_NE(o->cell, nullptr);
    PatternCell* cell = o->cell;
    patternCellUseBegin(cell, 0);
    ASSERT_EQ(run("<< /MaxPatternItem 1000 >> setuserparams"), ok(""));
    EXPECT_EQ(patternCacheAlloc(900, cell), nullptr); // 164 + 904 is above 1000
    ASSERT_EQ(run("<< /MaxPatternItem 2000 >> setuserparams"), ok(""));
    o->block = patternCacheAlloc(900, cell);
    ASSERT_NE(o->block, nullptr);
    ASSERT_EQ(run("<< /MaxPatternItem 1000 >> setuserparams"), ok(""));
    EXPECT_EQ(o->purges, 0);
    patternCellUseEnd(cell, 0);
    EXPECT_EQ(o->purges, 1);
    EXPECT_EQ(o->released, 1);
    EXPECT_EQ(patternCellCount(), 0);
    EXPECT_EQ(patternCacheTotal(kCellKindPattern), 0);
}

TEST_F(PatternCacheTest, ThePageManagerReclaimsFormsBeforePatterns)
{
    Owner* p = pattern();
    Owner* f1 = form();
    Owner* f2 = form();
    f1->pages = 2;
    f2->pages = 2;
    EXPECT_EQ(patternCacheMemClient(kPageReqReleaseHard, 3, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(f1->purges + f2->purges, 2);
    EXPECT_EQ(p->purges, 0);
    EXPECT_EQ(patternCacheMemClient(kPageReqReleaseHard, 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(p->purges, 1);
    // Nothing left to give: the spare blocks beyond one go back.
    Owner* q = pattern();
    ASSERT_EQ(patternCellRasterReserve(q->cell, 4, nullptr), 1);
    q->holdOn = true;
    EXPECT_EQ(patternCacheMemClient(kPageReqReleaseHard, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(patternCacheSpareBlocks(kCellKindPattern) + patternCacheSpareBlocks(kCellKindForm), 5);
    q->holdOn = false;
    PatternCell* c = q->cell;
    q->cell = nullptr;
    patternCellUseEnd(c, 1);
    EXPECT_EQ(patternCacheMemClient(kPageReqReleaseHard, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(patternCacheSpareBlocks(kCellKindPattern) + patternCacheSpareBlocks(kCellKindForm), 1);
}

} // namespace
} // namespace patternCacheTest
