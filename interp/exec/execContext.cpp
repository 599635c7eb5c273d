// Execution contexts, VM groups, their ids, interrupt requests, exclusivity
// and the lock, condition and join waiting that the context operators use.
#include "interp/exec/execContext.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/scheduler.h"
#include "interp/memory/arena.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/params/param.h"
#include "interp/streams/stream.h"

namespace {

// ---- The id table ------------------------------------------------------------------

constexpr std::uint32_t kIdSerialMask = 0x3FFFFFu;
// An id holds the table index in its top 10 bits and a serial in its low 22, so the table can
// never pass 1024 entries. Index 1 with serial 1 gives 0x400001.
constexpr int kIdIndexShift = 22;
constexpr std::uint32_t kIdTableStart = 100;

// One slot of the table. While free, word holds a bare index below 1024, whose own index part is
// 0, so it can never equal an id that was handed out for a slot of 1 or above.
struct IdEntry {
    std::uint32_t word; // the id, or the next free index while free
    void* record;       // null while free
    bool group;
};

IdEntry* idTable = nullptr;
std::uint32_t idTableSize = 0;
std::uint32_t idFreeHead = 0; // 0: none (entry 0 is never used)
std::uint32_t idSerial = 1;

// Called when the free list is empty. Sizes run 100, 200, 400, 800; the next doubling, 1600,
// exceeds the 1024 that the index bits can name and raises limitcheck. Nothing is changed before
// the new table is allocated, so a failure leaves the old one in use.
void idTableGrow()
{
    std::uint32_t size = idTableSize ? idTableSize * 2 : kIdTableStart;
    if (size > (1u << (32 - kIdIndexShift)))
        raiseLimitCheck();
    auto* table = static_cast<IdEntry*>(memAlloc(size * std::uint32_t(sizeof(IdEntry))));
    if (!table)
        raiseLimitCheck();
    std::memset(static_cast<void*>(table), 0, size * sizeof(IdEntry));
    if (idTable) {
        std::memcpy(static_cast<void*>(table), idTable, idTableSize * sizeof(IdEntry));
        memFree(idTable);
    }
    // New entries join the free list, lowest first.
    std::uint32_t first = idTableSize ? idTableSize : 1;
    // Going downward makes the lowest new index the head of the list. The unsigned counter cannot
    // wrap, because first is at least 1 and entry 0 stays out of the list.
    for (std::uint32_t i = size - 1; i >= first; --i) {
        table[i].word = idFreeHead;
        idFreeHead = i;
    }
    idTable = table;
    idTableSize = size;
}

// Takes the head of the free list and returns an id that is never 0, since the index is at least
// 1. Raises limitcheck when the table cannot grow, so callers that hold memory run it under an
// ErrorFrame.
std::uint32_t idNew(void* record, bool group)
{
    if (!idFreeHead)
        idTableGrow();
    // Read only after idTableGrow, which replaces both the free head and the table that e refers
    // to.
    std::uint32_t index = idFreeHead;
    IdEntry& e = idTable[index];
    idFreeHead = e.word;
    e.word = (index << kIdIndexShift) | (idSerial & kIdSerialMask);
    e.record = record;
    e.group = group;
    return e.word;
}

// Ignores 0, an id out of range and an id already freed: the whole word has to match, and a freed
// slot's word is a free-list index. Freeing an id twice therefore cannot damage the list.
void idFree(std::uint32_t id)
{
    std::uint32_t index = id >> kIdIndexShift;
    if (!idTable || index == 0 || index >= idTableSize || idTable[index].word != id)
        return;
    idTable[index].record = nullptr;
    idTable[index].word = idFreeHead;
    idFreeHead = index;
    // Advancing the serial gives the reused slot a different id. If 0x400001 is freed while the
    // serial is 1, index 1 next yields 0x400002, and the old id no longer resolves. Serials repeat
    // after 2^22 frees.
    ++idSerial;
}

// Contexts and groups share one table, so the group flag has to match before the record pointer is
// handed back to be cast. A context id looked up as a group gives null.
void* idLookup(std::uint32_t id, bool group)
{
    std::uint32_t index = id >> kIdIndexShift;
    if (!idTable || index == 0 || index >= idTableSize)
        return nullptr;
    const IdEntry& e = idTable[index];
    // Only the serial needs comparing here, because the entry was chosen by the index part of the
    // id.
    if (!e.record || e.group != group || (e.word & kIdSerialMask) != (id & kIdSerialMask))
        return nullptr;
    return e.record;
}

// ---- Module state --------------------------------------------------------------------

ExecContext* current = nullptr;
// Head of the list of groups, linked through next, newest first.
VMGroup* groups = nullptr;
// glyphCount and glyphOwner act across all groups: while the count is above 0, contextMayRun turns
// away every context but the owner.
std::int32_t glyphCount = 0;
ExecContext* glyphOwner = nullptr;
void (*filesClose)() = nullptr;
PSObject monitorMarkOp{};

// The resource lock: one lock record outside VM.
LockRecord resourceLock{};

// Returns null when memory runs out, and leaves the reaction to the caller. The zero bytes are
// relied on as the starting state: no pending request, no flags, no links, id 0. T must be a type
// for which zero bytes are valid.
template <typename T>
T* zeroedAlloc()
{
    void* p = memAlloc(sizeof(T));
    if (p)
        std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// For code that makes no sense without a running context; its absence is treated as a fatal
// condition, not as a PostScript error.
ExecContext* requireCurrent()
{
    if (!current)
        CantHappenForExport(kFatalCtxNoCurrent);
    return current;
}

void raiseInvalidContext() { raiseErrorIndex(kErrNameInvalidContext); }

// Has to run before the context's detail is freed, since the list link lives there. A context that
// never joined the list is simply not found, which happens when contextCreate fails part way.
// Exclusivity held by the context goes too, or the rest of the group could not run again.
void groupUnlinkContext(ExecContext* c)
{
    VMGroup* g = c->group;
    if (!g)
        return;
    for (ExecContext** p = &g->contexts; *p; p = &(*p)->detail->next)
        if (*p == c) {
            *p = c->detail->next;
            break;
        }
    if (g->exclusiveOwner == c) {
        g->exclusiveOwner = nullptr;
        g->exclusive = 0;
    }
}

// Waiter lists link contexts by id.
std::uint32_t* waiterLink(ExecContext* c, bool lockList)
{
    return lockList ? &c->detail->nextLockWaiter : &c->detail->nextWaiter;
}

// Adds at the tail, so waiters are served in order of arrival. The links are ids and not pointers,
// so a context that has ended is noticed as a failed contextFind instead of being followed.
void waiterAppend(std::uint32_t* head, ExecContext* c, bool lockList)
{
    *waiterLink(c, lockList) = 0;
    std::uint32_t* p = head;
    while (*p) {
        ExecContext* w = contextFind(*p);
        if (!w) { // a stale id: drop the rest of a broken list
            *p = 0;
            break;
        }
        p = waiterLink(w, lockList);
    }
    *p = c->detail->id;
}

void waiterPushFront(std::uint32_t* head, ExecContext* c, bool lockList)
{
    *waiterLink(c, lockList) = *head;
    *head = c->detail->id;
}

// Returns false when the context is not on the list, which is normal after a wake has already
// taken it off. A stale id met on the way cuts the list there, as the link behind it cannot be
// reached.
bool waiterRemove(std::uint32_t* head, ExecContext* c, bool lockList)
{
    for (std::uint32_t* p = head; *p;) {
        if (*p == c->detail->id) {
            *p = *waiterLink(c, lockList);
            *waiterLink(c, lockList) = 0;
            return true;
        }
        ExecContext* w = contextFind(*p);
        if (!w) {
            *p = 0;
            return false;
        }
        p = waiterLink(w, lockList);
    }
    return false;
}

// Readies every context on the list and empties it.
void waitersWakeAll(std::uint32_t* head, bool lockList)
{
    // Each context is unlinked before it is made ready, so it is off the list by the time it can
    // run and may queue itself again.
    while (*head) {
        ExecContext* w = contextFind(*head);
        if (!w) {
            *head = 0;
            break;
        }
        *head = *waiterLink(w, lockList);
        *waiterLink(w, lockList) = 0;
        w->detail->waitingOn = 0;
        w->detail->waitLock = 0;
        contextReady(w);
    }
}

// Runs fn while the current context waits on a list; the context leaves the
// list when an error ends the wait, and the error goes on.
template <typename F>
void waitingOn(std::uint32_t* head, bool lockList, F&& wait)
{
    // Kept in a local because other contexts become current while the wait lasts.
    ExecContext* self = current;
    ErrorFrame frame;
    if (frame.protect(wait)) {
        waiterRemove(head, self, lockList);
        self->detail->waitingOn = 0;
        frame.reraise();
    }
    // After a normal wake this finds nothing to do. It matters when the wait ended by running the
    // others in place, where possibly nobody woke this context and its id would stay on the list.
    waiterRemove(head, self, lockList);
    self->detail->waitingOn = 0;
}

// ---- Engine hooks ------------------------------------------------------------------------

} // namespace

// The way to wait for a context that has no co-thread to suspend: the scheduler runs nested on
// this stack, then self is made current again. If exclusivity held by another context keeps self
// out, the result is invalidcontext.
void contextRunOthers(ExecContext* self)
{
    schedulerRun(nullptr, 0, nullptr, 0, SchedulerStopTest{});
    if (!contextMakeCurrent(self))
        raiseInvalidContext();
    // Self has no scheduler block, so it gets no time slices; the limit that the other contexts
    // ran under has to be replaced.
    tickLimitSet(0x7FFFFFFFu);
}

namespace {

void switchHook()
{
    ExecContext* c = requireCurrent();
    if (c->block)
        contextWait(kSchedYield);
    else
        contextRunOthers(c);
}

// A quantum ended.  A context alone goes on in place; a request for it or a
// change the host watches goes through the scheduler.
void pollHook()
{
    ExecContext* c = requireCurrent();
    if (!c->block) {
        tickLimitSet(0x7FFFFFFFu); // no time slices without a scheduler block
        return;
    }
    // The quantum is renewed only when the host watches nothing due, and even then a pending
    // request sends the context through the scheduler.
    if (!hostWatchDue() && schedulerQuantumRenew(c) && !c->pending)
        return;
    contextWait(kSchedPoll);
}

// An error unwound past "@monitormark": the lock under it is released when
// the current context owns it.
void monitorUnwind()
{
    PSObject lock;
    execStackPop(&lock);
    if (objectFullType(lock) != kSubtypeLock || !current)
        return;
    // The owner is checked first because lockRelease raises invalidcontext for anyone else, and
    // that would replace the error now being unwound. A context can lack the lock here if the
    // error struck while it was waiting to get it back.
    if (arenaAt<LockRecord>(lock.value)->owner == current->detail->id)
        lockRelease(lock.value);
}

// Passes the delta reported by save handling on as group exclusivity, so contexts sharing the
// local VM can be kept from running meanwhile.
void saveCallback(int delta, int, ArenaOffset, ArenaOffset) { groupExclusiveAdd(delta); }

// ---- Collector hooks ------------------------------------------------------------------------

std::uint32_t gcCurrentId() { return current ? current->detail->id : 0; }

void* gcContextBlock(std::uint32_t id)
{
    ExecContext* c = contextFind(id);
    return c ? c->detail->dataBlock : nullptr;
}

// Step function of a walk over the contexts in one local space: after is 0 to begin, then the id
// returned last, and 0 comes back at the end. If the context named by after is gone from the
// group, the walk ends there.
std::uint32_t gcNextContext(VMSpace* space, std::uint32_t after)
{
    for (VMGroup* g = groups; g; g = g->next) {
        if (g->local != space)
            continue;
        ExecContext* c = g->contexts;
        if (after) {
            while (c && c->detail->id != after)
                c = c->detail->next;
            if (c)
                c = c->detail->next;
        }
        return c ? c->detail->id : 0;
    }
    return 0;
}

// Same kind of walk over the groups, with null both to begin and to mark the end.
VMSpace* gcNextLocalSpace(VMSpace* after)
{
    VMGroup* g = groups;
    if (after) {
        while (g && g->local != after)
            g = g->next;
        if (g)
            g = g->next;
    }
    return g ? g->local : nullptr;
}

// The collector walks the groups' spaces and contexts while there are
// groups; without any (a boot or a host that runs no contexts) it works on
// the selected local space and the current block, as it does without this
// module.
bool collectorHooksInstalled = false;

// Must be called whenever the group list may turn empty or non-empty, since that decides whether
// the three walking hooks are given. It does nothing until installHooks has set the flag.
void collectorHooksUpdate()
{
    if (!collectorHooksInstalled)
        return;
    GCContextHooks gh;
    gh.groupExclusive = [](int delta) { groupExclusiveAdd(delta); };
    gh.glyphExclusive = [](int delta) { glyphExecutionAdd(delta); };
    gh.currentContext = gcCurrentId;
    if (groups) {
        gh.contextBlock = gcContextBlock;
        gh.nextContext = gcNextContext;
        gh.nextLocalSpace = gcNextLocalSpace;
    }
    gcContextHooksSet(gh);
}

// ---- Scheduler hooks --------------------------------------------------------------------------

void installHooks()
{
    EngineHooks eh;
    eh.monitor = monitorUnwind;
    eh.contextSwitch = switchHook;
    eh.poll = pollHook;
    eh.attentionSource = contextInterruptCode;
    engineHooksSet(eh);

    // The present hooks are read, one field changed and the whole set written back, so other VM
    // hooks stay in place.
    VMHooks vh = vmHooks();
    vh.saveCallback = saveCallback;
    vmHooksSet(vh);

    // Set before the update, which would otherwise return at once.
    collectorHooksInstalled = true;
    collectorHooksUpdate();

    SchedulerContextOps so;
    so.find = [](std::int32_t h) { return contextFind(std::uint32_t(h)); };
    so.handle = [](ExecContext* c) { return std::int32_t(contextHandle(c)); };
    so.current = [] { return current; };
    so.makeCurrent = [](ExecContext* c) { return contextMakeCurrent(c); };
    so.mayRun = [](ExecContext* c) { return contextMayRun(c); };
    so.block = [](ExecContext* c) { return c->block; };
    so.hasOutputStream = [](ExecContext* c) { return c->output != nullptr; };
    // The argument is dropped because contextEnd works on the current context; the one to be ended
    // must be current when this is called.
    so.end = [](ExecContext*) { contextEnd(); };
    so.resume = contextResume;
    schedulerContextOpsSet(so);
}

// Runs when the body of a monitor finishes normally: the lock lies just under the mark on the
// execution stack and is popped and released. Here, unlike in monitorUnwind, a lock the context
// does not own raises invalidcontext.
void monitorMarkOpProc()
{
    PSObject lock;
    execStackPop(&lock);
    if (objectFullType(lock) == kSubtypeLock)
        lockRelease(lock.value);
}

} // namespace

// ---- Module --------------------------------------------------------------------------------

void contextsModuleInit(int stage)
{
    if (stage == 0) {
        // The reset comes first, because idTableGrow would otherwise extend the previous table and
        // its free list.
        contextsReset();
        idTableGrow();
        installHooks();
    } else if (stage == 1 && vm.languageLevel >= 3) {
        operatorRegisterInDict("@monitormark", monitorMarkOpProc, 3, &monitorMarkOp);
    }
}

void contextsReset()
{
    idTable = nullptr;
    idTableSize = 0;
    idFreeHead = 0;
    idSerial = 1;
    current = nullptr;
    groups = nullptr;
    glyphCount = 0;
    glyphOwner = nullptr;
    resourceLock = LockRecord{};
    monitorMarkOp = NullObject;
    // Last, so that the collector hooks are rebuilt from the emptied group list and no longer
    // offer the walking functions. On the first initialization the hooks are not installed yet and
    // this has no effect.
    collectorHooksUpdate();
}

const PSObject& contextMonitorMark() { return monitorMarkOp; }
void contextMonitorMarkSet(const PSObject& op) { monitorMarkOp = op; }

// ---- Identifiers ----------------------------------------------------------------------------

ExecContext* contextFind(std::uint32_t id)
{
    auto* c = static_cast<ExecContext*>(idLookup(id, false));
    return c && c->detail->id == id ? c : nullptr;
}

VMGroup* groupFind(std::uint32_t id)
{
    auto* g = static_cast<VMGroup*>(idLookup(id, true));
    return g && g->id == id ? g : nullptr;
}

// Gives 0 for no context, a value that contextFind never resolves.
std::uint32_t contextHandle(const ExecContext* context) { return context ? context->detail->id : 0; }

// ---- Groups ------------------------------------------------------------------------------------

VMGroup* groupAdopt(VMSpace* local, int jobServer)
{
    auto* g = zeroedAlloc<VMGroup>();
    if (!g)
        return nullptr;
    ErrorFrame frame;
    if (frame.protect([&] { g->id = idNew(g, true); })) {
        memFree(g);
        return nullptr;
    }
    g->local = local;
    g->jobServer = jobServer;
    // Makes groupDestroy leave the local space alone, as this group did not create it.
    g->adopted = 1;
    g->next = groups;
    groups = g;
    collectorHooksUpdate();
    return g;
}

// Builds a local space with its VMContext and root arrays, leaving the caller's VM selection as it
// was. Mode 1 passes on the global root of source, which must not be null then; mode 2 passes the
// shared boot roots; mode 0 passes no source. A job server space is allowed only with mode 0 and
// may come from the host instead.
VMSpace* localSpaceCreate(std::uint32_t id, int mode, VMSpace* source, int jobServer)
{
    if (jobServer && mode != 0)
        raiseInvalidAccessAlways();
    if (jobServer && vm.host && vm.host->wantsWholeSpaces == 0 && vm.host->makeSpace)
        return vm.host->makeSpace();
    // Filling the new space requires selecting it, so the old selection is kept for both the
    // normal and the error exit.
    VMSpace* previousLocal = vm.localSpace;
    bool wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
    VMSpace* space = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            PSObject rootSource = NullObject;
            PSObject* rootSourceSlot = nullptr;
            if (mode == 1) {
                VMContext* sc = arenaAt<VMContext>(vmSegmentAt(source->firstSegment)->begin);
                // A job server's space may not serve as the source for another group.
                if (sc->flags & kVMContextJobServer)
                    raiseInvalidAccessAlways();
                rootSource = sc->globalRoot;
                rootSourceSlot = &rootSource;
            } else if (mode == 2) {
                rootSourceSlot = &vm.sharedRoot->bootRoots;
            }
            space = vmSpaceCreate(false, true);
            // Allocated before anything else in the space, because mode 1 looks for a source's
            // VMContext at the start of its first segment.
            ArenaOffset ctx = vmAllocIn(space, sizeof(VMContext), 8);
            std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
            vmRangeAbandon(vmRangeOf(space));
            VMContextSelect(space);
            VMContext* vc = vm.context;
            vc->groupId = id;
            vc->version = vm.sharedRoot->version;
            vc->localLevel = vc->globalLevel = 0;
            vc->flags = jobServer ? kVMContextJobServer : 0;
            // The working save levels in vm belong to the selected space, and a new space begins
            // outside any save.
            vm.localLevel = vm.globalLevel = 0;
            rootArraysMake(rootSourceSlot);
        })) {
        // The old space is selected again before the half-built one is destroyed, so the selection
        // never refers to freed memory.
        VMContextSelect(previousLocal);
        vmSelectSpace(wasGlobal);
        if (space)
            vmSpaceDestroy(space);
        frame.reraise();
    }
    VMContextSelect(previousLocal);
    vmSelectSpace(wasGlobal);
    return space;
}

