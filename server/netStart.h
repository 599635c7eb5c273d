// Starting the network side of the controller: the status task and the TCP
// listeners that the system dictionary switches on ("ENABLE_TCPIP" with
// "ENABLEDIRECT", "ENABLEQUEUES" and "ENABLEHOLD").  Each task is started
// after the one before it has finished its set-up.
#pragma once

#include "server/hearTcp.h"

// controller.ready is what each task calls once set up; waitReady waits for
// that call.
void netStartTasks(const HearController& controller, void (*waitReady)());
