/*
 * A task answers text requests about the print queues, the job log, the fonts and the device, and
 * carries out orders such as moving or cancelling a job. rqmBody receives messages, copies a
 * request out of the spooler's pool buffer and hands it to dealWithQuery, which finds the command
 * by name and runs its handler. Answers leave as heap pieces on the job's back channel, either
 * straight from a string or through a temporary file, followed by an empty end mark. The RqmJob
 * holds what lasts from one request to the next: the back channel, the login and the way ends are
 * marked.
 */
#include "server/queryServer.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <strings.h>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/jobis.h"
#include "host/service/messages.h"
#include "host/service/misc.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "platform/ios.h"
#include "server/consumerTask.h"
#include "server/despooler.h"
#include "server/jobConfig.h"
#include "server/jobLog.h"
#include "server/jobLogRecord.h"
#include "server/netStatus.h"
#include "server/pqm.h"
#include "platform/memPart.h"

namespace {

// These three are handed by address to queryTasks below, so they must outlive it. rqmBody also
// sets rqmWriteMsgQ itself, to the back channel of each new job.
std::intptr_t gTaskMSGQ = 0;
std::intptr_t gRqmBuffer = 0;
std::intptr_t rqmWriteMsgQ = 0;

constexpr char kJobConfDir[] = "/scsi0/spool/jobconf";

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// S_FileExists answers zero for a name that is there, so a non-zero result is what leads to
// creating the directory.
void makeJobConfDir()
{
    if (S_FileExists(kJobConfDir) != 0)
        S_DirectoryCreate(kJobConfDir);
}

void rqmBody(MsgQId queue, BufferPool* pool);

// The one description of this task that rqmGetResource, rqmFreeResource and rqmReset pass on: its
// name, sizes, preparation and body. A change to how the task is set up belongs here and not in
// those three.
ConsumerTasks queryTasks{"rqm", kSysKeyQueryTasks, kRqmQueueLength, kRqmPoolBuffers, makeJobConfDir,
                         rqmBody, &gTaskMSGQ, &gRqmBuffer, &rqmWriteMsgQ};

// ---- Sending ----------------------------------------------------------------

char* newPiece()
{
    // The extra byte holds the zero that sendText puts after a full piece. Callers use the result
    // without testing it, so running out of memory has to be dealt with here.
    auto* p = static_cast<char*>(sysMalloc(kRqmReplySize + 1));
    if (!p) {
        say("<MORVOQUERY> Couldn't get memory for reply file responding\n");
        kernelFatal("query server: no memory for a reply");
    }
    return p;
}

// Sends a heap piece (given away) to the back channel; without one it is
// dropped.
void sendPiece(const RqmJob* job, char* piece, int length)
{
    if (job->backChannel)
        S_TaskMsgWriteData(job->backChannel, piece, length);
    else
        sysFree(piece);
}

// The mark is a write with no data and length 0. Real pieces have a non-null pointer even when
// their length is 0, so the two stay distinct.
void sendMark(const RqmJob* job)
{
    if (job->backChannel)
        S_TaskMsgWriteData(job->backChannel, nullptr, 0);
}

// The end of an answer (or of the job's answers).
void sendEnd(const RqmJob* job)
{
    if (!job->marksAtDocumentEnd)
        sendMark(job);
}

// A reply longer than a piece (the 32 waiting jobs' lines) leaves in as
// many pieces as it needs.
void sendText(const RqmJob* job, const std::string& text)
{
    std::size_t at = 0;
    // The test comes after the body so that an empty reply still sends one piece, of length 0. A
    // text one byte longer than kRqmReplySize leaves as a full piece and a piece of 1 byte.
    do {
        char* piece = newPiece();
        std::size_t n = std::min(text.size() - at, std::size_t(kRqmReplySize));
        std::memcpy(piece, text.data() + at, n);
        piece[n] = '\0';
        sendPiece(job, piece, int(n));
        at += n;
    } while (at < text.size());
}

// Streams a file in pieces of 4096 bytes; a file that cannot be opened
// sends nothing.  The caller sends the end.
void sendReplyFile(const RqmJob* job, const char* path, bool deleteAfter)
{
    int fd = ios::open(path, ios::RDONLY, 0);
    if (fd >= 0) {
        for (;;) {
            char* piece = newPiece();
            int n = ios::read(fd, piece, kRqmReplySize);
            // The piece is allocated before it is known whether anything is left to read, so the
            // last one, at the end of the file or on a read error, is freed here and not sent.
            if (n <= 0) {
                sysFree(piece);
                break;
            }
            sendPiece(job, piece, n);
        }
        ios::close(fd);
    }
    if (deleteAfter)
        S_FileDelete(path);
}

// ---- Formatting -------------------------------------------------------------

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 2047 characters. Listings add their lines one by one, so the limit applies
// to a line and not to the whole listing. Names and other outside text must come in as arguments,
// never as fmt, where a percent sign would be taken as a conversion.
std::string format(const char* fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// A status line by itself, either the whole reply or the first line of a longer one: 0 when the
// request succeeded, otherwise the error code.
std::string status(int r) { return format("%d\n", r); }

std::string dateOf(std::time_t t)
{
    char date[32];
    return S_DateToString(S_TimeMonth(t), S_TimeDay(t), S_TimeYear(t), 0, date);
}

std::string deviceName(const char* device)
{
    char name[100];
    return videoPrettifyDevName(device, name);
}

// One job as 16 fields separated by tabs and ended by a newline. jobIdLine builds lines with the
// same fields in the same order for jobs that have no queue record, so a change of layout must be
// made in all three formats. The two queue names start zeroed and print as empty fields if nothing
// is filled in.
std::string jobLine(const PQMJobInfo& i)
{
    auto t = std::time_t(i.created);
    char atalk[32] = {}, lpd[32] = {};
    PQMGetATALKQueueName(i.queue, atalk);
    PQMGetLPDQueueName(i.queue, lpd);
    return format("%d\t%s\t%s\t%d\t%d\t%d\t%d\t%ld\t%02d:%02d:%02d\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n", int(i.jobNumber),
                  i.user, i.job, int(i.state), int(i.attribute), int(i.queue), int(i.subFiles), long(i.totalBytes),
                  S_TimeHour(t), S_TimeMinute(t), S_TimeSecond(t), dateOf(t).c_str(), atalk, lpd, i.lpdMachine,
                  int(i.source), deviceName(i.device).c_str(), i.errorText);
}

// The line of a job the interpreter knows by its id (-1: no line).
std::string jobIdLine(const RqmJob* job, const JobIsEntry& e)
{
    if (e.job == -1)
        return "";
    if (e.queueJob != -1) {
        PQMJobInfo info;
        if (PQMGetJobInfo(e.queueJob, &info) == NoError)
            return jobLine(info);
    }
    NonSpoolJobInfo d;
    const char* u = job->unknown.c_str();
    if (getNonSpoolJobIsInfo(e.job, &d)) {
        auto t = std::time_t(d.startTime);
        return format("%d\t%s\t%s\t%d\t%d\t%d\t%d\t%s\t%02d:%02d:%02d\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n", -1, d.user,
                      d.title, 0, 0, -1, 0, "direct", S_TimeHour(t), S_TimeMinute(t), S_TimeSecond(t),
                      dateOf(t).c_str(), u, u, u, 0, deviceName(d.text).c_str(), "");
    }
    std::time_t t = std::time(nullptr);
    return format("%d\t%s\t%s\t%d\t%d\t%d\t%d\t%s\t%02d:%02d:%02d\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n", -1, u, u, 0, 0, -1,
                  0, "???", S_TimeHour(t), S_TimeMinute(t), S_TimeSecond(t), dateOf(t).c_str(), u, u, u, 0, u, "");
}

// ---- Replies through a temporary file ---------------------------------------

class ReplyFile {
public:
    ReplyFile() { f_ = FileStream::open(S_UniqueFileName(path_, 0), "w+"); }
    ~ReplyFile()
    {
        if (f_)
            FileStream::close(f_);
    }
    bool ok() const { return f_ != nullptr; }
    void add(const std::string& text) { f_->write(text.data(), 1, text.size()); }
    // Closes, streams and deletes the file, then the end.
    void send(const RqmJob* job)
    {
        // Closing first writes out what the stream still buffers, as sendReplyFile opens the path
        // anew and would otherwise miss it. The null pointer then keeps the destructor from
        // closing the file a second time.
        FileStream::close(f_);
        f_ = nullptr;
        sendReplyFile(job, path_, true);
        sendEnd(job);
    }

private:
    char path_[64] = {};
    FileStream* f_ = nullptr;
};

// ---- Commands ---------------------------------------------------------------

// Reads the numbers of a request's arguments as the scanning conversions
// read them: in the pattern '#' is a number (blanks before it skipped, a
// sign, decimal digits), a blank skips any blanks and any other character
// must come next.  Reading stops where the text leaves the pattern; the
// count of numbers read is returned, and out[] keeps what it held for
// those not read.  A number beyond what its argument holds (an int, a
// short for the parts of a date) is read as the bound it passes, never as
// what is left of it in the argument's width: 2^32 + 10 is not job 10 but
// a number no job, queue, position or set has, and the call refuses it as
// it refuses any number it has nothing for.
template <typename T>
int readNumbers(const char* text, const char* pattern, T* out, int count)
{
    // Far beyond any bound, so that a long run of digits stays beyond it.
    constexpr long long kCap = 1LL << 40;
    // The cast matters: isspace and isdigit are undefined for negative values, which a plain char
    // above 127 can have.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const char* p = text;
    int read = 0;
    // With the pattern "# # #" and the text "5 7", the first two numbers are stored, the third
    // finds no digit and ends the loop: the result is 2 and out[2] keeps its value.
    for (const char* f = pattern; *f && read < count; ++f) {
        if (*f == ' ') {
            while (blank(*p))
                ++p;
            continue;
        }
        if (*f != '#') {
            if (*p != *f)
                break;
            ++p;
            continue;
        }
        while (blank(*p))
            ++p;
        // A sign with no digit after it ends the reading, and the slot keeps what it held.
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        if (!digit(*p))
            break;
        long long v = 0;
        // The cap is applied after each digit, so v * 10 stays near 11 * 10^12 and can't overflow
        // a long long however many digits follow.
        for (; digit(*p); ++p)
            v = std::min(v * 10 + (*p - '0'), kCap);
        // For a short, 40000 becomes 32767 and -40000 becomes -32768; the cast on the next line
        // then loses nothing.
        v = std::clamp<long long>(negative ? -v : v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        out[read++] = T(v);
    }
    return read;
}

// What a handler gets. The pointers refer to the caller's request text, so a Request must not
// outlive the call to dealWithQuery that made it.
struct Request {
    const char* text;   // the whole request
    const char* args;   // just after the command's name
    RqmJob* job;
    const char* configFormat;
    // A text argument: one character after the name, to the end.
    std::string textArg() const
    {
        // The character after the name is skipped whatever it is, and line ends are trimmed:
        // "QMGetNumFromName report" followed by CR and LF gives "report". With nothing after the
        // name the result is empty, and args + 1 is not formed beyond the terminating zero.
        std::string s = *args ? args + 1 : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // The number the arguments begin with; -1 when they begin with none.
    int number() const
    {
        int n = -1;
        readNumbers(args, "#", &n, 1);
        return n;
    }
};

// A reply of the buffer: the text as one piece and the end.
using Reply = std::string;

// Passed through the untyped argument of PQMForAllJobs to callbacks that capture nothing. It lives
// on the caller's stack, which is enough because it is used only during the walk. The file is null
// in numFromName, which fills in found instead.
struct Collect {
    ReplyFile* file;
    std::string match;
    const RqmJob* job;
    int found = -1;
};

// A record that can be read is not enough: one whose state is 0 or below is answered as
// JobNotFound.
Reply jobInfo(const Request& r)
{
    PQMJobInfo info;
    int e = PQMGetJobInfo(r.number(), &info);
    if (e != NoError)
        return status(e);
    if (info.state > 0)
        return status(0) + jobLine(info);
    return status(JobNotFound);
}

// User names are compared without regard to case. The status line is 0 even when nothing matches;
// the closing "*" line tells the client that the list is complete.
void jobsForUser(const Request& r, ReplyFile& f)
{
    f.add(status(0));
    Collect c{&f, r.textArg(), r.job};
    PQMForAllJobs(
        [](PQMJobInfo* i, void* a, int) {
            auto* c = static_cast<Collect*>(a);
            if (strcasecmp(i->user, c->match.c_str()) == 0)
                c->file->add(jobLine(*i));
            return 0;
        },
        &c);
    f.add("*\n");
}

std::string queueLine(int q)
{
    char atalk[32] = {}, lpd[32] = {};
    PQMGetATALKQueueName(q, atalk);
    PQMGetLPDQueueName(q, lpd);
    return format("%d\t%s\t%s\t%d\n", q, atalk, lpd, PQMGetQueueType(q));
}

void queueList(const Request&, ReplyFile& f)
{
    f.add(status(0));
    // Numbers of queues that aren't valid are skipped, and so are invisible queues. queueInfo
    // makes no such exception and describes an invisible queue when asked for it by number.
    for (int q = 0; q < kPQMQueues; ++q)
        if (PQMIsValidQueue(q) && PQMGetQueueType(q) != kQueueInvisible)
            f.add(queueLine(q));
    f.add("*\n");
}

Reply queueInfo(const Request& r)
{
    int q = r.number();
    return PQMIsValidQueue(q) ? queueLine(q) : status(MiscErr);
}

// One line for each of the two statistics sets that can be read. An invalid queue is not reported
// as an error: it gives the status 0 and the two closing "*" lines with nothing between them.
void queueStat(const Request& r, ReplyFile& f)
{
    f.add(status(0));
    int q = r.number();
    if (PQMIsValidQueue(q)) {
        for (int set = 0; set < 2; ++set) {
            QueueStats s;
            if (!PQMGetQueueStats(q, set, &s))
                continue;
            auto t = std::time_t(s.resetTime);
            f.add(format("%d\t%02d:%02d:%02d %02d-%02d-%02d\t%d\t%d\t%d\t%d\n", set, S_TimeHour(t), S_TimeMinute(t),
                         S_TimeSecond(t), S_TimeMonth(t) + 1, S_TimeDay(t), S_TimeYear(t) % 100, int(s.jobsCreated),
                         int(s.TotalCopiesPrinted), int(s.JobsPrinted), int(s.jobsWaiting)));
        }
    }
    f.add("*\n*\n");
}

// A job waiting in its queue goes as lprm removes one (into the job log,
// cancelled); any other as the queue manager destroys it.
Reply destroyJob(const Request& r)
{
    PQMJobInfo info;
    if (PQMGetJobInfo(r.number(), &info) == NoError && info.state == kJobQueued &&
        !PQMDestroyQueuedJobs(info.queue, {info}).empty())
        return status(NoError);
    return status(PQMDestroyJob(r.number()));
}

// Only a print queue has the despooler look for work again; inserting into another kind of queue
// gives no semaphore.
void wakeDespoolerFor(int queue)
{
    if (PQMGetQueueType(queue) == kQueuePrint)
        dqGiveJobSem();
}

Reply insertJob(const Request& r)
{
    // Numbers missing from the request stay -1, so the queue manager is asked about job, queue or
    // position -1 and not about number 0.
    int v[3] = {-1, -1, -1}; // job, queue, position
    readNumbers(r.args, "# # #", v, 3);
    int e = PQMInsertJob(v[0], v[1], v[2]);
    wakeDespoolerFor(v[1]);
    return status(e);
}

Reply dupInsertJob(const Request& r)
{
    int v[3] = {-1, -1, -1}; // job, queue, position
    readNumbers(r.args, "# # #", v, 3);
    // The second line of the reply is the new job's number. It starts at -1, so it is defined even
    // when no duplicate is made.
    int made = -1;
    int e = PQMDupInsertJob(v[0], v[1], v[2], &made);
    wakeDespoolerFor(v[1]);
    return format("%d\n%d\n", e, made);
}

Reply numJobsInQueue(const Request& r)
{
    int q = r.number();
    if (!PQMIsValidQueue(q))
        return status(ParamErr);
    // No callback is passed: the call is made for the count it returns.
    return format("0\n%d\n", PQMForJobsInQueue(q, 2, nullptr, nullptr));
}

void jobsInQueue(int q, ReplyFile& f)
{
    f.add(status(0));
    PQMForJobsInQueue(
        q, 2,
        [](PQMJobInfo* i, void* a, int) {
            static_cast<ReplyFile*>(a)->add(jobLine(*i));
            return 0;
        },
        &f);
    f.add("*\n");
}

bool jobLogPath(char* path)
{
    return dictRead(SYSDICT, kSysKeyJobLog, path) == 0 && path[0];
}

// The count comes from the file's size alone, without reading a record: a log of two and a half
// records gives 2. A log that is missing or has no path set gives 0 and not an error.
Reply jobLogCount(const Request&)
{
    char path[kDictValueSize];
    long size = 0;
    if (jobLogPath(path)) {
        ios::Stat st;
        if (ios::stat(path, &st) == 0)
            size = long(st.size);
    }
    return format("0\n%lu\n", static_cast<unsigned long>(size / kJobLogRecordSize));
}

// Years of two digits split at 90: 89 becomes 2089, 90 becomes 1990. The sum is made in an int and
// limited before the cast, since 32767 + 1900 would not fit in 16 bits.
std::int16_t fullYear(std::int16_t y)
{
    int full = y < 90 ? 2000 + y : 1900 + y;
    return std::int16_t(std::min<int>(full, std::numeric_limits<std::int16_t>::max()));
}

// A listing of the job log: the header as one piece, then the lines.
void jobLogListing(const Request& r, JobLogSelection sel)
{
    char path[kDictValueSize];
    if (!jobLogPath(path)) {
        // Nothing to list from: the client hears so, the task goes on.
        say("MORVOQUERY: Unable to find location of joblog file!\n");
        sendText(r.job, status(MiscErr));
        sendEnd(r.job);
        return;
    }
    char temp[64];
    FileStream* f = FileStream::open(S_UniqueFileName(temp, 0), "w+");
    if (!f) {
        sendText(r.job, status(MiscErr));
        sendEnd(r.job);
        return;
    }
    JobLogTotals t;
    // This writes the lines into the file and the sums into t. The header is made from those sums,
    // so it can be sent only afterwards, though the client receives it before the lines.
    turboMungeJobLog(f, path, sel, &t);
    FileStream::close(f);
    std::time_t now = std::time(nullptr);
    // A time of -1 in the totals stands for no time, and the present one is shown in its place.
    auto at = [&](std::int32_t v) { return v == -1 ? now : std::time_t(v); };
    std::time_t e = at(t.earliest), l = at(t.latest);
    long rip = t.ripSeconds;
    // The seconds of ripping are split into hours, minutes and seconds: 3725 is shown as 01:02:05.
    sendText(r.job, format("0\n%d\n%s %d:%02d:%02d\n%s %d:%02d:%02d\n%02d:%02d:%02d\n%02ld:%02ld:%02ld\n%d\n%d\n%d\n%d\n"
                           "%s %d:%02d:%02d\n",
                           int(t.count), dateOf(e).c_str(), S_TimeHour(e), S_TimeMinute(e), S_TimeSecond(e),
                           dateOf(l).c_str(), S_TimeHour(l), S_TimeMinute(l), S_TimeSecond(l), 0, 0, 0, rip / 3600,
                           rip / 60 % 60, rip % 60, int(t.pages), int(t.colourCopies), int(t.bwCopies), int(t.copies),
                           dateOf(now).c_str(), S_TimeHour(now), S_TimeMinute(now), S_TimeSecond(now)));
    sendReplyFile(r.job, temp, true);
    sendEnd(r.job);
}

void jobLogAll(const Request& r) { jobLogListing(r, JobLogSelection{}); }

// Without a number in the request the count is -1, which goes to turboMungeJobLog as it is.
void jobLogLast(const Request& r)
{
    JobLogSelection s;
    s.mode = kJobLogLast;
    s.count = r.number();
    jobLogListing(r, s);
}

void jobLogDateTime(const Request& r)
{
    JobLogSelection s;
    s.mode = kJobLogMinutes;
    std::int16_t a[10] = {};
    // month/day/year hour:minute, twice
    readNumbers(r.args, "#/#/# #:# #/#/# #:#", a, 10);
    // The request has the month first, the selection has the day first: "12/31/99 23:59" is stored
    // as 31, 12, 1999, 23, 59. Parts that could not be read are 0, and a year of 0 becomes 2000.
    std::int16_t from[5] = {a[1], a[0], fullYear(a[2]), a[3], a[4]};
    std::int16_t to[5] = {a[6], a[5], fullYear(a[7]), a[8], a[9]};
    std::memcpy(s.from, from, sizeof from);
    std::memcpy(s.to, to, sizeof to);
    jobLogListing(r, s);
}

void jobLogDate(const Request& r)
{
    JobLogSelection s;
    s.mode = kJobLogDays;
    std::int16_t a[6] = {};
    readNumbers(r.args, "#/#/# #/#/#", a, 6);
    // The same order of day, month and year as in jobLogDateTime. Hour and minute are 0, and the
    // second date starts at a[3] because no times stand between the two.
    std::int16_t from[5] = {a[1], a[0], fullYear(a[2]), 0, 0};
    std::int16_t to[5] = {a[4], a[3], fullYear(a[5]), 0, 0};
    std::memcpy(s.from, from, sizeof from);
    std::memcpy(s.to, to, sizeof to);
    jobLogListing(r, s);
}

Reply deleteJobLog(const Request&)
{
    S_JobLogDelete();
    return status(0);
}

Reply ppdFileSize(const Request&)
{
    char path[kDictValueSize];
    ios::Stat st;
    // The order of the tests matters: path holds something only once dictRead has succeeded, and
    // st only once stat has.
    if (dictRead(SYSDICT, kSysKeyPpdFile, path) != 0 || !path[0] || ios::stat(path, &st) != 0)
        return status(ParamErr);
    return format("0\n%ld\n", long(st.size));
}

Reply diskSpace(const Request&)
{
    long total = 0, free = 0;
    S_DiskSize(&total, &free);
    return format("0\n%ld\n%ld\n", free / 1024, total / 1024);
}

Reply serverStat(const Request&)
{
    say("Warning: QMGetServerStat query uses a hardcoded servername length");
    QueueStats s[2];
    PQMGetSystemStats(0, &s[0]);
    PQMGetSystemStats(1, &s[1]);
    auto v = [&](int set, long value) { return s[set].JobsPrinted > 0 ? static_cast<unsigned long>(value) : 0ul; };
    // The count is tested here although v tests it too: the division is an argument of v, worked
    // out before v runs, and would divide by zero for a set with no printed jobs.
    auto avg = [&](int set, long total) { return s[set].JobsPrinted > 0 ? v(set, total / s[set].JobsPrinted) : 0ul; };
    long totalKB = 0, freeKB = 0;
    S_DiskSize(&totalKB, &freeKB);
    char name[64] = {};
    PQMGetServerName(name);
    return format("0\n%s\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\n", name,
                  static_cast<unsigned long>(freeKB), static_cast<unsigned long>(totalKB), avg(0, s[0].TotalJobSize),
                  v(0, s[0].MaxJobsize), avg(1, s[1].TotalJobSize), v(1, s[1].MaxJobsize), v(0, s[0].MinRipTime),
                  avg(0, s[0].TotalRipTime), v(0, s[0].MaxRipTime), v(1, s[1].MinRipTime), avg(1, s[1].TotalRipTime),
                  v(1, s[1].MaxRipTime), v(0, s[0].MinPrintTime), avg(0, s[0].TotalPrintTime), v(0, s[0].MaxPrintTime),
                  v(1, s[1].MinPrintTime), avg(1, s[1].TotalPrintTime), v(1, s[1].MaxPrintTime));
}

Reply resetStats(const Request& r)
{
    // A request without a number resets set 0.
    int set = 0;
    readNumbers(r.args, "#", &set, 1);
    PQMResetQueueStats(set);
    return status(0);
}

Reply verifyPassword(const Request& r)
{
    char stored[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyPassword, stored) != 0)
        stored[0] = '\0';
    if (!stored[0] || stored[0] == ' ' || strcasecmp(stored, r.textArg().c_str()) == 0)
        return "1";
    return "0";
}

// Shared by the four requests about what the interpreter is doing. Only the waiting list uses the
// whole array; the other kinds look at the first entry. Unused entries have job -1 and add no
// line, so an idle printer answers with the status and the "*" line.
Reply entryLines(const RqmJob* job, int kind)
{
    JobIsEntry e[kJobIsWaiting];
    getJobIsInformation(kind, e);
    int n = kind == kJobIsWaitingList ? kJobIsWaiting : 1;
    std::string out = status(0);
    for (int i = 0; i < n; ++i)
        out += jobIdLine(job, e[i]);
    return out + "*\n";
}

Reply rippingJob(const Request& r) { return entryLines(r.job, kJobIsRipping); }
Reply waitingJobs(const Request& r) { return entryLines(r.job, kJobIsWaitingList); }
Reply printingJobs(const Request& r) { return entryLines(r.job, kJobIsPrinting); }
Reply scanningJob(const Request& r) { return entryLines(r.job, kJobIsScanning); }

// "QMLogin (user) CleartxtPasswd password": the user in parentheses
// (nested ones counted), then the keyword and the password to the end.
bool loginParts(const char* args, std::string* user, std::string* password)
{
    const char* p = std::strchr(args, '(');
    if (!p)
        return false;
    // For "(joe(x)) CleartxtPasswd abc" the depth goes 1, 2, 1, 0 and p stops just after the last
    // parenthesis, so the user is "joe(x)". Parentheses that never close are refused.
    int depth = 1;
    const char* start = ++p;
    for (; *p && depth; ++p) {
        if (*p == '(')
            ++depth;
        else if (*p == ')')
            --depth;
    }
    if (depth)
        return false;
    *user = std::string(start, std::size_t(p - 1 - start));
    // The search starts after the user's closing parenthesis, so the keyword inside a user name is
    // not taken for the real one. One separating character after it is skipped and the rest,
    // blanks included, is the password.
    const char* key = std::strstr(p, "CleartxtPasswd");
    if (!key)
        return false;
    key += std::strlen("CleartxtPasswd");
    *password = *key ? key + 1 : "";
    while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
        password->pop_back();
    return true;
}

Reply login(const Request& r)
{
    std::string user, password;
    int e = loginParts(r.args, &user, &password) ? PQMAuthCleartxt(user.c_str(), password.c_str()) : ParamErr;
    // Written on every attempt, so a failed login also ends an earlier successful one. getThisFile
    // reads this flag.
    r.job->loggedIn = e == NoError;
    return status(e);
}

// The job number is on the request's first line; "key, tab, value" lines follow, up to a line with
// just "*". The entries go into a scratch dictionary named after the job, which is saved to the
// job's file and deleted on each way out once it has been written to.
Reply setJobConfig(const Request& r)
{
    int n = r.number();
    JOBINFO rec;
    // The record is read only to learn whether the job exists; its contents are not used below.
    if (PQMReadJobRecord(n, &rec) != NoError)
        return status(MiscErr);
    const char* p = std::strchr(r.text, '\n');
    if (!p)
        return status(MiscErr);
    ++p;
    // Every line is checked before anything is written.
    std::vector<std::pair<std::string, std::string>> entries;
    bool closed = false;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        std::string line = end ? std::string(p, std::size_t(end - p)) : std::string(p);
        p = end ? end + 1 : p + line.size();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "*") {
            closed = true;
            break;
        }
        std::size_t tab = line.find('\t');
        // A key has 1 to 19 characters and a value at most 39; an empty value is accepted. One
        // line outside these limits refuses the whole request.
        if (tab == std::string::npos || tab == 0 || tab > 19 || line.size() - tab - 1 > 39)
            return status(MiscErr);
        entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        // A scale or count of copies beyond any number is refused, not cut.
        if (!jobConfigEntryFits(entries.back().first.c_str(), entries.back().second.c_str()))
            return status(MiscErr);
    }
    // Text that ends before the "*" line may have lost entries, so nothing of it is kept.
    if (!closed)
        return status(MiscErr);
    std::string dict = "JOBCONF" + std::to_string(n);
    char path[kPQMPathSize];
    std::snprintf(path, sizeof path, r.configFormat, n);
    // Clears anything left under this name, so that old entries don't end up in the new file.
    dictDelete(dict.c_str());
    for (auto& [k, v] : entries)
        if (dictWrite(dict.c_str(), k.c_str(), v.c_str()) != 0) {
            say("FQUERY: Failed to write to dictionary\n");
            dictDelete(dict.c_str());
            return status(MiscErr);
        }
    // The flag alone, in one moment: the rest of the record may have
    // changed since it was read (the job moved, taken or removed).
    if (PQMChangeJobRecord(n, [](JOBINFO& now) { now.hasConfig = 1; }) != NoError) {
        dictDelete(dict.c_str());
        return status(MiscErr);
    }
    if (dictSave(dict.c_str(), path) != 0)
        say("FQUERY: We couldn't save the config file - run away\n");
    dictDelete(dict.c_str());
    return status(0);
}

void getJobConfig(const Request& r)
{
    int n = r.number();
    auto fail = [&](int code) {
        sendText(r.job, status(code));
        sendEnd(r.job);
    };
    if (morvo_config_exist(n) != 1)
        return fail(AccessDenied);
    // The file is opened before the dictionary is loaded, so failing to open it leaves no
    // dictionary behind to delete.
    ReplyFile f;
    if (!f.ok())
        return fail(MiscErr);
    std::string dict = "JOBCONF" + std::to_string(n);
    char path[kPQMPathSize];
    std::snprintf(path, sizeof path, r.configFormat, n);
    if (dictLoad(dict.c_str(), path) != 0)
        return fail(AccessDenied);
    f.add(status(0));
    // The entries are read by index until dictReadIndex fails, which marks the end. Those with the
    // value "Default Settings" are left out, so the client sees only what differs.
    char key[kDictKeySize], value[kDictValueSize];
    for (int i = 0; dictReadIndex(dict.c_str(), i, key, value) == 0; ++i)
        if (std::strcmp(value, "Default Settings") != 0)
            f.add(format("%s\t%s\n", key, value));
    f.add("*\n");
    dictDelete(dict.c_str());
    f.send(r.job);
}

void lockedFonts(const Request&, ReplyFile& f)
{
    f.add(status(0));
    // The font files of the font directory that the disk ships read-only.
    char dir[kDictValueSize];
    DirectoryScan* scan = nullptr;
    // An empty folder stands for a font directory that isn't set. In that case, or when the scan
    // can't start, the answer is an empty list with status 0.
    std::string folder = dictRead(SYSDICT, kSysKeyFontDir, dir) == 0 ? std::string(dir) + "/fonts" : std::string();
    if (!folder.empty() && S_DirectoryScanStart(folder.c_str(), kScanFiles, &scan) == 0) {
        char name[kScanNameSize];
        long size = 0;
        while (S_DirectoryNextEntry(scan, name, &size) == 0 && name[0])
            if (S_FileIsRdOnly((folder + "/" + name).c_str()) == 1)
                f.add(format("%s\n", name));
        S_DirectoryScanEnd(scan);
    }
    f.add("*\n");
}

// Answers with the first line of the version file and no status line before it. A file that can't
// be opened gives "Unknown", an empty one an empty reply.
Reply ztVersion(const Request&)
{
    FileStream* f = FileStream::open("/scsi0/release.version", "r");
    if (!f)
        return "Unknown";
    char line[kRqmReplySize];
    if (!f->gets(line, sizeof line))
        line[0] = '\0';
    FileStream::close(f);
    return line;
}

// The name is compared without regard to case. The reply is a single number with no status line,
// -1 when no job has the name.
Reply numFromName(const Request& r)
{
    Collect c{nullptr, r.textArg(), r.job};
    PQMForAllJobs(
        [](PQMJobInfo* i, void* a, int) {
            auto* c = static_cast<Collect*>(a);
            if (strcasecmp(i->job, c->match.c_str()) == 0) {
                c->found = i->jobNumber;
                return 1;
            }
            return 0;
        },
        &c);
    return format("%d\n", c.found);
}

Reply cancelRipping(const Request&)
{
    S_CancelRip();
    return status(0);
}

Reply cancelPrinting(const Request&)
{
    // A job can be printing while the interpreter still works on its later pages, so the
    // interpreter is stopped too, but only when it has the same job. The test for -1 keeps two "no
    // job" answers from counting as a match.
    int job = video_Cancel(-1);
    int ripping = rodaGetJobId();
    if (ripping != -1 && ripping == job)
        S_CancelRip();
    return status(0);
}

Reply devicesActive(const Request&)
{
    // The result of dictRead isn't tested; the zeroed array makes a missing entry an empty device
    // name.
    char device[kDictValueSize] = {};
    dictRead(SYSDICT, kSysKeyDefaultDevice, device);
    return status(0) + deviceName(device) + "\n*";
}

Reply papStatus(const Request&)
{
    char text[256];
    netStatusInfo(text, sizeof text);
    return text;
}

// A name of the disk, with no way out of it.
bool insideDisk(const std::string& path)
{
    if (path.rfind("/scsi0/", 0) != 0)
        return false;
    std::size_t at = 0;
    // Two dots count only when they are a whole part of the path: "/scsi0/a..b" passes,
    // "/scsi0/../x" and "/scsi0/x/.." do not. Backslashes and colons are refused anywhere.
    while ((at = path.find("..", at)) != std::string::npos) {
        bool startsPart = at == 0 || path[at - 1] == '/';
        bool endsPart = at + 2 == path.size() || path[at + 2] == '/';
        if (startsPart && endsPart)
            return false;
        at += 2;
    }
    return path.find('\\') == std::string::npos && path.find(':') == std::string::npos;
}

// Each command sets one of the three handlers, which differ in who sends the answer. dealWithQuery
// sends for the first two kinds; an own handler must send its text and its end itself, on each way
// out.
struct Command {
    const char* name;
    Reply (*buffer)(const Request&) = nullptr;        // reply from the buffer
    void (*file)(const Request&, ReplyFile&) = nullptr; // reply from a file
    void (*own)(const Request&) = nullptr;             // sends its own reply
};

void getPPDFile(const Request& r)
{
    char path[kDictValueSize];
    if (dictRead(SYSDICT, kSysKeyPpdFile, path) != 0) {
        sendText(r.job, status(0));
    } else {
        sendReplyFile(r.job, path, false);
    }
    sendEnd(r.job);
}

void jobsInQueueCommand(const Request& r)
{
    int q = r.number();
    // Checked before any file is opened, because jobsInQueue starts its listing with status 0 and
    // could no longer report an error.
    if (!PQMIsValidQueue(q)) {
        sendText(r.job, status(ParamErr));
        sendEnd(r.job);
        return;
    }
    ReplyFile f;
    if (!f.ok()) {
        sendText(r.job, status(MiscErr));
        sendEnd(r.job);
        return;
    }
    jobsInQueue(q, f);
    f.send(r.job);
}

void getThisFile(const Request& r)
{
    std::string path = r.textArg();
    // A refusal sends only the end, which looks to the client the same as a file that can't be
    // opened.
    if (r.job->loggedIn && insideDisk(path))
        sendReplyFile(r.job, path.c_str(), false);
    else
        say("MORVOQUERY: QMGetThisFile refused\n");
    sendEnd(r.job);
}

Reply queueConfig(const Request&) { return "-1\nQueue Configurations not currently supported\n"; }
Reply maxJobNum(const Request&) { return "9999"; }

// The order matters, since a name matches any request that begins with it. QMGetPPDFileSize must
// stand before QMGetPPDFile and QMGetJobLogDateTime before QMGetJobLogDate, or the shorter name
// would take the longer one's requests. A new command that begins with an existing name goes above
// it.
const Command kCommands[] = {
    {"QMGetJobInfo", jobInfo},
    {"QMGetJobsForUser", nullptr, jobsForUser},
    {"QMGetQueueList", nullptr, queueList},
    {"QMGetQueueInfo", queueInfo},
    {"QMGetQueueStat", nullptr, queueStat},
    {"QMDestroyJob", destroyJob},
    {"QMInsertJob", insertJob},
    {"QMDupInsertJob", dupInsertJob},
    {"QMNumJobsInQueue", numJobsInQueue},
    {"QMGetJobsInQueue", nullptr, nullptr, jobsInQueueCommand},
    {"QMDeleteJobLog", deleteJobLog},
    {"QMGetJobLogCount", jobLogCount},
    {"QMGetJobLogAll", nullptr, nullptr, jobLogAll},
    {"QMGetJobLogLast", nullptr, nullptr, jobLogLast},
    {"QMGetJobLogDateTime", nullptr, nullptr, jobLogDateTime},
    {"QMGetJobLogDate", nullptr, nullptr, jobLogDate},
    {"QMGetPPDFileSize", ppdFileSize},
    {"QMGetPPDFile", nullptr, nullptr, getPPDFile},
    {"QMGetDiskSpace", diskSpace},
    {"QMGetServerStat", serverStat},
    {"QMResetStatCounter", resetStats},
    {"QMVerifyPassword", verifyPassword},
    {"QMGetRippingJob", rippingJob},
    {"QMGetWaitingJobs", waitingJobs},
    {"QMGetPrintingJobs", printingJobs},
    {"QMGetScanningJob", scanningJob},
    {"QMLogin", login},
    {"QMSetMorvoJobConfig", setJobConfig},
    {"QMGetMorvoJobConfig", nullptr, nullptr, getJobConfig},
    {"QMGetMorvoQueueConfig", queueConfig},
    {"QMMaxJobNum", maxJobNum},
    {"QMGetLockedFonts", nullptr, lockedFonts},
    {"QMGetZTVersion", ztVersion},
    {"QMGetNumFromName", numFromName},
    {"QMCancelRippingJob", cancelRipping},
    {"QMCancelPrintingJob", cancelPrinting},
    {"QMWhatDevicesActive", devicesActive},
    {"QMGetORVPapStatus", papStatus},
    {"QMGetThisFile", nullptr, nullptr, getThisFile},
};

// ---- The task ---------------------------------------------------------------

void logRequest(const char* request)
{
    // A log that can't be written (a full disk) loses the line, not the
    // request.
    std::string line = rqmMaskedRequest(request) + "\n";
    FileStream* f = FileStream::open(kRqmRequestLog, "a");
    if (!f)
        return;
    long size = f->seek(0, 2) == 0 ? f->tell() : 0;
    // The line about to be added is counted in, so the log is rolled before it would pass the
    // limit. An empty log is not rolled, even for a line longer than the limit.
    if (size > 0 && size + long(line.size()) > kRqmRequestLogLimit) {
        FileStream::close(f);
        S_FileDelete(kRqmRequestLogOld);
        S_FileRename(kRqmRequestLogOld, kRqmRequestLog);
        f = FileStream::open(kRqmRequestLog, "a");
        if (!f)
            return;
    }
    f->write(line.data(), 1, line.size());
    FileStream::close(f);
}

// Serves one job from NewJob to EndOfJob and then returns. Cancel is acknowledged but doesn't end
// the loop; the task goes on waiting for EndOfJob.
void rqmBody(MsgQId q, BufferPool* pool)
{
    RqmJob job;
    job.unknown = GetStringforIndex(kStatusUnknown);
    char request[kRqmReplySize + 1];
    for (bool done = false; !done;) {
        TaskMsg m;
        if (msgQReceive(q, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            say("<MORVOQUERY>: Didn't recieve message\n");
            kernelFatal("query server: receive failed");
            return;
        }
        switch (m.type) {
        case NewJob:
            // A job without a back channel is served without replies.
            job = RqmJob{};
            job.unknown = GetStringforIndex(kStatusUnknown);
            job.backChannel = msgQueue(m.b);
            job.marksAtDocumentEnd = jobWordKind(m.c) == JobAppleTalk;
            rqmWriteMsgQ = static_cast<std::intptr_t>(job.backChannel);
            // Senders that want to know when a message has been handled give their queue in m.a; 0
            // means nobody is to be told.
            if (m.a)
                S_TaskMsgNotifyNewJob(msgQueue(m.a));
            break;
        case ReadData: {
            auto* data = reinterpret_cast<char*>(m.b);
            std::printf("RQM:MemPtr %" PRIxPTR ", Len %d\n", m.b, int(m.c));
            std::fflush(stdout);
            if (!data) {
                // The end of the workstation's document.
                if (job.marksAtDocumentEnd)
                    sendMark(&job);
                break;
            }
            // The length is held between 0 and kRqmReplySize, so the copy and its terminating zero
            // fit in request.
            int n = m.c < 0 ? 0 : (m.c > kRqmReplySize ? kRqmReplySize : m.c);
            std::memcpy(request, data, std::size_t(n));
            request[n] = '\0';
            // The buffer goes back to the pool as soon as it is copied, before the query runs, so
            // a slow query doesn't hold it. From here on only request may be used, not data.
            S_SetBufferEmpty(pool, data);
            if (m.a == kReadDataCut) {
                // A request is one piece: one that does not fit is not run,
                // neither its start nor any part of it.
                std::printf("MORVOQUERY: a request longer than %d bytes is refused\n", kRqmReplySize);
                std::fflush(stdout);
                sendText(&job, status(ParamErr));
                sendEnd(&job);
            } else if (n > 0) {
                logRequest(request);
                dealWithQuery(&job, request, kRqmConfigFormat);
            }
            break;
        }
        case EndOfJob:
            sendEnd(&job);
            if (m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            done = true;
            break;
        case Cancel:
            if (m.a)
                S_TaskMsgNotifyCancel(msgQueue(m.a));
            break;
        default:
            break;
        }
    }
}

} // namespace

// Makes the form of a request that may be logged or printed. "QMLogin (joe) CleartxtPasswd abc"
// becomes "QMLogin (joe) CleartxtPasswd ****"; without the keyword everything after the command is
// hidden, as the password can't be told from the rest. A new command that takes a password needs a
// case here.
std::string rqmMaskedRequest(const char* request)
{
    std::string text = request;
    if (text.rfind("QMVerifyPassword", 0) == 0)
        return text.size() > 16 ? "QMVerifyPassword ****" : text;
    if (text.rfind("QMLogin", 0) == 0) {
        std::size_t key = text.find("CleartxtPasswd");
        if (key == std::string::npos)
            return "QMLogin ****";
        return text.substr(0, key + std::strlen("CleartxtPasswd")) + " ****";
    }
    return text;
}

// Runs the first command whose name begins the request; case counts, and no separator is required
// after the name. The format for the path of a job's settings comes from the caller and reaches
// the handlers through the Request. An unknown command is answered with ParamErr, so the client
// isn't left waiting.
void dealWithQuery(RqmJob* job, const char* request, const char* configPathFormat)
{
    for (const Command& c : kCommands) {
        std::size_t n = std::strlen(c.name);
        if (std::strncmp(request, c.name, n) != 0)
            continue;
        Request r{request, request + n, job, configPathFormat};
        if (c.buffer) {
            Reply reply = c.buffer(r);
            // The printed line uses the masked request, while the handler has worked on the full
            // one.
            std::string shown = rqmMaskedRequest(request);
            std::printf("MORVOQUERY: Query %s\n", shown.c_str());
            std::printf("MORVOQUERY: Reply %s\n", reply.c_str());
            std::fflush(stdout);
            sendText(job, reply);
            sendEnd(job);
        } else if (c.file) {
            ReplyFile f;
            // Tested before the handler runs, because handlers of this kind add to the file
            // without checking it.
            if (!f.ok()) {
                sendText(job, status(MiscErr));
                sendEnd(job);
                return;
            }
            c.file(r, f);
            f.send(job);
        } else {
            c.own(r);
        }
        return;
    }
    say("MORVOQUERY: Unknown query given\n");
    sendText(job, status(ParamErr));
    sendEnd(job);
}

// The queue is set to 0 before the task is asked for, so the caller doesn't find an old value
// there if consumerTaskGet fails without setting it.
int rqmGetResource(MsgQId* queue, BufferPool** pool)
{
    *queue = 0;
    return consumerTaskGet(queryTasks, queue, pool);
}

void rqmFreeResource() { consumerTaskFree(queryTasks); }

void rqmReset() { consumerTaskReset(queryTasks); }
