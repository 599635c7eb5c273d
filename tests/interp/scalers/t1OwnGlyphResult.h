// What the Type 1 charstring interpreter and rasteriser make of a glyph on
// their own: its bitmap and its outline as the engine hands outlines over
// (a move only when something is drawn from it), points in 16.16 as
// "m x,y", "l x,y", "c x1,y1 x2,y2 x3,y3" and "h".  Plain types only, so
// that files which cannot include the scaler's headers can hold one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OwnGlyph {
    std::vector<std::uint8_t> bits;
    std::int32_t rows = 0, width = 0, originX = 0, originY = 0;
    std::uint32_t bytesPerRow = 0;
    std::vector<std::string> calls;
};
