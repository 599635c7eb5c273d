// Type and access operators.
#include "interp/objects/typeOps.h"

#include "interp/error/error.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"

namespace {

// Reads and changes the type and attribute bits of the top operand. Most operators pop the object,
// test or alter their copy and push a result, while cvlit and cvx edit the stack slot itself. The
// access operators sort operands into those with access bits of their own and dictionaries, whose
// access is kept in the body; other types raise typecheck. typeOp depends on the lookup given to
// typeNamesSourceSet.
SystemNameEntryProc typeNameEntry = nullptr;

// Strings, files, arrays and packed arrays: the kinds whose access is kept
// in the object itself.
bool accessInObject(const PSObject& o)
{
    switch (objectType(o)) {
    case kTypeString:
    case kTypeFile:
    case kTypeArray:
    case kTypePackedArray:
        return true;
    default:
        return false;
    }
}

bool isGState(const PSObject& o) { return objectFullType(o) == kSubtypeGState; }

// The top operand, changed in place.
PSObject* topInPlace()
{
    PSObject probe;
    opStackTop(&probe); // raises stackunderflow on an empty stack
    // The stack's top points one past the last operand.
    return operandStack->top - 1;
}

// rcheck and wcheck: the object's bit, or the dictionary body's flag.
void accessCheck(std::uint32_t objectBit, std::uint8_t dictFlag)
{
    PSObject o;
    opStackPop(&o);
    bool allowed;
    if (accessInObject(o) || isGState(o))
        allowed = (o.attr & objectBit) != 0;
    else if (objectType(o) == kTypeDictionary)
        allowed = (dictBodyOf(o)->flagsB & dictFlag) != 0;
    else
        raiseTypeCheck();
    opStackPushBool(allowed);
}

} // namespace

void typeNamesSourceSet(SystemNameEntryProc entry) { typeNameEntry = entry; }

void typeOp()
{
    PSObject o;
    opStackPop(&o);
    // Full type 3, for example, looks up entry 27; an index past the last entry counts as a
    // missing name.
    int index = kSysNameFirstType + objectFullType(o);
    const PSObject* name = typeNameEntry && index <= kSysNameLastType ? typeNameEntry(index) : nullptr;
    if (!name || objectType(*name) != kTypeName)
        CantHappenForExport(kFatalTypeNameMissing);
    PSObject result = *name;
    // The bit is set on a copy, so the table's own entry keeps its attributes.
    result.attr |= kAttrExecutable;
    opStackPush(result);
}

void cvlitOp() { topInPlace()->attr &= ~kAttrExecutable; }

void cvxOp() { topInPlace()->attr |= kAttrExecutable; }

void xcheckOp()
{
    PSObject o;
    opStackPop(&o);
    opStackPushBool(objectExecutable(o));
}

void gcheckOp()
{
    PSObject o;
    opStackPop(&o);
    opStackPushBool(objectGlobal(o));
}

void rcheckOp() { accessCheck(kAttrAccessRead, kDictAccessRead); }

void wcheckOp() { accessCheck(kAttrAccessWrite, kDictAccessWrite); }

void executeonlyOp()
{
    PSObject o;
    opStackPop(&o);
    // Graphics states and dictionaries are refused here, though readonly and noaccess take them.
    if (!accessInObject(o))
        raiseTypeCheck();
    // Either right is enough, so an object that is already execute-only passes again.
    if ((o.attr & (kAttrAccessRead | kAttrAccessExecute)) == 0)
        raiseInvalidAccess();
    objectSetAccess(o, kAccessExecuteOnly);
    opStackPush(o);
}

void readonlyOp()
{
    PSObject o;
    opStackPop(&o);
    if (accessInObject(o) || isGState(o)) {
        // Without this check an execute-only object could gain read access through readonly.
        if (!objectReadable(o))
            raiseInvalidAccess();
        objectSetAccess(o, kAccessReadOnly);
    } else if (objectType(o) == kTypeDictionary) {
        dictSetAccess(o, kDictAccessRead);
    } else {
        raiseTypeCheck();
    }
    opStackPush(o);
}

void noaccessOp()
{
    PSObject o;
    opStackPop(&o);
    // No check of the present access is needed, since this can only take rights away.
    if (accessInObject(o) || isGState(o))
        objectSetAccess(o, kAccessNone);
    else if (objectType(o) == kTypeDictionary)
        dictSetAccess(o, 0);
    else
        raiseTypeCheck();
    opStackPush(o);
}
