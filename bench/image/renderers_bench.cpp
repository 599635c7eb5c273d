// Device pixels a second through the multi-bit image renderers: ids 16,
// 17, 18, 20 and 6 (a mask) on the copier's pixels (CMYK, 8 bits a
// component, 32 bits a pixel) and ids 7, 8 and 9 on 8-bit gray, each at
// one sample a pixel, enlarged 4 times and reduced by half each way.
//   bench_renderers [seconds per measure]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/benchTiming.h"
#include "bench/support/screenWorld.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/fourComponent.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/twoColour.h"
#include "tests/support/wordBand.h"

namespace {

// Times image renderers that fill a band of 1024 by 1024 pixels, one table row at a time and at
// three scales. An Image owns made-up sample bytes together with the records a renderer works
// from, and its context points back at its own members and at a band shared by the measures. main
// starts the screen world, prepares the screens and allocates scratch buffers for both depths
// before the first renderer runs. It then builds an Image for each row and scale, completes its
// operation record and calls the renderer through a function pointer under the timer.
struct Image {
    std::vector<std::uint8_t> data[4];
    float matrix[6];
    ImageSampleRecord src{};
    ImageOpRecord op{};
    DeviceImageRecord device{};
    ImageRenderContext ctx{};
    Trapezoid trap{};

