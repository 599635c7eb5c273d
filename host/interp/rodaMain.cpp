/*
 * Runs the interpreter task. RODAMain sets the interpreter up, prints the start page, then
 * receives messages one by one and gives them to handle, which moves a single Job through its loop
 * states. startJob opens a job, feedBuffer shows each data block to the title filter and then to
 * the interpreter, endDocument changes from one document to the next, and endJob logs the job and
 * answers its task. Job id, title, user, error text and page count are kept in the base dictionary
 * meanwhile, so logging has to come before BaseDictReset.
 */
#include "host/interp/rodaMain.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/interp/config.h"
#include "host/interp/panelCalls.h"
#include "host/interp/printer.h"
#include "host/interp/rodaClient.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/interp/titleFilter.h"
#include "host/interp/videoLib.h"
#include "interp/os/osLayer.h"
#include "host/service/bufferLib.h"
#include "host/service/dictLib.h"
#include "host/service/jobLogEvents.h"
#include "host/service/jobis.h"
#include "host/service/messages.h"
#include "host/service/misc.h"
#include "host/service/rodaResource.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/strings.h"
#include "host/service/sysKeys.h"
#include "host/service/taskReady.h"
#include "platform/ios.h"
#include "platform/kernel.h"

int coverPageFlag = 0;

