// The Ethernet driver's receive path: one frame per end-of-frame event,
// classified by its header and handed to its stack in a driver buffer.
#include <cstring>

#include "board/bufferLib.h"
#include "board/cacheLib.h"
#include "board/dma.h"
#include "board/ether.h"
#include "board/zt5netDrv.h"
#include "platform/sim.h"

// Zero means that no area has been allocated yet; inArea then refuses every frame.
std::uint32_t EtherDMABuf = 0;
std::uint32_t EtherDMABufReadPtr = 0;
std::uint32_t EtherDMABufWritePtr = 0;
std::uint32_t EtherDMABufWrapAroundPtr = 0;

namespace {

constexpr std::uint32_t kRxChannelAddress = 0xb0000024;
// The receive channel starts again at the area's start once its address
// comes this close to the end at a receive event.
constexpr std::uint32_t kRestartMargin = 4592;
// Enough for each test in stage 1: the furthest byte looked at is h[21], the last of the five SNAP
// bytes that begin at h[17].
constexpr int kHeaderBytes = 24;

const unsigned char ARPType[2] = {0x08, 0x06};
const unsigned char IPType[2] = {0x08, 0x00};
const unsigned char RARPType[2] = {0x80, 0x35};
const unsigned char SNAPType[3] = {0xAA, 0xAA, 0x03};
const unsigned char NOVELL802_2Type[3] = {0xE0, 0xE0, 0x03};
const unsigned char FFFFType[2] = {0xFF, 0xFF};
const unsigned char NOVELLIPXType[2] = {0x81, 0x37};
const unsigned char NOVELLSNAPType[5] = {0x00, 0x00, 0x00, 0x81, 0x37};
const unsigned char AARP2SNAPType[5] = {0x00, 0x00, 0x00, 0x80, 0xF3};
const unsigned char ELAP2SNAPType[5] = {0x08, 0x00, 0x07, 0x80, 0x9B};
const unsigned char NETBIOSGroupAddr[6] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

// The length compared comes from the array's type, so p must have at least N readable bytes.
template <std::size_t N>
bool same(const unsigned char* p, const unsigned char (&type)[N])
{
    return std::memcmp(p, type, N) == 0;
}

std::uint32_t areaEnd() { return EtherDMABuf + kEtherRxAreaSize; }

// Whether the frame's first byte lies where frames are: inside the area,
// before the wrap-around pointer.
bool inArea(std::uint32_t frame)
{
    // The strict comparison with the wrap-around pointer guarantees copyFrame at least one byte
    // before the cut.
    return EtherDMABuf && frame >= EtherDMABuf && frame < EtherDMABufWrapAroundPtr &&
           EtherDMABufWrapAroundPtr <= areaEnd();
}

// Copies n bytes of the frame at `frame`, continuing at the area's start
// where the wrap-around pointer cuts it.
void copyFrame(unsigned char* out, std::uint32_t frame, int n)
{
    // The caller must have checked inArea, or this difference could be zero or negative. With the
    // cut at offset 12000, a frame at 11990 and n = 24, 10 bytes come from there and 14 from the
    // area's start.
    int first = int(EtherDMABufWrapAroundPtr - frame);
    if (first > n)
        first = n;
    std::memcpy(out, sim::memPhys(frame, std::uint32_t(first)), std::size_t(first));
    if (n > first)
        std::memcpy(out + first, sim::memPhys(EtherDMABuf, std::uint32_t(n - first)), std::size_t(n - first));
}

void eSaveRxStat(int status)
{
    struct Bit {
        int mask;
        std::uint32_t* counter;
    };
    EtherStats& s = etherStats;
    const Bit bits[] = {{0x0001, &s.rx_coll},    {0x0002, &s.rx_ia_match}, {0x0004, &s.rx_no_match},
                        {0x0008, &s.rx_no_sfd},  {0x0080, &s.rx_short},    {0x0100, &s.rx_overrun},
                        {0x0400, &s.rx_align},   {0x0800, &s.rx_crc_err},  {0x1000, &s.rx_len_err},
                        {0x2000, &s.rx_ok},      {0x8000, &s.rx_type}};
    // The bits are independent, so one frame may raise several counters: status 0x2002 counts in
    // both rx_ok and rx_ia_match.
    for (const Bit& b : bits)
        if (status & b.mask)
            ++*b.counter;
}

} // namespace

