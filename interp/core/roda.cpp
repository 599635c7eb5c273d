// The interpreter's programming interface.
//
// The instance's job runs on a co-thread of its own.  Its standard input
// is a stream over the host's buffers: when a buffer is used up the stream
// switches back to the host thread, so RODAExecutePostScript returns once
// its buffer has been consumed and the job waits for more.  RODAEndOfFile
// marks end of data; the job then runs to its end and the next call begins
// the next job.  What the job writes to %stdout goes to the device record's
// output procedure; the report of an error goes to its error procedure.
#include "interp/roda.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <climits>
#include <string>
#include <vector>

#include "host/os/osLayer.h"
#include "interp/core/arena.h"
#include "interp/core/dict.h"
#include "interp/core/engine.h"
#include "interp/core/error.h"
#include "interp/core/heap.h"
#include "interp/core/name.h"
#include "interp/core/nameConstants.h"
#include "interp/core/object.h"
#include "interp/core/objectStack.h"
#include "interp/core/package.h"
#include "interp/core/pageManager.h"
#include "interp/core/rodaScalers.h"
#include "interp/core/rodaStart.h"
#include "interp/core/scanner.h"
#include "interp/core/scheduler.h"
#include "interp/core/stringOps.h"
#include "interp/core/thread.h"
#include "interp/core/vm.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/stream.h"

namespace {

constexpr std::int32_t kOutputBufferSize = 1024;
constexpr std::int32_t kDefaultQuantum = 1000;
// A glyph scaler could not be set up.
constexpr std::uint32_t kFatalScalerSetup = 0x24001161u;

// The instance: a copy of the device record and the interface's own words.
struct RODAInstance {
    RODADeviceRecord device;
    std::int32_t contextHandle;
    std::int32_t interruptPending;  // 2 interrupt, 3 timeout
    std::int32_t jobActive;
    std::int32_t pageNumber;
    std::string paramsPath;
    std::string startString;
};

// Where the job's co-thread stands when it hands control back.
enum class JobStep {
    WaitingForInput,  // the buffer is used up
    Ended,            // end of data reached and the job finished
};

struct Interface {
    bool initialised = false;
    bool finalised = false;
    RODAErrorProc error = nullptr;
    RODAResourceDatabase* resources = nullptr;
    std::uint32_t* progressFlag = nullptr;
    std::uint32_t progressSeen = 0;
    std::uint32_t optionsA = 0;
    std::uint32_t optionsB = 0;
    std::int32_t memoryIncrement = 0;
    RODAAllocProc allocate = nullptr;
    ScalerInterface type1Scaler{};
    ScalerInterface trueTypeScaler{};
    std::string scratch;  // prefix of the scratch files
    CoThread* host = nullptr;
    CoThread* job = nullptr;
    JobStep jobState = JobStep::WaitingForInput;
    // The buffer being read and end of data.
    const char* input = nullptr;
    std::int32_t inputLength = 0;
    bool endOfData = false;
    StreamRecord* inStream = nullptr;
    StreamRecord* outStream = nullptr;
    // The job reached an error: its remaining input is read and dropped.
    bool flushing = false;
};

Interface api;
RODAInstance* current = nullptr;

// ---- Reporting -------------------------------------------------------------------

void reportTo(std::int32_t code, const char* text, std::size_t length)
{
    if (length == 0)
        return;
    if (current && current->device.error)
        current->device.error(code, text, std::int32_t(length), current->device.userData);
    else if (api.error)
        api.error(code, text, std::int32_t(length), 0);
}

// ---- The job's standard input: the host's buffers -----------------------------

void outputsPass();

// Switches to the host until it gives more data or end of data.
void waitForInput()
{
    outputsPass();
    api.jobState = JobStep::WaitingForInput;
    coThreadSwitch(api.host);
}

int inputFill(StreamRecord* s)
{
    for (;;) {
        if (api.inputLength > 0) {
            s->base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(api.input));
            s->ptr = s->base;
            s->count = api.inputLength;
            api.inputLength = 0;
            api.input = nullptr;
            --s->count;
            return *s->ptr++;
        }
        if (api.endOfData) {
            s->count = 0;
            s->flags |= kStreamAtEof;
            return -1;
        }
        waitForInput();
    }
}

