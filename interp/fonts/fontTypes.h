// The FontType registry: one handler per FontType, a record of procedures
// that checks a font at definition, produces its glyphs and ties the
// FontTypes a scaler renders to that engine's interface.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/scalers/scalerInterface.h"

struct FontDesc;
struct FontInst;
struct GlyphState;

struct FontTypeHandler {
    std::int32_t fontType; // -1 for the fallback
    void (*definefontCheck)(FontTypeHandler* handler, const PSObject& font);
    void (*glyphProcedure)(void* glyphRecord);
    std::uint32_t (*fontDataCreate)(FontTypeHandler* handler, const PSObject& font, std::uint32_t key0,
                                    std::uint32_t key1, FontDesc* desc);
    void (*fontDataDestroy)(FontTypeHandler* handler, FontDesc* desc);
    void (*instanceSetup)(FontTypeHandler* handler, FontInst* inst, GlyphState* glyph);
    void (*glyphDataFetch)(FontTypeHandler* handler, GlyphState* glyph);
    void (*glyphDataRelease)(FontTypeHandler* handler, GlyphState* glyph);
    ScalerInterface* scalerInterface;
    ScalerClientProcs* clientProcs;
    float emSize;
    std::uint32_t glyphStateSize;
    FontTypeHandler* link;
};

constexpr std::int32_t kFontTypeFallback = -1;
constexpr std::uint32_t kFontTypeBuckets = 7;

void fontTypesReset();
FontTypeHandler* fontTypeRegister(std::int32_t fontType);
// The engines the start-up glue filled (null: the stand-ins of the glue).
void fontScalerEnginesSet(ScalerInterface* type1, ScalerInterface* trueType);
FontTypeHandler* fontTypeFind(std::int32_t fontType);
void fontTypeForEach(void (*proc)(FontTypeHandler* handler, void* argument), void* argument);

// FontTypes 3, 10 and 4 (glyphs built by procedures), and the fallback.
void type3FontTypesRegister();
void fontTypeFallbackRegister();
// The scaler families: FontTypes 1, 5, 6, 9 on the Type 1 engine
// (type1Font), and 42, 11 on the TrueType engine (type42Font).
void type1FontTypesRegister(ScalerInterface* engine);
void trueTypeFontTypesRegister(ScalerInterface* engine);

// The font exec hook: called with +1 and the object before a PostScript
// run made for a glyph, and with -1 and the run's answer after it.
using FontExecHook = void (*)(int phase, std::int32_t value);
void fontExecHookSet(FontExecHook hook);
// Runs the object for a glyph between the hook's calls; answers what the
// interpreter answered (nonzero: an error or a stop).
int fontProcedureRun(const PSObject& object);

// The registry's stage procedure.
void fontRegistryInit(int stage);
