/*
 * Receives print jobs from the parallel port and spools each one to a disk file for the listener.
 * Chip interrupts queue line states for the ecpStates task, which answers the host's IEEE 1284
 * negotiation. Data arrives by DMA: the completion interrupt or a flush watchdog ends a block and
 * wakes entRead, through which spoolerMain reads "/cent". The spooler cuts the stream into jobs,
 * and centCheckNextJob and centRead pass them on one at a time. The shared state is in M, and
 * centInitServer must run before the listener's other calls can deliver a job.
 */
#include "board/cent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/cacheLib.h"
#include "board/dma.h"
#include "board/intGuard.h"
#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/fileCache.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/sim.h"

// Seconds the host has for its next negotiation step before the chip is reset; 0 leaves the timer
// unused.
int ecpEventTimeoutVal = 0;
// Nonzero keeps a copy of each spooled job on the disk.
int ecpSaveFile = 0;
int centDebug = 0;
int centDmaDebug = 0;

namespace {

constexpr std::uint32_t kChipBase = 0xb5000004;
// The most one receive asks for; the buffers are 32 bytes longer.
constexpr int kBlock = 4096;
constexpr int kBufferBytes = 4128;
constexpr int kFlushSeconds = 2;
constexpr int kPollDelay = 50;
constexpr const char* kSpoolFile = "/scsi0/centSpoolFile";

using IntGuard = IntLockGuard;

// Called with 1 when a job's file is opened for writing and 0 once it is closed; null when no
// light is wanted.
void (*dataLed)(int on) = nullptr;

void debug(const char* format, int a = 0, int b = 0, int c = 0)
{
    if (centDebug)
        std::printf(format, a, b, c);
}

// ---- chip registers ---------------------------------------------------------------

std::uint32_t reg(int r) { return kChipBase + 8u * unsigned(r); }
// Registers lie 8 bytes apart, so register 4 is at 0xb5000024.
std::uint8_t get(int r) { return static_cast<std::uint8_t>(sim::regRead(reg(r))); }
void put(int r, std::uint8_t v) { sim::regWrite(reg(r), v); }

std::uint8_t andReg(int r, std::uint8_t mask)
{
    std::uint8_t v = get(r) & mask;
    put(r, v);
    return v;
}

std::uint8_t orReg(int r, std::uint8_t bits)
{
    std::uint8_t v = get(r);
    // With no bits to set this is a plain read and the register is not written.
    if (bits) {
        v |= bits;
        put(r, v);
    }
    return v;
}

// Bit 0x80 of register 5 switches other registers in at the same addresses. It must be cleared
// again before anything else touches the chip, or ordinary accesses would reach the wrong set. A
// negative value reads; any other is written and 0 is returned.
std::uint8_t alternate(int r, int value)
{
    VessikPCROr(0x80);
    std::uint8_t v = 0;
    if (value < 0)
        v = get(r);
    else
        put(r, std::uint8_t(value));
    VessikPCRAnd(0x7F);
    return v;
}

// ---- module state -------------------------------------------------------------------

struct IntrState {
    // The interrupt causes and line levels as centInt found them, kept because the lines may have
    // changed by the time the task looks.
    std::uint8_t isr = 0, dsr = 0;
    // Set by centInt, cleared by popIntrState; it tells a full ring from an empty one when both
    // indexes are equal.
    bool full = false;
};

struct CentInfo {
    std::uint8_t* buffer = nullptr; // the DMA buffer's bytes
    std::uint32_t address = 0;      // its program address
    int received = 0;
    // Nonzero only while a receive is in progress. Whichever of the DMA interrupt and the flush
    // ends the block sets it to 0, and the other then does nothing.
    int requested = 0;
};

struct Module {
    int centConfig = 1;
    int devMode = 0;
    int centInited = 0;
    bool enable1284 = true;
    // 1 is the plain mode, 2 nibble, 3 byte, 4 ECP, and 99 a negotiation whose request is not yet
    // known.
    int ieeeMode = 1;
    // The last IEEE 1284 event seen or sent; -1 outside a negotiation, which decides which handler
    // gets the next interrupt.
    int currentEvent = -1;
    IntrState intrStateList[10];
    int newIntrState = 0, nextIntrState = 0;
    SemId centEventSem = 0;
    // Limits the extra reads made while looking for the request byte.
    int rdrRepeat = 3000;
    WdogId ecpEventWd = 0;
    bool ecpTimerWait = false;
    CentInfo centInfo;
    // Given when a block is complete; entRead waits on it.
    SemId ctrlCentSem = 0;
    WdogId dmaWd = 0;
    // True while the spooler is taking in a job; only then do a chip reset, a negotiation or
    // centOnline start the flush watchdog again.
    bool dmaFlushPoll = false;
    // True while the flush watchdog is running.
    bool waitToFlush = false;
    long dma3TotalCnt = 0;
    // Ticks entRead waits for a block: without limit for a job's first block, then the end-of-job
    // timeout.
    int entTimeoutVal = -1;
    TaskId ecpTask = 0;
    int centDrvNum = -1;
    bool devAdded = false;
    ios::DevHeader dev;

