#include "net/netware/ncp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/netware/ipx.h"
#include "net/netware/ncpCrypt.h"
#include "net/netware/nwTrace.h"

ConnectionIdEntry Client_ConnectionID_Table[kNcpConnections + 1];
char Client_ServerName_Table[kNcpConnections + 1][48];
NwLocalConnection NW_localTable[kNcpConnections + 1];
int default_connectionID = 0;
std::uint32_t NCP_sendcount, NCP_recvcount, NCP_errorcount, NCP_nonncp, NCP_semtimedout, NCP_resendcount;
int bombed = 0;
SemId NW_semID = 0;

namespace {

constexpr int kNcpHeaderBytes = 36;  // IPX header, type, sequence, connection, task, connection
constexpr int kNcpReplyBytes = 38;   // and completion code, connection status
std::intptr_t NCPtaskNumber = -1;
int NW_taskNumber = 1;

bool usable(int connId) { return connId >= 1 && connId <= kNcpConnections && Client_ConnectionID_Table[connId].slotInUse; }

void closeSockets(NwLocalConnection& local)
{
    if (local.ncpSocket >= 0)
        IPXCloseSocket(local.ncpSocket);
    if (local.watchdogSocket >= 0)
        IPXCloseSocket(local.watchdogSocket);
    local.ncpSocket = local.watchdogSocket = -1;
}

// The connection is gone: its sockets, its mutex and its entry.
void freeConnection(int connId)
{
    NwLocalConnection& local = NW_localTable[connId];
    closeSockets(local);
    local.userCount = 0;
    local.silent = false;
    Client_ConnectionID_Table[connId] = ConnectionIdEntry{};
    std::memset(Client_ServerName_Table[connId], 0, 48);
    if (default_connectionID == connId)
        default_connectionID = 0;
}

int openSockets(NwLocalConnection& local)
{
    std::uint8_t a[2] = {0, 0}, b[2] = {0, 0};
    if (IPXOpenSocket(a, 0) != 0)
        return -1;
    if (IPXOpenSocket(b, 0) != 0) {
        IPXCloseSocket(ipxGet16(a));
        return -1;
    }
    local.ncpSocket = std::int16_t(ipxGet16(a));
    local.watchdogSocket = std::int16_t(ipxGet16(b));
    return 0;
}

} // namespace

int ncpTaskNumber()
{
    std::intptr_t n = taskVarGet(0, &NCPtaskNumber);
    if (n == ERROR || n == -1) {
        taskVarAdd(0, &NCPtaskNumber);
        n = NW_taskNumber++;
        taskVarSet(0, &NCPtaskNumber, n);
    }
    return int(n);
}

namespace {

// What a reply must carry to answer one request: the request's sequence
// and task numbers and, but for a create (whose reply brings the new
// connection number), its connection number; and the length of the answer
// the call reads.
struct ReplyKey {
    std::uint8_t sequence = 0;
    bool create = false;
    std::uint8_t connectionLow = 0;
    std::uint8_t task = 0;
    std::uint8_t connectionHigh = 0;
    int needed = kNcpReplyBytes;
    // A successful answer that declares its own length: the 16-bit count
    // at this place and that many bytes after it (-1: none).
    int countAt = -1;
    int size = 0; // the reply buffer's size: a longer answer is not the call's
};

// A reply that tells the connection is gone carries no answer.
bool saysConnectionDown(const std::uint8_t* reply, int length)
{
    std::uint8_t status = reply[37];
    return (status & 0x10) || (length == kNcpReplyBytes && reply[36] == 0 && status == 1);
}

// Is this packet the reply to the request: from the server's address, of
// reply type 0x3333 and packet type 17, with the request's sequence, task
// and connection numbers, long enough to hold the reply header and, when it
// answers with success, the answer the call reads?  Anything else, however
// close, is a stray.
bool isReply(const ECB& listen, const std::uint8_t* reply, const ConnectionIdEntry& e, const ReplyKey& key)
{
    const int length = listen.receivedLength;
    if (length < kNcpReplyBytes)
        return false;
    if (ipxGet16(reply + 30) != 0x3333 || reply[5] != 17 || reply[32] != key.sequence || reply[34] != key.task)
        return false;
    if (!key.create && (reply[33] != key.connectionLow || reply[35] != key.connectionHigh))
        return false;
    if (reply[36] == 0 && !saysConnectionDown(reply, length)) {
        if (length < key.needed)
            return false;
        // The whole of the answer it declares, within what the buffer held.
        const int held = std::min(length, key.size);
        if (key.countAt >= 0 &&
            (held < key.countAt + 2 || held < key.countAt + 2 + int(ipxGet16(reply + key.countAt))))
            return false;
    }
    return std::memcmp(reply + 18, e.serverAddress, 12) == 0;
}

// The listens of one call on its NCP socket.  Two ECBs over the caller's
// reply buffer take turns: the one that gets a packet that is not the reply
// posts the other from its event routine, in "ipxTask", before the next
// frame is delivered.  So while the call waits the socket always has a
// listen posted, and a reply right behind a stray is taken, however many
// packets come before the caller runs again.  The reply ends the turns and
// wakes the caller.
struct NcpListens {
    ECB ecb[2];
    SemId replied = 0; // given when the reply is in
    bool gotReply = false;
    int replyLength = 0;
    const ConnectionIdEntry* entry = nullptr;
    ReplyKey key;
    std::uint8_t* buffer = nullptr;
    int size = 0;

