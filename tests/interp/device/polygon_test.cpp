// The polygon converter and the trapezoid emitters: the coverage rule on
// whole and fractional squares, the fill rules, rows wider than the
// scratch buffer, the lent scratch and a failing row callback.
#include <algorithm>
#include <cmath>
#include <random>

#include "deviceFixture.h"
#include "interp/error/error.h"

namespace polygonTest {
namespace {

// Draws polygons into the converter and trapezoids into a small sink, then compares the set of
// covered pixels with one worked out independently. A conversion runs in a fixed order:
// polyRegionBegin, the points of each subpath with polyRegionLineTo, polyRegionClose, then
// polyRegionFinish, which hands run tables to a callback. The converter keeps its region and
// scratch buffer outside the tests' own objects, so several tests convert again after a loan or an
// error to show that nothing was left behind. The trapezoid tests go through TestSink instead,
// whose flush gathers what the emitters store.
class PolygonTest : public DeviceTest {};

// One pixel in 16.16 fixed point: 10 * P + P / 4 is 10.25, and a coordinate shifted right by 16 is
// its pixel, rounded down for negative values too.
constexpr std::int32_t P = 65536;

// The pixels of all tables are merged, so a pixel delivered twice goes unnoticed here; boxes keeps
// one entry for each callback call and so tells how the output was divided.
struct Collected {
    PixelSet pixels;
    std::vector<Box16> boxes;
};

// The row callback: arg is the last argument of polyRegionFinish and must point to a Collected.
// One polygon may arrive in several tables, so this adds to what is there and clears nothing.
void collect(const RunTable* t, void* arg)
{
    auto* c = static_cast<Collected*>(arg);
    addRunPixels(c->pixels, *t, 0, 0);
    c->boxes.push_back(t->box);
}

// Adds one closed subpath to the region already begun. The corners go round in the same direction
// for any x0 < x1 and y0 < y1, so two nested squares wind the same way and their winding numbers
// add up.
void square(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1)
{
    polyRegionLineTo(x0, y0);
    polyRegionLineTo(x1, y0);
    polyRegionLineTo(x1, y1);
    polyRegionLineTo(x0, y1);
    polyRegionClose();
}

// Both ranges are half open: block(3, 4, 7, 9) is column 3 on rows 7 and 8.
PixelSet block(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1)
{
    PixelSet s;
    for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = x0; x < x1; ++x)
            s.insert({x, y});
    return s;
}

TEST_F(PolygonTest, SquaresCoverEveryPixelTheyTouch)
{
    struct Case {
        std::int32_t x0, y0, x1, y1;
        // The expected pixels follow from touching, not from pixel centres: 10.25 to 20.25 reaches
        // into pixels 10 to 20, hence block(10, 21, 10, 21). The sliver is 100/65536 of a pixel
        // wide, yet fills column 3, and its 5/65536 past row 7 brings in row 8.
        PixelSet want;
    } cases[] = {
        {10 * P, 10 * P, 20 * P, 20 * P, block(10, 20, 10, 20)},
        {10 * P + P / 4, 10 * P + P / 4, 20 * P + P / 4, 20 * P + P / 4, block(10, 21, 10, 21)},
        {-5 * P, -3 * P, -1 * P, 2 * P, block(-5, -1, -3, 2)},
        {3 * P + 100, 7 * P, 3 * P + 200, 8 * P + 5, block(3, 4, 7, 9)}, // a sliver
    };
    for (const Case& c : cases) {
        // A single square never overlaps itself, so both fill rules must give the same pixels.
        for (int evenOdd = 0; evenOdd < 2; ++evenOdd) {
            polyRegionBegin();
            square(c.x0, c.y0, c.x1, c.y1);
            Collected got;
            polyRegionFinish(evenOdd, collect, -1000, 1000, &got);
            EXPECT_EQ(got.pixels, c.want) << c.x0 << "," << c.y0;
        }
    }
    // Whole-pixel square: rows 10 .. 19, one run [10, 20) each.
    polyRegionBegin();
    square(10 * P, 10 * P, 20 * P, 20 * P);
    Collected got;
    polyRegionFinish(0, collect, -1000, 1000, &got);
    // Ten rows with the same run come as one table, whose box has an exclusive lower end: y1 is 20
    // for a last row of 19.
    ASSERT_EQ(got.boxes.size(), 1u);
    EXPECT_EQ(got.boxes[0].y0, 10);
    EXPECT_EQ(got.boxes[0].y1, 20);
    EXPECT_LE(got.boxes[0].x0, 10); // a table's box holds its runs
    EXPECT_EQ(got.boxes[0].x1, 20);
}

TEST_F(PolygonTest, NestedSquaresFillTheInnerOneUnderNonzeroOnly)
{
    for (int evenOdd = 0; evenOdd < 2; ++evenOdd) {
        polyRegionBegin();
        square(0, 0, 30 * P, 30 * P);
        // Drawn in the same direction as the outer square, so the winding number inside it is 2:
        // nonzero fills it, while even-odd leaves a hole.
        square(10 * P, 10 * P, 20 * P, 20 * P);
        Collected got;
        polyRegionFinish(evenOdd, collect, -1000, 1000, &got);
        PixelSet want = block(0, 30, 0, 30);
        if (evenOdd)
            for (const Pixel& p : block(10, 20, 10, 20))
                want.erase(p);
        EXPECT_EQ(got.pixels, want) << (evenOdd ? "even-odd" : "nonzero");
    }
}

// Polygons of many long self-crossing edges, whose active edges change
// order from row to row, cover the very pixels they covered when the
// active list was kept in order by insertion (the checksums of their pixel
// sets then, each rule in turn).
TEST_F(PolygonTest, SelfCrossingPolygonsCoverThePixelsTheyAlwaysCovered)
{
    // Two entries a round, nonzero first: round 2 under even-odd is want[5].
    const std::uint64_t want[] = {0x455470db6db75aaeull, 0xa39e679effe10fb4ull, 0x0b4f11e2b5e311d5ull,
                                  0x88a3f3172e182544ull, 0x43ebd842c9c09437ull, 0x14d879436b6e23f2ull,
                                  0x8f4b5b87d0289eb0ull, 0xd625c8fcaa94cf98ull, 0x6ea724d2168ee769ull,
                                  0x1befbaaf366a2f50ull, 0xab004ecc4d247ddfull, 0xba2745fc0db89223ull};
    // The fixed seed and the order of the draws below decide every polygon. An added, removed or
    // reordered draw changes the points and makes the stored sums useless.
    std::mt19937 rng(77);
    for (int round = 0; round < 6; ++round) {
        std::vector<std::pair<std::int32_t, std::int32_t>> points(300);
        for (auto& [x, y] : points) {
            x = std::uniform_int_distribution<std::int32_t>(-5 * P, 120 * P)(rng);
            // Some vertices on whole rows and columns.
            y = std::uniform_int_distribution<std::int32_t>(-5 * P, 90 * P)(rng);
            // Clearing the low 16 bits moves the coordinate down to a whole pixel, also below
            // zero: -1.5 becomes -2.
            if (rng() % 4 == 0)
                y &= ~0xFFFF;
            if (rng() % 4 == 0)
                x &= ~0xFFFF;
        }
        for (int evenOdd = 0; evenOdd < 2; ++evenOdd) {
            polyRegionBegin();
            for (auto [x, y] : points)
                polyRegionLineTo(x, y);
            polyRegionClose();
            Collected got;
            polyRegionFinish(evenOdd, collect, -1000, 1000, &got);
            // Each step mixes in a pixel and then multiplies, so the sum depends on the order in
            // which the set is walked as well as on its contents. A pixel is packed into 32 bits
            // with wraparound, which keeps negative coordinates distinct here: (-1, 2) becomes
            // 0xFFFF0002.
            std::uint64_t sum = 14695981039346656037ull;
            for (const Pixel& p : got.pixels)
                sum = (sum ^ std::uint64_t(std::uint32_t(p.first) * 65536u + std::uint32_t(p.second))) * 1099511628211ull;
            EXPECT_EQ(sum, want[round * 2 + evenOdd]) << "round " << round << (evenOdd ? " even-odd" : " nonzero");
        }
    }
}

TEST_F(PolygonTest, RowsOutsideTheRangeAreLeftOut)
{
    polyRegionBegin();
    square(0, 0, 10 * P, 10 * P);
    Collected got;
    // Both ends of the row range are included: 3 to 5 gives three rows, which block writes as 3 to
    // 6.
    polyRegionFinish(0, collect, 3, 5, &got);
    EXPECT_EQ(got.pixels, block(0, 10, 3, 6));
}

TEST_F(PolygonTest, ARowRangeGivesTheWholeConversionsRowsInIt)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::pair<std::int32_t, std::int32_t>> points;
        int n = std::uniform_int_distribution<int>(3, 9)(rng);
        for (int i = 0; i < n; ++i)
            points.push_back({std::uniform_int_distribution<std::int32_t>(0, 80 * P)(rng),
                              std::uniform_int_distribution<std::int32_t>(0, 60 * P)(rng)});
        int evenOdd = round % 2;
        // Finishing is done once for each region, so the polygon is entered afresh for every
        // range.
        auto convert = [&](std::int32_t first, std::int32_t last) {
            polyRegionBegin();
            for (auto [x, y] : points)
                polyRegionLineTo(x, y);
            polyRegionClose();
            Collected got;
            polyRegionFinish(evenOdd, collect, first, last, &got);
            return got.pixels;
        };
        PixelSet whole = convert(-1000, 1000);
        std::int32_t first = std::uniform_int_distribution<int>(0, 40)(rng);
        // The range may be a single row, when last equals first, and may reach past the polygon's
        // lowest row.
        std::int32_t last = first + std::uniform_int_distribution<int>(0, 30)(rng);
        PixelSet want;
        for (const Pixel& p : whole)
            if (p.second >= first && p.second <= last)
                want.insert(p);
        EXPECT_EQ(convert(first, last), want) << "round " << round;
        // Every vertex's pixel is covered.
        for (auto [x, y] : points) {
            // A vertex on a pixel boundary may belong to the pixel before it: a right edge at 20 *
            // P gives px 20, while the last column covered is 19. The neighbours to the left and
            // above are therefore accepted too.
            std::int32_t px = x >> 16, py = y >> 16;
            bool near = false;
            for (int dx = -1; dx <= 0 && !near; ++dx)
                for (int dy = -1; dy <= 0 && !near; ++dy)
                    near = whole.count({px + dx, py + dy}) != 0;
            EXPECT_TRUE(near) << "round " << round << " vertex " << px << "," << py;
        }
    }
}

