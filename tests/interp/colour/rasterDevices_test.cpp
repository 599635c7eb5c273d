// Raster formats and the paint model each gets, the device-colour bytes,
// the raster checksum, frame devices painting trapezoids and glyph masks
// against the pixel oracle, cells cached through the cell callbacks and
// trimmed to their ink, erasing in 32000-pixel tiles, and the threshold
// stream of the default screen.
#include "colourFixture.h"

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "../device/deviceFixture.h"
#include "interp/colour/defaultScreen.h"
#include "interp/colour/rasterFormat.h"
#include "interp/device/rasterDevices.h"
#include "interp/device/runStream.h"

namespace rasterDevicesTest {
namespace {

// Gives each test fresh modules and a mark cache inside the interpreter memory that the base
// fixture sets up.
class RasterDeviceTest : public ColourTest {
protected:
    void SetUp() override
    {
        // Must come first: the modules below take their storage from the memory that the base
        // class prepares.
        ColourTest::SetUp();
        // The region pool, polygon scratch and mark cache of the last test
        // lay in its interpreter memory.
        regionModuleReset();
        polyModuleReset();
        markCacheReset();
        markCacheCreate(200000, 400);
        defaultScreenInit();
    }

    // A mask device whose glyph bitmap store is under test (its own mark
    // is never made).
    Device* storingMaskDevice()
    {
        if (maskDeviceProcsInit() != 1)
            return nullptr;
        // The description stores addresses, not values. The matrix and the slot pointer are
        // therefore members of the fixture, which outlive a device created here.
        CacheDeviceDescription desc{8, 8, 3000, 16, &identity_, &unusedMark_, nullptr};
        return maskDeviceCreate(&desc, 0x100);
    }

private:
    Matrix identity_{1, 0, 0, 1, 0, 0};
    MarkCacheSlot* unusedMark_ = nullptr;
};

// Element 1 of a colour space array is its family. The arrays are constants at namespace scope
// because a MarkColour keeps only a pointer to its space.
const std::int32_t kGraySpace[2] = {0, kFamilyGray};
const std::int32_t kRgbSpace[2] = {0, kFamilyRGB};
const std::int32_t kCmykSpace[2] = {0, kFamilyCMYK};
const std::int32_t kTintSpace[2] = {0, 3};

// ---- Formats and models ----

TEST_F(RasterDeviceTest, FormatsGetTheirModels)
{
    // These five models are never painted with. They serve as samples of their kind: two models
    // count as the same kind when their setColour functions are equal.
    ColourPaintModel* replicated = PaintModelGrayReplicated(0, 1);
    ColourPaintModel* screened = PaintModelGrayScreened(0, 4, 1, 2, 1);
    ColourPaintModel* contone = PaintModelGrayContone(0, 256, 1, 8);
    ColourPaintModel* cmyk = PaintModelCmykContone(nullptr, 0, 32);
    const ComponentEncoding cube[4] = {{0, 2, 4}, {0, 2, 2}, {0, 2, 1}, {}};
    ColourPaintModel* colour = PaintModelColourScreened(cube, 0, 4);
    struct Case {
        const char* name;
        std::uint32_t bits, layout, first, c1, c2, c3, c4;
        bool reversed, planar, direct;
        std::int32_t planes;
        // What rasterFormatInit() must derive, axis by axis; described below is what the chosen
        // model must report for the gray axis.
        ComponentEncoding axis[4];
        ColourPaintModel* kind;
        ComponentEncoding described; // the gray encoding the model reports
    };
    // The encodings follow from the level counts. A 5 x 5 x 5 cube has multipliers 25, 5 and 1 and
    // fills 125 values, so a gray ramp after it starts at 16 + 125 = 141. A reversed 2-bit ramp
    // starts at 3 and steps by -1, so three steps end at 0.
    const Case cases[] = {
        {"1-bit gray", 1, 0, 0, 0, 0, 0, 2, false, false, false, 1, {{}, {}, {}, {0, 2, 1}}, replicated, {0, 2, 1}},
        {"1-bit gray reversed", 1, 0, 0, 0, 0, 0, 2, true, false, false, 1, {{}, {}, {}, {1, 2, 0xFFFFFFFFu}},
         replicated, {1, 2, 0xFFFFFFFFu}},
        {"2-bit gray", 2, 0, 0, 0, 0, 0, 4, false, false, false, 1, {{}, {}, {}, {0, 4, 1}}, screened, {0, 4, 1}},
        {"2-bit gray reversed", 2, 0, 0, 0, 0, 0, 4, true, false, false, 1, {{}, {}, {}, {3, 4, 0xFFFFFFFFu}},
         screened, {3, 4, 0xFFFFFFFFu}},
        {"first colour into the ramp", 8, 0, 5, 0, 0, 0, 200, false, false, true, 1, {{}, {}, {}, {5, 200, 1}},
         contone, {5, 200, 1}},
        {"6x6x6 cube and gray diagonal", 8, 1, 16, 6, 6, 6, 6, false, false, false, 1,
         {{0, 6, 36}, {0, 6, 6}, {0, 6, 1}, {16, 6, 43}}, colour, {16, 6, 43}},
        {"gray ramp after the cube", 8, 2, 16, 5, 5, 5, 10, false, false, false, 1,
         {{0, 5, 25}, {0, 5, 5}, {0, 5, 1}, {16 + 125, 10, 1}}, colour, {16 + 125, 10, 1}},
        {"copier CMYK contone", 32, 4, 0, 256, 256, 256, 256, false, false, true, 1,
         {{0, 256, 1u << 24}, {0, 256, 1u << 16}, {0, 256, 1u << 8}, {0, 256, 1}}, cmyk, {0, 256, 1}},
        {"four CMYK planes", 8, 4, 0, 256, 256, 256, 256, false, true, true, 4,
         {{0, 256, 1}, {0, 256, 1}, {0, 256, 1}, {0, 256, 1}}, contone, {0, 256, 1}},
    };
    for (const Case& c : cases) {
        RasterFormat f;
        rasterFormatInit(&f, c.bits, c.layout, c.first, c.c1, c.c2, c.c3, c.c4, c.reversed, c.planar, c.direct);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(f.axes[i].base, c.axis[i].base) << c.name << " axis " << i;
            EXPECT_EQ(f.axes[i].levels, c.axis[i].levels) << c.name << " axis " << i;
            EXPECT_EQ(f.axes[i].multiplier, c.axis[i].multiplier) << c.name << " axis " << i;
        }
        // The number of planes goes in beside the format: four 8-bit planes get the gray contone
        // model, while a single 32-bit plane gets the CMYK one.
        ColourPaintModel* m = markingProcsChoose(&f, c.planes, nullptr);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->head.setColour, c.kind->head.setColour) << c.name;
        ComponentEncoding enc[4];
        // describe() returns the bits of one pixel in one plane, so the planar case expects 8 and
        // not 32.
        EXPECT_EQ(m->describe(m, enc, nullptr), std::int32_t(c.bits)) << c.name;
        EXPECT_EQ(enc[3].base, c.described.base) << c.name;
        EXPECT_EQ(enc[3].levels, c.described.levels) << c.name;
        EXPECT_EQ(enc[3].multiplier, c.described.multiplier) << c.name;
        // The flag is checked only for the reversed 1-bit format, where the replicated gray model
        // has to know its polarity.
        if (c.reversed && c.bits == 1) {
            EXPECT_EQ(m->valueFlag, 1) << c.name;
        }
        paintModelDestroy(m);
    }
    // The samples are still compared against inside the loop, so they are released only after it.
    for (ColourPaintModel* m : {replicated, screened, contone, cmyk, colour})
        paintModelDestroy(m);
}

