/*
 * Hands out memory from one mmap reservation through two offsets that only move up until a reset:
 * one for slices, one for small records in the first 8192 bytes. Pages start inaccessible, and
 * mprotect opens them as they are needed. One mutex guards both offsets, and the allocating calls
 * reserve the region themselves, so arenaReserve need not come first. A reset rewinds the offsets
 * but keeps the base address.
 */
#include "interp/memory/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace arena_detail {
std::uint8_t* base = nullptr;

void badAddress(const void* p)
{
    std::fprintf(stderr, "arena: address %p is outside the interpreter's memory\n", p);
    std::abort();
}
}  // namespace arena_detail

namespace {

using arena_detail::base;

constexpr std::size_t kSliceAlign = 8192;
// The low area: [kLowStart, kLowEnd) for fixed records; slices start above.
constexpr std::size_t kLowStart = 16;
constexpr std::size_t kLowEnd = 8192;

std::mutex arenaMutex;
std::size_t sliceTop = kLowEnd;   // next slice offset
std::size_t lowTop = kLowStart;   // next low-word offset

// The caller must hold arenaMutex, as base is tested and set here.
void reserveLocked()
{
    if (base)
        return;
    void* p = mmap(nullptr, kArenaSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("arena: cannot reserve the interpreter's memory");
        std::abort();
    }
    base = static_cast<std::uint8_t*>(p);
    // Opened once here, so arenaLowWords only has to advance its offset.
    if (mprotect(base, kLowEnd, PROT_READ | PROT_WRITE) != 0) {
        std::perror("arena: cannot commit the low area");
        std::abort();
    }
}

}  // namespace

void arenaReserve()
{
    std::lock_guard<std::mutex> lk(arenaMutex);
    reserveLocked();
}

void* arenaAllocate(std::size_t bytes)
{
    std::lock_guard<std::mutex> lk(arenaMutex);
    reserveLocked();
    if (bytes == 0)
        bytes = 1;
    // Tested before rounding, so the addition below cannot wrap.
    if (bytes > kArenaSpan)
        return nullptr;
    // Rounds up to whole slices: 8193 bytes take 16384.
    std::size_t rounded = (bytes + kSliceAlign - 1) & ~(kSliceAlign - 1);
    if (rounded > kArenaSpan - sliceTop)
        return nullptr;
    std::uint8_t* p = base + sliceTop;
    if (mprotect(p, rounded, PROT_READ | PROT_WRITE) != 0)
        return nullptr;
    // Advanced only after mprotect succeeds, so a failed commit uses up no space.
    sliceTop += rounded;
    return p;
}

void arenaReset()
{
    std::lock_guard<std::mutex> lk(arenaMutex);
    reserveLocked();
    if (sliceTop > kLowEnd) {
        // Drop the pages' contents and make the span unusable again.
        mmap(base + kLowEnd, sliceTop - kLowEnd, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    }
    sliceTop = kLowEnd;
    // The low area stays mapped and writable, so it is zeroed by hand.
    std::fill(base, base + kLowEnd, std::uint8_t(0));
    lowTop = kLowStart;
}

void* arenaLowWords(std::size_t bytes)
{
    std::lock_guard<std::mutex> lk(arenaMutex);
    reserveLocked();
    // Keeps low offsets multiples of 8: 20 bytes take 24.
    bytes = (bytes + 7) & ~std::size_t(7);
    if (bytes > kLowEnd - lowTop)
        return nullptr;
    void* p = base + lowTop;
    lowTop += bytes;
    return p;
}

std::size_t arenaSliceBytes()
{
    std::lock_guard<std::mutex> lk(arenaMutex);
    return sliceTop - kLowEnd;
}

bool arenaContains(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return base && b >= base && b < base + kArenaSpan;
}
