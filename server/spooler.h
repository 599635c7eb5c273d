// The spooler: a job for a print or hold queue is written to the disk as a
// queue-manager job, one sub-file per print document, instead of going to
// the interpreter.  Resource documents go into the resource library and are
// remembered for the job; query documents are answered on the back channel
// and never stored.  One spooler task ("spool0", "spool1", ...) runs per job,
// at most "NUM_SPOOLERS" at a time (one when the key is missing).
#pragma once

#include <cstdint>

#include "host/service/bufferLib.h"
#include "platform/kernel.h"
#include "server/dsc.h"
#include "server/resLib.h"

class FileStream;

constexpr int kSpoolQueueLength = 10;
constexpr int kSpoolPoolBuffers = 5;
constexpr int kSpoolOpenTries = 10;

// The states of a spooler task.
enum SpoolState : std::int32_t {
    kSpoolWaitNewJob = 0,
    kSpoolDocStart = 1,
    kSpoolInDoc = 2,
    kSpoolDocEnded = 3,  // after a document's empty ReadData
    kSpoolJobEnded = 4,  // after an empty ReadData at the start of a document
    kSpoolCancelled = 5,
};

// The job a spooler task is writing.
struct SpoolJob {
    int queue = 0;
    int kind = 0;             // who sent it (the job kind of its NewJob)
    bool held = false;        // its data are on the disk already, their copy's room set aside
    int jobNumber = -1;       // the queue manager's, -1 until the first sub-file
    int subFile = -1;         // the next sub-file, -1 until the first
    bool printSeen = false;
    DSCJobInfo document;      // the current document's classification
    FileStream* file = nullptr;
    JobResourceList resources;
    ExitServerSkip exitServer; // the resource document's exit-server section
    MsgQId notify = 0;
    MsgQId backChannel = 0;
};

// The lending pair: 0 with the new task's queue and pool, or -1 when every
// spooler is busy or the module could not be set up.
int spoolerGetResource(MsgQId* queue, BufferPool** pool);
void spoolerFreeResource();

// In a spooler task: waits for the next message of its own queue; a
// ReadData gives its buffer and length (null and 0 for an empty one) and
// returns 0.  Any other message is put back at the head of the queue and the
// result is -1, so the task's own loop sees it next.
int spoolerReadData(char** buffer, int* length);

// The spool steps of a job.
FileStream* enqueueOpenSubFile(SpoolJob* job, int isResource);
void enqueueCloseSubFile(SpoolJob* job, FileStream* file, int isResource);
void enqueueCloseJob(SpoolJob* job);

// Told of each job put into its print or hold queue, with the queue its
// sender gave for the spooler's answers (its NewJob's), before anybody may
// take the job out again.  Unset (null), nobody is told.
using SpoolAppendedHook = void (*)(MsgQId notify);
void spoolerSetAppendedHook(SpoolAppendedHook hook);
// Told of each job right before it is put into its queue, with the queue
// manager's job number, in the same moment under the queue manager's lock:
// false when the job was removed meanwhile (lprm), and it is then
// destroyed, not put into the queue.
using SpoolAppendingHook = bool (*)(MsgQId notify, int job);
void spoolerSetAppendingHook(SpoolAppendingHook hook);
// Asked for the number a job's queue manager job is to have, with the
// queue its sender gave for the spooler's answers: one the queue manager
// reserved for it (PQMReserveJobNumber), or -1 for the next free one.
using SpoolNumberHook = int (*)(MsgQId notify);
void spoolerSetNumberHook(SpoolNumberHook hook);

// Forgets the module state (tests start afresh on a new kernel).
void spoolerReset();
