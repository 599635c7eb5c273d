// Drawing-engine marking over the fake engine: the commands trapezoids,
// run tables and masks become, the destination sent once per origin, and a
// run table split where the block fills.
#include <cstring>
#include <vector>

#include "fakeEngine.h"

#include "interp/core/heap.h"
#include "interp/device/renderEngineMarks.h"
#include "interp/device/runStream.h"

namespace {

using Words = std::vector<std::uint32_t>;

std::uint32_t pack(std::int32_t a, std::int32_t b) { return (std::uint32_t(std::uint16_t(a)) << 16) | std::uint16_t(b); }

// The commands of a list with the given top byte.
std::vector<Words> commandsOf(const Words& list, std::uint32_t top)
{
    std::vector<Words> out;
    for (std::size_t i = 0; i < list.size();) {
        std::size_t n = std::size_t(commandLength(&list[i]));
        if ((list[i] >> 24) == top)
            out.emplace_back(list.begin() + std::ptrdiff_t(i), list.begin() + std::ptrdiff_t(i + n));
        i += n;
    }
    return out;
}

class EngineMarksTest : public FakeEngineTest {
protected:
    std::uint32_t* band = nullptr;
    PaintDescriptor* descriptor = nullptr;
    MarkParams params{};

    void SetUp() override
    {
        FakeEngineTest::SetUp();
        start();
        engineMarksReset();
        band = static_cast<std::uint32_t*>(memCalloc(64, 256));
        descriptor = static_cast<PaintDescriptor*>(memCalloc(1, sizeof(PaintDescriptor)));
        params.descriptor = descriptor;
        engineMarkTarget(descriptor, band, 256, 0x80);
    }

    void TearDown() override
    {
        memFree(band);
        memFree(descriptor);
        FakeEngineTest::TearDown();
    }
};

Trapezoid trap(std::int16_t y0, std::int16_t y1, std::int16_t lf, std::int16_t ll, std::int16_t rf, std::int16_t rl)
{
    return Trapezoid{y0, y1, TrapEdge{lf, ll, std::int32_t(lf) << 16, 0}, TrapEdge{rf, rl, std::int32_t(rf) << 16, 0}};
}

TEST_F(EngineMarksTest, TrapezoidsTakeTheFormTheirRowsAllow)
{
    Trapezoid traps[] = {
        trap(5, 6, 10, 10, 20, 20),    // one row
        trap(5, 50, 10, 10, 20, 20),   // a rectangle
        trap(7, 9, 10, 12, 20, 25),    // two slanted rows
        trap(10, 13, 10, 10, 20, 26),  // three rows, the left edge vertical
    };
    traps[3].left.x = 12345; // rewritten for the vertical edge
    traps[3].right.slope = 3 << 16;
    engineTrapezoids(traps, 4, &params);
    Words list = flushed();
    std::vector<Words> rects = commandsOf(list, 0x11);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0], (Words{0x11100000u, pack(5, 6), pack(10, 20)}));
    EXPECT_EQ(rects[1], (Words{0x11100000u, pack(5, 50), pack(10, 20)}));
    std::vector<Words> two = commandsOf(list, 0x13);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0], (Words{0x13100000u | 7, pack(10, 20), pack(12, 25)}));
    std::vector<Words> slanted = commandsOf(list, 0x12);
    ASSERT_EQ(slanted.size(), 1u);
    EXPECT_EQ(slanted[0], (Words{0x12100000u, pack(10, 13), pack(10, 20), 10u << 16, 0, 20u << 16, 3u << 16,
                                 pack(10, 26)}));
    // The gray level and the destination came first, once.
    ASSERT_EQ(commandsOf(list, 0x03).size(), 1u);
    EXPECT_EQ(commandsOf(list, 0x03)[0][1], 256u);
    EXPECT_EQ(commandsOf(list, 0x06), (std::vector<Words>{{0x06000080u}}));
}

