// The closed colour formulas that images (row by row) and single colours
// (fills, strokes, text) share, so an image and a fill of its colour give
// the same device bytes.
#pragma once

#include <cstdint>

// The gray weights of red, green and blue in 8.24 fixed point, summing to
// exactly 1 << 24 (0.3 and 0.59 converted as 2.30 fractions, blue the rest).
const std::uint32_t* grayWeightsInit();

inline std::int32_t colourByteClamp(std::int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Additive R, G, B bytes to additive C', M', Y', K' (255 = no ink):
// undercolour removal (ucr: 256 signed entries, or null for the full
// amount) and black generation (bg: 256 bytes stored as 255 minus the
// black, or null for the additive maximum).
inline void rgbToCmykAdditive(std::int32_t r, std::int32_t g, std::int32_t b, const std::int16_t* ucr,
                              const std::uint8_t* bg, std::int32_t out[4])
{
    std::int32_t n = r > g ? r : g;
    n = n > b ? n : b;
    std::int32_t k = 255 - n;
    std::int32_t u = ucr ? ucr[k] : k;
    out[0] = colourByteClamp(r + u);
    out[1] = colourByteClamp(g + u);
    out[2] = colourByteClamp(b + u);
    out[3] = bg ? bg[k] : n;
}
