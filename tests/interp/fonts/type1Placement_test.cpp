// Where Type 1 glyphs land and how far they move the current point, on a
// page that rasterises every mark (glyph masks, fills): in writing mode 1
// a glyph advances by its vertical advance and its mode-1 origin sits on
// the current point; a glyph whose outline lies left of and below its
// origin (a font matrix with a whole-pixel translation) lands where the
// untranslated glyph drawn that far away lands.  A glyph drawn from the
// glyph cache, from its bitmap, from its outline into a cache device and
// from its outline straight onto the page all land on the same pixels.
// Metrics, Metrics2 and CDevProc give the glyphs their metrics.
#include <filesystem>
#include <string>

#include "cmapFixture.h"
#include "maskPage.h"
#include "type1Own.h"

namespace type1PlacementTest {
namespace {

using maskpage::differences;
using maskpage::Ink;
using maskpage::inkOf;
using maskpage::Pixels;

const char* kTimes = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";

// Copies a font under a new name with the entries `extras` defines:
// /New /Base { extras } variant.
const char* kVariant = "/variant { exch findfont dup length 8 add dict begin "
                       "{ 1 index /FID eq { pop pop } { def } ifelse } forall exec currentdict end "
                       "definefont pop } def ";

// A (722 wide) and g (500) stand on their vertical origins: the vertical
// advance is 1000 units down, the origin vector (half the width, 880).
const char* kMetrics2 = "/Metrics2 << /A [0 -1000 361 880] /g [0 -1000 250 880] /j [0 -1000 139 880] >> def ";
// The same from CDevProc: the vertical advance and origin vector replaced
// by those made from the width (ten values and the glyph's name in).
const char* kCDevProc = "/CDevProc { pop 4 { pop } repeat 0 -1000 7 index 2 div 880 } def ";

class Type1Placement : public MaskPageTest {
protected:
    void SetUp() override
    {
        MaskPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!std::filesystem::exists(kTimes))
            GTEST_SKIP() << "fonts-urw-base35 is not installed";
        OwnFont times(kTimes);
        ASSERT_TRUE(times.ok());
        ASSERT_EQ(run(times.definition("Times", {"A", "g", "j"}).c_str()), ok(""));
        std::string fonts = std::string(kVariant) + "/Times-V /Times { /WMode 1 def " + kMetrics2 + "} variant " +
                            "/Outline /Times { /PaintType 2 def /StrokeWidth 30 def } variant " +
                            "/Outline-V /Outline { /WMode 1 def " + kMetrics2 + "} variant " +
                            "/Times-C /Times { /WMode 1 def " + kCDevProc + "} variant " +
                            "/Outline-C /Outline { /WMode 1 def " + kCDevProc + "} variant " +
                            "/Times-D /Times { /WMode 1 def /CDevProc /@verticalmetrics load def } variant";
        // The interpreter's own CDevProc for the default vertical metrics,
        // where the fonts find it.
        PSObject op;
        ASSERT_TRUE(
            dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal("@verticalmetrics"), &op));
        dictPutNoCheck(vm.sharedRoot->systemdict, literal("@verticalmetrics"), op);
        ASSERT_EQ(run(fonts.c_str()), ok(""));
        // A and g as CIDs 1 and 2 of a CIDFontType 0 font with those
        // vertical metrics by CID, shown vertically through a composite
        // font whose CMap maps each byte to the CID of that number.
        ASSERT_EQ(run(cmapfixture::cmapText("BytesV", "/WMode 1 def 1 begincodespacerange <00> <FF> "
                                                      "endcodespacerange 1 begincidrange <00> <FF> 0 endcidrange")
                          .c_str()),
                  ok(""));
        ASSERT_EQ(run("/CIDTimes << /CIDFontType 0 /CIDFontName /CIDTimes /FontMatrix [0.001 0 0 0.001 0 0] "
                      "/FontBBox [-168 -281 1000 924] /CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> "
                      "/CIDCount 3 /CIDMapOffset 0 /FDBytes 0 /GDBytes 1 /GlyphData 0 /PaintType 0 "
                      "/GlyphDirectory [ [/.notdef /A /g] { /Times findfont /CharStrings get exch get } forall ] "
                      "/FDArray [ << /FontType 1 /PaintType 0 /FontMatrix [1 0 0 1 0 0] "
                      "/Private /Times findfont /Private get >> ] "
                      "/Metrics2 << 1 [0 -1000 361 880] 2 [0 -1000 250 880] >> >> /CIDFont defineresource pop "
                      "/Composite-V << /FontType 0 /FMapType 9 /WMode 1 /FontMatrix [1 0 0 1 0 0] "
                      "/CMap /BytesV /CMap findresource /Encoding [0] "
                      "/FDepVector [/CIDTimes /CIDFont findresource] >> definefont pop"),
                  ok(""));
    }
};

