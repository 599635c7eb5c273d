// Package start and the boot over a VM image.
#include "interp/top/package.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "interp/exec/binaryToken.h"
#include "interp/exec/contextData.h"
#include "interp/exec/controlOps.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/exec/execContext.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/language.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/operatorProcs.h"
#include "interp/exec/scanner.h"
#include "interp/exec/thread.h"
#include "interp/memory/gc.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/polymorphic.h"
#include "interp/objects/stringOps.h"
#include "interp/objects/typeOps.h"
#include "interp/params/sysParams.h"
#include "interp/top/contextsPackage.h"
#include "interp/fonts/fontsPackage.h"
#include "interp/graphics/graphicsPackage.h"
#include "interp/graphics/pageDeviceFeatures.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fileOps.h"
#include "interp/streams/filter.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/lineEdit.h"
#include "interp/streams/resource.h"

namespace {

PackageStageProc stageHook = nullptr;

// Set while a boot runs whose host made the file devices beforehand.
bool bootDevicesMade = false;

// The error stream of a boot that was given one; else the loader's sink.
StreamRecord* bootErrorStream = nullptr;

void bootMessage(const char* text)
{
    if (!bootErrorStream) {
        vmImageMessage(text);
        return;
    }
    streamWriteItems(text, 1, std::int32_t(std::strlen(text)), bootErrorStream);
    bootErrorStream->streamClass->flushFile(bootErrorStream);
}

PSObject systemName(int entry)
{
    return internalArrayGet(kInternalSystemNames, kSystemNameCount)[entry];
}

// After a failed protected procedure: the contexts package's error
// procedure, when it has one, runs with no error pending.
void bootErrorProcedureRun()
{
    const PSObject& procedure = contextsErrorProcedure();
    if (objectIsNull(procedure) || !jobState)
        return;
    interpSetError(0);
    if (interpExecute(procedure) != 0)
        interpSetError(0);
}

} // namespace

void packageStagesRun(int stage, const PackageStageProc* table)
{
    for (; *table; ++table)
        (*table)(stage);
    if (stageHook)
        stageHook(stage);
}

void packageStageHookSet(PackageStageProc proc) { stageHook = proc; }

const PackageStageProc PackageInitTable[] = {
    vmImagePackageInit,
    languageCorePackageInit,
    filePackageStart,
    lineEditPackageInit,
    graphicsModuleInit,
    fontsPackageStart,
    pageDeviceModuleInit,
    filterPackageInit,
    contextsPackageInit,
    paramPackageInit,
    nullptr,
};

void vmImagePackageInit(int stage)
{
    vmPackageInit(stage);
    if (stage != 1)
        return;
    errorNameTableSet(internalArrayGet(kInternalErrorNames, kErrorNameCount), kErrorNameCount);
    gcOperatorObjectHookSet(operatorObjectFromIndex);
    operatorPackageRegister<0>();
    // The VM's own collector roots (the VM context, the shared root).
    gcPackageInit(1);
}

void languageCorePackageInit(int stage)
{
    binaryPackageInit(stage);
    if (stage == 0) {
        ScannerHooks scan = scannerHooks();
        scan.binaryToken = binaryTokenDecode;
        scannerHooksSet(scan);
        namePackageInit(0);
        dictPackageInit(0);
        scannerPackageInit(0);
        saveObjectHooksInstall();
        nameObjectHooksInstall();
        arrayObjectHooksInstall();
        polymorphicObjectHooksInstall();
        engineContextDataRegister();
        // A collection the VM asks for runs at the engine's next attention
        // point.
        VMHooks vmRequests = vmHooks();
        vmRequests.attention = interpRequestAttentionIfRunning;
        vmHooksSet(vmRequests);
        controlPackageInit(0);
        // After the collector's own start, which clears the root lists.
        languageGcRootsRegister();
        resourcePackageInit(0);
        return;
    }
    if (stage == 2)
        resourcePackageInit(2);
    if (stage != 1)
        return;
    resourcePackageInit(1);
    operatorPackageRegister<1>();
    VMHooks hooks = vmHooks();
    hooks.operatorRegister = operatorRegisterInternal;
    vmHooksSet(hooks);
    typeNamesSourceSet([](int i) -> const PSObject* {
        return internalArrayGet(kInternalSystemNames, kSystemNameCount) + i;
    });
    internalDictSet(indexedDictObject(true, kGlobalRootInternaldict));
    controlPackageInit(1);
    // The control package keeps stopped with the engine's marks; jobs find
    // it in systemdict.
    PSObject stoppedName, stopped;
    nameFromCStringPermanent("stopped", &stoppedName);
    stoppedName.attr &= ~kAttrExecutable;
    if (dictGetNoCheck(internalOperatorDict(), stoppedName, &stopped))
        nameDefineUnlessBound("stopped", stopped);
    operatorRegister("run", runFileOp);
    scannerPackageInit(1);
    stringPackageInit(1);
    arrayPackageInit(1);
    dictPackageInit(1);
    PSObject errordict, key;
    nameFromCStringPermanent("errordict", &key);
    key.attr &= ~kAttrExecutable;
    if (dictGetNoCheck(vm.sharedRoot->systemdict, key, &errordict))
        engineErrorDictSet(errordict);
    engineSignalNamesSet(systemName(kSysNameInterrupt), systemName(kSysNameTimeout));
}

