// Text shown in a Pattern colour, with a standard Type 1 font and a Type 42
// font of the default disk: every pixel of the page is the pattern's where
// the same text in black has ink, and no ink elsewhere; the pattern's
// pixels are those of the same pattern filling the whole page.  Tested for
// an uncoloured pattern (its colour given with setcolor) and a coloured one.
#include <cstring>
#include <filesystem>

#include "interp/image/pages/pstoolPages.h"

namespace patternTextTest {
namespace {

namespace fs = std::filesystem;
using pstoolPages::Page;

// The raster: 108 x 36 points at 600 dpi.
constexpr int kPageWidth = 900, kPageHeight = 300;

const char* kPatterns =
    "/Uncoloured << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 6 6] /XStep 6 /YStep 6 "
    "/PaintProc { pop 0 0 3 3 rectfill 3 3 2 2 rectfill } >> matrix makepattern def\n"
    "/Coloured << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 5 5] /XStep 5 /YStep 5 "
    "/PaintProc { pop 0 1 1 0 setcmykcolor 0 0 2.5 5 rectfill 1 0 0 0 setcmykcolor 1 1 3 1.5 rectfill } >> "
    "matrix makepattern def\n";

const char* kText = "/Times-Roman findfont 24 scalefont setfont 4 12 moveto (Hag&W) show "
                    "/DejaVuSans findfont 11 scalefont setfont 70 4 moveto (Wave\\(y\\)) show\n";

class PatternText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The disk's resource database and the two fonts' files.
        const fs::path from = fs::path(VZT_DISK) / "pesko";
        for (const char* font : {"fonts/NimbusRoman-Regular.t1", "fonts/DejaVuSans.t42"})
            if (!fs::exists(from / font))
                GTEST_SKIP() << font << " is not on the default disk";
        disk = fs::temp_directory_path() / ("vzt-pattern-text-" + std::to_string(::getpid()));
        fs::remove_all(disk);
        fs::create_directories(disk / "pesko" / "fonts");
        for (const char* file : {"PSres.dir", "fonts/NimbusRoman-Regular.t1", "fonts/DejaVuSans.t42"})
            fs::copy_file(from / file, disk / "pesko" / file);
    }
    void TearDown() override
    {
        if (!disk.empty())
            fs::remove_all(disk);
    }
    std::vector<Page> print(const std::vector<std::string>& bodies)
    {
        std::vector<std::string> jobs;
        for (const std::string& body : bodies)
            jobs.push_back(std::string(kPatterns) + body + "showpage\n");
        std::vector<std::vector<Page>> pages =
            pstoolPages::printJobs("pattern-text", jobs, "-d " + disk.string() + " -r pesko/", kPageWidth,
                                   kPageHeight);
        std::vector<Page> first;
        for (std::vector<Page>& p : pages) {
            EXPECT_EQ(p.size(), 1u);
            first.push_back(p.empty() ? Page{} : p[0]);
        }
        return first;
    }
    fs::path disk;
};

bool inked(const std::uint8_t* p) { return p[0] || p[1] || p[2] || p[3]; }

TEST_F(PatternText, TextInAPatternColourIsThePatternWhereTheTextHasInk)
{
    const std::string black = "0 0 0 1 setcmykcolor ";
    struct Case {
        const char* name;
        const char* colour;
    };
    const Case cases[] = {
        {"uncoloured", "[/Pattern /DeviceCMYK] setcolorspace 0.2 0.7 0 0.1 Uncoloured setcolor "},
        {"coloured", "Coloured setpattern "},
    };
    for (const Case& c : cases) {
        std::vector<Page> pages =
            print({black + kText, std::string(c.colour) + kText, std::string(c.colour) + "0 0 108 36 rectfill "});
        ASSERT_EQ(pages.size(), 3u) << c.name;
        const Page &mask = pages[0], &text = pages[1], &fill = pages[2];
        ASSERT_EQ(text.width, kPageWidth) << c.name;
        ASSERT_EQ(mask.width, text.width);
        ASSERT_EQ(fill.width, text.width);
        int differing = 0, patternInk = 0, patternHoles = 0;
        for (int y = 0; y < text.height; ++y)
            for (int x = 0; x < text.width; ++x) {
                const bool inside = inked(mask.at(x, y));
                const std::uint8_t white[4] = {0, 0, 0, 0};
                const std::uint8_t* want = inside ? fill.at(x, y) : white;
                if (std::memcmp(text.at(x, y), want, 4) != 0 && ++differing <= 5)
                    ADD_FAILURE() << c.name << ": pixel " << x << "," << y << (inside ? " inside" : " outside")
                                  << " the text is " << pstoolPages::hex(std::vector<std::uint8_t>(text.at(x, y), text.at(x, y) + 4))
                                  << ", wanted " << pstoolPages::hex(std::vector<std::uint8_t>(want, want + 4));
                if (inside)
                    ++(inked(fill.at(x, y)) ? patternInk : patternHoles);
            }
        EXPECT_EQ(differing, 0) << c.name;
        // Both the pattern's ink and its gaps show inside the glyphs.
        EXPECT_GT(patternInk, 1000) << c.name;
        EXPECT_GT(patternHoles, 1000) << c.name;
    }
}

} // namespace
} // namespace patternTextTest
