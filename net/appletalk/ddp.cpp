// The network layer: link-access types, DDP sockets, transmission with the
// choice of next hop, reception and delivery to socket readers, the routing
// cache, RTMP as an end node, ZIP (the node's zone and its multicast
// address) and the echo responder.
#include <cstdio>
#include <cstring>
#include <new>

#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"

namespace {

// Received frames come to rx_ddpx, which checks them and has deliver complete the first reader
// waiting on the destination socket; a reader serves one datagram, so rtmp_stub, rx_echo and
// rx_zip post theirs again at the end. RTMP data sets the router and network that tx_ddp uses to
// pick the next hop, and prompts the ZIP query whose reply sets zone and multicast address. Zone
// lists are fetched through ATP, one request per batch. Outgoing packets share LAPTxBuf, so a
// packet must be built and sent before the next is begun. init_ddp comes before opening sockets,
// as it clears the socket flags.
constexpr int kRtmpSocket = 1;
constexpr int kNbpSocket = 2;
constexpr int kEchoSocket = 4;
constexpr int kZipSocket = 6;
constexpr int kRouteAge = 100;
// Calls of rtmp_timer without word from a router before it is forgotten.
constexpr int kRouterAge = 100;
constexpr int kRtmpRequestAge = 24;
constexpr std::uint8_t kDdpRtmpData = 1;
constexpr std::uint8_t kDdpEcho = 4;
constexpr std::uint8_t kDdpRtmpRequest = 5;
constexpr std::uint8_t kDdpZip = 6;
constexpr int kTxBufferSize = kTxDataOffset + kAtMaxData;

// Leaves room in front of the payload for the headers, so a packet is built in place from its data
// outwards.
unsigned char txBuffer[kTxBufferSize];

// These sockets belong to the stack, and ddp_close_socket refuses to close them.
bool internalSocket(int s) { return s == kRtmpSocket || s == kNbpSocket || s == kEchoSocket || s == kZipSocket; }

// A reader of a socket of the stack's own: the datagram comes as a pointer
// into the frame.
void postRead(AtalkRequest* block, std::uint8_t socket, AtalkCompletion done)
{
    *block = AtalkRequest{};
    block->localSocket = socket;
    block->completion = done;
    // A value above zero means pending; ddp_read overwrites it with an error if the read cannot be
    // queued, which init_zip tests for.
    block->result = 1;
    ddp_read(block);
}

void ddpOpen(int socket) { SetFlag(ThePORT->sockets, socket); }

void rtmp_stub(AtalkRequest* block);
void rx_echo(AtalkRequest* block);
void rx_zip(AtalkRequest* block);

// Local nets are reached directly, and with no router known there is nothing to remember.
bool routeCacheable(std::uint16_t net) { return !isLocalNet(net) && ThePORT->routerNode != 0; }

void ddpCacheRoute(std::uint16_t srcNet, std::uint16_t hopNet, std::uint8_t hopNode)
{
    if (!routeCacheable(srcNet) || hopNode < 1 || hopNode > 254)
        return;
    // Reuses the entry of that net if there is one, otherwise the first free one. When the table
    // is full the route is not kept, and tx_ddp goes on using the default router for that net.
    RouteEntry* slot = nullptr;
    for (RouteEntry& r : ThePORT->routes)
        if (r.net == srcNet)
            slot = &r;
    if (!slot)
        for (RouteEntry& r : ThePORT->routes)
            if (r.net == 0 && !slot)
                slot = &r;
    if (!slot)
        return;
    slot->net = srcNet;
    slot->hopNet = hopNet;
    slot->hopNode = hopNode;
    slot->age = kRouteAge;
}

void forgetMulticast()
{
    unsigned char old[6];
    std::memcpy(old, ThePORT->multicast, 6);
    ENETDelMulti(old);
}

// Delivers one datagram to the first reader of its socket.
void deliver(const DdpHeader& h, const unsigned char* ddp)
{
    AtalkPort* port = ThePORT;
    ReqNode* reader = nullptr;
    for (QLink* l = port->ddpReaders.next; l && !reader; l = l->next) {
        // Readers are queued oldest first, so this takes the one that has waited longest. Without
        // a reader the datagram is dropped and not counted.
        ReqNode* n = reinterpret_cast<ReqNode*>(l);
        if (n->req->localSocket == h.dstSocket)
            reader = n;
    }
    if (!reader)
        return;
    AtalkRequest* block = reader->req;
    // Unlinked and freed before the completion, which usually posts the same block again.
    dequeue(&reader->link);
    reqNodeFree(reader);
    block->net = h.srcNet;
    block->node = h.srcNode;
    block->socket = h.srcSocket;
    block->type = h.type;
    int dataLength = h.length - kDdpLongHeader;
    int result = 0;
    // A reader with a buffer gets a copy, cut to its length and marked too long if need be. One
    // without gets a pointer into the frame, to be used before its completion returns.
    if (block->data) {
        if (dataLength > block->length) {
            dataLength = block->length;
            result = kAtTooLong;
        }
        std::memcpy(block->data, ddp + kDdpLongHeader, static_cast<std::size_t>(dataLength));
    } else {
        block->data = const_cast<unsigned char*>(ddp + kDdpLongHeader);
    }
    block->length = static_cast<std::uint16_t>(dataLength);
    complete(block, result);
}

// The LAP type 2 reader: long-header datagrams.
void rx_ddpx(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    if (block->result == 0) {
        DdpHeader h;
        const unsigned char* ddp = block->data;
        if (!ddpParse(ddp, block->length, &h) ||
            (h.checksum != 0 && h.checksum != ddpChecksum(ddp + 4, h.length - 4))) {
            ++atalkDrops.badDatagram;
        } else {
            // A destination net of zero means this network, so such packets are taken whatever net
            // the port has.
            bool toMe = (h.dstNet == 0 || h.dstNet == port->net) && h.dstNode == port->node;
            bool broadcast = h.dstNode == 255 && (h.dstNet == 0 || h.dstNet == port->net);
            if (toMe)
                ddpCacheRoute(h.srcNet, h.srcNet, h.srcNode);
            if (toMe || broadcast)
                deliver(h, ddp);
        }
    }
    // Read again whatever came: one bad frame never ends reception.
    *block = AtalkRequest{};
    block->type = 2;
    block->completion = rx_ddpx;
    lap_read(block);
}

void rtmp_stub(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    RtmpData r;
    if (block->result == 0 && block->type == kDdpRtmpData) {
        if (!rtmpParse(block->data, block->length, &r)) {
            ++atalkDrops.badDatagram;
        } else {
            // Set before the ZIP query below, because zip_get_net_info needs a router to send it
            // to.
            port->routerNet = block->net;
            port->routerNode = r.routerNode;
            port->routerAge = kRouterAge;
            if (port->flags & kPortExtended) {
                // A range is taken from a version 0x82 packet with its bounds in order; otherwise
                // the old range stays.
                if (r.extended && r.version == 0x82 && r.rangeStart <= r.rangeEnd) {
                    port->rangeStart = r.rangeStart;
                    port->rangeEnd = r.rangeEnd;
                }
                // Repeats the zone query with each RTMP packet until the zone in force equals the
                // one wanted, which also makes up for a lost query or reply.
                if (!pstrEqual(port->desiredZone, port->zone))
                    zip_get_net_info();
            } else {
                // A network that is not extended has a single number, learned from the sender's
                // address.
                port->net = block->net;
            }
        }
    }
    postRead(&port->rtmpRead, kRtmpSocket, rtmp_stub);
}

void rx_echo(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    // Function byte 1 asks for an echo; it is returned with byte 2 and the rest unchanged. Others,
    // replies included, get no answer, so two nodes cannot echo each other forever.
    if (block->result == 0 && block->type == kDdpEcho && block->length >= 1 && block->data[0] == 1) {
        unsigned char* out = LAPTxBuf + kTxDataOffset;
        std::memmove(out, block->data, block->length);
        out[0] = 2;
        tx_ddp(block->net, block->node, block->socket, kEchoSocket, kDdpEcho, false, out, block->length);
    }
    postRead(&port->echoRead, kEchoSocket, rx_echo);
}

void rx_zip(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    ZipNetInfo z;
    if (block->result == 0 && block->type == kDdpZip && block->length >= 1 &&
        (block->data[0] == kZipNetInfoReply || block->data[0] == kZipNotify)) {
        if (!zipParseNetInfo(block->data, block->length, &z) ||
            ((z.flags & kZipZoneInvalid) && !z.hasDefault)) {
            ++atalkDrops.badDatagram;
        } else if (pstrEqual(z.zone, port->zone) || pstrEqual(z.zone, port->desiredZone)) {
            if (z.function == kZipNetInfoReply && z.rangeStart != 0 && z.rangeStart <= z.rangeEnd) {
                port->rangeStart = z.rangeStart;
                port->rangeEnd = z.rangeEnd;
            }
            // Taking the default for both names makes them equal, so rtmp_stub stops asking for a
            // zone that does not exist.
            if (z.flags & kZipZoneInvalid) {
                pstrCopy(port->desiredZone, z.defaultZone);
                pstrCopy(port->zone, z.defaultZone);
            } else {
                pstrCopy(port->zone, z.zone);
            }
            // The old zone's address goes before the new one is added. If the network uses
            // broadcast, or the address length is not 1 to 6, none takes its place.
            forgetMulticast();
            if (!(z.flags & kZipUseBroadcast) && z.multicastLength >= 1 && z.multicastLength <= 6)
                ENETAddMulti(z.multicast);
            port->routerAge = kRouterAge;
        }
    }
    postRead(&port->zipRead, kZipSocket, rx_zip);
}

} // namespace

