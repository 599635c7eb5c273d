// The interpreter's object stacks: operand, execution, dictionary and
// temporaries, each a chain of fixed-size chunks from one block pool.
//
// A chunk is 42 object slots (336 bytes): slot 0 holds the links {next
// chunk, previous chunk} as arena offsets, slot 1 is the shadow slot, slots
// 2..41 hold 40 objects.  When a full chunk overflows, the next chunk takes
// the top five objects as its slots 2..6 and the sixth from the top as its
// shadow; the full chunk keeps 35.  So every chunk but the current one holds
// exactly 35 objects, the shadow slot always holds a copy of the object just
// below the chunk's first slot, and each added chunk raises the capacity by
// 35.  One emptied chunk is kept linked after the current one as a spare.
//
// Pushes and pops are inline pointer steps; only chunk changes call out.
//
// While an object with the recent-reference bit sits on the operand or
// execution stack, it is counted in the recent-allocation range of its VM.
#pragma once

#include <cstdint>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/objects/object.h"

enum StackKind : int {
    kStackOperand = 0,
    kStackExecution = 1,
    kStackDictionary = 2,
    kStackTemporaries = 3,
};

constexpr int kStackChunkSlots = 42;
constexpr int kStackChunkBytes = 336; // 42 objects of 8 bytes
constexpr int kStackFirstSlot = 2;
constexpr int kStackShadowSlot = 1;
constexpr int kStackChunkObjects = 40;
constexpr int kStackChunkKept = 35; // objects a chunk keeps when the next one takes over
constexpr int kStackCarried = 5;
constexpr std::int32_t kStackNoMaximum = 0x7FFFFFFF;

struct ObjectStack {
    PSObject* top;       // next free slot
    PSObject* lowLimit;  // first object slot of the current chunk
    PSObject* highLimit; // end of the current chunk
    PSObject* chunk;     // current chunk (its slot 0)
    std::int32_t capacity;
    std::int32_t maximum;
    PSObject* cursor;
    PSObject* cursorChunk;
    StackKind kind;
};

// ---- Recent-allocation bookkeeping -------------------------------------------

struct RecentAllocRange {
    ArenaOffset begin;
    ArenaOffset end;
    std::int32_t count;  // stack references into [begin, end)
    std::int32_t hold;
    std::uint32_t owner; // the context word of the first stack reference
    std::int32_t shared; // 1 once a second context referred into the range
};

// [0] local VM, [1] global VM (the object's global bit selects).
extern RecentAllocRange recentAllocRanges[2];
// The running context's owner word.
extern std::uint32_t recentAllocOwner;

// A recent reference pushed on (popped from) the operand or execution
// stack: counted in its range while it lies inside it, else it loses the bit.
inline void recentPushNoteSlow(PSObject& source)
{
    RecentAllocRange& r = recentAllocRanges[objectGlobal(source) ? 1 : 0];
    if (source.value >= r.begin && source.value < r.end) {
        ++r.count;
        if (r.owner == 0)
            r.owner = recentAllocOwner;
        else if (r.owner != recentAllocOwner)
            r.shared = 1;
    } else {
        source.attr &= ~kAttrRecent;
    }
}

inline void recentPopNoteSlow(PSObject& popped)
{
    RecentAllocRange& r = recentAllocRanges[objectGlobal(popped) ? 1 : 0];
    if (popped.value >= r.begin && popped.value < r.end)
        --r.count;
    else
        popped.attr &= ~kAttrRecent;
}

inline bool stackKeepsBooks(const ObjectStack* s) { return s->kind <= kStackExecution; }

// ---- The current context's stacks ---------------------------------------------

extern ObjectStack* operandStack;
extern ObjectStack* executionStack;
extern ObjectStack* dictionaryStack;
extern ObjectStack* temporariesStack;

// ---- Stack records -----------------------------------------------------------------

// The language package's start at each stage: stage 0 makes the chunk pool.
void objectStackPackageInit(int stage);

ObjectStack* objectStackCreate(StackKind kind);
// Creates the operand, execution, dictionary and temporaries stacks, in that
// order, and makes them the current ones.
void objectStacksInit();
void stackDestroy(ObjectStack* s);

// Called when top reaches the high limit; past the maximum or without a
// chunk it records the stack (stackOverflowLast) and raises -3.
void stackOverflowGrow(ObjectStack* s);
// Called when a pop finds top at or below the low limit; raises
// stackunderflow when there is no previous chunk.
void stackUnderflow(ObjectStack* s);
// The stack whose growth last failed.
ObjectStack* stackOverflowLast();

