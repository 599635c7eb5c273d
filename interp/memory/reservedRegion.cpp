/*
 * Carves variable-size blocks out of one host buffer, and passes the same requests to the page
 * manager or the heap while no region is set. Heap-held descriptors form a list in address order
 * that covers the buffer up to its tail; a carve splits a descriptor and a release merges it with
 * free neighbours. A second list links the tagged blocks, or the tagged page runs when there is no
 * region. The wrappers choose the allocator at each call, so memory must go back under the same
 * region state it was taken in.
 */
#include "interp/memory/reservedRegion.h"

#include <cstring>

#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"
#include "interp/memory/pageManager.h"

namespace {

// Region blocks that follow each other in the address list also touch in memory: address plus size
// is the next block's address. A release relies on this when it merges two blocks by adding their
// sizes.
struct RegionBlock {
    std::uint8_t* address;
    std::uint32_t size;
    int free;
    int tag;
    RegionBlock* next;       // address order
    RegionBlock* nextTagged; // newest first
};

// The end lies after the reserved tail, while the blocks stop before it.
struct ReservedRegion {
    std::uint8_t* base;
    std::uint8_t* end;
    RegionBlock* first;
};

ReservedRegion* region = nullptr;
// The tagged list: tagged region blocks, or, without a region, descriptors
// of tagged page runs.
RegionBlock* tagged = nullptr;

SyncHookProc syncProc = nullptr;
void* syncArgument = nullptr;
MemFillHookProc fillProc = nullptr;

RegionBlock* clearedDescriptor(void* memory)
{
    auto* d = static_cast<RegionBlock*>(memory);
    if (d)
        std::memset(static_cast<void*>(d), 0, sizeof(RegionBlock));
    return d;
}

// Descriptors for the region's set-up, which cannot go on without one.
RegionBlock* newDescriptor()
{
    return clearedDescriptor(memAllocOrReport(sizeof(RegionBlock)));
}

// Descriptors for a job's carving: null when the heap is exhausted, and the
// carve then does without (a whole block, or no page run).
RegionBlock* tryDescriptor()
{
    return clearedDescriptor(memAlloc(sizeof(RegionBlock)));
}

// Walks the links rather than the blocks, so that the head needs no special case. A block that is
// not on the list merely has its tag cleared.
void untag(RegionBlock* b)
{
    for (RegionBlock** link = &tagged; *link; link = &(*link)->nextTagged) {
        if (*link == b) {
            *link = b->nextTagged;
            break;
        }
    }
    b->nextTagged = nullptr;
    b->tag = 0;
}

bool inside(const RegionBlock* b, const void* address)
{
    const auto* a = static_cast<const std::uint8_t*>(address);
    return a >= b->address && a < b->address + b->size;
}

}  // namespace

void reservedRegionInit(void* base, std::uint32_t size)
{
    if (!base || size <= kRegionTail)
        memCantHappen(0);
    auto* r = static_cast<ReservedRegion*>(memAllocOrReport(sizeof(ReservedRegion)));
    RegionBlock* d = newDescriptor();
    d->address = static_cast<std::uint8_t*>(base);
    // The tail comes off first and the rest is rounded down to 4 bytes: a size of 1002 leaves 874,
    // then 872.
    d->size = (size - kRegionTail) & ~3u;
    d->free = 1;
    r->base = static_cast<std::uint8_t*>(base);
    r->end = r->base + size;
    r->first = d;
    region = r;
}

void regionShutdown()
{
    if (!region)
        return;
    // The next link is read before its descriptor is freed. The buffer itself stays with whoever
    // supplied it.
    for (RegionBlock* b = region->first; b;) {
        RegionBlock* next = b->next;
        memFree(b);
        b = next;
    }
    memFree(region);
    region = nullptr;
    tagged = nullptr;
}

bool regionExists()
{
    return region != nullptr;
}

void* regionCarve(std::uint32_t size, int tag, bool fromEnd)
{
    if (!region)
        return nullptr;
    // Rounding up would wrap a size near the top: 0xFFFFFFFD plus 3 is 0, and any free block would
    // then seem to fit.
    if (size > 0xFFFFFFF0u)
        return nullptr;
    size = (size + 3) & ~3u;
    RegionBlock* b = nullptr;
    // From the end, the last block is the sole candidate; if it is in use or too small the carve
    // fails, even when an earlier block would fit.
    if (fromEnd) {
        RegionBlock* last = region->first;
        while (last && last->next)
            last = last->next;
        if (last && last->free && last->size >= size)
            b = last;
    } else {
        for (RegionBlock* c = region->first; c; c = c->next) {
            if (c->free && c->size >= size) {
                b = c;
                break;
            }
        }
    }
    if (!b)
        return nullptr;
    // A request of 100 from a free block of 300 leaves 200, below the split limit, so all 300 go
    // out; from 400 it splits into 100 and 300. Without a descriptor the whole block goes out too,
    // and its size still records all of it.
    RegionBlock* d = b->size - size >= kRegionSplitExcess ? tryDescriptor() : nullptr;
    if (d) {
        d->next = b->next;
        b->next = d;
        // The new descriptor takes the upper part and becomes the result, while the old one stays
        // free with what is left below.
        if (fromEnd) {
            d->address = b->address + (b->size - size);
            d->size = size;
            b->size -= size;
            b->free = 1;
            b = d;
        } else {
            d->address = b->address + size;
            d->size = b->size - size;
            d->free = 1;
            b->size = size;
        }
    }
    b->free = 0;
    b->tag = tag;
    if (tag) {
        b->nextTagged = tagged;
        tagged = b;
    }
    return b->address;
}

