// TrueType fonts on the TrueType engine: FontType 42 (TrueType data in the
// sfnts strings, or left in a font file with sfnts its byte count) and
// FontType 11 (CIDFontType 2, glyphs selected through CIDMap); their
// definefont checks, the per-font instance, the glyph state that carries a
// glyph request, and the engine's only way to the font bytes.
//
// Font data is outside input: every range is checked in 64 bits against
// the font's data before a byte is answered; data that cannot be had
// answers none and the engine fails the glyph (invalidfont).
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/fonts/glyphRender.h"
#include "interp/scalers/ttFront.h"

struct FontDataRef;

// One sfnts string: its length rounded down to even (an odd string's last
// byte is padding) and its bytes.
struct TrueTypeFontPiece {
    std::uint32_t length;
    const std::uint8_t* bytes;
};

struct TrueTypeFontInstance {
    std::uint64_t totalLength;
    std::uint32_t pieceCount; // 0: the data is in the font file
    PSObject fontFileRecord;
    PSObject glyphDirectory;  // or the null object
    PSObject charStrings;
    TrueTypeFontPiece pieces[1]; // pieceCount of them
};

constexpr int kTrueTypeDataRefs = 24;

// One glyph being built; the common glyph state first.
struct TrueTypeGlyphState {
    GlyphState head;
    TrueTypeGlyphRequest request;
    FontInst* link;                       // whose font data the reads use
    FontDataRef* refs[kTrueTypeDataRefs]; // copies and file reads of this glyph
    std::int32_t outstanding;             // reads not yet given back
};

// FontTypes 42 and 11 on the engine, with the family's client procedures.
void trueTypeFontTypesRegister(ScalerInterface* engine);
// The engine's font data procedure (kinds 3 and 4; the glyph state as
// client data): a pointer to the bytes asked for, or none.
void* trueTypeFontDataFetch(int kind, void* request, void* clientData);
