// The queue manager's files: the record file with its cache, the spool file
// names, the statistics file, the user and group file, the result texts.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/strings.h"
#include "host/service/sysKeys.h"
#include "platform/ios.h"
#include "server/pqm.h"
#include "server/pqmState.h"

namespace pqm {

// Everything the manager keeps between calls lives in this one object, built at the first call.
// Nothing here locks; callers are expected to hold the manager's mutex already.
State& state()
{
    static State s;
    return s;
}

// The bounds check alone, for use before indexing the queue table. It says nothing of whether the
// queue is configured.
bool validQueueNumber(int queue) { return queue >= 0 && queue < kPQMQueues; }

// A configured queue also needs a spool directory, except a direct one, which passes with an empty
// dir. The number is checked first because the table is indexed with it.
bool isValidQueue(int queue)
{
    if (!validQueueNumber(queue))
        return false;
    const PQMQueueRecord& q = state().table[queue];
    return q.type != kQueueNotConfigured && (q.type == kQueueDirect || q.dir[0] != '\0');
}

// Cuts the text to size - 1 characters and always ends it; a null text empties the field. Callers
// that must not shorten a value have to measure it beforehand, as fits() does.
void copyText(char* field, std::size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text ? text : "");
}

int dictKey(int queue, const char* base, char* value)
{
    return dictRead(SYSDICT, sysQueueKey(queue, base), value);
}

} // namespace pqm

using namespace pqm;

// ---- Serialising ----------------------------------------------------------------

namespace {

// Writes the highest byte first and moves the caller's pointer on by four, so successive calls lay
// fields end to end. 528 becomes 00 00 02 10. The unsigned copy keeps the shifts plain for
// negative values: -1 becomes FF FF FF FF.
void put32(std::uint8_t*& p, std::int32_t v)
{
    auto u = static_cast<std::uint32_t>(v);
    *p++ = static_cast<std::uint8_t>(u >> 24);
    *p++ = static_cast<std::uint8_t>(u >> 16);
    *p++ = static_cast<std::uint8_t>(u >> 8);
    *p++ = static_cast<std::uint8_t>(u);
}

std::int32_t get32(const std::uint8_t*& p)
{
    // Each byte is widened before the shift, since shifting a promoted int by 24 could run into
    // its sign bit.
    std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    p += 4;
    return static_cast<std::int32_t>(u);
}

// The array reference lets the compiler supply the field's full size, so bytes after the
// terminator are written too and the next field always starts at a fixed offset.
template <std::size_t N>
void putText(std::uint8_t*& p, const char (&field)[N])
{
    std::memcpy(p, field, N);
    p += N;
}

// A text field read back always ends in its last byte.
template <std::size_t N>
void getText(const std::uint8_t*& p, char (&field)[N])
{
    std::memcpy(field, p, N);
    field[N - 1] = '\0';
    p += N;
}

constexpr int kStatsWords = kPQMStatsSize / 4;

// Walks the struct as 22 consecutive words from resetTime, in declaration order. Reordering or
// inserting members of QueueStats therefore changes the statistics file, and a member that is not
// 32 bits wide would break the walk.
void statsToBytes(const QueueStats& s, std::uint8_t*& p)
{
    const std::int32_t* w = &s.resetTime;
    for (int i = 0; i < kStatsWords; ++i)
        put32(p, w[i]);
}

void statsFromBytes(const std::uint8_t*& p, QueueStats& s)
{
    std::int32_t* w = &s.resetTime;
    for (int i = 0; i < kStatsWords; ++i)
        w[i] = get32(p);
}

} // namespace

