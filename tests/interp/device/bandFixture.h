// What the display-list and band-device tests share: a raster whose paint
// is the colour's first byte in every byte of the pixel word (each colour
// its own pattern at every depth), colours and trapezoid regions in
// interpreter memory (items keep arena offsets of what they point at).
#pragma once

#include <cstring>
#include <vector>

#include "deviceFixture.h"
#include "interp/memory/heap.h"

// A halftone of five rows, counted from the page's top at the colour's
// phase: bands that begin at other rows must still line up with it.
inline const std::uint32_t kTestScreen[5] = {0xF0F0F0F0u, 0x0F0F0F0Fu, 0xFF00FF00u, 0x00FF00FFu, 0xAAAAAAAAu};
constexpr std::uint8_t kHalftoneByte = 0x50;

inline void bytePaint(PaintModel*, const MarkColour* c, DevicePaint* out, void*)
{
    if (c->value[0] == kHalftoneByte) {
        *out = DevicePaint{};
        out->patternStart = kTestScreen;
        out->patternEnd = kTestScreen + 5;
        out->rowWords = 1;
        out->solid = 0;
        return;
    }
    devicePaintSolid(out, std::uint32_t(c->value[0]) * 0x01010101u);
}

struct ByteRaster : TestRaster {
    ByteRaster(std::int32_t w, std::int32_t h, std::int32_t bits) : TestRaster(w, h, bits)
    {
        model.setColour = bytePaint;
    }
    std::vector<std::uint8_t> bytes() const
    {
        const auto* b = reinterpret_cast<const std::uint8_t*>(words[0].data());
        return std::vector<std::uint8_t>(b, b + words[0].size() * 4);
    }
};

struct ArenaColour {
    std::int32_t* space;
    MarkColour c{};
    explicit ArenaColour(std::uint8_t v)
    {
        space = static_cast<std::int32_t*>(memAlloc(8));
        space[0] = 0;
        space[1] = kFamilyGray;
        std::memset(c.value, v, 4);
        c.space = space;
    }
};

// One trapezoid record at the origin (the chain continues with next).
inline regionRecord* trapRegion(const std::vector<Trapezoid>& traps, std::int32_t ox, std::int32_t oy,
                                regionRecord* next = nullptr)
{
    regionRecord* r = regionInit(regionAlloc(), nullptr);
    for (const Trapezoid& t : traps) {
        Box16 b;
        trapBounds(&b, t);
        r = regionAddItems(r, kRegionTraps, &t, sizeof t, &b);
    }
    r->originX = ox;
    r->originY = oy;
    r->next = next;
    return r;
}