// Any error while building is absorbed and reported as null, unlike in contextCreate, which
// raises.
VMGroup* groupCreate(VMSpace* source, int mode, int jobServer)
{
    auto* g = zeroedAlloc<VMGroup>();
    if (!g)
        return nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            // The id is needed before the space, which records it as its groupId.
            g->id = idNew(g, true);
            g->local = localSpaceCreate(g->id, mode, source, jobServer);
        })) {
        // An id of 0 means that idNew itself failed and there is no table entry to give back.
        if (g->id)
            idFree(g->id);
        memFree(g);
        return nullptr;
    }
    g->jobServer = jobServer;
    g->next = groups;
    groups = g;
    collectorHooksUpdate();
    return g;
}

VMGroup* groupCreateForHost(VMGroup* group, int jobServer)
{
    return group ? groupCreate(group->local, 1, jobServer) : groupCreate(nullptr, 0, jobServer);
}

namespace {

ContextGraphicsHooks graphicsHooks{};

} // namespace

void contextGraphicsHooksSet(const ContextGraphicsHooks& hooks) { graphicsHooks = hooks; }
const ContextGraphicsHooks& contextGraphicsHooks() { return graphicsHooks; }

// Creates a context that will run text, prepares its dictionary stack and makes it ready, then
// returns to the context that was current. Errors do not reach the caller: the result is null.
ExecContext* contextCreateWithString(VMGroup* group, StreamRecord* input, StreamRecord* output, const char* text,
                                     void* device)
{
    ExecContext* previous = current;
    ExecContext* made = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            // The text is copied into global VM, which every group shares:
            // the host's string lies outside interpreter memory.
            bool wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
            vmSelectSpace(true);
            PSObject start;
            // An inner frame, because an error in the copy must put the allocation mode back
            // before it reaches the outer one.
            ErrorFrame copy;
            if (copy.protect([&] {
                    vmAllocString(std::uint32_t(std::strlen(text)), &start);
                    stringMakeFromCString(&start, text);
                })) {
                vmSelectSpace(wasGlobal);
                copy.reraise();
            }
            vmSelectSpace(wasGlobal);
            // Without the attribute the string would be pushed as data instead of being run as a
            // program.
            start.attr |= kAttrExecutable;
            // contextCreate leaves the new context current, so the device installation and the
            // dictStackBegin calls below act on it and not on the caller.
            made = contextCreate(group, input, output, start);
            if (device && graphicsHooks.deviceInstall)
                graphicsHooks.deviceInstall(device);
            // Lookup goes from the top of the stack down, so userdict has to be pushed last, above
            // globaldict and systemdict.
            dictStackBegin(vm.sharedRoot->systemdict);
            if (vm.languageLevel >= 2)
                dictStackBegin(indexedDictObject(true, kGlobalRootGlobaldict));
            dictStackBegin(indexedDictObject(false, kLocalRootUserdict));
            contextReady(made);
        })) {
        if (made) {
            // Its co-thread goes only through the scheduler: it ends itself
            // as soon as it runs.
            contextPostRequest(made, kRequestTerminate);
            contextReady(made);
        }
        if (previous)
            contextMakeCurrent(previous);
        return nullptr;
    }
    if (previous)
        contextMakeCurrent(previous);
    return made;
}

