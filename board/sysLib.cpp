/*
 * Routes the processor's pending interrupt lines to connected handlers and gives the kernel its
 * board-support routines. sysHwInit builds the priority masks and lookup table, then installs
 * sysIntEntry, which picks a row from the pending cause bits, resolves shared lines through a
 * demultiplexer and runs the handler intConnect stored for that vector. The routing tables are
 * shared state, so the swap and variant routines change them with interrupts locked and rebuild
 * the derived parts before unlocking. The rest covers status register control, device access
 * paired with a sync read, and small formatting helpers.
 */
#include "board/sysLib.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/cacheLib.h"
#include "board/ether.h"
#include "board/sysStubs.h"
#include "platform/board.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

constexpr std::uint32_t kCtrl0 = 0xb4000004;
constexpr std::uint32_t kMemCtrl = 0xb0000004;
constexpr std::uint32_t kIoSync = 0xb40001f4;

int procNum = 0;

// Demultiplexers named by rows whose flag word is set.
enum Demux : std::uint32_t { kParlOrDma = 0, kFifoOrLcd = 1, kScsiOrIde = 2 };
// Indexed by a flagged row's vector field, so the order here must match the Demux values.
int (*const demuxes[])() = {sysParlOrDma, sysFifoOrLcd, sysScsiOrIde};

// The load-time routing that sysBoardReset copies back. The masks start at 0 and mean nothing
// until intTableGen fills them in.
const IntPrioRow loadTable[8] = {
    {0x0100, 32, 0, 0},         {0x0200, 33, 0, 0},         {0x2000, kParlOrDma, 0, 1},
    {0x4000, kFifoOrLcd, 0, 1}, {0x0400, kScsiOrIde, 0, 1}, {0x0800, 106, 0, 0},
    {0x8000, 101, 0, 0},        {0x1000, 107, 0, 0},
};

std::mutex handlersLock;
std::array<IntHandler, 256> handlers;
std::atomic<long> strays{0};

// Borrowed, not copied: the caller's variant must outlive its use here.
const SysBoardVariant* gVariant = nullptr;

// Replaces the whole of level 4, mask included, so intTableGen must run afterwards before the row
// is used.
void applyScsiRow()
{
    intPrioTable[4] = gVariant ? gVariant->scsiRow : loadTable[4];
}

// Both values leave cause bits 0x0100 and 0x0200 disabled, so the two software interrupts stay
// masked until a status with those bits is set.
constexpr std::uint32_t kDefaultTaskSR = 0xb001fc01;
constexpr std::uint32_t kInterruptSR = 0xf000fc00;
std::uint32_t defaultTaskSR = kDefaultTaskSR;
std::uint32_t intLevelSR = kInterruptSR;
// The status register an interrupt routine returns to (null outside one).
thread_local std::uint32_t* interruptedSR = nullptr;

} // namespace

IntPrioRow intPrioTable[8] = {
    {0x0100, 32, 0, 0},         {0x0200, 33, 0, 0},         {0x2000, kParlOrDma, 0, 1},
    {0x4000, kFifoOrLcd, 0, 1}, {0x0400, kScsiOrIde, 0, 1}, {0x0800, 106, 0, 0},
    {0x8000, 101, 0, 0},        {0x1000, 107, 0, 0},
};
std::uint8_t myHashTbl[256];


// Bits 11 to 13 of the register select the code: 0x1800 gives index 3 and so 0x10, while all three
// bits set give 0.
int getKeyPressed()
{
    static const std::uint8_t keys[8] = {0x01, 0x20, 0x40, 0x10, 0x08, 0x04, 0x02, 0x00};
    return keys[(sim::regRead(kCtrl0) >> 11) & 7];
}

// Must run after any change to causeBits. A higher row number is more urgent, and each mask
// gathers the bits of its own row and those below: row 6 gets 0xEF00, leaving out just row 7's
// 0x1000.
int intTableGen()
{
    std::uint32_t cumulative = 0;
    for (auto& row : intPrioTable) {
        cumulative |= row.causeBits;
        row.mask = cumulative;
    }
    myHashTbl[0] = 0;
    for (int v = 1; v < 256; ++v) {
        for (int n = 7; n >= 0; --n) {
            if ((intPrioTable[n].causeBits >> 8) & std::uint32_t(v)) {
                myHashTbl[v] = static_cast<std::uint8_t>(n);
                break;
            }
        }
    }
    return 0;
}

