// cvi and cvr.
#include "interp/objects/convert.h"

#include <cmath>

#include "interp/error/error.h"
#include "interp/exec/scanner.h"
#include "interp/objects/objectStack.h"

namespace {

// The number a cvi or cvr operand stands for: the operand itself, or the
// first token scanned from a readable string.  Anything else: typecheck.
// A string stays on the stack while it is scanned (the scanner builds
// procedures there), so that a failure leaves the operands as they were.
PSObject numberOperand()
{
    PSObject o;
    opStackTop(&o);
    if (objectType(o) == kTypeString) {
        if (!objectReadable(o))
            raiseInvalidAccess();
        PSObject rest;
        PSObject token;
        if (!scanTokenFromString(o, &rest, &token, false))
            raiseErrorIndex(kErrNameSyntaxError);
        o = token;
    }
    int t = objectType(o);
    if (t != kTypeInteger && t != kTypeReal)
        raiseTypeCheck();
    opStackDrop();
    return o;
}

} // namespace

std::int32_t realToIntChecked(float value)
{
    double v = double(value);
    // Written so that a NaN fails the test too.
    if (!(v <= 2147483647.0 && v >= -2147483648.0))
        raiseRangeCheck();
    return std::int32_t(std::trunc(v));
}

void cviOp()
{
    PSObject o = numberOperand();
    if (objectType(o) == kTypeInteger)
        opStackPush(o);
    else
        opStackPushInt(realToIntChecked(objectReal(o)));
}

void cvrOp()
{
    PSObject o = numberOperand();
    if (objectType(o) == kTypeInteger)
        opStackPushReal(float(objectInt(o)));
    else
        opStackPush(o);
}
