// The query server over the real job pump: requests of a framed "RQMM" job
// answered on its back channel, the file service behind a login, the
// request log without passwords, and a job without a back channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/service/files.h"
#include "host/service/jobis.h"
#include "server/despooler.h"
#include "server/jobLog.h"
#include "server/jobLogRecord.h"
#include "server/netmisc.h"
#include "server/pqm.h"
#include "server/queryServer.h"
#include "pumpScript.h"
#include "spoolDisk.h"

namespace queryServerTest {
namespace {

std::string rqmHeader() { return std::string(kServiceMagic) + "abcdRQMM" + std::string(28, 'h'); }

class QueryServerTest : public SpoolDiskTest {
protected:
    void SetUp() override
    {
        SpoolDiskTest::SetUp();
        taskPrioritySet(0, 150);
        back_ = msgQCreate(200, kTaskMsgLength, MSG_Q_FIFO);
    }
    void TearDown() override
    {
        rqmReset();
        SpoolDiskTest::TearDown();
    }

    // One job of the requests; the reply of each (its pieces joined), then
    // what the job's end sent.
    std::vector<std::string> ask(const std::vector<std::string>& requests, MsgQId back = 0, int* result = nullptr)
    {
        std::vector<ScriptRead> script;
        for (std::size_t i = 0; i < requests.size(); ++i)
            script.push_back({(i ? "" : rqmHeader()) + requests[i], false});
        int r = ScriptedJob().run(script, 0, back ? back : back_);
        if (result)
            *result = r;
        drainUntil([] { return taskNameToId("rqm0") == ERROR && taskNameToId("rqm1") == ERROR; });
        std::vector<std::string> replies(1);
        for (const std::string& t : backChannelTexts(back_)) {
            if (t == "<end>")
                replies.emplace_back();
            else
                replies.back() += t.empty() ? "<empty>" : t;
        }
        // The job's own end closes an empty reply.
        for (int i = 0; i < 2 && !replies.empty(); ++i) {
            EXPECT_EQ(replies.back(), "");
            replies.pop_back();
        }
        return replies;
    }

