// Dictionaries and the dictionary stack.
#include "interp/objects/dict.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "interp/error/error.h"
#include "interp/memory/gc.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/internalDict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectStack.h"

// Keeps dictionaries as open-addressed tables of key and value pairs in the VM arena, searches
// them through the dictionary stack and implements the operators on them. A stack lookup tries the
// entry cached in the name record, then skips dictionaries by signature mask, then probes the
// table. Code that moves or removes an entry therefore has to mend the name caches, and a change
// of the stack has to bump the generation. Stores go through dictPutCore, which copies a shared
// dictionary and grows a full one. Registered procedures can stand in for one value or, through a
// callback entry, a whole dictionary.
std::uint32_t dictPrivateCopyMode = 0;
// Number of enumerations suspended while their procedure runs. It is one counter for all
// dictionaries, so while it is nonzero a removal in an unrelated dictionary may leave a tombstone
// too.
std::int32_t dictForallDepth = 0;

namespace {

// Records in the arena refer to this table by position plus one, so entries must not be removed or
// reordered while such records exist; 0 in a record means no procedures.
std::vector<ComputedValueProcs> computedProcs;
void (*specialHook)(const PSObject&, DictBody*, int) = nullptr;
// Depth of the dictionary stack that endOp and dictStackClear will not go below.
std::int32_t permanentDepth = 0;
// Number of callback dictionaries on the dictionary stack. While it is above zero, a string that
// names nothing yet must still become a name, because a callback may know a key that has no table
// entry.
std::int32_t callbackCount = 0;
PSObject internalDict = NullObject;
// Operator object that dictForallStep pushes to get itself called again; dictPackageInit or
// dictInternalOperatorSet must have set it before an enumeration runs.
PSObject forallOperator = NullObject;

// Arena form of a computed value. The fields from get to undef hold one-based indexes into
// computedProcs, and data is passed back to the procedures as their last argument.
struct ComputedRecord {     // 32 bytes
    std::uint32_t header;
    std::uint32_t data;
    std::uint32_t get, put, known, length, forall, undef;
};

bool isComputed(const PSObject& v) { return objectFullType(v) == kSubtypeComputedValue && v.value; }

// Takes the index from get and falls back to put, then subtracts one: a stored 3 selects
// computedProcs[2]. The bounds-checked at() throws for an index beyond the table. The reference is
// into a vector, so registering more procedures may invalidate it.
const ComputedValueProcs& procsOf(const PSObject& v)
{
    auto* r = arenaAt<ComputedRecord>(v.value);
    return computedProcs.at(r->get ? r->get - 1 : r->put - 1);
}

std::uint32_t dataOf(const PSObject& v) { return arenaAt<ComputedRecord>(v.value)->data; }

bool readable(const DictBody* b) { return (b->flagsB & kDictAccessRead) != 0; }

PSObject callbackKey()
{
    PSObject k;
    nameFromCString(kSysNameCallbackKeyText, &k);
    return k;
}

// The callback entry's value (through the name's cache).
PSObject callbackValue(DictBody* body)
{
    PSObject key = callbackKey();
    NameRecord* n = nameRecordOf(key);
    // All callback dictionaries share this one key name, so its cache only helps when the same
    // dictionary was asked last; the body comparison catches a switch to another one.
    if (n->cachedDict == arenaOff(body) && n->cachedEntry)
        return arenaAt<PSObject>(n->cachedEntry)[1];
    PSObject* e = nullptr;
    if (!dictFindSlot(body, key, &e))
        CantHappenForExport(kFatalDictCallbackEntry);
    n->cachedEntry = arenaOff(e);
    n->cachedDict = arenaOff(body);
    // Generation 0 keeps this from counting as a current stack lookup result; the cache only tells
    // where the entry lies in this body.
    n->generation = 0;
    return e[1];
}

bool isCallback(const DictBody* b) { return (b->flagsB & kDictCallback) != 0; }

// Turns the index form of a dictionary object (nonzero length, value is a slot in a root array)
// into the direct form (length 0, value is the body's offset). Access attributes are kept. The
// procedures of computed values are given the direct form.
PSObject directObject(const PSObject& dict, DictBody* body)
{
    PSObject o = dict;
    if (objectLength(dict) != 0) {
        o.value = arenaOff(body);
        objectSetLength(o, 0);
    }
    return o;
}

// Header changes go through saveRecordComposite instead of being assigned in place. Callers copy
// the body, edit the copy and pass it here; only the first 24 bytes, six words, are handed on.
// Take the copy after any step that writes the header itself, such as dictBodyGrow, or its changes
// are overwritten.
void writeHeader(std::uint32_t attr, DictBody* body, const DictBody& updated)
{
    std::uint32_t words[6];
    std::memcpy(words, &updated, 24);
    saveRecordComposite(attr, body, words);
}

// Hands out bits 0 to 31 in rotation, but bit 0 only when the counter is still 0 or there is no
// shared root. At 32 the counter first steps to 33 and yields bit 1; after 65535 it wraps to 0 and
// is set to 1, so bit 0 does not come round again.
std::uint16_t nextSignatureBit()
{
    if (!vm.sharedRoot)
        return 0;
    std::uint16_t& c = vm.sharedRoot->signatureCounter;
    if (c != 0 && c % 32 == 0)
        ++c;
    std::uint16_t bit = c % 32;
    ++c;
    if (c == 0)
        c = 1;
    return bit;
}

// Makes string keys names (created when asked); answers false when the
// string names nothing.
bool keyToName(PSObject* key, bool create)
{
    if (objectType(*key) != kTypeString)
        return true;
    if (!nameFromStringTry(key, create))
        return false;
    return true;
}

bool callbackOnStack() { return callbackCount > 0; }

void cacheWrite(NameRecord* n, PSObject* entry, DictBody* body, bool valid)
{
    n->cachedEntry = arenaOff(entry);
    n->cachedDict = arenaOff(body);
    n->generation = valid ? dictStackGeneration : 0;
}

// Removes an entry by backward shift (or leaves a tombstone while an
// enumeration runs); answers whether a tombstone was left.
bool removeEntry(std::uint32_t attr, DictBody* body, PSObject* hole)
{
    PSObject* entries = dictEntries(body);
    std::uint32_t slots = body->slots;
    PSObject empty = NullObject;
    dictEntryStore(body, hole, empty, empty);
    std::uint32_t holeIndex = std::uint32_t((hole - entries) / 2);
    std::uint32_t i = holeIndex;
    for (std::uint32_t step = 0; step < slots; ++step) {
        i = (i + 1) % slots;
        PSObject* e = entries + 2 * i;
        if (objectIsNull(e[0])) {
            // A null key of length 0 is a slot that ends the chain, so nothing beyond it can
            // depend on the hole.
            if (objectLength(e[0]) == 0)
                return false;
            continue; // a tombstone
        }
        std::uint32_t home = keyHash(e[0], slots);
        // Does home lie cyclically in (holeIndex, i]?
        bool inRange = holeIndex < i ? (home > holeIndex && home <= i) : (home > holeIndex || home <= i);
        if (inRange)
            continue;
        PSObject* h = entries + 2 * holeIndex;
        // Moving an entry now could carry it behind the position of a running enumeration, which
        // would then miss it. A null key of length 1 keeps the chain connected instead, and
        // dictFindSlot probes past it.
        if (dictForallDepth != 0) {
            PSObject tomb = NullObject;
            objectSetLength(tomb, 1);
            dictEntryStore(body, h, tomb, NullObject);
            return true;
        }
        dictEntryStore(body, h, e[0], e[1]);
        if (objectType(e[0]) == kTypeName) {
            NameRecord* n = nameRecordOf(e[0]);
            // The cache of the moved entry's name must follow it, or the next cached lookup would
            // read the slot that is emptied below.
            if (n->cachedEntry == arenaOff(e) && n->cachedDict == arenaOff(body))
                n->cachedEntry = arenaOff(h);
        }
        dictEntryStore(body, e, empty, empty);
        holeIndex = i;
    }
    (void)attr;
    return false;
}

// Runs removeEntry on each tombstone once no enumeration is suspended, so the chains are closed up
// by real shifts. If the body's save level differs from the current level of its space, nothing
// happens and the flag stays set, leaving the work to a later call.
void tombstoneCleanup(std::uint32_t attr, DictBody* body)
{
    if (!(body->flagsC & kDictTombstones) || dictForallDepth != 0)
        return;
    bool global = (body->flagsA & kDictGlobal) != 0;
    if (((body->flagsB >> 3) & 0x0f) != vmSpaceLevel(vmSpaceOfGlobal(global)))
        return;
    PSObject* entries = dictEntries(body);
    for (std::uint32_t i = 0; i < body->slots; ++i) {
        PSObject* e = entries + 2 * i;
        if (objectIsNull(e[0]) && objectLength(e[0]) == 1)
            removeEntry(attr, body, e);
    }
    DictBody h = *body;
    h.flagsC &= std::uint8_t(~kDictTombstones);
    writeHeader(attr, body, h);
}

} // namespace

