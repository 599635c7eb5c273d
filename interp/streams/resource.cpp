// The resource operators' compiled layer.
#include "interp/streams/resource.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/memory/arena.h"
#include "interp/memory/keyedCache.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/object.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/os/osLayer.h"
#include "interp/params/param.h"
#include "interp/streams/fsDevice.h"

namespace {

// ---- The instance table -------------------------------------------------------------

constexpr std::uint8_t kRecordGlobal = 0x80;

// A held instance, serving the cache as key and value at once. key, category, vmId and flags
// identify it; level and instance are only carried along.
struct ResourceInstanceRecord {
    PSObject key;
    PSObject category;
    std::uint32_t vmId;
    PSObject instance;
    // The local save level at which the record was entered. A purge to a lower level removes the
    // record, as the instance may not outlive that restore.
    std::uint8_t level;
    std::uint8_t flags;
};
// recordPool hands out blocks of 32 bytes, so a larger record would overrun its neighbour.
static_assert(sizeof(ResourceInstanceRecord) <= 32, "a record fills one 32-byte block");

constexpr std::uint32_t kFatalResourceTable = 0x25011901u;  // the table could not be made
constexpr std::uint32_t kFatalResourceParam = 0x25011902u;  // a parameter request of no known mode

KeyedCacheRecord* table = nullptr;
PoolRecord* recordPool = nullptr;

// Optional hooks run around the resource procedures. Either may be null, in which case that side
// does nothing.
struct Bracket {
    void (*enter)(std::intptr_t) = nullptr;
    void (*leave)(std::intptr_t) = nullptr;
    std::intptr_t data = 0;
};
Bracket bracket;

void bracketEnter()
{
    if (bracket.enter)
        bracket.enter(bracket.data);
}

void bracketLeave()
{
    if (bracket.leave)
        bracket.leave(bracket.data);
}

const ResourceInstanceRecord* recordOf(CacheWord w) { return reinterpret_cast<const ResourceInstanceRecord*>(w); }

// Without a context the id is 0, which recordSelect takes in a pattern to mean any VM.
std::uint32_t currentVMId() { return vm.context ? vm.context->groupId : 0; }
bool globalCurrent() { return vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace); }

std::uint32_t recordHash(CacheWord w)
{
    // Adds up only identifying fields; level and instance must stay out, since records that differ
    // just there are equal. Key 40, category 7, VM 2 and the global flag 0x80 give 177.
    const ResourceInstanceRecord* r = recordOf(w);
    return r->key.value + r->category.value + r->vmId + r->flags;
}

bool keysEqual(const PSObject& a, const PSObject& b)
{
    // Names are equal by value alone, so a literal and an executable name find the same record.
    if (objectType(a) == kTypeName && objectType(b) == kTypeName)
        return a.value == b.value;
    return objectsEqual(a, b);
}

int recordEqual(CacheWord a, CacheWord b)
{
    const ResourceInstanceRecord* x = recordOf(a);
    const ResourceInstanceRecord* y = recordOf(b);
    return keysEqual(x->key, y->key) && x->category.value == y->category.value && x->vmId == y->vmId &&
           x->flags == y->flags;
}

void recordRelease(CacheWord value, int)
{
    // The cache calls this for each record it drops, which returns the block to the pool it came
    // from.
    if (recordPool)
        poolPut(recordPool, reinterpret_cast<void*>(value));
}

// a: the pattern, b: the address of the level.  Nonzero removes.
int recordSelect(CacheWord a, CacheWord b, CacheWord key, CacheWord)
{
    const ResourceInstanceRecord* p = recordOf(a);
    const ResourceInstanceRecord* r = recordOf(key);
    int level = *reinterpret_cast<const int*>(b);
    // The VM test comes first, so a pattern bound to one VM cannot remove another's records, not
    // even by level.
    if (p->vmId != 0 && p->vmId != r->vmId)
        return 0;
    // This removes by level before the key is looked at. With level 1, a record of level 2 goes
    // whatever its key, while one of level 1 goes only if key and category match below.
    if (level < int(r->level))
        return 1;
    // A null key or category in the pattern matches any. The type is compared too, since an
    // integer and a name could carry the same value.
    if (!objectIsNull(p->key) &&
        (p->key.value != r->key.value || objectType(p->key) != objectType(r->key)))
        return 0;
    if (!objectIsNull(p->category) && p->category.value != r->category.value)
        return 0;
    return 1;
}

