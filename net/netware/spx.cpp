/*
 * Runs SPX connections on top of IPX sockets, with numbered packets, acknowledgements, a window of
 * one packet, resends and termination. Callers hand in ECBs and get them back through complete().
 * Incoming packets enter at spxPacketReceived, which queues connect requests for a task of their
 * own and passes accepted packets to ackCheck, where acknowledgements finish sends and data fills
 * receives posted on the socket. A one-shot timer wakes a second task that resends, probes and
 * aborts silent connections. Sessions and posted receives are shared under the IPX lock, and
 * SPXInternalInitialize must succeed before packets are taken.
 */
#include "net/netware/spx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "net/netware/nwTrace.h"

// Times here are in ticks. The watchdog reads this one and SPXListenTimeout at each pass, so a
// change reaches open connections; SPXRetryCount is copied into a session when it is allocated.
int SPXAbortTimeout = 3000;
int SPXListenTimeout = 600;
int SPXVerifyTimeout = 16;
int SPXRetryCount = 10;
int SPXConfiguredSessions = 256;
SpxStats IpxStatTable;

namespace {

// Tied to the masks with 0xFF: a session's slot is the low byte of its id.
constexpr int kSlots = 256;
constexpr int kConnectQueueDepth = 5;
constexpr int kWatchdogQueueDepth = 10;
constexpr std::uint8_t kWatchdogRunning = 0x04;
constexpr int kVersion = 0x0300;

// One connection's state, kept in SessionHashTable while in use and in SessionCtrlBlockFreeQue
// afterwards. The ECBs belong to the callers; the engine keeps pointers to them and does not
// delete them.
struct Session {
    SpxState state = kSpxFree;
    std::uint8_t flags = 0;
    std::uint16_t localId = 0;
    // 0xFFFF until the peer is known, which is also what a connect request carries as its
    // destination id.
    std::uint16_t remoteId = 0xFFFF;
    // Number of the next data packet to send. A system packet carries it without using it up.
    std::uint16_t sendSequence = 0;
    // Next sequence number expected from the peer, sent as the acknowledge field: 7 says that
    // packets up to 6 have arrived.
    std::uint16_t receiveNumber = 0;
    std::uint16_t localAllocation = 0;
    std::uint16_t lastAcknowledge = 0;
    // Highest sequence number the peer will take at present.
    std::uint16_t remoteAllocation = 0;
    int socket = 0;
    std::uint8_t immediate[6] = {};
    std::uint8_t remote[12] = {}; // network, node, socket
    std::uint8_t retry = 0;
    std::uint8_t retryReset = 0;
    int roundTrip = kSpxInitialRoundTrip;
    std::uint16_t retransmissions = 0;
    std::uint16_t outOfSequence = 0;
    std::uint32_t lastReceive = 0;
    std::uint32_t lastSend = 0;
    std::uint32_t sendBefore = 0;
    int maxInterval = kSpxMaxInterval;
    int verify = 0;
    std::deque<ECB*> sendQueue;
    // The single packet in flight; while it is set, sendQueue waits.
    ECB* awaiting = nullptr;
    bool awaitingData = false;
    int countdown = 0;
    ECB* listen = nullptr; // state 1: the listen for a connection
    // The socket's receive ECBs delivered to this connection and not yet
    // posted again.
    std::vector<ECB*> held;
};

// A connection the peer ended with a terminate request: kept for a while
// so that the same request, sent again because our acknowledgement was
// lost, is acknowledged again.  Only a repeat that matches every field
// naming the peer and the connection counts.
struct Closed {
    bool used = false;
    std::uint16_t localId = 0;
    std::uint16_t remoteId = 0;
    int socket = 0;
    std::uint8_t remote[12] = {};
    std::uint8_t immediate[6] = {};
    std::uint16_t sequence = 0;    // of the peer's terminate request
    std::uint16_t acknowledge = 0; // of the peer's terminate request
    std::uint32_t at = 0;          // when it was last acknowledged
};
constexpr int kClosedKept = 16;

// A connect request passed from "ipxTask" to "tSpxConnHandler".
struct ConnectMsg {
    std::uint8_t headers[kSpxHeaderBytes];
    std::uint8_t immediate[6];
    std::int32_t socket;
};

// Indexed by the low byte of the id. A lookup must still compare the whole id, as a slot is used
// again under other ids.
Session* SessionHashTable[kSlots] = {};
std::vector<Session*> SessionCtrlBlockFreeQue;
// Receives are posted per socket, in order, and shared by the connections on it; a packet takes
// the front one.
std::deque<ECB*> postedReceives[kIpxSockets];
// How many of a socket's receive ECBs one connection may hold at once (0:
// as many as are posted).
int heldLimit[kIpxSockets] = {};
Closed recentlyClosed[kClosedKept];
int nextClosed = 0;
int SPXOpenSessions = 0;
int SPXMaxOpenSessions = 0;
int SessionIDPartA = 1;
int SessionIDPartB = 0;
int SpxInitialFlag = 0;
bool spxInitialized = false;
WdogId wid = 0;
MsgQId mid = 0;
MsgQId connectMsgQId = 0;

struct Lock {
    Lock() { ipxLock(); }
    ~Lock() { ipxUnlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

std::uint32_t now() { return tickGet(); }

// Hands an ECB back to its owner, with the lock held by the caller. Null is accepted, so callers
// may pass a request that was not there. inUseFlag is freed before the service routine runs, so
// that a routine posting the ECB again does not have its new flag overwritten.
void complete(ECB* ecb, int result)
{
    if (!ecb)
        return;
    ecb->status = result;
    ecb->completionCode = std::uint8_t(result & 0xFF);
    ecb->inUseFlag = kEcbFree;
    if (ecb->eventServiceRoutine)
        ecb->eventServiceRoutine(ecb);
    if (ecb->semaphore)
        semGive(ecb->semaphore);
}

void setConnection(ECB* ecb, std::uint16_t id) { ipxPut16(ecb->workspace, id); }

bool socketOpen(int socket)
{
    std::uint8_t number[2];
    return IPXGetExternalSocketNumber(socket, number) == 0 && CIPXCheckForSocket(number) == 0;
}

// Steps the upper id part through 1 to 30 and back to 1. With the slot in the low byte, ids lie
// between 0x0800 and 0xF0FF and never equal 0 or 0xFFFF, the destination ids that mark a connect
// request.
void advancePartA()
{
    SessionIDPartA = (SessionIDPartA + 1) % 32;
    if (SessionIDPartA == 0)
        SessionIDPartA = 1;
    if (SessionIDPartA == 31)
        SessionIDPartA = 1;
}

// CSpxAllocSessionCtrlBlock, under the mutex.
int allocSession(int socket, int retryCount, int watchdog, Session** out)
{
    if (!socketOpen(socket))
        return kSpxSocketNotOpen;
    if (SPXOpenSessions >= SPXConfiguredSessions)
        return kSpxNoFreeSession;
    int slot = -1;
    // The cursor moves on past taken and free slots alike, so a freed slot is not used again until
    // the others have been tried, and each full turn changes the upper part. Upper part 3 with
    // slot 5 gives id 0x1805.
    for (int i = 0; i < kSlots && slot < 0; ++i) {
        int candidate = SessionIDPartB;
        SessionIDPartB = (SessionIDPartB + 1) & 0xFF;
        if (SessionIDPartB == 0)
            advancePartA();
        if (!SessionHashTable[candidate])
            slot = candidate;
    }
    if (slot < 0)
        return kSpxNoFreeSession;
    Session* s = nullptr;
    if (!SessionCtrlBlockFreeQue.empty()) {
        s = SessionCtrlBlockFreeQue.back();
        SessionCtrlBlockFreeQue.pop_back();
        *s = Session{};
    } else {
        s = new (std::nothrow) Session;
        if (!s)
            return kSpxNoFreeSession;
    }
    s->socket = socket;
    s->localId = std::uint16_t((SessionIDPartA << 11) | slot);
    s->flags = watchdog ? kSpxWatchdogOn : 0;
    s->verify = SPXVerifyTimeout;
    s->retryReset = std::uint8_t(retryCount > 0 ? retryCount : SPXRetryCount);
    s->retry = s->retryReset;
    s->lastReceive = s->lastSend = s->sendBefore = now();
    SessionHashTable[slot] = s;
    SPXMaxOpenSessions = std::max(SPXMaxOpenSessions, ++SPXOpenSessions);
    *out = s;
    return 0;
}

// Clears the table entry and pools the block. The object stays allocated, but a caller must not go
// on using the pointer: the next allocSession may hand the same block out for another connection.
void freeSession(Session* s)
{
    int slot = s->localId & 0xFF;
    if (SessionHashTable[slot] == s)
        SessionHashTable[slot] = nullptr;
    s->state = kSpxFree;
    --SPXOpenSessions;
    SessionCtrlBlockFreeQue.push_back(s);
}

// Any state but free, by its id.
Session* byId(std::uint16_t id)
{
    Session* s = SessionHashTable[id & 0xFF];
    return s && s->localId == id && s->state != kSpxFree ? s : nullptr;
}

// CSpxAbortCnectFoundSession: every pending request completes with code.
void abortSession(Session* s, int code)
{
    ++IpxStatTable.aborted;
    // The requests are taken off and the session freed before the first completion, so a service
    // routine that looks the id up finds it gone and cannot disturb the list being walked.
    ECB* awaiting = s->awaiting;
    std::deque<ECB*> queued;
    queued.swap(s->sendQueue);
    ECB* listen = s->listen;
    s->awaiting = s->listen = nullptr;
    freeSession(s);
    complete(awaiting, code);
    for (ECB* e : queued)
        complete(e, code);
    complete(listen, code);
}

// Runs as the timer's callback, so it only sends one byte to wake the watchdog task, which does
// the pass under the lock. Clearing the flag lets startWatchdog set the one-shot timer again.
void watchdogTick()
{
    std::uint8_t m = 1;
    SpxInitialFlag &= ~kWatchdogRunning;
    msgQSend(mid, &m, 1, NO_WAIT, MSG_PRI_NORMAL);
}

// A running timer is left alone, so repeated calls do not push its expiry back. The flag is taken
// back when the start fails, so that the next call tries again.
void startWatchdog()
{
    if (!wid || (SpxInitialFlag & kWatchdogRunning))
        return;
    SpxInitialFlag |= kWatchdogRunning;
    if (wdStart(wid, kSpxWatchdogTicks, watchdogTick) != OK)
        SpxInitialFlag &= ~kWatchdogRunning;
}

// Whether the connection may be given its next data packet now: a receive
// is posted on its socket, and the connection holds fewer than the
// socket's limit.
bool mayTake(const Session& s)
{
    const int limit = heldLimit[s.socket];
    return !postedReceives[s.socket].empty() && (limit <= 0 || int(s.held.size()) < limit);
}

// Allows one packet or none. With receiveNumber 7 and a receive free the peer is told 7, its next
// packet; otherwise it is told 6, which closes its window. Receives are shared, so two connections
// can be offered the same one; the later packet is then not taken and has to come again.
std::uint16_t allocationOf(const Session& s) { return std::uint16_t(mayTake(s) ? s.receiveNumber : s.receiveNumber - 1); }

// SpxPrepareHeader: the IPX and SPX header of a packet of `total` bytes.
void prepareHeader(Session& s, std::uint8_t* h, std::uint8_t control, std::uint8_t datastream, int total)
{
    ipxPut16(h, 0xFFFF);
    ipxPut16(h + 2, unsigned(total));
    h[4] = 0;
    h[5] = 5;
    std::memcpy(h + 6, s.remote, 12);
    std::memcpy(h + 18, myNetwork, 4);
    std::memcpy(h + 22, myNode, 6);
    IPXGetExternalSocketNumber(s.socket, h + 28);
    s.localAllocation = allocationOf(s);
    SpxHeader x;
    x.control = control;
    x.datastream = datastream;
    x.sourceId = s.localId;
    x.destinationId = s.remoteId;
    x.sequence = s.sendSequence;
    x.acknowledge = s.receiveNumber;
    x.allocation = s.localAllocation;
    spxPutHeader(h, x);
}

void transmit(const Session& s, EcbFragment f0, EcbFragment f1, int fragments)
{
    ECB out;
    out.socket = std::uint16_t(s.socket);
    out.fragmentCount = fragments;
    out.fragment[0] = f0;
    out.fragment[1] = f1;
    std::memcpy(out.immediateAddress, s.immediate, 6);
    IPXSendPacket(&out);
}

// A packet of the engine's own (acknowledgement, probe, terminate
// acknowledgement): header only.
void sendOwn(Session& s, std::uint8_t control, std::uint8_t datastream = 0)
{
    std::uint8_t h[kSpxHeaderBytes] = {};
    prepareHeader(s, h, control, datastream, kSpxHeaderBytes);
    s.sendBefore = s.lastSend;
    s.lastSend = now();
    transmit(s, {h, kSpxHeaderBytes}, {}, 1);
}

// Sends the caller's ECB as the one awaiting acknowledgement; false when it
// was malformed (the session is then aborted).
bool sendOne(Session& s, ECB* e)
{
    auto* h = static_cast<std::uint8_t*>(e->fragment[0].address);
    long total = 0;
    for (int i = 0; i < e->fragmentCount && i < 2; ++i)
        total += std::max(0, int(e->fragment[i].size));
    // The first fragment must hold the whole 42-byte header, which is written in place in the
    // caller's buffer.
    if (!h || e->fragmentCount < 1 || e->fragmentCount > 2 || e->fragment[0].size <= 41 || total >= 0x10000 ||
        total > kIpxMaxSend) {
        traceSpx(1, "SpxSendSeqPackCheckHeader: malformed packet\n");
        e->fragmentCount = std::clamp(e->fragmentCount, 0, 2);
        // The packet's own ECB is not among those the abort completes.
        abortSession(&s, kSpxMalformed);
        complete(e, kSpxMalformed);
        return false;
    }
    std::uint8_t control = h[30] & (kSpxSystemPacket | kSpxEndOfMessage | kSpxAckRequested);
    bool data = !(control & kSpxSystemPacket);
    // Data asks for an acknowledgement, since awaiting is cleared by one and the next queued
    // packet waits for that.
    if (data)
        control |= kSpxAckRequested;
    prepareHeader(s, h, control, h[31], int(total));
    s.sendBefore = s.lastSend;
    s.lastSend = now();
    // Raised after the header was written: packet 4 goes out as 4, and the acknowledgement awaited
    // is then 5, equal to sendSequence. A connect request leaves it at 0 and awaits 0.
    if (data)
        ++s.sendSequence;
    s.awaiting = e;
    s.awaitingData = data;
    s.countdown = s.roundTrip;
    transmit(s, e->fragment[0], e->fragment[1], e->fragmentCount);
    return true;
}

// Compared as a signed 16-bit difference so that it holds across the wrap: allocation 2 and
// sequence 0xFFFF give 3, open; allocation 6 and sequence 7 give -1, closed.
bool windowOpen(const Session& s) { return std::int16_t(s.remoteAllocation - s.sendSequence) >= 0; }

// SpxSendSeqPackCheckSend; false when the session is gone.
bool trySend(Session& s)
{
    while (!s.awaiting && !s.sendQueue.empty()) {
        if (!windowOpen(s)) {
            if (!(s.flags & kSpxWindowClosed))
                ++IpxStatTable.windowClosed;
            s.flags |= kSpxWindowClosed;
            // The watchdog counts from this time to its probe of the closed window, which asks for
            // an acknowledgement carrying the peer's new allocation.
            s.lastSend = s.sendBefore = now();
            return true;
        }
        s.flags &= ~kSpxWindowClosed;
        ECB* e = s.sendQueue.front();
        s.sendQueue.pop_front();
        if (!sendOne(s, e))
            return false;
    }
    return true;
}

// Copies a received packet into a receive ECB as IPX delivers it.
void deliverInto(ECB* ecb, const IpxPacketView& packet, std::uint16_t connection)
{
    const std::uint8_t* p = packet.ipx;
    auto put = [](EcbFragment& f, const std::uint8_t* from, int n) {
        // What does not fit is cut off; receivedLength below still gives the packet's full length,
        // so the receiver can tell.
        int take = std::min(n, std::max(0, int(f.size)));
        if (take < n)
            traceSpx(3, "CSpxMsgHandACKCheck: fragment too small\n");
        if (take > 0 && f.address)
            std::memcpy(f.address, from, std::size_t(take));
    };
    if (ecb->fragmentCount == 1) {
        put(ecb->fragment[0], p, packet.length);
    } else {
        put(ecb->fragment[0], p, kSpxHeaderBytes);
        put(ecb->fragment[1], p + kSpxHeaderBytes, packet.length - kSpxHeaderBytes);
    }
    ecb->receivedLength = packet.length;
    std::memcpy(ecb->immediateAddress, p + 22, 6);
    setConnection(ecb, connection);
}

// CSpxMsgHandACKCheck.  deliver: data packets may reach a receive ECB;
// ownAck: the packet was already answered (a terminate request).  False
// when the session is gone.
bool ackCheck(Session& s, const SpxHeader& h, const IpxPacketView& packet, bool deliver, bool ownAck = false)
{
    s.lastReceive = now();
    s.lastAcknowledge = h.acknowledge;
    if (s.awaiting && h.acknowledge == s.sendSequence) {
        ECB* done = s.awaiting;
        s.awaiting = nullptr;
        // Twice the measured time plus 55 ticks, up to the session's maximum: an answer after 3
        // ticks gives 61.
        s.roundTrip = std::min(int(now() - s.lastSend) * 2 + 55, s.maxInterval);
        s.retry = s.retryReset;
        complete(done, 0);
        // Our terminate request answered: nothing more goes on the connection.
        if (s.state == kSpxTerminating && s.sendQueue.empty()) {
            // The empty queue matters: data queued before the terminate request is acknowledged in
            // this state too and must not end the session.
            freeSession(&s);
            return false;
        }
    }
    bool data = !(h.control & kSpxSystemPacket);
    bool ask = (h.control & kSpxAckRequested) && !ownAck;
    if (h.sequence == s.receiveNumber) {
        // Taken only from a packet in sequence, as a late one may carry an allocation that is out
        // of date.
        s.remoteAllocation = h.allocation;
        if (data) {
            ECB* e = nullptr;
            std::deque<ECB*>& posted = postedReceives[s.socket];
            if (deliver && mayTake(s)) {
                e = posted.front();
                posted.pop_front();
            }
            if (e) {
                ++s.receiveNumber;
                // Recorded and marked with the connection before complete, because a service
                // routine may post the ECB again at once and SPXListenForSequencedPacket then has
                // to find it here.
                s.held.push_back(e);
                deliverInto(e, packet, s.localId);
                complete(e, 0);
            } else {
                // Not taken: left unacknowledged, the peer sends it again.
                ++IpxStatTable.notTaken;
                ask = false;
            }
        }
    } else if (data) {
        // Expecting 8, a packet 9 gets no acknowledgement here, while a packet 7 that asks for one
        // is acknowledged again with 8.
        ++s.outOfSequence;
        ++IpxStatTable.outOfSequence;
        // Ahead of what we expect: not acknowledged.  Behind it (the peer
        // missed our acknowledgement): acknowledged again, not delivered.
        if (std::int16_t(h.sequence - s.receiveNumber) >= 0)
            ask = false;
    }
    // Sent after delivery, so it acknowledges the packet just taken and offers the allocation that
    // is left.
    if (ask)
        sendOwn(s, kSpxSystemPacket);
    return trySend(s);
}

// The session a packet from `from` (network, node, socket) to id is for.
Session* sessionFor(std::uint16_t id, const std::uint8_t* from, int socket)
{
    Session* s = SessionHashTable[id & 0xFF];
    if (!s || s->localId != id || s->state < kSpxConnecting || s->socket != socket)
        return nullptr;
    if (std::memcmp(s->remote + 4, from + 4, 6) != 0)
        return nullptr;
    // Until the peer answered our connect, its network and socket are ours
    // to learn.
    if (s->state != kSpxConnecting && (std::memcmp(s->remote, from, 4) != 0 || std::memcmp(s->remote + 10, from + 10, 2) != 0))
        return nullptr;
    return s;
}

// Decides what spxPacketReceived does with a packet that fits no session: it is dropped when SPX
// uses the socket, otherwise reported as not taken.
bool socketHasSpx(int socket)
{
    if (!postedReceives[socket].empty())
        return true;
    for (Session* s : SessionHashTable)
        if (s && s->socket == socket)
            return true;
    return false;
}

// The terminate acknowledgement of a peer's terminate request.
void sendTerminateAck(Session& s, const SpxHeader& request)
{
    std::uint8_t h[kSpxHeaderBytes] = {};
    prepareHeader(s, h, kSpxEndOfMessage, kSpxTerminateAck, kSpxHeaderBytes);
    SpxHeader x = spxParseHeader(h);
    // The numbers come from the request and not from the session, which may be gone by now: a
    // request with sequence 9 and acknowledge 4 is answered with sequence 4 and with acknowledge
    // and allocation 10.
    x.sequence = request.acknowledge;
    x.acknowledge = x.allocation = std::uint16_t(request.sequence + 1);
    spxPutHeader(h, x);
    transmit(s, {h, kSpxHeaderBytes}, {}, 1);
}

void rememberClosed(const Session& s, const SpxHeader& request)
{
    // The list is a ring of 16, so the seventeenth entry overwrites the first.
    Closed& c = recentlyClosed[nextClosed];
    nextClosed = (nextClosed + 1) % kClosedKept;
    c.used = true;
    c.localId = s.localId;
    c.remoteId = s.remoteId;
    c.socket = s.socket;
    std::memcpy(c.remote, s.remote, 12);
    std::memcpy(c.immediate, s.immediate, 6);
    c.sequence = request.sequence;
    c.acknowledge = request.acknowledge;
    c.at = now();
}

// A terminate request repeated for a connection it already closed is
// acknowledged again, as the first time; true when it was one.
bool answerRepeatedTerminate(const SpxHeader& h, const std::uint8_t* from, int socket)
{
    if (h.datastream != kSpxTerminateRequest)
        return false;
    for (Closed& c : recentlyClosed) {
        if (!c.used)
            continue;
        // Kept as long as an idle peer is waited for.
        if (now() - c.at > std::uint32_t(SPXAbortTimeout)) {
            c.used = false;
            continue;
        }
        if (c.localId != h.destinationId || c.remoteId != h.sourceId || c.socket != socket ||
            std::memcmp(c.remote, from, 12) != 0 || c.sequence != h.sequence || c.acknowledge != h.acknowledge)
            continue;
        // A temporary session with just the fields that the header and the send need; it does not
        // enter the table.
        Session gone;
        gone.localId = c.localId;
        gone.remoteId = c.remoteId;
        gone.socket = c.socket;
        std::memcpy(gone.remote, c.remote, 12);
        std::memcpy(gone.immediate, c.immediate, 6);
        sendTerminateAck(gone, h);
        c.at = now();
        ++IpxStatTable.terminatesRepeated;
        return true;
    }
    return false;
}

// handleConnectRequest, in "tSpxConnHandler".
void handleConnectRequest(const ConnectMsg& m)
{
    SpxHeader h = spxParseHeader(m.headers);
    const std::uint8_t* from = m.headers + 18;
    Lock lock;
    Session* listening = nullptr;
    for (Session* s : SessionHashTable) {
        if (!s || s->socket != m.socket)
            continue;
        if (s->state >= kSpxEstablished && s->remoteId == h.sourceId && std::memcmp(s->remote, from, 12) == 0) {
            // The peer missed our answer and asks again.
            ++IpxStatTable.connectsRepeated;
            sendOwn(*s, kSpxSystemPacket);
            return;
        }
        if (s->state == kSpxListening && !listening)
            listening = s;
    }
    if (!listening) {
        ++IpxStatTable.connectsDropped;
        traceSpx(3, "handleConnectRequest: no session listening\n");
        return;
    }
    std::uint8_t immediate[6];
    std::memcpy(immediate, m.immediate, 6);
    static const std::uint8_t zeroNet[4] = {};
    // On this network, or with no network given, the sending node is itself the next hop;
    // otherwise a router has to be looked up.
    if (std::memcmp(from, myNetwork, 4) != 0 && std::memcmp(from, zeroNet, 4) != 0) {
        std::uint16_t id = listening->localId;
        int ticks = 0;
        // The lock is let go during the lookup. The session may be closed in that time and its
        // block used again, so it is found anew by its id and must still be listening.
        ipxUnlock();
        int rc = IPXGetLocalTarget(from, immediate, &ticks);
        ipxLock();
        listening = byId(id);
        if (rc != 0) {
            traceSpx(1, "handleConnectRequest: Error getting immed. address!\n");
            return;
        }
        if (!listening || listening->state != kSpxListening)
            return;
    }
    Session& s = *listening;
    s.state = kSpxEstablished;
    s.remoteId = h.sourceId;
    s.roundTrip = kSpxInitialRoundTrip;
    s.maxInterval = kSpxMaxInterval;
    s.lastReceive = now();
    std::memcpy(s.remote, from, 12);
    std::memcpy(s.immediate, immediate, 6);
    startWatchdog();
    ECB* listen = s.listen;
    s.listen = nullptr;
    IpxPacketView packet{m.headers, kSpxHeaderBytes};
    // With deliver off no posted receive is used up. An acknowledgement the request asks for goes
    // out in here, before the listen completes below.
    if (!ackCheck(s, h, packet, false))
        return;
    if (listen) {
        deliverInto(listen, packet, s.localId);
        complete(listen, 0);
    }
}

[[noreturn]] void endTask()
{
    for (;;)
        taskSuspend(0);
}

// Runs apart from the receiving task, because handleConnectRequest may have to look up a route.
void connectHandlerTask()
{
    for (;;) {
        ConnectMsg m{};
        if (msgQReceive(connectMsgQId, &m, sizeof m, WAIT_FOREVER) != int(sizeof m)) {
            traceSpx(1, "connectHandlerTask: msgQReceive error\n");
            endTask();
        }
        handleConnectRequest(m);
    }
}

// One pass of the watchdog over the sessions.
void watchdogPass()
{
    Lock lock;
    std::uint32_t t = now();
    // Stays false when only listening sessions are left; the timer then rests until a new
    // connection calls startWatchdog.
    bool active = false;
    for (Session*& slot : SessionHashTable) {
        Session* s = slot;
        if (!s || s->state < kSpxConnecting)
            continue;
        if (s->awaiting) {
            s->countdown -= kSpxWatchdogTicks;
            if (s->countdown <= 0) {
                if (s->retry == 0) {
                    traceSpx(1, "CSpxWatchDogEsr: Retry count exhausted.\n");
                    abortSession(s, kSpxAborted);
                    continue;
                }
                --s->retry;
                // Each resend waits half as long again, 100 ticks then 150 then 225, up to
                // maxInterval.
                s->roundTrip = std::min(s->roundTrip + s->roundTrip / 2, s->maxInterval);
                ++s->retransmissions;
                ++IpxStatTable.retransmissions;
                ECB* e = s->awaiting;
                s->awaiting = nullptr;
                // sendOne counts the sequence up again, so the packet goes out under its old
                // number.
                if (s->awaitingData)
                    --s->sendSequence;
                if (!sendOne(*s, e))
                    continue;
            }
        }
        active = true;
        s->verify -= kSpxWatchdogTicks;
        if (s->verify > 0 || s->state < kSpxEstablished)
            continue;
        if (!(s->flags & (kSpxWatchdogOn | kSpxWindowClosed))) {
            s->verify = SPXVerifyTimeout;
            continue;
        }
        // With a round trip of 20 the base is 95 ticks. At the default settings an idle connection
        // is due for a probe 111 ticks after its last send, the probe asks for an acknowledgement
        // once the peer has been silent for 695 ticks, and from 3095 the connection is aborted. A
        // closed window is probed from 95 ticks, asking each time.
        int b = s->roundTrip * 2 + 55;
        bool closed = s->flags & kSpxWindowClosed;
        if (int(t - s->lastSend) >= b + (closed ? 0 : SPXVerifyTimeout)) {
            int quiet = int(t - s->lastReceive);
            if (quiet >= b + SPXAbortTimeout) {
                traceSpx(2, "CSpxWatchDogEsr: connection %04X aborted, peer silent\n", s->localId);
                abortSession(s, kSpxAborted);
                continue;
            }
            ++IpxStatTable.probes;
            sendOwn(*s, std::uint8_t(kSpxSystemPacket | (closed || quiet >= b + SPXListenTimeout ? kSpxAckRequested : 0)));
        }
        s->verify = SPXVerifyTimeout;
    }
    if (active)
        startWatchdog();
}

void watchdogTask()
{
    for (;;) {
        std::uint8_t m = 0;
        if (msgQReceive(mid, &m, 1, WAIT_FOREVER) == ERROR) {
            traceSpx(1, "spxWDMain: msgQReceive error\n");
            endTask();
        }
        watchdogPass();
    }
}

} // namespace

SpxHeader spxParseHeader(const std::uint8_t* ipx)
{
    SpxHeader h;
    h.control = ipx[30];
    h.datastream = ipx[31];
    h.sourceId = ipxGet16(ipx + 32);
    h.destinationId = ipxGet16(ipx + 34);
    h.sequence = ipxGet16(ipx + 36);
    h.acknowledge = ipxGet16(ipx + 38);
    h.allocation = ipxGet16(ipx + 40);
    return h;
}

void spxPutHeader(std::uint8_t* ipx, const SpxHeader& h)
{
    ipx[30] = h.control;
    ipx[31] = h.datastream;
    ipxPut16(ipx + 32, h.sourceId);
    ipxPut16(ipx + 34, h.destinationId);
    ipxPut16(ipx + 36, h.sequence);
    ipxPut16(ipx + 38, h.acknowledge);
    ipxPut16(ipx + 40, h.allocation);
}

std::uint16_t spxEcbConnection(const ECB* ecb) { return ipxGet16(ecb->workspace); }

// True means the packet is SPX's, even when it is dropped; false leaves it to the caller, as
// happens to each packet before SPXInternalInitialize has finished.
bool spxPacketReceived(const IpxPacketView& packet, int socketIndex)
{
    if (!spxInitialized || socketIndex < 0 || socketIndex >= kIpxSockets)
        return false;
    if (packet.length < kSpxHeaderBytes)
        return true;
    Lock lock;
    const std::uint8_t* p = packet.ipx;
    SpxHeader h = spxParseHeader(p);
    const std::uint8_t* from = p + 18;
    bool system = h.control & kSpxSystemPacket;
    // A destination id of 0 or 0xFFFF names no session, so this is a connect request. Only the
    // headers are copied on. The send does not wait, so a full queue drops the request and the
    // peer has to ask again.
    if (system && h.datastream < kSpxTerminateRequest && (h.destinationId == 0xFFFF || h.destinationId == 0)) {
        ConnectMsg m{};
        std::memcpy(m.headers, p, kSpxHeaderBytes);
        std::memcpy(m.immediate, p + 22, 6);
        m.socket = socketIndex;
        if (!connectMsgQId || msgQSend(connectMsgQId, &m, sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK)
            traceSpx(1, "CSPXConnectHandler: Error writing to the msg queue.\n");
        return true;
    }
    Session* s = sessionFor(h.destinationId, from, socketIndex);
    if (!s) {
        if (answerRepeatedTerminate(h, from, socketIndex))
            return true;
        if (!socketHasSpx(socketIndex))
            return false;
        ++IpxStatTable.unknownSession;
        return true;
    }
    if (h.datastream == kSpxTerminateRequest || h.datastream == kSpxTerminateAck) {
        if (h.sourceId != s->remoteId) {
            ++IpxStatTable.tossed;
            return true;
        }
        bool request = h.datastream == kSpxTerminateRequest;
        if (request) {
            // Both calls come first because they read the session, which the steps below free.
            sendTerminateAck(*s, h);
            rememberClosed(*s, h);
        }
        // A request goes on to the user's receive as a data packet, an
        // acknowledgement ends our own terminate request.
        SpxHeader asPassed = h;
        if (!request)
            asPassed.control |= kSpxSystemPacket;
        else
            asPassed.control &= std::uint8_t(~kSpxSystemPacket);
        // A false return means the session is already freed, so the abort must not run. The
        // request fills a receive only while the connection is established; requests still pending
        // then complete with kSpxTerminatedByPeer.
        if (ackCheck(*s, asPassed, packet, request && s->state == kSpxEstablished, true))
            abortSession(s, kSpxTerminatedByPeer);
        return true;
    }
    if (h.sourceId != s->remoteId) {
        // The connect request went out with sequence 0, so its answer acknowledges 0. The peer's
        // id, network and socket are fixed from here on, and ackCheck below completes the caller's
        // connect ECB.
        if (s->state == kSpxConnecting && h.acknowledge == 0) {
            s->remoteId = h.sourceId;
            std::memcpy(s->remote, from, 12);
            s->state = kSpxEstablished;
        } else {
            traceSpx(3, "CSpxMsgHandler: Toss the packet!\n");
            ++IpxStatTable.tossed;
            return true;
        }
    }
    if (s->state == kSpxEstablished || s->state == kSpxTerminating)
        ackCheck(*s, h, packet, s->state == kSpxEstablished);
    else
        ++IpxStatTable.tossed;
    return true;
}

int SPXInternalInitialize()
{
    if (spxInitialized)
        return 0;
    if (IPXInitialize() != 0)
        return -1;
    traceSpx(2, "SPXInternalInitialize: node %02x%02x%02x%02x%02x%02x\n", myNode[0], myNode[1], myNode[2], myNode[3],
             myNode[4], myNode[5]);
    wid = wdCreate();
    mid = msgQCreate(kWatchdogQueueDepth, 1, MSG_Q_FIFO);
    connectMsgQId = msgQCreate(kConnectQueueDepth, sizeof(ConnectMsg), MSG_Q_FIFO);
    if (!wid || !mid || !connectMsgQId) {
        traceSpx(1, "SPXInternalInitialize: cannot create the timer or queues\n");
        return -1;
    }
    // Seconds since start-up plus 1, modulo 32: 40 seconds give 9. The results 0 and 31 become 1,
    // as in advancePartA.
    SessionIDPartA = int((tickGet() / std::uint32_t(sysClkRateGet()) + 1) % 32);
    if (SessionIDPartA == 0 || SessionIDPartA == 31)
        SessionIDPartA = 1;
    if (taskSpawn("tSpxWDTask", 5, 0x11, 4096, watchdogTask) <= 0 ||
        taskSpawn("tSpxConnHandler", 5, 0x11, 10240, connectHandlerTask) <= 0) {
        traceSpx(1, "SPXInternalInitialize: cannot spawn the tasks\n");
        return -1;
    }
    ipxSetSpxReceiver(spxPacketReceived);
    // Set last: spxPacketReceived turns packets away until the queues and tasks exist.
    spxInitialized = true;
    return 0;
}

int SPXInternalDeInitialize() { return 0; }

int SPXOpenSocket(std::uint8_t number[2]) { return IPXOpenSocket(number, 1); }

// Ends the socket's sessions, then its posted receives, and closes the IPX socket once the lock is
// released. The ECBs still waiting come back with kSpxCancelled; an index out of range does
// nothing.
void SPXCloseSocket(int socket)
{
    if (socket < 0 || socket >= kIpxSockets)
        return;
    {
        Lock lock;
        for (Session* s : SessionHashTable) {
            if (!s || s->socket != socket)
                continue;
            if (s->state == kSpxListening) {
                ECB* listen = s->listen;
                s->listen = nullptr;
                freeSession(s);
                complete(listen, kSpxCancelled);
            } else {
                abortSession(s, kSpxCancelled);
            }
        }
        std::deque<ECB*> posted;
        // Swapped out first, so that a service routine that posts a receive does not alter the
        // deque being walked.
        posted.swap(postedReceives[socket]);
        for (ECB* e : posted)
            complete(e, kSpxCancelled);
    }
    IPXCloseSocket(socket);
}

// Returns as soon as the listen is set up; the ECB completes when a connect request is accepted.
// On failure the code is both returned and put in the ECB, without running its service routine or
// giving its semaphore.
int SPXListenForConnection(int retryCount, int watchdog, std::uint16_t* connId, ECB* ecb)
{
    Lock lock;
    Session* s = nullptr;
    int rc = allocSession(ecb->socket, retryCount, watchdog, &s);
    if (rc != 0) {
        ecb->status = rc;
        ecb->completionCode = std::uint8_t(rc & 0xFF);
        return rc;
    }
    s->state = kSpxListening;
    s->listen = ecb;
    ecb->status = kSpxStatusListening;
    ecb->inUseFlag = kEcbListening;
    *connId = s->localId;
    return 0;
}

int SPXListenForSequencedPacket(ECB* ecb)
{
    if (!ecb || ecb->fragmentCount < 1 || ecb->fragmentCount > 2 || ecb->fragment[0].size <= 41 ||
        ecb->socket >= kIpxSockets) {
        traceSpx(1, "SPXListenForSequencedPacket: listen refused\n");
        return kSpxListenRefused;
    }
    Lock lock;
    // An ECB a connection held comes back to the socket.
    if (Session* from = byId(spxEcbConnection(ecb)))
        from->held.erase(std::remove(from->held.begin(), from->held.end(), ecb), from->held.end());
    ecb->status = kSpxStatusListening;
    ecb->inUseFlag = kEcbListening;
    // Posted before the sessions are told, since mayTake looks at this deque. A session with
    // receiveNumber 7 that last offered 6 now offers 7.
    postedReceives[ecb->socket].push_back(ecb);
    // Sessions that ran out of allocation hear at once that there is room.
    for (Session* s : SessionHashTable)
        if (s && s->socket == ecb->socket && s->state == kSpxEstablished &&
            std::uint16_t(s->localAllocation + 1) == s->receiveNumber && mayTake(*s))
            sendOwn(*s, kSpxSystemPacket);
    return 0;
}

// Keeps one connection from taking all the receives of a shared socket. A limit of 0 or less means
// none. It is checked when a packet arrives or an allocation is worked out, so ECBs already held
// stay held.
void SPXSetHeldLimit(int socket, int limit)
{
    if (socket < 0 || socket >= kIpxSockets)
        return;
    Lock lock;
    heldLimit[socket] = limit;
}

// Queues the packet behind earlier ones. 0 means accepted, not delivered: the outcome, a malformed
// packet included, comes through the ECB. With no usable connection the ECB only gets the status
// and is not signalled.
int SPXSendSequencedPacket(std::uint16_t connId, ECB* ecb)
{
    Lock lock;
    Session* s = byId(connId);
    if (!s || s->state < kSpxConnecting || s->state == kSpxTerminating) {
        ecb->status = kSpxNoSuchConnection;
        ecb->completionCode = std::uint8_t(kSpxNoSuchConnection & 0xFF);
        return kSpxNoSuchConnection;
    }
    // Set before trySend, which may complete the ECB at once and would otherwise have its result
    // overwritten.
    ecb->status = kSpxStatusSending;
    ecb->inUseFlag = kEcbSending;
    s->sendQueue.push_back(ecb);
    trySend(*s);
    return 0;
}

// Opens a connection from the calling side. The caller puts the peer's network, node and socket at
// byte 6 of the header buffer and the next hop in immediateAddress; the rest of the header is
// filled in here. 0 means the request was sent; the ECB completes when the peer answers or the
// retries run out.
int SPXEstablishConnection(int retryCount, int watchdog, std::uint16_t* connId, ECB* ecb)
{
    if (ecb->fragmentCount != 1 || ecb->fragment[0].size != kSpxHeaderBytes || !ecb->fragment[0].address)
        return kSpxMalformed;
    Lock lock;
    Session* s = nullptr;
    int rc = allocSession(ecb->socket, retryCount, watchdog, &s);
    if (rc != 0)
        return rc;
    auto* h = static_cast<std::uint8_t*>(ecb->fragment[0].address);
    s->state = kSpxConnecting;
    std::memcpy(s->remote, h + 6, 12);
    std::memcpy(s->immediate, ecb->immediateAddress, 6);
    s->roundTrip = kSpxInitialRoundTrip;
    s->maxInterval = kSpxMaxInterval;
    startWatchdog();
    *connId = s->localId;
    h[30] = kSpxSystemPacket | kSpxAckRequested;
    h[31] = 0;
    ecb->status = kSpxStatusSending;
    ecb->inUseFlag = kEcbSending;
    return sendOne(*s, ecb) ? 0 : kSpxMalformed;
}

// Ends a connection in order: packets queued earlier go first, then the terminate request, whose
// acknowledgement frees the session. Further sends and a second call are refused once the state is
// terminating. A session still listening has no peer, so it is freed at once.
int SPXTerminateConnection(std::uint16_t connId, ECB* ecb)
{
    Lock lock;
    Session* s = byId(connId);
    if (!s || s->state == kSpxTerminating) {
        ecb->status = kSpxNoSuchConnection;
        ecb->completionCode = std::uint8_t(kSpxNoSuchConnection & 0xFF);
        return kSpxNoSuchConnection;
    }
    if (s->state == kSpxListening) {
        ECB* listen = s->listen;
        s->listen = nullptr;
        freeSession(s);
        complete(listen, kSpxTerminatedByPeer);
        complete(ecb, 0);
        return 0;
    }
    s->state = kSpxTerminating;
    auto* h = static_cast<std::uint8_t*>(ecb->fragment[0].address);
    if (h && ecb->fragment[0].size >= kSpxHeaderBytes) {
        // Control 0 makes it a data packet: it takes a sequence number, waits for the window and
        // is resent until acknowledged or out of retries.
        h[30] = 0;
        h[31] = kSpxTerminateRequest;
    }
    ecb->status = kSpxStatusSending;
    ecb->inUseFlag = kEcbSending;
    s->sendQueue.push_back(ecb);
    trySend(*s);
    return 0;
}

// Sends nothing to the peer: the session is dropped here and its pending requests complete with
// kSpxAborted.
int SPXAbortConnection(std::uint16_t connId)
{
    Lock lock;
    Session* s = byId(connId);
    if (!s)
        return kSpxNoSuchConnection;
    abortSession(s, kSpxAborted);
    return 0;
}

int SPXGetConnectionStatus(std::uint16_t connId, SpxConnectionStatus* st)
{
    Lock lock;
    const Session* s = byId(connId);
    if (!s)
        return kSpxNoSuchConnection;
    st->state = s->state;
    st->flags = s->flags;
    st->localId = s->localId;
    st->remoteId = s->remoteId;
    st->sequence = s->sendSequence;
    st->acknowledge = s->receiveNumber;
    st->allocation = s->localAllocation;
    st->remoteAllocation = s->remoteAllocation;
    std::memcpy(st->remoteNetwork, s->remote, 4);
    std::memcpy(st->remoteNode, s->remote + 4, 6);
    st->remoteSocket = ipxGet16(s->remote + 10);
    // The count that retry starts from, not the retries left.
    st->retryCount = s->retryReset;
    st->roundTrip = s->roundTrip;
    st->retransmissions = s->retransmissions;
    return 0;
}

// Takes back a listen that no peer has answered. Once a connect request has taken the listen off
// its session, the ECB is no longer found and kSpxNoSuchConnection is returned.
int SPXCancelSessionListen(ECB* ecb)
{
    Lock lock;
    for (Session* s : SessionHashTable) {
        if (!s || s->listen != ecb)
            continue;
        if (s->state != kSpxListening)
            return kSpxCannotCancel;
        s->listen = nullptr;
        freeSession(s);
        complete(ecb, kSpxCancelled);
        return 0;
    }
    return kSpxNoSuchConnection;
}

void SPXGetTimersAndCounters(int* abort, int* listen, int* verify, int* retry, int* maxSessions, int* openSessions)
{
    *abort = SPXAbortTimeout;
    *listen = SPXListenTimeout;
    *verify = SPXVerifyTimeout;
    *retry = SPXRetryCount;
    *maxSessions = SPXConfiguredSessions;
    *openSessions = SPXOpenSessions;
}

// A 0 leaves that value as it is. A new retry count reaches only sessions allocated later; a new
// verify time reaches an open session when its count is next reloaded.
void SPXSetTimersAndCounters(int abort, int listen, int verify, int retry)
{
    if (abort)
        SPXAbortTimeout = abort;
    if (listen)
        SPXListenTimeout = listen;
    if (verify)
        SPXVerifyTimeout = verify;
    if (retry)
        SPXRetryCount = retry;
}

int SPXGetVersion(int* version, int* maxSessions)
{
    *version = kVersion;
    *maxSessions = SPXConfiguredSessions;
    return SPXOpenSessions;
}

void spxReset()
{
    for (Session*& s : SessionHashTable) {
        // A session is in the table or in the pool, not in both, so the two loops delete each one
        // once.
        delete s;
        s = nullptr;
    }
    for (Session* s : SessionCtrlBlockFreeQue)
        delete s;
    SessionCtrlBlockFreeQue.clear();
    for (auto& q : postedReceives)
        q.clear();
    for (int& limit : heldLimit)
        limit = 0;
    for (Closed& c : recentlyClosed)
        c = Closed{};
    nextClosed = 0;
    SPXOpenSessions = SPXMaxOpenSessions = 0;
    SessionIDPartA = 1;
    SessionIDPartB = 0;
    SpxInitialFlag = 0;
    spxInitialized = false;
    wid = mid = connectMsgQId = 0;
    SPXAbortTimeout = 3000;
    SPXListenTimeout = 600;
    SPXVerifyTimeout = 16;
    SPXRetryCount = 10;
    SPXConfiguredSessions = 256;
    IpxStatTable = SpxStats{};
}
