// The print engine's interface (engine 0 is the only engine): pages into
// the print list, job ends and cancels, print settings by name, and the
// engine's counters, warnings and error log.
//
// The engine's tasks (q415Main) answer these calls.  When they did not
// start, the engine prints nothing: a page is refused with a console line
// and its job gets an error in the job log, so that no job counts as printed
// without output; the other calls answer from the empty print list.
#pragma once

#include <cstdint>

struct PageRecord; // the host's page record, carried with every band

constexpr int kEngineWarningsMax = 10;

int VD_Language(int engine);
int VD_PrintPageDict(int engine, const PageRecord* page, int wait = 0);
int VD_PrinterSetExternalVar(int engine, const char* name, const char* value);
// job -1 cancels the current job; on return job holds the cancelled job.
int VD_Cancel(int engine, int* job);
int VD_EndOfJob(int engine, int* job);
// Removes the job's pages that wait in the print list: those the engine
// has not begun are retired as cancelled (their buffers freed, nothing of
// them printed) and the job's end is logged cancelled; a page of it sent
// later is refused.  A sheet the engine has begun still prints, and the
// run stops after it.  A job the interpreter still has whose pages have
// not reached the list (its page being compressed) is removed all the
// same: its pages are refused as they come.  -1 when no page of the job is
// in the list and none can come, else the number of its sheets that still
// come out.
int VD_RemoveJob(int engine, int job);
int VD_GetCurrentJobId(int engine);             // -1 none
int VD_HasPagesToPrint(int engine);
int VD_GetWarnings(int engine, int* list);      // the count; list of at least 10
int VD_GetPageCount(int engine);
int VD_SetSleepTimer(int engine, int minutes);
int VD_GetNumberErrors(int engine);
int VD_GetErrorLog(int engine, int n, char* text, std::int32_t* time, std::int32_t* pageCount); // 0 or -1
void VD_RegisterPageDone(void (*procedure)(int));
int VD_Disconnect(int engine, int reconnect);

// The paper-size code of a page of width x height points (4 letter, 1 A4,
// 12 legal, 9 B5, 0 none).
int lookupCode(float width, float height);
// The error a job gets for a page that finds the engine's tasks not
// running.
constexpr const char* kEngineNotRunningError = "%%[ PrinterError: print engine not running ]%%";
// The device's PPD file when the system dictionary names none.
constexpr const char* kQ415DefaultPpd = "/scsi0/q415/q415.ppd";

// ---- Another engine in place of the engine's tasks ---------------------------

// The calls the controller makes of the engine, for a program that runs
// without the engine's tasks (the tests).  While one is installed the
// calls above, but for the error log, the page-done procedure and the
// disconnect, go to it.
class PrintEngine {
public:
    virtual ~PrintEngine() = default;
    virtual int language() = 0;
    virtual int printPageDict(const PageRecord* page, int wait) = 0;
    virtual int setExternalVar(const char* name, const char* value) = 0;
    virtual int cancel(int* job) = 0;
    // VD_RemoveJob; an engine that cannot remove a job's pages answers -1.
    virtual int removeJob(int) { return -1; }
    virtual int endOfJob(int* job) = 0;
    virtual int currentJobId() = 0;
    virtual int hasPagesToPrint() = 0;
    virtual int warnings(int* list) = 0;
    virtual int pageCount() = 0;
    virtual int setSleepTimer(int minutes) = 0;
};
// Installs engine in place of the engine's tasks; null gives the calls back
// to them.
void engineInstall(PrintEngine* engine);
