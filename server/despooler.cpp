#include "server/despooler.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/interp/rodaClient.h"
#include "host/service/bufferLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "server/destroy.h"
#include "server/hearTcp.h"
#include "server/jobConfig.h"
#include "server/pqm.h"
#include "server/resLib.h"

namespace {

MsgQId dqDMsg = 0;
SemId dqJobSem = 0;
// The job taken out of its queue, from then until its replay ends.
std::atomic<int> gTaken{-1};
std::mutex semMutex;
// A removal's cancel: word b says so, word c names the job it cancels.
constexpr std::uintptr_t kCancelOfJob = 1;
// How long a step waits for the interpreter to return a buffer before it
// looks at its messages again.
constexpr int kHeaderRetryTicks = 2;
constexpr int kStreamRetryTicks = 3;

SemId jobSem()
{
    std::lock_guard<std::mutex> lk(semMutex);
    if (!dqJobSem)
        dqJobSem = semCCreate(SEM_Q_FIFO, 0);
    return dqJobSem;
}

// The despooler's own steps.
enum DqState : int {
    kDqStart = 0,
    kDqGetInterpreter,
    kDqOpenFirst,
    kDqHeader,
    kDqResource,
    kDqConfig,
    kDqConfigSent,
    kDqFirstBody,
    kDqNextDocument,
    kDqStream,
    kDqEndOfJob,
    kDqEojNotify,
    kDqCancel,
    kDqCancelNotify,
};

// The message type that each state waits for.
constexpr std::int32_t kAwaits[] = {1, 0x100, 0x80, 0x107, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 4, 0x81, 6, 0x82};

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

class Replay {
public:
    // The job taken out of its queue, as it was then.
    Replay(int jobNumber, const PQMJobInfo& info) : job_(jobNumber), info_(info) {}
    void run();

private:
    // The next step waits beside the task's queue, never for room in it
    // (see OwnSteps): the replay reads the queue, and a cancel for each of
    // many requests may fill it while a step is under way.
    void post(DqState s, int delay = 0)
    {
        if (delay)
            taskDelay(delay);
        steps_.post(kAwaits[s]);
    }
    void enter(DqState s)
    {
        state_ = s;
        post(s);
    }
    FileStream* openNextSubFile()
    {
        if (next_ >= info_.subFiles)
            return nullptr;
        return PQMOpenSubFile(job_, next_++);
    }
    void sendData(const char* bytes, int n)
    {
        std::memcpy(buffer_, bytes, std::size_t(n));
        S_SetBufferFull(pool_, buffer_);
        S_TaskMsgReadData(queue_, buffer_, n);
        buffer_ = nullptr;
    }
    void header();
    void config();
    void stream();
    void step();

