// Interpreter threads, locks and events.
//
// The interpreter runs on its own task and on at most two further threads
// it asks for.  Each of these has a slot; a thread handle is the slot's
// address.  A slot is taken again once its thread is gone, so the
// interpreter can make and destroy context threads for as long as it runs.
#include <atomic>
#include <cstdio>
#include <string>

#include "interp/os/osLayer.h"

int RODAUsePageOverlap = 0;

namespace {

TaskId mainThreadId = 0;
TaskId rodaThreads[kOsThreadSlots] = {};
void* os_taskDataTable[kOsThreadSlots] = {};

// The calling interpreter thread's data word, kept where a read costs
// nothing: a task variable of each interpreter thread, which the kernel
// swaps in and out with the task, so every other task reads null and looks
// itself up.  The error frames reach their chain through it on every
// operator that links one.  A thread that loses its slot without ending (a
// new start of tasking) has its variable cleared.
std::intptr_t dataWordOfRunningThread = 0;

void markSlot(int slot)
{
    if (taskVarAdd(0, &dataWordOfRunningThread) == OK)
        taskVarSet(0, &dataWordOfRunningThread, reinterpret_cast<std::intptr_t>(&os_taskDataTable[slot]));
}

SemId rodaLocks[kOsLockCount] = {};
TaskId rodaLocksTaskId[kOsLockCount] = {};

struct OsEvent {
    MsgQId queue = 0;
    std::atomic<int> waiters{0};
};
OsEvent rodaOSEvents[kOsEventCount];

constexpr int kEventDepth = 5;

std::atomic<std::uint64_t> eventPosts{0};
std::atomic<std::uint64_t> eventWaits{0};

// The slot of the calling task, or -1.
int slotOfCaller()
{
    TaskId self = taskIdSelf();
    if (self == 0)
        return -1;
    for (int i = 0; i < kOsThreadSlots; ++i)
        if (rodaThreads[i] == self)
            return i;
    return -1;
}

bool lockNumberValid(int n) { return n >= 0 && n < kOsLockCount && rodaLocks[n] != 0; }

OsEvent* eventOrSuspend(int n)
{
    n &= 0xFFFF;
    if (n >= kOsEventCount || rodaOSEvents[n].queue == 0) {
        kernelFatal("os: no event " + std::to_string(n));
        return nullptr;
    }
    return &rodaOSEvents[n];
}

} // namespace

int os_createLocks()
{
    for (int i = 0; i < kOsLockCount; ++i) {
        if (rodaLocks[i] != 0)
            semDelete(rodaLocks[i]); // left by an earlier start of the interpreter
        rodaLocks[i] = semMCreate(SEM_Q_FIFO);
        if (rodaLocks[i] == ERROR || rodaLocks[i] == 0) {
            rodaLocks[i] = 0;
            kernelFatal("os_createLocks: cannot make lock " + std::to_string(i));
            return -1;
        }
        rodaLocksTaskId[i] = 0;
    }
    return 0;
}

int os_createEvents()
{
    for (int i = 0; i < kOsEventCount; ++i) {
        OsEvent& e = rodaOSEvents[i];
        e.waiters = 0;
        if (e.queue != 0)
            msgQDelete(e.queue);
        e.queue = msgQCreate(kEventDepth, 1, MSG_Q_FIFO);
        if (e.queue == ERROR || e.queue == 0) {
            e.queue = 0;
            kernelFatal("os_createEvents: cannot make event " + std::to_string(i));
            return -1;
        }
    }
    return 0;
}

int os_enableTasking()
{
    // A new start of the interpreter has no threads of its own yet; those
    // of an earlier start that still run are no interpreter threads now.
    for (int i = 0; i < kOsThreadSlots; ++i) {
        if (rodaThreads[i] != 0 && taskIdVerify(rodaThreads[i]) == OK)
            taskVarSet(rodaThreads[i], &dataWordOfRunningThread, 0);
        rodaThreads[i] = 0;
        if (i > 0)
            os_taskDataTable[i] = nullptr;
    }
    mainThreadId = taskIdSelf();
    rodaThreads[0] = mainThreadId;
    if (mainThreadId != 0)
        markSlot(0);
    return 0;
}

void os_lock(int n)
{
    if (!RODAUsePageOverlap)
        return;
    n &= 0xFFFF;
    if (!lockNumberValid(n)) {
        kernelFatal("os_lock: no lock " + std::to_string(n));
        return;
    }
    if (semTake(rodaLocks[n], WAIT_FOREVER) != OK) {
        kernelFatal("os_lock: cannot take lock " + std::to_string(n));
        return;
    }
    rodaLocksTaskId[n] = taskIdSelf();
}