    // spooler
    std::uint8_t* spoolerBuf = nullptr;
    std::uint8_t* tbcpBuf = nullptr;
    int eofTimeout = 0;
    // The listener gives this to ask for a job, and the spooler gives nextJobReady when the job's
    // file is closed.
    SemId prepareNextJob = 0;
    SemId nextJobReady = 0;
    // Held by the spooler while a job is being written, so that waitForCentFinish can wait for its
    // end.
    SemId centDataXfering = 0;
    int centFd = -1;
    // Open while the listener is part-way through a job, -1 between jobs.
    int readSpoolFd = -1;
    CentFilter filter;
    TaskId spooler = 0;
};

Module M;

// ---- DMA glue -----------------------------------------------------------------------

void dmaFlusher();

void dma3IntClr() { sim::regWrite(kDma3AckTiming, 1); }
std::uint32_t dma3XferCntGet() { return sim::regRead(kDma3Count); }
void dma3XferCntSet(std::uint32_t n) { sim::regWrite(kDma3Count, n); }
void centDisableDMA() { DisableDMA(3); }
void centEnableDMA() { EnableDMA(3); }

void centDMAFinish()
{
    centDisableDMA();
    FinishDMA(3);
}

void dmaWdCancel()
{
    if (M.dmaWd)
        wdCancel(M.dmaWd);
    M.waitToFlush = false;
}

void dmaWdStart(int seconds)
{
    // Without a watchdog waitToFlush stays false, as nothing would ever clear it.
    if (!M.dmaWd)
        return;
    M.waitToFlush = true;
    wdStart(M.dmaWd, seconds * sysClkRateGet(), dmaFlusher);
}

void centStartDMARcv(std::uint32_t address, int length)
{
    // The 0x10 control bit is cleared before the channel is stopped and set only after count and
    // address are loaded, so the channel is not running while it is being programmed.
    hwZt5Ctrl1And(~0x10u);
    centDisableDMA();
    dma3XferCntSet(std::uint32_t(length));
    dma3IntClr();
    ConfigDMA(3, 0x40, 0, 0, 7, address, std::uint32_t(length), 1);
    hwZt5CtrlOr(0x40);
    hwZt5Ctrl1Or(0x10);
    centEnableDMA();
}

// ---- the chip and IEEE 1284 events ----------------------------------------------------

void armFlushIfInJob()
{
    // A negotiation cancels the watchdog when it begins. Without this restart the bytes of a
    // part-filled block would wait until the block filled or entRead timed out.
    if (M.dmaFlushPoll && !M.waitToFlush)
        dmaWdStart(kFlushSeconds);
}

void centRst()
{
    VessikDCROr(0x02);
    // The chip clears the bit when its reset is done; after 100,000 reads the wait is given up and
    // the set-up goes on.
    for (int guard = 0; guard < 100000 && (get(1) & 0x02); ++guard) {
    }
}

void chipReset()
{
    centRst();
    // The mode registers are set up again after the reset, and the negotiation is dropped so that
    // the host can start a new one.
    centMode(2, 1);
    M.currentEvent = -1;
    armFlushIfInJob();
}

void ecpTimeout()
{
    debug("ECP timeout after event %d\n", M.currentEvent);
    chipReset();
    M.ecpTimerWait = false;
}

void ecpTimerOn()
{
    if (!ecpEventTimeoutVal || !M.ecpEventWd)
        return;
    debug("Timer ON at event %d\n", M.currentEvent);
    // The handler takes the interrupt lock itself, since it changes the same state and registers
    // as the ecpStates task.
    wdStart(M.ecpEventWd, ecpEventTimeoutVal * sysClkRateGet(), [] {
        IntGuard g;
        ecpTimeout();
    });
    M.ecpTimerWait = true;
    debug("Timer ON at event %d done\n", M.currentEvent);
}

void ecpTimerOff()
{
    if (!ecpEventTimeoutVal || !M.ecpEventWd)
        return;
    debug("Timer OFF at event %d\n", M.currentEvent);
    wdCancel(M.ecpEventWd);
    M.ecpTimerWait = false;
    debug("Timer OFF at event %d done\n", M.currentEvent);
}

// Sets the control lines for one of the printer's own events and records it as the current one.
// The host's events are recognised in ieee1284Intr instead.
void sendEvent(int event)
{
    M.currentEvent = event;
    debug("Sending event %d\n", event);
    switch (event) {
    case 2:
        VessikDCROr(0x38);
        VessikDCRAnd(std::uint8_t(~0x40));
        break;
    case 5:
        VessikDCRAnd(std::uint8_t(~0x20));
        VessikDCROr(0x10);
        break;
    case 6:
        VessikDCROr(0x40);
        M.ieeeMode = 4;
        break;
    // Bit 0x80 stays set from here until event 29 clears it.
    case 23: VessikDCROr(0x88); break;
    // Toggles 0x10 and clears 0x40 in a single write: 0xD8 becomes 0x88.
    case 24: VessikDCRSet(std::uint8_t((get(1) ^ 0x10) & ~0x40)); break;
    case 26:
        VessikDCROr(0x18);
        VessikDCRAnd(std::uint8_t(~0x20));
        break;
    case 27: VessikDCROr(0x40); break;
    case 29:
        VessikDCRAnd(0x7F);
        // Back in plain mode with no current event, so the next interrupt goes to non1284Intr.
        M.ieeeMode = 1;
        M.currentEvent = -1;
        break;
    default: std::printf("Send Event %d not supported!\n", event); break;
    }
}

// The host's request is the last byte in the receive FIFO, so older bytes are read past while the
// status still shows more. After rdrRepeat extra reads the last byte is taken as it is.
void negotiateProtocol()
{
    int request = VessikRDRGet();
    int cnt = 0;
    while ((get(2) & 0x80) && cnt < M.rdrRepeat) {
        request = VessikRDRGet();
        ++cnt;
    }
    debug("negotiateProtocol() called, rdr: 0x%x, cnt: %d\n", request, cnt);
    switch (request) {
    case 0x10:
        debug("REQ_ECP_MODE\n");
        M.ieeeMode = 4;
        sendEvent(5);
        sendEvent(6);
        break;
    case 0x00:
        debug("REQ_NIBBLE_MODE\n");
        M.ieeeMode = 2;
        VessikDCROr(0x28);
        VessikDCRAnd(std::uint8_t(~0x10));
        // Events 5 and 6 are set by hand here because sendEvent(6) would record ECP mode.
        M.currentEvent = 5;
        VessikDCROr(0x40);
        M.currentEvent = 6;
        if (VessikCVRGet() != 0x08)
            debug("CVR_NIBL mode not successful\n");
        break;
    case 0x01:
        debug("REQ_BYTE_MODE\n");
        M.ieeeMode = 3;
        VessikDCRAnd(std::uint8_t(~0x10));
        if (VessikSCRGet())
            VessikDCRAnd(std::uint8_t(~0x28));
        else
            VessikDCROr(0x28);
        for (int i = 0; i < 10; ++i)
            sim::regRead(0xbfc00000u + 32u * unsigned(i)); // a short delay on the boot ROM
        VessikDCROr(0x40);
        if (VessikCVRGet() != 0x10)
            std::printf("1 Vessik not in BYTE mode\n");
        break;
    default:
        // An unknown request changes the lines and also stops at event 6, from where the host can
        // still end the negotiation with event 22.
        debug("Req mode 0x%x unknown\n", request);
        VessikDCRAnd(std::uint8_t(~0x10));
        VessikDCROr(0x40);
        M.currentEvent = 6;
        break;
    }
}

// Answers a host event and leaves currentEvent at the printer's last reply, the state in which
// ieee1284Intr waits for the next step. Event 1 leads to 2, 22 to 24, 25 to 27, and 28 through 29
// to -1.
void processEvent(int event)
{
    switch (event) {
    case 1:
        sendEvent(2);
        // Until the request is known the mode is neither plain nor any other, which keeps
        // centErrorRaise and centErrorClear off the lines.
        M.ieeeMode = 99;
        ecpTimerOn();
        break;
    case 4:
        ecpTimerOff();
        negotiateProtocol();
        // Turns off the interrupt that non1284Intr enabled just for recognising event 4.
        VessikIERAnd(std::uint8_t(~0x01));
        armFlushIfInJob();
        break;
    case 22:
        // The host is leaving the mode, so bytes already received are handed over now rather than
        // when the watchdog expires.
        if (M.waitToFlush) {
            dmaWdCancel();
            dmaFlusher();
        }
        sendEvent(23);
        sendEvent(24);
        ecpTimerOn();
        break;
    case 25:
        ecpTimerOff();
        sendEvent(26);
        sendEvent(27);
        ecpTimerOn();
        break;
    case 28:
        ecpTimerOff();
        sendEvent(29);
        break;
    default: debug("Don't know how to process event %d\n", event); break;
    }
}

void non1284Intr(int isr, int dsr)
{
    debug("non1284Intr isr 0x%x, dsr 0x%x...\n", isr, dsr);
    if (isr & 0x04)
        M.currentEvent = -1;
    if (!M.enable1284) {
        debug("enable1284 is FALSE!\n");
        return;
    }
    debug("enable1284 is TRUE!\n");
    bool selectInHighAutoFdLow = (dsr & 0x08) && !(dsr & 0x02);
    // A negotiation opens with select-in high and auto-feed low, reported by a change of either
    // line. Cause 0x08 with levels 0x0C is event 1; with levels 0x0E, auto-feed is still high and
    // nothing happens.
    if (((isr & 0x08) && selectInHighAutoFdLow) || ((isr & 0x02) && M.currentEvent == -1 && selectInHighAutoFdLow)) {
        // No flush may run during the negotiation; event 4 or a chip reset starts the watchdog
        // again.
        dmaWdCancel();
        VessikIEROr(0x01);
        M.currentEvent = 1;
    }
}

// Moves currentEvent on when the lines show the step the host is due to make. A mismatch either
// leaves the event as it was, to wait for another interrupt, or resets the chip.
void ieee1284Intr(int isr, int dsr)
{
    debug("ieee1284Intr isr 0x%x, ds 0x%x...\n", isr, dsr);
    bool nInitHigh = dsr & 0x04, nSelectInHigh = dsr & 0x08, nAutoFdHigh = dsr & 0x02;
    if (!nInitHigh && !nSelectInHigh) {
        debug("Bad INIT in ECP, event %d...\n", M.currentEvent);
        chipReset();
        return;
    }
    // The host gave up before naming a mode, so the negotiation is abandoned.
    if (!nSelectInHigh && M.currentEvent == 2) {
        debug("SELIN drop low after event 2\n");
        chipReset();
        return;
    }
    switch (M.currentEvent) {
    case 2:
        if ((isr & 0x01) && nAutoFdHigh)
            M.currentEvent = 4;
        else
            debug("Event 4 not found!\n");
        break;
    case 6:
        // Select-in stays high as long as the host remains in the negotiated mode; only its fall
        // can mean event 22.
        if (nSelectInHigh) {
            debug("Event 22 expected but no SELIN irq isr=0x%x, dsr=0x%x\n", isr, dsr);
            break;
        }
        if (VessikCVRGet() & 0x80) {
            debug("Protocol Error!\n");
            chipReset();
            break;
        }
        if (isr & 0x04) {
            debug("Potential AT73, dsr: 0x%x\n", dsr);
            // Init caused the interrupt but is high again, so it was pulsed; that is not a proper
            // end of the mode.
            if (dsr & 0x04) {
                debug("Manual protocol error!\n");
                chipReset();
                break;
            }
        }
        if (!nInitHigh) {
            debug("Possible AT73!\n");
            chipReset();
        } else if (nAutoFdHigh) {
            // For example cause 0x08 with levels 0x06: init and auto-feed high, select-in low.
            M.currentEvent = 22;
        } else {
            debug("Event 22 not found and SLCTIN is low\n");
            chipReset();
        }
        break;
    case 24:
        if ((isr & 0x02) && !nAutoFdHigh)
            M.currentEvent = 25;
        else
            debug("Event 25 not found!\n");
        break;
    case 27:
        if ((isr & 0x02) && nAutoFdHigh)
            M.currentEvent = 28;
        else
            debug("Event 28 not found!\n");
        break;
    default: break;
    }
}

// The interrupt routine of the chip (vector 105).
void centInt()
{
    std::uint8_t isr = get(4), dsr = get(2), ier = get(3);
    IntrState& slot = M.intrStateList[M.newIntrState];
    // With ten states waiting the new one is dropped, so that the older steps keep their order.
    if (slot.full) {
        debug("intrStateList FULL!\n");
    } else {
        slot = {isr, dsr, true};
        M.newIntrState = (M.newIntrState + 1) % 10;
    }
    // Clears only the causes read above; one raised since then stays pending.
    VessikISRAnd(std::uint8_t(~isr));
    debug("cnetInt: ISR 0x%x, DSR 0x%x, IER 0x%x\n", isr, dsr, ier);
    // Given even when the state was dropped, which is why ecpStates can wake to an empty ring.
    semGive(M.centEventSem);
}

bool popIntrState(IntrState& out)
{
    // The lock keeps centInt from changing the ring while a slot is being emptied.
    IntGuard g;
    IntrState& slot = M.intrStateList[M.nextIntrState];
    if (!slot.full)
        return false;
    out = slot;
    slot.full = false;
    M.nextIntrState = (M.nextIntrState + 1) % 10;
    return true;
}

void ecpStates()
{
    for (;;) {
        if (semTake(M.centEventSem, WAIT_FOREVER) != OK)
            return;
        IntrState s;
        if (!popIntrState(s)) {
            debug("popIntrState() returns NULL!\n");
            continue;
        }
        IntGuard g;
        // Only a change to a new event is answered. Otherwise an interrupt that moved nothing
        // would repeat the last reply, and a reset to -1 would be taken for an event.
        int previous = M.currentEvent;
        if (M.currentEvent == -1)
            non1284Intr(s.isr, s.dsr);
        else
            ieee1284Intr(s.isr, s.dsr);
        if (M.currentEvent != -1 && M.currentEvent != previous)
            processEvent(M.currentEvent);
    }
}

// ---- receiving blocks -----------------------------------------------------------------

// Completes the receive in progress with what arrived; the count (0: none
// was in progress or nothing came).
void completeReceive(int received)
{
    M.centInfo.received = received;
    // Cleared before the semaphore is given, so that a late interrupt or flush finds no receive in
    // progress.
    M.centInfo.requested = 0;
    semGive(M.ctrlCentSem);
}

// The DMA completion routine (vector 109): the whole block arrived.
void dma3Int()
{
    dma3IntClr();
    if (M.centInfo.requested == 0)
        return; // the flush took it first
    centDMAFinish();
    // The block is complete, so the watchdog must not fire into the next one.
    dmaWdCancel();
    if (centDmaDebug)
        std::printf("DMA Terminal count interrupt!\n");
    int received = M.centInfo.requested;
    M.dma3TotalCnt += received;
    if (received)
        completeReceive(received);
    else
        std::printf("dma3Int() error, bytesRcved is 0\n");
}

// Hands over what a block holds so far; its count, 0 when nothing came.
int flushNow()
{
    // The caller must hold the interrupt lock. When this returns 0 with a receive in progress, the
    // channel is stopped but requested is still set: the caller has to start the receive again or
    // clear it.
    if (M.centInfo.requested == 0)
        return 0;
    centDMAFinish();
    // Bit 0x80 holds the host off while the counts are read and the FIFO is emptied.
    VessikDCROr(0x80);
    int fifo = VessikRCRGet();
    int remaining = int(dma3XferCntGet());
    int requested = M.centInfo.requested;
    if (fifo > remaining)
        fifo = remaining; // the rest stays in the FIFO for the next block
    int received = 0;
    if (remaining - fifo != requested) {
        // With 4096 requested, 4000 remaining and 5 in the FIFO, DMA has stored 96 bytes; the 5 go
        // in at offset 96 and 101 are reported.
        received = requested - remaining + fifo;
        M.dma3TotalCnt += fifo;
        std::uint8_t* at = M.centInfo.buffer + (requested - remaining);
        for (int i = 0; i < fifo; ++i)
            at[i] = VessikRDRGet();
        std::printf("DMA received %d bytes\n", received);
        M.waitToFlush = false;
        completeReceive(received);
    }
    VessikDCRAnd(0x7F);
    return received;
}

// The flush watchdog, 2 seconds after the last start.
void dmaFlusher()
{
    IntGuard g;
    if (M.centInfo.requested == 0)
        return;
    int requested = M.centInfo.requested;
    if (flushNow() == 0) {
        if (centDmaDebug)
            std::printf("No data received in DMA yet...\n");
        // flushNow stopped the channel, so the empty block is started again with its old length
        // and watched for another 2 seconds.
        centStartDMARcv(M.centInfo.address, requested);
        dmaWdStart(kFlushSeconds);
    }
}

// Receives one block of at most 4096 bytes and returns as soon as it is full or flushed, so a
// short count is normal. 0 means that nothing came within entTimeoutVal, which the spooler takes
// as the end of the job.
int entRead(std::uint8_t* buffer, int length)
{
    if (length > kBlock)
        length = kBlock;
    if (length <= 0)
        return 0;
    {
        // The fields and the DMA start form one step under the lock, or an interrupt could find
        // them half set.
        IntGuard g;
        M.centInfo.received = 0;
        M.centInfo.requested = length;
        centStartDMARcv(M.centInfo.address, length);
        dmaWdStart(kFlushSeconds);
    }
    int received = 0;
    if (semTake(M.ctrlCentSem, M.entTimeoutVal) != OK) {
        // The bytes since the last flush belong to the job: flush them
        // before giving up.
        IntGuard g;
        // The watchdog goes first, so that it cannot start a new receive after this one is given
        // up.
        dmaWdCancel();
        flushNow();
        M.centInfo.requested = 0;
        centDMAFinish();
        // Takes back a give from flushNow or from a block that completed just after the timeout.
        // Left in place, it would make the next read return at once without data.
        semTake(M.ctrlCentSem, NO_WAIT);
    }
    {
        IntGuard g;
        received = M.centInfo.received;
        M.centInfo.received = 0;
    }
    if (received > 0)
        std::memcpy(buffer, M.centInfo.buffer, std::size_t(received));
    return received;
}

// ---- the "/cent" device ---------------------------------------------------------------

ios::FileHandle centOpenDev(ios::DevHeader*, const char*, int, int)
{
    std::printf("centOpen:.....\n");
    // There is one port and nothing is kept for each open, so a constant serves as the handle.
    return 1;
}

ios::FileHandle centCreateDev(ios::DevHeader*, const char*, int)
{
    std::printf("centCreate:.....\n");
    return 1;
}

int centReadDev(ios::FileHandle, char* buffer, int count)
{
    return entRead(reinterpret_cast<std::uint8_t*>(buffer), count);
}

int centWriteDev(ios::FileHandle, const char*, int)
{
    std::printf("centWrite:Not supported in this version.....\n");
    return 0;
}

int centIoctlDev(ios::FileHandle, int, std::intptr_t)
{
    std::printf("centIoctl:.......\n");
    return 0;
}

int centCloseDev(ios::FileHandle) { return 0; }

// ---- the spooler ----------------------------------------------------------------------

void writeToFile(void* context, const std::uint8_t* bytes, int n)
{
    // The context is the address of the spooler's own file descriptor variable.
    int fd = *static_cast<int*>(context);
    if (n > 0 && writeFdCache(fd, bytes, n) != n)
        std::printf("centSpool: writing %s failed\n", kSpoolFile);
}

bool exists(const char* path)
{
    ios::Stat st{};
    return ios::stat(path, &st) == OK;
}

void saveCopy()
{
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/scsi0/xx%d", i);
        // Takes the first unused number: with xx0 and xx1 on the disk the copy becomes xx2.
        if (exists(name))
            continue;
        std::printf("Copying %s to %s\n", kSpoolFile, name);
        int in = ios::open(kSpoolFile, ios::RDONLY, 0);
        int out = ios::open(name, ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
        char buf[1024];
        int n;
        while (in >= 0 && out >= 0 && (n = ios::read(in, buf, sizeof buf)) > 0)
            ios::write(out, buf, n);
        if (in >= 0)
            ios::close(in);
        if (out >= 0)
            ios::close(out);
        return;
    }
}

void spoolerMain()
{
    initFdCache();
    M.centDataXfering = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!M.centDataXfering) {
        std::printf("Creating centDataXfering failed\n");
        return;
    }
    // Where the next job begins in the block already read, or -1 when nothing is left over;
    // blockLength is that block's size.
    int carry = -1;
    int blockLength = 0;
    for (;;) {
        M.dmaFlushPoll = false;
        // Marks the previous job as finished for waitForCentFinish.
        semGive(M.centDataXfering);
        // The host is held while the last job's file exists. centRead deletes it at the end of the
        // file, so at most one job is on the disk at a time.
        VessikDCROr(0x80);
        while (exists(kSpoolFile))
            taskDelay(kPollDelay);
        // centCheckNextJob opens "/cent" before giving this, so centFd is valid for the read
        // below.
        semTake(M.prepareNextJob, WAIT_FOREVER);
        M.dmaFlushPoll = true;
        VessikDCRAnd(0x7F);
        M.entTimeoutVal = WAIT_FOREVER;
        // With bytes left over, the new job starts from them and no read is needed yet.
        if (carry < 0) {
            blockLength = ios::read(M.centFd, M.spoolerBuf, kBlock);
            if (blockLength < 0)
                blockLength = 0;
        }
        int fd = ios::open(kSpoolFile, ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
        while (fd < 0) {
            // The job's bytes stay in the block and the host stays held
            // until the file can be had.
            std::printf("open %s failed\n", kSpoolFile);
            VessikDCROr(0x80);
            taskDelay(kPollDelay);
            fd = ios::open(kSpoolFile, ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
        }
        VessikDCRAnd(0x7F);
        // Held until the top of the loop, after the file is closed and announced.
        semTake(M.centDataXfering, WAIT_FOREVER);
        if (dataLed)
            dataLed(1);
        openFdCache(fd);
        if (carry >= 0) {
            std::printf("More data in buf %d\n", carry);
            carry = centFilterBlock(M.filter, M.spoolerBuf, blockLength, carry, writeToFile, &fd);
        } else if (blockLength > 0) {
            carry = centFilterBlock(M.filter, M.spoolerBuf, blockLength, 0, writeToFile, &fd);
        } else {
            carry = -1;
        }
        // The end of the job was not in the first block, so reading goes on until the filter finds
        // it or no data comes for eofTimeout seconds.
        if (carry < 0) {
            M.entTimeoutVal = sysClkRateGet() * M.eofTimeout;
            for (;;) {
                blockLength = ios::read(M.centFd, M.spoolerBuf, kBlock);
                if (blockLength <= 0) {
                    blockLength = 0;
                    // Bytes the filter still held back must be written before the file is closed.
                    centFilterJobTimedOut(M.filter, writeToFile, &fd);
                    break;
                }
                carry = centFilterBlock(M.filter, M.spoolerBuf, blockLength, 0, writeToFile, &fd);
                if (carry >= 0)
                    break;
            }
        }
        if (carry >= 0)
            std::printf("%d bytes out of %d is written out\n", carry, blockLength);
        // A block of 500 bytes whose last byte ends the job gives 500, which is past its data.
        if (carry >= blockLength)
            carry = -1; // nothing of the next job is left in the block
        std::printf("Closing %s\n", kSpoolFile);
        // Closed before nextJobReady is given, so the listener opens a complete file.
        closeFdCache(fd);
        if (dataLed)
            dataLed(0);
        if (ecpSaveFile)
            saveCopy();
        semGive(M.nextJobReady);
    }
}

} // namespace

// ---- registers ------------------------------------------------------------------------

std::uint8_t VessikDCRAnd(std::uint8_t mask) { return andReg(1, mask); }
std::uint8_t VessikDCROr(std::uint8_t bits) { return orReg(1, bits); }
void VessikDCRSet(std::uint8_t value) { put(1, value); }
std::uint8_t VessikDSROr(std::uint8_t bits) { return orReg(2, bits); }
std::uint8_t VessikIERAnd(std::uint8_t mask) { return andReg(3, mask); }
std::uint8_t VessikIEROr(std::uint8_t bits) { return orReg(3, bits); }
std::uint8_t VessikISRAnd(std::uint8_t mask) { return andReg(4, mask); }
std::uint8_t VessikISROr(std::uint8_t bits) { return orReg(4, bits); }
std::uint8_t VessikPCRAnd(std::uint8_t mask) { return andReg(5, mask); }
std::uint8_t VessikPCROr(std::uint8_t bits) { return orReg(5, bits); }
int VessikRCRGet()
{
    get(6);
    // The register is read twice and only the second value is used.
    return get(6);
}
std::uint8_t VessikRDRGet() { return get(0); }
std::uint8_t VessikSCRGet() { return get(7) & 0x7F; }
// Register 4 of the alternate set; the ordinary register 4 holds the interrupt causes.
std::uint8_t VessikCVRGet() { return alternate(4, -1); }
void RFIFOThreshold(std::uint8_t value) { alternate(1, value); }
void SFIFOThreshold(std::uint8_t value) { alternate(2, value); }

int ctrlDIndx(const std::uint8_t* data, int count)
{
    for (int i = 0; i < count; ++i)
        if (data[i] == 0x04)
            return i;
    return -1;
}

// Writes one job's share of a block. -1 means that the job goes on in the next block; otherwise
// the result is the index at which the next job starts, which may equal length. The filter's state
// stays in f.info between calls, so blocks must be given in the order received.
int centFilterBlock(CentFilter& f, const std::uint8_t* data, int length, int start,
                    void (*write)(void* context, const std::uint8_t* bytes, int n), void* context)
{
    if (start < 0 || start >= length)
        return -1;
    // Without end-of-job handling the bytes pass through unchanged and only the timeout can end a
    // job.
    if (!f.processEof) {
        write(context, data + start, length - start);
        return -1;
    }
    // 0x04 bytes before a job's first byte are what is left of the last
    // job's end.
    if (f.atJobStart)
        while (start < length && data[start] == 0x04)
            ++start;
    // A block of nothing but 0x04 writes nothing and leaves atJobStart set, so the skipping goes
    // on in the next one.
    if (start >= length)
        return -1;
    f.atJobStart = false;
    std::uint8_t out[kBufferBytes + 16];
    int result = -1;
    while (start < length) {
        int chunk = std::min(length - start, kBufferBytes);
        int outLength = 0;
        int consumed = filterTBCP(f.info, data + start, chunk, out, &outLength);
        write(context, out, outLength);
        if (consumed >= 0) {
            // consumed counts from start. With start 100 and consumed 201 the end is at 301; if
            // bytes 301 and 302 are 0x04 as well, 303 is returned.
            result = start + consumed;
            break;
        }
        start += chunk;
    }
    if (result < 0)
        return -1;
    f.atJobStart = true;
    while (result < length && data[result] == 0x04)
        ++result;
    return result;
}

void centFilterJobTimedOut(CentFilter& f, void (*write)(void* context, const std::uint8_t* bytes, int n),
                           void* context)
{
    // What the filter kept back is data of the job that ended.
    std::uint8_t kept[10];
    int n = 0;
    if (f.info.state == 3)
        kept[n++] = 0x01;
    // At most 9 matched bytes follow the possible 0x01, which just fills the 10 bytes of kept.
    for (int i = 0; i < f.info.matchCount && i < 9; ++i)
        kept[n++] = std::uint8_t(f.info.match[i]);
    if (n > 0 && f.processEof)
        write(context, kept, n);
    TBCPReset(f.info);
    // The next block belongs to a new job, so 0x04 bytes at its front are skipped.
    f.atJobStart = true;
}

// ---- set-up -----------------------------------------------------------------------------

void centMode(int kind, int devMode)
{
    // Kind 1 sets up the standard modes without negotiation; any other kind is IEEE 1284, where
    // only devMode 1 is accepted.
    if (kind == 1) {
        std::printf("centMode: standard mode\n");
        switch (devMode) {
        case 0: VessikIEROr(0x01); break;
        case 1:
            VessikDCROr(0x01);
            VessikIEROr(0x04);
            break;
        case 2:
            VessikPCROr(0x08);
            RFIFOThreshold(0x80);
            VessikIEROr(0x84);
            break;
        case 3:
            VessikPCROr(0x08);
            VessikDCROr(0x01);
            RFIFOThreshold(0x80);
            VessikIEROr(0x84);
            break;
        case 4:
            VessikPCROr(0x20);
            VessikIEROr(0x05);
            break;
        default: std::printf("centMode:wrong mode \n"); break;
        }
        return;
    }
    if (devMode != 1) {
        std::printf("devMode 0x%x in 1284 not supported\n", devMode);
        return;
    }
    VessikDCROr(0x01);
    RFIFOThreshold(0x80);
    VessikPCROr(0x0C);
    // All interrupts are turned off first, so that the configuration below decides alone which are
    // enabled.
    put(3, 0);
    switch (M.centConfig) {
    case 0:
        VessikIEROr(0x8D);
        [[fallthrough]];
    case 1:
        // Enables the causes 0x02, 0x04 and 0x08 that non1284Intr tests. In configuration 1, the
        // default, 0x01 stays off until a negotiation begins.
        VessikIEROr(0x0E);
        VessikPCROr(0x28);
        VessikDCRAnd(std::uint8_t(~0x04));
        break;
    case 2: VessikIEROr(0x85); break;
    default: break;
    }
}

int centInit()
{
    // centInited is set only at the very end, so a call after a failure goes through the set-up
    // again.
    if (M.centInited)
        return 0;
    // A file of this name on the disk turns negotiation off; data is still received.
    M.enable1284 = !exists("/scsi0/disable.1284");
    M.centInfo = CentInfo{};
    if (!M.centInfo.address) {
        M.centInfo.address = cacheDmaMalloc(kBufferBytes);
        M.centInfo.buffer = M.centInfo.address ? sim::memPhys(M.centInfo.address, kBufferBytes) : nullptr;
    }
    M.ctrlCentSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!M.ctrlCentSem) {
        std::printf("create ctrlCentSem failed\n");
        return -1;
    }
    // Counting, so that several interrupts before the task runs each get their turn.
    M.centEventSem = semCCreate(SEM_Q_FIFO, 0);
    if (!M.centEventSem) {
        std::printf("create centEventSem failed\n");
        return -1;
    }
    if (!M.centInfo.buffer) {
        std::printf("centInit: no memory for the receive buffer\n");
        return -1;
    }
    M.ecpTask = taskSpawn("ecpStates", 4, 0, 4000, ecpStates);
    put(5, 3);
    centRst();
    if (intConnect(105, [] { centInt(); }) != OK) {
        std::printf("centInit: Failed set Vector\n");
        return -1;
    }
    if (intConnect(109, [] { dma3Int(); }) != OK) {
        std::printf("centInit: Failed set Vector dma3Int\n");
        return -1;
    }
    M.dmaWd = wdCreate();
    if (!M.dmaWd) {
        std::printf("centInit: creating dmaWd failed\n");
        return -1;
    }
    M.ecpEventWd = wdCreate();
    if (!M.ecpEventWd) {
        std::printf("centInit: creating ecpEventWd failed\n");
        return -1;
    }
    M.devMode = 3;
    centMode(2, 1);
    put(4, 0);
    VessikDCRAnd(0x7F);
    VessikDCROr(0x11);
    VessikDCRAnd(0xBF);
    for (int i = 0; i < 10; ++i)
        sim::regRead(reg(5)); // a short settling time
    VessikDCROr(0x40);
    // Drops the interrupt causes that the set-up itself may have raised.
    put(4, 0);
    hwZt5Ctrl1Or(0x08);
    M.centInited = 1;
    return 0;
}

