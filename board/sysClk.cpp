#include "board/sysClk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "board/sysLib.h"
#include "board/tyCo.h"
#include "platform/kernel.h"
#include "platform/kernelRest.h"
#include "platform/rtc.h"
#include "platform/sim.h"

namespace {

constexpr std::uint32_t kMemCtrl = 0xb0000004;

std::uint32_t rtcReg(int r) { return 0xb4400004u + 8u * unsigned(r); }

void tessanClockDummy() {}

int sysClkTicksPerSecond = 100;
int sysAuxClkTicksPerSecond = 100;
int sysClkScaler = 1;
int sysCpuClkRate = 50000000;
std::uint32_t sysClkProcessorTicks = 0;
std::uint32_t softCompare = 0;
bool sysClkConnected = false;
bool sysClkRunning = false;
ClockRoutine sysClkRoutine = nullptr;
int sysClkArg = 0;
bool sysAuxClkRunning = false;
ClockRoutine sysAuxClkRoutine = nullptr;
int sysAuxClkArg = 0;
int nTickCount = 0;

// Set while sysClkInt counts the periods of a rest: the port is polled
// once, at the last of them.
bool catchingUp = false;

void sysClkInt()
{
    std::uint32_t base = softCompare;
    // After the board rested (nothing waited on a tick) the count lies many
    // periods on: the routine runs once for each period passed, in one
    // interrupt, so that every tick is counted without an interrupt each.
    std::uint32_t periods = 1;
    std::uint32_t late = sim::cpuCount() - base;
    if (sysClkProcessorTicks && late < 0x80000000u && late / sysClkProcessorTicks > 2) {
        periods = late / sysClkProcessorTicks;
        base += (periods - 1) * sysClkProcessorTicks;
    }
    sysSetCompare(base + sysClkProcessorTicks);
    for (std::uint32_t i = 0; i < periods; ++i) {
        catchingUp = i + 1 < periods;
        if (sysClkRunning && sysClkRoutine)
            sysClkRoutine(sysClkArg);
    }
    catchingUp = false;
}

void sysAuxClkInt(int)
{
    if (sysAuxClkRoutine && sysAuxClkRunning)
        sysAuxClkRoutine(sysAuxClkArg);
    if (!catchingUp)
        tyCoIntPoll();
    if (++nTickCount == sysClkScaler) {
        nTickCount = 0;
        usrClock(0);
    }
}

void usrClockRoutine(int arg) { usrClock(arg); }

} // namespace

void (*tessanClockPtr)() = tessanClockDummy;

void usrClock(int)
{
    tickAnnounce();
    tessanClockPtr();
}

void sysClkReset()
{
    sysClkTicksPerSecond = 100;
    sysAuxClkTicksPerSecond = 100;
    sysClkScaler = 1;
    sysCpuClkRate = 50000000;
    sysClkProcessorTicks = 0;
    softCompare = 0;
    sysClkConnected = sysClkRunning = sysAuxClkRunning = false;
    sysClkRoutine = sysAuxClkRoutine = nullptr;
    sysClkArg = sysAuxClkArg = 0;
    nTickCount = 0;
    tessanClockPtr = tessanClockDummy;
    sim::cpuRestWakesOnKeys(false);
}

int sysClkConnect(ClockRoutine routine, int arg)
{
    if (!sysClkConnected) {
        intConnect(101, sysClkInt); // the second start-up step of the board
        sysClkConnected = true;
    }
    sysClkRoutine = routine;
    sysClkArg = arg;
    return 0;
}

void sysSetCompare(std::uint32_t c)
{
    std::uint32_t count = sim::cpuCount();
    std::uint32_t old = softCompare;
    softCompare = c;
    // A target already passed (or about to be) stays pending: the interrupt
    // comes again at once and catches up one period at a time.
    if (count - old + 10 < c - old)
        sim::cpuSetCompare(c);
}

std::uint32_t sysGetCompare() { return softCompare; }

void sysClkEnable()
{
    sysClkProcessorTicks = std::uint32_t(sysCpuClkRate) / std::uint32_t(sysClkTicksPerSecond) /
                           std::uint32_t(sysClkScaler);
    int key = intLock();
    sysSetCompare(0);
    sim::cpuSetCount(1);
    sysSetCompare(sysClkProcessorTicks);
    sysClkRunning = true;
    intUnlock(key);
}

