// The show operators over a scripted FontType: where each mask lands, what
// is produced once and then taken from the glyph cache, the operand checks,
// the loops agreeing with one another, and positions too large for fixed
// point.
#include "showFixture.h"

namespace showTest {
namespace {

using showfixture::Placed;

std::vector<Placed> row(std::int32_t x, std::int32_t y, std::int32_t step, int n)
{
    std::vector<Placed> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Placed{x + i * step, y - 8, 6, 8});
    return out;
}

TEST_F(ShowTest, GlyphsAreProducedOnceThenPlacedFromTheCache)
{
    ASSERT_EQ(run("20.25 30 moveto (abca) show currentpoint"), ok("60.25 30.0"));
    EXPECT_EQ(s().produced, (std::vector<std::int32_t>{'a', 'b', 'c'}));
    EXPECT_EQ(s().placed, row(20, 30, 10, 4));
    forget();
    ASSERT_EQ(run("20.25 60 moveto (abca) show"), ok(""));
    EXPECT_TRUE(s().produced.empty());
    EXPECT_EQ(s().placed, row(20, 60, 10, 4));
    // Half a pixel rounds up: the mask goes to the next whole pixel.
    forget();
    ASSERT_EQ(run("20.5 30 moveto (a) show"), ok(""));
    EXPECT_EQ(s().placed, row(21, 30, 10, 1));
}

TEST_F(ShowTest, CachedMasksNameTheEntryThatHoldsThem)
{
    // A band device keeps a cached glyph by its mark-cache entry, found
    // right after the mask: both the one-glyph and the batched paths.
    s().glyphs['b'].width = 9;
    ASSERT_EQ(run("0 100 moveto (ab) show (abababab) show (a) show"), ok(""));
    EXPECT_GT(s().placed.size(), 10u);
    EXPECT_EQ(s().strayEntries, 0);
}

TEST_F(ShowTest, LongStringsGoRunByRunAndAMissMidRunIsPlaced)
{
    // 300 glyphs: runs of 132; the cached ones are batched, the missing
    // one in the middle is produced and the batch goes on.
    ASSERT_EQ(run("0 100 moveto (aaaaa) show"), ok(""));
    forget();
    std::string text(300, 'a');
    text[150] = 'b';
    s().glyphs['a'].advanceX = 3;
    std::string program = "0 0 moveto (" + text + ") show currentpoint";
    GraphicsRun r = run(program.c_str());
    // a keeps its cached advance of 10 pixels; b is new (10 pixels too).
    EXPECT_EQ(r, ok("3000.0 0.0"));
    EXPECT_EQ(s().produced, (std::vector<std::int32_t>{'b'}));
    EXPECT_EQ(s().placed, row(0, 0, 10, 300));
}

TEST_F(ShowTest, EveryLoopPlacesTheSameMarks)
{
    // Cached glyphs go through the long-run loop (5 bytes or more), the
    // run loop (fewer, or numbers), the glyph loop (kshow), widthshow and
    // ashow with zero adjustments, xshow with the advances as numbers.
    s().glyphs['b'].advanceX = 7.5;
    s().glyphs['c'].advanceX = 12.25;
    const char* programs[] = {
        "10.5 50 moveto (abcabcab) show",
        "10.5 50 moveto (abca) show (bcab) show",
        "10.5 50 moveto {pop pop} (abcabcab) kshow",
        "10.5 50 moveto 0 0 32 (abcabcab) widthshow",
        "10.5 50 moveto 0 0 (abcabcab) ashow",
        "10.5 50 moveto (abcabcab) [10 7.5 12.25 10 7.5 12.25 10 7.5] xshow",
        "10.5 50 moveto (abcabcab) [10 0 7.5 0 12.25 0 10 0 7.5 0 12.25 0 10 0 7.5 0] xyshow",
    };
    std::vector<Placed> first;
    for (const char* p : programs) {
        forget();
        ASSERT_EQ(run((std::string(p) + " currentpoint").c_str()), ok("87.5 50.0")) << p;
        if (first.empty())
            first = s().placed;
        EXPECT_EQ(s().placed, first) << p;
    }
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first[1], (Placed{21, 42, 6, 8}));
    EXPECT_EQ(first[2], (Placed{28, 42, 6, 8}));
}

