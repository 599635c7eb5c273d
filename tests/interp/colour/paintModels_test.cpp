// Direct-pixel paint models: device bytes to pixel words, colour ids and
// the checks of the constructors.
#include <gtest/gtest.h>

#include "interp/colour/paintModels.h"
#include "interp/error/error.h"
#include "interp/graphics/graphicsFixture.h"

namespace paintModelsTest {
namespace {

// The tests build a model through one of its constructors, push colours through its setColour
// hook, compare the resulting pixel words and destroy the model before they end. Component bytes
// run against the pixel levels: byte 255 selects level 0 and byte 0 the highest level.
class PaintModelTest : public GraphicsTest {
protected:
    // Runs one colour through the model's own setColour, reached by its head, and returns the
    // paint by value. The paint starts zeroed, so a field that setColour leaves alone reads as
    // zero.
    static DevicePaint paintOf(ColourPaintModel* m, std::uint8_t c, std::uint8_t mg, std::uint8_t y, std::uint8_t k)
    {
        MarkColour colour{};
        colour.value[0] = c;
        colour.value[1] = mg;
        colour.value[2] = y;
        colour.value[3] = k;
        DevicePaint p{};
        m->head.setColour(&m->head, &colour, &p, nullptr);
        return p;
    }

    // True only if make raises an error and its code is limitcheck; a normal return or another
    // error gives false. It takes a plain function pointer, so the lambdas passed in cannot
    // capture and declare their encodings inside.
    static bool raisesLimitcheck(void (*make)())
    {
        ErrorFrame frame;
        return frame.protect(make) && frame.code() == kErrCodeLimitCheck;
    }
};

TEST_F(PaintModelTest, ComponentPixelWord)
{
    // The level is levels - 1 less byte * (levels - 1) / 255 rounded to nearest; it is scaled by
    // the multiplier, added to the base, and the pixel repeated to fill 32 bits. Byte 100 with 256
    // levels gives 155, or 0x9B, four times over at depth 8.
    struct {
        ComponentEncoding e;
        std::uint32_t byte;
        std::int32_t depth;
        std::uint32_t word;
    } cases[] = {
        {{0, 256, 1}, 255, 8, 0x00000000},
        {{0, 256, 1}, 0, 8, 0xFFFFFFFF},
        {{0, 256, 1}, 100, 8, 0x9B9B9B9B},
        {{0, 16, 1}, 8, 4, 0xFFFFFFFF},    // remainder 120: no rounding
        {{0, 16, 1}, 9, 4, 0xEEEEEEEE},    // remainder 135: the nearer, lighter level
        {{0, 256, 1u << 8}, 0, 32, 0x0000FF00},
        {{0x10, 16, 1}, 255, 8, 0x10101010}, // the base alone
        {{0, 0, 1}, 77, 16, 0x00000000},     // the raster lacks the component
    };
    for (const auto& c : cases)
        EXPECT_EQ(componentPixelWord(c.e, c.byte, c.depth), c.word) << c.byte << " at " << c.depth;
}

TEST_F(PaintModelTest, CmykContoneComplementsTheDeviceBytes)
{
    ColourPaintModel* m = PaintModelCmykContone(nullptr, 0x12345678, 32);
    ASSERT_NE(m, nullptr);
    // Each byte is complemented and the first component lands in the top byte: 0F F0 00 FF becomes
    // F0 0F FF 00.
    struct {
        std::uint8_t v[4];
        std::uint32_t word;
    } cases[] = {
        {{255, 255, 255, 0}, 0x000000FF},
        {{0, 0, 0, 0}, 0xFFFFFFFF},
        {{255, 255, 255, 255}, 0x00000000},
        {{0x0F, 0xF0, 0x00, 0xFF}, 0xF00FFF00},
    };
    for (const auto& c : cases) {
        DevicePaint p = paintOf(m, c.v[0], c.v[1], c.v[2], c.v[3]);
        EXPECT_EQ(p.pixelWord, c.word);
        EXPECT_EQ(p.solid, 1);
        EXPECT_EQ(*p.patternStart, c.word);
        // A solid colour is a pattern of exactly one word, equal to the pixel word.
        EXPECT_EQ(p.patternEnd - p.patternStart, 1);
    }
    // The given encodings and base are ignored.
    ComponentEncoding enc[4];
    // Starts nonzero so that the check for 0 proves describe wrote it.
    std::uint32_t base = 1;
    EXPECT_EQ(m->describe(m, enc, &base), 32);
    EXPECT_EQ(base, 0u);
    const std::uint32_t multipliers[4] = {1u << 24, 1u << 16, 1u << 8, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(enc[i].levels, 256u);
        EXPECT_EQ(enc[i].multiplier, multipliers[i]);
    }
    EXPECT_NE(m->key, 0u);
    paintModelDestroy(m);
}

TEST_F(PaintModelTest, RepeatedColoursKeepTheirId)
{
    ColourPaintModel* m = PaintModelCmykContone(nullptr, 0, 32);
    DevicePaint a = paintOf(m, 1, 2, 3, 4);
    DevicePaint b = paintOf(m, 1, 2, 3, 4);
    EXPECT_EQ(a.colourId, b.colourId);
    // A different colour comes between two uses of the first one. The id must change at each
    // switch; whether the first colour gets its old id back is left open.
    DevicePaint c = paintOf(m, 9, 2, 3, 4);
    DevicePaint d = paintOf(m, 1, 2, 3, 4);
    EXPECT_NE(c.colourId, a.colourId);
    EXPECT_NE(d.colourId, c.colourId);
    paintModelDestroy(m);
}

TEST_F(PaintModelTest, ColourAndGrayContone)
{
    // Order is the three colour components, then gray. At depth 16 the pixel is repeated twice:
    // bytes 255, 0, 255 leave only the second component, 15 * 0x10 = 0xF0.
    const ComponentEncoding rgbGray[4] = {{0, 16, 0x100}, {0, 16, 0x10}, {0, 16, 1}, {0, 16, 0x111}};
    ColourPaintModel* rgb = PaintModelColourContone(rgbGray, 0, 16);
    ASSERT_NE(rgb, nullptr);
    // Unequal bytes: the sum of the three components.
    EXPECT_EQ(paintOf(rgb, 255, 0, 255, 0).pixelWord, 0x00F000F0u);
    // Equal bytes: the gray encoding.
    EXPECT_EQ(paintOf(rgb, 0, 0, 0, 0).pixelWord, 0x0FFF0FFFu);
    paintModelDestroy(rgb);

    // Zero gray levels mean there is no gray ramp, so equal bytes also go through the three
    // components: 0x1000 + 0xF00 + 0xF0 + 0xF = 0x1FFF.
    const ComponentEncoding noGray[4] = {{0, 16, 0x100}, {0, 16, 0x10}, {0, 16, 1}, {0, 0, 0}};
    ColourPaintModel* three = PaintModelColourContone(noGray, 0x1000, 16);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(paintOf(three, 0, 0, 0, 0).pixelWord, 0x1FFF1FFFu);
    paintModelDestroy(three);

    // A cube after 16 other colours with its gray ramp on the diagonal: the
    // ramp's base already holds the first colour, so gray black is the
    // cube's black and gray white the cube's white.
    const ComponentEncoding cube[4] = {{0, 16, 0x100}, {0, 16, 0x10}, {0, 16, 1}, {0x10, 16, 0x111}};
    ColourPaintModel* after = PaintModelColourContone(cube, 0x10, 16);
    ASSERT_NE(after, nullptr);
    // The base of 0x10 counts once: 0x10 + 15 * 0x111 = 0x100F. Adding the model's base to the
    // ramp's would give 0x101F.
    EXPECT_EQ(paintOf(after, 0, 0, 0, 0).pixelWord, 0x100F100Fu);
    EXPECT_EQ(paintOf(after, 255, 255, 255, 0).pixelWord, 0x00100010u);
    EXPECT_EQ(paintOf(after, 0, 0, 255, 0).pixelWord, 0x10001000u);
    paintModelDestroy(after);

    ColourPaintModel* gray = PaintModelGrayContone(0, 256, 1, 8);
    ASSERT_NE(gray, nullptr);
    // Gray is taken from the fourth byte, and describe likewise reports it in the fourth encoding,
    // with zero levels for the absent colours.
    EXPECT_EQ(paintOf(gray, 0, 0, 0, 100).pixelWord, 0x9B9B9B9Bu);
    ComponentEncoding enc[4];
    EXPECT_EQ(gray->describe(gray, enc, nullptr), 8);
    EXPECT_EQ(enc[0].levels, 0u);
    EXPECT_EQ(enc[3].levels, 256u);
    paintModelDestroy(gray);
}

TEST_F(PaintModelTest, ConstructorsRefuseWhatTheyCannotPaint)
{
    EXPECT_TRUE(raisesLimitcheck([] { PaintModelGrayContone(0, 12, 1, 8); }));
    // Depth 2 holds pixel values up to 3, too few for 256 levels.
    EXPECT_TRUE(raisesLimitcheck([] { PaintModelGrayContone(0, 256, 1, 2); }));
    EXPECT_TRUE(raisesLimitcheck([] { PaintModelCmykContone(nullptr, 0, 3); }));
    EXPECT_TRUE(raisesLimitcheck([] {
        // The gray ramp has 8 levels beside components of 16.
        const ComponentEncoding e[4] = {{0, 16, 1}, {0, 16, 1}, {0, 16, 1}, {0, 8, 1}};
        PaintModelColourContone(e, 0, 8);
    }));
    EXPECT_TRUE(raisesLimitcheck([] {
        const ComponentEncoding e[4] = {{0, 16, 1}, {0, 16, 1}, {0, 16, 1}, {0, 0, 0}};
        PaintModelColourContone(e, 0, 2);
    }));
    // The same encodings as in the refused case above, now at depth 8, so there it was the depth
    // that was refused.
    const ComponentEncoding ok[4] = {{0, 16, 1}, {0, 16, 1}, {0, 16, 1}, {0, 0, 0}};
    ColourPaintModel* m = PaintModelColourContone(ok, 0, 8);
    EXPECT_NE(m, nullptr);
    paintModelDestroy(m);
}

TEST_F(PaintModelTest, SimpleModel)
{
    // The simple model is one bit deep and paints its given bit, repeated through the word;
    // describe reports that bit as the base of the fourth encoding.
    ColourPaintModel* ones = paintModelSimple(1);
    ColourPaintModel* zeros = paintModelSimple(0);
    EXPECT_EQ(paintOf(ones, 0, 0, 0, 0).pixelWord, 0xFFFFFFFFu);
    EXPECT_EQ(paintOf(zeros, 0, 0, 0, 0).pixelWord, 0u);
    ComponentEncoding enc[4];
    EXPECT_EQ(ones->describe(ones, enc, nullptr), 1);
    EXPECT_EQ(enc[3].base, 1u);
    paintModelDestroy(ones);
    paintModelDestroy(zeros);
}

} // namespace
} // namespace paintModelsTest
