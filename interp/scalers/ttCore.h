// The TrueType glyph engine: a self-contained core behind the TrueType
// scaler front.  It knows no PostScript objects; its caller hands it memory
// areas and a way to read the font's tables, and it answers metrics and
// outlines through plain records and small result codes.
//
// Font data is untrusted: every read is checked against the block it comes
// from, every count against the font's own maxima and the areas the caller
// sized from them.  Errors found in depth escape to the call by an
// exception private to the core; every block fetched from the client is
// released on every exit.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"

// Result codes (0 is success).
enum TtResult : std::uint32_t {
    kTtOk = 0,
    kTtNoContext = 0x1001,
    kTtNoRequest = 0x1002,
    kTtNoDispatch = 0x1004,
    kTtOutOfOrder = 0x1005,
    kTtNoAnswer = 0x1009,
    kTtGlyphRange = 0x100A,
    kTtUndefinedInstruction = 0x1101,
    kTtTooManyPoints = 0x1401,
    kTtInstructionsTooLong = 0x1402,
    kTtTooManyContours = 0x1403,
    kTtBadMagic = 0x1405,
    kTtNoCharMap = 0x1406,
    kTtBadContourCount = 0x1407,
    kTtNoData = 0x1408,
    kTtTableMissing = 0x1409,
    kTtCharMapFormat = 0x140A,
    // Font data that is short, out of range or self-contradictory.
    kTtBadData = 0x140B,
};

// The index used everywhere for tables.
enum TtTableKind : int {
    kTtHead, kTtHhea, kTtLoca, kTtMaxp, kTtCvt, kTtPrep, kTtGlyf, kTtGdir, kTtHmtx, kTtCmap, kTtFpgm,
    kTtTableKinds
};

// Nominal sizes of the three shared areas.
constexpr std::uint32_t kTtContextAreaSize = 848;
constexpr std::uint32_t kTtDispatchAreaSize = 1024;
constexpr std::uint32_t kTtScanAreaSize = 2096;
constexpr std::uint32_t kTtGlobalStateSize = 200;

// The client's data access.  fetch answers `*length` bytes at `offset` of
// the font file (for kind kTtGdir: the bytes of glyph `offset`, setting
// `*length`), or null; release is called once for every block answered.
using TtFetchProc = const std::uint8_t* (*)(std::uintptr_t client, std::uint32_t offset,
                                            std::uint32_t* length, int kind);
using TtReleaseProc = void (*)(std::uintptr_t client, const std::uint8_t* block);

struct TtRequest {
    std::uint32_t reserved = 0;
    void* areas[8] = {};
    // The sfnt header and table records as they stand in the font, and
    // how many bytes of them the caller holds.
    const std::uint8_t* directory = nullptr;
    std::uint32_t directoryLength = 0;
    TtFetchProc fetch = nullptr;
    TtReleaseProc release = nullptr;
    std::uintptr_t client = 0;
    struct {
        Fixed pointSize = 0;
        std::int16_t xResolution = 0, yResolution = 0;
        Fixed pixelDiameter = 0;
        const std::int32_t* matrix = nullptr; // 3x3, rows; columns 16.16, 16.16, 2.30
        void* trace = nullptr;
    } transform;
    struct {
        std::uint16_t charCode = 0xFFFF;
        std::uint16_t glyphIndex = 0;
    } select;
    struct {
        void* hook = nullptr;
        void* trace = nullptr;
    } outline;
    struct {
        std::int16_t lowRow = 0, highRow = 0;
    } scan;
};

struct TtVector {
    Fixed x = 0, y = 0;
};

struct TtAnswer {
    std::uint32_t sizes[8] = {};
    std::uint16_t glyphIndex = 0;
    std::uint16_t bytesUsed = 0;
    TtVector advance;            // scaled, through the matrix
    TtVector cornerFromOrigin2;  // bitmap top-left relative to P[n+2]
    TtVector sideBearing;
    TtVector sideBearingFitted;  // P[n+3] - P[n]
    TtVector deviceAdvance;      // P[n+1] - P[n]
    TtVector cornerFromOrigin;   // bitmap top-left relative to P[n]
    TtVector unscaledAdvance;    // ems
    TtVector unscaledSideBearing;
    std::uint8_t* bitmap = nullptr;
    std::int16_t rowBytes = 0;
    std::int16_t lowRow = 0, leftColumn = 0, highRow = 0, rightColumn = 0;
    Fixed fontExtent = 0;
    std::uint32_t notWritten = 0;
    std::int16_t outlinePresent = 0;
    std::int16_t contours = 0;
    std::int32_t* x = nullptr; // 26.6
    std::int32_t* y = nullptr;
    std::int16_t* starts = nullptr;
    std::int16_t* ends = nullptr;
    std::uint8_t* onCurve = nullptr;
    const std::int32_t* scaledCvt = nullptr;
};

// Where a path goes (points 16.16, y pointing down).
struct TtOutlineSink {
    void (*begin)(void* caller);
    void (*moveto)(TtVector p, void* caller);
    void (*lineto)(TtVector p, void* caller);
    void (*curveto)(TtVector current, TtVector c1, TtVector c2, TtVector end, void* caller);
    void (*close)(void* caller);
};

std::uint32_t ttWorkAreaSizes(TtRequest* request, TtAnswer* answer);
std::uint32_t ttCoreInit(TtRequest* request, TtAnswer* answer);
std::uint32_t ttFontOpen(TtRequest* request, TtAnswer* answer);
std::uint32_t ttTransformSet(TtRequest* request, TtAnswer* answer);
std::uint32_t ttGlyphSelect(TtRequest* request, TtAnswer* answer);
std::uint32_t ttGlyphMetrics(TtRequest* request, TtAnswer* answer);
std::uint32_t ttGlyphOutlineUnhinted(TtRequest* request, TtAnswer* answer);
std::uint32_t ttGlyphOutlineHinted(TtRequest* request, TtAnswer* answer);
// Bitmap bounds, device metrics and the sizes of areas 5 to 7 of the
// outline just made.
std::uint32_t ttBitmapBounds(TtRequest* request, TtAnswer* answer);
// Fills the bitmap (area 5) for the request's band of rows (highest not
// above lowest: the whole bitmap), with dropout control when it is on and
// the band is the whole bitmap.
std::uint32_t ttBitmapScan(TtRequest* request, TtAnswer* answer);
// Whether dropout control is on for a scan-control word and device flags
// (the word itself when on, else 0).
std::uint32_t ttDropoutWanted(std::uint32_t scanControl, std::uint32_t deviceFlags);
// Selects the `cmap` subtable for character codes (platform 0xFFFF: none).
std::uint32_t ttCharMapSelect(TtRequest* request, std::uint16_t platform, std::uint16_t encoding);
// Reverses the outline's contours in place.
void ttOutlineToPath(const TtAnswer& answer, const TtOutlineSink& sink, void* caller);

// Wrapping arithmetic: font programs, coordinates and the positions made
// from them may be anything, and must never trap.
inline std::int32_t wrapAdd(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }
inline std::int32_t wrapSub(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) - std::uint32_t(b)); }

// Fixed-point routines of the core.
std::int32_t ttMulDiv(std::int32_t a, std::int32_t b, std::int32_t d);
std::int32_t ttMulDiv16(std::int32_t a, std::int32_t b, std::int32_t d);
std::int32_t ttMul2Dot14(std::int32_t a, std::int32_t b);
std::int16_t ttMul2Dot14Short(std::int16_t a, std::int16_t b);
