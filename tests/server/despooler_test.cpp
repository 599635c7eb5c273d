// The despooler replays queued jobs to the interpreter (played by the test):
// header, remembered resources, configuration, the documents; and the job
// end moves despooled jobs to the printed queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "host/service/fileStream.h"
#include "host/service/rodaResource.h"
#include "server/despooler.h"
#include "server/destroy.h"
#include "server/jobLog.h"
#include "server/jobLogRecord.h"
#include "consumerPlay.h"
#include "pumpScript.h"
#include "spoolDisk.h"

namespace despoolerTest {
namespace {

class DespoolerTest : public SpoolDiskTest {
protected:
    void SetUp() override
    {
        SpoolDiskTest::SetUp();
        taskPrioritySet(0, 150);
        ASSERT_EQ(zuvuDudaravuvo(), 0);
    }
    void TearDown() override
    {
        TaskId t = taskNameToId("dequeue");
        if (t != ERROR)
            taskDelete(t);
        despoolerReset();
        destroyReset();
        zuvuDudaravuvoEnd();
        SpoolDiskTest::TearDown();
    }

    // A job of the given sub-files appended to a queue.
    int queued(int queue, const std::vector<std::string>& subFiles)
    {
        int job = PQMCreateJob(queue, 2);
        EXPECT_GE(job, 0);
        for (int i = 0; i < int(subFiles.size()); ++i) {
            FileStream* f = PQMOpenSubFile(job, i);
            EXPECT_NE(f, nullptr);
            f->write(subFiles[i].data(), 1, subFiles[i].size());
            FileStream::close(f);
            char tmp[kPQMPathSize];
            PQMGetTempPath(job, i, tmp);
            EXPECT_EQ(PQMSubmitSubFile(tmp, job, i), 0);
        }
        PQMSetJobDescriptor(job, "report");
        PQMSetUserDescriptor(job, "ann");
        EXPECT_EQ(PQMAppendJob(job, queue, 1), 0);
        return job;
    }

    // Starts the despooler, wakes it once and plays the interpreter until
    // the job's end.
    std::vector<std::string> replay()
    {
        if (taskNameToId("dequeue") == ERROR)
            taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
        dqGiveJobSem();
        return playUntilEnd();
    }
    // Plays the interpreter until the job the despooler replays ends; with
    // an id, the job's start is reported as the interpreter host reports it.
    std::vector<std::string> playUntilEnd(std::int32_t* word = nullptr, int id = -1)
    {
        std::vector<std::string> log;
        drainUntil([&] {
            TaskMsg m;
            while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
                if (m.type == NewJob && word)
                    *word = m.c;
                if (m.type == NewJob && id >= 0)
                    destroy_RememberJob(id, jobWordNumber(m.c));
                log.push_back(playConsumer(m, rodaBufferPool));
                if (m.type == EndOfJob || m.type == Cancel)
                    return true;
            }
            return false;
        });
        drainUntil([] {
            MsgQId q = 0;
            BufferPool* p = nullptr;
            if (rodaGetResource(&q, &p) != 0)
                return false;
            rodaFreeResource();
            return true;
        });
        return log;
    }
};

TEST_F(DespoolerTest, AJobIsReplayedHeaderResourcesThenEachDocument)
{
    put("spool/pslib/lib00009.ps", "%!res9\n");
    put("spool/pslib/lib0000a.ps", "%!res10\n");
    const std::string header = "%!PS-Adobe-3.0\n%%Title: report\n%%EndComments\n";
    int job = queued(1, {header + "body0\n", "doc1\n", "doc2\n"});
    JobResourceList list;
    char path[kResPathSize];
    RememberResQuery(&list, ResourceFilePath("/scsi0/spool/pslib", 9, path), job);
    RememberResQuery(&list, ResourceFilePath("/scsi0/spool/pslib", 10, path), job);
    std::vector<std::string> log = replay();
    EXPECT_EQ(log, (std::vector<std::string>{"new", "data:" + header, "data:%!res9\n", "data:%!res10\n",
                                             "data:body0\n", "end of document", "break", "data:doc1\n",
                                             "end of document", "break", "data:doc2\n", "end of document", "eoj"}));
    EXPECT_TRUE(queueJobs(1).empty()) << "the job left its queue";
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(host("tmp")))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".keep"}) << "no configuration file is left";
}

