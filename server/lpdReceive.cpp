// Receiving and keeping a connection's jobs: the files of each job come
// into the temporary directory, a job goes on as soon as it is whole, and
// a file several jobs name goes once none of them has it.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "interp/os/diskBudget.h"
#include "platform/ios.h"
#include "server/lpd.h"
#include "server/lpdKept.h"
#include "server/lpdState.h"
#include "server/netmisc.h"

namespace lpd {

namespace {

const char* const kHeaderFile = "/scsi0/spool/psheader.ps";
constexpr int kPiece = 512;
// A received file's bytes after its first piece are taken as they come, up
// to this many at a time.
constexpr long kRestPiece = 64 * 1024;
// What the client is told of a job refused for the disk's room, after the
// refusal's byte.
constexpr char kNoRoomAnswer[] = "no room on the printer's disk for this job\n";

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
// failure (the partly written file is deleted).  *service tells whether a
// data file is a service document.
bool receiveFile(Reader& r, const std::string& name, long count, bool dataFile, bool* service)
{
    char buf[kPiece];
    int first = int(count < kPiece ? count : kPiece);
    if (!r.full(buf, first)) {
        std::printf(" Error in reading the job file: cnt = %ld, readlen = %d\n", count, first);
        return false;
    }
    std::string path = tmpPath(name);
    bool postscript = buf[0] == '%' || (first >= 2 && buf[0] == 0x04 && buf[1] == '%');
    const std::size_t magic = sizeof kServiceMagic - 1;
    *service = dataFile && std::size_t(first) >= magic && std::memcmp(buf, kServiceMagic, magic) == 0;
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

// A received job is copied once more as its job task reads it: into the
// spool for a spooled queue, into the update file for a service document
// on any queue.  Its client is told a file came only once the room for what
// the file brings is promised on the disk (S_DiskPromise): while the file
// comes, its bytes and its copies as far as they are known; once it is
// there, a copy of a data file for each control-file line that prints from
// it (one for a file no control file names yet), with the comments put
// before it.  The promise is the connection's while a job's files come,
// the job's once it goes on, and goes with the job's files
// (deleteJobFiles).  No receipt, spool or job's file takes the room
// meanwhile, so a job whose client was told it was taken has room to be
// copied.
std::mutex gPromisedMutex;
std::map<std::string, long long> gPromised; // a job's, by its control file's stored name

// The bytes of a received file on the disk (0 when it is not there).
long long storedBytes(const std::string& stored)
{
    ios::Stat st;
    return ios::stat(tmpPath(stored).c_str(), &st) == OK ? static_cast<long long>(st.size) : 0;
}

// The bytes one copy of a received data file takes.
long long copyBytes(const std::string& stored) { return storedBytes(stored) + kLpdDocumentHeaderMax; }

enum class Room { Enough, Short, Unknown };

// Whether the disk has room for `bytes` more beside the room promised, and
// leaves what a receipt leaves; the free KB in *freeKB.
Room roomFor(long long bytes, long* freeKB)
{
    long totalKB = 0;
    if (S_DiskSize(&totalKB, freeKB) != 0)
        return Room::Unknown;
    long long left = static_cast<long long>(*freeKB) * 1024 - S_DiskPromisedBytes() - bytes;
    return left < static_cast<long long>(S_DiskRoomKB(kRoomReceive, totalKB)) * 1024 ? Room::Short : Room::Enough;
}

void promiseToJob(const std::string& stored, long long bytes)
{
    if (bytes <= 0 || stored.empty())
        return;
    std::lock_guard<std::mutex> lk(gPromisedMutex);
    gPromised[stored] += bytes;
}

} // namespace

void promiseKeptJobs(const std::vector<LpdJobNode*>& jobs)
{
    for (const LpdJobNode* node : jobs) {
        long long owed = 0;
        for (const std::string& name : lpdControlNames(node->stored).printed)
            if (const LpdFile* f = node->file(name))
                owed += copyBytes(f->stored);
        S_DiskPromise(owed);
        promiseToJob(node->stored, owed);
    }
}

void forgetPromises()
{
    std::lock_guard<std::mutex> lk(gPromisedMutex);
    for (const auto& [stored, bytes] : gPromised)
        S_DiskPromise(-bytes);
    gPromised.clear();
}

// Each file the jobs have is deleted once none has it any more.
void shareFiles(const std::vector<LpdJobNode*>& jobs)
{
    std::lock_guard<std::mutex> lk(gSharedMutex);
    for (const LpdJobNode* node : jobs)
        for (const LpdFile& f : node->files)
            ++gShared[f.stored];
}

namespace {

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

} // namespace

// Everything received for an LPD job, but a file another job still has;
// the room promised for its copies is free again.
void deleteJobFiles(const LpdJobNode& node)
{
    lpdKeptDrop(node.stored);
    {
        std::lock_guard<std::mutex> lk(gPromisedMutex);
        if (auto it = gPromised.find(node.stored); it != gPromised.end()) {
            S_DiskPromise(-it->second);
            gPromised.erase(it);
        }
    }
    std::vector<LpdFile> own;
    for (const LpdFile& f : node.files)
        if (lastUser(f.stored))
            own.push_back(f);
    deleteFiles(own);
    if (!node.stored.empty())
        S_FileDelete(tmpPath(node.stored).c_str());
}

namespace {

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
    // The bytes the copies of a data file of count bytes to come will take,
    // as far as the control files come so far tell.
    long long copiesAsked(const std::string& name, long count) const;
    // A control file or a data file came whole; the client is told so
    // after this.  False, and nothing taken, when the disk has no room for
    // the copies it brings beyond those asked for it (copiesAsked) before
    // it came.
    bool control(const LpdFile& file);
    bool data(const LpdFile& file, bool service, long long asked);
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
        std::map<std::string, int> prints; // the lines it prints from each data file
        long long owed = 0;             // the room promised for its copies
        bool kept = false;              // its mark is there
    };
    using JobAt = std::list<Job>::iterator;
    void goesOn(JobAt job);
    void release();
    // The lines of the open jobs that print from the data file.
    int printsWaiting(const std::string& name) const;

