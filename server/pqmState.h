// The queue manager's module state, shared by its source files only.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "server/pqm.h"

namespace pqm {

struct State {
    PQMQueueRecord table[kPQMQueues];
    SemId sync = 0;
    int initDone = 0;
    int queueCount = 0;     // PQMQCount
    int numRealQueues = 0;
    int invisibleQueue = -1;
    int printedQueue = -1;
    int maxPrinted = 10;
    int nextJobNum = 0;
    // Numbers given to jobs on their way into a queue (PQMReserveJobNumber):
    // no other job is created under one of them.
    std::vector<int> reserved;
    std::string unknownText;
    std::string recFile, statsFile, passwordFile;
    std::vector<PQMUserEntry> users, groups;
    // The record file and its one-record cache.
    int recFd = -1;
    bool cacheValid = false;
    std::uint8_t cache[kPQMRecordSize] = {};
    void (*jobQueuedHook)() = nullptr;
};

State& state();

bool validQueueNumber(int queue);
bool isValidQueue(int queue);
// Follows a queue's list from its head; stops after kPQMMaxJobs steps (a
// corrupt file cannot make a walk endless).  The callback returns false to
// stop.
template <typename F>
void walkQueue(int queue, F f)
{
    int job = state().table[queue].head;
    for (int steps = 0; job >= 0 && job < kPQMMaxJobs && steps < kPQMMaxJobs; ++steps) {
        JOBINFO r;
        if (Local_PQMReadJobRecord(job, &r) != 0)
            return;
        if (!f(job, r))
            return;
        job = r.next;
    }
}

void copyText(char* field, std::size_t size, const char* text);
void resetStats(QueueStats& s);
int saveStats();
int loadStats();
int dictKey(int queue, const char* base, char* value); // dictRead of sysQueueKey(queue, base)

} // namespace pqm

// Destroy without the lock, for the module's own use.
int Local_PQMDestroyJobUnlocked(int job);
