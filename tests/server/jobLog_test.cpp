// The job log on a disk: ended jobs' records appended by the "joblog" task,
// small status jobs left out, and a log that can't be written or isn't
// configured holding up nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/service/diskFixture.h"
#include "server/jobLog.h"
#include "server/jobLogRecord.h"

namespace {

class JobLogTest : public SystemDictTest {
protected:
    void prepareDisk() override { put("initdict", dictionary_); }
    void SetUp() override
    {
        SystemDictTest::SetUp();
        // Below the job-log task, which then works whenever the test waits.
        taskPrioritySet(0, 150);
    }
    void TearDown() override
    {
        jobLogReset();
        SystemDictTest::TearDown();
    }

    // Lets the task work until the log holds n bytes, or 20 s of the host's
    // time pass.
    void waitForLog(std::size_t n, const std::string& name = "spool/joblog.dat")
    {
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (get(name).size() < n && std::chrono::steady_clock::now() < giveUp) {
            taskDelay(0);
            kernelClockStep(1);
        }
    }
    void settleFor(int ticks)
    {
        for (int i = 0; i < ticks; ++i) {
            taskDelay(0);
            kernelClockStep(1);
        }
    }
    // The system dictionary built afresh from the text.
    void useDictionary(const std::string& text)
    {
        dictionary_ = text;
        dictSetSystemName(nullptr);
        put("initdict", dictionary_);
        dictDelete(SYSDICT);
        ASSERT_EQ(dictInit(), 0);
    }
    static void finish(int job, const char* bytes, const char* pages)
    {
        S_JobLogDoCommand(job, 17, bytes);
        if (pages)
            S_JobLogDoCommand(job, 6, pages);
        S_JobLogDoCommand(job, 21, "");
    }

    std::string dictionary_ = "JOBLOG=/scsi0/spool/joblog.dat\n";
};

TEST_F(JobLogTest, EndedJobsAreAppendedAndStatusJobsLeftOut)
{
    put("spool/keep", "");
    ASSERT_EQ(jobLogInit(), 0);
    S_JobLogDoCommand(1, 1, "query");
    finish(1, "200", nullptr); // a status query: not kept
    S_JobLogDoCommand(2, 1, "report.ps");
    S_JobLogDoCommand(2, 2, "ann");
    finish(2, "5000", "3");
    S_JobLogDoCommand(3, 17, "10");
    S_JobLogDoCommand(3, 23, ""); // aborted: always kept
    waitForLog(2 * kJobLogRecordSize);
    settleFor(50);
    std::string log = get("spool/joblog.dat");
    ASSERT_EQ(log.size(), std::size_t(2 * kJobLogRecordSize));
    JobLogRecord r;
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data()), r);
    EXPECT_STREQ(r.document, "report.ps");
    EXPECT_STREQ(r.user, "ann");
    EXPECT_EQ(r.bwPages, 3);
    EXPECT_EQ(r.jobSize, 5000);
    EXPECT_STREQ(r.status, "OK");
    EXPECT_STREQ(r.device, "Unknown");
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data() + kJobLogRecordSize), r);
    EXPECT_STREQ(r.status, "Cancelled");
    EXPECT_EQ(r.jobSize, 10);
}

TEST_F(JobLogTest, AnUnwritableLogLosesRecordsButNeverBlocksTheSenders)
{
    useDictionary("JOBLOG=/scsi0/nowhere/joblog.dat\n");
    ASSERT_EQ(jobLogInit(), 0);
    testing::internal::CaptureStdout();
    for (int job = 1; job <= 12; ++job) // more than the task's queue holds
        finish(job, "9000", "1");
    settleFor(200);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("JOBLOG: Unable to open job log file\n"), std::string::npos);
    EXPECT_NE(taskNameToId("joblog"), ERROR) << "the task goes on";
}

TEST_F(JobLogTest, WithoutALogLocationNoTaskRunsAndNobodyWaits)
{
    useDictionary("OTHER=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(jobLogInit(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "JOBLOG: Unable to get joblog location\n");
    EXPECT_EQ(taskNameToId("joblog"), ERROR);
    for (int job = 1; job <= 12; ++job)
        finish(job, "9000", "1"); // returns: no wake-up waits for room
}

} // namespace
