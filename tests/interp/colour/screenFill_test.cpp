// Ordering a cell's spot samples into thresholds, and copying threshold
// arrays into a tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "interp/colour/screenPlan.h"

namespace screenFillTest {
namespace {

// A 64 x 64 tile addressed directly.
std::uint8_t tile[64][64];
// Positions wrap round at both edges, as in a repeating tile. The end pointer is one past the last
// byte of the row, which tells the caller how far it may write before it has to locate again.
std::uint8_t* locate(std::int32_t x, std::int32_t y, std::uint8_t** end)
{
    // In C++ the remainder keeps the sign of the dividend, so 64 is added and the remainder taken
    // again: x = -5 gives -5, then 59.
    x = ((x % 64) + 64) % 64, y = ((y % 64) + 64) % 64;
    if (end)
        *end = &tile[y][64];
    return &tile[y][x];
}

// Orders count samples at (i, 0) with the given values; answers the
// thresholds in the samples' own order.
std::vector<int> assign(const std::vector<std::int32_t>& values)
{
    // The tile is shared by the tests, so it is cleared to keep thresholds of an earlier call out
    // of the result.
    std::memset(tile, 0, sizeof tile);
    std::vector<SpotSample> samples(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        spotSampleStore(&samples[i], values[i], std::int32_t(i % 64), std::int32_t(i / 64));
    SamplingRecord sr{};
    sr.samples = samples.data();
    sr.n = std::int32_t(samples.size());
    thresholdAssign(&sr, locate, std::int32_t(values.size()));
    std::vector<int> out;
    // Results are read from the tile by position, so the answer follows the input order even if
    // the samples were rearranged by sorting.
    for (std::size_t i = 0; i < values.size(); ++i)
        out.push_back(tile[i / 64][i % 64]);
    return out;
}

TEST(ScreenFill, ThresholdsOfACell)
{
    // With n samples, rank i gets 1 + (127 + 255 * i) / n in integer division. For n = 4 that is
    // 32, 96, 160, 224 from the lowest value to the highest.
    EXPECT_EQ(assign({300 << 8, -5 << 8, 100 << 8, 0}), (std::vector<int>{224, 32, 160, 96}));
    // Two values only: 1 and 254.
    EXPECT_EQ(assign({1 << 20, -(1 << 20), 1 << 20, -(1 << 20), 1 << 20}), (std::vector<int>{254, 1, 254, 1, 254}));

    // With 255 samples each rank gets its own threshold, i + 1. The values fall with i, so the
    // thresholds run from 255 down to 1.
    std::vector<std::int32_t> v(255);
    for (int i = 0; i < 255; ++i)
        v[std::size_t(i)] = (254 - i) << 12;
    std::vector<int> t = assign(v);
    for (int i = 0; i < 255; ++i)
        EXPECT_EQ(t[std::size_t(i)], 255 - i);

    // One sample more than there are thresholds, so one must occur twice: ranks 127 and 128 both
    // give 128.
    v.assign(256, 0);
    for (int i = 0; i < 256; ++i)
        v[std::size_t(i)] = i << 12;
    t = assign(v);
    EXPECT_EQ(t.front(), 1);
    EXPECT_EQ(t.back(), 255);
    EXPECT_EQ(std::count(t.begin(), t.end(), 128), 2);
    for (int j = 1; j <= 255; ++j)
        EXPECT_GE(std::count(t.begin(), t.end(), j), 1) << j;
}

TEST(ScreenFill, EqualValuesAreOrderedByTheTieHash)
{
    std::vector<int> t = assign(std::vector<std::int32_t>(40, 7 << 8));
    std::vector<int> sorted = t;
    // The test does not fix which sample gets which rank, only the set of thresholds, from 4 at
    // rank 0 to 252 at rank 39.
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(sorted[i], int((40 + 127 + 255 * i) / 40));
    // The same input gives the same order again.
    EXPECT_EQ(assign(std::vector<std::int32_t>(40, 7 << 8)), t);
}

TEST(ScreenFill, SortIsAscending)
{
    std::vector<SpotSample> s(300);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The fixed seed and the unsigned wraparound make the sequence repeatable. The shift and
        // offset spread the values over -2^29 to 2^29 - 1.
        seed = seed * 1103515245u + 12345u;
        spotSampleStore(&s[i], std::int32_t(seed >> 2) - (1 << 29), std::int32_t(i), 3);
    }
    sampleHeapSort(s.data(), 8, std::int32_t(s.size()));
    for (std::size_t i = 1; i < s.size(); ++i)
        EXPECT_LE(spotSampleKey(&s[i - 1]), spotSampleKey(&s[i]));
}

TEST(ScreenFill, ThresholdArraysMakeZeroOne)
{
    std::memset(tile, 0, sizeof tile);
    ScreenPlan planRecord{};
    ScreenPlan* plan = &planRecord; // a threshold plan of 4 x 2
    plan->A[0] = 4, plan->A[3] = 2;
    // Zeros at the first and sixth place must come out as 1, while the other bytes are copied
    // unchanged.
    const std::uint8_t bytes[8] = {0, 1, 2, 3, 200, 0, 255, 9};
    TileGeometry g{4, 2, 0};
    EXPECT_EQ(screenFill(plan, &g, reinterpret_cast<std::intptr_t>(bytes), locate), 1);
    const std::uint8_t want[2][4] = {{1, 1, 2, 3}, {200, 1, 255, 9}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(tile[y][x], want[y][x]);
}

TEST(ScreenFill, HelperArithmetic)
{
    // Rounds to the nearest integer, with halves going down: 3.5 gives 3 and -3.5 gives -4.
    EXPECT_EQ(roundedDiv(7, 2), 3);
    EXPECT_EQ(roundedDiv(-7, 2), -4);
    EXPECT_EQ(roundedDiv(8, 3), 3);
    EXPECT_EQ(roundedDiv(-8, 3), -3);
    SpotSample s;
    // Negative coordinates and a large negative value must come back from the stored sample with
    // their signs intact.
    spotSampleStore(&s, -(1 << 29), -5, -7);
    std::int32_t x, y;
    spotSamplePosition(&s, &x, &y);
    EXPECT_EQ(x, -5);
    EXPECT_EQ(y, -7);
    EXPECT_EQ(spotSampleKey(&s), -(1 << 29));
}

} // namespace
} // namespace screenFillTest
