// The interpreter's virtual memory: one global space and one local space per
// group of contexts, each a list of segments taken from the page manager.
// Every composite object's storage lies here; links inside VM are arena
// offsets.  Allocation bumps a pointer through the current segment; storage
// made while one operator runs lies in the space's recent range, which can
// be given back (or moved into a hole) in one step.
#pragma once

#include <cstdint>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/objects/object.h"
#include "interp/objects/objectStack.h"

struct ParamSpec;

constexpr std::uint32_t kVMMagic = 64853;

// VMSpace flags.
constexpr std::uint32_t kSpaceGlobal = 0x80000000u;
constexpr std::uint32_t kSpaceSingle = 0x40000000u;
constexpr std::uint32_t kSpaceColour = 0x20000000u;
constexpr std::uint32_t kSpaceCollectRequested = 0x10000000u;

// Segment flags.
constexpr std::uint8_t kSegmentHostMemory = 0x80;

// The save level of image-resident global storage.
constexpr int kSpecialSegmentLevel = 16;

constexpr std::uint32_t kSpareSegmentBytes = 2048;
constexpr std::int32_t kVMThresholdDefault = 40000;

// Fatal ids of the VM.
constexpr std::uint32_t kFatalVMNoSegment = 0x24000001u;     // a pointer in no segment
constexpr std::uint32_t kFatalVMExtend = 0x24000002u;        // extension not at a segment's top
constexpr std::uint32_t kFatalVMAccountStep = 0x24000003u;   // account step other than 0 or 1
constexpr std::uint32_t kFatalVMRange = 0x24000004u;         // a recent range out of shape
constexpr std::uint32_t kFatalVMElement = 0x24000005u;       // next element of a non-array

struct VMSegment {              // 40 bytes, from the segment pool
    ArenaOffset next;           // newer
    ArenaOffset previous;       // older
    ArenaOffset begin;
    ArenaOffset end;
    ArenaOffset top;            // saved allocation pointer while not current
    ArenaOffset bitmap;         // one bit per 8 bytes; 0 for supplied memory
    ArenaOffset searchStart;    // first bitmap byte worth searching
    std::uint32_t smallestFailed; // in 8-byte units
    ArenaOffset lowWater;       // the top at the last collection
    std::uint8_t saveLevel;
    std::uint8_t flags;
    std::uint16_t pageCount;
};
static_assert(sizeof(VMSegment) == 40);

struct VMSpaceAccount {
    std::uint32_t granule;
    std::uint32_t bytesInUse;
    std::uint32_t maximum;
    std::uint32_t sinceCollection;
    std::int32_t threshold;
    ArenaOffset collectorNode;
    ArenaOffset segmentCache;
    ArenaOffset spare;
};

struct VMSpace {               // 36 bytes, the layout that opens a VM image
    std::uint32_t magic;
    std::uint32_t flags;
    ArenaOffset allocPtr;
    ArenaOffset segmentEnd;
    ArenaOffset firstSegment;
    ArenaOffset lastSegment;
    ArenaOffset currentSegment;
    ArenaOffset recent;        // RecentAllocRange of the space
    ArenaOffset account;       // VMSpaceAccount
};
static_assert(sizeof(VMSpace) == 36);

// The shared root of global VM (the first object of the image).
struct VMSharedRoot {
    std::uint32_t word0;
    PSObject localRootTemplate;   // 4
    PSObject globalRootTemplate;  // 12
    ArenaOffset typedRecords;     // 20
    ArenaOffset systemNameTable;  // 24
    std::uint32_t reserved28[2];
    std::uint8_t version;         // 36
    std::uint8_t reserved37[3];
    std::uint32_t loads;          // 40
    PSObject systemdict;          // 44
    PSObject internalArrays;      // 52
    PSObject operatorSetNames;    // 60
    PSObject bootRoots;           // 68
    PSObject operatorSetKeys;     // 76
    std::uint16_t operatorCount;  // 84
    std::uint16_t signatureCounter; // 86
    std::uint32_t reserved88;
    ArenaOffset nameBuckets;      // 92
    std::uint16_t nameMask;       // 96
    std::uint16_t nameShift;      // 98
};
static_assert(sizeof(VMSharedRoot) == 100);