// The order of these calls is the disk layout. The number takes bytes 0 to 3, the texts run to
// 392, the ten integers to 432, the resources to 496, the next three integers to 508, reserved2 to
// 524 and timeStamp to 528. Any change must be mirrored in PQMRecordFromBytes and kPQMRecordSize,
// or existing record files are misread.
void PQMRecordToBytes(const JOBINFO& r, std::uint8_t out[kPQMRecordSize])
{
    std::uint8_t* p = out;
    put32(p, r.jobNumber);
    putText(p, r.user);
    putText(p, r.job);
    putText(p, r.custom1);
    putText(p, r.custom2);
    putText(p, r.lpdMachine);
    putText(p, r.reserved);
    putText(p, r.errorText);
    putText(p, r.device);
    for (std::int32_t v : {r.queue, r.source, r.subFiles, r.totalBytes, r.created, r.state, r.savedState, r.attribute,
                           r.next, r.previous})
        put32(p, v);
    for (std::int32_t v : r.resources)
        put32(p, v);
    put32(p, r.hasConfig);
    put32(p, r.realJob);
    put32(p, r.refCount);
    std::memcpy(p, r.reserved2, sizeof r.reserved2);
    p += sizeof r.reserved2;
    put32(p, r.timeStamp);
}

// Must take the fields in exactly the order PQMRecordToBytes writes them, because the pointer
// moves on by each field's size and one slip shifts everything after it.
void PQMRecordFromBytes(const std::uint8_t in[kPQMRecordSize], JOBINFO* r)
{
    const std::uint8_t* p = in;
    r->jobNumber = get32(p);
    getText(p, r->user);
    getText(p, r->job);
    getText(p, r->custom1);
    getText(p, r->custom2);
    getText(p, r->lpdMachine);
    getText(p, r->reserved);
    getText(p, r->errorText);
    getText(p, r->device);
    for (std::int32_t* v : {&r->queue, &r->source, &r->subFiles, &r->totalBytes, &r->created, &r->state,
                            &r->savedState, &r->attribute, &r->next, &r->previous})
        *v = get32(p);
    for (std::int32_t& v : r->resources)
        v = get32(p);
    r->hasConfig = get32(p);
    r->realJob = get32(p);
    r->refCount = get32(p);
    std::memcpy(r->reserved2, p, sizeof r->reserved2);
    p += sizeof r->reserved2;
    r->timeStamp = get32(p);
}

// ---- The record file ---------------------------------------------------------------

int Local_PQMReadJobRecord(int job, JOBINFO* record)
{
    if (job < 0 || job >= kPQMMaxJobs || !record)
        return ParamErr;
    State& s = state();
    // A one-record cache: the job number is decoded from the cached bytes themselves, so no
    // separate key is kept. Repeated reads of the same job then need no disk access.
    if (s.cacheValid) {
        const std::uint8_t* p = s.cache;
        if (get32(p) == job) {
            PQMRecordFromBytes(s.cache, record);
            return NoError;
        }
    }
    // Dropped before the file is touched, so a failed open, seek or read leaves no record marked
    // valid.
    s.cacheValid = false;
    // The file is opened at first need and stays open until Local_PQMCloseRecFile. A read does not
    // create a missing file but returns NoDatabase.
    if (s.recFd < 0)
        s.recFd = ios::open(s.recFile.c_str(), ios::RDWR);
    if (s.recFd < 0)
        return NoDatabase;
    std::uint8_t bytes[kPQMRecordSize];
    // Records lie at job number times 528, so job 3 starts at byte 1584. A file that ends before
    // the record is complete gives JobNotFound.
    if (ios::lseek(s.recFd, long(job) * kPQMRecordSize, 0) != long(job) * kPQMRecordSize ||
        ios::read(s.recFd, bytes, kPQMRecordSize) != kPQMRecordSize)
        return JobNotFound;
    std::memcpy(s.cache, bytes, kPQMRecordSize);
    // The cache is keyed by the number in the record; a record whose number
    // is not its index is not cached.
    const std::uint8_t* p = bytes;
    s.cacheValid = get32(p) == job;
    PQMRecordFromBytes(bytes, record);
    return NoError;
}

