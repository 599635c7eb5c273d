// Trapezoids recorded on a display list and painted band by band come out
// byte for byte as the same trapezoids painted on the whole page, also when
// the list lives mostly on disk.
#include <algorithm>
#include <cstring>
#include <vector>

#include "deviceFixture.h"
#include "interp/memory/heap.h"
#include "interp/device/blockStore.h"
#include "interp/device/displayList.h"

namespace bandRenderTest {
namespace {

// Checks that a page cut into bands comes out as the same bytes as the page painted in one go.
// Both page tests generate items from a fixed seed, paint them straight into a frame raster, write
// them to a display list, render each band into its own raster and compare the joined bytes with
// the frame's. The list gets its blocks from tinyProcs, which find their budget and slots through
// the shared pointer disk, so disk has to be set before the list is created and stay set until it
// is destroyed. The last test needs no list: it cuts single trapezoids with dlTrapRows and
// compares pixel sets.
class BandRenderTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        blockStoreModuleReset();
    }
};

// A tiny memory with a disk of its own: at most `budget` blocks in memory.
struct TinyDisk {
    // out counts blocks handed out and not yet freed: the first procedure raises it, the second
    // lowers it.
    std::int32_t budget = 4, out = 0;
    // Indexed by spill id; an id that was never written leaves an empty slot or lies past the end.
    std::vector<std::vector<std::uint8_t>> slots;
};
// The procedures are captureless lambdas and get no TinyDisk argument, so they reach the current
// one here.
TinyDisk* disk = nullptr;

const BlockStoreProcs tinyProcs = {
    [](BlockStore* s) -> StoreBlock* {
        // Spilling calls back into this table: blocks are written out, then freed, which lowers
        // out and ends the loop. When nothing can be spilled the result is null, before out is
        // raised, so the count stays right.
        while (disk->out >= disk->budget)
            if (!blockStoreSpillLargest(s))
                return nullptr;
        ++disk->out;
        return static_cast<StoreBlock*>(memAlloc(kStoreBlockBytes));
    },
    [](BlockStore*, StoreBlock* b, std::int32_t) {
        --disk->out;
        memFree(b);
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](BlockStore*, std::int32_t id, StoreBlock* b) {
        // The first four bytes are not part of a slot, so the read leaves them as they are in
        // memory.
        std::memcpy(reinterpret_cast<std::uint8_t*>(b) + 4, disk->slots.at(std::size_t(id)).data(), 1020);
    },
    [](BlockStore*, std::int32_t id, StoreBlock* b) {
        // Ids can skip ahead of the slots: id 7 with three slots grows the vector to eight.
        if (disk->slots.size() <= std::size_t(id))
            disk->slots.resize(std::size_t(id) + 1);
        auto* p = reinterpret_cast<std::uint8_t*>(b) + 4;
        disk->slots[std::size_t(id)].assign(p, p + 1020);
    },
    [](BlockStore* s) {
        // Only the fresh state -1 becomes a file; a store that has already settled on another
        // value keeps it.
        if (s->spillFile == -1)
            s->spillFile = 0;
        return 1;
    },
};

// Constant paint of the given word through the raster's descriptor.
MarkParams constParams(TestRaster& r, TestColour& colour, std::uint32_t word, std::int32_t ox, std::int32_t oy)
{
    MarkParams p{};
    // Only addresses are kept, so the raster and the colour must outlive the returned parameters.
    p.descriptor = &r.d;
    p.colour = &colour.c;
    p.separation = 1;
    devicePaintSolid(&p.paint, word);
    p.table = markTableConst;
    p.originX = ox;
    p.originY = oy;
    return p;
}

std::vector<std::uint8_t> rasterBytes(const TestRaster& r)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(r.words[0].data());
    return std::vector<std::uint8_t>(b, b + r.words[0].size() * 4);
}