// The first object of each local VM.
struct VMContext {
    std::uint32_t groupId;
    PSObject localRoot;           // 4
    PSObject globalRoot;          // 12
    ArenaOffset typedRecords;     // 20
    PSObject traced;              // 24
    std::uint32_t reserved32;
    std::uint8_t version;         // 36
    std::uint8_t reserved37[3];
    ArenaOffset localSaves;       // 40
    ArenaOffset globalSaves;      // 44
    std::uint8_t localLevel;      // 48
    std::uint8_t globalLevel;     // 49
    std::uint8_t flags;           // 50; bit 7 job-server group
    std::uint8_t reserved51;
    std::uint32_t globalTakenAtSave; // 52; vm.globalTaken when the outermost save was made
    std::uint8_t reserved56[44];
};
static_assert(sizeof(VMContext) == 100);
constexpr std::uint8_t kVMContextJobServer = 0x80;

// Procedures a host may give for segment memory.
struct VMHostMemoryProcs {
    std::uint32_t wantsWholeSpaces;
    void* (*allocSegment)(std::int32_t pages, VMSpace* space, VMSegment* segment, std::uint32_t bytes);
    void (*freeSegment)(void* memory, std::int32_t pages);
    std::int32_t (*freePages)();
    VMSpace* (*makeSpace)();
    // Filled by the boot: the host calls it when its memory is short; it
    // takes every pattern's instance away (patterns are made again when
    // next used).
    void (*patternInstancesDrop)();
};

// What the VM needs of the execution engine and the context machinery.
// Installed by them; an absent entry means that part does not exist yet.
struct VMHooks {
    void (*attention)() = nullptr;              // set the engine's attention flag
    bool (*contextCurrent)() = nullptr;         // whether a context runs
    // The save callback of the contexts package: (delta, 0, mark, record).
    void (*saveCallback)(int delta, int zero, ArenaOffset mark, ArenaOffset record) = nullptr;
    // Asked before a save changes anything; raises to refuse the save (the
    // graphics state's chain is full).
    void (*saveCheck)() = nullptr;
    // A full collection (after vmForEachRootOfType).
    void (*collectGlobal)() = nullptr;
    // The pending error of the engine (errors inside notifications).
    void (*pendingError)(std::int32_t code) = nullptr;
    // Operator registration into the internal operator dictionary: answers
    // the operator object.
    PSObject (*operatorRegister)(const char* name, void (*proc)()) = nullptr;
    // The graphics package's pattern dropping, which the boot hands to a
    // host's VM-memory record.
    void (*patternInstancesDrop)() = nullptr;
};
void vmHooksSet(const VMHooks& hooks);
const VMHooks& vmHooks();

// ---- The current VM state -------------------------------------------------

struct VMState {
    VMSpace* globalSpace;
    VMSpace* localSpace;        // the selected local space
    VMSpace* currentSpace;      // the current allocation space
    int localLevel;
    int globalLevel;
    int stampLevel;             // stamped into new composites
    PSObject nullTemplate;      // its save level follows stampLevel
    VMContext* context;         // the selected local space's VM context
    VMSharedRoot* sharedRoot;
    std::uint32_t alignment = 8; // VM alignment (a power of two)
    int languageLevel = 3;
    int pageClient = -1;         // registered with the page manager on first use
    std::int32_t* reclaimMode;   // the context's reclaim mode, or null
    VMHostMemoryProcs* host;
    // Counts the allocations made in the global space (wrapping): a job
    // whose outermost restore finds it moved left global storage behind
    // that nothing may reach any more.
    std::uint32_t globalTaken;
};
extern VMState vm;

