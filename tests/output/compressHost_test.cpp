// The compression task on the host's page record and frame-buffer
// allocator: bands rendered into the one band buffer go through the task,
// which gives the band buffer back for the next band and leaves the page
// in one block of the compression area.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/testPages.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/service/diskFixture.h"
#include "host/service/messages.h"
#include "host/system/startup.h"
#include "output/codec/codecParse.h"
#include "output/compress.h"
#include "output/compressHost.h"
#include "output/q415.h"
#include "platform/board.h"

namespace {

class CompressOnHost : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        S_FrameBuffersReset();
        ACSFrameModeReset();
        boardSetMemBanks(16, 16);
        ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * (1u << 20), 2621440), 0);
        compressReset();
        compressSetHost(nullptr);
        engineStandInReset();
        setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("compress", 105, VX_FP_TASK, 7000, compressMain);
        ASSERT_EQ(semTake(setupDone, 100), OK);
        reply = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    }
    void TearDown() override
    {
        setupDone = 0;
        compressReset();
        S_FrameBuffersReset();
        ACSFrameModeReset();
        SystemDictTest::TearDown();
    }
    std::int32_t answer()
    {
        TaskMsg m;
        return msgQReceive(reply, &m, sizeof m, 500) == ERROR ? -1 : m.type;
    }
    MsgQId reply = 0;
};

TEST_F(CompressOnHost, BandsThroughTheBandBufferMakeOnePageBlock)
{
    RasterPage page = testPage(PageKind::Text, 1200, 1000, false);
    const std::uint32_t band = 128;
    PageRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.jobId = 3;
    rec.pageNumber = 1;
    rec.engine.type = 1;
    rec.engine.colorModel = 3;
    rec.engine.bitsPerColor = 8;
    rec.engine.byteWidth = std::int32_t(page.stride());
    rec.engine.pixelHeight = std::int32_t(page.height);
    rec.engine.bandHeight = std::int32_t(band);

    compressNewJob(reply);
    ASSERT_EQ(answer(), NotifyNewJob);
    for (std::uint32_t y = 0; y < page.height; y += band) {
        // Waits until the task has given the band buffer back.
        void* buffer = S_GetFrameBuffer(std::int32_t(page.stride() * band));
        ASSERT_NE(buffer, nullptr);
        std::uint32_t lines = std::min(band, page.height - y);
        std::memcpy(buffer, page.bytes.data() + page.stride() * y, page.stride() * lines);
        rec.raster.buffer = buffer;
        rec.raster.firstLine = std::int32_t(y);
        rec.raster.lineCount = std::int32_t(lines);
        compressRender(&rec);
    }
    compressEndOfJob(reply);
    ASSERT_EQ(answer(), NotifyEndOfJob);

    EXPECT_EQ(engineStandIn().pages.size(), 1u);
    CompBlock blocks[kCompSlots];
    ASSERT_EQ(S_CompBlocks(blocks), 1) << "the page's block, shrunk to its length";
    EXPECT_EQ(blocks[0].length % 16, 0);
    std::vector<std::uint8_t> back(page.bytes.size());
    EXPECT_EQ(expandPage(static_cast<const std::uint8_t*>(boardMemoryPointer(blocks[0].address)),
                         std::uint64_t(blocks[0].length), page.width, page.height, kColourModelColour, back.data()),
              page.height);
    EXPECT_TRUE(back == page.bytes);
    // The band buffer is free for the next page.
    EXPECT_NE(S_GetFrameBuffer(100), nullptr);
    EXPECT_TRUE(fatals().empty());
}

} // namespace
