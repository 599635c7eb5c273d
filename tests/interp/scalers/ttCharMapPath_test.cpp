// Character maps answer FreeType's glyph for every code of every DejaVu
// Sans subtable the core reads; outlines become paths that run the other
// way round, skip two-point contours and start an all-off-curve contour at
// the midpoint of its first two points.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <filesystem>
#include <string>
#include <vector>

#include "ttHarness.h"

namespace ttCharMapPathTest {
namespace {

const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(TrueTypeCharMaps, EveryCodeMapsToFreeTypesGlyph)
{
    if (!std::filesystem::exists(kDejaVuSans)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(library, kDejaVuSans, 0, &face), 0);
    TtHarness h;
    ASSERT_EQ(h.open(ttReadFile(kDejaVuSans)), 0u);
    int checked = 0;
    for (int m = 0; m < face->num_charmaps; ++m) {
        FT_CharMap map = face->charmaps[m];
        const long format = FT_Get_CMap_Format(map);
        if (format != 0 && format != 4 && format != 6) continue;
        SCOPED_TRACE("platform " + std::to_string(map->platform_id) + " encoding " +
                     std::to_string(map->encoding_id));
        ASSERT_EQ(FT_Set_Charmap(face, map), 0);
        ASSERT_EQ(ttCharMapSelect(&h.request, map->platform_id, map->encoding_id), 0u);
        ++checked;
        int failures = 0;
        for (std::uint32_t code = 0; code < 0xFFFF && failures < 5; ++code) {
            h.request.select.charCode = std::uint16_t(code);
            const std::uint32_t r = ttGlyphSelect(&h.request, &h.answer);
            const FT_UInt want = FT_Get_Char_Index(face, code);
            if (r != 0 || h.answer.glyphIndex != want) {
                ++failures;
                ADD_FAILURE() << "code " << code << ": glyph " << h.answer.glyphIndex << " (" << r << ") against "
                              << want;
            }
        }
        EXPECT_EQ(h.outstanding, 0);
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(ttCharMapSelect(&h.request, 7, 7), std::uint32_t(kTtNoCharMap));
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

struct PathLog {
    std::vector<std::string> ops;
    std::vector<TtVector> points;
};

void logBegin(void* p) { static_cast<PathLog*>(p)->ops.push_back("begin"); }
void logMove(TtVector v, void* p)
{
    static_cast<PathLog*>(p)->ops.push_back("move");
    static_cast<PathLog*>(p)->points.push_back(v);
}
void logLine(TtVector v, void* p)
{
    static_cast<PathLog*>(p)->ops.push_back("line");
    static_cast<PathLog*>(p)->points.push_back(v);
}
void logCurve(TtVector, TtVector c1, TtVector c2, TtVector end, void* p)
{
    static_cast<PathLog*>(p)->ops.push_back("curve");
    for (TtVector v : {c1, c2, end}) static_cast<PathLog*>(p)->points.push_back(v);
}
void logClose(void* p) { static_cast<PathLog*>(p)->ops.push_back("close"); }

TEST(TrueTypePaths, ContoursRunBackwardsFromTheirFirstOnCurvePointOrMidpoint)
{
    // Contour 0: two points (left out).  Contour 1: on (0,0), on (10,0),
    // off (10,10), off (0,10) in pixels; reversed it begins with two
    // off-curve points.
    std::int32_t x[6] = {0, 64, 0, 640, 640, 0};
    std::int32_t y[6] = {0, 64, 0, 0, 640, 640};
    std::uint8_t on[6] = {1, 1, 1, 1, 0, 0};
    std::int16_t starts[2] = {0, 2}, ends[2] = {1, 5};
    TtAnswer a;
    a.x = x, a.y = y, a.onCurve = on, a.starts = starts, a.ends = ends, a.contours = 2;
    PathLog log;
    ttOutlineToPath(a, TtOutlineSink{logBegin, logMove, logLine, logCurve, logClose}, &log);
    const std::vector<std::string> ops = {"begin", "move", "curve", "line", "curve", "close"};
    EXPECT_EQ(log.ops, ops);
    auto at = [](std::int32_t px, std::int32_t py) { return TtVector{px << 10, py << 10}; };
    const std::vector<TtVector> want = {
        at(320, 0),                           // midpoint of (0,10) and (10,10), y down from the top
        at(533, 0), at(640, 640 - 426), at(640, 640), // through (10,10) to (10,0)
        at(0, 640),                           // the line to (0,0)
        at(0, 640 - 426), at(106, 0), at(320, 0),     // back through (0,10) to the midpoint
    };
    ASSERT_EQ(log.points.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(log.points[i].x, want[i].x) << i;
        EXPECT_EQ(log.points[i].y, want[i].y) << i;
    }
}

} // namespace
} // namespace ttCharMapPathTest