TEST_F(RasterDeviceTest, RasterChecksum)
{
    std::uint32_t one = rasterOrder(0x00000003u);
    // The checksum adds a word and then rotates right by one bit: 0 + 3 = 3, whose low bit moves
    // to the top and leaves 0x80000001.
    EXPECT_EQ(rasterChecksum(&one, 32, 4, 1, 1, 0), 0x80000001u);
    // Three 8-bit pixels: the fourth byte of the word does not count, nor
    // does the row padding that the stride skips.
    std::uint32_t rows[4] = {rasterOrder(0xAABBCCDDu), rasterOrder(0x12345678u), rasterOrder(0x01020304u),
                             rasterOrder(0xFFFFFFFFu)};
    std::uint32_t g = 0x11111111u;
    // The expected value by hand: a stride of 8 bytes takes words 0 and 2 of rows, and 3 pixels of
    // 8 bits keep the upper 24 bits of each, hence the zero low bytes.
    for (std::uint32_t w : {0xAABBCC00u, 0x01020300u}) {
        std::uint32_t s = g + w;
        g = (s >> 1) | (s << 31);
    }
    EXPECT_EQ(rasterChecksum(rows, 3, 8, 2, 8, 0x11111111u), g);
}

TEST_F(RasterDeviceTest, DeviceColourBytes)
{
    struct Case {
        const std::int32_t* space;
        float c[4];
        // Expected results for the first argument 1 and for 4, in that order.
        std::uint8_t rgb[4], cmyk[4];
    };
    // The fourth byte in the first form is the gray level: pure red gives 0.3 * 255 = 76.5,
    // rounded to 77, and full cyan gives 0.7 * 255 = 178.5, rounded to 179. The second form holds
    // complements of ink, so full cyan is 0 and an absent ink 255; gray goes to the black byte
    // alone.
    const Case cases[] = {
        {kGraySpace, {0.5f}, {128, 128, 128, 128}, {255, 255, 255, 128}},
        {kGraySpace, {0.0f}, {0, 0, 0, 0}, {255, 255, 255, 0}},
        {kRgbSpace, {1, 0, 0}, {255, 0, 0, 77}, {255, 0, 0, 255}},
        {kRgbSpace, {1, 1, 1}, {255, 255, 255, 255}, {255, 255, 255, 255}},
        {kCmykSpace, {1, 0, 0, 0}, {0, 255, 255, 179}, {0, 255, 255, 255}},
        {kCmykSpace, {0, 0, 0, 1}, {0, 0, 0, 0}, {255, 255, 255, 0}},
        {kTintSpace, {1.0f}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // An odd address: the bytes around are left alone.
        std::uint8_t buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        colourToDeviceBytes(1, c.space, c.c, nullptr, nullptr, nullptr, buffer + 1);
        EXPECT_EQ(std::memcmp(buffer + 1, c.rgb, 4), 0) << c.space[1] << ": " << int(buffer[1]) << " "
                                                        << int(buffer[2]) << " " << int(buffer[3]) << " "
                                                        << int(buffer[4]);
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(buffer[5], 0xEE);
        // The second call writes over the bytes of the first, so these have to be compared before
        // it.
        colourToDeviceBytes(4, c.space, c.c, nullptr, nullptr, nullptr, buffer + 1);
        EXPECT_EQ(std::memcmp(buffer + 1, c.cmyk, 4), 0) << c.space[1] << ": " << int(buffer[1]) << " "
                                                         << int(buffer[2]) << " " << int(buffer[3]) << " "
                                                         << int(buffer[4]);
    }
}

// ---- Frame devices ----

// A raster of w x h pixels at the format's depth behind a frame device.
struct Frame {
    std::int32_t w, h, depth, stride;
    std::vector<std::uint32_t> words;
    // A member because the marker is given the address of this pointer, not just the address of
    // the pixels.
    std::uint32_t* plane;
    PaintDescriptor* d = nullptr;
    Device* device = nullptr;

    // The depth is the low half of f.bits. When no marker can be made, the constructor leaves
    // device null, which is what the tests assert on.
    Frame(const RasterFormat& f, std::int32_t width, std::int32_t height)
        : w(width), h(height), depth(std::int32_t(f.bits & 0xFFFF))
    {
        // Rows are padded to whole words: 70 pixels at 4 bits are 280 bits, so 9 words or 36
        // bytes.
        stride = (w * depth + 31) / 32 * 4;
        words.assign(std::size_t(stride / 4 * h), 0);
        plane = words.data();
        d = rasterMarkerCreate(1, &plane, stride, &f);
        if (!d)
            return;
        Matrix identity{1, 0, 0, 1, 0, 0};
        device = frameDeviceInit(nullptr, &identity, w, h, 0, 0, d, nullptr, 0, nullptr, nullptr, nullptr, 0);
    }
    ~Frame()
    {
        // The device was created on top of the marker d, so it is destroyed before it.
        if (device)
            device->procs->destroy(device, 0);
        if (d)
            markerDestroy(d);
    }
    // Asks the device for its bounds, because it places the origin in the middle of the page and
    // not at a corner.
    DeviceBounds bounds() const
    {
        DeviceBounds b;
        device->procs->getBounds(device, &b);
        return b;
    }
    // The pixel at device (x, y).
    std::uint32_t pixel(std::int32_t x, std::int32_t y) const
    {
        // Device coordinates are centred, so the bounds' corner is subtracted to reach the first
        // row and column. The point must lie inside the bounds; there is no check.
        DeviceBounds b = bounds();
        const auto* row = reinterpret_cast<const std::uint8_t*>(words.data()) + std::size_t((y - b.y0) * stride);
        std::int64_t bit = std::int64_t(x - b.x0) * depth;
        std::uint32_t v = 0;
        // Reads from bytes with the highest bit first, so the result does not depend on the host's
        // word order.
        for (std::int32_t i = 0; i < depth; ++i) {
            std::int64_t k = bit + i;
            v = (v << 1) | ((row[k >> 3] >> (7 - (k & 7))) & 1);
        }
        return v;
    }
    void colour(MarkColour* out, const std::int32_t* space, const float* c) const
    {
        *out = MarkColour{};
        // Only the pointer is kept, so the space array has to outlive the colour. The level bytes
        // come from the device itself and thus have the form that its own model expects.
        out->space = space;
        device->procs->colourToDeviceValue(device, space, c, nullptr, nullptr, nullptr, out->value);
    }
};

// Builds one region of trapezoids, each with its own bounding box. regionAddItems() returns the
// region to go on with, so its result must replace r. The caller frees it with regionFreeChain().
regionRecord* trapRegion(const std::vector<Trapezoid>& traps)
{
    regionRecord* r = regionInit(regionAllocOrFail(), nullptr);
    for (const Trapezoid& t : traps) {
        Box16 b;
        trapBounds(&b, t);
        r = regionAddItems(r, kRegionTraps, &t, sizeof t, &b);
    }
    return r;
}

// Makes n candidates and keeps those that lie within b, so the result can be shorter than n or
// even empty; callers assert on its size. Rows and right edges are half-open, as b is.
std::vector<Trapezoid> randomTraps(std::mt19937& rng, int n, DeviceBounds b)
{
    std::vector<Trapezoid> out;
    std::uniform_int_distribution<int> xs(b.x0, b.x1 - 1), ys(b.y0, b.y1 - 2), len(1, 12);
    std::uniform_real_distribution<double> slope(-1.5, 1.5);
    for (int i = 0; i < n; ++i) {
        // The start row alone does not keep the shape inside: in a 40-row frame, which ends at 20,
        // y0 = 17 with 5 rows reaches 22 and is dropped below.
        std::int32_t y0 = ys(rng), rows = len(rng), x = xs(rng);
        Trapezoid t{};
        t.y0 = std::int16_t(y0);
        t.y1 = std::int16_t(y0 + rows);
        double sl = slope(rng), sr = slope(rng);
        t.left = edgeAlong(x + 0.25, sl, rows);
        t.right = edgeAlong(x + len(rng) + 0.75, sr, rows);
        // Marks reach a frame already clipped to the page: keep inside.
        bool fits = t.y0 >= b.y0 && t.y1 <= b.y1;
        // Both edges are evaluated on every row, since sloping edges can cross or leave the bounds
        // somewhere between top and bottom.
        for (int k = 0; k < rows; ++k) {
            std::int32_t l = trapEdgeXAt(t.left, k, rows), r = trapEdgeXAt(t.right, k, rows);
            fits = fits && l <= r && l >= b.x0 && r <= b.x1;
        }
        if (fits)
            out.push_back(t);
    }
    return out;
}

TEST_F(RasterDeviceTest, CopierFormatPaintsTheComplementOfTheDeviceBytes)
{
    RasterFormat f;
    rasterFormatInit(&f, 32, 4, 0, 256, 256, 256, 256, false, false, true);
    Frame frame(f, 12, 8);
    ASSERT_NE(frame.device, nullptr);
    DeviceBounds b = frame.bounds();
    EXPECT_EQ(b.x0, -6);
    EXPECT_EQ(b.y0, -4);
    // Ink amounts and the bytes they must leave in memory, in the order cyan, magenta, yellow,
    // black. Ink 0.2 gives 0.2 * 255 = 51. The device bytes hold 255 minus the ink, and painting
    // complements them again.
    struct Case {
        float c[4];
        std::uint8_t bytes[4];
    } cases[] = {{{0, 0, 0, 1}, {0x00, 0x00, 0x00, 0xFF}},
                 {{1, 0, 0, 0}, {0xFF, 0x00, 0x00, 0x00}},
                 {{0.2f, 0.4f, 0.6f, 0.8f}, {51, 102, 153, 204}}};
    for (const Case& c : cases) {
        MarkColour colour;
        frame.colour(&colour, kCmykSpace, c.c);
        // The rectangle covers columns -2 to 2 and rows -1 to 1. Each case paints the same place
        // without clearing it, so paint that merged with old pixels instead of replacing them
        // would fail: the first case leaves black at 0xFF, the second needs 0.
        regionRecord* r = trapRegion({rectTrap(-2, 3, -1, 2)});
        frame.device->procs->mark(frame.device, r, nullptr, &colour);
        regionFreeChain(r);
        for (std::int32_t y = b.y0; y < b.y1; ++y)
            for (std::int32_t x = b.x0; x < b.x1; ++x) {
                // The bytes are compared in memory order, without going through a 32-bit value
                // that would depend on the host.
                const auto* px = reinterpret_cast<const std::uint8_t*>(frame.words.data()) +
                                 std::size_t((y - b.y0) * frame.stride + (x - b.x0) * 4);
                bool inside = x >= -2 && x < 3 && y >= -1 && y < 2;
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(px[k], inside ? c.bytes[k] : 0) << x << "," << y << " byte " << k;
            }
    }
}

TEST_F(RasterDeviceTest, TrapezoidsAndGlyphMasksMatchTheOracle)
{
    // A fixed seed makes the shapes the same in each run, so a failing pixel can be reproduced.
    std::mt19937 rng(27);
    for (std::uint32_t depth : {1u, 4u, 8u}) {
        RasterFormat f;
        // One bit is the halftoned format with 2 levels; 4 and 8 bits use the full 16 and 256
        // levels with the direct flag.
        rasterFormatInit(&f, depth, 0, 0, 0, 0, 0, depth == 1 ? 2 : (1u << depth), false, false, depth != 1);
        Frame frame(f, 70, 40);
        ASSERT_NE(frame.device, nullptr);
        DeviceBounds b = frame.bounds();
        const float dark[1] = {0.0f};
        MarkColour colour;
        frame.colour(&colour, kGraySpace, dark);
        // Gray 0 is the dark end of the ramp, so the pixel has all its bits set: 1, 15 or 255.
        std::uint32_t ink = (1u << depth) - 1;

        std::vector<Trapezoid> traps = randomTraps(rng, 60, b);
        ASSERT_GT(traps.size(), 10u);
        regionRecord* r = trapRegion(traps);
        // The expected pixels come from the region itself and must be taken before the region is
        // freed.
        PixelSet want = regionPixels(r);
        frame.device->procs->mark(frame.device, r, nullptr, &colour);
        regionFreeChain(r);

        // Glyph masks: random bitmaps, some touching the edges.
        std::vector<std::vector<std::uint32_t>> bits;
        // Sized in full before the first item is made, since the items hold pointers to its
        // elements and growth would move them.
        std::vector<MaskBitmap> masks(6);
        std::vector<MaskItem> items;
        bits.reserve(6);
        for (int i = 0; i < 6; ++i) {
            // Widths run from 5 to 44 and heights from 3 to 14, so some masks need one word to a
            // row and others two.
            std::uint16_t mw = std::uint16_t(5 + rng() % 40), mh = std::uint16_t(3 + rng() % 12);
            std::int32_t rowWords = (mw + 31) / 32;
            bits.emplace_back(std::size_t(rowWords * mh), 0);
            for (int y = 0; y < mh; ++y)
                for (int x = 0; x < mw; ++x)
                    if (rng() % 3 == 0)
                        bits.back()[std::size_t(y * rowWords + x / 32)] |= 0x80000000u >> (x % 32);
            // The bits were set in host words, leftmost pixel highest; the masks are read in
            // raster byte order, so every word is converted once the drawing is finished.
            for (auto& w : bits.back())
                w = rasterOrder(w);
            masks[std::size_t(i)] = MaskBitmap{mw, mh, bits.back().data(), 0, 0};
            std::int32_t x = b.x0 + std::int32_t(rng() % std::uint32_t(70 - mw + 1));
            std::int32_t y = b.y0 + std::int32_t(rng() % std::uint32_t(40 - mh + 1));
            // The first two masks are pushed into the top left and bottom right corners, where a
            // fill that runs one pixel too far would leave the raster.
            if (i == 0)
                x = b.x0, y = b.y0;
            if (i == 1)
                x = b.x1 - mw, y = b.y1 - mh;
            items.push_back(MaskItem{x, y, &masks[std::size_t(i)]});
        }
        regionRecord* m = regionInit(regionAllocOrFail(), nullptr);
        for (const MaskItem& it : items) {
            Box16 box{std::int16_t(it.x), std::int16_t(it.x + it.mask->width), std::int16_t(it.y),
                      std::int16_t(it.y + it.mask->height)};
            // Each mask gets its own box, with the right and lower ends excluded, as trapBounds()
            // gives the trapezoids theirs.
            m = regionAddItems(m, kRegionMasks, &it, sizeof it, &box);
            std::int32_t rowWords = (it.mask->width + 31) / 32;
            for (int y = 0; y < it.mask->height; ++y)
                for (int x = 0; x < it.mask->width; ++x)
                    if (rasterOrder(it.mask->data[y * rowWords + x / 32]) & (0x80000000u >> (x % 32)))
                        want.insert({it.x + x, it.y + y});
        }
        frame.device->procs->mark(frame.device, m, nullptr, &colour);
        regionFreeChain(m);

        // The masks were painted over the trapezoids without erasing, so the raster must show the
        // union of both, which is what want has gathered.
        for (std::int32_t y = b.y0; y < b.y1; ++y)
            for (std::int32_t x = b.x0; x < b.x1; ++x)
                ASSERT_EQ(frame.pixel(x, y), want.count({x, y}) ? ink : 0u) << depth << " bits at " << x << "," << y;
    }
}

TEST_F(RasterDeviceTest, CellsAreCachedTrimmedToTheirInk)
{
    RasterFormat f;
    rasterFormatInit(&f, 8, 0, 0, 0, 0, 0, 256, false, false, true);
    Frame frame(f, 64, 40);
    ASSERT_NE(frame.device, nullptr);
    auto* cells = static_cast<const CellCallbacks*>(frame.device->procs->cellCallbacks(frame.device));
    ASSERT_NE(cells, nullptr);
    // 33 pixels need two words to a row, so two rows take 16 bytes; 12 more come on top.
    EXPECT_EQ(cells->bytes(33, 2), 28u);
    CellContext cx{};
    cx.format = frame.device->format;

    // A 100 x 100 cell whose ink is a triangle-topped shape inside the
    // box 50 .. 59 x 40 .. 49.
    MarkCacheSlot* slot = nullptr;
    // Offsets are 16.16 fixed point. Starting from 7 and not from 0 shows whether the trimming
    // adds to the offset or overwrites it.
    std::int32_t offset[2] = {7 << 16, 0};
    ASSERT_EQ(cells->begin(&slot, offset, 100, 100, &cx), 1);
    EXPECT_EQ(cells->begin(&slot, offset, 100, 100, &cx), 0); // one cell at a time
    // The shape is far smaller than the cell and away from its edges, so trimming has something to
    // remove on all four sides.
    Trapezoid shape{};
    shape.y0 = 40;
    shape.y1 = 50;
    shape.left = edgeAlong(54.0, -0.5, 10);
    shape.right = edgeAlong(56.0, 0.45, 10);
    regionRecord* r = trapRegion({shape});
    // Taken in the coordinates of the untrimmed cell; c0 and r0 below translate them to the stored
    // bitmap.
    PixelSet cellPixels = regionPixels(r);
    cells->mark(r, &cx);
    regionFreeChain(r);
    // end() is where the cell is trimmed and the slot and offset are filled in, so both are looked
    // at only after it.
    cells->end(&cx);
    EXPECT_EQ(cx.active, 0);
    ASSERT_NE(slot, nullptr);
    // Finds the box around the ink from the oracle's pixels. The start values lie outside the 100
    // x 100 cell, so the first pixel replaces all four.
    std::int32_t c0 = 1000, r0 = 1000, c1 = -1, r1 = -1;
    for (auto [x, y] : cellPixels)
        c0 = std::min(c0, x), c1 = std::max(c1, x), r0 = std::min(r0, y), r1 = std::max(r1, y);
    EXPECT_EQ(slot->width, c1 - c0 + 1);
    EXPECT_EQ(slot->height, r1 - r0 + 1);
    // Trimming c0 empty columns moves the bitmap's left edge to the right by as much, so the
    // offset grows from 7 to 7 + c0; the same holds for the rows from 0.
    EXPECT_EQ(offset[0], (7 + c0) << 16);
    EXPECT_EQ(offset[1], r0 << 16);
    const std::uint32_t* data = arenaAt<std::uint32_t>(slot->data);
    EXPECT_EQ(data[0], 0xFFFFFFFFu); // the bitmap form's header word

    // Painted at (-20, -10) on the frame, the cell gives back its pixels.
    MaskBitmap bitmap{slot->width, slot->height, data + 1, 0, 0};
    // The bitmap is passed without its header word and without the flag of the cache form, hence
    // data + 1 above.
    MaskItem item{-20, -10, &bitmap};
    Box16 box{-20, std::int16_t(-20 + slot->width), -10, std::int16_t(-10 + slot->height)};
    regionRecord* m = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionMasks, &item, sizeof item, &box);
    const float dark[1] = {0.0f};
    MarkColour colour;
    frame.colour(&colour, kGraySpace, dark);
    frame.device->procs->mark(frame.device, m, nullptr, &colour);
    regionFreeChain(m);
    DeviceBounds b = frame.bounds();
    for (std::int32_t y = b.y0; y < b.y1; ++y)
        for (std::int32_t x = b.x0; x < b.x1; ++x) {
            // Undoes the placement and the trimming: frame pixel (-20, -10) is the top left pixel
            // of the bitmap, which was (c0, r0) in the cell.
            bool ink = cellPixels.count({x + 20 + c0, y + 10 + r0}) > 0;
            ASSERT_EQ(frame.pixel(x, y), ink ? 255u : 0u) << x << "," << y;
        }
    // The finished entry belongs to the caller, here the test, which frees it after the last use
    // of its data.
    markCacheEntryFree(slot);

    // A cell without ink: an empty entry and no offset.
    MarkCacheSlot* empty = nullptr;
    // Starts from values other than 0, so that a begin or end which never touches the offset would
    // be noticed.
    std::int32_t none[2] = {5, 5};
    ASSERT_EQ(cells->begin(&empty, none, 16, 16, &cx), 1);
    cells->end(&cx);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->width, 0);
    EXPECT_EQ(empty->height, 0);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[1], 0);
    markCacheEntryFree(empty);
}

