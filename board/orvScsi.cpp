/*
 * Moves SCSI data between the controller and memory by DMA, and starts, resets, tests and reports
 * on the one SCSI controller. sysScsiInit comes first: it creates the controller with the two data
 * routines as its callbacks and makes the semaphores and the bounce buffer they need. Each data
 * phase is split by nextPiece into parts the channel can handle, and dmaPiece runs a part and
 * sleeps until its end is signalled. orvScsiGlue is shared by all of this, holding the handles,
 * the state of the running transfer and the counters that scsiStat prints.
 */
#include "board/orvScsi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/cacheLib.h"
#include "board/dma.h"
#include "board/sysClk.h"
#include "board/sysLib.h"
#include "platform/scsiChip.h"
#include "platform/sim.h"

// Holds semaphores and the bounce buffer as well as statistics, so clearing it whole also drops
// those handles; scsiStatReset clears the counters alone.
OrvScsiGlue orvScsiGlue;
int orvScsiTrace = 0;

namespace {

constexpr int kScsiVector = 100;
constexpr int kDmaChannel = 2;
constexpr int kDmaWaitStates = 3;
constexpr std::uint32_t kAlign = 32;

// The controller owned here; pSysScsiCtrl points to the same object. It is deleted by sysScsiReset
// or when sysScsiInit replaces it.
Ncr5390Ctrl* theCtrl = nullptr;

// An unchecked cast, valid only for a controller that really is an Ncr5390Ctrl, as the one made in
// sysScsiInit is.
Ncr5390Ctrl* asNcr(ScsiCtrl* c) { return static_cast<Ncr5390Ctrl*>(c); }

// Splits the count over two byte registers: 0x1234 puts 0x34 in register 0 and 0x12 in register 1.
void loadCount(Ncr5390Ctrl* c, int n)
{
    ascRegWrite(c, 0, std::uint8_t(n));
    ascRegWrite(c, 1, std::uint8_t(n >> 8));
}

// One piece of a data phase by DMA: to or from `address` (the bounce
// buffer's or the caller's); the bytes moved, or -1.
int dmaPiece(Ncr5390Ctrl* c, std::uint32_t address, int n, bool toDevice, int timeout)
{
    loadCount(c, n);
    if ((toDevice ? orvScsiInitDMASend(address, n) : orvScsiInitDMARecv(address, n)) == ERROR)
        return ERROR;
    std::uint32_t start = tickGet();
    // Flag and status are set before the transfer command. The end may be signalled at once, and
    // clearing the status after that would wipe out its result.
    orvScsiGlue.dmaInProgress = true;
    orvScsiGlue.dmaStatus = 0;
    ascRegWrite(c, 3, kAscNop | kAscDma);
    ascRegWrite(c, 3, std::uint8_t(kAscXferInfo | kAscDma));
    int r = semTake(orvScsiGlue.dmaSyncSem, timeout);
    // Runs after a timeout too, so the channel is closed before the error is returned and the
    // buffer is used again.
    FinishDMA(kDmaChannel);
    orvScsiGlue.dmaInProgress = false;
    orvScsiGlue.dmaTicks += tickGet() - start;
    ++orvScsiGlue.transfers;
    if (r == ERROR || orvScsiGlue.dmaStatus != 0) {
        ++orvScsiGlue.errors;
        return ERROR;
    }
    // The same two registers now give the bytes not moved: with 512 asked for and 12 left, the
    // result is 500.
    int left = ascRegRead(c, 0) | (ascRegRead(c, 1) << 8);
    return n - left;
}

// The next piece of a buffer: through the bounce buffer (an unaligned head
// up to the boundary, a tail shorter than 32 bytes, or memory the channel
// cannot reach), else whole 32-byte blocks straight to the caller's buffer.
struct Piece {
    int n;
    bool bounce;
    std::uint32_t address;
};

// Needs n above 0. With a buffer 12 bytes past a boundary and n = 100, successive calls give 20
// bytes by bounce (32 - 12), 64 direct and 16 by bounce, provided maxDirect allows 64.
Piece nextPiece(const unsigned char* buffer, int n, int maxDirect)
{
    std::uint32_t a = sim::memAddressOf(buffer, std::uint32_t(n));
    // Address 0 means the buffer lies outside the memory the channel can reach, so all of it goes
    // through the bounce buffer. The piece may be as long as maxDirect, which therefore must not
    // exceed kBounceSize.
    if (!a) {
        ++orvScsiGlue.unalignedTransfers;
        return {std::min(n, maxDirect), true, orvScsiGlue.bounce};
    }
    if (a % kAlign) {
        ++orvScsiGlue.headRealigns;
        ++orvScsiGlue.unalignedTransfers;
        return {std::min<int>(n, int(kAlign - a % kAlign)), true, orvScsiGlue.bounce};
    }
    if (n < int(kAlign)) {
        ++orvScsiGlue.tailRealigns;
        ++orvScsiGlue.unalignedTransfers;
        return {n, true, orvScsiGlue.bounce};
    }
    ++orvScsiGlue.alignedPieces;
    // Rounds down to whole 32-byte blocks: 100 becomes 96, and the rest is left for a later piece.
    int k = std::min(n & ~int(kAlign - 1), maxDirect);
    orvScsiGlue.alignedBytes += std::uint32_t(k);
    return {k, false, a};
}

void printDump(const char* title, const unsigned char* data, int n)
{
    std::printf("%s", title);
    hexasciiprint(data, n);
}

} // namespace

