/*
 * Hands out raster memory from one host block that stands for the board's memory, translating
 * between board addresses and host pointers. S_Config16MFrameBuffers has to run first: in frame
 * mode it sets up a single pool, in band mode a band area and a compression area. The one band
 * buffer is guarded by bandSem. Compression blocks live in a slot table changed under compVarSem,
 * while compAllocSem lets one allocation run at a time. An allocation without room or a free slot
 * sleeps on compSem until S_FreeFrameBuffer releases a block.
 */
#include "host/interp/frameBuffer.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "host/interp/rodaJob.h"
#include "host/service/dictLib.h"
#include "host/service/sysKeys.h"
#include "platform/board.h"
#include "platform/kernel.h"

namespace {

constexpr std::uint32_t kSixteenMB = 16u << 20;

// Board memory: one host block of the installed size, mapped lazily.
unsigned char* boardBlock = nullptr;
std::uint32_t boardBlockSize = 0;

// Keeps the block while the installed size is unchanged. A new size unmaps it, so host pointers
// handed out earlier become invalid and the contents are lost. If the mapping fails, boardBlock
// stays null and boardMemoryPointer answers null.
void boardMemoryEnsure()
{
    std::uint32_t size = getMemSize();
    if (boardBlock && boardBlockSize == size)
        return;
    if (boardBlock)
        ::munmap(boardBlock, boardBlockSize);
    boardBlock = nullptr;
    boardBlockSize = 0;
    if (size == 0)
        return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    boardBlock = static_cast<unsigned char*>(p);
    boardBlockSize = size;
}

// Band mode.
std::uint32_t STARTBANDADDR = 0;
// Held as a multiple of 4: a band of 10 bytes is configured as 12.
std::int32_t SEGSIZE = 0;
std::uint32_t STARTCOMPADDR = 0;
std::int32_t COMPSEGSIZE = 0;

// The three arrays share their index and together describe one block. They hold board addresses,
// not host pointers, and the flag alone decides whether a slot is free.
std::uint32_t cPtrArray[kCompSlots];
std::int32_t cSizeArray[kCompSlots];
int cFlagArray[kCompSlots];

// Created full, so the first S_GetFrameBuffer passes at once and the next one blocks until the
// band is given back. compSem starts empty, because only a free may wake a waiting allocation.
SemId bandSem = 0;
SemId compSem = 0;
SemId compVarSem = 0;
SemId compAllocSem = 0;
// Set to 1 while an allocation sleeps on compSem; the free that wakes it sets it back to 0.
int gl_giveCSem = 0;

// Frame mode.
struct FbmPool {
    std::uint32_t start;
    std::int32_t size;
    // 0 not configured, 1 configured, 2 handed to a registered client.
    int state;
};
FbmPool S_fbmPool{};

void* pointerOf(std::uint32_t address) { return boardMemoryPointer(address); }

void slotsClear()
{
    for (int i = 0; i < kCompSlots; ++i) {
        cPtrArray[i] = 0;
        cSizeArray[i] = 0;
        cFlagArray[i] = kCompSlotFree;
    }
}

// Semaphores that already exist are kept, so configuring again creates only those still missing.
bool semaphoresCreate()
{
    if (!bandSem)
        bandSem = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    if (!compSem)
        compSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (!compVarSem)
        compVarSem = semMCreate(SEM_Q_PRIORITY);
    if (!compAllocSem)
        compAllocSem = semMCreate(SEM_Q_PRIORITY);
    return bandSem && compSem && compVarSem && compAllocSem;
}

// The task cannot go on: reported and suspended.
void suspendTask(const char* reason)
{
    std::fputs(reason, stdout);
    std::fflush(stdout);
    kernelFatal(reason);
}

// With m = 32, 33 becomes 64 and 64 stays 64. A result beyond 32 bits is cut to the largest
// multiple that fits, 2147483616 for m = 32.
std::int32_t roundUp(std::int64_t n, std::int64_t m)
{
    std::int64_t r = (n + m - 1) / m * m;
    return r > INT32_MAX ? INT32_MAX - (INT32_MAX % std::int32_t(m)) : std::int32_t(r);
}

// Under compVarSem: marks that an allocation waits, releases compVarSem and
// waits until a block is freed.  A second waiter cannot occur while
// compAllocSem serialises allocations; it would be suspended.
void waitForFree()
{
    if (gl_giveCSem) {
        semGive(compVarSem);
        suspendTask("Frame buffers: a second allocation waits for compression memory.\n");
        semTake(compVarSem, WAIT_FOREVER);
        return;
    }
    // The flag is set before compVarSem is released, so a free that slips in before the semTake
    // below still sees it. Its semGive is remembered by the binary semaphore and the wake-up is
    // not lost.
    gl_giveCSem = 1;
    semGive(compVarSem);
    semTake(compSem, WAIT_FOREVER);
    semTake(compVarSem, WAIT_FOREVER);
}

// Finds room in the compression area as a ring: after the last block, else
// before the first.  size in: wanted (0 as much as possible), out: granted.
std::uint32_t compressGetBlock(std::int32_t* size, std::int32_t least, int mask)
{
    semTake(compVarSem, WAIT_FOREVER);
    if (*size > COMPSEGSIZE)
        *size = COMPSEGSIZE;
    // Clamping to the whole area guarantees that an empty area satisfies the request; otherwise
    // the loop could wait for room that can never exist.
    if (least > COMPSEGSIZE)
        least = COMPSEGSIZE;
    for (;;) {
        std::uint32_t lowest = 0;
        std::uint32_t highest = 0;
        bool any = false;
        // Only the outer bounds of the occupied blocks are gathered, so a gap between two blocks
        // is not offered. The mask decides which flags count as occupied.
        for (int i = 0; i < kCompSlots; ++i) {
            if (!(cFlagArray[i] & mask))
                continue;
            std::uint32_t end = cPtrArray[i] + std::uint32_t(cSizeArray[i]);
            if (!any || cPtrArray[i] < lowest)
                lowest = cPtrArray[i];
            if (!any || end > highest)
                highest = end;
            any = true;
        }
        if (!any)
            lowest = highest = STARTCOMPADDR;
        // Returns with compVarSem released and the block not yet in the table. The caller must
        // hold compAllocSem until it has recorded the block, or another allocation could be
        // granted the same room.
        auto grant = [&](std::uint32_t at, std::int64_t room) {
            if (*size == 0 || *size > room)
                *size = std::int32_t(room);
            semGive(compVarSem);
            return at;
        };
        // With an area of 1000 bytes and blocks spanning offsets 200 to 700, 300 bytes lie after
        // and 200 before. A least of 250 is granted at offset 700; a least of 400 fits neither
        // side and waits.
        std::int64_t after = std::int64_t(COMPSEGSIZE) - (std::int64_t(highest) - STARTCOMPADDR);
        if (after >= least)
            return grant(highest, after);
        std::int64_t before = std::int64_t(lowest) - STARTCOMPADDR;
        if (before >= least)
            return grant(STARTCOMPADDR, before);
        waitForFree();
    }
}

// Matches the start address of a block only; a pointer into its middle finds no slot.
int slotOf(std::uint32_t address)
{
    for (int i = 0; i < kCompSlots; ++i)
        if (cFlagArray[i] != kCompSlotFree && cPtrArray[i] == address)
            return i;
    return -1;
}

} // namespace

