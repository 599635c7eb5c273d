// The glyph scalers' programming interface.  The font machinery reaches a
// scaler engine only through its ScalerInterface: fifteen procedures and the
// engine's id.  What the engine may ask of the font machinery comes in a
// ScalerClientProcs record, where an outline goes in ScalerPathProcs, and
// where a bitmap goes in a GlyphBitmap.
//
// Numbers marked 16.16 are Fixed.  Every procedure answers a result code
// (kScaler... below) unless said otherwise.  Requests either answer their
// final code at once or answer kScalerAccepted; the outcome is then collected
// with wait (or waitNext), or by polling.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"

// Result codes, shared by every engine.
constexpr int kScalerOk = 0;             // success, or done (state)
constexpr int kScalerBadArgument = -1;   // also malformed glyph program or unreadable font data
constexpr int kScalerScanFailure = -2;   // scan conversion failure; TrueType set-up failure
constexpr int kScalerSingular = -3;      // matrix cannot be inverted
constexpr int kScalerNoMemory = -4;      // allocation, work buffer or bitmap buffer refused
constexpr int kScalerRunsFull = -5;      // the run storage cannot grow
constexpr int kScalerNoBitmap = -6;      // no bitmap buffer
constexpr int kScalerOutsideBitmap = -7; // runs fell outside a caller-laid-out bitmap
constexpr int kScalerProgramFailed = -8; // the glyph program failed
constexpr int kScalerRefused = -9;       // rendering refused (small device value, huge glyph)
constexpr int kScalerMatrixTooLarge = -10;
constexpr int kScalerNoGlyphData = -11;  // fetchGlyphData answered none
constexpr int kScalerTranslation = -12;  // matrix translation above half a pixel
constexpr int kScalerAccepted = -13;     // request accepted, or instance busy (state)
constexpr int kScalerIdle = -14;         // instance idle (state)
constexpr int kScalerNotIdle = -15;      // request refused: instance not idle
constexpr int kScalerTooLarge = -16;     // glyph too large for a bitmap (state)

constexpr std::int32_t kScalerEngineTrueType = 100;
constexpr std::int32_t kScalerEngineType1 = 102;

constexpr int kScalerWorkBuffers = 5;
constexpr int kScalerProcCount = 15;

struct ScalerPoint {
    Fixed x;
    Fixed y;
};

struct ScalerBuffer {
    void* data;
    std::uint32_t size;
};

// Supply modes of ScalerMetrics: which character-space values the caller gives.
constexpr std::int32_t kMetricsFromGlyph = 0;
constexpr std::int32_t kMetricsWidthX = 1;
constexpr std::int32_t kMetricsSideBearingXWidthX = 2;
constexpr std::int32_t kMetricsAll = 4;

struct ScalerMetrics {
    Fixed sideBearingX;
    Fixed sideBearingY;
    Fixed widthX;
    Fixed widthY;
    std::int32_t supplyMode;
    Fixed deviceSideBearingX; // filled by the engine
    Fixed deviceSideBearingY;
    Fixed deviceWidthX;
    Fixed deviceWidthY;
};

struct ScalerGlyphRecord {
    ScalerBuffer** workBuffers; // kScalerWorkBuffers pointers
    ScalerMetrics* metrics;
    Fixed* boundingBox;         // x0, y0, x1, y1 in device space, filled by the engine
};

// One bit per pixel, 1 painted; rows of 32-bit words, the top bit of the
// first byte the leftmost pixel.  A bitmap needs rows x bytesPerRow bytes.
struct GlyphBitmap {
    std::uint8_t* buffer;
    std::uint32_t size;
    std::uint32_t bytesPerRow; // a whole number of words; 0 asks the engine to lay it out
    std::uint32_t reserved[2];
    std::int32_t rows;
    std::int32_t width;
    std::int32_t originX;      // minus the left pixel edge of the glyph box
    std::int32_t originY;      // minus the top pixel edge
    std::int32_t keepContents; // nonzero: OR the glyph into what is there
};

