/*
 * Keeps the current transformation matrix (CTM) of the graphics state and carries out the matrix
 * and coordinate operators on the operand stack. Operators pop their operands into local matrices
 * and numbers, compute, and then either change the CTM or push a result. Replacing or
 * concatenating the CTM goes through ctmSet, which also resets the state derived from it;
 * translation edits the matrix in place. Operators that return a matrix fill an array supplied on
 * the stack, except matrixOp, which allocates one.
 */
#include "interp/graphics/ctm.h"

#include <cmath>

#include "interp/error/error.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"

namespace {

// The font machinery's cached instance belongs to one CTM.
void dropFontInstance() { gsFontRefNotify(gstate, 2); }

bool isArrayLike(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeArray || t == kTypePackedArray;
}

void popPoint(float* x, float* y) { opStackPopTwoNumbers(x, y); }

void pushPoint(const FloatPoint& p) { opStackPushPoint(p.x, p.y); }

// The array on top when there is one (popped); else null.
bool popOptionalMatrix(Matrix* out, PSObject* array, bool packedAllowed)
{
    PSObject top;
    opStackNeed(1);
    opStackTop(&top);
    int t = objectType(top);
    // The type is checked before the pop, so a number on top stays for the caller to pop as an
    // ordinary operand. Packed arrays are accepted only by the transform operators, which read the
    // matrix; translate, scale and rotate write into the array.
    if (t != kTypeArray && !(packedAllowed && t == kTypePackedArray))
        return false;
    opStackPop(array);
    if (out)
        readMatrixArray(*array, out);
    return true;
}

} // namespace

// ---- State accessors -------------------------------------------------------------------

void ctmGet(Matrix* out) { *out = gstate->ctm; }

void defaultMatrixGet(Matrix* out) { *out = gstate->defaultMatrix; }

// Leaves the CTM alone; the new default reaches it when initmatrixOp copies it.
void defaultMatrixSet(const Matrix& matrix) { gstate->defaultMatrix = matrix; }

// The font instance and strokeScale depend on the matrix, so a change to its a, b, c or d parts
// has to come through here or reset them too.
void ctmSet(const Matrix& matrix)
{
    gstate->ctm = matrix;
    dropFontInstance();
    gstate->strokeScale = 0.0f;
}

// The new matrix is applied to user coordinates first and the old CTM after it, so the operand
// order matters.
void ctmConcat(const Matrix& matrix)
{
    Matrix m;
    matrixConcat(matrix, gstate->ctm, &m);
    ctmSet(m);
}

// Gives the same matrix as concatenating a translation, but only tx and ty change, so the font
// instance and strokeScale are kept. With CTM [2 0 0 2 10 10], a move by (5, 3) becomes (10, 6) in
// device space and leaves tx 20 and ty 16.
void ctmTranslate(float tx, float ty)
{
    FloatPoint d;
    matrixDeltaTransform(tx, ty, gstate->ctm, &d);
    gstate->ctm.tx += d.x;
    gstate->ctm.ty += d.y;
}

void ctmScale(float sx, float sy)
{
    Matrix m;
    matrixMakeScale(sx, sy, &m);
    ctmConcat(m);
}

void ctmRotate(float degrees)
{
    // A rotation changes no lengths, so the strokeScale that ctmSet clears is put back afterwards.
    float kept = gstate->strokeScale;
    Matrix m;
    matrixMakeRotate(degrees, &m);
    ctmConcat(m);
    gstate->strokeScale = kept;
}

// Turns an overflow to infinity or a not-a-number result into an undefinedresult error, before the
// point can be stored or pushed.
void requireFinitePoint(const FloatPoint& p)
{
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
        raiseUndefinedResult();
}

void ctmTransform(float x, float y, FloatPoint* out)
{
    matrixTransformPoint(x, y, gstate->ctm, out);
    requireFinitePoint(*out);
}

void ctmDeltaTransform(float dx, float dy, FloatPoint* out)
{
    matrixDeltaTransform(dx, dy, gstate->ctm, out);
    requireFinitePoint(*out);
}

void ctmInverseTransform(float x, float y, FloatPoint* out)
{
    matrixInverseTransform(x, y, gstate->ctm, out);
    requireFinitePoint(*out);
}