// Every band of the list painted into a raster of its own, the rasters'
// bytes one after the other.
std::vector<std::uint8_t> bandsPainted(DisplayList* list, std::int32_t width, std::int32_t depth,
                                       const MarkParams& params)
{
    std::vector<std::uint8_t> out;
    for (std::int32_t band = 0; band < list->bandCount; ++band) {
        // Same width and depth as the frame, so rows have equal length and the bands can simply be
        // joined. The last band may be shorter: 200 rows in bands of 32 leave 8 rows for the
        // seventh.
        TestRaster r(width, displayListBand(list, band)->y1 - displayListBand(list, band)->y0, depth);
        // Only the descriptor changes per band; the origin stays the page's.
        MarkParams bp = params;
        bp.descriptor = &r.d;
        dlRenderBand(list, band, &bp, 1);
        std::vector<std::uint8_t> bytes = rasterBytes(r);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<Trapezoid> pageTraps(std::int32_t width, std::int32_t height, std::int32_t ox, std::int32_t oy)
{
    std::mt19937 rng(28);
    std::vector<Trapezoid> out;
    for (int i = 0; i < 600; ++i) {
        std::int32_t h = 1 + std::int32_t(rng() % 60);
        // Chosen in page rows, then moved to record coordinates: with oy 6, page row 0 is record
        // row -6.
        std::int32_t y0 = std::int32_t(rng() % std::uint32_t(height - h)) - oy;
        auto edge = [&](std::int32_t a, std::int32_t b) {
            TrapEdge e{std::int16_t(a), std::int16_t(b), 0, 0};
            // Vertical edges and single rows keep slope 0, which also avoids dividing by h - 1 =
            // 0.
            if (a != b && h > 1) {
                e.slope = std::int32_t((std::int64_t(b - a) << 16) / (h - 1));
                // x is 16.16 fixed point and already one slope past the first row: from 10 to 20
                // over 11 rows the slope is 1.0 and x is 11.0 plus less than half a pixel.
                e.x = (a << 16) + e.slope + std::int32_t(rng() % 0x8000);
            }
            return e;
        };
        std::int32_t l0 = std::int32_t(rng() % std::uint32_t(width / 2)) - ox;
        std::int32_t l1 = rng() % 3 ? l0 : l0 + std::int32_t(rng() % 40) - 20;
        std::int32_t r0 = l0 + 1 + std::int32_t(rng() % std::uint32_t(width / 3));
        std::int32_t r1 = rng() % 2 ? r0 : r0 + std::int32_t(rng() % 30) - 10;
        // A slanted edge may leave the page: -ox is page column 0, and the right end is kept at
        // least one past the left.
        l1 = std::max(l1, -ox);
        r1 = std::min(std::max(r1, l1 + 1), width - ox - 1);
        out.push_back(Trapezoid{std::int16_t(y0), std::int16_t(y0 + h), edge(l0, l1), edge(r0, r1)});
    }
    return out;
}

TEST_F(BandRenderTest, BandsMatchTheFrameByteForByte)
{
    const std::int32_t width = 300, height = 200, bandHeight = 32, ox = 4, oy = 6;
    for (std::int32_t depth : {1, 8, 32}) {
        for (bool spilled : {false, true}) {
            // For 200 rows in bands of 32 that is 7 + 2 = 9 blocks.
            TinyDisk tiny;
            // Spilled: room for each band's open block and two more.
            tiny.budget = spilled ? (height + bandHeight - 1) / bandHeight + 2 : 100000;
            disk = &tiny;
            std::vector<Trapezoid> traps = pageTraps(width, height, ox, oy);
            TestRaster frame(width, height, depth);
            TestColour colour(0);
            MarkParams fp = constParams(frame, colour, 0x5A5A5A5Au, ox, oy);
            FillTrapsConst(traps.data(), std::int32_t(traps.size()), &fp);

            DisplayList* list = displayListCreate(&tinyProcs, 0, width, 0, height, bandHeight, true);
            ASSERT_NE(list, nullptr);
            ASSERT_TRUE(dlWriteTrapList(list, traps.data(), std::int32_t(traps.size()), ox, oy, oy));
            if (spilled) {
                // Without this, a budget that never forced a spill would just repeat the in-memory
                // case.
                EXPECT_FALSE(tiny.slots.empty());
            }
            std::vector<std::uint8_t> whole = rasterBytes(frame);
            EXPECT_TRUE(bandsPainted(list, width, depth, fp) == whole) << depth << " bits, spilled " << spilled;
            // Two blank pages would match too, so the frame must hold some paint.
            EXPECT_NE(std::count(whole.begin(), whole.end(), 0), std::int64_t(whole.size()));
            // Checked before the list is destroyed: rendering itself must have given every block
            // back.
            EXPECT_EQ(tiny.out, 0);
            displayListDestroy(list);
            disk = nullptr;
        }
    }
}

// Run tables in record coordinates: rows of random sorted runs, one row of
// 300 runs (too long for one block), some rows above the page.
struct RunTables {
    // Each row is a run count followed by that many start and end pairs.
    std::vector<std::vector<std::int16_t>> data;
    std::vector<RunTable> tables;
};

RunTables pageRuns(std::int32_t width, std::int32_t height, std::int32_t ox, std::int32_t oy)
{
    std::mt19937 rng(128);
    RunTables out;
    for (int i = 0; i < 40; ++i) {
        std::int32_t rows = i == 1 ? 5 : 1 + std::int32_t(rng() % 50);
        std::int32_t y0 = (i == 0 ? -3 : std::int32_t(rng() % std::uint32_t(height - rows))) - oy;
        std::vector<std::int16_t> d;
        for (std::int32_t r = 0; r < rows; ++r) {
            // The long row takes 1 + 2 * 300 = 601 words.
            std::int32_t k = i == 1 && r == 2 ? 300 : std::int32_t(rng() % 12);
            d.push_back(std::int16_t(k));
            std::int32_t x = -ox + std::int32_t(rng() % 4);
            for (std::int32_t j = 0; j < k; ++j) {
                std::int32_t start = x + std::int32_t(rng() % 3);
                // One-pixel runs advance x by at most 4, so 300 of them need no more than 1200 of
                // the 1400 columns.
                std::int32_t end = start + 1 + std::int32_t(rng() % (k > 100 ? 1 : 40));
                end = std::min(end, width - ox);
                if (start >= end)
                    start = end - 1;
                d.push_back(std::int16_t(start));
                d.push_back(std::int16_t(end));
                // Leaves a gap of at least one pixel, so the runs of a row stay sorted and never
                // touch.
                x = end + 1;
                if (x >= width - ox - 2) {
                    // The row ended early, so its count, pushed before the runs, is corrected.
                    // After three runs (j = 2) it lies 7 words from the end.
                    d[d.size() - 2 * (j + 1) - 1] = std::int16_t(j + 1);
                    break;
                }
            }
        }
        out.data.push_back(std::move(d));
        RunTable t{};
        t.box = Box16{std::int16_t(-ox), std::int16_t(width - ox), std::int16_t(y0), std::int16_t(y0 + rows)};
        t.length = std::int16_t(out.data.back().size());
        out.tables.push_back(t);
    }
    // The tables point into the rows' own buffers. Moving the struct keeps those valid; a copy's
    // tables would still point into the source.
    for (std::size_t i = 0; i < out.tables.size(); ++i)
        out.tables[i].data = out.data[i].data();
    return out;
}

TEST_F(BandRenderTest, RunTablesMatchTheFrameAcrossBandsAndBlocks)
{
    const std::int32_t width = 1400, height = 160, bandHeight = 16, ox = 3, oy = 5;
    for (bool spilled : {false, true}) {
        TinyDisk tiny;
        tiny.budget = spilled ? height / bandHeight + 2 : 100000;
        disk = &tiny;
        RunTables runs = pageRuns(width, height, ox, oy);
        TestRaster frame(width, height, 8);
        TestColour colour(0);
        MarkParams fp = constParams(frame, colour, 0xC3C3C3C3u, ox, oy);
        // Taken by value, because the loop below advances it while the list must still get the
        // rows above the page.
        for (RunTable t : runs.tables) {
            // The frame has no rows above the page: step over them.
            while (t.box.y0 + oy < 0) {
                // A row of k runs takes 2k + 1 words, so 3 runs mean a step of 7.
                t.data += 2 * t.data[0] + 1;
                ++t.box.y0;
            }
            fp.table->runs(&t, &fp);
        }
        DisplayList* list = displayListCreate(&tinyProcs, 0, width, 0, height, bandHeight, true);
        ASSERT_TRUE(dlWriteRunList(list, runs.tables.data(), std::int32_t(runs.tables.size()), ox, oy, oy));
        EXPECT_TRUE(bandsPainted(list, width, 8, fp) == rasterBytes(frame)) << spilled;
        EXPECT_EQ(tiny.out, 0);
        displayListDestroy(list);
        disk = nullptr;
    }
}

// Every row of a trapezoid cut at any row range paints what the whole one
// paints there, including sloped edges whose cut ends meet.
TEST_F(BandRenderTest, CutTrapezoidsKeepTheirRows)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 500; ++i) {
        std::int32_t n = 2 + std::int32_t(rng() % 12);
        std::int32_t a = std::int32_t(rng() % 50), b = std::int32_t(rng() % 50);
        // The end columns are drawn independently of x and slope, so the cut cannot rely on them
        // lying on one line.
        TrapEdge e{std::int16_t(a), std::int16_t(b), std::int32_t(rng() % (80 << 16)),
                   std::int32_t(rng() % (4 << 16)) - (2 << 16)};
        Trapezoid t{10, std::int16_t(10 + n), e, TrapEdge{200, 200, 0, 0}};
        // The range starts inside the trapezoid but may run past its bottom: with n = 2, lo = 11
        // and hi = 17 only row 11 is left.
        std::int32_t lo = 10 + std::int32_t(rng() % std::uint32_t(n)), hi = lo + 1 + std::int32_t(rng() % 6);
        // Room for one piece per row of the range; the result m says how many were filled.
        std::vector<Trapezoid> out(std::size_t(hi - lo));
        std::int32_t m = dlTrapRows(t, lo, hi, out.data());
        PixelSet want, got;
        addTrapPixels(want, t, 0, 0);
        std::erase_if(want, [&](const Pixel& p) { return p.second < lo || p.second >= hi; });
        for (std::int32_t k = 0; k < m; ++k)
            addTrapPixels(got, out[std::size_t(k)], 0, 0);
        EXPECT_EQ(got, want) << i;
    }
}

}  // namespace
} // namespace bandRenderTest
