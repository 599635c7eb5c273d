// CIE-based images on the members that convert colour per sample: gray
// (ids 3 and 9), the separation being printed (ids 5 and 11) and the three
// components of an RGB device (id 15), through a colour-rendering
// dictionary that is not an identity.  The oracle evaluates each sample's
// colour exactly and applies the member's formula and level rule; a pixel
// passes when a value within the tolerance of that colour gives it (1 on
// the exact path; 5 through the grids, whose nodes at the top of a curved
// encoding lie up to 5 from the exact value).  CIEBasedA sources go through the
// device colour procedure of the page, sample value by sample value.
#include <gtest/gtest.h>

#include <string>

#include "cieFixture.h"
#include "deepRenderFixture.h"
#include "interp/colour/colour.h"
#include "interp/colour/rasterFormat.h"
#include "interp/colour/screenStore.h"
#include "interp/params/param.h"
#include "interp/graphics/graphicsFixture.h"
#include "interp/graphics/gstate.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/renderers/bilevelColour.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/threeComponent.h"

namespace cieRenderersTest {
namespace {

// A RenderTable of 3 x 3 x 3 entries of `outputs` bytes, each linear in
// the node's position, with T procedures that leave the values alone.
std::string renderTable(int outputs)
{
    std::string s = "/RenderTable [ 3 3 3 [";
    for (int a = 0; a < 3; ++a) {
        s += " <";
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
                int v[4] = {a * 100, b * 60 + 20, c * 40 + 10, (2 - a) * 30};
                char hex[3];
                for (int i = 0; i < outputs; ++i) {
                    std::snprintf(hex, sizeof hex, "%02x", v[i]);
                    s += hex;
                }
            }
        s += ">";
    }
    s += " ] " + std::to_string(outputs);
    for (int i = 0; i < outputs; ++i)
        s += " {}";
    return s + " ]";
}

// Rendering dictionaries: an encoding that is no identity and no
// RenderTable (the grid holds the device's values), and RenderTables of
// three and four outputs (the grid holds the table's own outputs).
const char* const kRenderings[] = {"plain", "table of three", "table of four"};
std::string renderingProgram(int which)
{
    std::string s = "<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] "
                    "/MatrixLMN [0.9 0.05 0.05 0.05 0.9 0.05 0.05 0.05 0.9] "
                    "/EncodeABC [{0.8 mul 0.1 add} {dup 0.5 mul 0.5 add mul} {0.5 mul 0.5 add}] ";
    if (which > 0)
        s += renderTable(which == 1 ? 3 : 4);
    return s + " >> setcolorrendering";
}

enum class Kind { Gray, Separation, Rgb };

struct CieCase {
    const char* name;
    ImageRenderer renderer;
    Kind kind;
    std::int32_t depth;
    std::uint8_t separation; // 1-based
    std::int32_t model;
    std::int32_t bits;
    bool interleaved, decode, runs;
    float sx, sy, degrees;
};

const CieCase kCases[] = {
    {"id3 8-bit", imageRenderColourToBilevel, Kind::Gray, 1, 0, 0, 8, true, false, false, 2, 2, 0},
    {"id3 4-bit planar rotated, decoded", imageRenderColourToBilevel, Kind::Gray, 1, 0, 0, 4, false, true, true, 2.5f, 2, 25},
    {"id9 8-bit on 4 bits", imageRenderColourToMultilevel, Kind::Gray, 4, 0, 0, 8, true, false, false, 2, 2, 0},
    {"id9 2-bit planar on 8 bits, decoded", imageRenderColourToMultilevel, Kind::Gray, 8, 0, 0, 2, false, true, true, 3, 2, -20},
    {"id5 magenta on a CMYK model", imageRenderSeparationToBilevel, Kind::Separation, 1, 2, 4, 8, true, false, false, 2, 2, 0},
    {"id5 green on an RGB model, 12-bit", imageRenderSeparationToBilevel, Kind::Separation, 1, 2, 1, 12, true, false, true, 2, 2, 10},
    {"id11 black on a CMYK model", imageRenderSeparationToMultilevel, Kind::Separation, 4, 4, 4, 8, false, false, false, 2, 2.5f, 0},
    {"id11 cyan on a CMYK model, decoded", imageRenderSeparationToMultilevel, Kind::Separation, 8, 1, 4, 8, true, true, true, 2, 2, 30},
    {"id11 blue on an RGB model", imageRenderSeparationToMultilevel, Kind::Separation, 4, 3, 3, 4, true, false, false, -2, 2, 0},
    {"id15 8-bit", imageRenderGeneralToRgb, Kind::Rgb, 16, 0, 1, 8, true, false, false, 2, 2, 0},
    {"id15 1-bit planar turned, decoded", imageRenderGeneralToRgb, Kind::Rgb, 16, 0, 1, 1, false, true, true, 2, 3, 90},
};

// Four bits a component in a 16-bit pixel: component c in the field at
// bit 8 - 4c (the fourth unused).
constexpr ImageLevels kRgbLevels[3] = {{0, 16, 256}, {0, 16, 16}, {0, 16, 1}};

ImageLevels levelsOf(const CieCase& k)
{
    switch (k.depth) {
    case 1: return ImageLevels{0, 2, 1};
    case 4: return ImageLevels{0, 16, 1};
    default: return ImageLevels{0, 32, 3};
    }
}

class CieRendererTest : public CieImageFixture {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The booted interpreter's screen store, with room for the tiles.
        screenStorageResize(2000000);
        imageScratchReset();
        std::int32_t params[17] = {32, 4};
        ASSERT_EQ(imageScratchAlloc(params, 0), 1);
        rendererLookupCache() = RendererLookupCache{};
    }

