// Drawing-engine marking over the fake engine: the commands trapezoids,
// run tables and masks become, the destination sent once per origin, and a
// run table split where the block fills.
#include <array>
#include <cstring>
#include <vector>

#include "fakeEngine.h"

#include "interp/colour/paintModels.h"
#include "interp/colour/screen.h"
#include "interp/memory/heap.h"
#include "interp/device/renderEngineMarks.h"
#include "interp/device/runStream.h"
#include "interp/device/displayListItems.h"
#include "interp/error/error.h"

namespace renderEngineMarksTest {
namespace {

using Words = std::vector<std::uint32_t>;

std::uint32_t pack(std::int32_t a, std::int32_t b) { return (std::uint32_t(std::uint16_t(a)) << 16) | std::uint16_t(b); }

// The commands of a list with the given top byte.
std::vector<Words> commandsOf(const Words& list, std::uint32_t top)
{
    std::vector<Words> out;
    for (std::size_t i = 0; i < list.size();) {
        std::size_t n = std::size_t(commandLength(&list[i]));
        if ((list[i] >> 24) == top)
            out.emplace_back(list.begin() + std::ptrdiff_t(i), list.begin() + std::ptrdiff_t(i + n));
        i += n;
    }
    return out;
}

class EngineMarksTest : public FakeEngineTest {
protected:
    std::uint32_t* band = nullptr;
    PaintDescriptor* descriptor = nullptr;
    MarkParams params{};
    std::uint32_t engineBytes = 0; // engine memory of its own (the reserved region), or none

    void SetUp() override
    {
        FakeEngineTest::SetUp();
        if (engineBytes) {
            fake.memorySize = engineBytes;
            fake.memory = static_cast<std::uint8_t*>(memAlloc(engineBytes));
            ASSERT_NE(fake.memory, nullptr);
        }
        start();
        engineMarksReset();
        band = static_cast<std::uint32_t*>(memCalloc(64, 256));
        descriptor = static_cast<PaintDescriptor*>(memCalloc(1, sizeof(PaintDescriptor)));
        params.descriptor = descriptor;
        engineMarkTarget(descriptor, band, 256, 0x80);
    }

    void TearDown() override
    {
        memFree(band);
        memFree(descriptor);
        FakeEngineTest::TearDown();
        memFree(fake.memory);
    }
};

Trapezoid trap(std::int16_t y0, std::int16_t y1, std::int16_t lf, std::int16_t ll, std::int16_t rf, std::int16_t rl)
{
    return Trapezoid{y0, y1, TrapEdge{lf, ll, std::int32_t(lf) << 16, 0}, TrapEdge{rf, rl, std::int32_t(rf) << 16, 0}};
}

TEST_F(EngineMarksTest, TrapezoidsTakeTheFormTheirRowsAllow)
{
    Trapezoid traps[] = {
        trap(5, 6, 10, 10, 20, 20),    // one row
        trap(5, 50, 10, 10, 20, 20),   // a rectangle
        trap(7, 9, 10, 12, 20, 25),    // two slanted rows
        trap(10, 13, 10, 10, 20, 26),  // three rows, the left edge vertical
    };
    traps[3].left.x = 12345; // rewritten for the vertical edge
    traps[3].right.slope = 3 << 16;
    engineTrapezoids(traps, 4, &params);
    Words list = flushed();
    std::vector<Words> rects = commandsOf(list, 0x11);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0], (Words{0x11100000u, pack(5, 6), pack(10, 20)}));
    EXPECT_EQ(rects[1], (Words{0x11100000u, pack(5, 50), pack(10, 20)}));
    std::vector<Words> two = commandsOf(list, 0x13);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0], (Words{0x13100000u | 7, pack(10, 20), pack(12, 25)}));
    std::vector<Words> slanted = commandsOf(list, 0x12);
    ASSERT_EQ(slanted.size(), 1u);
    EXPECT_EQ(slanted[0], (Words{0x12100000u, pack(10, 13), pack(10, 20), 10u << 16, 0, 20u << 16, 3u << 16,
                                 pack(10, 26)}));
    // The gray level and the destination came first, once.
    ASSERT_EQ(commandsOf(list, 0x03).size(), 1u);
    EXPECT_EQ(commandsOf(list, 0x03)[0][1], 256u);
    EXPECT_EQ(commandsOf(list, 0x06), (std::vector<Words>{{0x06000080u}}));
}

