#include "host/interp/rodaClient.h"

#include <atomic>

#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/messages.h"

MsgQId rodaMsgCancelQ = 0;
std::intptr_t gCancelMsgQ = 0;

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
