// Direct printing over SPX: NetWare workstations connect to socket 0x4545,
// name one of up to three queues in their first packet and send the job in
// frames; answers go back in frames on the same connection.  Each accepted
// connection gets an entry of an 8-entry job table and a job task
// ("hears%d") that runs the SPX job pump and a back channel; a connection
// that finds the table full is ended once it has named its queue, before
// the first frame.  A connection holds two of the socket's received
// packets at a time, and takes its queue's turn only for a job.
//
// Frame, both directions, big-endian: data length L (4 bytes, at most
// 4096), flags (4 bytes, bit 0 = last frame of the document), L bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "net/netware/spx.h"
#include "platform/kernel.h"

constexpr unsigned kSpxPrintSocket = 0x4545;
constexpr int kSpxJobEntries = 8;
constexpr int kSpxQueueNameBytes = 32;
constexpr int kSpxFrameHeader = 8;
constexpr int kSpxFrameMax = 4096;
constexpr int kSpxQueueNameTicks = 500;
constexpr int kSpxReadCheckTicks = 500;
// What the queue name of a first packet is read into; only its first 32
// bytes count.
constexpr int kSpxQueueNameBuffer = 64;

enum SpxQueueKind { kSpxQueueDirect = 0, kSpxQueuePrint = 1, kSpxQueueHold = 2 };

struct SpxQueueName {
    char name[kSpxQueueNameBytes + 1] = {}; // 32 bytes; the last stays zero
    int kind = 0;
};
extern SpxQueueName spxQueueNames[3];
extern int spxQueueCount;

// The start-up entry: 0 (also when the service is off) or -1; always
// reports ready through the listeners' controller.
int hearSPXInit();
// The queue names from the system dictionary ("%s_%s_%s": "SERVERNAME",
// "SPX_DEVNAME" or "4303", and Direct, Print or Hold as enabled, kept to
// 32 bytes; Print with the queues unless "ENABLEPRINT" is "No"); their
// count, or -1 without "SERVERNAME".
int netspxLoadQueueNames();
void hearSPXListenConn(int socket);
void hearSPXmain(int index, int socket);

int NETSPXFindJobTable(std::uint16_t connection);
void NETSPXReceiveESRHandler(ECB* ecb);
// A receive that watches the connection: the byte count, -1 when the
// connection has ended, -2 on any other failure.
int NETSPXMsgQRecvWithConnCheck(int index, MsgQId queue, void* buffer, int size, int timeout);
int NETSPXInitServer(int index, int socket);
// Where a reader of frames is: inside a frame, with `left` bytes of it to
// come, the last of a document when `last`.
struct SpxFrameState {
    bool inFrame = false;
    std::uint32_t left = 0;
    bool last = false;
};
// Reads exactly n bytes of the connection's stream: n, or -1 when it ended
// or failed (and *endOfDocument may be set).
using SpxByteSource = std::function<int(char* to, int n, int* endOfDocument)>;
// Reads up to length bytes of the current frame from source (its 8-byte
// header first when a new frame begins; a frame longer than a read goes on
// at the next reads): the count with *endOfDocument set at the end of a
// last frame, or -1.  index names the connection in the trace.
int spxFrameRead(SpxFrameState& frame, const SpxByteSource& source, char* buffer, int length, int* endOfDocument,
                 int index);
// Reads up to length bytes of the current frame (its header first when a
// new frame begins): the count, or -1 when the connection ended or failed.
int NETSPXRead(int index, char* buffer, int length, int* endOfDocument);
// Writes one frame; *status is the engine's result (negative: failed).
void NETSPXWrite(int index, const char* data, int length, int endOfDocument, int* status);
void NETSPXClose(int index);
void hearSPXCleanUp(int index);
void NETSPXStopService();
void NETSPXResumeService();
void NETSPXDumpState();

// The SPX job pump of an entry's connection: 0 when the job ended through
// the consumer, -1 without one.
int spxHandleJob(int index);

// The service's trace lines (level 1 errors .. 4 data), printed when their
// level is at most netspxTraceLevel.
extern int netspxTraceLevel;
void traceNetspx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The connection id of an entry (the back channel's handle).
std::uint16_t netspxConnection(int index);
// Entries in use (tests).
int netspxEntriesInUse();
// Frees the buffers of the table and the socket, forgets the names and
// semaphores (tests, after a fresh kernel start).
void netspxReset();
