// CIE colour rendering: the time a rendering dictionary's tables take to
// build (the grid sampled through PostScript procedures), and samples a
// second (one sample: a colour of three bytes) through the grid's integer
// interpolation in the CIE row converters, over a million interleaved
// samples.
//   bench_colourGrid [seconds per measure]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/image/sampleRows.h"
#include "bench/support/benchWorld.h"
#include "interp/colour/colour.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/colour/rowConverters.h"

namespace {

constexpr std::int32_t kWidth = 1000, kRows = 1000;

ColourSpaceDescriptor* space() { return &colourSpaceAt(colourRecordAt(gstate->colour)->space)->d; }
ColourRenderingBody* rendering() { return &colourRenderingAt(gstate->colourRendering)->body; }

// An sRGB-like space rendered for a wider-gamut device: gamma procedures
// and matrices that do not cancel, so a full grid is built.
const char* kSetup =
    "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] "
    "/MatrixABC [2.0414 -0.9693 0.0134 -0.5649 1.8760 -0.1184 -0.3447 0.0416 1.0154] "
    "/EncodeABC [{1 2.2 div exp} dup dup] /RangeLMN [0 0.9505 0 1 0 1.089] "
    "/TransformPQR [{4 {exch pop} repeat} dup dup] >> setcolorrendering "
    "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /DecodeABC [{2.2 exp} dup dup] "
    "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
    "/RangeLMN [0 0.9505 0 1 0 1.089] >>] setcolorspace";

double buildSeconds(double seconds, std::int32_t destination)
{
    double per = bench::secondsPer(seconds, [&] {
        colourTablesRelease(colourRenderingStateOf(rendering()));
        colourTablesBuild(space(), rendering(), nullptr, nullptr, destination);
    });
    if (colourRenderingStateOf(rendering())->kind != kRenderGrid)
        std::fprintf(stderr, "no grid was built\n");
    return per;
}

double samplesPerSecond(double seconds, ColourConverter convert)
{
    std::vector<std::uint8_t> in(std::size_t(kWidth) * kRows * 3), out(std::size_t(kWidth) * kRows * 4);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::uint8_t(i * 131 + (i >> 9));
    double per = bench::secondsPer(seconds, [&] {
        ImageSampleRecord src = bench::interleavedRows(in.data(), 3, kWidth, kRows, kSpaceCieAbc);
        src.colourSpace = space();
        ImageOpRecord op{};
        op.source = &src;
        op.rendering = rendering();
        ImageFetchState state{};
        state.op = &op;
        state.out[0] = out.data();
        state.bufferBytes = std::int64_t(out.size());
        convert(&state);
    });
    return double(kWidth) * kRows / per;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::runPS(kSetup);
    std::printf("%-44s %12.2f ms\n", "rendering tables build, RGB grid", buildSeconds(seconds, kDestRgb) * 1e3);
    std::printf("%-44s %12.2f ms\n", "rendering tables build, CMYK grid", buildSeconds(seconds, kDestCmyk) * 1e3);
    std::printf("%-44s %12.1f Msamples/s\n", "CIE to RGB rows through the grid",
                samplesPerSecond(seconds, convertCieAbcToRgb) / 1e6);
    std::printf("%-44s %12.1f Msamples/s\n", "CIE to CMYK rows through the grid",
                samplesPerSecond(seconds, convertCieAbcToCmyk) / 1e6);
    return 0;
}
