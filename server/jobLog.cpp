#include "server/jobLog.h"

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <list>
#include <mutex>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/messages.h"
#include "host/service/files.h"
#include "host/service/jobLogEvents.h"
#include "host/service/misc.h"
#include "host/service/semLock.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "platform/ios.h"
#include "server/destroy.h"
#include "server/jobLogRecord.h"
#include "server/pqm.h"

namespace {

std::mutex callsMutex;
std::vector<JobLogCall> calls;

constexpr int kWakeQueueLength = 5;

const JobLogTexts texts;
// Events touch only memory under this lock, so a host mutex does: no task
// gives way while holding it.
std::mutex eventMutex;
SemId fileLock = 0;
MsgQId wakeQueue = 0;
TaskId logTask = 0;
char logPath[kDictValueSize + 1] = "";
std::list<JobLogEntry> entries;
// Jobs written since the last automatic print: by the task, and by the
// removals of waiting jobs.  Counted under its lock (no task gives way
// while holding it).
std::mutex sinceMutex;
int sincePrint = 0;
// The automatic print and clear settings as last read (at start and when
// the setup menus change them).
std::atomic<bool> autoPrintOn{false};
std::atomic<bool> autoClearOn{false};
std::atomic<JobLogPrinter> printer{nullptr};
// Wake-ups posted and not yet handled to the end.
std::atomic<int> endsPending{0};

constexpr int kAutoPrintEvery = 41;
constexpr char kHeaderFile[] = "/scsi0/spool/joblogheader.ps";
constexpr char kPrintFile[] = "/scsi0/tmp/printjoblog";
constexpr char kMungeFile[] = "/scsi0/tmp/mungedjl2";

bool settingIsYes(const char* key)
{
    char v[kDictValueSize + 1] = "";
    return dictRead(SYSDICT, key, v) == 0 && strcasecmp(v, "YES") == 0;
}

void timeText(std::int32_t t, char* date, int* h, int* m, int* s)
{
    auto when = std::time_t(t);
    S_DateToString(S_TimeMonth(when), S_TimeDay(when), S_TimeYear(when), 0, date);
    *h = S_TimeHour(when);
    *m = S_TimeMinute(when);
    *s = S_TimeSecond(when);
}

// Writes the printable log of the selected records to outputPath: the
// header's code, the summary, then the lines.  Under the file lock.
bool writePrintable(const char* outputPath, const char* log, const JobLogSelection& selection)
{
    if (S_FileCopy(outputPath, kHeaderFile) != 0)
        return false;
    FileStream* lines = FileStream::open(kMungeFile, "w+");
    if (!lines)
        return false;
    JobLogTotals t;
    turboMungeJobLog(lines, log, selection, &t);
    FileStream* out = FileStream::open(outputPath, "a+");
    if (!out) {
        FileStream::close(lines);
        S_FileDelete(kMungeFile);
        return false;
    }
    char today[32], first[32], last[32];
    int th, tm, ts, fh, fm, fs, lh, lm, ls;
    timeText(std::int32_t(std::time(nullptr)), today, &th, &tm, &ts);
    timeText(t.earliest, first, &fh, &fm, &fs);
    timeText(t.latest, last, &lh, &lm, &ls);
    char summary[512];
    int n = std::snprintf(summary, sizeof summary,
                          "%d\n%s %d:%02d:%02d\n%s\n%s\n%s %d:%02d:%02d\n%s %d:%02d:%02d\n%02d:%02d:%02d\n%02d:%02d:%02d\n%d\n%d\n%d\n%d\n",
                          t.count, today, th, tm, ts, "Date", "Ascending", first, fh, fm, fs, last, lh, lm, ls, 0, 0, 0,
                          t.ripSeconds / 3600, t.ripSeconds / 60 % 60, t.ripSeconds % 60, t.pages, t.colourCopies,
                          t.bwCopies, t.copies);
    out->write(summary, 1, std::size_t(std::max(n, 0)));
    lines->seek(0, 0);
    char block[1024];
    std::size_t got;
    while ((got = lines->read(block, 1, sizeof block)) > 0)
        out->write(block, 1, got);
    FileStream::close(lines);
    S_FileDelete(kMungeFile);
    return FileStream::close(out) == 0;
}

// After every 41 jobs written: the last 41 records are printed, and the
// log deleted when automatic deletion is on.
void autoPrint()
{
    {
        // The writer that makes the count full prints; those after it
        // count towards the next print.
        std::lock_guard<std::mutex> lk(sinceMutex);
        if (!autoPrintOn || ++sincePrint < kAutoPrintEvery)
            return;
        sincePrint = 0;
    }
    JobLogSelection last;
    last.mode = kJobLogLast;
    last.count = kAutoPrintEvery;
    bool written;
    {
        SemLock lk(fileLock);
        written = writePrintable(kPrintFile, logPath, last);
    }
    JobLogPrinter print = printer;
    if (written && print) {
        char header[kJobLogHeaderMax];
        int n = std::snprintf(header, sizeof header, "%%!PS-Adobe-3.0\n%%%%Title: %s\n%%%%For: %s\n%%%%EndComments\n",
                              GetRegularStringforIndex(kRegularJobLogPage),
                              GetRegularStringforIndex(kRegularController));
        print(kPrintFile, header, std::min(n, int(sizeof header) - 1));
    }
    if (autoClearOn) {
        SemLock lk(fileLock);
        S_FileDelete(logPath);
    }
}

std::int32_t now() { return std::int32_t(std::time(nullptr)); }

std::list<JobLogEntry>::iterator entryOf(int jobId, bool make)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->jobId == jobId)
            return it;
    if (!make)
        return entries.end();
    entries.push_back(newJobLogEntry(jobId, now(), texts));
    return std::prev(entries.end());
}

