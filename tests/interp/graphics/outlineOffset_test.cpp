// Glyph outline offsetting: every edge moved to the left of its direction
// of travel, right-angle corners met by short miters, and failed fills
// retried at a coarser flatness.
#include <string>
#include <vector>

#include "graphicsFixture.h"
#include "interp/error/error.h"
#include "interp/graphics/outlineOffset.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "rasterDevice.h"

namespace outlineOffsetTest {
namespace {

using rasterdevice::H;
using rasterdevice::W;

class OutlineOffsetTest : public RasterDeviceTest {
protected:
    void TearDown() override
    {
        outlineOffsetAttemptHookSet(nullptr);
        RasterDeviceTest::TearDown();
    }

    std::vector<std::uint8_t> offsetFill(const char* path, double offset, double diagonal = 0)
    {
        clear();
        EXPECT_EQ(run(path).error, "") << path;
        fillPathAdjusted(&gstate->path, Fixed(offset * 65536), Fixed(diagonal * 65536));
        return r.px;
    }

    std::vector<std::uint8_t> plainFill(const char* path)
    {
        clear();
        EXPECT_EQ(run((std::string(path) + " fill").c_str()).error, "") << path;
        return r.px;
    }

    // The pixels of [x0, x1) x [y0, y1).
    static std::vector<std::uint8_t> box(int x0, int y0, int x1, int y1)
    {
        std::vector<std::uint8_t> px(W * H, 0);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                px[std::size_t(y * W + x)] = 1;
        return px;
    }
};

// Travelling with positive turns (x then y growing) the left is inside;
// the other way round it is outside.
const char* const kInward = "newpath 10 10 moveto 30 10 lineto 30 30 lineto 10 30 lineto closepath";
const char* const kOutward = "newpath 10 10 moveto 10 30 lineto 30 30 lineto 30 10 lineto closepath";
const char* const kGlyph = "newpath 20 20 moveto 80 20 lineto 90 60 lineto 50 90 70 40 30 70 curveto closepath "
                           "40 40 moveto 50 60 lineto 60 40 lineto closepath";

TEST_F(OutlineOffsetTest, ZeroOffsetFillsAsFill)
{
    for (const char* p : {kInward, kOutward, kGlyph})
        EXPECT_EQ(offsetFill(p, 0), plainFill(p)) << p;
}

TEST_F(OutlineOffsetTest, EdgesMoveLeftOfTravelWithShortMiters)
{
    EXPECT_EQ(offsetFill(kInward, 1), box(11, 11, 29, 29));
    EXPECT_EQ(offsetFill(kOutward, 1), box(9, 9, 31, 31));
    // A mirroring CTM reverses the outline in device space and the offset
    // changes sign with it: the outline still shrinks.
    EXPECT_EQ(offsetFill((std::string("[1 0 0 -1 0 40] setmatrix ") + kInward).c_str(), 1), box(11, 11, 29, 29));
    // The diagonal term moves only slanted edges.
    EXPECT_EQ(offsetFill(kInward, 0, 1), plainFill(kInward));
}

// Long miters are cut at 1.5 pixels: a sharp spike grows by little more.
TEST_F(OutlineOffsetTest, SharpCornersAreCut)
{
    const char* spike = "newpath 10 100 moveto 150 95 lineto 10 90 lineto closepath";
    std::vector<std::uint8_t> grown = offsetFill(spike, 1);
    int rightmost = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (grown[std::size_t(y * W + x)])
                rightmost = std::max(rightmost, x);
    EXPECT_GE(rightmost, 150);
    EXPECT_LE(rightmost, 152);
    // The same spike shrunk loses its thin tip.
    std::vector<std::uint8_t> shrunk = offsetFill(spike, -1);
    int shrunkRight = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (shrunk[std::size_t(y * W + x)])
                shrunkRight = std::max(shrunkRight, x);
    EXPECT_LT(shrunkRight, 130);
}

std::vector<float> attempts;

void failTwice(int attempt, float flatness)
{
    attempts.push_back(flatness);
    if (attempt < 2)
        raiseLimitCheck();
}

void failAlways(int, float flatness)
{
    attempts.push_back(flatness);
    raiseLimitCheck();
}

TEST_F(OutlineOffsetTest, FailedFillsAreRetriedCoarser)
{
    ASSERT_EQ(run("1 setflat").error, "");
    attempts.clear();
    outlineOffsetAttemptHookSet(failTwice);
    EXPECT_EQ(offsetFill(kInward, 1), box(11, 11, 29, 29));
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_FLOAT_EQ(attempts[0], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(attempts[2], 4 * attempts[0]);

    // The fourth failure is raised; a far outline (floats) is put back.
    attempts.clear();
    outlineOffsetAttemptHookSet(failAlways);
    const char* far = "newpath 17000 10 moveto 17020 10 lineto 17020 30 lineto 17000 30 lineto closepath";
    ASSERT_EQ(run(far).error, "");
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { fillPathAdjusted(&gstate->path, 0x10000, 0); }));
    EXPECT_EQ(attempts.size(), std::size_t(kOffsetFillAttempts));
    EXPECT_EQ(pathOf((std::string(far) + " ").c_str()), pathOf(far));
    FloatBox b = pathBBox(&gstate->path);
    EXPECT_EQ(b.xmin, 17000.0f);
    EXPECT_EQ(b.xmax, 17020.0f);

    // An outline wider than 32000 pixels is filled without offsetting.
    attempts.clear();
    EXPECT_EQ(run("newpath -17000 10 moveto 17000 10 lineto 17000 30 lineto -17000 30 lineto closepath").error, "");
    clear();
    fillPathAdjusted(&gstate->path, 0x10000, 0);
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(r.px, box(0, 10, W, 30));
}

} // namespace
} // namespace outlineOffsetTest
