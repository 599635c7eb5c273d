// Comparison, logical and bit operators.
#pragma once

#include "interp/objects/object.h"

// a < b: numbers by value (an integer and a real compared in double),
// strings by their bytes (both need read access); any other pair raises
// typecheck.
bool objectLessThan(const PSObject& a, const PSObject& b);

void eqOp();       // eq
void neOp();       // ne
void ltOp();       // lt
void gtOp();       // gt
void leOp();       // le
void geOp();       // ge
void notOp();      // not
void andOp();      // and
void orOp();       // or
void xorOp();      // xor
void bitshiftOp(); // bitshift
