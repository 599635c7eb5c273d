// The execution engine.
#include "interp/exec/engine.h"

#include <atomic>
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/contextData.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/scanner.h"
#include "interp/memory/arena.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/packedArray.h"

JobState* jobState = nullptr;
PSObject* recordedErrorSlot = nullptr;

namespace {

PSObject marks[kEngineMarkCount];
PSObject errorDict = NullObject;
PSObject interruptName = NullObject;
PSObject timeoutName = NullObject;
EngineHooks hooks;
EngineServices services;

std::uint32_t internalTicks = 0;
// The signals (interrupt, timeout) handed to their handlers so far.
std::uint32_t signalsTaken = 0;
std::uint32_t* tickCounter = &internalTicks;
std::uint32_t tickLimit = 0x7FFFFFFFu;
bool externalCounter = false;

std::uint32_t* watchWord = nullptr;
std::uint32_t* watchCopy = nullptr;
int watchEnabled = 0;

// The host raises its word from outside the interpreter's thread (a timer,
// another task): read it as the shared word it is.
bool watchedWordChanged()
{
    return watchEnabled && std::atomic_ref<std::uint32_t>(*watchWord).load(std::memory_order_relaxed) != *watchCopy;
}

constexpr std::uint32_t kAllContextEvents = 0x1F;

// The job state's piece of the context block.  Pieces are only 4-byte
// aligned and the record holds host pointers, so the piece has room to
// align the record within it.
void* jobStatePiece = nullptr;

JobState* alignedJobState()
{
    auto at = reinterpret_cast<std::uintptr_t>(jobStatePiece);
    at = (at + alignof(JobState) - 1) & ~std::uintptr_t(alignof(JobState) - 1);
    return reinterpret_cast<JobState*>(at);
}
constexpr std::uint32_t kSearchAccess = kAttrAccessRead | kAttrAccessExecute;
constexpr std::int32_t kOverflowArrayMax = 500;

// What one run of the loop shares with its error path.
struct LoopState {
    PSObject current = NullObject; // the object being handled
    bool haveCurrent = false;
    bool operatorRunning = false;
    PSObject* operandTop = nullptr; // the operand stack's top at the call
    PSObject* tempTop = nullptr;
    PSObject* tempChunk = nullptr;
};

JobState* requireJobState()
{
    if (!jobState)
        CantHappenForExport(kFatalEngineNoJobState);
    return jobState;
}

bool isMark(const PSObject& o, EngineMark which)
{
    const PSObject& m = marks[which];
    return objectType(o) == kTypeOperator && objectType(m) == kTypeOperator && o.value == m.value &&
           objectLength(o) == objectLength(m);
}

bool collectRequested()
{
    return (vm.globalSpace && (vm.globalSpace->flags & kSpaceCollectRequested)) ||
           (vm.localSpace && (vm.localSpace->flags & kSpaceCollectRequested));
}

void holdCounts(int delta)
{
    recentAllocRanges[0].hold += delta;
    recentAllocRanges[1].hold += delta;
}

[[gnu::always_inline]] inline void temporariesBack(const LoopState& st)
{
    // Most operators leave the temporaries stack as they found it.
    if (temporariesStack->top == st.tempTop)
        return;
    if (temporariesStack->chunk == st.tempChunk)
        temporariesStack->top = st.tempTop;
    else
        stackSetTop(temporariesStack, st.tempTop);
}

void accessCheck(const PSObject& o)
{
    if ((o.attr & kSearchAccess) == 0)
        raiseInvalidAccess();
}

bool searchType(int type)
{
    return type == kTypeString || type == kTypeFile || type == kTypeArray || type == kTypePackedArray;
}

// errordict's handler for an error name, read without access checks.
bool errorHandler(const PSObject& name, PSObject* handler)
{
    if (objectType(errorDict) != kTypeDictionary || objectType(name) != kTypeName)
        return false;
    return dictGetNoCheck(errorDict, name, handler);
}

[[gnu::always_inline]] inline void callOperator(LoopState& st, const PSObject& op)
{
    st.current = op;
    st.haveCurrent = true;
    st.operandTop = operandStack->top;
    st.operatorRunning = true;
    std::uint32_t index = objectLength(op);
    OperatorProc proc = index < operatorTable.count ? operatorTable.procs[index] : unregisteredOp;
    proc();
    st.operatorRunning = false;
    temporariesBack(st);
    if (!externalCounter)
        ++*tickCounter;
}

inline void executeName(LoopState& st, const PSObject& name);

// The value of a name found on the dictionary stack.
[[gnu::always_inline]] inline void handleValue(LoopState& st, PSObject value)
{
    value.attr &= ~kAttrColour;
    if (!objectExecutable(value)) {
        stackPushObject(operandStack, value);
        return;
    }
    int type = objectType(value);
    if (type == kTypeOperator) {
        callOperator(st, value);
        return;
    }
    if (searchType(type))
        accessCheck(value);
    stackPushObject(executionStack, value);
}

// An executable element of a procedure, or a token.
[[gnu::always_inline]] inline void handleElement(LoopState& st, const PSObject& e)
{
    switch (objectType(e)) {
    case kTypeName:
        executeName(st, e);
        break;
    case kTypeOperator:
        callOperator(st, e);
        break;
    case kTypeString:
    case kTypeFile:
        st.current = e;
        st.haveCurrent = true;
        accessCheck(e);
        stackPushObject(executionStack, e);
        break;
    case kTypeArray:
    case kTypePackedArray:
        st.current = e;
        st.haveCurrent = true;
        stackPushObject(operandStack, e);
        break;
    default:
        st.current = e;
        st.haveCurrent = true;
        stackPushObject(executionStack, e);
        break;
    }
}

[[gnu::always_inline]] inline void executeName(LoopState& st, const PSObject& name)
{
    st.current = name;
    st.haveCurrent = true;
    NameRecord* n = arenaAtNonNull<NameRecord>(name.value);
    PSObject value;
    bool cached = false;
    if (n->generation == dictStackGeneration && n->cachedEntry) {
        value = arenaAtNonNull<PSObject>(n->cachedEntry)[1];
        cached = objectFullType(value) != kSubtypeComputedValue;
    }
    if (!cached && !dictStackLookup(n, &value)) {
        raiseUndefined();
    }
    handleValue(st, value);
}

// One step of an executable array on top of the execution stack: literal
// elements go straight to the operand stack; the first executable one is
// handled, after the array has been shortened (or popped, for the last
// element, so that a call in tail position leaves nothing behind).
[[gnu::always_inline]] inline void procedureStep(LoopState& st)
{
    for (;;) {
        PSObject* slot = executionStack->top - 1;
        std::uint32_t n = objectLength(*slot);
        if (n == 0) {
            stackDropObject(executionStack);
            return;
        }
        PSObject* stored = arenaAtNonNull<PSObject>(slot->value);
        PSObject e = *stored;
        e.attr &= ~kAttrColour;
        if (e.attr & kAttrRecent) [[unlikely]] {
            // A stored reference keeps the recent bit after its range has
            // moved past it, and would pay the range test at every push:
            // outside the range the bit means nothing, so it goes for good.
            const RecentAllocRange& r = recentAllocRanges[objectGlobal(e) ? 1 : 0];
            if (e.value < r.begin || e.value >= r.end) {
                e.attr &= ~kAttrRecent;
                stored->attr &= ~kAttrRecent;
            }
        }
        if (n == 1) {
            stackDropObject(executionStack);
        } else {
            slot->value += 8;
            objectSetLength(*slot, n - 1);
        }
        if (!objectExecutable(e)) {
            st.current = e;
            st.haveCurrent = true;
            stackPushObject(operandStack, e);
            if (n == 1)
                return;
            continue;
        }
        handleElement(st, e);
        return;
    }
}

void packedStep(LoopState& st)
{
    PSObject* slot = executionStack->top - 1;
    std::uint32_t n = objectLength(*slot);
    if (n == 0) {
        stackDropObject(executionStack);
        return;
    }
    PSObject e;
    if (n == 1) {
        PSObject last;
        execStackPop(&last);
        packedArrayNextElement(&last, &e);
    } else {
        packedArrayNextElement(slot, &e);
    }
    if (objectExecutable(e)) {
        handleElement(st, e);
    } else {
        st.current = e;
        st.haveCurrent = true;
        stackPushObject(operandStack, e);
    }
}

// A token scanned from an executable string or file T on top of the
// execution stack; rest replaces T (or T is popped when rest is null or
// empty).
void tokenStep(LoopState& st, const PSObject& token, const PSObject* rest)
{
    if (rest && objectLength(*rest) != 0) {
        PSObject* slot = executionStack->top - 1;
        *slot = *rest;
    } else if (rest) {
        stackDropObject(executionStack);
    }
    int type = objectType(token);
    if (type == kTypeName) {
        executeName(st, token);
    } else if (type == kTypeArray) {
        st.current = token;
        stackPushObject(executionStack, token);
    } else {
        st.current = token;
        handleElement(st, token);
    }
}

void closeEexecCurrent()
{
    if (services.closeEexecCurrentFile)
        services.closeEexecCurrentFile();
}

void pushHandlerFor(const PSObject& name)
{
    PSObject handler;
    if (!errorHandler(name, &handler))
        raiseUndefined();
    stackPushObject(executionStack, handler);
}

// What the standard handlers record in $error, written without access
// checks (the job may have made $error read-only); a failure to write is
// let go.
void errorRecordUnchecked(const PSObject& name, const PSObject& command)
{
    PSObject key, dict, newerror, errorname, commandKey;
    if (!vm.sharedRoot || !nameExists("$error", &key) ||
        !dictGetNoCheck(vm.sharedRoot->systemdict, key, &dict) || objectType(dict) != kTypeDictionary ||
        !nameExists("newerror", &newerror) || !nameExists("errorname", &errorname) ||
        !nameExists("command", &commandKey))
        return;
    ErrorFrame frame;
    frame.protect([&] {
        dictPutNoCheck(dict, errorname, name);
        dictPutNoCheck(dict, commandKey, command);
        dictPutNoCheck(dict, newerror, makeBoolean(true));
    });
}

// The attention step.  Answers 0 when the call ends normally, -1 to go on.
int attentionStep(JobState* js)
{
    std::int32_t code = hooks.attentionSource ? hooks.attentionSource() : 0;
    if (code == 0) {
        code = js->pendingCode;
        js->pendingCode = 0;
        js->attention = 0;
        std::int32_t again = hooks.attentionSource ? hooks.attentionSource() : 0;
        js->pendingCode = again;
        if (again != 0 || collectRequested())
            js->attention = 1;
    }
    switch (code) {
    case 0:
        gcRunRequested();
        return -1;
    case kStopCodeInterrupt:
        signalsTaken += 1;
        closeEexecCurrent();
        if (recordedErrorSlot && js->pendingCode == 0)
            *recordedErrorSlot = interruptName;
        pushHandlerFor(recordedErrorName());
        return -1;
    case kStopCodeTimeout:
        signalsTaken += 1;
        closeEexecCurrent();
        pushHandlerFor(timeoutName);
        return -1;
    case kStopCodeEndInterrupt:
    case kStopCodeEndTimeout: {
        // No handler runs: the signal is recorded as its handler would
        // have, and the job frame ends.
        const PSObject& name = code == kStopCodeEndInterrupt ? interruptName : timeoutName;
        closeEexecCurrent();
        errorRecordUnchecked(name, name);
        if (recordedErrorSlot)
            *recordedErrorSlot = name;
        raisePSError(kStopCodeJobRequest);
    }
    case kStopCodeExit:
        stackPushObject(executionStack, marks[kMarkExit]);
        return -1;
    case kStopCodeReturn:
        return 0;
    case kStopCodeSwitch:
        if (hooks.contextSwitch)
            hooks.contextSwitch();
        return -1;
    default:
        raisePSError(code);
    }
}

bool pollDue()
{
    if (*tickCounter >= tickLimit)
        return true;
    return watchedWordChanged();
}

// The loop proper.  Answers 0 when "@exec" ran.
int runLoop(LoopState& st)
{
    for (;;) {
        JobState* js = jobState;
        if (js->attention) {
            if (attentionStep(js) == 0)
                return 0;
        }
        if (hooks.poll) {
            while (pollDue())
                hooks.poll();
        }
        // The usual case first: the next element of a procedure.
        if (executionStack->top > executionStack->lowLimit) [[likely]] {
            constexpr std::uint32_t kMask = kAttrExecutable | kAttrTypeMask;
            constexpr std::uint32_t kProcedure = kAttrExecutable | (std::uint32_t(kTypeArray) << kAttrTypeShift);
            if ((executionStack->top[-1].attr & kMask) == kProcedure) {
                procedureStep(st);
                continue;
            }
        }
        PSObject t;
        stackTopObject(executionStack, &t);
        st.current = t;
        st.haveCurrent = true;
        if (!objectExecutable(t)) {
            stackPushObject(operandStack, t);
            stackDropObject(executionStack);
            continue;
        }
        switch (objectType(t)) {
        case kTypeNull:
            stackDropObject(executionStack);
            break;
        case kTypeName:
            stackDropObject(executionStack);
            executeName(st, t);
            break;
        case kTypeString: {
            PSObject rest = NullObject;
            PSObject token;
            if (!scanTokenFromString(t, &rest, &token, true)) {
                stackDropObject(executionStack);
                break;
            }
            tokenStep(st, token, &rest);
            break;
        }
        case kTypeFile: {
            const ScannerHooks& files = scannerHooks();
            if (!files.fileStream)
                raiseTypeCheck();
            PSObject token;
            if (!scanToken(files.fileStream(t), &token, true)) {
                stackDropObject(executionStack);
                if (files.fileCheck)
                    files.fileCheck(t);
                break;
            }
            tokenStep(st, token, nullptr);
            break;
        }
        case kTypeOperator:
            stackDropObject(executionStack);
            callOperator(st, t);
            break;
        case kTypeArray:
            procedureStep(st);
            break;
        case kTypePackedArray:
            packedStep(st);
            break;
        default:
            stackPushObject(operandStack, t);
            stackDropObject(executionStack);
            break;
        }
    }
}

// Pushes on the operand stack while unwinding; a push that fails names the
// operand stack and makes -3 pending.
void unwindPush(JobState* js, const PSObject& o)
{
    if (!stackPushGuarded(operandStack, o)) {
        js->overflowStack = operandStack;
        interpSetError(kErrCodeStackOverflow);
    }
}

enum : int { kGoOn = -1, kLeave = 1 };

// Unwinding for stop and job codes.
int unwindStop(JobState* js, std::int32_t code)
{
    for (;;) {
        PSObject m;
        popToControlMark(&m);
        if (isMark(m, kMarkExec)) {
            interpSetError(code);
            return kLeave;
        }
        if (isMark(m, kMarkStopped)) {
            if (code != kStopCodeStop)
                continue;
            js->pendingCode = 0;
            unwindPush(js, makeBoolean(true));
            return kGoOn;
        }
        if (isMark(m, kMarkAborted)) {
            std::int32_t result = code == kStopCodeStop ? 1 : -code - 9;
            js->jobFrames -= 1;
            js->jobEnd = 1;
            js->pendingCode = 0;
            unwindPush(js, makeInteger(result));
            return kGoOn;
        }
        controlMarkCleanup(m);
    }
}

// Each error handler runs above a mark of its own, an executable null the
// loop drops once the handler has finished, so that an error raised while
// handlers run can be told from one the job makes after they returned.
// Handlers that keep failing (one whose own error calls it again, or the
// standard ones when $error cannot be written) would otherwise call each
// other for ever, the stacks growing with each call.
constexpr std::uint32_t kHandlerMarkValue = 0x48444C52u;
constexpr int kHandlerNestingMax = 8;

PSObject handlerMark()
{
    PSObject m = NullObject;
    m.attr |= kAttrExecutable;
    m.value = kHandlerMarkValue;
    return m;
}

// The handlers running above the nearest stopped, job frame or return mark.
int handlersRunning()
{
    int count = 0;
    stackWalk(
        executionStack,
        [](PSObject* o, void* context) {
            int kind = controlKind(*o);
            if (kind == kControlExec || kind == kControlCatch)
                return 0;
            if (objectType(*o) == kTypeNull && objectExecutable(*o) && o->value == kHandlerMarkValue)
                ++*static_cast<int*>(context);
            return 1;
        },
        &count);
    return count;
}

// The error path: what the loop's frame does with a code that reached it.
int errorPath(LoopState& st, std::int32_t code)
{
    JobState* js = requireJobState();
    temporariesBack(st);
    if (code != kErrCodeRecorded) {
        PSObject name = NullObject;
        code = codeToErrorName(code, &name);
        if (code == kErrCodeRecorded)
            errorRecord(name, &js->errorKey, &js->errorValue);
    }
    js->errorKey = NullObject;
    js->errorValue = NullObject;

    switch (code) {
    case kErrCodeRecorded: {
        PSObject offending = NullObject;
        bool pushed = false;
        if (js->pushOffending) {
            if (st.operatorRunning)
                stackSetTop(operandStack, st.operandTop);
            if (st.haveCurrent) {
                offending = st.current;
                if (objectType(offending) == kTypeOperator) {
                    std::uint32_t index = objectLength(offending);
                    if (index < operatorTable.count && !objectIsNull(operatorTable.names[index]))
                        operatorObjectFromIndex(std::uint16_t(index), &offending);
                    else
                        objectSetAccess(offending, kAccessNone);
                }
                opStackPushForced(offending);
                pushed = true;
            }
        }
        st.operatorRunning = false;
        js->pushOffending = 1;
        js->superexecDepth = 0;
        js->pendingCode = 0;
        closeEexecCurrent();
        PSObject name = recordedErrorName();
        if (serverStepsRunning()) {
            // The server's own steps run no handler a job may have put in
            // errordict (it would run outside the job's frame, with the
            // server's state on the stacks): the error is recorded and
            // stops, as the standard handler does.
            if (pushed)
                stackDropObject(operandStack);
            errorRecordUnchecked(name, offending);
            *recordedErrorSlot = name;
            return unwindStop(js, kStopCodeStop);
        }
        int running = handlersRunning();
        if (running >= kHandlerNestingMax) {
            // The handlers' own errors: the job, or the stopped around it,
            // ends as a handler's stop would have ended it, with the error
            // the first of them was called for.
            errorRecordUnchecked(js->handledError, js->handledCommand);
            *recordedErrorSlot = js->handledError;
            return unwindStop(js, kStopCodeStop);
        }
        if (running == 0) {
            js->handledError = name;
            // Only a command that holds no VM is kept: the handlers may
            // restore or collect what a composite one points to.
            int type = objectType(offending);
            bool simple = type == kTypeName || type == kTypeOperator || type == kTypeInteger ||
                          type == kTypeReal || type == kTypeBoolean;
            js->handledCommand = simple ? offending : NullObject;
        }
        PSObject handler;
        if (!errorHandler(name, &handler)) {
            opStackPushForced(name);
            if (!errorHandler(ErrorNameTable[kErrNameUndefined], &handler))
                CantHappenForExport(kFatalEngineNoUndefined);
        }
        if (stackPushGuarded(executionStack, handlerMark()) && stackPushGuarded(executionStack, handler))
            return kGoOn;
        js->overflowStack = executionStack;
        [[fallthrough]];
    }
    case kErrCodeStackOverflow: {
        ObjectStack* s = js->overflowStack ? js->overflowStack : stackOverflowLast();
        js->overflowStack = nullptr;
        PSObject name;
        stackOverflowRecover(s, &name);
        errorRecord(name, nullptr, nullptr);
        interpSetError(kErrCodeRecorded);
        return kGoOn;
    }
    case kStopCodeStop:
    case kStopCodeJobRequest:
    case kStopCodeStartJobFalse:
    case kStopCodeStartJob:
    case kStopCodeStartJobSystem:
        return unwindStop(js, code);
    case kStopCodeInterrupt:
    case kStopCodeTimeout:
        interpSetError(code);
        return kGoOn;
    case kStopCodeExit: {
        PSObject top;
        stackTopObject(executionStack, &top);
        if (isMark(top, kMarkExec)) {
            stackDropObject(executionStack);
            interpSetError(code);
            return kLeave;
        }
        interpSetError(code);
        return kGoOn;
    }
    case kStopCodeReturn:
        CantHappenForExport(kFatalEngineReturnRaised);
    default:
        for (;;) {
            PSObject m;
            popToControlMark(&m);
            if (isMark(m, kMarkExec))
                break;
            controlMarkCleanup(m);
        }
        interpSetError(code);
        return kLeave;
    }
}

void leaveCall(JobState* js)
{
    js->depth -= 1;
    if (js->depth == 1)
        holdCounts(-1);
}

} // namespace

