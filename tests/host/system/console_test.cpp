// The console runs registered commands and sets registered switches only;
// anything else is reported and runs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include <cstring>

#include "board/boardFixture.h"
#include "host/service/diskFixture.h"
#include "host/system/console.h"
#include "platform/memPart.h"
#include "support/stepClock.h"

namespace consoleTest {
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

// A number that does not fit a word is refused on every path a number
// takes from the console: a switch keeps its value, a command given one
// does not run; a word's bits written in hexadecimal still fit.
TEST(Console, NumbersThatDoNotFitAWordAreRefused)
{
    std::vector<std::string> got;
    bool ran = false;
    int fromArg = 0;
    consoleRegisterCommand("fitDemo", [&](const std::vector<std::string>& a) {
        got = a;
        ran = true;
        fromArg = consoleIntArg(a, 0, 99);
        return 0;
    });
    int level = 5;
    consoleRegisterSwitch("fitLevel", &level);

    struct Case {
        const char* input;
        int value;
        const char* printed;
        int level; // the switch afterwards
        bool ran;
        int fromArg; // what the command read (when it ran)
    };
    const Case cases[] = {
        {"fitLevel = 1099511627776", -1, "does not fit", 5, false, 0},
        {"fitLevel = 4294967296", -1, "does not fit", 5, false, 0},
        {"fitLevel = 2147483648", -1, "does not fit", 5, false, 0},
        {"fitLevel = -2147483649", -1, "does not fit", 5, false, 0},
        {"fitLevel = 99999999999999999999999", -1, "does not fit", 5, false, 0},
        {"fitLevel = 0x10000000000", -1, "does not fit", 5, false, 0},
        {"fitLevel = -0xffffffff", -1, "does not fit", 5, false, 0},
        {"fitLevel = 2147483647", 0, "fitLevel = 2147483647", 2147483647, false, 0},
        {"fitLevel = -2147483648", 0, "fitLevel = -2147483648", INT_MIN, false, 0},
        {"fitLevel = 0xffffffff", 0, "fitLevel = -1", -1, false, 0},
        {"fitLevel = 017", 0, "fitLevel = 15", 15, false, 0},
        {"fitDemo 1099511627776", -1, "does not fit", 15, false, 0},
        {"fitDemo 1, -9999999999", -1, "does not fit", 15, false, 0},
        {"fitDemo \"1099511627776\"", 0, "value = 0", 15, true, 99},
        {"fitDemo 2147483647", 0, "value = 0", 15, true, 2147483647},
        {"fitDemo 12abc", 0, "value = 0", 15, true, 99},
    };
    for (const Case& c : cases) {
        ran = false;
        testing::internal::CaptureStdout();
        int v = consoleExecute(c.input);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(v, c.value) << c.input;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.input << " printed " << out;
        EXPECT_EQ(level, c.level) << c.input;
        EXPECT_EQ(ran, c.ran) << c.input;
        if (c.ran) {
            EXPECT_EQ(fromArg, c.fromArg) << c.input;
        }
    }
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
}

// A console made on the serial port: the terminal moves onto the line's
// far side at once, the standard streams follow 500 ticks later, and only
// the console itself can close it again.
class SerialConsole : public BoardTest {
protected:
    int terminalIn[2] = {-1, -1}, terminalOut[2] = {-1, -1};

    void SetUp() override
    {
        BoardTest::SetUp();
        consoleReset();
        ASSERT_EQ(::pipe(terminalIn), 0);
        ASSERT_EQ(::pipe(terminalOut), 0);
        consoleSetTerminal(terminalIn[0], terminalOut[1]);
        ASSERT_EQ(tyCoDrv(), 0);
        ASSERT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
        EXPECT_EQ(tyCoDevCreate("/tyCo/1", 1, 512, 512), -1) << "the board's UART has one channel";
    }

    void TearDown() override
    {
        consoleReset();
        sim::uartSetFarSide(-1, -1);
        for (int fd : {terminalIn[0], terminalIn[1], terminalOut[0], terminalOut[1]})
            ::close(fd);
        BoardTest::TearDown();
    }

    // What the terminal typed that reached the port's read buffer.
    std::string typedThrough(const char* text)
    {
        EXPECT_EQ(::write(terminalIn[1], text, std::strlen(text)), ssize_t(std::strlen(text)));
        for (std::size_t i = 0; i < std::strlen(text) + 2; ++i)
            tyCoIntPoll();
        char got[64];
        int n = tyCoRead(0, got, sizeof got);
        return std::string(got, n > 0 ? std::size_t(n) : 0);
    }

