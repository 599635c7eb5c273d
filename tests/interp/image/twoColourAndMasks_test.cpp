// One-bit images and masks (ids 0 and 6) and the mask image sampler
// against the oracle.
#include <string>

#include "deepRenderFixture.h"
#include "interp/image/renderers/maskSampler.h"
#include "interp/image/renderers/twoColour.h"

namespace twoColourAndMasksTest {
namespace {

using TwoColourTest = DeepRenderTest;

// The pixel value of gray byte g on a device without a paint model: the
// nearest level.
std::uint32_t nearestLevel(const ImageLevels& l, std::int32_t g)
{
    // Levels count down from white: gray 255 gives base and gray 0 gives base + n * step. Adding
    // 127 before dividing rounds to the nearest level, so with two levels gray 127 becomes 1
    // (black) and 128 becomes 0. With 256 levels the result is simply 255 - g.
    std::int32_t n = l.count - 1;
    std::int32_t q = (g * n + 127) / 255;
    return std::uint32_t(l.base + (n - q) * l.step);
}

// A paint model that paints each gray with its nearest level, solid.
struct LevelModel {
    // This must stay the first member, because levelSetColour receives a pointer to it and casts
    // that back to the whole LevelModel.
    PaintModel head;
    ImageLevels levels;
    std::int32_t depth;
};
void levelSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    auto* m = reinterpret_cast<LevelModel*>(model);
    std::uint32_t v = nearestLevel(m->levels, colour->value[3]);
    std::uint32_t word = v;
    // A solid paint is a 32-bit word, so the pixel value is repeated across it: 0x7F at 8 bits
    // becomes 0x7F7F7F7F. A 32-bit pixel already fills the word, and shifting by 32 to build its
    // mask would be undefined.
    if (m->depth < 32) {
        word = 0;
        for (std::int32_t i = 0; i < 32; i += m->depth)
            word |= (v & ((1u << m->depth) - 1)) << i;
    }
    devicePaintSolid(out, word);
}

struct BitCase {
    const char* name;
    ImageRenderer renderer;
    std::int32_t depth;
    bool mask;
    std::uint8_t polarity;
    float d0, d1; // decode (image), or -1: none
    bool inverted;
    float sx, sy, degrees;
    bool runs;
};

TEST_F(TwoColourTest, BitMembersEqualTheOracle)
{
    TestScreen screen(5, 7, 3);
    // The id0 renderer appears only with 1-bit bands and the id6 renderer only with deeper ones.
    // Together the cases cover both mask polarities, decoding, inversion, rotation and mirroring.
    const BitCase cases[] = {
        {"id0 image", imageRenderBitToBilevel, 1, false, 0, -1, -1, false, 2, 2, 0, false},
        {"id0 image decoded rotated", imageRenderBitToBilevel, 1, false, 0, 1, 0, false, 2.5f, 2, 35, true},
        {"id0 mask polarity 1", imageRenderBitToBilevel, 1, true, 1, -1, -1, false, 3, 2, 0, false},
        {"id0 mask polarity 0 mirrored", imageRenderBitToBilevel, 1, true, 0, -1, -1, false, -2, 3, 0, true},
        {"id6 image on 8 bits", imageRenderBitToMultilevel, 8, false, 0, -1, -1, false, 2, 2, 0, false},
        {"id6 image inverted on 2 bits", imageRenderBitToMultilevel, 2, false, 0, -1, -1, true, 1.5f, 2, -20, true},
        {"id6 image decoded on 32 bits", imageRenderBitToMultilevel, 32, false, 0, 0.25f, 0.75f, false, 2, 2, 0, false},
        {"id6 mask polarity 0 on 4 bits", imageRenderBitToMultilevel, 4, true, 0, -1, -1, false, 2, 2.5f, 50, false},
        {"id6 mask polarity 1 on 16 bits", imageRenderBitToMultilevel, 16, true, 1, -1, -1, false, -2.5f, 2, 0, true},
    };
    for (const BitCase& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, 1, 1, true, 91u + std::uint32_t(k.depth), kSpaceGray);
        // A negative x scale makes the image extend leftwards, so it starts at 60: 23 samples at
        // -2.5 reach down to 2.5 and stay inside the 64-pixel band.
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : 4, 3);
        im.op.mask = k.mask;
        im.op.polarity = k.polarity;
        if (k.d0 >= 0)
            im.withDecode({k.d0, k.d1});
        if (k.inverted)
            im.src.flags |= kSrcInverted;
        DeepBand band(64, 48, k.depth);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        // Depths of 8 and more share 256 levels, so on 16 and 32 bits the expected pixel values
        // still lie in 0..255. Shallower bands use every value they can hold, for example 4 levels
        // on 2 bits.
        ImageLevels levels = k.depth == 1 ? ImageLevels{0, 2, 1} : ImageLevels{0, 1 << std::min(k.depth, 8), 1};
        ctx->levels[3] = levels;
        LevelModel model{{levelSetColour, nullptr}, levels, k.depth};
        ctx->paintModel = &model.head;
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        EXPECT_EQ(band.ends, 1);
        // The expected gray of a sample bit: decode picks d0 or d1, the result is rounded to a
        // byte, and inversion comes last. With decode (0.25 0.75), bit 0 gives 63.75, rounded to
        // 64, which on 256 levels is pixel value 191.
        auto gray = [&](std::uint32_t bit) {
            float d = k.d0 < 0 ? float(bit) : (bit ? k.d1 : k.d0);
            std::int32_t g = std::int32_t(double(d * 255.0f) + 0.5);
            return k.inverted ? 255 - g : g;
        };
        std::int32_t compared = 0;
        // The first lambda selects the pixels the image or mask should paint, and the second gives
        // the value expected from the source sample at column c and row r.
        std::int32_t bad = deepMismatches(
            im, band,
            [&](std::int32_t x, std::int32_t y) { return pixelDrawn(clip, im, k.mask, k.polarity, x, y); },
            [&](std::int32_t, std::int32_t, std::int32_t c, std::int32_t r) {
                if (k.mask)
                    return nearestLevel(levels, 0); // the mark's colour: black
                return nearestLevel(levels, gray(im.values[0][std::size_t(r * im.width + c)]));
            },
            &compared);
        EXPECT_EQ(bad, 0);
        // Without this floor, a case that left almost no pixels to compare would pass with zero
        // mismatches.
        EXPECT_GT(compared, 100);
    }
}