// Bytes per row of a bitmap of that many pixels: whole 32-bit words.
constexpr std::uint32_t glyphBitmapBytesPerRow(std::uint32_t width)
{
    return ((width + 31) / 32) * 4;
}

// Kinds of fetchGlyphData requests.
constexpr int kFetchSubroutine = 0;
constexpr int kFetchCharString = 1;
constexpr int kFetchCharStringOfCode = 2;
constexpr int kFetchFontBytes = 3;
constexpr int kFetchFontBytesRelease = 4;

struct ScalerClientProcs {
    // (n + 1, arguments then n then the OtherSubrs number, client data);
    // results are written back over the array from its first element.
    int (*runOtherSubr)(std::int32_t countPlusOne, Fixed* values, void* clientData);
    // Nonzero when the buffer now holds at least its old size plus bytes.
    int (*growWorkBuffer)(ScalerBuffer* buffer, std::uint32_t bytes, int keepContents, void* clientData);
    // Nonzero when buffer and size now hold at least bytes.
    int (*getBitmapBuffer)(std::uint32_t bytes, GlyphBitmap* bitmap, void* clientData);
    // Empty in the font machinery's records; the Type 1 engine's own copy
    // carries its run-growing procedure here.
    int (*growRuns)(std::int32_t shortfall, void* runs, std::int32_t zero, void* clientData);
    void* (*allocateBlock)(std::uint32_t bytes, void* clientData);
    void (*freeBlock)(void* block, void* clientData);
    void* (*fetchGlyphData)(int kind, void* request, void* clientData);
    Fixed substituteScale; // written by createInstance
};

struct ScalerPathProcs {
    void (*beginPath)(void* clientData, void* internal, std::int32_t largest, std::int32_t smallest);
    void (*moveTo)(const ScalerPoint* point, void* clientData, void* internal);
    void (*lineTo)(const ScalerPoint* point, void* clientData, void* internal);
    void (*curveTo)(const ScalerPoint* current, const ScalerPoint* c1, const ScalerPoint* c2,
                    const ScalerPoint* end, void* clientData);
    void (*closePath)(void* clientData);
    void (*endPath)(void* clientData); // never called by the engines
};

struct ScalerInterface {
    int (*createInstance)(void* fontData, const Fixed matrix[6], const Fixed* weights, Fixed dx, Fixed dy,
                          ScalerClientProcs* procs, void** instanceOut, void* clientData);
    int (*destroyInstance)(void* instance, ScalerClientProcs* procs, void* clientData);
    int (*renderRuns)(void* instance, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph,
                      void* band, void* runs, void* clientData);
    int (*renderBitmap)(void* instance, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph,
                        void* band, GlyphBitmap* bitmap, void* clientData);
    int (*renderOutline)(void* instance, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph,
                         const ScalerPathProcs* path, int hinting, void* clientData);
    int (*measureGlyph)(void* instance, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph,
                        void* clientData);
    void (*workBufferSizes)(std::int32_t sizes[kScalerWorkBuffers]);
    int (*setWeights)(const Fixed* weights, std::int32_t count, void* instance);
    void (*transformPoint)(void* instance, Fixed x, Fixed y, ScalerPoint* out);
    int (*releaseShared)(ScalerClientProcs* procs, void* clientData);
    int (*poll)(void* instance);
    int (*wait)(void* instance);
    int (*pollNext)(void* instance);
    int (*waitNext)(void* instance);
    int (*reset)(void* instance);
    std::int32_t engineId;
};

// The instance state protocol every engine shares: a 16-bit state word,
// kScalerIdle, kScalerAccepted (busy) or kScalerOk (done).
int scalerStatePoll(std::int16_t* state);
int scalerStateWait(std::int16_t* state);
int scalerStatePollNext(std::int16_t* state);
int scalerStateWaitNext(std::int16_t* state);
int scalerStateReset(std::int16_t* state);
