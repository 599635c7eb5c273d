#include "server/jobPump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/service/bufferLib.h"
#include "host/service/strings.h"
#include "server/netStatus.h"
#include "platform/memPart.h"

bool pumpGathersOn(const JobPumpProtocol& protocol, const char* block, int count, bool endOfDocument)
{
    if (!protocol.gather || count >= kPumpGatherLimit || count <= 0)
        return false;
    if (endOfDocument && !protocol.gatherPastDocumentEnd)
        return false;
    // A first block shorter than the mark that may still become it is
    // read on too: a client may send a few bytes first (the choice of a
    // query job's spooler reads its first line).
    constexpr int kMark = 10;
    if (std::memcmp(block, "%!PS-Adobe", std::size_t(count < kMark ? count : kMark)) != 0)
        return false;
    if (count < kMark)
        return true;
    if (protocol.gatherStopsAtQuery && memstr(block, "Query", static_cast<std::size_t>(count)))
        return false;
    return true;
}

JobPumpProtocol pumpAppleTalk()
{
    JobPumpProtocol p;
    p.kind = JobAppleTalk;
    p.firstReadFailureEnds = true;
    p.gather = true;
    p.zeroReadText = "PAPRead returned 0 bytes and no EOF\n";
    p.zeroReadDelay = 2;
    p.receiveErrorText = "HRATKMSGQRCV error\n";
    return p;
}

JobPumpProtocol pumpTcp(bool framed)
{
    JobPumpProtocol p;
    p.kind = JobTcpIp;
    p.dataHeld = !framed;
    p.gather = framed;
    p.gatherStopsAtQuery = true;
    p.zeroReadText = "TCPRead returned 0 bytes and no EOF\n";
    p.receiveErrorText = "HRTCPMSGQRCV error\n";
    return p;
}

JobPumpProtocol pumpParallel()
{
    JobPumpProtocol p;
    p.kind = JobParallel;
    p.answersStatus = false;
    p.zeroReadText = "CentRead returned 0 bytes and no EOF\n";
    p.receiveErrorText = "HRATKMSGQRCV error\n";
    return p;
}

JobPumpProtocol pumpNetWareQueue()
{
    JobPumpProtocol p;
    p.kind = JobNetWare;
    p.firstReadFailureEnds = true;
    p.readFailureCancels = true;
    p.answersStatus = false;
    p.receiveErrorText = "netipx: ipxHandleJob(): msgQReceive error !!\n";
    return p;
}

JobPumpProtocol pumpSpx()
{
    JobPumpProtocol p;
    p.kind = JobNetWare;
    p.firstReadFailureEnds = true;
    p.gather = true;
    p.receiveErrorText = "netspx: msgQReceive error\n";
    p.endsBackChannel = true;
    return p;
}

std::int32_t pumpCommandFor(PumpState state)
{
    switch (state) {
    case kNewJob: return NETSPX_CMD_NEW_JOB;
    case kChooseConsumer: return PUMP_CMD_CHOOSE;
    case kStatusReply: return PUMP_CMD_STATUS_REPLY;
    case kStatusNext: return PUMP_CMD_STATUS_NEXT;
    case kGetRODA: return NETSPX_CMD_GET_RODA;
    case kSendNewJob: return NETSPX_CMD_NEW_JOB_NOTIFY;
    case kGetRODABuf: return NETSPX_CMD_GET_RODA_BUF;
    case kRODABufEOF: return 0x103;
    case kReadData: return NETSPX_CMD_READ_DATA;
    case kEndOfJob: return NETSPX_CMD_END_OF_JOB;
    case kEOJNotify: return NETSPX_CMD_EOJ_NOTIFY;
    case kCancel: return NETSPX_CMD_CANCEL;
    case kCancelNotify: return NETSPX_CMD_CANCEL_NOTIFY;
    }
    return 0;
}

const char* pumpCommandName(std::int32_t command)
{
    switch (command) {
    case NETSPX_CMD_NEW_JOB: return "NETSPX_CMD_NEW_JOB";
    case NETSPX_CMD_READ_DATA: return "NETSPX_CMD_READ_DATA";
    case NETSPX_CMD_END_OF_JOB: return "NETSPX_CMD_END_OF_JOB";
    case NETSPX_CMD_CANCEL: return "NETSPX_CMD_CANCEL";
    case NETSPX_CMD_GET_RODA: return "NETSPX_CMD_GET_RODA";
    case NETSPX_CMD_GET_RODA_BUF: return "NETSPX_CMD_GET_RODA_BUF";
    case NETSPX_CMD_RODA_EOF: return "NETSPX_CMD_RODA_EOF";
    case NETSPX_CMD_NEW_JOB_NOTIFY: return "NETSPX_CMD_NEW_JOB_NOTIFY";
    case NETSPX_CMD_EOJ_NOTIFY: return "NETSPX_CMD_EOJ_NOTIFY";
    case NETSPX_CMD_CANCEL_NOTIFY: return "NETSPX_CMD_CANCEL_NOTIFY";
    default: return "<NONE>";
    }
}