// The masks are not swapped because they belong to the position, and intTableGen recomputes them.
// Interrupts stay locked so that sysIntEntry cannot see half-exchanged rows.
int swapIntPrio(int a, int b)
{
    if (a < 0 || a > 7 || b < 0 || b > 7)
        return -1;
    if (a == b)
        return 0;
    int key = intLock();
    IntPrioRow& x = intPrioTable[a];
    IntPrioRow& y = intPrioTable[b];
    std::swap(x.causeBits, y.causeBits);
    std::swap(x.vector, y.vector);
    std::swap(x.flag, y.flag);
    intTableGen();
    intUnlock(key);
    return 0;
}

// Bit 0x4 is tested first, so it wins when both sources are active. With neither, 200 is returned,
// which counts as stray unless a handler is connected there.
int sysScsiOrIde()
{
    std::uint32_t v = sim::regRead(kCtrl0);
    return (v & 0x4) ? 108 : (v & 0x8) ? 100 : 200;
}

int sysFifoOrLcd() { return 200; }

int sysParlOrDma()
{
    if (gVariant && gVariant->parlOrDma)
        return gVariant->parlOrDma();
    // The 0x40 bit works inverted: vector 109 is chosen when it is clear, and just if 0x20 is
    // clear too.
    std::uint32_t v = sim::regRead(kCtrl0);
    return (v & 0x20) ? 105 : !(v & 0x40) ? 109 : 200;
}

int intConnect(int vector, IntHandler handler)
{
    if (vector < 0 || vector > 255)
        return -1;
    std::lock_guard<std::mutex> lk(handlersLock);
    handlers[std::size_t(vector)] = std::move(handler);
    return 0;
}

long sysStrayInterrupts() { return strays.load(); }

bool sysIntEntry()
{
    std::uint32_t status = sim::cpuStatus();
    // Lines disabled in the status register are dropped here, so a masked line stays pending in
    // the cause register without being served.
    std::uint32_t pending = sim::cpuCause() & status & 0xFF00u;
    if (!pending)
        return false;
    const IntPrioRow& row = intPrioTable[myHashTbl[pending >> 8]];
    // Only lines of more urgent levels that were not pending may nest.
    sim::cpuSetStatus(status & ~(pending | row.mask));
    int vector = row.flag ? demuxes[row.vector]() : int(row.vector);
    IntHandler h;
    {
        // The handler is copied and then run with the lock released, so it may itself call
        // intConnect without deadlocking on this mutex.
        std::lock_guard<std::mutex> lk(handlersLock);
        h = handlers[std::size_t(vector) & 0xFF];
    }
    // Interrupts can nest, so the outer routine's pointer is kept and put back. While the handler
    // runs, taskSRSetAll can alter this call's status, which takes effect when it is written back
    // below.
    std::uint32_t* outer = interruptedSR;
    interruptedSR = &status;
    if (h)
        h();
    else
        ++strays; // an uninitialised interrupt: nothing can clear its line
    interruptedSR = outer;
    sim::cpuSetStatus(status);
    return bool(h);
}

int sysAutoAck(int vector)
{
    switch (vector) {
    // On the R4000, writing the compare register is what clears the timer interrupt. The software
    // interrupts below are cleared through their cause bits instead, and return the cause value
    // from before.
    case 101: sim::cpuSetCompare(0); return 0;
    case 32: {
        std::uint32_t old = sim::cpuCause();
        sim::cpuSetCause(old & ~0x100u);
        return int(old);
    }
    case 33: {
        std::uint32_t old = sim::cpuCause();
        sim::cpuSetCause(old & ~0x200u);
        return int(old);
    }
    default: return -1;
    }
}

// Sets the cause bit that the load-time table routes to vector 32; sysAutoAck(32) clears it again.
std::uint32_t sysSw0Gen()
{
    std::uint32_t old = sim::cpuCause();
    sim::cpuSetCause(old | 0x100u);
    return old;
}

std::uint32_t sysSw1Gen()
{
    std::uint32_t old = sim::cpuCause();
    sim::cpuSetCause(old | 0x200u);
    return old;
}

