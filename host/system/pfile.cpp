/*
 * Feeds queued files to the interpreter as jobs, one at a time. Callers check a file and put a
 * request on pfileMsgQ; pfileMain takes it once the system is online and runs it through
 * pfileHandleJob. There a small state machine advances on messages: steps the task posts to
 * itself, and the interpreter's answers and cancels arriving on PRINTFILEDMsg. Waiting for the
 * interpreter or a buffer is done by posting the same step again, so a cancel can get in between
 * two tries.
 */
#include "host/system/pfile.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/interp/rodaClient.h"
#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "host/service/misc.h"
#include "host/service/rodaResource.h"
#include "host/system/system.h"
#include "platform/ios.h"

MsgQId pfileMsgQ = 0;
MsgQId PRINTFILEDMsg = 0;

namespace {

// Guards requests, which the calling tasks append to and the console may read or clear meanwhile.
std::mutex requestsMutex;
std::vector<PrintFileRequest> requests;

constexpr int kBlock = kPoolBufferSize;

// The task's steps, beside its own queue (see OwnSteps): a step never
// waits for room in the queue, which the front panel's and the query
// server's cancels may fill while a step waits.
OwnSteps steps;

void post(std::int32_t type) { steps.post(type); }

void receiveError()
{
    std::printf("PFILEMSGQRCV error\n");
    kernelFatal("pfile: receive failed");
}

// One job's progress. State 0 waits for NewJob, 1 tries to get the interpreter, 2 waits for its
// NotifyNewJob, 3 sends blocks, 6 sends the end of the job, 7 waits for NotifyEndOfJob and 9 for
// NotifyCancel.
struct PfileJob {
    int state = 0;
    int fd = -1;
    MsgQId roda = 0;
    BufferPool* pool = nullptr;
    const char* header = nullptr;
    int headerLength = 0;
    bool headerSent = false;
    // True from a successful rodaGetResource until finish; it decides whether a cancel has to go
    // through the interpreter and whether there is a resource to free.
    bool owner = false;
    bool done = false;
};

// A file there to be printed: a folder or a name of nothing is reported.
bool printableFile(const char* path)
{
    ios::Stat st;
    if (ios::stat(path, &st) != OK) {
        std::printf("File %s does not exist\n", path);
        return false;
    }
    if ((st.mode & ios::S_IFMT_) == ios::S_IFDIR_) {
        std::printf("%s is a folder, not a file to print\n", path);
        return false;
    }
    return true;
}

// Clears owner and fd as it releases them, so a second call frees nothing twice; done ends the
// loop in pfileHandleJob.
void finish(PfileJob& job)
{
    if (job.owner)
        rodaFreeResource();
    job.owner = false;
    if (job.fd >= 0)
        ios::close(job.fd);
    job.fd = -1;
    job.done = true;
}

// Sends one block: the header first when there is one, then the file.  At
// the end of the file, the end of data, a break, the end of data again and
// the end of the job.
void sendBlock(PfileJob& job, bool pause)
{
    char* buffer = S_GetBuffer(job.pool);
    // No buffer is free: the same step is tried again after two ticks. headerSent is still
    // unchanged, so a header that was due goes with the next try.
    if (!buffer) {
        taskDelay(2);
        post(PRINTFILEGetRODABuf);
        job.state = 3;
        return;
    }
    int n;
    if (!job.headerSent && job.headerLength > 0) {
        std::memcpy(buffer, job.header, std::size_t(job.headerLength));
        n = job.headerLength;
    } else {
        n = ios::read(job.fd, buffer, kBlock);
    }
    // Set after the first block even when there was no header; from here on the data comes from
    // the file.
    job.headerSent = true;
    if (n > 0) {
        S_SetBufferFull(job.pool, buffer);
        S_TaskMsgReadData(job.roda, buffer, n);
        if (pause)
            taskDelay(2);
        post(PRINTFILEGetRODABuf);
        job.state = 3;
        return;
    }
    S_TaskMsgReadData(job.roda, nullptr, 0);
    S_TaskMsgSendBreak(job.roda);
    S_TaskMsgReadData(job.roda, nullptr, 0);
    post(PRINTFILEEndOfJob);
    job.state = 6;
}

void step(PfileJob& job, const TaskMsg& m, const char* path)
{
    // A cancel is looked at before the state, whatever step the job is in. In state 9 one is
    // already under way, and a second is not passed on.
    if (m.type == Cancel && job.state != 8 && job.state != 9) {
        if (!job.owner) {
            // Not yet at the interpreter: nothing to stop there.
            finish(job);
            return;
        }
        S_TaskMsgCancel(job.roda, PRINTFILEDMsg);
        job.state = 9;
        return;
    }
    switch (job.state) {
    case 0:
        if (m.type != NewJob)
            return;
        // What was a file when it was queued may have become a folder.
        job.fd = printableFile(path) ? ios::open(path, ios::RDONLY, 0) : -1;
        if (job.fd < 0) {
            std::printf("Counld not open file %s\n", path);
            finish(job);
            return;
        }
        post(PRINTFILEGetRODA);
        job.state = 1;
        return;
    case 1:
        if (m.type != PRINTFILEGetRODA)
            return;
        // The interpreter may be busy with another job: try again every 10 ticks.
        if (rodaGetResource(&job.roda, &job.pool) == 0) {
            job.owner = true;
            S_TaskMsgNewJob(job.roda, PRINTFILEDMsg, 0, jobWord(JobPrintFile, 0));
            job.state = 2;
        } else {
            taskDelay(10);
            post(PRINTFILEGetRODA);
        }
        return;
    case 2:
        // Data starts once the interpreter has accepted the job; the first block goes without the
        // pause that the later ones get.
        if (m.type == NotifyNewJob)
            sendBlock(job, false);
        return;
    case 3:
        if (m.type == PRINTFILEGetRODABuf)
            sendBlock(job, true);
        return;
    case 6:
        if (m.type == PRINTFILEEndOfJob) {
            S_TaskMsgEndOfJob(job.roda, PRINTFILEDMsg);
            job.state = 7;
        }
        return;
    case 7:
        if (m.type == NotifyEndOfJob)
            finish(job);
        return;
    case 9:
        // The interpreter is kept until it confirms the cancel, and is freed in finish.
        if (m.type == NotifyCancel)
            finish(job);
        return;
    default:
        return;
    }
}

} // namespace