namespace {

constexpr const char* kCoverPage = "/scsi0/pspages/coverpage.ps";
constexpr const char* kStartPage = "/scsi0/pspages/startpage.ps";
constexpr int kFileBlock = 4096;

TitleDSCFilter* dscFilter = nullptr;

void debugPrint(const char* text) { rodaDebugf(1, "%s", text); }

// Fatal: the task reports and suspends itself.
void stopTask(const char* text)
{
    debugPrint(text);
    // Flushed first, because a suspended task can no longer write out what is still buffered.
    std::fflush(stdout);
    taskSuspend(0);
}

void dropFilter()
{
    if (dscFilter)
        DestroyTitleDSCFilter(dscFilter);
    // The null makes a second call harmless: endDocument and endJob both drop the filter, and a
    // failed job gets no new one in between.
    dscFilter = nullptr;
}

void logText(int event, const char* text) { videoLogEvent(rodaGetJobId(), event, text); }

void logNumber(int event, long n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", n);
    logText(event, text);
}

void reportProcessing()
{
    ReportStatus(GetStringforIndex(kStatusProcessing), GetRegularStringforIndex(kRegularProcessing));
    ReportBytes(0);
}

// Idle accepts NewJob, Reading accepts ReadData, and BetweenDocuments accepts SendBreak (back to
// Reading) or EndOfJob (to Idle). A ReadData without a buffer leads from Reading to
// BetweenDocuments.
enum class LoopState { Idle, Reading, BetweenDocuments };

struct Job {
    LoopState state = LoopState::Idle;
    std::int32_t result = 0;
    MsgQId endNotify = 0;
    MsgQId taskQueue = 0; // its task's, from its NewJob
    JobKind kind = JobKind(0);
    int queueJob = -1;
    unsigned long bytes = 0;
    // Keeps Printer_LastMediaType to one call per job: at the first SendBreak, or in endJob when
    // there was none.
    bool sendBreakSeen = false;
    // Set between documents and acted on at the next data block, so the last document's title and
    // user are still in the dictionary for the log when no more data comes.
    bool titleReset = false;
    bool failed = false; // the job server failed during this job
};

// The job server failed: the console says so, the job is marked failed (what
// it still sends is dropped, its end comes the normal way) and the
// interpreter is started afresh for the next job.  Only a failed restart
// leaves the result non-zero.
// A restart that failed leaves the interpreter down: each job after it
// tries the restart again and, while it fails, ends with that error, its
// client answered and its log entry made, rather than waiting unheard.
bool interpreterDown = false;

void restartInterpreter()
{
    interpreterDown = RODA_Restart() != kRODAOk;
    if (interpreterDown)
        std::printf("RODA: the interpreter could not be restarted.\n");
}

void serverFailed(Job& job)
{
    std::printf("RODA: the interpreter failed and is restarted.\n");
    BaseDictWriteError("the interpreter failed; the job was ended");
    job.failed = true;
    // Put back to kRODAOk whatever the restart gives, since RODAMain stops the task on another
    // value; job.failed carries the failure from here on.
    job.result = kRODAOk;
    restartInterpreter();
}

// Takes the queue of the job's task from m.a, the output queue from m.b and the job word from m.c.
// The job id is written before the start-time entry and jobIsRipping, which need it, and the
// sender is answered last.
void startJob(Job& job, const TaskMsg& m)
{
    std::printf("RODA New Job message rcvd\n");
    MsgQId newNotify = msgQueue(m.a);
    rodaJobBegins(newNotify);
    job.taskQueue = newNotify;
    RODA_Output_msgQ = msgQueue(m.b);
    BaseDictWriteJobId(S_GetNewJobIdFor(newNotify));
    job.kind = jobWordKind(m.c);
    job.queueJob = job.kind == JobDespooler ? jobWordNumber(m.c) : -1;
    logNumber(kJobLogStartTime, long(std::time(nullptr)));
    jobIsRipping(rodaGetJobId(), job.queueJob);
    JobTimerReset();
    JobTimerStart();
    job.sendBreakSeen = false;
    job.failed = false;
    if (interpreterDown)
        restartInterpreter();
    if (interpreterDown) {
        BaseDictWriteError("the interpreter cannot be started; the job was ended");
        job.failed = true;
    }
    // A failed job opens no file here, and endDocument and endJob skip their interpreter calls for
    // it. This call and endJob pass 1, while a change of document within the job passes 0.
    job.result = job.failed ? kRODAOk : RODA_BeginOfFile(1);
    job.bytes = 0;
    ReportTitle("");
    ReportUser("");
    reportProcessing();
    job.state = LoopState::Reading;
    dscFilter = CreateTitleDSCFilter(ReportTitle, ReportUser, 0);
    video_CompressNewJob(0);
    Printer_JobStart();
    if (newNotify)
        S_TaskMsgNotifyNewJob(newNotify);
}

// Gives the buffer back to the pool on both paths, also for a failed job. On the normal path that
// waits until RODA_Execute has returned, as the interpreter reads from the buffer.
void feedBuffer(Job& job, const char* buffer, std::int32_t length)
{
    if (job.failed) {
        S_SetBufferEmpty(rodaBufferPool, buffer);
        return;
    }
    if (job.titleReset) {
        ReportTitle("");
        ReportUser("");
        job.titleReset = false;
    }
    job.bytes += static_cast<unsigned long>(length);
    ReportBytes(long(job.bytes));
    if (RODA_DumpPS) {
        std::fprintf(stderr, "-----Incoming PostScript-------\n");
        std::fwrite(buffer, 1, std::size_t(length), stderr);
        std::fprintf(stderr, "-------------------------------\n");
    }
    if (dscFilter)
        FilterTitleDSC(dscFilter, buffer, length);
    job.result = RODA_Execute(buffer, length);
    if (job.result != kRODAOk)
        serverFailed(job);
    S_SetBufferEmpty(rodaBufferPool, buffer);
}

// Ends one document and begins the next inside the same job. The state goes to Reading before the
// failure test, so a failed job still takes in and drops the rest of its data.
void endDocument(Job& job)
{
    debugPrint("RODA: SendBreak received.\n");
    dropFilter();
    if (!job.sendBreakSeen)
        Printer_LastMediaType();
    job.sendBreakSeen = true;
    job.state = LoopState::Reading;
    if (job.failed)
        return;
    job.result = RODA_EndOfFile(0);
    if (job.result != kRODAOk) {
        serverFailed(job);
        return;
    }
    rodaWriteData(nullptr, 0);
    job.result = RODA_BeginOfFile(0);
    job.titleReset = true;
    // A filter stops looking once its header is over, so the next document needs a new one.
    dscFilter = CreateTitleDSCFilter(ReportTitle, ReportUser, 0);
}

// The order matters: the interpreter is ended, the log written and the cover page run before the
// queue is flushed and the dictionary reset. BaseDictReset sets the job id to -1, so
// jobIsDoneRipping has to come earlier.
void endJob(Job& job, const TaskMsg& m)
{
    job.endNotify = msgQueue(m.a);
    dropFilter();
    if (!job.sendBreakSeen)
        Printer_LastMediaType();
    if (!job.failed) {
        job.result = RODA_EndOfFile(1);
        if (job.result != kRODAOk)
            serverFailed(job);
    }
    // Decided before the log, which records the answer, and before BaseDictReset, which puts the
    // page count tested here back to 0.
    bool cover = !job.failed && JobPages() > 0 && !rodaIsCancelled() && job.kind != JobPrintFile && coverPageFlag;
    // Written before the cover page runs, because ExecuteFile ends with ReportStatusIdle, which
    // empties title and user in the dictionary.
    JobLogReport(cover ? 1 : 0, job.bytes, JobTimerStop());
    job.bytes = 0;
    if (cover) {
        char title[kPageTextSize];
        getCoverPageTitle(title, sizeof title);
        job.result = ExecuteFile(kCoverPage, title, nullptr, 0);
        if (job.result != kRODAOk)
            serverFailed(job);
    }
    rodaWriteData(nullptr, 0);
    jobIsDoneRipping(rodaGetJobId());
    rodaCompressEndOfJob();
    Printer_FinalizeJobLog();
    // Whatever was still queued for this job goes; a Cancel among it is kept
    // and answered, and the job counts as cancelled.
    S_BufferFlush(rodaBufferPool);
    msgQFlush(rodaMsgQ);
    rodaTakeCancels();
    BaseDictReset();
    ReportStatusIdle();
    if (rodaIsCancelled()) {
        rodaNotifyCancel();
        // A cancel that named no queue (or another task's) leaves the job's
        // own task to be answered all the same.
        MsgQId own = job.endNotify ? job.endNotify : job.taskQueue;
        // The task is not told twice when rodaNotifyCancel has already answered it.
        if (own && !rodaAnsweredJob(own)) {
            S_TaskMsgNotifyCancel(own);
            rodaJobAnswered(own);
        }
    } else if (job.endNotify) {
        S_TaskMsgNotifyEndOfJob(job.endNotify);
        rodaJobAnswered(job.endNotify);
    }
    // Cleared only after the tests above; left set, it would make RODAMain turn the next message
    // into another EndOfJob.
    rodaResetCancelFlag();
    job.state = LoopState::Idle;
}

// One message through the loop's state table.
void handle(Job& job, const TaskMsg& m)
{
    switch (job.state) {
    case LoopState::Idle:
        if (m.type == NewJob)
            startJob(job, m);
        else
            std::printf("RODANEWJOB UNKNOWN MSG %d\n", int(m.type));
        break;
    case LoopState::Reading:
        if (m.type != ReadData) {
            std::printf("RODARDDATA UNKNOWN MSG %d\n", int(m.type));
        } else if (!m.b) {
            job.state = LoopState::BetweenDocuments;
        } else {
            const char* buffer = reinterpret_cast<const char*>(m.b);
            // A length of zero or less leaves nothing to run, but the buffer still has to go back
            // to the pool.
            if (m.c > 0)
                feedBuffer(job, buffer, m.c);
            else
                S_SetBufferEmpty(rodaBufferPool, buffer);
        }
        break;
    case LoopState::BetweenDocuments:
        if (m.type == SendBreak)
            endDocument(job);
        else if (m.type == EndOfJob)
            endJob(job, m);
        else
            std::printf("RODAEOJ UNKNOWN MSG %d\n", int(m.type));
        break;
    }
}

} // namespace

