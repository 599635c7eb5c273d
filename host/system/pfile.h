// Printing the controller's own PostScript files (built-in pages, the job
// log) through the interpreter like a network job: callers queue requests,
// the task "pfile" takes them one at a time, obtains the interpreter, feeds
// it the header text and the file in pool buffers and ends the job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel.h"

constexpr int kPrintFilePathMax = 127;
constexpr int kPrintFileHeaderMax = 256;
constexpr int kPrintFileQueueLength = 5;

// The request as it travels on pfileMsgQ.
struct PrintFileRequestMsg {
    std::int32_t type = 1;
    char path[kPrintFilePathMax + 1] = {};
    char header[kPrintFileHeaderMax] = {}; // not NUL-terminated
    std::int32_t headerLength = 0;
};

// The step messages the task posts to itself.
constexpr std::int32_t PRINTFILEGetRODA = 256;
constexpr std::int32_t PRINTFILEGetRODABuf = 257;
constexpr std::int32_t PRINTFILEEndOfJob = 4;

extern MsgQId pfileMsgQ;
extern MsgQId PRINTFILEDMsg;

// Queues the file with a header text placed before its data.  A file that
// does not exist ("File %s does not exist"), a folder, a path over 127
// characters or a header over 256 bytes is reported and refused: -1.
// Waits for room in the queue.
int printPSFileWHeader(const char* path, const char* header, int headerLength);
int printPSFile(const char* path);

// Creates the task's own queue and the request queue; 0 or -1.
int PRINTFILEInit();
// Deletes them (for a restart of the kernel in tests).
void PRINTFILEEnd();
// The body of the task "pfile".
void pfileMain();
// Runs one request as an interpreter job.  A file gone before it is opened
// is reported and the job ends at once.
void pfileHandleJob(const char* path, const char* header, int headerLength);

// Every request accepted for queueing, in order (for the tests and the
// console).
struct PrintFileRequest {
    std::string path;
    std::string header;
};
std::vector<PrintFileRequest> printFileRequests();
void printFileRequestsClear();
