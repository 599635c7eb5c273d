// The FontType registry.
#include "interp/fonts/fontTypes.h"

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/glyphBuild.h"
#include "interp/fonts/fontInst.h"
#include "interp/scalers/scalerSetup.h"

namespace {

// Keeps a table of FontType handlers, each a record of procedures, and fills it at stage 0 of
// start-up. Registration takes a record from a fixed store and chains it into a bucket by
// FontType; the caller then sets its procedures, and lookups walk the chain. The engines must be
// known before the scaler families register, and FontType 1 before FontType 4, which copies its
// handler. A wrapper also runs PostScript objects between two calls of an optional hook.
FontTypeHandler* buckets[kFontTypeBuckets];
// Handlers live for the whole run: a fixed store, not the interpreter heap.
constexpr int kHandlerStore = 24;
FontTypeHandler store[kHandlerStore];
int storeUsed = 0;
ScalerInterface* type1Engine = nullptr;
FontExecHook execHook = nullptr;
ScalerInterface* trueTypeEngine = nullptr;

// The fallback lets a font pass at definition; the error comes only when a glyph is wanted.
void noCheck(FontTypeHandler*, const PSObject&) {}
void refuseGlyph(void*) { raiseInvalidFont(); }

void type3FontCheck(FontTypeHandler*, const PSObject& font)
{
    PSObject proc;
    if (!dictGetProcedure(font, fontName(kFnBuildGlyph), &proc) &&
        !dictGetProcedure(font, fontName(kFnBuildChar), &proc))
        raiseUndefined();
}

// BuildChar is no substitute here, since type10GlyphBuild reads BuildGlyph alone.
void type10FontCheck(FontTypeHandler*, const PSObject& font)
{
    cidFontCheck(font);
    PSObject proc;
    if (!dictGetProcedure(font, fontName(kFnBuildGlyph), &proc))
        raiseUndefined();
}

void type4FontCheck(FontTypeHandler* handler, const PSObject& font)
{
    type3FontCheck(handler, font);
    FontTypeHandler* type1 = fontTypeFind(1);
    if (!type1)
        raiseInvalidFont();
    type1->definefontCheck(type1, font);
}

} // namespace

void fontTypesReset()
{
    // The chains must go because they point into slots about to be reused; the records can stay,
    // as fontTypeRegister clears each slot it hands out.
    for (FontTypeHandler*& b : buckets)
        b = nullptr;
    storeUsed = 0;
}

void fontScalerEnginesSet(ScalerInterface* type1, ScalerInterface* trueType)
{
    type1Engine = type1;
    trueTypeEngine = trueType;
}

FontTypeHandler* fontTypeRegister(std::int32_t fontType)
{
    if (storeUsed == kHandlerStore)
        CantHappenForExport(kFatalNoFontTypeOne);
    FontTypeHandler* h = &store[storeUsed++];
    *h = FontTypeHandler{};
    h->fontType = fontType;
    // The unsigned cast keeps the fallback's index in range: -1 becomes 4294967295, which modulo 7
    // gives bucket 3, shared with FontTypes 3 and 10.
    std::uint32_t b = std::uint32_t(fontType) % kFontTypeBuckets;
    // New handlers go to the head, so a second registration of a FontType hides the first from
    // fontTypeFind.
    h->link = buckets[b];
    buckets[b] = h;
    return h;
}

FontTypeHandler* fontTypeFind(std::int32_t fontType)
{
    for (FontTypeHandler* h = buckets[std::uint32_t(fontType) % kFontTypeBuckets]; h; h = h->link)
        if (h->fontType == fontType)
            return h;
    return nullptr;
}

void fontTypeForEach(void (*proc)(FontTypeHandler*, void*), void* argument)
{
    for (FontTypeHandler* b : buckets)
        for (FontTypeHandler* h = b; h; h = h->link)
            proc(h, argument);
}

void type3FontTypesRegister()
{
    FontTypeHandler* h3 = fontTypeRegister(3);
    h3->definefontCheck = type3FontCheck;
    h3->glyphProcedure = type3GlyphBuild;
    FontTypeHandler* h10 = fontTypeRegister(10);
    h10->definefontCheck = type10FontCheck;
    h10->glyphProcedure = type10GlyphBuild;
    FontTypeHandler* h4 = fontTypeRegister(4);
    FontTypeHandler* type1 = fontTypeFind(1);
    if (type1) {
        // The copy overwrites the link too; unless it is put back, bucket 4 would run on into the
        // chain of bucket 1.
        FontTypeHandler* link = h4->link;
        *h4 = *type1;
        h4->link = link;
    }
    // Set after the copy, which brought in FontType 1's number, check and glyph procedure.
    h4->fontType = 4;
    h4->definefontCheck = type4FontCheck;
    h4->glyphProcedure = type3GlyphBuild;
}

void fontTypeFallbackRegister()
{
    FontTypeHandler* h = fontTypeRegister(kFontTypeFallback);
    h->definefontCheck = noCheck;
    h->glyphProcedure = refuseGlyph;
}

void fontRegistryInit(int stage)
{
    if (stage != 0)
        return;
    fontTypesReset();
    // The families on the engines the start-up glue filled; a boot without
    // the programming interface sets the engines up here, the TrueType
    // engine's shared areas from the heap.
    static ScalerInterface type1Own{}, trueTypeOwn{};
    if (!type1Engine) {
        type1ScalerInterfaceInit(&type1Own);
        type1Engine = &type1Own;
    }
    // Its areas live in this interpreter memory: set up at every boot.
    if (!trueTypeEngine || trueTypeEngine == &trueTypeOwn) {
        static ScalerClientProcs heap{};
        heap.allocateBlock = [](std::uint32_t size, void*) { return memAlloc(size); };
        heap.freeBlock = [](void* block, void*) { memFree(block); };
        if (trueTypeScalerInterfaceInit(&trueTypeOwn, &heap, nullptr) != 0)
            CantHappenForExport(kFatalNoFontTypeOne);
        trueTypeEngine = &trueTypeOwn;
    }
    type1FontTypesRegister(type1Engine);
    trueTypeFontTypesRegister(trueTypeEngine);
    // Tested before type3FontTypesRegister, which without FontType 1 would leave FontType 4 no
    // engine procedures.
    if (!fontTypeFind(1))
        CantHappenForExport(kFatalNoFontTypeOne);
    workBuffersInit();
    type3FontTypesRegister();
    fontTypeFallbackRegister();
}

void fontExecHookSet(FontExecHook hook) { execHook = hook; }

int fontProcedureRun(const PSObject& object)
{
    if (execHook)
        execHook(+1, std::int32_t(object.value));
    // A nonzero answer is returned, not raised here; the glyph bodies in glyphBuild then call
    // raisePendingError.
    int answer = interpExecute(object);
    if (execHook)
        execHook(-1, answer);
    return answer;
}
