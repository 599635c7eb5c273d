// Hinted glyphs of the standard fonts against FreeType's hinted outlines
// where both hinters follow the same rule: the bottom or top of a glyph
// that is flat and lies in a blue zone lands on the zone's whole pixel; tops only at
// sizes where overshoots are kept (at smaller sizes this hinter puts a
// whole top zone on its overshoot line, FreeType on its flat line).
// Each glyph is run with its stems fitted directly and fitted globally
// after a survey run; every glyph of the fonts is also run both ways at a
// small and a large size and must end as a glyph.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/scalers/t1Charstring.h"
#include "interp/scalers/t1StemNodes.h"
#include "t1FontFile.h"

namespace t1HintedOutlineTest {
namespace {

// Listing through the error_code overload gives an empty list when the directory can't be opened
// instead of throwing, and the tests turn an empty list into a skip. The paths are sorted because
// directory order is unspecified, so the fonts run in the same order each time.
std::vector<std::string> fontFiles()
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/fonts/type1/urw-base35", ec))
        if (e.path().extension() == ".t1")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Path callbacks that gather the vertical extent of a glyph in pixels; the context pointer is the
// Extent itself. The starting values are inverted, so the first point added replaces both. They
// mean nothing until drawn is set.
struct Extent {
    double low = 1e9, high = -1e9;
    bool drawn = false;
    static Extent& of(void* c) { return *static_cast<Extent*>(c); }
    void add(const T1Point& p)
    {
        low = std::min(low, p.y / 65536.0);
        high = std::max(high, p.y / 65536.0);
    }
    static void begin(void* c) { of(c) = Extent{}; }
    // A move alone draws nothing, so it neither sets drawn nor widens the extent.
    static void moveTo(const T1Point*, void*) {}
    static void lineTo(const T1Point* p, void* c)
    {
        of(c).drawn = true;
        of(c).add(*p);
    }
    static void curveTo(const T1Point* from, const T1Point* a, const T1Point* b, const T1Point* e, void* c)
    {
        of(c).drawn = true;
        // The control points count too, so this is the extent of the control polygon, not of the
        // curve. The FreeType side of the comparison likewise goes over every outline point,
        // on-curve or not.
        for (const T1Point* p : {from, a, b, e})
            of(c).add(*p);
    }
    static void closePath(void*) {}
};

// One font set up at one size and fitting mode, ready to run any of its charstrings. It keeps a
// reference to the font, which must outlive it, and instance.hints points at its own hints member,
// so a copy would still point into the original.
struct Hinted {
    const T1FontFile& font;
    T1HintParameters hints;
    T1Instance instance;
    const std::string* glyph = nullptr;

    Hinted(const T1FontFile& f, double pixels, bool global) : font(f)
    {
        // Pixels per em become a 16.16 scale for 1000 units per em: 12 pixels give 786.432,
        // rounded to 786.
        const Fixed s = Fixed(std::lround(pixels / 1000.0 * 65536.0));
        instance.matrix[0] = instance.matrix[3] = s;
        instance.flags = kT1HintX | kT1HintY | (global ? kT1TwoPassHinting : 0);
        instance.counterParameter = 3932; // 0.06
        instance.subrCount = std::int32_t(font.subrs.size());
        // The transform must be set before the hint parameters are built, because their device
        // widths and zones are computed through it.
        transformSetFromMatrix(instance.matrix, false);
        type1HintParametersSetup(t1ReadHintValues(font), true, &hints, nullptr);
        instance.hints = &hints;
    }

    static T1Bytes bytesOf(const std::string& s)
    {
        // Only a view of the string's bytes; the font's strings must stay in place while a
        // charstring runs.
        return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())};
    }
    static T1Bytes fetch(int kind, std::int32_t index, void* data)
    {
        const Hinted& h = *static_cast<const Hinted*>(data);
        // The index is ignored for a glyph: the one that run() stored is the one served.
        if (kind == kT1FetchGlyph)
            return bytesOf(*h.glyph);
        if (kind == kT1FetchSubr && index >= 0 && std::size_t(index) < h.font.subrs.size())
            return bytesOf(h.font.subrs[std::size_t(index)]);
        return {};
    }

    // The glyph's result, its extent in device y when drawn.
    int run(const std::string& charstring, Extent* extent)
    {
        glyph = &charstring;
        T1Client client;
        client.fetch = fetch;
        client.clientData = this;
        T1PathProcs paths{Extent::begin, Extent::moveTo, Extent::lineTo, Extent::curveTo, Extent::closePath, extent};
        T1Metrics metrics;
        T1Seac seac;
        // An accented composite ends the run with kT1SeacMet instead of having its parts drawn.
        T1Request request{kT1Hint | kT1StopAtSeac, &seac};
        return type1CharstringRun(&instance, &client, &metrics, &paths, &request);
    }
};

