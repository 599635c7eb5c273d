// Contexts and the context operators over the harness: the harness's own
// context is the boot context of a group (driven by the test thread, no
// co-thread); fork makes contexts on the one free co-thread, and yield lets
// them run through the scheduler.
#include <string>

#include "interp/exec/contextOps.h"
#include "interp/exec/engine.h"
#include "interp/exec/execContext.h"
#include "interp/memory/save.h"
#include "interp/top/package.h"
#include "psHarness.h"
#include "schedulerFixture.h"

namespace execContextTest {
namespace {

class Contexts : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        coThreadsFresh();
        schedulerInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        SchedulerStreamOps s;
        s.streamsCreate = [](StreamRecord** in, StreamRecord** out, HostBufferRelease, int) {
            *in = *out = nullptr; // no job streams in these tests
            return streamsRefused ? 0 : 1;
        };
        schedulerStreamOpsSet(s);
        streamsRefused = false;
        contextsModuleInit(0);
        int level = vm.languageLevel;
        vm.languageLevel = 3;
        contextsModuleInit(1);
        vm.languageLevel = level;
        group = groupAdopt(vm.localSpace, 1);
        ASSERT_NE(group, nullptr);
        boot = contextAdoptCurrent(group);
        static const OperatorListEntry kList[] = {
            {"fork", forkOp},       {"join", joinOp},       {"detach", detachOp},
            {"yield", yieldOp},     {"currentcontext", currentcontextOp},
            {"lock", lockOp},       {"condition", conditionOp}, {"monitor", monitorOp},
            {"notify", notifyOp},   {"wait", waitOp},       {"quit", quitOp},
            {"realtime", realtimeOp}, {"clear", clearOp}, {"save", saveOp},     {"restore", restoreOp},
            {"disableinterrupts", interruptsDisableOp},
            {"enableinterrupts", interruptsEnableOp},
            {"discardinterrupts", interruptsDiscardOp},
            {"nextjobinterrupts", interruptsNextJobOp},
            {nullptr, nullptr},
        };
        for (const OperatorListEntry* e = kList; e->name; ++e)
            defineOperator(e->name, e->proc);
    }

    void TearDown() override
    {
        // Every context of the group ends, as when the interpreter stops.
        if (contextCurrent() != boot)
            contextMakeCurrent(boot);
        groupTerminateAll(group);
        contextRunOthers(boot);
        boot->pending = 0;
        EXPECT_EQ(group->contexts, boot);
        EXPECT_EQ(boot->detail->next, nullptr);
        engineHooksSet(EngineHooks{});
        schedulerReset();
        coThreadsReset();
        contextsReset();
        PSHarness::TearDown();
    }

    // The stack after a run, with the context ids replaced by "id".
    std::string stackOf(const char* program, std::string* error = nullptr)
    {
        PSRun r = run(program);
        if (error)
            *error = r.error;
        return r.stack;
    }

    static inline bool streamsRefused = false;
    VMGroup* group = nullptr;
    ExecContext* boot = nullptr;
};

TEST_F(Contexts, RefusedCasesRaiseTheirErrors)
{
    struct Case {
        const char* program;
        const char* error;
    } cases[] = {
        {"{1} fork", "unmatchedmark"},
        {"mark fork", "stackunderflow"},
        {"mark 1 fork", "typecheck"},
        {"mark (x) fork", "typecheck"},
        {"currentcontext join", "invalidcontext"},
        {"12345 join", "invalidcontext"},
        {"12345 detach", "invalidcontext"},
        {"1 notify", "typecheck"},
        {"lock 1 wait", "typecheck"},
        {"1 condition wait", "typecheck"},
        {"1 {} monitor", "typecheck"},
        {"lock dup {dup {} monitor} monitor", "invalidcontext"},
        {"save mark {1} fork", "invalidcontext"},
        {"save quit", "invalidaccess"},
    };
    for (const Case& c : cases) {
        PSRun r = run(c.program);
        EXPECT_EQ(r.error, c.error) << c.program;
        run("clear");
        while (vm.localLevel > 0)
            vmRestore(0);
    }
}

TEST_F(Contexts, ForkedContextRunsAndJoinReturnsItsResults)
{
    PSRun r = run("mark 1 2 {add 10} fork /child exch def yield child join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 3 10");
    // The joined context is gone after the next round, and so is its id.
    run("clear yield");
    EXPECT_EQ(run("child join").error, "invalidcontext");
    // Its co-thread is free again for the next fork.
    r = run("clear mark {5} fork yield join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 5");
    EXPECT_EQ(contextCurrent(), boot);
}

TEST_F(Contexts, JoinWaitsForTheContextToFinish)
{
    // Joined before it ran: the boot context lets it run, then takes its
    // results.
    PSRun r = run("mark {4 5} fork join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 4 5");
}

TEST_F(Contexts, JoinTwiceOrAfterDetachIsRefused)
{
    EXPECT_EQ(run("mark {1} fork dup join pop pop join").error, "invalidcontext");
    run("clear yield");
    PSRun r = run("mark {1} fork dup detach yield join");
    EXPECT_EQ(r.error, "invalidcontext");
    run("clear yield");
    EXPECT_EQ(run("mark {1} fork dup detach detach").error, "invalidcontext");
}