    bool post(ECB& ecb)
    {
        std::memset(buffer, 0, std::size_t(size));
        ecb.completionCode = 1;
        return IPXListenForPacket(&ecb, 0) != -1;
    }
    // Takes back whatever is posted; false when nothing was.
    bool stop()
    {
        bool posted = false;
        for (bool again = true; again;) {
            again = false;
            for (ECB& ecb : this->ecb)
                if (ecb.inUseFlag == kEcbListening) {
                    IPXCancelEvent(&ecb);
                    posted = again = true;
                }
        }
        return posted;
    }
    // The listen that failed, for its completion code.
    const ECB& failed() const { return ecb[0].completionCode != 0 ? ecb[0] : ecb[1]; }
};

// The listens' event routine, in "ipxTask" as a packet is delivered (and
// when a post fails, which the caller finds at the end of its round).
void ncpPacketIn(ECB* ecb)
{
    if (ecb->status != 20)
        return;
    auto* l = static_cast<NcpListens*>(ecb->link);
    if (isReply(*ecb, l->buffer, *l->entry, l->key)) {
        l->replyLength = ecb->receivedLength;
        l->gotReply = true;
        // The delivery gives it once it is done with the ECB: the caller,
        // woken, ends the call and its ECBs with it.
        ecb->semaphore = l->replied;
        return;
    }
    ++NCP_nonncp; // another packet, a short or a foreign one: not read further
    l->post(l->ecb[ecb == &l->ecb[0] ? 1 : 0]);
}

} // namespace

int _NCPServerCall(int connId, std::uint8_t* request, std::uint8_t* reply)
{
    return ncpServerCall(connId, request, reply, kNcpReplyBytes);
}