unsigned char* LAPTxBuf = txBuffer;

// True when a packet for the net can go straight to its node. Net zero means this network, and on
// an extended port both ends of the range count.
bool isLocalNet(std::uint16_t net)
{
    AtalkPort* port = ThePORT;
    if (net == 0)
        return true;
    if (port->flags & kPortExtended)
        return net >= port->rangeStart && net <= port->rangeEnd;
    return net == port->net;
}

// ---- Link access -----------------------------------------------------------------

void lap_install(AtalkRequest* block)
{
    int type = block->type;
    // Types of 128 and up are refused, and so is a type already installed.
    if (type >= 128 || GetFlag(ThePORT->lapTypes, type)) {
        complete(block, kAtLapType);
        return;
    }
    SetFlag(ThePORT->lapTypes, type);
    complete(block, 0);
}

void lap_read(AtalkRequest* block)
{
    if (block->type >= 128 || !GetFlag(ThePORT->lapTypes, block->type)) {
        complete(block, kAtLapNotInstalled);
        return;
    }
    ReqNode* node = reqNodeNew(block);
    if (!node) {
        complete(block, kAtLapNoMemory);
        return;
    }
    // Set just before queueing, so a block that waits always shows as pending.
    block->result = 1;
    enqueue(&ThePORT->lapReaders, &node->link);
}

