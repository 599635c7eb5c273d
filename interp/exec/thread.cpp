// Interpreter co-threads over the OS layer's threads and events.
#include "interp/exec/thread.h"

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "platform/kernelFatalNotice.h"

namespace {

// The co-threads by event number (index 0 unused).
CoThread* byEvent[kCoThreadMax + 1] = {};
CoThread* current = nullptr;
CoThread* switcher = nullptr;
int nextEvent = 0; // 0 until coThreadsInit
int extraStackBytes = 0;
OsThreadHandle latestHandle = nullptr;

std::int32_t settingWord = 0;

// Unwinds a retired co-thread's host thread out of its last wait, so that
// the thread ends by returning from its entry rather than staying parked in
// the event it waited on.
struct CoThreadLeave {};

// The last word of a co-thread's thread that a fatal condition stops: the
// co-thread that switched to it gets the processor back (as from a switch)
// and finds it lost, instead of waiting for it for ever.
void coThreadLose(int event)
{
    CoThread* self = byEvent[event];
    if (!self || self != current || !switcher || switcher == self)
        return;
    self->lost = 1;
    CoThread* back = switcher;
    switcher = self;
    current = back;
    os_postEvent(back->event);
}

void coThreadEntry(int event)
{
    os_awaitEvent(event);
    CoThread* self = byEvent[event];
    if (!self || self->retiring)
        return; // destroyed before it ever ran
    taskFatalNoticeSet([event] { coThreadLose(event); });
    try {
        current->start(switcher, self->body);
    } catch (const CoThreadLeave&) {
        return;
    }
    CantHappenForExport(kFatalCoThreadReturned);
}

} // namespace

int os_getstacksize(int requested) { return requested; }

int os_outbufsize() { return 256; }

void coThreadsInit(int /*stackSize*/, int extraStack, int /*flag*/)
{
    if (nextEvent != 0)
        CantHappenForExport(kFatalCoThreadInitTwice);
    extraStackBytes = extraStack;
    auto* self = static_cast<CoThread*>(memCallocOrReport(1, sizeof(CoThread)));
    self->handle = os_getThreadID();
    self->event = 1;
    byEvent[1] = self;
    current = self;
    switcher = nullptr;
    nextEvent = 2;
}

CoThread* coThreadCreate(CoThreadStart start, CoThreadBody body, int stackSize)
{
    if (nextEvent == 0)
        CantHappenForExport(kFatalCoThreadNotInit);
    // Beyond the limit the caller (a context being made) fails in an orderly
    // way rather than stopping the interpreter.
    if (nextEvent > kCoThreadMax)
        return nullptr;
    auto* rec = static_cast<CoThread*>(memCalloc(1, sizeof(CoThread)));
    if (!rec)
        return nullptr;
    rec->event = static_cast<std::uint16_t>(nextEvent);
    rec->start = start;
    rec->body = body;
    byEvent[rec->event] = rec;
    int stack = (stackSize + extraStackBytes + 3) & ~3;
    if (os_createThread(coThreadEntry, rec->event, stack, &rec->handle) != 0) {
        byEvent[rec->event] = nullptr;
        memFree(rec);
        return nullptr;
    }
    ++nextEvent;
    latestHandle = rec->handle;
    return rec;
}

CoThread* coThreadSwitch(CoThread* target)
{
    if (!target)
        CantHappenForExport(kFatalCoThreadSwitchNull);
    CoThread* self = current;
    switcher = self;
    current = target;
    os_postEvent(target->event);
    os_awaitEvent(self->event);
    if (self->retiring)
        throw CoThreadLeave{};
    return target;
}

void coThreadDestroy(CoThread* record)
{
    if (!record || record == current || record->event + 1 != nextEvent)
        CantHappenForExport(kFatalCoThreadDestroy);
    // Wake the thread so that it leaves its wait and ends; it runs at once
    // when it is more urgent than this one, else when this one gives way.
    // A lost one waits on nothing and never runs again: it is deleted where
    // it stopped, and its event stays empty for the next co-thread.
    record->retiring = 1;
    if (!record->lost) {
        if (record->handle && *record->handle != 0) {
            int priority = 0;
            if (taskPriorityGet(0, &priority) == OK)
                taskPrioritySet(*record->handle, priority);
        }
        os_postEvent(record->event);
        taskDelay(0);
    }
    if (os_destroyThread(record->handle) != 0)
        CantHappenForExport(kFatalCoThreadSpawn);
    byEvent[record->event] = nullptr;
    --nextEvent;
    memFree(record);
}

bool coThreadLost(const CoThread* record) { return record && record->lost; }

CoThread* coThreadCurrent() { return current; }
CoThread* coThreadSwitcher() { return switcher; }
OsThreadHandle coThreadLatestHandle() { return latestHandle; }

void coThreadsReset()
{
    for (CoThread*& c : byEvent)
        c = nullptr;
    current = nullptr;
    switcher = nullptr;
    nextEvent = 0;
    extraStackBytes = 0;
    latestHandle = nullptr;
    settingWord = 0;
}

// ---- Clock and sleep ------------------------------------------------------------------

std::int32_t clockDeadline(std::int32_t ms)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(os_clock()) + static_cast<std::uint32_t>(ms));
}

bool clockPassed(std::int32_t deadline)
{
    auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(os_clock()) -
                                          static_cast<std::uint32_t>(deadline));
    return diff >= 0;
}

void clockSleep(std::int32_t ms)
{
    if (ms >= 500) {
        os_sleep(static_cast<int>((std::int64_t(ms) + 500) / 1000));
        return;
    }
    std::int32_t deadline = clockDeadline(ms);
    while (!clockPassed(deadline)) {
    }
}

void clockSleepForExport(std::int32_t ms) { clockSleep(ms); }

std::int32_t settingExchange(std::int32_t value)
{
    std::int32_t previous = settingWord;
    if (value != -1)
        settingWord = value;
    return previous;
}
