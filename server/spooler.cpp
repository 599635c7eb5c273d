#include "server/spooler.h"

#include <cstdio>
#include <string>

#include "host/interp/panelCalls.h"
#include "host/interp/rodaDebug.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/messages.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "interp/os/diskBudget.h"
#include "server/consumerTask.h"
#include "server/despooler.h"
#include "server/pqm.h"
#include "server/queryJob.h"

namespace {

// Task variables: each spooler task has its own values.
std::intptr_t gTaskMSGQ = 0;
std::intptr_t gSpoolBuffer = 0;
std::intptr_t spoolerWriteMsgQ = 0;

SpoolAppendedHook gAppendedHook = nullptr;
SpoolAppendingHook gAppendingHook = nullptr;
SpoolNumberHook gNumberHook = nullptr;

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// A step of the spool, on the console at debug level 2 or more.
void trace(const char* text)
{
    if (rodaDebugAt(2))
        say(text);
}

// Made once a start, before the first job is spooled.
void makeLibraryDir()
{
    char dir[kResPathSize];
    if (S_FileIdentify(RESLibraryDir(dir)) != 0)
        S_DirectoryCreate(dir);
    else
        RESTidyLibrary(dir);
}

void spoolerBody(MsgQId, BufferPool*);

ConsumerTasks spoolers{"spool", kSysKeySpoolers, kSpoolQueueLength, kSpoolPoolBuffers, makeLibraryDir,
                       spoolerBody, &gTaskMSGQ, &gSpoolBuffer, &spoolerWriteMsgQ};

MsgQId ownQueue() { return static_cast<MsgQId>(gTaskMSGQ); }
BufferPool* ownPool() { return reinterpret_cast<BufferPool*>(gSpoolBuffer); }

class Spooler {
public:
    void run();

private:
    void newJob(const TaskMsg& m);
    void readData(const TaskMsg& m);
    void documentData(char* data, int length);
    void firstBlock(char* data, int length);
    void sendBreak();
    void endDocument();
    void cancelJob();
    void cancel(const TaskMsg& m);
    bool resourceDocument() const { return DSCIsResource(job_.document); }
    bool queryDocument() const { return DSCIsQuery(job_.document); }
    bool roomFor(int length);
    bool writePrintData(const char* data, int length);

