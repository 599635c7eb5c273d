// The frame-buffer allocator: the raster memory above the system heap and
// the RAM font area, divided at start-up into the one band buffer of the
// interpreter and the compression area from which the compression task takes
// and grows its compressed-page blocks.  In frame mode the whole region is
// one frame for the interpreter.
//
// Raster memory is board memory: one block of the installed size whose
// first byte is board address 0xC0000000; on a 32 MB board with a 16 MB
// first bank the second bank is at 0xC2000000, elsewhere memory is
// contiguous.  The allocator computes in board addresses
// and hands out host pointers into that block.
//
// The band buffer's semaphore paces the interpreter against the compression
// task: S_GetFrameBuffer takes it, S_FreeFrameBuffer of the band buffer gives
// it back.
#pragma once

#include <cstdint>

constexpr std::uint32_t kBoardMemoryBase = 0xC0000000u;
constexpr std::uint32_t kBoardSecondBank = 0xC2000000u;
constexpr std::int32_t kCompSlots = 64;
// Slot states.
constexpr int kCompSlotFree = 128;
constexpr int kCompSlotInUse = 64;
constexpr int kCompSlotMoving = 32;
// A new compressed block needs at least this much room.
constexpr std::int32_t kCompLeastBlock = 524288;
// Growing a block needs its old length and this much more room.
constexpr std::int32_t kCompGrowMargin = 1048576;

// The host pointer of a board address within the installed memory, or null.
void* boardMemoryPointer(std::uint32_t address);
// The board address of a host pointer into board memory, or 0.
std::uint32_t boardMemoryAddress(const void* pointer);

// Divides the region from board address start: the band buffer of bandSize
// bytes (rounded up to 4) and the compression area (band mode), or the frame
// pool (frame mode, ACSFrameMode).  0, or -1 when the frame pool is already
// configured, a semaphore could not be created, or the band buffer does not
// fit into the installed memory (said on the console).
int S_Config16MFrameBuffers(std::uint32_t start, std::int32_t bandSize);

// The band buffer, waiting without limit until it is free; null for a size
// of 0 or above the band buffer's.  In frame mode the frame at once (null
// when the size exceeds it).
void* S_GetFrameBuffer(std::int32_t size);
// A block of the compression area; size in: the wanted length (0: as much
// as there is), out: the granted length.  Waits until a block is freed when
// there is no room.
void* S_GetCompBuffer(std::int32_t* size);
// Shrinks a block in place or grows it, possibly moving it (its content is
// copied when copy is set); length in: the new length, out: the granted one.
int S_ReallocFrameBuffer(void* block, std::int32_t oldLength, void** newBlock, std::int32_t* length, int copy);
// Gives the band buffer or a compressed block back; -1 in frame mode and
// for a pointer no slot holds.
int S_FreeFrameBuffer(void* block);
void* S_GetDecompBuffer();                     // null: there is none
std::int32_t S_FBGetMaxCompressionBufferSize(); // COMPSEGSIZE
std::int32_t S_FBGetMaxFrameBuffer();           // SEGSIZE
void* S_GetFrameBufferNB();                     // null
// Whether the compression side waits for memory (1 in frame mode).
int S_FBCompressSemTaken();

using FrameBufferClientProc = void (*)(void* poolStart, std::int32_t poolSize, void* argument, void* userData);
// Hands the frame pool to a client: 0, or -1 without procedure or argument
// or before the pool is configured.
int S_RegisterFrameBufferClient(FrameBufferClientProc procedure, void* argument, void* userData);

// The layout as configured, in board addresses (for the start-up's report
// and for tests).
struct FrameBufferLayout {
    std::uint32_t bandStart;
    std::int32_t bandSize;        // SEGSIZE
    std::uint32_t compStart;
    std::int32_t compSize;        // COMPSEGSIZE
    std::uint32_t poolStart;      // frame mode
    std::int32_t poolSize;
    int poolState;                // 0 none, 1 configured, 2 handed to a client
};
FrameBufferLayout S_FrameBufferLayout();
// The compressed blocks in use or being moved: board address and length of
// each, in slot order.
struct CompBlock {
    std::uint32_t address;
    std::int32_t length;
    int state;
};
int S_CompBlocks(CompBlock out[kCompSlots]);

// Forgets the layout, the slots and the semaphores (a fresh kernel follows).
void S_FrameBuffersReset();