TEST_F(RasterDeviceTest, DescribeReportsTheModelsLevels)
{
    struct Collected {
        // Has to stay the first member: the callback gets a pointer to the head and casts it back
        // to the whole record.
        DeviceDescriber head;
        std::vector<std::pair<std::string, std::int32_t>> entries;
    };
    struct Case {
        std::uint32_t bits, layout, c1, c4;
        bool direct;
        std::int32_t kind;
        std::vector<std::pair<std::string, std::int32_t>> want;
    };
    // Only axes that the format has are reported. The 8-bit layout 1 has a cube and a gray ramp,
    // which makes four colours; layout 3 has no gray entry.
    const Case cases[] = {
        {8, 0, 0, 256, true, 3, {{"GrayValues", 256}, {"Colors", 1}, {"FirstColor", 0}}},
        {4, 3, 2, 0, false, 5,
         {{"RedValues", 2}, {"GreenValues", 2}, {"BlueValues", 2}, {"Colors", 3}, {"FirstColor", 0}}},
        {8, 1, 6, 6, false, 6,
         {{"RedValues", 6}, {"GreenValues", 6}, {"BlueValues", 6}, {"GrayValues", 6}, {"Colors", 4},
          {"FirstColor", 0}}},
    };
    for (const Case& c : cases) {
        RasterFormat f;
        rasterFormatInit(&f, c.bits, c.layout, 0, c.c1, c.c1, c.c1, c.c4, false, false, c.direct);
        Frame frame(f, 8, 8);
        ASSERT_NE(frame.device, nullptr);
        Collected got{};
        // The slot is a plain function pointer, so the lambda cannot capture got and finds it
        // through the describer argument.
        got.head.add = [](const char* key, std::int32_t value, DeviceDescriber* d) {
            reinterpret_cast<Collected*>(d)->entries.push_back({key, value});
        };
        frame.device->procs->describe(frame.device, &got.head);
        EXPECT_EQ(got.head.kind, c.kind) << c.layout;
        // Comparing the vectors checks the order of the entries too, not only their values.
        EXPECT_EQ(got.entries, c.want) << c.layout;
    }
}

