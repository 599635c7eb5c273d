/*
 * Follows jobs from interpretation to finishing, for the listings. A job enters as ripping, moves
 * to the waiting list when that is done, then to printing and, where it is announced, to
 * finishing; jobIsDonePrinting takes it out of all of these. Scanning is a separate slot, and
 * descriptions of jobs outside the spool are kept by job number until the job is done. The public
 * calls that read or change these records hold jobIsSem, so initJobIsList, which creates it, must
 * run first.
 */
#include "host/service/jobis.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <vector>

#include "host/service/semLock.h"

SemId jobIsSem = 0;

namespace {

JobIsEntry rippingJob;
// Every job interpreted and waiting, however many: one left out would be
// lost to the listings, and listed without its queue once it prints.
std::vector<JobIsEntry> waitingJobs;
JobIsEntry printingJob;
// Kept packed with the oldest job first: new ones take the first free place and removals close the
// gap. A used last place therefore means that the list is full.
JobIsEntry finishingJobs[kJobIsWaiting];
JobIsEntry scanningJob;
std::list<NonSpoolJobInfo> nonSpoolJobList;
JobIsRippingHook rippingHook = nullptr;

// Removes entry i of a list of kJobIsWaiting; the later ones move up one
// place.
void removeEntry(JobIsEntry* list, int i)
{
    for (; i + 1 < kJobIsWaiting; ++i)
        list[i] = list[i + 1];
    list[kJobIsWaiting - 1] = JobIsEntry{};
}

// Asked for job -1, it finds the first free place.
int findEntry(const JobIsEntry* list, int job)
{
    for (int i = 0; i < kJobIsWaiting; ++i)
        if (list[i].job == job)
            return i;
    return -1;
}

void removeWaiting(int i) { waitingJobs.erase(waitingJobs.begin() + i); }
int findWaiting(int job)
{
    for (std::size_t i = 0; i < waitingJobs.size(); ++i)
        if (waitingJobs[i].job == job)
            return int(i);
    return -1;
}

// jobIsDonePrinting under the lock.
void donePrinting(int job)
{
    std::printf("JOBIS: Job number %d is done printing\n", job);
    if (printingJob.job == job)
        printingJob = JobIsEntry{};
    if (rippingJob.job == job)
        rippingJob = JobIsEntry{};
    // -1 is no job: it names the free entries, not one to remove.
    for (int i = job == -1 ? -1 : findWaiting(job); i >= 0; i = findWaiting(job))
        removeWaiting(i);
    // Without the test for -1 this loop would not end, because removeEntry puts a new free entry
    // at the end each time.
    for (int i = job == -1 ? -1 : findEntry(finishingJobs, job); i >= 0; i = findEntry(finishingJobs, job))
        removeEntry(finishingJobs, i);
    nonSpoolJobList.remove_if([job](const NonSpoolJobInfo& d) { return d.job == job; });
}

} // namespace

void initJobIsList()
{
    // Done without the lock, which does not exist yet, so no other task may use the lists at this
    // point.
    rippingJob = printingJob = scanningJob = JobIsEntry{};
    waitingJobs.clear();
    for (JobIsEntry& e : finishingJobs)
        e = JobIsEntry{};
    nonSpoolJobList.clear();
    jobIsSem = semMCreate(SEM_Q_FIFO);
    if (jobIsSem == 0)
        kernelFatal("initJobIsList: cannot create jobIsSem");
}

void jobIsSetRippingHook(JobIsRippingHook hook) { rippingHook = hook; }

void jobIsRipping(int job, int queueJob)
{
    SemLock lk(jobIsSem);
    std::printf("JOBIS: Job number %d is ripping\n", job);
    if (rippingJob.job != -1)
        std::printf("Job %d announced as ripping but job %d still ripping\n", job, rippingJob.job);
    // A job still listed as ripping is only reported and then replaced.
    rippingJob = {job, queueJob};
    // Runs with jobIsSem held and with rippingJob already set.
    if (rippingHook)
        rippingHook(job, queueJob);
}

void jobIsDoneRipping(int job)
{
    SemLock lk(jobIsSem);
    std::printf("JOBIS: Job number %d is done ripping\n", job);
    if (rippingJob.job == job) {
        // A job may start printing before its interpretation ends. It is in printingJob by then
        // and must not be listed as waiting as well.
        if (printingJob.job != job && findWaiting(job) < 0)
            waitingJobs.push_back(rippingJob);
    } else if (rippingJob.job != -1) {
        std::printf("Job %d announced as done ripping but %d listed as ripping\n", job, rippingJob.job);
    }
    rippingJob = JobIsEntry{};
}

