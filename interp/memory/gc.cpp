// The garbage collector.
#include "interp/memory/gc.h"

#include <cstring>
#include <new>
#include <vector>

#include "interp/arith/mathOps.h"
#include "interp/error/error.h"
#include "interp/exec/contextData.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"

namespace {

// ---- State ------------------------------------------------------------------------------

struct RootNode {
    void* data;
    GCRootProc proc;
    RootNode* next;
};

RootNode* localRoots = nullptr;
RootNode* globalRoots = nullptr;
RootNode* afterMarkProcs = nullptr;

GCPackedSizeProc packedSizeProc = nullptr;
GCTraceHook fileHook = nullptr;
GCTraceHook gstateHook = nullptr;
GCContextHooks contextHooks;
void (*operatorObjectHook)(std::uint16_t, PSObject*) = nullptr;

constexpr int kVisitTypes = kRecordTypeCount; // type codes and extended subtypes, 0..22
std::uint8_t visitTable[kVisitTypes] = {};

CollectorNode* currentNode = nullptr;
// The global node of the full collection running now: a local space marked
// inside it hands the global objects it meets to this node's stack.
CollectorNode* fullNode = nullptr;
std::uint32_t collections[2] = {};

// A collection under way: the selection it found and the exclusions it
// holds, which it gives back as it ends.  A fatal condition that stops its
// context in the middle leaves them here for the instance's stop.
struct CollectionUnderWay {
    bool active = false;
    VMSpace* previousLocal = nullptr;
    bool wasGlobal = false;
    void* contextBlock = nullptr;
    int groupHeld = 0;
    int glyphHeld = 0;
    bool full = false;
};
CollectionUnderWay underWay;

void collectionBegin()
{
    underWay = CollectionUnderWay{};
    underWay.active = true;
    underWay.previousLocal = vm.localSpace;
    underWay.wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
    underWay.contextBlock = contextDataCurrent();
}

void groupExclusion(int delta)
{
    if (!contextHooks.groupExclusive)
        return;
    contextHooks.groupExclusive(delta);
    underWay.groupHeld += delta;
}

void glyphExclusion(int delta)
{
    if (!contextHooks.glyphExclusive)
        return;
    contextHooks.glyphExclusive(delta);
    underWay.glyphHeld += delta;
}

// ---- Mark stacks ------------------------------------------------------------------------
// Chunks of 99 entries.  An entry holds the object itself rather than its
// address: roots may lie anywhere in the host's memory, and copying also
// takes care of objects at odd addresses.

constexpr std::uint32_t kMarkChunkEntries = 99;
constexpr std::uint32_t kChunkFromPool = 1;
constexpr std::uint32_t kChunkFromHeap = 2;
constexpr std::uint32_t kChunkFromHost = 3;

struct MarkChunk {
    ArenaOffset previous;
    std::uint32_t source;
    std::uint32_t top;
    std::uint32_t reserved;
    PSObject entries[kMarkChunkEntries];
};

PoolRecord* chunkPool = nullptr;
std::int32_t liveChunks = 0;

// A job that has used up the interpreter's memory still needs collections,
// and those need mark-stack chunks.  When neither the pool nor the heap has
// room, a chunk comes from the host's own memory instead of stopping the
// interpreter.  Such a chunk is named in the chain by its slot here, shifted
// left with the low bit set (an arena chunk's offset is 8-byte aligned).
std::vector<MarkChunk*> hostChunks;
std::vector<std::uint32_t> freeHostSlots;

MarkChunk* chunkAt(ArenaOffset ref)
{
    if (ref & 1u)
        return hostChunks[ref >> 1];
    return arenaAt<MarkChunk>(ref);
}

ArenaOffset hostChunkTake()
{
    auto* chunk = new (std::nothrow) MarkChunk;
    if (!chunk)
        return 0;
    std::uint32_t slot;
    if (!freeHostSlots.empty()) {
        slot = freeHostSlots.back();
        freeHostSlots.pop_back();
        hostChunks[slot] = chunk;
    } else {
        slot = static_cast<std::uint32_t>(hostChunks.size());
        hostChunks.push_back(chunk);
    }
    return (slot << 1) | 1u;
}

void hostChunkGive(ArenaOffset ref)
{
    std::uint32_t slot = ref >> 1;
    delete hostChunks[slot];
    hostChunks[slot] = nullptr;
    freeHostSlots.push_back(slot);
}

int chunkOwner(int kind, void*, void*, void*)
{
    // Chunks live only during a collection; none may move, none is given back.
    (void)kind;
    return 0;
}

void markPush(ArenaOffset* head, const PSObject& object)
{
    MarkChunk* chunk = chunkAt(*head);
    if (!chunk || chunk->top == kMarkChunkEntries) {
        std::uint32_t source = kChunkFromPool;
        void* block = chunkPool ? poolTryGet(chunkPool) : nullptr;
        if (!block) {
            block = memAlloc(sizeof(MarkChunk));
            source = kChunkFromHeap;
        }
        ArenaOffset ref = block ? arenaOff(block) : hostChunkTake();
        if (!ref)
            CantHappenForExport(kFatalGCNoMemory);
        if (!block)
            source = kChunkFromHost;
        MarkChunk* fresh = chunkAt(ref);
        fresh->previous = *head;
        fresh->source = source;
        fresh->top = 0;
        fresh->reserved = 0;
        *head = ref;
        ++liveChunks;
        chunk = fresh;
    }
    chunk->entries[chunk->top++] = object;
}

bool markPop(ArenaOffset* head, PSObject* out)
{
    for (;;) {
        MarkChunk* chunk = chunkAt(*head);
        if (!chunk)
            return false;
        if (chunk->top > 0) {
            *out = chunk->entries[--chunk->top];
            return true;
        }
        ArenaOffset ref = *head;
        *head = chunk->previous;
        if (chunk->source == kChunkFromPool)
            poolPut(chunkPool, chunk);
        else if (chunk->source == kChunkFromHost)
            hostChunkGive(ref);
        else
            memFree(chunk);
        if (--liveChunks == 0 && chunkPool)
            poolShrink(chunkPool);
    }
}

// ---- Segments and bitmaps -------------------------------------------------------------------

std::uint8_t* bytesAt(ArenaOffset o) { return arenaAt<std::uint8_t>(o); }

VMSpace* spaceOfNode(const CollectorNode* node) { return arenaAt<VMSpace>(node->space); }

CollectorNode* nodeOfSpace(const VMSpace* space) { return arenaAt<CollectorNode>(vmAccount(space)->collectorNode); }

bool unitMarked(const VMSegment* s, ArenaOffset p)
{
    std::uint32_t unit = (p - s->begin) / 8;
    return (bytesAt(s->bitmap)[unit / 8] & (1u << (unit % 8))) != 0;
}

void unitSet(const VMSegment* s, ArenaOffset p)
{
    std::uint32_t unit = (p - s->begin) / 8;
    bytesAt(s->bitmap)[unit / 8] |= std::uint8_t(1u << (unit % 8));
}

void rangeSet(const VMSegment* s, ArenaOffset p, std::uint32_t n) { vmSegmentMarkRange(s, p, n); }

bool rangeAllMarked(const VMSegment* s, ArenaOffset p, std::uint32_t n)
{
    if (n == 0)
        return true;
    for (ArenaOffset q = p - (p - s->begin) % 8; q < p + n; q += 8)
        if (!unitMarked(s, q))
            return false;
    return true;
}

// The segment holding [p, p + n) in the space, or null.
VMSegment* segmentOf(VMSpace* space, ArenaOffset p, std::uint32_t n)
{
    VMSegment* s = vmSegmentFind(space, p);
    if (s && std::uint64_t(p) + n > s->end)
        return nullptr;
    return s;
}

std::uint32_t bitmapBytes(const VMSegment* s) { return (s->end - s->begin + 63) / 64; }

// The value a marked colour bit has in storage of the space.
bool markedColour(const VMSpace* space) { return (space->flags & kSpaceColour) != 0; }

std::uint16_t recordSize(ArenaOffset record)
{
    std::uint16_t size;
    std::memcpy(&size, bytesAt(record) + 2, 2);
    return size;
}

// The colour byte and bit of a typed storage block, or false when the type
// has none.
bool colourPlace(int fullType, ArenaOffset p, std::uint8_t** byte, std::uint8_t* bit)
{
    switch (fullType) {
    case kTypeDictionary:
        *byte = bytesAt(p) + 20;
        *bit = kDictColour;
        return true;
    case kTypeFile:
        *byte = bytesAt(p) + 11;
        *bit = 0x40;
        return true;
    case kSubtypeGState:
    case kSubtypeCondition:
    case kSubtypeLock:
    case kSubtypeNameArray:
    case kSubtypeComputedValue:
        *byte = bytesAt(p) + 1;
        *bit = 0x08;
        return true;
    case kTypeName:
    case kTypeOperator:
        *byte = bytesAt(p) + 27;
        *bit = 0x80;
        return true;
    default:
        return false;
    }
}

void colourSet(int fullType, ArenaOffset p, const VMSpace* space)
{
    std::uint8_t* byte;
    std::uint8_t bit;
    if (!colourPlace(fullType, p, &byte, &bit))
        return;
    *byte = std::uint8_t(markedColour(space) ? (*byte | bit) : (*byte & ~bit));
}

bool colourIsMarked(int fullType, ArenaOffset p, const VMSpace* space)
{
    std::uint8_t* byte;
    std::uint8_t bit;
    if (!colourPlace(fullType, p, &byte, &bit))
        return true;
    return ((*byte & bit) != 0) == markedColour(space);
}

// ---- Tracing ----------------------------------------------------------------------------------

bool isNameLike(int fullType) { return fullType == kTypeName || fullType == kTypeOperator; }

void markNameRecord(ArenaOffset record)
{
    if (!record)
        return;
    VMSpace* g = vm.globalSpace;
    VMSegment* s = segmentOf(g, record, sizeof(NameRecord));
    if (!s)
        CantHappenForExport(kFatalGCNoSegment);
    if (!s->bitmap || unitMarked(s, record))
        return;
    colourSet(kTypeName, record, g);
    rangeSet(s, record, sizeof(NameRecord));
    NameRecord* n = arenaAt<NameRecord>(record);
    if (n->text && n->length) {
        VMSegment* t = segmentOf(g, n->text, n->length);
        if (!t)
            CantHappenForExport(kFatalGCNoSegment);
        rangeSet(t, n->text, n->length);
    }
}

// The stack an object goes on, or null when this pass leaves it alone.
ArenaOffset* stackFor(CollectorNode* node, const PSObject& object)
{
    bool global = objectGlobal(object) || isNameLike(objectFullType(object));
    if (node->phase == kGCPhaseFull)
        return global ? &node->globalStack : nullptr;
    if (!global)
        return &node->localStack;
    if (node->phase == kGCPhaseLocal)
        return nullptr;
    return fullNode ? &fullNode->globalStack : &node->globalStack;
}

// An object met while tracing (an element, an entry, a saved value).
void traceReference(CollectorNode* node, const PSObject& object)
{
    int ft = objectFullType(object);
    if (ft >= kVisitTypes || !visitTable[ft])
        return;
    if (isNameLike(ft)) {
        markNameRecord(object.value);
        return;
    }
    if (ArenaOffset* head = stackFor(node, object))
        markPush(head, object);
}

// The space whose storage an object refers to, in the pass of the node.
VMSpace* storageSpace(CollectorNode* node, const PSObject& object)
{
    if (objectGlobal(object))
        return vm.globalSpace;
    VMSpace* s = spaceOfNode(node);
    return vmSpaceIsGlobal(s) ? vm.localSpace : s;
}

// Storage of a composite: its segment, or null when it lies in a segment
// without a bitmap (image storage, never collected).
VMSegment* storageSegment(VMSpace* space, ArenaOffset p, std::uint32_t n)
{
    VMSegment* s = segmentOf(space, p, n);
    if (!s)
        CantHappenForExport(kFatalGCNoSegment);
    return s->bitmap ? s : nullptr;
}

void markString(CollectorNode* node, const PSObject& object)
{
    std::uint32_t n = objectLength(object);
    if (n == 0 || !object.value)
        return;
    // A string may show the text of a name (global VM) whatever its global
    // bit, or lie outside VM altogether (then it is left alone).  Only
    // spaces that this collection prepared are marked.
    VMSpace* candidates[2] = {nullptr, nullptr};
    if (node->phase == kGCPhaseFull) {
        candidates[0] = vm.globalSpace;
    } else {
        candidates[0] = spaceOfNode(node);
        if (node->phase == kGCPhaseLocalInFull)
            candidates[1] = vm.globalSpace;
    }
    for (VMSpace* space : candidates) {
        if (!space)
            continue;
        if (VMSegment* s = segmentOf(space, object.value, n)) {
            rangeSet(s, object.value, n);
            return;
        }
    }
}

void traceEntries(CollectorNode* node, VMSpace* space, ArenaOffset begin, std::uint32_t slots)
{
    if (slots == 0 || !begin)
        return;
    VMSegment* s = storageSegment(space, begin, 16 * slots);
    if (!s)
        return;
    rangeSet(s, begin, 16 * slots);
    auto* e = arenaAt<PSObject>(begin);
    for (std::uint32_t i = 0; i < 2 * slots; ++i)
        traceReference(node, e[i]);
}

void traceDictBody(CollectorNode* node, VMSpace* space, ArenaOffset header)
{
    VMSegment* s = storageSegment(space, header, sizeof(DictBody));
    if (!s || unitMarked(s, header))
        return;
    colourSet(kTypeDictionary, header, space);
    rangeSet(s, header, sizeof(DictBody));
    DictBody* b = arenaAt<DictBody>(header);
    traceEntries(node, space, b->begin, b->slots);
}

// One slot of an array: the slot's own bitmap unit says whether it was
// traced already (a slot is exactly one unit).
void traceSlot(CollectorNode* node, VMSpace* space, VMSegment* s, PSObject* slot)
{
    ArenaOffset p = arenaOff(slot);
    if (unitMarked(s, p))
        return;
    unitSet(s, p);
    slot->attr = markedColour(space) ? (slot->attr | kAttrColour) : (slot->attr & ~kAttrColour);
    traceReference(node, *slot);
}

void traceArray(CollectorNode* node, VMSpace* space, const PSObject& object)
{
    std::uint32_t n = objectLength(object);
    if (n == 0 || !object.value)
        return;
    VMSegment* s = storageSegment(space, object.value, 8 * n);
    if (!s)
        return;
    auto* e = arenaAt<PSObject>(object.value);
    for (std::uint32_t i = 0; i < n; ++i)
        traceSlot(node, space, s, &e[i]);
}

void traceRecord(CollectorNode* node, VMSpace* space, const PSObject& object)
{
    ArenaOffset p = object.value;
    if (!p)
        return;
    int ft = objectFullType(object);
    VMSegment* s = segmentOf(space, p, 4);
    if (!s) {
        // Only a name array may live outside VM (the user name table is a
        // heap block); its names are marked each time it is reached.
        if (ft != kSubtypeNameArray)
            CantHappenForExport(kFatalGCNoSegment);
    } else {
        if (!s->bitmap || unitMarked(s, p))
            return;
        colourSet(ft, p, space);
        rangeSet(s, p, recordSize(p));
    }
    if (ft == kSubtypeGState && gstateHook)
        gstateHook(&object, node);
    if (ft == kSubtypeNameArray) {
        std::uint16_t count;
        std::memcpy(&count, bytesAt(p) + 4, 2);
        const auto* names = reinterpret_cast<const ArenaOffset*>(bytesAt(p) + 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            ArenaOffset name;
            std::memcpy(&name, names + i, 4);
            markNameRecord(name);
        }
    }
}

void traceFile(CollectorNode* node, VMSpace* space, const PSObject& object)
{
    ArenaOffset p = object.value;
    VMSegment* s = segmentOf(space, p, 12);
    if (!s)
        CantHappenForExport(kFatalGCNoSegment);
    if (!s->bitmap || unitMarked(s, p))
        return;
    colourSet(kTypeFile, p, space);
    rangeSet(s, p, 12);
    if (fileHook)
        fileHook(&object, node);
}

void tracePacked(CollectorNode* node, VMSpace* space, const PSObject& object)
{
    if (objectLength(object) == 0 || !object.value)
        return;
    VMSegment* s = segmentOf(space, object.value, 1);
    if (!s)
        CantHappenForExport(kFatalGCNoSegment);
    if (!s->bitmap)
        return;
    std::uint32_t bytes = packedSizeProc(&object, node);
    rangeSet(s, object.value, bytes);
}

// One object popped from a mark stack.  localPass: the stack of a local
// space (global storage is handed on or left alone).
void traceObject(CollectorNode* node, const PSObject& object, bool localPass)
{
    int ft = objectFullType(object);
    if (isNameLike(ft)) {
        markNameRecord(object.value);
        return;
    }
    if (localPass && objectGlobal(object) && ft != kTypeString) {
        if (node->phase == kGCPhaseLocalInFull && fullNode)
            markPush(&fullNode->globalStack, object);
        return;
    }
    if (!localPass && !objectGlobal(object) && ft != kTypeString)
        return; // local storage met in the global pass: its space is done
    VMSpace* space = storageSpace(node, object);
    switch (ft) {
    case kTypeString:
        markString(node, object);
        break;
    case kTypeFile:
        traceFile(node, space, object);
        break;
    case kTypeDictionary:
        if (objectLength(object) == 0 && object.value)
            traceDictBody(node, space, object.value);
        break;
    case kTypeArray:
        traceArray(node, space, object);
        break;
    case kTypePackedArray:
        tracePacked(node, space, object);
        break;
    case kSubtypeGState:
    case kSubtypeCondition:
    case kSubtypeLock:
    case kSubtypeNameArray:
    case kSubtypeComputedValue:
        traceRecord(node, space, object);
        break;
    default:
        CantHappenForExport(kFatalGCObject);
    }
}

void traceLoop(CollectorNode* node, ArenaOffset* head, bool localPass)
{
    PSObject object;
    while (markPop(head, &object))
        traceObject(node, object, localPass);
}

// ---- Roots --------------------------------------------------------------------------------------

void pushRoot(RootNode** list, GCRootProc proc, void* data)
{
    auto* n = static_cast<RootNode*>(memAllocOrReport(sizeof(RootNode)));
    n->data = data;
    n->proc = proc;
    n->next = *list;
    *list = n;
}

void callAll(RootNode* list, CollectorNode* node)
{
    for (RootNode* n = list; n; n = n->next)
        n->proc(n->data, node);
}

void markObjectAt(CollectorNode* node, const void* address)
{
    PSObject o;
    std::memcpy(&o, address, sizeof o);
    gcMarkPointer(node, &o);
}

// A slot that a global save record will write back into: it stays, and so
// does what it holds now.
void protectSlot(CollectorNode* node, ArenaOffset slot)
{
    VMSegment* s = segmentOf(vm.globalSpace, slot, 8);
    if (!s)
        CantHappenForExport(kFatalGCNoSegment);
    if (s->bitmap)
        traceSlot(node, vm.globalSpace, s, arenaAt<PSObject>(slot));
}

void markSaveLists(CollectorNode* node, const SaveLevelRecord* rec, bool protect)
{
    for (ArenaOffset o = rec->elements; o; o = arenaAt<ElementSaveRecord>(o)->next) {
        auto* es = arenaAt<ElementSaveRecord>(o);
        gcMarkRangeIn(node, o, sizeof(ElementSaveRecord));
        PSObject old{es->attr, es->value};
        gcMarkPointer(node, &old);
        if (protect)
            protectSlot(node, es->slot);
    }
    for (ArenaOffset o = rec->headers; o; o = arenaAt<HeaderSaveRecord>(o)->next) {
        auto* hs = arenaAt<HeaderSaveRecord>(o);
        gcMarkRangeIn(node, o, sizeof(HeaderSaveRecord));
        auto* saved = reinterpret_cast<DictBody*>(hs->words);
        auto* body = arenaAt<DictBody>(hs->header);
        bool global = (saved->flagsA & kDictGlobal) != 0;
        VMSpace* space = global ? vm.globalSpace : spaceOfNode(node);
        if (global && node->phase == kGCPhaseLocal)
            continue;
        if (saved->begin != body->begin) {
            saved->flagsA = std::uint8_t(markedColour(space) ? (saved->flagsA | kDictColour)
                                                             : (saved->flagsA & ~kDictColour));
            traceEntries(node, space, saved->begin, saved->slots);
        }
        if (protect)
            traceDictBody(node, space, hs->header);
    }
    for (ArenaOffset o = rec->records; o; o = arenaAt<RecordSaveRecord>(o)->next) {
        auto* rs = arenaAt<RecordSaveRecord>(o);
        ArenaOffset copy = o + sizeof(RecordSaveRecord);
        gcMarkRangeIn(node, o, sizeof(RecordSaveRecord) + recordSize(copy));
        std::uint8_t subtype = bytesAt(copy)[0];
        if (subtype == kSubtypeGState && gstateHook) {
            PSObject g = ObjectTemplates[kTemplateGState];
            g.value = copy;
            gstateHook(&g, node);
        }
        if (protect) {
            PSObject r = ObjectTemplates[kTemplateExtended];
            objectSetLength(r, subtype);
            r.attr |= kAttrGlobal;
            r.value = rs->record;
            traceRecord(node, vm.globalSpace, r);
        }
    }
}

// The VM's local roots, once per context of the space being marked.
void vmLocalRoots(void*, CollectorNode* node)
{
    VMContext* c = vm.context;
    if (!c)
        return;
    VMSpace* space = spaceOfNode(node);
    markObjectAt(node, &c->localRoot);
    markObjectAt(node, &c->globalRoot);
    if (node->phase == kGCPhaseLocalInFull)
        markObjectAt(node, &c->traced);
    for (ArenaOffset o = c->localSaves; o; o = arenaAt<SaveLevelRecord>(o)->next) {
        auto* rec = arenaAt<SaveLevelRecord>(o);
        gcMarkRangeIn(node, o, sizeof(SaveLevelRecord));
        if (node->phase != kGCPhaseLocal)
            rec->flags |= kSaveLevelGlobalCollected;
        // The segment holding the save mark must outlive the sweep with its
        // top at or above the mark, whether it is current or not: the save
        // record may lie in an older segment, and the storage below the mark
        // may all be garbage.  Its first byte keeps it from being freed, the
        // unit just below the mark keeps its top from dropping under the mark.
        VMSegment* markSeg = vmSegmentFind(space, rec->saveMark);
        if (markSeg && markSeg->bitmap) {
            rangeSet(markSeg, markSeg->begin, 1);
            if (rec->saveMark > markSeg->begin)
                rangeSet(markSeg, rec->saveMark - 1, 1);
        }
        markSaveLists(node, rec, false);
    }
    if (node->phase != kGCPhaseLocal) {
        for (ArenaOffset o = c->globalSaves; o; o = arenaAt<SaveLevelRecord>(o)->next) {
            auto* rec = arenaAt<SaveLevelRecord>(o);
            gcMarkRange(vm.globalSpace, o, sizeof(SaveLevelRecord));
            rec->flags |= kSaveLevelGlobalCollected;
            markSaveLists(node, rec, true);
        }
    }
    // The context's stacks.
    stacksMarkRoots();
    gcMarkRangeIn(node, arenaOff(c), sizeof(VMContext));
}

// The VM's global roots, once per full collection.
void vmGlobalRoots(void*, CollectorNode* node)
{
    VMSharedRoot* r = vm.sharedRoot;
    if (!r)
        return;
    markObjectAt(node, &r->localRootTemplate);
    markObjectAt(node, &r->globalRootTemplate);
    markObjectAt(node, &r->systemdict);
    markObjectAt(node, &r->internalArrays);
    markObjectAt(node, &r->operatorSetNames);
    markObjectAt(node, &r->bootRoots);
    markObjectAt(node, &r->operatorSetKeys);
    if (r->systemNameTable) {
        PSObject table = ObjectTemplates[kTemplateExtended];
        objectSetLength(table, kSubtypeNameArray);
        table.attr |= kAttrGlobal;
        table.value = r->systemNameTable;
        gcMarkPointer(node, &table);
    }
    if (r->nameBuckets) {
        // The bucket array itself; the names it chains are kept only when
        // something else reaches them (the names' sweep unlinks the rest).
        VMSegment* s = segmentOf(vm.globalSpace, r->nameBuckets, 8);
        if (!s)
            CantHappenForExport(kFatalGCNoSegment);
        if (s->bitmap) {
            colourSet(kSubtypeNameArray, r->nameBuckets, vm.globalSpace);
            gcMarkRange(vm.globalSpace, r->nameBuckets, recordSize(r->nameBuckets));
        }
    }
    gcMarkRange(vm.globalSpace, arenaOff(r), sizeof(VMSharedRoot));
}

// The VM's typed-record check after marking a space.
void vmTypedRecordCheck(void*, CollectorNode* node)
{
    if (node->phase == kGCPhaseFull) {
        if (vm.sharedRoot)
            restoreNotify(vm.sharedRoot, kPhaseGlobalDied, std::int32_t(arenaOff(node)));
    } else if (vm.context) {
        restoreNotify(vm.context, kPhaseLocalDied, std::int32_t(arenaOff(node)));
    }
}

// ---- Preparing, marking, sweeping -----------------------------------------------------------

void bitmapsClear(VMSpace* space)
{
    for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
        VMSegment* s = vmSegmentAt(o);
        s->lowWater = o == space->currentSegment ? space->allocPtr : s->top;
        s->searchStart = s->bitmap;
        s->smallestFailed = (s->end - s->begin) / 8;
        if (s->bitmap)
            std::memset(bytesAt(s->bitmap), 0, bitmapBytes(s));
    }
    vmSegmentWalksForget(space);
}

