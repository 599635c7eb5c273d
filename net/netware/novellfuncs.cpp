/*
 * Serves print queues on a NetWare file server as a logged-in print server, and offers a few short
 * lookups beside that. NOVLInitServer logs in, finds and attaches the queues and hands back a
 * connection identifier; NOVLCheckNextJob then waits for a job, NOVLRead delivers its data,
 * NOVLClose finishes it, and NOVLEndServer gives the queues and the connection up. These calls
 * share one state per connection, indexed by that identifier, and it is wiped whenever the serving
 * connection is dropped. The list and verify functions open a connection of their own, close it
 * before returning and leave that state alone.
 */
#include "net/netware/novellfuncs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/netware/ncp.h"
#include "net/netware/nwTrace.h"
#include "net/netware/query.h"
#include "platform/memPart.h"
#include "platform/textField.h"

namespace {

// Indexed by connection identifier, so entry 0 is unused. In queueIds, -1 marks the end and 0 a
// queue that was dropped while serving; loops must skip the zeros and stop at the -1.
NovlServer servers[kNcpConnections + 1];
SemId NOVL_semID = 0;

void copyName(char to[48], const char* from) { setTextField(to, 48, from); }

// The connection is gone (or going): the state is forgotten with it.
void detach(int conn)
{
    DetachFromFileServer(conn);
    servers[conn] = NovlServer{};
}

// Detaches the queue server from the queues before the end mark.  A detach
// that gets no answer (or finds the connection down) ends it: the server is
// gone, and each further request would only wait for it.
void detachQueues(int conn, NovlServer& s)
{
    for (int i = 0; i < kNovlMaxQueues && s.queueIds[i] != -1; ++i) {
        // NOVLCheckNextJob zeroes a queue that answered with an error; others may still follow it.
        if (s.queueIds[i] == 0)
            continue;
        int code = NWDetachQueueServerFromQueue(conn, std::uint32_t(s.queueIds[i]));
        traceNvlf(2, "NOVLEndServer: Detaching from queue: queueId=%d, ccode=%d\n", int(s.queueIds[i]), code);
        if (code == -1) {
            traceNvlf(1, "NOVLEndServer: No answer from the server; the other queues are left\n");
            return;
        }
    }
}

// Every print queue whose "Q_SERVERS" holds the print server: the count.
int findQueues(int conn, NovlServer& s, const char* printServer)
{
    int kept = 0;
    // The scan starts from 0xFFFFFFFF and leaves each found object's ID in `last`, which both
    // continues the scan and serves as the queue ID stored below.
    std::uint32_t last = 0xFFFFFFFF;
    for (;;) {
        char name[48];
        int type = 0, props = 0, flag = 0, security = 0;
        if (NWScanBinderyObject(conn, "*", kObjectPrintQueue, &last, name, &type, &props, &flag, &security) != 0)
            break;
        // Any nonzero code, whether "not a member" or a failed request, just leaves this queue
        // out.
        if (NWIsBinderyObjectInSet(conn, name, kObjectPrintQueue, "Q_SERVERS", printServer, kObjectPrintServer) != 0)
            continue;
        traceNvlf(2, "NOVLInitServer: objectName: %s\n", name);
        copyName(s.queueNames[kept], name);
        s.queueIds[kept++] = std::int32_t(last);
        if (kept == kNovlMaxQueues) {
            traceNvlf(1, "NOVLInitServer: Max # of novell queues reached!\n");
            break;
        }
    }
    // With kNovlMaxQueues queues kept, the mark lands at index kNovlMaxQueues, so queueIds needs
    // one entry more than that limit.
    s.queueIds[kept] = -1;
    return kept;
}

// The range test comes first, so that IsConnectionIDInUse only sees identifiers 1..8.
bool usableConn(int conn) { return conn >= 1 && conn <= kNcpConnections && IsConnectionIDInUse(conn); }

} // namespace

// Checks the range only, not that the connection is in use. The pointer stays good after a detach,
// but what it points to is then reset.
NovlServer* NOVLServerState(int conn) { return conn >= 1 && conn <= kNcpConnections ? &servers[conn] : nullptr; }

