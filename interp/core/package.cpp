// Package start and the boot over a VM image.
#include "interp/core/package.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "interp/core/arrayOps.h"
#include "interp/core/contextData.h"
#include "interp/core/contextsPackage.h"
#include "interp/core/controlOps.h"
#include "interp/core/dict.h"
#include "interp/core/engine.h"
#include "interp/core/error.h"
#include "interp/core/gc.h"
#include "interp/core/language.h"
#include "interp/core/errorNames.h"
#include "interp/core/execOperators.h"
#include "interp/core/name.h"
#include "interp/core/nameConstants.h"
#include "interp/core/objectStack.h"
#include "interp/core/opRegister.h"
#include "interp/core/polymorphic.h"
#include "interp/core/save.h"
#include "interp/core/scanner.h"
#include "interp/core/stringOps.h"
#include "interp/core/typeOps.h"
#include "interp/core/vm.h"
#include "interp/core/vmImage.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fileOps.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/lineEdit.h"

namespace {

// Null until packageStageHookSet installs one. Nothing in the boot clears it, so it stays in force
// for later boots too.
PackageStageProc stageHook = nullptr;

void bootMessage(const char* text) { vmImageMessage(text); }

// Answers a copy of one system name. The entry must be below kSystemNameCount, since it is not
// checked here, and the internal array comes from the image, so this works only once that is
// loaded.
PSObject systemName(int entry)
{
    return internalArrayGet(kInternalSystemNames, kSystemNameCount)[entry];
}

// Copies a template array into a new array of the current space.
void arrayCopyNew(const PSObject& source, PSObject* out)
{
    std::uint32_t n = objectLength(source);
    vmAllocArray(n, out);
    // The element pointer is taken after the allocation, so no address into the arena is held
    // across it.
    const PSObject* from = arenaAt<PSObject>(source.value);
    for (std::uint32_t i = 0; i < n; ++i)
        arrayPutChecked(out->attr | kAttrAccessWrite, out->value, i, from[i]);
}

// After a failed protected procedure: the contexts package's error
// procedure, when it has one, runs with no error pending.
void bootErrorProcedureRun()
{
    const PSObject& procedure = contextsErrorProcedure();
    // The procedure runs through the interpreter, so nothing is attempted without a job state.
    if (objectIsNull(procedure) || !jobState)
        return;
    interpSetError(0);
    // An error inside the procedure is dropped, so that bootFailureReport still goes on to raise
    // the quit code.
    if (interpExecute(procedure) != 0)
        interpSetError(0);
}

} // namespace

void packageStagesRun(int stage, const PackageStageProc* table)
{
    for (; *table; ++table)
        (*table)(stage);
    // The hook comes last and so sees whatever the table's procedures set up for this stage.
    if (stageHook)
        stageHook(stage);
}

void packageStageHookSet(PackageStageProc proc) { stageHook = proc; }

// The order counts at every stage: at stage 1, for example, the error names are in place before
// the language core registers its operators, and the control package has started before
// filePackageStart gives it its file service.
const PackageStageProc PackageInitTable[] = {
    vmImagePackageInit,
    languageCorePackageInit,
    filePackageStart,
    lineEditPackageInit,
    contextsPackageInit,
    nullptr,
};

void vmImagePackageInit(int stage)
{
    vmPackageInit(stage);
    // The rest reads internal arrays, which exist only once the image has been loaded between
    // stages 0 and 1.
    if (stage != 1)
        return;
    errorNameTableSet(internalArrayGet(kInternalErrorNames, kErrorNameCount), kErrorNameCount);
    gcOperatorObjectHookSet(operatorObjectFromIndex);
    operatorSetsRegisterPackage(0);
    // The VM's own collector roots (the VM context, the shared root).
    gcPackageInit(1);
}

