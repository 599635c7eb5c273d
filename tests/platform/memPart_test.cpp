/*
 * Runs heap and partition calls, many of them in spawned tasks, and checks whether an error
 * returns to the caller, suspends the task or ends in a reboot. The fixture swaps the restart for
 * a counter, so a reboot comes back and can be counted. A typical test spawns a task, lets it run
 * with settle(), then reads what it left in atomics. The last test does without the fixture: it
 * forks, and the child really re-executes the program, with a filter that picks the RebootChild
 * test, which answers through a file named in the environment.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/memPart.h"
#include "support/kernelFixture.h"
#include "support/shardEnv.h"

namespace memPartTest {
namespace {

class Heap : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        kernelSetFatalHook([this](TaskId, const std::string&) { fatalErrno_ = errnoGet(); });
        // This restart returns to its caller, unlike a real one, so tests can go on to see the
        // task suspended after a reboot.
        rebootSetRestart([this] { ++restarts_; });
        rebootHookAdd([this] { ++hooksRun_; });
    }
    void TearDown() override
    {
        KernelTest::TearDown();
        // The restart and hook callbacks capture this fixture, so none of them may be called once
        // it is destroyed.
        rebootReset();
    }
    // A task frees one block twice; whether it was suspended.
    bool doubleFreeInTask(int options = 0)
    {
        std::atomic<bool> passed{false};
        TaskId t = taskSpawn("tFree", 50, options, 4096, [&] {
            void* p = sysMalloc(64);
            sysFree(p);
            sysFree(p);
            passed = true;
        });
        settle();
        bool suspended = taskIsSuspended(t);
        // The suspended task still refers to the local passed, so it has to be gone before this
        // function returns.
        if (suspended)
            taskDelete(t);
        // True needs both signs: the task is suspended, and the store after the second free was
        // never reached.
        return suspended && !passed;
    }
    // Tasks and callbacks write these while the test body reads them, hence atomics. GoogleTest
    // builds a new fixture for each test, so they start at zero.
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
    // Compared as a difference, so hook calls made before the double free do not count.
    int hooksBefore = hooksRun_;
    doubleFreeInTask();
    EXPECT_EQ(restarts_, 1);
    EXPECT_GT(hooksRun_, hooksBefore);
}

TEST_F(Heap, UnbreakableTaskGetsTheErrorOnlyFromTheHeapChecks)
{
    rebootSetAuto(true);
    std::atomic<int> freeErrno{0};
    std::atomic<bool> allocNull{false}, done{false};
    PartId part = memPartCreate(64);
    // With this flag a plain task would stop at the failed 128-byte request below; here the option
    // VX_UNBREAKABLE has to win over it.
    ASSERT_EQ(memPartOptionsSet(part, memPartOptionsDefault | MEM_ALLOC_ERROR_SUSPEND), OK);
    TaskId t = taskSpawn("tUnbreak", 50, VX_UNBREAKABLE, 4096, [&] {
        void* p = sysMalloc(16);
        sysFree(p);
        sysFree(p);
        // Read before the next call, because a failed allocation sets errno too.
        freeErrno = errnoGet();
        allocNull = memPartAlloc(part, 128) == nullptr;
        done = true;
    });
    settle();
    EXPECT_TRUE(done);
    EXPECT_FALSE(taskIsSuspended(t));
    EXPECT_EQ(freeErrno, S_memLib_BLOCK_ERROR);
    EXPECT_TRUE(allocNull);
    EXPECT_EQ(restarts_, 0);
}

TEST_F(Heap, PartitionSetToSuspendRebootsOrSuspendsOnExhaustion)
{
    PartId part = memPartCreate(64);
    ASSERT_EQ(memPartOptionsSet(part, MEM_ALLOC_ERROR_SUSPEND), OK);
    for (bool autoOn : {false, true}) {
        rebootSetAuto(autoOn);
        // The restart count runs on across both rounds, so each round checks its own difference: 0
        // with the flag off, then 1 with it on.
        int restartsBefore = restarts_;
        std::atomic<bool> passed{false};
        TaskId t = taskSpawn("tAlloc", 50, 0, 4096, [&] {
            memPartAlloc(part, 128);
            passed = true;
        });
        settle();
        EXPECT_TRUE(taskIsSuspended(t)) << autoOn; // the reboot came back here
        EXPECT_FALSE(passed);
        EXPECT_EQ(fatalErrno_, S_memLib_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(restarts_ - restartsBefore, autoOn ? 1 : 0);
        // The task holds references to this round's locals, so it is deleted before they go out of
        // scope.
        taskDelete(t);
    }
}

TEST_F(Heap, ExceptionInAnyTaskReachesTheReboot)
{
    rebootOnTaskExceptions();
    rebootSetAuto(true);
    // Being unbreakable spares a task from heap errors but not from an uncaught exception: both
    // rounds must restart once.
    for (int options : {0, VX_UNBREAKABLE}) {
        int before = restarts_;
        TaskId t = taskSpawn("tTrap", 50, options, 4096, [] { throw std::runtime_error("bad address"); });
        settle();
        EXPECT_EQ(restarts_ - before, 1) << options;
        EXPECT_TRUE(taskIsSuspended(t)); // the restart came back
        taskDelete(t);
    }
    rebootSetAuto(false);
    TaskId t = taskSpawn("tTrap", 50, 0, 4096, [] { throw std::runtime_error("bad address"); });
    settle();
    EXPECT_TRUE(taskIsSuspended(t));
    // Still the two restarts from the loop: with the flag off, the exception just suspends the
    // task.
    EXPECT_EQ(restarts_, 2);
    taskDelete(t);
}

TEST_F(Heap, ExhaustedPartitionGivesNullAndNeverReboots)
{
    rebootSetAuto(true);
    PartId part = memPartCreate(1024);
    ASSERT_NE(part, 0);
    // Taking 1000 of the 1024 bytes leaves at most 24, so the request for 100 cannot fit.
    void* a = memPartAlloc(part, 1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(memPartAlloc(part, 100), nullptr);
    EXPECT_EQ(errnoGet(), S_memLib_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(memPartFree(part, a), OK);
    EXPECT_EQ(memPartFree(part, nullptr), OK);
    // Two blocks of 1000 cannot share 1024 bytes, so this succeeds only if the free gave the first
    // one back.
    void* b = memPartAlloc(part, 1000);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(memPartFree(part, b), OK);
}

TEST_F(Heap, MallocPastTheFreeMemoryGivesNullInATaskWhateverTheFlag)
{
    for (bool autoOn : {false, true}) {
        rebootSetAuto(autoOn);
        std::atomic<bool> done{false}, bigNull{false}, overflowNull{false}, smallAfter{false};
        std::atomic<int> error{0};
        TaskId t = taskSpawn("tMalloc", 50, 0, 4096, [&] {
            bigNull = sysMalloc(std::size_t(1) << 40) == nullptr;
            error = errnoGet();
            // The product does not fit in size_t: with 64 bits it is 2^65 - 4, so the count and
            // size cannot simply be multiplied.
            overflowNull = sysCalloc(SIZE_MAX / 2, 4) == nullptr;
            void* p = sysCalloc(4, 16);
            // 4 * 16 is 64 bytes, so index 63 is the last one that must be zeroed.
            smallAfter = p && static_cast<unsigned char*>(p)[63] == 0;
            sysFree(p);
            sysFree(nullptr);
            done = true;
        });
        settle();
        EXPECT_TRUE(done) << autoOn;
        EXPECT_FALSE(taskIsSuspended(t));
        EXPECT_TRUE(bigNull);
        EXPECT_EQ(error, S_memLib_NOT_ENOUGH_MEMORY);
        EXPECT_TRUE(overflowNull);
        EXPECT_TRUE(smallAfter);
        EXPECT_EQ(restarts_, 0);
        EXPECT_EQ(fatalErrno_, 0);
    }
}

TEST_F(Heap, BlockOfAnotherPartitionIsRefusedWithoutSuspendWhenNotChecked)
{
    PartId a = memPartCreate(4096), b = memPartCreate(4096);
    ASSERT_EQ(memPartOptionsSet(b, 0), OK);
    void* p = memPartAlloc(a, 16);
    EXPECT_EQ(memPartFree(b, p), ERROR);
    EXPECT_EQ(errnoGet(), S_memLib_BLOCK_ERROR);
    // The refused free must leave the block with its owner, which can still take it back.
    EXPECT_EQ(memPartFree(a, p), OK);
}

} // namespace

namespace {

// The program as restarted by the test below: it leaves a mark and ends.
TEST(RebootChild, LeavesAMark)
{
    const char* mark = std::getenv("VZT_REBOOT_MARK");
    if (!mark)
        GTEST_SKIP() << "only run as a restarted program";
    // The old program's open socket did not live on into this one.
    const char* fd = std::getenv("VZT_REBOOT_FD");
    // F_GETFD gives -1 for a descriptor that is not open. A missing variable counts as leaked.
    bool closed = fd && ::fcntl(std::atoi(fd), F_GETFD) == -1;
    std::ofstream(mark) << (closed ? "restarted" : "leaked");
}

TEST(Reboot, RestartReExecutesTheProgramWithItsCommandLineAndNothingOpen)
{
    std::string mark = std::filesystem::temp_directory_path() / ("vzt-reboot-" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id would otherwise pass for this run's mark.
    std::filesystem::remove(mark);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        leaveTestShard();
        ::setenv("VZT_REBOOT_MARK", mark.c_str(), 1);
        // An exec keeps such a descriptor open, so the restart itself has to close it. Its number
        // travels in the environment for the new program to test.
        int sock = ::socket(AF_INET, SOCK_STREAM, 0); // no close-on-exec
        ::setenv("VZT_REBOOT_FD", std::to_string(sock).c_str(), 1);
        static char prog[] = "platform_tests";
        static char filter[] = "--gtest_filter=RebootChild.LeavesAMark";
        char* argv[] = {prog, filter, nullptr};
        rebootSetCommand(2, argv);
        rebootSetAuto(true);
        orvReboot();
        // Status 3 tells the parent that the restart returned, and _Exit skips the exit handlers
        // inherited from the parent.
        std::_Exit(3); // not restarted
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exec keeps the process id, so this is the exit status of the restarted program.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream f(mark);
    std::string got;
    f >> got;
    // If no mark was written, got stays empty and this fails.
    EXPECT_EQ(got, "restarted");
    std::filesystem::remove(mark);
}

} // namespace
} // namespace memPartTest
