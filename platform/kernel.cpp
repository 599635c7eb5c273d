// One processor: see kernel.h.
//
// All kernel state lives under one mutex.  The task that gives the
// processor up names the next one (`running`).  Spawned tasks are contexts
// on the processor's host thread: the one that leaves switches straight to
// the next, the mutex held across the switch and let go by the context that
// goes on, so a hand-over between them costs the host nothing.  A task on a
// thread of its own (the one that started the kernel) waits on a hand-over
// flag, which the task that names it gives once it lets the mutex go; the
// processor's thread, between its tasks, waits on one of its own.
#include "platform/kernel.h"
#include "platform/fiber.h"
#include "platform/kernelHostWaits.h"
#include "platform/kernelRest.h"
#include "platform/kernelFatalNotice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

struct Tcb;

// How many threads may wait for the processor spinning rather than asleep:
// half the host's processors this program may use, less the one the
// running task needs (at least two; none below four processors).  A task
// that hands the processor on gets it back within tens of microseconds
// when a job's blocks go through a chain of tasks; asleep, each hand-over
// costs the host a thread wake-up worth as much again, and a big job
// moves at a third of the speed.  On a host without processors to spare,
// spinners would only hold back the task that runs, so there are none.
int spinnersAllowed()
{
    static const int allowed = [] {
        cpu_set_t set;
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return cpus >= 4 ? std::max(2, cpus / 2 - 1) : 0;
    }();
    return allowed;
}
std::atomic<int> spinners{0};
constexpr auto kSpinLimit = std::chrono::microseconds(50);

// What a task's thread waits on while another holds the processor: given
// (1), not given (0), or not given with the thread asleep on its semaphore
// (-1).  Gives collapse: the waiter looks at whether it holds the
// processor each time it wakes.
class HandOver {
public:
    void give()
    {
        if (state_.exchange(1, std::memory_order_acq_rel) == -1)
            asleep_.release();
    }
    void take()
    {
        if (taken() || spinTake())
            return;
        int expected = 0;
        if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
            state_.store(0, std::memory_order_relaxed); // given meanwhile
            return;
        }
        asleep_.acquire();
        state_.store(0, std::memory_order_relaxed);
    }

private:
    bool taken()
    {
        int expected = 1;
        return state_.compare_exchange_strong(expected, 0, std::memory_order_acquire);
    }
    bool spinTake()
    {
        if (spinners.fetch_add(1, std::memory_order_relaxed) >= spinnersAllowed()) {
            spinners.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        bool got = false;
        auto until = std::chrono::steady_clock::now() + kSpinLimit;
        for (unsigned i = 1; !got; ++i) {
            if (state_.load(std::memory_order_relaxed) == 1)
                got = taken();
            else if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
                break;
            else
                pause();
        }
        spinners.fetch_sub(1, std::memory_order_relaxed);
        return got;
    }
    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<int> state_{0};
    std::binary_semaphore asleep_{0};
};

enum class WaitResult { None, Given, TimedOut, Deleted };

// How a task (or a host thread) holds the interrupt lock: its nesting, a
// switch of the processor put off until the outermost intUnlock (and whether
// it was a yield to tasks of the same priority), and whether it let the lock
// go while away from the processor.
struct IntState {
    int depth = 0;
    bool switchDeferred = false;
    bool yieldDeferred = false;
    bool away = false;
};

struct Processor;

// The stack of a spawned task: the host's, not the board's size (the
// board's code asks for its own sizes, which host code far outgrows).
constexpr std::size_t kTaskStackBytes = std::size_t(4) << 20;

// A queue of waiting tasks, first in first out or by priority.
struct WaitQueue {
    bool byPriority = false;
    std::deque<Tcb*> tasks;
    void put(Tcb* t);
    Tcb* take();
    void remove(Tcb* t) { tasks.erase(std::remove(tasks.begin(), tasks.end(), t), tasks.end()); }
    bool empty() const { return tasks.empty(); }
};

struct Tcb {
    TaskId id = 0;
    std::string name;
    int priority = 0;
    int options = 0;
    bool started = false;   // its thread has reached the kernel
    bool pended = false;    // blocked on an object or a delay
    bool suspended = false;
    bool deleted = false;
    bool hostWait = false;
    int lockCount = 0;      // taskLock nesting
    std::function<void()> fatalNotice; // run by kernelFatal before the suspension
    std::int64_t readySeq = 0;
    // Under a seed: its device call ended (a host wait, a disk call), and
    // the device's interrupt, which readies it, comes after this many more
    // steps of the tasks that run meanwhile, and after this many more ticks
    // (0: before the next tick comes).
    bool endPending = false;
    int endSteps = 0;
    int endTicks = 0;
    std::uint64_t wakeTick = 0; // 0: no time-out
    WaitQueue* waitingOn = nullptr;
    WaitResult waitResult = WaitResult::None;
    int errnoValue = 0;
    std::vector<std::pair<std::intptr_t*, std::intptr_t>> vars;
    // Of a task on its own host thread: given when the task is given the
    // processor; a give for a turn the task lost before it ran is taken
    // and waited on again.  The thread's own (threadHandOver), so that a
    // give that comes late, after a new start of the kernel freed this
    // record, finds it there.
    HandOver* wake = nullptr;
    TaskBody body;
    // The interrupt lock as this task holds it.
    IntState ints;
    // A task of its own context on the processor's host thread (every
    // spawned task; the thread that starts the kernel is a task on its own
    // thread).
    bool fiber = false;
    Processor* proc = nullptr;
    fiber::Context ctx;
};

void WaitQueue::put(Tcb* t)
{
    if (!byPriority) {
        tasks.push_back(t);
        return;
    }
    auto it = std::find_if(tasks.begin(), tasks.end(), [t](Tcb* o) { return o->priority > t->priority; });
    tasks.insert(it, t);
}

Tcb* WaitQueue::take()
{
    if (tasks.empty())
        return nullptr;
    Tcb* t = tasks.front();
    tasks.pop_front();
    return t;
}

struct Sem {
    enum Kind { Binary, Mutex, Counting } kind = Binary;
    int count = 0;
    Tcb* owner = nullptr;
    int recursion = 0;
    WaitQueue waiters;
};

struct MsgQ {
    int maxMsgs = 0;
    unsigned maxLength = 0;
    std::deque<std::vector<unsigned char>> msgs;
    WaitQueue receivers;
    WaitQueue senders;
};

struct Wdog {
    bool armed = false;
    std::uint64_t expiry = 0;
    WdogRoutine routine;
};

// Objects by id: the low 16 bits index a slot, the bits above count the
// slot's generations, so an id outlives its object only as a refusal, the
// ids of an earlier start of the kernel too.
template <typename T>
class Table {
public:
    std::int32_t add(std::shared_ptr<T> obj)
    {
        std::size_t i = 0;
        while (i < slots_.size() && slots_[i].obj)
            ++i;
        if (i == slots_.size()) {
            if (i >= 0xFFFF)
                return 0;
            slots_.push_back({});
        }
        Slot& s = slots_[i];
        s.gen = (s.gen + 1) & 0x7FFF;
        if (s.gen == 0)
            s.gen = 1;
        s.obj = std::move(obj);
        return static_cast<std::int32_t>((s.gen << 16) | (i + 1));
    }
    T* find(std::int32_t id) const
    {
        if (id <= 0)
            return nullptr;
        std::size_t i = (static_cast<std::uint32_t>(id) & 0xFFFF);
        std::uint32_t gen = static_cast<std::uint32_t>(id) >> 16;
        if (i == 0 || i > slots_.size())
            return nullptr;
        const Slot& s = slots_[i - 1];
        return (s.obj && s.gen == gen) ? s.obj.get() : nullptr;
    }
    std::shared_ptr<T> remove(std::int32_t id)
    {
        if (!find(id))
            return nullptr;
        return std::move(slots_[(static_cast<std::uint32_t>(id) & 0xFFFF) - 1].obj);
    }
    template <typename F>
    void forEach(F f) const
    {
        for (const Slot& s : slots_)
            if (s.obj)
                f(s.obj.get());
    }
    // With each object's id.
    template <typename F>
    void forEachWithId(F f) const
    {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].obj)
                f(static_cast<std::int32_t>((slots_[i].gen << 16) | (i + 1)), slots_[i].obj.get());
    }
    // Drops every object.  The slots keep their generations: an id kept
    // from an earlier start is refused, not taken for what the new start
    // makes in its slot.
    void clear()
    {
        for (Slot& s : slots_)
            s.obj.reset();
    }