int centDrv()
{
    std::printf("centDrv:...\n");
    // The number is kept, so the driver is installed once however often this is called.
    if (M.centDrvNum < 0) {
        ios::DriverProcs procs;
        procs.create = centCreateDev;
        procs.open = centOpenDev;
        procs.close = centCloseDev;
        procs.read = centReadDev;
        procs.write = centWriteDev;
        procs.ioctl = centIoctlDev;
        M.centDrvNum = ios::iosDrvInstallOnce(procs);
        if (M.centDrvNum < 0) {
            std::printf("centDrv: centronics driver could not installed \n");
            return -1;
        }
    }
    std::printf("centDrv: centDrvNum %d\n", M.centDrvNum);
    return 0;
}

int centDev()
{
    // Unlike centInit and centDrv this fails the second time, and a second centInitServer returns
    // -1 with it.
    if (M.devAdded || ios::iosDevAdd(&M.dev, "/cent", M.centDrvNum) != OK) {
        std::printf("centTest: The driver is already in the device list.\n");
        return -1;
    }
    M.devAdded = true;
    return 0;
}

void setEntTimeoutVal(int ticks) { M.entTimeoutVal = ticks; }

// ---- the listener's calls ----------------------------------------------------------------

void centSetDataLed(void (*led)(int on)) { dataLed = led; }

