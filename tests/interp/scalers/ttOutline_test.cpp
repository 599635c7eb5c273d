// Every glyph of the DejaVu fonts, loaded unhinted at one font unit per
// pixel, has FreeType's unscaled points (taken, as FreeType gives them,
// from the origin phantom point), on-curve flags and contour ends and its
// advance width.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <filesystem>
#include <string>

#include "ttHarness.h"

namespace ttOutlineTest {
namespace {

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu";

TEST(TrueTypeOutlines, EveryDejaVuGlyphHasFreeTypesUnscaledPoints)
{
    if (!std::filesystem::exists(kDejaVu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    int fonts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kDejaVu)) {
        if (entry.path().extension() != ".ttf") continue;
        ++fonts;
        const std::string path = entry.path().string();
        FT_Face face;
        ASSERT_EQ(FT_New_Face(library, path.c_str(), 0, &face), 0) << path;
        TtHarness h;
        ASSERT_EQ(h.open(ttReadFile(path)), 0u) << path;
        // The scale is 16.16 pixels per em. Setting it to the em size makes one font unit one
        // pixel, which is 64 in the 26.6 coordinates of h.answer.
        ASSERT_EQ(h.scale(Fixed(face->units_per_EM) << 16), 0u) << path;
        int failures = 0;
        // Three bad glyphs end the work on a font, so one systematic error does not flood the log.
        for (FT_Long gid = 0; gid < face->num_glyphs && failures < 3; ++gid) {
            SCOPED_TRACE(path + " glyph " + std::to_string(gid));
            ASSERT_EQ(FT_Load_Glyph(face, FT_UInt(gid), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
            const FT_Outline& ft = face->glyph->outline;
            ASSERT_EQ(h.outline(std::uint16_t(gid)), 0u);
            ASSERT_EQ(h.outstanding, 0);
            // A glyph without an outline counts as 0 points, which FreeType must then report too.
            const int n = h.answer.outlinePresent ? h.points() : 0;
            // FreeType places points relative to the origin phantom point P[n].
            const int pn = h.answer.outlinePresent ? n : 1;
            // Point pn is the origin and pn + 1 the advance point. Without an outline they are
            // read at indices 1 and 2.
            const std::int32_t ox = h.answer.x[pn], oy = h.answer.y[pn];
            bool same = n == ft.n_points && (n == 0 || h.answer.contours == ft.n_contours);
            // Once same is false the later checks are skipped, so a glyph reports its first wrong
            // point at most.
            for (int c = 0; same && n && c < ft.n_contours; ++c) same = h.answer.ends[c] == ft.contours[c];
            for (int i = 0; same && i < n; ++i) {
                // FT_LOAD_NO_SCALE leaves FreeType's points in font units, hence the factor 64: x
                // 100 there must be 6400 here, after the origin is subtracted. Only bit 0 of
                // onCurve is compared.
                same = h.answer.x[i] - ox == ft.points[i].x * 64 && h.answer.y[i] - oy == ft.points[i].y * 64 &&
                       (h.answer.onCurve[i] & 1) == (FT_CURVE_TAG(ft.tags[i]) == FT_CURVE_TAG_ON);
                if (!same) ADD_FAILURE() << "point " << i << ": " << (h.answer.x[i] - ox) / 64.0 << "," << (h.answer.y[i] - oy) / 64.0 << " on " << int(h.answer.onCurve[i])
                                         << " against " << ft.points[i].x << "," << ft.points[i].y;
            }
            // The advance is the distance between the two phantom points, so an advance of 600
            // units must give 38400.
            same = same && h.answer.x[pn + 1] - h.answer.x[pn] == face->glyph->metrics.horiAdvance * 64;
            if (!same) {
                ++failures;
                ADD_FAILURE() << "points " << n << " against " << ft.n_points << ", advance "
                              << (h.answer.x[pn + 1] - h.answer.x[pn]) / 64 << " against "
                              << face->glyph->metrics.horiAdvance << " origin " << ox / 64.0 << " bearing " << face->glyph->metrics.horiBearingX;
            }
        }
        FT_Done_Face(face);
    }
    // A directory without .ttf files would otherwise pass with nothing compared.
    EXPECT_GT(fonts, 0);
    FT_Done_FreeType(library);
}

} // namespace
} // namespace ttOutlineTest
