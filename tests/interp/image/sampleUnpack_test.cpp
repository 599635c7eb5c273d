// Sample unpacking through the prepass tables.
#include <cstring>
#include <vector>

#include "imageFixture.h"
#include "interp/image/sampleUnpack.h"

namespace sampleUnpackTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One unpacking example: rowBytes counts the packed input bytes of a row including unused bits at
// its end, while expected holds samples * rows bytes with no gap between rows.
struct Case {
    const char* name;
    std::int32_t depth;
    std::uint32_t samples, rows, rowBytes;
    Bytes input;
    Bytes expected;
    std::vector<float> decode; // empty: none
    bool invert;
};

// Fields are read from the high bits down and stretched to 0..255: 0x12 0x30 at 4 bits is 1, 2, 3,
// times 17, and the last nibble is ignored. At 2 bits 0xE4 is 3, 2, 1, 0, times 85. A decode of (1
// 0) turns 17 into 238. At 12 bits, FF F8 00 is 0xFFF and 0x800, giving 255 and 128.
const Case kCases[] = {
    {"4 bits", 4, 3, 1, 2, {0x12, 0x30}, {17, 34, 51}, {}, false},
    {"4 bits decoded (1 0)", 4, 3, 1, 2, {0x12, 0x30}, {238, 221, 204}, {1.0f, 0.0f}, false},
    {"2 bits", 2, 5, 1, 2, {0xE4, 0x40}, {255, 170, 85, 0, 85}, {}, false},
    {"2 bits inverted", 2, 5, 1, 2, {0xE4, 0x40}, {0, 85, 170, 255, 170}, {}, true},
    {"1 bit", 1, 10, 1, 2, {0xA5, 0x80}, {255, 0, 255, 0, 0, 255, 0, 255, 255, 0}, {}, false},
    {"1 bit decoded (1 0)", 1, 3, 1, 1, {0xA0}, {0, 255, 0}, {1.0f, 0.0f}, false},
    {"12 bits", 12, 2, 1, 3, {0xFF, 0xF8, 0x00}, {255, 128}, {}, false},
    {"12 bits decoded (1 0)", 12, 2, 1, 3, {0xFF, 0xF0, 0x00}, {0, 255}, {1.0f, 0.0f}, false},
    {"12 bits, odd width", 12, 3, 1, 5, {0x00, 0x0F, 0xFF, 0xFF, 0xF0}, {0, 255, 255}, {}, false},
    // Two rows with the partial byte at each row's end.
    {"4 bits, two rows", 4, 3, 2, 2, {0x12, 0x30, 0xFE, 0xD0}, {17, 34, 51, 255, 238, 221}, {}, false},
    {"2 bits, two rows", 2, 6, 2, 2, {0x1B, 0xC0, 0xE4, 0x10}, {0, 85, 170, 255, 255, 0, 255, 170, 85, 0, 0, 85},
     {}, false},
    {"1 bit, two rows", 1, 9, 2, 2, {0xFF, 0x80, 0x00, 0x00}, {255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                               0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, false},
};

void unpackCase(const Case& c, bool inPlace)
{
    Bytes table(unpackTableBytes(c.depth));
    const float* decode = c.decode.empty() ? nullptr : c.decode.data();
    imageUnpackTablesBuild(c.depth, decode, nullptr, c.invert, table.data());
    std::size_t outBytes = std::size_t(c.samples) * c.rows;
    // In place the buffer must hold the larger of the two forms: ten 1-bit samples grow from 2
    // bytes to 10, while two 12-bit samples shrink from 3 bytes to 2.
    Bytes buffer(std::max(outBytes, c.input.size()), 0xEE);
    Bytes separate(outBytes, 0xEE);
    std::memcpy(buffer.data(), c.input.data(), c.input.size());
    UnpackPlane plane{buffer.data(), inPlace ? buffer.data() : separate.data(), c.rowBytes, c.samples, c.rows};
    // A failed assertion leaves only this helper, so the caller's loop goes on to its next case.
    ASSERT_TRUE(unpackPlaneFits(plane, c.depth));
    unpackPlane(c.depth, table.data(), plane, false);
    Bytes got(plane.output, plane.output + outBytes);
    EXPECT_EQ(got, c.expected);
}

TEST(SampleUnpack, RowsUnpackToOneByteASampleApartAndInPlace)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        unpackCase(c, false);
        // Depths below 8 are unpacked from the end backwards, which works in place only if an
        // output row is at least as long as its input row. Depths 8 and 12 go forwards and never
        // produce more bytes than they read.
        if (c.depth == 8 || c.depth == 12 || c.rowBytes <= c.samples) {
            SCOPED_TRACE("in place");
            unpackCase(c, true);
        }
    }
}

