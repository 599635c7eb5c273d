// Block stores over a fake disk: chains, spilling the largest stream,
// reading spilled streams back in order, positions and block moves.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/device/blockStore.h"
#include "storeFixture.h"

namespace blockStoreTest {
namespace {

// What the procedures see: a block budget, a disk of 1020-byte slots and
// counts of the calls.
struct FakeSpill {
    std::int32_t budget = 1000;
    std::int32_t out = 0;
    std::map<std::int32_t, std::array<std::uint8_t, 1020>> disk;
    int reads = 0;
    int writes = 0;
    int overflows = 0;
    bool raiseOnOverflow = false;
    int prepareAnswer = 1;
    bool prepareGivesFile = true;
    // Reads of this slot fail while the count lasts (-1: always).
    std::int32_t failSlot = 0;
    int failReads = 0;
};
FakeSpill* fake = nullptr;

StoreBlock* fakeGet(BlockStore*)
{
    if (fake->out >= fake->budget)
        return nullptr;
    ++fake->out;
    auto* b = static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes));
    std::memset(b, 0xEE, kStoreBlockBytes);  // garbage, as a pool block would be
    return b;
}
void fakeFree(BlockStore*, StoreBlock* b, std::int32_t)
{
    --fake->out;
    std::memset(b, 0xDD, kStoreBlockBytes);  // a stale link would now lead nowhere sensible
    memFree(b);
}
void fakeRead(BlockStore*, std::int32_t id, StoreBlock* b)
{
    ++fake->reads;
    if (id == fake->failSlot && fake->failReads != 0) {
        if (fake->failReads > 0)
            --fake->failReads;
        raisePSError(kErrCodeLimitCheck);
    }
    auto it = fake->disk.find(id);
    ASSERT_NE(it, fake->disk.end()) << "slot " << id << " never written";
    std::memcpy(reinterpret_cast<std::uint8_t*>(b) + 4, it->second.data(), 1020);
}
void fakeWrite(BlockStore*, std::int32_t id, StoreBlock* b)
{
    ++fake->writes;
    EXPECT_EQ(b->spillId, id);
    std::memcpy(fake->disk[id].data(), reinterpret_cast<std::uint8_t*>(b) + 4, 1020);
}
void fakeOverflow(BlockStore*)
{
    ++fake->overflows;
    if (fake->raiseOnOverflow)
        raisePSError(kErrCodeLimitCheck);
}
int fakePrepare(BlockStore* s)
{
    if (s->spillFile == -1 && fake->prepareGivesFile)
        s->spillFile = 0;
    return fake->prepareAnswer;
}

const BlockStoreProcs fakeProcs = {fakeGet, fakeFree, nullptr, nullptr, nullptr, fakeOverflow,
                                   nullptr, nullptr, fakeRead, fakeWrite, fakePrepare};

class BlockStoreTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        fake = &state;
    }
    void TearDown() override
    {
        fake = nullptr;
        StoreTest::TearDown();
    }

    // Appends words first, first + 1, ... (never 0) to the stream, then an
    // end mark when the block has room.
    static void writeWords(BlockStream* st, std::uint16_t first, int count)
    {
        for (int i = 0; i < count; ++i) {
            if (!st->cursorBlock || st->cursor == storeBlockEnd(st->cursorBlock)) {
                ASSERT_EQ(blockStoreAppendBlock(st), 1);
            }
            *st->cursor++ = std::uint16_t(first + i);
        }
        if (st->cursor < storeBlockEnd(st->cursorBlock))
            *st->cursor = 0;  // end mark, as the display-list writer leaves one
    }

    // Rewinds and reads every word of the stream.
    static std::vector<std::uint16_t> readAll(BlockStream* st, int release)
    {
        std::vector<std::uint16_t> out;
        if (!blockStoreReleaseRead(st))
            return out;
        do {
            for (std::uint16_t* p = st->cursor; p < storeBlockEnd(st->cursorBlock) && *p; ++p)
                out.push_back(*p);
        } while (blockStoreNextBlock(st, release));
        return out;
    }

    static std::vector<std::uint16_t> sequence(std::uint16_t first, int count)
    {
        std::vector<std::uint16_t> v;
        for (int i = 0; i < count; ++i)
            v.push_back(std::uint16_t(first + i));
        return v;
    }

    static int chainLength(const BlockStream* st)
    {
        int n = 0;
        for (const StoreBlock* b = st->head; b; b = storeBlockNext(b))
            ++n;
        return n;
    }

    FakeSpill state;
};

