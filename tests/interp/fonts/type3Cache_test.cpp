// Type 3 glyphs and the glyph cache: a glyph's BuildGlyph (or BuildChar)
// runs once, the first time the glyph is shown at a size, and the glyph is
// drawn from the cache after that, whether the Type 3 font is shown itself
// or as the descendant of a composite font (code-mapped or CMap-keyed).
// The fonts record every call of their procedure in /calls.  A glyph too
// large for the cache is painted onto the page each time.
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "cmapFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/device/device.h"
#include "interp/device/rasterDevices.h"
#include "interp/fonts/glyphCache.h"
#include "interp/graphics/gstate.h"

namespace type3CacheTest {
namespace {

// A band page's glyph cache devices, counted.
int cacheDevices = 0;
Device* countingCacheDevice(Device*, void* request)
{
    ++cacheDevices;
    return maskDeviceCreate(static_cast<CacheDeviceDescription*>(request), 0x100);
}

// What reaches the page (20000 pixels square): the device boxes of the
// marks, in order.
std::vector<Box32> pageMarks;
int recordingMark(Device*, regionRecord* mark, regionRecord*, MarkColour*)
{
    for (regionRecord* r = mark; r; r = r->next)
        pageMarks.push_back(Box32{r->box.x0 + r->originX, r->box.x1 + r->originX, r->box.y0 + r->originY,
                                  r->box.y1 + r->originY});
    return 1;
}
void pageBounds(Device*, DeviceBounds* out) { *out = DeviceBounds{0, 20000, 0, 20000}; }

// Appends the procedure's key to /calls, then a 500 x 500 unit box (5
// pixels at 10 points) and a fill inside it.
const char* kRecord = "userdict /calls 2 copy get dup length 1 add array dup 0 4 -1 roll putinterval "
                      "dup dup length 1 sub 6 -1 roll put put "
                      "500 0 0 0 500 500 setcachedevice 0 0 400 400 rectfill";

class Type3CacheTest : public BootedTest {
protected:
    void SetUp() override
    {
        BootedTest::SetUp();
        cacheDevices = 0;
        pageMarks.clear();
        glyphCachePurgeAll();
        device = gsDevice();
        ASSERT_NE(device, nullptr);
        defaultScreenInit();
        ASSERT_EQ(maskDeviceProcsInit(), 1);
        original = device->procs;
        procs = *device->procs;
        procs.makeGlyphCacheDevice = countingCacheDevice;
        procs.mark = recordingMark;
        procs.getBounds = procs.getPageBounds = pageBounds;
        device->procs = &procs;
        // Default user space: 72 units an inch, one unit a pixel.
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath userdict /calls [] put").error, "");
        std::string bg = std::string("/BuildGlyph { exch pop ") + kRecord + " }";
        std::string bc = std::string("/BuildChar { exch pop ") + kRecord + " }";
        for (const auto& [name, procedure] : {std::pair{"BG", bg}, std::pair{"BC", bc}}) {
            std::string text = std::string("/") + name +
                               " << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 500 500] "
                               "/Encoding StandardEncoding " +
                               procedure + " >> definefont pop";
            ASSERT_EQ(run(text.c_str()).error, "") << name;
        }
    }

    void TearDown() override
    {
        glyphCachePurgeAll();
        device->procs = original;
        BootedTest::TearDown();
    }

    // Shows the string (PostScript string syntax) with the current font,
    // twice, and answers the calls recorded and the end point.
    std::string calls(const std::string& string)
    {
        run("userdict /calls [] put");
        GraphicsRun r = run(("0 0 moveto " + string + " show " + string + " show currentpoint").c_str());
        if (!r.error.empty())
            return "error " + r.error;
        return run("calls").stack + " | " + r.stack;
    }