    std::string queue_;
    bool keep_; // a spooled queue's jobs are kept over a stop
    const std::function<void(LpdJobNode*)>& taken_;
    std::set<std::string> names_;
    struct Data {
        LpdFile file;
        std::size_t order = 0;
        long long copy = 0; // the bytes of one copy of it (0: none is made)
        int prints = 0;     // the lines of the control files come that print from it
    };
    std::map<std::string, Data> data_; // by the client's name
    std::list<Job> open_;              // not whole yet, in the order they came
    std::multimap<std::string, JobAt> naming_; // a data file's name: the open jobs naming it
    long long unclaimed_ = 0; // promised for a copy of each data file no line prints from yet
};

int Receipt::printsWaiting(const std::string& name) const
{
    int n = 0;
    auto [from, to] = naming_.equal_range(name);
    for (auto at = from; at != to; ++at)
        if (auto p = at->second->prints.find(name); p != at->second->prints.end())
            n += p->second;
    return n;
}

long long Receipt::copiesAsked(const std::string& name, long count) const
{
    return keep_ ? (count + kLpdDocumentHeaderMax) * std::max(1, printsWaiting(name)) : 0;
}

bool Receipt::control(const LpdFile& file)
{
    LpdControlNames names = lpdControlNames(file.stored);
    // A copy of a data file come already for each line that prints from
    // it; the first line of all takes the copy promised for it alone.
    std::map<std::string, int> prints;
    for (const std::string& name : names.printed)
        ++prints[name];
    long long owed = 0, more = 0;
    for (const auto& [name, n] : prints)
        if (auto d = data_.find(name); d != data_.end()) {
            owed += n * d->second.copy;
            more += (d->second.prints > 0 ? n : n - 1) * d->second.copy;
        }
    long freeKB = 0;
    if (more > 0 && roomFor(more, &freeKB) != Room::Enough)
        return false;
    S_DiskPromise(more);
    for (const auto& [name, n] : prints)
        if (auto d = data_.find(name); d != data_.end()) {
            if (d->second.prints == 0)
                unclaimed_ -= d->second.copy;
            d->second.prints += n;
        }
    names_.insert(file.name);
    Job job;
    job.control = file;
    job.prints = std::move(prints);
    job.owed = owed;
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
        return true;
    }
    for (const std::string& name : at->named)
        if (!data_.count(name))
            naming_.emplace(name, at);
    return true;
}