// ---- Job state -----------------------------------------------------------------------------

void engineContextDataRegister()
{
    contextDataRegister(&jobStatePiece, sizeof(JobState) + alignof(JobState), jobStateEvent,
                        kAllContextEvents);
    contextDataRegister(reinterpret_cast<void**>(&recordedErrorSlot), sizeof(PSObject), nullptr, 0);
}

void jobStateEvent(int event)
{
    if (!jobStatePiece)
        return; // a block made before the job state was registered
    jobState = alignedJobState();
    JobState* js = jobState;
    switch (event) {
    case kCtxEventCreated:
        std::memset(static_cast<void*>(js), 0, sizeof(JobState));
        js->pushOffending = 1;
        js->jobEnd = 1;
        js->errorKey = NullObject;
        js->errorValue = NullObject;
        js->randomSeed = 1;
        js->objectFormat = vm.languageLevel >= 2 ? 1 : 0;
        js->sequence = NullObject;
        js->handledError = NullObject;
        js->handledCommand = NullObject;
        js->stdinFile = NullObject;
        js->stdoutFile = NullObject;
        js->savedStacks[kStackOperand] = operandStack;
        js->savedStacks[kStackExecution] = executionStack;
        js->savedStacks[kStackDictionary] = dictionaryStack;
        js->savedStacks[kStackTemporaries] = temporariesStack;
        js->savedGeneration = dictStackGeneration;
        if (recordedErrorSlot)
            *recordedErrorSlot = NullObject;
        if (services.jobStdFilesMake)
            services.jobStdFilesMake();
        break;
    case kCtxEventFreeing:
        dictContextEnd();
        for (ObjectStack*& s : js->savedStacks) {
            if (s) {
                if (s == operandStack)
                    operandStack = nullptr;
                if (s == executionStack)
                    executionStack = nullptr;
                if (s == dictionaryStack)
                    dictionaryStack = nullptr;
                if (s == temporariesStack)
                    temporariesStack = nullptr;
                stackDestroy(s);
                s = nullptr;
            }
        }
        if (js->jobName) {
            memFree(js->jobName);
            js->jobName = nullptr;
        }
        jobState = nullptr;
        break;
    case kCtxEventSelected:
        operandStack = js->savedStacks[kStackOperand];
        executionStack = js->savedStacks[kStackExecution];
        dictionaryStack = js->savedStacks[kStackDictionary];
        temporariesStack = js->savedStacks[kStackTemporaries];
        dictStackGeneration = js->savedGeneration;
        js->attention = 1;
        break;
    case kCtxEventLeaving:
        js->savedGeneration = dictStackGeneration;
        break;
    default:
        break;
    }
}

