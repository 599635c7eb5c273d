/*
 * Hands out blocks of one size per pool, cutting them from larger chunks that come from the heap
 * or the page manager. A request takes a freed block first, then the next uncarved one, then opens
 * another chunk; a returned block only joins the free list. Whole chunks go back when poolShrink
 * empties a pool or when the page manager's requests reach poolReclaimProc, which walks the list
 * of pools. Paged pools also let their one-page chunks be moved, with the owner asked about and
 * told of each used block.
 */
#include "interp/memory/pool.h"

#include <cstring>

#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"
#include "interp/memory/keyedCache.h"
#include "interp/memory/pageManager.h"

namespace {

constexpr std::int32_t kChunkHeader = 8;
constexpr std::int32_t kNoChunkLimit = 0x7FFFFFFF;
constexpr std::int32_t kPageChunkThreshold = kPageSize * 6 / 10;  // 4915

PoolRecord* allPools = nullptr;
// Client number for the pages of pools made by poolCreate; 0 means not registered yet.
int sharedClient = 0;
// Raised while a page-manager pass or compaction runs over the pools.
int poolReclaimFlag = 0;

int poolReclaimProc(int kind, std::int32_t pages, void* a, void* b, void* data);

void waitOutPass()
{
    // While a pass runs, taking the heap lock and dropping it at once makes the caller wait for
    // the lock's holder. Nothing stays locked afterwards.
    if (poolReclaimFlag) {
        heapLockTake();
        heapLockRelease();
    }
}

PoolChunk* chunkAt(ArenaOffset off)
{
    return arenaAt<PoolChunk>(off);
}

PoolChunk* chunkNext(PoolChunk* c)
{
    // Chunks are linked by arena offset, and walks end where offset 0 comes back as null.
    return chunkAt(c->next);
}

std::uint8_t* chunkBlocks(PoolChunk* c)
{
    return reinterpret_cast<std::uint8_t*>(c) + kChunkHeader;
}

ArenaOffset& blockLink(void* block)
{
    // A free block stores the offset of the next free block in its own first bytes, so the free
    // list costs no extra memory.
    return *static_cast<ArenaOffset*>(block);
}

std::int32_t roundBlockSize(std::int32_t size)
{
    // Every block must have room for the free list link, hence at least 4 bytes, in steps of 4: 1
    // becomes 4, 5 becomes 8, 8 stays 8.
    return size < 4 ? 4 : (size + 3) & ~3;
}

void pushPool(PoolRecord* pool)
{
    HeapLockScope lock;
    pool->next = allPools;
    allPools = pool;
}

PoolRecord* poolCreateFromSpec(const PoolRecord& shape)
{
    std::int32_t blockLimit = shape.chunkLimit;
    std::int32_t minimum = shape.minChunks;
    if (blockLimit < -1 || shape.initialBlocks < 0 || minimum < 0)
        memRaiseRangeCheck();
    auto* pool = static_cast<PoolRecord*>(memAlloc(sizeof(PoolRecord)));
    if (!pool)
        memRaiseLimitCheck();
    std::memset(static_cast<void*>(pool), 0, sizeof(PoolRecord));
    pool->blockSize = shape.blockSize;
    pool->chunkBytes = shape.chunkBytes;
    pool->blocksPerChunk = shape.blocksPerChunk;
    pool->chunkCount = 0;
    pool->chunkDataBytes = shape.blocksPerChunk * shape.blockSize;
    std::int32_t per = shape.blocksPerChunk;
    // The limit comes in blocks and is kept in chunks, rounded up after the initial blocks are
    // taken off. Limit 100 with 20 initial blocks and 30 per chunk gives (80 + 29) / 30 = 3
    // chunks. 0 and -1 mean no limit.
    if (blockLimit == 0 || blockLimit == -1)
        pool->chunkLimit = kNoChunkLimit;
    else
        pool->chunkLimit = std::int32_t((std::int64_t(blockLimit) - shape.initialBlocks + per - 1) / per);
    // Initial blocks count towards the minimum too, so chunks are kept only for the part they
    // don't cover.
    pool->minChunks = shape.initialBlocks < minimum
                          ? std::int32_t((std::int64_t(minimum) - shape.initialBlocks + per - 1) / per)
                          : 0;
    pool->pagesPerChunk = shape.pagesPerChunk;
    pool->client = sharedClient;
    pool->owner = shape.owner;
    pool->ownerData = shape.ownerData;
    pool->initialBlocks = shape.initialBlocks;
    // The initial chunk comes from the heap even for a paged pool. It is not on the chunk list nor
    // in chunkCount, so release passes never free it, and carving starts in it.
    if (shape.initialBlocks > 0) {
        std::uint64_t bytes = std::uint64_t(shape.initialBlocks) * std::uint64_t(shape.blockSize) + kChunkHeader;
        void* chunk = bytes <= 0xFFFFFFFFu ? memAlloc(std::uint32_t(bytes)) : nullptr;
        if (!chunk) {
            memFree(pool);
            memRaiseLimitCheck();
        }
        pool->initialChunk = static_cast<std::uint8_t*>(chunk);
        pool->carve = pool->initialChunk + kChunkHeader;
        pool->carveEnd = pool->carve + std::size_t(shape.initialBlocks) * std::size_t(shape.blockSize);
    }
    // The pool enters the list last, so that a release pass walking allPools meets only records
    // that are filled in.
    pushPool(pool);
    return pool;
}

void registerSharedClient()
{
    if (sharedClient == 0)
        sharedClient = memClientRegister(poolReclaimProc, nullptr, kClientReleases, 15, -1);
}

bool poolAddChunk(PoolRecord* pool, bool mustSucceed)
{
    // A spare chunk is still included in chunkCount, so reusing one neither raises the count nor
    // tests the limit.
    PoolChunk* chunk = pool->spare;
    if (chunk) {
        pool->spare = chunkNext(chunk);
    } else {
        if (pool->chunkCount >= pool->chunkLimit) {
            if (mustSucceed)
                memRaiseLimitCheck();
            return false;
        }
        // Asking for pages can start a reclaim pass that comes back through poolReclaimProc and
        // releases or moves chunks of this same pool. The list head is therefore read only after
        // the call.
        void* mem = pool->pagesPerChunk ? pagesAlloc(pool->pagesPerChunk, pool->client)
                                         : memAlloc(std::uint32_t(pool->chunkBytes));
        waitOutPass();
        if (!mem) {
            if (mustSucceed)
                memRaiseLimitCheck();
            return false;
        }
        chunk = static_cast<PoolChunk*>(mem);
        pool->chunkCount++;
    }
    chunk->counter = 0;
    chunk->next = arenaOff(pool->head);
    if (!pool->head)
        pool->tail = chunk;
    pool->head = chunk;
    pool->carve = chunkBlocks(chunk);
    pool->carveEnd = pool->carve + pool->chunkDataBytes;
    return true;
}

void* poolGetBlock(PoolRecord* pool, bool mustSucceed)
{
    waitOutPass();
    if (pool->freeList) {
        void* block = arenaPtr(pool->freeList);
        pool->freeList = blockLink(block);
        return block;
    }
    // Carving ends exactly on carveEnd, as the carved area is a whole number of blocks. Both
    // pointers are null after the carved chunk was moved or released, which also counts as used up
    // and leads to a new chunk.
    if (pool->carve == pool->carveEnd && !poolAddChunk(pool, mustSucceed))
        return nullptr;
    void* block = pool->carve;
    pool->carve += pool->blockSize;
    return block;
}

bool chunkHolds(PoolRecord* pool, PoolChunk* c, const std::uint8_t* address)
{
    // One unsigned comparison tests both ends: an address below the chunk gives a negative
    // difference, which wraps to a huge value and fails.
    return std::uintptr_t(address - reinterpret_cast<std::uint8_t*>(c)) < std::uintptr_t(pool->chunkBytes);
}

void poolFreeChunk(PoolChunk* chunk, PoolRecord* pool)
{
    // Only the memory goes back here; the callers unlink the chunk and correct chunkCount.
    if (pool->pagesPerChunk)
        pagesFree(chunk, pool->pagesPerChunk);
    else
        memFree(chunk);
}

// ---- Moving a paged pool's chunk ------------------------------------------------------

std::uint8_t* chunkBitmap(PoolRecord* pool, PoolChunk* c)
{
    // The bitmap lies behind the last block, in bytes poolCreatePaged sets aside. The may-move
    // request fills it and the move request that follows reads it, so the free list and carve
    // pointer must not change in between.
    return chunkBlocks(c) + pool->chunkDataBytes;
}

bool bitSet(const std::uint8_t* map, int i)
{
    // Bits run from the high end of each byte: block 10 is bit 0x20 of byte 1.
    return (map[i >> 3] & (0x80 >> (i & 7))) != 0;
}

void setBit(std::uint8_t* map, int i)
{
    map[i >> 3] |= std::uint8_t(0x80 >> (i & 7));
}

// Marks the chunk's free blocks (the uncarved ones and those on the free list).
void poolChunkBitmap(PoolChunk* c, PoolRecord* pool)
{
    std::uint8_t* map = chunkBitmap(pool, c);
    std::memset(map, 0, std::size_t(pool->blocksPerChunk + 7) / 8);
    std::uint8_t* blocks = chunkBlocks(c);
    // Of the listed chunks only the head is carved, so it alone can have uncarved blocks. With
    // 100-byte blocks and carve 500 bytes in, blocks 5 and up are marked; a carve pointer at the
    // end marks none.
    if (c == pool->head && pool->carve && pool->carve >= blocks && pool->carve < blocks + pool->chunkDataBytes) {
        for (int i = int((pool->carve - blocks) / pool->blockSize); i < pool->blocksPerChunk; ++i)
            setBit(map, i);
    }
    for (ArenaOffset f = pool->freeList; f; f = blockLink(arenaPtr(f))) {
        auto* b = arenaAt<std::uint8_t>(f);
        if (b >= blocks && b < blocks + pool->chunkDataBytes)
            setBit(map, int((b - blocks) / pool->blockSize));
    }
}

bool poolChunkMayMove(PoolChunk* c, PoolRecord* pool)
{
    const std::uint8_t* map = chunkBitmap(pool, c);
    // Relies on the bitmap just built: only blocks in use are put to the owner, and one refusal
    // keeps the whole chunk in place.
    for (int i = 0; i < pool->blocksPerChunk; ++i) {
        if (!bitSet(map, i)
            && !pool->owner(kPoolOwnerMayMove, chunkBlocks(c) + std::size_t(i) * pool->blockSize, nullptr,
                            pool->ownerData))
            return false;
    }
    return true;
}

void poolChunkUnlinkFree(PoolChunk* c, PoolRecord* pool)
{
    std::uint8_t* blocks = chunkBlocks(c);
    ArenaOffset* link = &pool->freeList;
    while (*link) {
        auto* b = arenaAt<std::uint8_t>(*link);
        // After a removal the link stays where it is, because it now names the next block, which
        // may lie in this chunk as well.
        if (b >= blocks && b < blocks + pool->chunkDataBytes)
            *link = blockLink(b);
        else
            link = &blockLink(b);
    }
}

void poolChunkMove(PoolChunk* from, PoolChunk* to, PoolRecord* pool)
{
    const std::uint8_t* map = chunkBitmap(pool, from);
    for (int i = 0; i < pool->blocksPerChunk; ++i) {
        std::uint8_t* oldBlock = chunkBlocks(from) + std::size_t(i) * pool->blockSize;
        std::uint8_t* newBlock = chunkBlocks(to) + std::size_t(i) * pool->blockSize;
        // Each block keeps its index in the new chunk. Free ones, formerly uncarved ones included,
        // join the free list at their new address; for used ones the owner gets both addresses,
        // and nothing is copied here.
        if (bitSet(map, i)) {
            blockLink(newBlock) = pool->freeList;
            pool->freeList = arenaOff(newBlock);
        } else {
            pool->owner(kPoolOwnerMove, oldBlock, newBlock, pool->ownerData);
        }
    }
}

bool isSpare(PoolRecord* pool, PoolChunk* c)
{
    for (PoolChunk* s = pool->spare; s; s = chunkNext(s))
        if (s == c)
            return true;
    return false;
}

// Replaces the chunk `from` by `to` in a chunk list given by its head.
void relinkChunk(PoolChunk** head, PoolChunk** tail, PoolChunk* from, PoolChunk* to)
{
    to->counter = from->counter;
    to->next = from->next;
    if (*head == from) {
        *head = to;
    } else {
        PoolChunk* p = *head;
        while (p && chunkNext(p) != from)
            p = chunkNext(p);
        // The chunk has to be on the given list; running off its end is an impossible state.
        if (!p)
            memCantHappen(0);
        p->next = arenaOff(to);
    }
    if (tail && *tail == from)
        *tail = to;
}

void poolMoveChunk(PoolRecord* pool, PoolChunk* from, PoolChunk* to)
{
    // A spare chunk has no used blocks and none on the free list, so replacing it in the spare
    // list is all a move takes.
    if (isSpare(pool, from)) {
        relinkChunk(&pool->spare, nullptr, from, to);
        return;
    }
    // The old free blocks must leave the list before poolChunkMove adds the new ones; otherwise
    // the list would keep links into the page being vacated. The bitmap still tells which blocks
    // were free.
    poolChunkUnlinkFree(from, pool);
    bool wasHead = pool->head == from;
    relinkChunk(&pool->head, &pool->tail, from, to);
    if (wasHead)
        pool->carve = pool->carveEnd = nullptr;  // the uncarved blocks are in the bitmap
    poolChunkMove(from, to, pool);
}

int poolReclaimProc(int kind, std::int32_t pages, void* a, void* b, void* data)
{
    // A paged pool's client passes its own pool; the shared client passes null and therefore never
    // agrees to a move.
    auto* pool = static_cast<PoolRecord*>(data);
    switch (kind) {
    case kPageReqMayMove: {
        if (!pool)
            return 0;
        auto* c = static_cast<PoolChunk*>(a);
        if (isSpare(pool, c))
            return 1;
        poolChunkBitmap(c, pool);
        return poolChunkMayMove(c, pool) ? 1 : 0;
    }
    case kPageReqMove:
        if (pool)
            poolMoveChunk(pool, static_cast<PoolChunk*>(a), static_cast<PoolChunk*>(b));
        return 0;
    case kPageReqRelease:
    case kPageReqReleaseHard: {
        std::int32_t given = 0;
        // A release request covers the pools of every client, whichever client was asked, and
        // stops once enough pages came back. poolReleaseEmptyChunks answers in chunks, hence the
        // multiplication.
        for (PoolRecord* p = allPools; p && given < pages; p = p->next)
            if (p->pagesPerChunk)
                given += p->pagesPerChunk * poolReleaseEmptyChunks(p);
        // Pools on the heap are emptied only when the paged chunks fell short. Their chunks go to
        // memFree and are left out of the answer, which counts pages.
        if (given < pages)
            for (PoolRecord* p = allPools; p; p = p->next)
                if (!p->pagesPerChunk)
                    poolReleaseEmptyChunks(p);
        return given;
    }
    case kPageReqBegin:
        if (pool && pool->owner)
            pool->owner(kPoolOwnerBegin, nullptr, nullptr, pool->ownerData);
        // Counted rather than set, so that the flag stays up until as many ends as begins have
        // arrived.
        poolReclaimFlag++;
        return 0;
    case kPageReqEnd:
        if (pool && pool->owner)
            pool->owner(kPoolOwnerEnd, nullptr, nullptr, pool->ownerData);
        if (poolReclaimFlag > 0)
            poolReclaimFlag--;
        return 0;
    default:
        memCantHappen(0);
    }
}

}  // namespace

