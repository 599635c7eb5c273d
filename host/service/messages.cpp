#include "host/service/messages.h"

#include "host/service/rodaResource.h"

namespace {

int send(MsgQId queue, const TaskMsg& msg, int priority)
{
    if (msgQSend(queue, &msg, kTaskMsgLength, WAIT_FOREVER, priority) != OK)
        kernelFatal("task message send refused");
    return 0;
}

TaskMsg make(std::int32_t type, std::uintptr_t a = 0, std::uintptr_t b = 0, std::int32_t c = 0)
{
    TaskMsg m;
    m.type = type;
    m.a = a;
    m.b = b;
    m.c = c;
    return m;
}

} // namespace

int S_TaskMsgNewJob(MsgQId queue, MsgQId notifyQueue, MsgQId backQueue, std::int32_t word)
{
    return send(queue, make(NewJob, msgWord(notifyQueue), msgWord(backQueue), word), MSG_PRI_NORMAL);
}

int S_TaskMsgReadData(MsgQId queue, void* buffer, std::int32_t length)
{
    return send(queue, make(ReadData, 0, reinterpret_cast<std::uintptr_t>(buffer), length), MSG_PRI_NORMAL);
}

int S_TaskMsgReadDataCut(MsgQId queue, void* buffer, std::int32_t length)
{
    return send(queue, make(ReadData, kReadDataCut, reinterpret_cast<std::uintptr_t>(buffer), length), MSG_PRI_NORMAL);
}

int S_TaskMsgPushData(MsgQId queue, void* buffer, std::int32_t length)
{
    return send(queue, make(ReadData, 0, reinterpret_cast<std::uintptr_t>(buffer), length), MSG_PRI_URGENT);
}

int S_TaskMsgWriteData(MsgQId queue, char* text, std::int32_t length)
{
    if (!queue)
        return 0;
    return send(queue, make(WriteData, 0, reinterpret_cast<std::uintptr_t>(text), length), MSG_PRI_NORMAL);
}

int S_TaskMsgEndOfJob(MsgQId queue, MsgQId notifyQueue)
{
    return send(queue, make(EndOfJob, msgWord(notifyQueue)), MSG_PRI_NORMAL);
}

int S_TaskMsgSendBreak(MsgQId queue) { return send(queue, make(SendBreak), MSG_PRI_NORMAL); }

int S_TaskMsgCancel(MsgQId queue, MsgQId notifyQueue)
{
    TaskMsg m = make(Cancel, msgWord(notifyQueue));
    // A job task that holds the interpreter always leaves a copy where the
    // interpreter task looks for it between buffers.
    TaskId owner = GetRODAOwnerTaskId();
    if (owner != 0 && owner == taskIdSelf())
        send(rodaMsgCancelQ, m, MSG_PRI_URGENT);
    return send(queue, m, MSG_PRI_URGENT);
}

// An answer to a job task that has ended meanwhile (its queue is gone: it
// took another answer, or a late copy of a cancel named it) has nobody to
// reach; it is dropped, and its sender goes on.
static int notify(MsgQId queue, std::int32_t type)
{
    TaskMsg m = make(type);
    if (msgQSend(queue, &m, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_URGENT) == OK)
        return 0;
    if (errnoGet() == S_objLib_OBJ_ID_ERROR || errnoGet() == S_objLib_OBJ_DELETED)
        return ERROR;
    kernelFatal("task message send refused");
    return ERROR;
}

int S_TaskMsgNotifyNewJob(MsgQId queue) { return notify(queue, NotifyNewJob); }
int S_TaskMsgNotifyEndOfJob(MsgQId queue) { return notify(queue, NotifyEndOfJob); }
int S_TaskMsgNotifyCancel(MsgQId queue) { return notify(queue, NotifyCancel); }

bool OwnSteps::take(MsgQId queue, TaskMsg* m)
{
    if (msgQReceive(queue, m, sizeof *m, NO_WAIT) != ERROR)
        return true;
    if (steps_.empty())
        return false;
    *m = make(steps_.front());
    steps_.pop_front();
    return true;
}

int OwnSteps::receive(MsgQId queue, TaskMsg* m, int wait)
{
    if (take(queue, m))
        return kTaskMsgLength;
    return msgQReceive(queue, m, sizeof *m, wait);
}