TEST_F(ShowTest, AdjustmentsAndNumbersMoveThePen)
{
    struct Case {
        const char* program;
        const char* stack;
    };
    const Case cases[] = {
        {"0 0 moveto 1 2 (aaaaaa) ashow currentpoint", "66.0 12.0"},
        {"0 0 moveto 5 0 98 (abab) widthshow currentpoint", "50.0 0.0"},
        {"0 0 moveto 5 0 98 1 0 (ababab) awidthshow currentpoint", "81.0 0.0"},
        {"0 0 moveto (ab) [3 4] yshow currentpoint", "0.0 7.0"},
        {"[2 0 0 2 0 0] setmatrix 0 0 moveto (ab) [3 4] xshow currentpoint", "7.0 0.0"},
        {"[2 0 0 2 0 0] setmatrix (abc) stringwidth", "30.0 0.0"},
        {"() stringwidth", "0.0 0.0"},
        {"(ab) {} cshow", "97 10.0 0.0 98 10.0 0.0"},
    };
    for (const Case& c : cases) {
        run("initgraphics [1 0 0 1 0 0] setmatrix");
        EXPECT_EQ(run(c.program), ok(c.stack)) << c.program;
    }
}

TEST_F(ShowTest, OperandsAndStateAreChecked)
{
    struct Case {
        const char* program;
        const char* error;
    };
    const Case cases[] = {
        {"newpath () show", "nocurrentpoint"},
        {"newpath (a) show", "nocurrentpoint"},
        {"0 0 moveto 0 0 256 (a) widthshow", "rangecheck"},
        {"0 0 moveto 0 0 -1 (a) widthshow", "rangecheck"},
        {"0 0 moveto (abc) [1 2 3 4 5] xyshow", "rangecheck"},
        {"0 0 moveto (abc) [1 2] xshow", "rangecheck"},
        {"0 0 moveto (abc) 5 xshow", "typecheck"},
        {"0 0 moveto 70000 glyphshow", "rangecheck"},
        {"0 0 moveto (a) glyphshow", "typecheck"},
        {"0 0 moveto (a) (b) cshow", "typecheck"},
        {"0 0 moveto (a) noaccess show", "invalidaccess"},
        {"<< >> setfont", "invalidfont"},
    };
    for (const Case& c : cases) {
        run("initgraphics [1 0 0 1 0 0] setmatrix");
        EXPECT_EQ(run(c.program).error, c.error) << c.program;
    }
    // xyshow's numbers are counted before the glyphs of the run are shown.
    forget();
    run("0 0 moveto (abc) [1 2 3 4 5] xyshow");
    EXPECT_TRUE(s().placed.empty());
}

TEST_F(ShowTest, KshowAndCshowRunTheirProcedures)
{
    s().glyphs['b'].advanceX = 4;
    EXPECT_EQ(run("0 0 moveto {} (ab) kshow"), ok("97 98"));
    // The procedure may move the pen; the show goes on from there.
    EXPECT_EQ(run("0 0 moveto {pop pop 5 0 rmoveto} (abc) kshow currentpoint"), ok("34.0 0.0"));
    // cshow measures: each call sees the glyph's code and width; procedure
    // below or above the string.
    EXPECT_EQ(run("{} (ab) cshow"), ok("97 10.0 0.0 98 4.0 0.0"));
    EXPECT_EQ(run("(ab) {} cshow"), ok("97 10.0 0.0 98 4.0 0.0"));
    // An error inside the procedure leaves no show behind: the next show
    // takes the static context again.
    EXPECT_EQ(run("0 0 moveto {pop pop nosuchname} (ab) kshow").error, "undefined");
    EXPECT_EQ(showContextCurrent(), nullptr);
    EXPECT_EQ(run("0 0 moveto (a) show currentpoint"), ok("10.0 0.0"));
}

