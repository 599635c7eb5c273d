// Rasterising small synthetic outlines in the tests: a node store, a run
// store that grows, and run lists as text rows "y: a-b c-d".
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interp/scalers/t1Raster.h"
#include "interp/scalers/t1Transform.h"

namespace t1RasterFixture {

inline constexpr Fixed F(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

// Run data that grows in a vector.
struct RunStore {
    std::vector<std::int16_t> data;
    GlyphRuns runs{};
    RunStore(std::uint32_t units = 0)
    {
        data.resize(units);
        runs.data = data.empty() ? nullptr : data.data();
        runs.capacity = units * 2;
    }
    static int grow(std::int32_t shortfall, GlyphRuns* r, std::int32_t, void* self)
    {
        RunStore& s = *static_cast<RunStore*>(self);
        s.data.resize(s.data.size() + std::size_t(shortfall) / 2 + 1);
        r->data = s.data.data();
        r->capacity = std::uint32_t(s.data.size() * 2);
        return 1;
    }
    T1RasterClient client() { return {grow, nullptr, this}; }
    // Rows as text: "y: a-b c-d".
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        std::int32_t at = 0;
        for (std::int32_t y = runs.y0; y < runs.y1; ++y) {
            std::string line = std::to_string(y) + ":";
            int n = runs.data[at++];
            for (int k = 0; k < n; ++k, at += 2)
                line += " " + std::to_string(runs.data[at]) + "-" + std::to_string(runs.data[at + 1]);
            out.push_back(line);
        }
        EXPECT_EQ(at, runs.length);
        return out;
    }
};

// A glyph whose character space is the device's: the rasteriser breaks
// ties between pixels by their places in character space, through the
// transform made current for the glyph.
struct Glyph {
    std::vector<T1Node> store = std::vector<T1Node>(4096);
    Type1RasterSetup setup;
    Glyph()
    {
        T1WorkBuffer work{store.data(), std::uint32_t(store.size() * kT1NodeBytes)};
        type1RasterSetWorkBuffer(&work);
        setup.glyphScale = F(40);
        const Fixed identity[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0};
        transformSetFromMatrix(identity, false);
    }
    void begin() { type1RasterBegin(&setup); }
    void polygon(const std::vector<T1Point>& points)
    {
        type1RasterMoveTo(&points[0]);
        for (std::size_t i = 1; i < points.size(); ++i)
            type1RasterLineTo(&points[i]);
        type1RasterClosePath();
    }
    int end(RunStore* out, Fixed box[4])
    {
        T1RasterClient c = out->client();
        return type1RasterEnd(&out->runs, box, &c);
    }
};

// The stub nodes dropout control spliced in (the row lists sit in the
// store too: only node-shaped stubs count).
inline int stubNodes(const Glyph& g)
{
    int n = 0;
    for (const T1Node& node : g.store)
        if ((node.flags & 0xF800) == kNodeStub || (node.flags & 0xF800) == (kNodeStub | kNodeVertex))
            ++n;
    return n;
}

inline std::vector<std::string> rasterise(const std::vector<std::vector<T1Point>>& contours, Fixed* boxOut = nullptr,
                                          int* stubs = nullptr, const Type1RasterSetup* setup = nullptr)
{
    Glyph g;
    if (setup)
        g.setup = *setup;
    g.begin();
    for (const auto& c : contours)
        g.polygon(c);
    RunStore out;
    Fixed box[4];
    EXPECT_EQ(g.end(&out, box), kRasterOk);
    if (boxOut)
        std::memcpy(boxOut, box, sizeof box);
    if (stubs)
        *stubs = stubNodes(g);
    return out.rows();
}

inline std::vector<T1Point> rect(double x0, double y0, double x1, double y1)
{
    return {{F(x0), F(y0)}, {F(x1), F(y0)}, {F(x1), F(y1)}, {F(x0), F(y1)}};
}

} // namespace t1RasterFixture
