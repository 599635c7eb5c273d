// The context operators.
#include "interp/exec/contextOps.h"

#include "interp/os/osLayer.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/exec/execContext.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/scheduler.h"
#include "interp/memory/arena.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"

namespace {

[[noreturn]] void raiseInvalidContext() { raiseErrorIndex(kErrNameInvalidContext); }

// The current context.  A program run by a host that keeps no contexts
// gets invalidcontext rather than ending the interpreter.
ExecContext* requireContext()
{
    ExecContext* c = contextCurrent();
    if (!c)
        raiseInvalidContext();
    return c;
}

// The context named by the id on the operand stack.
ExecContext* popContext()
{
    // Callers must test the result for null, which stands for an id that names no context.
    std::int32_t id = opStackPopInt();
    return contextFind(std::uint32_t(id));
}

void popRecord(int subtype, PSObject* out)
{
    opStackPop(out);
    // The full type includes the record's subtype, so a lock given where a condition is expected
    // raises typecheck.
    if (objectFullType(*out) != subtype)
        raiseTypeCheck();
}

// What a forked context executes first: the value stored in the internal
// operator dictionary under the name that the contexts' internal array
// holds; without one, the executable name exec, which runs the procedure
// on top of the new context's operand stack.
PSObject forkStartObject()
{
    VMSharedRoot* root = vm.sharedRoot;
    // The array's type and length are checked before it is indexed. Any mismatch here, a key that
    // is not a name or a name missing from the dictionary leads to the fallback below.
    if (root && objectType(root->internalArrays) == kTypeArray &&
        objectLength(root->internalArrays) == kInternalArrayCount) {
        const PSObject* arrays = arenaAt<PSObject>(root->internalArrays.value);
        const PSObject& contexts = arrays[kInternalContexts];
        if (objectType(contexts) == kTypeArray && objectLength(contexts) == kInternalContextsLength) {
            PSObject key = internalArrayGet(kInternalContexts, kInternalContextsLength)[kContextsForkStartName];
            PSObject value;
            if (objectType(key) == kTypeName && dictGetNoCheck(internalOperatorDict(), key, &value))
                return value;
        }
    }
    PSObject exec;
    nameFromCString("exec", &exec);
    // Without the executable bit the name would be pushed as a literal instead of running the
    // procedure.
    exec.attr |= kAttrExecutable;
    return exec;
}

} // namespace

// ---- Set 0x401 ---------------------------------------------------------------------------

void quitOp()
{
    ExecContext* c = requireContext();
    // In a job server's group, quit is refused while a local save is outstanding. Otherwise the
    // context is not ended here; a terminate request is posted to it.
    if (c->group && c->group->jobServer && contextLocalSaveLevel() != 0)
        raiseInvalidAccessAlways();
    contextPostRequest(c, kRequestTerminate);
}

void realtimeOp() { opStackPushInt(os_clock()); }

void usertimeOp() { opStackPushInt(os_userclock()); }

// ---- Set 0x404 ----------------------------------------------------------------------------

// The interrupt mask belongs to the current context; without one (a boot
// without contexts) no request can come, and there is nothing to mask.  It
// is the job server's, between its jobs: a job frame is open to requests
// whatever the mask, and a job cannot change it.
void interruptsDiscardOp()
{
    refuseInJob();
    ExecContext* c = contextCurrent();
    if (!c)
        return;
    // However deeply interrupts were disabled, the count returns to 0. A pending request is
    // dropped only if its kind is maskable; others stay pending.
    c->detail->mask = 0;
    if (c->pending && contextRequestMaskable(c->kind))
        c->pending = 0;
}

void interruptsDisableOp()
{
    refuseInJob();
    // The mask is a nesting count, so each disable needs its own enable.
    if (ExecContext* c = contextCurrent())
        c->detail->mask += 1;
}