int JobPages() { return BaseDictReadPageNumber(); }

void ReportTitle(const char* text)
{
    lcd_showripdoc(text);
    BaseDictWriteDoc(text);
}

void ReportUser(const char* text)
{
    lcd_showripuser(text);
    BaseDictWriteUser(text);
}

// These two change the panel only, so a file run inside a job does not write its own title and
// user into the dictionary.
void ReportTitleNoDict(const char* text) { lcd_showripdoc(text); }
void ReportUserNoDict(const char* text) { lcd_showripuser(text); }

void ReportStatus(const char* lcdText, const char* netText)
{
    lcd_showripstatus(lcdText);
    videoStatusEvents(netText);
}

void ReportBytes(long n) { lcd_showripbytes(int(n)); }

void ReportStatusIdle()
{
    ReportTitle("");
    ReportUser("");
    ReportStatus(GetStringforIndex(kStatusIdle), GetRegularStringforIndex(kRegularIdle));
    ReportBytes(0);
}

void JobLogReport(int coverPage, unsigned long bytes, long ripSeconds)
{
    char text[kPageTextSize];
    logNumber(kJobLogRipSeconds, ripSeconds);
    text[0] = '\0';
    BaseDictReadDoc(text);
    logText(kJobLogDocument, text);
    text[0] = '\0';
    BaseDictReadUser(text);
    logText(kJobLogUser, text);
    for (int which : {1, 2}) {
        char custom[kDictValueSize] = {};
        BaseDictReadORVCustom(which, custom);
        logText(which == 1 ? kJobLogCustom1 : kJobLogCustom2, custom);
    }
    char number[32];
    std::snprintf(number, sizeof number, "%lu", bytes);
    logText(kJobLogByteCount, number);
    std::snprintf(number, sizeof number, "%d", coverPage);
    logText(kJobLogCoverPage, number);
    text[0] = '\0';
    BaseDictReadError(text);
    for (char* p = text; *p; ++p)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    logText(kJobLogErrorText, text);
}

void RODA_CheckCoverPageFlag()
{
    char value[kDictValueSize] = {};
    // Just the first character counts: "yes", "Y" and "y1" give 1, while "on", an empty value or a
    // failed read gives 0.
    coverPageFlag = dictRead(SYSDICT, kSysKeyCoverPage, value) == 0 && (value[0] == 'y' || value[0] == 'Y') ? 1 : 0;
}

void getCoverPageTitle(char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "%s", GetStringforIndex(kStatusCoverPage));
}