namespace {

// Programs channel 2 for a piece; the checks and warnings name the routine.
int initDma(std::uint32_t address, int n, bool toDevice)
{
    const char* name = toDevice ? "orvScsiInitDMASend" : "orvScsiInitDMARecv";
    if (n == 0) {
        std::printf("%s called with 0 bytes\n", name);
        return ERROR;
    }
    if (!address) {
        std::printf("%s was passed a pointer to null\n", name);
        return ERROR;
    }
    void* p = reinterpret_cast<void*>(std::uintptr_t(address));
    // An address not on 8 bytes is refused, while one on 8 but not on 32 only draws the warning
    // below and is still used.
    if (address & 7) {
        std::printf("%s was passed a non-doubly aligned ptr (%p)\n", name, p);
        return ERROR;
    }
    if (address % kAlign)
        std::printf("warning!!!  buffer 0x%p not 32 byte aligned on %s\n", p, toDevice ? "write" : "read");
    // Only the low 29 bits of the address reach the channel, so addresses that differ just in the
    // top three bits program it alike.
    ConfigDMA(kDmaChannel, 0, 0, toDevice ? 0x10 : 0, kDmaWaitStates, address & 0x1FFFFFFFu, std::uint32_t(n), 1);
    return OK;
}

} // namespace

int orvScsiInitDMARecv(std::uint32_t address, int n) { return initDma(address, n, false); }
int orvScsiInitDMASend(std::uint32_t address, int n) { return initDma(address, n, true); }

// Reads n bytes piece by piece; OK only when all of them arrived. With n of 0 or less nothing is
// transferred and the result is OK.
int orvScsiDmaBytesIn(ScsiCtrl* ctrl, unsigned char* buffer, int n, int timeout)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    std::uint32_t start = tickGet();
    std::uint32_t dmaBefore = orvScsiGlue.dmaTicks;
    int r = OK;
    while (n > 0) {
        Piece p = nextPiece(buffer, n, c->maxBytesPerXfer);
        int moved = dmaPiece(c, p.address, p.n, false, timeout);
        if (moved == ERROR) {
            r = ERROR;
            break;
        }
        if (p.bounce) {
            // Copied before the length check below, so bytes that did arrive reach the caller even
            // when the piece came up short.
            std::memcpy(buffer, orvScsiGlue.bounceHost, std::size_t(moved));
            orvScsiGlue.bounceBytes += std::uint32_t(moved);
        } else {
            orvScsiGlue.directBytes += std::uint32_t(moved);
        }
        // A short piece ends the phase as an error; the remainder is not asked for again.
        if (moved != p.n) {
            r = ERROR;
            break;
        }
        buffer += moved;
        n -= moved;
    }
    // Elapsed time less what dmaPiece booked as DMA: 10 ticks in all with 7 in DMA adds 3.
    orvScsiGlue.driverTicks += (tickGet() - start) - (orvScsiGlue.dmaTicks - dmaBefore);
    return r;
}