std::int32_t* engineJobWord(ScannerJobWord which)
{
    JobState* js = requireJobState();
    switch (which) {
    case ScannerJobWord::PushOffending:
        return &js->pushOffending;
    case ScannerJobWord::Packing:
        return &js->packing;
    case ScannerJobWord::ObjectFormat:
        return &js->objectFormat;
    }
    CantHappenForExport(kFatalEngineNoJobState);
}

void engineErrorHooksFill(ErrorRecordHooks& h)
{
    h.pendingCode = [] { return jobState ? jobState->pendingCode : 0; };
    h.setPendingCode = [](std::int32_t code) {
        if (jobState)
            jobState->pendingCode = code;
    };
    h.jobErrorInfo = [](PSObject* key, PSObject* value) {
        *key = jobState ? jobState->errorKey : NullObject;
        *value = jobState ? jobState->errorValue : NullObject;
    };
    h.superexecDepth = [] { return jobState ? int(jobState->superexecDepth) : 0; };
    h.recordedNameSlot = [] { return recordedErrorSlot; };
}

// ---- Marks, errordict, hooks ----------------------------------------------------------------

int controlKindOfName(const char* name)
{
    struct Entry {
        const char* name;
        int kind;
    };
    static constexpr Entry kOthers[] = {
        {"@monitormark", kControlMonitor},
        {kNameStringForall, kControlRepeat},
        {kNameArrayForall, kControlRepeat},
        {kNameDictForall, kControlFor},
    };
    for (int i = 0; i < kEngineMarkCount; ++i)
        if (std::strcmp(name, EngineMarkNames[i]) == 0)
            return EngineMarkKinds[i];
    for (const Entry& e : kOthers)
        if (std::strcmp(name, e.name) == 0)
            return e.kind;
    return kControlNone;
}

