// The back channel of a framed TCP or an SPX connection: a task of its own
// for the life of one job ("speakts%d", "speakspx%d") that writes whatever
// the job's consumer sends back (WriteData) to the connection as frames, an
// empty WriteData as the end-of-data mark, and that ends at EndOfJob (on
// SPX also at Cancel, writing nothing), answering with NotifyEndOfJob.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

// The running back-channel task's own queue (a task variable).
extern std::intptr_t gSpeakMsgQ;

// Starts the task for the socket; 0 with its queue in *speakQueue.  A
// failed start stops the calling task.
int speakTCPNewTask(int socket, MsgQId jobQueue, MsgQId* speakQueue);
// The same for the SPX connection of job-table entry index.
int speakSPXNewTask(int index, MsgQId jobQueue, MsgQId* speakQueue);

// The back channel of a PAP connection ("speaka%d"): texts go out with
// PAPWrite, the end-of-data mark is an empty write with end of file.
int speakNewTask(int job, MsgQId jobQueue, MsgQId* speakQueue);

// Forgets the creation semaphores (tests, after a fresh kernel start).
void speakReset();