int inputAvailable(StreamRecord* s)
{
    if (s->count > 0)
        return s->count;
    return api.endOfData ? -1 : 0;
}

int inputReset(StreamRecord* s)
{
    s->count = 0;
    return 0;
}

const StreamClass inputClass = {
    inputFill,
    streamFailProc,
    streamReadItems,
    streamProcUnsupported,
    streamUngetc,
    streamFlushFile,
    streamProcNothing,
    inputAvailable,
    inputReset,
    streamProcNothing,
    streamFailProc,
    streamFailProc,
    streamProcUnsupported,
    "Ctx",
};

// ---- The job's standard output: the host's output procedure ---------------------

struct OutputData {
    std::uint8_t buffer[kOutputBufferSize];
};

void outputPass(StreamRecord* s)
{
    std::int32_t n = std::int32_t(s->ptr - s->base);
    if (n > 0 && current && current->device.output)
        current->device.output(reinterpret_cast<const char*>(s->base), n, current->device.userData);
    s->ptr = s->base;
    s->count = kOutputBufferSize;
}

int outputFlushFile(StreamRecord* s)
{
    outputPass(s);
    return 0;
}

int outputFlushAndPut(int byte, StreamRecord* s)
{
    outputPass(s);
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

const StreamClass outputClass = {
    streamEofProc,
    outputFlushAndPut,
    streamProcUnsupported,
    streamWriteItems,
    streamFailProc,
    outputFlushFile,
    streamProcNothing,
    streamFailProc,
    streamProcNothing,
    outputFlushFile,
    streamFailProc,
    streamFailProc,
    streamProcUnsupported,
    "Ctx",
};

// ---- The error stream: the host's error procedure -----------------------------------

// Passes the text written so far to the error procedure as one message.
void errorPass(StreamRecord* s)
{
    std::int32_t n = std::int32_t(s->ptr - s->base);
    s->ptr = s->base;
    s->count = kOutputBufferSize;
    reportTo(kRODAErrorText, reinterpret_cast<const char*>(s->base), std::size_t(n));
}

int errorFlushFile(StreamRecord* s)
{
    errorPass(s);
    return 0;
}

int errorFlushAndPut(int byte, StreamRecord* s)
{
    errorPass(s);
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

const StreamClass errorClass = {
    streamEofProc,
    errorFlushAndPut,
    streamProcUnsupported,
    streamWriteItems,
    streamFailProc,
    errorFlushFile,
    streamProcNothing,
    streamFailProc,
    streamProcNothing,
    errorFlushFile,
    streamFailProc,
    streamFailProc,
    streamProcUnsupported,
    "Error",
};

StreamRecord* writeStreamMake(const StreamClass* streamClass)
{
    StreamRecord* s = streamAlloc(streamClass, sizeof(OutputData));
    if (!s)
        return nullptr;
    s->flags = kStreamWritable | kStreamShared;
    s->base = streamClassData<OutputData>(s)->buffer;
    s->ptr = s->base;
    s->count = kOutputBufferSize;
    return s;
}

// What the job wrote to its two output streams goes to the host.
void outputsPass()
{
    streamFlushFile(api.outStream);
    if (stderrStream && stderrStream->streamClass == &errorClass)
        streamFlushFile(stderrStream);
}

bool jobStreamsMake()
{
    api.inStream = streamAlloc(&inputClass, 0);
    api.outStream = writeStreamMake(&outputClass);
    if (!api.inStream || !api.outStream)
        return false;
    api.inStream->flags = kStreamReadable | kStreamShared;
    api.inStream->count = 0;
    return true;
}

// ---- The job loop ---------------------------------------------------------------

std::string objectText(const PSObject& o)
{
    int type = objectType(o);
    if (type == kTypeName || type == kTypeOperator) {
        PSObject name = o;
        if (type == kTypeOperator) {
            name = ObjectTemplates[kTemplateLiteralName];
            name.value = o.value;
        }
        const std::uint8_t* b = nullptr;
        std::uint32_t n = 0;
        nameText(name, &b, &n);
        return std::string(reinterpret_cast<const char*>(b), n);
    }
    if (type == kTypeString)
        return std::string(static_cast<const char*>(arenaPtr(o.value)), objectLength(o));
    // Anything else as cvs gives it.
    std::string text = "--nostringval--";
    opStackPush(o);
    PSObject convert;
    stringFromCString(0, "128 string cvs", &convert);
    convert.attr |= kAttrExecutable;
    if (interpExecute(convert) != 0) {
        interpSetError(0);
        opStackDrop();
        return text;
    }
    PSObject s = *stackIndex(operandStack, 0);
    if (objectType(s) == kTypeString)
        text.assign(static_cast<const char*>(arenaPtr(s.value)), objectLength(s));
    opStackDrop();
    return text;
}

PSObject literalName(const char* text)
{
    PSObject name;
    nameFromCString(text, &name);
    name.attr &= ~kAttrExecutable;
    return name;
}

// $error, where the handlers of errordict record the error.
bool errorInfoDict(PSObject* out)
{
    return dictGetNoCheck(vm.sharedRoot->systemdict, literalName("$error"), out);
}

bool errorEntry(const char* key, PSObject* out)
{
    PSObject err;
    return errorInfoDict(&err) && dictGetNoCheck(err, literalName(key), out);
}

// The report of the error that ended the job, as the error handler prints
// it; the rest of the job is then read and ignored.
void jobErrorReport()
{
    PSObject name = NullObject, command = NullObject, flag, err;
    bool recorded = errorEntry("newerror", &flag) && objectType(flag) == kTypeBoolean && objectBool(flag);
    std::string text;
    if (recorded) {
        errorEntry("errorname", &name);
        errorEntry("command", &command);
        text = "%%[ Error: " + objectText(name) + "; OffendingCommand: " + objectText(command) + " ]%%\n";
        if (errorInfoDict(&err))
            dictPutNoCheck(err, literalName("newerror"), makeBoolean(false));
    }
    text += "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n";
    streamFlushFile(api.outStream);
    streamWriteItems(text.data(), 1, std::int32_t(text.size()), stderrStream);
    streamFlushFile(stderrStream);
}

// Runs a token of the job with the job's input file beneath it on the
// execution stack, so that currentfile reads the rest of the job.
int jobTokenExecute(const PSObject& token)
{
    std::int32_t base = stackDepth(executionStack);
    if (jobState && objectType(jobState->stdinFile) == kTypeFile) {
        ErrorFrame frame;
        if (frame.protect([] { execStackPush(jobState->stdinFile); })) {
            interpSetError(frame.code());
            return 1;
        }
    }
    int result = interpExecute(token);
    while (stackDepth(executionStack) > base)
        stackDropObject(executionStack);
    return result;
}

// Reads and runs the job's tokens until end of data.
void jobRun()
{
    // Every job begins with the permanent dictionaries only and an empty
    // operand stack.
    stackClear(operandStack);
    dictStackClear();
    stdinStream = api.inStream;
    stdoutStream = api.outStream;
    // %stdin and %stdout are this job's.
    jobStdFilesFromStreams();
    api.flushing = false;
    for (;;) {
        if (api.flushing) {
            while (streamGetc(api.inStream) >= 0) {
            }
            break;
        }
        PSObject token;
        bool got = false;
        bool pushed = false;
        ErrorFrame frame;
        if (frame.protect([&] {
                got = scanToken(api.inStream, &token, false);
                // A procedure read from the job is pushed, not run.
                int type = objectType(token);
                if (got && objectExecutable(token) && (type == kTypeArray || type == kTypePackedArray)) {
                    opStackPush(token);
                    pushed = true;
                }
            })) {
            // Input cut off by a stop is no error of the job.
            if (api.flushing) {
                interpSetError(0);
                *engineJobWord(ScannerJobWord::PushOffending) = 1;
                break;
            }
            // A scanner error (the scanner left the offending text on the
            // operand stack) or a full operand stack: the handler of the
            // error runs as the engine would run it.
            PSObject name = NullObject, handler;
            std::int32_t code = kErrCodeRecorded;
            if (frame.code() == kErrCodeStackOverflow)
                stackOverflowRecover(operandStack, &name);
            else
                code = codeToErrorName(frame.code(), &name);
            interpSetError(0);
            *engineJobWord(ScannerJobWord::PushOffending) = 1;
            if (code == kErrCodeRecorded && objectType(name) == kTypeName &&
                dictGetNoCheck(indexedDictObject(false, kLocalRootErrordict), name, &handler) &&
                interpExecute(handler) != 0)
                interpSetError(0);
            jobErrorReport();
            api.flushing = true;
            continue;
        }
        if (!got)
            break;
        if (pushed)
            continue;
        if (jobTokenExecute(token) != 0) {
            interpSetError(0);
            jobErrorReport();
            api.flushing = true;
        }
    }
    // A request posted after the job's last token still ends the job with
    // its error.
    if (!api.flushing && current && current->interruptPending) {
        interpRequestAttention();
        PSObject nothing = NullObject;
        nothing.attr |= kAttrExecutable;
        if (interpExecute(nothing) != 0) {
            interpSetError(0);
            jobErrorReport();
        }
    }
    outputsPass();
    stackClear(operandStack);
    jobStdFilesClose();
}

void jobBody()
{
    for (;;) {
        jobRun();
        api.jobState = JobStep::Ended;
        coThreadSwitch(api.host);
    }
}

void jobStart(CoThread*, CoThreadBody body)
{
    body();
    CantHappenForExport(kFatalCoThreadReturned);
}

// Asked by the engine when attention was requested.
std::int32_t attentionSource()
{
    if (!current || !current->interruptPending)
        return 0;
    std::int32_t kind = current->interruptPending;
    current->interruptPending = 0;
    return kind == 3 ? kStopCodeTimeout : kStopCodeInterrupt;
}

// Hands the job control until it waits for input or ends.
std::int32_t jobResume()
{
    if (!api.job)
        return kRODARunFailed;
    coThreadSwitch(api.job);
    return kRODAOk;
}

std::string dirPrefix(const RODADirList* list)
{
    if (!list || !list->path)
        return "";
    std::string p = list->path;
    if (!p.empty() && p.back() != '/')
        p += '/';
    return p;
}

// The device the interpreter's own files are opened on ("%disk0%").
FileSystemDevice* diskDevice = nullptr;

// The path of the file as the disk's locator finds it (the name itself
// without a list, else the first directory + name that opens), or empty.
std::string locate(const char* name, const RODADirList* list)
{
    std::vector<DiskDirectoryEntry> entries;
    for (; list; list = list->next)
        entries.push_back({list->path, nullptr});
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
        entries[i].next = &entries[i + 1];
    char* found = diskFileLocate(name, entries.empty() ? nullptr : entries.data());
    if (!found)
        return "";
    std::string path = found;
    memFree(found);
    return path;
}

// Every entry point but the initialisation and finalisation: not ready
// before a successful initialisation and after finalisation.
bool notReady()
{
    return !api.initialised || api.finalised;
}

std::int32_t noInstance(const char* text)
{
    return RODAReportError(text, kRODANoInstance);
}


// The page manager asks for more pages: a new host block of at least the
// incremental size, 1 when it was had.
int memoryGrow(int kind, std::int32_t pages, int)
{
    if (kind != 0 || api.memoryIncrement <= 0 || !api.allocate)
        return 0;
    std::int64_t want = std::max<std::int64_t>(api.memoryIncrement, std::int64_t(pages) * (8192 + 10) + 52);
    if (want > INT32_MAX)
        return 0;
    void* block = api.allocate(std::int32_t(want));
    if (!block)
        return 0;
    auto start = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t aligned = (start + 3) & ~std::uintptr_t(3);
    pagesAddRange(reinterpret_cast<void*>(aligned), want - std::int64_t(aligned - start));
    return 1;
}

// A directory prefix from a one-element list; false for a longer list.
bool directoryPrefix(const RODADirList* list, std::string* prefix)
{
    if (list && list->next)
        return false;
    *prefix = list && list->path ? list->path : "";
    return true;
}

// Whether the screen cache's limit file can be kept on the disk: an
// existing one must open for appending, a missing one must be creatable (it
// is removed again).
bool screenCacheProbe(const std::string& limitFile)
{
    FileSystemDevice* d = diskDevice;
    const char* path = limitFile.c_str();
    bool usable = false;
    ErrorFrame frame;
    frame.protect([&] {
        if (StreamRecord* s = d->procs->open(d, path, "r")) {
            s->streamClass->close(s);
            s = d->procs->open(d, path, "a+");
            if (!s)
                return;
            s->streamClass->close(s);
            usable = true;
            return;
        }
        StreamRecord* s = d->procs->open(d, path, "w");
        if (!s)
            return;
        s->streamClass->close(s);
        d->procs->remove(d, path);
        usable = true;
    });
    return usable;
}

// Until each job runs in a context of its own, the jobs run in one local VM
// made after the boot, with the permanent dictionaries on its stack.
void jobVMMake()
{
    bootLocalVMMake();
    dictStackBegin(vm.sharedRoot->systemdict);
    if (vm.languageLevel >= 2)
        dictStackBegin(indexedDictObject(true, kGlobalRootGlobaldict));
    dictStackBegin(indexedDictObject(false, kLocalRootUserdict));
    dictStackPermanentRecord();
    vmSelectSpace((vm.globalSpace->flags & kSpaceSingle) != 0);
}

// Opens the located VM image on the disk device and boots over it; false
// when the image could not be read.
bool bootFromDisk(const std::string& vmPath)
{
    StreamRecord* vmFile = diskDevice->procs->open(diskDevice, vmPath.c_str(), "rb");
    if (!vmFile)
        return false;
    BootRecord record{};
    record.errorStream = stderrStream;
    record.vmFile = vmFile;
    record.packages = PackageInitTable;
    if (interpreterBoot(record) != 1)
        return false;
    jobVMMake();
    return true;
}

// The current instance's device description for the host's parameter
// sets, or null.
void* currentDescription()
{
    return current ? &current->device.description : nullptr;
}

// The fatal report's hook: the host hears of the internal error; the task
// then stops.
void cantHappen(std::uintptr_t)
{
    RODAReportError("PostScript interpreter internal error.  Cannot continue.\n", kRODASystem);
}

} // namespace

std::string postScriptStringEscape(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string rodaStartString(bool variableSizeMedia, const std::string& paramsPath)
{
    // The password is the one the internal dictionary checks: the 32-bit
    // value, so that the scanner reads it as an integer.
    return std::to_string(kInternalDictPassword) + " internaldict /$pgdevicedict get /rollfedmedia " +
           (variableSizeMedia ? "true" : "false") + " put (" + postScriptStringEscape(paramsPath) +
           ") /RODA /ProcSet findresource /zuvududaravuvo get exec { 3 (%stdin) (r) file (%stdout) (w) file 0 start"
           "  {0 (%stdin) (r) file (%stdout) (w) file 0 //serverdict /server get exec} loop  } stopped"
           " {/handleerror load stopped pop systemdict /quit get exec} if\n";
}

std::int32_t RODAReportError(const char* text, std::int32_t code)
{
    if (text)
        reportTo(code, text, std::strlen(text));
    return code;
}

std::int32_t ZUVUDudaravuvo(const RODAInitRecord* init)
{
    fatalAddressHookSet(cantHappen);
    if (api.initialised)
        return kRODAAlreadyInitialised;
    if (api.finalised)
        return kRODAFinalised;
    if (!init)
        return kRODABadArgument;
    api.optionsA = init->optionsA;
    api.optionsB = init->optionsB;
    emulatePSFileSystem = (init->optionsA & kRODAOptionEmulateFileSystem) != 0;
    RODAUsePageOverlap = 0;
    if (init->schedulerQuantum < 0)
        return kRODARange;
    schedulerSetQuantum(init->schedulerQuantum == 0 ? kDefaultQuantum : init->schedulerQuantum);
    if (!init->error)
        return kRODABadArgument;
    api.error = init->error;
    if (!init->resourceDatabase && !(init->optionsA & kRODAOptionEmulateFileSystem))
        return RODAReportError("Resource database pointer missing.\n", kRODABadArgument);
    api.resources = init->resourceDatabase;
    if (!init->allocate || init->memoryInitialSize < kRODAMemoryInitialMin)
        return kRODABadArgument;
    api.allocate = init->allocate;
    api.memoryIncrement = init->memoryIncrementalSize;
    void* block = init->allocate(init->memoryInitialSize);
    if (!block)
        return RODAReportError("Initial memory allocation failed.\n", kRODANoMemory);
    auto start = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t aligned = (start + 3) & ~std::uintptr_t(3);
    std::int64_t length = init->memoryInitialSize - std::int64_t(aligned - start);

    if (os_createLocks() != 0 || os_createEvents() != 0)
        return kRODASystem;
    os_enableTasking();

    std::int32_t result = kRODAOk;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        pagesInit(reinterpret_cast<void*>(aligned), length);
        pagesNoteInitContext();
        pagesSetPressureHook(memoryGrow);
        // The VM starts afresh over the new pages (its page client is
        // registered again by the boot).
        vmReset();
        coThreadsInit(os_getstacksize(24000), 2000, 1);
        api.host = coThreadCurrent();
        streamListInit();
        deviceListReset();
        osDeviceCreate();
        diskDeviceCreate();
        const char* rest = nullptr;
        diskDevice = deviceForName("%disk0%", &rest);
        static const ScalerClient heapClient{memAlloc};
        if (type1ScalerInterfaceInit(&api.type1Scaler) != 0 ||
            trueTypeScalerInterfaceInit(&api.trueTypeScaler, &heapClient) != 0)
            CantHappenForExport(kFatalScalerSetup);
        std::string scratch, persistent;
        if (!directoryPrefix(init->scratchDirectory, &scratch) ||
            !directoryPrefix(init->persistentDirectory, &persistent)) {
            result = kRODABadArgument;
            return;
        }
        api.scratch = scratch;
        std::string screens = persistent + "PSscreen";
        os_mkdir(screens.c_str(), 0777);
        if (!screenCacheProbe(screens + "/PSmaxscr")) {
            std::string text = "Cannot write disk-based screen cache (" + screens + ").\n";
            result = RODAReportError(text.c_str(), kRODAFileMissing);
            return;
        }
        hostParamDescriptionSourceSet(currentDescription);
        for (RODAParamOption* option = init->hostParameters; option; option = option->next) {
            if (!option->name || std::strcmp(option->name, "Device") != 0) {
                result = RODAReportError("Undefined parameter option.\n", kRODABadArgument);
                return;
            }
            std::int32_t code = hostParamSetRegister(static_cast<HostParamRecord*>(option->value.pointer));
            if (code != 0) {
                result = code;
                return;
            }
        }
        std::string vmPath = locate(init->vmFileName ? init->vmFileName : "PostScript.VM", init->vmFileSearch);
        if (vmPath.empty()) {
            result = RODAReportError("ZUVUDudaravuvo: Cannot find initial VM file.\n", kRODAFileMissing);
            return;
        }
        stderrStream = writeStreamMake(&errorClass);
        if (!stderrStream) {
            result = RODAReportError("Failed to create error stream.\n", kRODASystem);
            return;
        }
        if (!bootFromDisk(vmPath)) {
            result = RODAReportError("ZUVUDudaravuvo: Cannot find initial VM file.\n", kRODAFileMissing);
            return;
        }
        EngineHooks hooks;
        hooks.attentionSource = attentionSource;
        engineHooksSet(hooks);
    });
    if (failed)
        return RODAReportError("Uncaught exception during initialization.\n", kRODASystem);
    if (result != kRODAOk)
        return result;
    if (init->progressFlag) {
        api.progressFlag = init->progressFlag;
        api.progressSeen = *init->progressFlag;
        progressWatchSet(api.progressFlag, &api.progressSeen);
        hostWatchEnable(1);
    }
    api.initialised = true;
    return kRODAOk;
}