int recv_area_init()
{
    // The area is allocated once and kept; a later call only puts the pointers back to the empty
    // state.
    if (!EtherDMABuf) {
        std::uint32_t area = cacheDmaMalloc(kEtherRxAreaSize);
        if (!area)
            return -1;
        EtherDMABuf = memCached(area);
    }
    EtherDMABufReadPtr = EtherDMABufWritePtr = EtherDMABuf;
    // A wrap-around pointer equal to areaEnd() means that no cut is pending; recv_fast_nc relies
    // on this to notice an overrun.
    EtherDMABufWrapAroundPtr = areaEnd();
    return 0;
}

int penetProcessIntrStage1(int status, std::uint32_t frame, int length)
{
    // Counted before any check, so refused frames appear in the status statistics too.
    eSaveRxStat(status);
    if (length < kEtherMinFrame || length > kEtherMaxFrame) {
        ++etherStats.eLenNotValid;
        return kFrameNotDelivered;
    }
    if (!frame || !inArea(frame)) {
        ++etherStats.ePtrNull;
        return kFrameNotDelivered;
    }
    if (!(status & 0x2000))
        return kFrameNotDelivered;
    unsigned char h[kHeaderBytes];
    // The header is split when its last byte, frame + 23, reaches the cut: a frame 23 bytes before
    // it is split, one 24 bytes before it is not.
    if (frame + kHeaderBytes - 1 >= EtherDMABufWrapAroundPtr)
        ++etherStats.rx_header_wrap_around;
    copyFrame(h, frame, kHeaderBytes);

    // High byte first. Values up to 1500 are an 802.3 length, larger ones an Ethernet II type,
    // such as 0x0800 for IP. A 60-byte frame whose length field says 100 is refused.
    int type = (h[12] << 8) | h[13];
    if (type <= 1500 && length < type) {
        ++etherStats.eFrameLenLongerThanReceived;
        return kFrameNotDelivered;
    }
    bool ethernetII = type > 1500;
    bool snap = !ethernetII && same(h + 14, SNAPType);
    bool raw = !ethernetII && !snap && same(h + 14, FFFFType);
    bool llc = !ethernetII && !snap && !raw;

    // The SNAP protocol identifier follows the three bytes AA AA 03, hence offset 17.
    if (snap && (same(h + 17, ELAP2SNAPType) || same(h + 17, AARP2SNAPType)))
        return kFrameAppleTalk;
    if (ethernetII && (same(h + 12, ARPType) || same(h + 12, IPType) || same(h + 12, RARPType)))
        return kFrameTcpIp;
    if (raw || (ethernetII && same(h + 12, NOVELLIPXType)))
        return kFrameNetWare;
    if (snap && same(h + 17, NOVELLSNAPType))
        return kFrameNetWare;
    if (llc && same(h + 14, NOVELL802_2Type))
        return kFrameNetWare;
    // Tested last, so a frame to the group address that already matched a protocol above goes to
    // that protocol's stack.
    if (same(h, NETBIOSGroupAddr))
        return kFrameNetBios;
    ++etherStats.rx_bad_packet;
    return kFrameOther;
}

