// The device colour operators and the sharing of colour records between
// graphics states.
#include <gtest/gtest.h>

#include "interp/colour/colour.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/markOps.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/graphicsFixture.h"

namespace colourTest {
namespace {

// Runs the device colour operators and checks both their answers and the records behind them.
// Records are counted and shared by offset: gsave adds a holder, and an operator that changes a
// shared record works on a copy, so the saved state keeps its values for grestore. The last test
// puts in a page device whose procedures note the colour passed with a mark, which follows a value
// from setgray to the device.
class ColourOpsTest : public GraphicsTest {};

TEST_F(ColourOpsTest, DeviceColourOperators)
{
    // Components are clamped to 0 to 1, and hue 1 is red again, like hue 0. For 0.5 0 0 0.7 red is
    // 1 - min(1, 0.5 + 0.7) = 0 and green 1 - 0.7 = 0.3. That row scales and rounds to whole
    // numbers, and three rolls bring the components back into order.
    const Case cases[] = {
        {"1.5 setgray currentgray", "1.0", nullptr},
        {"-0.2 setgray currentgray", "0.0", nullptr},
        {"1 1 1 sethsbcolor currentrgbcolor", "1.0 0.0 0.0", nullptr},
        {"0.5 1 1 sethsbcolor currentrgbcolor", "0.0 1.0 1.0", nullptr},
        {"0.5 0.5 0.5 setrgbcolor currenthsbcolor", "0.0 0.0 0.5", nullptr},
        {"1 0 0 setrgbcolor currenthsbcolor", "0.0 1.0 1.0", nullptr},
        {"1 1 1 setrgbcolor currentgray 1.0 eq", "true", nullptr},
        {"0 0 0 1 setcmykcolor currentgray", "0.0", nullptr},
        {"1 1 1 0 setcmykcolor currentgray", "0.0", nullptr},
        {"1 0 0 setrgbcolor currentcmykcolor", "0.0 1.0 1.0 0.0", nullptr},
        {"0.5 0 0 0.7 setcmykcolor currentrgbcolor 3 { 100 mul round cvi 3 1 roll } repeat", "0 30 30", nullptr},
        {"0.25 setgray currentcmykcolor", "0.0 0.0 0.0 0.75", nullptr},
        {"0.2 0.4 0.6 0.8 setcmykcolor currentcmykcolor", "0.2 0.4 0.6 0.8", nullptr},
        {"2 -1 0.5 setrgbcolor currentrgbcolor", "1.0 0.0 0.5", nullptr},
        {"(x) setgray", nullptr, "typecheck"},
        {"0 0 setrgbcolor", nullptr, "stackunderflow"},
    };
    expectCases(cases);
}

TEST_F(ColourOpsTest, BlackGenerationAndUndercolourRemoval)
{
    // Red is 0 1 1 in CMY with a common part of 0; black generation turns that into 1, and nothing
    // is removed. In the second row CMY is 1 0.75 0.5 and the common part 0.5, which becomes
    // black, while the 0.5 from undercolour removal leaves 0.5 0.25 0.
    const Case cases[] = {
        {"{ pop 1 } setblackgeneration {} setundercolorremoval 1 0 0 setrgbcolor currentcmykcolor",
         "0.0 1.0 1.0 1.0", nullptr},
        {"{} setblackgeneration { pop 0.5 } setundercolorremoval 0 0.25 0.5 setrgbcolor currentcmykcolor",
         "0.5 0.25 0.0 0.5", nullptr},
        // An error inside the procedure ends the operator with nothing pushed.
        {"{ pop 1 0 div } setblackgeneration 1 0 0 setrgbcolor currentcmykcolor", nullptr, "undefinedresult"},
    };
    expectCases(cases);
    run("{} setblackgeneration {} setundercolorremoval");
}

TEST_F(ColourOpsTest, CacheDeviceRefusesColourChanges)
{
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run("0.5 setgray").error, "undefined");
    EXPECT_EQ(run("0.1 0.2 0.3 setrgbcolor").error, "undefined");
    EXPECT_EQ(run("0 0 0 1 setcmykcolor").error, "undefined");
    EXPECT_EQ(run("1 1 1 sethsbcolor").error, "undefined");
    // setgray checks before it reads its operand, so a missing one is no
    // stackunderflow.
    EXPECT_EQ(run("setgray").error, "undefined");
    // Reading is still allowed with the flag set, and the black shows that none of the refused
    // operators changed the colour.
    EXPECT_EQ(run("currentgray"), ok("0.0"));
    gstate->flags &= ~kGsCacheDevice;
}

TEST_F(ColourOpsTest, SharedRecordIsCopiedBeforeItChanges)
{
    ASSERT_EQ(run("0.25 setgray gsave"), ok(""));
    // The offset is kept because setgray below moves gstate->colour to another record while this
    // one stays with the saved state.
    ArenaOffset shared = gstate->colour;
    ASSERT_EQ(colourRecordAt(shared)->refCount, 2u);
    GraphicsState* below = arenaAt<GraphicsState>(gstate->below);
    EXPECT_EQ(below->colour, shared);
    EXPECT_TRUE(colourRecordEqual(colourRecordAt(below->colour), colourRecordAt(gstate->colour)));

    ASSERT_EQ(run("0.5 setgray currentgray"), ok("0.5"));
    EXPECT_NE(gstate->colour, shared);
    EXPECT_EQ(colourRecordAt(shared)->refCount, 1u);
    EXPECT_EQ(colourRecordAt(shared)->components[0], 0.25f);
    // Values alone change: the space stays shared.
    EXPECT_EQ(colourRecordAt(gstate->colour)->space, colourRecordAt(shared)->space);
    EXPECT_FALSE(colourRecordEqual(colourRecordAt(below->colour), colourRecordAt(gstate->colour)));
    EXPECT_EQ(run("grestore currentgray"), ok("0.25"));

    // A new family gives the colour a space of its own.
    ASSERT_EQ(run("gsave 1 0 0 setrgbcolor"), ok(""));
    // Fetched again, since the grestore and the new gsave have changed which state lies below.
    below = arenaAt<GraphicsState>(gstate->below);
    EXPECT_NE(colourRecordAt(gstate->colour)->space, colourRecordAt(below->colour)->space);
    EXPECT_EQ(run("grestore currentrgbcolor"), ok("0.25 0.25 0.25"));
}

TEST_F(ColourOpsTest, CountsDoNotWrapAtSixteenBits)
{
    ASSERT_EQ(run("0.75 setgray"), ok(""));
    ArenaOffset record = gstate->colour;
    // One holder and 65536 more make 65537, which a sixteen-bit count would show as 1; the
    // releases would then free a record still in use.
    for (int i = 0; i < 65536; ++i)
        colourRecordRetain(record);
    EXPECT_EQ(colourRecordAt(record)->refCount, 65537u);
    for (int i = 0; i < 65536; ++i)
        colourRecordRelease(record, 1);
    EXPECT_EQ(colourRecordAt(record)->refCount, 1u);
    EXPECT_EQ(run("currentgray"), ok("0.75"));
}

TEST_F(ColourOpsTest, GrayWeightsAreSinglePrecision)
{
    // In single precision this difference is near 0.11 but not the same number, so the program
    // finds the gray of pure blue equal to the difference and unequal to 0.11.
    EXPECT_EQ(grayWeights[2], 1.0f - (0.3f + 0.59f));
    EXPECT_EQ(run("0 0 1 setrgbcolor currentgray dup 1 0.3 0.59 add sub eq exch 0.11 eq"), ok("true false"));
}

// What the page's device is handed with each mark: the current colour's
// device value, as the colour package's start-up arranges.
struct SeenMark {
    int marks = 0;
    std::uint8_t value[4] = {};
};
// Kept outside the test because the device procedures are lambdas without captures, as plain
// function pointers require.
SeenMark seen;

TEST_F(ColourOpsTest, EveryMarkCarriesTheCurrentColour)
{
    static DeviceProcs procs;
    // Starting from the null device's table keeps an entry for each procedure that is not replaced
    // below. The table is static because the device holds its address.
    procs = *nullDevice->procs;
    procs.destroy = nullptr;
    procs.colourToDeviceValue = [](Device*, const void*, const float* components, const void*, const void*,
                                   std::uint32_t*, std::uint8_t out[4]) {
        // Adding 0.5 rounds to the nearest byte: 0.5 * 255 + 0.5 is 128, and 1 gives 255. The
        // fixed bytes after it show that a mark's value came from this procedure.
        out[0] = std::uint8_t(components[0] * 255 + 0.5f);
        out[1] = 11;
        out[2] = 22;
        out[3] = 33;
    };
    procs.mark = [](Device*, regionRecord*, regionRecord*, MarkColour* colour) {
        ++seen.marks;
        std::copy(colour->value, colour->value + 4, seen.value);
        return 1;
    };
    procs.getBounds = [](Device*, DeviceBounds* b) { *b = DeviceBounds{0, 100, 0, 100}; };
    procs.getPageBounds = procs.getBounds;
    auto* page = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    page->procs = &procs;
    deviceRetain(page);
    gsSetDevice(page);
    seen = SeenMark{};
    const struct {
        const char* program;
        std::uint8_t gray;
    } cases[] = {{"0.5 setgray 10 10 20 20 rectfill", 128}, {"1 setgray 0 0 5 5 rectfill", 255},
                 {"0 setgray 0 0 moveto 50 50 lineto stroke", 0}};
    for (const auto& c : cases) {
        // A shape may be painted in several marks, so the count need only grow.
        int before = seen.marks;
        ASSERT_EQ(run(c.program), ok("")) << c.program;
        EXPECT_GT(seen.marks, before) << c.program;
        EXPECT_EQ(seen.value[0], c.gray) << c.program;
        EXPECT_EQ(seen.value[1], 11) << c.program;
    }
    gsSetDevice(nullDevice);
}

} // namespace
} // namespace colourTest
