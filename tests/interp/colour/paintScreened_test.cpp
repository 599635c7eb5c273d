// Halftoned paint models: every pattern pixel against the threshold rule
// for random levels and phases, gray at 1 to 8 bits and three and four
// components summed into combined patterns; the combined-pattern work
// area; halftoned rasters filled through the mark tables.
#include "colourFixture.h"

#include <cstring>
#include <vector>

#include "interp/colour/colourSupport.h"
#include "interp/colour/defaultScreen.h"
#include "interp/colour/grayTile.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/rasterFormat.h"
#include "interp/colour/screenBuild.h"
#include "interp/device/markClip.h"
#include "interp/device/polygon.h"

namespace paintScreenedTest {
namespace {

using PaintScreenedTest = ColourTest;

// Thresholds lie row by row with w of them to a row, so the one at column col of row r is t[r * w
// + col].
struct Tile {
    std::int32_t w, h;
    std::vector<std::uint8_t> t;
};

// A linear congruential generator fills the tile, so equal seeds give equal tiles. The thresholds
// run from 1 to 255 and never reach 0: contribution() tests t <= frac, and a level that leaves no
// fraction must give the whole tile one value.
Tile makeTile(std::int32_t w, std::int32_t h, std::uint32_t seed)
{
    Tile tile{w, h, {}};
    for (std::int32_t i = 0; i < w * h; ++i) {
        seed = seed * 1103515245u + 12345u;
        tile.t.push_back(std::uint8_t(1 + (seed >> 16) % 255));
    }
    return tile;
}

// Screens 1 to 4 of a set each from a tile of their own.
struct Screens {
    // With widths 4, 5, 3 and 8 and heights 6, 3, 7 and 2, a pattern that sums the four screens
    // repeats only after 120 columns and 42 rows. The descriptions below point into these vectors,
    // which is why the tiles are kept beside the set.
    Tile tiles[4] = {makeTile(4, 6, 1), makeTile(5, 3, 2), makeTile(3, 7, 3), makeTile(8, 2, 4)};
    ScreenSet* set = nullptr;