// Answers the size after the append, which is the one-based index: the first registration gets 1,
// leaving 0 to mean none.
std::uint32_t computedProcsRegister(const ComputedValueProcs& procs)
{
    computedProcs.push_back(procs);
    return std::uint32_t(computedProcs.size());
}

void dictReset()
{
    computedProcs.clear();
    internalDictViewForget();
    specialHook = nullptr;
    permanentDepth = 0;
    callbackCount = 0;
    internalDict = NullObject;
    forallOperator = NullObject;
    dictPrivateCopyMode = 0;
    dictForallDepth = 0;
}

// Stage 0 registers the record hook and the collector callback; later stages record the permanent
// stack depth, so the permanent dictionaries must already be on the stack by then. Stage 1 also
// registers the enumeration operator when the hook for that exists.
void dictPackageInit(int stage)
{
    if (stage == 0) {
        vmRecordTypeRegister(kTypeDictionary, dictRecordHook, 0x8f);
        // Signature masks are rebuilt from the bodies that survive each
        // full collection (phase 7 of the dictionary hook).
        GCRootProcAddGlobal([](void*, CollectorNode*) { nameCacheReset(2); }, nullptr);
        internalDictViewInit();
    } else {
        dictStackPermanentRecord();
        if (stage == 1 && vmHooks().operatorRegister)
            forallOperator = vmHooks().operatorRegister(kNameDictForall, dictForallStep);
    }
}

void dictInternalOperatorSet(const PSObject& op) { forallOperator = op; }
void internalDictSet(const PSObject& dict) { internalDict = dict; }
PSObject internalDictGet() { return internalDict; }

// Resolves both object forms. Length 0 means value is the body's offset; otherwise value indexes
// the global or local root array of the current context. The index form thus follows a dictionary
// when dictCopyOnWrite replaces its root slot, while a body pointer taken earlier does not, so
// fetch it again after a copy.
DictBody* dictBodyOf(const PSObject& dict)
{
    if (objectLength(dict) == 0)
        return arenaAt<DictBody>(dict.value);
    const PSObject& root = objectGlobal(dict) ? vm.context->globalRoot : vm.context->localRoot;
    if (dict.value >= objectLength(root))
        raiseRangeCheck();
    return arenaAt<DictBody>(arenaAt<PSObject>(root.value)[dict.value].value);
}

// ---- Creation, hashing, probing -----------------------------------------------------------

void dictCreate(std::uint32_t maxlength, PSObject* result)
{
    vmAllocDictBody(maxlength, result);
    DictBody* b = arenaAt<DictBody>(result->value);
    // One signature bit per dictionary. Names stored in it collect the bit, and dictStackFind
    // skips a dictionary whose bit the name lacks. Dictionaries can share a bit, which only costs
    // a needless probe.
    b->signature = 1u << nextSignatureBit();
}

// Maps a key to its home slot. The slot depends on the table size, so entries have to be
// reinserted when slots changes. String keys must have been made names before this point and are
// fatal here; null keys raise a typecheck.
std::uint32_t keyHash(const PSObject& key, std::uint32_t slots)
{
    std::uint32_t h = 0;
    switch (objectType(key)) {
    case kTypeName:
        h = nameRecordOf(key)->id;
        break;
    case kTypeInteger:
    case kTypeBoolean:
        h = key.value & 0xffff;
        break;
    case kTypeReal: {
        float x = objectReal(key);
        // Infinities and NaN have all exponent bits set and go to 0 along with large values,
        // because converting them to an unsigned integer would be undefined. The bit test is
        // needed for NaN, for which the comparison is false.
        if (((key.value >> 23) & 0xff) == 0xff || std::fabs(x) > 65535.0f)
            h = 0;
        else
            h = std::uint32_t(std::fabs(x)) & 0xffff;
        break;
    }
    case kTypeOperator:
        h = key.value ? nameRecordOf(key)->id : 0;
        break;
    case kTypeNull:
        raiseTypeCheck();
    case kTypeString:
        CantHappenForExport(kFatalDictStringKey);
    default:
        h = objectLength(key);
        break;
    }
    // Scales 15 hash bits to the table without a division, so the result is below slots. Integer
    // key 3 with 12 slots: 3 * 20077 is 60231, its low 15 bits are 27463, and 27463 * 12 >> 15
    // gives slot 10.
    return std::uint32_t((std::uint64_t((h * 20077u) & 0x7fff) * slots) >> 15);
}

// Linear probing from the home slot. On a hit entry is the pair's address; on a miss it is the
// first reusable slot, or null when count has reached maxlength, which tells dictPutCore to grow.
// Reading through entry is therefore only allowed after a true answer.
bool dictFindSlot(DictBody* body, const PSObject& key, PSObject** entry)
{
    PSObject* entries = dictEntries(body);
    std::uint32_t slots = body->slots;
    std::uint32_t i = keyHash(key, slots);
    PSObject* freeEntry = nullptr;
    bool keyIsName = objectType(key) == kTypeName;
    for (std::uint32_t step = 0; step < slots; ++step) {
        PSObject* e = entries + 2 * i;
        if (objectIsNull(e[0])) {
            if (!freeEntry && body->count < body->maxlength)
                freeEntry = e;
            // The probe may stop only at a slot of length 0. A tombstone can be reused for an
            // insertion, but the key may still lie beyond it, and stopping there would let a
            // duplicate in.
            if (objectLength(e[0]) == 0)
                break;
        } else if (keyIsName && objectType(e[0]) == kTypeName) {
            if (e[0].value == key.value) {
                *entry = e;
                return true;
            }
        } else if (objectsEqual(e[0], key)) {
            *entry = e;
            return true;
        }
        i = (i + 1 == slots) ? 0 : i + 1;
    }
    *entry = freeEntry;
    return false;
}