TEST(SampleUnpack, TransferFollowsDecodeAndInversion)
{
    std::uint8_t transfer[256];
    // The curve falls from 255 at 0 to 170 at 255, so its ends differ and a swapped or skipped
    // inversion shows.
    for (int i = 0; i < 256; ++i)
        transfer[i] = std::uint8_t(255 - i / 3);
    Bytes table(unpackTableBytes(4));
    imageUnpackTablesBuild(4, nullptr, transfer, false, table.data());
    // A 4-bit entry is two output bytes, one for each nibble of the index, so byte 0x12 finds its
    // samples at 2 * 0x12 and the byte after.
    EXPECT_EQ(table[2 * 0x12], transfer[17]);
    EXPECT_EQ(table[2 * 0x12 + 1], transfer[34]);
    imageUnpackTablesBuild(4, nullptr, transfer, true, table.data());
    // Inversion comes before the transfer: nibble 15 becomes 255, then 0, then transfer[0] = 255.
    // Inverting after the transfer would give 255 - 170 = 85.
    EXPECT_EQ(table[2 * 0x0F + 1], transfer[0]);
    EXPECT_EQ(table[2 * 0xF0], transfer[0]);
    EXPECT_EQ(table[0], transfer[255]);
}

TEST(SampleUnpack, LookupFormTablesServeAPartialByteFromTheEntrysLastField)
{
    // A table whose entry j's last field holds 200 + j's last 2-bit field,
    // other fields 1; the module's small table must not be used.
    Bytes plain(unpackTableBytes(2));
    imageUnpackTablesBuild(2, nullptr, nullptr, false, plain.data());
    Bytes table(1024, 1);
    for (std::uint32_t j = 0; j < 256; ++j)
        table[4 * j + 3] = std::uint8_t(200 + (j & 3));
    const std::uint8_t input[2] = {0x00, 0xC0}; // second byte: sample 3
    std::uint8_t out[5];
    unpackBits2(table.data(), UnpackPlane{input, out, 2, 5, 1}, true);
    // Samples of a full byte come from its own entry, here entry 0: three ordinary fields of 1,
    // then 200 in the last.
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 200);
    // The fifth sample is the top field of 0xC0, value 3. The answer 203 can only come from the
    // last field of an entry whose index ends in 3; entry 0xC0 itself would give 1 or 200.
    EXPECT_EQ(out[4], 203);
}

TEST(SampleUnpack, EightBitRowsDropTheirPaddingInPlace)
{
    Bytes table(256);
    for (int j = 0; j < 256; ++j)
        table[j] = std::uint8_t(255 - j);
    // Each row is three samples and one padding byte, 99. The second row is read from offset 4 and
    // written from offset 3, so the forward walk has already passed every byte it overwrites.
    Bytes buffer = {1, 2, 3, 99, 4, 5, 6, 99};
    UnpackPlane plane{buffer.data(), buffer.data(), 4, 3, 2};
    ASSERT_TRUE(unpackPlaneFits(plane, 8));
    unpackPlane(8, table.data(), plane, true);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), (Bytes{254, 253, 252, 251, 250, 249}));
}

TEST(SampleUnpack, RowsWithoutSamplesAreNotWalked)
{
    // An image a sample wide cut to no samples, with as many rows as a
    // 32-bit count holds: nothing to unpack and nothing written, at once.
    Bytes table(4096, 7);
    Bytes buffer(8, 99);
    for (std::int32_t depth : {1, 2, 4, 8, 12}) {
        UnpackPlane plane{buffer.data(), buffer.data(), 0, 0, 0xFFFFFFFFu};
        ASSERT_TRUE(unpackPlaneFits(plane, depth)) << depth;
        unpackPlane(depth, table.data(), plane, false);
        EXPECT_EQ(buffer, Bytes(8, 99)) << depth;
    }
}

TEST(SampleUnpack, PlanesThatCannotBeUnpackedSafelyAreRefused)
{
    std::uint8_t buffer[64] = {};
    struct Fit {
        const char* name;
        std::int32_t depth;
        UnpackPlane plane;
        bool fits;
    };
    // Overlap is judged by the direction of the walk. With 4-bit input at offset 4 and output at
    // 0, the last byte (7) fills outputs 6 and 7, but byte 6 would then fill 4 and 5, which are
    // still unread. Starting both at 0, byte 3 fills 6 and 7, byte 2 fills 4 and 5, and no unread
    // byte is hit.
    const Fit fits[] = {
        {"rows too short for their samples", 4, {buffer, buffer + 32, 1, 3, 1}, false},
        {"12-bit rows one byte short", 12, {buffer, buffer + 32, 2, 2, 1}, false},
        {"unknown depth", 3, {buffer, buffer + 32, 8, 8, 1}, false},
        {"hostile sample count", 8, {buffer, buffer + 32, 4, 0xFFFFFFFFu, 1}, false},
        {"padded rows unpacked backwards over themselves", 1, {buffer, buffer, 16, 8, 2}, false},
        {"output before the input of a backwards walk", 4, {buffer + 4, buffer, 2, 4, 2}, false},
        {"output after the input of a forwards walk", 8, {buffer, buffer + 1, 4, 4, 2}, false},
        {"in place backwards", 4, {buffer, buffer, 2, 4, 2}, true},
        {"in place forwards, padded rows", 8, {buffer, buffer, 6, 4, 2}, true},
        {"apart", 2, {buffer, buffer + 32, 2, 8, 2}, true},
        {"no rows", 12, {buffer, buffer, 0, 0, 0}, true},
    };
    for (const Fit& f : fits)
        EXPECT_EQ(unpackPlaneFits(f.plane, f.depth), f.fits) << f.name;
}

} // namespace
} // namespace sampleUnpackTest
