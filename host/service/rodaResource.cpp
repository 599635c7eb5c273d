/*
 * Lends the interpreter's job queue and buffer pool to one task at a time. A full binary semaphore
 * stands for the free interpreter, and rodaGetResource tries it without blocking; a task that
 * finds it taken is noted in a ring, whose head is served first. The ring and its two indexes are
 * shared between tasks and guarded by rodaWaitTSem. zuvuDudaravuvo must succeed before tasks ask
 * for the interpreter.
 */
#include "host/service/rodaResource.h"

#include "host/service/messages.h"
#include "host/service/semLock.h"

MsgQId rodaMsgQ = 0;
BufferPool* rodaBufferPool = nullptr;
MsgQId rodaMsgCancelQ = 0;

namespace {

TaskId owner = 0;

SemId rodaResSemaphore = 0;
SemId rodaWaitTSem = 0;
// -1 marks a free entry. All five are written out because an omitted one would start as 0, which
// counts as taken.
TaskId rodaWaitTaskid[kRodaWaitRing] = {-1, -1, -1, -1, -1};
std::uint32_t rodaWaitAsked[kRodaWaitRing] = {}; // tick of each entry's last request
int wtIndex = 0;   // the entry served next
int inwtIndex = 0; // the entry filled next

void clearRing()
{
    for (TaskId& t : rodaWaitTaskid)
        t = -1;
    wtIndex = inwtIndex = 0;
}

} // namespace

TaskId GetRODAOwnerTaskId() { return owner; }
void SetRODAOwnerTaskId(TaskId task) { owner = task; }

// A failure leaves the earlier objects in their globals, where zuvuDudaravuvoEnd finds and deletes
// them.
int zuvuDudaravuvo()
{
    clearRing();
    SetRODAOwnerTaskId(0);
    if (!(rodaBufferPool = S_GetBufferPool(kRodaPoolBuffers)))
        return -1;
    if (!(rodaResSemaphore = semBCreate(SEM_Q_FIFO, SEM_FULL)))
        return -1;
    if (!(rodaMsgQ = msgQCreate(kRodaQueueLength, kTaskMsgLength, MSG_Q_FIFO)))
        return -1;
    if (!(rodaMsgCancelQ = msgQCreate(kRodaCancelQueueLength, kTaskMsgLength, MSG_Q_FIFO)))
        return -1;
    if (!(rodaWaitTSem = semMCreate(SEM_Q_FIFO)))
        return -1;
    return 0;
}

void zuvuDudaravuvoEnd()
{
    S_FreeBufferPool(rodaBufferPool);
    rodaBufferPool = nullptr;
    for (SemId* s : {&rodaResSemaphore, &rodaWaitTSem}) {
        if (*s)
            semDelete(*s);
        *s = 0;
    }
    for (MsgQId* q : {&rodaMsgQ, &rodaMsgCancelQ}) {
        if (*q)
            msgQDelete(*q);
        *q = 0;
    }
    SetRODAOwnerTaskId(0);
    clearRing();
}

int rodaWaitTaskList(TaskId task)
{
    SemLock lk(rodaWaitTSem);
    for (int i = 0; i < kRodaWaitRing; ++i)
        if (rodaWaitTaskid[i] == task) {
            // Asking again keeps the task's place and renews its tick, which holds off
            // rodaDropStaleHead.
            rodaWaitAsked[i] = tickGet();
            return 0;
        }
    if (rodaWaitTaskid[inwtIndex] == -1) {
        rodaWaitTaskid[inwtIndex] = task;
        rodaWaitAsked[inwtIndex] = tickGet();
        inwtIndex = (inwtIndex + 1) % kRodaWaitRing;
    }
    return 0;
}

TaskId rodaGetFirstWaitlist()
{
    SemLock lk(rodaWaitTSem);
    return rodaWaitTaskid[wtIndex];
}

void rodaIncWaitIndex()
{
    SemLock lk(rodaWaitTSem);
    rodaWaitTaskid[wtIndex] = -1;
    wtIndex = (wtIndex + 1) % kRodaWaitRing;
}

bool rodaDropStaleHead()
{
    SemLock lk(rodaWaitTSem);
    TaskId head = rodaWaitTaskid[wtIndex];
    if (head == -1)
        return false;
    // With a last request at tick 500, a live task keeps its place at tick 599 (99 < 100) and
    // loses it at 600. Test and removal share one lock, so the head cannot change between them.
    if (taskIdVerify(head) == OK && tickGet() - rodaWaitAsked[wtIndex] < kRodaWaitSilence)
        return false;
    rodaWaitTaskid[wtIndex] = -1;
    wtIndex = (wtIndex + 1) % kRodaWaitRing;
    return true;
}

int rodaGetResource(MsgQId* queue, BufferPool** pool)
{
    *queue = 0;
    TaskId self = taskIdSelf();
    if (semTake(rodaResSemaphore, NO_WAIT) != OK) {
        rodaWaitTaskList(self);
        return -1;
    }
    TaskId first = rodaGetFirstWaitlist();
    // Runs with the semaphore held, clearing dead or silent heads until the ring is empty, the
    // caller is first, or a live task is.
    while (first != -1 && first != self && rodaDropStaleHead())
        first = rodaGetFirstWaitlist();
    if (first != -1 && first != self) {
        // The semaphore was only borrowed to look at the ring, so it goes back for the task in
        // front.
        semGive(rodaResSemaphore);
        return -1;
    }
    if (first == self)
        rodaIncWaitIndex();
    SetRODAOwnerTaskId(self);
    *queue = rodaMsgQ;
    *pool = rodaBufferPool;
    return 0;
}

void rodaFreeResource()
{
    // The owner is cleared before the semaphore is given; the other way round, this could wipe out
    // the id of the task that takes it next.
    SetRODAOwnerTaskId(0);
    semGive(rodaResSemaphore);
}
