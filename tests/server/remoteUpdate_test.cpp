// The remote software update: an "UPDT" job through the real job pump and
// update task onto the disk, a cancelled update, and one update at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "interp/os/diskBudget.h"
#include "platform/memPart.h"
#include "server/jobPump.h"
#include "server/netmisc.h"
#include "server/remoteUpdate.h"
#include "pumpScript.h"
#include "support/osDiskFixture.h"
#include "support/stepClock.h"

namespace remoteUpdateTest {
namespace {

using Read = ScriptRead;

class UpdateTest : public OsDiskFixture {
protected:
    void SetUp() override
    {
        OsDiskFixture::SetUp();
        // The test runs below the update task (100), which then works
        // whenever the test waits.
        taskPrioritySet(0, 150);
        ASSERT_EQ(remoteUpdateInit(), 0);
        backChannel_ = msgQCreate(50, kTaskMsgLength, MSG_Q_FIFO);
        notify_ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    }
    void TearDown() override
    {
        remoteUpdateEnd();
        OsDiskFixture::TearDown();
    }

    // Runs a framed TCP job of the scripted reads through the pump on its
    // own task until it returns.
    int runJob(std::vector<Read> script, const JobPumpProtocol& protocol = pumpTcp(true))
    {
        return ScriptedJob().run(std::move(script), 0, backChannel_, protocol);
    }

    // The back channel's messages: "" for an empty WriteData.
    std::vector<std::string> backChannel()
    {
        std::vector<std::string> out;
        TaskMsg m;
        while (msgQReceive(backChannel_, &m, sizeof m, NO_WAIT) != ERROR) {
            EXPECT_EQ(m.type, WriteData);
            out.push_back(m.b ? "text" : "");
        }
        return out;
    }

    // The notices so far, in type order (they are sent urgent, so their
    // order in the queue is not the order they were sent).
    std::vector<std::int32_t> notices()
    {
        std::vector<std::int32_t> out;
        TaskMsg m;
        while (msgQReceive(notify_, &m, sizeof m, NO_WAIT) != ERROR)
            out.push_back(m.type);
        std::sort(out.begin(), out.end());
        return out;
    }

    void drainNotices(int n)
    {
        drainUntil([&] { return msgQNumMsgs(notify_) >= n; });
    }

    static std::string header() { return std::string(kServiceMagic) + "abcdUPDT" + std::string(28, 'h'); }

