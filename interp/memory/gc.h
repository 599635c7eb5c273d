// The garbage collector: mark and sweep over the VM's segments.
//
// Marking gives every reached object slot, dictionary body, file node,
// record and name record the colour of its space's flag and sets the
// bitmap bits of every reached byte range; afterwards the flag is
// inverted, so everything starts the next collection unmarked.  The sweep
// lowers each segment of the current save level to its last live byte and
// frees segments that became empty; clear bitmap bits below the new tops
// are holes that later allocation fills.  Objects never move.
//
// A local collection covers one local space; a full collection covers
// global VM and every local space.  Both are requested by allocation (the
// space's threshold) or by vmreclaim, and run between operators.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct VMSpace;
struct NameRecord;

// Collection phases, as the collector node carries them.
constexpr std::uint32_t kGCPhaseLocal = 0;     // a local collection
constexpr std::uint32_t kGCPhaseLocalInFull = 1; // a local space inside a full collection
constexpr std::uint32_t kGCPhaseFull = 2;      // the global pass of a full collection

// Fatal ids of the collector.
constexpr std::uint32_t kFatalGCNoMemory = 0x24000601u;   // no chunk for the mark stack
constexpr std::uint32_t kFatalGCNoSegment = 0x24000602u;  // storage in no segment
constexpr std::uint32_t kFatalGCObject = 0x24000603u;     // an object kind that is never traced
constexpr std::uint32_t kFatalGCError = 0x24000604u;      // an error raised inside a collection
constexpr std::uint32_t kFatalGCEmptyFirst = 0x24000605u; // a space's first segment swept empty

// One per space (heap, made with the space's account).
struct CollectorNode {
    std::uint32_t phase;
    ArenaOffset space;
    ArenaOffset localStack;   // newest chunk of the stack for local objects
    ArenaOffset globalStack;  // newest chunk of the stack for global objects
};
constexpr std::uint32_t kCollectorNodeBytes = 16;

using GCRootProc = void (*)(void* data, CollectorNode* node);
// The trace hooks: (address of the 8-byte object being traced, node).
using GCTraceHook = void (*)(const PSObject* object, CollectorNode* node);
// The packed-array size procedure: pushes the elements, answers the bytes.
using GCPackedSizeProc = std::uint32_t (*)(const PSObject* packed, CollectorNode* node);

// What the collector needs of the contexts package.  Until it installs
// them there is one local space (the selected one) with one context (the
// current per-context block).
struct GCContextHooks {
    void (*groupExclusive)(int delta) = nullptr;   // the current group
    void (*glyphExclusive)(int delta) = nullptr;   // the whole interpreter
    std::uint32_t (*currentContext)() = nullptr;   // the current context's id
    void* (*contextBlock)(std::uint32_t id) = nullptr; // its per-context block
    // The context after `after` (0: the first) of a local space; 0 at the end.
    std::uint32_t (*nextContext)(VMSpace* space, std::uint32_t after) = nullptr;
    // The local space after `after` (null: the first); null at the end.
    VMSpace* (*nextLocalSpace)(VMSpace* after) = nullptr;
};

// ---- Package start and registration -----------------------------------------------

// Stage 0: hooks and root lists cleared, the visit table and the mark-stack
// pool made, the marking step handed to the objects and the packed-array
// trace; stage 1: the VM's own root procedures and its typed-record check.
void gcPackageInit(int stage);

void gcRootProcAddLocal(GCRootProc proc, void* data);
void GCRootProcAddGlobal(GCRootProc proc, void* data);
void gcAfterMarkProcAdd(GCRootProc proc, void* data);

void gcPackedSizeHookSet(GCPackedSizeProc proc);
void vmAuxHookSet(GCTraceHook hook);   // files
void gcMarkHookSet(GCTraceHook hook);  // graphics states
void gcContextHooksSet(const GCContextHooks& hooks);
// The operator object of an operator index (operator registration), used
// for operators held in packed arrays.
void gcOperatorObjectHookSet(void (*hook)(std::uint16_t index, PSObject* out));

// Whether the collector traces objects of a full type (visit table).
bool gcTraced(int fullType);

// ---- Marking ---------------------------------------------------------------------------

// The root procedures' marking step.
void gcMarkPointer(CollectorNode* node, const PSObject* object);
// Sets the bitmap bits of a range that lies in one of the space's segments.
void gcMarkRange(VMSpace* space, ArenaOffset address, std::uint32_t bytes);
void gcMarkRangeIn(CollectorNode* node, ArenaOffset address, std::uint32_t bytes);
// Colours and marks the name record of an operator or of a name.
void gcMarkOperatorName(CollectorNode* node, const PSObject& object);
// The node of the collection running now (root procedures that reach the
// collector through the objects' hook use it), or null.
CollectorNode* gcCurrentNode();

// ---- After marking -----------------------------------------------------------------------

// Whether the storage of an object was not reached (before the colour flips).
bool gcStorageDead(const PSObject& object, CollectorNode* node);
bool gcNameDead(NameRecord* record, CollectorNode* node);

// ---- Collections ---------------------------------------------------------------------------

void gcCollectGlobal();
void gcCollectLocal(VMSpace* space);
// What the engine does at an attention point: a full collection when the
// global space asks for one, else a local one when the current local space
// asks.  Answers whether a collection ran.
bool gcRunRequested();
// A collection a fatal condition stopped in the middle (its context never
// runs again): the exclusions it holds are given back and the spaces and
// context data it had selected are selected as before it, so that the
// instance can be stopped and started again.  Whether one was under way.
bool gcCollectionAbandon();
// The sweep of one space after marking.
void gcSweep(VMSpace* space);
// Counts of collections run (for diagnostics and tests).
std::uint32_t gcCollectionCount(bool global);