    Screens()
    {
        ScreenDescription d[4] = {};
        for (int i = 0; i < 4; ++i) {
            // Components count from 1 but the tiles from 0; threshold() undoes the shift with
            // tiles[c - 1].
            d[i].component = std::uint16_t(i + 1);
            d[i].colorantKey = std::uint32_t(100 + i);
            d[i].width = tiles[i].w;
            d[i].height = tiles[i].h;
            d[i].source = reinterpret_cast<std::intptr_t>(tiles[i].t.data());
        }
        set = screenSetPrepare(d, 4, 5, 4000, nullptr);
    }
    ~Screens()
    {
        // The set stays null when its preparation fails, which a constructor cannot assert on, so
        // the tests check it right after building a Screens.
        if (set)
            screenSetRelease(set);
    }
    // The threshold under device pixel (x, y) of screen c (1 to 4) with the
    // pattern's origin at the phase.
    std::int32_t threshold(int c, std::int32_t x, std::int32_t y, std::int32_t px, std::int32_t py) const
    {
        const Tile& t = tiles[c - 1];
        // The floor modulus keeps the index inside the tile for points left of or above the phase:
        // x = 0 with px = 3 in a tile 4 wide is -3, hence column 1, where the % operator would
        // yield -3 and read before the tile.
        std::int32_t col = floorMod64(std::int64_t(x) - px, t.w), row = floorMod64(std::int64_t(y) - py, t.h);
        return t.t[std::size_t(row * t.w + col)];
    }
};

// Fills a word with copies of a d-bit pixel by doubling the filled part, so d must be a power of
// two and v must fit in d bits. At d = 8, 0xCC becomes 0xCCCC and then 0xCCCCCCCC; at d = 32 the
// loop does not run.
std::uint32_t replicate(std::uint32_t v, std::int32_t d)
{
    for (; d < 32; d *= 2)
        v |= v << d;
    return v;
}

// The pixel value one component contributes at level v over threshold t.
std::uint32_t contribution(const ComponentEncoding& e, std::int32_t v, std::int32_t t)
{
    // Zero levels mark an axis the format does not have; it adds nothing to the sum, and m below
    // would otherwise be -1.
    if (e.levels == 0)
        return 0;
    std::int32_t m = std::int32_t(e.levels) - 1;
    // Splits the level into whole steps and a remainder out of 255. With 4 levels m is 3, so v =
    // 100 gives a = 300, q = 1 and frac = 45: thresholds up to 45 take step 2, the others step 1
    // counted from the dark end.
    std::int32_t a = v * m, q = a / 255, frac = a % 255;
    // Steps count down from the dark end, so v = 255 gives the base alone and v = 0 the base plus
    // m multipliers. An inverted ramp has the multiplier 0xFFFFFFFF, which acts as -1 through
    // unsigned wrap: base 1 with two levels gives 0 at v = 0.
    std::uint32_t value = e.base + e.multiplier * std::uint32_t(m - q);
    if (t <= frac)
        value -= e.multiplier; // the lighter level
    return value;
}

// The pixel of device (x, y) that the paint holds.
std::uint32_t pixelAt(const DevicePaint& paint, std::int32_t depth, std::int32_t phaseY, std::int32_t x,
                      std::int32_t y)
{
    // Rebuilds the record that screenRow() takes from the fields of the paint. The casts only
    // satisfy its pointer types; nothing is written through them here.
    HalftonePaint hp{};
    hp.start = const_cast<std::uint32_t*>(paint.patternStart);
    hp.end = const_cast<std::uint32_t*>(paint.patternEnd);
    hp.rowWords = paint.rowWords;
    hp.wrapShift = paint.wrapShift;
    hp.solid = paint.solid;
    const std::uint32_t* end;
    // Only the vertical phase goes in. The horizontal phase has to be in the stored words already,
    // so a pattern built for another phaseX fails the comparison in checkAgainstOracle().
    const std::uint32_t* p = screenRow(phaseY, &hp, y, &end);
    const std::uint32_t* rowStart = end - hp.rowWords;
    std::int32_t perWord = 32 / depth;
    // Steps from the word that screenRow() returned and wraps at the row's end, so x may run
    // beyond the stored width.
    const std::uint32_t* w = rowStart + ((p - rowStart) + x / perWord) % hp.rowWords;
    // Shifting a 32-bit value by 32 is undefined, so depth 32 gets its mask spelled out.
    std::uint32_t mask = depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1u;
    // The leftmost pixel sits in the highest bits: at depth 4, x = 1 shifts by 32 - 8 = 24 and
    // reads bits 27 to 24.
    return (*w >> (32 - depth * (x % perWord + 1))) & mask;
}

// Repeatable random numbers below n, which must not be 0. The low 8 bits of the state are dropped
// because the low bits of such a generator repeat after short cycles.
struct Lcg {
    std::uint32_t s;
    std::uint32_t next(std::uint32_t n)
    {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % n;
    }
};

// One model to build and, separately, the encodings the oracle computes with. They are written out
// again instead of being read from the model, so a model that mangles its encoding cannot agree
// with itself.
struct ModelCase {
    const char* name;
    ColourPaintModel* (*make)();
    std::int32_t depth;
    ComponentEncoding enc[4];
    // Added once to a sum of components. Gray cases and the gray path ignore it, as enc[3].base
    // already says where the ramp starts.
    std::uint32_t base;
    int kind; // 1 gray, 3 colour, 4 cmyk
};

// Checks a model's paints over two pattern periods against the rule.
void checkAgainstOracle(const ModelCase& c, Screens& screens, std::uint32_t seed)
{
    // A failed ASSERT returns from this helper only, so the calling loop still goes on to the
    // other models.
    ColourPaintModel* m = c.make();
    ASSERT_NE(m, nullptr) << c.name;
    Lcg rng{seed};
    for (int trial = 0; trial < 40; ++trial) {
        MarkColour colour{};
        colour.screens = screens.set;
        // Phases run from -20 to 29, which covers negative origins and origins more than one tile
        // away.
        colour.phaseX = std::int32_t(rng.next(50)) - 20;
        colour.phaseY = std::int32_t(rng.next(50)) - 20;
        for (auto& b : colour.value)
            b = std::uint8_t(rng.next(256));
        if (trial % 7 == 3) // three equal bytes
            colour.value[1] = colour.value[2] = colour.value[0];
        if (trial % 11 == 5) // a level at either end
            colour.value[3] = trial % 2 ? 0 : 255;
        DevicePaint paint{};
        m->head.setColour(&m->head, &colour, &paint, nullptr);
        const std::uint8_t* v = colour.value;
        // Equal bytes take the gray ramp only if the model has one. The 4-bit colour case has no
        // fourth encoding, so there the same bytes still go through screens 1 to 3.
        bool grayPath = c.kind == 3 && v[0] == v[1] && v[1] == v[2] && c.enc[3].levels != 0;
        // 60 rows and 130 columns exceed the 42 by 120 period of the four screens together, so the
        // wrap in both directions is compared as well.
        for (std::int32_t y = -30; y < 30; ++y) {
            for (std::int32_t x = 0; x < 130; ++x) {
                // comp is the screen number counted from 1, while byte and encoding count from 0.
                // The gray path needs them apart: it takes screen 4 and encoding 3 with byte 0.
                auto part = [&](int comp, int byte, int encoding) {
                    return contribution(c.enc[encoding], v[byte],
                                        screens.threshold(comp, x, y, colour.phaseX, colour.phaseY));
                };
                std::uint32_t want;
                if (c.kind == 1) {
                    want = part(4, 3, 3);
                } else if (grayPath) { // the gray ramp's base holds the first colour
                    want = part(4, 0, 3);
                } else if (c.kind == 3) {
                    want = c.base + part(1, 0, 0) + part(2, 1, 1) + part(3, 2, 2);
                } else {
                    want = c.base + part(1, 0, 0) + part(2, 1, 1) + part(3, 2, 2) + part(4, 3, 3);
                }
                std::uint32_t mask = c.depth == 32 ? 0xFFFFFFFFu : (1u << c.depth) - 1u;
                ASSERT_EQ(pixelAt(paint, c.depth, colour.phaseY, x, y), want & mask)
                    << c.name << " bytes " << int(v[0]) << " " << int(v[1]) << " " << int(v[2]) << " "
                    << int(v[3]) << " phase " << colour.phaseX << "," << colour.phaseY << " at " << x << "," << y;
            }
        }
        // A solid paint has one pixel value everywhere, so the phase and position of the sample do
        // not matter.
        if (paint.solid) {
            EXPECT_EQ(paint.pixelWord, replicate(pixelAt(paint, c.depth, 0, 0, 0), c.depth)) << c.name;
        }
    }
    paintModelDestroy(m);
}

// The encodings keep the largest pixel within the depth. In the 8-bit colour case the diagonal
// steps by 36 + 6 + 1 = 43 and ends at 16 + 5 * 43 = 231; in the 8-bit cmyk case 3 * (64 + 16 + 4
// + 1) = 255 uses the byte fully.
const ModelCase kCases[] = {
    {"gray 1 bit", [] { return PaintModelGrayReplicated(0, 1); }, 1, {{}, {}, {}, {0, 2, 1}}, 0, 1},
    {"gray 1 bit inverted", [] { return PaintModelGrayReplicated(1, 1); }, 1, {{}, {}, {}, {1, 2, 0xFFFFFFFFu}}, 0,
     1},
    {"gray 2 bits", [] { return PaintModelGrayPattern(1); }, 2, {{}, {}, {}, {0, 4, 1}}, 0, 1},
    {"gray 2 bits three levels", [] { return PaintModelGrayScreened(0, 3, 1, 2, 1); }, 2, {{}, {}, {}, {0, 3, 1}}, 0,
     1},
    {"gray 4 bits", [] { return PaintModelGrayScreened(1, 5, 3, 4, 1); }, 4, {{}, {}, {}, {1, 5, 3}}, 0, 1},
    {"gray 8 bits", [] { return PaintModelGrayScreened(0, 7, 40, 8, 4); }, 8, {{}, {}, {}, {0, 7, 40}}, 0, 1},
    {"colour 4 bits",
     [] {
         const ComponentEncoding e[4] = {{0, 2, 4}, {0, 2, 2}, {0, 2, 1}, {}};
         return PaintModelColourScreened(e, 0, 4);
     },
     4, {{0, 2, 4}, {0, 2, 2}, {0, 2, 1}, {}}, 0, 3},
    {"colour 8 bits with a gray diagonal",
     [] {
         const ComponentEncoding e[4] = {{0, 6, 36}, {0, 6, 6}, {0, 6, 1}, {16, 6, 43}};
         return PaintModelColourScreened(e, 16, 8);
     },
     8, {{0, 6, 36}, {0, 6, 6}, {0, 6, 1}, {16, 6, 43}}, 16, 3},
    {"cmyk 4 bits",
     [] {
         const ComponentEncoding e[4] = {{0, 2, 8}, {0, 2, 4}, {0, 2, 2}, {0, 2, 1}};
         return PaintModelCmykScreened(e, 0, 4);
     },
     4, {{0, 2, 8}, {0, 2, 4}, {0, 2, 2}, {0, 2, 1}}, 0, 4},
    {"cmyk 8 bits",
     [] {
         const ComponentEncoding e[4] = {{0, 4, 64}, {0, 4, 16}, {0, 4, 4}, {0, 4, 1}};
         return PaintModelCmykScreened(e, 0, 8);
     },
     8, {{0, 4, 64}, {0, 4, 16}, {0, 4, 4}, {0, 4, 1}}, 0, 4},
    {"cmyk 16 bits",
     [] {
         const ComponentEncoding e[4] = {{0, 16, 4096}, {0, 16, 256}, {0, 16, 16}, {0, 16, 1}};
         return PaintModelCmykScreened(e, 0, 16);
     },
     16, {{0, 16, 4096}, {0, 16, 256}, {0, 16, 16}, {0, 16, 1}}, 0, 4},
};

TEST_F(PaintScreenedTest, PatternsFollowTheThresholdRule)
{
    // One set serves the models in turn, so a tile or pattern cached for one model and wrongly
    // handed to the next shows up as a wrong pixel.
    Screens screens;
    ASSERT_NE(screens.set, nullptr);
    std::uint32_t seed = 7;
    for (const ModelCase& c : kCases)
        checkAgainstOracle(c, screens, seed++);
}

TEST_F(PaintScreenedTest, RepeatedColoursComeFromTheCaches)
{
    Screens screens;
    const ComponentEncoding e[4] = {{0, 4, 64}, {0, 4, 16}, {0, 4, 4}, {0, 4, 1}};
    ColourPaintModel* m = PaintModelCmykScreened(e, 0, 8);
    ASSERT_NE(m, nullptr);
    MarkColour colour{};
    colour.screens = screens.set;
    colour.phaseX = 3;
    // With 4 levels, 40, 100 and 220 leave fractions of 120, 45 and 150, which keeps the paint
    // from being solid; 170 * 3 = 510 is exactly two steps and gives a uniform component.
    const std::uint8_t bytes[4] = {40, 100, 170, 220};
    std::memcpy(colour.value, bytes, 4);
    DevicePaint a{}, b{};
    m->head.setColour(&m->head, &colour, &a, nullptr);
    ASSERT_FALSE(a.solid);
    // Taken after the first paint has filled the caches, so an increase in misses can only come
    // from the repeat.
    GrayTileStats before = grayTileStats();
    m->head.setColour(&m->head, &colour, &b, nullptr);
    EXPECT_EQ(b.colourId, a.colourId);
    EXPECT_EQ(b.patternStart, a.patternStart); // the same work-area entry
    EXPECT_EQ(grayTileStats().misses, before.misses);
    // Uniform levels everywhere: a solid paint of colour id 0.
    const std::uint8_t ends[4] = {0, 255, 0, 255};
    std::memcpy(colour.value, ends, 4);
    m->head.setColour(&m->head, &colour, &a, nullptr);
    EXPECT_TRUE(a.solid);
    EXPECT_EQ(a.colourId, 0u);
    // Level 0 is step 3 and level 255 step 0, so components 1 and 3 give 192 + 12 = 204, which is
    // 0xCC in each byte of the word.
    EXPECT_EQ(a.pixelWord, replicate(3 * 64 + 3 * 4, 8));
    paintModelDestroy(m);
}

TEST_F(PaintScreenedTest, ConstructorsRefuseDepthsTheyCannotPaint)
{
    // Both parts must hold, so a constructor that returns normally or fails with another error
    // code does not pass.
    auto limitcheck = [](void (*make)()) {
        ErrorFrame frame;
        return frame.protect(make) && frame.code() == kErrCodeLimitCheck;
    };
    EXPECT_TRUE(limitcheck([] {
        const ComponentEncoding e[4] = {{0, 2, 4}, {0, 2, 2}, {0, 2, 1}, {}};
        PaintModelColourScreened(e, 0, 3);
    }));
    EXPECT_TRUE(limitcheck([] { PaintModelGrayScreened(0, 2, 1, 5, 1); }));
    // Depth 32: the base word is the base, described whole.
    const ComponentEncoding e[4] = {{0, 2, 1u << 24}, {0, 2, 1u << 16}, {0, 2, 1u << 8}, {}};
    ColourPaintModel* m = PaintModelColourScreened(e, 0x89ABCDEFu, 32);
    ASSERT_NE(m, nullptr);
    std::uint32_t base = 0;
    // The encodings may be left out with a null pointer. The base has four different bytes, so a
    // cut or swapped word would be noticed.
    EXPECT_EQ(m->describe(m, nullptr, &base), 32);
    EXPECT_EQ(base, 0x89ABCDEFu);
    EXPECT_EQ(m->baseWord, 0x89ABCDEFu);
    paintModelDestroy(m);
}

TEST_F(PaintScreenedTest, CombiningModelsSizeTheWorkAreaForTheirScreens)
{
    const ComponentEncoding e[4] = {{0, 2, 8}, {0, 2, 4}, {0, 2, 2}, {0, 2, 1}};
    // The model has to exist before the screens: preparing a set measures the combined pattern
    // only once combining is switched on.
    ColourPaintModel* m = PaintModelCmykScreened(e, 0, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(grayTileCombines());
    Screens screens; // built after the model registered: sized for combining
    ASSERT_NE(screens.set, nullptr);
    EXPECT_GT(screenCombinedPatternBytes(), 0u);
    EXPECT_GE(paintWorkAreaCapacity(), screenCombinedPatternBytes() + 64);
    paintModelDestroy(m);
}

// Entries of the work area keep their words through evictions that move
// the entries behind them.
TEST_F(PaintScreenedTest, WorkAreaEvictsAndCompacts)
{
    workAreaReset();
    // Room for about 60 pattern words besides the headers.
    ASSERT_EQ(paintWorkArea(3 * 56 + 4 * 60), 1);
    struct Made {
        std::uint32_t id, words;
    };
    // Holds every entry made, evicted ones included; the check below skips those that are no
    // longer found.
    std::vector<Made> live;
    Lcg rng{99};
    // Ids start at 1 because a lookup with zero ids is used below to reach the entry that was just
    // allocated and has no ids yet.
    for (std::uint32_t id = 1; id <= 40; ++id) {
        std::uint32_t words = 1 + rng.next(30);
        DevicePaint miss{};
        ASSERT_FALSE(workAreaFind(id, id, id, 0, 0, &miss));
        // Make the entry through the combine path's steps.
        std::uint32_t* start = nullptr;
        {
            workAreaAlloc(words);
            ASSERT_TRUE(workAreaFind(0, 0, 0, 0, 0, &miss));
            start = const_cast<std::uint32_t*>(miss.patternStart);
            ASSERT_EQ(miss.patternEnd - miss.patternStart, std::ptrdiff_t(words));
            // The header words 2 to 4 hold the ids.
            start[-14 + 2] = start[-14 + 3] = start[-14 + 4] = id;
            for (std::uint32_t k = 0; k < words; ++k)
                start[k] = id * 1000 + k;
        }
        live.push_back({id, words});
        // Every entry still found holds its own words.
        for (const Made& md : live) {
            DevicePaint p{};
            if (!workAreaFind(md.id, md.id, md.id, 0, 0, &p))
                continue;
            ASSERT_EQ(p.patternEnd - p.patternStart, std::ptrdiff_t(md.words)) << md.id;
            // Words are id * 1000 + k with k below 30, so a word from a neighbouring entry or a
            // copy that is off by one differs.
            for (std::uint32_t k = 0; k < md.words; ++k)
                ASSERT_EQ(p.patternStart[k], md.id * 1000 + k) << md.id;
        }
    }
    // The most recent entry always survives.
    DevicePaint p{};
    EXPECT_TRUE(workAreaFind(40, 40, 40, 0, 0, &p));
    workAreaReset();
}

} // namespace

namespace {

// A halftoned raster filled through the mark tables: every pixel against
// the threshold rule, rows past the pattern's height included.
TEST_F(PaintScreenedTest, HalftoneFillsFollowTheThresholdRule)
{
    // The region pool of an earlier test lay in its memory; the marking
    // start-up installs the tables and the pattern rows.
    regionModuleReset();
    polyModuleReset();
    defaultScreenInit();
    Screens screens;
    ASSERT_NE(screens.set, nullptr);
    struct Case {
        const char* name;
        std::uint32_t bits, layout, levels;
        int kind;
    } cases[] = {{"gray 4 bits", 4, 0, 5, 1}, {"cmyk 8 bits", 8, 4, 4, 4}, {"gray 1 bit", 1, 0, 2, 1}};
    for (const Case& c : cases) {
        RasterFormat f;
        rasterFormatInit(&f, c.bits, c.layout, 0, c.levels, c.levels, c.levels, c.levels, false, false, false);
        const std::int32_t w = 77, h = 23;
        // Rows are padded to whole 32-bit words: 77 pixels of 4 bits are 308 bits, which take 10
        // words or 40 bytes.
        std::int32_t stride = (w * std::int32_t(c.bits) + 31) / 32 * 4;
        std::vector<std::uint32_t> words(std::size_t(stride / 4 * h), 0);
        std::uint32_t* plane = words.data();
        PaintDescriptor* d = rasterMarkerCreate(1, &plane, stride, &f);
        ASSERT_NE(d, nullptr) << c.name;
        const std::int32_t space[2] = {0, c.kind == 4 ? kFamilyCMYK : kFamilyGray};
        MarkColour colour{};
        colour.screens = screens.set;
        colour.space = space;
        colour.phaseX = 3;
        colour.phaseY = -5;
        const std::uint8_t bytes[4] = {90, 140, 200, 60};
        std::memcpy(colour.value, bytes, 4);
        Trapezoid t{};
        // A single trapezoid with upright edges at 0 and w covers the raster. The third field of
        // an edge carries x times 65536.
        t.y0 = 0;
        t.y1 = std::int16_t(h);
        t.left = TrapEdge{0, 0, 0, 0};
        t.right = TrapEdge{std::int16_t(w), std::int16_t(w), w * 65536, 0};
        Box16 box{0, std::int16_t(w), 0, std::int16_t(h)};
        regionRecord* r = regionAddItems(regionInit(regionAllocOrFail(), nullptr), kRegionTraps, &t, sizeof t, &box);
        const std::int32_t origin[2] = {0, 0};
        markThroughClip(nullptr, d, origin, r, nullptr, &colour);
        regionFreeChain(r);
        ComponentEncoding enc[4];
        std::uint32_t base = 0;
        // Here the encodings come from the model, since the raster format chose them; the
        // thresholds and the rounding are still computed independently.
        colourPaintModel(d->model)->describe(colourPaintModel(d->model), enc, &base);
        const std::int32_t depth = std::int32_t(c.bits);
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) {
                auto part = [&](int comp, int byte, int e) {
                    // The phase repeats phaseX and phaseY of the colour above and must be changed
                    // together with them.
                    return contribution(enc[e], bytes[byte], screens.threshold(comp, x, y, 3, -5));
                };
                std::uint32_t want = c.kind == 1 ? part(4, 3, 3)
                                                 : base + part(1, 0, 0) + part(2, 1, 1) + part(3, 2, 2) + part(4, 3, 3);
                const auto* row = reinterpret_cast<const std::uint8_t*>(words.data()) + std::size_t(y * stride);
                std::uint32_t got = 0;
                for (std::int32_t i = 0; i < depth; ++i) {
                    std::int64_t b = std::int64_t(x) * depth + i;
                    // Collects the pixel bit by bit from bytes, highest bit first, so the check
                    // rests on the order in memory and not on the host's word order. At 4 bits, x
                    // = 1 is the low half of byte 0.
                    got = (got << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
                }
                ASSERT_EQ(got, want & ((1u << depth) - 1u)) << c.name << " at " << x << "," << y;
            }
        // The marker writes into words, which ends with this round, so it is destroyed first.
        markerDestroy(d);
    }
}

} // namespace
} // namespace paintScreenedTest