    SpoolJob job_;
    QueryJobState query_;
    SpoolState state_ = kSpoolWaitNewJob;
    bool done_ = false;
};

void Spooler::cancelJob()
{
    state_ = kSpoolCancelled;
    if (job_.notify)
        S_TaskMsgCancel(job_.notify, ownQueue());
}

// A job whose data came whole before its client was told it was taken
// (an LPD job) had the room for its spool copy set aside then, and is
// written without a wait: it is not lost to a disk that others fill.  A
// job whose data stream in waits for room beside what is set aside.  Each
// write is charged to the disk budget, so that the next check sees it.
// Print and resource documents alike.
bool Spooler::roomFor(int length)
{
    bool room = job_.held || S_CheckDiskSpace() == 0;
    if (room)
        S_DecrementBrainDiskSpace(length);
    return room;
}

bool Spooler::writePrintData(const char* data, int length)
{
    if (!job_.file)
        return false;
    bool room = roomFor(length);
    if (!room || job_.file->write(data, 1, std::size_t(length)) != std::size_t(length)) {
        // The half-written sub-file is never submitted; the cancel destroys
        // the job with it.
        std::printf("SPLITTER: %s: the job is cancelled\n", room ? "cannot write the spool" : "no room on the disk");
        std::fflush(stdout);
        FileStream::close(job_.file);
        job_.file = nullptr;
        cancelJob();
        return false;
    }
    return true;
}

void Spooler::newJob(const TaskMsg& m)
{
    if (state_ != kSpoolWaitNewJob)
        kernelFatal("spooler: NewJob in state " + std::to_string(state_));
    job_ = SpoolJob{};
    job_.queue = jobWordNumber(m.c);
    job_.kind = jobWordKind(m.c);
    job_.held = jobWordHeld(m.c);
    job_.notify = msgQueue(m.a);
    job_.backChannel = msgQueue(m.b);
    spoolerWriteMsgQ = static_cast<std::intptr_t>(job_.backChannel);
    state_ = kSpoolDocStart;
    if (job_.notify)
        S_TaskMsgNotifyNewJob(job_.notify);
}

void Spooler::firstBlock(char* data, int length)
{
    DSCCheckJob(data, length, &job_.document);
    if (resourceDocument()) {
        job_.exitServer = ExitServerSkip{};
        job_.file = enqueueOpenSubFile(&job_, 1);
        if (!job_.file) {
            cancelJob();
            return;
        }
        documentData(data, length);
    } else if (queryDocument()) {
        query_ = QueryJobState{};
        query_.block = data;
        query_.poolBuffer = data;
        query_.count = length;
        query_.pool = ownPool();
        queryStartFile(&job_, &query_);
        queryProcessData(&query_);
    } else {
        job_.printSeen = true;
        job_.file = enqueueOpenSubFile(&job_, 0);
        if (!job_.file) {
            cancelJob();
            return;
        }
        writePrintData(data, length);
    }
}

void Spooler::documentData(char* data, int length)
{
    if (resourceDocument()) {
        if (!job_.file)
            return;
        const bool room = roomFor(length);
        if (!room || HandleResource(&job_.exitServer, data, length, job_.file) != 0) {
            // A resource that can't be written is no reason to hang the
            // job: it is cancelled as on a full disk.
            say(room ? "SPOOL: Couldn't write the resource\n" : "SPOOL: no room on the disk for the resource\n");
            FileStream::close(job_.file);
            job_.file = nullptr;
            cancelJob();
        }
    } else if (queryDocument()) {
        query_.block = data;
        query_.poolBuffer = data;
        query_.count = length;
        queryProcessData(&query_);
    } else {
        writePrintData(data, length);
    }
}

void Spooler::readData(const TaskMsg& m)
{
    auto* data = reinterpret_cast<char*>(m.b);
    if (state_ != kSpoolDocStart && state_ != kSpoolInDoc)
        kernelFatal("spooler: ReadData in state " + std::to_string(state_));
    if (!data && m.c == 0) {
        state_ = state_ == kSpoolDocStart ? kSpoolJobEnded : kSpoolDocEnded;
        return;
    }
    bool givenBack = false;
    if (data && m.c > 0) {
        if (state_ == kSpoolDocStart) {
            state_ = kSpoolInDoc;
            firstBlock(data, m.c);
        } else {
            documentData(data, m.c);
        }
        // The answering gives a buffer back itself when it reads on.
        givenBack = queryDocument() && !query_.poolBuffer;
        query_.poolBuffer = nullptr;
    }
    if (data && !givenBack)
        S_SetBufferEmpty(ownPool(), data);
}

void Spooler::sendBreak()
{
    trace("SPLITTER: SendBreak\n");
    if (state_ == kSpoolDocEnded) {
        if (resourceDocument()) {
            FileStream* f = job_.file;
            job_.file = nullptr;
            enqueueCloseSubFile(&job_, f, 1);
        } else if (queryDocument()) {
            query_.block = nullptr;
            query_.count = 0;
            queryProcessData(&query_);
        } else if (job_.file) {
            FileStream* f = job_.file;
            job_.file = nullptr;
            enqueueCloseSubFile(&job_, f, 0);
        }
        job_.document = DSCJobInfo{};
        state_ = kSpoolDocStart;
    } else if (state_ == kSpoolJobEnded) {
        state_ = kSpoolDocStart;
    } else {
        kernelFatal("spooler: SendBreak in state " + std::to_string(state_));
    }
}

// The job ends: a document it is in the middle of (its sender's connection
// ended before the document's end) ends with it, as at its end mark, and
// keeps what came of it.
void Spooler::endDocument()
{
    if (state_ == kSpoolJobEnded || state_ == kSpoolDocStart || state_ == kSpoolWaitNewJob)
        return;
    std::printf("SPLITTER: the job ends in a document (state %d): the document ends with it\n", state_);
    std::fflush(stdout);
    if (state_ == kSpoolInDoc)
        state_ = kSpoolDocEnded;
    sendBreak();
}

void Spooler::cancel(const TaskMsg& m)
{
    // Font lists of a query that were never sent.
    for (QueryReplyFile& r : query_.replies) {
        FileStream::close(r.file);
        if (r.temporary)
            S_FileDelete(r.path.c_str());
    }
    query_.replies.clear();
    if (job_.file) {
        FileStream::close(job_.file);
        job_.file = nullptr;
    }
    if (job_.jobNumber != -1) {
        std::printf("SPLITTER: Destroying job %d\n", job_.jobNumber);
        std::fflush(stdout);
        PQMDestroyJob(job_.jobNumber);
        job_.jobNumber = -1;
    }
    if (m.a)
        S_TaskMsgNotifyCancel(msgQueue(m.a));
    done_ = true;
}

void Spooler::run()
{
    while (!done_) {
        TaskMsg m;
        if (msgQReceive(ownQueue(), &m, sizeof m, WAIT_FOREVER) == ERROR) {
            say("RODA:Receive message failed\n");
            kernelFatal("spooler: receive failed");
            return;
        }
        if (m.type == Cancel)
            state_ = kSpoolCancelled;
        if (state_ == kSpoolCancelled) {
            if (m.type == Cancel)
                cancel(m);
            else if (m.type == ReadData && m.b)
                S_SetBufferEmpty(ownPool(), reinterpret_cast<char*>(m.b));
            continue;
        }
        switch (m.type) {
        case NewJob:
            newJob(m);
            break;
        case ReadData:
            readData(m);
            break;
        case SendBreak:
            sendBreak();
            break;
        case EndOfJob:
            trace("SPLITTER: EOJ\n");
            endDocument();
            enqueueCloseJob(&job_);
            if (job_.backChannel)
                S_TaskMsgWriteData(job_.backChannel, nullptr, 0);
            if (m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            done_ = true;
            break;
        default:
            say("SPLITTER: Unknown message received\n");
            break;
        }
    }
}

void spoolerBody(MsgQId, BufferPool*)
{
    Spooler spooler;
    spooler.run();
}

} // namespace

int spoolerGetResource(MsgQId* queue, BufferPool** pool) { return consumerTaskGet(spoolers, queue, pool); }

void spoolerFreeResource() { consumerTaskFree(spoolers); }

int spoolerReadData(char** buffer, int* length)
{
    *buffer = nullptr;
    *length = 0;
    TaskMsg m;
    if (msgQReceive(ownQueue(), &m, sizeof m, WAIT_FOREVER) == ERROR) {
        say("SPOOL:Receive message failed\n");
        kernelFatal("spooler: receive failed");
        return -1;
    }
    if (m.type != ReadData || !m.b) {
        // Not data for the reader: the task's own loop takes it next.
        msgQSend(ownQueue(), &m, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_URGENT);
        return -1;
    }
    *buffer = reinterpret_cast<char*>(m.b);
    *length = m.c;
    return 0;
}

FileStream* enqueueOpenSubFile(SpoolJob* job, int isResource)
{
    trace("ENQUEUE: NewJob\n");
    if (job->jobNumber == -1) {
        if (job->subFile != -1) {
            say("ENQUEUER: Jobnumber was -1, Subfile wasn't -1\n");
            kernelFatal("spooler: a sub-file without a job");
            return nullptr;
        }
        job->jobNumber = PQMCreateJob(job->queue, job->kind, gNumberHook ? gNumberHook(job->notify) : -1);
        if (job->jobNumber < 0) {
            job->jobNumber = -1;
            return nullptr;
        }
        job->subFile = 0;
    }
    int failures = 0;
    for (int tries = 0; tries < kSpoolOpenTries; ++tries) {
        FileStream* f = PQMOpenSubFile(job->jobNumber, isResource ? 0 : job->subFile);
        if (f) {
            if (failures) {
                lcd_copiererror("idle");
                lcd_redled(0);
            }
            return f;
        }
        lcd_copiererror(GetStringforIndex(kStatusDiskFull));
        if (!failures++)
            lcd_redled(1);
        if (tries + 1 < kSpoolOpenTries)
            taskDelay(6 * sysClkRateGet());
    }
    lcd_redled(0);
    return nullptr;
}

namespace {

// Moves a resource job's sub-file into the library and remembers it.
void copeWithResource(SpoolJob* job, const char* directory)
{
    if (S_FileIdentify(directory) != 0) {
        say("enqueuer: You are hosed - you can't remember the resource\n");
        return;
    }
    char libPath[kResPathSize];
    char temp[kPQMPathSize];
    char index[kResPathSize];
    PQMGetTempPath(job->jobNumber, 0, temp);
    if (RESMoveIntoLibrary(directory, temp, libPath) != 0) {
        std::printf("ENQUEUE: Couldn't move %s into the library\n", temp);
        std::fflush(stdout);
        return;
    }
    MakePSIndexFile(directory, index);
    // Only a file the index names stays, and only it is remembered.
    if (!RESKeepResourceFile(libPath, index))
        return;
    RememberResQuery(&job->resources, libPath, job->jobNumber);
}

} // namespace

void enqueueCloseSubFile(SpoolJob* job, FileStream* file, int isResource)
{
    if (job->printSeen && file) {
        file->seek(0, 0);
        PQMParsePSFile(file, job->jobNumber);
    }
    // What a print document names from the library goes before the job.
    if (file && !isResource)
        RESRememberNamedResources(file, &job->resources, job->jobNumber);
    if (file)
        FileStream::close(file);
    if (isResource) {
        char dir[kResPathSize];
        copeWithResource(job, RESLibraryDir(dir));
    } else {
        char temp[kPQMPathSize];
        PQMGetTempPath(job->jobNumber, job->subFile, temp);
        PQMSubmitSubFile(temp, job->jobNumber, job->subFile);
        ++job->subFile;
        // The answer tells the client its document is taken: from here on
        // a stop or a crash keeps it.
        if (job->backChannel)
            PQMKeepSpoolingJob(job->jobNumber);
    }
    if (job->backChannel)
        S_TaskMsgWriteData(job->backChannel, nullptr, 0);
}

void enqueueCloseJob(SpoolJob* job)
{
    if (job->jobNumber == -1 || job->subFile <= 0 || !job->printSeen) {
        say("ENQUEUE: Don't append file\n");
        // A job of resources or queries only holds nothing to print: its
        // record is not left behind half made.
        if (job->jobNumber != -1)
            PQMDestroyJob(job->jobNumber);
        job->jobNumber = -1;
        return;
    }
    AddResourceToJobRec(job->jobNumber, &job->resources);
    // Asked in the moment the job is appended: a removal that looks at the
    // queue then finds the job either there or still to remove.
    bool removed = false;
    const int appended = PQMAppendJobIf(job->jobNumber, job->queue, 1, [job] {
        return !gAppendingHook || gAppendingHook(job->notify, job->jobNumber);
    }, &removed);
    if (removed) {
        say("ENQUEUE: the job was removed\n");
        PQMDestroyJob(job->jobNumber);
        job->jobNumber = -1;
        return;
    }
    if (appended == NoError) {
        if (gAppendedHook)
            gAppendedHook(job->notify);
        say("ENQUEUE: AppendJob was successful\n");
        if (PQMGetQueueType(job->queue) == kQueuePrint)
            dqGiveJobSem();
    }
    job->jobNumber = -1;
}

void spoolerSetAppendedHook(SpoolAppendedHook hook) { gAppendedHook = hook; }

void spoolerSetAppendingHook(SpoolAppendingHook hook) { gAppendingHook = hook; }

void spoolerSetNumberHook(SpoolNumberHook hook) { gNumberHook = hook; }

void spoolerReset() { consumerTaskReset(spoolers); }
