// Co-threads: hand-over through the OS layer's events, the limit of two,
// destruction and reuse; the clock services and the setting word.
#include <string>
#include <vector>

#include "interp/memory/memoryFixture.h"
#include "schedulerFixture.h"

namespace threadTest {
namespace {

class CoThreads : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        coThreadsFresh();
        home = coThreadCurrent();
        trace.clear();
    }
    void TearDown() override
    {
        coThreadsReset();
        MemoryTest::TearDown();
    }

    static inline CoThread* home = nullptr;
    static inline std::vector<std::string> trace;
    static inline TaskId bodyTask = 0;

    // Start procedure: notes who switched here, then runs the body.
    static void start(CoThread* switcher, CoThreadBody body)
    {
        trace.push_back(switcher == home ? "start from home" : "start from elsewhere");
        body();
    }

    // A body that hands control back to co-thread 1 after every step.
    static void body()
    {
        bodyTask = taskIdSelf();
        for (int step = 1;; ++step) {
            trace.push_back("step " + std::to_string(step));
            CoThread* answer = coThreadSwitch(home);
            if (answer != home)
                trace.push_back("wrong answer");
        }
    }
};

} // namespace

TEST_F(CoThreads, HandOverRunsOneCoThreadAtATime)
{
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->event, 1);
    EXPECT_EQ(home->handle, os_getThreadID());

    CoThread* co = coThreadCreate(start, body, 4096);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co->event, 2);
    EXPECT_EQ(coThreadLatestHandle(), co->handle);
    settle();
    EXPECT_TRUE(trace.empty()); // it waits until it is switched to

    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(coThreadSwitch(co), co);
        EXPECT_EQ(coThreadCurrent(), home);
        EXPECT_EQ(coThreadSwitcher(), co);
    }
    EXPECT_EQ(trace, (std::vector<std::string>{"start from home", "step 1", "step 2", "step 3"}));
    EXPECT_NE(bodyTask, taskIdSelf());
    EXPECT_STREQ(taskName(bodyTask), "rodat1");
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CoThreads, LimitIsTwoAndADestroyedCoThreadFreesItsEventAndSlot)
{
    CoThread* co = coThreadCreate(start, body, 4096);
    ASSERT_NE(co, nullptr);
    coThreadSwitch(co);
    OsThreadHandle slot = co->handle;
    TaskId first = bodyTask;

    // A third co-thread is refused in an orderly way, again and again.
    EXPECT_EQ(coThreadCreate(start, body, 4096), nullptr);
    EXPECT_EQ(coThreadCreate(start, body, 4096), nullptr);
    EXPECT_TRUE(fatals().empty());

    // Destroying a co-thread lets its host thread end; nothing is left
    // waiting on its event.
    coThreadDestroy(co);
    EXPECT_NE(taskIdVerify(first), OK);
    EXPECT_TRUE(fatals().empty());

    for (int round = 0; round < 3; ++round) {
        trace.clear();
        CoThread* again = coThreadCreate(start, body, 4096);
        ASSERT_NE(again, nullptr) << round;
        EXPECT_EQ(again->event, 2);
        EXPECT_EQ(again->handle, slot);
        coThreadSwitch(again);
        coThreadSwitch(again);
        EXPECT_EQ(trace, (std::vector<std::string>{"start from home", "step 1", "step 2"}));
        EXPECT_NE(bodyTask, first);
        coThreadDestroy(again);
    }
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CoThreads, ACoThreadNeverSwitchedToCanBeDestroyed)
{
    CoThread* co = coThreadCreate(start, body, 4096);
    ASSERT_NE(co, nullptr);
    settle();
    TaskId task = *co->handle;
    coThreadDestroy(co);
    EXPECT_NE(taskIdVerify(task), OK);
    EXPECT_TRUE(trace.empty());
    // The next one still hands over normally.
    CoThread* next = coThreadCreate(start, body, 4096);
    ASSERT_NE(next, nullptr);
    coThreadSwitch(next);
    EXPECT_EQ(trace, (std::vector<std::string>{"start from home", "step 1"}));
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CoThreads, ALessUrgentCoThreadStillEndsWhenDestroyed)
{
    CoThread* co = coThreadCreate(start, body, 4096);
    ASSERT_NE(co, nullptr);
    coThreadSwitch(co);
    TaskId task = bodyTask;
    taskPrioritySet(task, 150);
    coThreadDestroy(co);
    EXPECT_NE(taskIdVerify(task), OK);
    CoThread* next = coThreadCreate(start, body, 4096);
    ASSERT_NE(next, nullptr);
    coThreadSwitch(next);
    EXPECT_EQ(trace.back(), "step 1");
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CoThreads, MisuseIsAnImpossibleState)
{
    // Each on a task of its own, which the report stops.
    EXPECT_EQ(fatalsOf([] { coThreadsInit(24000, 2000, 1); }),
              (std::vector<std::string>{"Fatal System Error ID = 0x24000b01"}));
    EXPECT_EQ(fatalsOf([] { coThreadSwitch(nullptr); }),
              (std::vector<std::string>{"Fatal System Error ID = 0x24000b04"}));
    EXPECT_EQ(fatalsOf([] { coThreadDestroy(coThreadCurrent()); }),
              (std::vector<std::string>{"Fatal System Error ID = 0x24000b05"}));
}

TEST_F(CoThreads, ClockSleepBusyWaitsBelowHalfASecondAndSleepsRoundedSeconds)
{
    struct Case {
        std::int32_t ms;
        int ticks; // ticks of the kernel clock it sleeps
    };
    static bool done;
    for (Case c : {Case{499, 0}, Case{500, 100}, Case{1499, 100}, Case{1500, 200}}) {
        static std::int32_t ms;
        ms = c.ms;
        done = false;
        taskSpawn("tSleep", 50, VX_FP_TASK, 0, [] {
            clockSleep(ms);
            done = true;
        });
        if (c.ticks > 0) {
            kernelClockStep(c.ticks - 1);
            EXPECT_FALSE(done) << c.ms;
            kernelClockStep(1);
        }
        EXPECT_TRUE(done) << c.ms;
    }
}

TEST_F(CoThreads, DeadlinesCompareBySignedDifference)
{
    EXPECT_TRUE(clockPassed(clockDeadline(0)));
    EXPECT_TRUE(clockPassed(clockDeadline(-100000)));
    EXPECT_FALSE(clockPassed(clockDeadline(100000)));
    // Across the wrap of the millisecond count.
    std::int32_t now = os_clock();
    EXPECT_FALSE(clockPassed(static_cast<std::int32_t>(static_cast<std::uint32_t>(now) + 0x7FFF0000u)));
}

TEST_F(CoThreads, SettingExchangeKeepsTheWordForMinusOne)
{
    EXPECT_EQ(settingExchange(5), 0);
    EXPECT_EQ(settingExchange(-1), 5);
    EXPECT_EQ(settingExchange(-1), 5);
    EXPECT_EQ(settingExchange(7), 5);
    EXPECT_EQ(settingExchange(-1), 7);
}

} // namespace threadTest
