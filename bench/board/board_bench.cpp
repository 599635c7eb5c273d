// What the simulated board's system clock costs the host: the host time
// taken by one simulated second of the timer interrupts, unscaled (100
// interrupts, each a system tick) and scaled by 20 (2000 interrupts, each
// polling the serial port, 100 of them system ticks), as simulated seconds
// per host second.  The programs serve these interrupts on a host thread
// all the time, so this is the share of a processor the clock takes.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "board/sysClk.h"
#include "board/sysLib.h"
#include "board/tyCo.h"
#include "platform/board.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Simulated seconds per host second of the clock with the scaler.
double secondsPerSecond(int scaler, double seconds)
{
    sysClkScale(scaler);
    const std::uint64_t oneSecond = std::uint64_t(cpuClkRateGet());
    long n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        sim::cpuRun(oneSecond);
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return double(n) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0)
        seconds = 2.0;
    kernelInit(ClockMode::Virtual, "tBench", 100);
    ios::iosInit(20, 50);
    sim::boardReset();
    sysBoardReset();
    sysClkReset();
    tyCoReset();
    init_mem_size();
    sysHwInit();
    tyCoDrv();
    tyCoDevCreate("/tyCo/0", 0, 512, 512);
    sysClkConnect([](int) { usrClock(); }, 0);
    sysClkEnable();
    std::uint32_t before = tickGet();
    double unscaled = secondsPerSecond(1, seconds);
    double scaled = secondsPerSecond(20, seconds);
    std::printf("system clock, 100 interrupts a second:            %8.1f simulated s per host s\n", unscaled);
    std::printf("scaled by 20, 2000 interrupts polling the UART:   %8.1f simulated s per host s\n", scaled);
    std::printf("(%u system ticks)\n", unsigned(tickGet() - before));
    kernelLeave();
    return 0;
}