    MsgQId back_ = 0;
};

TEST_F(QueryServerTest, RequestsAreAnsweredOneReplyEach)
{
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"QMGetJobInfo 10000", "-1\n"},
        {"QMGetJobInfo 0", "-2\n"}, // a free record
        {"QMMaxJobNum", "9999"},
        {"QMNoSuchCommand", "-1\n"},
        {"QMGetQueueInfo 9", "-5\n"},
        {"QMNumJobsInQueue 9", "-1\n"},
        {"QMNumJobsInQueue 1", "0\n0\n"},
        {"QMGetQueueStat 9", "0\n*\n*\n"},
        {"QMVerifyPassword anything", "1"},
        {"QMGetNumFromName nobody's", "-1\n"},
        {"QMGetMorvoQueueConfig", "-1\nQueue Configurations not currently supported\n"},
        {"QMGetZTVersion", "Unknown"},
        {"QMGetThisFile /scsi0/spool/passwd", ""}, // no login yet: only the end
        {"QMLogin (ann) CleartxtPasswd wrong", "-9\n"},
        {"QMGetThisFile /scsi0/spool/passwd", ""},
        {"QMLogin (ann) CleartxtPasswd secret123", "0\n"},
        {"QMGetThisFile /scsi0/spool/passwd", "ann: secret123: 5 : 1 :\n"},
        {"QMGetThisFile /scsi0/../etc/passwd", ""}, // outside the disk
        {"QMGetThisFile /etc/passwd", ""},
        {"QMGetThisFile /scsi0/missing", ""},
        {"QMGetJobsInQueue 1", "0\n*\n"},
        {"QMGetJobsInQueue 9", "-1\n"},
        {"QMGetJobsForUser nobody", "0\n*\n"},
        {"QMGetQueueList", "0\n0\t\t\t3\n1\t\t\t0\n2\t\t\t1\n3\t\t\t4\n*\n"},
    };
    int freed = PQMCreateJob(1, 2);
    ASSERT_EQ(freed, 0);
    PQMCreateJob(1, 2);
    ASSERT_EQ(PQMDestroyJob(freed), 0);
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back(c.request);
    std::vector<std::string> replies = ask(requests);
    ASSERT_EQ(replies.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(replies[i], cases[i].reply) << cases[i].request;
    // The request log keeps every request, but no password.
    std::string log = get("tmp/rqmbuf");
    EXPECT_NE(log.find("QMLogin (ann) CleartxtPasswd ****\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret123"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    EXPECT_NE(log.find("QMVerifyPassword ****\n"), std::string::npos) << log;
}

// An AppleTalk workstation reads the answers to its document up to the
// end-of-data mark: the answers of the document's requests go without a
// mark each, and its end is answered with one (and so is the job's end);
// the framed connection's answers each end with one.
TEST_F(QueryServerTest, OnAppleTalkTheAnswersToADocumentEndWithOneMark)
{
    struct Case {
        const char* what;
        JobPumpProtocol protocol;
        std::vector<std::string> expected;
    } cases[] = {
        {"AppleTalk", pumpAppleTalk(), {"9999", "-1\n", "<end>", "9999", "<end>", "<end>"}},
        {"framed", pumpTcp(true), {"9999", "<end>", "-1\n", "<end>", "9999", "<end>", "<end>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedJob().run({{rqmHeader() + "QMMaxJobNum", false},
                           {"QMGetJobInfo 10000", true},
                           {"QMMaxJobNum", true}},
                          0, back_, c.protocol);
        drainUntil([] { return taskNameToId("rqm0") == ERROR && taskNameToId("rqm1") == ERROR; });
        EXPECT_EQ(backChannelTexts(back_), c.expected);
    }
}

// A request too long for the request buffer that ends its document: its
// answer, and then the document's end mark, which the rest of the request
// dropped must not take with it.
TEST_F(QueryServerTest, ARequestTooLongThatEndsADocumentStillEndsIt)
{
    ScriptedJob().run({{rqmHeader() + "QMMaxJobNum", false},
                       {"QMGetNumFromName " + std::string(5000, 'x'), true},
                       {"QMMaxJobNum", true}},
                      0, back_, pumpAppleTalk());
    drainUntil([] { return taskNameToId("rqm0") == ERROR && taskNameToId("rqm1") == ERROR; });
    EXPECT_EQ(backChannelTexts(back_), (std::vector<std::string>{"9999", "-1\n", "<end>", "9999", "<end>", "<end>"}));
}

// Two and then ten connections bring a request each at the same moment,
// the first requests the query server has since its start, beside 700 jobs
// waiting in the print queue: the first to come makes the lending of the
// query tasks while the others ask for it too (its disk call lets them
// run).  Each is answered, every job and query task ends, and a request
// afterwards is answered as ever.
TEST_F(QueryServerTest, RequestsAtOnceAreAllAnsweredBesideAQueueOfWaitingJobs)
{
    constexpr int kWaiting = 700;
    for (int i = 0; i < kWaiting; ++i) {
        int job = PQMCreateJob(1, 2);
        ASSERT_GE(job, 0);
        ASSERT_EQ(PQMAppendJob(job, 1, 0), 0);
    }
    auto noQueryTask = [] {
        bool none = true;
        for (int i = 0; i < 20; ++i)
            none = none && taskNameToId(("rqm" + std::to_string(i)).c_str()) == ERROR;
        return none;
    };
    for (int count : {2, 10}) {
        SCOPED_TRACE(std::to_string(count) + " requests at once");
        rqmReset(); // as at a start: no request has come yet
        std::vector<ScriptedJob> jobs(static_cast<std::size_t>(count));
        std::vector<MsgQId> backs;
        // Every job task is ready before any runs.
        taskPrioritySet(0, 80);
        for (int i = 0; i < count; ++i) {
            backs.push_back(msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO));
            const char* request = i % 2 ? "QMNumJobsInQueue 1" : "QMGetDiskSpace";
            jobs[std::size_t(i)].start({{rqmHeader() + request, false}}, 2, backs.back(), pumpTcp(true),
                                       "heart" + std::to_string(i));
        }
        taskPrioritySet(0, 150);
        drainUntil([&] {
            return noQueryTask() && std::all_of(jobs.begin(), jobs.end(), [](const ScriptedJob& j) { return j.finished(); });
        });
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_TRUE(jobs[std::size_t(i)].finished()) << "the job did not end";
            std::vector<std::string> texts = backChannelTexts(backs[std::size_t(i)]);
            ASSERT_FALSE(texts.empty()) << "no answer";
            if (i % 2)
                EXPECT_EQ(texts[0], "0\n" + std::to_string(kWaiting) + "\n");
            else
                EXPECT_EQ(texts[0].rfind("0\n", 0), 0u) << texts[0];
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "<end>"), 2) << "the reply's end and the job's";
            msgQDelete(backs[std::size_t(i)]);
        }
        EXPECT_TRUE(noQueryTask()) << "a query task is left";
        std::vector<std::string> replies = ask({"QMNumJobsInQueue 1"});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], "0\n" + std::to_string(kWaiting) + "\n") << "a request afterwards";
    }
}

