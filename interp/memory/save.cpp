// Save and restore.
#include "interp/memory/save.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"

namespace {

// Heap entry with the variable's old bytes right behind it. The list runs newest first, so levels
// do not rise along it and walks can stop early.
struct ChangeLogEntry {
    ChangeLogEntry* next;
    void* variable;
    std::uint32_t size;
    ChangeRestoreProc proc;
    int level;
    // the old bytes follow
    std::uint8_t* old() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

// Bit n of the mask asks for phase n.
struct RestoreNotifyNode {
    RestoreNotifyNode* next;
    std::uint16_t mask;
    RestoreNotifyProc proc;
};

struct TypedRecordNode {     // 12 bytes, in VM
    ArenaOffset next;
    std::uint32_t attr;
    ArenaOffset record;
};

// A zero mask means that records of this type are not tracked by typedRecordListAdd.
struct TypeEntry {
    std::uint16_t mask;
    RecordHook hook;
};

ChangeLogEntry* changeLog = nullptr;
RestoreNotifyNode* notifyList = nullptr;
TypeEntry typeTable[kRecordTypeCount] = {};

std::uint8_t* bytesAt(ArenaOffset o) { return arenaAt<std::uint8_t>(o); }

// Gives -1 for a type beyond the table, which callers treat as having no hook.
int typeIndex(std::uint32_t attr)
{
    PSObject o{attr, 0};
    int t = objectFullType(o);
    return t < kRecordTypeCount ? t : -1;
}

void callHook(std::uint32_t attr, ArenaOffset record, int phase)
{
    int t = typeIndex(attr);
    if (t >= 0 && typeTable[t].hook && (typeTable[t].mask & (1u << phase)))
        typeTable[t].hook(attr, record, phase);
}

// Bytes 2 and 3 of a record hold its size, the 4-byte header included.
std::uint16_t recordSize(ArenaOffset record)
{
    std::uint16_t size;
    std::memcpy(&size, bytesAt(record) + 2, 2);
    return size;
}

// The high half of byte 1 is the save level: 0x38 means level 3. The low half holds other flags,
// among them the colour bit 0x08.
int recordLevel(ArenaOffset record) { return bytesAt(record)[1] >> 4; }

// Null is an ordinary answer: level 0 has no record, so writes made there are not saved for
// undoing.
SaveLevelRecord* levelRecordOf(VMSpace* space, int level)
{
    if (!vm.context)
        return nullptr;
    ArenaOffset head = vmSpaceIsGlobal(space) ? vm.context->globalSaves : vm.context->localSaves;
    for (ArenaOffset o = head; o; o = arenaAt<SaveLevelRecord>(o)->next)
        if (arenaAt<SaveLevelRecord>(o)->level == level)
            return arenaAt<SaveLevelRecord>(o);
    return nullptr;
}

// Records a slot's old contents on the element list of level e of space.
void elementSave(VMSpace* space, int e, PSObject* slot)
{
    SaveLevelRecord* rec = levelRecordOf(space, e);
    if (!rec)
        return;
    ArenaOffset p = vmAllocForSave(space, sizeof(ElementSaveRecord));
    auto* es = arenaAt<ElementSaveRecord>(p);
    // The whole attr is kept, and with it the slot's earlier save level, which putBack needs to
    // bring back.
    es->slot = arenaOff(slot);
    es->attr = slot->attr;
    es->value = slot->value;
    es->next = rec->elements;
    rec->elements = p;
}

// Abandons the range that a stored object points into, unless the
// receiving storage lies in the same range.
void storeRangeCheck(const PSObject& stored, bool receiverRecent, ArenaOffset receiver, bool receiverGlobal)
{
    // Objects that are not marked recent, or that point outside the current range, leave the range
    // as it is.
    if (!(stored.attr & kAttrRecent))
        return;
    VMSpace* space = vmSpaceOf(stored);
    RecentAllocRange* r = vmRangeOf(space);
    if (stored.value < r->begin || stored.value >= r->end)
        return;
    if (receiverRecent && receiverGlobal == objectGlobal(stored) && receiver >= r->begin && receiver < r->end)
        return;
    vmRangeAbandon(r);
}

// True for objects whose value refers to VM storage that a restore or a collection might free.
// Null values and marks do not count.
bool isComposite(const PSObject& o)
{
    switch (objectType(o)) {
    case kTypeName: // names live in global VM
        return false;
    case kTypeString:
    case kTypeFile:
    case kTypeDictionary:
    case kTypeArray:
    case kTypePackedArray:
    case kTypeExtended:
        return o.value != 0 && !(objectType(o) == kTypeExtended && objectFullType(o) == kSubtypeMark);
    default:
        return false;
    }
}

// Put back the three lists of one level record into space.
void putBack(VMSpace* space, SaveLevelRecord* rec)
{
    // Saved bytes carry the colour of the time they were saved, so each of the three loops
    // replaces it with one derived from the space's present flag.
    std::uint32_t colourByte = (space->flags & kSpaceColour) ? 0 : 0x40;
    for (ArenaOffset o = rec->headers; o; o = arenaAt<HeaderSaveRecord>(o)->next) {
        auto* hs = arenaAt<HeaderSaveRecord>(o);
        auto* body = arenaAt<DictBody>(hs->header);
        // Byte 20 of the saved words is flagsA as it stood when the header was saved.
        std::uint8_t savedA = reinterpret_cast<std::uint8_t*>(hs->words)[20];
        // The hook runs while the newer header is still in place, and just for a dictionary that
        // gained the flag since the header was saved.
        if ((body->flagsA & kDictHookConsulted) && !(savedA & kDictHookConsulted))
            callHook(ObjectTemplates[kTemplateDictionary].attr, hs->header, kPhaseRestore);
        // A different start means the entries have moved, so name caches may point at entries that
        // the old header no longer covers.
        if (body->begin != hs->words[1])
            dictNameCachesClear(body);
        std::memcpy(body, hs->words, 24);
        body->flagsA = std::uint8_t((body->flagsA & ~0x40) | colourByte);
    }
    for (ArenaOffset o = rec->elements; o; o = arenaAt<ElementSaveRecord>(o)->next) {
        auto* es = arenaAt<ElementSaveRecord>(o);
        auto* slot = arenaAt<PSObject>(es->slot);
        // If the name in the slot caches this very slot as its entry, the cache has to go before
        // the slot gets its old contents back.
        if (objectType(*slot) == kTypeName) {
            NameRecord* n = nameRecordOf(*slot);
            if (n && n->cachedEntry == es->slot)
                nameCacheClear(n);
        } else if (objectType(*slot) == kTypeDictionary && objectGlobal(*slot) && objectLength(*slot) == 0 &&
                   slot->value && vm.context) {
            // Checks whether the slot is the dictionary's own place in the global root array.
            // Slots are 8 bytes, so index 3 lies 24 bytes past the array's start.
            auto* body = arenaAt<DictBody>(slot->value);
            const PSObject& root = vm.context->globalRoot;
            if (body->index && root.value && es->slot == root.value + 8u * body->index)
                dictNameCachesClear(body);
        }
        // The saved attr also returns the older save level, so that a later write at the outer
        // level again knows whether this slot needs saving.
        slot->attr = (es->attr & ~kAttrColour) | vmSlotColour(space);
        slot->value = es->value;
    }
    // The copy is a full image of the record, header included: its first byte gives the type and
    // bytes 2 and 3 the size. The overwrite hook sees the newer contents before they are replaced.
    for (ArenaOffset o = rec->records; o; o = arenaAt<RecordSaveRecord>(o)->next) {
        auto* rs = arenaAt<RecordSaveRecord>(o);
        std::uint8_t* copy = reinterpret_cast<std::uint8_t*>(rs + 1);
        PSObject attrSource{ObjectTemplates[kTemplateExtended].attr | copy[0], 0};
        int t = copy[0] < kRecordTypeCount ? copy[0] : -1;
        if (t >= 0 && (typeTable[t].mask & (1u << kPhaseOverwrite)) && typeTable[t].hook)
            typeTable[t].hook(attrSource.attr, rs->record, kPhaseOverwrite);
        std::uint16_t size;
        std::memcpy(&size, copy + 2, 2);
        std::memcpy(bytesAt(rs->record), copy, size);
        std::uint8_t* r = bytesAt(rs->record);
        r[1] = std::uint8_t((r[1] & ~0x08) | ((space->flags & kSpaceColour) ? 0 : 0x08));
    }
}

void reportPending(std::int32_t code)
{
    if (vmHooks().pendingError)
        vmHooks().pendingError(code);
}

} // namespace

// Such an object must not be stored in global VM, which outlives the local storage it points to.
bool localComposite(const PSObject& o) { return isComposite(o) && !objectGlobal(o); }

namespace {

// The level the innermost running procedure frame began at; -1 outside
// frames.
int frameFloor = -1;

} // namespace

// Throws the logged values away without putting them back into their variables.
void saveReset()
{
    frameFloor = -1;
    while (changeLog) {
        ChangeLogEntry* e = changeLog;
        changeLog = e->next;
        memFree(e);
    }
    while (notifyList) {
        RestoreNotifyNode* n = notifyList;
        notifyList = n->next;
        memFree(n);
    }
    for (auto& t : typeTable)
        t = TypeEntry{};
}

// The value is the level that was current before the save, which is the level a restore returns
// to.
int saveObjectLevel(const PSObject& save) { return std::int32_t(save.value); }

// ---- Save-tracked writes ------------------------------------------------------------

void arrayPutChecked(std::uint32_t arrayAttr, ArenaOffset arrayValue, std::uint32_t index, PSObject object)
{
    PSObject array{arrayAttr, arrayValue};
    if (!objectWritable(array))
        raiseInvalidAccess();
    // The index is not compared with the array's length here; callers must pass one that is in
    // range.
    auto* slot = arenaAt<PSObject>(arrayValue) + index;
    storeRangeCheck(object, (arrayAttr & kAttrRecent) != 0, arrayValue, objectGlobal(array));
    if (objectGlobal(array) && localComposite(object))
        raiseInvalidAccessAlways();
    VMSpace* space = vmSpaceOf(array);
    int e = vmSpaceLevel(space);
    // The first write to a slot at each level saves its old contents. At level 2 a slot stamped 1
    // is saved and restamped 2, and further writes at level 2 skip this step.
    if (objectSaveLevel(*slot) != e)
        elementSave(space, e, slot);
    // The incoming object brings the colour and level of wherever it came from; the slot needs its
    // own.
    object.attr = (object.attr & ~(kAttrColour | kAttrSaveLevelMask)) | vmSlotColour(space);
    objectSetSaveLevel(object, e);
    *slot = object;
}

void arrayCopyChecked(const PSObject& source, const PSObject& destination)
{
    if (!objectReadable(source) || !objectWritable(destination))
        raiseInvalidAccess();
    // Copying an array onto itself changes nothing, so no slot is saved for it.
    if (source.value == destination.value && objectGlobal(source) == objectGlobal(destination))
        return;
    std::uint32_t n = objectLength(source) < objectLength(destination) ? objectLength(source)
                                                                        : objectLength(destination);
    const auto* from = arenaAt<PSObject>(source.value);
    // The two may overlap, so the copy runs away from the part still to be read. With the source
    // at 800 and the destination at 808, copying upwards would overwrite element 1 before it was
    // read.
    if (destination.value < source.value) {
        for (std::uint32_t i = 0; i < n; ++i)
            arrayPutChecked(destination.attr | kAttrAccessWrite, destination.value, i, from[i]);
    } else {
        for (std::uint32_t i = n; i-- > 0;)
            arrayPutChecked(destination.attr | kAttrAccessWrite, destination.value, i, from[i]);
    }
}

namespace {

// Follows the first-write rule of arrayPutChecked for one half of a dictionary entry.
void entrySlotStore(DictBody* body, VMSpace* space, int e, PSObject* slot, PSObject object)
{
    if (objectSaveLevel(*slot) != e)
        elementSave(space, e, slot);
    object.attr &= ~kAttrSaveLevelMask;
    objectSetSaveLevel(object, e);
    (void)body;
    *slot = object;
}

} // namespace

void dictEntryStore(DictBody* body, PSObject* entry, const PSObject& key, const PSObject& value)
{
    bool global = (body->flagsA & kDictGlobal) != 0;
    if (global) {
        if (localComposite(key))
            raiseInvalidAccessAlways();
        // A table-indexed dictionary names a root array slot and not local storage, so a global
        // dictionary that has an index of its own may hold it.
        bool indexedException = objectType(value) == kTypeDictionary && objectLength(value) != 0 && body->index;
        if (localComposite(value) && !indexedException)
            raiseInvalidAccessAlways();
    }
    VMSpace* space = vmSpaceOfGlobal(global);
    int e = vmSpaceLevel(space);
    // Key and value are separate slots with separate levels, so each is saved on its own. Both
    // refusals come before this, so a refused store leaves the entry untouched.
    entrySlotStore(body, space, e, &entry[0], key);
    entrySlotStore(body, space, e, &entry[1], value);
}

// Leaves the key slot alone, so replacing a value at a new level saves one slot instead of two.
void dictValueStore(DictBody* body, PSObject* entry, const PSObject& value)
{
    bool global = (body->flagsA & kDictGlobal) != 0;
    if (global && localComposite(value))
        raiseInvalidAccessAlways();
    VMSpace* space = vmSpaceOfGlobal(global);
    entrySlotStore(body, space, vmSpaceLevel(space), &entry[1], value);
}

void saveRecordComposite(std::uint32_t dictAttr, DictBody* body, const std::uint32_t newWords[6])
{
    bool global = (body->flagsA & kDictGlobal) != 0;
    VMSpace* space = vmSpaceOfGlobal(global);
    int e = vmSpaceLevel(space);
    // The header's level sits in bits 3 to 6 of flagsB: level 2 is 0x10 under the mask 0x78.
    int level = (body->flagsB >> 3) & 0x0f;
    if (level != e) {
        SaveLevelRecord* rec = levelRecordOf(space, e);
        if (rec) {
            ArenaOffset p = vmAllocForSave(space, sizeof(HeaderSaveRecord));
            auto* hs = arenaAt<HeaderSaveRecord>(p);
            hs->header = arenaOff(body);
            // The old level is among these 24 bytes, so putBack returns it together with the rest.
            std::memcpy(hs->words, body, 24);
            hs->dictAttr = dictAttr;
            hs->saved = p + 8;
            hs->next = rec->headers;
            rec->headers = p;
        }
    }
    std::memcpy(body, newWords, 24);
    // The stamp must follow the copy, because the new words bring level bits of their own.
    body->flagsB = std::uint8_t((body->flagsB & ~0x78) | (e << 3));
}

void vmRecordUpdate(std::uint32_t attr, ArenaOffset record, const void* contents)
{
    PSObject o{attr, record};
    if (!objectWritable(o))
        raiseInvalidAccess();
    VMSpace* space = vmSpaceOf(o);
    int e = vmSpaceLevel(space);
    std::uint16_t size = recordSize(record);
    // At an equal level no further copy is made and the present contents are lost for good, so the
    // hook hears of it. Otherwise the saved copy still holds them, and the hook runs when putBack
    // overwrites the record.
    if (recordLevel(record) == e) {
        callHook(attr, record, kPhaseOverwrite);
    } else if (SaveLevelRecord* rec = levelRecordOf(space, e)) {
        // The 8 bytes are the two offsets in front of the copied record.
        ArenaOffset p = vmAllocForSave(space, 8u + size);
        auto* rs = arenaAt<RecordSaveRecord>(p);
        rs->record = record;
        std::memcpy(rs + 1, bytesAt(record), size);
        rs->next = rec->records;
        rec->records = p;
    }
    // The contents exclude the 4-byte header, which stays in place so that type, size and flags
    // survive. The move allows the contents to overlap the record.
    if (size > 4)
        std::memmove(bytesAt(record) + 4, contents, size - 4u);
    std::uint8_t* r = bytesAt(record);
    r[1] = std::uint8_t((r[1] & 0x0f) | (e << 4));
}

void vmRecordCopy(const PSObject& source, const PSObject& destination)
{
    if (objectFullType(source) != objectFullType(destination))
        raiseTypeCheck();
    if (!objectReadable(source) || !objectWritable(destination))
        raiseInvalidAccess();
    if (source.value == destination.value)
        return;
    // Skips the source's header, since the update expects contents alone. The hook after it sees
    // the new bytes in place.
    vmRecordUpdate(destination.attr, destination.value, bytesAt(source.value) + 4);
    callHook(destination.attr, destination.value, kPhaseCopiedInto);
}

void saveLevelChangeLog(void* variable, const void* value, std::uint32_t size, ChangeRestoreProc proc)
{
    // At level 0 there is no save to return to, so the value is simply written.
    if (vm.localLevel != 0) {
        bool logged = false;
        // Entries of the current level are at the front of the log, so the search ends at the
        // first older one.
        for (ChangeLogEntry* e = changeLog; e && e->level >= vm.localLevel; e = e->next)
            if (e->variable == variable && e->level == vm.localLevel) {
                logged = true;
                break;
            }
        if (!logged) {
            // This may raise VMerror, and it comes before the write, so the variable then keeps
            // its old value.
            auto* e = static_cast<ChangeLogEntry*>(memAllocOrVMError(std::uint32_t(sizeof(ChangeLogEntry)) + size));
            e->variable = variable;
            e->size = size;
            e->proc = proc;
            e->level = vm.localLevel;
            std::memcpy(e->old(), variable, size);
            e->next = changeLog;
            changeLog = e;
        }
    }
    std::memmove(variable, value, size);
}

// Entries are arena heap blocks, so one offset stands for the whole chain. While detached, it is
// out of reach of vmRestore and saveReset.
ArenaOffset changeLogDetach()
{
    ArenaOffset head = arenaOff(changeLog);
    changeLog = nullptr;
    return head;
}

void changeLogAttach(ArenaOffset head) { changeLog = arenaAt<ChangeLogEntry>(head); }

// ---- Registration -------------------------------------------------------------------------

void vmRecordTypeRegister(int type, RecordHook hook, std::uint16_t mask)
{
    // The type indexes the table directly. Registering a type again replaces its entry.
    if (type < 0 || type >= kRecordTypeCount)
        CantHappenForExport(kFatalSaveLevels);
    typeTable[type] = TypeEntry{mask, hook};
}

void restoreNotifyRegister(RestoreNotifyProc proc, std::uint16_t mask)
{
    auto* n = static_cast<RestoreNotifyNode*>(memAllocOrReport(sizeof(RestoreNotifyNode)));
    n->proc = proc;
    n->mask = mask;
    // New procedures go to the front, so the latest registered is called first. The list has no
    // check for duplicates.
    n->next = notifyList;
    notifyList = n;
}

void typedRecordListAdd(const PSObject& object, ArenaOffset record)
{
    // Types that nobody registered with a mask are left out, as no hook would want their notices.
    int t = typeIndex(object.attr);
    if (t < 0 || typeTable[t].mask == 0)
        return;
    VMSpace* space = vmSpaceOf(object);
    ArenaOffset* head = objectGlobal(object) ? (vm.sharedRoot ? &vm.sharedRoot->typedRecords : nullptr)
                                             : (vm.context ? &vm.context->typedRecords : nullptr);
    if (!head)
        return;
    ArenaOffset p = vmAllocForSave(space, sizeof(TypedRecordNode));
    auto* node = arenaAt<TypedRecordNode>(p);
    node->attr = object.attr;
    node->record = record;
    // Adding at the front keeps the newest records first, which lets the restore pass in
    // restoreNotify stop early.
    node->next = *head;
    *head = p;
}

void vmForEachRootOfType(int type, void (*proc)(const PSObject& object, void* data1, void* data2), void* data1,
                         void* data2)
{
    ArenaOffset heads[2] = {vm.sharedRoot ? vm.sharedRoot->typedRecords : 0,
                            vm.context ? vm.context->typedRecords : 0};
    // Global records are visited before local ones.
    for (ArenaOffset head : heads)
        for (ArenaOffset o = head; o; o = arenaAt<TypedRecordNode>(o)->next) {
            auto* node = arenaAt<TypedRecordNode>(o);
            PSObject obj{node->attr, node->record};
            // Compares the basic type, so extended objects of all subtypes match the one extended
            // type.
            if (objectType(obj) == type)
                proc(obj, data1, data2);
        }
    if (vmHooks().collectGlobal)
        vmHooks().collectGlobal();
}

// ---- Notification ---------------------------------------------------------------------------

void restoreNotify(void* owner, int phase, std::int32_t data)
{
    // The data is a level for save and restore phases, and the arena offset of a collector node
    // for the two died phases.
    RestoreNotice notice{phase, 0, data};
    if (phase == kPhaseGroupEnds)
        notice.level = -1;
    if (phase == kPhaseLocalDied || phase == kPhaseGlobalDied)
        notice.collection = ArenaOffset(data);
    for (RestoreNotifyNode* n = notifyList; n; n = n->next) {
        if (!(n->mask & (1u << phase)))
            continue;
        // Each procedure has its own error frame, so one that raises cannot keep the others from
        // being told; the error is reported as pending.
        ErrorFrame frame;
        if (frame.protect([&] { n->proc(phase, &notice); }))
            reportPending(frame.code());
    }
    // Later phases concern the registered procedures alone, and no record list is walked for them.
    if (phase > kPhaseSurvivedFull || !owner)
        return;
    // Both the VM context and the shared root keep the list at byte 20.
    auto* head = reinterpret_cast<ArenaOffset*>(static_cast<std::uint8_t*>(owner) + 20);
    // Holding the address of the link lets a node be taken out without remembering the one before
    // it.
    ArenaOffset* link = head;
    while (*link) {
        auto* node = arenaAt<TypedRecordNode>(*link);
        bool remove = false;
        int hookPhase = phase;
        if (phase == kPhaseRestore) {
            int type = objectType(PSObject{node->attr, 0});
            // A file node keeps its save level in byte 10.
            int level = type == kTypeDictionary ? ((arenaAt<DictBody>(node->record)->flagsB >> 3) & 0x0f)
                        : type == kTypeFile     ? bytesAt(node->record)[10]
                                                : recordLevel(node->record);
            // Newest first means that the first record old enough to stay ends the walk. This
            // holds because vmRestore calls putBack beforehand, which returns records rewritten
            // since the save to their older levels.
            if (level <= data)
                break;
            remove = true;
        } else if (phase == kPhaseGroupEnds) {
            remove = true;
        } else if (phase == kPhaseLocalDied || phase == kPhaseGlobalDied) {
            // After a collection's marking: unreached records go, the rest
            // keep their node alive.
            auto* collector = arenaAt<CollectorNode>(ArenaOffset(data));
            if (collector && gcStorageDead(PSObject{node->attr, node->record}, collector)) {
                remove = true;
            } else if (collector) {
                // Nodes lie in VM themselves, so the node of a surviving record is marked as well
                // or the collection could free it.
                gcMarkRangeIn(collector, *link, sizeof(TypedRecordNode));
                // The hook of a survivor is told which kind of collection it lived through instead
                // of the died phase.
                hookPhase = collector->phase == kGCPhaseLocal ? kPhaseSurvivedLocal : kPhaseSurvivedFull;
            }
        }
        // The hook runs while the node is still linked, also for a record about to go. An error in
        // it does not stop the unlinking.
        ErrorFrame frame;
        if (frame.protect([&] { callHook(node->attr, node->record, hookPhase); }))
            reportPending(frame.code());
        if (remove)
            *link = node->next;
        else
            link = &node->next;
    }
}

// ---- save and restore -----------------------------------------------------------------------

void vmSave()
{
    // The limit, the check hook and both allocations come before the level changes, so an error in
    // any of them leaves the old level in force.
    int level = vm.localLevel + 1;
    if (level > kMaxSaveLevel)
        raiseLimitCheck();
    if (vmHooks().saveCheck)
        vmHooks().saveCheck();
    VMSpace* local = vm.localSpace;
    // The mark is taken before the record is allocated, so the restore that returns to it gives up
    // the record too.
    ArenaOffset mark = local->allocPtr;
    ArenaOffset recOff = vmAllocIn(local, sizeof(SaveLevelRecord), 4);
    vmRangeAbandonIfInside(local, recOff, sizeof(SaveLevelRecord));
    ArenaOffset globalOff = 0;
    // Global VM has one save level at most, made by a job server's outermost save. Deeper saves
    // leave it at 1, so global changes are undone just by a restore to level 0.
    if (level == 1 && (vm.context->flags & kVMContextJobServer)) {
        globalOff = vmAllocIn(vm.globalSpace, sizeof(SaveLevelRecord), 4);
        vmRangeAbandonIfInside(vm.globalSpace, globalOff, sizeof(SaveLevelRecord));
    }
    vm.localLevel = level;
    vm.context->localLevel = std::uint8_t(level);
    auto* rec = arenaAt<SaveLevelRecord>(recOff);
    *rec = SaveLevelRecord{vm.context->localSaves, mark, 0, 0, 0, std::uint8_t(level), 0, 0};
    vm.context->localSaves = recOff;
    if (globalOff) {
        auto* g = arenaAt<SaveLevelRecord>(globalOff);
        *g = SaveLevelRecord{vm.context->globalSaves, 0, 0, 0, 0, 1, 0, 0};
        vm.context->globalSaves = globalOff;
        vm.globalLevel = 1;
        vm.context->globalLevel = 1;
        // Global storage is never freed by a restore, only by the
        // collector: the global segments keep level 0, so that every one
        // of them is swept and trimmed alike, and the count taken here
        // tells the restore whether the job left anything to collect.
        vm.context->globalTakenAtSave = vm.globalTaken;
    }
    vmSelectSpace(vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace));
    // vmSurvivesRestore compares this number with the target level to tell segments a restore
    // leaves alone from those it cuts.
    vmSegmentAt(local->currentSegment)->saveLevel = std::uint8_t(level);
    vmSegmentWalksForget(local);
    vmSegmentRestrictHoles(local, mark);
    if (vmHooks().saveCallback)
        vmHooks().saveCallback(+1, 0, mark, recOff);
    // Comes last, so that the procedures find the new level fully set up.
    restoreNotify(vm.context, kPhaseSave, level);
}

