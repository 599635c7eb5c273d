/*
 * Signals the waiting start-up through a semaphore, when one exists.
 */
#include "host/service/taskReady.h"

SemId setupDone = 0;

int bootContSetup()
{
    if (setupDone)
        semGive(setupDone);
    return 0;
}