TEST_F(EngineMarksTest, TheDestinationIsSentAgainOnlyForANewOrigin)
{
    Trapezoid t = trap(0, 1, 0, 0, 4, 4);
    engineTrapezoids(&t, 1, &params);
    engineTrapezoids(&t, 1, &params);
    params.originY = 8;
    engineTrapezoids(&t, 1, &params);
    std::vector<Words> destinations = commandsOf(flushed(), 0x03);
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_EQ(destinations[1][2] - destinations[0][2], 8u * 256);
}

TEST_F(EngineMarksTest, ARunTableThatOutgrowsTheBlockIsSplitAtARow)
{
    // 200 rows of 20 runs: 4200 words, more than a block of a sixteenth.
    std::vector<std::int16_t> data;
    for (int y = 0; y < 200; ++y) {
        data.push_back(20);
        for (int k = 0; k < 20; ++k) {
            data.push_back(std::int16_t(k * 10));
            data.push_back(std::int16_t(k * 10 + 5));
        }
    }
    RunTable table{Box16{0, 200, 0, 200}, std::int16_t(data.size()), data.data(), nullptr};
    engineRunTable(&table, &params);
    engineFlushWait();
    std::vector<Words> commands;
    for (const Words& l : fake.lists)
        for (const Words& c : commandsOf(l, 0x10))
            commands.push_back(c);
    ASSERT_GE(commands.size(), 2u);
    std::int32_t row = 0;
    for (const Words& c : commands) {
        EXPECT_EQ(std::int16_t(c[1] >> 16), row) << "each command starts where the one before ended";
        row = std::int16_t(c[1] & 0xFFFF);
        EXPECT_EQ(c[2], 20u);
        EXPECT_EQ(c[3], pack(0, 5));
    }
    EXPECT_EQ(row, 200);
}

TEST_F(EngineMarksTest, MasksBlitPlainRowsOrTheirRunStreamGroup)
{
    // A plain 40 x 40 mask and the same mask as a run stream, clipped to
    // rows 20 .. 40.
    std::vector<std::uint32_t> bits(40 * 2, 0xF0F0F0F0u);
    MaskBitmap plain{40, 40, bits.data(), 0, 0};
    std::vector<std::uint8_t> stream(4096);
    std::int32_t size = runStreamFromBitmap(bits.data(), 40, 40, stream.data() + 4, 4092);
    ASSERT_GT(size, 0);
    std::memcpy(stream.data(), &size, 4);
    MaskBitmap compressed{40, 40, reinterpret_cast<const std::uint32_t*>(stream.data()), 0, kMaskMarkCache};
    MaskItem items[] = {{100, 0, &plain}, {200, 0, &compressed}};
    std::int16_t rowClip[2] = {20, 40};
    engineMaskList(items, 2, &params, rowClip);
    std::vector<Words> blits = commandsOf(flushed(), 0x14);
    ASSERT_EQ(blits.size(), 2u);
    EXPECT_EQ(blits[0][0], 0x14180000u | 8);
    EXPECT_EQ(blits[0][1], engineBusAddress(bits.data() + 20 * 2));
    EXPECT_EQ(blits[0][2], pack(20, 40));
    EXPECT_EQ(blits[0][3], pack(100, 140));
    EXPECT_EQ(blits[1][0], 0x14100000u | 4); // group 1, its row 4
    EXPECT_EQ(blits[1][2], pack(20, 40));
}

TEST_F(EngineMarksTest, FinishingADescriptorWaitsForItsBlock)
{
    Trapezoid t = trap(0, 1, 0, 0, 4, 4);
    engineTrapezoids(&t, 1, &params);
    EXPECT_EQ(engineRoomCheck(descriptor, 100), 1); // a block is open
    EXPECT_EQ(engineFinishFor(descriptor, 1), 1);
    EXPECT_EQ(descriptor->engineState, 0);
    EXPECT_EQ(engineRoomCheck(descriptor, 0), 1);
    renderMemoryPoolsRelease();
    EXPECT_EQ(engineFinishFor(descriptor, 0), 1); // inactive
}

} // namespace
