// The scheduler: input and output hand-over between the host and a context
// on its own co-thread, the states a context switches back with, stop
// tests, exclusivity and readiness, and time slices of engine ticks.
#include <string>
#include <vector>

#include "interp/memory/memoryFixture.h"
#include "psHarness.h"
#include "schedulerFixture.h"

namespace schedulerTest {
namespace {

std::int32_t hostWord1 = 0;
std::int32_t hostWord2 = 0;
std::int32_t runnable = -1;

struct Released {
    ExecContext* context;
    void* data;
    std::int32_t length;
};
std::vector<Released> released;

void recordRelease(ExecContext* c, void* data, std::int32_t length) { released.push_back({c, data, length}); }

class Scheduler : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        coThreadsFresh();
        hostWord1 = hostWord2 = 0;
        runnable = -1;
        released.clear();
        OutputLog::clear();
        schedulerInit(nullptr, nullptr, nullptr, nullptr, &hostWord1, &hostWord2, nullptr, &runnable);
        FakeContexts::install();
    }
    void TearDown() override
    {
        FakeContexts::forget();
        schedulerReset();
        coThreadsReset();
        MemoryTest::TearDown();
    }

    static int run(std::int32_t handle, const char* text, SchedulerStopTest stop = {})
    {
        return schedulerRun(OutputLog::take, handle, const_cast<char*>(text),
                            text ? std::int32_t(std::strlen(text)) : 0, stop);
    }
    static int runEnd(std::int32_t handle) { return schedulerRun(OutputLog::take, handle, nullptr, 0, {}); }
};

// Copies its input to its output in capitals; a line end flushes.
void upcaseScript()
{
    FakeContext* self = FakeContexts::current;
    for (int c; (c = self->getc()) >= 0;) {
        self->put(char(std::toupper(c)));
        if (c == '\n')
            self->flush();
    }
    self->finish();
}

} // namespace

TEST_F(Scheduler, InputAndOutputTravelBetweenTheHostAndTheContext)
{
    schedulerReleaseProcSet(recordRelease);
    FakeContext* f = FakeContexts::make(7, upcaseScript);
    ASSERT_NE(f, nullptr);
    contextReady(f->ctx());

    // The context runs until it waits for input; then the call returns.
    EXPECT_EQ(run(7, "ab\n"), 0);
    EXPECT_EQ(OutputLog::pieces, (std::vector<std::string>{"AB\n"}));
    EXPECT_EQ(f->block->state, kSchedWaitInput);
    EXPECT_EQ(runnable, 0);
    EXPECT_NE(f->task, taskIdSelf());

    EXPECT_EQ(run(7, "cd"), 0);
    EXPECT_EQ(OutputLog::pieces.size(), 1u); // held in the buffer until flushed

    // End of data: the rest, the end of the output, and the context ends.
    EXPECT_EQ(runEnd(7), 0);
    EXPECT_EQ(OutputLog::pieces, (std::vector<std::string>{"AB\n", "CD", "<end>"}));
    EXPECT_TRUE(f->ended);
    EXPECT_EQ(FakeContexts::ends, 1);
    EXPECT_NE(taskIdVerify(f->task), OK);
    // Output buffers come back to the free list and are lent again.
    ASSERT_EQ(OutputLog::buffers.size(), 2u);
    EXPECT_EQ(OutputLog::buffers[0], OutputLog::buffers[1]);
    EXPECT_TRUE(released.empty()); // the context's input stream releases, not the scheduler
    EXPECT_GT(f->resumes, 0);
    EXPECT_TRUE(fatals().empty());

    // The ended context's co-thread is gone, so a new context can have one.
    FakeContext* g = FakeContexts::make(8, upcaseScript);
    ASSERT_NE(g, nullptr);
    contextReady(g->ctx());
    EXPECT_EQ(run(8, "x\n"), 0);
    EXPECT_EQ(OutputLog::pieces.back(), "X\n");
    EXPECT_EQ(runEnd(8), 0);
    EXPECT_TRUE(g->ended);
    EXPECT_TRUE(fatals().empty());
}

