// Arithmetic on numbers: the checked integer steps shared by every operator
// that adds, subtracts or multiplies integers (loops included), the number
// rules of add, sub and mul, and the arithmetic operators.
//
// Integers are 32-bit signed, reals IEEE single.  Nothing here may trap:
// integer results are checked before they are formed, and a real result that
// comes out infinite or not a number raises undefinedresult.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// ---- Checked integer steps --------------------------------------------------------
// Each answers true and stores the result when it fits in 32 bits, else
// answers false and leaves out untouched.

inline bool intAddChecked(std::int32_t a, std::int32_t b, std::int32_t* out)
{
    std::int32_t r;
    if (__builtin_add_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

inline bool intSubChecked(std::int32_t a, std::int32_t b, std::int32_t* out)
{
    std::int32_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

inline bool intMulChecked(std::int32_t a, std::int32_t b, std::int32_t* out)
{
    std::int32_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

// ---- Number rules ---------------------------------------------------------------------

// A real result: pushed or stored only when finite; infinity or not a number
// raises undefinedresult.
PSObject realResult(float value);

// a + b, a - b, a x b of two number objects (integer or real; another type
// raises typecheck):
//   two integers: the integer when it fits, else the real nearest the exact
//                 result;
//   an integer and a real: computed in double, rounded to a real;
//   two reals: computed in single precision.
// A real result that is infinite or not a number raises undefinedresult.
PSObject numberAdd(const PSObject& a, const PSObject& b);
PSObject numberSub(const PSObject& a, const PSObject& b);
PSObject numberMul(const PSObject& a, const PSObject& b);

// The value of a number object (integer or real) in double.
double numberToDouble(const PSObject& n);

// Pops a number (stackunderflow, typecheck) as an object of its own type.
PSObject opStackPopNumberObject();

// ---- Operators ------------------------------------------------------------------------------

void addOp();      // add
void subOp();      // sub
void mulOp();      // mul
void divOp();      // div
void idivOp();     // idiv
void modOp();      // mod
void negOp();      // neg
void absOp();      // abs
void ceilingOp();  // ceiling
void floorOp();    // floor
void roundOp();    // round
void truncateOp(); // truncate