[[gnu::always_inline]] inline void stackPushObject(ObjectStack* s, PSObject& obj)
{
    if (s->top >= s->highLimit)
        stackOverflowGrow(s);
    *s->top++ = obj;
    if ((obj.attr & kAttrRecent) && stackKeepsBooks(s))
        recentPushNoteSlow(obj);
}

[[gnu::always_inline]] inline void stackPushObject(ObjectStack* s, const PSObject& obj)
{
    PSObject copy = obj;
    stackPushObject(s, copy);
}

[[gnu::always_inline]] inline void stackPopObject(ObjectStack* s, PSObject* out)
{
    if (s->top <= s->lowLimit)
        stackUnderflow(s);
    *out = *--s->top;
    if ((out->attr & kAttrRecent) && stackKeepsBooks(s))
        recentPopNoteSlow(*out);
}

[[gnu::always_inline]] inline void stackTopObject(ObjectStack* s, PSObject* out)
{
    if (s->top <= s->lowLimit)
        stackUnderflow(s);
    *out = s->top[-1];
}

[[gnu::always_inline]] inline void stackDropObject(ObjectStack* s)
{
    PSObject discard;
    stackPopObject(s, &discard);
}

// Pushes with the maximum lifted by kStackGuardedReserve objects (the
// engine's own pushes while it reports an error: offending objects, error
// handlers, results of an unwinding), so that a job whose errors keep
// pushing cannot grow a stack without bound; 1 on success, 0 when the push
// failed.
constexpr std::int32_t kStackGuardedReserve = 1024;
int stackPushGuarded(ObjectStack* s, const PSObject& obj);
void stackSetTop(ObjectStack* s, PSObject* position);
void stackClear(ObjectStack* s);
// The object n places below the top (0 = top); stored in the cursor.
PSObject* stackIndex(ObjectStack* s, std::int32_t n);
// The next object toward the top from the cursor, or null at the top.
PSObject* stackIndexNext(ObjectStack* s, PSObject* position);
// The depth, but at most n (taken unsigned: -1 counts everything).
std::int32_t stackCountUpTo(const ObjectStack* s, std::int32_t n);
inline std::int32_t stackDepth(const ObjectStack* s) { return stackCountUpTo(s, -1); }
// Objects above the topmost mark; none: unmatchedmark.
std::int32_t stackCountToMark(const ObjectStack* s);
void stackCopyObjects(ObjectStack* from, ObjectStack* to, std::int32_t n);
void stackCopyWithin(ObjectStack* s, std::int32_t n);
// Rolls the top n objects by j places (0 <= j < n) in place.
void stackRoll(ObjectStack* s, std::int32_t n, std::int32_t j);
// Stores min(length, depth) objects into the array, top object last, and
// shortens the array object to that count.
void stackToArray(PSObject* array, ObjectStack* s);
void arrayToStack(const PSObject& array, ObjectStack* s);
using StackWalkProc = int (*)(PSObject* object, void* context);
// Calls proc for each object from the top down until it answers 0.
void stackWalk(ObjectStack* s, StackWalkProc proc, void* context);

inline void dictStackPush(const PSObject& obj) { stackPushObject(dictionaryStack, obj); }
inline void dictStackPopTo(PSObject* out) { stackPopObject(dictionaryStack, out); }
inline void dictStackTop(PSObject* out) { stackTopObject(dictionaryStack, out); }
inline void execStackPush(PSObject& obj) { stackPushObject(executionStack, obj); }
inline void execStackPush(const PSObject& obj) { stackPushObject(executionStack, obj); }
inline void execStackPop(PSObject* out) { stackPopObject(executionStack, out); }
inline void execStackTop(PSObject* out) { stackTopObject(executionStack, out); }

// ---- VM and collector services --------------------------------------------------

// Restore check for the target save level: true when a stack holds an
// object that cannot survive (the caller raises invalidrestore).
bool restoreCheckStacks(int level);
bool restoreCheckStack(ObjectStack* s, int level);
void stacksMarkRoots();
// Walks down from the top (position null) or from below position and
// answers the next recent reference into range, or null.
PSObject* stackFindRecentRef(const RecentAllocRange* range, ObjectStack* s, PSObject* position);
// Visits every slot above the top: the rest of the current chunk and the
// spare chunks after it.  They hold what the running operator popped, which
// an error gives back by raising the top again.
void stackVisitAboveTop(ObjectStack* s, void (*visit)(PSObject* slot, void* data), void* data);