// A context whose thread a fatal condition stops (the kernel's fatal hook
// suspends it) hands the processor back: the run answers -1, the context is
// lost and runs no more, and once dropped a new context has a co-thread and
// runs as any.
TEST_F(Scheduler, AContextAFatalConditionStopsIsLostAndCanBeDropped)
{
    schedulerReleaseProcSet(recordRelease);
    FakeContext* f = FakeContexts::make(5, [] {
        FakeContext* self = FakeContexts::current;
        self->put('a');
        self->getc();
        kernelFatal("the context cannot go on");
    });
    ASSERT_NE(f, nullptr);
    contextReady(f->ctx());
    EXPECT_EQ(run(5, "x"), -1);
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].task, f->task);
    EXPECT_EQ(fatals()[0].reason, "the context cannot go on");
    EXPECT_TRUE(taskIsSuspended(f->task));
    EXPECT_TRUE(schedulerContextLost(f->ctx()));
    EXPECT_EQ(runnable, 0);

    // Fed again, readied or ended, it stays where it stopped.
    EXPECT_EQ(run(5, "more"), -1);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].length, 4);
    contextReady(f->ctx());
    EXPECT_EQ(runnable, 0);
    EXPECT_EQ(runEnd(5), -1);
    EXPECT_FALSE(f->ended);

    schedulerContextDrop(f->ctx());
    EXPECT_TRUE(f->ended);
    EXPECT_EQ(FakeContexts::ends, 1);
    EXPECT_NE(taskIdVerify(f->task), OK);
    EXPECT_TRUE(OutputLog::pieces.empty()) << "what it wrote is not delivered";

    FakeContext* g = FakeContexts::make(6, upcaseScript);
    ASSERT_NE(g, nullptr);
    contextReady(g->ctx());
    EXPECT_EQ(run(6, "y\n"), 0);
    EXPECT_EQ(OutputLog::pieces, (std::vector<std::string>{"Y\n"}));
    EXPECT_EQ(runEnd(6), 0);
    EXPECT_TRUE(g->ended);
    EXPECT_EQ(fatals().size(), 1u);
}

TEST_F(Scheduler, ASecondContextThreadIsRefusedWhileOneLives)
{
    FakeContext* f = FakeContexts::make(1, upcaseScript);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FakeContexts::make(2, upcaseScript), nullptr);
    EXPECT_TRUE(fatals().empty());
    contextReady(f->ctx());
    run(1, "a");
    runEnd(1);
    EXPECT_TRUE(f->ended);
    EXPECT_NE(FakeContexts::make(3, upcaseScript), nullptr);
}

TEST_F(Scheduler, RefusedInputIsReleasedAndAnswersMinusOne)
{
    schedulerReleaseProcSet(recordRelease);
    static char buffer[] = "data";
    FakeContext* f = FakeContexts::make(4, nullptr);
    ASSERT_NE(f, nullptr);

    struct Case {
        std::int32_t handle;
        bool hasInput;
        int result;
        bool releasedWithContext;
    };
    for (Case c : {Case{99, true, -1, false}, Case{4, false, -1, true}, Case{0, true, 0, false}}) {
        released.clear();
        f->hasInput = c.hasInput;
        EXPECT_EQ(schedulerRun(OutputLog::take, c.handle, buffer, 4, {}), c.result) << c.handle;
        ASSERT_EQ(released.size(), 1u) << c.handle;
        EXPECT_EQ(released[0].data, buffer);
        EXPECT_EQ(released[0].length, 4);
        EXPECT_EQ(released[0].context, c.releasedWithContext ? f->ctx() : nullptr);
    }
    EXPECT_TRUE(f->input.empty());

    // Accepted input stays with the context; a second end of data is
    // queued like any other buffer.
    f->hasInput = true;
    released.clear();
    EXPECT_EQ(schedulerRun(nullptr, 4, nullptr, 0, {SchedulerStopTest::OneRound}), 0);
    EXPECT_EQ(schedulerRun(nullptr, 4, nullptr, 0, {SchedulerStopTest::OneRound}), 0);
    EXPECT_EQ(f->input.size(), 2u);
    EXPECT_TRUE(released.empty());
}

