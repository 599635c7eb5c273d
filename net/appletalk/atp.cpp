// Transactions (ATP): requests with retries on a socket of their own,
// responses of up to eight packets, exactly-once transactions kept until
// their release or their release timer, and the ATP sockets that take
// requests.
#include <cstring>
#include <new>

#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"

namespace {

// Requests, get-requests, exactly-once records and open sockets each wait in a queue of the port.
// A request leaves through do_send_request, and the packets that come back reach process_response,
// which clears bits of the request's bitmap until requestEnd completes it; atp_timer resends it or
// gives up. On an open socket rx_atp_reqrel sorts arriving packets into requests, releases and
// responses, then posts its read again. Ending a transaction unlinks and frees its record before
// the caller's completion runs, since that completion may come straight back into these functions.
constexpr std::uint8_t kDdpAtp = 3;

// Counted up before use in atp_send_request and wrapping at 16 bits; ids still in use on the same
// socket are skipped there.
std::uint16_t next_tranid = 0;
// One block shared by the open and close calls, so its result and socket number have to be read
// before the next call resets it.
AtalkRequest dpb; // opens and closes the sockets of transactions

// A request waiting for its response.
struct AtpPending {
    // Stays the first member: atp_reset casts a queue link straight back to its record, and the
    // same holds for the other records here.
    QLink link;
    AtalkRequest* req = nullptr;
    AtalkRequest read; // the DDP read on the transaction's socket
    // Calls of atp_timer left before the next resend; reloaded with twice the request's param1.
    std::int32_t countdown = 0;
    // Release timer indicator for exactly-once requests, saved from the low three bits of the
    // caller's tid before that field is overwritten with the real id.
    std::uint8_t release = 0;
    bool due = false;
    // Sent from an open ATP socket (the block's sendFrom), whose own read
    // hands it its responses; the socket is not the transaction's to close.
    bool shared = false;
};

// An exactly-once request seen, and the response sent to it.
struct AtpXo {
    QLink link;
    std::uint16_t net = 0;
    std::uint8_t node = 0, socket = 0;
    std::uint8_t localSocket = 0;
    std::uint16_t tid = 0;
    // Null from the arrival of the request until atp_send_response attaches the answer. The block
    // belongs to the caller and stays uncompleted while it is held here.
    AtalkRequest* response = nullptr;
    std::int32_t countdown = 0, initial = 0;
    // The packets that may be sent again when the peer repeats its request, one bit per sequence
    // number.
    std::uint8_t mask = 0;
    bool due = false;
};

// An open ATP socket with the filter its requests must pass.
struct AtpSocket {
    QLink link;
    // Zero in net, node or socket lets any value through; rx_atp_requests compares the fields that
    // are set.
    std::uint16_t net = 0;
    std::uint8_t node = 0, socket = 0;
    std::uint8_t local = 0;
    bool closing = false;
    AtalkRequest read;
};

// A response that keeps its own copy of the data until its transaction
// ends (an exactly-once one lives until its release).
struct OwnedReply {
    QLink link;
    AtalkRequest block;
    AtpBuffer buffers[kAtpMaxBuffers];
    unsigned char data[kAtpMaxBuffers * kAtpMaxData];
};
QLink ownedReplies;

// Mask of the first n packets: 3 gives 0x07, 0 gives 0, and 8 or more gives 0xFF.
std::uint8_t lowBits(int n) { return n >= 8 ? 0xFF : static_cast<std::uint8_t>((1u << n) - 1); }

void closeDdpSocket(std::uint8_t socket)
{
    dpb = AtalkRequest{};
    dpb.localSocket = socket;
    ddp_close_socket(&dpb);
}

// Skips a socket that is closing, so a completion run during the close cannot attach new work to
// it.
AtpSocket* socketEntry(std::uint8_t local)
{
    for (AtpSocket* s = first<AtpSocket>(ThePORT->atpSockets); s; s = after(s))
        if (s->local == local && !s->closing)
            return s;
    return nullptr;
}

// An exactly-once transaction is known by the peer's full address and the transaction id. The net
// must match exactly here, while sameSource lets zero match any net.
AtpXo* findXo(std::uint16_t net, std::uint8_t node, std::uint8_t socket, std::uint16_t tid)
{
    for (AtpXo* x = first<AtpXo>(ThePORT->atpResponses); x; x = after(x))
        if (x->net == net && x->node == node && x->socket == socket && x->tid == tid)
            return x;
    return nullptr;
}

// Ends an exactly-once transaction. The record is gone before the response completes, so the
// completion may free the response block or search the queue again; a request not yet answered has
// no block to complete.
void xoFree(AtpXo* x, int result)
{
    AtalkRequest* response = x->response;
    dequeue(&x->link);
    delete x;
    if (response)
        complete(response, result);
}

// ---- Sending ----------------------------------------------------------------------

void do_send_request(AtalkRequest* block, std::uint8_t release)
{
    // The packet is built where tx_ddp wants its payload, with room for the lower headers in
    // front. tx_ddp then finds the data already in place and skips its own move.
    unsigned char* out = LAPTxBuf + kTxDataOffset;
    AtpHeader h;
    h.control = kAtpTReq;
    if (block->flags & kAtpExactlyOnce) {
        h.control |= kAtpXo;
        // Indicators outside 1 to 4 are left out, so the low control bits stay clear and the
        // receiver uses its default period.
        if (release >= 1 && release <= 4)
            h.control |= release;
    }
    // The bitmap names the packets still missing, so a resend asks for those alone: after packets
    // 0 and 2 of three have come, 0x02 is sent.
    h.bitmap = block->bitmap;
    h.tid = block->tid;
    std::memcpy(h.user, block->userBytes, 4);
    atpHeaderBuild(out, h);
    if (block->length)
        std::memmove(out + kAtpHeaderLength, block->data, block->length);
    tx_ddp(block->net, block->node, block->socket, block->localSocket, kDdpAtp, (block->flags & kAtpChecksum) != 0,
           out, kAtpHeaderLength + block->length);
}

// Sends the packets j of the response whose bit is set in both masks.
void do_send_response(AtalkRequest* block, std::uint8_t sendMask, std::uint8_t held)
{
    for (int j = 0; j < block->bufferCount; ++j) {
        // With sendMask 0x05 and held 0x07, packets 0 and 2 go out and packet 1 is passed over.
        if (!((sendMask & held) >> j & 1))
            continue;
        // Records in the caller's block that this packet has been sent. The exactly-once record
        // keeps a mask of its own, so resending does not depend on this field.
        block->responseMask = static_cast<std::uint8_t>(block->responseMask & ~(1u << j));
        const AtpBuffer& b = block->buffers[j];
        unsigned char* out = LAPTxBuf + kTxDataOffset;
        AtpHeader h;
        h.control = kAtpTResp;
        if (block->flags & kAtpExactlyOnce)
            h.control |= kAtpXo;
        // Flags for the end of the response belong to the last buffer by bufferCount, even when
        // this call sends just some of the packets.
        if (j == block->bufferCount - 1) {
            if (block->flags & kAtpSendStatus) {
                h.control |= kAtpSts;
                // Cleared once used, so a later resend of the last packet does not ask for status
                // again.
                block->flags = static_cast<std::uint8_t>(block->flags & ~kAtpSendStatus);
            }
            if (block->flags & kAtpEndOfMessage)
                h.control |= kAtpEom;
        }
        // In a response the bitmap field carries the packet's sequence number instead of a mask.
        h.bitmap = static_cast<std::uint8_t>(j);
        h.tid = block->tid;
        std::memcpy(h.user, b.user, 4);
        atpHeaderBuild(out, h);
        if (b.length)
            std::memmove(out + kAtpHeaderLength, b.data, b.length);
        tx_ddp(block->net, block->node, block->socket, block->localSocket, kDdpAtp,
               (block->flags & kAtpChecksum) != 0, out, kAtpHeaderLength + b.length);
    }
}

// ---- Requests ---------------------------------------------------------------------

void requestEnd(AtpPending* node, int result)
{
    AtalkRequest* block = node->req;
    dequeue(&node->link);
    std::uint8_t socket = block->localSocket;
    // The socket's close ends the standing read; the node goes after it.
    node->req = nullptr;
    if (!node->shared)
        closeDdpSocket(socket);
    delete node;
    complete(block, result);
}

void rx_atp_responses(AtalkRequest* read);

// Posts one read for the next packet on the transaction's socket. No data buffer is given, so the
// read gets a pointer into the received frame, and process_response copies the data out before
// returning.
void postResponseRead(AtpPending* node)
{
    node->read = AtalkRequest{};
    node->read.localSocket = node->req->localSocket;
    node->read.completion = rx_atp_responses;
    node->read.user = node;
    // Marks the read as pending; atp_send_request takes zero or less afterwards as a failure to
    // post it.
    node->read.result = 1;
    ddp_read(&node->read);
}

// Node and socket must be equal, but a net of zero on either side matches, since zero stands for
// the local network.
bool sameSource(const AtalkRequest* read, const AtalkRequest* req)
{
    return read->node == req->node && read->socket == req->socket &&
           (read->net == req->net || read->net == 0 || req->net == 0);
}

// A response packet of the request: from its peer, with its transaction id
// and the user bytes the request asks its responses to carry.
bool answers(const AtalkRequest* read, const AtpHeader& h, const AtalkRequest* req)
{
    // At most the four user bytes are compared, from the first on; a responseMatch of zero accepts
    // any user bytes.
    std::size_t match = req->responseMatch < 4 ? req->responseMatch : 4;
    return (h.control & kAtpFunctionMask) == kAtpTResp && h.tid == req->tid && sameSource(read, req) &&
           std::memcmp(h.user, req->responseUser, match) == 0;
}

// A response packet of the request: its data into the buffer of its
// sequence number while that packet is still wanted (its bit set in the
// request's bitmap), and the transaction's end with the packet that carries
// end of message, however many packets after it came first.  True when the
// request is done, with its result.
bool process_response(AtpPending* node, const AtalkRequest* read, const AtpHeader& h, int* result)
{
    AtalkRequest* block = node->req;
    int s = h.bitmap;
    // Drops packets beyond the caller's buffers and duplicates, whose bit is already clear, so a
    // buffer is filled at most once.
    if (s >= block->bufferCount || !(block->bitmap >> s & 1))
        return false;
    AtpBuffer& b = block->buffers[s];
    std::memcpy(b.user, h.user, 4);
    int n = read->length - kAtpHeaderLength;
    // A packet larger than its buffer is cut to fit, and the result set here ends the whole
    // transaction below even if other packets are still missing.
    if (n > b.maxLength) {
        n = b.maxLength;
        *result = kAtBufferTooSmall;
    }
    if (n > 0)
        std::memcpy(b.data, read->data + kAtpHeaderLength, static_cast<std::size_t>(n));
    b.length = static_cast<std::uint16_t>(n);
    block->bitmap = static_cast<std::uint8_t>(block->bitmap & ~(1u << s));
    // With four buffers the bitmap starts as 0x0F. If packet 2 comes first with end of message,
    // clearing its bit leaves 0x0B and the mask 0x03 leaves 0x03: packets 0 and 1 are still
    // wanted, packet 3 no longer, and the count is 3.
    if (h.control & kAtpEom) {
        block->bitmap = static_cast<std::uint8_t>(block->bitmap & lowBits(s));
        block->responseCount = static_cast<std::uint8_t>(s + 1);
    } else if (s + 1 > block->responseCount) {
        block->responseCount = static_cast<std::uint8_t>(s + 1);
    }
    // The release lets the responder drop its held response now instead of waiting for its release
    // timer. It goes out once no packet is missing, unless the caller set kAtpNoRelease.
    if (block->bitmap == 0 && (block->flags & kAtpExactlyOnce) && !(block->flags & kAtpNoRelease)) {
        unsigned char* out = LAPTxBuf + kTxDataOffset;
        AtpHeader rel;
        rel.control = kAtpTRel;
        rel.tid = block->tid;
        atpHeaderBuild(out, rel);
        tx_ddp(block->net, block->node, block->socket, block->localSocket, kDdpAtp, false, out, kAtpHeaderLength);
    }
    bool done = block->bitmap == 0 || *result != 0;
    if (!done && (block->flags & kAtpSendStatus))
        do_send_request(block, node->release);
    return done;
}

// Completion of a transaction's read. A packet that does not finish the request, or does not
// belong to it, leads to a new read; after requestEnd both node and read are freed and must not be
// touched.
void rx_atp_responses(AtalkRequest* read)
{
    auto* node = static_cast<AtpPending*>(read->user);
    if (!node->req || (read->result != 0 && read->result != kAtTooLong))
        return; // the transaction is ending, or its read could not be posted
    AtpHeader h;
    int result = 0;
    if (read->result == 0 && read->type == kDdpAtp && atpParse(read->data, read->length, &h) &&
        answers(read, h, node->req) && process_response(node, read, h, &result)) {
        requestEnd(node, result);
        return;
    }
    postResponseRead(node);
}

// A response arriving on an open ATP socket: for the request sent from it
// that it answers, if any.
void rx_shared_response(std::uint8_t local, const AtalkRequest* read, const AtpHeader& h)
{
    // Ids are unique among the requests of one socket, so the first match is the only candidate.
    // The walk stops there, also because requestEnd frees p.
    for (AtpPending* p = first<AtpPending>(ThePORT->atpRequests); p; p = after(p))
        if (p->shared && p->req->localSocket == local && answers(read, h, p->req)) {
            int result = 0;
            if (process_response(p, read, h, &result))
                requestEnd(p, result);
            return;
        }
}

// ---- Requests and releases that arrive ---------------------------------------------

void rx_atp_reqrel(AtalkRequest* read);

void postReqRelRead(AtpSocket* s)
{
    s->read = AtalkRequest{};
    s->read.localSocket = s->local;
    s->read.completion = rx_atp_reqrel;
    s->read.user = s;
    s->read.result = 1;
    ddp_read(&s->read);
}

// Hands a request to the oldest get-request waiting on the socket, filling in the peer's address,
// id and bitmap that the later response needs.
void deliverRequest(AtpSocket* s, const AtalkRequest* read, const AtpHeader& h, AtpXo* fresh)
{
    ReqNode* taker = nullptr;
    for (QLink* l = ThePORT->atpGetRequests.next; l && !taker; l = l->next) {
        auto* n = reinterpret_cast<ReqNode*>(l);
        if (n->req->localSocket == s->local)
            taker = n;
    }
    // With nobody to take the request, the new exactly-once record goes too. Otherwise the peer's
    // retry would count as a duplicate and never be delivered.
    if (!taker) {
        if (fresh)
            xoFree(fresh, 0);
        return;
    }
    AtalkRequest* block = taker->req;
    // Unlinked before the completion runs, so that completion can post the same block again.
    dequeue(&taker->link);
    reqNodeFree(taker);
    block->net = read->net;
    block->node = read->node;
    block->socket = read->socket;
    block->bitmap = h.bitmap;
    std::memcpy(block->userBytes, h.user, 4);
    block->flags = static_cast<std::uint8_t>(h.control & 0x21);
    block->tid = h.tid;
    int n = read->length - kAtpHeaderLength;
    int result = 0;
    // The block's length is the room in its buffer on entry and the bytes delivered on return; a
    // longer request is cut and reported as too small a buffer.
    if (n > block->length) {
        n = block->length;
        result = kAtBufferTooSmall;
    }
    if (n > 0 && block->data)
        std::memcpy(block->data, read->data + kAtpHeaderLength, static_cast<std::size_t>(n));
    block->length = static_cast<std::uint16_t>(n < 0 ? 0 : n);
    complete(block, result);
}

void rx_atp_requests(AtpSocket* s, const AtalkRequest* read, const AtpHeader& h)
{
    if ((s->net && s->net != read->net) || (s->node && s->node != read->node) ||
        (s->socket && s->socket != read->socket))
        return;
    AtpXo* fresh = nullptr;
    if (h.control & kAtpXo) {
        // A repeated exactly-once request is not delivered a second time. It restarts the release
        // timer and, if the answer exists, resends the packets its bitmap asks for; if the answer
        // is still being prepared, nothing is sent.
        if (AtpXo* x = findXo(read->net, read->node, read->socket, h.tid)) {
            x->countdown = x->initial;
            if (x->response)
                do_send_response(x->response, h.bitmap, x->mask);
            return;
        }
        fresh = new (std::nothrow) AtpXo;
        if (!fresh)
            return;
        fresh->net = read->net;
        fresh->node = read->node;
        fresh->socket = read->socket;
        fresh->localSocket = s->local;
        fresh->tid = h.tid;
        static const std::int32_t periods[] = {120, 120, 240, 480, 960};
        // The low three control bits choose the period in atp_timer calls: 2 gives 240, and the
        // values 5 to 7 fall back to 120.
        int indicator = h.control & 0x07;
        fresh->initial = indicator <= 4 ? periods[indicator] : 120;
        fresh->countdown = fresh->initial;
        // Queued before delivery, because the get-request's completion may answer at once and
        // atp_send_response looks the record up.
        enqueue(&ThePORT->atpResponses, &fresh->link);
    }
    deliverRequest(s, read, h, fresh);
}

// The socket whose packet is being served: a completion may close it, and
// its record then goes once the packet is done with.
AtpSocket* serving = nullptr;
// Set by atp_close_socket in place of freeing the record being served; rx_atp_reqrel then frees it
// and posts no further read.
bool servingClosed = false;

void rx_atp_reqrel(AtalkRequest* read)
{
    auto* s = static_cast<AtpSocket*>(read->user);
    // A read ended by the socket's close, or one that failed to post, is not renewed. One that was
    // merely too long is, so reception goes on.
    if (s->closing || (read->result != 0 && read->result != kAtTooLong))
        return;
    serving = s;
    servingClosed = false;
    AtpHeader h;
    if (read->result == 0 && read->type == kDdpAtp && atpParse(read->data, read->length, &h)) {
        std::uint8_t fn = h.control & kAtpFunctionMask;
        if (fn == kAtpTReq) {
            rx_atp_requests(s, read, h);
        } else if (fn == kAtpTRel) {
            // A release ends the held response with success; one for an unknown transaction is
            // ignored.
            if (AtpXo* x = findXo(read->net, read->node, read->socket, h.tid))
                xoFree(x, 0);
        } else if (fn == kAtpTResp) {
            rx_shared_response(s->local, read, h);
        }
    }
    serving = nullptr;
    if (servingClosed) {
        delete s;
        return;
    }
    postReqRelRead(s);
}

} // namespace