void visitNames(bool on)
{
    visitTable[kTypeName] = on;
    visitTable[kTypeOperator] = on;
    visitTable[kSubtypeNameArray] = on;
}

// The contexts of a space, through the contexts package or, without it,
// the one current context.
template <typename F>
void forEachContext(VMSpace* space, F&& f)
{
    if (!contextHooks.nextContext) {
        f(nullptr);
        return;
    }
    for (std::uint32_t id = contextHooks.nextContext(space, 0); id; id = contextHooks.nextContext(space, id))
        f(contextHooks.contextBlock ? contextHooks.contextBlock(id) : nullptr);
}

template <typename F>
void forEachLocalSpace(F&& f)
{
    if (!contextHooks.nextLocalSpace) {
        if (vm.localSpace)
            f(vm.localSpace);
        return;
    }
    for (VMSpace* s = contextHooks.nextLocalSpace(nullptr); s; s = contextHooks.nextLocalSpace(s))
        f(s);
}

bool spaceHasContext(VMSpace* space)
{
    if (!contextHooks.nextContext)
        return true;
    return contextHooks.nextContext(space, 0) != 0;
}

void markLocalSpace(VMSpace* space, std::uint32_t phase)
{
    CollectorNode* node = nodeOfSpace(space);
    node->phase = phase;
    CollectorNode* outer = currentNode;
    currentNode = node;
    bitmapsClear(space);
    void* rememberedBlock = contextDataCurrent();
    forEachContext(space, [&](void* block) {
        if (block && block != contextDataCurrent())
            contextDataBlockSelect(block);
        callAll(localRoots, node);
    });
    traceLoop(node, &node->localStack, true);
    if (phase == kGCPhaseLocalInFull)
        callAll(afterMarkProcs, node);
    if (vm.context && vm.context->localSaves)
        vmSegmentRestrictHoles(space, arenaAt<SaveLevelRecord>(vm.context->localSaves)->saveMark);
    if (rememberedBlock && rememberedBlock != contextDataCurrent())
        contextDataBlockSelect(rememberedBlock);
    currentNode = outer;
}