// ---- DDP --------------------------------------------------------------------------

void init_ddp()
{
    AtalkPort* port = ThePORT;
    std::memset(port->sockets, 0, sizeof port->sockets);
    port->ddpReaders.next = nullptr;
    // An entry whose net is zero is free.
    for (RouteEntry& r : port->routes)
        r = RouteEntry{};
    // Has to come before the read below, since lap_read refuses a type that is not installed.
    for (int lapType : {1, 2}) {
        AtalkRequest install;
        install.type = static_cast<std::uint8_t>(lapType);
        lap_install(&install);
        if (install.result != 0)
            std::printf(lapType == 1 ? "FATAL ERROR - ddp install\n" : "FATAL ERROR - init_ddp2\n");
    }
    // Short headers never come on EtherTalk: only the long-header reader.
    port->lapLong = AtalkRequest{};
    port->lapLong.type = 2;
    port->lapLong.completion = rx_ddpx;
    lap_read(&port->lapLong);
    // RTMP
    if (!(port->flags & kPortExtended)) {
        port->net = 0;
        port->routerNet = 0;
        port->routerNode = 0;
        atalk_makestring(port->zone, "*");
        port->desiredZone[0] = 0;
    } else {
        // An extended port keeps its net and zone from before; just the multicast address is
        // dropped, until a ZIP reply brings one.
        forgetMulticast();
    }
    port->routerAge = kRouterAge;
    // A socket must be open before its read is posted, or ddp_read refuses it.
    ddpOpen(kRtmpSocket);
    postRead(&port->rtmpRead, kRtmpSocket, rtmp_stub);
    // echo
    ddpOpen(kEchoSocket);
    postRead(&port->echoRead, kEchoSocket, rx_echo);
    proto_config |= 0x0004;
}

void ddp_open_socket(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    int s = block->localSocket;
    if (s == 0) {
        // Zero asks for any socket and gets the lowest free one from 128 to 254. A caller that
        // names its own must choose below 128, so fixed and assigned numbers never meet.
        for (int d = 128; d <= 254 && s == 0; ++d)
            if (!GetFlag(port->sockets, d))
                s = d;
        if (s == 0) {
            complete(block, kAtBadSocket);
            return;
        }
    } else if (s >= 128 || GetFlag(port->sockets, s)) {
        complete(block, kAtBadSocket);
        return;
    }
    SetFlag(port->sockets, s);
    block->localSocket = static_cast<std::uint8_t>(s);
    complete(block, 0);
}

