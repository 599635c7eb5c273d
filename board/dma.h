// The board's four DMA channels: programming a transfer, and at its end the
// bytes still gathered inside the controller copied to memory.
#pragma once

#include <cstdint>

void ConfigDMA(int channel, int modeA, int modeB, int direction, int waitStates, std::uint32_t address,
               std::uint32_t length, int cacheOp);
void EnableDMA(int channel);
void DisableDMA(int channel);
int ReadDMAConfig(int channel);
void WriteDMAConfig(int channel, int value);
std::uint32_t getDMAAddr(int channel);
int FinishDMA(int channel);
void ReadDMAReg(int channel, unsigned char* destination, int n);
void ResetDMACount(int kind);
void InitBGRegs(std::uint32_t address, int channel);
