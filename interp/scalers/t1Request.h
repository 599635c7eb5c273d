// What the font machinery hands the Type 1 engine: the digested values of
// a font and its Private dictionary (the engine's font data), and the
// glyph request with the glyph's charstring and the font's Subrs.  Kept
// apart from the engine's own headers so the font machinery needs only
// these.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"

constexpr std::int32_t kType1EngineKind = 2;
constexpr int kType1StemSnapMax = 12;
constexpr int kType1ZonesMax = 12;
constexpr std::uint32_t kType1ForceBold = 1;

// What the font machinery digests of one font and Private dictionary for
// the engine (one master).
struct Type1EngineData {
    std::int32_t kind = kType1EngineKind;
    Frac matrix[4] = {};          // character space, 2.30
    Fixed translation[2] = {};
    std::int32_t uniqueId = 0;
    std::uint32_t blueBottomMask = 0;
    std::uint32_t familyBottomMask = 0;
    Fixed strokeWidth = 0;
    Fixed expansionFactor = 3932; // 0.06
    Fixed extraPrivate = 0;       // the random seed
    std::uint16_t subrCount = 0;
    std::uint16_t paintType = 0;
    std::uint16_t stemSnapHCount = 0, stemSnapVCount = 0;
    std::uint16_t blueCount = 0, familyCount = 0;
    std::uint16_t languageGroup = 0;
    std::uint16_t masterCount = 1;
    std::int16_t privateInts[2] = {0, 32}; // Subr number offset, transient array size
    Fixed fontBBox[4] = {};
    Fixed stdHW = 0, stdVW = 0;             // dominant horizontal and vertical stems
    Fixed privateNumbers[4] = {};
    Fixed stemSnapH[kType1StemSnapMax] = {};
    Fixed stemSnapV[kType1StemSnapMax] = {};
    Fixed blueScale = 2597;   // 0.039625
    Fixed blueFuzz = kFixedOne;
    Fixed blueShift = 7 * kFixedOne;
    Fixed blues[kType1ZonesMax][2] = {};  // {top, bottom}
    Fixed family[kType1ZonesMax][2] = {};
    std::uint32_t flags = 0;              // kType1ForceBold
};

// The glyph request.  Subroutine i is subrData[subrOffsets[i] ..
// subrOffsets[i + 1]); an empty range is a subroutine the font lacks.
// fetchGlyphData (kind 2, seac's components) reads requestedIndex and
// answers through answer and answerLength.
struct CharStringDescriptor {
    const std::uint8_t* charstring = nullptr;
    std::uint32_t length = 0;
    const std::uint8_t* subrData = nullptr;
    std::uint32_t subrDataLength = 0;
    const std::uint32_t* subrOffsets = nullptr; // subrCount + 1 entries
    std::int32_t subrCount = 0;
    std::int32_t requestedIndex = 0;
    const std::uint8_t* answer = nullptr;
    std::uint32_t answerLength = 0;
};