void interruptsEnableOp()
{
    refuseInJob();
    ExecContext* c = contextCurrent();
    // A surplus enable leaves the count at 0. From 2, the first enable gives 1 and does nothing
    // more; the second gives 0 and, if a request was held back meanwhile, makes the interpreter
    // look at it.
    if (c && c->detail->mask > 0 && --c->detail->mask == 0 && c->pending)
        interpRequestAttention();
}

void interruptsNextJobOp()
{
    refuseInJob();
    if (ExecContext* c = contextCurrent())
        contextNextJob(c);
}

// ---- Set 0x403 ----------------------------------------------------------------------------

void conditionOp()
{
    PSObject o;
    vmAllocRecord(kSubtypeCondition, 8, &o);
    opStackPush(o);
}

void lockOp()
{
    PSObject o;
    vmAllocRecord(kSubtypeLock, 16, &o);
    opStackPush(o);
}

void currentcontextOp() { opStackPushInt(std::int32_t(contextHandle(requireContext()))); }

void detachOp()
{
    ExecContext* t = popContext();
    // A context can be detached or joined once only; a second attempt by either operator raises
    // invalidcontext.
    if (!t || (t->detail->flags & (kCtxDetached | kCtxJoined)))
        raiseInvalidContext();
    t->detail->flags |= kCtxDetached;
    // A finished context is kept for a join that can no longer come, so it is made ready to go on,
    // as joinOp does after taking the results.
    if (t->detail->flags & kCtxFinished)
        contextReady(t);
    // Woken waiters look the context up again in joinOp's loop, find it detached and raise
    // invalidcontext instead of waiting on.
    if (t->detail->flags & kCtxJoinWaiter) {
        t->detail->flags &= ~kCtxJoinWaiter;
        groupWakeJoinWaiters(t->group);
    }
}

void forkOp()
{
    ExecContext* parent = requireContext();
    // The count includes the procedure on top: for a mark, two arguments and a procedure, n is 3.
    // The operands are only read here and stay in place until the child is complete, so a failure
    // leaves them on the parent's stack.
    std::int32_t n = stackCountToMark(operandStack);
    if (contextLocalSaveLevel() != 0)
        raiseInvalidContext();
    if (n == 0)
        raiseErrorIndex(kErrNameStackUnderflow);
    PSObject proc = *stackIndex(operandStack, 0);
    int t = objectType(proc);
    if (t != kTypeArray && t != kTypePackedArray)
        raiseTypeCheck();
    if ((proc.attr & kAttrAccessExecute) == 0)
        raiseInvalidAccess();

    StreamRecord* input = nullptr;
    StreamRecord* output = nullptr;
    if (!contextStreamsMake(&input, &output))
        raiseLimitCheck();

    // contextCreate makes the child current, after which operandStack, dictionaryStack and
    // jobState are the child's. Whatever is to be inherited from the parent must be fetched before
    // that.
    ObjectStack* parentOperands = operandStack;
    ObjectStack* parentDicts = dictionaryStack;
    std::int32_t objectFormat = jobState->objectFormat;
    const ContextGraphicsHooks& graphics = contextGraphicsHooks();
    const void* parentStates = graphics.currentStates ? graphics.currentStates() : nullptr;
    ExecContext* child = nullptr;
    ErrorFrame frame;
    // The body runs with the child current from contextCreate on; protect returns true if an error
    // was raised in it. All n operands are copied, leaving the procedure on top for the start
    // object. Dictionaries go from the bottom up to keep their order: at depth 3, indexes 2, 1, 0.
    if (frame.protect([&] {
            PSObject start = forkStartObject();
            child = contextCreate(parent->group, input, output, start);
            if (parentStates && graphics.statesCopyFrom)
                graphics.statesCopyFrom(parentStates);
            stackCopyObjects(parentOperands, operandStack, n);
            for (std::int32_t i = stackDepth(parentDicts) - 1; i >= 0; --i)
                dictStackBegin(*stackIndex(parentDicts, i));
            jobState->objectFormat = objectFormat;
        })) {
        // An error raised while the child was current was recorded there.
        PSObject errorName = NullObject;
        // The name must be read before the switch back to the parent, because the record belongs
        // to the child.
        if (child && frame.code() == kErrCodeRecorded)
            errorName = recordedErrorName();
        if (child) {
            // Made but not complete: it ends itself as soon as it runs.
            contextPostRequest(child, kRequestTerminate);
            contextReady(child);
        }
        if (!contextMakeCurrent(parent))
            CantHappenForExport(kFatalCtxParentLost);
        // An error recorded in the child is raised anew by name, so that it is recorded in the
        // parent too; any other is passed on as it came.
        if (!objectIsNull(errorName))
            raiseErrorName(errorName);
        frame.reraise();
    }
    if (!contextMakeCurrent(parent))
        CantHappenForExport(kFatalCtxParentLost);
    opStackClearToMark();
    opStackPushInt(std::int32_t(contextHandle(child)));
    // The child is made ready last, once its stacks are filled and its id is on the parent's
    // stack.
    contextReady(child);
}