bool Receipt::data(const LpdFile& file, bool service, long long asked)
{
    const long long copy = keep_ || service ? copyBytes(file.stored) : 0;
    const int prints = printsWaiting(file.name);
    const long long promise = copy * std::max(1, prints);
    long freeKB = 0;
    if (promise > asked && roomFor(promise, &freeKB) != Room::Enough)
        return false;
    S_DiskPromise(promise);
    if (prints == 0)
        unclaimed_ += copy;
    auto waiting = naming_.equal_range(file.name);
    for (auto at = waiting.first; at != waiting.second; ++at)
        if (auto p = at->second->prints.find(file.name); p != at->second->prints.end())
            at->second->owed += copy * p->second;
    names_.insert(file.name);
    const std::size_t order = data_.size();
    data_[file.name] = {file, order, copy, prints};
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
    return true;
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
    promiseToJob(node->stored, job->owed);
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
        S_DiskPromise(-job.owed);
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
    S_DiskPromise(-unclaimed_);
    unclaimed_ = 0;
}

// A file refused for the disk's room: the console and the client are told.
void noRoom(const std::string& queueName, long long bytes, long freeKB, std::string* why)
{
    std::printf("tcpserver: job for %s refused: %lld KB asked, %ld KB free on the disk, %ld KB promised\n",
                queueName.c_str(), (bytes + 1023) / 1024, freeKB, S_DiskPromisedKB());
    *why = kNoRoomAnswer;
}

} // namespace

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
        long freeKB = 0;
        bool refuse = count < 1 || !plainName(name);
        // The file and the copies it will need, beside the room promised.
        const long long copies = refuse || cmd != kLpdReceiveDataFile ? 0 : receipt.copiesAsked(name, count);
        const long long asked = refuse ? 0 : count + copies;
        if (!refuse) {
            Room room = roomFor(asked, &freeKB);
            if (room == Room::Short)
                noRoom(queueName, asked, freeKB, why);
            refuse = room != Room::Enough;
        }
        if (!refuse && cmd == kLpdReceiveControlFile && name.compare(0, 2, "cf") != 0) {
            std::printf("BARF: Filename was wrong\n");
            refuse = true;
        }
        if (refuse || receipt.has(name)) {
            receipt.fail();
            return false;
        }
        S_DiskPromise(asked); // while the file comes
        r.send(0);
        LpdFile file{name, tag + name, count};
        bool service = false;
        const bool got = receiveFile(r, file.stored, count, cmd == kLpdReceiveDataFile, &service);
        S_DiskPromise(-asked);
        if (!got) {
            receipt.fail();
            return false;
        }
        if (r.byte() != 0)
            std::printf(" A zero byte is not received after EOF\n");
        // A job for a spooled queue is kept over a stop or a crash until it
        // is spooled, from before its client is told a file of it came; so
        // is the room for its copies.  What the file itself tells may need
        // more (a service document, a control file that prints a file more
        // than once): without room for it the file is refused after all.
        if (!(cmd == kLpdReceiveControlFile ? receipt.control(file) : receipt.data(file, service, copies))) {
            S_FileDelete(tmpPath(file.stored).c_str());
            roomFor(0, &freeKB);
            noRoom(queueName, count, freeKB, why);
            receipt.fail();
            return false;
        }
        r.send(0);
    }
    receipt.finish();
    return true;
}

void jobTagsAbove(unsigned lastTag)
{
    if (gJobTags < lastTag)
        gJobTags = lastTag;
}

void forgetSharedFiles()
{
    std::lock_guard<std::mutex> shared(gSharedMutex);
    gShared.clear();
}

} // namespace lpd