void ddp_close_socket(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    int s = block->localSocket;
    if (internalSocket(s) || !GetFlag(port->sockets, s)) {
        complete(block, kAtBadSocket);
        return;
    }
    // Cleared before the readers are completed, so one that posts its read again is refused
    // instead of waiting on a closed socket.
    ClearFlag(port->sockets, s);
    for (QLink* l = port->ddpReaders.next; l;) {
        ReqNode* n = reinterpret_cast<ReqNode*>(l);
        l = l->next;
        if (n->req->localSocket == s) {
            AtalkRequest* read = n->req;
            dequeue(&n->link);
            reqNodeFree(n);
            complete(read, kAtSocketClosed);
        }
    }
    complete(block, 0);
}

void ddp_write(AtalkRequest* block)
{
    // Type, node and socket must be given and the socket may not be 255; a net of zero is allowed
    // and means this network.
    if (block->type == 0 || block->node == 0 || block->socket == 0 || block->socket == 255) {
        complete(block, kAtNoSuch);
        return;
    }
    if (block->length > kAtMaxData) {
        complete(block, kAtTooLong);
        return;
    }
    if (!GetFlag(ThePORT->sockets, block->localSocket)) {
        complete(block, kAtBadSocket);
        return;
    }
    // Completes at once with what tx_ddp returns. Zero does not prove the packet left: it is also
    // the result when the hop's address is still being looked up.
    complete(block, tx_ddp(block->net, block->node, block->socket, block->localSocket, block->type,
                           block->param1 != 0, block->data, block->length));
}

// Queues the block for one datagram. The pending mark is not set here, so postRead and the ATP
// reads set it beforehand.
void ddp_read(AtalkRequest* block)
{
    if (!GetFlag(ThePORT->sockets, block->localSocket)) {
        complete(block, kAtBadSocket);
        return;
    }
    ReqNode* node = reqNodeNew(block);
    if (!node) {
        complete(block, kAtNoMemory);
        return;
    }
    // Readers are served in the order they came.
    QLink* last = &ThePORT->ddpReaders;
    while (last->next)
        last = last->next;
    enqueue(last, &node->link);
}

namespace {

// Completion of the lookups tx_ddp starts, which nobody waits for; whatever the result, the block
// is freed.
void freeLookup(AtalkRequest* block) { delete block; }

} // namespace

// Sends one datagram. The DDP header carries the final destination, while the hop worked out here
// decides which node on this link gets the frame.
int tx_ddp(std::uint16_t net, std::uint8_t node, std::uint8_t socket, std::uint8_t srcSocket, std::uint8_t type,
           bool checksum, const unsigned char* data, int length)
{
    AtalkPort* port = ThePORT;
    if (length > kAtMaxData)
        return kAtTooLong;
    std::uint16_t hopNet = net;
    std::uint8_t hopNode = node;
    if (!isLocalNet(net)) {
        const RouteEntry* cached = nullptr;
        for (const RouteEntry& r : port->routes)
            if (r.net != 0 && r.net == net)
                cached = &r;
        if (cached) {
            hopNet = cached->hopNet;
            hopNode = cached->hopNode;
        } else if (port->routerNode) {
            hopNet = port->routerNet;
            hopNode = port->routerNode;
        } else {
            // No route and no router: the packet is broadcast on the link, in case a router there
            // takes it.
            hopNet = 0;
            hopNode = 255;
        }
    }
    // The hop's hardware address is unknown, so the packet is dropped, a lookup is started and
    // success is returned. ATP makes up for the loss with its next resend, which finds the address
    // if the lookup worked.
    if ((port->flags & kPortAarpMapped) && !AMTMapNodeid(hopNet, hopNode)) {
        AtalkRequest* lookup = new (std::nothrow) AtalkRequest;
        if (lookup) {
            lookup->net = hopNet;
            lookup->node = hopNode;
            lookup->param1 = 1;
            lookup->param2 = 4;
            lookup->completion = freeLookup;
            lookup->result = 1;
            aarp_lookup(lookup);
        }
        return 0;
    }
    if (!port->routerNode && !(port->flags & kPortLongHeaders))
        return kAtNoRoute;
    unsigned char* payload = LAPTxBuf + kTxDataOffset;
    // Moved before the header is written, as the caller's data may overlap the space in front of
    // the payload.
    if (data != payload)
        std::memmove(payload, data, static_cast<std::size_t>(length));
    unsigned char* ddp = payload - kDdpLongHeader;
    DdpHeader h;
    h.length = length + kDdpLongHeader;
    h.dstNet = net;
    h.srcNet = port->net;
    h.dstNode = node;
    h.srcNode = port->node;
    h.dstSocket = socket;
    h.srcSocket = srcSocket;
    h.type = type;
    ddpHeaderBuild(ddp, h);
    if (checksum) {
        // Computed last because it covers the rest of the header and the data; the field itself
        // lies in front of the bytes summed.
        h.checksum = ddpChecksum(ddp + 4, h.length - 4);
        ATShortCat(ddp + 2, h.checksum);
    }
    return port->transmit(hopNet, hopNode, 2, ddp, h.length);
}

