// Mathematical and random-number operators, and the collector's walk over
// the elements of a packed array.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// ---- Random numbers ---------------------------------------------------------------
// The state lies in 1 to 2147483646.  It belongs to the current job; the
// execution engine hands over its word with randomStateCellSet.  Without one
// (or after a set to null) this module's own word is used, 1 at start.

void randomStateCellSet(std::int32_t* (*cell)());
// The state that follows s (the minimal standard generator, in 32 bits).
std::int32_t randomNext(std::int32_t s);
// The state srand makes of its operand.
std::int32_t randomSeedFrom(std::int32_t n);

// ---- Packed-array trace ---------------------------------------------------------------

struct CollectorNode;

// What the trace needs of the collector: the marking step for an 8-byte
// object (at any alignment inside the packed bytes) and the marking of a
// name record by name id (kind 0) or of an operator's name by operator index
// (kind 1).
struct PackedTraceMarkers {
    void (*markObject)(CollectorNode* node, const void* objectAddress) = nullptr;
    void (*markName)(CollectorNode* node, int kind, std::uint16_t idOrIndex) = nullptr;
};
void packedTraceMarkersSet(const PackedTraceMarkers& markers);

// Walks the elements of a packed array, hands what they refer to to the
// collector, and answers the number of bytes they take.  With no node it
// only measures.
std::uint32_t packedArrayTrace(const PSObject* packed, CollectorNode* node);

// ---- Operators ------------------------------------------------------------------------------

void sqrtOp();  // sqrt
void logOp();   // log
void lnOp();    // ln
void expOp();   // exp
void sinOp();   // sin
void cosOp();   // cos
void atanOp();  // atan
void srandOp(); // srand
void randOp();  // rand
void rrandOp(); // rrand
