// Every glyph of the 35 standard fonts, run unhinted at one font unit per
// pixel, gives FreeType's unscaled outline within one unit: the same
// contours, the same points, the same on- and off-curve points.  Composite
// (seac) glyphs are run as their base and accent, the accent placed by the
// offset the composite gives.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/scalers/t1Charstring.h"
#include "t1FontFile.h"

namespace t1OutlineTest {
namespace {

// Checks the charstring interpreter against FreeType, glyph by glyph. Each font is read twice:
// t1ReadFontFile supplies the charstrings and FreeType the reference outline. runGlyph interprets
// a charstring, with fetch supplying its bytes and Collector's static procedures receiving the
// path, and the test then compares the contours with FT_Outline index by index. That only works
// while Collector starts, closes and drops points as FreeType does.
struct OutlinePoint {
    double x, y;
    bool on;
};
using Contour = std::vector<OutlinePoint>;

// Collects what the interpreter draws as FreeType builds it: a contour
// begins at its first drawing after a move, a last point on the first is
// dropped, one-point contours are left out.
struct Collector {
    std::vector<Contour> contours;
    Contour open;
    // Held without the shift, which add applies when draw puts this point into the contour;
    // shifting it here as well would move an accent's first point twice.
    T1Point start{};
    bool begun = false;
    T1Point shift{}; // added to every point (the accent's offset)

    static double units(Fixed v) { return v / 65536.0; }
    void add(const T1Point& p, bool on) { open.push_back({units(p.x + shift.x), units(p.y + shift.y), on}); }
    // Ends the contour being built, whether a move, a close or the end of the glyph does it. A
    // second call finds open empty and does nothing.
    void close()
    {
        if (open.size() > 1) {
            const OutlinePoint& f = open.front();
            const OutlinePoint& l = open.back();
            // Compared in whole font units, as FreeType's unscaled points are: 9.8 and 10.3 both
            // round to 10 and count as one point. A control point is never dropped, even on the
            // first point.
            if (l.on && std::lround(f.x) == std::lround(l.x) && std::lround(f.y) == std::lround(l.y))
                open.pop_back();
        }
        // Tested again because the drop above can leave a single point, as when a line returns to
        // its own start.
        if (open.size() > 1)
            contours.push_back(open);
        open.clear();
        begun = false;
    }
    void draw()
    {
        // Adding the start only now means that a move followed by another move leaves no contour
        // behind.
        if (!begun) {
            begun = true;
            add(start, true);
        }
    }

    static Collector& of(void* c) { return *static_cast<Collector*>(c); }
    static void moveTo(const T1Point* p, void* c)
    {
        of(c).close();
        of(c).start = *p;
    }
    static void lineTo(const T1Point* p, void* c)
    {
        of(c).draw();
        of(c).add(*p, true);
    }
    // The unnamed first argument is not needed: the curve's starting point is already the last one
    // in open, or draw adds it.
    static void curveTo(const T1Point*, const T1Point* c1, const T1Point* c2, const T1Point* end, void* c)
    {
        of(c).draw();
        of(c).add(*c1, false);
        of(c).add(*c2, false);
        of(c).add(*end, true);
    }
    static void closePath(void* c) { of(c).close(); }
};

struct FontData {
    const T1FontFile* file;
    const std::string* glyph;
    const std::vector<std::string>* codeNames; // standard code -> glyph name
};

T1Bytes bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())};
}

// Answers the interpreter's requests for bytes: the glyph itself, a subroutine by index, or a
// composite's part by standard code. An index or name that is not found gives empty bytes. The
// result points into the font's strings, so the font must outlive the run.
T1Bytes fetch(int kind, std::int32_t index, void* data)
{
    const FontData& f = *static_cast<const FontData*>(data);
    if (kind == kT1FetchGlyph)
        return bytesOf(*f.glyph);
    if (kind == kT1FetchSubr)
        return index >= 0 && std::size_t(index) < f.file->subrs.size() ? bytesOf(f.file->subrs[std::size_t(index)])
                                                                        : T1Bytes{};
    // An empty name marks a code that the face's standard charmap does not map.
    if (index < 0 || index > 255 || (*f.codeNames)[std::size_t(index)].empty())
        return {};
    auto it = f.file->charStrings.find((*f.codeNames)[std::size_t(index)]);
    return it == f.file->charStrings.end() ? T1Bytes{} : bytesOf(it->second);
}