int Local_PQMWriteJobRecord(int job, JOBINFO* record)
{
    if (job < 0 || job >= kPQMMaxJobs || !record)
        return ParamErr;
    State& s = state();
    if (s.recFd < 0)
        s.recFd = ios::open(s.recFile.c_str(), ios::RDWR);
    // Creation is tried only after a plain open has failed, so the first write can start a new
    // record file.
    if (s.recFd < 0)
        s.recFd = ios::open(s.recFile.c_str(), ios::RDWR | ios::CREAT, 0644);
    if (s.recFd < 0)
        return NoDatabase;
    // Any write drops the cache, whichever job it holds, and does so before the disk changes. The
    // next read then fetches the record from the file rather than returning older contents.
    s.cacheValid = false;
    // Changes the caller's record too. The stored number thus equals the index, which
    // Local_PQMReadJobRecord requires before it caches a record.
    record->jobNumber = job;
    std::uint8_t bytes[kPQMRecordSize];
    PQMRecordToBytes(*record, bytes);
    if (ios::lseek(s.recFd, long(job) * kPQMRecordSize, 0) != long(job) * kPQMRecordSize)
        return JobNotFound;
    int n = ios::write(s.recFd, bytes, kPQMRecordSize);
    S_FdFlush(s.recFd);
    return n == kPQMRecordSize ? NoError : JobNotFound;
}

// May be called when the file is already closed. Resetting the descriptor to -1 is what makes the
// next read or write open the file again, under whatever name the state then holds.
void Local_PQMCloseRecFile()
{
    State& s = state();
    if (s.recFd >= 0) {
        S_FdFlush(s.recFd);
        ios::close(s.recFd);
    }
    s.recFd = -1;
    s.cacheValid = false;
}

// These three return pointers into the state's strings, valid only until the string concerned is
// assigned again or destroyed.
const char* Local_PQMGetRecFileName() { return state().recFile.c_str(); }
const char* Local_PQMGetQStatsFileName() { return state().statsFile.c_str(); }
const char* Local_PQMGetPasswordFileName() { return state().passwordFile.c_str(); }

// ---- Spool file names ----------------------------------------------------------------

char PQMSourceLetter(int source)
{
    // The letter becomes part of the spool file name, so changing a mapping, or the source in a
    // job's record, makes the path functions look for a different file. Unlisted numbers all share
    // 'U'.
    switch (source) {
    case 1: return 'A';
    case 2: return 'L';
    case 3: return 'N';
    case 4: return 'C';
    case 7: return 'D';
    default: return 'U';
    }
}