TEST_F(EngineMarksTest, TheDestinationIsSentAgainOnlyForANewOrigin)
{
    Trapezoid t = trap(0, 1, 0, 0, 4, 4);
    engineTrapezoids(&t, 1, &params);
    engineTrapezoids(&t, 1, &params);
    params.originY = 8;
    engineTrapezoids(&t, 1, &params);
    std::vector<Words> destinations = commandsOf(flushed(), 0x03);
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_EQ(destinations[1][2] - destinations[0][2], 8u * 256);
}

TEST_F(EngineMarksTest, ARunTableThatOutgrowsTheBlockIsSplitAtARow)
{
    // 200 rows of 20 runs: 4200 words, more than a block of a sixteenth.
    std::vector<std::int16_t> data;
    for (int y = 0; y < 200; ++y) {
        data.push_back(20);
        for (int k = 0; k < 20; ++k) {
            data.push_back(std::int16_t(k * 10));
            data.push_back(std::int16_t(k * 10 + 5));
        }
    }
    RunTable table{Box16{0, 200, 0, 200}, std::int16_t(data.size()), data.data(), nullptr};
    engineRunTable(&table, &params);
    engineFlushWait();
    std::vector<Words> commands;
    for (const Words& l : fake.lists)
        for (const Words& c : commandsOf(l, 0x10))
            commands.push_back(c);
    ASSERT_GE(commands.size(), 2u);
    std::int32_t row = 0;
    for (const Words& c : commands) {
        EXPECT_EQ(std::int16_t(c[1] >> 16), row) << "each command starts where the one before ended";
        row = std::int16_t(c[1] & 0xFFFF);
        EXPECT_EQ(c[2], 20u);
        EXPECT_EQ(c[3], pack(0, 5));
    }
    EXPECT_EQ(row, 200);
}

TEST_F(EngineMarksTest, MasksBlitPlainRowsOrTheirRunStreamGroup)
{
    // A plain 40 x 40 mask and the same mask as a run stream, clipped to
    // rows 20 .. 40.
    std::vector<std::uint32_t> bits(40 * 2, 0xF0F0F0F0u);
    MaskBitmap plain{40, 40, bits.data(), 0, 0};
    std::vector<std::uint8_t> stream(4096);
    std::int32_t size = runStreamFromBitmap(bits.data(), 40, 40, stream.data() + 4, 4092);
    ASSERT_GT(size, 0);
    std::memcpy(stream.data(), &size, 4);
    MaskBitmap compressed{40, 40, reinterpret_cast<const std::uint32_t*>(stream.data()), 0, kMaskMarkCache};
    MaskItem items[] = {{100, 0, &plain}, {200, 0, &compressed}};
    std::int16_t rowClip[2] = {20, 40};
    engineMaskList(items, 2, &params, rowClip);
    std::vector<Words> blits = commandsOf(flushed(), 0x14);
    ASSERT_EQ(blits.size(), 2u);
    EXPECT_EQ(blits[0][0], 0x14180000u | 8);
    EXPECT_EQ(blits[0][1], engineBusAddress(bits.data() + 20 * 2));
    EXPECT_EQ(blits[0][2], pack(20, 40));
    EXPECT_EQ(blits[0][3], pack(100, 140));
    EXPECT_EQ(blits[1][0], 0x14100000u | 4); // group 1, its row 4
    EXPECT_EQ(blits[1][2], pack(20, 40));
}

TEST_F(EngineMarksTest, FinishingADescriptorWaitsForItsBlock)
{
    Trapezoid t = trap(0, 1, 0, 0, 4, 4);
    engineTrapezoids(&t, 1, &params);
    EXPECT_EQ(engineRoomCheck(descriptor, 100), 1); // a block is open
    EXPECT_EQ(engineFinishFor(descriptor, 1), 1);
    EXPECT_EQ(descriptor->engineState, 0);
    EXPECT_EQ(engineRoomCheck(descriptor, 0), 1);
    renderMemoryPoolsRelease();
    EXPECT_EQ(engineFinishFor(descriptor, 0), 1); // inactive
}

} // namespace

namespace {

// Marks begun through the marking hook: the plane of the separation, the
// gray level, the screen tile (uploaded once, then cached) and its phase.
class EngineMarkBeginTest : public EngineMarksTest {
protected:
    std::uint32_t* planes[2] = {};
    std::vector<ScreenRecord*> screens;
    std::vector<ScreenSet> sets;
    MarkColour colour{};

