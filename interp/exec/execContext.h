// Execution contexts and VM groups.
//
// A context is one PostScript program in progress: its stacks and job state
// (in its per-context data block), its standard streams and, when it runs a
// start object, a co-thread that the scheduler drives.  Contexts that share
// one local VM form a group; the group owns the local space.  Contexts and
// groups are named by ids from one table: the entry index in bits 22..31 and
// a serial in bits 0..21, so a stale id never matches again.
//
// Locks and conditions are VM records; they name contexts by id, never by
// address.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct ExecContext;
struct ObjectStack;
struct SchedBlock;
struct StreamRecord;
struct VMSpace;

// Fatal ids of this module.
constexpr std::uint32_t kFatalCtxNoCurrent = 0x24000C01u;     // a step that needs a current context
constexpr std::uint32_t kFatalCtxSpaceMismatch = 0x24000C02u; // the group's space is not the selected one
constexpr std::uint32_t kFatalCtxResumeEnded = 0x24000C03u;   // an ended context resumed
constexpr std::uint32_t kFatalCtxParentLost = 0x24000C04u;    // fork could not reselect its parent
constexpr std::uint32_t kFatalCtxNotCurrent = 0x24000C05u;    // a woken context is not current

// Context flags.
constexpr std::uint32_t kCtxEnded = 1u << 31;
constexpr std::uint32_t kCtxDetached = 1u << 30;
constexpr std::uint32_t kCtxFinished = 1u << 29; // results wait for join
constexpr std::uint32_t kCtxJoined = 1u << 28;   // results taken or dropped
constexpr std::uint32_t kCtxJoinWaiter = 1u << 27;

// Interrupt request kinds.  The last two end the job the host asked to
// end (interrupt or timeout) whatever the job catches: no stopped and no
// handler of errordict sees them, the job frame does.  They reach a context
// only while it runs a job frame, and are replaced by nothing but
// termination.
enum ContextRequest : std::int32_t {
    kRequestSwitch = 0,
    kRequestTerminate = 1,
    kRequestInterrupt = 2,
    kRequestTimeout = 3,
    kRequestJobControl = 4,
    kRequestEndInterrupt = 5,
    kRequestEndTimeout = 6,
};

// The kinds the interrupt mask holds back, which the server drops between
// its jobs.
inline bool contextRequestMaskable(std::int32_t kind)
{
    return kind >= kRequestInterrupt && kind <= kRequestEndTimeout;
}

struct VMGroup {
    VMGroup* next;           // all groups, newest first
    std::uint32_t id;
    ExecContext* contexts;   // newest first
    ExecContext* exclusiveOwner;
    VMSpace* local;
    std::int32_t exclusive;  // exclusivity count
    std::uint32_t joinWaiters; // id of the first context waiting to join, or 0
    std::int32_t jobServer;
    std::int32_t adopted;    // the space belongs to the boot, not the group
};

struct ContextDetail {
    std::uint32_t id;
    ExecContext* next;       // in the group
    void* dataBlock;
    PSObject start;
    std::uint32_t flags;
    std::int32_t mask;       // interrupt mask count
    ObjectStack* kept;       // the operand stack kept for join
    std::int32_t keptCount;
    ArenaOffset waitLock;    // the lock it waits for
    std::uint32_t nextLockWaiter;
    std::uint32_t waitingOn; // 1 waits on a condition, 2 on the group's join list
    std::uint32_t nextWaiter;
};

struct ExecContext {
    VMGroup* group;
    ContextDetail* detail;
    SchedBlock* block;       // null for a context without a start object
    StreamRecord* input;
    StreamRecord* output;
    std::int32_t pending;
    std::int32_t kind;
    // The host's jobs the server has taken up: the number of the one it
    // now runs or waits for.  A host request is made for one job and
    // reaches no other.
    std::uint32_t jobsTaken;
};

// Lock (subtype 20, 16 bytes) and condition (subtype 19, 8 bytes) records.
struct LockRecord {
    std::uint32_t header;
    std::uint32_t waiters;   // first waiting context id, or 0
    std::uint32_t owner;     // owning context id, or 0
    std::int32_t count;      // recursion count (the resource lock)
};
struct ConditionRecord {
    std::uint32_t header;
    std::uint32_t waiters;
};

// ---- Module ---------------------------------------------------------------------

// Stage 0: the id table and every hook; stage 1 (language level 3): the
// "@monitormark" operator.
void contextsModuleInit(int stage);
// Forgets every context, group and table (nothing is freed).  For tests and
// a new instance.
void contextsReset();

// ---- Identifiers --------------------------------------------------------------

ExecContext* contextFind(std::uint32_t id);
VMGroup* groupFind(std::uint32_t id);
std::uint32_t contextHandle(const ExecContext* context);

// ---- Groups ---------------------------------------------------------------------

