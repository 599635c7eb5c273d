// Where each job stands between interpretation and paper: the job being
// interpreted ("ripping"), the jobs interpreted and waiting for the
// engine in the order they finished (the first 32 of them in the fixed
// copies below), the job being printed, up to 32 jobs
// printed whose end the engine has still to report (their last pages'
// files being finished) and a job being scanned; and a keyed store of
// short descriptions of non-spooled jobs.
// Every operation runs under one lock and waits for nothing else meanwhile.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel.h"

// {job id, queue-manager job number}; {-1, -1} is empty.  The queue-manager
// number is -1 for jobs that do not come from the despooler.
struct JobIsEntry {
    std::int32_t job = -1;
    std::int32_t queueJob = -1;
};

constexpr int kJobIsWaiting = 32;

enum JobIsKind {
    kJobIsRipping = 0,
    kJobIsWaitingList = 1, // all 32 entries
    kJobIsPrinting = 2,
    kJobIsScanning = 3,
    kJobIsFinishingList = 4, // all 32 entries
};

// A non-spooled job's description, 116 bytes; its first word is the job id.
struct NonSpoolJobInfo {
    std::int32_t job = -1;
    char title[32] = {};
    char user[32] = {};
    std::int32_t startTime = 0;
    char text[40] = {};
    std::int32_t queueJob = -1;
};
static_assert(sizeof(NonSpoolJobInfo) == 116);

extern SemId jobIsSem;

// Empties every entry and the description store and makes the lock; a lock
// that cannot be made suspends the caller.
void initJobIsList();

// Told of each job that starts ripping, with its queue-manager number (the
// print queues pair the two to end the job in its queue).  The start-up
// installs it; unset (null), nobody is told.
using JobIsRippingHook = void (*)(int job, int queueJob);
void jobIsSetRippingHook(JobIsRippingHook hook);

void jobIsRipping(int job, int queueJob);
void jobIsDoneRipping(int job);
void jobIsPrinting(int job);
// Removes the job from every list.
void jobIsDonePrinting(int job);
// The next job has begun printing, but the engine has not reported this
// one's end: the printing entry, when it holds the job, moves to the end of
// the finishing list until jobIsDonePrinting.  A full list ends its oldest
// job at once.
void jobIsFinishing(int job);
// Whether the job is ripping, waiting or finishing.
bool jobIsListed(int job);
void jobIsScanning(int job);
void jobIsDoneScanning(int job);

// Copies kind 0 the ripping entry, 1 the 32 waiting entries, 2 the printing
// entry, 3 the scanning entry, 4 the 32 finishing entries into out; any
// other kind gives {-1, -1}.
void getJobIsInformation(int kind, JobIsEntry* out);
// Every entry of a kind's list that holds a job, in order (all the
// waiting jobs, however many).
std::vector<JobIsEntry> getJobIsList(int kind);

void assignNonSpoolJobIsInfo(int job, const NonSpoolJobInfo* description);
// out filled with the job's description, or null when there is none.
NonSpoolJobInfo* getNonSpoolJobIsInfo(int job, NonSpoolJobInfo* out);
