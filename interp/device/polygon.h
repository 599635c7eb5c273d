// Scan conversion under one coverage rule: a pixel belongs to a shape when
// any part of it lies inside the shape; a boundary exactly on a pixel edge
// adds only the pixel on the inside.  Coordinates are 16.16 fixed point.
//
// The polygon converter turns closed polygons (nonzero or even-odd) into
// run tables gathered in its 16 KB scratch buffer, which it also lends to
// the glyph code and the mask devices.  The trapezoid emitters turn one
// continuous trapezoid or one zero-width segment into a Trapezoid appended
// to a trapezoid sink.
#pragma once

#include <cstdint>

#include "interp/device/region.h"

// The path code's trapezoid consumer, as far as the emitters use it: the
// third procedure of its table hands the sink's region on and empties it;
// the region (kind 1) has its own item buffer and capacity; the top bit of
// the flags word says the region's box is not maintained.
struct TrapezoidSink;
struct TrapezoidSinkProcs {
    void (*begin)(TrapezoidSink* sink);
    void (*end)(TrapezoidSink* sink);
    void (*flush)(TrapezoidSink* sink);
};
struct TrapezoidSink {
    const TrapezoidSinkProcs* procs;
    regionRecord region;
    std::uint32_t flags;
};
constexpr std::uint32_t kSinkNoBox = 0x80000000u;

constexpr std::uint32_t kFatalPolyLent = 0xF1001080u;
constexpr std::uint32_t kFatalPolyNotLent = 0xF1001081u;
constexpr std::uint32_t kFatalPolyDistance = 0xF1001082u;

using PolyRunsProc = void (*)(const RunTable* table, void* arg);

void polyRegionBegin();
// Files from now on only the edges that meet rows firstRow .. lastRow
// (inclusive), until the next polyRegionBegin: a polygon too large for
// memory is converted a band of rows at a time, the path walked once for
// each band and only that band's rows finished.
void polyRegionRowWindow(std::int32_t firstRow, std::int32_t lastRow);
void polyRegionLineTo(std::int32_t x, std::int32_t y);
void polyRegionClose();
// Rows firstRow .. lastRow inclusive.  An error raised by the callback
// leaves the converter reset and its scratch free.
void polyRegionFinish(int evenOdd, PolyRunsProc callback, std::int32_t firstRow, std::int32_t lastRow, void* arg);
void* polyScratchBorrow(std::int32_t* sizeOut);
void polyScratchReturn();
// Forgets the converter (a fresh interpreter memory; tests).
void polyModuleReset();

void regionFromRuns(std::int32_t yBottom, std::int32_t yTop, std::int32_t xLeftBottom, std::int32_t xRightBottom,
                    std::int32_t xLeftTop, std::int32_t xRightTop, TrapezoidSink* sink);
void regionFromTraps(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, TrapezoidSink* sink);
void regionAddTraps(const regionRecord* chain, TrapezoidSink* sink);
void edgeStepInit(TrapEdge* edge, std::int32_t x, std::int32_t dx, std::int32_t dy, std::int32_t distance);
