// Device geometry: the raster rounded to its steps, and fitted to a page
// that the PageSize fit scales or offsets.
#include "pageDeviceFixture.h"

#include "interp/core/operatorSupport.h"
#include "interp/graphics/pageDeviceGeometry.h"
#include "interp/graphics/pageDeviceValues.h"

namespace {

using PageDeviceGeometryTest = PageDeviceValuesTest;

TEST_F(PageDeviceGeometryTest, AnUnscaledPageOnlyRoundsTheRaster)
{
    set(kFeaturePageSize, "[true 0 false [612 792] [612 792]]");
    struct Case {
        std::int32_t width, height, minWidth, minHeight;
        std::int32_t wantWidth, wantHeight;
    } cases[] = {
        {2550, 3300, 0, 0, 2560, 3304},
        {20, 5, 32, 8, 32, 8},
        {64, 16, 32, 8, 64, 16},
    };
    for (const Case& c : cases) {
        Matrix m{4.1666667f, 0, 0, -4.1666667f, 12, 3300};
        std::int32_t w = c.width, h = c.height, my = 0, mx = 0;
        deviceGeometrySetup(values, c.minWidth, c.minHeight, 32, 8, 1, &m, &w, &h, &my, &mx);
        EXPECT_EQ(w, c.wantWidth) << c.width;
        EXPECT_EQ(h, c.wantHeight) << c.height;
        EXPECT_EQ(m.tx, 12);
        EXPECT_EQ(m.ty, 3300);
    }
}

TEST_F(PageDeviceGeometryTest, PageOffsetMovesTheMarginsInWholeSteps)
{
    set(kFeaturePageSize, "[true 0 false [612 792] [612 792]]");
    set(kFeaturePageOffset, "[10 20]");
    Matrix m{4.1666667f, 0, 0, -4.1666667f, 0, 3300};
    std::int32_t w = 2550, h = 3300, my = 3, mx = 5;
    deviceGeometrySetup(values, 0, 0, 1, 1, 8, &m, &w, &h, &my, &mx);
    EXPECT_EQ(mx, 48); // 5 + 41, rounded up to 8
    EXPECT_EQ(my, 86); // 3 + 83
}

TEST_F(PageDeviceGeometryTest, AScaledPageNarrowsTheRasterToItsImageableWidth)
{
    // Legal scaled onto Letter at 288 dpi: 612 x 1008 by 792/1008 is 481
    // points wide, centred 65.57 points (262 pixels) in.
    set(kFeaturePageSize, "[false 3 false [612 1008] [612 792]]");
    Matrix m{4, 0, 0, -4, 0, 3168};
    std::int32_t w = 2448, h = 3168, my = 0, mx = 0;
    deviceGeometrySetup(values, 0, 0, 1, 1, 1, &m, &w, &h, &my, &mx);
    EXPECT_EQ(w, 2448 - 2 * 262);
    EXPECT_EQ(h, 3168);
    EXPECT_EQ(m.tx, 0);
    // Exchanged axes read the fit the other way round.
    Matrix t{0, 4, 4, 0, 0, 0};
    std::int32_t tw = 3168, th = 2448;
    my = mx = 0;
    deviceGeometrySetup(values, 0, 0, 1, 1, 1, &t, &tw, &th, &my, &mx);
    EXPECT_EQ(tw, 3168);
    EXPECT_EQ(th, 2448 - 2 * 262);
}

} // namespace
