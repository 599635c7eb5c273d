#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <chrono>
#include <functional>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/kernelFatalNotice.h"
#include "platform/kernelRest.h"
#include "support/kernelFixture.h"
#include "support/scheduleSeeds.h"
#include "support/stepClock.h"

namespace kernelTest {
namespace {

using Kernel = KernelTest;

TEST_F(Kernel, UrgentMessageOvertakesQueuedOnes)
{
    MsgQId q = msgQCreate(10, sizeof(int), MSG_Q_FIFO);
    ASSERT_NE(q, 0);
    for (int v : {1, 2, 3})
        ASSERT_EQ(msgQSend(q, &v, sizeof v, NO_WAIT, MSG_PRI_NORMAL), OK);
    int urgent = 99;
    ASSERT_EQ(msgQSend(q, &urgent, sizeof urgent, NO_WAIT, MSG_PRI_URGENT), OK);
    EXPECT_EQ(msgQNumMsgs(q), 4);
    std::vector<int> got;
    int v = 0;
    while (msgQReceive(q, &v, sizeof v, NO_WAIT) == static_cast<int>(sizeof v))
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{99, 1, 2, 3}));
}

TEST_F(Kernel, SemaphoreTakeTimesOutAfterExactlyItsTicks)
{
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int result = 1;
    std::uint32_t doneAt = 0;
    int err = 0;
    taskSpawn("tTaker", 50, VX_FP_TASK, 4096, [&] {
        result = semTake(s, 10);
        err = errnoGet();
        doneAt = tickGet();
    });
    // The more urgent taker ran at once and now waits.
    kernelClockStep(9);
    EXPECT_EQ(result, 1) << "gave up early";
    kernelClockStep(1);
    EXPECT_EQ(result, ERROR);
    EXPECT_EQ(err, S_objLib_OBJ_TIMEOUT);
    EXPECT_EQ(doneAt, 10u);
}

TEST_F(Kernel, NoWaitAndForeverTakes)
{
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    int result = 1;
    taskSpawn("tTaker", 50, 0, 0, [&] { result = semTake(s, WAIT_FOREVER); });
    kernelClockStep(10000);
    EXPECT_EQ(result, 1);
    semGive(s);
    EXPECT_EQ(result, OK);
}

TEST_F(Kernel, GiveToMoreUrgentTaskRunsItBeforeTheGiverGoesOn)
{
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::vector<std::string> trace;
    taskSpawn("tHigh", 50, 0, 0, [&] {
        semTake(s, WAIT_FOREVER);
        trace.push_back("high");
    });
    trace.push_back("before give");
    semGive(s);
    trace.push_back("after give");
    EXPECT_EQ(trace, (std::vector<std::string>{"before give", "high", "after give"}));
}

TEST_F(Kernel, LessUrgentTaskWaitsUntilTheRunningOneBlocks)
{
    std::vector<std::string> trace;
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tLow", 150, 0, 0, [&] {
        trace.push_back("low");
        semGive(s);
    });
    trace.push_back("spawned");
    kernelClockStep(5); // ticks alone do not let a less urgent task in
    trace.push_back("ticked");
    semTake(s, WAIT_FOREVER); // blocks: now the low task runs
    trace.push_back("woke");
    EXPECT_EQ(trace, (std::vector<std::string>{"spawned", "ticked", "low", "woke"}));
}

// Two tasks of the test's priority, each marking and giving way
// (taskDelay 0) three times while the test gives way four times.
std::vector<int> turnsOnDelayZero()
{
    std::vector<int> trace;
    for (int id : {1, 2})
        taskSpawn("tPeer", 100, 0, 0, [&trace, id] {
            for (int i = 0; i < 3; ++i) {
                trace.push_back(id);
                taskDelay(0);
            }
        });
    for (int i = 0; i < 4; ++i)
        taskDelay(0);
    return trace;
}

TEST_F(Kernel, EqualPrioritiesTakeTurnsOnDelayZero)
{
    EXPECT_EQ(turnsOnDelayZero(), (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

TEST_F(Kernel, MutexIsRecursiveAndOwnerChecked)
{
    SemId m = semMCreate(SEM_Q_FIFO);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK); // the owner takes again
    int otherGot = 1;
    taskSpawn("tOther", 50, 0, 0, [&] { otherGot = semTake(m, 5); });
    EXPECT_EQ(otherGot, 1);
    kernelClockStep(5);
    EXPECT_EQ(otherGot, ERROR) << "a mutex held twice was taken by another task";
    ASSERT_EQ(semGive(m), OK);
    ASSERT_EQ(semGive(m), OK);
    int later = 1;
    taskSpawn("tLater", 50, 0, 0, [&] { later = semTake(m, NO_WAIT); });
    EXPECT_EQ(later, OK);
}

TEST_F(Kernel, MutexReleasedByNonOwnerReachesTheFatalHook)
{
    SemId m = semMCreate(SEM_Q_FIFO);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
    bool after = false;
    TaskId intruder = taskSpawn("tIntruder", 50, 0, 0, [&] {
        semGive(m);
        after = true;
    });
    auto f = fatals();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].task, intruder);
    EXPECT_TRUE(taskIsSuspended(intruder));
    EXPECT_FALSE(after);
    // The mutex is still ours.
    EXPECT_EQ(semGive(m), OK);
}

