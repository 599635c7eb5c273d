// The real-time kernel of the board, as a layer over host threads.
//
// Only one task runs at a time, like the board's single processor: the most
// urgent ready task (lowest priority number) runs, tasks of equal priority
// take turns first come, first served.  Spawned tasks are contexts of their
// own (registers and stack) that one host thread, the processor's, switches
// between without the host's scheduler; the thread that starts the kernel
// is a task on its own thread.
// A running task gives the processor up only inside a kernel call that blocks
// or that readies a more urgent task, and while it waits on the host (see
// HostWait).  Time is counted in ticks, 100 a second; the ticks come from the
// host clock in the programs and from a clock that tests step by hand.
//
// Kernel objects (tasks, semaphores, message queues, watchdogs) are named by
// small integer ids that carry a generation, so a stale id is refused rather
// than followed.  0 is never a valid id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr int OK = 0;
constexpr int ERROR = -1;

constexpr int WAIT_FOREVER = -1;
constexpr int NO_WAIT = 0;

using TaskId = std::int32_t;
using SemId = std::int32_t;
using MsgQId = std::int32_t;
using WdogId = std::int32_t;

// Task options (accepted and remembered; the host has no use for them).
constexpr int VX_UNBREAKABLE = 0x0002; // never suspended or rebooted by the heap checks
constexpr int VX_FP_TASK = 0x0008;

// Semaphore and queue options: how waiters queue.
constexpr int SEM_Q_FIFO = 0x0;
constexpr int SEM_Q_PRIORITY = 0x1;
constexpr int MSG_Q_FIFO = 0x0;
constexpr int MSG_Q_PRIORITY = 0x1;

enum SemBState { SEM_EMPTY = 0, SEM_FULL = 1 };

constexpr int MSG_PRI_NORMAL = 0;
constexpr int MSG_PRI_URGENT = 1;

// Error numbers the kernel leaves in the task's error number.
constexpr int S_objLib_OBJ_ID_ERROR = 0x3d0001;
constexpr int S_objLib_OBJ_UNAVAILABLE = 0x3d0002;
constexpr int S_objLib_OBJ_DELETED = 0x3d0003;
constexpr int S_objLib_OBJ_TIMEOUT = 0x3d0004;
constexpr int S_semLib_INVALID_OPERATION = 0x160068;
constexpr int S_msgQLib_INVALID_MSG_LENGTH = 0x410001;
constexpr int S_taskLib_ILLEGAL_PRIORITY = 0x30065;
constexpr int S_taskLib_NAME_NOT_FOUND = 0x30067;

constexpr int kTicksPerSecond = 100;

// ---- Kernel set-up -------------------------------------------------------

enum class ClockMode {
    Host,     // a host thread announces a tick every 10 ms
    Virtual,  // ticks come only from kernelClockStep (tests)
};

// Starts the kernel afresh.  Tasks left over from an earlier start never run
// again.  Then the calling host thread becomes the root task, running.
void kernelInit(ClockMode mode, const char* rootName = "tRoot", int rootPriority = 100);

// The seeded schedule, a test mode (0, the default, is off): from the next
// kernelInit on, the seed draws when interrupts come between the tasks'
// steps (their kernel calls), as far as the board allows; tasks of one
// priority still take their turns first come, first served, and a less
// urgent task never runs while a more urgent one is ready, so a seed makes
// only orders the board can make.  It draws:
//  - where a tick a task announces (kernelClockStep) comes: the task gives
//    way to the ready tasks of its priority and the tick comes between two
//    of their steps, or when its turn comes again;
//  - whether the tick ends the time slice of the task it comes to, which
//    then goes behind its equals (the board's round robin), ticks from a
//    host thread too;
//  - where the end of a host wait (HostWait) or of a disk call
//    (kernelDeviceWait), the device's interrupt, comes: after a drawn
//    number of the running tasks' steps, mostly before the next tick, now
//    and then after one (after two for a host wait); at once when no task
//    is ready.
// A scenario run under many seeds so meets the orders of events a busy
// board meets now and then, and a seed that fails repeats its order as far
// as the tasks' host waits and the host clock allow.
void kernelSetScheduleSeed(std::uint64_t seed);
std::uint64_t kernelScheduleSeed();

