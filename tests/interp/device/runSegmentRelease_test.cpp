// An image's segment state in a run-array band goes back to the heap on
// every way out of the image: the normal end, and a raise between the
// segment's begin and end (a store out of nodes, an error of the image's
// own), where the page fails but the interpreter goes on.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "deviceFixture.h"

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/renderRunBands.h"

namespace runSegmentReleaseTest {
namespace {

class RunSegmentReleaseTest : public DeviceTest {
protected:
    std::vector<std::uint8_t> buffer;
    RunBandTarget target{};
    PaintDescriptor descriptor{};
    MarkParams params{};

    void SetUp() override
    {
        DeviceTest::SetUp();
        // Room for the 16 rows' background nodes and 8 more.
        buffer.assign(8 + 16 * 12 + 28 + 24 * 8, 0);
        target.background = 255;
        target.rowMask = 15;
        target.log2Depth = 3;
        descriptor.user = reinterpret_cast<std::uintptr_t>(&target);
        bandRunsInit(buffer.data(), std::uint32_t(buffer.size()), &descriptor, 1, 16, 16, 300);
        params.descriptor = &descriptor;
    }

    static HeapStats heapNow()
    {
        HeapStats s{};
        heapStats(&s);
        return s;
    }
};

TEST_F(RunSegmentReleaseTest, AnImageThatRaisesMidBandLeavesNoSegmentBehind)
{
    struct Case {
        const char* what;
        std::function<void(RunSegmentSlot*)> body;
    };
    const Case cases[] = {
        {"raised before its first scanline", [](RunSegmentSlot*) { raiseLimitCheck(); }},
        {"raised with a scanline's nodes taken",
         [](RunSegmentSlot* slot) {
             ASSERT_NE(bandSegmentOpaque(slot, 0, 0, 8), nullptr);
             raiseRangeCheck();
         }},
        {"a scanline wider than the store has nodes for, after its runs grew",
         [](RunSegmentSlot* slot) {
             ASSERT_NE(bandSegmentOpaque(slot, 0, 0, 4), nullptr);
             bandSegmentOpaque(slot, 1, 0, 100);
         }},
    };
    const std::uint32_t nodesLeft = bandRunStore(&target, 0)->bytesLeft;
    for (const Case& c : cases) {
        HeapStats before = heapNow();
        ErrorFrame frame;
        bool raised = frame.protect([&] {
            // As the image entry holds it: a local slot, begun, and the
            // renderer's raise unwinding past the end it never reaches.
            RunSegmentSlot slot{&params, nullptr};
            bandSegmentBegin(&slot);
            c.body(&slot);
            bandSegmentEnd(&slot);
        });
        EXPECT_TRUE(raised) << c.what;
        HeapStats after = heapNow();
        EXPECT_EQ(after.usedBlocks, before.usedBlocks) << c.what;
        EXPECT_EQ(after.usedBytes, before.usedBytes) << c.what;
        EXPECT_EQ(bandRunStore(&target, 0)->bytesLeft, nodesLeft) << c.what << ": the scanline's nodes came back";
    }
    const char* reason = nullptr;
    EXPECT_TRUE(heapCheck(&reason)) << reason;
}

TEST_F(RunSegmentReleaseTest, TheNormalEndStillFinishesAndFreesOnce)
{
    HeapStats before = heapNow();
    {
        RunSegmentSlot slot{&params, nullptr};
        bandSegmentBegin(&slot);
        std::uint32_t* block = bandSegmentOpaque(&slot, 2, 10, 12);
        ASSERT_NE(block, nullptr);
        RunStore* store = bandRunStore(&target, 0);
        std::uint32_t first = std::uint32_t(reinterpret_cast<std::uint8_t*>(block) - runStoreBytes(store));
        runNodeSet(store, first, 2, 7);
        slot.state->lastNode = first;
        EXPECT_EQ(bandSegmentEnd(&slot), 0);
        EXPECT_EQ(slot.state, nullptr);
    }
    HeapStats after = heapNow();
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);
    std::uint32_t covered = 0, seven = 0;
    runRowForEach(bandRunStore(&target, 0), bandRunRow(&target, 0, 2), [&](std::uint32_t l, std::uint32_t v) {
        covered += l;
        if (v == 7)
            seven += l;
    });
    EXPECT_EQ(covered, 300u);
    EXPECT_EQ(seven, 2u) << "the segment was painted at the end";
}

} // namespace
} // namespace runSegmentReleaseTest
