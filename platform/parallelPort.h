// The board's parallel port and the host at the other end of its cable.
//
// The vzt5's port is an interface chip (register r is the low byte of the
// word at 0xb5000004 + 8r): a 16-byte receive FIFO that DMA channel 3
// drains while control register 0 bit 0x40 routes the chip's request to it,
// edge latches of the host's nSelectIn, nAutoFd and nInit lines (ISR), their
// levels (DSR), and the peripheral's status lines (DCR).  Its interrupt is
// line IP5 with control register 0 bit 0x20 pending (enabled by control
// register 1 bit 0x08); channel 3's completion shows as bit 0x40 clear
// (enabled by control register 1 bit 0x10).
//
// The vzt5e's port is a latch of one byte (0xb4000014): a strobed byte is
// pending as control register 0 bit 0x40 and raises IP5 while control
// register 1 bit 0x08 is set; with control register 0 bit 0x10 set the
// bytes go straight to DMA channel 3, whose completion is bit 0x20.  The
// status lines are control register 1's bits (Select 0x800, error 0x200
// active low, paper end 0x400).
//
// The host strobes its bytes in only as the port takes them: never while
// the chip shows Busy, nor while the latch's Select is off or it has
// neither its interrupt nor its DMA on, nor into a full FIFO or latch.
// Nothing goes back to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

constexpr std::uint32_t kParallelChipBase = 0xb5000004;
constexpr std::uint32_t kParallelLatch = 0xb4000014;
constexpr int kParallelChipFifo = 16;

enum class ParallelPortKind { None, Chip, Latch };

// Puts the board's port on the bus (boardReset empties it and the host's
// queue); the other kind is taken off.
void parallelInstall(ParallelPortKind kind);
ParallelPortKind parallelInstalled();

// ---- The host ----------------------------------------------------------------

// Queues bytes behind those still waiting.
void parallelHostSend(const void* bytes, std::size_t n);
// Bytes the port has not taken yet.
std::size_t parallelHostWaiting();
// Strobes in what the port takes now, letting each interrupt it raises be
// served before the next byte; the bytes taken.
std::size_t parallelHostStep();

// --parallel FIFO: the named pipe (made when missing) feeds the host's
// queue, and a host thread strobes its bytes in as the port takes them.
// A writer closing it ends nothing.  "" stops.  False with the reason.
bool parallelSetFifo(const std::string& path, std::string* message);

// ---- The host's control lines (chip) -------------------------------------------

// New levels of nSelectIn, nAutoFd and nInit: each change latches its edge
// in ISR (0x08, 0x02, 0x04).
void parallelHostSetLines(bool nSelectIn, bool nAutoFd, bool nInit);
// A byte on the data lines with a strobe pulse (IEEE 1284 events 3 and 4):
// the chip latches it for RDR and its strobe edge in ISR 0x01.
void parallelHostStrobe(std::uint8_t byte);
// The peripheral's status lines as the host sees them: the chip's DCR.
std::uint8_t parallelChipLines();
// The mode the chip reports in CVR for the next request (0x08 nibble, 0x10
// byte), with 0x80 for a protocol error.
void parallelChipSetCvr(std::uint8_t value);
std::size_t parallelChipFifoCount();

} // namespace sim
