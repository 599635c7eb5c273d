// The queue manager's operations: start-up from the disk, job numbers, the
// queue lists, duplicates, statistics, descriptors and the locked layer.
#include "server/pqm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "host/service/semLock.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "host/service/strings.h"
#include "platform/ios.h"
#include "server/dsc.h"
#include "server/fileForAll.h"
#include "server/jobLog.h"
#include "server/pqmState.h"
#include "host/service/psReader.h"
#include "server/resLib.h"

using namespace pqm;

namespace {

constexpr const char* kFailureNote = "/scsi0/pqmfailed";
constexpr const char* kJobConfDir = "/scsi0/spool/jobconf";
constexpr const char* kServerName = "tarvik";
// The length of the marker text written by Local_PQMDupInsertJob: 24 characters and a job number
// padded to five. The duplicate's record starts this many bytes and one sub-file short, and
// submitting the marker brings both figures level with the real job's.
constexpr int kDupMarkerBytes = 29;

std::int32_t now() { return static_cast<std::int32_t>(std::time(nullptr)); }

void failureNote(const char* text)
{
    FileStream* f = FileStream::open(kFailureNote, "w");
    if (!f)
        return;
    f->write(text, 1, std::strlen(text));
    FileStream::close(f);
}

void jobConfPath(int job, char* buffer, std::size_t size) { PQMJobConfPath(job, buffer, size); }

long fileSize(const char* path)
{
    ios::Stat st;
    return ios::stat(path, &st) == OK ? static_cast<long>(st.size) : 0;
}

// Moves a job's files to another queue's directory. The first character of a file name is the
// queue number as a hex digit, so going from queue 1 to queue 3 changes a leading 1 to 3 and
// leaves the rest. The record is not touched: callers run this while it still names the old queue,
// before linkAfter overwrites that.
void moveJobFiles(int job, int from, int to)
{
    if (!validQueueNumber(from) || !validQueueNumber(to) || from == to)
        return;
    State& s = state();
    char pattern[32];
    Local_PQMConstructFileName(pattern, from, job, -2, -2, 'Q', -1);
    std::string toDir = s.table[to].dir;
    FileForAll(s.table[from].dir, pattern, [&](const char* path, const char* name, long) {
        int q, j, n, src, other, ext;
        Local_PQMDeconstructFileName(name, &q, &j, &n, &src, &other, &ext);
        std::string moved = name;
        char digit[4];
        std::snprintf(digit, sizeof digit, "%01X", to);
        moved[0] = digit[0];
        S_FileRename((toDir + "/" + moved).c_str(), path);
        return 0;
    });
}

// Unlinks a queued job from its list: it becomes taken, without links.
int removeJob(int job)
{
    State& s = state();
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (r.state != kJobQueued || !validQueueNumber(r.queue))
        return MiscErr;
    PQMQueueRecord& q = s.table[r.queue];
    JOBINFO other;
    // With the list 3, 7, 9, removing 7 gives 9 the previous 3 and 3 the next 9, and the queue's
    // ends stay. Where a side has no neighbour, or its record cannot be read, the queue's tail or
    // head takes over the job's link instead.
    if (r.next >= 0 && Local_PQMReadJobRecord(r.next, &other) == NoError) {
        other.previous = r.previous;
        Local_PQMWriteJobRecord(r.next, &other);
    } else {
        q.tail = r.previous;
    }
    if (r.previous >= 0 && Local_PQMReadJobRecord(r.previous, &other) == NoError) {
        other.next = r.next;
        Local_PQMWriteJobRecord(r.previous, &other);
    } else {
        q.head = r.next;
    }
    if (q.head == job)
        q.head = r.next;
    if (q.tail == job)
        q.tail = r.previous;
    // The record keeps its queue number, by which the start-up finds where to put back a job that
    // was taken when the controller stopped.
    r.state = kJobTaken;
    r.next = r.previous = -1;
    return Local_PQMWriteJobRecord(job, &r);
}

int countJobs(int queue)
{
    int n = 0;
    walkQueue(queue, [&](int, const JOBINFO&) {
        ++n;
        return true;
    });
    return n;
}

// appendJob adds at the tail, so surplus jobs are taken from the head: with a maximum of 10 and 12
// jobs, two heads go. A failed destruction ends the loop, since the count would not fall.
void trimPrintedQueue(int queue)
{
    State& s = state();
    for (int guard = 0; guard < kPQMMaxJobs && countJobs(queue) > s.maxPrinted; ++guard) {
        int head = s.table[queue].head;
        if (head < 0 || Local_PQMDestroyJobUnlocked(head) != NoError)
            break;
    }
}

// Links a job after `after` (-1: at the head) in a queue.
int linkAfter(int job, JOBINFO& r, int queue, int after)
{
    // The job must be in no list by now: its old links are overwritten, and former neighbours
    // would go on pointing at it. r is the caller's copy of the record and is written back whole.
    PQMQueueRecord& q = state().table[queue];
    JOBINFO a;
    // next is taken from the list before it changes. Inserting 7 after 3 in the list 3, 9 gives 7
    // the links 3 and 9, then 3 the next 7 and 9 the previous 7. In an empty queue both links are
    // -1, and the job becomes head and tail.
    int next = after < 0 ? q.head : (Local_PQMReadJobRecord(after, &a) == NoError ? a.next : -1);
    r.previous = after;
    r.next = next;
    r.state = kJobQueued;
    r.savedState = 0; // in a queue: the state a stop gives a job it spools is spent
    r.queue = queue;
    // The job's own record goes first: if this write fails, the neighbours and the queue's ends
    // are still as they were.
    int e = Local_PQMWriteJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (after >= 0 && Local_PQMReadJobRecord(after, &a) == NoError) {
        a.next = job;
        Local_PQMWriteJobRecord(after, &a);
    } else {
        q.head = job;
    }
    JOBINFO n;
    if (next >= 0 && Local_PQMReadJobRecord(next, &n) == NoError) {
        n.previous = job;
        Local_PQMWriteJobRecord(next, &n);
    } else {
        q.tail = job;
    }
    return NoError;
}

// Puts a job at the tail of a queue from whatever state it is in, apart from the two refused
// below. removeFirst is needed for a job that is still in a list; one being spooled, or already
// taken by removeJob, has no links to undo.
int appendJob(int job, int queue, bool removeFirst)
{
    State& s = state();
    if (!isValidQueue(queue))
        return BadQueueNum;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    // A job destroyed meanwhile (its end reported after a removal, say)
    // comes back into no queue.
    if (r.state == kJobFree || r.state == kJobKeptForCopies)
        return JobNotFound;
    if (r.queue != queue)
        moveJobFiles(job, r.queue, queue);
    if (removeFirst) {
        removeJob(job);
        // removeJob changed the record through a copy of its own, and linkAfter will write r back
        // whole, so r has to be read again.
        Local_PQMReadJobRecord(job, &r);
    }
    e = linkAfter(job, r, queue, s.table[queue].tail);
    if (e != NoError)
        return e;
    if (s.table[queue].type == kQueuePrinted)
        trimPrintedQueue(queue);
    return NoError;
}

int pushJob(int job, int queue)
{
    if (!isValidQueue(queue))
        return BadQueueNum;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    // A taken job is not accepted as it is: the start-up first sets it to kJobRequeue. For such a
    // job removeJob below has nothing to unlink, and its refusal does no harm.
    if (r.state != kJobQueued && r.state != kJobRequeue)
        return JobNotFound;
    if (r.queue != queue)
        moveJobFiles(job, r.queue, queue);
    removeJob(job);
    Local_PQMReadJobRecord(job, &r);
    return linkAfter(job, r, queue, -1);
}

// The position-th job of a queue counting from 1 at the head, or its tail
// when it holds fewer.
int jobAtPosition(int queue, int position)
{
    // In the list 4, 8, 6 position 2 stops at 8, and position 5 runs out of jobs with found at 6.
    // An empty queue gives -1, which linkAfter takes for the head.
    int found = -1, n = 0;
    walkQueue(queue, [&](int job, const JOBINFO&) {
        found = job;
        return ++n < position;
    });
    return found;
}

// Finds a queue's head and tail again from the links kept in the job records: takes the first
// record queued there, follows previous back to the head, then next on to the tail. With the list
// 9, 2, 5 the scan meets 2, goes back to 9, and then runs through 2 to 5.
int setupQueue(int queue)
{
    PQMQueueRecord& q = state().table[queue];
    q.head = q.tail = -1;
    JOBINFO r;
    int first = -1;
    for (int job = 0; job < kPQMMaxJobs && Local_PQMReadJobRecord(job, &r) == NoError; ++job) {
        if (r.state == kJobQueued && r.queue == queue) {
            first = job;
            break;
        }
    }
    if (first < 0)
        return NoError;
    int head = first;
    // A list cannot have more links than there are job numbers, so reaching that count means the
    // links run in a circle. The two walks answer with different codes, which tells a broken
    // backward chain from a broken forward one.
    for (int steps = 0; r.previous != -1; ++steps) {
        int previous = r.previous;
        if (steps >= kPQMMaxJobs || Local_PQMReadJobRecord(previous, &r) != NoError)
            return CallNotSupported;
        head = previous;
    }
    int tail = head;
    Local_PQMReadJobRecord(head, &r);
    for (int steps = 0; r.next != -1; ++steps) {
        int next = r.next;
        if (steps >= kPQMMaxJobs || Local_PQMReadJobRecord(next, &r) != NoError)
            return NoMemErr;
        tail = next;
    }
    q.head = head;
    q.tail = tail;
    return NoError;
}

// jobsWaiting is not kept up as jobs come and go: it is counted from the list when statistics are
// asked for, into both sets. Jobs with an attribute other than 0 are left out.
void recount(int queue)
{
    PQMQueueRecord& q = state().table[queue];
    q.stats[0].jobsWaiting = q.stats[1].jobsWaiting = 0;
    walkQueue(queue, [&](int, const JOBINFO& r) {
        if (r.attribute == 0) {
            ++q.stats[0].jobsWaiting;
            ++q.stats[1].jobsWaiting;
        }
        return true;
    });
}

bool yes(const char* key)
{
    char v[kDictValueSize];
    return dictRead(SYSDICT, key, v) == 0 && S_strcasecmp(v, "YES") == 0;
}

bool firstSubFileThere(int job, const JOBINFO& r)
{
    char pattern[32];
    Local_PQMConstructFileName(pattern, r.queue, job, 0, -2, 'Q', -3);
    return FileForAll(state().table[r.queue].dir, pattern, [](const char*, const char*, long) { return 1; }) != 0;
}

void storeDescriptor(int job, const char* text, bool user)
{
    JOBINFO r;
    if (!text || Local_PQMReadJobRecord(job, &r) != NoError)
        return;
    char* field = user ? r.user : r.job;
    std::size_t max = user ? sizeof r.user - 1 : sizeof r.job - 1;
    const char* p = text;
    // Takes either plain text or a PostScript string. From (Plan \(old\) B) x it stores Plan
    // \(old\) B: the opening parenthesis is dropped, the first unescaped closing one ends the
    // text, and escapes are copied with their backslash, not decoded. Plain text runs to its end
    // or until the field is full.
    bool string = *p == '(';
    if (string)
        ++p;
    std::size_t n = 0;
    while (*p && n < max) {
        if (string && *p == ')')
            break;
        if (*p == '\\' && p[1]) {
            field[n++] = *p++;
            if (n < max)
                field[n++] = *p;
            ++p;
            continue;
        }
        field[n++] = *p == '\t' ? ' ' : *p;
        ++p;
    }
    field[n] = '\0';
    Local_PQMWriteJobRecord(job, &r);
}

// Reads a record, lets f change it and writes it back; nothing happens when it cannot be read. It
// takes no lock, so the caller must hold the manager's for the three steps to be one.
template <typename F>
void changeRecord(int job, F f)
{
    JOBINFO r;
    if (Local_PQMReadJobRecord(job, &r) != NoError)
        return;
    f(r);
    Local_PQMWriteJobRecord(job, &r);
}

} // namespace

