// Region algebra against a brute-force pixel oracle: random pairs of
// region chains (trapezoids and run tables at origins far apart), the
// intersection built in 2000-byte scratch blocks, overlap and insideness,
// and the list cutters.
#include "deviceFixture.h"
#include "interp/device/regionAlgebra.h"

namespace regionAlgebraTest {
namespace {

// Checks region and trapezoid intersection by drawing random shapes, expanding inputs and results
// into pixel sets and comparing the sets. linearEdge supplies the slanted sides for randomTrap,
// whose trapezoids go into randomChain and the list-cutter test; randomChain also mixes in run
// tables. Spans are half-open in x and y, so shapes that merely touch share no pixel. The cutters
// pass their pieces to a callback with an untyped argument, through which the tests gather pixels,
// boxes or call counts. A few hand-made cases pin down exact return codes and edge values.
class RegionAlgebraTest : public DeviceTest {};

// An edge stepped linearly in 16.16 over every row: x on row k is
// (X + (k - 1) * S) >> 16, first and last included.
TrapEdge linearEdge(std::int64_t X, std::int32_t S, std::int32_t rows)
{
    // e.x holds the position on row 1, one step past the top row, so row 0 is X - S and the last
    // row is X + (rows - 2) * S. With X = 65536, S = 65536 and 20 rows, first is 0 and last is 19.
    TrapEdge e;
    e.x = std::int32_t(X);
    e.slope = S;
    e.first = std::int16_t((X - S) >> 16);
    e.last = std::int16_t(rows == 1 ? e.first : (X + std::int64_t(rows - 2) * S) >> 16);
    // A constant slope cannot leave a column and come back, so equal ends mean that every row has
    // the same x. The edge is then stored upright, without fraction or slope, and covers the same
    // pixels.
    if (e.first == e.last) {
        e.x = std::int32_t(e.first) * 65536;
        e.slope = 0;
    }
    return e;
}

// A random trapezoid inside the local window [x0, x0 + w) x [y0, y0 + h).
Trapezoid randomTrap(std::mt19937& rng, std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h)
{
    for (;;) {
        auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
        Trapezoid t{};
        // At least one row and at most half the window; the top is then drawn so that the last row
        // still fits inside the window.
        std::int32_t rows = pick(1, std::max(1, h / 2));
        t.y0 = std::int16_t(y0 + pick(0, h - rows));
        t.y1 = std::int16_t(t.y0 + rows);
        // One draw in four is a rectangle at least one column wide. With x0 = 0 and w = 120, a is
        // at most 118 and b at most 119.
        if (pick(0, 3) == 0) {
            std::int32_t a = x0 + pick(0, w - 2), b = a + 1 + pick(0, w - 1 - (a - x0) - 1);
            return rectTrap(a, b, t.y0, t.y1);
        }
        // The sides are placed for row 1, the right one at least a column beyond the left, and
        // then get independent slopes of up to three columns a row, so they can cross on other
        // rows.
        std::int64_t xl = std::int64_t(x0 + pick(0, w - 1)) * 65536 + pick(0, 65535);
        std::int64_t xr = xl + std::int64_t(pick(1, w / 2)) * 65536 + pick(0, 65535);
        std::int32_t sl = pick(-3 * 65536, 3 * 65536), sr = pick(-3 * 65536, 3 * 65536);
        t.left = linearEdge(xl, sl, rows);
        t.right = linearEdge(xr, sr, rows);
        bool ok = true;
        // A candidate whose sides cross on some row is dropped and drawn again. L == R passes, so
        // a row may be empty, and slanted sides may lean up to 200 columns out of the window.
        for (std::int32_t k = 0; k < rows && ok; ++k) {
            std::int32_t L = trapEdgeXAt(t.left, k, rows), R = trapEdgeXAt(t.right, k, rows);
            ok = L <= R && L >= x0 - 200 && R <= x0 + w + 200;
        }
        if (ok)
            return t;
    }
}

// A chain of one to three records around the device point (px, py), each
// at an origin up to 20000 away, plus now and then a record 100000 away.
regionRecord* randomChain(std::mt19937& rng, std::int32_t px, std::int32_t py, std::int32_t w, std::int32_t h,
                          std::vector<OwnedRuns>& keep)
{
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    // The chain starts as one empty record, which stays at the tail while the filled records are
    // put in front of it.
    regionRecord* chain = regionInit(regionAllocOrFail(), nullptr);
    int records = pick(1, 3);
    bool far = pick(0, 3) == 0;
    // The additional pass with r == records builds the far record; about three chains in four
    // leave it out.
    for (int r = 0; r <= records; ++r) {
        bool farOne = r == records;
        if (farOne && !far)
            break;
        std::int32_t ox = px + pick(-20000, 20000), oy = py + pick(-20000, 20000);
        // The far record's items move along with its origin, leaving lx and ly at 0, because an
        // offset of 100000 would not fit 16-bit item coordinates. Both chains of a round share
        // (px, py), so two far records can also meet each other out there.
        if (farOne) {
            ox = px + 100000;
            oy = py - 100000;
        }
        // Item coordinates are device minus origin: with px = 500 and ox = 12500, lx is -12000,
        // and adding the origin brings the items back to 500.
        std::int32_t lx = (farOne ? ox : px) - ox, ly = (farOne ? oy : py) - oy;
        regionRecord* head = regionInit(regionAllocOrFail(), chain);
        head->originX = ox;
        head->originY = oy;
        chain = head;
        if (pick(0, 1) == 0) {
            int n = pick(1, 6);
            for (int i = 0; i < n; ++i) {
                Trapezoid t = randomTrap(rng, lx, ly, w, h);
                Box16 box;
                trapBounds(&box, t);
                // The return value must replace chain, since adding an item can open a new record
                // in front of the old head.
                chain = regionAddItems(chain, kRegionTraps, &t, sizeof t, &box);
            }
        } else {
            int n = pick(1, 2);
            for (int i = 0; i < n; ++i) {
                int y = ly + pick(0, h / 2);
                int rows = pick(1, h / 2);
                std::vector<std::vector<std::pair<int, int>>> data;
                for (int k = 0; k < rows; ++k)
                    data.push_back(randomRuns(rng, lx, lx + w, pick(0, 1) ? 80 : 3));
                keep.emplace_back(y, data);
                chain = regionAddRunRow(chain, &keep.back().table);
            }
        }
        if (pick(0, 2) == 0) // some tables searched through their row index
            regionReleaseRuns(chain);
    }
    return chain;
}

std::vector<std::pair<std::int32_t, std::int32_t>> originsOf(const regionRecord* chain)
{
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const regionRecord* r = chain; r; r = r->next)
        out.push_back({r->originX, r->originY});
    return out;
}

TEST_F(RegionAlgebraTest, TheIntersectionOfRandomPairsIsTheOraclesAndTheirOriginsComeBack)
{
    // The fixed seed makes a failing round repeatable. Adding or removing a draw shifts all later
    // ones, and the splitRows check at the end depends on what is drawn.
    std::mt19937 rng(12345);
    int splitRows = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<OwnedRuns> keep;
        // Two chains of at most four records with two tables each need 16 places, so the vector
        // does not reallocate and move tables while the chains are being built.
        keep.reserve(64);
        std::int32_t px = std::uniform_int_distribution<int>(-100000, 100000)(rng);
        std::int32_t py = std::uniform_int_distribution<int>(-100000, 100000)(rng);
        regionRecord* a = randomChain(rng, px, py, 400, 60, keep);
        regionRecord* b = randomChain(rng, px, py, 400, 60, keep);
        // Pixels and origins are recorded before the calls, because the checks below compare the
        // inputs with their state from before the intersection.
        PixelSet pa = regionPixels(a), pb = regionPixels(b);
        auto oa = originsOf(a), ob = originsOf(b);
        PixelSet expected = intersect(pa, pb);

        regionRecord* both = regionEnumerateLocked(a, b, nullptr, 0);
        // A result chain is required even when the two inputs share no pixel; an empty
        // intersection is not reported as null.
        ASSERT_NE(both, nullptr);
        EXPECT_EQ(regionPixels(both), expected) << "round " << round;
        EXPECT_EQ(regionsOverlap(a, b), expected.empty() ? 0 : 1) << "round " << round;
        EXPECT_EQ(originsOf(a), oa);
        EXPECT_EQ(originsOf(b), ob);
        EXPECT_EQ(regionPixels(a), pa) << "round " << round;
        EXPECT_EQ(regionPixels(b), pb) << "round " << round;
        // Counts neighbouring tables of a result record whose y ranges share a row, such as 3 to 7
        // and 6 to 9, which share row 6. Without at least one such case the 50 rounds would not
        // have exercised a row spread over two tables.
        for (const regionRecord* r = both; r; r = r->next)
            if (r->kind == kRegionRuns)
                for (std::int32_t i = 0; i + 1 < r->count; ++i)
                    if (regionItems<RunTable>(r)[i].box.y1 > regionItems<RunTable>(r)[i + 1].box.y0 &&
                        regionItems<RunTable>(r)[i].box.y0 < regionItems<RunTable>(r)[i + 1].box.y1)
                        ++splitRows;
        regionFreeChain(both);
        regionFreeChain(a);
        regionFreeChain(b);
    }
    EXPECT_GT(splitRows, 0) << "no result row was split across two scratch blocks";
    // After all rounds two scratch blocks must be free and no monitor may still be entered, so a
    // call that kept either one shows up here.
    EXPECT_EQ(blockPoolFreeCount(), 2);
    EXPECT_EQ(monitorEntryCount(), 0);
}

