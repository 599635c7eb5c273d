// Interleaved pixels split into planes, in place and into plane buffers.
#include <gtest/gtest.h>

#include <vector>

#include "interp/image/componentSplit.h"

namespace componentSplitTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ComponentSplit, TwoRgbPixelsSplitInPlace)
{
    Bytes rgb = {'r', 'g', 'b', 'R', 'G', 'B'};
    // One bit for each of the six sample bytes fits in a single byte.
    std::uint8_t bitmap[1];
    componentsTransposeInPlace(rgb.data(), 3, 2, bitmap);
    EXPECT_EQ(rgb, (Bytes{'r', 'R', 'g', 'G', 'b', 'B'}));
}

TEST(ComponentSplit, InPlaceAndCopiedPlanesAgreeForEveryShape)
{
    // Counts 0 and 1 are the edge cases: nothing to move, and a single pixel whose split order
    // equals its interleaved order.
    for (std::uint32_t n : {3u, 4u})
        for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 64u, 1001u}) {
            SCOPED_TRACE(::testing::Message() << n << " x " << count);
            Bytes pixels(n * count);
            // i * 7 alone repeats every 256 bytes as a byte value; adding i / 251 shifts later
            // stretches, so a sample taken from 256 bytes away shows up.
            for (std::size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = std::uint8_t(i * 7 + i / 251);
            std::vector<Bytes> planes(n, Bytes(count));
            std::vector<std::uint8_t*> pointers;
            for (Bytes& p : planes)
                pointers.push_back(p.data());
            componentsSplitCopy(pixels.data(), pointers.data(), n, count);
            // One bit per sample byte, rounded up; the extra byte keeps the buffer non-empty when
            // count is 0.
            Bytes bitmap((pixels.size() + 7) / 8 + 1);
            Bytes inPlace = pixels;
            componentsTransposeInPlace(inPlace.data(), n, count, bitmap.data());
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::size_t m = 0; m < count; ++m) {
                    ASSERT_EQ(planes[i][m], pixels[n * m + i]);
                    // Plane i starts at i * count: with n = 3 and count = 2, pixel 1's green moves
                    // from index 4 to 3.
                    ASSERT_EQ(inPlace[i * count + m], pixels[n * m + i]);
                }
        }
}

} // namespace
} // namespace componentSplitTest
