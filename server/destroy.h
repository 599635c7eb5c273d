// The end of a despooled job: while the interpreter runs a job that came
// from a print queue, its id is paired with the queue manager's job number;
// when the job log reports it finished or aborted, the job moves to the
// printed queue (or is destroyed when there is none), and a failed job keeps
// its error text in its record.
#pragma once

#include <utility>
#include <vector>

constexpr int kDestroyEntries = 32;

struct PQMJobInfo;

// Start-up: the lock, the printed queue and an empty table.  Every other
// call does nothing before it.
void destroyInit();
void destroy_RememberJob(int jobId, int jobNumber);
void destroy_JobFinished(int jobId);
void destroy_JobAborted(int jobId);
void destroy_JobError(int jobId, const char* text);
// The despooler takes a job out of its queue only with an entry kept for
// it, so that every job it hands on is remembered until its end (a job at
// work and not remembered would go to the printed queue before it
// printed): waits until an entry is free and keeps it for the next job
// remembered (kept already: at once).  Does nothing before destroyInit.
void destroy_KeepEntry();
// A job of the queue manager whose replay was cancelled: unless the
// interpreter began it (its end then disposes of it), it leaves as an
// aborted one does (to the printed queue, or destroyed), logged cancelled.
void destroy_CancelledJobNotBegun(int jobNumber);
// What the queue manager knows of the job the interpreter runs as jobId,
// while it is remembered (its end not yet disposed of it): false for any
// other job.
bool destroy_QueueJobInfo(int jobId, PQMJobInfo* info);
// Forgets the table and the lock (tests start afresh on a new kernel).
void destroyReset();

// Every call of destroy_RememberJob so far, oldest first: {job id, job
// number} (what the interpreter host reported, also the ignored ones).
std::vector<std::pair<int, int>> destroyRememberedJobs();
void destroyRememberedJobsClear();
