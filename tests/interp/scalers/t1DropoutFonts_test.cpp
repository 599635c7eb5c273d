// Dropout control on the 35 standard fonts at small sizes, against
// FreeType's monochrome rasteriser (the test oracle) drawing the same
// scaled outlines.
//
// The two dropout rules differ by name and in detail: FreeType sweeps the
// columns as well as the rows and puts a dropped pixel where its own rule
// says, with "smart" and "simple" variants; ours grows a run next to the
// gap or splices a stub where the outline's values put the pixel, and also
// fills the columns out to a pointed end.  So pixels are not compared one
// for one.  Where they agree is what dropout control is for:
// - every pixel ours adds to plain centre sampling lies next to a pixel of
//   FreeType's bitmap with its dropout control on;
// - where FreeType's two rules agree that dropout control joins a glyph
//   into fewer pieces than plain sampling gives, ours gives that many
//   pieces too, all but for a few glyphs where the rules' placement parts.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <string>
#include <vector>

#include "interp/scalers/t1Raster.h"
#include "t1FontFile.h"
#include "t1RasterFixture.h"

namespace t1DropoutFontsTest {
namespace {

using namespace t1RasterFixture;

// Pixels of a glyph in a grid around its outline's box, rows upward.
struct Pixels {
    int x0 = 0, y0 = 0, width = 0, height = 0;
    std::vector<std::uint8_t> set;
    bool at(int x, int y) const
    {
        x -= x0;
        y -= y0;
        return x >= 0 && y >= 0 && x < width && y < height && set[std::size_t(y * width + x)];
    }
    void put(int x, int y)
    {
        x -= x0;
        y -= y0;
        if (x >= 0 && y >= 0 && x < width && y < height)
            set[std::size_t(y * width + x)] = 1;
    }
};

Pixels gridFor(const FT_Outline& o)
{
    FT_BBox box;
    FT_Outline_Get_CBox(&o, &box);
    Pixels p;
    p.x0 = int(box.xMin >> 6) - 3;
    p.y0 = int(box.yMin >> 6) - 3;
    p.width = int(box.xMax >> 6) + 4 - p.x0;
    p.height = int(box.yMax >> 6) + 4 - p.y0;
    p.set.assign(std::size_t(p.width * p.height), 0);
    return p;
}

// 8-connected pieces.
int pieces(const Pixels& p)
{
    std::vector<std::uint8_t> seen(p.set.size(), 0);
    std::vector<int> stack;
    int n = 0;
    for (int i = 0; i < int(p.set.size()); ++i) {
        if (!p.set[std::size_t(i)] || seen[std::size_t(i)])
            continue;
        ++n;
        seen[std::size_t(i)] = 1;
        stack.push_back(i);
        while (!stack.empty()) {
            int k = stack.back();
            stack.pop_back();
            int x = k % p.width, y = k / p.width;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height)
                        continue;
                    std::size_t j = std::size_t(ny * p.width + nx);
                    if (p.set[j] && !seen[j]) {
                        seen[j] = 1;
                        stack.push_back(int(j));
                    }
                }
        }
    }
    return n;
}

// FreeType's monochrome bitmap of the outline with the given dropout flags.
Pixels freeType(FT_Library library, FT_Outline* o, int flags)
{
    Pixels p = gridFor(*o);
    FT_Bitmap b{};
    b.width = unsigned(p.width);
    b.rows = unsigned(p.height);
    b.pitch = (p.width + 7) / 8;
    std::vector<unsigned char> bits(std::size_t(b.pitch) * b.rows);
    b.buffer = bits.data();
    b.pixel_mode = FT_PIXEL_MODE_MONO;
    b.num_grays = 2;
    int keep = o->flags;
    o->flags = (o->flags & ~(FT_OUTLINE_IGNORE_DROPOUTS | FT_OUTLINE_SMART_DROPOUTS | FT_OUTLINE_INCLUDE_STUBS)) | flags;
    FT_Outline_Translate(o, -p.x0 * 64, -p.y0 * 64);
    EXPECT_EQ(FT_Outline_Get_Bitmap(library, o, &b), 0);
    FT_Outline_Translate(o, p.x0 * 64, p.y0 * 64);
    o->flags = keep;
    for (int r = 0; r < p.height; ++r)
        for (int c = 0; c < p.width; ++c)
            if (bits[std::size_t(r * b.pitch + c / 8)] & (0x80 >> (c % 8)))
                p.put(p.x0 + c, p.y0 + p.height - 1 - r);
    return p;
}

