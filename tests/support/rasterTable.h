// Rasters that a page must come back from compression as, byte for byte,
// made from a kind, a size and a seed without any outside tool, so that
// the page codec's tests, the compression task's tests and the codec's
// fuzz target share them: many flat colours (hundreds of rectangles each
// in its own colour, some of them heavy ink), neighbours a level apart,
// runs of every length from one pixel up, gradients, noise, a grainy image
// like a scanned photo, black ink on a colour page, and pixels a fuzzer's
// bytes choose.  Each kind is a colour page or, with mono, a black-only one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pnmPages.h"

enum class RasterKind { FlatColours, NearColours, RunLengths, Gradient, Noise, Grain, BlackInk, FromBytes };
constexpr int kRasterKinds = 8;

inline const char* rasterKindName(RasterKind k)
{
    switch (k) {
    case RasterKind::FlatColours: return "flat colours";
    case RasterKind::NearColours: return "colours a level apart";
    case RasterKind::RunLengths: return "runs of every length";
    case RasterKind::Gradient: return "gradients";
    case RasterKind::Noise: return "noise";
    case RasterKind::Grain: return "grainy image";
    case RasterKind::BlackInk: return "black ink only";
    case RasterKind::FromBytes: return "pixels from bytes";
    }
    return "";
}