// There is no create callback, so a miss in keyedCacheLookup opens nothing; instanceNote enters
// records itself.
const KeyedCacheClass ResourceCacheClass = {
    recordHash, recordEqual, nullptr, recordRelease, recordSelect, nullptr,
};

void purge(const ResourceInstanceRecord& pattern, int level)
{
    // The callback receives two plain words, hence the address of level. Both locals outlive the
    // call, which is all the purge needs.
    if (table)
        keyedCachePurge(table, reinterpret_cast<CacheWord>(&pattern), reinterpret_cast<CacheWord>(&level));
}

// Enters the record (made by the current state) unless an equal one is held.
void instanceNote(ResourceInstanceRecord record)
{
    if (!table || !recordPool)
        return;
    // VM and space are taken now, after the procedures ran, and replace whatever the caller had
    // filled in for its lookup.
    record.vmId = currentVMId();
    record.flags = globalCurrent() ? kRecordGlobal : 0;
    CacheWord found = 0;
    // An equal record that is already held keeps its old instance; a new definition gets in
    // because resourceRoutine purged the key beforehand.
    if (keyedCacheLookup(table, reinterpret_cast<CacheWord>(&record), &found))
        return;
    auto* block = static_cast<ResourceInstanceRecord*>(poolTryGet(recordPool));
    if (!block)
        raiseLimitCheck();
    *block = record;
    block->level = std::uint8_t(vm.localLevel);
    CacheWord w = reinterpret_cast<CacheWord>(block);
    // A block the cache refused is not released by it, so it goes back to the pool here before the
    // error is raised.
    if (!keyedCacheInsert(table, w, w, 1)) {
        poolPut(recordPool, block);
        raiseLimitCheck();
    }
}

void restoreNotice(int phase, const RestoreNotice* notice)
{
    // After a restore, records entered at a deeper level than the one returned to must go, as
    // their instances may lie in reclaimed memory. At the end of a group level -1 is below every
    // record's, so all of that VM's records go.
    if (phase == kPhaseRestoreEnds)
        resourceInstancePurge(notice->level);
    else if (phase == kPhaseGroupEnds)
        resourceInstancePurge(-1);
}

void memoryNotice(int kind, void*)
{
    if ((kind == 3 || kind == 4) && table && pagesAllowed(table, 1))
        resourceInstancePurge(-2);
}

// ---- Operands and the machinery ----------------------------------------------------------

PSObject* operand(std::int32_t n) { return stackIndex(operandStack, n); }

const PSObject& systemNameAt(int entry) { return internalArrayGet(kInternalSystemNames, kSystemNameCount)[entry]; }

// A key operand: null is a typecheck, a string becomes a name.
void keyToName(std::int32_t n)
{
    PSObject* key = operand(n);
    if (objectIsNull(*key))
        raiseTypeCheck();
    if (objectType(*key) != kTypeString)
        return;
    PSObject name;
    nameFromString(*key, &name);
    // The key is made literal, and the stack slot itself is rewritten, so the resource procedures
    // see the name and not the string.
    name.attr &= ~kAttrExecutable;
    *operand(n) = name;
}

// The operands a resource operator was given, put back as they were when
// the resource procedures fail: the error then finds them as any operator
// that fails leaves its operands, whatever the procedures had pushed or
// popped by then.
class GivenOperands {
public:
    // Must be built before keyToName changes the stack, so that a key given as a string comes back
    // as that string.
    explicit GivenOperands(std::int32_t n)
    {
        std::int32_t depth = stackDepth(operandStack);
        // Asking for more than the stack holds is allowed: the count is cut to the depth, and
        // missing operands are left for the procedures to report.
        count_ = std::min(std::min(n, depth), kMost);
        base_ = depth - count_;
        // Saved deepest first. With n = 3 and depth 5, base_ is 2 and objects_[0] is operand(2),
        // so pushing in index order rebuilds the original order.
        for (std::int32_t i = 0; i < count_; ++i)
            objects_[i] = *operand(count_ - 1 - i);
    }