PoolRecord* poolCreate(std::int32_t size, std::int32_t perChunk, std::int32_t limit, std::int32_t initial,
                       std::int32_t minimum)
{
    registerSharedClient();
    if (size > 0x7FFFFFF0)
        memRaiseRangeCheck();
    std::int32_t bs = roundBlockSize(size);
    // The default fills about 1024 bytes with the header: 20-byte blocks give 1016 / 20 = 50 per
    // chunk. Blocks above 1016 bytes get a chunk each.
    if (perChunk == 0 || perChunk == -1) {
        perChunk = 1016 / bs;
        if (perChunk < 1)
            perChunk = 1;
    } else if (perChunk < 0) {
        memRaiseRangeCheck();
    }
    std::int64_t chunkBytes = std::int64_t(perChunk) * bs + kChunkHeader;
    std::int32_t pages = 0;
    // Large chunks take whole pages, and the block count grows to fill them. 50 blocks of 100
    // bytes need 5008 bytes, above 4915, so the chunk becomes one page with 8184 / 100 = 81
    // blocks.
    if (chunkBytes > kPageChunkThreshold) {
        pages = std::int32_t((chunkBytes + kPageSize - 1) / kPageSize);
        if (pages > kMaxRangePages)
            memRaiseRangeCheck();
        chunkBytes = std::int64_t(pages) * kPageSize;
        perChunk = std::int32_t((chunkBytes - kChunkHeader) / bs);
    }
    PoolRecord shape{};
    shape.blockSize = bs;
    shape.chunkBytes = std::int32_t(chunkBytes);
    shape.blocksPerChunk = perChunk;
    shape.pagesPerChunk = pages;
    shape.initialBlocks = initial;
    shape.chunkLimit = limit;
    shape.minChunks = minimum;
    return poolCreateFromSpec(shape);
}