// Appends the record; false when the log cannot be written.  A log that
// ends short of a whole record (an append cut by a crash or a full disk)
// gets the record over that torn tail, on the record boundary: after it,
// every record is read where it was written.
bool appendRecord(const JobLogRecord& record)
{
    unsigned char bytes[kJobLogRecordSize];
    jobLogSerialise(record, bytes);
    SemLock lk(fileLock);
    int fd = ios::open(logPath, ios::RDWR | ios::CREAT, 0644);
    if (fd == ERROR)
        return false;
    long end = ios::lseek(fd, 0, 2);
    bool ok = end >= 0 && ios::lseek(fd, end - end % kJobLogRecordSize, 0) >= 0 &&
              ios::write(fd, bytes, kJobLogRecordSize) == kJobLogRecordSize;
    return ios::close(fd) == OK && ok;
}

// A log torn by an append that a crash cut is named at the start.
void checkTornLog()
{
    ios::Stat st;
    if (ios::stat(logPath, &st) != 0 || st.size % kJobLogRecordSize == 0)
        return;
    std::printf("JOBLOG: the job log %s ends in a torn record (%ld of %d bytes): the next record is written over "
                "it\n",
                logPath, long(st.size % kJobLogRecordSize), kJobLogRecordSize);
    std::fflush(stdout);
}

// Appends an ended job's record, then prints the log when it is due;
// false when the log cannot be written.
bool writeRecord(JobLogRecord record)
{
    jobLogFillUnknowns(record, texts);
    if (!appendRecord(record)) {
        std::fputs("JOBLOG: Unable to open job log file\n", stdout);
        std::fflush(stdout);
        return false;
    }
    autoPrint();
    return true;
}

// A despooled job the interpreter ended before it read the job's name and
// owner (a removal's cancel came first, say) is named as its queue names
// it.  Before the job's end disposes of its queue entry.
void nameFromQueue(JobLogEntry& entry)
{
    JobLogRecord& r = entry.record;
    const bool noName = texts.unknown == r.document, noUser = texts.unknown == r.user;
    PQMJobInfo info;
    if ((!noName && !noUser) || !destroy_QueueJobInfo(entry.jobId, &info))
        return;
    if (noName)
        applyJobLogEvent(entry, kJobLogDocument, std::string(info.job, strnlen(info.job, sizeof info.job)).c_str(),
                         now(), texts);
    if (noUser)
        applyJobLogEvent(entry, kJobLogUser, std::string(info.user, strnlen(info.user, sizeof info.user)).c_str(),
                         now(), texts);
}

// A despooled job's queue entry goes on to the printed queue.
void endQueuedJob(const JobLogEntry& entry)
{
    if (entry.state == kJobLogDone)
        destroy_JobFinished(entry.jobId);
    else if (entry.state == kJobLogAbortedState)
        destroy_JobAborted(entry.jobId);
}

void jobLogMain()
{
    for (;;) {
        std::int32_t jobId = 0;
        if (msgQReceive(wakeQueue, &jobId, sizeof jobId, WAIT_FOREVER) == ERROR)
            return;
        struct Handled {
            ~Handled() { --endsPending; }
        } handled;
        JobLogEntry entry;
        {
            std::lock_guard<std::mutex> lk(eventMutex);
            auto it = entryOf(jobId, false);
            if (it == entries.end() || it->state == kJobLogInProgress)
                continue;
            entry = *it;
            entries.erase(it);
        }
        nameFromQueue(entry);
        endQueuedJob(entry);
        if (!jobLogWorthWriting(entry, texts))
            continue;
        // The record is lost when the log cannot be written; the task goes
        // on, so its queue never fills.
        writeRecord(entry.record);
    }
}

} // namespace

