#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "board/cacheLib.h"
#include "board/dma.h"
#include "boardFixture.h"
#include "platform/rtc.h"
#include "support/stepClock.h"

namespace clockTest {
namespace {

using Clocks = BoardTest;

int auxCalls = 0;
void countAux(int) { ++auxCalls; }

TEST_F(Clocks, RateAndScalerBoundsAreKept)
{
    EXPECT_EQ(sysClkRateSet(0), -1);
    EXPECT_EQ(sysClkRateSet(3601), -1);
    EXPECT_EQ(sysClkRateSet(3600), 0);
    EXPECT_EQ(sysClkRate(), 3600);
    EXPECT_EQ(sysClkScale(0), 1);
    EXPECT_EQ(sysClkScale(1001), 1);
    EXPECT_EQ(sysClkScale(20), 1);
    EXPECT_EQ(sysClkScale(1), 20);
}

TEST_F(Clocks, ScaledClockPollsTheSerialPortBetweenTicks)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sim::uartSetFarSide(fds[0], -1);
    ASSERT_EQ(tyCoDrv(), 0);
    ASSERT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
    ASSERT_EQ(sysClkRateSet(100), 0);
    sysClkConnect([](int) { usrClock(); }, 0);
    sysClkEnable();
    sysClkScale(20);
    sysAuxClkConnect(countAux, 0);
    sysAuxClkEnable();
    auxCalls = 0;
    std::string text(1500, 'x');
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    std::uint32_t before = tickGet();
    sim::cpuRun(std::uint64_t(cpuClkRateGet())); // one second of the counter
    EXPECT_EQ(auxCalls, 2000);
    EXPECT_EQ(tickGet() - before, 100u);
    char got[2000];
    EXPECT_EQ(tyCoRead(0, got, sizeof got), 512); // the read buffer is full
    sim::uartSetFarSide(-1, -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Clocks, UnscaledClockDoesNotPollTheSerialPort)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sim::uartSetFarSide(fds[0], -1);
    ASSERT_EQ(tyCoDrv(), 0);
    ASSERT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
    sysClkConnect([](int) { usrClock(); }, 0);
    sysClkEnable();
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    std::uint32_t before = tickGet();
    sim::cpuRun(std::uint64_t(cpuClkRateGet()) / 10);
    EXPECT_EQ(tickGet() - before, 10u);
    char got[8];
    EXPECT_EQ(tyCoRead(0, got, sizeof got), 0);
    sim::uartSetFarSide(-1, -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Clocks, LateTimerInterruptCatchesUpEveryPeriod)
{
    sysClkConnect([](int) { usrClock(); }, 0);
    sysClkEnable();
    std::uint32_t period = std::uint32_t(cpuClkRateGet() / 100);
    std::uint32_t before = tickGet();
    sim::cpuAdvance(4 * period); // served three periods late
    EXPECT_EQ(tickGet() - before, 4u);
    sim::cpuRun(period);
    EXPECT_EQ(tickGet() - before, 5u);
}

// A clock that rested (nothing waited on a tick) finds the count many
// periods on: its one interrupt counts every tick rested through, and the
// next falls due a period on, as if none had been missed.
TEST_F(Clocks, OneInterruptAfterARestCountsEveryTickRestedThrough)
{
    for (int scale : {1, 20}) {
        sysClkReset();
        sysClkConnect([](int) { usrClock(); }, 0);
        sysClkEnable();
        sysClkScale(scale);
        sysAuxClkConnect(countAux, 0);
        sysAuxClkEnable();
        auxCalls = 0;
        std::uint32_t period = std::uint32_t(cpuClkRateGet() / 100 / scale);
        std::uint32_t before = tickGet();
        sim::cpuAdvance(1000 * std::uint32_t(scale) * period + period / 2); // 1000 ticks and half a period
        EXPECT_EQ(tickGet() - before, 1000u) << scale;
        sim::cpuRun(std::uint64_t(scale) * period);
        EXPECT_EQ(tickGet() - before, 1001u) << scale;
        if (scale > 1) {
            EXPECT_EQ(auxCalls, 1001 * scale) << "every period's routine runs";
        }
    }
}

// The clock thread rests while the rest hook allows it, and a rest ends when
// something happens: an interrupt line raised (served at once), a byte on
// the terminal at the UART's far side while keys wake it, a wake.  Each rest
// that ends asks the hook again.
TEST_F(Clocks, ARestEndsAtALineAKeyOrAWake)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sim::uartSetFarSide(fds[0], -1);
    std::atomic<int> lines{0};
    sim::cpuSetEntry([&] {
        if (!(sim::cpuCause() & 0x800))
            return false;
        ++lines;
        sim::cpuLower(0x800);
        return true;
    });
    sim::cpuSetStatus(0x800 | 1);
    std::atomic<int> asked{0};
    sim::cpuSetRestHook([&] {
        ++asked;
        return std::chrono::nanoseconds::max();
    });
    sim::cpuRestWakesOnKeys(true);
    sim::cpuStartHostClock();
    EXPECT_TRUE(waitOnHostFor([&] { return asked.load() > 0; }));
    sim::cpuRaise(0x800);
    EXPECT_TRUE(waitOnHostFor([&] { return lines.load() == 1; }));
    int before = asked;
    ASSERT_EQ(::write(fds[1], "k", 1), 1);
    EXPECT_TRUE(waitOnHostFor([&] { return asked.load() > before; }));
    char key;
    ASSERT_EQ(::read(fds[0], &key, 1), 1);
    before = asked;
    sim::cpuWake();
    EXPECT_TRUE(waitOnHostFor([&] { return asked.load() > before; }));
    sim::cpuStopHostClock();
    sim::cpuSetRestHook(nullptr);
    sim::cpuRestWakesOnKeys(false);
    sim::uartSetFarSide(-1, -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

// On the host the count runs with the host's time, which may pass in any
// amount between the firmware reading the count and writing the compare it
// reckoned from it (a busy machine holds a thread for many periods).  A
// compare the count passed meanwhile interrupts at once, as it would on the
// board, instead of after the count wraps with no tick for some 86 s; one
// still ahead waits for the count.
TEST_F(Clocks, ACompareTheCountPassedWhileTheHostWasAwayInterruptsAtOnce)
{
    struct Case {
        std::uint32_t ahead; // the compare, counts after the count read
        bool otherThreadReads; // meanwhile, as a task timing itself does
        bool pendingAtOnce;
    };
    const std::chrono::milliseconds away(30); // 1.5 million counts at 50 MHz
    // (a look counts at most two clock periods of it: a million counts)
    for (const Case c : {Case{100000, false, true}, Case{100000, true, true}, Case{1000000000, false, false}}) {
        sim::cpuStartHostClock();
        std::uint32_t read = sim::cpuCount();
        sim::cpuHostAway(away); // the host keeps the firmware away
        if (c.otherThreadReads)
            std::thread([] { sim::cpuCount(); }).join();
        sim::cpuSetCompare(read + c.ahead);
        EXPECT_EQ((sim::cpuCause() & sim::kCauseIP7) != 0, c.pendingAtOnce) << c.ahead;
        sim::cpuStopHostClock();
    }
}

TEST_F(Clocks, TheHostAwayReplaysAtMostTwoTicks)
{
    // A clock routine as the board's: one period further each time, the
    // compare written only once it lies ahead of the count, so a target
    // already passed stays pending and the routine runs again at once.
    const std::uint32_t period = 500000; // 100 Hz at 50 MHz
    std::atomic<int> ticks{0};
    std::atomic<bool> caughtUp{false};
    std::uint32_t next = 0;
    sim::cpuSetEntry([&] {
        if (!(sim::cpuCause() & sim::kCauseIP7))
            return false;
        ++ticks;
        next += period;
        if (std::int32_t(next - sim::cpuCount()) > 10) {
            sim::cpuSetCompare(next);
            caughtUp = true;
        }
        return true;
    });
    sim::cpuSetStatus(sim::kCauseIP7 | 1);
    sim::cpuStartHostClock();
    // Set up with interrupts locked, so the routine runs only after: the
    // compare a period ahead, then the host ten seconds away, a thousand
    // periods the count passes at the next look.
    int key = intLock();
    next = sim::cpuCount() + period;
    sim::cpuSetCompare(next);
    sim::cpuHostAway(std::chrono::seconds(10));
    int before = ticks;
    intUnlock(key);
    EXPECT_TRUE(waitOnHostFor([&] { return caughtUp.load(); }));
    sim::cpuStopHostClock();
    // Two periods are counted, plus what the catching up itself takes (a
    // look after the clock thread lost the processor for a period adds one):
    // far from the thousand a replay of the whole span runs back to back.
    EXPECT_LE(ticks - before, 20);
}

TEST_F(Clocks, CalibrationFindsTheCounterRateOrKeepsTheDefault)
{
    sim::cpuSetRate(100000000);
    EXPECT_EQ(cpuCalib(), 1);
    EXPECT_EQ(cpuClkRateGet(), 100000000);
    EXPECT_EQ((sim::memCtrl() >> 8) & 0xFF, 255u); // 390 cycles capped
    EXPECT_EQ(cpuCalib(), 0);

    sysClkReset();
    sim::rtcSetPeriodicBroken(true);
    EXPECT_EQ(cpuCalib(), 0);
    EXPECT_EQ(cpuClkRateGet(), 50000000);
    EXPECT_EQ((sim::memCtrl() >> 8) & 0xFF, 195u);
}

TEST_F(Clocks, SerialDeviceCreationAndBaudRates)
{
    EXPECT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), -1);
    EXPECT_EQ(errnoGet(), S_iosLib_DRIVER_GLUT);
    ASSERT_EQ(tyCoDrv(), 0);
    EXPECT_EQ(sim::uartDivisor(), 0x0034);
    EXPECT_EQ(sim::uartLineControl(), 0x0B);
    EXPECT_EQ(tyCoDevCreate("/tyCo/1", 1, 512, 512), -1);
    EXPECT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
    EXPECT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), -1);
    EXPECT_EQ(tyCoIoctl(0, FIOBAUDRATE, 19200), 0);
    EXPECT_EQ(sim::uartDivisor(), 0x001A);
    EXPECT_EQ(tyCoIoctl(0, FIOBAUDRATE, 57600), -1);
    EXPECT_EQ(sim::uartDivisor(), 0x001A);
    EXPECT_EQ(sim::uartLineControl(), 0x0B);
}

