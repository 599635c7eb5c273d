#include "server/consumerTask.h"

#include <string>

#include "host/service/dictLib.h"
#include "host/service/messages.h"

namespace {

// Makes the lending's semaphores at its first use.  Two borrowers may come
// at once (a framed connection's query beside another's): each kernel call
// of the making may let the other run, so the check and the publishing come
// after the last of them, with none between, and of two makings one is
// kept.  The module's own start-up (t.init) runs under the lending's lock,
// once, before the first task starts.
int globalInit(ConsumerTasks& t)
{
    if (t.sync)
        return 0;
    int slots = 1;
    if (dictReadInt(SYSDICT, t.slotsKey, &slots) != 0 || slots < 1)
        slots = 1;
    SemId sync = semMCreate(SEM_Q_PRIORITY);
    SemId started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SemId count = semCCreate(SEM_Q_FIFO, slots);
    const bool made = sync && started && count;
    if (made && !t.sync) {
        t.started = started;
        t.slots = count;
        t.sync = sync;
        return 0;
    }
    for (SemId s : {sync, started, count})
        if (s)
            semDelete(s);
    return t.sync ? 0 : -1;
}

void dropVars(ConsumerTasks& t)
{
    taskVarDelete(0, t.queueVar);
    taskVarDelete(0, t.poolVar);
    taskVarDelete(0, t.backVar);
}

void taskMain(ConsumerTasks* t)
{
    MsgQId q = msgQCreate(t->queueLength, kTaskMsgLength, MSG_Q_FIFO);
    BufferPool* pool = q ? S_GetBufferPool(t->poolBuffers) : nullptr;
    bool vars = pool && taskVarAdd(0, t->queueVar) == OK && taskVarAdd(0, t->poolVar) == OK &&
                taskVarAdd(0, t->backVar) == OK;
    if (!vars) {
        dropVars(*t);
        if (pool)
            S_FreeBufferPool(pool);
        if (q)
            msgQDelete(q);
        t->errorFlag = 1;
        semGive(t->started);
        return;
    }
    *t->queueVar = static_cast<std::intptr_t>(q);
    *t->poolVar = reinterpret_cast<std::intptr_t>(pool);
    *t->backVar = 0;
    taskDelay(2);
    semGive(t->started);
    t->body(q, pool);
    dropVars(*t);
    msgQDelete(q);
    S_FreeBufferPool(pool);
}

} // namespace

int consumerTaskGet(ConsumerTasks& t, MsgQId* queue, BufferPool** pool)
{
    if (globalInit(t) != 0)
        return -1;
    semTake(t.sync, WAIT_FOREVER);
    if (!t.initialised) {
        if (t.init)
            t.init();
        t.initialised = true;
    }
    if (semTake(t.slots, NO_WAIT) != OK) {
        semGive(t.sync);
        return -1;
    }
    t.errorFlag = 0;
    std::string name = t.namePrefix + std::to_string(t.counter++);
    ConsumerTasks* self = &t;
    TaskId id = taskSpawn(name.c_str(), 100, VX_FP_TASK, 65536, [self] { taskMain(self); });
    if (id != ERROR)
        semTake(t.started, WAIT_FOREVER);
    if (id == ERROR || t.errorFlag) {
        // The task could not start: the job is told busy rather than the
        // borrowing task stopping.
        semGive(t.slots);
        semGive(t.sync);
        return -1;
    }
    *queue = static_cast<MsgQId>(taskVarGet(id, t.queueVar));
    *pool = reinterpret_cast<BufferPool*>(taskVarGet(id, t.poolVar));
    semGive(t.sync);
    return 0;
}

void consumerTaskFree(ConsumerTasks& t)
{
    if (t.slots)
        semGive(t.slots);
}

void consumerTaskReset(ConsumerTasks& t)
{
    for (SemId* s : {&t.sync, &t.started, &t.slots}) {
        if (*s)
            semDelete(*s);
        *s = 0;
    }
    t.errorFlag = 0;
    t.counter = 0;
    t.initialised = false;
}
