#include "server/lpd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/interp/videoLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "platform/sockets.h"
#include "server/despooler.h"
#include "server/jobsAtWork.h"
#include "server/lpdKept.h"
#include "server/pqm.h"

namespace {

const char* const kTmpDir = kLpdTmpDir;
const char* const kHeaderFile = "/scsi0/spool/psheader.ps";
constexpr int kPiece = 512;
// A received file's bytes after its first piece are taken as they come, up
// to this many at a time.
constexpr long kRestPiece = 64 * 1024;
// What the client is told of a job refused for the disk's room, after the
// refusal's byte.
constexpr char kNoRoomAnswer[] = "no room on the printer's disk for this job\n";

// The first byte of a connection's command line (RFC 1179), and the
// controller's own framed connection.
enum LpdCommand : int {
    kLpdPrintWaitingJobs = 1,
    kLpdReceiveJob = 2,
    kLpdSendQueueShort = 3,
    kLpdSendQueueLong = 4,
    kLpdRemoveJobs = 5,
    kLpdFramedJob = '%', // a PostScript job in length-prefixed segments
};

// The first byte of a receive-job sub-command.
enum LpdSubCommand : int {
    kLpdAbortJob = 1,
    kLpdReceiveControlFile = 2,
    kLpdReceiveDataFile = 3,
};

// The first character of a control-file line.
enum LpdControlLine : char {
    kLpdUserId = 'P',          // the user who sent the job
    kLpdJobName = 'J',         // the job's name for the banner
    kLpdPrintFormatted = 'f',  // print a data file
    kLpdPrintPostScript = 'o', // print a PostScript data file
    kLpdPrintLiteral = 'l',    // print a data file, control characters kept
};

// A queue's slot: the jobs received for it that its listener has not
// taken yet, oldest first.  The server never waits for the listener: a
// burst of jobs waits here while it goes on taking connections.
struct Slot {
    bool inUse = false;
    int queue = -1;
    std::deque<LpdSlotMsg> jobs;
    SemId wake = 0; // given at each job added
    std::string name;
};

// A connection "tcplisten" took: when, and what it read of the command.
struct Connection {
    int sock = -1;
    bool local = false;
    std::uint32_t since = 0;
    std::string command;
    bool framed = false; // its command is a framed connection's, complete
    bool receives = false; // its server reads on after the command (a job)
};

struct Server {
    Slot slots[kLpdSlots];
    int listener = -1;
    TaskId task = 0;
    bool busy = true;
    bool suspended = false;
    bool stopping = false; // the controller stops: no connection is taken any more
    bool ended = false;    // and the server task has ended
    SemId online = 0; // given while the controller is online; 0: always online
    // Connections whose command is complete, waiting for their server, and
    // a count of those and of the ones being served (framed ones apart).
    std::deque<struct Connection> toServe;
    SemId work = 0; // counts toServe
    int serving = 0;
    int waiting = 0;   // connections "tcplisten" holds while their command comes
    int framedOut = 0; // framed connections handed on and not closed yet
    int givingWay = 0; // servers told to give their connection up, not done yet
    SemId fileSlots = 0; // counts the received files that may be open at once
    // Each server's connection: whether it has one that receives a job, in
    // which order it took it, what its client sent in its last window of
    // waiting (-1 before one ended), and whether it gives way.
    struct Held {
        bool held = false;
        bool receives = false;
        unsigned order = 0;
        long lastWindow = -1;
        bool givesWay = false;
    } servers[kLpdServers];
    unsigned taken = 0;
};

std::mutex gMutex; // the slot table and the settings; the kernel runs one task at a time
Server gServer;
// The jobs an earlier start received for a spooled queue and kept (its
// job task never closed them: the controller stopped or crashed first),
// until their queue's slot is there.
std::vector<LpdJobNode*> gKept;

std::string tmpPath(const std::string& name) { return kTmpDir + name; }

// Received files are kept under the client's names behind a tag of their
// job: clients number their jobs each on its own (LPRng per queue), so two
// jobs may well bring files of the same names.  The tags count up from the
// start, above those of the jobs an earlier start kept (lpdKeptJobsAtStart).
std::atomic<unsigned> gJobTags{0};

std::string newJobTag() { return kLpdStoredPrefix + std::to_string(++gJobTags) + "_"; }

// A name the client may give a file: a plain file name in the temporary
// directory, nothing that reaches another folder.
bool plainName(const std::string& name)
{
    if (name.empty() || name.size() > kLpdCommandMax)
        return false;
    if (name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// A positive decimal count that fits in an int; -1 otherwise.
long parseCount(const std::string& word)
{
    if (word.empty() || word.size() > 10)
        return -1;
    long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= INT_MAX ? v : -1;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// One wait on a client, at most until the end of its pace window or until
// it has been silent for kLpdIdleTicks (io is given the ticks left, at most
// `most`, and waits at most so): the count, 0 when the client finished, -1
// when the wait failed or the client keeps no pace (it moved less than
// kLpdPaceBytes in the window's kLpdIdleTicks of waiting, or nothing for
// kLpdIdleTicks of waiting: silent or trickling), kSockTimedOut when the
// wait ended without bytes (the caller waits again).  Only the time the
// server waits on the client counts.
template <class Io>
int pacedWait(LpdPace& pace, Io io, int most = kLpdIdleTicks)
{
    const std::uint32_t idle = kLpdIdleTicks;
    const std::uint32_t start = tickGet();
    const std::uint32_t left = std::min(idle - std::min(pace.waited, idle), idle - std::min(pace.quiet, idle));
    int n = io(int(std::min(left, std::uint32_t(most))));
    const std::uint32_t waited = tickGet() - start;
    pace.waited += waited;
    pace.quiet = n > 0 ? 0 : pace.quiet + waited;
    if (n == 0 || (n < 0 && n != kSockTimedOut))
        return n == 0 ? 0 : -1;
    if (n > 0)
        pace.bytes += n;
    if (pace.quiet >= idle)
        return -1;
    if (pace.waited < idle)
        return n;
    const bool kept = pace.bytes >= kLpdPaceBytes;
    pace.lastWindow = pace.bytes;
    pace.waited = 0;
    pace.bytes = 0;
    return kept ? n : -1;
}

// pacedWait for what a client sends.
int pacedRecv(int sock, void* buffer, int length, LpdPace& pace, int most = kLpdIdleTicks)
{
    return pacedWait(
        pace, [&](int ticks) { return sockRecvTicks(sock, buffer, length, ticks); }, most);
}

// pacedRecv until the client sends, finishes or loses its connection.
int recvPaced(int sock, void* buffer, int length, LpdPace& pace)
{
    int n;
    while ((n = pacedRecv(sock, buffer, length, pace)) == kSockTimedOut) {
    }
    return n;
}

} // namespace

int lpdSend(int sock, const void* buffer, int length, LpdPace& pace)
{
    if (length < 0 || (length > 0 && !buffer))
        return -1;
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        int n = pacedWait(pace, [&](int ticks) { return sockSendTicks(sock, p + sent, length - sent, ticks); });
        if (n == kSockTimedOut)
            continue;
        if (n <= 0) {
            // The connection is lost: its reader, if any, sees its end too,
            // and the client is reset at the close.
            sockAbort(sock);
            return -1;
        }
        sent += n;
    }
    return sent;
}

namespace {

// One line of a control file, without its newline; a longer line keeps
// its first size characters and the rest of it is skipped, so that no part
// of a long line is taken for a line of its own.
std::string controlLine(FileStream* f, int size, bool* end)
{
    char buf[128];
    *end = f->gets(buf, size + 1) == nullptr;
    if (*end)
        return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        return s;
    }
    for (int c = f->getc(); c != -1 && c != '\n'; c = f->getc()) {
    }
    return s;
}

// A job the server received and answered as taken, from its receipt until
// it is in the hands of its queue: spooled into the queue manager, or with
// the interpreter and then printed (the interpreter's lists know it by its
// id only, its description there holds a short name).  Oldest first.
struct HeldJob {
    const LpdJobNode* node = nullptr; // until its job task has closed it
    int queue = -1;
    long number = 0; // the client's: the three digits of the control file's name "cfA123host"
    std::string user;
    std::string name;
    long bytes = 0;
    MsgQId taskQueue = 0;    // its job task's, once one has taken it
    int interpreterJob = -1; // the interpreter's id, once it has the job
    std::uint64_t handOver = 0; // when the interpreter got it (gHandOvers)
    bool removed = false;       // lprm removed it after a job task took it
};

std::mutex gHeldMutex;
std::vector<HeldJob> gHeld;
// Counts the jobs handed to the interpreter, so that a look at the jobs at
// work is known to be older than a job handed over after it.
std::atomic<std::uint64_t> gHandOvers{0};
// The jobs at work that lprm cancelled: they have ended for their owners
// and are listed no more.  Only "tcplisten" uses it.
std::vector<int> gCancelled;

// The jobs at work, and the hand-overs counted before they were looked at.
struct AtWork {
    std::vector<JobAtWork> jobs;
    std::uint64_t handOvers = 0;
    bool has(int job) const
    {
        return std::any_of(jobs.begin(), jobs.end(), [&](const JobAtWork& w) { return w.job == job; });
    }
};
AtWork atWorkNow()
{
    AtWork now;
    now.handOvers = gHandOvers.load();
    now.jobs = jobsAtWork();
    return now;
}

// The owner and name the control file gives, as the listing shows them.
void describeHeld(HeldJob* held)
{
    FileStream* f = FileStream::open(tmpPath(held->node->stored).c_str(), "r");
    if (!f)
        return;
    for (;;) {
        bool end = false;
        std::string line = controlLine(f, kLpdControlLineMax, &end);
        if (end)
            break;
        if (line.empty())
            continue;
        if (line[0] == kLpdUserId && held->user.empty())
            held->user = line.substr(1);
        else if (line[0] == kLpdJobName && held->name.empty())
            held->name = line.substr(1, kLpdJobNameMax);
    }
    FileStream::close(f);
}

// A job the interpreter had is listed no more once it is out of its lists;
// one handed over after they were looked at is not known there yet.
void dropPrinted(const AtWork& now)
{
    std::erase_if(gHeld, [&](const HeldJob& h) {
        return h.interpreterJob >= 0 && h.handOver <= now.handOvers && !now.has(h.interpreterJob);
    });
    std::erase_if(gCancelled, [&](int job) { return !now.has(job); });
}

bool cancelled(int job) { return std::find(gCancelled.begin(), gCancelled.end(), job) != gCancelled.end(); }

// The job the server is about to hand to its queue's listener.
void holdJob(const LpdJobNode* node, int queue)
{
    if (node->name.empty())
        return; // a framed connection: its client waits on it, nothing is held
    HeldJob held;
    held.node = node;
    held.queue = queue;
    held.bytes = node->bytes;
    for (std::size_t i = 3; i < 6 && i < node->name.size() && std::isdigit(static_cast<unsigned char>(node->name[i])); ++i)
        held.number = held.number * 10 + (node->name[i] - '0');
    describeHeld(&held);
    AtWork now = atWorkNow();
    std::lock_guard<std::mutex> lk(gHeldMutex);
    dropPrinted(now);
    gHeld.push_back(held);
}

HeldJob* heldFor(const LpdJobNode* node)
{
    for (HeldJob& h : gHeld)
        if (node && h.node == node)
            return &h;
    return nullptr;
}

class Reader {
public:
    explicit Reader(LpdLink& link) : link_(link) {}
    // One byte; -1 when the client finished, -2 when the read failed or
    // timed out.
    int byte()
    {
        unsigned char c;
        int n = link_.read(&c, 1);
        return n == 1 ? c : n == 0 ? -1 : -2;
    }
    // The rest of a line, without its newline: 1, or 0 when it is longer
    // than max or the client stopped before its end.
    bool line(int max, std::string* out)
    {
        out->clear();
        for (;;) {
            int c = byte();
            if (c < 0)
                return false;
            if (c == '\n')
                return true;
            if (int(out->size()) >= max)
                return false;
            out->push_back(char(c));
        }
    }
    // What the client has sent, 1 to length bytes; 0 when it finished, -1
    // when the read failed or timed out.
    int some(void* buffer, int length) { return link_.read(buffer, length); }
    // Exactly length bytes.
    bool full(void* buffer, int length)
    {
        char* p = static_cast<char*>(buffer);
        int got = 0;
        while (got < length) {
            int n = link_.read(p + got, length - got);
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    }
    void send(unsigned char c) { link_.write(&c, 1); }
    void send(const std::string& s) { link_.write(s.data(), int(s.size())); }

private:
    LpdLink& link_;
};

bool copyHeaderInto(FileStream* out)
{
    FileStream* in = FileStream::open(kHeaderFile, "r");
    if (!in)
        return true;
    char buf[kPiece];
    std::size_t n;
    bool ok = true;
    while ((n = in->read(buf, 1, sizeof buf)) > 0)
        if (out->write(buf, 1, n) != n) {
            ok = false;
            break;
        }
    FileStream::close(in);
    return ok;
}

// Adds the bytes to the file at path (mode "w" to begin it, "a" to add);
// false on a failure.
bool writeOpen(const std::string& path, const char* mode, const char* data, std::size_t length, bool withHeader)
{
    FileStream* f = FileStream::open(path.c_str(), mode);
    if (!f)
        return false;
    bool ok = !withHeader || copyHeaderInto(f);
    ok = ok && f->write(data, 1, length) == length;
    return FileStream::close(f) == 0 && ok;
}

// writeOpen with one of the file slots.  A received file is open only while
// the server writes to it, never while it waits on its client, and only so
// many are at once: the board's files are few and shared with the rest of
// the controller, and a slow client holds none of them.
bool writePiece(const std::string& path, const char* mode, const char* data, std::size_t length,
                bool withHeader = false)
{
    const SemId slots = gServer.fileSlots;
    if (slots)
        semTake(slots, WAIT_FOREVER);
    const bool ok = writeOpen(path, mode, data, length, withHeader);
    if (slots)
        semGive(slots);
    return ok;
}

// Receives count bytes into the temporary directory as name; false on a
// failure (the partly written file is deleted).
bool receiveFile(Reader& r, const std::string& name, long count, bool dataFile)
{
    char buf[kPiece];
    int first = int(count < kPiece ? count : kPiece);
    if (!r.full(buf, first)) {
        std::printf(" Error in reading the job file: cnt = %ld, readlen = %d\n", count, first);
        return false;
    }
    std::string path = tmpPath(name);
    bool postscript = buf[0] == '%' || (first >= 2 && buf[0] == 0x04 && buf[1] == '%');
    bool ok = writePiece(path, "w", buf, std::size_t(first), dataFile && !postscript);
    // The rest as it comes, never past the file's end (what follows it is
    // the client's next command), written a full piece at a time: a big
    // file in 512-byte reads would cost the host a hundred thousand calls
    // for 50 MB.
    long left = count - first;
    std::vector<char> rest;
    if (left > 0)
        rest.resize(std::size_t(std::min<long>(left, kRestPiece)));
    std::size_t held = 0;
    while (ok && left > 0) {
        int n = int(std::min<long>(left, long(rest.size() - held)));
        int got = r.some(rest.data() + held, n);
        if (got <= 0) {
            std::printf(" Error in reading the control file: cnt = %ld, readlen = %d\n", count, n);
            ok = false;
            break;
        }
        held += std::size_t(got);
        left -= got;
        if (held == rest.size() || left == 0) {
            ok = writePiece(path, "a", rest.data(), held);
            held = 0;
        }
    }
    if (!ok)
        S_FileDelete(path.c_str());
    return ok;
}

void deleteFiles(const std::vector<LpdFile>& files)
{
    for (const LpdFile& f : files) {
        lpdKeptDrop(f.stored); // first: a job without all its files is never kept
        S_FileDelete(tmpPath(f.stored).c_str());
    }
}

// A data file that several control files of one connection name serves
// each of their jobs: the jobs that still have it, by its stored name.
std::mutex gSharedMutex;
std::map<std::string, int> gShared;

// Each file the jobs have is deleted once none has it any more.
void shareFiles(const std::vector<LpdJobNode*>& jobs)
{
    std::lock_guard<std::mutex> lk(gSharedMutex);
    for (const LpdJobNode* node : jobs)
        for (const LpdFile& f : node->files)
            ++gShared[f.stored];
}

// The job is done with the file: whether no other job has it.
bool lastUser(const std::string& stored)
{
    std::lock_guard<std::mutex> lk(gSharedMutex);
    auto it = gShared.find(stored);
    if (it == gShared.end())
        return true;
    if (--it->second > 0)
        return false;
    gShared.erase(it);
    return true;
}

// Everything received for an LPD job, but a file another job still has.
void deleteJobFiles(const LpdJobNode& node)
{
    lpdKeptDrop(node.stored);
    std::vector<LpdFile> own;
    for (const LpdFile& f : node.files)
        if (lastUser(f.stored))
            own.push_back(f);
    deleteFiles(own);
    if (!node.stored.empty())
        S_FileDelete(tmpPath(node.stored).c_str());
}

// The jobs of one receive-job command while their files come.  Each control
// file is a job of its own with the data files it names; a job is whole
// once its control file and every data file it prints from have come, and
// then goes on at once, while the client may go on sending others.  What
// befalls a later job of the connection leaves a job gone on as it is.
// The data files are the connection's too until it ends (a later control
// file may name one again); then those no job has go.  Nothing here costs
// more for the jobs that came before.
class Receipt {
public:
    Receipt(const std::string& queueName, const std::function<void(LpdJobNode*)>& taken)
        : queue_(queueName), keep_(tcpQueueNumber(queueName.c_str()) > 0), taken_(taken)
    {
    }
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;
    // Whether the connection brought a file of that name already.
    bool has(const std::string& name) const { return names_.count(name) != 0; }
    // A control file or a data file came whole; the client is told so
    // after this.
    void control(const LpdFile& file);
    void data(const LpdFile& file);
    // The client has finished: the jobs not whole go on as they are (a
    // job task reads what came of them).
    void finish();
    // The receive failed: the jobs that have not gone on are deleted.
    void fail();

private:
    struct Job {
        LpdFile control;
        std::vector<LpdFile> files;     // come so far, in their order
        std::set<std::string> missing;  // the files it prints from, not come yet
        std::vector<std::string> named; // every data file it names
        bool kept = false;              // its mark is there
    };
    using JobAt = std::list<Job>::iterator;
    void goesOn(JobAt job);
    void release();

    std::string queue_;
    bool keep_; // a spooled queue's jobs are kept over a stop
    const std::function<void(LpdJobNode*)>& taken_;
    std::set<std::string> names_;
    struct Data {
        LpdFile file;
        std::size_t order = 0;
    };
    std::map<std::string, Data> data_; // by the client's name
    std::list<Job> open_;              // not whole yet, in the order they came
    std::multimap<std::string, JobAt> naming_; // a data file's name: the open jobs naming it
};

void Receipt::control(const LpdFile& file)
{
    names_.insert(file.name);
    LpdControlNames names = lpdControlNames(file.stored);
    Job job;
    job.control = file;
    std::vector<const Data*> come;
    for (const std::string& name : names.named) {
        if (std::find(job.named.begin(), job.named.end(), name) != job.named.end())
            continue;
        job.named.push_back(name);
        if (auto d = data_.find(name); d != data_.end())
            come.push_back(&d->second);
    }
    std::sort(come.begin(), come.end(), [](const Data* a, const Data* b) { return a->order < b->order; });
    for (const Data* d : come)
        job.files.push_back(d->file);
    for (const std::string& name : names.printed)
        if (!data_.count(name))
            job.missing.insert(name);
    if (keep_)
        job.kept = lpdKeepJob(queue_, file, job.files);
    JobAt at = open_.insert(open_.end(), std::move(job));
    if (at->missing.empty()) {
        goesOn(at);
        return;
    }
    for (const std::string& name : at->named)
        if (!data_.count(name))
            naming_.emplace(name, at);
}

void Receipt::data(const LpdFile& file)
{
    names_.insert(file.name);
    const std::size_t order = data_.size();
    data_[file.name] = {file, order};
    {
        std::lock_guard<std::mutex> lk(gSharedMutex);
        ++gShared[file.stored]; // the connection's, until it ends
    }
    std::vector<JobAt> naming;
    auto [from, to] = naming_.equal_range(file.name);
    for (auto n = from; n != to; ++n)
        naming.push_back(n->second);
    naming_.erase(from, to);
    for (JobAt job : naming) {
        job->files.push_back(file);
        if (job->kept)
            job->kept = lpdKeepFile(job->control, file);
        job->missing.erase(file.name);
        if (job->missing.empty())
            goesOn(job);
    }
}

// The job is whole (or the client has finished): it goes on with its files.
void Receipt::goesOn(JobAt job)
{
    for (const std::string& name : job->named) {
        auto [from, to] = naming_.equal_range(name);
        for (auto n = from; n != to;)
            n = n->second == job ? naming_.erase(n) : std::next(n);
    }
    auto* node = new LpdJobNode;
    node->name = job->control.name;
    node->stored = job->control.stored;
    node->queueName = queue_;
    node->files = std::move(job->files);
    for (const LpdFile& f : node->files)
        node->bytes += f.bytes;
    open_.erase(job);
    shareFiles({node});
    taken_(node);
}

void Receipt::finish()
{
    while (!open_.empty())
        goesOn(open_.begin());
    release();
}

void Receipt::fail()
{
    for (const Job& job : open_) {
        lpdKeptDrop(job.control.stored); // first: a job without all its files is never kept
        S_FileDelete(tmpPath(job.control.stored).c_str());
    }
    open_.clear();
    naming_.clear();
    release();
}

// The connection is done with its data files: those no job has go.
void Receipt::release()
{
    for (const auto& [name, d] : data_)
        if (lastUser(d.file.stored))
            S_FileDelete(tmpPath(d.file.stored).c_str());
    data_.clear();
}

// The sub-commands of one receive-job command; each job goes to `taken` as
// soon as it is whole.  True when the client finished sending them; false
// when the receive was refused or failed (the files of the jobs that had
// not gone on are gone).  A refusal for lack of room says so on the console
// and, in *why, to the client.
bool receiveJob(Reader& r, const std::string& queueName, const std::function<void(LpdJobNode*)>& taken,
                std::string* why)
{
    Receipt receipt(queueName, taken);
    const std::string tag = newJobTag();
    for (;;) {
        int cmd = r.byte();
        if (cmd == -2) {
            receipt.fail();
            return false;
        }
        if (cmd < 0)
            break;
        if (cmd == kLpdAbortJob)
            continue;
        if (cmd != kLpdReceiveControlFile && cmd != kLpdReceiveDataFile) {
            std::printf("Caught something else (%d)\n", cmd);
            continue;
        }
        std::string line;
        if (!r.line(kLpdSubCommandMax, &line)) {
            receipt.fail();
            return false;
        }
        // Everything the line tells is checked before the file is asked
        // for: a refused file is never sent.
        std::size_t blank = line.find(' ');
        long count = parseCount(line.substr(0, blank));
        std::string name = blank == std::string::npos ? "" : line.substr(blank + 1);
        long totalKB = 0, freeKB = 0;
        bool refuse = count < 1 || !plainName(name);
        if (!refuse && S_DiskSize(&totalKB, &freeKB) != 0)
            refuse = true;
        if (!refuse && freeKB - count / 1024 < S_DiskRoomKB(kRoomReceive, totalKB)) {
            std::printf("tcpserver: job for %s refused: %ld KB asked, %ld KB free on the disk\n", queueName.c_str(),
                        (count + 1023) / 1024, freeKB);
            *why = kNoRoomAnswer;
            refuse = true;
        }
        if (!refuse && cmd == kLpdReceiveControlFile && name.compare(0, 2, "cf") != 0) {
            std::printf("BARF: Filename was wrong\n");
            refuse = true;
        }
        if (refuse || receipt.has(name)) {
            receipt.fail();
            return false;
        }
        r.send(0);
        LpdFile file{name, tag + name, count};
        if (!receiveFile(r, file.stored, count, cmd == kLpdReceiveDataFile)) {
            receipt.fail();
            return false;
        }
        // A job for a spooled queue is kept over a stop or a crash until it
        // is spooled, from before its client is told a file of it came.
        if (cmd == kLpdReceiveControlFile)
            receipt.control(file);
        else
            receipt.data(file);
        if (r.byte() != 0)
            std::printf(" A zero byte is not received after EOF\n");
        r.send(0);
    }
    receipt.finish();
    return true;
}

// "1st", "2nd", "3rd", "4th" ... "11th", "12th", "13th" ... "21st", "22nd".
std::string rankText(int n)
{
    const char* suffix = "th";
    if (n % 100 < 11 || n % 100 > 13) {
        switch (n % 10) {
        case 1: suffix = "st"; break;
        case 2: suffix = "nd"; break;
        case 3: suffix = "rd"; break;
        default: break;
        }
    }
    return std::to_string(n) + suffix;
}

// One line of a queue listing.
struct ListedJob {
    std::string rank;
    std::string user;
    long number = 0;
    std::string name;
    long bytes = 0;
    int active = -1; // the interpreter's id of a job at work, else -1
};

// The jobs of the queue the controller is working on, but those lprm
// cancelled already; one received here has the owner its client gave
// (the interpreter may not have its description yet).
std::vector<ListedJob> activeJobs(int queue)
{
    std::vector<JobAtWork> atWork = jobsAtWork();
    std::vector<ListedJob> jobs;
    std::lock_guard<std::mutex> lk(gHeldMutex);
    for (const JobAtWork& w : atWork) {
        if (w.queue != queue || cancelled(w.job))
            continue;
        std::string user = w.user;
        for (const HeldJob& h : gHeld)
            if (w.job >= 0 && h.interpreterJob == w.job && !h.user.empty())
                user = h.user;
        jobs.push_back({"active", user, w.number, w.name, w.bytes, w.job});
    }
    return jobs;
}

// Every job of the queue that has not ended, in order, once each: those at
// work, those spooled, then those received that no job task has taken
// into its queue yet.  The jobs at the engine come first, oldest first
// (one whose last sheets are on their way before the one printing).  The
// first is "active" if it is at work and interpreted (a despooled job may
// wait for the interpreter); the others are ranked behind it.  A job lprm
// removed or cancelled has ended.
std::vector<ListedJob> listedJobs(int queue)
{
    AtWork now = atWorkNow();
    std::stable_partition(now.jobs.begin(), now.jobs.end(),
                          [](const JobAtWork& w) { return w.stage == JobAtWork::Finishing; });
    std::vector<ListedJob> queued;
    int job = queue > 0 ? PQMGetHead(queue) : -1;
    for (int steps = 0; job >= 0 && steps < kPQMMaxJobs; ++steps) {
        PQMJobInfo info;
        if (PQMGetJobInfo(job, &info) != 0)
            break;
        queued.push_back({"", info.user, long(info.jobNumber), info.job, long(info.totalBytes)});
        job = info.next;
    }
    std::vector<ListedJob> jobs;
    // Nothing waits under this lock (the lists above are the queue
    // manager's and the interpreter's, under their own).
    std::lock_guard<std::mutex> lk(gHeldMutex);
    dropPrinted(now);
    // A job task that has taken a received job hands it to the interpreter:
    // until it knows the interpreter's id, the job is listed as received.
    const bool handingOver = std::any_of(gHeld.begin(), gHeld.end(), [&](const HeldJob& h) {
        return h.queue == queue && h.taskQueue && h.interpreterJob < 0 && !h.removed;
    });
    for (const JobAtWork& w : now.jobs) {
        if (w.queue != queue || cancelled(w.job))
            continue;
        ListedJob j{"", w.user, w.number, w.name, w.bytes, w.job};
        bool removed = false, held = false;
        // Received here: the owner, name and size as the client gave them.
        for (const HeldJob& h : gHeld)
            if (w.job >= 0 && h.interpreterJob == w.job) {
                j.user = h.user.empty() ? j.user : h.user;
                j.name = h.name.empty() ? j.name : h.name;
                j.bytes = h.bytes;
                removed = h.removed;
                held = true;
            }
        // The interpreter has just begun that job and nothing describes it
        // yet: it is listed once, as received.
        const bool beginning = w.stage == JobAtWork::Ripping && !held && w.user.empty() && w.name.empty();
        if (!removed && !(beginning && handingOver))
            jobs.push_back(j);
    }
    jobs.insert(jobs.end(), queued.begin(), queued.end());
    for (const HeldJob& h : gHeld)
        if (h.queue == queue && h.interpreterJob < 0 && !h.removed)
            jobs.push_back({"", h.user, h.number, h.name, h.bytes});
    // One job is active: the first, when the controller works on it.
    int rank = 0;
    for (ListedJob& j : jobs) {
        bool active = &j == &jobs.front() && j.active >= 0;
        j.rank = active ? "active" : rankText(++rank);
    }
    return jobs;
}

void sendQueueState(Reader& r, int queue, const std::vector<std::string>& rest)
{
    if (queue < 0) {
        r.send("no entries\n");
        return;
    }
    std::vector<long> numbers;
    std::vector<std::string> users;
    for (const auto& w : rest) {
        if (std::isdigit(static_cast<unsigned char>(w[0]))) {
            if (numbers.size() < 20)
                numbers.push_back(std::strtol(w.c_str(), nullptr, 10));
        } else if (users.size() < 20) {
            users.push_back(w.substr(0, 31));
        }
    }
    std::vector<ListedJob> jobs = listedJobs(queue);
    std::string lines;
    for (const ListedJob& j : jobs) {
        bool match = numbers.empty() && users.empty();
        for (long n : numbers)
            match = match || n == j.number;
        for (const auto& u : users)
            match = match || u == j.user;
        if (!match)
            continue;
        // The whole document name: clients print the line as it comes.
        char head[64];
        std::snprintf(head, sizeof head, "%-6s %-9.9s %04ld  ", j.rank.c_str(), j.user.c_str(), j.number);
        char tail[40];
        std::snprintf(tail, sizeof tail, " %ld bytes\n", j.bytes);
        std::string name = j.name;
        if (name.size() < 37)
            name.append(37 - name.size(), ' ');
        lines += head + name + tail;
    }
    if (lines.empty()) {
        r.send("no entries\n");
        return;
    }
    std::string all = "Rank   Owner      Job  Files                                 Total Size\n" + lines;
    for (std::size_t i = 0; i < all.size(); i += 128)
        r.send(all.substr(i, 128));
}

// Removes the received jobs of the queue that named() picks and no job
// task has started on: those still in the server's list go with their
// files; a job task that took one ends it at its next step (the interpreter
// or the spooler, if either has it by then, is told to cancel it).  Their
// client's numbers.
std::vector<long> removeReceived(int queue, const std::function<bool(long, const std::string&)>& named)
{
    std::vector<long> numbers;
    std::vector<LpdJobNode*> dropped;
    {
        std::lock_guard<std::mutex> slots(gMutex);
        std::lock_guard<std::mutex> held(gHeldMutex);
        for (auto h = gHeld.begin(); h != gHeld.end();) {
            if (h->queue != queue || h->interpreterJob >= 0 || h->removed || !h->node || !named(h->number, h->user)) {
                ++h;
                continue;
            }
            numbers.push_back(h->number);
            bool inList = false;
            for (Slot& s : gServer.slots) {
                auto m = std::find_if(s.jobs.begin(), s.jobs.end(), [&](const LpdSlotMsg& j) { return j.node == h->node; });
                if (m != s.jobs.end()) {
                    dropped.push_back(m->node);
                    s.jobs.erase(m);
                    inList = true;
                    break;
                }
            }
            if (inList) {
                h = gHeld.erase(h);
            } else {
                h->removed = true;
                ++h;
            }
        }
    }
    for (LpdJobNode* node : dropped) {
        deleteJobFiles(*node);
        delete node;
    }
    return numbers;
}

// Removes the jobs the words name that the agent may remove, wherever they
// wait: one at work is cancelled (its pages waiting for the engine go,
// its interpretation ends), queued ones are destroyed, one received and not
// yet begun is dropped.  Each is answered "Job N dequeued"; when the engine
// had begun a sheet of it, the answer adds that the sheet still prints.
// The agent alone names its current job: the first at work that it may
// remove and that is still there to cancel (one waiting for paper, not the
// job being interpreted behind it) or, with none at work, its first job
// waiting in the queue (a held one, say); "all" names every job it may
// remove.
void removeJobs(Reader& r, int queue, const std::vector<std::string>& rest, bool local)
{
    if (queue < 0 || rest.empty())
        return;
    const std::string& agent = rest[0];
    // "root" speaks for every user only from the controller's own host.
    bool root = agent == "root" && local;
    std::vector<std::string> wanted(rest.begin() + 1, rest.end());
    auto mayRemove = [&](const std::string& owner) { return root || owner == agent; };
    bool current = wanted.empty();
    bool taken = false;
    auto named = [&](long number, const std::string& owner) {
        if (current) {
            // The first the agent may remove, and only that one.
            if (taken || !mayRemove(owner))
                return false;
            taken = true;
            return true;
        }
        for (const std::string& w : wanted) {
            bool hit = false;
            if (std::isdigit(static_cast<unsigned char>(w[0])))
                hit = std::strtol(w.c_str(), nullptr, 10) == number && mayRemove(owner);
            else if (w == "all")
                hit = mayRemove(owner);
            else
                hit = w.substr(0, 31) == owner && mayRemove(owner);
            if (hit)
                return true;
        }
        return false;
    };
    // What of it still prints: the sheets the engine has begun (and those
    // printed whose pages are on their way out).
    auto answer = [&](long number, int sheets) {
        char text[128];
        if (sheets == 1)
            std::snprintf(text, sizeof text, "Job %d dequeued; a sheet already at the engine still prints\n", int(number));
        else if (sheets > 1)
            std::snprintf(text, sizeof text, "Job %d dequeued; %d sheets already at the engine still print\n", int(number),
                          sheets);
        else
            std::snprintf(text, sizeof text, "Job %d dequeued\n", int(number));
        r.send(text);
    };
    for (const ListedJob& j : activeJobs(queue)) {
        if (current ? taken || !mayRemove(j.user) : !named(j.number, j.user))
            continue;
        // One the despooler has taken and the interpreter not begun yet
        // is the despooler's to cancel.
        int cancelled = j.active >= 0 ? S_CancelJob(j.active) : dqCancelTaken(j.number) ? 0 : -1;
        if (cancelled < 0)
            continue;
        if (j.active >= 0) {
            std::lock_guard<std::mutex> lk(gHeldMutex);
            gCancelled.push_back(j.active);
        }
        answer(j.number, cancelled);
        taken = true;
    }
    // In the order they are listed: spooled, then received.
    int job = queue > 0 ? PQMGetHead(queue) : -1;
    for (int steps = 0; job >= 0 && steps < kPQMMaxJobs; ++steps) {
        PQMJobInfo info;
        if (PQMGetJobInfo(job, &info) != 0)
            break;
        int next = info.next;
        if (named(info.jobNumber, info.user) && PQMDestroyJob(job) == 0)
            answer(info.jobNumber, 0);
        job = next;
    }
    for (long number : removeReceived(queue, named))
        answer(number, 0);
}

} // namespace

LpdConnectionResult lpdServeConnection(LpdLink& link, const std::function<void(LpdJobNode*)>& taken)
{
    Reader r(link);
    LpdConnectionResult result;
    for (;;) {
        int cmd = r.byte();
        if (cmd < 0)
            return result;
        std::string line;
        if (!r.line(kLpdCommandMax, &line)) {
            // Too long, cut short or silent: nothing of it is taken as a command.
            r.send(0xFF);
            return result;
        }
        std::vector<std::string> w = words(line);
        std::string queueName = w.empty() ? "" : w[0];
        int queue = tcpQueueNumber(queueName.c_str());
        switch (cmd) {
        case kLpdReceiveJob: {
            if (queue < 0 || w.empty()) {
                r.send(0xFF);
                return result;
            }
            r.send(0);
            const std::function<void(LpdJobNode*)> gather = [&result](LpdJobNode* node) { result.jobs.push_back(node); };
            if (std::string why; !receiveJob(r, queueName, taken ? taken : gather, &why)) {
                r.send(0xFF);
                if (!why.empty())
                    r.send(why);
            }
            return result;
        }
        case kLpdSendQueueShort:
        case kLpdSendQueueLong:
            sendQueueState(r, queue, std::vector<std::string>(w.begin() + (w.empty() ? 0 : 1), w.end()));
            return result;
        case kLpdRemoveJobs:
            removeJobs(r, queue, std::vector<std::string>(w.begin() + (w.empty() ? 0 : 1), w.end()), link.local());
            return result;
        case kLpdFramedJob: {
            unsigned char h[kSegmentHeaderSize];
            if (!r.full(h, kSegmentHeaderSize))
                return result;
            std::uint32_t len = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
            if (len > INT32_MAX)
                return result;
            result.framed = true;
            result.keepOpen = true;
            result.firstLength = std::int32_t(len);
            result.lastFlag = h[7] & 1;
            auto* node = new LpdJobNode;
            node->queueName = line;
            result.jobs.push_back(node);
            return result;
        }
        case 0:
        case kLpdPrintWaitingJobs:
            break; // nothing to do: the next command
        default:
            r.send(0xFF);
            return result;
        }
    }
}

// ---- The server task ------------------------------------------------------

namespace {

// Server `server` tells what its client sent in its last window of
// waiting; whether it gives its connection up to one that waits.
bool givesWay(int server, long lastWindow)
{
    std::lock_guard<std::mutex> lk(gMutex);
    Server::Held& me = gServer.servers[server];
    me.lastWindow = lastWindow;
    return me.givesWay;
}

// With as many connections held as the server may hold and one more
// waiting to be taken: the slowest job being received gives way to it, if
// one is slow (kLpdFairBytes) and fewer than kLpdGivingWayMax give way
// already.  Whether one does.
bool slowestGivesWay()
{
    std::lock_guard<std::mutex> lk(gMutex);
    if (gServer.givingWay >= kLpdGivingWayMax)
        return false;
    Server::Held* slowest = nullptr;
    for (Server::Held& h : gServer.servers) {
        if (!h.held || !h.receives || h.givesWay || h.lastWindow < 0 || h.lastWindow >= kLpdFairBytes)
            continue;
        if (!slowest || h.lastWindow < slowest->lastWindow ||
            (h.lastWindow == slowest->lastWindow && h.order < slowest->order))
            slowest = &h;
    }
    if (!slowest)
        return false;
    slowest->givesWay = true;
    ++gServer.givingWay;
    return true;
}

// The command "tcplisten" read first, then the socket, unbuffered, so that
// a framed connection's data after its first header stays in the socket
// for the job task.  A client whose job is received keeps the pace rule and
// gives its server up as slowestGivesWay says (it is looked at each second
// at least); a short command's server never reads past the command (the
// client has finished, for it).
class SocketLink : public LpdLink {
public:
    SocketLink(const Connection& c, int server) : sock_(c.sock), local_(c.local), first_(c.command), server_(server),
        receives_(c.receives)
    {
    }
    int read(void* buffer, int length) override
    {
        if (taken_ < first_.size()) {
            std::size_t n = std::min(first_.size() - taken_, std::size_t(length));
            std::memcpy(buffer, first_.data() + taken_, n);
            taken_ += n;
            return int(n);
        }
        if (!receives_)
            return 0;
        for (;;) {
            if (givesWay(server_, pace_.lastWindow)) {
                std::printf("tcpserver: a job whose client sent %ld bytes in its last %d s gives its place to a connection that waits\n",
                            pace_.lastWindow, kLpdIdleTicks / kTicksPerSecond);
                return -1;
            }
            int n = pacedRecv(sock_, buffer, length, pace_, kTicksPerSecond);
            if (n != kSockTimedOut)
                return n;
        }
    }
    int write(const void* buffer, int length) override { return lpdSend(sock_, buffer, length, sendPace_); }
    bool local() const override { return local_; }

private:
    int sock_;
    bool local_;
    std::string first_;
    int server_;
    bool receives_;
    LpdPace pace_;
    LpdPace sendPace_; // of the answer the client takes
    std::size_t taken_ = 0;
};

// A framed connection's end: it is held no more.
void framedClosed()
{
    std::lock_guard<std::mutex> lk(gMutex);
    if (gServer.framedOut > 0)
        --gServer.framedOut;
}

int slotFor(const std::string& queueName)
{
    std::lock_guard<std::mutex> lk(gMutex);
    for (int i = 0; i < kLpdSlots; ++i)
        if (gServer.slots[i].inUse && gServer.slots[i].name == queueName)
            return i;
    return -1;
}

void dispatch(LpdJobNode* node, int sock, const LpdConnectionResult& r)
{
    int slot = slotFor(node->queueName);
    if (slot < 0) {
        std::printf("Not found connection table ID for queue %s!\n", node->queueName.c_str());
        if (r.framed) {
            sockClose(sock);
            framedClosed();
        } else {
            deleteJobFiles(*node);
        }
        delete node;
        return;
    }
    LpdSlotMsg m;
    m.socket = r.framed ? sock : -1;
    m.lastFlag = r.lastFlag;
    m.framed = r.framed ? 1 : 0;
    m.firstLength = r.firstLength;
    m.node = node;
    holdJob(node, tcpQueueNumber(node->queueName.c_str()));
    SemId wake = 0;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        gServer.slots[slot].jobs.push_back(m);
        wake = gServer.slots[slot].wake;
    }
    semGive(wake);
}

// Reads what has come of the connection's command, never more: its line
// and, for a framed connection, the first segment header (the job's data
// after it stays in the socket).  True once the connection is for a server:
// the command is complete, too long, or the client finished or failed.
bool readCommand(Connection& c)
{
    char buf[kLpdCommandMax + 2 + kSegmentHeaderSize];
    for (;;) {
        std::size_t lineEnd = c.command.find('\n');
        std::size_t want;
        if (lineEnd == std::string::npos) {
            if (c.command.size() > std::size_t(kLpdCommandMax))
                return true;
            want = kLpdCommandMax + 2 - c.command.size();
        } else if (c.command[0] == kLpdFramedJob && c.command.size() < lineEnd + 1 + kSegmentHeaderSize) {
            want = lineEnd + 1 + kSegmentHeaderSize - c.command.size();
        } else {
            return true;
        }
        int n = sockPeek(c.sock, buf, int(want));
        if (n == kSockTimedOut)
            return false;
        if (n <= 0)
            return true;
        if (lineEnd == std::string::npos)
            if (const void* nl = std::memchr(buf, '\n', std::size_t(n)))
                n = int(static_cast<const char*>(nl) - buf) + 1;
        n = sockRecvTicks(c.sock, buf, n, NO_WAIT);
        if (n <= 0)
            return true;
        c.command.append(buf, std::size_t(n));
    }
}

// A framed connection's command with its first segment header: complete.
bool framedCommand(const Connection& c)
{
    std::size_t lineEnd = c.command.find('\n');
    return !c.command.empty() && c.command[0] == kLpdFramedJob && lineEnd != std::string::npos &&
           c.command.size() >= lineEnd + 1 + kSegmentHeaderSize;
}

// A complete command that asks only for an answer (a listing or a removal)
// or hands the connection on (framed): its server reads nothing more.
bool shortCommand(const Connection& c)
{
    if (c.command.empty() || c.command.find('\n') == std::string::npos)
        return false;
    const int cmd = static_cast<unsigned char>(c.command[0]);
    return cmd == kLpdSendQueueShort || cmd == kLpdSendQueueLong || cmd == kLpdRemoveJobs || framedCommand(c);
}

// Whether a framed connection may be handed on now: fewer than
// kLpdFramedMax are.
bool framedRoom()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gServer.framedOut < kLpdFramedMax;
}

// Hands a connection to the servers: a framed one is held from now on
// until its job task closes it.
void toServe(Connection c)
{
    {
        std::lock_guard<std::mutex> lk(gMutex);
        c.framed = framedCommand(c);
        c.receives = !shortCommand(c);
        if (c.framed)
            ++gServer.framedOut;
        else
            ++gServer.serving;
        gServer.toServe.push_back(c);
    }
    semGive(gServer.work);
}

// The connections handed to the servers that keep their place: those
// that give way are as good as gone.
int connectionsServed()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gServer.serving + gServer.framedOut - gServer.givingWay;
}

