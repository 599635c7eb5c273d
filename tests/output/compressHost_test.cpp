// The compression task on the host's page record and frame-buffer
// allocator: bands rendered into the one band buffer go through the task,
// which gives the band buffer back for the next band and leaves the page
// in one block of the compression area.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/testPages.h"
#include "compressOnHost.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/service/diskFixture.h"
#include "host/service/messages.h"
#include "host/system/startup.h"
#include "output/codec/codecParse.h"
#include "output/compress.h"
#include "output/compressHost.h"
#include "platform/board.h"
#include "support/engineDouble.h"

namespace compressHostTest {
namespace {

class CompressOnHost : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        startupInstallHooks(); // the pages reach the engine through them
        boardSetMemBanks(16, 16);
        task.start();
        reply = task.reply;
    }
    void TearDown() override
    {
        task.stop();
        startupRemoveHooks();
        SystemDictTest::TearDown();
    }
    std::int32_t answer() { return task.answer(); }
    CompressTaskOnHost task;
    EngineDouble engine_;
    MsgQId reply = 0;
};

TEST_F(CompressOnHost, BandsThroughTheBandBufferMakeOnePageBlock)
{
    RasterPage page = testPage(PageKind::Text, 1200, 1000, false);
    const std::uint32_t band = 128;
    PageRecord rec = colourBandRecord(page, band, 3);

    compressNewJob(reply);
    ASSERT_EQ(answer(), NotifyNewJob);
    task.sendBands(page, band, rec);
    compressEndOfJob(reply);
    ASSERT_EQ(answer(), NotifyEndOfJob);

    EXPECT_EQ(engine_.record().pages.size(), 1u);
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
} // namespace compressHostTest
