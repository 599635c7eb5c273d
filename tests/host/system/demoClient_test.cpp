// The demonstration producer spools the start page as a job of print
// queue 1 and returns once the spooler has ended the job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/system/demoClient.h"
#include "server/despooler.h"
#include "server/netmisc.h"
#include "server/spoolDisk.h"
#include "server/spooler.h"
#include "support/stepClock.h"

namespace demoClientTest {
namespace {

class DemoClient : public SpoolDiskTest {
protected:
    void SetUp() override
    {
        SpoolDiskTest::SetUp();
        taskPrioritySet(0, 150); // the spooler (100) works whenever the client waits
    }
    // Runs the client as a task while the clock ticks as from the board's
    // timer; its result, or -99 when it never ends.
    static int runClient()
    {
        static std::atomic<int> result;
        static std::atomic<bool> done;
        done = false;
        taskSpawn("demo", 120, VX_FP_TASK, 20000, [] {
            result = demoClientMain();
            done = true;
        });
        tickAsTimerUntil([] { return bool(done); }, 20000);
        // The spooler task ends after the job.
        tickAsTimerUntil([] { return taskNameToId("spool0") == ERROR; }, 2000);
        return done ? result.load() : -99;
    }
    void TearDown() override
    {
        spoolerReset();
        despoolerReset();
        SpoolDiskTest::TearDown();
    }
};

TEST_F(DemoClient, TheStartPageIsSpooledAsAPrintJob)
{
    const std::string page = "%!PS-Adobe-3.0\n%%Title: start page\n%%EndComments\n" + std::string(5000, '%') + "\n";
    put("pspages/startpage.ps", page);
    testing::internal::CaptureStdout();
    int r = runClient();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, 0) << out;
    EXPECT_NE(out.find("MsgQid "), std::string::npos) << out;
    std::vector<int> jobs = queueJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    PQMJobInfo info;
    ASSERT_EQ(PQMGetJobInfo(jobs[0], &info), 0);
    EXPECT_STREQ(info.job, "start page");
    EXPECT_EQ(info.subFiles, 1);
}

TEST_F(DemoClient, AMissingStartPageEndsTheJobEmpty)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(runClient(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Counld not open file startpage.ps"), std::string::npos) << out;
    EXPECT_EQ(taskNameToId("spool0"), ERROR) << "the spooler is not left waiting";
    EXPECT_TRUE(queueJobs(1).empty());
    // The spooler is free for the next client.
    put("pspages/startpage.ps", "%!PS\nshowpage\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(runClient(), 0);
    testing::internal::GetCapturedStdout();
}

} // namespace
} // namespace demoClientTest
