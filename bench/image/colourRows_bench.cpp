// Row colour converters: pixels a second converted in the sample prepass,
// RGB to CMYK (plain, with transfer and undercolour tables, in place) and
// RGB to gray, over a buffer of a million interleaved pixels.
//   bench_colourRows [seconds per measure]
#include <cstdio>
#include <vector>

#include "bench/image/sampleRows.h"
#include "bench/support/benchTiming.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/image/colour/rowConverters.h"

namespace {

constexpr std::int32_t kWidth = 1000, kRows = 1000;

double measure(double seconds, ColourConverter convert, bool inPlace, bool transfer)
{
    std::vector<std::uint8_t> in(std::size_t(kWidth) * kRows * 4), out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::uint8_t(i * 131 + (i >> 9));
    static std::uint8_t half[256];
    static std::int16_t ucr[256];
    static std::uint8_t bg[256];
    for (int j = 0; j < 256; ++j)
        half[j] = std::uint8_t(j / 2), ucr[j] = std::int16_t(j / 2), bg[j] = std::uint8_t(255 - j);
    ImageTransfer t{half, {half, half, half}};
    SampledTransfer st{};
    st.ucr = ucr;
    st.bg = bg;
    std::vector<std::uint8_t> copy = in;
    double per = bench::secondsPer(seconds, [&] {
        if (inPlace)
            in = copy; // counted: a fresh input each time
        ImageSampleRecord src = bench::interleavedRows(in.data(), 3, kWidth, kRows, kSpaceRgb);
        ImageOpRecord op{};
        op.source = &src;
        if (transfer) {
            op.transfer = &t;
            op.transferRecord = &st;
        }
        ImageFetchState state{};
        state.op = &op;
        state.out[0] = inPlace ? in.data() : out.data();
        state.bufferBytes = std::int64_t(in.size());
        state.flags = transfer ? kFetchTransfer : 0;
        convert(&state);
    });
    return double(kWidth) * kRows / per;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    std::printf("%-44s %12.1f Mpixels/s\n", "RGB to CMYK rows",
                measure(seconds, convertRgbToCmyk, false, false) / 1e6);
    std::printf("%-44s %12.1f Mpixels/s\n", "RGB to CMYK rows, transfer, UCR, BG",
                measure(seconds, convertRgbToCmyk, false, true) / 1e6);
    std::printf("%-44s %12.1f Mpixels/s\n", "RGB to CMYK rows in place (with a copy)",
                measure(seconds, convertRgbToCmyk, true, false) / 1e6);
    std::printf("%-44s %12.1f Mpixels/s\n", "RGB to gray rows", measure(seconds, convertRgbToGray, false, false) / 1e6);
    return 0;
}
