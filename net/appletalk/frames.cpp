/*
 * Converts between raw bytes and structures for EtherTalk, AARP, DDP, RTMP, ZIP, ATP and NBP,
 * keeping no state between calls. Words of 16 bits are read and written high byte first through
 * ATShort and ATShortCat. The parsers test the available length before they read and report
 * failure by false or null, and some may have filled part of the output by then. The builders
 * check no room: the caller must supply a large enough buffer.
 */
#include "net/appletalk/frames.h"

#include <cstring>
#include <initializer_list>

namespace {

unsigned char* putBytes(unsigned char* p, const unsigned char* from, int n)
{
    std::memcpy(p, from, static_cast<std::size_t>(n));
    return p + n;
}

const unsigned char kEtherTalkSnap[5] = {0x08, 0x00, 0x07, 0x80, 0x9B};
const unsigned char kAarpSnap[5] = {0x00, 0x00, 0x00, 0x80, 0xF3};
const unsigned char kAarpKind[4] = {0x00, 0x01, 0x80, 0x9B};

// A Pascal string of at most 32 characters inside [p, end); the position
// after it, or null.
const unsigned char* zoneName(const unsigned char* p, const unsigned char* end, unsigned char* out)
{
    // The order matters: p[0] may be read only once p is known to lie before end. A length byte of
    // 5 needs 6 bytes in all, so with 5 left the result is null. An empty name passes and copies
    // just its length byte, and the longest fills 33 bytes of out.
    if (p >= end || p[0] > 32 || end - p < 1 + p[0])
        return nullptr;
    std::memcpy(out, p, static_cast<std::size_t>(1 + p[0]));
    return p + 1 + p[0];
}

} // namespace

unsigned char* ATShortCat(unsigned char* buffer, std::uint16_t value)
{
    buffer[0] = static_cast<unsigned char>(value >> 8);
    buffer[1] = static_cast<unsigned char>(value);
    return buffer + 2;
}

std::uint16_t ATShort(const unsigned char* buffer) { return static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]); }

FrameKind frameKind(const unsigned char* frame, int length)
{
    if (length < kLlcEnd || frame[14] != 0xAA)
        return kFrameOtherKind;
    if (!std::memcmp(frame + 17, kEtherTalkSnap, 5))
        return kFrameEtherTalk;
    // The length test comes before the last comparison because that one reads four bytes beyond
    // the SNAP header, at 22 to 25.
    if (!std::memcmp(frame + 17, kAarpSnap, 5) && length >= kLlcEnd + 4 && !std::memcmp(frame + 22, kAarpKind, 4))
        return kFrameAarp;
    return kFrameOtherKind;
}

bool aarpParse(const unsigned char* frame, int length, AarpPacket* out)
{
    if (length < kAarpFrameLength)
        return false;
    const unsigned char* a = frame + kLlcEnd;
    // Accepts only 6-byte hardware and 4-byte protocol addresses, since the fixed offsets below
    // depend on both sizes. An AppleTalk address fills its four bytes as a zero, the network and
    // the node, so the source network is read at 15, not 14.
    if (a[4] != 6 || a[5] != 4)
        return false;
    out->function = ATShort(a + 6);
    std::memcpy(out->srcHw, a + 8, 6);
    out->srcNet = ATShort(a + 15);
    out->srcNode = a[17];
    std::memcpy(out->dstHw, a + 18, 6);
    out->dstNet = ATShort(a + 25);
    out->dstNode = a[27];
    return true;
}

void aarpFrameBuild(unsigned char* frame, const unsigned char* to, const unsigned char* from, const AarpPacket& a)
{
    unsigned char* p = putBytes(frame, to, 6);
    p = putBytes(p, from, 6);
    // The 802.3 length leaves out the 14-byte Ethernet header: 3 bytes of LLC, 5 of SNAP and 28 of
    // AARP make 36, and the whole frame is 50.
    p = ATShortCat(p, static_cast<std::uint16_t>(36));
    const unsigned char llc[3] = {0xAA, 0xAA, 0x03};
    p = putBytes(p, llc, 3);
    p = putBytes(p, kAarpSnap, 5);
    p = putBytes(p, kAarpKind, 4);
    *p++ = 6;
    *p++ = 4;
    p = ATShortCat(p, static_cast<std::uint16_t>(a.function));
    p = putBytes(p, a.srcHw, 6);
    *p++ = 0;
    p = ATShortCat(p, static_cast<std::uint16_t>(a.srcNet));
    *p++ = a.srcNode;
    p = putBytes(p, a.dstHw, 6);
    *p++ = 0;
    p = ATShortCat(p, static_cast<std::uint16_t>(a.dstNet));
    *p = a.dstNode;
}

void etherTalkHeaderBuild(unsigned char* frame, const unsigned char* to, const unsigned char* from, int packetLength)
{
    unsigned char* p = putBytes(frame, to, 6);
    p = putBytes(p, from, 6);
    // Adds the LLC and SNAP bytes to the datagram, so 13 bytes of datagram give 21. The header
    // written here is 22 bytes long and ends where the datagram begins.
    p = ATShortCat(p, static_cast<std::uint16_t>(packetLength + 8));
    const unsigned char llc[3] = {0xAA, 0xAA, 0x03};
    p = putBytes(p, llc, 3);
    putBytes(p, kEtherTalkSnap, 5);
}