TEST_F(PolygonTest, APolygonWiderThanTheScratchPerRowStillConverts)
{
    // A comb: 3000 teeth one pixel wide and ten rows deep on a spine.
    polyRegionBegin();
    polyRegionLineTo(0, 0);
    // Each step draws the gap after a tooth: tooth i fills column 2i on rows 0 to 9, and column 2i
    // + 1 stays empty down to the spine on rows 10 and 11.
    for (int i = 0; i < 3000; ++i) {
        polyRegionLineTo((2 * i + 1) * P, 0);
        polyRegionLineTo((2 * i + 1) * P, 10 * P);
        polyRegionLineTo((2 * i + 2) * P, 10 * P);
        polyRegionLineTo((2 * i + 2) * P, 0);
    }
    polyRegionLineTo(6001 * P, 0);
    polyRegionLineTo(6001 * P, 12 * P);
    polyRegionLineTo(0, 12 * P);
    polyRegionClose();
    Collected got;
    polyRegionFinish(0, collect, -1000, 1000, &got);
    PixelSet want = block(0, 6001, 10, 12);
    for (int i = 0; i < 3000; ++i)
        for (int y = 0; y < 10; ++y) {
            want.insert({2 * i, y});
        }
    want.insert({6000, 0});
    // The last tooth, column 6000, is bounded by the final gap and the right end of the spine, so
    // the loop over the 3000 gaps does not account for it.
    for (int y = 0; y < 10; ++y)
        want.insert({6000, y});
    EXPECT_EQ(got.pixels, want);
    // The comb has only two kinds of row, teeth and spine, so two tables would do if each kind
    // fitted in one. More than two shows that the output was divided.
    EXPECT_GT(got.boxes.size(), 2u);
}