void countWaiting(const std::vector<Connection>& waiting)
{
    std::lock_guard<std::mutex> lk(gMutex);
    gServer.waiting = int(waiting.size());
}

// The connection that gives way to a new one when the server holds as many
// as it may: the one that has waited longest for its command, else the
// framed one that has waited longest for its job task.
void giveWay(std::vector<Connection>& waiting)
{
    auto c = std::find_if(waiting.begin(), waiting.end(), [](const Connection& w) { return !w.framed; });
    if (c == waiting.end())
        c = waiting.begin();
    if (c == waiting.end())
        return;
    sockClose(c->sock);
    waiting.erase(c);
}

// "tcplisten": takes the connections and reads their commands, all side by
// side; a connection whose command is complete goes to a server, a framed
// one once fewer than kLpdFramedMax framed connections are at work.
void checkConnections()
{
    std::vector<Connection> waiting; // oldest first
    for (;;) {
        if (SemId online = gServer.online) {
            semTake(online, WAIT_FOREVER);
            semGive(online);
        }
        if (lpdStopped()) {
            for (const Connection& w : waiting)
                sockClose(w.sock);
            return;
        }
        // Framed connections waiting for their job task, oldest first.
        for (auto c = waiting.begin(); c != waiting.end();) {
            if (c->framed && framedRoom()) {
                toServe(*c);
                c = waiting.erase(c);
            } else {
                ++c;
            }
        }
        const std::uint32_t now = tickGet();
        std::erase_if(waiting, [&](const Connection& c) {
            if (c.framed || now - c.since < std::uint32_t(kLpdIdleTicks))
                return false;
            sockClose(c.sock); // silent too long
            return true;
        });
        int ticks = WAIT_FOREVER;
        auto atMost = [&ticks](int t) { ticks = ticks == WAIT_FOREVER ? t : std::min(ticks, t); };
        // The command's data stays in the socket of a framed connection that
        // waits for its job task: it is not watched, only looked at again.
        std::vector<int> socks;
        std::vector<std::size_t> watched; // the waiting connection of each socket
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].framed) {
                atMost(kTicksPerSecond / 10);
                continue;
            }
            atMost(int(waiting[i].since + kLpdIdleTicks - now));
            socks.push_back(waiting[i].sock);
            watched.push_back(i);
        }
        // With as many connections as it may hold and none waiting for its
        // command to give way, a new one waiting to be taken is taken in
        // the place of a slow job; with none such, the server takes no new
        // one until a server is done with its own.
        bool room = !waiting.empty() || int(waiting.size()) + connectionsServed() < kLpdConnectionsMax;
        if (!room && sockAwait(&gServer.listener, 1, NO_WAIT, nullptr) > 0)
            room = slowestGivesWay();
        if (!room)
            atMost(kTicksPerSecond / 10);
        if (room)
            socks.push_back(gServer.listener);
        std::unique_ptr<bool[]> ready(new bool[socks.size() + 1]());
        countWaiting(waiting);
        gServer.busy = false;
        int n = socks.empty() ? (taskDelay(ticks), kSockTimedOut)
                              : sockAwait(socks.data(), int(socks.size()), ticks, ready.get());
        gServer.busy = true;
        if (n == -1) {
            std::printf("Accept failed for TCPserver\n");
            taskDelay(kTicksPerSecond);
            continue;
        }
        std::vector<bool> gone(waiting.size(), false);
        for (std::size_t k = 0; k < watched.size(); ++k) {
            Connection& c = waiting[watched[k]];
            if (!ready[k] || !readCommand(c))
                continue;
            if (framedCommand(c) && !framedRoom()) {
                c.framed = true; // waits for a job task
                continue;
            }
            toServe(c);
            gone[watched[k]] = true;
        }
        std::vector<Connection> still;
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (!gone[i])
                still.push_back(waiting[i]);
        waiting.swap(still);
        if (!room || !ready[socks.size() - 1])
            continue;
        // (Those that waited for their command may have gone to their
        // servers meanwhile: a slow job gives way then, or nobody is taken.)
        if (int(waiting.size()) + connectionsServed() >= kLpdConnectionsMax) {
            if (!waiting.empty())
                giveWay(waiting);
            else if (!slowestGivesWay())
                continue;
        }
        Connection c;
        c.sock = sockAccept(gServer.listener, &c.local);
        if (c.sock < 0 && lpdStopped()) {
            for (const Connection& w : waiting)
                sockClose(w.sock);
            return;
        }
        if (c.sock < 0) {
            std::printf("Accept failed for TCPserver\n");
            taskDelay(kTicksPerSecond);
            continue;
        }
        c.since = tickGet();
        waiting.push_back(c);
    }
}