// Refuses with 0 while a context remains in the group; returns 1 once the group is gone.
int groupDestroy(VMGroup* group)
{
    if (group->contexts)
        return 0;
    if (!group->adopted && group->local) {
        // The space must not stay selected while it is destroyed.
        if (vm.localSpace == group->local)
            VMContextSelect(nullptr);
        vmSpaceDestroy(group->local);
    }
    idFree(group->id);
    for (VMGroup** p = &groups; *p; p = &(*p)->next)
        if (*p == group) {
            *p = group->next;
            break;
        }
    memFree(group);
    collectorHooksUpdate();
    return 1;
}

// Ends nothing by itself: each context gets a request and is made ready, and leaves the group when
// it has run to its end. Until then groupDestroy returns 0.
void groupTerminateAll(VMGroup* group)
{
    for (ExecContext* c = group->contexts; c; c = c->detail->next) {
        contextPostRequest(c, kRequestTerminate);
        contextReady(c);
    }
}

void groupDropLost(VMGroup* group)
{
    for (ExecContext* c = group->contexts; c;) {
        // Read before the drop, which may free c and its link.
        ExecContext* next = c->detail->next;
        if (schedulerContextLost(c))
            schedulerContextDrop(c);
        c = next;
    }
}

// Counts nested reasons for the current context to run alone in its group. Deltas of 1, 1 and -1
// leave the count at 1 and the owner in place; one more -1 clears both. The count never goes below
// 0, and without a current context the call has no effect.
void groupExclusiveAdd(std::int32_t delta)
{
    ExecContext* c = current;
    if (!c || !c->group)
        return;
    VMGroup* g = c->group;
    g->exclusive += delta;
    if (g->exclusive < 0)
        g->exclusive = 0;
    g->exclusiveOwner = g->exclusive ? c : nullptr;
}

