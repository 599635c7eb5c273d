// The composite operations with one entry each for every container type:
// length, get, put, copy (its composite forms), getinterval, putinterval
// and forall dispatch on the operand's type to the string, array,
// packed-array, dictionary and graphics-state code.
#pragma once

void lengthOp();
void getOp();
void putOp();
// copy when the top operand is not an integer; the stack form is copyOp's.
void copyCompositeOp();
void getintervalOp();
void putintervalOp();
void forallOp();

// Routes copy's composite forms to copyCompositeOp.
void polymorphicObjectHooksInstall();
