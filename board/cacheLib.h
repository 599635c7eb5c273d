// Memory for DMA: blocks of the board's own memory (below the kernel's top,
// above the first megabyte that the start-up code uses) that the board's DMA
// controller can reach, named by their 32-bit program address in the
// uncached view (sim::memPhys gives the bytes).  memUncached/memCached
// convert an address between the two views of the same memory.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t memUncached(std::uint32_t address) { return (address & 0x1fffffffu) | 0xe0000000u; }
constexpr std::uint32_t memCached(std::uint32_t address) { return (address & 0x1fffffffu) | 0xc0000000u; }

// A block of at least size bytes, 32-byte aligned; 0 when none is free.
std::uint32_t cacheDmaMalloc(std::size_t size);
// 0, or -1 for an address that is not a block given out (either view).
int cacheDmaFree(std::uint32_t address);
void cacheDmaReset(); // forgets every block (tests, a new memory size)
