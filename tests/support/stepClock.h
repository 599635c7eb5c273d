// Lets the tasks work, stepping the kernel's clock a tick at a time, until
// an event the test waits for.  The ticks pass only while no task waits on
// the host (a file call): meanwhile the clock stands still and the test
// waits, so a test's bound in ticks holds however slow or busy the host is.
// The caller is a task (the test's own).
#pragma once

#include <chrono>
#include <thread>

#include "platform/kernel.h"
#include "platform/kernelHostWaits.h"

// A guard against a hang: a few minutes of the host's time, never reached
// by a test that passes.  A test waits for the event; the guard only ends a
// wait that would otherwise never end.
constexpr std::chrono::minutes kHangGuardTime{5};
class HangGuard {
public:
    bool expired() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + kHangGuardTime;
};

// Steps until done() holds; false when it still does not after maxTicks
// ticks, or after minutes of the host's time spent waiting on the host (a
// guard against a hang only, never reached by a test that passes).  Before
// each look the test gives way: by default to the tasks of its own priority
// and to those back from the host (a test that should let less urgent
// tasks run too passes a pause on the host).
inline void giveWayToEquals() { taskDelay(0); }

template <class Done, class GiveWay = void (*)()>
bool stepClockUntil(Done done, int maxTicks, GiveWay giveWay = giveWayToEquals)
{
    const HangGuard guard;
    int ticks = 0;
    for (;;) {
        giveWay();
        if (done())
            return true;
        if (kernelTasksOnHost() > 0) {
            if (guard.expired())
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (ticks++ == maxTicks)
            return false;
        kernelClockStep(1);
    }
}

// The same for a test whose ticks come as from the board's timer: the test's
// task waits on the host while a host thread announces each tick, and the
// other tasks run meanwhile.  A tick comes only while no other task waits on
// the host.  maxTicks < 0: steps exactly -maxTicks ticks, done() unasked.
template <class Done>
bool tickAsTimerUntil(Done done, int maxTicks)
{
    const HangGuard guard;
    const bool counted = maxTicks < 0;
    const int limit = counted ? -maxTicks : maxTicks;
    int ticks = 0;
    for (;;) {
        if (!counted && done())
            return true;
        HostWait away;
        if (kernelTasksOnHost() > (kernelInTask() ? 1 : 0)) {
            if (guard.expired())
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (ticks++ == limit)
            return counted;
        std::thread([] { kernelClockStep(1); }).join();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Waits for an event that tasks bring about on the host (the test's task
// waits on the host meanwhile, so they run); false only when minutes pass
// without it (a guard against a hang).
template <class Done>
bool waitOnHostFor(Done done)
{
    const HangGuard guard;
    while (!done()) {
        if (guard.expired())
            return done();
        HostWait away;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
