// Type 42 fonts through the TrueType engine: DejaVu Sans defined with its
// bytes in sfnts strings (split anywhere, an odd string padded), its
// glyphs shown and measured; broken fonts are invalidfont and the next job
// runs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "showFixture.h"

namespace {

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<std::uint8_t> fileBytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "<";
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        if (i % 40 == 39) out += '\n';
    }
    return out + ">";
}

// A Type 42 definition of the bytes, the sfnts strings put into an array
// one job at a time: the first string the table directory's first 12
// bytes and a padding byte (odd: the pad is not font data), then strings
// of `piece` bytes cut anywhere.
template <class Run>
void define(Run run, const char* name, const std::vector<std::uint8_t>& font, std::size_t piece, const char* charStrings)
{
    const std::size_t count = 1 + (font.size() - 12 + piece - 1) / piece;
    const std::string pieces = std::string(name) + "Pieces";
    ASSERT_EQ(run(("/" + pieces + " " + std::to_string(count) + " array def").c_str()).error, "");
    ASSERT_EQ(run((pieces + " 0 " + hex(font.data(), 12).substr(0, 25) + "00> put").c_str()).error, "");
    for (std::size_t at = 12, i = 1; at < font.size(); at += piece, ++i) {
        const std::string put = pieces + " " + std::to_string(i) + " " +
                                hex(font.data() + at, std::min(piece, font.size() - at)) + " put";
        ASSERT_EQ(run(put.c_str()).error, "");
    }
    const std::string program = std::string("/") + name + " 12 dict begin /FontName /" + name +
                                " def /FontType 42 def /PaintType 0 def /FontMatrix [1 0 0 1 0 0] def"
                                " /FontBBox [-0.5 -0.5 2 1.2] def /Encoding StandardEncoding def /CharStrings " +
                                charStrings + " def /sfnts " + pieces + " def currentdict end definefont pop";
    ASSERT_EQ(run(program.c_str()).error, "");
}

// .notdef, A, H and g of DejaVu Sans; B names something other than a glyph index.
const char* kCharStrings = "<< /.notdef 0 /A 36 /H 43 /g 74 /B /A >>";

class Type42Show : public ShowTest {
protected:
    void SetUp() override
    {
        ShowTest::SetUp();
        if (!std::filesystem::exists(kSans))
            GTEST_SKIP() << "fonts-dejavu-core is not installed";
        sans = fileBytes(kSans);
        define(run, "Sans", sans, 20000, kCharStrings);
    }
    std::vector<std::uint8_t> sans;
};

TEST_F(Type42Show, StringwidthIsTheAdvanceWidths)
{
    // H 1540, A 1401, g 1300 units of 2048.
    const struct {
        const char* text;
        double units;
    } cases[] = {{"(H)", 1540}, {"(HAg)", 1540 + 1401 + 1300}, {"(Q)", 1229 /* .notdef */}};
    for (const auto& c : cases) {
        const std::string program = std::string("/Sans findfont 12 scalefont setfont ") + c.text +
                                    " stringwidth exch " + std::to_string(c.units * 12 / 2048) +
                                    " sub abs 0.02 lt exch 0 eq";
        EXPECT_EQ(run(program.c_str()), ok("true true")) << c.text;
    }
}

TEST_F(Type42Show, GlyphsArePlacedAsTheirMarks)
{
    // The device space here has y going down the raster, as a printer's
    // does: the font is flipped to stand upright.
    ASSERT_EQ(run("/Sans findfont [50 0 0 -50 0 0] makefont setfont 100 100 moveto (HgH) show currentpoint "
                  "100 sub exch 100 sub 4380 50 mul 2048 div sub abs 0.05 lt"),
              ok("0.0 true"));
    ASSERT_EQ(s().placed.size(), 3u);
    // H at 50 pixels: stems from 201 to 1339 units wide, cap height 1493.
    EXPECT_NEAR(s().placed[0].w, 28, 2);
    EXPECT_NEAR(s().placed[0].h, 36, 2);
    EXPECT_EQ(s().placed[0].w, s().placed[2].w);
    EXPECT_EQ(s().placed[2].x - s().placed[0].x, 69); // (1540 + 1300) units at 50 pixels, rounded
    // H stands on the baseline (its mark ends at the origin's row); g
    // descends below it.
    EXPECT_LE(s().placed[0].y + s().placed[0].h, 101);
    EXPECT_GE(s().placed[0].y + s().placed[0].h, 99);
    EXPECT_GT(s().placed[1].y + s().placed[1].h, 105);
}

TEST_F(Type42Show, BrokenFontsAreInvalidfontAndTheNextJobRuns)
{
    // Cut short in the glyph data; a CharStrings value that is no glyph index.
    std::vector<std::uint8_t> cut(sans.begin(), sans.begin() + std::ptrdiff_t(sans.size() / 2));
    define(run, "Cut", cut, 20000, kCharStrings);
    EXPECT_EQ(run("/Cut findfont 20 scalefont setfont 10 10 moveto (H) show").error, "invalidfont");
    EXPECT_EQ(run("/Sans findfont 20 scalefont setfont 10 10 moveto (B) show").error, "invalidfont");
    // maxp cut to the six bytes of version 0.5: no instance.
    std::vector<std::uint8_t> maxp = sans;
    const int tables = sans[4] << 8 | sans[5];
    for (int i = 0; i < tables; ++i)
        if (std::memcmp(&maxp[std::size_t(12 + 16 * i)], "maxp", 4) == 0) {
            maxp[std::size_t(12 + 16 * i + 12)] = 0;
            maxp[std::size_t(12 + 16 * i + 13)] = 0;
            maxp[std::size_t(12 + 16 * i + 14)] = 0;
            maxp[std::size_t(12 + 16 * i + 15)] = 6;
        }
    define(run, "Half", maxp, 20000, kCharStrings);
    EXPECT_EQ(run("/Half findfont 20 scalefont setfont 10 10 moveto (H) show").error, "invalidfont");
    // The next job shows.
    s().placed.clear();
    EXPECT_EQ(run("/Sans findfont 20 scalefont setfont 10 10 moveto (H) show"), ok(""));
    EXPECT_EQ(s().placed.size(), 1u);
}

TEST_F(Type42Show, DefinefontChecks)
{
    const struct {
        const char* change;
        const char* error;
    } cases[] = {
        {"/sfnts 5 def", "invalidfont"},           // an integer without its font-file record
        {"/sfnts [ 1 ] def", "typecheck"},         // pieces must be strings
        {"/sfnts (abc) def", "typecheck"},
        {"/PaintType 4 def", "rangecheck"},
        {"/CharStrings << /A 1 >> def", "invalidfont"}, // no .notdef
        {"/CharStrings << /.notdef (x) >> def", "typecheck"},
        {"/GlyphDirectory 3 def", "typecheck"},
    };
    for (const auto& c : cases) {
        const std::string program = std::string("/X 12 dict begin /FontType 42 def /PaintType 0 def "
                                                "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1 1] def "
                                                "/Encoding StandardEncoding def /CharStrings << /.notdef 0 >> def "
                                                "/sfnts [ <00010000> ] def ") +
                                    c.change + " currentdict end definefont pop";
        EXPECT_EQ(run(program.c_str()).error, c.error) << c.change;
    }
}

} // namespace