    // The exact values of a colour (components 0..1): additive R, G, B and
    // gray, or C, M, Y, K as the page's separation values (255 no ink).
    static void exactRgb(const float in[3], std::int32_t out[4])
    {
        float v[4] = {in[0], in[1], in[2], 0};
        colourRenderingStateSetup(space(), rendering());
        cieColourToRgb(space(), rendering(), v, out);
        for (int i = 0; i < 4; ++i)
            out[i] = std::clamp(out[i], 0, 255);
    }
    static void exactCmyk(const float in[3], std::int32_t out[4])
    {
        float v[4] = {in[0], in[1], in[2], 0};
        colourRenderingStateSetup(space(), rendering());
        cieColourToCmyk(space(), rendering(), nullptr, v, out);
        const bool ink = rendering()->renderTable && rendering()->outputs == 4;
        for (int i = 0; i < 4; ++i) {
            out[i] = std::clamp(out[i], 0, 255);
            if (ink)
                out[i] = 255 - out[i];
        }
    }

    // The value (255 white) a colour gives component `c` of the case's
    // device: gray, the separation, or red, green or blue.
    static std::int32_t oracleValue(const CieCase& k, const float colour[3], std::int32_t c)
    {
        std::int32_t o[4];
        if (k.kind == Kind::Separation && k.model == 4) {
            exactCmyk(colour, o);
            return o[k.separation - 1];
        }
        exactRgb(colour, o);
        if (k.kind == Kind::Gray) {
            if (!rendering()->renderTable)
                return o[0];
            return grayOfRgb(o[0], o[1], o[2]);
        }
        return o[k.kind == Kind::Separation ? k.separation - 1 : c];
    }

    // Whether a level comes from a value within `tolerance` of v.
    static bool levelNear(const ImageLevels& l, std::int32_t v, std::int32_t t, std::uint32_t got,
                          std::int32_t tolerance, bool bilevel)
    {
        for (std::int32_t w = std::max(0, v - tolerance); w <= std::min(255, v + tolerance); ++w) {
            std::uint32_t want = bilevel ? std::uint32_t(w < t) : oracleLevel(l, w, t);
            if (want == got)
                return true;
        }
        return false;
    }

    // Draws the case on a fresh band and counts the pixels the oracle
    // refuses; `colour` gives a sample's colour (components 0..1).
    std::int32_t mismatches(const CieCase& k, ColourImage& im, std::int32_t tolerance,
                            const std::function<void(std::int32_t at, float colour[3])>& colour,
                            std::int32_t* compared)
    {
        FourScreen screens(7);
        EXPECT_NE(screens.set, nullptr);
        DeepBand band(64, 48, k.depth);
        ImageRenderContext* ctx = im.context(&band, screens.set);
        for (int c = 0; c < 4; ++c)
            ctx->levels[c] = k.kind == Kind::Rgb && c < 3 ? kRgbLevels[c] : levelsOf(k);
        ctx->separation = k.separation;
        ctx->separating = k.separation != 0;
        ctx->model = k.model;
        ctx->phaseX = 1;
        ctx->phaseY = 2;
        ctx->colourSpace = space();
        ctx->colourProc = reinterpret_cast<ImageDeviceColourProc>(k.model == 4 ? colourToCmykBytes : colourToRgbBytes);
        im.op.rendering = rendering();
        rendererLookupCache() = RendererLookupCache{};
        SpanClip clip(k.runs);
        clip.draw(k.renderer, ctx);
        const bool separationScreen = k.kind == Kind::Separation;
        return deepMismatches(
            im, band, [&](std::int32_t x, std::int32_t y) { return clip.covers(x, y); },
            [&](std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t r) -> std::uint32_t {
                float f[3];
                colour(r * im.width + c, f);
                std::uint32_t got = band.pixel(x, y);
                if (k.kind == Kind::Rgb) {
                    for (int j = 0; j < 3; ++j) {
                        std::uint32_t field = (got >> (8 - 4 * j)) & 15;
                        if (!levelNear(ImageLevels{0, 16, 1}, oracleValue(k, f, j), screens.threshold(j + 1, x - 1, y - 2),
                                       field, tolerance, false))
                            return ~got;
                    }
                    return got;
                }
                std::int32_t t = screens.threshold(separationScreen ? k.separation : 4, x - 1, y - 2);
                return levelNear(levelsOf(k), oracleValue(k, f, 0), t, got, tolerance, k.depth == 1) ? got : ~got;
            },
            compared);
    }
};

