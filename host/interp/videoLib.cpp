#include "host/interp/videoLib.h"

#include <cstdint>
#include <cstdio>

#include "host/service/jobis.h"
#include "host/system/sysStat.h"
#include "host/system/system.h"
#include "output/compress.h"
#include "output/q415.h"
#include "server/jobLog.h"

namespace {

constexpr int kEngine = 0;

// Written only by the engine's tasks.
int prevStartId = -1;
int prevEndId = -1;

void logNumber(int job, int event, int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", n);
    S_JobLogDoCommand(job, event, text);
}

} // namespace

int video_Language() { return VD_Language(kEngine); }
namespace {
VideoRenderSink renderSink = compressRender;
} // namespace

void videoRenderSinkSet(VideoRenderSink sink) { renderSink = sink ? sink : compressRender; }
void video_Render(void*, const PageRecord* page) { renderSink(page); }
int video_RenderDecompress(const PageRecord* page) { return VD_PrintPageDict(kEngine, page); }
void video_RenderKeep(void*, const PageRecord*) {}
int video_SetExternalVar(const char* name, const char* value) { return VD_PrinterSetExternalVar(kEngine, name, value); }

int video_Cancel(int job)
{
    int id = job;
    VD_Cancel(kEngine, &id);
    return job == -1 ? id : 0;
}

int video_EOJ(void*, int job) { return VD_EndOfJob(kEngine, &job); }
int video_GetCurrentJobId() { return VD_GetCurrentJobId(kEngine); }
int video_HasPagesToPrint() { return VD_HasPagesToPrint(kEngine); }
int video_GetWarnings(int* list) { return VD_GetWarnings(kEngine, list); }
int video_GetPageCount() { return VD_GetPageCount(kEngine); }
int video_SetSleepTimer(int minutes) { return VD_SetSleepTimer(kEngine, minutes); }
int video_GetErrorLogNumErrors() { return VD_GetNumberErrors(kEngine); }

int video_GetErrorLog(int n, char* text, int* time, int* pageCount)
{
    std::int32_t t = 0, pages = 0;
    int r = VD_GetErrorLog(kEngine, n, text, &t, &pages);
    if (time)
        *time = t;
    if (pageCount)
        *pageCount = pages;
    return r;
}

void videoLCDShowCopies(int, int) {}
void videoLCDShowtrayled(const char* tray) { sysStatusPaperTrayLED(tray); }
void videoSystemSetWarning(int on) { systemSetPrinterWarning(on); }
void videoSetPrinterBusy() { systemSetPrinterBusy(); }
void videoSetPrinterIdle() { systemSetPrinterIdle(); }

void videoLogColorPages(int job, int n) { logNumber(job, kJobLogColorPages, n); }
void videoLogBWPages(int job, int n) { logNumber(job, kJobLogBWPages, n); }
void videoLogNumCopies(int job, int n) { logNumber(job, kJobLogCopies, n); }
void videoLogPaperSize(int job, const char* text) { S_JobLogDoCommand(job, kJobLogPaperSize, text); }
void videoLogPrintTime(int job, int n) { logNumber(job, kJobLogPrintTime, n); }
void videoLogMedia(int job, const char* text) { S_JobLogDoCommand(job, kJobLogMedia, text); }
void videoLogDevice(int job, const char* text) { S_JobLogDoCommand(job, kJobLogDevice, text); }
void videoLogFinished(int job) { S_JobLogDoCommand(job, kJobLogFinished, ""); }
void videoLogAborted(int job) { S_JobLogDoCommand(job, kJobLogAborted, ""); }
void videoLogError(int job, const char* text) { S_JobLogDoCommand(job, kJobLogErrorText, text); }

void videoJobPrinting(int job, int done)
{
    if (!done) {
        if (job == prevStartId)
            return;
        if (prevStartId != -1 && prevStartId != prevEndId) {
            jobIsDonePrinting(prevStartId);
            prevEndId = prevStartId;
        }
        jobIsPrinting(job);
        prevStartId = job;
        return;
    }
    if (job == prevEndId)
        return;
    if (prevStartId == -1) {
        jobIsDonePrinting(job);
        prevEndId = job;
    } else if (job == prevStartId) {
        jobIsDonePrinting(job);
        prevEndId = job;
        prevStartId = -1;
    }
}

void videoJobPrintingReset()
{
    prevStartId = -1;
    prevEndId = -1;
}
