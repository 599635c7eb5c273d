// Contexts parked for good and the address checker's collector of lost
// memory (sanitized builds): at the end of the process a parked context's
// stack is looked at from its stack pointer up only, which still holds
// every frame of it, so a block only its frames point to is not lost, and
// a block nothing points to still is.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/fiber.h"
#include "support/hostTools.h"
#include "support/shardEnv.h"

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_TEST_LEAK_CHECK 1
#endif
#endif

namespace fiberTest {
namespace {

fiber::Context home;
fiber::Context parked;

// Calls itself down to the bottom, where the only pointer to a new block
// lies in its frame, and parks there for good.
__attribute__((noinline)) void holdDeep(int depth)
{
    if (depth > 0) {
        holdDeep(depth - 1);
        asm volatile("" ::: "memory"); // not a tail call: every frame stays
        return;
    }
    char* volatile block = new char[4096];
    block[0] = 1;
    fiber::switchTo(parked, home);
    block[1] = 2; // never reached
}

void parkedEntry(void*)
{
    fiber::started(parked);
    holdDeep(300);
}

__attribute__((noinline)) void loseBlock()
{
    char* volatile lost = new char[100];
    lost[0] = 1;
    lost = nullptr;
}

// The program as started by the test below: a context parks deep in its
// calls holding a block, and with "lost" a block nothing points to is
// left as well; the collector looks when the program ends.
TEST(FiberLeakCheckChild, ParksAContextHoldingABlock)
{
    const char* mode = std::getenv("VZT_FIBER_LEAK_CHILD");
    if (!mode)
        GTEST_SKIP() << "only run as a program the test starts";
    ASSERT_TRUE(fiber::make(parked, std::size_t(4) << 20, parkedEntry, nullptr));
    fiber::switchTo(home, parked);
    if (std::string(mode) == "lost")
        loseBlock();
}

TEST(FiberLeakCheck, AParkedContextsFramesStillHoldTheirBlocksAndALostBlockIsFound)
{
#if !defined(FIBER_TEST_LEAK_CHECK)
    GTEST_SKIP() << "no collector of lost memory in this build";
#else
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string env = "env";
    for (const char* name : kShardVariables)
        env += std::string(" -u ") + name;
    auto run = [&](const char* mode, int* status) {
        return runCommand(env + " VZT_FIBER_LEAK_CHILD=" + mode + " '" + self +
                              "' --gtest_filter=FiberLeakCheckChild.ParksAContextHoldingABlock",
                          status);
    };
    int status = 0;
    std::string out = run("held", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

    out = run("lost", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("detected memory leaks"), std::string::npos) << out;
    EXPECT_NE(out.find("loseBlock"), std::string::npos) << out;
    EXPECT_EQ(out.find("holdDeep"), std::string::npos) << "the parked context's block counted lost:\n" << out;
#endif
}

} // namespace
} // namespace fiberTest