TEST_F(QueryServerTest, TheQueueListNamesEachQueueAsItsListenersServeIt)
{
    // The listeners of the direct and print queues; the hold queue has
    // none, the printed queue is served by no listener.
    ASSERT_EQ(PQMSetATALKQueueName(0, "ZTE_Direct"), 0);
    ASSERT_EQ(PQMSetLPDQueueName(0, "direct"), 0);
    ASSERT_EQ(PQMSetATALKQueueName(1, "ZTE_Print"), 0);
    ASSERT_EQ(PQMSetLPDQueueName(1, "print"), 0);
    EXPECT_EQ(PQMSetLPDQueueName(6, "none"), -1) << "a queue the manager does not keep";
    std::vector<std::string> replies = ask({"QMGetQueueList", "QMGetQueueInfo 1"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "0\n0\tZTE_Direct\tdirect\t3\n1\tZTE_Print\tprint\t0\n2\t\t\t1\n3\t\t\t4\n*\n");
    EXPECT_EQ(replies[1], "1\tZTE_Print\tprint\t0\n");
}

TEST_F(QueryServerTest, LongRepliesLeaveInPiecesOf4096Bytes)
{
    put("big.txt", std::string(8192, 'b'));
    std::vector<ScriptRead> script{{rqmHeader() + "QMLogin (ann) CleartxtPasswd secret123", false},
                                   {"QMGetThisFile /scsi0/big.txt", false}};
    ScriptedJob().run(script, 0, back_);
    std::vector<std::string> texts = backChannelTexts(back_);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "0\n");
    EXPECT_EQ(texts[1], "<end>");
    EXPECT_EQ(texts[2], std::string(4096, 'b'));
    EXPECT_EQ(texts[3], std::string(4096, 'b'));
    EXPECT_EQ(texts[4], "<end>");
    EXPECT_EQ(texts[5], "<end>") << "the job's end";
}

TEST_F(QueryServerTest, ThirtyTwoWaitingJobsAreListedWhole)
{
    initJobIsList();
    const std::string title(120, 't');
    for (int i = 0; i < kJobIsWaiting; ++i) {
        int job = PQMCreateJob(1, 2);
        ASSERT_GE(job, 0);
        PQMSetJobDescriptor(job, (title + std::to_string(i)).c_str());
        jobIsRipping(100 + i, job);
        jobIsDoneRipping(100 + i);
    }
    std::vector<std::string> replies = ask({"QMGetWaitingJobs", "QMGetRippingJob"});
    ASSERT_EQ(replies.size(), 2u);
    const std::string& list = replies[0];
    EXPECT_GT(list.size(), std::size_t(kRqmReplySize)) << "more than one piece";
    EXPECT_EQ(list.rfind("0\n", 0), 0u);
    EXPECT_EQ(list.substr(list.size() - 2), "*\n");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1 + kJobIsWaiting + 1);
    EXPECT_NE(list.find(title + "31\t"), std::string::npos);
    EXPECT_EQ(replies[1], "0\n*\n") << "nothing is ripping";
}

