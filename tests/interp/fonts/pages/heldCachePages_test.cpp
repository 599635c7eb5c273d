// A font cache filled with entries a job still holds, and then one more:
// the job prints the page it prints when it needs no room in that cache (or
// with the cache's limit raised), and the plain job after it prints its page
// alone.  One row per cache: the make-font cache (800 gstate objects, each
// of the font at another size), the ready-font cache (each of the font
// under another CTM, its ready font found), the encoding cache (900 fonts of
// their own Encoding), selectfont, the glyph cache (more glyphs on the page
// than the smallest cache holds), the glyph-name table (eight fonts of 256
// names of their own, more than the table holds), the outline cache (no
// room at all), and the font budget made smaller than what the held fonts
// take.  Printed by pstool on a 300 x 300 raster with the Type 42
// fonts of the default disk, and the make-font row on the copier's page too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"
#include "plainPage.h"

namespace heldCachePagesTest {
namespace {

namespace fs = std::filesystem;
using pstoolPages::Page;

// Each cache at its smallest, so that a page fills it.
const char* kSmallest = "<< /MaxFontCache 100000 >> setsystemparams\n";

// The program: fonts held at 800 sizes, then shown.
const char* kHeldSizes =
    "/DejaVuSerif findfont /F exch def\n"
    "/G [ 0 1 799 { /i exch def gsave F 4 i 0.1 mul add scalefont setfont gstate grestore } for ] def\n"
    "0 1 799 { /i exch def G i get setgstate 10 i 0.3 mul moveto (Ag) show } for\n";
const char* kShownSizes = "/DejaVuSerif findfont /F exch def\n"
                          "0 1 799 { /i exch def F 4 i 0.1 mul add scalefont setfont 10 i 0.3 mul moveto (Ag) show } "
                          "for\n";

// T: a Type 3 font of its own Encoding array, whose A and g differ.
const char* kOwnEncoding =
    "/T { << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000]\n"
    "  /Encoding 256 array dup 0 1 255 { /g put dup } for pop dup 65 /A put\n"
    "  /BuildGlyph { exch pop /A eq { 700 0 0 0 600 700 setcachedevice 50 0 500 700 rectfill }\n"
    "    { 500 0 0 0 400 500 setcachedevice 50 0 300 300 rectfill } ifelse } >> } def\n";

// Fonts k of 256 names of their own (names k gives), every glyph a box.
const char* kOwnNames =
    "/names { /k exch def [ 0 1 255 { /c exch def (glyphname_000_000) dup 10 k 3 string cvs putinterval\n"
    "  dup 14 c 3 string cvs putinterval cvn } for ] } def\n"
    "/N { /enc exch def << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding enc\n"
    "  /BuildGlyph { exch pop length 17 eq { 500 0 0 0 400 500 setcachedevice 50 0 300 300 rectfill }\n"
    "  { 500 0 setcharwidth } ifelse } >> } def\n"
    "/s 256 string def 0 1 255 { s exch dup put } for\n";

const char* kGlyphs = "/DejaVuSerif findfont /F exch def\n"
                      "0 1 299 { /i exch def F 3 i 0.05 mul add scalefont setfont i 10 mod 30 mul i 10 idiv 10 mul "
                      "moveto (ABCDEFGHIJKLMNOP) show } for\n";

const char* kOutlines = "/DejaVuSans findfont 7 scalefont setfont 0 1 29 { /i exch def 5 i 9 mul moveto "
                        "(The quick brown fox jumps over) show } for\n";

// F: a Type 3 font of boxes.
const char* kBoxes =
    "/F /Boxes << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat]\n"
    "  /BuildGlyph { pop pop 600 0 0 0 500 500 setcachedevice 50 50 400 400 rectfill } >> definefont def\n";

struct Row {
    const char* cache;
    std::string job;        // fills the cache with held entries, then one more
    std::string equivalent; // the same page needing no room (or more room)
};

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {"make-font", kHeldSizes, kShownSizes},
        {"ready-font",
         std::string(kSmallest) +
             "/DejaVuSerif findfont 9 scalefont /F exch def\n"
             "/G [ 0 1 1499 { /i exch def gsave F setfont i 0.001 mul 1 add dup scale (A) stringwidth pop pop "
             "gstate grestore } for ] def\n"
             "0 1 1499 { /i exch def G i get setgstate i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show } for\n",
         std::string(kSmallest) +
             "/DejaVuSerif findfont 9 scalefont /F exch def\n"
             "0 1 1499 { /i exch def gsave F setfont i 0.001 mul 1 add dup scale i 20 mod 14 mul i 20 idiv 3.5 mul "
             "moveto (Ag) show grestore } for\n"},
        {"encoding",
         std::string(kSmallest) + kOwnEncoding +
             "/G [ 0 1 899 { /i exch def gsave i 10 string cvs cvn T definefont 9 scalefont setfont gstate grestore "
             "} for ] def\n"
             "0 1 899 { /i exch def G i get setgstate i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show } for\n",
         std::string(kSmallest) + kOwnEncoding +
             "/F0 T definefont 9 scalefont setfont\n"
             "0 1 899 { /i exch def i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show } for\n"},
        {"selectfont",
         "/G [ 0 1 799 { /i exch def gsave /DejaVuSerif 4 i 0.1 mul add selectfont gstate grestore } for ] def\n"
         "0 1 799 { /i exch def G i get setgstate 10 i 0.3 mul moveto (Ag) show } for\n",
         kShownSizes},
        {"glyph", std::string(kSmallest) + kGlyphs, std::string("<< /MaxFontCache 100000000 >> setsystemparams\n") + kGlyphs},
        {"glyph names",
         std::string(kOwnNames) +
             "0 1 7 { /f exch def f 10 string cvs cvn f names N definefont 1 scalefont setfont 5 f 30 mul 20 add "
             "moveto s show } for\n"
             "/0 findfont 1 scalefont setfont 5 5 moveto s show\n",
         std::string(kOwnNames) +
             "0 1 7 { /f exch def f 10 string cvs cvn 0 names N definefont 1 scalefont setfont 5 f 30 mul 20 add "
             "moveto s show } for\n"
             "/0 findfont 1 scalefont setfont 5 5 moveto s show\n"},
        // More held than the smallest budget holds, then the budget made
        // that small.
        {"font budget",
         std::string(kBoxes) +
             "/S [ 0 1 2999 { /i exch def gsave F 4 i 0.01 mul add scalefont setfont (a) stringwidth pop pop gstate "
             "grestore } for ] def\n" +
             kSmallest + "0 1 2999 { /i exch def S i get setgstate 10 i 0.03 mul moveto (ab) show } for\n",
         std::string(kBoxes) + kSmallest +
             "0 1 2999 { /i exch def F 4 i 0.01 mul add scalefont setfont 10 i 0.03 mul moveto (ab) show } for\n"},
        {"outline", std::string("<< /MaxOutlineCache 0 >> setsystemparams\n") + kOutlines,
         std::string("<< /MaxOutlineCache 65536 >> setsystemparams\n") + kOutlines},
    };
    return table;
}