int printPSFileWHeader(const char* path, const char* header, int headerLength)
{
    if (!header || headerLength < 0)
        headerLength = 0;
    // 127 characters and the terminating NUL just fill msg.path, which makes the strcpy below fit.
    if (!path || std::strlen(path) > static_cast<std::size_t>(kPrintFilePathMax)) {
        std::printf("File name too long to print\n");
        return -1;
    }
    if (headerLength > kPrintFileHeaderMax) {
        std::printf("Header of %s too long to print\n", path);
        return -1;
    }
    if (!printableFile(path))
        return -1;
    PrintFileRequestMsg msg;
    std::strcpy(msg.path, path);
    if (headerLength > 0)
        std::memcpy(msg.header, header, std::size_t(headerLength));
    msg.headerLength = headerLength;
    {
        // Listed before it is sent, so a request that still waits for room in the queue already
        // shows in printFileRequests.
        std::lock_guard<std::mutex> lk(requestsMutex);
        requests.push_back({path, std::string(msg.header, static_cast<std::size_t>(headerLength))});
    }
    if (pfileMsgQ && msgQSend(pfileMsgQ, &msg, sizeof msg, WAIT_FOREVER, MSG_PRI_NORMAL) == ERROR)
        kernelFatal("printPSFile: queueing failed");
    return 0;
}

int printPSFile(const char* path)
{
    return printPSFileWHeader(path, nullptr, 0);
}

int PRINTFILEInit()
{
    if (!(PRINTFILEDMsg = msgQCreate(kPrintFileQueueLength, kTaskMsgLength, MSG_Q_FIFO)))
        return -1;
    if (!(pfileMsgQ = msgQCreate(kPrintFileQueueLength, sizeof(PrintFileRequestMsg), MSG_Q_FIFO)))
        return -1;
    return 0;
}

void PRINTFILEEnd()
{
    // The ids go back to 0, so a second call deletes nothing and printPSFileWHeader no longer
    // sends.
    for (MsgQId* q : {&pfileMsgQ, &PRINTFILEDMsg}) {
        if (*q)
            msgQDelete(*q);
        *q = 0;
    }
}

// Expects NewJob to be posted already, as pfileMain does; state 0 waits for it.
void pfileHandleJob(const char* path, const char* header, int headerLength)
{
    PfileJob job;
    job.header = header;
    job.headerLength = headerLength;
    while (!job.done) {
        TaskMsg m;
        if (steps.receive(PRINTFILEDMsg, &m, WAIT_FOREVER) == ERROR) {
            receiveError();
            continue;
        }
        step(job, m, path);
    }
    // What came for the job after its end (a late cancel) is not the next
    // job's, nor are the steps it left.
    TaskMsg m;
    while (steps.take(PRINTFILEDMsg, &m)) {
    }
}

void pfileMain()
{
    if (PRINTFILEInit() != 0 || taskVarAdd(0, &gCancelMsgQ) != OK) {
        kernelFatal("pfile: start failed");
        return;
    }
    // taskVarAdd gives this task its own value of gCancelMsgQ, so setting it here leaves other
    // tasks' values alone.
    gCancelMsgQ = static_cast<std::intptr_t>(PRINTFILEDMsg);
    for (;;) {
        // Taken and given straight back: the task waits here until the system is online and leaves
        // the semaphore for others that wait on it.
        semTake(onlineSem, WAIT_FOREVER);
        semGive(onlineSem);
        PrintFileRequestMsg request;
        if (msgQReceive(pfileMsgQ, &request, sizeof request, WAIT_FOREVER) == ERROR) {
            receiveError();
            continue;
        }
        // The request is bounded again on arrival: the path gets a terminator at its last byte,
        // and a length outside 0 to 256 means no header.
        request.path[kPrintFilePathMax] = '\0';
        int headerLength = request.headerLength;
        if (headerLength < 0 || headerLength > kPrintFileHeaderMax)
            headerLength = 0;
        systemSetPrinterBusy();
        post(NewJob);
        pfileHandleJob(request.path, request.header, headerLength);
        systemSetPrinterIdle();
    }
}

std::vector<PrintFileRequest> printFileRequests()
{
    std::lock_guard<std::mutex> lk(requestsMutex);
    return requests;
}

void printFileRequestsClear()
{
    std::lock_guard<std::mutex> lk(requestsMutex);
    requests.clear();
}