TEST_F(QueryServerTest, JobsMovedIntoThePrintQueueWakeTheDespooler)
{
    int held = PQMCreateJob(2, 2);
    ASSERT_GE(held, 0);
    ASSERT_EQ(PQMAppendJob(held, 2, 1), 0);
    std::vector<std::string> replies = ask({"QMInsertJob " + std::to_string(held) + " 1 0",
                                            "QMDupInsertJob " + std::to_string(held) + " 2 0"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "0\n");
    EXPECT_EQ(queueJobs(1), std::vector<int>{held});
    ASSERT_EQ(queueJobs(2).size(), 1u);
    EXPECT_EQ(replies[1], "0\n" + std::to_string(queueJobs(2)[0]) + "\n");
    int wakes = 0;
    while (semTake(dqJobSemaphore(), NO_WAIT) == OK)
        ++wakes;
    EXPECT_EQ(wakes, 1) << "only the move into the print queue";
    despoolerReset();
}

// No job is ever taken from the direct queue to print: a move or a copy
// into it is refused with the queue's error and the job stays held.  A job
// with a copy is removed all the same: it leaves its queue's listing (a
// second removal finds nothing), and its copy stays with the files.
TEST_F(QueryServerTest, MovesIntoTheDirectQueueAreRefusedAndAJobWithACopyIsRemoved)
{
    int held = PQMCreateJob(2, 2);
    ASSERT_GE(held, 0);
    ASSERT_EQ(PQMAppendJob(held, 2, 1), 0);
    const std::string n = std::to_string(held);
    std::vector<std::string> replies = ask({"QMInsertJob " + n + " 0 0", "QMDupInsertJob " + n + " 0 0",
                                            "QMInsertJob " + n + " 0 3", "QMGetJobsInQueue 0"});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], "-12\n");
    EXPECT_EQ(replies[1], "-12\n-1\n");
    EXPECT_EQ(replies[2], "-12\n");
    EXPECT_EQ(replies[3], "0\n*\n");
    EXPECT_EQ(queueJobs(2), std::vector<int>{held}) << "the job stays where it was";
    EXPECT_TRUE(queueJobs(0).empty());

    replies = ask({"QMDupInsertJob " + n + " 2 0", "QMDestroyJob " + n, "QMGetJobsInQueue 2", "QMDestroyJob " + n});
    ASSERT_EQ(replies.size(), 4u);
    ASSERT_EQ(queueJobs(2).size(), 1u);
    const int copy = queueJobs(2)[0];
    EXPECT_NE(copy, held);
    EXPECT_EQ(replies[0], "0\n" + std::to_string(copy) + "\n");
    EXPECT_EQ(replies[1], "0\n") << "the job with a copy is removed";
    EXPECT_EQ(replies[2].rfind("0\n" + std::to_string(copy) + "\t", 0), 0u) << replies[2];
    EXPECT_EQ(std::count(replies[2].begin(), replies[2].end(), '\n'), 3) << "the copy alone:\n" << replies[2];
    EXPECT_EQ(replies[3], "-2\n") << "removed once";
    despoolerReset();
}

