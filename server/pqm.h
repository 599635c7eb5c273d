// The print queue manager: spooled jobs on the disk.  One record file holds
// a 528-byte job record per job number (0 to 9999), each queue has a spool
// directory with the jobs' sub-files, a statistics file keeps two sets of
// figures per queue, and a user and group file names who may manage jobs.
// The queue lists live in the records (next and previous links); the queue
// table, rebuilt from the records at every start, keeps heads and tails.
//
// Every PQM operation takes the manager's one mutex and calls its Local_PQM
// counterpart, which never locks.  Numbers on the disk are 32-bit
// big-endian.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <vector>

class FileStream;

constexpr int kPQMMaxJobs = 10000;
constexpr int kPQMQueues = 8;
constexpr int kPQMRecordSize = 528;
constexpr int kPQMStatsSize = 88;
constexpr int kPQMMaxSubFile = 99; // the name holds two digits
constexpr int kPQMPathSize = 300;

// Result codes.
enum ErrorList : int {
    NoError = 0,
    ParamErr = -1,
    JobNotFound = -2,
    NoDatabase = -3,
    DirErr = -4,
    MiscErr = -5,
    CallNotSupported = -6,
    NoMemErr = -7,
    BadUAM = -8,
    UserNotAuth = -9,
    AccessDenied = -10,
    ObjectNotFound = -11,
    BadQueueNum = -12,
    NoJobNums = -13,
    BadQueueAttr = -14, // not in the table: named "Unregistered"
};

enum PQMJobState : std::int32_t {
    kJobFree = 0,
    kJobSpooling = 1,
    kJobQueued = 2,
    kJobTaken = 3,
    // A real job removed while copies of it remain and no invisible queue
    // keeps it: in no queue's list, its files kept for the copies until the
    // last of them goes (which takes it along).
    kJobKeptForCopies = 4,
    kJobRequeue = 5,
};

enum PQMQueueType : std::int32_t {
    kQueueNotConfigured = -1,
    kQueuePrint = 0,
    kQueueHold = 1,
    kQueueError = 2,
    kQueueDirect = 3,
    kQueuePrinted = 4,
    kQueueInvisible = 5,
};

// The job record as held in memory; serialised field by field.
struct JOBINFO {
    std::int32_t jobNumber = 0;
    char user[32] = {};
    char job[132] = {};
    char custom1[32] = {};
    char custom2[32] = {};
    char lpdMachine[32] = {};
    char reserved[32] = {};
    char errorText[80] = {};
    char device[16] = {};
    std::int32_t queue = 0;
    std::int32_t source = 0;
    std::int32_t subFiles = 0;
    std::int32_t totalBytes = 0;
    std::int32_t created = 0;
    std::int32_t state = kJobFree;
    std::int32_t savedState = 0;
    std::int32_t attribute = 0;
    std::int32_t next = -1;
    std::int32_t previous = -1;
    std::int32_t resources[16] = {};
    std::int32_t hasConfig = 0;
    std::int32_t realJob = -1;
    std::int32_t refCount = 0;
    std::uint8_t reserved2[16] = {};
    std::int32_t timeStamp = 0;
};

void PQMRecordToBytes(const JOBINFO& record, std::uint8_t out[kPQMRecordSize]);
void PQMRecordFromBytes(const std::uint8_t in[kPQMRecordSize], JOBINFO* record);

// The caller form of a job.
struct PQMJobInfo {
    std::int32_t jobNumber = 0;
    char user[32] = {};
    char job[132] = {};
    char custom1[32] = {};
    char custom2[32] = {};
    char errorText[80] = {};
    std::int32_t queue = 0;
    std::int32_t source = 0;
    std::int32_t subFiles = 0;
    std::int32_t totalBytes = 0;
    std::int32_t created = 0;
    std::int32_t state = 0;
    std::int32_t attribute = 0;
    char atalkQueueName[32] = {};
    char lpdQueueName[32] = {};
    char lpdMachine[32] = {};
    char reserved[32] = {};
    char device[16] = {};
    char queueDir[256] = {};
    std::int32_t next = -1;
    std::int32_t previous = -1;
    std::int32_t position = -1; // the queue, or the 0-based position in a walk of a queue list
};

// One set of queue figures (22 words).
struct QueueStats {
    std::int32_t resetTime = 0;
    std::int32_t jobsCreated = 0;
    std::int32_t JobsPrinted = 0;
    std::int32_t summed = 0;
    std::int32_t reserved1 = 0;
    std::int32_t jobsWaiting = 0;
    std::int32_t reserved2 = 0;
    std::int32_t TotalJobSize = 0;
    std::int32_t TotalRipTime = 0;
    std::int32_t TotalPagesripped = 0;
    std::int32_t TotalPrintTime = 0;
    std::int32_t TotalCopiesPrinted = 0;
    std::int32_t MaxJobsize = 0;
    std::int32_t MaxRipTime = 0;
    std::int32_t MaxPagesRiped = 0;
    std::int32_t MaxPrintTime = 0;
    std::int32_t MaxCopiesPrinted = 0;
    std::int32_t MinJobSize = 0;
    std::int32_t MinRipTime = 0;
    std::int32_t MinPagesRipped = 0;
    std::int32_t MinPrintTime = 0;
    std::int32_t MinCopiesPrinted = 0;
};
static_assert(sizeof(QueueStats) == kPQMStatsSize);