// A server: serves the connections "tcplisten" hands over, one at a time,
// and passes their jobs to their queues.
void serveConnections(int server)
{
    for (;;) {
        if (semTake(gServer.work, WAIT_FOREVER) != OK)
            return;
        Connection c;
        {
            std::lock_guard<std::mutex> lk(gMutex);
            if (gServer.toServe.empty())
                continue;
            c = gServer.toServe.front();
            gServer.toServe.pop_front();
            gServer.servers[server] = {true, c.receives, ++gServer.taken, -1, false};
        }
        SocketLink link(c, server);
        LpdConnectionResult r =
            lpdServeConnection(link, [&c](LpdJobNode* node) { dispatch(node, c.sock, LpdConnectionResult{}); });
        if (!r.keepOpen)
            sockClose(c.sock);
        if (c.framed && !r.framed)
            framedClosed(); // not a framed job after all: closed
        for (LpdJobNode* node : r.jobs)
            dispatch(node, c.sock, r);
        std::lock_guard<std::mutex> lk(gMutex);
        Server::Held& me = gServer.servers[server];
        if (me.givesWay)
            --gServer.givingWay;
        me = Server::Held{};
        if (!c.framed)
            --gServer.serving;
    }
}

} // namespace

void lpdSetOnline(SemId online)
{
    std::lock_guard<std::mutex> lk(gMutex);
    gServer.online = online;
}