TEST_F(Scheduler, TheDefaultReleaseFreesTheBuffer)
{
    HeapStats before;
    heapStats(&before);
    void* buffer = memAlloc(64);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(schedulerRun(nullptr, 0, buffer, 64, {}), 0);
    HeapStats after;
    heapStats(&after);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
    expectConsistent();
}

namespace {

int rounds = 0;

void yieldForever()
{
    for (;;) {
        ++rounds;
        if (rounds == 3)
            hostWord1 = 1;
        contextWait(kSchedYield);
    }
}

} // namespace

TEST_F(Scheduler, StopTestsEndTheRun)
{
    rounds = 0;
    FakeContext* f = FakeContexts::make(5, yieldForever);
    ASSERT_NE(f, nullptr);
    contextReady(f->ctx());

    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {SchedulerStopTest::OneRound}), 0);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(runnable, 1); // yielded, so queued again

    // The host words differ after the third round.
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {SchedulerStopTest::HostWordsDiffer}), 0);
    EXPECT_EQ(rounds, 3);

    static int asked;
    asked = 0;
    SchedulerStopTest byProcedure{SchedulerStopTest::Procedure, [] { return ++asked == 4 ? 1 : 0; }};
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, byProcedure), 0);
    EXPECT_EQ(rounds, 7);
    EXPECT_EQ(FakeContexts::makeCurrentCalls, 0); // it stayed current throughout
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Scheduler, WaitingContextsStayOffTheQueueUntilReadied)
{
    rounds = 0;
    FakeContext* f = FakeContexts::make(6, [] {
        for (;;) {
            ++rounds;
            contextWait(kSchedWait);
        }
    });
    ASSERT_NE(f, nullptr);
    contextReady(f->ctx());
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(runnable, 0);
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(rounds, 1);

    contextReady(f->ctx());
    contextReady(f->ctx()); // queued once only
    EXPECT_EQ(runnable, 1);
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(rounds, 2);

    // Unready takes it off again.
    contextReady(f->ctx());
    contextUnready(f->ctx());
    EXPECT_EQ(runnable, 0);
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(rounds, 2);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Scheduler, AContextWithAHostWordIsQueuedAgainAfterAWait)
{
    schedulerReset();
    schedulerInit([](ExecContext*) { return std::int32_t(1); }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  &runnable);
    FakeContexts::install();
    rounds = 0;
    FakeContext* f = FakeContexts::make(6, [] {
        for (;;) {
            ++rounds;
            contextWait(rounds % 2 ? kSchedWait : kSchedWaitInput);
        }
    });
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(schedBlockHostWord(f->ctx()), 1);
    contextReady(f->ctx());
    static int asked;
    asked = 0;
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {SchedulerStopTest::Procedure, [] { return ++asked == 5 ? 1 : 0; }}),
              0);
    EXPECT_EQ(rounds, 5);

    // A readiness test that refuses keeps it off after an input wait.
    schedulerSetReadinessTest([](std::int32_t) { return 1; });
    asked = 0;
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(rounds, 6); // the wait for input that followed was not queued again
    EXPECT_EQ(f->block->state, kSchedWaitInput);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Scheduler, AContextThatMayNotRunStaysQueuedButIsNotTaken)
{
    rounds = 0;
    FakeContext* f = FakeContexts::make(5, yieldForever);
    ASSERT_NE(f, nullptr);
    f->mayRun = false;
    contextReady(f->ctx());
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(rounds, 0);
    EXPECT_EQ(runnable, 1);
    f->mayRun = true;
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {SchedulerStopTest::OneRound}), 0);
    EXPECT_EQ(rounds, 1);
}