TEST_F(RegionAlgebraTest, ARowWiderThanTheScratchLiesInConsecutiveTables)
{
    // 1500 one-pixel runs a row against one wide run: 3001 words a row.
    std::vector<std::vector<std::pair<int, int>>> rowsA, rowsB;
    // b starts at y = 1, so only rows 1 and 2 are common. There the span from 1 to 2999 removes
    // the run at 0 and leaves 1499 runs, which take 2999 words with their count, so tables of 1000
    // words have to break up each row.
    for (int k = 0; k < 3; ++k) {
        std::vector<std::pair<int, int>> row;
        for (int x = 0; x < 3000; x += 2)
            row.push_back({x, x + 1});
        rowsA.push_back(row);
        rowsB.push_back({{1, 2999}});
    }
    OwnedRuns a(0, rowsA), b(1, rowsB);
    std::vector<std::int16_t> scratch(1000);
    struct Seen {
        PixelSet pixels;
        std::vector<Box16> boxes;
    } seen;
    regionIntersectRuns(
        &a.table, &b.table, scratch.data(), 2000,
        [](const RunTable* t, void* arg) {
            // The callback stores the pixels and the box and does not keep t itself. length counts
            // 16-bit words, so the 2000 bytes of scratch allow 1000.
            auto* s = static_cast<Seen*>(arg);
            addRunPixels(s->pixels, *t, 0, 0);
            s->boxes.push_back(t->box);
            EXPECT_LE(t->length, 1000);
        },
        &seen);
    // At first this holds all pixels of a; the common part is only formed by intersect in the
    // comparison.
    PixelSet expected;
    addRunPixels(expected, a.table, 0, 0);
    PixelSet pb;
    addRunPixels(pb, b.table, 0, 0);
    EXPECT_EQ(seen.pixels, intersect(expected, pb));
    ASSERT_GE(seen.boxes.size(), 3u);
    EXPECT_EQ(seen.boxes.front().y0, 1); // the empty first row is dropped
    EXPECT_EQ(seen.boxes.back().y1, 3);
    // With neither scratch nor callback the call just answers whether the tables share a pixel.
    EXPECT_EQ(regionIntersectRuns(&a.table, &b.table, nullptr, 0, nullptr, nullptr), 1);
}

