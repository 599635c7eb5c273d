// The interpreter's programming interface.
//
// The instance runs in a job-server VM group of its own.  Its first context
// runs the server loop: each job is read from the context's input stream,
// to which the scheduler appends the host's buffers; RODAExecutePostScript
// returns once the contexts can make no further progress (the job waits for
// more input), RODAEndOfFile marks the end of the job's data and the server
// loop goes on to the next job.  What a context writes to %stdout reaches
// the device record's output procedure through the scheduler; what it
// writes to the error stream reaches the error procedure.
#include "interp/roda.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <climits>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/colour/defaultScreen.h"
#include "interp/colour/screenStore.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/execContext.h"
#include "interp/exec/hostReport.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/object.h"
#include "interp/params/param.h"
#include "interp/top/package.h"
#include "interp/device/rodaDescriptionHook.h"
#include "interp/top/rodaExtensions.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/makeFont.h"
#include "interp/scalers/scalerSetup.h"
#include "interp/exec/scheduler.h"
#include "interp/exec/thread.h"
#include "interp/memory/vm.h"
#include "interp/params/sysParams.h"
#include "interp/top/rodaStart.h"
#include "interp/device/deviceDescription.h"
#include "interp/device/hostPageDevice.h"
#include "interp/device/pageOutput.h"
#include "interp/device/rasterStores.h"
#include "interp/device/sourceList.h"
#include "interp/device/spill.h"
#include "interp/streams/errorStream.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/resourceDevice.h"
#include "interp/streams/stream.h"