TEST_F(ShowTest, KshowGoesOnInTheFontItsProcedureSets)
{
    // The procedure makes the font twice the size after the first
    // character: the others are produced, placed and advanced at that size,
    // and it stays current after the show.
    ASSERT_EQ(run("0 0 moveto {pop pop FontDirectory /F get 2 scalefont setfont} (aaa) kshow currentpoint "
                  "currentfont /FontMatrix get 0 get"),
              ok("50.0 0.0 2.0"));
    EXPECT_EQ(s().produced, (std::vector<std::int32_t>{'a', 'a'}));
    EXPECT_EQ(s().placed, (std::vector<Placed>{{0, -8, 6, 8}, {10, -8, 6, 8}, {30, -8, 6, 8}}));
    // A composite font set by the procedure is refused as kshow refuses it
    // at the start, and no show is left behind.
    ASSERT_EQ(run("/C << /FontType 0 /FMapType 2 /FontMatrix [1 0 0 1 0 0] /Encoding [0] "
                  "/FDepVector [FontDirectory /F get] >> definefont pop FontDirectory /F get setfont"),
              ok(""));
    EXPECT_EQ(run("0 0 moveto {pop pop FontDirectory /C get setfont} (aa) kshow").error, "invalidfont");
    EXPECT_EQ(showContextCurrent(), nullptr);
    ASSERT_EQ(run("FontDirectory /F get setfont 0 0 moveto (a) show currentpoint"), ok("10.0 0.0"));
}

TEST_F(ShowTest, StepsTooLargeForFixedPointFinishInFloats)
{
    // Glyph advance, ax and cx each just under 8192 pixels: one step is
    // 24575 pixels, more than an offset can hold however it is renormalised.
    s().glyphs['a'].advanceX = 8191.5f;
    ASSERT_EQ(run("0 0 moveto 8191.75 0 97 8191.75 0 (aaa) awidthshow currentpoint"), ok("73725.0 0.0"));
    EXPECT_EQ(s().placed, (std::vector<Placed>{{0, -8, 6, 8}, {24575, -8, 6, 8}, {49150, -8, 6, 8}}));
    // A current point beyond 2^29 pixels shows in float positions; masks
    // that far out are not painted.
    forget();
    s().glyphs['a'] = showfixture::GlyphSpec{};
    EXPECT_EQ(run("600000000 0 moveto (aa) show").error, "");
    EXPECT_TRUE(s().placed.empty());
}

TEST_F(ShowTest, LargeBitmapOffsetsArePlacedFromThePen)
{
    // A mask 9000 pixels to the right of its origin cannot take the fixed
    // placement; it lands at the pen plus its offset all the same.
    s().glyphs['a'].offsetX = 9000;
    ASSERT_EQ(run("100 50 moveto (ba) show"), ok(""));
    ASSERT_EQ(s().placed.size(), 2u);
    EXPECT_EQ(s().placed[0], (Placed{100, 42, 6, 8}));
    EXPECT_EQ(s().placed[1], (Placed{9110, 42, 6, 8}));
}

TEST_F(ShowTest, UncacheableGlyphsArePaintedEveryTime)
{
    s().glyphs['a'].cacheable = false;
    ASSERT_EQ(run("0 20 moveto (aaaaaa) show"), ok(""));
    EXPECT_EQ(s().produced.size(), 6u);
    EXPECT_EQ(s().placed, row(0, 20, 10, 6));
}

