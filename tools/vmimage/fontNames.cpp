// The texts of the fonts package's font names, the standard glyph names
// and StandardEncoding, as the interpreter's initial VM holds them.
#include "tools/vmimage/fontNames.h"

#include <cctype>
#include <cstring>

// The position of a text is its index in the internal names array, and code elsewhere picks
// entries by kFn constants, so inserting or moving a text shifts the ones after it.
// fontNameOrderCheck holds the list to byte order, capitals before small letters, with leading
// punctuation ignored: "$error" sits between "eq" and "exch", and "@cshowbuildchar" between
// "command" and "currentdict". The brackets and "userdict" stand outside that order.
const char* const FontNameTexts[kFontNameCount] = {
    /*   0 */ "Ascender", "BitmapWidths", "BlueFuzz", "BlueScale", "BlueShift",
    /*   5 */ "BlueValues", "BuildChar", "BuildGlyph", "BuiltinType1", "CDevProc",
    /*  10 */ "CIDCount", "CIDFontName", "CIDFontType", "CIDMap", "CIDMapOffset",
    /*  15 */ "CIDSystemInfo", "CMap", "CMapName", "CMapType", "CharStandardNames",
    /*  20 */ "CharStoreRecord", "CharStrings", "Data", "DecodeMap", "DesignVector",
    /*  25 */ "Encoding", "Erode", "EscChar", "ExactSize", "FAxes",
    /*  30 */ "FDArray", "FDBytes", "FDepVector", "FID", "FMapType",
    /*  35 */ "FamilyName", "FillRule", "Font", "FontBBox", "FontDirectory",
    /*  40 */ "FontInfo", "FontMatrix", "FontName", "FontType", "FormatVersion",
    /*  45 */ "FullName", "GDBytes", "GlyphData", "GlyphDirectory", "ImageMask",
    /*  50 */ "InBetweenSize", "LanguageGroup", "[", "Metrics", "Metrics2",
    /*  55 */ "Ordering", "OrigFont", "OtherSubrs", "PaintType", "PartSources",
    /*  60 */ "PostScript", "Preload", "Private", "]", "Registry",
    /*  65 */ "RndStemUp", "RunInt", "RunType", "ScaleMatrix", "SetupProc",
    /*  70 */ "ShiftIn", "ShiftOut", "Sizes", "StartData", "StdHW",
    /*  75 */ "StdVW", "StemSnapH", "StemSnapV", "StrokeWidth", "SubrCount",
    /*  80 */ "SubrMapOffset", "Subrs", "SubsArray", "SubsBase", "SubsVector",
    /*  85 */ "Supplement", "TransformedChar", "UniqueID", "WMode", "WeightVector",
    /*  90 */ "XUID", "array", "begin", "bind", "command",
    /*  95 */ "@cshowbuildchar", "currentdict", "currentfile", "cvx", "def",
    /* 100 */ "defaultmatrix", "definefont", "definefontresource", "designfontname", "dict",
    /* 105 */ "dup", "eexec", "end", "eq", "$error",
    /* 110 */ "exch", "exec", "fontsubstname", "hires", "index",
    /* 115 */ "known", "length", "mark", ".notdef", "password",
    /* 120 */ "pop", "put", "readonly", "readstring", "userdict",
    /* 125 */ "string", "systemdict", "undefinefont", "undefinefontresource",
};