void sysBoardReset()
{
    boardCtrlReset();
    procNum = 0;
    cacheDmaReset();
    defaultTaskSR = kDefaultTaskSR;
    intLevelSR = kInterruptSR;
    sysStubsReset();
    etherDriverReset();
    // Load rows go in first and the variant's level 4 on top, since gVariant survives a reset. The
    // masks are then unbuilt until intTableGen runs, as it does in sysHwInit.
    for (int i = 0; i < 8; ++i)
        intPrioTable[i] = loadTable[i];
    applyScsiRow();
    std::lock_guard<std::mutex> lk(handlersLock);
    handlers = {};
    strays = 0;
}

void sysInit()
{
    struct RegInit {
        std::uint32_t address, value;
    };
    static const RegInit reginittab[] = {{0, 0}};
    sim::cpuSetStatus(0x30410000);
    sim::cpuSetCount(1);
    sim::cpuSetCompare(0);
    // An entry with address 0 ends the table, so address 0 cannot itself be initialised this way.
    for (const RegInit* r = reginittab; r->address; ++r)
        sim::regWrite(r->address, r->value);
}

void sysHwInit()
{
    sim::regWrite(kMemCtrl, sim::regRead(kMemCtrl) | 0xc0);
    hwZt5Ctrl1Or(gVariant && gVariant->ctrl1AtInit ? gVariant->ctrl1AtInit() : 0x57);
    defaultTaskSR = kDefaultTaskSR;
    intLevelSR = kInterruptSR;
    sim::cpuSetStatus(defaultTaskSR);
    // The tables must be ready before the entry is installed, because sysIntEntry looks up its row
    // and mask in them.
    intTableGen();
    sim::cpuSetEntry(sysIntEntry);
}

void sysSetBoardVariant(const SysBoardVariant* variant)
{
    // Level 4 is overwritten whatever swapIntPrio had put there.
    int key = intLock();
    gVariant = variant;
    applyScsiRow();
    intTableGen();
    intUnlock(key);
}

const SysBoardVariant* sysBoardVariant() { return gVariant; }

std::uint32_t sysMemTop()
{
    std::uint32_t size = getMemSize();
    return size > (32u << 20) ? 0xc0cfffff : size == (32u << 20) ? 0xc0ffffff : 0xc077ffff;
}

const char* sysModel() { return "ORV ZT5 -- R4000 version"; }
int sysProcNumGet() { return procNum; }

void sysProcNumSet(int n)
{
    if (n >= 0 && n < 8)
        procNum = n;
}

std::uint8_t sysInByte(std::uint32_t address)
{
    // The lock keeps the sync read and the device access together, so no interrupt routine can
    // slip another access between them.
    int key = intLock();
    sim::regRead(kIoSync);
    auto v = static_cast<std::uint8_t>(sim::regRead(address));
    intUnlock(key);
    return v;
}

void sysOutByte(std::uint32_t address, std::uint8_t value)
{
    int key = intLock();
    sim::regRead(kIoSync);
    sim::regWrite(address, value);
    intUnlock(key);
}

std::uint32_t sysGetCount() { return sim::cpuCount(); }
void sysSetCount(std::uint32_t n) { sim::cpuSetCount(n); }

// The simulated processor has one status register that every task shares:
// setting it for all tasks is setting it, or, inside an interrupt routine,
// setting the one the routine returns to.
std::uint32_t taskSRSetAll(std::uint32_t sr)
{
    bool atInterrupt = interruptedSR != nullptr;
    if (!atInterrupt)
        taskLock();
    int key = intLock();
    std::uint32_t previous = defaultTaskSR;
    defaultTaskSR = sr;
    // The routine's return status is changed rather than the live register. Bit 2 is the R4000's
    // exception level, kept set so that interrupts stay off until the return completes.
    if (atInterrupt) {
        *interruptedSR = sr | 2;
    } else {
        intLevelSR = sr;
        sim::cpuSetStatus(sr);
    }
    intUnlock(key);
    if (!atInterrupt)
        taskUnlock();
    return previous;
}

void sysWbFlush()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void sysInString(std::uint32_t address, unsigned char* buffer, int n)
{
    // Items are stored high byte first: 0x1234 becomes 0x12, 0x34. An odd last byte is left
    // untouched, so n = 5 moves two items. Locking per item lets interrupts in between them.
    for (int i = 0; i + 1 < n; i += 2) {
        int key = intLock();
        sim::regRead(kIoSync);
        std::uint32_t item = sim::regRead(address);
        intUnlock(key);
        buffer[i] = static_cast<unsigned char>(item >> 8);
        buffer[i + 1] = static_cast<unsigned char>(item);
    }
}

