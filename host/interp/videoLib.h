// The engine call layer: how the controller core and the engine's tasks
// reach the engine interface, the compression task, the job log, the
// system flags and the job-state lists.  Every engine call is for engine 0.
#pragma once

struct PageRecord;

int video_Language();
void video_Render(void* device, const PageRecord* page);     // a band to the compression task
// Where video_Render hands bands: compressRender unless another receiver is
// set (null sets compressRender again); the receiver frees the band buffer.
using VideoRenderSink = void (*)(const PageRecord* page);
void videoRenderSinkSet(VideoRenderSink sink);
int video_RenderDecompress(const PageRecord* page);          // a page straight to the print list
void video_RenderKeep(void* device, const PageRecord* page); // nothing
int video_SetExternalVar(const char* name, const char* value);
// With -1: the id of the job that was cancelled (or -1); otherwise 0.
int video_Cancel(int job);
int video_EOJ(void* device, int job);
int video_GetCurrentJobId();
int video_HasPagesToPrint();
int video_GetWarnings(int* list); // the count; list of at least 10
int video_GetPageCount();
int video_SetSleepTimer(int minutes);
int video_GetErrorLogNumErrors();
int video_GetErrorLog(int n, char* text, int* time, int* pageCount);

void videoLCDShowCopies(int done, int total); // nothing
void videoLCDShowtrayled(const char* tray);   // "STD", "OPT", "MF" or "OFF"
void videoSystemSetWarning(int on);
void videoSetPrinterBusy();
void videoSetPrinterIdle();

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

// The engine's page-by-page reports turned into job-level changes of the
// job-state lists: done 0 for each page that starts, 1 for each job that
// leaves the engine.  Each change is reported once.
void videoJobPrinting(int job, int done);
// Forgets the last jobs reported (a fresh start of the engine side).
void videoJobPrintingReset();
