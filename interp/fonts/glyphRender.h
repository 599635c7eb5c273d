// Glyph production through a scaler: the glyph state, the bitmap road (the
// engine renders straight into a mark-cache buffer) and the outline road
// (the engine's outline becomes the current path, then filled), and what
// each engine result code means.
#pragma once

#include <cstdint>

#include "interp/core/matrix.h"
#include "interp/fonts/scalerInterface.h"

struct FontInst;
struct FontTypeHandler;
struct MarkCacheSlot;

constexpr std::uint32_t kGlyphEvenOdd = 0x80000000u;
// The first bitmap buffer asked of the mark cache.
constexpr std::uint32_t kGlyphFirstBitmapBytes = 8100;

// Which road produced the glyph.
enum GlyphRoad : int { kGlyphRoadNone = 0, kGlyphRoadBitmap = 1, kGlyphRoadOutline = 2 };

struct GlyphState {
    FontTypeHandler* handler;
    FontInst* inst;     // the instance the glyph is rendered with (one use held)
    void* request;      // the engine's glyph request, filled by the family
    std::uint32_t fillRule;
    ScalerMetrics metrics;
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
// The body of getBitmapBuffer: a mark-cache buffer of at least bytes.
int glyphBitmapBufferGet(std::uint32_t bytes, GlyphBitmap* bitmap, GlyphState* glyph);
extern const ScalerPathProcs glyphPathProcs;