namespace rasterTable {

inline std::uint32_t cmyk(std::uint32_t c, std::uint32_t m, std::uint32_t y, std::uint32_t k)
{
    return (c & 0xFF) << 24 | (m & 0xFF) << 16 | (y & 0xFF) << 8 | (k & 0xFF);
}

// A pixel: four CMYK bytes, or on a black-only page the colour's low byte.
inline void put(RasterPage& p, std::uint32_t x, std::uint32_t y, std::uint32_t colour)
{
    std::uint8_t* at = p.line(y) + (p.mono ? x : std::size_t(x) * 4);
    if (p.mono) {
        *at = std::uint8_t(colour);
        return;
    }
    at[0] = std::uint8_t(colour >> 24);
    at[1] = std::uint8_t(colour >> 16);
    at[2] = std::uint8_t(colour >> 8);
    at[3] = std::uint8_t(colour);
}

inline std::uint32_t get(const RasterPage& p, std::uint32_t x, std::uint32_t y)
{
    const std::uint8_t* at = p.bytes.data() + p.stride() * y + (p.mono ? x : std::size_t(x) * 4);
    if (p.mono)
        return *at;
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

struct Random {
    std::uint32_t s;
    std::uint32_t next()
    {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

// The 200 rectangles of a page of many colours, ten to a row, each filled
// with i/97, i/89 and i/83 of cyan, magenta and yellow (heavy ink among
// them); a black-only page takes i + 28 as its grey.
inline void flatColours(RasterPage& p)
{
    std::uint32_t cellW = std::max(1u, p.width / 10), cellH = std::max(1u, p.height / 20);
    for (std::uint32_t i = 0; i < 200; ++i) {
        std::uint32_t x0 = (i % 10) * cellW + cellW / 5, y0 = (i / 10) * cellH + cellH / 5;
        std::uint32_t colour = p.mono ? i + 28
                                      : cmyk((i % 97) * 255 / 97, (i % 89) * 255 / 89, (i % 83) * 255 / 83, 0);
        for (std::uint32_t y = y0; y < std::min(p.height, y0 + std::max(1u, cellH * 3 / 5)); ++y)
            for (std::uint32_t x = x0; x < std::min(p.width, x0 + std::max(1u, cellW * 3 / 5)); ++x)
                put(p, x, y, colour);
    }
}

// Cells of 7 by 5 pixels, each row of cells shifted by 3 pixels, in 512
// colours of which neighbours differ by a level in one component or more.
inline void nearColours(RasterPage& p)
{
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint32_t idx = ((x + 3 * (y / 5)) / 7 + 37 * (y / 5)) % 512;
            std::uint32_t colour = p.mono ? 0x70 + idx % 64
                                          : cmyk(0x80 + (idx & 3), 0x80 + (idx >> 2 & 3), 0x80 + (idx >> 4 & 3),
                                                 0x80 + (idx >> 6 & 7));
            put(p, x, y, colour);
        }
}

// Each line runs of 1, 2, 3, ... pixels, in two colours by turns, starting
// a little further on each line, so that runs lie across the runs above.
inline void runLengths(RasterPage& p)
{
    for (std::uint32_t y = 0; y < p.height; ++y) {
        std::uint32_t x = 0, n = 1 + y % 5, turn = 0;
        std::uint32_t a = p.mono ? 0x40 + y / 3 : cmyk(0x40 + y / 3, 0x10, 0xC0, 0x05);
        std::uint32_t b = p.mono ? 0x41 + y / 3 : cmyk(0x41 + y / 3, 0x10, 0xC0, 0x05);
        for (std::uint32_t k = 0; k < y % 7 && x < p.width; ++k, ++x)
            put(p, x, y, b);
        while (x < p.width) {
            for (std::uint32_t k = 0; k < n && x < p.width; ++k, ++x)
                put(p, x, y, turn ? b : a);
            turn ^= 1;
            ++n;
        }
    }
}

inline void gradient(RasterPage& p)
{
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint32_t gx = x * 255 / std::max(1u, p.width - 1), gy = y * 255 / std::max(1u, p.height - 1);
            put(p, x, y, p.mono ? gx : cmyk(gx, gy, (gx + gy) / 2, (x / 2) % 256));
        }
}

// Random pixels; a third of them repeat the pixel above.
inline void noise(RasterPage& p, std::uint32_t seed)
{
    Random r{seed};
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            put(p, x, y, y > 0 && r.next() % 3 == 0 ? get(p, x, y - 1) : r.next() ^ (r.next() << 16));
}

// A smooth image from a coarse grid of random values, with a grain of a
// few levels over it, as a scanned photograph comes out.
inline void grain(RasterPage& p, std::uint32_t seed)
{
    Random r{seed};
    const std::uint32_t cell = 24;
    std::uint32_t gw = p.width / cell + 2, gh = p.height / cell + 2;
    std::vector<std::uint32_t> grid(std::size_t(gw) * gh);
    for (std::uint32_t& g : grid)
        g = r.next();
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint32_t gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell, colour = 0;
            for (int s = 0; s < 32; s += 8) {
                auto at = [&](std::uint32_t i, std::uint32_t j) { return (grid[std::size_t(j) * gw + i] >> s) & 0xFF; };
                std::uint32_t top = at(gx, gy) * (cell - fx) + at(gx + 1, gy) * fx;
                std::uint32_t bottom = at(gx, gy + 1) * (cell - fx) + at(gx + 1, gy + 1) * fx;
                std::int32_t v = std::int32_t((top * (cell - fy) + bottom * fy) / (cell * cell));
                v += std::int32_t(r.next() % 7) - 3;
                colour |= std::uint32_t(std::clamp(v, 0, 255)) << s;
            }
            put(p, x, y, colour);
        }
}

// Bars of black ink of a few levels and no cyan, magenta or yellow.
inline void blackInk(RasterPage& p)
{
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            put(p, x, y, (x / 9 + y / 4) % 3 == 0 ? 0 : 0xFF - (x / 9) % 4);
}

// Each byte a run: its low four bits the length less one, bits 4 to 6 one
// of eight colours (near ones, heavy ink, white), bit 7 the pixels above.
inline void fromBytes(RasterPage& p, const std::uint8_t* bytes, std::size_t count)
{
    static const std::uint32_t palette[8] = {0, 0x80808000, 0x80808001, 0x81808000,
                                             0xFFFFFF00, 0xFEFFFF00, 0x000000FF, 0x10203040};
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width;) {
            std::uint8_t b = count ? bytes[i++ % count] : 0;
            std::uint32_t n = (b & 15) + 1, colour = palette[(b >> 4) & 7];
            for (; n > 0 && x < p.width; --n, ++x)
                put(p, x, y, (b & 0x80) && y > 0 ? get(p, x, y - 1) : p.mono ? ((colour >> 24) ^ colour) : colour);
        }
}

} // namespace rasterTable

// The raster of a kind; bytes are the material of FromBytes (and seed the
// noise of the others).
inline RasterPage rasterPage(RasterKind kind, std::uint32_t width, std::uint32_t height, bool mono,
                             std::uint32_t seed = 1, const std::uint8_t* bytes = nullptr, std::size_t count = 0)
{
    RasterPage p;
    p.width = width;
    p.height = height;
    p.mono = mono;
    p.bytes.assign(p.stride() * height, 0);
    switch (kind) {
    case RasterKind::FlatColours: rasterTable::flatColours(p); break;
    case RasterKind::NearColours: rasterTable::nearColours(p); break;
    case RasterKind::RunLengths: rasterTable::runLengths(p); break;
    case RasterKind::Gradient: rasterTable::gradient(p); break;
    case RasterKind::Noise: rasterTable::noise(p, seed); break;
    case RasterKind::Grain: rasterTable::grain(p, seed); break;
    case RasterKind::BlackInk: rasterTable::blackInk(p); break;
    case RasterKind::FromBytes: rasterTable::fromBytes(p, bytes, count); break;
    }
    return p;
}