    void restore() const
    {
        while (stackDepth(operandStack) > base_)
            opStackDrop();
        // Procedures that took more than the operator was given leave
        // nothing to put back in place.
        if (stackDepth(operandStack) < base_)
            return;
        for (std::int32_t i = 0; i < count_; ++i)
            opStackPush(objects_[i]);
    }

private:
    static constexpr std::int32_t kMost = 4; // resourceforall's
    PSObject objects_[kMost];
    std::int32_t count_ = 0;
    std::int32_t base_ = 0;
};

PSObject machinery(int entry)
{
    PSObject procedure;
    // Looked up by name at each call in the internal dictionary; a procedure that is not there
    // raises undefined.
    if (!dictGetNoCheck(internalDictGet(), systemNameAt(entry), &procedure))
        raiseUndefined();
    return procedure;
}

// Runs a procedure of the machinery under the bracket: 0, or the pending
// error's code.  After an error the dictionaries it left on the dictionary
// stack go and the allocation mode is the caller's again (a resource file
// runs with global allocation).
std::int32_t runMachinery(const PSObject& procedure)
{
    // Both values must be read before the procedure runs, since it may change them and then fail.
    std::int32_t dicts = stackDepth(dictionaryStack);
    bool wasGlobal = globalCurrent();
    bracketEnter();
    int failed = 0;
    try {
        failed = interpExecute(procedure);
    } catch (...) {
        // A C++ exception also has to pass through the leave hook, or enter and leave would no
        // longer pair.
        bracketLeave();
        throw;
    }
    bracketLeave();
    if (!failed)
        return 0;
    std::int32_t code = interpGetError();
    while (stackDepth(dictionaryStack) > dicts)
        dictStackEnd();
    setGlobalAllocation(wasGlobal);
    return code;
}

