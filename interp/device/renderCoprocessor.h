// The drawing-engine coprocessor interface: the nine operations through
// which the render memory manager opens an engine, learns its memory and
// configuration, starts command lists and waits for them.  This system has
// no engine behind it: every operation answers that nothing is there.  A
// driver (or a test's fake engine) installs its own operations.
#pragma once

#include <cstdint>

struct CoprocessorOps {
    // 0 with base, size (wanted size on entry) and engine count filled.
    std::int32_t (*open)(std::int32_t flags, void** base, std::uint32_t* size, std::int32_t* engines);
    std::uint32_t (*busAddress)(const void* address);
    std::int32_t (*config)();
    const char* (*info)();
    // The header's length that the engine accepted.
    std::int32_t (*start)(std::int32_t engine, const std::uint32_t* header, std::int32_t length);
    std::int32_t (*wait)(std::int32_t engine);
    std::int32_t (*idle)(std::int32_t engine);
    std::int32_t (*close)();
    std::int32_t (*reserved)();
};

// Null restores the absent engine.
void coprocessorOpsSet(const CoprocessorOps* ops);

std::int32_t coprocessorOpen(std::int32_t flags, void** base, std::uint32_t* size, std::int32_t* engines);
std::uint32_t coprocessorBusAddress(const void* address);
std::int32_t coprocessorConfig();
const char* coprocessorInfo();
std::int32_t coprocessorStart(std::int32_t engine, const std::uint32_t* header, std::int32_t length);
std::int32_t coprocessorWait(std::int32_t engine);
std::int32_t coprocessorIdle(std::int32_t engine);
std::int32_t coprocessorClose();
std::int32_t coprocessorReserved();