TEST_F(RasterDeviceTest, MatrixCentring)
{
    struct Case {
        Matrix in;
        std::int32_t w, h;
        float tx, ty;
    } cases[] = {
        {{1, 0, 0, 1, 0, 0}, 100, 100, -50.0f, -50.5f},
        {{1, 0, 0, -1, 0, 10}, 100, 100, -50.0f, 40.5f},
        {{-1, 0, 0, 1, 3, 0}, 9, 4, 1.5f, -2.5f},
    };
    // A positive scale subtracts half the size: 0 - 50 = -50 across, and half a pixel more down
    // the page, -50.5. With a negative scale the expected values are the size's half minus the old
    // offset: 9 / 2 - 3 = 1.5 across and 50 - 10 + 0.5 = 40.5 down.
    for (const Case& c : cases) {
        Matrix m = c.in;
        deviceMatrixCentre(&m, c.w, c.h);
        EXPECT_FLOAT_EQ(m.tx, c.tx);
        EXPECT_FLOAT_EQ(m.ty, c.ty);
    }
}

// A raster device whose mark slot only counts the rectangles it gets.
struct CountingDevice {
    RasterDeviceRecord head{};
    DeviceProcs procs{};
    // Static because the mark slot is a function pointer without captures. It outlives a device,
    // so each case clears it first.
    static inline std::vector<DeviceBounds> seen;

