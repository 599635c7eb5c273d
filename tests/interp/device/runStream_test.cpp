// Compressed mask run streams: coding choices and round trips.
#include <gtest/gtest.h>

#include "deviceFixture.h"

#include <algorithm>
#include <random>
#include <vector>

#include "interp/device/rasterWords.h"
#include "interp/device/runStream.h"

namespace runStreamTest {
namespace {

// Encodes one-bit masks as compressed run streams and decodes them again, comparing rows word by
// word, and then checks how masks, plain or compressed, turn into run tables. Tests draw runs into
// a mask held as padded 32-bit rows, pass it to the encoder, and either look at the bytes or hand
// the stream to a decoder that can start at a chosen row. Other cases cover input the encoder
// refuses and streams cut short or altered. In the last test a callback gathers the pieces of a
// mask into one pixel set, which has to equal the mask's own pixels.
struct Mask {
    std::int32_t width, rows, words;
    std::vector<std::uint32_t> bits;
    Mask(std::int32_t w, std::int32_t r) : width(w), rows(r), words((w + 31) / 32), bits(std::size_t(words * r)) {}
    // Sets the pixels from x0 up to but not including x1, adding to what is there; an empty span
    // sets nothing. x1 must not pass the row's end, because nothing here checks it.
    void run(std::int32_t row, std::int32_t x0, std::int32_t x1)
    {
        for (std::int32_t x = x0; x < x1; ++x)
            bits[std::size_t(row * words + x / 32)] |= rasterOrder(0x80000000u >> (x % 32));
    }
    const std::uint32_t* row(std::int32_t r) const { return &bits[std::size_t(r * words)]; }
};

// An empty result stands for an encoder failure. The buffer has one byte more than the encoder is
// told of, so that a capacity of 0 still comes with a real address.
std::vector<std::uint8_t> encode(const Mask& m, std::int32_t capacity = 1 << 16)
{
    std::vector<std::uint8_t> out(std::size_t(capacity) + 1);
    std::int32_t n = runStreamFromBitmap(m.bits.data(), m.rows, m.width, out.data(), capacity);
    out.resize(n < 0 ? 0 : std::size_t(n));
    return out;
}

// Decodes from row first to the last row and then expects null. Whole words are compared, so the
// padding bits past the width must decode as zeros too.
void expectRows(const Mask& m, const std::vector<std::uint8_t>& s, std::int32_t first)
{
    RunStreamDecoder d;
    ASSERT_TRUE(runStreamBegin(&d, s.data(), std::int32_t(s.size()), first));
    for (std::int32_t r = first; r < m.rows; ++r) {
        const std::uint32_t* row = runStreamNext(&d);
        ASSERT_NE(row, nullptr) << "row " << r;
        for (std::int32_t w = 0; w < m.words; ++w)
            ASSERT_EQ(row[w], m.row(r)[w]) << "row " << r << " word " << w;
    }
    EXPECT_EQ(runStreamNext(&d), nullptr);
}

TEST(RunStream, RandomMasksRoundTrip)
{
    std::mt19937 rng(27);
    for (int trial = 0; trial < 40; ++trial) {
        std::int32_t width = 1 + std::int32_t(rng() % 700);
        std::int32_t rows = 1 + std::int32_t(rng() % 60);
        Mask m(width, rows);
        // Rows drift from the one above so every opcode turns up.
        std::vector<std::int32_t> edges;
        for (std::int32_t r = 0; r < rows; ++r) {
            // Kind 0 draws new edges, kind 1 repeats the row above, kind 2 moves each edge by up
            // to 2 pixels and kind 3 by up to 9.
            std::uint32_t kind = rng() % 4;
            if (r == 0 || kind == 0) {
                edges.clear();
                std::int32_t x = std::int32_t(rng() % 40);
                // At most 20 edges, so a row cannot fail for having too many transitions. When the
                // first x is already past a narrow mask's width, the row stays blank.
                while (edges.size() < 20 && x < width) {
                    edges.push_back(x);
                    x += 1 + std::int32_t(rng() % 300);
                }
                if (edges.size() % 2)
                    edges.push_back(width);
            } else if (kind != 1) {
                std::int32_t spread = kind == 2 ? 2 : 9;
                for (std::size_t i = 0; i < edges.size(); ++i) {
                    // An edge stays between its left neighbour, already moved, and its right one,
                    // not yet moved. Edges 10, 14, 20 with the first unmoved hold the middle one
                    // to 11 up to 19, so runs never become empty or cross.
                    std::int32_t lo = i ? edges[i - 1] + 1 : 0;
                    std::int32_t hi = i + 1 < edges.size() ? edges[i + 1] - 1 : width;
                    std::int32_t e = edges[i] + std::int32_t(rng() % std::uint32_t(2 * spread + 1)) - spread;
                    edges[i] = e < lo ? lo : (e > hi ? hi : e);
                }
            }
            for (std::size_t i = 0; i + 1 < edges.size(); i += 2)
                m.run(r, edges[i], edges[i + 1]);
        }
        std::vector<std::uint8_t> s = encode(m);
        ASSERT_FALSE(s.empty()) << "trial " << trial;
        expectRows(m, s, 0);
        // Starting at a random row has to give the same rows as decoding from the top.
        expectRows(m, s, std::int32_t(rng() % std::uint32_t(rows)));
    }
}

TEST(RunStream, EqualRowsCodeAsOneExplicitRowAndRepeats)
{
    Mask m(100, 16);
    for (std::int32_t r = 0; r < 16; ++r)
        m.run(r, 10, 20);
    std::vector<std::uint8_t> s = encode(m);
    // Header 4, group table 4, then opcode byte 0x03, the explicit row
    // (count 2, gaps 10, 10) and three opcode bytes of repeats.
    const std::vector<std::uint8_t> body = {0x03, 2, 10, 10, 0x00, 0x00, 0x00};
    ASSERT_EQ(s.size(), 8 + body.size());
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 8, s.end()), body);
    expectRows(m, s, 0);
}