// ---- The requests ------------------------------------------------------------------

void init_atp()
{
    AtalkPort* port = ThePORT;
    for (QLink* head : {&port->atpRequests, &port->atpGetRequests, &port->atpResponses, &port->atpSockets})
        head->next = nullptr;
    next_tranid = 0;
    proto_config |= 0x0010;
}

// Opens a DDP socket and starts listening for requests on it. A localSocket of zero lets DDP pick
// a number, which is returned in the block; net, node and socket become the filter.
void atp_open_socket(AtalkRequest* block)
{
    dpb = AtalkRequest{};
    dpb.localSocket = block->localSocket;
    ddp_open_socket(&dpb);
    if (dpb.result != 0) {
        complete(block, dpb.result);
        return;
    }
    auto* s = new (std::nothrow) AtpSocket;
    if (!s) {
        closeDdpSocket(dpb.localSocket);
        complete(block, kAtNoMemory);
        return;
    }
    s->local = dpb.localSocket;
    s->net = block->net;
    s->node = block->node;
    s->socket = block->socket;
    enqueue(&ThePORT->atpSockets, &s->link);
    postReqRelRead(s);
    block->localSocket = s->local;
    complete(block, 0);
}

void atp_close_socket(AtalkRequest* block)
{
    std::uint8_t local = block->localSocket;
    AtpSocket* s = socketEntry(local);
    if (!s) {
        complete(block, kAtAtpSocketClosed);
        return;
    }
    // Marked and unlinked first, so completions below that post new requests or get-requests on
    // this socket are refused, and the cancelled read returns at once.
    s->closing = true;
    dequeue(&s->link);
    // Its get-requests, the exactly-once responses and the requests sent
    // from it end.
    for (bool again = true; again;) {
        again = false;
        for (AtpPending* p = first<AtpPending>(ThePORT->atpRequests); p; p = after(p))
            if (p->shared && p->req->localSocket == local) {
                requestEnd(p, kAtCancelled);
                again = true;
                break;
            }
        if (again)
            continue;
        for (QLink* l = ThePORT->atpGetRequests.next; l; l = l->next) {
            auto* n = reinterpret_cast<ReqNode*>(l);
            if (n->req->localSocket == local) {
                AtalkRequest* r = n->req;
                dequeue(l);
                reqNodeFree(n);
                complete(r, kAtCancelled);
                again = true;
                break;
            }
        }
        for (AtpXo* x = first<AtpXo>(ThePORT->atpResponses); x && !again; x = after(x))
            if (x->localSocket == local) {
                xoFree(x, kAtCancelled);
                again = true;
                break;
            }
    }
    closeDdpSocket(local);
    // When the close comes from within a completion of this socket's own packet, rx_atp_reqrel
    // still uses the record and frees it on the way out.
    if (s == serving)
        servingClosed = true;
    else
        delete s;
    complete(block, 0);
}