// The font at 40 pixels an em, selected.
std::string at40(const char* font) { return std::string("/") + font + " findfont 40 scalefont setfont "; }

TEST_F(Type1Placement, WritingModeOneAdvancesByTheVerticalAdvance)
{
    // 1000 units down a glyph at 40 pixels an em (within 0.05 pixels for
    // three glyphs: the engine's device values carry its 16.16 matrix),
    // the vertical metrics from Metrics2, from CDevProc or the defaults,
    // whatever road draws the glyphs: bitmaps, outlines into cache devices,
    // outlines on the page, outlines into the current path; and again from
    // the glyph cache.
    struct Case {
        const char* font;
        const char* draw;
        bool cacheDevices;
    };
    const Case cases[] = {
        {"Times-V", "show", true},
        {"Outline-V", "show", true},
        {"Outline-V", "show", false},
        {"Times-C", "show", true},
        {"Outline-C", "show", false},
        {"Times-D", "show", true},
        {"Times-V", "false charpath", true},
        {"Times-C", "false charpath", true},
        {"Outline-V", "true charpath", true},
    };
    for (const Case& c : cases) {
        glyphCachePurgeAll();
        cacheDevices(c.cacheDevices);
        for (int pass = 0; pass < 2; ++pass) {
            std::string program = at40(c.font) + "newpath 100 180 moveto (AgA) " + c.draw +
                                  " currentpoint 60 sub abs 0.05 lt exch 100 sub abs 0.05 lt";
            EXPECT_EQ(run(program.c_str()), ok("true true")) << c.font << " " << c.draw << " pass " << pass;
        }
    }
    EXPECT_EQ(run((at40("Times-V") + "(AgA) stringwidth 120 add abs 0.05 lt exch abs 0.05 lt").c_str()),
              ok("true true"));
    // Writing mode 0 of the same glyphs: their widths.
    EXPECT_EQ(run((at40("Times") + "(AgA) stringwidth 0 eq exch 77.76 sub abs 0.05 lt").c_str()), ok("true true"));
}

