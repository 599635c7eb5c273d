// Bookkeeping the VM keeps beside its spaces, in the host's memory, so that
// its searches cost the same whatever the number of segments:
//
// - the page index: for every 8192-byte stretch of the arena, the (at most
//   two) linked segments whose bytes touch it, and their spaces.  A pointer
//   finds its segment with one look instead of a walk along the list.
// - per space, what the walks over its segments can still find (the most
//   room at the top of an older segment, the largest hole a segment can
//   still hold) and how much new storage its next collection waits for.
//   A walk that cannot succeed is not made.
//
// Neither is part of the VM's records: both are made again from the
// segments when lost (an unknown space starts with every walk worth making).
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"

struct VMSpace;
struct VMSegment;

// ---- The page index ----------------------------------------------------------

// Enters a segment just linked into the space; every byte of [begin, end]
// is covered.
void segmentIndexAdd(const VMSpace* space, const VMSegment* segment);
// Takes out a segment that is being unlinked.
void segmentIndexRemove(const VMSegment* segment);

enum class SegmentIndexAnswer {
    kNone,   // no segment of the space holds the pointer
    kFound,  // the one segment of the space that holds it
    kUnsure, // the index cannot tell: walk the list
};
SegmentIndexAnswer segmentIndexFind(const VMSpace* space, ArenaOffset p, VMSegment** segment);

// ---- The walks' bounds ----------------------------------------------------------

constexpr std::uint32_t kWalkUnknown = 0xFFFFFFFFu;

struct SpaceWalkBounds {
    // No segment older than the current one, back to the first of another
    // save level, has more free bytes at its top.
    std::uint32_t topRoom = kWalkUnknown;
    // No segment from the current one back, to the first of another save
    // level, holds a hole of more 8-byte units.
    std::uint32_t holeUnits = kWalkUnknown;
    // Counted bytes the next collection waits for besides the threshold:
    // a share of what the last one kept, at most half the free memory.
    std::uint32_t pace = 0;
};
SpaceWalkBounds* spaceWalkBounds(const VMSpace* space);
// The space is gone.
void spaceWalkBoundsDrop(const VMSpace* space);
// Every space's walks are worth making again.
void spaceWalkBoundsForgetAll();

// Forgets every segment and space (a fresh VM follows).
void segmentIndexReset();
