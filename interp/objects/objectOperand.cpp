// The typed operand interface and the stack operators.
#include <bit>

#include "interp/error/error.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"

namespace {

// Pops into out and keeps it on the temporaries stack.
void popKept(PSObject* out)
{
    stackPopObject(operandStack, out);
    // The temporaries stack is a collector root, so the object's storage stays reachable while the
    // operator works on it, although it has left the operand stack.
    stackPushObject(temporariesStack, *out);
}

std::int32_t popIntFrom(ObjectStack* s)
{
    PSObject o;
    stackPopObject(s, &o);
    if (objectType(o) != kTypeInteger)
        raiseTypeCheck();
    return objectInt(o);
}

// Integers are converted to single precision, so those beyond 24 bits may be rounded: 16777217
// becomes 16777216.0.
void popNumberFrom(ObjectStack* s, float* out)
{
    PSObject o;
    stackPopObject(s, &o);
    switch (objectType(o)) {
    case kTypeInteger:
        *out = float(objectInt(o));
        return;
    case kTypeReal:
        *out = objectReal(o);
        return;
    default:
        raiseTypeCheck();
    }
}

bool isNumber(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeInteger || t == kTypeReal;
}

float numberValue(const PSObject& o) { return objectType(o) == kTypeInteger ? float(objectInt(o)) : objectReal(o); }

void popArrayInto(PSObject* out)
{
    popKept(out);
    int t = objectType(*out);
    if (t != kTypeArray && t != kTypePackedArray)
        raiseTypeCheck();
}

// Only a local copy of the array object gets the shortened length, so it is pushed back as the
// result: a ten-element array given three stack objects returns with length 3.
void stackToArrayOp(ObjectStack* s)
{
    PSObject array;
    opStackPopArray(&array);
    if (stackDepth(s) > std::int32_t(objectLength(array)))
        raiseRangeCheck();
    stackToArray(&array, s);
    opStackPush(array);
}

} // namespace

// ---- Pops and pushes ---------------------------------------------------------------------

void opStackNeed(std::int32_t n)
{
    if (stackDepth(operandStack) < n)
        raiseErrorIndex(kErrNameStackUnderflow);
}

void opStackPop(PSObject* out) { popKept(out); }

std::int32_t opStackPopInt() { return popIntFrom(operandStack); }
std::int32_t execStackPopInt() { return popIntFrom(executionStack); }

std::uint16_t opStackPopIndex()
{
    std::int32_t v = opStackPopInt();
    if (v < 0 || v > 0xFFFF)
        raiseRangeCheck();
    return std::uint16_t(v);
}

// Accepts the same 0 to 65535 as opStackPopIndex but reports a larger value as a limit error,
// keeping the range error for negative ones.
std::uint16_t opStackPopCardinal()
{
    std::int32_t v = opStackPopInt();
    if (v < 0)
        raiseRangeCheck();
    if (v > 0xFFFF)
        raiseLimitCheck();
    return std::uint16_t(v);
}

std::uint16_t objectToIndex(std::uint32_t attr, std::uint32_t value)
{
    if (((attr & kAttrTypeMask) >> kAttrTypeShift) != std::uint32_t(kTypeInteger))
        raiseTypeCheck();
    std::int32_t v = std::bit_cast<std::int32_t>(value);
    if (v < 0 || v > 0xFFFF)
        raiseRangeCheck();
    return std::uint16_t(v);
}

void opStackPopNumber(float* out) { popNumberFrom(operandStack, out); }
void execStackPopNumber(float* out) { popNumberFrom(executionStack, out); }

void opStackPopTwoNumbers(float* first, float* second)
{
    ObjectStack* s = operandStack;
    // Fast path for two numbers that both lie in the current chunk. Anything else, such as a pair
    // split over a chunk boundary, a wrong type or a missing operand, goes through the single
    // pops, which step back a chunk or raise the error.
    if (s->top - s->lowLimit >= 2 && isNumber(s->top[-1]) && isNumber(s->top[-2])) {
        *second = numberValue(s->top[-1]);
        *first = numberValue(s->top[-2]);
        s->top -= 2;
        return;
    }
    opStackPopNumber(second);
    opStackPopNumber(first);
}

bool opStackPopBool()
{
    PSObject o;
    stackPopObject(operandStack, &o);
    if (objectType(o) != kTypeBoolean)
        raiseTypeCheck();
    return o.value != 0;
}

