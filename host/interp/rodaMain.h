// The interpreter task "roda": brings the interpreter up, prints the start
// page, and then serves jobs from rodaMsgQ for ever (NewJob, ReadData,
// SendBreak, EndOfJob), answering the sender and carrying cancels.
#pragma once

#include <cstdint>

// The task body; returns only after a fatal interpreter result.
void RODAMain();

// Runs a PostScript file of the disk through the interpreter, as a job of
// its own (asJob) or inside the current job.  A missing file is reported
// and gives 0.  Title and user may be null.
std::int32_t ExecuteFile(const char* path, const char* title, const char* user, int asJob);
// The start page when kSysKeyStartPage is exactly "Yes"; 0 otherwise.
std::int32_t PrintStartPage();
// Whether the end-of-job cover page is on (kSysKeyCoverPage begins with y).
extern int coverPageFlag;
void RODA_CheckCoverPageFlag();
void getCoverPageTitle(char* buffer, std::size_t size);

int JobPages();
void ReportTitle(const char* text);
void ReportUser(const char* text);
void ReportTitleNoDict(const char* text);
void ReportUserNoDict(const char* text);
void ReportStatus(const char* lcdText, const char* netText);
void ReportBytes(long n);
void ReportStatusIdle();
// The job's summary in the job log.
void JobLogReport(int coverPage, unsigned long bytes, long ripSeconds);
