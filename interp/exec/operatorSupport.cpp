/*
 * Lets native code work on PostScript objects through C++ calls, mostly by pushing operands,
 * calling the operator's own procedure and popping the typed result, so the language's access and
 * type rules apply. Handles are slots in pooled blocks. A slot's space field tells whether it is
 * in use, and marking, release and the end of a VM group all go by it. handlePoolInit must run
 * with stage 0 before the first handle is taken. Type tests come before pops, so a refused operand
 * stays on the stack. Code run through the engine leaves its error pending, and raisePendingError
 * turns that into a raised one.
 */
#include "interp/exec/operatorSupport.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/binaryToken.h"
#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/polymorphic.h"
#include "interp/objects/stringOps.h"
#include "interp/objects/typeOps.h"
#include "interp/streams/fileObject.h"

namespace {

constexpr std::uint32_t kFatalHandleEvent = 0x24001231u;  // a group-end procedure told of another event

// A handle is the address of a slot's object, so blocks must not move or be returned while handles
// into them exist. Nothing here returns a block; freed slots are reused instead.
struct HandleBlock {
    HandleBlock* next;
    ObjectHandle slots[kHandlesPerBlock];
};

PoolRecord* blockPool = nullptr;
HandleBlock* blocks = nullptr;
// The chain runs through each slot's nextFree field, and the slot freed last is taken first.
ObjectHandle* freeList = nullptr;  // linked through the object's value word

// Sets every field, so it also prepares the slots of a new block. It does not test whether the
// slot is already free; callers must, because a slot linked twice would be handed out to two
// holders.
void slotFree(ObjectHandle* slot)
{
    slot->object = NullObject;
    objectSetLength(slot->object, 1);
    slot->nextFree = freeList;
    slot->space = nullptr;
    slot->uses = 0;
    freeList = slot;
}

// Compares addresses without reading through the handle, so a stale or foreign pointer just gives
// null. The cost grows with the number of blocks.
ObjectHandle* slotOfHandle(Handle handle)
{
    for (HandleBlock* b = blocks; b; b = b->next)
        for (ObjectHandle& slot : b->slots)
            if (&slot.object == handle)
                return &slot;
    return nullptr;
}

// Registered for both local and global collections; the phase tells which objects to mark.
void handlesMark(void*, CollectorNode* node)
{
    for (HandleBlock* b = blocks; b; b = b->next)
        for (ObjectHandle& slot : b->slots) {
            if (!slot.space)
                continue;
            // Phase 2 marks the held objects that are global. Any other phase marks only slots
            // recorded under the currently selected local space, so handles of other local spaces
            // are passed over.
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
    // Slots holding global objects carry the global space and so survive. A handle freed here must
    // not be used by its holder again: releasing it raises undefined while the slot is free, and
    // once the slot is reused the address belongs to a new holder.
    for (HandleBlock* b = blocks; b; b = b->next)
        for (ObjectHandle& slot : b->slots)
            if (slot.space && slot.space == vm.localSpace)
                slotFree(&slot);
}

// A request for any type still refuses kOperandOther, so objects without a code in this interface
// do not get through.
bool codeAccepted(int have, int want)
{
    return want == kOperandAny ? have != kOperandOther : have == want;
}

} // namespace

// Full types 0 to 9 are already the interface's codes, so an array's 9 is returned as it is. The
// other known types are mapped one by one, and the rest become kOperandOther.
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

int objectTypeCodeOf(const PSObject& object) { return objectTypeCode(object); }

// ---- Simple objects and conversions ----------------------------------------------------

void objectMakeNull(PSObject* out) { *out = NullObject; }

void objectMakeInt(PSObject* out, std::int32_t value) { *out = makeInteger(value); }

bool objectIsGlobal(const PSObject& object) { return objectGlobal(object); }

// rcheck replaces the pushed object with a boolean, which is popped again, so the stack ends as it
// began when the check passes.
void objectCheckReadable(const PSObject& object)
{
    opStackPush(object);
    rcheckOp();
    if (!opStackPopBool())
        raiseInvalidAccessAlways();
}

std::int32_t objectGetCardinal(const PSObject& object)
{
    if (objectType(object) != kTypeInteger)
        raiseTypeCheck();
    if (objectInt(object) < 0)
        raiseRangeCheck();
    return objectInt(object);
}

// The maximum itself is accepted: with 10, the value 10 passes and 11 is a rangecheck.
std::int32_t objectGetCardinalMax(const PSObject& object, std::int32_t maximum)
{
    std::int32_t value = objectGetCardinal(object);
    if (value > maximum)
        raiseRangeCheck();
    return value;
}

// Integers beyond 24 bits of magnitude may be rounded by the float: 16777217 becomes 16777216.
void objectGetNumber(const PSObject& object, float* out)
{
    if (objectType(object) == kTypeInteger)
        *out = float(objectInt(object));
    else if (objectType(object) == kTypeReal)
        *out = objectReal(object);
    else
        raiseTypeCheck();
}

int objectGetBool(const PSObject& object)
{
    if (objectType(object) != kTypeBoolean)
        raiseTypeCheck();
    return objectBool(object) ? 1 : 0;
}

void objectCheckArray(const PSObject& object, std::int32_t n)
{
    int code = objectTypeCodeOf(object);
    if (code != kOperandArray && code != kOperandPackedArray)
        raiseTypeCheck();
    objectCheckReadable(object);
    // The sign is tested before the cast, since -1 would otherwise turn into 4294967295 and match
    // no real length.
    if (n >= 0 && objectLength(object) != std::uint32_t(n))
        raiseRangeCheck();
}

char* stringObjectDupC(const PSObject& object)
{
    if (objectType(object) != kTypeString)
        raiseTypeCheck();
    // Checking access before allocating matters: the pop below would raise on an unreadable
    // string, and the heap copy would then be lost.
    objectCheckReadable(object);
    opStackPush(object);
    std::uint32_t length = operandTopLength();
    auto* copy = static_cast<char*>(memAlloc(length + 1));
    if (!copy) {
        // Takes off the string pushed above, so the caller's stack is unchanged when limitcheck is
        // raised.
        opStackDrop();
        raiseLimitCheck();
    }
    operandPopCString(copy, length + 1);
    return copy;
}

// ---- The operand stack -----------------------------------------------------------------

int operandTopType()
{
    opStackNeed(1);
    PSObject top;
    opStackTop(&top);
    return objectTypeCode(top);
}

// The length leaves out the terminating NUL, so a buffer for operandPopCString needs one byte
// more.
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
        // Access is tested only for a string that fits, so one that is both too long and
        // unreadable gives rangecheck. With size 4, "abc" fits with its NUL and "abcd" does not.
        if (n < size && !objectReadable(top))
            raiseInvalidAccessAlways();
        // An empty string has no bytes to address; the copy below is skipped for it and only the
        // NUL is written.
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
    // Dropped only after the copy, so each error above leaves the operand in place.
    opStackDrop();
}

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

