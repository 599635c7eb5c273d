/*
 * Helps operators take typed operands off the stack, push strings, run text and hold objects
 * beyond the stack by handle. A handle is the address of an object inside a pooled slot; slots
 * move between a free list and use, and a non-null space marks one in use. The collector treats
 * used slots as roots, and the end of a VM group frees the local ones. handlePoolInit must run at
 * stage 0 before a handle is taken.
 */
#include "interp/core/operatorSupport.h"

#include <cstring>

#include "interp/core/contextData.h"
#include "interp/core/engine.h"
#include "interp/core/error.h"
#include "interp/core/gc.h"
#include "interp/core/name.h"
#include "interp/core/objectStack.h"
#include "interp/core/pool.h"
#include "interp/core/stringOps.h"
#include "interp/core/vm.h"

namespace {

constexpr std::uint32_t kFatalHandleEvent = 0x24001231u;  // a group-end procedure told of another event

struct HandleBlock {
    HandleBlock* next;
    ObjectHandle slots[kHandlesPerBlock];
};

PoolRecord* blockPool = nullptr;
HandleBlock* blocks = nullptr;
ObjectHandle* freeList = nullptr;  // linked through the object's value word

// Clearing space is what makes the slot free to handlesMark, groupEnds and operandHandleRelease.
void slotFree(ObjectHandle* slot)
{
    slot->object = NullObject;
    objectSetLength(slot->object, 1);
    slot->nextFree = freeList;
    slot->space = nullptr;
    slot->uses = 0;
    freeList = slot;
}

// Finds the slot by address range, and answers null for an address in no block or not at the start
// of a slot. The cast needs object to be the first member of ObjectHandle.
ObjectHandle* slotOfHandle(Handle handle)
{
    for (HandleBlock* b = blocks; b; b = b->next) {
        auto* first = reinterpret_cast<const char*>(b->slots);
        auto* at = reinterpret_cast<const char*>(handle);
        if (at < first || at >= first + sizeof b->slots)
            continue;
        if ((at - first) % sizeof(ObjectHandle) != 0)
            return nullptr;
        return reinterpret_cast<ObjectHandle*>(handle);
    }
    return nullptr;
}

void handlesMark(void*, CollectorNode* node)
{
    for (HandleBlock* b = blocks; b; b = b->next)
        for (ObjectHandle& slot : b->slots) {
            if (!slot.space)
                continue;
            // Phase 2 marks handles to global objects; other phases mark those of the local space
            // now selected, leaving out handles of other local spaces.
            if (node->phase == 2 ? objectGlobal(slot.object) : slot.space == vm.localSpace)
                gcMarkPointer(node, &slot.object);
        }
}

// A VM group ends (its local space selected): its handles go, however many
// holders they had.
void groupEnds(int event)
{
    if (event != kCtxEventGroupEnds)
        CantHappenForExport(kFatalHandleEvent);
    for (HandleBlock* b = blocks; b; b = b->next)
        for (ObjectHandle& slot : b->slots)
            if (slot.space && slot.space == vm.localSpace)
                slotFree(&slot);
}

// kOperandAny takes each type that has a code of its own, but not kOperandOther.
bool codeAccepted(int have, int want)
{
    return want == kOperandAny ? have != kOperandOther : have == want;
}

} // namespace

int objectTypeCode(const PSObject& object)
{
    int full = objectFullType(object);
    if (full >= 0 && full <= 9)
        return full;
    switch (full) {
    case kTypePackedArray:
        return kOperandPackedArray;
    case kSubtypeGState:
        return kOperandGState;
    case kSubtypeCondition:
        return kOperandCondition;
    case kSubtypeLock:
        return kOperandLock;
    default:
        return kOperandOther;
    }
}

int operandTopType()
{
    opStackNeed(1);
    PSObject top;
    opStackTop(&top);
    return objectTypeCode(top);
}

std::uint32_t operandTopLength()
{
    opStackNeed(1);
    PSObject top;
    opStackTop(&top);
    if (objectType(top) == kTypeName) {
        const std::uint8_t* b = nullptr;
        std::uint32_t n = 0;
        nameText(top, &b, &n);
        return n;
    }
    if (objectType(top) == kTypeString)
        return objectLength(top);
    raiseTypeCheck();
}