// Starts a request, either from the open socket named in sendFrom or from a new socket of its own.
// Param1 sets the resend interval and param2 the number of transmissions, zero meaning no limit.
void atp_send_request(AtalkRequest* block)
{
    if (block->length > kAtpMaxData) {
        complete(block, kAtTooLong);
        return;
    }
    const bool shared = block->sendFrom != 0;
    std::uint8_t socket = block->sendFrom;
    if (shared) {
        if (!socketEntry(socket)) {
            complete(block, kAtAtpSocketClosed);
            return;
        }
    } else {
        dpb = AtalkRequest{};
        ddp_open_socket(&dpb);
        if (dpb.result != 0) {
            complete(block, dpb.result);
            return;
        }
        socket = dpb.localSocket;
    }
    auto* node = new (std::nothrow) AtpPending;
    if (!node) {
        if (!shared)
            closeDdpSocket(socket);
        complete(block, kAtNoMemory);
        return;
    }
    node->req = block;
    node->shared = shared;
    // Has to come before the new id is stored in the same field.
    node->release = static_cast<std::uint8_t>(block->tid & 0x07);
    block->localSocket = socket;
    block->responseCount = 0;
    for (;;) {
        ++next_tranid;
        bool used = false;
        // Uniqueness is needed per socket alone, since responses are matched within the socket
        // they arrive on.
        for (AtpPending* p = first<AtpPending>(ThePORT->atpRequests); p && !used; p = after(p))
            used = p->req->tid == next_tranid && p->req->localSocket == socket;
        if (!used)
            break;
    }
    block->tid = next_tranid;
    if (!shared) {
        postResponseRead(node);
        // The failed read was never queued and the node is not queued yet either, so it is freed
        // directly; requestEnd would try to unlink it.
        if (node->read.result <= 0) {
            delete node;
            closeDdpSocket(socket);
            complete(block, kAtNoMemory);
            return;
        }
    }
    block->bitmap = lowBits(block->bufferCount);
    enqueue(&ThePORT->atpRequests, &node->link);
    node->countdown = block->param1 * 2;
    // A request for later with no retry limit is not sent now: atp_timer sends it at the first
    // expiry. With a limit set it goes out at once like any other.
    if ((block->code & 0x3FF) == kAtAtpRequestLater && block->param2 == 0)
        block->code = (block->code & ~0x3FF) | kAtAtpRequest;
    else
        do_send_request(block, node->release);
}