void os_unlock(int n)
{
    if (!RODAUsePageOverlap)
        return;
    n &= 0xFFFF;
    if (!lockNumberValid(n)) {
        kernelFatal("os_unlock: no lock " + std::to_string(n));
        return;
    }
    if (rodaLocksTaskId[n] != taskIdSelf()) {
        kernelFatal("os_unlock: lock " + std::to_string(n) + " released by a task that does not own it");
        return;
    }
    semGive(rodaLocks[n]);
}

int os_awaitEvent(int n)
{
    OsEvent* e = eventOrSuspend(n);
    if (!e)
        return -1;
    ++e->waiters;
    eventWaits.fetch_add(1, std::memory_order_relaxed);
    char byte = 0;
    msgQReceive(e->queue, &byte, 1, WAIT_FOREVER);
    // One post wakes every task that waited when it came: pass it on while
    // others still wait, the last one keeps it.
    if (--e->waiters > 0)
        msgQSend(e->queue, &byte, 1, WAIT_FOREVER, MSG_PRI_NORMAL);
    return 1;
}

int os_postEvent(int n)
{
    OsEvent* e = eventOrSuspend(n);
    if (!e)
        return -1;
    char byte = 1;
    eventPosts.fetch_add(1, std::memory_order_relaxed);
    msgQSend(e->queue, &byte, 1, WAIT_FOREVER, MSG_PRI_NORMAL);
    return 1;
}

OsEventCounts os_eventCounts()
{
    return {eventPosts.load(std::memory_order_relaxed), eventWaits.load(std::memory_order_relaxed)};
}

int os_createThread(OsThreadEntry entry, int arg, int stackSize, OsThreadHandle* handle)
{
    // A slot whose thread is gone (destroyed, or returned from its entry)
    // is free again.
    int slot = -1;
    for (int i = 1; i < kOsThreadSlots; ++i) {
        if (rodaThreads[i] == 0 || taskIdVerify(rodaThreads[i]) != OK) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        kernelFatal("os_createThread: no free interpreter thread slot");
        return -1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "rodat%d", slot);
    int priority = 0;
    if (taskPriorityGet(0, &priority) != OK) {
        kernelFatal("os_createThread: cannot read the caller's priority");
        return -1;
    }
    if (stackSize < kOsMinThreadStack)
        stackSize = kOsMinThreadStack;
    os_taskDataTable[slot] = nullptr;
    rodaThreads[slot] = 0;
    if (handle)
        *handle = &rodaThreads[slot];
    // The slot is filled before the new task can run, so that it finds
    // itself there even when it is more urgent than its maker.
    TaskId* where = &rodaThreads[slot];
    TaskId tid = taskSpawn(name, priority, VX_FP_TASK, stackSize, [entry, arg, where]() {
        if (*where != taskIdSelf())
            *where = taskIdSelf();
        markSlot(static_cast<int>(where - rodaThreads));
        entry(arg);
    });
    if (tid == ERROR) {
        kernelFatal("os_createThread: cannot spawn " + std::string(name));
        return -1;
    }
    rodaThreads[slot] = tid;
    return 0;
}

int os_destroyThread(OsThreadHandle handle)
{
    if (!handle || handle < &rodaThreads[0] || handle >= &rodaThreads[kOsThreadSlots])
        return -1;
    TaskId tid = *handle;
    if (tid == 0)
        return -1;
    if (taskIdVerify(tid) != OK) {
        // The thread already ended by returning from its entry: it is gone,
        // as asked.
        if (handle != &rodaThreads[0])
            *handle = 0;
        return 0;
    }
    int r = taskDelete(tid);
    if (r == OK && handle != &rodaThreads[0])
        *handle = 0;
    return r == OK ? 0 : -1;
}

OsThreadHandle os_getThreadID()
{
    int slot = slotOfCaller();
    return slot < 0 ? nullptr : &rodaThreads[slot];
}

void** os_TaskDataArea()
{
    if (dataWordOfRunningThread != 0)
        return reinterpret_cast<void**>(dataWordOfRunningThread);
    int slot = slotOfCaller();
    if (slot >= 0)
        return &os_taskDataTable[slot];
    // Without page overlap, any other caller (and the interpreter task
    // before tasking is enabled) shares the interpreter task's word.
    return RODAUsePageOverlap ? nullptr : &os_taskDataTable[0];
}

int os_yieldThread() { return taskDelay(10); }

void os_giveWay()
{
    // One count for every caller: only the interpreter's tasks give way,
    // and one of them runs at a time.
    static unsigned rounds = 0;
    if (++rounds < kOsGiveWayRounds)
        return;
    rounds = 0;
    if (kernelInTask())
        taskDelay(0);
}

void os_threadCleanUp() {}

int os_sleep(int seconds)
{
    taskDelay(seconds > 0 ? seconds * kTicksPerSecond : 0);
    return 0;
}
