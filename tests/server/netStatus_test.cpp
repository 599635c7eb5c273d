// The network status task: reports travel on its queue and change the
// texts it publishes to the PAP servers and answers to in-band requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/service/jobis.h"
#include "platform/kernel.h"
#include "server/netStatus.h"
#include "support/kernelFixture.h"

namespace netStatusTest {
namespace {

// Checks the status task from outside: a test sends reports, lets the spawned task catch up with
// settle(), then reads the results. info() returns the text given on request, while take() returns
// the texts published to the servers since the last take(). The recorder appends those texts to
// one shared vector, so a test that creates servers first calls take() to drop their opening texts
// before it counts later ones.
std::vector<std::string> published;
void recordPublication(int reference, const char* text)
{
    published.push_back(std::to_string(reference) + " " + text);
}

class NetStatusTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        netStatusReset();
        netStatusCallsClear();
        published.clear();
        // The publisher is in place before the task is spawned, so a text published at its start
        // would be recorded too.
        netStatusSetPublisher(recordPublication);
        ready_ = false;
        taskSpawn("status", 100, VX_FP_TASK, 4096, [] { netstatusmain([] { ready_ = true; }); });
        settle();
        ASSERT_TRUE(ready_);
    }
    void TearDown() override
    {
        netStatusReset();
        KernelTest::TearDown();
    }
    static std::string info()
    {
        settle();
        char buf[256];
        netStatusInfo(buf, sizeof buf);
        return buf;
    }
    static std::vector<std::string> take()
    {
        settle();
        std::vector<std::string> out;
        out.swap(published);
        return out;
    }
    // Static, so that the captureless lambdas given to taskSpawn and netstatusmain can set it
    // without an object. It outlives a test, which is why SetUp clears it before spawning.
    static inline bool ready_ = false;
};

TEST_F(NetStatusTest, EventsJobAndDocumentMakeTheDirectText)
{
    netStatusCreateQ(0, 10);
    EXPECT_EQ(take(), (std::vector<std::string>{"10 status: idle"}));
    netStatusEvents("printing");
    netStatusJob("report");
    netStatusDoc("page one");
    EXPECT_EQ(info(), "status: printing; job: report; document: page one");
    // Each report publishes the whole text built up so far, not just the part that changed, so
    // three reports give three growing texts.
    EXPECT_EQ(take(), (std::vector<std::string>{"10 status: printing", "10 status: printing; job: report",
                                                "10 status: printing; job: report; document: page one"}));
    // The status word comes out in lower case, so "IDLE" and "idle" make the same text and the
    // pair publishes once.
    netStatusEvents("IDLE");
    netStatusEvents("idle"); // no change, nothing published
    EXPECT_EQ(info(), "status: idle; job: report; document: page one");
    EXPECT_EQ(take().size(), 1u);

    // A 70-character job name keeps its first 49.
    netStatusJob(std::string(70, 'j').c_str());
    EXPECT_EQ(info(), "status: idle; job: " + std::string(49, 'j') + "; document: page one");
}

TEST_F(NetStatusTest, AJobWaitingForTheEngineKeepsTheStatusBusyWithItsName)
{
    initJobIsList();
    netStatusEvents("idle");
    netStatusPrinterError("Load B5 paper");
    EXPECT_EQ(info(), "status: idle; Load B5 paper");
    // Interpreted, its page waits for paper.
    jobIsRipping(7, -1);
    NonSpoolJobInfo d;
    std::strcpy(d.user, "ann");
    std::strcpy(d.title, "waiting b5");
    assignNonSpoolJobIsInfo(7, &d);
    jobIsDoneRipping(7);
    // With no names reported, the waiting job fills in: its user appears after "job:" and its
    // title after "document:".
    EXPECT_EQ(info(), "status: busy; Load B5 paper; job: ann; document: waiting b5");
    // The names the interpreter reports for the job it runs stand.
    netStatusJob("bob");
    netStatusDoc("next");
    EXPECT_EQ(info(), "status: busy; Load B5 paper; job: bob; document: next");
    netStatusJob("");
    netStatusDoc("");
    // Cancelled or printed: idle again.
    jobIsDonePrinting(7);
    netStatusPrinterError("");
    EXPECT_EQ(info(), "status: idle");
    initJobIsList();
}

TEST_F(NetStatusTest, PrinterErrorReachesEveryServerAndClears)
{
    netStatusCreateQ(0, 10);
    netStatusCreateQ(1, 11);
    take();
    netStatusPrinterError("paper jam");
    EXPECT_EQ(take(), (std::vector<std::string>{"10 status: idle; paper jam", "11 status: idle; paper jam"}));
    netStatusPrinterError("paper jam"); // the same text: nothing new
    EXPECT_TRUE(take().empty());
    netStatusPrinterError("");
    EXPECT_EQ(take(), (std::vector<std::string>{"10 status: idle", "11 status: idle"}));
    EXPECT_EQ(info(), "status: idle");
}

TEST_F(NetStatusTest, QueuedServerIsBusyFromTheFirstStartToTheLastEnd)
{
    netStatusCreateQ(1, 11);
    take();
    netStatusBusy(11);
    netStatusBusy(11);
    // Starts are counted. The first of the two publishes busy, the first end leaves one start open
    // and publishes nothing, and the second end brings back idle.
    EXPECT_EQ(take(), (std::vector<std::string>{"11 status: busy"}));
    netStatusIdle(11);
    EXPECT_TRUE(take().empty());
    netStatusIdle(11);
    EXPECT_EQ(take(), (std::vector<std::string>{"11 status: idle"}));
    netStatusBusy(99); // nobody's reference: nothing changes
    EXPECT_TRUE(take().empty());
}

TEST_F(NetStatusTest, OfflineShowsInTheTextsUntilOnline)
{
    netStatusCreateQ(0, 10);
    netStatusCreateQ(2, 12);
    take();
    netStatusOffline(10);
    netStatusOffline(12);
    EXPECT_EQ(take(), (std::vector<std::string>{"10 status: offline", "12 status: offline"}));
    EXPECT_EQ(info(), "status: offline");
    netStatusOnline(10);
    netStatusOnline(12);
    EXPECT_EQ(take(), (std::vector<std::string>{"10 status: idle", "12 status: idle"}));
    EXPECT_EQ(info(), "status: idle");
}

TEST_F(NetStatusTest, ReportsBeforeTheTaskRunsApplyAtOnce)
{
    // Drops what SetUp prepared. The text is then read without settle(), so the report has to be
    // in effect when netStatusJob returns.
    netStatusReset();
    netStatusJob("early");
    char buf[64];
    netStatusInfo(buf, sizeof buf);
    EXPECT_STREQ(buf, "status: idle; job: early");
    // A size of 10 leaves room for nine characters and the terminator, so the text is cut after
    // "status: i".
    netStatusInfo(buf, 10);
    EXPECT_STREQ(buf, "status: i");
}

} // namespace
} // namespace netStatusTest
