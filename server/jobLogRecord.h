// One job's job-log record: how the events of its tasks fill it, whether a
// finished job is worth keeping, and its 456-byte big-endian form on disk.
#pragma once

#include <cstdint>
#include <string>

constexpr int kJobLogRecordSize = 456;
constexpr int kJobLogSmallJob = 3072; // finished jobs at most this big, without pages or errors, are not kept

struct JobLogRecord {
    char document[132] = {};
    char user[32] = {};
    char errorText[80] = {};
    char custom1[32] = {};
    char custom2[32] = {};
    std::int32_t startTime = 0;
    std::int32_t endTime = 0;
    std::int32_t ripSeconds = 0;
    std::int32_t coverPage = 0;
    std::int32_t colourPages = 0;
    std::int32_t bwPages = 0;
    std::int32_t colourCopies = 0;
    std::int32_t bwCopies = 0;
    char paperSize[16] = {};
    char media[16] = {};
    char device[16] = {};
    char text14[32] = {};
    char text15[16] = {};
    char status[16] = {};
    std::int32_t jobSize = 0;
};

// The localised texts a record uses.
struct JobLogTexts {
    std::string unknown = "Unknown";
    std::string user = "Unknown User";
    std::string ok = "OK";
    std::string error = "Error";
    std::string cancelled = "Cancelled";
};

enum JobLogState : std::int32_t { kJobLogInProgress = 1, kJobLogDone = 2, kJobLogAbortedState = 3 };

struct JobLogEntry {
    std::int32_t jobId = 0;
    std::int32_t state = kJobLogInProgress;
    std::int32_t copies = 1;
    JobLogRecord record;
};

// A new entry: the unknown document and user, started now, status OK.
JobLogEntry newJobLogEntry(int jobId, std::int32_t now, const JobLogTexts& texts);

// What an event asks of the caller besides the record's change.
enum class JobLogAction { None, Wake, MarkFailed };

// Applies one event (its value as text) to the entry.  now is used for an
// empty end time.
JobLogAction applyJobLogEvent(JobLogEntry& entry, int event, const char* text, std::int32_t now, const JobLogTexts& texts);

// What a queue knows of a job removed while it waited, before the
// interpreter began it.
struct JobLogWaitingJob {
    std::string document;
    std::string user;
    std::string custom1;
    std::string custom2;
    std::int32_t bytes = 0;
    std::int32_t received = 0; // when it came in
};
// Its record as the events would have made it: started when it came in,
// ended now, cancelled, no pages (an empty document or user the unknown
// text).
JobLogRecord jobLogWaitingRecord(const JobLogWaitingJob& job, std::int32_t now, const JobLogTexts& texts);

// Whether the finished or aborted entry goes into the log.
bool jobLogWorthWriting(const JobLogEntry& entry, const JobLogTexts& texts);
// Fills the empty device, media ("Unknown" too) and paper size with the
// unknown text before the record is written.
void jobLogFillUnknowns(JobLogRecord& record, const JobLogTexts& texts);

// The record's disk form: 456 bytes, numbers big-endian, texts zero-padded.
void jobLogSerialise(const JobLogRecord& record, unsigned char* out);
void jobLogDeserialise(const unsigned char* in, JobLogRecord& record);

// ---- Listing the log ---------------------------------------------------------

class FileStream;

enum JobLogSelectMode : std::int32_t { kJobLogAll = 0, kJobLogLast = 1, kJobLogDays = 2, kJobLogMinutes = 3, kJobLogNone = 4 };

// Which records a listing takes.  Dates: day, month (from 1), year, hour,
// minute; days compare the first three only.
struct JobLogSelection {
    std::int32_t mode = kJobLogAll;
    std::int32_t count = 0; // the last count records (mode 1)
    std::int16_t from[5] = {};
    std::int16_t to[5] = {};
};

struct JobLogTotals {
    std::int32_t count = 0;
    std::int32_t earliest = -1; // start times; now when nothing was listed
    std::int32_t latest = -1;
    std::int32_t ripSeconds = 0;
    std::int32_t pages = 0;
    std::int32_t colourCopies = 0;
    std::int32_t bwCopies = 0;
    std::int32_t copies = 0;
};

// The tab-separated line of one record, with its newline.
std::string jobLogLine(const JobLogRecord& record);
// Writes the line of every selected record of the log at logPath to out and
// sums them into totals; the number of lines.  A missing log lists nothing.
int turboMungeJobLog(FileStream* out, const char* logPath, const JobLogSelection& selection, JobLogTotals* totals);