// Settles the recent range of a space with no objects to carry along.
void settleRange(VMSpace* space)
{
    PSObject none = NullObject;
    if (vmSpaceIsGlobal(space))
        none.attr |= kAttrGlobal;
    else
        none.attr &= ~kAttrGlobal;
    vmStoreCheck(&none, nullptr);
}

void finishSpace(VMSpace* space)
{
    space->flags ^= kSpaceColour;
    gcSweep(space);
    vmSpareRemake(space);
    vmSpaceCollected(space);
    vmAccount(space)->sinceCollection = 0;
    space->flags &= ~kSpaceCollectRequested;
}

// The end of the last marked unit of a segment below top, or its begin.
ArenaOffset lastLive(const VMSegment* s, ArenaOffset top)
{
    if (!s->bitmap)
        return top;
    std::uint32_t units = (top - s->begin + 7) / 8;
    const std::uint8_t* map = bytesAt(s->bitmap);
    while (units > 0) {
        std::uint32_t u = units - 1;
        if (map[u / 8] == 0 && u % 8 == 7) {
            units -= 8;
            continue;
        }
        if (map[u / 8] & (1u << (u % 8))) {
            ArenaOffset end = s->begin + units * 8;
            return end < top ? end : top;
        }
        --units;
    }
    return s->begin;
}