int lpdConnectionsHeld()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gServer.waiting + gServer.serving + gServer.framedOut;
}

void lpdReset()
{
    std::lock_guard<std::mutex> lk(gMutex);
    // The listening socket is shut, which wakes "tcplisten" out of accept,
    // but not closed: a task of the stopped kernel may still be on its way
    // into accept, and a reused descriptor would hand it the next test's
    // clients.
    if (gServer.listener >= 0)
        sockShutdown(gServer.listener);
    for (Slot& s : gServer.slots)
        for (LpdSlotMsg& m : s.jobs)
            delete m.node; // the jobs no listener took (their files stay)
    gServer = Server{};
    std::lock_guard<std::mutex> held(gHeldMutex);
    gHeld.clear();
    gCancelled.clear();
    for (LpdJobNode* node : gKept)
        delete node;
    gKept.clear();
    std::lock_guard<std::mutex> shared(gSharedMutex);
    gShared.clear();
}

int tcpQueueNumber(const char* name)
{
    if (!name)
        return -1;
    std::lock_guard<std::mutex> lk(gMutex);
    for (const Slot& s : gServer.slots)
        if (s.inUse && s.name == name)
            return s.queue;
    return -1;
}

namespace {

// Hands the kept jobs of the queue named so to its slot, as if just
// received.
void handOnKept(const std::string& queueName)
{
    std::vector<LpdJobNode*> jobs;
    std::erase_if(gKept, [&](LpdJobNode* node) {
        if (node->queueName != queueName)
            return false;
        jobs.push_back(node);
        return true;
    });
    for (LpdJobNode* node : jobs)
        dispatch(node, -1, LpdConnectionResult{});
}

} // namespace

