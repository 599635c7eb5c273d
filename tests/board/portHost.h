// The host on the parallel port's cable, for tests on the virtual clock:
// it sends what the port takes, and the tasks work (file calls included)
// until all wait on the kernel, before each look and after each tick.
#pragma once

#include <string>

#include "platform/kernel.h"
#include "platform/kernelHostWaits.h"
#include "platform/parallelPort.h"
#include "support/stepClock.h"

inline void portFlow()
{
    waitOnHostFor([] {
        while (sim::parallelHostStep() > 0)
            taskDelay(0);
        taskDelay(0);
        if (kernelTasksOnHost() != 0 || sim::parallelHostStep() != 0)
            return false;
        taskDelay(0);
        return kernelTasksOnHost() == 0;
    });
}

inline void portSend(const std::string& s)
{
    sim::parallelHostSend(s.data(), s.size());
    portFlow();
}

inline void portTicks(int n)
{
    for (int i = 0; i < n; ++i) {
        kernelClockStep(1);
        portFlow();
    }
}
