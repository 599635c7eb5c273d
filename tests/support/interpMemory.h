// A fresh interpreter memory for a test: the arena, every memory layer and
// the parameter registry (whose sets live in that memory) forgotten, and a
// page manager over a new block of `bytes` bytes, which it
// answers (null, with no page manager, when the arena cannot give it).
#pragma once

#include <cstdint>

#include "interp/core/arena.h"
#include "interp/core/heap.h"
#include "interp/core/pageManager.h"
#include "interp/core/param.h"
#include "interp/core/pool.h"

inline void* interpMemoryFresh(std::int64_t bytes)
{
    arenaReset();
    memoryLayersReset();
    paramRegistryReset();
    void* block = arenaAllocate(std::size_t(bytes));
    if (block)
        pagesInit(block, bytes);
    return block;
}
