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
};

SemId destroySyncSem = 0;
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
    *e = Entry{};
}

} // namespace

void destroyInit()
{
    if (!destroySyncSem)
        destroySyncSem = semMCreate(SEM_Q_PRIORITY);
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
    for (int i = 0; i < kDestroyEntries; ++i) {
        if (table[i].jobId == -1) {
            table[i] = {jobId, jobNumber};
            std::printf("DESTROY: REMEMBER %d, %d, %d\n", jobId, jobNumber, i);
            std::fflush(stdout);
            return;
        }
    }
    std::fputs("!!! DESPOOLER2: Unable to remember job\n", stdout);
    std::fflush(stdout);
    dispose(jobNumber);
}

void destroy_JobFinished(int jobId) { end(jobId, "FINISHED"); }

void destroy_CancelledJobNotBegun(int jobNumber)
{
    if (!destroySyncSem || jobNumber < 0)
        return;
    SemLock lk(destroySyncSem);
    for (const Entry& e : table)
        if (e.jobId != -1 && e.jobNumber == jobNumber)
            return;
    // Still out of its queue for the replay: nobody else disposes of it.
    if (PQMJobIsTaken(jobNumber) == 1)
        dispose(jobNumber);
}

void destroy_JobAborted(int jobId) { end(jobId, nullptr); }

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
    destroySyncSem = 0;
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