int orvScsiDmaBytesOut(ScsiCtrl* ctrl, const unsigned char* buffer, int n, int timeout)
{
    Ncr5390Ctrl* c = asNcr(ctrl);
    std::uint32_t start = tickGet();
    std::uint32_t dmaBefore = orvScsiGlue.dmaTicks;
    int r = OK;
    while (n > 0) {
        // The piece limit is the constant kMaxDmaOut here, whereas the read side uses the
        // controller's own maxBytesPerXfer.
        Piece p = nextPiece(buffer, n, kMaxDmaOut);
        // The bounce buffer has to be filled before the channel starts to read from it.
        if (p.bounce)
            std::memcpy(orvScsiGlue.bounceHost, buffer, std::size_t(p.n));
        int moved = dmaPiece(c, p.address, p.n, true, timeout);
        if (moved == ERROR || moved != p.n) {
            r = ERROR;
            break;
        }
        (p.bounce ? orvScsiGlue.bounceBytes : orvScsiGlue.directBytes) += std::uint32_t(moved);
        buffer += moved;
        n -= moved;
    }
    orvScsiGlue.driverTicks += (tickGet() - start) - (orvScsiGlue.dmaTicks - dmaBefore);
    return r;
}

// Takes everything down in order of dependence: block devices, then their physical device, then
// the controller, and last the shared state. It can be called when no controller exists.
void sysScsiReset()
{
    if (theCtrl) {
        for (ScsiPhysDev* d : theCtrl->physDevArr) {
            if (!d)
                continue;
            // The loop ends only because scsiBlkDevDelete takes the device off this list.
            while (!d->blkDevList.empty())
                scsiBlkDevDelete(d->blkDevList.back());
            scsiPhysDevDelete(d);
        }
    }
    delete theCtrl;
    theCtrl = nullptr;
    pSysScsiCtrl = nullptr;
    orvScsiGlue = OrvScsiGlue{};
}

Ncr5390Ctrl* sysScsiInit()
{
    sim::scsiChipInstall();
    int rate = cpuClkRateGet();
    // The clock period in nanoseconds: 50 MHz gives 20, which is also used when the rate is
    // unknown.
    int period = rate > 0 ? int(1000000000LL / rate) : 20;
    Ncr5390Ctrl* c = ncr5390CtrlCreate(sim::kScsiChipBase, 1, period, orvScsiDmaBytesIn, orvScsiDmaBytesOut);
    if (!c) {
        std::printf("ncr5390CtrlCreate failed!\n");
        return nullptr;
    }
    if (intConnect(kScsiVector, [c] { ascIntr(c); }) != 0) {
        std::printf("couldn't connect SCSI interrupt handler\n");
        delete c;
        return nullptr;
    }
    // Cleared before the handles are made; any later and it would wipe them. The statistics start
    // again from zero here as well.
    orvScsiGlue = OrvScsiGlue{};
    orvScsiGlue.dmaSyncSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!orvScsiGlue.dmaSyncSem) {
        std::printf("unable to create orvScsiDmaSyncSem!\n");
        delete c;
        return nullptr;
    }
    orvScsiGlue.resetSyncSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!orvScsiGlue.resetSyncSem) {
        std::printf("unable to create orvScsiResetSyncSem!\n");
        delete c;
        return nullptr;
    }
    orvScsiGlue.bounce = cacheDmaMalloc(kBounceSize);
    // The buffer is needed under two addresses: bounce for the DMA channel and bounceHost for the
    // memcpy calls.
    orvScsiGlue.bounceHost = orvScsiGlue.bounce ? sim::memPhys(orvScsiGlue.bounce, kBounceSize) : nullptr;
    if (!orvScsiGlue.bounceHost) {
        std::printf("unable to allocate the SCSI bounce buffer!\n");
        delete c;
        return nullptr;
    }
    if (ncr5390CtrlInit(c, 7, 0, -1) == ERROR) {
        std::printf("ncr5390CtrlInit failed!\n");
        delete c;
        return nullptr;
    }
    // The new controller takes over only once every step has succeeded; after a failure theCtrl
    // and pSysScsiCtrl keep their former values.
    delete theCtrl;
    theCtrl = c;
    pSysScsiCtrl = c;
    return c;
}