int centInitServer(int timeoutSeconds, int ignoreEof)
{
    M.eofTimeout = timeoutSeconds;
    if (centInit() != 0 || centDrv() != 0 || centDev() != 0)
        return -1;
    M.filter = CentFilter{};
    TBCPReset(M.filter.info);
    // ignoreEof nonzero turns off the search for a job's end.
    M.filter.processEof = ignoreEof == 0;
    // A file left from an earlier run would keep the spooler waiting at its start for someone to
    // delete it.
    ios::unlink(kSpoolFile);
    M.prepareNextJob = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!M.prepareNextJob) {
        std::printf("create prepareNextJob failed\n");
        return -1;
    }
    M.nextJobReady = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!M.nextJobReady) {
        std::printf("create nextJobReady failed\n");
        return -1;
    }
    if (!M.spoolerBuf) {
        // One allocation of 8256 bytes holds both buffers.
        std::uint32_t a = cacheDmaMalloc(2 * kBufferBytes);
        if (!a)
            return -1;
        M.spoolerBuf = sim::memPhys(a, 2 * kBufferBytes);
        M.tbcpBuf = M.spoolerBuf + kBufferBytes;
    }
    // Started last, because the task uses the semaphores, the filter and the buffer at once.
    M.spooler = taskSpawn("ignoreEofSpooler", 100, 0, 4000, spoolerMain);
    return M.spooler ? 0 : -1;
}