// ---- Start-up --------------------------------------------------------------------------

namespace {

// A job being spooled whose client was told of the documents submitted so
// far (PQMKeepSpoolingJob) goes to its queue at the start after a stop with
// those documents; the one it was receiving goes.
bool keepSpooled(int job, JOBINFO& r)
{
    // The mark is savedState, set by PQMKeepSpoolingJob while the job stays in kJobSpooling. A
    // false answer makes the caller destroy the job, so one without the mark or without a
    // submitted sub-file goes.
    if (r.savedState != kJobQueued || r.subFiles <= 0 || !isValidQueue(r.queue))
        return false;
    // Submitting renames a file to its sub-file path, so one still at a temporary path is a
    // document that was not submitted.
    for (int sub = 0; sub <= kPQMMaxSubFile; ++sub) {
        char temp[kPQMPathSize];
        if (Local_PQMGetTempPath(job, sub, temp) && S_FileExists(temp) == 0)
            S_FileDelete(temp);
    }
    r.savedState = 0;
    if (Local_PQMWriteJobRecord(job, &r) != NoError || appendJob(job, r.queue, false) != NoError)
        return false;
    std::printf("PQMINIT: job %d, whose client was told it was taken, goes to its queue\n", job);
    Local_PQMReadJobRecord(job, &r);
    return true;
}

} // namespace