// A 32 MB board with a 16 MB first bank has its second bank at 0xC2000000;
// otherwise memory is contiguous from 0xC0000000.
static bool secondBankApart()
{
    return getMemSize() == 2 * kSixteenMB && getMemBankSize(0) == 16;
}

void* boardMemoryPointer(std::uint32_t address)
{
    boardMemoryEnsure();
    if (!boardBlock || address < kBoardMemoryBase)
        return nullptr;
    std::uint32_t offset = address - kBoardMemoryBase;
    // With the banks apart, addresses from 0xC1000000 up to 0xC2000000 have no memory behind them,
    // while 0xC2000010 maps to offset 0x1000010, since the host block holds both banks back to
    // back.
    if (secondBankApart()) {
        if (offset >= kSixteenMB && address < kBoardSecondBank)
            return nullptr;
        if (address >= kBoardSecondBank)
            offset = kSixteenMB + (address - kBoardSecondBank);
    }
    return offset < boardBlockSize ? boardBlock + offset : nullptr;
}

// The inverse of boardMemoryPointer. Answers 0 for null and for a pointer outside the block, so
// callers can use 0 as "not board memory".
std::uint32_t boardMemoryAddress(const void* pointer)
{
    auto p = static_cast<const unsigned char*>(pointer);
    if (!boardBlock || !p || p < boardBlock || p >= boardBlock + boardBlockSize)
        return 0;
    auto offset = std::uint32_t(p - boardBlock);
    if (secondBankApart() && offset >= kSixteenMB)
        return kBoardSecondBank + (offset - kSixteenMB);
    return kBoardMemoryBase + offset;
}