const char* pumpStateName(PumpState state)
{
    switch (state) {
    case kNewJob: return "kNewJob";
    case kChooseConsumer: return "kChooseConsumer";
    case kStatusReply: return "kStatusReply";
    case kStatusNext: return "kStatusNext";
    case kGetRODA: return "kGetRODA";
    case kSendNewJob: return "kSendNewJob";
    case kGetRODABuf: return "kGetRODABuf";
    case kRODABufEOF: return "kRODABufEOF";
    case kReadData: return "kReadData";
    case kEndOfJob: return "kEndOfJob";
    case kEOJNotify: return "kEOJNotify";
    case kCancel: return "kCancel";
    case kCancelNotify: return "kCancelNotify";
    }
    return "<NONE>";
}

namespace {

class Pump {
public:
    explicit Pump(JobPump& p) : p_(p) {}
    int run();

private:
    // The next step waits beside the task's queue, never for room in it:
    // a cancel for each of many requests may fill the queue while a step
    // reads from a slow client.
    void post(PumpState s) { p_.steps.post(pumpCommandFor(s)); }
    void enter(PumpState s)
    {
        p_.state = s;
        post(s);
    }
    // One read into the block at offset; the count (a failure as the
    // protocol counts it) and the end-of-document flag.
    int readInto(int offset, bool* failed)
    {
        int eod = 0;
        int n = p_.read ? p_.read(block_ + offset, kPumpBlockSize - offset, &eod) : kPumpEndOfJob;
        *failed = n < kPumpEndOfJob;
        if (n < kPumpEndOfJob)
            n = kPumpEndOfJob;
        if (n > kPumpBlockSize - offset)
            n = kPumpBlockSize - offset; // a reader never gives more than asked
        endOfDocument_ = eod != 0;
        return n;
    }
    bool gathering() const { return pumpGathersOn(p_.protocol, block_, count_, endOfDocument_); }
    // The query server's requests come one a segment.
    bool wholeSegments() const { return p_.segmentEnded && p_.consumer == ConsumerQueueManager; }
    void completeSegment();
    int choose();          // the state after a choice, or -1 to refuse the job
    bool handOver();       // false when the pool had no buffer
    void statusReply();
    int receive(TaskMsg* m)
    {
        if (p_.receive)
            return p_.receive(m);
        return p_.steps.receive(p_.ownQueue, m, WAIT_FOREVER) == ERROR ? kPumpReceiveFailed : kTaskMsgLength;
    }
    void freeConsumer()
    {
        netmisc_FreeResource(p_.consumer);
        p_.consumerQueue = 0;
        p_.consumerPool = nullptr;
    }

