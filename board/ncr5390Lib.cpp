/*
 * Runs a SCSI controller chip through its byte-wide registers. A task writes a command and sleeps
 * on a semaphore; ascIntr latches the chip's status, step and interrupt registers in the
 * controller record and wakes it, and the task judges the result from those latched values. The
 * flag orvScsiGlue.dmaInProgress decides which semaphore the handler gives, so code that waits on
 * syncSem clears it before issuing its command. A record is built by ncr5390CtrlCreate, which
 * installs the routines as function pointers, and must pass through ncr5390CtrlInit before the
 * time-out conversion can be used.
 */
#include "board/ncr5390Lib.h"

#include <algorithm>
#include <cstdio>

#include "board/dma.h"
#include "board/orvScsi.h"
#include "board/sysLib.h"
#include "platform/sim.h"

namespace {

constexpr int kRegCount = 0, kRegCountHigh = 1, kRegFifo = 2, kRegCmd = 3, kRegStat = 4, kRegIntr = 5,
              kRegStep = 6, kRegFlags = 7, kRegCfg1 = 8, kRegClock = 9, kRegCfg2 = 11;
// These share numbers with the status, interrupt and flags registers: a write reaches one
// register, a read the other. A value written here therefore cannot be read back.
constexpr int kRegDest = 4, kRegSelTimeout = 5, kRegSyncOffset = 7;

constexpr std::uint8_t kIntrBusReset = 0x80, kIntrIllegal = 0x40, kIntrDisconnect = 0x20,
                       kIntrBusService = 0x10, kIntrFunctionComplete = 0x08, kIntrSelectedAtn = 0x02,
                       kIntrSelected = 0x01;

Ncr5390Ctrl* asNcr(ScsiCtrl* c) { return static_cast<Ncr5390Ctrl*>(c); }

void command(Ncr5390Ctrl* c, std::uint8_t cmd) { ascRegWrite(c, kRegCmd, cmd); }

// Waits for the handler's wake-up of a transfer outside DMA.
int waitInterrupt(Ncr5390Ctrl* c, int timeout)
{
    // A time-out and an illegal command both come back as ERROR; the caller cannot tell them apart
    // from the result.
    if (semTake(c->syncSem, timeout) == ERROR)
        return ERROR;
    return (c->latchedIntr & (kIntrIllegal | kIntrBusReset)) ? ERROR : OK;
}

bool interruptMasked() { return (sim::cpuStatus() & 0x0400) == 0; }

} // namespace

std::uint8_t ascRegRead(Ncr5390Ctrl* c, int n) { return std::uint8_t(sim::regRead(c->reg[n])); }
void ascRegWrite(Ncr5390Ctrl* c, int n, std::uint8_t v) { sim::regWrite(c->reg[n], v); }

// Shorter periods need larger factors: 40 ns gives 5, 50 gives 4, 67 gives 3, and 100 or more
// gives 2.
int ascClockFactor(int p) { return p < 50 ? 5 : p < 67 ? 4 : p < 100 ? 3 : 2; }

Ncr5390Ctrl* ncr5390CtrlCreate(std::uint32_t base, int regStride, int clkPeriod,
                               int (*dmaBytesIn)(ScsiCtrl*, unsigned char*, int, int),
                               int (*dmaBytesOut)(ScsiCtrl*, const unsigned char*, int, int))
{
    // A zero period would later be a divisor in ascSelTimeOutCvt.
    if (regStride <= 0 || clkPeriod <= 0)
        return nullptr;
    auto* c = new Ncr5390Ctrl;
    // With a stride of 1 the registers lie 8 bytes apart, so register 4 is at base + 32.
    for (int n = 0; n < 12; ++n)
        c->reg[n] = base + std::uint32_t(8 * regStride * n);
    c->clkPeriod = clkPeriod;
    c->scsiBusReset = ascScsiBusReset;
    c->scsiDevSelect = ascDevSelect;
    c->scsiBytesIn = ascProgBytesIn;
    c->scsiBytesOut = ascProgBytesOut;
    c->scsiDmaBytesIn = dmaBytesIn;
    c->scsiDmaBytesOut = dmaBytesOut;
    c->scsiBusPhaseGet = ascBusPhaseGet;
    c->scsiMsgInAck = ascMsgInAck;
    c->scsiSelTimeOutCvt = ascSelTimeOutCvt;
    // On failure the record is freed here; on success it passes to the caller.
    if (scsiCtrlInit(c) == ERROR) {
        delete c;
        return nullptr;
    }
    return c;
}

