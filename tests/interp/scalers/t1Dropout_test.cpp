// Dropout control: thin parts of small outlines keep their pixels, by
// growing a run next to the gap or by a stub spliced into the outline, and
// connected parts get nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/scalers/t1Raster.h"
#include "t1RasterFixture.h"

namespace t1DropoutTest {
namespace {

using namespace t1RasterFixture;
using Rows = std::vector<std::string>;
using Outline = std::vector<std::vector<T1Point>>;

// A cup: two stems on a bottom bar from y0 to y1.
std::vector<T1Point> cup(double y0, double y1)
{
    // The contour runs along the outer bottom, up the right stem, down its inner side to y1, back
    // over the bar and round the left stem. The stems are one pixel wide and hold the centres of
    // columns 0 and 5, so only the bar between them can miss the pixel centres.
    return {{F(0), F(y0)}, {F(6), F(y0)}, {F(6), F(6)}, {F(5), F(6)},
            {F(5), F(y1)}, {F(1), F(y1)}, {F(1), F(6)}, {F(0), F(6)}};
}

// Plain centre sampling would lose pixels in these shapes. The expected rows fix which pixel the
// dropout rule picks, and the stub flag tells by which of the two ways it was set.
TEST(Type1Dropout, ThinFeaturesKeepTheirPixels)
{
    struct Case {
        const char* name;
        Outline outline;
        // One string a row from the bottom up, as "y: start-end" with the end left out: the stem
        // from 4.1 to 4.4 gives "4-5", column 4, though the centre at 4.5 lies outside it.
        Rows rows;
        // True when at least one stub is expected; the number of stubs is not fixed.
        bool stubbed;
    };
    // The shallow stroke worked through: at y 0.5 its edges cross at x 0.4 and 2, which covers
    // columns 0 and 1; at y 1.5 they cross at 4.4 and 6, which covers 4 and 5. Columns 2 and 3 are
    // the gap, so row 0 grows to take 2 and row 1 grows back to take 3. Column 15 at the end falls
    // to row 4, which has no crossings to grow from.
    const Case cases[] = {
        {"a 0.3-pixel stem keeps one pixel a row", {rect(4.1, 0, 4.4, 4)}, {"0: 4-5", "1: 4-5", "2: 4-5", "3: 4-5"}, false},
        {"a shallow stroke 0.4 high: each gap is shared by the rows on either side, the near run first, the far "
         "run from the far side; the end's last column lies in a row without crossings and takes a stub",
         {{{F(0), F(0)}, {F(16), F(4)}, {F(16), F(4.4)}, {F(0), F(0.4)}}},
         {"0: 0-3", "1: 3-7", "2: 7-11", "3: 11-15", "4: 15-16"},
         true},
        {"a bar 0.3 high between centre rows, out of a stem, fills the row holding its middle",
         {{{F(2), F(0)}, {F(3), F(0)}, {F(3), F(3.6)}, {F(9), F(3.6)}, {F(9), F(3.9)}, {F(3), F(3.9)}, {F(3), F(6)},
           {F(2), F(6)}}},
         {"0: 2-3", "1: 2-3", "2: 2-3", "3: 2-9", "4: 2-3", "5: 2-3"},
         false},
        {"the crossbar of an H", 
         {{{F(0), F(0)}, {F(1), F(0)}, {F(1), F(2.6)}, {F(7), F(2.6)}, {F(7), F(0)}, {F(8), F(0)}, {F(8), F(5)},
           {F(7), F(5)}, {F(7), F(2.9)}, {F(1), F(2.9)}, {F(1), F(5)}, {F(0), F(5)}}},
         {"0: 0-1 7-8", "1: 0-1 7-8", "2: 0-8", "3: 0-1 7-8", "4: 0-1 7-8"},
         false},
        {"a cup whose thin bottom turns back within one row band: the stems' row grows over it",
         {cup(0.9, 1.3)},
         {"1: 0-6", "2: 0-1 5-6", "3: 0-1 5-6", "4: 0-1 5-6", "5: 0-1 5-6"},
         false},
        {"the same bottom lower down: its middle lies in a row without runs, which stubs fill",
         {cup(0.6, 1.0)},
         {"0: 1-5", "1: 0-1 5-6", "2: 0-1 5-6", "3: 0-1 5-6", "4: 0-1 5-6", "5: 0-1 5-6"},
         true},
        {"a wedge pointing left: every column whose centre lies right of the tip",
         {{{F(0.2), F(5.2)}, {F(8), F(4.2)}, {F(8), F(5.8)}}},
         {"4: 6-8", "5: 0-8"},
         false},
        {"a spike whose tip lies above the last centre row it crosses: the tip's columns by stubs in the row above",
         {{{F(0.2), F(6.3)}, {F(8), F(5.0)}, {F(8), F(5.8)}}},
         {"5: 3-8", "6: 0-3"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int stubs = 0;
        EXPECT_EQ(rasterise(c.outline, nullptr, &stubs), c.rows);
        // A grown run and a stub can give the same rows, so the count is what tells them apart.
        EXPECT_EQ(stubs > 0, c.stubbed);
    }
}

// The opposite demand: these rows are what centre sampling gives by itself. In the diamond the
// tips at 1.6 and 4.4 stop short of the column centres at 1.5 and 4.5, so nothing is missing.
TEST(Type1Dropout, ConnectedPartsGetNothing)
{
    const struct {
        const char* name;
        Outline outline;
        Rows rows;
    } cases[] = {
        {"runs of neighbouring rows that meet only diagonally touch",
         {{{F(0), F(0)}, {F(0.3), F(0)}, {F(6.3), F(6)}, {F(6), F(6)}}},
         {"0: 0-1", "1: 1-2", "2: 2-3", "3: 3-4", "4: 4-5", "5: 5-6"}},
        {"a square on whole pixels", {rect(1, 1, 4, 3)}, {"1: 1-4", "2: 1-4"}},
        {"a hole one row high within taller ink stays open: the row below covers the turn",
         {rect(0, 0, 6, 3), rect(2, 1, 4, 2)},
         {"0: 0-6", "1: 0-2 4-6", "2: 0-6"}},
        {"a diamond whose tips lie nearer its runs than the next column centres",
         {{{F(1.6), F(1)}, {F(3), F(0)}, {F(4.4), F(1)}, {F(3), F(2)}}},
         {"0: 2-4", "1: 2-4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int stubs = 0;
        EXPECT_EQ(rasterise(c.outline, nullptr, &stubs), c.rows);
        // The rows above catch a run grown without need; this catches a stub that happens to
        // change no row.
        EXPECT_EQ(stubs, 0);
    }
}

TEST(Type1Dropout, AContourLeftOpenMakesNoStubsInItsRows)
{
    // A spike whose tip needs stubs in row 6, and to its left a contour
    // never closed: its first 70 points are built, crossing row 6 once, so
    // that row's crossings do not pair up.  Before, a stub in such a row
    // paired the lone crossing, which has no column of its own, into a run
    // from column 0.
    Glyph g;
    g.begin();
    // The spike of the first table moved 40 to the right, where its tip columns took stubs in row
    // 6.
    g.polygon({{F(40.2), F(6.3)}, {F(48), F(5.0)}, {F(48), F(5.8)}});
    T1Point p{F(35), F(6)};
    type1RasterMoveTo(&p);
    // Each step climbs 0.012, so the centre line at 6.5 is crossed at step 42 (6.504), well inside
    // the points that are built. No close call follows the loop, which is the point of the test.
    for (int i = 1; i <= 75; ++i) {
        p.y = F(6 + 0.9 * i / 75);
        type1RasterLineTo(&p);
    }
    RunStore out;
    Fixed box[4];
    ASSERT_EQ(g.end(&out, box), kRasterOk);
    // The ink lies between x 35 and 48. A lone crossing paired into a run from column 0 would pull
    // x0 far below this bound.
    EXPECT_GE(out.runs.x0, 34);
    EXPECT_LE(out.runs.x1, 50);
    // The spike's tip goes without its stubs too, since it shares row 6 with the open contour.
    EXPECT_EQ(stubNodes(g), 0);
}

} // namespace

namespace {

// Rows of an outline at 10 pixels, corner repair on or off.
Rows small(const Outline& contours, bool repair)
{
    Type1RasterSetup setup;
    setup.glyphScale = F(10);
    setup.smallSize = repair;
    // Hinting stays on for both settings of repair, so any difference in the rows comes from
    // smallSize alone.
    setup.hinted = true;
    return rasterise(contours, nullptr, nullptr, &setup);
}

TEST(Type1CornerRepair, ContactsOfPixels)
{
    const struct {
        const char* name;
        Outline outline;
        // A row emptied by the repair stays in the list as "1:" with no runs. Parts that touch end
        // to start read as one run in plain: two squares side by side give "0-4", and the repair
        // takes out column 2 to leave "0-2 3-4".
        Rows plain, repaired;
    } cases[] = {
        {"two squares touching only at a corner, whose neighbourhoods have no pattern, stay",
         {rect(0, 0, 1, 1), rect(1, 1, 2, 2)},
         {"0: 0-1", "1: 1-2"},
         {"0: 0-1", "1: 1-2"}},
        {"a stroke's stair of runs meeting end to start stays",
         {{{F(0), F(0)}, {F(1.2), F(0)}, {F(4.2), F(3)}, {F(3), F(3)}}},
         {"0: 0-2", "1: 2-3", "2: 3-4"},
         {"0: 0-2", "1: 2-3", "2: 3-4"}},
        {"an L stays", {{{F(0), F(0)}, {F(3), F(0)}, {F(3), F(1)}, {F(1), F(1)}, {F(1), F(3)}, {F(0), F(3)}}},
         {"0: 0-3", "1: 0-1", "2: 0-1"},
         {"0: 0-3", "1: 0-1", "2: 0-1"}},
        {"two parts of a row touching end to start are parted", {rect(0, 0, 2, 1), rect(2, 0, 4, 1)}, {"0: 0-4"},
         {"0: 0-2 3-4"}},
        {"a stem's end pixel touching a bar only at its corner leaves", {rect(0, 1, 1, 6), rect(1, 0, 4, 1)},
         {"0: 1-4", "1: 0-1", "2: 0-1", "3: 0-1", "4: 0-1", "5: 0-1"},
         {"0: 1-4", "1:", "2: 0-1", "3: 0-1", "4: 0-1", "5: 0-1"}},
        {"steps touching at their corners part", {rect(0, 0, 2, 1), rect(2, 1, 4, 2), rect(4, 2, 6, 3)},
         {"0: 0-2", "1: 2-4", "2: 4-6"},
         {"0: 0-2", "1: 3-4", "2: 5-6"}},
        {"a pixel beside a stem moves up to its end", {rect(0, 0, 1, 3), rect(1, 1, 2, 2)},
         {"0: 0-1", "1: 0-2", "2: 0-1"},
         {"0: 0-1", "1: 0-1", "2: 0-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unrepaired rows are pinned first, so that a change in the second check can be put
        // down to the repair and not to the sampling.
        EXPECT_EQ(small(c.outline, false), c.plain);
        EXPECT_EQ(small(c.outline, true), c.repaired);
    }
}

} // namespace
} // namespace t1DropoutTest
