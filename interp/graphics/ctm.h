// The CTM and default matrix of the graphics state, the matrix operators,
// and the transforms through which the path, font, image and pattern code
// map between user and device space.  A transform whose result is not a
// finite number raises undefinedresult.
#pragma once

#include "interp/arith/matrix.h"
#include "interp/objects/object.h"

void ctmGet(Matrix* out);
void defaultMatrixGet(Matrix* out);
void defaultMatrixSet(const Matrix& matrix);
// Each change of the CTM's 2 x 2 part drops the cached font instance and
// the stroke set-up value (rotate keeps the latter).
void ctmSet(const Matrix& matrix);
void ctmConcat(const Matrix& matrix);
void ctmTranslate(float tx, float ty);
void ctmScale(float sx, float sy);
void ctmRotate(float degrees);
void ctmTransform(float x, float y, FloatPoint* out);
void ctmDeltaTransform(float dx, float dy, FloatPoint* out);
void ctmInverseTransform(float x, float y, FloatPoint* out);
void ctmInverseDeltaTransform(float dx, float dy, FloatPoint* out);
// out = (x, y) + the distance transform of (dx, dy) through the matrix.
void matrixDeltaTransformCombine(float dx, float dy, const Matrix& matrix, float x, float y, FloatPoint* out);
// undefinedresult unless both coordinates are finite.
void requireFinitePoint(const FloatPoint& p);

// Operand routines.
float numberToReal(const PSObject& object);
void readMatrixArray(const PSObject& object, Matrix* out);
void storeMatrixArray(const Matrix& matrix, const PSObject& object);
void popMatrixOperand(Matrix* out);
// Whether the top operand is a matrix: an array or packed array of exactly
// six integers or reals.
bool matrixOperandTest();
void pushMatrixArray(const PSObject& object, const Matrix& matrix);

// Operators.
void matrixOp();
void identmatrixOp();
void currentmatrixOp();
void defaultmatrixOp();
void setmatrixOp();
void initmatrixOp();
void concatOp();
void concatmatrixOp();
void invertmatrixOp();
void translateOp();
void scaleOp();
void rotateOp();
void transformOp();
void dtransformOp();
void itransformOp();
void idtransformOp();
void currentpointOp();