TEST_F(PolygonTest, TheScratchIsLentOnlyWhileNoPolygonConverts)
{
    std::int32_t size = 0;
    void* first = polyScratchBorrow(&size); // before any polygon: made and lent
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(size, 16384);
    polyScratchReturn();
    polyRegionBegin();
    square(0, 0, 4 * P, 4 * P);
    struct Probe {
        // Starts as neither null nor a real buffer, so the null expected below can only have come
        // from a callback that ran.
        void* borrowed = reinterpret_cast<void*>(1);
    } probe;
    polyRegionFinish(
        0,
        [](const RunTable*, void* arg) {
            std::int32_t s;
            static_cast<Probe*>(arg)->borrowed = polyScratchBorrow(&s);
        },
        -100, 100, &probe);
    EXPECT_EQ(probe.borrowed, nullptr);
    // The finished conversion has given the scratch up again, and it is the same buffer as before.
    EXPECT_EQ(polyScratchBorrow(&size), first);
    EXPECT_EQ(size, 16384);
    polyScratchReturn();
    polyRegionBegin();
    square(0, 0, 4 * P, 4 * P);
    Collected got;
    polyRegionFinish(0, collect, -100, 100, &got);
    EXPECT_EQ(got.pixels, block(0, 4, 0, 4));
}