    int job_;
    PQMJobInfo info_;
    int next_ = 0;
    FileStream* first_ = nullptr;
    FileStream* current_ = nullptr;
    std::string configPath_;
    OwnSteps steps_;
    DqState state_ = kDqStart;
    DqState return_ = kDqStart;
    MsgQId queue_ = 0;
    BufferPool* pool_ = nullptr;
    char* buffer_ = nullptr;
    int resourceCursor_ = 0;
    bool done_ = false;
    bool cancelled_ = false;
    bool cancelAtBegin_ = false; // a cancel came before the interpreter began the job
};

void Replay::header()
{
    buffer_ = S_WaitBuffer(pool_, kHeaderRetryTicks);
    if (!buffer_) {
        post(kDqHeader);
        return;
    }
    char block[kDespoolBlock];
    int n = int(first_->read(block, 1, sizeof block));
    const char* end = memstrstr(block, std::size_t(n < 0 ? 0 : n), "%%EndComments");
    if (end) {
        // The comment and the character after it, which becomes a line end;
        // a file that stops right after the comment gets one added.
        int upTo = int(end - block) + 14;
        int resume = upTo;
        if (upTo > n) {
            resume = n;
            upTo = n + 1 <= int(sizeof block) ? n + 1 : n;
        }
        block[upTo - 1] = '\n';
        first_->seek(resume, 0);
        sendData(block, upTo);
    } else {
        first_->seek(0, 0);
        const char* unknown = GetStringforIndex(kStatusUnknown);
        auto orUnknown = [&](const char* s) { return s[0] ? s : unknown; };
        int m = std::snprintf(block, sizeof block,
                              "%%!PS-Adobe-2.0\n%%%%ORVAlreadyMac\n%%%%Title: %s\n%%%%For: %s\n%%%%ORVCustom1: "
                              "%s\n%%%%ORVCustom2: %s\n%%%%EndComments\n",
                              orUnknown(info_.job), orUnknown(info_.user), info_.custom1, info_.custom2);
        if (m >= int(sizeof block))
            m = int(sizeof block) - 1;
        sendData(block, m);
    }
    enter(kDqResource);
}

void Replay::config()
{
    char path[64];
    S_UniqueFileName(path, 0);
    configPath_ = path;
    FileStream* f = FileStream::open(path, "w+");
    if (!f) {
        kernelFatal("despooler: no file for the job's configuration");
        return;
    }
    int written = send_morvo_config(job_, f);
    FileStream::close(f);
    if (written == 1 && (current_ = FileStream::open(path, "r"))) {
        return_ = kDqConfigSent;
        enter(kDqStream);
        return;
    }
    S_FileDelete(path);
    configPath_.clear();
    enter(kDqFirstBody);
}

void Replay::stream()
{
    buffer_ = S_WaitBuffer(pool_, kStreamRetryTicks);
    if (!buffer_) {
        post(kDqStream);
        return;
    }
    char block[kDespoolBlock];
    int n = int(current_->read(block, 1, sizeof block));
    if (n > 0) {
        // The next block goes as soon as the interpreter has room for it;
        // a cancel queued meanwhile comes first.
        sendData(block, n);
        post(kDqStream);
        return;
    }
    buffer_ = nullptr; // looked at, never filled: it stays the pool's next
    if (current_ == first_)
        first_ = nullptr;
    FileStream::close(current_);
    current_ = nullptr;
    enter(return_);
}

void Replay::step()
{
    switch (state_) {
    case kDqStart:
        enter(kDqGetInterpreter);
        break;
    case kDqGetInterpreter:
        if (rodaGetResource(&queue_, &pool_) == 0) {
            S_TaskMsgNewJob(queue_, dqDMsg, 0, jobWord(JobDespooler, job_));
            state_ = kDqOpenFirst;
        } else {
            post(kDqGetInterpreter, 10);
        }
        break;
    case kDqOpenFirst:
        if (cancelAtBegin_) {
            state_ = kDqCancel;
            step();
        } else if ((first_ = openNextSubFile())) {
            enter(kDqHeader);
        } else {
            enter(kDqResource);
        }
        break;
    case kDqHeader:
        header();
        break;
    case kDqResource: {
        char path[kResPathSize];
        if (GetNextResourceFile(job_, path, &resourceCursor_) == 1) {
            current_ = FileStream::open(path, "r+");
            if (!current_) {
                // A library file that went missing is left out, not the job.
                std::printf("DESPOOL: resource %s is missing\n", path);
                std::fflush(stdout);
                post(kDqResource);
                break;
            }
            return_ = kDqResource;
            enter(kDqStream);
        } else {
            enter(kDqConfig);
        }
        break;
    }
    case kDqConfig:
        config();
        break;
    case kDqConfigSent:
        S_FileDelete(configPath_.c_str());
        configPath_.clear();
        enter(kDqFirstBody);
        break;
    case kDqFirstBody:
        if (first_) {
            current_ = first_;
            return_ = kDqNextDocument;
            enter(kDqStream);
        } else {
            enter(kDqNextDocument);
        }
        break;
    case kDqNextDocument:
        S_TaskMsgReadData(queue_, nullptr, 0);
        if ((current_ = openNextSubFile())) {
            S_TaskMsgSendBreak(queue_);
            return_ = kDqNextDocument;
            enter(kDqStream);
        } else {
            enter(kDqEndOfJob);
        }
        break;
    case kDqStream:
        stream();
        break;
    case kDqEndOfJob:
        S_TaskMsgEndOfJob(queue_, dqDMsg);
        state_ = kDqEojNotify;
        break;
    case kDqCancel:
        S_TaskMsgCancel(queue_, dqDMsg);
        state_ = kDqCancelNotify;
        break;
    case kDqEojNotify:
    case kDqCancelNotify:
        rodaFreeResource();
        done_ = true;
        break;
    }
}

void Replay::run()
{
    post(kDqStart);
    while (!done_) {
        TaskMsg m;
        if (steps_.receive(dqDMsg, &m, WAIT_FOREVER) == ERROR) {
            say("PFILEMSGQRCV error\n");
            kernelFatal("despooler: receive failed");
            return;
        }
        if (m.type == Cancel) {
            // A removal's cancel names the job it was meant for: one sent
            // as an earlier job ended reaches this one late, and is not
            // its own.
            if (m.b == kCancelOfJob && m.c != job_)
                continue;
            // Told already: once the interpreter has the whole job, its
            // answer to that or to this ends the job.
            if (state_ == kDqCancel || state_ == kDqCancelNotify)
                continue;
            // Before the interpreter was obtained nobody is to be told.
            cancelled_ = true;
            if (!queue_) {
                done_ = true;
                break;
            }
            if (state_ == kDqOpenFirst) {
                // Told before it has begun the job, the interpreter would
                // take the cancel for a late one of the job before (this
                // task's queue is every despooled job's): told once it
                // says it has begun.
                cancelAtBegin_ = true;
                continue;
            }
            if (state_ == kDqEojNotify) {
                // It may be done with the job already (and drop a cancel
                // of an ended job): its answer is either end.
                S_TaskMsgCancel(queue_, dqDMsg);
                state_ = kDqCancelNotify;
                continue;
            }
            state_ = kDqCancel;
        }
        // The interpreter answers a job once, ended or cancelled, whichever
        // of the two it met first.
        const bool answered = (state_ == kDqEojNotify || state_ == kDqCancelNotify) &&
                              (m.type == kAwaits[kDqEojNotify] || m.type == kAwaits[kDqCancelNotify]);
        if (m.type != kAwaits[state_] && !answered)
            continue;
        step();
    }
    // A cancel the interpreter met before it began the job (or one before
    // the interpreter was had) leaves the job to the despooler.
    if (cancelled_)
        destroy_CancelledJobNotBegun(job_);
    gTaken = -1;
    // While the first sub-file's body is streamed it is the current stream
    // too: closed once.
    if (current_ && current_ != first_)
        FileStream::close(current_);
    if (first_)
        FileStream::close(first_);
    if (!configPath_.empty())
        S_FileDelete(configPath_.c_str());
    TaskMsg m;
    while (msgQReceive(dqDMsg, &m, sizeof m, NO_WAIT) != ERROR) {
    }
}

} // namespace