TEST_F(BlockStoreTest, AStoreWithoutStreamsIsEmptyAndNeverSpills)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 0, 128, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nextSpillId, 1);
    EXPECT_EQ(s->spillFile, -1);
    EXPECT_EQ(s->ownerValue, 128);
    EXPECT_TRUE(blockStoresEmpty(s));
    s->spillFile = 0;
    EXPECT_EQ(blockStoreSpillLargest(s), 0);
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, AppendsChainBlocksInSerialOrder)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 3, 0, 0);
    BlockStream* st = blockStoreStream(s, 1);
    EXPECT_EQ(st->index, 1);
    EXPECT_EQ(st->store, s);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    EXPECT_EQ(st->head, st->cursorBlock);
    EXPECT_EQ(st->head->serial, 0);
    EXPECT_EQ(st->cursor, st->head->data);
    EXPECT_EQ(st->head->data[0], 0);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    EXPECT_EQ(storeBlockNext(st->head), st->cursorBlock);
    EXPECT_EQ(st->cursorBlock->serial, 1);
    EXPECT_EQ(s->blocksInMemory, 2);
    EXPECT_FALSE(blockStoresEmpty(s));
    // The first append asked for the store's spill file.
    EXPECT_EQ(s->spillFile, 0);
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, SpilledStreamsReadBackInOrderAcrossDiskAndMemory)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 2, 0, 1);
    BlockStream* a = blockStoreStream(s, 0);
    BlockStream* b = blockStoreStream(s, 1);
    writeWords(a, 1, 504 * 3 + 10);  // 4 blocks, the last one partly used
    writeWords(b, 30000, 504 * 2);
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    // Stream a lost its three full blocks; its cursor block stays, not yet written.
    EXPECT_EQ(chainLength(a), 1);
    EXPECT_EQ(a->head, a->cursorBlock);
    EXPECT_GT(a->head->spillId, 0);
    EXPECT_EQ(a->firstId, 1);
    EXPECT_EQ(state.writes, 3);
    EXPECT_EQ(s->blocksInMemory, 3);
    // More words, then another spill: the kept block is written once followed.
    writeWords(a, std::uint16_t(1 + 504 * 3 + 10), 504 * 2);
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    EXPECT_EQ(state.writes, 5);
    EXPECT_EQ(chainLength(a), 1);
    // Stream b (two blocks, one spillable) goes next; then a has none left.
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    EXPECT_EQ(b->firstId, 7);
    EXPECT_EQ(blockStoreSpillLargest(s), 0);

    EXPECT_EQ(readAll(a, 0), sequence(1, 504 * 5 + 10));
    EXPECT_EQ(readAll(b, 0), sequence(30000, 504 * 2));
    // Read without release keeps the stream: it reads again the same.
    EXPECT_EQ(readAll(a, 0), sequence(1, 504 * 5 + 10));
    // Appending after reading goes on at the stream's end.
    a->cursorBlock = nullptr;
    a->cursor = nullptr;
    writeWords(a, 9, 3);
    std::vector<std::uint16_t> want = sequence(1, 504 * 5 + 10);
    for (std::uint16_t w : sequence(9, 3))
        want.push_back(w);
    EXPECT_EQ(readAll(a, 1), want);
    EXPECT_EQ(readAll(b, 1), sequence(30000, 504 * 2));
    EXPECT_TRUE(blockStoresEmpty(s));
    EXPECT_EQ(s->blocksInMemory, 0);
    EXPECT_EQ(state.out, 0);
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, ATieSpillsTheLowerStreamAndNoStoreSpillsWithoutAFile)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 3, 0, 1);
    for (int i = 0; i < 3; ++i)
        writeWords(blockStoreStream(s, i), 1, 504 * 2 + 1);
    s->spillFile = -2;
    EXPECT_EQ(blockStoreSpillLargest(s), 0);
    s->spillFile = 0;
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    EXPECT_NE(blockStoreStream(s, 0)->firstId, 0);
    EXPECT_EQ(blockStoreStream(s, 1)->firstId, 0);
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    EXPECT_NE(blockStoreStream(s, 1)->firstId, 0);
    EXPECT_EQ(blockStoreStream(s, 2)->firstId, 0);
    blockStoreDestroy(s);
}

