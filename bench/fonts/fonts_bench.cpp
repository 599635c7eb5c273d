// Glyph cache hits and insertions under purge, per second.  The target is
// 20 million hits a second.
#include <cstdio>
#include <vector>

#include "bench/support/benchMemory.h"
#include "bench/support/benchTiming.h"
#include "interp/device/markCache.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/readyFont.h"

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::markingStart(std::int64_t(64) << 20))
        return 1;
    markCacheCreate(8 << 20, 20000);
    glyphCacheReset();
    if (glyphCacheCreate(1329, 10, 3) != 0) {
        std::fprintf(stderr, "no glyph cache\n");
        return 1;
    }
    // Four fonts of 96 glyphs each: what a page of text keeps hitting.
    std::vector<ReadyFontEntry> fonts(4);
    GlyphMetrics m{600 << 16, 0, 0, 0};
    for (ReadyFontEntry& f : fonts) {
        f.key.fid = 1;
        for (std::uint16_t code = 32; code < 128; ++code)
            glyphCacheInsert(&f, code, nullptr, &m, nullptr);
    }
    // A text-like order of lookups.
    std::vector<std::pair<ReadyFontEntry*, std::uint16_t>> text;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        text.push_back({&fonts[(seed >> 8) % 4], std::uint16_t(32 + (seed >> 16) % 96)});
    }
    long found = 0;
    double perPass = bench::secondsPer(seconds, [&] {
        for (auto& [font, code] : text)
            found += glyphCacheLookup(font, code) != nullptr;
    });
    std::printf("glyph cache hits: %.1f million per second (%ld found)\n", double(text.size()) / perPass / 1e6,
                found);

    // A full cache: every insertion of a new glyph purges room first.
    ReadyFontEntry other{};
    other.key.fid = 1;
    std::uint32_t code = 0;
    while (glyphCacheControl()->count < cacheHardLimit(glyphCacheControl()->capacity))
        glyphCacheInsert(&other, std::uint16_t(code++), nullptr, &m, nullptr);
    long inserted = 0;
    double perInsert = bench::secondsPer(seconds, [&] {
        for (int i = 0; i < 1000; ++i) {
            inserted += glyphCacheInsert(&other, std::uint16_t(code++), nullptr, &m, nullptr) != nullptr;
        }
    });
    std::printf("glyph cache inserts under purge: %.2f million per second (%ld inserted)\n",
                1000.0 / perInsert / 1e6, inserted);
    return 0;
}