void engineMarkSet(EngineMark which, const PSObject& op) { marks[which] = op; }
const PSObject& engineMark(EngineMark which) { return marks[which]; }

void execMarkOp() { interpSetError(kStopCodeReturn); }

void stoppedMarkOp() { opStackPush(makeBoolean(false)); }

void abortedMarkOp()
{
    JobState* js = requireJobState();
    // Reached as the end of a job frame, its mark has left the execution
    // stack.  A job that runs the mark it found there (execstack) ends no
    // frame: its own is still there, and stays open to the host's requests.
    std::int32_t marks = 0;
    for (std::int32_t i = stackDepth(executionStack) - 1; i >= 0; --i)
        if (isMark(*stackIndex(executionStack, i), kMarkAborted))
            ++marks;
    if (marks >= js->jobFrames)
        raiseInvalidAccessAlways();
    js->jobEnd = 1;
    js->jobFrames -= 1;
    opStackPush(makeInteger(0));
}

std::uint32_t engineSignalsTaken() { return signalsTaken; }

void engineErrorDictSet(const PSObject& dict) { errorDict = dict; }

bool serverStepsRunning()
{
    return jobState && jobState->jobFrames <= 0 && vm.context && (vm.context->flags & kVMContextJobServer);
}

void refuseInJob()
{
    if (jobState && jobState->jobFrames > 0)
        raiseInvalidAccessAlways();
}

