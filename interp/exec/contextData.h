// Per-context data blocks.  Packages register, at start-up, how many bytes
// of per-context state they keep, the pointer variable that should reach
// them and a procedure told of context events.  Each context owns one block
// holding every package's piece; selecting a block points every registered
// variable into it.
#pragma once

#include <cstdint>

// Context events.
constexpr int kCtxEventCreated = 0;   // a new block was made and selected
constexpr int kCtxEventFreeing = 1;   // the current block is about to be freed
constexpr int kCtxEventSelected = 2;  // a block was just selected
constexpr int kCtxEventLeaving = 3;   // the current block is about to be left
constexpr int kCtxEventGroupEnds = 4; // a VM group ends (no block needed)

constexpr std::uint32_t kFatalCtxRegistration = 0x24000101u;
constexpr std::uint32_t kFatalCtxForeignBlock = 0x24000102u;

using ContextEventProc = void (*)(int event);

struct ContextDataRegistration {
    void** variable;           // or null
    std::uint32_t offset;      // in the block
    std::uint32_t size;        // rounded up to 4
    std::uint32_t eventMask;   // bit n: event n
    ContextEventProc proc;     // or null
    ContextDataRegistration* next;
};

struct ContextDataRegistry {
    ContextDataRegistration* first;
    ContextDataRegistration* last;
    void* current;             // the current block, or null
    std::uint32_t total;       // block size (starts at 4)
};

void contextDataRegistryInit(int stage);
// Forgets the registry (no blocks are freed).  For tests and a new instance.
void contextDataRegistryReset();
bool contextDataRegister(void** variable, std::uint32_t size, ContextEventProc proc, std::uint32_t eventMask);
void* contextDataBlockCreate();
void contextDataBlockSelect(void* block);
void* contextDataBlockDeselect();
void contextDataBlockFree();
void contextDataEvent(int event);
void* contextDataCurrent();

// The VM's own pieces (registered by the VM package at stage 0).
void vmContextPiecesRegister();
