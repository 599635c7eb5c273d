// A context's pair of "Ctx" streams: job data from the host in, standard
// output back to the host.
//
// The host hands job data over as a sequence of byte buffers; the scheduler
// appends each to the running context's input queue, and the input stream
// reads the queued buffers in order, waiting in the scheduler while the
// queue is empty.  A zero-length buffer marks the end of the job's data.
// The host keeps ownership of its buffers: a buffer goes to the release
// procedure as soon as its last byte has been read.
//
// Output goes the other way: the scheduler lends the output stream a
// buffer, the context fills it and waits, and the scheduler passes the
// filled part to the host.
//
// Both streams are used only by their own context; the scheduler feeds and
// drains them between switches on the same interpreter thread, so the
// shared list of free queue nodes needs no lock.
#pragma once

#include <cstdint>

#include "interp/exec/scheduler.h"
#include "interp/streams/stream.h"

struct ExecContext;

// Fatal ids of this module.
constexpr std::uint32_t kFatalCtxFeedLength = 0x25010501u;    // a buffer of negative length
constexpr std::uint32_t kFatalCtxLendSize = 0x25010502u;      // an output buffer of no size
constexpr std::uint32_t kFatalCtxEndWithBytes = 0x25010503u;  // output ended with bytes still written

// One queued host buffer.  A length of 0 is the end-of-data mark.  A node
// whose data points at its own length word holds one byte given back with
// ungetc.
struct ContextQueueNode {
    ContextQueueNode* next;
    const std::uint8_t* data;
    std::int32_t length;
};

// The input stream's queue (its classWord0): circular through next, so the
// tail's next is the head.
struct ContextInputQueue {
    HostBufferRelease release;
    ContextQueueNode* tail;
};

// Makes both "Ctx" streams (shared when the flag is set) and the input
// queue: 1, or 0 when memory is exhausted (nothing is left made).
int contextStreamsCreate(StreamRecord** input, StreamRecord** output, HostBufferRelease release, int shared);

// Appends a buffer (length 0: end of data) to the context's input: 0; -1
// when the context has no input stream; -2 for a second end of data on an
// input that is not shared.
int contextStreamFeed(ExecContext* context, void* data, std::int32_t length);

// Lends the buffer to the context's output stream: 0; -1 when the context
// has no output stream or the stream is closed; -3 when a buffer is lent
// already.
int contextOutputBufferSet(ExecContext* context, char* buffer, std::int32_t size);

// Takes the lent buffer back (*buffer: the buffer, or null): the bytes
// written; 0 when none was lent; -2 when the stream marked the end of its
// output (nothing written); -1 when the context has no output stream.
int contextOutputBufferTake(ExecContext* context, char** buffer);

// Gives the scheduler these procedures.
void contextStreamsInstall();

// Forgets the free queue nodes (a new interpreter: they went with its
// memory).
void contextStreamsReset();

// The classes, for tests and for telling the streams apart.
extern const StreamClass contextInputClass;
extern const StreamClass contextOutputClass;
