// Packed arrays: element-by-element encodings read from the front.
//
//   1          the full 8-byte object follows (9 bytes)
//   2..65      literal name, id ((b - 2) << 8) + next byte
//   66..129    executable name, id ((b - 66) << 8) + next byte
//   130..133   operator, index ((b - 130) << 8) + next byte
//   134..136   real -1.0, 0.0, 1.0
//   137..156   integer b - 138
//   157, 158   false, true
//   159, 160   executable packed array / string stored earlier in the block
//              (two more bytes, big-endian)
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct ObjectStack;

constexpr std::uint32_t kPackedFullBytes = 9;
constexpr std::uint32_t kFatalPackedInvalid = 0x24000501u;

// The operator object of an operator index (the operator table's).
void packedOperatorLookupSet(PSObject (*lookup)(std::uint16_t index));

std::uint32_t packedArrayEncode(const PSObject& object, std::uint8_t* out);
int packedArrayNextElement(PSObject* packed, PSObject* out);
void packedArrayBuild(std::uint32_t n, PSObject* result);
void packedArrayBind(ObjectStack* work, const PSObject& packed);
void packedarrayOp();
