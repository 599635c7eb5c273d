// Samples a second through ImageMark onto a 1-bit band halftoned against a
// real screen: a 4-bit image unpacked by the prepass, an interpolated
// image smoothed by it, and the gray renderers (ids 1 and 2) at 1:1 and
// enlarged 4 times each way.
//   bench_imageMark [seconds per measure]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/benchTiming.h"
#include "bench/support/screenWorld.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/bilevelGray.h"
#include "tests/support/wordBand.h"

namespace {

// One test image together with all the records a renderer reads. ctx points at the op and device
// members and src at the bytes of data, so an Image has to stay where it was constructed: a copy
// would still point into the first one.
struct Image {
    std::int32_t width, rows, bits;
    std::vector<std::uint8_t> data;
    float matrix[6];
    ImageSampleRecord src{};
    ImageOpRecord op{};
    DeviceImageRecord device{};
    ImageRenderContext ctx{};
    Trapezoid trap{};

    // The matrix leads from device pixels back to samples, hence 1 / scale: at scale 4 a step of
    // one pixel moves 0.25 sample, and 256 samples span 1024 pixels. The band and the screen set
    // are borrowed and must outlive the image.
    Image(std::int32_t w, std::int32_t h, std::int32_t b, float scale, bool interpolate, WordBand* band, ScreenSet* set,
          std::uint32_t id)
        : width(w), rows(h), bits(b), matrix{1 / scale, 0, 0, 1 / scale, 0, 0}
    {
        // Rows are rounded up to whole bytes: 1024 samples take 512 bytes at 4 bits and 1536 at 12
        // bits.
        std::int32_t rowBytes = (w * b + 7) / 8;
        data.resize(std::size_t(rowBytes) * std::size_t(h));
        // Scattered but repeatable bytes, so that runs can be compared with each other.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = std::uint8_t((i * 2654435761u) >> 13);
        src.rows[0] = data.data();
        heldImageRecords(src, op, matrix, w, h, b, 1, rowBytes, kSpaceGray, id);
        // Replaces the whole flags word, so it comes after the records are filled in.
        if (interpolate)
            src.flags = kSrcInterpolate;
        std::int32_t params[17] = {1, 0};
        params[14] = 1;
        imageDeviceParamsSet(params, 0, 0, kTableDefault, &device);
        ctx.op = &op;
        ctx.band = &wordBandProcs;
        ctx.bandHandle = band;
        for (auto& l : ctx.levels)
            l = ImageLevels{0, 2, 1};
        ctx.bitsPerPixel = 1;
        ctx.screens = set;
        ctx.device = &device;
        trap = band->whole();
    }
};

// Takes the seconds of a single pass. Samples and pixels differ when the image is enlarged: 256 x
// 256 samples at 4x paint 1024 x 1024 pixels, so the second rate is 16 times the first.
void report(const char* what, double seconds, double samples, double pixels)
{
    std::printf("%-36s %10.2f Msamples/s %10.2f Mpixels/s\n", what, samples / seconds / 1e6, pixels / seconds / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    std::string folder = bench::screenWorldStart("imageMark");
    if (folder.empty())
        return 1;
    std::vector<std::uint8_t> tile;
    ScreenSet* set = bench::bilevelScreenStart(tile);
    if (!set)
        return 1;
    WordBand band(1024, 1024, 1);
    const double pixels = 1024.0 * 1024.0;
    // In each case size times scale is 1024, so the image covers the band exactly and one pixel
    // count serves them all. A new case has to keep to that.
    struct {
        const char* what;
        std::int32_t size, bits;
        float scale;
        bool interpolate;
        ImageRenderer direct; // null: through ImageMark
    } cases[] = {
        {"4-bit unpack, 1:1", 1024, 4, 1, false, nullptr},
        {"8-bit smoothed, 4x", 256, 8, 4, true, nullptr},
        {"id 1, 8-bit 1:1", 1024, 8, 1, false, nullptr},
        {"id 1, 8-bit 4x", 256, 8, 4, false, nullptr},
        {"id 2, 4-bit 1:1", 1024, 4, 1, false, imageRenderGrayNToBilevel},
        {"id 2, 4-bit 4x", 256, 4, 4, false, imageRenderGrayNToBilevel},
        {"id 2, 12-bit 1:1", 1024, 12, 1, false, imageRenderGrayNToBilevel},
    };
    std::uint32_t id = 1;
    for (auto& c : cases) {
        // Built outside the timed call, so filling the data is not counted; the rising id keeps
        // any two cases from sharing one.
        Image im(c.size, c.size, c.bits, c.scale, c.interpolate, &band, set, id++);
        double t = bench::secondsPer(seconds, [&] {
            if (c.direct)
                c.direct(1, &im.trap, nullptr, &im.ctx);
            else
                ImageMark(1, &im.trap, nullptr, &im.ctx);
        });
        report(c.what, t, double(c.size) * c.size, pixels);
    }
    // Released only after the loop, since the context of each image points at this set.
    screenSetRelease(set);
    std::filesystem::remove_all(folder);
    return 0;
}
