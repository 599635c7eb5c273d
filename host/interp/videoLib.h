// The engine call layer: how the controller core and the engine's tasks
// reach the engine interface, the compression task, the job log, the
// system flags and the job-state lists.  Every engine call is for engine 0.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

struct PageRecord;

// ---- What the layer reaches above it ---------------------------------------

// The engine interface, the compression task, the job log, the system flags
// and the network status live in the layers above; the controller's start-up
// installs them here (startupInstallHooks), and so do the tests that use
// them.  A part left unset is skipped: the engine answers as one with
// nothing to print that refuses pages (-1), the compression task's queues
// are answered at once and a band goes nowhere, and job-log events, flag
// changes and status texts are dropped.
struct VideoHooks {
    // The engine interface; the first argument is the engine.
    int (*language)(int engine) = nullptr;
    int (*printPageDict)(int engine, const PageRecord* page, int wait) = nullptr;
    int (*setExternalVar)(int engine, const char* name, const char* value) = nullptr;
    int (*cancel)(int engine, int* job) = nullptr;
    int (*removeJob)(int engine, int job) = nullptr;
    int (*endOfJob)(int engine, int* job) = nullptr;
    int (*currentJobId)(int engine) = nullptr;
    int (*hasPagesToPrint)(int engine) = nullptr;
    int (*warnings)(int engine, int* list) = nullptr;
    int (*pageCount)(int engine) = nullptr;
    int (*setSleepTimer)(int engine, int minutes) = nullptr;
    int (*numberErrors)(int engine) = nullptr;
    int (*errorLog)(int engine, int n, char* text, std::int32_t* time, std::int32_t* pageCount) = nullptr;
    // The compression task's senders.
    void (*compressNewJob)(MsgQId queue) = nullptr;
    void (*compressEndOfJob)(MsgQId queue) = nullptr;
    void (*compressCancel)(int job, MsgQId queue) = nullptr;
    void (*compressRender)(const PageRecord* page) = nullptr;
    // One event of a job's record in the job log.
    int (*jobLog)(int job, int event, const char* text) = nullptr;
    // The system flags and the paper tray's LED.
    void (*setWarning)(int on) = nullptr;
    void (*setBusy)() = nullptr;
    void (*setIdle)() = nullptr;
    void (*trayLed)(const char* tray) = nullptr;
    // The interpreter's line of the network status text.
    void (*statusEvents)(const char* text) = nullptr;
};
void videoInstallHooks(const VideoHooks& hooks);

// ---- The calls -------------------------------------------------------------

int video_Language();
void video_Render(void* device, const PageRecord* page);     // a band to the compression task
// Where video_Render hands bands: the compression task's unless another
// receiver is set (null sets the compression task's again); the receiver
// frees the band buffer.
using VideoRenderSink = void (*)(const PageRecord* page);
void videoRenderSinkSet(VideoRenderSink sink);
int video_RenderDecompress(const PageRecord* page);          // a page straight to the print list
void video_RenderKeep(void* device, const PageRecord* page); // nothing
int video_SetExternalVar(const char* name, const char* value);
// With -1: the id of the job that was cancelled (or -1); otherwise 0.
int video_Cancel(int job);
int video_EOJ(void* device, int job);
// Removes the job's pages waiting for the engine: -1 when the engine has
// nothing of it (or cannot remove its pages), else the number of its sheets
// that still come out: those the engine has begun and those printed whose
// files are not written yet (0: nothing more of it prints).
int video_RemoveJob(int job);
int video_GetCurrentJobId();
int video_HasPagesToPrint();
int video_GetWarnings(int* list); // the count; list of at least 10
int video_GetPageCount();
int video_SetSleepTimer(int minutes);
int video_GetErrorLogNumErrors();
int video_GetErrorLog(int n, char* text, int* time, int* pageCount);

// The interpreter's job loop and the compression task: a queue given gets
// the task's notification (0: none).
void video_CompressNewJob(MsgQId queue);
void video_CompressEndOfJob(MsgQId queue);
void video_CompressCancel(int job, MsgQId queue);

void videoLCDShowCopies(int done, int total); // nothing
void videoLCDShowtrayled(const char* tray);   // "STD", "OPT", "MF" or "OFF"
void videoSystemSetWarning(int on);
void videoSetPrinterBusy();
void videoSetPrinterIdle();
// The interpreter's status as network clients read it.
void videoStatusEvents(const char* text);

void videoLogColorPages(int job, int n);
void videoLogBWPages(int job, int n);
void videoLogNumCopies(int job, int n);
void videoLogPaperSize(int job, const char* text);
void videoLogPrintTime(int job, int n);
void videoLogMedia(int job, const char* text);
void videoLogDevice(int job, const char* text);
void videoLogFinished(int job);
void videoLogAborted(int job);
// The job failed: text is its error, kept in its job-log record.
void videoLogError(int job, const char* text);
// Any other event of a job (host/service/jobLogEvents.h).
void videoLogEvent(int job, int event, const char* text);

// The engine's page-by-page reports turned into job-level changes of the
// job-state lists: done 0 for each page that starts, 1 for each job that
// leaves the engine.  Each change is reported once.  A job whose end is not
// reported yet when the next job starts printing stays listed as finishing
// until it is: the engine reports a job's end once its pages are whole.
// The end of a job listed while another prints (one without pages) takes it
// off the lists at once; the end of a job not listed is ignored.
void videoJobPrinting(int job, int done);
// Forgets the last jobs reported (a fresh start of the engine side).
void videoJobPrintingReset();