int ascSelTimeOutCvt(ScsiCtrl* ctrl, unsigned microseconds, unsigned* value)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    if (microseconds == 0)
        microseconds = 250000;
    // Needs clkCvtFactor set, or it divides by zero. For 250000 microseconds at 40 ns and factor 5
    // it is 250000000 / 1638400 = 152, plus 1 = 153. The sum is done in 64 bits because the
    // nanoseconds outgrow 32 bits beyond about 4.29 seconds; the result is capped at 255 to fit
    // the register.
    std::uint64_t v = std::uint64_t(microseconds) * 1000 /
                      (std::uint64_t(c->clkCvtFactor) * 8192 * std::uint64_t(c->clkPeriod)) + 1;
    *value = unsigned(std::min<std::uint64_t>(v, 255));
    return OK;
}

int ncr5390CtrlInit(Ncr5390Ctrl* c, int busId, unsigned selTimeOut, int scsiPriority)
{
    if (!c || busId < 0 || busId > 7 || scsiPriority < -1 || scsiPriority > 255)
        return ERROR;
    c->scsiCtrlBusId = busId;
    c->scsiPriority = scsiPriority;
    command(c, kAscResetChip);
    taskDelay(1);
    command(c, kAscNop | kAscDma);
    // Must come before the time-out conversion, which divides by this factor.
    c->clkCvtFactor = ascClockFactor(c->clkPeriod);
    ascRegWrite(c, kRegClock, std::uint8_t(c->clkCvtFactor & 7));
    ascSelTimeOutCvt(c, selTimeOut, &c->selTimeOutVal);
    ascRegWrite(c, kRegSelTimeout, std::uint8_t(c->selTimeOutVal));
    ascRegWrite(c, kRegSyncOffset, 0); // asynchronous
    // Configuration 1: the bus id; slow cable, reset-interrupt disable,
    // parity test and parity checking all off.
    ascRegWrite(c, kRegCfg1, std::uint8_t(busId));
    ascRegWrite(c, kRegCfg2, 0x08);
    command(c, kAscFlush);
    ascScsiBusReset(c);
    return OK;
}

int ascScsiBusReset(ScsiCtrl* ctrl)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    // Held to the end, so that resets through this routine follow one another.
    semTake(c->mutexSem, WAIT_FOREVER);
    // Announced before the command: the handler gives resetSyncSem only if it finds a waiter.
    ++orvScsiGlue.resetWaiters;
    // With interrupts locked for the 25 waits of a millisecond, the handler can take the reset
    // interrupt only after the unlock.
    int key = intLock();
    command(c, kAscResetBus);
    for (int i = 0; i < 25; ++i)
        wait_1_millisec();
    intUnlock(key);
    // A chip that reports no reset leaves nobody waiting for good.
    if (semTake(orvScsiGlue.resetSyncSem, 2 * kTicksPerSecond) == ERROR && orvScsiGlue.resetWaiters > 0)
        --orvScsiGlue.resetWaiters;
    // Set after a time-out as well, and the result is OK either way.
    c->busResetFlag = true;
    semGive(c->mutexSem);
    return OK;
}