void engineSignalNamesSet(const PSObject& interrupt, const PSObject& timeout)
{
    interruptName = interrupt;
    timeoutName = timeout;
}

void engineHooksSet(const EngineHooks& h) { hooks = h; }
void engineServicesSet(const EngineServices& s) { services = s; }

void engineReset()
{
    for (PSObject& m : marks)
        m = NullObject;
    errorDict = NullObject;
    interruptName = NullObject;
    timeoutName = NullObject;
    hooks = EngineHooks{};
    services = EngineServices{};
    internalTicks = 0;
    tickCounter = &internalTicks;
    tickLimit = 0x7FFFFFFFu;
    externalCounter = false;
    watchWord = nullptr;
    watchCopy = nullptr;
    watchEnabled = 0;
}

// ---- Pending codes, ticks, the host watch ---------------------------------------------------

std::int32_t interpGetError() { return requireJobState()->pendingCode; }

void interpSetError(std::int32_t code)
{
    JobState* js = requireJobState();
    js->pendingCode = code;
    if (code != 0)
        js->attention = 1;
}

void interpRequestAttention() { requireJobState()->attention = 1; }

void interpRequestAttentionIfRunning()
{
    if (jobState)
        jobState->attention = 1;
}

void tickLimitSet(std::uint32_t limit)
{
    tickLimit = limit;
    internalTicks = 0;
}