TEST_F(PolygonTest, AnErrorInTheRowCallbackLeavesTheConverterReady)
{
    polyRegionBegin();
    square(0, 0, 4 * P, 4 * P);
    ErrorFrame frame;
    // The error leaves polyRegionFinish from inside its callback, so the code after that call is
    // never reached; protect catches it and returns true.
    bool raised = frame.protect([] {
        polyRegionFinish(
            0, [](const RunTable*, void*) { raisePSError(kErrCodeLimitCheck); }, -100, 100, nullptr);
    });
    ASSERT_TRUE(raised);
    EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
    std::int32_t size;
    // A null here would mean that the aborted conversion still held the scratch.
    EXPECT_NE(polyScratchBorrow(&size), nullptr);
    polyScratchReturn();
    polyRegionBegin();
    // Smaller than the aborted square, so any edge left over from that one would show as extra
    // pixels.
    square(0, 0, 2 * P, 2 * P);
    Collected got;
    polyRegionFinish(0, collect, -100, 100, &got);
    EXPECT_EQ(got.pixels, block(0, 2, 0, 2));
}

// A sink over a small region that collects what it flushes.
struct TestSink {
    // Must stay the first member: flush gets a pointer to the sink and casts it to the whole
    // TestSink.
    TrapezoidSink sink{};
    Trapezoid items[3];
    std::vector<Trapezoid> flushed;
    // Copies the stored trapezoids out before it sets the count to zero and empties the box, which
    // leaves the region ready to be filled again. Origins are not recorded.
    static void flush(TrapezoidSink* s)
    {
        auto* t = reinterpret_cast<TestSink*>(s);
        for (std::int32_t i = 0; i < s->region.count; ++i)
            t->flushed.push_back(t->items[i]);
        s->region.count = 0;
        bboxEmpty(&s->region.box);
    }
    static constexpr TrapezoidSinkProcs procs{nullptr, nullptr, flush};
    // The region points at this object's own items, so a TestSink must not be copied: the copy
    // would still store into the original. The capacity has to match the length of items.
    TestSink()
    {
        sink.procs = &procs;
        regionInit(&sink.region, nullptr);
        sink.region.kind = kRegionTraps;
        sink.region.capacity = 3;
        sink.region.items = items;
    }
    // Flushes first, since up to three trapezoids may still be waiting in the region. They are
    // drawn at offset 0, 0, so the result holds only for sinks whose origin is zero.
    PixelSet pixels()
    {
        flush(&sink);
        PixelSet s;
        for (auto& t : flushed)
            addTrapPixels(s, t, 0, 0);
        return s;
    }
};

