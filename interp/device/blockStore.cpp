/*
 * Keeps streams of 16-bit words in chains of fixed-size blocks and can move those blocks to disk
 * and back through the store's procedure table. Appending links blocks at the tail. Reading
 * follows memory links first and then disk ids, so a stream may lie partly in memory and partly on
 * disk. The reader's current block may be a private copy outside the chain, which is why giving
 * blocks back so often starts with a chain test. A block's spillId carries its state: 0 has no id,
 * positive must still be written, negative matches its disk copy.
 */
#include "interp/device/blockStore.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"

namespace {

// The two hidden words in front of the public header.
struct StoreHidden {
    // Link of storeList, guarded by the monitor while stores are added and removed.
    BlockStore* next;
    // Nonzero lets blockStoresForEach visit the store.
    std::int32_t relocatable;
    std::int32_t pad;
};

BlockStore* storeList = nullptr;

// Steps back from the public header to the hidden words. It works only for stores made by
// blockStoreCreate, which places the header right behind them.
StoreHidden* hiddenOf(const BlockStore* s)
{
    return reinterpret_cast<StoreHidden*>(reinterpret_cast<std::uint8_t*>(const_cast<BlockStore*>(s)) -
                                          sizeof(StoreHidden));
}

bool inChain(const BlockStream* st, const StoreBlock* b)
{
    for (const StoreBlock* p = st->head; p; p = storeBlockNext(p))
        if (p == b)
            return true;
    return false;
}

StoreBlock* lastOfChain(StoreBlock* b)
{
    while (b && b->next)
        b = storeBlockNext(b);
    return b;
}

StoreBlock* takeBlock(BlockStore* s)
{
    StoreBlock* b = s->procs->getBlock ? s->procs->getBlock(s) : nullptr;
    if (b)
        s->blocksInMemory += 1;
    return b;
}

// Callers pass the block's id when its contents are finished with, and 0 when a disk copy must
// outlive the memory block or there is nothing on disk to forget.
void giveBlock(BlockStore* s, StoreBlock* b, std::int32_t id)
{
    s->blocksInMemory -= 1;
    if (s->procs->freeBlock)
        s->procs->freeBlock(s, b, id);
}

void callOverflow(BlockStore* s)
{
    if (s->procs->overflow)
        s->procs->overflow(s);
}

void readInto(BlockStore* s, std::int32_t id, StoreBlock* b)
{
    if (s->procs->readBlock)
        s->procs->readBlock(s, id, b);
    // The link read from disk refers to a memory neighbour of the time of writing, so it is
    // cleared. The image was written while its id was still positive, hence the forced negative
    // sign.
    b->next = 0;
    b->spillId = -std::abs(b->spillId);
}

void writeOut(BlockStore* s, StoreBlock* b)
{
    if (s->procs->writeBlock)
        s->procs->writeBlock(s, b->spillId, b);
    // The sign flips only after the write returns, so a write that throws leaves the block marked
    // as still to be written.
    b->spillId = -b->spillId;
}

// Every block of the stream held in memory goes back, the reader's own
// block (not in the chain) too, and its blocks on disk are forgotten.
void emptyStream(BlockStream* st, StoreBlock* reader)
{
    BlockStore* s = st->store;
    // Tested before the loop, because the chain's blocks are gone afterwards. Without the test a
    // reader standing in the chain would be given back twice.
    bool readerInChain = reader && inChain(st, reader);
    StoreBlock* b = st->head;
    while (b) {
        StoreBlock* next = storeBlockNext(b);
        giveBlock(s, b, std::abs(b->spillId));
        b = next;
    }
    if (reader && !readerInChain)
        giveBlock(s, reader, std::abs(reader->spillId));
    st->head = nullptr;
    st->firstId = 0;
}

}  // namespace

