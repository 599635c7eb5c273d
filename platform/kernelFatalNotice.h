// A task's last word before a fatal condition suspends it (kernel.h has
// kernelFatal and the fatal hook).
#pragma once

#include <functional>

// The calling task's last word: kernelFatal runs it for the task after the
// fatal hook and just before the suspension, with the task's preemption
// locked, so that a task it readies runs only once this one is suspended.
// A task that serves another (they hand the processor back and forth)
// tells that one here that it will not answer again.  Null removes it.
void taskFatalNoticeSet(std::function<void()> notice);
