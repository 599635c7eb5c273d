// The job-state lists: a job passes ripping -> waiting -> printing -> gone,
// or ripping -> printing when its first page reaches the engine early.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/service/jobis.h"
#include "server/destroy.h"
#include "support/kernelFixture.h"

namespace jobisTest {
namespace {

class JobIsTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        initJobIsList();
        destroyRememberedJobsClear();
        jobIsSetRippingHook(destroy_RememberJob); // as the start-up does
    }
    void TearDown() override
    {
        jobIsSetRippingHook(nullptr);
        KernelTest::TearDown();
    }

    static JobIsEntry entry(int kind)
    {
        JobIsEntry e;
        getJobIsInformation(kind, &e);
        return e;
    }

    // The job ids of the waiting list up to its first empty entry.
    static std::vector<int> waiting()
    {
        JobIsEntry list[kJobIsWaiting];
        getJobIsInformation(kJobIsWaitingList, list);
        std::vector<int> ids;
        for (const JobIsEntry& e : list) {
            if (e.job == -1)
                break;
            ids.push_back(e.job);
        }
        return ids;
    }
};

TEST_F(JobIsTest, RippedJobsWaitInOrderAndLeaveWhenPrinting)
{
    jobIsRipping(1, -1);
    EXPECT_EQ(entry(kJobIsRipping).job, 1);
    jobIsDoneRipping(1);
    jobIsRipping(2, 17);
    jobIsDoneRipping(2);
    EXPECT_EQ(entry(kJobIsRipping).job, -1);
    EXPECT_EQ(waiting(), (std::vector<int>{1, 2}));

    jobIsPrinting(1);
    EXPECT_EQ(waiting(), (std::vector<int>{2}));
    EXPECT_EQ(entry(kJobIsPrinting).job, 1);
    jobIsDonePrinting(1);
    EXPECT_EQ(entry(kJobIsPrinting).job, -1);

    jobIsPrinting(2);
    JobIsEntry p = entry(kJobIsPrinting);
    EXPECT_EQ(p.job, 2);
    EXPECT_EQ(p.queueJob, 17) << "the waiting entry's queue-manager number goes with it";
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(destroyRememberedJobs(), (std::vector<std::pair<int, int>>{{1, -1}, {2, 17}}));
}

// The engine reports the end of "no job" (-1) when a job ends with nothing
// at the engine: the lists stay as they are (and the call returns).
TEST_F(JobIsTest, TheEndOfNoJobLeavesTheListsAlone)
{
    jobIsRipping(3, -1);
    jobIsDoneRipping(3);
    jobIsDonePrinting(-1);
    EXPECT_EQ(waiting(), (std::vector<int>{3}));
}

TEST_F(JobIsTest, JobPrintingWhileRippingSkipsTheWaitingList)
{
    jobIsRipping(5, 40);
    jobIsPrinting(5);
    JobIsEntry p = entry(kJobIsPrinting);
    EXPECT_EQ(p.job, 5);
    EXPECT_EQ(p.queueJob, 40);
    jobIsDoneRipping(5);
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(entry(kJobIsRipping).job, -1);
}

TEST_F(JobIsTest, DoneRippingOfAnotherJobReportsAndStillEmptiesTheEntry)
{
    jobIsRipping(3, -1);
    testing::internal::CaptureStdout();
    jobIsDoneRipping(4);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Job 4 announced as done ripping but 3 listed as ripping\n"), std::string::npos) << out;
    EXPECT_EQ(entry(kJobIsRipping).job, -1);
    EXPECT_TRUE(waiting().empty()) << "neither job goes into the waiting list";
}

// A burst of jobs waits beyond the 32 entries the fixed copy gives: none
// is dropped, and one far down keeps its queue-manager number when it
// prints (a queued job must not turn into one of no queue).
TEST_F(JobIsTest, JobsWaitingBeyondTheFixedCopyAreKeptWithTheirQueueJobs)
{
    const int jobs = kJobIsWaiting + 8;
    for (int job = 1; job <= jobs; ++job) {
        jobIsRipping(job, 100 + job);
        jobIsDoneRipping(job);
    }
    std::vector<int> ids = waiting();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kJobIsWaiting));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), kJobIsWaiting);
    std::vector<JobIsEntry> all = getJobIsList(kJobIsWaitingList);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(jobs));
    EXPECT_EQ(all.back().job, jobs);
    EXPECT_EQ(all.back().queueJob, 100 + jobs);

    // A job printed from the middle closes its gap; the next moves up.
    jobIsPrinting(10);
    ids = waiting();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kJobIsWaiting));
    EXPECT_EQ(ids[8], 9);
    EXPECT_EQ(ids[9], 11);
    EXPECT_EQ(ids.back(), kJobIsWaiting + 1);
    jobIsPrinting(jobs - 1);
    JobIsEntry p;
    getJobIsInformation(kJobIsPrinting, &p);
    EXPECT_EQ(p.job, jobs - 1);
    EXPECT_EQ(p.queueJob, 100 + jobs - 1);
    EXPECT_EQ(getJobIsList(kJobIsWaitingList).size(), static_cast<std::size_t>(jobs - 2));
    EXPECT_EQ(getJobIsList(kJobIsPrinting).size(), 1u);
    EXPECT_TRUE(getJobIsList(kJobIsScanning).empty());
}

TEST_F(JobIsTest, UnknownKindGivesEmptyEntry)
{
    jobIsRipping(1, 2);
    JobIsEntry e{7, 7};
    getJobIsInformation(7, &e);
    EXPECT_EQ(e.job, -1);
    EXPECT_EQ(e.queueJob, -1);
}

TEST_F(JobIsTest, PrintingAJobNotKnownRecordsItWithoutQueueNumber)
{
    jobIsPrinting(9);
    JobIsEntry p = entry(kJobIsPrinting);
    EXPECT_EQ(p.job, 9);
    EXPECT_EQ(p.queueJob, -1);
    jobIsPrinting(10); // the previous printing entry is overwritten
    EXPECT_EQ(entry(kJobIsPrinting).job, 10);
}

TEST_F(JobIsTest, ScanningEntryReportsOverlaps)
{
    jobIsScanning(1);
    testing::internal::CaptureStdout();
    jobIsScanning(2);
    jobIsDoneScanning(3);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Job 2 announced as scanning but job 1 still scanning\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Job 3 announced as done scanning but 2 listed as scanning\n"), std::string::npos) << out;
    EXPECT_EQ(entry(kJobIsScanning).job, -1);
}

TEST_F(JobIsTest, NonSpoolDescriptionIsKeptUntilTheJobLeavesTheEngine)
{
    NonSpoolJobInfo d;
    d.job = 6;
    std::strcpy(d.title, "report.ps");
    std::strcpy(d.user, "ann");
    assignNonSpoolJobIsInfo(6, &d);
    std::strcpy(d.title, "report2.ps");
    assignNonSpoolJobIsInfo(6, &d); // overwrites, no second node

    NonSpoolJobInfo out;
    ASSERT_NE(getNonSpoolJobIsInfo(6, &out), nullptr);
    EXPECT_STREQ(out.title, "report2.ps");
    EXPECT_STREQ(out.user, "ann");
    EXPECT_EQ(getNonSpoolJobIsInfo(7, &out), nullptr);

    jobIsPrinting(6);
    jobIsDonePrinting(6);
    EXPECT_EQ(getNonSpoolJobIsInfo(6, &out), nullptr);
}

} // namespace
} // namespace jobisTest