void ctmInverseDeltaTransform(float dx, float dy, FloatPoint* out)
{
    matrixInverseDeltaTransform(dx, dy, gstate->ctm, out);
    requireFinitePoint(*out);
}

// Moves a point that is already in the matrix's target space by an offset that is not. With [2 0 0
// 2 10 10], offset (3, 4) and point (100, 100), the result is (106, 108); the matrix's own
// translation plays no part.
void matrixDeltaTransformCombine(float dx, float dy, const Matrix& matrix, float x, float y, FloatPoint* out)
{
    FloatPoint d;
    matrixDeltaTransform(dx, dy, matrix, &d);
    *out = FloatPoint{x + d.x, y + d.y};
    requireFinitePoint(*out);
}

// ---- Operands ----------------------------------------------------------------------------

float numberToReal(const PSObject& object)
{
    switch (objectType(object)) {
    case kTypeInteger:
        // Integers beyond 24 bits may be rounded: 16777217 becomes 16777216.
        return float(objectInt(object));
    case kTypeReal:
        return objectReal(object);
    default:
        raiseTypeCheck();
    }
}

void readMatrixArray(const PSObject& object, Matrix* out)
{
    if (!isArrayLike(object))
        raiseTypeCheck();
    if (objectLength(object) != 6)
        raiseRangeCheck();
    if (!objectReadable(object))
        raiseInvalidAccess();
    float v[6];
    // Stepping through a copy leaves the caller's object at its first element. All six numbers are
    // converted before the output is written, so a wrong element leaves it unchanged.
    PSObject cursor = object;
    for (float& f : v) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        f = numberToReal(e);
    }
    *out = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Packed arrays are refused here although readMatrixArray takes them. The elements are stored as
// reals even when the matrix came from integers.
void storeMatrixArray(const Matrix& matrix, const PSObject& object)
{
    if (objectType(object) != kTypeArray)
        raiseTypeCheck();
    if (objectLength(object) != 6)
        raiseRangeCheck();
    const float v[6] = {matrix.a, matrix.b, matrix.c, matrix.d, matrix.tx, matrix.ty};
    for (std::uint32_t i = 0; i < 6; ++i)
        arrayPutChecked(object.attr, object.value, i, makeReal(v[i]));
}

void popMatrixOperand(Matrix* out)
{
    PSObject a;
    opStackPopArray(&a);
    readMatrixArray(a, out);
}

// Looks at the top operand without popping it, and answers false where readMatrixArray would raise
// an error for type, length or element.
bool matrixOperandTest()
{
    if (stackDepth(operandStack) == 0)
        return false;
    PSObject top;
    opStackTop(&top);
    int t = objectType(top);
    if ((t != kTypeArray && t != kTypePackedArray) || objectLength(top) != 6)
        return false;
    PSObject cursor = top;
    for (int i = 0; i < 6; ++i) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        int et = objectType(e);
        if (et != kTypeInteger && et != kTypeReal)
            return false;
    }
    return true;
}

// The store comes first, so an array of the wrong type or length raises its error before anything
// is pushed.
void pushMatrixArray(const PSObject& object, const Matrix& matrix)
{
    storeMatrixArray(matrix, object);
    opStackPush(object);
}

// ---- Operators -----------------------------------------------------------------------------

void matrixOp()
{
    recentRangeReclaim();
    PSObject a;
    vmAllocArray(6, &a);
    Matrix m;
    matrixIdentity(&m);
    pushMatrixArray(a, m);
}

namespace {

// Pops the result array of the store-and-push operators.
PSObject popResultArray()
{
    // Only the type is checked here; the length is checked by storeMatrixArray once the result has
    // been computed.
    PSObject a;
    opStackPop(&a);
    if (objectType(a) != kTypeArray)
        raiseTypeCheck();
    return a;
}

} // namespace

void identmatrixOp()
{
    PSObject a = popResultArray();
    Matrix m;
    matrixIdentity(&m);
    pushMatrixArray(a, m);
}

void currentmatrixOp()
{
    PSObject a = popResultArray();
    pushMatrixArray(a, gstate->ctm);
}

