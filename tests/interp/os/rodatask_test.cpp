/*
 * Checks the interpreter's tasking layer: the data word of each thread, locks, events, thread
 * slots and delays. A typical test spawns a task, calls settle() to let it run, and then reads
 * what it left behind. The task bodies capture nothing, so they report through statics and the
 * shared progress counter. Misuse is expected to suspend the calling task and add an entry to
 * fatals(), which is why such calls are made from tasks of their own.
 */
#include <atomic>
#include <cstring>

#include "interp/os/osLayer.h"
#include "support/kernelFixture.h"

namespace rodataskTest {
namespace {

// Turns page overlap on and then makes the locks, the events and the tasking state, each of which
// must succeed before a test may use them. The thread running the test becomes the interpreter's
// main thread.
class OsTaskTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        RODAUsePageOverlap = 1;
        ASSERT_EQ(os_createLocks(), 0);
        ASSERT_EQ(os_createEvents(), 0);
        ASSERT_EQ(os_enableTasking(), 0);
    }
    void TearDown() override
    {
        // The switch is shared by the process, so it is cleared for tests that expect to start
        // without page overlap.
        RODAUsePageOverlap = 0;
        KernelTest::TearDown();
    }
};

// Atomic because tasks write it while the test reads it. It keeps its value between tests, so a
// test that uses it sets it to 0 first.
std::atomic<int> progress{0};

} // namespace