    static bool streamsAre(int fd)
    {
        return consoleStdFd(0) == fd && consoleStdFd(1) == fd && consoleStdFd(2) == fd;
    }
};

TEST_F(SerialConsole, CreateAndDeleteFollowTheConsolesLife)
{
    EXPECT_EQ(deleteConsole(), -1) << "no console";
    EXPECT_EQ(createConsole(2), -1);
    EXPECT_EQ(createConsole(-1), -1);
    EXPECT_EQ(createConsole(1), -1) << "no device for channel 1";
    EXPECT_EQ(consoleFdGet(), -1);
    EXPECT_EQ(typedThrough("x\n"), "") << "the terminal is not on the line yet";

    ASSERT_EQ(createConsole(0), 0);
    settle(); // "cCon" starts its wait
    int fd = consoleFdGet();
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(consoleNameGet(), "/tyCo/0");
    EXPECT_EQ(ios::ioctl(fd, FIOGETOPTIONS, 0), OPT_TERMINAL);
    EXPECT_EQ(sim::uartDivisor(), 0x0034) << "9600 baud";
    EXPECT_EQ(sysClkScale(20), 20) << "the port is polled between ticks";
    EXPECT_EQ(createConsole(0), -1) << "a console is open";
    EXPECT_EQ(typedThrough("help\n"), "x\nhelp\n") << "the terminal types on the line, what it held first";

    // Until "cCon" has moved the streams, the console cannot close itself.
    EXPECT_TRUE(streamsAre(-1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(deleteConsole(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Must be performed from a console\n");
    kernelClockStep(499);
    settle();
    EXPECT_TRUE(streamsAre(-1));
    kernelClockStep(1);
    settle();
    EXPECT_TRUE(streamsAre(fd));

    EXPECT_EQ(deleteConsole(), 0);
    EXPECT_EQ(consoleFdGet(), -1);
    EXPECT_TRUE(streamsAre(-1));
    EXPECT_EQ(tyCoIoctl(0, FIOGETOPTIONS, 0), 0) << "the terminal options are cleared";
    EXPECT_EQ(typedThrough("y\n"), "") << "the terminal is off the line";
    EXPECT_EQ(deleteConsole(), -1);
    // A new console may be made once the old one is gone.
    EXPECT_EQ(createConsole(0), 0);
    // A port wired to the copier's service link takes no console.
    consoleReset();
    consoleOpenAtStart(false);
    EXPECT_EQ(consoleFdGet(), -1);
    EXPECT_EQ(createConsole(0), -1);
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

    // Restarts seen while the clock runs n ticks as from the board's timer,
    // the disk's file calls done between them.
    int restartsOver(int n)
    {
        static std::atomic<int> restarts;
        restarts = 0;
        rebootSetRestart([] { ++restarts; });
        EXPECT_EQ(startupScsiTestInit(), 0);
        tickAsTimerUntil([] { return false; }, -n);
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

// The shell follows the console: it reads the terminal until a console is
// made on the port, then the port (the terminal typing on its far side),
// and the terminal again once the console has closed itself.
TEST_F(SerialConsole, TheShellReadsWhereTheStandardInputPoints)
{
    consoleRegisterDefaults();
    static std::atomic<int> ran;
    ran = 0;
    consoleRegisterCommand("shellDemo", [](const std::vector<std::string>& a) {
        ran = consoleIntArg(a, 0);
        return 0;
    });
    // Types a line and waits until the shell has done what it asks.
    auto type = [&](const std::string& line, const std::function<bool()>& done) {
        ASSERT_EQ(::write(terminalIn[1], line.data(), line.size()), ssize_t(line.size()));
        EXPECT_TRUE(tickAsTimerUntil(
            [&] {
                tyCoIntPoll();
                return done();
            },
            2000))
            << line;
    };
    auto ranIs = [](int n) { return [n] { return ran == n; }; };
    taskSpawn("tShell", 90, 0, 20000, [] { consoleShellMain(); });
    for (int round = 0; round < 2; ++round) {
        int base = round * 10;
        type("shellDemo " + std::to_string(base + 1) + "\n", ranIs(base + 1));
        type("createConsole 0\n", [] { return consoleFdGet() >= 0; });
        settle(); // "cCon" starts its wait
        kernelClockStep(500);
        settle();
        ASSERT_TRUE(streamsAre(consoleFdGet()));
        type("shellDemo " + std::to_string(base + 2) + "\n", ranIs(base + 2));
        type("shellDemo " + std::to_string(base + 3) + "\n", ranIs(base + 3));
        type("deleteConsole\n", [] { return consoleFdGet() < 0; });
    }
    type("shellDemo 99\n", ranIs(99));
}

// Lines typed faster than the shell reads them: the port holds the far
// side back while its read buffer is full, and nothing is lost.
TEST_F(SerialConsole, TypingPastTheReadBufferLosesNothing)
{
    sim::uartSetFarSide(terminalIn[0], terminalOut[1]);
    std::string typed;
    for (int i = 0; typed.size() < 3000; ++i)
        typed += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(terminalIn[1], typed.data(), typed.size()), ssize_t(typed.size()));
    std::string got;
    for (int round = 0; round < 1000 && got.size() < typed.size(); ++round) {
        intRun([] { tyCoIntPoll(); });
        char chunk[100];
        int n = tyCoRead(0, chunk, sizeof chunk);
        got.append(chunk, n > 0 ? std::size_t(n) : 0);
    }
    EXPECT_EQ(got, typed);
}

// A line too long for the shell is refused with a message, whichever way
// it comes (the terminal, the serial console), and the lines after it run:
// the longest line that fits runs, one character more does not.
TEST_F(SerialConsole, ALineTooLongIsRefusedAndTheNextLineRuns)
{
    consoleRegisterDefaults();
    static std::mutex ranMutex;
    static std::vector<int> ran;
    ran.clear();
    consoleRegisterCommand("shellDemo", [](const std::vector<std::string>& a) {
        std::lock_guard<std::mutex> lk(ranMutex);
        ran.push_back(consoleIntArg(a, 0));
        return 0;
    });
    auto ranCount = [] {
        std::lock_guard<std::mutex> lk(ranMutex);
        return ran.size();
    };
    // Types the text (from a thread of its own: it is more than a pipe
    // holds) and waits until the shell has run the count of commands.
    auto type = [&](const std::string& text, std::size_t count) {
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < text.size()) {
                ssize_t n = ::write(terminalIn[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    return;
                done += std::size_t(n);
            }
        });
        EXPECT_TRUE(tickAsTimerUntil(
            [&] {
                intRun([] { tyCoIntPoll(); });
                return ranCount() >= count;
            },
            20000))
            << text.substr(0, 40);
        writer.join();
    };
    auto padded = [](const std::string& line, std::size_t length) {
        return line + std::string(length - line.size(), ' ') + "\n";
    };
    testing::internal::CaptureStdout();
    taskSpawn("tShell", 90, 0, 20000, [] { consoleShellMain(); });
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_EQ(::write(terminalIn[1], "createConsole 0\n", 16), 16);
            ASSERT_TRUE(tickAsTimerUntil([] { return consoleFdGet() >= 0; }, 2000));
            settle(); // "cCon" starts its wait
            kernelClockStep(500);
            settle();
            ASSERT_TRUE(streamsAre(consoleFdGet()));
        }
        int base = round * 10;
        type(std::string(100000, 'x') + "\nshellDemo " + std::to_string(base + 1) + "\n" +
                 padded("shellDemo " + std::to_string(base + 2), kConsoleLineMax) +
                 padded("shellDemo 99", kConsoleLineMax + 1) + "shellDemo " + std::to_string(base + 3) + "\r\n",
             std::size_t(3 * (round + 1)));
    }
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 11, 12, 13})) << out.substr(0, 2000);
    std::size_t messages = 0;
    for (std::size_t at = 0; (at = out.find("line too long", at)) != std::string::npos; ++at)
        ++messages;
    EXPECT_EQ(messages, 4u) << out.substr(0, 2000);
    EXPECT_EQ(out.find("xxxxxxxx"), std::string::npos) << "a refused line is not echoed whole";
}