// The calling thread (a task) stops being one: it gives up the processor and
// leaves the kernel; other ready tasks go on.  Used by programs and tests
// that end.
void kernelLeave();

// Advances the virtual clock by n ticks, one tick announcement at a time.
// Called by a task, it is a kernel call: a more urgent task readied by the
// ticks runs before this returns.  Each tick waits until no device work
// (DeviceWork) is under way: on the virtual clock that work takes no time.
void kernelClockStep(int n);

// The fatal hook: a task that cannot go on ("suspend the task") reports here
// first.  The default prints the reason on the console.
using FatalHook = std::function<void(TaskId task, const std::string& reason)>;
void kernelSetFatalHook(FatalHook hook);

// Reports a fatal condition of the calling task through the hook, then
// suspends the task.  Nothing resumes it unless someone calls taskResume.
void kernelFatal(const std::string& reason);

// The exception hook: a task whose body ends in an uncaught exception (the
// host's form of a processor exception in a task) runs it with the reason,
// before the fatal hook reports and the task is suspended.  None unless set;
// kept across kernelInit.
using ExceptionHook = std::function<void(TaskId task, const std::string& reason)>;
void kernelSetExceptionHook(ExceptionHook hook);

// Whether the calling host thread is a task of the kernel.
bool kernelInTask();

// The report of every task: its id, name, priority and state (running,
// ready, pended, delayed, suspended, waiting on the host), the semaphore
// or message queue it waits on (its id and kind, taking, receiving or
// sending, the queue's count and capacity), then the queues that hold
// messages no task is receiving.  It takes the kernel's lock only if it is
// free (else it says so): a debugger may call kernelTaskReport on a stopped
// program, which prints the report on stderr.
std::string kernelTaskReportText();
extern "C" void kernelTaskReport();

// ---- Tasks ---------------------------------------------------------------

using TaskBody = std::function<void()>;

TaskId taskSpawn(const char* name, int priority, int options, int stackSize, TaskBody body);

template <typename F, typename... Args>
TaskId taskSpawn(const char* name, int priority, int options, int stackSize, F&& entry, Args... args)
{
    return taskSpawn(name, priority, options, stackSize,
                     TaskBody([entry, args...]() mutable { entry(args...); }));
}

int taskDelete(TaskId tid);  // 0 means the caller
int taskSuspend(TaskId tid); // 0 means the caller
int taskResume(TaskId tid);
int taskDelay(int ticks);    // 0 gives way to ready tasks of the same priority
TaskId taskIdSelf();         // 0 outside a task
int taskIdVerify(TaskId tid);
int taskPrioritySet(TaskId tid, int priority);
int taskPriorityGet(TaskId tid, int* priority);
int taskOptionsGet(TaskId tid, int* options); // 0 means the caller
const char* taskName(TaskId tid);
TaskId taskNameToId(const char* name);
bool taskIsSuspended(TaskId tid);
bool taskIsReady(TaskId tid);
int taskLock();
int taskUnlock();

// Task variables: a global word whose value is the running task's own.
int taskVarAdd(TaskId tid, std::intptr_t* variable);
int taskVarDelete(TaskId tid, std::intptr_t* variable);
std::intptr_t taskVarGet(TaskId tid, std::intptr_t* variable); // ERROR when missing
int taskVarSet(TaskId tid, std::intptr_t* variable, std::intptr_t value);

// The calling task's error number.
int errnoGet();
void errnoSet(int value);

// ---- Semaphores ----------------------------------------------------------

SemId semBCreate(int options, SemBState initial);
SemId semMCreate(int options);
SemId semCCreate(int options, int initialCount);
int semTake(SemId sem, int timeout);
int semGive(SemId sem);
int semDelete(SemId sem);

// ---- Message queues ------------------------------------------------------

