// The EtherTalk link: the receive filter and frame classification, 802.3
// framing with 802.2 and SNAP headers, the address-mapping table, AARP
// requests, responses and probes, and the node address probed for at open.
#include <cstdio>
#include <cstring>

#include "board/bootParams.h"
#include "board/sysStubs.h"
#include "board/zt5netDrv.h"
#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"

// Goes up only in rx_lap2_done, for a bad length on an open port; a frame dropped for its
// destination does not count.
std::uint32_t elap2_length_error = 0;

namespace {

constexpr int kAmtEntries = 64;
constexpr int kAmtAge = 120;
constexpr int kMaxLookups = 8;
constexpr int kProbes = 10;
constexpr int kProbeTicks = 20;
constexpr int kMaxDefended = 256;

// One learned mapping from a network and node pair to a hardware address. The age starts at 120,
// drops by one on each aarp_timer pass and frees the entry at zero.
struct AmtEntry {
    bool used = false;
    std::int32_t age = 0;
    unsigned char hw[6] = {};
    std::uint16_t net = 0;
    std::uint8_t node = 0;
};
AmtEntry AMTSpace[kAmtEntries];

int AARPCount = 0;
// Links the receive side to the probing: rx_aarp2 sets it on a response, and ELAP2AquireAddress
// clears it before each candidate and tests it between probes.
bool aarp2_ack = false;
std::uint32_t randomState = 1;

// The AARP frame, with the driver's two length bytes in front of it.
unsigned char frBuffer[2 + kAarpFrameLength];
// Leaves room for ENETWrite to step back to frame - 2 and stay inside frBuffer. Requests, probes
// and responses share this one buffer, each overwriting the last.
unsigned char* const fr = frBuffer + 2;

int nextRandom()
{
    randomState = randomState * 1103515245u + 12345u;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
}

const unsigned char kZeroHw[6] = {};

bool sameHw(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 6) == 0; }

// The frame needs two writable bytes in front of it for the driver's length, which does not count
// those two bytes. An oversized frame is refused before anything is written.
int ENETWrite(unsigned char* frame, int length)
{
    if (length > kAtMaxFrame)
        return kAtLapLength;
    std::memcpy(frame + 6, MyEtherAddr, 6);
    ATShortCat(frame - 2, static_cast<std::uint16_t>(length));
    appleTransmitPtr(frame - 2, length);
    return 0;
}

void AMTAddAddr(std::uint16_t net, std::uint8_t node, const unsigned char* hw)
{
    if (node < 1 || node > 253)
        return;
    // Prefers the pair's own entry, then a free one, then the one with the least age, refreshed
    // longest ago. Searching for the pair first keeps it from getting two entries. In a full table
    // with ages 90, 15 and 60, the entry at 15 is replaced.
    AmtEntry* slot = nullptr;
    for (AmtEntry& e : AMTSpace)
        if (e.used && e.node == node && e.net == net)
            slot = &e;
    if (!slot)
        for (AmtEntry& e : AMTSpace)
            if (!e.used && !slot)
                slot = &e;
    if (!slot)
        for (AmtEntry& e : AMTSpace)
            if (!slot || e.age < slot->age)
                slot = &e;
    slot->used = true;
    slot->net = net;
    slot->node = node;
    std::memcpy(slot->hw, hw, 6);
    slot->age = kAmtAge;
}

void AMTDeleteAddr(std::uint16_t net, std::uint8_t node)
{
    for (AmtEntry& e : AMTSpace)
        if (e.used && e.node == node && e.net == net)
            e.used = false;
}

void aarp2_build(unsigned char* frame, const unsigned char* to, int function, const unsigned char* targetHw,
                 std::uint16_t targetNet, std::uint8_t targetNode)
{
    AarpPacket a;
    a.function = static_cast<std::uint16_t>(function);
    std::memcpy(a.srcHw, ThePORT->hw, 6);
    // While probing, the port already holds the candidate, so a probe names the same address as
    // source and target.
    a.srcNet = ThePORT->net;
    a.srcNode = ThePORT->node;
    std::memcpy(a.dstHw, targetHw, 6);
    a.dstNet = targetNet;
    a.dstNode = targetNode;
    aarpFrameBuild(frame, to, MyEtherAddr, a);
}

void aarp2_send(std::uint16_t net, std::uint8_t node, int function)
{
    aarp2_build(fr, ThePORT->broadcast, function, kZeroHw, net, node);
    ENETWrite(fr, kAarpFrameLength);
}

void aarp2_respond(const AarpPacket& to)
{
    aarp2_build(fr, to.srcHw, kAarpResponse, to.srcHw, to.srcNet, to.srcNode);
    ENETWrite(fr, kAarpFrameLength);
}

bool isMe(std::uint16_t net, std::uint8_t node)
{
    return node == ThePORT->node && (!(ThePORT->flags & kPortExtended) || net == ThePORT->net);
}