// The cursor stands inside a chain when the stream is spilled: the blocks
// after it go to disk and are freed, and reading on must fetch them from
// disk rather than follow the freed link.
TEST_F(BlockStoreTest, SpillingAStreamReadMidChainReadsOnFromDisk)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 1);
    BlockStream* st = blockStoreStream(s, 0);
    writeWords(st, 1, 504 * 4);
    ASSERT_EQ(blockStoreReleaseRead(st), 1);
    ASSERT_EQ(blockStoreNextBlock(st, 0), 1);  // cursor in the second block
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    EXPECT_EQ(st->head, nullptr);
    std::vector<std::uint16_t> got;
    do {
        for (std::uint16_t* p = st->cursor; p < storeBlockEnd(st->cursorBlock); ++p)
            got.push_back(*p);
    } while (blockStoreNextBlock(st, 0));
    EXPECT_EQ(got, sequence(1 + 504, 504 * 3));
    EXPECT_EQ(readAll(st, 1), sequence(1, 504 * 4));
    EXPECT_EQ(state.out, 0);
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, RewindSkipsBlocksThatHoldNothing)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 0);
    BlockStream* st = blockStoreStream(s, 0);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    EXPECT_EQ(blockStoreReleaseRead(st), 0);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    st->cursor[0] = 77;
    ASSERT_EQ(blockStoreReleaseRead(st), 1);
    EXPECT_EQ(st->cursorBlock->serial, 2);
    EXPECT_EQ(st->cursor[0], 77);
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, PositionsRestoreInPlaceOrByReadingBack)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 1);
    BlockStream* st = blockStoreStream(s, 0);
    writeWords(st, 1, 504 * 3);
    ASSERT_EQ(blockStoreReleaseRead(st), 1);
    st->cursor += 7;
    st->counterA = 11;
    BlockStorePos early;
    blockStoreSavePos(st, &early);
    EXPECT_EQ(early.serial, 0);
    EXPECT_EQ(early.offset, 7);
    EXPECT_TRUE(blockStorePosReached(&early, 0, 7));
    EXPECT_FALSE(blockStorePosReached(&early, 0, 6));
    EXPECT_TRUE(blockStorePosReached(&early, 1, 0));

    st->cursor += 3;
    st->counterA = 12;
    blockStoreRestorePos(st, &early);
    EXPECT_EQ(*st->cursor, 8);
    EXPECT_EQ(st->counterA, 11);

    // Spill (cursor in the first block), read on to the end, then go back.
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    while (blockStoreNextBlock(st, 0)) {
    }
    int readsBefore = state.reads;
    blockStoreRestorePos(st, &early);
    EXPECT_GT(state.reads, readsBefore);
    EXPECT_EQ(*st->cursor, 8);
    readsBefore = state.reads;
    blockStoreRestorePos(st, &early);
    EXPECT_EQ(state.reads, readsBefore);  // same block: nothing read
    EXPECT_EQ(readAll(st, 1), sequence(1, 504 * 3));
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, BlocksMoveUnlessPinnedOrHeldByTheReaderAlone)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 2, 0, 1);
    BlockStream* st = blockStoreStream(s, 1);
    writeWords(st, 1, 504 * 2 + 5);
    StoreBlock* second = storeBlockNext(st->head);
    StoreBlock* last = st->cursorBlock;
    EXPECT_EQ(blockStoreRelocate(s, 1, second, nullptr), 1);
    st->pins = 1;
    EXPECT_EQ(blockStoreRelocate(s, 1, second, nullptr), 0);
    st->pins = 0;
    auto* place = static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes));
    ASSERT_EQ(blockStoreRelocate(s, 2, second, place), 1);
    memFree(second);
    auto* place2 = static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes));
    std::uint16_t* cursorWas = st->cursor;
    ASSERT_EQ(blockStoreRelocate(s, 2, last, place2), 1);
    EXPECT_EQ(st->cursorBlock, place2);
    EXPECT_EQ(st->cursor - place2->data, cursorWas - last->data);
    memFree(last);
    auto* head2 = static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes));
    StoreBlock* oldHead = st->head;
    ASSERT_EQ(blockStoreRelocate(s, 2, oldHead, head2), 1);
    EXPECT_EQ(st->head, head2);
    memFree(oldHead);
    // A block that no chain holds stays where it is.
    auto* stray = static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes));
    EXPECT_EQ(blockStoreRelocate(s, 1, stray, nullptr), 0);
    EXPECT_EQ(blockStoreRelocate(s, 2, stray, place), 0);
    memFree(stray);
    EXPECT_EQ(readAll(st, 1), sequence(1, 504 * 2 + 5));
    // Only relocatable stores that are not busy are asked.
    BlockStore* fixed = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 0);
    int asked = 0;
    auto count = [](BlockStore*, void* d) {
        ++*static_cast<int*>(d);
        return 0;
    };
    blockStoresForEach(count, &asked);
    EXPECT_EQ(asked, 1);
    s->busy = 1;
    asked = 0;
    blockStoresForEach(count, &asked);
    EXPECT_EQ(asked, 0);
    s->busy = 0;
    blockStoreDestroy(fixed);
    blockStoreDestroy(s);
}

