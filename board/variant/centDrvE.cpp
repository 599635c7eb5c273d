/*
 * Receives parallel-port bytes into a ring of chunks and passes them to a reading task through the
 * I/O system. A job's first 32 bytes come in one per interrupt; after that DMA fills the chunks.
 * Interrupts and two watchdogs hand chunks over, and reads free them. When no chunk is free the
 * port stalls until a read makes room and starts it again. Both sides share the ring and the
 * device state under an interrupt lock, and the reader is woken after that lock is released. The
 * driver is initialized first, then the device created, then opened.
 */
#include "board/variant/centDrvE.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/cacheLib.h"
#include "board/dma.h"
#include "board/intGuard.h"
#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/ios.h"
#include "platform/sim.h"

namespace vzt5e {

// ---- The chunk ring ------------------------------------------------------------

struct ChunkQueue {
    int total = 0;
    int chunkSize = 0;
    int count = 0;
    std::uint32_t area = 0;          // the allocated area (program address)
    std::uint32_t start = 0;         // its aligned start
    unsigned char* bytes = nullptr;  // the start's bytes
    // A length above 0 makes the chunk the reader's; 0 gives it back to the writer.
    std::vector<int> lengths;        // 0 free, n > 0 bytes for the reader
    // A byte offset into the whole ring, whereas writeIndex counts chunks: with chunks of 2048,
    // byte 10 of chunk 1 is 2058.
    int readPos = 0;
    int writeIndex = 0;
    // Set by the writer and cleared when the reader takes the end. Until then getNextWriteBuf
    // gives out no chunk, which keeps the next job's bytes from mixing with this one's.
    bool endOfJob = false;
    bool readerWaiting = false;
    bool writeBusy = false;
    bool wakeDue = false;
    SemId sem = 0;
};

namespace {

using IntGuard = IntLockGuard;

} // namespace

ChunkQueue* createQueue(int chunkSize, int count, int alignment)
{
    if (chunkSize <= 0 || count <= 0 || alignment <= 0)
        return nullptr;
    // Rounds the chunk up to a multiple of the alignment, so that each chunk starts aligned: 100
    // with an alignment of 32 becomes 128, while 2048 stays 2048.
    int size = (chunkSize + alignment - 1) / alignment * alignment;
    auto* q = new ChunkQueue;
    q->chunkSize = size;
    q->count = count;
    q->total = size * count;
    // The extra alignment - 1 bytes leave room to move the start up to an aligned address below.
    q->area = cacheDmaMalloc(std::size_t(alignment - 1) + 2u * std::size_t(count) * std::size_t(size));
    q->sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!q->area || !q->sem) {
        if (q->area)
            cacheDmaFree(q->area);
        if (q->sem)
            semDelete(q->sem);
        delete q;
        return nullptr;
    }
    q->start = (q->area + std::uint32_t(alignment) - 1) / std::uint32_t(alignment) * std::uint32_t(alignment);
    q->bytes = sim::memPhys(q->start, std::uint32_t(q->total));
    q->lengths.assign(std::size_t(count), 0);
    resetQueue(q);
    return q;
}

void resetQueue(ChunkQueue* q)
{
    IntGuard g;
    q->readPos = 0;
    q->writeIndex = 0;
    q->endOfJob = q->readerWaiting = q->writeBusy = false;
    std::fill(q->lengths.begin(), q->lengths.end(), 0);
}

void deleteQueue(ChunkQueue* q)
{
    if (!q)
        return;
    semDelete(q->sem);
    cacheDmaFree(q->area);
    delete q;
}

int getChunkSize(const ChunkQueue* q) { return q->chunkSize; }

unsigned char* getNextWriteBuf(ChunkQueue* q)
{
    IntGuard g;
    // Refuses while a job's end is waiting for the reader, while a chunk is already out, or while
    // the next chunk still holds unread bytes. So at most one chunk is being filled at a time.
    if (q->endOfJob || q->writeBusy || q->lengths[std::size_t(q->writeIndex)] != 0)
        return nullptr;
    q->writeBusy = true;
    return q->bytes + q->writeIndex * q->chunkSize;
}

