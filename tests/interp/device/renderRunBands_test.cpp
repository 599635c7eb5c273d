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

#include "interp/colour/grayTile.h"
#include "interp/colour/rasterFormat.h"
#include "interp/error/error.h"
#include "interp/device/renderRunBands.h"
#include "interp/device/runStream.h"

namespace renderRunBandsTest {
namespace {

using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // length, value

// Checks rows of pixels kept as linked runs of length and value inside a fixed-size store, first
// through the row calls themselves, then through the band's mark table. The row tests use a small
// holder whose store pointer leads into its own byte buffer, so a copy of the holder would still
// paint the original's bytes. The later fixtures build a band of 16 rows, 300 wide, send marks or
// image segments to it through a descriptor and read the rows back as lists of runs. Expected rows
// are written out by hand or come from a pixel model painted alongside.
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
    // 140000 splits into 65535 + 65535 + 8930. Neighbours may share a value here because a merged
    // length would not fit in one node.
    EXPECT_EQ(wide.runs(), (Runs{{65535, 0}, {65535, 0}, {8930, 0}}));
    Band deep(4096, 140000, 2, 5, 0xFFFFFFFF);
    // A kind-2 node takes the whole 140000 in one length, and its value can use all 32 bits.
    EXPECT_EQ(deep.runs(), (Runs{{140000, 0xFFFFFFFF}}));
}

TEST(RunBandsTest, PaintingReplacesMergesAndSplits)
{
    struct Step {
        std::uint32_t x, length, value;
    };
    // The steps are painted in order onto one row of 1000 pixels of 255, and want is the whole row
    // afterwards, so its lengths add up to 1000. In the bridging case the paint covers 120 to 320:
    // the run of 1 at 100 to 150 keeps its first 20 pixels and the run of 2 at 300 to 350 its last
    // 30.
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
        // A new band for each case, so that neither runs nor the row's cursor carry over from the
        // case before.
        Band b(8192, 1000, 1, 3, 255);
        for (const Step& s : c.steps)
            ASSERT_EQ(runRowPaint(b.store, &b.row, s.x, s.length, s.value), 1) << c.what;
        EXPECT_EQ(b.runs(), c.want) << c.what;
    }
}

