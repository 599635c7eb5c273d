#include "server/hearSpx.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/dictLib.h"
#include "host/service/messages.h"
#include "host/service/sysKeys.h"
#include "net/netware/spxfuncs.h"
#include "platform/textField.h"
#include "server/hearTcp.h"
#include "server/jobPump.h"
#include "server/speak.h"
#include "platform/memPart.h"

SpxQueueName spxQueueNames[3];
int spxQueueCount = 0;
int netspxTraceLevel = 1;
std::intptr_t netspxDMsg = 0;

namespace {

constexpr int kCommandDepth = 20;
constexpr int kReadDepth = 20;

struct Entry {
    std::int32_t jobNumber = -1; // -1: free
    MsgQId commandQueue = 0;
    std::uint16_t connection = 0;
    int queueKind = 0;
    ECB* send[kSpxSendEcbs] = {};
    SemId ecbMutex = 0;
    int pumpState = 0;
    MsgQId readQueue = 0;
    MsgQId backChannel = 0;
    char* readBuffer = nullptr;
    // Where the reader is: the packet being read and its next byte, and
    // what is left of the frame being read.
    ECB* packet = nullptr;
    int packetOffset = 0;
    SpxFrameState frame;
    // The job holds its queue's turn (the job task's own).
    bool turn = false;
};

Entry jobTable[kSpxJobEntries];
SemId spxMutex = 0;
int acceptFlag = 0;
std::uint16_t accepting = 0;      // the connection being accepted (0: none)
ECB* firstPacket = nullptr;       // its first packet
std::vector<ECB*> earlyPackets;   // and what came after it before its entry
// Packets of connections the engine has made that the accept task has not
// taken yet (a client may send its queue name at once).
std::vector<ECB*> unclaimed;
SemId spxsem = 0;
int jobCounter = 0;
ECB* receiveEcbs[kSpxReceiveEcbs] = {};

struct Locked {
    Locked() { semTake(spxMutex, WAIT_FOREVER); }
    ~Locked() { semGive(spxMutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

bool yes(const char* key)
{
    char value[kDictValueSize + 1] = {};
    return dictRead(SYSDICT, key, value) == 0 && strcasecmp(value, "YES") == 0;
}

bool no(const char* key)
{
    char value[kDictValueSize + 1] = {};
    return dictRead(SYSDICT, key, value) == 0 && strcasecmp(value, "NO") == 0;
}

void ready()
{
    if (hearController().ready)
        hearController().ready();
}

void addQueue(const char* server, const char* device, const char* word, int kind)
{
    // The name keeps its first 32 bytes, however long the parts are.
    char full[2 * kDictValueSize + 16];
    std::snprintf(full, sizeof full, "%s_%s_%s", server, device, word);
    SpxQueueName& q = spxQueueNames[spxQueueCount++];
    setTextField(q.name, full);
    q.kind = kind;
}

std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Packets held for a connection that gets no entry go back to the engine
// (never under the service's mutex: the engine's own is taken first
// elsewhere).
void repostAll(std::vector<ECB*>& ecbs)
{
    for (ECB* e : ecbs)
        SPXRepostECB(e);
    ecbs.clear();
}

// Stops accepting the current connection; what it sent goes back.
void forgetAccepting()
{
    std::vector<ECB*> back;
    {
        Locked lk;
        accepting = 0;
        if (firstPacket)
            back.push_back(firstPacket);
        firstPacket = nullptr;
        back.insert(back.end(), earlyPackets.begin(), earlyPackets.end());
        earlyPackets.clear();
    }
    semTake(spxsem, NO_WAIT);
    repostAll(back);
}

// AssignJobTable: the entry index, or -1.
int assignJobTable(std::uint16_t connection, int queueIndex, int jobNumber)
{
    Locked lk;
    int index = -1;
    for (int i = 0; i < kSpxJobEntries && index < 0; ++i)
        if (jobTable[i].jobNumber == -1)
            index = i;
    if (index < 0) {
        traceNetspx(1, "netspx: AssignJobTable: SPX connection max out\n");
        return -1;
    }
    Entry& e = jobTable[index];
    e = Entry{};
    e.connection = connection;
    e.queueKind = spxQueueNames[queueIndex].kind;
    e.readBuffer = static_cast<char*>(sysMalloc(kSpxFrameMax));
    e.ecbMutex = semMCreate(SEM_Q_PRIORITY);
    e.commandQueue = msgQCreate(kCommandDepth, kTaskMsgLength, MSG_Q_FIFO);
    e.readQueue = msgQCreate(kReadDepth, sizeof(ECB*), MSG_Q_FIFO);
    if (!e.readBuffer || !e.ecbMutex || !e.commandQueue || !e.readQueue) {
        sysFree(e.readBuffer);
        if (e.ecbMutex)
            semDelete(e.ecbMutex);
        if (e.commandQueue)
            msgQDelete(e.commandQueue);
        if (e.readQueue)
            msgQDelete(e.readQueue);
        e = Entry{};
        return -1;
    }
    // Packets that came after the queue name are the job's first data.
    for (ECB* p : earlyPackets)
        msgQSend(e.readQueue, &p, sizeof p, NO_WAIT, MSG_PRI_NORMAL);
    earlyPackets.clear();
    accepting = 0;
    e.jobNumber = jobNumber;
    return index;
}

// What a receive with a limit gives when nothing came within it.
constexpr int kNothingWithinLimit = -3;

// NETSPXMsgQRecvWithConnCheck with a limit: kNothingWithinLimit once
// limitTicks passed without a message (0: no limit).
int receiveWithin(int index, MsgQId queue, void* buffer, int size, int checkTicks, std::int64_t limitTicks)
{
    const std::uint32_t start = tickGet();
    for (;;) {
        int wait = checkTicks;
        if (limitTicks > 0) {
            std::int64_t left = limitTicks - std::int64_t(tickGet() - start);
            if (left <= 0)
                return kNothingWithinLimit;
            wait = int(std::min<std::int64_t>(wait, left));
        }
        int n = msgQReceive(queue, buffer, unsigned(size), wait);
        if (n != ERROR)
            return n;
        if (errnoGet() != S_objLib_OBJ_TIMEOUT)
            return -2;
        SpxConnectionStatus st;
        if (SPXGetConnectionStatus(jobTable[index].connection, &st) != 0 || st.state == kSpxTerminating)
            return -1;
    }
}

// Reads n bytes of the connection's packets; the count, or -1.  A client
// that keeps its connection alive but brings no packet within the wait
// time-out holds its queue no longer: the read fails, the job ends and the
// connection is closed, which tells the client.
int readBytes(int index, char* to, int n, int* endOfDocument)
{
    Entry& e = jobTable[index];
    int got = 0;
    while (got < n) {
        if (!e.packet) {
            ECB* p = nullptr;
            const int seconds = hearWaitTimeout();
            int r = receiveWithin(index, e.readQueue, &p, sizeof p, kSpxReadCheckTicks,
                                  seconds > 0 ? std::int64_t(seconds) * sysClkRateGet() : 0);
            if (r == kNothingWithinLimit) {
                traceNetspx(1, "netspx[%d]: NETSPXRead: no data in %d s, the connection is closed\n", index, seconds);
                return -1;
            }
            if (r == -1) {
                traceNetspx(1, "netspx[%d]: NETSPXRead: connection aborted\n", index);
                return -1;
            }
            if (r != int(sizeof p) || !p) {
                traceNetspx(1, "netspx[%d]: NETSPXRead: msgQReceive error\n", index);
                return -1;
            }
            e.packet = p;
            e.packetOffset = 0;
        }
        int want = n - got;
        int c = SPXRead(e.packet, to + got, &want, &e.packetOffset);
        if (e.packetOffset == kSpxPacketDone) {
            e.packet = nullptr;
            e.packetOffset = 0;
        }
        if (c < 0) {
            *endOfDocument = 1;
            return -1;
        }
        got += c;
    }
    return got;
}

} // namespace

void traceNetspx(int level, const char* format, ...)
{
    if (level > netspxTraceLevel)
        return;
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

int netspxLoadQueueNames()
{
    spxQueueCount = 0;
    char server[kDictValueSize + 1] = {};
    char device[kDictValueSize + 1] = {};
    if (dictRead(SYSDICT, kSysKeyServerName, server) != 0)
        return -1;
    if (dictRead(SYSDICT, kSysKeySpxDevice, device) != 0)
        std::strcpy(device, "4303");
    if (yes(kSysKeyEnableDirect))
        addQueue(server, device, "Direct", kSpxQueueDirect);
    if (yes(kSysKeyEnableQueues)) {
        // The print queue is on with the queues (the setup menus have no
        // setting of its own); an "ENABLEPRINT" of "No" still keeps it off.
        if (!no(kSysKeySpxEnablePrint))
            addQueue(server, device, "Print", kSpxQueuePrint);
        if (yes(kSysKeyEnableHold))
            addQueue(server, device, "Hold", kSpxQueueHold);
    }
    return spxQueueCount;
}

int hearSPXInit()
{
    if (!yes(kSysKeyEnableNetWare)) {
        traceNetspx(2, "netspx: SPX is disabled\n");
        ready();
        return 0;
    }
    if (!spxMutex)
        spxMutex = semMCreate(SEM_Q_PRIORITY);
    if (!spxMutex) {
        ready();
        return -1;
    }
    if (netspxLoadQueueNames() < 0) {
        ready();
        return -1;
    }
    if (spxQueueCount == 0) {
        std::printf("netspx: no active queues !!\n");
        std::fflush(stdout);
        ready();
        return -1;
    }
    hearInitSemaphores(hearQueuedSlots());
    for (Entry& e : jobTable)
        e = Entry{};
    acceptFlag = 1;
    std::uint8_t socket[2];
    ipxPut16(socket, kSpxPrintSocket);
    if (SPXInternalInitialize() != 0 || SPXOpenSocket(socket) != 0) {
        std::printf("netspx: cannot open the SPX socket\n");
        ready();
        return -1;
    }
    int index = ipxGet16(socket);
    taskSpawn("hearspxConn", 100, VX_FP_TASK, 10240, [index] { hearSPXListenConn(index); });
    ready();
    return 0;
}

void hearSPXListenConn(int socket)
{
    spxsem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!spxsem) {
        std::printf("netspx: hearSPXListenConn: cannot create spxsem, exit\n");
        return;
    }
    if (SPXInitServer(socket, NETSPXReceiveESRHandler, receiveEcbs, nullptr) != 0) {
        std::printf("netspx: hearSPXListenConn: no memory for the receive ECBs, exit\n");
        return;
    }
    // A connection whose job waits (for its turn, for its consumer) holds
    // two packets of the socket's at most: its workstation waits, and the
    // others' packets, a connection's queue name among them, still come.
    SPXSetHeldLimit(socket, kSpxHeldReceives);
    for (;;) {
        for (;;) {
            {
                Locked lk;
                if (acceptFlag)
                    break;
            }
            taskDelay(10);
        }
        std::uint16_t id = 0;
        SPXGetConnection(socket, &id);
        bool open;
        {
            Locked lk;
            accepting = id;
            firstPacket = nullptr;
            open = acceptFlag != 0;
            // What the client sent before this task took its connection.
            for (auto it = unclaimed.begin(); it != unclaimed.end();) {
                if (spxEcbConnection(*it) != id) {
                    ++it;
                    continue;
                }
                if (!firstPacket) {
                    firstPacket = *it;
                    semGive(spxsem);
                } else {
                    earlyPackets.push_back(*it);
                }
                it = unclaimed.erase(it);
            }
        }
        if (!open) {
            forgetAccepting();
            SPXAppTerminateConn(id);
            continue;
        }
        if (SPXSendAppAckSync(id, socket) != 0) {
            forgetAccepting();
            continue;
        }
        if (semTake(spxsem, kSpxQueueNameTicks) != OK) {
            ECB* late = nullptr;
            {
                Locked lk;
                late = firstPacket;
                firstPacket = nullptr;
                if (!late)
                    accepting = 0;
            }
            if (!late) {
                traceNetspx(1, "netspx: hearSPXListenConn: queuename not received in 5 secs\n");
                forgetAccepting();
                SPXAppTerminateConn(id);
                continue;
            }
            // It came as the wait ended.
            semTake(spxsem, NO_WAIT);
            Locked lk;
            firstPacket = late;
        }
        ECB* first;
        {
            Locked lk;
            first = firstPacket;
            firstPacket = nullptr;
        }
        char name[kSpxQueueNameBuffer];
        SPXGetQueueName(first, name, sizeof name);
        int queue = -1;
        for (int i = 0; i < spxQueueCount && queue < 0; ++i)
            if (std::strncmp(name, spxQueueNames[i].name, kSpxQueueNameBytes) == 0)
                queue = i;
        if (queue < 0) {
            traceNetspx(1, "netspx: hearSPXListenConn: unknown queue |%.32s|\n", name);
            forgetAccepting();
            SPXAppTerminateConn(id);
            continue;
        }
        int index = assignJobTable(id, queue, jobCounter);
        if (index < 0) {
            // No entry: the client hears so at once rather than sending a
            // job that nobody reads.
            traceNetspx(1, "netspx: hearSPXListenConn: connection max out !\n");
            forgetAccepting();
            SPXAppTerminateConn(id);
            continue;
        }
        char task[24];
        std::snprintf(task, sizeof task, "hears%d", jobCounter++);
        TaskId t = taskSpawn(task, 100, VX_FP_TASK, 10240, [index, socket] { hearSPXmain(index, socket); });
        if (t == 0 || t == ERROR) {
            SPXAppTerminateConn(id);
            hearSPXCleanUp(index);
        }
    }
}

void NETSPXReceiveESRHandler(ECB* ecb)
{
    if (ecb->status != 0) {
        traceNetspx(1, "netspx: NETSPXReceiveESRHandler: INVALID ECB !!, conID=%d, stat=%d\n", spxEcbConnection(ecb),
                    int(ecb->status));
        SPXRepostECB(ecb);
        return;
    }
    std::uint16_t connection = spxEcbConnection(ecb);
    bool stray = false, lost = false;
    {
        Locked lk;
        int index = -1;
        for (int i = 0; i < kSpxJobEntries && index < 0; ++i)
            if (jobTable[i].jobNumber != -1 && jobTable[i].connection == connection)
                index = i;
        if (index >= 0) {
            if (msgQSend(jobTable[index].readQueue, &ecb, sizeof ecb, NO_WAIT, MSG_PRI_NORMAL) != OK)
                lost = true;
        } else if (accepting && connection == accepting) {
            if (!firstPacket) {
                firstPacket = ecb;
                semGive(spxsem);
            } else {
                earlyPackets.push_back(ecb);
            }
        } else {
            SpxConnectionStatus st;
            if (SPXGetConnectionStatus(connection, &st) == 0 && st.state == kSpxEstablished)
                unclaimed.push_back(ecb);
            else
                stray = true;
        }
    }
    if (lost) {
        traceNetspx(1, "netspx: NETSPXReceiveESRHandler: cannot queue a packet of conID=%d\n", connection);
        SPXRepostECB(ecb);
    } else if (stray) {
        traceNetspx(2, "netspx: ReceiveESR: recv. stray packet\n");
        SPXRepostECB(ecb);
    }
}

int NETSPXFindJobTable(std::uint16_t connection)
{
    Locked lk;
    for (int i = 0; i < kSpxJobEntries; ++i)
        if (jobTable[i].jobNumber != -1 && jobTable[i].connection == connection)
            return i;
    return -1;
}

int NETSPXMsgQRecvWithConnCheck(int index, MsgQId queue, void* buffer, int size, int timeout)
{
    return receiveWithin(index, queue, buffer, size, timeout, 0);
}

int NETSPXInitServer(int index, int socket)
{
    Entry& e = jobTable[index];
    if (SPXInitServer(socket, nullptr, nullptr, e.send) != 0)
        return -1;
    int status = 0;
    NETSPXWrite(index, nullptr, 0, 1, &status);
    return status < 0 ? -1 : 0;
}

int spxFrameRead(SpxFrameState& frame, const SpxByteSource& source, char* buffer, int length, int* endOfDocument,
                 int index)
{
    *endOfDocument = 0;
    if (length <= 0)
        return 0;
    if (!frame.inFrame) {
        char header[kSpxFrameHeader];
        if (source(header, kSpxFrameHeader, endOfDocument) < 0)
            return -1;
        const auto* h = reinterpret_cast<const std::uint8_t*>(header);
        frame.left = get32(h);
        frame.last = get32(h + 4) & 1;
        frame.inFrame = true;
        if (frame.left > std::uint32_t(kSpxFrameMax))
            traceNetspx(1, "netspx[%d]: NETSPXRead: Packet size = %u > 4K !\n", index, unsigned(frame.left));
    }
    // A frame longer than the read goes on at the next read.
    int n = int(std::min<std::uint32_t>(frame.left, std::uint32_t(length)));
    int got = source(buffer, n, endOfDocument);
    if (got < 0)
        return -1;
    frame.left -= std::uint32_t(got);
    if (frame.left == 0) {
        frame.inFrame = false;
        *endOfDocument = frame.last ? 1 : 0;
    }
    return got;
}

int NETSPXRead(int index, char* buffer, int length, int* endOfDocument)
{
    return spxFrameRead(
        jobTable[index].frame,
        [index](char* to, int n, int* eod) { return readBytes(index, to, n, eod); }, buffer, length, endOfDocument,
        index);
}

void NETSPXWrite(int index, const char* data, int length, int endOfDocument, int* status)
{
    Entry& e = jobTable[index];
    std::uint8_t header[kSpxFrameHeader];
    put32(header, std::uint32_t(std::max(0, length)));
    put32(header + 4, endOfDocument ? 1 : 0);
    int rc = SPXWrite(e.send, e.connection, header, kSpxFrameHeader, length <= 0 && endOfDocument, e.ecbMutex);
    if (rc >= 0 && length > 0)
        rc = SPXWrite(e.send, e.connection, data, length, endOfDocument, e.ecbMutex);
    *status = rc;
}

void NETSPXClose(int index)
{
    Entry& e = jobTable[index];
    SPXClose(e.connection);
    SPXFreeServerEcbs(e.send, kSpxSendEcbs);
}

void hearSPXCleanUp(int index)
{
    Entry taken;
    {
        Locked lk;
        taken = jobTable[index];
        jobTable[index] = Entry{};
    }
    // The receive ECBs the job still held go back to the engine.
    std::vector<ECB*> back;
    if (taken.packet)
        back.push_back(taken.packet);
    ECB* p = nullptr;
    while (taken.readQueue && msgQReceive(taken.readQueue, &p, sizeof p, NO_WAIT) == int(sizeof p))
        back.push_back(p);
    repostAll(back);
    if (taken.ecbMutex)
        semDelete(taken.ecbMutex);
    if (taken.commandQueue)
        msgQDelete(taken.commandQueue);
    if (taken.readQueue)
        msgQDelete(taken.readQueue);
    sysFree(taken.readBuffer);
}

int spxHandleJob(int index)
{
    Entry& e = jobTable[index];
    JobPump pump;
    pump.protocol = pumpSpx();
    pump.ownQueue = e.commandQueue;
    pump.backChannel = e.backChannel;
    pump.queue = e.queueKind;
    pump.read = [index](char* buffer, int length, int* endOfDocument) {
        int n = NETSPXRead(index, buffer, length, endOfDocument);
        return n < 0 ? kPumpReadFailed : n;
    };
    // A request to the query server is a frame, as a framed connection's
    // is a segment.
    pump.segmentEnded = [index] { return !jobTable[index].frame.inFrame; };
    // The queue's turn among the jobs of every protocol is taken once the
    // first data show a job that needs one: a connection that sends
    // nothing, asks for the status or talks to the query server holds none.
    pump.takeTurn = [index](const char*, int) {
        semTake(hearJobSem(jobTable[index].queueKind), WAIT_FOREVER);
        jobTable[index].turn = true;
    };
    MsgQId own = e.commandQueue;
    pump.receive = [index, own, &pump](TaskMsg* m) {
        if (pump.steps.take(own, m))
            return int(kTaskMsgLength);
        int r = NETSPXMsgQRecvWithConnCheck(index, own, m, kTaskMsgLength, kSpxReadCheckTicks);
        return r == -1 ? kPumpConnectionEnded : r < 0 ? kPumpReceiveFailed : r;
    };
    pump.received = [index](PumpState state, std::int32_t command) {
        traceNetspx(4, "netspx[%d]: [%s] cmd=%s\n", index, pumpStateName(state), pumpCommandName(command));
    };
    // A notification the pump is not waiting for is told, and left
    // unanswered.  One the pump takes is not: the consumer's answer to the
    // job's end may be either kind (it cancelled the job on a cancel that
    // reached it another way).
    pump.passedOver = [index](PumpState, std::int32_t command) {
        if (command == NETSPX_CMD_EOJ_NOTIFY)
            traceNetspx(1, "netspx[%d]: unexpected EndOfJob cmd!\n", index);
        else if (command == NETSPX_CMD_CANCEL_NOTIFY)
            traceNetspx(1, "netspx[%d]: unexpected cancel cmd!\n", index);
    };
    int rc = HandleJob(pump);
    e.pumpState = pump.state;
    // A job that ended before its consumer did ends its back channel here.
    if (e.backChannel && !pump.backChannelEnded) {
        S_TaskMsgEndOfJob(e.backChannel, own);
        TaskMsg reply;
        while (msgQReceive(own, &reply, sizeof reply, WAIT_FOREVER) != ERROR && reply.type != NotifyEndOfJob) {
        }
    }
    e.backChannel = 0;
    return rc;
}

void hearSPXmain(int index, int socket)
{
    Entry& e = jobTable[index];
    if (NETSPXInitServer(index, socket) != 0) {
        NETSPXClose(index);
        hearSPXCleanUp(index);
        return;
    }
    if (taskVarAdd(0, &netspxDMsg) != OK || taskVarAdd(0, &gCancelMsgQ) != OK) {
        NETSPXClose(index);
        hearSPXCleanUp(index);
        return;
    }
    taskVarSet(0, &netspxDMsg, e.commandQueue);
    taskVarSet(0, &gCancelMsgQ, e.commandQueue);
    MsgQId speak = 0;
    speakSPXNewTask(index, e.commandQueue, &speak);
    e.backChannel = speak;
    TaskMsg first;
    first.type = NETSPX_CMD_NEW_JOB;
    msgQSend(e.commandQueue, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
    spxHandleJob(index);
    if (e.turn)
        semGive(hearJobSem(e.queueKind));
    NETSPXClose(index);
    taskVarDelete(0, &netspxDMsg);
    taskVarDelete(0, &gCancelMsgQ);
    hearSPXCleanUp(index);
}

void NETSPXStopService()
{
    Locked lk;
    acceptFlag = 0;
}

void NETSPXResumeService()
{
    Locked lk;
    acceptFlag = 1;
}

void NETSPXDumpState()
{
    std::printf("netspx: accept flag %d\n", acceptFlag);
    for (int i = 0; i < spxQueueCount; ++i)
        std::printf("netspx: spxqueue %d: name=|%s| intqueue=%d (%s)\n", i, spxQueueNames[i].name, spxQueueNames[i].kind,
                    spxQueueNames[i].kind == kSpxQueueDirect  ? "direct"
                    : spxQueueNames[i].kind == kSpxQueuePrint ? "print"
                                                              : "hold");
    for (int i = 0; i < kSpxJobEntries; ++i)
        if (jobTable[i].jobNumber != -1)
            std::printf("netspx: entry %d: job %d conID=%04X kind %d\n", i, int(jobTable[i].jobNumber),
                        jobTable[i].connection, jobTable[i].queueKind);
    std::fflush(stdout);
}

std::uint16_t netspxConnection(int index) { return jobTable[index].connection; }

int netspxEntriesInUse()
{
    int n = 0;
    for (const Entry& e : jobTable)
        n += e.jobNumber != -1;
    return n;
}

void netspxReset()
{
    for (Entry& e : jobTable) {
        SPXFreeServerEcbs(e.send, kSpxSendEcbs);
        sysFree(e.readBuffer);
        e = Entry{};
    }
    SPXFreeServerEcbs(receiveEcbs, kSpxReceiveEcbs);
    spxMutex = spxsem = 0;
    acceptFlag = 0;
    accepting = 0;
    firstPacket = nullptr;
    earlyPackets.clear();
    unclaimed.clear();
    jobCounter = 0;
    spxQueueCount = 0;
    spxfuncsReset();
}
