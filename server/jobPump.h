// The job pump: moves one job from its connection to its consumer, on the
// job's own task, driven by messages on that task's queue.  Each step is a
// command the pump posts to itself; between steps it takes the consumer's
// replies and a Cancel, which therefore is seen between any two steps.  A
// busy consumer or a pool without a free buffer is asked again every 10
// ticks; the task never blocks on it.
//
// The caller posts the first command (NewJob, type 1) to the task's queue
// and then runs the pump.
#pragma once

#include <cstdint>
#include <functional>

#include "host/service/messages.h"
#include "platform/kernel.h"
#include "server/netmisc.h"

constexpr int kPumpBlockSize = 4096;
constexpr int kPumpGatherLimit = 512;
constexpr int kPumpRetryTicks = 10;
constexpr int kPumpStatusSize = 256;

// The command values a pump posts to itself (the first ones are the task
// message types and replies).
enum PumpCommand : std::int32_t {
    NETSPX_CMD_NEW_JOB = 1,
    NETSPX_CMD_READ_DATA = 2,
    NETSPX_CMD_END_OF_JOB = 4,
    NETSPX_CMD_CANCEL = 6,
    NETSPX_CMD_NEW_JOB_NOTIFY = 0x80,
    NETSPX_CMD_EOJ_NOTIFY = 0x81,
    NETSPX_CMD_CANCEL_NOTIFY = 0x82,
    NETSPX_CMD_GET_RODA = 0x100,
    NETSPX_CMD_GET_RODA_BUF = 0x101,
    NETSPX_CMD_RODA_EOF = 0x102,
    PUMP_CMD_STATUS_REPLY = 0x104,
    PUMP_CMD_STATUS_NEXT = 0x105,
    PUMP_CMD_CHOOSE = 0x106,
};

enum PumpState : std::int32_t {
    kNewJob = 0,
    kChooseConsumer = 1,
    kStatusReply = 2,
    kStatusNext = 3,
    kGetRODA = 4,
    kSendNewJob = 5,
    kGetRODABuf = 6,
    kRODABufEOF = 7, // never entered
    kReadData = 8,
    kEndOfJob = 9,
    kEOJNotify = 10,
    kCancel = 11,
    kCancelNotify = 12,
};

// What a read gives back besides its count: kPumpEndOfJob when the
// connection has no more data, kPumpReadFailed when the read failed.
constexpr int kPumpEndOfJob = -1;
constexpr int kPumpReadFailed = -2;

// Reads up to length bytes into buffer; the count (0 or more), or one of
// the two codes above.  *endOfDocument is set non-zero when the read
// reached the end of a document.
using PumpRead = std::function<int(char* buffer, int length, int* endOfDocument)>;

// How the pumps of the protocols differ.
struct JobPumpProtocol {
    JobKind kind = JobTcpIp;
    bool firstReadFailureEnds = false; // a failed first read ends the job (else it counts as the end)
    bool readFailureCancels = false;   // a later failed read cancels the job (else it counts as the end)
    bool gather = false;               // short "%!PS-Adobe" first blocks are read on to 512 bytes
    bool gatherPastDocumentEnd = false; // the end of a document does not stop the gathering
    bool gatherStopsAtQuery = false;    // "Query" in the block stops it
    bool answersStatus = true;          // a status request is answered (else the job is refused)
    const char* zeroReadText = nullptr; // a read of nothing without the end of a document
    int zeroReadDelay = 0;              // ticks waited after it
    const char* receiveErrorText = "";
    // The pump ends the back channel itself: after the consumer's end of
    // job (or cancel) it sends the back channel EndOfJob (or Cancel) and
    // ends at its NotifyEndOfJob.  A Cancel once EndOfJob went to the
    // consumer changes nothing.
    bool endsBackChannel = false;
    // The job's data are on the controller's disk already, received whole
    // and acknowledged (an LPD job): its consumer is told so with NewJob.
    bool dataHeld = false;
};

