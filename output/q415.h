// The print engine's interface (engine 0 is the only engine): pages into
// the print list, job ends and cancels, print settings by name, and the
// engine's counters, warnings and error log.
//
// Until the engine is started (q415Main) the calls go to a stand-in that
// answers at once: pages are recorded, not printed; the current job, the
// warnings and the page count are whatever the stand-in's settings say
// (tests set them); a job's end is reported to the job-state lists at once,
// as the engine does for a job with no page queued.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PageRecord; // the host's page record, carried with every band

constexpr int kEngineWarningsMax = 10;

int VD_Language(int engine);
int VD_PrintPageDict(int engine, const PageRecord* page, int wait = 0);
int VD_PrinterSetExternalVar(int engine, const char* name, const char* value);
// job -1 cancels the current job; on return job holds the cancelled job.
int VD_Cancel(int engine, int* job);
int VD_EndOfJob(int engine, int* job);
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
// The device's PPD file when the system dictionary names none.
constexpr const char* kQ415DefaultPpd = "/scsi0/q415/q415.ppd";

// ---- The stand-in's settings and record ------------------------------------

struct EngineStandIn {
    int currentJob = -1;
    std::vector<int> warnings; // status-string numbers, at most 10 reported
    int pageCount = 0;
    int sleepMinutes = 0;
    std::vector<const PageRecord*> pages;           // VD_PrintPageDict, in order
    std::vector<int> cancels;                       // the job asked for, each VD_Cancel
    std::vector<int> endsOfJob;                     // VD_EndOfJob
    std::vector<std::pair<std::string, std::string>> externalVars;
};
// Forgets everything: no job, no warnings, count 0, nothing recorded.
void engineStandInReset();
void engineStandInSetCurrentJob(int job);
void engineStandInSetWarnings(const std::vector<int>& warnings);
void engineStandInSetPageCount(int count);
EngineStandIn engineStandIn();
