// makefont and scalefont: shared derived fonts, cumulative matrices, the
// keys of a derived font, composite fonts and restore.
#include "fontsFixture.h"

namespace makeFontTest {
namespace {

// Each test starts with a Type 3 font F registered in FontDirectory and derives fonts from it in
// short PostScript programs, comparing the printed results. Because eq on dictionaries compares
// identity and not contents, "true" means that a derivation handed back the very same font
// dictionary.
class MakeFont : public FontsTest {
protected:
    void SetUp() override
    {
        FontsTest::SetUp();
        ASSERT_EQ(result("/F << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                         "/Encoding [/a] /BuildChar {pop pop} /UniqueID 5 >> definefont pop"),
                  "");
    }
};

TEST_F(MakeFont, SameFontAndMatrixGiveTheSameFont)
{
    const std::string f = "FontDirectory /F get ";
    EXPECT_EQ(result(f + "[2 0 0 2 0 0] makefont " + f + "[2 0 0 2 0 0] makefont eq"), "true");
    // The matrices multiply, 2 x 3 = 6, so scaling in two steps must end at the dictionary that
    // one step from F gives.
    EXPECT_EQ(result(f + "2 scalefont 3 scalefont " + f + "6 scalefont eq"), "true");
    EXPECT_EQ(result(f + "2 scalefont " + f + "3 scalefont eq"), "false");
    // Translations hash alike and are told apart.
    EXPECT_EQ(result(f + "[2 0 0 2 5 0] makefont " + f + "[2 0 0 2 6 0] makefont eq"), "false");
    // FontMatrix takes the scale in (0.001 x 2 = 0.002), while ScaleMatrix holds the scale alone.
    EXPECT_EQ(result(f + "2 scalefont dup /FontMatrix get exch /ScaleMatrix get"),
              "[0.002 0.0 0.0 0.002 0.0 0.0] [2.0 0.0 0.0 2.0 0.0 0.0]");
    EXPECT_EQ(result(f + "2 scalefont dup /OrigFont get " + f + "eq exch /FID get " + f + "/FID get eq"),
              "true true");
    EXPECT_EQ(result("<< /FontType 3 >> 2 scalefont"), "error invalidfont");
    EXPECT_EQ(result(f + "[1 2 3] makefont"), "error rangecheck");
}

TEST_F(MakeFont, ACompositeFontDerivesItsCompositeDescendants)
{
    ASSERT_EQ(result("/C << /FontType 0 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /FMapType 2 "
                     "/FDepVector [FontDirectory /F get] >> definefont pop "
                     "/P << /FontType 0 /FontMatrix [1 0 0 1 0 0] /Encoding [0 1] /FMapType 2 "
                     "/FDepVector [FontDirectory /F get FontDirectory /C get] >> definefont pop"),
              "");
    // Descendant 0, a base font, stays F itself; descendant 1, composite, becomes a new dictionary
    // with the scale in its own matrix, 1 x 3 = 3.
    EXPECT_EQ(result("FontDirectory /P get 3 scalefont /FDepVector get dup 0 get FontDirectory /F get eq "
                     "exch 1 get dup FontDirectory /C get eq exch /FontMatrix get"),
              "true false [3.0 0.0 0.0 3.0 0.0 0.0]");
    // definefont of a scaled composite font takes derived descendants too.
    EXPECT_EQ(result("/Q << /FontType 0 /FontMatrix [2 0 0 2 0 0] /Encoding [0] /FMapType 2 "
                     "/FDepVector [FontDirectory /C get] >> definefont /FDepVector get 0 get FontDirectory /C get eq"),
              "false");
}

TEST_F(MakeFont, ARestoreDropsTheDerivedFontsItDiscards)
{
    std::uint32_t before = makeFontCache()->count;
    // The derived font is made after the save, so restore discards its dictionary; a cache entry
    // kept past that would refer to reclaimed memory.
    ASSERT_EQ(result("save FontDirectory /F get 7 scalefont pop restore"), "");
    EXPECT_EQ(makeFontCache()->count, before);
    // Asking for size 7 again must build a new font, which adds exactly one entry.
    EXPECT_EQ(result("FontDirectory /F get 7 scalefont /FontMatrix get"), "[0.007 0.0 0.0 0.007 0.0 0.0]");
    EXPECT_EQ(makeFontCache()->count, before + 1);
}

} // namespace
} // namespace makeFontTest