// Brings the manager up from the disk in a fixed order: paths from the system dictionary, the
// queues with their lists, the statistics, then the jobs the stop interrupted, the password file
// and the printed queue's limit. The job sweep needs directories, types and list ends to be set
// already, as it appends, pushes and destroys jobs. Failures set initDone back to 0, so that the
// next call starts again.
int Local_PQMInitialize()
{
    State& s = state();
    if (s.initDone)
        return NoError;
    // Set before the work, because Local_PQMSetQueueDir, called below, starts the initialisation
    // itself while this is 0.
    s.initDone = 1;
    for (PQMQueueRecord& q : s.table) {
        QueueStats keep[2] = {q.stats[0], q.stats[1]};
        q = PQMQueueRecord{};
        q.stats[0] = keep[0];
        q.stats[1] = keep[1];
    }
    s.queueCount = 0;
    s.numRealQueues = 0;
    s.invisibleQueue = -1;
    s.printedQueue = -1;
    s.maxPrinted = 10;
    s.nextJobNum = 0;
    s.unknownText = GetStringforIndex(kStatusUnknown);

    char v[kDictValueSize];
    struct Key {
        const char* key;
        std::string* into;
        const char* failure;
    } keys[] = {{kSysKeyJobRecords, &s.recFile, "Failed to find PQMREC in system dictionary\n"},
                {kSysKeyQueueStats, &s.statsFile, "Failed to find PQMSTAT in system dictionary\n"},
                {kSysKeyQueuePasswords, &s.passwordFile, "Failed to find PQMPASSWD in system dictionary\n"}};
    for (const Key& k : keys) {
        if (dictRead(SYSDICT, k.key, v) != 0) {
            failureNote(k.failure);
            s.initDone = 0;
            return NoDatabase;
        }
        *k.into = v;
    }
    Local_PQMCloseRecFile();

    bool direct = yes(kSysKeyEnableDirect), queues = yes(kSysKeyEnableQueues), hold = yes(kSysKeyEnableHold),
         printed = yes(kSysKeyEnablePrinted);

    char lib[kResPathSize];
    if (S_FileExists(RESLibraryDir(lib)) != 0)
        S_DirectoryCreate(lib);
    if (S_FileExists(kJobConfDir) != 0)
        S_DirectoryCreate(kJobConfDir);

    for (int q = 0; q < kPQMQueues; ++q) {
        // Queue 0 has a switch of its own; the other queues share one, so when that is off the
        // loop can end at queue 1.
        if (q == 0 && !direct)
            continue;
        if (q > 0 && !queues)
            break;
        PQMQueueRecord& rec = s.table[q];
        if (dictKey(q, kSysKeyQueueDir, v) == 0) {
            if (Local_PQMSetQueueDir(q, v) != NoError) {
                failureNote("Failed to set Queue Directory\n");
                s.initDone = 0;
                return MiscErr;
            }
        } else if (q != 0) {
            // A queue without a directory is not set up; queue 0 alone may do without one.
            continue;
        }
        if (dictKey(q, kSysKeyQueueSort, v) == 0)
            rec.sortOrder = S_strcasecmp(v, "print time") == 0 ? 1 : S_strcasecmp(v, "priority") == 0 ? 2 : 0;
        int type = q == 0 ? kQueueDirect : kQueuePrint;
        if (dictKey(q, kSysKeyQueueType, v) == 0) {
            if (S_strcasecmp(v, "direct") == 0) {
                type = kQueueDirect;
            } else if (S_strcasecmp(v, "hold") == 0) {
                if (!hold)
                    continue;
                type = kQueueHold;
            } else if (S_strcasecmp(v, "error") == 0) {
                type = kQueueError;
            } else if (S_strcasecmp(v, "printed") == 0) {
                if (!printed)
                    continue;
                type = kQueuePrinted;
                s.printedQueue = q;
                int max = 0;
                if (dictReadInt(SYSDICT, kSysKeyMaxPrinted, &max) == 0)
                    s.maxPrinted = max;
            } else if (S_strcasecmp(v, "invisible") == 0) {
                type = kQueueInvisible;
                s.invisibleQueue = q;
            }
        }
        rec.type = type;
        int e = setupQueue(q);
        if (e != NoError) {
            failureNote("Failed to setup queue\n");
            s.initDone = 0;
            return e;
        }
        if (dictKey(q, kSysKeyQueueAttributes, v) == 0 && Local_PQMSetQueueAttr(q, v) != NoError) {
            failureNote("Failed to set queue attributes\n");
            s.initDone = 0;
            return BadUAM;
        }
        ++s.queueCount;
        // With queues 0 and 3 set up, queueCount is 2 and this is 3: the highest number in use,
        // which PQMNumQueues returns.
        s.numRealQueues = q;
    }

    loadStats();

    JOBINFO r;
    // Jobs taken for printing when the controller stopped, to go back to
    // the head of their queues.
    struct Taken {
        std::int32_t created;
        int job;
    };
    std::vector<Taken> taken;
    for (int job = 0; job < kPQMMaxJobs && Local_PQMReadJobRecord(job, &r) == NoError; ++job) {
        // A job kept here goes on through the checks below, since keepSpooled has read r again as
        // queued; in a print queue it too gets the file check and the hook.
        if (r.state == kJobSpooling && !keepSpooled(job, r)) {
            Local_PQMDestroyJobUnlocked(job);
            continue;
        }
        if ((r.state != kJobQueued && r.state != kJobTaken) || !validQueueNumber(r.queue) ||
            s.table[r.queue].type != kQueuePrint)
            continue;
        // A record whose first sub-file is gone has nothing to print. Copies pass because their
        // marker file stands as sub-file 0 in their own queue's directory.
        if (!firstSubFileThere(job, r)) {
            std::printf("PQMINIT: I can't find the files associated with a particular job\n");
            Local_PQMDestroyJobUnlocked(job);
            continue;
        }
        if (r.state == kJobTaken) {
            taken.push_back({r.created, job});
            continue;
        }
        if (s.jobQueuedHook)
            s.jobQueuedHook();
    }
    // Several jobs are taken at once while the printer works on one and the
    // interpreter on the next.  Each goes to the head of its queue, the one
    // taken last first, so that they print again in the order they were
    // taken: the order they were made in (job numbers break a tie within a
    // second; they are handed out afresh at each start).
    std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
        return a.created != b.created ? a.created > b.created : a.job > b.job;
    });
    // Of jobs made at 100 and 105 the later is pushed first and the earlier then goes ahead of it,
    // so the head is the job from 100.
    for (const Taken& t : taken) {
        if (Local_PQMReadJobRecord(t.job, &r) != NoError)
            continue;
        // pushJob refuses kJobTaken, and the new state has to be in the stored record because
        // pushJob reads that and not r.
        r.state = kJobRequeue;
        if (Local_PQMWriteJobRecord(t.job, &r) != NoError || pushJob(t.job, r.queue) != NoError) {
            Local_PQMDestroyJobUnlocked(t.job);
            break;
        }
        if (s.jobQueuedHook)
            s.jobQueuedHook();
    }

    if (dictRead(SYSDICT, kSysKeyQueuePasswords, v) == 0) {
        int e = Local_PQMInitUserDB(v);
        if (e != NoError) {
            failureNote("Failed to get password file from dictionary\n");
            s.initDone = 0;
            return e;
        }
    }

    // The dictionary may now allow fewer printed jobs than the queue held at the stop, so the
    // surplus goes at once and not with the next append.
    if (printed && s.printedQueue >= 0) {
        std::printf("numjobs = %d, maxjobs = %d\n", countJobs(s.printedQueue), s.maxPrinted);
        trimPrintedQueue(s.printedQueue);
    }
    std::printf("PQMINIT - Complete\n");
    return NoError;
}

// ---- Queue table ---------------------------------------------------------------------------

int Local_PQMSetQueueDir(int queue, const char* directory)
{
    if (!state().initDone)
        Local_PQMInitialize();
    if (!validQueueNumber(queue) || !directory)
        return ParamErr;
    if (S_FileIdentify(directory) != 0)
        S_DirectoryCreate(directory);
    if (S_FileIdentify(directory) != 0)
        return DirErr;
    copyText(state().table[queue].dir, sizeof state().table[queue].dir, directory);
    return NoError;
}

int Local_PQMSetQueueAttr(int queue, const char* text)
{
    if (!validQueueNumber(queue) || !text)
        return ParamErr;
    if (S_strcasecmp(text, "HoldQueue") == 0)
        state().table[queue].holdAttr = 1;
    else if (S_strcasecmp(text, "NormalQueue") == 0)
        state().table[queue].holdAttr = 0;
    else
        return BadQueueAttr;
    return NoError;
}

int Local_PQMSetATALKQueueName(int queue, const char* name)
{
    if (!state().initDone)
        Local_PQMInitialize();
    if (!validQueueNumber(queue))
        return -1;
    copyText(state().table[queue].atalkName, sizeof state().table[queue].atalkName, name);
    return 0;
}

int Local_PQMSetLPDQueueName(int queue, const char* name)
{
    if (!state().initDone)
        Local_PQMInitialize();
    if (!validQueueNumber(queue))
        return -1;
    copyText(state().table[queue].lpdName, sizeof state().table[queue].lpdName, name);
    return 0;
}

// The first queue in number order whose name agrees wins. Case is ignored and length characters
// are compared, whereas the LPD lookup below needs the whole name exactly. Unnamed queues are
// passed over, and a null name ends the loop before it starts.
int Local_PQMGetATALKQueueNumber(const char* name, int length)
{
    for (int q = 0; q < kPQMQueues && name; ++q)
        if (state().table[q].atalkName[0] && S_StrncmpNoCase(state().table[q].atalkName, name, length) == 0)
            return q;
    return -1;
}

int Local_PQMGetLPDQueueNumber(const char* name)
{
    for (int q = 0; q < kPQMQueues && name; ++q)
        if (state().table[q].lpdName[0] && std::strcmp(state().table[q].lpdName, name) == 0)
            return q;
    return -1;
}

int Local_PQMGetQueueCount()
{
    int n = 0;
    for (int q = 0; q < kPQMQueues; ++q)
        n += isValidQueue(q) ? 1 : 0;
    return n;
}

int Local_PQMUpdateFontList(const char* path)
{
    int result = 0;
    for (int q = 0; q < kPQMQueues; ++q)
        if (isValidQueue(q) && state().table[q].dir[0])
            result = S_FileCopy((std::string(state().table[q].dir) + "/fontlist.prn").c_str(), path);
    return result;
}