MsgQId msgQCreate(int maxMsgs, int maxMsgLength, int options);
int msgQDelete(MsgQId q);
int msgQSend(MsgQId q, const void* buffer, unsigned length, int timeout, int priority);
int msgQReceive(MsgQId q, void* buffer, unsigned maxLength, int timeout); // length or ERROR
int msgQNumMsgs(MsgQId q);

// ---- Watchdogs, ticks and interrupts --------------------------------------

using WdogRoutine = std::function<void()>;
WdogId wdCreate();
int wdStart(WdogId wd, int delay, WdogRoutine routine);
int wdCancel(WdogId wd);
int wdDelete(WdogId wd);

std::uint32_t tickGet();
int sysClkRateGet();

// The tick routine that the board's clock interrupt calls: counts the tick,
// times out waits and delays, runs expired watchdog routines.
void tickAnnounce();

// Ticks that may pass with nothing for the kernel to do: 0 while a task
// holds the processor or is ready to, else the ticks before the first
// time-out or watchdog falls due (less one: that tick is needed), or -1
// when nothing is timed.  While the kernel rests so, the board's clock may
// rest too; the wake hook (one, called under no kernel lock of the caller's
// but possibly from any thread) tells it when a task gets the processor
// again or a watchdog is started.
long long kernelRestTicks();
void kernelSetWakeHook(std::function<void()> hook);

// Interrupt lock: while held, no tick or other interrupt routine runs, and
// the task holding it keeps the processor: a more urgent task that a kernel
// call readies meanwhile runs at the outermost intUnlock.  A task that blocks
// with the lock held lets it go until it runs again, as its interrupt mask
// goes with it on the board.
int intLock();
void intUnlock(int key);

// Runs a routine as an interrupt would: under the interrupt lock, from any
// thread.  Tasks readied by it run at the next kernel call of the running
// task, or at once when no task is running.
void intRun(const std::function<void()>& routine);

// ---- Work of simulated devices ---------------------------------------------

// A simulated device that does its work on a host thread of its own, beside
// the board's processor (the copier expanding a separation while the video
// task waits for it), holds one of these from the moment the work is asked
// for (in the register access that starts it, so that no tick can come
// between) until the work is done and its interrupt served.  The virtual
// clock stands still meanwhile and the work counts among the tasks waiting
// on the host (kernelHostWaits.h), so a test's ticks do not depend on how
// fast the host does it; on the host clock the work takes the host's time,
// as the device's takes its own.  Movable, so the work can carry it.
class DeviceWork {
public:
    DeviceWork();
    ~DeviceWork() { done(); }
    DeviceWork(DeviceWork&& o) noexcept : active_(o.active_) { o.active_ = false; }
    DeviceWork(const DeviceWork&) = delete;
    DeviceWork& operator=(const DeviceWork&) = delete;
    DeviceWork& operator=(DeviceWork&&) = delete;
    void done(); // the work ended (at most once; the destructor does it otherwise)

private:
    bool active_ = true;
};

// The end of a task's device call that the host does at once (a disk
// transfer), which the board's caller waits for until the device's
// interrupt.  Without a seed the caller gives way to the ready tasks of its
// priority (as taskDelay(0) does); under a seed it waits for the interrupt,
// which comes at a drawn step of the tasks that run meanwhile, of any
// priority, or at once when none is ready.  Outside a task it does nothing.
void kernelDeviceWait();

// ---- Waiting on the host --------------------------------------------------

// While one of these lives, the calling task waits on the host (a socket, a
// pipe): it does not hold the processor, and other tasks run.  When it ends
// the task is ready again and goes on once it is the most urgent.  A
// spawned task spends the wait on a host thread of its own and comes back
// to the processor's after it: what the C library leaves per thread (errno)
// of a call made in the wait is to be read in the wait.  The task variables
// hold the values of the task that has the processor meanwhile, so the
// wait makes host calls only, not the task's own work.
class HostWait {
public:
    HostWait();
    ~HostWait();
    HostWait(const HostWait&) = delete;
    HostWait& operator=(const HostWait&) = delete;

private:
    bool active_;
    int intHeld_ = 0; // interrupt lock levels let go meanwhile
};