// CIEBasedABC samples through each rendering dictionary, on its grid and
// (a table build that cannot be done) by exact evaluation.
TEST_F(CieRendererTest, AbcImagesTakeTheirRenderedColours)
{
    for (int which = 0; which < 3; ++which)
        for (bool exact : {false, true}) {
            SCOPED_TRACE(std::string(kRenderings[which]) + (exact ? ", exact" : ", grid"));
            ASSERT_EQ(run(renderingProgram(which).c_str()), ok(""));
            ASSERT_EQ(run("[/CIEBasedABC << /WhitePoint [1 1 1] /MatrixABC [0.8 0.1 0.05 0.1 0.8 0.1 0.05 0.1 0.8] >>] "
                          "setcolorspace"),
                      ok(""));
            for (const CieCase& k : kCases) {
                SCOPED_TRACE(k.name);
                ColourImage im(23, 17, k.bits, 3, k.interleaved, 11u + std::uint32_t(k.bits), kSpaceCieAbc);
                im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : k.degrees > 45 ? 50 : 4, 3);
                if (k.decode)
                    im.withDecode({1, 0, 0.2f, 0.9f, 0, 1});
                if (exact)
                    colourTableAllocFailAfter(0);
                std::int32_t compared = 0;
                std::int32_t bad = mismatches(k, im, exact ? 1 : 5, [&](std::int32_t at, float f[3]) {
                    for (int j = 0; j < 3; ++j) {
                        float d0 = im.decode[2 * j], d1 = im.decode[2 * j + 1];
                        // The sample as the member reads it: widened to a byte,
                        // then decoded to the nearest byte.
                        float b = float(widen(im.values[j][std::size_t(at)], k.bits));
                        f[j] = k.decode ? float(std::int32_t(b * (d1 - d0) + 255.0f * d0 + 0.5f)) / 255.0f : b / 255.0f;
                    }
                }, &compared);
                colourTableAllocFailAfter(-1);
                EXPECT_EQ(bad, 0);
                EXPECT_GT(compared, 200);
            }
        }
}

// CIEBasedA samples: each sample value through the page's device colour
// procedure once, when the member's table is built.
TEST_F(CieRendererTest, AImagesTakeTheirRenderedColours)
{
    for (int which = 0; which < 3; which += 2) {
        SCOPED_TRACE(kRenderings[which]);
        ASSERT_EQ(run(renderingProgram(which).c_str()), ok(""));
        ASSERT_EQ(run("[/CIEBasedA << /WhitePoint [1 1 1] /DecodeA {dup mul} /MatrixA [0.9 1 0.8] >>] setcolorspace"),
                  ok(""));
        for (const CieCase& k : kCases) {
            SCOPED_TRACE(k.name);
            ColourImage im(23, 17, k.bits, 1, true, 5u + std::uint32_t(k.bits), kSpaceCieA);
            im.place(k.sx, k.sy, k.degrees, k.sx < 0 ? 60 : k.degrees > 45 ? 50 : 4, 3);
            const float max = float((1 << k.bits) - 1);
            std::int32_t compared = 0;
            // The gray of a RenderTable's outputs is weighed in floating
            // point by the colour procedure, in 8.24 by the oracle.
            std::int32_t bad = mismatches(k, im, 1, [&](std::int32_t at, float f[3]) {
                f[0] = float(im.values[0][std::size_t(at)]) / max;
                f[1] = f[2] = 0;
            }, &compared);
            EXPECT_EQ(bad, 0);
            EXPECT_GT(compared, 200);
        }
    }
}

} // namespace
} // namespace cieRenderersTest