TEST_F(DespoolerTest, AHeaderThatEndsTheFileKeepsItsComment)
{
    queued(1, {"%!PS-Adobe-3.0\n%%EndComments"});
    std::vector<std::string> log = replay();
    ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[1], "data:%!PS-Adobe-3.0\n%%EndComments\n");
    EXPECT_EQ(log[2], "end of document");
    EXPECT_EQ(log[3], "eoj");
}

TEST_F(DespoolerTest, TheConfigurationComesBetweenHeaderAndBody)
{
    const std::string header = "%!PS-Adobe-3.0\n%%EndComments\n";
    int job = queued(1, {header + "body\n"});
    JOBINFO r;
    ASSERT_EQ(PQMReadJobRecord(job, &r), NoError);
    r.hasConfig = 1;
    ASSERT_EQ(PQMWriteJobRecord(job, &r), NoError);
    put("spool/jobconf/job" + std::to_string(job) + ".conf", "numcopies=2\n");
    std::vector<std::string> log = replay();
    ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[1], "data:" + header);
    EXPECT_NE(log[2].find("<< /NumCopies 2 >> setpagedevice"), std::string::npos) << log[2];
    EXPECT_EQ(log[3], "data:body\n");
    EXPECT_EQ(log[4], "end of document");
    EXPECT_EQ(log[5], "eoj");
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(host("tmp")))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".keep"}) << "the configuration's file is deleted";
}

TEST_F(DespoolerTest, AFirstSubFileWithoutCommentsGetsAMadeUpHeader)
{
    const std::string body = std::string(5000, 'x') + "\n%%EndComments\n"; // beyond the first 4096 bytes
    queued(1, {body});
    std::vector<std::string> log = replay();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1], "data:%!PS-Adobe-2.0\n%%ORVAlreadyMac\n%%Title: report\n%%For: ann\n%%ORVCustom1: \n"
                      "%%ORVCustom2: \n%%EndComments\n");
    EXPECT_EQ(log[2] + log[3].substr(5), "data:" + body) << "the whole sub-file follows";
    EXPECT_EQ(log[4], "end of document");
    EXPECT_EQ(log[5], "eoj");
}

TEST_F(DespoolerTest, HeldAndPrintingOffQueuesAreSkipped)
{
    queued(2, {"%!held\n"});
    int job = queued(1, {"%!printed\n"});
    PQMSetJobAttribute(job, 1); // held in its print queue
    queued(1, {"%!next\n"});
    std::vector<std::string> log = replay();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "data:%!next\n") << "after the made-up header";
    EXPECT_EQ(queueJobs(1), std::vector<int>{job});
    EXPECT_EQ(queueJobs(2).size(), 1u);
}

TEST_F(DespoolerTest, AJobOfManyPiecesIsReadBackWithTheClockStill)
{
    // Many times the interpreter's buffers: each block goes the moment the
    // interpreter (the test, less urgent than the despooler) returns a
    // buffer, so the whole body reaches it at one tick.  (Under the kernel's
    // seeded schedule a disk's end may come after a tick, as the board's
    // disk takes its time: the ticks then tell nothing of waits on the
    // clock.)
    const std::string header = "%!PS-Adobe-3.0\n%%EndComments\n";
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += std::string(kDespoolBlock - 1, char('a' + i % 26)) + "\n";
    queued(1, {header + body});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    std::string got;
    std::uint32_t first = 0, last = 0;
    bool started = false;
    drainUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == ReadData && m.b) {
                if (!started)
                    first = tickGet();
                started = true;
                got.append(reinterpret_cast<const char*>(m.b), std::size_t(m.c));
            }
            playConsumer(m, rodaBufferPool);
            if (m.type == EndOfJob) {
                last = tickGet();
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(started);
    if (kernelScheduleSeed() == 0) {
        EXPECT_EQ(last - first, 0u) << "the despooler waited on the clock";
    }
    EXPECT_TRUE(got.size() >= body.size() && got.compare(got.size() - body.size(), body.size(), body) == 0)
        << "the body arrived whole, in order, last";
}