TEST(Type1HintedOutlines, FlatTopsAndBottomsInBlueZonesLandWhereFreeTypePutsThem)
{
    const std::vector<std::string> files = fontFiles();
    if (files.empty())
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    int compared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const T1FontFile font = t1ReadFontFile(path);
        ASSERT_TRUE(font.ok);
        FT_Face face;
        ASSERT_EQ(FT_New_Face(library, path.c_str(), 0, &face), 0);
        const T1FontHintValues values = t1ReadHintValues(font);
        // Overshoots are suppressed below BlueScale x 1000 pixels per em.
        const double keepsOvershoots = values.blueScale / 65536.0 * 1000 * 1.1;
        // Takes y in whole font units, while the zones are 16.16 with the upper edge first. A zone
        // from 656 to 672 with a fuzz of 1 accepts 655 to 673.
        auto inZone = [&values](FT_Pos y) {
            for (int k = 0; k < values.blueCount; ++k)
                if (y * 65536.0 >= double(values.blues[k][1]) - values.blueFuzz &&
                    y * 65536.0 <= double(values.blues[k][0]) + values.blueFuzz)
                    return true;
            return false;
        };
        for (const char* name : {"H", "E", "T", "I", "L", "F"}) {
            auto it = font.charStrings.find(name);
            const FT_UInt gid = FT_Get_Name_Index(face, const_cast<char*>(name));
            // Glyph index 0 is FreeType's answer for an unknown name.
            if (it == font.charStrings.end() || gid == 0)
                continue;
            ASSERT_EQ(FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE), 0);
            FT_BBox units;
            FT_Outline_Get_CBox(&face->glyph->outline, &units);
            // A flat extreme: two on-curve points at it.
            auto flat = [&face](FT_Pos y) {
                const FT_Outline& o = face->glyph->outline;
                int on = 0;
                for (int i = 0; i < o.n_points; ++i)
                    on += o.points[i].y == y && FT_CURVE_TAG(o.tags[i]) == FT_CURVE_TAG_ON;
                return on >= 2;
            };
            // Both flags must be settled here, while the slot still holds the outline in font
            // units: flat() reads the face's current glyph, and the loads in the loop below
            // replace it with a scaled one.
            const bool bottomInZone = inZone(units.yMin) && flat(units.yMin);
            const bool topInZone = inZone(units.yMax) && flat(units.yMax);
            for (int pixels : {10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 45, 50, 60, 75, 90}) {
                ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixels)), 0);
                // Hinting stays on in this load; the resulting coordinates are in 64ths of a
                // pixel.
                ASSERT_EQ(FT_Load_Glyph(face, gid, FT_LOAD_NO_BITMAP), 0);
                const FT_Outline& ft = face->glyph->outline;
                double low = 1e9, high = -1e9;
                for (int i = 0; i < ft.n_points; ++i) {
                    low = std::min(low, ft.points[i].y / 64.0);
                    high = std::max(high, ft.points[i].y / 64.0);
                }
                for (bool global : {false, true}) {
                    Hinted hinted(font, pixels, global);
                    Extent mine;
                    ASSERT_EQ(hinted.run(it->second, &mine), kT1Done) << name;
                    ASSERT_TRUE(mine.drawn);
                    if (topInZone && pixels > keepsOvershoots) {
                        // Rounding both sides compares the pixel line reached and ignores smaller
                        // differences between the hinters.
                        EXPECT_EQ(std::lround(mine.high), std::lround(high))
                            << name << " top at " << pixels << " pixels, " << (global ? "global" : "direct")
                            << " fitting: " << mine.high;
                        ++compared;
                    }
                    if (bottomInZone) {
                        EXPECT_EQ(std::lround(mine.low), std::lround(low))
                            << name << " bottom at " << pixels << " pixels, " << (global ? "global" : "direct")
                            << " fitting: " << mine.low;
                        ++compared;
                    }
                }
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    // Guards against a pass in which hardly anything was compared. One font gives at most 6
    // letters x 16 sizes x 2 modes = 192 bottom comparisons, so several fonts must contribute.
    EXPECT_GT(compared, 1000);
}

TEST(Type1HintedOutlines, EveryGlyphOfTheStandardFontsRunsHintedBothWays)
{
    const std::vector<std::string> files = fontFiles();
    if (files.empty())
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    int glyphs = 0, fellBack = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const T1FontFile font = t1ReadFontFile(path);
        ASSERT_TRUE(font.ok);
        for (double pixels : {12.0, 100.0})
            for (bool global : {false, true}) {
                // One instance serves all the font's glyphs in turn, so each run also has to cope
                // with what the previous one left behind.
                Hinted hinted(font, pixels, global);
                for (const auto& [name, charstring] : font.charStrings) {
                    Extent extent;
                    const int r = hinted.run(charstring, &extent);
                    EXPECT_TRUE(r == kT1Done || r == kT1SeacMet) << name << ": " << r;
                    // t1Stems is shared state, so the flag is read before the next glyph runs.
                    if (global && t1Stems.fittingFailed)
                        ++fellBack;
                    ++glyphs;
                }
            }
    }
    // The 4 is two sizes times two fitting modes: 35 fonts must average over 200 glyphs each,
    // 28000 runs in all.
    EXPECT_GT(glyphs, 35 * 4 * 200);
    EXPECT_EQ(fellBack, 0) << "the stores hold every glyph's stems and counters";
}

} // namespace
} // namespace t1HintedOutlineTest
