// Raster bytes per second of the page codec on Letter colour pages at
// 600 dpi (5100 by 6600 pixels of 4 bytes) of text and of images: the
// encoder (lossless), the expander and the copier's ink limit on both, and
// the encoder on the page of images squeezed into 85% of its lossless size
// beyond the reserve, so that the lossy stage re-codes it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/support/benchTiming.h"
#include "output/codec/codecParse.h"
#include "output/codec/pageCodec.h"
#include "output/inkLimit.h"
#include "support/pnmPages.h"

namespace {

constexpr std::uint32_t kWidth = 5100, kHeight = 6600, kBand = 128;

// Runs body until the time is up; answers the runs per second.
template <typename Body>
double rate(double seconds, Body body)
{
    return 1.0 / bench::secondsPer(seconds, body);
}

// Compresses the page band by band into buffer; the used bytes, or 0.
std::uint32_t compress(const RasterPage& page, std::vector<std::uint8_t>& buffer, int* level)
{
    CodecPageParams p;
    p.pixelsPerLine = page.width;
    p.lines = page.height;
    p.buffer = buffer.data();
    p.sizeWords = p.maxSizeWords = std::uint32_t(buffer.size() / 4);
    int h = 0;
    if (acs_CompPageInit(&p, &h) != kAcsOk)
        return 0;
    int status = kAcsOk;
    for (std::uint32_t y = 0; y < page.height && status == kAcsOk; y += kBand)
        status = acs_CompPageBand(h, page.bytes.data() + page.stride() * y, std::min(kBand, page.height - y));
    CodecPageResult r;
    if (status == kAcsOk)
        status = acs_CompPageDone(h, &r);
    acs_CompPageDelete(h);
    if (level)
        *level = r.highestLevel;
    return status == kAcsOk ? r.usedWords * 4 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0)
        seconds = 2.0;
    struct Input {
        const char* name;
        PageKind kind;
    } inputs[] = {{"text", PageKind::Text}, {"images", PageKind::Photo}};
    for (const Input& in : inputs) {
        RasterPage page = pnmPage(in.kind, kWidth, kHeight, false);
        if (page.width != kWidth || page.height != kHeight) {
            std::fprintf(stderr, "netpbm could not make the %s page\n", in.name);
            return 1;
        }
        double raw = double(page.bytes.size());
        std::vector<std::uint8_t> buffer(page.bytes.size() + (1 << 20));
        std::uint32_t used = compress(page, buffer, nullptr);
        if (used == 0) {
            std::fprintf(stderr, "the %s page did not compress\n", in.name);
            return 1;
        }
        std::printf("Letter colour page of %s: %.0f raster bytes, %u compressed\n", in.name, raw, used);
        double enc = rate(seconds, [&] { compress(page, buffer, nullptr); });
        std::printf("  encoder:  %.1f MB/s raster\n", enc * raw / 1e6);

        std::vector<std::uint8_t> stream(buffer.begin(), buffer.begin() + used);
        std::vector<std::uint8_t> out(page.bytes.size());
        double dec = rate(seconds, [&] { expandPage(stream.data(), used, kWidth, kHeight, kColourModelColour, out.data()); });
        std::printf("  expander: %.1f MB/s raster\n", dec * raw / 1e6);

        // The copier's ink limit on every pixel, as pstool puts it on the
        // copier's page (on a copy: the page stays as drawn).
        std::vector<std::uint8_t> limited(page.bytes.size());
        double ink = rate(seconds, [&] {
            limited = page.bytes;
            tonerReducePixels(limited.data(), limited.size() / 4);
        });
        std::printf("  ink limit: %.1f MB/s raster\n", ink * raw / 1e6);

        if (in.kind != PageKind::Photo)
            continue; // text leaves the lossy stage nothing to merge or average
        std::vector<std::uint8_t> tight(kFitReserve + used / 100 * 85);
        int level = -1;
        std::uint32_t lossyUsed = compress(page, tight, &level);
        if (lossyUsed == 0) {
            std::printf("  lossy:    the page does not fit into %zu bytes\n", tight.size());
            continue;
        }
        double lossy = rate(seconds, [&] { compress(page, tight, nullptr); });
        std::printf("  lossy:    %.1f MB/s raster (level %d, %u bytes)\n", lossy * raw / 1e6, level, lossyUsed);
    }
    return 0;
}
