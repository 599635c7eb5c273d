// Forms and coloured patterns paint in their colours on the page pstool
// prints: a form in the colour current when it is executed, a coloured
// pattern in the colour current when it was made, and a colour read back
// after nulldevice is the colour set before it.  Each square comes out as
// the same square filled plainly in that colour, the forms and patterns
// through their caches or painted directly, on a small raster and on the
// copier's page of the default disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace colouredFormPagesTest {
namespace {

using pstoolPages::Page;

// Two rows of four squares of 10 points: 25 % gray, red, green and blue.
const char* const kPlain = "0 1 1 { 18 mul /y exch def\n"
                           "  0.25 setgray 2 y 2 add 10 10 rectfill\n"
                           "  1 0 0 setrgbcolor 14 y 2 add 10 10 rectfill\n"
                           "  0 1 0 setrgbcolor 26 y 2 add 10 10 rectfill\n"
                           "  0 0 1 setrgbcolor 38 y 2 add 10 10 rectfill\n"
                           "} for showpage\n";

// The same squares: a form (whose PaintProc only fills) in gray and then
// in red, a coloured pattern made while the colour was green painted in
// blue, and the colour nulldevice answers after blue was set.  The first
// row through the form and pattern caches, the second, with new ones,
// painted directly.
const char* const kPainted =
    "/row { /y exch def\n"
    "  /square << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 10 10 rectfill } >> def\n"
    "  0 1 0 setrgbcolor\n"
    "  /tiles << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4\n"
    "    /PaintProc { pop 0 0 4 4 rectfill } >> matrix makepattern def\n"
    "  0.25 setgray gsave 2 y 2 add translate square execform grestore\n"
    "  1 0 0 setrgbcolor gsave 14 y 2 add translate square execform grestore\n"
    "  0 0 1 setrgbcolor tiles setpattern 26 y 2 add 10 10 rectfill\n"
    "  0 0 1 setrgbcolor gsave nulldevice currentrgbcolor grestore 0 setgray setrgbcolor 38 y 2 add 10 10 rectfill\n"
    "} def\n"
    "0 row << /MaxFormItem 0 /MaxPatternItem 0 >> setuserparams 18 row showpage\n";

std::map<std::string, int> inks(const Page& p)
{
    std::map<std::string, int> counts;
    for (std::int32_t y = 0; y < p.height; ++y)
        for (std::int32_t x = 0; x < p.width; ++x) {
            const std::uint8_t* px = p.at(x, y);
            counts[pstoolPages::hex({px[0], px[1], px[2], px[3]})] += 1;
        }
    return counts;
}

// The plain squares and the painted ones: the same page.
void expectAsPlain(const char* what, const std::vector<std::vector<Page>>& pages)
{
    ASSERT_EQ(pages.size(), 2u) << what;
    ASSERT_EQ(pages[0].size(), 1u) << what << ", the plain squares";
    ASSERT_EQ(pages[1].size(), 1u) << what << ", the painted squares";
    EXPECT_TRUE(pages[1][0].cmyk == pages[0][0].cmyk) << what << ": the painted squares differ from the plain ones";
}

TEST(ColouredFormPages, FormsPatternsAndNulldeviceKeepTheirColours)
{
    const auto pages = pstoolPages::printJobs("coloured-forms", {kPlain, kPainted}, "", 480, 360);
    expectAsPlain("small raster", pages);
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].size(), 1u);
    // 10 points are 83 or 84 pixels at 600 dpi: two squares of each ink,
    // nothing black.
    const auto counts = inks(pages[0][0]);
    for (const char* ink : {"<000000bf>", "<00ffff00>", "<ff00ff00>", "<ffff0000>"}) {
        ASSERT_TRUE(counts.count(ink)) << ink;
        EXPECT_GE(counts.at(ink), 2 * 83 * 83) << ink;
        EXPECT_LE(counts.at(ink), 2 * 84 * 84) << ink;
    }
    EXPECT_EQ(counts.size(), 5u);
}

TEST(ColouredFormPages, OnTheCopiersPage)
{
    const auto pages = pstoolPages::printOnCopiersPage("coloured-forms-copier", VZT_DISK, {kPlain, kPainted});
    expectAsPlain("the copier's page", pages);
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].size(), 1u);
    EXPECT_EQ(pages[0][0].width, 4925);
    // The squares have four inks besides the paper's.
    EXPECT_GE(inks(pages[0][0]).size(), 5u);
}

} // namespace
} // namespace colouredFormPagesTest