int TCPInitServer(const char* queueName, int queueNumber)
{
    if (gServer.listener < 0) {
        // Jobs are received into the temporary directory.
        if (S_FileExists("/scsi0/tmp") != 0)
            S_DirectoryCreate("/scsi0/tmp");
        // Before the first client is served: the jobs of an earlier start
        // that are not spooled yet are kept, the rest of its files go.
        unsigned lastTag = 0;
        for (LpdJobNode* node : gKept)
            delete node;
        gKept = lpdKeptJobsAtStart(&lastTag);
        shareFiles(gKept);
        if (gJobTags < lastTag)
            gJobTags = lastTag;
        std::string reason;
        int s = sockListen(kLpdPort, kLpdBacklog, &reason);
        if (s < 0) {
            std::printf("tcpserver: error binding socket\n");
            std::printf("tcpserver: port %d on %s: %s\n", kLpdPort + netPortOffset(), netListenAddress().c_str(),
                        reason.c_str());
            return -1;
        }
        gServer.listener = s;
        gServer.work = semCCreate(SEM_Q_FIFO, 0);
        gServer.fileSlots = semCCreate(SEM_Q_FIFO, kLpdFilesOpen);
        for (int i = 0; i < kLpdServers; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "tcpserve%d", i);
            taskSpawn(name, 100, 0, 8000, [i] { serveConnections(i); });
        }
        gServer.task = taskSpawn("tcplisten", 100, 0, 8000, TaskBody(checkConnections));
    }
    int slot = lpdAddSlot(queueName, queueNumber);
    if (slot < 0)
        kernelFatal("tcpserver: no free queue slot");
    handOnKept(gServer.slots[slot].name);
    return slot;
}