void tickAdd(std::uint32_t n)
{
    if (!externalCounter)
        *tickCounter += n;
}

void tickCounterSet(std::uint32_t* counter)
{
    externalCounter = counter != nullptr;
    tickCounter = counter ? counter : &internalTicks;
}

void progressWatchSet(std::uint32_t* word, std::uint32_t* copy)
{
    watchWord = word;
    watchCopy = copy;
}

int hostWatchEnable(int enable)
{
    if (enable != 0 && enable != 1)
        return -1;
    if (enable == 1 && (!watchWord || !watchCopy))
        return -2;
    int previous = watchEnabled;
    watchEnabled = enable;
    return previous;
}

bool hostWatchDue() { return watchedWordChanged(); }

// ---- Execution stack services ---------------------------------------------------------------

void execPushChecked(const PSObject& object)
{
    int type = objectType(object);
    if (searchType(type))
        accessCheck(object);
    else if (type == kTypeOperator && controlKind(object) != kControlNone)
        raiseTypeCheck();
    execStackPush(object);
}

void popToControlMark(PSObject* out)
{
    for (;;) {
        if (stackCountUpTo(executionStack, 1) == 0)
            CantHappenForExport(kFatalEngineNoMark);
        PSObject o;
        execStackPop(&o);
        if (controlKind(o) != kControlNone) {
            *out = o;
            return;
        }
    }
}