TEST_F(RegionAlgebraTest, TouchingRunsDoNotOverlap)
{
    // The end of a run is exclusive: the first covers columns 0 to 4 and the second 5 to 8.
    OwnedRuns a(0, {{{0, 5}}}), b(0, {{{5, 9}}});
    EXPECT_EQ(regionIntersectRuns(&a.table, &b.table, nullptr, 0, nullptr, nullptr), 0);
}

TEST_F(RegionAlgebraTest, EdgeComparisonSplitsWhereTheEdgesCross)
{
    // e1 starts left of e2 (3 < 5) and ends right of it (7 > 5), which is the crossing that the
    // answer 1 reports.
    TrapEdge e1{3, 7, 0, 0}, e2{5, 5, 5 * 65536, 0};
    EXPECT_EQ(trapEdgeCompare(e1, e2, 2), 1);
    // Two trapezoids whose left edges cross mid-range come back in two
    // pieces split at the crossing row.
    Trapezoid a{}, b{};
    a.y0 = b.y0 = 0;
    a.y1 = b.y1 = 20;
    // On row k the left sides stand at k and 20 - k and meet at column 10 on row 10. The
    // intersection follows the larger one, b on the earlier rows and a on the later ones, and one
    // straight edge cannot describe both.
    a.left = linearEdge(std::int64_t(1) * 65536, 65536, 20);  // 0 .. 18
    b.left = linearEdge(std::int64_t(19) * 65536, -65536, 20); // 20 .. 2
    // Equal upright right sides leave the left sides as the only reason for a split.
    a.right = b.right = TrapEdge{40, 40, 40 * 65536, 0};
    std::vector<Trapezoid> pieces;
    trapIntersect(
        &a, &b, nullptr, [](const Trapezoid* t, void* arg) { static_cast<std::vector<Trapezoid>*>(arg)->push_back(*t); },
        &pieces);
    EXPECT_EQ(pieces.size(), 2u);
    PixelSet got, pa, pbb;
    for (auto& t : pieces)
        addTrapPixels(got, t, 0, 0);
    addTrapPixels(pa, a, 0, 0);
    addTrapPixels(pbb, b, 0, 0);
    EXPECT_EQ(got, intersect(pa, pbb));
    // Identical rectangles give the rectangle once.
    Trapezoid r = rectTrap(3, 9, 2, 6);
    pieces.clear();
    trapIntersect(
        &r, &r, nullptr, [](const Trapezoid* t, void* arg) { static_cast<std::vector<Trapezoid>*>(arg)->push_back(*t); },
        &pieces);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].left.first, 3);
    EXPECT_EQ(pieces[0].right.last, 9);
}

