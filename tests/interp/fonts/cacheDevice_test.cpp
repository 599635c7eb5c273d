// A glyph's cache device in the graphics state: installed in a saved state,
// painted into, and finished into its mark when that state goes; requests
// without pixels; glyphs whose boxes are empty or given upside down.
#include "bootedFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/device/device.h"
#include "interp/device/markCache.h"
#include "interp/device/rasterDevices.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"
#include "maskPage.h"

namespace cacheDeviceTest {
namespace {

using CacheDevices = BootedTest;

TEST_F(CacheDevices, AGrestoreFinishesTheGlyphsMark)
{
    // The device and marking tables of this test's interpreter memory.
    defaultScreenInit();
    ASSERT_EQ(maskDeviceProcsInit(), 1);
    markCacheReset();
    markCacheResize(1 << 20, 200);
    Device* page = gsDevice();
    Matrix identity{1, 0, 0, 1, 0, 0};
    MarkCacheSlot* slot = nullptr;
    std::int32_t offset[2] = {0, 0};
    CacheDeviceDescription desc{15, 17, 100000, 1 << 20, &identity, &slot, offset};
    Device* cache = maskDeviceCreate(&desc, 0x100);
    ASSERT_NE(cache, nullptr);
    gsSave();
    gsInstallCacheDevice(cache);
    EXPECT_NE(gstate->flags & kGsCacheDevice, 0u);
    EXPECT_EQ(run("2 3 4 5 rectfill").error, "");
    gsRestore();
    EXPECT_EQ(gsDevice(), page);
    ASSERT_NE(slot, nullptr);
    // Trimmed to its ink: a 4 x 5 mask two pixels in and three up.
    EXPECT_EQ(slot->width, 4);
    EXPECT_EQ(slot->height, 5);
    EXPECT_EQ(offset[0], 2 << 16);
    EXPECT_EQ(offset[1], 3 << 16);
    markCacheEntryFree(slot);
}

// What a device makes of a request for a cache device with no columns or
// no rows: no device, and for an empty request the empty mark through the
// result (only when there is a result to take it).
TEST_F(CacheDevices, RequestsWithoutPixelsMakeNoDevice)
{
    defaultScreenInit();
    ASSERT_EQ(maskDeviceProcsInit(), 1);
    markCacheReset();
    markCacheResize(1 << 20, 200);
    Matrix identity{1, 0, 0, 1, 0, 0};
    struct Size {
        std::int16_t width, height;
    };
    for (Size size : {Size{0, 0}, Size{0, 9}, Size{-3, 5}, Size{-1, -1}, Size{4, -1}, Size{40, -30000}}) {
        for (bool mask : {true, false}) {
            std::uint32_t usedBefore, capacity;
            markCacheStats(&usedBefore, &capacity);
            MarkCacheSlot* slot = nullptr;
            std::int32_t offset[2] = {7, 7};
            CacheDeviceDescription desc{size.width, size.height, 100000, 1 << 20, &identity, &slot, offset};
            Device* made = mask ? maskDeviceCreate(&desc, 0x100) : pixmapDeviceCreate(&desc, 0);
            EXPECT_EQ(made, nullptr) << size.width << " x " << size.height << (mask ? " mask" : " pixmap");
            if (slot) {
                EXPECT_EQ(slot->width, 0);
                EXPECT_EQ(slot->height, 0);
                markCacheEntryFree(slot);
            }
            EXPECT_EQ(offset[0], 7);
            EXPECT_EQ(offset[1], 7);
            // No result to take it: nothing is kept.
            desc.result = nullptr;
            made = mask ? maskDeviceCreate(&desc, 0x100) : pixmapDeviceCreate(&desc, 0);
            EXPECT_EQ(made, nullptr);
            std::uint32_t usedAfter;
            markCacheStats(&usedAfter, &capacity);
            EXPECT_EQ(usedAfter, usedBefore) << size.width << " x " << size.height << (mask ? " mask" : " pixmap");
        }
    }
}

// A Type 3 font whose glyphs ask for cache devices of odd boxes, counting
// its BuildGlyph runs in /calls by glyph name.  Units are pixels.
const char* kOddBoxes = R"(
userdict /calls 20 dict put
/Odd << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 10 10] /Encoding StandardEncoding
  /Procs <<
    /a { 12 0 5 5 5 5 setcachedevice }                           % empty
    /b { 12 0 5 5 5 5 setcachedevice 0 0 10 10 rectfill }        % empty, painting discarded
    /c { 0 0 0 0 0 0 setcachedevice }                            % all zero
    /d { 12 0 10 10 5 5 setcachedevice }                         % inverted
    /e { 12 0 5 5 5 5 0 -12 6 10 setcachedevice2 }               % empty, both modes
    /f { 12 0 5 0 5 10 setcachedevice }                          % no columns, ten rows
    /g { 12 0 0 10 10 0 setcachedevice 0 0 8 8 rectfill }        % upside down, ordered
    /N { 12 0 0 0 8 8 setcachedevice 0 0 8 8 rectfill }          % a plain square
    /h { 12 0 0 0 10 12 setcachedevice }                         % 10 x 12 pixels
    /i { 12 0 0.5 0.5 10.2 12.1 setcachedevice }                 % 9.7 x 11.6
    /k { 12 0 10 12 0 0 setcachedevice }                         % 10 x 12 upside down
    /W { 9000 0 0 0 9000 10 setcachedevice 0 0 8 8 rectfill }    % too wide for the cache
    /o { 12 0 0 0 8 8 setcachedevice -50 -50 200 200 rectfill }  % painting past its box
    /p { 12 0 0 0 33 1 setcachedevice -50 -50 200 200 rectfill } % past a box 38 pixels wide
  >>
  /BuildGlyph { dup calls exch 2 copy known { 2 copy get } { 0 } ifelse 1 add put
                exch /Procs get exch get exec }
>> definefont pop
/Odd findfont setfont
)";