void rx_aarp2(const unsigned char* frame, int length)
{
    AarpPacket a;
    if (!aarpParse(frame, length, &a)) {
        ++atalkDrops.badDatagram;
        return;
    }
    AtalkPort* port = ThePORT;
    switch (a.function) {
    case kAarpRequest:
        // The port is also closed while its address is being probed for, and a mere candidate must
        // not be answered for.
        if (!port->open)
            break;
        AMTAddAddr(a.srcNet, a.srcNode, a.srcHw);
        if (isMe(a.dstNet, a.dstNode))
            aarp2_respond(a);
        break;
    case kAarpResponse:
        // Needs no open port, because the answer to a probe arrives while the port is still
        // closed.
        aarp2_ack = true;
        if (isMe(a.dstNet, a.dstNode))
            AMTAddAddr(a.srcNet, a.srcNode, a.srcHw);
        break;
    case kAarpProbe:
        // A probing station may be about to take this address, so the old mapping can no longer be
        // relied on. If the address is this port's own, the response tells the prober that it is
        // taken.
        AMTDeleteAddr(a.dstNet, a.dstNode);
        if (port->open && isMe(a.dstNet, a.dstNode))
            aarp2_respond(a);
        break;
    default: break;
    }
}

bool PacketForMe(const unsigned char* frame)
{
    // Six zero bytes in the multicast field mean that none is set, so they are not compared with
    // the frame.
    return sameHw(frame, ThePORT->hw) || sameHw(frame, ThePORT->broadcast) ||
           (!sameHw(ThePORT->multicast, kZeroHw) && sameHw(frame, ThePORT->multicast));
}

// The checks of an EtherTalk frame before its datagram goes up.
bool rx_lap2_done(const unsigned char* frame, int length)
{
    AtalkPort* port = ThePORT;
    if (!port->open)
        return false;
    // The low ten bits are the datagram length and the hop count sits above them, so 0x0410 gives
    // 16. A frame too short to hold this word gets length 0 and fails the next test.
    int ddpLength = length >= kLlcEnd + 2 ? (ATShort(frame + kLlcEnd) & 0x3FF) : 0;
    // A longer frame is accepted because Ethernet pads short ones: a 13-byte datagram behind 22
    // header bytes fills only 35 of the minimum 60.
    if (ddpLength < kDdpLongHeader || length < ddpLength + kLlcEnd || length > kAtMaxFrame) {
        ++elap2_length_error;
        // A frame's own fault, counted; told only with the Ethernet's
        // debug switch on (any station can send such frames by the
        // thousand).
        if (zt5netDebug)
            std::printf("rx_lap2_done: LENGTH ERROR %u\n", static_cast<unsigned>(elap2_length_error));
        return false;
    }
    std::uint16_t dstNet = ATShort(frame + kLlcEnd + 4);
    std::uint8_t dstNode = frame[kLlcEnd + 8];
    bool toMe = dstNet == port->net && dstNode == port->node;
    bool broadcast = dstNode == 255 && (dstNet == port->net || dstNet == 0);
    return toMe || broadcast;
}

// Relies on rx_lap2_done having checked the lengths. The first waiting request of type 2 gets the
// datagram and leaves the queue, so a reader must queue a request for each datagram it wants.
void process_frame(const unsigned char* frame)
{
    int ddpLength = ATShort(frame + kLlcEnd) & 0x3FF;
    const unsigned char* ddp = frame + kLlcEnd;
    // For a datagram relayed by a router, frame + 6 holds the router's hardware address, so
    // traffic back to that remote node goes through the router.
    AMTAddAddr(ATShort(ddp + 6), ddp[9], frame + 6);
    AtalkPort* port = ThePORT;
    ReqNode* reader = nullptr;
    for (QLink* l = port->lapReaders.next; l && !reader; l = l->next) {
        ReqNode* n = reinterpret_cast<ReqNode*>(l);
        if (n->req->type == 2)
            reader = n;
    }
    if (!reader) {
        std::printf("FATAL error in process_frame\n");
        return;
    }
    AtalkRequest* block = reader->req;
    dequeue(&reader->link);
    reqNodeFree(reader);
    block->net = ATShort(ddp + 6);
    block->node = ddp[9];
    int result = 0;
    if (block->data) {
        int n = ddpLength;
        // A buffer that is too small gets the front of the datagram: with 300 bytes for a buffer
        // of 100, 100 are copied, length becomes 100 and the result is kAtLapLength.
        if (n > block->length) {
            n = block->length;
            result = kAtLapLength;
        }
        std::memcpy(block->data, ddp, static_cast<std::size_t>(n));
        block->length = static_cast<std::uint16_t>(n);
    } else {
        // Without a buffer the request is pointed into the received frame itself, so the data
        // lasts only as long as that frame's memory.
        block->data = const_cast<unsigned char*>(ddp);
        block->length = static_cast<std::uint16_t>(ddpLength);
    }
    complete(block, result);
}