    void SetUp() override
    {
        EngineMarksTest::SetUp();
        planes[0] = band;
        planes[1] = band + 64 * 64;
        descriptor->planes = planes;
        descriptor->planeCount = 2;
        descriptor->stride = 256;
        descriptor->hookAllowed = 1;
        params.colour = &colour;
        screens.reserve(32);
        sets.reserve(32);
        flushed();
    }

    void TearDown() override
    {
        for (ScreenRecord* r : screens) {
            memFree(r->data);
            memFree(r);
        }
        EngineMarksTest::TearDown();
    }

    // An unshifted 4 x 4 screen repeated to 8 columns; byte (x, y) is
    // seed + 8y + x.
    ScreenSet* screen(std::uint8_t seed)
    {
        auto* r = static_cast<ScreenRecord*>(memCalloc(1, sizeof(ScreenRecord)));
        r->flags = kScreenBuilt;
        r->height = 4;
        r->width = 4;
        r->replicatedWidth = 8;
        r->layoutSerial = screenNextSerial();
        r->data = static_cast<std::uint8_t*>(memCalloc(4, 39));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                r->data[y * 39 + x] = std::uint8_t(seed + 8 * y + x);
        screens.push_back(r);
        sets.push_back(ScreenSet{1, nullptr, 0, 0, false, &screens.back(), ScreenClient{}});
        return &sets.back();
    }