// The block device passed in is ignored: the whole controller is initialised again, keeping its
// current priority.
int scsiBdReset(BlkDev*)
{
    if (!theCtrl)
        return ERROR;
    return ncr5390CtrlInit(theCtrl, 7, 0, theCtrl->scsiPriority);
}

// Runs one command on a device and returns the result of scsiIoctl. A command block must have 1 to
// 12 bytes, otherwise errno is set and ERROR returned. Null data means no data phase, whatever
// length says.
int orvScsiCommand(ScsiPhysDev* dev, const std::uint8_t* cdb, int cdbLength, unsigned char* data, int length,
                   bool toDevice)
{
    if (!dev || !cdb || cdbLength <= 0 || cdbLength > 12) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return ERROR;
    }
    ScsiTransaction x;
    std::memcpy(x.cmd, cdb, std::size_t(cdbLength));
    x.cmdLength = cdbLength;
    x.data = data;
    x.dataLength = data ? length : 0;
    x.toDevice = toDevice;
    if (orvScsiTrace) {
        printDump(" cdb =\n", cdb, cdbLength);
        std::printf(toDevice ? " dataDirection = WRITE\n" : " dataDirection = READ\n");
        if (!x.dataLength)
            std::printf(" no data to transfer\n");
        else if (toDevice)
            printDump(" buffer =\n", data, length);
    }
    // x lives on this function's stack, so the call must be done with it when it returns.
    int r = scsiIoctl(dev, FIOSCSICOMMAND, reinterpret_cast<std::intptr_t>(&x));
    // Data read from the device can only be shown after the command, and only if it succeeded;
    // data to be written was shown before it.
    if (orvScsiTrace && !toDevice && x.dataLength) {
        if (r == OK)
            printDump(" buffer =\n", data, length);
        else
            std::printf(" no data was transfered\n");
    }
    return r;
}

// Finds the first device whose names begin with the given texts: "AB" matches "ABC". A null text
// matches any name, so two nulls give the first device present.
ScsiPhysDev* orvScsiFindDevice(const char* vendor, const char* product)
{
    if (!pSysScsiCtrl)
        return nullptr;
    auto matches = [](const char* have, const char* want) {
        return !want || std::strncmp(have, want, std::strlen(want)) == 0;
    };
    for (ScsiPhysDev* d : pSysScsiCtrl->physDevArr)
        if (d && matches(d->vendor, vendor) && matches(d->product, product))
            return d;
    return nullptr;
}

ScsiPhysDev* orvScsiGetDevice(const char* vendor, const char* product)
{
    if (ScsiPhysDev* d = orvScsiFindDevice(vendor, product))
        return d;
    // The bus is scanned only when the device is not known yet, and then the search is repeated
    // once.
    scsiAutoConfig(pSysScsiCtrl);
    return orvScsiFindDevice(vendor, product);
}

// Unlike orvScsiFindDevice, this creates the device entry when there is none yet for the ID and
// unit.
ScsiPhysDev* orvScsiGetDevByID(int busId, int lun)
{
    if (!pSysScsiCtrl)
        return nullptr;
    if (ScsiPhysDev* d = scsiPhysDevIdGet(pSysScsiCtrl, busId, lun))
        return d;
    return scsiPhysDevCreate(pSysScsiCtrl, busId, lun, 0, -1, -1, 0, 0);
}