void giveWriteBuf(ChunkQueue* q, int bytes, int endOfJob)
{
    IntGuard g;
    q->writeBusy = false;
    // With bytes, the chunk goes to the reader and the writer moves on. With none, writeIndex
    // stays, so the same chunk is given out next time.
    if (bytes > 0) {
        q->lengths[std::size_t(q->writeIndex)] = bytes;
        q->endOfJob = endOfJob != 0;
        q->writeIndex = (q->writeIndex + 1) % q->count;
    } else if (endOfJob) {
        q->endOfJob = true;
    } else {
        return; // nothing for the reader: it sleeps on
    }
    if (q->readerWaiting) {
        q->readerWaiting = false;
        q->wakeDue = true; // given once the interrupt lock is let go (queueWake)
    }
}

void queueWake(ChunkQueue* q)
{
    bool due;
    {
        // Testing and clearing the flag under one lock means each due wake-up gives the semaphore
        // once, even when an interrupt and a task both come here.
        IntGuard g;
        due = q->wakeDue;
        q->wakeDue = false;
    }
    if (due)
        semGive(q->sem);
}

bool writeBufIsBusy(const ChunkQueue* q) { return q->writeBusy; }

bool queueIsFull(const ChunkQueue* q)
{
    std::size_t at = std::size_t(q->writeIndex);
    std::size_t next = std::size_t((q->writeIndex + 1) % q->count);
    // Also full when the current chunk is out and the one after it is unread, since handing the
    // current one over would leave nowhere to go on.
    return q->lengths[at] != 0 || (q->lengths[next] != 0 && q->writeBusy);
}

// Returns the next unread bytes without consuming them; advanceReadHead does that. Bytes are
// looked for before endOfJob, so an end is reported after all the data ahead of it has been read.
unsigned char* getReadHead(ChunkQueue* q, int* available)
{
    for (int look = 0;; ++look) {
        {
            IntGuard g;
            int idx = q->readPos / q->chunkSize;
            int off = q->readPos % q->chunkSize;
            int len = q->lengths[std::size_t(idx)];
            if (len > 0) {
                *available = len - off;
                return q->bytes + q->readPos;
            }
            // The reader sleeps once at most. Waking to a chunk that is still empty counts as the
            // end of the job, even if endOfJob is not set. Clearing the flag lets the writer take
            // chunks again.
            if (q->endOfJob || look > 0) {
                q->endOfJob = false;
                return nullptr;
            }
            q->readerWaiting = true;
        }
        semTake(q->sem, WAIT_FOREVER);
    }
}

int advanceReadHead(ChunkQueue* q, int n)
{
    IntGuard g;
    int idx = q->readPos / q->chunkSize;
    int off = q->readPos % q->chunkSize;
    int len = q->lengths[std::size_t(idx)];
    // A count beyond the chunk's unread bytes changes nothing and returns 0.
    if (n < 0 || n > len - off)
        return 0;
    if (off + n == q->chunkSize) {
        q->lengths[std::size_t(idx)] = 0;
        // A completely filled chunk ends where the next begins, so adding n is enough, and the
        // remainder wraps the last chunk to 0.
        q->readPos = (q->readPos + n) % q->total;
    } else if (off + n == len) {
        q->lengths[std::size_t(idx)] = 0;
        // A partly filled chunk's unused tail is skipped: with 100 bytes in chunk 0 of 2048, the
        // hundredth byte takes readPos to 2048, not 100.
        q->readPos = ((idx + 1) % q->count) * q->chunkSize;
    } else {
        q->readPos += n;
    }
    return 1;
}

