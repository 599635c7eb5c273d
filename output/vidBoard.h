// The video board: the one-byte mailbox to the copier's machine controller,
// the video command registers, the decompression FPGA and its load, the
// interrupt (vector 107) and the transfer of one separation through the
// board's DMA channel.  Only board 0 is used.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

constexpr std::uint32_t kVidBoardBase[2] = {0xB4800000u, 0xB4C00000u};
constexpr int kVidIntVector = 107;
constexpr int kVidMcQueueMsgs = 20;
constexpr int kXilinxFileMax = 225330;
constexpr int kBlankBufSize = 20416;
constexpr const char* kQ415FpgaFile = "/scsi0/q415/q415.rbt";

// Semaphores of the engine (made by q415BoardInit).
extern SemId sepSem, runSem, mcSem, q415NodeSem;

// ---- Mailbox -----------------------------------------------------------------

int vidMcInit(int board);
void start_mc(int board);
int vidMcWriteMsg(int board, const std::uint8_t* bytes, int length); // 0, or -1: a byte not taken
int vidMcRead(int board);                                          // waits without limit
int vidMcReadTimed(int board, std::uint8_t* buffer, int ticks);    // 0, or -1 on time-out
int vidMcReadDirect(int board);                                    // 255 when nothing came
int msgsRecvd(int board);
// True while the machine controller has a byte in the mailbox that has not
// been taken yet (its interrupt not served).
int vidMcByteWaiting(int board);
int vidMcReadMem(int board, int addr);
int vidMcReadMemDirect(int board, int addr);
int vidMcWriteMem(int board, int addr, int value);
void vidMcIntHand(int board);
long vidMcBadIntCount();

// ---- Registers and the FPGA ------------------------------------------------------

void vidWriteCmd(int board, int reg, int value);
int vidReadStat(int board, int reg);
void vidResetModeBoard(int board, int mode);
void vidResetBoard(int board);
void vidStopPrint(int board);
void vidEnable(int board);
void vidDisable(int board);
void vidResetFifo(int board);
void vidClearInt(int board);
void vidCompXilinxEnable(int board);
void vidCompXilinxDisable(int board);
void compResetXilinx(int board);
void compResetOffXilinx(int board);
void vidCompXilinxReset(int board);
int load_xilinx(int board, const char* file);
int vidInitBoardLUT(int board, const char* fpgaFile, int a, int b);

// ---- Separations -------------------------------------------------------------------

using SepDoneFn = void (*)();
int vidGetPixelsPerLine(int bytesPerLine, int mode, int bits, int* out);
void vidFillColorSepHeader(int colour);
void vidVidPrintSetup(int board, std::uint32_t size, int bits, int colour, int xOffset, int yOffset, int lines,
                      int pixelsPerLine, int mode);
// Starts one separation: the compressed page in (address1, length1) and
// (address2, length2) (mode field 0x10), or an uncompressed image of lines
// at address1 (mode field 0x04).  done runs when the board reports its end.
int vidPrintSep(int board, const void* address1, std::uint32_t length1, const void* address2,
                std::uint32_t length2, int xOffset, int yOffset, int bytesPerLine, int lines, int trailing,
                int mode, int bits, int colour, int xRes, int yRes, SepDoneFn done);
void compPrintLine(int board, std::uint32_t busAddress, std::uint32_t length, bool resetFifo);
void videoPrintLine(int board, std::uint32_t busAddress);
void vidRecoverSemaphore(int board);
void vidIntHandler();
void vidDataIntHandler(int board);

// ---- Engine board set-up and image characters ------------------------------------

int q415BoardInit(int engine);
void set_imcharon();
void set_imcharoff();
int q415VideoMode(); // 16 image characters on, 8 off

struct VidCounters {
    long vid, mc, xilinx, aca, line, badInts;
};
VidCounters vidCounters();