// Keeps AARPCount in step with the pending queue. It frees the node, so a caller walking the queue
// must have read the next link already.
void completeLookup(ReqNode* node, int result)
{
    AtalkRequest* block = node->req;
    dequeue(&node->link);
    reqNodeFree(node);
    --AARPCount;
    complete(block, result);
}

// Ages the table, then settles the pending lookups. rx_aarp2 completes no lookup itself; an
// address it stores is noticed here on the next pass.
void aarp_timer()
{
    for (AmtEntry& e : AMTSpace)
        if (e.used && --e.age <= 0)
            e.used = false;
    for (QLink* l = ThePORT->aarpPending.next; l;) {
        ReqNode* node = reinterpret_cast<ReqNode*>(l);
        l = l->next;
        AtalkRequest* block = node->req;
        if (const unsigned char* hw = AMTMapNodeid(block->net, block->node)) {
            std::memcpy(block->hw, hw, 6);
            completeLookup(node, 0);
            continue;
        }
        if (--node->countdown > 0)
            continue;
        // The first request counts as a try. With tries 4 and param1 2, repeats fall due on passes
        // 2, 4 and 6, and pass 8 gives up.
        if (node->tries-- != 1) {
            node->countdown = block->param1 < 1 ? 1 : block->param1;
            if (ThePORT->flags & kPortAarpRequests)
                aarp2_send(block->net, block->node, kAarpRequest);
        } else {
            completeLookup(node, kAtAarpGaveUp);
        }
    }
}

// Waits after a probe: one period on the AppleTalk task, else 20 ticks
// with the stack released.
bool probeWait(bool inTask)
{
    if (inTask)
        return atalkServeOnePeriod();
    // Off the task the caller must hold semAtalk. It is held again on return, but the port and
    // table may have changed during the wait.
    semGive(semAtalk);
    taskDelay(kProbeTicks);
    semTake(semAtalk, WAIT_FOREVER);
    return true;
}

} // namespace

void pkint(unsigned char* frame, int length)
{
    if (length < kLlcEnd)
        return;
    AtalkPort* saved = ThePORT;
    // The helpers reach the port through ThePORT, so it is switched for this frame and restored at
    // the end; a return in between would leave the wrong port selected.
    ThePORT = &ELAP2Tab;
    if (PacketForMe(frame)) {
        switch (frameKind(frame, length)) {
        case kFrameEtherTalk:
            if (rx_lap2_done(frame, length))
                ELAP2RxTask(frame, length);
            break;
        case kFrameAarp:
            if (length > kAarpMaxFrame || length < kAarpFrameLength) {
                if (length > kAarpMaxFrame && zt5netDebug)
                    std::printf("AARP DATA TOO BIG\n");
                ++atalkDrops.aarpTooBig;
                break;
            }
            rx_aarp2(frame, length);
            break;
        default: break;
        }
    }
    ThePORT = saved;
}

// Must run before ELAP2Init, which copies MyEtherAddr into the port and probes with it.
int ENETOpen()
{
    usrNetHardwareAddressGet(MyEtherAddr);
    return 0;
}

void ELAP2RxTask(unsigned char* frame, int)
{
    if (frame)
        process_frame(frame);
}

// The headers are built in place, so packet needs 24 writable bytes in front of it: 22 for the
// headers and 2 for ENETWrite. An unmapped address fails at once; resolving it is left to
// aarp_lookup.
int ELAP2Transmit(std::uint16_t net, std::uint8_t node, int, unsigned char* packet, int length)
{
    const unsigned char* hw = AMTMapNodeid(net, node);
    if (!hw)
        return kAtNoHardwareAddress;
    unsigned char* frame = packet - kLlcEnd;
    etherTalkHeaderBuild(frame, hw, MyEtherAddr, length);
    return ENETWrite(frame, length + kLlcEnd);
}

// The result points into the port or the table, so it must be copied before either changes.
// Without the extended flag the node alone selects an entry.
const unsigned char* AMTMapNodeid(std::uint16_t net, std::uint8_t node)
{
    AtalkPort* port = ThePORT;
    bool extended = port->flags & kPortExtended;
    if (net == 0 && node == 255)
        return port->broadcast;
    if (extended && net == 0 && node == 254)
        return port->multicast;
    for (AmtEntry& e : AMTSpace)
        if (e.used && e.node == node && (!extended || e.net == net))
            return e.hw;
    return nullptr;
}

