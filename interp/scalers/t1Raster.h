// The Type 1 rasteriser: the outline of one glyph, handed over point by
// point in device pixels (16.16), becomes a run list, for every pixel row
// the sorted, disjoint runs of set pixels.  Scan lines go through pixel
// centres: a pixel is set when its centre lies inside the outline by the
// even-odd rule, a centre exactly on a left crossing being outside and one
// exactly on a right crossing inside; two crossings of a row with no centre
// between them still give the pixel holding their midpoint.
//
// Every crossing of the outline with a centre row is a node of its
// contour's chain in a node store that the caller lends (the first work
// buffer of a glyph request); a full store throws T1NodeStoreFull from any
// sink, and the caller grows the store and starts the glyph again.  One
// glyph is rasterised at a time.
//
// The run-list conversions (into a bitmap, the union of two run lists with
// an offset, a bitmap into a run list) are here too.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/scalers/t1Transform.h"

// One node of the store: a crossing, a vertex or a separator.
struct T1Node {
    std::uint16_t flags;
    std::int16_t column;
    std::int32_t link; // next crossing of the row (node index, -1 none), or a walk distance
    Fixed x;
    Fixed y;
};
constexpr std::uint32_t kT1NodeBytes = 16;

// Node flags.
constexpr std::uint16_t kNodeLowerIsNext = 0x0001;
constexpr std::uint16_t kNodeLowerIsPrevious = 0x0002;
constexpr std::uint16_t kNodeNextRight = 0x0004;
constexpr std::uint16_t kNodePreviousRight = 0x0008;
constexpr std::uint16_t kNodeSlopeClass = 0x00F0;
constexpr std::uint16_t kNodeUpperPartner = 0x0100;
constexpr std::uint16_t kNodeMoved = 0x0200;
constexpr std::uint16_t kNodeLeftEnd = 0x0400;
constexpr std::uint16_t kNodeStub = 0x0800;
constexpr std::uint16_t kNodeLink = 0x1000;
constexpr std::uint16_t kNodeVertex = 0x2000;
constexpr std::uint16_t kNodeSeparator = 0x3000;

// Thrown by the sinks when the node store is full.
struct T1NodeStoreFull {};

struct T1WorkBuffer {
    void* data;
    std::uint32_t size;
};

// A run list: for each row y0 .. y1 - 1, the number of runs, then that many
// (start, end) column pairs, end exclusive.
struct GlyphRuns {
    std::int16_t x0, x1;
    std::int16_t y0, y1;
    std::int16_t length; // 16-bit units of data in use
    std::int16_t* data;
    std::int32_t flags;
    std::int32_t reserved[2];
    std::uint32_t capacity; // bytes at data
};
constexpr std::int32_t kRunsMaxUnits = 32768;

// One bit per pixel, 1 painted; rows of whole 32-bit words, the top bit of
// the first byte the leftmost pixel.
struct T1Bitmap {
    std::uint8_t* buffer;
    std::uint32_t size;
    std::uint32_t bytesPerRow; // 0 asks the conversion to lay the bitmap out
    std::uint32_t reserved[2];
    std::int32_t rows;
    std::int32_t width;
    std::int32_t originX; // minus the left pixel edge of the glyph box
    std::int32_t originY; // minus the top pixel edge
    std::int32_t keepContents;
};

// Where run data and bitmaps grow: growRuns (shortfall in bytes) updates
// the record's data and capacity; getBitmap makes buffer and size hold at
// least bytes.  Either may be absent (a refusal).
struct T1RasterClient {
    int (*growRuns)(std::int32_t shortfall, GlyphRuns* runs, std::int32_t zero, void* clientData) = nullptr;
    int (*getBitmap)(std::uint32_t bytes, T1Bitmap* bitmap, void* clientData) = nullptr;
    void* clientData = nullptr;
};

// Rows limited to y0 .. y1 - 1; x0 must be -32768 and x1 32767.
struct T1Band {
    std::int32_t x0, y0, x1, y1;
};

struct Type1RasterSetup {
    bool smallSize = false;     // the instance's small-size flag
    bool hinted = false;        // hint-x or hint-y
    bool slopeAdjust = false;
    Fixed glyphScale = 0;       // the larger axis scale, pixels
    Fixed slopeWeight = 0;      // mean dominant stem width, pixels
    const T1Band* band = nullptr;
    Fixed flatness = 0x9000;
};

// Results.
constexpr int kRasterOk = 0;
constexpr int kRasterBadBand = -2;
constexpr int kRasterRunsFull = -5;
constexpr int kRasterNoBitmap = -6;
constexpr int kRasterClipped = -7;
constexpr int kRasterTooLarge = -9;

void type1RasterSetWorkBuffer(const T1WorkBuffer* buffer);
void type1RasterBegin(const Type1RasterSetup* setup);
void type1RasterMoveTo(const T1Point* point);
void type1RasterLineTo(const T1Point* point);
void type1RasterCurveTo(const T1Point* p0, const T1Point* p1, const T1Point* p2, const T1Point* p3);
void type1RasterClosePath();
// Ends the glyph and writes its run list; box receives x0, y0, x1, y1 in
// 16.16 (all 0 for an empty glyph).
int type1RasterEnd(GlyphRuns* runs, Fixed box[4], const T1RasterClient* client);

// What the rasteriser decided at Begin (for the tests).
struct T1RasterModes {
    bool everyVertex;
    bool cornerRepair;
    bool slopeAdjust;
    Fixed slopeTable[6];
};
T1RasterModes type1RasterModes();

int type1RunsToBitmap(const GlyphRuns* runs, T1Bitmap* bitmap, const T1RasterClient* client);
int glyphRunsMerge(const GlyphRuns* first, const GlyphRuns* second, std::int32_t dx, std::int32_t dy, GlyphRuns* out,
                   const T1RasterClient* client);
int glyphBitmapToRuns(const T1Bitmap* bitmap, GlyphRuns* runs, const T1RasterClient* client);

// The curve flatness of an instance from its larger em scale: 0.5625 pixel
// up to 8 pixels, 1.5625 from 50, a straight ramp between.
Fixed type1Flatness(Fixed emScale);
