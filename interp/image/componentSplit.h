// Splitting interleaved pixels of 3 or 4 components into planes, either
// into separate plane buffers or in place (a cycle-following transpose with
// a visited bitmap of one bit per byte).
#pragma once

#include <cstddef>
#include <cstdint>

// The n x count interleaved bytes of `buffer` become n planes of `count`
// bytes one after another.  `bitmap` holds at least (n x count + 7) / 8
// bytes; bit i & 7 of byte i >> 3 marks byte i.
void componentsTransposeInPlace(std::uint8_t* buffer, std::uint32_t n, std::size_t count, std::uint8_t* bitmap);

// Byte n m + i of the interleaved bytes goes to plane i at position m.
void componentsSplitCopy(const std::uint8_t* interleaved, std::uint8_t* const* planes, std::uint32_t n,
                         std::size_t count);