// Forgets every space (a fresh interpreter memory follows).  For tests and a
// new interpreter instance.
void vmReset();

// The VM package's start: stage 0 makes the segment pool, the page-manager
// client and registers the user parameters.
void vmPackageInit(int stage);

// ---- Spaces and segments -------------------------------------------------------

VMSpace* vmSpaceCreate(bool global, bool withFirstSegment);
void vmSpaceAccountInit(VMSpace* space, int step);
void vmSpaceDestroy(VMSpace* space);
VMSegment* vmSegmentFind(VMSpace* space, ArenaOffset p);
bool vmContainsPointer(VMSpace* space, ArenaOffset p);
bool vmInSpecialSegment(const PSObject& object);
inline VMSpaceAccount* vmAccount(const VMSpace* s) { return arenaAt<VMSpaceAccount>(s->account); }
inline VMSegment* vmSegmentAt(ArenaOffset o) { return arenaAt<VMSegment>(o); }
inline bool vmSpaceIsGlobal(const VMSpace* s) { return (s->flags & kSpaceGlobal) != 0; }
// The save level of a space (global or local).
int vmSpaceLevel(const VMSpace* s);
// The colour bit a slot written into the space carries (set when the
// space's colour flag is clear).
inline std::uint32_t vmSlotColour(const VMSpace* s) { return (s->flags & kSpaceColour) ? 0 : kAttrColour; }
// The space an object's storage belongs to (by its global bit).
inline VMSpace* vmSpaceOf(const PSObject& o) { return objectGlobal(o) ? vm.globalSpace : vm.localSpace; }
inline VMSpace* vmSpaceOfGlobal(bool global) { return global ? vm.globalSpace : vm.localSpace; }
// The recent range of a space (the selected local space's and the global
// space's are the ones the stacks keep books in).
RecentAllocRange* vmRangeOf(VMSpace* space);
void vmRangeAbandon(RecentAllocRange* range);
// Abandons the range of the space when [p, p + n) touches it.
void vmRangeAbandonIfInside(VMSpace* space, ArenaOffset p, std::uint32_t n);
// Releases the segments after the current one; without keepSpare the
// space's spare segment goes too, with it the spare is kept (or remade).
void vmSegmentsReleaseAfterCurrent(VMSpace* space, bool keepSpare);
void vmSpareRemake(VMSpace* space);
// Unlinks a segment that is not current and frees it.
void vmSegmentFree(VMSpace* space, VMSegment* segment);
// Makes the segment holding p current at p with the save level.
void vmSegmentMakeCurrent(VMSpace* space, ArenaOffset p, int level);
// Restricts hole searches in the segment holding p to bytes above p.
void vmSegmentRestrictHoles(VMSpace* space, ArenaOffset p);
void vmSegmentResetHoles(VMSegment* segment);
// The tops, holes or save levels of the space's segments changed other than
// by allocation (a collection, a save): the next searches walk them all.
void vmSegmentWalksForget(VMSpace* space);
// Marks the 8-byte units that [p, p + n) touches.
void vmMarkRange(VMSpace* space, ArenaOffset p, std::uint32_t n);
// The same in a segment known to hold the range (none without a bitmap).
void vmSegmentMarkRange(const VMSegment* segment, ArenaOffset p, std::uint32_t n);

// ---- Allocation ------------------------------------------------------------------

ArenaOffset vmAllocBytes(std::uint32_t n);
ArenaOffset vmAllocUnaligned(std::uint32_t n, bool zero);
ArenaOffset vmAllocReserve(std::uint32_t n);
void vmAllocExtend(ArenaOffset address, std::uint32_t n);
// In a given space.
ArenaOffset vmAllocIn(VMSpace* space, std::uint32_t n, std::uint32_t alignment);
ArenaOffset vmHoleAllocIn(std::uint32_t n, bool global);
ArenaOffset vmHoleAlloc(std::uint32_t n);
// Save records and list nodes: a hole, else the top (the range abandoned
// when they land in it, so they never move).
ArenaOffset vmAllocForSave(VMSpace* space, std::uint32_t n);