// Runs a glyph (and the components of a composite) into the collector.
int runGlyph(const T1FontFile& font, const std::string& glyph, const std::vector<std::string>& codeNames,
             Collector* out)
{
    // Holds pointers only, and is reached through clientData in each of the runs below.
    FontData data{&font, &glyph, &codeNames};
    T1Instance instance;
    instance.subrCount = std::int32_t(font.subrs.size());
    T1Client client;
    client.fetch = fetch;
    client.clientData = &data;
    T1PathProcs paths;
    paths.moveTo = Collector::moveTo;
    paths.lineTo = Collector::lineTo;
    paths.curveTo = Collector::curveTo;
    paths.closePath = Collector::closePath;
    paths.context = out;
    T1Metrics metrics;
    T1Seac seac;
    // Asks the interpreter to stop at a composite and report it in seac, so that the parts can be
    // run here one at a time.
    T1Request request{kT1StopAtSeac, &seac};
    int r = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
    if (r == kT1SeacMet) {
        request.flags = kT1StopAtSeac | kT1BaseComponent;
        r = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
        if (r != kT1Done)
            return r;
        // Finishes the base before the accent starts, so that no accent point can join a base
        // contour.
        out->close();
        // Applied as points are added, so the base stays where it is. With an offset of (100, 50),
        // an accent point at (20, 0) is stored at (120, 50).
        out->shift = seac.accentOffset;
        request.flags = kT1StopAtSeac | kT1AccentComponent;
        r = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
        out->shift = {};
    }
    out->close();
    return r;
}

TEST(Type1Outlines, EveryGlyphOfTheStandardFontsIsFreeTypesUnscaledOutline)
{
    std::vector<std::string> files = t1StandardFontFiles();
    if (files.empty())
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    EXPECT_EQ(files.size(), 35u);
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    int glyphs = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        T1FontFile font = t1ReadFontFile(path);
        ASSERT_TRUE(font.ok);
        FT_Face face;
        ASSERT_EQ(FT_New_Face(library, path.c_str(), 0, &face), 0);
        // The standard codes' glyph names, for composites.
        std::vector<std::string> codeNames(256);
        // Without this charmap the names stay empty, and fetch finds no part for any code.
        if (FT_Select_Charmap(face, FT_ENCODING_ADOBE_STANDARD) == 0)
            for (int code = 0; code < 256; ++code) {
                FT_UInt gid = FT_Get_Char_Index(face, FT_ULong(code));
                char name[64] = {};
                // Glyph index 0 means that the code is not mapped.
                if (gid && FT_Get_Glyph_Name(face, gid, name, sizeof name) == 0)
                    codeNames[std::size_t(code)] = name;
            }
        int failures = 0;
        // Three differing outlines end a font's loop, which keeps a general breakage from flooding
        // the log; the next font is still run.
        for (FT_Long gid = 0; gid < face->num_glyphs && failures < 3; ++gid) {
            char name[64] = {};
            ASSERT_EQ(FT_Get_Glyph_Name(face, FT_UInt(gid), name, sizeof name), 0);
            auto it = font.charStrings.find(name);
            ASSERT_NE(it, font.charStrings.end()) << name;
            ASSERT_EQ(FT_Load_Glyph(face, FT_UInt(gid), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << name;
            // Refers to the face's glyph slot, so it holds only until the next FT_Load_Glyph.
            const FT_Outline& ft = face->glyph->outline;

            Collector mine;
            ASSERT_EQ(runGlyph(font, it->second, codeNames, &mine), kT1Done) << name;
            ++glyphs;
            // Equal counts must come first: the loop indexes both lists with the same c.
            bool same = int(mine.contours.size()) == ft.n_contours;
            int first = 0;
            for (int c = 0; same && c < ft.n_contours; ++c) {
                // FreeType stores each contour's last point, inclusive. With ends 3 and 7, the
                // second contour is points 4 to 7, four in all.
                int last = ft.contours[c];
                const Contour& m = mine.contours[std::size_t(c)];
                if (int(m.size()) != last - first + 1) {
                    same = false;
                    break;
                }
                for (int i = first; i <= last; ++i) {
                    const OutlinePoint& p = m[std::size_t(i - first)];
                    bool on = FT_CURVE_TAG(ft.tags[i]) == FT_CURVE_TAG_ON;
                    // One unit of slack lets the interpreter's fractions meet FreeType's whole
                    // numbers: 10.6 agrees with 10 or 11, but not with 12.
                    if (p.on != on || std::fabs(p.x - double(ft.points[i].x)) > 1.0 ||
                        std::fabs(p.y - double(ft.points[i].y)) > 1.0)
                        same = false;
                }
                first = last + 1;
            }
            if (!same) {
                ++failures;
                ADD_FAILURE() << name << ": " << mine.contours.size() << " contours against FreeType's "
                              << ft.n_contours;
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    // More than 7000 glyphs must have been compared, so a loop that ran over little or nothing
    // cannot pass.
    EXPECT_GT(glyphs, 35 * 200);
}

} // namespace
} // namespace t1OutlineTest
