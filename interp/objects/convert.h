// Number conversions: cvi and cvr take an integer, a real or a string that
// holds a number (the first token of the string; the rest is ignored).
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// A real truncated toward zero; one outside the integer range (or not a
// number at all) is a rangecheck.
std::int32_t realToIntChecked(float value);

void cviOp();
void cvrOp();