void defaultmatrixOp()
{
    PSObject a = popResultArray();
    pushMatrixArray(a, gstate->defaultMatrix);
}

void setmatrixOp()
{
    Matrix m;
    popMatrixOperand(&m);
    ctmSet(m);
}

void initmatrixOp() { ctmSet(gstate->defaultMatrix); }

void concatOp()
{
    Matrix m;
    popMatrixOperand(&m);
    ctmConcat(m);
}

void concatmatrixOp()
{
    // Operands come off in reverse: the result array, the second matrix, then the first. Both
    // matrices are copied to locals before the store, so the result array may be one of the
    // operands.
    PSObject result = popResultArray();
    Matrix m1, m2, out;
    popMatrixOperand(&m2);
    popMatrixOperand(&m1);
    matrixConcat(m1, m2, &out);
    pushMatrixArray(result, out);
}

void invertmatrixOp()
{
    PSObject result = popResultArray();
    Matrix m, out;
    popMatrixOperand(&m);
    matrixInvert(m, &out);
    pushMatrixArray(result, out);
}

void translateOp()
{
    PSObject a;
    // With an array on top, the translation matrix is written into it and the CTM stays as it is.
    // scaleOp and rotateOp divide their two forms in the same way.
    if (popOptionalMatrix(nullptr, &a, false)) {
        float tx, ty;
        popPoint(&tx, &ty);
        Matrix m;
        matrixMakeTranslate(tx, ty, &m);
        pushMatrixArray(a, m);
        return;
    }
    float tx, ty;
    popPoint(&tx, &ty);
    ctmTranslate(tx, ty);
}

void scaleOp()
{
    PSObject a;
    if (popOptionalMatrix(nullptr, &a, false)) {
        float sx, sy;
        popPoint(&sx, &sy);
        Matrix m;
        matrixMakeScale(sx, sy, &m);
        pushMatrixArray(a, m);
        return;
    }
    float sx, sy;
    popPoint(&sx, &sy);
    ctmScale(sx, sy);
}

void rotateOp()
{
    PSObject a;
    if (popOptionalMatrix(nullptr, &a, false)) {
        float angle;
        opStackPopNumber(&angle);
        Matrix m;
        matrixMakeRotate(angle, &m);
        pushMatrixArray(a, m);
        return;
    }
    float angle;
    opStackPopNumber(&angle);
    ctmRotate(angle);
}

namespace {

enum class TransformKind { Point, Delta, InversePoint, InverseDelta };

// Uses the matrix on the stack when there is one, else the CTM, and changes neither. With [2 0 0 3
// 10 20], the point (1, 1) gives (12, 23) as Point and (2, 3) as Delta, which leaves out the
// translation; InversePoint takes (12, 23) back to (1, 1).
void transformCommon(TransformKind kind)
{
    Matrix m;
    PSObject a;
    bool given = popOptionalMatrix(&m, &a, true);
    if (!given)
        m = gstate->ctm;
    float x, y;
    popPoint(&x, &y);
    FloatPoint p;
    switch (kind) {
    case TransformKind::Point:
        matrixTransformPoint(x, y, m, &p);
        break;
    case TransformKind::Delta:
        matrixDeltaTransform(x, y, m, &p);
        break;
    case TransformKind::InversePoint:
        matrixInverseTransform(x, y, m, &p);
        break;
    case TransformKind::InverseDelta:
        matrixInverseDeltaTransform(x, y, m, &p);
        break;
    }
    requireFinitePoint(p);
    pushPoint(p);
}

} // namespace

void transformOp() { transformCommon(TransformKind::Point); }

void dtransformOp() { transformCommon(TransformKind::Delta); }

void itransformOp() { transformCommon(TransformKind::InversePoint); }

void idtransformOp() { transformCommon(TransformKind::InverseDelta); }

void currentpointOp()
{
    currentPointRequire();
    FloatPoint p;
    // The current point is held in device space, so the answer follows the CTM in force now, not
    // the one in force when the point was set. With a CTM that only scales by 2, a stored (100,
    // 50) is pushed as (50, 25).
    ctmInverseTransform(gstate->currentPoint.x, gstate->currentPoint.y, &p);
    pushPoint(p);
}
