/*
 * Carries IPX datagrams over Ethernet for callers that describe each operation in an ECB. A caller
 * opens a socket, receives its index in NsocketTable and puts that index in its ECBs; the table's
 * lists hold pointers to posted listens and timers, while the ECBs stay the caller's. A send is
 * built in one shared frame buffer and handed over before the call returns. An arriving packet
 * goes through IPXListenHandler, which finds the socket, takes a listen off its list, fills the
 * fragments and signals the caller. IPXInitialize has to run first: it creates the semaphore
 * behind lock() and starts the task side.
 */
#include "net/netware/ipx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#include "board/bootParams.h"
#include "board/sysStubs.h"
#include "net/netware/nwTrace.h"

// Zero until IPXSetInternetworkAddress supplies a number, and zero again after a change of frame
// type. It goes out as the source network and is what an incoming broadcast is checked against.
std::uint8_t myNetwork[4] = {};
std::uint8_t myNode[6] = {};
const std::uint8_t myBroadcastAddr[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
int ipxFrameType = kIpxEthernet8023;
// Clock ticks per second; IPXInitialize replaces the 100 with the system's rate.
int ipxTickRate = 100;
int IPXInitialized = 0;

namespace {

// Dynamic numbers run from 0x4000 to 0x4FFF, 4096 in all. The counter only goes up, so closing a
// socket does not make its number available again.
constexpr unsigned kFirstDynamicSocket = 0x4000;
constexpr unsigned kPastDynamicSockets = 0x5000;

// One open socket. Its position in the table is what ECB::socket holds; number is the socket
// number on the wire, high byte first, and FF FF while the entry is closed.
struct SocketEntry {
    std::list<ECB*> timers;  // newest first
    std::list<ECB*> listens; // newest first
    std::int32_t open = 0;
    std::uint8_t number[2] = {0xFF, 0xFF};
};

SocketEntry NsocketTable[kIpxSockets];
unsigned ipxSocketCount = kFirstDynamicSocket;
SemId semIpx = 0;
// Two bytes of frame length, then the frame. There is one buffer for all senders, so it is filled
// and transmitted under the lock.
std::uint8_t myEtherPacket[kIpxFrameBytes];
SpxReceiver spxReceiver = nullptr;

// Does nothing until IPXInitialize has created the semaphore.
void lock()
{
    if (semIpx)
        semTake(semIpx, WAIT_FOREVER);
}
void unlock()
{
    if (semIpx)
        semGive(semIpx);
}

// Ends a send or a refused request. The ECB is marked free before its service routine runs, so the
// routine finds it reusable. The semaphore is not given: a caller learns of a refusal from the
// return value or the completion code, not by waiting.
void finish(ECB* ecb, std::uint8_t completion, std::int32_t status)
{
    ecb->completionCode = completion;
    ecb->status = status;
    ecb->inUseFlag = kEcbFree;
    if (ecb->eventServiceRoutine)
        ecb->eventServiceRoutine(ecb);
}

// The result tells the caller whether the ECB was on this list, which is how IPXCancelEvent tells
// a timer from a listen.
bool removeFrom(std::list<ECB*>& list, ECB* ecb)
{
    auto it = std::find(list.begin(), list.end(), ecb);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

// Deletes a scheduled event's timer: 0xFC, or 0xF9 when it cannot be.
std::uint8_t stopTimer(ECB* ecb)
{
    std::uint8_t code = 0xFC;
    // Evaluated left to right: without a timer nothing is called, and a watchdog that cannot be
    // cancelled is not deleted.
    if (!ecb->timerId || wdCancel(ecb->timerId) != 0 || wdDelete(ecb->timerId) != 0)
        code = 0xF9;
    ecb->timerId = 0;
    return code;
}

} // namespace

void ipxLock() { lock(); }
void ipxUnlock() { unlock(); }
void ipxSetSpxReceiver(SpxReceiver receiver) { spxReceiver = receiver; }

int IPXInitialize()
{
    if (IPXInitialized) {
        traceIpx(2, "IPXInitialize: ALREADY INSTALLED\n");
        return 0;
    }
    for (SocketEntry& e : NsocketTable) {
        e.timers.clear();
        e.listens.clear();
        e.open = 0;
        e.number[0] = e.number[1] = 0xFF;
    }
    // Kept if an earlier attempt already made it. It must exist before ipxTaskInit, because
    // delivery takes the lock.
    if (!semIpx)
        semIpx = semMCreate(SEM_Q_PRIORITY);
    usrNetHardwareAddressGet(myNode);
    for (std::uint8_t b : myNode)
        std::printf("%x ", b);
    std::printf("\n");
    std::fflush(stdout);
    std::memset(myNetwork, 0, sizeof myNetwork);
    std::memset(myEtherPacket, 0, sizeof myEtherPacket);
    ipxSocketCount = kFirstDynamicSocket;
    ipxTickRate = sysClkRateGet();
    // On failure IPXInitialized stays 0, so a later call goes through the whole setup again.
    if (ipxTaskInit() != 0) {
        traceIpx(1, "IPXInitialize: NOT SUCCESSFUL\n");
        return 0xF0;
    }
    IPXInitialized = 1;
    return 0;
}

// number is both input and output. It comes in as a socket number, high byte first, or 00 00 to
// have one assigned, and goes out as the table index: opening 04 53 into the third slot returns 00
// 02. IPXGetExternalSocketNumber gives the wire number back. On 0xFF (already open) and 0xFE (no
// slot or no number left) it is unchanged.
int IPXOpenSocket(std::uint8_t number[2], int)
{
    bool dynamic = number[0] == 0 && number[1] == 0;
    lock();
    if (!dynamic) {
        for (const SocketEntry& e : NsocketTable)
            if (e.open && std::memcmp(e.number, number, 2) == 0) {
                unlock();
                traceIpx(1, "IPXOpenSocket: SOCKET ALREADY OPEN\n");
                return 0xFF;
            }
    }
    // The lowest closed slot is taken, so an index is reused after a close and an old copy of it
    // may then name another socket.
    int index = 0;
    while (index < kIpxSockets && NsocketTable[index].open)
        ++index;
    if (index == kIpxSockets) {
        unlock();
        traceIpx(1, "IPXOpenSocket: SOCKET TABLE FULL\n");
        return 0xFE;
    }
    SocketEntry& e = NsocketTable[index];
    if (dynamic) {
        if (ipxSocketCount >= kPastDynamicSockets) {
            unlock();
            traceIpx(1, "IPXOpenSocket: OUT OF SOCKET NUMBERS\n");
            return 0xFE;
        }
        ipxPut16(e.number, ipxSocketCount++);
    } else {
        std::memcpy(e.number, number, 2);
    }
    e.open = 1;
    unlock();
    ipxPut16(number, unsigned(index));
    return 0;
}

// Ends what is still posted on the socket. Neither service routines nor semaphores are triggered,
// so a task waiting on a listen's semaphore sleeps until its own timeout. Afterwards the socket's
// lists no longer point to the ECBs, and the caller may free them.
void IPXCloseSocket(int index)
{
    if (index < 0 || index >= kIpxSockets) {
        traceIpx(1, "IPXCloseSocket: BAD SOCKET %d\n", index);
        return;
    }
    lock();
    SocketEntry& e = NsocketTable[index];
    if (!e.open) {
        unlock();
        traceIpx(2, "IPXCloseSocket: SOCKET NOT OPEN\n");
        return;
    }
    for (ECB* ecb : e.timers) {
        // 0xFC when the watchdog was stopped, 0xF9 when it could not be.
        ecb->completionCode = stopTimer(ecb);
        ecb->inUseFlag = kEcbFree;
    }
    for (ECB* ecb : e.listens) {
        ecb->inUseFlag = kEcbFree;
        ecb->completionCode = 0xFC;
    }
    e.timers.clear();
    e.listens.clear();
    e.open = 0;
    e.number[0] = e.number[1] = 0xFF;
    unlock();
}

namespace {

// The checks a listen and a scheduled event share; false fails the ECB.
bool requestUsable(ECB* ecb, const char* who)
{
    if (ecb->socket >= kIpxSockets || ecb->fragmentCount < 1 || ecb->fragmentCount > 2) {
        traceIpx(1, "%s: INCORRECT PARAMETERS\n", who);
        finish(ecb, 1, -126);
        return false;
    }
    if (ecb->inUseFlag != kEcbFree) {
        traceIpx(1, "%s: ECB NOT AVAILABLE FOR USE\n", who);
        finish(ecb, 1, -126);
        return false;
    }
    return true;
}

} // namespace

// Posts a listen and, if the ECB has a semaphore, waits up to timeout ticks for it. Returns -1
// when refused, 0 when the semaphore was given or there is none to wait on, and 2 when the time
// ran out. A timeout of 0 therefore posts without waiting and normally returns 2.
int IPXListenForPacket(ECB* ecb, int timeout)
{
    if (!ecb) {
        traceIpx(1, "IPXListenForPacket: NULL ECB\n");
        return -1;
    }
    if (timeout == WAIT_FOREVER) {
        traceIpx(1, "IPXListenPacket: WAIT_FOREVER NOT ALLOWED\n");
        finish(ecb, 1, -126);
        return -1;
    }
    if (ecb->socket >= kIpxSockets || ecb->fragmentCount < 1 || ecb->fragmentCount > 2) {
        traceIpx(1, "IPXListenPacket: INCORRECT PARAMETERS\n");
        finish(ecb, 1, -126);
        return -1;
    }
    if (ecb->inUseFlag != kEcbFree) {
        traceIpx(1, "IPXListenForPacket: ECB NOT AVAILABLE FOR USE\n");
        finish(ecb, 1, -126);
        return -1;
    }
    ecb->inUseFlag = kEcbListening;
    ecb->status = 21;
    lock();
    NsocketTable[ecb->socket].listens.push_front(ecb);
    unlock();
    // A timeout does not withdraw the listen: the ECB stays on the list and a later packet still
    // fills it. It must be cancelled, or its socket closed, before its memory goes away.
    if (ecb->semaphore && semTake(ecb->semaphore, timeout) != 0) {
        traceIpx(3, "IPXListenForPacket: Timeout error taking semaphore. TimeOut = %d.\n", timeout);
        return 2;
    }
    if (ecb->semaphore) {
        ecb->completionCode = 0;
        ecb->inUseFlag = kEcbFree;
    }
    return 0;
}

namespace {

// The Ethernet header for an IPX packet of `ipxLength` bytes; the bytes it
// takes (the IPX header follows), and the frame's length in `frameLength`.
int putEthernetHeader(std::uint8_t* eth, const std::uint8_t* destination, int ipxLength, int* frameLength)
{
    std::memcpy(eth, destination, 6);
    std::memcpy(eth + 6, myNode, 6);
    // Rounds up to an even length: 41 gives 42, 40 stays 40. Only the Ethernet II and raw 802.3
    // cases use it.
    int even = (ipxLength + 1) & ~1;
    switch (ipxFrameType) {
    // The field after the addresses is the EtherType of IPX, not a length.
    case kIpxEthernetII:
        ipxPut16(eth + 12, 0x8137);
        *frameLength = 14 + even;
        return 14;
    // The length field counts the three LLC bytes as well: 40 bytes of IPX give 43, in a frame of
    // 57.
    case kIpxEthernet8022:
        ipxPut16(eth + 12, unsigned(ipxLength + 3));
        eth[14] = 0xE0;
        eth[15] = 0xE0;
        eth[16] = 0x03;
        *frameLength = 17 + ipxLength;
        return 17;
    // Eight bytes of LLC and SNAP header, ending in the IPX EtherType, come between the length and
    // the packet, hence 14 + 8 = 22.
    case kIpxEthernetSnap: {
        ipxPut16(eth + 12, unsigned(ipxLength + 8));
        const std::uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x37};
        std::memcpy(eth + 14, snap, 8);
        *frameLength = 22 + ipxLength;
        return 22;
    }
    // Raw 802.3: the IPX header follows the length field directly, and its FF FF checksum is what
    // marks the frame as IPX.
    default:
        ipxPut16(eth + 12, unsigned(even));
        *frameLength = 14 + even;
        return 14;
    }
}

} // namespace

// Finishes before it returns, so the caller can read completionCode at once; 0 means the frame was
// handed to ipxTransmitPtr, not that it arrived. The first fragment must start with a 30-byte IPX
// header, of which only the packet type and the destination are used.
void IPXSendPacket(ECB* ecb)
{
    ecb->status = 22;
    if (ecb->socket >= kIpxSockets || ecb->fragmentCount < 1 || ecb->fragmentCount > 2) {
        traceIpx(1, "IPXSendPacket: BAD PARAMETERS\n");
        finish(ecb, 0xFD, -126);
        return;
    }
    ecb->inUseFlag = kEcbSending;
    lock();
    const SocketEntry& e = NsocketTable[ecb->socket];
    if (!e.open) {
        unlock();
        traceIpx(1, "IPXSendPacket: SOCKET CLOSED\n");
        finish(ecb, 0xFD, -16);
        return;
    }
    // A negative size counts as 0, and the copy of the second fragment below skips it too.
    int total = 0;
    for (int i = 0; i < ecb->fragmentCount; ++i)
        total += std::max(0, int(ecb->fragment[i].size));
    const auto* f0 = static_cast<const std::uint8_t*>(ecb->fragment[0].address);
    // Type 5 is SPX. When it comes in two fragments, the first must be exactly the SPX header, as
    // IPXListenHandler splits it on arrival. f0 is tested before its type byte is read.
    bool spxPair = ecb->fragmentCount == 2 && f0 && ecb->fragment[0].size >= kIpxHeaderBytes && f0[5] == 5;
    // These limits keep the copies below inside the frame buffer, and a first fragment of at least
    // 30 bytes keeps head from going negative.
    if (!f0 || ecb->fragment[0].size < kIpxHeaderBytes || total > kIpxMaxSend ||
        (ecb->fragmentCount == 2 && !ecb->fragment[1].address && ecb->fragment[1].size > 0) ||
        (spxPair && ecb->fragment[0].size != kSpxHeaderBytes)) {
        unlock();
        traceIpx(1, "IPXSendPacket: BAD_PACKET. Line: %d\n", __LINE__);
        finish(ecb, 0xFD, -2);
        return;
    }
    int frameLength = 0;
    std::uint8_t* eth = myEtherPacket + 2;
    std::uint8_t* ipx = eth + putEthernetHeader(eth, ecb->immediateAddress, total, &frameLength);
    // FF FF stands for no checksum. Source network, node and socket are likewise written here,
    // whatever the caller's header holds.
    ipxPut16(ipx, 0xFFFF);
    ipxPut16(ipx + 2, unsigned(total));
    ipx[4] = 0;
    // 1 byte of type, 4 of network, 6 of node and 2 of socket, offsets 5 to 17.
    std::memcpy(ipx + 5, f0 + 5, 13); // packet type, destination
    std::memcpy(ipx + 18, myNetwork, 4);
    std::memcpy(ipx + 22, myNode, 6);
    std::memcpy(ipx + 28, e.number, 2);
    std::uint8_t* data = ipx + kIpxHeaderBytes;
    int head = ecb->fragment[0].size - kIpxHeaderBytes; // SPX's 12 bytes, or the data of a single fragment
    std::memcpy(data, f0 + kIpxHeaderBytes, std::size_t(head));
    if (ecb->fragmentCount == 2 && ecb->fragment[1].size > 0)
        std::memcpy(data + head, ecb->fragment[1].address, std::size_t(ecb->fragment[1].size));
    // Pad bytes of an even length go out as zeros.
    std::uint8_t* end = ipx + total;
    // At most one byte: a 41-byte packet in an Ethernet II frame of 56 ends at byte 55. The buffer
    // still holds the previous frame, whose data would otherwise go out there.
    std::memset(end, 0, std::size_t(eth + frameLength - end));
    ipxPut16(myEtherPacket, unsigned(frameLength));
    ipxTransmitPtr(myEtherPacket, frameLength + 2);
    unlock();
    // Called after the unlock, so the service routine does not run with the lock held.
    finish(ecb, 0, 0);
}

// Returns 0xFC when the event was withdrawn, 0xF9 when it cannot be cancelled, and 0xFF when it
// was on neither list. A withdrawn ECB is marked free, but its service routine and semaphore are
// left alone.
int IPXCancelEvent(ECB* ecb)
{
    if (!ecb || ecb->socket >= kIpxSockets)
        return 0xF9;
    if (ecb->inUseFlag != kEcbTimer && ecb->inUseFlag != kEcbListening) {
        traceIpx(1, "IPXCancelEvent: CAN ONLY CANCEL TIMERS AND LISTENS\n");
        return 0xF9;
    }
    lock();
    SocketEntry& e = NsocketTable[ecb->socket];
    if (removeFrom(e.timers, ecb)) {
        ecb->completionCode = stopTimer(ecb);
        ecb->inUseFlag = kEcbFree;
    } else if (removeFrom(e.listens, ecb)) {
        ecb->completionCode = 0xFC;
        ecb->inUseFlag = kEcbFree;
    } else {
        // The flag was read before the lock was taken, so the event may have fired or been
        // delivered in between.
        ecb->completionCode = 0xFF;
    }
    unlock();
    return ecb->completionCode;
}

// Runs the ECB's service routine once, after delayTicks clock ticks, and then gives its semaphore
// if it has one. There is no return value.
void IPXScheduleIPXEvent(int delayTicks, ECB* ecb)
{
    if (!ecb || !requestUsable(ecb, "IPXScheduleIPXEvent"))
        return;
    ecb->inUseFlag = kEcbTimer;
    WdogId timer = wdCreate();
    if (!timer) {
        ecb->inUseFlag = kEcbFree;
        return;
    }
    // The timer ID and the list entry are in place before wdStart, so the handler finds the ECB
    // listed however soon it fires.
    ecb->timerId = timer;
    lock();
    NsocketTable[ecb->socket].timers.push_front(ecb);
    unlock();
    int index = ecb->socket;
    int started = wdStart(timer, delayTicks, [ecb, index] {
        // IPXEventHandler, at interrupt level.
        removeFrom(NsocketTable[index].timers, ecb);
        if (ecb->eventServiceRoutine)
            ecb->eventServiceRoutine(ecb);
        ecb->inUseFlag = kEcbFree;
        if (ecb->semaphore)
            semGive(ecb->semaphore);
    });
    // Undoes the posting. The service routine is not called and completionCode is not set.
    if (started != 0) {
        lock();
        removeFrom(NsocketTable[index].timers, ecb);
        unlock();
        wdDelete(timer);
        ecb->timerId = 0;
        ecb->inUseFlag = kEcbFree;
    }
}

// Asks by RIP broadcast which node leads to a network: 0 with the node to send to and the route's
// ticks, 0xFA after about five seconds without an answer or when the socket cannot be opened. It
// uses the fixed RIP socket, so it fails while that socket is already open.
int IPXGetLocalTarget(const std::uint8_t network[4], std::uint8_t immediate[6], int* ticks)
{
    constexpr unsigned kRipSocket = 0x0453;
    // 30 bytes of IPX header, 2 of operation, and one entry of network 4, hops 2 and ticks 2.
    constexpr int kRipBytes = 40;
    std::uint8_t socket[2];
    ipxPut16(socket, kRipSocket);
    if (IPXOpenSocket(socket, 0) != 0)
        return 0xFA;
    int index = ipxGet16(socket);
    struct Rip {
        std::uint8_t request[kRipBytes] = {};
        std::uint8_t reply[kRipBytes] = {};
        ECB send, listen;
    };
    auto* r = new Rip;
    std::uint8_t* q = r->request;
    ipxPut16(q, 0xFFFF);
    ipxPut16(q + 2, kRipBytes);
    q[5] = 1;
    // The destination network at q + 6 stays zero, which means the local one.
    std::memset(q + 10, 0xFF, 6);
    ipxPut16(q + 16, kRipSocket);
    std::memcpy(q + 18, myNetwork, 4);
    std::memcpy(q + 22, myNode, 6);
    ipxPut16(q + 28, kRipSocket);
    // Operation 1 is a request; the answer carries 2.
    ipxPut16(q + 30, 1);
    std::memcpy(q + 32, network, 4);
    ipxPut16(q + 36, 0xFFFF);
    ipxPut16(q + 38, 0xFFFF);

    r->send.socket = r->listen.socket = std::uint16_t(index);
    r->send.fragmentCount = r->listen.fragmentCount = 1;
    r->send.fragment[0] = {r->request, kRipBytes};
    r->listen.fragment[0] = {r->reply, kRipBytes};
    std::memcpy(r->send.immediateAddress, myBroadcastAddr, 6);
    r->listen.semaphore = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int result = 0xFA;
    // At 100 ticks a second this is 500 ticks for the whole exchange, not for each packet.
    std::uint32_t deadline = tickGet() + std::uint32_t(5 * ipxTickRate);
    // IPXWaitForPacket takes a free ECB with code 0 as a delivery, so the code must not be 0 when
    // the listen is posted.
    r->listen.completionCode = 1;
    // Posted before the request is sent, so that a quick reply finds a listen.
    IPXListenForPacket(&r->listen, 0);
    r->send.completionCode = 1;
    IPXSendPacket(&r->send);
    if (r->send.completionCode == 0) {
        for (;;) {
            // The signed difference stays right when the tick counter wraps: deadline 5 and now
            // 0xFFFFFFFB leave 10.
            int left = int(deadline - tickGet());
            if (!IPXWaitForPacket(&r->listen, left > 0 ? left : 0)) {
                traceIpx(1, "IPXGetLocalTarget: Timed out waiting for RIP reply.\n");
                break;
            }
            // Only a RIP response about the network asked for is a route.
            const std::uint8_t* a = r->reply;
            if (r->listen.receivedLength >= kRipBytes && ipxGet16(a + 30) == 2 && std::memcmp(a + 32, network, 4) == 0) {
                std::memcpy(immediate, r->listen.immediateAddress, 6);
                *ticks = ipxGet16(a + 38);
                result = 0;
                break;
            }
            // The delivery took the listen off the list, so it is posted again for the remaining
            // time.
            std::memset(r->reply, 0, sizeof r->reply);
            r->listen.completionCode = 1;
            IPXListenForPacket(&r->listen, 0);
        }
    }
    // Closing comes first: the listen may still be posted, and the socket's list would keep a
    // pointer into the block deleted below.
    IPXCloseSocket(index);
    semDelete(r->listen.semaphore);
    delete r;
    return result;
}

// Waits for a listen that is already posted. False leaves it posted, and the caller may wait
// again. With ticks of 0 it only looks.
bool IPXWaitForPacket(ECB* ecb, int ticks)
{
    // IPXListenHandler frees the flag before the service routine and sets the code to 0 after it,
    // so both together mean that delivery is complete.
    auto delivered = [ecb] { return ecb->inUseFlag == kEcbFree && ecb->completionCode == 0; };
    if (!delivered() && ticks > 0)
        semTake(ecb->semaphore, ticks);
    if (!delivered())
        return false;
    // The give that came with this packet must not complete the listen
    // posted next.
    semTake(ecb->semaphore, NO_WAIT);
    return true;
}

// The 12-byte address form: network, node, and a socket left at zero for the caller to fill in.
void IPXGetInternetworkAddress(std::uint8_t out[12])
{
    std::memcpy(out, myNetwork, 4);
    std::memcpy(out + 4, myNode, 6);
    out[10] = out[11] = 0;
}

void IPXSetInternetworkAddress(const std::uint8_t in[10])
{
    std::memcpy(myNetwork, in, 4);
    std::memcpy(myNode, in + 4, 6);
}

void IPXSetFrameType(int type)
{
    if (type < 0 || type >= 4) {
        traceIpx(1, "IPXSetFrameType: Bad frame type: %d. Ignored.\n", type);
        return;
    }
    // A network number belongs to one framing on the cable, so a change makes the old one
    // meaningless. Setting the current type again keeps it.
    if (type != ipxFrameType) {
        ipxFrameType = type;
        std::memset(myNetwork, 0, sizeof myNetwork);
        traceIpx(2, "IPXSetFrameType: New frame type: %d.\n", type);
    }
}

int IPXGetFrameType() { return ipxFrameType; }
int IPXGetTickRate() { return ipxTickRate; }
std::uint32_t IPXGetIntervalMarker() { return tickGet(); }

// The inverse of the index that IPXOpenSocket returns. A closed slot gives FF FF with result 0.
int IPXGetExternalSocketNumber(int index, std::uint8_t out[2])
{
    if (index < 0 || index >= kIpxSockets)
        return -1;
    std::memcpy(out, NsocketTable[index].number, 2);
    return 0;
}

int CIPXCheckForSocket(const std::uint8_t number[2])
{
    for (const SocketEntry& e : NsocketTable)
        if (e.open && std::memcmp(e.number, number, 2) == 0)
            return 0;
    return -16;
}

// Takes the newest listen off the socket and hands it over, or returns null when there is none.
// The ECB still reads as listening, so the caller has to complete it. No lock is taken here;
// callers running beside other tasks need ipxLock around it.
ECB* CIPXGetECB(const std::uint8_t number[2])
{
    for (SocketEntry& e : NsocketTable)
        if (e.open && std::memcmp(e.number, number, 2) == 0) {
            if (e.listens.empty())
                return nullptr;
            ECB* ecb = e.listens.front();
            e.listens.pop_front();
            return ecb;
        }
    return nullptr;
}

void IPXRelinquishControl() {}
void IPXDisconnectFromTarget(const std::uint8_t*) {}
void* IPXGetDataAddress(void* address) { return address; }

void dDumpEcb(const ECB* ecb)
{
    std::printf("link %p status %d esr %p sem %d inUse 0x%02x completion 0x%02x socket %u\n", ecb->link,
                int(ecb->status), reinterpret_cast<void*>(ecb->eventServiceRoutine), int(ecb->semaphore),
                ecb->inUseFlag, ecb->completionCode, ecb->socket);
    std::printf("immediate %02x%02x%02x%02x%02x%02x received %d fragments %d", ecb->immediateAddress[0],
                ecb->immediateAddress[1], ecb->immediateAddress[2], ecb->immediateAddress[3],
                ecb->immediateAddress[4], ecb->immediateAddress[5], int(ecb->receivedLength),
                int(ecb->fragmentCount));
    for (int i = 0; i < 2; ++i)
        std::printf(" {%p, %d}", ecb->fragment[i].address, int(ecb->fragment[i].size));
    std::printf("\n");
    std::fflush(stdout);
}

// ---- Delivery (in "ipxTask") ---------------------------------------------

void IPXListenHandler(const IpxPacketView& packet)
{
    const std::uint8_t* h = packet.ipx;
    // Our own node is accepted whatever the destination network, but a broadcast only when it
    // names our network.
    bool toMe = std::memcmp(h + 10, myNode, 6) == 0;
    bool broadcast = std::memcmp(h + 10, myBroadcastAddr, 6) == 0 && std::memcmp(h + 6, myNetwork, 4) == 0;
    if (!toMe && !broadcast)
        return;
    int type = h[5];
    // The types let through are 0 unspecified, 1 RIP, 4 packet exchange, 5 SPX and 17 NCP.
    if (type != 0 && type != 1 && type != 4 && type != 5 && type != 17) {
        traceIpx(3, "IPXListenHandler: UNKNOWN PACKET\n");
        return;
    }
    if (type == 5 && packet.length < kSpxHeaderBytes) {
        traceIpx(3, "IPXListenHandler: INVALID SPX PACKET LENGTH\n");
        return;
    }
    lock();
    SocketEntry* e = nullptr;
    for (SocketEntry& s : NsocketTable)
        if (std::memcmp(s.number, h + 16, 2) == 0) {
            e = &s;
            break;
        }
    if (!e) {
        unlock();
        traceIpx(3, "IPXListenHandler: NO SOCKET LISTENING\n");
        return;
    }
    // SPX is offered to its receiver first, with the lock held. True means the packet was taken;
    // on false it goes to an ordinary listen.
    if (type == 5 && spxReceiver && spxReceiver(packet, int(e - NsocketTable))) {
        unlock();
        return;
    }
    if (e->listens.empty()) {
        unlock();
        traceIpx(3, "IPXListenHandler: NO POSTED LISTENS\n");
        return;
    }
    ECB* ecb = e->listens.front();
    if (!e->open) {
        e->listens.pop_front();
        unlock();
        ecb->completionCode = 0xFF;
        ecb->status = -16;
        if (ecb->semaphore)
            semGive(ecb->semaphore);
        traceIpx(1, "IPXListenHandler: SOCKET NOT OPEN\n");
        return;
    }
    e->listens.pop_front();
    // From here the ECB is on no list and IPXCancelEvent refuses it with 0xF9, so the copying can
    // go on without the lock.
    ecb->inUseFlag = kEcbDelivering;
    ecb->status = 20;
    unlock();

    // The packet's full length, even when the fragments below hold less of it.
    ecb->receivedLength = packet.length;
    // The node comes from the packet's IPX source address, not from the Ethernet header.
    std::memcpy(ecb->immediateAddress, h + 22, 6);
    auto put = [](EcbFragment& f, const std::uint8_t* from, int n) {
        int take = std::min(n, std::max(0, int(f.size)));
        if (take < n)
            traceIpx(3, "IPXListenHandler: fragmentDesc size too small\n");
        if (take > 0 && f.address)
            std::memcpy(f.address, from, std::size_t(take));
    };
    if (ecb->fragmentCount == 1) {
        put(ecb->fragment[0], h, packet.length);
    } else {
        // The first fragment gets the header alone: 100 bytes split into 30 and 70, or 42 and 58
        // for SPX. A single fragment receives header and data together.
        int head = std::min(packet.length, type == 5 ? kSpxHeaderBytes : kIpxHeaderBytes);
        put(ecb->fragment[0], h, head);
        put(ecb->fragment[1], h + head, packet.length - head);
    }
    ecb->inUseFlag = kEcbFree;
    if (ecb->eventServiceRoutine)
        ecb->eventServiceRoutine(ecb);
    ecb->completionCode = 0;
    ecb->status = 0;
    // Given last, so that a woken task finds the fragments and codes already set.
    if (ecb->semaphore)
        semGive(ecb->semaphore);
}

void IPXUnload()
{
    // Closing first stops the watchdogs and completes the posted ECBs; ipxReset alone would just
    // forget them.
    for (int i = 0; i < kIpxSockets; ++i)
        IPXCloseSocket(i);
    ipxReset();
}

// Returns the module to its load-time state without touching the ECBs or timers still listed. The
// SPX receiver is dropped too and has to be set again after the next IPXInitialize.
void ipxReset()
{
    for (SocketEntry& e : NsocketTable) {
        e.timers.clear();
        e.listens.clear();
        e.open = 0;
        e.number[0] = e.number[1] = 0xFF;
    }
    semIpx = 0;
    spxReceiver = nullptr;
    IPXInitialized = 0;
    ipxFrameType = kIpxEthernet8023;
    ipxSocketCount = kFirstDynamicSocket;
    std::memset(myNetwork, 0, sizeof myNetwork);
    std::memset(myNode, 0, sizeof myNode);
    ipxTaskReset();
}
