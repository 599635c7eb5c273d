#include "server/hearAtalk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/messages.h"
#include "host/service/sysKeys.h"
#include "net/appletalk/papLib.h"
#include "server/hearTcp.h"
#include "server/jobPump.h"
#include "server/netStatus.h"
#include "server/pqm.h"
#include "server/speak.h"

std::intptr_t hearAtalkDMsg = 0;

namespace {

constexpr int kAtalkQueues = 3;
int gRefNums[kAtalkQueues] = {-1, -1, -1};
int gJobTasks = 0;

SemId jobSem(int queue) { return queue == 0 ? directConnectSem : queueConnectSem; }

// The connections a server has at once: one for the direct queue, as many
// as the queued jobs' slots for a spooled one.  A connection takes its
// queue's turn among the jobs of every protocol only once its data show a
// job that needs one: a status request or a query-server conversation
// takes none, and so holds no other client's job.
SemId gConnections[kAtalkQueues] = {};

SemId connectionsOf(int queue)
{
    if (!gConnections[queue])
        gConnections[queue] = semCCreate(SEM_Q_FIFO, queue == 0 ? 1 : hearQueuedSlots());
    return gConnections[queue];
}

// The connections whose job task waits for their first data, and whether
// the controller stops (then none is read any more).
std::mutex silentMutex;
std::vector<int> silent;
bool stopping = false;

// The connection's first read is about to wait: false when the controller
// stops, and the connection is not to be read.
bool awaitingFirstData(int job)
{
    std::lock_guard<std::mutex> lk(silentMutex);
    if (stopping)
        return false;
    silent.push_back(job);
    return true;
}

bool hearAtalkStopping()
{
    std::lock_guard<std::mutex> lk(silentMutex);
    return stopping;
}

void firstReadDone(int job)
{
    std::lock_guard<std::mutex> lk(silentMutex);
    silent.erase(std::remove(silent.begin(), silent.end(), job), silent.end());
}

// A PAP read asks the peer for as many packets as its buffer holds whole,
// and the peer answers with its next block whatever its size: the packets
// past the buffer are lost.  So the connection is always read a whole block
// (the flow quantum) at a time, and what the pump's read does not take
// waits for its next read.
constexpr int kPapBlockSize = kPapQuantum * 512;

class PapBlocks {
public:
    bool held() const { return at_ < count_; }
    char* room()
    {
        at_ = count_ = 0;
        return block_.data();
    }
    void filled(int count, bool endOfDocument)
    {
        count_ = count < 0 ? 0 : count > kPapBlockSize ? kPapBlockSize : count;
        endOfDocument_ = endOfDocument;
    }
    // Up to length bytes of the block; the end of its document comes with
    // its last bytes.
    int take(char* buffer, int length, int* endOfDocument)
    {
        int n = count_ - at_ < length ? count_ - at_ : length;
        if (n < 0)
            n = 0;
        std::memcpy(buffer, block_.data() + at_, std::size_t(n));
        at_ += n;
        *endOfDocument = !held() && endOfDocument_ ? 1 : 0;
        return n;
    }
    // Each block the workstation writes is a request of its own: a write
    // holds at most one block, and the block is all a request may be.
    bool segmentEnded() const { return !held(); }

private:
    std::vector<char> block_ = std::vector<char>(kPapBlockSize);
    int at_ = 0, count_ = 0;
    bool endOfDocument_ = false;
};

void ready()
{
    if (hearController().ready)
        hearController().ready();
}

// A dictionary value, or fallback when the key is missing.
bool readName(const char* key, char* out, const char* fallback)
{
    if (dictRead(SYSDICT, key, out) == 0)
        return true;
    if (fallback)
        std::snprintf(out, kDictValueSize, "%s", fallback);
    return false;
}

} // namespace

void orvSetAtalkRefNum(int index, int reference)
{
    if (index >= 0 && index < kAtalkQueues)
        gRefNums[index] = reference;
}

int orvAtalkRefNum(int index) { return index >= 0 && index < kAtalkQueues ? gRefNums[index] : -1; }

void orvAtalkOffline()
{
    for (int reference : gRefNums)
        if (reference >= 0) {
            PAPCancelListen(reference);
            netStatusOffline(reference);
        }
}

void orvAtalkOnline()
{
    for (int reference : gRefNums)
        if (reference >= 0)
            netStatusOnline(reference);
}

void hearAtalkEndSilentConnections()
{
    std::vector<int> ending;
    {
        std::lock_guard<std::mutex> lk(silentMutex);
        stopping = true;
        ending = silent;
    }
    for (int reference : gRefNums)
        if (reference >= 0)
            PAPCancelListen(reference);
    // The close waits for the peer's answer (a station gone silent may give
    // none): a task of its own for each, so that the stop does not wait.
    for (int job : ending)
        taskSpawn("tPapEnd", 100, VX_FP_TASK, 4000, [job] { PAPCloseIfSilent(job); });
}

void hearAtalkPublish(int reference, const char* text) { PAPNewStatus(reference, text); }

