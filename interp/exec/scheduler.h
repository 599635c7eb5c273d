// The context scheduler.  Runs on co-thread 1 inside the calls that execute
// PostScript: hands host input buffers to a context, takes runnable contexts
// from the run queue, gives each a time slice of engine ticks, switches to
// its co-thread and acts on the reason the context gives when it switches
// back.
//
// Every context that runs a start object has a scheduler block and a
// co-thread of its own.  The scheduler reaches contexts and their streams
// only through the procedures the contexts package and the context streams
// install (SchedulerContextOps, SchedulerStreamOps).
#pragma once

#include <cstdint>

#include "interp/exec/thread.h"

struct ExecContext; // the contexts package's record
struct StreamRecord;

// Fatal ids of this module.
constexpr std::uint32_t kFatalSchedNoContext = 0x24000B11u;    // contextWait without a current context or block
constexpr std::uint32_t kFatalSchedWaitReturn = 0x24000B12u;   // an ended context ran again, or another is current
constexpr std::uint32_t kFatalSchedQueue = 0x24000B13u;        // a queued context without its flag
constexpr std::uint32_t kFatalSchedMakeCurrent = 0x24000B14u;  // a taken context could not be made current
constexpr std::uint32_t kFatalSchedState = 0x24000B15u;        // an unknown state
constexpr std::uint32_t kFatalSchedNoOutput = 0x24000B16u;     // output from a context without a standard output
constexpr std::uint32_t kFatalSchedBufferSize = 0x24000B17u;   // an output buffer of a foreign size
constexpr std::uint32_t kFatalSchedForeignBuffer = 0x24000B18u;
constexpr std::uint32_t kFatalSchedBodyReturned = 0x24000B19u;

// The reasons a context gives when it switches to the scheduler.
enum SchedState : std::int32_t {
    kSchedYield = 0,      // yield, and the engine's switch hook
    kSchedPoll = 1,       // the engine's poll hook: its ticks are used up
    kSchedEnded = 2,
    kSchedWait = 3,       // lock, condition, join
    kSchedWaitInput = 4,
    kSchedOutput = 5,     // output buffer full
    kSchedOutputLast = 6, // output flushed: the buffer goes back
    kSchedHostWait = 7,   // the host's switch-out procedure deals with it
    kSchedLost = 8,       // not given: a fatal condition stopped its co-thread for good
};

// Zeroed heap memory; one per context with a co-thread.
struct SchedBlock {
    ExecContext* next;   // the next context in the run queue
    std::int32_t queued;
    char* outputBuffer;  // lent to the context's output stream, or null
    std::int32_t state;  // the reason given at the last switch back
    // While the context is suspended its own co-thread; while it runs, the
    // co-thread to switch back to.
    CoThread* partner;
    std::int32_t hostWord;
};

// When schedulerRun stops looping.
struct SchedulerStopTest {
    enum Kind {
        Never,          // until no context is runnable
        OneRound,       // after one context ran once
        HostWordsDiffer, // when the scheduler's two host words differ
        Procedure,      // when proc answers non-zero
    };
    Kind kind = Never;
    int (*proc)() = nullptr;
};

using SchedContextDataProc = std::int32_t (*)(ExecContext* context);
using SchedStartOfRunProc = void (*)(const SchedulerStopTest& stop);
using SchedSwitchProc = void (*)(ExecContext* context, std::int32_t hostWord, std::int32_t state);
// Non-zero keeps a context off the run queue.
using SchedReadinessTest = int (*)(std::int32_t hostWord);
// Called when the interpreter is done with a host buffer.
using HostBufferRelease = void (*)(ExecContext* context, void* data, std::int32_t length);
// Takes a context's output: (handle, bytes, count); (handle, null, 0) tells
// that the output ended.
using SchedulerOutputProc = void (*)(std::int32_t handle, char* buffer, std::int32_t count);

struct SchedulerRecord {
    std::int32_t* hostWord1;
    std::int32_t* hostWord2;
    std::uint32_t* clockWord;    // added to the quantum when a slice starts
    std::int32_t* runnableFlag;  // 1 after a round when the run queue is not empty
    SchedContextDataProc contextData;
    SchedStartOfRunProc startOfRun;
    SchedSwitchProc switchIn;
    SchedSwitchProc switchOut;
};

