// The texts of the fonts package's 129 font names, as the image holds them
// in internal array 3.
#pragma once

#include <cstdint>

#include "interp/fonts/fontNames.h"

extern const char* const FontNameTexts[kFontNameCount];
// The texts ascend by their bytes, a leading punctuation character not
// counted.  Three entries the font file scanner names by their published
// texts ("[", "]", "userdict") stand where that scanner needs them and
// are left out of the check.  Answers the first index out of order, or -1.
int fontNameOrderCheck(const char* const* texts, std::uint32_t count);
// The standard glyph names, in the order of their standard indices.
constexpr std::uint32_t kStandardGlyphCount = 229;
extern const char* const StandardGlyphNames[kStandardGlyphCount];
// StandardEncoding: the standard glyph index of each code, -1 for none.
extern const std::int16_t StandardEncodingGlyphs[256];
// ISOLatin1Encoding: the glyph name of each code.
constexpr std::uint32_t kISOLatin1UpperCount = 0x70; // 0x90 to 0xFF, given by name
extern const char* const ISOLatin1UpperNames[kISOLatin1UpperCount];
const char* isoLatin1Name(std::uint32_t code);
