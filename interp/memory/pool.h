// Block pools, circular lists and keyed caches.
//
// A pool hands out fixed-size blocks from chunks: an 8-byte chunk header
// {counter, next chunk} followed by the blocks.  Chunks are heap blocks, or
// whole pages from the page manager when a chunk would pass 4915 bytes.  A
// free block links to the next free one through its first word (an arena
// offset).  Blocks are aligned to 8 bytes whenever their size is a multiple
// of 8 (and to 4 otherwise), so a pool of sizeof(T) blocks suits any T.
//
// A paged pool (poolCreatePaged) takes one page per chunk under a
// page-manager client of its own that may move the page; its owner then
// moves each live block (owner requests below).
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"

// Owner requests of a paged pool: (kind, block, second block, owner data).
constexpr int kPoolOwnerMayMove = 1; // may this in-use block move now?
constexpr int kPoolOwnerMove = 2;    // copy the block from old to new, fix references
constexpr int kPoolOwnerBegin = 6;
constexpr int kPoolOwnerEnd = 7;
using PoolOwnerProc = int (*)(int kind, void* block, void* other, void* data);

struct PoolChunk {
    std::int32_t counter;  // used only while releasing empty chunks
    ArenaOffset next;
};

struct PoolRecord {
    PoolRecord* next;           // list of all pools, newest first
    std::int32_t blockSize;
    std::int32_t chunkBytes;
    std::int32_t blocksPerChunk;
    std::int32_t chunkCount;    // spare chunks included, initial chunk not
    std::int32_t chunkLimit;    // 0x7FFFFFFF: none
    std::int32_t minChunks;
    std::int32_t pagesPerChunk; // 0: chunks are heap blocks
    int client;
    PoolChunk* head;            // the chunk being carved is the head
    PoolChunk* tail;
    PoolChunk* spare;
    std::int32_t initialBlocks;
    std::uint8_t* initialChunk;
    ArenaOffset freeList;
    std::uint8_t* carve;
    std::uint8_t* carveEnd;
    std::int32_t chunkDataBytes;
    PoolOwnerProc owner;
    void* ownerData;
};

struct PoolStats {
    std::int32_t blocksPerChunk;
    std::int32_t totalBlocks;
    std::int32_t chunkBytes;
    std::int32_t chunkLimit;
    std::int32_t minChunks;
};

// blocksPerChunk 0 or -1: as many as fit 1016 bytes (at least 1).
// blockLimit 0 or -1: none.  Negative counts raise rangecheck; no memory for
// the record or the initial chunk raises limitcheck.
PoolRecord* poolCreate(std::int32_t blockSize, std::int32_t blocksPerChunk, std::int32_t blockLimit,
                       std::int32_t initialBlocks, std::int32_t minimumBlocks);
PoolRecord* poolCreatePaged(PoolOwnerProc owner, void* ownerData, std::int32_t blockSize,
                            std::int32_t blockLimit, std::int32_t initialBlocks, std::int32_t minimumBlocks);
// Raises limitcheck when no chunk can be added.
void* poolGet(PoolRecord* pool);
// 0 instead of raising.
void* poolTryGet(PoolRecord* pool);
void poolPut(PoolRecord* pool, void* block);
// Every block becomes free at once; chunks beyond the minimum go back.
void poolShrink(PoolRecord* pool);
void poolStats(PoolRecord* pool, PoolStats* out);
// Pools live for ever; this does nothing.
void poolDestroy(PoolRecord* pool);
// Chunks given back; the minimum is not kept, the initial chunk is.
std::int32_t poolReleaseEmptyChunks(PoolRecord* pool);

// Forgets every pool and cache (a fresh page manager follows).  For a new
// interpreter instance and for tests.
void poolsReset();

// ---- Lists -------------------------------------------------------------------

struct ListNode {
    ListNode* next;
    ListNode* previous;
};

void listInit(ListNode* head);
// Links node in front of position (at the tail when position is the head).
void listInsertBefore(ListNode* position, ListNode* node);
// Unlinks node and clears both of its links.
void listRemove(ListNode* node);
inline bool listEmpty(const ListNode* head)
{
    return head->next == head;
}