void penetProcessIntrStage2(int status, std::uint32_t frame, int length, int frameClass)
{
    // The check is repeated because recv_fast_nc may have moved the wrap-around pointer since
    // stage 1, and copyFrame uses the new value.
    if (length < kEtherMinFrame || length > kEtherMaxFrame || !inArea(frame))
        return;
    std::uint32_t* count = nullptr;
    std::uint32_t* none = nullptr;
    switch (frameClass) {
    case kFrameAppleTalk:
        if (!eEnableAtalk)
            return;
        count = &etherStats.appleRxCount;
        none = &etherStats.appleRxBufferNull;
        break;
    case kFrameTcpIp:
        if (!zt5netActive)
            return;
        count = &etherStats.tcpipRxCount;
        none = &etherStats.tcpipRxBufferNull;
        break;
    case kFrameNetWare:
        if (!eEnableNovell)
            return;
        count = &etherStats.novellRxCount;
        none = &etherStats.novellRxBufferNull;
        break;
    case kFrameNetBios: ++etherStats.unsupported_netbios; return;
    default: return;
    }
    // Counts frames meant for the stack, including those then dropped for want of a buffer; the
    // difference from the second counter is what was handed over.
    ++*count;
    unsigned char* buffer = bufferCheckOut();
    if (!buffer) {
        ++*none;
        return;
    }
    copyFrame(buffer, frame, length);
    // From here the buffer belongs to the receiver, so it is not returned in this function. Only
    // NetWare can reach the default, since the first switch has returned for the other classes.
    switch (frameClass) {
    case kFrameAppleTalk: lapnetIntrPtr(0, buffer, length); break;
    case kFrameTcpIp: zt5netIntr(status, buffer, length); break;
    default: ipxnetIntrPtr(0, buffer, length); break;
    }
}

void recv_fast_nc()
{
    // The bytes still held in the controller must reach memory before the frame is read.
    SyncEtherDMA();
    int status = get_status_nc();
    int count = get_byte_count_nc();
    // The space a frame takes is its count rounded up to even, plus 2: counts 65 and 66 both give
    // 68. A count of 0 gives a length of -6, which stage 1 refuses, yet the read pointer still
    // moves on by 2.
    std::uint32_t step = std::uint32_t((count + 1) & ~1) + 2;
    EtherDMABufWritePtr = sim::regRead(kRxChannelAddress) + sim::kCached;
    // The simulated memory has no data cache to invalidate over the frame.
    std::uint32_t frame = EtherDMABufReadPtr;
    int frameClass = penetProcessIntrStage1(status, frame, count - 6);
    // With a 16384-byte area this holds from offset 11792 on. If the previous cut has not been
    // passed by the reader yet, the new one replaces it and an overrun is counted. The write
    // pointer becomes the cut, as the next frame will start at the area's beginning.
    if (EtherDMABufWritePtr + kRestartMargin >= areaEnd()) {
        ++etherStats.rx_last_end_wrap_around;
        if (EtherDMABufWrapAroundPtr != areaEnd())
            ++etherStats.rx_dma_buf_overrun;
        EtherDMABufWrapAroundPtr = EtherDMABufWritePtr;
        StartEtherDMARcv(EtherDMABuf, kEtherRxAreaSize, 0);
    }
    // Needed with or without a restart. Stage 2 comes after it, so the channel is enabled again
    // before the frame is copied and delivered.
    EnableDMA(0);
    cmd_int_ack();
    if (frameClass != kFrameNotDelivered)
        penetProcessIntrStage2(status, frame, count - 6, frameClass);
    // Done for refused frames as well; otherwise the next event would look at the old frame again.
    EtherDMABufReadPtr += step;
    // The part beyond the cut carries over to the start: with the cut at 12000, a pointer of 12028
    // becomes offset 28. Passing the cut also cancels it.
    if (EtherDMABufReadPtr >= EtherDMABufWrapAroundPtr) {
        EtherDMABufReadPtr = EtherDMABuf + (EtherDMABufReadPtr - EtherDMABufWrapAroundPtr);
        EtherDMABufWrapAroundPtr = areaEnd();
    }
    if (EtherDMABufReadPtr >= areaEnd()) // a count no frame can have
        EtherDMABufReadPtr = EtherDMABuf;
}