void filePackageStart(int stage)
{
    if (stage == 0) {
        // A new interpreter: the previous one's files and devices went with
        // its memory; the programming interface makes its devices before the
        // boot.
        filePackageReset();
        if (!bootDevicesMade)
            deviceListReset();
        ScannerHooks scan = scannerHooks();
        scan.skipLF = nullptr;
        scan.fileStream = nullptr;
        scan.fileCheck = nullptr;
        scannerHooksSet(scan);
        filePackageInit(0);
        return;
    }
    // Without an error stream there are no standard files (an image being
    // built, a boot with no host streams): no file package then.
    if (stage != 1 || !stderrStream)
        return;
    filePackageInit(1);
    const char* rest = nullptr;
    if (!deviceForName("%disk0%", &rest)) {
        osDeviceCreate();
        diskDeviceCreate();
    }
    EngineServices services;
    fileEngineServicesFill(services);
    engineServicesSet(services);
    ControlServices control;
    control.fileOpen = fileOpenObject;
    control.passwordMatches = passwordMatches;
    control.sleepMs = clockSleep;
    controlServicesSet(control);
    fileOperatorsRegister();
}

namespace {

// The error-record and scanner hooks that the job state answers: the same
// for every context, set once the boot has a context.  The file package's
// scanner hooks are its own (cleared at its stage 0, set at stage 1).
void bootHooksInstall()
{
    ErrorRecordHooks hooks;
    engineErrorHooksFill(hooks);
    errorRecordHooksSet(hooks);
    ScannerHooks scan = scannerHooks();
    scan.jobWord = engineJobWord;
    scannerHooksSet(scan);
}

} // namespace

void bootLocalVMMake()
{
    VMSpace* local = vmSpaceCreate(false, true);
    ArenaOffset ctx = vmAllocIn(local, sizeof(VMContext), 8);
    std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
    VMContextSelect(local);
    vm.context->version = vm.sharedRoot->version;
    rootArraysMake(nullptr);
    objectStacksInit();
    operandStack->maximum = stackDepthRound(100000, operandStack->capacity);
    executionStack->maximum = stackDepthRound(10000, executionStack->capacity);
    contextDataBlockCreate();
    bootHooksInstall();
}

void bootFailureReport(std::int32_t code, const char* procedure)
{
    char text[200];
    switch (code) {
    case kStopCodeInterrupt:
        std::snprintf(text, sizeof text, "%s procedure lost control\n", procedure);
        break;
    case kStopCodeExit:
        std::snprintf(text, sizeof text, "Invalid exit during %s procedure\n", procedure);
        break;
    case kErrCodeRecorded: {
        std::string message = "Unhandled PostScript error \"";
        PSObject name = recordedErrorName();
        if (objectType(name) == kTypeName && name.value) {
            const std::uint8_t* b = nullptr;
            std::uint32_t n = 0;
            nameText(name, &b, &n);
            message.append(reinterpret_cast<const char*>(b), n);
        }
        message += "\" during ";
        message += procedure;
        message += " procedure\n";
        bootMessage(message.c_str());
        bootErrorProcedureRun();
        raisePSError(kStopCodeTerminate);
    }
    default:
        raisePSError(code);
    }
    bootMessage(text);
    bootErrorProcedureRun();
    raisePSError(kStopCodeTerminate);
}

namespace {

// What a boot is given and how it ends.
struct BootPlan {
    const VMImageSource* source;
    StreamRecord* vmFile;  // closed once the image is read
    VMHostMemoryProcs* hostMemory;
    void (*start)();
    void (*final)();
    const PackageStageProc* packages;
    // The boot's local VM and stacks stay selected for the caller (a boot
    // without the programming interface: tools and tests); otherwise the
    // boot runs in a boot context of its own group, released at the end.
    bool keepBootVM;
};

// The boot context and its group.
struct BootContext {
    VMGroup* group = nullptr;
    ExecContext* context = nullptr;

