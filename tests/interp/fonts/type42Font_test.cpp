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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmapFixture.h"
#include "showFixture.h"

namespace type42FontTest {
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

// Changes the first glyph for which `change` (glyph index, its bytes, their
// length) answers true; false when none does.
template <class Change>
bool glyphPatch(std::vector<std::uint8_t>& font, Change change)
{
    auto u16 = [&](std::size_t o) { return std::uint32_t(font[o] << 8 | font[o + 1]); };
    auto u32 = [&](std::size_t o) { return u16(o) << 16 | u16(o + 2); };
    std::map<std::string, std::size_t> tables;
    for (std::uint32_t i = 0; i < u16(4); ++i)
        tables[std::string(reinterpret_cast<const char*>(&font[12 + 16 * i]), 4)] = u32(12 + 16 * i + 8);
    const std::size_t glyf = tables["glyf"], loca = tables["loca"], head = tables["head"], maxp = tables["maxp"];
    const bool longOffsets = u16(head + 50) != 0;
    auto offset = [&](std::uint32_t g) { return longOffsets ? u32(loca + 4 * g) : 2 * u16(loca + 2 * g); };
    for (std::uint32_t g = 0; g < u16(maxp + 4); ++g) {
        const std::uint32_t start = offset(g), end = offset(g + 1);
        if (end > start && change(g, &font[glyf + start], end - start))
            return true;
    }
    return false;
}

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

// A CDevProc gives the glyphs their metrics (in the font's unit em), an
// error in it is the show's error.
TEST_F(Type42Show, CDevProcGivesTheMetrics)
{
    // variant (name proc): a copy of Sans with the procedure run in it.
    ASSERT_EQ(run("/variant { "
                  "  /Sans findfont dup length 2 add dict begin { 1 index /FID eq { pop pop } { def } ifelse } "
                  "  forall exec currentdict end definefont pop } def "
                  "/Sans-I { /CDevProc { pop } def } variant "
                  "/Sans-W { /CDevProc { pop 10 array astore dup 0 0.5 put aload pop } def } variant "
                  "/Sans-E { /CDevProc { 1 0 div } def } variant"),
              ok(""));
    const std::string plain = run("/Sans findfont 12 scalefont setfont (HAg) stringwidth").stack;
    EXPECT_EQ(run("/Sans-I findfont 12 scalefont setfont (HAg) stringwidth").stack, plain);
    EXPECT_EQ(run("/Sans-W findfont 12 scalefont setfont (HAg) stringwidth exch 18 sub abs 0.02 lt exch 0 eq"),
              ok("true true"));
    EXPECT_EQ(run("/Sans-W findfont 12 scalefont setfont 0 0 moveto (HAg) show currentpoint exch 18 sub abs 0.02 lt "
                  "exch 0 eq"),
              ok("true true"));
    EXPECT_EQ(run("/Sans-E findfont 12 scalefont setfont 0 0 moveto (H) show").error, "undefinedresult");
    EXPECT_EQ(run("/Sans findfont 12 scalefont setfont (HAg) stringwidth").stack, plain);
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
    // A composite glyph made to name itself, and H's instructions made
    // into a loop (a jump back to the push of its own offset).
    std::vector<std::uint8_t> self = sans, loop = sans;
    std::uint32_t composite = 0;
    ASSERT_TRUE(glyphPatch(self, [&](std::uint32_t glyph, std::uint8_t* g, std::uint32_t length) {
        if (length < 14 || std::int16_t(g[0] << 8 | g[1]) >= 0) return false;
        g[12] = std::uint8_t(glyph >> 8), g[13] = std::uint8_t(glyph);
        composite = glyph;
        return true;
    }));
    ASSERT_TRUE(glyphPatch(loop, [&](std::uint32_t glyph, std::uint8_t* g, std::uint32_t length) {
        if (glyph != 43) return false;
        const std::uint32_t contours = std::uint32_t(g[0] << 8 | g[1]);
        const std::uint32_t at = 10 + 2 * contours;
        if (at + 2 > length || std::uint32_t(g[at] << 8 | g[at + 1]) < 4) return false;
        const std::uint8_t jump[4] = {0xB8, 0xFF, 0xFD, 0x1C}; // PUSHW -3, JMPR
        std::memcpy(g + at + 2, jump, 4);
        return true;
    }));
    const std::string selfNames = "<< /.notdef 0 /C " + std::to_string(composite) + " >>";
    define(run, "Self", self, 20000, selfNames.c_str());
    EXPECT_EQ(run("/Self findfont 20 scalefont setfont 10 10 moveto (C) show").error, "invalidfont");
    define(run, "Loop", loop, 20000, kCharStrings);
    EXPECT_EQ(run("/Loop findfont 20 scalefont setfont 10 10 moveto (H) show").error, "invalidfont");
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

// CIDFontType 2: CIDs through CIDMap to DejaVu Sans glyphs, under a CMap
// font; a CID whose entry is 0 draws glyph 0.
TEST_F(Type42Show, CidFontsSelectGlyphsThroughTheirMaps)
{
    const std::string cidFont = "/CIDFontType 2 /CIDFontName /T2 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] "
                                "/CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> /PaintType 0 "
                                "/CharStrings << /.notdef 0 >> /sfnts SansPieces /GDBytes 2 ";
    // The map must hold GDBytes x CIDCount bytes.
    EXPECT_EQ(run(("/Short << " + cidFont + "/CIDMap <0000002B00000024> /CIDCount 5 >> /CIDFont defineresource")
                      .c_str())
                  .error,
              "rangecheck");
    EXPECT_EQ(run(("/T2 << " + cidFont + "/CIDMap [<0000002B00> <000024>] /CIDCount 4 >> /CIDFont defineresource pop").c_str())
                  .error,
              "");
    ASSERT_EQ(run(cmapfixture::cmapText("T", "1 begincodespacerange <00> <FF> endcodespacerange "
                                             "1 begincidrange <41> <43> 1 endcidrange")
                      .c_str())
                  .error,
              "");
    ASSERT_EQ(run("/K << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /T /CMap findresource "
                  "/Encoding [0] /FDepVector [/T2 /CIDFont findresource] >> definefont 10 scalefont setfont")
                  .error,
              "");
    // CID 1 is H, CID 2 maps to 0 (glyph 0, 1229 units), CID 3 is A.
    EXPECT_EQ(run("0 0 moveto <414243> show currentpoint pop 4170 10 mul 2048 div sub abs 0.02 lt"), ok("true"));
    // Under a CMap with a notdef mapping for B's code (to A's CID) the
    // missing glyph is drawn as A; glyphshow of it draws glyph 0.
    ASSERT_EQ(run(cmapfixture::cmapText("TN", "1 begincodespacerange <00> <FF> endcodespacerange "
                                              "1 begincidrange <41> <43> 1 endcidrange "
                                              "1 beginnotdefrange <42> <42> 3 endnotdefrange")
                      .c_str())
                  .error,
              "");
    ASSERT_EQ(run("/KN << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /TN /CMap findresource "
                  "/Encoding [0] /FDepVector [/T2 /CIDFont findresource] >> definefont pop")
                  .error,
              "");
    struct Case {
        const char* text;
        const char* asShown; // under the CMap without notdef mappings
    } cases[] = {{"<414243>", "<414343>"}, {"<4242>", "<4343>"}};
    for (const Case& c : cases) {
        std::string program = std::string("/KN findfont 10 scalefont setfont 0 0 moveto ") + c.text +
                              " show currentpoint /K findfont 10 scalefont setfont 0 0 moveto " + c.asShown +
                              " show currentpoint";
        GraphicsRun r = run(program.c_str());
        ASSERT_EQ(r.error, "") << c.text;
        std::istringstream in(r.stack);
        double x1, y1, x2, y2;
        in >> x1 >> y1 >> x2 >> y2;
        EXPECT_EQ(x1, x2) << c.text;
        EXPECT_GT(x1, 0) << c.text;
    }
    EXPECT_EQ(run("/T2 /CIDFont findresource 10 scalefont setfont 0 0 moveto 2 glyphshow currentpoint pop "
                  "1229 10 mul 2048 div sub abs 0.02 lt"),
              ok("true"));
}

} // namespace
} // namespace type42FontTest