int lpdAddSlot(const char* queueName, int queueNumber)
{
    std::lock_guard<std::mutex> lk(gMutex);
    for (int i = 0; i < kLpdSlots; ++i) {
        Slot& s = gServer.slots[i];
        if (s.inUse)
            continue;
        s.wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (!s.wake)
            return -1;
        s.jobs.clear();
        s.inUse = true;
        s.queue = queueNumber;
        s.name = std::string(queueName ? queueName : "").substr(0, 32);
        return i;
    }
    return -1;
}

int lpdNextJob(int slot)
{
    if (slot < 0 || slot >= kLpdSlots)
        return -1;
    for (;;) {
        SemId wake = 0;
        {
            std::lock_guard<std::mutex> lk(gMutex);
            const Slot& s = gServer.slots[slot];
            if (!s.inUse)
                return -1;
            if (!s.jobs.empty())
                return s.jobs.front().framed ? 1 : 0;
            wake = s.wake;
        }
        if (semTake(wake, WAIT_FOREVER) != OK)
            return -1;
    }
}

bool lpdTakeJob(int slot, int framed, LpdSlotMsg* job)
{
    if (slot < 0 || slot >= kLpdSlots)
        return false;
    std::lock_guard<std::mutex> lk(gMutex);
    std::deque<LpdSlotMsg>& jobs = gServer.slots[slot].jobs;
    if (jobs.empty() || (jobs.front().framed != 0) != (framed != 0))
        return false;
    *job = jobs.front();
    jobs.pop_front();
    return true;
}