// A task's last word runs after the fatal hook and before the suspension:
// the more urgent task it readies runs only once the task is suspended.
// Another task's last word is its own.
TEST_F(Kernel, AFatalTasksLastWordRunsBeforeItsSuspensionWithoutBeingOvertaken)
{
    std::vector<std::string> order;
    SemId wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tWaiter", 10, 0, 0, [&] {
        semTake(wake, WAIT_FOREVER);
        order.push_back("waiter ran");
    });
    taskSpawn("tOther", 60, 0, 0, [&] {
        taskFatalNoticeSet([&] { order.push_back("the other's notice"); });
        taskSuspend(0);
    });
    TaskId dying = taskSpawn("tDying", 50, 0, 0, [&] {
        taskFatalNoticeSet([&] {
            order.push_back("notice after " + std::to_string(fatals().size()) + " report");
            semGive(wake);
            order.push_back("notice done");
        });
        kernelFatal("cannot go on");
        order.push_back("resumed");
    });
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"notice after 1 report", "notice done", "waiter ran"}));
    EXPECT_TRUE(taskIsSuspended(dying));
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].reason, "cannot go on");
}

TEST_F(Kernel, TaskVariableKeepsOneValuePerTask)
{
    static std::intptr_t gVar = 7;
    std::intptr_t seenA = 0, seenB = 0;
    SemId go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    auto body = [&](std::intptr_t mine, std::intptr_t* seen) {
        taskVarAdd(0, &gVar);
        gVar = mine;
        semTake(go, WAIT_FOREVER); // the other task runs and sets its own
        *seen = gVar;
    };
    TaskId a = taskSpawn("tA", 50, 0, 0, [&] { body(111, &seenA); });
    TaskId b = taskSpawn("tB", 50, 0, 0, [&] { body(222, &seenB); });
    EXPECT_EQ(gVar, 7) << "the value outside the tasks changed";
    EXPECT_EQ(taskVarGet(a, &gVar), 111);
    EXPECT_EQ(taskVarGet(b, &gVar), 222);
    EXPECT_EQ(taskVarSet(b, &gVar, 333), OK);
    semGive(go);
    semGive(go);
    EXPECT_EQ(seenA, 111);
    EXPECT_EQ(seenB, 333);
    EXPECT_EQ(gVar, 7);
}

TEST_F(Kernel, ANewStartGivesTheVariablesOfTheTaskThatRanTheirOthersValue)
{
    // The task that has the processor when the kernel starts again never
    // runs again: its values of its task variables go, the others' stay.
    static std::intptr_t gVar = 7;
    ASSERT_EQ(taskVarAdd(0, &gVar), OK);
    gVar = 55; // this task's value
    kernelInit(ClockMode::Virtual, "tTest", 100);
    EXPECT_EQ(gVar, 7);
    std::intptr_t seen = -1;
    taskSpawn("tAfter", 50, 0, 0, [&] { seen = gVar; });
    EXPECT_EQ(seen, 7);
}

// What a module keeps of an earlier start (a lock's or a queue's id, its
// task's id) names nothing in the new one: each use is refused, and the
// objects the new start made in the same places are left as they are.
// The processor's thread of one start hands the processor back to the
// test's task (a task on its own thread) as the last of its tasks ends,
// and the next start follows at once: a start of the kernel frees nothing
// that the processor's thread of the one before still touches (the address
// checker of the sanitized build tells).  The hand-back races the next
// start only when the host stops the processor's thread in the moment
// between letting the kernel go and waking the test's, so many starts run.
TEST_F(Kernel, ANewStartFreesNothingTheLastStartsProcessorStillWakes)
{
    for (int start = 0; start < 2000; ++start) {
        kernelInit(ClockMode::Virtual, "tTest", 100);
        SemId m = semMCreate(SEM_Q_FIFO);
        SemId done = semCCreate(SEM_Q_FIFO, 0);
        taskSpawn("tStarter", 10, 0, 0, [m, done] {
            for (int priority : {60, 50, 50})
                taskSpawn("tWorker", priority, 0, 0, [m, done] {
                    for (int i = 0; i < 5; ++i) {
                        semTake(m, WAIT_FOREVER);
                        semGive(m);
                        taskDelay(0);
                    }
                    semGive(done);
                });
        });
        for (int i = 0; i < 3; ++i)
            semTake(done, WAIT_FOREVER);
    }
}

