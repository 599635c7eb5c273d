// Device pixels a second on a one-bit band through the fast paths and
// through the exact per-pixel 16.16 walk, side by side: id 0 for a one-bit
// image and an image mask (row copies, column gathers, reused rows, the
// magnified run walk).
//   bench_fastPaths [seconds per measure]
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/benchTiming.h"
#include "bench/support/screenWorld.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/twoColour.h"
#include "tests/support/wordBand.h"

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    std::string folder = bench::screenWorldStart("fastPaths");
    if (folder.empty())
        return 1;
    std::vector<std::uint8_t> tile;
    ScreenSet* set = bench::bilevelScreenStart(tile);
    if (!set)
        return 1;
    const std::int32_t W = 2048, H = 1024;
    WordBand band(W, H, 1);
    const Trapezoid whole = band.whole();
    const double pixels = double(W) * H;
    struct {
        const char* what;
        float a, b, c, d; // the inverse matrix at 1x
        float scale;
    } transforms[] = {
        {"1:1", 1, 0, 0, 1, 1},
        {"mirrored", -1, 0, 0, 1, 1},
        {"quarter turn", 0, 1, 1, 0, 1},
        {"rows doubled", 1, 0, 0, 1, 1}, // d halved below
        {"1.2x", 1, 0, 0, 1, 1.2f},
        {"2x", 1, 0, 0, 1, 2},
        {"4x", 1, 0, 0, 1, 4},
        {"4x quarter turn", 0, 1, 1, 0, 4},
        {"40x", 1, 0, 0, 1, 40},
        {"2x turned 30 degrees", 0.866f, -0.5f, 0.5f, 0.866f, 2},
    };
    std::uint32_t id = 1;
    // The samples of an image of w x h samples of `bits` bits under the
    // inverse matrix m (its translation set so that the image's middle
    // lies on the band's), and a context over the band.
    struct Image {
        std::vector<std::uint8_t> data;
        ImageSampleRecord src{};
        ImageOpRecord op{};
        DeviceImageRecord device{};
        ImageRenderContext ctx{};
    };
    auto imageOf = [&](Image& im, float* m, std::int32_t bits, bool bitRuns) {
        std::int32_t w = std::int32_t(std::ceil((std::fabs(m[0]) * W + std::fabs(m[2]) * H))) + 2;
        std::int32_t h = std::int32_t(std::ceil((std::fabs(m[1]) * W + std::fabs(m[3]) * H))) + 2;
        m[4] = float(w) / 2 - (m[0] * W / 2 + m[2] * H / 2);
        m[5] = float(h) / 2 - (m[1] * W / 2 + m[3] * H / 2);
        std::int32_t rowBytes = (w * bits + 7) / 8;
        im.data.resize(std::size_t(rowBytes) * std::size_t(h));
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < im.data.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            // One-bit samples in runs of equal bits of a few to some
            // hundred samples, as in scanned text and line art.
            im.data[i] = !bitRuns || (seed >> 28) < 3 ? std::uint8_t(seed >> 8) : (seed >> 27) & 1 ? 0xFF : 0x00;
        }
        im.src.rows[0] = im.data.data();
        heldImageRecords(im.src, im.op, m, w, h, bits, 1, rowBytes, kSpaceGray, id++);
        im.ctx.op = &im.op;
        im.ctx.band = &wordBandProcs;
        im.ctx.bandHandle = &band;
        for (auto& l : im.ctx.levels)
            l = ImageLevels{0, 2, 1};
        im.ctx.bitsPerPixel = 1;
        im.ctx.screens = set;
        im.ctx.device = &im.device;
    };
    std::printf("%-34s %14s %14s %8s\n", "", "fast Mpix/s", "walk Mpix/s", "ratio");
    for (bool mask : {false, true})
        for (const auto& t : transforms) {
            float m[6] = {t.a / t.scale, t.b / t.scale, t.c / t.scale, t.d / t.scale, 0, 0};
            if (std::string(t.what) == "rows doubled")
                m[3] = 0.5f;
            Image im;
            imageOf(im, m, 1, true);
            im.op.mask = mask;
            im.op.polarity = 1;
            ImageRenderContext& ctx = im.ctx;
            double fast = bench::secondsPer(seconds, [&] { imageRenderBitToBilevel(1, &whole, nullptr, &ctx); });
            imageRenderBitExactWalk(true);
            double walk = bench::secondsPer(seconds, [&] { imageRenderBitToBilevel(1, &whole, nullptr, &ctx); });
            imageRenderBitExactWalk(false);
            char what[80];
            std::snprintf(what, sizeof what, "%s %s", mask ? "mask" : "image", t.what);
            std::printf("%-34s %14.1f %14.1f %8.1f\n", what, pixels / fast / 1e6, pixels / walk / 1e6, walk / fast);
        }
    std::filesystem::remove_all(folder);
    return 0;
}
