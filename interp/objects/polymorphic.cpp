// Polymorphic composite operators.
#include "interp/objects/polymorphic.h"

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/packedArray.h"
#include "interp/objects/stringOps.h"

namespace {

// Carries out the operators that accept several composite types: each pops its operands from the
// top down, switches on the container's type and hands the work to the string, array or dictionary
// code. Results are pushed last, after the checks have passed. Looking up a dictionary in getOp is
// the exception, as it normally reads the operands in place and removes them once the value is
// found. The composite form of copy is also entered through the object hooks, where
// polymorphicObjectHooksInstall places it.
bool arrayLike(int type) { return type == kTypeArray || type == kTypePackedArray; }

void needRead(const PSObject& o)
{
    if (!objectReadable(o))
        raiseInvalidAccess();
}

std::uint16_t indexOf(const PSObject& o) { return objectToIndex(o.attr, o.value); }

// Stores into a packed array are refused; under superexec the refusal
// does not raise, and the operation still cannot go on.
[[noreturn]] void refusePackedDestination()
{
    raiseInvalidAccess();
    raiseTypeCheck();
}

// The destination after a string or array copy: shortened to n elements
// over the same storage.
PSObject copiedPart(const PSObject& destination, std::uint32_t n)
{
    PSObject result = destination;
    objectSetLength(result, n);
    // An empty result gives up its arena offset, so it refers to no storage.
    if (n == 0)
        result.value = 0;
    return result;
}

void needRoomFor(const PSObject& source, const PSObject& destination)
{
    if (objectLength(destination) < objectLength(source))
        raiseRangeCheck();
}

} // namespace

void lengthOp()
{
    PSObject o;
    opStackPop(&o);
    switch (objectType(o)) {
    // A name's length is that of its text, and no read access is asked for, unlike strings and
    // arrays.
    case kTypeName: {
        const std::uint8_t* bytes;
        std::uint32_t n;
        objectText(o, &bytes, &n);
        opStackPushInt(std::int32_t(n));
        return;
    }
    case kTypeString:
    case kTypeArray:
    case kTypePackedArray:
        needRead(o);
        opStackPushInt(std::int32_t(objectLength(o)));
        return;
    case kTypeDictionary:
        opStackPushInt(std::int32_t(dictLength(o)));
        return;
    default:
        raiseTypeCheck();
    }
}

void getOp()
{
    // A dictionary on top of the current chunk: looked up in place, the
    // operands popped only once the value is found.
    ObjectStack* s = operandStack;
    // Both operands must lie in the current chunk. With only one there, top[-2] would be the
    // shadow slot, and lowering top by two would pass the low limit; such a split pair takes the
    // general path below.
    if (s->top - s->lowLimit >= 2 && objectType(s->top[-2]) == kTypeDictionary) {
        PSObject* x = s->top - 2;
        PSObject result;
        if (!dictGetCached(x[0], x[1], &result)) {
            // A cache miss goes through dictGet on copies, and x is taken from the top again
            // afterwards, so nothing relies on the slots staying put during the call.
            PSObject container = x[0];
            PSObject key = x[1];
            dictGet(container, key, &result);
            x = s->top - 2;
        }
        // Moving top directly bypasses stackPopObject, so the recent-reference counts are lowered
        // here by hand; without this they would stay too high.
        for (int i = 0; i < 2; ++i)
            if (x[i].attr & kAttrRecent)
                recentPopNoteSlow(x[i]);
        s->top = x;
        stackPushObject(s, result);
        return;
    }
    PSObject key, container;
    opStackPop(&key);
    opStackPop(&container);
    PSObject result;
    switch (objectType(container)) {
    case kTypeString: {
        needRead(container);
        std::uint16_t i = indexOf(key);
        if (i >= objectLength(container))
            raiseRangeCheck();
        opStackPushInt(arenaAt<std::uint8_t>(container.value)[i]);
        return;
    }
    // Reached when the dictionary and its key lay in different chunks.
    case kTypeDictionary:
        dictGet(container, key, &result);
        break;
    case kTypeArray:
    case kTypePackedArray:
        arrayGet(container, indexOf(key), &result);
        break;
    default:
        raiseTypeCheck();
    }
    opStackPush(result);
}

