// The interpreter-wide monitor: nesting, the lock against a second thread
// with page overlap, and who may leave it.
#include <atomic>
#include <string>
#include <vector>

#include "interp/memory/memoryFixture.h"
#include "schedulerFixture.h"

namespace monitorTest {
namespace {

class Monitor : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        coThreadsFresh();
        progress = 0;
    }
    void TearDown() override
    {
        RODAUsePageOverlap = 0;
        monitorReset();
        coThreadsReset();
        MemoryTest::TearDown();
    }

    static inline std::atomic<int> progress{0};

    // A second thread (the rendering thread's place) that enters and leaves.
    static void spawnVisitor()
    {
        taskSpawn("tRender", 100, VX_FP_TASK, 0, [] {
            FGEnterMonitor();
            progress = monitorEntryCount();
            FGExitMonitor();
        });
    }
};

} // namespace

TEST_F(Monitor, EntriesNestAndTheCountReturnsToZero)
{
    for (int overlap : {0, 1}) {
        RODAUsePageOverlap = overlap;
        FGEnterMonitor();
        FGEnterMonitor();
        EXPECT_EQ(monitorEntryCount(), 2) << overlap;
        FGExitMonitor();
        EXPECT_EQ(monitorEntryCount(), 1) << overlap;
        FGExitMonitor();
        EXPECT_EQ(monitorEntryCount(), 0) << overlap;
    }
    // The lock is free: another thread gets in at once.
    spawnVisitor();
    settle();
    EXPECT_EQ(progress, 1);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Monitor, WithPageOverlapTheHolderKeepsOtherThreadsOutUntilItsLastExit)
{
    RODAUsePageOverlap = 1;
    FGEnterMonitor();
    FGEnterMonitor();
    spawnVisitor();
    settle();
    EXPECT_EQ(progress, 0);
    FGExitMonitor();
    settle();
    EXPECT_EQ(progress, 0); // still held once
    FGExitMonitor();
    settle();
    EXPECT_EQ(progress, 1); // the visitor saw only its own entry
    EXPECT_EQ(monitorEntryCount(), 0);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Monitor, LeavingWithoutEntryOrByANonHolderIsAnImpossibleStateThatKeepsTheCount)
{
    EXPECT_EQ(fatalsOf([] { FGExitMonitor(); }), (std::vector<std::string>{"Fatal System Error ID = 0x24000b21"}));
    EXPECT_EQ(monitorEntryCount(), 0);

    RODAUsePageOverlap = 1;
    FGEnterMonitor();
    EXPECT_EQ(fatalsOf([] { FGExitMonitor(); }), (std::vector<std::string>{"Fatal System Error ID = 0x24000b22"}));
    EXPECT_EQ(monitorEntryCount(), 1);
    // The holder still leaves normally, and the lock is free afterwards.
    FGExitMonitor();
    EXPECT_EQ(monitorEntryCount(), 0);
    spawnVisitor();
    settle();
    EXPECT_EQ(progress, 1);
}

} // namespace monitorTest
