// The frame-buffer allocator: the layout of the band buffer and the
// compression area in board memory, the compression area used as a ring,
// growing blocks, and the band buffer's one-place hand-over.
#include <cstring>

#include "configFixture.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/rodaJob.h"
#include "support/stepClock.h"

namespace frameBufferTest {
namespace {

constexpr std::uint32_t MB = 1u << 20;
// Ticks a request that waits for a free goes on waiting in the tests: a
// wait that ended on its own in that time would show.
constexpr int kTenSeconds = 10 * kTicksPerSecond;

class FrameBuffers : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        S_FrameBuffersReset();
        ACSFrameModeReset();
    }
    void TearDown() override
    {
        S_FrameBuffersReset();
        ACSFrameModeReset();
        ConfigTest::TearDown();
    }
    std::string initdict() const override { return dict_; }

    // Runs the body on a task of its own, more urgent than the test's: it
    // goes as far as it can at once.  The test's task then steps the clock
    // until the body is done or `ticks` ticks have passed; false when the
    // body still waits after them.
    template <typename F>
    bool runUntilDone(F body, int ticks)
    {
        done_ = false;
        taskSpawn("tAlloc", 50, 0, 0, [this, body] {
            body();
            done_ = true;
        });
        return stepClockUntil([this] { return bool(done_); }, ticks);
    }

    // Waits until the body, free to go on, is done; false only after
    // minutes (a guard against a hang).
    bool awaitDone()
    {
        return waitOnHostFor([this] {
            settle();
            return bool(done_);
        });
    }

    std::string dict_;
    std::atomic<bool> done_{false};
};

TEST_F(FrameBuffers, TheBandBufferStaysInTheFirstBankOnlyWhenItEndsThere)
{
    boardSetMemBanks(16, 16);
    struct Case {
        std::uint32_t start;
        std::uint32_t band, comp;
        std::int32_t compSize;
    } cases[] = {
        // Ends at physical 5.5 MB: the whole second bank compresses.
        {0xC0000000u + 3 * MB, 0xC0000000u + 3 * MB, 0xC2000000u, std::int32_t(16 * MB)},
        // Would end past 16 MB: both move to the second bank.
        {0xC0000000u + 14 * MB, 0xC2000000u, 0xC2000000u + 2621440u, std::int32_t(16 * MB - 2621440u)},
    };
    for (const Case& c : cases) {
        S_FrameBuffersReset();
        ASSERT_EQ(S_Config16MFrameBuffers(c.start, 2621440), 0);
        FrameBufferLayout l = S_FrameBufferLayout();
        EXPECT_EQ(l.bandStart, c.band);
        EXPECT_EQ(l.bandSize, 2621440);
        EXPECT_EQ(l.compStart, c.comp);
        EXPECT_EQ(l.compSize, c.compSize);
    }
    // On a 16 MB board the compression area follows the band to the end.
    boardSetMemBanks(16, 0);
    S_FrameBuffersReset();
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 1001), 0);
    FrameBufferLayout l = S_FrameBufferLayout();
    EXPECT_EQ(l.bandSize, 1004) << "rounded up to a multiple of 4";
    EXPECT_EQ(l.compStart, 0xC0000000u + 3 * MB + 1004);
    EXPECT_EQ(l.compSize, std::int32_t(13 * MB - 1004));
}

TEST_F(FrameBuffers, ABandAreaBeyondMemoryIsRefused)
{
    // BAND_SIZE 0 in band mode asks for 192 MB of band area.
    for (auto banks : {std::pair{16, 16}, std::pair{16, 0}}) {
        boardSetMemBanks(banks.first, banks.second);
        S_FrameBuffersReset();
        startCapture();
        EXPECT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 0xC000000), -1);
        EXPECT_NE(console().find("does not fit"), std::string::npos);
        FrameBufferLayout l = S_FrameBufferLayout();
        EXPECT_EQ(l.bandSize, 0);
        EXPECT_EQ(l.compSize, 0);
        EXPECT_EQ(S_GetFrameBuffer(100), nullptr) << "no band buffer is handed out";
    }
}

class MaxCompBuf : public FrameBuffers {
protected:
    void SetUp() override
    {
        dict_ = "MAX_COMP_BUF=4000000\n";
        FrameBuffers::SetUp();
    }
};

TEST_F(MaxCompBuf, LimitsTheCompressionArea)
{
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 2621440), 0);
    EXPECT_EQ(S_FBGetMaxCompressionBufferSize(), 4000000);
    EXPECT_EQ(S_FBGetMaxFrameBuffer(), 2621440);
}

TEST_F(FrameBuffers, BlocksAreKeptInWholeThirtyTwoBytesAndRingAround)
{
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 2621440), 0);
    std::int32_t size = 100;
    void* a = S_GetCompBuffer(&size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(size, 128);
    EXPECT_EQ(boardMemoryAddress(a), 0xC2000000u);
    // The block is real memory.
    std::memset(a, 0x5A, std::size_t(size));

    // A middle block and one that takes the rest: the area is full.
    size = std::int32_t(8 * MB);
    void* b = S_GetCompBuffer(&size);
    size = 0;
    void* c = S_GetCompBuffer(&size);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(boardMemoryAddress(c), 0xC2000000u + 128 + 8 * MB);
    EXPECT_EQ(size, std::int32_t(16 * MB - 8 * MB - 128));

    // Freeing the middle block leaves a hole that is not reused: the next
    // request waits until the first block goes.
    ASSERT_EQ(S_FreeFrameBuffer(b), 0);
    void* d = nullptr;
    std::int32_t dSize = std::int32_t(MB);
    EXPECT_FALSE(runUntilDone([&] { d = S_GetCompBuffer(&dSize); }, kTenSeconds));
    EXPECT_EQ(S_FBCompressSemTaken(), 1);
    ASSERT_EQ(S_FreeFrameBuffer(a), 0);
    ASSERT_TRUE(awaitDone());
    EXPECT_EQ(boardMemoryAddress(d), 0xC2000000u) << "back at the start, before the last block";
    EXPECT_EQ(S_FBCompressSemTaken(), 0);

    startCapture();
    int dummy = 0;
    EXPECT_EQ(S_FreeFrameBuffer(static_cast<char*>(c) + 64), -1);
    EXPECT_EQ(S_FreeFrameBuffer(&dummy), 0) << "not board memory: nothing";
    EXPECT_EQ(console(), "No Allocation for Pointer.\n");
    // The lock is not kept after the report.
    EXPECT_EQ(S_FreeFrameBuffer(c), 0);
}

