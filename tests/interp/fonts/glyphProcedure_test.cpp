// Procedure glyphs through the show operators: BuildGlyph or BuildChar run
// with the glyph's font current, setcachedevice, setcachedevice2 and
// setcharwidth, the cache devices asked of the device, glyphs too large to
// cache, and the glyph frame undone after errors.
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/device/device.h"
#include "interp/device/rasterDevices.h"
#include "interp/fonts/glyphCache.h"
#include "interp/graphics/gstate.h"

namespace glyphProcedureTest {
namespace {

struct CacheRequests {
    std::vector<std::pair<int, int>> sizes;
    const DeviceProcs* original = nullptr;
};
CacheRequests requests;

// The glyph cache devices of band pages (1-bit masks), each request
// recorded.
Device* recordCacheDevice(Device*, void* request)
{
    auto* r = static_cast<CacheDeviceDescription*>(request);
    requests.sizes.emplace_back(r->width, r->height);
    return maskDeviceCreate(r, 0x100);
}

class GlyphProcedures : public BootedTest {
protected:
    void SetUp() override
    {
        BootedTest::SetUp();
        requests = CacheRequests{};
        glyphCachePurgeAll();
        device = gsDevice();
        ASSERT_NE(device, nullptr);
        // The device and marking tables live in this test's interpreter
        // memory.
        defaultScreenInit();
        ASSERT_EQ(maskDeviceProcsInit(), 1);
        requests.original = device->procs;
        procs = *device->procs;
        procs.makeGlyphCacheDevice = recordCacheDevice;
        device->procs = &procs;
        // One glyph-space unit is one device pixel.
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath /n 0 def").error, "");
    }

    void TearDown() override
    {
        glyphCachePurgeAll();
        device->procs = requests.original;
        BootedTest::TearDown();
    }

    // Defines /T with the procedure entries given and makes it current at
    // one unit a pixel.
    void fontWith(const std::string& procedures)
    {
        std::string text = "/T << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                           "/Encoding StandardEncoding " +
                           procedures + " >> definefont 1000 scalefont setfont";
        ASSERT_EQ(run(text.c_str()).error, "") << procedures;
    }

    std::string result(const std::string& text)
    {
        GraphicsRun r = run(text.c_str());
        return r.error.empty() ? r.stack : "error " + r.error;
    }