void vmRestore(int L)
{
    VMSpace* local = vm.localSpace;
    VMContext* ctx = vm.context;
    int oldLevel = vm.localLevel;
    restoreNotify(ctx, kPhaseRestoreBegins, L);
    bool crossedFull = false;
    // Undoes one level per turn, innermost first. Going from 3 to 1 takes two turns, with g equal
    // to 2 and then 1, and values saved by the outer level overwrite those of the inner one.
    while (ctx->localSaves) {
        auto* rec = arenaAt<SaveLevelRecord>(ctx->localSaves);
        if (rec->level == L)
            break;
        // The levels in the list must run down one by one to L; having passed it means the list is
        // damaged.
        if (rec->level < L)
            CantHappenForExport(kFatalSaveLevels);
        putBack(local, rec);
        int g = rec->level - 1;
        // The bytes are put back before the procedure is called, so it sees the restored value.
        while (changeLog && changeLog->level > g) {
            ChangeLogEntry* e = changeLog;
            changeLog = e->next;
            std::memcpy(e->variable, e->old(), e->size);
            if (e->proc)
                e->proc(e->variable, e->size);
            memFree(e);
        }
        // The records of this level have to leave the typed list now, while their storage is still
        // intact, before the segment is cut back below.
        restoreNotify(ctx, kPhaseRestore, g);
        ctx->localSaves = rec->next;
        ArenaOffset mark = rec->saveMark;
        if (rec->flags & kSaveLevelGlobalCollected)
            crossedFull = true;
        VMSpaceAccount* acc = vmAccount(local);
        VMSegment* markSeg = vmSegmentFind(local, mark);
        // The allocation count shrinks by what is given back in the current segment: with the
        // pointer at 5000, the mark at 3000 and a count of 2500 it becomes 500. If the mark is in
        // another segment nothing is subtracted, and the count stops at 0.
        std::uint32_t freed = 0;
        if (markSeg && arenaOff(markSeg) == local->currentSegment && local->allocPtr > mark)
            freed = local->allocPtr - mark;
        acc->sinceCollection = acc->sinceCollection > freed ? acc->sinceCollection - freed : 0;
        vm.localLevel = g;
        ctx->localLevel = std::uint8_t(g);
        // The last step of the turn, since the level record itself lies past the mark; its fields
        // were read before this.
        vmSegmentMakeCurrent(local, mark, g);
    }
    // The hole limits of the undone saves are dropped, then those of the innermost remaining save
    // are applied again.
    vmSegmentResetHoles(vmSegmentAt(local->currentSegment));
    if (ctx->localSaves)
        vmSegmentRestrictHoles(local, arenaAt<SaveLevelRecord>(ctx->localSaves)->saveMark);
    // A full collection ran inside one of the undone levels, so the local records are told once,
    // after the loop.
    if (crossedFull)
        restoreNotify(ctx, kPhaseSurvivedFull, 0);
    if (L == 0 && ctx->globalSaves) {
        auto* g = arenaAt<SaveLevelRecord>(ctx->globalSaves);
        // vmSave makes a single global record, of level 1, so any other shape is fatal.
        if (g->level != 1 || g->next)
            CantHappenForExport(kFatalSaveGlobal);
        putBack(vm.globalSpace, g);
        ctx->globalSaves = 0;
        if (g->flags & kSaveLevelGlobalCollected)
            restoreNotify(vm.sharedRoot, kPhaseSurvivedFull, 0);
        // What the job allocated in global VM is reached now only through
        // what the restore undid (or not at all): the collector gives it
        // back before the next job.
        if (vm.globalTaken != ctx->globalTakenAtSave)
            vmCollectRequest(vm.globalSpace);
    }
    // Gives the change in level: a restore from 3 to 1 passes -2, where vmSave passes +1.
    if (vmHooks().saveCallback)
        vmHooks().saveCallback(L - oldLevel, 0, 0, 0);
    vm.localLevel = L;
    ctx->localLevel = std::uint8_t(L);
    if (L == 0) {
        vm.globalLevel = 0;
        ctx->globalLevel = 0;
    }
    vmSelectSpace(vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace));
    restoreNotify(ctx, kPhaseRestoreEnds, L);
}