PoolRecord* poolCreatePaged(PoolOwnerProc owner, void* ownerData, std::int32_t size, std::int32_t limit,
                            std::int32_t initial, std::int32_t minimum)
{
    registerSharedClient();
    std::int32_t bs = roundBlockSize(size);
    // One block must fit into a page together with the 8-byte header and at least one bitmap byte.
    if (size < 0 || bs + 9 >= kPageSize)
        memCantHappen(0);
    PoolRecord shape{};
    shape.blockSize = bs;
    shape.chunkBytes = kPageSize;
    // Counted in bits: the page less the 64-bit header, divided by a block's bits plus its one
    // bitmap bit. For 16-byte blocks 65472 / 129 gives 507, which take 8112 bytes, 64 bitmap bytes
    // and the header, 8184 in all.
    shape.blocksPerChunk = (kPageSize * 8 - 64) / (8 * bs + 1);
    shape.pagesPerChunk = 1;
    shape.initialBlocks = initial;
    shape.chunkLimit = limit;
    shape.minChunks = minimum;
    shape.owner = owner;
    shape.ownerData = ownerData;
    PoolRecord* pool = poolCreateFromSpec(shape);
    // Replaces the shared client with one whose data is this pool, so that move requests find it.
    // No page has been taken yet, as an initial chunk comes from the heap, so each chunk page
    // belongs to the new client.
    pool->client = memClientRegister(poolReclaimProc, pool, kClientReleases | kClientMovable, 15, -1);
    return pool;
}

