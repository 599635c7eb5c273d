/*
 * Stores each object stack as a doubly linked chain of fixed-size chunks and moves between them as
 * the stack grows and shrinks. Slot 0 of a chunk links it to its neighbours, the shadow slot
 * copies the object just below the chunk, and objects start at slot 2. stackOverflowGrow and
 * stackUnderflow copy a few objects across each boundary, so every chunk behind the current one
 * counts for 35 objects. Walks, indexing, rolls and copies to and from arrays rest on that layout.
 * So do the restore check, the marking of collector roots and the search for recent references.
 */
#include "interp/objects/objectStack.h"

#include <memory>

#include "interp/error/error.h"
#include "interp/memory/pool.h"
#include "interp/objects/objectHooks.h"
#include "interp/params/param.h"

RecentAllocRange recentAllocRanges[2] = {};
std::uint32_t recentAllocOwner = 0;

ObjectStack* operandStack = nullptr;
ObjectStack* executionStack = nullptr;
ObjectStack* dictionaryStack = nullptr;
ObjectStack* temporariesStack = nullptr;

// The last column is the stack kind, which stackDepthParamHandler uses to pick the stack. The
// temporaries stack has no entry, and the row with a null name ends the table.
const ParamSpec StackDepthParamTable[4] = {
    {"MaxDictStack", kParamInteger, 500, stackDepthParamHandler, kStackDictionary},
    {"MaxExecStack", kParamInteger, 10000, stackDepthParamHandler, kStackExecution},
    {"MaxOpStack", kParamInteger, 100000, stackDepthParamHandler, kStackOperand},
    {nullptr, 0, 0, nullptr, 0},
};

namespace {

// Slot 36: the last object a chunk keeps once the next one has taken over.
constexpr int kLastKeptSlot = kStackFirstSlot + kStackChunkKept - 1;

PoolRecord* chunkPool = nullptr;
ObjectStack* overflowed = nullptr;

// Slot 0 is no object: its attribute word holds the next chunk's arena offset and its value word
// the previous one's. Nothing may read it as an object.
inline PSObject* chunkNext(const PSObject* c) { return arenaAt<PSObject>(c[0].attr); }
inline PSObject* chunkPrev(const PSObject* c) { return arenaAt<PSObject>(c[0].value); }
inline void chunkSetNext(PSObject* c, PSObject* next) { c[0].attr = arenaOff(next); }
inline void chunkSetPrev(PSObject* c, PSObject* prev) { c[0].value = arenaOff(prev); }

PSObject* chunkTake()
{
    if (!chunkPool)
        return nullptr;
    return static_cast<PSObject*>(poolTryGet(chunkPool));
}

void chunkGive(PSObject* c) { poolPut(chunkPool, c); }

[[noreturn]] void overflow(ObjectStack* s)
{
    overflowed = s;
    raisePSError(kErrCodeStackOverflow);
}

[[noreturn]] void underflowError() { raiseErrorIndex(kErrNameStackUnderflow); }

void enterChunk(ObjectStack* s, PSObject* c)
{
    s->chunk = c;
    s->lowLimit = c + kStackFirstSlot;
    s->highLimit = c + kStackChunkSlots;
}

// A position in the logical order of the stack's slots: every chunk but the
// current one holds slots 2..36.
struct SlotRef {
    PSObject* chunk;
    PSObject* slot;
};

// Steps to the next deeper object, going from slot 2 to slot 36 of the chunk before. The slots
// above 36 there are skipped since the later chunk holds those objects. The caller makes sure a
// previous chunk exists.
inline void slotDown(SlotRef& r)
{
    if (r.slot == r.chunk + kStackFirstSlot) {
        r.chunk = chunkPrev(r.chunk);
        r.slot = r.chunk + kLastKeptSlot;
    } else {
        --r.slot;
    }
}

inline void slotUp(const ObjectStack* s, SlotRef& r)
{
    if (r.chunk != s->chunk && r.slot == r.chunk + kLastKeptSlot) {
        r.chunk = chunkNext(r.chunk);
        r.slot = r.chunk + kStackFirstSlot;
    } else {
        ++r.slot;
    }
}

// Writes a slot in place, keeping the next chunk's shadow a copy of the
// object just below its first slot.
inline void slotWrite(const ObjectStack* s, const SlotRef& r, const PSObject& obj)
{
    *r.slot = obj;
    // stackUnderflow copies the shadow back into slot 36, so a stale shadow would undo this write
    // when the stack shrinks.
    if (r.chunk != s->chunk && r.slot == r.chunk + kLastKeptSlot)
        chunkNext(r.chunk)[kStackShadowSlot] = obj;
}

SlotRef slotAtDepth(ObjectStack* s, std::int32_t n)
{
    PSObject* p = stackIndex(s, n);
    return SlotRef{s->cursorChunk, p};
}

void reverseSlots(ObjectStack* s, SlotRef lo, SlotRef hi, std::int32_t count)
{
    for (std::int32_t i = 0; i < count / 2; ++i) {
        PSObject a = *lo.slot;
        PSObject b = *hi.slot;
        slotWrite(s, lo, b);
        slotWrite(s, hi, a);
        slotUp(s, lo);
        slotDown(hi);
    }
}

} // namespace