TEST_F(DespoolerTest, ACancelEndsTheReplayAndFreesTheInterpreter)
{
    // Many times the interpreter's buffers, so that the cancel comes while
    // the body is still being read back.
    queued(1, {"%!PS-Adobe-3.0\n%%EndComments\n" + std::string(400000, 'x')});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    std::vector<std::string> log;
    MsgQId despooler = 0;
    drainUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            log.push_back(playConsumer(m, rodaBufferPool));
            if (m.type == NewJob)
                despooler = msgQueue(m.a);
            // The panel cancels the job through the interpreter's owner
            // after its first data.
            if (log.size() == 3)
                S_TaskMsgCancel(despooler, 0);
            if (m.type == Cancel)
                return true;
        }
        return false;
    });
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "cancel");
    EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 0);
    // What was in the interpreter's buffers still comes, nothing more.
    EXPECT_LT(log.size(), std::size_t(kRodaPoolBuffers) + 8) << "the replay stopped early";
    // The interpreter is free again once its cancel was answered.
    bool free = false;
    drainUntil([&] {
        MsgQId q = 0;
        BufferPool* p = nullptr;
        if (rodaGetResource(&q, &p) != 0)
            return false;
        rodaFreeResource();
        return free = true;
    });
    EXPECT_TRUE(free);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(DespoolerTest, FinishedJobsGoToThePrintedQueueAndFailedOnesKeepTheirError)
{
    destroyInit();
    int a = queued(1, {"%!a\n"});
    int b = queued(1, {"%!b\n"});
    PQMRemoveJob(a);
    PQMRemoveJob(b);
    destroy_RememberJob(101, a);
    destroy_RememberJob(102, b);
    destroy_RememberJob(103, -1); // a direct job: nothing to remember
    // The job log reports the ends as the interpreter does.
    S_JobLogDoCommand(102, kJobLogErrorText, "%%[ Error: undefined; OffendingCommand: foo ]%%");
    S_JobLogDoCommand(101, kJobLogFinished, "");
    S_JobLogDoCommand(102, kJobLogAborted, "");
    EXPECT_EQ(queueJobs(3), (std::vector<int>{a, b}));
    char error[80];
    EXPECT_STREQ(PQMGetJobError(b, error), "%%[ Error: undefined; OffendingCommand: foo ]%%");
    EXPECT_STREQ(PQMGetJobError(a, error), "");
    // An interrupt is no failure.
    int c = queued(1, {"%!c\n"});
    PQMRemoveJob(c);
    destroy_RememberJob(104, c);
    S_JobLogDoCommand(104, kJobLogErrorText, "%%[ Error: interrupt; OffendingCommand: x ]%%");
    S_JobLogDoCommand(104, kJobLogAborted, "");
    EXPECT_STREQ(PQMGetJobError(c, error), "");
    EXPECT_EQ(queueJobs(3).back(), c);
}

// A job the query server destroyed while it was at work: its end, when the
// job log reports it, brings it back into no queue.
TEST_F(DespoolerTest, AJobDestroyedWhileAtWorkComesBackIntoNoQueueAtItsEnd)
{
    destroyInit();
    int a = queued(1, {"%!a\n"});
    int b = queued(1, {"%!b\n"});
    PQMRemoveJob(a);
    PQMRemoveJob(b);
    destroy_RememberJob(101, a);
    destroy_RememberJob(102, b);
    ASSERT_EQ(PQMDestroyJob(a), 0);
    S_JobLogDoCommand(101, kJobLogFinished, "");
    S_JobLogDoCommand(102, kJobLogAborted, "");
    EXPECT_EQ(queueJobs(3), std::vector<int>{b});
    PQMJobInfo info;
    ASSERT_EQ(PQMGetJobInfo(a, &info), 0);
    EXPECT_EQ(info.state, kJobFree);
}

// A give only wakes the despooler, which then replays every printable job
// it finds: a give whose job left the print queue meanwhile (moved to hold
// by the query server) ends in a look that finds nothing and says nothing,
// and two jobs that came with one give between them (the other taken by a
// removal) are both replayed.
TEST_F(DespoolerTest, EveryPrintableJobIsReplayedWhateverTheGivesAndAVainLookSaysNothing)
{
    int moved = queued(1, {"%!moved\n"});
    ASSERT_EQ(PQMInsertJob(moved, 2, 0), 0);
    testing::internal::CaptureStdout();
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem(); // the despooler, more urgent, looks at once
    int a = queued(1, {"%!a\n"});
    int b = queued(1, {"%!b\n"});
    dqGiveJobSem();
    std::vector<int> replayed;
    auto play = [&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob)
                replayed.push_back(jobWordNumber(m.c));
            playConsumer(m, rodaBufferPool);
        }
        return replayed.size() == 2 && queueJobs(1).empty() && dqJobTaken() < 0;
    };
    const bool both = stepClockUntil(play, 30 * kTicksPerSecond);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(both) << "replayed: " << ::testing::PrintToString(replayed);
    EXPECT_EQ(replayed, (std::vector<int>{a, b}));
    EXPECT_EQ(queueJobs(2), std::vector<int>{moved});
    EXPECT_EQ(console.find("couldn't find"), std::string::npos) << console;
}