    Device* device = nullptr;
    const DeviceProcs* original = nullptr;
    DeviceProcs procs{};
};

TEST_F(Type3CacheTest, ABaseFontBuildsEachGlyphOncePerSize)
{
    const struct {
        const char* font;
        const char* size;
        const char* want;
    } cases[] = {
        {"BG", "10", "[/A /B] | 40.0 0.0"},
        {"BC", "10", "[65 66] | 40.0 0.0"},
        {"BG", "1", "[/A /B] | 4.0 0.0"},
        {"BG", "7.5", "[/A /B] | 30.0 0.0"},
        {"BC", "24", "[65 66] | 96.0 0.0"},
        {"BG", "100", "[/A /B] | 400.0 0.0"},
    };
    for (const auto& c : cases) {
        glyphCachePurgeAll();
        ASSERT_EQ(run((std::string("/") + c.font + " findfont " + c.size + " scalefont setfont").c_str()).error,
                  "");
        EXPECT_EQ(calls("(ABAB)"), c.want) << c.font << " at " << c.size;
    }
    // Another size is another set of glyphs; the first is still cached.
    glyphCachePurgeAll();
    ASSERT_EQ(run("/BG findfont 10 scalefont setfont").error, "");
    EXPECT_EQ(calls("(A)"), "[/A] | 10.0 0.0");
    ASSERT_EQ(run("/BG findfont 12 scalefont setfont").error, "");
    EXPECT_EQ(calls("(A)"), "[/A] | 12.0 0.0");
    ASSERT_EQ(run("/BG findfont 10 scalefont setfont").error, "");
    EXPECT_EQ(calls("(A)"), "[] | 10.0 0.0");
}

TEST_F(Type3CacheTest, ADescendantOfACompositeFontBuildsEachGlyphOnceFromItsOwnCode)
{
    // Composite fonts over BG (font 0) and BC (font 1).  BuildChar and
    // cshow's procedure get the descendant's own code, not the code with
    // the font number in front (under the 1/7 mapping that number is the
    // byte's top bit).
    const struct {
        const char* mapping;
        const char* string;
    } mappings[] = {
        {"/FMapType 2", "<0041 0042 0141 0041 0141>"},
        {"/FMapType 4", "<41 42 C1 41 C1>"},
    };
    for (const auto& m : mappings) {
        ASSERT_EQ(run((std::string("/C << /FontType 0 /FontMatrix [1 0 0 1 0 0] ") + m.mapping +
                       " /Encoding [0 1] /FDepVector [/BG findfont /BC findfont] >> definefont pop")
                          .c_str())
                      .error,
                  "");
        for (const auto& [size, end] :
             {std::pair{"10", "50.0"}, std::pair{"7.5", "37.5"}, std::pair{"24", "120.0"}}) {
            glyphCachePurgeAll();
            ASSERT_EQ(run((std::string("/C findfont ") + size + " scalefont setfont").c_str()).error, "");
            EXPECT_EQ(calls(m.string), std::string("[/A /B 65] | ") + end + " 0.0") << m.mapping << " " << size;
        }
        EXPECT_EQ(run((std::string("[ {pop pop} ") + m.string + " cshow ]").c_str()).stack, "[65 66 65 65 65]")
            << m.mapping;
    }
}

TEST_F(Type3CacheTest, ADescendantOfACMapFontBuildsEachGlyphOnce)
{
    // One-byte codes: 00-3F to CIDs of a CIDFontType 1 font, 40-7F to BG's
    // own codes.
    ASSERT_EQ(run(("/CF << /CIDFontType 1 /CIDFontName /CF /FontMatrix [0.001 0 0 0.001 0 0] "
                   "/FontBBox [0 0 500 500] /CIDSystemInfo << /Registry (T) /Ordering (T) /Supplement 0 >> "
                   "/BuildGlyph { exch pop " +
                   std::string(kRecord) + " } >> /CIDFont defineresource pop")
                      .c_str())
                  .error,
              "");
    ASSERT_EQ(run(cmapfixture::cmapText("T", "1 begincodespacerange <00> <FF> endcodespacerange "
                                             "1 begincidrange <00> <3F> 100 endcidrange "
                                             "1 usefont 1 beginbfrange <40> <7F> <40> endbfrange")
                      .c_str())
                  .error,
              "");
    ASSERT_EQ(run("/K << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /CMap /T /CMap findresource "
                  "/Encoding [0 1] /FDepVector [/CF /CIDFont findresource /BG findfont] >> definefont pop")
                  .error,
              "");
    for (const auto& [size, end] : {std::pair{"10", "60.0"}, std::pair{"7.5", "45.0"}, std::pair{"24", "144.0"}}) {
        glyphCachePurgeAll();
        ASSERT_EQ(run((std::string("/K findfont ") + size + " scalefont setfont").c_str()).error, "");
        EXPECT_EQ(calls("<01 41 02 01 41 42>"), std::string("[101 /A 102 /B] | ") + end + " 0.0") << size;
    }
}

TEST_F(Type3CacheTest, AGlyphTooLargeToCacheIsPaintedAtThePenEachTime)
{
    // 9000 pixels wide or tall: no cache device; the glyph's fill reaches
    // the page at each showing, from the pen.
    const struct {
        const char* box;
        std::vector<Box32> marks;
    } cases[] = {
        {"9000 10", {{100, 9100, 50, 60}, {120, 9120, 50, 60}}},
        {"10 9000", {{100, 110, 50, 9050}, {120, 130, 50, 9050}}},
    };
    for (const auto& c : cases) {
        std::string font = std::string("/W << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 ") + c.box +
                           "] /Encoding StandardEncoding /BuildChar { pop pop /n n 1 add def 20 0 0 0 " + c.box +
                           " setcachedevice 0 0 " + c.box + " rectfill } >> definefont setfont /n 0 def";
        ASSERT_EQ(run(font.c_str()).error, "") << c.box;
        pageMarks.clear();
        EXPECT_EQ(run("100 50 moveto (AA) show n currentpoint").stack, "2 140.0 50.0") << c.box;
        EXPECT_EQ(cacheDevices, 0) << c.box;
        ASSERT_EQ(pageMarks.size(), c.marks.size()) << c.box;
        for (std::size_t i = 0; i < c.marks.size(); ++i) {
            const Box32 &got = pageMarks[i], &want = c.marks[i];
            EXPECT_TRUE(got.x0 == want.x0 && got.x1 == want.x1 && got.y0 == want.y0 && got.y1 == want.y1)
                << c.box << " mark " << i << ": " << got.x0 << " " << got.x1 << " " << got.y0 << " " << got.y1;
        }
    }
}

} // namespace
} // namespace type3CacheTest