// Copies a name or string as a C string. The operand is dropped last, so an error raised here
// leaves it on the stack.
void operandPopCString(char* buffer, std::uint32_t size)
{
    opStackNeed(1);
    PSObject top;
    opStackTop(&top);
    const std::uint8_t* bytes = nullptr;
    std::uint32_t n = 0;
    if (objectType(top) == kTypeName) {
        nameText(top, &bytes, &n);
    } else if (objectType(top) == kTypeString) {
        n = objectLength(top);
        // Read access matters only if the string fits; one too long gives a range check even when
        // unreadable.
        if (n < size && !objectReadable(top))
            raiseInvalidAccessAlways();
        bytes = n ? arenaAt<std::uint8_t>(top.value) : nullptr;
    } else {
        raiseTypeCheck();
    }
    // A name is held to the buffer's size as a string is.
    if (n >= size)
        raiseRangeCheck();
    if (n)
        std::memcpy(buffer, bytes, n);
    buffer[n] = 0;
    opStackDrop();
}

// The type is tested before the pop, so a refused operand stays on the stack.
void operandPopTyped(int code, PSObject* out)
{
    if (!codeAccepted(operandTopType(), code))
        raiseTypeCheck();
    opStackPop(out);
}

void operandPushString(const char* text)
{
    PSObject s;
    stringFromCString(0, text, &s);
    opStackPush(s);
}

// Moves the top operand into a slot with a use count of 1. When no slot is free, a whole block is
// added and its slots are put on the free list.
Handle operandPopHandle(int code)
{
    if (!codeAccepted(operandTopType(), code))
        raiseTypeCheck();
    if (!freeList) {
        auto* block = static_cast<HandleBlock*>(poolGet(blockPool));
        block->next = blocks;
        blocks = block;
        for (ObjectHandle& slot : block->slots)
            slotFree(&slot);
    }
    ObjectHandle* slot = freeList;
    freeList = slot->nextFree;
    slot->nextFree = nullptr;
    opStackPop(&slot->object);
    // The value must no longer depend on its VM's recent range.
    if (slot->object.attr & kAttrRecent)
        vmStoreCheck(&slot->object, nullptr);
    slot->uses = 1;
    // Set from the object's own VM, as this decides which collection marks the slot and whether a
    // group's end frees it.
    slot->space = objectGlobal(slot->object) ? vm.globalSpace : vm.localSpace;
    return &slot->object;
}

void operandHandleRelease(Handle handle)
{
    ObjectHandle* slot = slotOfHandle(handle);
    // A free slot is no handle: releasing it again would put it on the free
    // list twice.
    if (!slot || !slot->space)
        raiseUndefined();
    // The slot returns to the free list when the last use goes; the handle must not be used after
    // that.
    if (--slot->uses <= 0)
        slotFree(slot);
}

void handlePoolInit(int stage)
{
    if (stage != 0)
        return;
    // Old blocks are forgotten, not returned, so handles taken before this are no longer
    // recognised.
    blocks = nullptr;
    freeList = nullptr;
    blockPool = poolCreate(sizeof(HandleBlock), 5, 0, 0, 0);
    gcRootProcAddLocal(handlesMark, nullptr);
    GCRootProcAddGlobal(handlesMark, nullptr);
    contextDataRegister(nullptr, 0, groupEnds, 1u << kCtxEventGroupEnds);
}

int handleBlockCount()
{
    int n = 0;
    for (HandleBlock* b = blocks; b; b = b->next)
        ++n;
    return n;
}

int handleFreeCount()
{
    int n = 0;
    for (ObjectHandle* s = freeList; s; s = s->nextFree)
        ++n;
    return n;
}

// Runs the text as an executable string and returns 0 or the interpreter's error code, which is
// not cleared here.
std::int32_t executeCString(const char* text)
{
    PSObject s;
    stringFromCString(kAttrExecutable, text, &s);
    if (interpExecute(s) == 0)
        return 0;
    return interpGetError();
}

int raisePendingError()
{
    std::int32_t code = interpGetError();
    if (code != 0) {
        // Cleared before raising, so the same error is not found pending again.
        interpSetError(0);
        raisePSError(code);
    }
    return 0;
}
