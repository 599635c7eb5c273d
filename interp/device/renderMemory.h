// The render memory manager: when the printer carries a drawing engine, it
// owns the memory shared with the engine, a ring of command blocks and a
// data area, and the protocol by which command lists are opened, closed,
// handed to the engine and retired.  Without an engine (this system's
// coprocessor interface) start-up answers 0 and nothing else runs.
//
// A command block, in 32-bit words: 0 the command limit while open, then
// the byte offset in the pool of the next block; 1 the owner's handle
// (arena offset of its paint descriptor, 0 none); 2 the engine number; 3
// the header length (12 with commands, else 0); 4-6 the execute header;
// commands from word 7, ended by the end command.
#pragma once

#include <cstdint>
#include <initializer_list>

struct PaintDescriptor;

constexpr std::uint32_t kEngineCmdDestination = 0x03000000u;
constexpr std::uint32_t kEngineCmdGray = 0x06000000u;
constexpr std::uint32_t kEngineCmdTileLoad = 0x0B020000u;
constexpr std::uint32_t kEngineCmdTileRead = 0x0B060000u;
constexpr std::uint32_t kEngineCmdEnd = 0x0F000000u;
constexpr std::uint32_t kEngineCmdFillMemory = 0x15010000u;
constexpr std::uint32_t kEngineCmdMode = 0x19000000u;
constexpr std::uint32_t kEngineCmdExecute = 0x1A000100u;
constexpr std::uint32_t kEngineCmdExecuteStart = 0x1A000300u;
constexpr std::int32_t kEngineTileLoadPiece = 8176;
constexpr std::int32_t kEngineWantedMemory = 16777216;
constexpr std::int32_t kHWRenderingBufferDefault = 60000;

// The engine procedures: submit a closed block (answers the block pending
// before, now finished, or none); take a finished block (waiting or not);
// kick waits for the engines and retires the pending block; lock and
// unlock bracket work that may race with another thread.
struct RenderEngineProcs {
    std::uint32_t* (*submit)(std::uint32_t* block);
    std::uint32_t* (*take)(int wait);
    void (*kick)();
    void (*lock)();
    void (*unlock)();
};

// Start-up: the engine count (0: no engine, nothing installed).
std::int32_t renderMemoryInit();
void renderMemoryProcsSet(const RenderEngineProcs& procs);
void renderMemoryStop();
void renderMemoryPoolsRelease();
void renderMemoryResume();
// The previous mode word; m < 0 gives 0, 0 and 1 stay, 2 and up give 3.
std::uint32_t renderMemoryMode(std::int32_t m);
void renderMemoryRegion(void** base, std::uint32_t* size);
std::int32_t renderMemoryTileSize();
bool renderMemoryActive();
bool renderMemoryStarted();
// Forgets everything (tests).
void renderMemoryReset();

// Block operations.
void commandBlockOpen(std::int32_t n);
void commandBlockClose(PaintDescriptor* owner);
void commandBlockNext();
int commandBlockRetire(int wait);
std::int32_t commandRingSpace();
// Appends words to the open block (opening a sixteenth of the ring when
// none is open); a block that reached its limit is passed on.
void engineCommand(std::initializer_list<std::uint32_t> words);
void engineModeSend();
void* engineDataAlloc(std::int32_t n, std::int32_t* granted);
void engineMemoryLoad(std::uint32_t offset, const void* address, std::int32_t length);
void engineFlushWait();
void engineMemFill(void* data, std::uint32_t length, int fill, void* argument);
std::uint32_t engineBusAddress(const void* address);
// For commands of unbounded length (run tables): the next word of the open
// block, the words left before its limit, and a word appended without the
// limit check.
std::uint32_t* engineCursor();
std::int32_t engineWordsLeft();
void engineWord(std::uint32_t word);
std::uint32_t renderMemoryConfig();
// Sets the mode word's bits under the mask (sent with the next mode
// command).
void renderMemoryModeBits(std::uint32_t mask, std::uint32_t bits);

// What tests read.
struct RenderMemoryView {
    std::uint8_t* pool;
    std::int32_t poolSize;
    std::int32_t ringSize;
    std::int32_t dataSize;
    std::uint32_t* head;
    std::uint32_t* tail;
    std::uint32_t* open;
    std::uint32_t mode;
    std::uint32_t modeSent;
};
RenderMemoryView renderMemoryView();