TEST_F(BlockStoreTest, AnAppendWithoutMemoryOrDiskOverflows)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 0);
    BlockStream* st = blockStoreStream(s, 0);
    // No spill file given: the store refuses spilling for good and appends on.
    state.prepareGivesFile = false;
    state.prepareAnswer = 0;
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    EXPECT_EQ(s->spillFile, -2);
    // Out of blocks: overflow is called and the append gives 0.
    state.budget = 1;
    EXPECT_EQ(blockStoreAppendBlock(st), 0);
    EXPECT_EQ(state.overflows, 1);
    // An overflow that raises leaves the monitor and raises the same error.
    state.raiseOnOverflow = true;
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { blockStoreAppendBlock(st); }));
    EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
    EXPECT_EQ(monitorEntryCount(), 0);
    // With a file that cannot take one more block: overflow as well.
    BlockStore* t = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 0);
    state.raiseOnOverflow = false;
    state.budget = 100;
    state.prepareGivesFile = true;
    EXPECT_EQ(blockStoreAppendBlock(blockStoreStream(t, 0)), 0);
    EXPECT_EQ(t->spillFile, 0);
    EXPECT_EQ(state.overflows, 3);
    blockStoreDestroy(t);
    blockStoreDestroy(s);
}

// A block that cannot be read back (a raise from the disk) leaves the reader
// where it was: reading on tries the same block again, the block the reader
// read back for itself is given back by the next rewind or when the stream
// is dropped, and a first block that cannot be read gives its block back.
TEST_F(BlockStoreTest, ABlockThatCannotBeReadBackLeavesTheReaderWhereItWas)
{
    BlockStore* s = blockStoreCreate(&fakeProcs, 0, 0, 1, 0, 1);
    BlockStream* st = blockStoreStream(s, 0);
    writeWords(st, 1, 504 * 4 + 3);
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    ASSERT_EQ(st->firstId, 1);
    const std::int32_t held = state.out;  // the kept last block

    // Reading with release: the third block fails once, then reads.
    state.failSlot = 3;
    state.failReads = 1;
    ASSERT_EQ(blockStoreReleaseRead(st), 1);
    std::vector<std::uint16_t> got;
    int failures = 0;
    for (;;) {
        for (std::uint16_t* p = st->cursor; p < storeBlockEnd(st->cursorBlock) && *p; ++p)
            got.push_back(*p);
        int more = 0;
        ErrorFrame frame;
        while (frame.protect([&] { more = blockStoreNextBlock(st, 1); })) {
            ++failures;
            EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
            ASSERT_NE(st->cursorBlock, nullptr);
            EXPECT_EQ(st->cursorBlock->serial, 1) << "the reader stays at the block it read last";
            EXPECT_EQ(monitorEntryCount(), 0);
        }
        if (!more)
            break;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(got, sequence(1, 504 * 4 + 3)) << "each word read once, in order";
    EXPECT_TRUE(blockStoresEmpty(s));
    EXPECT_EQ(state.out, 0);

    // Without release, a failure and a rewind: the reader's block goes back
    // and the stream reads whole again.
    writeWords(st, 1, 504 * 4 + 3);
    ASSERT_EQ(blockStoreSpillLargest(s), 1);
    const std::int32_t first = st->firstId;
    state.failSlot = first + 1;
    state.failReads = 1;
    ASSERT_EQ(blockStoreReleaseRead(st), 1);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { blockStoreNextBlock(st, 0); }));
    EXPECT_EQ(readAll(st, 0), sequence(1, 504 * 4 + 3));
    EXPECT_EQ(state.out, held);

    // A first block that cannot be read: nothing is kept for the reader.
    state.failSlot = first;
    state.failReads = 1;
    EXPECT_TRUE(frame.protect([&] { blockStoreReleaseRead(st); }));
    EXPECT_EQ(st->cursorBlock, nullptr);
    EXPECT_EQ(state.out, held);

    // Dropped while reading from disk, the stream is empty and holds no block.
    ASSERT_EQ(blockStoreReleaseRead(st), 1);
    ASSERT_EQ(blockStoreNextBlock(st, 1), 1);
    blockStoreDropStream(st);
    EXPECT_TRUE(blockStoresEmpty(s));
    EXPECT_EQ(st->cursorBlock, nullptr);
    EXPECT_EQ(state.out, 0);
    EXPECT_EQ(s->blocksInMemory, 0);
    EXPECT_TRUE(readAll(st, 1).empty());
    blockStoreDestroy(s);
}

}  // namespace
} // namespace blockStoreTest
