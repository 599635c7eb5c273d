// Single-precision affine transforms: building, concatenating, comparing,
// classifying and inverting matrices, and transforming points and distances.
// A point (x, y) maps to (a*x + c*y + tx, b*x + d*y + ty).
#pragma once

#include "interp/arith/fixed.h"

struct Matrix {
    float a, b, c, d, tx, ty;
};

struct FloatPoint {
    float x, y;
};

struct FixedPoint {
    Fixed x, y;
};

enum MatrixClass : int {
    kMatrixConformal = 0, // rotation with uniform scale, with or without a reflection
    kMatrixGeneral = 1,
    kMatrixSingular = 2,
};

void matrixIdentity(Matrix* m);
void matrixMakeTranslate(float tx, float ty, Matrix* m);
void matrixMakeScale(float sx, float sy, Matrix* m);
// Multiples of 90 degrees are exact.
void matrixMakeRotate(float degrees, Matrix* m);
// out = m1 x m2: the transform m1 followed by m2.  out may be m1 or m2.
void matrixConcat(const Matrix& m1, const Matrix& m2, Matrix* out);
bool matrixNearlyEqual(const Matrix& m1, const Matrix& m2);
int matrixClassify(const Matrix& m);
// Answers 1 when the linear part came from the one-entry cache.  A singular
// matrix raises undefinedresult.  out may be m.
int matrixInvert(const Matrix& m, Matrix* out);
void matrixCacheReset();

void matrixTransformPoint(float x, float y, const Matrix& m, FloatPoint* out);
void matrixDeltaTransform(float x, float y, const Matrix& m, FloatPoint* out);
int matrixInverseTransform(float x, float y, const Matrix& m, FloatPoint* out);
void matrixInverseDeltaTransform(float x, float y, const Matrix& m, FloatPoint* out);

FloatPoint* matrixTransformPointRecord(FloatPoint* point, float x, float y, const Matrix& m);
FloatPoint* matrixDeltaTransformPoint(FloatPoint* point, float x, float y, const Matrix& m);
FloatPoint* matrixInverseTransformPoint(FloatPoint* point, float x, float y, const Matrix& m);
FloatPoint* matrixInverseDeltaTransformPoint(FloatPoint* point, float x, float y, const Matrix& m);

void pointAdd(float ax, float ay, float bx, float by, FloatPoint* out);
void pointSub(float ax, float ay, float bx, float by, FloatPoint* out);
void pointScale(float x, float y, float s, FloatPoint* out);
// 0 when ax*by equals bx*ay, else the sign of ax*by - bx*ay.
int crossProductSign(float ax, float ay, float bx, float by);
void roundToInteger(float x, float* out);
void pointToFixed(float x, float y, FixedPoint* out);
void pointFixedToFloat(Fixed fx, Fixed fy, FloatPoint* out);
float floatHypot(float x, float y);
