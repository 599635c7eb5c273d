// The start-up's hand-shake with the system tasks it starts one at a time.
#pragma once

#include "platform/kernel.h"

// Given once by each newly started system task when its initialisation is
// complete; the start-up takes it after each start.
extern SemId setupDone;

// Gives setupDone when it exists; 0.
int bootContSetup();