private:
    struct Slot {
        std::uint32_t gen = 0;
        std::shared_ptr<T> obj;
    };
    std::vector<Slot> slots_;
};

// The board's processor as far as spawned tasks go: a host thread that
// runs their contexts one at a time, handing over from one to the next
// without the host's scheduler.  One per start of the kernel; one that a
// task of an earlier start still holds ends once that task lets it go.
struct Processor {
    std::uint64_t epoch = 0;
    HandOver wake;         // given when a task of this processor is to run
    fiber::Context base;   // the thread's own context, between tasks
    std::vector<std::shared_ptr<Tcb>> tasks; // every task made here, until it ends
    std::vector<std::shared_ptr<Tcb>> ended; // whose stacks are to be freed
};

struct Kernel {
    std::mutex m;
    // The interrupt lock.  A task holds it as the processor's state: while
    // it is held the holder keeps the processor (a task it readies runs at
    // the unlock), and a holder that blocks lets it go until it runs again.
    std::recursive_mutex intMutex;
    ClockMode clock = ClockMode::Virtual;
    std::uint64_t ticks = 0;
    std::int64_t tailSeq = 0;
    std::int64_t headSeq = 0;
    std::uint64_t epoch = 0; // counts kernelInit calls
    Tcb* running = nullptr;
    Tcb* wakePending = nullptr; // given the processor, to be woken at the unlock
    Processor* proc = nullptr;  // of this start, once a task was spawned
    Table<Tcb> tasks;
    Table<Sem> sems;
    Table<MsgQ> queues;
    Table<Wdog> wdogs;
    FatalHook fatalHook;
    ExceptionHook exceptionHook;
    std::function<void()> wakeHook;
    std::thread clockThread;
    std::atomic<bool> clockStop{false};
    // The seeded schedule (a test mode; 0 is off): the seed asked for, and
    // the state of the draws of this start, made from it at kernelInit.
    std::uint64_t seed = 0;
    std::uint64_t draws = 0;
    // Under a seed: the task whose tick (kernelClockStep) is still to come,
    // the steps of the others before it comes, and the task it came to
    // between two of its steps; and whether the time slice of the task
    // running at the last tick ended with it.
    Tcb* tickStepper = nullptr;
    int tickSteps = 0;
    TaskId tickInterrupted = 0;
    bool sliceEnded = false;
};

// The kernel is never destroyed: threads of tasks that were deleted while
// blocked stay parked on it until the process ends.
Kernel& K()
{
    static Kernel* k = new Kernel;
    return *k;
}

// The task the calling host thread runs, if any.  A task's context may
// leave one host thread and go on on another (see HostWait), so code that
// may have switched looks these up afresh through calls the compiler keeps.
thread_local Tcb* tlsSelf = nullptr;
// The hand-over flag of the calling host thread as a task of its own
// (kernelInit's root): made at its first start and never freed, as the
// processor's thread of an earlier start may still give it.
HandOver& threadHandOver()
{
    thread_local HandOver* flag = new HandOver;
    return *flag;
}
thread_local std::shared_ptr<Tcb> tlsSelfHold;
thread_local int tlsErrno = 0;
thread_local IntState tlsInts; // of a host thread that is no task

__attribute__((noinline)) Tcb* curTask() { return tlsSelf; }
__attribute__((noinline)) void setCurTask(Tcb* t) { tlsSelf = t; }
__attribute__((noinline)) IntState& ints()
{
    Tcb* t = tlsSelf;
    return t ? t->ints : tlsInts;
}

// The kernel mutex, held while kernel state changes.  Letting it go wakes
// the task that was given the processor meanwhile.
class Lock {
public:
    explicit Lock(std::mutex& m) : lk_(m) {}
    // The mutex as held already: by the context that switched to this one.
    Lock(std::mutex& m, std::adopt_lock_t) : lk_(m, std::adopt_lock) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock()
    {
        if (lk_.owns_lock())
            unlock();
    }
    void lock() { lk_.lock(); }
    void unlock()
    {
        // Its flag is found before the mutex goes: a task of the
        // processor's may run and end at once (its record goes, the
        // processor stays); a task on its own thread waits on its own.
        Tcb* woken = K().wakePending;
        K().wakePending = nullptr;
        HandOver* flag = woken ? (woken->fiber ? &woken->proc->wake : woken->wake) : nullptr;
        lk_.unlock();
        if (flag)
            flag->give();
    }

private:
    std::unique_lock<std::mutex> lk_;
};

bool eligible(const Tcb* t)
{
    return t->started && !t->pended && !t->suspended && !t->deleted && !t->hostWait && !t->endPending;
}

