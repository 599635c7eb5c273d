// Control operators, job frames, bind and user objects.
#include "interp/exec/controlOps.h"

#include "interp/arith/arith.h"
#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/execContext.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/packedArray.h"

namespace {

// The control operators keep a loop, a catch or a job frame as objects on the execution stack, so
// an operator pushes its state, returns, and leaves the engine to carry on from there. A
// continuation runs after the engine has popped its mark and therefore finds the loop's state on
// top. exit, stop and errors unwind the same entries, so what an operator pushes must agree with
// what controlMarkCleanup drops. User objects live in an array in userdict instead. The package
// start must have registered the marks before any of these operators pushes one.
ControlServices services;
std::uint32_t* hostTickCounter = nullptr;

// A real limit within this magnitude still allows an integer loop: 1 1 3.5 counts in integers,
// while a limit of 1e10 makes the loop real.
constexpr float kIntegerLimitMagnitude = 2147483648.0f;

// The loop's procedure under the mark just popped.  When the current chunk
// is empty its shadow slot holds a copy of the object below, so the copy is
// read without stepping back into the previous chunk.
PSObject execStackProcedureCopy()
{
    // An empty stack means the loop's entries are gone, which no PostScript error can describe, so
    // it is fatal.
    if (stackCountUpTo(executionStack, 1) == 0)
        CantHappenForExport(kFatalEngineNoMark);
    return executionStack->top[-1];
}

bool allocatingGlobal() { return vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace); }

