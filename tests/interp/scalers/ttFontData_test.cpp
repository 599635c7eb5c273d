// Hostile font data through the TrueType core: short and missing tables,
// contradictory counts, glyph data that runs past its points or its zone,
// composites that name themselves.  Each gives its error, and every block
// the core fetched has been released when the call returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ttHarness.h"
#include "ttTinyFont.h"

namespace ttFontDataTest {
namespace {

using namespace ttTiny;

TEST(TrueTypeFontData, TheTinyFontLoadsItsGlyphsAndComposite)
{
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    ASSERT_EQ(h.scale(1024 << 16), 0u); // one unit per pixel
    ASSERT_EQ(h.outline(2), 0u);
    ASSERT_EQ(h.answer.contours, 2);
    ASSERT_EQ(h.points(), 6);
    const int x[6] = {0, 100, 50, 200, 300, 250};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h.answer.x[i], x[i] * 64) << i;
    EXPECT_EQ(h.answer.starts[1], 3);
    EXPECT_EQ(h.answer.ends[1], 5);
    EXPECT_EQ(h.answer.x[7] - h.answer.x[6], 600 * 64); // advance phantom
    // The empty glyph: one on-curve point at the origin, no outline.
    ASSERT_EQ(h.outline(0), 0u);
    EXPECT_EQ(h.answer.outlinePresent, 0);
    EXPECT_EQ(h.answer.contours, 1);
    EXPECT_EQ(h.answer.x[0], 0);
    EXPECT_EQ(h.answer.onCurve[0] & 1, 1);
    // numGlyphs - 1 is a glyph; numGlyphs is not.
    EXPECT_EQ(h.outline(3), std::uint32_t(kTtGlyphRange));
    EXPECT_EQ(h.outstanding, 0);
}

TEST(TrueTypeFontData, HintingPutsTheOriginOnAWholePixel)
{
    TinyFont f;
    put16(f.table("hmtx"), 6, std::uint16_t(-37)); // glyph 1's origin 37 units right of 0
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    ASSERT_EQ(h.scale(12 << 16), 0u);
    ASSERT_EQ(h.outline(1, false), 0u);
    const std::int32_t unhintedOrigin = h.answer.x[3], unhintedRight = h.answer.x[1];
    EXPECT_EQ(unhintedOrigin, 28); // 37 x 12 / 1024 pixels in 26.6
    ASSERT_EQ(h.outline(1, true), 0u);
    EXPECT_EQ(h.answer.x[3], 0);   // rounded to the pixel
    EXPECT_EQ(h.answer.x[4] % 64, 0);
    EXPECT_EQ(h.answer.x[4] - h.answer.x[3], 7 * 64); // 600 units at 12 ppem, to whole pixels
    EXPECT_EQ(h.answer.x[1] - unhintedRight, -28);   // the outline moved with its origin
}

// A quarter turn is no rotation for the instructions, but maps the glyph:
// (x, y) becomes (-y, x).
TEST(TrueTypeFontData, AQuarterTurnMapsThePoints)
{
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    const std::int32_t m[9] = {0, 1024 << 16, 0, -(1024 << 16), 0, 0, 0, 0, 0x40000000};
    ASSERT_EQ(h.transform(m), 0u);
    ASSERT_EQ(h.outline(1), 0u);
    const std::int32_t x[3] = {0, 0, -100}, y[3] = {0, 100, 50};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.answer.x[i], x[i] * 64) << i;
        EXPECT_EQ(h.answer.y[i], y[i] * 64) << i;
    }
    EXPECT_EQ(ttGlyphMetrics(&h.request, &h.answer), 0u);
    EXPECT_EQ(h.answer.advance.x, 0);
    EXPECT_EQ(h.answer.advance.y, 600 << 16); // the advance turns with the glyph
    EXPECT_EQ(h.answer.unscaledAdvance.x, (600 << 16) / 1024); // in ems, unturned
}

TEST(TrueTypeFontData, BitmapBoundsGiveTheCornerAdvanceAndAreaSizes)
{
    // The tiny font's triangle (0,0) (100,0) (50,100), advance 600, one unit a pixel.
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    ASSERT_EQ(h.scale(1024 << 16), 0u);
    EXPECT_EQ(ttBitmapBounds(&h.request, &h.answer), std::uint32_t(kTtOutOfOrder));
    ASSERT_EQ(h.outline(1), 0u);
    ASSERT_EQ(ttBitmapBounds(&h.request, &h.answer), 0u);
    EXPECT_EQ(h.answer.leftColumn, 0);
    EXPECT_EQ(h.answer.rightColumn, 100);
    EXPECT_EQ(h.answer.lowRow, 0);
    EXPECT_EQ(h.answer.highRow, 100);
    EXPECT_EQ(h.answer.rowBytes, 16);
    EXPECT_EQ(h.answer.deviceAdvance.x, 600 << 16);
    EXPECT_EQ(h.answer.cornerFromOrigin.x, 0);
    EXPECT_EQ(h.answer.cornerFromOrigin.y, 100 << 16);
    EXPECT_EQ(h.answer.sizes[5], 100u * 16);
    EXPECT_EQ(h.answer.sizes[6], 100u * (2 * 2 + 8));
    EXPECT_EQ(h.answer.sizes[7], 0u); // no dropout control
    EXPECT_EQ(h.outstanding, 0);
}