void* poolGet(PoolRecord* pool)
{
    return poolGetBlock(pool, true);
}

void* poolTryGet(PoolRecord* pool)
{
    // Gives null where poolGet raises limitcheck.
    return poolGetBlock(pool, false);
}

void poolPut(PoolRecord* pool, void* block)
{
    waitOutPass();
    // The link overwrites the start of the block at once. A chunk whose last block comes back
    // stays with the pool until a release pass or poolShrink.
    blockLink(block) = pool->freeList;
    pool->freeList = arenaOff(block);
}

void poolShrink(PoolRecord* pool)
{
    waitOutPass();
    // Takes back every block handed out, so callers must hold none afterwards. A pool with just
    // the one chunk it has to keep is simply rewound to its first block.
    if (pool->chunkCount == 1 && pool->minChunks >= 1 && !pool->spare && !pool->initialChunk && pool->head) {
        pool->freeList = 0;
        pool->carve = chunkBlocks(pool->head);
        pool->carveEnd = pool->carve + pool->chunkDataBytes;
        return;
    }
    // Every chunk becomes spare.
    while (pool->head) {
        PoolChunk* c = pool->head;
        pool->head = chunkNext(c);
        c->next = arenaOff(pool->spare);
        pool->spare = c;
    }
    pool->tail = nullptr;
    pool->freeList = 0;
    pool->carve = pool->carveEnd = nullptr;
    // Only chunks above the minimum go back: with 5 chunks and a minimum of 2, three are freed and
    // two stay.
    while (pool->chunkCount > pool->minChunks && pool->spare) {
        PoolChunk* c = pool->spare;
        pool->spare = chunkNext(c);
        poolFreeChunk(c, pool);
        pool->chunkCount--;
    }
    // Carving restarts in the initial chunk if there is one, and the kept chunks wait as spares.
    // Otherwise one spare becomes the head; with neither, the next request adds a chunk.
    if (pool->initialChunk) {
        pool->carve = pool->initialChunk + kChunkHeader;
        pool->carveEnd = pool->carve + std::size_t(pool->initialBlocks) * std::size_t(pool->blockSize);
    } else if (pool->spare) {
        PoolChunk* c = pool->spare;
        pool->spare = chunkNext(c);
        c->next = 0;
        pool->head = pool->tail = c;
        pool->carve = chunkBlocks(c);
        pool->carveEnd = pool->carve + pool->chunkDataBytes;
    }
}

