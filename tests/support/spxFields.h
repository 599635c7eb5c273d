// The SPX header as a workstation reads and writes it: the 12 bytes after
// the 30-byte IPX header of a packet of type 5, each field big-endian at its
// own offset.  Written from the wire format alone, so that tests which build
// and read packets with it check the controller's bytes rather than agree
// with its own serialiser.
#pragma once

#include <cstdint>

#include "support/nwPeer.h"

namespace nwpeer {

struct SpxFields {
    std::uint8_t control = 0;
    std::uint8_t datastream = 0;
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    std::uint16_t sequence = 0;
    std::uint16_t acknowledge = 0;
    std::uint16_t allocation = 0;
};

namespace spx {
constexpr int kSpxHeader = 42; // IPX and SPX headers
constexpr std::uint8_t kSystem = 0x80;
constexpr std::uint8_t kAckRequested = 0x40;
constexpr std::uint8_t kEndOfMessage = 0x10;
constexpr std::uint8_t kTerminateRequest = 0xFE;
constexpr std::uint8_t kTerminateAck = 0xFF;
constexpr std::uint16_t kWindow = 16;
} // namespace spx

// The SPX header of an IPX packet of at least 42 bytes.
inline SpxFields spxFieldsOf(const std::uint8_t* ipx)
{
    SpxFields f;
    f.control = ipx[30];
    f.datastream = ipx[31];
    f.source = std::uint16_t(get16(ipx + 32));
    f.destination = std::uint16_t(get16(ipx + 34));
    f.sequence = std::uint16_t(get16(ipx + 36));
    f.acknowledge = std::uint16_t(get16(ipx + 38));
    f.allocation = std::uint16_t(get16(ipx + 40));
    return f;
}

// Writes the SPX header into bytes 30-41 of an IPX packet.
inline void putSpxFields(std::uint8_t* ipx, const SpxFields& f)
{
    ipx[30] = f.control;
    ipx[31] = f.datastream;
    put16(ipx + 32, f.source);
    put16(ipx + 34, f.destination);
    put16(ipx + 36, f.sequence);
    put16(ipx + 38, f.acknowledge);
    put16(ipx + 40, f.allocation);
}

} // namespace nwpeer