    MsgQId backChannel_ = 0;
    MsgQId notify_ = 0;
};

TEST_F(UpdateTest, AJobOfThreeDocumentsBecomesOneUpdateFile)
{
    const std::string big(5000, 'b'); // more than one pool buffer
    EXPECT_EQ(runJob({{header() + "first;", true}, {big, false}, {"second;", true}, {"third", true}}), 0);
    EXPECT_EQ(hostText("update.bin"), "first;" + big + "second;third");
    // Each document's break and the job's end send an empty answer.
    std::vector<std::string> back = backChannel();
    EXPECT_EQ(back, std::vector<std::string>(back.size(), ""));
    EXPECT_GE(back.size(), 4u);
    // The next update starts its file afresh.
    EXPECT_EQ(runJob({{header() + "again", true}}), 0);
    EXPECT_EQ(hostText("update.bin"), "again");
}

// With no room on the disk beside the room promised to jobs taken, an
// update whose data stream in is cancelled and leaves no file; one taken
// whole before its client was answered (an LPD job, the room for this copy
// promised then) is written.
// The update after one cancelled so runs as ever.
TEST_F(UpdateTest, AnUpdateTakenWholeIsWrittenWhereAStreamedOneFindsNoRoom)
{
    ASSERT_EQ(S_ForceBrainAvailUpdate(), 0);
    const long long promised = static_cast<long long>(S_GetBrainDiskSpace()) * 1024;
    S_DiskPromise(promised);
    EXPECT_EQ(runJob({{header() + "streamed", true}}), 0);
    EXPECT_FALSE(std::filesystem::exists(host("update.bin")));
    EXPECT_EQ(runJob({{header() + "held", true}}, pumpTcp(false)), 0);
    EXPECT_EQ(hostText("update.bin"), "held");
    S_DiskPromise(-promised);
    EXPECT_EQ(runJob({{header() + "streamed", true}}), 0);
    EXPECT_EQ(hostText("update.bin"), "streamed");
    backChannel();
}

TEST_F(UpdateTest, ACancelledUpdateLeavesNoFile)
{
    MsgQId q = 0;
    BufferPool* pool = nullptr;
    ASSERT_EQ(remoteUpdateGetResource(&q, &pool), 0);
    S_TaskMsgNewJob(q, notify_, 0, jobWord(JobTcpIp, 0));
    char* b = S_GetBuffer(pool);
    ASSERT_NE(b, nullptr);
    std::memcpy(b, "part", 4);
    S_SetBufferFull(pool, b);
    S_TaskMsgReadData(q, b, 4);
    drainUntil([&] { return S_IsBufferFull(pool, b) != 1; });
    EXPECT_TRUE(std::filesystem::exists(host("update.bin")));
    S_TaskMsgCancel(q, notify_);
    drainNotices(2);
    drainUntil([] { return taskNameToId("rmup") == ERROR; });
    EXPECT_FALSE(std::filesystem::exists(host("update.bin")));
    EXPECT_EQ(notices(), (std::vector<std::int32_t>{NotifyNewJob, NotifyCancel}));
    EXPECT_NE(S_IsBufferFull(pool, b), 1) << "the data buffer went back to the pool";
    EXPECT_EQ(taskNameToId("rmup"), ERROR) << "the update task ended";
    remoteUpdateFreeResource();
}

TEST_F(UpdateTest, ASecondUpdateWaitsUntilTheFirstIsFreed)
{
    MsgQId q = 0;
    BufferPool* pool = nullptr;
    ASSERT_EQ(remoteUpdateGetResource(&q, &pool), 0);
    volatile bool secondGot = false;
    taskSpawn("second", 90, VX_FP_TASK, 0, [&] {
        MsgQId q2 = 0;
        BufferPool* p2 = nullptr;
        if (remoteUpdateGetResource(&q2, &p2) == 0)
            secondGot = true;
    });
    kernelClockStep(100);
    EXPECT_FALSE(secondGot);
    // The first job ends; its loan ends after its end-of-job answer.
    S_TaskMsgNewJob(q, notify_, 0, jobWord(JobTcpIp, 0));
    S_TaskMsgEndOfJob(q, notify_);
    drainNotices(2);
    EXPECT_EQ(notices(), (std::vector<std::int32_t>{NotifyNewJob, NotifyEndOfJob}));
    remoteUpdateFreeResource();
    drainUntil([&] { return secondGot; });
    EXPECT_TRUE(secondGot);
    // The second job's task is waiting for its messages: end it.
    S_TaskMsgNewJob(q, notify_, 0, jobWord(JobTcpIp, 0));
    S_TaskMsgEndOfJob(q, notify_);
    drainNotices(2);
    remoteUpdateFreeResource();
}

// The making of the update's resources holds no lock while it may give the
// processor away: a task suspended in it (it ran out of memory, on a system
// partition set to suspend such a task) leaves the next update free to
// make them.
class UpdateResourcesTest : public KernelTest {
protected:
    void TearDown() override
    {
        for (void* b : taken_)
            sysFree(b);
        memPartOptionsSet(memSysPartId(), memPartOptionsDefault);
        KernelTest::TearDown();
    }

    // All of the system partition but a few bytes.
    void takeTheMemory()
    {
        for (std::size_t size = std::size_t(1) << 30; size >= 64; size /= 2)
            while (void* b = sysMalloc(size))
                taken_.push_back(b);
    }
    void giveTheMemoryBack()
    {
        for (void* b : taken_)
            sysFree(b);
        taken_.clear();
    }

private:
    std::vector<void*> taken_;
};

TEST_F(UpdateResourcesTest, ATaskSuspendedMakingThemHoldsNothingTheNextUpdateNeeds)
{
    remoteUpdateEnd();
    takeTheMemory();
    ASSERT_EQ(memPartOptionsSet(memSysPartId(), memPartOptionsDefault | MEM_ALLOC_ERROR_SUSPEND), OK);
    taskSpawn("first", 90, VX_FP_TASK, 0, [] { remoteUpdateInit(); });
    ASSERT_EQ(fatals().size(), 1u);
    ASSERT_EQ(memPartOptionsSet(memSysPartId(), memPartOptionsDefault), OK);
    giveTheMemoryBack();
    // The next one makes them; on a thread of its own, so that a wait that
    // never ends (the lock held by the suspended task) ends the test only.
    auto made = std::make_shared<std::atomic<int>>(1);
    std::thread([made] { *made = remoteUpdateInit(); }).detach();
    ASSERT_TRUE(waitOnHostFor([&] { return *made != 1; })) << "the update's resources cannot be made";
    EXPECT_EQ(*made, 0);
    remoteUpdateEnd();
}

} // namespace
} // namespace remoteUpdateTest
