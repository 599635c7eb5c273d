// CIEBasedABC images on four-component devices through the colour
// rendering: exact evaluation (a table build that cannot be done) and the
// grids give each sample the ink the exact evaluation gives its colour.  A
// rendering dictionary whose RenderTable has four outputs holds amounts of
// ink on both paths: the image is no negative.
#include <gtest/gtest.h>

#include <string>

#include "cieFixture.h"
#include "interp/colour/colour.h"
#include "interp/error/error.h"
#include "interp/device/rasterWords.h"
#include "interp/graphics/graphicsFixture.h"
#include "interp/graphics/gstate.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/imageRender.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/fourComponent.h"

namespace cieImagesTest {
namespace {

// A RenderTable of 3 x 3 x 3 entries of four ink bytes, linear in the
// node's position.
std::string renderTable4()
{
    std::string s = "/RenderTable [ 3 3 3 [";
    for (int a = 0; a < 3; ++a) {
        s += " <";
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
                int v[4] = {a * 100, b * 60, c * 40, (2 - a) * 30};
                char hex[3];
                for (int i = 0; i < 4; ++i) {
                    std::snprintf(hex, sizeof hex, "%02x", v[i]);
                    s += hex;
                }
            }
        s += ">";
    }
    return s + " ] 4 {} {} {} {} ]";
}

std::uint32_t* scanline(void* band, std::int32_t y, std::int32_t, std::int32_t)
{
    return static_cast<std::uint32_t*>(band) + y * 16;
}
void begin(void*) {}
std::int32_t end(void*) { return 0; }
const ImageBandProcs procs = {scanline, scanline, begin, end};

class CieImageTest : public CieImageFixture {
protected:
    // Draws a row of 16 samples (three components each) one pixel a sample
    // with id 20; answers the pixels.
    std::vector<std::uint32_t> draw(const std::vector<std::uint8_t>& samples)
    {
        imageScratchReset();
        std::int32_t params[17] = {32, 4};
        EXPECT_EQ(imageScratchAlloc(params, 0), 1);
        rendererLookupCache() = RendererLookupCache{};
        float matrix[6] = {1, 0, 0, 1, 0, 0};
        ImageSampleRecord src{};
        src.rows[0] = const_cast<std::uint8_t*>(samples.data());
        src.components = 3;
        src.sourceId = 77;
        src.rowBytes = 48;
        src.rowCount = 1;
        src.width = 16;
        src.bits = 8;
        src.flags = kSrcInterleaved;
        src.space = kSpaceCieAbc;
        ImageOpRecord op{};
        op.matrix = matrix;
        op.xMax = 16;
        op.yMax = 1;
        op.source = &src;
        op.rendering = rendering();
        DeviceImageRecord device{};
        std::vector<std::uint32_t> band(16, 0);
        ImageRenderContext ctx{};
        ctx.op = &op;
        ctx.band = &procs;
        ctx.bandHandle = band.data();
        for (int c = 0; c < 4; ++c)
            ctx.levels[c] = ImageLevels{0, 256, 1 << (8 * (3 - c))};
        ctx.bitsPerPixel = 32;
        ctx.device = &device;
        ctx.colourSpace = space();
        Trapezoid t{};
        t.y0 = 0;
        t.y1 = 1;
        t.left = TrapEdge{0, 0, 0, 0};
        t.right = TrapEdge{16, 16, 16 << 16, 0};
        imageRenderGeneralToCmyk32(1, &t, nullptr, &ctx);
        for (auto& w : band)
            w = rasterLoad(&w);
        return band;
    }

    // The ink the exact evaluation gives a sample: ink bytes with a
    // RenderTable of four outputs, else the complement of the additive
    // values.
    std::uint32_t exactInk(const std::uint8_t* s, bool inkTable)
    {
        float v[4] = {s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f, 0};
        std::int32_t out[4];
        cieColourToCmyk(space(), rendering(), nullptr, v, out);
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            std::int32_t b = out[i] < 0 ? 0 : out[i] > 255 ? 255 : out[i];
            word = word << 8 | std::uint32_t(inkTable ? b : 255 - b);
        }
        return word;
    }
};

TEST_F(CieImageTest, SamplesTakeTheInkOfTheirExactColour)
{
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < 48; ++i)
        samples.push_back(std::uint8_t((i * 97 + 13) % 256));
    struct C {
        const char* name;
        bool renderTable, exact;
        int tolerance;
    } cases[] = {
        {"RenderTable of four outputs, exact", true, true, 1},
        {"RenderTable of four outputs, grid", true, false, 3},
        {"no RenderTable, exact", false, true, 1},
    };
    for (const C& k : cases) {
        SCOPED_TRACE(k.name);
        std::string crd = "<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] " +
                          (k.renderTable ? renderTable4() : std::string()) + " >> setcolorrendering";
        ASSERT_EQ(run(crd.c_str()), ok(""));
        ASSERT_EQ(run("[/CIEBasedABC << /WhitePoint [1 1 1] >>] setcolorspace"), ok(""));
        if (k.exact)
            colourTableAllocFailAfter(0);
        std::vector<std::uint32_t> pixels = draw(samples);
        colourTableAllocFailAfter(-1);
        for (int x = 0; x < 16; ++x) {
            std::uint32_t want = exactInk(&samples[std::size_t(3 * x)], k.renderTable), got = pixels[std::size_t(x)];
            for (int b = 0; b < 4; ++b) {
                int g = int((got >> (24 - 8 * b)) & 0xFF), w = int((want >> (24 - 8 * b)) & 0xFF);
                EXPECT_LE(std::abs(g - w), k.tolerance) << "pixel " << x << " byte " << b << std::hex << " got "
                                                        << got << " want " << want;
            }
        }
    }
}

} // namespace
} // namespace cieImagesTest
