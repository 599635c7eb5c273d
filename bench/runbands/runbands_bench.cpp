// A band of 128 lines of the copier's width (4925 pixels, 8 bits) kept as
// run rows: 4,000 glyph-sized marks (24 x 32, cut to the band) painted
// left to right along the band, as a line of text arrives, and the same
// marks in random order.  Each measure starts from fresh rows.
//   bench_runbands [seconds per measure]
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/benchTiming.h"
#include "interp/device/renderRunBands.h"

namespace {

constexpr std::uint32_t kWidth = 4925, kRows = 128;

struct Mark {
    std::uint32_t x, y, value;
};

struct Band {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t(8) << 20);
    RunStore* store = nullptr;
    std::vector<RunRow> rows = std::vector<RunRow>(kRows);

    void fresh()
    {
        store = reinterpret_cast<RunStore*>(buffer.data());
        runStoreInit(store, std::uint32_t(buffer.size()), kWidth, 1, 3);
        for (RunRow& r : rows)
            runRowInit(store, &r, 255);
    }

    void paint(const std::vector<Mark>& marks)
    {
        for (const Mark& m : marks)
            for (std::uint32_t y = m.y; y < std::min(m.y + 32, kRows); ++y)
                runRowPaint(store, &rows[y], m.x, 24, m.value);
    }
};

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    std::mt19937 rng(30);
    std::vector<Mark> marks;
    for (int i = 0; i < 4000; ++i)
        marks.push_back(Mark{std::uint32_t(rng() % (kWidth - 24)), std::uint32_t(rng() % kRows), rng() % 2 ? 0u : 128u});
    std::vector<Mark> ordered = marks;
    std::sort(ordered.begin(), ordered.end(), [](const Mark& a, const Mark& b) { return a.x < b.x; });
    Band band;
    double leftToRight = bench::secondsPer(seconds, [&] {
        band.fresh();
        band.paint(ordered);
    });
    double random = bench::secondsPer(seconds, [&] {
        band.fresh();
        band.paint(marks);
    });
    std::printf("run rows, 4000 marks left to right: %.3f ms\n", leftToRight * 1e3);
    std::printf("run rows, 4000 marks in random order: %.3f ms\n", random * 1e3);
    return 0;
}
