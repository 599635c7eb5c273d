// The parallel port's listener over a scripted port: each job goes through
// the job pump to a consumer the test plays, the port is closed after every
// job, a job nobody takes is read to its end, and off line holds the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "board/centPort.h"
#include "host/interp/rodaClient.h"
#include "host/service/rodaResource.h"
#include "host/service/bufferLib.h"
#include "host/service/diskFixture.h"
#include "host/service/messages.h"
#include "server/hearCent.h"
#include "server/hearTcp.h"
#include "server/jobPump.h"
#include "server/netmisc.h"
#include "server/orvNetwork.h"
#include "support/stepClock.h"
#include "tests/server/consumerPlay.h"

namespace hearCentTest {
namespace {

// The scripted port: jobs of reads, each read's bytes and whether it ends
// the job; what the listener did to it.
struct Port {
    // The front job is the current one. Reads take pieces off it, and an emptied job stays at the
    // front, reading as end of file, until portClose drops it.
    std::deque<std::vector<std::string>> jobs; // each read of a job, in order
    std::vector<std::string> calls;
    // Set by portCheck and cleared by portClose, so that a close with no job begun does not throw
    // away a job still waiting.
    bool jobOpen = false;
    int initTimeout = -1, initIgnore = -1;
};
// The port's entries are plain functions without a context argument, so they reach the running
// test's script through this pointer, which SetUp sets before the listener starts.
Port* gPort = nullptr;

int portInit(int timeout, int ignore)
{
    gPort->initTimeout = timeout;
    gPort->initIgnore = ignore;
    return 0;
}

int portCheck()
{
    // Blocks the listener until the test scripts a job; the delay gives other tasks their turn.
    // The call is logged only after the wait, so an idle listener leaves no trace in calls.
    while (gPort->jobs.empty())
        taskDelay(1);
    gPort->jobOpen = true;
    gPort->calls.push_back("check");
    return 0;
}

int portRead(char* buffer, int* length, int* eof)
{
    *eof = 0;
    std::vector<std::string>& job = gPort->jobs.front();
    // The end of a job is a read of its own with length 0, after the last piece: a job of two
    // pieces takes three reads.
    if (job.empty()) {
        *length = 0;
        *eof = 1;
        gPort->calls.push_back("eof");
        return 0;
    }
    std::string piece = job.front();
    job.erase(job.begin());
    // The piece is already off the job, so bytes beyond the caller's length would be lost; a
    // scripted piece must fit the listener's buffer.
    int n = std::min<int>(*length, int(piece.size()));
    std::memcpy(buffer, piece.data(), std::size_t(n));
    *length = n;
    gPort->calls.push_back("read " + std::to_string(n));
    return 0;
}

int portClose()
{
    // The job leaves the script here whatever was left unread, which is why the tests wait for
    // jobs to be empty to know that the last close has come.
    if (gPort->jobOpen && !gPort->jobs.empty())
        gPort->jobs.pop_front();
    gPort->jobOpen = false;
    gPort->calls.push_back("close");
    return 0;
}

void portWait() { gPort->calls.push_back("wait"); }
int portOnline()
{
    gPort->calls.push_back("online");
    return 0;
}
int portOffline()
{
    gPort->calls.push_back("offline");
    return 0;
}
void portErrorRaise() { gPort->calls.push_back("error"); }
void portErrorClear() { gPort->calls.push_back("error cleared"); }

const CentPort kScripted = {portInit, portCheck, portRead, portClose, portWait,
                            portOnline, portOffline, portErrorRaise, portErrorClear};

MsgQId gConsumerQ = 0;
BufferPool* gPool = nullptr;

// Stands in for rodaGetResource, so the pump's messages and buffers go to the queue and pool the
// test reads. The fixture keeps both, so giveBack has nothing to do.
int lend(MsgQId* q, BufferPool** pool)
{
    *q = gConsumerQ;
    *pool = gPool;
    return 0;
}
void giveBack() {}

class HearCent : public SystemDictTest {
protected:
    // The first test expects these values at portInit: a timeout of 15, and 0 for the No of
    // IGNOREEOF.
    void prepareDisk() override { put("initdict", "CTIMEOUT=15\nIGNOREEOF=No\nENABLE_PARALLEL=Yes\n"); }

    void SetUp() override
    {
        SystemDictTest::SetUp();
        gPort = &port_;
        centSetPort(&kScripted);
        hearReset();
        hearCentReset();
        gConsumerQ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
        gPool = S_GetBufferPool(4);
        netmiscSetLending(ConsumerInterpreter, {lend, giveBack});
        online_ = semBCreate(SEM_Q_FIFO, SEM_FULL);
        HearController c;
        c.online = online_;
        hearSetController(c);
        // Spawned last, since the listener uses the port, the lent queue and pool and the
        // controller's semaphore set up above.
        taskSpawn("hearc", 90, VX_FP_TASK, 10000, [] { hear_CENT_main(0); });
        settle();
    }