// Runs body with local VM as the allocation space; the previous space is
// selected again afterwards, also when body raises.
template <typename Body>
void inLocalVM(Body&& body)
{
    bool wasGlobal = allocatingGlobal();
    vmSelectSpace(false);
    ErrorFrame frame;
    if (frame.protect(body)) {
        // The space must be put back before reraise, which does not come back here.
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
}

PSObject userdictObject() { return indexedDictObject(false, kLocalRootUserdict); }

PSObject userObjectsName()
{
    PSObject n;
    nameFromCString(SystemNameTexts[kSysNameUserObjects], &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// The user-object array (undefined when there is none, typecheck when it is
// not an array, invalidaccess when it must be read and cannot) and a checked
// index into it.
PSObject userObjectArray(std::int32_t index, bool read)
{
    PSObject a;
    dictGet(userdictObject(), userObjectsName(), &a);
    if (objectType(a) != kTypeArray)
        raiseTypeCheck();
    if (read && !objectReadable(a))
        raiseInvalidAccess();
    if (index < 0 || std::uint32_t(index) >= objectLength(a))
        raiseRangeCheck();
    return a;
}

// ---- bind ------------------------------------------------------------------------------

void bindArray(ObjectStack* work, const PSObject& array)
{
    // An array that cannot be written is left as it is, without an error.
    if (!objectWritable(array))
        return;
    std::uint32_t n = objectLength(array);
    for (std::uint32_t i = 0; i < n; ++i) {
        // This is a copy of the element; changes reach the array only through arrayPutChecked.
        PSObject e = arenaAt<PSObject>(array.value)[i];
        if (!objectExecutable(e))
            continue;
        switch (objectType(e)) {
        case kTypeName: {
            PSObject value;
            // Only names whose value is an operator now are replaced. Undefined names and names of
            // procedures stay and are looked up when they run.
            if (dictStackLoad(e, &value) && objectType(value) == kTypeOperator)
                arrayPutChecked(array.attr, array.value, i, value);
            break;
        }
        case kTypeArray:
            if (objectWritable(e)) {
                // The element is pushed while still writable, because bindArray skips arrays it
                // cannot write. The stored reference then becomes read-only, so a procedure that
                // contains itself is not queued again through this element and the work ends.
                stackPushObject(work, e);
                objectSetAccess(e, kAccessReadExecute);
                arrayPutChecked(array.attr, array.value, i, e);
            }
            break;
        case kTypePackedArray:
            stackPushObject(work, e);
            break;
        default:
            break;
        }
    }
}

} // namespace

void controlServicesSet(const ControlServices& s) { services = s; }

void controlHostTickCounterSet(std::uint32_t* counter) { hostTickCounter = counter; }

// ---- Simple control -----------------------------------------------------------------------

void execOp()
{
    PSObject o;
    opStackPop(&o);
    execPushChecked(o);
}

namespace {

// The usual case of if and ifelse: n procedures over a boolean, all on top
// of the current chunk.  The chosen procedure goes straight to the execution
// stack, so the operands need not be kept while the operator runs.
bool conditionalInPlace(int procs)
{
    ObjectStack* s = operandStack;
    // Nothing has been changed whenever this function answers false, so the caller's general path
    // finds all operands in place and raises the proper error.
    if (s->top - s->lowLimit < procs + 1)
        return false;
    // For ifelse, base[0] is the boolean, base[1] the procedure for true and base[2] the one for
    // false.
    PSObject* base = s->top - (procs + 1);
    if (objectType(base[0]) != kTypeBoolean)
        return false;
    for (int i = 1; i <= procs; ++i)
        if (!procIsRunnable(base[i]))
            return false;
    PSObject chosen = procs == 1 ? base[1] : base[base[0].value != 0 ? 1 : 2];
    // Only if can end up running nothing; ifelse runs one of its two procedures either way.
    bool run = procs == 2 || base[0].value != 0;
    // Lowering top directly bypasses the pop functions, so operands with the recent bit are noted
    // here first.
    for (PSObject* p = base; p < s->top; ++p)
        if (p->attr & kAttrRecent)
            recentPopNoteSlow(*p);
    s->top = base;
    // A runnable procedure passes the access check of execPushChecked.
    if (run)
        stackPushObject(executionStack, chosen);
    return true;
}

} // namespace

void ifOp()
{
    if (conditionalInPlace(1))
        return;
    PSObject p;
    opStackPopProc(&p);
    if (opStackPopBool())
        execPushChecked(p);
}

void ifelseOp()
{
    if (conditionalInPlace(2))
        return;
    PSObject p2, p1;
    opStackPopProc(&p2);
    opStackPopProc(&p1);
    execPushChecked(opStackPopBool() ? p1 : p2);
}

// Nothing is raised here. The code stays pending until the engine's next attention step raises it
// and unwinds to the nearest stopped or job frame.
void stopOp() { interpSetError(kStopCodeStop); }

void stoppedOp()
{
    PSObject o;
    opStackPop(&o);
    // The mark goes under the object: reached normally it pushes false, while a stop that unwinds
    // to it pushes true. Being there already, it also catches the stop of a handler called for an
    // access error in the next line.
    execStackPush(engineMark(kMarkStopped));
    execPushChecked(o);
}

void superexecOp()
{
    PSObject o;
    opStackPop(&o);
    JobState* js = jobState;
    js->superexecDepth += 1;
    // This runs a nested engine loop. A failure comes back as a pending code, which the outer loop
    // acts on after this operator returns.
    interpExecute(o);
    // The engine's error path sets the depth to 0, so an unconditional decrement could make it
    // negative.
    if (js->superexecDepth > 0)
        js->superexecDepth -= 1;
}

// ---- Loops --------------------------------------------------------------------------------

void loopOp()
{
    PSObject p;
    opStackPopProc(&p);
    // No pass starts here; the first one, like the later ones, is started by loopContinueOp when
    // the engine meets the mark.
    execStackPush(p);
    execStackPush(engineMark(kMarkLoop));
}

void loopContinueOp()
{
    // The engine uses up the array it runs by shortening its stack entry, so a copy runs and the
    // original stays below for the next pass.
    PSObject p = execStackProcedureCopy();
    execStackPush(engineMark(kMarkLoop));
    execStackPush(p);
}

void repeatOp()
{
    PSObject p;
    opStackPopProc(&p);
    std::int32_t n = opStackPopInt();
    if (n < 0)
        raiseRangeCheck();
    execStackPush(p);
    execStackPushInt(n);
    execStackPush(engineMark(kMarkRepeat));
}

void repeatContinueOp()
{
    std::int32_t n = execStackPopInt();
    // The count is of passes still to run: 2 runs and stores 1, 1 runs and stores 0, and 0 drops
    // the procedure. A count of 0 at the start runs nothing.
    if (n <= 0) {
        stackDropObject(executionStack);
        return;
    }
    PSObject p = execStackProcedureCopy();
    execStackPushInt(n - 1);
    execStackPush(engineMark(kMarkRepeat));
    execStackPush(p);
}

void forOp()
{
    PSObject p;
    opStackPopProc(&p);
    PSObject limit = opStackPopNumberObject();
    PSObject increment = opStackPopNumberObject();
    PSObject initial = opStackPopNumberObject();
    // The limit is read as a real only after the integer test on it has failed.
    bool integers = objectType(initial) == kTypeInteger && objectType(increment) == kTypeInteger &&
                    (objectType(limit) == kTypeInteger ||
                     (objectReal(limit) <= kIntegerLimitMagnitude && objectReal(limit) >= -kIntegerLimitMagnitude));
    execStackPush(p);
    if (integers) {
        // A real limit stays a real: the integer control value is compared
        // with it exactly.
        execStackPush(limit);
        execStackPush(increment);
        execStackPush(initial);
        execStackPush(engineMark(kMarkIFor));
        return;
    }
    // Integer operands are rounded to float here, so 16777217 becomes 16777216.
    execStackPushReal(float(numberToDouble(limit)));
    execStackPushReal(float(numberToDouble(increment)));
    execStackPushReal(float(numberToDouble(initial)));
    execStackPush(engineMark(kMarkRFor));
}

void iforContinueOp()
{
    // The usual step: the control value, increment and limit lie on top of
    // the current chunk with the procedure under them, and there is room
    // for the mark and the procedure.  Numbers carry no recent references,
    // so the next control value can take the old one's slot.
    ObjectStack* es = executionStack;
    // Four entries are the control value, increment, limit and procedure; the two free slots are
    // for the mark and the procedure's copy.
    if (es->top - es->lowLimit >= 4 && es->highLimit - es->top >= 2) {
        PSObject* control = es->top - 1;
        std::int32_t value = objectInt(*control);
        std::int32_t step = objectInt(es->top[-2]);
        double bound = numberToDouble(es->top[-3]);
        bool done = step > 0 ? bound < double(value) : double(value) < bound;
        std::int32_t next;
        // When the loop is done or the sum overflows, nothing has been touched yet and the general
        // code below decides again.
        if (!done && intAddChecked(value, step, &next)) {
            // The current value must be pushed before its slot is overwritten with the next one.
            opStackPush(*control);
            control->value = std::uint32_t(next);
            PSObject p = es->top[-4];
            execStackPush(engineMark(kMarkIFor));
            execStackPush(p);
            return;
        }
    }
    PSObject control, increment, limit;
    execStackPop(&control);
    execStackPop(&increment);
    execStackPop(&limit);
    std::int32_t value = objectInt(control);
    std::int32_t step = objectInt(increment);
    double bound = numberToDouble(limit); // exact for integers and reals alike
    // With 1 1 3 the procedure gets 1, 2 and 3; at 4 the test 3 < 4 ends the loop. A step of 0 is
    // tested like a negative one.
    bool done = step > 0 ? bound < double(value) : double(value) < bound;
    if (done) {
        stackDropObject(executionStack);
        return;
    }
    opStackPush(control);
    std::int32_t next;
    // For 2147483646 with step 2 there is no next value. No state or mark is pushed back, so the
    // original procedure on top runs and the loop is over.
    if (!intAddChecked(value, step, &next))
        return; // the last value of the type: the procedure runs one last time
    PSObject p = execStackProcedureCopy();
    execStackPush(limit);
    execStackPush(increment);
    execStackPushInt(next);
    execStackPush(engineMark(kMarkIFor));
    execStackPush(p);
}

void rforContinueOp()
{
    PSObject control, increment, limit;
    execStackPop(&control);
    execStackPop(&increment);
    execStackPop(&limit);
    float value = objectReal(control);
    float step = objectReal(increment);
    float bound = objectReal(limit);
    bool done = step > 0.0f ? bound < value : value < bound;
    if (done) {
        stackDropObject(executionStack);
        return;
    }
    // Rounding errors add up from pass to pass: in 0 0.1 1 the tenth sum is slightly above 1, so
    // the procedure runs ten times and never gets 1.
    float next = value + step;
    PSObject p = execStackProcedureCopy();
    execStackPush(limit);
    execStackPush(increment);
    execStackPushReal(next);
    execStackPush(engineMark(kMarkRFor));
    opStackPush(control);
    execStackPush(p);
}

void exitOp()
{
    for (;;) {
        PSObject m;
        popToControlMark(&m);
        switch (controlKind(m)) {
        case kControlExec:
            // The engine's error path expects "@exec" on top: it drops the mark, leaves this
            // interpExecute with the exit code pending, and the calling loop then runs "@exit" to
            // go on searching in its own entries.
            execStackPush(m);
            raisePSError(kStopCodeExit);
        case kControlCatch:
            // The catching mark goes back so that the stopped or job frame still stands when the
            // error's handler stops.
            execStackPush(m);
            raiseErrorIndex(kErrNameInvalidExit);
        case kControlRun:
            // The file is closed and the run is over before the error is raised; its mark is not
            // put back.
            controlMarkCleanup(m);
            raiseErrorIndex(kErrNameInvalidExit);
        case kControlMonitor:
            // A monitor does not stop the search: it is cleaned up and the loop around it is
            // looked for.
            controlMarkCleanup(m);
            break;
        default: // a loop: its entries go and the loop is left
            controlMarkCleanup(m);
            return;
        }
    }
}

// ---- run ------------------------------------------------------------------------------------

void runFileOp()
{
    PSObject name;
    opStackPopReadableString(&name);
    PSObject file;
    inLocalVM([&] {
        if (!services.fileOpen)
            raiseUndefinedFilename();
        services.fileOpen(name, "r", &file);
    });
    file.attr |= kAttrExecutable;
    // The lower entry is kept for closing, the upper one is executed.
    execStackPush(file);
    execStackPush(engineMark(kMarkRun));
    execStackPush(file);
}

// The normal end uses the same cleanup as unwinding, so the file is closed in one place.
void runMarkOp() { controlMarkCleanup(engineMark(kMarkRun)); }

// ---- bind ------------------------------------------------------------------------------------

void bindOp()
{
    PSObject top;
    opStackTop(&top);
    // A work stack takes the place of recursion, so deep nesting of procedures does not use up the
    // C++ stack.
    ObjectStack* work = objectStackCreate(kStackTemporaries);
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        stackPushObject(work, top);
        while (stackCountUpTo(work, 1) > 0) {
            PSObject o;
            stackPopObject(work, &o);
            switch (objectType(o)) {
            case kTypeArray:
                bindArray(work, o);
                break;
            case kTypePackedArray:
                packedArrayBind(work, o);
                break;
            default:
                raiseTypeCheck();
            }
        }
    });
    // The work stack is destroyed on both paths, before anything is raised again.
    stackDestroy(work);
    if (!failed)
        return;
    // The engine's overflow recovery knows only the four interpreter stacks and treats any other
    // as fatal, so an overflow of the work stack is turned into limitcheck here.
    if (frame.code() == kErrCodeStackOverflow && stackOverflowLast() == work)
        raiseLimitCheck();
    frame.reraise();
}