int ncpServerCall(int connId, std::uint8_t* request, std::uint8_t* reply, int replyNeeded, int countAt)
{
    if (connId < 1 || connId > kNcpConnections) {
        connId = default_connectionID;
        if (!usable(connId)) {
            traceIpx(1, "_NCPServerCall: Cannot find a connectionID to use\n");
            return 0xFF;
        }
    }
    if (!usable(connId))
        return 0xFF;
    int requestLength = ipxGet16(request + 2);
    int replySize = ipxGet16(reply + 2);
    if (requestLength < kNcpHeaderBytes || requestLength > kIpxMaxSend || replySize < kNcpReplyBytes ||
        replyNeeded > replySize || countAt + 2 > replySize)
        return 0xFF;
    int task = ncpTaskNumber();
    NwLocalConnection& local = NW_localTable[connId];
    ConnectionIdEntry& e = Client_ConnectionID_Table[connId];
    if (local.mutex)
        semTake(local.mutex, WAIT_FOREVER);
    auto release = [&] {
        if (local.mutex)
            semGive(local.mutex);
    };
    if (local.ncpSocket < 0 && openSockets(local) != 0) {
        release();
        return 0xFF;
    }
    bool create = ipxGet16(request + 30) == 0x1111;
    ipxPut16(request, 0xFFFF);
    request[5] = 17;
    std::memcpy(request + 6, e.serverAddress, 12);
    if (create) {
        request[32] = 0;
        request[33] = 0xFF;
        request[34] = 0;
        request[35] = 0;
    } else {
        request[32] = ++e.sequenceNumber;
        request[33] = e.connectionNumberLow;
        request[34] = std::uint8_t(task);
        request[35] = e.connectionNumberHigh;
    }
    std::uint8_t sequence = request[32];
    int timeout = std::max(1, int(e.receiveTimeout)) * kNcpTicksPerRipTick;

    ECB send;
    send.socket = std::uint16_t(local.ncpSocket);
    send.fragmentCount = 1;
    send.fragment[0] = {request, requestLength};
    std::memcpy(send.immediateAddress, e.routerAddress, 6);
    NcpListens listens;
    listens.entry = &e;
    listens.key = {sequence,  create, request[33], request[34], request[35], std::max(replyNeeded, kNcpReplyBytes),
                   countAt, replySize};
    listens.buffer = reply;
    listens.size = replySize;
    for (ECB& ecb : listens.ecb) {
        ecb.link = &listens;
        ecb.eventServiceRoutine = ncpPacketIn;
        ecb.socket = send.socket;
        ecb.fragmentCount = 1;
        ecb.fragment[0] = {reply, replySize};
    }
    listens.replied = semCCreate(SEM_Q_FIFO, 0);
    if (!listens.replied)
        traceIpx(1, "_NCPServerCall: Could not allocate semaphore\n");
    struct SemOwner {
        SemId sem;
        ~SemOwner()
        {
            if (sem)
                semDelete(sem);
        }
    } semOwner{listens.replied};
    auto transmit = [&] {
        send.completionCode = 1;
        IPXSendPacket(&send);
        return send.completionCode == 0;
    };
    if (!listens.post(listens.ecb[0])) {
        traceIpx(1, "_NCPServerCall: ListenForPacket returned ERROR\n");
        release();
        return 0xFF;
    }
    if (!transmit()) {
        traceIpx(1, "_NCPServerCall: error = %d sending packet\n", send.completionCode);
        listens.stop();
        release();
        return 0xFF;
    }
    ++NCP_sendcount;
    bombed = 0;
    // A round is one time-out whatever reaches the socket meanwhile: the
    // packets that are not the reply are put aside by the listens, the wait
    // goes on for the rest of the round, then the request is sent again.
    const int rounds = local.silent ? 1 : kNcpRounds;
    for (int round = 0; round < rounds && !listens.gotReply; ++round) {
        semTake(listens.replied, timeout);
        if (listens.gotReply)
            break;
        ++NCP_semtimedout;
        traceIpx(2, "_NCPServerCall: Seq. #: %d. Sem timed out.\n", sequence);
        bool posted = listens.stop();
        if (listens.gotReply)
            break; // came as the round ended
        if (!posted) {
            ++NCP_errorcount;
            traceIpx(1, "_NCPServerCall: Listen error. CompletionCode = %d\n", listens.failed().completionCode);
            release();
            return 0xFF;
        }
        if (!listens.post(listens.ecb[0]) || !transmit()) {
            listens.stop();
            release();
            return 0xFF;
        }
        ++NCP_resendcount;
    }
    if (!listens.gotReply) {
        bombed = 1;
        local.silent = true;
        traceIpx(1, "_NCPServerCall: Sequence number when Bombing %d\n", sequence);
        traceIpx(1, "_NCPServerCall: Semaphore Timed out all %d times.\n", rounds);
        listens.stop();
        release();
        return -1;
    }
    ++NCP_recvcount;
    local.silent = false;
    if (saysConnectionDown(reply, listens.replyLength)) {
        traceIpx(1, "_NCPServerCall: SERVER SHUTDOWN or CONNECTION DOWN\n");
        SemId mutex = local.mutex;
        freeConnection(connId);
        if (mutex) {
            semGive(mutex);
            semDelete(mutex);
        }
        local.mutex = 0;
        return -1;
    }
    release();
    return 0;
}

