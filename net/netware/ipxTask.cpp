// The IPX receive task "ipxTask": NetWare frames from the Ethernet
// interrupt, queued with their length, found under the configured
// encapsulation and delivered into posted listens.
#include <cstdio>
#include <cstring>

#include "board/bufferLib.h"
#include "board/ether.h"
#include "board/sysStubs.h"
#include "net/netware/ipx.h"
#include "net/netware/nwTrace.h"

// Moves received frames from interrupt level into task context and checks them before delivery.
// ipxnetIntr queues a driver buffer's pool index and length; ipxnetHandleInt turns the index back
// into a pointer, passes the frame through ipxnetRecv and returns the buffer to the pool.
// ipxnetRecv uses ipxProcessFrameType to sort frames into two drop counters or IPXListenHandler.
// ipxTaskInit has to succeed first, since ipxTaskFired gates the interrupt side.
std::uint32_t ipxnetIntrCount = 0;
std::uint32_t ipxnetHandleIntCount = 0;
std::uint32_t ipxDroppedDueToUnsupportedFrameType = 0;
std::uint32_t ipxDroppedBadLength = 0;

namespace {

// A message on ipxnetQ: the driver buffer by its place in the pool and the
// frame's length, so that only the bytes that arrived are read.
struct IpxnetMsg {
    std::int32_t buffer;
    std::int32_t length;
};
constexpr int kIpxnetQueueDepth = 20;

MsgQId ipxnetQ = 0;
int ipxTaskFired = 0;
TaskId ipxTaskID = 0;

// Reads up to as many bytes as the list holds, so the caller must check the frame length first.
bool eq(const std::uint8_t* p, std::initializer_list<std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes)
        if (*p++ != b)
            return false;
    return true;
}

// The loop suspends the task again if something resumes it, so it never returns to the receive
// loop.
[[noreturn]] void endTask()
{
    for (;;)
        taskSuspend(0);
}

void ipxnetHandleInt()
{
    for (;;) {
        IpxnetMsg msg{};
        if (msgQReceive(ipxnetQ, &msg, sizeof msg, WAIT_FOREVER) != int(sizeof msg)) {
            traceIpx(1, "ipxnetHandleInt: MSGQRECEIVE ERROR\n");
            endTask();
        }
        unsigned char* buffer = bufferAt(msg.buffer);
        if (!buffer)
            continue;
        ipxnetRecv(buffer, msg.length);
        // The packet view points into this buffer, so it goes back only after delivery has
        // returned.
        bufferReturn(buffer);
        ++ipxnetHandleIntCount;
    }
}

} // namespace

IpxFindResult ipxProcessFrameType(const std::uint8_t* frame, int frameLength, int frameType, IpxPacketView* out)
{
    if (frameLength < 14)
        return kIpxUnsupportedFrameType;
    // These two bytes are an EtherType or an 802.3 length. 0x8137 is 33079, above 1500, so an
    // Ethernet II match is never trimmed as padding below.
    unsigned field = ipxGet16(frame + 12);
    bool lengthField = field <= 1500;
    int at = -1;
    switch (frameType) {
    case kIpxEthernetII:
        if (field == 0x8137)
            at = 14;
        break;
    case kIpxEthernet8023:
        if (lengthField && frameLength >= 16 && eq(frame + 14, {0xFF, 0xFF}))
            at = 14;
        break;
    case kIpxEthernet8022:
        if (lengthField && frameLength >= 17 && eq(frame + 14, {0xE0, 0xE0, 0x03}))
            at = 17;
        break;
    default: break;
    }
    if (at < 0)
        return kIpxUnsupportedFrameType;
    // An 802.3 length field says how much of the frame is data: what
    // follows is the padding of a short frame, never part of the packet.
    if (lengthField && int(14 + field) < frameLength)
        frameLength = int(14 + field);
    // The full header must be present before its length field is read. For example, a 60-byte
    // 802.2 frame with length field 37 is trimmed to 51 bytes, leaving 34 after offset 17: an IPX
    // length of 34 passes, 35 is bad.
    if (frameLength - at < kIpxHeaderBytes)
        return kIpxBadLength;
    int length = ipxGet16(frame + at + 2);
    if (length < kIpxHeaderBytes || length > kIpxMaxPacket || length > frameLength - at)
        return kIpxBadLength;
    out->ipx = frame + at;
    out->length = length;
    return kIpxFound;
}