namespace {

constexpr std::int32_t kDefaultQuantum = 1000;
// A glyph scaler could not be set up.
constexpr std::uint32_t kFatalScalerSetup = 0x24001161u;
// The instance's group went while the instance was running.
constexpr std::uint32_t kFatalInstanceGroupLost = 0x24001162u;
// Stopping: contexts remain that nothing can run.
constexpr std::uint32_t kFatalInstanceStuck = 0x24001163u;

// The instance: a copy of the device record and the interface's own words.
struct RODAInstance {
    RODADeviceRecord device;
    std::int32_t contextHandle;     // the first context
    std::uint32_t groupId;          // the job-server group of its contexts
    std::int32_t interruptPending;  // a request waits for the context
    std::int32_t jobAsked;          // the job's first request: interrupt or timeout, 0 for none
    std::int32_t jobActive;
    std::uint32_t jobNumber;        // the server's number for the active job
    std::int32_t pageNumber;
    bool factoryReset;              // FactoryDefaults was asked for: reset at stop
    std::string paramsPath;
    std::string startString;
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
    std::int32_t runnable = 0;  // set by the scheduler while a context is ready
};

Interface api;
RODAInstance* current = nullptr;
// The ring the last stopped instance wrote into its host's record: a host
// that starts again with that record still holds the stale pointer.
RasterBufferNode* stoppedRing = nullptr;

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

// ---- The error stream: the host's error procedure -----------------------------------

// The text written to the error stream goes to the error procedure as one
// message.
void errorText(const char* text, std::size_t length) { reportTo(kRODAErrorText, text, length); }

// ---- The scheduler's procedures ---------------------------------------------------

// A context's standard output goes to the device record's output procedure.
void hostOutput(std::int32_t, char* buffer, std::int32_t count)
{
    if (current && buffer && count > 0 && current->device.output)
        current->device.output(buffer, count, current->device.userData);
}

// The host keeps its buffers: nothing to release.
void hostBufferKeep(ExecContext*, void*, std::int32_t) {}

// A context that gave the processor up to have its error text passed.
void instanceSwitchOut(ExecContext* context, std::int32_t, std::int32_t state)
{
    if (state != kSchedHostWait)
        return;
    if (streamIsErrorStream(stderrStream))
        errorStreamDrain(stderrStream, errorText);
    contextReady(context);
}

// Runs the instance's contexts with the buffer (a zero length marks the end
// of the job's data) until they can make no further progress.
// The poll procedure, after every round: the host that raised its progress
// word hears of progress (and may ask for an interrupt); the run goes on.
int instancePoll()
{
    progressReport();
    return 0;
}

std::int32_t instanceRun(const char* buffer, std::int32_t length)
{
    SchedulerStopTest untilIdle;
    untilIdle.kind = SchedulerStopTest::Procedure;
    untilIdle.proc = instancePoll;
    std::int32_t handle = current->contextHandle;
    // A context a fatal condition stopped for good fails every run: the
    // instance serves no job until it is stopped and started again.
    if (schedulerRun(hostOutput, handle, const_cast<char*>(buffer), length, untilIdle) != 0 ||
        !contextFind(std::uint32_t(handle)))
        return kRODARunFailed;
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
// The device of the disk's absolute names ("%os%").
FileSystemDevice* osDevice = nullptr;

// The device a host path is opened on: the host names the disk's files by
// their absolute names ("/scsi0/..."), which only "%os%" takes; relative
// names go through "%disk0%".
FileSystemDevice* hostPathDevice(const std::string& path)
{
    return path.compare(0, 7, "/scsi0/") == 0 && osDevice ? osDevice : diskDevice;
}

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
    FileSystemDevice* d = hostPathDevice(limitFile);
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

// Opens the located VM image on the disk device and boots over it; false
// when the image could not be read.
bool bootFromDisk(const std::string& vmPath)
{
    FileSystemDevice* d = hostPathDevice(vmPath);
    StreamRecord* vmFile = d->procs->open(d, vmPath.c_str(), "rb");
    if (!vmFile)
        return false;
    BootRecord record{};
    record.errorStream = stderrStream;
    record.vmFile = vmFile;
    record.packages = PackageInitTable;
    record.start = rodaProcSetDefine;
    return interpreterBoot(record) == 1;
}

// The current instance's device description for the host's parameter
// sets, or null.
void* currentDescription()
{
    return current ? &current->device.description : nullptr;
}

// A parameter the instance reports changes of: the host's procedure hears
// its new value.
void parameterChanged(const char* setName, const char* name)
{
    if (!current || !current->device.parameterChanged)
        return;
    RODAParameter parameter{name, 0, 0};
    if (RODAGetParameter(setName, &parameter) == kRODAOk)
        current->device.parameterChanged(setName, &parameter);
}

// The crash file's record: its version, and a fixed word standing for the
// address of the interface's entry (a host address changes from run to run).
constexpr std::uint32_t kCrashVersion = 2;
constexpr std::uint32_t kCrashEntryWord = 0x524F4441u;
// The size the instance takes in the crash file.
constexpr std::size_t kCrashInstanceSize = 420;
constexpr std::size_t kCrashPathMax = 256;

void be32(std::string& out, std::uint32_t word)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((word >> shift) & 0xFFu);
}

// The instance as the crash file keeps it: the device record, then the
// interface's own words, each a big-endian 32-bit word, zero-padded to its
// size.  Host addresses (names, procedures, lists) are written as 0: they
// mean nothing outside the run.
std::string crashInstanceBytes(const RODAInstance& instance)
{
    std::string out;
    const RODADeviceRecord& d = instance.device;
    auto word = [&](std::int64_t w) { be32(out, std::uint32_t(w)); };
    auto floatWord = [&](float f) {
        std::uint32_t w;
        std::memcpy(&w, &f, sizeof w);
        be32(out, w);
    };
    word(0);  // productName
    word(0);  // hostString2
    const RODADeviceDescription& e = d.description;
    for (std::int32_t w : {e.type, e.colorModel, e.bitsPerColor, e.packing, e.writeWhite, e.invert})
        word(w);
    for (std::int32_t w : e.reserved9)
        word(w);
    for (float f : {e.resolutionX, e.resolutionY, e.mediaWidth, e.mediaHeight})
        floatWord(f);
    for (std::int32_t w : {e.pixelWidth, e.pixelHeight, e.byteWidth, e.longEdgeScan, e.originLeadingEdge, e.mirrored,
                           e.marginLeft, e.marginTop, e.bandHeight, e.encoding})
        word(w);
    word(0);  // rasterBuffers
    word(e.numberOfBuffers);
    word(0);  // allocBuffers
    word(0);  // freeBuffers
    for (std::int32_t w : {e.inputTrays, e.outputBins, e.variableSizeMedia, e.hostCopies, e.bandInterleaved})
        word(w);
    for (int procedure = 0; procedure < 10; ++procedure)
        word(0);  // output .. parameterChanged
    word(0);      // pageDeviceKeys
    word(d.reportUserParamChanges);
    word(d.reportSystemParamChanges);
    for (int list = 0; list < 4; ++list)
        word(0);  // startupFileName, startupSearch, paramsFileName, paramsDirectories
    word(d.interpreterThreadId);
    word(d.renderingThreadId);
    word(0);  // extensions
    word(d.userData);
    word(instance.contextHandle);
    word(instance.groupId);
    for (int buffer = 0; buffer < 4; ++buffer)
        word(0);  // the two owned buffers {size, pointer}
    word(0);      // page-device keys
    word(0);      // the page device's word
    word((api.optionsA >> 31) & 1u);  // fax modem
    word(instance.factoryReset ? 1 : 0);
    word(instance.interruptPending);
    word(instance.jobActive);
    word(instance.pageNumber);
    out.resize(kCrashInstanceSize, '\0');
    return out;
}

// Names one of the interpreter's working files (a pattern as the OS layer
// takes it; a folder stands for its files too) on the disk jobs can name.
void workingName(const std::string& name)
{
    char mapped[kOsPathBuffer];
    if (prepend_resource_path(mapped, name.c_str()) >= 0)
        os_workingName(mapped);
}

// The crash file in the parameters file's folder: the crash record and the
// instance, each after its byte count, in the parameters file's cipher.
void crashFileWrite(const RODAInstance& instance, std::uintptr_t address)
{
    const std::string& params = instance.paramsPath;
    std::size_t slash = params.rfind('/');
    if (slash == std::string::npos || params.size() >= kCrashPathMax)
        return;
    std::string path = params.substr(0, slash + 1) + "PScrash";
    if (path.size() >= kCrashPathMax)
        return;
    std::string bytes;
    be32(bytes, 20);
    be32(bytes, kCrashVersion);
    be32(bytes, std::uint32_t(os_buildtime()));
    be32(bytes, kCrashEntryWord);
    be32(bytes, std::uint32_t(address));
    be32(bytes, std::uint32_t(jobState ? jobState->pendingCode : 0));
    be32(bytes, std::uint32_t(kCrashInstanceSize));
    bytes += crashInstanceBytes(instance);
    encryptedFileWrite(path, bytes);
}

} // namespace

