// The show glyph procedures of the packed Type 1 font types (5 and 6) and
// of CIDFontType 0 (FontType 9): each finds the glyph's charstring and
// builds it as FontType 1 does.
#include <cstdint>

#include "interp/error/error.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/fonts/fontData.h"
#include "interp/memory/arena.h"
#include "interp/objects/objectStack.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphBuild.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/show.h"
#include "interp/fonts/type1Font.h"
#include "interp/graphics/gstate.h"

namespace {

// A show glyph that arrives without its font or instance is an internal fault and ends in the
// fatal exit, not in a PostScript error. The answer is a reference into the glyph's own font
// record, so it holds only as long as that record does.
const PSObject& fontOfGlyph(const ShowGlyph* glyph)
{
    if (!glyph->font || !glyph->instance)
        CantHappenForExport(kFatalShowMissing);
    return glyph->font->key.origFont;
}

// A font that is no dictionary, a missing Private and a Private of another type all end alike in
// invalidfont, so callers can use the result as a dictionary without a check of their own.
PSObject privateOf(const PSObject& fontDict)
{
    PSObject priv;
    if (objectType(fontDict) != kTypeDictionary || !dictGetNoCheck(fontDict, fontName(kFnPrivate), &priv) ||
        objectType(priv) != kTypeDictionary)
        raiseInvalidFont();
    return priv;
}

} // namespace

void packedType1GlyphPrepare(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    const PSObject& font = fontOfGlyph(glyph);
    PSObject priv = privateOf(font), name;
    const std::int32_t fontType = glyph->font->handler->fontType;
    glyphNameObject(glyph->key, &name);
    PackedCharString packed;
    PackedFind found = packedType1CharString(font, name, fontType, &packed);
    // The .notdef substitution is written to a copy, which leaves the caller's record with the key
    // and code it came with.
    ShowGlyph used = *glyph;
    if (found == PackedFind::Missing) {
        // Once more as .notdef.
        used.code = -1;
        used.key = kGlyphNameNotdef;
        found = packedType1CharString(font, fontName(kFnNotdef), fontType, &packed);
        if (found == PackedFind::Missing)
            raiseInvalidFont();
    }
    // CharStrings may give a procedure instead of an index. It runs with the copy, so after a
    // substitution it sees the .notdef key and code -1.
    if (found == PackedFind::Procedure) {
        glyphProcedureRun(&used, packed.procedure);
        return;
    }
    type1GlyphShow(glyph, priv, 0, fontDataRefMake(packed.length, packed.data));
}

void cidType0GlyphPrepare(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    const PSObject& font = fontOfGlyph(glyph);
    std::uint32_t fdIndex = 0;
    FontDataRef* data = nullptr;
    if (!cidType0CharString(font, glyph->key, &fdIndex, &data)) {
        // A CID without a glyph: CID 0 under the notdef-only flag, else the
        // glyph the CMap's notdef mappings give its code.
        if (glyph->key == 0)
            raiseInvalidFont();
        // Reached only for a nonzero CID without a glyph. Without a current show, or with the
        // notdef-only flag clear, the substitute routine takes over the whole glyph and nothing
        // has been allocated here yet.
        ShowContext* show = showContextCurrent();
        if (!show || !(show->state & kShowNotdefOnly)) {
            showNotdefSubstitute(glyph);
            return;
        }
        if (!cidType0CharString(font, 0, &fdIndex, &data))
            raiseInvalidFont();
    }
    PSObject priv;
    ErrorFrame frame;
    // From here on data holds a reference that type1GlyphShow has not yet taken over. The FDArray
    // lookups can raise, so they run protected and the reference is given back before the error
    // goes on.
    if (frame.protect([&] {
            PSObject fdArray, fd;
            if (!dictGetNoCheck(font, fontName(kFnFDArray), &fdArray) ||
                (objectType(fdArray) != kTypeArray && objectType(fdArray) != kTypePackedArray))
                raiseInvalidFont();
            // The FD index comes from font data. With an FDArray of 4 entries, 0 to 3 pass and 4
            // is a rangecheck.
            if (fdIndex >= objectLength(fdArray))
                raiseRangeCheck();
            arrayGetNoAccessCheck(fdArray, fdIndex, &fd);
            priv = privateOf(fd);
        })) {
        fontDataRelease(data);
        frame.reraise();
    }
    type1GlyphShow(glyph, priv, fdIndex, data);
}

void charStringRunOp()
{
    // Only inside the glyph procedure of a glyph that the Type 1 machinery
    // builds (a FontType 4 font's BuildChar).
    ShowContext* show = showContextCurrent();
    // The glyph under construction counts only while a glyph procedure is running. The handler's
    // create function then tells whether the font's instance is a Type 1 one, which type1GlyphShow
    // depends on.
    ShowGlyph* building = show && (show->state & kShowProcRunning) ? show->building : nullptr;
    if (!building || !building->font || !building->instance || !building->font->handler ||
        building->font->handler->fontDataCreate != type1InstanceCreate)
        raiseUndefined();
    opStackNeed(3);
    PSObject top, charstring, font, priv = NullObject;
    opStackTop(&top);
    // A dictionary on top is the optional Private. It is popped at once, so that charstring, code
    // and font sit at stack indexes 0, 1 and 2 in both forms of the call.
    if (objectType(top) == kTypeDictionary) {
        opStackNeed(4);
        opStackPop(&priv);
    }
    opStackTop(&charstring);
    if (objectType(charstring) != kTypeString)
        raiseTypeCheck();
    PSObject codeObject = *stackIndex(operandStack, 1);
    if (objectType(codeObject) != kTypeInteger)
        raiseTypeCheck();
    font = *stackIndex(operandStack, 2);
    // The font operand must be the current font, because the glyph is built with the running
    // glyph's instance and not with one looked up from the operand.
    if (!objectsEqual(font, gstate->currentFont))
        raiseInvalidFont();
    ShowGlyph glyph = *building;
    glyph.code = objectInt(codeObject);
    const EncodingEntry* encoding = glyph.font->encoding;
    // The bound check must come before the encoding vector is indexed with the code. Without an
    // encoding the key of the glyph being built stays in use.
    if (encoding && (glyph.code < 0 || std::uint32_t(glyph.code) >= objectLength(encoding->array)))
        raiseRangeCheck();
    if (encoding)
        glyph.key = encoding->vector[glyph.code];
    if (objectIsNull(priv))
        priv = privateOf(glyph.font->key.origFont);
    // The operands leave the stack only after the checks above have passed and the Private is
    // settled.
    opStackDrop();
    opStackDrop();
    opStackDrop();
    type1GlyphShow(&glyph, priv, 0,
                   fontDataRefMake(objectLength(charstring),
                                   objectLength(charstring) ? arenaAt<std::uint8_t>(charstring.value) : nullptr));
}
