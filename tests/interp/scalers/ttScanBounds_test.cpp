// The scan converter's measures of an outline: pixel bounds by pixel
// centres, bitmap row widths, single points left out, repeated points
// merged; when dropout control is on.
#include <gtest/gtest.h>

#include <vector>

#include "interp/scalers/ttContext.h"

namespace ttScanBoundsTest {
namespace {

struct Outline {
    std::vector<std::int32_t> x, y;
    std::vector<std::uint8_t> on;
    std::vector<std::int16_t> starts, ends;

    void contour(const std::vector<std::pair<int, int>>& points)
    {
        starts.push_back(std::int16_t(x.size()));
        for (auto [px, py] : points) {
            x.push_back(px);
            y.push_back(py);
            on.push_back(1);
        }
        ends.push_back(std::int16_t(x.size() - 1));
    }
    TtScanOutline view()
    {
        return TtScanOutline{x.data(), y.data(), std::int16_t(starts.size()), starts.data(), ends.data(), on.data()};
    }
};

TEST(TrueTypeScanBounds, BoundsFollowPixelCentresAndRowsAreWholeWords)
{
    const struct {
        int x0, x1, xMin, xMax, rowWidth;
    } cases[] = {
        {0, 64 * 64, 0, 64, 96},    // 64 pixels: a multiple of 32 gets a spare word
        {0, 32 * 64, 0, 32, 64},
        {0, 33 * 64, 0, 33, 64},
        {31, 96, 0, 2, 32},         // x 31/64 reaches column 0's centre at 32/64
        {33, 95, 1, 1, 32},         // no centre inside: zero width, one word
        {-64, 0, -1, 0, 32},
    };
    for (const auto& c : cases) {
        Outline o;
        o.contour({{c.x0, 0}, {c.x1, 0}, {c.x1, 640}, {c.x0, 640}});
        TtScanOutline v = o.view();
        TtScanRecord r{};
        ASSERT_EQ(ttScanBounds(v, r), 0u);
        EXPECT_EQ(r.xMin, c.xMin) << c.x0 << ".." << c.x1;
        EXPECT_EQ(r.xMax, c.xMax) << c.x0 << ".." << c.x1;
        EXPECT_EQ(r.rowWidth, c.rowWidth) << c.x0 << ".." << c.x1;
        EXPECT_EQ(r.rows, 10);
        EXPECT_EQ(r.maxRowCrossings, 2);
        EXPECT_EQ(r.maxColumnCrossings, 2);
    }
}

TEST(TrueTypeScanBounds, SinglePointsAreLeftOutAndRepeatedPointsMerge)
{
    Outline o;
    o.contour({{100000, 100000}});                      // one point: nothing
    o.contour({{0, 0}, {640, 0}, {640, 0}, {640, 640}}); // (10,0) twice
    o.on[2] = 0;
    TtScanOutline v = o.view();
    TtScanRecord r{};
    ASSERT_EQ(ttScanBounds(v, r), 0u);
    EXPECT_EQ(r.xMax, 10);
    EXPECT_EQ(r.yMax, 10);
    EXPECT_EQ(o.starts[1], 2); // the earlier (10,0) went, the points before it moved up
    EXPECT_EQ(o.x[2], 0);
    EXPECT_EQ(o.x[3], 640);
    EXPECT_EQ(o.on[3], 1);

    Outline far;
    far.contour({{0, 0}, {40000 * 64, 0}, {0, 64}});
    TtScanOutline fv = far.view();
    EXPECT_EQ(ttScanBounds(fv, r), 0x1201u);
}

TEST(TrueTypeScanBounds, DropoutControlIsOnAsTheScanControlWordSays)
{
    const struct {
        std::uint32_t word, device;
        bool on;
    } cases[] = {
        {0x0000, 12, false},           // no conditions
        {0x01FF, 200, true},           // threshold 255: every size
        {0x0110, 12, true},            // at or below 16 ppem
        {0x0110, 17, false},
        {0x0209, 12 | 0x400, true},    // rotated
        {0x0209, 12, false},
        {0x0409, 12 | 0x1000, true},   // stretched
        {0x0910, 17, false},           // 0x800: off above the threshold
        {0x201FF, 12, false},          // scan type 2 turns it off
    };
    for (const auto& c : cases)
        EXPECT_EQ(ttDropoutWanted(c.word, c.device) != 0, c.on) << std::hex << c.word << " " << c.device;
}

} // namespace
} // namespace ttScanBoundsTest
