// Interpreter co-threads, the millisecond clock services and one
// interpreter-wide setting word.
//
// Co-threads are host threads of which exactly one runs at a time.  Control
// passes only by an explicit switch: post the target's event, then wait on
// one's own.  The interpreter's own thread is co-thread 1 (event 1); at most
// one more exists at a time (event 2), on an interpreter thread "rodat%d"
// that the OS layer makes.  Co-threads are destroyed in the reverse order of
// their creation, so event numbers are handed out again and the OS layer's
// thread slot is reused.
#pragma once

#include <cstdint>

#include "interp/os/osLayer.h"

// Fatal ids of this module.
constexpr std::uint32_t kFatalCoThreadInitTwice = 0x24000B01u;
constexpr std::uint32_t kFatalCoThreadSpawn = 0x24000B02u;     // the OS layer refused to destroy a thread
constexpr std::uint32_t kFatalCoThreadReturned = 0x24000B03u;  // a start procedure returned
constexpr std::uint32_t kFatalCoThreadSwitchNull = 0x24000B04u;
constexpr std::uint32_t kFatalCoThreadDestroy = 0x24000B05u;   // current, or not the newest
constexpr std::uint32_t kFatalCoThreadNotInit = 0x24000B06u;

struct CoThread;
using CoThreadBody = void (*)();
// Called on the new co-thread the first time it is switched to, with the
// co-thread that switched to it and its body.  Never returns.
using CoThreadStart = void (*)(CoThread* switcher, CoThreadBody body);

// Zeroed heap memory.
struct CoThread {
    OsThreadHandle handle;
    CoThreadBody body;
    CoThreadStart start;
    std::uint16_t event;
    std::uint8_t retiring; // being destroyed: its host thread leaves when woken
    std::uint8_t lost;     // stopped for good by a fatal condition: it never answers again
};

constexpr int kCoThreadMax = 2;

// The interpreter's sizes for thread stacks and for the buffers in which a
// context's output is collected.
int os_getstacksize(int requested);
int os_outbufsize();

// Once only: remembers the extra stack bytes and makes the calling thread
// co-thread 1.  The stack size and flag are taken for the record.
void coThreadsInit(int stackSize, int extraStack, int flag);
// A new co-thread waiting to be switched to; null when none can be had
// (the limit of two co-threads, no memory, or no host thread).
CoThread* coThreadCreate(CoThreadStart start, CoThreadBody body, int stackSize);
// Makes target current and waits until some co-thread switches back here;
// answers target.
CoThread* coThreadSwitch(CoThread* target);
// Destroys a co-thread that is not running; it must be the newest.  A lost
// one's thread is deleted where it stopped.
void coThreadDestroy(CoThread* record);
// Whether the co-thread was lost: a fatal condition stopped its thread for
// good.  The co-thread that last switched to it then has the processor
// back, its switch answering the lost one.
bool coThreadLost(const CoThread* record);

CoThread* coThreadCurrent();
// The co-thread that last switched to the current one.
CoThread* coThreadSwitcher();
// The host thread of the newest context co-thread (the interpreter thread id
// reported to the host), or null.
OsThreadHandle coThreadLatestHandle();

// Forgets every co-thread (their records are not freed).  For tests and a
// new instance.
void coThreadsReset();

// ---- Clock and sleep (milliseconds of os_clock) ---------------------------------------

std::int32_t clockDeadline(std::int32_t ms);
bool clockPassed(std::int32_t deadline);
// 500 ms or more sleep whole seconds (rounded); less is a busy wait.
void clockSleep(std::int32_t ms);
void clockSleepForExport(std::int32_t ms);

// Stores value unless it is -1; answers the previous value of the
// interpreter-wide word (the job timeout of the parameter handlers).
std::int32_t settingExchange(std::int32_t value);
