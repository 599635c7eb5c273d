// The start-up's hand-shake with the system tasks it starts: each newly
// started task says once that its initialisation is complete, and the
// start-up waits for that before it starts the next.
#pragma once

#include "platform/kernel.h"

// Given once by each newly started system task when its initialisation is
// complete; the start-up takes it after each start.  0 when no start-up
// waits (a task started on its own).
extern SemId setupDone;

// Gives setupDone when it exists; 0.
int bootContSetup();
