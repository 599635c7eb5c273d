// What a test that steps the kernel's clock asks of the kernel (kernel.h).
#pragma once

// How many tasks wait on the host at this moment (HostWait), with the pieces
// of device work under way (DeviceWork) and the tasks back from the host
// that wait for the processor (more urgent than the task holding it).  A
// test that steps the clock waits while there are any, so that its ticks
// pass only while every task waits on the kernel, however slow the host
// is.  A task whose wait the host has ended but whose device's interrupt a
// seed holds back (kernel.h) waits on the kernel: a tick may come first.
int kernelTasksOnHost();

// A host that starts no more threads, for a test: while refused, a task of
// the processor's that would wait on the host finds no helper thread for
// the wait (not even an idle one) and lets the others run, trying again
// every tick.
void kernelRefuseHelperThreads(bool refuse);
