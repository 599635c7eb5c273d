#include <atomic>
#include <cstdlib>

#include "platform/memPart.h"
#include "support/kernelFixture.h"

namespace {

class Heap : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        kernelSetFatalHook([this](TaskId, const std::string&) { fatalErrno_ = errnoGet(); });
        rebootSetRestart([this] { ++restarts_; });
        rebootHookAdd([this] { ++hooksRun_; });
    }
    void TearDown() override
    {
        KernelTest::TearDown();
        rebootReset();
    }
    // A task frees one block twice; whether it was suspended.
    bool doubleFreeInTask()
    {
        std::atomic<bool> passed{false};
        TaskId t = taskSpawn("tFree", 50, 0, 4096, [&] {
            void* p = sysMalloc(64);
            sysFree(p);
            sysFree(p);
            passed = true;
        });
        settle();
        bool suspended = taskIsSuspended(t);
        if (suspended)
            taskDelete(t);
        return suspended && !passed;
    }
    std::atomic<int> fatalErrno_{0}, restarts_{0}, hooksRun_{0};
};

TEST_F(Heap, DoubleFreeSuspendsTheTaskWhenAutoRebootIsOff)
{
    EXPECT_TRUE(doubleFreeInTask());
    EXPECT_EQ(fatalErrno_, S_memLib_BLOCK_ERROR);
    EXPECT_EQ(restarts_, 0);
}

TEST_F(Heap, DoubleFreeRestartsTheControllerWhenAutoRebootIsOn)
{
    rebootSetAuto(true);
    int hooksBefore = hooksRun_;
    doubleFreeInTask();
    EXPECT_EQ(restarts_, 1);
    EXPECT_GT(hooksRun_, hooksBefore);
}

TEST_F(Heap, ExhaustedPartitionGivesNullAndNeverReboots)
{
    rebootSetAuto(true);
    PartId part = memPartCreate(1024);
    ASSERT_NE(part, 0);
    void* a = memPartAlloc(part, 1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(memPartAlloc(part, 100), nullptr);
    EXPECT_EQ(errnoGet(), S_memLib_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(memPartFree(part, a), OK);
    EXPECT_EQ(memPartFree(part, nullptr), OK);
    void* b = memPartAlloc(part, 1000);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(memPartFree(part, b), OK);
}

TEST_F(Heap, BlockOfAnotherPartitionIsRefusedWithoutSuspendWhenNotChecked)
{
    PartId a = memPartCreate(4096), b = memPartCreate(4096);
    ASSERT_EQ(memPartOptionsSet(b, 0), OK);
    void* p = memPartAlloc(a, 16);
    EXPECT_EQ(memPartFree(b, p), ERROR);
    EXPECT_EQ(errnoGet(), S_memLib_BLOCK_ERROR);
    EXPECT_EQ(memPartFree(a, p), OK);
}

} // namespace