TEST_F(ShowTest, FontsAndCharpath)
{
    EXPECT_EQ(run("currentfont /FontType get rootfont /FontType get"), ok("77 77"));
    EXPECT_EQ(run("currentfont 2 scalefont setfont 0 0 moveto (ab) show currentpoint"), ok("40.0 0.0"));
    // charpath produces outlines, never marks, and leaves the cache alone.
    run("currentfont 0.5 scalefont setfont"); // back to the size of 1
    forget();
    EXPECT_EQ(run("newpath 0 0 moveto (ab) false charpath currentpoint"), ok("20.0 0.0"));
    EXPECT_EQ(s().produced, (std::vector<std::int32_t>{'a', 'b'}));
    EXPECT_EQ(s().marks, 0);
    EXPECT_EQ(run("newpath 0 0 moveto (ab) false charpath pathbbox"), ok("0.0 -8.0 16.0 0.0"));
}

} // namespace

namespace {

TEST_F(ShowTest, CompositeStringsDecodeThroughTheirMappings)
{
    // An 8/8 font over two descendants: font number, then code.  Codes
    // carry the level's prefix (font number << 8).
    ASSERT_EQ(run("/C << /FontType 0 /FMapType 2 /FontMatrix [1 0 0 1 0 0] /Encoding [1 0] "
                  "/FDepVector [FontDirectory /F get dup 2 scalefont] >> definefont setfont"),
              ok(""));
    EXPECT_EQ(run("0 0 moveto <0061 0162 0061> show currentpoint"), ok("50.0 0.0"));
    EXPECT_EQ(s().produced, (std::vector<std::int32_t>{'a', 0x100 + 'b'}));
    EXPECT_EQ(run("0 0 moveto <006100> show").error, "rangecheck");
    EXPECT_EQ(run("0 0 moveto <0261> show").error, "rangecheck");
    // Escape mapping: the escape byte and a font number select the
    // descendant for the bytes that follow.
    forget();
    ASSERT_EQ(run("/E << /FontType 0 /FMapType 3 /EscChar 255 /FontMatrix [1 0 0 1 0 0] /Encoding [1 0] "
                  "/FDepVector [FontDirectory /F get dup 2 scalefont] >> definefont setfont"),
              ok(""));
    EXPECT_EQ(run("0 0 moveto <61 FF01 6161 FF00 61> show currentpoint"), ok("60.0 0.0"));
    // The 2x 'a' is in the glyph cache already (same instance and glyph).
    EXPECT_EQ(s().produced, (std::vector<std::int32_t>{0x100 + 'a'}));
    // widthshow's character may pass 255 for a composite font.
    EXPECT_EQ(run("0 0 moveto 0 0 256 <61> widthshow").error, "");
}

TEST_F(ShowTest, CshowProceduresRunWithTheGlyphsFontCurrent)
{
    // Each cshow call sees the descendant that drew the glyph as the current
    // font (its scale in the matrix), the composite as the root font;
    // afterwards the composite is current again.
    ASSERT_EQ(run("/C << /FontType 0 /FMapType 2 /FontMatrix [1 0 0 1 0 0] /Encoding [0 1] "
                  "/FDepVector [FontDirectory /F get dup 3 scalefont] >> definefont setfont "
                  "/probe { currentfont /FontMatrix get 0 get rootfont /FontType get } def"),
              ok(""));
    EXPECT_EQ(run("{pop pop pop probe} <0061 0162 0061> cshow currentfont /FontType get"), ok("1 0 3.0 0 1 0 0"));
    // A procedure that sets another font leaves the show's fonts alone.
    EXPECT_EQ(run("{pop pop pop probe FontDirectory /F get setfont} <0162 0061> cshow currentfont /FontType get"),
              ok("3.0 0 1 0 0"));
    // kshow takes no composite font.
    EXPECT_EQ(run("0 0 moveto {pop pop} <0061 0162> kshow").error, "invalidfont");
    // A base font's procedure runs with that font current, as before.
    ASSERT_EQ(run("FontDirectory /F get setfont"), ok(""));
    EXPECT_EQ(run("{pop pop pop currentfont /FontType get} (ab) cshow"), ok("77 77"));
}

} // namespace
} // namespace showTest
