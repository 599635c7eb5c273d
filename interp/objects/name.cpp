// Names, the name table and the user name table.
#include "interp/objects/name.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"

// Interns texts so that each has one record in a chained hash table reached from the shared root.
// Lookups by string, C string or operand go through nameLookup, which calls nameInsert on a miss
// if creation is allowed; nameFromId finds a record from its 16-bit id alone. This word is matched
// against the generation kept in a record to tell whether its cached lookup still holds. Permanent
// names are marked as collector roots, and records found dead after marking are unlinked. A
// separate table per context maps small integers to name records.
std::uint32_t dictStackGeneration = 1;

namespace {

// The generation word is split in two: the low 22 bits count and the upper 10 hold the context
// number, which is why contexts stop at 1023.
constexpr std::uint32_t kGenerationCounterMask = 0x3fffff;
constexpr int kGenerationContextShift = 22;

struct PermanentBlock {        // 168 bytes
    PSObject names[kPermanentBlockNames];
    std::int32_t count;
    PermanentBlock* next;
};

PermanentBlock* permanentFirst = nullptr;

struct NameArrayHeader {       // the header of a name array record
    std::uint8_t type;
    std::uint8_t flags;
    std::uint16_t size;
    std::uint16_t count;
    std::uint16_t reserved;
};

ArenaOffset* bucketHeads()
{
    return reinterpret_cast<ArenaOffset*>(arenaAt<std::uint8_t>(vm.sharedRoot->nameBuckets) + 8);
}

std::uint32_t bucketCount() { return std::uint32_t(vm.sharedRoot->nameMask) + 1; }

const std::uint8_t* textOf(const NameRecord* n) { return arenaAt<std::uint8_t>(n->text); }

PSObject nameObject(NameRecord* n)
{
    PSObject o = ObjectTemplates[kTemplateExecutableName];
    o.value = arenaOff(n);
    return o;
}

// Calls f on every record, bucket by bucket. The next link is read after f returns, so f must not
// unlink or release the record it is given.
template <typename F>
void forEachName(F&& f)
{
    if (!vm.sharedRoot || !vm.sharedRoot->nameBuckets)
        return;
    ArenaOffset* heads = bucketHeads();
    for (std::uint32_t b = 0; b < bucketCount(); ++b)
        for (ArenaOffset o = heads[b]; o; o = arenaAt<NameRecord>(o)->next)
            f(arenaAt<NameRecord>(o));
}

} // namespace

// nameArrayAlloc zeroes the record, so every chain starts empty. The mask works as a modulus only
// for a power of two: 1024 buckets give mask 1023 and shift 10.
void nameTableCreate(std::uint32_t buckets)
{
    PSObject rec;
    VMSpace* previous = vm.currentSpace;
    vmSelectSpace(true);
    nameArrayAlloc(buckets, &rec);
    vm.currentSpace = previous;
    vmSelectSpace(previous && vmSpaceIsGlobal(previous));
    vm.sharedRoot->nameBuckets = rec.value;
    vm.sharedRoot->nameMask = std::uint16_t(buckets - 1);
    std::uint16_t shift = 0;
    while ((1u << shift) < buckets)
        ++shift;
    vm.sharedRoot->nameShift = shift;
}

void nameReset()
{
    while (permanentFirst) {
        PermanentBlock* b = permanentFirst;
        permanentFirst = b->next;
        memFree(b);
    }
    dictStackGeneration = 1;
}

// Multiplies by 31 and adds each byte, wrapping at 32 bits: "ab" gives 97 * 31 + 98 = 3105, which
// is bucket 33 of 1024. A single 'A' gives 8 * 65 + 1 = 521. With a changed formula, names in an
// existing table would be searched for in the wrong chain.
std::uint32_t nameHash(const std::uint8_t* b, std::uint32_t n)
{
    if (n == 0)
        return 0;
    if (n == 1)
        return 8u * b[0] + 1u;
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        h = h * 31u + b[i];
    return h;
}

// Walks one chain, comparing length before bytes; a hit comes back as an executable name object.
// On a miss the result is a new record or NullObject, according to create.
void nameLookup(const std::uint8_t* bytes, std::uint32_t length, PSObject* result, bool create)
{
    std::uint32_t bucket = nameHash(bytes, length) & vm.sharedRoot->nameMask;
    for (ArenaOffset o = bucketHeads()[bucket]; o; o = arenaAt<NameRecord>(o)->next) {
        NameRecord* n = arenaAt<NameRecord>(o);
        if (n->length == length && (length == 0 || std::memcmp(textOf(n), bytes, length) == 0)) {
            *result = nameObject(n);
            return;
        }
    }
    if (create)
        nameInsert(bytes, length, bucket, result);
    else
        *result = NullObject;
}

