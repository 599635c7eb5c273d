// The printer access protocol (PAP) inside the stack: servers that register
// their names, answer status requests and accept connections by
// arbitration, the connection engine both sides use (job data read a flow
// quantum at a time, back-channel data written when the peer asks for it,
// tickles, the idle time-out, closing), and the workstation's side: binding
// a printer's name, asking its status, opening a connection.
//
// Every PAP packet is a transaction whose four user bytes are {connection
// id, function, two bytes of the function}.
#include <cstring>
#include <new>

#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"

namespace {

enum PapFunction : std::uint8_t {
    kOpenConn = 1,
    kOpenConnReply = 2,
    kSendData = 3,
    kData = 4,
    kTickle = 5,
    kCloseConn = 6,
    kCloseConnReply = 7,
    kSendStatus = 8,
    kStatus = 9,
};

constexpr int kPapPiece = 512;
constexpr int kIdlePeriods = 600;
constexpr int kArbitrationPeriods = 4;
constexpr std::uint16_t kPapBusy = 0xFFFF;
// kWritePending: the caller's write has not ended yet. kReadPending: a SendData of this side is
// out. kPeerWaiting: the peer's SendData has come and has no data yet. Data goes out only when the
// first and the last are both set.
constexpr std::uint32_t kWritePending = 0x1;
constexpr std::uint32_t kReadPending = 0x2;
constexpr std::uint32_t kPeerWaiting = 0x4;

// Connection references run 1..255; the first is 9, since analysers read
// a transaction whose first user byte is 1 to 8 as a session protocol's
// (ASP) and the reference is the id a workstation's connection shows on
// the wire.
constexpr std::uint8_t kFirstRefBefore = 8;
std::uint8_t pap_nextref = kFirstRefBefore;
std::uint8_t next_srefnum = 0;
std::uint8_t atp_rel_timeout = 2;
std::uint8_t pap_atp_interval = 10;
AtalkRequest statreply;
AtpBuffer statusbds;

struct PapServer;

// One registered name of a server. The NBP table links to entry inside this record, so the record
// may be freed only when the name is off that table or never got onto it.
struct PapName {
    QLink link;
    NbpEntry entry;
    AtalkRequest reg;
    PapServer* server = nullptr;
    // The request that asked for an additional name, answered when its registration ends.
    AtalkRequest* caller = nullptr;
};

// A printer server: its listening socket, its names, the one request waiting for a job and the
// state of the arbitration. link stays first, since list pointers are cast to the record.
struct PapServer {
    QLink link;
    std::uint8_t quantum = 0;
    std::uint16_t ref = 0;
    // Timer calls left in the arbitration; -1 when none is running.
    std::int32_t countdown = -1;
    // The caller's memory, not a copy: four bytes, then the status as a Pascal string at offset 4.
    // It has to stay valid as long as the server does.
    unsigned char* status = nullptr;
    AtalkRequest listen;
    AtalkRequest* getNextJob = nullptr;
    QLink names;
    // The longest wait time among the OpenConns of this arbitration.
    std::uint16_t best = 0;
    bool haveCandidate = false;
    AtalkRequest candidate; // the saved OpenConn's header
    unsigned char candidateData[8] = {};
    unsigned char listenData[8] = {};
    std::uint8_t socket = 0;
    // The pap_init request, until the first name is registered.
    AtalkRequest* starting = nullptr;
    bool due = false;
};

// One end of an open connection, the same for server and workstation. The ATP requests and buffers
// are members, so the record must outlive each transaction that points into it; teardown and
// closeConnection see to that before the delete.
struct PapConn {
    QLink link;
    std::uint16_t net = 0;
    std::uint8_t node = 0, socket = 0; // the peer's responding socket
    std::uint32_t flags = 0;
    AtalkRequest* readReq = nullptr;
    AtalkRequest* writeReq = nullptr;
    AtalkRequest readBlock;
    AtalkRequest writeBlock;
    AtalkRequest getReq;
    AtalkRequest tickle;
    // Timer calls left before a silent peer is given up; traffic from the peer sets it back to
    // kIdlePeriods.
    std::int32_t idle = kIdlePeriods;
    // myQuantum limits what this side reads at once and peerQuantum what it may write. ref is the
    // number local callers use and peerId the id on the wire; on a workstation the two are equal.
    std::uint8_t myQuantum = 0, peerQuantum = 0, ref = 0, peerId = 0;
    AtpBuffer dataBds[kAtpMaxBuffers];
    AtpBuffer readBds[kAtpMaxBuffers];
    // sendSeq numbers this side's next SendData, expectSeq is the number the peer's next one
    // should have.
    std::uint16_t sendSeq = 1, expectSeq = 1;
    std::uint8_t mySocket = 0;
    bool dataOut = false;  // a Data response is on its way
    bool answered = false; // a read of it has been answered: the peer has sent data
    bool ending = false;   // off the list: only its close may still run
    AtalkRequest* closeReq = nullptr;
    bool due = false;
    // The periods the pending read still waits for the peer's data (0: for
    // ever); at its end this side closes the connection.
    std::int32_t readWait = 0;
    bool waitedOut = false;
};

// 0 is left out of the cycle (65535 is followed by 1), because pap_rx_read takes 0 as an
// unnumbered request.
std::uint16_t nextSeq(std::uint16_t s) { return s == 0xFFFF ? 1 : static_cast<std::uint16_t>(s + 1); }

// The first record of the list with its flag set, the flag cleared: a
// timer marks what is due first, then serves each mark looking the list up
// again, since serving one may end others.
template <typename T>
T* takeMarked(QLink& list, bool T::*flag)
{
    T* r = first<T>(list);
    while (r && !(r->*flag))
        r = after(r);
    if (r)
        r->*flag = false;
    return r;
}

PapServer* serverOf(int ref)
{
    for (PapServer* s = first<PapServer>(ThePORT->papServers); s; s = after(s))
        if (s->ref == ref)
            return s;
    return nullptr;
}

PapConn* connOf(int ref)
{
    for (PapConn* c = first<PapConn>(ThePORT->papConns); c; c = after(c))
        if (c->ref == ref)
            return c;
    return nullptr;
}

// A reference no open connection has (1..255, 0 skipped); 0 when all are taken.
std::uint8_t freeRef()
{
    for (int tries = 0; tries < 255; ++tries) {
        if (++pap_nextref == 0)
            pap_nextref = 1;
        if (!connOf(pap_nextref))
            return pap_nextref;
    }
    return 0;
}

// Answers the new socket number, or the negative result when none could be opened; callers test
// for below 0.
int openAtpSocket()
{
    AtalkRequest b;
    stack_request(&b, kAtAtpOpen, nullptr);
    return b.result == 0 ? b.localSocket : b.result;
}

void closeAtpSocket(std::uint8_t socket)
{
    AtalkRequest b;
    b.localSocket = socket;
    stack_request(&b, kAtAtpClose, nullptr);
}

void freeName(PapName* n) { delete n; }

// ---- Status and OpenConn replies -----------------------------------------------------

int statusLength(const unsigned char* status) { return status ? status[4] + 1 : 1; }

// An OpenConnReply in the request's own transaction mode.
void sendOpenReply(const PapServer* s, const AtalkRequest& request, std::uint8_t socket, std::uint16_t result)
{
    // Socket, quantum and a two-byte result, then the status string of at most 1 + 255 bytes.
    unsigned char data[4 + 256];
    data[0] = socket;
    data[1] = s->quantum;
    ATShortCat(data + 2, result);
    int n = statusLength(s->status);
    if (s->status)
        std::memcpy(data + 4, s->status + 4, static_cast<std::size_t>(n));
    else
        data[4] = 0;
    // The workstation's connection id goes back to it, and openReplied checks for it there.
    const unsigned char user[4] = {request.userBytes[0], kOpenConnReply, 0, 0};
    atp_respond(request, s->socket, user, data, 4 + n, kAtpMaxData);
}

// Answers a status request with the server's status. The request also shows that its node is
// alive, so the connections with that node get their full idle time again.
void do_statreq(PapServer* s, const AtalkRequest& request)
{
    for (PapConn* c = first<PapConn>(ThePORT->papConns); c; c = after(c))
        if (c->net == request.net && c->node == request.node)
            c->idle = kIdlePeriods;
    statusbds = AtpBuffer{};
    statusbds.data = s->status;
    // The four leading bytes, the length byte and the text: a status of 10 characters makes 15
    // bytes.
    statusbds.length = statusbds.maxLength = static_cast<std::uint16_t>(s->status ? s->status[4] + 5 : 0);
    statusbds.user[1] = kStatus;
    statreply = AtalkRequest{};
    statreply.net = request.net;
    statreply.node = request.node;
    statreply.socket = request.socket;
    statreply.localSocket = s->socket;
    statreply.tid = request.tid;
    statreply.flags = kAtpEndOfMessage;
    statreply.bufferCount = statreply.responseCount = 1;
    statreply.buffers = &statusbds;
    stack_request(&statreply, kAtAtpResponse, nullptr);
}

// ---- Connections -------------------------------------------------------------------

void pap_rxreq(AtalkRequest* get);
void pap_read_done(AtalkRequest* read);
void pap_data_sent(AtalkRequest* write);

// Posts the one request that listens on the connection's socket. Each arriving packet uses it up,
// so pap_rxreq has to call this again or the connection goes deaf.
void armConnection(PapConn* c)
{
    c->getReq = AtalkRequest{};
    c->getReq.localSocket = c->mySocket;
    c->getReq.user = c;
    stack_request(&c->getReq, kAtAtpGetRequest, pap_rxreq);
}

// Makes the record, starts to listen and starts the tickle that keeps the peer from timing out. On
// null the socket still belongs to the caller, who has to close it; on success the connection owns
// it.
PapConn* start_connection(std::uint8_t mySocket, std::uint8_t myQuantum, std::uint16_t net, std::uint8_t node,
                          std::uint8_t socket, std::uint8_t peerQuantum, std::uint8_t ref, std::uint8_t peerId)
{
    auto* c = new (std::nothrow) PapConn;
    if (!c)
        return nullptr;
    c->mySocket = mySocket;
    c->myQuantum = myQuantum;
    c->net = net;
    c->node = node;
    c->socket = socket;
    c->peerQuantum = peerQuantum;
    c->ref = ref;
    c->peerId = peerId;
    enqueue(&ThePORT->papConns, &c->link);
    armConnection(c);
    c->tickle.net = net;
    c->tickle.node = node;
    c->tickle.socket = socket;
    c->tickle.userBytes[0] = peerId;
    c->tickle.userBytes[1] = kTickle;
    c->tickle.param1 = 30;
    c->tickle.param2 = 0;
    c->tickle.sendFrom = mySocket;
    c->tickle.user = c;
    stack_request(&c->tickle, kAtAtpRequestLater, nullptr);
    return c;
}

// Ends a connection once: off the list, its transactions cancelled, the
// caller's read and write answered, its socket closed, the record freed.
void teardown(PapConn* c, int readResult, int writeResult, const AtalkRequest* closeConn)
{
    // Off the list first, so that connOf no longer finds the connection when a completion below
    // makes a new request. ending then tells the handlers of the cancelled transactions to leave
    // the record alone.
    dequeue(&c->link);
    c->ending = true;
    atp_cancel_block(&c->readBlock);
    atp_cancel_block(&c->tickle);
    if (c->dataOut)
        atp_cancel_block(&c->writeBlock);
    c->flags = 0;
    if (AtalkRequest* r = c->readReq) {
        c->readReq = nullptr;
        complete(r, readResult);
    }
    if (AtalkRequest* w = c->writeReq) {
        c->writeReq = nullptr;
        complete(w, writeResult);
    }
    // Set only when the peer asked to close. closeConn is then the connection's own getReq, so the
    // answer is built before the record is deleted, and it is sent before its socket is closed.
    if (closeConn) {
        AtpBuffer none;
        none.user[0] = c->peerId;
        none.user[1] = kCloseConnReply;
        AtalkRequest reply;
        reply.net = closeConn->net;
        reply.node = closeConn->node;
        reply.socket = closeConn->socket;
        reply.localSocket = c->mySocket;
        reply.tid = closeConn->tid;
        reply.flags = kAtpEndOfMessage;
        reply.bufferCount = reply.responseCount = 1;
        reply.buffers = &none;
        stack_request(&reply, kAtAtpResponse, nullptr);
    }
    closeAtpSocket(c->mySocket);
    delete c;
}

// Sends the caller's data as the response to the SendData that pap_rx_read saved in writeBlock. It
// needs both a pending write and a waiting peer, and both callers check that.
void pap_send_write(PapConn* c)
{
    AtalkRequest* w = c->writeReq;
    int n = atp_makebds(c->dataBds, w->data, w->length, kPapPiece);
    if (n < 0) {
        c->flags &= ~kWritePending;
        c->writeReq = nullptr;
        complete(w, kAtBadResponse);
        return;
    }
    for (int i = 0; i < n; ++i) {
        c->dataBds[i].user[0] = c->peerId;
        c->dataBds[i].user[1] = kData;
        // In a write the quantum field serves as the end-of-file flag: any non-zero value goes out
        // as 1, and pap_read_done hands it to the reader in the same field.
        c->dataBds[i].user[2] = w->quantum ? 1 : 0;
    }
    AtalkRequest& b = c->writeBlock;
    b.localSocket = c->mySocket;
    // The exactly-once bit is the one pap_rx_read copied from the peer's request; the other flags
    // are set anew.
    b.flags = static_cast<std::uint8_t>((b.flags & kAtpExactlyOnce) | kAtpEndOfMessage);
    b.bufferCount = b.responseCount = static_cast<std::uint8_t>(n);
    b.buffers = c->dataBds;
    b.user = c;
    // The peer's request is used up now. Moving expectSeq on makes pap_rx_read ignore a repeat of
    // the same SendData.
    c->flags &= ~kPeerWaiting;
    c->expectSeq = nextSeq(c->expectSeq);
    c->dataOut = true;
    stack_request(&b, kAtAtpResponse, pap_data_sent);
}

// Ends the caller's write, or keeps it for another try when the peer's transaction was gone.
void pap_data_sent(AtalkRequest* write)
{
    auto* c = static_cast<PapConn*>(write->user);
    c->dataOut = false;
    if (c->ending)
        return;
    int r = write->result;
    // A cancelled response means that pap_rx_read saw the next SendData, so the data had arrived.
    // A release that never came is counted as delivered too.
    if (r == kAtCancelled || r == kAtReleaseTimedOut)
        r = 0;
    if (r == 0)
        c->idle = kIdlePeriods;
    if (r == kAtNoTransaction) {
        // The peer's request went: the data goes again on its next SendData.
        c->flags &= ~kPeerWaiting;
        // Takes back the step made in pap_send_write, so 6 becomes 5 again. After a wrap the 1
        // becomes 0, and the next test turns that into 65535.
        c->expectSeq = c->expectSeq == 0 ? 0xFFFF : static_cast<std::uint16_t>(c->expectSeq - 1);
        if (c->expectSeq == 0)
            c->expectSeq = 0xFFFF;
        // writeReq and kWritePending stay set, which makes the next SendData send the same data.
        return;
    }
    c->flags &= ~(kWritePending | kPeerWaiting);
    if (AtalkRequest* w = c->writeReq) {
        c->writeReq = nullptr;
        complete(w, r);
    }
}

// Takes the peer's request for data: with a write pending the data goes at once, otherwise the
// request is remembered until pap_write brings some.
void pap_rx_read(PapConn* c, const AtalkRequest& get)
{
    std::uint16_t seq = ATShort(get.userBytes + 2);
    // With expectSeq at 3 only 3 or 0 is taken; a late repeat of 2 must not draw the next data.
    if (seq != 0 && seq != c->expectSeq)
        return;
    if (c->dataOut)
        atp_cancel_block(&c->writeBlock); // the new SendData shows the peer has the data
    AtalkRequest& b = c->writeBlock;
    // Address and transaction id are stored now, since the response may be sent much later and
    // getReq is cleared for the next packet.
    b = AtalkRequest{};
    b.net = get.net;
    b.node = get.node;
    b.socket = get.socket;
    b.tid = get.tid;
    b.flags = get.flags & kAtpExactlyOnce;
    // Set after the cancel above, because pap_data_sent clears this flag when the old response
    // ends.
    c->flags |= kPeerWaiting;
    if (c->flags & kWritePending)
        pap_send_write(c);
}

// A request on the connection's socket is the peer's when it comes from
// the peer's own socket (the one it named in the open, which it sends its
// requests from as this side does) with the connection's id.
bool fromPeer(const PapConn* c, const AtalkRequest& get)
{
    // Net 0 stands for the local network in DDP, so it matches any net on either side.
    return get.userBytes[0] == c->peerId && get.node == c->node && get.socket == c->socket &&
           (get.net == c->net || get.net == 0 || c->net == 0);
}

// The response a request of the connection waits for carries the
// connection's id and the function that answers it.
void expectAnswer(AtalkRequest& request, const PapConn* c, PapFunction answer)
{
    request.responseMatch = 2;
    request.responseUser[0] = c->peerId;
    request.responseUser[1] = answer;
}

// Handles one packet on the connection's socket and listens again. After a failed request, or once
// the connection is ending, it does not listen again.
void pap_rxreq(AtalkRequest* get)
{
    auto* c = static_cast<PapConn*>(get->user);
    // getReq offers no buffer, so a request that carries data may end with kAtBufferTooSmall; its
    // user bytes are still used.
    if (c->ending || (get->result != 0 && get->result != kAtBufferTooSmall))
        return;
    if (!fromPeer(c, *get)) {
        armConnection(c); // another station's, or another connection's: a stray
        return;
    }
    // Done for every function, which is all a tickle needs: it falls to the default below.
    c->idle = kIdlePeriods;
    switch (get->userBytes[1]) {
    case kSendData: pap_rx_read(c, *get); break;
    // Returns instead of breaking out: teardown has freed the record that armConnection would
    // touch.
    case kCloseConn: teardown(c, kAtPapClosed, kAtPapClosed, get); return;
    default: break;
    }
    // A request that carried data is answered like any other: the
    // connection keeps listening.
    armConnection(c);
}

// Adds up what the response packets brought and hands it to the caller's read. An error is passed
// on in the same way, with whatever length was counted.
void pap_read_done(AtalkRequest* read)
{
    auto* c = static_cast<PapConn*>(read->user);
    if (c->ending)
        return;
    int length = 0;
    for (int i = 0; i < read->responseCount && i < kAtpMaxBuffers; ++i)
        length += c->readBds[i].length;
    c->flags &= ~kReadPending;
    c->readWait = 0;
    // From now on pap_close with kAtPapCloseIfSilent refuses to close this connection.
    if (read->result == 0)
        c->answered = true;
    if (AtalkRequest* r = c->readReq) {
        // Cleared before the completion, so a read issued from there is not refused with
        // kAtPapReadPending.
        c->readReq = nullptr;
        r->length = static_cast<std::uint16_t>(length);
        r->quantum = c->readBds[0].user[2];
        complete(r, read->result);
    }
}

// Asks the peer for data by sending SendData, whose responses land directly in the caller's
// buffer. Only one read may be pending on a connection; the wait for a silent peer is limited in
// pap_timer.
void pap_read(AtalkRequest* block)
{
    PapConn* c = connOf(block->connRef);
    if (!c) {
        complete(block, kAtPapNoConnection);
        return;
    }
    if (c->readReq) {
        complete(block, kAtPapReadPending);
        return;
    }
    // As many 512-byte buffers as the flow quantum asks for and the caller's
    // buffer holds whole (a buffer under 512 bytes asks for one packet).
    int pieces = block->length / kPapPiece;
    // The quantum is in the low seven bits. With a quantum of 8, a 2000-byte buffer gives 2000 /
    // 512 = 3 pieces, so 1536 bytes are used; a 300-byte buffer gives 0, raised to one piece of
    // 300.
    int quantum = c->myQuantum & 0x7F;
    if (pieces > quantum)
        pieces = quantum;
    if (pieces > kAtpMaxBuffers)
        pieces = kAtpMaxBuffers;
    if (pieces < 1)
        pieces = 1;
    for (int i = 0; i < pieces; ++i) {
        AtpBuffer& b = c->readBds[i];
        b = AtpBuffer{};
        int room = block->length - i * kPapPiece;
        b.data = block->data + i * kPapPiece;
        b.maxLength = static_cast<std::uint16_t>(room > kPapPiece ? kPapPiece : room < 0 ? 0 : room);
    }
    c->flags |= kReadPending;
    c->readReq = block;
    // Ticks become timer periods, rounded up, so a wait of one tick still lasts one period.
    c->readWait = block->countdown > 0 ? (block->countdown + kAtalkPeriodTicks - 1) / kAtalkPeriodTicks : 0;
    // Cleared only after the pieces have been cut from it; pap_read_done puts in the length
    // received.
    block->length = 0;
    block->quantum = 0;
    AtalkRequest& r = c->readBlock;
    r = AtalkRequest{};
    r.net = c->net;
    r.node = c->node;
    r.socket = c->socket;
    r.flags = kAtpExactlyOnce;
    r.tid = atp_rel_timeout;
    r.param1 = pap_atp_interval;
    r.param2 = 0;
    r.userBytes[0] = c->peerId;
    r.userBytes[1] = kSendData;
    // The number lets the peer tell a new request from a repeat; it moves on with each read,
    // whether or not data comes back.
    ATShortCat(r.userBytes + 2, c->sendSeq);
    c->sendSeq = nextSeq(c->sendSeq);
    r.bufferCount = static_cast<std::uint8_t>(pieces);
    r.buffers = c->readBds;
    r.sendFrom = c->mySocket;
    expectAnswer(r, c, kData);
    r.user = c;
    stack_request(&r, kAtAtpRequest, pap_read_done);
}

// Accepts a write and sends it when the peer's SendData is already here; otherwise pap_rx_read
// sends it later. The data is not copied here, so the caller's buffer must stay as it is until the
// request completes.
void pap_write(AtalkRequest* block)
{
    PapConn* c = connOf(block->connRef);
    if (!c) {
        complete(block, kAtPapNoConnection);
        return;
    }
    if (c->writeReq) {
        complete(block, kAtPapWritePending);
        return;
    }
    // A write has to fit one SendData of the peer: a quantum of 8 allows 8 * 512 = 4096 bytes.
    if (block->length > kPapPiece * (c->peerQuantum & 0x7F)) {
        complete(block, kAtPapTooLong);
        return;
    }
    c->flags |= kWritePending;
    c->writeReq = block;
    if (c->flags & kPeerWaiting)
        pap_send_write(c);
}

// The CloseConn transaction was the last user of the record, so socket and record go here whatever
// its result. What the caller needs is read out before the delete; block is null when the time-out
// in pap_timer closed the connection.
void pap_close_done(AtalkRequest* write)
{
    auto* c = static_cast<PapConn*>(write->user);
    AtalkRequest* block = c->closeReq;
    int result = write->result;
    closeAtpSocket(c->mySocket);
    delete c;
    if (block)
        complete(block, result);
}

// Closes the connection from this side: the peer is told (CloseConn), the
// pending read ends with readResult, and the close request, when there is
// one, completes once the CloseConn transaction has ended.
void closeConnection(PapConn* c, AtalkRequest* block, int readResult)
{
    // From here only the CloseConn transaction refers to the record.
    dequeue(&c->link);
    c->ending = true;
    atp_cancel_block(&c->readBlock);
    atp_cancel_block(&c->tickle);
    atp_cancel_block(&c->getReq);
    // Remembered before the cancel, since pap_data_sent clears dataOut. A write whose data was
    // already out ends with 0, one that never left with kAtPapClosed.
    bool dataWasOut = c->dataOut;
    if (c->dataOut)
        atp_cancel_block(&c->writeBlock);
    c->flags = 0;
    if (AtalkRequest* r = c->readReq) {
        c->readReq = nullptr;
        complete(r, readResult);
    }
    if (AtalkRequest* w = c->writeReq) {
        c->writeReq = nullptr;
        complete(w, dataWasOut ? 0 : kAtPapClosed);
    }
    c->closeReq = block;
    AtalkRequest& b = c->writeBlock;
    // The same block held the data response, which is why that had to be cancelled before
    // CloseConn can use it.
    b = AtalkRequest{};
    b.net = c->net;
    b.node = c->node;
    b.socket = c->socket;
    b.userBytes[0] = c->peerId;
    b.userBytes[1] = kCloseConn;
    b.sendFrom = c->mySocket;
    expectAnswer(b, c, kCloseConnReply);
    b.param1 = 2;
    b.param2 = 5;
    c->dataBds[0] = AtpBuffer{};
    b.bufferCount = 1;
    b.buffers = c->dataBds;
    b.user = c;
    // Unlike in teardown the socket stays open here, because the peer's reply comes back to it;
    // pap_close_done closes it.
    stack_request(&b, kAtAtpRequest, pap_close_done);
}

// With kAtPapCloseIfSilent in param1 the connection is closed only while the peer has answered no
// read; otherwise the request ends with kAtNoSuch and the connection goes on.
void pap_close(AtalkRequest* block)
{
    PapConn* c = connOf(block->connRef);
    if (!c || (block->param1 == kAtPapCloseIfSilent && c->answered)) {
        complete(block, kAtNoSuch);
        return;
    }
    closeConnection(c, block, kAtCancelled);
}

// ---- Servers ---------------------------------------------------------------------------

void pap_sls(AtalkRequest* listen);

// Posts the one request that listens for OpenConn and SendStatus. Its data lands in listenData:
// socket, quantum and a two-byte wait time.
void armListen(PapServer* s)
{
    s->listen = AtalkRequest{};
    s->listen.localSocket = s->socket;
    s->listen.data = s->listenData;
    s->listen.length = sizeof s->listenData;
    s->listen.user = s;
    stack_request(&s->listen, kAtAtpGetRequest, pap_sls);
}

void resetArbitration(PapServer* s)
{
    s->countdown = -1;
    s->best = 0;
    s->haveCandidate = false;
}

// Ends the arbitration by connecting the candidate with the request that waits for a job. The
// connection exists and listens before the reply names its socket, so the workstation's first
// SendData finds it.
void accept_conn(PapServer* s)
{
    // Copied out because a new arbitration may overwrite the candidate.
    AtalkRequest cand = s->candidate;
    unsigned char data[8];
    std::memcpy(data, s->candidateData, sizeof data);
    resetArbitration(s);
    AtalkRequest* job = s->getNextJob;
    if (!job)
        return;
    int socket = openAtpSocket();
    if (socket < 0)
        return; // the workstation's next OpenConn starts a new arbitration
    std::uint8_t ref = freeRef();
    PapConn* c = ref ? start_connection(static_cast<std::uint8_t>(socket), s->quantum, cand.net, cand.node, data[0],
                                        data[1], ref, cand.userBytes[0])
                     : nullptr;
    if (!c) {
        // Refused rather than accepted into nothing: the workstation asks again.
        closeAtpSocket(static_cast<std::uint8_t>(socket));
        sendOpenReply(s, cand, s->socket, kPapBusy);
        return;
    }
    // Cleared before the completion, so that pap_get_next_job can be called from there for the
    // following job.
    s->getNextJob = nullptr;
    job->connRef = ref;
    job->net = cand.net;
    job->node = cand.node;
    job->socket = data[0];
    job->quantum = data[1];
    sendOpenReply(s, cand, static_cast<std::uint8_t>(socket), 0);
    complete(job, 0);
}

// Lets the workstation that has waited longest win. With wait times 0, 6 and 4 the first becomes
// candidate, the second replaces it and the third is dropped; after kArbitrationPeriods timer
// calls accept_conn takes the second. Without a request for a job the answer is busy at once.
void do_openconn(PapServer* s, const AtalkRequest& request)
{
    if (!s->getNextJob) {
        sendOpenReply(s, request, s->socket, kPapBusy);
        return;
    }
    if (s->countdown < 0) {
        s->countdown = kArbitrationPeriods;
        s->best = 0;
    }
    std::uint16_t wait = ATShort(s->listenData + 2);
    // Only a shorter wait loses: at an equal one the later request takes the candidate's place.
    // The loser gets no reply here.
    if (wait < s->best) {
        atp_forget(request.net, request.node, request.socket, request.tid);
        return;
    }
    if (s->haveCandidate)
        atp_forget(s->candidate.net, s->candidate.node, s->candidate.socket, s->candidate.tid);
    s->candidate = request;
    s->candidate.user = nullptr;
    // armListen lets the next packet overwrite listenData, so the candidate needs its own copy.
    std::memcpy(s->candidateData, s->listenData, sizeof s->candidateData);
    s->haveCandidate = true;
    s->best = wait;
}

void pap_sls(AtalkRequest* listen)
{
    auto* s = static_cast<PapServer*>(listen->user);
    if (listen->result != 0 && listen->result != kAtBufferTooSmall)
        return; // the socket closed, or the listen was cancelled
    // Copied because armListen clears the listen block, while the candidate has to keep the
    // address and transaction id.
    AtalkRequest request = *listen;
    switch (listen->userBytes[1]) {
    case kOpenConn:
        // Four bytes hold socket, quantum and wait time; a shorter OpenConn is left unanswered.
        if (listen->length >= 4)
            do_openconn(s, request);
        break;
    case kSendStatus: do_statreq(s, request); break;
    default: break;
    }
    armListen(s);
}

// Frees the server with its names. pap_kill takes them off the NBP table beforehand, since that
// table links into these records.
void freeServer(PapServer* s)
{
    while (QLink* l = s->names.next) {
        dequeue(l);
        freeName(reinterpret_cast<PapName*>(l));
    }
    delete s;
}

// Hands the name's own entry to NBP. The values 2 and 5 are gap and number of queries, as in
// startPending of the names code.
void registerName(PapName* n, AtalkCompletion done)
{
    n->reg = AtalkRequest{};
    n->reg.data = reinterpret_cast<unsigned char*>(&n->entry);
    n->reg.param1 = 2;
    n->reg.param2 = 5;
    n->reg.user = n;
    stack_request(&n->reg, kAtNbpRegister, done);
}

PapName* newName(const unsigned char* entity, std::uint8_t socket)
{
    auto* n = new (std::nothrow) PapName;
    if (!n)
        return nullptr;
    // Copies kNbpEntityMax bytes whatever the strings' lengths, so the caller's entity has to be
    // readable that far.
    if (entity)
        std::memcpy(n->entry.entity, entity, kNbpEntityMax);
    n->entry.socket = socket;
    return n;
}

// Second half of pap_init. Only a registered name makes the server listen and gives the caller its
// reference; on failure all that pap_init built is taken down.
void pap_init_registered(AtalkRequest* reg)
{
    auto* n = static_cast<PapName*>(reg->user);
    PapServer* s = n->server;
    AtalkRequest* caller = s->starting;
    s->starting = nullptr;
    int result = reg->result;
    if (result != 0) {
        closeAtpSocket(s->socket);
        dequeue(&s->link);
        // The name is not on the server's list yet, so freeServer would not reach it.
        freeName(n);
        freeServer(s);
        complete(caller, result);
        return;
    }
    enqueue(&s->names, &n->link);
    armListen(s);
    caller->serverRef = static_cast<std::uint8_t>(s->ref);
    complete(caller, 0);
}

// Builds a server with its socket and first name, then waits for the registration; the request
// completes in pap_init_registered. The status pointer is kept, so later changes to that memory
// show up in replies.
void pap_init(AtalkRequest* block)
{
    auto* s = new (std::nothrow) PapServer;
    // No name is made without a server, so one test covers both failures; deleting a null server
    // is harmless.
    PapName* n = s ? newName(block->entity, 0) : nullptr;
    if (!n) {
        delete s;
        complete(block, kAtNoMemory);
        return;
    }
    s->quantum = block->quantum;
    s->status = block->data;
    int socket = openAtpSocket();
    if (socket < 0) {
        delete n;
        delete s;
        complete(block, socket);
        return;
    }
    s->socket = static_cast<std::uint8_t>(socket);
    n->entry.socket = s->socket;
    n->server = s;
    s->ref = next_srefnum++;
    enqueue(&ThePORT->papServers, &s->link);
    s->starting = block;
    registerName(n, pap_init_registered);
}

void pap_regname_done(AtalkRequest* reg)
{
    auto* n = static_cast<PapName*>(reg->user);
    AtalkRequest* caller = n->caller;
    int result = reg->result;
    if (result != 0) {
        // A registration that failed left nothing in the NBP table, so the record can go at once.
        freeName(n);
    } else {
        n->caller = nullptr;
        enqueue(&n->server->names, &n->link);
    }
    complete(caller, result);
}

// Gives a server one more name on the same socket. The record joins the server's list only when
// NBP has accepted it.
void pap_regname(AtalkRequest* block)
{
    PapServer* s = serverOf(block->serverRef);
    if (!s) {
        complete(block, kAtNoSuch);
        return;
    }
    PapName* n = newName(block->entity, s->socket);
    if (!n) {
        complete(block, kAtNoMemory);
        return;
    }
    n->server = s;
    n->caller = block;
    registerName(n, pap_regname_done);
}

// Takes a name off the NBP table.
int removeFromNbp(PapName* n)
{
    AtalkRequest rm;
    rm.entity = n->entry.entity;
    stack_request(&rm, kAtNbpRemove, nullptr);
    return rm.result;
}

// The entity may be a pattern: "=" or the wildcard byte matches several names, but one call
// removes just the first match.
void pap_remname(AtalkRequest* block)
{
    PapServer* s = serverOf(block->serverRef);
    NbpTuple want;
    int size = 0;
    if (!s || !block->entity || !nbpEntityParse(block->entity, kNbpEntityMax, &want, &size)) {
        complete(block, kAtNoSuch);
        return;
    }
    for (PapName* n = first<PapName>(s->names); n; n = after(n)) {
        NbpTuple have;
        if (!nbpEntityParse(n->entry.entity, kNbpEntityMax, &have, &size))
            continue;
        if (nbp_namematch(want.object, have.object) && nbp_namematch(want.type, have.type)) {
            // Off both lists before the record is freed, since the NBP table points into it.
            dequeue(&n->link);
            int rc = removeFromNbp(n);
            freeName(n);
            complete(block, rc);
            return;
        }
    }
    complete(block, kAtNoSuch);
}

// Writes the new string over the old one in the memory given to pap_init, which needs room for 4 +
// 1 + 255 = 260 bytes to take the longest. A server started without a status stays without one,
// and the request still ends with 0.
void pap_new_status(AtalkRequest* block)
{
    PapServer* s = serverOf(block->serverRef);
    if (!s || !block->data) {
        complete(block, kAtNoSuch);
        return;
    }
    if (s->status)
        std::memcpy(s->status + 4, block->data + 4, static_cast<std::size_t>(block->data[4] + 1));
    complete(block, 0);
}

// Leaves the request waiting until accept_conn completes it with a connection. A server holds one
// at a time, and while it has none it answers OpenConn with busy.
void pap_get_next_job(AtalkRequest* block)
{
    PapServer* s = serverOf(block->serverRef);
    if (!s || s->getNextJob) {
        complete(block, kAtNoSuch);
        return;
    }
    s->getNextJob = block;
}

// Removes a server. The names leave the NBP table and the listen is cancelled before freeServer
// deletes the memory they point into. Connections already open keep running, as they hold no
// reference to the server.
void pap_kill(AtalkRequest* block)
{
    PapServer* s = serverOf(block->serverRef);
    if (!s) {
        complete(block, kAtNoSuch);
        return;
    }
    dequeue(&s->link);
    for (PapName* n = first<PapName>(s->names); n; n = after(n))
        removeFromNbp(n);
    atp_cancel_block(&s->listen);
    closeAtpSocket(s->socket);
    if (AtalkRequest* job = s->getNextJob) {
        s->getNextJob = nullptr;
        complete(job, kAtCancelled);
    }
    freeServer(s);
    complete(block, 0);
}

bool cancelWorkstation(AtalkRequest* target);

// The target may be a workstation's status request or open, or a server's wait for a job. Both the
// target and the cancel request itself are completed.
void pap_cancel(AtalkRequest* block)
{
    AtalkRequest* target = block->target;
    if (target && cancelWorkstation(target)) {
        complete(block, 0);
        return;
    }
    for (PapServer* s = first<PapServer>(ThePORT->papServers); s; s = after(s))
        if (target && s->getNextJob == target) {
            s->getNextJob = nullptr;
            // The arbitration goes too, as there is no job left to give its winner.
            resetArbitration(s);
            complete(target, kAtCancelled);
            complete(block, 0);
            return;
        }
    complete(block, kAtNoSuch);
}

void pap_srv_timer()
{
    for (PapServer* s = first<PapServer>(ThePORT->papServers); s; s = after(s))
        if (s->countdown > 0 && --s->countdown == 0)
            s->due = true;
    while (PapServer* s = takeMarked(ThePORT->papServers, &PapServer::due)) {
        if (s->haveCandidate)
            accept_conn(s);
        else
            resetArbitration(s);
    }
}

// ---- The workstation's side ------------------------------------------------------------

// A binding, status request or open in progress.
struct PapClient {
    // First member, because list pointers are cast to the record.
    QLink link;
    AtalkRequest* caller = nullptr;
    AtalkRequest lookup;       // the name's lookup
    // Room for one tuple at its longest: 5 + 3 * 33 = 104 bytes.
    unsigned char reply[104] = {};
    AtalkRequest atp;          // SendStatus or OpenConn
    AtpBuffer buffer;
    unsigned char openData[4] = {};
    AtalkRequest timer;        // the wait before asking a busy printer again
    std::uint8_t socket = 0;   // the open's own ATP socket
    bool opening = false;
    bool waiting = false;      // on the timer
};

// Ends a status request or an open. The record is off its list and freed before the caller is
// told, so k must not be used after this call.
void clientFinish(PapClient* k, int result)
{
    AtalkRequest* caller = k->caller;
    dequeue(&k->link);
    delete k;
    complete(caller, result);
}

void pap_open3(PapClient* k);
void sendStatusRequest(PapClient* k);

// Uses the layout of a server's status, with the length at offset 4 and the text after it, so the
// caller reads progress and a printer's answer in the same way.
void writeStatusText(unsigned char* status, const char* text)
{
    if (!status)
        return;
    std::size_t n = std::strlen(text);
    status[4] = static_cast<unsigned char>(n);
    std::memcpy(status + 5, text, n);
}

// Stores the address found in the caller's request, where the next step reads it; an open that has
// to try again needs no second lookup.
void pap_bound(AtalkRequest* lookup)
{
    auto* k = static_cast<PapClient*>(lookup->user);
    NbpTuple t;
    if (lookup->result != 0 || !nbpTupleParse(k->reply, k->reply + sizeof k->reply, &t)) {
        clientFinish(k, lookup->result != 0 ? lookup->result : kAtNameNotFound);
        return;
    }
    k->caller->net = t.net;
    k->caller->node = t.node;
    k->caller->socket = t.socket;
    if (k->opening)
        pap_open3(k);
    else
        sendStatusRequest(k);
}

void pap_bind(PapClient* k)
{
    writeStatusText(k->caller->data, "status: looking for printer");
    k->lookup = AtalkRequest{};
    k->lookup.entity = k->caller->entity;
    k->lookup.data = k->reply;
    k->lookup.length = sizeof k->reply;
    // One answer is enough, so the lookup ends with the first tuple. With 3 and 5 below, up to
    // five queries go out six calls of nbp_timer apart.
    k->lookup.count = 1;
    k->lookup.param1 = 3;
    k->lookup.param2 = 5;
    k->lookup.user = k;
    stack_request(&k->lookup, kAtNbpLookup, pap_bound);
}

void statusDone(AtalkRequest* atp)
{
    auto* k = static_cast<PapClient*>(atp->user);
    clientFinish(k, atp->result);
}

void sendStatusRequest(PapClient* k)
{
    AtalkRequest* c = k->caller;
    k->buffer = AtpBuffer{};
    k->buffer.data = c->data;
    // Four bytes, a length byte and 255 characters; the caller's data has to have this much room.
    k->buffer.maxLength = 260;
    k->atp = AtalkRequest{};
    k->atp.net = c->net;
    k->atp.node = c->node;
    k->atp.socket = c->socket;
    k->atp.userBytes[1] = kSendStatus;
    k->atp.param1 = 2;
    k->atp.param2 = 5;
    k->atp.bufferCount = 1;
    k->atp.buffers = &k->buffer;
    k->atp.user = k;
    stack_request(&k->atp, kAtAtpRequest, statusDone);
}

void openRetry(AtalkRequest* timer)
{
    auto* k = static_cast<PapClient*>(timer->user);
    k->waiting = false;
    pap_open3(k);
}

// Turns an accepted OpenConn into a connection. A transaction that failed ends the open, while a
// refusal or a reply that does not fit leads to another try on a new socket.
void openReplied(AtalkRequest* atp)
{
    auto* k = static_cast<PapClient*>(atp->user);
    AtalkRequest* c = k->caller;
    if (atp->result != 0) {
        closeAtpSocket(k->socket);
        clientFinish(k, atp->result);
        return;
    }
    const unsigned char* d = k->buffer.data;
    bool accepted = k->buffer.length >= 4 && ATShort(d + 2) == 0 && k->buffer.user[0] == c->connRef &&
                    k->buffer.user[1] == kOpenConnReply;
    if (!accepted) {
        // Busy: asked again after a wait, with a longer wait time.
        closeAtpSocket(k->socket);
        // While the open runs, result holds the wait time sent to the printer: 1, then 3, 5 and so
        // on up to 0x7FFF. The growing value lets this workstation win the server's arbitration
        // over newer ones.
        c->result = c->result >= 0x7FFD ? 0x7FFF : c->result + 2;
        k->timer = AtalkRequest{};
        k->timer.interval = 6;
        k->timer.user = k;
        k->waiting = true;
        stack_request(&k->timer, kAtStartTimer, openRetry);
        return;
    }
    // The reply's first two bytes are the printer's socket for this connection and its quantum.
    // The workstation chose the id, so it serves as both local reference and wire id.
    PapConn* conn = start_connection(k->socket, c->quantum, c->net, c->node, d[0], d[1],
                                     static_cast<std::uint8_t>(c->connRef), static_cast<std::uint8_t>(c->connRef));
    if (!conn) {
        closeAtpSocket(k->socket);
        clientFinish(k, kAtNoMemory);
        return;
    }
    // The field brought in this side's quantum and takes back the printer's, which limits the
    // caller's writes.
    c->quantum = d[1];
    clientFinish(k, 0);
}

// Sends one OpenConn from a new ATP socket; each retry comes through here again. The socket
// belongs to the open until start_connection takes it over.
void pap_open3(PapClient* k)
{
    AtalkRequest* c = k->caller;
    int socket = openAtpSocket();
    if (socket < 0) {
        clientFinish(k, socket);
        return;
    }
    k->socket = static_cast<std::uint8_t>(socket);
    // Same layout as the server reads from listenData: socket, quantum, wait time.
    k->openData[0] = k->socket;
    k->openData[1] = c->quantum;
    ATShortCat(k->openData + 2, static_cast<std::uint16_t>(c->result));
    k->buffer = AtpBuffer{};
    k->buffer.data = c->data;
    // The reply with its status text goes into the caller's data, which therefore needs 512 bytes.
    k->buffer.maxLength = 512;
    k->atp = AtalkRequest{};
    k->atp.net = c->net;
    k->atp.node = c->node;
    k->atp.socket = c->socket;
    k->atp.flags = kAtpExactlyOnce;
    k->atp.userBytes[0] = static_cast<std::uint8_t>(c->connRef);
    k->atp.userBytes[1] = kOpenConn;
    k->atp.responseMatch = 2;
    k->atp.responseUser[0] = k->atp.userBytes[0];
    k->atp.responseUser[1] = kOpenConnReply;
    k->atp.data = k->openData;
    k->atp.length = sizeof k->openData;
    k->atp.param1 = 2;
    k->atp.param2 = 5;
    k->atp.bufferCount = 1;
    k->atp.buffers = &k->buffer;
    k->atp.user = k;
    stack_request(&k->atp, kAtAtpRequest, openReplied);
}

// Common start of status requests and opens. An open first gets a free reference, which becomes
// its connection id.
void startClient(AtalkRequest* block, bool opening)
{
    auto* k = new (std::nothrow) PapClient;
    if (!k) {
        complete(block, kAtNoMemory);
        return;
    }
    k->caller = block;
    k->opening = opening;
    enqueue(opening ? &ThePORT->papOpens : &ThePORT->papStatus, &k->link);
    if (opening) {
        std::uint8_t ref = freeRef();
        if (!ref) {
            clientFinish(k, kAtNoMemory);
            return;
        }
        block->connRef = ref;
    }
    // Any non-zero part of an address counts as bound and skips the name lookup.
    bool bound = block->net || block->node || block->socket;
    if (!bound)
        pap_bind(k);
    else if (opening)
        pap_open3(k);
    else
        sendStatusRequest(k);
}

void pap_open(AtalkRequest* block)
{
    block->result = 1; // the OpenConn wait time while the open runs
    startClient(block, true);
}

PapClient* clientOf(QLink& list, AtalkRequest* target)
{
    for (PapClient* k = first<PapClient>(list); k; k = after(k))
        if (k->caller == target)
            return k;
    return nullptr;
}

// Stops a status request or open at whatever stage it is in: lookup, wait after a busy answer, or
// transaction. Each branch ends in freeing the record, so it returns at once instead of trying the
// next stage.
bool cancelWorkstation(AtalkRequest* target)
{
    for (QLink* list : {&ThePORT->papStatus, &ThePORT->papOpens}) {
        PapClient* k = clientOf(*list, target);
        if (!k)
            continue;
        if (nbp_cancel(&k->lookup)) // completes through pap_bound with -206
            return true;
        if (k->waiting) {
            // The timer request lies inside the record, so its node has to leave the timer list
            // before clientFinish frees it.
            for (QLink* l = ThePORT->timers.next; l; l = l->next)
                if (reinterpret_cast<ReqNode*>(l)->req == &k->timer) {
                    dequeue(l);
                    reqNodeFree(reinterpret_cast<ReqNode*>(l));
                    break;
                }
            clientFinish(k, kAtCancelled);
            return true;
        }
        if (atp_cancel_block(&k->atp)) // completes with -105
            return true;
        clientFinish(k, kAtCancelled);
        return true;
    }
    return false;
}

} // namespace