TEST_F(DespoolerTest, The33rdRememberedJobIsDisposedOfAtOnce)
{
    destroyInit();
    std::vector<int> jobs;
    for (int i = 0; i < kDestroyEntries + 1; ++i) {
        jobs.push_back(queued(1, {"%!\n"}));
        PQMRemoveJob(jobs.back());
        destroy_RememberJob(200 + i, jobs.back());
    }
    EXPECT_EQ(queueJobs(3), std::vector<int>{jobs.back()});
    destroy_JobFinished(200);
    EXPECT_EQ(queueJobs(3), (std::vector<int>{jobs.back(), jobs.front()}));
}

// Every entry of the job-end table holds a job at work (interpreted, its
// pages on their way): the despooler leaves the next job in its queue,
// however long they take, for a job taken now could not be remembered and
// would go to the printed queue before it printed.  Once one of them ends
// the next is replayed, and remembered in the entry freed.
TEST_F(DespoolerTest, WithEveryJobAtWorkRememberedTheNextStaysQueuedUntilOneEnds)
{
    destroyInit();
    std::vector<int> atWork;
    for (int i = 0; i < kDestroyEntries; ++i) {
        atWork.push_back(queued(1, {"%!\n"}));
        PQMRemoveJob(atWork.back());
        destroy_RememberJob(300 + i, atWork.back());
    }
    const int next = queued(1, {"%!next\n"});
    const int after = queued(1, {"%!after\n"});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    dqGiveJobSem();
    std::vector<int> inQueue = {next, after}, printed;
    auto taken = [&] { return queueJobs(1) != inQueue || queueJobs(3) != printed; };
    EXPECT_FALSE(stepClockUntil(taken, 10 * kTicksPerSecond)) << "a job left its queue with no entry for it";
    EXPECT_EQ(PQMJobIsTaken(next), 0);

    // The first job at work ends: the next is replayed and remembered.
    destroy_JobFinished(300);
    std::int32_t word = 0;
    std::vector<std::string> log = playUntilEnd(&word, 400);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "data:%!next\n") << "after the made-up header";
    EXPECT_EQ(jobWordNumber(word), next);
    inQueue = {after};
    printed = {atWork.front()};
    EXPECT_FALSE(stepClockUntil(taken, 10 * kTicksPerSecond)) << "the job after it left its queue";

    // That job ends: the one after it is replayed.
    destroy_JobFinished(400);
    EXPECT_EQ(queueJobs(3), (std::vector<int>{atWork.front(), next}));
    log = playUntilEnd(&word);
    EXPECT_EQ(jobWordNumber(word), after);
    EXPECT_TRUE(queueJobs(1).empty());
    EXPECT_TRUE(fatals().empty());
}

// lprm stops the job the despooler has taken while the interpreter ends
// it: the interpreter, done with it, drops the cancel it is sent then and
// answers the job's end alone.  That answer ends the replay, and the next
// job is replayed.
TEST_F(DespoolerTest, ACancelAsTheInterpreterEndsTheJobLeavesTheDespoolerGoingOn)
{
    const int first = queued(1, {"%!first\n"});
    const int second = queued(1, {"%!second\n"});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    std::vector<int> begun;
    bool secondEnded = false;
    drainUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob)
                begun.push_back(jobWordNumber(m.c));
            if (m.type == EndOfJob && begun.back() == first) {
                // The removal's cancel comes before the interpreter's
                // answer to the job's end.
                EXPECT_TRUE(dqCancelTaken(first));
                playConsumer(m, rodaBufferPool);
                continue;
            }
            if (m.type == Cancel)
                continue; // of a job that has ended: dropped, unanswered
            playConsumer(m, rodaBufferPool);
            if (m.type == EndOfJob && begun.back() == second)
                secondEnded = true;
        }
        return secondEnded;
    });
    EXPECT_EQ(begun, (std::vector<int>{first, second})) << "the despooler waits for an answer that never comes";
    EXPECT_TRUE(fatals().empty());
}

