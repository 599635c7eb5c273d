/*
 * Hands out physical address ranges and records them in a map, without touching the memory itself.
 * The map's address order is what lets the search walk the gaps from low to high.
 */
#include "board/cacheLib.h"

#include <map>
#include <mutex>

#include "board/sysLib.h"
#include "platform/sim.h"

namespace {

constexpr std::uint32_t kBase = 0x00100000; // the first megabyte is the start-up code's
constexpr std::uint32_t kAlign = 32;

std::mutex lock;
std::map<std::uint32_t, std::uint32_t> given; // physical start -> length

} // namespace

std::uint32_t cacheDmaMalloc(std::size_t size)
{
    std::uint32_t top = (sysMemTop() & 0x1fffffffu) + 1;
    if (size == 0 || size > top)
        return 0;
    std::uint32_t length = (std::uint32_t(size) + kAlign - 1) & ~(kAlign - 1);
    std::lock_guard<std::mutex> lk(lock);
    // First fit between the blocks given out.
    std::uint32_t at = kBase;
    for (const auto& [start, len] : given) {
        // A gap is taken if the rounded length fits: 100 bytes need 128. Otherwise the search
        // moves past this block.
        if (start - at >= length)
            break;
        at = start + len;
    }
    if (at > top || top - at < length)
        return 0;
    given[at] = length;
    return memUncached(at);
}

int cacheDmaFree(std::uint32_t address)
{
    std::lock_guard<std::mutex> lk(lock);
    auto it = given.find(address & 0x1fffffffu);
    // The mask accepts either view, so a bare physical address must be refused separately.
    if (address < sim::kCached || it == given.end())
        return -1;
    given.erase(it);
    return 0;
}

void cacheDmaReset()
{
    std::lock_guard<std::mutex> lk(lock);
    given.clear();
}
