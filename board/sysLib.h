// The board's lowest layer: control-register shadows, interrupt routing by
// priority level, and the board-support routines the kernel expects.
#pragma once

#include <cstdint>
#include <functional>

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
void sysHwInit();
std::uint32_t sysMemTop();
const char* sysModel();
int sysProcNumGet();
void sysProcNumSet(int n);
std::uint8_t sysInByte(std::uint32_t address);
void sysOutByte(std::uint32_t address, std::uint8_t value);
std::uint32_t sysGetCount();
void sysSetCount(std::uint32_t n);
