/*
 * Finds the sizes of two memory banks by writing patterns and reading where they repeat, and keeps
 * shadows of two control registers. Sizing is done on the first question or by init_mem_size, and
 * boardSetMemBanks makes it due again. sizingLock covers the sizing, while the control shadows are
 * changed under intLock.
 */
#include "platform/board.h"

#include <atomic>
#include <mutex>

#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

constexpr std::uint32_t kMemCtrl = 0xb0000004;
constexpr std::uint32_t kMB = 1u << 20;

std::mutex sizingLock;
bool sized = false;
std::uint32_t nMemSize = 0;
int memBankSize[2] = {0, 0};
std::atomic<bool> hasSerialPort{true};

std::uint32_t ctrlVal = 0;
std::uint32_t ctrlVal1 = 0;

std::uint32_t storeShadow(std::uint32_t& shadow, std::uint32_t address, bool andOp, std::uint32_t mask)
{
    // Interrupts stay locked from the shadow's change to the register write, so the two cannot get
    // out of step between callers.
    int key = intLock();
    shadow = andOp ? (shadow & mask) : (shadow | mask);
    std::uint32_t v = shadow;
    sim::regWrite(address, v);
    intUnlock(key);
    return v;
}

// The size in MB of the module answering at `base`, from its wrap pattern
// under the configuration for the largest modules.
int testBank(std::uint32_t base)
{
    sim::regWrite(base, base);
    sim::regWrite(base + 4, ~base);
    if (sim::regRead(base) != base)
        return 0;
    // No wrap at 16 MB means 128. Otherwise the mark at 8 MB singles out an 8 MB module, and the
    // one at 64 MB tells 32 from 16.
    if (sim::regRead(base + 16 * kMB) != base)
        return 128;
    sim::regWrite(base + 8 * kMB, base + 2 * kMB);
    if (sim::regRead(base + 8 * kMB) != base + 2 * kMB)
        return 8;
    sim::regWrite(base + 64 * kMB, base + 16 * kMB);
    sim::regWrite(base + 64 * kMB + 4, ~(base + 16 * kMB));
    return sim::regRead(base + 64 * kMB) == base + 16 * kMB ? 32 : 16;
}

// The caller holds sizingLock, which is not recursive, so nothing called from here may ask
// getMemSize.
void sizeLocked()
{
    sim::regWrite(kMemCtrl, 0x0C02C301);
    int size0 = testBank(0xe0000000);
    int size1 = testBank(0xe8000000);
    memBankSize[0] = size0;
    memBankSize[1] = size1;
    int total = size0 + size1;
    std::uint32_t reg = total == 512 ? 0x0C02C301
                        : total >= 384 ? 0x0C02C304
                        : total >= 256 ? 0x0C02C303
                        : size0 == 128 ? 0x0C02C302
                                       : 0x0C02C300;
    sim::regWrite(kMemCtrl, reg);
    // Banks of 128 and 32 give a total of 160, the register value 0x0C02C302 and 0x0A000000 bytes.
    nMemSize = std::uint32_t(total) << 20;
    sized = true;
}

void ensureSized()
{
    std::lock_guard<std::mutex> lk(sizingLock);
    if (!sized)
        sizeLocked();
}

} // namespace

void init_mem_size()
{
    std::lock_guard<std::mutex> lk(sizingLock);
    sizeLocked();
}

std::uint32_t getMemSize()
{
    ensureSized();
    return nMemSize;
}

int getMemBankSize(int bank)
{
    ensureSized();
    return bank == 0 || bank == 1 ? memBankSize[bank] : 0;
}

void boardSetMemBanks(int bank0, int bank1)
{
    std::lock_guard<std::mutex> lk(sizingLock);
    sim::memSetModules(bank0, bank1);
    sized = false; // the next boot (or question) sizes the new modules
}

bool boardHasSerialPort()
{
    return hasSerialPort.load();
}

void boardSetSerialPresent(bool present)
{
    hasSerialPort = present;
}

std::uint32_t hwZt5CtrlAnd(std::uint32_t mask) { return storeShadow(ctrlVal, 0xb4000004, true, mask); }
std::uint32_t hwZt5CtrlOr(std::uint32_t mask) { return storeShadow(ctrlVal, 0xb4000004, false, mask); }
std::uint32_t hwZt5Ctrl1And(std::uint32_t mask) { return storeShadow(ctrlVal1, 0xb400000c, true, mask); }
std::uint32_t hwZt5Ctrl1Or(std::uint32_t mask) { return storeShadow(ctrlVal1, 0xb400000c, false, mask); }

void boardCtrlReset()
{
    int key = intLock();
    // Only the shadows are zeroed; the registers keep their contents until the next And or Or call
    // writes them.
    ctrlVal = ctrlVal1 = 0;
    intUnlock(key);
}
