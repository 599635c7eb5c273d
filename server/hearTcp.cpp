#include "server/hearTcp.h"

#include <cstdio>
#include <optional>

#include "host/interp/rodaClient.h"
#include "host/interp/rodadict.h"
#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/jobis.h"
#include "host/service/messages.h"
#include "host/service/sysKeys.h"
#include "server/dsc.h"
#include "server/jobPump.h"
#include "server/lpd.h"
#include "server/pqm.h"
#include "server/speak.h"

// The start-up sequence owns the two shared semaphores; these weak copies
// serve a program or test that runs the listeners without it.
__attribute__((weak)) SemId directConnectSem = 0;
__attribute__((weak)) SemId queueConnectSem = 0;
SemId tcpConnectSem = 0;

std::intptr_t hearTCPDMsg = 0;

namespace {

HearController gController;
int gJobTasks = 0;
bool gStopping = false;

// Waits while the controller is offline.
void waitOnline()
{
    if (gController.online) {
        semTake(gController.online, WAIT_FOREVER);
        semGive(gController.online);
    }
}
SemId jobSem(int queue) { return hearJobSem(queue); }
void takeJobs(int queue, int slot, int framed);

void describeDirectJob(int job, const std::string& user, const std::string& title)
{
    NonSpoolJobInfo d;
    if (job < 0 || getNonSpoolJobIsInfo(job, &d))
        return;
    d.job = job;
    std::snprintf(d.user, sizeof d.user, "%s", user.c_str());
    std::snprintf(d.title, sizeof d.title, "%s", title.c_str());
    assignNonSpoolJobIsInfo(job, &d);
}

} // namespace

const HearController& hearController() { return gController; }

void hearWaitOnline()
{
    waitOnline();
    // A stopping controller takes no new job: the caller stays here.
    if (gStopping)
        taskSuspend(0);
}

void hearStopTakingJobs()
{
    gStopping = true;
    lpdStopTakingJobs();
}

bool hearStopping() { return gStopping; }

SemId hearJobSem(int queue) { return queue == 0 ? directConnectSem : queueConnectSem; }

int hearWaitTimeout() { return gController.waitTimeout ? gController.waitTimeout() : kHearWaitTimeout; }

void hearSetController(const HearController& controller)
{
    gController = controller;
    lpdSetOnline(controller.online);
}

void hearInitSemaphores(int queuedSlots)
{
    if (!directConnectSem)
        directConnectSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!queueConnectSem)
        queueConnectSem = semCCreate(SEM_Q_FIFO, queuedSlots > 0 ? queuedSlots : 1);
}

int hearQueuedSlots()
{
    if (S_LowMemory())
        return 1;
    int n = 0;
    if (dictReadInt(SYSDICT, kSysKeyTcpConnections, &n) != 0 || n < 1)
        n = 8;
    return n;
}

void hearReset()
{
    directConnectSem = queueConnectSem = tcpConnectSem = 0;
    gController = HearController{};
    gJobTasks = 0;
    gStopping = false;
}

void hear_TCP_main(int queue, int nameSet)
{
    if (!tcpConnectSem)
        tcpConnectSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    hearInitSemaphores(hearQueuedSlots());
    char name[kDictValueSize + 8] = {};
    if (dictRead(SYSDICT, sysNumberedKey(queue, nameSet ? kSysKeyTcpSetName : kSysKeyTcpQueueName), name) != 0 ||
        !name[0]) {
        std::printf("Did not find queuename\n");
        if (gController.ready)
            gController.ready();
        return;
    }
    int slot = TCPInitServer(name, queue);
    // The queue's LPD name is its first one; the second serves it too.
    if (slot >= 0 && !nameSet)
        PQMSetLPDQueueName(queue, name);
    if (gController.ready)
        gController.ready();
    if (slot < 0)
        return;
    // The framed connections are taken by a task of their own, so that none
    // waits while an LPD job before it waits for its turn.
    char task[24];
    std::snprintf(task, sizeof task, "tcpframed%d%d", queue, nameSet ? 1 : 0);
    taskSpawn(task, 100, 0, 4000, [queue, slot] { takeJobs(queue, slot, 1); });
    takeJobs(queue, slot, 0);
}

namespace {

void takeJobs(int queue, int slot, int framed)
{
    for (;;) {
        // Not hearWaitOnline: the jobs the LPD server received were answered
        // as taken, and a stopping controller still works them off.
        waitOnline();
        // The job stays in the server's list, where lprm may still remove
        // it, until the semaphores that start it are taken.  An LPD job
        // goes for its consumer after the framed jobs that came before it
        // and asked their turn.
        std::uint64_t next = 0;
        if (lpdNextJob(slot, framed, &next) < 0)
            continue;
        if (gController.busy)
            gController.busy();
        // A framed job takes its queue's turn in its job task, once it is
        // known to be a job: a status request or a query is answered at
        // once, beside the job at work and the jobs that wait.
        if (!framed) {
            lpdAwaitOrder(slot, next, false);
            semTake(jobSem(queue), WAIT_FOREVER);
            semTake(tcpConnectSem, WAIT_FOREVER);
        }
        LpdSlotMsg job;
        if (!lpdTakeJob(slot, framed, &job, framed ? 0 : next)) {
            // Removed meanwhile, or a framed job before it asked its turn.
            if (!framed) {
                semGive(tcpConnectSem);
                semGive(jobSem(queue));
            }
            if (gController.idle)
                gController.idle();
            continue;
        }
        int socket = job.socket, firstLength = job.firstLength, lastFlag = job.lastFlag;
        LpdJobNode* node = job.node;
        std::uint64_t order = job.order;
        char task[24];
        std::snprintf(task, sizeof task, "heart%d", gJobTasks++);
        taskSpawn(task, 100, VX_FP_TASK, 10000,
                  [=] { hearHandleJob(socket, node, firstLength, queue, framed, lastFlag, slot, order); });
    }
}

} // namespace

