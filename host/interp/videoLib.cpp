/*
 * Passes video calls on to the engine and the compression task through a table of hooks, so
 * callers need not know whether either is there. A call whose hook is not set does nothing or
 * gives a fixed result, and the three compression requests answer the waiting queue themselves.
 * The log helpers all end in videoLogEvent. videoJobPrinting keeps track of which job prints and
 * turns repeated start and end reports into single changes in the job list.
 */
#include "host/interp/videoLib.h"

#include <cstdint>
#include <cstdio>

#include "host/service/jobis.h"
#include "host/service/jobLogEvents.h"
#include "host/service/messages.h"

namespace {

constexpr int kEngine = 0;

VideoHooks hooks;

// Written only by the engine's tasks.
int prevStartId = -1;
// The last job reported as ended, or -1; prevStartId is the job now printing, or -1 when none is.
int prevEndId = -1;

void logNumber(int job, int event, int n)
{
    // Enough for the longest 32-bit number, "-2147483648", which takes 11 characters and the
    // terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", n);
    videoLogEvent(job, event, text);
}

// Bands go to the compression task unless a receiver was set.
VideoRenderSink renderSink = nullptr;

} // namespace

void videoInstallHooks(const VideoHooks& installed) { hooks = installed; }

int video_Language() { return hooks.language ? hooks.language(kEngine) : 0; }

void videoRenderSinkSet(VideoRenderSink sink) { renderSink = sink; }

void video_Render(void*, const PageRecord* page)
{
    // A receiver set with videoRenderSinkSet goes before the hook; with neither, the band is
    // dropped.
    if (VideoRenderSink sink = renderSink ? renderSink : hooks.compressRender)
        sink(page);
}

int video_RenderDecompress(const PageRecord* page) { return hooks.printPageDict ? hooks.printPageDict(kEngine, page, 0) : -1; }
void video_RenderKeep(void*, const PageRecord*) {}

int video_SetExternalVar(const char* name, const char* value)
{
    return hooks.setExternalVar ? hooks.setExternalVar(kEngine, name, value) : 0;
}

int video_Cancel(int job)
{
    // The hook gets the address of a copy and may write to it. For job -1 the caller gets back
    // what the copy then holds, which is still -1 without a hook; for a job such as 7 the result
    // is 0.
    int id = job;
    if (hooks.cancel)
        hooks.cancel(kEngine, &id);
    return job == -1 ? id : 0;
}

int video_EOJ(void*, int job) { return hooks.endOfJob ? hooks.endOfJob(kEngine, &job) : 0; }
int video_RemoveJob(int job) { return hooks.removeJob ? hooks.removeJob(kEngine, job) : -1; }
int video_GetCurrentJobId() { return hooks.currentJobId ? hooks.currentJobId(kEngine) : -1; }
int video_HasPagesToPrint() { return hooks.hasPagesToPrint ? hooks.hasPagesToPrint(kEngine) : 0; }
int video_GetWarnings(int* list) { return hooks.warnings ? hooks.warnings(kEngine, list) : 0; }
int video_GetPageCount() { return hooks.pageCount ? hooks.pageCount(kEngine) : 0; }
int video_SetSleepTimer(int minutes) { return hooks.setSleepTimer ? hooks.setSleepTimer(kEngine, minutes) : 0; }
int video_GetErrorLogNumErrors() { return hooks.numberErrors ? hooks.numberErrors(kEngine) : 0; }

int video_GetErrorLog(int n, char* text, int* time, int* pageCount)
{
    // Start at 0, so the caller's time and page count are set even without a hook, when the result
    // is -1.
    std::int32_t t = 0, pages = 0;
    int r = hooks.errorLog ? hooks.errorLog(kEngine, n, text, &t, &pages) : -1;
    if (time)
        *time = t;
    if (pageCount)
        *pageCount = pages;
    return r;
}