// One allocation holds the hidden words, the header and the stream array, both sizes raised to the
// built-in minimum and rounded up to 8. For example, 3 streams of 44 bytes take 3 * 48 = 144
// bytes. Returns none for a negative count, a total above 0x7FFFFFFF or no memory.
BlockStore* blockStoreCreate(const BlockStoreProcs* procs, std::int32_t headerSize, std::int32_t streamSize,
                             std::int32_t count, std::int32_t ownerValue, std::int32_t relocatable)
{
    if (headerSize < std::int32_t(sizeof(BlockStore)))
        headerSize = sizeof(BlockStore);
    if (streamSize < std::int32_t(sizeof(BlockStream)))
        streamSize = sizeof(BlockStream);
    headerSize = (headerSize + 7) & ~7;
    streamSize = (streamSize + 7) & ~7;
    if (count < 0)
        return nullptr;
    std::int64_t total = std::int64_t(sizeof(StoreHidden)) + headerSize + std::int64_t(count) * streamSize;
    if (total > 0x7FFFFFFF)
        return nullptr;
    auto* mem = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(total)));
    if (!mem)
        return nullptr;
    std::memset(mem, 0, std::size_t(total));
    auto* hidden = reinterpret_cast<StoreHidden*>(mem);
    auto* s = reinterpret_cast<BlockStore*>(mem + sizeof(StoreHidden));
    hidden->relocatable = relocatable;
    s->procs = procs;
    s->ownerValue = ownerValue;
    s->streams = mem + sizeof(StoreHidden) + headerSize;
    s->streamsEnd = s->streams + std::int64_t(count) * streamSize;
    s->streamSize = streamSize;
    // Ids start at 1 because 0 means no id and the sign is used as a flag.
    s->nextSpillId = 1;
    // -1: prepareSpill has not set up a spill file yet. blockStoreAppendBlock turns it into -2
    // when the store has to do without one.
    s->spillFile = -1;
    for (std::int32_t i = 0; i < count; ++i) {
        BlockStream* st = blockStoreStream(s, i);
        st->store = s;
        st->index = i;
    }
    MonitorHeld held;
    hidden->next = storeList;
    storeList = s;
    return s;
}

// The store leaves the list before releaseStore runs, so a walk of the list from that hook no
// longer meets it, while its streams can still be read.
void blockStoreDestroy(BlockStore* store)
{
    {
        MonitorHeld held;
        BlockStore** link = &storeList;
        while (*link && *link != store)
            link = &hiddenOf(*link)->next;
        if (!*link)
            CantHappenForExport(kFatalStoreNotListed);
        *link = hiddenOf(store)->next;
    }
    if (store->procs && store->procs->releaseStore)
        store->procs->releaseStore(store);
    memFree(hiddenOf(store));
}

// Adds an empty block at the stream's tail and puts the cursor at its start. Returns 0 after
// calling the overflow procedure when no block can be had; the cursor then stays on the old tail.
int blockStoreAppendBlock(BlockStream* st)
{
    BlockStore* s = st->store;
    // Functions called from here take the monitor again, so holding it must nest.
    MonitorHeld held;
    // After a read to the end the cursor is null although the stream has contents. The tail must
    // be in memory again before a block can be linked to it.
    if (!st->cursorBlock && (st->head || st->firstId)) {
        if (st->firstId) {
            // Reading to the end without release leaves the last block in the chain, even if it
            // came from disk, so lastOfChain finds the true tail.
            if (blockStoreReleaseRead(st))
                while (blockStoreNextBlock(st, 0)) {
                }
        }
        st->cursorBlock = lastOfChain(st->head);
        st->cursor = st->cursorBlock ? storeBlockEnd(st->cursorBlock) : nullptr;
    }
    if (s->procs->prepareSpill && s->spillFile != -2) {
        int ready = s->procs->prepareSpill(s);
        // Still -1 after the call means there will be no spill file: -2 stops further attempts and
        // the store goes on in memory alone. With a file set up, a result of 0 is a real failure.
        if (s->spillFile == -1) {
            s->spillFile = -2;
        } else if (!ready) {
            callOverflow(s);
            return 0;
        }
    }
    StoreBlock* b = takeBlock(s);
    if (!b) {
        callOverflow(s);
        return 0;
    }
    b->next = 0;
    b->spillId = 0;
    b->nextSpillId = 0;
    if (st->cursorBlock) {
        // Serials count on along the stream whether blocks are in memory or on disk, which lets
        // saved positions name a block without its address.
        b->serial = st->cursorBlock->serial + 1;
        st->cursorBlock->next = arenaOff(b);
    } else {
        b->serial = 0;
        st->head = b;
    }
    st->cursorBlock = b;
    st->cursor = b->data;
    // A zero first word marks the block as empty; blockStoreReleaseRead skips such blocks.
    b->data[0] = 0;
    return 1;
}