Handle operandPopHandle(int code)
{
    if (!codeAccepted(operandTopType(), code))
        raiseTypeCheck();
    // A new block is taken only when no slot is free. Freeing its ten slots in order links them
    // all, and the last one is handed out first.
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
    // Setting the space puts the slot in use: from here it is marked, can be released and, if
    // local, goes when its group ends.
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
    // The count starts at 1, so one release frees a slot whose count was not raised since.
    if (--slot->uses <= 0)
        slotFree(slot);
}

// Stage 0 empties both lists before making the pool, so handles from an earlier start are no
// longer recognised.
void handlePoolInit(int stage)
{
    if (stage != 0)
        return;
    blocks = nullptr;
    freeList = nullptr;
    blockPool = poolCreate(sizeof(HandleBlock), 5, 0, 0, 0);
    gcRootProcAddLocal(handlesMark, nullptr);
    GCRootProcAddGlobal(handlesMark, nullptr);
    // The mask has only the group-end bit set, which is why groupEnds treats any other event as
    // fatal.
    contextDataRegister(nullptr, 0, groupEnds, 1u << kCtxEventGroupEnds);
}

int handleBlockCount()
{
    int n = 0;
    for (HandleBlock* b = blocks; b; b = b->next)
        ++n;
    return n;
}

