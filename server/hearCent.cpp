/*
 * Takes jobs from the parallel port one at a time and runs the job pump for each on the listener's
 * own task. The listener makes its queue and sets up the port, then loops: wait for online, wait
 * for a job, take the queue's semaphore, pump, drain, close. The pump reads through
 * hearCentReadBuf, whose two end flags also tell the drain whether anything is left. The stop and
 * resume calls use the busy flag to decide whether the listener may be suspended.
 */
#include "server/hearCent.h"

#include <cstdio>
#include <cstring>

#include "board/centPort.h"
#include "host/service/dictLib.h"
#include "host/interp/rodaClient.h"
#include "host/service/messages.h"
#include "host/service/strings.h"
#include "host/service/sysKeys.h"
#include "server/hearTcp.h"
#include "server/jobPump.h"

MsgQId hearCENTDMsg = 0;

namespace {

bool gBusy = false;
bool gSuspended = false;
TaskId gListener = 0;
bool gEof = false;      // the port reported the job's end; the next read gives -1
bool gJobEnded = false; // the job was read to its end

// Queue 0 has its own semaphore; print (1) and hold (2) share the other one.
SemId jobSem(int queue) { return queue == 0 ? directConnectSem : queueConnectSem; }

// Reads what is left of a job nobody took, so that its rest is not taken
// for the next job.
void drainJob()
{
    char buffer[kPumpBlockSize];
    int eod = 0;
    // Tests gJobEnded because the reader clears gEof once it has given its -1; another port read
    // after that would eat into the next job.
    while (!gJobEnded && hearCentReadBuf(buffer, sizeof buffer, &eod) >= 0) {
    }
    gEof = false;
}

} // namespace

// Joins port reads until the buffer is full or the job ends. Asked for 4096 bytes, with the port
// giving 3000 and then 500 with its end flag, it returns 3500 and sets endOfDocument; the next
// call returns kPumpEndOfJob.
int hearCentReadBuf(char* buffer, int length, int* endOfDocument)
{
    if (gEof) {
        gEof = false;
        return kPumpEndOfJob;
    }
    int total = 0;
    while (total < length) {
        int n = length - total, eof = 0;
        if (centPort().read(buffer + total, &n, &eof) < 0 || n < 0) {
            n = 0;
            eof = 1; // a port that cannot be read has nothing more of the job
        }
        total += n;
        if (eof) {
            gEof = true;
            gJobEnded = true;
            *endOfDocument = 1;
            break;
        }
    }
    return total;
}

void hear_CENT_main(int queue)
{
    const HearController& controller = hearController();
    hearInitSemaphores(hearQueuedSlots());
    hearCENTDMsg = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    int timeout = 0;
    char ignore[kDictValueSize + 8] = {};
    if (!hearCENTDMsg || dictReadInt(SYSDICT, kSysKeyParallelTimeout, &timeout) != 0 ||
        dictRead(SYSDICT, kSysKeyIgnoreEof, ignore) != 0) {
        if (controller.ready)
            controller.ready();
        return;
    }
    if (taskVarAdd(0, &gCancelMsgQ) != OK || taskVarSet(0, &gCancelMsgQ, hearCENTDMsg) != OK ||
        centPort().initServer(timeout, std::strcmp(ignore, "Yes") == 0) < 0) {
        std::printf("<HEAR> the parallel port cannot be set up\n");
        if (controller.ready)
            controller.ready();
        return;
    }
    gListener = taskIdSelf();
    if (controller.ready)
        controller.ready();
    for (;;) {
        gBusy = false;
        hearWaitOnline();
        if (centPort().checkNextJob() < 0) {
            std::printf("<HEAR> Error: Failed to Accept Client Job.\n");
            return;
        }
        gBusy = true;
        gEof = gJobEnded = false;
        if (controller.busy)
            controller.busy();
        if (controller.dataLed)
            controller.dataLed(1);
        // Taken only once a job is there, so an idle port holds no turn.
        semTake(jobSem(queue), WAIT_FOREVER);
        JobPump pump;
        pump.protocol = pumpParallel();
        pump.ownQueue = hearCENTDMsg;
        pump.queue = queue;
        pump.read = hearCentReadBuf;
        TaskMsg first;
        first.type = NETSPX_CMD_NEW_JOB;
        // The pump takes its commands from this queue, so the first one is posted before it runs.
        msgQSend(hearCENTDMsg, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
        HandleJob(pump);
        drainJob();
        centPort().close();
        if (controller.idle)
            controller.idle();
        if (controller.dataLed)
            controller.dataLed(0);
        semGive(jobSem(queue));
        // Messages left over from this job would otherwise be read as the next job's.
        msgQFlush(hearCENTDMsg);
    }
}

void centronicsStopService()
{
    centPort().waitForEndOfJob();
    std::printf("Came out of waitForCentFinish!\n");
    taskDelay(50);
    // A listener still busy after the delay is not suspended, as it would keep its queue's
    // semaphore while stopped.
    if (!gBusy && gListener && !gSuspended) {
        taskSuspend(gListener);
        gSuspended = true;
    }
    centPort().offline();
}

void centronicsResumeService()
{
    if (gSuspended) {
        taskResume(gListener);
        gSuspended = false;
    }
    centPort().online();
}

bool hearCentBusy() { return gBusy; }

void hearCentReset()
{
    hearCENTDMsg = 0;
    gBusy = gSuspended = gEof = gJobEnded = false;
    gListener = 0;
}