TEST_F(FrameBuffers, GrowingNeedsTheOldLengthAndOneMegabyteMore)
{
    boardSetMemBanks(16, 0);
    // A compression area of 5 MB.
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 11 * MB, std::int32_t(0)), 0);
    ASSERT_EQ(S_FBGetMaxCompressionBufferSize(), std::int32_t(5 * MB));
    std::int32_t size = std::int32_t(MB);
    void* a = S_GetCompBuffer(&size);
    std::memset(a, 7, MB);
    size = std::int32_t(MB);
    void* b = S_GetCompBuffer(&size);
    size = std::int32_t(2 * MB);
    void* c = S_GetCompBuffer(&size);
    ASSERT_NE(c, nullptr);
    // 1 MB is free after c; growing a to 3 MB needs 2 MB of room.
    void* grown = nullptr;
    std::int32_t length = std::int32_t(3 * MB);
    startCapture();
    EXPECT_FALSE(runUntilDone([&] { S_ReallocFrameBuffer(a, std::int32_t(MB), &grown, &length, 1); }, kTenSeconds));
    // The old block, being moved, does not count as occupied: once c goes,
    // the 3 MB after b are room enough.
    ASSERT_EQ(S_FreeFrameBuffer(c), 0);
    ASSERT_TRUE(awaitDone());
    EXPECT_EQ(console(), "realloc New len 3145728, oldlen 1048576\n");
    EXPECT_EQ(boardMemoryAddress(grown), 0xC0000000u + 11 * MB + 2 * MB) << "after b";
    EXPECT_EQ(length, std::int32_t(3 * MB));
    EXPECT_EQ(static_cast<unsigned char*>(grown)[MB - 1], 7) << "copied";

    // Shrinking keeps the block in place.
    void* same = nullptr;
    length = 1000;
    startCapture();
    EXPECT_EQ(S_ReallocFrameBuffer(grown, std::int32_t(3 * MB), &same, &length, 1), 0);
    console();
    EXPECT_EQ(same, grown);
    EXPECT_EQ(length, 1024);
    (void)b;
}

TEST_F(FrameBuffers, TheBandBufferIsAOnePlaceHandOver)
{
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 2621440), 0);
    EXPECT_EQ(S_GetFrameBuffer(0), nullptr);
    EXPECT_EQ(S_GetFrameBuffer(2621441), nullptr) << "one byte over: null without waiting";
    void* band = S_GetFrameBuffer(2621440);
    ASSERT_NE(band, nullptr);
    EXPECT_EQ(boardMemoryAddress(band), 0xC0000000u + 3 * MB);
    // Two frees hold one token: one request goes through, the next waits.
    EXPECT_EQ(S_FreeFrameBuffer(band), 0);
    EXPECT_EQ(S_FreeFrameBuffer(band), 0);
    EXPECT_EQ(S_GetFrameBuffer(100), band);
    void* second = nullptr;
    EXPECT_FALSE(runUntilDone([&] { second = S_GetFrameBuffer(100); }, kTenSeconds));
    S_FreeFrameBuffer(band);
    EXPECT_TRUE(awaitDone());
    EXPECT_EQ(second, band);
}

class FrameMode : public FrameBuffers {
protected:
    void SetUp() override
    {
        dict_ = "BAND_SIZE=0\nFRAME_MODE=ARENDX\n";
        FrameBuffers::SetUp();
    }
};

TEST_F(FrameMode, ThePageIsARealFrameOfRasterMemory)
{
    ASSERT_EQ(ACSFrameMode(), 1);
    boardSetMemBanks(16, 0);
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB + 1, 0xC000000), 0);
    FrameBufferLayout l = S_FrameBufferLayout();
    EXPECT_EQ(l.poolStart, 0xC0000000u + 3 * MB + 4);
    EXPECT_EQ(l.poolSize, std::int32_t(13 * MB - 4));
    EXPECT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 0), -1) << "configured once";
    // A page of the engine's size is written into real memory, not a token.
    std::int32_t page = 4 * std::int32_t(MB);
    auto* frame = static_cast<unsigned char*>(S_GetFrameBuffer(page));
    ASSERT_NE(frame, nullptr);
    std::memset(frame, 0xFF, std::size_t(page));
    EXPECT_EQ(boardMemoryAddress(frame), l.poolStart);
    EXPECT_EQ(S_GetFrameBuffer(l.poolSize + 1), nullptr);
    EXPECT_EQ(S_FreeFrameBuffer(frame), -1);
    EXPECT_EQ(S_FBCompressSemTaken(), 1);
}

TEST_F(FrameMode, OnASplitBoardTheFrameIsTheSecondBank)
{
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * MB, 0), 0);
    FrameBufferLayout l = S_FrameBufferLayout();
    EXPECT_EQ(l.poolStart, 0xC2000000u);
    EXPECT_EQ(l.poolSize, std::int32_t(16 * MB));
}

} // namespace
} // namespace frameBufferTest
