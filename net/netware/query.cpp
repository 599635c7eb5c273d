/*
 * Finds a NetWare file server on the network, opens a connection to it by name and answers the
 * server's watchdog polls. AttachToFileServer reads the wanted server's address through an
 * existing connection, or through a temporary one to the nearest server that QueryServices finds;
 * a route lookup then precedes the attach itself. QueryServices also sets myNetwork, which routeTo
 * compares with the target's network. startIpxWatchdog spawns a task for one connection that
 * answers polls until its socket is closed.
 */
#include "net/netware/query.h"

#include <cstring>

#include "net/netware/bindery.h"
#include "net/netware/ipx.h"
#include "net/netware/ncp.h"
#include "net/netware/nwTrace.h"

std::uint32_t ipxWatchdogAnswers = 0;

namespace {

constexpr unsigned kSapSocket = 0x0452;
constexpr int kSapQueryBytes = 34;
// The server query and the route request go out as broadcasts that a busy
// segment may lose: each is asked this many times before it fails.
constexpr int kBroadcastTries = 6;

// A SAP answer: response type 4, whole.
bool usableAnswer(const ECB& listen, const std::uint8_t* reply)
{
    return listen.inUseFlag == kEcbFree && listen.completionCode == 0 && listen.receivedLength >= kSapReplyBytes &&
           ipxGet16(reply + 30) == 4;
}

// The way to a server at address (network, node, socket): the station its
// packets go to and the route's time in ticks.  A request or an answer the
// segment lost is asked again.  A server on this node's own network is
// reached at its own station: every server there answers for that
// network, and the first answer may be another server's.
int routeTo(const std::uint8_t address[12], std::uint8_t router[6], int* ticks)
{
    // A non-zero start value lets the loop run the first time; if each try fails, the last try's
    // code is returned.
    int code = 0xFA;
    for (int attempt = 0; attempt < kBroadcastTries && code != 0; ++attempt)
        code = IPXGetLocalTarget(address, router, ticks);
    if (code == 0 && std::memcmp(address, myNetwork, 4) == 0)
        std::memcpy(router, address + 4, 6);
    return code;
}

int attachWithRoute(const char* name, const std::uint8_t address[12], int* connId)
{
    std::uint8_t router[6];
    int ticks = 0;
    int code = routeTo(address, router, &ticks);
    if (code != 0) {
        traceIpx(1, "AttachToFileServer: RIP call failed, error = %d\n", code);
        return -1;
    }
    return _rAttachToFileServerWithAddress(name, address, router, ticks, connId);
}

} // namespace

int QueryServices(int queryType, int serverType, int replySize, std::uint8_t* reply)
{
    if (queryType == 1)
        return 1;
    if (queryType != 3)
        return 2;
    std::uint8_t number[2];
    ipxPut16(number, kSapSocket);
    if (IPXOpenSocket(number, 0) != 0) {
        traceIpx(1, "QueryServices: IPXOPENSOCKET NOT SUCCESSFUL\n");
        return -1;
    }
    // The array that held the socket number now holds the socket table's index, which the ECBs and
    // IPXCloseSocket take.
    int index = ipxGet16(number);
    std::uint8_t query[kSapQueryBytes] = {};
    // The query is a 30-byte IPX header, broadcast to the SAP socket, followed by two words, the
    // query type 3 and the server type: 34 bytes in all.
    ipxPut16(query, 0xFFFF);
    ipxPut16(query + 2, kSapQueryBytes);
    query[5] = 4;
    std::memset(query + 10, 0xFF, 6);
    ipxPut16(query + 16, kSapSocket);
    ipxPut16(query + 30, 3);
    ipxPut16(query + 32, unsigned(serverType));
    std::uint8_t answer[kSapReplyBytes] = {};
    ECB send, listen;
    send.socket = listen.socket = std::uint16_t(index);
    send.fragmentCount = listen.fragmentCount = 1;
    send.fragment[0] = {query, kSapQueryBytes};
    listen.fragment[0] = {answer, kSapReplyBytes};
    std::memcpy(send.immediateAddress, myBroadcastAddr, 6);
    listen.semaphore = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!listen.semaphore) {
        traceIpx(1, "QueryServices: SEMBCREATE NOT SUCCESSFUL\n");
        IPXCloseSocket(index);
        return -1;
    }
    // The buffer is cleared so that a packet cannot pass with bytes left from the one before, and
    // completionCode starts non-zero so that only a finished listen reads as 0.
    auto post = [&] {
        std::memset(answer, 0, sizeof answer);
        listen.completionCode = 1;
        IPXListenForPacket(&listen, 0);
    };
    // Posted before the first send, so that an answer arriving at once finds a listen. After a
    // timeout the listen stays posted and serves the next try.
    post();
    int result = 1;
    for (int attempt = 0; attempt < kBroadcastTries && result != 0; ++attempt) {
        send.completionCode = 1;
        IPXSendPacket(&send);
        if (send.completionCode != 0) {
            traceIpx(1, "QueryServices: INITIALIZESENDPACKET NOT SUCCESSFUL\n");
            result = -1;
            break;
        }
        // Other packets on the socket are not answers: wait on for one
        // until this query's time is up.
        std::uint32_t deadline = tickGet() + std::uint32_t(5 * ipxTickRate);
        for (;;) {
            // Taken as a signed difference, the time left stays right when the tick counter wraps;
            // a deadline already passed gives a zero wait instead of a negative one.
            int left = int(deadline - tickGet());
            if (!IPXWaitForPacket(&listen, left > 0 ? left : 0))
                break;
            if (usableAnswer(listen, answer)) {
                result = 0;
                break;
            }
            post();
        }
    }
    IPXCloseSocket(index); // cancels a listen still posted
    // Deleted only after the socket is closed, since a posted listen still refers to it.
    semDelete(listen.semaphore);
    if (result == 0) {
        std::memcpy(reply, answer, std::size_t(replySize < kSapReplyBytes ? replySize : kSapReplyBytes));
        // Bytes 6 to 9 are the destination network of the answer, which is the network this node
        // is on.
        std::memcpy(myNetwork, answer + 6, 4);
    }
    return result;
}