// The next draw of the seeded schedule (splitmix64: the same seed gives
// the same draws, one start after another).
std::uint64_t draw()
{
    std::uint64_t z = (K().draws += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool seeded() { return K().seed != 0; }

// The most urgent eligible task; among equals the one ready longest, under
// any seed too: the board's tasks of one priority take their turns first
// come, first served, and a seed makes only orders the board can make (it
// draws when interrupts come, below).
Tcb* pickBest()
{
    Tcb* best = nullptr;
    K().tasks.forEach([&](Tcb* t) {
        if (eligible(t) && (!best || t->priority < best->priority ||
                            (t->priority == best->priority && t->readySeq < best->readySeq)))
            best = t;
    });
    return best;
}

void makeReady(Tcb* t) { t->readySeq = ++K().tailSeq; }

// Under a seed, the steps of the running tasks (their kernel calls) that
// pass before an interrupt comes: none for half of them, else one to
// three, or now and then up to 31.
int drawSteps()
{
    std::uint64_t r = draw();
    switch (r % 4) {
    case 2: return 1 + static_cast<int>((r >> 2) % 3);
    case 3: return 1 + static_cast<int>((r >> 2) % 31);
    default: return 0;
    }
}

// Under a seed, how many ticks come before a device's interrupt that ends
// a call: mostly none, as a disk's transfer takes less than a tick; now
// and then one, or, for a wait on the host (a peer, a pipe, the copier,
// which take what they take), two.
int drawTicks(bool host)
{
    std::uint64_t r = draw() % 32;
    return r < 30 ? 0 : host && r == 31 ? 2 : 1;
}

// Holds back the interrupt that readies `t`, whose device call ended,
// under a seed; false when it comes at once (the draws say so).
bool holdEnd(Tcb* t, bool host)
{
    int steps = drawSteps();
    int ticks = drawTicks(host);
    if (!steps && !ticks)
        return false;
    t->endPending = true;
    t->endSteps = steps;
    t->endTicks = ticks;
    return true;
}

// Under a seed, whether the time slice of the task running at a tick ends
// with it, so that it goes behind the ready tasks of its priority (the
// board's round robin; how much of its slice a task has used is the
// host's speed, not the board's): one tick in four.
bool drawSliceEnd() { return draw() % 4 == 0; }

// Under a seed, a step of the running task `stepping` (or none: the
// processor goes idle): the interrupts of devices whose calls have ended
// count it, and those due ready their tasks; all of them when `all`.
void stepEnds(const Tcb* stepping, bool all)
{
    K().tasks.forEach([&](Tcb* t) {
        if (t->endPending && t != stepping && (all || (--t->endSteps <= 0 && t->endTicks == 0))) {
            t->endPending = false;
            makeReady(t);
        }
    });
}

// Under a seed, a tick comes: the interrupts held back to come before it
// come first, and the others have a tick less to wait.
void tickEnds()
{
    K().tasks.forEach([&](Tcb* t) {
        if (t->endPending && t->endTicks-- == 0) {
            t->endPending = false;
            makeReady(t);
        }
    });
}

// A task that leaves the kernel for good: a tick it announced and has not
// served yet no longer waits for it.
void forgetStepper(const Tcb* t)
{
    if (K().tickStepper == t)
        K().tickStepper = nullptr;
}

// The task to give the processor to; under a seed, when none is ready, the
// interrupts still to come come now: an idle processor takes them at once.
Tcb* pickNext()
{
    Tcb* best = pickBest();
    if (!best && seeded()) {
        stepEnds(nullptr, true);
        best = pickBest();
    }
    return best;
}

void swapVars(Tcb* t)
{
    for (auto& v : t->vars)
        std::swap(*v.first, v.second);
}

void switchTo(Tcb* next)
{
    Kernel& k = K();
    if (k.running == next)
        return;
    if (!k.running && next && k.wakeHook)
        k.wakeHook(); // the processor leaves its rest
    if (k.running)
        swapVars(k.running);
    k.running = next;
    if (next) {
        swapVars(next);
        k.wakePending = next;
    }
}

// A task that leaves the processor (blocks, is deleted or suspended, waits
// on the host) while it holds the interrupt lock lets the lock go, as its
// interrupt mask goes with its context on the board; it takes the lock
// again once it runs again.  Returns how many levels it let go.
int releaseIntLock()
{
    if (ints().away || ints().depth == 0)
        return 0;
    for (int i = 0; i < ints().depth; ++i)
        K().intMutex.unlock();
    ints().away = true;
    return ints().depth;
}

void retakeIntLock(int held)
{
    if (held == 0)
        return;
    for (int i = 0; i < held; ++i)
        K().intMutex.lock();
    ints().away = false;
}

// Switches the processor's host thread from the calling task's context
// (running on it, the kernel's mutex held) to the task that now holds the
// processor, when it is one of the processor's, else to the thread's own
// context, which waits for one.  Returns once the task is switched back to,
// on the processor's thread, with the mutex held.
void leaveProcessor(Tcb* self)
{
    Kernel& k = K();
    Processor* p = self->proc;
    Tcb* next = k.running;
    if (next && next != self && next->fiber && next->proc == p) {
        if (k.wakePending == next)
            k.wakePending = nullptr;
        setCurTask(next);
        fiber::switchTo(self->ctx, next->ctx);
    } else {
        setCurTask(nullptr);
        fiber::switchTo(self->ctx, p->base);
    }
}

// The calling task waits until it holds the processor again.  A task deleted
// meanwhile never gets it back: its thread (or its context) stays parked
// here.
void waitForProcessor(Lock& lk, Tcb* self)
{
    if (K().running == self)
        return;
    int held = releaseIntLock();
    for (;;) {
        while (K().running != self) {
            if (self->fiber) {
                leaveProcessor(self);
                continue;
            }
            lk.unlock();
            self->wake->take();
            lk.lock();
        }
        if (!held)
            return;
        // The interrupt lock is taken before the kernel's mutex, as an
        // interrupt routine takes them; it is held only by a thread at
        // work, which lets it go without needing the processor.
        lk.unlock();
        retakeIntLock(held);
        lk.lock();
        if (K().running == self)
            return;
        releaseIntLock(); // taken away meanwhile (deleted by a task on the host)
    }
}

// The scheduling point of every kernel call.  `yield` lets a ready task of
// the caller's own priority go first.
// Depth of interrupt routines run by intRun on this thread: a task that runs
// one (a test stepping the board) must not be switched away inside it.
thread_local int intRunDepth = 0;

// Under a seed, the interrupts that come at a step of the running task
// `self` (with interrupts unlocked): device calls' ends, and the tick a
// task announced, if it is due here.  Such a tick is served by the task that
// announced it, which `self` gives the processor to, keeping its own turn
// first among its equals; it goes on with its step once it has it back.
void interruptsAtStep(Lock& lk, Tcb* self)
{
    Kernel& k = K();
    stepEnds(self, false);
    if (!k.tickStepper || k.tickStepper == self || !eligible(k.tickStepper) || !eligible(self) ||
        self->lockCount > 0 || --k.tickSteps > 0)
        return;
    Tcb* stepper = k.tickStepper;
    k.tickStepper = nullptr;
    k.tickInterrupted = self->id;
    self->readySeq = --k.headSeq;
    switchTo(stepper);
    waitForProcessor(lk, self);
}

void schedule(Lock& lk, bool yield = false)
{
    Kernel& k = K();
    Tcb* self = curTask();
    if (intRunDepth > 0)
        return; // intRun schedules once the routine is done
    if (self && k.running == self) {
        if (seeded() && ints().depth == 0) {
            interruptsAtStep(lk, self);
            // The tick before this step ended its time slice: it goes
            // behind its equals, once it may (a task that blocks here
            // gives the processor up anyway).
            if (k.sliceEnded && !(eligible(self) && self->lockCount > 0)) {
                yield = yield || eligible(self);
                k.sliceEnded = false;
            }
        }
        if (eligible(self)) {
            if (self->lockCount > 0)
                return;
            if (yield)
                makeReady(self);
            Tcb* best = pickBest();
            if (best == self || !best)
                return;
            if (!yield && best->priority >= self->priority)
                return;
            if (ints().depth > 0) {
                // No switch with the interrupt lock held: the task readied
                // runs at the unlock.
                if (yield)
                    self->readySeq = --k.headSeq; // keeps its turn until then
                ints().switchDeferred = true;
                ints().yieldDeferred = ints().yieldDeferred || yield;
                return;
            }
            if (!yield)
                self->readySeq = --k.headSeq; // a preempted task goes first among its equals
            switchTo(best);
        } else {
            switchTo(pickNext());
        }
        waitForProcessor(lk, self);
        return;
    }
    // An interrupt routine or a host thread hands the processor out only
    // when it is idle.  A task that does not hold the processor (it is just
    // starting, or back from the host, or was deleted under its feet) waits
    // until it is given the processor, which a deleted task never is.
    if (!k.running)
        switchTo(pickNext());
    if (self && !self->hostWait)
        waitForProcessor(lk, self);
}

Tcb* selfOrNull() { return curTask(); }

void setErrno(int e)
{
    if (curTask())
        curTask()->errnoValue = e;
    else
        tlsErrno = e;
}

// The task named by `tid` (0: the caller), or null with the error number set.
Tcb* findTask(TaskId tid, bool zeroIsSelf = true)
{
    Tcb* t = (tid == 0 && zeroIsSelf) ? curTask() : K().tasks.find(tid);
    if (!t)
        setErrno(S_objLib_OBJ_ID_ERROR);
    return t;
}

// Blocks the running task on `q` (may be null: a plain delay) until woken or
// until `timeout` ticks pass.
WaitResult pend(Lock& lk, WaitQueue* q, int timeout)
{
    Kernel& k = K();
    Tcb* self = curTask();
    self->pended = true;
    self->waitingOn = q;
    self->waitResult = WaitResult::None;
    self->wakeTick = timeout == WAIT_FOREVER ? 0 : k.ticks + static_cast<std::uint64_t>(timeout);
    if (q)
        q->put(self);
    schedule(lk);
    return self->waitResult;
}

void wake(Tcb* t, WaitResult r)
{
    if (t->waitingOn)
        t->waitingOn->remove(t);
    t->waitingOn = nullptr;
    t->pended = false;
    t->wakeTick = 0;
    t->waitResult = r;
    makeReady(t);
}

void wakeAll(WaitQueue& q, WaitResult r)
{
    while (Tcb* t = q.take()) {
        t->waitingOn = nullptr;
        wake(t, r);
    }
}

void defaultFatal(TaskId tid, const std::string& reason)
{
    std::fprintf(stderr, "task 0x%x (%s) suspended: %s\n", static_cast<unsigned>(tid),
                 tid ? taskName(tid) : "-", reason.c_str());
    std::fflush(stderr);
}

// A task's exception: the exception hook (which may restart the controller),
// then the report and the suspension.
void taskException(const std::string& reason)
{
    ExceptionHook hook;
    {
        Lock lk(K().m);
        hook = K().exceptionHook;
    }
    if (hook)
        hook(taskIdSelf(), reason);
    kernelFatal(reason);
}

// All processors ever made: a task parked for good on one (deleted while it
// waited, or left over from an earlier start) keeps its stack and what it
// holds, as a parked thread would.
std::vector<Processor*>& processors()
{
    static auto* all = new std::vector<Processor*>;
    return *all;
}

// The processor's thread between tasks: it switches to the task that holds
// the processor whenever that is one of its own, and waits otherwise.
void processorMain(Processor* p)
{
    Kernel& k = K();
    Lock lk(k.m);
    for (;;) {
        for (auto& t : p->ended)
            fiber::release(t->ctx);
        p->ended.clear();
        if (k.proc != p)
            break; // the kernel was started afresh
        Tcb* r = k.running;
        if (r && r->fiber && r->proc == p) {
            if (k.wakePending == r)
                k.wakePending = nullptr;
            setCurTask(r);
            fiber::switchTo(p->base, r->ctx);
            setCurTask(nullptr);
            continue;
        }
        lk.unlock();
        p->wake.take();
        lk.lock();
    }
}

// The processor of this start of the kernel (under the kernel's mutex),
// made with the first task spawned; null when the host has no thread for
// it.
Processor* processor()
{
    Kernel& k = K();
    if (!k.proc) {
        auto* p = new Processor;
        p->epoch = k.epoch;
        try {
            std::thread(processorMain, p).detach();
        } catch (const std::system_error&) {
            delete p;
            return nullptr;
        }
        processors().push_back(p);
        k.proc = p;
    }
    return k.proc;
}

// A spawned task's context starts here, on the processor's thread, given
// the processor, with the kernel's mutex held by the switch to it.
void taskEntry(void* arg)
{
    Tcb* self = static_cast<Tcb*>(arg);
    fiber::started(self->ctx);
    Kernel& k = K();
    Processor* p = self->proc;
    {
        Lock lk(k.m, std::adopt_lock);
    }
    try {
        self->body();
    } catch (const std::exception& e) {
        taskException(std::string("uncaught exception: ") + e.what());
    } catch (...) {
        taskException("uncaught exception");
    }
    Lock lk(k.m);
    if (k.proc == p && !self->deleted) {
        self->deleted = true;
        forgetStepper(self);
        k.tasks.remove(self->id);
        if (k.running == self)
            switchTo(pickNext());
    }
    // Nothing runs this context again: the processor's thread frees its
    // stack once it is off it.
    auto it = std::find_if(p->tasks.begin(), p->tasks.end(), [self](const auto& t) { return t.get() == self; });
    if (it != p->tasks.end()) {
        p->ended.push_back(std::move(*it));
        p->tasks.erase(it);
    }
    setCurTask(nullptr);
    fiber::exitTo(self->ctx, p->base);
}

// Host threads that run a task's context while it waits on the host
// (HostWait), so that the processor's thread goes on with the others.
struct Helper {
    std::binary_semaphore go{0};
    Tcb* task = nullptr;
    fiber::Context base;
};

struct HelperPool {
    std::mutex m;
    std::vector<Helper*> idle;
    std::vector<Helper*> all;
};

HelperPool& helpers()
{
    static auto* pool = new HelperPool;
    return *pool;
}

thread_local Helper* tlsHelper = nullptr;
__attribute__((noinline)) Helper* curHelper() { return tlsHelper; }

void helperMain(Helper* h)
{
    tlsHelper = h;
    Kernel& k = K();
    for (;;) {
        h->go.acquire();
        Tcb* t = h->task;
        {
            // Taken once the processor's thread has left the task's context.
            Lock lk(k.m);
            setCurTask(t);
            fiber::switchTo(h->base, t->ctx);
            // The task is back from the host, its context saved.
            setCurTask(nullptr);
            h->task = nullptr;
        }
        HelperPool& pool = helpers();
        std::lock_guard<std::mutex> g(pool.m);
        pool.idle.push_back(h);
    }
}

std::atomic<bool> helperThreadsRefused{false};

// A helper thread for a task's wait, idle or new; null when the host starts
// no thread now (its threads are spent).
Helper* takeHelper()
{
    HelperPool& pool = helpers();
    std::lock_guard<std::mutex> g(pool.m);
    if (helperThreadsRefused.load())
        return nullptr;
    if (!pool.idle.empty()) {
        Helper* h = pool.idle.back();
        pool.idle.pop_back();
        return h;
    }
    auto h = std::make_unique<Helper>();
    try {
        std::thread(helperMain, h.get()).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    pool.all.push_back(h.get());
    return h.release();
}

// Gives a task's context to its helper thread, which takes it up once the
// kernel's mutex is let go (the task's context is saved by then).
void handToHelper(Helper* h, Tcb* t)
{
    h->task = t;
    h->go.release();
}

void clockLoop()
{
    Kernel& k = K();
    auto next = std::chrono::steady_clock::now();
    while (!k.clockStop.load()) {
        next += std::chrono::milliseconds(1000 / kTicksPerSecond);
        std::this_thread::sleep_until(next);
        if (!k.clockStop.load())
            tickAnnounce();
    }
}

void stopClock()
{
    Kernel& k = K();
    if (k.clockThread.joinable()) {
        k.clockStop = true;
        k.clockThread.join();
        k.clockStop = false;
    }
}

} // namespace

// ---- Kernel set-up -------------------------------------------------------

namespace {
std::atomic<std::uint64_t> scheduleSeed{0};
} // namespace

void kernelSetScheduleSeed(std::uint64_t seed) { scheduleSeed.store(seed); }
std::uint64_t kernelScheduleSeed() { return scheduleSeed.load(); }

void kernelInit(ClockMode mode, const char* rootName, int rootPriority)
{
    stopClock();
    Kernel& k = K();
    {
        Lock lk(k.m);
        // Whatever ran before never runs again; the task variables of the
        // one that had the processor take back the value the others see.
        if (k.running)
            swapVars(k.running);
        k.tasks.forEach([](Tcb* t) {
            t->deleted = true;
            if (t->waitingOn)
                t->waitingOn->remove(t);
        });
        k.tasks.clear();
        k.tickStepper = nullptr;
        k.tickInterrupted = 0;
        k.sliceEnded = false;
        k.sems.clear();
        k.queues.clear();
        k.wdogs.clear();
        k.running = nullptr;
        k.ticks = 0;
        k.tailSeq = k.headSeq = 0;
        k.seed = scheduleSeed.load();
        k.draws = k.seed;
        k.clock = mode;
        ++k.epoch;
        if (Processor* old = k.proc) {
            k.proc = nullptr;
            old->wake.give(); // its thread ends once no task holds it
        }
        if (!k.fatalHook)
            k.fatalHook = defaultFatal;

        auto root = std::make_shared<Tcb>();
        root->name = rootName ? rootName : "tRoot";
        root->priority = rootPriority;
        root->started = true;
        root->wake = &threadHandOver();
        root->id = k.tasks.add(root);
        setCurTask(root.get());
        tlsSelfHold = root;
        makeReady(root.get());
        switchTo(root.get());
    }
    if (mode == ClockMode::Host)
        k.clockThread = std::thread(clockLoop);
}

void kernelLeave()
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* self = curTask();
    if (!self)
        return;
    self->deleted = true;
    forgetStepper(self);
    k.tasks.remove(self->id);
    if (k.running == self)
        switchTo(pickNext());
    if (self->fiber) {
        waitForProcessor(lk, self); // a context of the processor's: parked for good
        return;
    }
    setCurTask(nullptr);
    tlsSelfHold.reset();
}

namespace {

// Work of simulated devices under way on host threads of their own.
struct DeviceWorkCount {
    std::mutex m;
    std::condition_variable idle;
    int n = 0;
};

DeviceWorkCount& deviceWork()
{
    static auto* d = new DeviceWorkCount;
    return *d;
}

int deviceWorkUnderWay()
{
    DeviceWorkCount& d = deviceWork();
    std::lock_guard<std::mutex> lk(d.m);
    return d.n;
}

} // namespace

namespace {

void tickWork();

// Under a seed, a tick that the running task announces comes at a drawn
// step of the ready tasks of its priority: it gives way to them, and the
// tick comes between two of their kernel calls (the id of the task it came
// to), or when its own turn comes again (0).  Without a seed, or where the
// caller keeps the processor (interrupts or preemption locked), it comes
// at once.
TaskId tickAfterSteps()
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* self = curTask();
    if (!seeded() || !self || k.running != self || !eligible(self) || self->lockCount > 0 || ints().depth > 0 ||
        intRunDepth > 0 || k.tickStepper)
        return 0;
    int steps = drawSteps();
    if (!steps)
        return 0;
    k.tickStepper = self;
    k.tickSteps = steps;
    k.tickInterrupted = 0;
    schedule(lk, true);
    forgetStepper(self); // its own turn came first
    TaskId interrupted = k.tickInterrupted;
    k.tickInterrupted = 0;
    return interrupted;
}

} // namespace