// Whether a segment is the first of its space (which is never freed).
bool isFirstSegment(const VMSpace* space, const VMSegment* s) { return arenaOff(s) == space->firstSegment; }

} // namespace

// ---- Registration ---------------------------------------------------------------------------------

void gcPackageInit(int stage)
{
    if (stage == 0) {
        localRoots = globalRoots = afterMarkProcs = nullptr;
        fileHook = gstateHook = nullptr;
        contextHooks = GCContextHooks{};
        operatorObjectHook = nullptr;
        currentNode = fullNode = nullptr;
        collections[0] = collections[1] = 0;
        std::memset(visitTable, 0, sizeof visitTable);
        for (int t : {int(kTypeString), int(kTypeFile), int(kTypeOperator), int(kTypeDictionary), int(kTypeArray),
                      int(kTypePackedArray),
                      int(kSubtypeGState), int(kSubtypeCondition), int(kSubtypeLock), int(kSubtypeComputedValue)})
            visitTable[t] = 1;
        liveChunks = 0;
        for (MarkChunk* chunk : hostChunks)
            delete chunk;
        hostChunks.clear();
        freeHostSlots.clear();
        chunkPool = poolCreatePaged(chunkOwner, nullptr, sizeof(MarkChunk), 0, 0, 0);
        // The packed-array walk, until the numbers' package installs its own.
        packedSizeProc = packedArrayTrace;
        PackedTraceMarkers markers;
        markers.markObject = [](CollectorNode* node, const void* address) { markObjectAt(node, address); };
        markers.markName = [](CollectorNode* node, int kind, std::uint16_t idOrIndex) {
            if (!visitTable[kTypeName])
                return;
            PSObject o;
            if (kind == 0) {
                nameFromId(idOrIndex, &o);
            } else {
                // An operator's name is held by its operator set as well;
                // without registration there is nothing more to keep.
                if (!operatorObjectHook)
                    return;
                operatorObjectHook(idOrIndex, &o);
            }
            gcMarkOperatorName(node, o);
        };
        packedTraceMarkersSet(markers);
        ObjectHooks h = objectHooks();
        h.gcMarkPointer = [](PSObject* object) {
            if (currentNode)
                gcMarkPointer(currentNode, object);
        };
        objectHooksSet(h);
        VMHooks v = vmHooks();
        v.collectGlobal = gcCollectGlobal;
        vmHooksSet(v);
    } else if (stage == 1) {
        gcAfterMarkProcAdd(vmTypedRecordCheck, nullptr);
        gcRootProcAddLocal(vmLocalRoots, nullptr);
        GCRootProcAddGlobal(vmGlobalRoots, nullptr);
    }
}