int S_Config16MFrameBuffers(std::uint32_t start, std::int32_t bandSize)
{
    boardMemoryEnsure();
    std::uint32_t memSize = getMemSize();
    bool splitBoard = secondBankApart();
    std::uint64_t memEnd = std::uint64_t(kBoardMemoryBase) + memSize;
    if (ACSFrameMode()) {
        // A frame pool is configured once; S_FrameBuffersReset has to run before it can be set up
        // again.
        if (S_fbmPool.state != 0)
            return -1;
        if (splitBoard) {
            // With the banks apart, the frame takes the whole second bank and the start argument
            // plays no part.
            S_fbmPool = {kBoardSecondBank, std::int32_t(kSixteenMB), 1};
            return 0;
        }
        std::uint64_t aligned = (std::uint64_t(start) + 3) & ~std::uint64_t(3);
        if (aligned < kBoardMemoryBase || aligned >= memEnd) {
            std::printf("Frame buffers: the frame at 0x%x lies outside memory\n", unsigned(start));
            return -1;
        }
        S_fbmPool = {std::uint32_t(aligned), std::int32_t(memEnd - aligned), 1};
        return 0;
    }

    // A band area that does not fit leaves nothing for compression (a
    // negative compression area): refused, and nothing is handed out.
    std::int64_t seg = (std::int64_t(bandSize < 0 ? 0 : bandSize) + 3) / 4 * 4;
    std::uint32_t bandStart = start;
    std::uint32_t compStart = 0;
    std::int64_t compSize = 0;
    if (start < kBoardMemoryBase || start >= memEnd) {
        compSize = -1;
    } else if (splitBoard) {
        // A band that ends within the first bank stays there and leaves the whole second bank for
        // compression. Otherwise the band moves to the start of the second bank and compression
        // gets what remains, which turns negative for a band over 16 MB.
        if (std::uint64_t(start - kBoardMemoryBase) + std::uint64_t(seg) <= kSixteenMB) {
            compStart = kBoardSecondBank;
            compSize = kSixteenMB;
        } else {
            bandStart = kBoardSecondBank;
            compStart = std::uint32_t(kBoardSecondBank + std::uint64_t(seg));
            compSize = std::int64_t(kSixteenMB) - seg;
        }
    } else {
        std::uint64_t cs = std::uint64_t(start) + std::uint64_t(seg);
        compStart = cs > 0xFFFFFFFFu ? 0 : std::uint32_t(cs);
        // With 64 MB of memory, a start 8 MB above the base and a band of 4 MB, compression begins
        // at 12 MB and gets 52 MB.
        compSize = std::int64_t(memSize) - (std::int64_t(cs) - std::int64_t(kBoardMemoryBase));
    }
    if (compSize < 0) {
        std::printf("Frame buffers: a band area of %ld bytes at 0x%x does not fit into %lu bytes of memory\n",
                    long(seg), unsigned(start), static_cast<unsigned long>(memSize));
        STARTBANDADDR = STARTCOMPADDR = 0;
        SEGSIZE = COMPSEGSIZE = 0;
        slotsClear();
        return -1;
    }
    STARTBANDADDR = bandStart;
    SEGSIZE = std::int32_t(seg);
    STARTCOMPADDR = compStart;
    COMPSEGSIZE = std::int32_t(compSize);
    // The dictionary entry can only lower the compression area; zero, negative or larger values
    // leave it as computed.
    int limit = 0;
    if (dictReadInt(SYSDICT, kSysKeyMaxCompressionBuffer, &limit) == 0 && limit != 0 && limit > 0 &&
        limit < COMPSEGSIZE)
        COMPSEGSIZE = limit;
    slotsClear();
    return semaphoresCreate() ? 0 : -1;
}

