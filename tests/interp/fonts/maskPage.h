// The booted interpreter painting on the graphics tests' raster device
// (W x H one-byte pixels), whose mark slot also draws glyph masks, with
// glyph cache devices from the mask device: what shows, fills and cached
// glyphs leave on the page, pixel for pixel.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/device/rasterDevices.h"
#include "interp/device/rasterWords.h"
#include "interp/device/runStream.h"
#include "interp/fonts/glyphCache.h"
#include "interp/graphics/rasterDevice.h"

namespace maskpage {

using rasterdevice::H;
using rasterdevice::W;
using Pixels = std::vector<std::uint8_t>;

// The glyph masks of a region record into the pixels, mask row k on
// device row y + k.
inline void masksInto(const regionRecord* r, Pixels& out)
{
    for (int i = 0; i < r->count; ++i) {
        const MaskItem& m = regionItems<MaskItem>(r)[i];
        MaskRowReader rows;
        if (!rows.begin(m.mask, 0))
            continue;
        for (int k = 0; k < m.mask->height; ++k) {
            const std::uint32_t* row = rows.next();
            ASSERT_NE(row, nullptr);
            for (int c = 0; c < m.mask->width; ++c) {
                if (!((rasterLoad(row + c / 32) >> (31 - c % 32)) & 1))
                    continue;
                int x = m.x + r->originX + c, y = m.y + r->originY + k;
                if (x >= 0 && x < W && y >= 0 && y < H)
                    out[std::size_t(y * W + x)] = 1;
            }
        }
    }
}

// The raster device's mark, with glyph masks too.
inline int pageMark(Device*, regionRecord* region, regionRecord* clip, MarkColour*)
{
    rasterdevice::Raster* raster = rasterdevice::current();
    raster->marks += 1;
    Pixels m(W * H, 0), c(W * H, 1);
    for (regionRecord* r = region; r; r = r->next) {
        if (r->kind == kRegionMasks) {
            masksInto(r, m);
            continue;
        }
        regionRecord* next = r->next;
        r->next = nullptr;
        rasterdevice::rowsOf(r, m);
        r->next = next;
    }
    if (clip) {
        std::fill(c.begin(), c.end(), 0);
        rasterdevice::rowsOf(clip, c);
    }
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i] && c[i])
            raster->px[i] = 1;
    return 1;
}

// The sizes of the glyph cache devices asked for, in order.
struct Request {
    int width, height;
    bool operator==(const Request&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Request& r) { return os << r.width << "x" << r.height; }
inline std::vector<Request>& requests()
{
    static std::vector<Request> r;
    return r;
}

inline Device* glyphCacheDevice(Device*, void* request)
{
    auto* description = static_cast<CacheDeviceDescription*>(request);
    requests().push_back(Request{description->width, description->height});
    return maskDeviceCreate(description, 0x100);
}

// The inked pixels' box (inclusive) and count.
struct Ink {
    int x0 = W, y0 = H, x1 = -1, y1 = -1;
    int count = 0;
};

inline Ink inkOf(const Pixels& p)
{
    Ink k;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (p[std::size_t(y * W + x)]) {
                k.x0 = std::min(k.x0, x), k.x1 = std::max(k.x1, x);
                k.y0 = std::min(k.y0, y), k.y1 = std::max(k.y1, y);
                k.count += 1;
            }
    return k;
}

// Empty when the pixels agree; else how many differ and the first places.
inline std::string differences(const Pixels& a, const Pixels& b)
{
    int n = 0;
    std::string where;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (a[std::size_t(y * W + x)] != b[std::size_t(y * W + x)] && ++n <= 4)
                where += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
    return n ? std::to_string(n) + " pixels differ:" + where : "";
}

} // namespace maskpage

class MaskPageTest : public BootedTest {
protected:
    void SetUp() override
    {
        BootedTest::SetUp();
        defaultScreenInit();
        ASSERT_EQ(maskDeviceProcsInit(), 1);
        markCacheReset();
        markCacheResize(1 << 20, 400);
        glyphCachePurgeAll();
        maskpage::requests().clear();
        rasterdevice::install(&procs);
        procs.mark = maskpage::pageMark;
        procs.makeGlyphCacheDevice = maskpage::glyphCacheDevice;
        rasterdevice::current() = &raster;
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath"), ok(""));
    }

    void TearDown() override
    {
        glyphCachePurgeAll();
        rasterdevice::current() = nullptr;
        rasterdevice::reset();
        BootedTest::TearDown();
    }

    // What the program paints on a clean page (it leaves nothing on the
    // operand stack).
    maskpage::Pixels paint(const std::string& program)
    {
        raster = rasterdevice::Raster{};
        EXPECT_EQ(run(program.c_str()), ok("")) << program;
        return raster.px;
    }

    // Glyph cache devices made (true) or declined (false) from now on.
    void cacheDevices(bool made)
    {
        procs.makeGlyphCacheDevice = made ? maskpage::glyphCacheDevice : nullptr;
    }

    DeviceProcs procs{};
    rasterdevice::Raster raster;
};
