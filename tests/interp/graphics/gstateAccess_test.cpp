// The graphics-state accessors extension code reaches through the native
// operator interface: gstate operands, the matrix and device of a kept or
// the current state, and the current clip.
#include "rasterDevice.h"

#include "interp/top/operatorSupport.h"
#include "interp/graphics/pathStore.h"

namespace gstateAccessTest {
namespace {

class GStateAccess : public RasterDeviceTest {};

TEST_F(GStateAccess, AGstateOperandOrNullAnswersItsState)
{
    ASSERT_EQ(run("initgraphics 2 2 scale gstate initgraphics").error, "");
    GraphicsState* kept = operandPopGState();
    ASSERT_NE(kept, gstate);
    EXPECT_FLOAT_EQ(gstateMatrix(kept)->a, 2 * gstateMatrix(nullptr)->a);
    EXPECT_FLOAT_EQ(gstateMatrix(kept)->d, 2 * gstateMatrix(nullptr)->d);
    EXPECT_EQ(gstateDevice(kept), gstateDevice(nullptr));
    EXPECT_EQ(gstateExtensionWord(kept), &kept->extension);

    opStackPush(NullObject);
    EXPECT_EQ(operandPopGState(), gstate);

    // Refused operands stay where they are.
    const struct {
        const char* program;
        const char* error;
    } refused[] = {{"1", "typecheck"}, {"gstate noaccess", "invalidaccess"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.program);
        ASSERT_EQ(run(c.program).error, "");
        EXPECT_EQ(PSHarness::raisedName([] { operandPopGState(); }), c.error);
        EXPECT_EQ(stackDepth(operandStack), 1);
    }
}

TEST_F(GStateAccess, TheClipSeenFromNativeCode)
{
    ASSERT_EQ(run("initgraphics 10 20 100 50 rectclip").error, "");
    FloatBox device;
    EXPECT_TRUE(userRectToDevice(10, 20, 100, 50, nullptr, &device));
    FloatPoint low, high;
    EXPECT_EQ(currentClipBounds(&low, &high), 0);
    EXPECT_NEAR(low.x, device.xmin, 0.01);
    EXPECT_NEAR(low.y, device.ymin, 0.01);
    EXPECT_NEAR(high.x, device.xmax, 0.01);
    EXPECT_NEAR(high.y, device.ymax, 0.01);
    regionRecord* region = nullptr;
    EXPECT_EQ(currentClipRegion(&region), 3) << "a single rectangle";
    EXPECT_NE(region, nullptr);

    // A rotated rectangle is no longer axis-aligned; a given matrix is used
    // instead of the CTM.
    Matrix turned{0.7071f, 0.7071f, -0.7071f, 0.7071f, 0, 0};
    EXPECT_FALSE(userRectToDevice(0, 0, 10, 10, &turned, &device));

    ASSERT_EQ(run("initclip newpath 0 0 moveto 100 0 lineto 50 80 lineto closepath eoclip").error, "");
    userRectToDevice(0, 0, 100, 80, nullptr, &device);
    currentClipBounds(&low, &high);
    EXPECT_NEAR(low.x, device.xmin, 0.01);
    EXPECT_NEAR(low.y, device.ymin, 0.01);
    EXPECT_NEAR(high.x, device.xmax, 0.01);
    EXPECT_NEAR(high.y, device.ymax, 0.01);
    EXPECT_EQ(currentClipRegion(&region), 1) << "not a rectangle";

    ASSERT_EQ(run("newpath 0 0 moveto clip").error, "");
    EXPECT_EQ(currentClipRegion(&region), 0);
    EXPECT_EQ(region, nullptr);
}

} // namespace
} // namespace gstateAccessTest