void saveOp()
{
    PSObject save = ObjectTemplates[kTemplateSave];
    // Taken before vmSave raises the level. A save at level 1 gives an object with value 1 that is
    // stamped with level 2.
    save.value = std::uint32_t(vm.localLevel);
    vmSave();
    objectSetSaveLevel(save, vm.localLevel);
    opStackPush(save);
}

// The caller keeps the result and hands it to vmFrameSavesEnd, so that nested frames restore each
// other's floor.
int vmFrameSavesBegin()
{
    int previous = frameFloor;
    frameFloor = vm.localLevel;
    return previous;
}

void vmFrameSavesEnd(int previous)
{
    // Marks the saves that the frame opened and did not undo: with a floor of 1 and a level of 3,
    // the records of levels 2 and 3.
    for (int level = frameFloor + 1; level <= vm.localLevel; ++level)
        if (SaveLevelRecord* rec = levelRecordOf(vm.localSpace, level))
            rec->flags |= kSaveLevelFrameLeft;
    frameFloor = previous;
}

// Counts the marked saves at or below the given level.
int vmFrameSavesLeft(int level)
{
    if (!vm.context || !vm.localSpace)
        return 0;
    int left = 0;
    for (ArenaOffset o = vm.context->localSaves; o; o = arenaAt<SaveLevelRecord>(o)->next) {
        const auto* rec = arenaAt<SaveLevelRecord>(o);
        if (rec->level <= level && (rec->flags & kSaveLevelFrameLeft))
            ++left;
    }
    return left;
}