class OddCacheBoxes : public MaskPageTest {
protected:
    void SetUp() override
    {
        MaskPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(run(kOddBoxes), ok(""));
    }
};

TEST_F(OddCacheBoxes, EmptyAndInvertedBoxesAdvanceWithoutPixelsAndTheNextGlyphCaches)
{
    struct Case {
        char glyph;
        int advance;
    };
    const Case cases[] = {{'a', 12}, {'b', 12}, {'c', 0}, {'d', 12}, {'e', 12}, {'f', 12}};
    for (const Case& c : cases) {
        glyphCachePurgeAll();
        ASSERT_EQ(run("userdict /calls 20 dict put"), ok(""));
        // The squares only: after the first odd glyph's advance, and after
        // the second's and the first square's.
        maskpage::Pixels expected = paint(std::to_string(20 + c.advance) + " 20 8 8 rectfill " +
                                          std::to_string(20 + 2 * c.advance + 12) + " 20 8 8 rectfill");
        // Fresh glyphs, then both from the glyph cache.
        for (int pass = 0; pass < 2; ++pass) {
            std::string program = std::string("20 20 moveto (") + c.glyph + "N" + c.glyph +
                                  "N) show currentpoint 20 eq exch " + std::to_string(20 + 2 * c.advance + 24) +
                                  " eq";
            raster = rasterdevice::Raster{};
            EXPECT_EQ(run(program.c_str()), ok("true true")) << c.glyph << " pass " << pass;
            EXPECT_EQ(maskpage::differences(raster.px, expected), "") << c.glyph << " pass " << pass;
        }
        // Each glyph built once: both from the glyph cache after that.
        std::string counts = std::string("calls /") + c.glyph + " get calls /N get";
        EXPECT_EQ(run(counts.c_str()), ok("1 1")) << c.glyph;
    }
}