void jobIsPrinting(int job)
{
    SemLock lk(jobIsSem);
    std::printf("JOBIS: Job number %d is printing\n", job);
    int i = findWaiting(job);
    if (i >= 0) {
        // The whole entry is moved, so the queue job announced with jobIsRipping stays with the
        // job.
        printingJob = waitingJobs[i];
        removeWaiting(i);
    } else if (rippingJob.job == job) {
        // Copied, not moved, as the job is still being interpreted. After jobIsRipping(7, 3) and
        // jobIsPrinting(7) both slots hold {7, 3}, and jobIsDoneRipping(7) then clears the first
        // without adding to the waiting list.
        printingJob = rippingJob;
    } else {
        // A job that was not announced before is still shown, with -1 for its queue job.
        printingJob = {job, -1};
    }
}

void jobIsDonePrinting(int job)
{
    SemLock lk(jobIsSem);
    donePrinting(job);
}

void jobIsFinishing(int job)
{
    SemLock lk(jobIsSem);
    // Only the job now in printingJob can move on to finishing; other numbers are ignored.
    if (job == -1 || printingJob.job != job)
        return;
    // With the list full, the oldest job is taken as done to make room, so the search for a free
    // place below succeeds. This calls donePrinting, not jobIsDonePrinting, because the lock is
    // already held.
    if (finishingJobs[kJobIsWaiting - 1].job != -1)
        donePrinting(finishingJobs[0].job);
    int free = findEntry(finishingJobs, -1);
    finishingJobs[free] = printingJob;
    printingJob = JobIsEntry{};
}

bool jobIsListed(int job)
{
    SemLock lk(jobIsSem);
    // The printing slot is not consulted, so a job found there alone gives false.
    return job != -1 && (rippingJob.job == job || findWaiting(job) >= 0 || findEntry(finishingJobs, job) >= 0);
}

void jobIsScanning(int job)
{
    SemLock lk(jobIsSem);
    if (scanningJob.job != -1)
        std::printf("Job %d announced as scanning but job %d still scanning\n", job, scanningJob.job);
    scanningJob.job = job;
}

void jobIsDoneScanning(int job)
{
    SemLock lk(jobIsSem);
    if (scanningJob.job != job && scanningJob.job != -1)
        std::printf("Job %d announced as done scanning but %d listed as scanning\n", job, scanningJob.job);
    scanningJob = JobIsEntry{};
}

void getJobIsInformation(int kind, JobIsEntry* out)
{
    if (!out)
        return;
    SemLock lk(jobIsSem);
    switch (kind) {
    case kJobIsRipping:
        *out = rippingJob;
        break;
    case kJobIsWaitingList:
        // For the two list kinds out must have room for kJobIsWaiting entries, for the others one.
        // Waiting jobs beyond that number are left out here, and unused places are filled with
        // free entries; getJobIsList gives them all.
        for (int i = 0; i < kJobIsWaiting; ++i)
            out[i] = std::size_t(i) < waitingJobs.size() ? waitingJobs[std::size_t(i)] : JobIsEntry{};
        break;
    case kJobIsPrinting:
        *out = printingJob;
        break;
    case kJobIsScanning:
        *out = scanningJob;
        break;
    case kJobIsFinishingList:
        for (int i = 0; i < kJobIsWaiting; ++i)
            out[i] = finishingJobs[i];
        break;
    default:
        *out = JobIsEntry{};
        break;
    }
}

std::vector<JobIsEntry> getJobIsList(int kind)
{
    std::vector<JobIsEntry> out;
    SemLock lk(jobIsSem);
    // Free entries are dropped, so an idle slot gives an empty list. The result is a copy that the
    // caller can use after the lock is released.
    auto add = [&](const JobIsEntry& e) {
        if (e.job != -1)
            out.push_back(e);
    };
    switch (kind) {
    case kJobIsRipping: add(rippingJob); break;
    case kJobIsWaitingList: std::for_each(waitingJobs.begin(), waitingJobs.end(), add); break;
    case kJobIsPrinting: add(printingJob); break;
    case kJobIsScanning: add(scanningJob); break;
    case kJobIsFinishingList: std::for_each(std::begin(finishingJobs), std::end(finishingJobs), add); break;
    default: break;
    }
    return out;
}

void assignNonSpoolJobIsInfo(int job, const NonSpoolJobInfo* description)
{
    if (!description)
        return;
    SemLock lk(jobIsSem);
    for (NonSpoolJobInfo& d : nonSpoolJobList)
        if (d.job == job) {
            d = *description;
            // The description may carry another number; the one passed in is the key that later
            // lookups and donePrinting go by.
            d.job = job;
            return;
        }
    nonSpoolJobList.push_back(*description);
    nonSpoolJobList.back().job = job;
}

NonSpoolJobInfo* getNonSpoolJobIsInfo(int job, NonSpoolJobInfo* out)
{
    if (!out)
        return nullptr;
    SemLock lk(jobIsSem);
    // The caller gets a copy, because the entry in the list may be changed or removed as soon as
    // the lock is released. Null means that there is no description, and *out is then untouched.
    for (const NonSpoolJobInfo& d : nonSpoolJobList)
        if (d.job == job) {
            *out = d;
            return out;
        }
    return nullptr;
}
