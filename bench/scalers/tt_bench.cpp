// The TrueType scaler benchmark: glyphs of DejaVu Sans a second through
// the TrueType core's hinted outline call at a 100-pixel em (each glyph
// loaded from the font's bytes, scaled, fitted and mapped), cycling
// through every glyph of the font.  Target: 20,000 glyphs a second.
//   bench_truetype [seconds] [font file]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/interp/scalers/ttHarness.h"

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::string path = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    TtHarness h;
    if (h.open(ttReadFile(path)) != 0) {
        std::fprintf(stderr, "bench_truetype: %s does not open\n", path.c_str());
        return 1;
    }
    h.request.transform.pixelDiameter = 92682; // square pixels: no engine compensation
    if (h.scale(100 << 16) != 0) {
        std::fprintf(stderr, "bench_truetype: %s does not open\n", path.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long done = 0, failed = 0;
    std::uint16_t g = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 1000; ++i) {
            const std::uint32_t r = h.outline(g, true);
            if (r == std::uint32_t(kTtGlyphRange)) {
                g = 0;
                continue;
            }
            failed += r != 0;
            ++g;
            ++done;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("truetype hinted outlines, 100-pixel em: %.0f glyphs/s (%ld glyphs, %ld failed)\n", done / elapsed,
                done, failed);
    return 0;
}
