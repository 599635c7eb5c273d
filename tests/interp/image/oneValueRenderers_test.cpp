// The members that turn each colour sample into one value: gray (ids 3
// and 9) or the separation being printed (ids 4, 5, 10 and 11), on 1-bit
// devices of either polarity and on multi-bit devices, and the reversed
// gray members (ids 1 and 2), against the oracle.
#include <string>

#include "deepRenderFixture.h"
#include "interp/error/error.h"
#include "interp/image/renderers/bilevelColour.h"
#include "interp/image/renderers/bilevelGray.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/renderMemory.h"

namespace oneValueRenderersTest {
namespace {

using OneValueTest = DeepRenderTest;

// One row of the table shared by the 1-bit and multi-bit members. `model` picks the conversion
// route in oracleValue. `reversed` states the expected sense of the comparison and does not follow
// from the renderer's name: two rows use a Reversed member and leave it false.
struct Case {
    const char* name;
    ImageRenderer renderer;
    std::int32_t depth;
    ImageLevels levels;
    std::int32_t bits, comps, space;
    bool interleaved;
    std::uint8_t separation; // 1-based, 0 none
    std::int32_t model;
    bool reversed;           // the pixel is set where the value is at or above the threshold
    bool runs;
    float sx, sy, degrees;
};

// The value (0..255, 255 white) the oracle gives a sample: gray, or the
// separation's value by the route the device's model takes.
std::int32_t oracleValue(const Case& k, const ColourImage& im, std::size_t at)
{
    // Components the image lacks stay 0, so RGB data reads as having no black.
    std::int32_t v[4] = {0, 0, 0, 0};
    for (int j = 0; j < k.comps; ++j)
        v[j] = widen(im.values[j][at], k.bits);
    if (k.comps == 1)
        return v[0];
    const bool cmyk = k.comps == 4;
    if (k.separation == 0)
        return cmyk ? grayOfCmyk(v[0], v[1], v[2], v[3]) : grayOfRgb(v[0], v[1], v[2]);
    const int s = k.separation - 1;
    // The data already holds the separation as one of its components: RGB samples on models 1 and
    // 3, CMYK samples on model 4. No conversion is needed then, only the turn from ink to an
    // additive value for CMYK.
    const bool direct = (!cmyk && (k.model == 1 || k.model == 3)) || (cmyk && k.model == 4);
    if (direct)
        return cmyk ? 255 - v[s] : v[s]; // CMYK samples are ink (inverted flag)
    if (k.model == 4) {
        // RGB to CMYK without undercolour or black tables.
        std::int32_t mx = std::max({v[0], v[1], v[2]});
        // Only RGB data gets here, since CMYK on this model was answered above. For (200, 100, 50)
        // the magenta value is 100 + 255 - 200 = 155 and the black value is 200.
        return s == 3 ? mx : std::clamp(v[s] + 255 - mx, 0, 255);
    }
    // To RGB: 255 - the component - black (none in RGB data).
    std::int32_t own = s < 3 ? v[s] : 0;
    // The clamp holds heavy inks at 0: yellow 200 with black 100 would come to -45. The black
    // separation of RGB data has neither part, so it is 255 for every sample.
    return std::clamp(255 - own - (cmyk ? v[3] : 0), 0, 255);
}

TEST_F(OneValueTest, MembersEqualTheOracle)
{
    FourScreen screens(5);
    ASSERT_NE(screens.set, nullptr);
    // Base, count and step again. `bilevel` runs from 0 to 1 and `inverse` from 1 to 0; `four` and
    // `byte` are the full ranges of 4-bit and 8-bit pixels.
    const ImageLevels bilevel{0, 2, 1}, inverse{1, 2, -1}, four{0, 16, 1}, byte{0, 256, 1};
    const Case cases[] = {
        {"id3 RGB 8", imageRenderColourToBilevel, 1, bilevel, 8, 3, kSpaceRgb, true, 0, 0, false, false, 2, 2, 0},
        {"id3 CMYK 4 planar rotated", imageRenderColourToBilevel, 1, bilevel, 4, 4, kSpaceCmyk, false, 0, 0, false, true, 2.5f, 2, 25},
        {"reversed id3 keeps the compare", imageRenderColourToBilevelReversed, 1, inverse, 2, 3, kSpaceRgb, false, 0, 0, false, false, 3, 2, 0},
        {"id4 RGB green", imageRenderSeparation8ToBilevel, 1, bilevel, 8, 3, kSpaceRgb, true, 2, 1, false, false, 2, 2, 0},
        {"id4 CMYK black mirrored", imageRenderSeparation8ToBilevel, 1, bilevel, 8, 4, kSpaceCmyk, true, 4, 4, false, true, -2, 2, 0},
        {"reversed id4 CMYK cyan", imageRenderSeparation8ToBilevelReversed, 1, bilevel, 8, 4, kSpaceCmyk, true, 1, 4, true, false, 2, 3, 0},
        {"id5 RGB to CMYK magenta", imageRenderSeparationToBilevel, 1, bilevel, 8, 3, kSpaceRgb, true, 2, 4, false, false, 2, 2, 0},
        {"id5 RGB to CMYK black", imageRenderSeparationToBilevel, 1, bilevel, 4, 3, kSpaceRgb, false, 4, 4, false, true, 2, 2, 40},
        {"id5 CMYK 2-bit on RGB", imageRenderSeparationToBilevel, 1, bilevel, 2, 4, kSpaceCmyk, true, 3, 1, false, false, 2, 2, 0},
        {"id5 RGB on a gray model", imageRenderSeparationToBilevelReversed, 1, bilevel, 8, 3, kSpaceRgb, true, 1, 0, false, false, 2, 2, 0},
        {"reversed id1", imageRenderGray8ToBilevelReversed, 1, bilevel, 8, 1, kSpaceGray, true, 0, 0, true, false, 2, 2, 0},
        {"reversed id1 rotated", imageRenderGray8ToBilevelReversed, 1, bilevel, 8, 1, kSpaceGray, true, 0, 0, true, true, 2.5f, 2, 30},
        {"reversed id2 4-bit", imageRenderGrayNToBilevelReversed, 1, bilevel, 4, 1, kSpaceGray, true, 0, 0, true, false, -2, 3, 0},
        {"reversed id2 12-bit", imageRenderGrayNToBilevelReversed, 1, bilevel, 12, 1, kSpaceGray, true, 0, 0, true, true, 2, 2, 10},
        {"id9 RGB 1-bit on 2 bits", imageRenderColourToMultilevel, 2, ImageLevels{0, 4, 1}, 1, 3, kSpaceRgb, true, 0, 0, false, false, 2, 2, 0},
        {"id10 RGB blue on 4 bits", imageRenderSeparation8ToMultilevel, 4, four, 8, 3, kSpaceRgb, true, 3, 3, false, true, 2, 2, 0},
        {"id10 CMYK yellow on 8 bits", imageRenderSeparation8ToMultilevel, 8, byte, 8, 4, kSpaceCmyk, true, 3, 4, false, false, 2, 2.5f, -15},
        {"id11 CMYK 4-bit magenta", imageRenderSeparationToMultilevel, 8, byte, 4, 4, kSpaceCmyk, false, 2, 4, false, false, 2, 2, 0},
        {"id11 RGB to CMYK cyan", imageRenderSeparationToMultilevel, 4, four, 8, 3, kSpaceRgb, false, 1, 4, false, true, 3, 2, 0},
        {"id11 RGB on a gray model", imageRenderSeparationToMultilevel, 8, byte, 8, 3, kSpaceRgb, true, 4, 0, false, false, 2, 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, k.bits, k.comps, k.interleaved, 3u * std::uint32_t(k.bits) + k.separation + std::uint32_t(k.comps), k.space);
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : 4, 3);
        // CMYK samples are marked as ink here, which is what lets the oracle subtract them from
        // 255.
        if (k.space == kSpaceCmyk)
            im.src.flags |= kSrcInverted;
        DeepBand band(64, 48, k.depth);
        ImageRenderContext* ctx = im.context(&band, screens.set);
        ctx->levels[3] = k.levels;
        ctx->separation = k.separation;
        // The flag and the separation number are kept in step: a row with separation 0 asks for
        // gray, and `separating` is off.
        ctx->separating = k.separation != 0;
        ctx->model = k.model;
        ctx->phaseX = 1;
        ctx->phaseY = 2;
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        // Ids 5 and 11 use the screen of the separation being printed. The other members, ids 4
        // and 10 among them, use screen 4 even when they print a separation, so the id 4 green row
        // is held against screen 4, not 2.
        const bool separationScreen = k.renderer == imageRenderSeparationToBilevel ||
                                      k.renderer == imageRenderSeparationToBilevelReversed ||
                                      k.renderer == imageRenderSeparationToMultilevel;
        const std::int32_t screen = separationScreen ? k.separation : 4;
        std::int32_t compared = 0;
        std::int32_t bad = deepMismatches(
            im, band, [&](std::int32_t x, std::int32_t y) { return clip.covers(x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) {
                std::int32_t v = oracleValue(k, im, std::size_t(r * im.width + c));
                // Undoes the phase of (1, 2) set on the context above.
                std::int32_t t = screens.threshold(screen, x - 1, y - 2);
                if (k.depth == 1 && k.levels.count == 2 && k.levels.step == -1)
                    return std::uint32_t(v < t); // the reversed id 3 compares as the default
                // A set bit is a dark pixel on the default members, so it appears where the value
                // is below the threshold. The reversed sense sets it at or above, and equality
                // therefore falls on opposite sides.
                if (k.depth == 1)
                    return std::uint32_t(k.reversed ? v >= t : v < t);
                return oracleLevel(k.levels, v, t);
            },
            &compared);
        EXPECT_EQ(bad, 0);
        EXPECT_GT(compared, 200);
    }
}

// A reversed member draws the complement of its default member; a device
// described inverted is refused by the default id 3 and taken by the
// reversed one, and the other way round.
TEST_F(OneValueTest, ReversedMembersGiveTheComplement)
{
    FourScreen screens(9);
    struct Pair {
        ImageRenderer normal, reversed;
        std::int32_t bits, comps, space;
        std::uint8_t separation;
    } pairs[] = {
        {imageRenderGray8ToBilevel, imageRenderGray8ToBilevelReversed, 8, 1, kSpaceGray, 0},
        {imageRenderGrayNToBilevel, imageRenderGrayNToBilevelReversed, 2, 1, kSpaceGray, 0},
        {imageRenderSeparation8ToBilevel, imageRenderSeparation8ToBilevelReversed, 8, 3, kSpaceRgb, 1},
    };
    for (const Pair& p : pairs) {
        ColourImage im(16, 12, p.bits, p.comps, true, 21, p.space);
        im.place(2, 2, 0, 0, 0); // whole pixels a sample: both id 1s agree on every position
        DeepBand a(32, 24, 1), b(32, 24, 1);
        Trapezoid t = rectTrap(0, 32, 0, 24);
        // Both bands get the same image, levels, separation and model; only the renderer differs,
        // so any difference in the words comes from the member.
        for (DeepBand* band : {&a, &b}) {
            ImageRenderContext* ctx = im.context(band, screens.set);
            ctx->levels[3] = ImageLevels{0, 2, 1};
            ctx->separation = p.separation;
            ctx->separating = p.separation != 0;
            ctx->model = 1;
            (band == &a ? p.normal : p.reversed)(1, &t, nullptr, ctx);
        }
        // The 16 by 12 image at two pixels a sample fills the 32 by 24 band, so each bit is drawn.
        // A bit left untouched in both bands would be equal in them and fail the comparison.
        for (std::size_t i = 0; i < a.words.size(); ++i)
            ASSERT_EQ(a.words[i], ~b.words[i]) << i;
    }
    ColourImage im(8, 8, 8, 3, true, 4, kSpaceRgb);
    DeepBand band(8, 8, 1);
    Trapezoid t = rectTrap(0, 8, 0, 8);
    ImageRenderContext* ctx = im.context(&band, screens.set);
    // Each member is paired with the polarity the other one takes.
    const std::pair<ImageRenderer, ImageLevels> refused[] = {{imageRenderColourToBilevel, ImageLevels{1, 2, -1}},
                                                             {imageRenderColourToBilevelReversed, ImageLevels{0, 2, 1}}};
    for (auto [renderer, levels] : refused) {
        ctx->levels[3] = levels;
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { renderer(1, &t, nullptr, ctx); }));
        EXPECT_EQ(frame.code(), kErrorLimitCheck);
    }
    // Neither refusal may have opened the band.
    EXPECT_EQ(band.begins, 0);
}

} // namespace