// The fatal report's hook: the address is published as FatalErrorAddress;
// a live instance leaves its parameter files and a crash file; the host
// hears of the internal error.
void RODACantHappen(std::uintptr_t address)
{
    ErrorFrame frame;
    frame.protect([&] {
        ParamValue value{};
        value.integer = std::int32_t(std::uint32_t(address));
        ParamItem item{"FatalErrorAddress", value};
        paramSetOne("system", &item, 1, 0);
    });
    if (current && contextFind(std::uint32_t(current->contextHandle))) {
        ErrorFrame files;
        files.protect([&] { writeParamFiles(current->paramsPath.c_str(), nullptr); });
        current->factoryReset = false;
        crashFileWrite(*current, address);
    }
    RODAReportError("PostScript interpreter internal error.  Cannot continue.\n", kRODASystem);
}

std::string rodaStartString(bool variableSizeMedia, const std::string& paramsPath)
{
    // The password is the one the internal dictionary checks: the 32-bit
    // value, so that the scanner reads it as an integer.
    return std::to_string(kInternalDictPassword) + " internaldict /$pgdevicedict get /rollfedmedia " +
           (variableSizeMedia ? "true" : "false") + " put (" + postScriptStringEscape(paramsPath) +
           ") /RODA /ProcSet findresource /zuvududaravuvo get exec"
           // The first page device: the printer's defaults.
           " { << >> setpagedevice } stopped { $error /newerror false put } if"
           " { 3 (%stdin) (r) file (%stdout) (w) file 0 start"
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
    fatalAddressHookSet(RODACantHappen);
    // The subsystems' reports for the host reach its error procedures.
    hostReportSet(RODAReportError);
    if (api.initialised)
        return kRODAAlreadyInitialised;
    if (api.finalised)
        return kRODAFinalised;
    if (!init)
        return kRODABadArgument;
    api.optionsA = init->optionsA;
    api.optionsB = init->optionsB;
    emulatePSFileSystem = (init->optionsA & kRODAOptionEmulateFileSystem) != 0;
    // Page overlap (off unless asked for): a rendering thread renders each
    // page while the interpreter marks the next.
    RODAUsePageOverlap = (init->optionsA & kRODAOptionPageOverlap) != 0 ? 1 : 0;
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
        streamListInit();
        deviceListReset();
        osDeviceCreate();
        diskDeviceCreate();
        const char* rest = nullptr;
        diskDevice = deviceForName("%disk0%", &rest);
        osDevice = deviceForName("%os%", &rest);
        // Without the emulated file system resource files are found through
        // the host's resource database.
        if (!emulatePSFileSystem) {
            std::vector<std::string> directories;
            for (RODADirList* d = init->resourceDatabase->directories; d; d = d->next)
                directories.emplace_back(d->path ? d->path : "");
            resourceDeviceInstall(directories, init->resourceDatabase->fileName);
        }
        static ScalerClientProcs heapClient{};
        heapClient.allocateBlock = [](std::uint32_t size, void*) { return memAlloc(size); };
        if (type1ScalerInterfaceInit(&api.type1Scaler) != 0 ||
            trueTypeScalerInterfaceInit(&api.trueTypeScaler, &heapClient, nullptr) != 0)
            CantHappenForExport(kFatalScalerSetup);
        fontScalerEnginesSet(&api.type1Scaler, &api.trueTypeScaler);
        std::string scratch, persistent;
        if (!directoryPrefix(init->scratchDirectory, &scratch) ||
            !directoryPrefix(init->persistentDirectory, &persistent)) {
            result = kRODABadArgument;
            return;
        }
        api.scratch = scratch;
        // The interpreter's own files (spills, screens, parameters) are its
        // work on the job being printed: they may use the room the disk
        // keeps for the print server, which a job's files leave alone, and
        // no job reaches them.
        workingName(scratch + "PSdlist*");
        workingName(scratch + "PSslist*");
        workingName(persistent + "PSscreen");
        workingName(persistent + "PSeerom*");
        std::string screens = persistent + "PSscreen";
        os_mkdir(screens.c_str(), 0777);
        if (!screenCacheProbe(screens + "/PSmaxscr")) {
            std::string text = "Cannot write disk-based screen cache (" + screens + ").\n";
            result = RODAReportError(text.c_str(), kRODAFileMissing);
            return;
        }
        screenStoreConfigure((screens + "/").c_str(), (screens + "/PSmaxscr").c_str(), 0x800000);
        // Display lists spill under the scratch prefix, on the device that
        // takes the host's paths; the name guard keeps jobs out of those
        // files and the screens.
        FileSystemDevice* scratchDevice = hostPathDevice(scratch);
        spillScratchSet(scratchDevice ? scratchDevice->name : nullptr, scratch.c_str(), screens.c_str());
        // The scheduler runs the instance's contexts; the host keeps its
        // buffers.
        // There is one instance, always current: switching a context in
        // has nothing to do.
        schedulerInit(nullptr, nullptr, nullptr, instanceSwitchOut, nullptr, nullptr, nullptr,
                      &api.runnable);
        schedulerReleaseProcSet(hostBufferKeep);
        paramModuleInit((persistent + "PSeerom").c_str());
        hostParamDescriptionSourceSet(currentDescription);
        rodaProcSetDeviceSourceSet([]() { return current ? &current->device : nullptr; });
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
        RodaProcSetInstance procSet;
        procSet.faxModem = (init->optionsA & kRODAOptionFaxModem) != 0;
        procSet.scratchFilePath = scratch;
        procSet.emulatePSFileSystem = emulatePSFileSystem;
        procSet.pageOverlap = (init->optionsA & kRODAOptionPageOverlap) != 0;
        procSet.memoryInitialSize = init->memoryInitialSize;
        procSet.memoryIncrementalSize = init->memoryIncrementalSize;
        rodaProcSetInstanceSet(procSet);
        stderrStream = errorStreamCreate();
        errorStreamDirectDrainSet(errorText);
        if (!stderrStream) {
            result = RODAReportError("Failed to create error stream.\n", kRODASystem);
            return;
        }
        if (!bootFromDisk(vmPath)) {
            result = RODAReportError("ZUVUDudaravuvo: Cannot find initial VM file.\n", kRODAFileMissing);
            return;
        }
        // The marking module in the new interpreter memory: device tables,
        // the default screen and the hooks into the colour code.
        defaultScreenInit();
        // The page devices' display-list stores (from now on an instance
        // starts only on a description that passes the device checks) and
        // the host printer's output devices.
        spillStoreInit();
        rasterDeviceModuleInit();
    });
    if (failed)
        return RODAReportError("Uncaught exception during initialization.\n", kRODASystem);
    if (result != kRODAOk)
        return result;
    // The init record's extensions: none is accepted at this stage.
    result = extensionsRead(init->extensions, 0, nullptr);
    if (result != kRODAOk)
        return result;
    result = renderThreadStart();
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
    std::uintptr_t frameBufferStart = 0;
    if (std::int32_t code = extensionsRead(device->extensions, 1, &frameBufferStart); code != kRODAOk)
        return code;
    if (api.progressFlag && !device->progress)
        return RODAReportError("Must have progress procedure after progressFlag specified.\n", kRODABadArgument);
    const RODADeviceDescription& d = device->description;
    if (device->initRaster && !(d.type == 1 && d.encoding == 0))
        return RODAReportError("RODAInitRaster procedure permitted only for unencoded band device raster images.\n",
                               kRODABadArgument);
    if (d.variableSizeMedia && d.inputTrays < 1)
        return RODAReportError("Variable-size media requires at least 1 input tray.\n", kRODARange);

    auto* instance = new (std::nothrow) RODAInstance{};
    if (!instance)
        return kRODANoMemory;
    instance->device = *device;
    current = instance;
    ParamInstance parameters;
    parameters.productName = instance->device.productName;
    parameters.changed = parameterChanged;
    parameters.reportSystem = device->reportSystemParamChanges != 0;
    parameters.reportUser = device->reportUserParamChanges != 0;
    paramInstanceSet(&parameters);
    auto fail = [&](std::int32_t code) {
        hostPageInstanceSet(nullptr);
        if (deviceDescriptionState().ring)
            rasterBufferRingFree(&deviceDescriptionState().description);
        paramInstanceSet(nullptr);
        paramInstanceFilesSet(ParamInstanceFiles{});
        current = nullptr;
        delete instance;
        return code;
    };
    if (d.rasterBuffers && d.rasterBuffers == stoppedRing)
        instance->device.description.rasterBuffers = nullptr;
    else if (d.rasterBuffers)
        return fail(RODAReportError("The rasterBuffers pointer must be NULL initially.\n", kRODABadArgument));
    if (d.numberOfBuffers < 1)
        return fail(RODAReportError("Need positive number of raster image buffers.\n", kRODARange));
    if (d.type < 0 || d.type > 3)
        return fail(RODAReportError("Invalid device type.\n", kRODABadDeviceType));
    RodaDescriptionCheck descriptionCheck = rodaDescriptionCheck();
    if (descriptionCheck)
        if (std::int32_t code = descriptionCheck(&instance->device.description); code != 0)
            return fail(code);
    // The ring of raster buffers pages are rendered into; the host page
    // device reaches the host through the instance's device record.
    if (descriptionCheck) {
        if (std::int32_t code = rasterBufferRingCreate(&instance->device.description); code != 0)
            return fail(code);
        deviceDescriptionState().initRaster = instance->device.initRaster;
        deviceDescriptionState().userData = instance->device.userData;
    }
    HostPageInstance host{&instance->device, &instance->pageNumber};
    hostPageInstanceSet(&host);
    pageOutputSync(1);
    instance->pageNumber = 1;
    const char* params = device->paramsFileName ? device->paramsFileName : "PSparams";
    instance->paramsPath = locate(params, device->paramsDirectories);
    if (instance->paramsPath.empty())
        instance->paramsPath = dirPrefix(device->paramsDirectories) + params;
    workingName(instance->paramsPath + "*");
    workingName(instance->paramsPath.substr(0, instance->paramsPath.rfind('/') + 1) + "PScrash*");
    paramInstanceFilesSet(
        ParamInstanceFiles{instance->paramsPath.c_str(), &instance->factoryReset, &instance->pageNumber});
    instance->startString = rodaStartString(d.variableSizeMedia != 0, instance->paramsPath);

    // The instance's job-server group, its context streams and its first
    // context, which runs the server loop.
    VMGroup* group = groupCreateForHost(nullptr, 1);
    if (!group)
        return fail(kRODANoMemory);
    StreamRecord* input = nullptr;
    StreamRecord* output = nullptr;
    if (!contextStreamsMake(&input, &output)) {
        groupDestroy(group);
        return fail(kRODANoMemory);
    }
    ExecContext* first = contextCreateWithString(group, input, output, instance->startString.c_str());
    if (!first) {
        input->streamClass->close(input);
        output->streamClass->close(output);
        groupDestroy(group);
        return fail(kRODANoMemory);
    }
    instance->contextHandle = std::int32_t(contextHandle(first));
    instance->groupId = group->id;
    instance->jobActive = 0;

    // The start: the server loop runs up to its first wait for input.
    static const char go[] = "(Go!) pop\n";
    std::int32_t result = instanceRun(go, 10);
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
    pageOutputSync(1);
    if (!current->jobActive) {
        jobTimeoutBegin();
        // The server waits for this job's data: what the host asks from now
        // on is for this job.
        current->jobNumber = contextJobNumber(contextFind(std::uint32_t(current->contextHandle)));
    }
    current->jobActive = 1;
    return instanceRun(buffer, length);
}