void glyphExecutionAdd(std::int32_t delta)
{
    glyphCount += delta;
    if (glyphCount < 0)
        glyphCount = 0;
    glyphOwner = glyphCount ? current : nullptr;
}

// ---- Contexts ----------------------------------------------------------------------------------

namespace {

// A context's standard input and output become the streams %stdin and
// %stdout open.
void streamsMakeCurrent(const ExecContext* c)
{
    stdinStream = c->input;
    stdoutStream = c->output;
}

} // namespace

ExecContext* contextCurrent() { return current; }

// On success the new context is left current and its group's space selected; the caller switches
// back if it wants the old one. On an error the previous context is made current again, and the
// error goes on.
ExecContext* contextCreate(VMGroup* group, StreamRecord* input, StreamRecord* output, const PSObject& start)
{
    auto* c = zeroedAlloc<ExecContext>();
    if (!c)
        raiseLimitCheck();
    ExecContext* previous = current;
    if (current) {
        contextDataBlockDeselect();
        current = nullptr;
    }
    VMContextSelect(group->local);
    // Cleared so that the failure path cannot destroy stacks that belong to the previous context.
    operandStack = executionStack = dictionaryStack = temporariesStack = nullptr;

    bool stacksMade = false;
    ErrorFrame frame;
    if (frame.protect([&] {
            // The detail comes first, since the id is stored in it and contextFind reads it there.
            c->detail = zeroedAlloc<ContextDetail>();
            if (!c->detail)
                raiseLimitCheck();
            c->group = group;
            c->detail->id = idNew(c, false);
            c->input = input;
            c->output = output;
            streamsMakeCurrent(c);
            if ((start.attr & kAttrRecent) != 0)
                vmStoreCheck(&start, nullptr);
            objectStacksInit();
            stacksMade = true;
            operandStack->maximum = stackDepthRound(100000, operandStack->capacity);
            executionStack->maximum = stackDepthRound(10000, executionStack->capacity);
            c->detail->dataBlock = contextDataBlockCreate();
            // Each context starts from the user parameters' initial values,
            // not from whatever its creator set.
            userParamsDefaults();
        })) {
        // Without a complete data block, contextEnd has nothing to work on, so the parts are freed
        // by hand. With one, the context is made current and ended in the usual way.
        if (!stacksMade || !c->detail->dataBlock) {
            for (ObjectStack* s : {operandStack, executionStack, dictionaryStack, temporariesStack})
                stackDestroy(s);
            operandStack = executionStack = dictionaryStack = temporariesStack = nullptr;
            if (c->detail) {
                idFree(c->detail->id);
                memFree(c->detail);
            }
            memFree(c);
        } else {
            current = c;
            contextEnd();
        }
        if (previous)
            contextMakeCurrent(previous);
        frame.reraise();
    }
    // Linked only after everything that can raise inside the frame, so the group's list never
    // holds a half-made context.
    c->detail->start = start;
    c->detail->next = group->contexts;
    group->contexts = c;
    current = c;
    // A null start object means no co-thread: block stays null, and such a context waits by
    // running the others in place.
    if (!objectIsNull(start)) {
        c->block = schedBlockCreate(contextBody, c);
        if (!c->block) {
            contextEnd();
            if (previous)
                contextMakeCurrent(previous);
            raiseLimitCheck();
        }
    }
    return c;
}

