// The render memory manager over a fake drawing engine that records every
// command list it is started on and carries out the tile-memory copies (so
// that the start-up probe finds its tile memory size), and without any
// engine at all.
#include <cstring>
#include <string>
#include <vector>

#include "deviceFixture.h"
#include "fakeEngine.h"

#include "interp/memory/heap.h"
#include "interp/memory/reservedRegion.h"
#include "interp/params/param.h"
#include "interp/device/renderCoprocessor.h"
#include "interp/device/renderMemory.h"

namespace renderMemoryTest {
namespace {

// Each test starts the manager, queues work through it and then inspects what reached the engine.
// Tests read the queued commands back through flushed(), or from fake.lists when they install
// FakeOps and call renderMemoryInit themselves. The fake's engine count, memory and configuration
// word are set before the engine starts. A command list is walked by commandLength, because
// commands differ in length and an operand word could otherwise pass for a command.
class RenderMemoryTest : public FakeEngineTest {};

// No ops are installed here, so opening fails with -1 and initialising reports zero engines, while
// the idle query still answers 1.
TEST_F(RenderMemoryTest, WithoutAnEngineNothingStarts)
{
    EXPECT_EQ(coprocessorOpen(0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(coprocessorIdle(1), 1);
    EXPECT_EQ(coprocessorInfo(), nullptr);
    EXPECT_EQ(renderMemoryInit(), 0);
    EXPECT_FALSE(renderMemoryStarted());
    EXPECT_FALSE(renderMemoryActive());
    // Fills stay with the processor.
    std::uint8_t bytes[8] = {};
    // The result is read with no flush in between, which holds only if the fill was not queued.
    memFill(bytes, 8, 0x5A, nullptr);
    EXPECT_EQ(bytes[7], 0x5A);
}

TEST_F(RenderMemoryTest, StartUpProbesTileMemoryAndStartsEachEngine)
{
    coprocessorOpsSet(&FakeOps);
    fake.engines = 2;
    ASSERT_EQ(renderMemoryInit(), 2);
    EXPECT_TRUE(renderMemoryActive());
    EXPECT_EQ(renderMemoryTileSize(), 65536);
    // The probe list, then the start-up list for each engine.
    ASSERT_EQ(fake.lists.size(), 3u);
    // The probe runs on engine 1 alone; after it, engines 1 and 2 get one start-up list each.
    EXPECT_EQ(fake.startedEngines, (std::vector<std::int32_t>{1, 1, 2}));
    const std::vector<std::uint32_t>& probe = fake.lists[0];
    // Eleven loads of four words and one read of four words make 48. Word 1 is 4194304 in the
    // first load and 4096 in the eleventh, at index 40, a ratio of ten halvings.
    ASSERT_EQ(probe.size(), 11u * 4 + 4);
    EXPECT_EQ(probe[0], kEngineCmdTileLoad);
    EXPECT_EQ(probe[1], 4194304u);
    EXPECT_EQ(probe[40], kEngineCmdTileLoad);
    EXPECT_EQ(probe[41], 4096u);
    EXPECT_EQ(probe[44], kEngineCmdTileRead);
    RenderMemoryView v = renderMemoryView();
    EXPECT_EQ(v.poolSize, kHWRenderingBufferDefault);
    // The ring's 52500 bytes and the data area's 7500 total 60000, so the data area is one eighth
    // of them.
    EXPECT_EQ(v.dataSize, 7500);
    EXPECT_EQ(v.ringSize, 52500);
    void* base = nullptr;
    std::uint32_t size = 0;
    renderMemoryRegion(&base, &size);
    EXPECT_EQ(base, nullptr) << "64 bytes of engine memory are not kept";
    EXPECT_FALSE(regionExists());
    renderMemoryStop();
    EXPECT_EQ(fake.closes, 1);
    EXPECT_FALSE(renderMemoryActive());
}

// A new interpreter in the same process makes a new parameter registry in
// its new memory: the engine's pool-size parameter is registered in each,
// once however often the engine starts again.
TEST_F(RenderMemoryTest, EachNewParameterRegistryGetsThePoolSizeParameter)
{
    for (int interpreter = 0; interpreter < 2; ++interpreter) {
        SCOPED_TRACE("interpreter " + std::to_string(interpreter));
        if (interpreter > 0) {
            // Rebuilding the fixture by hand in this order keeps set-up and tear-down paired,
            // since the framework runs the last TearDown itself.
            FakeEngineTest::TearDown();
            FakeEngineTest::SetUp();
        }
        EXPECT_EQ(paramType("system", "MaxHWRenderingBuffer"), 0);
        // The second start meets a registry that already holds the parameter, and the lookup must
        // still succeed with the default value.
        for (int start = 0; start < 2; ++start) {
            coprocessorOpsSet(&FakeOps);
            ASSERT_EQ(renderMemoryInit(), 1);
            ParamValue v{};
            ASSERT_EQ(paramGet("system", "MaxHWRenderingBuffer", &v), 1) << "start " << start;
            EXPECT_EQ(v.integer, kHWRenderingBufferDefault);
            renderMemoryStop();
        }
    }
}

TEST_F(RenderMemoryTest, EngineMemoryOfFourMegabytesBecomesTheReservedRegionThatHoldsThePool)
{
    fake.memorySize = 4194304;
    fake.memory = static_cast<std::uint8_t*>(memAlloc(fake.memorySize));
    ASSERT_NE(fake.memory, nullptr);
    coprocessorOpsSet(&FakeOps);
    ASSERT_EQ(renderMemoryInit(), 1);
    void* base = nullptr;
    std::uint32_t size = 0;
    renderMemoryRegion(&base, &size);
    EXPECT_EQ(base, fake.memory);
    EXPECT_TRUE(regionExists());
    RenderMemoryView v = renderMemoryView();
    EXPECT_TRUE(regionContains(v.pool));
    EXPECT_GE(v.pool, fake.memory);
    EXPECT_LE(v.pool + v.poolSize, fake.memory + fake.memorySize);
    // The manager stops before the memory is freed, because the pool lies inside that block.
    renderMemoryStop();
    EXPECT_FALSE(regionExists()) << "the region goes with the engine";
    memFree(fake.memory);
}

TEST_F(RenderMemoryTest, ATileLoadGoesInPiecesOfAtMost8176Bytes)
{
    start();
    // Engine-visible memory: from the interpreter's heap, as the pool.
    auto* source = static_cast<std::uint8_t*>(memAlloc(20000));
    // The pattern repeats every 256 bytes, and 8176 is 240 more than a multiple of 256, so a piece
    // copied from the wrong piece's start would fail the comparison.
    for (std::size_t i = 0; i < 20000; ++i)
        source[i] = std::uint8_t(i * 7);
    engineMemoryLoad(100, source, 20000);
    std::vector<std::uint32_t> list = flushed();
    std::vector<std::uint32_t> pieces;
    for (std::size_t i = 0; i < list.size(); i += std::size_t(commandLength(&list[i])))
        if (list[i] == kEngineCmdTileLoad)
            pieces.push_back(list[i + 3]);
    // Two full pieces cover 16352 of the 20000 bytes, which leaves 3648 for the last.
    EXPECT_EQ(pieces, (std::vector<std::uint32_t>{8176, 8176, 3648}));
    EXPECT_EQ(0, std::memcmp(&fake.tiles[100], source, 20000));
    memFree(source);
}

TEST_F(RenderMemoryTest, ModeWordsAreSentOnlyWhenTheyChange)
{
    fake.config = (2u << 20) | (1u << 12) | (1u << 14); // load byte order 2, normal 1
    start();
    EXPECT_EQ(renderMemoryView().mode & 0x30, 0u);
    renderMemoryMode(2);
    EXPECT_EQ(renderMemoryView().mode & 0x30, 0x30u);
    // A negative argument clears both bits, 2 sets both, and 1 sets only 0x10.
    renderMemoryMode(-5);
    EXPECT_EQ(renderMemoryView().mode & 0x30, 0u);
    renderMemoryMode(1);
    engineModeSend();
    // This second send adds no word, since the mode is unchanged.
    engineModeSend();
    auto* source = static_cast<std::uint8_t*>(memCalloc(1, 16));
    engineMemoryLoad(0, source, 16);
    memFree(source);
    std::vector<std::uint32_t> list = flushed();
    std::vector<std::uint32_t> modes;
    for (std::size_t i = 0; i < list.size(); i += std::size_t(commandLength(&list[i])))
        if ((list[i] >> 24) == 0x19)
            modes.push_back(list[i] & 0xFFFF);
    std::uint32_t base = (1u << 12) | (1u << 14);
    // The words are 0x5010, 0x6010 and 0x5010: the load switches the byte order field in bits 12
    // and 13 from 1 to 2, and the normal order is restored afterwards.
    EXPECT_EQ(modes, (std::vector<std::uint32_t>{base | 0x10, (base & ~0x3000u) | (2u << 12) | 0x10, base | 0x10}));
}

TEST_F(RenderMemoryTest, FillsAreQueuedWhileActiveAndDoneDirectlyOtherwise)
{
    start();
    std::uint8_t* band = static_cast<std::uint8_t*>(memAlloc(64));
    std::memset(band, 1, 64);
    memFill(band, 64, 0xAB, nullptr);
    EXPECT_EQ(band[0], 1); // only queued
    std::vector<std::uint32_t> list = flushed();
    ASSERT_GE(list.size(), 4u);
    // The fill is the last command, four words long, with the byte repeated across its second word
    // and the length in its fourth.
    EXPECT_EQ(list[list.size() - 4], kEngineCmdFillMemory);
    EXPECT_EQ(list[list.size() - 3], 0xABABABABu);
    EXPECT_EQ(list[list.size() - 1], 64u);
    renderMemoryPoolsRelease();
    EXPECT_FALSE(renderMemoryActive());
    memFill(band, 64, 0xCD, nullptr);
    EXPECT_EQ(band[63], 0xCD);
    renderMemoryResume();
    EXPECT_TRUE(renderMemoryActive());
    memFree(band);
}

TEST_F(RenderMemoryTest, BlocksWrapAtTheRingEndAndOwnersLearnWhenTheyFinish)
{
    start();
    RenderMemoryView v = renderMemoryView();
    auto* d = static_cast<PaintDescriptor*>(memCalloc(1, sizeof(PaintDescriptor)));
    std::uint32_t* afterWrap = nullptr;
    // Each block holds at least 800 bytes of commands, so the 52500-byte ring must wrap within
    // about 66 rounds; the limit of 200 only stops a loop that never wraps.
    for (int i = 0; i < 200 && !afterWrap; ++i) {
        std::uint32_t* before = renderMemoryView().head;
        commandBlockOpen(1000);
        for (int k = 0; k < 200; ++k)
            engineCommand({kEngineCmdGray | std::uint32_t(k)});
        commandBlockClose(d);
        // The head moves forward except at a wrap, so a lower head marks one.
        if (renderMemoryView().head < before)
            afterWrap = renderMemoryView().head;
        engineFlushWait();
        EXPECT_EQ(d->engineState, 2);
        // Clearing the state makes the next round prove its own completion instead of passing on
        // the old 2.
        d->engineState = 0;
    }
    // The block near the end took the rest of the ring; the next starts at
    // the pool base.
    EXPECT_EQ(afterWrap, reinterpret_cast<std::uint32_t*>(v.pool));
    EXPECT_EQ(commandRingSpace(), v.ringSize);
    memFree(d);
}

TEST_F(RenderMemoryTest, DataAreaGrantsWhatIsLeftAndStartsOverAfterAFlush)
{
    start();
    RenderMemoryView v = renderMemoryView();
    std::int32_t granted = 0;
    auto* first = static_cast<std::uint8_t*>(engineDataAlloc(5, &granted));
    // Grants are rounded up to whole four-byte words, so 5 becomes 8.
    EXPECT_EQ(granted, 8);
    EXPECT_EQ(first, v.pool + v.ringSize);
    // This takes 7484 bytes after the first 8, leaving 8 of 7500, so the next request for 100
    // cannot fit.
    auto* second = static_cast<std::uint8_t*>(engineDataAlloc(v.dataSize - 16, &granted));
    EXPECT_EQ(granted, v.dataSize - 16);
    EXPECT_EQ(second, first + 8);
    // Too little left: everything is flushed and the area starts again.
    auto* again = static_cast<std::uint8_t*>(engineDataAlloc(100, &granted));
    EXPECT_EQ(again, v.pool + v.ringSize);
    EXPECT_EQ(granted, 100);
    // More than the whole area: what there is.
    engineFlushWait();
    engineDataAlloc(v.dataSize + 100, &granted);
    EXPECT_EQ(granted, v.dataSize);
}

} // namespace
} // namespace renderMemoryTest
