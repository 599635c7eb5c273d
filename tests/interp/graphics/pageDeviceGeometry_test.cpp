// Device geometry: the raster rounded to its steps, and fitted to a page
// that the PageSize fit scales or offsets.
#include "pageDeviceFixture.h"

#include "interp/top/operatorSupport.h"
#include "interp/graphics/pageDeviceGeometry.h"
#include "interp/graphics/pageDeviceValues.h"

namespace pageDeviceGeometryTest {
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

namespace {

// Page placement for a back end: the raster rounded in the orientation's
// roles, the matrix turned and mirrored, the offsets moved by the page
// offset, the fit and the margins.
using PagePlacementTest = PageDeviceValuesTest;

constexpr float kDpi300 = 300.0f / 72.0f;

TEST_F(PagePlacementTest, AnUnfittedPageRoundsTheRasterAndAddsTheMargins)
{
    set(kFeaturePageSize, "[true 0 false [612 792] [612 792]]");
    set(kFeatureMargins, "[12 -40]");
    Matrix m{kDpi300, 0, 0, -kDpi300, 0, 3300};
    std::int32_t w = 2550, h = 3300, ox = 3, oy = 7;
    pagePlacement(values, 0, 0, 32, 8, 1, &m, &w, &h, &ox, &oy);
    EXPECT_EQ(w, 2560);
    EXPECT_EQ(h, 3304);
    EXPECT_EQ(ox, 15);
    EXPECT_EQ(oy, 0); // 7 - 40 is held at 0
    EXPECT_FLOAT_EQ(m.a, kDpi300);
    EXPECT_FLOAT_EQ(m.d, -kDpi300);
    EXPECT_EQ(m.tx, 0);
    EXPECT_EQ(m.ty, 3300);
}

TEST_F(PagePlacementTest, OrientationAndMirrorPrintTurnAndFlipTheMatrix)
{
    set(kFeaturePageSize, "[true 0 false [612 792] [612 792]]");
    struct Case {
        const char* orientation;
        const char* mirror;
        std::int32_t wantWidth, wantHeight; // ux 32 and uy 8 in the orientation's roles
        float a, b, c, d;
    } cases[] = {
        {"0", "false", 2560, 3304, kDpi300, 0, 0, -kDpi300},
        {"2", "false", 2560, 3304, -kDpi300, 0, 0, kDpi300},
        {"0", "true", 2560, 3304, -kDpi300, 0, 0, -kDpi300},
        {"2", "true", 2560, 3304, kDpi300, 0, 0, kDpi300},
        // Across the page: the width is rounded with uy, the height with ux,
        // and the matrix takes a quarter turn.
        {"1", "false", 2552, 3328, 0, -kDpi300, -kDpi300, 0},
        {"3", "false", 2552, 3328, 0, kDpi300, kDpi300, 0},
        {"1", "true", 2552, 3328, 0, kDpi300, -kDpi300, 0},
    };
    for (const Case& c : cases) {
        set(kFeatureOrientation, c.orientation);
        set(kFeatureMirrorPrint, c.mirror);
        Matrix m{kDpi300, 0, 0, -kDpi300, 0, 3300};
        std::int32_t w = 2550, h = 3300, ox = 0, oy = 0;
        pagePlacement(values, 0, 0, 32, 8, 1, &m, &w, &h, &ox, &oy);
        SCOPED_TRACE(std::string("Orientation ") + c.orientation + " MirrorPrint " + c.mirror);
        EXPECT_EQ(w, c.wantWidth);
        EXPECT_EQ(h, c.wantHeight);
        EXPECT_FLOAT_EQ(m.a, c.a);
        EXPECT_FLOAT_EQ(m.b, c.b);
        EXPECT_FLOAT_EQ(m.c, c.c);
        EXPECT_FLOAT_EQ(m.d, c.d);
    }
}

TEST_F(PagePlacementTest, AScaledPageMovesTheOffsetsWithTheRaster)
{
    // Legal scaled onto Letter at 288 dpi: the raster narrows to the
    // imageable 481 points, 262 pixels in, and the x offset follows it.
    set(kFeaturePageSize, "[false 3 false [612 1008] [612 792]]");
    set(kFeaturePageOffset, "[2 0]");
    set(kFeatureMargins, "[5 6]");
    Matrix m{4, 0, 0, -4, 0, 0};
    std::int32_t w = 2448, h = 3168, ox = 0, oy = 0;
    pagePlacement(values, 0, 0, 1, 1, 1, &m, &w, &h, &ox, &oy);
    EXPECT_EQ(w, 2448 - 2 * 262);
    EXPECT_EQ(h, 3168);
    EXPECT_EQ(ox, 8 + 262 + 5); // page offset, fit shift, margin
    EXPECT_EQ(oy, 6);
    EXPECT_EQ(m.tx, 0);
}

} // namespace
} // namespace pageDeviceGeometryTest
