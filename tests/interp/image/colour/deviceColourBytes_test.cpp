// Device colour bytes of single colours: every family on both device
// kinds, the transfer tables, unaligned output, out-of-range components.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "interp/colour/rasterFormat.h"
#include "interp/colour/sampledTransfer.h"

namespace deviceColourBytesTest {
namespace {

// The procedures under test take this as an untyped pointer, so the compiler cannot check its
// layout: keep the order of the fields. In the cases below family -1 is gray, -2 RGB, -3 CMYK, 3 a
// tint and -6 a packed word.
struct Space {
    std::int32_t stamp = 0, family;
};

using Bytes = std::vector<int>;
using Proc = void (*)(std::uint32_t, const void*, const float*, const void*, const void*, std::uint32_t*,
                      std::uint8_t[4]);

// Only the bare pointer of c is passed on, without a count, so c must hold as many components as
// the family reads.
Bytes run(Proc proc, std::int32_t family, std::vector<float> c, const SampledTransfer* t = nullptr)
{
    Space s{0, family};
    std::uint8_t out[4];
    proc(0, &s, c.data(), t, nullptr, nullptr, out);
    return Bytes(out, out + 4);
}

struct Case {
    const char* what;
    Proc proc;
    std::int32_t family;
    std::vector<float> in;
    Bytes out;
};

TEST(DeviceColourBytes, EachFamilyGivesItsFourBytes)
{
    // The fourth byte is gray on RGB: red gives 0.3 * 255 = 76.5, rounded to 77. On CMYK the bytes
    // are inverted, 0 being full ink and 255 none, so cyan is {0, 255, 255, 255}, and RGB black
    // goes wholly into the K byte.
    const Case cases[] = {
        {"gray 0.5 on RGB", colourToRgbBytes, -1, {0.5f}, {128, 128, 128, 128}},
        {"RGB red", colourToRgbBytes, -2, {1, 0, 0}, {255, 0, 0, 77}},
        {"RGB white", colourToRgbBytes, -2, {1, 1, 1}, {255, 255, 255, 255}},
        {"tint 1.0 on RGB", colourToRgbBytes, 3, {1.0f}, {0, 0, 0, 0}},
        {"tint 0 on RGB", colourToRgbBytes, 3, {0.0f}, {255, 255, 255, 255}},
        {"CMYK cyan on CMYK", colourToCmykBytes, -3, {1, 0, 0, 0}, {0, 255, 255, 255}},
        {"gray 0 on CMYK", colourToCmykBytes, -1, {0}, {255, 255, 255, 0}},
        {"gray 0.5 on CMYK", colourToCmykBytes, -1, {0.5f}, {255, 255, 255, 128}},
        {"RGB orange on CMYK", colourToCmykBytes, -2, {1, 128 / 255.0f, 0}, {255, 128, 0, 255}},
        {"RGB black on CMYK", colourToCmykBytes, -2, {0, 0, 0}, {255, 255, 255, 0}},
        {"tint 1.0 on CMYK", colourToCmykBytes, 3, {1.0f}, {0, 0, 0, 0}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(run(k.proc, k.family, k.in), k.out) << k.what;
    // The packed word: R, G, B, gray from the most significant byte.
    std::uint32_t w = 0x11223344u;
    // The bits are copied, since converting the integer to float would change the pattern the
    // bytes are taken from.
    float f;
    std::memcpy(&f, &w, 4);
    EXPECT_EQ(run(colourToRgbBytes, -6, {f}), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST(DeviceColourBytes, TransferAppliesToProcessFamiliesButNotTints)
{
    std::uint8_t half[256], gray[256];
    // The two tables differ so that a result shows which was applied: 255 becomes 128 through half
    // but 0 through gray.
    for (int j = 0; j < 256; ++j)
        half[j] = std::uint8_t(j / 2.0 + 0.5), gray[j] = std::uint8_t(255 - j);
    SampledTransfer t{};
    t.red = t.green = t.blue = half;
    t.gray = gray;
    EXPECT_EQ(run(colourToRgbBytes, -1, {1.0f}, &t), (Bytes{128, 128, 128, 0}));
    EXPECT_EQ(run(colourToCmykBytes, -1, {1.0f}, &t), (Bytes{255, 255, 255, 0})); // gray: K only
    // The tables are indexed with the inverted bytes: cyan's 0 stays 0, the empty M and Y go from
    // 255 to 128, and K goes from 255 to 0.
    EXPECT_EQ(run(colourToCmykBytes, -3, {1, 0, 0, 0}, &t), (Bytes{0, 128, 128, 0}));
    // A tint of 0.5 gives 127 with or without the record; half would have made it 64.
    EXPECT_EQ(run(colourToRgbBytes, 3, {0.5f}, &t), (Bytes{127, 127, 127, 127}));
    EXPECT_EQ(run(colourToCmykBytes, 3, {0.5f}, &t), (Bytes{127, 127, 127, 127}));
}

TEST(DeviceColourBytes, OddAddressIsWrittenWithoutTouchingItsNeighbours)
{
    // The alignment makes buffer + 3 and buffer + 1 truly odd addresses.
    alignas(8) std::uint8_t buffer[8];
    std::memset(buffer, 0xA5, sizeof buffer);
    Space s{0, -3};
    float c[4] = {1, 0, 0, 0};
    colourToCmykBytes(4, &s, c, nullptr, nullptr, nullptr, buffer + 3);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{0xA5, 0xA5, 0xA5, 0, 255, 255, 255, 0xA5}));
    colourToRgbBytes(1, &s, c, nullptr, nullptr, nullptr, buffer + 1);
    // Bytes 5 and 6 are still those of the first call. The gray of cyan is 0.7 * 255 = 178.5,
    // rounded to 179.
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{0xA5, 0, 255, 255, 179, 255, 255, 0xA5}));
}

TEST(DeviceColourBytes, ComponentsOutsideTheUnitRangeStayInsideTheTables)
{
    // CIE-based components reach these procedures unconverted and may lie
    // far outside 0..1 (or be no number): no table is read outside.
    std::int16_t ucr[256] = {};
    // Both tables have exactly 256 entries, so any index outside 0..255 would leave the array.
    std::uint8_t bg[256] = {};
    SampledTransfer t{};
    t.ucr = ucr;
    t.bg = bg;
    // Three components each, which is why only three-component families are run on them.
    const std::vector<float> hostile[] = {{100, 50, -3}, {NAN, 0.5f, 2}, {-1e30f, 1e30f, 0}};
    for (const auto& c : hostile)
        for (std::int32_t family : {-2, -4}) {
            Bytes b = run(colourToCmykBytes, family, c, &t);
            Bytes r = run(colourToRgbBytes, family, c, &t);
            for (int i = 0; i < 4; ++i) {
                EXPECT_GE(b[i], 0);
                EXPECT_GE(r[i], 0);
            }
        }
    // Clamped to (1, 0, 0.5), with gray 0.3 * 255 + 0.11 * 128 = 90.6, rounded to 91.
    EXPECT_EQ(run(colourToRgbBytes, -4, {100, -2, 0.5f}), (Bytes{255, 0, 128, 91}));
}

} // namespace
} // namespace deviceColourBytesTest