// A new local VM for group id: mode 0 with a global root of its own, mode 1
// sharing the global root of the source space, mode 2 with the shared
// root's initial global root (the boot group).  A job-server group must use
// mode 0 (invalidaccess).  The selected local space and allocation mode are
// kept.
VMSpace* localSpaceCreate(std::uint32_t id, int mode, VMSpace* source, int jobServer);
// A group with a new local space; null on any error.
VMGroup* groupCreate(VMSpace* source, int mode, int jobServer);
// Mode 1 over the given group's space, or mode 0 without one.
VMGroup* groupCreateForHost(VMGroup* group, int jobServer);
// A context in the group running the NUL-terminated PostScript text, with
// the device (when given) installed in its graphics state and systemdict,
// globaldict (level 2 and above) and userdict on its dictionary stack,
// readied; the previous context stays current.  Null on any error.
ExecContext* contextCreateWithString(VMGroup* group, StreamRecord* input, StreamRecord* output,
                                     const char* text, void* device = nullptr);

// What the graphics package gives context creation: installing a device in
// a new context's graphics state, and giving a forked context copies of its
// parent's graphics states (taken while the parent is current).  Absent
// entries do nothing.
struct ContextGraphicsHooks {
    void (*deviceInstall)(void* device);
    const void* (*currentStates)();
    void (*statesCopyFrom)(const void* first);
};
void contextGraphicsHooksSet(const ContextGraphicsHooks& hooks);
const ContextGraphicsHooks& contextGraphicsHooks();
// A group over an existing local space (the boot's); null when no memory.
VMGroup* groupAdopt(VMSpace* local, int jobServer);
// 0 while the group still has contexts; else frees it and answers 1.  The
// local space goes with it unless the group adopted it.
int groupDestroy(VMGroup* group);
void groupTerminateAll(VMGroup* group);
// Ends the group's contexts that a fatal condition stopped for good
// (schedulerContextDrop); the others stay.
void groupDropLost(VMGroup* group);
void groupExclusiveAdd(std::int32_t delta);

// ---- Contexts -------------------------------------------------------------------

ExecContext* contextCurrent();
// A context in the group with the streams and start object, made current.
// A null start object makes a context driven by its caller's thread (no
// co-thread).  Errors (limitcheck when no co-thread can be had) leave no
// context, make the previous context current again and are raised there.
ExecContext* contextCreate(VMGroup* group, StreamRecord* input, StreamRecord* output, const PSObject& start);
// The context driven by the boot's own thread: wraps the current data block
// (made with its stacks by the boot) in a context of the group without a
// start object, and makes it current.
ExecContext* contextAdoptCurrent(VMGroup* group);
// Ends the current context and frees it.
void contextEnd();
// 0 when the exclusivity test refuses, else 1.
int contextMakeCurrent(ExecContext* context);
bool contextMayRun(const ExecContext* context);
void contextPostRequest(ExecContext* context, std::int32_t kind);
// The host's requests for a job (the maskable kinds), made for the job the
// server ran or waited for when the host's job began (contextJobNumber
// then).  A request for a job the server has finished is dropped: false.
std::uint32_t contextJobNumber(const ExecContext* context);
bool contextPostJobRequest(ExecContext* context, std::int32_t kind, std::uint32_t job);
// The server takes up the host's next job: a request still held for the
// one before is dropped.
void contextNextJob(ExecContext* context);

// The interrupt-code step (the engine's attention source) and the resume
// step after a switch back.
std::int32_t contextInterruptCode();
void contextResume();
// Asks the engine for attention when the current context has a request
// pending that it now takes (a job frame has just opened).
void contextRequestsOpen();

// Glyph execution: the whole interpreter exclusive to the current context.
void glyphExecutionAdd(std::int32_t delta);

// What ends a context's standard files (the file package installs it).
void contextFilesCloseSet(void (*proc)());

// ---- Waiting, locks and conditions -------------------------------------------------

// Waits (state 3) until readied.  A context without a co-thread runs the
// scheduler instead and answers false when it would wait for ever.
bool contextWaitBlocked();
void lockAcquire(ArenaOffset lock);
void lockRelease(ArenaOffset lock);
// The one global resource lock, with recursion.
void resourceLockAcquire();
void resourceLockRelease();
// Wakes every context waiting to join one of the group's contexts.
void groupWakeJoinWaiters(VMGroup* group);
// Readies every waiter of a condition.
void conditionNotify(ArenaOffset condition);
// Waits on the condition until notified.
void contextWaitOnCondition(ArenaOffset condition);
// Waits until the target (of the current group) finishes; invalidcontext
// when nothing could finish it.
void contextWaitToJoin(ExecContext* target);

// The "@monitormark" operator object (null below language level 3).
const PSObject& contextMonitorMark();
void contextMonitorMarkSet(const PSObject& op);

// A context driven by its caller's thread (no co-thread) lets the others
// run until all of them are blocked, then becomes current again.
void contextRunOthers(ExecContext* self);

// The local save level of the selected local VM.
int contextLocalSaveLevel();

// The body of every context co-thread.
void contextBody();
