// The query server: a job whose service header says "RQMM" is lent to a
// query task "rqm%d", and every data block of it is one request of a remote
// utility (queues, jobs, job log, disk, fonts, configuration).  Replies go
// to the job's back channel; a job without one is served without replies.
//
// "QMGetThisFile" serves a file of the disk only after a good "QMLogin" in
// the same job; passwords never reach the request log or the console.
#pragma once

#include <string>

#include "host/service/bufferLib.h"
#include "platform/kernel.h"

constexpr int kRqmQueueLength = 10;
constexpr int kRqmPoolBuffers = 5;
constexpr int kRqmReplySize = 4096;
constexpr char kRqmRequestLog[] = "/scsi0/tmp/rqmbuf";
// The request log is kept to the last requests: once it would pass this
// size it becomes the older log (replacing the one before) and a new one
// begins, so the two never hold more than twice as much.
constexpr char kRqmRequestLogOld[] = "/scsi0/tmp/rqmbuf.old";
constexpr long kRqmRequestLogLimit = 256 * 1024;
constexpr char kRqmConfigFormat[] = "/scsi0/spool/jobconf/job%d.conf";

// The lending pair: 0 with the new task's queue and pool, -1 when every
// query task is busy ("NUM_RQMS", one when missing) or none can start.
int rqmGetResource(MsgQId* queue, BufferPool** pool);
void rqmFreeResource();

// What one query task knows of its job.
struct RqmJob {
    MsgQId backChannel = 0;
    bool loggedIn = false; // a good "QMLogin" came in this job
    std::string unknown;   // the text for fields nobody knows
    // An AppleTalk workstation takes the end-of-data mark for the end of
    // the answers to its document, and reads no further: its answers go
    // without one each, and its document's end is answered with one.
    bool marksAtDocumentEnd = false;
};

// Runs one request and sends its reply.
void dealWithQuery(RqmJob* job, const char* request, const char* configPathFormat);

// The request as it may be logged: the passwords of "QMLogin" and
// "QMVerifyPassword" replaced by "****".
std::string rqmMaskedRequest(const char* request);

// Forgets the module state (tests start afresh on a new kernel).
void rqmReset();