TEST(RunBandsTest, RandomPaintsMatchAPixelModelAndNeverLeaveEqualNeighbours)
{
    // The background 9 lies outside the painted values 0 to 3, so a pixel that no paint has
    // touched can be told from a painted one.
    Band b(65536, 500, 1, 3, 9);
    std::vector<std::uint32_t> model(500, 9);
    std::mt19937 random(30);
    for (int i = 0; i < 3000; ++i) {
        // Mostly left to right along the row, as marks arrive, with jumps back.
        std::uint32_t x = i % 7 == 0 ? random() % 500 : std::uint32_t((i * 37) % 500);
        // The length is held to the pixels left in the row: at x = 499 it can only be 1, at x =
        // 480 at most 20. Without this the model loop below would write past its 500 entries.
        std::uint32_t length = 1 + random() % std::min<std::uint32_t>(40, 500 - x);
        std::uint32_t value = random() % 4;
        ASSERT_EQ(runRowPaint(b.store, &b.row, x, length, value), 1);
        for (std::uint32_t k = x; k < x + length; ++k)
            model[k] = value;
        std::vector<std::uint32_t> pixels;
        // No run can hold this value, since the row has only 0 to 3 and 9, so the first run passes
        // the neighbour check.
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
        // Nodes are linked by number and 0 ends the chain. The walk adds up lengths to learn where
        // each node starts, which is what the cursor's remembered start has to agree with after
        // splits and merges.
        for (std::uint32_t n = b.row.first; n; n = runNodeNext(b.store, n)) {
            if (n == b.row.cursor) {
                found = true;
                // Only the low 24 bits of cursorStart are compared with the pixel position; the
                // mask drops the top eight.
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
    // Painting the background back merges the three runs and has to free two nodes. The loop below
    // counts on them: with only two nodes left its second paint would already fail.
    ASSERT_EQ(runRowPaint(b.store, &b.row, 10, 10, 255), 1); // back to one
    // Paint 0 starts at the left edge and leaves two runs, and paint 1 splits the background after
    // it and leaves four. From paint 2 on, each would need two more nodes while only one is free,
    // so it returns 0.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(runRowPaint(b.store, &b.row, std::uint32_t(i * 40), 5, std::uint32_t(i & 1)), i < 2 ? 1 : 0)
            << i;
    // A refused paint must not leave the row half cut, so the lengths are summed after the 18
    // failures.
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
    // The descriptor reaches this object through its user field as a plain address, so target has
    // to stay in place as long as the descriptor is used.
    RunBandTarget target{};
    PaintDescriptor descriptor{};
    MarkParams params{};

    // Builds the band from scratch, and a test may call it again to replace the one from SetUp
    // with a store of another size. The target and descriptor are filled in before bandRunsInit,
    // which is handed the descriptor and finds the target through it. A rowMask of 15 wraps row
    // numbers at 16, and a log2Depth of 3 means 8-bit pixels, so the pixel word 0x1234 paints
    // 0x34.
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

    // Reads plane 0 only. The list is a copy, so a later mark does not change it.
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
    // Each row is a count followed by that many start and end pairs, the end not included. Row 1
    // has two runs, 10 to 20 and 30 to 40; row 2 has a count of 0 and must stay background.
    std::int16_t runs[] = {2, 10, 20, 30, 40, 0};
    RunTable table{Box16{10, 40, 1, 3}, 6, runs, nullptr};
    t->runs(&table, &params);
    EXPECT_EQ(row(1), (Runs{{10, 255}, {10, 0x34}, {10, 255}, {10, 0x34}, {260, 255}}));
    EXPECT_EQ(row(2), (Runs{{300, 255}}));
    // A trapezoid widening by one a row, moved by the origin.
    params.originX = 100;
    params.originY = 4;
    // The left edge stays at 0 while the right one goes through 10, 11 and 12 in 16.16 steps of
    // one. With the origin at 100, 4 these rows land on band rows 4 to 6, starting at column 100.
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
    // The off bits leave the row alone: the last four of the mask's 16 columns join the background
    // up to the trapezoid, 4 + 84 = 88 pixels.
    EXPECT_EQ(row(4), (Runs{{4, 0x34}, {4, 255}, {4, 0x34}, {88, 255}, {10, 0x34}, {190, 255}}));
    EXPECT_EQ(row(5), (Runs{{16, 0x34}, {84, 255}, {11, 0x34}, {189, 255}}));
    // Through a clip table: only columns 2 .. 6 of row 5.
    std::int16_t clipRuns[] = {1, 2, 6};
    RunTable clip{Box16{0, 300, 5, 6}, 3, clipRuns, nullptr};
    params.paint.pixelWord = 7;
    // The item still covers rows 4 and 5, but the clip lets through only row 5. There the mask is
    // solid, so the clip run 2 to 6 alone decides which four pixels turn to 7.
    t->masksClipped(nullptr, &clip, &item, 1, &params);
    EXPECT_EQ(row(5), (Runs{{2, 0x34}, {4, 7}, {10, 0x34}, {84, 255}, {11, 0x34}, {189, 255}}));
}

TEST_F(RunBandMarkTest, ABandOutOfNodesFailsWithLimitcheck)
{
    make(8 + 16 * 12 + 28 + 24 * 8); // the rows' background nodes and 8 more
    // Thirty runs of 5 pixels with gaps of 5 would cut row 0 into 60 runs. That is 59 nodes more
    // than its background node, and the store has 8 to spare.
    std::vector<std::int16_t> runs = {30};
    for (int k = 0; k < 30; ++k) {
        runs.push_back(std::int16_t(k * 10));
        runs.push_back(std::int16_t(k * 10 + 5));
    }
    RunTable table{Box16{0, 300, 0, 1}, std::int16_t(runs.size()), runs.data(), nullptr};
    ErrorFrame frame;
    // protect returns true when the body raised, so the mark has to report the full store as an
    // error and not return with the row partly painted.
    EXPECT_TRUE(frame.protect([&] { bandMarkTable()->runs(&table, &params); }));
}

} // namespace

namespace {

// Every band mark procedure against a pixel model: random run tables,
// trapezoids, plain and run-stream masks (with a row clip) and masks
// through a clip trapezoid or run table, each painted with its own value
// at an origin inside a band of 16 rows whose rows wrap at 16.
class RunBandOracleTest : public RunBandMarkTest {
protected:
    // These must agree with the sizes that make() gives to bandRunsInit, since the model is laid
    // out from them.
    static constexpr int kWidth = 300, kRows = 16;
    // Indexed by row, then column, with one value per pixel. It is kept over all the marks, so
    // each comparison also covers what earlier marks left behind.
    std::vector<std::vector<std::uint32_t>> model;
    std::mt19937 rng{135};

    // Both ends are included, so pick(0, n - 1) is the form for an index.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // Writes without a bounds check. The shapes must already lie inside the band, which the test
    // arranges by drawing them within the rows and columns left after the origin.
    void paint(const PixelSet& pixels, std::uint32_t value)
    {
        for (auto [x, y] : pixels)
            model[std::size_t(y)][std::size_t(x)] = value;
    }

    // A mask of blocky rows (runs of 2 to 8 pixels) as plain rows.
    std::vector<std::uint32_t> maskBits(int width, int height)
    {
        int words = (width + 31) / 32;
        std::vector<std::uint32_t> bits(std::size_t(words * height), 0);
        auto* bytes = reinterpret_cast<std::uint8_t*>(bits.data());
        for (int y = 0; y < height; ++y) {
            bool on = pick(0, 1) == 1;
            for (int x = 0; x < width;) {
                // Pieces of at least 2 pixels keep a mask row of 70 to 35 pieces or fewer, few
                // enough edges for the same masks to be coded as run streams.
                int n = pick(2, 8);
                for (int k = x; k < std::min(width, x + n); ++k)
                    if (on)
                        bytes[y * words * 4 + k / 8] |= std::uint8_t(0x80 >> (k % 8));
                x += n;
                on = !on;
            }
        }
        return bits;
    }

    // Random rows of runs somewhere in the first rows and columns.
    OwnedRuns randomTable(int rows, int cols, int maxRuns)
    {
        // The first row is chosen before the count, so that y0 + n never passes rows.
        int y0 = pick(0, rows - 1), n = pick(1, rows - y0);
        std::vector<std::vector<std::pair<int, int>>> r;
        for (int k = 0; k < n; ++k)
            r.push_back(randomRuns(rng, 0, cols, maxRuns));
        return OwnedRuns(y0, r);
    }

    // Reads a pixel the way maskBits stores it: rows padded to whole 32-bit words, the leftmost
    // pixel in the top bit of its byte. Pixel 10 is bit 5 of the row's second byte.
    static bool maskBit(const std::vector<std::uint32_t>& bits, int width, int x, int y)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(bits.data());
        return (bytes[y * ((width + 31) / 32) * 4 + x / 8] >> (7 - x % 8)) & 1;
    }
};

TEST_F(RunBandOracleTest, EveryMarkProcedureMatchesAPixelModel)
{
    // Running out of nodes is not the subject here. Even 16 rows of 300 one-pixel runs would take
    // 16 * 300 * 8 = 38400 bytes of nodes, well under this size.
    make(1 << 18);
    model.assign(kRows, std::vector<std::uint32_t>(kWidth, 255));
    const markOpTable* t = bandMarkTable();
    for (int i = 0; i < 400; ++i) {
        std::uint32_t value = std::uint32_t(pick(0, 5));
        params.paint.pixelWord = 0xABCDEF00u | value; // only the depth's bits count
        params.originX = pick(0, 100);
        params.originY = pick(0, 4);
        // What is left of the band below and to the right of the origin. Shapes are drawn inside
        // rows and cols, so adding the origin keeps them within the 16 rows and 300 columns.
        int rows = kRows - params.originY, cols = kWidth - params.originX;
        PixelSet pixels;
        // Cycles through the procedures: 0 run table, 1 trapezoid, 2 plain mask, 3 run-stream
        // mask, 4 mask through a trapezoid, 5 mask through a run table.
        int what = i % 6;
        SCOPED_TRACE("mark " + std::to_string(i) + " kind " + std::to_string(what));
        if (what == 0) {
            OwnedRuns runs = randomTable(rows, cols, 6);
            addRunPixels(pixels, runs.table, params.originX, params.originY);
            t->runs(&runs.table, &params);
        } else if (what == 1) {
            int y0 = pick(0, rows - 1), n = pick(1, rows - y0);
            double left = pick(0, cols / 2), slopeL = pick(-20, 20) / 10.0;
            double right = left + pick(1, 60), slopeR = slopeL + pick(0, 20) / 10.0;
            // A left edge leaning left must start far enough in to end at column 0 or later: with
            // slope -2 over 10 rows it starts at 18 or more. The next line holds the right edge
            // inside the last column in the same way.
            left = std::max(left, -slopeL * (n - 1));
            right = std::min(right, cols - 1 - std::max(0.0, slopeR * (n - 1)));
            // Pulling the edges in can leave no width at all; such a mark is skipped before
            // anything is painted, so band and model still agree.
            if (right <= left)
                continue;
            Trapezoid trap{std::int16_t(y0), std::int16_t(y0 + n), edgeAlong(left, slopeL, n), edgeAlong(right, slopeR, n)};
            addTrapPixels(pixels, trap, params.originX, params.originY);
            t->traps(&trap, 1, &params);
        } else {
            int w = pick(1, std::min(cols, 70)), h = pick(1, rows);
            int mx = pick(0, cols - w), my = pick(0, rows - h);
            std::vector<std::uint32_t> bits = maskBits(w, h);
            std::vector<std::uint8_t> stream;
            MaskBitmap mask{std::uint16_t(w), std::uint16_t(h), bits.data(), 0, 0};
            if (what == 3) {
                stream.assign(8192, 0);
                // The stream starts after a 4-byte word that the mark cache form puts in front, so
                // the encoder may use 8192 - 4 = 8188 bytes.
                std::int32_t size = runStreamFromBitmap(bits.data(), h, w, stream.data() + 4, 8188);
                ASSERT_GT(size, 0);
                std::memcpy(stream.data(), &size, 4);
                mask = MaskBitmap{std::uint16_t(w), std::uint16_t(h),
                                  reinterpret_cast<const std::uint32_t*>(stream.data()), 0, kMaskMarkCache};
            }
            MaskItem item{mx, my, &mask};
            // Where the clip would let the mask paint, before the mask's own bits are looked at.
            // Each branch fills it differently, and the loop after them cuts it down to the set
            // bits.
            PixelSet shape;
            if (what <= 3) {
                // First row included, end row not. Both mask kinds 2 and 3 are painted with it,
                // and as the end is rows only the top of a mask can be cut off.
                std::int16_t rowClip[2] = {std::int16_t(pick(0, rows - 1)), std::int16_t(rows)};
                for (int y = std::max<int>(my, rowClip[0]); y < my + h; ++y)
                    for (int x = 0; x < w; ++x)
                        shape.insert({mx + x + params.originX, y + params.originY});
                t->masks(&item, 1, &params, rowClip);
            } else if (what == 4) {
                int y0 = pick(0, rows - 1), n = pick(1, rows - y0);
                Trapezoid clip{std::int16_t(y0), std::int16_t(y0 + n), edgeAlong(pick(0, cols / 2), 0.5, n),
                               edgeAlong(cols / 2 + pick(1, cols / 2 - 1), -0.25, n)};
                addTrapPixels(shape, clip, params.originX, params.originY);
                t->masksClipped(&clip, nullptr, &item, 1, &params);
            } else {
                OwnedRuns clip = randomTable(rows, cols, 5);
                addRunPixels(shape, clip.table, params.originX, params.originY);
                t->masksClipped(nullptr, &clip.table, &item, 1, &params);
            }
            for (auto [x, y] : shape) {
                int mxl = x - params.originX - mx, myl = y - params.originY - my;
                // A clip can reach beyond the mask, so the position is checked before maskBit,
                // which would otherwise read outside the bits.
                if (mxl >= 0 && mxl < w && myl >= 0 && myl < h && maskBit(bits, w, mxl, myl))
                    pixels.insert({x, y});
            }
        }
        paint(pixels, value);
        // All 16 rows are compared after each mark, so paint that strays onto a row the mark
        // should not touch is caught at once.
        for (int y = 0; y < kRows; ++y) {
            std::vector<std::uint32_t> got;
            std::uint32_t last = 0xFFFFFFFF;
            for (auto [l, v] : row(y)) {
                ASSERT_NE(v, last) << "equal neighbours on row " << y;
                last = v;
                got.insert(got.end(), l, v);
            }
            ASSERT_EQ(got, model[std::size_t(y)]) << "row " << y;
        }
    }
}

// Image segments: a renderer fills node blocks pixel by pixel; opaque
// segments replace the row under them, transparent ones keep the row where
// they hold the transparent value, and a segment repeats on later rows.
class RunSegmentTest : public RunBandMarkTest {
protected:
    RunSegmentSlot slot{};

    void SetUp() override
    {
        RunBandMarkTest::SetUp();
        slot.params = &params;
        bandSegmentBegin(&slot);
    }

    void TearDown() override
    {
        // A test that ended its own segment has a null state by then and must not end it twice.
        if (slot.state)
            bandSegmentEnd(&slot);
        RunBandMarkTest::TearDown();
    }

    // Writes the pixels as nodes of one pixel each into the block.
    void write(std::uint32_t* block, const std::vector<std::uint32_t>& pixels, std::uint32_t transparent = 0)
    {
        // Turns the block's address into a byte offset within the store, which is how nodes are
        // numbered. Pixel i goes to the i-th node from there; with 8-byte nodes, six pixels end at
        // first + 40.
        RunStore* store = bandRunStore(&target, 0);
        std::uint32_t first = std::uint32_t(reinterpret_cast<std::uint8_t*>(block) - runStoreBytes(store));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            runNodeSet(store, first + std::uint32_t(i) * runNodeBytes(store), 1, pixels[i]);
        // Tells the segment code where the written nodes stop, as the block may have been asked
        // for with more room. The pixel list must not be empty, or size() - 1 would wrap.
        slot.state->lastNode = first + std::uint32_t(pixels.size() - 1) * runNodeBytes(store);
        slot.state->transparentValue = transparent;
    }
};

TEST_F(RunSegmentTest, OpaqueAndTransparentSegmentsSpliceIntoTheirRows)
{
    std::int16_t runs[] = {1, 0, 300};
    RunTable table{Box16{0, 300, 2, 3}, 3, runs, nullptr};
    params.paint.pixelWord = 50;
    bandMarkTable()->runs(&table, &params); // row 2 all 50
    std::int16_t stripe[] = {1, 12, 14};
    RunTable stripeTable{Box16{12, 14, 2, 3}, 3, stripe, nullptr};
    params.paint.pixelWord = 60;
    bandMarkTable()->runs(&stripeTable, &params); // 12 .. 14 of row 2 are 60

    write(bandSegmentOpaque(&slot, 1, 10, 16), {1, 1, 2, 2, 2, 3});
    EXPECT_EQ(row(1), (Runs{{300, 255}})) << "pending until the next segment or the end";
    // A transparent segment over row 2: value 9 keeps the row's pixels.
    write(bandSegmentTransparent(&slot, 2, 10, 16), {9, 7, 9, 9, 7, 9}, 9);
    EXPECT_EQ(row(1), (Runs{{10, 255}, {2, 1}, {3, 2}, {1, 3}, {284, 255}}));
    // Repeated on row 3 from the same nodes: transparent pixels keep row 3's.
    EXPECT_EQ(bandSegmentTransparent(&slot, 3, 10, 0), nullptr);
    EXPECT_EQ(row(2), (Runs{{11, 50}, {1, 7}, {2, 60}, {1, 7}, {285, 50}}));
    EXPECT_EQ(row(3), (Runs{{11, 255}, {1, 7}, {2, 255}, {1, 7}, {285, 255}}));
    // All transparent leaves the row as it was.
    write(bandSegmentTransparent(&slot, 5, 0, 4), {9, 9, 9, 9}, 9);
    EXPECT_EQ(bandSegmentEnd(&slot), 0);
    EXPECT_EQ(slot.state, nullptr);
    EXPECT_EQ(row(5), (Runs{{300, 255}}));
}

TEST_F(RunSegmentTest, ASegmentWithoutRoomFailsWithLimitcheckAndTheEndStillFreesItsState)
{
    make(8 + 16 * 12 + 28 + 24 * 8); // the rows' background nodes and 8 more
    slot.params = &params;
    ErrorFrame frame;
    // 100 pixels ask for far more nodes than the 8 that are free.
    EXPECT_TRUE(frame.protect([&] { bandSegmentOpaque(&slot, 0, 0, 100); }));
    // A short segment fits; its unused nodes go back to the store.
    std::uint32_t left = bandRunStore(&target, 0)->bytesLeft;
    write(bandSegmentOpaque(&slot, 0, 0, 8), {4, 4, 4, 4, 4, 4, 4, 4});
    bandSegmentEnd(&slot);
    EXPECT_EQ(row(0), (Runs{{8, 4}, {292, 255}}));
    // Eight equal pixels merge into one run, so row 0 needs just two nodes. The check allows two
    // nodes, 16 bytes, to stay in use out of the block's eight.
    EXPECT_GE(bandRunStore(&target, 0)->bytesLeft + 2 * 8, left) << "the block's nodes came back";
}

} // namespace

namespace {

// The band marker: every paint kind of an 8-bit gray raster marks through
// the band table into runs, over the band it was told of.
TEST_F(RunBandMarkTest, TheBandMarkerTakesEveryPaintKindIntoRuns)
{
    pixelTablesInit();
    RasterFormat format{};
    rasterFormatInit(&format, 8, 0, 0, 0, 0, 0, 256, false, false, true);
    std::vector<std::uint8_t> run(16384, 0);
    std::uint32_t* planes[1] = {reinterpret_cast<std::uint32_t*>(run.data())};
    PaintDescriptor* d = bandMarkerCreate(1, planes, 300, &format);
    ASSERT_NE(d, nullptr);
    bandTargetSetBand(d, 16, true);
    bandRunsInit(run.data(), std::uint32_t(run.size()), d, 1, 16, 16, 300);
    RunBandTarget* t = bandTargetOf(d);
    auto runsOf = [&](std::int32_t y) {
        Runs r;
        runRowForEach(bandRunStore(t, 0), bandRunRow(t, 0, y), [&](std::uint32_t l, std::uint32_t v) { r.emplace_back(l, v); });
        return r;
    };
    // Row 21 is stored as 21 & 15 = 5. The test sets neither a background nor a row mask itself,
    // so this also checks that the marker's target had them.
    EXPECT_EQ(runsOf(21), (Runs{{300, 255}})) << "rows wrap at the band's 16 lines; the background is all ones";
    std::int16_t data[] = {1, 10, 20};
    RunTable table{Box16{10, 20, 0, 1}, 3, data, nullptr};
    std::int32_t origin[2] = {0, 0};
    std::uint8_t grays[] = {0, 128, 255};
    for (std::int32_t i = 0; i < 3; ++i) {
        MarkColour colour{};
        colour.value[3] = grays[i];
        MarkParams p{};
        ASSERT_EQ(d->select(d, &colour, origin, nullptr, &p, 1, nullptr, 0), 1);
        EXPECT_EQ(p.table, bandMarkTable()) << int(grays[i]);
        origin[1] = i; // one row each
        p.originY = i;
        p.table->runs(&table, &p);
        std::vector<std::uint32_t> pixels;
        for (auto [l, v] : runsOf(i))
            pixels.insert(pixels.end(), l, v);
        // Column 15 is inside the run 10 to 20 and is compared with the low byte of the word that
        // select chose; column 5 lies outside and must still be background.
        EXPECT_EQ(pixels[15], p.paint.pixelWord & 0xFF) << int(grays[i]);
        EXPECT_EQ(pixels[5], 255u);
    }
    markerDestroy(d);
}

} // namespace
} // namespace renderRunBandsTest
