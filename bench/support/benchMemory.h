// The marking benchmarks' start: the kernel, a fresh interpreter memory of
// the given bytes handed to the page manager, and the marking module.
#pragma once

#include <cstdint>
#include <cstdio>

#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/device/markClip.h"
#include "platform/kernel.h"

namespace bench {

// False (reported) when the memory cannot be had.
inline bool markingStart(std::int64_t memoryBytes)
{
    kernelInit(ClockMode::Host, "tBench", 100);
    arenaReset();
    memoryLayersReset();
    std::int64_t bytes = pagesRangeBytes(memoryBytes);
    void* block = arenaAllocate(std::size_t(bytes));
    if (!block) {
        std::fprintf(stderr, "no memory for the interpreter\n");
        return false;
    }
    pagesInit(block, bytes);
    markingModuleInit();
    return true;
}

}  // namespace bench