// ---- Growth -----------------------------------------------------------------------------

void dictBodyGrow(std::uint32_t dictAttr, DictBody* body)
{
    std::uint32_t m = body->maxlength;
    if (m >= kDictMaxLength)
        raiseLimitCheck();
    // Small dictionaries gain 10, middling ones double and large ones grow by half: 5 becomes 15,
    // 20 becomes 40, 200 becomes 300. The table gets a quarter more slots than entries, so 40
    // entries have 50 slots and probe chains find an empty slot to end at.
    std::uint32_t n = m < 20 ? m + 10 : m < 200 ? 2 * m : 3 * m / 2;
    if (n > kDictMaxLength)
        n = kDictMaxLength;
    std::uint32_t slots = 5 * n / 4;
    bool global = (body->flagsA & kDictGlobal) != 0;
    VMSpace* space = vmSpaceOfGlobal(global);
    std::uint32_t bytes = 16 * slots;
    ArenaOffset block = vmHoleAllocIn(bytes, global);
    if (!block) {
        block = vmAllocIn(space, bytes, vm.alignment);
        vmRangeAbandonIfInside(space, block, bytes);
    }
    PSObject fill = NullObject;
    objectSetSaveLevel(fill, vmSpaceLevel(space));
    auto* fresh = arenaAt<PSObject>(block);
    for (std::uint32_t i = 0; i < 2 * slots; ++i)
        fresh[i] = fill;
    // Reinsertion works on a stack copy of the header that already points to the new block; the
    // real header changes in one write at the end. Count starts at 0 so that dictFindSlot offers
    // free slots.
    DictBody temp = *body;
    temp.begin = block;
    temp.end = block + bytes;
    temp.slots = slots;
    temp.maxlength = std::uint16_t(n);
    temp.count = 0;
    PSObject* old = dictEntries(body);
    for (std::uint32_t i = 0; i < body->slots; ++i) {
        PSObject* e = old + 2 * i;
        if (objectIsNull(e[0]))
            continue;
        PSObject* slot = nullptr;
        // Keys are unique and the new table is larger, so finding the key already there or finding
        // no slot means the dictionary was corrupt.
        if (dictFindSlot(&temp, e[0], &slot) || !slot)
            CantHappenForExport(kFatalDictReinsert);
        dictEntryStore(&temp, slot, e[0], e[1]);
        ++temp.count;
        if (objectType(e[0]) == kTypeName) {
            NameRecord* nr = nameRecordOf(e[0]);
            // The old block can still be walked by a suspended enumeration, but the names must
            // point to the new slot, since stores from now on go there.
            if (nr->cachedEntry == arenaOff(e))
                nr->cachedEntry = arenaOff(slot);
        }
    }
    temp.count = body->count;
    // Tombstones have null keys and were not carried over, so the flag no longer applies.
    temp.flagsC &= std::uint8_t(~kDictTombstones);
    writeHeader(dictAttr, body, temp);
}

// Clears only caches that point into this body; a name that is also defined elsewhere keeps a
// cache belonging to another dictionary.
void dictNameCachesClear(DictBody* body)
{
    PSObject* entries = dictEntries(body);
    for (std::uint32_t i = 0; i < body->slots; ++i) {
        PSObject& k = entries[2 * i];
        if (objectType(k) == kTypeName) {
            NameRecord* n = nameRecordOf(k);
            if (n->cachedDict == arenaOff(body))
                nameCacheClear(n);
        }
    }
}

// ---- Copy on write --------------------------------------------------------------------------

PSObject dictCopyOnWrite(const PSObject& dict)
{
    DictBody* body = dictBodyOf(dict);
    bool toGlobal;
    // In mode 0 a shared dictionary is copied only if it lies in the special segment, and
    // otherwise is written in place. In the private mode it is copied in any case, into the space
    // its root flag names.
    if (dictPrivateCopyMode == 0) {
        if (!vmInSpecialSegment(directObject(dict, body)))
            return dict;
        toGlobal = true;
    } else {
        toGlobal = (body->flagsA & kDictGlobalRoot) != 0;
    }
    bool previous = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
    vmSelectSpace(toGlobal);
    PSObject copy;
    ErrorFrame frame;
    // The current space must be put back even when the copy fails, for instance for lack of
    // memory, so the error is caught, the space restored and the error raised again.
    if (frame.protect([&] { dictCopyCommon(true, dict, false, &copy, body->maxlength); })) {
        vmSelectSpace(previous);
        frame.reraise();
    }
    vmSelectSpace(previous);
    DictBody* nb = arenaAt<DictBody>(copy.value);
    bool globalRoot = (body->flagsA & kDictGlobalRoot) != 0;
    const PSObject& root = globalRoot ? vm.context->globalRoot : vm.context->localRoot;
    // The root slot is redirected to the copy, so index-form objects reach it without being
    // changed. Index 0 means the dictionary has no root slot.
    if (body->index && root.value)
        arrayPutChecked(root.attr | kAttrAccessWrite, root.value, body->index, copy);
    if (dictPrivateCopyMode == 0) {
        // In mode 0 the template root is updated as well, and the copy stays marked as shared; in
        // the private mode only the context's own root changes and the mark is cleared, so later
        // writes skip the copying.
        const PSObject& tmpl = globalRoot ? vm.sharedRoot->globalRootTemplate : vm.sharedRoot->localRootTemplate;
        if (body->index && tmpl.value)
            arrayPutChecked(tmpl.attr | kAttrAccessWrite, tmpl.value, body->index, copy);
        DictBody h = *nb;
        h.flagsA |= kDictShared;
        writeHeader(copy.attr, nb, h);
    } else {
        DictBody h = *nb;
        h.flagsA &= std::uint8_t(~kDictShared);
        writeHeader(copy.attr, nb, h);
    }
    // Name caches validated for the current generation may point into the old body; the bump
    // forces a new search of the stack.
    dictStackGenerationBump();
    // An index-form object now resolves to the copy through its root slot and can be returned as
    // it is; a direct one still holds the old offset.
    return objectLength(dict) != 0 ? dict : copy;
}

// ---- Stack search -------------------------------------------------------------------------

