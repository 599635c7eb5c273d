/*
 * Enlarges a 1-bit mask 4 times each way, smoothing its diagonal edges. maskSmoothQuad checks the
 * row sizes, sets the context rows aside and either replicates each bit or gathers the 25 bits
 * around it into a word. Straight runs through the centre are settled at once; other words go to
 * maskCellPattern, which passes them on according to whether the centre is ink. Cells are ORed
 * into the output, so it must be zero beforehand. There is no shared state, and each cell depends
 * only on the input.
 */
#include "interp/image/maskSmooth.h"

#include <cstddef>

#include "interp/error/error.h"

namespace {

// The leftmost pixel is the high bit of a byte: x = 10 reads bit 5 of byte 1.
inline bool bitAt(const std::uint8_t* row, std::uint32_t x)
{
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Ors a 4-bit cell row into output column x of an output row.
inline void putNibble(std::uint8_t* row, std::uint32_t x, std::uint32_t nibble)
{
    row[x >> 1] |= std::uint8_t(x & 1 ? nibble : nibble << 4);
}

// Starts from a full cell and clears output pixels at a corner only where the three neighbours
// around that corner are all non-ink. The blocks take top left, bottom left, bottom right and top
// right in turn. An ink pixel whose only ink neighbour is at its upper right loses the top left
// and bottom right pixels, giving 0x7FFE.
std::uint16_t inkCentre(std::uint32_t r)
{
    auto ink = [r](std::uint32_t m) { return (r & m) != 0; };
    auto is = [r](std::uint32_t m, std::uint32_t v) { return (r & m) == v; };
    std::uint32_t q = 0xFFFF;
    if (!ink(0x6200)) {
        if ((ink(0x10) && !is(0x10A8, 0x28)) || (ink(0x1000) && !is(0x20098, 0x20080)))
            q = 0x7FFF;
        if (is(0x7318, 0x1108) && !is(0xC0000080, 0x80))
            q &= 0x17FF;
        if (is(0x7390, 0x190) && !is(0x848, 0x8))
            q &= 0x377F;
    }
    if (!ink(0x3080)) {
        if ((ink(0x4000) && !is(0x8020C, 0x80200)) || (ink(0x4) && !is(0x420A, 0xA)))
            q &= 0xFFF7;
        if (is(0x7384, 0x304) && !is(0x8408, 0x8))
            q &= 0xF773;
        if (is(0x718C, 0x4108) && !is(0x60000200, 0x200))
            q &= 0xFF71;
    }
    if (!ink(0x8C)) {
        if ((ink(0x1000) && !is(0x2A10, 0x2800)) || (ink(0x10) && !is(0x80003200, 0x80000200)))
            q &= 0xFFFE;
        if (is(0x319C, 0x2110) && !is(0x60200, 0x200))
            q &= 0xFFE8;
        if (is(0x139C, 0x1300) && !is(0x2420, 0x2000))
            q &= 0xFEEC;
    }
    if (ink(0x218))
        return std::uint16_t(q);
    if ((ink(0x4) && !is(0x20006080, 0x20000080)) || (ink(0x4000) && !is(0xA084, 0xA000)))
        q &= 0xEFFF;
    if (is(0x439C, 0x4180) && !is(0x2042, 0x2000))
        q &= 0xCEEF;
    if (is(0x631C, 0x2104) && !is(0xC0080, 0x80))
        q &= 0x8EFF;
    return std::uint16_t(q);
}

// One corner of a non-ink centre: with `side` ink, the corner's value when
// the rule picks G or H (see maskCellPattern).
struct Corner {
    std::uint32_t g;                                   // Q | g
    std::uint32_t sideInk;                             // the outer neighbour
    std::uint32_t plainMask, plainValue;               // Q = G
    std::uint32_t hMask1, hValue1, hMask2, hValue2;    // H = G
    std::uint32_t moreMask, moreValue, more;           // H |= more
    std::uint32_t lastMask, lastValue, last;           // Q = H | last
    std::uint32_t otherMask, otherValue;               // without side ink: Q = G unless ...
    std::uint32_t fullMask, fullValue, full;           // ... Q |= full
    // Unlike the constants around it, this holds live bits of the neighbourhood (`a` or `f` in
    // nonInkCentre), so a Corner is built afresh for each call.
    std::uint32_t edge, edgeValue1, edge1Mask, edge1Value, edge1; // with A or F
    std::uint32_t edgeValue2, edge2Mask, edge2Value, edge2;
};

// Only adds bits to q, so the corners filled by earlier calls survive. The outer neighbour picks
// the set of rules, and the edge test then adds its own bits whichever set was used.
std::uint32_t corner(std::uint32_t r, std::uint32_t q, const Corner& c)
{
    auto is = [r](std::uint32_t m, std::uint32_t v) { return (r & m) == v; };
    std::uint32_t g = q | c.g;
    if (r & c.sideInk) {
        if (is(c.plainMask, c.plainValue)) {
            q = g;
        } else {
            std::uint32_t h = is(c.hMask1, c.hValue1) || is(c.hMask2, c.hValue2) ? g : q;
            if (is(c.moreMask, c.moreValue))
                h |= c.more;
            q = is(c.lastMask, c.lastValue) ? h | c.last : h;
        }
    } else if (!is(c.otherMask, c.otherValue)) {
        q = is(c.fullMask, c.fullValue) ? q | c.full : g;
    }
    if (c.edge == c.edgeValue1) {
        if (!is(c.edge1Mask, c.edge1Value))
            q |= c.edge1;
    } else if (c.edge == c.edgeValue2 && !is(c.edge2Mask, c.edge2Value)) {
        q |= c.edge2;
    }
    return q;
}

// Starts from an empty cell and fills a corner only when both side neighbours next to it are ink.
// With just the left and upper neighbours inked the result is 0xC800, three pixels in the top left
// corner.
std::uint16_t nonInkCentre(std::uint32_t r)
{
    auto ink = [r](std::uint32_t m) { return (r & m) != 0; };
    auto is = [r](std::uint32_t m, std::uint32_t v) { return (r & m) == v; };
    // All four side neighbours are ink and the diagonal ones are not: the hole stays fully open
    // instead of being closed from its four corners.
    if (is(0x739C, 0x2288))
        return 0;
    std::uint32_t q = 0;
    std::uint32_t a = r & 0x3398;
    std::uint32_t f = r & 0x638C;
    if (ink(0x2000) && ink(0x200)) {
        if (ink(0x4000)) {
            if (is(0x7310, 0x6200)) {
                q = 0xC800;
            } else {
                if (is(0x6331, 0x6220) || is(0x37300, 0x26200))
                    q = 0xC800;
                if (is(0xC0006339, 0x6231))
                    q |= 0xE800;
                if (is(0x37BC0, 0x37200))
                    q |= 0xC880;
            }
        } else if (!is(0xC9498, 0x41410)) {
            q = is(0x4779C, 0x3210) ? 0xFC88 : 0xC800;
        }
        if (a == 0x2210) {
            if (!is(0x64000, 0x4000))
                q |= 0xE800;
        } else if (a == 0x3200 && !is(0x4420, 0x4000)) {
            q |= 0xC880;
        }
    }
    // The remaining corners share the rules of corner(): bottom left here, then bottom right, then
    // top right. The outer neighbour of each is the diagonal pixel between its two sides.
    if (ink(0x2000) && ink(0x80))
        q = corner(r, q,
                   {0x8C, 0x1000, 0x7184, 0x3080, 0x187180, 0x83080, 0x10003186, 0x3082, 0x18F780, 0x187080, 0x88C,
                    0x7000318E, 0x10003086, 0x8E, 0x64A4C, 0x44044, 0x473DC, 0x6084, 0x88CF, f, 0x6080, 0x1042,
                    0x1000, 0x88C, 0x2084, 0xC1000, 0x1000, 0x8E});
    if (ink(0x8) && ink(0x80))
        q = corner(r, q,
                   {0x13, 0x4, 0x119C, 0x8C, 0x1198C, 0x88C, 0x8000019D, 0x8000008C, 0x7398C, 0x1188C, 0x17,
                    0x800007BD, 0x8000009D, 0x113, 0x60003252, 0x40001050, 0x400073DC, 0x1098, 0x113F, a, 0x1088,
                    0xC0000004, 0x4, 0x17, 0x98, 0x844, 0x4, 0x113});
    if (!ink(0x8) || !ink(0x200))
        return std::uint16_t(q);
    q = corner(r, q,
               {0x3100, 0x10, 0x431C, 0x218, 0x3000031C, 0x20000218, 0x10C318, 0x8218, 0x300003DE, 0x3000021C, 0x3110,
                0x1CE318, 0x10C218, 0x7100, 0xC00064A4, 0x40004404, 0x4000779C, 0x420C, 0xF311, f, 0x20C, 0x8410,
                0x10, 0x3110, 0x4208, 0x60000010, 0x10, 0x7100});
    return std::uint16_t(q);
}

// Each input bit becomes 4 bits in each of 4 output rows.
void replicate(const std::uint8_t* input, std::uint8_t* output, std::uint32_t li, std::uint32_t lo, std::uint32_t w,
               std::uint32_t first, std::uint32_t end)
{
    for (std::uint32_t r = first; r < end; ++r) {
        const std::uint8_t* in = input + std::size_t(r) * li;
        std::uint8_t* out = output + std::size_t(r - first) * 4 * lo;
        for (std::uint32_t x = 0; x < w; ++x)
            if (bitAt(in, x))
                for (int k = 0; k < 4; ++k)
                    putNibble(out + std::size_t(k) * lo, x, 0xF);
    }
}

} // namespace

std::uint16_t maskCellPattern(std::uint32_t n)
{
    // Rotates the word right by 4, which the masks above rely on. The centre moves from bit 12 to
    // 0x100; the row above is 0x4000, 0x200, 0x10 from left to right, the sides are 0x2000 and
    // 0x8, and the row below is 0x1000, 0x80, 0x4.
    std::uint32_t r = (n << 28) | (n >> 4);
    return (r & 0x100) ? inkCentre(r) : nonInkCentre(r);
}

void maskSmoothQuad(const std::uint8_t* input, std::uint8_t* output, std::uint32_t li, std::uint32_t lo,
                    std::uint32_t w, std::uint32_t h, bool rowsPrecede, bool moreRows, int polarity, bool smoothing)
{
    // Computed in 64 bits so that a width near 2^32 cannot wrap and pass. Width 10 needs 2 input
    // and 5 output bytes per row.
    if (std::uint64_t(li) < (std::uint64_t(w) + 7) >> 3 || std::uint64_t(lo) < (std::uint64_t(w) * 4 + 7) >> 3)
        raisePSError(kErrCodeRangeCheck);
    // Of 8 rows with context on both sides, rows 2 to 5 are enlarged into 16 output rows. The test
    // below also keeps h - skipEnd from wrapping under zero.
    std::uint32_t first = rowsPrecede ? 2 : 0;
    std::uint32_t skipEnd = moreRows ? 2 : 0;
    // Rows without pixels give nothing, however many there are.
    if (w == 0 || h < first + skipEnd)
        return;
    std::uint32_t end = h - skipEnd;
    if (!smoothing || w < 5 || h < 5) {
        replicate(input, output, li, lo, w, first, end);
        return;
    }
    // Outside the mask (rows beyond it, columns past the row) is non-ink.
    bool outside = polarity != 0;
    // Signed 64-bit coordinates let row 0 ask for row -2 without wrapping. Context rows lie within
    // h, so they are read as real pixels.
    auto bit = [&](std::int64_t row, std::int64_t x) {
        if (row < 0 || row >= std::int64_t(h) || x < 0 || x >= std::int64_t(w))
            return outside;
        return bitAt(input + std::size_t(row) * li, std::uint32_t(x));
    };
    for (std::uint32_t r = first; r < end; ++r) {
        std::uint8_t* out = output + std::size_t(r - first) * 4 * lo;
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t n = 0;
            for (int dx = -2; dx <= 2; ++dx)
                for (int dy = -2; dy <= 2; ++dy)
                    if (bit(std::int64_t(r) + dy, std::int64_t(x) + dx))
                        n |= 1u << (5 * (2 - dx) + (2 - dy));
            std::uint32_t cell;
            // Three set bits in a row or column through the centre give a full cell, and three
            // clear ones an empty cell. This works on bit values, so it holds for either polarity.
            // With polarity 1 the patterns get the inverted word, and their result is inverted
            // back.
            bool horizontal = (n >> 17 & 1) && (n >> 12 & 1) && (n >> 7 & 1);
            bool vertical = (n >> 13 & 1) && (n >> 12 & 1) && (n >> 11 & 1);
            if (horizontal || vertical)
                cell = 0xFFFF;
            else if ((n & 0x21080) && (n & 0x3800))
                cell = polarity == 0 ? maskCellPattern(n) : std::uint16_t(~maskCellPattern(~n & 0x1FFFFFF));
            else
                cell = 0;
            for (int k = 0; k < 4; ++k)
                putNibble(out + std::size_t(k) * lo, x, (cell >> (12 - 4 * k)) & 0xF);
        }
    }
}
