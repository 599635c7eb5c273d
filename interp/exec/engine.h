// The execution engine: the loop that runs objects from the execution stack,
// the per-context job state, control marks and stop codes, and the error
// path that hands errors to the handlers in errordict.
//
// interpExecute pushes a return mark ("@exec") and the object, then takes
// the top of the execution stack step by step until the return mark itself
// runs.  Errors and stops unwind by raise to the loop's own error frame; the
// loop turns errors into calls of errordict's handlers and unwinds the
// execution stack to the control mark that catches a stop.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/objects/objectStack.h"

struct ErrorRecordHooks;
enum class ScannerJobWord : int;

// ---- Stop codes -------------------------------------------------------------------
// Pending codes besides the error codes of error.h (-2, -3, 512..521).

constexpr std::int32_t kStopCodeStop = -4;
constexpr std::int32_t kStopCodeInterrupt = -5;
constexpr std::int32_t kStopCodeExit = -6;
constexpr std::int32_t kStopCodeReturn = -7;
constexpr std::int32_t kStopCodeTerminate = -8;
constexpr std::int32_t kStopCodeSwitch = -9;
constexpr std::int32_t kStopCodeTimeout = -10;
constexpr std::int32_t kStopCodeJobRequest = -11;
constexpr std::int32_t kStopCodeStartJobFalse = -12;
constexpr std::int32_t kStopCodeStartJob = -13;
constexpr std::int32_t kStopCodeStartJobSystem = -14;
// The job is ended whatever it catches, for the host's interrupt or its
// timeout: recorded as that error, the job frame ends as for -11.
constexpr std::int32_t kStopCodeEndInterrupt = -15;
constexpr std::int32_t kStopCodeEndTimeout = -16;

constexpr int kMaxExecuteDepth = 10;

// Fatal ids of this module.
constexpr std::uint32_t kFatalEngineNoMark = 0x24000D01u;       // execution stack empty while unwinding
constexpr std::uint32_t kFatalEngineReturnRaised = 0x24000D02u; // code -7 reached the error path
constexpr std::uint32_t kFatalEngineNoUndefined = 0x24000D03u;  // errordict has no undefined handler
constexpr std::uint32_t kFatalEngineNoJobState = 0x24000D04u;   // no context selected
constexpr std::uint32_t kFatalEngineStackKind = 0x24000D05u;    // overflow of an unknown stack
constexpr std::uint32_t kFatalOperatorIndex = 0x24000D06u;      // operator index out of the table

// ---- Job state ------------------------------------------------------------------------

// One per context, in the context's data block.  Words in this order.
struct JobState {
    std::int32_t pushOffending;   // 1: the error path pushes the offending object
    ObjectStack* overflowStack;   // the stack that raised -3
    std::int32_t superexecDepth;
    PSObject errorKey;            // error information, null when none
    PSObject errorValue;
    std::int32_t pendingCode;
    std::int32_t reserved8;
    std::int32_t attention;       // nonzero: look at the pending code first
    std::int32_t depth;           // active interpExecute calls
    std::int32_t jobFrames;       // active "@aborted" frames
    std::int32_t jobEnd;          // 1 when a job frame may start
    std::int32_t jobSaveLevel;
    std::int32_t randomSeed;
    std::int32_t packing;
    std::int32_t objectFormat;
    PSObject sequence;            // binary object sequence being read
    ObjectStack* savedStacks[4];  // operand, execution, dictionary, temporaries
    PSObject stdinFile;
    PSObject stdoutFile;
    std::int32_t echo;
    std::uint32_t savedGeneration; // dictionary-stack generation
    std::int32_t callbackDicts;
    std::int32_t waitTimeout;
    char* jobName;                // 100 characters and a NUL, or null
    std::int32_t permission;
    // The error whose handler runs outermost and its command (null when
    // composite): what the job ends with when handlers keep failing.
    PSObject handledError;
    PSObject handledCommand;
};

// The current context's job state (null while no context is selected).
extern JobState* jobState;
// The current context's recorded error name.
extern PSObject* recordedErrorSlot;

// The job server's own operators (its job frame, the interrupt mask, the
// standard-file switch) refuse with invalidaccess, superexec or not, while
// a job frame runs: a job that finds one cannot use it.
void refuseInJob();
// True while a job server's own steps run: its context runs no job frame.
bool serverStepsRunning();

// Registers the job state (all five context events) and the recorded
// error-name slot as per-context data.
void engineContextDataRegister();
void jobStateEvent(int event);
// The words of the current job state that the scanner reads and changes.
std::int32_t* engineJobWord(ScannerJobWord which);
// Fills the entries of the error-recording hooks that the job state answers
// (pending code, error information, superexec depth, recorded-name slot).
void engineErrorHooksFill(ErrorRecordHooks& hooks);

