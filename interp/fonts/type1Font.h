// Type 1 fonts on the Type 1 engine: the font instance digested once per
// font and Private dictionary (the engine's values, the decrypted Subrs,
// OtherSubrs, the accent encoding, lenIV, the weights), the FontType
// handlers of the charstring font types with their definefont checks, the
// family's client procedures (OtherSubrs run by PostScript, seac's accent
// charstrings) and the per-glyph state that carries a glyph request.
//
// Font data is outside input: every count, offset and length is checked
// before it is used, and a bad one is invalidfont.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/fonts/glyphRender.h"
#include "interp/scalers/t1Request.h"

struct FontDesc;
struct FontInst;
struct FontTypeHandler;

constexpr std::int32_t kType1ScratchDefault = 512;
constexpr std::uint32_t kType1ScratchMax = 65535;
constexpr int kType1WeightsMax = 16;
constexpr std::int32_t kType1SubrsMax = 65535;

struct Type1FontInstance {
    Type1EngineData engine; // first: the engine's font data is the instance
    std::int32_t fontType;
    // The Subrs: one heap block of the offset table (count + 1 words)
    // followed by the decrypted subroutines.
    void* subrBlock;
    const std::uint8_t* subrData;
    std::uint32_t subrDataLength;
    const std::uint32_t* subrOffsets;
    std::uint16_t subrCount;
    PSObject otherSubrs;     // null when the font has none
    PSObject accentEncoding; // seac's codes to glyph names
    PSObject font;
    PSObject privateDict;
    std::int16_t lenIV;
    bool decryptToEnd;
    Fixed weights[kType1WeightsMax];
    std::uint16_t weightCount;
    std::uint32_t weightChanges;
    std::uint32_t weightsSent;
};

struct ScratchBuffer {
    std::uint8_t* data;
    std::uint32_t size;
    std::uint8_t* defaultBlock;
};

// One glyph being built; the common glyph state first.
struct Type1GlyphState {
    GlyphState head;
    PSObject privateDict;
    CharStringDescriptor request;
    ScratchBuffer scratch[3];
    const std::uint8_t* charstring; // encrypted unless lenIV is negative
    std::uint32_t charstringLength;
    std::int32_t accentCodes[2];
    const std::uint8_t* accents[2];
    std::uint32_t accentLengths[2];
};

// The published charstring cipher: answers length - lenIV plain bytes at
// destination (nothing is decrypted for a negative lenIV); invalidfont
// when lenIV is not below the length.
std::uint32_t charstringDecrypt(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
                                std::int32_t lenIV);

struct FontDataRef;

// Bytes [offset, offset + length) of a font's glyph data: held in VM as a
// string, or an array of strings that are consecutive pieces of one
// sequence (a range across pieces is copied into a block of its own); or
// left in the font file, the source then the byte count and the font's
// record telling where the data lies.  invalidfont outside the data.
// Give the reference back with fontDataRelease.
FontDataRef* glyphDataRange(const PSObject& font, const PSObject& source, std::uint32_t offset, std::uint32_t length);
struct ShowGlyph;
// The glyph of a show built from its charstring (the reference, given back
// in every case) with the font's instance for the FD index and the Private
// dictionary; the show gets the mark it made and the glyph's metrics in
// both writing modes.
void type1GlyphShow(ShowGlyph* glyph, const PSObject& priv, std::uint32_t fdIndex, FontDataRef* data);
// The show glyph procedures of the packed font types (5, 6) and of
// CIDFontType 0 (FontType 9, the glyph code a CID).
void packedType1GlyphPrepare(void* glyph);
void cidType0GlyphPrepare(void* glyph);
// @charstringrun (font, code, charstring[, Private]): inside the glyph
// procedure of a FontType 4 glyph, builds the charstring as the glyph of
// that code (the font's Private unless one is given); undefined elsewhere.
void charStringRunOp();
// The charstring a CharStrings value names: a string in VM, or an integer
// naming an entry of the font's FontFileRecord (read from its file);
// invalidfont for any other value.  Give the reference back with
// fontDataRelease.
FontDataRef* type1CharStringData(const PSObject& font, const PSObject& value);
// The charstring of a CID of a CIDFontType 0 font (GlyphDirectory, or the
// CID map in GlyphData) with its FD index: false when the CID has no
// glyph (past CIDCount, absent, empty).  Counts, offsets and lengths are
// checked in 64 bits; invalidfont for a map or directory that does not
// hold what the font says.
bool cidType0CharString(const PSObject& font, std::uint32_t cid, std::uint32_t* fdIndex, FontDataRef** out);

// Packed charstrings (FontTypes 5 and 6): CharStrings maps a name to an
// index into the offset table CharOffsets (2-byte big-endian entries for
// FontType 5, 3-byte for 6) into the data string CharData; FontType 6 data
// may continue in CharData2.  An entry of 0 is a missing glyph.
enum class PackedFind { Missing, Procedure, Found };
struct PackedCharString {
    const std::uint8_t* data;
    std::uint32_t length;
    PSObject procedure;
};
// Every offset and length checked in 64 bits; invalidfont when the table
// or data do not hold what an entry says.
PackedFind packedType1CharString(const PSObject& font, const PSObject& name, std::int32_t fontType,
                                 PackedCharString* out);
// Whether every entry of the offset table is greater than the one before
// it (the first greater than 0).
bool packedOffsetsIncreasing(const PSObject& font, std::int32_t fontType);

// FontTypes 1, 5, 6 and 9 on the engine, with the family's client
// procedures and scratch blocks.
void type1FontTypesRegisterEngine(ScalerInterface* engine);

// The handler words (for FontType 4, which copies FontType 1's).
std::uint32_t type1InstanceCreate(FontTypeHandler* handler, const PSObject& font, std::uint32_t uniqueId,
                                  std::uint32_t index, FontDesc* desc);
void type1InstanceRelease(FontTypeHandler* handler, FontDesc* desc);
void type1FontCheck(FontTypeHandler* handler, const PSObject& font);

// Builds one glyph from its charstring (as the font holds it) with the
// font instance inst (one use held, given back in every case) and the
// Private dictionary; out receives the finished glyph state (road, metrics,
// bounding box, pending mark).  The glyph of a show, when given, names the
// glyph to the font's Metrics, Metrics2 and CDevProc (its key).
void type1GlyphStateStart(FontTypeHandler* handler, FontInst* inst, const PSObject& privateDict,
                          const std::uint8_t* charstring, std::uint32_t length, GlyphState* out,
                          const ShowGlyph* glyph = nullptr);

// @setweightvector (font dictionary, weight array): the font's WeightVector
// becomes the array; the font's Type 1 instance, when one is made, sends
// the new weights to the engine with its next glyph.
void setWeightVectorOp();

// The family's client procedures (words 0 and 6).
int type1RunOtherSubr(std::int32_t countPlusOne, Fixed* values, void* clientData);
void* type1AccentFetch(int kind, void* request, void* clientData);