// lprm stops the job the despooler has taken as it hands it on, before the
// interpreter has begun it: a cancel naming the despooler's queue that
// comes before the interpreter begins a job is one of the job before (the
// same queue serves every despooled job), and the interpreter drops it.
// The despooler tells it once the interpreter has begun the job: the job
// is cancelled, and the next one replayed.
TEST_F(DespoolerTest, ACancelBeforeTheInterpreterBeginsTheJobReachesIt)
{
    const int first = queued(1, {"%!first\n"});
    const int second = queued(1, {"%!second\n"});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    std::vector<int> begun;
    std::vector<std::string> log;
    bool early = false, secondEnded = false;
    drainUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob) {
                begun.push_back(jobWordNumber(m.c));
                if (begun.size() == 1) {
                    EXPECT_TRUE(dqCancelTaken(first));
                    TaskMsg c;
                    while (msgQReceive(rodaMsgQ, &c, sizeof c, NO_WAIT) != ERROR)
                        early = early || c.type == Cancel; // dropped, unanswered
                }
            }
            const std::string step = playConsumer(m, rodaBufferPool);
            if (begun.size() == 1)
                log.push_back(step);
            if (m.type == EndOfJob && begun.back() == second)
                secondEnded = true;
        }
        return secondEnded;
    });
    EXPECT_FALSE(early) << "the interpreter was told before it began the job";
    EXPECT_EQ(begun, (std::vector<int>{first, second}));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "cancel");
    EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 0);
    EXPECT_TRUE(fatals().empty());
}

// While a step of the replay waits (the interpreter returns no buffer),
// requests to cancel the job come faster than the despooler reads its
// queue (the query server sends one for each request, as the front panel
// and lprm may too) and fill it, and one more waits for room.  The step's
// end posts the next step: the despooler, the queue's only reader, must
// never wait for room there.  The cancel reaches the interpreter once, every
// sender goes on, and the next job is replayed.
TEST_F(DespoolerTest, CancelsThatFillItsQueueDuringAStepStopNeitherTheDespoolerNorTheirSenders)
{
    queued(1, {"%!PS-Adobe-3.0\n%%EndComments\n" + std::string(400000, 'x')});
    const int next = queued(1, {"%!next\n"});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    MsgQId despooler = 0;
    std::vector<char*> kept; // the buffers the interpreter does not return
    std::vector<std::string> log;
    constexpr int kCancels = kDespoolQueueLength + 5;
    std::atomic<int> sent{0};
    bool spawned = false;
    ASSERT_TRUE(stepClockUntil(
        [&] {
            TaskMsg m;
            while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
                if (m.type == NewJob)
                    despooler = msgQueue(m.a);
                if (m.type == ReadData && m.b) {
                    kept.push_back(reinterpret_cast<char*>(m.b));
                    log.push_back("data");
                } else {
                    log.push_back(playConsumer(m, rodaBufferPool));
                }
                if (m.type == Cancel)
                    return true; // the next job's messages are played below
            }
            // Every buffer full: the despooler's step waits for one.
            if (!spawned && int(kept.size()) == kRodaPoolBuffers) {
                spawned = true;
                taskSpawn("tCancels", 90, 0, 8000, [&sent, despooler] {
                    for (int i = 0; i < kCancels; ++i) {
                        S_TaskMsgCancel(despooler, 0);
                        ++sent;
                    }
                });
            }
            return false;
        },
        10000))
        << "the interpreter was not told to cancel the job: " << ::testing::PrintToString(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), "cancel"), 1);
    for (char* b : kept)
        S_SetBufferEmpty(rodaBufferPool, b);
    EXPECT_TRUE(stepClockUntil([&] { return sent == kCancels; }, 1000)) << sent << " of the cancels were sent";
    // The despooler goes on with the next job.
    std::int32_t word = 0;
    std::vector<std::string> after = playUntilEnd(&word);
    EXPECT_EQ(jobWordNumber(word), next);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "eoj");
    EXPECT_TRUE(fatals().empty());
}

class NoPrintedQueueTest : public DespoolerTest {
protected:
    std::string dictionary() override
    {
        std::string d = kSpoolDictionary;
        d.replace(d.find("3QUEUETYPE=printed"), 18, "3QUEUETYPE=hold");
        return d;
    }
};

