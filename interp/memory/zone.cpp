/*
 * Hands out memory through handles whose class word selects the procedures, so callers use heap
 * blocks, pool blocks, cut-up caller memory or pages in the same way. A record from zoneCreate
 * comes from the default zone, is linked into one shared list and carries class words that its
 * procedures read as their state. The default zone itself is a static record, set up by zonesInit,
 * and cannot be destroyed. The creating functions fill the class words after zoneCreate returns,
 * so a zone is usable only once they finish. Destroying a zone goes through zoneDestroy, which
 * releases the record and not the storage the zone handed out.
 */
#include "interp/memory/zone.h"

#include <cstring>

#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"

namespace {

// A zone record: the zone-list links, the class word, the class's words.
struct ZoneRecord {
    ListNode links;
    // Must stay the last member: a handle is this field's address, and zoneWords finds the class
    // words directly behind it.
    const MemZoneClass* cls;
};

constexpr std::uint32_t kZoneHeader = sizeof(ZoneRecord);
constexpr std::uint32_t kWord = sizeof(std::uintptr_t);

ListNode zoneList;
ZoneRecord defaultZone;
MemZone mallocZoneHandle = nullptr;
bool zonesReady = false;

// Inverse of handleOf: steps back over the list links that precede the class word, since a handle
// does not point to the start of the record.
ZoneRecord* recordOf(MemZone z)
{
    return reinterpret_cast<ZoneRecord*>(reinterpret_cast<std::uint8_t*>(z) - offsetof(ZoneRecord, cls));
}

MemZone handleOf(ZoneRecord* r)
{
    return &r->cls;
}

// Shared tail of the query procedures: the caller works out both answers and the question picks
// one. An unknown question gives -1, the same value as an unknown amount.
std::int32_t answerQuery(int what, std::int32_t available, std::int32_t granularity)
{
    if (what == 0)
        return available;
    if (what == 1)
        return granularity;
    return -1;
}

// ---- "PoolZone": words pool, block size, budget ------------------------------------

void* poolZoneAlloc(MemZone z, std::uint32_t)
{
    std::uintptr_t* w = zoneWords(z);
    void* p = poolGet(reinterpret_cast<PoolRecord*>(w[0]));
    // The budget is a running balance, not a limit tested here. It is kept in an unsigned word,
    // and the query casts it back to signed, so a balance below zero reads as negative.
    w[2] -= w[1];
    return p;
}

void poolZoneFree(MemZone z, void* address)
{
    std::uintptr_t* w = zoneWords(z);
    poolPut(reinterpret_cast<PoolRecord*>(w[0]), address);
    w[2] += w[1];
}

void poolZoneDestroy(MemZone z)
{
    zoneDestroy(z);
}

std::int32_t poolZoneQuery(MemZone z, int what)
{
    std::uintptr_t* w = zoneWords(z);
    return answerQuery(what, std::int32_t(w[2]), -std::int32_t(w[1]));
}

// ---- The two heap classes ----------------------------------------------------------

void* sureMallocAlloc(MemZone, std::uint32_t size)
{
    // Differs from mallocAlloc only on exhaustion: this one raises VMerror, the other answers null
    // and leaves the test to its caller.
    void* p = memCalloc(1, size);
    if (!p)
        memRaiseVMError();
    return p;
}

void* mallocAlloc(MemZone, std::uint32_t size)
{
    return memCalloc(1, size);
}

void mallocFree(MemZone, void* address)
{
    memFree(address);
}

void mallocDestroy(MemZone z)
{
    zoneDestroy(z);
}

std::int32_t mallocQuery(MemZone, int what)
{
    return answerQuery(what, -1, 1);
}

// ---- "ClosedZone" ---------------------------------------------------------------

void* closedAlloc(MemZone, std::uint32_t)
{
    memCantHappen(0);
}

void closedFree(MemZone, void*)
{
    memCantHappen(0);
}

void closedDestroy(MemZone)
{
    memCantHappen(0);
}

// ---- "BlkZone": words base, end limit, block size, free bytes, list head ------------

void* blkAlloc(MemZone z, std::uint32_t)
{
    std::uintptr_t* w = zoneWords(z);
    // A free block's first word holds the address of the next free block, so the list needs no
    // storage of its own. An empty list answers null. The requested size is ignored, as blocks
    // have one size.
    auto* block = reinterpret_cast<std::uintptr_t*>(w[4]);
    if (!block)
        return nullptr;
    w[4] = *block;
    w[3] -= w[2];
    return block;
}

void blkFree(MemZone z, void* address)
{
    std::uintptr_t* w = zoneWords(z);
    *static_cast<std::uintptr_t*>(address) = w[4];
    // The freed block becomes the head, so the block freed last is the next one allocated.
    w[4] = reinterpret_cast<std::uintptr_t>(address);
    w[3] += w[2];
}

std::int32_t blkQuery(MemZone z, int what)
{
    std::uintptr_t* w = zoneWords(z);
    return answerQuery(what, std::int32_t(w[3]), -std::int32_t(w[2]));
}

// ---- "PageZone" and "VPageZone": word client ---------------------------------------

void* pageAlloc(MemZone z, std::uint32_t)
{
    return pagesAlloc(1, int(zoneWords(z)[0]));
}

void pageFree(MemZone, void* address)
{
    pagesFree(address, 1);
}

std::int32_t pageQuery(MemZone z, int what)
{
    // Multiplied in 64 bits and capped at 0x7FFFFFFF, because the answer is a signed 32-bit number
    // and a large page count would otherwise turn negative.
    std::int64_t bytes = std::int64_t(pagesAvailable(int(zoneWords(z)[0]))) * kPageSize;
    return answerQuery(what, bytes > 0x7FFFFFFF ? 0x7FFFFFFF : std::int32_t(bytes), -kPageSize);
}

// A run of pages; its page count sits in the 8 bytes before the caller's
// bytes, which keeps them 8-byte aligned.
constexpr std::uint32_t kVPagePrefix = 8;

void* vpageAlloc(MemZone z, std::uint32_t size)
{
    // Rounds up to whole pages with the prefix included: a size of kPageSize - 8 fits one page,
    // kPageSize - 7 needs two. The sum is 64-bit so that a size near 4 GB cannot wrap to a small
    // count.
    std::uint64_t pages = (std::uint64_t(size) + kVPagePrefix + kPageSize - 1) / kPageSize;
    if (pages > std::uint64_t(kMaxRangePages))
        return nullptr;
    auto* p = static_cast<std::uint8_t*>(pagesAlloc(std::int32_t(pages), int(zoneWords(z)[0])));
    if (!p)
        return nullptr;
    *reinterpret_cast<std::int32_t*>(p) = std::int32_t(pages);
    return p + kVPagePrefix;
}

void vpageFree(MemZone, void* address)
{
    // The address must be exactly what vpageAlloc returned; stepping back over the prefix finds
    // both the start of the run and its page count.
    auto* p = static_cast<std::uint8_t*>(address) - kVPagePrefix;
    pagesFree(p, *reinterpret_cast<std::int32_t*>(p));
}

std::int32_t vpageQuery(MemZone z, int what)
{
    std::int64_t bytes = std::int64_t(pagesAvailable(int(zoneWords(z)[0]))) * kPageSize;
    return answerQuery(what, bytes > 0x7FFFFFFF ? 0x7FFFFFFF : std::int32_t(bytes), 4);
}

std::int32_t closedQuery(MemZone, int what)
{
    return answerQuery(what, -1, 1);
}

}  // namespace