// Adds a record without looking for an equal one, so the caller must have searched this bucket
// first; otherwise one text could get two records and comparing by pointer would fail. More than
// 127 bytes raises limitcheck before anything is allocated.
void nameInsert(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t bucket, PSObject* result)
{
    if (length > kMaxNameLength)
        raiseLimitCheck();
    PSObject obj;
    vmAllocNameRecord(length, &obj);
    NameRecord* n = nameRecordOf(obj);
    if (length)
        std::memcpy(arenaAt<std::uint8_t>(n->text), bytes, length);
    // Collects the upper id parts already taken in this chain. With shift 10, ids 5 and 1029 in
    // bucket 5 set bits 0 and 1.
    std::uint64_t used = 0;
    ArenaOffset* head = &bucketHeads()[bucket];
    ArenaOffset after = 0;
    int shift = vm.sharedRoot->nameShift;
    for (ArenaOffset o = *head; o; o = arenaAt<NameRecord>(o)->next) {
        NameRecord* r = arenaAt<NameRecord>(o);
        std::uint32_t j = std::uint32_t(r->id) >> shift;
        if (j < 64)
            used |= std::uint64_t(1) << j;
        // Remembers the last record no longer than the new one, which keeps the chain sorted by
        // length: a length of 4 added to 2, 4, 7 goes between 4 and 7.
        if (r->length <= length)
            after = o;
    }
    std::uint32_t j = 0;
    while (j < 64 && (used & (std::uint64_t(1) << j)))
        ++j;
    // The low bits are the bucket, the rest the lowest free part: bucket 5 with parts 0 and 1
    // taken gives 5 + (2 << 10) = 2053. Since 2053 & 1023 is 5 again, nameFromId can find the
    // chain.
    std::uint32_t id = bucket + (j << shift);
    if (j >= 64 || id >= 0x10000) {
        // The highest j that still fits 16 bits; id & mask stays the bucket.
        id = std::uint16_t(bucket - bucketCount());
    }
    n->id = std::uint16_t(id);
    if (after) {
        n->next = arenaAt<NameRecord>(after)->next;
        arenaAt<NameRecord>(after)->next = arenaOff(n);
    } else {
        n->next = *head;
        *head = arenaOff(n);
    }
    *result = obj;
}

void nameFromString(const PSObject& string, PSObject* result)
{
    if (!objectReadable(string))
        raiseInvalidAccess();
    nameLookup(arenaAt<std::uint8_t>(string.value), objectLength(string), result, true);
    if (!objectExecutable(string))
        result->attr &= ~kAttrExecutable;
}

// Replaces *object only on success. An overlong text just returns false when create is off, but
// gets nameInsert's limitcheck when it is on.
bool nameFromStringTry(PSObject* object, bool create)
{
    if (!objectReadable(*object))
        raiseInvalidAccess();
    if (objectLength(*object) > kMaxNameLength && !create)
        return false;
    PSObject n;
    nameLookup(arenaAt<std::uint8_t>(object->value), objectLength(*object), &n, create);
    if (objectIsNull(n))
        return false;
    *object = n;
    return true;
}

bool nameExists(const char* text, PSObject* result)
{
    std::uint32_t n = std::uint32_t(std::strlen(text));
    if (n > kMaxNameLength) {
        *result = NullObject;
        return false;
    }
    nameLookup(reinterpret_cast<const std::uint8_t*>(text), n, result, false);
    return !objectIsNull(*result);
}

void nameFromCString(const char* text, PSObject* result)
{
    nameLookup(reinterpret_cast<const std::uint8_t*>(text), std::uint32_t(std::strlen(text)), result, true);
}

void nameFromCStringPermanent(const char* text, PSObject* result)
{
    nameFromCString(text, result);
    namePermanentAdd(*result);
}

// The low bits of an id are its bucket, so one chain is searched. The object returned is literal,
// and an id that no record has is a fatal error.
void nameFromId(std::uint16_t id, PSObject* result)
{
    std::uint32_t bucket = id & vm.sharedRoot->nameMask;
    for (ArenaOffset o = bucketHeads()[bucket]; o; o = arenaAt<NameRecord>(o)->next)
        if (arenaAt<NameRecord>(o)->id == id) {
            *result = nameObject(arenaAt<NameRecord>(o));
            result->attr &= ~kAttrExecutable;
            return;
        }
    CantHappenForExport(kFatalNameUnknownId);
}

void nameArrayAlloc(std::uint32_t n, PSObject* result)
{
    vmAllocRecord(kSubtypeNameArray, 4 * n + 8, result);
    auto* h = arenaAt<NameArrayHeader>(result->value);
    h->count = std::uint16_t(n);
    std::memset(reinterpret_cast<std::uint8_t*>(h) + 8, 0, 4 * n);
}