// Turns the interpreter state that is already running into a context. It gets no scheduler block,
// and its start object is null because its program is under way.
ExecContext* contextAdoptCurrent(VMGroup* group)
{
    auto* c = zeroedAlloc<ExecContext>();
    auto* d = zeroedAlloc<ContextDetail>();
    if (!c || !d) {
        memFree(c);
        memFree(d);
        raiseLimitCheck();
    }
    c->detail = d;
    c->group = group;
    // The boot's own standard streams are this context's.
    c->input = stdinStream;
    c->output = stdoutStream;
    ErrorFrame frame;
    if (frame.protect([&] { d->id = idNew(c, false); })) {
        memFree(d);
        memFree(c);
        frame.reraise();
    }
    // The data block in use is taken over instead of a new one being made, so nothing needs to be
    // selected afterwards.
    d->dataBlock = contextDataCurrent();
    d->start = NullObject;
    d->next = group->contexts;
    group->contexts = c;
    current = c;
    return c;
}

// Ends and frees the current context and leaves none current, so the caller has to select another.
// The record must not be used afterwards.
void contextEnd()
{
    ExecContext* c = requireCurrent();
    // Only a context a fatal condition stopped inside the resource
    // procedures ends holding the resource lock: it goes with it.
    if (resourceLock.owner == c->detail->id) {
        // Zeroed so that one release frees the lock. With a nesting count of 2,
        // resourceLockRelease would only lower it to 1. This has to happen while current is still
        // set, as the release checks it.
        resourceLock.count = 0;
        resourceLockRelease();
    }
    contextDataBlockFree();
    current = nullptr;
    // The standard streams are cleared only if they are still this context's own.
    if (stdinStream == c->input)
        stdinStream = nullptr;
    if (stdoutStream == c->output)
        stdoutStream = nullptr;
    if (glyphOwner == c) {
        glyphOwner = nullptr;
        glyphCount = 0;
    }
    // From here on, waiter lists that still name this id see it as stale.
    idFree(c->detail->id);
    groupUnlinkContext(c);
    memFree(c->detail);
    memFree(c);
}

