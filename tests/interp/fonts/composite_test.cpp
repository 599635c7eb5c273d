// Composite fonts through show: every mapping type reaches its descendant
// and code; CMap-keyed fonts over CIDFonts (CIDFontType 1, whose
// BuildGlyph records the CIDs it is asked for) and over base fonts; broken
// hierarchies and forged code maps end the show with an error, and the next
// show runs.
#include <gtest/gtest.h>

#include "cmapFixture.h"
#include "showFixture.h"

namespace compositeTest {
namespace {

using Codes = std::vector<std::int32_t>;

class CompositeTest : public ShowTest {
protected:
    void SetUp() override
    {
        ShowTest::SetUp();
        // Base descendants: F, F at twice the size, F at three times.
        ASSERT_EQ(run("/F FontDirectory /F get def /F2 F 2 scalefont def /F3 F 3 scalefont def").error,
                  "");
    }

    // Defines the composite font /C from the entries given (FontType,
    // FontMatrix added) and makes it current.
    GraphicsRun compose(const std::string& entries)
    {
        std::string text = "/C << /FontType 0 /FontMatrix [1 0 0 1 0 0] " + entries + " >> definefont setfont";
        return run(text.c_str());
    }

    // Shows the string from 0 0: the codes produced and the end point.
    std::pair<Codes, std::string> show(const char* hex)
    {
        forget();
        glyphCachePurgeAll();
        std::string text = std::string("0 0 moveto <") + hex + "> show currentpoint";
        GraphicsRun r = run(text.c_str());
        return {s().produced, r.error.empty() ? r.stack : "error " + r.error};
    }
};

TEST_F(CompositeTest, EveryMappingTypeReachesItsDescendantAndCode)
{
    // Codes carry the level's prefix: the font number shifted by 8 (by 7
    // under 1/7 and 9/7 mappings).  Advances tell the descendant: F 10,
    // F2 20, F3 30.
    const struct {
        const char* font;
        const char* string;
        Codes codes;
        const char* end;
    } cases[] = {
        {"/FMapType 2 /Encoding [2 0 1] /FDepVector [F F2 F3]", "0041 0141 0241", {0x41, 0x141, 0x241}, "60.0 0.0"},
        {"/FMapType 4 /Encoding [1 2] /FDepVector [F F2 F3]", "41 C1 42", {0x41, 0xC1, 0x42}, "70.0 0.0"},
        {"/FMapType 5 /Encoding [0 1 2] /FDepVector [F F2 F3]", "0041 00C1 0141", {0x41, 0xC1, 0x141}, "60.0 0.0"},
        // Escape: the descendant stays selected until the next escape.
        {"/FMapType 3 /EscChar 255 /Encoding [0 1 2] /FDepVector [F F2 F3]", "41 FF02 4142 FF01 41",
         {0x41, 0x241, 0x242, 0x141},
         "90.0 0.0"},
        // Double escape: two escapes and a byte select font 256 + byte.
        {"/FMapType 7 /EscChar 255 /Encoding [0 1 2 1 255 {pop 0} for 2] /FDepVector [F F2 F3]",
         "41 FF01 41 FFFF00 41",
         {0x41, 0x141, 0x10041},
         "60.0 0.0"},
        // Shift: shift-out selects font 1, shift-in font 0.
        {"/FMapType 8 /Encoding [0 2] /FDepVector [F F2 F3]", "41 0E 4142 0F 41", {0x41, 0x141, 0x142},
         "80.0 0.0"},
        // SubsVector: two-byte codes, the first 0x100 to font 0, the next
        // 0x80 to font 1, the rest to font 2, each reduced by the ranges
        // before it.
        {"/FMapType 6 /SubsVector <01 0100 0080> /Encoding [0 1 2] /FDepVector [F F2 F3]", "0041 0141 01C1",
         {0x41, 0x141, 0x241},
         "60.0 0.0"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(compose(c.font).error, "") << c.font;
        auto [codes, end] = show(c.string);
        EXPECT_EQ(codes, c.codes) << c.font;
        EXPECT_EQ(end, c.end) << c.font;
    }
}

TEST_F(CompositeTest, TruncatedCodesAndMissingFontsRaiseRangecheck)
{
    const struct {
        const char* font;
        const char* string;
    } cases[] = {
        {"/FMapType 2 /Encoding [0 1] /FDepVector [F F2]", "0041 0141 00"},
        {"/FMapType 2 /Encoding [0 1] /FDepVector [F F2]", "0241"},
        {"/FMapType 5 /Encoding [0 1] /FDepVector [F F2]", "01"},
        {"/FMapType 3 /EscChar 255 /Encoding [0 1] /FDepVector [F F2]", "41 FF"},
        {"/FMapType 6 /SubsVector <01 0100> /Encoding [0 1] /FDepVector [F F2]", "0041 01"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(compose(c.font).error, "") << c.font;
        EXPECT_EQ(show(c.string).second, "error rangecheck") << c.font << " " << c.string;
    }
}

TEST_F(CompositeTest, AnEscapeInsideADescendantReturnsToTheEscapeMappedAncestor)
{
    // Root: escape-mapped over F and an 8/8 font; the 8/8 level sees the
    // escape byte and hands it back to the root.
    ASSERT_EQ(run("/M << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1] /FDepVector [F F2] >> "
                  "definefont pop")
                  .error,
              "");
    ASSERT_EQ(compose("/FMapType 3 /EscChar 255 /Encoding [0 1] /FDepVector [F FontDirectory /M get]").error, "");
    auto [codes, end] = show("FF01 0141 FF00 41");
    // A code carries the prefix of its own level.
    EXPECT_EQ(codes, (Codes{0x141, 0x41}));
    EXPECT_EQ(end, "30.0 0.0");
}

// A CMap compiled into /T and a CIDFontType 1 font /CF whose BuildGlyph
// appends each CID to /cids and advances by 500 units (5 pixels at 10).
class CMapShowTest : public CompositeTest {
protected:
    void SetUp() override
    {
        CompositeTest::SetUp();
        ASSERT_EQ(run("userdict /cids [] put "
                      "/CF << /CIDFontType 1 /CIDFontName /CF /FontMatrix [0.001 0 0 0.001 0 0] "
                      "/FontBBox [0 0 1000 1000] /CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> "
                      "/BuildGlyph { exch pop userdict begin cids length 1 add array dup 0 cids putinterval "
                      "dup dup length 1 sub 4 -1 roll put /cids exch def end "
                      "500 0 0 0 500 500 setcachedevice } >> /CIDFont defineresource pop")
                      .error,
                  "");
    }

    GraphicsRun cmap(const std::string& body) { return run(cmapfixture::cmapText("T", body).c_str()); }

    // Makes /K, the CMap font over the descendants, current at size 10.
    GraphicsRun cmapFont(const char* descendants, const char* encoding = "[0 1 2]")
    {
        std::string text = std::string("/K << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /T /CMap "
                                       "findresource /Encoding ") +
                           encoding + " /FDepVector [" + descendants + "] >> definefont 10 scalefont setfont";
        return run(text.c_str());
    }

    std::string cidsShown(const char* hex)
    {
        run("userdict /cids [] put");
        glyphCachePurgeAll();
        std::string text = std::string("0 0 moveto <") + hex + "> show currentpoint";
        GraphicsRun r = run(text.c_str());
        if (!r.error.empty())
            return "error " + r.error;
        return run("cids").stack + " | " + r.stack;
    }
};

TEST_F(CMapShowTest, TwoByteCodesShowAsCIDsWithNotdefRanges)
{
    ASSERT_EQ(cmap("2 begincodespacerange <00> <80> <8140> <FEFE> endcodespacerange "
                   "2 begincidrange <20> <7E> 1 <8140> <817E> 633 endcidrange "
                   "1 beginnotdefrange <8240> <82FF> 9 endnotdefrange")
                  .error,
              "");
    ASSERT_EQ(cmapFont("/CF /CIDFont findresource", "[0]").error, "");
    EXPECT_EQ(cidsShown("8140 41 8142"), "[633 34 635] | 15.0 0.0");
    // A notdef range gives its CID; a code in no range CID 0; an unmapped
    // code in the one-byte codespace takes one byte.
    EXPECT_EQ(cidsShown("8250 8341"), "[9 0] | 10.0 0.0");
    EXPECT_EQ(cidsShown("7F 41"), "[0 34] | 10.0 0.0");
    // A two-byte code cut short by the string's end.
    EXPECT_EQ(cidsShown("41 81"), "error rangecheck");
    // stringwidth decodes alike.
    EXPECT_EQ(run("<8140 41> stringwidth").stack, "10.0 0.0");
}

TEST_F(CMapShowTest, UsefontSelectsTheDescendantAndByteCodesReachBaseFonts)
{
    ASSERT_EQ(cmap("1 begincodespacerange <0000> <FFFF> endcodespacerange "
                   "1 begincidrange <0000> <00FF> 0 endcidrange "
                   "1 usefont 1 beginbfrange <0100> <01FF> <00> endbfrange "
                   "2 usefont 1 beginbfchar <0241> <61> endbfchar")
                  .error,
              "");
    ASSERT_EQ(cmapFont("/CF /CIDFont findresource F F2").error, "");
    forget();
    glyphCachePurgeAll();
    run("userdict /cids [] put");
    // F advances 10 units, F2 20, at size 10.
    ASSERT_EQ(run("0 0 moveto <0007 0141 0241> show currentpoint").stack, "305.0 0.0");
    EXPECT_EQ(run("cids").stack, "[7]");
    // The base fonts see the new codes behind their level's prefix.
    EXPECT_EQ(s().produced, (Codes{0x141, 0x261}));
}

TEST_F(CMapShowTest, ALongerByteCodeIsReadByACompositeDescendant)
{
    // 41 and 42 become the two-byte codes 0141 and 0142, which the 8/8
    // descendant reads as font 1 (F2) and code; a one-byte code left over
    // for an 8/8 font is too short.
    ASSERT_EQ(cmap("1 begincodespacerange <00> <FF> endcodespacerange "
                   "2 beginbfrange <41> <42> <0141> <43> <43> <01> endbfrange")
                  .error,
              "");
    ASSERT_EQ(run("/M << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1] /FDepVector [F F2] >> "
                  "definefont pop")
                  .error,
              "");
    ASSERT_EQ(cmapFont("/M findfont", "[0]").error, "");
    forget();
    glyphCachePurgeAll();
    EXPECT_EQ(run("0 0 moveto <4142> show currentpoint").stack, "400.0 0.0");
    EXPECT_EQ(s().produced, (Codes{0x141, 0x142}));
    EXPECT_EQ(run("0 0 moveto <43> show").error, "rangecheck");
}

TEST_F(CMapShowTest, ForgedMapsAndSelfContainingHierarchiesEndInErrors)
{
    ASSERT_EQ(cmap("1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <00> <FF> 1 endcidrange")
                  .error,
              "");
    // definefont refuses a forged map (a header index past the array).
    ASSERT_EQ(run("/T /CMap findresource dup length dict copy dup /DecodeMap get dup length array copy "
                  "dup dup 0 get dup length string copy dup 8 <000000FF> putinterval 0 exch put "
                  "1 index exch /DecodeMap exch put /Forged exch /CMap defineresource pop")
                  .error,
              "");
    EXPECT_EQ(run("/K << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /Forged /CMap findresource "
                  "/Encoding [0] /FDepVector [/CF /CIDFont findresource] >> definefont")
                  .error,
              "invalidfont");
    // A map forged after definefont: the decoder reads only inside its
    // strings and the show ends with invalidfont.
    ASSERT_EQ(cmapFont("/CF /CIDFont findresource", "[0]").error, "");
    ASSERT_EQ(run("/T /CMap findresource /DecodeMap get 1 get 18 <E0> putinterval").error, "");
    ASSERT_EQ(run("/T /CMap findresource /DecodeMap get 0 get 8 <00000009> putinterval").error, "");
    EXPECT_EQ(cidsShown("41"), "error invalidfont");

    // An FDepVector made to hold its own font.
    ASSERT_EQ(compose("/FMapType 2 /Encoding [0 1] /FDepVector [F F2]").error, "");
    ASSERT_EQ(run("/C findfont /FDepVector get 1 /C findfont put").error, "");
    EXPECT_EQ(run("/C findfont 2 scalefont").error, "invalidfont");
    EXPECT_EQ(run("/C findfont 3 scalefont setfont").error, "invalidfont");
    // The current font's own FDepVector made to hold it: the show descends
    // no deeper than its font stack.
    ASSERT_EQ(compose("/FMapType 2 /Encoding [0 1] /FDepVector [F F2]").error, "");
    ASSERT_EQ(run("currentfont /FDepVector get 1 currentfont put").error, "");
    EXPECT_EQ(show("0041 01010101010101010141").second, "error invalidfont");
    // A descendant that cannot be made (no longer a font) ends the show.
    ASSERT_EQ(compose("/FMapType 2 /Encoding [0 1] /FDepVector [F F2]").error, "");
    ASSERT_EQ(run("currentfont /FDepVector get 1 << >> put").error, "");
    EXPECT_EQ(show("0041 0141").second, "error invalidfont");

    // The next show runs.
    ASSERT_EQ(run("/F findfont setfont").error, "");
    EXPECT_EQ(show("4142").second, "20.0 0.0");
}

} // namespace
} // namespace compositeTest