TEST_F(QueryServerTest, JobConfigurationsAreStoredAndGivenBack)
{
    int job = PQMCreateJob(1, 2);
    ASSERT_GE(job, 0);
    std::string n = std::to_string(job);
    std::vector<std::string> replies = ask({
        "QMSetMorvoJobConfig " + n + "\nScale\t50\nCopies\t2\n*\n",
        "QMGetMorvoJobConfig " + n,
        "QMSetMorvoJobConfig " + n + "\nAKeyOfMoreThanNineteen\t1\n*\n",
        "QMSetMorvoJobConfig " + n + "\nScale\t50\n", // never closed
        "QMSetMorvoJobConfig 9999\nScale\t50\n*\n",
        "QMGetMorvoJobConfig 9998",
    });
    EXPECT_EQ(replies, (std::vector<std::string>{"0\n", "0\nScale\t50\nCopies\t2\n*\n", "-5\n", "-5\n", "-5\n",
                                                 "-10\n"}));
}

// A number beyond what its argument holds names no job, queue, position or
// set: each call refuses it as it refuses a number it has nothing for, and
// never acts on what is left of it in 32 bits (2^32 + 10 is not job 10).
TEST_F(QueryServerTest, NumbersOutOfRangeAreRefusedAndChangeNothing)
{
    std::vector<int> held;
    for (int i = 0; i <= 30; ++i) {
        held.push_back(PQMCreateJob(2, 2));
        ASSERT_EQ(held.back(), i);
        ASSERT_EQ(PQMAppendJob(i, 2, 1), 0);
    }
    QueueStats before;
    ASSERT_NE(PQMGetQueueStats(2, 0, &before), nullptr);
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"QMSetMorvoJobConfig 3\nCopies\t2\n*\n", "0\n"},
        {"QMDestroyJob 4294967306", "-2\n"},  // 2^32 + 10
        {"QMDestroyJob -4294967276", "-2\n"}, // -2^32 + 20
        {"QMDestroyJob 99999999999999999999999", "-2\n"},
        {"QMGetJobInfo 4294967306", "-1\n"},
        {"QMGetJobInfo -4294967286", "-1\n"},
        {"QMInsertJob 30 4294967298 0", "-12\n"}, // queue 2^32 + 2
        {"QMInsertJob 30 4294967297 1", "-12\n"},
        {"QMInsertJob 4294967326 1 0", "-1\n"},
        {"QMInsertJob 30 2 4294967297", "-1\n"}, // position 2^32 + 1
        {"QMDupInsertJob 4294967306 1 0", "-1\n-1\n"},
        {"QMDupInsertJob 10 4294967297 0", "-12\n-1\n"},
        {"QMSetMorvoJobConfig 4294967299\nScale\t50\n*\n", "-5\n"},
        {"QMGetMorvoJobConfig 4294967299", "-10\n"},
        {"QMSetMorvoJobConfig 3\nnumcopies\t4294967298\n*\n", "-5\n"}, // copies 2^32 + 2
        {"QMSetMorvoJobConfig 3\n*Scale\t-4294967196\n*\n", "-5\n"},
        {"QMGetMorvoJobConfig 3", "0\nCopies\t2\n*\n"},
        {"QMGetQueueInfo 4294967298", "-5\n"},
        {"QMGetQueueInfo -4294967294", "-5\n"},
        {"QMGetQueueStat 4294967298", "0\n*\n*\n"},
        {"QMNumJobsInQueue 4294967298", "-1\n"},
        {"QMGetJobsInQueue 4294967298", "-1\n"},
        {"QMResetStatCounter 4294967296", "0\n"}, // set 2^32: none
        {"QMNumJobsInQueue 2", "0\n31\n"},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back(c.request);
    std::vector<std::string> replies = ask(requests);
    ASSERT_EQ(replies.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(replies[i], cases[i].reply) << cases[i].request;
    EXPECT_EQ(queueJobs(2), held) << "every job stays where it was";
    EXPECT_TRUE(queueJobs(1).empty());
    QueueStats after;
    ASSERT_NE(PQMGetQueueStats(2, 0, &after), nullptr);
    EXPECT_EQ(after.jobsCreated, before.jobsCreated) << "no statistics set was reset";
    despoolerReset();
}