std::int32_t RODAStartInterpreter(RODADeviceRecord* device)
{
    if (notReady())
        return kRODANotInitialised;
    if (current)
        return RODAReportError("An intepreter is already started.\n", kRODANoInstance);
    if (!device || !device->productName || !device->hostString2)
        return kRODABadArgument;
    if (!device->output || !device->error || !device->setPageDevice || !device->getTrayDetails || !device->render ||
        !device->externalCommand)
        return RODAReportError("Missing call-back procedure.\n", kRODABadArgument);
    if (api.progressFlag && !device->progress)
        return RODAReportError("Must have progress procedure after progressFlag specified.\n", kRODABadArgument);
    const RODADeviceDescription& d = device->description;
    if (device->initRaster && !(d.rasterType == 1 && d.encoding == 0))
        return RODAReportError("RODAInitRaster procedure permitted only for unencoded band device raster images.\n",
                               kRODABadArgument);
    if (d.variableSizeMedia && d.inputTrays < 1)
        return RODAReportError("Variable-size media requires at least 1 input tray.\n", kRODARange);

    auto* instance = new (std::nothrow) RODAInstance{};
    if (!instance)
        return kRODANoMemory;
    instance->device = *device;
    current = instance;
    auto fail = [&](std::int32_t code) {
        current = nullptr;
        delete instance;
        return code;
    };
    if (d.rasterBuffers)
        return fail(RODAReportError("The rasterBuffers pointer must be NULL initially.\n", kRODABadArgument));
    if (d.rasterBufferCount < 1)
        return fail(RODAReportError("Need positive number of raster image buffers.\n", kRODARange));
    if (d.rasterType < 0 || d.rasterType > 3)
        return fail(RODAReportError("Invalid device type.\n", kRODABadDeviceType));
    instance->pageNumber = 1;
    const char* params = device->paramsFileName ? device->paramsFileName : "PSparams";
    instance->paramsPath = locate(params, device->paramsDirectories);
    if (instance->paramsPath.empty())
        instance->paramsPath = dirPrefix(device->paramsDirectories) + params;
    // The server loop's text is kept for the first context; until the
    // server procedures exist the job loop here serves the jobs.
    instance->startString = rodaStartString(d.variableSizeMedia != 0, instance->paramsPath);

    if (!api.inStream && !jobStreamsMake())
        return fail(kRODANoMemory);
    if (!api.job) {
        api.job = coThreadCreate(jobStart, jobBody, os_getstacksize(24000) + 2000);
        if (!api.job)
            return fail(kRODANoMemory);
    }
    instance->contextHandle = 1;
    api.endOfData = false;
    api.input = nullptr;
    api.inputLength = 0;
    instance->jobActive = 0;

    // The start: run the job co-thread up to its first wait for input.
    static const char go[] = "(Go!) pop\n";
    std::int32_t result = RODAExecutePostScript(go, 10);
    if (result == kRODAOk)
        *device = instance->device;
    // With StartupMode 1 the start-up file runs as the first job.
    ParamValue mode{};
    if (result == kRODAOk && paramType("system", "StartupMode") == kParamInteger &&
        paramGet("system", "StartupMode", &mode) && mode.integer == 1) {
        std::string path = locate(device->startupFileName ? device->startupFileName : "startup.ps",
                                  device->startupSearch);
        if (!path.empty()) {
            std::string text = "(" + postScriptStringEscape(path) + ") run\n";
            result = RODAExecutePostScript(text.c_str(), std::int32_t(text.size()));
        }
    }
    if (result == kRODAOk)
        result = RODAEndOfFile();
    device->interpreterThreadId = 0;
    device->renderingThreadId = 0;
    return result;
}

