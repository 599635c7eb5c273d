// The job pump on the virtual clock: a scripted connection, a consumer that
// the test plays, the interpreter's real lending and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "server/jobPump.h"
#include "server/netStatus.h"
#include "support/kernelFixture.h"
#include "support/stepClock.h"
#include "tests/server/consumerPlay.h"
#include "platform/memPart.h"

namespace jobPumpTest {
namespace {

struct Read {
    std::string bytes;
    bool endOfDocument = false;
    bool fails = false; // the read fails
};

// What the consumer saw, one entry a message: "new", "data:<bytes>", "end
// of document" (the empty ReadData), "break", "eoj", "cancel".
using Log = std::vector<std::string>;

class PumpTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(zuvuDudaravuvo(), 0);
        netStatusCallsClear();
    }
    void TearDown() override
    {
        netmiscSetLending(ConsumerInterpreter, {rodaGetResource, rodaFreeResource});
        zuvuDudaravuvoEnd();
        KernelTest::TearDown();
    }

    // Starts the job task (more urgent than the test's own, which plays the
    // consumer) running the pump over the scripted reads.  After the script
    // every read reports the end of the job, unless endless is set, when it
    // gives "more" blocks for ever.
    void startJob(JobPumpProtocol protocol, std::vector<Read> script, int queue = 0, bool endless = false)
    {
        script_ = std::move(script);
        endless_ = endless;
        pump_.protocol = protocol;
        pump_.queue = queue;
        pump_.backChannel = backChannel_;
        pump_.read = [this](char* buffer, int length, int* eod) {
            ++reads_;
            if (holdNextRead_) {
                // A client that has sent nothing more yet: the read waits
                // until the test lets its bytes come.
                holdNextRead_ = false;
                readHeld_ = true;
                semTake(readGate_, WAIT_FOREVER);
                readHeld_ = false;
            }
            if (next_ >= script_.size()) {
                if (!endless_)
                    return kPumpEndOfJob;
                std::memcpy(buffer, "more", 4);
                return 4;
            }
            const Read& r = script_[next_++];
            if (r.fails)
                return kPumpReadFailed;
            int n = std::min<int>(length, int(r.bytes.size()));
            std::memcpy(buffer, r.bytes.data(), std::size_t(n));
            *eod = r.endOfDocument ? 1 : 0;
            return n;
        };
        pump_.afterJob = [this] { ++closed_; };
        done_ = false;
        taskSpawn("heart0", 90, VX_FP_TASK, 0, [this] {
            MsgQId own = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
            pump_.ownQueue = own;
            taskVarAdd(0, &gCancelMsgQ);
            taskVarSet(0, &gCancelMsgQ, own);
            TaskMsg first;
            first.type = NETSPX_CMD_NEW_JOB;
            msgQSend(own, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
            result_ = HandleJob(pump_);
            ownerAfter_ = GetRODAOwnerTaskId();
            done_ = true;
        });
    }

    // Plays the consumer on queue q until the job task has returned (or
    // the tick limit passes).  cancelAfter: after that many data messages
    // the front panel's cancel reaches the owner.
    Log consume(MsgQId q, BufferPool* pool, int cancelAfter = -1, int tickLimit = 2000, bool mustEnd = true)
    {
        Log log;
        int data = 0;
        std::uint32_t start = tickGet();
        while (!done_ && tickGet() - start < std::uint32_t(tickLimit)) {
            TaskMsg m;
            if (msgQReceive(q, &m, sizeof m, NO_WAIT) == ERROR) {
                kernelClockStep(1);
                continue;
            }
            if (m.type == NewJob)
                jobWord_ = m.c;
            std::string entry = playConsumer(m, pool);
            EXPECT_EQ(entry.find(" (not a pool buffer)"), std::string::npos) << entry;
            log.push_back(entry);
            if (m.type == ReadData && m.b && ++data == cancelAfter)
                S_CancelRip();
        }
        if (mustEnd) {
            EXPECT_TRUE(done_) << "the job did not end";
        }
        return log;
    }

    // Plays the consumer on the interpreter's queue as the test's step
    // does with each message, until the job task has returned or 2000
    // ticks passed.
    template <class Step>
    Log consumeWith(Step step)
    {
        Log log;
        std::uint32_t start = tickGet();
        while (!done_ && tickGet() - start < 2000u) {
            TaskMsg m;
            if (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) == ERROR) {
                kernelClockStep(1);
                continue;
            }
            step(m, log);
        }
        return log;
    }