    void TearDown() override
    {
        centSetPort(nullptr);
        netmiscSetLending(ConsumerInterpreter, {rodaGetResource, rodaFreeResource});
        hearReset();
        // The listener's task never runs again after the next kernel start.
        S_FreeBufferPool(gPool);
        gPool = nullptr;
        SystemDictTest::TearDown();
    }

    // Plays the consumer until it has seen n ends of jobs.
    std::vector<std::string> consume(int jobs)
    {
        std::vector<std::string> log;
        int ends = 0;
        stepClockUntil(
            [&] {
                TaskMsg m;
                // The count is tested before the receive, so messages of a job after the last one
                // wanted stay in the queue for a later call.
                while (ends < jobs && msgQReceive(gConsumerQ, &m, sizeof m, NO_WAIT) != ERROR) {
                    log.push_back(playConsumer(m, gPool));
                    ends += m.type == EndOfJob;
                }
                return ends == jobs;
            },
            3000);
        // If the time runs out first, the log is returned short and the caller's comparison fails
        // instead of hanging.
        return log;
    }

    Port port_;
    SemId online_ = 0;
};

TEST_F(HearCent, EachJobIsOneDocumentAndThePortIsClosedAfterIt)
{
    port_.jobs.push_back({"%!PS\n", "showpage\n"});
    port_.jobs.push_back({"%!PS\n"});
    std::vector<std::string> log = consume(2);
    EXPECT_EQ(port_.initTimeout, 15);
    EXPECT_EQ(port_.initIgnore, 0);
    // The two reads of 5 and 9 bytes reach the consumer as a single piece of data.
    EXPECT_EQ(log, (std::vector<std::string>{"new", "data:%!PS\nshowpage\n", "end of document", "break",
                                             "end of document", "eoj", "new", "data:%!PS\n", "end of document",
                                             "break", "end of document", "eoj"}));
    // The end of job message does not show that the port has been closed, so wait for the close
    // before comparing the calls.
    stepClockUntil([&] { return port_.jobs.empty(); }, 100);
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"check", "read 5", "read 9", "eof", "close", "check", "read 5",
                                                     "eof", "close"}));
}

TEST_F(HearCent, AJobThePumpRefusesIsReadToItsEnd)
{
    // A status request is not answered on the parallel port: the rest of
    // that job must not become the next job.
    std::string first = "%!ORV-PAPSTATUS\n" + std::string(kPumpBlockSize - 16, ' ');
    // The request line is 16 bytes, and the spaces fill it up to one pump block of 4096. The reads
    // of 5 and 9 that follow can therefore come only from reading the refused job to its end.
    port_.jobs.push_back({first, "rest\n", "and more\n"});
    port_.jobs.push_back({"%!PS\nnext\n"});
    // Only one end of job is awaited, as the refused job sends the consumer nothing.
    std::vector<std::string> log = consume(1);
    EXPECT_EQ(log, (std::vector<std::string>{"new", "data:%!PS\nnext\n", "end of document", "break",
                                             "end of document", "eoj"}));
    stepClockUntil([&] { return port_.jobs.empty(); }, 100);
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"check", "read 4096", "read 5", "read 9", "eof", "close", "check",
                                                     "read 10", "eof", "close"}));
}

TEST_F(HearCent, OffLineHoldsThePortUntilOnLine)
{
    std::atomic<bool> off{false};
    // Going off line runs in a task of its own, so the test can keep stepping the clock until the
    // call returns.
    taskSpawn("tOffline", 95, 0, 10000, [&] {
        orvNetworkOffline();
        off = true;
    });
    ASSERT_TRUE(stepClockUntil([&] { return bool(off); }, 100));
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"wait", "offline"}));
    port_.jobs.push_back({"%!PS\n"});
    // The condition never holds, so this simply lets the time pass; a listener still running would
    // log a check and reads for the new job.
    stepClockUntil([] { return false; }, 200);
    EXPECT_EQ(port_.calls.size(), 2u) << "the suspended listener takes no job";
    orvNetworkOnline();
    std::vector<std::string> log = consume(1);
    EXPECT_EQ(log.size(), 6u) << "the job after going on line";
    // Only the presence of the call is checked, not its place among the calls for the job.
    EXPECT_NE(std::find(port_.calls.begin(), port_.calls.end(), "online"), port_.calls.end());
}

} // namespace
} // namespace hearCentTest