PSObject* dictStackFind(const PSObject& keyIn, DictBody** bodyOut)
{
    PSObject key = keyIn;
    if (objectType(key) == kTypeString && !nameFromStringTry(&key, callbackOnStack()))
        return nullptr;
    std::uint32_t mask = 0xffffffffu;
    NameRecord* n = nullptr;
    if (objectType(key) == kTypeName) {
        n = nameRecordOf(key);
        // A matching generation means the stack has not changed since this entry was found as the
        // visible one, so the whole search can be skipped.
        if (n->generation == dictStackGeneration && n->cachedEntry) {
            if (bodyOut)
                *bodyOut = arenaAt<DictBody>(n->cachedDict);
            return arenaAt<PSObject>(n->cachedEntry);
        }
        mask = n->signature;
        // A name not yet stored anywhere has mask 0, which would skip every dictionary. Callback
        // dictionaries have all signature bits set, so a mask of 1 still lets them be asked.
        if (mask == 0 && callbackOnStack())
            mask = 1;
    }
    std::int32_t depth = stackDepth(dictionaryStack);
    for (std::int32_t i = 0; i < depth; ++i) {
        PSObject d = *stackIndex(dictionaryStack, i);
        DictBody* body = dictBodyOf(d);
        if ((body->signature & mask) == 0)
            continue;
        if (isCallback(body)) {
            PSObject v = callbackValue(body);
            const ComputedValueProcs& p = procsOf(v);
            if (p.known && p.known(directObject(d, body), key, dataOf(v))) {
                if (!readable(body))
                    raiseInvalidAccess();
                if (bodyOut)
                    *bodyOut = body;
                // callbackValue has just put this body's callback entry into the cache of the
                // callback name, which is where it is read back.
                return arenaAt<PSObject>(nameRecordOf(callbackKey())->cachedEntry);
            }
            continue;
        }
        if (n && n->cachedDict == arenaOff(body) && n->cachedEntry) {
            if (!readable(body))
                raiseInvalidAccess();
            PSObject* e = arenaAt<PSObject>(n->cachedEntry);
            // A computed entry must not be marked current: loadOp takes the value straight from a
            // current cache and would push the record in place of the produced value.
            if (!isComputed(e[1]))
                n->generation = dictStackGeneration;
            if (bodyOut)
                *bodyOut = body;
            return e;
        }
        PSObject* e = nullptr;
        if (dictFindSlot(body, key, &e)) {
            if (!readable(body))
                raiseInvalidAccess();
            if (n)
                cacheWrite(n, e, body, readable(body) && !isComputed(e[1]));
            if (bodyOut)
                *bodyOut = body;
            return e;
        }
    }
    return nullptr;
}

namespace {

// Turns a found entry into its value: a callback dictionary or computed record runs its get
// procedure with a direct dictionary object, and a plain value is copied.
bool produce(PSObject* entry, DictBody* body, const PSObject& key, PSObject* result)
{
    if (isCallback(body)) {
        PSObject v = callbackValue(body);
        PSObject d = ObjectTemplates[kTemplateDictionary];
        d.value = arenaOff(body);
        if (body->flagsA & kDictGlobal)
            d.attr |= kAttrGlobal;
        procsOf(v).get(d, key, result, dataOf(v));
        return true;
    }
    if (isComputed(entry[1])) {
        PSObject d = ObjectTemplates[kTemplateDictionary];
        d.value = arenaOff(body);
        procsOf(entry[1]).get(d, key, result, dataOf(entry[1]));
        return true;
    }
    *result = entry[1];
    return true;
}

} // namespace

bool dictStackLoad(const PSObject& keyIn, PSObject* result)
{
    PSObject key = keyIn;
    // The string is converted here as well as in dictStackFind, which converts only its own copy,
    // because the get procedure called by produce needs the name.
    if (objectType(key) == kTypeString && !nameFromStringTry(&key, callbackOnStack()))
        return false;
    DictBody* body = nullptr;
    PSObject* e = dictStackFind(key, &body);
    if (!e)
        return false;
    return produce(e, body, key, result);
}

bool dictStackLookup(NameRecord* name, PSObject* result)
{
    PSObject key = ObjectTemplates[kTemplateLiteralName];
    key.value = arenaOff(name);
    return dictStackLoad(key, result);
}

// ---- Single-dictionary access -------------------------------------------------------------

namespace {

// Finds key in one dictionary; answers the entry or null.
PSObject* findIn(const PSObject& dict, DictBody* body, PSObject* key, bool* missingName)
{
    *missingName = false;
    // A string that is no name yet cannot be a key in an ordinary table, since strings are stored
    // as names; this answers a miss without creating one.
    if (objectType(*key) == kTypeString && !nameFromStringTry(key, isCallback(body))) {
        *missingName = true;
        return nullptr;
    }
    (void)dict;
    if (objectType(*key) == kTypeName) {
        NameRecord* n = nameRecordOf(*key);
        if (n->cachedDict == arenaOff(body) && n->cachedEntry)
            return arenaAt<PSObject>(n->cachedEntry);
        PSObject* e = nullptr;
        if (dictFindSlot(body, *key, &e)) {
            // A cache that is current for the stack is worth more than this single-dictionary hit
            // and is left alone. Otherwise the entry is remembered with generation 0, since
            // nothing shows that it is the visible definition.
            if (n->generation != dictStackGeneration)
                cacheWrite(n, e, body, false);
            return e;
        }
        return nullptr;
    }
    PSObject* e = nullptr;
    return dictFindSlot(body, *key, &e) ? e : nullptr;
}

// Answers false for a missing key and leaves it to the caller to raise undefined. In a callback
// dictionary the known procedure, if present, is asked first, and get runs only for a key it
// accepts.
bool getCommon(const PSObject& dict, const PSObject& keyIn, PSObject* result, bool check)
{
    DictBody* body = dictBodyOf(dict);
    if (check && !readable(body))
        raiseInvalidAccess();
    PSObject key = keyIn;
    if (isCallback(body)) {
        keyToName(&key, true);
        PSObject v = callbackValue(body);
        const ComputedValueProcs& p = procsOf(v);
        if (p.known && !p.known(directObject(dict, body), key, dataOf(v)))
            return false;
        p.get(directObject(dict, body), key, result, dataOf(v));
        return true;
    }
    bool missing = false;
    PSObject* e = findIn(dict, body, &key, &missing);
    if (!e)
        return false;
    return produce(e, body, key, result);
}

bool knownCommon(const PSObject& dict, const PSObject& keyIn, bool check)
{
    DictBody* body = dictBodyOf(dict);
    // Asking whether a key exists needs just one of the access bits, whereas getCommon insists on
    // read access.
    if (check && (body->flagsB & 7) == 0)
        raiseInvalidAccess();
    PSObject key = keyIn;
    if (isCallback(body)) {
        keyToName(&key, true);
        PSObject v = callbackValue(body);
        return procsOf(v).known(directObject(dict, body), key, dataOf(v)) != 0;
    }
    bool missing = false;
    return findIn(dict, body, &key, &missing) != nullptr;
}

} // namespace

// Quick path that neither probes nor raises. False means only that the cache could not answer, not
// that the key is missing, so the caller has to fall back to a full lookup.
bool dictGetCached(const PSObject& dict, const PSObject& key, PSObject* result)
{
    if (objectType(key) != kTypeName || objectLength(dict) != 0)
        return false;
    auto* body = arenaAt<DictBody>(dict.value);
    NameRecord* n = nameRecordOf(key);
    if (n->cachedDict != dict.value || !n->cachedEntry || !readable(body) || isCallback(body))
        return false;
    PSObject* e = arenaAt<PSObject>(n->cachedEntry);
    if (isComputed(e[1]))
        return false;
    *result = e[1];
    return true;
}

void dictGet(const PSObject& dict, const PSObject& key, PSObject* result)
{
    if (!getCommon(dict, key, result, true))
        raiseUndefined();
}

void dictGetRaw(const PSObject& dict, const PSObject& key, PSObject* result)
{
    if (!getCommon(dict, key, result, false))
        raiseUndefined();
}

