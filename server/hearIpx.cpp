/*
 * Polls NetWare file servers for queued print jobs and pumps each job on the task that found it.
 * hearIPXInit starts the IPX engine, builds one record for each usable server and spawns
 * hearIPXmain on it. That loop waits for a job, takes the queue's turn and calls ipxHandleJob,
 * whose read callback fetches the file through the record's buffer. A failed poll or an unreadable
 * file ends the loop, and cleanUp then releases what the record holds. The polling flag, guarded
 * by netwareMutex, lets other tasks pause the polls.
 */
#include "server/hearIpx.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/interp/rodaClient.h"
#include "host/service/dictLib.h"
#include "host/service/messages.h"
#include "host/service/sysKeys.h"
#include "net/netware/ipx.h"
#include "net/netware/novellfuncs.h"
#include "net/netware/nwTrace.h"
#include "net/netware/query.h"
#include "server/hearTcp.h"
#include "server/jobPump.h"
#include "platform/memPart.h"

std::intptr_t netipxDMsg = 0;

namespace {

constexpr int kMaxFileServers = 8;
constexpr int kDefaultPollSeconds = 15;

// Once its listener is spawned, a record is worked on by that task without a lock; hearIPXInit
// touches it again only when the spawn failed.
NetWareServerRecord records[kMaxFileServers];
int fileServerCount = 0;
int pollingEnabled = 1;
SemId netwareMutex = 0;

// With anyCase, "ethernet_ii" gives Ethernet II; without it, that spelling ends at 802.3 like an
// unknown name.
int frameTypeOf(const char* name, bool anyCase)
{
    auto same = [anyCase](const char* a, const char* b) {
        return anyCase ? ::strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
    };
    if (same(name, "ETHERNET_802_2"))
        return kIpxEthernet8022;
    if (same(name, "ETHERNET_II"))
        return kIpxEthernetII;
    return kIpxEthernet8023;
}

int configuredFrameType(bool anyCase)
{
    char value[kDictValueSize + 8] = {};
    if (dictRead(SYSDICT, kSysKeyNetWareFrameType, value) != 0)
        return kIpxEthernet8023;
    return frameTypeOf(value, anyCase);
}

bool readKey(int i, const char* name, char* value)
{
    return dictRead(SYSDICT, sysNumberedKey(i, name), value) == 0;
}

// Also takes a half-built record, hence the tests before each release. The blank record left
// behind has handle 0, so it reads as not connected.
void cleanUp(NetWareServerRecord& r)
{
    if (r.handle)
        NOVLEndServer(r.handle);
    sysFree(r.readBuffer);
    if (r.jobSem)
        semDelete(r.jobSem);
    if (r.queue)
        msgQDelete(r.queue);
    r = NetWareServerRecord{};
}

// The record of file server i from its settings; false when it is skipped.
bool setUpRecord(int i)
{
    char server[kDictValueSize + 8] = {}, printServer[kDictValueSize + 8] = {}, value[kDictValueSize + 8] = {};
    char password[kDictValueSize + 8] = {};
    if (!readKey(i, kSysKeyNetWareServer, server) || !readKey(i, kSysKeyNetWarePrintServer, printServer) ||
        !readKey(i, kSysKeyNetWarePassword, password))
        return false;
    NetWareServerRecord& r = records[i];
    r = NetWareServerRecord{};
    int poll = 0;
    // A missing interval or one below 1 becomes 15 seconds.
    r.pollSeconds = dictReadInt(SYSDICT, sysNumberedKey(i, kSysKeyNetWarePollInterval), &poll) == 0 && poll >= 1
                        ? poll
                        : kDefaultPollSeconds;
    r.queueKind = 0;
    // A missing or unknown queue value leaves the direct queue, 0; "NONE" skips the server before
    // any connection is made.
    if (readKey(i, kSysKeyNetWareQueue, value)) {
        if (::strcasecmp(value, "NONE") == 0) {
            std::memset(password, 0, sizeof password);
            return false;
        }
        if (::strcasecmp(value, kQueueValuePrint) == 0)
            r.queueKind = 1;
        else if (::strcasecmp(value, kQueueValueHold) == 0)
            r.queueKind = 2;
    }
    int size = 0;
    r.handle = NOVLInitServer(server, printServer, password, &size);
    // The dictionary keeps the password; this copy goes at once.
    volatile char* wipe = password;
    for (std::size_t k = 0; k < sizeof password; ++k)
        wipe[k] = 0;
    if (!r.handle)
        return false;
    r.readBufferSize = size;
    // Asks for at least one byte even when the agreed size is not positive; the check below then
    // rejects that size, and cleanUp ends the connection already opened.
    r.readBuffer = static_cast<std::uint8_t*>(sysMalloc(std::size_t(size > 0 ? size : 1)));
    r.jobSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    r.queue = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    if (!r.readBuffer || !r.jobSem || !r.queue || size <= 0) {
        cleanUp(r);
        return false;
    }
    return true;
}

// A poll for a job goes ahead while polling is on and the controller takes
// jobs: a listener polling when the controller stops takes no further job
// off its server.
int mayPoll(int) { return NETIPXIsPollingEnabled(0) && !hearStopping() ? 1 : 0; }

} // namespace