TEST(RunStream, DeltaAndExplicitForms)
{
    // [2, 8) then [3, 9): deltas +1 +1 in one opcode-1 byte.
    Mask small(40, 2);
    small.run(0, 2, 8);
    small.run(1, 3, 9);
    std::vector<std::uint8_t> s = encode(small);
    EXPECT_EQ(s[6], 0x07);                                             // opcodes 3 then 1
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 7, s.end()), (std::vector<std::uint8_t>{2, 2, 6, 0xF0}));

    struct {
        std::int32_t move;
        std::uint8_t opcodes;
    } cases[] = {{5, 0x0B}, {-8, 0x0B}, {9, 0x0F}};
    // The opcode byte shows how row 1 was coded after the explicit row 0: 0x0B is 3 then 2, taken
    // for moves of 5 and -8, while 0x0F is 3 then 3, where a move of 9 is written out in full
    // again.
    for (const auto& c : cases) {
        Mask m(200, 2);
        m.run(0, 50, 100);
        m.run(1, 50 + c.move, 100 + c.move);
        std::vector<std::uint8_t> t = encode(m);
        EXPECT_EQ(t[6], c.opcodes) << c.move;
        expectRows(m, t, 0);
    }

    // (Fewer than 16 rows: a one-entry group table, the opcodes at 6.)
    // A run starting at 300: its gap is 255 then 45.
    Mask far(400, 1);
    far.run(0, 300, 310);
    std::vector<std::uint8_t> f = encode(far);
    // The count of 3 covers the gap bytes, not the edges: the 255 only carries the distance on,
    // 255 + 45 = 300, and 10 is the run's length.
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 6, f.end()), (std::vector<std::uint8_t>{0x03, 3, 255, 45, 10}));
    expectRows(far, f, 0);
}