// Leaves the block waiting for a request on an open ATP socket; deliverRequest, a cancel or the
// socket's close completes it.
void atp_get_request(AtalkRequest* block)
{
    if (!socketEntry(block->localSocket)) {
        complete(block, kAtNoSuch);
        return;
    }
    ReqNode* n = reqNodeNew(block);
    if (!n) {
        complete(block, kAtNoMemory);
        return;
    }
    // Served in the order they came.
    QLink* last = &ThePORT->atpGetRequests;
    while (last->next)
        last = last->next;
    enqueue(last, &n->link);
}

// Sends responseCount packets now out of bufferCount in all. Without exactly-once the block
// completes at once; with it, the block and its buffers must stay valid until a release, the timer
// or a cancel completes it.
void atp_send_response(AtalkRequest* block)
{
    if (block->bufferCount > kAtpMaxBuffers || block->bufferCount < block->responseCount) {
        complete(block, kAtBadResponse);
        return;
    }
    for (int j = 0; j < block->bufferCount; ++j)
        if (block->buffers[j].length > kAtpMaxData) {
            complete(block, kAtTooLong);
            return;
        }
    block->responseMask = lowBits(block->bufferCount);
    block->bitmap = block->responseMask;
    std::uint8_t now = lowBits(block->responseCount);
    if (block->flags & kAtpExactlyOnce) {
        AtpXo* x = findXo(block->net, block->node, block->socket, block->tid);
        // The request must still be on record and unanswered: a second response, or one after the
        // record has gone, is refused.
        if (!x || x->response) {
            complete(block, kAtNoTransaction);
            return;
        }
        x->response = block;
        // Covers all buffers, so a repeated request can also fetch packets beyond responseCount
        // that were not sent here.
        x->mask = block->responseMask;
        do_send_response(block, now, block->responseMask);
        x->countdown = x->initial;
        return;
    }
    do_send_response(block, now, block->responseMask);
    complete(block, 0);
}

