#include "host/interp/rodaClient.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>

#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"

std::intptr_t gCancelMsgQ = 0;
MsgQId RODA_Output_msgQ = 0;
MsgQId rodaCancelNotifyMsgQ = 0;

namespace {
// Cancels taken off rodaMsgCancelQ and not answered yet, each by the queue
// its word a names (0 for none); every one gets NotifyCancel once.
constexpr int kPendingCancels = 8;
MsgQId pendingCancels[kPendingCancels];
int pendingCount = 0;

// The queues of the job tasks whose jobs were answered at their end, the
// latest last: a Cancel naming one of them came after its job had ended (a
// copy its job task sent while the interpreter finished it) and cancels
// nothing, least of all the job after it.
constexpr int kAnsweredQueues = 8;
MsgQId answeredQueues[kAnsweredQueues];
int answeredNext = 0;

bool answered(MsgQId q)
{
    return q && std::find(std::begin(answeredQueues), std::end(answeredQueues), q) != std::end(answeredQueues);
}

// Keeps a Cancel taken off the cancel queue: the job is cancelled.  One of
// an ended job is dropped: false.
bool keepCancel(const TaskMsg& m)
{
    MsgQId q = msgQueue(m.a);
    if (answered(q)) {
        std::printf("RODA: a cancel of an ended job dropped\n");
        return false;
    }
    std::printf("RODA recvd cancel msg\n");
    rodaCancelNotifyMsgQ = q;
    if (pendingCount < kPendingCancels)
        pendingCancels[pendingCount++] = q;
    else if (q)
        S_TaskMsgNotifyCancel(q); // cannot be kept: answered at once
    rodaSetCancelFlag();
    return true;
}
std::atomic<int> gl_canceledJobId{-1};
} // namespace

void S_CancelRip()
{
    TaskId owner = GetRODAOwnerTaskId();
    if (owner == 0)
        return;
    std::intptr_t queue = taskVarGet(owner, &gCancelMsgQ);
    if (queue == ERROR || queue == 0)
        return;
    S_TaskMsgCancel(msgQueue(static_cast<std::uintptr_t>(queue)), 0);
}

int S_CancelPrint()
{
    if (gl_canceledJobId != -1)
        return -1;
    int printing = video_Cancel(-1);
    int ripping = rodaGetJobId();
    int cancelled = printing;
    if (printing == ripping || (printing == -1 && ripping != -1)) {
        cancelled = ripping;
        S_CancelRip();
    }
    gl_canceledJobId = cancelled;
    return cancelled;
}

int S_CancelJob(int job)
{
    if (job < 0)
        return -1;
    bool ripping = rodaGetJobId() == job;
    int engine = video_RemoveJob(job);
    // An engine that cannot remove a job's pages cancels its current job.
    if (engine < 0 && video_GetCurrentJobId() == job) {
        video_Cancel(job);
        engine = 1;
    }
    if (!ripping && engine < 0)
        return -1;
    if (ripping)
        S_CancelRip();
    return engine > 0 ? engine : 0;
}

int S_GetCanceledJobId() { return gl_canceledJobId; }
void S_ResetCanceledJobId() { gl_canceledJobId = -1; }

int rodaWriteData(char* text, std::int32_t length)
{
    if (RODA_Output_msgQ)
        S_TaskMsgWriteData(RODA_Output_msgQ, text, length);
    return 0;
}

void rodaWaitNotification(MsgQId queue, std::int32_t type)
{
    for (;;) {
        TaskMsg m;
        if (msgQReceive(queue, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            kernelFatal("RODA: waiting for a notification failed");
            continue;
        }
        if (m.type == type)
            return;
        // A Cancel met while waiting is not lost: the job ends cancelled.
        if (queue == rodaMsgCancelQ && m.type == Cancel)
            keepCancel(m);
    }
}

int rodaCheckCancel()
{
    if (!rodaMsgCancelQ)
        return 0;
    // Whatever else waits there (a late answer, a cancel of an ended job)
    // goes, so that the queue has room for the next cancel.
    TaskMsg m;
    do {
        if (msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT) == ERROR)
            return 0;
    } while (m.type != Cancel || !keepCancel(m));
    video_CompressCancel(rodaGetJobId(), rodaMsgCancelQ);
    rodaWaitNotification(rodaMsgCancelQ, NotifyCancel);
    return 1;
}

int rodaTakeCancels()
{
    int taken = 0;
    TaskMsg m;
    while (rodaMsgCancelQ && msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT) != ERROR) {
        if (m.type == Cancel && keepCancel(m))
            ++taken;
    }
    return taken;
}

void rodaNotifyCancel()
{
    for (int i = 0; i < pendingCount; ++i)
        if (pendingCancels[i]) {
            S_TaskMsgNotifyCancel(pendingCancels[i]);
            rodaJobAnswered(pendingCancels[i]);
        }
    pendingCount = 0;
    rodaCancelNotifyMsgQ = 0;
}

bool rodaAnsweredJob(MsgQId queue) { return answered(queue); }

void rodaJobAnswered(MsgQId queue)
{
    if (!queue || answered(queue))
        return;
    answeredQueues[answeredNext] = queue;
    answeredNext = (answeredNext + 1) % kAnsweredQueues;
}

void rodaJobBegins(MsgQId queue)
{
    // The cancels of ended jobs still waiting go first: one naming this
    // job's queue, if its task serves job after job, was its last job's.
    TaskMsg m;
    int n = rodaMsgCancelQ ? msgQNumMsgs(rodaMsgCancelQ) : 0;
    for (int i = 0; i < n && msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT) != ERROR; ++i)
        if (m.type != Cancel || !answered(msgQueue(m.a)))
            msgQSend(rodaMsgCancelQ, &m, sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    // A job that names no queue may come from any task: none is known
    // as ended any more.
    for (MsgQId& q : answeredQueues)
        if (q == queue || !queue)
            q = 0;
}

void rodaCompressEndOfJob()
{
    if (ACSFrameMode())
        return;
    video_CompressEndOfJob(rodaMsgCancelQ);
    rodaWaitNotification(rodaMsgCancelQ, NotifyEndOfJob);
}