// The string shares the record's text instead of copying it, so it is made read-only: a write
// through it would alter the interned name and leave it in the wrong bucket.
void nameToString(const PSObject& name, PSObject* result)
{
    NameRecord* n = nameRecordOf(name);
    *result = ObjectTemplates[kTemplateLiteralString];
    objectSetAccess(*result, kAccessReadOnly);
    if (objectExecutable(name))
        result->attr |= kAttrExecutable;
    if (vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace))
        result->attr |= kAttrGlobal;
    else
        result->attr &= ~kAttrGlobal;
    objectSetSaveLevel(*result, 0);
    objectSetLength(*result, n->length);
    result->value = n->text;
}

void nameText(const PSObject& name, const std::uint8_t** bytes, std::uint32_t* length)
{
    NameRecord* n = nameRecordOf(name);
    *bytes = textOf(n);
    *length = n->length;
}

void popNameOrString(PSObject* result)
{
    PSObject o;
    opStackPop(&o);
    if (objectType(o) == kTypeName) {
        *result = o;
        return;
    }
    if (objectType(o) != kTypeString)
        raiseTypeCheck();
    if (objectLength(o) > kMaxNameLength)
        raiseLimitCheck();
    nameFromString(o, result);
}

// Generation 0 is never current, because the functions here that set dictStackGeneration keep its
// counter at 1 or more.
void nameCacheClear(NameRecord* n)
{
    n->cachedEntry = 0;
    n->cachedDict = 0;
    n->generation = 0;
}

void nameCacheReset(int mode)
{
    std::uint32_t context = dictStackGeneration >> kGenerationContextShift;
    forEachName([&](NameRecord* n) {
        switch (mode) {
        case 0:
            n->generation = 0;
            break;
        case 1:
            nameCacheClear(n);
            break;
        case 2:
            n->signature = 0;
            break;
        case 3:
            if ((n->generation >> kGenerationContextShift) == context)
                n->generation = 0;
            break;
        case 4:
            n->signature = 0xffffffffu;
            break;
        default:
            break;
        }
    });
}

// When the 22-bit counter is full it restarts at 1, and the current context's cached generations
// are cleared; otherwise an old cache entry could match a reused number and pass for valid. In
// context 2, 0xBFFFFF is followed by 0x800001.
void dictStackGenerationBump()
{
    if ((dictStackGeneration & kGenerationCounterMask) == kGenerationCounterMask) {
        nameCacheReset(3);
        dictStackGeneration = (dictStackGeneration & ~kGenerationCounterMask) | 1u;
        return;
    }
    ++dictStackGeneration;
}

void dictStackGenerationSetContext(std::uint32_t context)
{
    if (context >= 1024)
        CantHappenForExport(kFatalNameContext);
    dictStackGeneration = (context << kGenerationContextShift) | 1u;
}

void namePermanentAdd(const PSObject& name)
{
    PermanentBlock* last = permanentFirst;
    while (last && last->next)
        last = last->next;
    if (!last || last->count == kPermanentBlockNames) {
        auto* b = static_cast<PermanentBlock*>(memCallocOrReport(1, sizeof(PermanentBlock)));
        if (last)
            last->next = b;
        else
            permanentFirst = b;
        last = b;
    }
    last->names[last->count++] = name;
}

void namePermanentMark(void (*mark)(PSObject* object))
{
    for (PermanentBlock* b = permanentFirst; b; b = b->next)
        for (int i = 0; i < b->count; ++i)
            mark(&b->names[i]);
}

void nameTableSweep(int kind, bool (*dead)(NameRecord* record))
{
    if (kind != 2 || !vm.sharedRoot)
        return;
    ArenaOffset* heads = bucketHeads();
    for (std::uint32_t b = 0; b < bucketCount(); ++b) {
        ArenaOffset* link = &heads[b];
        while (*link) {
            NameRecord* n = arenaAt<NameRecord>(*link);
            // The link is the offset that leads to this record, either a bucket head or a next
            // field. After an unlink it stays put, because it already leads to the following
            // record, which may be dead too.
            if (dead(n))
                *link = n->next;
            else
                link = &n->next;
        }
    }
}