// ---- Job frames -------------------------------------------------------------------------------

void startjobOp()
{
    PSObject password;
    opStackPop(&password);
    bool keepGlobal = opStackPopBool();
    JobState* js = jobState;
    std::int32_t code = 0;
    // A password is looked at only in a job server context, inside an open job frame, and at the
    // save level at which jobExecOp opened that frame.
    if (vm.context && (vm.context->flags & kVMContextJobServer) && vm.localLevel == js->jobSaveLevel &&
        js->jobFrames > 0 && services.passwordMatches) {
        // The system password is tried first, so a password that matches both parameters gives the
        // system code.
        if (services.passwordMatches(kParamSystemParamsPassword, password))
            code = kStopCodeStartJobSystem;
        else if (services.passwordMatches(kParamStartJobPassword, password))
            code = kStopCodeStartJob;
        if (code != 0 && !keepGlobal)
            code = kStopCodeStartJobFalse;
    }
    // The code unwinds to the "@aborted" mark, where the engine turns it into the integer result
    // of the job frame.
    if (code != 0)
        raisePSError(code);
    // A refusal is not an error: the context sleeps and the operator answers false.
    if (services.sleepMs)
        services.sleepMs(kStartJobRefusedSleepMs);
    opStackPushBool(0);
}

void jobExecOp()
{
    JobState* js = jobState;
    // jobEnd is 0 while a frame opened with false runs, and the end of a frame sets it back to 1.
    if (js->jobEnd == 0)
        raiseInvalidAccess();
    refuseInJob();
    PSObject o;
    opStackPop(&o);
    bool flag = opStackPopBool();
    execStackPush(engineMark(kMarkAborted));
    execPushChecked(o);
    // The job state changes only after both pushes have succeeded.
    js->jobEnd = flag ? 1 : 0;
    js->jobFrames += 1;
    js->jobSaveLevel = vm.localLevel;
    // The frame is open to the requests the server's mask held back.
    contextRequestsOpen();
}

