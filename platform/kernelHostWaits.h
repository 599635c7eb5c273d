// What a test that steps the kernel's clock asks of the kernel (kernel.h).
#pragma once

// How many tasks wait on the host at this moment (HostWait), with the pieces
// of device work under way (DeviceWork) and the tasks back from the host
// that wait for the processor (more urgent than the task holding it).  A test that steps the clock waits
// while there are any, so that its ticks pass only while every task waits
// on the kernel, however slow the host is.
int kernelTasksOnHost();
