// selectfont and its cache over the booted interpreter: a remembered
// selection skips the lookup, a definefont of the key is seen, selections
// that findfont resolved are not remembered, scale and matrix keys.
#include "showFixture.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/selectFont.h"

namespace selectFontTest {
namespace {

class SelectFont : public ShowTest {
protected:
    std::uint32_t entries() { return selectFontCache()->count; }
};

TEST_F(SelectFont, ARepeatedSelectionSkipsTheLookupAndSeesARedefinition)
{
    EXPECT_EQ(run("/F 10 selectfont currentfont /FontMatrix get rootfont /FontMatrix get eq"), ok("true"));
    EXPECT_EQ(run("currentfont /FontMatrix get"), ok("[10.0 0.0 0.0 10.0 0.0 0.0]"));
    EXPECT_EQ(entries(), 1u);
    // Taken out of FontDirectory behind the cache's back: the second
    // selection does not look the name up.
    PSObject local, global;
    fontDirectoriesGet(&local, &global);
    PSObject key = literal("F"), font;
    ASSERT_TRUE(dictGetNoCheck(local, key, &font));
    dictUndefNoCheck(local, key);
    EXPECT_EQ(run("/F 10 selectfont currentfont /FontMatrix get 0 get"), ok("10.0"));
    dictPutNoCheck(local, key, font);
    // A definefont of the key drops its entries: the new font is found.
    EXPECT_EQ(run("/F << /FontType 77 /FontMatrix [2 0 0 2 0 0] /FontBBox [0 0 1 1] /Encoding StandardEncoding >> "
                  "definefont pop /F 10 selectfont currentfont /FontMatrix get 0 get"),
              ok("20.0"));
    // Undefined, it is found no more: what findfont does then ends the
    // selection.
    ASSERT_EQ(run("/findfont { pop nosuchfont } def"), ok(""));
    EXPECT_EQ(run("/F undefinefont /F 10 selectfont").error, "undefined");
}

TEST_F(SelectFont, FindfontSelectionsAreNotRemembered)
{
    ASSERT_EQ(run("/calls [0] def /findfont { pop calls 0 2 copy get 1 add put FontDirectory /F get } def"), ok(""));
    ASSERT_EQ(run("/Nowhere 12 selectfont /Nowhere 12 selectfont calls 0 get currentfont /FontMatrix get 0 get"),
              ok("2 12.0"));
    // Its error ends selectfont with the size operand back on the stack.
    EXPECT_EQ(run("/findfont { pop nosuchname } def /Nowhere 12 selectfont").error, "undefined");
    EXPECT_EQ(run("(F) (x) selectfont").error, "typecheck");
}

TEST_F(SelectFont, ScaleAndMatrixKeys)
{
    // A matrix equal to a remembered scale finds it; a scale does not find
    // a remembered matrix.
    ASSERT_EQ(run("/F 12 selectfont /F [12 0 0 12 0 0] selectfont"), ok(""));
    EXPECT_EQ(entries(), 1u);
    ASSERT_EQ(run("/F [13 0 0 13 0 0] selectfont /F 13 selectfont"), ok(""));
    EXPECT_EQ(entries(), 3u);
    EXPECT_EQ(run("/F [1 0 0 2 0 0] selectfont currentfont /FontMatrix get"), ok("[1.0 0.0 0.0 2.0 0.0 0.0]"));
}

TEST_F(SelectFont, AGlobalFontSelectedLocallyIsStoredInFontDirectory)
{
    ASSERT_EQ(run("true setglobal /GF << /FontType 77 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] "
                  "/Encoding StandardEncoding >> definefont pop false setglobal"),
              ok(""));
    PSObject local, global;
    fontDirectoriesGet(&local, &global);
    dictUndefNoCheck(local, literal("GF"));
    EXPECT_EQ(run("/GF 5 selectfont FontDirectory /GF known"), ok("true"));
    // A local font is not found from global allocation: the global
    // directory lacks it, findfont resolves it and nothing is remembered.
    ASSERT_EQ(run("/F 5 selectfont"), ok(""));
    std::uint32_t before = entries();
    ASSERT_EQ(run("/findfont { pop FontDirectory /F get } def true setglobal /F 5 selectfont false setglobal"),
              ok(""));
    EXPECT_EQ(entries(), before);
    // Selecting the current font again changes nothing.
    EXPECT_EQ(run("/GF 5 selectfont currentfont /GF 5 selectfont currentfont eq"), ok("true"));
}

} // namespace
} // namespace selectFontTest