std::string textOf(const PSObject& o)
{
    // Expects a string or a name. The length test keeps an empty string from asking for an arena
    // address.
    if (objectType(o) == kTypeString)
        return std::string(objectLength(o) ? arenaAt<char>(o.value) : "", objectLength(o));
    const std::uint8_t* b = nullptr;
    std::uint32_t n = 0;
    nameText(o, &b, &n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

// The text in a new string of the current VM.
void pushNewString(const std::string& text)
{
    PSObject s;
    vmAllocString(std::uint32_t(text.size()), &s);
    if (!text.empty())
        std::memcpy(arenaAt<char>(s.value), text.data(), text.size());
    opStackPush(s);
}

// One routine for define, undefine, status and forall: with the purge, the
// category and the key are checked and every record of the key goes.
void resourceRoutine(int entry, std::int32_t keyDepth, std::int32_t operands, bool withPurge)
{
    ResourceInstanceRecord noted{};
    bool define = entry == kSysNameDefineResource;
    // keyDepth is the key's distance from the top, so defineresource with depth 2 needs 3
    // operands.
    if (withPurge)
        opStackNeed(keyDepth + 1);
    const GivenOperands given(operands);
    if (withPurge) {
        if (objectType(*operand(0)) != kTypeName)
            raiseTypeCheck();
        keyToName(keyDepth);
        noted.key = *operand(keyDepth);
        noted.category = *operand(0);
        // The old records go before the procedure runs, so they are gone even if it then fails;
        // the next findresource simply runs the procedures again.
        resourceInstanceForget(noted.key, noted.category);
        // Defining or undefining an instance of Category changes a whole category. The key then
        // names that category, so every record under it goes too: with key Font, all records whose
        // category is Font.
        if (noted.category.value == systemNameAt(kSysNameCategory).value) {
            ResourceInstanceRecord ofCategory{NullObject, noted.key, 0, NullObject, 0, 0};
            purge(ofCategory, vm.localLevel);
        }
    }
    std::int32_t code = runMachinery(machinery(entry));
    if (code != 0) {
        // The stack must be put back before raising, because raisePSError does not return here.
        given.restore();
        raisePSError(code);
    }
    // defineresource leaves the instance on top of the stack; it stays there for the program and
    // is noted as well.
    if (define && !objectIsNull(noted.key) && stackDepth(operandStack) > 0) {
        noted.instance = *operand(0);
        instanceNote(noted);
    }
}

// ---- Enumeration -------------------------------------------------------------------------

struct ForAllWalk {
    std::string pattern;
    // The operand itself, kept beside its text because the ResourceFileName procedure is given the
    // string object.
    PSObject templateString;
    PSObject procedure;
    PSObject scratch;
    PSObject categoryDict;
    PSObject local;
    PSObject global;
    bool hasLocal = false;
    bool hasGlobal = false;
    bool ended = false;
};

// Runs the procedure outside the bracket on what was pushed; exit ends the
// walk.
void visitRun(ForAllWalk& w)
{
    // The walk itself runs under the bracket, so it is left for the program's procedure and
    // entered again on both ways out, normal and exception.
    bracketLeave();
    int failed = 0;
    try {
        failed = interpExecute(w.procedure);
    } catch (...) {
        bracketEnter();
        throw;
    }
    bracketEnter();
    if (!failed)
        return;
    std::int32_t code = interpGetError();
    // An exit in the procedure is no error: the code is cleared and the flag makes the loops stop
    // before their next visit.
    if (code == kStopCodeExit) {
        interpSetError(0);
        w.ended = true;
        return;
    }
    raisePSError(code);
}

// Copies the text into the start of the scratch string and pushes that part.
void pushInScratch(const ForAllWalk& w, const std::string& text)
{
    // A text longer than the scratch string is a rangecheck, not a cut: "Times" does not fit in 4
    // bytes. Each visit writes over the text of the one before.
    if (text.size() > objectLength(w.scratch))
        raiseRangeCheck();
    if (!text.empty())
        std::memcpy(arenaAt<char>(w.scratch.value), text.data(), text.size());
    PSObject part;
    stringTruncate(w.scratch, std::uint32_t(text.size()), &part);
    opStackPush(part);
}

void visitKey(ForAllWalk& w, const PSObject& key)
{
    os_giveWay();
    int t = objectType(key);
    if (t == kTypeString || t == kTypeName) {
        std::string text = textOf(key);
        if (!wildcardMatch(text.c_str(), w.pattern.c_str()))
            return;
        pushInScratch(w, text);
    } else {
        // A key that is neither string nor name has no text to match, so it is visited only for
        // the pattern that is exactly "*", and is pushed as it is.
        if (w.pattern != "*")
            return;
        opStackPush(key);
    }
    visitRun(w);
}

struct KeyCollect {
    std::vector<PSObject>* keys;
    const PSObject* skipIn;  // a dictionary whose keys are passed over, or null
    int status;              // -1 any
};

int collectEntry(void* data, PSObject* entry)
{
    auto* c = static_cast<KeyCollect*>(data);
    const PSObject& value = entry[1];
    // An entry passes the filter only if its value is an array of at least two elements whose
    // element 1 is the integer wanted; others are skipped without an error.
    if (c->status >= 0) {
        if (objectType(value) != kTypeArray || objectLength(value) < 2)
            return 0;
        const PSObject& status = arenaAt<PSObject>(value.value)[1];
        if (objectType(status) != kTypeInteger || objectInt(status) != c->status)
            return 0;
    }
    if (c->skipIn && dictKnownRaw(*c->skipIn, entry[0]))
        return 0;
    c->keys->push_back(entry[0]);
    return 0;
}

void walkDict(ForAllWalk& w, const PSObject& dict, const PSObject* skipIn, int status)
{
    // The keys are collected before the first visit, because the procedure may add or remove
    // entries of the dictionary being walked.
    std::vector<PSObject> keys;
    KeyCollect c{&keys, skipIn, status};
    dictForEachEntry(dict, collectEntry, &c);
    for (const PSObject& key : keys) {
        if (w.ended)
            return;
        visitKey(w, key);
    }
}

struct FileCollect {
    std::vector<std::string> names;
};

int collectFile(const char* name, void* data)
{
    static_cast<FileCollect*>(data)->names.emplace_back(name);
    return 0;
}

bool instanceKnown(const ForAllWalk& w, const std::string& key)
{
    PSObject name;
    // The dictionaries are keyed by literal names, so the file's key is turned into one before the
    // lookup.
    nameFromCString(key.c_str(), &name);
    name.attr &= ~kAttrExecutable;
    return (w.hasLocal && dictKnownRaw(w.local, name)) || (w.hasGlobal && dictKnownRaw(w.global, name));
}

// The files of the category that no instance in VM shadows.
void resourceFilesForAll(ForAllWalk& w)
{
    PSObject fileNameProc;
    if (!dictGetNoCheck(w.categoryDict, systemNameAt(kSysNameResourceFileName), &fileNameProc))
        return;
    // The procedure gets the template and a 256-byte string and must leave one string in their
    // place, thus one more object than this depth.
    std::int32_t depth = stackDepth(operandStack);
    bool wasGlobal = globalCurrent();
    opStackPush(w.templateString);
    PSObject room;
    vmAllocString(256, &room);
    opStackPush(room);
    dictStackBegin(w.categoryDict);
    int failed = interpExecute(fileNameProc);
    dictStackEnd();
    // A failed or odd result only means that no files are listed: leftovers are dropped, the error
    // is cleared and the allocation mode restored.
    if (failed || stackDepth(operandStack) != depth + 1 || objectType(*operand(0)) != kTypeString) {
        while (stackDepth(operandStack) > depth)
            opStackDrop();
        interpSetError(0);
        setGlobalAllocation(wasGlobal);
        return;
    }
    PSObject result;
    opStackPop(&result);
    std::string fileTemplate = textOf(result);
    if (fileTemplate.size() < w.pattern.size())
        return;
    std::size_t prefix = fileTemplate.size() - w.pattern.size();
    FileCollect found;
    const char* rest = nullptr;
    FileSystemDevice* named = deviceForName(fileTemplate.c_str(), &rest);
    // A device named in the template is the only one asked; otherwise all devices are gone
    // through, and those not marked searchable are passed over.
    for (FileSystemDevice* d = named ? named : deviceNext(nullptr); d; d = named ? nullptr : deviceNext(d)) {
        if ((d->flags & kDeviceRemovable) && !(d->flags & kDeviceMounted))
            continue;
        if (!named && !(d->flags & kDeviceSearchable))
            continue;
        if (!(d->flags & kDeviceHasNames) || !d->procs->enumerate)
            continue;
        if (d->procs->enumerate(d, fileTemplate.c_str(), collectFile, &found))
            break;
    }
    // Names were gathered first, so no enumeration is in progress while the program's procedure
    // runs.
    for (const std::string& name : found.names) {
        if (w.ended)
            return;
        std::string key = name.size() > prefix ? name.substr(prefix) : std::string();
        if (key.empty() || instanceKnown(w, key))
            continue;
        pushInScratch(w, key);
        visitRun(w);
    }
}

// Pops template, procedure and scratch and the current (category)
// dictionary; runs body; puts the dictionary back.
template <typename Body>
void forAllFrame(Body&& body)
{
    ForAllWalk w;
    // Operands are checked while still on the stack and popped only afterwards, so an error raised
    // here leaves them in place.
    opStackNeed(3);
    PSObject scratch = *operand(0);
    if (objectType(scratch) != kTypeString)
        raiseTypeCheck();
    if (!(scratch.attr & kAttrAccessWrite))
        raisePSError(kErrCodeInvalidAccess);
    PSObject procedure = *operand(1);
    PSObject pattern = *operand(2);
    if (objectType(pattern) != kTypeString)
        raiseTypeCheck();
    // 127 characters are the most a template may have.
    if (objectLength(pattern) >= 128)
        raiseLimitCheck();
    opStackDrop();
    opStackDrop();
    opStackDrop();
    w.scratch = scratch;
    w.procedure = procedure;
    w.templateString = pattern;
    w.pattern = textOf(pattern);
    execStackPush(pattern);
    execStackPush(scratch);
    // The category dictionary is expected on top. It is taken off so that the program's procedure
    // runs without it, and pushed again afterwards.
    dictStackTop(&w.categoryDict);
    dictStackEnd();
    ErrorFrame frame;
    // An error is caught here because the dictionary and the two objects on the execution stack
    // must be put right before it travels on.
    bool failed = frame.protect([&] { body(w); });
    dictStackBegin(w.categoryDict);
    stackDropObject(executionStack);
    stackDropObject(executionStack);
    if (failed)
        frame.reraise();
}

// Procedure 15: the category's instance dictionary of the space.
bool instancesOf(const PSObject& category, bool global, PSObject* dict)
{
    opStackPush(category);
    opStackPush(makeBoolean(global));
    opStackPush(NullObject);
    std::int32_t code = runMachinery(machinery(kSysNameResourceCategory));
    if (code != 0)
        raisePSError(code);
    // The procedure answers a boolean, with the dictionary beneath it when true; when false
    // nothing else is popped.
    if (!opStackPopBool())
        return false;
    opStackPop(dict);
    return objectType(*dict) == kTypeDictionary;
}

void categoryName(const ForAllWalk& w, PSObject* name)
{
    if (!dictGetNoCheck(w.categoryDict, systemNameAt(kSysNameCategory), name))
        raiseUndefined();
}

// ---- Parameters ----------------------------------------------------------------------------

struct ResourceParams {
    // False means no directory is set, which differs from an empty one: the operator pushes null
    // and the parameter reads "%null".
    bool dirSet = true;
    std::string dir = "Resource/";
    std::string pathSep = "/";
};
ResourceParams params;

void resourceParamHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    bool isDir = spec->variable == 0;
    if (mode == kParamRead) {
        // The text handed out points into params, so it holds only until the parameter is written
        // again.
        v->text = isDir ? (params.dirSet ? params.dir.c_str() : "%null") : params.pathSep.c_str();
        return;
    }
    if (mode != kParamWrite)
        CantHappenForExport(kFatalResourceParam);
    const char* text = v->text ? v->text : "";
    if (!isDir) {
        params.pathSep = text;
        return;
    }
    // Both spellings unset the directory, so the text a read gives for an unset one can be written
    // back with the same effect.
    if (std::strcmp(text, "%null") == 0 || std::strcmp(text, "%null%") == 0) {
        params.dirSet = false;
        params.dir.clear();
        return;
    }
    params.dir = text;
    params.dirSet = true;
}

const ParamSpec ResourceParamTable[] = {
    {"GenericResourceDir", kParamString, "Resource/", resourceParamHandler, 0},
    {"GenericResourcePathSep", kParamString, "/", resourceParamHandler, 1},
    {nullptr, 0, 0, nullptr, 0},
};

} // namespace

