// The parallel port's listener: waits until the controller is online,
// takes one job at a time from the port and runs the job pump on its own
// task.  A parallel-port job holds one document.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

extern MsgQId hearCENTDMsg; // the listener's queue

// The listener of queue number queue (0 direct, 1 print, 2 hold): the job
// time-out from "CTIMEOUT", "IGNOREEOF" "Yes" makes 0x04 ordinary data.
void hear_CENT_main(int queue);

// The pump's read: up to length bytes of the job; -1 once the job has
// ended (the read after the one that reached its end).
int hearCentReadBuf(char* buffer, int length, int* endOfDocument);

// Going off line waits for the job being taken in, suspends the listener
// when it is between jobs and holds the host; on line undoes it.
void centronicsStopService();
void centronicsResumeService();

// Whether the listener is inside a job (tests).
bool hearCentBusy();
void hearCentReset();