int TCPCheckJob(int slot, int* socket, LpdJobNode** node, int* firstLength, int* framed, int* lastFlag)
{
    LpdSlotMsg m;
    for (;;) {
        int kind = lpdNextJob(slot);
        if (kind < 0)
            return 0;
        if (lpdTakeJob(slot, kind, &m))
            break;
    }
    *socket = m.socket;
    *node = m.node;
    *firstLength = m.firstLength;
    *framed = m.framed;
    *lastFlag = m.lastFlag;
    return 1;
}

namespace {


int lpdRead(TcpJobRecord& rec, char* buffer, int length, int* endOfDocument)
{
    *endOfDocument = 0;
    if (rec.data) {
        int n = int(rec.data->read(buffer, 1, std::size_t(length)));
        if (n == 0) {
            FileStream::close(rec.data);
            rec.data = nullptr;
            *endOfDocument = 1;
        }
        return n;
    }
    if (!rec.node)
        return -1;
    if (!rec.control) {
        rec.control = FileStream::open(tmpPath(rec.node->stored).c_str(), "r");
        if (!rec.control) {
            std::printf("TCPRead: Unable to open ctrl file %s\n", rec.node->name.c_str());
            return -1;
        }
    }
    for (;;) {
        bool end = false;
        std::string line = controlLine(rec.control, kLpdControlLineMax, &end);
        if (end)
            break;
        if (line.empty())
            continue;
        std::string rest = line.substr(1);
        switch (line[0]) {
        case kLpdUserId:
            rec.user = rest.substr(0, 15);
            break;
        case kLpdJobName:
            rec.job = rest.substr(0, kLpdJobNameMax);
            break;
        case kLpdPrintFormatted:
        case kLpdPrintPostScript:
        case kLpdPrintLiteral: {
            // Only a file received with the job is read.
            const LpdFile* file = rec.node->file(rest);
            if (!file)
                return -1;
            rec.data = FileStream::open(tmpPath(file->stored).c_str(), "r");
            if (!rec.data)
                return -1;
            int n = int(rec.data->read(buffer, 1, std::size_t(length)));
            if (n < 1)
                return n;
            if (n >= 14 && std::memcmp(buffer, "%!ORV-SERVICES", 14) == 0)
                return n;
            if (rec.user.empty())
                return n;
            char header[96 + kLpdJobNameMax];
            int h = std::snprintf(header, sizeof header, "%%!PS-Adobe-2.0\n%%%%Title: %s\n%%%%For: %s\n%%%%EndComments\n",
                                  rec.job.c_str(), rec.user.c_str());
            if (h >= length)
                return n;
            int keep = std::min(n, length - h);
            std::memmove(buffer + h, buffer, std::size_t(keep));
            std::memcpy(buffer, header, std::size_t(h));
            // What did not fit behind the header is read again next time.
            rec.data->seek(keep, 0);
            return h + keep;
        }
        default:
            break;
        }
    }
    return -1;
}

// The client is gone: the job ends, and a document it left open ends too.
// A client that lost its connection for its pace is not waited on again.
int framedGone(TcpJobRecord& rec, int* endOfDocument)
{
    *endOfDocument = rec.inDocument ? 1 : 0;
    rec.inDocument = false;
    rec.gone = true;
    return -1;
}

int framedRead(TcpJobRecord& rec, char* buffer, int length, int* endOfDocument)
{
    *endOfDocument = 0;
    if (rec.gone)
        return -1;
    if (length <= 0)
        return 0;
    if (rec.remaining == 0) {
        if (rec.lastFlag) {
            rec.lastFlag = 0;
            rec.inDocument = false;
            *endOfDocument = 1;
            return 0;
        }
        unsigned char h[kSegmentHeaderSize];
        int got = 0;
        while (got < kSegmentHeaderSize) {
            int n = recvPaced(rec.socket, h + got, kSegmentHeaderSize - got, rec.pace);
            if (n <= 0)
                return framedGone(rec, endOfDocument);
            got += n;
        }
        std::uint32_t len = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
        if (len > INT32_MAX)
            return framedGone(rec, endOfDocument);
        rec.remaining = std::int32_t(len);
        rec.lastFlag = h[7] & 1;
        if (rec.remaining == 0)
            return framedRead(rec, buffer, length, endOfDocument);
    }
    int n = recvPaced(rec.socket, buffer, std::min(length, int(rec.remaining)), rec.pace);
    if (n <= 0)
        return framedGone(rec, endOfDocument);
    rec.remaining -= n;
    rec.inDocument = true;
    return n;
}

} // namespace