TEST_F(OddCacheBoxes, AnUpsideDownBoxIsOrdered)
{
    // The corners given top first still bound the glyph: it paints and
    // caches as the plain square does.
    maskpage::Pixels square = paint("20 20 moveto (N) show");
    ASSERT_EQ(maskpage::inkOf(square).count, 64);
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(maskpage::differences(paint("20 20 moveto (g) show"), square), "") << pass;
    EXPECT_EQ(run("calls /g get"), ok("1"));
}

TEST_F(OddCacheBoxes, CacheDevicesHoldTheBoxInWholePixelsWithAMargin)
{
    // Rounded up, five pixels more each way; an empty box asks for none.
    maskpage::requests().clear();
    ASSERT_EQ(run("20 20 moveto (hika) show"), ok(""));
    const std::vector<maskpage::Request> expected = {{15, 17}, {15, 17}, {15, 17}, {0, 0}};
    EXPECT_EQ(maskpage::requests(), expected);
}

TEST_F(OddCacheBoxes, AGlyphBeyondTheCacheIsPaintedAtTheRoundedPositionEachTime)
{
    // 9000 pixels wide: no cache device, the glyph painted at the show
    // position rounded to whole pixels, built again each time it shows; the
    // advance still counts, the next glyph still caches.
    maskpage::Pixels expected = paint("20 21 8 8 rectfill");
    maskpage::requests().clear();
    for (int pass = 0; pass < 2; ++pass) {
        raster = rasterdevice::Raster{};
        EXPECT_EQ(run("20.4 20.6 moveto (W) show currentpoint 20.6 sub abs 0.01 lt exch 9020.4 sub abs 0.01 lt"),
                  ok("true true"));
        EXPECT_EQ(maskpage::differences(raster.px, expected), "") << pass;
    }
    EXPECT_EQ(run("calls /W get"), ok("2"));
    EXPECT_TRUE(maskpage::requests().empty());
    maskpage::Pixels squares = paint("20 20 8 8 rectfill 32 20 8 8 rectfill");
    EXPECT_EQ(maskpage::differences(paint("20 20 moveto (NWN) show"), squares), "");
    EXPECT_EQ(run("20 20 moveto (NWN) show calls /N get"), ok("1"));
}

TEST_F(OddCacheBoxes, AnEmptyGlyphInWritingModeOneAdvancesByItsVerticalAdvance)
{
    // e: an empty box, 12 down in writing mode 1; N: its width in both
    // modes, origin vector (0, 0).
    ASSERT_EQ(run("/OddV /Odd findfont dup length dict copy dup /FID undef dup /WMode 1 put definefont setfont"),
              ok(""));
    maskpage::Pixels squares = paint("20 48 8 8 rectfill 32 36 8 8 rectfill");
    for (int pass = 0; pass < 2; ++pass) {
        raster = rasterdevice::Raster{};
        EXPECT_EQ(run("20 60 moveto (eNeN) show currentpoint 36 eq exch 44 eq"), ok("true true")) << pass;
        EXPECT_EQ(maskpage::differences(raster.px, squares), "") << pass;
    }
    EXPECT_EQ(run("calls /e get calls /N get"), ok("1 1"));
}

TEST_F(OddCacheBoxes, PaintingPastTheBoxStaysInTheCacheDevice)
{
    // The cache device holds the box and its margin (two pixels left of and
    // below it, three right of and above it): what is painted beyond goes
    // nowhere, the glyph is that bitmap, fresh and from the glyph cache.
    struct Case {
        char glyph;
        const char* bitmap;
    };
    for (Case c : {Case{'o', "18 18 13 13 rectfill"}, Case{'p', "18 18 38 6 rectfill"}}) {
        maskpage::Pixels expected = paint(c.bitmap);
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(maskpage::differences(paint(std::string("20 20 moveto (") + c.glyph + ") show"), expected), "")
                << c.glyph << " pass " << pass;
    }
}

} // namespace
} // namespace cacheDeviceTest