void languageCorePackageInit(int stage)
{
    if (stage == 0) {
        namePackageInit(0);
        dictPackageInit(0);
        scannerPackageInit(0);
        saveObjectHooksInstall();
        nameObjectHooksInstall();
        arrayObjectHooksInstall();
        polymorphicObjectHooksInstall();
        engineContextDataRegister();
        controlPackageInit(0);
        // After the collector's own start, which clears the root lists.
        languageGcRootsRegister();
        return;
    }
    if (stage != 1)
        return;
    operatorSetsRegisterPackage(1);
    // The present hooks are read, changed in one member and written back, so hooks set elsewhere
    // survive.
    VMHooks hooks = vmHooks();
    hooks.operatorRegister = operatorRegisterInternal;
    vmHooksSet(hooks);
    // The array is looked up at each call, so no element address is kept between calls.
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
    // The lookup can succeed only after controlPackageInit(1) has registered the internal
    // operators. If the name is absent, systemdict is left as it is.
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
    // Without an errordict entry in systemdict the engine is simply not given one here.
    if (dictGetNoCheck(vm.sharedRoot->systemdict, key, &errordict))
        engineErrorDictSet(errordict);
    engineSignalNamesSet(systemName(kSysNameInterrupt), systemName(kSysNameTimeout));
}

void filePackageStart(int stage)
{
    if (stage == 0) {
        // A new interpreter: the previous one's files and devices went with
        // its memory.
        filePackageReset();
        deviceListReset();
        filePackageInit(0);
        return;
    }
    // Without an error stream there are no standard files (an image being
    // built, a boot with no host streams): no file package then.
    if (stage != 1 || !stderrStream)
        return;
    filePackageInit(1);
    osDeviceCreate();
    diskDeviceCreate();
    // The engine and the control package reach files only through these service records, which
    // keeps them free of direct calls into the file package.
    EngineServices services;
    fileEngineServicesFill(services);
    engineServicesSet(services);
    ControlServices control;
    control.fileOpen = fileOpenObject;
    controlServicesSet(control);
    fileOperatorsRegister();
}

PSObject indexedDictObject(bool global, std::uint32_t index)
{
    // Only a reference is built and nothing is allocated: the value is a slot number in a root
    // array, not an arena offset. With index 1, global true names globaldict and global false
    // names userdict.
    PSObject d = ObjectTemplates[kTemplateDictionary];
    if (global)
        d.attr |= kAttrGlobal;
    objectSetLength(d, 1);
    d.value = index;
    return d;
}

// There are three cases. A null source gets a fresh global root; a source slot holding an array
// shares that array; a slot holding anything else gets a fresh root stored back, so the next call
// with the same slot shares it. The local root is made anew each time.
void rootArraysMake(PSObject* source)
{
    // Both copies allocate in the current space, so the space is switched for each and the
    // caller's choice is put back at the end.
    VMSpace* previous = vm.currentSpace;
    VMSharedRoot* root = vm.sharedRoot;
    if (source && objectType(*source) == kTypeArray) {
        vm.context->globalRoot = *source;
    } else {
        vmSelectSpace(true);
        arrayCopyNew(root->globalRootTemplate, &vm.context->globalRoot);
        vmRangeAbandon(vmRangeOf(vm.globalSpace));
        if (source)
            *source = vm.context->globalRoot;
    }
    vmSelectSpace(false);
    arrayCopyNew(root->localRootTemplate, &vm.context->localRoot);
    vmRangeAbandon(vmRangeOf(vm.localSpace));
    vm.currentSpace = previous;
}

void bootLocalVMMake()
{
    VMSpace* local = vmSpaceCreate(false, true);
    // The context block is the first thing allocated here in the new space, and it is zeroed
    // before VMContextSelect, which is given the space and not this offset. The writes through
    // vm.context below depend on that selection.
    ArenaOffset ctx = vmAllocIn(local, sizeof(VMContext), 8);
    std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
    VMContextSelect(local);
    vm.context->version = vm.sharedRoot->version;
    rootArraysMake(nullptr);
    objectStacksInit();
    // The limits are worked out from each stack's capacity, so the stacks must have been made
    // first.
    operandStack->maximum = stackDepthRound(100000, operandStack->capacity);
    executionStack->maximum = stackDepthRound(10000, executionStack->capacity);
    contextDataBlockCreate();
    ErrorRecordHooks hooks;
    engineErrorHooksFill(hooks);
    errorRecordHooksSet(hooks);
    ScannerHooks scan;
    scan.jobWord = engineJobWord;
    scannerHooksSet(scan);
}