    Words mark(ScreenSet* set, std::int32_t separation = 0)
    {
        colour.screens = set;
        params.separation = separation;
        EXPECT_EQ(markParamsSelect(descriptor, &colour, std::array<std::int32_t, 2>{0, 0}.data(), nullptr, &params,
                                   separation, nullptr, 0),
                  1);
        EXPECT_EQ(params.table, engineMarkTable());
        Trapezoid t = trap(10, 11, 100, 100, 104, 104);
        params.table->traps(&t, 1, &params);
        return flushed();
    }
};

TEST_F(EngineMarkBeginTest, TheSeparationPicksThePlaneAndTheGrayLevelIsSentWhenItChanges)
{
    colour.value[3] = 0x80; // the level the fixture's target already sent
    Words first = mark(nullptr, 2);
    ASSERT_EQ(commandsOf(first, 0x03).size(), 1u);
    EXPECT_EQ(commandsOf(first, 0x03)[0][2], engineBusAddress(planes[1]));
    EXPECT_TRUE(commandsOf(first, 0x06).empty());
    colour.value[3] = 0x40;
    Words second = mark(nullptr, 7); // beyond the planes: plane 0
    EXPECT_EQ(commandsOf(second, 0x03)[0][2], engineBusAddress(planes[0]));
    EXPECT_EQ(commandsOf(second, 0x06), (std::vector<Words>{{0x06000040u}}));
}

TEST_F(EngineMarkBeginTest, AModelWhoseGraysCountDownSetsTheModesLowBit)
{
    ColourPaintModel model{};
    model.encodings[3] = ComponentEncoding{255, 256, std::uint32_t(-1)};
    descriptor->model = &model.head;
    descriptor->conversion = reinterpret_cast<void*>(&model); // a colour raster's conversion
    Words down = mark(nullptr);
    ASSERT_FALSE(commandsOf(down, 0x19).empty());
    EXPECT_EQ(commandsOf(down, 0x19).back()[0] & 1, 1u);
    model.encodings[3].multiplier = 1;
    Words up = mark(nullptr);
    ASSERT_FALSE(commandsOf(up, 0x19).empty());
    EXPECT_EQ(commandsOf(up, 0x19).back()[0] & 1, 0u);
    descriptor->model = nullptr;
    descriptor->conversion = nullptr;
}

TEST_F(EngineMarkBeginTest, AScreenTileIsLoadedOnceWithItsRowLinksAndThenSelectedFromTheCache)
{
    ScreenSet* a = screen(1);
    ScreenSet* b = screen(101);
    Words first = mark(a);
    std::vector<Words> selects = commandsOf(first, 0x04);
    ASSERT_EQ(selects.size(), 1u);
    const Words& s = selects[0];
    // Height 4, R 8, no shift, 4 main rows of 8 bytes at pitch 12.
    EXPECT_EQ(s, (Words{0x04000004u, 8, 0, pack(4, 0), 8, s[5], 0, (s[5] + 48) & 0xFFFF, 12, 0}));
    for (std::uint32_t j = 0; j < 4; ++j) {
        std::uint32_t at = s[5] + 12 * j;
        for (std::uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(fake.tiles[at + x], 1 + 8 * j + x) << "row " << j;
        std::uint32_t link;
        std::memcpy(&link, &fake.tiles[at + 8], 4);
        EXPECT_EQ(link, at) << "an unshifted row continues in itself";
    }
    EXPECT_EQ(commandsOf(first, 0x0B).size(), 1u);

    Words again = mark(a);
    EXPECT_TRUE(commandsOf(again, 0x04).empty()) << "the current tile is not selected again";
    mark(b);
    Words back = mark(a);
    EXPECT_EQ(commandsOf(back, 0x04).size(), 1u);
    EXPECT_TRUE(commandsOf(back, 0x0B).empty()) << "a cached tile is not loaded again";

    // A freed set's tiles are no longer found: the screen loads afresh.
    engineScreenForget(a, nullptr);
    mark(b);
    Words forgotten = mark(a);
    EXPECT_EQ(commandsOf(forgotten, 0x0B).size(), 1u);
}

TEST_F(EngineMarkBeginTest, TheTwentyFirstScreenEvictsTheOldestTile)
{
    std::vector<ScreenSet*> all;
    for (int i = 0; i < 21; ++i)
        all.push_back(screen(std::uint8_t(i)));
    for (int i = 0; i < 20; ++i)
        mark(all[std::size_t(i)]);
    mark(all[20]);
    Words newest = mark(all[19]);
    EXPECT_TRUE(commandsOf(newest, 0x0B).empty());
    Words oldest = mark(all[0]);
    EXPECT_EQ(commandsOf(oldest, 0x0B).size(), 1u) << "the oldest tile was evicted";
}

TEST_F(EngineMarkBeginTest, ThePhaseGivesTheTileOriginNearTheMarkInSixteenBits)
{
    ScreenSet* a = screen(1);
    struct Case {
        std::int32_t phaseX, phaseY, originY, y, x;
        std::int32_t wantA, wantB;
    } cases[] = {
        // k = (10 - 5) / 4 = 1: B = 5 + 4; A = 3 moved by whole tiles to 99.
        {3, 5, 0, 10, 100, 99, 9},
        // Far down the page the tile row is counted from the band's origin.
        {3, 5, 40000, 10, 100, 99, 9},
        // Far right: A is brought back into 16 bits by whole tile widths.
        {3, 5, 0, 10, 40000, 32763, 9},
    };
    for (const Case& c : cases) {
        engineMarksReset();
        engineMarkTarget(descriptor, band, 256, 0x80);
        colour.phaseX = c.phaseX;
        colour.phaseY = c.phaseY;
        colour.screens = a;
        markParamsSelect(descriptor, &colour, std::array<std::int32_t, 2>{0, c.originY}.data(), nullptr, &params, 0,
                         nullptr, 0);
        engineMarkPosition(0, c.originY, c.y, c.x);
        std::vector<Words> phases = commandsOf(flushed(), 0x05);
        ASSERT_EQ(phases.size(), 1u);
        EXPECT_EQ(phases[0][1], pack(c.wantA, c.wantB)) << c.x << "," << c.originY;
    }
}

} // namespace

namespace {

// Masks through a clip shape: a mask inside a trapezoid's inner columns is
// blitted; any other is loaded row by row and filled span by span.
TEST_F(EngineMarksTest, MasksThroughAClipLoadEachRowAndFillItsSpans)
{
    std::vector<std::uint32_t> bits(40 * 2, 0xFFFFFFFFu);
    MaskBitmap mask{40, 4, bits.data(), 0, 0};
    // Rows 2 .. 4 of the clip; its inner columns are 10 .. 50.
    Trapezoid clip = trap(2, 4, 0, 10, 50, 60);
    clip.left.x = 5 << 16;
    clip.left.slope = 5 << 16;
    clip.right.x = 55 << 16;
    clip.right.slope = 5 << 16;
    MaskItem inside{10, 0, &mask};
    MaskItem across{30, 0, &mask};
    MaskItem items[] = {inside, across};
    engineMaskListClipped(&clip, nullptr, items, 2, &params);
    Words list = flushed();
    std::vector<Words> blits = commandsOf(list, 0x14);
    ASSERT_EQ(blits.size(), 1u);
    EXPECT_EQ(blits[0][2], pack(2, 4)) << "the blit keeps to the clip's rows";
    EXPECT_EQ(blits[0][3], pack(10, 50));
    std::vector<Words> loads = commandsOf(list, 0x09);
    std::vector<Words> fills = commandsOf(list, 0x11);
    ASSERT_EQ(loads.size(), 2u);
    ASSERT_EQ(fills.size(), 2u);
    // Row 2 spans [0, 50), row 3 [10, 60): cut to the mask's 30 .. 70.
    EXPECT_EQ(fills[0], (Words{0x11180000u, pack(2, 3), pack(30, 50)}));
    EXPECT_EQ(fills[1], (Words{0x11180000u, pack(3, 4), pack(30, 60)}));
    EXPECT_EQ(loads[0], (Words{0x09000000u | 4, pack(2, 3), pack(30, 70), engineBusAddress(bits.data() + 2 * 2)}));
    EXPECT_EQ(loads[1], (Words{0x09000000u | 4 * 1, pack(3, 4), pack(30, 70), engineBusAddress(bits.data() + 3 * 2)}));
}

TEST_F(EngineMarksTest, ARunStreamMaskThroughARunTableIsDecodedIntoTheDataArea)
{
    std::vector<std::uint32_t> bits(3 * 2);
    for (int y = 0; y < 3; ++y)
        bits[std::size_t(y) * 2] = 0x80000000u >> y;
    std::vector<std::uint8_t> stream(4096);
    std::int32_t size = runStreamFromBitmap(bits.data(), 3, 40, stream.data() + 4, 4092);
    ASSERT_GT(size, 0);
    std::memcpy(stream.data(), &size, 4);
    MaskBitmap compressed{40, 3, reinterpret_cast<const std::uint32_t*>(stream.data()), 0, kMaskMarkCache};
    // Rows 1 .. 3 with two runs each.
    std::int16_t data[] = {2, 0, 5, 20, 60, 2, 0, 5, 20, 60};
    RunTable clip{Box16{0, 60, 1, 3}, 10, data, nullptr};
    MaskItem item{0, 0, &compressed};
    engineMaskListClipped(nullptr, &clip, &item, 1, &params);
    Words list = flushed();
    std::vector<Words> loads = commandsOf(list, 0x09);
    std::vector<Words> fills = commandsOf(list, 0x11);
    ASSERT_EQ(loads.size(), 4u);
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_EQ(fills[1], (Words{0x11180000u, pack(1, 2), pack(20, 40)}));
    // Each row's load points at its decoded bits in the data area.
    for (int k = 0; k < 4; k += 2) {
        std::int32_t row = 1 + k / 2;
        const auto* decoded = reinterpret_cast<const std::uint32_t*>(processorAddress(loads[std::size_t(k)][3]));
        EXPECT_EQ(decoded[0], 0x80000000u >> row);
        EXPECT_EQ(loads[std::size_t(k)][3], loads[std::size_t(k) + 1][3]) << "both spans of a row read one row";
        EXPECT_GE(processorAddress(loads[std::size_t(k)][3]), renderMemoryView().pool + renderMemoryView().ringSize);
    }
}

} // namespace

namespace {

// Images: the engine steps the samples itself; what it is sent is the
// set-up, a transfer table of the levels, and spans that start at the
// sample under their first pixel (or one blit for a plain bitmap).
class EngineImageTest : public EngineMarksTest {
protected:
    Matrix matrix{1, 0, 0, 1, 0, 0}; // device to source
    std::vector<std::uint8_t> samples;
    float decode[2] = {0, 1};
    ImageSampleSource source{};
    ImageMarkItem item{};

