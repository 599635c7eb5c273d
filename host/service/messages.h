// Task messages: how jobs travel between tasks.
//
// A message is four words {type, a, b, c} copied by value into a message
// queue.  Words a and b carry queue ids or addresses, word c a number.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/kernel.h"

struct TaskMsg {
    std::int32_t type = 0;
    std::uintptr_t a = 0;
    std::uintptr_t b = 0;
    std::int32_t c = 0;
};

// The length a message queue of task messages is created with.
constexpr int kTaskMsgLength = static_cast<int>(sizeof(TaskMsg));

enum TaskMsgType : std::int32_t {
    NewJob = 1,
    ReadData = 2,
    WriteData = 3,
    EndOfJob = 4,
    SendBreak = 5,
    Cancel = 6,
    NotifyNewJob = 128,
    NotifyEndOfJob = 129,
    NotifyCancel = 130,
};

// Who sent a NewJob: the high 16 bits of its word c.
enum JobKind : std::int32_t {
    JobAppleTalk = 1,
    JobTcpIp = 2,
    JobNetWare = 3,
    JobParallel = 4,
    JobPrintFile = 5, // built-in pages: never an end-of-job cover page
    JobDespooler = 6, // the low 16 bits are the queue manager's job number
};

// A NewJob's word c may also say that the job's data are on the
// controller's disk already, received whole and acknowledged to their
// client: the room for the copy its consumer makes of them was set aside
// then, and the consumer checks none.
constexpr std::uint32_t kJobWordHeld = 0x40000000u;
constexpr std::int32_t jobWord(JobKind kind, int number, bool held = false)
{
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(kind) << 16) | (static_cast<std::uint32_t>(number) & 0xFFFF) |
                                     (held ? kJobWordHeld : 0));
}
constexpr JobKind jobWordKind(std::int32_t c) { return static_cast<JobKind>((static_cast<std::uint32_t>(c) >> 16) & 0x3FFF); }
constexpr bool jobWordHeld(std::int32_t c) { return (static_cast<std::uint32_t>(c) & kJobWordHeld) != 0; }
constexpr int jobWordNumber(std::int32_t c) { return static_cast<int>(static_cast<std::uint32_t>(c) & 0xFFFF); }

inline std::uintptr_t msgWord(MsgQId q) { return static_cast<std::uintptr_t>(static_cast<std::uint32_t>(q)); }
inline MsgQId msgQueue(std::uintptr_t w) { return static_cast<MsgQId>(static_cast<std::uint32_t>(w)); }

// The senders.  Each returns 0 and waits without limit for room; a send that
// the platform refuses (a deleted or invalid queue) suspends the caller.
int S_TaskMsgNewJob(MsgQId queue, MsgQId notifyQueue, MsgQId backQueue, std::int32_t jobWord);
int S_TaskMsgReadData(MsgQId queue, void* buffer, std::int32_t length);
// ReadData of the start of a piece too long to be given whole (the rest
// was dropped): word a is kReadDataCut.
constexpr std::uintptr_t kReadDataCut = 1;
int S_TaskMsgReadDataCut(MsgQId queue, void* buffer, std::int32_t length);
int S_TaskMsgPushData(MsgQId queue, void* buffer, std::int32_t length); // urgent
// The text is a sysMalloc block that the receiver sysFrees.
int S_TaskMsgWriteData(MsgQId queue, char* text, std::int32_t length);  // no queue: nothing sent
int S_TaskMsgEndOfJob(MsgQId queue, MsgQId notifyQueue);
int S_TaskMsgSendBreak(MsgQId queue);
int S_TaskMsgCancel(MsgQId queue, MsgQId notifyQueue);
// An answer to a queue that no longer exists (its task ended) is dropped: ERROR.
int S_TaskMsgNotifyNewJob(MsgQId queue);
int S_TaskMsgNotifyEndOfJob(MsgQId queue);
int S_TaskMsgNotifyCancel(MsgQId queue);

// The steps a task posts itself on its own queue (a job's pump, the
// despooler's replay of a job, the print-file task), where other tasks send
// it their answers and cancels.  A step posted waits beside the queue,
// never in it: the task is the queue's only reader, so a step that waited
// for room in a queue the others have filled meanwhile (a cancel for each
// of many requests, say) would wait for good, and so would they.  What the
// others sent comes first, as it did when each step went into the queue
// behind their urgent messages; the steps come once the queue is empty, in
// the order they were posted.
class OwnSteps {
public:
    void post(std::int32_t type) { steps_.push_back(type); }
    // The next message at hand, without waiting: the queue's first, else the
    // first step posted.  False when there is neither.
    bool take(MsgQId queue, TaskMsg* m);
    // The next message, waiting at most `wait` ticks (msgQReceive's waits)
    // for one when none is at hand: its length, or ERROR as msgQReceive
    // gives it.
    int receive(MsgQId queue, TaskMsg* m, int wait);
    bool empty() const { return steps_.empty(); }

private:
    std::deque<std::int32_t> steps_;
};