TEST_F(Scheduler, SwitchProceduresSeeEachSliceAndMakeCurrentSelectsTheContext)
{
    static std::vector<std::string> seen;
    seen.clear();
    schedulerReset();
    schedulerInit(
        nullptr, [](const SchedulerStopTest&) { seen.push_back("run"); },
        [](ExecContext*, std::int32_t, std::int32_t state) { seen.push_back("in " + std::to_string(state)); },
        [](ExecContext*, std::int32_t, std::int32_t state) { seen.push_back("out " + std::to_string(state)); },
        nullptr, nullptr, nullptr, nullptr);
    FakeContexts::install();
    rounds = 0;
    FakeContext* f = FakeContexts::make(5, yieldForever);
    ASSERT_NE(f, nullptr);
    FakeContexts::current = nullptr; // as after the host's own work
    contextReady(f->ctx());
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {SchedulerStopTest::OneRound}), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"run", "in 0", "out 0"}));
    EXPECT_EQ(FakeContexts::makeCurrentCalls, 1);
    EXPECT_EQ(FakeContexts::current, f);
}

TEST_F(Scheduler, QuantumIsClampedAndZeroMeansTheDefault)
{
    EXPECT_EQ(schedulerQuantum(), 0);
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(schedulerQuantum(), 1000);
    for (auto [set, got] : std::vector<std::pair<int, int>>{
             {5, 10}, {10, 10}, {500, 500}, {100000000, 100000000}, {100000001, 100000000}, {-3, 10}}) {
        schedulerSetQuantum(set);
        EXPECT_EQ(schedulerQuantum(), got) << set;
    }
}

TEST_F(Scheduler, OutputBuffersHaveTheHostSize)
{
    EXPECT_EQ(os_outbufsize(), 256);
    char* a = outputBufferGet(256);
    outputBufferPut(a, 256);
    EXPECT_EQ(outputBufferGet(256), a);
    EXPECT_EQ(fatalsOf([] { outputBufferGet(100); }), (std::vector<std::string>{"Fatal System Error ID = 0x24000b17"}));
}

TEST_F(Scheduler, WaitingWithoutACurrentContextIsAnImpossibleState)
{
    EXPECT_EQ(fatalsOf([] { contextWait(kSchedYield); }),
              (std::vector<std::string>{"Fatal System Error ID = 0x24000b11"}));
}

namespace {

// Runs the scheduler on a task more urgent than the test, which the report
// of an impossible state stops; the test task gives way meanwhile so that
// the context's co-thread can run.
std::vector<std::string> runUntilFatal(std::int32_t state, bool hasOutput,
                                       const std::function<std::vector<std::string>(std::function<void()>)>& fatalsOf)
{
    static int wanted;
    wanted = state;
    FakeContext* f = FakeContexts::make(30, [] { contextWait(wanted); });
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    f->hasOutput = hasOutput;
    contextReady(f->ctx());
    taskPrioritySet(0, 200);
    auto reasons = fatalsOf([] { schedulerRun(nullptr, 0, nullptr, 0, {}); });
    taskPrioritySet(0, 100);
    return reasons;
}

} // namespace

TEST_F(Scheduler, AnUnknownStateIsAnImpossibleState)
{
    EXPECT_EQ(runUntilFatal(9, true, [this](std::function<void()> b) { return fatalsOf(std::move(b)); }),
              (std::vector<std::string>{"Fatal System Error ID = 0x24000b15"}));
}

TEST_F(Scheduler, OutputFromAContextWithoutStandardOutputIsAnImpossibleState)
{
    EXPECT_EQ(runUntilFatal(kSchedOutput, false, [this](std::function<void()> b) { return fatalsOf(std::move(b)); }),
              (std::vector<std::string>{"Fatal System Error ID = 0x24000b16"}));
}

// ---- Time slices of the execution engine -----------------------------------------------------

