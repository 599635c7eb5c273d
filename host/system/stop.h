// The controller's stop on a signal (SIGINT or SIGTERM), run by the root
// task from its wait on the host, so that a task that keeps the processor
// does not hold it up.  Its times are ticks of the board's clock, which in
// the program follow the host's time.
//
// It works off the jobs taken first: the controller takes no new job (the
// listeners and the despooler take none, the LPD server refuses
// connections, an AppleTalk connection that has sent no data is closed),
// and the jobs taken print (an LPD client's job is taken once lpr was
// answered).  That ends when they have printed, when a page waits for
// paper (nobody loads paper into a controller being stopped), after
// kStopWorkOffTicks, or at a second signal.
//
// Then it ends the jobs whose sheets have all come out, so that the next
// start does not print them again: the engine starts no new print run and
// ends the one at work after the sheet on its way, and the stop waits until
// every sheet that came out is written and logged and the job log has ended
// the jobs it finished (their queue entries gone).  That wait has no bound
// of its own: it lasts as long as the sheet on its way and the writing of
// the last pages take.  A job stopped part-way stays taken and goes back to
// the head of its queue at the next start.
//
// A second signal, whenever it comes, ends the stop within
// kStopAtOnceTicks: what is not ended by then is not.
#pragma once

#include <functional>

#include "platform/kernel.h"

constexpr int kStopWorkOffTicks = 120 * kTicksPerSecond;
constexpr int kStopAtOnceTicks = kTicksPerSecond / 2;
// A stop task that has not had the processor by then is given up (a task
// that never lets it go).
constexpr int kStopTaskStartTicks = 5 * kTicksPerSecond;

// Waits on the host for a second signal, about a tick at most: its number,
// or 0 when none came.  The program waits for the signals there; a test
// steps the clock.
using StopSignalWait = std::function<int()>;

// The first part, from the root task's wait: 0 when it ended by itself
// (printed, a paper wait, the bound), or the second signal's number.
// Nothing to do (0) before the controller is online.
int stopWorkOffJobsTaken(const char* program, const StopSignalWait& signal);
// The second part, from the root task's wait; second is the signal that
// already came (0 none).  The second signal's number, or 0.
int stopEndPrintedJobs(const char* program, const StopSignalWait& signal, int second);
// Both in turn: the second signal's number, or 0.
int controllerStop(const char* program, const StopSignalWait& signal);