void gcRootProcAddLocal(GCRootProc proc, void* data) { pushRoot(&localRoots, proc, data); }
void GCRootProcAddGlobal(GCRootProc proc, void* data) { pushRoot(&globalRoots, proc, data); }
void gcAfterMarkProcAdd(GCRootProc proc, void* data) { pushRoot(&afterMarkProcs, proc, data); }

void gcPackedSizeHookSet(GCPackedSizeProc proc) { packedSizeProc = proc ? proc : packedArrayTrace; }
void vmAuxHookSet(GCTraceHook hook) { fileHook = hook; }
void gcMarkHookSet(GCTraceHook hook) { gstateHook = hook; }
void gcContextHooksSet(const GCContextHooks& hooks) { contextHooks = hooks; }
void gcOperatorObjectHookSet(void (*hook)(std::uint16_t, PSObject*)) { operatorObjectHook = hook; }

bool gcTraced(int fullType) { return fullType >= 0 && fullType < kVisitTypes && visitTable[fullType]; }

CollectorNode* gcCurrentNode() { return currentNode; }

std::uint32_t gcCollectionCount(bool global) { return collections[global ? 1 : 0]; }

// ---- Marking ------------------------------------------------------------------------------------------

void gcMarkPointer(CollectorNode* node, const PSObject* address)
{
    PSObject object;
    std::memcpy(&object, address, sizeof object);
    int ft = objectFullType(object);
    if (ft >= kVisitTypes || !visitTable[ft] || !object.value)
        return;
    if (ArenaOffset* head = stackFor(node, object))
        markPush(head, object);
}