void kernelClockStep(int n)
{
    DeviceWorkCount& d = deviceWork();
    for (int i = 0; i < n; ++i) {
        TaskId interrupted = tickAfterSteps();
        {
            // Device work takes no time on the virtual clock.
            std::unique_lock<std::mutex> lk(d.m);
            d.idle.wait(lk, [&] { return d.n == 0; });
        }
        if (!interrupted) {
            tickAnnounce();
            continue;
        }
        tickWork();
        Kernel& k = K();
        Lock lk(k.m);
        // The task the tick came to goes on, unless its time slice ended
        // with the tick.
        if (Tcb* t = k.tasks.find(interrupted); t && eligible(t) && drawSliceEnd())
            t->readySeq = ++k.tailSeq;
        schedule(lk, true);
    }
}

void kernelSetExceptionHook(ExceptionHook hook)
{
    Kernel& k = K();
    Lock lk(k.m);
    k.exceptionHook = std::move(hook);
}

void kernelSetFatalHook(FatalHook hook)
{
    Kernel& k = K();
    Lock lk(k.m);
    k.fatalHook = hook ? std::move(hook) : FatalHook(defaultFatal);
}

void kernelFatal(const std::string& reason)
{
    FatalHook hook;
    {
        Lock lk(K().m);
        hook = K().fatalHook ? K().fatalHook : FatalHook(defaultFatal);
    }
    TaskId tid = taskIdSelf();
    hook(tid, reason);
    std::function<void()> notice;
    if (tid) {
        Lock lk(K().m);
        if (Tcb* self = curTask())
            notice = std::move(self->fatalNotice);
    }
    if (notice) {
        taskLock();
        notice();
    }
    if (tid)
        taskSuspend(0);
    else
        std::abort(); // an interrupt routine or a host thread cannot be suspended
}