    explicit CountingDevice(DeviceBounds b)
    {
        // Copies the base table before replacing mark, so the shared table that other devices use
        // is left as it was.
        procs = *baseRasterProcs();
        procs.mark = [](Device*, regionRecord* r, regionRecord*, MarkColour*) {
            // Only the first trapezoid is recorded, so the count of rectangles holds as long as
            // the eraser sends one to a region.
            const Trapezoid& t = regionItems<Trapezoid>(r)[0];
            // Items are relative to the region's origin, which must be added: a page may reach
            // beyond what the 16-bit fields of a trapezoid hold.
            seen.push_back(DeviceBounds{r->originX + t.left.first, r->originX + t.right.first, r->originY + t.y0,
                                        r->originY + t.y1});
            return 0;
        };
        // The head points to the table inside this same object, so a copy would go on using the
        // original's table.
        head.raster.head.procs = &procs;
        head.bounds = b;
    }
};

TEST_F(RasterDeviceTest, ErasingCoversTheBoundsInTiles)
{
    // The page of 4800 x 6600 fits into one tile. A width of 40000 takes 32000 + 8000, and 40000 x
    // 32995 needs two tiles in each direction.
    struct Case {
        DeviceBounds bounds;
        std::size_t rectangles;
    } cases[] = {
        {{-2400, 2400, -3300, 3300}, 1},
        {{0, 40000, 0, 100}, 2},
        {{-20000, 20000, 5, 33000}, 4},
    };
    for (const Case& c : cases) {
        CountingDevice::seen.clear();
        CountingDevice d(c.bounds);
        const std::uint8_t white[4] = {255, 255, 255, 255};
        rasterErasePage(&d.head.raster.head, white);
        EXPECT_EQ(CountingDevice::seen.size(), c.rectangles);
        std::int64_t area = 0;
        for (const DeviceBounds& r : CountingDevice::seen) {
            EXPECT_LE(r.x1 - r.x0, 32000);
            EXPECT_GE(r.x0, c.bounds.x0);
            EXPECT_LE(r.x1, c.bounds.x1);
            EXPECT_GE(r.y0, c.bounds.y0);
            EXPECT_LE(r.y1, c.bounds.y1);
            area += std::int64_t(r.x1 - r.x0) * (r.y1 - r.y0);
        }
        // The tiles lie inside the bounds, so a strip left out or painted twice changes the sum of
        // their areas.
        EXPECT_EQ(area, std::int64_t(c.bounds.x1 - c.bounds.x0) * (c.bounds.y1 - c.bounds.y0));
    }
}

