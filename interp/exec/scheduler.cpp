// The context scheduler.
#include "interp/exec/scheduler.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/memory/heap.h"
#include "platform/kernel.h"

namespace {

// schedulerSetQuantum clamps to the two limits below, while a quantum of 0 stands for "not chosen
// yet" and becomes this default in schedulerRun.
constexpr std::int32_t kQuantumDefault = 1000;
constexpr std::int32_t kQuantumMin = 10;
constexpr std::int32_t kQuantumMax = 100000000;
constexpr std::int32_t kContextStack = 24000;

// Stays null until schedulerInit. Contexts may be queued before that, which is why contextReady
// and contextUnready test it before they touch the runnable flag.
SchedulerRecord* record = nullptr;
std::int32_t zeroWord = 0;
std::uint32_t zeroClock = 0;
std::int32_t runnableWord = 0;

SchedulerContextOps contextOps;
SchedulerStreamOps streamOps;

// The run queue is linked through the blocks' next fields. Head and tail are both null when it is
// empty, and a context is in it at most once, guarded by its block's queued flag.
ExecContext* queueHead = nullptr;
ExecContext* queueTail = nullptr;
std::int32_t quantum = 0; // 0: the default, taken at the next run
std::int32_t stackSize = kContextStack;
SchedReadinessTest readinessTest = nullptr;
HostBufferRelease releaseProc = nullptr;
// Each free buffer holds the pointer to the next one, so the list needs no memory of its own, but
// a buffer must be at least as large as a pointer.
char* freeOutputBuffers = nullptr; // linked through their first bytes
std::int32_t outputSize = 0;       // the host's output buffer size, fetched once
// The stop test of the innermost schedulerRun in progress, or null.
const SchedulerStopTest* activeStop = nullptr;

void releaseDefault(ExecContext*, void* data, std::int32_t)
{
    if (data)
        memFree(data);
}

HostBufferRelease currentRelease()
{
    if (!releaseProc)
        releaseProc = releaseDefault;
    return releaseProc;
}

// The size is asked for once and then kept, so all pooled buffers have the same length and any
// free one fits any request.
std::int32_t hostOutputSize()
{
    if (outputSize == 0)
        outputSize = os_outbufsize();
    return outputSize;
}

SchedBlock* blockOf(ExecContext* context) { return contextOps.block ? contextOps.block(context) : nullptr; }

// The flag tells whether anything is queued, not whether it may run: a queue whose contexts are
// all refused by mayRun still gives 1. Needs the record to exist.
void setRunnable() { *record->runnableFlag = queueHead != nullptr ? 1 : 0; }

// The test's sense is inverted: 0 from readinessTest lets the context run, and any other value
// holds it back. Without a test there is no restriction.
bool readinessAllows(const SchedBlock* b) { return !readinessTest || readinessTest(b->hostWord) == 0; }

void requeue(ExecContext* context, const SchedBlock* b)
{
    if (readinessAllows(b))
        contextReady(context);
}

// Takes a queued context (whose block is b) out of the run queue.
void unlinkQueued(ExecContext* context, SchedBlock* b, ExecContext* previous)
{
    if (previous)
        blockOf(previous)->next = b->next;
    else
        queueHead = b->next;
    // For the only entry previous is null, so head and tail both become null here.
    if (queueTail == context)
        queueTail = previous;
    b->next = nullptr;
    b->queued = 0;
}

// The first queued context that may run (still queued), or null.
ExecContext* firstRunnable(ExecContext** before)
{
    // Contexts that mayRun refuses are passed over but keep their place. With A, B and C queued
    // and A refused, the result is B with *before set to A, and unlinking B leaves A and C in
    // order. *before is written only on success, so callers set it to null first.
    ExecContext* previous = nullptr;
    for (ExecContext* c = queueHead; c;) {
        SchedBlock* b = blockOf(c);
        if (!b || !b->queued)
            CantHappenForExport(kFatalSchedQueue);
        if (!contextOps.mayRun || contextOps.mayRun(c)) {
            *before = previous;
            return c;
        }
        previous = c;
        c = b->next;
    }
    return nullptr;
}

// The first queued context that may run, unlinked from the queue.
ExecContext* takeRunnable()
{
    ExecContext* previous = nullptr;
    ExecContext* c = firstRunnable(&previous);
    if (c)
        unlinkQueued(c, blockOf(c), previous);
    return c;
}

// Passes what the context wrote to the output procedure.
void deliverOutput(ExecContext* context, SchedBlock* b, SchedulerOutputProc output)
{
    char* buffer = nullptr;
    int count = streamOps.outputBufferTake ? streamOps.outputBufferTake(context, &buffer) : 0;
    // A positive count must come with the very buffer lent to this context, as a foreign one would
    // later enter the pool. The count -2 is passed on as a call with a null buffer and length 0;
    // other counts deliver nothing.
    if (count > 0) {
        if (buffer != b->outputBuffer)
            CantHappenForExport(kFatalSchedForeignBuffer);
        if (output)
            output(contextOps.handle(context), buffer, count);
    } else if (count == -2) {
        if (output)
            output(contextOps.handle(context), nullptr, 0);
    }
}

// The current context ends: out of the run queue, its co-thread destroyed,
// its block freed.
void finishContext(ExecContext* context, SchedBlock* b)
{
    // This looks the block up through the context, so it has to come before contextOps.end. The
    // block itself is freed last.
    contextUnready(context);
    CoThread* thread = b->partner;
    if (contextOps.end)
        contextOps.end(context);
    coThreadDestroy(thread);
    memFree(b);
}

void endContext(ExecContext* context, SchedBlock* b, SchedulerOutputProc output)
{
    // What the context wrote last goes out, and its output stream gives the
    // buffer back: the stream outlives the context (its file may be closed
    // later) and must not wait for a buffer nobody will take.
    if (b->outputBuffer) {
        deliverOutput(context, b, output);
        outputBufferPut(b->outputBuffer, hostOutputSize());
        b->outputBuffer = nullptr;
    }
    finishContext(context, b);
}

// Decides what happens to a context that has just switched back, going by the state it left in its
// block. The context is already off the queue, so a branch that does not queue it leaves it asleep
// until someone calls contextReady.
void actOnState(ExecContext* context, SchedBlock* b, SchedulerOutputProc output)
{
    switch (b->state) {
    case kSchedYield:
    case kSchedPoll:
        requeue(context, b);
        break;
    case kSchedEnded:
        endContext(context, b, output);
        break;
    case kSchedWait:
        // A zero host word keeps the context asleep. Unlike the input wait below, this wait does
        // not ask the readiness test.
        if (b->hostWord != 0)
            contextReady(context);
        break;
    case kSchedWaitInput:
        if (b->hostWord != 0)
            requeue(context, b);
        break;
    case kSchedOutput:
        if (!contextOps.hasOutputStream || !contextOps.hasOutputStream(context))
            CantHappenForExport(kFatalSchedNoOutput);
        // The first time there is no buffer yet, so one is taken from the pool and nothing is
        // delivered. On later rounds the contents go out and the same buffer is handed back to the
        // stream to be filled again.
        requeue(context, b);
        if (b->outputBuffer)
            deliverOutput(context, b, output);
        else
            b->outputBuffer = outputBufferGet(hostOutputSize());
        if (streamOps.outputBufferSet)
            streamOps.outputBufferSet(context, b->outputBuffer, hostOutputSize());
        break;
    case kSchedOutputLast:
        requeue(context, b);
        if (b->outputBuffer) {
            deliverOutput(context, b, output);
            outputBufferPut(b->outputBuffer, hostOutputSize());
            b->outputBuffer = nullptr;
        }
        break;
    // Not queued here whatever the host word says.
    case kSchedHostWait:
        break;
    default:
        CantHappenForExport(kFatalSchedState);
    }
}

// Asked after a round is finished, so a run with a runnable context does at least one round. The
// procedure may also be called from schedulerQuantumRenew, so it can be asked more often than
// contexts are switched.
bool stopNow(const SchedulerStopTest& stop)
{
    switch (stop.kind) {
    case SchedulerStopTest::OneRound:
        return true;
    case SchedulerStopTest::HostWordsDiffer:
        return *record->hostWord1 != *record->hostWord2;
    case SchedulerStopTest::Procedure:
        return stop.proc && stop.proc() != 0;
    case SchedulerStopTest::Never:
        break;
    }
    return false;
}

} // namespace

