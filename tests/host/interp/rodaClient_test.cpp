// The front panel's cancel: the job at the engine, the interpreter's job,
// or both when they are the same job; one cancel at a time.
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/messages.h"
#include "host/system/statusFixture.h"

namespace {

class CancelTest : public StatusTest {
protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        jobQueue_ = msgQCreate(5, kTaskMsgLength, MSG_Q_FIFO);
        rodaMsgCancelQ = msgQCreate(2, kTaskMsgLength, MSG_Q_FIFO);
        // A job task that owns the interpreter: its own queue in its
        // gCancelMsgQ.
        MsgQId q = jobQueue_;
        owner_ = taskSpawn("tJob", 100, 0, 5000, [q] {
            taskVarAdd(taskIdSelf(), &gCancelMsgQ);
            gCancelMsgQ = static_cast<std::intptr_t>(q);
            taskSuspend(0);
        });
        taskDelay(0);
        SetRODAOwnerTaskId(owner_);
    }
    void TearDown() override
    {
        SetRODAOwnerTaskId(0);
        rodaMsgCancelQ = 0;
        StatusTest::TearDown();
    }

    // The types of the messages waiting on the job task's queue.
    std::vector<int> jobMessages()
    {
        std::vector<int> types;
        TaskMsg m;
        while (msgQReceive(jobQueue_, &m, sizeof m, NO_WAIT) == kTaskMsgLength)
            types.push_back(m.type);
        return types;
    }

    MsgQId jobQueue_ = 0;
    TaskId owner_ = 0;
};

TEST_F(CancelTest, NothingToCancelLeavesNoCancelPending)
{
    SetRODAOwnerTaskId(0);
    EXPECT_EQ(S_CancelPrint(), -1);
    EXPECT_EQ(S_GetCanceledJobId(), -1);
    EXPECT_TRUE(jobMessages().empty());

    // A job task that holds the interpreter before its job has an id still
    // gets the cancel.
    SetRODAOwnerTaskId(owner_);
    EXPECT_EQ(S_CancelPrint(), -1);
    EXPECT_EQ(S_GetCanceledJobId(), -1);
    EXPECT_EQ(jobMessages(), (std::vector<int>{Cancel}));
}

TEST_F(CancelTest, EngineJobAloneIsCancelledAtTheEngineOnly)
{
    engineStandInSetCurrentJob(4);
    BaseDictWriteJobId(5);
    EXPECT_EQ(S_CancelPrint(), 4);
    EXPECT_EQ(S_GetCanceledJobId(), 4);
    EXPECT_TRUE(jobMessages().empty()) << "the interpreter's job 5 goes on";

    EXPECT_EQ(S_CancelPrint(), -1) << "a cancel is still in progress";
    EXPECT_EQ(engineStandIn().cancels.size(), 1u);
    S_ResetCanceledJobId();
    EXPECT_EQ(S_CancelPrint(), 4);
}

TEST_F(CancelTest, SameJobIsCancelledAtTheEngineAndTheInterpreter)
{
    engineStandInSetCurrentJob(5);
    BaseDictWriteJobId(5);
    EXPECT_EQ(S_CancelPrint(), 5);
    EXPECT_EQ(jobMessages(), (std::vector<int>{Cancel}));
    EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 0) << "only the owner itself leaves a copy there";
}

TEST_F(CancelTest, InterpreterJobAloneIsCancelledThere)
{
    BaseDictWriteJobId(6);
    EXPECT_EQ(S_CancelPrint(), 6);
    EXPECT_EQ(jobMessages(), (std::vector<int>{Cancel}));
}

TEST_F(CancelTest, CancelRipWithoutOwnerOrVariableDoesNothing)
{
    SetRODAOwnerTaskId(0);
    S_CancelRip();
    SetRODAOwnerTaskId(taskIdSelf()); // the test task has no gCancelMsgQ of its own
    S_CancelRip();
    EXPECT_TRUE(jobMessages().empty());
}

} // namespace
