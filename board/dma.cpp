/*
 * Drives four DMA channels through simulated registers: a transfer is set up with its channel
 * stopped, then enabled. Data moves in 8-byte units, so a transfer that ends inside a unit leaves
 * bytes in the channel's holding registers, which FinishDMA copies to memory. SaveDMA and
 * RestoreDMA park and resume a channel.
 */
#include "board/dma.h"

#include "board/cacheLib.h"
#include "board/sysLib.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

constexpr std::uint32_t kMemCtrl = 0xb0000004;

// Control registers run downwards: channel 0 is at 0xb000001f, channel 3 at 0xb000001c.
std::uint32_t ctrlReg(int c) { return 0xb000001fu - unsigned(c); }
std::uint32_t addrReg(int c) { return 0xb0000024u + 8u * unsigned(c); }
std::uint32_t holdReg(int c, int w) { return 0xb0000100u + 8u * unsigned(c) + 4u * unsigned(w); }
// The four 16-bit ports that restore the holding registers, in order.
std::uint32_t restorePort(int c, int port) { return 0xb0000104u + 0x100u * unsigned(port) + 8u * unsigned(c); }
bool valid(int c) { return c >= 0 && c < 4; }

} // namespace

void EnableDMA(int c)
{
    if (valid(c))
        sim::regWrite(ctrlReg(c), sim::regRead(ctrlReg(c)) | 0x20);
}

void DisableDMA(int c)
{
    if (valid(c))
        sim::regWrite(ctrlReg(c), sim::regRead(ctrlReg(c)) & ~0x20u);
}

int ReadDMAConfig(int c) { return valid(c) ? int(sim::regRead(ctrlReg(c)) & 0xFF) : -1; }

void WriteDMAConfig(int c, int value)
{
    if (valid(c))
        sim::regWrite(ctrlReg(c), std::uint32_t(value) & 0xFF);
}

void ConfigDMA(int c, int modeA, int modeB, int direction, int waitStates, std::uint32_t address,
               std::uint32_t length, int)
{
    if (!valid(c))
        return;
    DisableDMA(c);
    sim::regWrite(addrReg(c), address);
    sim::dmaSetLength(c, length);
    // Bit 0x20 is masked out so that the channel cannot start before the holding registers are
    // primed below.
    sim::regWrite(ctrlReg(c), std::uint32_t(modeA | modeB | direction | waitStates) & ~0x20u & 0xFF);
    // The simulated memory has no data cache to write back or invalidate.
    if (direction == 0x10 && (address & 7))
        InitBGRegs(address, c);
    EnableDMA(c);
}

std::uint32_t getDMAAddr(int c)
{
    DisableDMA(c);
    return memCached(sim::regRead(addrReg(c)) & ~7u);
}

void ReadDMAReg(int c, unsigned char* dst, int n)
{
    // Interrupts stay locked so that the board's hook and both word reads form one sequence.
    int key = intLock();
    if (const SysBoardVariant* v = sysBoardVariant(); v && v->beforeHoldingRead)
        v->beforeHoldingRead();
    std::uint32_t w[2] = {sim::regRead(holdReg(c, 0)), sim::regRead(holdReg(c, 1))};
    intUnlock(key);
    // Bytes leave each word high end first: byte 5 is w[1] >> 16. At most 8 are copied, whatever n
    // says.
    for (int i = 0; i < n && i < 8; ++i)
        dst[i] = static_cast<unsigned char>(w[i / 4] >> (24 - 8 * (i % 4)));
}

int FinishDMA(int c)
{
    if (!valid(c))
        return 0;
    DisableDMA(c);
    std::uint32_t a = sim::regRead(addrReg(c));
    // The address's low three bits count the bytes still held: an address ending in 0x1005 gives 5
    // bytes, written from 0x1000.
    int n = int(a & 7);
    if (n == 0)
        return 0;
    unsigned char* dst = sim::memPhys(memUncached(a & ~7u), std::uint32_t(n));
    if (!dst)
        return 0; // the unit lies outside the installed memory: nothing to copy into
    ReadDMAReg(c, dst, n);
    return n;
}

void ResetDMACount(int kind)
{
    if (kind < 0 || kind > 3)
        return;
    std::uint32_t bit = 1u << (20 + kind);
    // The bit is pulsed, set and then cleared; kind 2 uses bit 22.
    sim::regWrite(kMemCtrl, sim::regRead(kMemCtrl) | bit);
    sim::regWrite(kMemCtrl, sim::regRead(kMemCtrl) & ~bit);
}

void InitBGRegs(std::uint32_t, int c)
{
    int key = intLock();
    std::uint32_t v = sim::regRead(kMemCtrl) & ~(7u << 25);
    // Bits 25-26 select the channel and bit 27 starts the load; the loop below polls until bit 27
    // clears, giving up after 100000 reads.
    sim::regWrite(kMemCtrl, v | (std::uint32_t(c & 3) << 25) | (1u << 27));
    for (int guard = 0; guard < 100000 && (sim::regRead(kMemCtrl) & (1u << 27)); ++guard) {
    }
    intUnlock(key);
}

void StartEtherDMARcv(std::uint32_t address, std::uint32_t length, int cacheOp)
{
    ConfigDMA(0, 0xC0, 0x08, 0, etherDMAWS, address, length, cacheOp);
}

void StartEtherDMAXmit(std::uint32_t address, std::uint32_t length, int cacheOp)
{
    ConfigDMA(1, 0x80, 0x08, 0x10, etherDMAWS, address, length, cacheOp);
}

int SyncEtherDMA()
{
    // The result is the 0 to 7 leftover bytes, not the length received.
    return FinishDMA(0);
}

void SaveDMA(int c, std::uint32_t address, int* savedMode)
{
    if (!valid(c))
        return;
    // Stopped first, so the saved mode has bit 0x20 clear; RestoreDMA enables the channel itself.
    DisableDMA(c);
    if (savedMode)
        *savedMode = ReadDMAConfig(c);
    // The gathered bytes belong at the start of their unit, not after the
    // count that the address's low bits carry.
    int n = int(address & 7);
    unsigned char* dst = n ? sim::memPhys(address & ~7u, std::uint32_t(n)) : nullptr;
    if (dst)
        ReadDMAReg(c, dst, n);
}

void RestoreDMA(int c, const std::uint32_t savedWords[2], int mode)
{
    if (!valid(c))
        return;
    for (int port = 0; port < 4; ++port) {
        // Ports 0 and 1 take the high and low halves of the first word, ports 2 and 3 those of the
        // second.
        std::uint32_t word = savedWords[port / 2];
        sim::regWrite(restorePort(c, port), port % 2 ? word & 0xFFFF : word >> 16);
    }
    WriteDMAConfig(c, mode);
    EnableDMA(c);
}