void schedulerContextOpsSet(const SchedulerContextOps& ops) { contextOps = ops; }
void schedulerStreamOpsSet(const SchedulerStreamOps& ops) { streamOps = ops; }

// Any argument may be null. Without a clock word the clock reads 0, so each tick limit is just the
// quantum, 1000 by default.
void schedulerInit(SchedContextDataProc contextData, SchedStartOfRunProc startOfRun, SchedSwitchProc switchIn,
                   SchedSwitchProc switchOut, std::int32_t* hostWord1, std::int32_t* hostWord2,
                   std::uint32_t* clockWord, std::int32_t* runnableFlag)
{
    record = static_cast<SchedulerRecord*>(memCallocOrReport(1, sizeof(SchedulerRecord)));
    // Without host words both point at one zero word, so they never differ.
    record->hostWord1 = hostWord1 ? hostWord1 : &zeroWord;
    record->hostWord2 = hostWord2 ? hostWord2 : &zeroWord;
    record->clockWord = clockWord ? clockWord : &zeroClock;
    record->runnableFlag = runnableFlag ? runnableFlag : &runnableWord;
    record->contextData = contextData;
    record->startOfRun = startOfRun;
    record->switchIn = switchIn;
    record->switchOut = switchOut;
}

// Puts each of this file's variables back to its starting value, the operation tables included, so
// those must be set again before contexts can be used.
void schedulerReset()
{
    record = nullptr;
    zeroWord = 0;
    zeroClock = 0;
    runnableWord = 0;
    contextOps = SchedulerContextOps{};
    streamOps = SchedulerStreamOps{};
    queueHead = queueTail = nullptr;
    quantum = 0;
    stackSize = kContextStack;
    readinessTest = nullptr;
    releaseProc = nullptr;
    freeOutputBuffers = nullptr;
    outputSize = 0;
    activeStop = nullptr;
}

