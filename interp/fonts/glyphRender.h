// Glyph production through a scaler: the glyph state, the bitmap road (the
// engine renders into a buffer of the glyph's own, whose rows then go into
// the mark cache) and the outline road (the engine's outline becomes the
// current path, then filled), and what each engine result code means.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/scalers/scalerInterface.h"

struct FontInst;
struct FontTypeHandler;
struct MakeFontEntry;
struct MarkCacheSlot;
struct ReadyFontEntry;

constexpr std::uint32_t kGlyphEvenOdd = 0x80000000u;
// GlyphState flags: the glyph has Metrics2 values (vertical).
constexpr std::uint32_t kGlyphHasMetrics2 = 0x80;
// The first bitmap buffer asked of the mark cache.
constexpr std::uint32_t kGlyphFirstBitmapBytes = 8100;

// Which road produced the glyph.
enum GlyphRoad : int { kGlyphRoadNone = 0, kGlyphRoadBitmap = 1, kGlyphRoadOutline = 2 };

struct GlyphState {
    // The glyph as the show handed it on: font record, ready font, key
    // (glyph-name id or CID) and character code.
    MakeFontEntry* font;
    ReadyFontEntry* ready;
    std::uint16_t key;
    std::int32_t code;
    FontTypeHandler* handler;
    FontInst* inst;     // the instance the glyph is rendered with (one use held)
    void* request;      // the engine's glyph request, filled by the family
    std::uint32_t fillRule;
    ScalerMetrics metrics;
    // Metrics2: vertical advance and origin vector (character space, 16.16).
    Fixed vertical[4];
    std::uint32_t glyphFlags;
    Fixed boundingBox[4];
    ScalerGlyphRecord record;
    GlyphBitmap bitmap;
    MarkCacheSlot* mark;        // the buffer being rendered into
    MarkCacheSlot* pendingMark; // the finished bitmap
    const Matrix* extraMatrix;  // outlines of substitute-matrix instances
    Matrix extra;
    GlyphRoad road;
};

// Renders one glyph; the instance use is given back in every case.
void glyphRender(FontTypeHandler* handler, GlyphState* glyph);
// Ends a glyph still in production (abandoned show).
void glyphEnd(GlyphState* glyph);
// The body of getBitmapBuffer: a mark of the glyph's own (outside the mark
// cache) of at least bytes.
int glyphBitmapBufferGet(std::uint32_t bytes, GlyphBitmap* bitmap, GlyphState* glyph);
// Lets go of a glyph's mark: released to the mark cache, or freed when it
// is the glyph's own (a mark the cache does not hold is never cached).
void glyphMarkRelease(MarkCacheSlot* mark);
extern const ScalerPathProcs glyphPathProcs;
// Paints the outline now in the current path (CTM the glyph matrix): the
// glyph's line parameters and flatness, its metrics and box into a cache
// device or onto the page at the show position, then filled or stroked.
void glyphPathPaint(GlyphState* glyph);
// The em of the glyph's font in device pixels under the CTM.
float glyphEmDeviceSize(const GlyphState* glyph);
// The line width of a glyph stroke of w (16.16) so that it covers a whole
// number of device pixels (one less with roundDown); answers that number
// (0 without a stroke, -1 past 32000 pixels, when the width stays w).
float glyphStrokeWidthSet(Fixed w, bool roundDown);
