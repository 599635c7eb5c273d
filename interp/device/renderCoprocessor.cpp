/*
 * Forwards each engine operation through one table pointer and, while that pointer is null, gives
 * a fixed answer that means no engine.
 */
#include "interp/device/renderCoprocessor.h"

namespace {

const CoprocessorOps* installed = nullptr;

} // namespace

// The pointer is kept, not the table's contents, so the table must outlive its use, and its
// entries are called without a null test.
void coprocessorOpsSet(const CoprocessorOps* ops) { installed = ops; }

std::int32_t coprocessorOpen(std::int32_t flags, void** base, std::uint32_t* size, std::int32_t* engines)
{
    return installed ? installed->open(flags, base, size, engines) : -1;
}

std::uint32_t coprocessorBusAddress(const void* address)
{
    return installed ? installed->busAddress(address) : 0;
}

std::int32_t coprocessorConfig() { return installed ? installed->config() : -1; }
const char* coprocessorInfo() { return installed ? installed->info() : nullptr; }

std::int32_t coprocessorStart(std::int32_t engine, const std::uint32_t* header, std::int32_t length)
{
    return installed ? installed->start(engine, header, length) : -1;
}

std::int32_t coprocessorWait(std::int32_t engine) { return installed ? installed->wait(engine) : -1; }
// Without an engine the answer is 1, so a loop that polls for idle ends.
std::int32_t coprocessorIdle(std::int32_t engine) { return installed ? installed->idle(engine) : 1; }
std::int32_t coprocessorClose() { return installed ? installed->close() : -1; }
std::int32_t coprocessorReserved() { return installed ? installed->reserved() : -1; }