void taskFatalNoticeSet(std::function<void()> notice)
{
    Lock lk(K().m);
    if (Tcb* self = curTask())
        self->fatalNotice = std::move(notice);
}

bool kernelInTask() { return curTask() != nullptr; }

// ---- Tasks ---------------------------------------------------------------

TaskId taskSpawn(const char* name, int priority, int options, int /*stackSize*/, TaskBody body)
{
    Kernel& k = K();
    if (priority < 0 || priority > 255) {
        setErrno(S_taskLib_ILLEGAL_PRIORITY);
        return ERROR;
    }
    auto t = std::make_shared<Tcb>();
    t->priority = priority;
    t->options = options;
    t->body = std::move(body);
    Lock lk(k.m);
    t->id = k.tasks.add(t);
    if (!t->id) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    char buf[32];
    if (name && *name) {
        t->name = name;
    } else {
        std::snprintf(buf, sizeof buf, "t%d", t->id & 0xFFFF);
        t->name = buf;
    }
    TaskId id = t->id;
    // Its context is ready at once, as on the board: more urgent than the
    // spawner, it runs before the spawner goes on.
    Processor* p = processor();
    t->fiber = true;
    t->proc = p;
    if (!p || !fiber::make(t->ctx, kTaskStackBytes, taskEntry, t.get())) {
        k.tasks.remove(id);
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    p->tasks.push_back(t);
    t->started = true;
    makeReady(t.get());
    t.reset();
    schedule(lk);
    return id;
}

int taskDelete(TaskId tid)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = findTask(tid);
    if (!t)
        return ERROR;
    t->deleted = true;
    forgetStepper(t);
    if (t->waitingOn)
        t->waitingOn->remove(t);
    t->waitingOn = nullptr;
    // Mutexes it holds are left held, as the board's kernel leaves them
    // unless they are deletion-safe; nothing here asks for that.
    auto hold = k.tasks.remove(t->id);
    if (k.running == t) {
        switchTo(pickNext());
        if (t == curTask())
            waitForProcessor(lk, t); // parked for good
    }
    return OK;
}

int taskSuspend(TaskId tid)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = findTask(tid);
    if (!t)
        return ERROR;
    t->suspended = true;
    schedule(lk);
    return OK;
}

int taskResume(TaskId tid)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = findTask(tid, false);
    if (!t)
        return ERROR;
    if (t->suspended) {
        t->suspended = false;
        makeReady(t);
    }
    schedule(lk);
    return OK;
}

int taskDelay(int ticks)
{
    Kernel& k = K();
    Lock lk(k.m);
    if (!curTask()) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10) * std::max(ticks, 0));
        return OK;
    }
    if (ticks <= 0) {
        schedule(lk, true);
        return OK;
    }
    pend(lk, nullptr, ticks);
    return OK;
}

TaskId taskIdSelf() { return curTask() ? curTask()->id : 0; }

int taskIdVerify(TaskId tid)
{
    Lock lk(K().m);
    return K().tasks.find(tid) ? OK : ERROR;
}

