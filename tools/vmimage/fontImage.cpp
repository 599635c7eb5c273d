// The fonts package's part of the initial VM: internal array 3 (the font
// names), the standard glyph dictionary, StandardEncoding and
// ISOLatin1Encoding, and the Font
// category's define and undefine procedures that definefont and
// undefinefont run.
#include "tools/vmimage/fontImage.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/top/package.h"
#include "tools/vmimage/fontNames.h"

namespace {

// Clears the executable attribute so that the name is data, not something to run. The dictionary
// keys and the glyph and font name elements below are made here.
PSObject literal(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// Adds write access only to the attributes passed along; the caller's array object is not changed.
void put(const PSObject& array, std::uint32_t i, const PSObject& value)
{
    arrayPutChecked(array.attr | kAttrAccessWrite, array.value, i, value);
}

// { pop <operator> }: drops the category name and runs the internal operator.
PSObject categoryProcedure(const char* internalOperator)
{
    PSObject pop, op;
    // Both operators are looked up before the array is allocated, so a missing one yields
    // NullObject and no half-built procedure.
    if (!dictGetNoCheck(vm.sharedRoot->systemdict, literal("pop"), &pop) ||
        !dictGetNoCheck(indexedDictObject(false, kLocalRootInternalOps), literal(internalOperator), &op))
        return NullObject;
    PSObject proc;
    vmAllocArray(2, &proc);
    put(proc, 0, pop);
    put(proc, 1, op);
    proc.attr |= kAttrExecutable;
    // Access is narrowed only after both elements are stored.
    objectSetAccess(proc, kAccessReadExecute);
    return proc;
}

} // namespace

PSObject fontNamesArrayMake()
{
    // The check returns the index of the first misplaced text, or -1 when the order holds, so 0 is
    // a failure too.
    if (fontNameOrderCheck(FontNameTexts, kFontNameCount) >= 0)
        raiseRangeCheck();
    PSObject a;
    vmAllocArray(kFontNameCount, &a);
    for (std::uint32_t i = 0; i < kFontNameCount; ++i)
        put(a, i, literal(FontNameTexts[i]));
    return a;
}

void fontEntriesMake()
{
    const PSObject& sd = vm.sharedRoot->systemdict;
    PSObject glyphs;
    dictCreate(kStandardGlyphCount, &glyphs);
    // The value is the position in StandardGlyphNames: "space" maps to 1 and "A" to 34.
    for (std::uint32_t i = 0; i < kStandardGlyphCount; ++i)
        dictPutNoCheck(glyphs, literal(StandardGlyphNames[i]), makeInteger(std::int32_t(i)));
    // Set after the loop, once the entries are in.
    dictSetAccess(glyphs, kDictAccessRead);
    dictPutNoCheck(sd, literal(FontNameTexts[kFnStandardGlyphs]), glyphs);

    PSObject encoding;
    vmAllocArray(256, &encoding);
    PSObject notdef = literal(".notdef");
    for (std::uint32_t code = 0; code < 256; ++code) {
        std::int16_t g = StandardEncodingGlyphs[code];
        // A negative number marks a code without a glyph. Code 65 has number 34 and so gets "A".
        put(encoding, code, g < 0 ? notdef : literal(StandardGlyphNames[g]));
    }
    objectSetAccess(encoding, kAccessReadOnly);
    dictPutNoCheck(sd, literal("StandardEncoding"), encoding);
    // Language level 2 adds ISOLatin1Encoding.
    if (vm.languageLevel >= 2) {
        PSObject latin1;
        vmAllocArray(256, &latin1);
        // Codes without a glyph need no test here, as isoLatin1Name itself answers ".notdef" for
        // them.
        for (std::uint32_t code = 0; code < 256; ++code)
            put(latin1, code, literal(isoLatin1Name(code)));
        objectSetAccess(latin1, kAccessReadOnly);
        dictPutNoCheck(sd, literal("ISOLatin1Encoding"), latin1);
    }

    // Procedures of the internal operators that exist at this level.
    PSObject define = categoryProcedure("@definefont");
    PSObject undefine = categoryProcedure("@undefinefont");
    // If the operator was not found, the entry is left out of systemdict instead of being set to
    // null. The same goes for undefine below.
    if (!objectIsNull(define))
        dictPutNoCheck(sd, literal(FontNameTexts[kFnFontDefineProc]), define);
    if (!objectIsNull(undefine))
        dictPutNoCheck(sd, literal(FontNameTexts[kFnFontUndefineProc]), undefine);
}