void hear_atalk_main(int queue)
{
    hearInitSemaphores(hearQueuedSlots());
    char name[kDictValueSize] = {}, second[kDictValueSize] = {}, app[kDictValueSize] = {};
    if (!readName(sysNumberedKey(queue, kSysKeyQueueName), name, nullptr)) {
        std::printf("Error reading dict\n");
        ready();
        return;
    }
    readName(sysNumberedKey(queue, kSysKeyQueueAppName), second, name);
    if (queue == 1)
        readName(kSysKeyAppleTalkQueue, app, second);

    std::printf("Hear Atalk QueuNum %d QueueName %s\n", queue, name);
    orvSetAtalkZone();
    const char* type = hearController().printerType;
    int reference = PAPInitServer(name, type ? type : "", nullptr);
    if (reference < 0) {
        std::printf(" PAPInitServer Failed: retval = %d\n", reference);
        ready();
        return;
    }
    PQMSetATALKQueueName(queue, name);
    if (!S_LowMemory()) {
        PAPAddName(reference, second, "ORV-NamedAppQueues", nullptr);
        if (queue == 1)
            PAPAddName(reference, app, "ORV-AppQueue", nullptr);
    }
    ready();
    orvSetAtalkRefNum(queue, reference);
    netStatusCreateQ(queue, reference);

    const HearController& controller = hearController();
    for (;;) {
        hearWaitOnline();
        PAPStartListen(reference, 0);
        int job = PAPCheckNextJob(reference);
        if (job < 0) {
            // The stop cancels the listen: no error then.
            if (!hearAtalkStopping())
                std::printf("<HEAR> Error: Failed to Accept Client Job.\n");
            // Asked again after a pause, so that a listen that keeps
            // failing never holds the processor.
            taskDelay(kPumpRetryTicks);
            continue;
        }
        if (controller.busy)
            controller.busy();
        SemId connections = connectionsOf(queue);
        semTake(connections, WAIT_FOREVER);
        char task[24];
        std::snprintf(task, sizeof task, "heara%d", gJobTasks++);
        taskSpawn(task, 100, VX_FP_TASK, 10000, [=] {
            hearHandleJob(reference, job, queue);
            semGive(connections);
        });
    }
}

void hearHandleJob(int reference, int job, int queue)
{
    MsgQId own = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    if (!own || taskVarAdd(0, &hearAtalkDMsg) != OK || taskVarAdd(0, &gCancelMsgQ) != OK) {
        kernelFatal("heara: no queue or task variable");
        return;
    }
    taskVarSet(0, &hearAtalkDMsg, own);
    taskVarSet(0, &gCancelMsgQ, own);
    const HearController& controller = hearController();
    if (controller.dataLed)
        controller.dataLed(1);
    netStatusBusy(reference);
    MsgQId speak = 0;
    speakNewTask(job, own, &speak);

    JobPump pump;
    pump.protocol = pumpAppleTalk();
    pump.ownQueue = own;
    pump.backChannel = speak;
    pump.queue = queue;
    bool firstRead = true;
    PapBlocks blocks;
    pump.read = [job, &firstRead, &blocks](char* buffer, int length, int* endOfDocument) {
        if (blocks.held())
            return blocks.take(buffer, length, endOfDocument);
        const bool first = firstRead;
        firstRead = false;
        // A connection that has sent nothing when the controller stops holds
        // no job: it is not read (it ends as a failed first read).
        if (first && !awaitingFirstData(job))
            return kPumpReadFailed;
        // A peer that keeps its connection alive with tickles but sends
        // nothing holds the channel no longer than a job waits for its data.
        int got = kPapBlockSize, eof = 0, status = 0;
        int rc = PAPReadWithin(job, blocks.room(), &got, &eof, &status, hearWaitTimeout());
        if (first)
            firstReadDone(job);
        if (rc < 0)
            return kPumpReadFailed;
        blocks.filled(got, eof != 0);
        return blocks.take(buffer, length, endOfDocument);
    };
    // A request to the query server is a block.
    pump.segmentEnded = [&blocks] { return blocks.segmentEnded(); };
    // A job takes its queue's turn once its first data show it needs one.
    bool turn = false;
    pump.takeTurn = [&turn, queue](const char*, int) {
        semTake(jobSem(queue), WAIT_FOREVER);
        turn = true;
    };
    TaskMsg first;
    first.type = NETSPX_CMD_NEW_JOB;
    msgQSend(own, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
    HandleJob(pump);
    S_TaskMsgEndOfJob(speak, own);
    TaskMsg reply;
    if (msgQReceive(own, &reply, sizeof reply, WAIT_FOREVER) == ERROR || reply.type != NotifyEndOfJob) {
        kernelFatal("heara: the back channel did not end");
        return;
    }
    std::printf("Closing pap connection\n");
    PAPClose(job);
    netStatusIdle(reference);
    if (controller.dataLed)
        controller.dataLed(0);
    if (controller.idle)
        controller.idle();
    taskVarDelete(0, &hearAtalkDMsg);
    taskVarDelete(0, &gCancelMsgQ);
    msgQDelete(own);
    if (turn)
        semGive(jobSem(queue));
}

void hearAtalkReset()
{
    for (int& r : gRefNums)
        r = -1;
    for (SemId& s : gConnections)
        s = 0;
    gJobTasks = 0;
    std::lock_guard<std::mutex> lk(silentMutex);
    silent.clear();
    stopping = false;
}