    void image(std::uint8_t bits, std::int32_t width, std::int32_t rows, std::int32_t rowBytes)
    {
        samples.resize(std::size_t(rowBytes * rows));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::uint8_t(i * 7 + 3);
        source = ImageSampleSource{};
        source.components = 1;
        source.bitsPerSample = bits;
        source.rowBytes = rowBytes;
        source.rows = rows;
        source.width = width;
        source.planes[0] = samples.data();
        source.decode = decode;
        item = ImageMarkItem{};
        item.matrix = &matrix;
        item.source = &source;
    }

    Words render(const Trapezoid* traps, std::int32_t count, const RunTable* clip)
    {
        std::int32_t origin[2] = {0, 0};
        engineMarkTable()->image(&item, traps, count, clip, &params, origin);
        return flushed();
    }
};

TEST_F(EngineImageTest, APlainOneBitImageAtUnitScaleIsOneBlitOfItsRows)
{
    image(1, 64, 10, 8);
    Trapezoid outline = trap(20, 30, 100, 100, 164, 164);
    matrix = Matrix{1, 0, 0, 1, -100, -20};
    Words list = render(&outline, 1, nullptr);
    std::vector<Words> setup = commandsOf(list, 0x07);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0][1], pack(1, 0x2000 | 0x8000 | 0x1400));
    EXPECT_EQ(setup[0][4], 0x10000u);
    std::vector<Words> blits = commandsOf(list, 0x14);
    ASSERT_EQ(blits.size(), 1u);
    EXPECT_EQ(blits[0][0], (0x141Bu << 16) | 8); // polarity 0: ones paint the other way
    EXPECT_EQ(blits[0][2], pack(20, 30));
    EXPECT_EQ(blits[0][3], pack(100, 164));
    // Memory the engine reaches: the samples are read in place.
    EXPECT_EQ(blits[0][1], engineBusAddress(samples.data()));
    EXPECT_EQ(setup[0][3], engineBusAddress(samples.data()));
}

