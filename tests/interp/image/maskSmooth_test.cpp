// Mask enlargement by 4 each way with edge smoothing.
#include <random>
#include <vector>

#include "imageFixture.h"
#include "interp/error/error.h"
#include "interp/image/maskSmooth.h"

namespace maskSmoothTest {
namespace {

// A mask of w x h bits from rows of '#' (ink with polarity 0) and '.'.
struct Mask {
    std::uint32_t w, h, rowBytes;
    std::vector<std::uint8_t> bits;

    // Members are initialised in the order they are declared, so rowBytes must stay declared
    // before bits, whose size uses it. All pixels start at 0.
    Mask(std::uint32_t width, std::uint32_t rows) : w(width), h(rows), rowBytes((width + 7) / 8), bits(rowBytes * rows) {}
    void set(std::uint32_t x, std::uint32_t y, bool v)
    {
        // The leftmost pixel of a byte is its high bit: x = 0 is 0x80 and x = 7 is 0x01.
        std::uint8_t m = std::uint8_t(0x80 >> (x & 7));
        if (v)
            bits[y * rowBytes + (x >> 3)] |= m;
        else
            bits[y * rowBytes + (x >> 3)] &= std::uint8_t(~m);
    }
    bool get(std::uint32_t x, std::uint32_t y) const { return bits[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7)); }
};

// The enlarged mask, with four output pixels each way for one input pixel and the same bit order
// as the input.
struct Out {
    std::uint32_t rowBytes;
    std::vector<std::uint8_t> bits;
    bool get(std::uint32_t x, std::uint32_t y) const { return bits[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7)); }
    // The 16-bit cell of input pixel (x, y).
    std::uint32_t cell(std::uint32_t x, std::uint32_t y) const
    {
        std::uint32_t q = 0;
        // Rows are collected from the top and pixels from the left, so the upper left pixel ends
        // in bit 15 and the lower right in bit 0. A cell with only its top row set reads 0xF000.
        for (std::uint32_t k = 0; k < 4; ++k)
            for (std::uint32_t i = 0; i < 4; ++i)
                q = q << 1 | std::uint32_t(get(4 * x + i, 4 * y + k));
        return q;
    }
};

Out smooth(const Mask& m, int polarity, bool smoothing = true)
{
    // Rows are rounded up to whole bytes: 9 pixels become 36 bits, so 5 bytes. With both context
    // flags false every input row gives four output rows.
    Out o{(4 * m.w + 7) / 8, {}};
    o.bits.assign(std::size_t(o.rowBytes) * 4 * m.h, 0);
    maskSmoothQuad(m.bits.data(), o.bits.data(), m.rowBytes, o.rowBytes, m.w, m.h, false, false, polarity, smoothing);
    return o;
}

