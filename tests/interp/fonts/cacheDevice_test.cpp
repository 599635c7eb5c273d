// A glyph's cache device in the graphics state: installed in a saved state,
// painted into, and finished into its mark when that state goes.
#include "bootedFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/device/device.h"
#include "interp/device/markCache.h"
#include "interp/device/rasterDevices.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"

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

} // namespace