// Looks for the block among get-requests, held responses and sent requests, and ends the first
// match. It returns straight away because the completion may have changed the queues.
bool atp_cancel_block(AtalkRequest* target)
{
    for (QLink* l = ThePORT->atpGetRequests.next; l; l = l->next) {
        auto* n = reinterpret_cast<ReqNode*>(l);
        if (n->req == target) {
            dequeue(l);
            reqNodeFree(n);
            complete(target, kAtCancelled);
            return true;
        }
    }
    for (AtpXo* x = first<AtpXo>(ThePORT->atpResponses); x; x = after(x))
        if (x->response == target) {
            xoFree(x, kAtCancelled);
            return true;
        }
    for (AtpPending* p = first<AtpPending>(ThePORT->atpRequests); p; p = after(p))
        if (p->req == target) {
            requestEnd(p, kAtCancelled);
            return true;
        }
    return false;
}

void atp_cancel_trans(AtalkRequest* block)
{
    AtalkRequest* target = block->target;
    if (!target) {
        complete(block, kAtNoSuch);
        return;
    }
    // Matched by address and transaction id, as a copy of the header would be.
    AtalkRequest* found = nullptr;
    for (QLink* l = ThePORT->atpGetRequests.next; l && !found; l = l->next)
        if (reinterpret_cast<ReqNode*>(l)->req == target)
            found = target;
    for (AtpXo* x = first<AtpXo>(ThePORT->atpResponses); x && !found; x = after(x))
        if (x->response && x->net == target->net && x->node == target->node && x->socket == target->socket &&
            x->tid == target->tid)
            found = x->response;
    for (AtpPending* p = first<AtpPending>(ThePORT->atpRequests); p && !found; p = after(p))
        if (p->req->net == target->net && p->req->node == target->node && p->req->socket == target->socket &&
            p->req->tid == target->tid)
            found = p->req;
    // The cancelled block completes before the cancelling one does, as the call is evaluated
    // first.
    complete(block, found && atp_cancel_block(found) ? 0 : kAtNoSuch);
}