// With no compression task installed the queue is answered at once, so no
// caller waits for ever.
void video_CompressNewJob(MsgQId queue)
{
    // The queue may be null, as in startJob, which passes 0 here and answers its sender itself.
    if (hooks.compressNewJob)
        hooks.compressNewJob(queue);
    else if (queue)
        S_TaskMsgNotifyNewJob(queue);
}

void video_CompressEndOfJob(MsgQId queue)
{
    if (hooks.compressEndOfJob)
        hooks.compressEndOfJob(queue);
    else if (queue)
        S_TaskMsgNotifyEndOfJob(queue);
}

void video_CompressCancel(int job, MsgQId queue)
{
    if (hooks.compressCancel)
        hooks.compressCancel(job, queue);
    else if (queue)
        S_TaskMsgNotifyCancel(queue);
}

void videoLCDShowCopies(int, int) {}

void videoLCDShowtrayled(const char* tray)
{
    if (hooks.trayLed)
        hooks.trayLed(tray);
}

void videoSystemSetWarning(int on)
{
    if (hooks.setWarning)
        hooks.setWarning(on);
}

void videoSetPrinterBusy()
{
    if (hooks.setBusy)
        hooks.setBusy();
}

void videoSetPrinterIdle()
{
    if (hooks.setIdle)
        hooks.setIdle();
}

void videoStatusEvents(const char* text)
{
    if (hooks.statusEvents)
        hooks.statusEvents(text);
}

void videoLogEvent(int job, int event, const char* text)
{
    if (hooks.jobLog)
        hooks.jobLog(job, event, text);
}

void videoLogColorPages(int job, int n) { logNumber(job, kJobLogColorPages, n); }
void videoLogBWPages(int job, int n) { logNumber(job, kJobLogBWPages, n); }
void videoLogNumCopies(int job, int n) { logNumber(job, kJobLogCopies, n); }
void videoLogPaperSize(int job, const char* text) { videoLogEvent(job, kJobLogPaperSize, text); }
void videoLogPrintTime(int job, int n) { logNumber(job, kJobLogPrintTime, n); }
void videoLogMedia(int job, const char* text) { videoLogEvent(job, kJobLogMedia, text); }
void videoLogDevice(int job, const char* text) { videoLogEvent(job, kJobLogDevice, text); }
void videoLogFinished(int job) { videoLogEvent(job, kJobLogFinished, ""); }
void videoLogAborted(int job) { videoLogEvent(job, kJobLogAborted, ""); }
void videoLogError(int job, const char* text) { videoLogEvent(job, kJobLogErrorText, text); }

// Say job 5 starts and then job 6: 5 is marked finishing and 6 printing. The end of 5 finds it
// still listed and closes it while 6 stays current; the end of 6 sets prevStartId back to -1.
void videoJobPrinting(int job, int done)
{
    if (!done) {
        // A repeated start of the job already printing changes nothing.
        if (job == prevStartId)
            return;
        // The job before has all its pages at the engine, but its last
        // sheets may still be on their way: it stays listed, finishing,
        // until the engine reports its end.
        if (prevStartId != -1 && prevStartId != prevEndId)
            jobIsFinishing(prevStartId);
        jobIsPrinting(job);
        prevStartId = job;
        return;
    }
    // A second end report for the same job is ignored, so jobIsDonePrinting is not called again
    // for it.
    if (job == prevEndId)
        return;
    // The job printing, any job while none is, and one listed otherwise
    // while another prints: one finishing, or one whose pages never reached
    // the engine (it must not stay listed waiting for ever).
    bool current = job == prevStartId;
    if (current || prevStartId == -1 || jobIsListed(job)) {
        jobIsDonePrinting(job);
        prevEndId = job;
        // Only the end of the current job clears this; the end of another must not hide the job
        // still printing.
        if (current)
            prevStartId = -1;
    }
}

// Forgets both jobs, so a later start or end with the same number is acted on and not taken for a
// repeat.
void videoJobPrintingReset()
{
    prevStartId = -1;
    prevEndId = -1;
}
