// Scratch buffer sets, the scratch pool and the sample lookup tables.
#include <array>
#include <cstring>
#include <vector>

#include "imageFixture.h"
#include "interp/error/error.h"

namespace imageScratchTest {
namespace {

// Parameters other than depth and model stay zero. The kImageParam constants index the array
// directly, with no 1 subtracted.
std::array<std::int32_t, kImageDeviceParamCount> device(std::int32_t depth, std::int32_t model)
{
    std::array<std::int32_t, kImageDeviceParamCount> p{};
    p[kImageParamBitsPerPixel] = depth;
    p[kImageParamColourModel] = model;
    return p;
}

using ScratchTest = ImageTest;

TEST_F(ScratchTest, EachDeviceGetsTheSetsItsModelAndDepthNeed)
{
    // A row's expected result: whether set 0 has a word and a byte buffer, whether sets 1 to 3
    // exist, and the size set 0 reports.
    struct Case {
        const char* name;
        std::int32_t depth, model;
        std::uint32_t request;
        bool words0, bytes0, others;
        std::uint32_t size0;
    };
    // A small request is raised to 4096, so 3000 gives 4096. On gray a larger one is taken as it
    // is, 10000 giving 10000, while on CMYK set 0 stays at 4096. RGB uses no set 0, hence size 0.
    const Case cases[] = {
        {"1-bit gray", 1, kImageModelGray, 3000, false, true, false, 4096},
        {"8-bit gray, large request", 8, kImageModelGray, 10000, true, true, false, 10000},
        {"8-bit CMYK", 8, kImageModelCmyk, 3000, true, true, true, 4096},
        {"CMYK ignores a large request", 8, kImageModelCmyk, 10000, true, true, true, 4096},
        {"8-bit RGB", 8, kImageModelRgb, 3000, false, false, true, 0},
        {"1-bit RGB", 1, kImageModelRgb, 0, false, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Allocation adds to the sets that exist, so each case needs memory of its own; otherwise
        // the buffers of the case before would still be found.
        fresh(std::int64_t(512) * kPageSize);
        auto p = device(c.depth, c.model);
        ASSERT_EQ(imageScratchAlloc(p.data(), c.request), 1);
        EXPECT_EQ(imageScratchSet(0).words != nullptr, c.words0);
        EXPECT_EQ(imageScratchSet(0).bytes != nullptr, c.bytes0);
        EXPECT_EQ(imageScratchSet(0).size, c.size0);
        for (int s = 1; s <= 3; ++s) {
            EXPECT_EQ(imageScratchSet(s).bytes != nullptr, c.others);
            // Word buffers in sets 1 to 3 also need a depth of 2 or more: 1-bit RGB gets their
            // byte buffers alone.
            EXPECT_EQ(imageScratchSet(s).words != nullptr, c.others && c.depth >= 2);
            EXPECT_EQ(imageScratchSet(s).size, c.others ? 4096u : 0u);
        }
        ASSERT_NE(imageScratchPool().base, nullptr);
        EXPECT_EQ(imageScratchPool().size, kImageScratchPoolMinimum);
    }
}

TEST_F(ScratchTest, SetZeroFallsBackToSetOneForABufferItLacks)
{
    // RGB is the model that leaves set 0 empty, which forces the fallback.
    auto rgb = device(8, kImageModelRgb);
    ASSERT_EQ(imageScratchAlloc(rgb.data(), 0), 1);
    std::uint32_t* words = nullptr;
    // A null argument means that buffer is not wanted.
    imageScratchBuffers(&words, nullptr, 256);
    EXPECT_EQ(words, imageScratchSet(1).words);
    std::uint8_t* bytes = nullptr;
    // The second function serves set 2 here, so a caller can hold buffers of both sets at once
    // without overlap.
    imageScratchBuffers2(nullptr, &bytes, 4096);
    EXPECT_EQ(bytes, imageScratchSet(2).bytes);
}

TEST_F(ScratchTest, LaterCallsAddWhatIsMissingAndKeepWhatExists)
{
    auto gray = device(8, kImageModelGray);
    ASSERT_EQ(imageScratchAlloc(gray.data(), 0), 1);
    const std::uint8_t* pool = imageScratchPool().base;
    const std::uint32_t* words = imageScratchSet(0).words;
    // Only the byte buffer grows, from 4096 to 5000. The word buffer and the pool must keep their
    // addresses, since pointers to them may already be held.
    ASSERT_EQ(imageScratchAlloc(gray.data(), 5000), 1);
    EXPECT_EQ(imageScratchSet(0).size, 5000u);
    EXPECT_EQ(imageScratchSet(0).words, words);
    EXPECT_EQ(imageScratchPool().base, pool);
    // A colour device later adds sets 1 to 3 without touching set 0.
    auto rgb = device(8, kImageModelRgb);
    ASSERT_EQ(imageScratchAlloc(rgb.data(), 0), 1);
    EXPECT_EQ(imageScratchSet(0).size, 5000u);
    EXPECT_NE(imageScratchSet(3).words, nullptr);
}

TEST_F(ScratchTest, AGrownByteBufferDoesNotVouchForTheWordBuffer)
{
    // Set 0 keeps two sizes, one for each buffer, and a large gray request raises only the byte
    // buffer's.
    auto gray = device(8, kImageModelGray);
    ASSERT_EQ(imageScratchAlloc(gray.data(), 10000), 1);
    EXPECT_EQ(imageScratchSet(0).size, 10000u);
    EXPECT_EQ(imageScratchSet(0).wordSize, 4096u);
    // The size counts entries of four bytes, so 10000 entries need 40000 bytes.
    EXPECT_GE(memUsableSize(imageScratchSet(0).bytes), 40000u);
    std::uint32_t* words = nullptr;
    std::uint8_t* bytes = nullptr;
    // Both requests ask for exactly what the buffer holds, the largest that must succeed.
    imageScratchBuffers(&words, nullptr, 4096);
    imageScratchBuffers(nullptr, &bytes, 10000);
    EXPECT_EQ(words, imageScratchSet(0).words);
    EXPECT_EQ(bytes, imageScratchSet(0).bytes);
    // Asking for more words than the word buffer holds is an internal
    // error, not a pointer to a short buffer.  (The child runs afresh:
    // other tests of this program start the kernel's threads.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 5000 lies between the word size of 4096 and the byte size of 10000, so a check against the
    // wrong one of the two would let it pass.
    EXPECT_DEATH(imageScratchBuffers(&words, nullptr, 5000), "");
}

TEST_F(ScratchTest, AFailedGrowthKeepsTheOldByteBufferUsable)
{
    auto gray = device(1, kImageModelGray);
    ASSERT_EQ(imageScratchAlloc(gray.data(), 0), 1);
    std::uint8_t* old = imageScratchSet(0).bytes;
    // The whole buffer, 4096 entries of four bytes, is marked so that its last byte can show later
    // that the contents survived.
    std::memset(old, 0x5A, 4096 * 4);
    // Far more than the interpreter memory holds.
    EXPECT_EQ(imageScratchAlloc(gray.data(), 1u << 24), 0);
    // Failure is reported by the 0 returned, and the set still describes the old buffer, address
    // and size together.
    EXPECT_EQ(imageScratchSet(0).bytes, old);
    EXPECT_EQ(imageScratchSet(0).size, 4096u);
    std::uint8_t* bytes = nullptr;
    imageScratchBuffers(nullptr, &bytes, 4096);
    EXPECT_EQ(bytes, old);
    EXPECT_EQ(bytes[4096 * 4 - 1], 0x5A);
}

TEST_F(ScratchTest, APoolSizeSetFirstIsKeptWhenLarger)
{
    // The size must be set before the first allocation, which creates the pool; the first size
    // given wins over the later 100.
    imageScratchPoolSizeSet(9000);
    imageScratchPoolSizeSet(100); // a size exists already
    auto gray = device(1, kImageModelGray);
    ASSERT_EQ(imageScratchAlloc(gray.data(), 0), 1);
    EXPECT_EQ(imageScratchPool().size, 9000u);
    EXPECT_GE(memUsableSize(imageScratchPool().base), 9000u);
}

// ---- Lookup tables --------------------------------------------------------------------

struct Lookup {
    std::vector<std::int32_t> levels;
    std::vector<std::uint8_t> bytes;
};

// Builds a byte table only: the level table is null, so base, count and step are passed as 0.
Lookup build(std::uint32_t entries, const float* decode = nullptr, bool invert = false,
             const std::uint8_t* transfer = nullptr)
{
    // Samples of fewer than 8 bits still need 256 entries, because the table is indexed by a whole
    // byte with the field left in place. The 0xEE filling makes an entry that was never written
    // show up as 238 instead of a plausible 0.
    Lookup t{{}, std::vector<std::uint8_t>(entries > 256 ? entries : 256, 0xEE)};
    imageBuildLookup(0, 0, 0, transfer, nullptr, t.bytes.data(), decode, entries, invert);
    return t;
}

TEST_F(ScratchTest, LookupTablesHoldEachValueAtEveryPositionOfItsField)
{
    struct Case {
        const char* name;
        std::uint32_t entries;
        std::vector<std::pair<int, int>> at; // index, value
    };
    // For 2 bits the indices 3, 12, 48 and 192 are the value 3 in each of the four fields, and 1,
    // 4, 16 and 64 are the value 1, giving 255 / 3 = 85. For 4 bits, 7 x 17 = 119 in either half
    // of the byte. For 12 bits, 2048 x 255 / 4095 is 127.5, rounded up to 128.
    const Case cases[] = {
        {"1 bit", 2, {{0, 0}, {1, 255}, {255, 255}}},
        {"2 bits", 4, {{0, 0}, {3, 255}, {12, 255}, {48, 255}, {192, 255}, {1, 85}, {4, 85}, {16, 85}, {64, 85}}},
        {"4 bits", 16, {{1, 17}, {16, 17}, {15, 255}, {240, 255}, {7, 119}, {112, 119}}},
        {"8 bits", 256, {{0, 0}, {51, 51}, {255, 255}}},
        {"12 bits", 4096, {{0, 0}, {2048, 128}, {4095, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lookup t = build(c.entries);
        for (auto [index, value] : c.at)
            EXPECT_EQ(t.bytes[index], value) << "index " << index;
    }
}

TEST_F(ScratchTest, LookupTablesApplyDecodeThenInvertThenTransfer)
{
    // The pair gives the output for the lowest and the highest sample, so sample i becomes 255 -
    // i.
    const float reversed[2] = {1.0f, 0.0f};
    Lookup d = build(256, reversed);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(d.bytes[i], 255 - i) << i;
    // A decode far outside 0..1 clamps instead of wrapping.
    const float wide[2] = {-3.0f, 40.0f};
    Lookup w = build(256, wide);
    EXPECT_EQ(w.bytes[0], 0);
    EXPECT_EQ(w.bytes[255], 255);
    // Invert happens before the transfer: the transfer sees 255 - v.
    std::uint8_t transfer[256];
    for (int i = 0; i < 256; ++i)
        transfer[i] = std::uint8_t(i / 2);
    // Sample 0 is inverted to 255 and then halved to 127. In the other order it would be halved to
    // 0 and inverted to 255, so this entry tells the two orders apart.
    Lookup t = build(2, nullptr, true, transfer);
    EXPECT_EQ(t.bytes[0], 127);
    EXPECT_EQ(t.bytes[1], 0);
    EXPECT_EQ(t.bytes[255], 0);
}

TEST_F(ScratchTest, LevelTablesPickTheLevelAndItsFraction)
{
    // Four levels leave three intervals. Value 128 lies at 128 x 3 / 255 = 1.506, so index 1 and a
    // fraction of about 0.506 x 256 = 129. Levels run downwards with the value: index 1 gives 1000
    // + (3 - 1) x 10 = 1020, value 0 gives 1030 and value 255 gives 1000.
    const std::int32_t base = 1000, count = 4, step = 10;
    std::vector<std::int32_t> levels(256);
    std::vector<std::uint8_t> bytes(256);
    imageBuildLookup(base, count, step, nullptr, levels.data(), bytes.data(), nullptr, 256, false);
    EXPECT_EQ(levels[128], base + 2 * step); // index 1, fraction 129
    EXPECT_EQ(bytes[128], 129);
    EXPECT_EQ(levels[0], base + 3 * step);
    EXPECT_EQ(levels[255], base);
    EXPECT_EQ(bytes[255], 0);
    // Without a byte table a fraction of 128 or more rounds up one level.
    std::vector<std::int32_t> rounded(256);
    // The fraction of 129 found above now moves index 1 to 2, so value 128 gets 1010 instead of
    // 1020. The two ends have no fraction to round and stay the same.
    imageBuildLookup(base, count, step, nullptr, rounded.data(), nullptr, nullptr, 256, false);
    EXPECT_EQ(rounded[128], base + step);
    EXPECT_EQ(rounded[0], base + 3 * step);
    EXPECT_EQ(rounded[255], base);
    // An inverted 1-bit device (0, 2, 1) inverted as (1, 2, -1).
    std::int32_t bit[256];
    // Two levels make one interval: value 0 gets 1 + 1 x -1 = 0 and value 255 gets the base, 1. A
    // negative step is therefore valid.
    imageBuildLookup(1, 2, -1, nullptr, bit, nullptr, nullptr, 2, false);
    EXPECT_EQ(bit[0], 0);
    EXPECT_EQ(bit[1], 1);
    EXPECT_EQ(bit[255], 1);
}

} // namespace
} // namespace imageScratchTest
