// Jobs the LPD server received for a spooled queue (print, hold) are kept
// across a stop or a crash until they are in the queue manager's hands:
// lpr was told the job was taken, so it must print, once.
//
// A job's files stay in the temporary directory under its tag
// ("lpd<N>_<client's name>").  As each file has come, before the client is
// told so, a mark "lpd<N>.<control file's name>" names the job's queue and
// the data files come so far; it is written under another name and then
// renamed, so a mark that is there is whole.  A job is taken at the next
// start only when its mark is there and every file its control file
// prints from came, so a job cut short is never taken for a whole one.
// Right before the spooler commits the job to its queue the mark is told
// the queue manager's job number and creation time; right after, the mark
// goes.  At the next start a job with its mark and all its files goes to
// its queue again, unless the queue manager holds the job the mark names
// (committed in the instant before the mark went): then only its files go.
#pragma once

#include <string>
#include <vector>

#include "server/lpd.h"

constexpr char kLpdTmpDir[] = "/scsi0/tmp/";
// The tags of received files: "lpd" and a number counting up from the start.
constexpr char kLpdStoredPrefix[] = "lpd";

// Writes the marks of the jobs of one receive, as each file has come and
// before the client is told so: the control files come so far, and the
// other files received.  Each job's mark names the data files its control
// file names, and their bytes.
void lpdKeepReceived(const std::string& queueName, const std::vector<LpdFile>& controls,
                     const std::vector<LpdFile>& received);
// The files of `dataFiles` that the control file kept as `stored` names
// (on any line that names a data file: printing, or 'U'), in their order:
// the files of its job, when one connection brings several.
std::vector<LpdFile> lpdFilesOfJob(const std::string& stored, const std::vector<LpdFile>& dataFiles);
// The spooler is about to commit the job as the queue manager's job.
void lpdKeptSpooling(const std::string& stored, int pqmJob);
// The job is in its queue, cancelled or ended: nothing is kept for it.
void lpdKeptDrop(const std::string& stored);

// At start, before the first client is served: the jobs of an earlier run
// to hand on to their queues (oldest first; the caller owns them).  Every
// other file of an earlier run's jobs is deleted.  lastTag: the highest tag
// number of the jobs kept (0 none), which new jobs must count up from.
std::vector<LpdJobNode*> lpdKeptJobsAtStart(unsigned* lastTag);