TEST_F(Type1Placement, WritingModeOneGlyphsSitOnTheirVerticalOrigins)
{
    // Each glyph's mode-1 origin on the current point: its mode-0 origin
    // lies the origin vector (14.44, 35.2 pixels for A; 10, 35.2 for g)
    // below and left of it.  The horizontal glyphs shown there mark the
    // same pixels: fresh glyphs (the second A from the glyph cache), then
    // all from the glyph cache; and outlines drawn straight onto the page.
    struct Case {
        const char* horizontal;
        std::string vertical; // selects the font and shows A, g, A from (100, 180)
        bool uncachedToo;
    };
    const std::string agaAt = "100 180 moveto (AgA) show";
    // Moved 30 pixels left and 20 down by its font matrix, from 30 right
    // and 20 up.
    const std::string translated = "/Times-V findfont [40 0 0 40 -30 -20] makefont setfont 130 200 moveto (AgA) show";
    const Case cases[] = {
        {"Times", at40("Times-V") + agaAt, false},
        {"Outline", at40("Outline-V") + agaAt, true},
        {"Times", at40("Composite-V") + "100 180 moveto <010201> show", false},
        {"Times", at40("Times-C") + agaAt, false},
        {"Outline", at40("Outline-C") + agaAt, true},
        {"Times", at40("Times-D") + agaAt, false},
        {"Times", translated, false},
    };
    for (const Case& c : cases) {
        glyphCachePurgeAll();
        Pixels horizontal = paint(at40(c.horizontal) + "85.56 144.8 moveto (A) show 90 104.8 moveto (g) show "
                                                       "85.56 64.8 moveto (A) show");
        ASSERT_GT(inkOf(horizontal).count, 100) << c.horizontal;
        glyphCachePurgeAll();
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(differences(paint(c.vertical), horizontal), "") << c.vertical << " pass " << pass;
        if (c.uncachedToo) {
            cacheDevices(false);
            glyphCachePurgeAll();
            EXPECT_EQ(differences(paint(c.vertical), horizontal), "") << c.vertical << " uncached";
            cacheDevices(true);
        }
    }
    EXPECT_EQ(run((at40("Composite-V") + "100 180 moveto <010201> show currentpoint 60 sub abs 0.05 lt exch 100 "
                                         "sub abs 0.05 lt")
                      .c_str()),
              ok("true true"));
}

TEST_F(Type1Placement, WritingModeOneOutlinesFillWhereTheMarksLand)
{
    // The outline of a vertical glyph, filled, covers what its bitmap marks
    // (hinting aside: the edges agree within a pixel).
    Pixels marks = paint(at40("Times-V") + "100 180 moveto (A) show");
    Pixels filled = paint(at40("Times-V") + "newpath 100 180 moveto (A) false charpath fill");
    Ink a = inkOf(marks), b = inkOf(filled);
    ASSERT_GT(a.count, 100);
    EXPECT_NEAR(a.x0, b.x0, 1);
    EXPECT_NEAR(a.x1, b.x1, 1);
    EXPECT_NEAR(a.y0, b.y0, 1);
    EXPECT_NEAR(a.y1, b.y1, 1);
}

TEST_F(Type1Placement, ATranslatedGlyphLandsWhereTheUntranslatedOneDrawnThereDoes)
{
    // A font matrix moving the glyphs 30 pixels left and 20 down: the
    // outline starts left of and below the glyph origin, the whole pixels
    // travel apart from the glyph's matrix.  j reaches left of its origin
    // even untranslated.
    for (const char* font : {"Times", "Outline"}) {
        std::string plain = std::string("/") + font + " findfont [40 0 0 40 0 0] makefont setfont ";
        std::string moved = std::string("/") + font + " findfont [40 0 0 40 -30 -20] makefont setfont ";
        glyphCachePurgeAll();
        Pixels expected = paint(plain + "60 90 moveto (Agj) show");
        ASSERT_GT(inkOf(expected).count, 100) << font;
        glyphCachePurgeAll();
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(differences(paint(moved + "90 110 moveto (Agj) show"), expected), "")
                << font << " pass " << pass;
        if (std::string(font) == "Outline") {
            cacheDevices(false);
            glyphCachePurgeAll();
            EXPECT_EQ(differences(paint(moved + "90 110 moveto (Agj) show"), expected), "") << font << " uncached";
            cacheDevices(true);
        }
        // The outline in the current path lies there too (within a pixel of
        // the hinted marks).
        Ink a = inkOf(expected), b = inkOf(paint(moved + "newpath 90 110 moveto (Agj) false charpath fill"));
        EXPECT_NEAR(a.x0, b.x0, 1) << font;
        EXPECT_NEAR(a.x1, b.x1, 1) << font;
        EXPECT_NEAR(a.y0, b.y0, 1) << font;
        EXPECT_NEAR(a.y1, b.y1, 1) << font;
        // The advance is the width alone.
        EXPECT_EQ(run((moved + "90 110 moveto (Agj) show currentpoint 110 sub abs 0.05 lt exch 150 sub abs 0.05 lt")
                          .c_str()),
                  ok("true true"))
            << font;
    }
}