struct PQMQueueRecord {
    std::int32_t sortOrder = 0; // 0 none, 1 "print time", 2 "priority"
    std::int32_t holdAttr = 0;
    char atalkName[32] = {};
    char lpdName[32] = {};
    char dir[256] = {};
    std::int32_t head = -1;
    std::int32_t tail = -1;
    std::int32_t type = kQueueNotConfigured;
    QueueStats stats[2];
};

struct PQMUserEntry {
    char name[36] = {};
    std::uint32_t id = 0;
    std::uint16_t flags = 0;
    char password[10] = {};
    std::int32_t groups[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

// The figures of a finished job (the first word is not read).
struct PQMJobFigures {
    std::int32_t unused = 0;
    std::int32_t ripTime = 0;
    std::int32_t printTime = 0;
    std::int32_t copies = 0;
    std::int32_t pages = 0;
};

using PQMJobCallback = int (*)(PQMJobInfo* info, void* argument, int count);

// ---- Locked operations ------------------------------------------------------

int PQMInitialize();
int PQMIsValidQueue(int queue);
int PQMOkayToPrint(int queue);
int PQMGetQueueType(int queue);
int PQMNumQueues();
int PQMGetHead(int queue);
int PQMGetNextJob(int job);
// A new job under the next free number, or under reserved when that is a
// number PQMReserveJobNumber gave and no job has it yet.
int PQMCreateJob(int queue, int source, int reserved = -1);
// A number for a job on its way into a queue (one being received, say), so
// that it is known by the number it will have there: no job is created
// under it but by PQMCreateJob naming it, until it is released.  NoJobNums
// when every number is taken.
int PQMReserveJobNumber();
void PQMReleaseJobNumber(int job);
char* PQMGetTempPath(int job, int subFile, char* buffer);
FileStream* PQMOpenSubFile(int job, int subFile);
int PQMSubmitSubFile(const char* path, int job, int subFile);
int PQMAppendJob(int job, int queue, int removeFirst);
// PQMAppendJob, when may() (asked under the lock, in the moment the job
// is appended) allows it; *refused tells that it did not, and the job is
// left as it was.
int PQMAppendJobIf(int job, int queue, int removeFirst, const std::function<bool()>& may, bool* refused);
int PQMInsertJob(int job, int queue, int position);
int PQMDupInsertJob(int job, int queue, int position, int* newJob);
int PQMRemoveJob(int job);
int PQMDestroyJob(int job);
int PQMCancelJob(int job);
// A job being spooled whose client is about to be told of the sub-files
// submitted so far: from now on a stop keeps it, and the next start
// appends it to its queue with those sub-files (the state it then takes is
// kept in the record's saved state while it spools).
int PQMKeepSpoolingJob(int job);
int PQMJobIsTaken(int job);
int PQMSetJobTaken(int job, int flag);
int PQMGetJobAttribute(int job);
int PQMSetJobAttribute(int job, int value);
void PQMSetUserDescriptor(int job, const char* text);
void PQMSetJobDescriptor(int job, const char* text);
void PQMSetCust(int job, int which, const char* text);
void PQMSetOutputDevice(int job, const char* text);
char* PQMGetOutputDevice(int job, char* buffer);
void PQMSetJobError(int job, const char* text);
char* PQMGetJobError(int job, char* buffer);
void PQMSetJobDest(int job, int a, int b);
void PQMGetJobDest(int job, int* a, int* b);
int PQMReadJobRecord(int job, JOBINFO* record);
// "/scsi0/spool/jobconf/job<n>.conf": the job's own configuration.
void PQMJobConfPath(int job, char* buffer, std::size_t size);
int PQMWriteJobRecord(int job, JOBINFO* record);
// Reads the job's record, lets change() alter it and writes it back, in one
// moment under the lock (a record read and written in two calls may write
// back links another task changed in between).  The read or write result.
int PQMChangeJobRecord(int job, const std::function<void(JOBINFO&)>& change);
// A job a removal has chosen (as PQMQueueJobs found it) is not printable
// until the removal ends with PQMReleaseFromRemoval: a removal destroys
// its jobs step by step and lets the other tasks at the queue between the
// steps, and the despooler would otherwise hand on a job chosen, which
// the interpreter may end before the removal comes to it.  Neither waits
// nor calls the manager (so may be called in PQMQueueJobs' atOnce).
void PQMClaimForRemoval(const std::vector<PQMJobInfo>& jobs);
void PQMReleaseFromRemoval(const std::vector<PQMJobInfo>& jobs);
// The first job the despooler may print: from queue 1 on, of the print
// queues, each from its head, the first whose attribute has not bit 0 set.
// A job claimed by a removal (above) is passed over.  Taken out of its
// queue in the moment it is chosen, so that no removal or move meets it
// half taken; atOnce(job) runs under the lock right after
// (it must not wait nor call the manager).  Its information (taken) into
// *info; -1 when there is none.
int PQMTakeFirstPrintable(PQMJobInfo* info, const std::function<void(int)>& atOnce = {});
int PQMGetJobInfo(int job, PQMJobInfo* info);
int PQMForAllJobs(PQMJobCallback callback, void* argument);
int PQMForJobsInQueue(int queue, int mode, PQMJobCallback callback, void* argument);
// The jobs of a queue's list, from its head, as they are at one moment: read
// under the lock at once, so that a job freed or moved by another task
// meanwhile cuts no walk short (each position set 0-based).  atOnce, when
// given, runs under the lock right after the walk, so that what it reads
// elsewhere is of the same moment: it must not wait (nor call the manager).
// False for an invalid queue.
bool PQMQueueJobs(int queue, std::vector<PQMJobInfo>* jobs, const std::function<void()>& atOnce = {});
// Destroys, at one moment under the lock, those of the jobs given (as a
// look at the queue found them) that are in the queue's list still, each
// the same job: of that number, made at that time by that user (a number
// another task freed meanwhile may be another job's).  Those destroyed, in
// the order given; a job taken out of the queue or freed meanwhile is not.
// Each destroyed from a print or hold queue, never begun, goes into the job
// log as cancelled.
std::vector<PQMJobInfo> PQMDestroyQueuedJobs(int queue, const std::vector<PQMJobInfo>& jobs);
// The job log's cancelled record of a job removed before the interpreter
// began it, from what its queue knew of it.
void PQMLogRemovedJob(const PQMJobInfo& info);
char* PQMGetATALKQueueName(int queue, char* buffer);
char* PQMGetLPDQueueName(int queue, char* buffer);
// The names the queue's AppleTalk and LPD listeners serve it under (the
// query server lists them); 0, or -1 for a queue the manager does not keep
// (none before its start-up).
int PQMSetATALKQueueName(int queue, const char* name);
int PQMSetLPDQueueName(int queue, const char* name);
char* PQMGetQueueDir(int queue, char* buffer);
char* PQMGetServerName(char* buffer);
QueueStats* PQMGetQueueStats(int queue, int set, QueueStats* buffer);
void PQMGetSystemStats(int set, QueueStats* buffer);
int PQMResetQueueStats(int set);
int PQMAuthCleartxt(const char* user, const char* password);
void PQMParsePSFile(FileStream* stream, int job);

// Run for every job that start-up leaves queued or puts back in a print
// queue (the despooler counts its work with it); none by default.
void PQMSetJobQueuedHook(void (*hook)());

// Forgets every module state as a restart of the controller would (the
// record file is closed, nothing is saved); the next PQMInitialize starts
// from the disk.
void PQMReset();

// ---- Unlocked operations (the module's own, or under the mutex) -------------

int Local_PQMInitialize();
int Local_PQMReadJobRecord(int job, JOBINFO* record);
int Local_PQMWriteJobRecord(int job, JOBINFO* record);
void Local_PQMCloseRecFile();
const char* Local_PQMGetRecFileName();
const char* Local_PQMGetQStatsFileName();
const char* Local_PQMGetPasswordFileName();
char* Local_PQMConstructFileName(char* buffer, int queue, int job, int subFile, int source, int other, int extension);
void Local_PQMDeconstructFileName(const char* name, int* queue, int* job, int* subFile, int* source, int* other,
                                  int* extension);
char* Local_PQMGetSubFilePath(int job, int subFile, char* buffer);
char* Local_PQMGetTempPath(int job, int subFile, char* buffer);
char PQMSourceLetter(int source);

int Local_PQMSetATALKQueueName(int queue, const char* name);
int Local_PQMSetLPDQueueName(int queue, const char* name);
int Local_PQMGetATALKQueueNumber(const char* name, int length);
int Local_PQMGetLPDQueueNumber(const char* name);
int Local_PQMGetQueueCount();
int Local_PQMUpdateFontList(const char* path);
int Local_PQMSetQueueDir(int queue, const char* directory);
int Local_PQMSetQueueAttr(int queue, const char* text);
void Local_PQMSetJobLPDMachineName(int job, const char* name);
void Local_PQMSetJobTime(int job, std::int32_t time);
std::int32_t Local_PQMGetJobTime(int job);
int Local_PQMEnterJobStats(int job, const PQMJobFigures* figures);
void Local_PQMShutdown();
int Local_PQMPeriodic();
int Local_PQMUnlinkSubFile(int job, int subFile);
int Local_PQMMapUserName(const char* name, std::uint32_t* id);
const PQMUserEntry* Local_PQMGetUserInfo(std::uint32_t id);
int Local_PQMMapGroupName(const char* name, std::uint32_t* id);
const PQMUserEntry* Local_PQMGetGroupInfo(std::uint32_t id);
int Local_PQMInitUserDB(const char* path);
int Local_PQMAuthCleartxt(const char* user, const char* password);
const char* Local_PQMErrorName(int code);
const char* Local_PQMErrorMssg(int code);
void Local_PQMPError(int code);