// In band mode this blocks until the band is free, and the caller must return it through
// S_FreeFrameBuffer. In frame mode nothing is taken, so repeated calls get the same address.
void* S_GetFrameBuffer(std::int32_t size)
{
    if (ACSFrameMode()) {
        // The frame itself, from raster memory.
        if (S_fbmPool.state == 0 || size <= 0 || size > S_fbmPool.size)
            return nullptr;
        return pointerOf(S_fbmPool.start);
    }
    if (size == 0 || size > SEGSIZE || size < 0 || !bandSem)
        return nullptr;
    if (semTake(bandSem, WAIT_FOREVER) != OK)
        return nullptr;
    return pointerOf(STARTBANDADDR);
}

// The size is in and out: 100 asks for 128 bytes, and zero or less asks for all the room found.
// The grant can be smaller than the request, so callers must read the size back.
void* S_GetCompBuffer(std::int32_t* size)
{
    if (ACSFrameMode()) {
        suspendTask("S_GetCompBuffer called!! Suspending task...\n");
        return nullptr;
    }
    if (!size || !compAllocSem || COMPSEGSIZE <= 0)
        return nullptr;
    std::int32_t wanted = *size < 0 ? 0 : roundUp(*size, 32);
    // compAllocSem is taken before compVarSem, here and in S_ReallocFrameBuffer. Freeing needs
    // only compVarSem, which is why a block can be freed while this allocation sleeps holding
    // compAllocSem.
    semTake(compAllocSem, WAIT_FOREVER);
    int slot = -1;
    semTake(compVarSem, WAIT_FOREVER);
    for (;;) {
        for (int i = 0; i < kCompSlots && slot < 0; ++i)
            if (cFlagArray[i] == kCompSlotFree)
                slot = i;
        if (slot >= 0)
            break;
        waitForFree();
    }
    // compAllocSem keeps the slot free for this allocation.
    semGive(compVarSem);
    // compressGetBlock takes compVarSem itself and must be able to release it while waiting, so it
    // is not held across this call.
    std::uint32_t block = compressGetBlock(&wanted, kCompLeastBlock, kCompSlotInUse | kCompSlotMoving);
    semTake(compVarSem, WAIT_FOREVER);
    cPtrArray[slot] = block;
    cSizeArray[slot] = wanted;
    cFlagArray[slot] = kCompSlotInUse;
    semGive(compVarSem);
    semGive(compAllocSem);
    *size = wanted;
    return pointerOf(block);
}

int S_ReallocFrameBuffer(void* block, std::int32_t oldLength, void** newBlock, std::int32_t* length, int copy)
{
    if (ACSFrameMode()) {
        suspendTask("S_ReallocFrameBuffer called!! Suspending task...\n");
        return -1;
    }
    if (!length || !newBlock)
        return -1;
    std::printf("realloc New len %d, oldlen %d\n", int(*length), int(oldLength));
    std::uint32_t address = boardMemoryAddress(block);
    // Shrinking happens in place: the address stays and only the recorded size changes.
    if (*length < oldLength) {
        std::int32_t shrunk = roundUp(*length < 0 ? 0 : *length, 32);
        semTake(compVarSem, WAIT_FOREVER);
        int slot = slotOf(address);
        if (slot >= 0)
            cSizeArray[slot] = shrunk;
        semGive(compVarSem);
        *length = shrunk;
        *newBlock = block;
        return 0;
    }
    semTake(compAllocSem, WAIT_FOREVER);
    semTake(compVarSem, WAIT_FOREVER);
    int slot = address ? slotOf(address) : -1;
    if (slot < 0) {
        semGive(compVarSem);
        semGive(compAllocSem);
        suspendTask("S_ReallocFrameBuffer: no allocation for the block\n");
        return -1;
    }
    // The search below counts only blocks in use, so this block's own space looks free and it can
    // grow where it stands or slide down over itself. The slot stays taken meanwhile.
    cFlagArray[slot] = kCompSlotMoving;
    semGive(compVarSem);
    // An unchanged length becomes 0, which asks for as much room as possible. The least acceptable
    // size still covers the old length plus the margin, unless the whole area is smaller.
    std::int32_t wanted = *length > oldLength ? roundUp(*length, 32) : 0;
    std::int64_t least = std::int64_t(oldLength) + kCompGrowMargin;
    std::uint32_t moved = compressGetBlock(&wanted, least > INT32_MAX ? INT32_MAX : std::int32_t(least),
                                           kCompSlotInUse);
    semTake(compVarSem, WAIT_FOREVER);
    cPtrArray[slot] = moved;
    cSizeArray[slot] = wanted;
    cFlagArray[slot] = kCompSlotInUse;
    semGive(compVarSem);
    semGive(compAllocSem);
    *newBlock = pointerOf(moved);
    *length = wanted;
    if (copy && moved != address && *newBlock && block) {
        std::int32_t bytes = oldLength / 4 * 4;
        if (bytes > wanted)
            bytes = wanted / 4 * 4;
        // The new block starts at or below the old one when they overlap:
        // an ascending copy.
        std::memmove(*newBlock, block, std::size_t(bytes));
    }
    return 0;
}