void atp_forget(std::uint16_t net, std::uint8_t node, std::uint8_t socket, std::uint16_t tid)
{
    if (AtpXo* x = findXo(net, node, socket, tid))
        xoFree(x, kAtCancelled);
}

void atp_timer()
{
    // Marks what is due first: a completion may end other transactions, so
    // each is looked up again before it is served.
    for (AtpPending* p = first<AtpPending>(ThePORT->atpRequests); p; p = after(p))
        if (--p->countdown <= 0) {
            // Reloaded while marking, so the next interval counts from this tick.
            p->countdown = p->req->param1 * 2;
            p->due = true;
        }
    for (;;) {
        AtpPending* p = first<AtpPending>(ThePORT->atpRequests);
        while (p && !p->due)
            p = after(p);
        if (!p)
            break;
        p->due = false;
        AtalkRequest* block = p->req;
        // With param2 at 5 the request is sent once at the start and again at four expiries,
        // counting 5 down to 1; the fifth expiry ends it with no response. Zero is never counted
        // down, so such a request is repeated until answered or cancelled.
        if (block->param2 == 1) {
            requestEnd(p, kAtNoResponse);
            continue;
        }
        if (block->param2 != 0)
            --block->param2;
        do_send_request(block, p->release);
    }
    for (AtpXo* x = first<AtpXo>(ThePORT->atpResponses); x; x = after(x))
        if (--x->countdown <= 0)
            x->due = true;
    // Requests queued by these completions are not marked due, so they wait for a later tick.
    for (;;) {
        AtpXo* x = first<AtpXo>(ThePORT->atpResponses);
        while (x && !x->due)
            x = after(x);
        if (!x)
            break;
        xoFree(x, kAtReleaseTimedOut);
    }
}