// ---- The threshold stream ----

TEST_F(RasterDeviceTest, ThresholdStreamRepeatsTheDefaultScreen)
{
    // One full period of the stream; the reads below go round it twice to cover the return to its
    // start.
    const std::uint8_t thresholds[24] = {0x3f, 0xe9, 0x7f, 0xbf, 0xff, 0xaa, 0x55, 0x2a, 0x6a, 0x15, 0xd4, 0x94,
                                         0x7f, 0xbf, 0x3f, 0xe9, 0x55, 0x2a, 0xff, 0xaa, 0xd4, 0x94, 0x6a, 0x15};
    ScreenSet* set = defaultScreenSet();
    ASSERT_NE(set, nullptr);
    ScreenRecord* r = set->screens[0];
    ASSERT_NE(r, nullptr);
    // Other owners may hold the screen, so the counts are compared with this value and not with a
    // fixed number.
    std::int32_t references = r->references;
    for (bool dataGoes : {false, true}) {
        // An open stream holds a reference to the screen, which keeps the record alive until
        // close() gives it back.
        StreamRecord* s = screenStreamOpen(r);
        EXPECT_EQ(r->references, references + 1);
        EXPECT_EQ(s->streamClass->bytesAvailable(s), 24);
        // The screen can be had from the stream only while nothing has been read; after the loop
        // the same call must return null.
        EXPECT_EQ(thresholdStreamScreen(s), r);
        for (int i = 0; i < 48; ++i) {
            // Byte 6 lies inside the second run of four, so the stream has buffered bytes and must
            // also fetch the next run after the data has gone.
            if (dataGoes && i == 6) {
                // Mid-run: the screen's data goes to the disk store.
                ASSERT_TRUE(screenStoreWrite(r));
                ASSERT_TRUE(screenStoreWrite(r));
                ASSERT_EQ(r->data, nullptr);
            }
            ASSERT_EQ(streamGetc(s), thresholds[i % 24]) << i;
        }
        EXPECT_EQ(thresholdStreamScreen(s), nullptr);
        s->streamClass->close(s);
        EXPECT_EQ(r->references, references);
    }
    // The data gone and its stored copy lost too: the stream reports an
    // error, raises nothing and still closes.
    {
        StreamRecord* s = screenStreamOpen(r);
        // Reading one byte loads the first run of four, so the three bytes after it are still
        // served once the data is lost.
        ASSERT_EQ(streamGetc(s), thresholds[0]);
        // The rounds above may have left the data in memory or not; either way it must be gone
        // before the files are removed.
        if (r->data) {
            ASSERT_TRUE(screenStoreWrite(r));
            ASSERT_TRUE(screenStoreWrite(r));
        }
        ASSERT_EQ(r->data, nullptr);
        for (const char* suffix : {".C", ".T"})
            for (const std::string& f : storeFiles(suffix))
                std::filesystem::remove(f);
        for (int i = 1; i < 4; ++i) // the rest of the first run is in the stream's buffer
            ASSERT_EQ(streamGetc(s), thresholds[i]);
        // Byte 4 starts the second run, the first that needs the lost data.
        EXPECT_EQ(streamGetc(s), -1);
        EXPECT_NE(s->flags & kStreamHasError, 0u);
        s->streamClass->close(s);
        EXPECT_EQ(r->references, references);
    }
    // Only the flag and the two sides are filled in. The total is the area of both squares: 3 * 3
    // + 2 * 2 = 13.
    ScreenRecord twoSquares{};
    twoSquares.flags = kScreenTwoSquare;
    twoSquares.twoSquareX = 3;
    twoSquares.twoSquareY = 2;
    EXPECT_EQ(thresholdStreamTotal(&twoSquares), 13);
}

} // namespace

