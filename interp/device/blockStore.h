// Block stores: a fixed number of independent streams of 16-bit words, each
// a chain of 1024-byte blocks.  The band device keeps one per page, one
// stream per band.  Blocks come from, go back to and are written through the
// store's procedure table; the store decides which blocks go to disk, gives
// them spill ids and keeps the chains consistent, but never touches a file.
//
// A block's `next` is an arena offset (0: none), so a block is exactly its
// nominal 1024 bytes: next, serial, spill id, next spill id, 504 data words.
// Spill ids: 0 none; positive: the disk copy is missing or stale; negative:
// on disk and in sync under the absolute value.
#pragma once

#include <cstdint>

#include "interp/exec/monitor.h"
#include "interp/memory/arena.h"

constexpr std::int32_t kStoreBlockBytes = 1024;
constexpr std::int32_t kStoreBlockHeader = 16;
constexpr std::int32_t kStoreBlockWords = (kStoreBlockBytes - kStoreBlockHeader) / 2;  // 504

// Impossible states of the store.
constexpr std::uint32_t kFatalStoreNotListed = 0xF1001201u;
constexpr std::uint32_t kFatalStorePosLost = 0xF1001202u;

// The interpreter-wide monitor held for a scope; an error unwinding through
// leaves it.
struct MonitorHeld {
    MonitorHeld() { FGEnterMonitor(); }
    ~MonitorHeld() { FGExitMonitor(); }
    MonitorHeld(const MonitorHeld&) = delete;
    MonitorHeld& operator=(const MonitorHeld&) = delete;
};

struct StoreBlock {
    ArenaOffset next;
    std::int32_t serial;
    std::int32_t spillId;
    std::int32_t nextSpillId;
    std::uint16_t data[kStoreBlockWords];
};
static_assert(sizeof(StoreBlock) == kStoreBlockBytes);

struct BlockStore;

struct BlockStream {
    BlockStore* store;
    std::uint16_t* cursor;
    StoreBlock* cursorBlock;
    StoreBlock* head;
    std::int32_t firstId;
    std::int32_t index;
    std::int32_t pins;
    std::int32_t counterA;
    std::int32_t counterB;
};

struct BlockStorePos {
    StoreBlock* block;
    std::int32_t serial;
    std::int32_t offset;
    std::int32_t counterA;
    std::int32_t counterB;
};

// The eleven procedure slots; any may be null.
struct BlockStoreProcs {
    StoreBlock* (*getBlock)(BlockStore* s);
    void (*freeBlock)(BlockStore* s, StoreBlock* block, std::int32_t spillId);
    std::int32_t (*sourceReserve)(BlockStore* s, std::int32_t words, std::int32_t alignment);
    void* (*sourcePointer)(BlockStore* s, std::int32_t offset, std::int32_t size, int forWriting);
    void (*sourceRelease)(BlockStore* s);
    void (*overflow)(BlockStore* s);
    void (*releaseStore)(BlockStore* s);
    int (*waitForMemory)(BlockStore* s);
    void (*readBlock)(BlockStore* s, std::int32_t spillId, StoreBlock* block);
    void (*writeBlock)(BlockStore* s, std::int32_t spillId, StoreBlock* block);
    int (*prepareSpill)(BlockStore* s);
};

// The public header.  Two hidden words (next store, relocatable) lie just
// before it in the same allocation; the owner's fields follow it up to the
// header size given at creation, then the streams.
struct BlockStore {
    const BlockStoreProcs* procs;
    std::int32_t busy;
    std::int32_t ownerValue;
    std::int32_t blocksInMemory;
    std::uint8_t* streams;
    std::uint8_t* streamsEnd;
    std::int32_t streamSize;
    std::int32_t nextSpillId;
    std::int32_t spillFile;  // -1 none yet, -2 spilling refused, >= 0 file index
};

// headerSize is at least sizeof(BlockStore); streamSize at least
// sizeof(BlockStream).  Null when the memory cannot be had.
BlockStore* blockStoreCreate(const BlockStoreProcs* procs, std::int32_t headerSize, std::int32_t streamSize,
                             std::int32_t count, std::int32_t ownerValue, std::int32_t relocatable);
void blockStoreDestroy(BlockStore* store);

inline std::int32_t blockStoreStreamCount(const BlockStore* s)
{
    return std::int32_t((s->streamsEnd - s->streams) / s->streamSize);
}
inline BlockStream* blockStoreStream(BlockStore* s, std::int32_t i)
{
    return reinterpret_cast<BlockStream*>(s->streams + std::int64_t(i) * s->streamSize);
}
inline StoreBlock* storeBlockNext(const StoreBlock* b)
{
    return arenaAt<StoreBlock>(b->next);
}
// The end of a block's data area (one past its last word).
inline std::uint16_t* storeBlockEnd(StoreBlock* b)
{
    return b->data + kStoreBlockWords;
}

int blockStoreAppendBlock(BlockStream* stream);
int blockStoreNextBlock(BlockStream* stream, int release);
int blockStoreReleaseRead(BlockStream* stream);
// Empties a stream whatever its reader was doing: its blocks in memory go
// back and its blocks on disk are forgotten.
void blockStoreDropStream(BlockStream* stream);
int blockStoreSpillLargest(BlockStore* store);
void blockStoreAssignSpillIds(BlockStream* stream);
void blockStoreSavePos(const BlockStream* stream, BlockStorePos* pos);
void blockStoreRestorePos(BlockStream* stream, const BlockStorePos* pos);
bool blockStorePosReached(const BlockStorePos* pos, std::int32_t serial, std::int32_t offset);
bool blockStoresEmpty(BlockStore* store);
// Queries of the block pool: 1 may the block move, 2 move it to newPlace.
int blockStoreRelocate(BlockStore* store, int query, StoreBlock* block, StoreBlock* newPlace);
// Walks the global list: for each relocatable, idle store, proc(store);
// the first non-zero answer ends the walk and is given back.
int blockStoresForEach(int (*proc)(BlockStore* store, void* data), void* data);
// Whether the store is relocatable (its hidden word).
bool blockStoreRelocatable(const BlockStore* store);
// A table whose blocks come from the interpreter heap and are never
// spilled (cell lists, tools, tests).
const BlockStoreProcs* blockStoreHeapProcs();
// Forgets the global list (a new instance, tests).
void blockStoreModuleReset();