// A route not refreshed by a packet from its net is freed on the 100th call.
void ddp_timer()
{
    for (RouteEntry& r : ThePORT->routes)
        if (r.net != 0 && --r.age <= 0)
            r = RouteEntry{};
}

// ---- RTMP ---------------------------------------------------------------------------

void rtmp_send_request()
{
    // Asks only while no router is known, so the callers need not check.
    if (ThePORT->routerNode)
        return;
    unsigned char* out = LAPTxBuf + kTxDataOffset;
    out[0] = 1;
    tx_ddp(0, 255, kRtmpSocket, kRtmpSocket, kDdpRtmpRequest, false, out, 1);
}

void rtmp_timer()
{
    AtalkPort* port = ThePORT;
    // Reached once in each round of 100 calls. As the request is skipped while a router is known,
    // this repeats the search on a network where none has answered.
    if (port->routerAge == kRtmpRequestAge)
        rtmp_send_request();
    if (--port->routerAge > 0)
        return;
    port->routerAge = kRouterAge;
    port->routerNet = 0;
    port->routerNode = 0;
    if (port->flags & kPortExtended) {
        // This range makes nets 1 to 0xFFFE local, so with no router tx_ddp sends to those nodes
        // directly.
        port->rangeStart = 1;
        port->rangeEnd = 0xFFFE;
        atalk_makestring(port->zone, "*");
        forgetMulticast();
    } else {
        port->net = 0;
    }
}

// ---- ZIP ------------------------------------------------------------------------------

void init_zip()
{
    AtalkPort* port = ThePORT;
    port->zipPending.next = nullptr;
    if (port->flags & kPortExtended) {
        ddpOpen(kZipSocket);
        postRead(&port->zipRead, kZipSocket, rx_zip);
        if (port->zipRead.result < 0)
            std::printf("FATAL ERROR: init_zip ddp_read\n");
    }
    proto_config |= 0x0020;
}

// Asks the router about the wanted zone, or the current one if none is wanted. The answer arrives
// later in rx_zip; without a router it asks for one, and rtmp_stub repeats the query when one
// appears.
void zip_get_net_info()
{
    AtalkPort* port = ThePORT;
    if (!port->routerNode) {
        rtmp_send_request();
        return;
    }
    if (!(port->flags & kPortExtended))
        return;
    const unsigned char* zone = port->desiredZone[0] ? port->desiredZone : port->zone;
    unsigned char* out = LAPTxBuf + kTxDataOffset;
    out[0] = kZipGetNetInfo;
    std::memset(out + 1, 0, 5);
    // The name is copied with its length byte after six bytes of header: a zone of 5 letters makes
    // 7 + 5 = 12 bytes.
    std::memcpy(out + 6, zone, static_cast<std::size_t>(zone[0] + 1));
    tx_ddp(port->routerNet, port->routerNode, kZipSocket, kZipSocket, kDdpZip, false, out, 7 + zone[0]);
}

