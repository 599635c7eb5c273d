// The board's four DMA channels: programming a transfer, and at its end the
// bytes still gathered inside the controller copied to memory.
#pragma once

#include <cstdint>

// Channel 3's registers: the bytes still to move, and the word a write of 1
// to acknowledges its completion and a read gives the controller's timing.
constexpr std::uint32_t kDma3Count = 0xb000005c;
constexpr std::uint32_t kDma3AckTiming = 0xb0000064;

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

// The Ethernet channels: 0 receives into memory, 1 transmits from it.
constexpr int etherDMAWS = 3;
void StartEtherDMARcv(std::uint32_t address, std::uint32_t length, int cacheOp);
void StartEtherDMAXmit(std::uint32_t address, std::uint32_t length, int cacheOp);
int SyncEtherDMA(); // FinishDMA(0)
// Stops the channel, keeps its control byte (enable bit clear) in savedMode
// and copies the (address & 7) bytes gathered so far to the start of the
// 8-byte unit at the program address.
void SaveDMA(int channel, std::uint32_t address, int* savedMode);
// Puts two saved holding words back and restarts the channel with mode.
void RestoreDMA(int channel, const std::uint32_t savedWords[2], int mode);