void gcMarkRange(VMSpace* space, ArenaOffset address, std::uint32_t bytes)
{
    if (bytes == 0)
        return;
    VMSegment* s = segmentOf(space, address, bytes);
    if (!s)
        CantHappenForExport(kFatalGCNoSegment);
    rangeSet(s, address, bytes);
}

void gcMarkRangeIn(CollectorNode* node, ArenaOffset address, std::uint32_t bytes)
{
    VMSpace* space = spaceOfNode(node);
    if (node->phase != kGCPhaseLocal && !segmentOf(space, address, bytes))
        space = vmSpaceIsGlobal(space) ? vm.localSpace : vm.globalSpace;
    gcMarkRange(space, address, bytes);
}

void gcMarkOperatorName(CollectorNode*, const PSObject& object)
{
    // Names live in global VM: only a full collection marks them.
    if (isNameLike(objectFullType(object)) && visitTable[kTypeName])
        markNameRecord(object.value);
}

// ---- After marking ----------------------------------------------------------------------------------

bool gcStorageDead(const PSObject& object, CollectorNode* node)
{
    int ft = objectFullType(object);
    ArenaOffset p = object.value;
    if (!p || (ft == kTypeDictionary && objectLength(object) != 0))
        return false;
    if (isNameLike(ft))
        return gcNameDead(arenaAt<NameRecord>(p), node);
    VMSpace* space = storageSpace(node, object);
    if (!space)
        return false;
    VMSegment* s = vmSegmentFind(space, p);
    if (!s || !s->bitmap)
        return false;
    switch (ft) {
    case kTypeString:
        return !rangeAllMarked(s, p, objectLength(object));
    case kTypePackedArray:
        return !rangeAllMarked(s, p, packedSizeProc(&object, nullptr));
    case kTypeArray:
        return !rangeAllMarked(s, p, 8 * objectLength(object));
    default:
        return !unitMarked(s, p) || !colourIsMarked(ft, p, space);
    }
}

