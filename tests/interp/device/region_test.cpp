// Region records: adding items, copying, moving origins, run-table rows and
// their index, sizes, bounds and the scratch-block pool.
#include "deviceFixture.h"

namespace regionTest {
namespace {

// Checks region records with small hand-made cases that have exact counts, sizes and pixels. New
// records go in front, so the head of a chain is its newest record and the first items sit at the
// tail. Item coordinates are relative to their record's origin, and run rows are copied into the
// record that takes them. The block pool is measured against its count at the start of the test.
class RegionTest : public DeviceTest {};

TEST_F(RegionTest, AddingItemsReusesAnEmptyRecordAndStartsNewOnesWhenFullOrOfAnotherKind)
{
    regionRecord* empty = regionInit(regionAllocOrFail(), nullptr);
    empty->originX = 7;
    Trapezoid t = rectTrap(0, 4, 0, 2);
    Box16 box{0, 4, 0, 2};
    // An empty record takes on the kind of its first item, so the same record comes back, now with
    // room for 100 trapezoids.
    regionRecord* r = regionAddItems(empty, kRegionTraps, &t, sizeof t, &box);
    EXPECT_EQ(r, empty);
    EXPECT_EQ(r->capacity, 100);
    for (int i = 1; i < 100; ++i)
        r = regionAddItems(r, kRegionTraps, &t, sizeof t, &box);
    EXPECT_EQ(r, empty);
    regionRecord* second = regionAddItems(r, kRegionTraps, &t, sizeof t, &box); // the 101st
    ASSERT_NE(second, empty);
    EXPECT_EQ(second->next, empty);
    // The new record takes over the origin of the full one; with another origin the same local
    // coordinates would land on other pixels.
    EXPECT_EQ(second->originX, 7);
    EXPECT_EQ(second->count, 1);
    OwnedRuns runs(0, {{{1, 3}}, {{2, 4}}});
    regionRecord* third = regionAddRunRow(second, &runs.table); // another kind
    ASSERT_NE(third, second);
    EXPECT_EQ(third->next, second);
    EXPECT_EQ(third->capacity, 140);
    for (int i = 1; i < 140; ++i)
        third = regionAddRunRow(third, &runs.table);
    EXPECT_EQ(third->count, 140);
    regionRecord* fourth = regionAddRunRow(third, &runs.table); // the 141st
    EXPECT_EQ(fourth->next, third);
    EXPECT_NE(regionItems<RunTable>(fourth)[0].data, runs.table.data); // rows are copied
    // fourth is the newest head, so freeing from there reaches all four records.
    regionFreeChain(fourth);
}

TEST_F(RegionTest, MovingAnOriginAndBackRestoresEveryItem)
{
    Trapezoid t{};
    t.y0 = 3;
    t.y1 = 9;
    // The fractions 1234 and 777 matter: a move that kept only whole columns could restore first
    // and last and still change x.
    t.left = TrapEdge{2, 6, 2 * 65536 + 1234, 40000};
    t.right = TrapEdge{10, 12, 10 * 65536 + 777, 20000};
    Box16 tb;
    trapBounds(&tb, t);
    OwnedRuns runs(1, {{{0, 2}, {5, 9}}, {}, {{3, 4}}});
    std::uint32_t bits = 0;
    MaskBitmap mb{1, 1, &bits, 0, 0};
    MaskItem m{4, 5, &mb};
    Box16 mbox;
    maskItemBounds(&mbox, m);
    // Each kind opens its own record, so from the head the chain holds masks, run table and
    // trapezoids, and chain->next->next is the trapezoid record.
    regionRecord* chain = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &t, 28, &tb);
    chain = regionAddRunRow(chain, &runs.table);
    chain = regionAddItems(chain, kRegionMasks, &m, sizeof m, &mbox);
    regionRecord* copy = regionCopyOrFail(chain);
    PixelSet before = regionPixels(chain);
    for (regionRecord* r = chain; r; r = r->next) {
        // A plain struct copy, used for the old origin and box; it must not be freed as a second
        // owner of the items.
        regionRecord keep = *r;
        regionSetOrigin(r, r->originX + 5, r->originY - 3);
        regionSetOrigin(r, keep.originX, keep.originY);
        EXPECT_EQ(r->box.x0, keep.box.x0);
        EXPECT_EQ(r->box.y1, keep.box.y1);
    }
    EXPECT_EQ(regionPixels(chain), before);
    EXPECT_EQ(regionItems<Trapezoid>(chain->next->next)[0].left.x, t.left.x);
    EXPECT_EQ(regionItems<MaskItem>(chain)[0].x, 4);
    // Moving keeps the pixels where they are.
    regionSetOrigin(chain->next->next, 100, -50);
    EXPECT_EQ(regionPixels(chain), before);
    EXPECT_EQ(regionPixels(copy), before);
    // The table has 5 + 1 + 3 = 9 words, so the sum is 108 + 28 + 38 + 12 = 186 bytes.
    EXPECT_EQ(regionMemorySize(copy), 36 * 3 + 28 + (20 + 2 * runs.table.length) + 12);
    regionFreeChain(copy);
    regionFreeChain(chain);
}

TEST_F(RegionTest, RunRowsThroughTheIndex)
{
    std::vector<std::vector<std::pair<int, int>>> rows;
    for (int k = 0; k < 70; ++k) {
        std::vector<std::pair<int, int>> row;
        // Rows hold 0 to 3 runs in turn, so their lengths differ and the place of a row cannot be
        // computed from y alone.
        for (int i = 0; i < k % 4; ++i)
            row.push_back({10 * i + k, 10 * i + k + 3});
        rows.push_back(row);
    }
    OwnedRuns runs(5, rows);
    RunTable copy;
    ASSERT_TRUE(runTableCopy(&runs.table, &copy));
    runTableIndexBuild(&copy);
    ASSERT_NE(copy.index, nullptr);
    // Entry 1 is the word offset of the row 32 below the top. Four rows take 1 + 3 + 5 + 7 = 16
    // words, so 32 rows put it at 128.
    EXPECT_EQ(copy.index[1], runRowAt(&runs.table, 5 + 32) - runs.table.data);
    for (int y = 5; y < 75; ++y) {
        const std::int16_t* a = runRowAt(&runs.table, y);
        const std::int16_t* b = runRowAt(&copy, y);
        EXPECT_EQ(a - runs.table.data, b - copy.data) << y;
        EXPECT_EQ(a[0], (y - 5) % 4);
    }
    EXPECT_EQ(runRowAt(&copy, 75), nullptr);
    EXPECT_EQ(runRowAt(&copy, 4), nullptr);
    // With 31 rows there is no row 32 to point at, and the table stays without an index.
    OwnedRuns shortTable(0, std::vector<std::vector<std::pair<int, int>>>(31));
    runTableIndexBuild(&shortTable.table);
    EXPECT_EQ(shortTable.table.index, nullptr);
    regionRecord* r = regionAddRunRow(regionInit(regionAllocOrFail(), nullptr), &copy);
    regionReleaseRuns(r);
    EXPECT_NE(regionItems<RunTable>(r)[0].index, nullptr);
    // The test owns both arrays of copy and frees them itself; the record has its own rows and is
    // freed separately.
    memFree(copy.data);
    memFree(copy.index);
    regionFreeChain(r);
}

TEST_F(RegionTest, SizesBoundsAndRounding)
{
    OwnedRuns ten(0, {{{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}}); // 10 data words
    ASSERT_EQ(ten.table.length, 10);
    regionRecord* r = regionAddRunRow(regionInit(regionAllocOrFail(), nullptr), &ten.table);
    // 36 bytes for the record, 20 for the table and 2 * 10 for its words.
    EXPECT_EQ(regionMemorySize(r), 76);
    regionFreeChain(r);
    Trapezoid t = rectTrap(0, 10, 0, 5);
    Box16 box{0, 10, 0, 5};
    regionRecord* q = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &t, 28, &box);
    q->originX = 100;
    q->originY = 200;
    FloatBox fb;
    regionBoundsShort(&fb, q);
    EXPECT_FLOAT_EQ(fb.xmin, 100);
    EXPECT_FLOAT_EQ(fb.ymin, 200);
    // The exclusive ends 100 + 10 and 200 + 5 are expected just below 110 and 205, within the last
    // pixel.
    EXPECT_FLOAT_EQ(fb.xmax, 109.99999f);
    EXPECT_FLOAT_EQ(fb.ymax, 204.99999f);
    EXPECT_TRUE(regionIsRect(q));
    regionFreeChain(q);
    // Rounding goes towards positive infinity, so a negative value moves closer to zero, and an
    // exact multiple stays as it is.
    EXPECT_EQ(roundUpToMultiple(16001, 16000), 32000);
    EXPECT_EQ(roundUpToMultiple(-16001, 16000), -16000);
    EXPECT_EQ(roundUpToMultiple(16000, 16000), 16000);
    // Without rows the bounds collapse to the left side's first column; the right side's 0 does
    // not widen them.
    Trapezoid none{};
    none.y0 = 5;
    none.y1 = 5;
    none.left.first = 3;
    trapBounds(&box, none);
    EXPECT_EQ(box.x0, 3);
    EXPECT_EQ(box.x1, 3);
}

TEST_F(RegionTest, TheBlockPoolHoldsWhatWasReserved)
{
    std::int32_t base = blockPoolFreeCount();
    ASSERT_TRUE(blockPoolReserve(3));
    EXPECT_EQ(blockPoolFreeCount(), base + 3);
    std::int32_t size = 0;
    void* b = blockAlloc2000(&size);
    EXPECT_EQ(size, 2000);
    // The block goes back before the release, so that all three reserved blocks are free to be
    // given up and the count returns to base.
    blockFree2000(b);
    blockPoolRelease(3);
    EXPECT_EQ(blockPoolFreeCount(), base);
}

} // namespace
} // namespace regionTest