TEST_F(Contexts, ForkWithoutAFreeThreadSlotRaisesLimitcheck)
{
    // The one context co-thread is taken by the first child.
    PSRun r = run("mark {1} fork /a exch def mark {2} fork");
    EXPECT_EQ(r.error, "limitcheck");
    EXPECT_EQ(contextCurrent(), boot);
    // The parent goes on, and the first child still joins.
    r = run("clear a join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 1");
}

TEST_F(Contexts, ForkWithoutStreamsRaisesLimitcheck)
{
    streamsRefused = true;
    PSRun r = run("mark {1} fork");
    EXPECT_EQ(r.error, "limitcheck");
    EXPECT_EQ(contextCurrent(), boot);
}

TEST_F(Contexts, ContextWithFailingProcedureEndsWithoutResults)
{
    // The forked procedure stops: its results are lost and join refuses.
    PSRun r = run("mark {1 stop} fork yield join");
    EXPECT_EQ(r.error, "invalidcontext");
    run("clear yield");
    EXPECT_EQ(run("mark {6} fork join").stack, "-mark- 6");
}

TEST_F(Contexts, SaveKeepsTheGroupsOtherContextsFromRunning)
{
    // finished: whether the context of the id has finished with results.
    defineOperator("finished", [] {
        ExecContext* c = contextFind(std::uint32_t(opStackPopInt()));
        opStackPushBool(c && (c->detail->flags & kCtxFinished) != 0);
    });
    PSRun r = run("mark {7} fork /child exch def save yield child finished exch "
                  "restore yield child finished child join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "false true -mark- 7");
}

TEST_F(Contexts, MonitorReleasesItsLockOnNormalEndAndOnError)
{
    EXPECT_EQ(run("lock dup {1} monitor exch {2} monitor").stack, "1 2");
    PSRun r = run("clear /l lock def {l {stop} monitor} stopped l {3} monitor");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "true 3");
}

TEST_F(Contexts, WaitAndNotifyHandOverBetweenContexts)
{
    // The child waits on the condition; the boot context notifies it and
    // then joins its result.
    PSRun r = run("/l lock def /c condition def "
                  "mark {l {l c wait 8} monitor} fork /child exch def yield "
                  "l {c notify} monitor child join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 8");
}

TEST_F(Contexts, InterruptRequestsWaitForTheMaskAndTerminateIsNeverReplaced)
{
    boot->pending = 0;
    interruptsDisableOp();
    contextPostRequest(boot, kRequestInterrupt);
    EXPECT_EQ(contextInterruptCode(), 0); // masked: stays pending
    EXPECT_EQ(boot->pending, 1);
    interruptsEnableOp();
    EXPECT_EQ(contextInterruptCode(), kStopCodeInterrupt);
    EXPECT_EQ(boot->pending, 0);

    contextPostRequest(boot, kRequestTerminate);
    contextPostRequest(boot, kRequestInterrupt);
    contextPostRequest(boot, kRequestTimeout);
    EXPECT_EQ(contextInterruptCode(), kStopCodeTerminate);

    contextPostRequest(boot, kRequestTimeout);
    contextPostRequest(boot, kRequestInterrupt); // replaces a timeout
    EXPECT_EQ(contextInterruptCode(), kStopCodeInterrupt);

    interruptsDisableOp();
    contextPostRequest(boot, kRequestTimeout);
    interruptsDiscardOp(); // drops it and lifts the mask
    EXPECT_EQ(boot->pending, 0);
    EXPECT_EQ(boot->detail->mask, 0);
}

TEST_F(Contexts, AnEndOfJobReachesOnlyAJobFrameAndOnlyTerminationReplacesIt)
{
    boot->pending = 0;
    ASSERT_EQ(boot->detail->mask, 0);
    std::int32_t frames = jobState->jobFrames;
    struct Case {
        std::int32_t kind;
        std::int32_t code;
    };
    for (Case c : {Case{kRequestEndInterrupt, kStopCodeEndInterrupt}, Case{kRequestEndTimeout, kStopCodeEndTimeout}}) {
        // Between jobs (no job frame) it waits, even with the mask off;
        // the server drops it.
        jobState->jobFrames = 0;
        contextPostRequest(boot, c.kind);
        EXPECT_EQ(contextInterruptCode(), 0);
        EXPECT_EQ(boot->pending, 1);
        interruptsDiscardOp();
        EXPECT_EQ(boot->pending, 0);

        // In a job frame it is taken; an interrupt or timeout asked after
        // it does not replace it, termination does.
        jobState->jobFrames = 1;
        contextPostRequest(boot, kRequestTimeout);
        contextPostRequest(boot, c.kind);
        contextPostRequest(boot, kRequestInterrupt);
        contextPostRequest(boot, kRequestTimeout);
        contextPostRequest(boot, kRequestJobControl);
        EXPECT_EQ(contextInterruptCode(), c.code);
        contextPostRequest(boot, c.kind);
        contextPostRequest(boot, kRequestTerminate);
        EXPECT_EQ(contextInterruptCode(), kStopCodeTerminate);

        // The mask is the server's, for its steps between jobs: one it set
        // does not hold the request back in a job frame, and the job's
        // code cannot set, lift or drop one there.
        jobState->jobFrames = 0;
        interruptsDisableOp();
        jobState->jobFrames = 1;
        for (const char* op : {"disableinterrupts", "enableinterrupts", "discardinterrupts", "nextjobinterrupts"})
            EXPECT_EQ(run(op).error, "invalidaccess") << op;
        EXPECT_EQ(boot->detail->mask, 1);
        contextPostRequest(boot, c.kind);
        EXPECT_EQ(contextInterruptCode(), c.code);
        jobState->jobFrames = 0;
        interruptsDiscardOp();
        run("clear");
    }
    jobState->jobFrames = frames;
}

