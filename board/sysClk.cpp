#include "board/sysClk.h"

#include <cstdio>

#include "board/sysLib.h"
#include "board/tyCo.h"
#include "platform/kernel.h"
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

void sysClkInt()
{
    std::uint32_t base = softCompare;
    sysSetCompare(base + sysClkProcessorTicks);
    if (sysClkRunning && sysClkRoutine)
        sysClkRoutine(sysClkArg);
}

void sysAuxClkInt(int)
{
    if (sysAuxClkRoutine && sysAuxClkRunning)
        sysAuxClkRoutine(sysAuxClkArg);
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