// ---- Jobs -----------------------------------------------------------------------------------

namespace {

bool reservedNumber(int job)
{
    const std::vector<int>& r = state().reserved;
    return std::find(r.begin(), r.end(), job) != r.end();
}

bool freeNumber(int job)
{
    JOBINFO r;
    return Local_PQMReadJobRecord(job, &r) != NoError || r.state == kJobFree;
}

// The next number in turn that no job has and none is reserved; -1 when
// every number is taken.
int nextFreeNumber()
{
    State& s = state();
    for (int tries = 0; tries < kPQMMaxJobs; ++tries) {
        // The turn moves on even past numbers that are in use, so a number just freed is not given
        // out again until the turn comes round to it. After kPQMMaxJobs - 1 it starts at 0 again.
        int n = s.nextJobNum;
        s.nextJobNum = n >= kPQMMaxJobs - 1 ? 0 : n + 1;
        if (!reservedNumber(n) && freeNumber(n))
            return n;
    }
    return -1;
}

} // namespace

// Answers the job number, or an error code that callers tell apart by its sign. A reserved number
// is used if it is on the reserved list and still free, otherwise the next free one is taken
// without a word; the reservation itself stays until PQMReleaseJobNumber. The new job is
// kJobSpooling and in no list: sub-files are submitted to it, then it is appended to a queue.
int Local_PQMCreateJob(int queue, int source, int reserved)
{
    State& s = state();
    JOBINFO r;
    int job = reserved >= 0 && reservedNumber(reserved) && freeNumber(reserved) ? reserved : nextFreeNumber();
    if (job < 0)
        return NoJobNums;
    r = JOBINFO{};
    copyText(r.user, sizeof r.user, s.unknownText.c_str());
    copyText(r.job, sizeof r.job, s.unknownText.c_str());
    char device[kDictValueSize] = "";
    dictRead(SYSDICT, kSysKeyDefaultDevice, device);
    copyText(r.device, sizeof r.device, device);
    r.queue = queue;
    r.source = source;
    r.created = now();
    r.state = kJobSpooling;
    r.next = r.previous = -1;
    for (std::int32_t& res : r.resources)
        res = -1;
    // -1 marks a real job, and the count of 1 stands for the job itself; each duplicate adds one.
    r.realJob = -1;
    r.refCount = 1;
    int e = Local_PQMWriteJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (isValidQueue(queue)) {
        ++s.table[queue].stats[0].jobsCreated;
        ++s.table[queue].stats[1].jobsCreated;
    }
    return job;
}

int Local_PQMSubmitSubFile(const char* path, int job, int subFile)
{
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    char to[kPQMPathSize];
    if (!path || !Local_PQMGetSubFilePath(job, subFile, to))
        return ParamErr;
    r.subFiles += 1;
    r.totalBytes += static_cast<std::int32_t>(fileSize(path));
    e = Local_PQMWriteJobRecord(job, &r);
    if (e != NoError)
        return e;
    S_FileRename(to, path);
    return NoError;
}

namespace {

// followReal: a duplicate may take its real job with it (a real job is
// never a duplicate itself, so one step is all there is to follow).
int destroyJob(int job, bool followReal)
{
    State& s = state();
    JOBINFO r;
    if (Local_PQMReadJobRecord(job, &r) != NoError || r.state == kJobFree)
        return JobNotFound;
    // Removed already: it is kept only for its copies, the last of which
    // takes it along.
    if (r.state == kJobKeptForCopies && followReal)
        return JobNotFound;
    // Take a job with one copy, refCount 2. If the copy goes first, the count falls to 1 and the
    // job stays. If the job goes first, it leaves its queue with the count at 1 and its files
    // kept; when the copy goes, the count reaches 0 and the job's files and record go too.
    if (r.realJob != -1 && r.realJob != job) {
        JOBINFO real;
        if (followReal && Local_PQMReadJobRecord(r.realJob, &real) == NoError && real.state != kJobFree) {
            real.refCount -= 1;
            Local_PQMWriteJobRecord(r.realJob, &real);
            if (real.refCount <= 0) {
                real.refCount = 1; // so that it is deleted, not kept for a duplicate
                Local_PQMWriteJobRecord(r.realJob, &real);
                destroyJob(r.realJob, false);
            }
        }
    } else if (r.refCount >= 2) {
        // Its copies print from its files: it leaves its queue, and the
        // files stay until the last copy goes.
        if (s.invisibleQueue >= 0) {
            int e = appendJob(job, s.invisibleQueue, true);
            if (e != NoError)
                return e;
            Local_PQMReadJobRecord(job, &r);
        } else {
            removeJob(job);
            Local_PQMReadJobRecord(job, &r);
            r.state = kJobKeptForCopies;
            r.next = r.previous = -1;
        }
        r.refCount -= 1;
        return Local_PQMWriteJobRecord(job, &r);
    }
    if (Local_PQMReadJobRecord(job, &r) != NoError || r.state == kJobFree)
        return JobNotFound;
    if (validQueueNumber(r.queue)) {
        char pattern[32];
        Local_PQMConstructFileName(pattern, r.queue, job, -2, -2, 'Q', -1);
        FileForAll(s.table[r.queue].dir, pattern, [&](const char* path, const char*, long size) {
            if (S_FileDelete(path) == 0) {
                r.subFiles -= 1;
                r.totalBytes -= static_cast<std::int32_t>(size);
            }
            return 0;
        });
        // Stored before removeJob, which reads and writes the record itself; r is then read once
        // more so that freeing it keeps both changes.
        Local_PQMWriteJobRecord(job, &r);
    }
    char conf[kPQMPathSize];
    jobConfPath(job, conf, sizeof conf);
    if (S_FileExists(conf) == 0)
        S_FileDelete(conf);
    removeJob(job);
    Local_PQMReadJobRecord(job, &r);
    r.state = kJobFree;
    r.next = r.previous = -1;
    return Local_PQMWriteJobRecord(job, &r);
}

} // namespace

int Local_PQMDestroyJobUnlocked(int job) { return destroyJob(job, true); }

namespace {

// The direct queue's jobs come straight from their connections: none is
// ever taken from it to print, so no job is moved or copied into it.
bool takesQueuedJobs(int queue) { return !validQueueNumber(queue) || state().table[queue].type != kQueueDirect; }

} // namespace

// position is the number of jobs that will stand before the job: 0 puts it at the head, 2 in the
// list 4, 8, 6 puts it between 8 and 6, and a number beyond the end puts it at the tail.
int Local_PQMInsertJob(int job, int queue, int position)
{
    if (position < 0 || position >= kPQMMaxJobs)
        return ParamErr;
    if (!takesQueuedJobs(queue))
        return BadQueueNum;
    if (position == 0 || (validQueueNumber(queue) && state().table[queue].head < 0))
        return pushJob(job, queue);
    if (!isValidQueue(queue))
        return BadQueueNum;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (r.state != kJobQueued)
        return JobNotFound;
    if (r.queue != queue)
        moveJobFiles(job, r.queue, queue);
    removeJob(job);
    Local_PQMReadJobRecord(job, &r);
    // Counted after the job has left the list. Moving 4 to position 2 in 4, 8, 6 counts in 8, 6
    // and so gives 8, 6, 4.
    return linkAfter(job, r, queue, jobAtPosition(queue, position));
}

