// How long the board's clock may rest, as its rest hook asks (kernel.h has
// kernelRestTicks and the wake hook).
#pragma once

// Reckoned as kernelRestTicks, but to the tick at which the first time-out
// or watchdog falls due: 0 while a task holds the processor or is ready
// to, -1 when nothing is timed, else the ticks until then (1 or more).  A
// clock that rests through them all and then counts them in one late
// interrupt wakes that task with them.
long long kernelTicksToFirstDue();
