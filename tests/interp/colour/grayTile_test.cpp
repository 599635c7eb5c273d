// Gray tiles: pattern layout and rows, the tile cache with its eviction and
// phases, the gray level bands and the pixel tables.
#include "colourFixture.h"

#include <vector>

#include "interp/colour/grayTile.h"
#include "interp/colour/paintModels.h"

namespace grayTileTest {
namespace {

using GrayTileTest = ColourTest;

// Works out gray tile patterns with plain arithmetic and checks the tile code against them. A
// formula gives each screen position a threshold from 1 to 254, so position (1, 0) gets 38. A
// 1-bit pattern made from these goes into the cache through grayTileAdd, and the paint that comes
// back is read bit by bit or looked up again with grayTileFind. Tests that add entries purge them
// while their local screen record is still in scope. The layout, rotation, band and pixel table
// functions are called directly.
std::uint8_t threshold(std::int32_t col, std::int32_t row) { return std::uint8_t(1 + (col * 37 + row * 11) % 254); }

// A screen record of the geometry (the pattern code reads only its shape).
ScreenRecord shape(std::int32_t w, std::int32_t h, std::int32_t s)
{
    ScreenRecord r{};
    r.width = w, r.height = std::int16_t(h), r.rowShift = s;
    return r;
}

// The 1-bit pattern of a level: rows of ceil(W / 32) words.
std::uint32_t* oneBitPattern(const ScreenRecord& r, std::int32_t level)
{
    std::int32_t words = (r.width + 31) / 32;
    auto* p = static_cast<std::uint32_t*>(grayTileBufferAlloc(std::uint32_t(words * r.height)));
    std::memset(p, 0, std::size_t(words * r.height) * 4);
    for (std::int32_t y = 0; y < r.height; ++y)
        for (std::int32_t x = 0; x < r.width; ++x)
            if (level < threshold(x, y))
                p[y * words + x / 32] |= 0x80000000u >> (x % 32);
    return p;
}

// Reads one device pixel the way a row painter would: screenRow gives the word for x = 0 and the
// end of that row, and later words follow cyclically. x must not be negative.
bool bitAt(const HalftonePaint& paint, std::int32_t phaseY, std::int32_t x, std::int32_t y)
{
    const std::uint32_t* end;
    const std::uint32_t* p = screenRow(phaseY, &paint, y, &end);
    const std::uint32_t* rowStart = end - paint.rowWords;
    std::int32_t word = x / 32;
    // The row may start at any of its words, so the index wraps at the row's end. With 3 words, a
    // start at word 2 and x = 40, the word read is (2 + 1) % 3 = 0.
    const std::uint32_t* w = rowStart + ((p - rowStart) + word) % paint.rowWords;
    return (*w & (0x80000000u >> (x % 32))) != 0;
}

// Zeroed, so its procedure pointers are null, and at namespace scope, so it outlives the entries
// the tests add under it.
ColourPaintModel modelA{};

TEST_F(GrayTileTest, PatternsRepeatLikeTheirScreen)
{
    struct Shape {
        std::int32_t w, h, s;
    };
    // The shapes cover shifts of zero and above, odd widths that need several words before they
    // repeat, and a width of 40 that does not fit in one word.
    const Shape shapes[] = {{6, 6, 0}, {6, 6, 2}, {5, 3, 1}, {7, 2, 3}, {12, 4, 8}, {40, 3, 17}, {3, 5, 0}};
    for (const Shape& sh : shapes) {
        ScreenRecord r = shape(sh.w, sh.h, sh.s);
        std::int32_t level = 100;
        HalftonePaint paint{};
        grayTileAdd(&modelA, 1, &r, 0, level, level + 1, 0, 0, &paint, oneBitPattern(r, level));
        // A solid paint has no pattern rows for bitAt to read, so stop here if one comes back.
        ASSERT_FALSE(paint.solid);
        for (std::int32_t phaseY : {0, 5})
            for (std::int32_t y = -2 * sh.h - 3; y < 3 * sh.h + 4; ++y)
                for (std::int32_t x = 0; x < 3 * sh.w + 40; ++x) {
                    // Threshold of device pixel (x, y) with pattern row 0 at phaseY.
                    std::int64_t dy = std::int64_t(y) - phaseY;
                    // C++ remainders take the sign of the dividend, so the height is added to
                    // bring rows above the phase into range: dy = -1 with height 6 gives row 5,
                    // not -1.
                    std::int64_t row = ((dy % sh.h) + sh.h) % sh.h;
                    // Subtracting row first makes the division exact and so rounds downwards: dy =
                    // -1 with height 6 gives k = -1, the copy just above.
                    std::int64_t k = (dy - row) / sh.h;
                    // Each copy of the screen further down lies s pixels further right. For 6x6
                    // with shift 2 and phase 0, y = 7 gives row 1 and k = 1, so x = 2 shows column
                    // 0.
                    std::int64_t col = (((x - k * sh.s) % sh.w) + sh.w) % sh.w;
                    bool want = level < threshold(std::int32_t(col), std::int32_t(row));
                    ASSERT_EQ(bitAt(paint, phaseY, x, y), want)
                        << sh.w << "x" << sh.h << " shift " << sh.s << " phase " << phaseY << " at " << x << "," << y;
                }
        grayTilePurgeScreen(&r);
    }
}

TEST_F(GrayTileTest, Layouts)
{
    struct Case {
        std::int32_t w, h, s, words, rows, wrap, solid;
    };
    // A row is as long as the least common multiple of the width and 32 bits: width 6 gives 96
    // bits or 3 words, width 5 gives 160 bits or 5 words. A wrap of -1 means the wrap shift is not
    // checked.
    const Case cases[] = {
        {6, 6, 0, 3, 6, 0, 0},
        {6, 6, 2, 3, 6, 2, 0},
        {5, 4, 1, 5, 4, -1, 0},
        {1, 1, 0, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        ScreenRecord r = shape(c.w, c.h, c.s);
        HalftonePaint p{};
        std::int32_t rows;
        screenPatternLayout(&r, &p, 32, &rows);
        EXPECT_EQ(p.rowWords, c.words) << c.w;
        EXPECT_EQ(rows, c.rows) << c.w;
        if (c.wrap >= 0) {
            EXPECT_EQ(p.wrapShift, c.wrap) << c.w;
        }
        EXPECT_EQ(p.solid, c.solid) << c.w;
        // The size is in bytes and also counts the one word of a solid tile: 6x6 gives 4 * 3 * 6 =
        // 72.
        EXPECT_EQ(ScreenReplicatedSize(&r, 32), std::uint32_t(4 * c.words * c.rows)) << c.w;
        // A paint that is not solid comes with a buffer the caller must give back, with its size
        // in bytes.
        if (!p.solid)
            grayTileMemFree(p.start, std::uint32_t(p.end - p.start) * 4);
    }
    std::int32_t w, h, s;
    // The joint tile must repeat for both screens. Widths 3 and 2 give 6, and the shift must be 0
    // modulo 3 and 1 modulo 2, which makes it 3.
    ASSERT_TRUE(tileCombine(3, 1, 0, 2, 1, 1, &w, &h, &s));
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(s, 3);
    // The widths share no factor, so the joint width would be 65521 * 65537 = 4294049777, too
    // large for a 32-bit signed result.
    EXPECT_FALSE(tileCombine(65521, 65519, 1, 65537, 65531, 3, &w, &h, &s));

    std::uint32_t src[2] = {0xF0F0F0F0u, 0xAB000000u};
    std::uint32_t out[8] = {};
    std::uint32_t* o = out;
    // A 40-bit row meets a word boundary again after 160 bits, so 5 words are written and the
    // output pointer moves past them.
    screenPatternWords(src, &o, 40);
    EXPECT_EQ(o - out, 5);
    // Bits 40..47 repeat bits 0..7.
    EXPECT_EQ(out[1] & 0x00FF0000u, 0x00F00000u);
    EXPECT_EQ(out[1] >> 24, 0xABu);
}

TEST_F(GrayTileTest, FindSharesByModelKeyAndRebuildsEvictedTiles)
{
    ScreenRecord r = shape(6, 6, 2);
    ColourPaintModel modelB{}; // the same procedures
    HalftonePaint paint{};
    grayTileAdd(&modelA, 7, &r, 0, 50, 60, 0, 0, &paint, oneBitPattern(r, 50));
    HalftonePaint found{};
    // Lookups are made with the range's representative level.
    EXPECT_TRUE(grayTileFind(&modelB, 7, &r, 0, 50, 0, 0, &found));
    EXPECT_FALSE(grayTileFind(&modelA, 8, &r, 0, 50, 0, 0, &found));
    // Copied before the eviction, because the words behind paint may not be read once the tile is
    // lost.
    std::vector<std::uint32_t> before(paint.start, paint.end);
    // Lose the tile (the 1-bit pattern stays), then find it again.
    EXPECT_GT(grayTileEvictOldest(true, 2, false), 0u);
    ASSERT_TRUE(grayTileFind(&modelA, 7, &r, 0, 50, 0, 0, &found));
    EXPECT_EQ(std::vector<std::uint32_t>(found.start, found.end), before);
    grayTilePurgeScreen(&r);
    // A purge drops the 1-bit pattern as well, so unlike after an eviction nothing is left to
    // rebuild from.
    EXPECT_FALSE(grayTileFind(&modelA, 7, &r, 0, 50, 0, 0, &found));
}

// A model is served the tiles of another only where both paint alike: the
// same set-colour, destroy and describe procedures and the same key.  What
// a model points its data at, or which model holds the entry, does not
// matter.
TEST_F(GrayTileTest, FindMatchesTheModelsProcedures)
{
    // The bodies do nothing; what counts is that distinct functions have distinct addresses to
    // compare.
    struct Procedures {
        static void setColour(PaintModel*, const MarkColour*, DevicePaint*, void*) {}
        static void otherSetColour(PaintModel*, const MarkColour*, DevicePaint*, void*) {}
        static void destroy(ColourPaintModel*) {}
        static void otherDestroy(ColourPaintModel*) {}
    };
    auto model = [] {
        ColourPaintModel m{};
        m.head.setColour = Procedures::setColour;
        m.destroy = Procedures::destroy;
        m.describe = paintModelMultiDescribe;
        return m;
    };
    int data = 0;
    struct Case {
        const char* name;
        // These are plain function pointers, so the lambdas cannot capture and data is passed in.
        void (*change)(ColourPaintModel& m, std::uint32_t& key, void* data);
        bool found;
    };
    const Case cases[] = {
        {"the same procedures", [](ColourPaintModel&, std::uint32_t&, void*) {}, true},
        {"other data", [](ColourPaintModel& m, std::uint32_t&, void* d) { m.head.data = d; }, true},
        {"another key", [](ColourPaintModel&, std::uint32_t& key, void*) { key = 8; }, false},
        {"another set colour",
         [](ColourPaintModel& m, std::uint32_t&, void*) { m.head.setColour = Procedures::otherSetColour; }, false},
        {"another destroy", [](ColourPaintModel& m, std::uint32_t&, void*) { m.destroy = Procedures::otherDestroy; },
         false},
        {"another describe", [](ColourPaintModel& m, std::uint32_t&, void*) { m.describe = paintModelGrayDescribe; },
         false},
    };
    ScreenRecord r = shape(6, 6, 2);
    ColourPaintModel owner = model();
    HalftonePaint paint{};
    grayTileAdd(&owner, 7, &r, 0, 50, 60, 0, 0, &paint, oneBitPattern(r, 50));
    for (const Case& c : cases) {
        // A fresh model for each case keeps the changes apart, and its address always differs from
        // the owner's.
        ColourPaintModel asking = model();
        std::uint32_t key = 7;
        c.change(asking, key, &data);
        HalftonePaint found{};
        EXPECT_EQ(grayTileFind(&asking, key, &r, 0, 50, 0, 0, &found), c.found) << c.name;
    }
    grayTilePurgeScreen(&r);
}

TEST_F(GrayTileTest, PhaseRotation)
{
    std::uint32_t row[3] = {0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu};
    HalftonePaint p{row, row + 3, 3, 0, 0, 0, 5};
    // Rotating left by 40 bits moves ten hex digits, 123456789A, from the front of the 96-bit row
    // to its end. The changed words need a new colourId.
    grayTilePhaseRotate(40, &p);
    EXPECT_EQ(row[0], 0xBCDEF00Fu);
    EXPECT_EQ(row[1], 0x1E2D3C12u);
    EXPECT_EQ(row[2], 0x3456789Au);
    EXPECT_NE(p.colourId, 5u);
    ScreenRecord r = shape(6, 1, 0);
    std::uint32_t id = p.colourId;
    // The phase moves by 15 - 3 = 12, twice the width of 6, so neither the words nor the colourId
    // may change.
    grayTileRephase(&r, &p, 3, 15, 0); // a whole number of screen widths
    EXPECT_EQ(p.colourId, id);
    EXPECT_EQ(row[0], 0xBCDEF00Fu);
}

TEST_F(GrayTileTest, GrayLevelBands)
{
    ScreenRecord r{};
    r.smallest = 64;
    r.largest = 191;
    for (int v = 0; v < 256; ++v)
        r.levelMap[v] = std::uint8_t(v < 64 ? 0 : v > 191 ? 191 : v & ~7);
    // Start and end begin at -1, which no band uses, so a result left unwritten would show.
    std::int32_t level = 10, start = -1, end = -1;
    EXPECT_TRUE(grayLevelBand(2, &r, &level, &start, &end));
    EXPECT_EQ(level, 0);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 64);
    level = 200;
    EXPECT_TRUE(grayLevelBand(2, &r, &level, &start, &end));
    EXPECT_EQ(level, 255);
    EXPECT_EQ(start, 191);
    EXPECT_EQ(end, 256);
    level = 100;
    EXPECT_FALSE(grayLevelBand(2, &r, &level, &start, &end));
    // A level between the two extremes is not solid, and its band starts at its mapped value, here
    // 100 & ~7 = 96.
    EXPECT_EQ(start, r.levelMap[100]);
}

TEST_F(GrayTileTest, OnlySolidEntriesLeftMeansNoMemory)
{
    ScreenRecord r = shape(1, 1, 0);
    HalftonePaint solid{};
    solid.solid = 1;
    solid.pixel = 0xFFFFFFFFu;
    grayTileAdd(&modelA, 1, &r, 0, 10, 20, 0, 0, &solid, nullptr);
    GrayTileStats s = grayTileStats();
    // With the budget equal to what is in use, any allocation must first evict something. The
    // solid entry has no words to give up, so the request must end in null.
    grayTileBudgetSet(s.inUse);
    EXPECT_EQ(grayTileBufferAlloc(16), nullptr);
    // Nothing else in this test would undo the tight budget.
    grayTileBudgetSet(100000000);
    grayTilePurgeScreen(&r);
}

TEST_F(GrayTileTest, PixelTables)
{
    ASSERT_EQ(pixelTablesBuild(2), 1);
    const std::uint32_t* mask = pixelMaskTable[1];
    EXPECT_EQ(mask[0], 0xC0000000u);
    EXPECT_EQ(mask[15], 0x00000003u);
    // Indexed by bit offset, not by pixel: offset 1 falls inside a 2-bit pixel and gives 0, and
    // offset 2 is the second pixel.
    EXPECT_EQ(onePixelMask[1][0], 0xC0000000u);
    EXPECT_EQ(onePixelMask[1][1], 0u);
    EXPECT_EQ(onePixelMask[1][2], 0x30000000u);
    EXPECT_EQ(pixelMaskTableLsb[1][0], 0x3u);
    // The unit has only the lowest bit of its pixel set, so multiplying by a pixel value puts it
    // in place: 3 * 0x40000000 is the full mask 0xC0000000.
    EXPECT_EQ(pixelUnitTable[1][0], 0x40000000u);
    const std::uint32_t* first = pixelMaskTable[1];
    ASSERT_EQ(pixelTablesBuild(2), 1);
    // A second build keeps the table, so pointers taken earlier still hold.
    EXPECT_EQ(pixelMaskTable[1], first);
    // A 1-bit pixel's only bit is also its lowest, so both names share one table.
    EXPECT_EQ(pixelUnitTable[0], pixelMaskTable[0]);
    EXPECT_EQ(pixelTablesBuild(3), 1);
    grayTileRegister(1, 8, false);
    grayTileRegister(1, 1, false);
    // The deepest registered device decides: 32 / 8 = 4, and adding a 1-bit device later does not
    // raise it.
    EXPECT_EQ(grayTilePixelsPerWord(), 4);
}

} // namespace
} // namespace grayTileTest
