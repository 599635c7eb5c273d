// A page from the band buffer to the copier: bands through the compression
// task into a block of the compression area, the block through the engine
// calls and the engine's tasks onto the simulated copier, and the block
// back to the allocator once the page is printed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "codec/testPages.h"
#include "compressOnHost.h"
#include "engineFixture.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/rodaClient.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/service/messages.h"
#include "host/system/startup.h"
#include "output/compress.h"
#include "output/compressHost.h"
#include "output/q415.h"
#include "support/folderWatcher.h"

namespace printPathTest {
namespace {

class PrintPathTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        tonerReduction_ = gl_DoTonerReduction; // the task's default
        gl_DoTonerReduction = 0;
        task.start();
        reply = task.reply;
        int r = -2;
        ASSERT_TRUE(inTask([&] { r = q415Main(0); }));
        ASSERT_EQ(r, 0);
    }

    void TearDown() override
    {
        task.stop();
        gl_DoTonerReduction = tonerReduction_;
        EngineTest::TearDown();
    }

    std::int32_t answer() { return task.answer(); }

    // Sends the page through the compression task to the engine as job 12;
    // beforeLast runs before its last band goes to the task.
    void printJob12(const RasterPage& page, const std::function<void()>& beforeLast = nullptr)
    {
        const std::uint32_t band = 32;
        PageRecord rec = colourBandRecord(page, band, 12);
        rec.engine.resolutionX = rec.engine.resolutionY = 600;
        rec.engine.mediaWidth = 612;
        rec.engine.mediaHeight = 792;
        compressNewJob(reply);
        ASSERT_EQ(answer(), NotifyNewJob);
        task.sendBands(page, band, rec, beforeLast);
        compressEndOfJob(reply);
        ASSERT_EQ(answer(), NotifyEndOfJob);
        int job = 12;
        VD_EndOfJob(0, &job);
    }

    CompressTaskOnHost task;
    MsgQId reply = 0;
    int tonerReduction_ = 0;
};

TEST_F(PrintPathTest, CompressedColourPageComesOutAsItsRaster)
{
    RasterPage page = testPage(PageKind::Photo, 160, 90, false);

    // A program watching the copier's folder reads every page file whole.
    std::filesystem::create_directories(root_ + "/out");
    FolderWatcher watcher(root_ + "/out");
    ASSERT_TRUE(watcher.watching());

    printJob12(page);

    ASSERT_TRUE(stepUntil([] { return !sim::copierPagesWritten().empty(); }, 3000));
    std::ifstream f(root_ + "/out/job12-page1.pam", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string header = "P7\nWIDTH 160\nHEIGHT 90\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
    ASSERT_EQ(s.str().substr(0, header.size()), header);
    EXPECT_TRUE(s.str().substr(header.size()) == std::string(page.bytes.begin(), page.bytes.end()));
    ASSERT_TRUE(watcher.waitForFiles(2)) << "the page and its preview";
    EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
    EXPECT_EQ(watcher.appeared(), (std::vector<std::string>{"job12-page1.pam", "job12-page1.png"}));
    // Printed, the page's block goes back to the compression area.
    CompBlock blocks[kCompSlots];
    EXPECT_TRUE(stepUntil([&] { return S_CompBlocks(blocks) == 0; }, 500));
    EXPECT_TRUE(fatals().empty());
}

// A page the copier cannot write (here its folder is a file; a full disk
// alike) is lost, and the console says so rather than nothing: whoever
// waits for the page learns why it never comes.
TEST_F(PrintPathTest, APageThatCannotBeWrittenIsSaidOnTheConsole)
{
    std::ofstream(root_ + "/out") << "not a folder\n";
    std::uint32_t sheets = sim::copierCounter();
    testing::internal::CaptureStderr();
    printJob12(testPage(PageKind::Photo, 160, 90, false));
    bool printed = stepUntil([&] { return sim::copierCounter() != sheets; }, 3000);
    sim::copierFlush();
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(printed);
    EXPECT_TRUE(sim::copierPagesWritten().empty());
    EXPECT_NE(said.find("copier: cannot write the page " + root_ + "/out/job12-page1.pam: Not a directory"),
              std::string::npos)
        << said;
    CompBlock blocks[kCompSlots];
    EXPECT_TRUE(stepUntil([&] { return S_CompBlocks(blocks) == 0; }, 500));
}

// A job removed while the interpreter still has it and its page is on its
// way to the engine (the page's last band with the compression task, none
// of it in the print list yet): the removal answers that no sheet of it
// comes out, and none does; the page is refused as it reaches the engine,
// its buffer goes back, and the job's end is taken as cancelled.
TEST_F(PrintPathTest, AJobRemovedWhileItsPageIsCompressedPrintsNothing)
{
    const std::uint32_t sheets = sim::copierCounter();
    BaseDictWriteJobId(12); // the interpreter's job
    int answered = -2;
    testing::internal::CaptureStdout();
    printJob12(testPage(PageKind::Photo, 160, 90, false), [&] { answered = S_CancelJob(12); });
    std::string said = testing::internal::GetCapturedStdout();
    BaseDictWriteJobId(-1);
    EXPECT_EQ(answered, 0);
    EXPECT_NE(said.find("VD_RemoveJob: job 12 removed, 0 sheet(s) of it still come out"), std::string::npos) << said;
    EXPECT_NE(said.find("VD_PrintPageDict: page 1 of removed job 12 dropped"), std::string::npos) << said;
    EXPECT_FALSE(q415Removed(12)); // its end was taken, as cancelled
    EXPECT_FALSE(stepUntil([&] { return sim::copierCounter() != sheets; }, 1500));
    EXPECT_EQ(q415State.print.head, nullptr);
    CompBlock blocks[kCompSlots];
    EXPECT_TRUE(stepUntil([&] { return S_CompBlocks(blocks) == 0; }, 500));
}

} // namespace
} // namespace printPathTest