int jobLogInit()
{
    if (dictRead(SYSDICT, kSysKeyJobLog, logPath) != 0 || !logPath[0]) {
        logPath[0] = 0;
        std::fputs("JOBLOG: Unable to get joblog location\n", stdout);
        std::fflush(stdout);
        return -1;
    }
    // Made afresh at each start: what an earlier start made belongs to it.
    if (!(fileLock = semMCreate(SEM_Q_PRIORITY)))
        return -1;
    if (!(wakeQueue = msgQCreate(kWakeQueueLength, int(sizeof(std::int32_t)), MSG_Q_FIFO)))
        return -1;
    sincePrint = 0;
    checkTornLog();
    JobLogCheckAutoClearFlag();
    if (JobLogCheckAutoPrintFlag()) {
        ios::Stat st;
        if (ios::stat(logPath, &st) == 0)
            sincePrint = int(st.size / kJobLogRecordSize);
    }
    logTask = taskSpawn("joblog", 100, VX_FP_TASK, 10000, jobLogMain);
    return logTask == ERROR ? -1 : 0;
}

int JobLogCheckAutoPrintFlag()
{
    autoPrintOn = settingIsYes(kSysKeyJobLogAutoPrint);
    return autoPrintOn ? 1 : 0;
}

int JobLogCheckAutoClearFlag()
{
    autoClearOn = settingIsYes(kSysKeyJobLogAutoClear);
    return autoClearOn ? 1 : 0;
}

void jobLogReset()
{
    if (logTask && logTask != ERROR && taskIdVerify(logTask) == OK)
        taskDelete(logTask);
    logTask = 0;
    if (fileLock)
        semDelete(fileLock);
    fileLock = 0;
    if (wakeQueue)
        msgQDelete(wakeQueue);
    wakeQueue = 0;
    logPath[0] = 0;
    endsPending = 0;
    printer = nullptr;
    std::lock_guard<std::mutex> lk(eventMutex);
    entries.clear();
}

void jobLogSetPrinter(JobLogPrinter print) { printer = print; }

int jobLogEndsPending() { return endsPending; }

int S_JobLogDoCommand(int jobId, int event, const char* text)
{
    {
        std::lock_guard<std::mutex> lk(callsMutex);
        calls.push_back({jobId, event, text ? text : ""});
    }
    JobLogAction action;
    JobLogEntry forgotten;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lk(eventMutex);
        auto it = entryOf(jobId, true);
        action = applyJobLogEvent(*it, event, text, now(), texts);
        ended = it->state != kJobLogInProgress;
        // Without the task nobody takes an ended job: forget it now.
        if (ended && !wakeQueue) {
            forgotten = *it;
            entries.erase(it);
        }
    }
    if (action == JobLogAction::MarkFailed)
        destroy_JobError(jobId, text);
    if (ended && !wakeQueue)
        endQueuedJob(forgotten);
    if (action == JobLogAction::Wake && wakeQueue) {
        std::int32_t id = jobId;
        ++endsPending;
        if (msgQSend(wakeQueue, &id, sizeof id, WAIT_FOREVER, MSG_PRI_NORMAL) == ERROR)
            --endsPending;
    }
    return 0;
}

int S_JobLogWaitingJobRemoved(const JobLogWaitingJob& job)
{
    // Without a log (no location, or not started) nothing is kept, as for
    // the jobs that ended.
    if (!logPath[0] || !fileLock)
        return -1;
    return writeRecord(jobLogWaitingRecord(job, now(), texts)) ? 0 : -1;
}

int S_JobLogDelete()
{
    char path[kDictValueSize];
    if (dictRead(SYSDICT, kSysKeyJobLog, path) != 0 || !path[0])
        return -1;
    if (fileLock) {
        SemLock lk(fileLock);
        S_FileDelete(path);
    } else {
        S_FileDelete(path);
    }
    return 0;
}

int S_JobLogPrint(const char* path)
{
    if (!path)
        return -1;
    char log[kDictValueSize + 1] = "";
    if (dictRead(SYSDICT, kSysKeyJobLog, log) != 0 || !log[0])
        return -1;
    if (!fileLock)
        return writePrintable(path, log, JobLogSelection{}) ? 0 : -1;
    SemLock lk(fileLock);
    return writePrintable(path, log, JobLogSelection{}) ? 0 : -1;
}

std::vector<JobLogCall> jobLogCalls()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    return calls;
}

void jobLogCallsClear()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.clear();
}