std::int32_t RODAEndOfFile()
{
    if (notReady())
        return kRODANotInitialised;
    if (!current)
        return noInstance("RODAEndOfFile: Invalid interpreter.\n");
    pageOutputSync(1);
    std::int32_t result = instanceRun(nullptr, 0);
    if (current) {
        current->jobActive = 0;
        if (current->interruptPending)
            renderInterruptClear();
        current->interruptPending = 0;
        current->jobAsked = 0;
        current->pageNumber = 1;
        if (result == kRODAOk)
            writeParamFiles(current->paramsPath.c_str(), &current->factoryReset);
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
    ExecContext* context = contextFind(std::uint32_t(current->contextHandle));
    if (!context)
        return kRODARunFailed;
    // The request takes effect when the scheduler next runs the context.
    // Once the server has finished the job (the host is still running the
    // end of its data) the request reaches nothing: least of all the next
    // job, whose frame may already wait for its data.
    if (!contextPostJobRequest(context, kind, current->jobNumber))
        return kRODAOk;
    contextReady(context);
    // The renderer drops the rest of the page it is rendering.
    if (kind == kRequestInterrupt || kind == kRequestEndInterrupt)
        renderInterruptPost();
    current->interruptPending = 1;
    if (!current->jobAsked && (kind == kRequestInterrupt || kind == kRequestTimeout))
        current->jobAsked = kind;
    return kRODAOk;
}

} // namespace