TEST_F(NoPrintedQueueTest, AFinishedJobIsDestroyed)
{
    destroyInit();
    int a = queued(1, {"%!a\n"});
    PQMRemoveJob(a);
    destroy_RememberJob(1, a);
    destroy_JobFinished(1);
    PQMJobInfo info;
    EXPECT_NE(PQMGetJobInfo(a, &info) == 0 ? info.state : 0, kJobQueued);
    EXPECT_TRUE(queueJobs(3).empty());
}

class DespoolerLogTest : public DespoolerTest {
protected:
    std::string dictionary() override { return std::string(kSpoolDictionary) + "JOBLOG=/scsi0/joblog.dat\n"; }
    void TearDown() override
    {
        jobLogReset();
        DespoolerTest::TearDown();
    }
    // The log's one record, which names a cancelled job of ann's report.
    JobLogRecord theCancelledReport()
    {
        std::string records = exists("joblog.dat") ? get("joblog.dat") : "";
        EXPECT_EQ(records.size(), std::size_t(kJobLogRecordSize));
        JobLogRecord r;
        if (records.size() >= std::size_t(kJobLogRecordSize))
            jobLogDeserialise(reinterpret_cast<const unsigned char*>(records.data()), r);
        EXPECT_STREQ(r.document, "report");
        EXPECT_STREQ(r.user, "ann");
        EXPECT_STREQ(r.status, "Cancelled");
        return r;
    }
};

// A job lprm stops once the despooler took it out of its queue, before the
// interpreter began it: no event of the interpreter ever names it, so the
// despooler's end of it puts it into the job log, cancelled, once; one the
// interpreter began is left to the interpreter's end.
TEST_F(DespoolerLogTest, AJobCancelledBeforeTheInterpreterBeganItIsLoggedCancelled)
{
    destroyInit();
    ASSERT_EQ(jobLogInit(), 0);
    const int job = queued(1, {"%!PS-Adobe-3.0\n%%EndComments\n" + std::string(400000, 'x')});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    std::vector<std::string> log;
    drainUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            log.push_back(playConsumer(m, rodaBufferPool));
            if (m.type == NewJob)
                S_TaskMsgCancel(msgQueue(m.a), 0); // as lprm does, through dqCancelTaken
            if (m.type == Cancel)
                return true;
        }
        return false;
    });
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "cancel");
    // The job log's task writes the record once told.
    drainUntil([&] {
        return queueJobs(3) == std::vector<int>{job} && exists("joblog.dat") &&
               get("joblog.dat").size() >= std::size_t(kJobLogRecordSize);
    });
    EXPECT_EQ(queueJobs(3), std::vector<int>{job}) << "it ends as an aborted job does";
    EXPECT_GT(theCancelledReport().jobSize, 400000);
    // Once: its end, looked at again, logs nothing more.
    destroy_CancelledJobNotBegun(job);
    EXPECT_EQ(get("joblog.dat").size(), std::size_t(kJobLogRecordSize));
}

// lprm stops the job the despooler has taken as the interpreter begins
// it, before it has read a byte of it (the job's name and owner come with
// its header): the interpreter ends it cancelled, naming nobody.  The job
// log's record names the job and its owner as its queue does.
TEST_F(DespoolerLogTest, AJobCancelledBeforeTheInterpreterReadItsNameIsLoggedUnderItsQueuesName)
{
    destroyInit();
    ASSERT_EQ(jobLogInit(), 0);
    const int job = queued(1, {"%!PS-Adobe-3.0\n%%Title: from the header\n%%EndComments\nbody\n"});
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    dqGiveJobSem();
    constexpr int kId = 7;
    std::vector<std::string> log;
    drainUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob) {
                destroy_RememberJob(kId, jobWordNumber(m.c)); // as the interpreter host reports its start
                EXPECT_TRUE(dqCancelTaken(job));
            }
            if (m.type == Cancel) {
                // What the interpreter reports of a job it read nothing of.
                S_JobLogDoCommand(kId, 1, "");
                S_JobLogDoCommand(kId, 2, "");
                S_JobLogDoCommand(kId, 23, "");
            }
            log.push_back(playConsumer(m, rodaBufferPool));
            if (m.type == Cancel)
                return true;
        }
        return false;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"new", "cancel"}));
    drainUntil([&] { return jobLogEndsPending() == 0 && queueJobs(3) == std::vector<int>{job}; });
    theCancelledReport();
}

} // namespace
} // namespace despoolerTest