    // scale is device pixels per sample, and the matrix holds its inverse, so it steps through
    // samples: at scale 4 a step of one pixel moves 0.25 sample, and 1024 pixels cross 256
    // samples.
    Image(std::int32_t w, std::int32_t h, std::int32_t bits, std::int32_t comps, bool planar, std::int32_t space,
          float scale, WordBand* band, std::int32_t depth, ScreenSet* set, std::uint32_t id)
        : matrix{1 / scale, 0, 0, 1 / scale, 0, 0}
    {
        // Rounds a row up to whole bytes. A planar row counts one component, as each plane has its
        // own rows: 2048 interleaved RGB samples of 8 bits take 6144 bytes, 2048 mask bits take
        // 256.
        std::int32_t rowBytes = (w * bits * (planar ? 1 : comps) + 7) / 8;
        for (std::int32_t p = 0; p < (planar ? comps : 1); ++p) {
            data[p].resize(std::size_t(rowBytes) * std::size_t(h));
            // Takes bits 13 to 20 of a product as the byte, a pattern that is the same on every
            // run. The plane offset of 7 makes byte i of plane 1 equal byte i + 7 of plane 0.
            for (std::size_t i = 0; i < data[p].size(); ++i)
                data[p][i] = std::uint8_t(((i + std::size_t(p) * 7) * 2654435761u) >> 13);
            // The row pointer is taken after the resize, since resizing the vector later could
            // move its bytes.
            src.rows[p] = data[p].data();
        }
        heldImageRecords(src, op, matrix, w, h, bits, comps, rowBytes, space, id);
        // These flags are or-ed in after heldImageRecords has been handed src, so bits already set
        // there stay.
        if (!planar && comps > 1)
            src.flags |= kSrcInterleaved;
        if (space == kSpaceCmyk)
            src.flags |= kSrcInverted;
        // The context points into this same object, so a copied or moved Image would still refer
        // to the op and device of the old one.
        ctx.op = &op;
        ctx.band = &wordBandProcs;
        ctx.bandHandle = band;
        // At 32 bits the last member is 1 << 24, 1 << 16, 1 << 8 and 1 for components 0 to 3, one
        // byte position each with component 0 on top; at other depths all entries share 1.
        if (depth == 32)
            for (int c = 0; c < 4; ++c)
                ctx.levels[c] = ImageLevels{0, 256, 1 << (8 * (3 - c))};
        else
            for (auto& l : ctx.levels)
                l = ImageLevels{0, 256, 1};
        ctx.bitsPerPixel = depth;
        ctx.screens = set;
        ctx.device = &device;
        trap = band->whole();
    }
};

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    std::string folder = bench::screenWorldStart("renderers");
    if (folder.empty())
        return 1;
    std::vector<std::uint8_t> tiles[4];
    ScreenDescription d[4]{};
    for (int c = 0; c < 4; ++c) {
        tiles[c].resize(16 * 16);
        // The remainder is 0 to 254, so adding 1 keeps each threshold in 1 to 255 and never 0: for
        // c = 0 and i = 3, 291 % 255 + 1 = 37.
        for (std::size_t i = 0; i < tiles[c].size(); ++i)
            tiles[c][i] = std::uint8_t(1 + (i * (97 + 2 * c)) % 255);
        d[c].component = std::uint16_t(c + 1);
        d[c].colorantKey = std::uint32_t(c + 1);
        d[c].width = 16;
        d[c].height = 16;
        // The address travels as an integer, so only the tiles array keeps the bytes alive; it
        // lasts until main returns.
        d[c].source = reinterpret_cast<std::intptr_t>(tiles[c].data());
    }
    ScreenSet* set = screenSetPrepare(d, 4, 5, 0, nullptr);
    std::int32_t params[17] = {32, 4};
    std::int32_t grayParams[17] = {8, 0};
    if (!set || !imageScratchAlloc(params, 0) || !imageScratchAlloc(grayParams, 0)) {
        std::fprintf(stderr, "no screens or scratch buffers\n");
        return 1;
    }
    WordBand copier(1024, 1024, 32), gray(1024, 1024, 8);
    const double pixels = 1024.0 * 1024.0;
    struct {
        const char* what;
        ImageRenderer renderer;
        std::int32_t bits, comps;
        bool planar, mask;
        std::int32_t space, depth;
    } members[] = {
        {"id 16 gray 8 -> CMYK 32", imageRenderGray8ToCmyk, 8, 1, false, false, kSpaceGray, 32},
        {"id 17 CMYK 8 interleaved -> CMYK 32", imageRenderCmyk8InterleavedToCmyk, 8, 4, false, false, kSpaceCmyk, 32},
        {"id 18 CMYK 8 planar -> CMYK 32", imageRenderCmyk8PlanarToCmyk, 8, 4, true, false, kSpaceCmyk, 32},
        {"id 20 RGB 8 -> CMYK 32", imageRenderGeneralToCmyk32, 8, 3, false, false, kSpaceRgb, 32},
        {"id 6 mask -> CMYK 32", imageRenderBitToMultilevel, 1, 1, false, true, kSpaceGray, 32},
        {"id 7 gray 8 -> gray 8", imageRenderGray8ToMultilevel, 8, 1, false, false, kSpaceGray, 8},
        {"id 8 gray 4 -> gray 8", imageRenderGrayNToMultilevel, 4, 1, false, false, kSpaceGray, 8},
        {"id 9 RGB 8 -> gray 8", imageRenderColourToMultilevel, 8, 3, false, false, kSpaceRgb, 8},
    };
    const float scales[] = {1.0f, 4.0f, 0.5f};
    // Each Image takes a fresh id, so the 24 measures run under ids 1 to 24 and no two share one.
    std::uint32_t id = 1;
    for (const auto& m : members)
        for (float scale : scales) {
            WordBand* band = m.depth == 32 ? &copier : &gray;
            // Sizes the source to cover the band exactly: 1024, 256 or 2048 samples each way. The
            // rate can therefore count the same 1024 x 1024 device pixels at each scale.
            std::int32_t size = std::int32_t(1024 / scale);
            Image im(size, size, m.bits, m.comps, m.planar, m.space, scale, band, m.depth, set, id++);
            im.op.mask = m.mask;
            im.op.polarity = 1;
            double t = bench::secondsPer(seconds, [&] { m.renderer(1, &im.trap, nullptr, &im.ctx); });
            char what[80];
            std::snprintf(what, sizeof what, "%s at %g:1", m.what, double(scale));
            std::printf("%-44s %10.2f Mpixels/s\n", what, pixels / t / 1e6);
        }
    return 0;
}