// Returns the connection identifier, or 0 on failure with *packetSize left at 0. The lock is held
// until return, so start-ups run one at a time.
int NOVLInitServer(const char* fileServer, const char* printServer, const char* password, int* packetSize)
{
    NwStartLock lock(NOVL_semID);
    *packetSize = 0;
    int conn = 0, size = 0;
    bool relogged = false;
    // Runs at most twice. The first login has size 0 and negotiates; if the result exceeds
    // kNovlMaxPacket, size becomes kNovlFallbackPacket and a second attach and login use that.
    // Should the second login still give too large a size, the fallback is set again and kept.
    for (;;) {
        int code = AttachToFileServer(fileServer, &conn);
        if (code != 0) {
            traceNvlf(1, "NOVLInitServer: Error %d attaching to file server %s\n", code, fileServer);
            return 0;
        }
        code = rLoginToFileServer(conn, printServer, kObjectPrintServer, password, &size);
        if (code != 0) {
            // No state has been stored for this connection yet, so the plain detach is enough
            // here.
            DetachFromFileServer(conn);
            traceNvlf(1, "NOVLInitServer: Error %d logging to the print server %s\n", code, printServer);
            return 0;
        }
        if (size <= kNovlMaxPacket) {
            if (relogged)
                traceNvlf(2, "NOVLInitServer: Relogin succeeded\n");
            break;
        }
        traceNvlf(1, "NOVLInitServer: : ILLEGAL BUFFER SIZE !!!!\n");
        size = kNovlFallbackPacket;
        if (relogged)
            break;
        // Again, without negotiating: the size is no longer 0.
        traceNvlf(1, "NOVLInitServer: Relogin without negotiating buffer size\n");
        relogged = true;
        DetachFromFileServer(conn);
    }
    NovlServer& s = servers[conn];
    s = NovlServer{};
    if (findQueues(conn, s, printServer) == 0) {
        traceNvlf(1, "Cannot find a Queue attached to print server %s\n", printServer);
        detach(conn);
        return 0;
    }
    for (int i = 0; s.queueIds[i] != -1; ++i) {
        int code = NWAttachQueueServerToQueue(conn, std::uint32_t(s.queueIds[i]));
        if (code != 0) {
            traceNvlf(1, "NOVLInitServer: Error %d Attaching Queue server to Queue\n", code);
            // Moves the end mark to the failed queue: with queues 0, 1 and 2 and a failure at 1,
            // detachQueues detaches only queue 0.
            s.queueIds[i] = -1; // the ones before it are attached
            detachQueues(conn, s);
            detach(conn);
            return 0;
        }
    }
    // From here on every queue is attached, so failures go through NOVLEndServer, which detaches
    // the queues before the connection.
    int watchdog = NW_localTable[conn].watchdogSocket;
    if (watchdog < 0) {
        traceNvlf(1, "NOVLInitServer: Illegal Watchdog Socket Number\n");
        NOVLEndServer(conn);
        return 0;
    }
    if (startIpxWatchdog(watchdog, conn) < 0) {
        traceNvlf(1, "NOVLInitServer: Failed to Start IPX Watchdog Task\n");
        NOVLEndServer(conn);
        return 0;
    }
    copyName(s.fileServer, fileServer);
    copyName(s.printServer, printServer);
    s.currentQueue = 0;
    *packetSize = size;
    return conn;
}

// Blocks until a queue yields a job, then returns its file handle and sets *jobNumber. A return of
// 0 means the connection is unusable or has been dropped here, so the caller must start again with
// NOVLInitServer.
int NOVLCheckNextJob(int conn, std::uint32_t* jobNumber, int pollTicks, int (*keepGoing)(int))
{
    if (!usableConn(conn))
        return 0;
    NovlServer& s = servers[conn];
    if (pollTicks <= 0)
        pollTicks = kNovlDefaultPollTicks;
    int at = s.currentQueue;
    if (at < 0 || at >= kNovlMaxQueues)
        at = 0;
    QueueJobRecord record;
    for (;;) {
        int passes = 0;
        // Finds the next live queue. The search may begin mid-list, so the first wrap proves
        // nothing; the second means a full pass from 0 found none. With IDs {0, 0, -1} and at = 1,
        // it reaches the mark, wraps, passes both zeros, reaches the mark again and gives up.
        while (s.queueIds[at] == 0 || s.queueIds[at] == -1 || at == kNovlMaxQueues) {
            if (at == kNovlMaxQueues || s.queueIds[at] == -1) {
                at = 0;
                if (++passes == 2) {
                    traceNvlf(1, "NOVLCheckNextJob: no more valid queueIDs\n");
                    detach(conn);
                    return 0;
                }
                continue;
            }
            ++at;
        }
        // The wait comes before each request, so with three live queues a given queue is asked
        // about once every three pollTicks.
        taskDelay(pollTicks);
        // A 0 from keepGoing pauses the polling, it does not end it: the loop asks again every 10
        // ticks until the answer is nonzero.
        while (keepGoing && keepGoing(0) == 0)
            taskDelay(10);
        int handle = 0;
        int code = rServiceQueueJobAndOpenFile(conn, std::uint32_t(s.queueIds[at]), 0, &record, &handle);
        if (code == -1) {
            traceNvlf(1, "NOVLCheckNextJob: ServiceQueueJob failed. Detach %d\n", conn);
            detach(conn);
            return 0;
        }
        if (code == 0)
            break;
        // An empty or halted queue may have work later and stays in the list. Any other code drops
        // the queue for as long as this connection lasts.
        if (code != kNoQueueJob && code != kQueueHalted) {
            traceNvlf(1, "NOVLCheckNextJob: No Such Queue %d\n", code);
            s.queueIds[at] = 0;
        }
        if (++at == kNovlMaxQueues || s.queueIds[at] == -1)
            at = 0;
    }
    int code = rReadQueueJobEntry(conn, std::uint32_t(s.queueIds[at]), record.jobNumber, &s.job);
    // A job without a file handle cannot be read: 0 would say the server
    // failed, so the connection goes with it.
    if (code == 0 && s.job.jobFileHandle == 0)
        code = 0xFF;
    if (code != 0) {
        // The job goes back to its queue with the connection.
        traceNvlf(1, "NOVLCheckNextJob: ReadQueueJob failed. Detach %d\n", conn);
        detach(conn);
        return 0;
    }
    std::memcpy(s.queueName, s.queueNames[at], 48);
    traceNvlf(2, "NOVLCheckNextJob: QueueName: %s\n", s.queueName);
    // NOVLRead keeps its place in the state, so each new job must start again at offset 0.
    s.readState = 0;
    s.readOffset = 0;
    // NOVLClose finishes the job on this queue, so the index must stay put until then.
    s.currentQueue = at;
    *jobNumber = s.job.jobNumber;
    return int(s.job.jobFileHandle);
}

