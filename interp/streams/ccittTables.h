// The code words of Group 3 and Group 4 fax coding, entered once for both
// fax filters: the white and black terminating codes (runs 0 to 63), their
// make-up codes (64 to 1728), the extended make-up codes shared by both
// colours (1792 to 2560), the two-dimensional mode codes, EOL and the
// extension codes that enter uncompressed mode.  The encoder writes the
// words as they stand; the decoder looks them up in tables built from the
// same lists when the program is compiled.
#pragma once

#include <array>
#include <cstdint>

// A code word, right-aligned in `bits`, with its length in bits.
struct CcittCode {
    std::uint16_t bits;
    std::uint8_t length;
};

enum CcittColour : int { kCcittWhite = 0, kCcittBlack = 1 };

// The terminating code of a run of 0..63 of the colour.
const CcittCode& ccittTerminatingCode(int colour, int run);
// The make-up code of a run of 64..2560 that is a multiple of 64.
const CcittCode& ccittMakeUpCode(int colour, int run);

constexpr CcittCode kCcittEol = {0x001, 12};
// Two-dimensional mode codes.
constexpr CcittCode kCcittPass = {0x1, 4};
constexpr CcittCode kCcittHorizontal = {0x1, 3};
// Vertical codes by a1 - b1 + 3 (VL3 .. V0 .. VR3).
extern const CcittCode ccittVerticalCodes[7];

// ---- Decoding ------------------------------------------------------------------------------
//
// A run code is found by the next 8 bits of the data, then, for the longer
// codes, by 5 more; a mode code by the next 7 bits (a first look) and, for
// the extension codes, 3 more.

enum CcittKind : std::uint8_t {
    kCcittKindTerminating, // value: the run (0..63)
    kCcittKindMakeUp,      // value: the run (64..2560)
    kCcittKindEol,         // eleven 0-bits: an EOL, whatever fill came before it (length 0)
    kCcittKindUncompressed,// the extension code that enters uncompressed mode
    kCcittKindUnusable,    // an extension code this system does not take
    kCcittKindInvalid,     // no code of the set begins this way
    kCcittKindLonger,      // value: the block of 32 entries for the next 5 bits
    kCcittKindMode,        // value: a CcittMode
};

enum CcittMode : std::uint8_t {
    // 0..6: vertical, a1 - b1 + 3
    kCcittModePass = 7,
    kCcittModeHorizontal = 8,
};

struct CcittDecodeEntry {
    std::uint16_t value;
    std::uint8_t length; // bits the code takes (within the look-up that found it)
    std::uint8_t kind;
};

struct CcittRunTable {
    CcittDecodeEntry first[256];   // by the next 8 bits
    CcittDecodeEntry second[32][32]; // by the 5 bits after those (length: of the whole code)
};

// Per colour.
extern const CcittRunTable ccittRunTables[2];
// By the next 7 bits; the extension codes (0000001xxx) by 3 more bits in
// ccittModeExtension.
extern const std::array<CcittDecodeEntry, 128> ccittModeTable;
extern const CcittDecodeEntry ccittModeExtension[8];