TEST_F(RegionAlgebraTest, CommonOriginOfDisjointAndOverlappingRecords)
{
    Trapezoid big = rectTrap(0, 100, 0, 100), small = rectTrap(0, 50, 0, 50);
    Box16 bb{0, 100, 0, 100}, sb{0, 50, 0, 50};
    regionRecord* a = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &big, 28, &bb);
    regionRecord* b = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &small, 28, &sb);
    // Writing the origin directly shifts the record's pixels, unlike regionSetOrigin, which keeps
    // them in place. b now covers 1000 to 1050 against 0 to 100 for a, and 1 is the answer for
    // disjoint records.
    b->originX = b->originY = 1000;
    EXPECT_EQ(regionCommonOrigin(a, b), 1);
    Trapezoid wide = rectTrap(0, 200, 0, 10);
    Box16 wb{0, 200, 0, 10};
    regionRecord* c = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &wide, 28, &wb);
    regionRecord* d = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &wide, 28, &wb);
    // c covers columns 0 to 200 and d 100 to 300, so they share 100 to 200 on rows 0 to 10. The
    // middle of that part, (150, 5), becomes the origin of both.
    d->originX = 100;
    EXPECT_EQ(regionCommonOrigin(c, d), 2);
    EXPECT_EQ(c->originX, 150);
    EXPECT_EQ(c->originY, 5);
    EXPECT_EQ(d->originX, 150);
    EXPECT_EQ(d->originY, 5);
    for (auto* r : {a, b, c, d})
        regionFreeChain(r);
}

