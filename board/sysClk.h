// The system clock: the processor's counter and compare register interrupt
// once per timer period (vector 101); every system tick runs usrClock.  With
// a scaler n the timer interrupts n times per tick and the extra interrupts
// poll the serial port.
#pragma once

#include <cstdint>

using ClockRoutine = void (*)(int);

extern void (*tessanClockPtr)();

void usrClock(int arg = 0);      // one system tick: the kernel's tick, then the hook
void sysClkReset();              // the module's load-time state (tests, reboot)
int sysClkInit();
// Once the counter follows the host's time: while no task holds or waits
// for the processor and none waits on a tick (a time-out, a watchdog), the
// clock rests until the first one falls due (a second at most) or
// something happens, and the ticks rested through are counted when it
// wakes; the serial port's polled transmitter keeps it ticking while bytes
// wait to leave.
void sysClkRestWhileIdle();
int sysClkConnect(ClockRoutine routine, int arg);
void sysClkEnable();
void sysClkDisable();
int sysClkRateSet(int ticksPerSecond);
int sysClkRate();
int sysClkScale(int n);
void sysSetCompare(std::uint32_t c);
std::uint32_t sysGetCompare();
int sysAuxClkConnect(ClockRoutine routine, int arg);
void sysAuxClkEnable();
void sysAuxClkDisable();
int sysAuxClkRateSet(int ticksPerSecond); // 1..3600, else -1; only kept and reported
int sysAuxClkRateGet();
int cpuClkRateGet();
void cpuClkRateSet(int rate);
int cpuCalib();
