// Gray images halftoned onto 1-bit bands by ids 1 and 2, against the
// oracle: scaled, rotated and mirrored, through trapezoids and run tables,
// at every depth; the renderer frame's span, word and table rules.
#include <limits>
#include <string>

#include "interp/error/error.h"
#include "interp/image/imageFetch.h"
#include "interp/image/renderers/bilevelGray.h"
#include "renderFixture.h"

namespace bilevelGrayTest {
namespace {

using BilevelGrayTest = RenderTest;

// A run table of the given rows, each row's pairs given flat.
struct TestRuns {
    std::vector<std::int16_t> data;
    RunTable table{};
    TestRuns(std::int16_t y0, const std::vector<std::vector<std::int16_t>>& rows)
    {
        std::int16_t x0 = 32767, x1 = -32768;
        for (const auto& r : rows) {
            data.push_back(std::int16_t(r.size() / 2));
            for (std::size_t i = 0; i < r.size(); ++i) {
                data.push_back(r[i]);
                x0 = std::min(x0, r[i]);
                x1 = std::max(x1, r[i]);
            }
        }
        table.box = Box16{x0, x1, y0, std::int16_t(y0 + rows.size())};
        table.length = std::int16_t(data.size());
        table.data = data.data();
        table.index = nullptr;
    }
    bool covers(std::int32_t x, std::int32_t y) const
    {
        if (y < table.box.y0 || y >= table.box.y1)
            return false;
        const std::int16_t* p = data.data();
        for (std::int32_t r = table.box.y0; r < y; ++r)
            p += 1 + 2 * *p;
        for (std::int32_t j = 0; j < p[0]; ++j)
            if (x >= p[1 + 2 * j] && x < p[2 + 2 * j])
                return true;
        return false;
    }
};

struct Case {
    const char* name;
    int id;             // 1 or 2
    std::int32_t bits;
    float sx, sy, degrees, tx, ty;
    bool runs;
    bool withDecode;
};

// Every case draws a 23 x 17 image into a 96 x 64 band with the screen's
// phase at (3, 5).
TEST_F(BilevelGrayTest, RenderersEqualTheOracle)
{
    TestScreen screen(7, 5, 11);
    ASSERT_NE(screen.set, nullptr);
    const Case cases[] = {
        {"id1 1:1", 1, 8, 1, 1, 0, 10, 9, false, false},
        {"id1 scaled 3x2", 1, 8, 3, 2, 0, 4, 3, false, false},
        {"id1 shrunk", 1, 8, 0.6f, 0.45f, 0, 30, 20, false, false},
        {"id1 rotated 30", 1, 8, 2, 2, 30, 40, 2, false, false},
        {"id1 rotated 90", 1, 8, 2, 2.5f, 90, 60, 3, true, false},
        {"id1 mirrored", 1, 8, -3, 2, 0, 90, 4, false, false},
        {"id1 flipped and decoded", 1, 8, 2.5f, -2.5f, 0, 5, 60, true, true},
        {"id2 2-bit", 2, 2, 3, 3, 0, 2, 1, false, false},
        {"id2 4-bit rotated", 2, 4, 2, 2, -25, 20, 30, false, false},
        {"id2 8-bit decoded", 2, 8, 2, 3, 0, 3, 2, true, true},
        {"id2 12-bit", 2, 12, 3, 3, 0, 1, 2, false, false},
        {"id2 12-bit mirrored", 2, 12, -2.5f, 2, 0, 80, 6, true, false},
        {"id2 2-bit mirrored rotated", 2, 2, -2, 2.5f, 200, 70, 55, false, true},
        {"id2 4-bit shrunk", 2, 4, 0.7f, 0.8f, 10, 30, 20, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage im(23, 17, c.bits, 77);
        im.place(c.sx, c.sy, c.degrees, c.tx, c.ty);
        if (c.withDecode)
            im.withDecode(1, 0.2f);
        TestBand band(96, 64);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        ctx->phaseX = 3;
        ctx->phaseY = 5;
        ImageRenderer r = c.id == 1 ? imageRenderGray8ToBilevel : imageRenderGrayNToBilevel;
        std::int32_t compared = 0;
        if (c.runs) {
            std::vector<std::vector<std::int16_t>> rows;
            for (std::int32_t y = 0; y < 64; ++y)
                rows.push_back({std::int16_t(y % 7), std::int16_t(40 + y % 5), std::int16_t(50), std::int16_t(96)});
            TestRuns runs(0, rows);
            Trapezoid ignored = rectTrap(0, 1, 0, 1);
            r(1, &ignored, &runs.table, ctx);
            EXPECT_EQ(oracleMismatches(im, band, screen, [&](int x, int y) { return runs.covers(x, y); }, 0, 0, 0, 0,
                                       &compared),
                      0);
        } else {
            Trapezoid t[2] = {rectTrap(0, 50, 0, 64), rectTrap(50, 96, 0, 64)};
            r(2, t, nullptr, ctx);
            EXPECT_EQ(oracleMismatches(im, band, screen, [](int, int) { return true; }, 0, 0, 0, 0, &compared), 0);
        }
        EXPECT_GT(compared, 100);
        EXPECT_EQ(band.begins, 1);
        EXPECT_EQ(band.ends, 1);
    }
}

// A band lower on the page: the items' rows are raster rows after the
// band origin, and the inverse matrix sees page rows after the device
// origin.
TEST_F(BilevelGrayTest, BandAndDeviceOriginsPlaceTheImage)
{
    TestScreen screen(6, 6, 3);
    for (ImageRenderer r : {imageRenderGray8ToBilevel, imageRenderGrayNToBilevel}) {
        TestImage im(20, 30, 8, 5);
        im.place(2, 2, 0, 3, 2);
        TestBand band(64, 16);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        ctx->bandOriginX = 0;
        ctx->bandOriginY = -20; // item rows 20 .. 35 are raster rows 0 .. 15
        ctx->deviceOriginX = 4;
        ctx->deviceOriginY = 6; // item row 20 is page row 26
        Trapezoid t = rectTrap(0, 64, 20, 36);
        r(1, &t, nullptr, ctx);
        std::int32_t compared = 0;
        EXPECT_EQ(oracleMismatches(im, band, screen, [](int, int) { return true; }, 0, -20, 4, 6, &compared), 0);
        EXPECT_GT(compared, 300);
    }
}

// A trapezoid with slanted edges paints only its own pixels: first row at
// the first-row x, last row at the last-row x, rows between from the
// running edges.
TEST_F(BilevelGrayTest, SlantedTrapezoidsPaintTheirRowsOnly)
{
    TestScreen screen(5, 3, 9);
    TestImage im(40, 40, 8, 1);
    for (auto& v : im.values)
        v = 0; // black everywhere: every covered pixel is set
    im.data = packSamples(im.values, 40, 40, 8, &im.rowBytes);
    im.src.rows[0] = im.data.data();
    TestBand band(64, 40);
    ImageRenderContext* ctx = im.context(&band, screen.set);
    Trapezoid t{};
    t.y0 = 2;
    t.y1 = 12;
    // Left edge from 4 to 22 over 9 steps (2 a row); right edge 30 fixed.
    t.left = TrapEdge{4, 22, (6 << 16), 2 << 16};
    t.right = TrapEdge{30, 30, 30 << 16, 0};
    imageRenderGray8ToBilevel(1, &t, nullptr, ctx);
    for (std::int32_t y = 0; y < 40; ++y)
        for (std::int32_t x = 0; x < 64; ++x) {
            bool in = y >= 2 && y < 12 && x < 30 && x >= 4 + 2 * (y - 2);
            ASSERT_EQ(band.bit(x, y), in) << x << "," << y;
        }
}

// Word assembly: a span inside one word changes only its bits, spans on
// whole words need no edge masks, and nothing outside a span changes.
TEST_F(BilevelGrayTest, SpansChangeOnlyTheirOwnBits)
{
    TestScreen screen(4, 4, 2);
    struct {
        std::int16_t x0, x1;
    } spans[] = {{5, 10}, {32, 96}, {31, 33}, {0, 1}, {63, 64}, {7, 70}};
    for (auto s : spans) {
        SCOPED_TRACE(std::to_string(s.x0) + ".." + std::to_string(s.x1));
        TestImage im(128, 4, 8, 3);
        for (auto& v : im.values)
            v = 0;
        im.data = packSamples(im.values, 128, 4, 8, &im.rowBytes);
        im.src.rows[0] = im.data.data();
        TestBand band(128, 4);
        for (auto& w : band.words)
            w = rasterOrder(0x5A5A5A5Au); // a pattern the span must keep outside itself
        std::vector<std::uint32_t> before = band.words;
        ImageRenderContext* ctx = im.context(&band, screen.set);
        Trapezoid t = rectTrap(s.x0, s.x1, 1, 2);
        imageRenderGray8ToBilevel(1, &t, nullptr, ctx);
        TestBand old(128, 4);
        old.words = before;
        for (std::int32_t y = 0; y < 4; ++y)
            for (std::int32_t x = 0; x < 128; ++x) {
                bool inSpan = y == 1 && x >= s.x0 && x < s.x1;
                ASSERT_EQ(band.bit(x, y), inSpan ? true : old.bit(x, y)) << x << "," << y;
            }
    }
}

// count 0 begins and ends the band and draws nothing; a run table given
// with a trapezoid list wins; spans wholly outside the held samples write
// nothing.
TEST_F(BilevelGrayTest, ListsAndEmptyCalls)
{
    TestScreen screen(4, 4, 2);
    TestImage im(8, 8, 8, 4);
    for (auto& v : im.values)
        v = 0;
    im.data = packSamples(im.values, 8, 8, 8, &im.rowBytes);
    im.src.rows[0] = im.data.data();
    im.place(2, 2, 0, 0, 0); // the image covers device 0..16 x 0..16
    TestBand band(64, 32);
    ImageRenderContext* ctx = im.context(&band, screen.set);
    Trapezoid whole = rectTrap(0, 64, 0, 32);
    EXPECT_EQ(imageRenderGrayNToBilevel(0, &whole, nullptr, ctx), 1) << "band end's result";
    EXPECT_EQ(band.begins, 1);
    EXPECT_EQ(band.ends, 1);
    for (auto w : band.words)
        EXPECT_EQ(w, 0u);
    TestRuns runs(3, {{2, 4}});
    imageRenderGrayNToBilevel(1, &whole, &runs.table, ctx);
    for (std::int32_t y = 0; y < 32; ++y)
        for (std::int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(band.bit(x, y), y == 3 && x >= 2 && x < 4) << x << "," << y;
    TestBand outside(64, 32);
    ctx = im.context(&outside, screen.set);
    Trapezoid right = rectTrap(20, 64, 0, 32);
    imageRenderGray8ToBilevel(1, &right, nullptr, ctx);
    for (auto w : outside.words)
        EXPECT_EQ(w, 0u);
}

// The lookup table is built once per renderer and source id: a second call
// with the same key reuses it (even though the decode changed meanwhile),
// and ids differing only above the low 16 bits are different images.
TEST_F(BilevelGrayTest, LookupTableIsKeyedOnRendererAndWholeSourceId)
{
    TestScreen screen(8, 8, 21);
    TestImage im(16, 16, 4, 9);
    im.place(2, 2, 0, 0, 0);
    im.withDecode(0, 1);
    im.src.sourceId = 0x10001;
    auto render = [&](TestBand& band) {
        ImageRenderContext* ctx = im.context(&band, screen.set);
        Trapezoid t = rectTrap(0, 32, 0, 32);
        imageRenderGrayNToBilevel(1, &t, nullptr, ctx);
    };
    auto all = [](int, int) { return true; };
    TestBand first(32, 32);
    render(first);
    EXPECT_EQ(oracleMismatches(im, first, screen, all), 0);
    im.withDecode(1, 0);
    TestBand again(32, 32);
    render(again);
    EXPECT_EQ(again.words, first.words) << "the same key must reuse the table";
    im.src.sourceId = 0x20001;
    TestBand inverted(32, 32);
    render(inverted);
    EXPECT_NE(inverted.words, first.words) << "a new source id must rebuild the table";
    EXPECT_EQ(oracleMismatches(im, inverted, screen, all), 0);
    im.withDecode(0, 1);
    rendererLookupCache().sourceId = 0; // forces a rebuild under an unchanged image
    TestBand rebuilt(32, 32);
    render(rebuilt);
    EXPECT_EQ(rebuilt.words, first.words);
}

// Entry checks: a device of more than one bit per pixel is a limitcheck
// before anything is drawn; id 2 refuses depths it does not serve.
TEST_F(BilevelGrayTest, EntryChecksRaiseLimitcheck)
{
    TestScreen screen(4, 4, 2);
    struct {
        ImageRenderer r;
        std::int32_t deviceBits, sampleBits;
    } cases[] = {
        {imageRenderGray8ToBilevel, 2, 8},
        {imageRenderGrayNToBilevel, 8, 8},
        {imageRenderGrayNToBilevel, 1, 1},
    };
    for (auto c : cases) {
        TestImage im(4, 4, c.sampleBits, 1);
        TestBand band(32, 4);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        ctx->bitsPerPixel = c.deviceBits;
        Trapezoid t = rectTrap(0, 32, 0, 4);
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { c.r(1, &t, nullptr, ctx); }));
        EXPECT_EQ(frame.code(), kErrorLimitCheck);
        EXPECT_EQ(band.begins, 0);
    }
}

// A CIEBasedA image without a lookup procedure is converted through
// ImageSampleToDevice while its table is built, and has none afterwards.
TEST_F(BilevelGrayTest, CieBasedAImagesLookUpThroughTheDeviceForm)
{
    TestScreen screen(5, 5, 8);
    TestImage im(10, 10, 8, 12);
    im.src.space = kSpaceCieA;
    im.place(2, 2, 0, 0, 0);
    TestBand band(32, 32);
    ImageRenderContext* ctx = im.context(&band, screen.set);
    Trapezoid t = rectTrap(0, 32, 0, 32);
    imageRenderGray8ToBilevel(1, &t, nullptr, ctx);
    EXPECT_EQ(im.op.lookup, nullptr);
    // Without a device colour procedure the plain form is the sample.
    EXPECT_EQ(oracleMismatches(im, band, screen, [](int, int) { return true; }), 0);
    std::uint8_t out[4];
    im.op.lookupArg = nullptr;
    ImageSampleToDevice(51, out, &im.op, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0, 0, 0, 51}));
}

} // namespace

