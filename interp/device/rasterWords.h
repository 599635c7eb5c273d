// Raster words are big-endian in memory: the leftmost pixel of a word lies
// in its most significant bits and the word's first byte holds them, so a
// 1-bit raster's rows are a PBM body.  Marking computes with words in
// pixel order and goes through these helpers at every load and store.
// Bitwise merges (AND, OR, masks) work on memory-order words directly:
// only shifts need pixel order.
#pragma once

#include <bit>
#include <cstdint>

constexpr std::uint32_t rasterOrder(std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(v);
    else
        return v;
}

inline std::uint32_t rasterLoad(const std::uint32_t* p) { return rasterOrder(*p); }
inline void rasterStore(std::uint32_t* p, std::uint32_t v) { *p = rasterOrder(v); }
