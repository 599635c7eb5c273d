// The booted interpreter with a recording page device and a scripted
// FontType (77): each glyph it produces is a solid mask, its size and
// metrics set by the test per character code, its calls counted.  Fonts of
// that type show through the whole show road (glyph cache, loops, marks).
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/show.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"

namespace showfixture {

struct Placed {
    std::int32_t x, y, w, h;
    bool operator==(const Placed&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Placed& p)
{
    return os << "(" << p.x << "," << p.y << " " << p.w << "x" << p.h << ")";
}

struct GlyphSpec {
    float advanceX = 10, advanceY = 0;
    float offsetX = 0, offsetY = -8; // origin to the mask's corner
    std::uint16_t width = 6, height = 8;
    bool cacheable = true;
};

struct Script {
    std::map<std::int32_t, GlyphSpec> glyphs; // by character code
    std::vector<std::int32_t> produced;       // codes, in order
    std::vector<Placed> placed;
    int marks = 0;
    // Cached masks whose mark-cache entry (what a display list keeps in
    // place of the bits) is missing or another glyph's.
    int strayEntries = 0;
};

inline Script& script()
{
    static Script s;
    return s;
}

inline Fixed toFixed(float v) { return Fixed(v * 65536.0f); }

// The scripted glyph procedure: a solid mask and the metrics of its code.
inline void produce(void* record)
{
    auto* g = static_cast<ShowGlyph*>(record);
    ShowContext* c = showContextCurrent();
    script().produced.push_back(g->code);
    GlyphSpec spec = script().glyphs.count(g->code) ? script().glyphs[g->code] : GlyphSpec{};
    // Advances follow the instance's scale; masks keep their size.
    float scale = g->instance ? g->instance->key.matrix.a : 1.0f;
    for (GlyphMetrics& m : c->metrics)
        m = GlyphMetrics{toFixed(spec.advanceX * scale), toFixed(spec.advanceY * scale), toFixed(spec.offsetX),
                         toFixed(spec.offsetY)};
    spec.advanceX *= scale;
    if (gstate->flags & kGsPathAccumulate) {
        // charpath: the glyph's box as an outline at the show position.
        float x = (c->mode & kShowFloat) ? c->curX : float(c->originX) + float(c->offX) / 65536.0f;
        float y = (c->mode & kShowFloat) ? c->curY : float(c->originY) + float(c->offY) / 65536.0f;
        pathMoveToDevice(x + spec.offsetX, y + spec.offsetY, &gstate->path);
        pathLineToDevice(x + spec.offsetX + spec.width, y + spec.offsetY, &gstate->path);
        pathLineToDevice(x + spec.offsetX + spec.width, y + spec.offsetY + spec.height, &gstate->path);
        pathClose(&gstate->path);
        return;
    }
    std::uint32_t words = (spec.width + 31u) / 32u;
    std::int32_t bytes = std::int32_t(4 + 4 * words * spec.height);
    MarkCacheSlot* mark = markCacheEntryCreate(bytes);
    ASSERT_TRUE(mark && mark->data);
    auto* data = arenaAt<std::uint32_t>(mark->data);
    data[0] = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < words * spec.height; ++i)
        data[1 + i] = 0xFFFFFFFFu;
    mark->width = spec.width;
    mark->height = spec.height;
    c->pendingMark = mark;
    c->pendingCacheable = spec.cacheable;
}

inline int recordMark(Device*, regionRecord* region, regionRecord*, MarkColour*)
{
    script().marks += 1;
    for (regionRecord* r = region; r; r = r->next) {
        if (r->kind != kRegionMasks)
            continue;
        for (int i = 0; i < r->count; ++i) {
            const MaskItem& m = regionItems<MaskItem>(r)[i];
            if (m.mask->kind & kMaskMarkCache) {
                const MarkCacheSlot* e = maskBitmapEntry(m.mask);
                if (!e || e->width != m.mask->width || e->height != m.mask->height ||
                    arenaAt<const std::uint32_t>(e->data) != m.mask->data)
                    script().strayEntries += 1;
            }
            script().placed.push_back(
                Placed{m.x + r->originX, m.y + r->originY, m.mask->width, m.mask->height});
        }
    }
    return 1;
}

inline void bounds(Device*, DeviceBounds* out) { *out = DeviceBounds{-200000, 200000, -200000, 200000}; }

} // namespace showfixture

class ShowTest : public BootedTest {
protected:
    void SetUp() override
    {
        BootedTest::SetUp();
        showfixture::script() = showfixture::Script{};
        markCacheReset();
        markCacheResize(1 << 20, 400);
        glyphCachePurgeAll();
        handler = fontTypeRegister(77);
        handler->definefontCheck = [](FontTypeHandler*, const PSObject&) {};
        handler->glyphProcedure = showfixture::produce;
        procs = DeviceProcs{};
        procs.mark = showfixture::recordMark;
        procs.getBounds = procs.getPageBounds = showfixture::bounds;
        device = static_cast<Device*>(memAlloc(sizeof(Device)));
        std::memset(device, 0, sizeof *device);
        device->procs = &procs;
        device->useCount = 1000;
        gstate->device = arenaOff(device);
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath "
                      "/F << /FontType 77 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 10 10] "
                      "/Encoding StandardEncoding >> definefont setfont"),
                  ok(""));
    }

    void TearDown() override
    {
        glyphCachePurgeAll();
        BootedTest::TearDown();
    }

    showfixture::Script& s() { return showfixture::script(); }
    void forget()
    {
        s().produced.clear();
        s().placed.clear();
        s().marks = 0;
    }

    FontTypeHandler* handler = nullptr;
    DeviceProcs procs{};
    Device* device = nullptr;
};