void joinOp()
{
    ExecContext* self = requireContext();
    std::int32_t id = opStackPopInt();
    ExecContext* target = nullptr;
    for (;;) {
        // The id is looked up again after each wait, because meanwhile the target may have been
        // detached, joined by another context or removed. Joining oneself is refused, as it could
        // never finish.
        target = contextFind(std::uint32_t(id));
        if (!target || target == self || (target->detail->flags & (kCtxDetached | kCtxJoined)) ||
            target->group != self->group || contextLocalSaveLevel() != 0)
            raiseInvalidContext();
        if (target->detail->flags & kCtxFinished)
            break;
        contextWaitToJoin(target);
    }
    ContextDetail* d = target->detail;
    // Replacing finished with joined lets only one join take the results.
    d->flags = (d->flags & ~kCtxFinished) | kCtxJoined;
    opStackPushMark();
    // The results go above the new mark and are copied before the target is made ready, since it
    // may then run on to its end.
    stackCopyObjects(d->kept, operandStack, d->keptCount);
    contextReady(target);
    // Other contexts waiting for the same target wake, see it joined and raise invalidcontext.
    if (d->flags & kCtxJoinWaiter) {
        d->flags &= ~kCtxJoinWaiter;
        groupWakeJoinWaiters(target->group);
    }
}

void monitorOp()
{
    PSObject proc;
    PSObject lock;
    opStackPopProc(&proc);
    popRecord(kSubtypeLock, &lock);
    const PSObject& mark = contextMonitorMark();
    // This is tested before the lock is taken, so that the error cannot leave it held.
    if (objectIsNull(mark))
        raiseErrorIndex(kErrNameUndefined);
    lockAcquire(lock.value);
    // The procedure is on top and runs first; when it is done, the mark comes up with the lock
    // directly beneath it.
    execStackPush(lock);
    execStackPush(mark);
    execStackPush(proc);
}

void notifyOp()
{
    PSObject condition;
    popRecord(kSubtypeCondition, &condition);
    conditionNotify(condition.value);
}

void waitOp()
{
    PSObject condition;
    PSObject lock;
    // The condition is on top of the lock. With a local save outstanding, both must be in global
    // VM.
    popRecord(kSubtypeCondition, &condition);
    popRecord(kSubtypeLock, &lock);
    if (contextLocalSaveLevel() != 0 && (!objectGlobal(lock) || !objectGlobal(condition)))
        raiseInvalidContext();
    // The lock is given up during the wait so that another context can enter the monitor and
    // notify. It is taken again before returning, because the enclosing monitor procedure goes on
    // as its holder.
    lockRelease(lock.value);
    contextWaitOnCondition(condition.value);
    lockAcquire(lock.value);
}

void yieldOp()
{
    ExecContext* c = requireContext();
    if (c->block)
        contextWait(kSchedYield);
    else
        contextRunOthers(c);
}