TEST_F(QueryServerTest, AJobWithoutBackChannelIsServedAndEndsNormally)
{
    int result = -3;
    std::vector<ScriptRead> script{{rqmHeader() + "QMMaxJobNum", false}, {"QMGetJobInfo 1", false}};
    result = ScriptedJob().run(script, 0, 0);
    EXPECT_EQ(result, 0);
    drainUntil([] { return taskNameToId("rqm0") == ERROR; });
    EXPECT_EQ(taskNameToId("rqm0"), ERROR) << "the query task ended with its job";
    EXPECT_TRUE(fatals().empty());
}

TEST_F(QueryServerTest, MaskedRequests)
{
    struct Case {
        const char* request;
        const char* shown;
    } cases[] = {
        {"QMLogin (a(b)c) CleartxtPasswd p w", "QMLogin (a(b)c) CleartxtPasswd ****"},
        {"QMLogin garbage", "QMLogin ****"},
        {"QMVerifyPassword secret", "QMVerifyPassword ****"},
        {"QMGetJobInfo 3", "QMGetJobInfo 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rqmMaskedRequest(c.request), c.shown) << c.request;
}

} // namespace

namespace {

std::time_t localTime(int year, int month, int day, int hour)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

class QueryJobLogTest : public QueryServerTest {
protected:
    std::string dictionary() override { return std::string(kSpoolDictionary) + "JOBLOG=/scsi0/joblog.dat\n"; }
};

// QMDestroyJob of a job waiting in its queue removes it as lprm does: the
// job log keeps it, cancelled, once; a job that ended (in the printed
// queue) was logged when it ended and is not logged again.
TEST_F(QueryJobLogTest, AWaitingJobDestroyedIsLoggedCancelledAndAnEndedOneIsNot)
{
    ASSERT_EQ(jobLogInit(), 0);
    auto job = [](int queue, const char* user, const char* name) {
        int j = PQMCreateJob(queue, 2);
        EXPECT_GE(j, 0);
        PQMSetUserDescriptor(j, user);
        PQMSetJobDescriptor(j, name);
        EXPECT_EQ(PQMAppendJob(j, queue, 0), 0);
        return std::to_string(j);
    };
    const std::string held = job(2, "ann", "held.ps"), printed = job(3, "bob", "printed.ps");
    std::vector<std::string> replies =
        ask({"QMDestroyJob " + held, "QMDestroyJob " + printed, "QMDestroyJob " + held});
    jobLogReset();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "0\n");
    EXPECT_EQ(replies[1], "0\n");
    EXPECT_EQ(replies[2], "-2\n") << "removed once";
    EXPECT_TRUE(queueJobs(2).empty());
    EXPECT_TRUE(queueJobs(3).empty());
    std::string log = exists("joblog.dat") ? get("joblog.dat") : "";
    ASSERT_EQ(log.size(), std::size_t(kJobLogRecordSize)) << "the waiting job alone, once";
    JobLogRecord r;
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data()), r);
    EXPECT_STREQ(r.document, "held.ps");
    EXPECT_STREQ(r.user, "ann");
    EXPECT_STREQ(r.status, "Cancelled");
}