int hearIPXInit()
{
    const HearController& controller = hearController();
    IPXInitialize();
    std::uint8_t reply[kSapReplyBytes];
    QueryServices(3, 4, kSapReplyBytes, reply);
    int count = 0;
    if (dictReadInt(SYSDICT, kSysKeyNetWareServerCount, &count) != 0 || count < 0)
        count = 0;
    // The record table has eight entries, so a setting of 12 starts at most eight listeners.
    if (count > kMaxFileServers)
        count = kMaxFileServers;
    IPXSetFrameType(configuredFrameType(true));
    if (!netwareMutex)
        netwareMutex = semMCreate(SEM_Q_PRIORITY);
    if (!netwareMutex) {
        if (controller.ready)
            controller.ready();
        return -1;
    }
    semTake(netwareMutex, WAIT_FOREVER);
    pollingEnabled = 1;
    fileServerCount = count;
    semGive(netwareMutex);
    hearInitSemaphores(hearQueuedSlots());
    // A server that cannot be set up is passed over and the others still start.
    for (int i = 0; i < count; ++i) {
        if (!setUpRecord(i))
            continue;
        char name[16];
        std::snprintf(name, sizeof name, "hearn%d", i);
        // The index is captured by value because the task outlives this loop. If the spawn fails,
        // no listener will release the record, so it is done here.
        if (!taskSpawn(name, 100, 0x11, 10240, [i] { hearIPXmain(i); }))
            cleanUp(records[i]);
    }
    if (controller.ready)
        controller.ready();
    return 0;
}

