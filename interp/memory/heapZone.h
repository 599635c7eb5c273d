// Heap zones: growable heaps of movable blocks with a size limit, for a
// cache whose owner can move its blocks and give memory back on request.
//
// A zone takes its memory in page runs from a page source (the page manager,
// or the reserved region's pair).  A run is a 12-byte header {run bytes,
// previous run, next run}, the blocks, and a run-end word (run bytes - 2).
// A block is a size word (bytes including the word, a multiple of 4, the
// low two bits a tag: 0 free, 1 in use, 2 run end) and its data; a free
// block keeps its free-list links in its second and third words.  Links
// are arena offsets, so a zone's runs lie in the arena.
//
// The owner moves blocks on request (kind 2): source and destination may
// overlap, so it copies as memmove does.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"

// Owner requests: (kind, first address, second address, byte count, data).
constexpr int kZoneOwnerMayMove = 1;
constexpr int kZoneOwnerMove = 2;
constexpr int kZoneOwnerRelease = 3;
constexpr int kZoneOwnerReleaseHard = 4;
constexpr int kZoneOwnerShrink = 5;
constexpr int kZoneOwnerBegin = 6;
constexpr int kZoneOwnerEnd = 7;
using HeapZoneOwnerProc = int (*)(int kind, void* a, void* b, std::uint32_t bytes, void* data);

struct PageSource {
    void* (*allocate)(std::int32_t pages, int client);
    void (*free)(void* address, std::int32_t pages);
};

constexpr std::uint8_t kZoneFlagDirty = 0x80;     // freed or refused since the last compaction
constexpr std::uint8_t kZoneFlagSoftLimit = 0x40;
constexpr std::uint32_t kZoneNoLimit = 0x7FFFFFFF;

struct MallocZoneRecord {
    HeapZoneOwnerProc owner;
    void* ownerData;
    std::uint32_t limit;
    std::uint32_t inUse;
    std::uint32_t size;
    std::uint32_t increment;
    PageSource source;
    MallocZoneRecord* link;
    std::uint32_t largestFree;
    std::uint32_t freedSince;
    std::uint32_t freeSentinel[3]; // tag word 2, tail, head
    std::uint32_t runSentinel[3];  // 0, tail, head
    int client;
    std::uint8_t flags;
};

struct MallocZoneStats {
    std::uint32_t limit;
    std::uint32_t inUse;
    std::uint32_t size;
};

// A negative limit is soft; |limit| < 1 means none.  Raises limitcheck when
// no record can be had.  source null: the page manager.
MallocZoneRecord* mallocZoneCreate(HeapZoneOwnerProc owner, void* data, std::int32_t limit,
                                   std::int32_t increment, const PageSource* source);
void* mallocZoneAlloc(MallocZoneRecord* zone, std::uint32_t size);
std::uint32_t mallocZoneFree(MallocZoneRecord* zone, void* address);
std::uint32_t mallocZoneBlockSize(MallocZoneRecord* zone, void* address);
void mallocZoneSetLimit(MallocZoneRecord* zone, std::int32_t limit);
void mallocZoneStats(MallocZoneRecord* zone, MallocZoneStats* out);
void mallocZoneDestroy(MallocZoneRecord* zone);

// Walks the zone's runs, blocks and free list and checks that they agree.
bool mallocZoneCheck(MallocZoneRecord* zone, const char** reason);

// Forgets every zone and spare record (a fresh page manager follows).
void heapZonesReset();
