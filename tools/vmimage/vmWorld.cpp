// The initial PostScript world.
#include "tools/vmimage/vmWorld.h"

#include "interp/fonts/fontNames.h"
#include "tools/vmimage/fontImage.h"

#include "tools/vmimage/vmImageWriter.h"

#include <cstring>
#include <initializer_list>

#include "interp/os/osLayer.h"
#include "interp/exec/contextData.h"
#include "interp/exec/controlOps.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/scanner.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/top/package.h"
#include "interp/graphics/graphicsNames.h"
#include "interp/streams/filterNames.h"

namespace {

constexpr std::uint32_t kNameBuckets = 2048;
constexpr std::uint32_t kOperatorSetSlots = 32;

PSObject literalName(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// A dictionary body stored as element index of a template root array.
PSObject rootDict(bool global, std::uint32_t index, std::uint32_t maxlength)
{
    PSObject body;
    dictCreate(maxlength, &body);
    DictBody* b = dictBodyOf(body);
    b->index = std::uint8_t(index);
    // Shared: a context that changes it works on a copy of its own.
    b->flagsA |= kDictShared;
    if (global)
        b->flagsA |= kDictGlobalRoot;
    const PSObject& root = global ? vm.sharedRoot->globalRootTemplate : vm.sharedRoot->localRootTemplate;
    arrayPutChecked(root.attr | kAttrAccessWrite, root.value, index, body);
    return indexedDictObject(global, index);
}

PSObject namesArray(const char* const* texts, std::uint32_t n)
{
    PSObject a;
    vmAllocArray(n, &a);
    for (std::uint32_t i = 0; i < n; ++i)
        arrayPutChecked(a.attr | kAttrAccessWrite, a.value, i, literalName(texts[i]));
    return a;
}

// The system name table of binary tokens: the language's standard system
// name encoding, indices without a name unbound.
void systemNameTableMake()
{
    PSObject table;
    nameArrayAlloc(kBinarySystemNameCount, &table);
    auto* entries = reinterpret_cast<ArenaOffset*>(arenaAt<std::uint8_t>(table.value) + 8);
    for (std::uint32_t i = 0; i < kBinarySystemNameCount; ++i)
        if (BinarySystemNameTexts[i])
            entries[i] = literalName(BinarySystemNameTexts[i]).value;
    vm.sharedRoot->systemNameTable = table.value;
}

// The graphics names; entries without a name stay null.
PSObject graphicsNamesArray()
{
    PSObject a;
    vmAllocArray(kGraphicsNameCount, &a);
    for (std::uint32_t i = 0; i < kGraphicsNameCount; ++i)
        if (GraphicsNameTexts[i])
            arrayPutChecked(a.attr | kAttrAccessWrite, a.value, i, literalName(GraphicsNameTexts[i]));
    return a;
}

void sharedRootMake(int level)
{
    vm.globalSpace = vmSpaceCreate(true, true);
    vmSelectSpace(true);
    ArenaOffset p = vmAllocBytes(sizeof(VMSharedRoot));
    std::memset(arenaPtr(p), 0, sizeof(VMSharedRoot));
    vm.sharedRoot = arenaAt<VMSharedRoot>(p);
    VMSharedRoot* root = vm.sharedRoot;
    root->version = kVMImageVersion;
    vm.languageLevel = level;
    nameTableCreate(kNameBuckets);
    vmAllocArray(kLocalRootLength, &root->localRootTemplate);
    vmAllocArray(kGlobalRootLength, &root->globalRootTemplate);
    vmAllocString(2 * kOperatorSetSlots, &root->operatorSetKeys);
    std::memset(arenaPtr(root->operatorSetKeys.value), 0, 2 * kOperatorSetSlots);
    vmAllocArray(kOperatorSetSlots, &root->operatorSetNames);

    systemNameTableMake();

    PSObject arrays;
    vmAllocArray(kInternalArrayCount, &arrays);
    root->internalArrays = arrays;
    PSObject element;
    for (int i = 0; i < kInternalArrayCount; ++i) {
        switch (i) {
        case kInternalErrorNames:
            element = namesArray(ErrorNameTexts, kErrorNameCount);
            break;
        case kInternalSystemNames:
            element = namesArray(SystemNameTexts, kSystemNameCount);
            break;
        case kInternalContexts:
            vmAllocArray(kInternalContextsLength, &element);
            break;
        case kInternalGraphics:
            element = graphicsNamesArray();
            break;
        case kInternalFonts:
            element = fontNamesArrayMake();
            break;
        case kInternalFilters:
            filterParamNamesArrayMake(&element);
            break;
        default:
            vmAllocArray(0, &element);
            break;
        }
        arrayPutChecked(arrays.attr | kAttrAccessWrite, arrays.value, std::uint32_t(i), element);
    }
}

// The standard dictionaries and their names in systemdict.
void dictionariesMake()
{
    VMSharedRoot* root = vm.sharedRoot;
    dictCreate(700, &root->systemdict);
    PSObject sd = root->systemdict;
    // systemdict holds the table-indexed local dictionaries under their
    // names, which a global dictionary may only when it is table-indexed
    // itself: its body is also global root element kGlobalRootSystemdict.
    {
        DictBody* b = dictBodyOf(sd);
        b->index = std::uint8_t(kGlobalRootSystemdict);
        b->flagsA |= kDictGlobalRoot;
        const PSObject& g = root->globalRootTemplate;
        arrayPutChecked(g.attr | kAttrAccessWrite, g.value, kGlobalRootSystemdict, sd);
    }
    auto def = [&](const char* key, const PSObject& value) { dictPutNoCheck(sd, literalName(key), value); };
    def("systemdict", sd);
    def("userdict", rootDict(false, kLocalRootUserdict, 200));
    def("errordict", rootDict(false, kLocalRootErrordict, 40));
    def("$error", rootDict(false, kLocalRootErrorInfo, 20));
    def("statusdict", rootDict(false, kLocalRootStatusdict, 60));
    def("FontDirectory", rootDict(false, kLocalRootFontDirectory, 50));
    {
        PSObject globalFonts;
        dictCreate(50, &globalFonts);
        def("GlobalFontDirectory", globalFonts);
    }
    rootDict(false, kLocalRootInternalOps, 80);
    def("globaldict", rootDict(true, kGlobalRootGlobaldict, 60));
    def("serverdict", rootDict(true, kGlobalRootServerdict, 30));
    rootDict(true, kGlobalRootInternaldict, 60); // reached only through internaldict
    def("true", makeBoolean(true));
    def("false", makeBoolean(false));
    def("null", NullObject);
}

// Every built-in set, in slot order, with its names and operator objects.
void operatorsMake()
{
    for (int s = 0; s < kBuiltinOperatorSetCount; ++s) {
        const OperatorSetDef* set = builtinOperatorSet(BuiltinOperatorSets[s].key);
        if (set->level > vm.languageLevel)
            continue;
        operatorSetRegister(nullptr, set->count, set->key);
        std::uint32_t base = 0;
        operatorSetFind(set->key, false, &base);
        if (vm.languageLevel == kVMImageFullLevel && base != set->first)
            CantHappenForExport(kFatalOperatorSetTable);
        for (std::uint32_t i = 0; i < set->count; ++i) {
            const OperatorDef& d = BuiltinOperators[set->first + i];
            PSObject name = literalName(d.name);
            operatorSetNameStore(set->key, i, name);
            PSObject op = ObjectTemplates[kTemplateOperator];
            objectSetLength(op, base + i);
            op.value = name.value;
            PSObject dict = d.name[0] == '@' ? indexedDictObject(false, kLocalRootInternalOps) : vm.sharedRoot->systemdict;
            dictPutNoCheck(dict, name, op);
        }
    }
}

// A procedure scanned from text in the current space, with its operator
// names bound.  Text that is no procedure fails the build.
PSObject boundProcedure(const char* text)
{
    PSObject proc;
    std::uint32_t consumed = 0;
    if (!scanTokenFromBytes(reinterpret_cast<const std::uint8_t*>(text), std::uint32_t(std::strlen(text)), &consumed,
                            &proc, false) ||
        objectType(proc) != kTypeArray)
        raiseTypeCheck();
    opStackPush(proc);
    bindOp();
    opStackPop(&proc);
    // It stays: the next allocation must not take its storage back.
    vmRangeAbandon(vmRangeOf(vm.currentSpace));
    return proc;
}

// The contexts package's internal array: the name of the font directory's
// computed entry, the name of the forked contexts' start object in the
// internal operator dictionary, and the error procedure; and that start
// object.  A forked context starts with its procedure on top of its operand
// stack; an error that ends the procedure is reported as the job's errors
// are, and the context ends without results.
void contextsEntriesMake()
{
    PSObject report = boundProcedure("{errordict /handleerror known {errordict /handleerror get exec} if}");
    PSObject start = boundProcedure("{{exec} stopped {null exec stop} if}");
    PSObject onError = arenaAt<PSObject>(start.value)[2];
    arrayPutChecked(onError.attr | kAttrAccessWrite, onError.value, 0, report);

    PSObject startName = literalName("@forkstart");
    dictPutNoCheck(indexedDictObject(false, kLocalRootInternalOps), startName, start);
    const PSObject& entries = arenaAt<PSObject>(vm.sharedRoot->internalArrays.value)[kInternalContexts];
    const PSObject values[kInternalContextsLength] = {literalName("FontDirectory"), startName, report};
    for (std::uint32_t i = 0; i < kInternalContextsLength; ++i)
        arrayPutChecked(entries.attr | kAttrAccessWrite, entries.value, i, values[i]);
}

// The VM's collection requests while the image is built.
void collectionRequestsDrop()
{
    for (VMSpace* space : {vm.globalSpace, vm.localSpace})
        if (space)
            space->flags &= ~kSpaceCollectRequested;
}

} // namespace

void vmCoreRelease()
{
    for (ObjectStack** s : {&operandStack, &executionStack, &dictionaryStack, &temporariesStack}) {
        if (*s)
            stackDestroy(*s);
        *s = nullptr;
    }
    // The change log, restore notices, name and dictionary tables live in
    // this memory: a later reset must not free them into the next one.
    vmReset();
    nameReset();
    dictReset();
    contextDataRegistryReset();
}

void vmCoreFresh(std::int64_t bytes, std::size_t pad)
{
    // Modules give back what they hold before the memory goes.
    vmCoreRelease();
    engineReset();
    operatorTableReset();
    userNameTableReset();
    arenaReset();
    memoryLayersReset();
    renderSideAllocFlag = 0;
    if (pad)
        arenaAllocate(pad);
    std::int64_t range = pagesRangeBytes(bytes);
    pagesInit(arenaAllocate(std::size_t(range)), range);
    pagesNoteInitContext();
    errorNameTableSet(nullptr, 0);
    objectHooksSet(ObjectHooks{});
    recentAllocRanges[0] = RecentAllocRange{};
    recentAllocRanges[1] = RecentAllocRange{};
    recentAllocOwner = 0;
    paramRegistryReset();
}

bool vmWorldBuild(const std::string& source, int level, std::string* why)
{
    bool ok = false;
    VMHooks packageHooks{};
    bool requestsDropped = false;
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        objectStackPackageInit(0);
        packageStagesRun(0, PackageInitTable);
        sharedRootMake(level);
        dictionariesMake();
        bootLocalVMMake();
        vmSelectSpace(true);
        // The initial value of the system parameter BuildTime.
        dictPutNoCheck(indexedDictObject(true, kGlobalRootInternaldict),
                       literalName(SystemNameTexts[kSysNameBuildTime]), makeInteger(os_buildtime()));
        operatorsMake();
        vmSelectSpace(true);
        dictStackBegin(vm.sharedRoot->systemdict);
        packageStagesRun(1, PackageInitTable);
        if (level >= 2)
            dictStackBegin(indexedDictObject(true, kGlobalRootGlobaldict));
        dictStackBegin(indexedDictObject(false, kLocalRootUserdict));
        dictStackPermanentRecord();
        packageStagesRun(2, PackageInitTable);
        // The image is built without collections: its two builds are
        // compared word for word to find the addresses in it, and the
        // bytes a collection leaves behind in storage it gave back and
        // that later allocation does not overwrite (alignment padding, the
        // unused end of a reused hole, the dead part of an 8-byte unit)
        // differ between the builds and, read next to live bytes, pass for
        // addresses.  Requests are dropped as they are made (an error's
        // attention would otherwise run them), until the program ends.
        packageHooks = vmHooks();
        VMHooks noCollections = packageHooks;
        noCollections.attention = collectionRequestsDrop;
        vmHooksSet(noCollections);
        requestsDropped = true;
        collectionRequestsDrop();

        vmSelectSpace(true);
        contextsEntriesMake();
        fontEntriesMake();
        PSObject program;
        stringFromCString(0, source.c_str(), &program);
        program.attr |= kAttrExecutable;
        vmRangeAbandon(vmRangeOf(vm.globalSpace));
        // The start-up PostScript binds internal operators into its
        // procedures: their dictionary is on top while it runs, and the
        // program ends it when it no longer needs it.
        dictStackBegin(indexedDictObject(false, kLocalRootInternalOps));
        if (interpExecute(program) != 0) {
            *why = "the start-up PostScript stopped with code " + std::to_string(interpGetError());
            return;
        }
        // The program's text need not stay: the image keeps what it defined.
        nameCacheReset(1);
        nameCacheReset(0);
        vm.sharedRoot->operatorCount = std::uint16_t(operatorTable.count);
        // Close the image's storage: later global allocation opens a segment
        // of its own.
        VMSpace* g = vm.globalSpace;
        g->allocPtr = g->segmentEnd;
        vmAllocBytes(8);
        ok = true;
    });
    if (requestsDropped)
        vmHooksSet(packageHooks);
    if (raised) {
        *why = "raised code " + std::to_string(frame.code());
        PSObject name = recordedErrorName();
        if (frame.code() == kErrCodeRecorded && objectType(name) == kTypeName && name.value) {
            const std::uint8_t* b = nullptr;
            std::uint32_t n = 0;
            nameText(name, &b, &n);
            *why += " (" + std::string(reinterpret_cast<const char*>(b), n) + ")";
        }
        return false;
    }
    return ok;
}

bool vmImageBuild(const std::string& source, int level, std::FILE* out, std::string* why)
{
    constexpr std::int64_t kMemoryBytes = std::int64_t(16) << 20;
    constexpr std::size_t kMovedBy = std::size_t(1) << 20;
    VMImageSnapshot snapshots[2];
    for (int i = 0; i < 2; ++i) {
        vmCoreFresh(kMemoryBytes, i ? kMovedBy : 0);
        if (!vmWorldBuild(source, level, why))
            return false;
        snapshots[i] = vmImageSnapshotTake();
    }
    return vmImageWrite(snapshots[0], snapshots[1], out, why);
}
