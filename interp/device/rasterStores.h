// The marking side's display-list stores: the page device's procedure table
// (blocks from the spill module; when none is left, spill and wait before
// giving up), the parameter MaxImageBuffer, and the pool of 1024-byte
// blocks that pattern cells recycle.
#pragma once

#include <cstdint>

#include "interp/device/blockStore.h"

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