TEST(RunStream, DecodingStartsAtTheRowsGroup)
{
    Mask m(64, 48);
    for (std::int32_t r = 0; r < 48; ++r)
        m.run(r, r % 30, r % 30 + 5 + r % 7);
    std::vector<std::uint8_t> s = encode(m);
    expectRows(m, s, 37);
    RunStreamDecoder d;
    ASSERT_TRUE(runStreamBegin(&d, s.data(), std::int32_t(s.size()), 37));
    // Row 37 is in the middle of its group of 16, rows 32 to 47, yet the decoder has to be placed
    // on 37 itself, with 11 rows to go.
    EXPECT_EQ(d.rowsLeft, 48 - 37);
    std::int32_t n = 0;
    const std::uint16_t* t = runStreamNextRuns(&d, &n);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(n, 2);
    // Row 37 runs from 37 % 30 = 7 to 7 + 5 + 37 % 7 = 14. The two edges are followed by the
    // width, 64, which is not part of the count n.
    EXPECT_EQ(t[0], 7);
    EXPECT_EQ(t[1], 7 + 5 + 2);
    EXPECT_EQ(t[2], 64);
}

TEST(RunStream, WhatCannotBeEncoded)
{
    Mask wide(4097, 1);
    // The mask is blank, so it is the width and not the number of transitions that is refused.
    EXPECT_EQ(runStreamFromBitmap(wide.bits.data(), 1, 4097, std::vector<std::uint8_t>(100).data(), 100), -1);
    Mask busy(200, 1);
    for (std::int32_t i = 0; i < 32; ++i)
        busy.run(0, 3 * i, 3 * i + 1); // 64 transitions
    EXPECT_TRUE(encode(busy).empty());
    Mask fits(200, 1);
    for (std::int32_t i = 0; i < 31; ++i)
        fits.run(0, 3 * i, 3 * i + 1); // 62 transitions
    EXPECT_FALSE(encode(fits).empty());
    // Too small a buffer fails instead of overrunning it.
    Mask m(100, 16);
    for (std::int32_t r = 0; r < 16; ++r)
        m.run(r, r, r + 50);
    std::int32_t full = std::int32_t(encode(m).size());
    // Each capacity below the full size has to fail and the exact size has to succeed, which pins
    // down the encoder's bounds check to the byte.
    for (std::int32_t cap = 0; cap < full; ++cap)
        EXPECT_TRUE(encode(m, cap).empty()) << cap;
    EXPECT_EQ(std::int32_t(encode(m, full).size()), full);
}

TEST(RunStream, DamagedStreamsEndWithoutReadingPastThem)
{
    Mask m(300, 20);
    for (std::int32_t r = 0; r < 20; ++r)
        m.run(r, r * 3, r * 3 + 100);
    std::vector<std::uint8_t> s = encode(m);
    std::mt19937 rng(5);
    // Tries each possible cut, the empty stream included. Refusing to begin is a good answer;
    // otherwise the decoder is given the shortened size and has to stop by itself. Decoded rows
    // are not compared.
    for (std::size_t cut = 0; cut < s.size(); ++cut) {
        std::vector<std::uint8_t> part(s.begin(), s.begin() + std::ptrdiff_t(cut));
        RunStreamDecoder d;
        if (!runStreamBegin(&d, part.data(), std::int32_t(part.size()), 0))
            continue;
        for (int r = 0; r < 25 && runStreamNext(&d); ++r) {
        }
    }
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::uint8_t> bad = s;
        // Changes a byte after the first four, so the header stays as written and the damage falls
        // on the group table, opcodes or row data.
        bad[4 + rng() % (bad.size() - 4)] = std::uint8_t(rng());
        RunStreamDecoder d;
        if (!runStreamBegin(&d, bad.data(), std::int32_t(bad.size()), std::int32_t(rng() % 20)))
            continue;
        for (int r = 0; r < 25 && runStreamNext(&d); ++r) {
        }
    }
}

} // namespace

// ---- Masks as run tables ----