// ---- Control marks ----------------------------------------------------------------------

// Control kinds, kept in the access field of an operator object.
enum ControlKind : int {
    kControlNone = 0,
    kControlExec = 1,
    kControlCatch = 2,       // "@stopped", "@aborted"
    kControlMonitor = 3,     // "@monitormark"
    kControlRun = 4,
    kControlLoop = 5,        // pops 1
    kControlRepeat = 6,      // "@repeat", "@stringforall", "@arrayforall": pops 2
    kControlFor = 7,         // "@ifor", "@rfor", "@dictforall": pops 4
};

inline int controlKind(const PSObject& o)
{
    return objectType(o) == kTypeOperator ? objectAccess(o) : kControlNone;
}

// The marks the engine pushes or recognises by value.
enum EngineMark : int {
    kMarkExec = 0,
    kMarkStopped,
    kMarkAborted,
    kMarkLoop,
    kMarkRepeat,
    kMarkIFor,
    kMarkRFor,
    kMarkRun,
    kMarkExit,
    kEngineMarkCount
};

inline constexpr const char* EngineMarkNames[kEngineMarkCount] = {
    "@exec", "@stopped", "@aborted", "@loop", "@repeat", "@ifor", "@rfor", "@run", "@exit",
};
inline constexpr int EngineMarkKinds[kEngineMarkCount] = {
    kControlExec, kControlCatch, kControlCatch, kControlLoop, kControlRepeat,
    kControlFor, kControlFor, kControlRun, kControlNone,
};

// The control kind an internal operator of that name carries: the marks
// above, "@monitormark" and the forall marks of strings, arrays and
// dictionaries; 0 for any other name.
int controlKindOfName(const char* name);

void engineMarkSet(EngineMark which, const PSObject& op);
const PSObject& engineMark(EngineMark which);

// The procedures of the marks whose normal run belongs to the engine.
void execMarkOp();    // "@exec": the call ends normally (-7)
void stoppedMarkOp(); // "@stopped": pushes false
void abortedMarkOp(); // "@aborted": the job frame ends normally, pushes 0

// errordict, whose handlers the error path runs.
void engineErrorDictSet(const PSObject& dict);
// The names of the interrupt and timeout handlers.
void engineSignalNamesSet(const PSObject& interrupt, const PSObject& timeout);

// ---- Hooks -------------------------------------------------------------------------------

// Installed by the contexts package.  The attention source answers a code
// to handle (0: none).
struct EngineHooks {
    void (*monitor)() = nullptr;
    void (*contextSwitch)() = nullptr;
    void (*poll)() = nullptr;
    std::int32_t (*attentionSource)() = nullptr;
};
void engineHooksSet(const EngineHooks& hooks);

// What the engine needs of the file objects, installed by the file package.
// An absent entry means the part does not exist yet.  (An executable file is
// read through the scanner's file hooks.)
struct EngineServices {
    // Closes a file object (the cleanup of "@run").
    void (*fileClose)(const PSObject& file) = nullptr;
    // Closes the current file when it is an eexec decryption stream.
    void (*closeEexecCurrentFile)() = nullptr;
    // Makes a new job's standard file objects from the current streams.
    void (*jobStdFilesMake)() = nullptr;
};
void engineServicesSet(const EngineServices& services);

// ---- Interfaces ------------------------------------------------------------------------------

// Runs the object to completion: 0 when it ended normally, 1 when a stop or
// error code left it (the code is then pending).
int interpExecute(const PSObject& object);
std::int32_t interpGetError();
// How many interrupt and timeout signals have been handed to their handlers.
// A caller that lets a procedure's errors pass compares it across the call:
// a signal taken inside still ends the job.
std::uint32_t engineSignalsTaken();
void interpSetError(std::int32_t code);
void interpRequestAttention();
// The same for a request that may come while no context runs (the VM's
// collection requests): it then waits for the next context's first step.
void interpRequestAttentionIfRunning();

void tickLimitSet(std::uint32_t limit);
void tickAdd(std::uint32_t n);
// The counter the engine counts in (the internal one when counter is null).
void tickCounterSet(std::uint32_t* counter);
void progressWatchSet(std::uint32_t* word, std::uint32_t* copy);
int hostWatchEnable(int enable);
// True while the host watch is enabled and the watched word differs from its
// copy.
bool hostWatchDue();

void execPushChecked(const PSObject& object);
void popToControlMark(PSObject* out);
void controlMarkCleanup(const PSObject& mark);
void opStackPushForced(const PSObject& object);
void stackOverflowRecover(ObjectStack* stack, PSObject* errorName);

// Forgets the engine's globals (marks, hooks, counters).  For tests and a
// new instance.
void engineReset();
