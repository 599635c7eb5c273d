// What the Type 1 charstring interpreter and rasteriser make of a glyph on
// their own, through a scaler instance's values but without the font
// machinery or the engine's front: the glyph's bitmap and its outline as
// the engine hands outlines over (a move only when something is drawn from
// it).  Kept in a file of its own: the scaler's transform names and the
// graphics matrix names cannot meet in one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/interp/scalers/t1OwnGlyphResult.h"

// A charstring (plain bytes) as a font's CharStrings hold it: encrypted
// with four leading bytes, as a hexadecimal string.
std::string charstringHex(const std::string& plain);

class OwnFont {
public:
    explicit OwnFont(const char* path);
    ~OwnFont();
    bool ok() const;
    // The glyph (a composite's parts by standard code), hinted, through
    // the engine instance (a Type1ScalerInstance).
    OwnGlyph run(void* engineInstance, const char* glyph) const;
    std::size_t subrCount() const;
    // PostScript that defines the font under its name with the glyphs
    // given (and .notdef): its Private values, Subrs and charstrings
    // encrypted again with lenIV 4, as a font file leaves them.
    std::string definition(const std::string& fontName, const std::vector<std::string>& glyphs) const;
    // A CIDFontType 0 font file of the glyphs given, CID 0 .notdef and
    // CIDs 1, 2 ... the glyphs in order: one FDArray entry with the same
    // Private values (lenIV -1, the Subrs through a subroutine map), the
    // glyph data after StartData as binary bytes, or as hexadecimal digits.
    std::string cidFontFile(const std::string& cidFontName, const std::vector<std::string>& glyphs,
                            bool hex = false) const;

    struct Data;

private:
    std::unique_ptr<Data> data_;
};