void init_pap()
{
    AtalkPort* port = ThePORT;
    atp_rel_timeout = 2;
    pap_atp_interval = 10;
    for (QLink* head : {&port->papConns, &port->papBindings, &port->papStatus, &port->papOpens, &port->papServers})
        head->next = nullptr;
    proto_config |= 0x0040 | 0x0080;
}

void pap_request(AtalkRequest* block)
{
    // Only the low ten bits of the code select the function.
    switch (block->code & 0x3FF) {
    case kAtPapOpen: pap_open(block); break;
    case kAtPapClose: pap_close(block); break;
    case kAtPapRead: pap_read(block); break;
    case kAtPapWrite: pap_write(block); break;
    case kAtPapStatus: startClient(block, false); break;
    case kAtPapRegName: pap_regname(block); break;
    case kAtPapRemName: pap_remname(block); break;
    case kAtPapInit: pap_init(block); break;
    case kAtPapNewStatus: pap_new_status(block); break;
    case kAtPapGetNextJob: pap_get_next_job(block); break;
    case kAtPapKill: pap_kill(block); break;
    case kAtPapCancel: pap_cancel(block); break;
    default: complete(block, kAtUnknownRequest); break;
    }
}

// Runs one period for connections and servers. A connection out of idle time is not marked for its
// read's wait as well, so it is served by one of the loops below and not by both.
void pap_timer()
{
    for (PapConn* c = first<PapConn>(ThePORT->papConns); c; c = after(c)) {
        if (--c->idle <= 0)
            c->due = true;
        else if (c->readReq && c->readWait > 0 && --c->readWait == 0)
            c->waitedOut = true;
    }
    while (PapConn* c = takeMarked(ThePORT->papConns, &PapConn::due))
        teardown(c, kAtPapClosed, kAtPapClosed, nullptr);
    // A peer that keeps the connection alive but brings no data for its
    // read's wait is closed, and told so.
    while (PapConn* c = takeMarked(ThePORT->papConns, &PapConn::waitedOut))
        closeConnection(c, nullptr, kAtPapClosed);
    pap_srv_timer();
}

// Frees the records without completing their callers' requests or telling the peers. With the
// counters set back, the next connection gets reference 9 again.
void pap_reset()
{
    AtalkPort* port = &ELAP2Tab;
    while (QLink* l = port->papConns.next) {
        dequeue(l);
        delete reinterpret_cast<PapConn*>(l);
    }
    while (QLink* l = port->papServers.next) {
        dequeue(l);
        freeServer(reinterpret_cast<PapServer*>(l));
    }
    for (QLink* head : {&port->papStatus, &port->papOpens})
        while (QLink* l = head->next) {
            dequeue(l);
            delete reinterpret_cast<PapClient*>(l);
        }
    pap_nextref = kFirstRefBefore;
    next_srefnum = 0;
}