// Uses the plain kernel fixture, so no locks or events have been made when the calls below run.
TEST_F(KernelTest, WithoutPageOverlapLocksDoNothingAndEveryTaskSharesOneWord)
{
    RODAUsePageOverlap = 0;
    os_lock(kOsLockMonitor); // before any lock exists
    os_unlock(kOsLockMonitor);
    os_unlock(kOsLockHeap); // not even the owner check applies
    void** mine = os_TaskDataArea();
    ASSERT_NE(mine, nullptr);
    static void** theirs;
    // Assigned apart from the declaration, because a static's initializer runs only once even if
    // the test is repeated.
    theirs = nullptr;
    taskSpawn("tOther", 100, 0, 0, [] { theirs = os_TaskDataArea(); });
    settle();
    EXPECT_EQ(theirs, mine);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(OsTaskTest, TaskDataWordsBelongToInterpreterThreadsOnly)
{
    void** main = os_TaskDataArea();
    ASSERT_NE(main, nullptr);
    EXPECT_NE(os_getThreadID(), nullptr);

    static void** foreignWord;
    static OsThreadHandle foreignId;
    // Both statics start with values that are not null, so finding null later proves that the task
    // ran and was refused.
    foreignWord = main;
    foreignId = os_getThreadID();
    taskSpawn("tListen", 100, 0, 0, [] {
        foreignWord = os_TaskDataArea();
        foreignId = os_getThreadID();
    });
    settle();
    EXPECT_EQ(foreignWord, nullptr);
    EXPECT_EQ(foreignId, nullptr);

    // A co-thread has a word of its own, so its error frames are its own.
    static void** threadWord;
    static OsThreadHandle threadId;
    OsThreadHandle handle = nullptr;
    ASSERT_EQ(os_createThread(
                  [](int) {
                      threadWord = os_TaskDataArea();
                      threadId = os_getThreadID();
                  },
                  0, 4096, &handle),
              0);
    settle();
    EXPECT_NE(threadWord, nullptr);
    EXPECT_NE(threadWord, main);
    EXPECT_EQ(threadId, handle);
    // Handles point to neighbouring slots: the main thread has slot 0, so the first co-thread is
    // one further on.
    EXPECT_EQ(os_getThreadID() + 1, handle); // slot 1
}

TEST_F(OsTaskTest, EachTaskFindsItsOwnWordAcrossSwitchesAndANewStartDropsOldThreads)
{
    // The co-thread, a foreign task and this thread take turns; each asks
    // for its word every turn.
    static void** threadSaw[3];
    static void** foreignSaw[3];
    static std::atomic<int> turn;
    turn = 0;
    OsThreadHandle handle = nullptr;
    ASSERT_EQ(os_createThread(
                  [](int) {
                      for (int i = 0; i < 3; ++i) {
                          os_awaitEvent(1);
                          threadSaw[i] = os_TaskDataArea();
                          ++turn;
                      }
                  },
                  0, 4096, &handle),
              0);
    taskSpawn("tForeign", 100, 0, 0, [] {
        for (int i = 0; i < 3; ++i) {
            os_awaitEvent(2);
            foreignSaw[i] = os_TaskDataArea();
            ++turn;
        }
    });
    settle();
    void** mine = os_TaskDataArea();
    ASSERT_NE(mine, nullptr);
    // Only two of the three turns are used here; the third is kept for after the restart. Two
    // tasks taking two turns each bring the counter to 4.
    for (int i = 0; i < 2; ++i) {
        os_postEvent(1);
        // Each task waits on an event of its own, so one post can't wake the other one.
        os_postEvent(2);
        settle();
        EXPECT_EQ(os_TaskDataArea(), mine);
    }
    ASSERT_EQ(turn, 4);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(threadSaw[i], nullptr);
        EXPECT_NE(threadSaw[i], mine);
        EXPECT_EQ(foreignSaw[i], nullptr);
    }
    EXPECT_EQ(threadSaw[1], threadSaw[0]);

    // A new start of tasking: the old co-thread, still waiting, is no
    // interpreter thread any more.
    ASSERT_EQ(os_enableTasking(), 0);
    // The restart leaves the main thread its word, at the same address as before.
    EXPECT_EQ(os_TaskDataArea(), mine);
    os_postEvent(1);
    os_postEvent(2);
    settle();
    // The old co-thread still runs its third turn, so 6 is reached; what it has lost is its word,
    // not its life as a task.
    ASSERT_EQ(turn, 6);
    EXPECT_EQ(threadSaw[2], nullptr);
    EXPECT_EQ(foreignSaw[2], nullptr);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(OsTaskTest, LocksAreRecursiveAndHeldAgainstOtherTasks)
{
    progress = 0;
    os_lock(kOsLockMonitor);
    os_lock(kOsLockMonitor);
    taskSpawn("tOther", 100, 0, 0, [] {
        os_lock(kOsLockMonitor);
        progress = 1;
        os_unlock(kOsLockMonitor);
    });
    settle();
    EXPECT_EQ(progress, 0);
    // Two locks need two unlocks: after this one the count is 1 and the other task must go on
    // waiting.
    os_unlock(kOsLockMonitor);
    settle();
    EXPECT_EQ(progress, 0); // still held once
    os_unlock(kOsLockMonitor);
    settle();
    EXPECT_EQ(progress, 1);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(OsTaskTest, UnlockByANonOwnerSuspendsIt)
{
    os_lock(kOsLockHeap);
    static TaskId intruder;
    progress = 0;
    intruder = taskSpawn("tIntruder", 100, 0, 0, [] {
        os_unlock(kOsLockHeap);
        progress = 1;
    });
    settle();
    // The refused unlock does not return to its caller, so the line after it is never reached.
    EXPECT_EQ(progress, 0);
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].task, intruder);
    EXPECT_TRUE(taskIsSuspended(intruder));
    // The intruder's attempt must not have changed the owner or the count, so this unlock adds no
    // second entry.
    os_unlock(kOsLockHeap); // the owner still can
    EXPECT_EQ(fatals().size(), 1u);
}

