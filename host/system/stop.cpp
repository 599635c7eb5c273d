#include "host/system/stop.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "host/system/startup.h"
#include "host/system/system.h"
#include "output/q415.h"
#include "output/q415Engine.h"
#include "server/hearAtalk.h"
#include "server/hearTcp.h"
#include "server/jobLog.h"
#include "server/jobsAtWork.h"
#include "server/lpd.h"

namespace {

// What a stop task and the root task's wait share; the task may outlive
// the wait (given up), so each holds it.
struct StopTaskState {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<bool> givenUp{false};
    std::atomic<bool> paperWait{false};
    std::atomic<unsigned> waitingFor{0}; // what the last look found at work (kReceived ...)
};

// What a stop still waits for before every job the controller took has
// printed (stillAtWork).
enum AtWorkPart : unsigned {
    kReceived = 1,      // jobs the LPD server received that no job task took
    kBusy = 2,          // the printer busy (a listener, a job task or the despooler at work)
    kJobsAtWork = 4,    // jobs interpreted, waiting for the engine or printing
    kPagesToPrint = 8,  // pages not yet printed and logged
    kJobLogEnds = 16,   // jobs the job log has yet to end
};
constexpr const char* kAtWorkNames[] = {"jobs received and not taken", "the printer busy", "jobs at work",
                                        "pages to print", "job ends to log"};

std::uint32_t ticksSince(std::uint32_t begun) { return tickGet() - begun; }

// What is still at work of the jobs the controller took; none once every
// one has printed: none that the LPD server received waits for its job
// task, no listener or despooler has a job, none is interpreted or waits
// for the engine or prints, every page is printed and logged, and the job
// log has ended every job.  A task's call.
unsigned stillAtWork()
{
    unsigned parts = 0;
    if (lpdJobsNotTaken() != 0)
        parts |= kReceived;
    if (systemGetPrinterBusy())
        parts |= kBusy;
    if (!jobsAtWork().empty())
        parts |= kJobsAtWork;
    if (q415Started && !q415AllPrinted(0))
        parts |= kPagesToPrint;
    if (jobLogEndsPending() != 0)
        parts |= kJobLogEnds;
    return parts;
}

// "jobs at work, pages to print": what the parts name.
std::string namesOf(unsigned parts)
{
    std::string names;
    for (unsigned i = 0; i < std::size(kAtWorkNames); ++i)
        if (parts & (1u << i))
            names += (names.empty() ? "" : ", ") + std::string(kAtWorkNames[i]);
    return names;
}

// Every sheet that came out is written and logged, and the job log has
// ended the jobs whose sheets have all come out.  A task's call.
bool printedJobsEnded() { return (!q415Started || q415PagesLogged(0)) && jobLogEndsPending() == 0; }

} // namespace

int stopWorkOffJobsTaken(const char* program, const StopSignalWait& signal)
{
    if (!startupOnline())
        return 0;
    auto state = std::make_shared<StopTaskState>();
    TaskId t = taskSpawn("tDrain", 1, VX_FP_TASK, 4000, [state] {
        state->started = true;
        hearStopTakingJobs();
        hearAtalkEndSilentConnections();
        while (!state->givenUp) {
            if (q415Started && q415PaperWaitTray() != 0) {
                state->paperWait = true;
                break;
            }
            const unsigned parts = stillAtWork();
            state->waitingFor = parts;
            if (parts == 0)
                break;
            taskDelay(1);
        }
        state->done = true;
    });
    if (t == ERROR)
        return 0;
    std::printf("%s: finishing the jobs taken (%d s at most; a second signal stops at once)\n", program,
                kStopWorkOffTicks / kTicksPerSecond);
    std::fflush(stdout);
    const std::uint32_t begun = tickGet();
    for (;;) {
        if (state->done) {
            double took = double(ticksSince(begun)) / kTicksPerSecond;
            if (state->paperWait)
                std::printf("%s: a page waits for paper: stopping without it after %.1f s\n", program, took);
            else
                std::printf("%s: the jobs taken have printed in %.1f s\n", program, took);
            return 0;
        }
        if (ticksSince(begun) >= std::uint32_t(kStopWorkOffTicks)) {
            state->givenUp = true;
            std::printf("%s: jobs still at work after %d s (%s): stopping without them\n", program,
                        kStopWorkOffTicks / kTicksPerSecond, namesOf(state->waitingFor).c_str());
            return 0;
        }
        if (int sig = signal()) {
            state->givenUp = true;
            std::printf("%s: stopped at once by signal %d\n", program, sig);
            return sig;
        }
    }
}

int stopEndPrintedJobs(const char* program, const StopSignalWait& signal, int second)
{
    auto state = std::make_shared<StopTaskState>();
    TaskId t = taskSpawn("tStop", 1, VX_FP_TASK, 4000, [state] {
        state->started = true;
        if (q415Started)
            VD_Disconnect(0, 0);
        while (!state->givenUp && !printedJobsEnded())
            taskDelay(1);
        state->done = true;
    });
    if (t == ERROR)
        return second;
    const std::uint32_t begun = tickGet();
    std::uint32_t atOnceFrom = begun;
    bool saidWaiting = false;
    for (;;) {
        if (state->done)
            return second;
        if (second && ticksSince(atOnceFrom) >= std::uint32_t(kStopAtOnceTicks)) {
            state->givenUp = true;
            std::printf("%s: stopping without ending the jobs printed\n", program);
            return second;
        }
        if (!state->started && ticksSince(begun) >= std::uint32_t(kStopTaskStartTicks)) {
            state->givenUp = true;
            std::printf("%s: the task ending the jobs printed does not get the processor: stopping without it\n",
                        program);
            return second;
        }
        if (!second && !saidWaiting && ticksSince(begun) >= std::uint32_t(kTicksPerSecond)) {
            saidWaiting = true;
            std::printf("%s: ending the jobs whose sheets have come out (a second signal stops at once)\n", program);
            std::fflush(stdout);
        }
        if (int sig = signal(); sig && !second) {
            second = sig;
            atOnceFrom = tickGet();
            std::printf("%s: stopped at once by signal %d\n", program, sig);
        }
    }
}

int controllerStop(const char* program, const StopSignalWait& signal)
{
    int second = stopWorkOffJobsTaken(program, signal);
    return stopEndPrintedJobs(program, signal, second);
}