int AttachToFileServer(const char* name, int* connId)
{
    NwStartLock lock(NW_semID); // attaching and logging in, one at a time
    int lookup = 0;
    // An open connection to some other server is enough to look the name up in its bindery; the
    // search runs down from the highest identifier and stops at the first one in use.
    for (int id = kNcpConnections; id >= 1 && !lookup; --id)
        if (IsConnectionIDInUse(id))
            lookup = id;
    bool temporary = false;
    if (!lookup) {
        std::uint8_t reply[kSapReplyBytes];
        int code = QueryServices(3, kObjectFileServer, kSapReplyBytes, reply);
        if (code != 0)
            return code;
        char nearest[49] = {};
        std::memcpy(nearest, reply + 34, 48);
        // The answer holds the 48-byte name at 34, so the 12-byte address starts at 82 and ends
        // before 94, within the 96 bytes.
        const std::uint8_t* address = reply + 82;
        if (std::strncmp(nearest, name, 48) == 0)
            return attachWithRoute(nearest, address, connId);
        code = attachWithRoute(nearest, address, &lookup);
        if (code != 0)
            return code;
        temporary = true;
    }
    std::uint8_t value[kPropertyValueBytes];
    int more = 0, flags = 0;
    int code = NWReadPropertyValue(lookup, name, kObjectFileServer, "NET_ADDRESS", 1, value, &more, &flags);
    // Detached before code is looked at, so the temporary connection is given back when the read
    // failed too.
    if (temporary)
        DetachFromFileServer(lookup);
    if (code != 0) {
        traceIpx(1, "AttachToFileServer: Cannot read NET_ADDRESS property: error = %d\n", code);
        return code;
    }
    code = attachWithRoute(name, value, connId);
    traceIpx(2, "AttachToFileServer: fileserver = %s, returncode = %d, connectionID = %d\n", name, code,
             code == 0 ? *connId : 0);
    return code;
}

void GetFileServerName(int connId, char name[48])
{
    std::memset(name, 0, 48);
    if (connId >= 1 && connId <= kNcpConnections)
        std::memcpy(name, Client_ServerName_Table[connId], 48);
}

namespace {

constexpr int kWatchdogBytes = 32;
constexpr int kWatchdogWaitTicks = 100;

// Serves one connection: posts a listen, waits in steps of 100 ticks so that a closed socket is
// noticed, checks the poll and answers it with the connection number and 'Y'. The same two ECBs
// and buffers are used again in each round.
void dowatchdog(int socket, int connId)
{
    std::uint8_t poll[kWatchdogBytes] = {}, answer[kWatchdogBytes] = {};
    ECB listen, send;
    listen.socket = send.socket = std::uint16_t(socket);
    listen.fragmentCount = send.fragmentCount = 1;
    listen.fragment[0] = {poll, kWatchdogBytes};
    send.fragment[0] = {answer, kWatchdogBytes};
    listen.semaphore = semCCreate(SEM_Q_FIFO, 0);
    if (!listen.semaphore) {
        traceIpx(1, "_dowatchdog: Could not allocate semaphore.\n");
        return;
    }
    const std::uint8_t connection = Client_ConnectionID_Table[connId].connectionNumberLow;
    for (;;) {
        std::memset(poll, 0, sizeof poll);
        listen.completionCode = 1;
        if (IPXListenForPacket(&listen, 0) == -1) {
            traceIpx(1, "_dowatchdog: ListenForPacket returned ERROR\n");
            break;
        }
        bool closed = false;
        while (!IPXWaitForPacket(&listen, kWatchdogWaitTicks)) {
            // Closing the socket takes the listen back without a signal.
            if (listen.inUseFlag == kEcbFree && listen.completionCode != 0) {
                closed = true;
                break;
            }
        }
        if (closed)
            break;
        // Only the server's own poll for this connection is answered.
        const std::uint8_t* server = Client_ConnectionID_Table[connId].serverAddress;
        // The 10 bytes at 18 are the source network and node; the source socket is not compared,
        // and the answer goes back to whichever socket the poll came from.
        if (listen.receivedLength < kWatchdogBytes || poll[5] != 0 || poll[30] != connection || poll[31] != '?' ||
            std::memcmp(poll + 18, server, 10) != 0)
            continue;
        ipxPut16(answer, 0xFFFF);
        ipxPut16(answer + 2, kWatchdogBytes);
        answer[5] = 0;
        std::memcpy(answer + 6, poll + 18, 12); // to the poll's source
        answer[30] = connection;
        answer[31] = 'Y';
        std::memcpy(send.immediateAddress, Client_ConnectionID_Table[connId].routerAddress, 6);
        send.completionCode = 1;
        IPXSendPacket(&send);
        if (send.completionCode == 0)
            ++ipxWatchdogAnswers;
    }
    semDelete(listen.semaphore);
}

} // namespace

int startIpxWatchdog(int watchdogSocket, int connId)
{
    if (watchdogSocket < 0 || watchdogSocket >= kIpxSockets || !IsConnectionIDInUse(connId))
        return -1;
    // Both values are captured by copy because the task runs on after this call returns.
    TaskId id = taskSpawn("ipxWDTask", 75, 0x11, 2048, [watchdogSocket, connId] { dowatchdog(watchdogSocket, connId); });
    return id ? int(id) : -1;
}

void queryReset()
{
    ipxWatchdogAnswers = 0;
}
