// The console runs registered commands and sets registered switches only;
// anything else is reported and runs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/system/console.h"
#include "platform/memPart.h"

namespace {

struct Line {
    const char* input;
    int value;                      // what consoleExecute returns
    const char* printed;            // a text the console prints
    std::vector<std::string> args;  // what the command got (when it ran)
    bool ran;
};

TEST(Console, CommandsAndSwitchesAreRunByNameOnly)
{
    std::vector<std::string> got;
    bool ran = false;
    consoleRegisterCommand("demo", [&](const std::vector<std::string>& a) {
        got = a;
        ran = true;
        return 7;
    });
    int level = 1;
    consoleRegisterSwitch("demoLevel", &level);

    const Line lines[] = {
        {"demo 1, \"a b\", 0x10", 7, "value = 7 = 0x7", {"1", "a b", "0x10"}, true},
        {"demo(\"/scsi0/hello.ps\")", 7, "value = 7", {"/scsi0/hello.ps"}, true},
        {"  demo  ", 7, "value = 7", {}, true},
        {"nosuch 1", -1, "undefined symbol: nosuch", {}, false},
        {"demo \"unclosed", -1, "syntax error", {}, false},
        {"../bin/sh", -1, "syntax error", {}, false},
        {"demoLevel = 2", 0, "demoLevel = 2", {}, false},
        {"demoLevel", 2, "demoLevel = 2", {}, false},
        {"demoLevel = two", -1, "a number is wanted", {}, false},
        {"other = 3", -1, "undefined symbol: other", {}, false},
    };
    for (const Line& l : lines) {
        got.clear();
        ran = false;
        testing::internal::CaptureStdout();
        int v = consoleExecute(l.input);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(v, l.value) << l.input;
        EXPECT_NE(out.find(l.printed), std::string::npos) << l.input << " printed " << out;
        EXPECT_EQ(ran, l.ran) << l.input;
        if (l.ran) {
            EXPECT_EQ(got, l.args) << l.input;
        }
    }
    EXPECT_EQ(level, 2) << "a refused value leaves the switch alone";
}

// The symbol table answers a registered name with its place, the same
// through both look-ups and from the console; anything else is 0.
TEST(Console, SymbolLookUpsAnswerRegisteredNamesOnly)
{
    consoleRegisterDefaults();
    int before = consoleSymbolCount();
    consoleRegisterCommand("symbolDemo", [](const std::vector<std::string>&) { return 0; });
    int demoLevel = 0;
    consoleRegisterSwitch("symbolDemoLevel", &demoLevel);
    consoleRegisterCommand("symbolDemo", [](const std::vector<std::string>&) { return 1; });
    EXPECT_EQ(consoleSymbolCount(), before + 2) << "a name registered again keeps its one entry";

    int demo = getFun("symbolDemo");
    int level = getFun("symbolDemoLevel");
    EXPECT_EQ(demo, before + 1);
    EXPECT_EQ(level, before + 2);
    EXPECT_GT(getFun("printPSFile"), 0);
    EXPECT_EQ(findFun("symbolDemoLevel"), level);
    for (const char* none : {"", "symboldemo", "symbolDemo ", "nosuch"})
        EXPECT_EQ(getFun(none), 0) << '"' << none << '"';
    EXPECT_EQ(getFun(nullptr), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(consoleExecute("findFun \"symbolDemo\""), demo);
    EXPECT_EQ(consoleExecute("getFun \"nosuch\""), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
}

TEST(Console, NoModuleCanBeLoaded)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(moduleLoad("extra.o"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Loading - /scsi0/extra.o"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed load - nametail =extra.o"), std::string::npos) << out;
    EXPECT_EQ(createConsole(2), -1);
}

// The disk watchdog restarts the controller only when the disk leaves a
// look-up unanswered for its patience.
class DiskWatchdog : public DiskTest {
protected:
    void TearDown() override
    {
        delayVal = 2000;
        patience = 1000;
        rebootReset();
        DiskTest::TearDown();
    }

    // Restarts seen while the clock runs n ticks, each from a host thread
    // with a moment for the disk between them.
    int restartsOver(int n)
    {
        static std::atomic<int> restarts;
        restarts = 0;
        rebootSetRestart([] { ++restarts; });
        EXPECT_EQ(startupScsiTestInit(), 0);
        for (int i = 0; i < n; ++i) {
            HostWait away;
            std::thread([] { kernelClockStep(1); }).join();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return restarts;
    }
};

TEST_F(DiskWatchdog, AnAnsweringDiskKeepsTheControllerRunning)
{
    delayVal = 5;
    patience = 500;
    EXPECT_EQ(restartsOver(200), 0);
}

TEST_F(DiskWatchdog, ALookUpLeftUnansweredRestartsTheController)
{
    delayVal = 5;
    patience = 0; // no time at all to answer
    testing::internal::CaptureStdout();
    int restarts = restartsOver(20);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(restarts, 1);
    EXPECT_NE(out.find("SCSIguard: the disk does not answer"), std::string::npos) << out;
}

} // namespace