namespace {

// Moves from cur to the following block, or to the first block when cur is null. The caller has
// already cleared the cursor, so returning 0 leaves it null. With release set, blocks are given up
// as they are passed.
int nextBlock(BlockStream* st, StoreBlock* cur, int release)
{
    BlockStore* s = st->store;
    if (!cur) {
        if (!st->head && !st->firstId)
            return 0;
        // The head is the stream's start only if nothing was spilled or its id equals firstId.
        // Otherwise the earlier blocks are on disk, and the first one is read into a private block
        // outside the chain.
        if (st->firstId == 0 || (st->head && std::abs(st->head->spillId) == st->firstId)) {
            st->cursorBlock = st->head;
        } else {
            StoreBlock* b = takeBlock(s);
            if (!b) {
                callOverflow(s);
                return 0;
            }
            try {
                readInto(s, st->firstId, b);
            } catch (...) {
                giveBlock(s, b, 0);
                throw;
            }
            st->cursorBlock = b;
        }
    } else if (cur->next) {
        st->cursorBlock = storeBlockNext(cur);
        if (release) {
            st->head = st->cursorBlock;
            giveBlock(s, cur, std::abs(cur->spillId));
        }
    } else if (cur->nextSpillId) {
        // The buffer is about to be reused or given back, so unwritten contents go to disk first.
        if (cur->spillId > 0)
            writeOut(s, cur);
        // The disk part ends here: the next id is that of the head, which stayed in memory, and
        // reading goes on in the chain.
        if (st->head && std::abs(st->head->spillId) == cur->nextSpillId) {
            // A kept block that is not the head's own chain start cannot be
            // reached twice: the head is only ever the chain's first block.
            bool curInChain = inChain(st, cur);
            st->cursorBlock = st->head;
            if (!curInChain)
                giveBlock(s, cur, release ? std::abs(cur->spillId) : 0);
        } else {
            // The next block is read over the current one, so passing through a spilled stretch
            // takes a single block of memory.
            readInto(s, cur->nextSpillId, cur);
            st->cursorBlock = cur;
        }
    } else {
        if (!release) {
            // With an empty chain the last block becomes the head, which gives
            // blockStoreAppendBlock a tail to link to. Otherwise a private copy is given back, its
            // disk image staying valid.
            if (!st->head) {
                st->head = cur;
            } else if (!inChain(st, cur)) {
                giveBlock(s, cur, 0);
            }
            return 0;
        }
        emptyStream(st, cur);
        return 0;
    }
    st->cursor = st->cursorBlock->data;
    return 1;
}

}  // namespace

int blockStoreNextBlock(BlockStream* st, int release)
{
    MonitorHeld held;
    StoreBlock* cur = st->cursorBlock;
    std::uint16_t* at = st->cursor;
    st->cursorBlock = nullptr;
    st->cursor = nullptr;
    try {
        return nextBlock(st, cur, release);
    } catch (...) {
        // A block that cannot be read back or written out leaves the reader
        // where it was: a block it read back for itself alone is still its
        // own (the next rewind gives it back), and reading on tries the same
        // block again.
        st->cursorBlock = cur;
        st->cursor = at;
        throw;
    }
}