int S_FreeFrameBuffer(void* block)
{
    if (ACSFrameMode())
        return -1;
    std::uint32_t address = boardMemoryAddress(block);
    // The band is recognised by its start address and has no slot, so it is settled before the
    // table is searched.
    if (address != 0 && address == STARTBANDADDR && SEGSIZE > 0) {
        semGive(bandSem);
        return 0;
    }
    if (address < STARTCOMPADDR || address == 0 || STARTCOMPADDR == 0)
        return 0;
    semTake(compVarSem, WAIT_FOREVER);
    int slot = slotOf(address);
    if (slot < 0) {
        semGive(compVarSem);
        std::printf("No Allocation for Pointer.\n");
        return -1;
    }
    cPtrArray[slot] = 0;
    cSizeArray[slot] = 0;
    cFlagArray[slot] = kCompSlotFree;
    // Cleared together with the give, under compVarSem, so each waiting allocation is woken once.
    // It then searches again and may go back to sleep if the freed block was not enough.
    if (gl_giveCSem) {
        gl_giveCSem = 0;
        semGive(compSem);
    }
    semGive(compVarSem);
    return 0;
}

void* S_GetDecompBuffer() { return nullptr; }
std::int32_t S_FBGetMaxCompressionBufferSize() { return COMPSEGSIZE; }
std::int32_t S_FBGetMaxFrameBuffer() { return SEGSIZE; }
void* S_GetFrameBufferNB() { return nullptr; }
// In band mode, tells whether an allocation is waiting for compression memory.
int S_FBCompressSemTaken() { return ACSFrameMode() ? 1 : gl_giveCSem; }

// The procedure runs synchronously, before the state becomes 2. It needs a configured frame pool
// and a non-null argument; userData may be null.
int S_RegisterFrameBufferClient(FrameBufferClientProc procedure, void* argument, void* userData)
{
    if (!procedure || !argument || S_fbmPool.state == 0)
        return -1;
    procedure(pointerOf(S_fbmPool.start), S_fbmPool.size, argument, userData);
    S_fbmPool.state = 2;
    return 0;
}

FrameBufferLayout S_FrameBufferLayout()
{
    return {STARTBANDADDR, SEGSIZE, STARTCOMPADDR, COMPSEGSIZE, S_fbmPool.start, S_fbmPool.size, S_fbmPool.state};
}

// Packs the occupied slots to the front of out, so an index there is not a slot number. Returns
// how many entries were filled.
int S_CompBlocks(CompBlock out[kCompSlots])
{
    int n = 0;
    for (int i = 0; i < kCompSlots; ++i)
        if (cFlagArray[i] != kCompSlotFree)
            out[n++] = {cPtrArray[i], cSizeArray[i], cFlagArray[i]};
    return n;
}

// Returns to the unconfigured state, after which buffers are refused until the next configuration.
// The host block stays mapped and keeps its contents.
void S_FrameBuffersReset()
{
    STARTBANDADDR = STARTCOMPADDR = 0;
    SEGSIZE = COMPSEGSIZE = 0;
    slotsClear();
    bandSem = compSem = compVarSem = compAllocSem = 0;
    gl_giveCSem = 0;
    S_fbmPool = {};
}
