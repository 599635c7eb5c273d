// The multi-bit renderers against the oracle: gray images on devices of
// 2 to 32 bits (ids 7, 8 and 9) and images on four-component devices
// (ids 16 to 20), over depths, layouts, colour spaces, decodes, transfers,
// matrices and clips.
#include <string>

#include "deepRenderFixture.h"
#include "interp/error/error.h"
#include "interp/image/renderers/fourComponent.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/threeComponent.h"

namespace multiBitRenderersTest {
namespace {

using MultiBitTest = DeepRenderTest;

// One row of the gray table. `bits` is the depth of the image's samples and `depth` that of the
// device's pixels, so the two vary independently. The three flags switch on the run clip, a
// reversed decode and the halving transfer table.
struct GrayCase {
    const char* name;
    ImageRenderer renderer;
    std::int32_t bits, depth;
    ImageLevels levels;
    float sx, sy, degrees, tx, ty;
    bool runs, decoded, transfer;
};

// Gray images: the sample's gray value through the level rule with the
// gray screen's threshold.
TEST_F(MultiBitTest, GrayMembersEqualTheOracle)
{
    TestScreen screen(7, 5, 11);
    ASSERT_NE(screen.set, nullptr);
    std::uint8_t halve[256];
    // Index 0 is the only one the table leaves unchanged; 255 becomes 127. On the 256-level row
    // that uses it, a renderer that skipped the table would therefore write a different level for
    // every gray above 0.
    for (int i = 0; i < 256; ++i)
        halve[i] = std::uint8_t(i / 2);
    // The levels read as base, count and step. {3, 4, -1} gives the pixel values 3, 2, 1 and 0, an
    // inverted 2-bit device, while {0, 256, 257} spreads its 256 levels over 16 bits, the last
    // being 255 x 257 = 65535.
    const GrayCase cases[] = {
        {"id7 8-bit on 8 bits 1:1", imageRenderGray8ToMultilevel, 8, 8, {0, 256, 1}, 1, 1, 0, 3, 2, false, false, false},
        {"id7 on 2 bits, inverted levels", imageRenderGray8ToMultilevel, 8, 2, {3, 4, -1}, 3, 2, 0, 2, 1, false, false, false},
        {"id7 on 4 bits rotated", imageRenderGray8ToMultilevel, 8, 4, {0, 16, 1}, 2.5f, 2, 30, 30, 0, true, false, false},
        {"id7 on 16 bits mirrored decoded", imageRenderGray8ToMultilevel, 8, 16, {0, 256, 257}, -2, 2, 0, 60, 3, false, true, false},
        {"id7 on 32 bits with transfer", imageRenderGray8ToMultilevel, 8, 32, {7, 256, 0x10101}, 2, 2, 0, 1, 1, true, false, true},
        {"id7 on 1 bit", imageRenderGray8ToMultilevel, 8, 1, {0, 2, 1}, 2, 3, 0, 1, 1, false, false, false},
        {"id8 2-bit on 8 bits", imageRenderGrayNToMultilevel, 2, 8, {0, 256, 1}, 3, 3, 0, 1, 2, false, false, false},
        {"id8 4-bit on 2 bits", imageRenderGrayNToMultilevel, 4, 2, {0, 4, 1}, 1.7f, 1.8f, 10, 20, 3, true, false, false},
        {"id8 12-bit on 4 bits flipped", imageRenderGrayNToMultilevel, 12, 4, {15, 16, -1}, 2.5f, -2.5f, 0, 5, 47, false, false, false},
        {"id8 12-bit mirrored decoded", imageRenderGrayNToMultilevel, 12, 8, {0, 256, 1}, -2.5f, 2, 0, 62, 6, true, true, false},
        {"id8 2-bit rotated on 16 bits", imageRenderGrayNToMultilevel, 2, 16, {0, 256, 255}, -2, 2.5f, 10, 60, 3, false, true, false},
    };
    for (const GrayCase& k : cases) {
        SCOPED_TRACE(k.name);
        TestImage im(23, 17, k.bits, 7u + std::uint32_t(k.bits) * 13u + std::uint32_t(k.depth));
        im.place(k.sx, k.sy, k.degrees, k.tx, k.ty);
        // The pair (1, 0) reverses the samples. The expectation below applies no decode of its
        // own; it takes the sample's gray from im.gray.
        if (k.decoded)
            im.withDecode(1, 0);
        // The first slot is the gray table and the three colour slots stay null. The operation
        // keeps a pointer to this local, so it has to stay in scope until the draw and the
        // comparison are over.
        ImageTransfer transfer{halve, {nullptr, nullptr, nullptr}};
        if (k.transfer)
            im.op.transfer = &transfer;
        DeepBand band(64, 48, k.depth);
        // The context is made without a band, so the band's procedures, its handle and the pixel
        // depth are filled in by hand. The ColourImage contexts in the later tests are given the
        // DeepBand directly instead.
        ImageRenderContext* ctx = im.context(nullptr, screen.set);
        ctx->band = &deepBandProcs;
        ctx->bandHandle = &band;
        ctx->bitsPerPixel = k.depth;
        // The phase moves the screen's origin to device pixel (3, 5). The expectation subtracts
        // the same two numbers, so pixel (3, 5) is held against threshold(0, 0); change both
        // places together.
        ctx->phaseX = 3;
        ctx->phaseY = 5;
        // Gray output reads its level description from slot 3, the slot that belongs to black on a
        // four-component device.
        ctx->levels[3] = k.levels;
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        // One draw has to open and close the band exactly once, whether the clip hands over runs
        // or not.
        EXPECT_EQ(band.begins, 1);
        EXPECT_EQ(band.ends, 1);
        // deepMismatches takes a ColourImage, but the image here is a TestImage. This 1 by 1 view
        // lends its type and carries the real matrix and operation; the sample values still come
        // from `im` inside the lambda.
        ColourImage view(1, 1, 8, 1, true, 1, kSpaceGray);
        std::memcpy(view.matrix, im.matrix, sizeof view.matrix);
        view.op = im.op;
        std::int32_t compared = 0;
        // The first lambda says which device pixels the clip lets through. The second gives the
        // expected pixel at (x, y) from the sample at column c and row r. The count of differing
        // pixels comes back, and `compared` receives how many were checked.
        std::int32_t bad = deepMismatches(
            view, band, [&](std::int32_t x, std::int32_t y) { return clip.covers(x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) {
                // Samples are stored row by row, so row 2, column 3 of the 23-wide image is index
                // 49. The transfer table comes after the gray is formed and before the level is
                // chosen.
                std::int32_t v = im.gray(im.values[std::size_t(r * im.width + c)]);
                if (k.transfer)
                    v = halve[v];
                return oracleLevel(k.levels, v, screen.threshold(x - 3, y - 5));
            },
            &compared);
        EXPECT_EQ(bad, 0);
        // Without this floor a placement or clip that left nothing to compare would pass with no
        // mismatches. The 1:1 row has the least room, 23 x 17 = 391 pixels at most.
        EXPECT_GT(compared, 200);
    }
}

// Id 9 converts RGB and CMYK pixels of every depth and layout to gray.
TEST_F(MultiBitTest, ColourToGrayEqualsTheOracle)
{
    TestScreen screen(5, 7, 3);
    // There is no renderer column because each row goes through imageRenderColourToMultilevel,
    // which has to cope with the sample depth, component count and layout by itself.
    struct C {
        const char* name;
        std::int32_t bits, comps;
        bool interleaved, runs;
        float sx, sy, degrees;
    } cases[] = {
        {"RGB 8-bit interleaved", 8, 3, true, false, 2, 2, 0},
        {"RGB 1-bit planar", 1, 3, false, true, 3, 2, 15},
        {"RGB 4-bit interleaved rotated", 4, 3, true, false, 2.5f, 2.5f, 60},
        {"RGB 12-bit planar", 12, 3, false, false, 2, 3, 0},
        {"CMYK 2-bit interleaved", 2, 4, true, true, 2, 2, -20},
        {"CMYK 8-bit planar mirrored", 8, 4, false, false, -2, 2, 0},
        {"CMYK 12-bit interleaved", 12, 4, true, false, 3, 2, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, k.bits, k.comps, k.interleaved, 31u * std::uint32_t(k.bits) + std::uint32_t(k.comps),
                       k.comps == 4 ? kSpaceCmyk : kSpaceRgb);
        // A mirrored image extends to the left of its origin, so it starts at 60: 23 samples of 2
        // pixels then reach from 60 down to 14 and stay inside the 64-pixel band.
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : 4, 3);
        DeepBand band(64, 48, 4);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        // Sixteen levels fill the 4-bit pixel. The expectation repeats this description, so the
        // two have to be edited together.
        ctx->levels[3] = ImageLevels{0, 16, 1};
        SpanClip clip(k.runs);
        clip.draw(imageRenderColourToMultilevel, ctx);
        std::int32_t compared = 0;
        std::int32_t bad = deepMismatches(
            im, band, [&](std::int32_t x, std::int32_t y) { return clip.covers(x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) {
                std::int32_t v[4];
                // Samples are widened to the 0 to 255 scale before the gray is formed, so the gray
                // formulas work on one scale whatever the sample depth.
                for (int j = 0; j < k.comps; ++j)
                    v[j] = widen(im.values[j][std::size_t(r * im.width + c)], k.bits);
                std::int32_t g = k.comps == 4 ? grayOfCmyk(v[0], v[1], v[2], v[3]) : grayOfRgb(v[0], v[1], v[2]);
                // No phase is set in this test, so the threshold is read at the device position
                // itself.
                return oracleLevel(ImageLevels{0, 16, 1}, g, screen.threshold(x, y));
            },
            &compared);
        EXPECT_EQ(bad, 0);
        EXPECT_GT(compared, 200);
    }
}

// The decode of id 9: RGB truncates, CMYK rounds (127.9 is 127 and 128).
TEST_F(MultiBitTest, ColourToGrayDecodeTruncatesRgbAndRoundsCmyk)
{
    TestScreen screen(5, 7, 3);
    for (std::int32_t comps : {3, 4}) {
        SCOPED_TRACE(comps);
        ColourImage im(4, 1, 8, comps, true, 5, comps == 4 ? kSpaceCmyk : kSpaceRgb);
        // The layout is interleaved, so plane 0 holds the samples of all the components, and 255
        // makes each of them full scale. What a component decodes to is then simply the upper end
        // of its decode pair.
        for (int j = 0; j < comps; ++j)
            std::fill(im.planes[0].begin(), im.planes[0].end(), std::uint8_t(255));
        // 255 x 0.5016 = 127.9: each component decoded to the same value.
        float hi = 127.9f / 255.0f;
        // For CMYK the fourth pair is (0, 0), which turns the full black sample into 0 and leaves
        // only the three equal inks to make the gray.
        im.withDecode({0, hi, 0, hi, 0, hi, 0, comps == 4 ? 0.0f : hi});
        DeepBand band(4, 1, 8);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        // With 256 levels each gray falls exactly on a level and nothing is left over for the
        // screen to decide, so the check needs no threshold.
        ctx->levels[3] = ImageLevels{0, 256, 1};
        Trapezoid t = rectTrap(0, 4, 0, 1);
        imageRenderColourToMultilevel(1, &t, nullptr, ctx);
        // 256 levels: the pixel value is the gray's level, 255 - gray.
        std::int32_t gray = comps == 3 ? grayOfRgb(127, 127, 127) : grayOfCmyk(128, 128, 128, 0);
        EXPECT_EQ(band.pixel(0, 0), std::uint32_t(255 - gray));
    }
}

// A pixel depth outside the ones served must raise a limitcheck, and must do so before the band is
// opened, so that a refused image leaves no begin without its end.
TEST_F(MultiBitTest, DepthsNoMemberServesAreLimitchecks)
{
    TestScreen screen(5, 7, 3);
    ColourImage im(4, 4, 8, 1, true, 5, kSpaceGray);
    DeepBand band(8, 4, 8);
    ImageRenderContext* ctx = im.context(&band, screen.set);
    ctx->levels[3] = ImageLevels{0, 256, 1};
    Trapezoid t = rectTrap(0, 4, 0, 4);
    // Only the context's depth changes here; the band stays an 8-bit one. Each attempt gets an
    // ErrorFrame of its own, and protect returns true when the call raised an error.
    for (std::int32_t depth : {3, 24, 0}) {
        ctx->bitsPerPixel = depth;
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { imageRenderGray8ToMultilevel(1, &t, nullptr, ctx); }));
        EXPECT_EQ(frame.code(), kErrorLimitCheck);
    }
    // The count covers all three refusals: a renderer that opened the band first and checked the
    // depth later would fail here.
    EXPECT_EQ(band.begins, 0);
    // Id 8 refuses 1-bit samples the same way.
    ColourImage bit(4, 4, 1, 1, true, 5, kSpaceGray);
    // The band is 8 bits deep, a depth the gray table above runs id 8 on, so the refusal comes
    // from the sample depth and not from the device.
    ctx = bit.context(&band, screen.set);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { imageRenderGrayNToMultilevel(1, &t, nullptr, ctx); }));
    EXPECT_EQ(frame.code(), kErrorLimitCheck);
}