// The cursor is cleared first, but its block is handed on, since it may be a private copy that the
// chain walk would miss.
void blockStoreDropStream(BlockStream* st)
{
    MonitorHeld held;
    StoreBlock* cur = st->cursorBlock;
    st->cursorBlock = nullptr;
    st->cursor = nullptr;
    emptyStream(st, cur);
}

// Rewinds to the first block that has contents; 0 when there is none, with the cursor null.
int blockStoreReleaseRead(BlockStream* st)
{
    BlockStore* s = st->store;
    MonitorHeld held;
    if (st->cursorBlock && !inChain(st, st->cursorBlock))
        giveBlock(s, st->cursorBlock, 0);
    st->cursorBlock = nullptr;
    st->cursor = nullptr;
    while (blockStoreNextBlock(st, 0)) {
        if (st->cursor[0] != 0)
            return 1;
    }
    return 0;
}

// Gives ids to blocks that have none and records each new id in the block before it. If chain A,
// B, C meets nextSpillId 5, they get 5, 6 and 7, A.nextSpillId becomes 6, B.nextSpillId 7 and
// firstId 5.
void blockStoreAssignSpillIds(BlockStream* st)
{
    BlockStore* s = st->store;
    StoreBlock* before = nullptr;
    for (StoreBlock* b = st->head; b; b = storeBlockNext(b)) {
        if (b->spillId == 0) {
            b->spillId = s->nextSpillId++;
            if (before) {
                before->nextSpillId = b->spillId;
                // The disk copy of this block lacks the new link, so it is marked for writing
                // again. If C (-7) was read back and D appended, D gets 8 and C returns to 7.
                if (before->spillId < 0)
                    before->spillId = -before->spillId;
            }
        }
        before = b;
    }
    if (st->firstId == 0 && st->head)
        st->firstId = std::abs(st->head->spillId);
}

// Writes out the stream with the most blocks in memory apart from the cursor's, the lowest index
// winning a tie. Returns 0 without a spill file or when no stream has a block to spare.
int blockStoreSpillLargest(BlockStore* s)
{
    MonitorHeld held;
    if (s->spillFile < 0)
        return 0;
    BlockStream* chosen = nullptr;
    std::int32_t most = 0;
    for (std::int32_t i = 0, n = blockStoreStreamCount(s); i < n; ++i) {
        BlockStream* st = blockStoreStream(s, i);
        std::int32_t count = 0;
        for (StoreBlock* b = st->head; b; b = storeBlockNext(b))
            if (b != st->cursorBlock)
                ++count;
        if (count > most) {
            most = count;
            chosen = st;
        }
    }
    if (!chosen)
        return 0;
    // Ids and disk links must be complete before the first write, because the memory links are
    // lost as blocks are freed.
    blockStoreAssignSpillIds(chosen);
    StoreBlock* b = chosen->head;
    chosen->head = nullptr;
    while (b) {
        StoreBlock* next = storeBlockNext(b);
        if (b == chosen->cursorBlock) {
            if (!next) {
                chosen->head = b;  // kept in memory, id left as it is
            } else {
                // The blocks after it are freed: the reader goes on from
                // disk through nextSpillId, never through this link.
                if (b->spillId > 0)
                    writeOut(s, b);
                b->next = 0;
            }
        } else {
            // A negative id means the disk copy is current, so the block is freed without another
            // write.
            if (b->spillId > 0)
                writeOut(s, b);
            giveBlock(s, b, 0);
        }
        b = next;
    }
    return 1;
}

void blockStoreSavePos(const BlockStream* st, BlockStorePos* pos)
{
    pos->block = st->cursorBlock;
    pos->serial = st->cursorBlock ? st->cursorBlock->serial : 0;
    // The offset counts 16-bit words, not bytes.
    pos->offset = st->cursorBlock ? std::int32_t(st->cursor - st->cursorBlock->data) : 0;
    pos->counterA = st->counterA;
    pos->counterB = st->counterB;
}

