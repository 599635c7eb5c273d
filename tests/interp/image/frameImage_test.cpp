// An image item marked on a booted interpreter's frame device over a 1-bit
// gray raster: through the device's mark, the clip walk and the mark
// tables' image slot, the picture lands where the oracle puts it, in the
// device's own (centred) coordinates.
#include "../colour/colourFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/colour/rasterFormat.h"
#include "interp/device/markCache.h"
#include "interp/device/polygon.h"
#include "interp/arith/matrix.h"
#include "interp/device/displayListItems.h"
#include "interp/device/rasterDevices.h"
#include "renderFixture.h"

namespace frameImageTest {
namespace {

class FrameImageTest : public ColourTest {
protected:
    void SetUp() override
    {
        withStore = false;
        ColourTest::SetUp();
        regionModuleReset();
        polyModuleReset();
        markCacheReset();
        markCacheCreate(200000, 400);
        defaultScreenInit();
    }
};

TEST_F(FrameImageTest, ImageItemsLandWhereTheOracleSays)
{
    TestScreen screen(6, 7, 91);
    ASSERT_NE(screen.set, nullptr);
    RasterFormat f;
    rasterFormatInit(&f, 1, 0, 0, 0, 0, 0, 2, false, false, false);
    const std::int32_t w = 96, h = 64;
    TestBand band(w, h);
    std::uint32_t* plane = band.words.data();
    PaintDescriptor* d = rasterMarkerCreate(1, &plane, band.strideWords * 4, &f);
    ASSERT_NE(d, nullptr);
    Matrix identity{1, 0, 0, 1, 0, 0};
    Device* device = frameDeviceInit(nullptr, &identity, w, h, 0, 0, d, nullptr, 0, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(device, nullptr);
    DeviceBounds b;
    device->procs->getBounds(device, &b);

    // A 4-bit image two device pixels a sample, rotated, from near the
    // raster's top left corner in device coordinates.
    TestImage im(30, 20, 4, 5);
    im.place(2, 2, 15, float(b.x0 + 20), float(b.y0 + 3));
    ImageSampleSource source = im.listSource(77);
    Matrix matrix = im.itemMatrix();
    Trapezoid t = rectTrap(std::int16_t(b.x0), std::int16_t(b.x1), std::int16_t(b.y0), std::int16_t(b.y1));
    ImageMarkItem item{};
    item.matrix = &matrix;
    item.source = &source;
    item.trapCount = 1;
    item.traps = &t;
    Box16 box{std::int16_t(b.x0), std::int16_t(b.x1), std::int16_t(b.y0), std::int16_t(b.y1)};
    regionRecord* r = regionInit(regionAllocOrFail(), nullptr);
    r = regionAddItems(r, kRegionImages, &item, sizeof item, &box);
    const std::int32_t gray[2] = {0, kFamilyGray};
    MarkColour colour{};
    colour.space = gray;
    colour.screens = screen.set;
    device->procs->mark(device, r, nullptr, &colour);
    regionFreeChain(r);

    im.ctx.phaseX = colour.phaseX;
    im.ctx.phaseY = colour.phaseY;
    std::int32_t compared = 0;
    EXPECT_EQ(oracleMismatches(im, band, screen, [](int, int) { return true; }, -b.x0, -b.y0, 0, 0, &compared), 0);
    EXPECT_GT(compared, 1000);
    device->procs->destroy(device, 0);
    markerDestroy(d);
}

} // namespace
} // namespace frameImageTest