void restoreOp()
{
    PSObject save;
    opStackPop(&save);
    if (objectFullType(save) != kSubtypeSave)
        raiseTypeCheck();
    int level = saveObjectLevel(save);
    // A save object of a level that no longer exists cannot be restored.
    if (level < 0 || level > vm.localLevel)
        raiseErrorIndex(kErrNameInvalidRestore);
    // Nor one made outside the running procedure frame, nor one a frame's
    // procedure left open: the interpreter's own states lie between.
    if (level < frameFloor)
        raiseErrorIndex(kErrNameInvalidRestore);
    // The save that made the object opened level + 1, so that is the record to look at.
    if (SaveLevelRecord* rec = levelRecordOf(vm.localSpace, level + 1); rec && (rec->flags & kSaveLevelFrameLeft))
        raiseErrorIndex(kErrNameInvalidRestore);
    // All refusals come before vmRestore, which changes state from its first steps on.
    if (restoreCheckStacks(level))
        raiseErrorIndex(kErrNameInvalidRestore);
    vmRestore(level);
}

// ---- Survival -----------------------------------------------------------------------------

bool vmSurvivesRestore(ArenaOffset p, int level, SaveLevelRecord** above)
{
    if (above)
        *above = nullptr;
    if (!p || !vm.localSpace)
        return true;
    VMSegment* seg = vmSegmentFind(vm.localSpace, p);
    // Storage outside local VM is not touched by a restore, nor is a segment whose save level is
    // no higher than the target.
    if (!seg || level >= seg->saveLevel)
        return true;
    SaveLevelRecord* rec = levelRecordOf(vm.localSpace, level + 1);
    if (above)
        *above = rec;
    if (!rec)
        return true;
    // Within the segment holding the mark, what lies below it stays: with a mark of 3000, 2800
    // survives and 3200 does not. Any other segment that gets this far was taken after the save
    // and goes.
    return vmSegmentFind(vm.localSpace, rec->saveMark) == seg && p < rec->saveMark;
}