TEST_F(OsTaskTest, OnePostWakesEveryWaiter)
{
    progress = 0;
    for (int i = 0; i < 2; ++i)
        taskSpawn("tWait", 100, 0, 0, [] {
            os_awaitEvent(2);
            ++progress;
        });
    settle();
    EXPECT_EQ(progress, 0);
    // The result is 1 although two tasks are woken, so it is not a count of waiters.
    EXPECT_EQ(os_postEvent(2), 1);
    settle();
    settle();
    EXPECT_EQ(progress, 2);
    // Nothing is left over: a new waiter blocks.
    taskSpawn("tWait", 100, 0, 0, [] {
        os_awaitEvent(2);
        ++progress;
    });
    settle();
    EXPECT_EQ(progress, 2);
    // Also releases the third waiter, so that none is left blocked.
    os_postEvent(2);
    settle();
    EXPECT_EQ(progress, 3);
}

TEST_F(OsTaskTest, PostsWithoutWaitersAreKeptUpToFive)
{
    // Posts are counted, not merged into one flag: three posts let three waits through and the
    // fourth wait blocks.
    for (int i = 0; i < 3; ++i)
        os_postEvent(1);
    for (int i = 0; i < 3; ++i)
        os_awaitEvent(1); // each returns at once
    progress = 0;
    taskSpawn("tWait", 100, 0, 0, [] {
        os_awaitEvent(1);
        progress = 1;
    });
    settle();
    EXPECT_EQ(progress, 0);
    os_postEvent(1);
    settle();
    EXPECT_EQ(progress, 1);

    // Five pending posts fill the event; a sixth poster waits for room.
    for (int i = 0; i < 5; ++i)
        os_postEvent(3);
    progress = 0;
    taskSpawn("tPost", 100, 0, 0, [] {
        os_postEvent(3);
        progress = 1;
    });
    settle();
    EXPECT_EQ(progress, 0);
    // Taking one post brings the count from five to four, which lets the waiting sixth post in.
    os_awaitEvent(3);
    settle();
    EXPECT_EQ(progress, 1);
}

TEST_F(OsTaskTest, EventFourExistsAndAnUnknownEventSuspends)
{
    os_postEvent(4);
    // The same thread can post and then wait, because a post without a waiter is kept.
    os_awaitEvent(4);
    static TaskId bad;
    // Made from a separate task, since the suspension would otherwise stop the test itself.
    bad = taskSpawn("tBad", 100, 0, 0, [] { os_postEvent(5); });
    settle();
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].task, bad);
}

TEST_F(OsTaskTest, TwoThreadsHandControlTenThousandTimes)
{
    constexpr int kRounds = 10000;
    progress = 0;
    OsThreadHandle handle = nullptr;
    // The number of rounds goes in as the entry's argument, as the entry can't capture it.
    ASSERT_EQ(os_createThread(
                  [](int rounds) {
                      for (int i = 0; i < rounds; ++i) {
                          os_awaitEvent(1);
                          ++progress;
                          os_postEvent(2);
                      }
                  },
                  kRounds, 0, &handle),
              0);
    for (int i = 0; i < kRounds; ++i) {
        os_postEvent(1);
        os_awaitEvent(2);
        // The two sides strictly alternate, so the counter is exactly i + 1 here. A post kept
        // twice would let it run ahead, and a lost one would leave both sides waiting.
        ASSERT_EQ(progress, i + 1);
    }
    settle();
    EXPECT_TRUE(fatals().empty());
}