namespace {

// Hostile inverse matrices (not a number, infinite, huge and tiny entries,
// far translations) end in a picture or in nothing: no hang, no read
// outside the samples, no bit outside the trapezoid.
TEST_F(BilevelGrayTest, HostileMatricesPaintOnlyInsideTheirItems)
{
    TestScreen screen(4, 4, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float matrices[][6] = {
        {nan, 0, 0, 1, 0, 0},     {1, 0, 0, inf, 0, 0},    {1e30f, 0, 0, 1e30f, 0, 0},
        {1e-30f, 0, 0, 1e-30f, 0, 0}, {1, 0, 0, 1, -1e9f, 3e9f}, {0, 0, 0, 0, 0, 0},
        {1e5f, 1e5f, -1e5f, 1e5f, 0, 0}, {-inf, inf, nan, 0, 0, 0},
        // A step saturated at the most negative 16.16 value, from a reference
        // point that is not a number (mapped to 0, inside the samples).
        {-1e30f, 0, nan, 1, 0, 0}, {1, -1e30f, 0, nan, 0, 0},
    };
    for (const auto& m : matrices)
        for (ImageRenderer r : {imageRenderGray8ToBilevel, imageRenderGrayNToBilevel}) {
            TestImage im(9, 7, 8, 1);
            for (auto& v : im.values)
                v = 0;
            im.data = packSamples(im.values, 9, 7, 8, &im.rowBytes);
            im.src.rows[0] = im.data.data();
            std::memcpy(im.matrix, m, sizeof im.matrix);
            TestBand band(64, 16);
            ImageRenderContext* ctx = im.context(&band, screen.set);
            Trapezoid t = rectTrap(8, 40, 2, 10);
            r(1, &t, nullptr, ctx);
            for (std::int32_t y = 0; y < 16; ++y)
                for (std::int32_t x = 0; x < 64; ++x)
                    if (band.bit(x, y)) {
                        ASSERT_TRUE(x >= 8 && x < 40 && y >= 2 && y < 10) << x << "," << y;
                    }
            // ImageMark plans over the same matrix first.
            TestBand again(64, 16);
            ctx = im.context(&again, screen.set);
            ImageMark(1, &t, nullptr, ctx);
        }
}

} // namespace

namespace {

// Id 1 walks a decreasing row the way its walkers count: from position 5.0
// in steps of -0.25 it uses samples 5, 5, 5, 5, 4; from 5.25, samples 5, 4,
// 4, 4, 4.  Id 2 (the frame's rule) uses the integer part: 5, 4, 4, 4, 4
// and 5, 5, 4, 4, 4.
TEST_F(BilevelGrayTest, DecreasingWalksTakeEachRenderersSamples)
{
    TestScreen screen(4, 4, 2);
    struct {
        ImageRenderer r;
        float start;
        const char* bits; // pixels 0 to 4: 1 where sample 5 (black) was used
    } cases[] = {
        {imageRenderGray8ToBilevel, 5.0f, "11110"},
        {imageRenderGray8ToBilevel, 5.25f, "10000"},
        {imageRenderGrayNToBilevel, 5.0f, "10000"},
        {imageRenderGrayNToBilevel, 5.25f, "11000"},
    };
    for (auto c : cases) {
        TestImage im(8, 1, 8, 1);
        for (std::int32_t i = 0; i < 8; ++i)
            im.values[std::size_t(i)] = i == 5 ? 0 : 255;
        im.data = packSamples(im.values, 8, 1, 8, &im.rowBytes);
        im.src.rows[0] = im.data.data();
        // u = -0.25 (x + 0.49) + tx: pixel 0 at the start.
        im.matrix[0] = -0.25f;
        im.matrix[3] = 0.5f;
        im.matrix[4] = c.start + 0.25f * 0.49f;
        im.matrix[5] = 0.0f;
        TestBand band(32, 1);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        Trapezoid t = rectTrap(0, 5, 0, 1);
        c.r(1, &t, nullptr, ctx);
        std::string got;
        for (std::int32_t x = 0; x < 5; ++x)
            got += band.bit(x, 0) ? '1' : '0';
        EXPECT_EQ(got, c.bits) << c.start;
    }
}

} // namespace
} // namespace bilevelGrayTest