    Device* device = nullptr;
    DeviceProcs procs{};
};

// A square glyph of side s (cache box 0 0 s s) that counts its runs in n.
std::string squareBuildChar(int s, int advance)
{
    std::string a = std::to_string(advance), side = std::to_string(s);
    return "/BuildChar { pop pop /n n 1 add def " + a + " 0 0 0 " + side + " " + side +
           " setcachedevice 0 0 moveto " + side + " 0 lineto " + side + " " + side + " lineto closepath fill }";
}

TEST_F(GlyphProcedures, BuildGlyphIsPreferredAndGetsTheNameBuildCharTheCode)
{
    struct Case {
        const char* procedures;
        const char* key;
    };
    const char* record = "/k exch def currentfont eq /same exch def 10 0 0 0 5 5 setcachedevice";
    for (const Case& c : {Case{"/BuildGlyph {%} /BuildChar {pop pop /k (wrong) def}", "/A"},
                          Case{"/BuildChar {%}", "65"}}) {
        std::string procedures = c.procedures;
        procedures.replace(procedures.find('%'), 1, record);
        fontWith(procedures);
        // The font pushed is the current font while the procedure runs: the
        // scaled font shown with.
        EXPECT_EQ(result("10 10 moveto (A) show k same currentpoint"), std::string(c.key) + " true 20.0 10.0")
            << c.procedures;
    }
}

TEST_F(GlyphProcedures, ACachedGlyphRunsItsProcedureOnce)
{
    // A 10 x 12 box asks for a 15 x 17 cache device: rounded up, 5 more.
    fontWith("/BuildChar { pop pop /n n 1 add def 20 0 0 0 10 12 setcachedevice 0 0 10 12 rectfill }");
    EXPECT_EQ(result("0 0 moveto (AAA) show n currentpoint"), "1 60.0 0.0");
    ASSERT_EQ(requests.sizes.size(), 1u);
    EXPECT_EQ(requests.sizes[0], std::make_pair(15, 17));
    // The page manager's notices: only "memory wanted" empties the cache.
    glyphCacheMemoryNotice(3, nullptr);
    EXPECT_EQ(result("(A) show n"), "1");
    glyphCacheMemoryNotice(4, nullptr);
    EXPECT_EQ(result("(A) show n"), "2");
    // setcachedevice2 takes the same road.
    glyphCachePurgeAll();
    fontWith("/BuildChar { pop pop /n n 1 add def 20 0 0 0 10 12 0 -30 5 25 setcachedevice2 0 0 10 12 rectfill }");
    EXPECT_EQ(result("/n 0 def 0 0 moveto (AA) show n currentpoint"), "1 40.0 0.0");
}

TEST_F(GlyphProcedures, GlyphsBeyondTheCacheRangeArePaintedEveryTime)
{
    // 9000 pixels wide: drawn at the show position, never cached.
    fontWith(squareBuildChar(9000, 20));
    EXPECT_EQ(result("0 0 moveto (AA) show n currentpoint"), "2 40.0 0.0");
    EXPECT_TRUE(requests.sizes.empty());
    // setcharwidth glyphs are painted onto the page, never cached; inside
    // stringwidth their advance still counts.
    fontWith("/BuildChar { pop pop /n n 1 add def 7 0 setcharwidth 0 0 5 5 rectfill }");
    EXPECT_EQ(result("/n 0 def 0 0 moveto (AA) show n currentpoint"), "2 14.0 0.0");
    EXPECT_EQ(result("/n 0 def (ABC) stringwidth n"), "21.0 0.0 3");
    EXPECT_TRUE(requests.sizes.empty());
}

TEST_F(GlyphProcedures, AdvancesOf8192PixelsOrMoreAreKept)
{
    // Beyond the 16.16 range of the metrics the show goes on in floats, with
    // the advance the procedure gave.
    struct Case {
        const char* procedure;
        const char* show;
        const char* want;
    };
    const Case cases[] = {
        {"9000 0 setcharwidth 0 0 5 5 rectfill", "0 0 moveto (AA) show currentpoint", "18000.0 0.0"},
        {"9000 0 0 0 5 5 setcachedevice 0 0 5 5 rectfill", "0 0 moveto (AA) show currentpoint", "18000.0 0.0"},
        {"0 -9000 setcharwidth", "0 20000 moveto (AAA) show currentpoint", "0.0 -7000.0"},
        {"9000 0 setcharwidth", "(AA) stringwidth", "18000.0 0.0"},
        {"9000 0 setcharwidth", "0 0 moveto 5 0 (AA) ashow currentpoint", "18010.0 0.0"},
    };
    for (const Case& c : cases) {
        glyphCachePurgeAll();
        fontWith(std::string("/BuildChar { pop pop ") + c.procedure + " }");
        EXPECT_EQ(result(c.show), c.want) << c.procedure << " / " << c.show;
    }
}

TEST_F(GlyphProcedures, TheMetricsOperatorsBelongInsideAGlyphProcedure)
{
    for (const char* text : {"1 2 3 4 5 6 setcachedevice", "1 2 3 4 5 6 7 8 9 10 setcachedevice2",
                             "1 2 setcharwidth"})
        EXPECT_EQ(run(text).error, "undefined") << text;
    fontWith("/BuildChar { pop pop 1 (x) setcharwidth }");
    EXPECT_EQ(result("0 0 moveto (A) show"), "error typecheck");
}

TEST_F(GlyphProcedures, AnErrorOrAnUnbalancedGsaveLeavesTheShowsState)
{
    std::int32_t depth = graphicsContext->depth;
    fontWith("/BuildChar { pop pop 10 0 0 0 5 5 setcachedevice 1 0 div }");
    PSObject font = gstate->currentFont;
    EXPECT_EQ(result("0 0 moveto (A) show"), "error undefinedresult");
    EXPECT_EQ(graphicsContext->depth, depth);
    EXPECT_EQ(gstate->currentFont.value, font.value);
    EXPECT_EQ(gsDevice(), device);
    // States a procedure leaves saved are undone with its frame; its cache
    // device still makes the cached glyph.
    fontWith("/BuildChar { pop pop /n n 1 add def gsave 10 0 0 0 5 5 setcachedevice gsave 0 0 5 5 rectfill }");
    EXPECT_EQ(result("0 0 moveto (AA) show n currentpoint"), "1 20.0 0.0");
    EXPECT_EQ(graphicsContext->depth, depth);
    EXPECT_EQ(gsDevice(), device);
}

} // namespace

namespace {

// An empty box (a space) asks for a 0 x 0 cache device: the empty mark is
// cached and nothing is painted.
TEST_F(GlyphProcedures, AnEmptyGlyphIsCachedAsAnEmptyMark)
{
    fontWith("/BuildChar { pop pop /n n 1 add def 250 0 0 0 0 0 setcachedevice 0 0 5 5 rectfill }");
    EXPECT_EQ(result("0 0 moveto (   ) show n currentpoint"), "1 750.0 0.0");
    ASSERT_EQ(requests.sizes.size(), 1u);
    EXPECT_EQ(requests.sizes[0], std::make_pair(0, 0));
}

// charpath: the glyph's outline is added at the show position, never
// cached.
TEST_F(GlyphProcedures, CharpathAddsTheOutlineAtThePen)
{
    fontWith("/BuildChar { pop pop /n n 1 add def 20 0 0 0 10 12 setcachedevice "
             "0 0 moveto 10 0 lineto 10 12 lineto 0 12 lineto closepath fill }");
    EXPECT_EQ(result("newpath 100 50 moveto (AA) false charpath pathbbox n"), "100.0 50.0 130.0 62.0 2");
    EXPECT_TRUE(requests.sizes.empty());
}

} // namespace
} // namespace glyphProcedureTest
