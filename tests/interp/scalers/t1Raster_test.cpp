// The Type 1 rasteriser: pixel-centre rules, dropped contours, curve
// flattening, band limits, the run-list format and its conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "interp/scalers/t1Raster.h"
#include "t1RasterFixture.h"

namespace t1RasterTest {
namespace {

using namespace t1RasterFixture;

// Checks the rasteriser on small outlines whose pixels can be worked out by hand, then the
// conversions between run lists and bitmaps and the union of two lists. The outline tests draw
// contours between begin and end of the fixture's Glyph and read the runs back from a RunStore, as
// text or as raw words. Creating a Glyph replaces the current work buffer and transform, so one
// glyph is finished before the next is made. A run's right end is exclusive: 2-5 covers columns 2,
// 3 and 4.
TEST(Type1Raster, PixelCentreRules)
{
    struct Case {
        const char* name;
        std::vector<std::vector<T1Point>> contours;
        std::vector<std::string> rows;
    };
    // Column n has its centre at n + 0.5. From 2.5 to 4.5, centre 2.5 is out while 3.5 and 4.5 are
    // in, giving 3-5. From 2.6 to 3.4 there is no centre, so the midpoint 3.0 picks column 3.
    const Case cases[] = {
        {"a square on whole pixels", {rect(2, 1, 5, 3)}, {"1: 2-5", "2: 2-5"}},
        {"a centre on the left crossing is out, on the right crossing in", {rect(2.5, 1, 4.5, 2)}, {"1: 3-5"}},
        {"no centre between two crossings: the pixel of their midpoint", {rect(2.6, 1, 3.4, 2)}, {"1: 3-4"}},
        {"a bottom edge on a centre row counts as just above it", {rect(1, 1.5, 3, 3)}, {"2: 1-3"}},
        {"a hole by the even-odd rule", {rect(0, 0, 6, 3), rect(2, 1, 4, 2)}, {"0: 0-6", "1: 0-2 4-6", "2: 0-6"}},
        {"a diagonal through the centres: each centre on it is out, the last row keeps a pixel; the corner at "
         "(0, 0) lies left of column 0's centre, which gets its pixel",
         {{{F(0), F(0)}, {F(4), F(0)}, {F(4), F(4)}}},
         {"0: 0-4", "1: 2-4", "2: 3-4", "3: 3-4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rasterise(c.contours), c.rows);
    }
    Fixed box[4];
    // The box comes back as left, bottom, right, top in 16.16.
    rasterise({rect(2, 1, 5, 3)}, box);
    EXPECT_EQ(box[0], F(2));
    EXPECT_EQ(box[1], F(1));
    EXPECT_EQ(box[2], F(5));
    EXPECT_EQ(box[3], F(3));
}

TEST(Type1Raster, EmptyGlyphsAndDroppedContours)
{
    struct Case {
        const char* name;
        std::vector<std::vector<T1Point>> contours;
    };
    // The last case lies between the row centres 1.5 and 2.5. Unlike a span too narrow for a
    // column centre, it is given no pixel.
    const Case cases[] = {
        {"no points", {}},
        {"two points", {{{F(0), F(0)}, {F(5), F(5)}}}},
        {"three points, the last on the first", {{{F(0), F(0)}, {F(5), F(5)}, {F(0), F(0)}}}},
        {"flat between centre rows", {rect(0, 1.6, 10, 2.4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Glyph g;
        g.begin();
        for (const auto& contour : c.contours)
            g.polygon(contour);
        RunStore out(8);
        // Stale values here and in box show that end writes the zeros itself, even when there is
        // nothing to draw.
        out.runs.length = 99;
        Fixed box[4] = {1, 1, 1, 1};
        EXPECT_EQ(g.end(&out, box), kRasterOk);
        EXPECT_EQ(out.runs.x0, 0);
        EXPECT_EQ(out.runs.x1, 0);
        EXPECT_EQ(out.runs.y0, 0);
        EXPECT_EQ(out.runs.y1, 0);
        EXPECT_EQ(out.runs.length, 0);
        for (Fixed v : box)
            EXPECT_EQ(v, 0);
    }
    // A dropped contour leaves the next one whole.
    EXPECT_EQ(rasterise({{{F(0), F(0)}, {F(5), F(5)}, {F(0), F(0)}}, rect(1, 0, 2, 1)}),
              (std::vector<std::string>{"0: 1-2"}));
}

TEST(Type1Raster, BandsAndTheLimitsOfARunList)
{
    Glyph g;
    // Left, bottom, right, top, with the top exclusive: rows 2 and 3 of the eight remain. The
    // extreme column values leave the width unlimited.
    T1Band rows{-32768, 2, 32767, 4};
    g.setup.band = &rows;
    g.begin();
    g.polygon(rect(0, 0, 3, 8));
    RunStore out;
    Fixed box[4];
    ASSERT_EQ(g.end(&out, box), kRasterOk);
    EXPECT_EQ(out.rows(), (std::vector<std::string>{"2: 0-3", "3: 0-3"}));

    // A left limit of 0 is refused although the whole rectangle lies to its right: this band may
    // limit rows but not columns.
    T1Band columns{0, -32768, 32767, 32767};
    g.setup.band = &columns;
    g.begin();
    g.polygon(rect(0, 0, 3, 8));
    EXPECT_EQ(g.end(&out, box), kRasterBadBand);

    // Run data that would reach 32768 units: many thin stripes.
    Glyph big;
    big.store.resize(200000);
    // Resizing the store can move it, so the rasteriser must be given the new address and size.
    T1WorkBuffer work{big.store.data(), std::uint32_t(big.store.size() * kT1NodeBytes)};
    type1RasterSetWorkBuffer(&work);
    big.begin();
    // Each row takes a count and 120 pairs, 241 words; 140 rows make 33740, past the limit. The
    // store can grow, so the refusal comes from the format and not from a lack of room.
    for (int i = 0; i < 120; ++i)
        big.polygon(rect(4 * i, 0, 4 * i + 2, 140));
    RunStore huge;
    EXPECT_EQ(big.end(&huge, box), kRasterTooLarge);

    // A glyph wider than a run list's 16-bit words can span.
    Glyph wide;
    wide.begin();
    // Both ends fit in 16 bits, but the width of 50000 does not.
    wide.polygon(rect(-30000, 0, 20000, 1));
    RunStore wideOut;
    EXPECT_EQ(wide.end(&wideOut, box), kRasterTooLarge);

    // A full node store is thrown for the caller to grow.
    Glyph small;
    small.store.resize(8);
    // The rasteriser knows only the size it was told, so the smaller one must be set for the store
    // to count as full.
    T1WorkBuffer few{small.store.data(), std::uint32_t(small.store.size() * kT1NodeBytes)};
    type1RasterSetWorkBuffer(&few);
    small.begin();
    // The exception comes while the contour is being drawn, before end is reached.
    EXPECT_THROW(small.polygon(rect(0, 0, 2, 20)), T1NodeStoreFull);

    // Growth refused.
    Glyph g2;
    g2.begin();
    g2.polygon(rect(0, 0, 3, 3));
    RunStore none;
    T1RasterClient refuse;
    // Called directly because Glyph::end would pass the RunStore's own client, which does grow.
    EXPECT_EQ(type1RasterEnd(&none.runs, box, &refuse), kRasterRunsFull);
    EXPECT_EQ(none.runs.length, 0);
}

TEST(Type1Raster, CurvesAndModes)
{
    // A quarter circle of radius 200 is halved before flattening and still
    // ends exactly on its end point; the filled quarter disc has a run in
    // every row, right ends falling.
    Glyph g;
    g.begin();
    // Control points at 0.552 of the radius are the usual cubic approximation of a quarter circle.
    T1Point o{0, 0}, a{F(200), 0}, c1{F(200), F(110.4)}, c2{F(110.4), F(200)}, b{0, F(200)};
    type1RasterMoveTo(&o);
    type1RasterLineTo(&a);
    type1RasterCurveTo(&a, &c1, &c2, &b);
    type1RasterClosePath();
    RunStore out;
    Fixed box[4];
    ASSERT_EQ(g.end(&out, box), kRasterOk);
    std::vector<std::string> rows = out.rows();
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[0], "0: 0-200");
    EXPECT_EQ(box[3], F(200));
    // With one run in each row, a row is three words: count, start, end. The first previousEnd
    // only has to exceed any possible end.
    std::int32_t at = 0, previousEnd = 1000;
    for (std::int32_t y = out.runs.y0; y < out.runs.y1; ++y) {
        ASSERT_EQ(out.runs.data[at], 1) << y;
        std::int16_t e = out.runs.data[at + 2];
        EXPECT_LE(e, previousEnd);
        // The true circle at the row's centre: for row 100 it is the root of 40000 - 10100.25,
        // about 172.9. The tolerance leaves room for flattening and for rounding to a pixel.
        double exact = std::sqrt(200.0 * 200.0 - (y + 0.5) * (y + 0.5));
        EXPECT_NEAR(e, exact, 1.5) << y;
        previousEnd = e;
        at += 3;
    }

    // Each threshold is tried on both sides. Corner repair is on strictly between 6.5 and 17.5
    // (0x68000 and 0x118000), and everyVertex goes off at 34 (0x220000).
    const struct {
        Fixed scale;
        bool everyVertex;
        bool corner;
    } modes[] = {
        {0x68000, true, false}, {0x68001, true, true},   {0x117FFF, true, true},
        {0x118000, true, false}, {0x21FFFF, true, false}, {0x220000, false, false},
    };
    for (const auto& m : modes) {
        g.setup.glyphScale = m.scale;
        g.setup.smallSize = true;
        g.setup.hinted = true;
        // The modes are worked out in begin, so a changed setup has no effect until it is called
        // again.
        g.begin();
        EXPECT_EQ(type1RasterModes().everyVertex, m.everyVertex) << m.scale;
        EXPECT_EQ(type1RasterModes().cornerRepair, m.corner) << m.scale;
    }
    g.setup.slopeAdjust = true;
    g.setup.slopeWeight = F(3);
    g.begin();
    for (Fixed v : type1RasterModes().slopeTable)
        EXPECT_GE(v, -kFixedOne) << "no adjustment beyond a pixel";
    EXPECT_EQ(type1RasterModes().slopeTable[5], -kFixedOne);
    // -0x1000 is -1/16 in 16.16, so this entry is -5/16 of a pixel, well inside the limit that
    // entry 5 reaches.
    EXPECT_EQ(type1RasterModes().slopeTable[1], fixmul(-0x1000, F(5)));

    // Flat up to 8 and from 50 on; 29, halfway between them, gives the value halfway between the
    // two.
    EXPECT_EQ(type1Flatness(F(4)), F(0.5625));
    EXPECT_EQ(type1Flatness(F(8)), F(0.5625));
    EXPECT_EQ(type1Flatness(F(29)), F(1.0625));
    EXPECT_EQ(type1Flatness(F(50)), F(1.5625));
    EXPECT_EQ(type1Flatness(F(400)), F(1.5625));
}

TEST(Type1Raster, RunListConversions)
{
    // Two rows: 0: 1-3 5-6; 1: 0-40.
    std::int16_t data[] = {2, 1, 3, 5, 6, 1, 0, 40};
    // The length counts 16-bit words, five for the first row and three for the second, while the
    // capacity at the end is in bytes.
    GlyphRuns runs{0, 40, 0, 2, 8, data, 0, {0, 0}, sizeof data};

    std::vector<std::uint8_t> pixels;
    T1RasterClient client{nullptr,
                          [](std::uint32_t bytes, T1Bitmap* b, void* p) {
                              auto& v = *static_cast<std::vector<std::uint8_t>*>(p);
                              // Filled with a pattern so that the comparison below fails unless
                              // the conversion clears the pixels outside the runs.
                              v.assign(bytes, 0xAA);
                              b->buffer = v.data();
                              b->size = bytes;
                              return 1;
                          },
                          &pixels};
    T1Bitmap bitmap{};
    ASSERT_EQ(type1RunsToBitmap(&runs, &bitmap, &client), kRasterOk);
    // Forty pixels need five bytes, and rows are padded to whole 32-bit words.
    EXPECT_EQ(bitmap.bytesPerRow, 8u);
    EXPECT_EQ(bitmap.rows, 2);
    EXPECT_EQ(bitmap.width, 40);
    // The leftmost pixel is the high bit: 0x64 is 01100100, columns 1, 2 and 5.
    const std::uint8_t expected[16] = {0x64, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    EXPECT_EQ(std::memcmp(pixels.data(), expected, 16), 0);

    // Into a smaller bitmap the caller laid out: what fits, and -7.
    std::uint8_t small[4] = {};
    // Four bytes, one row and eight columns: the second row has no place here, but the first row's
    // runs still arrive whole.
    T1Bitmap given{small, 4, 4, {0, 0}, 1, 8, 0, 0, 0};
    EXPECT_EQ(type1RunsToBitmap(&runs, &given, &client), kRasterClipped);
    EXPECT_EQ(small[0], 0x64);

    // Back from the bitmap.
    RunStore back(4);
    T1RasterClient grow = back.client();
    ASSERT_EQ(glyphBitmapToRuns(&bitmap, &back.runs, &grow), kRasterOk);
    EXPECT_EQ(back.rows(), (std::vector<std::string>{"0: 1-3 5-6", "1: 0-40"}));
    std::vector<std::uint8_t> clear(16, 0);
    T1Bitmap blank{clear.data(), 16, 8, {0, 0}, 2, 40, 0, 0, 0};
    // Rows without pixels stay in the list with a count of zero, and the earlier contents of back
    // are replaced.
    ASSERT_EQ(glyphBitmapToRuns(&blank, &back.runs, &grow), kRasterOk);
    EXPECT_EQ(back.rows(), (std::vector<std::string>{"0:", "1:"}));

    // Unions: touching runs join; an empty second copies the first; an
    // output sharing an input's data is refused.
    std::int16_t other[] = {1, 1, 3};
    GlyphRuns second{0, 3, 0, 1, 3, other, 0, {0, 0}, sizeof other};
    RunStore merged;
    T1RasterClient mc = merged.client();
    // Moved right by 2, the second list's 1-3 becomes 3-5 and closes the gap between 1-3 and 5-6.
    ASSERT_EQ(glyphRunsMerge(&runs, &second, 2, 0, &merged.runs, &mc), kRasterOk);
    EXPECT_EQ(merged.rows(), (std::vector<std::string>{"0: 1-6", "1: 0-40"}));
    // Moved by (10, 3) the lists share no row, and the row between them is written as empty.
    ASSERT_EQ(glyphRunsMerge(&runs, &second, 10, 3, &merged.runs, &mc), kRasterOk);
    EXPECT_EQ(merged.rows(), (std::vector<std::string>{"0: 1-3 5-6", "1: 0-40", "2:", "3: 11-13"}));
    GlyphRuns empty{};
    ASSERT_EQ(glyphRunsMerge(&runs, &empty, 5, 5, &merged.runs, &mc), kRasterOk);
    EXPECT_EQ(merged.rows(), (std::vector<std::string>{"0: 1-3 5-6", "1: 0-40"}));
    // Copying the struct copies the pointer, so this output would write over the data being read.
    GlyphRuns aliased = runs;
    EXPECT_EQ(glyphRunsMerge(&runs, &second, 0, 0, &aliased, &mc), kRasterBadBand);
}

} // namespace
} // namespace t1RasterTest