// Makes a second job that prints from the first one's files. The copy has a record, a
// configuration file if the named job has one, and a small marker file; its realJob leads
// PQMOpenSubFile to the real files, and the real job's refCount keeps destroyJob from deleting
// them while the copy exists.
int Local_PQMDupInsertJob(int job, int queue, int position, int* newJob)
{
    State& s = state();
    if (position < 0 || position >= kPQMMaxJobs)
        return ParamErr;
    if (!isValidQueue(queue) || !takesQueuedJobs(queue))
        return BadQueueNum;
    JOBINFO named;
    int e = Local_PQMReadJobRecord(job, &named);
    if (e != NoError)
        return e;
    if (named.state != kJobQueued)
        return JobNotFound;
    int realJob = job;
    JOBINFO real = named;
    // A copy of a copy is tied to the real job: if 12 was made from 5, duplicating 12 gives a job
    // with realJob 5 and raises the count of 5.
    for (int steps = 0; real.realJob != -1 && real.realJob != realJob; ++steps) {
        if (steps >= kPQMMaxJobs)
            return JobNotFound;
        realJob = real.realJob;
        if ((e = Local_PQMReadJobRecord(realJob, &real)) != NoError)
            return e;
    }
    real.refCount += 1;
    if ((e = Local_PQMWriteJobRecord(realJob, &real)) != NoError)
        return e;
    int dup = Local_PQMCreateJob(queue, real.source, -1);
    if (dup < 0)
        return dup;
    // The whole record of the real job replaces what Local_PQMCreateJob wrote, so what must differ
    // for the copy is set again here, including the links and the reference count.
    JOBINFO d = real;
    d.queue = queue;
    d.created = now();
    d.subFiles = real.subFiles - 1;
    d.totalBytes = real.totalBytes - kDupMarkerBytes;
    d.refCount = 1;
    d.realJob = realJob;
    d.state = kJobSpooling;
    d.next = d.previous = -1;
    d.hasConfig = named.hasConfig;
    if (d.hasConfig == 1) {
        char from[kPQMPathSize], to[kPQMPathSize];
        jobConfPath(job, from, sizeof from);
        jobConfPath(dup, to, sizeof to);
        S_FileCopy(to, from);
    }
    // Stored before the marker is submitted, because Local_PQMSubmitSubFile reads the record and
    // adds to its figures.
    if ((e = Local_PQMWriteJobRecord(dup, &d)) != NoError)
        return e;
    // The marker becomes sub-file 0 of the copy. The start-up looks for that file in a print queue
    // and destroys a job without it.
    std::string marker = std::string(s.table[queue].dir) + "/DUP.FIL";
    FileStream* f = FileStream::open(marker.c_str(), "w");
    if (f) {
        char text[40];
        int n = std::snprintf(text, sizeof text, "Job duplicated from job %5d", realJob);
        f->write(text, 1, std::size_t(n));
        FileStream::close(f);
        Local_PQMSubmitSubFile(marker.c_str(), dup, 0);
    }
    if (newJob)
        *newJob = dup;
    Local_PQMReadJobRecord(dup, &d);
    // Position 0 means the tail here, while Local_PQMInsertJob takes it for the head.
    if (position == 0 || s.table[queue].head < 0)
        return appendJob(dup, queue, false);
    return linkAfter(dup, d, queue, jobAtPosition(queue, position));
}

int Local_PQMUnlinkSubFile(int job, int subFile)
{
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (r.state == kJobFree)
        return MiscErr;
    char path[kPQMPathSize];
    if (!(r.state == kJobSpooling ? Local_PQMGetTempPath(job, subFile, path) : Local_PQMGetSubFilePath(job, subFile, path)))
        return ParamErr;
    long size = fileSize(path);
    // The size was read beforehand because it is gone with the file. If nothing could be deleted,
    // the record is left alone and the answer is still NoError.
    if (S_FileDelete(path) == 0) {
        r.subFiles -= 1;
        r.totalBytes -= static_cast<std::int32_t>(size);
        return Local_PQMWriteJobRecord(job, &r);
    }
    return NoError;
}

void Local_PQMSetJobLPDMachineName(int job, const char* name)
{
    changeRecord(job, [&](JOBINFO& r) { copyText(r.lpdMachine, sizeof r.lpdMachine, name); });
}

void Local_PQMSetJobTime(int job, std::int32_t time)
{
    changeRecord(job, [&](JOBINFO& r) { r.timeStamp = time; });
}

std::int32_t Local_PQMGetJobTime(int job)
{
    JOBINFO r;
    return Local_PQMReadJobRecord(job, &r) == NoError ? r.timeStamp : 0;
}

// Adds one printed job to both statistics sets of the queue its record names at this moment, so it
// matters whether the call comes before or after the job moves to another queue. The size comes
// from the record, the rest from the caller.
int Local_PQMEnterJobStats(int job, const PQMJobFigures* f)
{
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (!f || !validQueueNumber(r.queue))
        return ParamErr;
    for (QueueStats& st : state().table[r.queue].stats) {
        st.JobsPrinted += 1;
        st.TotalJobSize += r.totalBytes;
        st.TotalRipTime += f->ripTime;
        st.TotalPrintTime += f->printTime;
        st.TotalCopiesPrinted += f->copies;
        st.TotalPagesripped += f->pages;
        auto minmax = [](std::int32_t v, std::int32_t& max, std::int32_t& min) {
            if (v > max)
                max = v;
            if (v < min)
                min = v;
        };
        minmax(r.totalBytes, st.MaxJobsize, st.MinJobSize);
        minmax(f->ripTime, st.MaxRipTime, st.MinRipTime);
        minmax(f->pages, st.MaxPagesRiped, st.MinPagesRipped);
        minmax(f->printTime, st.MaxPrintTime, st.MinPrintTime);
        minmax(f->copies, st.MaxCopiesPrinted, st.MinCopiesPrinted);
    }
    return NoError;
}

void Local_PQMShutdown()
{
    Local_PQMCloseRecFile();
    saveStats();
}

int Local_PQMPeriodic() { return 0; }

// ---- The locked layer ---------------------------------------------------------------------