void putOp()
{
    PSObject value, key, container;
    opStackPop(&value);
    opStackPop(&key);
    opStackPop(&container);
    switch (objectType(container)) {
    case kTypeString: {
        std::uint16_t i = indexOf(key);
        // The value goes through the same conversion as an index, then must fit a byte: 255 is
        // stored, 256 raises rangecheck.
        std::uint16_t byte = indexOf(value);
        if (i >= objectLength(container) || byte > 255)
            raiseRangeCheck();
        stringPutByte(container, i, std::uint8_t(byte));
        return;
    }
    case kTypeDictionary:
        dictPut(container, key, value);
        return;
    case kTypeArray:
        arrayPutRangeChecked(container, indexOf(key), value);
        return;
    case kTypePackedArray:
        refusePackedDestination();
    default:
        raiseTypeCheck();
    }
}

void copyCompositeOp()
{
    PSObject destination, source;
    opStackPop(&destination);
    opStackPop(&source);
    int st = objectType(source);
    int dt = objectType(destination);
    // Handled before the type comparison below, which would refuse this pair because the two types
    // differ.
    if (st == kTypePackedArray && dt == kTypeArray) {
        // Range and access checks, then the elements decoded one by one.
        arrayPutInterval(destination, 0, source);
        // Copying 3 elements into an array of 10 answers an object of length 3 over the
        // destination's storage.
        opStackPush(copiedPart(destination, objectLength(source)));
        return;
    }
    // Full types are compared so that a kSubtypeGState object matches only its own subtype.
    if (objectFullType(source) != objectFullType(destination))
        raiseTypeCheck();
    switch (objectFullType(destination)) {
    case kTypeString:
        needRoomFor(source, destination);
        stringCopyBytes(source, destination);
        opStackPush(copiedPart(destination, objectLength(source)));
        return;
    case kTypeArray:
        needRoomFor(source, destination);
        arrayCopyChecked(source, destination);
        opStackPush(copiedPart(destination, objectLength(source)));
        return;
    case kTypeDictionary:
        dictCopyChecked(source, &destination);
        break;
    case kTypePackedArray:
        refusePackedDestination();
    case kSubtypeGState:
        vmRecordCopy(source, destination);
        break;
    default:
        raiseTypeCheck();
    }
    // Dictionaries and kSubtypeGState objects come back whole; only strings and arrays are
    // shortened to the part copied.
    opStackPush(destination);
}

void getintervalOp()
{
    std::uint16_t count = opStackPopIndex();
    std::uint16_t index = opStackPopIndex();
    PSObject container;
    opStackPop(&container);
    int t = objectType(container);
    if (t != kTypeString && !arrayLike(t))
        raiseTypeCheck();
    needRead(container);
    PSObject result;
    if (t == kTypeString) {
        stringGetInterval(container, index, count, &result);
    } else {
        // Testing index first keeps the subtraction from going below zero. With length 5, index 3
        // allows a count of 2 but not 3, and index 5 still allows an empty interval.
        if (index > objectLength(container) || count > objectLength(container) - index)
            raiseRangeCheck();
        arraySubInterval(container, index, count, &result);
    }
    opStackPush(result);
}

void putintervalOp()
{
    PSObject source, destination;
    opStackPop(&source);
    std::uint16_t index = opStackPopIndex();
    opStackPop(&destination);
    int st = objectType(source);
    int dt = objectType(destination);
    bool strings = st == kTypeString && dt == kTypeString;
    // A string pairs only with a string, but arrays and packed arrays mix, so a packed source can
    // fill an ordinary array.
    if (!strings && !(arrayLike(st) && arrayLike(dt)))
        raiseTypeCheck();
    // Comes before the packed destination is refused, so one that is also too short raises
    // rangecheck. For length 10 and a source of 4, index 6 fits and 7 does not.
    if (index > objectLength(destination) || objectLength(source) > objectLength(destination) - index)
        raiseRangeCheck();
    if (strings)
        stringPutInterval(destination, index, source);
    else if (dt == kTypePackedArray)
        refusePackedDestination();
    else
        arrayPutInterval(destination, index, source);
}

void forallOp()
{
    PSObject proc, container;
    // The procedure is checked while the container is still on the stack, so a bad procedure is
    // reported before the container's type is looked at.
    opStackPopProc(&proc);
    opStackPop(&container);
    switch (objectType(container)) {
    case kTypeString:
        stringForall(container, proc);
        return;
    case kTypeDictionary:
        dictForall(container, proc);
        return;
    case kTypeArray:
    case kTypePackedArray:
        arrayForall(container, proc);
        return;
    default:
        raiseTypeCheck();
    }
}

void polymorphicObjectHooksInstall()
{
    // The current set is read, changed in one member and stored back, so hooks installed earlier
    // by others survive.
    ObjectHooks hooks = objectHooks();
    hooks.copyComposite = copyCompositeOp;
    objectHooksSet(hooks);
}
