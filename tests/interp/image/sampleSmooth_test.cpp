// Enlarging pieces of samples by bilinear interpolation.
#include <cmath>
#include <cstring>
#include <vector>

#include "imageFixture.h"
#include "interp/image/sampleSmooth.h"

namespace sampleSmoothTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The samples are two rows, 10 20 over 30 40. Doubling puts the output centres at source positions
// -0.25, 0.25, 0.75 and 1.25, the outer two held to the edge samples. The first row is thus 10,
// 12.5, 17.5, 20, and dropping the halves gives 12 and 17.
const Bytes kTwoByTwo = {10, 20, 30, 40};
const Bytes kSmoothed = {10, 12, 17, 20, 15, 17, 22, 25, 25, 27, 32, 35, 30, 32, 37, 40};

TEST(SampleSmooth, ATwoByTwoGrayImageDoublesBothWays)
{
    Bytes out(16, 0xEE);
    // Both pointers name the last byte of their buffer, because the rows are made from the end
    // towards the start. That order lets the larger output grow over an input lying at the front
    // of the same buffer.
    smoothRows1(&kTwoByTwo.back(), &out.back(), 2, 2, 4, 4);
    EXPECT_EQ(out, kSmoothed);
    // Over its own input, as the prepass does it.
    Bytes buffer(16, 0xEE);
    std::memcpy(buffer.data(), kTwoByTwo.data(), 4);
    smoothRows1(buffer.data() + 3, &buffer.back(), 2, 2, 4, 4);
    EXPECT_EQ(buffer, kSmoothed);
}

TEST(SampleSmooth, EveryComponentOfAPixelIsSmoothedAlone)
{
    for (std::uint32_t n : {3u, 4u}) {
        SCOPED_TRACE(n);
        Bytes in(4 * n), out(16 * n, 0xEE);
        // Odd components hold the complement of the even ones, so a component blended with its
        // neighbour lands far from the expected value.
        for (std::uint32_t p = 0; p < 4; ++p)
            for (std::uint32_t c = 0; c < n; ++c)
                in[p * n + c] = std::uint8_t(c % 2 ? 255 - kTwoByTwo[p] : kTwoByTwo[p]);
        smoothRows(n, &in.back(), &out.back(), 2, 2, 4, 4);
        for (std::uint32_t p = 0; p < 16; ++p)
            for (std::uint32_t c = 0; c < n; ++c) {
                // -1 marks a complemented component, which may be off by one because halves are
                // dropped after complementing: 255 - 12.5 gives 242, while 255 - 12 is 243.
                int want = c % 2 ? -1 : kSmoothed[p];
                if (want >= 0)
                    EXPECT_EQ(out[p * n + c], want) << p << "," << c;
                else
                    EXPECT_NEAR(out[p * n + c], 255 - kSmoothed[p], 1) << p << "," << c;
            }
    }
}

TEST(SampleSmooth, OddFactorsStayWithinTheHeldSamples)
{
    // Exact-size buffers: the sanitizer sees any read or write outside.
    struct Shape {
        std::uint32_t w, h, nw, nh;
    };
    const Shape shapes[] = {{1, 1, 7, 3}, {1, 5, 1, 11}, {5, 1, 13, 1}, {3, 4, 8, 9}, {7, 7, 7, 8}, {2, 3, 255, 3}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh);
        // Weights that summed to slightly less than one would turn 77 into 76 here.
        Bytes flat(std::size_t(s.w) * s.h, 77);
        Bytes out(std::size_t(s.nw) * s.nh, 0);
        smoothRows1(&flat.back(), &out.back(), s.w, s.h, s.nw, s.nh);
        for (std::uint8_t v : out)
            ASSERT_EQ(v, 77);
        // A ramp stays between its ends and never falls going right.
        Bytes ramp(std::size_t(s.w) * s.h);
        // Five columns give 0, 63, 127, 191, 255. A single column takes the constant 9, which
        // avoids dividing by zero.
        for (std::uint32_t y = 0; y < s.h; ++y)
            for (std::uint32_t x = 0; x < s.w; ++x)
                ramp[y * s.w + x] = std::uint8_t(s.w > 1 ? x * 255 / (s.w - 1) : 9);
        smoothRows1(&ramp.back(), &out.back(), s.w, s.h, s.nw, s.nh);
        for (std::uint32_t y = 0; y < s.nh; ++y)
            for (std::uint32_t x = 1; x < s.nw; ++x)
                ASSERT_GE(out[y * s.nw + x], out[y * s.nw + x - 1]);
    }
}

TEST(SampleSmooth, SizesAreComputedWithoutWrapping)
{
    struct Case {
        const char* name;
        float fw, fh;
        std::uint32_t w, h, spp;
        std::uint64_t nw, nh, bytes;
    };
    // The row count passes through float, where 2^32 - 1 rounds to 2^32, so the third case expects
    // exactly 255 * 2^32 rows.
    const Case cases[] = {
        {"doubling", 2.0f, 2.0f, 2, 2, 1, 4, 4, 16},
        {"filter 255 of a wide row", 255.0f, 1.0f, 0x10000, 2, 4, 0xFF0000ull, 2, 0x7F80000ull},
        {"filter 255 of 2^32 - 1 rows", 1.0f, 255.0f, 1, 0xFFFFFFFFu, 1, 1, 0xFF00000000ull, 0xFF00000000ull},
        {"factor below one keeps the size", 0.5f, 3.0f, 100, 10, 3, 100, 30, 9000},
        {"not a number keeps the size", NAN, 1.0f, 5, 5, 1, 5, 5, 25},
        {"infinite factor saturates", INFINITY, 1.0f, 3, 1, 1, UINT64_MAX, 1, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmoothSize s = smoothSize(c.fw, c.fh, c.w, c.h, c.spp);
        EXPECT_EQ(s.width, c.nw);
        EXPECT_EQ(s.rows, c.nh);
        EXPECT_EQ(s.bytes, c.bytes);
    }
}

} // namespace
} // namespace sampleSmoothTest