// ---- Bookkeeping ---------------------------------------------------------------------

// ---- Records ---------------------------------------------------------------------------

void objectStackPackageInit(int stage)
{
    if (stage != 0)
        return;
    chunkPool = poolCreate(kStackChunkBytes, 0, 0, 0, 0);
    paramRegister("user", 0, StackDepthParamTable, nullptr);
}

ObjectStack* objectStackCreate(StackKind kind)
{
    if (!chunkPool)
        chunkPool = poolCreate(kStackChunkBytes, 0, 0, 0, 0);
    auto s = std::make_unique<ObjectStack>();
    auto* c = static_cast<PSObject*>(poolGet(chunkPool));
    chunkSetNext(c, nullptr);
    chunkSetPrev(c, nullptr);
    c[kStackShadowSlot] = NullObject;
    enterChunk(s.get(), c);
    s->top = s->lowLimit;
    s->capacity = kStackChunkObjects;
    s->maximum = kStackNoMaximum;
    s->cursor = nullptr;
    s->cursorChunk = nullptr;
    s->kind = kind;
    return s.release();
}

void objectStacksInit()
{
    operandStack = objectStackCreate(kStackOperand);
    executionStack = objectStackCreate(kStackExecution);
    dictionaryStack = objectStackCreate(kStackDictionary);
    temporariesStack = objectStackCreate(kStackTemporaries);
}

void stackDestroy(ObjectStack* s)
{
    if (!s)
        return;
    // Clearing steps back to the first chunk, from which the next links reach the whole chain,
    // spares included.
    stackClear(s);
    PSObject* c = s->chunk;
    while (c) {
        PSObject* next = chunkNext(c);
        chunkGive(c);
        c = next;
    }
    delete s;
}

ObjectStack* stackOverflowLast() { return overflowed; }

// Moves to the next chunk when top has reached highLimit. The topmost objects are copied over, so
// operators working near the top find them in the current chunk; the object below them becomes the
// shadow.
void stackOverflowGrow(ObjectStack* s)
{
    PSObject* full = s->chunk;
    PSObject* next = chunkNext(full);
    // A spare was counted in capacity when it was first linked, so the limit is tested only for a
    // new chunk.
    if (!next) {
        if (s->capacity >= s->maximum)
            overflow(s);
        next = chunkTake();
        if (!next)
            overflow(s);
        chunkSetNext(full, next);
        chunkSetPrev(next, full);
        chunkSetNext(next, nullptr);
        // Only the kept slots add room, since the carried objects occupy slots in both chunks.
        s->capacity += kStackChunkKept;
    }
    PSObject* carried = s->top - kStackCarried;
    next[kStackShadowSlot] = carried[-1];
    for (int i = 0; i < kStackCarried; ++i)
        next[kStackFirstSlot + i] = carried[i];
    enterChunk(s, next);
    s->top = next + kStackFirstSlot + kStackCarried;
}

