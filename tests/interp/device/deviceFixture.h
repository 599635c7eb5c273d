// A fresh interpreter memory and marking module for each test, rasters of
// 1 to 32 bits a pixel with a paint descriptor, and brute-force pixel
// oracles: the pixels of trapezoids (by the row rule), run tables and
// whole region chains, in device coordinates.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interp/exec/monitor.h"
#include "interp/device/device.h"
#include "interp/device/markClip.h"
#include "interp/device/markOps.h"
#include "interp/device/polygon.h"
#include "interp/device/rasterWords.h"
#include "interp/device/region.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

class DeviceTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_NE(interpMemoryFresh(pagesRangeBytes(std::int64_t(4096) * kPageSize)), nullptr);
        pagesNoteInitContext();
        monitorReset();
        regionModuleReset();
        polyModuleReset();
        markModuleReset();
        deviceModuleReset();
        markingModuleInit();
    }
};

using Pixel = std::pair<std::int32_t, std::int32_t>; // x, y
using PixelSet = std::set<Pixel>;

inline void addTrapPixels(PixelSet& out, const Trapezoid& t, std::int32_t ox, std::int32_t oy)
{
    std::int32_t n = t.y1 - t.y0;
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t L = trapEdgeXAt(t.left, k, n), R = trapEdgeXAt(t.right, k, n);
        for (std::int32_t x = L; x < R; ++x)
            out.insert({x + ox, t.y0 + k + oy});
    }
}

inline void addRunPixels(PixelSet& out, const RunTable& t, std::int32_t ox, std::int32_t oy)
{
    const std::int16_t* p = t.data;
    for (std::int32_t y = t.box.y0; y < t.box.y1; ++y) {
        std::int32_t n = *p++;
        for (std::int32_t i = 0; i < n; ++i, p += 2)
            for (std::int32_t x = p[0]; x < p[1]; ++x)
                out.insert({x + ox, y + oy});
    }
}

inline PixelSet regionPixels(const regionRecord* chain)
{
    PixelSet out;
    for (const regionRecord* r = chain; r; r = r->next) {
        if (r->kind == kRegionTraps)
            for (std::int32_t i = 0; i < r->count; ++i)
                addTrapPixels(out, regionItems<Trapezoid>(r)[i], r->originX, r->originY);
        if (r->kind == kRegionRuns)
            for (std::int32_t i = 0; i < r->count; ++i)
                addRunPixels(out, regionItems<RunTable>(r)[i], r->originX, r->originY);
    }
    return out;
}

inline PixelSet intersect(const PixelSet& a, const PixelSet& b)
{
    PixelSet out;
    for (const Pixel& p : a)
        if (b.count(p))
            out.insert(p);
    return out;
}

// A trapezoid whose edges follow straight lines: x = x0 + slope * (row + 0.5)
// floored, the row rule's values made consistently.
inline TrapEdge edgeAlong(double xTop, double slope, std::int32_t rows)
{
    auto at = [&](std::int32_t k) { return xTop + slope * k; };
    TrapEdge e;
    e.first = std::int16_t(std::floor(at(0)));
    e.last = std::int16_t(std::floor(at(rows - 1)));
    e.x = std::int32_t(std::floor(at(1) * 65536.0));
    e.slope = std::int32_t(std::floor(slope * 65536.0));
    return e;
}

inline Trapezoid rectTrap(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1)
{
    Trapezoid t{};
    t.y0 = std::int16_t(y0);
    t.y1 = std::int16_t(y1);
    t.left = TrapEdge{std::int16_t(x0), std::int16_t(x0), std::int32_t(x0) * 65536, 0};
    t.right = TrapEdge{std::int16_t(x1), std::int16_t(x1), std::int32_t(x1) * 65536, 0};
    return t;
}

// A run table that owns its row data.
struct OwnedRuns {
    std::vector<std::int16_t> data;
    RunTable table{};

    // rows[k]: the pairs of row y0 + k.
    OwnedRuns(std::int32_t y0, const std::vector<std::vector<std::pair<int, int>>>& rows)
    {
        std::int32_t x0 = 32767, x1 = -32768;
        for (const auto& row : rows) {
            data.push_back(std::int16_t(row.size()));
            for (auto [s, e] : row) {
                data.push_back(std::int16_t(s));
                data.push_back(std::int16_t(e));
                x0 = std::min(x0, s);
                x1 = std::max(x1, e);
            }
        }
        if (x0 > x1)
            x0 = x1 = 0;
        table.box = Box16{std::int16_t(x0), std::int16_t(x1), std::int16_t(y0), std::int16_t(y0 + rows.size())};
        table.length = std::int16_t(data.size());
        table.data = data.data();
        table.index = nullptr;
    }
};