// ---- User objects -------------------------------------------------------------------------------

void defineuserobjectOp()
{
    PSObject object;
    opStackPop(&object);
    std::int32_t index = opStackPopInt();
    if (index < 0 || index > kUserObjectIndexMax)
        raiseRangeCheck();
    vmStoreCheck(&object, nullptr);
    PSObject dict = userdictObject();
    PSObject key = userObjectsName();
    PSObject array;
    bool present = dictTryGet(dict, key, &array);
    if (present && objectType(array) != kTypeArray)
        raiseTypeCheck();
    if (!present || std::uint32_t(index) >= objectLength(array)) {
        std::uint32_t length;
        if (!present) {
            // The first array has at least 10 elements: index 3 gives 10, index 12 gives 13.
            length = std::uint32_t(index) + 1 > 10 ? std::uint32_t(index) + 1 : 10;
        } else {
            std::uint32_t old = objectLength(array);
            // Growth doubles the length unless the index needs more: from 10, index 10 gives 20
            // and index 25 gives 26. From 32768 on doubling would pass 65535, the length the
            // largest index needs, so the array grows just enough.
            length = old >= 32768 || std::uint32_t(index) >= 2 * old ? std::uint32_t(index) + 1 : 2 * old;
        }
        PSObject grown;
        // The array is made in local VM whatever space the job has selected, since it is stored in
        // the local userdict.
        inLocalVM([&] { vmAllocArray(length, &grown); });
        if (present)
            arrayCopyChecked(array, grown);
        vmStoreCheck(&grown, nullptr);
        dictPut(dict, key, grown);
        array = grown;
    }
    arrayPutChecked(array.attr, array.value, std::uint32_t(index), object);
}