// Steps back to the previous chunk. The chunks beyond the current one go back to the pool, but the
// current one stays linked, so a stack moving to and fro over one boundary does not take and
// return a chunk each time.
void stackUnderflow(ObjectStack* s)
{
    PSObject* cur = s->chunk;
    for (PSObject* spare = chunkNext(cur); spare;) {
        PSObject* after = chunkNext(spare);
        chunkGive(spare);
        s->capacity -= kStackChunkKept;
        spare = after;
    }
    chunkSetNext(cur, nullptr);
    PSObject* prev = chunkPrev(cur);
    if (!prev)
        underflowError();
    std::ptrdiff_t below = s->top - s->lowLimit; // zero or negative
    // Pushes and writes in the chunk being left may have changed the shared objects, so the
    // previous chunk's copies of them are refreshed.
    prev[kLastKeptSlot] = cur[kStackShadowSlot];
    for (int i = 0; i < kStackCarried; ++i)
        prev[kLastKeptSlot + 1 + i] = cur[kStackFirstSlot + i];
    enterChunk(s, prev);
    // The distance from lowLimit is kept: with one object left in the current chunk, top lands on
    // slot 38, and the object copied to slot 37 stays on the stack.
    s->top = prev + kLastKeptSlot + 1 + below;
    // The chunk left stays linked as the spare.
}

int stackPushGuarded(ObjectStack* s, const PSObject& obj)
{
    std::int32_t saved = s->maximum;
    // The reserve is subtracted in the comparison so that adding it cannot overflow. Protecting
    // the push lets the old maximum be put back on failure too.
    s->maximum = saved > kStackNoMaximum - kStackGuardedReserve ? kStackNoMaximum : saved + kStackGuardedReserve;
    ErrorFrame frame;
    bool failed = frame.protect([&] { stackPushObject(s, obj); });
    s->maximum = saved;
    return failed ? 0 : 1;
}

// Moves top to a slot address in any chunk of the stack, up or down. Moving up relies on the slots
// above top still holding their old objects, which become live again. An address in none of the
// chunks leaves the stack unchanged.
void stackSetTop(ObjectStack* s, PSObject* position)
{
    // Where is it: 0 in the current chunk, 1 ahead in the spares, -1 behind.
    int where = 2;
    PSObject* target = nullptr;
    if (position >= s->lowLimit && position <= s->highLimit) {
        where = 0;
        target = s->chunk;
    }
    if (where == 2) {
        for (PSObject* c = chunkNext(s->chunk); c; c = chunkNext(c)) {
            if (position >= c + kStackFirstSlot && position <= c + kStackChunkSlots) {
                where = 1;
                target = c;
                break;
            }
        }
    }
    if (where == 2) {
        for (PSObject* c = chunkPrev(s->chunk); c; c = chunkPrev(c)) {
            if (position >= c + kStackFirstSlot && position <= c + kStackChunkSlots) {
                where = -1;
                target = c;
                break;
            }
        }
    }
    if (where == 2)
        return;
    bool books = stackKeepsBooks(s);
    if (where == 0 && !books) {
        s->top = position;
        return;
    }
    // One slot at a time, with the bookkeeping of a push or a pop.
    auto stepUp = [&] {
        PSObject* p = s->top++;
        if (books && (p->attr & kAttrRecent))
            recentPushNoteSlow(*p);
    };
    auto stepDown = [&] {
        PSObject popped = *--s->top;
        if (books && (popped.attr & kAttrRecent))
            recentPopNoteSlow(popped);
    };
    if (where == 1) {
        while (s->chunk != target) {
            // The chunk is filled first because stackOverflowGrow carries over the objects just
            // below top.
            while (s->top < s->highLimit)
                stepUp();
            stackOverflowGrow(s);
        }
    } else if (where == -1) {
        // Slots above the kept ones of a chunk behind are the next chunk's
        // first slots.
        while (target != s->chunk && position > target + kLastKeptSlot + 1) {
            PSObject* next = chunkNext(target);
            // The same position seen from the next chunk: slot 38 behind becomes slot 3 there, 35
            // lower.
            position = next + (position - target) - kStackChunkKept;
            target = next;
        }
        while (s->chunk != target) {
            while (s->top > s->lowLimit)
                stepDown();
            stackUnderflow(s);
        }
    }
    while (s->top < position)
        stepUp();
    while (s->top > position)
        stepDown();
}

