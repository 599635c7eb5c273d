// The board's Ethernet controller and the cable it sits on.
//
// The controller has one byte-wide register at 0xb4000104: a write issues a
// command, a read gives the next byte of the status register chosen last
// (n * 32 chooses register n; reads alternate low byte, high byte).  Its
// parameter blocks and frames to send come through DMA channel 1 (a 2-byte
// count, high byte first, then the bytes); what it receives goes to memory
// through DMA channel 0.  Each completed command and each received frame is
// one event on interrupt line IP3 (cause bit 0x0800): status register 0
// holds its code, register 1 the transmit or receive status, register 2 a
// received frame's byte count.  Events are presented one at a time; the
// interrupt acknowledge (0x80) presents the next.
//
// A received frame of N bytes is written as the frame, its 4-byte check
// sequence, the 2-byte count C = N + 6 (low byte first), a filler byte when
// C is odd and the 2-byte receive status: the next frame begins C rounded up
// to even plus 2 bytes on.  A frame is written only when it is presented,
// and never past the length the channel was started with.
//
// The controller takes frames to its set-up address and to every group
// address.  Without a segment every transmit ends with lost carrier.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sim.h"

namespace sim {

// The register window (the register layer maps it at load).
RegWindow etherChipWindow();

// The cable: the segment folder ("" for none, the default) and the capture
// file of every frame sent or received there ("" for none).  The chip joins
// the segment when its station address is set up.  false with the reason
// when the capture file cannot be written.
void etherSetSegment(const std::string& folder);
bool etherSetPcap(const std::string& path, std::string* error = nullptr);
// Takes the station's name out of the segment folder for a program that
// ends: its threads may still run, so the socket itself stays open.
void etherLeaveSegment();

struct EtherChipCounts {
    long sent;      // frames put on the cable
    long received;  // frames taken off the cable and written to memory
    long missed;    // frames that arrived while not receiving, or with no room
};
EtherChipCounts etherChipCounts();
// Waits (the host's time, up to guardMs) until the chip has nothing left to
// present: every frame that reached its socket written and acknowledged.
// false when the guard ran out first.
bool etherChipWaitIdle(int guardMs);
// The station address set up last (all zero before).
void etherChipAddress(unsigned char out[6]);
// The 16 configuration bytes of the last configure command.
void etherChipConfiguration(unsigned char out[16]);

} // namespace sim
