// Who consumes a job: chosen from the job's first block, then borrowed.
// The consumer lends its task-message queue and its buffer pool for the
// whole job; the borrower gives it back after the consumer has answered the
// job's EndOfJob or Cancel.
#pragma once

#include <cstdint>

#include "host/service/bufferLib.h"
#include "platform/kernel.h"

enum ConsumerType : std::int32_t {
    ConsumerUnknown = -1,     // unknown service, cut header: the job is refused
    ConsumerInterpreter = 0,
    ConsumerQueueManager = 1, // the query server
    ConsumerSpooler = 2,
    ConsumerStatus = 3,       // answered by the pump itself, never lent
    ConsumerUpdate = 4,       // the remote software update
};

// The in-band service header: the magic, four bytes, the service code and
// 28 more bytes, 50 in all.
constexpr char kServiceMagic[] = "%!ORV-SERVICES";
constexpr int kServiceMagicLength = 14;
constexpr int kServiceHeaderLength = kServiceMagicLength + 36;
constexpr int kServiceCodeOffset = 18;
constexpr char kStatusRequest[] = "%!ORV-PAPSTATUS";
constexpr int kStatusRequestLength = 15;

// The consumer of a first block of length bytes.  queue is the listener's
// queue selector (0 direct, above 0 a print or hold queue); *skip gets the
// count of leading bytes that never reach the consumer (0 without header).
//
// A header at offset 0 names the service ("RQMM" query server, "UPDT"
// update, anything else refused).  A header further in is dropped with
// everything before it and the job goes to the interpreter or the spooler
// as the queue says: neither service is honoured there, so a print job
// cannot carry an update.  A header that the block cuts refuses the job.
ConsumerType netmisc_parsefortasktype(const char* block, int length, int queue, std::int32_t* skip);

// 0 with the consumer's queue and pool, -1 while it is busy (retry after 10
// ticks).  A type other than 0, 1, 2 or 4 stops the calling task.
int netmisc_GetResource(ConsumerType type, MsgQId* queue, BufferPool** pool);
void netmisc_FreeResource(ConsumerType type);

// A consumer's lending pair: get fills both and returns 0, or returns -1
// without filling them; free ends the loan.  The interpreter's, the query
// server's, the spooler's and the update task's pairs are set from the
// start; tests may play a consumer with pairs of their own.  Getting a consumer that has none stops the
// calling task with a message.
struct ConsumerLending {
    int (*get)(MsgQId* queue, BufferPool** pool) = nullptr;
    void (*free)() = nullptr;
};
void netmiscSetLending(ConsumerType type, const ConsumerLending& lending);