// ---- Interfaces ------------------------------------------------------------------------------

void resourceLoadHooksSet(void (*enter)(std::intptr_t), void (*leave)(std::intptr_t), std::intptr_t data)
{
    // Replaces both hooks and their data together; null hooks switch the bracket off.
    bracket = Bracket{enter, leave, data};
}

void resourceInstancePurge(int level)
{
    // A key no record has: only the save-level test removes records.
    ResourceInstanceRecord pattern{};
    pattern.key = makeInteger(-1);
    pattern.category = NullObject;
    // VM id 0 matches any VM, so a level below -1 empties the whole table, while -1 removes all
    // records of the current VM only. Level 2 removes that VM's records from level 3 up.
    pattern.vmId = level < -1 ? 0 : currentVMId();
    purge(pattern, level);
}

void resourceInstanceForget(const PSObject& key, const PSObject& category)
{
    // Found by name: definefont also runs where the resource package never
    // started, or after the interpreter memory that held the table was reset.
    table = keyedCacheByName("Resource");
    // With VM id 0 the key is forgotten in every VM, and for local and global allocation alike,
    // since recordSelect does not look at the flags.
    ResourceInstanceRecord pattern{key, category, 0, NullObject, 0, 0};
    purge(pattern, vm.localLevel);
}

std::uint32_t resourceInstanceCount()
{
    std::uint32_t limit = 0, total = 0;
    if (!table)
        return 0;
    keyedCacheUsage(table, &limit, &total);
    return total;
}

