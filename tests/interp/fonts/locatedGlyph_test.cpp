// Built-in BuildChar: a FontType 3 font whose BuildChar is @cshowbuildchar
// finds each glyph's program through its locator, in a file on the disk
// or in strings, and runs it with its source's procedure; a file name the
// job gives stays inside the font folders.
#include "fontFilesFixture.h"

namespace locatedGlyphTest {
namespace {

class LocatedGlyphs : public FontFilesTest {
protected:
    void SetUp() override
    {
        FontFilesTest::SetUp();
        PSObject op;
        ASSERT_TRUE(
            dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal("@cshowbuildchar"), &op));
        dictPutNoCheck(vm.sharedRoot->systemdict, literal("@cshowbuildchar"), op);
        put("fonts/glyphs.bin", "0123456789abcdef");
        // The glyph procedure: a box as wide as the program is long (100
        // units a byte).
        ASSERT_EQ(run("/BoxProc { pop length 100 mul exch pop exch pop dup 0 0 0 4 index 500 setcachedevice "
                      "0 0 3 -1 roll 500 rectfill } def"),
                  ok(""));
    }

    // A font of three glyphs: A (file, 3 bytes at 5), B (strings, 4 bytes at
    // 2 of the second string), C (a source made by a procedure: file, 2
    // bytes at 0); `file` names the first source's file.
    static std::string font(const char* name, const std::string& file, const char* table = nullptr)
    {
        const std::string locators = table ? table : "<000000050003 0101000200 04 020000000002>";
        return std::string("/") + name +
               " 10 dict begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def "
               "/Encoding StandardEncoding def /BuildChar /@cshowbuildchar load def "
               "/CharStrings << /.notdef 0 /A 0 /B 1 /C 2 >> def /CharStoreRecord " +
               locators + " def /PartSources [ << /Data (" + file +
               ") /Private << /RunInt /BoxProc >> >> << /Data [ (xx) (..BBBB..) ] /Private << /RunInt /BoxProc >> "
               ">> { << /Data (fonts/glyphs.bin) /Private << /RunInt /BoxProc >> >> } ] def "
               "currentdict end definefont pop";
    }
};

TEST_F(LocatedGlyphs, ProgramsComeFromFilesAndStrings)
{
    ASSERT_EQ(run(font("L", "fonts/glyphs.bin").c_str()), ok(""));
    const struct {
        const char* text;
        const char* width;
    } cases[] = {{"(A)", "3.0"}, {"(B)", "4.0"}, {"(C)", "2.0"}, {"(ABCA)", "12.0"}};
    for (const auto& c : cases)
        EXPECT_EQ(run((std::string("/L findfont 10 scalefont setfont ") + c.text + " stringwidth pop").c_str()),
                  ok(c.width))
            << c.text;
    // The source made by its procedure took its place in the array.
    EXPECT_EQ(run("/L findfont /PartSources get 2 get type"), ok("dicttype"));
}

TEST_F(LocatedGlyphs, FileNamesStayInTheFontFolders)
{
    put("secret.bin", "0123456789");
    const char* const names[] = {"/etc/passwd", "../secret.bin", "fonts/../../secret.bin", "%os%/etc/passwd",
                                 "C:secret.bin"};
    for (const char* name : names) {
        ASSERT_EQ(run(font("Bad", name).c_str()), ok("")) << name;
        EXPECT_EQ(run("/Bad findfont 10 scalefont setfont (A) stringwidth").error, "invalidfont") << name;
    }
    // The next job runs.
    ASSERT_EQ(run(font("L", "fonts/glyphs.bin").c_str()), ok(""));
    EXPECT_EQ(run("/L findfont 10 scalefont setfont (A) stringwidth pop"), ok("3.0"));
}

TEST_F(LocatedGlyphs, BrokenLocatorsAreInvalidfont)
{
    // A locator table of 11 bytes holds one locator; a program past its file;
    // a string offset past its string.
    const char* const tables[] = {"<000000050003 0101000200>", "<000000FF0003 0101000200 04 020000000002>",
                                  "<000000050003 01010007000 4 020000000002>"};
    const char* const texts[] = {"(B)", "(A)", "(B)"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = "Bad" + std::to_string(i);
        ASSERT_EQ(run(font(name.c_str(), "fonts/glyphs.bin", tables[i]).c_str()), ok("")) << i;
        EXPECT_EQ(run(("/" + name + " findfont 10 scalefont setfont " + texts[i] + " stringwidth").c_str()).error,
                  "invalidfont")
            << i;
    }
}

TEST_F(LocatedGlyphs, BuiltInBuildCharOutsideAGlyphAndVerticalMetrics)
{
    EXPECT_EQ(run("currentfont 65 @cshowbuildchar").error, "undefined");
    PSObject op;
    ASSERT_TRUE(dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal("@verticalmetrics"), &op));
    dictPutNoCheck(vm.sharedRoot->systemdict, literal("@verticalmetrics"), op);
    EXPECT_EQ(run("1000 1 2 3 4 @verticalmetrics"), ok("0.0 -1000.0 500.0 880.0"));
}

} // namespace
} // namespace locatedGlyphTest
