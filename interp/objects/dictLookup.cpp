// Typed dictionary lookups.
#include "interp/objects/dictLookup.h"

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"

namespace {

// Without a job state nothing is recorded, and the lookup itself goes on unaffected.
void recordKey(const PSObject& key)
{
    if (jobState)
        jobState->errorKey = key;
}

void recordValue(const PSObject& value)
{
    if (jobState)
        jobState->errorValue = value;
}

// Whether the value carries the access that reading it needs.
void needReadable(const PSObject& value)
{
    // Switches on the full type, so that a graphics state, which is a subtype of an extended
    // object, gets its own case.
    switch (objectFullType(value)) {
    case kTypeString:
    case kTypeFile:
    case kTypeArray:
    case kTypePackedArray:
    case kSubtypeGState:
        if (!objectReadable(value))
            raiseInvalidAccess();
        return;
    case kTypeDictionary:
        // A dictionary's access bits sit in its body, which all objects referring to that body
        // share, so the test reads the body and not the object.
        if (!(dictBodyOf(value)->flagsB & kDictAccessRead))
            raiseInvalidAccess();
        return;
    default:
        return;
    }
}

void checkTyped(const PSObject& value, int wanted)
{
    // The type is tested before the access, so an unreadable value of the wrong type reports
    // typecheck, not invalidaccess.
    int t = objectFullType(value);
    bool ok = wanted == kWantArrayOrPacked ? (t == kTypeArray || t == kTypePackedArray) : t == wanted;
    if (!ok)
        raiseTypeCheck();
    needReadable(value);
}

bool toBool(const PSObject& value)
{
    if (objectType(value) != kTypeBoolean)
        raiseTypeCheck();
    return objectBool(value);
}

} // namespace

// Keeps an error raised without a lookup of its own from reporting the pair an earlier lookup left
// behind.
void jobStateSnapshotReset()
{
    if (!jobState)
        return;
    jobState->errorKey = NullObject;
    jobState->errorValue = NullObject;
}

// The other dictionary lookups here all pass through this one, which keeps the recorded pair in
// step with the latest key. The key goes in first, so it is already in place if the search itself
// raises.
bool dictLookup(const PSObject& dict, const PSObject& key, PSObject* value)
{
    recordKey(key);
    switch (objectType(dict)) {
    // The caller's value is left untouched here, so it must not be read after a false answer.
    case kTypeNull:
        recordValue(NullObject);
        return false;
    case kTypeDictionary:
        if (dictTryGet(dict, key, value)) {
            recordValue(*value);
            return true;
        }
        recordValue(NullObject);
        return false;
    default:
        // The fault lies with the dictionary operand, so the key recorded on entry is withdrawn
        // before raising.
        recordKey(NullObject);
        raiseTypeCheck();
    }
}

void dictGetOrUndefined(const PSObject& dict, const PSObject& key, PSObject* value)
{
    if (!dictLookup(dict, key, value))
        raiseUndefined();
}

bool dictGetTyped(const PSObject& dict, const PSObject& key, int wanted, PSObject* value)
{
    if (!dictLookup(dict, key, value))
        return false;
    // The value has already reached the caller's object by now, even if this check raises.
    checkTyped(*value, wanted);
    return true;
}

void dictGetTypedOrUndefined(const PSObject& dict, const PSObject& key, int wanted, PSObject* value)
{
    // False can only mean a missing key, since a wrong type or access has raised by then.
    if (!dictGetTyped(dict, key, wanted, value))
        raiseUndefined();
}

std::int32_t objectToIntInRange(const PSObject& object, std::int32_t low, std::int32_t high)
{
    // A real is refused even when it is whole: 3.0 is a typecheck.
    if (objectType(object) != kTypeInteger)
        raiseTypeCheck();
    std::int32_t v = objectInt(object);
    if (v < low || v > high)
        raiseRangeCheck();
    return v;
}

