// The job log's entry points for the rest of the controller.
//
// For now a stand-in: events are recorded, not kept on the disk, and the
// printed log is a small page that says so.
#pragma once

#include <string>
#include <vector>

// Job-log events the controller reports.
enum JobLogEvent {
    kJobLogDocument = 1,
    kJobLogUser = 2,
    kJobLogStartTime = 3,
    kJobLogColorPages = 5,
    kJobLogBWPages = 6,
    kJobLogCopies = 7,
    kJobLogPaperSize = 8,
    kJobLogRipSeconds = 9,
    kJobLogPrintTime = 10,
    kJobLogMedia = 12,
    kJobLogDevice = 13,
    kJobLogByteCount = 17,
    kJobLogCustom1 = 18,
    kJobLogCustom2 = 19,
    kJobLogCoverPage = 20,
    kJobLogFinished = 21,
    kJobLogErrorText = 22,
    kJobLogAborted = 23,
};

// Records one event of a job; 0.
int S_JobLogDoCommand(int jobId, int event, const char* text);
// Writes the job log as a PostScript page file at path; 0, or -1 when the
// file cannot be written.
int S_JobLogPrint(const char* path);

struct JobLogCall {
    int job;
    int event;
    std::string text;
};
std::vector<JobLogCall> jobLogCalls();
void jobLogCallsClear();
