// The fonts package's table of 129 font names: keys and operator names the
// font machinery compares by index.  The name objects come from internal
// array 3 of the VM image; the texts are authored with the image sources.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

constexpr std::uint32_t kFontNameCount = 129;
// FontDirectory: the table-indexed local dictionary of this slot.
constexpr std::uint32_t kLocalRootFontDirectory = 6;

enum FontNameIndex : int {
    kFnBitmapWidths = 1,
    kFnBuildChar = 6,
    kFnBuildGlyph = 7,
    kFnCDevProc = 9,
    kFnCIDFontName = 11,
    kFnCIDFontType = 12,
    kFnCIDSystemInfo = 15,
    kFnCMap = 16,
    kFnStandardGlyphs = 19,
    kFnFontFileRecord = 20,
    kFnCharStrings = 21,
    kFnCodeMap = 23,
    kFnEncoding = 25,
    kFnEscChar = 27,
    kFnExactSize = 28,
    kFnFDArray = 30,
    kFnFDepVector = 32,
    kFnFID = 33,
    kFnFMapType = 34,
    kFnFont = 37,
    kFnFontBBox = 38,
    kFnFontDirectory = 39,
    kFnFontInfo = 40,
    kFnFontMatrix = 41,
    kFnFontName = 42,
    kFnFontType = 43,
    kFnInBetweenSize = 50,
    kFnMetrics = 53,
    kFnMetrics2 = 54,
    kFnOrdering = 55,
    kFnOrigFont = 56,
    kFnPrivate = 62,
    kFnRegistry = 64,
    kFnScaleMatrix = 68,
    kFnShiftIn = 70,
    kFnShiftOut = 71,
    kFnSubsVector = 84,
    kFnSupplement = 85,
    kFnTransformedChar = 86,
    kFnUniqueID = 87,
    kFnWMode = 88,
    kFnXUID = 90,
    kFnCommand = 94,
    kFnDefinefont = 101,
    kFnFontDefineProc = 102,
    kFnExemptFlag = 103,
    kFnErrorDict = 109,
    kFnExemptName = 112,
    kFnNotdef = 118,
    kFnUndefinefont = 127,
    kFnFontUndefineProc = 128,
};

// The name objects (installed at package stage 1, or by tests).
void fontNamesInstall(const PSObject* names);
const PSObject& fontName(int index);