namespace {

// A bottom-up merge sort of a list linked through arena offsets, into
// address order (offsets grow with addresses); no memory is taken.
template <typename Link>
ArenaOffset sortByAddress(ArenaOffset list, Link link)
{
    // Each pass merges neighbouring runs of width items and the width doubles until one merge
    // covers the list. 7 3 9 1 becomes 3 7 1 9, then 1 3 7 9.
    for (std::size_t width = 1; list; width *= 2) {
        ArenaOffset head = 0;
        ArenaOffset* tail = &head;
        ArenaOffset rest = list;
        std::size_t merges = 0;
        while (rest) {
            ++merges;
            ArenaOffset a = rest, b = rest;
            std::size_t na = 0, nb = width;
            // Moves b to the start of the second run. The first run may come out short at the
            // list's end, and nb is only an upper bound, so the merge also tests b for the end.
            while (b && na < width) {
                b = link(b);
                ++na;
            }
            while (na > 0 || (nb > 0 && b)) {
                ArenaOffset take;
                if (na > 0 && (nb == 0 || !b || a < b)) {
                    take = a;
                    a = link(a);
                    --na;
                } else {
                    take = b;
                    b = link(b);
                    --nb;
                }
                *tail = take;
                tail = &link(take);
            }
            rest = b;
        }
        *tail = 0;
        list = head;
        if (merges <= 1)
            break;
    }
    return list;
}

ArenaOffset& chunkLink(ArenaOffset chunk)
{
    return chunkAt(chunk)->next;
}

ArenaOffset& freeLink(ArenaOffset block)
{
    return blockLink(arenaPtr(block));
}

// Steps a cursor along the chunks in address order to the chunk holding a
// block; blocks come in address order too.  Null for a block of the
// initial chunk.
struct ChunkSweep {
    PoolRecord* pool;
    // The cursor only moves forward, so every pass over the free list needs a fresh sweep.
    PoolChunk* at;