// A glyph far from its origin under a shear: the corner's 16.16 offsets
// pass the number range, and its bounds wrap them as the advance does
// instead of trapping.  The side bearing of 32767 units puts the origin
// 32767 pixels left of the glyph, which the shear y' = x + y carries down.
TEST(TrueTypeFontData, BitmapBoundsOfAFarGlyphWrapItsCorner)
{
    TinyFont f;
    Bytes& hmtx = f.table("hmtx");
    put16(hmtx, 6, 32767); // glyph 1's left side bearing
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    const std::int32_t shear[9] = {1024 << 16, 1024 << 16, 0, 0, 1024 << 16, 0, 0, 0, 0x40000000};
    ASSERT_EQ(h.transform(shear), 0u);
    ASSERT_EQ(h.outline(1), 0u);
    ASSERT_EQ(ttBitmapBounds(&h.request, &h.answer), 0u);
    EXPECT_GT(h.answer.highRow, 0);
    EXPECT_EQ(h.outstanding, 0);
}

// Matrices at the edges of the number range (perspective terms included)
// give some outline, never an arithmetic trap.
TEST(TrueTypeFontData, ExtremeMatricesAreTakenWithoutOverflow)
{
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    const std::int32_t top = 0x7FFFFFFF, bottom = std::int32_t(0x80000000u);
    const std::int32_t matrices[][9] = {
        {top, top, top, bottom, top, top, top, top, top},
        {bottom, 0, bottom, 0, bottom, bottom, top, bottom, 1},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {12 << 16, 0, 0x20000000, 0, 12 << 16, 0, 0, 0, 0x40000000},
    };
    for (const auto& m : matrices) {
        ASSERT_EQ(h.transform(m), 0u);
        EXPECT_EQ(h.outline(2), 0u);
        if (ttBitmapBounds(&h.request, &h.answer) == 0) {
            const TtOutlineSink sink{[](void*) {}, [](TtVector, void*) {}, [](TtVector, void*) {},
                                     [](TtVector, TtVector, TtVector, TtVector, void*) {}, [](void*) {}};
            ttOutlineToPath(h.answer, sink, nullptr);
        }
        EXPECT_EQ(ttGlyphMetrics(&h.request, &h.answer), 0u);
    }
    EXPECT_EQ(h.outstanding, 0);
}