    // The back channel's messages: the texts, "" for the end of an answer.
    std::vector<std::string> backChannelTexts()
    {
        std::vector<std::string> out;
        TaskMsg m;
        while (msgQReceive(backChannel_, &m, sizeof m, NO_WAIT) != ERROR) {
            EXPECT_EQ(m.type, WriteData);
            if (!m.b) {
                EXPECT_EQ(m.c, 0);
                out.emplace_back();
                continue;
            }
            auto* text = reinterpret_cast<char*>(m.b);
            EXPECT_EQ(std::size_t(m.c), std::strlen(text) + 1) << "the text goes with its terminating zero";
            out.emplace_back(text);
            sysFree(text);
        }
        return out;
    }

    JobPump pump_;
    // holdNextRead_: the pump's next read waits on readGate_ (readHeld_
    // meanwhile).
    volatile bool holdNextRead_ = false;
    volatile bool readHeld_ = false;
    SemId readGate_ = 0;
    std::vector<Read> script_;
    std::size_t next_ = 0;
    bool endless_ = false;
    int reads_ = 0;
    int closed_ = 0;
    volatile bool done_ = false;
    int result_ = 99;
    TaskId ownerAfter_ = -1;
    std::int32_t jobWord_ = 0;
    MsgQId backChannel_ = 0;
};

