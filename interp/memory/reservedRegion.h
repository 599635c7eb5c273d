// The reserved region and band memory.
//
// When the host gives the interpreter a separate rendering buffer, it becomes
// the reserved region: a first-fit allocator of variable-size blocks whose
// descriptors live outside the region, so that the region holds no
// allocator data.  Band buffers, image scratch memory and the mark cache's
// heap-zone runs come from it through the wrappers below, which fall back to
// the page manager or the heap when no region exists.
#pragma once

#include <cstdint>

// The region's last bytes, never handed out.
constexpr std::uint32_t kRegionTail = 128;
// A block is split only when it exceeds the request by this much.
constexpr std::uint32_t kRegionSplitExcess = 256;

// A region whose pages a heap zone takes as runs must lie in the arena
// (heap zones link their blocks by arena offsets).
void reservedRegionInit(void* base, std::uint32_t size);
void regionShutdown();
bool regionExists();

// 0 when nothing fits (or no region exists).
void* regionCarve(std::uint32_t size, int tag, bool fromEnd);
void regionRelease(void* address);

struct RegionStats {
    std::uint32_t usedBlocks;
    std::uint32_t usedBytes;
    std::uint32_t largestUsed;
    std::uint32_t freeBlocks;
    std::uint32_t freeBytes;
    std::uint32_t largestFree;
    std::uint32_t taggedUsed;
};
void regionStats(RegionStats* out);

bool regionContains(const void* address);
bool regionTaggedContains(const void* address);

// The page source pair of the region (the page manager without one).
void* regionPagesAlloc(std::int32_t pages, int client);
void regionPagesFree(void* address, std::int32_t pages);
void* regionPagesAllocTagged(std::int32_t pages, int client);

void* regionMalloc(std::uint32_t size);
// Never 0: with a region no fit is an impossible state; without one a job's
// request that cannot be met raises VMerror.
void* reservedRegionAlloc(std::uint32_t size);
void* regionCalloc(std::uint32_t count, std::uint32_t size);
void regionFree(void* address);

// Hooks: bring a drawing engine up to date before the processor touches
// band memory; fill memory through that engine.
using SyncHookProc = int (*)(void* argument);
using MemFillHookProc = void (*)(void* data, std::uint32_t length, int fill, void* argument);
void syncHookSet(SyncHookProc proc, void* argument);
int syncHookRun();
void memFillHookSet(MemFillHookProc proc);
void memFill(void* data, std::uint32_t length, int fill, void* argument);

// Forgets the region, the tagged page runs and the hooks.  For tests.
void regionReset();