// Two gates: glyph execution by another context blocks every group, while exclusivity blocks only
// the other contexts of the owner's group.
bool contextMayRun(const ExecContext* context)
{
    if (glyphCount && glyphOwner && glyphOwner != context)
        return false;
    const ExecContext* owner = context->group ? context->group->exclusiveOwner : nullptr;
    return !owner || owner == context;
}

// Returns 0, with nothing changed, when exclusivity keeps the context out; callers must test this.
// Selecting a context that is already current skips the switch but still checks the local space.
int contextMakeCurrent(ExecContext* context)
{
    if (!contextMayRun(context))
        return 0;
    if (context != current) {
        streamsMakeCurrent(context);
        contextDataBlockSelect(context->detail->dataBlock);
        current = context;
    }
    // Nothing here selects the space explicitly; after the data block is selected it has to be the
    // group's, or the context would run on another group's local VM.
    if (vm.localSpace != context->group->local)
        CantHappenForExport(kFatalCtxSpaceMismatch);
    return 1;
}

namespace {

bool requestEndsJob(std::int32_t kind) { return kind == kRequestEndInterrupt || kind == kRequestEndTimeout; }

// A request the context does not take yet: a maskable one while the mask
// is on outside a job frame (the mask is the server's, for its own steps),
// one that ends the job while no job frame runs (between jobs it would end
// the server).
bool requestHeld(const ExecContext* c)
{
    if (!contextRequestMaskable(c->kind))
        return false;
    bool inFrame = jobState && jobState->jobFrames > 0;
    if (c->detail->mask != 0 && !inFrame)
        return true;
    return requestEndsJob(c->kind) && !inFrame;
}

} // namespace

// A context has one slot for requests, so a second one either replaces the first or is lost. With
// a timeout pending, an interrupt takes its place; with an interrupt pending, a timeout is
// dropped. A null or ended context is ignored.
void contextPostRequest(ExecContext* context, std::int32_t kind)
{
    if (!context || (context->detail->flags & kCtxEnded))
        return;
    if (context->pending) {
        // Termination is never replaced; the end of a job only by termination.
        if (context->kind == kRequestTerminate)
            return;
        if (requestEndsJob(context->kind) && kind != kRequestTerminate)
            return;
        if (kind != kRequestTerminate && kind != kRequestInterrupt && kind != kRequestJobControl &&
            !requestEndsJob(kind))
            return;
        context->kind = kind;
    } else {
        context->kind = kind;
        context->pending = 1;
    }
    // Only the running context can be signalled. Another one meets its request when it is resumed.
    if (context == current)
        interpRequestAttention();
}

