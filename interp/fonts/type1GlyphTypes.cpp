// The show glyph procedures of the packed Type 1 font types (5 and 6) and
// of CIDFontType 0 (FontType 9): each finds the glyph's charstring and
// builds it as FontType 1 does.
#include <cstdint>

#include "interp/core/arrayOps.h"
#include "interp/core/dict.h"
#include "interp/core/error.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphBuild.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/show.h"
#include "interp/fonts/type1Font.h"

namespace {

const PSObject& fontOfGlyph(const ShowGlyph* glyph)
{
    if (!glyph->font || !glyph->instance)
        CantHappenForExport(kFatalShowMissing);
    return glyph->font->key.origFont;
}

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
    ShowGlyph used = *glyph;
    if (found == PackedFind::Missing) {
        // Once more as .notdef.
        used.code = -1;
        used.key = kGlyphNameNotdef;
        found = packedType1CharString(font, fontName(kFnNotdef), fontType, &packed);
        if (found == PackedFind::Missing)
            raiseInvalidFont();
    }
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
    // A CID without a glyph is drawn as CID 0.
    if (!cidType0CharString(font, glyph->key, &fdIndex, &data) &&
        (glyph->key == 0 || !cidType0CharString(font, 0, &fdIndex, &data)))
        raiseInvalidFont();
    PSObject priv;
    ErrorFrame frame;
    if (frame.protect([&] {
            PSObject fdArray, fd;
            if (!dictGetNoCheck(font, fontName(kFnFDArray), &fdArray) ||
                (objectType(fdArray) != kTypeArray && objectType(fdArray) != kTypePackedArray))
                raiseInvalidFont();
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