bool ddpParse(const unsigned char* ddp, int available, DdpHeader* out)
{
    if (available < kDdpLongHeader)
        return false;
    int length = ATShort(ddp) & 0x3FF;
    // available may exceed the datagram's own length, as it does in a padded frame; out->length
    // gets the datagram's own. On failure out is left untouched.
    if (length < kDdpLongHeader || length > available)
        return false;
    out->length = length;
    out->checksum = ATShort(ddp + 2);
    out->dstNet = ATShort(ddp + 4);
    out->srcNet = ATShort(ddp + 6);
    out->dstNode = ddp[8];
    out->srcNode = ddp[9];
    out->dstSocket = ddp[10];
    out->srcSocket = ddp[11];
    out->type = ddp[12];
    return true;
}

std::uint16_t ddpChecksum(const unsigned char* from, int length)
{
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) {
        sum = (sum + from[i]) & 0xFFFF;
        // Rotates the 16-bit sum left by one, so the top bit returns at the bottom and byte order
        // affects the result: 0x8001 becomes 0x0003.
        sum = ((sum << 1) | (sum >> 15)) & 0xFFFF;
    }
    // In DDP a checksum field of zero means that none was computed, so a computed zero is sent as
    // 0xFFFF.
    return sum == 0 ? 0xFFFF : static_cast<std::uint16_t>(sum);
}

void ddpHeaderBuild(unsigned char* header, const DdpHeader& h)
{
    // The mask also leaves the hop count above the length at zero.
    unsigned char* p = ATShortCat(header, static_cast<std::uint16_t>(h.length & 0x3FF));
    p = ATShortCat(p, static_cast<std::uint16_t>(h.checksum));
    p = ATShortCat(p, static_cast<std::uint16_t>(h.dstNet));
    p = ATShortCat(p, static_cast<std::uint16_t>(h.srcNet));
    *p++ = h.dstNode;
    *p++ = h.srcNode;
    *p++ = h.dstSocket;
    *p++ = h.srcSocket;
    *p = h.type;
}

bool rtmpParse(const unsigned char* data, int length, RtmpData* out)
{
    if (length < 4 || data[2] != 8)
        return false;
    out->routerNet = ATShort(data);
    out->routerNode = data[3];
    out->extended = false;
    // An extended router adds its network range: the start at 4, a flag in the top bit of byte 6,
    // the end at 7 and the version at 9. Otherwise the range and version fields are not written,
    // so callers must test extended first.
    if (length >= 10 && ATShort(data + 4) != 0 && (data[6] & 0x80)) {
        out->extended = true;
        out->rangeStart = ATShort(data + 4);
        out->rangeEnd = ATShort(data + 7);
        out->version = data[9];
    }
    return true;
}

bool zipParseNetInfo(const unsigned char* data, int length, ZipNetInfo* out)
{
    const unsigned char* end = data + length;
    if (length < 7)
        return false;
    out->function = data[0];
    out->flags = data[1];
    out->rangeStart = ATShort(data + 2);
    out->rangeEnd = ATShort(data + 4);
    const unsigned char* p = zoneName(data + 6, end, out->zone);
    // A zone name that ends exactly at the end of the data fails too, because the multicast length
    // byte must follow it.
    if (!p || p >= end)
        return false;
    out->multicastLength = *p++;
    if (out->multicastLength > end - p)
        return false;
    std::memset(out->multicast, 0, 6);
    // Keeps at most six bytes and leaves a shorter address padded with zeros, while p still skips
    // the full received length. multicastLength can therefore exceed the six bytes stored.
    std::memcpy(out->multicast, p, static_cast<std::size_t>(out->multicastLength > 6 ? 6 : out->multicastLength));
    p += out->multicastLength;
    // Any bytes left over must form a valid default zone name, or the whole reply is refused.
    out->hasDefault = p < end;
    if (out->hasDefault && !zoneName(p, end, out->defaultZone))
        return false;
    return true;
}

bool atpParse(const unsigned char* data, int length, AtpHeader* out)
{
    if (length < kAtpHeaderLength)
        return false;
    out->control = data[0];
    out->bitmap = data[1];
    out->tid = ATShort(data + 2);
    std::memcpy(out->user, data + 4, 4);
    return true;
}

void atpHeaderBuild(unsigned char* out, const AtpHeader& h)
{
    out[0] = h.control;
    out[1] = h.bitmap;
    ATShortCat(out + 2, h.tid);
    std::memcpy(out + 4, h.user, 4);
}

// Returns the position after the tuple, so a caller can step through several in a row.
const unsigned char* nbpTupleParse(const unsigned char* p, const unsigned char* end, NbpTuple* out)
{
    if (end - p < 5)
        return nullptr;
    out->net = ATShort(p);
    out->node = p[2];
    out->socket = p[3];
    out->enumerator = p[4];
    p += 5;
    for (unsigned char* s : {out->object, out->type, out->zone}) {
        p = zoneName(p, end, s);
        if (!p)
            return nullptr;
    }
    return p;
}

// Reads just the three names and leaves the address fields of out alone. size is set only on
// success.
bool nbpEntityParse(const unsigned char* entity, int available, NbpTuple* out, int* size)
{
    const unsigned char* p = entity;
    const unsigned char* end = entity + available;
    for (unsigned char* s : {out->object, out->type, out->zone}) {
        p = zoneName(p, end, s);
        if (!p)
            return false;
    }
    *size = static_cast<int>(p - entity);
    return true;
}

// Returns the bytes written: five fixed ones plus each name with its length byte. Names of 1, 1
// and 1 characters give 11, and the most is 5 + 3 * 33 = 104, which out must be able to hold.
int nbpTupleBuild(unsigned char* out, const NbpTuple& t)
{
    unsigned char* p = ATShortCat(out, t.net);
    *p++ = t.node;
    *p++ = t.socket;
    *p++ = t.enumerator;
    for (const unsigned char* s : {t.object, t.type, t.zone})
        p = putBytes(p, s, 1 + (s[0] > 32 ? 32 : s[0]));
    return static_cast<int>(p - out);
}