// Values out of range are clamped: 5 becomes 10. As 0 is clamped too, this cannot bring back the
// default.
void schedulerSetQuantum(std::int32_t n)
{
    quantum = n < kQuantumMin ? kQuantumMin : n > kQuantumMax ? kQuantumMax : n;
}

std::int32_t schedulerQuantum() { return quantum; }
void schedulerSetStackSize(std::int32_t n) { stackSize = n; }
void schedulerSetReadinessTest(SchedReadinessTest test) { readinessTest = test; }
void schedulerReleaseProcSet(HostBufferRelease release) { releaseProc = release; }

int contextStreamsMake(StreamRecord** input, StreamRecord** output)
{
    if (!streamOps.streamsCreate)
        return 0;
    return streamOps.streamsCreate(input, output, currentRelease(), 1);
}

std::int32_t schedBlockHostWord(ExecContext* context)
{
    SchedBlock* b = blockOf(context);
    return b ? b->hostWord : 0;
}

// Appends the context to the queue. Calling it again for a queued context does nothing, and a lost
// one is refused, since its co-thread cannot be resumed.
void contextReady(ExecContext* context)
{
    SchedBlock* b = blockOf(context);
    if (!b || b->queued || b->state == kSchedLost)
        return;
    b->queued = 1;
    b->next = nullptr;
    if (queueTail)
        blockOf(queueTail)->next = context;
    else
        queueHead = context;
    queueTail = context;
    if (record)
        *record->runnableFlag = 1;
}

// The queue has no back links, so it is walked from the head to find the entry before. A block
// marked as queued but not found in the list just has its mark cleared.
void contextUnready(ExecContext* context)
{
    SchedBlock* b = blockOf(context);
    if (!b || !b->queued)
        return;
    ExecContext* previous = nullptr;
    ExecContext* c = queueHead;
    for (; c && c != context; c = blockOf(c)->next)
        previous = c;
    if (c)
        unlinkQueued(context, b, previous);
    else
        b->queued = 0;
    if (record)
        setRunnable();
}