void sysClkDisable()
{
    int key = intLock();
    sysSetCompare(0);
    sim::cpuSetCount(1);
    sysClkProcessorTicks = 0xffffff00u;
    sysSetCompare(0xffffff00u);
    sysClkRunning = false;
    intUnlock(key);
}

int sysClkRateSet(int n)
{
    if (n < 1 || n > 3600)
        return -1;
    sysClkTicksPerSecond = n;
    if (sysClkRunning) {
        sysClkDisable();
        sysClkEnable();
    }
    return 0;
}

int sysClkRate() { return sysClkTicksPerSecond; }

int sysClkScale(int n)
{
    int current = sysClkScaler;
    if (n < 1 || n > 1000)
        return current;
    int key = intLock();
    sysClkDisable();
    sysClkScaler = n;
    nTickCount = 0;
    sim::cpuRestWakesOnKeys(n >= 2); // the port is read between ticks
    sysClkConnect(n < 2 ? usrClockRoutine : sysAuxClkInt, 0);
    sysClkEnable();
    intUnlock(key);
    return current;
}

int sysAuxClkConnect(ClockRoutine routine, int arg)
{
    sysAuxClkRoutine = routine;
    sysAuxClkArg = arg;
    return 0;
}

void sysAuxClkEnable() { sysAuxClkRunning = true; }
void sysAuxClkDisable() { sysAuxClkRunning = false; }

int sysAuxClkRateSet(int n)
{
    if (n < 1 || n > 3600)
        return -1;
    sysAuxClkTicksPerSecond = n;
    if (sysAuxClkRunning) {
        sysAuxClkDisable();
        sysAuxClkEnable();
    }
    return 0;
}

int sysAuxClkRateGet() { return sysAuxClkTicksPerSecond; }
int cpuClkRateGet() { return sysCpuClkRate; }
void cpuClkRateSet(int rate) { sysCpuClkRate = rate; }

int cpuCalib()
{
    int result = 0;
    int key = intLock();
    std::uint32_t savedA = sim::regRead(rtcReg(10));
    sim::regWrite(rtcReg(10), (savedA & 0xF0) | 6);
    auto waitFlag = [] {
        for (int i = 0; i < 500000; ++i)
            if (sim::regRead(rtcReg(12)) & 0x40)
                return true;
        return false;
    };
    sim::regRead(rtcReg(12));
    if (waitFlag()) {
        sim::regRead(rtcReg(12));
        std::uint32_t start = sim::cpuCount();
        if (waitFlag()) {
            std::uint32_t end = sim::cpuCount();
            int rate = int((end - start) / 975 * 1000000);
            if (rate != sysCpuClkRate) {
                sysClkDisable();
                cpuClkRateSet(rate);
                sysClkEnable();
                result = 1;
            }
        }
    }
    sim::regWrite(rtcReg(10), savedA);
    std::uint32_t n = std::uint32_t(sysCpuClkRate / 1000000) * 195 / 50;
    if (n > 255)
        n = 255;
    sim::regWrite(kMemCtrl, (sim::regRead(kMemCtrl) & ~0xFF00u) | (n << 8));
    intUnlock(key);
    std::printf("%d MHz CPU detected\n", sysCpuClkRate / 1000000);
    return result;
}

void sysClkRestWhileIdle()
{
    // The longest rest: the counter wraps after 2^32 counts (some 86 s at
    // 50 MHz), and a rest of a second costs the catching up of a second.
    sim::cpuSetRestHook([] {
        constexpr std::chrono::nanoseconds kLongest = std::chrono::seconds(1);
        if (!sysClkRunning || tyCoSending())
            return std::chrono::nanoseconds(0); // the port's bytes leave at ticks
        // Through the tick a time-out falls due at: the one late interrupt
        // that counts the ticks rested through wakes its task, where a rest
        // to the tick before left a tick of interrupts (twenty with the
        // serial console) for every wake of a task that polls.
        long long ticks = kernelTicksToFirstDue();
        if (ticks == 0)
            return std::chrono::nanoseconds(0);
        std::chrono::nanoseconds tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / sysClkTicksPerSecond;
        return ticks < 0 ? kLongest : std::min<std::chrono::nanoseconds>(tick * ticks, kLongest);
    });
    kernelSetWakeHook(sim::cpuWake);
}

int sysClkInit()
{
    if (sysClkRateSet(100) != 0)
        return -1;
    sysClkConnect(sysClkScaler < 2 ? usrClockRoutine : sysAuxClkInt, 0);
    setTimePosix();
    sysClkEnable();
    std::printf("Clock enabled\n");
    return cpuCalib();
}