void execuserobjectOp()
{
    std::int32_t index = opStackPopInt();
    PSObject a = userObjectArray(index, true);
    execPushChecked(arenaAt<PSObject>(a.value)[index]);
}

void undefineuserobjectOp()
{
    std::int32_t index = opStackPopInt();
    PSObject a = userObjectArray(index, false);
    // The slot becomes null and the array keeps its length, so the index remains valid.
    arrayPutChecked(a.attr, a.value, std::uint32_t(index), NullObject);
}

// ---- Package start ---------------------------------------------------------------------------------

void controlPackageInit(int stage)
{
    if (stage == 0) {
        // With a host counter the engine stops counting operators itself; null returns it to its
        // own count.
        tickCounterSet(hostTickCounter);
        return;
    }
    if (stage != 1)
        return;
    // The order must be that of EngineMark, because one index selects the procedure, the name and
    // the kind.
    static constexpr OperatorProc kMarkProcs[kEngineMarkCount] = {
        execMarkOp,     stoppedMarkOp, abortedMarkOp,  loopContinueOp, repeatContinueOp,
        iforContinueOp, rforContinueOp, runMarkOp,     exitOp,
    };
    PSObject op;
    operatorRegisterInDict("stopped", stoppedOp, kControlNone, &op);
    auto mark = [&](int i) {
        operatorRegisterInDict(EngineMarkNames[i], kMarkProcs[i], EngineMarkKinds[i], &op);
        // The engine recognises its marks by comparing with the objects stored here.
        engineMarkSet(EngineMark(i), op);
    };
    mark(kMarkExit);
    for (int i = 0; i < kMarkExit; ++i)
        mark(i);
    dictStackBegin(internalOperatorDict());
    ErrorFrame frame;
    // The internal dictionary must leave the dictionary stack even when registration fails, so the
    // error is held until dictStackEnd has run.
    if (frame.protect([] { operatorRegister("superexec", superexecOp); })) {
        dictStackEnd();
        frame.reraise();
    }
    dictStackEnd();
}