TEST_F(Kernel, IdsOfAnEarlierStartAreRefused)
{
    auto make = [](SemId* sem, MsgQId* q, TaskId* task) {
        *sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        *q = msgQCreate(2, sizeof(int), MSG_Q_FIFO);
        *task = taskSpawn("tWaits", 50, 0, 0, [s = *sem] { semTake(s, WAIT_FOREVER); });
    };
    SemId oldSem = 0;
    MsgQId oldQ = 0;
    TaskId oldTask = 0;
    make(&oldSem, &oldQ, &oldTask);
    kernelInit(ClockMode::Virtual, "tTest", 100);
    SemId sem = 0;
    MsgQId q = 0;
    TaskId task = 0;
    make(&sem, &q, &task);
    ASSERT_NE(sem, 0);
    ASSERT_NE(q, 0);
    ASSERT_NE(task, ERROR);

    EXPECT_EQ(semTake(oldSem, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR) << "no such semaphore, not one that is taken";
    EXPECT_EQ(semGive(oldSem), ERROR);
    EXPECT_EQ(semDelete(oldSem), ERROR);
    int v = 1;
    EXPECT_EQ(msgQSend(oldQ, &v, sizeof v, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(msgQDelete(oldQ), ERROR);
    EXPECT_EQ(taskIdVerify(oldTask), ERROR);
    EXPECT_EQ(taskDelete(oldTask), ERROR);

    EXPECT_EQ(msgQNumMsgs(q), 0);
    EXPECT_EQ(taskIdVerify(task), OK);
    EXPECT_FALSE(taskIsReady(task)) << "still waiting";
    EXPECT_EQ(semGive(sem), OK);
    EXPECT_EQ(taskIdVerify(task), ERROR) << "given, it ran and ended";
    EXPECT_EQ(semDelete(sem), OK);
    EXPECT_EQ(msgQDelete(q), OK);
}

TEST_F(Kernel, CountingSemaphoreCountsAndWaitersQueueInOrder)
{
    SemId c = semCCreate(SEM_Q_FIFO, 2);
    EXPECT_EQ(semTake(c, NO_WAIT), OK);
    EXPECT_EQ(semTake(c, NO_WAIT), OK);
    EXPECT_EQ(semTake(c, NO_WAIT), ERROR);
    std::vector<int> order;
    for (int id : {1, 2, 3})
        taskSpawn("tWaiter", 50 - id, 0, 0, [&order, c, id] {
            semTake(c, WAIT_FOREVER);
            order.push_back(id);
        });
    for (int i = 0; i < 3; ++i)
        semGive(c);
    // First in, first out, whatever the priorities.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Kernel, PriorityQueuedWaitersGoMostUrgentFirst)
{
    SemId s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    std::vector<int> order;
    for (int prio : {60, 40, 50})
        taskSpawn("tWaiter", prio, 0, 0, [&order, s, prio] {
            semTake(s, WAIT_FOREVER);
            order.push_back(prio);
        });
    for (int i = 0; i < 3; ++i)
        semGive(s);
    EXPECT_EQ(order, (std::vector<int>{40, 50, 60}));
}

TEST_F(Kernel, FullQueueBlocksTheSenderUntilThereIsRoom)
{
    MsgQId q = msgQCreate(2, 4, MSG_Q_FIFO);
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(msgQSend(q, &a, 4, NO_WAIT, MSG_PRI_NORMAL), OK);
    ASSERT_EQ(msgQSend(q, &b, 4, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, &c, 4, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    int sent = 1;
    taskSpawn("tSender", 50, 0, 0, [&] { sent = msgQSend(q, &c, 4, WAIT_FOREVER, MSG_PRI_NORMAL); });
    EXPECT_EQ(sent, 1);
    int v = 0;
    EXPECT_EQ(msgQReceive(q, &v, 4, NO_WAIT), 4);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sent, OK);
    EXPECT_EQ(msgQNumMsgs(q), 2);
    // Too long a message is refused.
    char big[8] = {};
    EXPECT_EQ(msgQSend(q, big, 8, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_msgQLib_INVALID_MSG_LENGTH);
}

// The report a hung program gives: each blocked task with the object it
// waits on, which way, and the object's fill; messages nobody receives.
TEST_F(Kernel, TheTaskReportNamesWhatEachTaskWaitsOn)
{
    MsgQId full = msgQCreate(2, 4, MSG_Q_FIFO);
    MsgQId empty = msgQCreate(5, 4, MSG_Q_FIFO);
    SemId sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int v = 0;
    ASSERT_EQ(msgQSend(full, &v, 4, NO_WAIT, MSG_PRI_NORMAL), OK);
    ASSERT_EQ(msgQSend(full, &v, 4, NO_WAIT, MSG_PRI_NORMAL), OK);
    taskSpawn("tSender", 50, 0, 0, [&] { msgQSend(full, &v, 4, WAIT_FOREVER, MSG_PRI_URGENT); });
    taskSpawn("tReader", 60, 0, 0, [&] { msgQReceive(empty, &v, 4, WAIT_FOREVER); });
    taskSpawn("tTaker", 70, 0, 0, [&] { semTake(sem, 25); });
    taskSpawn("tSleeper", 80, 0, 0, [&] { taskDelay(40); });
    taskSpawn("tStopped", 90, 0, 0, [&] { taskSuspend(0); });
    taskSpawn("tWaiting", 200, 0, 0, [] {});
    std::string report = kernelTaskReportText();
    auto hex = [](std::int32_t id) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%x", unsigned(id));
        return std::string(t);
    };
    auto lineOf = [&](const char* name) {
        std::size_t at = report.find(name);
        if (at == std::string::npos)
            return std::string();
        std::size_t start = report.rfind('\n', at) + 1;
        return report.substr(start, report.find('\n', at) - start);
    };
    EXPECT_NE(lineOf("tSender").find("priority  50  pended on message queue " + hex(full) + " (sending; 2 of 2 messages)"),
              std::string::npos) << report;
    EXPECT_NE(lineOf("tReader").find("pended on message queue " + hex(empty) + " (receiving; 0 of 5 messages)"),
              std::string::npos) << report;
    EXPECT_NE(lineOf("tTaker").find("pended on semaphore " + hex(sem) + " (binary, taking; count 0), 25 ticks to go"),
              std::string::npos) << report;
    EXPECT_NE(lineOf("tSleeper").find("delayed, 40 ticks to go"), std::string::npos) << report;
    EXPECT_NE(lineOf("tStopped").find("suspended"), std::string::npos) << report;
    EXPECT_NE(lineOf("tWaiting").find("ready"), std::string::npos) << report;
    EXPECT_NE(lineOf("tTest").find("running"), std::string::npos) << report;
    EXPECT_NE(report.find("message queue " + hex(full) + " holds 2 of 2 messages, no task receiving"), std::string::npos)
        << report;
    // The debugger's form prints the same on stderr.
    testing::internal::CaptureStderr();
    kernelTaskReport();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tSender"), std::string::npos);
    msgQReceive(full, &v, 4, NO_WAIT);
    msgQSend(empty, &v, 4, NO_WAIT, MSG_PRI_NORMAL);
    kernelClockStep(40);
}

TEST_F(Kernel, ReceiveWithTimeoutAndDeletedQueue)
{
    MsgQId q = msgQCreate(2, 4, MSG_Q_FIFO);
    int got = 1, err = 0;
    taskSpawn("tRecv", 50, 0, 0, [&] {
        int v;
        got = msgQReceive(q, &v, 4, 3);
        err = errnoGet();
    });
    kernelClockStep(3);
    EXPECT_EQ(got, ERROR);
    EXPECT_EQ(err, S_objLib_OBJ_TIMEOUT);

    got = 1;
    taskSpawn("tRecv2", 50, 0, 0, [&] {
        int v;
        got = msgQReceive(q, &v, 4, WAIT_FOREVER);
        err = errnoGet();
    });
    ASSERT_EQ(msgQDelete(q), OK);
    EXPECT_EQ(got, ERROR);
    EXPECT_EQ(err, S_objLib_OBJ_DELETED);
    int v = 0;
    EXPECT_EQ(msgQSend(q, &v, 4, NO_WAIT, MSG_PRI_NORMAL), ERROR) << "a deleted queue's id still works";
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
}

TEST_F(Kernel, DelaysAndWatchdogsFollowTheTicks)
{
    std::uint32_t woke = 0;
    taskSpawn("tSleeper", 50, 0, 0, [&] {
        taskDelay(25);
        woke = tickGet();
    });
    int fired = 0;
    WdogId wd = wdCreate();
    wdStart(wd, 5, [&] { ++fired; });
    kernelClockStep(4);
    EXPECT_EQ(fired, 0);
    kernelClockStep(1);
    EXPECT_EQ(fired, 1);
    WdogId wd2 = wdCreate();
    wdStart(wd2, 3, [&] { ++fired; });
    wdCancel(wd2);
    kernelClockStep(30);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(woke, 25u);
    EXPECT_EQ(sysClkRateGet(), 100);
}

// The board's clock may rest while the kernel has nothing to do: no task
// holds or can take the processor, and the ticks up to the first time-out
// or watchdog change nothing.  The wake hook tells it when the processor is
// taken again or a watchdog is started.
TEST_F(Kernel, RestTicksLastUntilTheFirstTimeoutAndTheWakeHookEndsThem)
{
    int wakes = 0;
    kernelSetWakeHook([&] { ++wakes; });
    // Asked while the caller is away on the host, as the board's clock asks.
    auto restWhileAway = [] {
        HostWait away;
        return kernelRestTicks();
    };
    // Reckoned to the tick the first falls due at, the tick that wakes it.
    auto dueWhileAway = [] {
        HostWait away;
        return kernelTicksToFirstDue();
    };
    EXPECT_EQ(kernelRestTicks(), 0) << "the caller holds the processor";
    EXPECT_EQ(restWhileAway(), -1) << "nothing is timed";
    EXPECT_EQ(wakes, 1) << "the caller took the processor back";
    SemId sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tTimed", 50, 0, 0, [sem] { semTake(sem, 7); });
    EXPECT_EQ(restWhileAway(), 6);
    EXPECT_EQ(dueWhileAway(), 7);
    WdogId wd = wdCreate();
    int beforeStart = wakes;
    wdStart(wd, 3, [] {});
    EXPECT_EQ(wakes, beforeStart + 1);
    EXPECT_EQ(restWhileAway(), 2);
    wdCancel(wd);
    kernelClockStep(5);
    EXPECT_EQ(restWhileAway(), 1);
    kernelClockStep(1);
    EXPECT_EQ(restWhileAway(), 0) << "the time-out falls due at the next tick";
    EXPECT_EQ(dueWhileAway(), 1);
    semGive(sem);
    EXPECT_EQ(restWhileAway(), -1);
    EXPECT_EQ(dueWhileAway(), -1);
    kernelSetWakeHook(nullptr);
}

// A task that steps the clock hands the processor to the task the tick woke
// only after the tick's interrupt work, so the woken task can lock
// interrupts itself.
TEST_F(Kernel, ATaskWokenByATickStepFromATaskCanLockInterrupts)
{
    std::atomic<bool> done{false};
    taskSpawn("tWaker", 10, 0, 0, [&] {
        taskDelay(1);
        int key = intLock();
        intUnlock(key);
        done = true;
    });
    tickAnnounce();
    EXPECT_TRUE(done);
}

// The same for a task that a watchdog routine wakes: it runs once the
// routine and the tick are done, never in the middle of the routine.
TEST_F(Kernel, ATaskWokenByAWatchdogRoutineRunsAfterTheRoutine)
{
    SemId sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> routineDone{false}, sawRoutineDone{false}, done{false};
    taskSpawn("tWoken", 10, 0, 0, [&] {
        semTake(sem, WAIT_FOREVER);
        sawRoutineDone = routineDone.load();
        int key = intLock();
        intUnlock(key);
        done = true;
    });
    WdogId wd = wdCreate();
    wdStart(wd, 1, [&] {
        semGive(sem);
        routineDone = true;
    });
    kernelClockStep(1);
    EXPECT_TRUE(done);
    EXPECT_TRUE(sawRoutineDone);
}

// A kernel call that readies a more urgent task while the caller holds the
// interrupt lock (the serial driver gives its transmit semaphore so) does
// not switch: the woken task runs at the unlock and can then lock
// interrupts itself, and the host clock's interrupt, which waits for the
// lock meanwhile, ticks after it.
TEST_F(Kernel, ATaskReadiedUnderTheInterruptLockRunsAtTheUnlock)
{
    struct Way {
        const char* name;
        std::function<void(SemId, MsgQId, TaskId)> ready;
    };
    const Way ways[] = {
        {"semGive", [](SemId s, MsgQId, TaskId) { semGive(s); }},
        {"msgQSend", [](SemId, MsgQId q, TaskId) {
             int v = 1;
             msgQSend(q, &v, sizeof v, NO_WAIT, MSG_PRI_NORMAL);
         }},
        {"taskResume", [](SemId, MsgQId, TaskId t) { taskResume(t); }},
        {"nested lock", [](SemId s, MsgQId, TaskId) {
             int inner = intLock();
             semGive(s);
             intUnlock(inner);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        MsgQId q = msgQCreate(2, sizeof(int), MSG_Q_FIFO);
        std::vector<std::string> trace; // changed only by the task at work
        TaskId high = taskSpawn("tHigh", 50, 0, 0, [&] {
            if (std::string(way.name) == "taskResume") {
                taskSuspend(0);
            } else if (std::string(way.name) == "msgQSend") {
                int v = 0;
                msgQReceive(q, &v, sizeof v, WAIT_FOREVER);
            } else {
                semTake(s, WAIT_FOREVER);
            }
            trace.push_back("woken");
            int key = intLock();
            trace.push_back("locked");
            intUnlock(key);
        });
        std::uint32_t ticks = tickGet();
        int key = intLock();
        way.ready(s, q, high);
        trace.push_back("readied");
        std::thread clock([] { tickAnnounce(); });
        intUnlock(key);
        trace.push_back("unlocked");
        clock.join();
        EXPECT_EQ(trace, (std::vector<std::string>{"readied", "woken", "locked", "unlocked"}));
        EXPECT_EQ(tickGet(), ticks + 1);
        taskDelete(high);
        semDelete(s);
        msgQDelete(q);
    }
}

// A task that blocks holding the interrupt lock lets it go while it waits:
// other tasks and the clock's interrupt take it meanwhile, and the task
// holds it again when it runs on.
TEST_F(Kernel, ATaskThatBlocksHoldingTheInterruptLockLetsItGoUntilItRuns)
{
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::vector<std::string> trace;
    std::atomic<bool> done{false};
    taskSpawn("tHolder", 50, 0, 0, [&] {
        int key = intLock();
        trace.push_back(semTake(s, 3) == ERROR ? "timed out" : "given");
        std::thread other([] { tickAnnounce(); }); // waits for the unlock
        trace.push_back("still locked");
        intUnlock(key);
        other.join();
        trace.push_back("unlocked");
        done = true;
    });
    int key = intLock(); // the holder waits in semTake
    trace.push_back("taken meanwhile");
    intUnlock(key);
    std::thread clock([] {
        for (int i = 0; i < 3; ++i)
            tickAnnounce();
    });
    clock.join();
    taskDelay(0); // the holder, woken by the last tick, runs
    EXPECT_TRUE(done);
    EXPECT_EQ(trace, (std::vector<std::string>{"taken meanwhile", "timed out", "still locked", "unlocked"}));
    EXPECT_EQ(tickGet(), 4u);
}

TEST_F(Kernel, SuspendResumeDeleteAndNames)
{
    int runs = 0;
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TaskId t = taskSpawn("tWorker", 50, 0, 0, [&] {
        for (;;) {
            semTake(s, WAIT_FOREVER);
            ++runs;
        }
    });
    EXPECT_EQ(taskNameToId("tWorker"), t);
    EXPECT_STREQ(taskName(t), "tWorker");
    int prio = 0;
    EXPECT_EQ(taskPriorityGet(t, &prio), OK);
    EXPECT_EQ(prio, 50);
    taskSuspend(t);
    semGive(s);
    EXPECT_EQ(runs, 0) << "a suspended task ran";
    taskResume(t);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(taskDelete(t), OK);
    semGive(s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(taskIdVerify(t), ERROR);
    EXPECT_EQ(taskNameToId("tWorker"), ERROR);
}

TEST_F(Kernel, TaskLockHoldsOffPreemption)
{
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::vector<std::string> trace;
    taskSpawn("tHigh", 50, 0, 0, [&] {
        semTake(s, WAIT_FOREVER);
        trace.push_back("high");
    });
    taskLock();
    semGive(s);
    trace.push_back("locked");
    taskUnlock();
    trace.push_back("unlocked");
    EXPECT_EQ(trace, (std::vector<std::string>{"locked", "high", "unlocked"}));
}

TEST_F(Kernel, HostWaitLetsOtherTasksRun)
{
    std::atomic<bool> lowRan{false};
    SemId s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tLow", 150, 0, 0, [&] {
        lowRan = true;
        semGive(s);
    });
    EXPECT_FALSE(lowRan);
    // The low task runs while this one waits on the host.
    EXPECT_TRUE(waitOnHostFor([&] { return bool(lowRan); }));
    EXPECT_EQ(semTake(s, NO_WAIT), OK);
}

// Tasks share the processor's host thread: what the host keeps per thread
// must still be each task's own.  One task waits in the middle of its
// exception handler while another enters its own handler and waits in
// turn: each rethrows the exception it handles, not the other's, and finds
// the C library's error number it left.
TEST_F(Kernel, EachTaskKeepsItsErrorNumberAndTheExceptionItHandlesAcrossSwitches)
{
    SemId turnA = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SemId turnB = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::vector<std::string> seen; // read once both tasks have ended
    std::atomic<int> ended{0};
    auto rethrown = [&](const std::string& name, int err) {
        if (errno != err)
            seen.push_back(name + ": errno " + std::to_string(errno));
        try {
            throw;
        } catch (const std::exception& again) {
            seen.push_back(name + " rethrew " + again.what());
        }
    };
    taskSpawn("tA", 60, 0, 0, [&] {
        try {
            throw std::runtime_error("a");
        } catch (const std::exception&) {
            errno = 11;
            semTake(turnA, WAIT_FOREVER); // while tB is in its handler
            rethrown("a", 11);
        }
        semGive(turnB);
        ++ended;
    });
    taskSpawn("tB", 60, 0, 0, [&] {
        try {
            throw std::runtime_error("b");
        } catch (const std::exception&) {
            errno = 22;
            semGive(turnA);
            semTake(turnB, WAIT_FOREVER);
            rethrown("b", 22);
        }
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        ++ended;
    });
    EXPECT_TRUE(waitOnHostFor([&] { return ended == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a rethrew a", "b rethrew b"}));
}

// A task that waits on the host goes on another host thread meanwhile and
// comes back with what it did there (the error number it set).  The others
// run while it waits.
TEST_F(Kernel, ATaskBackFromTheHostKeepsWhatItDidThere)
{
    std::binary_semaphore release{0};
    std::atomic<bool> otherRan{false};
    int kernelErr = 0;
    std::atomic<bool> done{false};
    taskSpawn("tAway", 60, 0, 0, [&] {
        {
            HostWait away;
            errnoSet(1234);
            release.acquire(); // a host wait, on a host thread of its own
        }
        kernelErr = errnoGet();
        done = true;
    });
    taskSpawn("tOther", 70, 0, 0, [&] { otherRan = true; });
    EXPECT_TRUE(waitOnHostFor([&] { return bool(otherRan); })) << "the others run while a task waits on the host";
    EXPECT_FALSE(done);
    release.release();
    EXPECT_TRUE(waitOnHostFor([&] { return bool(done); }));
    EXPECT_EQ(kernelErr, 1234);
}

TEST_F(Kernel, ATaskWhoseHostHasNoThreadForItsWaitLetsTheOthersRunUntilOneComes)
{
    struct Unrefuse {
        ~Unrefuse() { kernelRefuseHelperThreads(false); }
    } unrefuse;
    kernelRefuseHelperThreads(true);
    std::binary_semaphore release{0};
    std::atomic<bool> inWait{false}, done{false}, otherRan{false};
    taskSpawn("tAway", 60, 0, 0, [&] {
        {
            HostWait away;
            inWait = true;
            release.acquire();
        }
        done = true;
    });
    taskSpawn("tOther", 70, 0, 0, [&] { otherRan = true; });
    settle();
    EXPECT_TRUE(otherRan);
    EXPECT_FALSE(inWait);
    kernelClockStep(3); // no thread yet: it keeps trying
    settle();
    EXPECT_FALSE(inWait);

    kernelRefuseHelperThreads(false);
    EXPECT_TRUE(stepClockUntil([&] { return bool(inWait); }, 5));
    EXPECT_FALSE(done);
    release.release();
    EXPECT_TRUE(waitOnHostFor([&] { return bool(done); }));
}

TEST_F(Kernel, UncaughtExceptionInATaskIsFatal)
{
    TaskId t = taskSpawn("tThrower", 50, 0, 0, [] { throw std::runtime_error("boom"); });
    auto f = fatals();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].task, t);
    EXPECT_NE(f[0].reason.find("boom"), std::string::npos);
}

// Four tasks of one priority, less urgent than the starter, each taking
// and giving a free mutex five times between its marks, and, with
// `deviceCalls`, ending each turn with a device call that the host does at
// once (a disk's transfer): what order their marks come in, from a fresh
// start of the kernel under `seed`.
std::string equalTasksOrder(std::uint64_t seed, bool deviceCalls)
{
    scheduleSeeds::Seeded on(seed);
    kernelInit(ClockMode::Virtual, "tTest", 100);
    std::string order;
    SemId m = semMCreate(SEM_Q_FIFO);
    SemId done = semCCreate(SEM_Q_FIFO, 0);
    for (char id : {'a', 'b', 'c', 'd'})
        taskSpawn("tPeer", 120, 0, 0, [&order, m, done, id, deviceCalls] {
            for (int i = 0; i < 5; ++i) {
                order += id;
                semTake(m, WAIT_FOREVER);
                semGive(m);
                if (deviceCalls)
                    kernelDeviceWait();
            }
            semGive(done);
        });
    for (int i = 0; i < 4; ++i)
        semTake(done, WAIT_FOREVER);
    return order;
}

// Where no interrupt comes (no tick, no device), the board runs tasks of
// one priority first come, first served: a seed draws no other order.
TEST_F(Kernel, UnderAnySeedEqualTasksTakeTurnsFirstComeFirstServed)
{
    scheduleSeeds::forEachSeed(200, [](std::uint64_t seed) {
        kernelInit(ClockMode::Virtual, "tTest", 100);
        EXPECT_EQ(turnsOnDelayZero(), (std::vector<int>{1, 2, 1, 2, 1, 2}));
        // A call that blocks nobody keeps the processor.
        EXPECT_EQ(equalTasksOrder(seed, false), "aaaaabbbbbcccccddddd");
    });
}

// A device's end is an interrupt: a seed draws at which step of the tasks
// at work it comes, so tasks waiting for their devices go on in orders
// that differ from seed to seed, and a seed repeats its order.
TEST_F(Kernel, ASeedDrawsWhereADevicesEndComesAndRepeatsIt)
{
    // Without a seed each device call gives way to the equal tasks.
    EXPECT_EQ(equalTasksOrder(0, true), "abcdabcdabcdabcdabcd");
    std::set<std::string> orders;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        std::string first = equalTasksOrder(seed, true);
        EXPECT_EQ(equalTasksOrder(seed, true), first) << "seed " << seed << " did not repeat its order";
        std::string sorted = first;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, "aaaaabbbbbcccccddddd") << "seed " << seed;
        orders.insert(first);
    }
    EXPECT_GT(orders.size(), 30u) << "the seeds drew too few orders";
}

// A tick is an interrupt too: one the test steps comes, under a seed, at a
// drawn step of the tasks of the test's priority at work, between any two
// of their kernel calls, and still before the step returns, with its
// watchdog run.
TEST_F(Kernel, UnderASeedATickComesBetweenTheStepsOfTheTasksAtWork)
{
    static constexpr int kSteps = 8;
    auto markAtTick = [](std::uint64_t seed) {
        scheduleSeeds::Seeded on(seed);
        kernelInit(ClockMode::Virtual, "tTest", 100);
        int marks = 0;
        int seenAtTick = -1;
        SemId free = semCCreate(SEM_Q_FIFO, 0);
        SemId never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("tWorker", 100, 0, 0, [&marks, free, never] {
            for (int i = 0; i < kSteps; ++i) {
                ++marks;
                semGive(free); // a kernel call that blocks nobody
            }
            semTake(never, WAIT_FOREVER);
        });
        WdogId wd = wdCreate();
        wdStart(wd, 1, [&] { seenAtTick = marks; });
        kernelClockStep(1);
        EXPECT_EQ(tickGet(), 1u);
        EXPECT_NE(seenAtTick, -1) << "the step returned before its tick";
        settle();
        EXPECT_EQ(marks, kSteps);
        return seenAtTick;
    };
    EXPECT_EQ(markAtTick(0), 0) << "without a seed the tick comes at once";
    std::set<int> seen;
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
        int at = markAtTick(seed);
        EXPECT_EQ(markAtTick(seed), at) << "seed " << seed << " did not repeat where its tick came";
        seen.insert(at);
    }
    EXPECT_TRUE(seen.count(0)) << "the tick never came at once";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int at) { return at > 0 && at < kSteps; }))
        << "the tick never came between two steps of the task at work";
}

// A host wait's end is the device's interrupt: under a seed it may come
// after a tick the test steps meanwhile, so a time-out can race it; the
// test's steps wait for the host all the same (the task is not on the host
// once the host is done).
TEST_F(Kernel, UnderASeedAHostWaitsEndMayComeAfterATick)
{
    std::set<std::uint32_t> endedAt;
    for (std::uint64_t seed = 1; seed <= 100 && !HasFailure(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        scheduleSeeds::Seeded on(seed);
        kernelInit(ClockMode::Virtual, "tTest", 100);
        std::atomic<bool> ended{false};
        std::uint32_t at = 0;
        taskSpawn("tAway", 100, 0, 0, [&] {
            { HostWait away; }
            at = tickGet();
            ended = true;
        });
        EXPECT_TRUE(stepClockUntil([&] { return bool(ended); }, 100));
        endedAt.insert(at);
    }
    EXPECT_TRUE(endedAt.count(0)) << "the host wait never ended before the first tick";
    EXPECT_TRUE(std::any_of(endedAt.begin(), endedAt.end(), [](std::uint32_t t) { return t > 0; }))
        << "no tick ever came before the host wait's end";
}

TEST_F(Kernel, UnderAnySeedALessUrgentTaskWaitsWhileAMoreUrgentOneIsReady)
{
    scheduleSeeds::forEachSeed(200, [](std::uint64_t) {
        kernelInit(ClockMode::Virtual, "tTest", 100);
        std::string order;
        SemId m = semMCreate(SEM_Q_FIFO);
        SemId done = semCCreate(SEM_Q_FIFO, 0);
        // Spawned by a task more urgent than both, which then waits: both
        // are ready at once when it does.
        taskSpawn("tStarter", 10, 0, 0, [&] {
            for (auto [id, priority] : {std::pair{'l', 60}, std::pair{'h', 50}, std::pair{'H', 50}})
                taskSpawn("tWorker", priority, 0, 0, [&order, m, done, id] {
                    for (int i = 0; i < 5; ++i) {
                        order += id;
                        semTake(m, WAIT_FOREVER);
                        semGive(m);
                        taskDelay(0);
                    }
                    semGive(done);
                });
        });
        for (int i = 0; i < 3; ++i)
            semTake(done, WAIT_FOREVER);
        ASSERT_EQ(order.size(), 15u);
        EXPECT_EQ(order.substr(10), "lllll") << order;
    });
}

TEST_F(Kernel, UnderAnySeedADelayOfZeroGivesWayToEveryEqualReadyTask)
{
    scheduleSeeds::forEachSeed(200, [](std::uint64_t) {
        kernelInit(ClockMode::Virtual, "tTest", 100);
        int blocked = 0;
        SemId m = semMCreate(SEM_Q_FIFO);
        SemId never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        for (int i = 0; i < 3; ++i)
            taskSpawn("tPeer", 100, 0, 0, [&blocked, m, never] {
                for (int j = 0; j < 5; ++j) {
                    semTake(m, WAIT_FOREVER);
                    semGive(m);
                }
                ++blocked;
                semTake(never, WAIT_FOREVER);
            });
        taskDelay(0);
        EXPECT_EQ(blocked, 3);
    });
}

} // namespace
} // namespace kernelTest