const MemZoneClass PoolZoneClass = {poolZoneAlloc, poolZoneFree, poolZoneDestroy, poolZoneQuery, "PoolZone"};
const MemZoneClass ZSureMallocZoneClass = {sureMallocAlloc, mallocFree, mallocDestroy, mallocQuery,
                                           "ZSureMallocZone"};
const MemZoneClass ZMallocZoneClass = {mallocAlloc, mallocFree, mallocDestroy, mallocQuery, "ZMallocZone"};
const MemZoneClass ClosedZoneClass = {closedAlloc, closedFree, closedDestroy, closedQuery, "ClosedZone"};
const MemZoneClass BlkZoneClass = {blkAlloc, blkFree, mallocDestroy, blkQuery, "BlkZone"};
const MemZoneClass PageZoneClass = {pageAlloc, pageFree, mallocDestroy, pageQuery, "PageZone"};
const MemZoneClass VPageZoneClass = {vpageAlloc, vpageFree, mallocDestroy, vpageQuery, "VPageZone"};

void zonesInit()
{
    if (zonesReady)
        return;
    // Set before the zoneCreate call below, which calls zonesInit again; otherwise the two would
    // recurse without end.
    zonesReady = true;
    listInit(&zoneList);
    defaultZone.cls = &ZSureMallocZoneClass;
    listInsertBefore(&zoneList, &defaultZone.links);
    mallocZoneHandle = zoneCreate(&ZMallocZoneClass, 0);
}

MemZone zoneDefault()
{
    zonesInit();
    return handleOf(&defaultZone);
}

