// The vzt5e's parallel port: the character device "/cent0", compatibility
// mode only, received into a ring of four 2048-byte chunks.  The first 32
// bytes of a chunk come one interrupt per byte, the rest by DMA channel 3;
// a 1-second flush hands a partly filled DMA chunk over, and a time-out (10
// seconds unless set) ends a job.  A full ring stops acknowledging, which
// holds the host.  In text mode a read also ends the job at 0x04, 0x0C or
// 0x1A.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace vzt5e {

// ---- The chunk ring ------------------------------------------------------------

struct ChunkQueue;

// NULL when memory or the semaphore cannot be had.
ChunkQueue* createQueue(int chunkSize, int count, int alignment);
void resetQueue(ChunkQueue* q);
void deleteQueue(ChunkQueue* q);
int getChunkSize(const ChunkQueue* q);
// The writer's side.
unsigned char* getNextWriteBuf(ChunkQueue* q);
// Wakes a waiting reader only through queueWake, which the caller runs once
// it no longer holds the interrupt lock.
void giveWriteBuf(ChunkQueue* q, int bytes, int endOfJob);
void queueWake(ChunkQueue* q);
bool writeBufIsBusy(const ChunkQueue* q);
bool queueIsFull(const ChunkQueue* q);
// The reader's side: the data under the read position (NULL at the end of a
// job; waits for data otherwise), and moving past n bytes of it.
unsigned char* getReadHead(ChunkQueue* q, int* available);
int advanceReadHead(ChunkQueue* q, int n);
// The program address (for DMA) of a byte of the ring.
std::uint32_t queueAddressOf(const ChunkQueue* q, const unsigned char* p);

// ---- The driver ----------------------------------------------------------------

// ioctl requests and the driver's codes.
constexpr int kCentIoctlMode = 0;    // 0 text, 1 raw
constexpr int kCentIoctlTimeout = 1; // 1..100 seconds
constexpr int kCentIoctlLine = 2;    // line status 0..5
constexpr int kCentNoDriver = -100;
constexpr int kCentNoDevice = -101;
constexpr int kCentNotOpen = -102;
constexpr int kCentOpenForWriting = -103;
constexpr int kCentBadMode = -200;
constexpr int kCentBadTimeout = -201;
constexpr int kCentBadLine = -202;
constexpr int kCentBadRequest = -203;

// Line statuses of ioctl 2.
enum CentLine { kLineOffline, kLineOnline, kLineError, kLineErrorCleared, kLinePaperEnd, kLinePaperEndCleared };

int centInitDriver();
int centCreateDevice(const char* name);
int centDeleteDevice(const char* name);
int centUnloadDriver();

// The port's error output, directly (the network status's printer error).
void centSetErrorOut(int active);

// What the device shows (tests).
struct CentDevState {
    int state;      // 0 none, 1 closed, 2 open for reading, 3 open for writing
    int mode;       // 0 text, 1 raw
    int stalled;    // 0, 1 byte mode, 2 DMA
    int lineStatus;
    bool jobInProgress;
    int timeoutTicks;
};
CentDevState centDevState();

// Forgets the driver and device (tests, after a fresh kernel and I/O system).
void centDriverReset();

} // namespace vzt5e
