#include "host/system/startupTasks.h"

#include "host/system/startup.h"
#include "platform/kernel.h"

namespace {

// A stand-in task has nothing to serve: it sleeps for the controller's life.
[[noreturn]] void idleForever()
{
    for (;;)
        taskDelay(1000000);
}

} // namespace

void standInDespoolerMain() { idleForever(); }

void standInListenerMain(int)
{
    bootContSetup();
    idleForever();
}

void startupNetworkStacks() {}

void startupJobLog() {}