void regionRelease(void* address)
{
    RegionBlock* before = nullptr;
    RegionBlock* b = region ? region->first : nullptr;
    while (b && b->address != address) {
        before = b;
        b = b->next;
    }
    // The address must be exactly one that a carve returned and that is still in use.
    if (!b || b->free)
        memCantHappen(0);
    // This must come before the merge, which may free the descriptor and would leave the tagged
    // list pointing at it.
    if (b->tag)
        untag(b);
    // Merging on both sides keeps two free blocks from ever being neighbours, so looking one step
    // each way is enough.
    if (before && before->free) {
        before->size += b->size;
        before->next = b->next;
        memFree(b);
        b = before;
    }
    b->free = 1;
    RegionBlock* after = b->next;
    if (after && after->free) {
        b->size += after->size;
        b->next = after->next;
        memFree(after);
    }
}

void regionStats(RegionStats* out)
{
    *out = RegionStats{};
    if (!region)
        return;
    for (RegionBlock* b = region->first; b; b = b->next) {
        if (b->free) {
            out->freeBlocks++;
            out->freeBytes += b->size;
            if (b->size > out->largestFree)
                out->largestFree = b->size;
        } else {
            out->usedBlocks++;
            out->usedBytes += b->size;
            if (b->size > out->largestUsed)
                out->largestUsed = b->size;
            if (b->tag)
                out->taggedUsed++;
        }
    }
}

// Without a region every address counts as inside. With one, the reserved tail counts as inside as
// well.
bool regionContains(const void* address)
{
    if (!region)
        return true;
    const auto* a = static_cast<const std::uint8_t*>(address);
    return a >= region->base && a < region->end;
}

bool regionTaggedContains(const void* address)
{
    for (RegionBlock* b = tagged; b; b = b->nextTagged)
        if (inside(b, address))
            return true;
    return false;
}

void* regionPagesAlloc(std::int32_t pages, int client)
{
    if (region)
        return pages > 0 && pages <= kMaxRangePages ? regionCarve(std::uint32_t(pages) * kPageSize, 0, false) : nullptr;
    return pagesAlloc(pages, client);
}

void* regionPagesAllocTagged(std::int32_t pages, int client)
{
    if (region)
        return pages > 0 && pages <= kMaxRangePages ? regionCarve(std::uint32_t(pages) * kPageSize, 1, false) : nullptr;
    void* p = pagesAlloc(pages, client);
    if (p) {
        // The descriptor is what lets regionTaggedContains find the run, so the pages go back if
        // there is none.
        RegionBlock* d = tryDescriptor();
        if (!d) {
            pagesFree(p, pages);
            return nullptr;
        }
        d->address = static_cast<std::uint8_t*>(p);
        d->size = std::uint32_t(pages) * kPageSize;
        d->tag = 1;
        d->nextTagged = tagged;
        tagged = d;
    }
    return p;
}

void regionPagesFree(void* address, std::int32_t pages)
{
    if (region) {
        regionRelease(address);
        return;
    }
    pagesFree(address, pages);
    // Untagged runs have no descriptor, and the walk then ends without a match.
    for (RegionBlock** link = &tagged; *link; link = &(*link)->nextTagged) {
        if (inside(*link, address)) {
            RegionBlock* d = *link;
            *link = d->nextTagged;
            memFree(d);
            break;
        }
    }
}

void* regionMalloc(std::uint32_t size)
{
    return region ? regionCarve(size, 0, false) : memAlloc(size);
}

void* reservedRegionAlloc(std::uint32_t size)
{
    if (region) {
        void* p = regionCarve(size, 0, false);
        if (!p)
            memCantHappen(0);
        return p;
    }
    return memAllocOrVMError(size);
}

void* regionCalloc(std::uint32_t count, std::uint32_t size)
{
    if (!region)
        return memCalloc(count, size);
    // The product is formed in 64 bits, since 65536 times 65536 would wrap to 0 in 32.
    std::uint64_t total = std::uint64_t(count) * size;
    if (total > 0xFFFFFFFFu)
        return nullptr;
    void* p = regionCarve(std::uint32_t(total), 0, false);
    if (p)
        std::memset(p, 0, std::size_t(total));
    return p;
}

void regionFree(void* address)
{
    if (region)
        regionRelease(address);
    else
        memFree(address);
}

void syncHookSet(SyncHookProc proc, void* argument)
{
    syncProc = proc;
    syncArgument = argument;
}

int syncHookRun()
{
    // With no hook set the result is 0.
    return syncProc ? syncProc(syncArgument) : 0;
}

void memFillHookSet(MemFillHookProc proc)
{
    fillProc = proc;
}

void memFill(void* data, std::uint32_t length, int fill, void* argument)
{
    if (fillProc)
        fillProc(data, length, fill & 0xFF, argument);
    else
        std::memset(data, fill & 0xFF, length);
}

void regionReset()
{
    // Drops the pointers alone; descriptors are not freed here, as they are in regionShutdown.
    region = nullptr;
    tagged = nullptr;
    syncProc = nullptr;
    syncArgument = nullptr;
    fillProc = nullptr;
}
