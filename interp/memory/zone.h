// Memory zones: a zone is a handle whose first word points to a class, a
// table of four procedures and a name, so that a client allocates from a
// heap, a pool, a block list or pages without knowing which.
#pragma once

#include <cstdint>

#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"

struct MemZoneClass;
// A zone handle: the address of the zone record's class word.
using MemZone = const MemZoneClass**;

struct MemZoneClass {
    void* (*allocate)(MemZone zone, std::uint32_t size);
    void (*free)(MemZone zone, void* address);
    void (*destroy)(MemZone zone);
    // what 0: bytes still available (-1 unknown); what 1: size granularity
    // (-n: blocks of exactly n bytes, n: any multiple of n); else -1.
    std::int32_t (*query)(MemZone zone, int what);
    const char* name;
};

extern const MemZoneClass PoolZoneClass;
extern const MemZoneClass ZSureMallocZoneClass;
extern const MemZoneClass ZMallocZoneClass;
extern const MemZoneClass ClosedZoneClass;
extern const MemZoneClass BlkZoneClass;
extern const MemZoneClass PageZoneClass;
extern const MemZoneClass VPageZoneClass;

// Idempotent; zoneCreate calls it first.
void zonesInit();
// The default zone ("ZSureMallocZone"), which also allocates every zone
// record.  Its allocate raises VMerror when the heap is exhausted.
MemZone zoneDefault();
// A zeroed record with `extra` bytes of class words; 0 when no memory.
MemZone zoneCreate(const MemZoneClass* cls, std::uint32_t extra);
// -1 for the default zone (nothing happens); else the zone is closed,
// unlinked and its record freed, and 0 is answered.
int zoneDestroy(MemZone zone);
// The class words that follow the class pointer.
inline std::uintptr_t* zoneWords(MemZone zone)
{
    return reinterpret_cast<std::uintptr_t*>(zone + 1);
}

MemZone poolZoneCreate(std::int32_t blockSize, std::int32_t budget);
// Cuts the caller's memory into blocks (at least 8 bytes each).
MemZone blockZoneCreate(void* base, std::uint32_t bytes, std::uint32_t blockSize);
// With a procedure: one page per allocation for a client with that
// procedure; without: runs of pages, any size.
MemZone pageZoneCreate(MemClientProc proc, void* data, std::uint32_t bytes);

// Calls through a handle.
inline void* zoneAlloc(MemZone z, std::uint32_t size)
{
    return (*z)->allocate(z, size);
}
inline void zoneFree(MemZone z, void* address)
{
    (*z)->free(z, address);
}
inline void zoneClose(MemZone z)
{
    (*z)->destroy(z);
}
inline std::int32_t zoneQuery(MemZone z, int what)
{
    return (*z)->query(z, what);
}

// Constant procedures for building classes.
std::int32_t zoneAnswerOne(MemZone, int);
std::int32_t zoneAnswerMinusOne(MemZone, int);
std::int32_t zoneAnswerZero(MemZone, int);

// Forgets every zone (a fresh heap follows).  For tests.
void zonesReset();