int taskPrioritySet(TaskId tid, int priority)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = tid == 0 ? curTask() : k.tasks.find(tid);
    if (!t || priority < 0 || priority > 255) {
        setErrno(t ? S_taskLib_ILLEGAL_PRIORITY : S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    t->priority = priority;
    schedule(lk);
    return OK;
}

int taskOptionsGet(TaskId tid, int* options)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = findTask(tid);
    if (!t)
        return ERROR;
    if (options)
        *options = t->options;
    return OK;
}

int taskPriorityGet(TaskId tid, int* priority)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = findTask(tid);
    if (!t)
        return ERROR;
    if (priority)
        *priority = t->priority;
    return OK;
}

const char* taskName(TaskId tid)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = tid == 0 ? curTask() : k.tasks.find(tid);
    return t ? t->name.c_str() : nullptr;
}

TaskId taskNameToId(const char* name)
{
    Kernel& k = K();
    Lock lk(k.m);
    TaskId found = ERROR;
    k.tasks.forEach([&](Tcb* t) {
        if (found == ERROR && name && t->name == name)
            found = t->id;
    });
    if (found == ERROR)
        setErrno(S_taskLib_NAME_NOT_FOUND);
    return found;
}

bool taskIsSuspended(TaskId tid)
{
    Lock lk(K().m);
    Tcb* t = K().tasks.find(tid);
    return t && t->suspended;
}

bool taskIsReady(TaskId tid)
{
    Lock lk(K().m);
    Tcb* t = K().tasks.find(tid);
    return t && eligible(t);
}

int taskLock()
{
    Lock lk(K().m);
    if (!curTask())
        return ERROR;
    ++curTask()->lockCount;
    return OK;
}

int taskUnlock()
{
    Lock lk(K().m);
    if (!curTask())
        return ERROR;
    if (curTask()->lockCount > 0)
        --curTask()->lockCount;
    schedule(lk);
    return OK;
}

// ---- Task variables --------------------------------------------------------

namespace {
std::pair<std::intptr_t*, std::intptr_t>* findVar(Tcb* t, std::intptr_t* variable)
{
    if (t)
        for (auto& v : t->vars)
            if (v.first == variable)
                return &v;
    return nullptr;
}

// The task and its record of `variable`, or null with the error number set.
std::pair<std::intptr_t*, std::intptr_t>* findTaskVar(TaskId tid, std::intptr_t* variable, Tcb*& t)
{
    t = findTask(tid);
    auto* v = findVar(t, variable);
    if (!v)
        setErrno(S_objLib_OBJ_ID_ERROR);
    return v;
}
} // namespace

int taskVarAdd(TaskId tid, std::intptr_t* variable)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = tid == 0 ? curTask() : k.tasks.find(tid);
    if (!t || !variable) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    if (findVar(t, variable))
        return OK;
    // The task's value starts as the variable's value now; for the running
    // task the saved word holds the value others see, which is the same.
    t->vars.emplace_back(variable, *variable);
    return OK;
}

int taskVarDelete(TaskId tid, std::intptr_t* variable)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = nullptr;
    auto* v = findTaskVar(tid, variable, t);
    if (!v)
        return ERROR;
    if (k.running == t)
        *variable = v->second; // others' value comes back
    t->vars.erase(t->vars.begin() + (v - t->vars.data()));
    return OK;
}

std::intptr_t taskVarGet(TaskId tid, std::intptr_t* variable)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = nullptr;
    auto* v = findTaskVar(tid, variable, t);
    if (!v)
        return ERROR;
    return k.running == t ? *variable : v->second;
}

int taskVarSet(TaskId tid, std::intptr_t* variable, std::intptr_t value)
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* t = nullptr;
    auto* v = findTaskVar(tid, variable, t);
    if (!v)
        return ERROR;
    if (k.running == t)
        *variable = value;
    else
        v->second = value;
    return OK;
}

int errnoGet() { return curTask() ? curTask()->errnoValue : tlsErrno; }
void errnoSet(int value) { setErrno(value); }

// ---- Semaphores ----------------------------------------------------------

namespace {
SemId semCreate(Sem::Kind kind, int options, int count)
{
    auto s = std::make_shared<Sem>();
    s->kind = kind;
    s->count = count;
    s->waiters.byPriority = (options & SEM_Q_PRIORITY) != 0;
    Lock lk(K().m);
    SemId id = K().sems.add(std::move(s));
    return id ? id : 0;
}
} // namespace

SemId semBCreate(int options, SemBState initial) { return semCreate(Sem::Binary, options, initial == SEM_FULL ? 1 : 0); }
SemId semMCreate(int options) { return semCreate(Sem::Mutex, options, 0); }
SemId semCCreate(int options, int initialCount) { return semCreate(Sem::Counting, options, std::max(initialCount, 0)); }

int semTake(SemId id, int timeout)
{
    Kernel& k = K();
    Lock lk(k.m);
    Sem* s = k.sems.find(id);
    if (!s) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    Tcb* self = selfOrNull();
    switch (s->kind) {
    case Sem::Binary:
    case Sem::Counting:
        if (s->count > 0) {
            --s->count;
            schedule(lk);
            return OK;
        }
        break;
    case Sem::Mutex:
        if (!self) {
            setErrno(S_semLib_INVALID_OPERATION);
            return ERROR;
        }
        if (!s->owner) {
            s->owner = self;
            s->recursion = 1;
            if (seeded())
                schedule(lk);
            return OK;
        }
        if (s->owner == self) {
            ++s->recursion;
            return OK;
        }
        break;
    }
    if (timeout == NO_WAIT || !self) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    WaitResult r = pend(lk, &s->waiters, timeout);
    if (r == WaitResult::Given)
        return OK;
    setErrno(r == WaitResult::TimedOut ? S_objLib_OBJ_TIMEOUT : S_objLib_OBJ_DELETED);
    return ERROR;
}

int semGive(SemId id)
{
    Kernel& k = K();
    Lock lk(k.m);
    Sem* s = k.sems.find(id);
    if (!s) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    switch (s->kind) {
    case Sem::Binary:
    case Sem::Counting:
        if (Tcb* t = s->waiters.take()) {
            t->waitingOn = nullptr;
            wake(t, WaitResult::Given);
        } else if (s->kind == Sem::Binary) {
            s->count = 1;
        } else {
            ++s->count;
        }
        break;
    case Sem::Mutex:
        if (s->owner != selfOrNull() || !s->owner) {
            lk.unlock();
            setErrno(S_semLib_INVALID_OPERATION);
            kernelFatal("semGive: mutex released by a task that does not own it");
            return ERROR;
        }
        if (--s->recursion > 0)
            return OK;
        s->owner = nullptr;
        if (Tcb* t = s->waiters.take()) {
            t->waitingOn = nullptr;
            s->owner = t;
            s->recursion = 1;
            wake(t, WaitResult::Given);
        }
        break;
    }
    schedule(lk);
    return OK;
}

int semDelete(SemId id)
{
    Kernel& k = K();
    Lock lk(k.m);
    auto s = k.sems.remove(id);
    if (!s) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    wakeAll(s->waiters, WaitResult::Deleted);
    schedule(lk);
    return OK;
}

// ---- Message queues ------------------------------------------------------

MsgQId msgQCreate(int maxMsgs, int maxMsgLength, int options)
{
    if (maxMsgs <= 0 || maxMsgLength < 0)
        return 0;
    auto q = std::make_shared<MsgQ>();
    q->maxMsgs = maxMsgs;
    q->maxLength = static_cast<unsigned>(maxMsgLength);
    q->receivers.byPriority = q->senders.byPriority = (options & MSG_Q_PRIORITY) != 0;
    Lock lk(K().m);
    return K().queues.add(std::move(q));
}

