// The EtherTalk, AARP, DDP, RTMP and ZIP formats on the wire, read and
// written field by field.  Each reader is a plain function over bytes that
// checks every length before it looks.
#pragma once

#include <cstdint>

// A 16-bit field, high byte first; ATShortCat answers the place after it.
unsigned char* ATShortCat(unsigned char* buffer, std::uint16_t value);
std::uint16_t ATShort(const unsigned char* buffer);

constexpr int kLlcEnd = 22;           // 802.3 header, 802.2 and SNAP: the datagram starts here
constexpr int kDdpLongHeader = 13;
constexpr int kAarpFrameLength = 50;  // 22 bytes of headers and 28 of AARP
constexpr int kAarpMaxFrame = 114;

enum FrameKind { kFrameOtherKind = 0, kFrameEtherTalk = 1, kFrameAarp = 2 };
FrameKind frameKind(const unsigned char* frame, int length);

constexpr int kAarpRequest = 1;
constexpr int kAarpResponse = 2;
constexpr int kAarpProbe = 3;

struct AarpPacket {
    std::uint16_t function = 0;
    unsigned char srcHw[6] = {};
    std::uint16_t srcNet = 0;
    std::uint8_t srcNode = 0;
    unsigned char dstHw[6] = {};
    std::uint16_t dstNet = 0;
    std::uint8_t dstNode = 0;
};
// The AARP packet of a frame (at offset 22); false when it does not hold one.
bool aarpParse(const unsigned char* frame, int length, AarpPacket* out);
// A 50-byte AARP frame (no source address: the driver hand-over fills it).
void aarpFrameBuild(unsigned char* frame, const unsigned char* to, const unsigned char* from, const AarpPacket& a);
// The 22 bytes in front of a datagram of packetLength bytes.
void etherTalkHeaderBuild(unsigned char* frame, const unsigned char* to, const unsigned char* from, int packetLength);

struct DdpHeader {
    int length = 0; // the whole datagram, header included
    std::uint16_t checksum = 0;
    std::uint16_t dstNet = 0, srcNet = 0;
    std::uint8_t dstNode = 0, srcNode = 0, dstSocket = 0, srcSocket = 0, type = 0;
};
// A long-header datagram of available bytes; false when its length field
// is under the header or over what is there.
bool ddpParse(const unsigned char* ddp, int available, DdpHeader* out);
// The published DDP checksum over a datagram's bytes from the destination
// network on (0 is sent as 0xFFFF).
std::uint16_t ddpChecksum(const unsigned char* from, int length);
// Writes the 13-byte long header in front of data.
void ddpHeaderBuild(unsigned char* header, const DdpHeader& h);

struct RtmpData {
    std::uint16_t routerNet = 0;
    std::uint8_t routerNode = 0;
    bool extended = false; // the first tuple gives a range
    std::uint16_t rangeStart = 0, rangeEnd = 0;
    std::uint8_t version = 0;
};
bool rtmpParse(const unsigned char* data, int length, RtmpData* out);

struct ZipNetInfo {
    std::uint8_t function = 0;
    std::uint8_t flags = 0;
    std::uint16_t rangeStart = 0, rangeEnd = 0;
    unsigned char zone[33] = {};        // the echoed (or old) zone
    int multicastLength = 0;
    unsigned char multicast[6] = {};
    bool hasDefault = false;
    unsigned char defaultZone[33] = {}; // the default (or new) zone
};
constexpr int kZipGetNetInfo = 5;
constexpr int kZipNetInfoReply = 6;
constexpr int kZipNotify = 7;
constexpr std::uint8_t kZipZoneInvalid = 0x80;
constexpr std::uint8_t kZipUseBroadcast = 0x40;
// A GetNetInfo reply or notify; false when a zone name is over 32
// characters or any field runs past the end.
bool zipParseNetInfo(const unsigned char* data, int length, ZipNetInfo* out);

// ---- Transactions -------------------------------------------------------------

constexpr int kAtpHeaderLength = 8;
constexpr std::uint8_t kAtpFunctionMask = 0xC0;
constexpr std::uint8_t kAtpTReq = 0x40;
constexpr std::uint8_t kAtpTResp = 0x80;
constexpr std::uint8_t kAtpTRel = 0xC0;
constexpr std::uint8_t kAtpXo = 0x20;
constexpr std::uint8_t kAtpEom = 0x10;
constexpr std::uint8_t kAtpSts = 0x08;

struct AtpHeader {
    std::uint8_t control = 0;
    std::uint8_t bitmap = 0; // a request's bitmap, a response's sequence number
    std::uint16_t tid = 0;
    unsigned char user[4] = {};
};
// The header of a transaction packet; false when it is shorter than one.
bool atpParse(const unsigned char* data, int length, AtpHeader* out);
void atpHeaderBuild(unsigned char* out, const AtpHeader& h);

// ---- Names --------------------------------------------------------------------

constexpr int kNbpBroadcastRequest = 1;
constexpr int kNbpLookup = 2;
constexpr int kNbpLookupReply = 3;

struct NbpTuple {
    std::uint16_t net = 0;
    std::uint8_t node = 0, socket = 0, enumerator = 0;
    unsigned char object[33] = {}, type[33] = {}, zone[33] = {};
};
// One tuple at p inside [p, end): the place after it, or null when it runs
// past the end or a string is over 32 characters.
const unsigned char* nbpTupleParse(const unsigned char* p, const unsigned char* end, NbpTuple* out);
// The entity of a tuple (three Pascal strings) from its 99-byte form; false
// when a string is over 32 characters.  Writes the size it takes.
bool nbpEntityParse(const unsigned char* entity, int available, NbpTuple* out, int* size);
// A tuple written at out: its length.
int nbpTupleBuild(unsigned char* out, const NbpTuple& t);
