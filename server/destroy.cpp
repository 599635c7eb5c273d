#include "server/destroy.h"

#include <cstdio>
#include <mutex>

#include "host/service/semLock.h"
#include "platform/kernel.h"
#include "server/pqm.h"

namespace {

struct Entry {
    int jobId = -1;
    int jobNumber = -1;
    // Kept for the job the despooler is handing to the interpreter (no
    // job remembered in it yet).
    bool kept = false;
    bool isFree() const { return jobId == -1 && !kept; }
};

SemId destroySyncSem = 0;
// Given each time an entry becomes free, for the despooler waiting for one.
SemId entryFreedSem = 0;
int printedQueue = -1;
Entry table[kDestroyEntries];

std::mutex callsMutex;
std::vector<std::pair<int, int>> calls;

void dispose(int jobNumber)
{
    if (printedQueue != -1) {
        std::fputs("DESTROY: APPEnDING to printed\n", stdout);
        std::fflush(stdout);
        PQMAppendJob(jobNumber, printedQueue, 0);
    } else {
        PQMDestroyJob(jobNumber);
    }
}

void freeEntry(Entry* e)
{
    *e = Entry{};
    semGive(entryFreedSem);
}

// The entry kept for the despooler's job, or null.
Entry* keptEntry()
{
    for (Entry& e : table)
        if (e.kept)
            return &e;
    return nullptr;
}

Entry* freeOne()
{
    for (Entry& e : table)
        if (e.isFree())
            return &e;
    return nullptr;
}

Entry* find(int jobId)
{
    for (Entry& e : table)
        if (e.jobId == jobId && jobId != -1)
            return &e;
    return nullptr;
}

// Finished or aborted: the job leaves the table for the printed queue.
void end(int jobId, const char* what)
{
    if (!destroySyncSem)
        return;
    SemLock lk(destroySyncSem);
    Entry* e = find(jobId);
    if (what) {
        std::printf("DESTORY: %s %d, %d\n", what, jobId, e ? int(e - table) : -1);
        std::fflush(stdout);
    }
    if (!e)
        return;
    dispose(e->jobNumber);
    freeEntry(e);
}

} // namespace

void destroyInit()
{
    if (!destroySyncSem)
        destroySyncSem = semMCreate(SEM_Q_PRIORITY);
    if (!entryFreedSem)
        entryFreedSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SemLock lk(destroySyncSem);
    printedQueue = -1;
    int queues = PQMNumQueues();
    for (int q = 1; q <= queues && q < kPQMQueues; ++q)
        if (PQMGetQueueType(q) == kQueuePrinted) {
            printedQueue = q;
            break;
        }
    for (Entry& e : table)
        e = Entry{};
}

void destroy_RememberJob(int jobId, int jobNumber)
{
    {
        std::lock_guard<std::mutex> lk(callsMutex);
        calls.emplace_back(jobId, jobNumber);
    }
    if (!destroySyncSem || jobNumber == -1)
        return;
    SemLock lk(destroySyncSem);
    // The entry the despooler kept for its job, else any free one.
    Entry* e = keptEntry();
    if (!e)
        e = freeOne();
    if (e) {
        *e = {jobId, jobNumber};
        std::printf("DESTROY: REMEMBER %d, %d, %d\n", jobId, jobNumber, int(e - table));
        std::fflush(stdout);
        return;
    }
    std::fputs("!!! DESPOOLER2: Unable to remember job\n", stdout);
    std::fflush(stdout);
    dispose(jobNumber);
}

void destroy_JobFinished(int jobId) { end(jobId, "FINISHED"); }

void destroy_KeepEntry()
{
    for (;;) {
        if (!destroySyncSem)
            return;
        {
            SemLock lk(destroySyncSem);
            if (keptEntry())
                return;
            if (Entry* e = freeOne()) {
                e->kept = true;
                return;
            }
        }
        // Every job remembered is at work: the next one to end frees one.
        std::fputs("DESPOOLER: every entry holds a job at work: the next job waits for one to end\n", stdout);
        std::fflush(stdout);
        semTake(entryFreedSem, WAIT_FOREVER);
    }
}

void destroy_CancelledJobNotBegun(int jobNumber)
{
    if (!destroySyncSem || jobNumber < 0)
        return;
    PQMJobInfo info;
    bool known = false;
    {
        SemLock lk(destroySyncSem);
        for (const Entry& e : table)
            if (e.jobId != -1 && e.jobNumber == jobNumber)
                return;
        // Still out of its queue for the replay: nobody else disposes of it.
        if (PQMJobIsTaken(jobNumber) != 1)
            return;
        known = PQMGetJobInfo(jobNumber, &info) == 0;
        dispose(jobNumber);
    }
    // No event names it (the interpreter never began it): the job log
    // hears of it here.
    if (known)
        PQMLogRemovedJob(info);
}

void destroy_JobAborted(int jobId) { end(jobId, nullptr); }

bool destroy_QueueJobInfo(int jobId, PQMJobInfo* info)
{
    if (!destroySyncSem)
        return false;
    SemLock lk(destroySyncSem);
    const Entry* e = find(jobId);
    return e && PQMGetJobInfo(e->jobNumber, info) == 0;
}

void destroy_JobError(int jobId, const char* text)
{
    if (!destroySyncSem || !text || !text[0])
        return;
    SemLock lk(destroySyncSem);
    if (Entry* e = find(jobId))
        PQMSetJobError(e->jobNumber, text);
}

void destroyReset()
{
    if (destroySyncSem)
        semDelete(destroySyncSem);
    if (entryFreedSem)
        semDelete(entryFreedSem);
    destroySyncSem = entryFreedSem = 0;
    printedQueue = -1;
    for (Entry& e : table)
        e = Entry{};
}

std::vector<std::pair<int, int>> destroyRememberedJobs()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    return calls;
}

void destroyRememberedJobsClear()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.clear();
}