void stackClear(ObjectStack* s)
{
    bool books = stackKeepsBooks(s);
    for (;;) {
        if (books) {
            // Emptying to lowLimit before stepping back puts top at slot 37 of the previous chunk,
            // so a carried object is noted once, not in both chunks.
            for (PSObject* p = s->top; p > s->lowLimit;) {
                PSObject popped = *--p;
                if (popped.attr & kAttrRecent)
                    recentPopNoteSlow(popped);
            }
        }
        s->top = s->lowLimit;
        if (!chunkPrev(s->chunk))
            break;
        stackUnderflow(s);
    }
}

PSObject* stackIndex(ObjectStack* s, std::int32_t n)
{
    if (n < 0)
        raiseRangeCheck();
    PSObject* c = s->chunk;
    std::ptrdiff_t here = s->top - s->lowLimit;
    if (here < 0)
        here = 0;
    PSObject* p;
    if (n < here) {
        p = s->top - 1 - n;
    } else {
        // With here = 3 and n = 40, left is 37; one whole chunk takes off 35, and the object is at
        // slot 36 - 2 = 34 of the chunk before that.
        std::int64_t left = std::int64_t(n) - here;
        c = chunkPrev(c);
        while (c && left >= kStackChunkKept) {
            left -= kStackChunkKept;
            c = chunkPrev(c);
        }
        if (!c)
            underflowError();
        p = c + kLastKeptSlot - left;
    }
    s->cursor = p;
    s->cursorChunk = c;
    return p;
}

// Moves one object toward the top. It relies on cursorChunk from the preceding stackIndex or
// stackIndexNext call, so position must be the pointer that call returned.
PSObject* stackIndexNext(ObjectStack* s, PSObject* position)
{
    PSObject* c = s->cursorChunk;
    PSObject* p = position + 1;
    if (c != s->chunk && p > c + kLastKeptSlot) {
        c = chunkNext(c);
        p = c + kStackFirstSlot;
    }
    if (c == s->chunk && p >= s->top) {
        s->cursor = nullptr;
        return nullptr;
    }
    s->cursor = p;
    s->cursorChunk = c;
    return p;
}

std::int32_t stackCountUpTo(const ObjectStack* s, std::int32_t n)
{
    // A negative n turns into a huge unsigned limit, so the whole stack is counted.
    std::uint32_t limit = std::uint32_t(n);
    std::ptrdiff_t here = s->top - s->lowLimit;
    std::uint32_t count = here > 0 ? std::uint32_t(here) : 0;
    for (PSObject* c = chunkPrev(s->chunk); c && count < limit; c = chunkPrev(c))
        count += kStackChunkKept;
    return std::int32_t(count < limit ? count : limit);
}

void stackWalk(ObjectStack* s, StackWalkProc proc, void* context)
{
    PSObject* c = s->chunk;
    PSObject* p = s->top;
    PSObject* low = s->lowLimit;
    for (;;) {
        while (p > low) {
            --p;
            if (proc(p, context) == 0)
                return;
        }
        c = chunkPrev(c);
        if (!c)
            return;
        // Starting just above slot 36 keeps the carried copies from being visited twice.
        p = c + kLastKeptSlot + 1;
        low = c + kStackFirstSlot;
    }
}

std::int32_t stackCountToMark(const ObjectStack* s)
{
    std::int32_t count = 0;
    bool found = false;
    struct Walk {
        std::int32_t* count;
        bool* found;
    } w{&count, &found};
    stackWalk(const_cast<ObjectStack*>(s),
              [](PSObject* o, void* ctx) {
                  auto* walk = static_cast<Walk*>(ctx);
                  if (objectIsMark(*o)) {
                      *walk->found = true;
                      return 0;
                  }
                  ++*walk->count;
                  return 1;
              },
              &w);
    if (!found)
        raiseErrorIndex(kErrNameUnmatchedMark);
    return count;
}

void stackCopyObjects(ObjectStack* from, ObjectStack* to, std::int32_t n)
{
    if (n <= 0)
        return;
    // Finding the deepest object first raises stackunderflow before anything is pushed if the
    // stack holds fewer than n.
    SlotRef r = slotAtDepth(from, n - 1);
    // When both stacks are the same, pushing can move from->chunk on, so the original is
    // remembered.
    PSObject* startChunk = from->chunk;
    for (std::int32_t i = 0; i < n; ++i) {
        stackPushObject(to, *r.slot);
        if (i + 1 < n) {
            // The source's own chunks are never given back while it grows,
            // and its objects lie below its original top.
            if (r.chunk != startChunk && r.slot == r.chunk + kLastKeptSlot) {
                r.chunk = chunkNext(r.chunk);
                r.slot = r.chunk + kStackFirstSlot;
            } else {
                ++r.slot;
            }
        }
    }
}

