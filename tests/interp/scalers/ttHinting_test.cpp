// Hinted TrueType outlines against FreeType's v35 interpreter (the oracle;
// its public interface only): at 12, 16 and 24 pixels an em, every glyph
// of DejaVu Sans has FreeType's hinted points, but for the glyphs listed
// in ttHintingDifferences.txt, each under the first of these rules found
// to make it differ (the rules are this interpreter's; the glyph agrees
// once FreeType's way of that rule and those before it is taken):
//   scale       a font-unit value or distance that scales to an exact
//               negative half: the scale procedure rounds it up, FreeType
//               away from zero;
//   projection  a projection on a slanted vector: each of its two
//               products is rounded here, FreeType rounds their sum;
//   delta       delta pairs not in rising size order: the scan stops at a
//               larger size, FreeType applies every pair of the size;
//   iup         IUP between touched points less than 0x7FFF apart: an
//               exact integer division here, FreeType multiplies by a
//               rounded 16.16 ratio;
//   vector      slanted vectors normalised with rounding and the
//               projection-freedom product from rounded products here,
//               FreeType truncates both;
//   composite   composites still differing: their instructions see font
//               units taken from the fitted outline and take a component's
//               metrics after they run (FreeType: the components' own font
//               units, the metrics before);
//   isect       ISECT still differing: intersections through 2.30
//               fractions here, FreeType through determinants;
//   other       glyphs still differing, not traced to one rule.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ttHarness.h"

namespace ttHintingTest {
namespace {

const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr Fixed kSquarePixelDiameter = 92682; // sqrt(2): no engine compensation

// Size: glyph: rule.
std::map<int, std::map<int, std::string>> listedDifferences()
{
    std::map<int, std::map<int, std::string>> out;
    std::ifstream in(std::filesystem::path(VZT_SOURCE_DIR "/tests/interp/scalers") / "ttHintingDifferences.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        int ppem, glyph;
        std::string rule;
        words >> ppem >> rule;
        rule.pop_back(); // the colon
        while (words >> glyph) out[ppem][glyph] = rule;
    }
    return out;
}

TEST(TrueTypeHinting, DejaVuSansHasFreeTypesV35HintedPoints)
{
    if (!std::filesystem::exists(kDejaVuSans)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto listed = listedDifferences();
    ASSERT_EQ(listed.size(), 3u);
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_UInt version = TT_INTERPRETER_VERSION_35;
    ASSERT_EQ(FT_Property_Set(library, "truetype", "interpreter-version", &version), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(library, kDejaVuSans, 0, &face), 0);
    for (int ppem : {12, 16, 24}) {
        SCOPED_TRACE(std::to_string(ppem) + " ppem");
        ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, FT_UInt(ppem)), 0);
        TtHarness h;
        ASSERT_EQ(h.open(ttReadFile(kDejaVuSans)), 0u);
        h.request.transform.pixelDiameter = kSquarePixelDiameter;
        ASSERT_EQ(h.scale(Fixed(ppem) << 16), 0u);
        const auto& differ = listed.at(ppem);
        int agreeing = 0, failures = 0;
        for (FT_Long gid = 0; gid < face->num_glyphs && failures < 10; ++gid) {
            SCOPED_TRACE("glyph " + std::to_string(gid));
            ASSERT_EQ(FT_Load_Glyph(face, FT_UInt(gid), FT_LOAD_NO_AUTOHINT | FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO),
                      0);
            const FT_Outline& ft = face->glyph->outline;
            // Every glyph loads hinted, the listed ones too.
            ASSERT_EQ(h.outline(std::uint16_t(gid), true), 0u);
            ASSERT_EQ(h.outstanding, 0);
            const int n = h.answer.outlinePresent ? h.points() : 0;
            ASSERT_EQ(n, ft.n_points);
            if (differ.count(int(gid))) continue;
            // FreeType places points relative to the origin phantom point P[n].
            const int origin = h.answer.outlinePresent ? n : 1;
            const std::int32_t ox = h.answer.x[origin], oy = h.answer.y[origin];
            bool same = true;
            for (int i = 0; same && i < n; ++i) {
                same = h.answer.x[i] - ox == ft.points[i].x && h.answer.y[i] - oy == ft.points[i].y;
                if (!same)
                    ADD_FAILURE() << "point " << i << " at " << h.answer.x[i] - ox << "," << h.answer.y[i] - oy
                                  << ", FreeType " << ft.points[i].x << "," << ft.points[i].y;
            }
            failures += !same;
            agreeing += same;
        }
        EXPECT_EQ(agreeing + int(differ.size()), int(face->num_glyphs));
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

} // namespace
} // namespace ttHintingTest