    PoolChunk* of(ArenaOffset block)
    {
        const auto* a = static_cast<const std::uint8_t*>(arenaPtr(block));
        while (at && reinterpret_cast<const std::uint8_t*>(at) + pool->chunkBytes <= a)
            at = chunkNext(at);
        if (at && chunkHolds(pool, at, a))
            return at;
        if (pool->initialChunk && pool->initialChunk < a &&
            std::uint64_t(a - pool->initialChunk) <
                std::uint64_t(pool->initialBlocks) * std::uint64_t(pool->blockSize) + kChunkHeader)
            return nullptr;
        // A block on the free list that lies in no listed chunk and not in the initial one is an
        // impossible state.
        memCantHappen(0);
    }
};

} // namespace

std::int32_t poolReleaseEmptyChunks(PoolRecord* pool)
{
    // The counter becomes the number of blocks in use: it starts full and loses the uncarved and
    // the free ones. A head chunk of 81 blocks with 20 uncarved and 61 free ends at 0 and can go.
    for (PoolChunk* c = pool->head; c; c = chunkNext(c))
        c->counter = pool->blocksPerChunk;
    if (pool->head && pool->carve >= chunkBlocks(pool->head)
        && pool->carve <= chunkBlocks(pool->head) + pool->chunkDataBytes)
        pool->head->counter -= std::int32_t((pool->carveEnd - pool->carve) / pool->blockSize);
    // The free blocks are counted against their chunks in one sweep over
    // both lists in address order (a pool of thousands of chunks and
    // millions of free blocks, after a large clip or path, would otherwise
    // cost a walk along the chunks for every block).  The chunk being
    // carved goes back to the head afterwards.
    PoolChunk* carving = pool->head;
    pool->freeList = sortByAddress(pool->freeList, freeLink);
    pool->head = chunkAt(sortByAddress(arenaOff(pool->head), chunkLink));
    ChunkSweep count{pool, pool->head};
    for (ArenaOffset f = pool->freeList; f; f = freeLink(f))
        if (PoolChunk* c = count.of(f))
            c->counter--;
    int empty = 0;
    for (PoolChunk* c = pool->head; c; c = chunkNext(c))
        if (c->counter == 0)
            empty++;
    if (empty > 0 || pool->spare) {
        // The blocks of empty chunks leave the free list before their memory is freed. This takes
        // a second sweep, since a counter is final only when the first has seen the whole list.
        ChunkSweep drop{pool, pool->head};
        ArenaOffset* link = &pool->freeList;
        while (*link) {
            PoolChunk* c = drop.of(*link);
            if (c && c->counter == 0)
                *link = freeLink(*link);
            else
                link = &freeLink(*link);
        }
    }
    // Uncarved blocks are looked for in the head chunk alone, here and in poolChunkBitmap, so the
    // carved chunk must be the head again. Its predecessor is found and closed up first.
    if (carving && carving != pool->head) {
        for (PoolChunk* c = pool->head; c; c = chunkNext(c))
            if (chunkNext(c) == carving) {
                c->next = carving->next;
                break;
            }
        carving->next = arenaOff(pool->head);
        pool->head = carving;
    }
    pool->tail = nullptr;
    for (PoolChunk* c = pool->head; c; c = chunkNext(c))
        pool->tail = c;
    // This exit comes only now because the sort has reordered the chunks, and head and tail had to
    // be put right even when nothing is released.
    if (empty == 0 && !pool->spare)
        return 0;
    // The head is the chunk being carved; if it is about to be freed, the carve pointers must not
    // go on pointing into it.
    if (pool->head && pool->head->counter == 0)
        pool->carve = pool->carveEnd = nullptr;
    std::int32_t given = 0;
    while (pool->spare) {
        PoolChunk* c = pool->spare;
        pool->spare = chunkNext(c);
        poolFreeChunk(c, pool);
        given++;
    }
    PoolChunk* prev = nullptr;
    for (PoolChunk* c = pool->head; c;) {
        // Read before the chunk is freed, since the link lies inside it.
        PoolChunk* next = chunkNext(c);
        if (c->counter == 0) {
            if (prev)
                prev->next = c->next;
            else
                pool->head = next;
            if (pool->tail == c)
                pool->tail = prev;
            poolFreeChunk(c, pool);
            given++;
        } else {
            prev = c;
        }
        c = next;
    }
    // Spares and listed chunks are both part of chunkCount, so one subtraction covers both loops.
    pool->chunkCount -= given;
    return given;
}

