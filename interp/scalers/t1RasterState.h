// The Type 1 rasteriser's state, shared by its passes (edges and runs in
// t1Raster.cpp, dropout control and corner repair in t1Dropout.cpp).  One
// glyph at a time: the rasteriser is not re-entrant.
#pragma once

#include <cstdint>

#include "interp/scalers/t1Raster.h"

namespace t1raster {

constexpr int kPointBuffer = 70;
constexpr Fixed kHalf = 0x8000;

enum class Vertical { None, Down, Up, Flat };
enum class Horizontal { None, Decreasing, Increasing, Vertical };

// A list of vertex nodes chained through their link word; -1 ends it.
struct ExtremumList {
    std::int32_t head = -1;
    std::int32_t tail = -1;
};

struct RasterState {
    T1WorkBuffer work{nullptr, 0};
    T1Node* nodes = nullptr;
    std::int32_t limit = 0;   // nodes the store holds
    std::int32_t next = 0;    // the next free node
    std::int32_t leading = 0; // the open contour's leading separator

    T1Point points[kPointBuffer + 1];
    int count = 0;
    bool newContour = true;
    bool firstContour = true;

    T1Point start{}, previous{};
    Vertical vertical = Vertical::None;
    Horizontal horizontal = Horizontal::None;
    std::int32_t lastCrossing = -1; // of the contour
    std::int32_t firstCrossing = -1;
    bool crossed = false;
    // The extreme vertices: of the open contour, then of the glyph.
    ExtremumList contourMin, contourMax, glyphMin, glyphMax;

    Fixed xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    const T1Band* band = nullptr;
    Fixed flatness = 0x9000;
    T1RasterModes modes{};
    int side = 0; // of the previous point against the band: 0 inside, 1 above, 2 below

    // Row lists, made when the glyph ends: heads[i] is the first crossing
    // (node index, -1 none) of row base + i.
    std::int32_t* heads = nullptr;
    std::int32_t base = 0;
    std::int32_t rows = 0;
    std::int32_t firstRow = 0, lastRow = 0; // the non-empty rows
};

extern RasterState st;

inline std::int32_t rowOf(Fixed y) { return y >> 16; }

// A 64-bit sum or difference of 16.16 values, saturated to 32 bits.
inline Fixed saturate(std::int64_t v)
{
    return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : Fixed(v);
}

// A new node at the top of the store; a full store throws T1NodeStoreFull.
std::int32_t allocate(std::uint16_t flags, Fixed x, Fixed y);

// The head of row r's list, or null outside the row lists.
inline std::int32_t* rowHead(std::int32_t r)
{
    std::int64_t i = std::int64_t(r) - st.base;
    return i >= 0 && i < st.rows ? &st.heads[i] : nullptr;
}

} // namespace t1raster

// The passes between forming the runs and writing them: dropout control
// gives thin features their pixels; corner repair (small sizes only) mends
// pixels that touch only at a corner.
void type1DropoutControl();
void type1CornerRepair();
