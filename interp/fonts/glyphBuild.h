// What glyph production shares with the show machinery: the glyph record a
// show hands to a FontType's glyph procedure, and the part of the running
// show that production reads and writes (metrics of the glyph just made,
// its pending mark, the cache device it is built in, the one-shot
// displacement and the positions the glyph is placed at).
//
// The graphics state's current font object is gstate->currentFont, its
// root font gstate->rootFont, its make-font entry gstate->font and its
// ready font gstate->fontInstance.
//
// A show embeds one GlyphShowState in its context and makes it current with
// glyphShowEnter for as long as the show runs (nested shows enter their own
// and leave back to the outer one).  The glyph procedures of every FontType
// and the glyph metrics operators work on the current one.
#pragma once

#include <cstdint>

#include "interp/core/fixed.h"
#include "interp/core/matrix.h"
#include "interp/core/object.h"
#include "interp/fonts/glyphCache.h"

struct Device;
struct GlyphState;
struct MakeFontEntry;
struct MarkCacheSlot;
struct ReadyFontEntry;

// A glyph as a show hands it on.
struct GlyphRecord {
    MakeFontEntry* font;      // the font's make-font entry
    ReadyFontEntry* instance; // its ready font
    std::int32_t code;        // character code; -1 by name only, -2 none (glyphshow)
    std::uint16_t key;        // glyph-name id (key kind 1) or CID (key kind 2)
};

constexpr std::int32_t kGlyphCodeByName = -1;
constexpr std::int32_t kGlyphCodeNone = -2;

// GlyphShowState flags.
constexpr std::uint32_t kGlyphShowMeasureOnly = 0x01;   // stringwidth: no marks
constexpr std::uint32_t kGlyphShowFloat = 0x02;         // float positions
constexpr std::uint32_t kGlyphShowInProcedure = 0x04;   // a glyph procedure runs
constexpr std::uint32_t kGlyphShowDisplacement = 0x08;  // the one-shot displacement is pending
constexpr std::uint32_t kGlyphShowUncacheable = 0x10;   // the glyph just made must not be cached
constexpr std::uint32_t kGlyphShowNotdefOnly = 0x20;    // glyphshow, notdef substitution

struct GlyphShowState {
    std::uint32_t flags;
    std::int32_t writingMode;         // 0 or 1
    // The show position: origin (whole pixels) + offset (16.16), or the
    // float current point in float positions; device space.
    Fixed positionOffset[2];
    std::int32_t positionOrigin[2];
    FloatPoint currentPoint;
    // The glyph just produced: its mark (not yet owned by the glyph cache)
    // and metrics for writing modes 0 and 1.  Mode 1's offset pair holds the
    // origin vector until the glyph is cached, then the bitmap's offset
    // from the mode-1 origin.
    MarkCacheSlot* pendingMark;
    GlyphMetrics metrics[2];
    float floatAdvance[2];
    // Whole device pixels production took out of the glyph matrix; placed
    // once (flag kGlyphShowDisplacement).
    float displacement[2];
    Device* cacheDevice;              // the cache device of the glyph being built
    GlyphState* pendingGlyph;         // a glyph whose production is in progress
    const GlyphRecord* building;      // the glyph whose procedure runs
    // Called by glyphShowFloatSwitch after it set the float flag and made
    // the current point from the position: the show changes its loop.
    void (*floatSwitch)(GlyphShowState* show);
};

// The innermost running show, or none.
GlyphShowState* glyphShowCurrent();
// Makes show the current one; answers the one it replaces (to leave to).
GlyphShowState* glyphShowEnter(GlyphShowState* show);
void glyphShowLeave(GlyphShowState* previous);

// The show position as floats (device space).
FloatPoint glyphShowPosition(const GlyphShowState* show);
// Switches the show to float positions (once).
void glyphShowFloatSwitch(GlyphShowState* show);

// ---- Procedure glyphs --------------------------------------------------------------

// The glyph procedures of FontTypes 3 and 4 (BuildGlyph with the name, or
// BuildChar with the code) and of FontType 10 (BuildGlyph with the CID).
void type3GlyphBuild(void* glyphRecord);
void type10GlyphBuild(void* glyphRecord);
// The glyph's program in CharStrings, or .notdef's (the record out then has
// code -1 and key 0); undefined when neither is there.
void glyphProcedureLookup(const GlyphRecord* glyph, PSObject* program, GlyphRecord* out);
// Runs a procedure-valued glyph program with the glyph's name or code.
void glyphProcedureRun(const GlyphRecord* glyph, const PSObject& program);
// Runs procedure(argument) as the glyph's procedure: the glyph's font
// current, a graphics state of its own with the glyph matrix, the glyph
// metrics operators allowed; an error is raised again after the frame is
// undone.
void glyphProcedureCall(const GlyphRecord* glyph, void (*procedure)(const GlyphRecord* glyph, void* argument),
                        void* argument);
// The CTM becomes the glyph matrix of the glyph's font, the current path
// empty, stroke adjustment off; the whole pixels of the translation become
// the show's one-shot displacement.
void glyphMatrixInstall(const GlyphRecord* glyph);
// The glyph key as an object: the glyph name, or the CID as an integer.
void glyphKeyObject(const GlyphRecord* glyph, PSObject* out);
