// Samples per second through the prepass steps: unpacking rows of 1, 2, 4
// and 12-bit samples to bytes and enlarging 8-bit pieces.
//   bench_imagePrepass [seconds per measure]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/benchTiming.h"
#include "interp/image/sampleSmooth.h"
#include "interp/image/sampleUnpack.h"

namespace {

// Generates sample bytes, runs one prepass step over them repeatedly and prints millions of
// samples a second. unpackMeasure builds the table for a depth before timing and then unpacks a
// whole plane per run; smoothMeasure enlarges a small image by a whole factor. Both hand their
// time per run to report with the number of samples one run produces.
constexpr std::uint32_t kWidth = 2048;
constexpr std::uint32_t kRows = 256;

void report(const char* what, double seconds, double samples)
{
    std::printf("%-40s %12.1f Msamples/s\n", what, samples / seconds / 1e6);
}

void unpackMeasure(double seconds, std::int32_t depth, bool inPlace)
{
    // Packed rows end on a whole byte: 2048 samples take 256 bytes at 1 bit and 3072 at 12 bits.
    std::uint32_t rowBytes = (kWidth * std::uint32_t(depth) + 7) / 8;
    std::vector<std::uint8_t> table(unpackTableBytes(depth));
    imageUnpackTablesBuild(depth, nullptr, nullptr, false, table.data());
    std::vector<std::uint8_t> source(std::size_t(rowBytes) * kRows);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = std::uint8_t(i * 37 + 11);
    // Unpacking in place needs room for the larger of the two forms: at 4 bits the output is twice
    // the source, while at 12 bits the source is larger.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(source.size(), std::size_t(kWidth) * kRows));
    std::vector<std::uint8_t> out(std::size_t(kWidth) * kRows);
    double t = bench::secondsPer(seconds, [&] {
        // An in-place run overwrites its input, so the packed bytes are restored each time. The
        // copy is inside the timed body for both modes.
        std::memcpy(buffer.data(), source.data(), source.size());
        UnpackPlane plane{buffer.data(), inPlace ? buffer.data() : out.data(), rowBytes, kWidth, kRows};
        unpackPlane(depth, table.data(), plane, false);
    });
    char what[64];
    std::snprintf(what, sizeof what, "unpack %d-bit%s", depth, inPlace ? " in place" : "");
    report(what, t, double(kWidth) * kRows);
}

void smoothMeasure(double seconds, std::uint32_t spp, std::uint32_t factor)
{
    std::uint32_t w = kWidth / 8, h = kRows / 4;
    std::vector<std::uint8_t> in(std::size_t(w) * h * spp);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::uint8_t(i * 13);
    std::vector<std::uint8_t> out(in.size() * factor * factor);
    double t = bench::secondsPer(seconds, [&] {
        // Both pointers are to the last byte of their buffers, not the first.
        smoothRows(spp, &in.back(), &out.back(), w, h, w * factor, h * factor);
    });
    char what[64];
    std::snprintf(what, sizeof what, "smooth %u-byte pixels %ux", spp, factor);
    // Counts output bytes, so a 3-byte pixel counts as three samples.
    report(what, t, double(out.size()));
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    for (std::int32_t depth : {1, 2, 4, 12})
        unpackMeasure(seconds, depth, false);
    unpackMeasure(seconds, 4, true);
    for (std::uint32_t spp : {1u, 3u})
        for (std::uint32_t factor : {2u, 4u})
            smoothMeasure(seconds, spp, factor);
    return 0;
}