// A device colour procedure of a gray page: the colour's gray byte.
void grayColour(std::uint32_t, const void*, const float* components, const void*, const void*, std::uint32_t*,
                std::uint8_t out[4])
{
    // The gray goes into all four bytes, so levelSetColour finds it in value[3].
    std::uint8_t g = std::uint8_t(components[0] * 255.0f + 0.5f);
    out[0] = out[1] = out[2] = out[3] = g;
}

// The lookup procedure a CIEBasedA image borrows for its two colours goes
// back before the renderer returns: a second clip piece, drawn later with
// another context, must not call through the first one.
TEST_F(TwoColourTest, ACieBasedAImageLeavesNoLookupProcedureBehind)
{
    TestScreen screen(5, 7, 3);
    for (std::int32_t depth : {1, 8}) {
        SCOPED_TRACE(depth);
        ColourImage im(16, 8, 1, 1, true, 5, kSpaceCieA);
        im.place(2, 2, 0, 0, 0);
        // On one bit a pixel the two colours must land on either side of
        // the middle; on 8 bits each keeps its own level.
        if (depth == 1)
            im.withDecode({0.1f, 0.9f});
        else
            im.withDecode({0.2f, 0.8f});
        // On one bit, decode 0.1 becomes gray 26 and pixel 1, and 0.9 becomes gray 230 and pixel
        // 0. On 8 bits, 0.2 and 0.8 become grays 51 and 204, so pixels 204 and 51.
        const ImageLevels levels = depth == 1 ? ImageLevels{0, 2, 1} : ImageLevels{0, 256, 1};
        DeepBand band(32, 16, depth);
        // The 16 by 8 image at scale 2 fills the 32 by 16 band exactly. The two pieces split it
        // into upper and lower halves, drawn one after the other.
        Trapezoid pieces[2] = {rectTrap(0, 32, 0, 8), rectTrap(0, 32, 8, 16)};
        for (const Trapezoid& t : pieces) {
            // Each piece its own context, as each band call makes one.
            ImageRenderContext* ctx = im.context(&band, screen.set);
            ctx->levels[3] = levels;
            LevelModel model{{levelSetColour, nullptr}, levels, depth};
            ctx->paintModel = &model.head;
            ctx->colourProc = grayColour;
            (depth == 1 ? imageRenderBitToBilevel : imageRenderBitToMultilevel)(1, &t, nullptr, ctx);
            // The op belongs to the image and is shared by both contexts, so a pointer left here
            // after the first piece would still be set when the second one starts.
            EXPECT_EQ(im.op.lookup, nullptr);
            EXPECT_EQ(im.op.lookupArg, nullptr);
        }
        // The image covers the whole band, so every pixel counts as drawn, and the lower half also
        // checks that the second piece found its colours afresh.
        std::int32_t bad = deepMismatches(
            im, band, [](std::int32_t, std::int32_t) { return true; },
            [&](std::int32_t, std::int32_t, std::int32_t c, std::int32_t r) {
                bool bit = im.values[0][std::size_t(r * im.width + c)] != 0;
                std::int32_t g = std::int32_t(im.decode[bit ? 1 : 0] * 255.0f + 0.5f);
                return nearestLevel(levels, g);
            });
        EXPECT_EQ(bad, 0);
    }
}