void aarp_lookup(AtalkRequest* block)
{
    if (const unsigned char* hw = AMTMapNodeid(block->net, block->node)) {
        std::memcpy(block->hw, hw, 6);
        complete(block, 0);
        return;
    }
    ReqNode* node = AARPCount > kMaxLookups ? nullptr : reqNodeNew(block);
    if (!node) {
        // No room for another lookup: it ends at once as one that gave up.
        complete(block, kAtAarpGaveUp);
        return;
    }
    node->countdown = block->param1 < 1 ? 1 : block->param1;
    node->tries = block->param2 < 4 ? 4 : block->param2;
    enqueue(&ThePORT->aarpPending, &node->link);
    ++AARPCount;
    if (ThePORT->flags & kPortAarpRequests)
        aarp2_send(block->net, block->node, kAarpRequest);
}

void ENETAddMulti(const unsigned char* address) { std::memcpy(ThePORT->multicast, address, 6); }

// Clears the field only while it still holds this address, so a late removal cannot undo a newer
// setting.
void ENETDelMulti(const unsigned char* address)
{
    if (sameHw(ThePORT->multicast, address))
        std::memset(ThePORT->multicast, 0, 6);
}

// Tries candidates until one stays silent through ten probes, then returns 0 with that address
// left in the port. Off the task, that silence takes 200 ticks.
int ELAP2AquireAddress(std::uint16_t start, std::uint16_t end, std::uint16_t netHint, std::uint8_t nodeHint,
                       bool inTask)
{
    AtalkPort* port = ThePORT;
    if (start == 0 || end == 0 || start == 0xFFFF || end == 0xFFFF || end < start) {
        start = 0xFF00;
        end = 0xFFFE;
    }
    // The periods since start-up are the same on every controller that
    // boots with this one: the station address keeps their choices apart.
    randomState = atalk_timer_tics;
    for (unsigned char b : MyEtherAddr)
        randomState = randomState * 31u + b;
    port->rangeStart = start;
    port->rangeEnd = end;
    int span = end - start + 1;
    std::uint16_t net = netHint ? netHint : static_cast<std::uint16_t>(start + nextRandom() % span);
    int defended = 0;
    for (int n = 0; n < span; ++n) {
        // Also catches a hint outside the range: with a range of 10 to 20, a hint of 30 starts at
        // 10.
        if (net < start || net > end)
            net = start;
        int node = nodeHint ? nodeHint : nextRandom() % 256;
        for (int k = 0; k < 256; ++k, ++node) {
            // Keeps candidates within 1 to 253: a hint of 252 leads to 252, 253, 1, 2 and so on.
            if (node == 0 || node >= 254)
                node = 1;
            // Stored before the first probe, because aarp2_send takes the sender's address from
            // the port.
            port->net = net;
            port->node = static_cast<std::uint8_t>(node);
            aarp2_ack = false;
            for (int p = 0; p < kProbes && !aarp2_ack; ++p) {
                aarp2_send(net, static_cast<std::uint8_t>(node), kAarpProbe);
                if (!probeWait(inTask))
                    return kAtNoHardwareAddress;
            }
            if (!aarp2_ack)
                return 0;
            // Every address defended: give up rather than hold the port
            // for the whole range.
            if (++defended >= kMaxDefended)
                goto none;
        }
        ++net;
    }
none:
    std::printf("ELAP2AquireAddress: Couldn't aquire LAP address\n");
    return kAtNoHardwareAddress;
}

int ELAP2Init(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    if (port->open)
        return 0;
    for (AmtEntry& e : AMTSpace)
        e.used = false;
    std::memset(port->lapTypes, 0, sizeof port->lapTypes);
    port->lapReaders.next = nullptr;
    // Must come before the probing: the probes carry this address, and PacketForMe needs it to
    // accept the replies.
    std::memcpy(port->hw, MyEtherAddr, 6);
    ELAP2AquireAddress(0xFF00, 0xFFFE, block->net, block->node, false);
    proto_config |= 0x4802;
    port->open = 1;
    return 0;
}

void ELAP2Periodic()
{
    AtalkPort* port = ThePORT;
    // The network has fallen outside the range, so a new address is probed for, starting with the
    // old node. The port stays closed meanwhile, and arriving datagrams are dropped.
    if (port->net < port->rangeStart || port->net > port->rangeEnd) {
        port->open = 0;
        ELAP2AquireAddress(port->rangeStart, port->rangeEnd, 0, port->node, true);
        port->open = 1;
        zip_get_net_info();
    }
    aarp_timer();
}

void ELAP2Kill(AtalkRequest* block)
{
    ThePORT->open = 0;
    std::memset(ThePORT->lapTypes, 0, sizeof ThePORT->lapTypes);
    ThePORT->lapReaders.next = nullptr;
    complete(block, 0);
}

// Clears whole entries, where ELAP2Init only marks them unused.
void elapLoadReset()
{
    for (AmtEntry& e : AMTSpace)
        e = AmtEntry{};
    AARPCount = 0;
    aarp2_ack = false;
}