TEST_F(PolygonTest, TrapezoidEmittersFollowTheCoverageRule)
{
    {
        TestSink s; // a whole-pixel rectangle
        // The arguments run bottom y, top y, then left and right x at the bottom, then left and
        // right x at the top.
        regionFromRuns(8 * P, 2 * P, 3 * P, 9 * P, 3 * P, 9 * P, &s.sink);
        EXPECT_EQ(s.pixels(), block(3, 9, 2, 8));
    }
    {
        TestSink s; // all four x equal: one pixel wide
        regionFromRuns(5 * P, 2 * P, 4 * P, 4 * P, 4 * P, 4 * P, &s.sink);
        EXPECT_EQ(s.pixels(), block(4, 5, 2, 5));
    }
    {
        TestSink s; // yb = yt: one row high
        regionFromRuns(3 * P + 5, 3 * P + 5, 1 * P, 6 * P, 1 * P, 6 * P, &s.sink);
        EXPECT_EQ(s.pixels(), block(1, 6, 3, 4));
    }
    {
        TestSink s; // a horizontal segment covers the columns it crosses
        // Start point, then the extent in x and y: from 2.5 to 7.5 at height 4.5, which touches
        // columns 2 to 7 on row 4.
        regionFromTraps(2 * P + P / 2, 4 * P + P / 2, 5 * P, 0, &s.sink);
        EXPECT_EQ(s.pixels(), block(2, 8, 4, 5));
    }
    {
        TestSink s; // a vertical one, one column on every row it crosses
        regionFromTraps(2 * P + P / 2, 4 * P + P / 2, 0, 5 * P, &s.sink);
        EXPECT_EQ(s.pixels(), block(2, 3, 4, 10));
    }
    {
        TestSink s; // a sloped trapezoid: every pixel it touches, nothing more
        std::int32_t yt = 2 * P + P / 3, yb = 30 * P + P / 5;
        std::int32_t xlt = 10 * P + 1234, xlb = 3 * P + 77, xrt = 20 * P + 999, xrb = 40 * P + 4321;
        regionFromRuns(yb, yt, xlb, xrb, xlt, xrt, &s.sink);
        PixelSet got = s.pixels();
        // Works in pixels: t runs from 0 at the top to 1 at the bottom and interpolates the left
        // and right edges between their ends.
        auto inside = [&](double x, double y) {
            double t = (y - yt / 65536.0) / ((yb - yt) / 65536.0);
            double l = xlt / 65536.0 + t * (xlb - xlt) / 65536.0, r = xrt / 65536.0 + t * (xrb - xrt) / 65536.0;
            return y >= yt / 65536.0 && y <= yb / 65536.0 && x >= l && x <= r;
        };
        // Every pixel whose middle is inside is covered; every covered pixel
        // is touched by the shape (checked on a fine grid).
        for (const Pixel& p : got) {
            bool touched = false;
            for (int i = 0; i <= 8 && !touched; ++i)
                for (int j = 0; j <= 8 && !touched; ++j)
                    touched = inside(p.first + i / 8.0, p.second + j / 8.0);
            EXPECT_TRUE(touched) << p.first << "," << p.second;
        }
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 50; ++x) {
                // Only pixel centres are demanded, so a pixel that the shape merely clips at a
                // corner may go either way in this check.
                if (inside(x + 0.5, y + 0.5)) {
                    EXPECT_TRUE(got.count({x, y})) << x << "," << y;
                }
            }
        EXPECT_EQ(s.sink.region.kind, kRegionTraps);
    }
}