// ---- Four-component devices --------------------------------------------------------------

// Screened CMYK descriptions: component c a field of `bits` bits at its
// place in the pixel, base 0.
void cmykLevels(ImageRenderContext* ctx, std::int32_t depth)
{
    // A quarter of the pixel goes to each component, cyan in the highest bits. On 16 bits f is 4,
    // so each component has 16 levels and the steps are 4096, 256, 16 and 1.
    std::int32_t f = depth / 4;
    for (int c = 0; c < 4; ++c)
        ctx->levels[c] = ImageLevels{0, 1 << f, 1 << (f * (3 - c))};
}

// One row of the four-component table. A positive `space` is the 1-based number of a single
// colorant, so 1 is cyan, 2 magenta and 3 yellow. `inverted` sets the source flag that makes
// samples amounts of ink.
struct FourCase {
    const char* name;
    ImageRenderer renderer;
    std::int32_t bits, comps, depth, space;
    bool interleaved, runs, inverted;
    float sx, sy, degrees;
    bool decoded, transfer;
};

// The expectation is built in additive values, where 255 means no colorant. Each sample becomes
// four such values, some pass through a transfer table, and each then adds its level to the pixel.
TEST_F(MultiBitTest, FourComponentMembersEqualTheOracle)
{
    FourScreen screens(77);
    ASSERT_NE(screens.set, nullptr);
    std::uint8_t darker[256];
    // White is changed as well: 255 becomes 191. A component that wrongly went through the table
    // would therefore gain ink even where the image puts none.
    for (int i = 0; i < 256; ++i)
        darker[i] = std::uint8_t(i * 3 / 4);
    const FourCase cases[] = {
        {"id17 on 32 bits", imageRenderCmyk8InterleavedToCmyk, 8, 4, 32, kSpaceCmyk, true, false, true, 2, 2, 0, false, false},
        {"id17 on 8 bits rotated", imageRenderCmyk8InterleavedToCmyk, 8, 4, 8, kSpaceCmyk, true, true, true, 2.5f, 2, 30, false, false},
        {"id17 on 4 bits decoded", imageRenderCmyk8InterleavedToCmyk, 8, 4, 4, kSpaceCmyk, true, false, true, 3, 2, 0, true, false},
        {"id17 on 16 bits not inverted", imageRenderCmyk8InterleavedToCmyk, 8, 4, 16, kSpaceCmyk, true, false, false, -2, 2, 0, false, true},
        {"id18 on 32 bits", imageRenderCmyk8PlanarToCmyk, 8, 4, 32, kSpaceCmyk, false, false, true, 2, 3, 0, false, true},
        {"id18 on 8 bits mirrored", imageRenderCmyk8PlanarToCmyk, 8, 4, 8, kSpaceCmyk, false, true, true, -2.5f, 2, 10, true, false},
        {"id16 gray on 32 bits", imageRenderGray8ToCmyk, 8, 1, 32, kSpaceGray, true, false, false, 2, 2, 0, true, true},
        {"id16 gray on 8 bits rotated", imageRenderGray8ToCmyk, 8, 1, 8, kSpaceGray, true, true, false, 2, 2, -40, false, false},
        {"id16 magenta colorant", imageRenderGray8ToCmyk, 8, 1, 16, 2, true, false, true, 2, 2, 0, false, false},
        {"id16 all colorants", imageRenderGray8ToCmyk, 8, 1, 8, kSpaceAllColorants, true, false, true, 3, 3, 0, false, false},
        {"id19 4-bit CMYK on 8 bits", imageRenderGeneralToCmyk, 4, 4, 8, kSpaceCmyk, true, false, true, 2, 2, 0, false, false},
        {"id19 1-bit CMYK planar on 4 bits", imageRenderGeneralToCmyk, 1, 4, 4, kSpaceCmyk, false, true, true, 3, 2, 20, false, false},
        {"id19 RGB 8-bit on 16 bits", imageRenderGeneralToCmyk, 8, 3, 16, kSpaceRgb, true, false, false, 2, 2, 0, false, true},
        {"id19 RGB 2-bit planar on 8 bits", imageRenderGeneralToCmyk, 2, 3, 8, kSpaceRgb, false, false, false, 2, 2.5f, 45, true, false},
        {"id19 gray 12-bit on 8 bits", imageRenderGeneralToCmyk, 12, 1, 8, kSpaceGray, true, true, false, 2, 2, 0, false, false},
        {"id19 yellow colorant 4-bit", imageRenderGeneralToCmyk, 4, 1, 8, 3, true, false, true, 2, 2, 0, false, false},
        {"id20 RGB 8-bit", imageRenderGeneralToCmyk32, 8, 3, 32, kSpaceRgb, true, false, false, 2, 2, 0, false, false},
        {"id20 RGB 12-bit planar decoded", imageRenderGeneralToCmyk32, 12, 3, 32, kSpaceRgb, false, true, false, 2.5f, 2, -30, true, true},
        {"id20 CMYK 4-bit", imageRenderGeneralToCmyk32, 4, 4, 32, kSpaceCmyk, true, false, false, -3, 2, 0, false, false},
        {"id20 CMYK 2-bit planar", imageRenderGeneralToCmyk32, 2, 4, 32, kSpaceCmyk, false, false, false, 2, -2, 0, true, false},
        {"id20 gray 1-bit", imageRenderGeneralToCmyk32, 1, 1, 32, kSpaceGray, true, true, false, 2, 2, 70, false, true},
        {"id20 cyan colorant 8-bit", imageRenderGeneralToCmyk32, 8, 1, 32, 1, true, false, false, 2, 2, 0, false, true},
    };
    for (const FourCase& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, k.bits, k.comps, k.interleaved, 11u * std::uint32_t(k.depth) + std::uint32_t(k.bits),
                       k.space);
        // An image flipped in y extends upwards from its origin, so it starts at 45: 17 rows of 2
        // pixels reach up to 11, inside the 48 rows of the band.
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : 4, k.sy < 0 ? 45 : 3);
        if (k.inverted)
            im.src.flags |= kSrcInverted;
        // There is one pair for each component: reversed, unchanged, narrowed to 0.2 to 0.8, and
        // reversed again. A component that used its neighbour's pair would give other values.
        // One-component images use the first pair.
        if (k.decoded)
            im.withDecode({1, 0, 0, 1, 0.2f, 0.8f, 1, 0});
        // The first slot serves black and the array serves cyan, magenta and yellow. Magenta's
        // slot is null, so that component has to pass through unchanged.
        ImageTransfer transfer{darker, {darker, nullptr, darker}};
        if (k.transfer)
            im.op.transfer = &transfer;
        DeepBand band(64, 48, k.depth);
        ImageRenderContext* ctx = im.context(&band, screens.set);
        cmykLevels(ctx, k.depth);
        ctx->phaseX = 2;
        ctx->phaseY = 1;
        // Id 20 writes continuous tone: it rounds to the nearest level and reads no threshold,
        // while the other members are screened.
        const bool contone = k.renderer == imageRenderGeneralToCmyk32;
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        // Which members take CMYK and colorant samples as amounts of ink,
        // and which components go through their transfer table.
        const bool colorant = k.space > 0;
        // Id 20 takes CMYK and colorant samples as ink although its rows leave the flag off, so a
        // full 4-bit CMYK sample of 15 becomes the additive value 0. The other members follow the
        // flag, except that RGB is not inverted.
        const bool invert = contone ? (k.space == kSpaceCmyk || colorant) : (k.space == kSpaceRgb ? false : k.inverted);
        // Component 1 has no table. Where a member paints a gray or a single colorant, the table
        // often applies to black alone (j == 3), but id 20 sends a colorant image through the
        // tables of cyan and yellow too.
        auto transferred = [&](int j) {
            if (!k.transfer || j == 1)
                return false;
            if (k.renderer == imageRenderGray8ToCmyk)
                return j == 3;
            if (k.renderer == imageRenderGeneralToCmyk && (k.space == kSpaceGray || colorant))
                return j == 3;
            if (contone && k.space == kSpaceGray)
                return j == 3;
            return true;
        };
        // 12-bit samples are cut to their top 8 bits before scaling, so 0xABC counts as 0xAB out
        // of 255. Shallower samples are divided by their own maximum, 15 for 4 bits.
        const std::int32_t bits8 = k.bits == 12 ? 8 : k.bits;
        std::int32_t compared = 0;
        std::int32_t bad = deepMismatches(
            im, band, [&](std::int32_t x, std::int32_t y) { return clip.covers(x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) {
                std::size_t at = std::size_t(r * im.width + c);
                // A component's value 0..255 through its decode pair.
                auto comp = [&](int j, int pair) {
                    std::uint32_t raw = im.values[j][at];
                    double f = double(k.bits == 12 ? raw >> 4 : raw) / ((1 << bits8) - 1);
                    if (k.decoded)
                        f = im.decode[2 * pair] + f * (double(im.decode[2 * pair + 1]) - im.decode[2 * pair]);
                    // Rounds to the nearest value. With the pair 0.2 to 0.8 a zero sample gives 51
                    // and a full one 204, and inversion comes after the decode, turning those into
                    // 204 and 51.
                    std::int32_t val = std::clamp<std::int32_t>(std::int32_t(std::floor(f * 255.0 + 0.5)), 0, 255);
                    return invert ? 255 - val : val;
                };
                // Additive values (255 no colorant) of C, M, Y, K.
                std::int32_t v[4] = {255, 255, 255, 255};
                if (k.space == kSpaceCmyk) {
                    for (int j = 0; j < 4; ++j)
                        v[j] = comp(j, j);
                } else if (k.space == kSpaceGray) {
                    // Gray is printed with black alone; cyan, magenta and yellow keep the 255 they
                    // started with, which is no ink.
                    v[3] = comp(0, 0);
                } else if (k.space == kSpaceRgb) {
                    std::int32_t rgb[3];
                    for (int j = 0; j < 3; ++j) {
                        // RGB does not go through comp: the sample is widened to 8 bits first and
                        // decoded in single precision afterwards. The order matters, because
                        // rounding at another point could shift a value by one.
                        std::int32_t w8 = widen(im.values[j][at], k.bits);
                        if (k.decoded)
                            w8 = std::clamp<std::int32_t>(
                                std::int32_t(float(w8) * (im.decode[2 * j + 1] - im.decode[2 * j]) +
                                             255.0f * im.decode[2 * j] + 0.5f),
                                0, 255);
                        rgb[j] = w8;
                    }
                    // The darkness common to all three goes to black. For (200, 100, 50) the
                    // largest is 200, so black is 200 and the others become 255, 155 and 105.
                    std::int32_t mx = std::max({rgb[0], rgb[1], rgb[2]});
                    for (int j = 0; j < 3; ++j)
                        v[j] = std::clamp(rgb[j] + (255 - mx), 0, 255);
                    v[3] = mx;
                } else {
                    // The named colorant takes the sample, and kSpaceAllColorants gives it to all
                    // four. Any other colorant gets the value of a zero sample, which is 255 once
                    // inverted, so it puts down no ink.
                    for (int j = 0; j < 4; ++j)
                        v[j] = k.space == kSpaceAllColorants || j == k.space - 1 ? comp(0, 0) : (invert ? 255 : 0);
                }
                std::uint32_t pixel = 0;
                for (int j = 0; j < 4; ++j) {
                    std::int32_t val = transferred(j) ? darker[v[j]] : v[j];
                    const ImageLevels& l = ctx->levels[j];
                    if (contone) {
                        // With 256 levels q is val x 255, so the remainder is 0 and the level is
                        // 255 - val; 100 gives 155. The sum is unsigned because 255 steps of 1 <<
                        // 24 do not fit a signed 32-bit integer.
                        std::int32_t q = val * (l.count - 1);
                        std::uint32_t level = std::uint32_t(l.base) + std::uint32_t(l.count - 1 - q / 255) * std::uint32_t(l.step);
                        pixel += (q % 255) >= 128 ? level - std::uint32_t(l.step) : level;
                    } else {
                        // Screens are numbered from 1, so component j uses screen j + 1. The
                        // offsets 2 and 1 undo the phase set on the context.
                        pixel += oracleLevel(l, val, screens.threshold(j + 1, x - 2, y - 1));
                    }
                }
                return pixel;
            },
            &compared);
        EXPECT_EQ(bad, 0);
        EXPECT_GT(compared, 200);
    }
}

} // namespace