int _rAttachToFileServerWithAddress(const char* name, const std::uint8_t address[12], const std::uint8_t router[6],
                                    int ticks, int* connId)
{
    int id = 1;
    while (id <= kNcpConnections && Client_ConnectionID_Table[id].slotInUse)
        ++id;
    if (id > kNcpConnections)
        return 0xFA;
    ConnectionIdEntry& e = Client_ConnectionID_Table[id];
    e = ConnectionIdEntry{};
    e.slotInUse = 0xFF;
    e.orderNumber = std::uint8_t(id);
    std::memcpy(e.serverAddress, address, 12);
    std::memcpy(e.routerAddress, router, 6);
    e.receiveTimeout = std::uint16_t(ticks);
    std::memset(Client_ServerName_Table[id], 0, 48);
    std::strncpy(Client_ServerName_Table[id], name, 47);
    // _doconnect: the create request.
    std::uint8_t request[37] = {}, reply[kNcpReplyBytes + 2] = {};
    ipxPut16(request + 2, sizeof request);
    ipxPut16(request + 30, 0x1111);
    ipxPut16(reply + 2, sizeof reply);
    int code = _NCPServerCall(id, request, reply);
    if (code == 0)
        code = reply[36];
    if (code != 0) {
        freeConnection(id);
        return code;
    }
    e.connectionNumberLow = reply[33];
    e.connectionNumberHigh = reply[35];
    e.connectionStatus = reply[37];
    NW_localTable[id].mutex = semMCreate(SEM_Q_PRIORITY);
    NW_localTable[id].userCount = 1;
    *connId = id;
    return 0;
}

void DetachFromFileServer(int connId)
{
    if (!usable(connId))
        return;
    NwLocalConnection& local = NW_localTable[connId];
    if (local.userCount > 0)
        --local.userCount;
    if (local.userCount > 0)
        return;
    std::uint8_t request[37] = {}, reply[kNcpReplyBytes + 2] = {};
    ipxPut16(request + 2, sizeof request);
    ipxPut16(request + 30, 0x5555);
    ipxPut16(reply + 2, sizeof reply);
    int code = _NCPServerCall(connId, request, reply);
    if (code != 0)
        traceIpx(1, "DetachFromFileServer: Detach request failed: %d. Cleaning up anyway!\n", code);
    if (!usable(connId))
        return; // the call found it down and freed it
    SemId mutex = local.mutex;
    freeConnection(connId);
    if (mutex)
        semDelete(mutex);
    local.mutex = 0;
}

int IsConnectionIDInUse(int connId) { return usable(connId) ? 1 : 0; }
int GetPreferredConnectionID() { return default_connectionID; }
int SetPreferredConnectionID(int connId)
{
    if (!usable(connId))
        return -1;
    default_connectionID = connId;
    return 0;
}

void NCP_netstat()
{
    std::printf("No. of NCP packets sent = %d\n", int(NCP_sendcount));
    std::printf("No. of NCP packets received = %d\n", int(NCP_recvcount));
    std::printf("No. of NCP packets received ERRORS = %d\n", int(NCP_errorcount));
    std::printf("No. of NCP timeouts = %d\n", int(NCP_semtimedout));
    std::printf("No. of NCP packets resent = %d\n", int(NCP_resendcount));
    std::printf("No. of NON-NCP packets received= %d\n", int(NCP_nonncp));
    std::fflush(stdout);
}

void ncpReset()
{
    for (int i = 0; i <= kNcpConnections; ++i) {
        Client_ConnectionID_Table[i] = ConnectionIdEntry{};
        NW_localTable[i] = NwLocalConnection{};
        std::memset(Client_ServerName_Table[i], 0, 48);
    }
    default_connectionID = 0;
    NCP_sendcount = NCP_recvcount = NCP_errorcount = NCP_nonncp = NCP_semtimedout = NCP_resendcount = 0;
    bombed = 0;
    NW_semID = 0;
    NCPtaskNumber = -1;
    NW_taskNumber = 1;
}

