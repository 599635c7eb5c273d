// Run-array rows: runs of a whole width painted span by span, equal
// neighbours merged, long runs kept as several nodes, and a store that runs
// out of nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deviceFixture.h"

#include "interp/core/error.h"
#include "interp/device/renderRunBands.h"

namespace {

using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // length, value

struct Band {
    std::vector<std::uint8_t> buffer;
    RunStore* store;
    RunRow row{};
    Band(std::uint32_t bytes, std::uint32_t width, std::uint32_t kind, std::uint32_t log2Depth, std::uint32_t bg)
        : buffer(bytes + 16)
    {
        store = reinterpret_cast<RunStore*>(buffer.data());
        runStoreInit(store, bytes, width, kind, log2Depth);
        EXPECT_EQ(runRowInit(store, &row, bg), 1);
    }
    Runs runs() const
    {
        Runs r;
        runRowForEach(store, &row, [&](std::uint32_t l, std::uint32_t v) { r.emplace_back(l, v); });
        return r;
    }
};

TEST(RunBandsTest, AFreshRowIsOneRunOfTheBackground)
{
    Band b(4096, 3000, 1, 3, 255);
    EXPECT_EQ(b.runs(), (Runs{{3000, 255}}));
    // Wider than a kind-1 node holds: several nodes of the background.
    Band wide(4096, 140000, 1, 3, 0);
    EXPECT_EQ(wide.runs(), (Runs{{65535, 0}, {65535, 0}, {8930, 0}}));
    Band deep(4096, 140000, 2, 5, 0xFFFFFFFF);
    EXPECT_EQ(deep.runs(), (Runs{{140000, 0xFFFFFFFF}}));
}

TEST(RunBandsTest, PaintingReplacesMergesAndSplits)
{
    struct Step {
        std::uint32_t x, length, value;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Runs want;
    } cases[] = {
        {"inside one run", {{10, 10, 7}}, {{10, 255}, {10, 7}, {980, 255}}},
        {"same again", {{10, 10, 7}, {10, 10, 7}, {12, 3, 7}}, {{10, 255}, {10, 7}, {980, 255}}},
        {"adjacent equal spans merge", {{100, 100, 0}, {200, 100, 0}}, {{100, 255}, {200, 0}, {700, 255}}},
        {"in reverse order too", {{200, 100, 0}, {100, 100, 0}}, {{100, 255}, {200, 0}, {700, 255}}},
        {"bridging two runs", {{100, 50, 1}, {300, 50, 2}, {120, 200, 3}},
         {{100, 255}, {20, 1}, {200, 3}, {30, 2}, {650, 255}}},
        {"a span back to the background", {{100, 50, 1}, {100, 50, 255}}, {{1000, 255}}},
        {"the whole width", {{100, 50, 1}, {0, 1000, 9}}, {{1000, 9}}},
        {"at both ends", {{0, 1, 4}, {999, 1, 5}}, {{1, 4}, {998, 255}, {1, 5}}},
    };
    for (const Case& c : cases) {
        Band b(8192, 1000, 1, 3, 255);
        for (const Step& s : c.steps)
            ASSERT_EQ(runRowPaint(b.store, &b.row, s.x, s.length, s.value), 1) << c.what;
        EXPECT_EQ(b.runs(), c.want) << c.what;
    }
}

TEST(RunBandsTest, RandomPaintsMatchAPixelModelAndNeverLeaveEqualNeighbours)
{
    Band b(65536, 500, 1, 3, 9);
    std::vector<std::uint32_t> model(500, 9);
    std::mt19937 random(30);
    for (int i = 0; i < 3000; ++i) {
        // Mostly left to right along the row, as marks arrive, with jumps back.
        std::uint32_t x = i % 7 == 0 ? random() % 500 : std::uint32_t((i * 37) % 500);
        std::uint32_t length = 1 + random() % std::min<std::uint32_t>(40, 500 - x);
        std::uint32_t value = random() % 4;
        ASSERT_EQ(runRowPaint(b.store, &b.row, x, length, value), 1);
        for (std::uint32_t k = x; k < x + length; ++k)
            model[k] = value;
        std::vector<std::uint32_t> pixels;
        std::uint32_t last = 0xFFFFFFFF;
        for (auto [l, v] : b.runs()) {
            ASSERT_NE(v, last) << "equal neighbours after paint " << i;
            last = v;
            pixels.insert(pixels.end(), l, v);
        }
        ASSERT_EQ(pixels, model) << "after paint " << i;
        // The cursor is a node of the row, at its start.
        std::uint32_t start = 0;
        bool found = false;
        for (std::uint32_t n = b.row.first; n; n = runNodeNext(b.store, n)) {
            if (n == b.row.cursor) {
                found = true;
                ASSERT_EQ(b.row.cursorStart & 0xFFFFFF, start);
            }
            start += runNodeLength(b.store, n);
        }
        ASSERT_TRUE(found);
    }
}

TEST(RunBandsTest, NodesGoBackToTheStoreAndAFullStoreFails)
{
    // Room for the header and five kind-1 nodes.
    Band b(28 + 5 * 8, 1000, 1, 3, 255);
    ASSERT_EQ(runRowPaint(b.store, &b.row, 10, 10, 1), 1); // three nodes
    ASSERT_EQ(runRowPaint(b.store, &b.row, 10, 10, 255), 1); // back to one
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(runRowPaint(b.store, &b.row, std::uint32_t(i * 40), 5, std::uint32_t(i & 1)), i < 2 ? 1 : 0)
            << i;
    std::uint32_t total = 0;
    for (auto [l, v] : b.runs())
        total += l;
    EXPECT_EQ(total, 1000u) << "the row still covers its width";
}

} // namespace