// ---- Mask devices and stored glyph bitmaps ----

namespace {

struct Gathered {
    PixelSet pixels;
};

// Callback for maskToRunRegions(). It adds to the set that argument points to, so the result is
// complete however many regions the mask is split into.
void gather(regionRecord* region, void* argument)
{
    const RunTable& t = regionItems<RunTable>(region)[0];
    addRunPixels(static_cast<Gathered*>(argument)->pixels, t, region->originX, region->originY);
}

// The pixels of a cached mask slot (either form) placed at (x, y).
PixelSet slotPixels(MarkCacheSlot* slot, std::int32_t x, std::int32_t y)
{
    // Passes the slot's data from its first word, with the flag that says so: that word tells
    // whether a bitmap or a run stream follows.
    MaskBitmap mask{slot->width, slot->height, arenaAt<std::uint32_t>(slot->data), 0, kMaskMarkCache};
    const std::int32_t position[2] = {x, y}, offset[2] = {0, 0};
    Gathered g;
    maskToRunRegions(&mask, position, offset, &g, gather);
    return g.pixels;
}

// Used to move a trimmed glyph back to where it was drawn before it is compared.
PixelSet shifted(const PixelSet& s, std::int32_t dx, std::int32_t dy)
{
    PixelSet out;
    for (auto [x, y] : s)
        out.insert({x + dx, y + dy});
    return out;
}

} // namespace

TEST_F(RasterDeviceTest, BitmapSizes)
{
    struct {
        std::int32_t w, h;
        std::uint32_t mask, pixmap, pixmapHeader, cell;
    } cases[] = {{1, 1, 8, 4, 8, 16}, {32, 2, 12, 8, 12, 20}, {33, 2, 20, 16, 20, 28}};
    // A mask takes a 4-byte header plus whole words for each row: 33 x 2 gives 4 + 2 * 8 = 20.
    // Without the header that is 16, as pixmapBytes() gives for 0x100; 0x101 adds the header
    // again, and a cell has 8 bytes more than a mask.
    for (const auto& c : cases) {
        EXPECT_EQ(maskBytes(c.w, c.h), c.mask);
        EXPECT_EQ(pixmapBytes(c.w, c.h, 0x100), c.pixmap);
        EXPECT_EQ(pixmapBytes(c.w, c.h, 0x101), c.pixmapHeader);
        EXPECT_EQ(cellBytes(c.w, c.h), c.cell);
    }
}

TEST_F(RasterDeviceTest, MaskDevicesStoreGlyphsAsRunStreamsOrBitmaps)
{
    ASSERT_EQ(maskDeviceProcsInit(), 1);
    Matrix identity{1, 0, 0, 1, 0, 0};
    MarkColour ink{};
    ink.space = kGraySpace;

    // One RunTable and nothing else: stored as a run stream, never drawn.
    {
        MarkCacheSlot* slot = nullptr;
        std::int32_t offset[2] = {0, 0};
        CacheDeviceDescription desc{64, 40, 3000, 16, &identity, &slot, offset};
        Device* d = maskDeviceCreate(&desc, 0x100);
        ASSERT_NE(d, nullptr);
        // The third row is empty and the fourth spans the whole width of 64, two cases a run coder
        // must not confuse with the end of the data.
        OwnedRuns runs(5, {{{3, 9}, {20, 41}}, {{4, 10}}, {}, {{0, 64}}, {{30, 31}}});
        regionRecord* r = regionAddRunRow(regionInit(regionAllocOrFail(), nullptr), &runs.table);
        ASSERT_NE(r, nullptr);
        PixelSet want = regionPixels(r);
        d->procs->mark(d, r, nullptr, &ink);
        regionFreeChain(r);
        // The slot pointer in the description is checked only after the device is destroyed, when
        // the glyph has been handed over.
        d->procs->destroy(d, 0);
        ASSERT_NE(slot, nullptr);
        EXPECT_NE(arenaAt<std::uint32_t>(slot->data)[0], 0xFFFFFFFFu); // a run stream
        // A stored run table keeps the full size of the cell and is not trimmed, so its pixels are
        // compared without an offset.
        EXPECT_EQ(slot->width, 64);
        EXPECT_EQ(slot->height, 40);
        EXPECT_EQ(slotPixels(slot, 0, 0), want);
        markCacheEntryFree(slot);
    }

    // Trapezoids: drawn, trimmed to the ink, then coded when that is smaller.
    std::mt19937 rng(3);
    // The last field but three of the description decides about coding: at 16 the drawn glyph
    // becomes a run stream, while 1 << 20 is far above the size of this bitmap and leaves it as it
    // is.
    for (std::uint32_t least : {16u, 1u << 20}) {
        MarkCacheSlot* slot = nullptr;
        std::int32_t offset[2] = {0, 0};
        CacheDeviceDescription desc{90, 50, 3000, least, &identity, &slot, offset};
        Device* d = maskDeviceCreate(&desc, 0x100);
        ASSERT_NE(d, nullptr);
        // The shapes stay within columns 10 to 79 and rows 8 to 44 of a 90 x 50 cell, so there is
        // an empty margin on every side for the trimming to remove.
        std::vector<Trapezoid> traps = randomTraps(rng, 12, DeviceBounds{10, 80, 8, 45});
        ASSERT_FALSE(traps.empty());
        regionRecord* r = trapRegion(traps);
        PixelSet want = regionPixels(r);
        d->procs->mark(d, r, nullptr, &ink);
        regionFreeChain(r);
        d->procs->destroy(d, 0);
        ASSERT_NE(slot, nullptr);
        bool stream = arenaAt<std::uint32_t>(slot->data)[0] != 0xFFFFFFFFu;
        EXPECT_EQ(stream, least == 16u);
        // The offset is 16.16 fixed point and tells how far the trimmed glyph has moved; adding
        // its whole part restores the drawn position.
        EXPECT_EQ(shifted(slotPixels(slot, 0, 0), offset[0] >> 16, offset[1] >> 16), want);
        markCacheEntryFree(slot);
    }
}