std::int32_t RODAExecutePostScript(const char* buffer, std::int32_t length)
{
    if (notReady())
        return kRODANotInitialised;
    if (!current)
        return noInstance("RODAExecutePostScript: Invalid interpreter.\n");
    if (!buffer)
        return RODAReportError("RODAExecutePostScript: NULL buffer pointer.\n", kRODABadArgument);
    if (length < 0)
        return RODAReportError("RODAExecutePostScript: Negative buffer length.\n", kRODARange);
    if (length == 0)
        return kRODAOk;
    current->jobActive = 1;
    if (current->interruptPending)
        interpRequestAttention();
    api.input = buffer;
    api.inputLength = length;
    return jobResume();
}

std::int32_t RODAEndOfFile()
{
    if (notReady())
        return kRODANotInitialised;
    if (!current)
        return noInstance("RODAEndOfFile: Invalid interpreter.\n");
    if (current->interruptPending)
        interpRequestAttention();
    api.endOfData = true;
    std::int32_t result = jobResume();
    if (result == kRODAOk && api.jobState != JobStep::Ended)
        result = kRODARunFailed;
    // The next job begins with fresh input.
    api.endOfData = false;
    api.input = nullptr;
    api.inputLength = 0;
    api.inStream->count = 0;
    api.inStream->flags &= ~(kStreamAtEof | kStreamHasError);
    api.jobState = JobStep::WaitingForInput;
    if (current) {
        current->jobActive = 0;
        current->interruptPending = 0;
        current->pageNumber = 1;
    }
    return result;
}