// Slots in use are ten times the block count less this: 2 blocks with 13 free slots mean 7 handles
// held.
int handleFreeCount()
{
    int n = 0;
    for (ObjectHandle* s = freeList; s; s = s->nextFree)
        ++n;
    return n;
}

int operandStackChunkEmpty() { return operandStack->top <= operandStack->lowLimit ? 1 : 0; }

float operandPopFloat()
{
    float value = 0;
    opStackPopNumber(&value);
    return value;
}

void operandPushFloat(float value) { opStackPushReal(value); }

void operandPushName(const char* text)
{
    PSObject name;
    // Only the first slash is taken off, so "//a" gives a literal name whose text is "/a".
    if (text[0] == '/') {
        nameFromCString(text + 1, &name);
        name.attr &= ~kAttrExecutable;
    } else {
        nameFromCString(text, &name);
        name.attr |= kAttrExecutable;
    }
    opStackPush(name);
}

// Takes the text as it stands: a leading slash becomes part of the name, unlike in
// operandPushName.
void operandPushLiteralName(const char* text)
{
    PSObject name;
    nameFromCString(text, &name);
    name.attr &= ~kAttrExecutable;
    opStackPush(name);
}

void operandPush(const PSObject& object) { opStackPush(object); }

StreamRecord* operandPopStream()
{
    PSObject file;
    opStackPopFile(&file);
    return fileObjectStream(file);
}

void operandPushStream(StreamRecord* stream, bool executable)
{
    PSObject file;
    fileObjectFromStream(stream, executable, &file);
    opStackPush(file);
}

// ---- Arrays and dictionaries -----------------------------------------------------------

void arrayPutObject(const PSObject& array, std::int32_t index, const PSObject& object)
{
    if (objectType(array) != kTypeArray)
        raiseTypeCheck();
    if (index < 0 || std::uint32_t(index) >= objectLength(array))
        raiseRangeCheck();
    // The store check works on a copy, since the caller's object is const; the store then uses the
    // copy's attributes and value.
    PSObject target = array;
    // The array must no longer depend on its VM's recent range.
    if (target.attr & kAttrRecent)
        vmStoreCheck(&target, nullptr);
    arrayPutChecked(target.attr, target.value, std::uint32_t(index), object);
}

void arrayPutInt(const PSObject& array, std::int32_t index, std::int32_t value)
{
    PSObject object;
    objectMakeInt(&object, value);
    arrayPutObject(array, index, object);
}

void arrayPutNumber(const PSObject& array, std::int32_t index, const float* value)
{
    double whole = 0;
    double fraction = std::modf(double(*value), &whole);
    // 2.0 is stored as integer 2, while 2.5 and 3000000000.0 stay real. The bounds are compared as
    // doubles, which hold them exactly, before the cast that would be undefined outside them. A
    // NaN or an infinity fails the test and stays real too.
    if (float(fraction) == 0.0f && whole >= -2147483648.0 && whole <= 2147483647.0) {
        arrayPutInt(array, index, std::int32_t(whole));
        return;
    }
    opStackPush(array);
    opStackPush(makeInteger(index));
    opStackPush(makeReal(*value));
    putOp();
}

void packedArrayGetElement(const PSObject& array, std::int32_t index, PSObject* out)
{
    if (objectTypeCodeOf(array) != kOperandPackedArray || index < 0 || std::uint32_t(index) >= objectLength(array))
        CantHappenForExport(kFatalElementOutside);
    opStackPush(array);
    opStackPush(makeInteger(index));
    getOp();
    // An element whose type has no code here raises typecheck and is left on the operand stack.
    operandPopTyped(kOperandAny, out);
}

// A plain array is read straight from the arena with no access check, so callers that need one use
// objectCheckArray first. Everything else goes to packedArrayGetElement, which treats a value that
// is no packed array as an impossible state.
void arrayGetElement(const PSObject& array, std::int32_t index, PSObject* out)
{
    if (objectType(array) != kTypeArray) {
        packedArrayGetElement(array, index, out);
        return;
    }
    if (index < 0 || std::uint32_t(index) >= objectLength(array))
        CantHappenForExport(kFatalElementOutside);
    *out = arenaAt<PSObject>(array.value)[index];
}

