// Object equality and the services objects need of names, arrays and the VM.
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"

namespace {

ObjectHooks hooks;

// Fetches both texts through objectText, so a name and a string can be compared with each other.
// The empty case is settled before memcmp, which must not be given null pointers even for a zero
// length.
bool sameBytes(const PSObject& a, const PSObject& b)
{
    const std::uint8_t* pa = nullptr;
    const std::uint8_t* pb = nullptr;
    std::uint32_t la = 0;
    std::uint32_t lb = 0;
    objectText(a, &pa, &la);
    objectText(b, &pb, &lb);
    if (la != lb)
        return false;
    return la == 0 || std::memcmp(pa, pb, la) == 0;
}

void needReadable(const PSObject& s)
{
    if (!objectReadable(s))
        raiseInvalidAccess();
}

} // namespace

void objectHooksSet(const ObjectHooks& h) { hooks = h; }
const ObjectHooks& objectHooks() { return hooks; }

// Without the hook only a plain array can be read; a packed array or an index past the end is
// treated as an impossible state, not as a user error.
void objectArrayGet(const PSObject& array, std::uint32_t index, PSObject* out)
{
    if (hooks.arrayGet) {
        hooks.arrayGet(array, index, out);
        return;
    }
    if (objectType(array) != kTypeArray || index >= objectLength(array))
        CantHappenForExport(0);
    *out = arenaAt<PSObject>(array.value)[index];
}

void objectArrayPut(const PSObject& array, std::uint32_t index, const PSObject& value)
{
    if (hooks.arrayPutRangeChecked) {
        hooks.arrayPutRangeChecked(array, index, value);
        return;
    }
    if (objectType(array) != kTypeArray && objectType(array) != kTypePackedArray)
        raiseTypeCheck();
    if (index >= objectLength(array))
        raiseRangeCheck();
    // Packed arrays pass the type check above so that storing into one raises an access error here
    // instead of a type error.
    if (objectType(array) == kTypePackedArray || !objectWritable(array))
        raiseInvalidAccessAlways();
    arenaAt<PSObject>(array.value)[index] = value;
}

// Returns a pointer to the string's own bytes in the arena, with no copy and no access check, so
// callers that must respect read access test it first, as objectsEqual does.
void objectText(const PSObject& obj, const std::uint8_t** bytes, std::uint32_t* length)
{
    if (objectType(obj) == kTypeString) {
        *length = objectLength(obj);
        *bytes = static_cast<const std::uint8_t*>(arenaPtr(obj.value));
        return;
    }
    if (objectType(obj) == kTypeName && hooks.nameText) {
        hooks.nameText(obj, bytes, length);
        return;
    }
    CantHappenForExport(0);
}

bool objectsEqual(const PSObject& a, const PSObject& b)
{
    int ta = objectType(a);
    int tb = objectType(b);
    switch (ta) {
    case kTypeNull:
        return tb == kTypeNull;
    case kTypeInteger:
        if (tb == kTypeInteger)
            return a.value == b.value;
        // A double holds every 32-bit integer and every single exactly, so 16777217 and 16777216.0
        // differ here; converted to float they would compare equal.
        return tb == kTypeReal && double(objectInt(a)) == double(objectReal(b));
    case kTypeReal:
        if (tb == kTypeReal)
            return objectReal(a) == objectReal(b);
        return tb == kTypeInteger && double(objectReal(a)) == double(objectInt(b));
    case kTypeBoolean:
        return tb == kTypeBoolean && a.value == b.value;
    case kTypeName:
        if (tb == kTypeName)
            return a.value == b.value;
        if (tb != kTypeString)
            return false;
        needReadable(b);
        return sameBytes(a, b);
    case kTypeString:
        // The access test comes first, so an unreadable string raises even when the other
        // operand's type would make the answer false.
        needReadable(a);
        if (tb == kTypeString)
            needReadable(b);
        else if (tb != kTypeName)
            return false;
        return sameBytes(a, b);
    case kTypeFile:
        return tb == kTypeFile && objectLength(a) == objectLength(b) && a.value == b.value;
    case kTypeOperator:
        // The length field holds the operator index, which alone identifies the operator.
        return tb == kTypeOperator && objectLength(a) == objectLength(b);
    case kTypeDictionary:
        return tb == kTypeDictionary && a.value == b.value && objectLength(a) == objectLength(b) &&
               objectGlobal(a) == objectGlobal(b);
    case kTypeArray:
    case kTypePackedArray:
        // Arrays are equal when they share storage and length; elements are not compared, so two
        // separate arrays with the same contents differ.
        return tb == ta && objectLength(a) == objectLength(b) && a.value == b.value;
    case kTypeFontId:
        return tb == kTypeFontId && a.value == b.value;
    case kTypeExtended: {
        if (tb != kTypeExtended || objectLength(a) != objectLength(b))
            return false;
        switch (objectFullType(a)) {
        case kSubtypeMark:
            return true;
        case kSubtypeSave:
        case kSubtypeGState:
        case kSubtypeCondition:
        case kSubtypeLock:
            return a.value == b.value;
        default:
            return false;
        }
    }
    default:
        return false;
    }
}