namespace {

class SchedulerSlices : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        coThreadsFresh();
        schedulerInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &clock, nullptr);
        FakeContexts::install();
        clock = 0;
        slices = 0;
        EngineHooks h;
        h.poll = [] {
            ++slices;
            contextWait(kSchedPoll);
        };
        h.contextSwitch = [] { contextWait(kSchedYield); };
        engineHooksSet(h);
    }
    void TearDown() override
    {
        FakeContexts::forget();
        schedulerReset();
        coThreadsReset();
        PSHarness::TearDown();
    }

    static inline std::uint32_t clock = 0;
    static inline int slices = 0;
    static inline PSRun result;

    // Runs the program on a context co-thread until it ends; answers the
    // number of slices it took.
    int runSliced(const PSObject& program, SchedulerStopTest stop = {})
    {
        static PSObject prog;
        prog = program;
        static PSHarness* self;
        self = this;
        FakeContext* f = FakeContexts::make(1, [] {
            stackClear(operandStack);
            result = self->run(prog);
        });
        EXPECT_NE(f, nullptr);
        contextReady(f->ctx());
        int runs = 0;
        while (!f->ended && runs < 10000) {
            EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, stop), 0);
            ++runs;
        }
        return runs;
    }
};

} // namespace

TEST_F(SchedulerSlices, AContextYieldsEveryQuantumOfTicks)
{
    PSObject program = proc({0, 200, proc({1, "add"}), "repeat"});

    schedulerSetQuantum(1000);
    runSliced(program);
    EXPECT_EQ(result.stack, "200");
    EXPECT_EQ(slices, 0);

    schedulerSetQuantum(10);
    slices = 0;
    int runs = runSliced(program, {SchedulerStopTest::OneRound});
    EXPECT_EQ(result.stack, "200");
    // Two engine ticks per addition: about 400 ticks in slices of 10.
    EXPECT_GE(slices, 38);
    EXPECT_LE(slices, 42);
    EXPECT_EQ(runs, slices + 1); // one slice per round, then the end

    // The clock word is added to the quantum: the limit lies further on.
    clock = 90;
    slices = 0;
    runSliced(program);
    EXPECT_EQ(result.stack, "200");
    EXPECT_GE(slices, 3);
    EXPECT_LE(slices, 5);
    EXPECT_TRUE(fatals().empty());
}

// The contexts package's poll hook: a new quantum in place when the
// scheduler would only hand the processor straight back.
class SchedulerRenewal : public SchedulerSlices {
protected:
    void SetUp() override
    {
        SchedulerSlices::SetUp();
        renewals = 0;
        stopCalls = 0;
        EngineHooks h;
        h.poll = [] {
            if (schedulerQuantumRenew(FakeContexts::current->ctx())) {
                ++renewals;
                return;
            }
            ++slices;
            contextWait(kSchedPoll);
        };
        engineHooksSet(h);
        schedulerSetQuantum(10);
    }

    static inline int renewals = 0;
    static inline int stopCalls = 0;
    static inline std::int32_t hostWords[2] = {};
    // 200 additions: about 400 engine ticks.
    PSObject program() { return proc({0, 200, proc({1, "add"}), "repeat"}); }
};