bool gcNameDead(NameRecord* record, CollectorNode*)
{
    ArenaOffset p = arenaOff(record);
    VMSegment* s = vm.globalSpace ? vmSegmentFind(vm.globalSpace, p) : nullptr;
    if (!s || !s->bitmap)
        return false;
    return !unitMarked(s, p) || !colourIsMarked(kTypeName, p, vm.globalSpace);
}

// ---- Sweep ---------------------------------------------------------------------------------------------

void gcSweep(VMSpace* space)
{
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    if (!cur)
        return;
    int level = cur->saveLevel;
    // Down from the current segment while segments empty out.
    VMSegment* s = cur;
    ArenaOffset top = lastLive(s, space->allocPtr);
    s->lowWater = top;
    while (top == s->begin && s->previous && vmSegmentAt(s->previous)->saveLevel == level) {
        s = vmSegmentAt(s->previous);
        top = lastLive(s, s->top);
        s->lowWater = top;
    }
    if (top == s->begin && isFirstSegment(space, s) && s->bitmap)
        CantHappenForExport(kFatalGCEmptyFirst);
    if (s == cur) {
        cur->top = top;
        space->allocPtr = top;
        RecentAllocRange* r = vmRangeOf(space);
        r->begin = r->end = top;
        r->count = 0;
        r->owner = 0;
        r->shared = 0;
    } else {
        vmSegmentMakeCurrent(space, top, level);
        s->lowWater = top;
    }
    // Older segments of the same level: trimmed, and freed when empty.
    for (ArenaOffset o = s->previous; o;) {
        VMSegment* older = vmSegmentAt(o);
        if (older->saveLevel != level)
            break;
        o = older->previous;
        ArenaOffset t = lastLive(older, older->top);
        older->top = t;
        older->lowWater = t;
        if (t == older->begin && older->bitmap) {
            if (isFirstSegment(space, older))
                CantHappenForExport(kFatalGCEmptyFirst);
            vmSegmentFree(space, older);
        }
    }
    vmSegmentWalksForget(space);
}

