// The interpreter's heap: one list of variable-size blocks carved from page
// runs that the page manager hands out.
//
// A block is one 32-bit header word (the arena offset of the next block's
// header, bit 0 set while the block is in use) followed by the caller's
// bytes.  Headers sit 4 bytes below an 8-byte boundary, so the caller's bytes
// are 8-byte aligned; block sizes are multiples of 8.  The blocks of all runs
// form one circular list in address order; memory between runs that the heap
// does not own is covered by in-use gap blocks.  Freeing is constant time;
// free neighbours are joined by later searches and trims.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when no memory can be had.
void* memAlloc(std::uint32_t size);
void* memAllocAlias(std::uint32_t size);
void memFree(void* address);
// The block always moves; 0 with the old block untouched on failure.
void* memRealloc(void* address, std::uint32_t size);
// 0 when count x size does not fit 32 bits or no memory can be had.
void* memCalloc(std::uint32_t count, std::uint32_t size);
// Never 0: reports "Out of memory.\n" (code 11) to the host at each failed
// attempt and tries again.  Only for places that cannot go on without the
// memory; a job's own requests use memAllocOrVMError.
void* memAllocOrReport(std::uint32_t size);
void* memCallocOrReport(std::uint32_t count, std::uint32_t size);
// Never 0: raises VMerror when the memory cannot be had.
void* memAllocOrVMError(std::uint32_t size);
// The caller's bytes aligned to `alignment` (a power of two, at least 2).
void* memAllocAligned(std::uint32_t alignment, std::uint32_t size);

// Bytes the caller may use in a live block.
std::uint32_t memUsableSize(const void* address);

// Grows the heap by a run of `pages` pages: 1, or 0 when none can be had.
int heapGrow(std::int32_t pages);
// Gives whole free pages back to the page manager; answers how many.
std::int32_t heapTrim();
// The heap's page-manager client number (0 until the heap first grows).
int heapClient();

// Forgets the heap (a fresh page manager follows).  For a new interpreter
// instance and for tests.
void heapReset();
// Forgets every memory layer above the page manager: the heap, the pools
// and keyed caches, the zones, the reserved region and the heap zones.
void memoryLayersReset();

// Walks the whole block list and checks its shape; false (with a reason)
// on the first fault.
bool heapCheck(const char** reason);
struct HeapStats {
    std::uint32_t blocks;
    std::uint32_t usedBlocks;
    std::uint32_t usedBytes;
    std::uint32_t freeBytes;
};
void heapStats(HeapStats* out);
