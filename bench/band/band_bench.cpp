// A Letter page of the copier (4925 x 6333 pixels, 32 bits a pixel, 19700
// bytes a row): 20,000 glyph-sized marks (24 x 32) and 2,000 sloped
// trapezoids painted directly on the page raster, against the same marks
// recorded on a display list and painted band by band into one band
// buffer of 128 lines.  The banded time includes recording.  A second
// measure goes the whole mark way: 20,000 glyph masks from the mark cache
// (compact items) and 2,000 sloped trapezoids through a clip, each mark
// with its paint, through markThroughClip on the page against recorded
// and played band by band.
//   bench_band [seconds per measure]
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/benchMemory.h"
#include "bench/support/benchTiming.h"
#include "interp/device/displayList.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/markClip.h"
#include "interp/device/markOps.h"
#include "interp/device/rasterDevices.h"

namespace {

// 4925 pixels of 4 bytes make 19700, so a row has no padding and kStride / 4 is both its pixels
// and its words.
constexpr std::int32_t kWidth = 4925, kHeight = 6333, kStride = 19700, kBand = 128;

}  // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::markingStart(std::int64_t(64) << 20))
        return 1;

    // The fixed seed repeats the same marks from run to run. The glyph bits and text lines further
    // down draw from this generator too, so one more draw here changes them as well.
    std::mt19937 rng(20);
    std::vector<Trapezoid> marks;
    for (int i = 0; i < 20000; ++i) {
        // x is at most 4900 and y at most 6300, so x + 24 and y + 32 stay on the page and fit 16
        // bits.
        auto x = std::int16_t(rng() % (kWidth - 24)), y = std::int16_t(rng() % (kHeight - 32));
        // An edge holds its x on the first row, its x on the last row, a 16.16 position and a
        // 16.16 step a row. These edges are upright, so both x values agree and the step is 0.
        marks.push_back(Trapezoid{y, std::int16_t(y + 32), {x, x, x * 65536, 0},
                                  {std::int16_t(x + 24), std::int16_t(x + 24), (x + 24) * 65536, 0}});
    }
    for (int i = 0; i < 2000; ++i) {
        // x runs from 400 to 4124. With the 400 pixels of width and a drift of at most 298 either
        // way, the edges stay between 102 and 4821, inside the page.
        std::int32_t y0 = std::int32_t(rng() % (kHeight - 301)), x = 400 + std::int32_t(rng() % (kWidth - 1200));
        // The slope is 16.16, from -65536 to 65535: one pixel a row to the left up to just under
        // one to the right.
        std::int32_t s = std::int32_t(rng() % 131072) - 65536;
        // The x of the last row is 298 steps from the first, rounded down: a slope of 32768, half
        // a pixel a row, moves it by 149.
        auto last = [&](std::int32_t a) { return std::int16_t(a + ((298 * std::int64_t(s)) >> 16)); };
        marks.push_back(Trapezoid{std::int16_t(y0), std::int16_t(y0 + 300),
                                  {std::int16_t(x), last(x), x * 65536 + s, s},
                                  {std::int16_t(x + 400), last(x + 400), (x + 400) * 65536 + s, s}});
    }

    std::int32_t space[2] = {0, -1};
    MarkColour colour{};
    colour.space = space;
    // The result points at d, at the captured colour and, through planes, at the raster's words.
    // All of them must outlive it, and the raster must not be resized afterwards.
    auto paramsFor = [&](std::vector<std::uint32_t>& raster, PaintDescriptor& d, std::uint32_t** planes) {
        planes[0] = raster.data();
        d.select = markParamsSelect;
        d.planes = planes;
        d.planeCount = 1;
        d.stride = kStride;
        d.log2Depth = 5;
        MarkParams p{};
        p.descriptor = &d;
        p.colour = &colour;
        p.separation = 1;
        p.table = markTableConst;
        devicePaintSolid(&p.paint, 0x11223344u);
        return p;
    };

    // The vector writes zeros to all 31,190,025 words, about 125 MB, before the timing starts, so
    // the first fill doesn't pay for fresh memory.
    std::vector<std::uint32_t> page(std::size_t(kStride / 4) * kHeight);
    std::uint32_t* pagePlanes[1];
    PaintDescriptor pageD{};
    MarkParams direct = paramsFor(page, pageD, pagePlanes);
    double directTime =
        bench::secondsPer(seconds, [&] { FillTrapsConst(marks.data(), std::int32_t(marks.size()), &direct); });

    std::vector<std::uint32_t> band(std::size_t(kStride / 4) * kBand);
    std::uint32_t* bandPlanes[1];
    PaintDescriptor bandD{};
    MarkParams banded = paramsFor(band, bandD, bandPlanes);
    double bandTime = bench::secondsPer(seconds, [&] {
        // A new list for each pass keeps the marks of one pass out of the next, and puts creating
        // and destroying it in the measured time.
        DisplayList* list = displayListCreate(blockStoreHeapProcs(), 0, kWidth, 0, kHeight, kBand, true);
        dlWriteTrapList(list, marks.data(), std::int32_t(marks.size()), 0, 0, 0);
        // Each band goes into the same buffer over the one before, and nothing is cleared or
        // copied out between them, so only list and painting work is timed.
        for (std::int32_t b = 0; b < list->bandCount; ++b)
            dlRenderBand(list, b, &banded, 1);
        displayListDestroy(list);
    });
    std::printf("direct: %.2f ms  banded: %.2f ms  (%.2fx; target within 1.5x)\n", directTime * 1e3,
                bandTime * 1e3, bandTime / directTime);

    // The whole mark way: eight cached glyphs, a clip of two rectangles.
    markCacheCreate(1 << 20, 4096);
    // Sized once and never grown, because the mask items below keep pointers to its elements.
    std::vector<CachedMaskBitmap> glyphs(8);
    for (std::size_t g = 0; g < glyphs.size(); ++g) {
        MarkCacheSlot* e = markCacheEntryCreate(std::int32_t(maskBytes(24, 32)));
        if (!e)
            return 1;
        e->width = 24;
        e->height = 32;
        auto* data = arenaAt<std::uint32_t>(e->data);
        // Word 0 is set apart from the rows: the 32 rows follow from word 1, one word each, with
        // the 24 pixels in the upper bits. The bitmap still points at word 0 and carries
        // kMaskMarkCache.
        data[0] = 0xFFFFFFFFu;
        for (std::int32_t r = 0; r < 32; ++r)
            data[1 + r] = std::uint32_t(rng()) & 0xFFFFFF00u;
        glyphs[g] = CachedMaskBitmap{{24, 32, data, 0, kMaskMarkCache}, e};
    }
    auto* space32 = static_cast<std::int32_t*>(memAlloc(8));
    space32[0] = 0;
    space32[1] = -1;
    MarkColour ink{};
    ink.space = space32;
    std::vector<regionRecord*> chains;
    for (int i = 0; i < 200; ++i) {  // 100 glyphs a record, as a line of text
        regionRecord* r = regionInit(regionAllocOrFail(), nullptr);
        // The last glyph of a line starts at most at 799 + 99 * 40 = 4759, so it ends by 4783, and
        // y + 32 is at most 6324. Each line fits the page.
        std::int32_t y = std::int32_t(rng() % (kHeight - 40)), x = std::int32_t(rng() % 800);
        for (int k = 0; k < 100; ++k) {
            MaskItem m{x + 40 * k, y, &glyphs[rng() % glyphs.size()].bitmap};
            Box16 b;
            maskItemBounds(&b, m);
            // The call's result replaces r, so the pointer stored in chains is the one from the
            // last addition.
            r = regionAddItems(r, kRegionMasks, &m, sizeof m, &b);
        }
        chains.push_back(r);
    }
    regionRecord* traps = regionInit(regionAllocOrFail(), nullptr);
    // The sloped trapezoids start at index 20000 because the upright ones were pushed first. This
    // start must follow the count of that first loop.
    for (std::size_t i = 20000; i < marks.size(); ++i) {
        Box16 b;
        trapBounds(&b, marks[i]);
        traps = regionAddItems(traps, kRegionTraps, &marks[i], sizeof(Trapezoid), &b);
    }
    regionRecord* clip = regionInit(regionAllocOrFail(), nullptr);
    const Trapezoid halves[2] = {
        Trapezoid{0, std::int16_t(kHeight / 2), {300, 300, 300 * 65536, 0}, {4000, 4000, 4000 * 65536, 0}},
        Trapezoid{std::int16_t(kHeight / 2), kHeight, {800, 800, 800 * 65536, 0}, {4600, 4600, 4600 * 65536, 0}}};
    for (const Trapezoid& t : halves) {
        Box16 b;
        trapBounds(&b, t);
        clip = regionAddItems(clip, kRegionTraps, &t, sizeof t, &b);
    }
    const std::int32_t origin[2] = {0, 0};
    // Both measures take their marks from here, so they get the same ones in the same order. Only
    // the trapezoids have the clip; the glyph lines pass null.
    auto pageMarks = [&](auto&& mark) {
        for (regionRecord* r : chains)
            mark(r, nullptr);
        mark(traps, clip);
    };
    double wholeDirect = bench::secondsPer(seconds, [&] {
        pageMarks([&](regionRecord* r, regionRecord* c) {
            // Each mark gets its own copy, so whatever the call does to its colour, ink is
            // unchanged for the next.
            MarkColour k = ink;
            markThroughClip(nullptr, &pageD, origin, r, c, &k);
        });
    });
    double wholeBanded = bench::secondsPer(seconds, [&] {
        DisplayList* list = displayListCreate(blockStoreHeapProcs(), 0, kWidth, 0, kHeight, kBand, true);
        pageMarks([&](regionRecord* r, regionRecord* c) { dlWriteMark(list, r, r->originY, c, &ink); });
        for (std::int32_t b = 0; b < list->bandCount; ++b) {
            DlPlayback how{};
            how.raster = &bandD;
            how.offset[1] = -displayListBand(list, b)->y0;
            how.paint = how.release = 1;
            bandPlayback(list, b, &how);
        }
        displayListDestroy(list);
    });
    std::printf("masks and clipped trapezoids: direct: %.2f ms  banded: %.2f ms  (%.2fx; target within 1.5x)\n",
                wholeDirect * 1e3, wholeBanded * 1e3, wholeBanded / wholeDirect);
    return 0;
}