// The position is the glyph number, used by StandardEncodingGlyphs and stored as the value in the
// standard glyph dictionary, so reordering the list changes both. Numbers 1 to 149 follow the
// order of the codes in StandardEncoding, from "space" to "germandbls"; those from 150 on,
// starting with "onesuperior", have no code there and are reached by name, or through
// isoLatin1Name's own table.
const char* const StandardGlyphNames[kStandardGlyphCount] = {
    /*   0 */ ".notdef", "space", "exclam", "quotedbl", "numbersign", "dollar",
    /*   6 */ "percent", "ampersand", "quoteright", "parenleft", "parenright", "asterisk",
    /*  12 */ "plus", "comma", "hyphen", "period", "slash", "zero",
    /*  18 */ "one", "two", "three", "four", "five", "six",
    /*  24 */ "seven", "eight", "nine", "colon", "semicolon", "less",
    /*  30 */ "equal", "greater", "question", "at", "A", "B",
    /*  36 */ "C", "D", "E", "F", "G", "H",
    /*  42 */ "I", "J", "K", "L", "M", "N",
    /*  48 */ "O", "P", "Q", "R", "S", "T",
    /*  54 */ "U", "V", "W", "X", "Y", "Z",
    /*  60 */ "bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "quoteleft",
    /*  66 */ "a", "b", "c", "d", "e", "f",
    /*  72 */ "g", "h", "i", "j", "k", "l",
    /*  78 */ "m", "n", "o", "p", "q", "r",
    /*  84 */ "s", "t", "u", "v", "w", "x",
    /*  90 */ "y", "z", "braceleft", "bar", "braceright", "asciitilde",
    /*  96 */ "exclamdown", "cent", "sterling", "fraction", "yen", "florin",
    /* 102 */ "section", "currency", "quotesingle", "quotedblleft", "guillemotleft", "guilsinglleft",
    /* 108 */ "guilsinglright", "fi", "fl", "endash", "dagger", "daggerdbl",
    /* 114 */ "periodcentered", "paragraph", "bullet", "quotesinglbase", "quotedblbase", "quotedblright",
    /* 120 */ "guillemotright", "ellipsis", "perthousand", "questiondown", "grave", "acute",
    /* 126 */ "circumflex", "tilde", "macron", "breve", "dotaccent", "dieresis",
    /* 132 */ "ring", "cedilla", "hungarumlaut", "ogonek", "caron", "emdash",
    /* 138 */ "AE", "ordfeminine", "Lslash", "Oslash", "OE", "ordmasculine",
    /* 144 */ "ae", "dotlessi", "lslash", "oslash", "oe", "germandbls",
    /* 150 */ "onesuperior", "logicalnot", "mu", "trademark", "Eth", "onehalf",
    /* 156 */ "plusminus", "Thorn", "onequarter", "divide", "brokenbar", "degree",
    /* 162 */ "thorn", "threequarters", "twosuperior", "registered", "minus", "eth",
    /* 168 */ "multiply", "threesuperior", "copyright", "Aacute", "Acircumflex", "Adieresis",
    /* 174 */ "Agrave", "Aring", "Atilde", "Ccedilla", "Eacute", "Ecircumflex",
    /* 180 */ "Edieresis", "Egrave", "Iacute", "Icircumflex", "Idieresis", "Igrave",
    /* 186 */ "Ntilde", "Oacute", "Ocircumflex", "Odieresis", "Ograve", "Otilde",
    /* 192 */ "Scaron", "Uacute", "Ucircumflex", "Udieresis", "Ugrave", "Yacute",
    /* 198 */ "Ydieresis", "Zcaron", "aacute", "acircumflex", "adieresis", "agrave",
    /* 204 */ "aring", "atilde", "ccedilla", "eacute", "ecircumflex", "edieresis",
    /* 210 */ "egrave", "iacute", "icircumflex", "idieresis", "igrave", "ntilde",
    /* 216 */ "oacute", "ocircumflex", "odieresis", "ograve", "otilde", "scaron",
    /* 222 */ "uacute", "ucircumflex", "udieresis", "ugrave", "yacute", "ydieresis",
    /* 228 */ "zcaron",
};

// Maps a character code to a position in StandardGlyphNames. -1 marks a code without a glyph,
// which is why the type is signed; users must test for it before indexing and put ".notdef" in its
// place. For codes 32 to 126 the number is the code less 31, so 65 gives 34, "A". Above that the
// numbers go on rising from 96 at code 161 to 149 at code 251, with gaps between.
const std::int16_t StandardEncodingGlyphs[256] = {
    /*   0 */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    /*  16 */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    /*  32 */ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
    /*  48 */ 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
    /*  64 */ 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    /*  80 */ 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
    /*  96 */ 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
    /* 112 */ 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, -1,
    /* 128 */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    /* 144 */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    /* 160 */ -1, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
    /* 176 */ -1, 111, 112, 113, 114, -1, 115, 116, 117, 118, 119, 120, 121, 122, -1, 123,
    /* 192 */ -1, 124, 125, 126, 127, 128, 129, 130, 131, -1, 132, 133, -1, 134, 135, 136,
    /* 208 */ 137, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    /* 224 */ -1, 138, -1, 139, -1, -1, -1, -1, 140, 141, 142, 143, -1, -1, -1, -1,
    /* 240 */ -1, 144, -1, -1, -1, 145, -1, -1, 146, 147, 148, 149, -1, -1, -1, -1,
};