namespace {

// ---- Three-component devices -------------------------------------------------------------

struct ThreeCase {
    const char* name;
    ImageRenderer renderer;
    std::int32_t bits, comps, depth, space;
    // There is no `inverted` column: the loop sets the source flag for colorant rows from `space`
    // alone.
    bool interleaved, runs;
    float sx, sy, degrees;
    bool decoded;
};

// Each expected pixel starts from the context's pixel offset and adds one screened level for red,
// green and blue. Source spaces that are not RGB are first brought to three additive values.
TEST_F(MultiBitTest, ThreeComponentMembersEqualTheOracle)
{
    FourScreen screens(31);
    const ThreeCase cases[] = {
        {"id13 on 32 bits", imageRenderRgb8InterleavedToRgb, 8, 3, 32, kSpaceRgb, true, false, 2, 2, 0, false},
        {"id13 on 8 bits rotated decoded", imageRenderRgb8InterleavedToRgb, 8, 3, 8, kSpaceRgb, true, true, 2.5f, 2, 30, true},
        {"id14 on 16 bits mirrored", imageRenderRgb8PlanarToRgb, 8, 3, 16, kSpaceRgb, false, false, -2, 2, 0, false},
        {"id12 gray on 8 bits", imageRenderGray8ToRgbMapped, 8, 1, 8, kSpaceGray, true, false, 2, 3, 0, true},
        {"id12 green colorant", imageRenderGray8ToRgbMapped, 8, 1, 32, 2, true, true, 2, 2, 0, false},
        {"id15 RGB 4-bit planar", imageRenderGeneralToRgb, 4, 3, 32, kSpaceRgb, false, false, 2, 2, 15, true},
        {"id15 RGB 12-bit", imageRenderGeneralToRgb, 12, 3, 8, kSpaceRgb, true, true, 2, 2, 0, false},
        {"id15 CMYK 8-bit decoded", imageRenderGeneralToRgb, 8, 4, 32, kSpaceCmyk, true, false, 2, 2.5f, 0, true},
        {"id15 CMYK 1-bit planar", imageRenderGeneralToRgb, 1, 4, 16, kSpaceCmyk, false, true, 3, 2, -20, false},
        {"id15 gray 12-bit", imageRenderGeneralToRgb, 12, 1, 32, kSpaceGray, true, false, 2, 2, 0, false},
        {"id15 blue colorant 2-bit", imageRenderGeneralToRgb, 2, 1, 8, 3, true, false, 2, 2, 0, true},
    };
    for (const ThreeCase& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(23, 17, k.bits, k.comps, k.interleaved, 7u * std::uint32_t(k.depth) + std::uint32_t(k.bits),
                       k.space);
        im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : 4, 3);
        if (k.decoded)
            im.withDecode({1, 0, 0.2f, 0.8f, 0, 1, 1, 0});
        if (k.space > 0)
            im.src.flags |= kSrcInverted;
        DeepBand band(64, 48, k.depth);
        ImageRenderContext* ctx = im.context(&band, screens.set);
        // Red, green and blue fields of depth / 4 bits from the top; the
        // lowest field holds the pixel offset, which every pixel carries
        // once.
        const std::int32_t f = k.depth / 4;
        // On 8 bits f is 2 and the steps are 64, 16 and 4, which leaves the two lowest bits free.
        // No component's step can reach that field.
        for (int c = 0; c < 3; ++c)
            ctx->levels[c] = ImageLevels{0, 1 << f, 1 << (f * (3 - c))};
        // The table's depths of 8, 16 and 32 make f 2, 4 or 8, so each row carries an offset of 1.
        // A member that added the offset once per component would put 3 in the low field.
        ctx->pixelOffset = f >= 2 ? 1 : 0;
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        const std::int32_t max = (1 << (k.bits == 12 ? 8 : k.bits)) - 1;
        std::int32_t compared = 0;
        std::int32_t bad = deepMismatches(
            im, band, [&](std::int32_t x, std::int32_t y) { return clip.covers(x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) {
                std::size_t at = std::size_t(r * im.width + c);
                auto decodeOf = [&](std::uint32_t raw, std::int32_t bits, int pair) {
                    double v = double(raw) / ((1 << bits) - 1);
                    if (k.decoded)
                        v = im.decode[2 * pair] + v * (double(im.decode[2 * pair + 1]) - im.decode[2 * pair]);
                    return std::clamp<std::int32_t>(std::int32_t(std::floor(v * 255.0 + 0.5)), 0, 255);
                };
                std::int32_t v[3];
                if (k.comps == 3) {
                    for (int j = 0; j < 3; ++j) {
                        // For RGB a 12-bit sample loses its low four bits before the decode, as in
                        // the four-component test.
                        std::uint32_t raw = im.values[j][at];
                        v[j] = decodeOf(k.bits == 12 ? raw >> 4 : raw, k.bits == 12 ? 8 : k.bits, j);
                    }
                } else if (k.comps == 4) {
                    std::int32_t w[4];
                    for (int j = 0; j < 4; ++j) {
                        w[j] = widen(im.values[j][at], k.bits);
                        if (k.decoded)
                            w[j] = std::clamp<std::int32_t>(
                                std::int32_t(float(w[j]) * (im.decode[2 * j + 1] - im.decode[2 * j]) +
                                             im.decode[2 * j] * 255.0f + 0.5f),
                                0, 255);
                    }
                    // Ink and black are both taken from white, and the result stops at 0. Inks
                    // (100, 0, 200) with black 80 give red 75, green 175 and blue 0, the last one
                    // held up from -25.
                    for (int j = 0; j < 3; ++j)
                        v[j] = std::max(0, 255 - w[j] - w[3]);
                } else {
                    // A single 12-bit component is scaled from its full range and not cut to 8
                    // bits first. A raw 15 gives 15 x 255 / 4095, rounded to 1, where the cut
                    // would give 0.
                    std::int32_t s = decodeOf(im.values[0][at], k.bits, 0);
                    for (int j = 0; j < 3; ++j) {
                        // Gray paints all three components. A colorant paints its own: colorant 3
                        // makes blue 255 - s and leaves red and green at 255.
                        bool painted = k.space <= 0 || j == k.space - 1;
                        std::int32_t val = painted ? s : 0;
                        v[j] = k.space > 0 ? 255 - val : val;
                    }
                }
                (void)max;
                std::uint32_t pixel = std::uint32_t(ctx->pixelOffset);
                for (int j = 0; j < 3; ++j)
                    pixel += oracleLevel(ctx->levels[j], v[j], screens.threshold(j + 1, x, y));
                return pixel;
            },
            &compared);
        EXPECT_EQ(bad, 0);
        EXPECT_GT(compared, 200);
    }
}

} // namespace