// Finds the block by serial, not by the saved address, since it may have been spilled or moved in
// between. If the reader is elsewhere, it rewinds and reads forward without release; a serial that
// is not found is an impossible state.
void blockStoreRestorePos(BlockStream* st, const BlockStorePos* pos)
{
    MonitorHeld held;
    st->counterA = pos->counterA;
    st->counterB = pos->counterB;
    if (!pos->block) {
        st->cursorBlock = nullptr;
        st->cursor = nullptr;
        return;
    }
    if (!(st->cursorBlock && st->cursorBlock->serial == pos->serial)) {
        if (!blockStoreReleaseRead(st))
            CantHappenForExport(kFatalStorePosLost);
        while (st->cursorBlock->serial != pos->serial)
            if (!blockStoreNextBlock(st, 0))
                CantHappenForExport(kFatalStorePosLost);
    }
    st->cursor = st->cursorBlock->data + pos->offset;
}

// Compares serial first, then offset. For a position saved at serial 2, offset 10, (2, 9) is not
// there yet, while (2, 10) and (3, 0) are.
bool blockStorePosReached(const BlockStorePos* pos, std::int32_t serial, std::int32_t offset)
{
    return pos->serial < serial || (pos->serial == serial && offset >= pos->offset);
}

bool blockStoresEmpty(BlockStore* s)
{
    for (std::int32_t i = 0, n = blockStoreStreamCount(s); i < n; ++i) {
        BlockStream* st = blockStoreStream(s, i);
        // A null head is not enough: firstId shows contents that are on disk.
        if (st->head || st->firstId)
            return false;
    }
    return true;
}

// With query 1 it only tells whether the block may move, which pins on its stream forbid.
// Otherwise it copies the block and repairs the link to it and the cursor. Returns 0 for a block
// in no chain, such as a reader's private copy.
int blockStoreRelocate(BlockStore* s, int query, StoreBlock* block, StoreBlock* newPlace)
{
    MonitorHeld held;
    for (std::int32_t i = 0, n = blockStoreStreamCount(s); i < n; ++i) {
        BlockStream* st = blockStoreStream(s, i);
        StoreBlock* before = nullptr;
        for (StoreBlock* b = st->head; b; before = b, b = storeBlockNext(b)) {
            if (b != block)
                continue;
            if (query == 1)
                return st->pins <= 0 ? 1 : 0;
            // The block's own next is an arena offset to its successor, so it stays right in the
            // copy.
            std::memmove(newPlace, block, kStoreBlockBytes);
            if (before)
                before->next = arenaOff(newPlace);
            else
                st->head = newPlace;
            if (st->cursorBlock == block) {
                st->cursorBlock = newPlace;
                if (st->cursor)
                    st->cursor = newPlace->data + (st->cursor - block->data);
            }
            return 1;
        }
    }
    return 0;
}

// Stops at the first nonzero result and returns it. The link is read after proc returns, so a proc
// that returns 0 must leave the store in existence.
int blockStoresForEach(int (*proc)(BlockStore* store, void* data), void* data)
{
    for (BlockStore* s = storeList; s; s = hiddenOf(s)->next) {
        if (hiddenOf(s)->relocatable && s->busy == 0) {
            int r = proc(s, data);
            if (r)
                return r;
        }
    }
    return 0;
}

bool blockStoreRelocatable(const BlockStore* s)
{
    return hiddenOf(s)->relocatable != 0;
}

// Forgets the stores without freeing them.
void blockStoreModuleReset()
{
    storeList = nullptr;
}

// Blocks straight from the heap, with no disk procedures: spillFile stays -1, so
// blockStoreSpillLargest returns 0 for such a store.
const BlockStoreProcs* blockStoreHeapProcs()
{
    static const BlockStoreProcs procs = {
        [](BlockStore*) { return static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes)); },
        [](BlockStore*, StoreBlock* b, std::int32_t) { memFree(b); },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &procs;
}