// Acts at stage 0 only. The sweep runs after marking, so being in the table does not keep a name
// alive; being on the permanent list does, through the root procedure.
void namePackageInit(int stage)
{
    if (stage != 0)
        return;
    if (!permanentFirst)
        permanentFirst = static_cast<PermanentBlock*>(memCallocOrReport(1, sizeof(PermanentBlock)));
    GCRootProcAddGlobal(
        [](void*, CollectorNode*) {
            namePermanentMark([](PSObject* name) { gcMarkPointer(gcCurrentNode(), name); });
        },
        nullptr);
    gcAfterMarkProcAdd(
        [](void*, CollectorNode* node) {
            nameTableSweep(int(node->phase), [](NameRecord* record) { return gcNameDead(record, gcCurrentNode()); });
        },
        nullptr);
}

// ---- User names ---------------------------------------------------------------------------

PSObject* userNameTableObject() { return vm.context ? &vm.context->traced : nullptr; }

NameRecord* userNameAt(const PSObject& table, std::uint32_t index)
{
    if (objectIsNull(table) || !table.value)
        return nullptr;
    auto* h = arenaAt<NameArrayHeader>(table.value);
    if (index >= h->count)
        return nullptr;
    return arenaAt<NameRecord>(reinterpret_cast<ArenaOffset*>(h + 1)[index]);
}

void userNameDefine(PSObject* table, std::uint32_t index, NameRecord* record, bool grow)
{
    std::uint32_t count = objectIsNull(*table) ? 0 : arenaAt<NameArrayHeader>(table->value)->count;
    if (index >= count) {
        if (!grow)
            raiseRangeCheck();
        if (index >= kUserNameMaxSlots)
            raiseLimitCheck();
        // Doubles the table, or takes twice the index if that is not enough, within 64 to 1024
        // slots: from 64 slots, index 300 gives 600 and index 600 gives 1024. The result always
        // exceeds the index.
        std::uint32_t n = 2 * count;
        if (n <= index)
            n = 2 * index;
        if (n < kUserNameMinSlots)
            n = kUserNameMinSlots;
        if (n > kUserNameMaxSlots)
            n = kUserNameMaxSlots;
        std::uint32_t bytes = 8 + 4 * n;
        NameArrayHeader* h;
        if (count == 0) {
            h = static_cast<NameArrayHeader*>(memAlloc(bytes));
            if (!h)
                raiseLimitCheck();
            std::memset(h, 0, bytes);
            h->type = kSubtypeNameArray;
            h->flags = (vm.globalSpace->flags & kSpaceColour) ? 0 : 0x08;
        } else {
            h = static_cast<NameArrayHeader*>(memRealloc(arenaPtr(table->value), bytes));
            if (!h)
                raiseLimitCheck();
            // Clears just the added slots: growing from 64 to 128 zeroes 256 bytes from offset 264
            // and keeps the old entries.
            std::memset(reinterpret_cast<std::uint8_t*>(h) + 8 + 4 * count, 0, 4 * (n - count));
        }
        h->size = std::uint16_t(bytes);
        h->count = std::uint16_t(n);
        *table = ObjectTemplates[kTemplateExtended];
        objectSetLength(*table, kSubtypeNameArray);
        objectSetSaveLevel(*table, vm.stampLevel);
        if (vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace))
            table->attr |= kAttrGlobal;
        else
            table->attr &= ~kAttrGlobal;
        table->value = arenaOff(h);
    }
    auto* slots = reinterpret_cast<ArenaOffset*>(arenaAt<NameArrayHeader>(table->value) + 1);
    // Defining a slot again with the same record is accepted; a different name is an
    // invalidaccess.
    if (slots[index] && slots[index] != arenaOff(record)) {
        raiseInvalidAccess();
    }
    slots[index] = arenaOff(record);
}

void userNameTableReset()
{
    PSObject* t = userNameTableObject();
    if (!t)
        return;
    if (!objectIsNull(*t) && t->value)
        memFree(arenaPtr(t->value));
    *t = NullObject;
}

void cvnOp()
{
    PSObject s;
    opStackPopString(&s);
    if (objectLength(s) > kMaxNameLength)
        raiseLimitCheck();
    PSObject n;
    nameFromString(s, &n);
    opStackPush(n);
}

// The name is on top of the stack with the index below it. An index outside 0 to 65535 is a
// rangecheck here, while 1024 to 65535 gets its limitcheck from userNameDefine.
void defineusernameOp()
{
    PSObject name;
    popNameOrString(&name);
    std::int32_t index = opStackPopInt();
    if (index < 0 || index > 65535)
        raiseRangeCheck();
    PSObject* table = userNameTableObject();
    if (!table)
        raiseLimitCheck();
    userNameDefine(table, std::uint32_t(index), nameRecordOf(name), true);
}

// Copies the installed hooks and replaces one, so the others stay in force.
void nameObjectHooksInstall()
{
    ObjectHooks h = objectHooks();
    h.nameText = nameText;
    objectHooksSet(h);
}
