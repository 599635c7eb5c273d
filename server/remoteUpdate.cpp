#include "server/remoteUpdate.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "host/service/files.h"
#include "host/service/messages.h"
#include "platform/ios.h"

namespace {

std::mutex initMutex;
MsgQId updateQueue = 0;
BufferPool* updatePool = nullptr;
SemId admission = 0;

// Deletes what is made of the update's resources, with initMutex not held:
// a deletion wakes a waiting task, which may run at once and take the lock
// itself.
void deleteResources(BufferPool* pool, MsgQId queue, SemId sem)
{
    if (pool)
        S_FreeBufferPool(pool);
    if (queue)
        msgQDelete(queue);
    if (sem)
        semDelete(sem);
}

} // namespace

int remoteUpdateInit()
{
    {
        std::lock_guard<std::mutex> lk(initMutex);
        if (updatePool && updateQueue && admission)
            return 0;
    }
    // Made outside the lock, then kept where none is yet: the making may
    // give the processor away (a pool made in part is deleted again; a task
    // that exhausts memory is suspended), and a task that gives the
    // processor away holding a host mutex stops every task that then wants
    // it.  What another task made meanwhile is kept, the spare deleted.
    BufferPool* pool = S_GetBufferPool(kUpdatePoolBuffers);
    MsgQId queue = msgQCreate(kUpdateQueueLength, kTaskMsgLength, MSG_Q_FIFO);
    SemId sem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    bool made;
    {
        std::lock_guard<std::mutex> lk(initMutex);
        if (!updatePool)
            std::swap(updatePool, pool);
        if (!updateQueue)
            std::swap(updateQueue, queue);
        if (!admission)
            std::swap(admission, sem);
        made = updatePool && updateQueue && admission;
    }
    deleteResources(pool, queue, sem);
    return made ? 0 : -1;
}

void remoteUpdateEnd()
{
    BufferPool* pool;
    MsgQId queue;
    SemId sem;
    {
        std::lock_guard<std::mutex> lk(initMutex);
        pool = updatePool;
        queue = updateQueue;
        sem = admission;
        updatePool = nullptr;
        updateQueue = 0;
        admission = 0;
    }
    deleteResources(pool, queue, sem);
}

int remoteUpdateGetResource(MsgQId* queue, BufferPool** pool)
{
    if (remoteUpdateInit() != 0)
        return -1;
    semTake(admission, WAIT_FOREVER);
    // What the last update's sender sent after its task ended (a Cancel
    // that crossed the task's end of job) is no message of this update's.
    for (TaskMsg m; msgQReceive(updateQueue, &m, sizeof m, NO_WAIT) != ERROR;)
        if (m.type == ReadData && m.b)
            S_SetBufferEmpty(updatePool, reinterpret_cast<char*>(m.b));
    if (taskSpawn("rmup", 100, VX_FP_TASK, 10000, [] { remoteUpdateMain(); }) == ERROR) {
        semGive(admission);
        return -1;
    }
    *queue = updateQueue;
    *pool = updatePool;
    return 0;
}

void remoteUpdateFreeResource()
{
    if (admission)
        semGive(admission);
}

void remoteUpdateMain()
{
    MsgQId notify = 0;
    MsgQId back = 0;
    int fd = -1;
    bool cancelAsked = false;
    bool held = false;
    for (;;) {
        TaskMsg m;
        if (msgQReceive(updateQueue, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            std::fputs("RODA:Receive message failed\n", stdout);
            std::fflush(stdout);
            return;
        }
        switch (m.type) {
        case NewJob:
            notify = msgQueue(m.a);
            back = msgQueue(m.b);
            // An update received whole had the room for this copy set aside.
            held = jobWordHeld(m.c);
            fd = ios::open(kUpdateFile, ios::RDWR | ios::CREAT | ios::TRUNC, 0644);
            if (notify)
                S_TaskMsgNotifyNewJob(notify);
            if (fd < 0) {
                // Nothing can be stored: the job is cancelled, not hung.
                std::printf("Software update: cannot create %s\n", kUpdateFile);
                std::fflush(stdout);
                if (notify && !cancelAsked)
                    S_TaskMsgCancel(notify, updateQueue);
                cancelAsked = true;
            }
            break;
        case ReadData: {
            auto* data = reinterpret_cast<char*>(m.b);
            if (!data)
                break;
            if (!cancelAsked && fd >= 0 && (held || S_CheckDiskSpace() == 0)) {
                if (m.c > 0 && ios::write(fd, data, m.c) != m.c && notify) {
                    S_TaskMsgCancel(notify, updateQueue);
                    cancelAsked = true;
                }
            } else if (!cancelAsked && notify) {
                S_TaskMsgCancel(notify, updateQueue);
                cancelAsked = true;
            }
            S_SetBufferEmpty(updatePool, data);
            break;
        }
        case SendBreak:
            if (back)
                S_TaskMsgWriteData(back, nullptr, 0);
            break;
        case EndOfJob:
            if (back)
                S_TaskMsgWriteData(back, nullptr, 0);
            if (fd >= 0)
                ios::close(fd);
            if (m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            return;
        case Cancel:
            if (fd >= 0)
                ios::close(fd);
            S_FileDelete(kUpdateFile);
            if (m.a)
                S_TaskMsgNotifyCancel(msgQueue(m.a));
            return;
        default:
            break;
        }
    }
}