void sysOutString(std::uint32_t address, const unsigned char* buffer, int n)
{
    for (int i = 0; i + 1 < n; i += 2) {
        int key = intLock();
        sim::regRead(kIoSync);
        sim::regWrite(address, (std::uint32_t(buffer[i]) << 8) | buffer[i + 1]);
        intUnlock(key);
    }
}

bool sysBusTas(std::uint32_t address)
{
    if (address < sim::kCached)
        return false;
    address = memUncached(address); // the same byte, uncached
    // Test and set must be one step, so interrupts are locked around the read and the write.
    int key = intLock();
    unsigned char* p = sim::memPhys(address, 1);
    bool wasClear = p && *p == 0;
    if (p)
        *p = 0xff;
    intUnlock(key);
    return wasClear;
}

int vxMemProbe(std::uint32_t address, int, int length, void* out)
{
    if (length != 1 && length != 2 && length != 4)
        return 0;
    // Where no memory is found, or the length is refused above, out keeps its old contents and the
    // result is still 0.
    const unsigned char* p = sim::memPhys(address, std::uint32_t(length));
    if (p && out)
        std::memcpy(out, p, std::size_t(length));
    return 0;
}

int sysNvRamGet(char*, int, int) { return -1; }
int sysNvRamSet(const char*, int, int) { return -1; }
int sysBusEid() { return 0; }
int sysBusEar() { return -1; }
int sysMaskVmeErr() { return 1; }
void sysUnmaskVmeErr() {}

int sysEnetAddrGet(int unit, unsigned char* out)
{
    static const unsigned char builtIn[6] = {0x00, 0x40, 0xBC, 0xFF, 0xFF, 0xFF};
    if (unit != 0)
        return -1;
    std::memcpy(out, builtIn, sizeof builtIn);
    return 0;
}

int sysEnetInit(int unit) { return unit == 0 ? 0 : -1; }
int sysEnetIntEnable(int unit) { return unit == 0 ? 0 : -1; }
int sysEnetIntDisable(int unit) { return unit == 0 ? 0 : -1; }
int sysEnetIntAck(int unit) { return unit == 0 ? 0 : -1; }

int sysEtherIntInit()
{
    return intConnect(106, ether_int_handler_dummy);
}

int hwIntMaskOff()
{
    hwZt5Ctrl1And(0);
    reset_lan();
    return 0;
}

void wait_1_millisec()
{
    volatile unsigned v = 1; // wraps: only the time taken matters
    for (int i = 0; i < 2050; ++i)
        v = v * 3;
}

// The offsets map 'c' (99 - 87) and 'C' (67 - 55) both to 12. Other characters are not rejected:
// 'G' gives 16, so callers must check their input first.
int usrChar2Hex(int c)
{
    if (c >= '0' && c <= '9')
        return c - 48;
    if (c >= 'a' && c <= 'f')
        return c - 87;
    return c - 55;
}

std::string hexasciiFormat(const unsigned char* buffer, int n)
{
    std::string out;
    char item[8];
    auto chars = [&](int from, int to) {
        out += "  ";
        for (int k = from; k < to; ++k)
            out += buffer[k] >= 0x20 && buffer[k] <= 0x7E ? char(buffer[k]) : '.';
        out += '\n';
    };
    int i = 0;
    for (; i < n; ++i) {
        std::snprintf(item, sizeof item, " %02X", buffer[i]);
        out += item;
        if (i % 4 == 3)
            out += "  ";
        if (i % 16 == 15)
            chars(i - 15, i + 1);
    }
    // A full last line was already closed in the loop, and n = 0 yields an empty string. For n =
    // 18 two bytes remain, so 14 columns are padded before the characters of bytes 16 and 17.
    if (i % 16) {
        // The short last line: its characters start where a full line's do.
        for (int k = i % 16; k < 16; ++k)
            out += k % 4 == 3 ? "     " : "   ";
        chars(i - i % 16, i);
    }
    return out;
}

void hexasciiprint(const unsigned char* buffer, int n)
{
    std::fputs(hexasciiFormat(buffer, n).c_str(), stdout);
}
