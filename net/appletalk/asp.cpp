// The session protocol (ASP), server side: session servers on a session
// listening socket, sessions with tickles and a maintenance time-out,
// commands and writes handed to the server's caller, replies,
// write-continue, attentions and closing.  ATP user bytes are
// {SPFunction, session id, two function bytes}.
#include <cstring>
#include <new>

#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"

namespace {

enum AspFunction : std::uint8_t {
    kCloseSess = 1,
    kCommand = 2,
    kGetStatus = 3,
    kOpenSess = 4,
    kTickle = 5,
    kWrite = 6,
    kWriteContinue = 7,
    kAttention = 8,
};

constexpr int kAspPiece = kAtpMaxData;
constexpr int kMaintenance = 90; // timer rounds of 2 periods

// Server and session ids count up from 0. Request references are incremented before use, so the
// first one after a reset is 1.
std::uint16_t next_server = 0;
std::uint16_t next_session = 0;
std::uint16_t next_reqref = 0;
bool asp_init_done = false;
AtalkRequest asp_srvtpb;

// One listening server. The link must stay the first member of this and the other queued records,
// because the queues are walked and freed by casting a QLink pointer to the record.
struct AspServer {
    QLink link;
    std::uint16_t id = 0;
    AtalkRequest listen;
    unsigned char listenData[8] = {};
    // The caller's block waiting for the next OpenSess, at most one; null means that new sessions
    // are refused.
    AtalkRequest* getSession = nullptr;
    // Points to the caller's own bytes, not to a copy, so they must stay valid as long as the
    // server exists.
    const unsigned char* status = nullptr;
    int statusLength = 0;
    std::uint8_t socket = 0;
};

// A command or write waiting for its reply.
struct AspQueued {
    QLink link;
    std::uint16_t ref = 0;
    // A copy of the received request, kept because the reply must answer this very transaction
    // while the session's get block is used again.
    AtalkRequest header;
};

// A transaction the session started (write-continue, attention, close).
struct AspOut {
    QLink link;
    // The request block and its response buffers live inside the record, so it must not be freed
    // while the transaction runs; outDone frees it.
    AtalkRequest atp;
    AtpBuffer buffers[kAtpMaxBuffers];
    unsigned char data[2] = {};
    // Completed when the transaction ends; null when nobody waits for the outcome, as with
    // attention and CloseSess.
    AtalkRequest* caller = nullptr;
    struct AspSession* session = nullptr;
};

struct AspSession {
    QLink link;
    std::uint16_t id = 0;
    AtalkRequest get;  // on the session's socket, for the caller's get-request
    AtalkRequest tickle;
    // The caller's block, at most one at a time, lent to get for its data buffer. Null means that
    // no command may be delivered.
    AtalkRequest* getRequest = nullptr;
    std::uint16_t net = 0;
    std::uint8_t node = 0;
    std::uint8_t wss = 0; // the workstation's session socket
    QLink queued;
    QLink out;
    std::int32_t countdown = kMaintenance;
    std::uint8_t socket = 0;
    // Set by the timer when the countdown runs out; the session is closed in a second pass.
    bool due = false;
};

QLink outOrphans; // transactions that outlive their session (the CloseSess)

AspServer* serverOf(int id)
{
    for (AspServer* s = first<AspServer>(ThePORT->aspServers); s; s = after(s))
        if (s->id == id)
            return s;
    return nullptr;
}

AspSession* sessionOf(int id)
{
    for (AspSession* s = first<AspSession>(ThePORT->aspSessions); s; s = after(s))
        if (s->id == id)
            return s;
    return nullptr;
}

AspQueued* queuedOf(AspSession* s, int ref)
{
    for (AspQueued* q = first<AspQueued>(s->queued); q; q = after(q))
        if (q->ref == ref)
            return q;
    return nullptr;
}

// Ends a transaction of the session or an orphan. The lengths of the received buffers are added up
// as the caller's length, so two pieces of 500 and 20 bytes give 520. The caller's block is
// completed before the record goes.
void outDone(AtalkRequest* atp)
{
    auto* o = static_cast<AspOut*>(atp->user);
    dequeue(&o->link);
    if (AtalkRequest* caller = o->caller) {
        int total = 0;
        for (int i = 0; i < atp->responseCount && i < kAtpMaxBuffers; ++i)
            total += o->buffers[i].length;
        caller->length = static_cast<std::uint16_t>(total);
        complete(caller, atp->result);
    }
    delete o;
}

// A transaction to the session's workstation.
AspOut* sendToWorkstation(AspSession* s, QLink* list, const unsigned char user[4], int interval, int retries)
{
    auto* o = new (std::nothrow) AspOut;
    if (!o)
        return nullptr;
    o->session = s;
    o->atp.net = s->net;
    o->atp.node = s->node;
    o->atp.socket = s->wss;
    std::memcpy(o->atp.userBytes, user, 4);
    o->atp.param1 = static_cast<std::uint8_t>(interval);
    o->atp.param2 = static_cast<std::uint8_t>(retries);
    o->atp.user = o;
    enqueue(list, &o->link);
    return o;
}

// The one way a session ends, whether by the workstation, the caller or the timer. It deletes the
// session, so no caller may touch it afterwards.
void asp_do_srvclose(AspSession* s)
{
    // Taken off the list first: a caller completed below that asks for this id again finds no
    // session.
    dequeue(&s->link);
    atp_cancel_block(&s->get);
    atp_cancel_block(&s->tickle);
    // Transactions still running for the session end with it.
    while (AspOut* o = first<AspOut>(s->out)) {
        // The caller is taken out of the record before the cancel, so that outDone cannot complete
        // it with the cancel's result; it is completed once, below, as session closed.
        AtalkRequest* caller = o->caller;
        o->caller = nullptr;
        // When there was nothing to cancel, outDone is not relied on to free the record, so it is
        // unlinked and freed here. Otherwise the loop would meet it again.
        if (!atp_cancel_block(&o->atp)) {
            dequeue(&o->link);
            delete o;
        }
        if (caller)
            complete(caller, kAtAspSessionClosed);
    }
    if (AtalkRequest* g = s->getRequest) {
        // The field is cleared before completion, so the block cannot be completed twice.
        s->getRequest = nullptr;
        complete(g, kAtAspSessionClosed);
    }
    while (QLink* l = s->queued.next) {
        dequeue(l);
        delete reinterpret_cast<AspQueued*>(l);
    }
    const unsigned char user[4] = {kCloseSess, static_cast<unsigned char>(s->id), 0, 0};
    // The CloseSess outlives the session and so goes on the orphan list, with its address already
    // copied into the request. Without memory for it the session still closes, only unannounced.
    if (AspOut* o = sendToWorkstation(s, &outOrphans, user, 1, 1)) {
        o->session = nullptr;
        stack_request(&o->atp, kAtAtpRequest, outDone);
    }
    AtalkRequest close;
    close.localSocket = s->socket;
    stack_request(&close, kAtAtpClose, nullptr);
    delete s;
}

void asp_rx_command(AtalkRequest* get);

// Listens on the session's socket straight into the caller's buffer. A waiting getRequest must be
// set, as its data and length are read here.
void armSessionGet(AspSession* s)
{
    AtalkRequest* caller = s->getRequest;
    s->get = AtalkRequest{};
    s->get.localSocket = s->socket;
    s->get.data = caller->data;
    s->get.length = caller->length;
    s->get.user = s;
    stack_request(&s->get, kAtAtpGetRequest, asp_rx_command);
}

// A request is the session's when it comes from the workstation's session
// socket with the session's id.
bool fromWorkstation(const AspSession* s, const AtalkRequest& request)
{
    return request.userBytes[1] == (s->id & 0xFF) && request.node == s->node && request.socket == s->wss &&
           (request.net == s->net || request.net == 0 || s->net == 0);
}

// Receives what arrives on the session's socket and turns it into a completed get-request. The
// request is also queued under a new reference, which the caller hands back in a reply or
// write-continue.
void asp_rx_command(AtalkRequest* get)
{
    auto* s = static_cast<AspSession*>(get->user);
    // A request longer than the buffer is still delivered, with its result passed on to the
    // caller. Any other failure, such as a cancel, ends the listening here.
    if (get->result != 0 && get->result != kAtBufferTooSmall)
        return;
    if (!s->getRequest)
        return;
    if (!fromWorkstation(s, *get)) {
        // A stranger's request is dropped and the wait goes on; the caller notices nothing and the
        // countdown is not renewed.
        armSessionGet(s);
        return;
    }
    s->countdown = kMaintenance;
    if (get->userBytes[0] == kCloseSess) {
        // The waiting get-request is still set here, so closing completes it as session closed.
        // The block get is part of the session and is gone afterwards.
        asp_do_srvclose(s);
        return;
    }
    AtalkRequest* caller = s->getRequest;
    s->getRequest = nullptr;
    auto* q = new (std::nothrow) AspQueued;
    if (!q) {
        complete(caller, kAtNoMemory);
        return;
    }
    // Copied before the caller is completed, since its completion may ask for the next request and
    // so clear the get block.
    q->header = *get;
    q->header.user = nullptr;
    q->ref = ++next_reqref;
    enqueue(&s->queued, &q->link);
    caller->reqRef = q->ref;
    caller->userBytes[0] = get->userBytes[0];
    caller->length = get->length;
    // The first data byte is the command code; an empty request or a missing buffer gives 0.
    caller->aspCode = get->length > 0 && caller->data ? caller->data[0] : 0;
    complete(caller, get->result);
}

// Answers an OpenSess. A session needs a waiting get-session, a socket of its own and memory; if
// one is missing, the workstation gets the refusal bytes and a waiting block stays in place for
// the next try.
void asp_srvopen(AspServer* srv, const AtalkRequest& request)
{
    // The refusal: no socket, no id and 0xFFFF as the result. On success the bytes become the
    // session's socket, its id and 0.
    unsigned char user[4] = {0, 0, 0xFF, 0xFF};
    AtalkRequest* waiting = srv->getSession;
    AspSession* s = nullptr;
    AtalkRequest open;
    if (waiting) {
        stack_request(&open, kAtAtpOpen, nullptr);
        if (open.result == 0)
            s = new (std::nothrow) AspSession;
        // The socket was opened but the session could not be allocated, so the socket is given
        // back.
        if (!s && open.result == 0) {
            AtalkRequest close;
            close.localSocket = open.localSocket;
            stack_request(&close, kAtAtpClose, nullptr);
        }
    }
    if (!s) {
        atp_respond(request, srv->socket, user, nullptr, 0, kAspPiece);
        return;
    }
    s->id = next_session++;
    s->socket = open.localSocket;
    s->net = request.net;
    s->node = request.node;
    s->wss = request.userBytes[1];
    enqueue(&ThePORT->aspSessions, &s->link);
    user[0] = s->socket;
    user[1] = static_cast<unsigned char>(s->id);
    user[2] = user[3] = 0;
    atp_respond(request, srv->socket, user, nullptr, 0, kAspPiece);
    // Cleared before the completion, so that the caller can queue its next get-session from there.
    srv->getSession = nullptr;
    waiting->session = s->id;
    complete(waiting, 0);
    s->tickle.net = s->net;
    s->tickle.node = s->node;
    s->tickle.socket = s->wss;
    s->tickle.userBytes[0] = kTickle;
    s->tickle.userBytes[1] = static_cast<unsigned char>(s->id);
    s->tickle.param1 = 30;
    s->tickle.param2 = 0;
    stack_request(&s->tickle, kAtAtpRequestLater, nullptr);
}

void asp_do_srvreq(AtalkRequest* listen);

void armListen(AspServer* srv)
{
    srv->listen = AtalkRequest{};
    srv->listen.localSocket = srv->socket;
    srv->listen.data = srv->listenData;
    srv->listen.length = sizeof srv->listenData;
    srv->listen.user = srv;
    stack_request(&srv->listen, kAtAtpGetRequest, asp_do_srvreq);
}

void asp_do_srvreq(AtalkRequest* listen)
{
    auto* srv = static_cast<AspServer*>(listen->user);
    // The socket closed or the server stopped: nothing more to hear.
    if (listen->result == kAtCancelled || listen->result == kAtNoSuch)
        return;
    AtalkRequest request = *listen;
    switch (request.userBytes[0]) {
    case kGetStatus: {
        const unsigned char user[4] = {};
        // The status must fit in one response packet; anything beyond that is cut off.
        int n = srv->statusLength > kAtpMaxData ? kAtpMaxData : srv->statusLength;
        atp_respond(request, srv->socket, user, srv->status, n, kAspPiece);
        break;
    }
    case kOpenSess: asp_srvopen(srv, request); break;
    case kTickle:
        // Only a tickle from the session's own workstation keeps it alive.
        if (AspSession* s = sessionOf(request.userBytes[1]); s && fromWorkstation(s, request))
            s->countdown = kMaintenance;
        break;
    default: break;
    }
    // Whatever came, the server keeps listening.
    armListen(srv);
}

// Counts every session down by one a round. A session renewed to 90 and then silent falls due in
// the 90th round after that.
void asp_srvtimer(AtalkRequest* timer)
{
    for (AspSession* s = first<AspSession>(ThePORT->aspSessions); s; s = after(s))
        if (--s->countdown <= 0)
            s->due = true;
    // Searches from the head after each close, because closing deletes the session and completes
    // callers, which may change the list.
    for (;;) {
        AspSession* s = first<AspSession>(ThePORT->aspSessions);
        while (s && !s->due)
            s = after(s);
        if (!s)
            break;
        asp_do_srvclose(s);
    }
    *timer = AtalkRequest{};
    timer->interval = 3;
    stack_request(timer, kAtStartTimer, asp_srvtimer);
}

// Starts a server on a socket the caller has already opened, and hands back its id in
// block->session.
void asp_init(AtalkRequest* block)
{
    auto* srv = new (std::nothrow) AspServer;
    if (!srv) {
        complete(block, kAtNoMemory);
        return;
    }
    srv->id = next_server++;
    srv->status = block->data;
    srv->statusLength = block->length;
    srv->socket = block->localSocket;
    enqueue(&ThePORT->aspServers, &srv->link);
    block->session = srv->id;
    armListen(srv);
    complete(block, 0);
}

// Stops the listening only. Sessions keep no link to their server, so those already open go on,
// and the listening socket is left to the caller.
void asp_kill(AtalkRequest* block)
{
    AspServer* srv = serverOf(block->session);
    if (!srv) {
        complete(block, kAtAspNoServer);
        return;
    }
    dequeue(&srv->link);
    atp_cancel_block(&srv->listen);
    if (AtalkRequest* g = srv->getSession)
        complete(g, kAtCancelled);
    delete srv;
    complete(block, 0);
}

void asp_get_session(AtalkRequest* block)
{
    AspServer* srv = serverOf(block->session);
    if (!srv) {
        complete(block, kAtAspNoServer);
        return;
    }
    if (srv->getSession) {
        complete(block, kAtAspPending);
        return;
    }
    // No completion here: the block is kept until a workstation opens a session, the server is
    // killed or the caller cancels, and must stay valid until then.
    srv->getSession = block;
}

void asp_get_request(AtalkRequest* block)
{
    AspSession* s = sessionOf(block->session);
    if (!s) {
        complete(block, kAtAspNoSession);
        return;
    }
    if (s->getRequest) {
        complete(block, kAtAspPending);
        return;
    }
    s->getRequest = block;
    armSessionGet(s);
}

// Answers a queued command or write and forgets it, whatever the outcome of the response, so each
// reference can be answered once.
void asp_command_reply(AtalkRequest* block)
{
    AspSession* s = sessionOf(block->session);
    if (!s) {
        complete(block, kAtAspNoSession);
        return;
    }
    AspQueued* q = queuedOf(s, block->reqRef);
    if (!q) {
        complete(block, kAtAspNoRequest);
        return;
    }
    if (block->length > kAtpMaxBuffers * kAspPiece) {
        complete(block, kAtBufferTooSmall);
        return;
    }
    unsigned char user[4];
    // The 32-bit result travels high byte first: 0x01020304 gives the bytes 1, 2, 3, 4.
    user[0] = static_cast<unsigned char>(block->aspCode >> 24);
    user[1] = static_cast<unsigned char>(block->aspCode >> 16);
    user[2] = static_cast<unsigned char>(block->aspCode >> 8);
    user[3] = static_cast<unsigned char>(block->aspCode);
    int rc = atp_respond(q->header, s->socket, user, block->data, block->length, kAspPiece);
    dequeue(&q->link);
    delete q;
    complete(block, rc);
}

// Asks the workstation for the data of a write that is still queued. The write stays queued, as it
// needs its own reply later.
void asp_wrt_continue(AtalkRequest* block)
{
    AspSession* s = sessionOf(block->session);
    if (!s) {
        complete(block, kAtAspNoSession);
        return;
    }
    AspQueued* q = queuedOf(s, block->reqRef);
    if (!q || q->header.userBytes[0] != kWrite) {
        complete(block, kAtAspNoWrite);
        return;
    }
    const unsigned char user[4] = {kWriteContinue, static_cast<unsigned char>(s->id), q->header.userBytes[2],
                                   q->header.userBytes[3]};
    AspOut* o = sendToWorkstation(s, &s->out, user, 5, 0);
    if (!o) {
        complete(block, kAtNoMemory);
        return;
    }
    o->caller = block;
    ATShortCat(o->data, block->length);
    o->atp.data = o->data;
    o->atp.length = 2;
    o->atp.flags = kAtpExactlyOnce;
    // Rounds up to whole pieces: kAspPiece + 1 bytes make two buffers, the second with room for 1
    // byte. A length of 0 still gets one empty buffer, and larger requests are held to
    // kAtpMaxBuffers.
    int pieces = (block->length + kAspPiece - 1) / kAspPiece;
    if (pieces < 1)
        pieces = 1;
    if (pieces > kAtpMaxBuffers)
        pieces = kAtpMaxBuffers;
    for (int i = 0; i < pieces; ++i) {
        int room = block->length - i * kAspPiece;
        o->buffers[i].data = block->data + i * kAspPiece;
        o->buffers[i].maxLength = static_cast<std::uint16_t>(room > kAspPiece ? kAspPiece : room < 0 ? 0 : room);
    }
    o->atp.bufferCount = static_cast<std::uint8_t>(pieces);
    o->atp.buffers = o->buffers;
    stack_request(&o->atp, kAtAtpRequest, outDone);
}

void asp_attention(AtalkRequest* block)
{
    AspSession* s = sessionOf(block->session);
    if (!s) {
        complete(block, kAtAspNoSession);
        return;
    }
    const unsigned char user[4] = {kAttention, static_cast<unsigned char>(s->id),
                                   static_cast<unsigned char>(block->aspCode >> 8),
                                   static_cast<unsigned char>(block->aspCode)};
    AspOut* o = sendToWorkstation(s, &s->out, user, 2, 5);
    if (!o) {
        complete(block, kAtNoMemory);
        return;
    }
    stack_request(&o->atp, kAtAtpRequest, outDone);
    // The caller is released as soon as the attention is sent off; its outcome is not reported.
    complete(block, 0);
}

void asp_close_session(AtalkRequest* block)
{
    AspSession* s = sessionOf(block->session);
    if (!s) {
        complete(block, kAtAspNoSession);
        return;
    }
    asp_do_srvclose(s);
    complete(block, 0);
}

// Withdraws a waiting get-session or get-request, the two kinds of block held in a field of a
// server or session. A null target matches nothing and ends as kAtNoSuch.
void asp_cancel(AtalkRequest* block)
{
    AtalkRequest* target = block->target;
    for (AspServer* srv = first<AspServer>(ThePORT->aspServers); srv && target; srv = after(srv))
        if (srv->getSession == target) {
            srv->getSession = nullptr;
            complete(target, kAtCancelled);
            complete(block, 0);
            return;
        }
    for (AspSession* s = first<AspSession>(ThePORT->aspSessions); s && target; s = after(s))
        if (s->getRequest == target) {
            // Cleared before the cancel, so that asp_rx_command finds no caller to deliver to.
            s->getRequest = nullptr;
            atp_cancel_block(&s->get);
            complete(target, kAtCancelled);
            complete(block, 0);
            return;
        }
    complete(block, kAtNoSuch);
}

} // namespace