// Returns the byte count while data comes. The first call without data returns kNovlEndOfFile or
// kNovlReadFailed, and later calls kNovlFinished until the next job resets the state.
int NOVLRead(int conn, std::uint32_t fileHandle, std::uint8_t* buffer, int size, int* count)
{
    *count = 0;
    NovlServer* s = NOVLServerState(conn);
    if (!s)
        return kNovlReadFailed;
    switch (s->readState) {
    case 0:
    case 2:
    case 3: {
        traceNvlf(4, "NOVLRead: Calling _readFile. size = %d, offset = %ld.\n", size, long(s->readOffset));
        int completion = 0;
        int n = _readFile(conn, fileHandle, buffer, s->readOffset, size, &completion);
        if (n > 0) {
            // Only bytes received move the offset: reads of 512, 512 and 100 bytes leave it at
            // 1124, where a read of 0 bytes then ends the file.
            s->readOffset += std::uint32_t(n);
            *count = n;
            return n;
        }
        traceNvlf(3, "NOVLRead: Read done. Error = %d.\n", n < 0 ? (completion ? completion : n) : 0);
        s->readState = 4;
        // A failed read is no end of the file: the job is not done.
        return n == 0 ? kNovlEndOfFile : kNovlReadFailed;
    }
    case 4: traceNvlf(3, "NOVLRead: End of Data!\n"); return kNovlFinished;
    default: traceNvlf(1, "NOVLRead: Invalid state: %d.\n", s->readState); return kNovlFinished;
    }
}

// Returns 1 when the server accepted the finish, otherwise 0 with the current queue unchanged.
int NOVLClose(int conn, std::uint32_t, std::uint32_t jobNumber)
{
    NovlServer* s = NOVLServerState(conn);
    if (!s || s->queueIds[s->currentQueue] == -1)
        return 0;
    int code = rFinishServiceQueueJobAndFile(conn, std::uint32_t(s->queueIds[s->currentQueue]), jobNumber, 0);
    if (code != 0) {
        traceNvlf(1, "NOVLClose: Error %d finishing queuejob \n", code);
        return 0;
    }
    // The next search begins at the following queue, so a busy queue cannot hold back the others.
    // After the last one it wraps to 0.
    if (s->queueIds[++s->currentQueue] == -1)
        s->currentQueue = 0;
    return 1;
}

int NOVLEndServer(int conn)
{
    NovlServer* s = NOVLServerState(conn);
    if (!s)
        return 1;
    // Queue detaches need a live connection, but the state is wiped below even if it is already
    // down.
    if (usableConn(conn))
        detachQueues(conn, *s);
    detach(conn);
    return 1;
}