int centCheckNextJob()
{
    if (M.centFd < 0) {
        M.centFd = ios::open("/cent", ios::RDWR, 0);
        if (M.centFd < 0) {
            std::printf("cent open failed\n");
            return -1;
        }
    }
    // A job that is still being read remains the current one, and no new one is asked for.
    if (M.readSpoolFd >= 0)
        return 0;
    semGive(M.prepareNextJob);
    // Blocks the caller until a whole job has been spooled.
    semTake(M.nextJobReady, WAIT_FOREVER);
    return 0;
}

int centRead(char* buffer, int* size, int* eof)
{
    *eof = 0;
    if (M.readSpoolFd < 0) {
        M.readSpoolFd = ios::open(kSpoolFile, ios::RDONLY, 0);
        if (M.readSpoolFd < 0) {
            std::printf("centRead: open %s failed\n", kSpoolFile);
            return -1;
        }
    }
    // size gives the room on entry and the bytes read on return.
    int n = ios::read(M.readSpoolFd, buffer, *size);
    if (n < 0) {
        std::printf("centRead(): reading %s error\n", kSpoolFile);
        return -1;
    }
    *size = n;
    if (n == 0) {
        *eof = 1;
        ios::close(M.readSpoolFd);
        // Deleting the file is what lets the spooler go on to the next job.
        ios::unlink(kSpoolFile);
        M.readSpoolFd = -1;
    }
    return 0;
}