void hearIPXmain(int i)
{
    const HearController& controller = hearController();
    NetWareServerRecord& r = records[i];
    // Several listeners run this same code; as task variables, both names give each task its own
    // record's queue.
    if (taskVarAdd(0, &netipxDMsg) != OK || taskVarAdd(0, &gCancelMsgQ) != OK) {
        cleanUp(r);
        return;
    }
    taskVarSet(0, &netipxDMsg, r.queue);
    taskVarSet(0, &gCancelMsgQ, r.queue);
    bool lost = false; // the server could not give a job's file
    while (r.handle && !lost) {
        hearWaitOnline();
        semTake(r.jobSem, WAIT_FOREVER);
        std::uint32_t job = 0;
        // The interval is passed in hundredths, so 15 seconds becomes 1500. mayPoll lets a stop of
        // the service or the controller hold back further polls.
        int file = NOVLCheckNextJob(r.handle, &job, r.pollSeconds * 100, mayPoll);
        if (!file) {
            // With the handle at 0 the loop ends, and cleanUp does not try to end a connection
            // that is already gone.
            r.handle = 0; // the server failed: the connection is gone
        } else {
            if (controller.busy)
                controller.busy();
            if (controller.dataLed)
                controller.dataLed(1);
            // The turn is taken after a job was found, so a listener that is only polling keeps no
            // other job waiting.
            SemId admit = hearJobSem(r.queueKind);
            semTake(admit, WAIT_FOREVER);
            TaskMsg first;
            first.type = NETSPX_CMD_NEW_JOB;
            msgQSend(r.queue, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
            ipxHandleJob(r, std::uint32_t(file));
            if (r.readFailed) {
                // Not printed: the job stays in its queue.  Ending the
                // connection hands it back to the server; that comes after
                // the semaphore is given back, since a server that has gone
                // would hold the next job for the whole clean-up.
                traceNvlf(1, "hearIPXmain: job %u could not be read; left in its queue\n", unsigned(job));
                // A flag rather than a zero handle: cleanUp still needs the handle to end the
                // connection.
                lost = true;
            } else if (r.handle) {
                NOVLClose(r.handle, std::uint32_t(file), job);
            }
            if (controller.idle)
                controller.idle();
            if (controller.dataLed)
                controller.dataLed(0);
            semGive(admit);
            // Whatever the pump left on the queue belongs to no job now.
            TaskMsg stale;
            while (msgQReceive(r.queue, &stale, sizeof stale, NO_WAIT) != ERROR) {
            }
        }
        semGive(r.jobSem);
    }
    // The task variables go first, since cleanUp deletes the queue they refer to.
    taskVarDelete(0, &netipxDMsg);
    taskVarDelete(0, &gCancelMsgQ);
    cleanUp(r);
}

// Clears readFailed before the pump runs, because hearIPXmain reads it afterwards to choose
// between closing the job and leaving it in its queue.
int ipxHandleJob(NetWareServerRecord& r, std::uint32_t file)
{
    r.readFailed = false;
    JobPump pump;
    pump.protocol = pumpNetWareQueue();
    pump.ownQueue = r.queue;
    pump.queue = r.queueKind;
    pump.read = [&r, file](char* buffer, int length, int* endOfDocument) {
        // A read is limited by both buffers: asked for 4096 bytes with 1024 agreed, it fetches at
        // most 1024, and the pump gets the rest by reading again.
        int want = length < r.readBufferSize ? length : r.readBufferSize;
        int count = 0;
        int n = NOVLRead(r.handle, file, r.readBuffer, want, &count);
        if (n > 0) {
            std::memcpy(buffer, r.readBuffer, std::size_t(n));
            return n;
        }
        *endOfDocument = 1;
        // The end of the file is a read of 0 bytes with endOfDocument set. A failed read is also
        // marked in the record; other results without data just end the job.
        if (n == kNovlEndOfFile)
            return 0;
        if (n == kNovlReadFailed) {
            r.readFailed = true;
            return kPumpReadFailed;
        }
        return kPumpEndOfJob;
    };
    int result = HandleJob(pump);
    r.pumpState = pump.state;
    return result;
}

// Stops only further polls; a job already being pumped goes on. Before hearIPXInit has made the
// mutex there is nothing to stop, and the flag stays as it is.
void NETIPXStopService()
{
    if (!netwareMutex)
        return;
    semTake(netwareMutex, WAIT_FOREVER);
    pollingEnabled = 0;
    semGive(netwareMutex);
}

void NETIPXResumeService()
{
    if (!netwareMutex)
        return;
    semTake(netwareMutex, WAIT_FOREVER);
    pollingEnabled = 1;
    semGive(netwareMutex);
}

// Listeners call this through mayPoll while other tasks change the flag, so it is copied under the
// mutex.
int NETIPXIsPollingEnabled(int)
{
    if (!netwareMutex)
        return pollingEnabled;
    semTake(netwareMutex, WAIT_FOREVER);
    int on = pollingEnabled;
    semGive(netwareMutex);
    return on;
}

int orvSetIPXFrameType()
{
    int type = configuredFrameType(false);
    IPXSetFrameType(type);
    return type;
}

void orvGetNovellAddress(std::uint8_t out[12])
{
    // The query comes first because the address read next includes the network number it learns.
    NOVLDoDummyQuery();
    IPXGetInternetworkAddress(out);
}

NetWareServerRecord* hearIpxRecord(int i) { return i >= 0 && i < kMaxFileServers ? &records[i] : nullptr; }

// Frees the read buffers but ends no task or connection; a listener still running would lose its
// buffer in the middle of a job.
void hearIpxReset()
{
    for (NetWareServerRecord& r : records) {
        sysFree(r.readBuffer);
        r = NetWareServerRecord{};
    }
    fileServerCount = 0;
    pollingEnabled = 1;
    netwareMutex = 0;
    netipxDMsg = 0;
}
