// The board's SCSI controller chip (a 53C90-family part at 0xb4000084, one
// register every 8 bytes) and the disks on its bus.
//
// Bus ids 1 to 6 can be disks kept in host image files (512-byte blocks);
// id 0 is the disk folder's own target, which answers for its size and is
// write-protected; id 7 is the controller.  The chip's data path is DMA
// channel 2 (both ways); its interrupt is line IP2 with bit 0x8 of control
// register 0 pending.  Tests make a target misbehave through the fault
// calls and read what crossed the bus through the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

constexpr std::uint32_t kScsiChipBase = 0xb4000084;
constexpr int kScsiBlockSize = 512;

// Puts the chip into the bus (once per process; boardReset resets it).
void scsiChipInstall();

// A disk of FILE's 512-byte blocks at bus id 1 to 6, write-protected when
// the file cannot be written; -1 with the reason in message when the id is
// bad, the file cannot be opened or its size is not whole blocks.
int scsiAttachImage(int id, const std::string& hostFile, std::string* message = nullptr);
// The disk folder's target: blocks of its size (asked at each READ
// CAPACITY), reads give zeros, writes and FORMAT UNIT are refused with DATA
// PROTECT.
void scsiAttachFolder(int id, std::function<std::uint64_t()> sizeBytes);
void scsiDetach(int id);
void scsiDetachAll();
// Parses "ID=FILE" of the command line and attaches it; -1 with message.
int scsiAttachArgument(const std::string& argument, std::string* message);

// ---- Faults a target shows (tests) -----------------------------------------

enum class ScsiFault {
    None,
    SpinUp,        // NOT READY, becoming ready (04/01) until `count` ticks have passed
    UnitAttention, // the next `count` commands: UNIT ATTENTION, power on (06/29)
    NoMedium,      // NOT READY, medium not present (02/3A), for good
    Busy,          // the next `count` commands: BUSY status
    Silence,       // no answer to selection, for good
    ShortTransfer, // the next `count` reads end half way through their data
};
void scsiInject(int id, ScsiFault fault, int count = 1);
void scsiSetDeviceType(int id, int type); // INQUIRY's peripheral type (5: CD-ROM, removable)

// ---- What crossed the bus (tests) ------------------------------------------

struct ScsiDmaPiece {
    bool toDevice;
    std::uint32_t address; // the channel's program address at the start
    std::uint32_t count;   // the transfer count loaded
};
std::vector<std::vector<std::uint8_t>> scsiCommandsSeen(int id); // command blocks, oldest first
std::vector<ScsiDmaPiece> scsiDmaPieces();                       // data phases only
void scsiTraceClear();
// The selection time-out register (5) and clock conversion factor (9) as
// last written.
int scsiChipSelectionTimeout();
int scsiChipClockFactor();

} // namespace sim