TEST_F(OsTaskTest, ThreadsAreNamedAtTheCallersPriorityAndSlotsAreReused)
{
    // A set priority of 90 shows that the new thread takes its creator's value.
    taskPrioritySet(0, 90);
    static int seenPriority;
    static char seenName[32];
    static bool deepUsed;
    OsThreadHandle first = nullptr;
    ASSERT_EQ(os_createThread(
                  [](int) {
                      taskPriorityGet(0, &seenPriority);
                      // The static array starts as zeros and the copy leaves its last byte alone,
                      // so the name is terminated.
                      std::strncpy(seenName, taskName(0), sizeof seenName - 1);
                      // The stack it asked for is there to use (less a
                      // margin for the frames around this one).
                      volatile char deep[kOsMinThreadStack - (64 << 10)];
                      // Touching both ends shows that the stack is far larger than the 2048 bytes
                      // asked for: the request is raised to the minimum. The array is volatile so
                      // that the writes are really made.
                      deep[0] = 1;
                      deep[sizeof deep - 1] = 1;
                      deepUsed = true;
                      // Suspending itself keeps the slot in use; returning would give it back.
                      taskSuspend(0);
                  },
                  0, 2048, &first),
              0);
    settle();
    EXPECT_EQ(seenPriority, 90);
    EXPECT_STREQ(seenName, "rodat1");
    EXPECT_EQ(first, os_getThreadID() + 1);
    EXPECT_TRUE(deepUsed);

    auto parked = [](int) { taskSuspend(0); };
    OsThreadHandle second = nullptr;
    ASSERT_EQ(os_createThread(parked, 0, 0, &second), 0);
    EXPECT_EQ(second, os_getThreadID() + 2);

    // Context threads come and go for as long as the interpreter runs.
    for (int round = 0; round < 5; ++round) {
        // Ten threads are made in these rounds with only two slots, which works only if destroying
        // a thread frees its slot at once.
        EXPECT_EQ(os_destroyThread(first), 0);
        EXPECT_EQ(os_destroyThread(second), 0);
        ASSERT_EQ(os_createThread(parked, 0, 0, &first), 0);
        ASSERT_EQ(os_createThread(parked, 0, 0, &second), 0);
        settle();
    }
    // A thread that returned from its entry gives its slot back too, and
    // destroying it afterwards is no failure.
    EXPECT_EQ(os_destroyThread(second), 0);
    ASSERT_EQ(os_createThread([](int) {}, 0, 0, &second), 0);
    settle();
    OsThreadHandle ended = second;
    ASSERT_EQ(os_createThread(parked, 0, 0, &second), 0);
    // The first thread still holds slot 1, so the slot given out again must be the one whose
    // thread returned.
    EXPECT_EQ(second, ended);
    OsThreadHandle finished = nullptr;
    EXPECT_EQ(os_destroyThread(second), 0);
    ASSERT_EQ(os_createThread([](int) {}, 0, 0, &finished), 0);
    settle();
    EXPECT_EQ(os_destroyThread(finished), 0);
    ASSERT_EQ(os_createThread(parked, 0, 0, &second), 0);
    EXPECT_TRUE(fatals().empty());

    // With both slots busy, a third thread is refused by suspending the asker.
    static TaskId asker;
    // Both slots are held by parked threads at this point. The asker is a task of its own, so its
    // suspension leaves the test running.
    asker = taskSpawn("tAsk", 90, 0, 0, [] {
        OsThreadHandle h;
        os_createThread([](int) {}, 0, 0, &h);
    });
    settle();
    ASSERT_EQ(fatals().size(), 1u);
    EXPECT_EQ(fatals()[0].task, asker);
}

TEST_F(OsTaskTest, SleepAndYieldDelayByTicks)
{
    // A lower number is more urgent, so at 200 the test gives way to the sleeper at 100.
    taskPrioritySet(0, 200);
    static std::uint32_t sleptFrom, sleptTo, yieldTo;
    taskSpawn("tSleep", 100, 0, 0, [] {
        sleptFrom = tickGet();
        os_sleep(3);
        sleptTo = tickGet();
        os_yieldThread();
        yieldTo = tickGet();
    });
    // The sleep and the yield take 300 + 10 = 310 ticks, so 400 are enough for both.
    kernelClockStep(400);
    // One unit of os_sleep is 100 ticks, so 3 gives 300.
    EXPECT_EQ(sleptTo - sleptFrom, 300u);
    EXPECT_EQ(yieldTo - sleptTo, 10u);
}

} // namespace rodataskTest