std::uint32_t contextJobNumber(const ExecContext* context) { return context ? context->jobsTaken : 0; }

// The job number keeps a late request off the wrong job: one meant for job 4 is refused with false
// once jobsTaken is 5.
bool contextPostJobRequest(ExecContext* context, std::int32_t kind, std::uint32_t job)
{
    if (!context || context->jobsTaken != job)
        return false;
    contextPostRequest(context, kind);
    return true;
}

// A maskable request left over from the job before is dropped, so it cannot hit the next one; one
// that cannot be masked stays pending.
void contextNextJob(ExecContext* context)
{
    context->jobsTaken += 1;
    if (context->pending && contextRequestMaskable(context->kind))
        context->pending = 0;
}

// Takes the pending request and turns it into a stop code, or 0 for none. Switch and terminate are
// answered before the hold test, so neither a mask nor a missing job frame delays them.
std::int32_t contextInterruptCode()
{
    ExecContext* c = current;
    if (!c || !c->pending)
        return 0;
    c->pending = 0;
    switch (c->kind) {
    case kRequestSwitch:
        return kStopCodeSwitch;
    case kRequestTerminate:
        return kStopCodeTerminate;
    default:
        break;
    }
    if (requestHeld(c)) {
        c->pending = 1; // waits until the mask is lifted
        return 0;
    }
    switch (c->kind) {
    case kRequestInterrupt:
        return kStopCodeInterrupt;
    case kRequestTimeout:
        return kStopCodeTimeout;
    case kRequestEndInterrupt:
        return kStopCodeEndInterrupt;
    case kRequestEndTimeout:
        return kStopCodeEndTimeout;
    default:
        return kStopCodeJobRequest;
    }
}

// To be called when the mask is lifted or a job frame begins. A held request made
// contextInterruptCode return 0, and the interpreter needs a new signal to ask again.
void contextRequestsOpen()
{
    ExecContext* c = current;
    if (c && c->pending && !requestHeld(c))
        interpRequestAttention();
}

// Acts on a request that arrived while the context was not running, before its interrupted
// operator goes on.
void contextResume()
{
    ExecContext* c = current;
    if (!c || !c->pending)
        return;
    std::uint32_t flags = c->detail->flags;
    if (flags & kCtxEnded)
        CantHappenForExport(kFatalCtxResumeEnded);
    // A finished or joined context runs no more PostScript; contextBody looks at a termination
    // request itself.
    if (flags & (kCtxFinished | kCtxJoined))
        return;
    // The context has just been switched away and back, so the request is already met.
    if (c->kind == kRequestSwitch) {
        c->pending = 0;
        return;
    }
    if (requestHeld(c))
        return;
    interpRequestAttention();
    PSObject trigger = NullObject;
    trigger.attr |= kAttrExecutable;
    // Executing a null object does no work but lets the interpreter notice the attention and take
    // the request. The resulting error is moved out of the nested run and raised again for the
    // operator that was waiting.
    if (interpExecute(trigger) != 0) {
        std::int32_t code = interpGetError();
        interpSetError(0);
        raisePSError(code);
    }
}

void contextFilesCloseSet(void (*proc)()) { filesClose = proc; }

// ---- Waiting -------------------------------------------------------------------------------------

bool contextWaitBlocked()
{
    ExecContext* self = requireCurrent();
    if (self->block) {
        contextWait(kSchedWait);
        if (current != self)
            CantHappenForExport(kFatalCtxNotCurrent);
        return true;
    }
    contextRunOthers(self);
    contextResume();
    return false;
}

int contextLocalSaveLevel() { return vm.localLevel; }

namespace {

void lockAcquireRecord(LockRecord* l, ArenaOffset lock)
{
    ExecContext* self = requireCurrent();
    if (l->owner == self->detail->id)
        raiseInvalidContext();
    // A loop, because a release only frees the lock and readies a waiter. Another context may take
    // the lock before that waiter runs, which then has to queue again.
    while (l->owner) {
        ExecContext* owner = contextFind(l->owner);
        if (!owner) { // its owner ended without releasing it
            l->owner = 0;
            break;
        }
        if (contextLocalSaveLevel() != 0 && owner->group == self->group)
            raiseInvalidContext(); // the owner could never run
        waiterAppend(&l->waiters, self, true);
        // The resource lock lies outside VM and passes 0 here.
        self->detail->waitLock = lock;
        bool blocked = true;
        waitingOn(&l->waiters, true, [&] { blocked = contextWaitBlocked(); });
        self->detail->waitLock = 0;
        if (!blocked && l->owner)
            raiseInvalidContext(); // nothing else can run to release it
    }
    l->owner = self->detail->id;
}

// Wakes only the waiter at the head and leaves the lock free for it to claim. If the head is
// stale, the whole list is discarded.
void lockReleaseRecord(LockRecord* l)
{
    ExecContext* self = requireCurrent();
    if (l->owner != self->detail->id)
        raiseInvalidContext();
    l->owner = 0;
    if (l->waiters) {
        ExecContext* w = contextFind(l->waiters);
        if (w) {
            l->waiters = w->detail->nextLockWaiter;
            w->detail->nextLockWaiter = 0;
            contextReady(w);
        } else {
            l->waiters = 0;
        }
    }
}

} // namespace

void lockAcquire(ArenaOffset lock) { lockAcquireRecord(arenaAt<LockRecord>(lock), lock); }

void lockRelease(ArenaOffset lock) { lockReleaseRecord(arenaAt<LockRecord>(lock)); }