void stackCopyWithin(ObjectStack* s, std::int32_t n) { stackCopyObjects(s, s, n); }

void stackRoll(ObjectStack* s, std::int32_t n, std::int32_t j)
{
    if (n <= 0)
        return;
    // Checked before the early exit, so a roll by 0 still needs n objects.
    if (stackCountUpTo(s, n) < n)
        underflowError();
    if (j == 0 || n == 1)
        return;
    // Rotating the top n by j toward the top: reverse all n, then the
    // bottom j, then the top n - j.
    SlotRef bottom = slotAtDepth(s, n - 1);
    SlotRef top = slotAtDepth(s, 0);
    // With a b c d, d on top, and j = 1: the full reversal gives d c b a, the bottom one stays d,
    // and reversing the upper three gives d a b c.
    reverseSlots(s, bottom, top, n);
    SlotRef split = bottom;
    for (std::int32_t i = 0; i < j; ++i)
        slotUp(s, split);
    SlotRef belowSplit = split;
    slotDown(belowSplit);
    reverseSlots(s, bottom, belowSplit, j);
    reverseSlots(s, split, top, n - j);
}

void stackToArray(PSObject* array, ObjectStack* s)
{
    std::int32_t depth = stackDepth(s);
    std::int32_t count = std::int32_t(objectLength(*array));
    if (depth < count)
        count = depth;
    if (count > 0) {
        // The deepest object copied goes to index 0 and the top of the stack to the last index.
        PSObject* p = stackIndex(s, count - 1);
        for (std::int32_t i = 0; i < count && p; ++i) {
            objectArrayPut(*array, std::uint32_t(i), *p);
            p = stackIndexNext(s, p);
        }
    }
    objectSetLength(*array, std::uint32_t(count));
}

void arrayToStack(const PSObject& array, ObjectStack* s)
{
    std::uint32_t length = objectLength(array);
    for (std::uint32_t i = 0; i < length; ++i) {
        PSObject element;
        objectArrayGet(array, i, &element);
        stackPushObject(s, element);
    }
}


// ---- Restore check, collector roots, recent references ---------------------------------

namespace {

struct RestoreWalk {
    ObjectStack* stack;
    int level;
    bool flagged;
};

// Without the hook nothing counts as surviving, so the check errs toward refusing.
bool survives(const PSObject& o, int level)
{
    const ObjectHooks& h = objectHooks();
    return h.vmSurvivesRestore ? h.vmSurvivesRestore(o, level) : false;
}

int restoreCheckObject(PSObject* o, void* context)
{
    auto* w = static_cast<RestoreWalk*>(context);
    // Global objects and those whose save level is not above the target pass without a further
    // test.
    if (objectGlobal(*o) || objectSaveLevel(*o) <= w->level)
        return 1;
    bool keep;
    switch (objectFullType(*o)) {
    case kTypeFile:
        if (!survives(*o, w->level)) {
            // A file on the execution stack does not block the restore: an executable null takes
            // its place.
            if (w->stack->kind == kStackExecution) {
                PSObject n = NullObject;
                n.attr |= kAttrExecutable;
                *o = n;
                return 1;
            }
            w->flagged = true;
            return 0;
        }
        keep = true;
        break;
    case kTypeDictionary:
        keep = objectLength(*o) != 0 || survives(*o, w->level);
        break;
    case kSubtypeSave: {
        const ObjectHooks& h = objectHooks();
        int saveLevel = h.saveObjectLevel ? h.saveObjectLevel(*o) : objectInt(*o);
        keep = saveLevel < w->level || saveLevel <= 0;
        break;
    }
    default:
        keep = survives(*o, w->level);
        break;
    }
    if (!keep) {
        w->flagged = true;
        return 0;
    }
    // The object outlives the newer levels, so it is relabelled with the level restored to.
    objectSetSaveLevel(*o, w->level);
    return 1;
}

} // namespace