namespace {

void ownedReplyDone(AtalkRequest* block)
{
    auto* r = static_cast<OwnedReply*>(block->user);
    // The block is a member of the record, so both go in this delete.
    dequeue(&r->link);
    delete r;
}

} // namespace

// Answers a request from a copy, so the caller's data may go as soon as this returns. A return of
// 0 means the reply was handed over; what becomes of it later is not reported.
int atp_respond(const AtalkRequest& request, std::uint8_t localSocket, const unsigned char* user,
                const unsigned char* data, int length, int pieceSize)
{
    if (length > kAtpMaxBuffers * pieceSize || pieceSize > kAtpMaxData)
        return kAtBufferTooSmall;
    auto* r = new (std::nothrow) OwnedReply;
    if (!r)
        return kAtNoMemory;
    if (length > 0)
        std::memcpy(r->data, data, static_cast<std::size_t>(length));
    int n = atp_makebds(r->buffers, r->data, length, pieceSize);
    // After atp_makebds, which clears the user bytes of each buffer it fills.
    for (int i = 0; i < n; ++i)
        std::memcpy(r->buffers[i].user, user, 4);
    AtalkRequest& b = r->block;
    b.net = request.net;
    b.node = request.node;
    b.socket = request.socket;
    b.localSocket = localSocket;
    b.tid = request.tid;
    b.flags = static_cast<std::uint8_t>((request.flags & kAtpExactlyOnce) | kAtpEndOfMessage);
    b.bufferCount = b.responseCount = static_cast<std::uint8_t>(n);
    b.buffers = r->buffers;
    b.user = r;
    // Queued before the request is issued: a response without exactly-once completes immediately,
    // and ownedReplyDone then unlinks and frees the record, so neither r nor b may be used
    // afterwards.
    enqueue(&ownedReplies, &r->link);
    stack_request(&b, kAtAtpResponse, ownedReplyDone);
    return 0;
}