bool dictKnown(const PSObject& dict, const PSObject& key) { return knownCommon(dict, key, true); }
bool dictKnownRaw(const PSObject& dict, const PSObject& key) { return knownCommon(dict, key, false); }
bool dictTryGet(const PSObject& dict, const PSObject& key, PSObject* result)
{
    return getCommon(dict, key, result, true);
}
bool dictGetNoCheck(const PSObject& dict, const PSObject& key, PSObject* result)
{
    return getCommon(dict, key, result, false);
}

// ---- Stores -------------------------------------------------------------------------------

void dictPutCore(const PSObject& keyIn, const PSObject& value, PSObject dict, bool cache, bool check)
{
    PSObject key = keyIn;
    if (objectIsNull(key))
        raiseTypeCheck();
    {
        auto inRange = [](const PSObject& o) {
            if (!(o.attr & kAttrRecent))
                return false;
            RecentAllocRange* r = vmRangeOf(vmSpaceOf(o));
            return o.value >= r->begin && o.value < r->end;
        };
        bool kr = inRange(key);
        bool vr = inRange(value);
        // The check is given non-const pointers: key is a local copy, but value is the caller's
        // own object.
        if (kr && vr)
            vmStoreCheck(&key, const_cast<PSObject*>(&value));
        else if (kr)
            vmStoreCheck(&key, nullptr);
        else if (vr)
            vmStoreCheck(const_cast<PSObject*>(&value), nullptr);
    }
    DictBody* body = dictBodyOf(dict);
    // This must come before any entry or cache is looked at, since those found in the old body
    // would lead the write into the shared copy.
    if (body->flagsA & kDictShared) {
        dict = dictCopyOnWrite(dict);
        body = dictBodyOf(dict);
    }
    if (check && !(body->flagsB & kDictAccessWrite))
        raiseInvalidAccess();
    PSObject direct = directObject(dict, body);
    if (isCallback(body)) {
        keyToName(&key, true);
        PSObject v = callbackValue(body);
        procsOf(v).put(direct, key, value, dataOf(v));
        return;
    }
    NameRecord* n = objectType(key) == kTypeName ? nameRecordOf(key) : nullptr;
    if (n && n->cachedDict == arenaOff(body) && n->cachedEntry) {
        PSObject* e = arenaAt<PSObject>(n->cachedEntry);
        // Storing over a computed value runs its put procedure and keeps the record in place.
        if (isComputed(e[1])) {
            procsOf(e[1]).put(direct, key, value, dataOf(e[1]));
        } else {
            dictValueStore(body, e, value);
            if (cache && readable(body))
                n->generation = dictStackGeneration;
        }
        return;
    }
    PSObject* e = nullptr;
    if (dictFindSlot(body, key, &e)) {
        if (isComputed(e[1]))
            procsOf(e[1]).put(direct, key, value, dataOf(e[1]));
        else
            dictValueStore(body, e, value);
    } else {
        if (!e) {
            // Systemdict does not grow: a new key in a full one raises dictfull.
            if (vm.sharedRoot && objectType(vm.sharedRoot->systemdict) == kTypeDictionary &&
                dictBodyOf(vm.sharedRoot->systemdict) == body)
                raiseErrorIndex(kErrNameDictFull);
            dictBodyGrow(direct.attr, body);
            // Growth replaced the entry block, so the slot is searched for again; with the higher
            // maxlength a free one exists.
            dictFindSlot(body, key, &e);
        }
        dictEntryStore(body, e, key, value);
        DictBody h = *body;
        int kt = objectFullType(key);
        // A key of any type outside this list sets the flag. Removing the key later does not clear
        // it.
        if (kt != kTypeName && kt != kTypeInteger && kt != kTypeReal && kt != kTypeBoolean &&
            kt != kTypeOperator && kt != kTypeNull)
            h.flagsA |= kDictTracedKey;
        h.count = std::uint16_t(h.count + 1);
        writeHeader(direct.attr, body, h);
    }
    if (n) {
        n->cachedEntry = arenaOff(e);
        n->cachedDict = arenaOff(body);
        // Without this bit dictStackFind would pass over the dictionary and the new key would seem
        // undefined. Generation 0 in the next step matters too: the new entry may hide an older
        // definition that the name was cached for.
        n->signature |= body->signature;
        n->generation = (cache && readable(body) && !isComputed(e[1])) ? dictStackGeneration : 0;
    }
}

void dictPut(const PSObject& dict, const PSObject& key, const PSObject& value)
{
    PSObject k = key;
    if (objectType(k) == kTypeString)
        nameFromString(k, &k);
    dictPutCore(k, value, dict, false, true);
}

void dictPutNoCheck(const PSObject& dict, const PSObject& key, const PSObject& value)
{
    PSObject k = key;
    if (objectType(k) == kTypeString)
        nameFromString(k, &k);
    dictPutCore(k, value, dict, false, false);
}

void dictDef(const PSObject& key, const PSObject& value)
{
    PSObject top;
    dictStackTop(&top);
    PSObject k = key;
    if (objectType(k) == kTypeString)
        nameFromString(k, &k);
    // The top dictionary is searched first, so what is stored there is the visible definition and
    // the name may be marked current.
    dictPutCore(k, value, top, true, true);
}

// Removing a missing key does nothing. Computed values stay in place; in a callback dictionary the
// undef procedure decides.
void dictUndefCore(PSObject dict, bool check, const PSObject& keyIn)
{
    DictBody* body = dictBodyOf(dict);
    if (check && !(body->flagsB & kDictAccessWrite))
        raiseInvalidAccess();
    if (body->flagsA & kDictShared) {
        dict = dictCopyOnWrite(dict);
        body = dictBodyOf(dict);
    }
    PSObject key = keyIn;
    if (objectType(key) == kTypeString && !nameFromStringTry(&key, isCallback(body)))
        return;
    PSObject direct = directObject(dict, body);
    if (isCallback(body)) {
        PSObject v = callbackValue(body);
        procsOf(v).undef(direct, key, dataOf(v));
        return;
    }
    PSObject* e = nullptr;
    NameRecord* n = objectType(key) == kTypeName ? nameRecordOf(key) : nullptr;
    if (n && n->cachedDict == arenaOff(body) && n->cachedEntry) {
        // The entry is taken from the cache before the cache is cleared. Leaving the cache would
        // let later lookups read a slot that is empty or holds another key.
        e = arenaAt<PSObject>(n->cachedEntry);
        nameCacheClear(n);
    } else if (!dictFindSlot(body, key, &e)) {
        return;
    }
    if (isComputed(e[1]))
        return;
    if (n && n->cachedEntry == arenaOff(e))
        nameCacheClear(n);
    bool hadTombstones = (body->flagsC & kDictTombstones) != 0;
    bool left = removeEntry(direct.attr, body, e);
    // The header is copied after removeEntry, then count drops by one. If a tombstone was left the
    // flag is set, so that it is cleaned up once enumeration has ended.
    DictBody h = *body;
    h.count = std::uint16_t(h.count - 1);
    if (left)
        h.flagsC |= kDictTombstones;
    writeHeader(direct.attr, body, h);
    if (hadTombstones && !left)
        tombstoneCleanup(direct.attr, body);
}

void dictUndef(const PSObject& dict, const PSObject& key) { dictUndefCore(dict, true, key); }
void dictUndefNoCheck(const PSObject& dict, const PSObject& key) { dictUndefCore(dict, false, key); }