TEST_F(Contexts, StaleIdsNeverMatchAgain)
{
    std::uint32_t first = 0;
    {
        PSRun r = run("mark {1} fork dup detach");
        EXPECT_EQ(r.error, "");
        PSObject top = *stackIndex(operandStack, 0);
        first = top.value;
    }
    run("clear yield");
    EXPECT_EQ(contextFind(first), nullptr);
    PSRun r = run("mark {1} fork");
    PSObject top = *stackIndex(operandStack, 0);
    EXPECT_NE(top.value, first);
    EXPECT_NE(contextFind(top.value), nullptr);
    run("join clear yield");
}

} // namespace

namespace {

TEST_F(Contexts, GroupsOwnTheirLocalSpaces)
{
    vmSelectSpace(true);
    PSObject localTemplate;
    PSObject globalTemplate;
    vmAllocArray(kLocalRootLength, &localTemplate);
    vmAllocArray(kGlobalRootLength, &globalTemplate);
    vm.sharedRoot->localRootTemplate = localTemplate;
    vm.sharedRoot->globalRootTemplate = globalTemplate;
    vmSelectSpace(false);
    VMSpace* bootSpace = vm.localSpace;

    VMGroup* g = groupCreate(nullptr, 0, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(groupFind(g->id), g);
    EXPECT_NE(g->local, bootSpace);
    EXPECT_EQ(vm.localSpace, bootSpace); // the selection is kept
    VMContext* vc = arenaAt<VMContext>(vmSegmentAt(g->local->firstSegment)->begin);
    EXPECT_EQ(vc->groupId, g->id);
    EXPECT_NE(vc->flags & kVMContextJobServer, 0);
    EXPECT_EQ(objectType(vc->localRoot), kTypeArray);
    EXPECT_EQ(objectType(vc->globalRoot), kTypeArray);

    // A job-server group never shares a global root; a group may not share
    // a job-server group's.
    EXPECT_EQ(groupCreate(bootSpace, 1, 1), nullptr);
    EXPECT_EQ(groupCreateForHost(g, 0), nullptr);
    VMGroup* shared = groupCreateForHost(nullptr, 0);
    ASSERT_NE(shared, nullptr);
    VMGroup* sharing = groupCreateForHost(shared, 0);
    ASSERT_NE(sharing, nullptr);
    VMContext* a = arenaAt<VMContext>(vmSegmentAt(shared->local->firstSegment)->begin);
    VMContext* b = arenaAt<VMContext>(vmSegmentAt(sharing->local->firstSegment)->begin);
    EXPECT_EQ(a->globalRoot.value, b->globalRoot.value);

    std::uint32_t id = g->id;
    EXPECT_EQ(groupDestroy(g), 1);
    EXPECT_EQ(groupFind(id), nullptr);
    EXPECT_EQ(groupDestroy(sharing), 1);
    EXPECT_EQ(groupDestroy(shared), 1);
    // The boot group still has its context.
    EXPECT_EQ(groupDestroy(group), 0);
}

} // namespace

namespace {

TEST_F(Contexts, ContextFromAStringRunsWithTheStandardDictionaries)
{
    indexedDict(false, kLocalRootUserdict, 20);
    int level = vm.languageLevel;
    vm.languageLevel = 1; // the harness has no globaldict
    defineOperator("countdictstack", countdictstackOp);
    ExecContext* c = contextCreateWithString(group, nullptr, nullptr, "1 2 add countdictstack");
    vm.languageLevel = level;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(contextCurrent(), boot);
    def("c", makeInteger(std::int32_t(contextHandle(c))));
    PSRun r = run("c join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 3 2");
}

} // namespace

namespace {

TEST_F(Contexts, QuitEndsAForkedContextWithoutResults)
{
    // Outside a job-server save, quit terminates the context at once.
    PSRun r = run("mark {1 quit 2} fork yield join");
    EXPECT_EQ(r.error, "invalidcontext");
    run("clear yield");
    // A context that yields runs on after the others had their turn.
    r = run("mark {1 yield 2} fork join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 1 2");
}

} // namespace
} // namespace execContextTest