int atp_makebds(AtpBuffer* buffers, unsigned char* data, int length, int pieceSize)
{
    // 1200 bytes in pieces of 512 give (1200 + 511) / 512 = 3 buffers of 512, 512 and 176 bytes.
    // No data still gives one empty buffer, so there is a packet to carry the end of message.
    int n = length == 0 ? 1 : (length + pieceSize - 1) / pieceSize;
    if (n > kAtpMaxBuffers)
        return kAtBufferTooSmall;
    for (int i = 0; i < n; ++i) {
        AtpBuffer& b = buffers[i];
        b = AtpBuffer{};
        int piece = length - i * pieceSize;
        b.data = data + i * pieceSize;
        b.length = b.maxLength = static_cast<std::uint16_t>(piece > pieceSize ? pieceSize : piece < 0 ? 0 : piece);
    }
    return n;
}

int atp_reply_size(const AtalkRequest* response)
{
    int total = 0;
    // Counts the packets received, not the buffers offered.
    for (int i = 0; i < response->responseCount && i < kAtpMaxBuffers; ++i)
        total += response->buffers[i].length;
    return total;
}

// Frees the records without completing any block, so callers still waiting are not told.
void atp_reset()
{
    AtalkPort* port = &ELAP2Tab;
    while (QLink* l = port->atpRequests.next) {
        dequeue(l);
        delete reinterpret_cast<AtpPending*>(l);
    }
    while (QLink* l = port->atpResponses.next) {
        dequeue(l);
        delete reinterpret_cast<AtpXo*>(l);
    }
    while (QLink* l = port->atpSockets.next) {
        dequeue(l);
        delete reinterpret_cast<AtpSocket*>(l);
    }
    while (QLink* l = port->atpGetRequests.next) {
        dequeue(l);
        reqNodeFree(reinterpret_cast<ReqNode*>(l));
    }
    while (QLink* l = ownedReplies.next) {
        dequeue(l);
        delete reinterpret_cast<OwnedReply*>(l);
    }
    next_tranid = 0;
}
