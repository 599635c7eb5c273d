// The number-array reader: graphics and font operators take an array, a
// packed array or an encoded number string (a homogeneous number array's
// 4-byte header and data in a string) as one list of numbers.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/objects/object.h"

// Kinds of data a caller may read in place (aligned, high-order first).
enum NumArrayFastKind : std::uint8_t {
    kNumArrayFastNone = 0,
    kNumArrayFast16BitIntegers = 1,
    kNumArrayFast32BitIntegers = 2,
    kNumArrayFastFixed = 3,   // 16.16
    kNumArrayFastReals = 4,   // IEEE singles
};

struct NumArrayReader {
    // The next number as a real, as a 16.16 value; skip passes over n
    // numbers (a packed array's source also takes a negative n, restarting
    // from the start).  Reading past the last number is a rangecheck.
    void (*fetchReal)(NumArrayReader* reader, float* result);
    Fixed (*fetchFixed)(NumArrayReader* reader);
    void (*skip)(NumArrayReader* reader, std::int32_t n);
    PSObject source;
    PSObject cursor;            // arrays and packed arrays: the rest
    const std::uint8_t* data;   // encoded strings: the next number
    std::uint16_t count;
    std::uint8_t fractionBits;
    std::uint8_t elementSize;   // 4 or 2
    std::uint8_t fastKind;
    bool lowOrderFirst;
    std::uint16_t position;     // numbers fetched or skipped so far
};

// Fills the reader for an operand: typecheck for anything but a readable
// array, packed array or well-formed encoded number string; invalidaccess
// without read access.
void numArrayReaderInit(const PSObject& operand, NumArrayReader* reader);

// The bytes numArraySave keeps for an operand.
std::uint32_t numArrayStoredSize(const PSObject& operand);
// Keeps a copy of the operand's numbers in heap blocks for a later
// comparison: an encoded string's bytes in *typeBlock (no value block), an
// array's type codes in *typeBlock and its value words in *valueBlock.
// limitcheck when memory is short (nothing stays allocated then).
void numArraySave(const PSObject& operand, std::uint8_t** typeBlock, std::uint32_t** valueBlock);
// Whether the operand still equals the saved copy.
bool numArrayMatches(const PSObject& operand, const std::uint32_t* valueBlock, const std::uint8_t* typeBlock);