int ncpRequest(int connId, std::uint8_t* request, int length, std::uint8_t* reply, int replySize, int replyNeeded,
               int countAt)
{
    ipxPut16(request + 2, unsigned(length));
    ipxPut16(request + 30, 0x2222);
    ipxPut16(reply + 2, unsigned(replySize));
    // A reply that answers with success holds the answer: a shorter one is
    // no reply.
    int code = ncpServerCall(connId, request, reply, replyNeeded, countAt);
    if (code != 0)
        return code;
    return reply[36];
}

int ncpFunction23(int connId, int subfunction, const std::uint8_t* params, int paramLength, std::uint8_t* reply,
                  int replySize, int replyNeeded)
{
    std::uint8_t request[kIpxMaxSend] = {};
    if (paramLength < 0 || kNcpFunctionAt + 4 + paramLength > kIpxMaxSend)
        return 0xFF;
    request[kNcpFunctionAt] = 23;
    ipxPut16(request + kNcpFunctionAt + 1, unsigned(paramLength + 1));
    request[kNcpFunctionAt + 3] = std::uint8_t(subfunction);
    if (paramLength > 0)
        std::memcpy(request + kNcpFunctionAt + 4, params, std::size_t(paramLength));
    return ncpRequest(connId, request, kNcpFunctionAt + 4 + paramLength, reply, replySize, replyNeeded);
}

int NWGetLoginKey(int connId, std::uint8_t key[8])
{
    std::uint8_t reply[46] = {};
    int code = ncpFunction23(connId, 23, nullptr, 0, reply, sizeof reply, 46);
    if (code == 0)
        std::memcpy(key, reply + 38, 8);
    return code;
}

int ncpGetBinderyObjectId(int connId, const char* objectName, int objectType, std::uint8_t id[4])
{
    std::uint8_t params[3 + 48] = {};
    int n = int(std::min<std::size_t>(std::strlen(objectName), 47));
    ipxPut16(params, unsigned(objectType));
    params[2] = std::uint8_t(n);
    std::memcpy(params + 3, objectName, std::size_t(n));
    std::uint8_t reply[38 + 54] = {};
    int code = ncpFunction23(connId, 53, params, 3 + n, reply, sizeof reply, 38 + 4);
    if (code == 0)
        std::memcpy(id, reply + 38, 4);
    return code;
}

int rLoginToFileServer(int connId, const char* objectName, int objectType, const char* password, int* packetSize)
{
    // One login at a time, and none while a connection is being attached:
    // a login's requests go out together, after the one before has ended.
    NwStartLock lock(NW_semID);
    std::uint8_t key[8], id[4], hash[16], sent[8];
    if (NWGetLoginKey(connId, key) != 0)
        return 0xFF;
    int code = ncpGetBinderyObjectId(connId, objectName, objectType, id);
    if (code != 0)
        return code;
    _EncryptPassword(id, reinterpret_cast<const std::uint8_t*>(password), int(std::strlen(password)), hash);
    _GetPasswordKey(key, hash, sent);
    std::memset(hash, 0, sizeof hash);
    std::uint8_t params[8 + 3 + 48] = {};
    int n = int(std::min<std::size_t>(std::strlen(objectName), 47));
    std::memcpy(params, sent, 8);
    ipxPut16(params + 8, unsigned(objectType));
    params[10] = std::uint8_t(n);
    std::memcpy(params + 11, objectName, std::size_t(n));
    std::uint8_t reply[40] = {};
    code = ncpFunction23(connId, 24, params, 11 + n, reply, sizeof reply, 38);
    if (code != 0 || !packetSize || *packetSize != 0)
        return code;
    std::uint8_t request[kNcpFunctionAt + 3] = {};
    request[kNcpFunctionAt] = 33;
    ipxPut16(request + kNcpFunctionAt + 1, 1024);
    std::uint8_t negotiated[42] = {};
    code = ncpRequest(connId, request, sizeof request, negotiated, sizeof negotiated, 40);
    if (code == 0)
        *packetSize = ipxGet16(negotiated + 38);
    return code;
}