TEST_F(EngineImageTest, AScaledImageThroughAClipTableStartsEachSpanAtItsSample)
{
    // Eight-bit samples, each two device pixels wide and tall, decoded
    // inverted: a transfer table goes first.
    image(8, 16, 8, 16);
    decode[0] = 1;
    decode[1] = 0;
    matrix = Matrix{0.5, 0, 0, 0.5, 0, 0};
    std::int16_t data[] = {2, 3, 9, 20, 40, 1, 0, 32};
    RunTable clip{Box16{0, 40, 5, 7}, 8, data, nullptr};
    Words list = render(nullptr, 0, &clip);
    std::vector<Words> tables = commandsOf(list, 0x0A);
    ASSERT_EQ(tables.size(), 1u);
    const std::uint8_t* levels = processorAddress(tables[0][1]);
    EXPECT_EQ(levels[0], 255);
    EXPECT_EQ(levels[255], 0);
    EXPECT_EQ(levels[100], 155);
    ASSERT_EQ(commandsOf(list, 0x07).size(), 1u);
    EXPECT_EQ(commandsOf(list, 0x07)[0][1], pack(8, 0x8000 | 0x1400 | 0x200));
    // Row 5 spans [3, 9) and [20, 32) (the image ends at pixel 32); row 6
    // spans [0, 32).  Each starts at the sample under its first pixel:
    // column x / 2 of row y / 2.
    std::vector<Words> starts = commandsOf(list, 0x08);
    std::vector<Words> fills = commandsOf(list, 0x11);
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0], (Words{0x111E0000u, pack(5, 6), pack(3, 9)}));
    EXPECT_EQ(fills[1], (Words{0x111E0000u, pack(5, 6), pack(20, 32)}));
    EXPECT_EQ(fills[2], (Words{0x111E0000u, pack(6, 7), pack(0, 32)}));
    std::uint32_t base = commandsOf(list, 0x07)[0][3] * 8;
    EXPECT_EQ(starts[0][1], base + (2 * 16 + 1) * 8);
    EXPECT_EQ(starts[1][1], base + (2 * 16 + 10) * 8);
    EXPECT_EQ(starts[2][1], base + (3 * 16 + 0) * 8);
    // A second image with the same table id sends no table again.
    Words again = render(nullptr, 0, &clip);
    EXPECT_TRUE(commandsOf(again, 0x0A).empty());
}

// With engine memory of its own, samples outside it are copied where the
// engine reaches them.
class EngineRegionImageTest : public EngineImageTest {
protected:
    void SetUp() override
    {
        engineBytes = 4194304;
        EngineImageTest::SetUp();
    }
};

TEST_F(EngineRegionImageTest, SamplesOutsideTheEnginesMemoryAreCopiedIntoItsDataArea)
{
    image(8, 16, 8, 16);
    ASSERT_FALSE(regionContains(samples.data()));
    std::int16_t data[] = {1, 0, 16};
    RunTable clip{Box16{0, 16, 0, 1}, 3, data, nullptr};
    Words list = render(nullptr, 0, &clip);
    ASSERT_EQ(commandsOf(list, 0x07).size(), 1u);
    const std::uint8_t* copy = processorAddress(commandsOf(list, 0x07)[0][3]);
    EXPECT_TRUE(regionContains(copy));
    EXPECT_GE(copy, renderMemoryView().pool + renderMemoryView().ringSize) << "in the data area";
    EXPECT_EQ(std::memcmp(copy, samples.data(), samples.size()), 0);
}

TEST_F(EngineImageTest, SamplesOfOtherThanOneOrEightBitsAreALimitcheck)
{
    image(4, 16, 4, 8);
    Trapezoid outline = trap(0, 4, 0, 0, 16, 16);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { render(&outline, 1, nullptr); }));
    EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
}

} // namespace
} // namespace renderEngineMarksTest