using fontPages::kPlain;

std::string page(const std::string& body) { return "%!PS\n" + body + "(END) = flush showpage\n"; }

bool inked(const Page& p)
{
    for (std::uint8_t b : p.cmyk)
        if (b)
            return true;
    return false;
}

class HeldCachePages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The disk's resource database and the two fonts' files.
        const fs::path from = fs::path(VZT_DISK) / "pesko";
        for (const char* font : {"fonts/DejaVuSerif.t42", "fonts/DejaVuSans.t42"})
            if (!fs::exists(from / font))
                GTEST_SKIP() << font << " is not on the default disk";
        disk = fs::temp_directory_path() / ("vzt-held-cache-" + std::to_string(::getpid()));
        fs::remove_all(disk);
        fs::create_directories(disk / "pesko" / "fonts");
        for (const char* file : {"PSres.dir", "fonts/DejaVuSerif.t42", "fonts/DejaVuSans.t42"})
            fs::copy_file(from / file, disk / "pesko" / file);
    }
    void TearDown() override
    {
        if (!disk.empty())
            fs::remove_all(disk);
    }
    std::vector<std::vector<Page>> print(const std::string& name, const std::vector<std::string>& jobs,
                                         std::string* log = nullptr)
    {
        return pstoolPages::printJobs(name, jobs, "-d " + disk.string() + " -r pesko/", 300, 300, log);
    }
    fs::path disk;
};

TEST_F(HeldCachePages, EachFontCacheFullOfHeldEntriesPrintsThePageAndTheNextJobItsPageAlone)
{
    const std::vector<Page> alone = print("held-cache-alone", {kPlain})[0];
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_TRUE(inked(alone[0]));
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.cache);
        std::vector<std::vector<Page>> expected = print("held-cache-equivalent", {page(row.equivalent)});
        ASSERT_EQ(expected[0].size(), 1u);
        ASSERT_TRUE(inked(expected[0][0]));
        std::string log;
        std::vector<std::vector<Page>> pages = print("held-cache", {page(row.job), kPlain}, &log);
        EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
        EXPECT_NE(log.find("END"), std::string::npos) << log;
        EXPECT_EQ(pages[0].size(), 1u) << log;
        EXPECT_TRUE(pages[0].size() == 1 && pages[0][0].cmyk == expected[0][0].cmyk)
            << "the page differs from the page needing no room";
        EXPECT_EQ(pages[1].size(), 1u) << log;
        EXPECT_TRUE(pages[1].size() == 1 && pages[1][0].cmyk == alone[0].cmyk)
            << "the plain job's page differs from its page alone";
    }
}

// The program on the copier's page, and the plain job after it.
TEST_F(HeldCachePages, FontsHeldAt800SizesPrintOnTheCopiersPage)
{
    const std::vector<Page> alone = pstoolPages::printOnCopiersPage("held-sizes-alone", VZT_DISK, {kPlain})[0];
    const std::vector<Page> expected =
        pstoolPages::printOnCopiersPage("held-sizes-equivalent", VZT_DISK, {page(kShownSizes)})[0];
    std::string log;
    auto pages = pstoolPages::printOnCopiersPage("held-sizes", VZT_DISK, {page(kHeldSizes), kPlain}, &log);
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].size(), 1u) << log;
    EXPECT_TRUE(pages[0][0].cmyk == expected[0].cmyk) << "the page differs from the page of the fonts shown alone";
    ASSERT_EQ(pages[1].size(), 1u) << log;
    EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk) << "the plain job's page differs from its page alone";
}

} // namespace
} // namespace heldCachePagesTest