std::uint32_t queueAddressOf(const ChunkQueue* q, const unsigned char* p)
{
    // Turns a pointer into the ring's memory back into the program address that the DMA set-up
    // takes.
    return q->start + std::uint32_t(p - q->bytes);
}

// ---- The port's lines ------------------------------------------------------------

namespace {

constexpr std::uint32_t kCtrl0 = 0xb4000004;
constexpr std::uint32_t kLatch = 0xb4000014;
constexpr int kChunkSize = 2048;
constexpr int kChunks = 4;
constexpr int kByteModeBytes = 32;
constexpr int kVector = 105;

int centReadAByte() { return int(sim::regRead(kLatch) & 0xFF); }
bool centCentIntFlagIsSet() { return sim::regRead(kCtrl0) & 0x40; }
bool centDMAIntFlagIsSet() { return sim::regRead(kCtrl0) & 0x20; }

void reg0(std::uint32_t bit, bool on) { on ? hwZt5CtrlOr(bit) : hwZt5CtrlAnd(~bit); }
void reg1(std::uint32_t bit, bool on) { on ? hwZt5Ctrl1Or(bit) : hwZt5Ctrl1And(~bit); }

void centEnableCentInterrupt(bool on) { reg1(0x08, on); }
void centSetSelectOut(bool on) { reg1(0x800, on); }
void centSetPaperEndOut(bool on) { reg1(0x400, on); }
void centEnableComputer(bool on) { reg0(0x80, on); }
void centEnablePrinter(bool on) { reg0(0x40, on); }
void centSetCSE(bool on) { reg0(0x01, on); }

void centEnableDMA(bool on)
{
    // Control bit 0x10 goes on after channel 3 is enabled and off before it is disabled, so it is
    // not raised while the channel is off.
    if (on) {
        EnableDMA(3);
        reg0(0x10, true);
    } else {
        reg0(0x10, false);
        DisableDMA(3);
    }
}

std::uint32_t centGetDMACounter() { return sim::regRead(kDma3Count); }
void centSetDMACounter(std::uint32_t n) { sim::regWrite(kDma3Count, n); }
void centClearDMAInterrupt() { sim::regWrite(kDma3AckTiming, 1); }

void dmaOffAndAcknowledged()
{
    centEnableDMA(false);
    centClearDMAInterrupt();
}

// ---- The device ------------------------------------------------------------------

struct CentDev {
    ios::DevHeader hdr;
    int unit = 0;
    // 0 no device, 1 created but closed, 2 open for reading, 3 open for writing.
    int state = 0;
    // 1 passes bytes on unchanged; 0 makes readText end the job at an end byte.
    int mode = 1;
    // 0 within text, 1 an end byte is next in the ring, 2 the end byte was consumed and reads
    // return 0 until the next open.
    int textState = 0;
    // 0 running, 1 stalled in byte mode, 2 stalled in DMA mode; retryIfQueueWasFull needs to know
    // which to resume.
    int stalled = 0;
    ChunkQueue* queue = nullptr;
    int timeoutTicks = 0;
    WdogId timeoutWd = 0;
    WdogId flushWd = 0;
    int chunkSize = kChunkSize;
    int dmaRequested = 0;
    // Set while interrupts fill a chunk byte by byte. When it is null but the queue's chunk is
    // busy, that chunk belongs to DMA.
    unsigned char* byteChunk = nullptr;
    int byteCount = 0;
    SemId readSem = 0;
    // 6 is outside the 0 to 5 that the ioctl accepts, so it stands for no status set yet.
    int lineStatus = 6;
    bool jobInProgress = false;
    bool connected = false;
};

CentDev gDev;
bool bInitialized = false;
int centDrvNum = -1;

bool offLine(int status) { return status == kLineOffline || status == kLineError || status == kLinePaperEnd; }

void readJunkBytes()
{
    // The limit of 20 keeps a sender that goes on sending from holding the loop.
    for (int i = 0; i < 20 && centCentIntFlagIsSet(); ++i)
        centReadAByte();
}

void dev0TimeoutHandler();
void dev0DMAFlushHandler();

void restartTimeout(CentDev& d)
{
    wdStart(d.timeoutWd, d.timeoutTicks, dev0TimeoutHandler);
}

void handleFullQueue(CentDev& d, int mode)
{
    d.stalled = mode;
    // Both watchdogs stop, so a slow reader's stall is not taken for the end of the job.
    wdCancel(d.timeoutWd);
    wdCancel(d.flushWd);
    centEnableCentInterrupt(false);
    centEnableDMA(false);
    centSetDMACounter(0);
    centClearDMAInterrupt();
}

// Starts DMA into [area, area + length), or into a new chunk when area is
// null; false when the ring is full (the port stalls).
bool startDMA(CentDev& d, unsigned char* area, int length)
{
    if (!area) {
        area = getNextWriteBuf(d.queue);
        if (!area) {
            handleFullQueue(d, 2);
            return false;
        }
        length = d.chunkSize;
    }
    centSetDMACounter(std::uint32_t(length));
    centClearDMAInterrupt();
    ConfigDMA(3, 0x40, 0, 0, 7, queueAddressOf(d.queue, area), std::uint32_t(length), 1);
    centEnableDMA(true);
    centSetSelectOut(true);
    d.dmaRequested = length;
    // One second in ticks, rounded up: at a rate of 60, (60000 + 999) / 1000 = 60. A partly filled
    // chunk therefore does not wait for its last byte before the reader gets it.
    int ticks = (1000 * sysClkRateGet() + 999) / 1000;
    wdStart(d.flushWd, ticks, dev0DMAFlushHandler);
    return true;
}

void centDMAFinish()
{
    centEnableDMA(false);
    FinishDMA(3);
}

// Hands the DMA chunk over with what arrived; the bytes received.
int flushDMA(CentDev& d, bool endIfEmpty)
{
    wdCancel(d.flushWd);
    if (!writeBufIsBusy(d.queue))
        return 0; // no chunk in the channel
    centDMAFinish();
    // The count must be read before the next line clears it.
    int remaining = int(centGetDMACounter());
    centSetDMACounter(0);
    centClearDMAInterrupt();
    int received = d.dmaRequested - remaining;
    // The hand-over counts from the start of the chunk, so it includes bytes stored before DMA
    // began. In a job's first chunk DMA is asked for 2016; with 2000 remaining, received is 16 but
    // 48 bytes go to the reader. The end is marked only if DMA brought nothing.
    giveWriteBuf(d.queue, d.chunkSize - remaining, endIfEmpty && received == 0);
    return received;
}

void byteStep(CentDev& d)
{
    if (!d.byteChunk) {
        d.byteChunk = getNextWriteBuf(d.queue);
        if (!d.byteChunk) {
            // The byte stays unread in the latch, and retryIfQueueWasFull runs byteStep again to
            // fetch it.
            handleFullQueue(d, 1);
            return;
        }
        d.jobInProgress = true;
    }
    d.byteChunk[d.byteCount++] = static_cast<unsigned char>(centReadAByte());
    if (d.byteCount < kByteModeBytes) {
        restartTimeout(d);
        return;
    }
    // From here DMA takes over. It fills the rest of the same chunk, 2048 - 32 = 2016 bytes
    // starting at offset 32, unless the chunk holds just 32 and is already complete.
    centEnableCentInterrupt(false);
    bool started;
    if (d.chunkSize == kByteModeBytes) {
        giveWriteBuf(d.queue, kByteModeBytes, 0);
        started = startDMA(d, nullptr, 0);
    } else {
        started = startDMA(d, d.byteChunk + kByteModeBytes, d.chunkSize - kByteModeBytes);
    }
    // Marks the busy chunk as DMA's, which timeoutHandler, flushHandler and deviceOffline rely on.
    d.byteChunk = nullptr;
    d.byteCount = 0;
    if (started)
        restartTimeout(d);
}

void dmaStep(CentDev& d)
{
    // The whole chunk is full, including any bytes stored ahead of the DMA. After a stall no chunk
    // is out, and this step just starts a new one.
    if (writeBufIsBusy(d.queue)) {
        centDMAFinish();
        giveWriteBuf(d.queue, d.chunkSize, 0);
    }
    if (startDMA(d, nullptr, 0))
        restartTimeout(d);
}

void intHandler(CentDev& d)
{
    if (d.state == 0 || d.stalled) {
        centEnableCentInterrupt(false);
        centClearDMAInterrupt();
        return;
    }
    if (centDMAIntFlagIsSet())
        dmaStep(d);
    else if (centCentIntFlagIsSet())
        byteStep(d);
}

// Used at a job's end, so the next job begins with byte interrupts again.
void backToByteMode(CentDev& d)
{
    d.jobInProgress = false;
    dmaOffAndAcknowledged();
    centEnableCentInterrupt(true);
}

void timeoutHandler(CentDev& d)
{
    if (d.state == 0)
        return;
    if (!writeBufIsBusy(d.queue)) {
        // No chunk is out, so one is taken and given back empty, purely to record the end of the
        // job. The call returns null if an end is already waiting.
        if (getNextWriteBuf(d.queue))
            giveWriteBuf(d.queue, 0, 1);
        return;
    }
    if (d.byteChunk) {
        // In byte mode the silence itself ends the job, and the bytes so far go over together with
        // the end mark.
        giveWriteBuf(d.queue, d.byteCount, 1);
        d.byteChunk = nullptr;
        d.byteCount = 0;
        backToByteMode(d);
        return;
    }
    // Bytes that arrived since this DMA started show that the job is still running, so it carries
    // on with a new chunk. Only a transfer that brought nothing ends the job.
    if (flushDMA(d, true) > 0) {
        if (startDMA(d, nullptr, 0))
            restartTimeout(d);
    } else {
        backToByteMode(d);
    }
}

void flushHandler(CentDev& d)
{
    // Only a DMA chunk is flushed: a watchdog already due when the time-out
    // of the same tick cancelled it finds none.
    if (d.state == 0 || d.stalled || d.byteChunk || !writeBufIsBusy(d.queue))
        return;
    int received = flushDMA(d, false);
    // An idle flush does not restart the time-out; otherwise these one-second flushes would keep
    // putting off the job's end.
    if (startDMA(d, nullptr, 0) && received > 0)
        restartTimeout(d);
}

void wakeReader()
{
    if (gDev.queue)
        queueWake(gDev.queue);
}

void dev0IntHandler()
{
    {
        IntGuard g;
        intHandler(gDev);
    }
    wakeReader();
}

void dev0TimeoutHandler()
{
    {
        IntGuard g;
        timeoutHandler(gDev);
    }
    wakeReader();
}

void dev0DMAFlushHandler()
{
    {
        IntGuard g;
        flushHandler(gDev);
    }
    wakeReader();
}

// Runs after each step that frees ring space and when the line comes back. It does nothing unless
// the port is stalled, on line and has room.
void retryIfQueueWasFull(CentDev& d)
{
    IntGuard g;
    if (!d.stalled || offLine(d.lineStatus) || queueIsFull(d.queue))
        return;
    int mode = d.stalled;
    // Cleared before the step below, which may run out of chunks and set it again.
    d.stalled = 0;
    if (mode == 1) {
        // Must come before byteStep, which may itself turn the interrupt off when it reaches 32
        // bytes.
        centEnableCentInterrupt(true);
        byteStep(d);
    } else {
        centEnableDMA(true);
        dmaStep(d);
    }
}

void deviceOnline(CentDev& d, int previous)
{
    if (previous == kLineOnline)
        return;
    if (d.stalled) {
        retryIfQueueWasFull(d);
        return;
    }
    IntGuard g;
    d.byteChunk = nullptr; // handed over when the port went off line
    d.byteCount = 0;
    dmaOffAndAcknowledged();
    centEnableCentInterrupt(true);
    // A job cut short by going off line needs its time-out running again, or it might never be
    // given an end.
    if (d.jobInProgress)
        restartTimeout(d);
}

void deviceOffline(CentDev& d, int previous)
{
    if (offLine(previous))
        return;
    IntGuard g;
    centEnableDMA(false);
    centEnableCentInterrupt(false);
    if (d.stalled || !writeBufIsBusy(d.queue))
        return;
    if (d.byteChunk) {
        // Handed over without an end mark, because the job may continue when the port is on line
        // again.
        giveWriteBuf(d.queue, d.byteCount, 0);
        d.byteChunk = nullptr;
        d.byteCount = 0;
    } else {
        flushDMA(d, false);
    }
    wdCancel(d.timeoutWd);
}

void setLineStatus(CentDev& d, int status)
{
    int previous;
    {
        IntGuard g;
        previous = d.lineStatus;
        d.lineStatus = status;
        switch (status) {
        case kLineOffline: centSetSelectOut(false); centSetErrorOut(1); break;
        case kLineOnline: centSetErrorOut(0); centSetSelectOut(true); break;
        case kLineError: centSetErrorOut(1); break;
        case kLineErrorCleared: centSetErrorOut(0); break;
        case kLinePaperEnd: centSetPaperEndOut(true); break;
        case kLinePaperEndCleared: centSetPaperEndOut(false); break;
        default: break;
        }
    }
    // Statuses that clear an error or paper-end condition take the on-line path too, so they start
    // reception again just as kLineOnline does.
    if (offLine(status))
        deviceOffline(d, previous);
    else
        deviceOnline(d, previous);
    wakeReader();
}

// Open for reading, or the code of what is wrong.
int validate(CentDev* d)
{
    if (!bInitialized)
        return kCentNoDriver;
    if (!d || d->state == 0)
        return kCentNoDevice;
    if (d->state == 1)
        return kCentNotOpen;
    if (d->state == 3)
        return kCentOpenForWriting;
    return 0;
}

bool endByte(unsigned char c) { return c == 0x04 || c == 0x0C || c == 0x1A; }

// Takes 'A' 'B' 0x04 in two calls: the first copies two bytes and sets textState to 1, the second
// consumes the 0x04, sets 2 and returns 0. The split is needed because a result of 0 means the end
// and cannot be returned together with data.
int readText(CentDev& d, ChunkQueue* q, char* buffer, int max, unsigned char* head, int available)
{
    if (d.textState == 2)
        return 0;
    if (d.textState == 1) {
        if (endByte(head[0])) {
            advanceReadHead(q, 1);
            retryIfQueueWasFull(d);
            d.textState = 2;
            return 0;
        }
        d.textState = 0;
    }
    int limit = available < max ? available : max;
    int n = 0;
    while (n < limit && !endByte(head[n]))
        ++n;
    // Stopping short of limit means an end byte was found; stopping at limit says nothing about
    // the byte after it.
    if (n < limit)
        d.textState = 1;
    if (n > 0) {
        std::memcpy(buffer, head, std::size_t(n));
        advanceReadHead(q, n);
        retryIfQueueWasFull(d);
        return n;
    }
    if (limit > 0) { // the first byte ends the job
        advanceReadHead(q, 1);
        retryIfQueueWasFull(d);
        d.textState = 2;
    }
    return 0;
}

int centDrvRead(ios::FileHandle h, char* buffer, int max)
{
    auto* d = reinterpret_cast<CentDev*>(h);
    if (validate(d) != 0 || max < 0)
        return -1;
    // Admits one reader at a time, as the ring has a single read position and a single waiting
    // flag.
    if (semTake(d->readSem, WAIT_FOREVER) != OK)
        return 0;
    int available = 0;
    int result = 0;
    unsigned char* head = getReadHead(d->queue, &available);
    if (!head) {
        // The end of the job was taken: the ring has room for the next one.
        retryIfQueueWasFull(*d);
    } else if (d->mode == 1) {
        // A read never crosses a chunk boundary, so it may return fewer bytes than asked for
        // although more are waiting: at most 2048 at once.
        result = available < max ? available : max;
        std::memcpy(buffer, head, std::size_t(result));
        advanceReadHead(d->queue, result);
        retryIfQueueWasFull(*d);
    } else {
        result = readText(*d, d->queue, buffer, max, head, available);
    }
    wakeReader();
    semGive(d->readSem);
    return result;
}

ios::FileHandle centDrvOpen(ios::DevHeader* hdr, const char* name, int flags, int)
{
    CentDev* d = hdr == &gDev.hdr ? &gDev : nullptr;
    // State 1 is required, so a second open fails until the first is closed.
    if (!d || d->state != 1 || (name && *name) || (flags != ios::RDONLY && flags != ios::WRONLY))
        return ERROR;
    {
        IntGuard g;
        d->textState = 0;
        d->state = flags == ios::WRONLY ? 3 : 2;
    }
    // Comes after the state change and outside the lock block, since setLineStatus takes the lock
    // itself and wakes a reader after letting it go.
    setLineStatus(*d, kLineOnline);
    return reinterpret_cast<ios::FileHandle>(d);
}

int centDrvClose(ios::FileHandle h)
{
    auto* d = reinterpret_cast<CentDev*>(h);
    if (!d || d->state == 0)
        return ERROR;
    IntGuard g;
    // Closing leaves the line and the interrupts alone. The handlers ignore the port only at state
    // 0, so bytes keep filling the ring until the next open.
    if (d->state >= 2) {
        d->state = 1;
        d->textState = 0;
    }
    return OK;
}

int centDrvWrite(ios::FileHandle h, const char*, int n)
{
    auto* d = reinterpret_cast<CentDev*>(h);
    // Data written is accepted and dropped; the result claims all n bytes.
    return d && d->state == 3 ? n : -1;
}

int centDrvIoctl(ios::FileHandle h, int request, std::intptr_t arg)
{
    auto* d = reinterpret_cast<CentDev*>(h);
    if (int bad = validate(d))
        return bad;
    switch (request) {
    case kCentIoctlMode:
        if (arg != 0 && arg != 1)
            return kCentBadMode;
        d->mode = int(arg);
        return 0;
    case kCentIoctlTimeout:
        if (arg < 1 || arg > 100)
            return kCentBadTimeout;
        // Seconds become ticks: 30 at a rate of 60 gives 1800. A watchdog already running keeps
        // its old time until the next restart.
        d->timeoutTicks = int(arg) * sysClkRateGet();
        return 0;
    case kCentIoctlLine:
        if (arg < 0 || arg > 5)
            return kCentBadLine;
        setLineStatus(*d, int(arg));
        return 0;
    default: return kCentBadRequest;
    }
}

void deleteDevice(CentDev& d)
{
    IntGuard g;
    // State 0 comes first, because the interrupt and watchdog handlers do nothing once they see
    // it.
    d.state = 0;
    centEnableDMA(false);
    centClearDMAInterrupt();
    centSetDMACounter(0);
    centSetSelectOut(false);
    centEnableCentInterrupt(false);
    centSetCSE(false);
    centSetErrorOut(1);
    readJunkBytes();
    // centCreateDevice also comes here after a partial failure, so each object is tested before it
    // is deleted.
    if (d.timeoutWd)
        wdDelete(d.timeoutWd);
    if (d.flushWd)
        wdDelete(d.flushWd);
    if (d.readSem)
        semDelete(d.readSem);
    deleteQueue(d.queue);
    d.timeoutWd = d.flushWd = 0;
    d.readSem = 0;
    d.queue = nullptr;
    if (d.connected)
        intConnect(kVector, nullptr);
    d.connected = false;
}

} // namespace