std::uint32_t dictLength(const PSObject& dict)
{
    DictBody* body = dictBodyOf(dict);
    if (!readable(body))
        raiseInvalidAccess();
    if (isCallback(body)) {
        PSObject v = callbackValue(body);
        // The middle argument selects the answer: 0 asks for the number of entries, 1 in
        // dictMaxLength for the capacity.
        return procsOf(v).length(directObject(dict, body), 0, dataOf(v));
    }
    return body->count;
}

std::uint32_t dictMaxLength(const PSObject& dict)
{
    DictBody* body = dictBodyOf(dict);
    if (!readable(body))
        raiseInvalidAccess();
    if (isCallback(body)) {
        PSObject v = callbackValue(body);
        return procsOf(v).length(directObject(dict, body), 1, dataOf(v));
    }
    return body->maxlength;
}

// Empties the table but keeps its size. Name caches go first, because they are found through the
// keys that are about to be erased. Tombstones are reset too, since a null key with nonzero length
// would still count as one.
void dictClear(DictBody* body)
{
    if (body->flagsA & kDictComputed)
        CantHappenForExport(kFatalDictClearComputed);
    dictNameCachesClear(body);
    PSObject* entries = dictEntries(body);
    for (std::uint32_t i = 0; i < body->slots; ++i)
        if (!objectIsNull(entries[2 * i]) || objectLength(entries[2 * i]) != 0)
            dictEntryStore(body, entries + 2 * i, NullObject, NullObject);
    DictBody h = *body;
    h.count = 0;
    h.flagsC &= std::uint8_t(~kDictTombstones);
    PSObject attrSource = ObjectTemplates[kTemplateDictionary];
    writeHeader(attrSource.attr, body, h);
}

// ---- Copy and access ----------------------------------------------------------------------

void dictCopyCommon(bool create, const PSObject& sourceIn, bool check, PSObject* destination,
                    std::uint32_t maxlength)
{
    PSObject source = sourceIn;
    DictBody* sb = dictBodyOf(source);
    if (!create && source.value == destination->value && objectGlobal(source) == objectGlobal(*destination))
        return;
    if (check) {
        if (!readable(sb))
            raiseInvalidAccess();
        if (!create && !(dictBodyOf(*destination)->flagsB & kDictAccessWrite))
            raiseInvalidAccess();
    }
    if (isCallback(sb)) {
        PSObject v = callbackValue(sb);
        const ComputedValueProcs& p = procsOf(v);
        // A callback dictionary can supply an ordinary dictionary with its entries, which then
        // replaces it as the source, so the body has to be fetched again.
        if (p.entries) {
            p.entries(directObject(source, sb), &source, dataOf(v));
            sb = dictBodyOf(source);
        }
    }
    if (create) {
        vmAllocDictBody(maxlength, destination);
        // The names copied from the source already carry this signature, so reusing it adds no
        // bits to their masks.
        arenaAt<DictBody>(destination->value)->signature = sb->signature;
    }
    DictBody* db = dictBodyOf(*destination);
    if (!check) {
        DictBody h = *db;
        h.flagsB = std::uint8_t((h.flagsB & ~7) | (sb->flagsB & 7));
        h.flagsA = std::uint8_t((h.flagsA & ~kDictComputed) | (sb->flagsA & kDictComputed));
        if (create) {
            h.index = sb->index;
            h.flagsA = std::uint8_t((h.flagsA & ~kDictGlobalRoot) | (sb->flagsA & kDictGlobalRoot));
        }
        writeHeader(destination->attr, db, h);
    }
    PSObject sdirect = directObject(source, sb);
    PSObject* entries = dictEntries(sb);
    for (std::uint32_t i = 0; i < sb->slots; ++i) {
        PSObject* e = entries + 2 * i;
        if (objectIsNull(e[0]))
            continue;
        PSObject v = e[1];
        if (check && isComputed(v))
            procsOf(v).get(sdirect, e[0], &v, dataOf(v));
        // The destination may just have taken over access bits without write permission, so the
        // stores skip the check. Cache stays off because nothing says the destination is on the
        // stack.
        dictPutCore(e[0], v, *destination, false, false);
    }
}

void dictCopyChecked(const PSObject& source, PSObject* destination)
{
    dictCopyCommon(false, source, true, destination, 0);
}

void dictCopyNoCheck(const PSObject& source, PSObject* destination)
{
    dictCopyCommon(false, source, false, destination, 0);
}

void dictDuplicate(const PSObject& source, std::uint32_t extra, PSObject* result)
{
    // Room for the present entries plus extra, capped at the limit: 8 entries and extra 4 give 12.
    // It is only a starting size, since dictPutCore grows the copy when needed.
    std::uint32_t n = dictBodyOf(source)->count + extra;
    dictCopyCommon(true, source, false, result, n > kDictMaxLength ? kDictMaxLength : n);
}

// Access can only be narrowed. With bits 7 and mask 1 the result is 1; with bits 1 and mask 7
// nothing would be lost, so it returns at once. Taking rights away requires write access.
void dictSetAccess(PSObject dict, int mask)
{
    DictBody* body = dictBodyOf(dict);
    int access = body->flagsB & 7;
    if ((access & ~mask) == 0)
        return;
    if (!(body->flagsB & kDictAccessWrite))
        raiseInvalidAccess();
    if (body->flagsA & kDictShared) {
        dict = dictCopyOnWrite(dict);
        body = dictBodyOf(dict);
    }
    DictBody h = *body;
    h.flagsB = std::uint8_t((h.flagsB & ~7) | (access & mask));
    writeHeader(dict.attr, body, h);
    // A current name cache is used without looking at the access bits, so the caches must go when
    // read access does, or loadOp could still deliver values.
    if (!(mask & kDictAccessRead))
        dictNameCachesClear(body);
}

// Stops at the first entry for which proc answers nonzero and returns it, or null after the last.
// Values are passed raw, computed records included. The block address is taken once, so proc must
// not make the dictionary grow.
PSObject* dictForEachEntry(const PSObject& dict, int (*proc)(void* data, PSObject* entry), void* data)
{
    DictBody* body = dictBodyOf(dict);
    if (isCallback(body))
        CantHappenForExport(kFatalDictCallbackWalk);
    PSObject* entries = dictEntries(body);
    for (std::uint32_t i = 0; i < body->slots; ++i)
        if (!objectIsNull(entries[2 * i]) && proc(data, entries + 2 * i))
            return entries + 2 * i;
    return nullptr;
}

// ---- Enumeration --------------------------------------------------------------------------

void dictForall(const PSObject& dict, const PSObject& proc)
{
    DictBody* body = dictBodyOf(dict);
    if (!readable(body))
        raiseInvalidAccess();
    if (isCallback(body)) {
        PSObject v = callbackValue(body);
        procsOf(v).forall(directObject(dict, body), proc, dataOf(v));
        return;
    }
    execStackPush(dict);
    execStackPush(proc);
    execStackPush(NullObject);
    execStackPushInt(0);
    ++dictForallDepth;
    dictForallStep();
}

