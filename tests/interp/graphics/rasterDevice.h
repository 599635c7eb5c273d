// A test device for painting tests: its mark slot rasterises every region
// it gets (trapezoids and run tables, at their origins) through the clip
// region it is given, into a window of W x H one-byte pixels.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/region.h"
#include "graphicsFixture.h"
#include "interp/device/markClip.h"
#include "interp/device/polygon.h"
#include "interp/graphics/gstate.h"

namespace rasterdevice {

constexpr int W = 200, H = 200;

struct Raster {
    std::vector<std::uint8_t> px = std::vector<std::uint8_t>(W * H, 0);
    int marks = 0;
    int clippedMarks = 0;

    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < W && y < H && px[std::size_t(y * W + x)] != 0; }
};

inline Raster*& current()
{
    static Raster* raster = nullptr;
    return raster;
}

inline void rowsOf(const regionRecord* chain, std::vector<std::uint8_t>& out)
{
    for (const regionRecord* r = chain; r; r = r->next) {
        if (r->kind == kRegionTraps) {
            for (int i = 0; i < r->count; ++i) {
                const Trapezoid& t = regionItems<Trapezoid>(r)[i];
                int n = t.y1 - t.y0;
                for (int k = 0; k < n; ++k) {
                    int y = t.y0 + k + r->originY;
                    int xl = trapEdgeXAt(t.left, k, n) + r->originX, xr = trapEdgeXAt(t.right, k, n) + r->originX;
                    for (int x = std::max(xl, 0); x < std::min(xr, W); ++x)
                        if (y >= 0 && y < H)
                            out[std::size_t(y * W + x)] = 1;
                }
            }
        } else if (r->kind == kRegionRuns) {
            for (int i = 0; i < r->count; ++i) {
                const RunTable& t = regionItems<RunTable>(r)[i];
                for (int y = t.box.y0; y < t.box.y1; ++y) {
                    const std::int16_t* row = runRowAt(&t, y);
                    int yy = y + r->originY;
                    for (int j = 0; j < row[0]; ++j)
                        for (int x = row[1 + 2 * j] + r->originX; x < row[2 + 2 * j] + r->originX; ++x)
                            if (x >= 0 && x < W && yy >= 0 && yy < H)
                                out[std::size_t(yy * W + x)] = 1;
                }
            }
        } else {
            ADD_FAILURE() << "region kind " << r->kind;
        }
    }
}

inline int mark(Device*, regionRecord* region, regionRecord* clip, MarkColour*)
{
    Raster* raster = current();
    raster->marks += 1;
    std::vector<std::uint8_t> m(W * H, 0), c(W * H, 1);
    rowsOf(region, m);
    if (clip) {
        raster->clippedMarks += 1;
        std::fill(c.begin(), c.end(), 0);
        rowsOf(clip, c);
    }
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i] && c[i])
            raster->px[i] = 1;
    return 1;
}

// The bounds the device reports (a test may widen them; reset() puts the
// window back).
inline DeviceBounds& deviceBox()
{
    static DeviceBounds box{0, W, 0, H};
    return box;
}

inline void bounds(Device*, DeviceBounds* out) { *out = deviceBox(); }

inline void reset() { deviceBox() = DeviceBounds{0, W, 0, H}; }

// Installs a device with these procedures (mark and bounds filled in) as
// the current one.
inline Device* install(DeviceProcs* procs)
{
    procs->mark = mark;
    procs->getBounds = bounds;
    procs->getPageBounds = bounds;
    auto* d = static_cast<Device*>(memAlloc(sizeof(Device)));
    std::memset(d, 0, sizeof *d);
    d->procs = procs;
    d->useCount = 1000;
    gstate->device = arenaOff(d);
    return d;
}

} // namespace rasterdevice

// A graphics test painting on the raster device, with an identity matrix
// and the whole window as the clip.
class RasterDeviceTest : public GraphicsTest {
protected:
    DeviceProcs procs{};
    rasterdevice::Raster r;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The region pools and the polygon converter belong to the
        // previous test's interpreter memory.
        regionModuleReset();
        polyModuleReset();
        markingModuleInit();
        rasterdevice::install(&procs);
        rasterdevice::current() = &r;
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath"), ok(""));
    }

    void TearDown() override
    {
        rasterdevice::current() = nullptr;
        rasterdevice::reset();
        GraphicsTest::TearDown();
    }

    void clear() { r = rasterdevice::Raster{}; }
};
