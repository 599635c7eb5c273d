// Fills on a Letter page raster of the copier (4925 x 6333 pixels, 32 bits
// a pixel, 19700 bytes a row): the whole-page rectangle against a plain
// memory fill of the same words, sloped trapezoids, glyph masks and run
// tables, each as a rate.
//   bench_device [seconds per measure]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/device/markClip.h"
#include "interp/device/markOps.h"
#include "interp/device/rasterWords.h"
#include "bench/support/benchMemory.h"
#include "bench/support/benchTiming.h"
#include "platform/kernel.h"

namespace {

using bench::secondsPer;
constexpr std::int32_t kWidth = 4925, kHeight = 6333, kStride = 19700;


// A rectangle as a trapezoid with two upright edges: first and last x agree and the step is 0. x1
// and y1 lie just past the rectangle, as the whole page is given as 0 to kWidth and 0 to kHeight.
// Coordinates must fit 16 bits; 4925 becomes 322,764,800 in 16.16, well within 32 bits.
Trapezoid rect(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1)
{
    Trapezoid t{};
    t.y0 = std::int16_t(y0);
    t.y1 = std::int16_t(y1);
    t.left = TrapEdge{std::int16_t(x0), std::int16_t(x0), x0 * 65536, 0};
    t.right = TrapEdge{std::int16_t(x1), std::int16_t(x1), x1 * 65536, 0};
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // atof answers 0 for text that isn't a number, so such an argument gets the default too.
    if (seconds <= 0)
        seconds = 1.0;
    if (!bench::markingStart(std::int64_t(64) << 20))
        return 1;

    std::vector<std::uint32_t> raster(std::size_t(kStride / 4) * kHeight);
    // Points into the vector, which therefore must keep its size for the rest of the run.
    std::uint32_t* planes[1] = {raster.data()};
    PaintDescriptor d{};
    d.select = markParamsSelect;
    d.planes = planes;
    d.planeCount = 1;
    d.stride = kStride;
    d.log2Depth = 5;
    std::int32_t space[2] = {0, -1};
    MarkColour colour{};
    colour.space = space;
    MarkParams params{};
    params.descriptor = &d;
    params.colour = &colour;
    params.separation = 1;
    devicePaintSolid(&params.paint, 0x11223344u);

    // The whole page: one rectangle against a plain fill of the same words.
    Trapezoid page = rect(0, kWidth, 0, kHeight);
    // The plain fill bypasses the device code, so the word is put into raster order here for both
    // fills to store the same words.
    const std::uint32_t word = rasterOrder(0x11223344u);
    double plain = secondsPer(seconds, [&] { std::fill(raster.begin(), raster.end(), word); });
    double fill = secondsPer(seconds, [&] { FillTrapsConst(&page, 1, &params); });
    std::printf("whole-page rectangle: %.2f ms (plain memory fill %.2f ms): %.2fx\n", fill * 1e3, plain * 1e3,
                fill / plain);

    // 10,000 sloped trapezoids, 60 rows high and about 200 pixels wide.
    std::mt19937 rng(1);
    std::vector<Trapezoid> traps;
    for (int i = 0; i < 10000; ++i) {
        // x runs from 100 to 4524 and an edge drifts at most 58 pixels, so the edges stay between
        // 42 and 4781. The last row is at most 6330.
        std::int32_t y0 = std::int32_t(rng() % (kHeight - 61)), x = 100 + std::int32_t(rng() % (kWidth - 500));
        Trapezoid t{};
        t.y0 = std::int16_t(y0);
        t.y1 = std::int16_t(y0 + 60);
        std::int32_t s = std::int32_t(rng() % 131072) - 65536;
        // The last x is 58 steps of the slope from the first: at 32768, half a pixel a row, that
        // is 29 pixels. The 16.16 position already includes one step.
        t.left = TrapEdge{std::int16_t(x), std::int16_t(x + ((58 * std::int64_t(s)) >> 16)), x * 65536 + s, s};
        t.right = TrapEdge{std::int16_t(x + 200), std::int16_t(x + 200 + ((58 * std::int64_t(s)) >> 16)),
                           (x + 200) * 65536 + s, s};
        traps.push_back(t);
    }
    double trapTime = secondsPer(seconds, [&] { FillTrapsConst(traps.data(), 10000, &params); });
    std::printf("sloped trapezoids: %.0f a second\n", 10000 / trapTime);

    // 100,000 glyph masks of 24 x 32 pixels, expanded to 32 bits a pixel.
    std::vector<std::uint32_t> glyph(32);
    // One word holds a row. The low 8 bits are cleared before the reordering, since only the upper
    // 24 are pixels of the mask.
    for (auto& w : glyph)
        w = rasterOrder(std::uint32_t(rng()) & 0xFFFFFF00u);
    // All 100,000 items point at this one bitmap, so the rate is for painting a mask already at
    // hand, not for fetching many different ones.
    MaskBitmap bitmap{24, 32, glyph.data(), 0, 0};
    std::vector<MaskItem> masks;
    for (int i = 0; i < 100000; ++i)
        masks.push_back(MaskItem{std::int32_t(rng() % (kWidth - 24)), std::int32_t(rng() % (kHeight - 32)), &bitmap});
    double maskTime = secondsPer(seconds, [&] { FillMasksConst(masks.data(), 100000, &params, nullptr); });
    std::printf("glyph masks: %.0f a second\n", 100000 / maskTime);

    // Run tables: 1,000 tables of 200 rows with 12 runs a row.
    std::vector<std::int16_t> rows;
    // A row is its run count and then a start and end for each run, 25 values, so the table has
    // 5000 and its length fits 16 bits. Row 60 has its second run from 310 to 510. The differing
    // remainders vary the run lengths from row to row, yet neighbouring runs never touch.
    for (int r = 0; r < 200; ++r) {
        rows.push_back(12);
        for (int i = 0; i < 12; ++i) {
            rows.push_back(std::int16_t(i * 300 + r % 50));
            rows.push_back(std::int16_t(i * 300 + 150 + r % 70));
        }
    }
    std::vector<RunTable> tables;
    for (int i = 0; i < 1000; ++i) {
        std::int16_t y0 = std::int16_t(rng() % (kHeight - 200));
        // The tables share the one array of rows and differ only in y0, so rows must not grow once
        // they exist. No run ends past 3519, inside the box's 3600.
        tables.push_back(RunTable{Box16{0, 3600, y0, std::int16_t(y0 + 200)}, std::int16_t(rows.size()),
                                  rows.data(), nullptr});
    }
    // One call a table, so the cost of starting a call is spread over 200 rows.
    double runTime = secondsPer(seconds, [&] {
        for (const RunTable& t : tables)
            fillRunsConst(&t, &params);
    });
    std::printf("run tables: %.0f rows a second\n", 1000 * 200 / runTime);
    return 0;
}