void scsiStat()
{
    const OrvScsiGlue& g = orvScsiGlue;
    if (g.transactions == 0) {
        std::printf("there have been no scsi transactions\n");
        return;
    }
    // Whole percent, rounded down: 1 of 3 gives 33. A whole of 0 gives 0 instead of a division by
    // zero.
    auto share = [](std::uint64_t part, std::uint64_t whole) { return whole ? int(part * 100 / whole) : 0; };
    // Per-second figures need ticks to divide by: none counted gives 0.
    auto perSecond = [](std::uint64_t n, std::uint32_t ticks) {
        // Multiplies in 64 bits before dividing: 6000 KB in 120 ticks at 60 ticks a second gives
        // 3000 KB per second.
        return ticks ? std::uint64_t(n * std::uint64_t(sysClkRateGet()) / ticks) : std::uint64_t(0);
    };
    std::uint64_t bytes = g.bounceBytes + g.directBytes;
    std::uint32_t ticks = g.driverTicks + g.dmaTicks;
    std::printf("%ld scsi transactions\n", g.transactions);
    std::printf("%ld DMA transfers, %d%% unaligned\n", g.transfers, share(std::uint64_t(g.unalignedTransfers),
                                                                        std::uint64_t(g.transfers)));
    std::printf("%llu bytes, %d%% unaligned\n", static_cast<unsigned long long>(bytes), share(g.bounceBytes, bytes));
    std::printf("average aligned transfer %llu bytes\n",
                static_cast<unsigned long long>(g.alignedPieces ? g.alignedBytes / std::uint64_t(g.alignedPieces) : 0));
    std::printf("%llu KB per second, %llu interrupts per second\n",
                static_cast<unsigned long long>(perSecond(bytes / 1024, ticks)),
                static_cast<unsigned long long>(perSecond(std::uint64_t(g.interrupts), ticks)));
    std::printf("%u ticks in the driver outside DMA\n", unsigned(g.driverTicks));
    // Pieces from memory the channel cannot reach are in none of these three counters, so the
    // shares describe only buffers it can reach. Those pieces do count as unaligned transfers
    // above.
    long pieces = g.tailRealigns + g.headRealigns + g.alignedPieces;
    std::printf("tail realignments %d%%, head realignments %d%%, aligned pieces %d%%\n",
                share(std::uint64_t(g.tailRealigns), std::uint64_t(pieces)),
                share(std::uint64_t(g.headRealigns), std::uint64_t(pieces)),
                share(std::uint64_t(g.alignedPieces), std::uint64_t(pieces)));
}

// Leaves the semaphores, the bounce buffer and the running transfer's state alone, so the
// controller goes on working.
void scsiStatReset()
{
    OrvScsiGlue& g = orvScsiGlue;
    g.transactions = g.transfers = g.unalignedTransfers = 0;
    g.bounceBytes = g.directBytes = g.alignedBytes = 0;
    g.headRealigns = g.tailRealigns = g.alignedPieces = 0;
    g.driverTicks = g.dmaTicks = 0;
    g.interrupts = g.errors = 0;
}

