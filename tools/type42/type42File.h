// Wraps a TrueType font file as a Type 42 font program: the font's bytes
// become the sfnts strings (cut at table and glyph starts, each at most
// 65534 bytes), CharStrings maps the glyph names of its `post` table to
// glyph indices, Encoding is StandardEncoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The Type 42 program of the font bytes under `fontName`; empty, with the
// reason in `error`, when the bytes are not a TrueType font it can read.
std::string type42FromTrueType(const std::vector<std::uint8_t>& font, const std::string& fontName,
                               std::string* error);

// The glyph names of the font's `post` table (format 2.0 names, format
// 1.0 the standard Macintosh order); glyphs without a name are "gN".
std::vector<std::string> trueTypeGlyphNames(const std::vector<std::uint8_t>& font, std::string* error);
