// The hint tables of a scaler instance, made once from the font's Private
// values for the instance's matrix (the current transform set): the two
// snap tables of standard stem widths with their device widths, the blue
// zones with their device positions, and the dominant stem widths.
#pragma once

#include <cstdint>

#include "interp/scalers/t1Hints.h"

constexpr int kFontZonesMax = 12;

// What the font's Private dictionary gives (one master).
struct T1FontHintValues {
    int stemSnapHCount = 0;
    Fixed stemSnapH[kSnapEntries] = {}; // ascending
    Fixed stdHW = 0;                    // 0: none
    int stemSnapVCount = 0;
    Fixed stemSnapV[kSnapEntries] = {};
    Fixed stdVW = 0;
    int blueCount = 0;
    Fixed blues[kFontZonesMax][2] = {}; // {top, bottom}
    std::uint32_t blueBottomMask = 0;
    int familyCount = 0;
    Fixed family[kFontZonesMax][2] = {};
    std::uint32_t familyBottomMask = 0;
    Fixed blueScale = 0;
    Fixed blueFuzz = 0;
    Fixed blueShift = 0;
};

struct T1DominantStems {
    Fixed horizontal = 0;        // dH: the horizontal table's dominant device width
    Fixed vertical = 0;          // dV
    Fixed roundedReference = 0;  // whole pixels
    Fixed mean = 0;              // the mean dominant stem width
    Fixed larger = 0;
};

// One axis's snap table from the font's widths (ascending) and its dominant
// width; the dominant device width.  horizontal: y widths of horizontal
// stems.
Fixed type1SnapTableBuild(const Fixed* widths, int count, Fixed dominant, bool horizontal, bool hinting,
                          T1SnapTable* out);

// Both tables, the dominant widths, and with hinting the blue zones (no
// zones without).
void type1HintParametersSetup(const T1FontHintValues& font, bool hinting, T1HintParameters* out,
                              T1DominantStems* dominant);