int msgQDelete(MsgQId id)
{
    Kernel& k = K();
    Lock lk(k.m);
    auto q = k.queues.remove(id);
    if (!q) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    wakeAll(q->receivers, WaitResult::Deleted);
    wakeAll(q->senders, WaitResult::Deleted);
    schedule(lk);
    return OK;
}

namespace {
// Time left of a wait that started at `start`, for a waiter that woke to
// find its chance taken and must wait again.
int remaining(int timeout, std::uint64_t start)
{
    if (timeout == WAIT_FOREVER)
        return WAIT_FOREVER;
    std::uint64_t used = K().ticks - start;
    return used >= static_cast<std::uint64_t>(timeout) ? 0 : timeout - static_cast<int>(used);
}
} // namespace

int msgQSend(MsgQId id, const void* buffer, unsigned length, int timeout, int priority)
{
    Kernel& k = K();
    Lock lk(k.m);
    std::uint64_t start = k.ticks;
    for (;;) {
        MsgQ* q = k.queues.find(id);
        if (!q) {
            setErrno(S_objLib_OBJ_ID_ERROR);
            return ERROR;
        }
        if (length > q->maxLength) {
            setErrno(S_msgQLib_INVALID_MSG_LENGTH);
            return ERROR;
        }
        if (static_cast<int>(q->msgs.size()) < q->maxMsgs) {
            const auto* p = static_cast<const unsigned char*>(buffer);
            std::vector<unsigned char> msg(p, p + length);
            if (priority == MSG_PRI_URGENT)
                q->msgs.push_front(std::move(msg));
            else
                q->msgs.push_back(std::move(msg));
            if (Tcb* t = q->receivers.take()) {
                t->waitingOn = nullptr;
                wake(t, WaitResult::Given);
            }
            schedule(lk);
            return OK;
        }
        int left = remaining(timeout, start);
        if (left == NO_WAIT || !curTask()) {
            setErrno(timeout == NO_WAIT ? S_objLib_OBJ_UNAVAILABLE : S_objLib_OBJ_TIMEOUT);
            return ERROR;
        }
        WaitResult r = pend(lk, &q->senders, left);
        if (r == WaitResult::TimedOut) {
            setErrno(S_objLib_OBJ_TIMEOUT);
            return ERROR;
        }
        if (r == WaitResult::Deleted) {
            setErrno(S_objLib_OBJ_DELETED);
            return ERROR;
        }
    }
}

int msgQReceive(MsgQId id, void* buffer, unsigned maxLength, int timeout)
{
    Kernel& k = K();
    Lock lk(k.m);
    std::uint64_t start = k.ticks;
    for (;;) {
        MsgQ* q = k.queues.find(id);
        if (!q) {
            setErrno(S_objLib_OBJ_ID_ERROR);
            return ERROR;
        }
        if (!q->msgs.empty()) {
            std::vector<unsigned char> msg = std::move(q->msgs.front());
            q->msgs.pop_front();
            unsigned n = std::min<unsigned>(maxLength, static_cast<unsigned>(msg.size()));
            if (n)
                std::memcpy(buffer, msg.data(), n);
            if (Tcb* t = q->senders.take()) {
                t->waitingOn = nullptr;
                wake(t, WaitResult::Given);
            }
            schedule(lk);
            return static_cast<int>(n);
        }
        int left = remaining(timeout, start);
        if (left == NO_WAIT || !curTask()) {
            setErrno(timeout == NO_WAIT ? S_objLib_OBJ_UNAVAILABLE : S_objLib_OBJ_TIMEOUT);
            return ERROR;
        }
        WaitResult r = pend(lk, &q->receivers, left);
        if (r == WaitResult::TimedOut) {
            setErrno(S_objLib_OBJ_TIMEOUT);
            return ERROR;
        }
        if (r == WaitResult::Deleted) {
            setErrno(S_objLib_OBJ_DELETED);
            return ERROR;
        }
    }
}

int msgQNumMsgs(MsgQId id)
{
    Lock lk(K().m);
    MsgQ* q = K().queues.find(id);
    if (!q) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    return static_cast<int>(q->msgs.size());
}

// ---- The report of every task -----------------------------------------------

namespace {

// What the task waits on, in words: the object (its kind and id), the
// direction and the object's fill.
std::string waitedObject(const Kernel& k, const WaitQueue* q)
{
    char text[160] = {};
    k.sems.forEachWithId([&](std::int32_t id, const Sem* s) {
        if (&s->waiters != q)
            return;
        const char* kind = s->kind == Sem::Binary ? "binary" : s->kind == Sem::Mutex ? "mutex" : "counting";
        if (s->kind == Sem::Mutex)
            std::snprintf(text, sizeof text, "semaphore 0x%x (%s, taking; held by %s)", unsigned(id), kind,
                          s->owner ? s->owner->name.c_str() : "nobody");
        else
            std::snprintf(text, sizeof text, "semaphore 0x%x (%s, taking; count %d)", unsigned(id), kind, s->count);
    });
    k.queues.forEachWithId([&](std::int32_t id, const MsgQ* m) {
        if (&m->receivers != q && &m->senders != q)
            return;
        std::snprintf(text, sizeof text, "message queue 0x%x (%s; %zu of %d messages)", unsigned(id),
                      &m->receivers == q ? "receiving" : "sending", m->msgs.size(), m->maxMsgs);
    });
    return text[0] ? text : "an object no longer there";
}

} // namespace

std::string kernelTaskReportText()
{
    Kernel& k = K();
    // A report asked of a stopped program (a debugger's call) must not wait
    // for a lock a stopped thread holds.
    std::unique_lock<std::mutex> lk(k.m, std::try_to_lock);
    if (!lk.owns_lock())
        return "kernel tasks: the kernel's lock is held (a kernel call is under way): no report\n";
    std::string out = "kernel tasks at tick " + std::to_string(k.ticks) + ":\n";
    k.tasks.forEach([&](const Tcb* t) {
        std::string state;
        if (t->deleted)
            state = "deleted";
        else if (k.running == t)
            state = "running";
        else if (t->suspended)
            state = "suspended";
        else if (t->hostWait)
            state = "waiting on the host";
        else if (t->endPending)
            state = "waiting for its device's interrupt";
        else if (t->pended && t->waitingOn)
            state = "pended on " + waitedObject(k, t->waitingOn);
        else if (t->pended)
            state = "delayed";
        else if (!t->started)
            state = "not started";
        else
            state = "ready";
        if (t->pended && !t->deleted && t->wakeTick)
            state += ", " + std::to_string(t->wakeTick > k.ticks ? t->wakeTick - k.ticks : 0) + " ticks to go";
        char line[128];
        std::snprintf(line, sizeof line, "  0x%08x %-16s priority %3d  ", unsigned(t->id), t->name.c_str(), t->priority);
        out += line + state + "\n";
    });
    // Messages no task waits for: a queue whose reader went away, or that
    // its reader does not read while it waits elsewhere.
    k.queues.forEachWithId([&](std::int32_t id, const MsgQ* m) {
        if (m->msgs.empty() || !m->receivers.empty())
            return;
        char line[128];
        std::snprintf(line, sizeof line, "  message queue 0x%x holds %zu of %d messages, no task receiving\n",
                      unsigned(id), m->msgs.size(), m->maxMsgs);
        out += line;
    });
    return out;
}