TEST_F(PolygonTest, ZeroWidthSegmentsAreUnbrokenThinLines)
{
    std::mt19937 rng(4);
    for (int round = 0; round < 200; ++round) {
        auto coord = [&](int lo, int hi) { return std::uniform_int_distribution<std::int32_t>(lo * P, hi * P)(rng); };
        std::int32_t x = coord(10, 50), y = coord(10, 50), dx = coord(-30, 30), dy = coord(-30, 30);
        TestSink s;
        regionFromTraps(x, y, dx, dy, &s.sink);
        PixelSet got = s.pixels();
        // A steep line has a pixel on every row it crosses, a shallow one
        // in every column.
        bool steep = std::abs(dx) < std::abs(dy);
        // The pixels of the two ends along the longer axis. The loop skips both: for y from 12.3
        // to 16.8 it checks rows 13, 14 and 15.
        std::int32_t a = (steep ? std::min(y, y + dy) : std::min(x, x + dx)) >> 16;
        std::int32_t b = (steep ? std::max(y, y + dy) : std::max(x, x + dx)) >> 16;
        for (std::int32_t k = a + 1; k < b; ++k) {
            bool hit = false;
            for (const Pixel& p : got)
                hit = hit || (steep ? p.second : p.first) == k;
            EXPECT_TRUE(hit) << "round " << round << (steep ? " row " : " column ") << k;
        }
        // Covered pixels lie within a pixel of the segment.
        for (const Pixel& p : got) {
            double cx = p.first + 0.5, cy = p.second + 0.5;
            double ax = double(x) / P, ay = double(y) / P, bx = double(x + dx) / P, by = double(y + dy) / P;
            double len2 = (bx - ax) * (bx - ax) + (by - ay) * (by - ay);
            // The nearest point of the segment to the pixel's centre, with t held between its
            // ends; a segment of no length would divide by zero, so it uses its start.
            double t = len2 > 0 ? std::clamp(((cx - ax) * (bx - ax) + (cy - ay) * (by - ay)) / len2, 0.0, 1.0) : 0;
            double ex = ax + t * (bx - ax) - cx, ey = ay + t * (by - ay) - cy;
            EXPECT_LE(std::sqrt(ex * ex + ey * ey), 1.5) << "round " << round << " pixel " << p.first << "," << p.second;
        }
    }
}

TEST_F(PolygonTest, TrapezoidsOfAChainGoIntoTheSinkAtTheirOrigins)
{
    TestSink s;
    // Set beforehand so that the checks below can show that regionAddTraps clears the flag and
    // leaves a valid box.
    s.sink.flags = kSinkNoBox;
    Trapezoid a = rectTrap(0, 2, 0, 1), b = rectTrap(5, 6, 1, 2);
    Box16 ab{0, 2, 0, 1}, bb{5, 6, 1, 2};
    regionRecord* first = regionInit(regionAllocOrFail(), nullptr);
    first = regionAddItems(first, kRegionTraps, &a, 28, &ab);
    first = regionAddItems(first, kRegionTraps, &a, 28, &ab);
    // Linked in front of the first record, so second is the head of the chain and freeing it at
    // the end releases both.
    regionRecord* second = regionInit(regionAllocOrFail(), first);
    second->originX = 100;
    for (int i = 0; i < 3; ++i)
        second = regionAddItems(second, kRegionTraps, &b, 28, &bb);
    regionAddTraps(second, &s.sink);
    // The far record first: three trapezoids fill the sink; the near one's
    // origin differs, so they are flushed before its two are copied.
    EXPECT_EQ(s.flushed.size(), 3u);
    EXPECT_EQ(s.sink.region.originX, 0);
    EXPECT_EQ(s.sink.region.count, 2);
    EXPECT_EQ(s.sink.flags & kSinkNoBox, 0u);
    // The box covers the two near trapezoids alone; one that still included the flushed ones would
    // reach at least to 6.
    EXPECT_EQ(s.sink.region.box.x1, 2);
    regionFreeChain(second);
}

TEST_F(PolygonTest, AFullSinkRegionIsFlushedBeforeTheNextTrapezoid)
{
    TestSink s;
    // Four rectangles, each one row high and touching the next. They stay separate trapezoids, so
    // the fourth finds all three places taken.
    for (int i = 0; i < 4; ++i)
        regionFromRuns((i + 1) * P, i * P, 0, 3 * P, 0, 3 * P, &s.sink);
    EXPECT_EQ(s.flushed.size(), 3u);
    EXPECT_EQ(s.sink.region.count, 1);
    // pixels flushes the one still waiting, which completes rows 0 to 3.
    EXPECT_EQ(s.pixels(), block(0, 3, 0, 4));
}

} // namespace
} // namespace polygonTest