const LpdFile* LpdJobNode::file(const std::string& clientName) const
{
    for (const LpdFile& f : files)
        if (f.name == clientName)
            return &f;
    return nullptr;
}

int TCPRead(TcpJobRecord& record, char* buffer, int length, int* endOfDocument, bool framed)
{
    return framed ? framedRead(record, buffer, length, endOfDocument) : lpdRead(record, buffer, length, endOfDocument);
}

int TCPWrite(int socket, const void* data, int length, int flags, LpdPace& pace)
{
    if (length < 0 || (length > 0 && !data))
        return -1;
    unsigned char h[kSegmentHeaderSize];
    std::uint32_t l = std::uint32_t(length), f = std::uint32_t(flags);
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<unsigned char>(l >> (24 - 8 * i));
        h[4 + i] = static_cast<unsigned char>(f >> (24 - 8 * i));
    }
    if (lpdSend(socket, h, kSegmentHeaderSize, pace) != kSegmentHeaderSize)
        return -1;
    if (length > 0 && lpdSend(socket, data, length, pace) != length)
        return -1;
    return length;
}

void lpdJobTaken(const LpdJobNode* node, MsgQId taskQueue)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    if (HeldJob* h = heldFor(node))
        h->taskQueue = taskQueue;
}

void lpdJobAtInterpreter(const LpdJobNode* node, int job)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    if (HeldJob* h = heldFor(node)) {
        h->interpreterJob = job;
        h->handOver = ++gHandOvers;
    }
}

bool lpdJobRemoved(const LpdJobNode* node)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    const HeldJob* h = heldFor(node);
    return h && h->removed;
}

namespace {

// The control files' names of the jobs the job task with that queue has.
std::vector<std::string> storedOf(MsgQId taskQueue)
{
    std::vector<std::string> stored;
    std::lock_guard<std::mutex> lk(gHeldMutex);
    for (const HeldJob& h : gHeld)
        if (taskQueue && h.taskQueue == taskQueue && h.node)
            stored.push_back(h.node->stored);
    return stored;
}

} // namespace

void lpdJobSpooling(MsgQId taskQueue, int pqmJob)
{
    for (const std::string& stored : storedOf(taskQueue))
        lpdKeptSpooling(stored, pqmJob);
}

void lpdJobSpooled(MsgQId taskQueue)
{
    for (const std::string& stored : storedOf(taskQueue))
        lpdKeptDrop(stored);
    std::lock_guard<std::mutex> lk(gHeldMutex);
    std::erase_if(gHeld, [&](const HeldJob& h) { return taskQueue && h.taskQueue == taskQueue; });
}

void TCPClose(TcpJobRecord& record, bool framed)
{
    {
        // Whatever did not reach the interpreter is not held any more
        // (spooled, a query, refused or cancelled).
        std::lock_guard<std::mutex> lk(gHeldMutex);
        std::erase_if(gHeld, [&](const HeldJob& h) { return record.node && h.node == record.node && h.interpreterJob < 0; });
        if (HeldJob* h = heldFor(record.node))
            h->node = nullptr;
    }
    if (framed) {
        sockClose(record.socket);
        if (record.socket >= 0)
            framedClosed();
        record.socket = -1;
        return;
    }
    if (record.data) {
        FileStream::close(record.data);
        record.data = nullptr;
    }
    if (record.control) {
        FileStream::close(record.control);
        record.control = nullptr;
    }
    // The files its 'U' lines name and the rest: nothing of the job stays
    // but a file another job of its connection still has.
    if (record.node)
        deleteJobFiles(*record.node);
}

void TCPShutdown()
{
    if (gServer.task && taskIdVerify(gServer.task) == OK && !gServer.busy) {
        taskSuspend(gServer.task);
        gServer.suspended = true;
    }
}

void TCPResume()
{
    if (gServer.suspended) {
        taskResume(gServer.task);
        gServer.suspended = false;
    }
}

void lpdStopTakingJobs()
{
    std::lock_guard<std::mutex> lk(gMutex);
    gServer.stopping = true;
    // Shut, not closed, as at lpdReset: the server task wakes out of accept
    // and a client's connect is refused from now on.
    if (gServer.listener >= 0)
        sockShutdown(gServer.listener);
    else
        gServer.ended = true;
}

bool lpdStopped()
{
    std::lock_guard<std::mutex> lk(gMutex);
    if (gServer.stopping)
        gServer.ended = true;
    return gServer.stopping;
}

int lpdJobsNotTaken()
{
    std::lock_guard<std::mutex> lk(gMutex);
    int n = gServer.stopping ? gServer.serving + (gServer.ended ? 0 : 1) : 0;
    for (const Slot& s : gServer.slots)
        if (s.inUse)
            n += int(s.jobs.size());
    return n;
}
