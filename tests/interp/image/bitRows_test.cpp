// Id 0 on one-bit devices: the bit-row modes, the rectangle copies and
// gathers and the reused rows give the pixels of the exact per-pixel walk;
// magnified images land on the sample boundaries of the magnified axes.
#include <cmath>
#include <string>

#include "deepRenderFixture.h"
#include "interp/image/renderers/imageAxis.h"
#include "interp/image/renderers/twoColour.h"

namespace bitRowsTest {
namespace {

using BitRowsTest = DeepRenderTest;

// ---- The magnified axes -----------------------------------------------------------------

TEST(SplitFixed, ArithmeticRoundsAndSaturatesAsTheAxesNeed)
{
    SplitFixed third = splitDivide(SplitFixed{1, 0}, 3);
    EXPECT_EQ(third.i, 0);
    EXPECT_EQ(third.f, 0x5556); // rounded up
    // The first pixel at or beyond a boundary: the sample point of pixel i
    // is i + 0x7FF0/65536.
    EXPECT_EQ(splitToPixel(SplitFixed{7, 0x7FF0}), 7);
    EXPECT_EQ(splitToPixel(SplitFixed{7, 0x7FF1}), 8);
    EXPECT_EQ(splitToPixel(kSplitInfinite), kSplitPlusInfinity);
    SplitFixed s = splitAdd(SplitFixed{3, 0xC000}, SplitFixed{-1, 0x8000});
    EXPECT_EQ(s.i, 3);
    EXPECT_EQ(s.f, 0x4000);
    s = splitScale(SplitFixed{-2, 0x4000}, 3); // -1.75 x 3
    EXPECT_EQ(s.i, -6);
    EXPECT_EQ(s.f, 0xC000);
    // No boundary stays none when rows shift it.
    EXPECT_TRUE(splitIsInfinite(splitAdd(kSplitInfinite, SplitFixed{-5000, 0})));
    EXPECT_EQ(splitFromDouble(-3e9).i, kSplitMinusInfinity);
    EXPECT_EQ(splitFromDouble(3e9).i, kSplitPlusInfinity);
    EXPECT_EQ(splitToFixed(SplitFixed{40000, 0}), 0x7FFFFFFF);
    EXPECT_EQ(splitToFixed(SplitFixed{-2, 0x8000}), -0x18000);
}

TEST(ImageAxis, AConstantAxisOfAHugeSampleNeverChanges)
{
    // u does not change along a row and moves 1/40000 of a sample a row.
    const float m[6] = {0.0f, 0.25f, 1.0f / 40000.0f, 1.0f, 3.5f, 0.0f};
    ImageAxis u;
    imageAxisSetup(0, 0, 100, m, 1, &u, 0, 0);
    EXPECT_EQ(u.direction, 0);
    EXPECT_EQ(u.rowStep, 0x7FFFFFFF);
    EXPECT_EQ(u.sample, 3);
    for (std::int32_t y : {1, 500, 70000, -20}) {
        std::int32_t x0 = 0, x1 = 10;
        imageAxisAdvanceRow(&u, &x0, &x1, y, 0, 100, false);
        EXPECT_EQ(u.sample, 3);
        EXPECT_EQ(x1 - x0, 10);
    }
}

// The sample of the varying axis at pixel x by the boundary rule, in
// double precision.
std::int32_t boundarySample(const float* m, int axisNumber, std::int32_t x, std::int32_t y)
{
    const double t = axisNumber == 1 ? m[0] : m[1], o = axisNumber == 1 ? m[2] : m[3],
                 t0 = axisNumber == 1 ? m[4] : m[5];
    return std::int32_t(std::floor(t * (x + 0x7FF0 / 65536.0) + o * (y + 0.499755859375) + t0));
}

TEST(ImageAxis, VaryingAxesSeekBothWaysAndClipToTheSamples)
{
    struct C {
        const char* name;
        float m[6];
    } cases[] = {
        // Span start at a negative x: the axis starts at its last sample
        // and seeks backwards.
        {"starts left of the band", {0.2f, 0.0f, 0.0f, 0.2f, 3.7f, 0.0f}},
        {"mirrored", {-0.3f, 0.0f, 0.0f, 0.3f, 20.2f, 0.0f}},
        {"slanted rows", {0.25f, 0.0f, 0.1f, 0.25f, 1.3f, 0.0f}},
    };
    for (const C& k : cases) {
        SCOPED_TRACE(k.name);
        ImageAxis u;
        imageAxisSetup(0, 0, 30, k.m, 1, &u, 0, 0);
        ASSERT_NE(u.direction, 0);
        for (std::int32_t y : {0, 3, 17}) {
            std::int32_t x0 = -50, x1 = 200;
            imageAxisAdvanceRow(&u, &x0, &x1, y, 0, 30, false);
            ASSERT_LT(x0, x1);
            // Every pixel of the clipped span has a sample inside; the
            // pixels just outside it do not.
            EXPECT_TRUE(boundarySample(k.m, 1, x0 - 1, y) < 0 || boundarySample(k.m, 1, x0 - 1, y) >= 30);
            EXPECT_TRUE(boundarySample(k.m, 1, x1, y) < 0 || boundarySample(k.m, 1, x1, y) >= 30);
            for (std::int32_t x : {x1 - 1, x0, (x0 + x1) / 2, x0 + 1, x1 - 2}) {
                imageAxisSeek(&u, x);
                EXPECT_EQ(u.sample, boundarySample(k.m, 1, x, y)) << "x " << x << " y " << y;
            }
        }
    }
}

TEST(ImageAxis, TheMagnifiedPathStartsAtOneSampleIn1Point35Pixels)
{
    float m[6] = {0.7407407f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    EXPECT_TRUE(imageMagnified(m));
    m[0] = -0.7407408f;
    EXPECT_FALSE(imageMagnified(m));
    m[0] = 0.1f;
    m[1] = 0.7407408f;
    EXPECT_FALSE(imageMagnified(m));
}

// ---- Renders ----------------------------------------------------------------------------

// A paint model of one-bit devices: gray 0 solid black, 255 solid white,
// 0x40 a solid pattern word of its own (neither all ones nor all zeros),
// any other gray a pattern of three words a row and two rows.
struct PatternModel {
    PaintModel head;
    std::uint32_t words[256][6];
    PatternModel() : head{setColour, nullptr}
    {
        for (int g = 0; g < 256; ++g)
            for (int i = 0; i < 6; ++i)
                words[g][i] = rasterOrder(0x9E3779B9u * std::uint32_t(g * 7 + i + 1));
    }
    static void setColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
    {
        auto* p = reinterpret_cast<PatternModel*>(model);
        std::uint8_t g = colour->value[3];
        if (g == 0 || g == 255 || g == 0x40) {
            devicePaintSolid(out, g == 0 ? 0xFFFFFFFFu : g == 255 ? 0u : 0xA5C3A5C3u);
            return;
        }
        *out = DevicePaint{};
        out->patternStart = p->words[g];
        out->patternEnd = p->words[g] + 6;
        out->rowWords = 3;
        out->wrapShift = 1;
    }
};

void setMatrix(ColourImage& im, const float (&m)[6])
{
    for (int i = 0; i < 6; ++i)
        im.matrix[i] = m[i];
}

// The clips of the comparisons.
enum ClipKind { kRectangles, kSlanted, kRunTable };

struct Scene {
    Trapezoid traps[2];
    std::int32_t count;
    TwoSpans spans{2, 62};
    ClipKind kind;
    explicit Scene(ClipKind k) : kind(k)
    {
        if (k == kRectangles) {
            // Two rectangles: the stepper moves back up between items.
            traps[0] = rectTrap(3, 121, 30, 63);
            traps[1] = rectTrap(0, 128, 0, 30);
            count = 2;
        } else {
            traps[0] = slantTrap(0, 127, 1, 63, 17);
            count = 1;
        }
    }
    void draw(ImageRenderContext* ctx) const
    {
        if (kind == kRunTable)
            imageRenderBitToBilevel(1, nullptr, &spans.table, ctx);
        else
            imageRenderBitToBilevel(count, traps, nullptr, ctx);
    }
};

struct Look {
    const char* name;
    bool mask;
    std::uint8_t polarity;
    float d0, d1;      // decode (image) or -1
    std::uint8_t gray; // the mask's colour
};
const Look looks[] = {
    {"image, set", false, 0, 1, 0, 0},
    {"image, clear", false, 0, -1, -1, 0},
    {"image, constant select", false, 0, 0.25f, 0, 0},
    {"image, pattern on solid", false, 0, 0.5f, 1, 0},
    {"image, two patterns", false, 0, 0.5f, 0.7f, 0},
    {"mask black, polarity 1", true, 1, -1, -1, 0},
    {"mask white, polarity 0", true, 0, -1, -1, 255},
    {"mask pattern, polarity 0", true, 0, -1, -1, 0x80},
};

// Renders the image onto a fresh band with the look and scene; the band's
// words come back.
std::vector<std::uint32_t> render(ColourImage& im, const TestScreen& screen, PatternModel& model, const Look& look,
                                  const Scene& scene, bool exact)
{
    DeepBand band(128, 64, 1);
    im.op.mask = look.mask;
    im.op.polarity = look.polarity;
    im.src.decode = nullptr;
    if (look.d0 >= 0)
        im.withDecode({look.d0, look.d1});
    ImageRenderContext* ctx = im.context(&band, screen.set);
    ctx->levels[3] = ImageLevels{0, 2, 1};
    ctx->paintModel = &model.head;
    MarkColour colour{};
    colour.screens = screen.set;
    colour.value[0] = colour.value[1] = colour.value[2] = colour.value[3] = look.gray;
    ctx->colour = &colour;
    imageRenderBitExactWalk(exact);
    scene.draw(ctx);
    imageRenderBitExactWalk(false);
    EXPECT_EQ(band.begins, 1);
    EXPECT_EQ(band.ends, 1);
    return band.words;
}

TEST_F(BitRowsTest, FastPathsGiveThePixelsOfTheExactWalk)
{
    TestScreen screen(5, 7, 3);
    PatternModel model;
    const float third = 1.0f / 3.0f, sixth = 1.0f / 1.2f;
    struct T {
        const char* name;
        float m[6];
        std::int32_t w, h;
    } transforms[] = {
        {"identity", {1, 0, 0, 1, 0, 0}, 100, 50},
        {"identity, fractional origin", {1, 0, 0, 1, -0.3f, 0.45f}, 100, 50},
        {"identity, image left of the band", {1, 0, 0, 1, 37.6f, -5.2f}, 101, 70},
        {"mirrored", {-1, 0, 0, 1, 97.25f, 0.5f}, 80, 50},
        {"upside down", {1, 0, 0, -1, 0.75f, 60.5f}, 90, 55},
        {"mirrored and upside down", {-1, 0, 0, -1, 120.2f, 63.9f}, 130, 70},
        {"rows skipped", {1, 0, 0, 2, 0.1f, 0.2f}, 100, 120},
        {"rows tripled", {1, 0, 0, third, 0.2f, 0.1f}, 100, 25},
        {"mirrored, rows doubled", {-1, 0, 0, 0.5f, 64.6f, 0.3f}, 70, 30},
        {"quarter turn", {0, 1, 1, 0, 0.3f, 0.6f}, 60, 120},
        {"quarter turn back", {0, -1, -1, 0, 70.4f, 127.7f}, 71, 128},
        {"quarter turn, two rows a pixel", {0, 2, 1, 0, 0.5f, 0.5f}, 66, 250},
        {"quarter turn, 1.2x", {0, sixth, sixth, 0, 0.2f, 0.4f}, 60, 110},
        {"1.2x", {sixth, 0, 0, sixth, 0.25f, 0.1f}, 110, 55},
        {"reduced", {1.7f, 0, 0, 1.3f, 0.4f, 0.2f}, 200, 80},
        {"turned 30 degrees", {0.866f, -0.5f, 0.5f, 0.866f, 2.3f, 40.1f}, 130, 100},
    };
    for (const T& t : transforms) {
        ColourImage im(t.w, t.h, 1, 1, true, 11u + std::uint32_t(t.w), kSpaceGray);
        setMatrix(im, t.m);
        for (ClipKind clip : {kRectangles, kSlanted, kRunTable}) {
            Scene scene(clip);
            for (const Look& look : looks) {
                SCOPED_TRACE(std::string(t.name) + ", " + look.name + ", clip " + std::to_string(int(clip)));
                std::vector<std::uint32_t> exact = render(im, screen, model, look, scene, true);
                std::vector<std::uint32_t> fast = render(im, screen, model, look, scene, false);
                std::int32_t differ = 0;
                for (std::size_t i = 0; i < exact.size(); ++i)
                    differ += exact[i] != fast[i];
                EXPECT_EQ(differ, 0);
            }
        }
    }
}

// The sample of a device pixel by the magnified path's rule: the pixel's
// point x + 0x7FF0/65536 on the row's point y + 0.499755859375; near
// when it lies within 1/128 of a device pixel of a boundary.
bool magnifiedSample(const float* m, std::int32_t x, std::int32_t y, std::int64_t* c, std::int64_t* r)
{
    const double px = x + 0x7FF0 / 65536.0, py = y + 0.499755859375;
    const double u = double(m[0]) * px + double(m[2]) * py + m[4];
    const double v = double(m[1]) * px + double(m[3]) * py + m[5];
    const double eu = (std::fabs(m[0]) + std::fabs(m[2])) / 128, ev = (std::fabs(m[1]) + std::fabs(m[3])) / 128;
    const double fu = u - std::floor(u), fv = v - std::floor(v);
    *c = std::int64_t(std::floor(u));
    *r = std::int64_t(std::floor(v));
    return fu < eu || fu > 1 - eu || fv < ev || fv > 1 - ev;
}

TEST_F(BitRowsTest, MagnifiedImagesLandOnTheSampleBoundaries)
{
    TestScreen screen(5, 7, 3);
    PatternModel model;
    struct O {
        const char* name;
        float a, b, c, d; // the inverse matrix at 1x
    } orientations[] = {
        {"upright", 1, 0, 0, 1},
        {"mirrored", -1, 0, 0, 1},
        {"upside down", 1, 0, 0, -1},
        {"quarter turn", 0, 1, -1, 0},
        {"quarter turn back", 0, -1, 1, 0},
        {"turned 25 degrees", 0.9063f, -0.4226f, 0.4226f, 0.9063f},
    };
    const float scales[] = {1.4f, 2, 3.3f, 4.5f, 8, 13, 40};
    const Look picks[] = {looks[0], looks[3], looks[5], looks[7]};
    std::int32_t compared = 0;
    for (const O& o : orientations)
        for (float s : scales) {
            const std::int32_t w = std::max(3, std::int32_t(150 / s)), h = std::max(3, std::int32_t(90 / s));
            ColourImage im(w, h, 1, 1, true, 7u + std::uint32_t(s * 10), kSpaceGray);
            // The image's middle on the band's middle, off by fractions.
            const float m[6] = {o.a / s, o.b / s, o.c / s, o.d / s, 0, 0};
            float tx = float(w) / 2 - (m[0] * 64.3f + m[2] * 32.7f), ty = float(h) / 2 - (m[1] * 64.3f + m[3] * 32.7f);
            const float full[6] = {m[0], m[1], m[2], m[3], tx, ty};
            setMatrix(im, full);
            for (ClipKind clip : {kRectangles, kSlanted, kRunTable}) {
                Scene scene(clip);
                for (const Look& look : picks) {
                    SCOPED_TRACE(std::string(o.name) + " x" + std::to_string(s) + ", " + look.name + ", clip " +
                                 std::to_string(int(clip)));
                    std::vector<std::uint32_t> words = render(im, screen, model, look, scene, false);
                    DeepBand band(128, 64, 1);
                    band.words = words;
                    DeepBand fill(128, 64, 1);
                    // What a pixel must hold: the band's fill outside the
                    // clip or the samples (and where a mask does not paint),
                    // else paint 1 or paint 0 of the pixel's sample; the
                    // paints are those of the exact walk's render of a
                    // uniform image.
                    std::int32_t bad = 0;
                    for (std::int32_t y = 0; y < 64; ++y)
                        for (std::int32_t x = 0; x < 128; ++x) {
                            std::int64_t c, r;
                            if (magnifiedSample(im.matrix, x, y, &c, &r))
                                continue;
                            bool covered = scene.kind == kRunTable ? scene.spans.covers(x, y)
                                           : scene.kind == kSlanted ? inSlant(scene.traps[0], x, y)
                                                                    : (inSlant(scene.traps[0], x, y) || inSlant(scene.traps[1], x, y));
                            bool held = c >= 0 && c < w && r >= 0 && r < h;
                            std::uint32_t bit = held ? im.values[0][std::size_t(r * w + c)] : 0;
                            bool painted = covered && held && (!look.mask || bit == look.polarity);
                            std::uint32_t got = band.pixel(x, y);
                            if (!painted) {
                                bad += got != fill.pixel(x, y);
                                continue;
                            }
                            ++compared;
                            // The paint of the pixel's colour.
                            std::uint8_t gray;
                            if (look.mask)
                                gray = look.gray;
                            else {
                                float d = look.d0 < 0 ? float(bit) : (bit ? look.d1 : look.d0);
                                gray = std::uint8_t(std::int32_t(double(d * 255.0f) + 0.5));
                            }
                            MarkColour colour{};
                            colour.screens = screen.set;
                            colour.value[3] = gray;
                            DevicePaint paint;
                            PatternModel::setColour(&model.head, &colour, &paint, nullptr);
                            std::uint32_t word;
                            if (paint.solid) {
                                word = paint.pixelWord;
                            } else {
                                const std::uint32_t* end;
                                const std::uint32_t* row = screenRow(&colour, &paint, y, &end);
                                const std::uint32_t* q = row + (x >> 5) % 3;
                                if (q >= end)
                                    q -= 3;
                                word = *q;
                            }
                            bad += got != ((word >> (31 - (x & 31))) & 1);
                        }
                    EXPECT_EQ(bad, 0);
                }
            }
        }
    EXPECT_GT(compared, 100000);
}

// A boundary at pixel i's sample point starts the new sample at pixel i;
// one 65536th later it starts at pixel i + 1.
TEST_F(BitRowsTest, TheFirstPixelOfASampleIsTheFirstWhosePointReachesIt)
{
    TestScreen screen(5, 7, 3);
    PatternModel model;
    for (std::int32_t fraction : {0x7FF0, 0x7FF1}) {
        SCOPED_TRACE(fraction);
        // Samples 0 1 1 1 ...: the boundary of samples 0 and 1 at device x
        // 5 + fraction / 65536, four pixels a sample.
        ColourImage im(6, 2, 1, 1, true, 1, kSpaceGray);
        for (auto& b : im.planes[0])
            b = 0x7F;
        const double boundary = 5 + fraction / 65536.0;
        const float m[6] = {0.25f, 0, 0, 1, float(1 - 0.25 * boundary), 0};
        ASSERT_EQ(double(m[4]), 1 - 0.25 * boundary);
        setMatrix(im, m);
        Scene scene(kRectangles);
        std::vector<std::uint32_t> words = render(im, screen, model, looks[0], scene, false);
        DeepBand band(128, 64, 1);
        band.words = words;
        const std::int32_t first = fraction == 0x7FF0 ? 5 : 6;
        for (std::int32_t x = 2; x < 12; ++x)
            EXPECT_EQ(band.pixel(x, 1), x >= first ? 1u : 0u) << "x " << x;
    }
}

} // namespace
} // namespace bitRowsTest
