// The TrueType core's own records: the font context (area 0), zones, the
// global graphics state, checked reads of font data and the escape.
#pragma once

#include <cstdint>

#include "interp/scalers/ttCore.h"

// An error found in depth; caught by the call that began the work.
struct TtEscape {
    std::uint32_t code;
};

[[noreturn]] inline void ttEscape(std::uint32_t code) { throw TtEscape{code}; }

// A block of font data with its length; reads past it escape.
struct TtBytes {
    const std::uint8_t* p = nullptr;
    std::uint32_t n = 0;

    void need(std::uint64_t offset, std::uint64_t count) const {
        if (offset + count > n) ttEscape(kTtBadData);
    }
    std::uint8_t u8(std::uint32_t o) const { need(o, 1); return p[o]; }
    std::uint16_t u16(std::uint32_t o) const {
        need(o, 2);
        return std::uint16_t(p[o] << 8 | p[o + 1]);
    }
    std::int16_t s16(std::uint32_t o) const { return std::int16_t(u16(o)); }
    std::uint32_t u32(std::uint32_t o) const {
        need(o, 4);
        return std::uint32_t(p[o]) << 24 | std::uint32_t(p[o + 1]) << 16 | std::uint32_t(p[o + 2]) << 8 | p[o + 3];
    }
};

struct TtZone {
    std::int32_t *x, *y, *ox, *oy, *oox, *ooy;
    std::uint8_t* onCurve;
    std::int16_t contours;
    std::int16_t *starts, *ends;
    std::uint8_t* touch;
};

// Byte offsets of a zone's arrays within its area.
struct TtZoneLayout {
    std::uint32_t touch, starts, ends, oox, ooy, ox, oy, x, y, onCurve, end;
};

struct TtContext;
using TtScaleProc = std::int32_t (*)(const struct TtGlobalState& gs, std::int32_t value);

// The instructions' graphics state: a default copy every glyph program
// starts from and the working copy the running program changes.
struct TtGraphicsState {
    std::int32_t cvtCutIn, singleWidthCutIn, singleWidthValue;
    std::uint32_t scanControl, instructControl;
    std::int32_t minimumDistance;
    std::int32_t superMask, period45; // super-round mask (-period); 45-degree period (2.30)
    std::int16_t period, phase, threshold;
    std::int16_t deltaBase, deltaShift;
    std::int16_t singleWidthFontUnits;
    std::uint8_t round, autoFlip;
};

// What the instructions see of the instance and glyph (area 4).
struct TtGlobalState {
    Fixed xStretch, yStretch;
    std::uint8_t nearIdentity, matrixBits;
    TtScaleProc scale;
    Fixed multiplier;
    std::int32_t numerator, denominator, shift;
    std::uint16_t ppem, pointSize;
    Fixed pixelsPerEm;
    std::uint32_t scanControl;
    std::int32_t compensation[4]; // by distance type: gray, black, white, fourth
    TtGraphicsState defaults, working;
    std::uint8_t preProgramRunning, fontProgramRunning;
    std::int16_t instructionDefs;
};
static_assert(sizeof(TtGlobalState) <= kTtGlobalStateSize);

// The scan converter's measures of one glyph outline: pixel bounds (the
// minima inclusive, the maxima exclusive), the most crossings a column or
// a row scan line can meet, the rows and the bits of a bitmap row.
// For filling, the bitmap and the crossing-list bases (the column lists
// only with dropout control); each scan line's block holds (maximum + 2)
// entries: the on-list from its start (count first), the off-list from its
// end (count last).
struct TtScanRecord {
    std::uint8_t* bitmap;
    std::int16_t* columnLists;
    std::int16_t* rowLists;
    std::int16_t xMin, yMin, xMax, yMax;
    std::uint16_t maxColumnCrossings, maxRowCrossings;
    std::uint16_t rows, rowWidth;
};

// A glyph outline as the scan converter takes it (26.6 points).
struct TtScanOutline {
    std::int32_t *x, *y;
    std::int16_t contours;
    std::int16_t *starts, *ends;
    std::uint8_t* onCurve;
};

// Measures the outline into the record, merging repeated points; 0x1201
// when a bound leaves the 16-bit range.
std::uint32_t ttScanBounds(TtScanOutline& outline, TtScanRecord& record);