    JobPump& p_;
    char block_[kPumpBlockSize];
    int count_ = 0;
    bool endOfDocument_ = false;
    bool cut_ = false; // the block holds only the start of its segment
    PumpState returnState_ = kGetRODABuf;
    std::int32_t skip_ = 0;
    bool statusAnswered_ = false;
    bool turnTaken_ = false;
    // A pump that ends the back channel: stage 1 once the consumer is done
    // (or cancelled) and the back channel is being ended.
    int stage_ = 0;
    bool endOfJobSent_ = false;  // to the consumer
    bool cancelSent_ = false;    // to the consumer
    bool cancelPath_ = false;
    bool connectionEnded_ = false;
};

// Reads on until the block holds the segment it began; a segment longer
// than the block is read to its end and the rest dropped (the block is
// then marked cut).  A read that ends the job or the document stops it:
// the next read finds that again.
void Pump::completeSegment()
{
    cut_ = false;
    bool failed = false;
    while (count_ > 0 && count_ < kPumpBlockSize && !p_.segmentEnded()) {
        int more = readInto(count_, &failed);
        if (more <= 0)
            return;
        count_ += more;
    }
    if (count_ < kPumpBlockSize || p_.segmentEnded())
        return;
    cut_ = true;
    std::vector<char> dropped(kPumpBlockSize);
    while (!p_.segmentEnded()) {
        int eod = 0;
        int n = p_.read(dropped.data(), kPumpBlockSize, &eod);
        // The end of the document may come with the segment's last bytes:
        // it is kept though they go.
        endOfDocument_ = eod != 0;
        if (n <= 0)
            return;
    }
}

int Pump::choose()
{
    p_.consumer = netmisc_parsefortasktype(block_, count_, p_.queue, &skip_);
    if (p_.consumer == ConsumerUnknown)
        return -1;
    if (p_.consumer == ConsumerStatus) {
        if (!p_.protocol.answersStatus)
            return -1;
        // A status request needs no turn: the jobs after it go on.
        if (p_.placed)
            p_.placed();
        enter(kStatusReply);
        return 0;
    }
    enter(kGetRODA);
    return 0;
}

bool Pump::handOver()
{
    int n = count_ - skip_;
    if (n > 0) {
        // A consumer whose buffers are all full is given the time of one
        // retry to return one; the block goes the moment it does.
        char* buffer = S_WaitBuffer(p_.consumerPool, kPumpRetryTicks);
        if (!buffer)
            return false;
        std::memcpy(buffer, block_ + skip_, static_cast<std::size_t>(n));
        S_SetBufferFull(p_.consumerPool, buffer);
        if (cut_)
            S_TaskMsgReadDataCut(p_.consumerQueue, buffer, n);
        else
            S_TaskMsgReadData(p_.consumerQueue, buffer, n);
    }
    cut_ = false;
    skip_ = 0;
    if (endOfDocument_) {
        S_TaskMsgReadData(p_.consumerQueue, nullptr, 0);
        S_TaskMsgSendBreak(p_.consumerQueue);
        endOfDocument_ = false;
    }
    return true;
}

void Pump::statusReply()
{
    statusAnswered_ = true;
    char text[kPumpStatusSize];
    netStatusInfo(text, sizeof text);
    if (p_.backChannel) {
        std::size_t n = std::strlen(text) + 1;
        auto* copy = static_cast<char*>(sysMalloc(n));
        if (!copy)
            kernelFatal("job pump: no memory for the status text");
        std::memcpy(copy, text, n);
        S_TaskMsgWriteData(p_.backChannel, copy, static_cast<std::int32_t>(n));
    }
    if (!endOfDocument_) {
        returnState_ = kStatusNext;
        enter(kReadData);
    } else {
        S_TaskMsgWriteData(p_.backChannel, nullptr, 0);
        enter(kNewJob);
    }
}

int Pump::run()
{
    p_.state = kNewJob;
    p_.consumerQueue = 0;
    p_.consumerPool = nullptr;
    for (;;) {
        TaskMsg m;
        int got = receive(&m);
        if (got == kPumpConnectionEnded) {
            // The client went away: its job is cancelled, unless all of it
            // is with the consumer already.
            if (!connectionEnded_ && !endOfJobSent_) {
                connectionEnded_ = true;
                post(kCancel);
            }
            continue;
        }
        if (got < 0) {
            std::fputs(p_.protocol.receiveErrorText, stdout);
            std::fflush(stdout);
            kernelFatal("job pump: receive failed");
            continue;
        }
        if (p_.received)
            p_.received(p_.state, m.type);
        if (m.type == Cancel) {
            const bool ends = p_.protocol.endsBackChannel;
            if (ends && endOfJobSent_)
                continue;
            // A cancel comes once to the consumer, however many copies of
            // it reach the job task (lprm's, the front panel's, one for a
            // job the server removed): each further copy would leave one
            // more where the interpreter looks for cancels, a queue of two
            // that it reads only while it works on a job, and its sender
            // would wait there for good.
            if (cancelSent_ && stage_ == 0)
                continue;
            // Without a consumer there is nobody to cancel: the job ends.
            if (!p_.consumerQueue)
                return -1;
            p_.state = kCancel;
        }
        // The consumer's answer ends the job either way: a job it ended
        // before the cancel reached it, or one it cancelled after its end
        // was sent (a cancel that reached it another way).
        if (stage_ == 0 && ((p_.state == kCancelNotify && m.type == NotifyEndOfJob) ||
                            (p_.state == kEOJNotify && m.type == NotifyCancel)))
            m.type = pumpCommandFor(p_.state);
        if (m.type != pumpCommandFor(p_.state)) {
            if (p_.passedOver)
                p_.passedOver(p_.state, m.type);
            continue;
        }
        switch (p_.state) {
        case kNewJob: {
            bool failed = false;
            count_ = readInto(0, &failed);
            if (failed && p_.protocol.firstReadFailureEnds)
                return -1;
            // A client that only asked for the status and went away has
            // no job for anybody.
            if (count_ < 0 && statusAnswered_)
                return -1;
            if (count_ == 0 && !endOfDocument_) {
                if (p_.protocol.zeroReadText)
                    std::fputs(p_.protocol.zeroReadText, stdout);
                return -1;
            }
            while (gathering()) {
                int more = readInto(count_, &failed);
                if (failed && p_.protocol.firstReadFailureEnds)
                    return -1;
                if (more <= 0)
                    break;
                count_ += more;
            }
            enter(kChooseConsumer);
            break;
        }
        case kChooseConsumer:
            if (choose() < 0)
                return -1;
            break;
        case kStatusReply:
            statusReply();
            break;
        case kStatusNext:
            S_TaskMsgWriteData(p_.backChannel, nullptr, 0);
            if (count_ < 0)
                return -1;
            if (count_ == 0) {
                enter(kNewJob);
                break;
            }
            if (choose() < 0)
                return -1;
            break;
        case kGetRODA:
            // The query server answers at once, as the status: its
            // requests wait for no job of the queue.
            if (p_.takeTurn && !turnTaken_ && p_.consumer != ConsumerQueueManager) {
                turnTaken_ = true;
                p_.takeTurn(block_ + skip_, count_ - skip_);
            } else if (p_.consumer == ConsumerQueueManager && p_.placed) {
                p_.placed();
            }
            if (netmisc_GetResource(p_.consumer, &p_.consumerQueue, &p_.consumerPool) == 0) {
                S_TaskMsgNewJob(p_.consumerQueue, p_.ownQueue, p_.backChannel,
                                jobWord(p_.protocol.kind, p_.queue, p_.protocol.dataHeld));
                p_.state = kSendNewJob;
                if (p_.placed)
                    p_.placed();
            } else {
                p_.consumerQueue = 0;
                taskDelay(kPumpRetryTicks);
                post(kGetRODA);
            }
            break;
        case kSendNewJob:
            if (p_.started)
                p_.started();
            if (wholeSegments())
                completeSegment();
            if (!handOver()) {
                enter(kGetRODABuf);
                break;
            }
            returnState_ = kGetRODABuf;
            enter(kReadData);
            break;
        case kGetRODABuf:
            if (!handOver()) {
                post(kGetRODABuf);
                break;
            }
            if (count_ < 0) {
                S_TaskMsgReadData(p_.consumerQueue, nullptr, 0);
                enter(kEndOfJob);
                break;
            }
            returnState_ = kGetRODABuf;
            enter(kReadData);
            break;
        case kRODABufEOF:
            break;
        case kReadData: {
            bool failed = false;
            count_ = readInto(0, &failed);
            if (failed && p_.protocol.readFailureCancels) {
                enter(kCancel);
                break;
            }
            if (count_ == 0 && !endOfDocument_) {
                if (p_.protocol.zeroReadText)
                    std::fputs(p_.protocol.zeroReadText, stdout);
                if (p_.protocol.zeroReadDelay)
                    taskDelay(p_.protocol.zeroReadDelay);
                post(kReadData);
                break;
            }
            if (wholeSegments() && returnState_ == kGetRODABuf)
                completeSegment();
            enter(returnState_);
            break;
        }
        case kEndOfJob:
            if (stage_ == 0) {
                S_TaskMsgEndOfJob(p_.consumerQueue, p_.ownQueue);
                endOfJobSent_ = true;
            } else {
                S_TaskMsgEndOfJob(p_.backChannel, p_.ownQueue);
            }
            p_.state = kEOJNotify;
            break;
        case kCancel:
            if (stage_ == 0) {
                S_TaskMsgCancel(p_.consumerQueue, p_.ownQueue);
                cancelSent_ = true;
                p_.state = kCancelNotify;
            } else {
                S_TaskMsgCancel(p_.backChannel, p_.ownQueue);
                cancelPath_ = true;
                p_.state = kEOJNotify;
            }
            break;
        case kEOJNotify:
        case kCancelNotify:
            if (p_.protocol.endsBackChannel && p_.backChannel) {
                if (stage_ == 0) {
                    // The consumer is done: now the back channel.
                    if (p_.state == kEOJNotify)
                        freeConsumer();
                    stage_ = 1;
                    enter(p_.state == kEOJNotify ? kEndOfJob : kCancel);
                    break;
                }
                if (cancelPath_)
                    freeConsumer();
                p_.backChannelEnded = true;
            } else {
                freeConsumer();
            }
            if (p_.afterJob)
                p_.afterJob();
            return 0;
        }
    }
}

} // namespace

int HandleJob(JobPump& pump)
{
    Pump machine(pump);
    return machine.run();
}