bool schedulerContextLost(ExecContext* context)
{
    SchedBlock* b = blockOf(context);
    return b && b->state == kSchedLost;
}

// Frees a lost context, and ignores one that is not lost. Its buffer goes back to the pool without
// being delivered, and it is made current first because finishContext ends the current context.
void schedulerContextDrop(ExecContext* context)
{
    SchedBlock* b = blockOf(context);
    if (!b || b->state != kSchedLost)
        return;
    if (b->outputBuffer) {
        outputBufferPut(b->outputBuffer, hostOutputSize());
        b->outputBuffer = nullptr;
    }
    if (contextOps.current() != context && !contextOps.makeCurrent(context))
        CantHappenForExport(kFatalSchedMakeCurrent);
    finishContext(context, b);
}

// Returns null if the block or its co-thread cannot be made. The new block is not queued, so the
// context runs only after contextReady.
SchedBlock* schedBlockCreate(CoThreadBody body, ExecContext* context)
{
    auto* b = static_cast<SchedBlock*>(memCalloc(1, sizeof(SchedBlock)));
    if (!b)
        return nullptr;
    if (stackSize == 0)
        stackSize = kContextStack;
    b->state = kSchedYield;
    b->partner = coThreadCreate(contextThreadStart, body, os_getstacksize(kContextStack));
    if (!b->partner) {
        memFree(b);
        return nullptr;
    }
    if (record && record->contextData)
        b->hostWord = record->contextData(context);
    return b;
}

// Entry point of a context's co-thread, reached on its first switch in, when the scheduler has
// already made the context current. The body must finish through contextWait(kSchedEnded);
// returning from it is fatal.
void contextThreadStart(CoThread* switcher, CoThreadBody body)
{
    ExecContext* context = contextOps.current ? contextOps.current() : nullptr;
    SchedBlock* b = context ? blockOf(context) : nullptr;
    if (!b)
        CantHappenForExport(kFatalSchedNoContext);
    b->partner = switcher;
    body();
    CantHappenForExport(kFatalSchedBodyReturned);
}

// Gives control back to the scheduler and returns when the context is next chosen. The state is
// stored before the switch because actOnState reads it on the other side. The partner field serves
// both sides: it names the scheduler's thread while the context runs and the context's thread
// while it sleeps, so each switch must store what it returns.
void contextWait(std::int32_t state)
{
    ExecContext* context = contextOps.current ? contextOps.current() : nullptr;
    SchedBlock* b = context ? blockOf(context) : nullptr;
    if (!b)
        CantHappenForExport(kFatalSchedNoContext);
    b->state = state;
    b->partner = coThreadSwitch(b->partner);
    if (state == kSchedEnded || contextOps.current() != context)
        CantHappenForExport(kFatalSchedWaitReturn);
    if (contextOps.resume)
        contextOps.resume();
}

char* outputBufferGet(std::int32_t size)
{
    if (size != hostOutputSize())
        CantHappenForExport(kFatalSchedBufferSize);
    // The buffer returned last is handed out first. memcpy reads the link without assuming that
    // the buffer is aligned for a pointer.
    if (char* b = freeOutputBuffers) {
        std::memcpy(&freeOutputBuffers, b, sizeof(char*));
        return b;
    }
    return static_cast<char*>(memAllocOrReport(std::uint32_t(size)));
}

void outputBufferPut(char* buffer, std::int32_t size)
{
    if (size != hostOutputSize())
        CantHappenForExport(kFatalSchedBufferSize);
    std::memcpy(buffer, &freeOutputBuffers, sizeof(char*));
    freeOutputBuffers = buffer;
}