TEST_F(Type1Placement, MetricsGiveGlyphsTheirWidthsAndSideBearings)
{
    // A a width alone, g a side bearing and a width: g drawn 250 units
    // (10 pixels) further right with a side bearing 250 units larger.
    ASSERT_EQ(run((std::string(kVariant) + "/Times-M /Times { /Metrics << /A 600 /g [100 400] >> def } variant "
                                           "/Times-N /Times { /Metrics << /g [350 400] >> def } variant")
                      .c_str()),
              ok(""));
    EXPECT_EQ(run((at40("Times-M") + "(A) stringwidth 0 eq exch 24 sub abs 0.05 lt "
                                     "(g) stringwidth 0 eq exch 16 sub abs 0.05 lt")
                      .c_str()),
              ok("true true true true"));
    Pixels near = paint(at40("Times-M") + "100 100 moveto (g) show");
    ASSERT_GT(inkOf(near).count, 100);
    Pixels far = paint(at40("Times-N") + "90 100 moveto (g) show");
    EXPECT_EQ(differences(far, near), "");
}

TEST_F(Type1Placement, CDevProcGivesTheMetricsInWritingModeZeroToo)
{
    // A CDevProc that hands the values back unchanged leaves the glyphs as
    // they are; one that makes every width 600 units spaces them so.
    ASSERT_EQ(run((std::string(kVariant) + "/Times-I /Times { /CDevProc { pop } def } variant "
                                           "/Times-W /Times { /CDevProc { pop 10 array astore dup 0 600 put "
                                           "aload pop } def } variant")
                      .c_str()),
              ok(""));
    Pixels plain = paint(at40("Times") + "100 100 moveto (AgA) show");
    ASSERT_GT(inkOf(plain).count, 100);
    EXPECT_EQ(differences(paint(at40("Times-I") + "100 100 moveto (AgA) show"), plain), "");
    EXPECT_EQ(run((at40("Times-I") + "(AgA) stringwidth 0 eq exch 77.76 sub abs 0.05 lt").c_str()),
              ok("true true"));
    EXPECT_EQ(run((at40("Times-W") + "(AgA) stringwidth 0 eq exch 72 sub abs 0.05 lt").c_str()), ok("true true"));
    // The A after g 24 pixels on, where the width put it.
    Pixels spaced = paint(at40("Times-W") + "100 100 moveto (AgA) show");
    Pixels expected = paint(at40("Times") + "100 100 moveto (A) show 124 100 moveto (g) show 148 100 moveto (A) show");
    EXPECT_EQ(differences(spaced, expected), "");
}

TEST_F(Type1Placement, CDevProcGetsTheBoxOrderedUnderAMirroringMatrix)
{
    // Mirrored glyphs' boxes come back from device space corners swapped:
    // CDevProc sees them ordered (it keeps the last ten values it saw in
    // /seen) and the glyphs land as they do without it.
    ASSERT_EQ(run((std::string(kVariant) + "/Times-R /Times { /CDevProc { pop 10 array astore dup userdict exch "
                                           "/seen exch put aload pop } def } variant "
                                           "/Outline-R /Outline { /CDevProc /Times-R findfont /CDevProc get def } "
                                           "variant")
                      .c_str()),
              ok(""));
    for (const char* matrix : {"[-40 0 0 40 0 0]", "[40 0 0 -40 0 0]"}) {
        for (const char* font : {"Times", "Outline"}) {
            std::string text = std::string(" findfont ") + matrix + " makefont setfont 100 100 moveto (Ag) show";
            Pixels plain = paint(std::string("/") + font + text);
            ASSERT_GT(inkOf(plain).count, 100) << font << " " << matrix;
            EXPECT_EQ(differences(paint(std::string("/") + font + "-R" + text), plain), "") << font << " " << matrix;
            EXPECT_EQ(run("seen 2 get seen 4 get le seen 3 get seen 5 get le"), ok("true true"))
                << font << " " << matrix;
        }
    }
}