namespace {

// A band of 16 rows of width 300 marked through the band table.
class RunBandMarkTest : public DeviceTest {
protected:
    std::vector<std::uint8_t> buffer;
    RunBandTarget target{};
    PaintDescriptor descriptor{};
    MarkParams params{};

    void make(std::uint32_t bytes)
    {
        buffer.assign(bytes, 0);
        target = RunBandTarget{};
        target.background = 255;
        target.rowMask = 15;
        target.log2Depth = 3;
        descriptor = PaintDescriptor{};
        descriptor.user = reinterpret_cast<std::uintptr_t>(&target);
        bandRunsInit(buffer.data(), bytes, &descriptor, 1, 16, 16, 300);
        params = MarkParams{};
        params.descriptor = &descriptor;
        params.paint.pixelWord = 0x1234; // only the depth's bits count
    }

    void SetUp() override
    {
        DeviceTest::SetUp();
        make(8192);
    }

    Runs row(std::int32_t y)
    {
        Runs r;
        runRowForEach(bandRunStore(&target, 0), bandRunRow(&target, 0, y),
                      [&](std::uint32_t l, std::uint32_t v) { r.emplace_back(l, v); });
        return r;
    }
};

TEST_F(RunBandMarkTest, RunsTrapezoidsAndMasksReplaceTheRowsUnderThem)
{
    const markOpTable* t = bandMarkTable();
    EXPECT_EQ(row(3), (Runs{{300, 255}}));
    std::int16_t runs[] = {2, 10, 20, 30, 40, 0};
    RunTable table{Box16{10, 40, 1, 3}, 6, runs, nullptr};
    t->runs(&table, &params);
    EXPECT_EQ(row(1), (Runs{{10, 255}, {10, 0x34}, {10, 255}, {10, 0x34}, {260, 255}}));
    EXPECT_EQ(row(2), (Runs{{300, 255}}));
    // A trapezoid widening by one a row, moved by the origin.
    params.originX = 100;
    params.originY = 4;
    Trapezoid trap{0, 3, TrapEdge{0, 0, 0, 0}, TrapEdge{10, 12, 11 << 16, 1 << 16}};
    t->traps(&trap, 1, &params);
    EXPECT_EQ(row(4), (Runs{{100, 255}, {10, 0x34}, {190, 255}}));
    EXPECT_EQ(row(6), (Runs{{100, 255}, {12, 0x34}, {188, 255}}));
    // A mask: 0xF0 in each byte is four on, four off.
    // Raster words keep their bytes: the first byte is leftmost.
    const std::uint8_t bytes[8] = {0xF0, 0xF0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::uint32_t bits[2];
    std::memcpy(bits, bytes, sizeof bits);
    MaskBitmap mask{16, 2, bits, 0, 0};
    MaskItem item{0, 4, &mask};
    params.originX = 0;
    params.originY = 0;
    t->masks(&item, 1, &params, nullptr);
    EXPECT_EQ(row(4), (Runs{{4, 0x34}, {4, 255}, {4, 0x34}, {88, 255}, {10, 0x34}, {190, 255}}));
    EXPECT_EQ(row(5), (Runs{{16, 0x34}, {84, 255}, {11, 0x34}, {189, 255}}));
    // Through a clip table: only columns 2 .. 6 of row 5.
    std::int16_t clipRuns[] = {1, 2, 6};
    RunTable clip{Box16{0, 300, 5, 6}, 3, clipRuns, nullptr};
    params.paint.pixelWord = 7;
    t->masksClipped(nullptr, &clip, &item, 1, &params);
    EXPECT_EQ(row(5), (Runs{{2, 0x34}, {4, 7}, {10, 0x34}, {84, 255}, {11, 0x34}, {189, 255}}));
}

TEST_F(RunBandMarkTest, ABandOutOfNodesFailsWithLimitcheck)
{
    make(8 + 16 * 12 + 28 + 24 * 8); // the rows' background nodes and 8 more
    std::vector<std::int16_t> runs = {30};
    for (int k = 0; k < 30; ++k) {
        runs.push_back(std::int16_t(k * 10));
        runs.push_back(std::int16_t(k * 10 + 5));
    }
    RunTable table{Box16{0, 300, 0, 1}, std::int16_t(runs.size()), runs.data(), nullptr};
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { bandMarkTable()->runs(&table, &params); }));
}

} // namespace