// The second figure is capacity, not use: 3 chunks of 81 blocks and 20 initial blocks give 263,
// spare chunks included.
void poolStats(PoolRecord* pool, PoolStats* out)
{
    *out = PoolStats{pool->blocksPerChunk, pool->chunkCount * pool->blocksPerChunk + pool->initialBlocks,
                     pool->chunkBytes, pool->chunkLimit, pool->minChunks};
}

void poolDestroy(PoolRecord*) {}

void poolsReset()
{
    // Nothing is freed; the old records are just forgotten. With sharedClient at 0 the next pool
    // registers a new client.
    allPools = nullptr;
    sharedClient = 0;
    poolReclaimFlag = 0;
    keyedCachesReset();
}

// ---- Lists -----------------------------------------------------------------------

void listInit(ListNode* head)
{
    // An empty list is a head linked to itself, so inserting and removing need no null tests.
    head->next = head->previous = head;
}

void listInsertBefore(ListNode* position, ListNode* node)
{
    // Inserting before the head appends at the end. position->previous is changed last because the
    // two steps before it still read the old neighbour.
    node->next = position;
    node->previous = position->previous;
    position->previous->next = node;
    position->previous = node;
}

void listRemove(ListNode* node)
{
    // The node must be on a list, as both neighbours are written through its links. The links are
    // null afterwards.
    node->previous->next = node->next;
    node->next->previous = node->previous;
    node->next = node->previous = nullptr;
}