int ascDevSelect(ScsiCtrl* ctrl, ScsiPhysDev* dev, ScsiTransaction* x)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    if (dev->busId == c->scsiCtrlBusId) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return ERROR;
    }
    // The wait below depends on the handler giving syncSem, so a masked interrupt is refused at
    // once instead of blocking the task.
    if (interruptMasked()) {
        errnoSet(S_scsiLib_INT_MASKED);
        return ERROR;
    }
    ++orvScsiGlue.transactions;
    // IDENTIFY, then the command block, out of the bounce buffer.
    int n = 0;
    // Bit 7 marks an IDENTIFY message and the low three bits carry the unit: unit 2 gives 0x82.
    // Bit 6 stays clear, so the target is not allowed to disconnect. A 6-byte command makes n = 7.
    orvScsiGlue.bounceHost[n++] = std::uint8_t(0x80 | (dev->lun & 7));
    for (int i = 0; i < x->cmdLength; ++i)
        orvScsiGlue.bounceHost[n++] = x->cmd[i];
    // Only a dmaStatus of 2 leads to another attempt, after a tenth of a second. The count, DMA
    // channel and destination are set anew each time; after the tenth attempt the last latched
    // values are judged as they are.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ascRegWrite(c, kRegCount, std::uint8_t(n));
        ascRegWrite(c, kRegCountHigh, 0);
        orvScsiInitDMASend(orvScsiGlue.bounce, n);
        ascRegWrite(c, kRegDest, std::uint8_t(dev->busId));
        ascRegWrite(c, kRegSelTimeout, std::uint8_t(c->selTimeOutVal));
        while (orvScsiGlue.scsiTargetModeBusy)
            taskDelay(1);
        c->selecting = dev;
        // Both are cleared before the command, so that the handler gives syncSem and an old status
        // cannot cause a retry.
        orvScsiGlue.dmaInProgress = false;
        orvScsiGlue.dmaStatus = 0;
        command(c, kAscSelectAtn | kAscDma);
        // Two seconds without an interrupt is not taken as failure; the task simply goes on
        // waiting.
        if (semTake(c->syncSem, 2 * kTicksPerSecond) == ERROR)
            semTake(c->syncSem, WAIT_FOREVER);
        FinishDMA(2);
        c->selecting = nullptr;
        if (orvScsiGlue.dmaStatus != 2)
            break;
        taskDelay(kTicksPerSecond / 10);
    }
    std::uint8_t intr = c->latchedIntr, step = c->latchedStep;
    // The tests compare the whole register, so an additional bit leads to the unknown-state
    // message. A disconnect alone means that no target answered in time.
    if (intr == kIntrDisconnect) {
        command(c, kAscFlush);
        errnoSet(S_scsiLib_SELECT_TIMEOUT);
        return ERROR;
    }
    if (intr == (kIntrFunctionComplete | kIntrBusService)) {
        // Step 4 means that the IDENTIFY and the whole command block went out; an earlier stop is
        // an error.
        if (step == 4)
            return OK;
        errnoSet(step == 3 ? S_scsiLib_HARDWARE_ERROR_11 : S_scsiLib_HARDWARE_ERROR_12);
        command(c, kAscFlush);
        return ERROR;
    }
    if (intr == (kIntrDisconnect | 0x08)) {
        errnoSet(S_scsiLib_HARDWARE_ERROR_19);
        return ERROR;
    }
    std::printf("ascDevSelect: Unknown chip state.\n");
    std::printf("statReg = 0x%02x, stepReg = 0x%02x, intrReg = 0x%02x\n", c->latchedStat, step, intr);
    command(c, kAscFlush);
    return ERROR;
}

int ascProgBytesOut(ScsiCtrl* ctrl, const unsigned char* buffer, int n)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    while (n > 0) {
        // Bytes left in the FIFO would go out ahead of the new ones.
        if (ascRegRead(c, kRegFlags) & 0x1F) {
            std::printf("ascProgBytesOut: FIFO Not Empty.\n");
            command(c, kAscFlush);
        }
        // Sent in pieces of at most 16 bytes, each with its own command and interrupt: 40 bytes go
        // as 16, 16 and 8.
        int k = std::min(n, 16);
        for (int i = 0; i < k; ++i)
            ascRegWrite(c, kRegFifo, buffer[i]);
        orvScsiGlue.dmaInProgress = false;
        command(c, kAscXferInfo);
        if (waitInterrupt(c, WAIT_FOREVER) == ERROR)
            return ERROR;
        buffer += k;
        n -= k;
    }
    return OK;
}

int ascProgBytesIn(ScsiCtrl* ctrl, unsigned char* buffer, int n)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    while (n > 0) {
        if (ascRegRead(c, kRegFlags) & 0x1F) {
            std::printf("ascProgBytesIn: FIFO Not Empty.\n");
            command(c, kAscFlush);
        }
        orvScsiGlue.dmaInProgress = false;
        command(c, kAscXferInfo);
        if (waitInterrupt(c, WAIT_FOREVER) == ERROR)
            return ERROR;
        // The low five bits give the number of bytes that arrived. Zero ends the transfer, since n
        // would never shrink and the loop would not finish.
        int got = ascRegRead(c, kRegFlags) & 0x1F;
        if (got == 0)
            return ERROR;
        // Never stores more than the caller asked for; a surplus stays in the FIFO until the next
        // transfer flushes it.
        int k = std::min(got, n);
        for (int i = 0; i < k; ++i)
            buffer[i] = ascRegRead(c, kRegFifo);
        buffer += k;
        n -= k;
    }
    return OK;
}