// Random sorted, disjoint runs over [x0, x1).
inline std::vector<std::pair<int, int>> randomRuns(std::mt19937& rng, int x0, int x1, int maxRuns)
{
    std::vector<std::pair<int, int>> out;
    int x = x0;
    int n = std::uniform_int_distribution<int>(0, maxRuns)(rng);
    for (int i = 0; i < n && x < x1 - 1; ++i) {
        int s = x + std::uniform_int_distribution<int>(0, 3)(rng);
        int e = s + 1 + std::uniform_int_distribution<int>(0, 4)(rng);
        if (e > x1)
            break;
        out.push_back({s, e});
        x = e + std::uniform_int_distribution<int>(0, 2)(rng);
    }
    return out;
}

// A raster of planes with a paint descriptor whose selector is the marking
// module's own, and a paint model giving solid words.
struct TestRaster {
    std::int32_t width, height, depth, planes;
    std::int32_t strideWords;
    std::vector<std::vector<std::uint32_t>> words;
    std::uint32_t* planePtrs[8] = {};
    PaintDescriptor d{};
    PaintModel model{};
    std::uint8_t used[4] = {};

    TestRaster(std::int32_t w, std::int32_t h, std::int32_t bits, std::int32_t planeCount = 1)
        : width(w), height(h), depth(bits), planes(planeCount)
    {
        strideWords = (w * bits + 31) / 32;
        words.assign(std::size_t(planeCount), std::vector<std::uint32_t>(std::size_t(strideWords * h), 0));
        for (int i = 0; i < planeCount; ++i)
            planePtrs[i] = words[std::size_t(i)].data();
        d.select = markParamsSelect;
        d.planes = planePtrs;
        d.planeCount = std::uint8_t(planeCount);
        d.stride = strideWords * 4;
        d.log2Depth = depthLog2(bits);
        model.setColour = solidFromGray;
        d.model = &model;
    }

    // The model: the colour's fourth byte 255 is no ink (pixel 0); any
    // other byte paints the pixel word its `data` holds (all ones unless set).
    static void solidFromGray(PaintModel* m, const MarkColour* c, DevicePaint* out, void*)
    {
        std::uint32_t ink = m->data ? *static_cast<std::uint32_t*>(m->data) : 0xFFFFFFFFu;
        devicePaintSolid(out, c->value[3] == 255 ? 0u : ink);
    }

    std::uint32_t pixel(std::int32_t x, std::int32_t y, std::int32_t plane = 0) const
    {
        const std::uint8_t* row = reinterpret_cast<const std::uint8_t*>(words[std::size_t(plane)].data()) +
                                  std::size_t(y) * std::size_t(strideWords) * 4;
        std::int64_t bit = std::int64_t(x) * depth;
        std::uint32_t v = 0;
        for (std::int32_t i = 0; i < depth; ++i) {
            std::int64_t b = bit + i;
            v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
        }
        return v;
    }

    PixelSet nonZero(std::int32_t plane = 0) const
    {
        PixelSet out;
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x)
                if (pixel(x, y, plane))
                    out.insert({x, y});
        return out;
    }

    void clear()
    {
        for (auto& p : words)
            std::fill(p.begin(), p.end(), 0);
    }

    // A 1-bit raster's rows are a PBM body: writes the raster as a PBM file
    // for eyes.
    bool writePbm(const std::string& path) const
    {
        if (depth != 1)
            return false;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return false;
        std::fprintf(f, "P4\n%d %d\n", width, height);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(words[0].data());
        for (std::int32_t y = 0; y < height; ++y)
            std::fwrite(bytes + std::size_t(y) * std::size_t(strideWords) * 4, 1, std::size_t((width + 7) / 8), f);
        std::fclose(f);
        return true;
    }
};

// A MarkColour on the gray family (selector -1) with the given bytes.
struct TestColour {
    std::int32_t space[2] = {0, kFamilyGray};
    MarkColour c{};
    explicit TestColour(std::uint8_t gray = 0, std::int32_t selector = kFamilyGray)
    {
        space[1] = selector;
        c.value[0] = c.value[1] = c.value[2] = c.value[3] = gray;
        c.space = space;
    }
};

// Paints a region chain onto a raster through a clip (or none) with the
// raster's own descriptor, no translation.
inline void paintThrough(TestRaster& r, regionRecord* mark, regionRecord* clip, MarkColour* colour,
                         Device* device = nullptr)
{
    std::int32_t translation[2] = {0, 0};
    markThroughClip(device, &r.d, translation, mark, clip, colour);
}
