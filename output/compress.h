// The compression task "compress": compresses each rendered band into its
// page's compressed buffer, gives the raster buffer back at once, and
// hands each finished page to the engine.  It follows the interpreter's
// jobs so that a cancelled page is dropped with its buffers.
//
// The senders build a message and queue it for the task (a Cancel ahead of
// the others).  Without the task nothing would answer them: they say so on
// the console, answer the queue given so that no caller waits for ever,
// and free a band's buffer.
#pragma once

#include <cstdint>

#include "output/inkLimit.h"
#include "platform/kernel.h"

struct PageRecord;

void compressNewJob(MsgQId queue);             // a queue gets NotifyNewJob
void compressEndOfJob(MsgQId queue);           // NotifyEndOfJob, after every band sent before
void compressCancel(int jobId, MsgQId queue);  // NotifyCancel
// A band of a page.  A page whose record does not ask for compression goes
// straight to the engine.
void compressRender(const PageRecord* page);

// The task's entry (priority 105, stack 7000).
void compressMain();

// Message types on the task's queue.
constexpr std::int32_t kCompressNewJob = 1;
constexpr std::int32_t kCompressEndOfJob = 4;
constexpr std::int32_t kCompressCancel = 6;
constexpr std::int32_t kCompressBand = 256;

// Compression parameters, changeable from the debugging shell.
struct CompressParams {
    int mode = 0;          // 0 "Normal", otherwise "HQ"
    int clampMode = 6;     // cell size of pixel averaging
    int lossyParamSet = 6; // row of the level table
};
extern CompressParams cpd;

// Debugging commands of the target shell.
void tonerReductionOff();
void compParamList();

// Forgets the task (a fresh kernel follows).
void compressReset();
