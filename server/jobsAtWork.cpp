#include "server/jobsAtWork.h"

#include <algorithm>
#include <cstring>

#include "host/service/jobis.h"
#include "server/despooler.h"
#include "server/pqm.h"

std::vector<JobAtWork> jobsAtWork()
{
    // A job moves from list to list while they are read, one at a time,
    // always on: ripping, waiting, printing, finishing.  Read in that order,
    // a job still listed once they are read is found in one of them.
    std::vector<JobIsEntry> ripping = getJobIsList(kJobIsRipping);
    std::vector<JobIsEntry> waiting = getJobIsList(kJobIsWaitingList);
    std::vector<JobIsEntry> printing = getJobIsList(kJobIsPrinting);
    std::vector<JobIsEntry> finishing = getJobIsList(kJobIsFinishingList);
    std::vector<std::pair<JobIsEntry, JobAtWork::Stage>> order;
    for (const JobIsEntry& e : printing)
        order.emplace_back(e, JobAtWork::Printing);
    for (const JobIsEntry& e : finishing)
        order.emplace_back(e, JobAtWork::Finishing);
    for (const JobIsEntry& e : waiting)
        order.emplace_back(e, JobAtWork::Waiting);
    for (const JobIsEntry& e : ripping)
        order.emplace_back(e, JobAtWork::Ripping);
    std::vector<JobAtWork> jobs;
    std::vector<int> seen, queueJobs;
    for (const auto& [e, stage] : order) {
        if (e.job < 0 || std::find(seen.begin(), seen.end(), e.job) != seen.end())
            continue;
        seen.push_back(e.job);
        queueJobs.push_back(e.queueJob);
        JobAtWork j;
        j.stage = stage;
        j.job = e.job;
        if (e.queueJob >= 0) {
            PQMJobInfo info;
            if (PQMGetJobInfo(e.queueJob, &info) != 0 || info.state == kJobFree)
                continue;
            j.queue = info.queue;
            j.user = info.user;
            j.number = info.jobNumber;
            j.name = info.job;
            j.bytes = info.totalBytes;
        } else {
            NonSpoolJobInfo d;
            if (getNonSpoolJobIsInfo(e.job, &d)) {
                j.user.assign(d.user, strnlen(d.user, sizeof d.user));
                j.name.assign(d.title, strnlen(d.title, sizeof d.title));
            }
            j.number = e.job;
        }
        jobs.push_back(j);
    }
    // The despooler's job on its way to the interpreter (which may still be
    // busy with another job) is left out of its queue already.
    int taken = dqJobTaken();
    bool atInterpreter = std::find(queueJobs.begin(), queueJobs.end(), taken) != queueJobs.end();
    PQMJobInfo info;
    if (taken >= 0 && !atInterpreter && PQMGetJobInfo(taken, &info) == 0 && info.state != kJobFree)
        jobs.push_back({JobAtWork::Taken, -1, info.queue, info.jobNumber, info.user, info.job, info.totalBytes});
    return jobs;
}
