// The interpreter's memory arena.
//
// All memory the interpreter manages (page ranges, and through them the
// heap, pools, zones and VM) lies in one region of the host's address space
// that is reserved once and committed slice by slice as the host hands it
// out.  Inside that memory, links and object values are 32-bit offsets from
// the arena's base, so records keep the sizes they have on the board.
// Offset 0 is the null offset: the bottom of the arena is never handed out.
#pragma once

#include <cstddef>
#include <cstdint>

using ArenaOffset = std::uint32_t;

namespace arena_detail {
extern std::uint8_t* base;
[[noreturn]] void badAddress(const void* p);
}  // namespace arena_detail

// Bytes of address space the arena spans (offsets stay below 2^31).
constexpr std::size_t kArenaSpan = std::size_t(1) << 30;

// Reserves the arena (once; later calls do nothing).
void arenaReserve();

// The host's allocation procedure: a committed slice of the arena of at
// least `bytes` bytes, aligned to 8192 bytes, or null when the arena is used
// up.  Slices are never given back one by one.
void* arenaAllocate(std::size_t bytes);

// Gives back every slice and every low word: the arena is as new.  For a
// fresh interpreter instance and for tests.
void arenaReset();

// Committed words at the bottom of the arena, below every slice, for the
// few fixed records that must be reachable by offset (the heap's sentinel
// headers).  Null when the low area is used up.
void* arenaLowWords(std::size_t bytes);

// Bytes handed out as slices so far.
std::size_t arenaSliceBytes();

// Whether p lies in the arena.
bool arenaContains(const void* p);

// Offset <-> address.  Both map null to null.
inline void* arenaPtr(ArenaOffset off)
{
    return off ? arena_detail::base + off : nullptr;
}

template <typename T>
inline T* arenaAt(ArenaOffset off)
{
    return static_cast<T*>(arenaPtr(off));
}

// For an offset known not to be null: no test on the hot paths.
template <typename T>
[[gnu::always_inline]] inline T* arenaAtNonNull(ArenaOffset off)
{
    return reinterpret_cast<T*>(arena_detail::base + off);
}

inline ArenaOffset arenaOff(const void* p)
{
    if (!p)
        return 0;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (b < arena_detail::base || b >= arena_detail::base + kArenaSpan)
        arena_detail::badAddress(p);
    return static_cast<ArenaOffset>(b - arena_detail::base);
}