// Fills the bitmap's rows bandLow .. bandHigh - 1 (top row first, every
// word written) under the non-zero winding rule, pixel centres on the
// outline counting as inside; a non-zero dropout word (the scan-control
// word) adds dropout pixels, its bit 0x10000 leaving out stubs.  Dropout
// control needs the whole bitmap as the band and the column lists.
std::uint32_t ttScanConvert(const TtScanOutline& outline, TtScanRecord& record, int bandLow, int bandHigh,
                            std::uint32_t dropout);

// The per-font working record (area 0).
struct TtContext {
    std::uintptr_t client;
    TtFetchProc fetch;
    TtReleaseProc release;
    std::uint16_t (*charMap)(TtContext& c, std::uint16_t code);
    std::uint32_t charMapSubtable; // subtable offset within `cmap`
    std::uint16_t glyphIndex;
    const std::uint8_t* directory;
    std::uint32_t directoryLength;
    void** areas;
    std::uint32_t state;
    TtZoneLayout twilightLayout, glyphLayout;
    TtZone twilight, glyph;
    TtScanRecord scan;
    std::int16_t bytesUsed;
    std::uint16_t unitsPerEm;
    std::uint16_t headFlags;
    std::int16_t indexToLocFormat;
    Fixed pointSize, pixelsPerEm, scale, pixelDiameter;
    std::int32_t matrix[9];
    std::uint8_t nearIdentity, nudge;
    std::uint16_t advance;
    std::int16_t sideBearing;
    std::uint32_t scanControl;
    std::uint32_t storageOffset, functionDefsOffset, instructionDefsOffset, cvtOffset, globalStateOffset;
    std::uint32_t cvtCount;
    std::uint32_t glyphLength;
    std::uint16_t maxp[16];
    std::int16_t tables[kTtTableKinds];
    std::uint16_t numberOfHMetrics;
    std::int16_t totalContours, totalPoints, componentNumber, componentFlags;
    TtAnswer* answer;
    Fixed xStretch, yStretch;          // of the current component
    Fixed instanceXStretch, instanceYStretch;
    std::int32_t componentMatrix[9];
    std::uint8_t componentIdentity;
    std::uint32_t deviceFlags;
    std::int16_t pointCount;
    std::uint8_t preProgramPending, fontProgramPending;

    TtGlobalState& globals() const {
        return *reinterpret_cast<TtGlobalState*>(static_cast<std::uint8_t*>(areas[4]) + globalStateOffset);
    }
};
static_assert(sizeof(TtContext) <= kTtContextAreaSize);

// Indices of the maxp copy.
enum {
    kMaxpNumGlyphs = 2, kMaxpPoints, kMaxpContours, kMaxpCompositePoints, kMaxpCompositeContours,
    kMaxpZones, kMaxpTwilightPoints, kMaxpStorage, kMaxpFunctionDefs, kMaxpInstructionDefs,
    kMaxpStackElements, kMaxpSizeOfInstructions, kMaxpComponentElements, kMaxpComponentDepth
};

// A fetched block, released when it goes out of scope (escapes included).
class TtBlock {
public:
    explicit TtBlock(TtContext& c) : c_(c) {}
    TtBlock(const TtBlock&) = delete;
    TtBlock& operator=(const TtBlock&) = delete;
    ~TtBlock() { reset(); }
    void reset() {
        if (bytes.p && c_.release) c_.release(c_.client, bytes.p);
        bytes = {};
    }
    TtBytes bytes;

private:
    TtContext& c_;
};

// File offset and length of a table (both 0 when absent).
void ttTableLocate(const TtContext& c, int kind, std::uint32_t* offset, std::uint32_t* length);
// `length` bytes at `offset` within a table (0xFFFFFFFF: the whole table)
// into `block`; an absent or empty table leaves it empty unless required.
void ttTableFetch(TtContext& c, int kind, std::uint32_t offset, std::uint32_t length, bool required, TtBlock& block);
void ttHorizontalMetrics(TtContext& c, std::uint16_t glyph, std::uint16_t* advance, std::int16_t* bearing);

// Glyph loading and fitting (ttGlyph.cpp).
void ttMatrixReduce(TtContext& c);
void ttTransformClassify(TtContext& c);
void ttScaleChoose(TtContext& c, std::uint32_t count, std::int32_t* destination, const TtBytes& source);
void ttGlyphLoadAndFit(TtContext& c, bool hinted);
void ttMetricTransform(const std::int32_t* m, Fixed* x, Fixed* y);