// Returns 1 when the object's storage is going away and the holder must drop the reference, else
// 0. It may lower the save level stamped in the object.
int compositeVisit(PSObject* object, const RestoreNotice* request)
{
    if (!isComposite(*object))
        return 0;
    int phase = request->phase;
    if (phase == kPhaseRestore || phase == kPhaseGroupEnds) {
        if (objectGlobal(*object))
            return 0;
        if (phase == kPhaseGroupEnds)
            return 1;
        // An object stamped at or below the target level was there before the save, and so was its
        // storage.
        if (objectSaveLevel(*object) <= request->level)
            return 0;
        // A table-indexed dictionary has an index as its value, which must not be tested as an
        // address.
        if (objectType(*object) == kTypeDictionary && objectLength(*object) != 0)
            return 0;
        if (!vmContainsPointer(vm.localSpace, object->value))
            return 0;
        if (!vmSurvivesRestore(object->value, request->level))
            return 1;
        // The object outlives the level it was stamped with, so the stamp comes down to the level
        // being returned to.
        objectSetSaveLevel(*object, request->level);
        return 0;
    }
    if (phase == kPhaseLocalDied || phase == kPhaseGlobalDied) {
        if (phase == kPhaseLocalDied && objectGlobal(*object))
            return 0;
        auto* collector = arenaAt<CollectorNode>(request->collection);
        // A collection decides just about storage in the space it works on; objects pointing
        // elsewhere are kept.
        if (!collector || !vmContainsPointer(arenaAt<VMSpace>(collector->space), object->value))
            return 0;
        return gcStorageDead(*object, collector) ? 1 : 0;
    }
    return 0;
}

void saveObjectHooksInstall()
{
    // Starts from the hooks already installed, so that those not replaced here stay in force.
    ObjectHooks h = objectHooks();
    h.saveObjectLevel = saveObjectLevel;
    h.vmSurvivesRestore = [](const PSObject& o, int level) {
        // Global storage is not freed by a restore, and simple objects have no storage to lose.
        if (objectGlobal(o) || !isComposite(o))
            return true;
        return vmSurvivesRestore(o.value, level);
    };
    h.saveLevelChangeLog = [](std::int32_t* variable, std::int32_t value) {
        saveLevelChangeLog(variable, &value, sizeof value, nullptr);
    };
    objectHooksSet(h);
}