// The outline through our rasteriser: FreeType's 26.6 points as 16.16.
struct Feed {
    T1Point current{};
    bool open = false;
    static T1Point at(const FT_Vector* v) { return {Fixed(v->x * 1024), Fixed(v->y * 1024)}; }
    static Feed& of(void* f) { return *static_cast<Feed*>(f); }
    static int moveTo(const FT_Vector* to, void* f)
    {
        if (of(f).open)
            type1RasterClosePath();
        of(f).current = at(to);
        of(f).open = true;
        type1RasterMoveTo(&of(f).current);
        return 0;
    }
    static int lineTo(const FT_Vector* to, void* f)
    {
        of(f).current = at(to);
        type1RasterLineTo(&of(f).current);
        return 0;
    }
    static int conicTo(const FT_Vector*, const FT_Vector*, void*) { return 1; } // Type 1 outlines are cubic
    static int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* f)
    {
        T1Point p0 = of(f).current, p1 = at(c1), p2 = at(c2), p3 = at(to);
        type1RasterCurveTo(&p0, &p1, &p2, &p3);
        of(f).current = p3;
        return 0;
    }
};

bool ours(FT_Outline* o, int ppem, std::vector<T1Node>* store, Pixels* out)
{
    T1WorkBuffer work{store->data(), std::uint32_t(store->size() * kT1NodeBytes)};
    type1RasterSetWorkBuffer(&work);
    Type1RasterSetup setup;
    setup.glyphScale = ppem << 16;
    type1RasterBegin(&setup);
    Feed feed;
    FT_Outline_Funcs procs{Feed::moveTo, Feed::lineTo, Feed::conicTo, Feed::cubicTo, 0, 0};
    if (FT_Outline_Decompose(o, &procs, &feed) != 0)
        return false;
    if (feed.open)
        type1RasterClosePath();
    RunStore runs;
    T1RasterClient client = runs.client();
    Fixed box[4];
    if (type1RasterEnd(&runs.runs, box, &client) != kRasterOk)
        return false;
    *out = gridFor(*o);
    std::int32_t at = 0;
    for (int y = runs.runs.y0; y < runs.runs.y1; ++y) {
        int n = runs.runs.data[at++];
        for (int k = 0; k < n; ++k, at += 2)
            for (int x = runs.runs.data[at]; x < runs.runs.data[at + 1]; ++x)
                out->put(x, y);
    }
    return true;
}

TEST(Type1DropoutFonts, ThinPartsOfTheStandardFontsJoinAsFreeTypesDo)
{
    std::vector<std::string> files = t1StandardFontFiles();
    if (files.empty())
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    std::vector<T1Node> store(100000);
    for (int ppem : {8, 12}) {
        long joined = 0, joinedAlike = 0, strays = 0;
        for (const std::string& path : files) {
            FT_Face face;
            ASSERT_EQ(FT_New_Face(library, path.c_str(), 0, &face), 0) << path;
            ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, FT_UInt(ppem)), 0);
            for (FT_Long gid = 0; gid < face->num_glyphs; ++gid) {
                if (FT_Load_Glyph(face, FT_UInt(gid), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
                    continue;
                FT_Outline* o = &face->glyph->outline;
                Pixels mine;
                if (o->n_points == 0 || !ours(o, ppem, &store, &mine))
                    continue;
                Pixels plain = freeType(library, o, FT_OUTLINE_IGNORE_DROPOUTS);
                Pixels smart = freeType(library, o, FT_OUTLINE_SMART_DROPOUTS | FT_OUTLINE_INCLUDE_STUBS);
                Pixels simple = freeType(library, o, 0);
                for (int y = mine.y0; y < mine.y0 + mine.height; ++y)
                    for (int x = mine.x0; x < mine.x0 + mine.width; ++x) {
                        if (!mine.at(x, y) || plain.at(x, y))
                            continue;
                        bool near = false;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx)
                                near = near || smart.at(x + dx, y + dy);
                        if (!near && ++strays <= 5) {
                            char name[64];
                            FT_Get_Glyph_Name(face, FT_UInt(gid), name, sizeof name);
                            ADD_FAILURE() << path << " " << name << " at " << ppem << ": a pixel at " << x << ", " << y
                                          << " far from FreeType's";
                        }
                    }
                int want = pieces(smart);
                if (want == pieces(simple) && pieces(plain) > want) {
                    ++joined;
                    joinedAlike += pieces(mine) == want;
                }
            }
            FT_Done_Face(face);
        }
        EXPECT_EQ(strays, 0) << ppem;
        ASSERT_GT(joined, 1000) << ppem;
        EXPECT_GE(joinedAlike * 100, joined * 95) << ppem << ": " << joinedAlike << " of " << joined;
    }
    FT_Done_FreeType(library);
}

} // namespace
} // namespace t1DropoutFontsTest