// The AppleTalk, TCP (framed or LPD) and parallel-port forms.
JobPumpProtocol pumpAppleTalk();
JobPumpProtocol pumpTcp(bool framed);
JobPumpProtocol pumpParallel();
// NetWare queues: a job's file read from its server; a failed read ends the
// job before the consumer has it, or cancels it after.
JobPumpProtocol pumpNetWareQueue();
JobPumpProtocol pumpSpx();

// Whether a pump of the protocol reads on before it chooses the job's
// consumer, given the first count bytes of its job (a document ended with
// them when endOfDocument): a short first block that is, or may still
// become, "%!PS-Adobe" is gathered on.  Its choice needs no more bytes
// otherwise.
bool pumpGathersOn(const JobPumpProtocol& protocol, const char* block, int count, bool endOfDocument);

// What a receive with a connection check gives besides a message: the
// connection has ended (the pump then cancels the job unless EndOfJob went
// out), or the receive failed.
constexpr int kPumpConnectionEnded = -1;
constexpr int kPumpReceiveFailed = -2;
// Receives the pump's next message; its length or one of the codes above.
using PumpReceive = std::function<int(TaskMsg* message)>;

struct JobPump {
    JobPumpProtocol protocol;
    PumpRead read;
    // A protocol whose client sends its data in segments (the framed
    // connection): whether the last read ended one.  The query server takes
    // one request a segment: it is given each segment whole in one piece,
    // or, when a segment does not fit the block, its start marked cut (the
    // rest is read and dropped).  None: the protocol has no segments.
    std::function<bool()> segmentEnded;
    MsgQId ownQueue = 0;    // the job task's queue
    // The steps the pump posts itself, beside ownQueue (see OwnSteps): a
    // receive of its own takes its next message with steps.receive or
    // steps.take, never from ownQueue alone.
    OwnSteps steps;
    MsgQId backChannel = 0; // the job's back-channel task, 0 when none
    int queue = 0;          // the listener's queue argument
    std::function<void()> afterJob; // run once the consumer has been freed (closes the connection)
    PumpReceive receive;            // none: waits on ownQueue (and steps) for ever
    // Told of each message received, with the state it finds the pump in,
    // before the message is handled (a trace of the commands).
    std::function<void(PumpState state, std::int32_t command)> received;
    // Told of each message that no step of the pump's present state takes
    // (a notification it is not waiting for), which it passes over.
    std::function<void(PumpState state, std::int32_t command)> passedOver;
    // Run once the consumer has taken the job (its answer to NewJob), before
    // the job's first data go to it.
    std::function<void()> started;
    // Run once, when the job is found to need a consumer and before the
    // consumer is asked for, with the job's first data: the job's turn
    // among its queue's jobs.  A status request needs none and is answered
    // without it, nor does a request to the query server.
    std::function<void(const char* data, int length)> takeTurn;
    // Run when the consumer is lent to the job and told of it, or once the
    // job is found to need no turn (a status request, a request to the
    // query server): the jobs of the queue after it may go for theirs.
    // It may run more than once.
    std::function<void()> placed;

    // Filled while the pump runs; left as they were at its return.
    PumpState state = kNewJob;
    ConsumerType consumer = ConsumerUnknown;
    MsgQId consumerQueue = 0;
    BufferPool* consumerPool = nullptr;
    bool backChannelEnded = false; // the back channel answered the pump's EndOfJob or Cancel
};

// Runs the pump until the job ends: 0 when it ended through the consumer
// (normally or cancelled), -1 when it ended without one (a failed first
// read, an empty read, a refused request, an unknown service).
int HandleJob(JobPump& pump);

// The command that makes the pump enter a state.
std::int32_t pumpCommandFor(PumpState state);
// The names a trace gives commands ("<NONE>" for a value without one) and
// states.
const char* pumpCommandName(std::int32_t command);
const char* pumpStateName(PumpState state);