void controlMarkCleanup(const PSObject& mark)
{
    int drop = 0;
    switch (controlKind(mark)) {
    case kControlMonitor:
        if (hooks.monitor)
            hooks.monitor();
        return;
    case kControlRun: {
        PSObject file;
        execStackPop(&file);
        if (!objectIsNull(file) && services.fileClose)
            services.fileClose(file);
        return;
    }
    case kControlLoop:
        drop = 1;
        break;
    case kControlRepeat:
        drop = 2;
        break;
    case kControlFor:
        drop = 4;
        break;
    default:
        return;
    }
    for (int i = 0; i < drop; ++i)
        stackDropObject(executionStack);
    PSObject dictForall;
    if (drop == 4 && nameExists(kNameDictForall, &dictForall) && dictForall.value == mark.value &&
        dictForallDepth > 0)
        --dictForallDepth;
}

void opStackPushForced(const PSObject& object)
{
    if (stackPushGuarded(operandStack, object))
        return;
    // Dropping the top leaves room in the current chunk, so the push below
    // does not grow the stack.
    stackDropObject(operandStack);
    stackPushObject(operandStack, object);
}

void stackOverflowRecover(ObjectStack* stack, PSObject* errorName)
{
    PSObject array = NullObject;
    if (vm.localSpace) {
        bool wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
        ErrorFrame frame;
        if (frame.protect([&] {
                vmSelectSpace(false);
                std::int32_t depth = stackDepth(stack);
                vmAllocArray(std::uint32_t(depth < kOverflowArrayMax ? depth : kOverflowArrayMax), &array);
                stackToArray(&array, stack);
            }))
            array = NullObject;
        vmSelectSpace(wasGlobal);
    }
    if (stack == executionStack) {
        for (;;) {
            PSObject m;
            popToControlMark(&m);
            int kind = controlKind(m);
            if (kind == kControlExec || kind == kControlCatch || kind == kControlRun) {
                execStackPush(m);
                break;
            }
            controlMarkCleanup(m);
        }
        *errorName = ErrorNameTable[kErrNameExecStackOverflow];
    } else if (stack == operandStack || stack == temporariesStack) {
        stackClear(stack);
        *errorName = ErrorNameTable[kErrNameStackOverflow];
    } else if (stack == dictionaryStack) {
        dictStackClear();
        *errorName = ErrorNameTable[kErrNameDictStackOverflow];
    } else {
        CantHappenForExport(kFatalEngineStackKind);
    }
    opStackPushForced(array);
}

// ---- interpExecute ------------------------------------------------------------------------------

int interpExecute(const PSObject& object)
{
    JobState* js = requireJobState();
    {
        bool markPushed = false;
        ErrorFrame start;
        if (start.protect([&] {
                if (js->depth >= kMaxExecuteDepth)
                    raiseLimitCheck();
                execStackPush(marks[kMarkExec]);
                markPushed = true;
                execPushChecked(object);
            })) {
            if (markPushed)
                stackDropObject(executionStack);
            interpSetError(start.code());
            return 1;
        }
    }
    js->depth += 1;
    if (js->depth == 2)
        holdCounts(1);

    LoopState st;
    st.tempTop = temporariesStack->top;
    st.tempChunk = temporariesStack->chunk;
    for (;;) {
        int result = kGoOn;
        std::int32_t code = 0;
        bool raised = false;
        {
            ErrorFrame frame;
            raised = frame.protect([&] { result = runLoop(st); });
            code = frame.code();
        }
        if (!raised) {
            leaveCall(requireJobState());
            return result;
        }
        if (errorPath(st, code) == kLeave) {
            leaveCall(requireJobState());
            return 1;
        }
    }
}