namespace {

// Holds the manager's semaphore for the length of a scope. The Local_PQM functions and the helpers
// that read and write records take no lock and rely on their caller for it. Until PQMInitialize
// has made the semaphore there is none to take, and calls go through unlocked.
class Locked {
public:
    Locked() : sem_(state().sync)
    {
        if (sem_)
            semTake(sem_, WAIT_FOREVER);
    }
    ~Locked()
    {
        if (sem_)
            semGive(sem_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SemId sem_;
};

bool nullBuffer(const void* buffer, const char* operation)
{
    if (buffer)
        return false;
    std::printf("%s passed NULL pointer\n", operation);
    return true;
}

// Fills the caller's view of a record. A free number is answered with NoError and state kJobFree,
// so a loop over the numbers can pass over it and stop at the first record that cannot be read.
int getJobInfo(int job, PQMJobInfo* info)
{
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    *info = PQMJobInfo{};
    info->jobNumber = r.jobNumber;
    copyText(info->user, sizeof info->user, r.user);
    copyText(info->job, sizeof info->job, r.job);
    copyText(info->custom1, sizeof info->custom1, r.custom1);
    copyText(info->custom2, sizeof info->custom2, r.custom2);
    info->queue = r.queue;
    info->source = r.source;
    info->totalBytes = r.totalBytes;
    info->created = r.created;
    info->state = r.state;
    copyText(info->lpdMachine, sizeof info->lpdMachine, r.lpdMachine);
    copyText(info->reserved, sizeof info->reserved, r.reserved);
    copyText(info->device, sizeof info->device, r.device);
    if (r.state == kJobFree) {
        info->next = info->previous = info->position = -1;
        return NoError;
    }
    copyText(info->errorText, sizeof info->errorText, r.errorText);
    info->subFiles = r.subFiles;
    info->attribute = r.attribute;
    if (validQueueNumber(r.queue)) {
        const PQMQueueRecord& q = state().table[r.queue];
        copyText(info->atalkQueueName, sizeof info->atalkQueueName, q.atalkName);
        copyText(info->lpdQueueName, sizeof info->lpdQueueName, q.lpdName);
        copyText(info->queueDir, sizeof info->queueDir, q.dir);
    }
    info->next = r.next;
    info->previous = r.previous;
    // Holds the queue number here; queueJobs puts the job's place in the list over it.
    info->position = r.queue;
    return NoError;
}

// buffer must have room for the whole name or directory, as the text is copied without a limit.
// which picks 0 the AppleTalk name, 1 the LPD name, otherwise the directory; a number outside the
// table gives an empty text.
char* queueText(int queue, char* buffer, const char* operation, int which)
{
    if (nullBuffer(buffer, operation))
        return buffer;
    Locked lk;
    buffer[0] = '\0';
    if (validQueueNumber(queue)) {
        const PQMQueueRecord& q = state().table[queue];
        const char* text = which == 0 ? q.atalkName : which == 1 ? q.lpdName : q.dir;
        std::strcpy(buffer, text);
    }
    return buffer;
}

} // namespace

namespace {

// A text field of a job's record: stored cut to its size, or copied out
// (empty when the record cannot be read).
template <std::size_t N>
void setField(int job, char (JOBINFO::*field)[N], const char* text)
{
    Locked lk;
    changeRecord(job, [&](JOBINFO& r) { copyText(r.*field, N, text); });
}

template <std::size_t N>
char* getField(int job, char (JOBINFO::*field)[N], char* buffer, const char* operation)
{
    if (nullBuffer(buffer, operation))
        return buffer;
    Locked lk;
    JOBINFO r;
    buffer[0] = '\0';
    if (Local_PQMReadJobRecord(job, &r) == NoError)
        copyText(buffer, N, r.*field);
    return buffer;
}

} // namespace

void PQMJobConfPath(int job, char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "%s/job%d.conf", kJobConfDir, job);
}

int PQMInitialize()
{
    State& s = state();
    // Made once and kept on later calls. Nothing guards this step, so the first call belongs
    // before other tasks use the manager.
    if (!s.sync && !(s.sync = semMCreate(SEM_Q_FIFO)))
        return -1;
    Locked lk;
    return Local_PQMInitialize();
}

namespace {
void forgetClaims();
} // namespace

void PQMReset()
{
    forgetClaims(); // a removal a test left unfinished
    State& s = state();
    Local_PQMCloseRecFile();
    if (s.sync)
        semDelete(s.sync);
    // The hook survives the reset; the rest of State is destroyed and built again at the same
    // address. No task may be using the manager or waiting on the semaphore deleted above.
    void (*hook)() = s.jobQueuedHook;
    s.~State();
    new (&s) State();
    s.jobQueuedHook = hook;
}

void PQMSetJobQueuedHook(void (*hook)()) { state().jobQueuedHook = hook; }

int PQMIsValidQueue(int queue)
{
    Locked lk;
    return isValidQueue(queue) ? 1 : 0;
}

int PQMOkayToPrint(int queue)
{
    Locked lk;
    return isValidQueue(queue) && state().table[queue].type == kQueuePrint ? 1 : 0;
}

int PQMGetQueueType(int queue)
{
    Locked lk;
    return validQueueNumber(queue) ? state().table[queue].type : -1;
}

int PQMNumQueues() { return state().numRealQueues; }

int PQMGetHead(int queue)
{
    Locked lk;
    return validQueueNumber(queue) ? state().table[queue].head : -1;
}

int PQMGetNextJob(int job)
{
    Locked lk;
    JOBINFO r;
    return Local_PQMReadJobRecord(job, &r) == NoError ? r.next : -1;
}

int PQMCreateJob(int queue, int source, int reserved)
{
    Locked lk;
    return Local_PQMCreateJob(queue, source, reserved);
}

// Holds a number back from nextFreeNumber without making a record for it. It is then given to
// PQMCreateJob as reserved; creating the job does not take it off the list, so PQMReleaseJobNumber
// is still needed.
int PQMReserveJobNumber()
{
    Locked lk;
    int job = nextFreeNumber();
    if (job < 0)
        return NoJobNums;
    state().reserved.push_back(job);
    return job;
}

void PQMReleaseJobNumber(int job)
{
    Locked lk;
    std::erase(state().reserved, job);
}

char* PQMGetTempPath(int job, int subFile, char* buffer)
{
    if (nullBuffer(buffer, "PQMGetTempPath"))
        return buffer;
    Locked lk;
    if (!Local_PQMGetTempPath(job, subFile, buffer))
        buffer[0] = '\0';
    return buffer;
}

FileStream* PQMOpenSubFile(int job, int subFile)
{
    char path[kPQMPathSize];
    {
        Locked lk;
        JOBINFO r;
        if (Local_PQMReadJobRecord(job, &r) != NoError || r.state == kJobFree)
            return nullptr;
        if (subFile < 0 || subFile > kPQMMaxSubFile) {
            std::printf("PQMSEND: job %d cannot have a sub-file %d (at most %d)\n", job, subFile, kPQMMaxSubFile);
            return nullptr;
        }
        // A copy has just its marker file, so its documents are opened from the real job.
        int real = r.realJob != -1 ? r.realJob : job;
        char* p = r.state == kJobSpooling ? Local_PQMGetTempPath(real, subFile, path)
                                          : Local_PQMGetSubFilePath(real, subFile, path);
        if (!p)
            return nullptr;
    }
    // Opened with the lock released. "r+" comes first because it keeps what the file holds; "w+"
    // would empty it and is left for a file that cannot be opened the first way.
    FileStream* f = FileStream::open(path, "r+");
    if (!f)
        f = FileStream::open(path, "w+");
    if (!f)
        std::printf("PQMSEND: Couldn't open file %s for OpenSubFile\n", path);
    return f;
}

int PQMSubmitSubFile(const char* path, int job, int subFile)
{
    Locked lk;
    return Local_PQMSubmitSubFile(path, job, subFile);
}

int PQMAppendJob(int job, int queue, int removeFirst)
{
    Locked lk;
    return appendJob(job, queue, removeFirst == 1);
}

// may is asked under the same lock as the append, so no other task can change the queues between
// its answer and the append. A refusal also returns NoError: look at *refused before the result.
int PQMAppendJobIf(int job, int queue, int removeFirst, const std::function<bool()>& may, bool* refused)
{
    Locked lk;
    *refused = may && !may();
    return *refused ? NoError : appendJob(job, queue, removeFirst == 1);
}

int PQMInsertJob(int job, int queue, int position)
{
    Locked lk;
    return Local_PQMInsertJob(job, queue, position);
}

int PQMDupInsertJob(int job, int queue, int position, int* newJob)
{
    Locked lk;
    return Local_PQMDupInsertJob(job, queue, position, newJob);
}

int PQMRemoveJob(int job)
{
    Locked lk;
    return removeJob(job);
}

int PQMDestroyJob(int job)
{
    Locked lk;
    return Local_PQMDestroyJobUnlocked(job);
}

int PQMCancelJob(int job)
{
    std::printf("Local_PQMCancelJob: This should do more than PQMDestroyJob");
    return PQMDestroyJob(job);
}

// The job stays in kJobSpooling; the mark takes effect if the controller stops and keepSpooled
// finds it at the next start. linkAfter clears it when the job reaches a queue in the usual way.
int PQMKeepSpoolingJob(int job)
{
    Locked lk;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (r.state != kJobSpooling)
        return JobNotFound;
    r.savedState = kJobQueued;
    return Local_PQMWriteJobRecord(job, &r);
}

int PQMJobIsTaken(int job)
{
    Locked lk;
    JOBINFO r;
    return Local_PQMReadJobRecord(job, &r) != NoError || r.state == kJobTaken ? 1 : 0;
}

int PQMSetJobTaken(int job, int flag)
{
    Locked lk;
    JOBINFO r;
    if (Local_PQMReadJobRecord(job, &r) != NoError)
        return -1;
    // The state is set aside in savedState and comes back with any other flag. Calls have to be
    // paired: a second 1 would save kJobTaken over the first state. The links are left alone,
    // unlike in removeJob.
    if (flag == 1) {
        r.savedState = r.state;
        r.state = kJobTaken;
    } else {
        r.state = r.savedState;
    }
    return Local_PQMWriteJobRecord(job, &r);
}

int PQMGetJobAttribute(int job)
{
    Locked lk;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    return e == NoError ? r.attribute : e;
}

int PQMSetJobAttribute(int job, int value)
{
    Locked lk;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    r.attribute = value;
    return Local_PQMWriteJobRecord(job, &r);
}

void PQMSetUserDescriptor(int job, const char* text)
{
    Locked lk;
    storeDescriptor(job, text, true);
}

void PQMSetJobDescriptor(int job, const char* text)
{
    Locked lk;
    storeDescriptor(job, text, false);
}

void PQMSetCust(int job, int which, const char* text)
{
    if (which != 1 && which != 2)
        return;
    setField(job, which == 1 ? &JOBINFO::custom1 : &JOBINFO::custom2, text);
}


void PQMSetOutputDevice(int job, const char* text) { setField(job, &JOBINFO::device, text); }
char* PQMGetOutputDevice(int job, char* buffer) { return getField(job, &JOBINFO::device, buffer, "PQMGetOutputDevice"); }
void PQMSetJobError(int job, const char* text) { setField(job, &JOBINFO::errorText, text); }
char* PQMGetJobError(int job, char* buffer) { return getField(job, &JOBINFO::errorText, buffer, "PQMGetJobError"); }

void PQMSetJobDest(int job, int, int)
{
    Locked lk;
    JOBINFO r;
    Local_PQMReadJobRecord(job, &r);
}

void PQMGetJobDest(int job, int*, int*)
{
    Locked lk;
    JOBINFO r;
    Local_PQMReadJobRecord(job, &r);
}

int PQMReadJobRecord(int job, JOBINFO* record)
{
    if (nullBuffer(record, "PQMReadJobRecord"))
        return ParamErr;
    Locked lk;
    return Local_PQMReadJobRecord(job, record);
}

int PQMWriteJobRecord(int job, JOBINFO* record)
{
    if (nullBuffer(record, "PQMWriteJobRecord"))
        return ParamErr;
    Locked lk;
    return Local_PQMWriteJobRecord(job, record);
}

// Reads, changes and writes under one lock. With PQMReadJobRecord followed by PQMWriteJobRecord
// another task could change the record in between, and its change would be overwritten. change
// runs with the lock held.
int PQMChangeJobRecord(int job, const std::function<void(JOBINFO&)>& change)
{
    Locked lk;
    JOBINFO r;
    int e = Local_PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    change(r);
    return Local_PQMWriteJobRecord(job, &r);
}

namespace {

// The jobs removals have chosen and not yet destroyed, each by its number
// and the time it was made (a number freed meanwhile may be another
// job's): one for each removal that chose it.  Its own lock, taken under
// the manager's and never the other way round.
std::mutex gClaimedMutex;
std::multiset<std::pair<int, std::int32_t>> gClaimed;

void forgetClaims()
{
    std::lock_guard<std::mutex> lk(gClaimedMutex);
    gClaimed.clear();
}

bool isClaimed(int job, const JOBINFO& r)
{
    std::lock_guard<std::mutex> lk(gClaimedMutex);
    return gClaimed.count({job, r.created}) > 0;
}

} // namespace

void PQMClaimForRemoval(const std::vector<PQMJobInfo>& jobs)
{
    std::lock_guard<std::mutex> lk(gClaimedMutex);
    for (const PQMJobInfo& info : jobs)
        gClaimed.insert({info.jobNumber, info.created});
}

// find and erase take away a single entry. If two removals chose the same job there are two, and
// erasing by value would drop both while the other removal still counts on its own.
void PQMReleaseFromRemoval(const std::vector<PQMJobInfo>& jobs)
{
    std::lock_guard<std::mutex> lk(gClaimedMutex);
    for (const PQMJobInfo& info : jobs) {
        auto it = gClaimed.find({info.jobNumber, info.created});
        if (it != gClaimed.end())
            gClaimed.erase(it);
    }
}

// Finds and unlinks the next job to print in one step, so two callers cannot get the same one.
// Lower queue numbers come first and each list is searched from its head; queue 0 is left out. A
// job is passed over while bit 0 of its attribute is set or a removal has claimed it. atOnce runs
// under the lock, after the job has become kJobTaken.
int PQMTakeFirstPrintable(PQMJobInfo* info, const std::function<void(int)>& atOnce)
{
    if (nullBuffer(info, "PQMTakeFirstPrintable"))
        return -1;
    Locked lk;
    State& s = state();
    int found = -1;
    for (int q = 1; q < kPQMQueues && found < 0; ++q) {
        if (!isValidQueue(q) || s.table[q].type != kQueuePrint)
            continue;
        walkQueue(q, [&](int job, const JOBINFO& r) {
            if ((r.attribute & 1) || isClaimed(job, r))
                return true;
            found = job;
            return false;
        });
    }
    if (found < 0 || removeJob(found) != NoError || getJobInfo(found, info) != NoError)
        return -1;
    if (atOnce)
        atOnce(found);
    return found;
}

int PQMGetJobInfo(int job, PQMJobInfo* info)
{
    if (nullBuffer(info, "PQMGetJobInfo"))
        return MiscErr;
    Locked lk;
    return getJobInfo(job, info);
}

// The lock is held for reading one job at a time and not during the callback, which may therefore
// call the manager; jobs can change between two calls. The callback gets a running count from 1,
// and a non-zero answer stops the loop with that job counted.
int PQMForAllJobs(PQMJobCallback callback, void* argument)
{
    int count = 0;
    for (int job = 0; job < kPQMMaxJobs; ++job) {
        PQMJobInfo info;
        if (PQMGetJobInfo(job, &info) != NoError)
            break;
        if (info.state == kJobFree)
            continue;
        ++count;
        if (callback && callback(&info, argument, count) != 0)
            break;
    }
    return count;
}

namespace {

// The jobs of the queue's list, under the lock.
std::vector<PQMJobInfo> queueJobs(int queue)
{
    std::vector<PQMJobInfo> jobs;
    walkQueue(queue, [&](int job, const JOBINFO&) {
        PQMJobInfo info;
        if (getJobInfo(job, &info) != NoError)
            return false;
        info.position = int(jobs.size());
        jobs.push_back(info);
        return true;
    });
    return jobs;
}

} // namespace

// The list and atOnce share one lock. If atOnce claims the jobs, PQMTakeFirstPrintable cannot take
// one between the listing and the claim. For an invalid queue the list is left empty and atOnce is
// not called.
bool PQMQueueJobs(int queue, std::vector<PQMJobInfo>* jobs, const std::function<void()>& atOnce)
{
    jobs->clear();
    Locked lk;
    if (!isValidQueue(queue))
        return false;
    *jobs = queueJobs(queue);
    if (atOnce)
        atOnce();
    return true;
}

std::vector<PQMJobInfo> PQMDestroyQueuedJobs(int queue, const std::vector<PQMJobInfo>& jobs)
{
    std::vector<PQMJobInfo> destroyed;
    bool waiting = false;
    {
        Locked lk;
        if (!isValidQueue(queue))
            return destroyed;
        // The printed and the error queue's jobs ended, and were logged so.
        waiting = state().table[queue].type == kQueuePrint || state().table[queue].type == kQueueHold;
        for (const PQMJobInfo& info : jobs) {
            JOBINFO r;
            // jobs was listed earlier, and its numbers may have changed hands since. Job 12 made
            // at time 100 is passed over if 12 now belongs to a job made at 250, or has been taken
            // or moved to another queue.
            if (info.jobNumber < 0 || Local_PQMReadJobRecord(info.jobNumber, &r) != NoError || r.state != kJobQueued ||
                r.queue != queue || r.created != info.created ||
                std::strncmp(r.user, info.user, std::min(sizeof r.user, sizeof info.user)) != 0)
                continue;
            if (Local_PQMDestroyJobUnlocked(info.jobNumber) == NoError)
                destroyed.push_back(info);
        }
    }
    // Logged once the lock is left: nobody waits on the queue while the log
    // is written.
    if (waiting)
        for (const PQMJobInfo& info : destroyed)
            PQMLogRemovedJob(info);
    return destroyed;
}

void PQMLogRemovedJob(const PQMJobInfo& info)
{
    JobLogWaitingJob job;
    // strnlen stops at the field's size, so a field filled to its last byte without a terminator
    // is read no further.
    job.document = std::string(info.job, strnlen(info.job, sizeof info.job));
    job.user = std::string(info.user, strnlen(info.user, sizeof info.user));
    job.custom1 = std::string(info.custom1, strnlen(info.custom1, sizeof info.custom1));
    job.custom2 = std::string(info.custom2, strnlen(info.custom2, sizeof info.custom2));
    job.bytes = info.totalBytes;
    job.received = info.created;
    S_JobLogWaitingJobRemoved(job);
}

int PQMForJobsInQueue(int queue, int mode, PQMJobCallback callback, void* argument)
{
    if (PQMIsValidQueue(queue) == 0)
        return 0;
    int count = 0;
    if (mode == 2) {
        // The list as it is at one moment: the callbacks run without the
        // lock and may change it.
        std::vector<PQMJobInfo> jobs;
        PQMQueueJobs(queue, &jobs);
        for (PQMJobInfo& info : jobs) {
            ++count;
            if (callback && callback(&info, argument, count) != 0)
                break;
        }
        return count;
    }
    for (int job = 0; job < kPQMMaxJobs; ++job) {
        PQMJobInfo info;
        if (PQMGetJobInfo(job, &info) != NoError)
            break;
        if (info.state != mode)
            continue;
        ++count;
        if (callback && callback(&info, argument, count) != 0)
            break;
    }
    return count;
}

char* PQMGetATALKQueueName(int queue, char* buffer) { return queueText(queue, buffer, "PQMGetATALKQueueName", 0); }
char* PQMGetLPDQueueName(int queue, char* buffer) { return queueText(queue, buffer, "PQMGetLPDQueueName", 1); }
char* PQMGetQueueDir(int queue, char* buffer) { return queueText(queue, buffer, "PQMGetQueueDir", 2); }

// A listener names only a queue the manager keeps: on a controller without
// the spool its start-up never runs.
int PQMSetATALKQueueName(int queue, const char* name)
{
    Locked lk;
    return isValidQueue(queue) ? Local_PQMSetATALKQueueName(queue, name) : -1;
}

int PQMSetLPDQueueName(int queue, const char* name)
{
    Locked lk;
    return isValidQueue(queue) ? Local_PQMSetLPDQueueName(queue, name) : -1;
}

char* PQMGetServerName(char* buffer)
{
    if (nullBuffer(buffer, "PQMGetServerName"))
        return buffer;
    std::strcpy(buffer, kServerName);
    return buffer;
}

QueueStats* PQMGetQueueStats(int queue, int set, QueueStats* buffer)
{
    if (nullBuffer(buffer, "PQMGetQueueStats"))
        return nullptr;
    Locked lk;
    if (!isValidQueue(queue) || (set != 0 && set != 1))
        return nullptr;
    recount(queue);
    *buffer = state().table[queue].stats[set];
    return buffer;
}

void PQMGetSystemStats(int set, QueueStats* buffer)
{
    if (nullBuffer(buffer, "PQMGetSystemStats") || (set != 0 && set != 1))
        return;
    Locked lk;
    QueueStats sum;
    // Minima start at the largest 32-bit value so that the first queue's figure replaces it: 40
    // and then 15 leave 15. With no valid queue they are returned as this value.
    sum.MinJobSize = sum.MinRipTime = sum.MinPagesRipped = sum.MinPrintTime = sum.MinCopiesPrinted = 0x7FFFFFFF;
    for (int q = 0; q < kPQMQueues; ++q) {
        if (!isValidQueue(q))
            continue;
        recount(q);
        const QueueStats& st = state().table[q].stats[set];
        sum.jobsCreated += st.jobsCreated;
        sum.JobsPrinted += st.JobsPrinted;
        sum.summed += st.summed;
        sum.jobsWaiting += st.jobsWaiting;
        sum.TotalJobSize += st.TotalJobSize;
        sum.TotalRipTime += st.TotalRipTime;
        sum.TotalPagesripped += st.TotalPagesripped;
        sum.TotalPrintTime += st.TotalPrintTime;
        sum.TotalCopiesPrinted += st.TotalCopiesPrinted;
        auto max = [](std::int32_t& a, std::int32_t b) { a = b > a ? b : a; };
        auto min = [](std::int32_t& a, std::int32_t b) { a = b < a ? b : a; };
        max(sum.MaxJobsize, st.MaxJobsize);
        max(sum.MaxRipTime, st.MaxRipTime);
        max(sum.MaxPagesRiped, st.MaxPagesRiped);
        max(sum.MaxPrintTime, st.MaxPrintTime);
        max(sum.MaxCopiesPrinted, st.MaxCopiesPrinted);
        min(sum.MinJobSize, st.MinJobSize);
        min(sum.MinRipTime, st.MinRipTime);
        min(sum.MinPagesRipped, st.MinPagesRipped);
        min(sum.MinPrintTime, st.MinPrintTime);
        min(sum.MinCopiesPrinted, st.MinCopiesPrinted);
    }
    *buffer = sum;
}

int PQMResetQueueStats(int set)
{
    if (set != 0 && set != 1)
        return -1;
    Locked lk;
    for (int q = 0; q < state().queueCount && q < kPQMQueues; ++q)
        resetStats(state().table[q].stats[set]);
    saveStats();
    return 0;
}

int PQMAuthCleartxt(const char* user, const char* password)
{
    Locked lk;
    return Local_PQMAuthCleartxt(user, password);
}

// Names a job from its first lines. A resource or font gets a fixed name and the unknown user;
// other jobs are read again from the start for title, user and two custom texts. The stream is
// read without the manager's lock, which the setters take for themselves.
void PQMParsePSFile(FileStream* stream, int job)
{
    if (!stream)
        return;
    char line[kDSCLineSize + 1];
    int n = dscPSRead(stream, line, kDSCLineSize);
    if (n <= 0)
        return;
    DSCJobInfo kind;
    DSCCheckJob(line, n, &kind);
    // The format sits in bits 8 to 15 of kind: 0x0302 gives 3.
    int format = (kind.kind >> 8) & 0xFF;
    const char* name = format == kDSCFmtExitServer || format == kDSCFmtResource ? "PostScript Resource"
                       : format == kDSCFmtType1                                ? "Type 1 Font"
                       : format == kDSCFmtOstrel                               ? "Ostrel Font"
                                                                               : nullptr;
    if (name) {
        PQMSetJobDescriptor(job, name);
        PQMSetUserDescriptor(job, state().unknownText.c_str());
        return;
    }
    // The first line was used up by the check above and may itself be one of the comments wanted.
    stream->seek(0, 0);
    long bytes = 0;
    bool title = false, user = false, custom1 = false, custom2 = false;
    DSCSplitLine split;
    std::string previous;
    // The size is tested before a line is read, so the line that passes 8192 bytes is still looked
    // at.
    while (!(title && user && custom1 && custom2) && bytes <= 8192) {
        n = dscPSRead(stream, line, kDSCLineSize);
        if (n < 0)
            break;
        bytes += n;
        line[n] = '\0';
        const char* key = DSCBufSplit(&split, line, n);
        if (!key)
            continue;
        std::string keyword = key;
        // A %%+ line continues the comment before it and is handled under that keyword. For title
        // and user the first text stands and the continuation is ignored; a custom text is
        // replaced by it.
        if (keyword.rfind("%%+", 0) == 0)
            keyword = previous;
        else
            previous = keyword;
        if (keyword == "%%EndComments")
            break;
        char text[kDSCLineSize];
        std::snprintf(text, sizeof text, "%s", DSCGetTextLine(&split));
        S_ConvertTo8BitInPlace(text);
        if (keyword == "%%Title:" && !title) {
            title = true;
            PQMSetJobDescriptor(job, text);
        } else if (keyword == "%%For:" && !user) {
            user = true;
            PQMSetUserDescriptor(job, text);
        } else if (keyword == "%%ORVCustom1:") {
            custom1 = true;
            PQMSetCust(job, 1, text);
        } else if (keyword == "%%ORVCustom2:") {
            custom2 = true;
            PQMSetCust(job, 2, text);
        }
    }
}