namespace {

// A part of a name: its value, or its wildcard for -2 (and with a message
// for another negative value).
void namePart(std::string& out, int value, int width, const char* format, const char* what, int limit)
{
    // A value at or above the limit is treated like a bad negative one: message and wildcard. That
    // keeps every part at its fixed width.
    if (value < 0 || value >= limit) {
        if (value != -2)
            std::printf("Local_PQMConstructFileName: Given %d for %s\n", value, what);
        out.append(std::size_t(width), '?');
        return;
    }
    char part[8];
    std::snprintf(part, sizeof part, format, value);
    out += part;
}

// Reads exactly n characters and needs no terminator, so it can pick a number out of the middle of
// a name. One character that is not a digit makes the whole result -1.
int decimal(const char* p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// The first character decides for the whole part: '?' gives -2 and '*' gives -1, overriding the
// value already decoded.
int wildOr(const char* p, int n, int value)
{
    if (p[0] == '?')
        return -2;
    if (p[0] == '*')
        return -1;
    (void)n;
    return value;
}

} // namespace

// Queue 1, job 42, sub-file 3, source 'L', other 'Q' and extension -3 give "1004203LQ.SPL". Source
// and other are character codes here, not source numbers. The longest result is 13 characters, so
// the buffer needs at least 14 bytes.
char* Local_PQMConstructFileName(char* buffer, int queue, int job, int subFile, int source, int other, int extension)
{
    std::string name;
    namePart(name, queue, 1, "%01X", "QueueNumber", 16);
    namePart(name, job, 4, "%04d", "JobNum", kPQMMaxJobs);
    namePart(name, subFile, 2, "%02d", "SubNum", kPQMMaxSubFile + 1);
    namePart(name, source, 1, "%c", "Source", 256);
    namePart(name, other, 1, "%c", "Other", 256);
    switch (extension) {
    case -1: name += ".*"; break;
    case -2: name += ".???"; break;
    case -3: name += ".SPL"; break;
    case -4: name += ".TMP"; break;
    default:
        std::printf("Local_PQMConstructFileName: Given %d for Extension\n", extension);
        name += ".*";
        break;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return buffer;
}

// Takes the name apart by fixed columns: "1004203LQ.SPL" gives 1, 42, 3, the codes of 'L' and 'Q',
// and -3. The source comes back as its letter, not as the number PQMSourceLetter was given. All
// six pointers must be valid, as each is written at once.
void Local_PQMDeconstructFileName(const char* name, int* queue, int* job, int* subFile, int* source, int* other,
                                  int* extension)
{
    *queue = *job = *subFile = *source = *other = *extension = -1;
    // Eleven characters are the nine of the parts, the dot and the first of the extension, which
    // is the furthest one examined below. A shorter or null name leaves all results at -1.
    if (!name || std::strlen(name) < 11)
        return;
    char q = name[0];
    *queue = q >= '0' && q <= '9' ? q - '0' : (q >= 'A' && q <= 'F' ? q - 'A' + 10 : -1);
    *queue = wildOr(name, 1, *queue);
    *job = wildOr(name + 1, 4, decimal(name + 1, 4));
    *subFile = wildOr(name + 5, 2, decimal(name + 5, 2));
    *source = wildOr(name + 7, 1, static_cast<unsigned char>(name[7]));
    *other = wildOr(name + 8, 1, static_cast<unsigned char>(name[8]));
    // The extension's first letter alone tells it, so "S" stands for ".SPL" and "T" for ".TMP".
    switch (name[10]) {
    case 'S': *extension = -3; break;
    case 'T': *extension = -4; break;
    case '?': *extension = -2; break;
    case '*': *extension = -1; break;
    default:
        std::printf("PQMDeconstructFileName: Saw %s as extension\n", name + 9);
        *extension = -1;
        break;
    }
}

namespace {

// Builds the path from the queue and source in the job's record, so the result follows the record
// when the job changes queue. Whether the file exists is not checked. Null means a bad argument,
// an unreadable record or a queue number outside the table.
char* subFilePath(int job, int subFile, char* buffer, int extension)
{
    if (!buffer || subFile < 0 || subFile > kPQMMaxSubFile)
        return nullptr;
    JOBINFO r;
    if (Local_PQMReadJobRecord(job, &r) != NoError || !validQueueNumber(r.queue))
        return nullptr;
    char name[32];
    Local_PQMConstructFileName(name, r.queue, job, subFile, PQMSourceLetter(r.source), 'Q', extension);
    // The buffer must hold kPQMPathSize bytes. A directory of up to 255 characters, the slash, 13
    // characters of name and the terminator come to 270, which fits in 300.
    std::snprintf(buffer, kPQMPathSize, "%s/%s", state().table[r.queue].dir, name);
    return buffer;
}

} // namespace

char* Local_PQMGetSubFilePath(int job, int subFile, char* buffer) { return subFilePath(job, subFile, buffer, -3); }
char* Local_PQMGetTempPath(int job, int subFile, char* buffer) { return subFilePath(job, subFile, buffer, -4); }

// ---- Statistics ------------------------------------------------------------------------

void pqm::resetStats(QueueStats& s)
{
    s = QueueStats{};
    s.resetTime = static_cast<std::int32_t>(std::time(nullptr));
    // The minima start at the largest 32-bit value, so that a first figure can replace them;
    // starting at zero would leave them there for good.
    s.MinJobSize = s.MinRipTime = s.MinPagesRipped = s.MinPrintTime = s.MinCopiesPrinted = 0x7FFFFFFF;
}

// Writes the queue count as a text line, then 176 binary bytes per queue, set 0 before set 1. With
// three queues that is "3", a newline and 528 bytes. Opening with "w" discards the previous
// contents.
int pqm::saveStats()
{
    State& s = state();
    FileStream* f = FileStream::open(s.statsFile.c_str(), "w");
    if (!f)
        return NoDatabase;
    char line[24];
    int n = std::snprintf(line, sizeof line, "%d\n", s.queueCount);
    f->write(line, 1, std::size_t(n));
    for (int q = 0; q < s.queueCount && q < kPQMQueues; ++q) {
        std::uint8_t bytes[2 * kPQMStatsSize];
        std::uint8_t* p = bytes;
        statsToBytes(s.table[q].stats[0], p);
        statsToBytes(s.table[q].stats[1], p);
        f->write(bytes, 1, sizeof bytes);
    }
    return FileStream::close(f) == 0 ? NoError : NoDatabase;
}

// Takes the saved figures only if the whole file suits the present set-up; otherwise all figures
// start afresh and the file is rewritten. The result is then that of saveStats.
int pqm::loadStats()
{
    State& s = state();
    FileStream* f = FileStream::open(s.statsFile.c_str(), "r");
    bool good = false;
    if (f) {
        char line[32];
        std::int32_t count = -1;
        // The blocks carry no queue number and are matched by position alone, so a file made for
        // another number of queues is refused outright.
        if (f->gets(line, sizeof line) && S_StringToLong(line, &count) == 0 && count == s.queueCount) {
            good = true;
            for (int q = 0; q < s.queueCount && q < kPQMQueues && good; ++q) {
                std::uint8_t bytes[2 * kPQMStatsSize];
                if (f->read(bytes, 1, sizeof bytes) != sizeof bytes) {
                    good = false;
                    break;
                }
                const std::uint8_t* p = bytes;
                statsFromBytes(p, s.table[q].stats[0]);
                statsFromBytes(p, s.table[q].stats[1]);
            }
        }
        FileStream::close(f);
    }
    if (good)
        return NoError;
    // Covers the whole table, not just queueCount, and so also clears what a read that broke off
    // halfway had already filled in.
    for (int q = 0; q < kPQMQueues; ++q)
        for (QueueStats& st : s.table[q].stats)
            resetStats(st);
    return saveStats();
}

// ---- The user and group file -----------------------------------------------------------

namespace {

constexpr std::size_t kNameMax = sizeof(PQMUserEntry::name) - 1;
constexpr std::size_t kPasswordMax = sizeof(PQMUserEntry::password) - 1;

// Lets a line through only if copyText would not shorten its fields: 35 characters for a name, 9
// for a password. A cut name could coincide with another entry's. Lines without a password field
// pass null.
bool fits(const char* name, const char* password, const char* line)
{
    if (std::strlen(name) <= kNameMax && (!password || std::strlen(password) <= kPasswordMax))
        return true;
    std::printf("PQMINIT: user or group line too long, skipped: %s\n", line);
    return false;
}

// Group 1 gives bits 0 and 1, group 2 bit 0 alone, other groups none. Members of group 1 thus have
// every bit that members of group 2 get.
std::uint16_t groupFlags(std::uint32_t id) { return id == 1 ? 3 : id == 2 ? 1 : 0; }

// Hands the group's flags to its users and notes the group in the entries of those listed. It sees
// just the users loaded so far, so a user's line must come before the group lines that should
// affect it.
void addMembers(pqm::State& s, const PQMUserEntry& group, const char* members)
{
    std::uint16_t flags = groupFlags(group.id);
    // Users whose own line names this group get the flags even when the member list leaves them
    // out.
    for (PQMUserEntry& u : s.users)
        if (u.groups[0] == static_cast<std::int32_t>(group.id))
            u.flags |= flags;
    const char* p = members;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* start = p;
        // Splits at commas and line ends; blanks are skipped only in front of a name. "ann, bob"
        // gives "ann" and "bob", while a blank before a comma stays part of the name.
        while (*p && *p != ',' && *p != '\n' && *p != '\r')
            ++p;
        std::string member(start, std::size_t(p - start));
        if (*p)
            ++p;
        // Two commas in a row, or a trailing one, yield an empty piece, which is ignored.
        if (member.empty())
            continue;
        for (PQMUserEntry& u : s.users) {
            if (S_strcasecmp(u.name, member.c_str()) != 0)
                continue;
            // Flags are combined by OR, so a user in several groups keeps what each one gave,
            // whatever the order of the group lines.
            u.flags |= flags;
            // A group already noted, for instance by the user's own line, must not take a second
            // of the eight places.
            bool there = false;
            for (std::int32_t g : u.groups)
                there = there || g == static_cast<std::int32_t>(group.id);
            for (std::int32_t& g : u.groups) {
                if (there)
                    break;
                // -1 marks a free place. When all eight are taken the group is not noted, though
                // the flags set above remain.
                if (g == -1) {
                    g = static_cast<std::int32_t>(group.id);
                    break;
                }
            }
            // Only the first user of that name is changed, the same one the lookups by name
            // return.
            break;
        }
    }
}

} // namespace

int Local_PQMInitUserDB(const char* path)
{
    State& s = state();
    // The old entries go before the file is opened, so a failed open leaves both lists empty.
    // Pointers obtained from Local_PQMGetUserInfo or Local_PQMGetGroupInfo are invalid from here
    // on.
    s.users.clear();
    s.groups.clear();
    FileStream* f = FileStream::open(path, "r");
    if (!f) {
        std::printf("Couldn't Open User/Group File.\n");
        return NoDatabase;
    }
    char line[256];
    while (f->gets(line, sizeof line)) {
        if (line[0] == '#')
            continue;
        // Every field is read into a buffer as long as the line; what does
        // not fit its entry skips the line.
        char a[256] = {}, b[256] = {};
        unsigned long x = 0, y = 0;
        PQMUserEntry e;
        // The forms are tried in turn, and the number of fields converted tells which one fits.
        // "ann: pw: 5: 2" converts four: a user with id 5 and group 2. "ann: : 5: 2" stops at the
        // empty second field with one, and so falls to the next form. A line that fits no form is
        // ignored.
        if (std::sscanf(line, " %255[^:]: %255[^:]: %lu : %lu : \n", a, b, &x, &y) == 4) {
            if (!fits(a, b, line))
                continue;
            copyText(e.name, sizeof e.name, a);
            copyText(e.password, sizeof e.password, b);
            e.id = static_cast<std::uint32_t>(x);
            e.groups[0] = static_cast<std::int32_t>(y);
            s.users.push_back(e);
        } else if (std::sscanf(line, " %255[^:]: : %lu : %lu : \n", a, &x, &y) == 3) {
            if (!fits(a, nullptr, line))
                continue;
            copyText(e.name, sizeof e.name, a);
            e.id = static_cast<std::uint32_t>(x);
            e.groups[0] = static_cast<std::int32_t>(y);
            s.users.push_back(e);
        } else if (std::sscanf(line, " %255[^:]: %lu : %255[^\n]", a, &x, b) == 3) {
            if (!fits(a, nullptr, line))
                continue;
            copyText(e.name, sizeof e.name, a);
            e.id = static_cast<std::uint32_t>(x);
            e.flags = groupFlags(e.id);
            s.groups.push_back(e);
            // Runs as soon as the group line is read, while later user lines are still to come.
            addMembers(s, e, b);
        } else if (std::sscanf(line, " %255[^:]: %lu :\n", a, &x) == 2) {
            if (!fits(a, nullptr, line))
                continue;
            copyText(e.name, sizeof e.name, a);
            e.id = static_cast<std::uint32_t>(x);
            s.groups.push_back(e);
        }
    }
    FileStream::close(f);
    return NoError;
}

// Ignores case and returns the first match. The id pointer may be null when only existence
// matters; it is left untouched if nothing is found, and a null name finds nothing.
int Local_PQMMapUserName(const char* name, std::uint32_t* id)
{
    for (const PQMUserEntry& u : state().users)
        if (name && S_strcasecmp(u.name, name) == 0) {
            if (id)
                *id = u.id;
            return NoError;
        }
    return ObjectNotFound;
}

// The entry still belongs to the user list, so the pointer must not be kept across a reload by
// Local_PQMInitUserDB. With duplicate ids the first one loaded wins.
const PQMUserEntry* Local_PQMGetUserInfo(std::uint32_t id)
{
    for (const PQMUserEntry& u : state().users)
        if (u.id == id)
            return &u;
    return nullptr;
}

// The same search over the groups, which are a separate list: a user and a group may share a name
// or an id without clashing.
int Local_PQMMapGroupName(const char* name, std::uint32_t* id)
{
    for (const PQMUserEntry& g : state().groups)
        if (name && S_strcasecmp(g.name, name) == 0) {
            if (id)
                *id = g.id;
            return NoError;
        }
    return ObjectNotFound;
}

const PQMUserEntry* Local_PQMGetGroupInfo(std::uint32_t id)
{
    for (const PQMUserEntry& g : state().groups)
        if (g.id == id)
            return &g;
    return nullptr;
}

// An unknown user gives ParamErr and a wrong password UserNotAuth, so a caller can tell the two
// apart.
int Local_PQMAuthCleartxt(const char* user, const char* password)
{
    const PQMUserEntry* found = nullptr;
    for (const PQMUserEntry& u : state().users)
        if (user && S_strcasecmp(u.name, user) == 0) {
            found = &u;
            break;
        }
    if (!found)
        return ParamErr;
    // The whole password, every byte of the field looked at whatever
    // differs, so the time tells nothing about the stored one.
    char given[sizeof found->password] = {};
    std::size_t n = password ? std::strlen(password) : 0;
    // A password longer than nine characters counts as different from the start, yet its first
    // nine are still copied and compared. Without this, one that merely begins with the stored
    // password would match.
    unsigned diff = n > kPasswordMax ? 1u : 0u;
    if (password)
        std::memcpy(given, password, n > kPasswordMax ? kPasswordMax : n);
    // Differences are gathered by OR, so a later equal byte cannot undo an earlier mismatch. Both
    // fields began zero-filled, which makes the bytes behind the terminators agree when the texts
    // do.
    for (std::size_t i = 0; i < sizeof given; ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(found->password[i]);
    return diff == 0 ? NoError : UserNotAuth;
}

// ---- Result texts -------------------------------------------------------------------------

namespace {
struct ErrorText {
    const char* name;
    const char* message;
};
// Indexed by the negated result code, so the order must follow ErrorList without gaps: JobNotFound
// is -2 and stands at index 2.
const ErrorText errorTexts[] = {
    {"NoError", "No Error"},
    {"ParamErr", "Parameter Error"},
    {"JobNotFound", "Job Not Found"},
    {"NoDatabase", "Database Error"},
    {"DirErr", "Directory Error"},
    {"MiscErr", "Miscellaneous Error"},
    {"CallNotSupported", "Call Not Supported"},
    {"NoMemErr", "Insufficient Memory"},
    {"BadUAM", "Bad Authentication Method"},
    {"UserNotAuth", "User Not Authenticated"},
    {"AccessDenied", "Access Denied"},
    {"ObjectNotFound", "Object Not Found"},
    {"BadQueueNum", "Invalid Queue Number"},
    {"NoJobNums", "No Free Job Numbers"},
};
// Accepts a code with either sign, so 2 and -2 find the same entry. A code beyond the table, such
// as BadQueueAttr at 14, gives null, which the callers turn into "Unregistered".
const ErrorText* errorText(int code)
{
    long index = code <= 0 ? -long(code) : long(code);
    return index < long(std::size(errorTexts)) ? &errorTexts[index] : nullptr;
}
// The debug print hook: prints nothing.
void DbgPrintf(const char*, ...) {}
} // namespace

// The result is never null and points to constant text, so it may be kept and must not be freed.
const char* Local_PQMErrorName(int code)
{
    const ErrorText* t = errorText(code);
    return t ? t->name : "Unregistered";
}

const char* Local_PQMErrorMssg(int code)
{
    const ErrorText* t = errorText(code);
    return t ? t->message : "Unregistered";
}

void Local_PQMPError(int code)
{
    // The number is shown negative whichever sign came in, in line with the values of ErrorList.
    int negative = code > 0 ? -code : code;
    if (const ErrorText* t = errorText(code))
        DbgPrintf("<<[ PQM Error %d: %s ]>>\n", negative, t->message);
    else
        DbgPrintf("<<[ PQM Error %d: Unregistered ]>>\n", negative);
}