namespace {

class MaskRunsTest : public DeviceTest {};

struct Collected {
    PixelSet pixels;
    int pieces = 0;
    bool farOrigin = false;
};

// Called once for each piece of the mask, with argument being the Collected given to
// maskToRunRegions. Adding the region's origin brings the pieces into one set of final
// coordinates.
void collect(regionRecord* region, void* argument)
{
    auto* c = static_cast<Collected*>(argument);
    c->pieces += 1;
    const RunTable& t = regionItems<RunTable>(region)[0];
    EXPECT_EQ(region->kind, kRegionRuns);
    // The table's rows and columns lie inside its box.
    const std::int16_t* p = t.data;
    for (std::int32_t y = t.box.y0; y < t.box.y1; ++y) {
        std::int32_t n = *p++;
        for (std::int32_t i = 0; i < n; ++i, p += 2) {
            EXPECT_GE(p[0], t.box.x0);
            EXPECT_LE(p[1], t.box.x1);
        }
    }
    // After the last row the walk must have used exactly length entries, so the table has neither
    // missing nor leftover data.
    EXPECT_EQ(p - t.data, t.length);
    if (region->originX || region->originY)
        c->farOrigin = true;
    addRunPixels(c->pixels, t, region->originX, region->originY);
}

TEST_F(MaskRunsTest, MasksBecomeRunTablesPlainOrCompressed)
{
    std::mt19937 rng(5);
    int split = 0; // masks that came in more than one piece
    for (int trial = 0; trial < 24; ++trial) {
        std::int32_t width = 1 + std::int32_t(rng() % 200), rows = 1 + std::int32_t(rng() % 40);
        const bool compressed = trial % 2 == 1;
        const bool far = trial % 3 == 2;
        // Plain masks get short runs: more row data than the buffer holds.
        Mask m(width, rows);
        for (std::int32_t r = 0; r < rows; ++r)
            for (std::int32_t x = 0; x < width;) {
                std::int32_t len = 1 + std::int32_t(rng() % (compressed ? 9 : 2));
                if (rng() % 2)
                    m.run(r, x, std::min(width, x + len));
                x += len;
            }
        // The mark cache's form: a header word, then the rows or the stream.
        std::vector<std::uint32_t> cached(1 + m.bits.size() * 4 + 64, 0);
        if (compressed) {
            std::int32_t n = runStreamFromBitmap(m.bits.data(), rows, width,
                                                 reinterpret_cast<std::uint8_t*>(cached.data() + 1),
                                                 std::int32_t((cached.size() - 1) * 4));
            if (n < 0)
                continue; // too many transitions for a stream
            // The header word of a stream counts itself, hence the 4 on top of the encoded size;
            // all ones in that word goes with plain rows instead.
            cached[0] = std::uint32_t(n + 4);
        } else {
            cached[0] = 0xFFFFFFFFu;
            std::copy(m.bits.begin(), m.bits.end(), cached.begin() + 1);
        }
        MaskBitmap mask{std::uint16_t(width), std::uint16_t(rows), cached.data(), 0, kMaskMarkCache};
        // The near position puts the mask partly at negative columns, and its pixels there are
        // still expected. The far one starts at 15990 + 3 = 15993.
        const std::int32_t position[2] = {far ? 15990 : -30, far ? -20 : 7};
        const std::int32_t offset[2] = {3, -4};
        Collected got;
        maskToRunRegions(&mask, position, offset, &got, collect);
        PixelSet want;
        for (std::int32_t r = 0; r < rows; ++r)
            for (std::int32_t x = 0; x < width; ++x)
                if (rasterOrder(m.row(r)[x / 32]) & (0x80000000u >> (x % 32)))
                    want.insert({position[0] + offset[0] + x, position[1] + offset[1] + r});
        EXPECT_EQ(got.pixels, want) << "trial " << trial;
        // A far mask is expected to use a region origin once its right edge passes 16000, here
        // from a width of 8 on: 15993 + 8 = 16001. Near masks must keep an origin of zero.
        EXPECT_EQ(got.farOrigin, far && position[0] + offset[0] + width > 16000) << "trial " << trial;
        EXPECT_GE(got.pieces, 1);
        split += got.pieces > 1;
    }
    // Makes sure the trials really included a mask that came in several pieces, or joining them
    // would have gone untested.
    EXPECT_GT(split, 0);
}

} // namespace
} // namespace runStreamTest