// ISOLatin1Encoding from 0x90 on; below, StandardEncoding's names with
// minus at 0x2D (where StandardEncoding has hyphen, here at 0xAD) and
// nothing at 0x80 to 0x8F.
const char* const ISOLatin1UpperNames[kISOLatin1UpperCount] = {
    /* 0x90 */ "dotlessi", "grave", "acute", "circumflex", "tilde", "macron", "breve", "dotaccent",
    /* 0x98 */ "dieresis", ".notdef", "ring", "cedilla", ".notdef", "hungarumlaut", "ogonek", "caron",
    /* 0xA0 */ "space", "exclamdown", "cent", "sterling", "currency", "yen", "brokenbar", "section",
    /* 0xA8 */ "dieresis", "copyright", "ordfeminine", "guillemotleft", "logicalnot", "hyphen", "registered", "macron",
    /* 0xB0 */ "degree", "plusminus", "twosuperior", "threesuperior", "acute", "mu", "paragraph", "periodcentered",
    /* 0xB8 */ "cedilla", "onesuperior", "ordmasculine", "guillemotright", "onequarter", "onehalf", "threequarters",
    /* 0xBF */ "questiondown",
    /* 0xC0 */ "Agrave", "Aacute", "Acircumflex", "Atilde", "Adieresis", "Aring", "AE", "Ccedilla",
    /* 0xC8 */ "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave", "Iacute", "Icircumflex", "Idieresis",
    /* 0xD0 */ "Eth", "Ntilde", "Ograve", "Oacute", "Ocircumflex", "Otilde", "Odieresis", "multiply",
    /* 0xD8 */ "Oslash", "Ugrave", "Uacute", "Ucircumflex", "Udieresis", "Yacute", "Thorn", "germandbls",
    /* 0xE0 */ "agrave", "aacute", "acircumflex", "atilde", "adieresis", "aring", "ae", "ccedilla",
    /* 0xE8 */ "egrave", "eacute", "ecircumflex", "edieresis", "igrave", "iacute", "icircumflex", "idieresis",
    /* 0xF0 */ "eth", "ntilde", "ograve", "oacute", "ocircumflex", "otilde", "odieresis", "divide",
    /* 0xF8 */ "oslash", "ugrave", "uacute", "ucircumflex", "udieresis", "yacute", "thorn", "ydieresis",
};

// Looks in three places in turn: the upper table, the one exception at 0x2D, then
// StandardEncoding. `code` must be below 256, as the upper table ends at 0xFF. The result points
// to static text, so callers do not free it.
const char* isoLatin1Name(std::uint32_t code)
{
    // The table covers the last kISOLatin1UpperCount codes, so its first code is 0x100 less that
    // count, 0x90. Code 0xE9 becomes index 0x59, "eacute".
    if (code >= 0x100 - kISOLatin1UpperCount)
        return ISOLatin1UpperNames[code - (0x100 - kISOLatin1UpperCount)];
    // Has to come before the lookup below, which would give "hyphen" for this code.
    if (code == 0x2D)
        return "minus";
    // Codes of 0x80 and up that get this far are 0x80 to 0x8F, and they take -1 without a lookup.
    // Lower codes share StandardEncoding's glyphs, so 0x27 is "quoteright" here as well.
    std::int16_t g = code < 0x80 ? StandardEncodingGlyphs[code] : -1;
    return g < 0 ? ".notdef" : StandardGlyphNames[g];
}

namespace {

// The text a position is sorted by: a leading punctuation character of a
// longer name is not counted.
const char* sortText(const char* text)
{
    // Skips one character at most, and only if something follows it: ".notdef" sorts as "notdef",
    // while "[" and an empty text stay as they are. The cast matters because ispunct is undefined
    // for negative char values.
    return text[0] && text[1] && std::ispunct(static_cast<unsigned char>(text[0])) ? text + 1 : text;
}

// Names that keep a fixed place out of order. "userdict" stands between "readstring" and "string",
// and "[" between "LanguageGroup" and "Metrics"; if they were compared, the entry after each would
// be reported.
bool exempt(const char* text)
{
    return std::strcmp(text, "[") == 0 || std::strcmp(text, "]") == 0 || std::strcmp(text, "userdict") == 0;
}

} // namespace

// Returns the index of the first text that does not sort after the one before it, or -1 if there
// is none, as for an empty list. fontNamesArrayMake runs it before building the array and raises a
// range check on a hit.
int fontNameOrderCheck(const char* const* texts, std::uint32_t count)
{
    const char* previous = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Skipped before `previous` is set, so the neighbours of an exempt name are compared with
        // each other: "Metrics" is tested against "LanguageGroup", not "[".
        if (exempt(texts[i]))
            continue;
        // Equality fails too, so the order is strict and duplicates are caught, including two
        // names that differ only in a leading punctuation character.
        if (previous && std::strcmp(sortText(previous), sortText(texts[i])) >= 0)
            return int(i);
        // Keeps the full text; sortText is applied again at the next comparison.
        previous = texts[i];
    }
    return -1;
}
