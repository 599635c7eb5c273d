// Where Type 1 glyphs land and how far they move the current point, on a
// page that rasterises every mark (glyph masks, fills): in writing mode 1
// a glyph advances by its vertical advance and its mode-1 origin sits on
// the current point; a glyph whose outline lies left of and below its
// origin (a font matrix with a whole-pixel translation) lands where the
// untranslated glyph drawn that far away lands.  A glyph drawn from the
// glyph cache, from its bitmap, from its outline into a cache device and
// from its outline straight onto the page all land on the same pixels.
#include <filesystem>
#include <string>

#include "maskPage.h"
#include "type1Own.h"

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
                            "/Outline-V /Outline { /WMode 1 def " + kMetrics2 + "} variant";
        ASSERT_EQ(run(fonts.c_str()), ok(""));
    }
};

// The font at 40 pixels an em, selected.
std::string at40(const char* font) { return std::string("/") + font + " findfont 40 scalefont setfont "; }

TEST_F(Type1Placement, WritingModeOneAdvancesByTheVerticalAdvance)
{
    // 1000 units down a glyph at 40 pixels an em (within 0.05 pixels for
    // three glyphs: the engine's device values carry its 16.16 matrix),
    // whatever road draws the glyphs: bitmaps, outlines into cache devices, outlines on the page,
    // outlines into the current path; and again from the glyph cache.
    struct Case {
        const char* font;
        const char* draw;
        bool cacheDevices;
    };
    const Case cases[] = {
        {"Times-V", "show", true},
        {"Outline-V", "show", true},
        {"Outline-V", "show", false},
        {"Times-V", "false charpath", true},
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
    // same pixels.
    for (const char* font : {"Times", "Outline"}) {
        std::string vertical = std::string(font) + "-V";
        glyphCachePurgeAll();
        Pixels horizontal = paint(at40(font) + "85.56 144.8 moveto (A) show 90 104.8 moveto (g) show "
                                               "85.56 64.8 moveto (A) show");
        ASSERT_GT(inkOf(horizontal).count, 100) << font;
        glyphCachePurgeAll();
        // Fresh glyphs (the second A from the glyph cache), then all from
        // the glyph cache.
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(differences(paint(at40(vertical.c_str()) + "100 180 moveto (AgA) show"), horizontal), "")
                << vertical << " pass " << pass;
        // Outlines straight onto the page land there too.
        if (std::string(font) == "Outline") {
            cacheDevices(false);
            glyphCachePurgeAll();
            EXPECT_EQ(differences(paint(at40(vertical.c_str()) + "100 180 moveto (AgA) show"), horizontal), "")
                << vertical << " uncached";
            cacheDevices(true);
        }
    }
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

} // namespace
