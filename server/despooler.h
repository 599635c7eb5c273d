// The despooler "dequeue": takes printable jobs out of the print queues one
// at a time and replays each to the interpreter as if it came over a
// connection: the first sub-file's header, the job's library resources, its
// configuration as PostScript, then the first sub-file's body and the
// further sub-files as documents of their own.
#pragma once

#include "platform/kernel.h"

constexpr int kDespoolQueueLength = 20;
constexpr int kDespoolBlock = 4096;

// The task's body; never returns (tests stop it with despoolerStop).  Each
// job waits while the controller is offline and is run between the
// controller's busy and idle (the listeners' hooks, server/hearTcp.h).
void despooler_main();
// One job became printable.  Nothing happens before the task has started.
void dqGiveJobSem();

// The semaphore counting printable jobs (made when missing).
SemId dqJobSemaphore();

// The queue manager's number of the job the despooler has taken out of its
// queue, from then until the interpreter is done with it; -1 when none.
int dqJobTaken();

// Cancels the job the despooler has taken, when the queue manager numbers
// it so (its listing's number): before the interpreter has it, the job
// leaves as an aborted one does; after, the interpreter is told to cancel
// it.  False when the despooler has no such job.
bool dqCancelTaken(long jobNumber);

// Forgets the despooler's queue and semaphore (tests start afresh on a new
// kernel).
void despoolerReset();