TEST_F(SchedulerRenewal, AContextAloneGoesOnInPlaceWithoutAHandOver)
{
    OsEventCounts before = os_eventCounts();
    int runs = runSliced(program());
    OsEventCounts after = os_eventCounts();
    EXPECT_EQ(result.stack, "200");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(slices, 0);
    EXPECT_GE(renewals, 38); // about 400 ticks in quanta of 10
    // Starting and ending the context: two hand-overs, whatever the length.
    EXPECT_LE(after.posts - before.posts, 4u);
    EXPECT_LE(after.waits - before.waits, 4u);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(SchedulerRenewal, StopTestsThatWouldEndTheRunStillSeeEveryQuantum)
{
    // One round at a time: the host gets the processor back every quantum.
    int runs = runSliced(program(), {SchedulerStopTest::OneRound});
    EXPECT_EQ(result.stack, "200");
    EXPECT_EQ(renewals, 0);
    EXPECT_GE(slices, 38);
    EXPECT_EQ(runs, slices + 1);

    // A host word that changed ends the run too.
    slices = 0;
    hostWords[0] = 1;
    SchedulerStopTest differ{SchedulerStopTest::HostWordsDiffer};
    FakeContexts::forget();
    schedulerReset();
    schedulerInit(nullptr, nullptr, nullptr, nullptr, &hostWords[0], &hostWords[1], &clock, nullptr);
    FakeContexts::install();
    schedulerSetQuantum(10);
    runs = runSliced(program(), differ);
    EXPECT_EQ(renewals, 0);
    EXPECT_EQ(runs, slices + 1);

    // A stop procedure is asked at every quantum and may let it go on.
    slices = 0;
    hostWords[0] = 0;
    stopCalls = 0;
    SchedulerStopTest asked{SchedulerStopTest::Procedure, [] {
                                ++stopCalls;
                                return 0;
                            }};
    runs = runSliced(program(), asked);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(slices, 0);
    EXPECT_GE(renewals, 38);
    EXPECT_GE(stopCalls, renewals);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(SchedulerRenewal, AnotherQueuedContextThatMayRunGetsTheProcessor)
{
    // A partner in the queue that may not run (its group is exclusive):
    // nothing to hand over to.
    // (It has a block but no co-thread: the scheduler must never take it.)
    static FakeContext* partner;
    partner = new FakeContext;
    partner->id = 2;
    partner->mayRun = false;
    partner->block = static_cast<SchedBlock*>(memCallocOrReport(1, sizeof(SchedBlock)));
    FakeContexts::all.push_back(partner);
    contextReady(partner->ctx());
    static PSObject prog;
    prog = program();
    static SchedulerRenewal* self;
    self = this;
    FakeContext* f = FakeContexts::make(1, [] {
        stackClear(operandStack);
        result = self->run(prog);
    });
    ASSERT_NE(f, nullptr);
    contextReady(f->ctx());
    // The first quantum goes on in place and lets the partner run; the next
    // quantum's end hands over, and the stop procedure ends the run before
    // the scheduler takes the partner.
    SchedulerStopTest once{SchedulerStopTest::Procedure, [] {
                               if (!partner->mayRun) {
                                   partner->mayRun = true;
                                   return 0;
                               }
                               return 1;
                           }};
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, once), 0);
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(slices, 1);
    EXPECT_FALSE(f->ended);
    // Without the partner the context finishes in place.
    contextUnready(partner->ctx());
    memFree(partner->block);
    partner->block = nullptr;
    while (!f->ended)
        EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(result.stack, "200");
    EXPECT_EQ(slices, 1);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Scheduler, EachCoThreadUnwindsOnlyItsOwnErrorFrames)
{
    static std::int32_t contextCaught;
    contextCaught = 0;
    FakeContext* f = FakeContexts::make(9, [] {
        contextCaught = raisedBy([] {
            // Suspended with this frame linked while the host raises.
            contextWait(kSchedWait);
            raisePSError(kErrCodeRangeCheck);
        });
    });
    ASSERT_NE(f, nullptr);
    contextReady(f->ctx());
    EXPECT_EQ(schedulerRun(nullptr, 0, nullptr, 0, {}), 0);
    EXPECT_EQ(raisedBy([] { raisePSError(kErrCodeLimitCheck); }), kErrCodeLimitCheck);
    EXPECT_EQ(raisedBy([] {
                  contextReady(FakeContexts::all[0]->ctx());
                  schedulerRun(nullptr, 0, nullptr, 0, {});
                  raisePSError(kErrCodeIoError);
              }),
              kErrCodeIoError);
    EXPECT_EQ(contextCaught, kErrCodeRangeCheck);
    EXPECT_TRUE(f->ended);
    EXPECT_TRUE(fatals().empty());
}

} // namespace schedulerTest