// The line is active low: an active error clears bit 0x200, and no error sets it.
void centSetErrorOut(int active) { reg1(0x200, !active); }

int centInitDriver()
{
    if (bInitialized)
        return 0;
    gDev = CentDev{};
    gDev.unit = 0;
    gDev.lineStatus = 6;
    ios::DriverProcs procs;
    procs.open = centDrvOpen;
    procs.close = centDrvClose;
    procs.read = centDrvRead;
    procs.write = centDrvWrite;
    procs.ioctl = centDrvIoctl;
    centDrvNum = ios::iosDrvInstallOnce(procs);
    if (centDrvNum == ERROR) {
        gDev = CentDev{};
        centDrvNum = -1;
        return -1;
    }
    bInitialized = true;
    return 0;
}

int centCreateDevice(const char* name)
{
    if (!bInitialized || !name || std::strcmp(name, "/cent0") != 0)
        return -1;
    // An existing device counts as success, so centInitServer may be called again.
    if (gDev.state != 0)
        return 0;
    CentDev& d = gDev;
    bool ok;
    {
        IntGuard g;
        centSetCSE(false);
        centEnablePrinter(true);
        centEnableComputer(false);
        centSetErrorOut(0);
        centSetPaperEndOut(false);
        centEnableCentInterrupt(false);
        dmaOffAndAcknowledged();
        // Empties the latch of old bytes before the interrupt is connected and enabled, so they do
        // not become the start of a job.
        centReadAByte();
        readJunkBytes();
        d.readSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
        d.connected = intConnect(kVector, dev0IntHandler) == OK;
        // Ten seconds, until an ioctl sets another time-out.
        d.timeoutTicks = 10 * sysClkRateGet();
        d.timeoutWd = wdCreate();
        d.flushWd = wdCreate();
        d.chunkSize = kChunkSize;
        d.queue = createQueue(kChunkSize, kChunks, 32);
        ok = d.readSem && d.connected && d.timeoutWd && d.flushWd && d.queue;
        if (ok) {
            d.state = 1;
            d.mode = 1;
            d.textState = 0;
            d.byteChunk = nullptr;
            d.byteCount = 0;
            // The device starts off line; the first open brings it on line.
            d.lineStatus = kLineOffline;
            centSetSelectOut(false);
            centSetErrorOut(1);
            readJunkBytes();
            centEnableCentInterrupt(true);
        }
    }
    if (ok && ios::iosDevAdd(&d.hdr, "/cent0", centDrvNum) == OK)
        return 0;
    deleteDevice(d);
    return -1;
}

int centDeleteDevice(const char* name)
{
    if (!name || std::strcmp(name, "/cent0") != 0 || gDev.state == 0)
        return -1;
    deleteDevice(gDev);
    ios::iosDevDelete(&gDev.hdr);
    return 0;
}

int centUnloadDriver()
{
    if (gDev.state != 0) {
        deleteDevice(gDev);
        // The header lives inside gDev, so it must leave the I/O system before gDev is overwritten
        // below.
        ios::iosDevDelete(&gDev.hdr);
    }
    bInitialized = false;
    gDev = CentDev{};
    return 0;
}

CentDevState centDevState()
{
    // Copied under the lock, so the values all belong to the same moment.
    IntGuard g;
    return {gDev.state, gDev.mode, gDev.stalled, gDev.lineStatus, gDev.jobInProgress, gDev.timeoutTicks};
}

void centDriverReset()
{
    deleteQueue(gDev.queue);
    bInitialized = false;
    centDrvNum = -1;
    gDev = CentDev{};
}

} // namespace vzt5e
