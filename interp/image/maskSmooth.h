// Mask smoothing: a 1-bit mask enlarged 4 times each way, each kept pixel
// becoming a 4 by 4 cell of output bits chosen from its 5 by 5
// neighbourhood, so that diagonal edges come out smooth rather than as
// stairs of whole cells.
#pragma once

#include <cstdint>

// The 16-bit cell of a neighbourhood word N: the pixel dx columns right of
// the centre and dy rows below it (dx, dy from -2 to 2) is bit
// 5 (2 - dx) + (2 - dy) of N, a 1 bit being ink.  Bits 15-12 of the cell
// are its top output row, the high bit of each group the leftmost pixel.
std::uint16_t maskCellPattern(std::uint32_t neighbourhood);

// Enlarges `rows` rows of `width` bits (`inRowBytes` apart) to 4 output
// rows each (`outRowBytes` apart; the caller clears them).  With
// `rowsPrecede` the first two rows and with `moreRows` the last two are
// context only.  Ink is bit value 1 with polarity 0, 0 with polarity 1.
// Without smoothing, or for a mask narrower or shorter than 5, each bit is
// replicated.  Row byte counts too small for the width raise rangecheck.
void maskSmoothQuad(const std::uint8_t* input, std::uint8_t* output, std::uint32_t inRowBytes,
                    std::uint32_t outRowBytes, std::uint32_t width, std::uint32_t rows, bool rowsPrecede,
                    bool moreRows, int polarity, bool smoothing);