bool restoreCheckStack(ObjectStack* s, int level)
{
    RestoreWalk w{s, level, false};
    stackWalk(s, restoreCheckObject, &w);
    return w.flagged;
}

bool restoreCheckStacks(int level)
{
    if (objectHooks().errorInfoReset)
        objectHooks().errorInfoReset();
    // The first stack with an object that would not survive ends the check; the temporaries stack
    // is not examined.
    return restoreCheckStack(operandStack, level) || restoreCheckStack(dictionaryStack, level) ||
           restoreCheckStack(executionStack, level);
}

void stacksMarkRoots()
{
    auto mark = objectHooks().gcMarkPointer;
    if (!mark)
        return;
    ObjectStack* order[] = {operandStack, executionStack, temporariesStack, dictionaryStack};
    for (ObjectStack* s : order) {
        if (!s)
            continue;
        stackWalk(s,
                  [](PSObject* o, void* ctx) {
                      (*static_cast<decltype(mark)*>(ctx))(o);
                      return 1;
                  },
                  &mark);
    }
}

// Searches from the top down. A null position starts anew; passing the last result continues just
// below it, using cursorChunk, so no other cursor-moving call such as stackIndex may come between.
PSObject* stackFindRecentRef(const RecentAllocRange* range, ObjectStack* s, PSObject* position)
{
    SlotRef r;
    if (!position) {
        s->cursor = nullptr;
        s->cursorChunk = nullptr;
        if (s->top <= s->lowLimit && !chunkPrev(s->chunk))
            return nullptr;
        if (s->top <= s->lowLimit) {
            r.chunk = chunkPrev(s->chunk);
            r.slot = r.chunk + kLastKeptSlot;
        } else {
            r.chunk = s->chunk;
            r.slot = s->top - 1;
        }
    } else {
        if (!s->cursorChunk)
            return nullptr;
        r.chunk = s->cursorChunk;
        r.slot = position;
        if (r.slot == r.chunk + kStackFirstSlot && !chunkPrev(r.chunk))
            return nullptr;
        slotDown(r);
    }
    for (;;) {
        PSObject* o = r.slot;
        // The flag is needed as well as the range, since an integer's value could happen to fall
        // between begin and end.
        if ((o->attr & kAttrRecent) && o->value >= range->begin && o->value < range->end) {
            s->cursor = o;
            s->cursorChunk = r.chunk;
            return o;
        }
        if (r.slot == r.chunk + kStackFirstSlot && !chunkPrev(r.chunk))
            break;
        slotDown(r);
    }
    s->cursor = nullptr;
    return nullptr;
}

void stackVisitAboveTop(ObjectStack* s, void (*visit)(PSObject* slot, void* data), void* data)
{
    for (PSObject* o = s->top; o < s->highLimit; ++o)
        visit(o, data);
    // Spare chunks are visited from the shadow slot on, leaving out slot 0 with its links.
    for (PSObject* c = chunkNext(s->chunk); c; c = chunkNext(c))
        for (PSObject* o = c + kStackShadowSlot; o < c + kStackChunkSlots; ++o)
            visit(o, data);
}

// ---- Depth parameters ----------------------------------------------------------------------

std::int32_t stackDepthRound(std::int32_t requested, std::int32_t capacity)
{
    std::int32_t v = requested > capacity ? requested : capacity;
    // 500 becomes 530: 494 % 35 is 4, and 500 - 4 + 34 = 530. The bound keeps adding up to 34 from
    // overflowing.
    if (v < 0x7FFFFFD7)
        v = v - ((v - 6) % 35) + 34;
    return v;
}

void stackDepthParamHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    ObjectStack* stacks[] = {operandStack, executionStack, dictionaryStack, temporariesStack};
    std::intptr_t kind = spec->variable;
    if (kind < 0 || kind > kStackTemporaries || !stacks[kind])
        CantHappenForExport(0);
    ObjectStack* s = stacks[kind];
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        v->integer = s->maximum;
        return;
    }
    std::int32_t rounded = stackDepthRound(v->integer, s->capacity);
    // Going through the hook lets a restore bring back the old maximum; without it the change is
    // permanent.
    if (objectHooks().saveLevelChangeLog)
        objectHooks().saveLevelChangeLog(&s->maximum, rounded);
    else
        s->maximum = rounded;
}