TEST(MaskSmooth, NarrowOrShortMasksAndUnsmoothedOnesAreReplicated)
{
    // A width or a height of 4 is enough to turn smoothing off; the third mask is large enough and
    // has it switched off by the caller.
    for (auto [w, h, smoothing] : {std::tuple{4u, 9u, true}, {9u, 4u, true}, {9u, 9u, false}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Mask m(w, h);
        // Seeding from the size gives the same pixels on every run, so a failure can be repeated.
        std::mt19937 random(w * 31 + h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                m.set(x, y, random() & 1);
        Out o = smooth(m, 0, smoothing);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(o.cell(x, y), m.get(x, y) ? 0xFFFFu : 0u) << x << "," << y;
    }
}

TEST(MaskSmooth, SolidAreasStayFullAndEmptyOnesEmpty)
{
    // A block of 5 by 5 pixels with an empty border 2 pixels wide.
    Mask m(9, 9);
    for (std::uint32_t y = 2; y < 7; ++y)
        for (std::uint32_t x = 2; x < 7; ++x)
            m.set(x, y, true);
    Out o = smooth(m, 0);
    for (std::uint32_t y = 0; y < 9; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) {
            bool inside = x >= 2 && x < 7 && y >= 2 && y < 7;
            bool corner = (x == 2 || x == 6) && (y == 2 || y == 6);
            // True for the block and the pixels sharing a side with it. Pixels meeting it only at
            // a corner, such as (1, 1), must stay empty, while empty ones along a side are left
            // unchecked.
            bool touches = (x >= 1 && x < 8 && y >= 2 && y < 7) || (y >= 1 && y < 8 && x >= 2 && x < 7);
            if (inside && !corner) {
                EXPECT_EQ(o.cell(x, y), 0xFFFFu) << x << "," << y;
            }
            if (!touches) {
                EXPECT_EQ(o.cell(x, y), 0u) << x << "," << y;
            }
        }
    // A square corner stays square.
    EXPECT_EQ(o.cell(2, 2), 0xFFFFu);
    EXPECT_EQ(o.cell(6, 6), 0xFFFFu);
    // A staircase (ink where x < y) is filled in along its steps: the
    // non-ink pixels on the diagonal get part of their cell, the lower
    // left part.
    Mask stairs(12, 12);
    for (std::uint32_t y = 0; y < 12; ++y)
        for (std::uint32_t x = 0; x < y; ++x)
            stairs.set(x, y, true);
    Out s = smooth(stairs, 0);
    // The range keeps clear of the mask's ends, where a diagonal pixel lacks some of its
    // neighbours.
    for (std::uint32_t d = 3; d < 9; ++d) {
        std::uint32_t q = s.cell(d, d);
        EXPECT_NE(q, 0u) << d;
        EXPECT_NE(q, 0xFFFFu) << d;
        // Pixel (d, d) has ink to its left and below it, so the filling must grow from the lower
        // left.
        EXPECT_TRUE(s.get(4 * d, 4 * d + 3)) << d;      // lower left bit
        EXPECT_FALSE(s.get(4 * d + 3, 4 * d)) << d;     // upper right bit
    }
    // A lone pixel keeps its whole cell.
    Mask lone(7, 7);
    lone.set(3, 3, true);
    EXPECT_EQ(smooth(lone, 0).cell(3, 3), 0xFFFFu);
    // Asks for the pattern directly: bit 12 alone must give the same full cell as the lone pixel.
    EXPECT_EQ(maskCellPattern(1u << 12), 0xFFFF);
}

TEST(MaskSmooth, ReversedPolarityGivesTheComplementOfTheComplementedMask)
{
    std::mt19937 random(40);
    for (int round = 0; round < 20; ++round) {
        // Sizes start at 5 because a side of 4 would only be replicated and the smoothing would go
        // untested.
        std::uint32_t w = 5 + random() % 20, h = 5 + random() % 12;
        Mask m(w, h), c(w, h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                bool v = random() % 3 == 0;
                m.set(x, y, v);
                // The unused bits at the end of a row stay 0 in both masks, so they are not
                // complemented. The results can be exact opposites only if those bits have no
                // influence on the pixels compared.
                c.set(x, y, !v);
            }
        Out a = smooth(m, 0), b = smooth(c, 1);
        for (std::uint32_t y = 0; y < 4 * h; ++y)
            for (std::uint32_t x = 0; x < 4 * w; ++x)
                ASSERT_NE(a.get(x, y), b.get(x, y)) << "round " << round << " at " << x << "," << y;
    }
}

TEST(MaskSmooth, ContextRowsAreReadButNotOutput)
{
    Mask m(6, 9);
    for (std::uint32_t x = 0; x < 6; ++x)
        m.set(x, 1, true); // a context row only
    // Two rows at each end are context, so 9 rows leave 5 to output, each as 4 rows of 3 bytes.
    std::vector<std::uint8_t> out(3 * 4 * 5, 0);
    // The ink row borders the first output row, yet its straight edge must add nothing there.
    maskSmoothQuad(m.bits.data(), out.data(), 1, 3, 6, 9, true, true, 0, true);
    for (std::uint8_t b : out)
        EXPECT_EQ(b, 0);
}

TEST(MaskSmooth, RowsWithoutPixelsGiveNothingAtOnce)
{
    // No pixels a row, as many rows as a 32-bit count holds, either way of
    // smoothing: nothing is read or written.
    std::vector<std::uint8_t> out(4, 0x5A);
    // The row count is the largest possible, so a loop that still ran over empty rows would take
    // very long, and four times the count would overflow 32 bits. The null input shows that
    // nothing is read.
    for (bool smoothing : {false, true})
        maskSmoothQuad(nullptr, out.data(), 0, 0, 0, 0xFFFFFFFFu, false, false, 0, smoothing);
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0x5A));
}

TEST(MaskSmooth, RowsTooShortForTheWidthAreARangeCheck)
{
    Mask m(16, 6);
    std::vector<std::uint8_t> out(64 * 24);
    // 16 pixels need 2 bytes a row in and 64 bits, or 8 bytes, out. Each pair is one byte short on
    // one side only, so both checks are tested separately.
    for (auto [li, lo] : {std::pair{1u, 8u}, {2u, 7u}}) {
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] {
            maskSmoothQuad(m.bits.data(), out.data(), li, lo, 16, 6, false, false, 0, true);
        }));
        EXPECT_EQ(frame.code(), kErrCodeRangeCheck);
    }
}

} // namespace
} // namespace maskSmoothTest
