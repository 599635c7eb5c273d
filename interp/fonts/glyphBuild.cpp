// Procedure glyphs.
#include "interp/fonts/glyphBuild.h"

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTables.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphMetrics.h"
#include "interp/fonts/locatedGlyph.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/show.h"

namespace {

// The font dictionary the glyph's procedures are read from: the derived
// font, else the font it was derived from (same entries).
PSObject glyphFontDict(const ShowGlyph* glyph)
{
    const MakeFontEntry* e = glyph->font;
    if (objectType(e->derived) == kTypeDictionary)
        return e->derived;
    if (objectType(e->key.origFont) == kTypeDictionary)
        return e->key.origFont;
    raiseInvalidFont();
}

struct FrameArgs {
    ShowGlyph* glyph;
    void (*procedure)(ShowGlyph* glyph, void* argument);
    void* argument;
};

// The glyph's procedure in a graphics state of its own: answers 1 after an
// error (left pending), else 0.
int glyphProcedureFrame(void* a, GraphicsState*)
{
    auto* f = static_cast<FrameArgs*>(a);
    ShowContext* show = glyphShowRequire();
    ShowGlyph* outer = show->building;
    std::uint8_t outerState = show->state & kShowProcRunning;
    // The states and saves below the glyph procedure are the show's.
    GsFrame procedureFrame;
    bool begun = false;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        gsFrameBegin(&procedureFrame, kGsFrameSave | kGsFrameNoPage);
        begun = true;
        glyphMatrixInstall(f->glyph);
        show->state |= kShowProcRunning;
        show->building = f->glyph;
        f->procedure(f->glyph, f->argument);
    });
    if (failed)
        interpSetError(frame.code());
    show->building = outer;
    show->state = std::uint8_t((show->state & ~kShowProcRunning) | outerState);
    // Back to the state the frame started in, also when the procedure left
    // states of its own saved: a cache device without a mark is given up
    // first, the one with a mark finishes it as its state goes.
    if (failed)
        cacheDeviceAbandon(show);
    if (begun)
        gsFrameEnd(procedureFrame);
    cacheDeviceSettle(show);
    return failed ? 1 : 0;
}

struct BodyArgs {
    PSObject procedure;
    PSObject key;
};

// Pushes the current font and the key, runs the procedure.
void type3ProcedureBody(ShowGlyph*, void* a)
{
    auto* b = static_cast<BodyArgs*>(a);
    opStackPush(gstate->currentFont);
    opStackPush(b->key);
    if (fontProcedureRun(b->procedure) != 0)
        raisePendingError();
}

// Runs the glyph program with systemdict and the current font on the
// dictionary stack, the key pushed.
void glyphProcedureBody(ShowGlyph*, void* a)
{
    auto* b = static_cast<BodyArgs*>(a);
    opStackPush(b->key);
    dictStackBegin(vm.sharedRoot->systemdict);
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        dictStackBegin(gstate->currentFont);
        int answer = fontProcedureRun(b->procedure);
        dictStackEnd();
        if (answer != 0)
            raisePendingError();
    });
    dictStackEnd();
    if (failed)
        frame.reraise();
}

// The code a glyph's encoding gives for its name, or -1.
std::int32_t encodedCode(const ShowGlyph* glyph, std::uint16_t id)
{
    const EncodingEntry* e = glyph->font->encoding;
    return e ? encodingCodeOfGlyph(id, e) : -1;
}

} // namespace

void glyphKeyObject(const ShowGlyph* glyph, PSObject* out)
{
    if (glyph->instance && glyph->instance->keyKind == kReadyFontByCID)
        *out = makeInteger(glyph->key);
    else
        glyphNameObject(glyph->key, out);
}

void glyphMatrixInstall(const ShowGlyph* glyph)
{
    ShowContext* show = glyphShowRequire();
    FontHashRecord* record = fontHashFind(glyph->font->key.fid);
    if (!record)
        raiseInvalidFont();
    Matrix m;
    float displacement[2];
    bool taken = glyphMatrixCompute(record, nullptr, glyph->instance->key.matrix, &m, displacement);
    show->displacement[0] = displacement[0];
    show->displacement[1] = displacement[1];
    if (taken)
        show->state |= kShowDisplacement;
    else
        show->state &= std::uint8_t(~kShowDisplacement);
    ctmSet(m);
    newPath();
    gstate->flags &= ~(kGsStrokeAdjust | kGsCircleAdjust);
}

void glyphProcedureCall(ShowGlyph* glyph, void (*procedure)(ShowGlyph* glyph, void* argument), void* argument)
{
    FrameArgs f{glyph, procedure, argument};
    if (makeFontWithFontCurrent(glyph->font, glyphProcedureFrame, &f) != 0)
        raisePendingError();
}

void glyphProcedureLookup(const ShowGlyph* glyph, PSObject* program, ShowGlyph* out)
{
    PSObject name, charStrings;
    glyphNameObject(glyph->key, &name);
    dictGet(glyphFontDict(glyph), fontName(kFnCharStrings), &charStrings);
    *out = *glyph;
    if (dictGetNoCheck(charStrings, name, program))
        return;
    out->code = -1;
    out->key = kGlyphNameNotdef;
    dictGet(charStrings, fontName(kFnNotdef), program);
}

void glyphProcedureRun(const ShowGlyph* glyph, const PSObject& program)
{
    BodyArgs b{program, NullObject};
    if (glyph->code == kShowNoCode) {
        glyphNameObject(glyph->key, &b.key);
    } else if (glyph->code == -1) {
        std::int32_t code = encodedCode(glyph, glyph->key);
        if (code >= 0)
            b.key = makeInteger(code);
        else
            glyphNameObject(glyph->key, &b.key);
    } else {
        b.key = makeInteger(encodingCheckedCode(*glyph));
    }
    ShowGlyph g = *glyph;
    glyphProcedureCall(&g, glyphProcedureBody, &b);
}

void type3GlyphBuild(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    PSObject font = glyphFontDict(glyph);
    BodyArgs b{NullObject, NullObject};
    if (dictGetProcedure(font, fontName(kFnBuildGlyph), &b.procedure)) {
        glyphNameObject(glyph->key, &b.key);
    } else {
        dictGet(font, fontName(kFnBuildChar), &b.procedure);
        // The built-in BuildChar finds the glyph's program itself.
        if (fontBuildCharIsBuiltIn(b.procedure)) {
            locatedGlyphFetch(glyph);
            return;
        }
        std::int32_t code;
        if (glyph->code == -1 || glyph->code == kShowNoCode) {
            code = encodedCode(glyph, glyph->key);
            if (code < 0 && glyph->code == kShowNoCode)
                code = encodedCode(glyph, kGlyphNameNotdef);
            if (code < 0)
                raiseInvalidFont();
        } else {
            // A descendant's code without its font number.
            code = encodingCheckedCode(*glyph);
        }
        b.key = makeInteger(code);
    }
    glyphProcedureCall(glyph, type3ProcedureBody, &b);
}

void type10GlyphBuild(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    BodyArgs b{NullObject, makeInteger(glyph->key)};
    dictGet(glyphFontDict(glyph), fontName(kFnBuildGlyph), &b.procedure);
    glyphProcedureCall(glyph, type3ProcedureBody, &b);
}
