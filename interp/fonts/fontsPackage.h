// The fonts package's start, and the sizes of the font caches.
#pragma once

#include <cstdint>

// The ratios the sizes follow ("internal" parameters).
struct FontCacheFigures {
    std::uint32_t avgFontItem;
    std::uint32_t glyphsReleasable; // percent
    std::uint32_t glyphsPerRFE;     // hundredths
    std::uint32_t rfesPerMFEs;
    std::uint32_t mfesPerSFEs;
    std::uint32_t mfesPerEncs;
};

struct FontCacheSizes {
    std::uint32_t glyphs;
    std::uint32_t readyFonts;
    std::uint32_t makeFonts;
    std::uint32_t selectFonts;
    std::uint32_t encodings;
};

FontCacheSizes fontCacheSizesFor(std::uint32_t maxFontCache, std::uint32_t nameTableBytes,
                                 const FontCacheFigures& figures);
// Creates or resizes the glyph-name table and the font caches (as a write
// of MaxFontCache does, without the mark cache's share).
void fontCachesSize(std::uint32_t maxFontCache);
void fontsPackageStart(int stage);
