// Arrays and packed arrays.
#include "interp/objects/arrayOps.h"

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/packedArray.h"

namespace {

// Marks an array enumeration on the execution stack. Stays null until arrayPackageInit or
// arrayInternalOperatorSet supplies it, which must happen before arrayForall runs.
PSObject forallOperator = NullObject;

bool arrayLike(const PSObject& a) { return objectType(a) == kTypeArray || objectType(a) == kTypePackedArray; }

} // namespace

// Answers the array without its first n elements. n must not exceed the length, since nothing here
// checks it and the unsigned subtraction would wrap. For an array of 5 and n = 2 the value moves
// 16 bytes and the length becomes 3; nothing left gives value 0.
void arrayAdvance(const PSObject& a, std::uint32_t n, PSObject* result)
{
    *result = a;
    if (objectType(a) == kTypeArray) {
        std::uint32_t left = objectLength(a) - n;
        result->value = left ? a.value + 8 * n : 0;
        objectSetLength(*result, left);
    } else if (objectType(a) == kTypePackedArray) {
        // Packed elements cannot be reached by a fixed stride, so the cursor decodes and discards
        // them one by one.
        PSObject skipped;
        for (std::uint32_t i = 0; i < n; ++i)
            packedArrayNextElement(result, &skipped);
    } else {
        CantHappenForExport(kFatalVMElement);
    }
}

// Does no range check: the caller ensures that start + count lies within the array.
void arraySubInterval(const PSObject& a, std::uint32_t start, std::uint32_t count, PSObject* result)
{
    arrayAdvance(a, start, result);
    objectSetLength(*result, count);
    if (count == 0)
        result->value = 0;
}

void arrayPutInterval(const PSObject& destination, std::uint32_t index, const PSObject& source)
{
    if (objectType(destination) != kTypeArray)
        raiseTypeCheck();
    // The first test keeps the subtraction from wrapping. With length 10 and index 8, a source of
    // 3 fails as only 2 places remain; index 10 with an empty source passes.
    if (index > objectLength(destination) || objectLength(destination) - index < objectLength(source))
        raiseRangeCheck();
    PSObject d;
    arrayAdvance(destination, index, &d);
    if (objectType(source) == kTypePackedArray) {
        // Both accesses are tested before the first store, so a refused access leaves the
        // destination untouched.
        if (!objectReadable(source) || !objectWritable(d))
            raiseInvalidAccess();
        PSObject cursor = source;
        for (std::uint32_t i = 0; i < objectLength(source); ++i) {
            PSObject e;
            packedArrayNextElement(&cursor, &e);
            arrayPutChecked(d.attr, d.value, i, e);
        }
        return;
    }
    if (objectLength(source) == 0)
        return;
    arrayCopyChecked(source, d);
}

void arrayGet(const PSObject& a, std::uint32_t index, PSObject* result)
{
    if (!arrayLike(a))
        raiseTypeCheck();
    if (index >= objectLength(a))
        raiseRangeCheck();
    if (!objectReadable(a))
        raiseInvalidAccess();
    if (objectType(a) == kTypeArray) {
        *result = arenaAt<PSObject>(a.value)[index];
        // Clears the colour bit in the caller's copy only; the stored element keeps its own.
        result->attr &= ~kAttrColour;
        return;
    }
    // Decodes from the start up to the element, so the cost grows with the index; index 0 takes
    // one step.
    PSObject cursor = a;
    for (std::uint32_t i = 0; i <= index; ++i)
        packedArrayNextElement(&cursor, result);
}

void arrayGetNoAccessCheck(const PSObject& a, std::uint32_t index, PSObject* result)
{
    // The read right is added to a local copy, so the caller's object keeps its access. Type and
    // range are still checked by arrayGet.
    PSObject r = a;
    r.attr |= kAttrAccessRead;
    arrayGet(r, index, result);
}

void arrayPutRangeChecked(const PSObject& a, std::uint32_t index, const PSObject& value)
{
    if (index >= objectLength(a))
        raiseRangeCheck();
    if (objectType(a) == kTypePackedArray) {
        // Packed bytes never take 8-byte objects, superexec or not.
        raiseInvalidAccessAlways();
    }
    // The array's attributes go along so that the access decision is made there;
    // arrayPutForceWrite relies on this by setting the write bit in its copy.
    arrayPutChecked(a.attr, a.value, index, value);
}

void arrayPutForceWrite(const PSObject& a, std::uint32_t index, const PSObject& value)
{
    PSObject w = a;
    w.attr |= kAttrAccessWrite;
    arrayPutRangeChecked(w, index, value);
}

void arrayFillFromStack(const PSObject& a, std::uint32_t n)
{
    // Asks for all n operands before the first pop, so that a short stack is noticed while it is
    // still whole.
    opStackNeed(std::int32_t(n));
    // The top of the stack is the last element, so filling runs downwards: operands 1 2 3 store 3
    // at index 2 first.
    for (std::uint32_t i = n; i-- > 0;) {
        PSObject o;
        opStackPop(&o);
        arrayPutRangeChecked(a, i, o);
    }
}

void arrayForall(const PSObject& a, const PSObject& proc)
{
    if (!objectReadable(a))
        raiseInvalidAccess();
    // The push order is what arrayForallStep relies on: with the operator gone, the remaining
    // array is on top and the procedure lies beneath it.
    execStackPush(proc);
    execStackPush(a);
    execStackPush(forallOperator);
}

void arrayForallStep()
{
    PSObject a;
    execStackPop(&a);
    if (!arrayLike(a))
        raiseTypeCheck();
    // End of the enumeration: the procedure is popped too, so nothing of the loop stays on the
    // execution stack. An empty array ends here without running it.
    if (objectLength(a) == 0) {
        PSObject proc;
        execStackPop(&proc);
        return;
    }
    PSObject e;
    // Shortens the local array by the element it answers, so the array passed on below holds only
    // what is still to be visited.
    compositeNextElement(&a, &e);
    e.attr &= ~kAttrColour;
    forallStepContinue(a, forallOperator, e);
}

void arrayInternalOperatorSet(const PSObject& op) { forallOperator = op; }

void arrayPackageInit(int stage)
{
    if (stage == 1 && vmHooks().operatorRegister)
        forallOperator = vmHooks().operatorRegister(kNameArrayForall, arrayForallStep);
}

void arrayOp()
{
    std::uint32_t n = vmPopCount();
    recentRangeReclaim();
    PSObject a;
    vmAllocArray(n, &a);
    opStackPush(a);
}

void astoreOp()
{
    PSObject a;
    opStackPopArray(&a);
    arrayFillFromStack(a, objectLength(a));
    opStackPush(a);
}

void aloadOp()
{
    PSObject a;
    opStackPopArray(&a);
    if (!objectReadable(a))
        raiseInvalidAccess();
    // A copy is consumed by the walk, so the array pushed at the end still has its full length.
    PSObject cursor = a;
    while (objectLength(cursor) != 0) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        e.attr &= ~kAttrColour;
        opStackPush(e);
    }
    opStackPush(a);
}

void arrayObjectHooksInstall()
{
    // Starts from the hooks already installed and replaces two, so those set by other modules
    // survive.
    ObjectHooks h = objectHooks();
    h.arrayGet = arrayGetNoAccessCheck;
    h.arrayPutRangeChecked = arrayPutRangeChecked;
    objectHooksSet(h);
}
