// The engine call layer: the engine's page reports become job-level changes
// of the job-state lists, cancel answers as the panel and the query server
// expect, and the job-log calls format their numbers.
#include <cstdio>
#include <string>
#include <vector>

#include "host/system/statusFixture.h"

namespace videoLibTest {
namespace {

using EngineCalls = StatusTest;

// The next job's first page does not end the job before it: that job's
// last sheets may still be on their way, and it stays listed, finishing,
// until the engine reports its end (once its pages are whole).
TEST_F(EngineCalls, TheJobBeforeTheNextJobsFirstPageEndsAtItsOwnEnd)
{
    testing::internal::CaptureStdout();
    videoJobPrinting(3, 0);
    videoJobPrinting(3, 0); // the job's second page changes nothing
    videoJobPrinting(4, 0);
    JobIsEntry e, finishing[kJobIsWaiting];
    getJobIsInformation(kJobIsPrinting, &e);
    EXPECT_EQ(e.job, 4);
    getJobIsInformation(kJobIsFinishingList, finishing);
    EXPECT_EQ(finishing[0].job, 3) << "job 3 is finishing";
    EXPECT_EQ(finishing[1].job, -1);
    videoJobPrinting(5, 1); // an unknown job's end while 4 prints: ignored
    // A job without pages ends while 4 prints (and 3 finishes): it leaves
    // the waiting list at once.
    jobIsRipping(6, -1);
    jobIsDoneRipping(6);
    videoJobPrinting(6, 1);
    JobIsEntry waiting[kJobIsWaiting];
    getJobIsInformation(kJobIsWaitingList, waiting);
    EXPECT_EQ(waiting[0].job, -1) << "the job without pages is no longer listed";
    videoJobPrinting(3, 1);
    videoJobPrinting(3, 1); // reported once
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::size_t printing3 = out.find("JOBIS: Job number 3 is printing\n");
    std::size_t done3 = out.find("JOBIS: Job number 3 is done printing\n");
    std::size_t printing4 = out.find("JOBIS: Job number 4 is printing\n");
    ASSERT_NE(printing3, std::string::npos) << out;
    ASSERT_NE(done3, std::string::npos) << out;
    ASSERT_NE(printing4, std::string::npos) << out;
    EXPECT_LT(printing3, printing4);
    EXPECT_LT(printing4, done3) << "job 3 ends at its own end, not at job 4's start";
    EXPECT_EQ(out.find("JOBIS: Job number 3 is printing\n", printing3 + 1), std::string::npos);
    EXPECT_EQ(out.find("JOBIS: Job number 3 is done printing\n", done3 + 1), std::string::npos);
    EXPECT_EQ(out.find("JOBIS: Job number 5 is done printing\n"), std::string::npos);

    getJobIsInformation(kJobIsFinishingList, finishing);
    EXPECT_EQ(finishing[0].job, -1);
    getJobIsInformation(kJobIsPrinting, &e);
    EXPECT_EQ(e.job, 4);
    videoJobPrinting(4, 1);
    getJobIsInformation(kJobIsPrinting, &e);
    EXPECT_EQ(e.job, -1);
}

// Jobs whose end never comes do not fill the finishing list: a full list
// ends its oldest job.
TEST_F(EngineCalls, AFullFinishingListEndsItsOldestJob)
{
    for (int job = 1; job <= kJobIsWaiting + 2; ++job)
        videoJobPrinting(job, 0);
    JobIsEntry finishing[kJobIsWaiting];
    getJobIsInformation(kJobIsFinishingList, finishing);
    EXPECT_EQ(finishing[0].job, 2);
    EXPECT_EQ(finishing[kJobIsWaiting - 1].job, kJobIsWaiting + 1);
}

// A job whose input ends with no page at the engine leaves the lists at
// once, so jobs that print nothing never fill the waiting list.
TEST_F(EngineCalls, JobWithoutPagesLeavesTheWaitingListAtItsEnd)
{
    for (int job = 1; job <= 40; ++job) {
        jobIsRipping(job, -1);
        jobIsDoneRipping(job);
        EXPECT_EQ(video_EOJ(nullptr, job), 0);
    }
    JobIsEntry waiting[kJobIsWaiting];
    getJobIsInformation(kJobIsWaitingList, waiting);
    EXPECT_EQ(waiting[0].job, -1);

    jobIsRipping(41, -1);
    jobIsDoneRipping(41);
    videoJobPrinting(41, 0);
    getJobIsInformation(kJobIsWaitingList, waiting);
    EXPECT_EQ(waiting[0].job, -1) << "printing took it off the waiting list";
    video_EOJ(nullptr, 41);
    JobIsEntry printing;
    getJobIsInformation(kJobIsPrinting, &printing);
    EXPECT_EQ(printing.job, -1);
}

// A job cancelled while it waited for paper never began to print; its end,
// reported once the job after it has begun, still takes it off the lists.
TEST_F(EngineCalls, EndOfAJobThatNeverPrintedIsNotLostBehindTheNext)
{
    for (int job : {6, 7}) {
        jobIsRipping(job, -1);
        jobIsDoneRipping(job);
    }
    videoJobPrinting(7, 0);
    videoJobPrinting(6, 1);
    JobIsEntry waiting[kJobIsWaiting];
    getJobIsInformation(kJobIsWaitingList, waiting);
    for (const JobIsEntry& e : waiting)
        EXPECT_NE(e.job, 6) << "the cancelled job is still listed";
    JobIsEntry printing;
    getJobIsInformation(kJobIsPrinting, &printing);
    EXPECT_EQ(printing.job, 7);
}

TEST_F(EngineCalls, CancelAnswersTheCancelledJobOnlyForTheCurrentOne)
{
    engine_.setCurrentJob(5);
    EXPECT_EQ(video_Cancel(5), 0) << "a named job: 0 even though it was cancelled";
    EXPECT_EQ(video_Cancel(-1), 5);
    engine_.setCurrentJob(-1);
    EXPECT_EQ(video_Cancel(-1), -1);
    EXPECT_EQ(engine_.record().cancels, (std::vector<int>{5, -1, -1}));
}

TEST_F(EngineCalls, JobLogEventsAndFlags)
{
    videoLogColorPages(3, 2);
    videoLogBWPages(3, 0);
    videoLogNumCopies(3, 12);
    videoLogPaperSize(3, "A4");
    videoLogPrintTime(3, 95);
    videoLogMedia(3, "Plain");
    videoLogDevice(3, "q415_0");
    videoLogFinished(3);
    videoLogAborted(4);
    std::vector<JobLogCall> calls = jobLogCalls();
    ASSERT_EQ(calls.size(), 9u);
    auto is = [&](std::size_t i, int job, int event, const char* text) {
        EXPECT_EQ(calls[i].job, job) << i;
        EXPECT_EQ(calls[i].event, event) << i;
        EXPECT_EQ(calls[i].text, text) << i;
    };
    is(0, 3, 5, "2");
    is(1, 3, 6, "0");
    is(2, 3, 7, "12");
    is(3, 3, 8, "A4");
    is(4, 3, 10, "95");
    is(5, 3, 12, "Plain");
    is(6, 3, 13, "q415_0");
    is(7, 3, 21, "");
    is(8, 4, 23, "");

    videoSystemSetWarning(1);
    EXPECT_EQ(printer_state & kPrinterWarning, kPrinterWarning);
    videoSystemSetWarning(0);
    EXPECT_EQ(printer_state & kPrinterWarning, 0u);
    videoSetPrinterBusy();
    EXPECT_EQ(systemGetPrinterBusy(), 1);
    videoSetPrinterIdle();
    EXPECT_EQ(systemGetPrinterBusy(), 0);

    engine_.setWarnings({81, 45, 7});
    engine_.setPageCount(1234);
    int list[kEngineWarningsMax] = {};
    EXPECT_EQ(video_GetWarnings(list), 3);
    EXPECT_EQ(list[2], 7);
    EXPECT_EQ(video_GetPageCount(), 1234);
}

} // namespace
} // namespace videoLibTest