int centClose() { return 0; }

void waitForCentFinish()
{
    // Null until the spooler task has run, when there is nothing to wait for.
    if (!M.centDataXfering)
        return;
    semTake(M.centDataXfering, WAIT_FOREVER);
    std::printf("centDataXfering taken...\n");
    // Given back at once: the semaphore was taken only to wait for the job's end.
    semGive(M.centDataXfering);
}

int centOnline()
{
    if (!M.centInited)
        return 0;
    IntGuard g;
    VessikDCROr(0x58);
    // After an error the register may hold 0xE1: 0x58 makes it 0xF9, and this mask clears 0x80 and
    // 0x20, giving 0x59.
    VessikDCRAnd(0x5F);
    // centOffline cancelled the watchdog, so a job in progress needs it again.
    if (M.dmaFlushPoll)
        dmaWdStart(kFlushSeconds);
    return 0;
}

int centOffline()
{
    if (!M.centInited)
        return 0;
    IntGuard g;
    dmaWdCancel();
    VessikDCROr(0xC0);
    // From 0x59 the two steps give 0xD9 and then 0xC1: 0x80 holds the host and the 0x38 bits are
    // off.
    VessikDCRAnd(0xC7);
    return 0;
}

void centErrorRaise()
{
    // Outside plain mode the same lines carry the negotiation and must not be disturbed.
    if (!M.centInited || M.ieeeMode != 1)
        return;
    centOffline();
    VessikDCROr(0x20);
}

void centErrorClear()
{
    if (!M.centInited || M.ieeeMode != 1)
        return;
    centOnline();
}

int centInitialized() { return M.centInited; }

CentPortState centPortState()
{
    // The lock makes the four values belong to the same moment.
    IntGuard g;
    return {M.ieeeMode, M.currentEvent, M.enable1284, M.dma3TotalCnt};
}

namespace {

int readPort(char* buffer, int* length, int* eof) { return centRead(buffer, length, eof); }

} // namespace

const CentPort& centPortFirstImage()
{
    // The entries are matched by position, so their order must follow the members of CentPort.
    static const CentPort port = {
        centInitServer, centCheckNextJob, readPort,     centClose,      waitForCentFinish,
        centOnline,     centOffline,      centErrorRaise, centErrorClear,
    };
    return port;
}

void centReset()
{
    // Every handle is forgotten and the next centInit starts anew; the debug switches and the data
    // light procedure keep their values.
    M = Module{};
    ecpEventTimeoutVal = 0;
    ecpSaveFile = 0;
}
