#include "server/consumerTask.h"

#include <string>

#include "host/service/dictLib.h"
#include "host/service/messages.h"

namespace {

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
    if (!sync || !started || !count) {
        for (SemId s : {sync, started, count})
            if (s)
                semDelete(s);
        return -1;
    }
    if (t.init)
        t.init();
    t.started = started;
    t.slots = count;
    t.sync = sync;
    return 0;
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
}
