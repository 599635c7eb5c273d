// TrueType font data as a Type 42 font brings it: the input is the sfnt
// (table directory and tables).  The core opens it and loads its first
// glyphs unhinted and hinted at a plain scale and under a skewed, rotated
// matrix (hinting runs the font program, the pre-program and the glyphs'
// and composites' instructions), measures each outline's bitmap and turns
// it into a path.  Every call must end with one of its result codes, never
// read outside the font or hang, and every block it fetched must be
// released when the call returns; a path's contours begin with a move.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "tests/interp/scalers/ttHarness.h"

namespace {

struct PathCheck {
    bool open = false;
};

void begin(void*) {}
void moveto(TtVector, void* p) { static_cast<PathCheck*>(p)->open = true; }
void lineto(TtVector, void* p) { fuzz::check(static_cast<PathCheck*>(p)->open, "line before a move"); }
void curveto(TtVector, TtVector, TtVector, TtVector, void* p)
{
    fuzz::check(static_cast<PathCheck*>(p)->open, "curve before a move");
}
void close(void* p) { static_cast<PathCheck*>(p)->open = false; }

void released(const TtHarness& h, const char* call)
{
    fuzz::check(h.outstanding == 0, std::string(call) + " left blocks fetched");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16) return 0;
    TtHarness h;
    // Fonts may ask for areas of up to 2 GB; the fuzzer does not give them.
    h.areaLimit = 64u << 20;
    const std::uint32_t opened = h.open(std::vector<std::uint8_t>(data, data + size));
    released(h, "open");
    if (opened) return 0;
    const std::int32_t plain[9] = {12 << 16, 0, 0, 0, 12 << 16, 0, 0, 0, 0x40000000};
    const std::int32_t skewed[9] = {20 << 16, 7 << 16, 0, -(5 << 16), 18 << 16, 0, 0, 0, 0x40000000};
    const TtOutlineSink sink{begin, moveto, lineto, curveto, close};
    for (const std::int32_t* m : {plain, skewed}) {
        const std::uint32_t set = h.transform(m);
        released(h, "transform");
        if (set) continue;
        for (std::uint16_t g = 0; g < 8; ++g) {
            for (bool hinted : {false, true}) {
                const std::uint32_t r = h.outline(g, hinted);
                released(h, "outline");
                if (r) continue;
                ttBitmapBounds(&h.request, &h.answer);
                released(h, "bitmap bounds");
                PathCheck path;
                ttOutlineToPath(h.answer, sink, &path);
                ttGlyphMetrics(&h.request, &h.answer);
                released(h, "metrics");
            }
        }
    }
    return 0;
}