std::int32_t arrayGetCardinal(const PSObject& array, std::int32_t index)
{
    PSObject element;
    arrayGetElement(array, index, &element);
    return objectGetCardinal(element);
}

void arrayGetNumber(const PSObject& array, std::int32_t index, float* out)
{
    PSObject element;
    arrayGetElement(array, index, &element);
    objectGetNumber(element, out);
}

int arrayGetBool(const PSObject& array, std::int32_t index)
{
    PSObject element;
    arrayGetElement(array, index, &element);
    return objectGetBool(element);
}

// The array operator checks n and raises its own errors. The handle is taken at once, and the
// caller ends its use with operandHandleRelease.
Handle arrayCreateHandle(std::int32_t n)
{
    opStackPush(makeInteger(n));
    arrayOp();
    return operandPopHandle(kOperandArray);
}

Handle dictCreateHandle(std::int32_t n)
{
    opStackPush(makeInteger(n));
    dictOp();
    return operandPopHandle(kOperandDictionary);
}

void objectGet(const PSObject& container, const PSObject& key, PSObject* out)
{
    opStackPush(container);
    opStackPush(key);
    getOp();
    operandPopTyped(kOperandAny, out);
}

void objectPut(const PSObject& container, const PSObject& key, const PSObject& value)
{
    opStackPush(container);
    opStackPush(key);
    opStackPush(value);
    putOp();
}

int dictForAll(const PSObject& dict, DictEntryProc proc, void* data)
{
    // Carries the caller's procedure and data through the walker's single data pointer. It lives
    // on this stack frame, which is enough because it is used only during the walk.
    struct Walk {
        DictEntryProc proc;
        void* data;
    } walk{proc, data};
    auto step = [](void* w, PSObject* entry) {
        auto* walk = static_cast<Walk*>(w);
        return walk->proc(entry[0], entry[1], walk->data, entry);
    };
    return dictForEachEntry(dict, step, &walk) ? 1 : 0;
}

// ---- Running PostScript ----------------------------------------------------------------

std::int32_t executeCString(const char* text)
{
    PSObject s;
    // Answers, never raises: text too long for a string leaves its code
    // pending like any error of the text.
    ErrorFrame frame;
    // Only making the string needs the frame; interpExecute reports failure by its result.
    if (frame.protect([&] { stringFromCString(kAttrExecutable, text, &s); })) {
        interpSetError(frame.code());
        return frame.code();
    }
    if (interpExecute(s) == 0)
        return 0;
    return interpGetError();
}

std::int32_t executeObject(const PSObject& object)
{
    if (interpExecute(object) == 0)
        return 0;
    return interpGetError();
}

void runIndexedProc(std::int32_t n)
{
    // A negative n is mapped to record 0, the same as an empty entry, so both end in undefined.
    std::uint32_t record = n < 0 ? 0 : binarySystemNameAt(std::uint32_t(n));
    if (!record)
        raiseUndefined();
    PSObject name = ObjectTemplates[kTemplateLiteralName];
    name.value = record;
    PSObject value;
    dictGet(vm.sharedRoot->systemdict, name, &value);
    // An operator's length field is its index in the operator table. The bound is checked before
    // the direct call; a literal operator or an index past the table goes to the engine instead.
    if (objectType(value) == kTypeOperator && objectExecutable(value) &&
        objectLength(value) < operatorTable.count) {
        operatorTable.procs[objectLength(value)]();
        return;
    }
    if (interpExecute(value) != 0)
        raisePendingError();
}

int raisePendingError()
{
    std::int32_t code = interpGetError();
    if (code != 0) {
        // Cleared before raising, so the same error is not found pending and raised a second time.
        interpSetError(0);
        raisePSError(code);
    }
    return 0;
}

void raiseErrorByText(const char* errorName, const PSObject* key, const PSObject* value)
{
    PSObject name;
    nameFromCString(errorName, &name);
    name.attr &= ~kAttrExecutable;
    // The error information needs both objects; if either is null, the other is ignored and the
    // plain error is raised.
    if (key && value)
        raiseErrorWithMessage(name, *key, *value);
    raiseErrorName(name);
}

void raiseInvalidId() { raisePSError(kErrCodeInvalidId); }