void resourcePackageInit(int stage)
{
    if (stage == 0) {
        table = keyedCacheByName("Resource");
        if (table) {
            // An existing table is emptied and used again together with its pool; making a second
            // pool would separate the records from the one they are returned to.
            resourceInstancePurge(-2);
        } else {
            // Each record costs 1, so the budget of 100 counts records.
            table = keyedCacheCreate("Resource", &ResourceCacheClass, 100, 31);
            if (!table)
                CantHappenForExport(kFatalResourceTable);
            recordPool = poolCreate(32, 10, 0, 10, 0);
        }
        return;
    }
    if (stage == 1) {
        restoreNotifyRegister(restoreNotice, (1u << kPhaseRestoreEnds) | (1u << kPhaseGroupEnds));
        return;
    }
    if (stage != 2)
        return;
    // The parameters are registered only if the first is not known yet, so running this stage
    // again does not enter them twice.
    if (paramType("system", "GenericResourceDir") == 0)
        paramRegister("system", 0, ResourceParamTable, nullptr);
    memNotifyAdd(memoryNotice, nullptr);
}

// ---- Operators --------------------------------------------------------------------------------

void findresourceOp()
{
    opStackNeed(2);
    if (objectType(*operand(0)) != kTypeName)
        raiseTypeCheck();
    const GivenOperands given(2);
    keyToName(1);
    ResourceInstanceRecord record{};
    record.key = *operand(1);
    record.category = *operand(0);
    record.vmId = currentVMId();
    record.flags = globalCurrent() ? kRecordGlobal : 0;
    CacheWord found = 0;
    // A hit replaces the two operands with the held instance and runs no procedure. VM and space
    // are part of the key, so an instance noted under global allocation is not found under local.
    if (table && keyedCacheLookup(table, reinterpret_cast<CacheWord>(&record), &found)) {
        opStackDrop();
        opStackDrop();
        opStackPush(recordOf(found)->instance);
        return;
    }
    std::int32_t code = runMachinery(machinery(kSysNameFindResource));
    if (code != 0) {
        given.restore();
        raisePSError(code);
    }
    // A procedure that succeeded but left nothing behind must not have operand(0) read.
    opStackNeed(1);
    record.instance = *operand(0);
    instanceNote(record);
}