// Writes a pattern to the disk from block 0 on, reads it back and compares. This overwrites what
// the disk held there, and the old contents are not restored.
int orvScsiTest(int busId, int count)
{
    ScsiPhysDev* dev = pSysScsiCtrl ? scsiPhysDevIdGet(pSysScsiCtrl, busId, 0) : nullptr;
    BlkDev* blk = nullptr;
    if (dev && dev->devType == 0) {
        // The list is locked only while its first entry is fetched, not during the test itself.
        semTake(dev->blkDevListMutex, WAIT_FOREVER);
        blk = dev->blkDevList.empty() ? nullptr : dev->blkDevList.front();
        semGive(dev->blkDevListMutex);
    }
    if (!blk) {
        std::printf("scsi id %d is not a block device\n", busId);
        return ERROR;
    }
    constexpr int kBytes = 0x500000;
    std::uint32_t a = cacheDmaMalloc(kBytes), b = cacheDmaMalloc(kBytes);
    if (!a || !b) {
        std::printf("unable to malloc %d bytes (twice)\n", kBytes);
        if (a)
            cacheDmaFree(a);
        if (b)
            cacheDmaFree(b);
        return ERROR;
    }
    unsigned char* out = sim::memPhys(a, kBytes);
    unsigned char* in = sim::memPhys(b, kBytes);
    // 5 MB worth of blocks, or the whole device if it is smaller: 512-byte blocks give 10240. A
    // block size of 0 is taken as 1 to avoid dividing by zero.
    std::uint32_t blocks = std::min<std::uint32_t>(kBytes / std::max<std::uint32_t>(blk->bd_bytesPerBlk, 1),
                                                   blk->bd_nBlocks);
    int errors = 0;
    // The fifth error ends the test early, and passes that failed count towards count too.
    for (int pass = 0; pass < count && errors <= 4; ++pass) {
        // The pattern is shifted by one with each pass, so data left from the previous pass does
        // not compare equal.
        for (int i = 0; i < kBytes; ++i)
            out[i] = std::uint8_t(i + pass);
        if (blk->bd_blkWrt(blk, 0, blocks, out) == ERROR) {
            std::printf("%d: write failed with errno 0x%x\n", pass, unsigned(errnoGet()));
            ++errors;
            continue;
        }
        if (blk->bd_blkRd(blk, 0, blocks, in) == ERROR) {
            std::printf("%d: read failed with errno 0x%x\n", pass, unsigned(errnoGet()));
            ++errors;
            continue;
        }
        // Compares only the blocks transferred; on a small device the rest of the buffers never
        // went through it.
        if (std::memcmp(out, in, std::size_t(blocks) * blk->bd_bytesPerBlk) != 0) {
            std::printf("%d: read & write data don't match\n", pass);
            ++errors;
        }
    }
    cacheDmaFree(a);
    cacheDmaFree(b);
    if (errors > 4) {
        std::printf("giving up after %d errors\n", errors);
        return ERROR;
    }
    // The factor 10 is 5 MB written plus 5 MB read in a pass.
    std::printf("succeeded in transferring %d Mb of data\n", count * 10);
    return errors ? ERROR : OK;
}

// Repeats an inquiry count times. It writes nothing to the device and, unlike orvScsiTest, takes
// any device type.
int testScsi(int busId, int count)
{
    ScsiPhysDev* dev = pSysScsiCtrl ? scsiPhysDevIdGet(pSysScsiCtrl, busId, 0) : nullptr;
    if (!dev) {
        std::printf("scsi id %d is not a block device\n", busId);
        return ERROR;
    }
    unsigned char buffer[50];
    int errors = 0;
    int i = 0;
    for (; i < count; ++i) {
        if (scsiInquiry(dev, buffer, 50) == ERROR) {
            std::printf("%d: scsiInquiry failed with errno 0x%x\n", i, unsigned(errnoGet()));
            // The twentieth error ends the test; up to then a failed inquiry is counted and the
            // loop goes on.
            if (++errors > 19) {
                std::printf("%d errors out of %d attempts.  returning\n", errors, i + 1);
                return ERROR;
            }
        }
        if ((i + 1) % 400 == 0)
            std::printf("testScsi: %5d loops\n", i + 1);
    }
    if (errors)
        std::printf("%d errors out of %d inquiry's\n", errors, count);
    else
        std::printf("all %d inquiry's were successful\n", count);
    return errors ? ERROR : OK;
}

void disableScsiInterrupt()
{
    // Setting the register to 0 returns its old value and holds interrupts off until the changed
    // value is written back.
    std::uint32_t sr = taskSRSetAll(0);
    taskSRSetAll(sr & ~0x0400u);
}

void enableScsiInterrupt()
{
    std::uint32_t sr = taskSRSetAll(0);
    taskSRSetAll(sr | 0x0400u);
    // Cleared before the bus reset below, so the count starts afresh with that reset. The
    // interrupt is already enabled by then and can report it.
    orvScsiGlue.consecutiveResets = 0;
    if (theCtrl)
        ascScsiBusReset(theCtrl);
}