TEST_F(RasterDeviceTest, StoredGlyphBitmaps)
{
    Device* d = storingMaskDevice();
    ASSERT_NE(d, nullptr);
    for (std::uint32_t least : {16u, 1u << 20}) {
        // maskBytes() counts a header word that the caller does not fill in, hence the 4 bytes
        // less: 4 words for each of 20 rows make 320 bytes.
        GlyphBitmapRequest req{100, 20, maskBytes(100, 20) - 4, 4000, nullptr, 0, least};
        MarkCacheSlot* slot = maskCacheAlloc(d, &req);
        ASSERT_NE(slot, nullptr);
        ASSERT_NE(req.bits, nullptr);
        EXPECT_GE(req.usable, req.size);
        auto* bits = static_cast<std::uint32_t*>(req.bits);
        // Only ink bits are set below, so the buffer has to start out cleared.
        std::memset(bits, 0, req.size);
        PixelSet want;
        // Rows 2 to 16 have ink from 7 to 29, and rows 13 to 16 go on to column 69. Such long runs
        // code into less space than the bitmap.
        for (std::int32_t y = 2; y < 17; ++y)
            for (std::int32_t x = 7; x < 70; ++x)
                if (x < 30 || y > 12) {
                    bits[y * 4 + x / 32] |= rasterOrder(0x80000000u >> (x % 32));
                    want.insert({x, y});
                }
        // Storing may return a different slot from the one allocated, so from here on only the
        // returned one is used and freed.
        MarkCacheSlot* stored = maskCacheStore(d, slot, &req);
        ASSERT_NE(stored, nullptr);
        bool stream = arenaAt<std::uint32_t>(stored->data)[0] != 0xFFFFFFFFu;
        EXPECT_EQ(stream, least == 16u);
        // Unlike a glyph drawn on a mask device, one stored this way keeps the size that was
        // requested, empty margins included.
        EXPECT_EQ(stored->width, 100);
        EXPECT_EQ(slotPixels(stored, 0, 0), want);
        markCacheEntryFree(stored);
    }
    // An empty glyph becomes an empty entry.
    GlyphBitmapRequest none{0, 0, 0, 0, nullptr, 0, 16};
    MarkCacheSlot* slot = maskCacheAlloc(d, &none);
    ASSERT_NE(slot, nullptr);
    MarkCacheSlot* empty = maskCacheStore(d, slot, &none);
    EXPECT_EQ(empty->width, 0);
    EXPECT_EQ(empty->height, 0);
    markCacheEntryFree(empty);
    d->procs->destroy(d, 0);
}

// Counts the calls of the move hook, a lambda without captures that can reach only a variable
// outside the test.
int cacheMoves = 0;

// A glyph whose first buffer moves while its bitmap is stored: the cache is
// full, its holes are all smaller than the stored copy, and compacting
// slides small blocks together into a hole the buffer then moves to.
TEST_F(RasterDeviceTest, StoredGlyphSurvivesTheCacheCompacting)
{
    Device* d = storingMaskDevice();
    ASSERT_NE(d, nullptr);
    // Replaces the roomy cache of the fixture with one small enough to be filled up.
    markCacheReset();
    markCacheCreate(40960 + 12 * 250, 200); // five pages of blocks, no more
    cacheMoves = 0;
    markCacheMoveHooksSet([] { ++cacheMoves; }, nullptr);

    // A two-page run of small blocks ahead of the glyph's buffer: a large
    // block opens it and small ones take its place.
    std::vector<MarkCacheSlot*> ahead, behind;
    MarkCacheSlot* opener = markCacheEntryCreate(9000);
    ASSERT_NE(opener, nullptr);
    // Made while the large block still holds its pages, so these small ones have to go elsewhere;
    // the next 17 can then use the freed run.
    for (int i = 0; i < 14; ++i)
        ahead.push_back(markCacheEntryCreate(496));
    markCacheEntryFree(opener);
    for (int i = 0; i < 17; ++i)
        ahead.push_back(markCacheEntryCreate(496));
    // The first buffer: larger than the reserve, so a block of its own.
    GlyphBitmapRequest req{320, 50, 9000, 0, nullptr, 0, 1u << 20};
    MarkCacheSlot* slot = maskCacheAlloc(d, &req);
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(req.bits, nullptr);
    // Fills the cache until a small block no longer fits, so that the only room left is what the
    // loop below opens.
    while (MarkCacheSlot* f = markCacheEntryCreate(496))
        behind.push_back(f);
    // Keeps every third block, so a hole is at most two neighbours of 496 bytes wide. The bitmap
    // needs 10 words for each of 50 rows, 2000 bytes, and fits only after the blocks are moved
    // together.
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        ASSERT_NE(ahead[i], nullptr);
        if (i % 3)
            markCacheEntryFree(std::exchange(ahead[i], nullptr));
    }

    auto* bits = static_cast<std::uint32_t*>(req.bits);
    std::memset(bits, 0, req.size);
    PixelSet want;
    // Each row starts 5 pixels further right than the one before, so rows that get displaced or
    // overwritten during the move do not match.
    for (std::int32_t y = 0; y < 50; ++y)
        for (std::int32_t x = y * 5; x < 320; x += 3) {
            bits[y * 10 + x / 32] |= rasterOrder(0x80000000u >> (x % 32));
            want.insert({x, y});
        }
    // Moves made while the cache was being filled do not count; only those during the store are of
    // interest.
    cacheMoves = 0;
    MarkCacheSlot* stored = maskCacheStore(d, slot, &req);
    // The hook is taken out right after the store, before the frees below and before a failed
    // assertion could leave the test with it still set.
    markCacheMoveHooksSet(nullptr, nullptr);
    EXPECT_GT(cacheMoves, 0);
    ASSERT_NE(stored, nullptr);
    // If the glyph stayed in its first buffer, the copy that must survive the compacting would
    // never have been made, and the pixel check would prove nothing.
    ASSERT_NE(stored, slot) << "the bitmap kept its first buffer";
    EXPECT_EQ(arenaAt<std::uint32_t>(stored->data)[0], 0xFFFFFFFFu);
    EXPECT_EQ(stored->width, 320);
    EXPECT_EQ(stored->height, 50);
    EXPECT_EQ(slotPixels(stored, 0, 0), want);
    markCacheEntryFree(stored);
    for (auto* list : {&ahead, &behind})
        for (MarkCacheSlot* f : *list)
            markCacheEntryFree(f);
    d->procs->destroy(d, 0);
}

} // namespace rasterDevicesTest