// Feeds the input to the context named by handle, then runs queued contexts until none may run or
// the stop test holds. A handle of 0 means no input is fed. For an unknown or lost context, or
// when the feed fails, the buffer is released and -1 is returned before any context runs. After a
// successful feed the buffer is not released here.
int schedulerRun(SchedulerOutputProc output, std::int32_t handle, void* buffer, std::int32_t length,
                 const SchedulerStopTest& stop)
{
    int result = 0;
    ExecContext* context = nullptr;
    if (handle != 0) {
        context = contextOps.find ? contextOps.find(handle) : nullptr;
        if (!context)
            result = -1;
    }
    if (context && schedulerContextLost(context)) {
        context = nullptr;
        result = -1;
    }
    if (!context) {
        if (buffer)
            currentRelease()(nullptr, buffer, length);
    } else {
        if (!streamOps.feed || streamOps.feed(context, buffer, length) < 0) {
            if (buffer)
                currentRelease()(context, buffer, length);
            result = -1;
        } else {
            SchedBlock* b = blockOf(context);
            // Only a context waiting for input is woken; in another state it finds the data when
            // it next runs.
            if (b && b->state == kSchedWaitInput && readinessAllows(b))
                contextReady(context);
        }
    }
    if (result < 0)
        return result;

    if (!record) // not set up by the host: the defaults
        schedulerInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (record->startOfRun)
        record->startOfRun(stop);
    if (quantum == 0)
        quantum = kQuantumDefault;

    // The outer stop test is saved before the next line replaces it and is put back on each way
    // out, so a nested run leaves the outer one's test in place.
    struct ActiveStop {
        const SchedulerStopTest* outer = activeStop;
        ~ActiveStop() { activeStop = outer; }
    } restore;
    activeStop = &stop;
    while (ExecContext* c = takeRunnable()) {
        if (contextOps.current() != c && !contextOps.makeCurrent(c))
            CantHappenForExport(kFatalSchedMakeCurrent);
        // The sum is unsigned, so it wraps around with the clock instead of overflowing.
        tickLimitSet(*record->clockWord + std::uint32_t(quantum));
        SchedBlock* b = blockOf(c);
        if (record->switchIn)
            record->switchIn(c, b->hostWord, b->state);
        b->partner = coThreadSwitch(b->partner);
        // Must be tested before switchOut and actOnState. The context is already off the queue,
        // and its block stays until schedulerContextDrop.
        if (coThreadLost(b->partner)) {
            // It stopped for good where it was: nothing it left is looked
            // at, and the host hears of it.
            b->state = kSchedLost;
            setRunnable();
            result = -1;
            break;
        }
        if (record->switchOut)
            record->switchOut(c, b->hostWord, b->state);
        actOnState(c, b, output);
        // Taking a context off the queue does not touch the flag, so it is brought up to date
        // here, also for the case that the queue has run empty.
        setRunnable();
        if (stopNow(stop))
            break;
    }
    return result;
}

// Lets the current context go on for another quantum without two co-thread switches. It returns
// true only if a full round would have picked the same context again: nothing else may run, the
// readiness test allows it, and the active run would not stop.
bool schedulerQuantumRenew(ExecContext* context)
{
    // The board's other tasks get the processor here as they would at a
    // switch through the kernel.
    if (kernelInTask())
        taskDelay(0);
    SchedBlock* b = blockOf(context);
    if (!record || !activeStop || !b || contextOps.current() != context)
        return false;
    ExecContext* before = nullptr;
    if (firstRunnable(&before) || !readinessAllows(b))
        return false;
    // The run would end after this round: the scheduler must see it.
    if (activeStop->kind == SchedulerStopTest::OneRound || stopNow(*activeStop))
        return false;
    // What the scheduler would do: the switch procedures around a round that
    // puts the context straight back in the queue and takes it again.
    if (record->switchOut)
        record->switchOut(context, b->hostWord, kSchedPoll);
    *record->runnableFlag = 1;
    if (record->switchIn)
        record->switchIn(context, b->hostWord, kSchedPoll);
    // As in schedulerRun, the new limit counts from the clock as it stands after switchIn's turn
    // has come, so the context gets a whole quantum.
    tickLimitSet(*record->clockWord + std::uint32_t(quantum));
    return true;
}
