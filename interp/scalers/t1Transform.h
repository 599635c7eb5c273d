// The Type 1 scaler's transforms: character space to device space in 16.16
// fixed point through the instance matrix, its inverse, and the current
// transform set whose four mapping procedures are chosen by the matrix's
// shape (axis-aligned, axes exchanged, general), so that the common cases
// cost two multiplications.
//
// Matrices are six words a, b, c, d, tx, ty: (x, y) maps to
// (x·a + y·c + tx, x·b + y·d + ty).
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"

struct T1Point {
    Fixed x;
    Fixed y;
};

// Shapes of a matrix.
constexpr int kMatrixDiagonal = 1;     // b = c = 0
constexpr int kMatrixAntiDiagonal = 2; // a = d = 0
constexpr int kMatrixGeneral = 3;

// Flags of a scaler instance read by the transforms and the charstring
// interpreter.
constexpr std::uint32_t kT1HintY = 0x80000000u;
constexpr std::uint32_t kT1HintX = 0x40000000u;
constexpr std::uint32_t kT1AxisExchange = 0x02000000u;

using T1MapProc = void (*)(const Fixed* matrix, Fixed x, Fixed y, T1Point* out);

struct TransformSet {
    int forwardCase = kMatrixDiagonal;
    int inverseCase = kMatrixDiagonal;
    Fixed forward[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0};
    Fixed inverse[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0};
    T1MapProc forwardFull = nullptr;
    T1MapProc forwardDelta = nullptr;
    T1MapProc inverseFull = nullptr;
    T1MapProc inverseDelta = nullptr;
};

// The set current for the glyph being run (one glyph runs at a time).
extern TransformSet t1Transforms;

int matrixCase(const Fixed* m);

// Chooses the set's four procedures from its cases and translations.
void transformSetInstall(TransformSet* set);

// Makes matrix (six words) current, its output axes exchanged when asked:
// false, leaving the procedures as they were, when it cannot be inverted.
bool transformSetFromMatrix(const Fixed* matrix, bool exchanged);

// Through the current set.
inline void t1Forward(Fixed x, Fixed y, T1Point* out) { t1Transforms.forwardFull(t1Transforms.forward, x, y, out); }
inline void t1ForwardDelta(Fixed x, Fixed y, T1Point* out)
{
    t1Transforms.forwardDelta(t1Transforms.forward, x, y, out);
}
inline void t1Inverse(Fixed x, Fixed y, T1Point* out) { t1Transforms.inverseFull(t1Transforms.inverse, x, y, out); }
inline void t1InverseDelta(Fixed x, Fixed y, T1Point* out)
{
    t1Transforms.inverseDelta(t1Transforms.inverse, x, y, out);
}

// Instance matrix set-up: 0; 1 an entry too large for the em size (2.5 em
// must stay inside 16.16; em size 0 sets no bound); 2 not invertible; -12
// a translation beyond half a pixel.  A translation within it is dropped.
// A matrix with a or d 0 is stored with its axes exchanged.
constexpr int kMatrixEntryTooLarge = 1;
constexpr int kMatrixSingular = 2;
constexpr int kMatrixTranslationTooLarge = -12;
int instanceMatrixSetup(const Fixed* matrix, Fixed emSize, Fixed* instanceMatrix, bool* xAligned, bool* yAligned,
                        bool* exchanged);

// The point through the matrix with translation, computed in general form;
// stored with x and y exchanged when flags has kT1AxisExchange.
void type1ScalerTransform(const Fixed* matrix, std::uint32_t flags, Fixed x, Fixed y, T1Point* out);

// Inverses: 1, or 0 when the matrix is singular or a step saturates.
int linearInverse(const Fixed* matrix, Fixed* out);
int affineInverse(const Fixed* matrix, Fixed* out);

// The approximate device length of a character-space vector (max + 0.3364
// min of the device components' magnitudes); the vector becomes those
// magnitudes.
Fixed approxLength(T1Point* vector);
void axisLengths(Fixed v, Fixed* xLength, Fixed* yLength);

// Character units per em from a font matrix's four 2.30 entries, or 0.
Fixed emSizeFromMatrix(const Frac* matrix);