namespace {

std::int32_t postRequest(std::int32_t kind)
{
    if (!current || !current->jobActive)
        return kRODAOk;
    if (notReady())
        return kRODANotInitialised;
    current->interruptPending = kind;
    return kRODAOk;
}

} // namespace

std::int32_t RODAInterrupt()
{
    return postRequest(2);
}

std::int32_t RODATimeout()
{
    return postRequest(3);
}

std::int32_t RODAGetParameter(const char* setName, RODAParameter* parameter)
{
    if (notReady())
        return kRODANotInitialised;
    if (!current)
        return noInstance("RODAGetParameter; Invalid interpreter.\n");
    if (!setName || !parameter)
        return RODAReportError("RODAGetParameter: NULL setName or parameter.\n", kRODABadArgument);
    if (std::strcmp(setName, "system") != 0 && std::strcmp(setName, "user") != 0)
        return kRODABadArgument;
    if (!parameter->name)
        return kRODABadArgument;
    ParamValue value{};
    std::int32_t type = paramType(setName, parameter->name);
    if (type == 0 || !paramGet(setName, parameter->name, &value))
        return kRODABadArgument;
    switch (type) {
    case kParamBoolean:
        parameter->kind = 0;
        parameter->value = value.integer;
        break;
    case kParamInteger:
        parameter->kind = 1;
        parameter->value = value.integer;
        break;
    case kParamString:
        parameter->kind = 3;
        parameter->value = reinterpret_cast<std::intptr_t>(value.text);
        break;
    default:
        // Reals and names have no kind at this interface.
        return kRODARange;
    }
    return kRODAOk;
}

void progressReport()
{
    if (api.progressFlag && *api.progressFlag && current && current->device.progress)
        current->device.progress(&current->device.description, current->device.userData);
}

std::int32_t RODAStopInterpreter()
{
    if (notReady())
        return kRODANotInitialised;
    if (!current)
        return noInstance("RODAStopInterpreter: Invalid interpreter.\n");
    // A job still open is ended: what it was given and has not read yet is
    // dropped.
    if (current->jobActive) {
        api.flushing = true;
        RODAEndOfFile();
    }
    current->jobActive = 0;
    delete current;
    current = nullptr;
    return kRODAOk;
}

std::int32_t RODAFinalize()
{
    if (!api.initialised)
        return kRODANotInitialised;
    if (api.finalised)
        return kRODAFinalised;
    api.finalised = true;
    return kRODAOk;
}
