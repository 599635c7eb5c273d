#include "host/interp/rodaClient.h"

#include <atomic>
#include <cstdio>

#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/messages.h"
#include "output/compress.h"

MsgQId rodaMsgCancelQ = 0;
std::intptr_t gCancelMsgQ = 0;
MsgQId RODA_Output_msgQ = 0;
MsgQId rodaCancelNotifyMsgQ = 0;

namespace {
TaskId gOwner = 0;
std::atomic<int> gl_canceledJobId{-1};
} // namespace

TaskId GetRODAOwnerTaskId() { return gOwner; }
void SetRODAOwnerTaskId(TaskId owner) { gOwner = owner; }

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
    }
}

int rodaCheckCancel()
{
    if (!rodaMsgCancelQ)
        return 0;
    TaskMsg m;
    if (msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT) == ERROR || m.type != Cancel)
        return 0;
    std::printf("RODA recvd cancel msg\n");
    rodaCancelNotifyMsgQ = msgQueue(m.a);
    compressCancel(rodaGetJobId(), rodaMsgCancelQ);
    rodaWaitNotification(rodaMsgCancelQ, NotifyCancel);
    return 1;
}