void ipxnetRecv(const std::uint8_t* frame, int frameLength)
{
    IpxPacketView packet;
    switch (ipxProcessFrameType(frame, frameLength, ipxFrameType, &packet)) {
    case kIpxUnsupportedFrameType: ++ipxDroppedDueToUnsupportedFrameType; return;
    case kIpxBadLength:
        ++ipxDroppedBadLength;
        traceIpx(3, "IPXListenHandler: INVALID IPX PACKET LENGTH\n"); // a frame's own fault: detail
        return;
    case kIpxFound: IPXListenHandler(packet); return;
    }
}

void ipxnetIntr(int, unsigned char* buffer, int length)
{
    if (!ipxTaskFired) {
        traceIpx(1, "ipxnetIntr: IPXTASK NOT FIRED\n");
        bufferReturn(buffer);
        return;
    }
    ++ipxnetIntrCount;
    IpxnetMsg msg{bufferIndex(buffer), length};
    // NO_WAIT because an interrupt handler must not block. When the queue is full or the buffer
    // has no pool index, the frame is dropped and its buffer handed back here, as the task will
    // never see it.
    if (msg.buffer < 0 || msgQSend(ipxnetQ, &msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) != 0) {
        traceIpx(1, "ipxnetIntr: CANNOT SEND MSG\n");
        bufferReturn(buffer);
    }
}

int ipxTaskInit()
{
    ipxnetIntrCount = ipxnetHandleIntCount = ipxDroppedDueToUnsupportedFrameType = ipxDroppedBadLength = 0;
    if (bufferInit() != 0) {
        traceIpx(1, "ipxTaskInit: BUFFERINIT FAILED\n");
        return -1;
    }
    // A queue left from an earlier call is reused.
    if (!ipxnetQ)
        ipxnetQ = msgQCreate(kIpxnetQueueDepth, sizeof(IpxnetMsg), MSG_Q_FIFO);
    if (!ipxnetQ) {
        traceIpx(1, "ipxTaskInit: CANNOT CREATE MESSAGE QUEUE\n");
        return -1;
    }
    // Frames arriving between here and the setting of ipxTaskFired go straight back to the pool,
    // also when the spawn fails.
    ipxnetIntrPtr = ipxnetIntr;
    ipxTaskID = taskSpawn("ipxTask", 5, 0x11, 10240, ipxnetHandleInt);
    if (ipxTaskID <= 0) {
        traceIpx(1, "ipxTaskInit: CANNOT SPAWN IPXTASK\n");
        return -1;
    }
    ipxTaskFired = 1;
    eEnableNovell = 1;
    return 0;
}

void ipxnetStat()
{
    bufferStat();
    std::printf("number of packets in ipxnet message queue: %d\n", ipxnetQ ? msgQNumMsgs(ipxnetQ) : 0);
    std::printf("number of packets sent to ipx task: %d\n", int(ipxnetIntrCount));
    std::printf("number of packets processed by ipx task: %d\n", int(ipxnetHandleIntCount));
    std::printf("number of dropped packets due to unsupported frame type: %d\n",
                int(ipxDroppedDueToUnsupportedFrameType));
    std::fflush(stdout);
}

// Only forgets the handles and deletes nothing. The interrupt hook stays set, but with
// ipxTaskFired at 0 it just returns buffers.
void ipxTaskReset()
{
    ipxnetQ = 0;
    ipxTaskFired = 0;
    ipxTaskID = 0;
    ipxnetIntrCount = ipxnetHandleIntCount = ipxDroppedDueToUnsupportedFrameType = ipxDroppedBadLength = 0;
}