namespace {

// A zone list being fetched from the router, one transaction a batch.
struct ZipPending {
    QLink link;
    AtalkRequest* req = nullptr;
    // Where the next batch goes in the caller's buffer; moves up as remaining goes down.
    unsigned char* pos = nullptr;
    int remaining = 0;
    std::uint8_t function = 0;
    // Lives in the record along with its buffer, so the record has to stay until ATP completes
    // this block.
    AtalkRequest atp;
    AtpBuffer buffer;
};

constexpr int kZipGetMyZone = 7;
constexpr int kZipGetZoneList = 8;
constexpr int kZipGetLocalZones = 9;

void zipReplied(AtalkRequest* atp);

// Frees the record, and with it the ATP block whose completion may be running, before completing
// the caller's request.
void zipFinish(ZipPending* z, int result)
{
    AtalkRequest* block = z->req;
    dequeue(&z->link);
    delete z;
    complete(block, result);
}

void zipAsk(ZipPending* z)
{
    AtalkPort* port = ThePORT;
    // Reached when the caller gave no buffer, or when the zones so far filled it exactly and more
    // are to come.
    if (z->remaining <= 0) {
        zipFinish(z, kAtBufferTooSmall);
        return;
    }
    z->atp = AtalkRequest{};
    z->atp.net = port->routerNet;
    z->atp.node = port->routerNode;
    z->atp.socket = kZipSocket;
    z->atp.userBytes[0] = z->function;
    // The index of the first zone wanted, counted from 1: after 20 zones the next batch starts at
    // 21.
    ATShortCat(z->atp.userBytes + 2, static_cast<std::uint16_t>(z->req->count + 1));
    z->atp.param1 = 2;
    // With these values ATP sends up to five times, four timer calls apart, and gives up after
    // twenty.
    z->atp.param2 = 5;
    z->buffer = AtpBuffer{};
    z->buffer.data = z->pos;
    z->buffer.maxLength = static_cast<std::uint16_t>(z->remaining > kAtpMaxData ? kAtpMaxData : z->remaining);
    z->atp.bufferCount = 1;
    z->atp.buffers = &z->buffer;
    z->atp.user = z;
    stack_request(&z->atp, kAtAtpRequest, zipReplied);
}

void zipReplied(AtalkRequest* atp)
{
    auto* z = static_cast<ZipPending*>(atp->user);
    if (atp->result != 0) {
        zipFinish(z, atp->result);
        return;
    }
    // An answer shows the router is alive, so its age starts again.
    ThePORT->routerAge = kRouterAge;
    z->req->count = static_cast<std::uint16_t>(z->req->count + ATShort(z->buffer.user + 2));
    z->pos += z->buffer.length;
    z->remaining -= z->buffer.length;
    // A zero first byte means more zones follow, so the next batch is requested; the node's own
    // zone always comes in one reply.
    if (z->function != kZipGetMyZone && z->buffer.user[0] == 0)
        zipAsk(z);
    else
        zipFinish(z, 0);
}

} // namespace

void zip_request(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    int number = block->code & 0x3FF;
    // An extended port knows its zone and answers from memory, without a router. Otherwise the
    // question goes to the router below.
    if (number == kAtMyZone && (port->flags & kPortExtended)) {
        int need = port->zone[0] + 1;
        if (!block->data || block->length < need) {
            complete(block, kAtTooLong);
            return;
        }
        std::memcpy(block->data, port->zone, static_cast<std::size_t>(need));
        block->count = 1;
        complete(block, 0);
        return;
    }
    if (number == kAtLocalZones && !(port->flags & kPortExtended)) {
        complete(block, kAtUnknownRequest);
        return;
    }
    if (!port->routerNode) {
        complete(block, kAtNoRoute);
        return;
    }
    auto* z = new (std::nothrow) ZipPending;
    if (!z) {
        complete(block, kAtNoMemory);
        return;
    }
    block->count = 0;
    z->req = block;
    z->pos = block->data;
    // Without a buffer this is zero, and zipAsk ends the request as too small before sending
    // anything.
    z->remaining = block->data ? block->length : 0;
    z->function = number == kAtZoneList ? kZipGetZoneList : number == kAtMyZone ? kZipGetMyZone : kZipGetLocalZones;
    // Queued first, because zipAsk may finish at once and zipFinish unlinks the record.
    enqueue(&port->zipPending, &z->link);
    zipAsk(z);
}

// Frees the records without completing their requests. ATP's queue may still point at the blocks
// inside them, so atp_reset belongs with this call, before any timer runs.
void zip_reset()
{
    while (QLink* l = ELAP2Tab.zipPending.next) {
        dequeue(l);
        delete reinterpret_cast<ZipPending*>(l);
    }
}

void zip_set_my_zone(AtalkRequest* block)
{
    AtalkPort* port = ThePORT;
    if (!(port->flags & kPortExtended)) {
        complete(block, kAtUnknownRequest);
        return;
    }
    // The length is checked before the copy, so the name fits the port's field.
    if (!block->data || block->data[0] > kAtZoneMax) {
        complete(block, kAtNoSuch);
        return;
    }
    // Just notes the wish and sends the query. The block completes right away, while port->zone
    // changes when rx_zip accepts the reply.
    pstrCopy(port->desiredZone, block->data);
    zip_get_net_info();
    complete(block, 0);
}