    void release()
    {
        if (context) {
            contextEnd();
            context = nullptr;
        }
        if (group) {
            groupDestroy(group);
            group = nullptr;
        }
    }
};

int bootRun(BootPlan& plan)
{
    StreamRecord* savedIn = stdinStream;
    StreamRecord* savedOut = stdoutStream;
    engineReset();
    operatorTableReset();
    objectStackPackageInit(0);
    // Contexts and groups of an earlier interpreter went with its memory.
    contextsReset();
    packageStagesRun(0, plan.packages);
    // A host that gives its own VM memory may ask the patterns to let go.
    if (plan.hostMemory)
        plan.hostMemory->patternInstancesDrop = vmHooks().patternInstancesDrop;
    int loaded = VMImageLoad(plan.source, plan.hostMemory);
    if (plan.vmFile) {
        StreamRecord* file = plan.vmFile;
        plan.vmFile = nullptr;
        file->streamClass->close(file);
    }
    if (!loaded) {
        bootMessage("Can't find a VM to restore!\n");
        return 0;
    }
    vm.sharedRoot->loads += 1;
    if (vm.sharedRoot->version != kVMImageVersion) {
        bootMessage("\a\n\a\nThe VM being restored is not compatible with this version of PS.\n");
        raisePSError(kStopCodeTerminate);
    }
    BootContext boot;
    if (plan.keepBootVM) {
        bootLocalVMMake();
    } else {
        boot.group = groupCreate(nullptr, 2, 0);
        if (!boot.group)
            raisePSError(kErrCodeLimitCheck);
        PSObject none = NullObject;
        ErrorFrame made;
        if (made.protect([&] { boot.context = contextCreate(boot.group, savedIn, savedOut, none); })) {
            boot.release();
            made.reraise();
        }
        bootHooksInstall();
    }
    vmSelectSpace(true);
    tickLimitSet(0x7fffffffu);
    nameCacheReset(1);
    operatorTableGrow(0, vm.sharedRoot->operatorCount);
    // Every set of the image, the dynamic ones included, names its indices.
    for (int slot = 0; slot < operatorSetSlots() && operatorSetKey(slot); ++slot)
        operatorSetRegister(nullptr, operatorSetCount(slot), operatorSetKey(slot));
    bool single = (vm.globalSpace->flags & kSpaceSingle) != 0;
    ErrorFrame frame;
    if (frame.protect([&] {
            dictStackBegin(vm.sharedRoot->systemdict);
            packageStagesRun(1, plan.packages);
            if (vm.languageLevel >= 2)
                dictStackBegin(indexedDictObject(true, kGlobalRootGlobaldict));
            dictStackBegin(indexedDictObject(false, kLocalRootUserdict));
            dictStackPermanentRecord();
            packageStagesRun(2, plan.packages);
            if (plan.start) {
                dictStackBegin(vm.sharedRoot->systemdict);
                jobState->permission = 1;
                // The page device's names are made by the page device, which
                // this interpreter does not have.
                plan.start();
                jobState->permission = 0;
                dictStackEnd();
            }
            if (plan.final)
                plan.final();
        })) {
        stdinStream = savedIn;
        stdoutStream = savedOut;
        ErrorFrame report;
        report.protect([&] { bootFailureReport(frame.code(), "initialization"); });
        boot.release();
        report.reraise();
    }
    vmSelectSpace(single);
    if (!single && !plan.final)
        dictSetAccess(vm.sharedRoot->systemdict, kDictAccessRead);
    // The boot context's work is done: from here on the image's shared
    // dictionaries are copied into the VM of the context that changes them.
    dictContextEnd();
    boot.release();
    stdinStream = savedIn;
    stdoutStream = savedOut;
    return 1;
}

// A VM image read from a stream.
std::uint32_t streamSourceRead(void* data, std::uint8_t* buffer, std::uint32_t count)
{
    auto* s = static_cast<StreamRecord*>(data);
    std::uint32_t got = 0;
    while (got < count) {
        int n = s->streamClass->readItems(buffer + got, 1, int(count - got), s);
        if (n <= 0)
            break;
        got += std::uint32_t(n);
    }
    return got;
}

} // namespace

int interpreterBoot(const BootRecord& record)
{
    StreamRecord* savedError = stderrStream;
    stderrStream = record.errorStream;
    bootErrorStream = record.errorStream;
    bootDevicesMade = true;
    // The loader's own messages go to the error stream as well.
    if (record.errorStream)
        vmImageMessageSinkSet(bootMessage);
    VMImageSource source{record.vmFile, streamSourceRead};
    BootPlan plan{record.vmFile ? &source : nullptr, record.vmFile, record.hostMemory, record.start,
                  record.final, record.packages ? record.packages : PackageInitTable, false};
    int result = 0;
    ErrorFrame frame;
    bool raised = frame.protect([&] { result = bootRun(plan); });
    // The image's file is closed however the boot ended.
    if (plan.vmFile)
        plan.vmFile->streamClass->close(plan.vmFile);
    if (record.errorStream)
        vmImageMessageSinkSet(nullptr);
    bootErrorStream = nullptr;
    bootDevicesMade = false;
    if (!record.errorStream)
        stderrStream = savedError;
    if (raised)
        frame.reraise();
    return result;
}

int interpreterBootImage(const VMImageSource* source)
{
    BootPlan plan{source, nullptr, nullptr, nullptr, nullptr, PackageInitTable, true};
    return bootRun(plan);
}

int interpreterBootImageFile(const char* path)
{
    struct Reader {
        std::FILE* f;
    } reader{std::fopen(path, "rb")};
    if (!reader.f)
        return 0;
    VMImageSource source{&reader, [](void* d, std::uint8_t* b, std::uint32_t n) {
                             return std::uint32_t(std::fread(b, 1, n, static_cast<Reader*>(d)->f));
                         }};
    int result = 0;
    ErrorFrame frame;
    bool raised = frame.protect([&] { result = interpreterBootImage(&source); });
    std::fclose(reader.f);
    if (raised)
        frame.reraise();
    return result;
}