void defineresourceOp() { resourceRoutine(kSysNameDefineResource, 2, 3, true); }
void undefineresourceOp() { resourceRoutine(kSysNameUndefineResource, 1, 2, true); }
// Status and forall change no definition, so nothing is purged and the operand checks are left to
// the procedures.
void resourcestatusOp() { resourceRoutine(kSysNameResourceStatus, 1, 2, false); }
void resourceforallOp() { resourceRoutine(kSysNameResourceForAll, 0, 4, false); }

void genericResourceForAllOp()
{
    forAllFrame([](ForAllWalk& w) {
        PSObject name;
        categoryName(w, &name);
        // Under global allocation local instances are not looked at, and so they shadow nothing
        // either.
        if (!globalCurrent())
            w.hasLocal = instancesOf(name, false, &w.local);
        w.hasGlobal = instancesOf(name, true, &w.global);
        // Two passes give instances of status 0 before those of status 1, local before global in
        // each. A global key that also exists locally is skipped whatever the local one's status;
        // files come last.
        for (int status = 0; status <= 1 && !w.ended; ++status) {
            if (w.hasLocal)
                walkDict(w, w.local, nullptr, status);
            if (w.hasGlobal && !w.ended)
                walkDict(w, w.global, w.hasLocal ? &w.local : nullptr, status);
        }
        if (!w.ended)
            resourceFilesForAll(w);
    });
}

void globalResourceForAllOp()
{
    forAllFrame([](ForAllWalk& w) {
        PSObject name;
        categoryName(w, &name);
        w.hasGlobal = instancesOf(name, true, &w.global);
        if (w.hasGlobal)
            walkDict(w, w.global, nullptr, -1);
    });
}

void genericResourceDirOp()
{
    if (!params.dirSet) {
        opStackPush(NullObject);
        return;
    }
    pushNewString(params.dir);
}

void genericResourcePathSepOp() { pushNewString(params.pathSep); }

// Lets the resource procedures enter the bracket themselves; each enter needs its own leave, as
// nothing here counts them.
void resourceLockEnterOp() { bracketEnter(); }
void resourceLockLeaveOp() { bracketLeave(); }