void hearHandleJob(int socket, LpdJobNode* node, int firstLength, int queue, int framed, int lastFlag, int slot,
                   std::uint64_t order)
{
    MsgQId own = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    if (!own || taskVarAdd(0, &hearTCPDMsg) != OK || taskVarAdd(0, &gCancelMsgQ) != OK) {
        kernelFatal("heart: no queue or task variable");
        return;
    }
    taskVarSet(0, &hearTCPDMsg, own);
    taskVarSet(0, &gCancelMsgQ, own);
    MsgQId speak = 0;
    if (framed)
        speakTCPNewTask(socket, own, &speak);
    if (gController.dataLed)
        gController.dataLed(1);

    if (!framed)
        lpdJobTaken(node, own);
    TcpJobRecord rec;
    rec.socket = socket;
    rec.node = node;
    rec.remaining = firstLength;
    rec.lastFlag = lastFlag;
    JobPump pump;
    pump.protocol = pumpTcp(framed != 0);
    pump.ownQueue = own;
    pump.backChannel = speak;
    pump.queue = queue;
    bool turn = !framed; // the listener took an LPD job's turn
    // A framed print job takes its turn once the LPD jobs that came before
    // it to its queue have their consumer, and the framed jobs before it
    // too (or turned out to need no turn, or ended): it reaches the spooler
    // after them, and the LPD jobs after it wait until it has.  A query is
    // answered when the spooler reads it, whatever waits in the queue.
    if (framed)
        pump.takeTurn = [&turn, queue, slot, order](const char* data, int length) {
            DSCJobInfo document;
            DSCCheckJob(data, length, &document);
            if (!DSCIsQuery(document))
                lpdAwaitOrder(slot, order, true);
            else
                lpdJobPlaced(slot, order); // it holds none of the jobs after it
            semTake(jobSem(queue), WAIT_FOREVER);
            turn = true;
        };
    pump.read = [&rec, framed](char* buffer, int length, int* endOfDocument) {
        int n = TCPRead(rec, buffer, length, endOfDocument, framed != 0);
        return n < 0 ? kPumpEndOfJob : n;
    };
    if (framed)
        pump.segmentEnded = [&rec] { return rec.remaining == 0; };
    pump.placed = [slot, order] { lpdJobPlaced(slot, order); };
    // An LPD job printed straight away is described with the owner and
    // name its control file gives, unless its document described it
    // already; the server lists it under the interpreter's id from now on.
    // The id goes to the server first: describing it lets a listing run
    // (the description's lock), which must not find it described by the
    // interpreter and still received by the server, and list it twice.
    if (!framed)
        pump.started = [&rec, &pump, node] {
            if (pump.consumer != ConsumerInterpreter)
                return;
            lpdJobAtInterpreter(node, rodaGetJobId());
            describeDirectJob(rodaGetJobId(), rec.user, rec.job);
        };
    // A job lprm removed ends at the pump's next step, as at a Cancel: the
    // Cancel comes before the message received meanwhile (a consumer's
    // answer), which follows it.  A job whose end or cancel went to its
    // consumer already is left to end so.
    bool removed = false;
    std::optional<TaskMsg> after;
    auto toCancel = [&pump, &removed, node] {
        bool ending = pump.state == kEOJNotify || pump.state == kCancel || pump.state == kCancelNotify;
        return !removed && !ending && lpdJobRemoved(node);
    };
    if (!framed)
        pump.receive = [own, &removed, &after, toCancel, &pump, node](TaskMsg* m) {
            if (after) {
                *m = *after;
                after.reset();
                return int(kTaskMsgLength);
            }
            if (!toCancel()) {
                if (pump.steps.receive(own, m, WAIT_FOREVER) == ERROR)
                    return kPumpReceiveFailed;
                if (!toCancel())
                    return int(kTaskMsgLength);
                after = *m;
            }
            removed = true;
            // Without a consumer yet (the interpreter busy with another
            // job, say) the cancel ends the job here: nobody else had it.
            if (!pump.consumerQueue)
                lpdJobEndedUnbegun(node);
            *m = TaskMsg{};
            m->type = Cancel;
            return int(kTaskMsgLength);
        };
    TaskMsg first;
    first.type = NETSPX_CMD_NEW_JOB;
    msgQSend(own, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
    HandleJob(pump);
    lpdJobPlaced(slot, order); // when it ended without a consumer
    // The back channel writes its end mark before the connection closes.
    if (speak) {
        S_TaskMsgEndOfJob(speak, own);
        TaskMsg reply;
        while (msgQReceive(own, &reply, sizeof reply, WAIT_FOREVER) != ERROR && reply.type != NotifyEndOfJob) {
        }
    }
    TCPClose(rec, framed != 0);
    delete node;
    taskVarDelete(0, &hearTCPDMsg);
    taskVarDelete(0, &gCancelMsgQ);
    msgQDelete(own);
    if (turn)
        semGive(jobSem(queue));
    if (!framed)
        semGive(tcpConnectSem);
    if (gController.dataLed)
        gController.dataLed(0);
    if (gController.idle)
        gController.idle();
}