namespace {

// The render-memory pair threshold every pixel: id 1 the gray of 8-bit
// samples, id 0 the gray of a one-bit image's two colours, or a mask's
// colour where it paints (other pixels keep their bits).
TEST_F(OneValueTest, RenderMemoryMembersEqualTheOracle)
{
    FourScreen screens(41);
    struct C {
        const char* name;
        ImageRenderer renderer;
        std::int32_t bits;
        bool mask;
        // Read for mask rows only; there the gray becomes the colour that is screened, and the
        // samples just decide where it is painted.
        std::uint8_t polarity, gray; // a mask's colour
        // A negative d0 means that no decode is set, which works because the real pairs lie within
        // 0 to 1.
        float d0, d1;                // decode, or -1
        float sx, sy, degrees;
        bool runs;
    } cases[] = {
        {"id1 magnified", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, -1, -1, 4, 3, 0, false},
        {"id1 turned decoded", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, 1, 0, 2.5f, 2, 90, true},
        {"id1 reduced", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, -1, -1, 0.6f, 0.7f, 15, false},
        {"id0 image", imageRenderBitToBilevelBuffered, 1, false, 0, 0, -1, -1, 3, 3, 0, false},
        {"id0 image of two grays", imageRenderBitToBilevelBuffered, 1, false, 0, 0, 0.25f, 0.75f, 2, 3, 30, true},
        {"id0 mask gray 0x80", imageRenderBitToBilevelBuffered, 1, true, 1, 0x80, -1, -1, 3, 2, 0, false},
        {"id0 mask black, polarity 0", imageRenderBitToBilevelBuffered, 1, true, 0, 0, -1, -1, -2, 3, 0, true},
        // Both axes changing along the rows, mirrored, at one sample a
        // pixel and reduced: the boundary counters of every kind.
        {"id1 1:1", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, -1, -1, 1, 1, 0, false},
        {"id1 mirrored", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, -1, -1, -1.5f, 2, 0, true},
        {"id1 turned 35", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, -1, -1, 2.2f, 1.8f, 35, false},
        {"id1 reduced and mirrored", imageRenderGray8ToBilevelBuffered, 8, false, 0, 0, -1, -1, -0.9f, 0.7f, 0, true},
        {"id0 mask turned 120", imageRenderBitToBilevelBuffered, 1, true, 1, 0, -1, -1, 2.5f, 2.5f, 120, true},
    };
    for (const C& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, k.bits, 1, true, 13u + k.bits, kSpaceGray);
        // Mirrored images and those turned by more than 45 degrees start further right, to leave
        // room for the part that falls left of the origin.
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : k.degrees > 45 ? 50 : 4, 3);
        im.op.mask = k.mask;
        im.op.polarity = k.polarity;
        if (k.d0 >= 0)
            im.withDecode({k.d0, k.d1});
        DeepBand band(64, 48, 1);
        ImageRenderContext* ctx = im.context(&band, screens.set);
        ctx->levels[3] = ImageLevels{0, 2, 1};
        // Only the fourth value, the gray, is set, and the rest are zero. The context holds a
        // pointer to this local, so it has to outlive the draw.
        MarkColour colour{};
        colour.value[3] = k.gray;
        ctx->colour = &colour;
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        std::int32_t compared = 0;
        // Coverage comes from pixelDrawn and not from the clip alone, because the polarity of a
        // mask also decides whether a pixel is touched.
        std::int32_t bad = deepMismatches(
            im, band,
            [&](std::int32_t x, std::int32_t y) { return pixelDrawn(clip, im, k.mask, k.polarity, x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) {
                std::uint32_t s = im.values[0][std::size_t(r * im.width + c)];
                std::int32_t g;
                if (k.mask) {
                    g = k.gray;
                } else {
                    // A one-bit sample is already 0 or 1, so without a decode it gives 0 or 255.
                    // The pair 0.25 to 0.75 makes the two grays 64 and 191.
                    double v = k.bits == 1 ? double(s) : double(s) / 255.0;
                    if (k.d0 >= 0)
                        v = k.d0 + v * (double(k.d1) - k.d0);
                    g = std::int32_t(std::floor(v * 255.0 + 0.5));
                }
                // Both members read screen 4 with no phase, and set the bit where the gray is
                // below the threshold.
                return std::uint32_t(g < screens.threshold(4, x, y));
            },
            &compared);
        EXPECT_EQ(bad, 0);
        // The floor is lower than in the other tests because of the reduced images: 23 x 17
        // samples at 0.6 by 0.7 cover only about 164 pixels.
        EXPECT_GT(compared, 100);
    }
}

} // namespace
} // namespace oneValueRenderersTest