// The font file is broken as each case says; opening it fails with the code.
TEST(TrueTypeFontData, BrokenTablesFailTheOpenAndReleaseWhatWasFetched)
{
    const struct {
        const char* what;
        std::function<void(TinyFont&)> breakIt;
        std::uint32_t code;
    } cases[] = {
        {"head cut short", [](TinyFont& f) { f.table("head").resize(20); }, kTtBadData},
        {"head magic wrong", [](TinyFont& f) { put32(f.table("head"), 12, 0x12345678); }, kTtBadMagic},
        {"unitsPerEm 0", [](TinyFont& f) { put16(f.table("head"), 18, 0); }, kTtBadData},
        {"hhea cut short", [](TinyFont& f) { f.table("hhea").resize(30); }, kTtBadData},
        {"numberOfHMetrics 0", [](TinyFont& f) { put16(f.table("hhea"), 34, 0); }, kTtBadData},
        {"maxp version 0.5 (6 bytes)",
         [](TinyFont& f) {
             Bytes& m = f.table("maxp");
             m.resize(6);
             put32(m, 0, 0x00005000);
         },
         kTtBadData},
        {"maxp absent", [](TinyFont& f) { f.table("maxp").clear(); }, kTtTableMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TinyFont f;
        c.breakIt(f);
        TtHarness h;
        EXPECT_EQ(h.open(f.build()), c.code);
        EXPECT_EQ(h.outstanding, 0);
    }
    // A directory claiming more records than the bytes hold.
    TinyFont f;
    Bytes font = f.build();
    put16(font, 4, 4000);
    TtHarness h;
    EXPECT_EQ(h.open(font), std::uint32_t(kTtBadData));
}

TEST(TrueTypeFontData, BrokenGlyphsFailTheOutlineCallAndTheNextGlyphLoads)
{
    const auto flagsPastPoints = [](TinyFont& f) {
        Bytes& g = f.glyphs[1];
        g[14] = 0x09; // on-curve, repeated
        g[15] = 5;    // five more times: past the glyph's three points
    };
    // One contour of 40000 points, all at the origin (flags repeated), in
    // a font whose maxp allows 65535.
    const auto hugeGlyph = [](TinyFont& f) {
        put16(f.table("maxp"), 6, 65535);
        put16(f.table("maxp"), 10, 65535);
        Bytes g;
        add16(g, 1);
        for (int i = 0; i < 4; ++i) add16(g, 0);
        add16(g, 39999);
        add16(g, 0);
        for (int left = 40000; left > 0; left -= 256) {
            g.push_back(0x39); // on-curve, x and y unchanged, repeated
            g.push_back(std::uint8_t(std::min(left, 256) - 1));
        }
        f.glyphs[1] = g;
        f.glyphs[2] = Bytes{}; // so that glyph 1 itself is tried
    };
    std::vector<TinyFont::Component> many;
    for (int i = 0; i < 13; ++i) many.push_back({1, 0x0023, 0});
    many.back().flags = 0x0003;
    std::vector<TinyFont::Component> empties(100, {0, 0x0023, 0});
    empties.back().flags = 0x0003;
    const struct {
        const char* what;
        std::function<void(TinyFont&)> breakIt;
        std::uint32_t code;
    } cases[] = {
        {"flags repeat past the points", flagsPastPoints, kTtBadData},
        {"composite naming itself", [](TinyFont& f) { f.glyphs[2] = TinyFont::composite({{2, 0x0003, 0}}); },
         kTtBadContourCount},
        {"composite past the glyph zone", [&](TinyFont& f) { f.glyphs[2] = TinyFont::composite(many); },
         kTtTooManyPoints},
        {"contour count -2", [](TinyFont& f) { put16(f.glyphs[2], 0, 0xFFFE); }, kTtBadContourCount},
        {"more points than maxPoints", [](TinyFont& f) { put16(f.glyphs[1], 10, 40); }, kTtTooManyPoints},
        {"instructions longer than the maximum", [](TinyFont& f) { put16(f.glyphs[1], 12, 200); },
         kTtInstructionsTooLong},
        {"coordinates cut short", [](TinyFont& f) { f.glyphs[1].resize(20); }, kTtBadData},
        {"component point numbers out of range",
         [](TinyFont& f) { f.glyphs[2] = TinyFont::composite({{1, 0x0021, 0}, {1, 0x0001, 90}}); }, kTtBadData},
        {"loca past glyf", [](TinyFont& f) {
             f.build();
             Bytes& loca = f.table("loca");
             put32(loca, 12, 0x00FFFFFF);
         }, kTtBadData},
        {"hmtx cut short", [](TinyFont& f) { f.table("hmtx").resize(6); }, kTtBadData},
        {"40000 points, past the 16-bit point indices", hugeGlyph, kTtTooManyPoints},
        {"composite of empty glyphs past the glyph zone", [&](TinyFont& f) { f.glyphs[2] = TinyFont::composite(empties); },
         kTtTooManyPoints},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TinyFont f;
        c.breakIt(f);
        TtHarness h;
        ASSERT_EQ(h.open(f.build()), 0u);
        ASSERT_EQ(h.scale(12 << 16), 0u);
        std::uint32_t got = h.outline(2);
        if (got == 0) got = h.outline(1);
        EXPECT_EQ(got, c.code);
        EXPECT_EQ(h.outstanding, 0);
        EXPECT_EQ(h.outline(0), 0u) << "the empty glyph after the failure";
    }
}

// A Type 42 font whose glyphs live outside the sfnt: a `gdir` table with
// bytes in it is never read as addresses; the client answers the glyph.
TEST(TrueTypeFontData, GlyphsOutsideTheSfntComeFromTheClient)
{
    TinyFont f;
    const std::vector<Bytes> glyphs = f.glyphs;
    f.tables.push_back({"loca", Bytes(16, 0)});
    f.tables.push_back({"gdir", Bytes(12, 0x41)});
    TtHarness h;
    h.outsideGlyphs = glyphs;
    ASSERT_EQ(h.open(f.build()), 0u);
    ASSERT_EQ(h.scale(1024 << 16), 0u);
    ASSERT_EQ(h.outline(1), 0u);
    EXPECT_GT(h.gdirFetches, 0);
    EXPECT_EQ(h.points(), 3);
    EXPECT_EQ(h.answer.x[1], 100 * 64);
    EXPECT_EQ(h.answer.y[2], 100 * 64);
    EXPECT_EQ(h.outstanding, 0);
    h.outsideGlyphs.clear(); // the client has no data for it
    EXPECT_EQ(h.outline(1), std::uint32_t(kTtNoData));
}

TEST(TrueTypeFontData, CallsOutOfOrderChangeNothing)
{
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    EXPECT_EQ(ttGlyphMetrics(&h.request, &h.answer), std::uint32_t(kTtOutOfOrder));
    h.request.select.glyphIndex = 1;
    EXPECT_EQ(ttGlyphSelect(&h.request, &h.answer), 0u); // demands only an open font
}

// The glyph's work area is the client's for one glyph only: a later glyph
// may come with it elsewhere (the old block gone back to the heap), and the
// glyph is loaded there, never into the block the transformation saw.
TEST(TrueTypeFontData, AGlyphLoadsIntoItsOwnWorkAreaAfterTheAreaMoved)
{
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    ASSERT_EQ(h.scale(1024 << 16), 0u);
    const std::uint32_t glyphArea = std::uint32_t(h.area[3].size() * 8);
    std::vector<std::uint64_t> old = h.area[3];
    std::fill(old.begin(), old.end(), 0x5A5A5A5A5A5A5A5Aull);
    h.request.areas[3] = old.data(); // the area the transformation was set with
    ASSERT_EQ(h.scale(1024 << 16), 0u);
    const std::vector<std::uint64_t> untouched = old;
    h.allocate(3, glyphArea); // the next glyph's area is another block
    ASSERT_EQ(h.outline(2), 0u);
    EXPECT_EQ(old, untouched);
    ASSERT_EQ(h.points(), 6);
    EXPECT_EQ(h.answer.x[4], 300 * 64);
    EXPECT_EQ(h.outstanding, 0);
}

// An open that fails part way (here a maxp of another version, after its
// maxima were read) leaves no font open: glyphs are refused until a font
// opens whole, rather than loaded against the failed font's maxima.
TEST(TrueTypeFontData, AFailedOpenLeavesNoFontToLoadGlyphsFrom)
{
    TinyFont f;
    TtHarness h;
    ASSERT_EQ(h.open(f.build()), 0u);
    ASSERT_EQ(h.scale(1024 << 16), 0u);
    ASSERT_EQ(h.outline(1), 0u);
    TinyFont big;
    put16(big.table("maxp"), 0, 2); // version 2.0 ...
    put16(big.table("maxp"), 2 * 12, 0xFFFF); // ... with a stack far past the areas
    h.font = big.build();
    h.request.directory = h.font.data();
    h.request.directoryLength = std::uint32_t(h.font.size());
    ASSERT_NE(ttFontOpen(&h.request, &h.answer), 0u);
    h.request.select.glyphIndex = 1;
    EXPECT_EQ(ttGlyphSelect(&h.request, &h.answer), std::uint32_t(kTtOutOfOrder));
    EXPECT_NE(h.outline(1), 0u);
    // Opened again whole, the first font's glyphs load as before.
    h.font = f.build();
    h.request.directory = h.font.data();
    h.request.directoryLength = std::uint32_t(h.font.size());
    ASSERT_EQ(ttFontOpen(&h.request, &h.answer), 0u);
    ASSERT_EQ(h.scale(1024 << 16), 0u);
    ASSERT_EQ(h.outline(1), 0u);
    EXPECT_EQ(h.points(), 3);
    EXPECT_EQ(h.outstanding, 0);
}

TEST(TrueTypeFixedPoint, MulDivRoundsAwayFromZeroAndSaturates)
{
    const struct {
        std::int32_t a, b, d, want;
    } cases[] = {
        {3, 5, 2, 8},    {-3, 5, 2, -8},        {7, 1, 3, 2},
        {0x40000000, 8, 2, 0x7FFFFFFF},         {-0x40000000, 8, 2, std::int32_t(0x80000000u)},
        {5, 5, 0, 0x7FFFFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(ttMulDiv(c.a, c.b, c.d), c.want) << c.a << "*" << c.b << "/" << c.d;
    EXPECT_EQ(ttMul2Dot14(100, 0x2000), 50);  // x 0.5
    EXPECT_EQ(ttMul2Dot14(-3, 0x2000), -2);   // half away from zero
    EXPECT_EQ(ttMul2Dot14Short(3, 0x2000), 2); // halves round up
    EXPECT_EQ(ttMul2Dot14Short(-3, 0x2000), -1);
}

} // namespace
} // namespace ttFontDataTest