// Writes through value only once type and range have passed, which lets callers preload it with a
// default.
bool dictGetIntInRange(const PSObject& dict, const PSObject& key, std::int32_t low, std::int32_t high,
                       std::int32_t* value)
{
    PSObject o;
    if (!dictLookup(dict, key, &o))
        return false;
    *value = objectToIntInRange(o, low, high);
    return true;
}

std::int32_t dictGetIntWithDefault(const PSObject& dict, const PSObject& key, std::int32_t low, std::int32_t high,
                                   std::int32_t fallback)
{
    // The fallback is not held to the range: with 0 to 10 and a fallback of -1, a missing key
    // answers -1, while a stored -1 is a rangecheck.
    std::int32_t v = fallback;
    dictGetIntInRange(dict, key, low, high, &v);
    return v;
}

std::int32_t dictGetIntOrUndefined(const PSObject& dict, const PSObject& key, std::int32_t low, std::int32_t high)
{
    std::int32_t v = 0;
    if (!dictGetIntInRange(dict, key, low, high, &v))
        raiseUndefined();
    return v;
}

float objectToNumberInRange(const PSObject& object, float low, float high)
{
    float v;
    switch (objectType(object)) {
    case kTypeInteger:
        // The range test sees the converted float, so integers beyond 2^24 may be rounded first:
        // 16777217 becomes 16777216.
        v = float(objectInt(object));
        break;
    case kTypeReal:
        v = objectReal(object);
        break;
    default:
        raiseTypeCheck();
    }
    // Written so that a value that is not a number fails too.
    if (!(v >= low && v <= high))
        raiseRangeCheck();
    return v;
}

bool dictGetNumberInRange(const PSObject& dict, const PSObject& key, float low, float high, float* value)
{
    PSObject o;
    if (!dictLookup(dict, key, &o))
        return false;
    *value = objectToNumberInRange(o, low, high);
    return true;
}

float dictGetNumberWithDefault(const PSObject& dict, const PSObject& key, float low, float high, float fallback)
{
    float v = fallback;
    dictGetNumberInRange(dict, key, low, high, &v);
    return v;
}

float dictGetNumberOrUndefined(const PSObject& dict, const PSObject& key, float low, float high)
{
    // This zero is never answered for a missing key, because the raise below comes first.
    float v = 0.0f;
    if (!dictGetNumberInRange(dict, key, low, high, &v))
        raiseUndefined();
    return v;
}

bool dictGetBool(const PSObject& dict, const PSObject& key, bool* value)
{
    PSObject o;
    if (!dictLookup(dict, key, &o))
        return false;
    *value = toBool(o);
    return true;
}

bool dictGetBoolWithDefault(const PSObject& dict, const PSObject& key, bool fallback)
{
    bool v = fallback;
    dictGetBool(dict, key, &v);
    return v;
}

bool dictGetBoolOrUndefined(const PSObject& dict, const PSObject& key)
{
    bool v = false;
    if (!dictGetBool(dict, key, &v))
        raiseUndefined();
    return v;
}

bool dictGetStringInto(const PSObject& dict, const PSObject& key, char* buffer, std::uint32_t size)
{
    PSObject s;
    if (!dictGetTyped(dict, key, kTypeString, &s))
        return false;
    // Leaves room for the terminating zero: a size of 8 takes 7 characters and refuses 8, before
    // the buffer is touched.
    if (objectLength(s) >= size)
        raiseRangeCheck();
    stringToCString(s, buffer);
    return true;
}

bool dictGetProc(const PSObject& dict, const PSObject& key, PSObject* value)
{
    // Uses the plain lookup because dictGetTyped demands read access, which would refuse an
    // execute-only procedure.
    if (!dictLookup(dict, key, value))
        return false;
    checkProc(*value);
    return true;
}

void dictGetProcOrUndefined(const PSObject& dict, const PSObject& key, PSObject* value)
{
    if (!dictGetProc(dict, key, value))
        raiseUndefined();
}