// Visits one entry per call. It takes position, block and procedure off the execution stack,
// leaves the dictionary there, pushes the next key and value, and schedules the procedure followed
// by itself. An empty or finished dictionary just falls through to the end.
void dictForallStep()
{
    --dictForallDepth;
    std::int32_t position = execStackPopInt();
    if (position < 0 || position > 65535)
        raiseTypeCheck();
    PSObject block;
    PSObject proc;
    execStackPop(&block);
    execStackPop(&proc);
    PSObject dict;
    execStackTop(&dict);
    if (objectType(dict) != kTypeDictionary)
        raiseTypeCheck();
    DictBody* body = dictBodyOf(dict);
    // Position 0 occurs only on the first step, as later ones push at least 1. The block is kept
    // as an array object, so the walk continues over the block it began with even if the
    // dictionary moves to a larger one.
    if (position == 0) {
        block = ObjectTemplates[kTemplateLiteralArray];
        block.value = body->begin;
        objectSetLength(block, 2 * body->slots);
        objectSetSaveLevel(block, (body->flagsB >> 3) & 0x0f);
        if (body->flagsA & kDictGlobal)
            block.attr |= kAttrGlobal;
        else
            block.attr &= ~kAttrGlobal;
    }
    auto* entries = arenaAt<PSObject>(block.value);
    std::uint32_t slots = objectLength(block) / 2;
    for (std::uint32_t i = std::uint32_t(position); i < slots; ++i) {
        PSObject* e = entries + 2 * i;
        if (objectIsNull(e[0]))
            continue;
        PSObject key = e[0];
        PSObject* found = e;
        // Keys come from the old block but values from the current one, where later stores went.
        // Keys added after the growth are not in the old block and are not visited.
        if (body->begin != block.value) {
            // The dictionary grew: take the entry from the current block.
            found = nullptr;
            NameRecord* n = objectType(key) == kTypeName ? nameRecordOf(key) : nullptr;
            if (n && n->cachedDict == arenaOff(body) && n->cachedEntry)
                found = arenaAt<PSObject>(n->cachedEntry);
            else if (!dictFindSlot(body, key, &found))
                found = nullptr;
            if (!found)
                continue; // removed since: skipped like any deleted entry
        }
        PSObject value;
        produce(found, body, key, &value);
        opStackPush(key);
        opStackPush(value);
        execStackPush(proc);
        execStackPush(block);
        // The position is that of the slot after this one: an entry in slot 2 pushes 3. The
        // procedure is pushed last and so runs first; the operator below it then finds position,
        // block and procedure in the order it pops them.
        execStackPushInt(std::int32_t(i + 1));
        execStackPush(forallOperator);
        execStackPush(proc);
        // Counts this enumeration as suspended while the procedure runs, so removals leave
        // tombstones and do not shift entries.
        ++dictForallDepth;
        return;
    }
    // The enumeration is over and its dictionary leaves the execution stack. Cleanup does nothing
    // while an outer enumeration is still suspended.
    execStackPop(&dict);
    tombstoneCleanup(directObject(dict, body).attr, body);
}

// ---- Computed values ----------------------------------------------------------------------

void dictDefineComputed(PSObject dict, PSObject key, std::uint32_t data, std::uint32_t procs)
{
    if (objectType(key) == kTypeString)
        nameFromString(key, &key);
    DictBody* body = dictBodyOf(dict);
    bool callbackKeyUsed = objectType(key) == kTypeName && key.value == callbackKey().value;
    PSObject existing;
    PSObject* e = nullptr;
    bool has = dictFindSlot(body, key, &e) && isComputed(e[1]);
    ComputedRecord* rec;
    if (has) {
        existing = e[1];
        rec = arenaAt<ComputedRecord>(existing.value);
    } else {
        // The callback entry has to be the first one: once the callback flag is set, stores and
        // lookups go to the procedures and ordinary entries could no longer be reached.
        if (callbackKeyUsed && body->count != 0)
            CantHappenForExport(kFatalDictCallbackEntry);
        VMSpace* previous = vm.currentSpace;
        // The record is allocated in the same space as the dictionary that will refer to it, and
        // the previous space is selected again afterwards.
        vmSelectSpace((body->flagsA & kDictGlobal) != 0);
        vmAllocRecord(kSubtypeComputedValue, kDictComputedRecordBytes, &existing);
        vmSelectSpace(previous && vmSpaceIsGlobal(previous));
        dictPutCore(key, existing, dict, false, false);
        rec = arenaAt<ComputedRecord>(existing.value);
        // The store may have copied a shared dictionary, so the flags below must go to the body
        // that now holds the record.
        body = dictBodyOf(dict);
    }
    rec->data = data;
    rec->get = procs;
    rec->put = procs;
    if (callbackKeyUsed)
        rec->known = rec->length = rec->forall = rec->undef = procs;
    if (!(body->flagsA & kDictComputed)) {
        DictBody h = *body;
        h.flagsA |= kDictComputed;
        if (callbackKeyUsed) {
            h.flagsB |= kDictCallback;
            // All bits are set so that no nonzero name mask can skip this dictionary; which keys
            // it knows is up to its procedures.
            h.signature = 0xffffffffu;
        }
        writeHeader(dict.attr, body, h);
    }
}

void dictSpecialHookSet(void (*hook)(const PSObject&, DictBody*, int)) { specialHook = hook; }

void dictRecordHook(std::uint32_t attr, ArenaOffset record, int phase)
{
    auto* body = arenaAt<DictBody>(record);
    PSObject d{attr, record};
    objectSetLength(d, 0);
    if ((body->flagsA & kDictHookConsulted) && specialHook)
        specialHook(d, body, phase);
    switch (phase) {
    case kPhaseRestore:
    case kPhaseLocalDied:
    case kPhaseGlobalDied:
    case kPhaseGroupEnds:
        // Names may outlive this body or its present contents, so their caches must not keep
        // pointing into it.
        dictNameCachesClear(body);
        break;
    case kPhaseSurvivedFull: {
        PSObject* entries = dictEntries(body);
        for (std::uint32_t i = 0; i < body->slots; ++i)
            if (objectType(entries[2 * i]) == kTypeName)
                nameRecordOf(entries[2 * i])->signature |= body->signature;
        break;
    }
    default:
        CantHappenForExport(kFatalDictHookPhase);
    }
}

// Resets the name caches and, unless the global space is marked single, turns on the private mode,
// in which dictCopyOnWrite no longer updates the template roots.
void dictContextEnd()
{
    nameCacheReset(3);
    if (!(vm.globalSpace && (vm.globalSpace->flags & kSpaceSingle)))
        dictPrivateCopyMode = 1;
}

// ---- The dictionary stack -------------------------------------------------------------------

void dictStackBegin(const PSObject& dict)
{
    DictBody* body = dictBodyOf(dict);
    if ((body->flagsB & 7) == 0)
        raiseInvalidAccess();
    dictStackGenerationBump();
    dictStackPush(dict);
    if (isCallback(body))
        ++callbackCount;
}

void dictStackEnd()
{
    PSObject d;
    dictStackPopTo(&d);
    dictStackGenerationBump();
    if (isCallback(dictBodyOf(d)))
        --callbackCount;
}

// Pops to the permanent depth and sets the callback count straight to 0, which relies on no
// permanent dictionary being a callback one.
void dictStackClear()
{
    while (stackDepth(dictionaryStack) > permanentDepth) {
        PSObject d;
        dictStackPopTo(&d);
    }
    callbackCount = 0;
    dictStackGenerationBump();
}

void dictStackPermanentRecord() { permanentDepth = dictionaryStack ? stackDepth(dictionaryStack) : 0; }
std::int32_t dictStackPermanentDepth() { return permanentDepth; }