void dqGiveJobSem() { semGive(jobSem()); }

SemId dqJobSemaphore() { return jobSem(); }

int dqJobTaken() { return gTaken; }

constexpr int kCancelSendTicks = 10 * kTicksPerSecond;

bool dqCancelTaken(long jobNumber)
{
    int taken = gTaken;
    PQMJobInfo info;
    if (taken < 0 || !dqDMsg || PQMGetJobInfo(taken, &info) != 0 || long(info.jobNumber) != jobNumber)
        return false;
    TaskMsg m;
    m.type = Cancel;
    m.b = kCancelOfJob;
    m.c = taken;
    // The despooler reads its queue between every step of a job; one that
    // has not made room in this time is not served by waiting longer, and
    // the removal answers nothing for the job (it stays listed) rather than
    // hold its client and the listener.  A stop deletes the queue, which
    // ends the wait at once.
    return msgQSend(dqDMsg, &m, kTaskMsgLength, kCancelSendTicks, MSG_PRI_URGENT) == OK;
}

void despooler_main()
{
    dqDMsg = msgQCreate(kDespoolQueueLength, kTaskMsgLength, MSG_Q_FIFO);
    if (!dqDMsg || !jobSem() || taskVarAdd(0, &gCancelMsgQ) != OK) {
        kernelFatal("despooler: cannot start");
        return;
    }
    gCancelMsgQ = static_cast<std::intptr_t>(dqDMsg);
    for (;;) {
        // A give says a job may have become printable; the queues say which.
        // Jobs leave the print queues in other ways too (removed, moved to
        // another queue by the query server, taken at an earlier look), so
        // the gives are no count of the jobs: each wake-up takes every give
        // so far and then prints until no job is left, and a give after
        // that wakes it for another look.
        semTake(jobSem(), WAIT_FOREVER);
        while (semTake(jobSem(), NO_WAIT) == OK) {
        }
        for (;;) {
            hearWaitOnline();
            // No job leaves its queue unless it can be remembered while the
            // controller works on it: with every entry taken, the despooler
            // waits for a job to end (a stop meanwhile takes it no further).
            // A job the interpreter never begins leaves the entry to the
            // next.
            destroy_KeepEntry();
            hearWaitOnline();
            const HearController controller = hearController();
            if (controller.busy)
                controller.busy();
            // Chosen and taken out of its queue in one moment, and known as
            // taken (for listings and removals) from that moment on.
            PQMJobInfo info;
            int job = PQMTakeFirstPrintable(&info, [](int taken) { gTaken = taken; });
            if (job >= 0) {
                Replay replay(job, info);
                replay.run();
            }
            if (controller.idle)
                controller.idle();
            if (job < 0)
                break;
        }
    }
}

void despoolerReset()
{
    MsgQId q;
    SemId sem;
    {
        // Deleted outside the lock: a deletion wakes the despooler, which
        // may run at once and take the lock itself.
        std::lock_guard<std::mutex> lk(semMutex);
        q = dqDMsg;
        sem = dqJobSem;
        dqDMsg = 0;
        dqJobSem = 0;
        gTaken = -1;
    }
    if (q)
        msgQDelete(q);
    if (sem)
        semDelete(sem);
}
