// The front panel's cancel: the job at the engine, the interpreter's job,
// or both when they are the same job; one cancel at a time.
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/interp/rodaJob.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "host/system/statusFixture.h"

namespace rodaClientTest {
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
        forgetEndedJobs();
    }
    void TearDown() override
    {
        forgetEndedJobs();
        SetRODAOwnerTaskId(0);
        rodaMsgCancelQ = 0;
        StatusTest::TearDown();
    }

    // The client remembers the queues of the jobs it answered for the
    // process's life, while every test's kernel hands out the same queue
    // ids again: a test's queue must not count as an ended job's because
    // a test before it answered a queue of that id.
    static void forgetEndedJobs()
    {
        rodaJobBegins(0);
        rodaResetCancelFlag();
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
    engine_.setCurrentJob(4);
    BaseDictWriteJobId(5);
    EXPECT_EQ(S_CancelPrint(), 4);
    EXPECT_EQ(S_GetCanceledJobId(), 4);
    EXPECT_TRUE(jobMessages().empty()) << "the interpreter's job 5 goes on";

    EXPECT_EQ(S_CancelPrint(), -1) << "a cancel is still in progress";
    EXPECT_EQ(engine_.record().cancels.size(), 1u);
    S_ResetCanceledJobId();
    EXPECT_EQ(S_CancelPrint(), 4);
}

TEST_F(CancelTest, SameJobIsCancelledAtTheEngineAndTheInterpreter)
{
    engine_.setCurrentJob(5);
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

// Every Cancel the interpreter task takes off its cancel queue is answered
// once, also one met while it waits for the compression task at a job's end.
TEST_F(CancelTest, EveryCancelTakenIsAnsweredOnce)
{
    MsgQId notify = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    auto cancelFor = [](MsgQId q) {
        TaskMsg m;
        m.type = Cancel;
        m.a = msgWord(q);
        return m;
    };
    auto notifications = [notify] {
        int n = 0;
        TaskMsg m;
        while (msgQReceive(notify, &m, sizeof m, NO_WAIT) != ERROR) {
            EXPECT_EQ(m.type, NotifyCancel);
            ++n;
        }
        return n;
    };
    rodaResetCancelFlag();

    // Between buffers: the compression task drops the job, then one answer.
    TaskMsg m = cancelFor(notify);
    msgQSend(rodaMsgCancelQ, &m, sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    EXPECT_EQ(rodaCheckCancel(), 1);
    EXPECT_EQ(rodaIsCancelled(), 1);
    rodaNotifyCancel();
    EXPECT_EQ(notifications(), 1);
    rodaNotifyCancel();
    EXPECT_EQ(notifications(), 0) << "answered once only";
    rodaResetCancelFlag();
    rodaJobBegins(notify); // the task's next job

    // One met while waiting for the compression task's end-of-job reply.
    msgQSend(rodaMsgCancelQ, &m, sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    TaskMsg reply;
    reply.type = NotifyEndOfJob;
    msgQSend(rodaMsgCancelQ, &reply, sizeof reply, NO_WAIT, MSG_PRI_NORMAL);
    rodaWaitNotification(rodaMsgCancelQ, NotifyEndOfJob);
    EXPECT_EQ(rodaIsCancelled(), 1) << "the job ends cancelled";
    EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 0);
    // And one still queued when the job's messages are flushed; one naming
    // no queue is taken and needs no answer.
    msgQSend(rodaMsgCancelQ, &m, sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    TaskMsg silent = cancelFor(0);
    msgQSend(rodaMsgCancelQ, &silent, sizeof silent, NO_WAIT, MSG_PRI_NORMAL);
    EXPECT_EQ(rodaTakeCancels(), 2);
    EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 0);
    rodaNotifyCancel();
    EXPECT_EQ(notifications(), 2);
    rodaResetCancelFlag();
    msgQDelete(notify);
}

// A copy of a cancel that its job task sent while the interpreter finished
// the job (answered already) cancels nothing: not the job after it, and
// its task, gone, is not answered again.
TEST_F(CancelTest, ACancelOfAnEndedJobCancelsNoOtherJob)
{
    MsgQId ended = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    MsgQId next = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    TaskMsg late;
    late.type = Cancel;
    late.a = msgWord(ended);
    rodaResetCancelFlag();
    for (bool cancelled : {false, true}) {
        // The job at work, answered at its end, by its end or its cancel.
        rodaJobBegins(ended);
        if (cancelled) {
            msgQSend(rodaMsgCancelQ, &late, sizeof late, NO_WAIT, MSG_PRI_NORMAL);
            ASSERT_EQ(rodaTakeCancels(), 1);
            rodaNotifyCancel();
            rodaResetCancelFlag();
        } else {
            rodaJobAnswered(ended);
        }
        TaskMsg m;
        while (msgQReceive(ended, &m, sizeof m, NO_WAIT) != ERROR) {
        }
        // Two late copies wait; the next job begins (between buffers, at
        // its end): neither cancels it, and the queue has room again.
        msgQSend(rodaMsgCancelQ, &late, sizeof late, NO_WAIT, MSG_PRI_NORMAL);
        msgQSend(rodaMsgCancelQ, &late, sizeof late, NO_WAIT, MSG_PRI_NORMAL);
        EXPECT_EQ(rodaCheckCancel(), 0);
        EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 0);
        msgQSend(rodaMsgCancelQ, &late, sizeof late, NO_WAIT, MSG_PRI_NORMAL);
        EXPECT_EQ(rodaTakeCancels(), 0);
        msgQSend(rodaMsgCancelQ, &late, sizeof late, NO_WAIT, MSG_PRI_NORMAL);
        rodaJobBegins(next);
        EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 0);
        EXPECT_EQ(rodaIsCancelled(), 0) << (cancelled ? "after a cancelled job" : "after a job that ended");
        rodaNotifyCancel();
        EXPECT_EQ(msgQNumMsgs(ended), 0) << "the ended job's task is not answered again";
        // The next job's own cancel still cancels it.
        TaskMsg own = late;
        own.a = msgWord(next);
        msgQSend(rodaMsgCancelQ, &own, sizeof own, NO_WAIT, MSG_PRI_NORMAL);
        EXPECT_EQ(rodaTakeCancels(), 1);
        rodaNotifyCancel();
        EXPECT_EQ(msgQNumMsgs(next), 1);
        msgQReceive(next, &m, sizeof m, NO_WAIT);
        rodaResetCancelFlag();
        rodaJobBegins(next); // its task serves the next job too
    }
    // An answer to a job task that has ended is dropped, its sender goes on.
    msgQDelete(ended);
    EXPECT_EQ(S_TaskMsgNotifyCancel(ended), ERROR);
    EXPECT_TRUE(fatals().empty());
    msgQDelete(next);
}

} // namespace
} // namespace rodaClientTest
