// A Letter page of the copier (4925 x 6333 pixels, 32 bits a pixel, 19700
// bytes a row): 20,000 glyph-sized marks (24 x 32) and 2,000 sloped
// trapezoids painted directly on the page raster, against the same marks
// recorded on a display list and painted band by band into one band
// buffer of 128 lines.  The banded time includes recording.
//   bench_band [seconds per measure]
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/benchMemory.h"
#include "bench/support/benchTiming.h"
#include "interp/device/displayList.h"
#include "interp/device/markOps.h"

namespace {

constexpr std::int32_t kWidth = 4925, kHeight = 6333, kStride = 19700, kBand = 128;

}  // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::markingStart(std::int64_t(64) << 20))
        return 1;

    std::mt19937 rng(20);
    std::vector<Trapezoid> marks;
    for (int i = 0; i < 20000; ++i) {
        auto x = std::int16_t(rng() % (kWidth - 24)), y = std::int16_t(rng() % (kHeight - 32));
        marks.push_back(Trapezoid{y, std::int16_t(y + 32), {x, x, x * 65536, 0},
                                  {std::int16_t(x + 24), std::int16_t(x + 24), (x + 24) * 65536, 0}});
    }
    for (int i = 0; i < 2000; ++i) {
        std::int32_t y0 = std::int32_t(rng() % (kHeight - 301)), x = 400 + std::int32_t(rng() % (kWidth - 1200));
        std::int32_t s = std::int32_t(rng() % 131072) - 65536;
        auto last = [&](std::int32_t a) { return std::int16_t(a + ((298 * std::int64_t(s)) >> 16)); };
        marks.push_back(Trapezoid{std::int16_t(y0), std::int16_t(y0 + 300),
                                  {std::int16_t(x), last(x), x * 65536 + s, s},
                                  {std::int16_t(x + 400), last(x + 400), (x + 400) * 65536 + s, s}});
    }

    std::int32_t space[2] = {0, -1};
    MarkColour colour{};
    colour.space = space;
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
        DisplayList* list = displayListCreate(blockStoreHeapProcs(), 0, kWidth, 0, kHeight, kBand, true);
        dlWriteTrapList(list, marks.data(), std::int32_t(marks.size()), 0, 0, 0);
        for (std::int32_t b = 0; b < list->bandCount; ++b)
            dlRenderBand(list, b, &banded, 1);
        displayListDestroy(list);
    });
    std::printf("direct: %.2f ms  banded: %.2f ms  (%.2fx; target within 1.5x)\n", directTime * 1e3,
                bandTime * 1e3, bandTime / directTime);
    return 0;
}