int ascBusPhaseGet(ScsiCtrl* ctrl, int* phase)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    // Uses the latched values, so the answer is the phase at the last latched interrupt. A
    // disconnect is tested first because the phase bits mean nothing on a free bus.
    if (c->latchedIntr & kIntrDisconnect) {
        *phase = SCSI_BUS_FREE;
        return OK;
    }
    if (c->latchedIntr & kIntrBusService) {
        *phase = c->latchedStat & 7;
        return OK;
    }
    std::printf("ascBusPhaseGet returned ERROR  Stat 0x%02x  Intr 0x%02x  scsiTargetMode %d\n", c->latchedStat,
                c->latchedIntr, orvScsiGlue.scsiTargetModeEnabled);
    return ERROR;
}

int ascMsgInAck(ScsiCtrl* ctrl)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    orvScsiGlue.dmaInProgress = false;
    command(c, kAscMsgAccepted);
    return waitInterrupt(c, WAIT_FOREVER);
}

void ascIntr(Ncr5390Ctrl* c)
{
    // Status and step are read first, because reading the interrupt register ends the interrupt.
    std::uint8_t stat = ascRegRead(c, kRegStat);
    std::uint8_t step = ascRegRead(c, kRegStep) & 7;
    std::uint8_t intr = ascRegRead(c, kRegIntr);
    ++orvScsiGlue.interrupts;
    // After an illegal command or a bus reset the earlier status and step are kept.
    if (!(intr & (kIntrBusReset | kIntrIllegal))) {
        c->latchedStat = stat;
        c->latchedStep = step;
        c->latchedIntr = intr;
    }
    if (intr & (kIntrIllegal | kIntrSelected | kIntrSelectedAtn)) {
        std::printf("Illegal C90 (SCSI) Command\n");
        // Latched here so that waitInterrupt sees the illegal bit; the waiting task is still
        // woken, by whichever semaphore it sleeps on.
        c->latchedIntr = intr;
        if (orvScsiGlue.dmaInProgress) {
            orvScsiGlue.dmaStatus = 2;
            semGive(orvScsiGlue.dmaSyncSem);
        } else {
            semGive(c->syncSem);
        }
        return;
    }
    if (intr & kIntrBusReset) {
        // Counts resets with no normal interrupt between them; the hundredth turns the interrupt
        // off, so a stuck reset line cannot keep the processor busy.
        if (++orvScsiGlue.consecutiveResets >= 100)
            disableScsiInterrupt();
        if (orvScsiGlue.resetWaiters > 0) {
            --orvScsiGlue.resetWaiters;
            semGive(orvScsiGlue.resetSyncSem);
        }
        return;
    }
    orvScsiGlue.consecutiveResets = 0;
    if (orvScsiGlue.dmaInProgress) {
        // A count of zero means the DMA transfer moved everything (status 0); otherwise bytes
        // remain (status 1). The status is stored before the semaphore wakes its reader.
        bool zero = ascRegRead(c, kRegCount) == 0 && ascRegRead(c, kRegCountHigh) == 0;
        orvScsiGlue.dmaStatus = zero ? 0 : 1;
        semGive(orvScsiGlue.dmaSyncSem);
    } else {
        semGive(c->syncSem);
    }
}

void ascShow(Ncr5390Ctrl* c)
{
    if (!c)
        return;
    static const char* const names[9] = {"pTclReg", "pTchReg", "pFifoReg", "pCmdReg", "pStatReg",
                                         "pIntrReg", "pStepReg", "pFlgsReg", "pCfg1Reg"};
    // Reading the interrupt register would end an interrupt: it is shown
    // as the handler latched it.
    for (int n = 0; n < 9; ++n) {
        // The FIFO is shown as 0 without being read, since a read would take a byte out of it.
        std::uint8_t v = n == kRegIntr ? c->latchedIntr : n == kRegFifo ? 0 : ascRegRead(c, n);
        std::printf("%-9s (0x%08x) = 0x%02x\n", names[n], unsigned(c->reg[n]), v);
    }
}