// ---- The mask image sampler -------------------------------------------------------------

// The oracle's runs of one row: the painted pixels of [x0, x1).
std::vector<std::int16_t> oracleRuns(const ColourImage& im, std::uint8_t polarity, std::int32_t ox, std::int32_t oy,
                                     std::int32_t y, std::int32_t x0, std::int32_t x1, bool* near)
{
    // Only changes are recorded, so entries alternate between the start of a run and the first
    // pixel after it: painted pixels 1, 2, 5 and 6 of [0, 8) give 1, 3, 5, 7.
    std::vector<std::int16_t> runs;
    bool in = false;
    *near = false;
    for (std::int32_t x = x0; x < x1; ++x) {
        std::int64_t c, r;
        bool n;
        // The matrix works in page coordinates while x and y are relative to the origin, hence the
        // sums. One doubtful sample marks the entire row as near, and the caller then leaves that
        // row out.
        oracleSample(im.matrix, x + ox, y + oy, &c, &r, &n);
        *near = *near || n;
        // A pixel outside the samples is unpainted for either polarity, so polarity 0 does not
        // paint the surroundings of the mask.
        bool held = c >= 0 && c < im.width && r >= 0 && r < im.rows;
        bool painted = held && im.values[0][std::size_t(r * im.width + c)] == polarity;
        if (painted != in) {
            runs.push_back(std::int16_t(x));
            in = painted;
        }
    }
    if (in)
        runs.push_back(std::int16_t(x1));
    return runs;
}

MaskSampling samplingOf(const ColourImage& im, std::uint8_t polarity, std::int32_t ox, std::int32_t oy)
{
    MaskSampling m{};
    m.matrix = im.matrix;
    // The sampling borrows the image's sample storage, so the ColourImage must outlive each use of
    // the returned struct.
    m.row0 = im.planes[0].data();
    m.rowBytes = im.rowBytes;
    m.xMax = im.width;
    m.yMax = im.rows;
    m.polarity = polarity;
    m.originX = ox;
    m.originY = oy;
    return m;
}

