// The mark cache: glyph masks, pattern and form cells and other bitmaps
// worth keeping between marks.  Fixed 12-byte slots (the handles display
// lists hold) over a compacting heap zone of the cache's own, so bitmaps
// may move while slots stay put.  Reference counts keep a bitmap while a
// display list refers to it; a release asked for while references remain
// happens when the last one goes.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"

struct MarkCacheSlot {
    std::uint16_t width;
    std::uint16_t height;
    ArenaOffset data;            // the block's data; for a free slot the next free slot (index + 1)
    std::uint16_t state;
    std::uint16_t format;
};
static_assert(sizeof(MarkCacheSlot) == 12);

constexpr std::uint16_t kMarkCacheInUse = 0x8000;
constexpr std::uint16_t kMarkCacheNoNotify = 0x4000;
constexpr std::uint16_t kMarkCachePending = 0x2000;
constexpr std::uint16_t kMarkCacheCountMask = 0x1FFF;
// The first word of a mask the cache keeps: all ones before plain rows,
// else the byte size (with this word) of the run stream that follows it.
constexpr std::uint32_t kMarkCachePlainRows = 0xFFFFFFFFu;
constexpr std::uint32_t kMarkCacheReserveMin = 8160;
constexpr std::uint32_t kMarkCacheReserveMax = 32736;
constexpr std::uint32_t kFatalMarkCacheBlockState = 0xF1001065u;
constexpr std::uint32_t kFatalMarkCacheSecondHook = 0xF1001066u;

using MarkCachePurgeHook = std::uint32_t (*)(std::uint32_t averageBlock, std::uint32_t stillNeeded);
using MarkCacheReleaseProc = int (*)(MarkCacheSlot* entry, void* argument, std::uint16_t state);
using MarkCacheMoveProc = void (*)();
// The marking module's last resort: answers non-zero when it freed memory.
using MarkCacheReclaimProc = int (*)();

struct MarkCacheReleaseContext {
    std::int32_t mode;           // 1 refuse, 2 refuse while referenced
};

void markCacheResize(std::uint32_t bytes, std::uint32_t count);
void markCacheCreate(std::uint32_t bytes, std::uint32_t count);
std::int32_t markCacheStats(std::uint32_t* used, std::uint32_t* capacity);
std::uint32_t markCacheSlotCount();
void markCachePurgeHookAdd(MarkCachePurgeHook hook);
void markCacheSetReleaseHook(MarkCacheReleaseProc hook);
void markCacheReleaseProcSet(MarkCacheReleaseProc proc, void* argument);
void markCacheMoveHooksSet(MarkCacheMoveProc before, MarkCacheMoveProc after);
void markCacheReclaimHookSet(MarkCacheReclaimProc proc);

MarkCacheSlot* markCacheEntryAlloc(std::uint32_t size, std::uint32_t wanted, std::uint32_t* usable);
MarkCacheSlot* markCacheEntryCreate(std::int32_t size);
void markCacheEntryFree(MarkCacheSlot* slot);
void markCacheDataFree(ArenaOffset data);
// Whether the slot is one of the cache's own (not a copy kept elsewhere).
bool markCacheHolds(const MarkCacheSlot* slot);
std::uint16_t markCacheRetain(MarkCacheSlot* entry);
std::uint16_t markCacheUnref(MarkCacheSlot* entry);
int markCacheRelease(MarkCacheSlot* entry, const MarkCacheReleaseContext* context);
int markCachePurge(std::uint32_t need, int reclaimAllowed);
bool markCacheStuck();

// Forgets the cache (a fresh memory follows; for tests and restarts).
void markCacheReset();
