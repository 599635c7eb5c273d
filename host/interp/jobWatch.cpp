/*
 * Watches a running job with a kernel watchdog and tick counts. The watchdog routine raises the
 * interpreter's word and re-arms itself; the progress procedure then calls jobWatchCheckTimeout,
 * which asks for the timeout error, and jobWatchEnforce, which ends a job whose grace has run out.
 * Both work on the state jobWatchStart sets, so it must run first, and after jobWatchStop both
 * answer false. A set-up file gets a bound of its own within the same job.
 */
#include "host/interp/jobWatch.h"

#include <atomic>

#include "interp/roda.h"
#include "platform/kernel.h"

namespace {

WdogId watchdog = 0;
std::atomic<std::uint32_t*> watched{nullptr};
std::atomic<bool> running{false};
std::uint32_t startTick = 0;
bool timeoutAsked = false;
bool asked = false;
std::uint32_t askedTick = 0;
// The set-up file's bound.
bool setupRunning = false;
bool setupAsked = false;
bool setupOwnsAsk = false;
std::uint32_t setupStartTick = 0;
std::uint32_t setupBound = 0;

// Runs from the watchdog and arms it for one more period at a time, so a cleared running flag ends
// the chain.
void raise()
{
    std::uint32_t* word = watched.load();
    if (!running.load() || !word)
        return;
    std::atomic_ref<std::uint32_t>(*word).store(1, std::memory_order_relaxed);
    wdStart(watchdog, kJobWatchPeriod, raise);
}

} // namespace

void jobWatchStart(std::uint32_t* word)
{
    if (!watchdog)
        watchdog = wdCreate();
    startTick = tickGet();
    timeoutAsked = false;
    asked = false;
    watched.store(word);
    running.store(true);
    if (watchdog && word)
        wdStart(watchdog, kJobWatchPeriod, raise);
}

void jobWatchStop()
{
    running.store(false);
    if (watchdog)
        wdCancel(watchdog);
}

bool jobWatchRunning() { return running.load(); }

void jobWatchLower(std::uint32_t* word)
{
    if (word)
        std::atomic_ref<std::uint32_t>(*word).store(0, std::memory_order_relaxed);
}

void jobWatchSetupStart(int boundTicks)
{
    setupRunning = true;
    setupAsked = false;
    setupOwnsAsk = false;
    setupStartTick = tickGet();
    setupBound = std::uint32_t(boundTicks > 0 ? boundTicks : 0);
}

bool jobWatchSetupEnd()
{
    setupRunning = false;
    if (setupAsked && setupOwnsAsk)
        asked = false;
    return setupAsked;
}

bool jobWatchCheckTimeout()
{
    if (!running.load())
        return false;
    if (setupRunning && !setupAsked && std::uint32_t(tickGet() - setupStartTick) >= setupBound) {
        // Ended whatever it catches once its grace is over, as a job.
        setupAsked = true;
        // An ask made before the set-up's own belongs to the job, and jobWatchSetupEnd then leaves
        // its grace running.
        setupOwnsAsk = !asked;
        jobWatchAsked();
        RODATimeout();
        return true;
    }
    if (timeoutAsked)
        return false;
    RODAParameter limit{"JobTimeout", 0, 0};
    if (RODAGetParameter("user", &limit) != kRODAOk || limit.kind != 1 || limit.value <= 0)
        return false;
    // The unsigned difference stays right when the tick counter wraps: start 0xFFFFFFF0 and now
    // 0x10 give 32.
    std::uint64_t elapsed = std::uint32_t(tickGet() - startTick);
    if (elapsed < std::uint64_t(limit.value) * std::uint64_t(sysClkRateGet()))
        return false;
    timeoutAsked = true;
    jobWatchAsked();
    RODATimeout();
    return true;
}

void jobWatchAsked()
{
    if (!running.load() || asked)
        return;
    asked = true;
    askedTick = tickGet();
}

bool jobWatchEnforce()
{
    if (!running.load() || !asked || std::uint32_t(tickGet() - askedTick) < std::uint32_t(kJobEndGrace))
        return false;
    RODAEndJob();
    return true;
}