// ---- Operators ----------------------------------------------------------------------------

void dictOp()
{
    std::uint32_t n = vmPopCount();
    PSObject d;
    dictCreate(n, &d);
    opStackPush(d);
}

void beginOp()
{
    PSObject d;
    opStackPopDict(&d);
    dictStackBegin(d);
}

void endOp()
{
    if (stackDepth(dictionaryStack) <= permanentDepth)
        raiseErrorIndex(kErrNameDictStackUnderflow);
    dictStackEnd();
}

void defOp()
{
    PSObject value;
    PSObject key;
    opStackPop(&value);
    opStackPop(&key);
    // With local save level 1, defining a save object under one of two particular names performs a
    // restore and defines nothing. The key is popped already, so pushing the value back leaves
    // restoreOp its operand on top.
    if (objectFullType(value) == kSubtypeSave && vm.localLevel == 1 && objectType(key) == kTypeName) {
        PSObject a;
        PSObject b;
        bool special = (nameExists(kNameRestoreOnDefA, &a) && a.value == key.value) ||
                       (nameExists(kNameRestoreOnDefB, &b) && b.value == key.value);
        if (special) {
            opStackPush(value);
            restoreOp();
            return;
        }
    }
    dictDef(key, value);
}

void loadOp()
{
    PSObject key;
    opStackPop(&key);
    if (objectType(key) == kTypeName) {
        NameRecord* n = nameRecordOf(key);
        // A current cache was marked only for a readable entry with a plain value, so the value
        // can be pushed without further checks.
        if (n->generation == dictStackGeneration && n->cachedEntry) {
            opStackPush(arenaAt<PSObject>(n->cachedEntry)[1]);
            return;
        }
    }
    PSObject v;
    if (!dictStackLoad(key, &v))
        raiseUndefined();
    opStackPush(v);
}

// Stores into the dictionary where the key is visible, or into the current one if it is defined
// nowhere on the stack.
void storeOp()
{
    PSObject value;
    PSObject key;
    opStackPop(&value);
    opStackPop(&key);
    if (objectType(key) == kTypeString)
        nameFromString(key, &key);
    DictBody* body = nullptr;
    PSObject d;
    if (dictStackFind(key, &body)) {
        d = ObjectTemplates[kTemplateDictionary];
        d.value = arenaOff(body);
        if (body->flagsA & kDictGlobal)
            d.attr |= kAttrGlobal;
        // An indexed dictionary on the stack keeps its index form.
        std::int32_t depth = stackDepth(dictionaryStack);
        // dictStackFind answers only a body, so the stack is scanned for the object that refers to
        // it; the object built above serves if none matches.
        for (std::int32_t i = 0; i < depth; ++i) {
            PSObject s = *stackIndex(dictionaryStack, i);
            if (dictBodyOf(s) == body) {
                d = s;
                break;
            }
        }
    } else {
        dictStackTop(&d);
    }
    dictPutCore(key, value, d, true, true);
}

void knownOp()
{
    PSObject key;
    PSObject d;
    opStackPop(&key);
    opStackPopDict(&d);
    opStackPushBool(dictKnown(d, key));
}

namespace {

// The one case in which where looks only in the current dictionary: the
// key is the reserved where-limited name, FreeHandDict on the dictionary
// stack is the current dictionary, it defines ndf as a procedure, and the
// execution stack's top is that procedure part way through ndf.
bool whereLimitedToCurrent(const PSObject& key)
{
    PSObject limited;
    if (objectType(key) != kTypeName || !nameExists(kSysNameWhereLimitedText, &limited) ||
        limited.value != key.value)
        return false;
    PSObject dictName;
    PSObject procName;
    if (!nameExists(kNameWhereDict, &dictName) || !nameExists(kNameWhereProc, &procName))
        return false;
    PSObject named;
    if (!dictStackLoad(dictName, &named) || objectType(named) != kTypeDictionary)
        return false;
    PSObject current;
    dictStackTop(&current);
    if (dictBodyOf(named) != dictBodyOf(current))
        return false;
    PSObject ndf;
    if (!dictGetNoCheck(current, procName, &ndf))
        return false;
    int t = objectType(ndf);
    if ((t != kTypeArray && t != kTypePackedArray) || stackDepth(executionStack) == 0)
        return false;
    PSObject top;
    execStackTop(&top);
    if (objectType(top) != t || top.value == 0)
        return false;
    PSObject cursor = ndf;
    // Steps through the procedure and compares each remaining part with the one on the execution
    // stack. Once the remaining length is 0 the loop ends, so a position just past the last
    // element does not match.
    while (objectLength(cursor) != 0) {
        if (cursor.value == top.value)
            return true;
        PSObject element;
        compositeNextElement(&cursor, &element);
    }
    return false;
}

} // namespace

void whereOp()
{
    PSObject key;
    opStackPop(&key);
    if (whereLimitedToCurrent(key)) {
        PSObject current;
        dictStackTop(&current);
        if (dictKnown(current, key)) {
            opStackPush(current);
            opStackPushBool(1);
        } else {
            opStackPushBool(0);
        }
        return;
    }
    DictBody* body = nullptr;
    if (!dictStackFind(key, &body)) {
        opStackPushBool(0);
        return;
    }
    std::int32_t depth = stackDepth(dictionaryStack);
    // The operand must be the object as it stands on the stack, with its own form and attributes,
    // so it is searched for by body.
    for (std::int32_t i = 0; i < depth; ++i) {
        PSObject s = *stackIndex(dictionaryStack, i);
        if (dictBodyOf(s) == body) {
            opStackPush(s);
            opStackPushBool(1);
            return;
        }
    }
    opStackPushBool(0);
}

void undefOp()
{
    PSObject key;
    PSObject d;
    opStackPop(&key);
    opStackPopDict(&d);
    dictUndef(d, key);
}

void maxlengthOp()
{
    PSObject d;
    opStackPopDict(&d);
    opStackPushInt(std::int32_t(dictMaxLength(d)));
}

void currentdictOp()
{
    PSObject d;
    dictStackTop(&d);
    opStackPush(d);
}

void cleardictstackOp() { dictStackClear(); }

void internaldictOp()
{
    PSObject o;
    opStackPop(&o);
    // Both a wrong operand and an internal dictionary that has not been set end in invalidaccess.
    if (objectType(o) == kTypeInteger && objectInt(o) == kInternalDictPassword &&
        objectType(internalDict) == kTypeDictionary) {
        opStackPush(internalDictAnswer());
        return;
    }
    raiseInvalidAccess();
}

void dictMarkToDictOp()
{
    recentRangeReclaim();
    std::int32_t count = stackCountToMark(operandStack);
    // An odd count means a key without a value; it is rejected before anything is popped, so the
    // operands are still on the stack.
    if (count % 2)
        raiseRangeCheck();
    PSObject d;
    dictCreate(std::uint32_t(count / 2), &d);
    // Pairs are taken from the top down, so with a repeated key the leftmost pair is stored last
    // and wins: a 1 a 2 leaves a as 1. The mark is dropped after the loop.
    for (std::int32_t i = 0; i < count / 2; ++i) {
        PSObject value;
        PSObject key;
        opStackPop(&value);
        opStackPop(&key);
        dictPut(d, key, value);
    }
    opStackDrop();
    opStackPush(d);
}