// The console's line reader, byte by byte.
TEST(Console, TheLineReaderEndsLinesAndPassesOverOnesTooLong)
{
    struct Case {
        std::string input;
        std::vector<std::string> lines; // "!" for a line too long
    };
    const std::string longest(kConsoleLineMax, 'a');
    const Case cases[] = {
        {"one\ntwo\r\nthree\rfour", {"one", "two", "", "three", "four"}},
        {longest + "\nnext\n", {longest, "next"}},
        {longest + "b\nnext\n", {"!", "next"}},
        {std::string(100000, 'x') + "\r\n", {"!", ""}},
        {std::string(100000, 'x'), {"!"}},
        {"", {}},
        {"\n", {""}},
    };
    for (const Case& c : cases) {
        ConsoleLineReader reader;
        std::vector<std::string> lines;
        auto note = [&](ConsoleLineReader::Got got) {
            if (got == ConsoleLineReader::Got::TooLong)
                lines.push_back("!");
            else if (got == ConsoleLineReader::Got::Line)
                lines.push_back(reader.line());
        };
        for (char ch : c.input)
            note(reader.take(ch));
        note(reader.end());
        EXPECT_EQ(lines, c.lines) << c.input.substr(0, 40);
    }
}

} // namespace
} // namespace consoleTest
