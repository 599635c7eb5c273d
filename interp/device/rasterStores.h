// The marking side's display-list stores: the page device's procedure table
// (blocks from the spill module; when none is left, spill and wait before
// giving up), the parameter MaxImageBuffer, and the pool of 1024-byte
// blocks that pattern cells recycle.
#pragma once

#include <cstdint>

#include "interp/device/blockStore.h"

struct BandDeviceSpec;
struct Device;

constexpr std::int32_t kMaxImageBufferDefault = 65536;
constexpr std::int32_t kMaxImageBufferLeast = 32768;
constexpr std::int32_t kMaxImageBufferMost = 16777216;

constexpr std::uint32_t kFatalNoBaseStoreProcs = 0xF1001230u;
constexpr std::uint32_t kFatalNoStoreHooks = 0xF1001231u;

// Keeps the spill module's base table and registers MaxImageBuffer.
void spillStoreInit();
void rasterStoresReset();

// The value a write of MaxImageBuffer keeps: clamped to 32768 .. 16777216
// and rounded down to whole 8 KB pages.
std::int32_t maxImageBufferClamp(std::int32_t bytes);
std::int32_t maxImageBuffer();

// wait: lets the host make room (non-zero: try again); reclaim: frees
// display-list memory elsewhere (non-zero: something was freed).  Both are
// needed.
using StoreWaitProc = int (*)(BlockStore* store);
using StoreReclaimProc = int (*)(BlockStore* store);
void pageStoreHooksSet(StoreWaitProc wait, StoreReclaimProc reclaim);
// The page device's table (made once); null when memory is short.
const BlockStoreProcs* pageStoreProcs();

// The pool of free 1024-byte pattern blocks.
void* patternBlockTake();
void patternBlockGive(void* block);
std::int32_t patternBlockCount();
// Frees pooled blocks until at most n remain.
void statePoolTrim(std::int32_t n);

// ---- Pattern and form cells ----

constexpr std::int32_t kPatternBlockBytes = 1024;

// What the pattern cache does for the stores of cell devices: charge bytes
// to the cell whose device owns the store (1: charged), give a charge
// back, allocate a charged block, free one, and set the cell's state.
struct PatternCellAccount {
    int (*reserve)(Device* cellDevice, std::int32_t bytes);
    void (*release)(Device* cellDevice, std::int32_t bytes);
    void* (*alloc)(Device* cellDevice, std::int32_t bytes);
    void (*free)(void* block);
    void (*setState)(Device* cellDevice, std::int32_t state);
};
// None: cell blocks come from the pool or the heap, uncharged.
void patternCellAccountSet(const PatternCellAccount* account);
// The cell stores' table (made once): 1024-byte blocks charged to the cell
// and recycled through the pool; a full cell list flushes its device.
const BlockStoreProcs* patternCellStoreProcs();
// A cell band device keeping its list in the pattern-cell stores; its
// flush marks the cell finished (state 1).  None when memory is short.
Device* patternCellDeviceCreate(const BandDeviceSpec* spec);