std::int32_t RODAInterrupt()
{
    return postRequest(kRequestInterrupt);
}

std::int32_t RODATimeout()
{
    return postRequest(kRequestTimeout);
}

std::int32_t RODAEndJob()
{
    if (!current || !current->jobActive)
        return kRODAOk;
    return postRequest(current->jobAsked == kRequestTimeout ? kRequestEndTimeout : kRequestEndInterrupt);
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
    if (api.progressFlag && std::atomic_ref<std::uint32_t>(*api.progressFlag).load(std::memory_order_relaxed) &&
        current && current->device.progress)
        current->device.progress(&current->device.description, current->device.userData);
}

std::int32_t RODAStopInterpreter()
{
    if (notReady())
        return kRODANotInitialised;
    if (!current)
        return noInstance("RODAStopInterpreter: Invalid interpreter.\n");
    VMGroup* group = groupFind(current->groupId);
    if (!group)
        CantHappenForExport(kFatalInstanceGroupLost);
    if (current->factoryReset)
        paramFilesFactoryReset(current->paramsPath.c_str());
    // A collection a fatal condition stopped in the middle gives back what
    // it held: the instance's contexts end and the next start runs on the
    // memory as the collection found it.
    gcCollectionAbandon();
    // So do the font entries a fatal condition stopped in their making.
    makeFontCacheAbandon();
    // Every context of the instance is told to end; they end as the
    // scheduler runs them.  A group whose contexts can no longer run would
    // never go.  Those a fatal condition stopped never run again: they end
    // where they are.
    groupDropLost(group);
    groupTerminateAll(group);
    current->jobActive = 0;
    SchedulerStopTest oneRound;
    oneRound.kind = SchedulerStopTest::OneRound;
    while (!groupDestroy(group)) {
        if (!api.runnable)
            CantHappenForExport(kFatalInstanceStuck);
        schedulerRun(hostOutput, 0, nullptr, 0, oneRound);
        progressReport();
    }
    current->factoryReset = false;
    awaitRenderingDone();
    // A page a fatal condition stopped in the middle of its bands goes with
    // its device: the next instance's pages have the memory whole.
    renderAbandoned();
    // Pages done: the source list leaves no file of its own behind.
    sourceListStop();
    hostPageInstanceSet(nullptr);
    stoppedRing = current->device.description.rasterBuffers;
    if (deviceDescriptionState().ring)
        rasterBufferRingFree(&deviceDescriptionState().description);
    paramInstanceFilesSet(ParamInstanceFiles{});
    delete current;
    current = nullptr;
    paramInstanceSet(nullptr);
    paramPasswordsClear();
    paramStartupSet(true);
    return kRODAOk;
}

std::int32_t RODAFinalize()
{
    if (!api.initialised)
        return kRODANotInitialised;
    if (api.finalised)
        return kRODAFinalised;
    api.finalised = true;
    renderThreadStop();
    return kRODAOk;
}
