// Type 1 fonts in shows: Times-Roman's glyphs built through glyph
// production when the glyph cache misses, placed as the marks the engine
// made, advanced by their AFM widths.
#include <filesystem>

#include "showFixture.h"
#include "type1Own.h"

namespace type1ShowTest {
namespace {

const char* kTimes = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";

class Type1Show : public ShowTest {
protected:
    void SetUp() override
    {
        ShowTest::SetUp();
        if (!std::filesystem::exists(kTimes))
            GTEST_SKIP() << "fonts-urw-base35 is not installed";
        OwnFont times(kTimes);
        ASSERT_TRUE(times.ok());
        std::string definition = times.definition("NimbusRoman-Regular", {"A", "g", "Aacute", "acute", "ampersand"});
        ASSERT_EQ(run(definition.c_str()), ok(""));
    }
};

TEST_F(Type1Show, StringwidthIsTheSumOfTheAfmWidths)
{
    // A 722, g 500, ampersand 778.
    struct Case {
        const char* text;
        double width;
    };
    const Case cases[] = {{"(A)", 722}, {"(Ag)", 1222}, {"(&g)", 1278}, {"(AgA&)", 2722}};
    for (const Case& c : cases) {
        // Within 0.01 a character.
        std::string tolerance = std::to_string(0.01 * double(std::strlen(c.text) - 2));
        std::string program = std::string("/NimbusRoman-Regular findfont 12 scalefont setfont ") + c.text +
                              " stringwidth exch " + std::to_string(c.width * 12 / 1000) + " sub abs " + tolerance +
                              " lt exch 0 eq";
        EXPECT_EQ(run(program.c_str()), ok("true true")) << c.text;
    }
}

TEST_F(Type1Show, GlyphsArePlacedAsTheirMarks)
{
    // 722 + 500 + 722 units at 50 pixels an em.
    ASSERT_EQ(run("/NimbusRoman-Regular findfont 50 scalefont setfont 100 100 moveto (AgA) show currentpoint "
                  "100 sub exch 197.2 sub abs 0.05 lt"),
              ok("0.0 true"));
    // Three marks, the second A from the glyph cache: two glyphs produced.
    ASSERT_EQ(s().placed.size(), 3u);
    EXPECT_EQ(s().placed[0].w, s().placed[2].w);
    EXPECT_EQ(s().placed[0].h, s().placed[2].h);
    EXPECT_EQ(s().placed[2].x - s().placed[0].x, 61); // 722 + 500 units at 50 pixels, rounded
    EXPECT_GT(s().placed[1].x, s().placed[0].x);
    // The A stands on the baseline: its mark ends at the origin's row.
    EXPECT_LE(s().placed[0].y, 100);
    EXPECT_GE(s().placed[0].y + s().placed[0].h, 99);
}

} // namespace
} // namespace type1ShowTest
