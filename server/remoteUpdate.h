// The remote software update: a job whose service header says "UPDT" is
// consumed by the update task "rmup", which stores the job's bytes as
// "/scsi0/update.bin" for the next start-up to apply.  One update runs at a
// time; a second one waits in its get until the first is freed.
#pragma once

#include "host/service/bufferLib.h"
#include "platform/kernel.h"

constexpr char kUpdateFile[] = "/scsi0/update.bin";
constexpr int kUpdateQueueLength = 10;
constexpr int kUpdatePoolBuffers = 5;

// Makes the update queue, pool and admission semaphore once: 0 or -1.
int remoteUpdateInit();
// Forgets them (tests start afresh).
void remoteUpdateEnd();

// The lending pair of the update consumer.
int remoteUpdateGetResource(MsgQId* queue, BufferPool** pool);
void remoteUpdateFreeResource();

// The update task's body: one job, then it ends.
void remoteUpdateMain();