TEST_F(QueryServerTest, LockedFontsAreTheFontDirectorysReadOnlyFontFiles)
{
    // The disk's fonts are marked read-only at the first start; a file
    // written there later is not.
    put("fontdir/fonts/Shipped.t1", "%!FontType1\n");
    ASSERT_EQ(markRdOnly("/scsi0/fontdir/fonts"), 0);
    struct Unmark {
        ~Unmark() { unmarkRdOnly("/scsi0/fontdir/fonts"); }
    } unmark;
    put("fontdir/fonts/Own.t1", "%!FontType1\n");
    std::vector<std::string> replies = ask({"QMGetLockedFonts"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "0\nShipped.t1\n*\n");
}

TEST_F(QueryJobLogTest, ListingsSelectByDateWithTwoDigitYears)
{
    std::string log;
    for (std::time_t t : {localTime(1997, 6, 1, 12), localTime(2005, 1, 15, 9), localTime(2005, 3, 1, 9)}) {
        JobLogRecord r;
        std::snprintf(r.document, sizeof r.document, "doc");
        r.startTime = std::int32_t(t);
        r.endTime = std::int32_t(t);
        r.ripSeconds = 3725;
        unsigned char bytes[kJobLogRecordSize];
        jobLogSerialise(r, bytes);
        log.append(reinterpret_cast<char*>(bytes), kJobLogRecordSize);
    }
    put("joblog.dat", log);
    std::vector<std::string> replies = ask({"QMGetJobLogCount", "QMGetJobLogDateTime 01/01/97 00:00 12/31/97 23:59",
                                            "QMGetJobLogDate 01/01/05 01/31/05", "QMGetJobLogAll",
                                            "QMGetJobLogLast 2",
                                            // Month 2^16 + 1, count 2^32 + 2: not January, not two.
                                            "QMGetJobLogDate 65537/01/05 01/31/05", "QMGetJobLogLast 4294967298"});
    ASSERT_EQ(replies.size(), 7u);
    EXPECT_EQ(replies[0], "0\n3\n");
    // The header's second line is the number of entries; the duration sum
    // is the fifth.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t at = 0, nl;
        while ((nl = text.find('\n', at)) != std::string::npos) {
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    };
    struct Want {
        std::size_t reply;
        const char* count;
        const char* duration;
    } wants[] = {{1, "1", "01:02:05"}, {2, "1", "01:02:05"}, {3, "3", "03:06:15"}, {4, "2", "02:04:10"},
                 {5, "0", "00:00:00"}, {6, "3", "03:06:15"}};
    for (const Want& w : wants) {
        std::vector<std::string> l = lines(replies[w.reply]);
        ASSERT_GE(l.size(), 11u) << w.reply;
        EXPECT_EQ(l[0], "0");
        EXPECT_EQ(l[1], w.count) << w.reply;
        EXPECT_EQ(l[5], w.duration) << w.reply;
        EXPECT_EQ(l.size(), 11u + std::stoul(w.count)) << "the header, then one line per entry";
    }
}

// A request is one segment of the client's, however the connection brings
// it: a segment that fits the request buffer runs as one request, one that
// does not gets one error and runs nothing of it; the job goes on.
TEST_F(QueryJobLogTest, ARequestIsOneSegmentAndOneTooLongRunsNothing)
{
    put("joblog.dat", std::string(kJobLogRecordSize, '\0'));
    const std::string verify = "QMVerifyPassword ";
    const struct {
        const char* what;
        std::vector<ScriptRead> segments;
        std::vector<std::string> replies;
        bool first = false; // the job's first segment, after the header
    } cases[] = {
        {"a request in two parts", {{"QMGetQueue", false, true}, {"Info 9"}}, {"-5\n"}},
        {"a request that fills the buffer", {{verify + std::string(kRqmReplySize - verify.size(), 'p')}}, {"1"}},
        {"one byte more", {{verify + std::string(kRqmReplySize + 1 - verify.size(), 'p')}}, {"-1\n"}},
        {"a long name, then a second command in the same segment",
         {{"QMGetNumFromName " + std::string(4029 + 50, 'x') + "QMDeleteJobLog"}},
         {"-1\n"}},
        {"the same in the job's first segment, after the header",
         {{"QMGetNumFromName " + std::string(4029, 'x') + "QMDeleteJobLog"}},
         {"-1\n"},
         true},
        {"a segment of a megabyte", {{std::string(1 << 20, 'Q')}}, {"-1\n"}},
        {"a long segment in parts, a command in each",
         {{"QMDeleteJobLog" + std::string(3000, ' '), false, true}, {"QMDeleteJobLog" + std::string(3000, ' '), false, true},
          {"QMDeleteJobLog"}},
         {"-1\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A request before and after it: the job goes on.
        std::vector<ScriptRead> script = {{rqmHeader() + "QMMaxJobNum"}};
        script.insert(script.end(), c.segments.begin(), c.segments.end());
        if (c.first) {
            script.erase(script.begin());
            script.front().bytes = rqmHeader() + script.front().bytes;
        }
        script.push_back({"QMMaxJobNum"});
        testing::internal::CaptureStdout();
        ScriptedJob().run(script, 0, back_);
        drainUntil([] { return taskNameToId("rqm0") == ERROR && taskNameToId("rqm1") == ERROR; });
        std::string console = testing::internal::GetCapturedStdout();
        std::vector<std::string> replies(1);
        for (const std::string& t : backChannelTexts(back_))
            if (t == "<end>")
                replies.emplace_back();
            else
                replies.back() += t;
        std::vector<std::string> want = {"9999"};
        if (c.first)
            want.clear();
        want.insert(want.end(), c.replies.begin(), c.replies.end());
        want.push_back("9999");
        want.push_back(""); // the query server's end, then the job's
        want.push_back("");
        EXPECT_EQ(replies, want);
        EXPECT_EQ(console.find("MORVOQUERY: Unknown query given"), std::string::npos);
        EXPECT_EQ(get("joblog.dat").size(), std::size_t(kJobLogRecordSize)) << "the job log is kept";
    }
    // The request log has each request once at most, the refused ones not.
    EXPECT_EQ(get("tmp/rqmbuf").find("QMDeleteJobLog"), std::string::npos);
}

// The request log keeps the last requests only: a log that would pass its
// bound becomes the older log and a new one begins.
TEST_F(QueryServerTest, TheRequestLogStaysBounded)
{
    const std::size_t each = kRqmReplySize - 50; // with the header, one block
    const int count = int(3 * kRqmRequestLogLimit / long(each));
    // Jobs of some dozens of requests, each reply waiting on the back channel.
    for (int first = 0; first < count; first += 50) {
        std::vector<std::string> requests;
        for (int i = first; i < std::min(count, first + 50); ++i) {
            std::string r = "QMGetNumFromName " + std::to_string(i) + " ";
            requests.push_back(r + std::string(each - r.size(), 'n'));
        }
        std::vector<std::string> replies = ask(requests);
        ASSERT_EQ(replies.size(), requests.size());
        EXPECT_EQ(replies.back(), "-1\n");
    }
    ASSERT_EQ(ask({"QMMaxJobNum"}), std::vector<std::string>{"9999"});
    std::string log = get("tmp/rqmbuf"), older = get("tmp/rqmbuf.old");
    EXPECT_LE(log.size(), std::size_t(kRqmRequestLogLimit));
    EXPECT_LE(older.size(), std::size_t(kRqmRequestLogLimit));
    EXPECT_GT(older.size(), std::size_t(kRqmRequestLogLimit) - each) << "the older log was full";
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "QMMaxJobNum\n") << "the last request is kept";
    // The older log ends with the request before the first of the new one.
    std::size_t inNew = log.size() / (each + 1);
    EXPECT_NE(older.find("QMGetNumFromName " + std::to_string(count - 1 - int(inNew)) + " "), std::string::npos);
    EXPECT_EQ(log.find("QMGetNumFromName " + std::to_string(count - 1 - int(inNew)) + " "), std::string::npos);
}

TEST_F(QueryServerTest, WithoutAJobLogOrARequestLogRequestsAreStillAnswered)
{
    // The request log can't be opened (a folder stands in its place).
    put("tmp/rqmbuf/in-the-way", "");
    EXPECT_EQ(ask({"QMGetJobLogAll", "QMGetJobLogCount", "QMMaxJobNum"}),
              (std::vector<std::string>{"-5\n", "0\n0\n", "9999"}));
    EXPECT_TRUE(fatals().empty()) << "the query task goes on";
}

} // namespace
} // namespace queryServerTest