// What the scheduler needs of the contexts package.
struct SchedulerContextOps {
    ExecContext* (*find)(std::int32_t handle) = nullptr;
    std::int32_t (*handle)(ExecContext* context) = nullptr;
    ExecContext* (*current)() = nullptr;
    int (*makeCurrent)(ExecContext* context) = nullptr; // 0 when refused
    bool (*mayRun)(ExecContext* context) = nullptr;     // the exclusivity test
    SchedBlock* (*block)(ExecContext* context) = nullptr;
    bool (*hasOutputStream)(ExecContext* context) = nullptr;
    // Ends the current context (it is the one given).
    void (*end)(ExecContext* context) = nullptr;
    // The current context's resume step after it was switched back in.
    void (*resume)() = nullptr;
};
void schedulerContextOpsSet(const SchedulerContextOps& ops);

// What the scheduler needs of the context streams.
struct SchedulerStreamOps {
    int (*feed)(ExecContext* context, void* data, std::int32_t length) = nullptr;
    int (*outputBufferSet)(ExecContext* context, char* buffer, std::int32_t size) = nullptr;
    int (*outputBufferTake)(ExecContext* context, char** buffer) = nullptr;
    int (*streamsCreate)(StreamRecord** input, StreamRecord** output, HostBufferRelease release,
                         int shared) = nullptr;
};
void schedulerStreamOpsSet(const SchedulerStreamOps& ops);

// Makes the scheduler record; null words take internal defaults.
void schedulerInit(SchedContextDataProc contextData, SchedStartOfRunProc startOfRun, SchedSwitchProc switchIn,
                   SchedSwitchProc switchOut, std::int32_t* hostWord1, std::int32_t* hostWord2,
                   std::uint32_t* clockWord, std::int32_t* runnableFlag);
// Forgets the scheduler (its record, queue, settings and free buffers are
// dropped, not freed).  For tests and a new instance.
void schedulerReset();

void schedulerSetQuantum(std::int32_t n); // clamped to 10 .. 100000000
std::int32_t schedulerQuantum();
void schedulerSetStackSize(std::int32_t n);
void schedulerSetReadinessTest(SchedReadinessTest test);
void schedulerReleaseProcSet(HostBufferRelease release);

// A context's pair of "Ctx" streams with the current release procedure;
// 1, or 0 when they could not be made.
int contextStreamsMake(StreamRecord** input, StreamRecord** output);

std::int32_t schedBlockHostWord(ExecContext* context);
void contextReady(ExecContext* context);
void contextUnready(ExecContext* context);
// A block and a co-thread running body for the context; null when either
// cannot be had.
SchedBlock* schedBlockCreate(CoThreadBody body, ExecContext* context);
// The start procedure of every context co-thread.
void contextThreadStart(CoThread* switcher, CoThreadBody body);
// Gives the processor back to the scheduler with a reason; returns when the
// scheduler switches to this context again.
void contextWait(std::int32_t state);

char* outputBufferGet(std::int32_t size);
void outputBufferPut(char* buffer, std::int32_t size);

// At the end of the running context's quantum: gives other tasks of the
// board their turn, then, when the scheduler would only hand the processor
// straight back (no other context may run, the run's stop test would go on,
// the readiness test allows the context), starts a new quantum in place and
// answers true.  The switch procedures and a stop-test procedure then run on
// the context's own co-thread, with the state of a quantum's end.  False:
// the context must give the processor to the scheduler.
bool schedulerQuantumRenew(ExecContext* context);

// Whether a fatal condition stopped the context's co-thread for good: it is
// run no more, and only schedulerContextDrop ends it.
bool schedulerContextLost(ExecContext* context);
// Ends a lost context without running it: it leaves the run queue, its
// output buffer goes back unread, the context ends as the current one and
// its co-thread's thread is deleted.
void schedulerContextDrop(ExecContext* context);

// Runs contexts: 0, or -1 when the context is unknown or lost or its input
// refused (the buffer is released first), or when a context run was lost:
// the run ends there.  handle 0: no context to feed.
int schedulerRun(SchedulerOutputProc output, std::int32_t handle, void* buffer, std::int32_t length,
                 const SchedulerStopTest& stop);
