// The job log's entry points for the rest of the controller.
//
// Events build each job's record in memory; when a job finishes or is
// aborted the task "joblog" appends its record to the log file ("JOBLOG" of
// the system dictionary).  A log that cannot be opened loses that record,
// not the task; without "JOBLOG" no task runs, no wake-ups are posted and
// ended jobs are forgotten.  The printed log is the PostScript program of
// "/scsi0/spool/joblogheader.ps" followed by the data it lays out.
#pragma once

#include <string>
#include <vector>

#include "host/service/jobLogEvents.h"
#include "server/jobLogRecord.h"

// Makes the locks and the wake-up queue and starts "joblog": 0, or -1 when
// "JOBLOG" is missing (no task) or they cannot be made.
int jobLogInit();
// Reads the automatic print and clear settings ("JOBLOGAUTOPRN",
// "JOBLOGAUTODEL"): 1 when on.  The log follows what was read last.
int JobLogCheckAutoPrintFlag();
int JobLogCheckAutoClearFlag();
// Stops the task and forgets every entry and the printer (tests start
// afresh).
void jobLogReset();

// Where the listing of the last jobs goes when the automatic print is on:
// the controller's file printer (the start-up installs it), given the file
// and a header text of headerLength bytes, at most kJobLogHeaderMax, to
// place before its data.  Unset: the listing is written and not printed.
constexpr int kJobLogHeaderMax = 256;
using JobLogPrinter = int (*)(const char* path, const char* header, int headerLength);
void jobLogSetPrinter(JobLogPrinter print);

// Records one event of a job; 0.
int S_JobLogDoCommand(int jobId, int event, const char* text);
// A job removed while it waited (received, spooled or in its queue) that
// the interpreter never began, and so no event ever names: its record,
// cancelled, is appended at once (and counts towards the automatic print).
// 0, or -1 without a log or when the log cannot be written.
int S_JobLogWaitingJobRemoved(const JobLogWaitingJob& job);
// Jobs that finished or were aborted and that the job-log task has not yet
// ended in their queue and written.
int jobLogEndsPending();
// Deletes the job log; 0, or -1 when there is no log location.
int S_JobLogDelete();
// Writes the printable job log of every record to path: the layout program,
// a summary of twelve lines, then one tab-separated line per record.  0, or
// -1 without a log location, without the layout program, or when the file
// cannot be written.
int S_JobLogPrint(const char* path);

struct JobLogCall {
    int job;
    int event;
    std::string text;
};
std::vector<JobLogCall> jobLogCalls();
void jobLogCallsClear();
