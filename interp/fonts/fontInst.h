// Font descriptors and font instances of the scaler FontTypes, the five
// work buffers the engines share, and the font machinery's client
// procedures (work buffers, bitmap buffers, block allocation).
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/objects/object.h"
#include "interp/scalers/scalerInterface.h"

struct FontTypeHandler;
struct GlyphState;
struct MakeFontEntry;
struct ReadyFontEntry;

// The lookup key of a descriptor: font identifier, UniqueID word and
// descendant index (compared), the font dictionary and the font record.
struct FontDescKey {
    std::uint32_t fontId;
    std::uint32_t uniqueId;
    std::uint32_t index;
    PSObject dict;
    MakeFontEntry* font;
};

// The lookup key of an instance: the descriptor's first three words, the
// ready font's matrix and VM identity (compared), then what the create
// procedure reads.
struct FontInstKey {
    std::uint32_t fontId;
    std::uint32_t uniqueId;
    std::uint32_t index;
    Matrix matrix;
    std::uint32_t vmId;
    MakeFontEntry* font;
    ReadyFontEntry* ready;
    PSObject dict;
};

// FontDesc flag bits.
constexpr std::uint32_t kFontDescMetrics = 0x80000000u;   // Metrics or Metrics2
constexpr std::uint32_t kFontDescVertical = 0x40000000u;  // vertical metrics processing
constexpr std::uint32_t kFontDescDefaultVertical = 0x20000000u;
constexpr std::uint32_t kFontDescStroked = 0x10000000u;   // PaintType 2

struct FontDesc {
    FontDescKey key;
    FontTypeHandler* handler;
    PSObject font;
    void* fontData;      // the engine's per-font data
    std::uint32_t instanceCount;
    std::uint32_t useCount;
    std::uint32_t flags;
    std::uint32_t transformFlag;
    Matrix transform;
    Fixed strokeWidth;
};

// FontInst flag bits.
constexpr std::uint8_t kFontInstNoBitmap = 0x80;
constexpr std::uint8_t kFontInstSubstitute = 0x40;
constexpr std::uint8_t kFontInstDisplacement = 0x20;

struct FontInst {
    FontInstKey key;
    FontDesc* desc;
    void* engineInstance;
    Matrix glyphMatrix;
    int matrixClass;
    float displacement[2];
    Fixed substituteScale;
    std::uint32_t uses;
    std::uint8_t flags;
    std::uint32_t cost; // the engine's blocks plus the record
};

// The descriptor's metrics flags from the font dictionary: Metrics or
// Metrics2 present; CDevProc present, and whether it is the interpreter's
// own default procedure (then no run is needed).
void fontDescMetricsFlags(const PSObject& font, FontDesc* desc);

// The font machinery's client procedures for a family (words 1, 2, 4, 5).
void fontClientProcsFill(ScalerClientProcs* procs);

// Makes the engine instance of a new FontInst for the glyph matrix: -9
// leaves it outline-only; -10 and -3 retry once with the substitute matrix
// (outline-only, unhinted); -4 raises limitcheck; other codes invalidfont.
// The instance holds one use of its descriptor's instance count.
FontInst* fontInstCreate(FontDesc* desc, const Matrix& glyphMatrix, Fixed dx, Fixed dy, void* clientData);
void fontInstFree(FontInst* inst, void* clientData);
void fontInstRetain(FontInst* inst);
FontDesc* fontInstRelease(FontInst* inst);

// The five work buffers: sized once from the engines' requests, taken for
// each rendering and given back after it (also on errors).
void workBuffersInit();
void workBuffersTake();
void workBuffersGive();
bool workBuffersBusy();
ScalerBuffer** workBufferTable();
void matrixToFixed(const Matrix& m, Fixed out[6]);