// Feeds the file in blocks: with full reads, 10000 bytes go in as 4096, 4096 and 1808, and the
// next read gives 0 and ends the loop. With asJob it also does the timer, log and dictionary work
// of a job.
std::int32_t ExecuteFile(const char* path, const char* title, const char* user, int asJob)
{
    debugPrint("RODA: ExecuteFile\n");
    int fd = os_open(path, ios::RDONLY, 0);
    if (fd < 0) {
        std::printf("RODA: ExecuteFile could not open:%s\n", path);
        return 0;
    }
    if (asJob) {
        video_CompressNewJob(0);
        JobTimerReset();
        Printer_JobStart();
        logNumber(kJobLogStartTime, JobTimerStart());
        jobIsRipping(rodaGetJobId(), -1);
    }
    std::int32_t result = RODA_BeginOfFile(1);
    if (result != kRODAOk) {
        os_close(fd);
        return result;
    }
    if (asJob) {
        if (title)
            ReportTitle(title);
        if (user)
            ReportUser(user);
    } else {
        if (title)
            ReportTitleNoDict(title);
        if (user)
            ReportUserNoDict(user);
    }
    reportProcessing();
    // Static to keep the block off the task's stack; calls share it, so two must not run at once.
    static char block[kFileBlock];
    unsigned long bytes = 0;
    bool error = false;
    for (;;) {
        int n = os_read(fd, block, kFileBlock);
        if (n <= 0) {
            error = n < 0;
            break;
        }
        bytes += static_cast<unsigned long>(n);
        ReportBytes(long(bytes));
        result = RODA_Execute(block, n);
        if (result != kRODAOk) {
            error = true;
            break;
        }
        // A cancel leaves error false, so RODA_EndOfFile still ends the file for the interpreter;
        // after a read or interpreter error that call is skipped.
        if (rodaIsCancelled() || rodaCheckCancel()) {
            rodaSetCancelFlag();
            std::printf("ExecuteFile was canceled.\n");
            break;
        }
    }
    os_close(fd);
    if (!error)
        result = RODA_EndOfFile(1);
    if (asJob) {
        JobLogReport(0, bytes, JobTimerStop());
        jobIsDoneRipping(rodaGetJobId());
        rodaCompressEndOfJob();
        Printer_FinalizeJobLog();
        BaseDictReset();
    }
    ReportStatusIdle();
    return result;
}

std::int32_t PrintStartPage()
{
    char value[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyStartPage, value) != 0 || std::strcmp(value, "Yes") != 0)
        return 0;
    debugPrint("RODA: PrintStartPage\n");
    // The start page runs under job id 0, since -1 stands for no job.
    BaseDictWriteJobId(0);
    return ExecuteFile(kStartPage, GetRegularStringforIndex(kRegularStartPageTitle),
                       GetRegularStringforIndex(kRegularController), 1);
}

// The start-up waits for bootContSetup, so it is called after the start page, and in the failure
// branches before stopTask, because nothing behind stopTask runs until the task is resumed.
void RODAMain()
{
    zuvuDudaravuvo();
    RODA_Init();
    Job job;
    bool exit = false;
    if (RODA_SetPrinter(MorvoConfig_GetDefPrinterName()) != kRODAOk) {
        debugPrint("RODA: SetPrinter result != rodaOK.  Exiting.\n");
        rodaStartFailed("the interpreter could not be set up for the printer", "no interpreter");
        // The start-up waits for this task: it goes on without the interpreter.
        bootContSetup();
        stopTask("");
        exit = true;
    }
    if (!exit) {
        RODA_CheckCoverPageFlag();
        UpdateFsetupFile();
        if (PrintStartPage() != kRODAOk) {
            std::printf("RODA: the start page failed.\n");
            bootContSetup();
            stopTask("");
        }
        BaseDictReset();
        ReportStatusIdle();
        ACSFrameMode();
        bootContSetup();
    }
    while (!exit) {
        TaskMsg m;
        if (msgQReceive(rodaMsgQ, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            stopTask("RODA:Receive message failed\n");
            continue;
        }
        // A cancel replaces the received message with an empty EndOfJob and forces the state that
        // accepts it. Its m.a is 0, so endJob has no endNotify and falls back on job.taskQueue for
        // the answer.
        if (rodaIsCancelled() || rodaCheckCancel()) {
            rodaSetCancelFlag();
            job.state = LoopState::BetweenDocuments;
            m = TaskMsg{};
            m.type = EndOfJob;
        }
        handle(job, m);
        // serverFailed puts the failures it handles back to kRODAOk, so what is caught here is a
        // bad result of RODA_BeginOfFile in startJob or endDocument.
        if (job.result != kRODAOk) {
            stopTask("RODA: roda_result != rodaOK.  Exiting.\n");
            exit = true;
        }
    }
    dropFilter();
    RODA_Finalize();
    debugPrint("RODA: Finished\n");
}