MemZone zoneCreate(const MemZoneClass* cls, std::uint32_t extra)
{
    zonesInit();
    if (extra > 0x10000)
        return nullptr;
    // Class words are rounded up to whole words: with 8-byte words, an extra of 12 takes 16 bytes.
    std::uint32_t bytes = kZoneHeader + ((extra + kWord - 1) / kWord) * kWord;
    auto* r = static_cast<ZoneRecord*>(zoneAlloc(handleOf(&defaultZone), bytes));
    if (!r)
        return nullptr;
    std::memset(static_cast<void*>(r), 0, bytes);
    r->cls = cls;
    listInsertBefore(&zoneList, &r->links);
    return handleOf(r);
}

int zoneDestroy(MemZone z)
{
    ZoneRecord* r = recordOf(z);
    if (r == &defaultZone)
        return -1;
    // The record gets the closed class before it is unlinked and freed, so it no longer names its
    // old procedures when it goes back to the heap.
    r->cls = &ClosedZoneClass;
    listRemove(&r->links);
    zoneFree(handleOf(&defaultZone), r);
    return 0;
}

MemZone poolZoneCreate(std::int32_t blockSize, std::int32_t budget)
{
    if (blockSize <= 0)
        memRaiseRangeCheck();
    // The third argument is the whole blocks in the budget plus one: a budget of 1000 with 64-byte
    // blocks gives 15 + 1 = 16.
    PoolRecord* pool = poolCreate(blockSize, kPageSize / blockSize, budget / blockSize + 1, 0, 0);
    MemZone z = zoneCreate(&PoolZoneClass, 3 * kWord);
    if (!z)
        return nullptr;
    std::uintptr_t* w = zoneWords(z);
    w[0] = reinterpret_cast<std::uintptr_t>(pool);
    // Taken from the pool record, not the argument, so the balance and the reported granularity
    // follow the size the pool works with.
    w[1] = std::uintptr_t(pool->blockSize);
    w[2] = std::uintptr_t(std::intptr_t(budget));
    return z;
}

MemZone blockZoneCreate(void* base, std::uint32_t bytes, std::uint32_t blockSize)
{
    // A free block must have room for the link that blkFree writes into it.
    if (blockSize < 8)
        memCantHappen(0);
    MemZone z = zoneCreate(&BlkZoneClass, 5 * kWord);
    if (!z)
        return nullptr;
    std::uintptr_t* w = zoneWords(z);
    auto* b = static_cast<std::uint8_t*>(base);
    w[0] = reinterpret_cast<std::uintptr_t>(b);
    w[1] = reinterpret_cast<std::uintptr_t>(b + bytes);
    w[2] = blockSize;
    // Free bytes and list start at zero because the loop builds both by freeing the blocks one at
    // a time.
    w[3] = 0;
    w[4] = 0;
    // Without this test the unsigned subtraction below would wrap for memory smaller than one
    // block; such a zone just starts empty.
    if (bytes >= blockSize) {
        // Stops where a whole block no longer fits: 100 bytes in blocks of 32 give offsets 0, 32
        // and 64, so 96 bytes are free and 4 stay unused. The block at 64 is handed out first.
        for (std::uint8_t* p = b; p < b + (bytes - blockSize + 1); p += blockSize)
            blkFree(z, p);
    }
    return z;
}

MemZone pageZoneCreate(MemClientProc proc, void* data, std::uint32_t bytes)
{
    // One page more than the whole pages in bytes, so even a request of 0 gives a limit of 1.
    int limit = int(bytes / kPageSize + 1);
    MemZone z;
    int client;
    if (proc) {
        z = zoneCreate(&PageZoneClass, kWord);
        client = memClientRegister(proc, data, kClientMovable, 100, limit);
    } else {
        z = zoneCreate(&VPageZoneClass, kWord);
        client = memClientRegister(nullptr, nullptr, 0, 9999, limit);
    }
    if (z)
        zoneWords(z)[0] = std::uintptr_t(client);
    return z;
}

std::int32_t zoneAnswerOne(MemZone, int)
{
    return 1;
}

std::int32_t zoneAnswerMinusOne(MemZone, int)
{
    return -1;
}

std::int32_t zoneAnswerZero(MemZone, int)
{
    return 0;
}

void zonesReset()
{
    // Only the state is dropped; no record is freed. The next zonesInit sets up the list and the
    // default zone afresh, and handles from before must not be used.
    zonesReady = false;
    mallocZoneHandle = nullptr;
    defaultZone = ZoneRecord{};
}