TEST_F(Type1Placement, AnErrorInCDevProcIsTheShowsErrorAndTheNextGlyphsShow)
{
    ASSERT_EQ(run((std::string(kVariant) + "/Times-E /Times { /CDevProc { 1 0 div } def } variant "
                                           "/Outline-E /Outline { /CDevProc { 1 0 div } def } variant")
                      .c_str()),
              ok(""));
    Pixels plain = paint(at40("Times") + "100 100 moveto (AgA) show");
    for (const char* font : {"Times-E", "Outline-E"}) {
        for (const char* draw : {"show", "false charpath"}) {
            EXPECT_EQ(run((at40(font) + "clear 100 100 moveto (A) " + draw).c_str()).error, "undefinedresult")
                << font << " " << draw;
            glyphCachePurgeAll();
            EXPECT_EQ(differences(paint(at40("Times") + "clear newpath 100 100 moveto (AgA) show"), plain), "")
                << font << " " << draw;
        }
    }
}

} // namespace

namespace {

TEST_F(Type1Placement, CIDFontsWithoutVerticalMetricsTakeTheDefaults)
{
    // CIDTimes without Metrics2 and without CDevProc, defined through the
    // CIDFont category: the interpreter's own CDevProc is put in, and in
    // writing mode 1 its glyphs advance 1000 units down and sit on the
    // default origin vector (half the width, 880), which CIDTimes's
    // Metrics2 spells out.  A font with Metrics2, or one that is read-only,
    // is left as it is.
    const std::string cidFont =
        "/CIDFontType 0 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [-168 -281 1000 924] "
        "/CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> /CIDCount 3 /CIDMapOffset 0 /FDBytes 0 "
        "/GDBytes 1 /GlyphData 0 /PaintType 0 "
        "/GlyphDirectory [ [/.notdef /A /g] { /Times findfont /CharStrings get exch get } forall ] "
        "/FDArray [ << /FontType 1 /PaintType 0 /FontMatrix [1 0 0 1 0 0] /Private /Times findfont /Private get >> ] ";
    ASSERT_EQ(run(("/CIDPlain << /CIDFontName /CIDPlain " + cidFont + ">> /CIDFont defineresource /CDevProc known "
                   "/CIDFixed << /CIDFontName /CIDFixed " + cidFont + ">> readonly /CIDFont defineresource "
                   "/CDevProc known "
                   "/CIDTimes /CIDFont findresource /CDevProc known "
                   "/Composite-P << /FontType 0 /FMapType 9 /WMode 1 /FontMatrix [1 0 0 1 0 0] "
                   "/CMap /BytesV /CMap findresource /Encoding [0] "
                   "/FDepVector [/CIDPlain /CIDFont findresource] >> definefont pop")
                      .c_str()),
              ok("true false false"));
    const std::string show = "100 180 moveto <010201> show";
    for (int pass = 0; pass < 2; ++pass) {
        glyphCachePurgeAll();
        Pixels expected = paint(at40("Composite-V") + show);
        ASSERT_GT(inkOf(expected).count, 100);
        glyphCachePurgeAll();
        EXPECT_EQ(differences(paint(at40("Composite-P") + show), expected), "") << pass;
    }
    EXPECT_EQ(run((at40("Composite-P") + show + " currentpoint 60 sub abs 0.05 lt exch 100 sub abs 0.05 lt").c_str()),
              ok("true true"));
    // The defaults are applied, not run as a procedure: in writing mode 0
    // the glyphs keep the widths the scaler gives, as CIDTimes's do.
    auto across = [&](const char* font) {
        return run((std::string("/") + font + " /CIDFont findresource 12 scalefont setfont 0 0 moveto 1 glyphshow "
                                             "2 glyphshow 1 glyphshow currentpoint")
                       .c_str())
            .stack;
    };
    EXPECT_EQ(across("CIDPlain"), across("CIDTimes"));
}

} // namespace
} // namespace type1PlacementTest
