// The charstring font types besides FontType 1 in shows: the same
// Times-Roman glyphs packed into FontType 5 and FontType 6 fonts mark the
// same pixels at the same places as the FontType 1 font they came from;
// procedure glyphs of FontType 1.
#include <cmath>
#include <filesystem>
#include <set>
#include <vector>

#include "cmapFixture.h"
#include "fontFilesFixture.h"
#include "interp/top/package.h"
#include "interp/device/rasterWords.h"
#include "interp/streams/resourceDevice.h"
#include "type1Own.h"

namespace type1GlyphTypesTest {
namespace {

const char* kTimes = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";

// Each mark: its place, size and the bits of its rows.
struct Seen {
    std::int32_t x, y, w, h;
    std::uint64_t bits;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen>& seen()
{
    static std::vector<Seen> s;
    return s;
}

// The pixels each mark sets, by device position.
using Pixels = std::set<std::pair<std::int32_t, std::int32_t>>;
std::vector<Pixels>& seenPixels()
{
    static std::vector<Pixels> s;
    return s;
}

int markCalls = 0;

int recordBits(Device*, regionRecord* region, regionRecord*, MarkColour*)
{
    ++markCalls;
    for (regionRecord* r = region; r; r = r->next) {
        if (r->kind != kRegionMasks)
            continue;
        for (int i = 0; i < r->count; ++i) {
            const MaskItem& m = regionItems<MaskItem>(r)[i];
            std::uint64_t hash = 1469598103934665603ull;
            const std::uint32_t* p = m.mask->data;
            EXPECT_EQ(p[0], 0xFFFFFFFFu) << "a plain bitmap";
            std::uint32_t words = (m.mask->width + 31u) / 32u * m.mask->height;
            for (std::uint32_t k = 1; k <= words; ++k)
                hash = (hash ^ p[k]) * 1099511628211ull;
            seen().push_back(Seen{m.x + r->originX, m.y + r->originY, m.mask->width, m.mask->height, hash});
            Pixels set;
            const std::uint32_t stride = (m.mask->width + 31u) / 32u;
            for (std::uint32_t row = 0; row < m.mask->height; ++row)
                for (std::uint32_t c = 0; c < m.mask->width; ++c)
                    if ((rasterLoad(p + 1 + row * stride + c / 32) >> (31 - c % 32)) & 1)
                        set.insert({m.x + r->originX + std::int32_t(c), m.y + r->originY + std::int32_t(row)});
            seenPixels().push_back(std::move(set));
        }
    }
    return 1;
}

const char* const kGlyphs[] = {"A", "B", "H", "a", "b", "e", "g", "acute", "Aacute", "eacute", "ampersand"};

// PostScript that packs the FontType 1 font F1's charstrings (kGlyphs and
// .notdef) into a FontType t font whose offsets take `width` bytes (+1
// each); FontType 6 splits the data over two strings, between glyphs.
const char* kPack = R"(
/packed { % t width -> font
    /width exch def /t exch def
    /names [ /.notdef /A /B /H /a /b /e /g /acute /Aacute /eacute /ampersand ] def
    /cs F1 /CharStrings get def
    /total 0 names { cs exch get length add } forall def
    /data total string def
    /offsets names length 1 add width mul string def
    /pos 0 def
    0 1 names length {
        /i exch def
        i names length 2 idiv eq { /split pos def } if
        0 1 width 1 sub {
            /b exch def
            offsets i width mul b add pos 1 add width 1 sub b sub 8 mul neg bitshift 255 and put
        } for
        i names length lt {
            cs names i get get
            data pos 2 index putinterval
            /pos exch length pos add def
        } if
    } for
    F1 length 6 add dict begin
    F1 { 1 index /FID eq { pop pop } { def } ifelse } forall
    /FontType t def
    /CharOffsets offsets def
    t 6 eq {
        /CharData data 0 split getinterval def
        /CharData2 data split total split sub getinterval def
    } {
        /CharData data def
    } ifelse
    /CharStrings names length dict def
    0 names { CharStrings exch 2 index put 1 add } forall pop
    currentdict end
} def
)";

class Type1GlyphTypes : public FontFilesTest {
protected:
    void SetUp() override
    {
        FontFilesTest::SetUp();
        if (!std::filesystem::exists(kTimes))
            GTEST_SKIP() << "fonts-urw-base35 is not installed";
        procs.mark = recordBits;
        seen().clear();
        OwnFont times(kTimes);
        ASSERT_TRUE(times.ok());
        std::vector<std::string> glyphs(std::begin(kGlyphs), std::end(kGlyphs));
        ASSERT_EQ(run(times.definition("Times", glyphs).c_str()), ok(""));
        ASSERT_EQ(run("/F1 /Times findfont def"), ok(""));
        ASSERT_EQ(run(kPack), ok(""));
        // The charstring operator, where the tests' fonts find it.
        PSObject op;
        ASSERT_TRUE(
            dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal("@charstringrun"), &op));
        dictPutNoCheck(vm.sharedRoot->systemdict, literal("@charstringrun"), op);
    }