namespace {

// Attaches and logs in without negotiating: 0 or the code (250 when the
// attach failed).
int attachAndLogin(const char* fileServer, const char* object, int type, const char* password, int* conn)
{
    int code = AttachToFileServer(fileServer, conn);
    if (code != 0) {
        std::printf("novell: _NOVLAttachAndLogin: attach failed, ccode=%d\n", code);
        return 250;
    }
    int size = kNovlFallbackPacket;
    code = rLoginToFileServer(*conn, object, type, password, &size);
    if (code != 0) {
        std::printf("novell: _NOVLAttachAndLogin: login failed, ccode=%d\n", code);
        // Only a return of 0 leaves a connection open, so callers detach on success alone.
        DetachFromFileServer(*conn);
    }
    return code;
}

// The names of the objects of `type` on the connection, 48 bytes each.
int listObjects(int conn, int type, int* count, int* entrySize, char** list, const char* who)
{
    *count = 0;
    *list = nullptr;
    // Two scans: one to count, one to copy into a block of that size. On success the caller owns
    // *list, which comes from sysCalloc; it stays null when nothing was found.
    int n = 0;
    std::uint32_t last = 0xFFFFFFFF;
    char name[48];
    int t, props, flag, security;
    int code;
    while ((code = NWScanBinderyObject(conn, "*", type, &last, name, &t, &props, &flag, &security)) == 0)
        ++n;
    // A complete scan ends with kNoSuchObject; any other code means it broke off and the count
    // can't be used.
    if (code != kNoSuchObject)
        return code;
    if (n == 0)
        return 0;
    char* names = static_cast<char*>(sysCalloc(std::size_t(n), 48));
    if (!names)
        return -1;
    int copied = 0;
    last = 0xFFFFFFFF;
    while (NWScanBinderyObject(conn, "*", type, &last, name, &t, &props, &flag, &security) == 0) {
        // Objects may be added between the scans. If 5 were counted and a sixth turns up, it is
        // left out rather than written past the block.
        if (copied == n) {
            std::printf("novell: %s: 2nd scan has more servers than 1st scan\n", who);
            break;
        }
        std::memcpy(names + copied * 48, name, 48);
        ++copied;
    }
    *entrySize = 48;
    *count = copied;
    // Everything counted may have vanished by the second scan; the block is then freed and the
    // result is an empty list.
    if (copied == 0)
        sysFree(names);
    else
        *list = names;
    return 0;
}

} // namespace

// Asks the network for a file server and reads the list from that server's bindery, without
// logging in. The outputs are set only once the attach has succeeded.
int NOVLGetFileServerList(int* count, int* entrySize, char** list)
{
    std::uint8_t reply[kSapReplyBytes];
    int code = QueryServices(3, kObjectFileServer, kSapReplyBytes, reply);
    if (code != 0) {
        std::printf("novell: NOVLGetFileServerList: QueryService() failed, ccode=%d\n", code);
        return code;
    }
    // One byte longer than the name field and zeroed, so the 48 copied bytes always end in a zero.
    char nearest[49] = {};
    std::memcpy(nearest, reply + 34, 48);
    std::printf("novell: NOVLGetFileServerList: %s\n", nearest);
    int conn = 0;
    code = AttachToFileServer(nearest, &conn);
    if (code != 0)
        return code;
    code = listObjects(conn, kObjectFileServer, count, entrySize, list, "NOVLGetFileServerList");
    DetachFromFileServer(conn);
    return code;
}

int NOVLGetPrintServerList(const char* fileServer, const char* user, const char* password, int* count,
                           int* entrySize, char** list)
{
    int conn = 0;
    int code = attachAndLogin(fileServer, user, kObjectUser, password, &conn);
    if (code != 0)
        return code;
    code = listObjects(conn, kObjectPrintServer, count, entrySize, list, "NOVLGetPrintServerList");
    DetachFromFileServer(conn);
    return code;
}

// The login itself is the test. A result of 250 may mean the server could not be attached; other
// nonzero codes come from the login.
int NOVLVerifyUserAccount(const char* fileServer, const char* user, const char* password)
{
    int conn = 0;
    int code = attachAndLogin(fileServer, user, kObjectUser, password, &conn);
    if (code == 0)
        DetachFromFileServer(conn);
    std::printf("novell: NOVLVerifyUserAccount: ccode=%d\n", code);
    return code;
}

int NOVLVerifyPrintServerAccount(const char* fileServer, const char* printServer, const char* password)
{
    int conn = 0;
    int code = attachAndLogin(fileServer, printServer, kObjectPrintServer, password, &conn);
    if (code == 0)
        DetachFromFileServer(conn);
    std::printf("novell: NOVLVerifyPrintServerAccount: ccode=%d\n", code);
    return code;
}

int NOVLDoDummyQuery()
{
    std::uint8_t reply[kSapReplyBytes];
    return QueryServices(3, kObjectFileServer, kSapReplyBytes, reply);
}

int NOVLStartListen() { return 0; }

// Clears local state only and detaches nothing. It must not run during NOVLInitServer, whose lock
// refers to NOVL_semID and gives it back on return.
void novlReset()
{
    for (NovlServer& s : servers)
        s = NovlServer{};
    NOVL_semID = 0;
}