TEST_F(Clocks, SerialOutputLeavesThroughThePolledTransmitter)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sim::uartSetFarSide(-1, fds[1]);
    ASSERT_EQ(tyCoDrv(), 0);
    ASSERT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
    ASSERT_EQ(tyCoWrite(0, "hello", 5), 5);
    tyCoIntPoll();
    char got[8] = {};
    ASSERT_EQ(::read(fds[0], got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    sim::uartSetFarSide(-1, -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Clocks, SerialDeviceThroughTheIoSystem)
{
    int in[2], outPipe[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(outPipe), 0);
    sim::uartSetFarSide(in[0], outPipe[1]);
    ASSERT_EQ(tyCoDrv(), 0);
    ASSERT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
    sysClkConnect([](int) { usrClock(); }, 0);
    sysClkEnable();
    sysClkScale(20);

    // A reader waits for the terminal's bytes; a writer for room to send.
    std::string got;
    std::atomic<bool> readDone{false}, writeDone{false};
    std::string longText(1500, 'y');
    taskSpawn("tRead", 50, 0, 4096, [&] {
        int fd = ios::open("/tyCo/0", ios::RDWR);
        char buf[64];
        int n = ios::read(fd, buf, sizeof buf);
        got.assign(buf, n > 0 ? std::size_t(n) : 0);
        readDone = true;
        EXPECT_EQ(ios::write(fd, longText.data(), int(longText.size())), int(longText.size()));
        writeDone = true;
        ios::close(fd);
    });
    settle();
    EXPECT_FALSE(readDone);
    ASSERT_EQ(::write(in[1], "status\n", 7), 7);
    sim::cpuRun(std::uint64_t(cpuClkRateGet()) / 100);
    settle();
    EXPECT_TRUE(readDone);
    EXPECT_EQ(got, "status\n");
    for (int i = 0; i < 10 && !writeDone; ++i) {
        sim::cpuRun(std::uint64_t(cpuClkRateGet()) / 100);
        settle();
    }
    EXPECT_TRUE(writeDone);
    std::string sent(1500, 0);
    std::size_t have = 0;
    while (have < sent.size()) {
        ssize_t r = ::read(outPipe[0], sent.data() + have, sent.size() - have);
        ASSERT_GT(r, 0);
        have += std::size_t(r);
    }
    EXPECT_EQ(sent, longText);

    int pending = -1;
    ASSERT_EQ(::write(in[1], "ab", 2), 2);
    sim::cpuRun(std::uint64_t(cpuClkRateGet()) / 100);
    EXPECT_EQ(tyCoIoctl(0, ios::FIONREAD, reinterpret_cast<std::intptr_t>(&pending)), 0);
    EXPECT_EQ(pending, 2);
    sim::uartSetFarSide(-1, -1);
    for (int fd : {in[0], in[1], outPipe[0], outPipe[1]})
        ::close(fd);
}

TEST_F(Clocks, YearRegisterBelowSeventyIsThisCenturyOnlyForThePosixClock)
{
    sim::regWrite(0xb4400004 + 8 * 9, 5);
    setTimePosix();
    std::time_t posix = posixClockNow();
    std::tm tm{};
    localtime_r(&posix, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2005);
    DosTime dos{};
    fillDate(&dos);
    EXPECT_EQ(dos.year, 1905);

    std::tm set{};
    set.tm_year = 105;
    set.tm_mon = 1;
    set.tm_mday = 28;
    set.tm_hour = 12;
    rtClockSetTime(&set);
    EXPECT_EQ(sim::regRead(0xb4400004 + 8 * 9), 105u);
    fillDate(&dos);
    EXPECT_EQ(dos.year, 2005);
    EXPECT_EQ(dos.month, 2);
    EXPECT_EQ(dos.day, 28);
    setTimePosix();
    posix = posixClockNow();
    localtime_r(&posix, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2005);
}

TEST_F(Clocks, ClockMemoryBoundsAndBattery)
{
    unsigned char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(rtClockWriteBuf(b, 4, 46), 4);
    EXPECT_EQ(rtClockWriteBuf(b, 4, 47), -1);
    unsigned char r[4] = {};
    EXPECT_EQ(rtClockReadBuf(r, 4, 46), 4);
    EXPECT_EQ(r[3], 4);
    sim::rtcSetValid(false);
    EXPECT_EQ(rtClockReadBuf(r, 4, 0), -1);
}

TEST_F(Clocks, FinishDmaCopiesTheBytesStillInTheController)
{
    const std::uint32_t buffer = sim::kCached + 0x10000;
    unsigned char data[16];
    for (int i = 0; i < 16; ++i)
        data[i] = static_cast<unsigned char>(0xA0 + i);
    ConfigDMA(0, 0xC0, 0x08, 0, 3, buffer & 0x1fffffff, 16, 1);
    sim::dmaDeliver(0, data, 13);
    unsigned char* mem = sim::memPhys(buffer, 16);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem[8], 0); // still in the controller
    EXPECT_EQ(FinishDMA(0), 5);
    EXPECT_EQ(std::memcmp(mem, data, 13), 0);
    EXPECT_EQ(mem[13], 0);
    EXPECT_EQ(ReadDMAConfig(0) & 0x20, 0);

    ConfigDMA(0, 0xC0, 0x08, 0, 3, (buffer & 0x1fffffff) + 0x100, 16, 1);
    sim::dmaDeliver(0, data, 16);
    EXPECT_EQ(FinishDMA(0), 0);
    EXPECT_EQ(getDMAAddr(0), buffer + 0x110);
}

TEST_F(Clocks, SavedChannelGoesOnWhereItStopped)
{
    const std::uint32_t buffer = 0x30000; // physical
    unsigned char data[24];
    for (int i = 0; i < 24; ++i)
        data[i] = static_cast<unsigned char>(0x10 + i);
    ConfigDMA(3, 0x40, 0, 0, 7, buffer, 24, 1);
    sim::dmaDeliver(3, data, 11); // one unit in memory, three bytes gathered
    std::uint32_t next = sim::regRead(0xb0000024 + 8 * 3);
    ASSERT_EQ(next & 7, 3u);
    std::uint32_t words[2] = {sim::regRead(0xb0000100 + 8 * 3), sim::regRead(0xb0000104 + 8 * 3)};
    int mode = 0;
    SaveDMA(3, sim::kCached | next, &mode);
    EXPECT_EQ(mode, 0x40 | 7);
    EXPECT_EQ(ReadDMAConfig(3) & 0x20, 0);
    unsigned char* mem = sim::memPhys(sim::kCached | buffer, 24);
    EXPECT_EQ(std::memcmp(mem, data, 11), 0);

    // Something else uses the channel, then it is restored and goes on.
    ConfigDMA(3, 0x40, 0, 0, 7, 0x40000, 8, 1);
    sim::dmaDeliver(3, data, 5);
    sim::regWrite(0xb0000024 + 8 * 3, next);
    RestoreDMA(3, words, mode);
    EXPECT_EQ(ReadDMAConfig(3), 0x40 | 7 | 0x20);
    sim::dmaDeliver(3, data + 11, 13);
    EXPECT_EQ(FinishDMA(3), 0);
    EXPECT_EQ(std::memcmp(mem, data, 24), 0);
}

TEST_F(Clocks, DmaBuffersComeFromTheBoardsMemory)
{
    // 16 + 16 MB: the kernel's memory ends at 16 MB.
    std::uint32_t a = cacheDmaMalloc(100);
    std::uint32_t b = cacheDmaMalloc(1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(a, memUncached(0x00100000));
    EXPECT_EQ(b - a, 128u); // 32-byte aligned, no overlap
    EXPECT_EQ(cacheDmaMalloc(16u << 20), 0u); // more than there is
    std::uint32_t big = cacheDmaMalloc((15u << 20) - 160);
    ASSERT_NE(big, 0u);
    EXPECT_EQ(big + (15u << 20) - 160 - 1, memUncached(sysMemTop())); // to the top exactly
    EXPECT_EQ(cacheDmaMalloc(32), 0u);

    // The device fills the buffer; the program sees it in both views.
    const unsigned char frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    StartEtherDMARcv(a & 0x1fffffffu, 100, 1);
    sim::dmaDeliver(0, frame, 8);
    EXPECT_EQ(std::memcmp(sim::memPhys(memCached(a), 8), frame, 8), 0);

    EXPECT_EQ(cacheDmaFree(memCached(a)), 0);
    EXPECT_EQ(cacheDmaFree(a), -1); // not given out any more
    EXPECT_EQ(cacheDmaFree(b + 8), -1); // inside a block, not its start
    EXPECT_EQ(cacheDmaMalloc(128), a); // first fit takes the hole again
    EXPECT_EQ(cacheDmaMalloc(32), 0u);
}

TEST_F(Clocks, UnalignedTransmitRunsTheAlignmentSetUp)
{
    ConfigDMA(1, 0x80, 0x08, 0x10, 3, 0x20000, 64, 1);
    EXPECT_FALSE(sim::dmaAlignmentSetUpRan());
    ConfigDMA(1, 0x80, 0x08, 0x10, 3, 0x20004, 64, 1);
    EXPECT_TRUE(sim::dmaAlignmentSetUpRan());
    EXPECT_EQ(ReadDMAConfig(1), 0x80 | 0x08 | 0x10 | 3 | 0x20);
}

} // namespace

TEST_F(Clocks, TransmitChannelGivesTheDeviceItsBytesInOrder)
{
    std::uint32_t a = cacheDmaMalloc(64);
    ASSERT_NE(a, 0u);
    unsigned char* mem = sim::memPhys(a, 64);
    for (int i = 0; i < 64; ++i)
        mem[i] = static_cast<unsigned char>(i);
    unsigned char got[64] = {};
    EXPECT_EQ(sim::dmaTake(2, got, 8), 0); // not started
    ConfigDMA(2, 0, 0, 0x10, 3, a & 0x1fffffffu, 64, 1);
    EXPECT_EQ(sim::dmaTake(2, got, 20), 20);
    EXPECT_EQ(sim::dmaTake(2, got + 20, 44), 44);
    EXPECT_EQ(std::memcmp(got, mem, 64), 0);
    EXPECT_EQ(sim::memAddressOf(mem + 8, 56), a + 8);
    EXPECT_EQ(sim::memAddressOf(got, 8), 0u); // the host's own memory
}

} // namespace clockTest