// Does its work once until asp_reset clears the flag; a second call would otherwise empty the
// lists and start another timer.
void init_asp()
{
    if (asp_init_done)
        return;
    asp_init_done = true;
    ThePORT->aspServers.next = nullptr;
    ThePORT->aspSessions.next = nullptr;
    next_server = next_session = 0;
    asp_srvtpb = AtalkRequest{};
    asp_srvtpb.interval = 3;
    stack_request(&asp_srvtpb, kAtStartTimer, asp_srvtimer);
    proto_config |= 0x0100 | 0x0200;
}

void asp_request(AtalkRequest* block)
{
    // The low ten bits of the code choose the request; higher bits are ignored.
    switch (block->code & 0x3FF) {
    case kAtAspCloseSession: asp_close_session(block); break;
    case kAtAspCancel: asp_cancel(block); break;
    case kAtAspInit: asp_init(block); break;
    case kAtAspKill: asp_kill(block); break;
    case kAtAspGetSession: asp_get_session(block); break;
    case kAtAspGetRequest: asp_get_request(block); break;
    case kAtAspReply: asp_command_reply(block); break;
    case kAtAspWriteContinue: asp_wrt_continue(block); break;
    case kAtAspAttention: asp_attention(block); break;
    default: complete(block, kAtUnknownRequest); break;
    }
}

// Frees all sessions, servers and orphans directly: no CloseSess is sent and no caller's block is
// completed. Clearing the flag lets init_asp set everything up again.
void asp_reset()
{
    AtalkPort* port = &ELAP2Tab;
    while (QLink* l = port->aspSessions.next) {
        auto* s = reinterpret_cast<AspSession*>(l);
        dequeue(l);
        while (QLink* q = s->queued.next) {
            dequeue(q);
            delete reinterpret_cast<AspQueued*>(q);
        }
        while (QLink* o = s->out.next) {
            dequeue(o);
            delete reinterpret_cast<AspOut*>(o);
        }
        delete s;
    }
    while (QLink* l = port->aspServers.next) {
        dequeue(l);
        delete reinterpret_cast<AspServer*>(l);
    }
    while (QLink* o = outOrphans.next) {
        dequeue(o);
        delete reinterpret_cast<AspOut*>(o);
    }
    asp_init_done = false;
    next_server = next_session = next_reqref = 0;
}