// ---- Stack depth parameters ---------------------------------------------------------

struct ParamSpec;

// "MaxDictStack" (500), "MaxExecStack" (10000) and "MaxOpStack" (100000) of
// the parameter set "user", each entry's word naming its stack's kind;
// registered at package stage 0.
extern const ParamSpec StackDepthParamTable[4];

// The effective maximum: max(requested, capacity) rounded up to 40 + 35k.
std::int32_t stackDepthRound(std::int32_t requested, std::int32_t capacity);
// Reads the current stack's maximum, or sets it (through the save-aware
// variable store, so that restore puts it back).
void stackDepthParamHandler(const ParamSpec* spec, const char* setName, int mode, void* value,
                            std::intptr_t argument);

// ---- Typed operand interface ----------------------------------------------------------
// Every pop handles underflow and bookkeeping; "kept" pops also push the
// object on the temporaries stack so that it stays reachable until the
// running operator returns.  A typed pop that fails its check has already
// popped (and kept) the object.

// Raises stackunderflow unless the operand stack holds at least n objects.
void opStackNeed(std::int32_t n);
inline void opStackPush(PSObject& obj) { stackPushObject(operandStack, obj); }
inline void opStackPush(const PSObject& obj) { stackPushObject(operandStack, obj); }
void opStackPop(PSObject* out);
inline void opStackTop(PSObject* out) { stackTopObject(operandStack, out); }
std::int32_t opStackPopInt();
std::int32_t execStackPopInt();
std::uint16_t opStackPopIndex();
std::uint16_t opStackPopCardinal();
std::uint16_t objectToIndex(std::uint32_t attr, std::uint32_t value);
void opStackPopNumber(float* out);
void execStackPopNumber(float* out);
// The raw value word; answers the type code (1 integer, 2 real).
inline int opStackPopNumberRaw(std::uint32_t* out)
{
    PSObject o;
    stackPopObject(operandStack, &o);
    int t = objectType(o);
    if (t != kTypeInteger && t != kTypeReal)
        raiseTypeCheck();
    *out = o.value;
    return t;
}
// Top into second, the one below into first.
void opStackPopTwoNumbers(float* first, float* second);
bool opStackPopBool();
void opStackPopString(PSObject* out);
void opStackPopReadableString(PSObject* out);
void opStackPopArray(PSObject* out);
void opStackPopProc(PSObject* out);
void opStackPopDict(PSObject* out);
void opStackPopFile(PSObject* out);
// An executable array or packed array that may be executed: what
// checkProc takes without an error.
inline bool procIsRunnable(const PSObject& obj)
{
    int t = objectType(obj);
    return (t == kTypeArray || t == kTypePackedArray) && objectExecutable(obj) &&
           (obj.attr & (kAttrAccessRead | kAttrAccessExecute)) != 0;
}
// Raises typecheck for anything but a procedure, invalidaccess for one that
// cannot be read or executed.
void checkProc(const PSObject& obj);
inline void opStackPushInt(std::int32_t v) { opStackPush(makeInteger(v)); }
inline void opStackPushCardinal(std::uint16_t v) { opStackPush(makeInteger(v)); }
inline void execStackPushInt(std::int32_t v) { execStackPush(makeInteger(v)); }
inline void opStackPushBool(int v) { opStackPush(makeBoolean(v != 0)); }
inline void opStackPushReal(float v) { opStackPush(makeReal(v)); }
inline void execStackPushReal(float v) { execStackPush(makeReal(v)); }
void opStackPushPoint(float first, float second);

// ---- Stack operators --------------------------------------------------------------------

void opStackDrop();          // pop
void exchOp();               // exch
void dupOp();                // dup
void copyOp();               // copy, the integer form
void indexOp();              // index
void rollOp();               // roll
void clearOp();              // clear
void countOp();              // count
void opStackPushMark();      // mark
void opStackClearToMark();   // cleartomark
void counttomarkOp();        // counttomark
void countdictstackOp();     // countdictstack
void countexecstackOp();     // countexecstack
void dictstackOp();          // dictstack
void execstackOp();          // execstack

// ---- Equality ----------------------------------------------------------------------------

bool objectsEqual(const PSObject& a, const PSObject& b);