TEST_F(TwoColourTest, SampledRunsEqualTheOracle)
{
    struct C {
        const char* name;
        float sx, sy, degrees;
        std::uint8_t polarity;
        std::int32_t ox, oy;
    } cases[] = {
        {"1:1", 1, 1, 0, 1, 0, 0},
        {"scaled, polarity 0", 3, 2, 0, 0, 0, 0},
        {"rotated from an origin", 2.5f, 2, 33, 1, 10, 4},
        {"mirrored and shrunk", -0.7f, 0.8f, 0, 0, 30, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, 1, 1, true, 17, kSpaceGray);
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 40 : 6, 3);
        // Trapezoid coordinates are relative to the origin.
        Trapezoid t = rectTrap(std::int16_t(-k.ox), std::int16_t(70 - k.ox), std::int16_t(-k.oy), std::int16_t(44 - k.oy));
        // The left edge is slanted by 12 pixels so that each row has its own start to honour. Over
        // 44 rows the slope is (12 << 16) / 43 = 18289 in 16.16 fixed point, and left.x holds the
        // position for the second row, since the first row takes left.first directly.
        t.left.last = std::int16_t(t.left.first + 12);
        t.left.slope = (12 << 16) / (t.y1 - t.y0 - 1);
        t.left.x = (std::int32_t(t.left.first) << 16) + t.left.slope;
        std::vector<std::int16_t> buffer(0x7FFF);
        std::int32_t used = 0;
        std::int32_t got = maskImageSample(samplingOf(im, k.polarity, k.ox, k.oy), t, buffer.data(), 0x7FFF, &used);
        ASSERT_EQ(got, t.y1 - t.y0);
        const std::int16_t* p = buffer.data();
        std::int32_t compared = 0;
        for (std::int32_t y = t.y0; y < t.y1; ++y) {
            std::int32_t r = y - t.y0, n = t.y1 - t.y0;
            // The same edge rule worked out independently: the end rows use first and last
            // exactly, the rows between step from left.x and round down. The last but one row is
            // 42 * 18289 / 65536 = 11.7 past the start, so 11, and the last row is 12 past it.
            std::int32_t L = r == 0 ? t.left.first : r == n - 1 ? t.left.last : std::int32_t((std::int64_t(t.left.x) + std::int64_t(r - 1) * t.left.slope) >> 16);
            bool near;
            std::vector<std::int16_t> expect = oracleRuns(im, k.polarity, k.ox, k.oy, y, L, t.right.first, &near);
            // Each row is stored as its run count followed by two coordinates per run, so a row
            // with two runs takes five entries and an empty row takes one.
            std::vector<std::int16_t> runs(p + 1, p + 1 + 2 * p[0]);
            // The position must move on before a near row is skipped, or each later row would be
            // read from the wrong place.
            p += 1 + 2 * p[0];
            if (near)
                continue;
            ++compared;
            EXPECT_EQ(runs, expect) << "row " << y;
        }
        // Walking the stored counts must end exactly where the sampler says it stopped writing.
        EXPECT_EQ(p - buffer.data(), used);
        EXPECT_GT(compared, 5);
    }
}

TEST_F(TwoColourTest, ASamplerBufferTooSmallAnswersWhatFits)
{
    // Rows of 0 1 1 0 0 1 1 0 at one sample a pixel: two runs a row.
    ColourImage im(8, 3, 1, 1, true, 1, kSpaceGray);
    // 0x66 is 01100110, so samples 1, 2, 5 and 6 are set in every row.
    for (auto& b : im.planes[0])
        b = 0x66;
    Trapezoid t = rectTrap(0, 8, 0, 3);
    std::int16_t buffer[32];
    std::int32_t used = -1;
    // The first row needs 5 entries.
    EXPECT_EQ(maskImageSample(samplingOf(im, 1, 0, 0), t, buffer, 3, &used), -5);
    // Room for exactly two rows of three.
    EXPECT_EQ(maskImageSample(samplingOf(im, 1, 0, 0), t, buffer, 10, &used), 2);
    // Ten entries are two whole rows of 1 + 2 * 2. A row that does not fit is left out entirely,
    // and the answer counts the rows stored.
    EXPECT_EQ(used, 10);
    EXPECT_EQ(std::vector<std::int16_t>(buffer, buffer + 5), (std::vector<std::int16_t>{2, 1, 3, 5, 7}));
    // Polarity 0: the complementary runs.
    EXPECT_EQ(maskImageSample(samplingOf(im, 0, 0, 0), t, buffer, 21, &used), 3);
    // The zeros form three runs, [0, 1), [3, 5) and [7, 8), so a row takes 1 + 2 * 3 = 7 entries
    // and three rows take 21.
    EXPECT_EQ(used, 21);
    EXPECT_EQ(std::vector<std::int16_t>(buffer, buffer + 7), (std::vector<std::int16_t>{3, 0, 1, 3, 5, 7, 8}));
    // A row wholly outside the samples is the single entry 0.
    Trapezoid outside = rectTrap(20, 30, 0, 1);
    EXPECT_EQ(maskImageSample(samplingOf(im, 1, 0, 0), outside, buffer, 20, &used), 1);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(buffer[0], 0);
}

} // namespace
} // namespace twoColourAndMasksTest