void resourceLockAcquire()
{
    ExecContext* self = requireCurrent();
    // Unlike a PostScript lock, this one nests. count holds the extra acquisitions: the first
    // leaves it at 0, a second makes it 1, and it then takes two releases to free the lock.
    if (resourceLock.owner == self->detail->id) {
        ++resourceLock.count;
        return;
    }
    groupExclusiveAdd(1);
    ErrorFrame frame;
    if (frame.protect([] { lockAcquireRecord(&resourceLock, 0); })) {
        // Undoes the exclusivity taken before the wait; left in place, it would shut out the rest
        // of the group.
        groupExclusiveAdd(-1);
        frame.reraise();
    }
}

// Does nothing for a context that is not the owner, where lockRelease would raise. Exclusivity is
// given up only with the outermost release.
void resourceLockRelease()
{
    ExecContext* self = current;
    if (!self || resourceLock.owner != self->detail->id)
        return;
    if (resourceLock.count > 0) {
        --resourceLock.count;
        return;
    }
    lockReleaseRecord(&resourceLock);
    groupExclusiveAdd(-1);
}

// All joiners of the group share one list, so this also wakes those waiting for a different
// context.
void groupWakeJoinWaiters(VMGroup* group) { waitersWakeAll(&group->joinWaiters, false); }

void conditionNotify(ArenaOffset condition) { waitersWakeAll(&arenaAt<ConditionRecord>(condition)->waiters, false); }

void contextWaitOnCondition(ArenaOffset condition)
{
    ExecContext* self = requireCurrent();
    auto* cond = arenaAt<ConditionRecord>(condition);
    // Pushed at the front, so the latest waiter is the first that conditionNotify readies. The
    // value 1 set below marks a condition wait, 2 a join and 0 none.
    waiterPushFront(&cond->waiters, self, false);
    self->detail->waitingOn = 1;
    bool blocked = true;
    waitingOn(&arenaAt<ConditionRecord>(condition)->waiters, false, [&] { blocked = contextWaitBlocked(); });
    (void)blocked; // a wait without a co-thread ends after the others ran
}

void contextWaitToJoin(ExecContext* target)
{
    ExecContext* self = requireCurrent();
    VMGroup* g = self->group;
    // The target may end and be freed during the wait, so its pointer is not used again; the id is
    // looked up afterwards.
    std::uint32_t id = target->detail->id;
    // Tells the target's contextBody that there are joiners to wake.
    target->detail->flags |= kCtxJoinWaiter;
    waiterAppend(&g->joinWaiters, self, false);
    self->detail->waitingOn = 2;
    bool blocked = true;
    waitingOn(&g->joinWaiters, false, [&] { blocked = contextWaitBlocked(); });
    ExecContext* t = contextFind(id);
    // Checked only when the others ran in place. After a real suspension the function returns on
    // any wake of the group's joiners, so a return does not prove that this target has finished.
    if (!blocked && !(t && (t->detail->flags & kCtxFinished)))
        raiseInvalidContext(); // nothing left that could finish it
}

// ---- The body of a context co-thread ----------------------------------------------------------------

void contextBody()
{
    ExecContext* self = requireCurrent();
    vmSelectSpace(false);
    ContextDetail* d = self->detail;
    int failed = interpExecute(d->start);
    if (failed) {
        // Terminated, or an error no handler caught: the results are lost.
        interpSetError(0);
        if (filesClose)
            filesClose();
        d->flags |= kCtxJoined;
    } else if (d->flags & kCtxDetached) {
        if (filesClose)
            filesClose();
    } else {
        d->flags |= kCtxFinished;
        // The results stay on the operand stack; their place and count are recorded before any
        // joiner is woken to look for them.
        d->kept = operandStack;
        d->keptCount = stackDepth(operandStack);
        if (filesClose)
            filesClose();
        // Each pass first wakes joiners that announced themselves since the last one, then
        // suspends. Whoever joins or detaches this context sets the flag that ends the loop.
        while (!(d->flags & (kCtxDetached | kCtxJoined))) {
            if (d->flags & kCtxJoinWaiter) {
                d->flags &= ~kCtxJoinWaiter;
                groupWakeJoinWaiters(self->group);
            }
            // With a save still open, the results cannot be kept, as they may lie in VM that the
            // restore below takes back. The context counts as joined instead of finished.
            if (contextLocalSaveLevel() != 0) {
                d->flags = (d->flags & ~kCtxFinished) | kCtxJoined;
                break;
            }
            contextWait(kSchedWait);
            if (current != self)
                CantHappenForExport(kFatalCtxNotCurrent);
            // contextResume returns early for a finished context, so termination has to be handled
            // here, or the loop would go on waiting.
            if (self->pending && self->kind == kRequestTerminate) {
                self->pending = 0;
                d->flags = (d->flags & ~kCtxFinished) | kCtxJoined;
            }
        }
    }
    if (contextLocalSaveLevel() != 0) {
        // An error from the restore is swallowed, since no program is left to receive it.
        ErrorFrame frame;
        frame.protect([] { vmRestore(0); });
    }
    // From now on contextPostRequest ignores this context.
    d->flags |= kCtxEnded;
    self->pending = 0;
    // Covers joiners that the loop did not wake, such as those waiting on a context that failed.
    if (d->flags & kCtxJoinWaiter) {
        d->flags &= ~kCtxJoinWaiter;
        groupWakeJoinWaiters(self->group);
    }
    // The record is not freed here, on its own co-thread; contextEnd reaches the scheduler through
    // its end hook.
    contextWait(kSchedEnded);
}