TEST_F(PumpTest, TwoDocumentsEachEndWithAnEmptyReadDataAndABreak)
{
    startJob(pumpTcp(false), {{"%!PS a1 ", false}, {"a2", true}, {"b1 ", false}, {"b2", true}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_EQ(log, (Log{"new", "data:%!PS a1 ", "data:a2", "end of document", "break", "data:b1 ", "data:b2",
                        "end of document", "break", "end of document", "eoj"}));
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(jobWordKind(jobWord_), JobTcpIp);
    EXPECT_EQ(jobWordNumber(jobWord_), 0);
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(ownerAfter_, 0) << "the interpreter was given back";
}

TEST_F(PumpTest, AConnectionWithoutDataIsAnEmptyJob)
{
    // The spooler's lending, played by the interpreter's queue and pool.
    netmiscSetLending(ConsumerSpooler, {rodaGetResource, rodaFreeResource});
    startJob(pumpTcp(false), {}, 1);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    netmiscSetLending(ConsumerSpooler, {});
    EXPECT_EQ(log, (Log{"new", "end of document", "eoj"}));
    EXPECT_EQ(jobWordNumber(jobWord_), 1);
}

TEST_F(PumpTest, AHeaderNeverReachesTheConsumer)
{
    std::string header = std::string(kServiceMagic) + "abcdUPDT" + std::string(28, 'x');
    std::string first = std::string(100, '%') + header + "tail";
    startJob(pumpTcp(false), {{first, false}, {"next", false}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_EQ(log, (Log{"new", "data:tail", "data:next", "end of document", "eoj"}));
}

// The interpreter busy for 2 seconds: asked every 10 ticks, then NewJob.
std::vector<std::uint32_t> asked;
std::uint32_t busyUntil = 0;
int busyGet(MsgQId* q, BufferPool** pool)
{
    asked.push_back(tickGet());
    if (tickGet() < busyUntil)
        return -1;
    return rodaGetResource(q, pool);
}

TEST_F(PumpTest, ABusyConsumerIsAskedEveryTenTicks)
{
    asked.clear();
    busyUntil = tickGet() + 200;
    netmiscSetLending(ConsumerInterpreter, {busyGet, rodaFreeResource});
    startJob(pumpTcp(false), {{"%!\nshowpage\n", true}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_EQ(log, (Log{"new", "data:%!\nshowpage\n", "end of document", "break", "end of document", "eoj"}));
    ASSERT_GE(asked.size(), 21u);
    for (std::size_t i = 1; i < asked.size(); ++i)
        EXPECT_EQ(asked[i] - asked[i - 1], 10u) << "attempt " << i;
    EXPECT_GE(asked.back(), busyUntil);
    EXPECT_LT(asked[asked.size() - 2], busyUntil);
}

TEST_F(PumpTest, ACancelReachesTheConsumerAndTheInterpreter)
{
    startJob(pumpTcp(false), {}, 0, true);
    Log log = consume(rodaMsgQ, rodaBufferPool, 3);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "new");
    EXPECT_EQ(log.back(), "cancel");
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(ownerAfter_, 0);
    // The owner's cancel left its copy where the interpreter looks.
    TaskMsg copy;
    ASSERT_EQ(msgQReceive(rodaMsgCancelQ, &copy, sizeof copy, NO_WAIT), kTaskMsgLength);
    EXPECT_EQ(copy.type, Cancel);
}

// Cancels that reach the job task again and again (lprm and the front
// panel at once, each more than once) go to the consumer once: each copy
// forwarded would leave one more where the interpreter looks for cancels,
// a queue of two, and the third would hold the job task there for good.
TEST_F(PumpTest, ACancelThatComesAgainReachesTheConsumerOnce)
{
    startJob(pumpTcp(false), {}, 0, true);
    int data = 0;
    Log log = consumeWith([&](const TaskMsg& m, Log& log) {
        log.push_back(playConsumer(m, rodaBufferPool));
        if (m.type == ReadData && m.b && ++data == 2)
            for (int i = 0; i < 3; ++i)
                S_CancelRip();
        // One more after the consumer answered the first.
        if (m.type == Cancel)
            S_CancelRip();
    });
    EXPECT_TRUE(done_) << "the job task never got its answer";
    EXPECT_EQ(std::count(log.begin(), log.end(), "cancel"), 1);
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 1) << "one copy for the interpreter";
}

// While a step of the pump waits for the client's next bytes, requests to
// cancel the job (the query server sends one for each request) fill the
// job task's queue, and one more waits for room.  The step's end posts the
// next step: the job task, the queue's only reader, must never wait for
// room there.  The cancel reaches the consumer once and the job ends.
TEST_F(PumpTest, CancelsThatFillTheQueueDuringAReadStopNeitherTheJobTaskNorTheirSenders)
{
    readGate_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    startJob(pumpTcp(false), {}, 0, true);
    constexpr int kCancels = 25; // the job task's queue holds 20
    std::atomic<int> sent{0};
    bool spawned = false;
    int data = 0;
    Log log;
    std::uint32_t start = tickGet();
    while (!done_ && tickGet() - start < 2000u) {
        TaskMsg m;
        if (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            log.push_back(playConsumer(m, rodaBufferPool));
            if (m.type == ReadData && m.b && ++data == 2)
                holdNextRead_ = true;
            continue;
        }
        if (readHeld_ && !spawned) {
            spawned = true;
            // More urgent than the job task: each cancel goes at once.
            taskSpawn("tCancels", 80, 0, 8000, [&sent] {
                for (int i = 0; i < kCancels; ++i) {
                    S_CancelRip();
                    ++sent;
                }
            });
            semGive(readGate_);
            continue;
        }
        kernelClockStep(1);
    }
    EXPECT_TRUE(spawned);
    EXPECT_TRUE(done_) << "the job task waits for good: " << ::testing::PrintToString(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), "cancel"), 1);
    EXPECT_EQ(result_, 0);
    // The cancels sent once the job had ended wait in its queue, read by nobody
    // now: the test reads them, so that their sender ends.
    TaskMsg stale;
    EXPECT_TRUE(stepClockUntil(
        [&] {
            while (msgQReceive(pump_.ownQueue, &stale, sizeof stale, NO_WAIT) != ERROR) {
            }
            return sent == kCancels;
        },
        100));
    while (msgQReceive(rodaMsgCancelQ, &stale, sizeof stale, NO_WAIT) != ERROR) {
    }
    semDelete(readGate_);
}

// A cancel that reaches the job task just as the consumer ends the job:
// the consumer, done with the job, drops the late cancel (its answer to
// the job's end is the one the job task gets), and the job ends.
TEST_F(PumpTest, AJobTheConsumerEndedBeforeItsCancelCameEnds)
{
    startJob(pumpTcp(false), {{"%!PS\n"}});
    bool ended = false;
    Log log = consumeWith([&](const TaskMsg& m, Log& log) {
        if (ended)
            return; // the late cancel: no job to cancel any more
        // The end's answer and the cancel both wait before the job task
        // runs; the cancel, urgent, comes first.
        taskLock();
        log.push_back(playConsumer(m, rodaBufferPool));
        if (m.type == EndOfJob) {
            ended = true;
            S_CancelRip();
        }
        taskUnlock();
    });
    EXPECT_TRUE(done_) << "the job task never took the consumer's answer";
    EXPECT_EQ(log.back(), "eoj");
    EXPECT_EQ(result_, 0);
    TaskMsg copy;
    while (msgQReceive(rodaMsgCancelQ, &copy, sizeof copy, NO_WAIT) != ERROR) {
    }
}

TEST_F(PumpTest, AStatusRequestIsAnsweredAndTheNextBlockChooses)
{
    backChannel_ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    netStatusJob("report");
    startJob(pumpAppleTalk(), {{"%!ORV-PAPSTATUS", false}, {"%!\n1 2 add\n", true}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_EQ(log, (Log{"new", "data:%!\n1 2 add\n", "end of document", "break", "end of document", "eoj"}));
    EXPECT_EQ(backChannelTexts(), (std::vector<std::string>{"status: idle; job: report", ""}));
}

TEST_F(PumpTest, AStatusRequestAtTheEndOfADocumentWaitsForANewFirstBlock)
{
    backChannel_ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    startJob(pumpAppleTalk(), {{"%!ORV-PAPSTATUS", true}, {"%!PS-Adobe-3.0\n", true}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_EQ(log, (Log{"new", "data:%!PS-Adobe-3.0\n", "end of document", "break", "end of document", "eoj"}));
    EXPECT_EQ(backChannelTexts(), (std::vector<std::string>{"status: idle", ""}));
}

TEST_F(PumpTest, AConnectionThatEndsAfterAStatusAnswerStartsNoJob)
{
    backChannel_ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    startJob(pumpTcp(true), {{"%!ORV-PAPSTATUS", true}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(ownerAfter_, 0);
    EXPECT_EQ(backChannelTexts(), (std::vector<std::string>{"status: idle", ""}));
}

TEST_F(PumpTest, RefusedJobsEndWithoutAConsumer)
{
    struct Refused {
        const char* what;
        JobPumpProtocol protocol;
        std::vector<Read> script;
    };
    const std::string unknown = std::string(kServiceMagic) + "abcdABCD" + std::string(28, 'x');
    const Refused cases[] = {
        {"status request on the parallel port", pumpParallel(), {{"%!ORV-PAPSTATUS", false}}},
        {"unknown service", pumpTcp(true), {{unknown, false}}},
        {"nothing read and no end of document", pumpTcp(false), {{"", false}}},
    };
    for (const Refused& c : cases) {
        next_ = 0;
        startJob(c.protocol, c.script, 0);
        Log log = consume(rodaMsgQ, rodaBufferPool);
        EXPECT_TRUE(log.empty()) << c.what;
        EXPECT_EQ(result_, -1) << c.what;
        EXPECT_EQ(ownerAfter_, 0) << c.what;
    }
}

TEST_F(PumpTest, AShortPostScriptFirstBlockIsGatheredBeforeTheChoice)
{
    std::string a = "%!PS-Adobe-3.0\n" + std::string(85, 'a');
    std::string b(100, 'b'), c(100, 'c');
    startJob(pumpAppleTalk(), {{a, false}, {b, false}, {c, false}, {std::string(600, 'd'), false}}, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    // 300 bytes are read on to the 4th read, which passes 512.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "data:" + a + b + c + std::string(600, 'd'));
    EXPECT_EQ(log.back(), "eoj");
}

// A first block shorter than the mark of a PostScript job that may still
// become it is read on, on every intake that gathers, until the choice can
// read the job's first line; one that cannot become it, or ends its
// document, goes as it is.
TEST_F(PumpTest, AFirstBlockShorterThanTheMarkIsReadOnWhileItMayBecomeIt)
{
    const std::string rest = "Adobe-3.0 Query\n" + std::string(600, 'q');
    struct Case {
        const char* what;
        std::vector<Read> script;
        Log expected;
    } cases[] = {
        {"five bytes of the mark", {{"%!PS-", false}, {rest, false}}, {"new", "data:%!PS-" + rest, "end of document", "eoj"}},
        {"one byte, then the mark in pieces",
         {{"%", false}, {"!PS-Ad", false}, {"obe-3.0 Query\n" + std::string(600, 'q'), false}},
         {"new", "data:%!PS-Adobe-3.0 Query\n" + std::string(600, 'q'), "end of document", "eoj"}},
        {"another job's start",
         {{"%!P", false}, {"S\nshowpage\n", false}, {"more", false}},
         {"new", "data:%!PS\nshowpage\n", "data:more", "end of document", "eoj"}},
        {"not PostScript", {{"abc", false}, {"def", false}}, {"new", "data:abc", "data:def", "end of document", "eoj"}},
        {"the end of its document",
         {{"%!PS-", true}, {rest, false}},
         {"new", "data:%!PS-", "end of document", "break", "data:" + rest, "end of document", "eoj"}},
    };
    for (JobPumpProtocol protocol : {pumpAppleTalk(), pumpSpx(), pumpTcp(true)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", job kind " + std::to_string(int(protocol.kind)));
            next_ = 0;
            startJob(protocol, c.script, 0);
            Log log = consume(rodaMsgQ, rodaBufferPool);
            EXPECT_EQ(log, c.expected);
        }
    }
}

TEST_F(PumpTest, GatheringStopsAtTheEndOfADocument)
{
    std::string a = "%!PS-Adobe-3.0\n" + std::string(85, 'a');
    for (JobPumpProtocol protocol : {pumpAppleTalk(), pumpTcp(true)}) {
        next_ = 0;
        startJob(protocol, {{a, false}, {"bb", true}, {"%!PS-Adobe-3.0\n", false}}, 0);
        Log log = consume(rodaMsgQ, rodaBufferPool);
        EXPECT_EQ(log, (Log{"new", "data:" + a + "bb", "end of document", "break", "data:%!PS-Adobe-3.0\n",
                            "end of document", "eoj"}))
            << "job kind " << int(protocol.kind);
    }
}

TEST_F(PumpTest, AFullPoolIsRetriedWithoutLosingBytes)
{
    // The pump, more urgent than the consumer, fills all 10 buffers before
    // the consumer empties one, then waits for each buffer it returns.
    std::vector<Read> script;
    for (int i = 0; i < 14; ++i)
        script.push_back({"block" + std::to_string(i), false});
    startJob(pumpTcp(false), script, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool);
    Log want{"new"};
    for (int i = 0; i < 14; ++i)
        want.push_back("data:block" + std::to_string(i));
    want.push_back("end of document");
    want.push_back("eoj");
    EXPECT_EQ(log, want);
}

TEST_F(PumpTest, AJobOfManyPiecesCrossesToTheConsumerWithTheClockStill)
{
    // Many times the pool's buffers, each read a whole buffer: every piece
    // goes the moment the consumer returns a buffer, so the whole job
    // passes without a tick (the consumer steps the clock only when it has
    // no message).
    constexpr int kPieces = 300;
    std::vector<Read> script;
    for (int i = 0; i < kPieces; ++i)
        script.push_back({std::string(kPumpBlockSize - 1, char('a' + i % 26)) + "\n", false});
    std::uint32_t start = tickGet();
    startJob(pumpTcp(false), script, 0);
    Log log = consume(rodaMsgQ, rodaBufferPool, -1, 100 * kPieces);
    EXPECT_EQ(tickGet() - start, 0u) << "the pump waited on the clock";
    ASSERT_EQ(log.size(), std::size_t(kPieces) + 3) << "new, the pieces, end of document, eoj";
    for (int i = 0; i < kPieces; ++i)
        EXPECT_TRUE(log[std::size_t(i) + 1] == "data:" + script[std::size_t(i)].bytes) << "piece " << i;
    EXPECT_EQ(log.back(), "eoj");
}

} // namespace

namespace {

TEST_F(PumpTest, AConsumerThatIsNotRunningStopsOnlyTheJobTask)
{
    // No spooler has lent anything: the job task stops with a message, and
    // the other tasks go on.
    netmiscSetLending(ConsumerSpooler, {});
    startJob(pumpTcp(false), {{"%!\n", true}}, 1);
    Log log = consume(rodaMsgQ, rodaBufferPool, -1, 50, false);
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_NE(fatals()[0].reason.find("consumer 2 is not running"), std::string::npos);
    netmiscSetLending(ConsumerSpooler, {}); // the lending table is not held by the stopped task
}

} // namespace

// A NetWare queue job whose file cannot be read on is cancelled, not ended:
// the consumer never takes the part it has for a whole job.
TEST_F(PumpTest, ANetWareJobWhoseReadFailsIsCancelled)
{
    startJob(pumpNetWareQueue(), {{"%!PS\n1 2 add\n"}, {"3 4 add\n"}, {"", false, true}});
    Log log = consume(rodaMsgQ, rodaBufferPool);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), "new");
    EXPECT_EQ(log.back(), "cancel"); // ahead of the data still queued: never an end of job
    EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 0);
    EXPECT_EQ(reads_, 3);
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(jobWord_ >> 16, JobNetWare);
    // A failed first read ends the job before any consumer is asked.
    next_ = 0;
    startJob(pumpNetWareQueue(), {{"", false, true}});
    log = consume(rodaMsgQ, rodaBufferPool);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(result_, -1);
}

} // namespace jobPumpTest