void bootFailureReport(std::int32_t code, const char* procedure)
{
    // This buffer serves the two fixed messages, and snprintf cuts an overlong procedure name. The
    // recorded-error message uses a std::string because it includes an error name of any length.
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
        // If the recorded name is no name object, or its value is zero, the message shows empty
        // quotes.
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
        // Other codes, such as a quit already under way, pass on unchanged, with no message and no
        // error procedure.
        raisePSError(code);
    }
    bootMessage(text);
    bootErrorProcedureRun();
    raisePSError(kStopCodeTerminate);
}

int interpreterBootImage(const VMImageSource* source)
{
    engineReset();
    operatorTableReset();
    objectStackPackageInit(0);
    packageStagesRun(0, PackageInitTable);
    // Stage 0 has already run when the load fails, so a 0 answer still leaves the previous
    // interpreter's state reset.
    if (!VMImageLoad(source, nullptr)) {
        bootMessage("Can't find a VM to restore!\n");
        return 0;
    }
    vm.sharedRoot->loads += 1;
    // A wrong version raises instead of answering 0. No frame of this function is active yet, so
    // the raise goes to the caller's frame.
    if (vm.sharedRoot->version != kVMImageVersion) {
        bootMessage("\a\n\a\nThe VM being restored is not compatible with this version of PS.\n");
        raisePSError(kStopCodeTerminate);
    }
    bootLocalVMMake();
    // bootLocalVMMake leaves the current space as it found it, and stage 1 needs global VM, so it
    // is selected explicitly.
    vmSelectSpace(true);
    tickLimitSet(0x7fffffffu);
    nameCacheReset(1);
    // The table gets room for the image's operator count before the sets below are registered into
    // it.
    operatorTableGrow(0, vm.sharedRoot->operatorCount);
    // Every set of the image, the dynamic ones included, names its indices.
    for (int slot = 0; slot < operatorSetSlots() && operatorSetKey(slot); ++slot)
        operatorSetRegister(nullptr, operatorSetCount(slot), operatorSetKey(slot));
    ErrorFrame frame;
    if (frame.protect([] {
            dictStackBegin(vm.sharedRoot->systemdict);
            packageStagesRun(1, PackageInitTable);
            // Level 1 has no globaldict, so its permanent stack is systemdict and userdict; from
            // level 2 on there are three dictionaries.
            if (vm.languageLevel >= 2)
                dictStackBegin(indexedDictObject(true, kGlobalRootGlobaldict));
            dictStackBegin(indexedDictObject(false, kLocalRootUserdict));
            // Recorded before stage 2, so a dictionary that a late set-up procedure pushes is not
            // counted as permanent.
            dictStackPermanentRecord();
            packageStagesRun(2, PackageInitTable);
        }))
        bootFailureReport(frame.code(), "initialization");
    bool single = (vm.globalSpace->flags & kSpaceSingle) != 0;
    vmSelectSpace(single);
    // This must follow the stages, which still define names in systemdict. An image with the
    // single flag keeps global VM current and leaves systemdict's access alone.
    if (!single)
        dictSetAccess(vm.sharedRoot->systemdict, kDictAccessRead);
    // The boot context's work is done: from here on the image's shared
    // dictionaries are copied into the VM of the context that changes them.
    dictContextEnd();
    return 1;
}

int interpreterBootImageFile(const char* path)
{
    // The callback captures nothing, so the file travels through the source's untyped data pointer
    // to this struct. It lives on the stack, which suffices because the source is used only during
    // the boot call.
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
    // The boot can raise as well as answer 0. The frame catches the raise so that the file is
    // closed on both paths before the error goes on to the caller.
    bool raised = frame.protect([&] { result = interpreterBootImage(&source); });
    std::fclose(reader.f);
    if (raised)
        frame.reraise();
    return result;
}