// ---- Collections ---------------------------------------------------------------------------------------

void gcCollectLocal(VMSpace* space)
{
    if (!space)
        return;
    ErrorFrame frame;
    if (frame.protect([&] {
            collectionBegin();
            VMSpace* previousLocal = vm.localSpace;
            bool wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
            if (space != vm.localSpace)
                VMContextSelect(space);
            vmSelectSpace(false);
            settleRange(space);
            vmSelectSpace(wasGlobal);
            vmSegmentsReleaseAfterCurrent(space, false);
            vmSegmentsReleaseAfterCurrent(vm.globalSpace, false);
            groupExclusion(+1);
            visitNames(false);
            markLocalSpace(space, kGCPhaseLocal);
            groupExclusion(-1);
            CollectorNode* node = nodeOfSpace(space);
            currentNode = node;
            callAll(afterMarkProcs, node);
            currentNode = nullptr;
            finishSpace(space);
            vmSpareRemake(vm.globalSpace);
            if (previousLocal && previousLocal != space) {
                VMContextSelect(previousLocal);
                vmSelectSpace(wasGlobal);
            }
            underWay.active = false;
            ++collections[0];
        })) {
        CantHappenForExport(kFatalGCError);
    }
}

void gcCollectGlobal()
{
    VMSpace* global = vm.globalSpace;
    if (!global)
        return;
    bool everyHasContext = true;
    forEachLocalSpace([&](VMSpace* s) { everyHasContext = everyHasContext && spaceHasContext(s); });
    if (!everyHasContext)
        return; // the request stays; a later attention point tries again
    ErrorFrame frame;
    if (frame.protect([&] {
            collectionBegin();
            underWay.full = true;
            glyphExclusion(+1);
            VMSpace* previousLocal = vm.localSpace;
            bool wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
            settleRange(global);
            vmSegmentsReleaseAfterCurrent(global, false);

            CollectorNode* gnode = nodeOfSpace(global);
            gnode->phase = kGCPhaseFull;
            fullNode = gnode;
            currentNode = gnode;
            visitNames(true);
            bitmapsClear(global);
            callAll(globalRoots, gnode);

            forEachLocalSpace([&](VMSpace* local) {
                if (local != vm.localSpace)
                    VMContextSelect(local);
                vmSelectSpace(false);
                settleRange(local);
                vmSegmentsReleaseAfterCurrent(local, false);
                markLocalSpace(local, kGCPhaseLocalInFull);
                finishSpace(local);
            });
            if (previousLocal && previousLocal != vm.localSpace)
                VMContextSelect(previousLocal);
            vmSelectSpace(wasGlobal);

            currentNode = gnode;
            traceLoop(gnode, &gnode->globalStack, false);
            callAll(afterMarkProcs, gnode);
            currentNode = nullptr;
            fullNode = nullptr;
            finishSpace(global);
            pagesCompactAll();
            glyphExclusion(-1);
            underWay.active = false;
            ++collections[1];
        })) {
        CantHappenForExport(kFatalGCError);
    }
}

namespace {

// Every unit of the space's segments counts as in use until its next
// collection: maps a collection cleared and never finished would give live
// storage to the next allocation.
void bitmapsFill(VMSpace* space)
{
    for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
        VMSegment* s = vmSegmentAt(o);
        if (!s->bitmap)
            continue;
        std::memset(bytesAt(s->bitmap), 0xFF, bitmapBytes(s));
        vmSegmentResetHoles(s);
    }
    vmSegmentWalksForget(space);
}

} // namespace

bool gcCollectionAbandon()
{
    if (!underWay.active)
        return false;
    CollectionUnderWay was = underWay;
    underWay = CollectionUnderWay{};
    if (vm.globalSpace)
        bitmapsFill(vm.globalSpace);
    forEachLocalSpace([](VMSpace* local) { bitmapsFill(local); });
    // A full collection clears every name's signature and gives each back
    // as it meets the dictionaries holding it: names it never reached
    // would be found in no dictionary.  Every dictionary may hold every
    // name until the next full collection.
    if (was.full)
        nameCacheReset(4);
    if (contextHooks.groupExclusive && was.groupHeld)
        contextHooks.groupExclusive(-was.groupHeld);
    if (contextHooks.glyphExclusive && was.glyphHeld)
        contextHooks.glyphExclusive(-was.glyphHeld);
    currentNode = fullNode = nullptr;
    if (was.previousLocal && was.previousLocal != vm.localSpace)
        VMContextSelect(was.previousLocal);
    vmSelectSpace(was.wasGlobal);
    if (was.contextBlock && was.contextBlock != contextDataCurrent())
        contextDataBlockSelect(was.contextBlock);
    return true;
}

bool gcRunRequested()
{
    if (vm.globalSpace && (vm.globalSpace->flags & kSpaceCollectRequested)) {
        std::uint32_t before = collections[1];
        gcCollectGlobal();
        return collections[1] != before;
    }
    if (vm.localSpace && (vm.localSpace->flags & kSpaceCollectRequested)) {
        gcCollectLocal(vm.localSpace);
        return true;
    }
    return false;
}
