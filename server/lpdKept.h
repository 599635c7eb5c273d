// Jobs the LPD server received for a spooled queue (print, hold) are kept
// across a stop or a crash until they are in the queue manager's hands:
// lpr was told the job was taken, so it must print, once.
//
// A job's files stay in the temporary directory under its tag
// ("lpd<N>_<client's name>").  As each file has come, before the client is
// told so, a mark "lpd<N>.<control file's name>" names the job's queue and
// the data files come so far: it is made under another name and renamed
// when its control file has come, and each data file of the job that comes
// later is added to it as a line of its own (a line cut short names
// nothing, and is ended as cut before another is added, so that no line
// joins it), so a mark, once there, stays until the job needs it no more,
// and the marks of other jobs are never touched.  A job is taken at the next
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

// A job's mark, made when its control file has come and before the client
// is told so: its queue and the data files of the job come so far (their
// names and bytes as the client sent them).  False when it cannot be made
// (said on the console): the job is not kept over a stop.
bool lpdKeepJob(const std::string& queueName, const LpdFile& control, const std::vector<LpdFile>& files);
// One more data file of the job whose control file is `control`, added to
// its mark as the file has come and before the client is told so.  The
// mark is only ever added to: there is no moment without it.  False when
// the file cannot be added (the mark goes: the job is not kept).
bool lpdKeepFile(const LpdFile& control, const LpdFile& file);
// Tests: a function called before each change the writing of a mark makes
// on the disk (null: none).
void lpdSetKeepingHook(void (*hook)());
// The data files the control file kept as `stored` names, in its order:
// on any line that names one (printing, or 'U'), and those it prints from
// (the lines a job task reads a document from).
struct LpdControlNames {
    std::vector<std::string> named, printed;
};
LpdControlNames lpdControlNames(const std::string& stored);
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
