// The board's lowest layer: control-register shadows, interrupt routing by
// priority level, and the board-support routines the kernel expects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/board.h" // the control-register shadows (hwZt5Ctrl*)

int getKeyPressed();

// ---- Interrupt routing ----------------------------------------------------
struct IntPrioRow {
    std::uint32_t causeBits;   // one of IP0..IP7 (cause bits 8..15)
    std::uint32_t vector;      // vector, or the demultiplexer's index when flag is set
    std::uint32_t mask;        // cause bits of this level and all lower ones
    std::uint32_t flag;        // 1: `vector` names a demultiplexer
};
extern IntPrioRow intPrioTable[8];
extern std::uint8_t myHashTbl[256];

int intTableGen();
int swapIntPrio(int a, int b);
int sysScsiOrIde();
int sysFifoOrLcd();
int sysParlOrDma();

// Handlers by vector (0..255); an unconnected vector counts as stray.
using IntHandler = std::function<void()>;
int intConnect(int vector, IntHandler handler);
long sysStrayInterrupts();

// The board's interrupt entry (installed in the processor by sysHwInit):
// serves the most urgent pending line once; false when nothing was served.
bool sysIntEntry();

int sysAutoAck(int vector);
std::uint32_t sysSw0Gen();
std::uint32_t sysSw1Gen();

// ---- Start-up and board-support routines ------------------------------------
// Puts the board's module state back to load time (shadows, tables, handlers).
void sysBoardReset();
// The reset entry's processor set-up: status register 0x30410000, the
// counter at 1 and the compare register at 0, then the start-up table of
// (address, value) words (empty on this board).
void sysInit();
void sysHwInit();
std::uint32_t sysMemTop();
const char* sysModel();
int sysProcNumGet();
void sysProcNumSet(int n);
std::uint8_t sysInByte(std::uint32_t address);
void sysOutByte(std::uint32_t address, std::uint8_t value);
std::uint32_t sysGetCount();
void sysSetCount(std::uint32_t n);
std::uint32_t taskSRSetAll(std::uint32_t sr); // the previous default task status register
void sysWbFlush();
// 16-bit items between a device location and memory, n / 2 of them.
void sysInString(std::uint32_t address, unsigned char* buffer, int n);
void sysOutString(std::uint32_t address, const unsigned char* buffer, int n);
// TRUE when the byte at the address (its uncached alias) was 0; it is 0xff
// afterwards.  FALSE for an address outside the memory views.
bool sysBusTas(std::uint32_t address);
int vxMemProbe(std::uint32_t address, int mode, int length, void* out); // 0
int sysNvRamGet(char* buffer, int length, int offset);   // -1: the boot line lives elsewhere
int sysNvRamSet(const char* buffer, int length, int offset);
int sysBusEid();
int sysBusEar();
int sysMaskVmeErr();
void sysUnmaskVmeErr();
// The built-in Ethernet address 00-40-BC-FF-FF-FF; -1 for a unit but 0.
int sysEnetAddrGet(int unit, unsigned char* out);
int sysEnetInit(int unit);
int sysEnetIntEnable(int unit);
int sysEnetIntDisable(int unit);
int sysEnetIntAck(int unit);
// Connects the Ethernet vector to a placeholder until the driver's own.
int sysEtherIntInit();
// The reboot hook: every interrupt enable of control register 1 off and the
// Ethernet controller reset; 0.
int hwIntMaskOff();

// ---- The board variant ------------------------------------------------------
// The second image's board differs from the first in a few routines
// (board/variant/); without a variant set, the first image's hold.
struct SysBoardVariant {
    std::uint32_t (*ctrl1AtInit)();  // what sysHwInit sets in control register 1
    int (*parlOrDma)();              // the parallel-port line's vector
    IntPrioRow scsiRow;              // the row of level 4
    void (*beforeHoldingRead)();     // ReadDMAReg's wait, interrupts locked
};
// Takes effect at once (the level-4 row too) and stays over sysBoardReset;
// null goes back to the first image's.
void sysSetBoardVariant(const SysBoardVariant* variant);
const SysBoardVariant* sysBoardVariant();

// ---- Utilities ----------------------------------------------------------------
void wait_1_millisec();
int usrChar2Hex(int c);
// " %02X" per byte, two more blanks after every fourth, each 16 bytes
// followed by their characters ('.' for unprintable ones) and a new line.
std::string hexasciiFormat(const unsigned char* buffer, int n);
void hexasciiprint(const unsigned char* buffer, int n);