extern "C" void kernelTaskReport()
{
    std::string text = kernelTaskReportText();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// ---- Watchdogs, ticks and interrupts --------------------------------------

WdogId wdCreate()
{
    Lock lk(K().m);
    return K().wdogs.add(std::make_shared<Wdog>());
}

int wdStart(WdogId id, int delay, WdogRoutine routine)
{
    Kernel& k = K();
    Lock lk(k.m);
    Wdog* w = k.wdogs.find(id);
    if (!w || delay < 0) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    w->armed = true;
    w->expiry = k.ticks + static_cast<std::uint64_t>(std::max(delay, 1));
    w->routine = std::move(routine);
    if (k.wakeHook)
        k.wakeHook(); // started from an interrupt routine while the tasks rest
    return OK;
}

int wdCancel(WdogId id)
{
    Lock lk(K().m);
    Wdog* w = K().wdogs.find(id);
    if (!w) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    w->armed = false;
    return OK;
}

int wdDelete(WdogId id)
{
    Lock lk(K().m);
    if (!K().wdogs.remove(id)) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    return OK;
}

std::uint32_t tickGet()
{
    Lock lk(K().m);
    return static_cast<std::uint32_t>(K().ticks);
}

int sysClkRateGet() { return kTicksPerSecond; }

namespace {

// A tick's own work: counts it, times out waits and delays, runs expired
// watchdog routines.
void tickWork()
{
    Kernel& k = K();
    {
        // The tick's own work runs with interrupts locked; the hand-over to a
        // task it woke comes after, as on return from the interrupt, so that
        // task can take the interrupt lock itself.
        std::lock_guard<std::recursive_mutex> il(k.intMutex);
        std::vector<WdogRoutine> due;
        {
            Lock lk(k.m);
            if (seeded())
                tickEnds();
            ++k.ticks;
            k.tasks.forEach([&](Tcb* t) {
                if (t->pended && t->wakeTick && t->wakeTick <= k.ticks)
                    wake(t, t->waitingOn ? WaitResult::TimedOut : WaitResult::Given);
            });
            k.wdogs.forEach([&](Wdog* w) {
                if (w->armed && w->expiry <= k.ticks) {
                    w->armed = false;
                    due.push_back(w->routine);
                }
            });
        }
        // Like an interrupt routine's, a watchdog routine's gives hand no
        // processor over: a task it wakes runs after the tick.
        ++intRunDepth;
        for (auto& r : due)
            if (r)
                r();
        --intRunDepth;
    }
}

} // namespace

void tickAnnounce()
{
    tickWork();
    Kernel& k = K();
    Lock lk(k.m);
    // Under a seed the tick may end the time slice of the task running: it
    // goes behind its equals at its next step (at once, announced by it).
    if (seeded() && k.running && drawSliceEnd())
        k.sliceEnded = true;
    schedule(lk);
}

long long kernelRestTicks()
{
    long long due = kernelTicksToFirstDue();
    return due > 0 ? due - 1 : due;
}

long long kernelTicksToFirstDue()
{
    Kernel& k = K();
    Lock lk(k.m);
    if (k.running)
        return 0;
    std::uint64_t first = 0;
    bool ready = false;
    auto due = [&](std::uint64_t tick) {
        if (tick && (!first || tick < first))
            first = tick;
    };
    k.tasks.forEach([&](Tcb* t) {
        ready = ready || eligible(t) || t->endPending;
        if (t->pended && !t->deleted)
            due(t->wakeTick);
    });
    k.wdogs.forEach([&](Wdog* w) {
        if (w->armed)
            due(std::max<std::uint64_t>(w->expiry, 1));
    });
    if (ready)
        return 0;
    if (!first)
        return -1;
    return first > k.ticks ? static_cast<long long>(first - k.ticks) : 1;
}

void kernelSetWakeHook(std::function<void()> hook)
{
    Kernel& k = K();
    Lock lk(k.m);
    k.wakeHook = std::move(hook);
}

int intLock()
{
    K().intMutex.lock();
    return ints().depth++;
}

void intUnlock(int key)
{
    Kernel& k = K();
    ints().depth = key;
    k.intMutex.unlock();
    if (key == 0 && ints().switchDeferred) {
        bool yield = ints().yieldDeferred;
        ints().switchDeferred = ints().yieldDeferred = false;
        Lock lk(k.m);
        schedule(lk, yield);
    }
}

void intRun(const std::function<void()>& routine)
{
    Kernel& k = K();
    {
        std::lock_guard<std::recursive_mutex> il(k.intMutex);
        struct Depth {
            Depth() { ++intRunDepth; }
            ~Depth() { --intRunDepth; }
        } depth;
        routine();
    }
    Lock lk(k.m);
    schedule(lk);
}

// ---- Waiting on the host --------------------------------------------------

void kernelRefuseHelperThreads(bool refuse) { helperThreadsRefused = refuse; }

int kernelTasksOnHost()
{
    int n = deviceWorkUnderWay();
    Kernel& k = K();
    Lock lk(k.m);
    const Tcb* running = k.running;
    k.tasks.forEach([&](Tcb* t) {
        n += t->hostWait && !t->deleted;
        // Back from the host and more urgent than the task at work: it gets
        // the processor at that task's next kernel call, before any tick.
        n += running && t != running && eligible(t) && t->priority < running->priority;
    });
    return n;
}

DeviceWork::DeviceWork()
{
    DeviceWorkCount& d = deviceWork();
    std::lock_guard<std::mutex> lk(d.m);
    ++d.n;
}

void DeviceWork::done()
{
    if (!active_)
        return;
    active_ = false;
    DeviceWorkCount& d = deviceWork();
    std::lock_guard<std::mutex> lk(d.m);
    if (--d.n == 0)
        d.idle.notify_all();
}

void kernelDeviceWait()
{
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* self = curTask();
    if (!self)
        return;
    if (!seeded() || k.running != self || !eligible(self) || self->lockCount > 0 || ints().depth > 0 ||
        intRunDepth > 0 || !holdEnd(self, false)) {
        schedule(lk, true);
        return;
    }
    schedule(lk);
}

// A task of the processor's goes on a helper thread for the wait: its
// context leaves the processor's thread here and comes back to it at the
// end, so the other tasks run on meanwhile.
HostWait::HostWait() : active_(false)
{
    Kernel& k = K();
    for (;;) {
        Lock lk(k.m);
        Tcb* self = curTask();
        if (!self || k.running != self)
            return;
        // The helper is found before the processor goes on, so that a host
        // without a thread to spare cannot leave the task without either.
        Helper* h = nullptr;
        if (self->fiber && !(h = takeHelper())) {
            // The others run meanwhile; it tries again a tick later.
            lk.unlock();
            taskDelay(1);
            continue;
        }
        if (seeded())
            stepEnds(self, false);
        self->hostWait = true;
        active_ = true;
        switchTo(pickNext());
        intHeld_ = releaseIntLock();
        if (self->fiber) {
            handToHelper(h, self);
            leaveProcessor(self);
            // On the helper's thread now, which holds the kernel's mutex.
        }
        return;
    }
}

HostWait::~HostWait()
{
    if (!active_)
        return;
    Kernel& k = K();
    Lock lk(k.m);
    Tcb* self = curTask();
    self->hostWait = false;
    // Under a seed the device's interrupt that ends the wait comes at a
    // drawn step of the tasks at work (at once when none is).
    if (!seeded() || !k.running || !holdEnd(self, true))
        makeReady(self);
    if (self->fiber) {
        if (!k.running)
            switchTo(pickNext());
        Helper* h = curHelper();
        setCurTask(nullptr);
        fiber::switchTo(self->ctx, h->base);
        // On the processor's thread again, given the processor (a task
        // deleted meanwhile is never switched back to).
    }
    schedule(lk);
    if (intHeld_) {
        lk.unlock();
        retakeIntLock(intHeld_);
    }
}