namespace {

// The pixels the four-component members give single samples: contone
// 32-bit words of id 20, and a 4-bit device of one bit a component.
TEST_F(MultiBitTest, FourComponentPixelsOfSingleSamples)
{
    FourScreen screens(3);
    struct C {
        const char* name;
        ImageRenderer renderer;
        std::int32_t bits, comps, space, depth;
        std::vector<std::uint32_t> sample;
        bool inverted;
        // The expected words are worked by hand. Red has the maximum 255, so black is 0 and cyan
        // is 0, while magenta and yellow are full: 0x00FFFF00.
        std::uint32_t want;
    } cases[] = {
        {"id20 4-bit CMYK cyan", imageRenderGeneralToCmyk32, 4, 4, kSpaceCmyk, 32, {15, 0, 0, 0}, false, 0xFF000000u},
        {"id20 RGB red", imageRenderGeneralToCmyk32, 8, 3, kSpaceRgb, 32, {255, 0, 0}, false, 0x00FFFF00u},
        {"id20 gray black", imageRenderGeneralToCmyk32, 8, 1, kSpaceGray, 32, {0}, false, 0x000000FFu},
    };
    for (const C& k : cases) {
        SCOPED_TRACE(k.name);
        ColourImage im(1, 1, k.bits, k.comps, true, 1, k.space);
        for (int j = 0; j < k.comps; ++j)
            im.values[j][0] = k.sample[std::size_t(j)];
        std::int32_t rowBytes;
        im.planes[0] = packSamples(k.sample, k.comps, 1, k.bits, &rowBytes);
        // Assigning a new vector to the plane can replace its buffer, so the row pointer has to be
        // taken again or the renderer would read the old storage.
        im.src.rows[0] = im.planes[0].data();
        if (k.inverted)
            im.src.flags |= kSrcInverted;
        // One sample covers the whole 4 by 4 band, so pixel (1, 1) lies well inside it and no edge
        // rule affects the result.
        im.place(4, 4, 0, 0, 0);
        DeepBand band(4, 4, k.depth);
        ImageRenderContext* ctx = im.context(&band, screens.set);
        for (int c = 0; c < 4; ++c)
            ctx->levels[c] = ImageLevels{0, 256, 1 << (8 * (3 - c))};
        Trapezoid t = rectTrap(0, 4, 0, 4);
        k.renderer(1, &t, nullptr, ctx);
        EXPECT_EQ(band.pixel(1, 1), k.want);
    }
    // One bit a component on 4-bit pixels (steps 8, 4, 2, 1): the sample
    // (128, 0, 255, 0) as ink gives cyan and yellow (10) where cyan's
    // threshold is 128 or more, yellow alone (2) elsewhere.
    ColourImage im(1, 1, 8, 4, true, 1, kSpaceCmyk);
    const std::vector<std::uint32_t> ink = {128, 0, 255, 0};
    std::int32_t rowBytes;
    im.planes[0] = packSamples(ink, 4, 1, 8, &rowBytes);
    im.src.rows[0] = im.planes[0].data();
    // As ink, 128 becomes the additive value 127. With two levels the cyan bit is set where 127 is
    // below the threshold, which is the 128 or more of the comparison below.
    im.src.flags |= kSrcInverted;
    im.place(16, 16, 0, 0, 0);
    DeepBand band(16, 16, 4);
    ImageRenderContext* ctx = im.context(&band, screens.set);
    cmykLevels(ctx, 4);
    Trapezoid t = rectTrap(0, 16, 0, 16);
    imageRenderCmyk8InterleavedToCmyk(1, &t, nullptr, ctx);
    std::int32_t tens = 0, twos = 0;
    for (std::int32_t y = 0; y < 16; ++y)
        for (std::int32_t x = 0; x < 16; ++x) {
            std::uint32_t want = screens.threshold(1, x, y) >= 128 ? 10 : 2;
            EXPECT_EQ(band.pixel(x, y), want) << x << "," << y;
            (want == 10 ? tens : twos) += 1;
        }
    // Both outcomes have to occur; a screen whose cyan thresholds all lay on one side of 128 would
    // leave half of the rule untested.
    EXPECT_GT(tens, 0);
    EXPECT_GT(twos, 0);
}

} // namespace
} // namespace multiBitRenderersTest