void opStackPopString(PSObject* out)
{
    popKept(out);
    if (objectType(*out) != kTypeString)
        raiseTypeCheck();
}

void opStackPopReadableString(PSObject* out)
{
    opStackPopString(out);
    if (!objectReadable(*out))
        raiseInvalidAccess();
}

void opStackPopArray(PSObject* out) { popArrayInto(out); }

// procIsRunnable decides; the rest only picks the error. An object that is not an executable array
// or packed array gets a type error, and one that is gets an access error.
void checkProc(const PSObject& obj)
{
    if (procIsRunnable(obj))
        return;
    int t = objectType(obj);
    if ((t != kTypeArray && t != kTypePackedArray) || !objectExecutable(obj))
        raiseTypeCheck();
    raiseInvalidAccess();
}

void opStackPopProc(PSObject* out)
{
    popKept(out);
    checkProc(*out);
}

void opStackPopDict(PSObject* out)
{
    popKept(out);
    if (objectType(*out) != kTypeDictionary)
        raiseTypeCheck();
}

void opStackPopFile(PSObject* out)
{
    popKept(out);
    if (objectType(*out) != kTypeFile)
        raiseTypeCheck();
}


void opStackPushPoint(float first, float second)
{
    opStackPushReal(first);
    opStackPushReal(second);
}

// ---- Stack operators ------------------------------------------------------------------------

void opStackDrop() { stackDropObject(operandStack); }

void exchOp()
{
    ObjectStack* s = operandStack;
    // Stepping back brings the previous chunk's objects in; with no
    // previous chunk it raises stackunderflow.
    if (s->top - s->lowLimit < 2)
        stackUnderflow(s);
    PSObject t = s->top[-1];
    s->top[-1] = s->top[-2];
    s->top[-2] = t;
}

void dupOp()
{
    ObjectStack* s = operandStack;
    if (s->top <= s->lowLimit)
        stackUnderflow(s);
    if (s->top >= s->highLimit)
        stackOverflowGrow(s);
    // The source is located only after a possible grow, because growing moves top into another
    // chunk. The copy is a second reference, so a recent one is noted again.
    PSObject* source = s->top - 1;
    *s->top++ = *source;
    if (source->attr & kAttrRecent)
        recentPushNoteSlow(*source);
}

void copyOp()
{
    PSObject top;
    opStackTop(&top);
    // The integer form is the fallback: without the composite hook a non-integer operand reaches
    // objectToIndex and raises a type error there.
    if (objectType(top) != kTypeInteger && objectHooks().copyComposite) {
        objectHooks().copyComposite();
        return;
    }
    stackDropObject(operandStack);
    std::uint16_t n = objectToIndex(top.attr, top.value);
    stackCopyWithin(operandStack, n);
}

void indexOp()
{
    std::int32_t n = opStackPopInt();
    PSObject* p = stackIndex(operandStack, n);
    stackPushObject(operandStack, *p);
}

void rollOp()
{
    std::int32_t j = opStackPopInt();
    std::int32_t n = opStackPopInt();
    if (n < 0)
        raiseRangeCheck();
    if (n == 0) {
        j = 0;
    } else {
        // C++ remainders take the sign of j, so with n = 3 a j of -1 stays -1 and is then raised
        // to 2. stackRoll needs j in 0 to n - 1.
        j %= n;
        if (j < 0)
            j += n;
    }
    stackRoll(operandStack, n, j);
}

void clearOp() { stackClear(operandStack); }

// The depth is taken before the push, so the count does not include itself.
void countOp() { opStackPushInt(stackDepth(operandStack)); }

void opStackPushMark() { opStackPush(makeMark()); }

void opStackClearToMark()
{
    std::int32_t n = stackCountToMark(operandStack);
    // Drops the n objects above the mark and the mark itself, hence n + 1 rounds. A missing mark
    // raises in the count, before anything is dropped.
    for (std::int32_t i = 0; i <= n; ++i)
        stackDropObject(operandStack);
}

void counttomarkOp() { opStackPushInt(stackCountToMark(operandStack)); }

void countdictstackOp() { opStackPushInt(stackDepth(dictionaryStack)); }

void countexecstackOp() { opStackPushInt(stackDepth(executionStack)); }

void dictstackOp() { stackToArrayOp(dictionaryStack); }

void execstackOp() { stackToArrayOp(executionStack); }