void vmAllocString(std::uint32_t n, PSObject* out);
void vmAllocArray(std::uint32_t n, PSObject* out);
void vmAllocDictBody(std::uint32_t n, PSObject* out);
void vmAllocFile(PSObject* out);
void vmAllocRecord(int subtype, std::uint32_t size, PSObject* out);
void vmAllocNameRecord(std::uint32_t length, PSObject* out);

void* vmAllocOrLimit(std::uint32_t count, std::uint32_t size);
void vmFree(void* block);

// Selects global (true) or local VM for what is allocated next and answers
// the space selected (not the one before it).
VMSpace* vmSelectSpace(bool global);

// Runs body allocating in global (true) or local VM; the allocation mode
// found before is selected again afterwards, also when body raises.
template <typename Body>
void vmAllocateIn(bool global, Body&& body)
{
    bool wasGlobal = vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace);
    vmSelectSpace(global);
    ErrorFrame frame;
    if (frame.protect(body)) {
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
}
void setGlobalAllocation(bool global);
void VMContextSelect(VMSpace* local);

void vmStoreCheck(const PSObject* object, const PSObject* second);
// Moves the range's storage into a hole; the new address, or 0.
ArenaOffset vmRecentRelocate(VMSpace* space, PSObject** references, int count);
void vmCollectRequest(VMSpace* space);
// The allocation threshold check after counting bytes: a collection is
// requested once the count passes the threshold and a 1/kCollectionPace
// share of what the space kept at its last collection (less when memory
// was short then, or the space nears its maximum now).
constexpr std::uint32_t kCollectionPace = 4;
void vmCountAllocation(VMSpace* space, std::uint32_t n);
// A collection of the space ended: what it kept sets the next one's pace.
void vmSpaceCollected(VMSpace* space);
// The first step of operators that make a new composite.
void recentRangeReclaim();

// While one lives, the recent ranges stay where they are: a store does not
// move them into a hole and they are not reclaimed; when it ends, what was
// made under it leaves the ranges for good.  Code that makes several objects
// and keeps references to them in its own variables or caches (which a move
// would not update) builds under one.
class RecentRangeHold {
public:
    RecentRangeHold()
    {
        for (RecentAllocRange& r : recentAllocRanges)
            ++r.hold;
    }
    ~RecentRangeHold()
    {
        for (RecentAllocRange& r : recentAllocRanges) {
            --r.hold;
            vmRangeAbandon(&r);
        }
    }
    RecentRangeHold(const RecentRangeHold&) = delete;
    RecentRangeHold& operator=(const RecentRangeHold&) = delete;
};

// ---- Composite helpers -----------------------------------------------------------

int compositeNextElement(PSObject* object, PSObject* element);
void stringToCString(const PSObject& s, char* buffer);
void stringSetBytes(PSObject* s, const std::uint8_t* bytes, std::uint32_t n);
void stringMakeFromCString(PSObject* s, const char* text);
void stringObjectOverCString(const char* text, PSObject* out);
void stringCopyBytes(const PSObject& source, const PSObject& destination);
void stringPutByte(const PSObject& s, std::uint32_t index, std::uint8_t byte);

// The count operand of the operators that make a composite: negative
// rangecheck, above 65535 limitcheck.
std::uint32_t vmPopCount();
// The common end of an enumeration step: the rest of the composite and the
// step operator go back on the execution stack (the procedure stays under
// them), the element goes on the operand stack, and the procedure runs next.
void forallStepContinue(const PSObject& rest, const PSObject& stepOperator, const PSObject& element);

// ---- Operators -------------------------------------------------------------------

void currentglobalOp();
void setglobalOp();
void vmstatusOp();
void vmreclaimOp();
void setvmthresholdOp();

// "MaxLocalVM", "VMReclaim", "VMThreshold" of the set "user".
extern const ParamSpec VMParamTable[4];