TEST_F(RegionAlgebraTest, PointsInTrapezoidsAndListsCutByAClipMatchTheOracle)
{
    std::mt19937 rng(777);
    for (int round = 0; round < 60; ++round) {
        std::vector<Trapezoid> clip, marks;
        for (int i = 0; i < 3; ++i)
            clip.push_back(randomTrap(rng, 0, 0, 120, 50));
        int n = std::uniform_int_distribution<int>(1, 8)(rng);
        for (int i = 0; i < n; ++i)
            marks.push_back(randomTrap(rng, 0, 0, 120, 50));
        PixelSet pc, pm;
        for (auto& t : clip)
            addTrapPixels(pc, t, 0, 0);
        for (auto& t : marks)
            addTrapPixels(pm, t, 0, 0);
        // The grid reaches two pixels beyond the window on each side, so points just outside are
        // asked about too. ASSERT stops at the first wrong point instead of reporting thousands.
        for (int y = -2; y < 52; ++y)
            for (int x = -2; x < 122; ++x)
                ASSERT_EQ(runsClipRows(clip.data(), 3, x, y), pc.count({x, y}) ? 1 : 0) << x << "," << y;
        // The clip trapezoids may overlap: the pieces' union is compared.
        Box16 markBox;
        // markBox grows from empty until it encloses every mark; the cutters and the coverage
        // check below take it as the box of the whole list.
        bboxEmpty(&markBox);
        for (auto& t : marks) {
            Box16 b;
            trapBounds(&b, t);
            bboxUnion(&markBox, markBox, b);
        }
        PixelSet got;
        trapsThroughRegion(
            clip.data(), 3, marks.data(), n, markBox,
            [](const Trapezoid* t, std::int32_t c, void* arg) {
                for (std::int32_t i = 0; i < c; ++i)
                    addTrapPixels(*static_cast<PixelSet*>(arg), t[i], 0, 0);
            },
            &got);
        EXPECT_EQ(got, intersect(pm, pc)) << "round " << round;

        std::vector<std::vector<std::pair<int, int>>> rows;
        for (int k = 0; k < 50; ++k)
            rows.push_back(randomRuns(rng, 0, 120, 12));
        OwnedRuns table(0, rows);
        PixelSet pt;
        addRunPixels(pt, table.table, 0, 0);
        std::vector<std::int16_t> scratch(1000);
        got.clear();
        auto toSet = [](const RunTable* t, void* arg) { addRunPixels(*static_cast<PixelSet*>(arg), *t, 0, 0); };
        // Here the run table is the thing being cut, by the same three clip trapezoids, and the
        // pieces arrive as run tables.
        rectsThroughRegion(clip.data(), 3, &table.table, toSet, scratch.data(), 2000, &got);
        EXPECT_EQ(got, intersect(pt, pc)) << "round " << round;
        got.clear();
        // The pieces may arrive as run tables or as trapezoids, each kind through its own
        // callback. Both receive the same last argument, so got collects the union.
        trapsThroughRunTable(
            marks.data(), n, markBox, &table.table, toSet,
            [](const Trapezoid* t, std::int32_t c, void* arg) {
                for (std::int32_t i = 0; i < c; ++i)
                    addTrapPixels(*static_cast<PixelSet*>(arg), t[i], 0, 0);
            },
            scratch.data(), 2000, &got);
        EXPECT_EQ(got, intersect(pt, pm)) << "round " << round;
        // How much of the mark's box the table covers.
        PixelSet boxPixels;
        for (int y = markBox.y0; y < markBox.y1; ++y)
            for (int x = markBox.x0; x < markBox.x1; ++x)
                boxPixels.insert({x, y});
        PixelSet covered = intersect(boxPixels, pt);
        // 1 means nothing is covered, 0 everything and 2 a part. Emptiness is asked first, so a
        // box without pixels counts as 1 and not as fully covered.
        int want = covered.empty() ? 1 : covered.size() == boxPixels.size() ? 0 : 2;
        EXPECT_EQ(bboxClipToRegion(&table.table, markBox), want) << "round " << round;
    }
}

TEST_F(RegionAlgebraTest, AMarkInsideTheFirstClipTrapezoidIsHandedOverWhole)
{
    Trapezoid clip = rectTrap(0, 100, 0, 100);
    Trapezoid marks[3] = {rectTrap(10, 20, 10, 20), rectTrap(30, 40, 10, 20), rectTrap(50, 60, 10, 20)};
    // The box encloses all three marks and lies within the clip, so one call with the complete
    // list is expected instead of one call per mark.
    Box16 box{10, 60, 10, 20};
    int calls = 0;
    trapsThroughRegion(
        &clip, 1, marks, 3, box,
        [](const Trapezoid*, std::int32_t n, void* arg) {
            ++*static_cast<int*>(arg);
            EXPECT_EQ(n, 3);
        },
        &calls);
    EXPECT_EQ(calls, 1);
}

TEST_F(RegionAlgebraTest, BoxRelations)
{
    // The answer describes the first box relative to the second: 0 inside, 1 disjoint, 2 partly
    // outside. Box16 lists x0, x1, y0, y1, whereas FloatBox lists xmin, ymin, xmax, ymax.
    EXPECT_EQ(bboxRelation(Box16{2, 4, 2, 4}, Box16{0, 10, 0, 10}), 0);
    EXPECT_EQ(bboxRelation(Box16{8, 12, 2, 4}, Box16{0, 10, 0, 10}), 2);
    EXPECT_EQ(bboxRelation(Box16{10, 12, 2, 4}, Box16{0, 10, 0, 10}), 1);
    EXPECT_EQ(rectRelation(FloatBox{1, 1, 9, 9}, FloatBox{0, 0, 10, 10}), 0);
    // Lying within the outer box is not enough for 0 here: a gap of 1 on every side gives 0, but a
    // gap of 0.5 on the left gives 2.
    EXPECT_EQ(rectRelation(FloatBox{0.5f, 1, 9, 9}, FloatBox{0, 0, 10, 10}), 2);
    EXPECT_EQ(rectRelation(FloatBox{10, 1, 12, 9}, FloatBox{0, 0, 10, 10}), 1);
    EXPECT_EQ(bboxRelationFloat(FloatBox{10, 1, 12, 9}, FloatBox{0, 0, 10, 10}), 1);
}

} // namespace
} // namespace regionAlgebraTest