    // What showing the text (and the accented glyphs by name) marks.
    static std::vector<Seen> marks(const char* font, int size,
                                   const char* text = "(BHag eba&A) show /Aacute glyphshow /eacute glyphshow (Zz) show")
    {
        seen().clear();
        seenPixels().clear();
        std::string program =
            std::string(font) + " " + std::to_string(size) + " scalefont setfont 100 100 moveto " + text + " currentpoint";
        GraphicsRun r = run(program.c_str());
        EXPECT_EQ(r.error, "") << font;
        seen().push_back(Seen{0, 0, 0, 0, std::hash<std::string>{}(r.stack)});
        return seen();
    }
};

TEST_F(Type1GlyphTypes, PackedCharstringsMarkWhatTheirFontTypeOneFormMarks)
{
    ASSERT_EQ(run("/F5 5 2 packed definefont pop /F6 6 3 packed definefont pop"), ok(""));
    for (int size : {12, 50}) {
        std::vector<Seen> one = marks("F1", size);
        ASSERT_GT(one.size(), 10u);
        EXPECT_EQ(marks("/F5 findfont", size), one) << size;
        EXPECT_EQ(marks("/F6 findfont", size), one) << size;
    }
}

TEST_F(Type1GlyphTypes, PackedFontsRefuseBrokenOffsetTables)
{
    // An offset past the data, and a table shorter than an index needs.
    ASSERT_EQ(run("/F5 5 2 packed dup /CharOffsets <0001 7FFF 7FFF 7FFF> put definefont pop"), ok(""));
    EXPECT_EQ(run("/F5 findfont 12 scalefont setfont 0 0 moveto (A) show").error, "invalidfont");
    ASSERT_EQ(run("/F6 6 3 packed dup /CharOffsets <000001> put definefont pop"), ok(""));
    EXPECT_EQ(run("/F6 findfont 12 scalefont setfont 0 0 moveto (A) show").error, "invalidfont");
    // An entry of 0 is a missing glyph: .notdef is drawn.
    GraphicsRun notdef = run("F1 50 scalefont setfont 0 0 moveto /.notdef glyphshow currentpoint");
    ASSERT_EQ(run("/F7 5 2 packed dup /CharOffsets get 2 0 put dup /CharOffsets get 3 0 put definefont pop"),
              ok(""));
    EXPECT_EQ(run("/F7 findfont 50 scalefont setfont 0 0 moveto (A) show currentpoint"), notdef);
    EXPECT_NE(run("/F7 findfont 50 scalefont setfont 0 0 moveto (B) show currentpoint"), notdef);
    EXPECT_EQ(run("1 2 add"), ok("3"));
}

TEST_F(Type1GlyphTypes, FontTypeFourBuildsTheCharstringsItsBuildCharHandsOver)
{
    // F1 as a FontType 4 font whose BuildChar finds the charstring of the
    // code itself.
    ASSERT_EQ(run("/F4 F1 length 3 add dict begin F1 { 1 index /FID eq { pop pop } { def } ifelse } forall "
                  "/FontType 4 def /BuildChar { 1 index /Encoding get 1 index get 2 index /CharStrings get exch "
                  "get @charstringrun } bind def currentdict end definefont pop"),
              ok(""));
    for (int size : {12, 50}) {
        std::vector<Seen> one = marks("F1", size, "(BHageba&A) show");
        ASSERT_GT(one.size(), 8u);
        EXPECT_EQ(marks("/F4 findfont", size, "(BHageba&A) show"), one) << size;
    }
    // Anywhere but in such a glyph's procedure it is undefined; another
    // font than the current one, or a code past the encoding, is refused.
    EXPECT_EQ(run("F1 1 (abc) @charstringrun").error, "undefined");
    const char* const bad[][2] = {{"F1 65 f /CharStrings get /A get @charstringrun", "invalidfont"},
                                  {"f 300 f /CharStrings get /A get @charstringrun", "rangecheck"},
                                  {"f 65 5 @charstringrun", "typecheck"}};
    int n = 0;
    for (const auto& b : bad) {
        // A name of its own each: findfont keeps what it found.
        std::string name = "FB" + std::to_string(++n);
        std::string font = "/" + name + std::string(" F1 length 3 add dict begin F1 { 1 index /FID eq { pop pop } { def } "
                                       "ifelse } forall /FontType 4 def /BuildChar { pop /f exch def ") +
                           b[0] + " } def currentdict end definefont pop";
        ASSERT_EQ(run(font.c_str()), ok(""));
        EXPECT_EQ(run(("/" + name + " findfont 12 scalefont setfont 0 0 moveto (A) show").c_str()).error, b[1])
            << b[0];
    }
    EXPECT_EQ(run("1 2 add"), ok("3"));
}

TEST_F(Type1GlyphTypes, CIDFontGlyphsMarkWhatTheirFontTypeOneFormMarks)
{
    // F1's glyphs as CIDs 0 to 8 of a CIDFontType 0 font (GlyphDirectory,
    // F1's Private in its one FDArray entry), shown through a composite
    // font whose CMap maps each byte to the CID of that number.
    ASSERT_EQ(run(cmapfixture::cmapText("Bytes", "1 begincodespacerange <00> <FF> endcodespacerange "
                                                 "1 begincidrange <00> <FF> 0 endcidrange")
                      .c_str()),
              ok(""));
    ASSERT_EQ(run("/CF0 << /CIDFontType 0 /CIDFontName /CF0 /FontMatrix [0.001 0 0 0.001 0 0] "
                  "/FontBBox [-168 -281 1000 924] /CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> "
                  "/CIDCount 9 /CIDMapOffset 0 /FDBytes 0 /GDBytes 1 /GlyphData 0 /PaintType 0 "
                  "/GlyphDirectory [ [/.notdef /A /g /B /H /a /b /e /ampersand] { F1 /CharStrings get exch get } "
                  "forall ] /FDArray [ << /FontType 1 /PaintType 0 /FontMatrix [1 0 0 1 0 0] "
                  "/Private F1 /Private get >> ] >> /CIDFont defineresource pop "
                  "/K << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /Bytes /CMap findresource "
                  "/Encoding [0] /FDepVector [/CF0 /CIDFont findresource] >> definefont pop"),
              ok(""));
    for (int size : {12, 50}) {
        std::vector<Seen> one = marks("F1", size, "(AgBHabe&) show /.notdef glyphshow");
        ASSERT_GT(one.size(), 7u);
        // A CID past CIDCount is drawn as CID 0.
        EXPECT_EQ(marks("/K findfont", size, "<0102030405060708> show <20> show"), one) << size;
    }
}

// A charstring number.
std::string csNumber(int v)
{
    if (v >= -107 && v <= 107)
        return std::string(1, char(v + 139));
    if (v >= 108 && v <= 1131)
        return {char(247 + ((v - 108) >> 8)), char((v - 108) & 255)};
    return {char(251 + ((-v - 108) >> 8)), char((-v - 108) & 255)};
}

// An accented glyph built by seac from A and acute is the union of the two
// glyphs as each shows alone, the accent moved by its offset rounded to
// whole pixels: raised clear of the A, or lowered onto it (the overlap is
// filled, not cut out).
TEST_F(Type1GlyphTypes, AccentedCompositesAreTheUnionOfTheirComponents)
{
    // 15 722 hsbw 93 208 ady 65 194 seac: the accent moves by 15 + 208 - 93
    // = 130 units across and ady up.
    const int adyValues[] = {185, 0};
    std::string glyphs;
    for (int ady : adyValues)
        glyphs += "/A" + std::to_string(ady) + " " +
                  charstringHex(csNumber(15) + csNumber(722) + "\x0d" + csNumber(93) + csNumber(208) +
                                csNumber(ady) + csNumber(65) + csNumber(194) + "\x0c\x06") +
                  " def ";
    ASSERT_EQ(run(("F1 length dict begin F1 { 1 index /FID eq { pop pop } { def } ifelse } forall "
                   "/CharStrings F1 /CharStrings get dup length 2 add dict copy dup begin " +
                   glyphs + "end def currentdict end /S exch definefont pop")
                      .c_str()),
              ok(""));
    for (int size : {12, 37, 48}) {
        std::vector<Seen> base = marks("F1", size, "/A glyphshow");
        ASSERT_EQ(seenPixels().size(), 1u);
        const Pixels a = seenPixels()[0];
        marks("F1", size, "/acute glyphshow");
        ASSERT_EQ(seenPixels().size(), 1u);
        const Pixels acute = seenPixels()[0];
        for (int ady : adyValues) {
            // Device space is user space here.
            const int dx = int(std::floor(size * 130 / 1000.0 + 0.5));
            const int dy = int(std::floor(size * ady / 1000.0 + 0.5));
            Pixels want = a;
            for (const auto& [x, y] : acute)
                want.insert({x + dx, y + dy});
            std::vector<Seen> composite = marks("/S findfont", size, ("/A" + std::to_string(ady) + " glyphshow").c_str());
            ASSERT_EQ(seenPixels().size(), 1u) << size << " " << ady;
            EXPECT_TRUE(seenPixels()[0] == want) << size << " " << ady;

            // The composite advances by its own width, as A does.
            EXPECT_EQ(composite.back(), base.back()) << size << " " << ady;
        }
    }
}

// A CIDFontType 0 font file found by findresource: its glyph data stays in
// the file, GlyphData becomes its byte count, and its glyphs mark what the
// same font's glyphs mark.  Hexadecimal data cannot stay in the file: the
// file then runs as it is, StartData reading the data into VM.
TEST_F(Type1GlyphTypes, ACIDFontFileLeavesItsGlyphDataOnDiskAndShowsThroughACMap)
{
    const std::vector<std::string> glyphs = {"A", "g", "B", "H", "a", "b", "e", "ampersand"};
    OwnFont times(kTimes);
    ASSERT_EQ(run(cmapfixture::cmapText("Bytes", "1 begincodespacerange <00> <FF> endcodespacerange "
                                                 "1 begincidrange <00> <FF> 0 endcidrange")
                      .c_str()),
              ok(""));
    struct Case {
        const char* name;
        bool hex;
        const char* glyphData;
    };
    const Case cases[] = {{"TimesCID", false, "integertype"}, {"TimesHex", true, "stringtype"}};
    // The resource device over the interpreter's folder: CIDFonts are found
    // through its resource database only.
    resourceDeviceInstall({}, nullptr);
    put("PSres.dir", "PS-Resources-1.0\nCIDFont\n.\nCIDFont\nTimesCID=Resource/CIDFont/TimesCID\n"
                     "TimesHex=Resource/CIDFont/TimesHex\n.\n");
    for (const Case& c : cases) {
        put(std::string("Resource/CIDFont/") + c.name, times.cidFontFile(c.name, glyphs, c.hex));
        const std::string font = std::string("/") + c.name + " /CIDFont findresource";
        EXPECT_EQ(run((font + " /GlyphData get type count countdictstack").c_str()),
                  ok((std::string(c.glyphData) + " 1 3").c_str()))
            << c.name;
        EXPECT_EQ(run((font + " /CharStoreRecord known").c_str()), ok(c.hex ? "false" : "true")) << c.name;
        ASSERT_EQ(run((std::string("/K") + c.name + " << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] "
                       "/CMap /Bytes /CMap findresource /Encoding [0] /FDepVector [" + font +
                       "] >> definefont pop")
                          .c_str()),
                  ok(""));
        for (int size : {12, 50}) {
            std::vector<Seen> one = marks("F1", size, "(AgBHabe&) show");
            ASSERT_GT(one.size(), 7u);
            EXPECT_EQ(marks((std::string("/K") + c.name + " findfont").c_str(), size, "<0102030405060708> show"),
                      one)
                << c.name << " at " << size;
        }
    }
    // The data left in the file is read back whole.
    EXPECT_EQ(run("/TimesCID /CIDFont findresource /GlyphData get /TimesHex /CIDFont findresource /GlyphData get "
                  "length eq"),
              ok("true"));
}

// A CID the font lacks is drawn as the glyph the CMap's notdef mappings
// give its code; a code without one gets CID 0; under glyphshow the CID 0
// of the font; a font without CID 0 refuses the glyph.
TEST_F(Type1GlyphTypes, MissingCIDsAreDrawnThroughTheCMapsNotdefMappings)
{
    // CIDs 0 to 8 are .notdef A g B H a b e ampersand; codes 20 and 21 have
    // notdef mappings to a (5) and to 40, which the font lacks too.
    ASSERT_EQ(run(cmapfixture::cmapText("Sub", "1 begincodespacerange <00> <FF> endcodespacerange "
                                               "1 begincidrange <00> <FF> 0 endcidrange "
                                               "2 beginnotdefrange <20> <20> 5 <21> <21> 40 endnotdefrange")
                      .c_str()),
              ok(""));
    const std::string cidFont =
        "/CIDFontType 0 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [-168 -281 1000 924] "
        "/CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> /CIDCount 9 /CIDMapOffset 0 /FDBytes 0 "
        "/GDBytes 1 /GlyphData 0 /PaintType 0 /FDArray [ << /FontType 1 /PaintType 0 /FontMatrix [1 0 0 1 0 0] "
        "/Private F1 /Private get >> ] ";
    ASSERT_EQ(run(("/CS << /CIDFontName /CS " + cidFont +
                   "/GlyphDirectory [ [/.notdef /A /g /B /H /a /b /e /ampersand] { F1 /CharStrings get exch get } "
                   "forall ] >> /CIDFont defineresource pop "
                   "/CZ << /CIDFontName /CZ " + cidFont +
                   "/GlyphDirectory [ () [/A /g /B /H /a /b /e /ampersand] { F1 /CharStrings get exch get } "
                   "forall ] >> /CIDFont defineresource pop "
                   "/KS << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /Sub /CMap findresource "
                   "/Encoding [0] /FDepVector [/CS /CIDFont findresource] >> definefont pop "
                   "/KZ << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /Sub /CMap findresource "
                   "/Encoding [0] /FDepVector [/CZ /CIDFont findresource] >> definefont pop")
                      .c_str()),
              ok(""));
    for (int size : {12, 50}) {
        struct Case {
            const char* cid;
            const char* f1;
        } cases[] = {
            {"<012002> show", "(Aag) show"},                      // notdef mapping to a present CID
            {"<2020> show <20> show", "(aaa) show"},              // each time
            {"<21> show <2101> show", "/.notdef glyphshow /.notdef glyphshow (A) show"}, // mapped CID missing too
            {"<30> show", "/.notdef glyphshow"},                  // no notdef mapping: CID 0
        };
        for (const Case& c : cases)
            EXPECT_EQ(marks("/KS findfont", size, c.cid), marks("F1", size, c.f1)) << c.cid << " at " << size;
        // glyphshow of a CID the font lacks draws its CID 0, though the
        // shows above drew other glyphs for it.
        EXPECT_EQ(marks("/CS /CIDFont findresource", size, "32 glyphshow"),
                  marks("F1", size, "/.notdef glyphshow"))
            << size;
    }
    // Without CID 0 the notdef mapping still serves; a glyph that ends on
    // the missing CID 0 is refused, and the next job runs.
    EXPECT_EQ(marks("/KZ findfont", 50, "<20> show"), marks("F1", 50, "(a) show"));
    for (const char* text : {"<00> show", "<21> show", "<30> show"}) {
        std::string program = std::string("/KZ findfont 50 scalefont setfont 100 100 moveto ") + text;
        EXPECT_EQ(run(program.c_str()).error, "invalidfont") << text;
    }
    EXPECT_EQ(run("1 2 add"), ok("3"));
}

TEST_F(Type1GlyphTypes, ProcedureGlyphsRunAsGlyphProcedures)
{
    // A procedure A: a square advancing 722 units; the other glyphs stay
    // charstrings.
    ASSERT_EQ(run("/FP F1 length dict begin F1 { 1 index /FID eq { pop pop } { def } ifelse } forall "
                  "/CharStrings CharStrings dup length 1 add dict copy dup /A { "
                  "pop 722 0 0 0 700 700 setcachedevice 0 0 700 700 rectfill } put def "
                  "currentdict end definefont pop"),
              ok(""));
    EXPECT_EQ(run("/FP findfont 100 scalefont setfont (AgA) stringwidth pop round cvi"), ok("194"));
    markCalls = 0;
    ASSERT_EQ(run("/FP findfont 100 scalefont setfont 100 100 moveto (A) show currentpoint"), ok("172.2 100.0"));
    EXPECT_GT(markCalls, 0);
    // And in a packed font.
    ASSERT_EQ(run("/F5 5 2 packed dup /CharStrings get /A { pop 500 0 setcharwidth } put definefont "
                  "10 scalefont setfont (A) stringwidth pop"),
              ok("5.0"));
}

} // namespace
} // namespace type1GlyphTypesTest
