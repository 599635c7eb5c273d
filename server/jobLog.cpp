#include "server/jobLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/messages.h"
#include "host/service/semLock.h"
#include "platform/ios.h"
#include "server/jobLogRecord.h"

namespace {

std::mutex callsMutex;
std::vector<JobLogCall> calls;

constexpr char kLogPage[] =
    "%!PS-Adobe-3.0\n"
    "%%Title: Job Log\n"
    "%%EndComments\n"
    "/Courier findfont 12 scalefont setfont\n"
    "72 720 moveto (Job Log) show\n"
    "72 700 moveto (No jobs are logged.) show\n"
    "showpage\n"
    "%%EOF\n";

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

// Appends the record; false when the log cannot be written.
bool appendRecord(const JobLogRecord& record)
{
    unsigned char bytes[kJobLogRecordSize];
    jobLogSerialise(record, bytes);
    SemLock lk(fileLock);
    FileStream* f = FileStream::open(logPath, "a+");
    if (!f)
        return false;
    bool ok = f->write(bytes, 1, kJobLogRecordSize) == std::size_t(kJobLogRecordSize);
    return FileStream::close(f) == 0 && ok;
}

void jobLogMain()
{
    for (;;) {
        std::int32_t jobId = 0;
        if (msgQReceive(wakeQueue, &jobId, sizeof jobId, WAIT_FOREVER) == ERROR)
            return;
        JobLogEntry entry;
        {
            std::lock_guard<std::mutex> lk(eventMutex);
            auto it = entryOf(jobId, false);
            if (it == entries.end() || it->state == kJobLogInProgress)
                continue;
            entry = *it;
            entries.erase(it);
        }
        if (!jobLogWorthWriting(entry, texts))
            continue;
        jobLogFillUnknowns(entry.record, texts);
        if (!appendRecord(entry.record)) {
            // The record is lost; the task goes on, so its queue never fills.
            std::fputs("JOBLOG: Unable to open job log file\n", stdout);
            std::fflush(stdout);
        }
    }
}

} // namespace

int jobLogInit()
{
    if (dictRead(SYSDICT, "JOBLOG", logPath) != 0 || !logPath[0]) {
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
    logTask = taskSpawn("joblog", 100, VX_FP_TASK, 10000, jobLogMain);
    return logTask == ERROR ? -1 : 0;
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
    std::lock_guard<std::mutex> lk(eventMutex);
    entries.clear();
}

int S_JobLogDoCommand(int jobId, int event, const char* text)
{
    {
        std::lock_guard<std::mutex> lk(callsMutex);
        calls.push_back({jobId, event, text ? text : ""});
    }
    JobLogAction action;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lk(eventMutex);
        auto it = entryOf(jobId, true);
        action = applyJobLogEvent(*it, event, text, now(), texts);
        ended = it->state != kJobLogInProgress;
        // Without the task nobody takes an ended job: forget it now.
        if (ended && !wakeQueue)
            entries.erase(it);
    }
    if (action == JobLogAction::Wake && wakeQueue) {
        std::int32_t id = jobId;
        msgQSend(wakeQueue, &id, sizeof id, WAIT_FOREVER, MSG_PRI_NORMAL);
    }
    return 0;
}

int S_JobLogPrint(const char* path)
{
    if (!path)
        return -1;
    int fd = ios::open(path, ios::WRONLY | ios::CREAT | ios::TRUNC);
    if (fd == ERROR)
        return -1;
    int length = static_cast<int>(std::strlen(kLogPage));
    int written = ios::write(fd, kLogPage, length);
    int closed = ios::close(fd);
    return written == length && closed == OK ? 0 : -1;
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
