#include "host/interp/rodaClient.h"

#include <atomic>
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

// Keeps a Cancel taken off the cancel queue: the job is cancelled.
void keepCancel(const TaskMsg& m)
{
    std::printf("RODA recvd cancel msg\n");
    MsgQId q = msgQueue(m.a);
    rodaCancelNotifyMsgQ = q;
    if (pendingCount < kPendingCancels)
        pendingCancels[pendingCount++] = q;
    else if (q)
        S_TaskMsgNotifyCancel(q); // cannot be kept: answered at once
    rodaSetCancelFlag();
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
    TaskMsg m;
    if (msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT) == ERROR || m.type != Cancel)
        return 0;
    keepCancel(m);
    video_CompressCancel(rodaGetJobId(), rodaMsgCancelQ);
    rodaWaitNotification(rodaMsgCancelQ, NotifyCancel);
    return 1;
}

int rodaTakeCancels()
{
    int taken = 0;
    TaskMsg m;
    while (rodaMsgCancelQ && msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT) != ERROR) {
        if (m.type == Cancel) {
            keepCancel(m);
            ++taken;
        }
    }
    return taken;
}

void rodaNotifyCancel()
{
    for (int i = 0; i < pendingCount; ++i)
        if (pendingCancels[i])
            S_TaskMsgNotifyCancel(pendingCancels[i]);
    pendingCount = 0;
    rodaCancelNotifyMsgQ = 0;
}

void rodaCompressEndOfJob()
{
    if (ACSFrameMode())
        return;
    video_CompressEndOfJob(rodaMsgCancelQ);
    rodaWaitNotification(rodaMsgCancelQ, NotifyEndOfJob);
}
