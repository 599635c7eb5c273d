// A fresh interpreter memory for a test: the arena, every memory layer,
// what lived in the old memory (the parameter registry's sets, the
// operator table) and the error recording hooks of an interpreter an
// earlier test booted (they answer its job state, which lived there too)
// forgotten, and a page manager over a new block of `bytes` bytes, which
// it answers (null, with no page manager, when the arena cannot give it).
#pragma once

#include <cstdint>

#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/params/param.h"

inline void* interpMemoryFresh(std::int64_t bytes)
{
    errorRecordHooksSet(ErrorRecordHooks{});
    arenaReset();
    memoryLayersReset();
    paramRegistryReset();
    operatorTableReset();
    void* block = arenaAllocate(std::size_t(bytes));
    if (block)
        pagesInit(block, bytes);
    return block;
}
