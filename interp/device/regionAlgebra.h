// Region algebra: boxes against boxes, run tables against run tables and
// trapezoids, trapezoids against trapezoids, overlap and insideness tests,
// cutting item lists by a clip, and the intersection of two regions.
//
// Relations answer 0 (the first lies wholly inside the second), 1
// (disjoint) or 2 (partly overlapping).  Run tables handed to a callback
// point into the caller's scratch buffer and trapezoids into the caller's
// storage: both are valid only during the call.
#pragma once

#include <cstdint>

#include "interp/device/region.h"

using RunPieceProc = void (*)(const RunTable* table, void* arg);
using TrapPieceProc = void (*)(const Trapezoid* trap, void* arg);
using TrapListProc = void (*)(const Trapezoid* traps, std::int32_t count, void* arg);

int bboxRelation(const Box16& a, const Box16& b);
int bboxRelationInt(const Box32& a, const Box32& b);
int bboxRelationFloat(const FloatBox& a, const FloatBox& b);
int rectRelation(const FloatBox& a, const FloatBox& b);
int regionCommonOrigin(regionRecord* a, regionRecord* b);

// With a null scratch: 1 at the first overlapping pair of runs, else 0.
int regionIntersectRuns(const RunTable* a, const RunTable* b, void* scratch, std::int32_t size, RunPieceProc piece,
                        void* arg);
int regionIntersectRect(const RunTable* table, const Trapezoid* trap, void* scratch, std::int32_t size,
                        RunPieceProc piece, void* arg);
// rows: {y0, y1} or null.
void trapIntersect(const Trapezoid* a, const Trapezoid* b, const std::int16_t* rows, TrapPieceProc piece, void* arg);
// -1, 0 or a split row 1 .. n - 1.
int trapEdgeCompare(const TrapEdge& e1, const TrapEdge& e2, std::int32_t n);
// An edge of a trapezoid of rows [t0, t1) re-expressed for the rows [r0, r1).
TrapEdge trapEdgeClip(const TrapEdge& e, std::int32_t t0, std::int32_t t1, std::int32_t r0, std::int32_t r1);
// inner: {largest left x, smallest right x}; outer: {smallest left x, largest right x}.
int boxTrapRelation(const Box16& box, const Trapezoid& trap, std::int16_t inner[2], std::int16_t outer[2],
                    Trapezoid* cut);
int bboxClipToRegion(const RunTable* table, const Box16& box);
int regionsOverlap(regionRecord* a, regionRecord* b);
int runsClipRows(const Trapezoid* traps, std::int32_t count, std::int32_t x, std::int32_t y);

void trapsThroughRegion(const Trapezoid* clip, std::int32_t clipCount, const Trapezoid* traps, std::int32_t count,
                        const Box16& markBox, TrapListProc list, void* arg);
void rectsThroughRegion(const Trapezoid* clip, std::int32_t clipCount, const RunTable* table, RunPieceProc piece,
                        void* scratch, std::int32_t size, void* arg);
void trapsThroughRunTable(const Trapezoid* traps, std::int32_t count, const Box16& markBox, const RunTable* clip,
                          RunPieceProc piece, TrapListProc list, void* scratch, std::int32_t size, void* arg);

// What the pair procedures of regionEnumerate get: the pair's common origin,
// the scratch buffer and the caller's argument.
struct RegionPairContext {
    std::int32_t originX, originY;
    void* scratch;
    std::int32_t size;
    void* arg;
};
using TrapPairProc = void (*)(const Trapezoid* a, const Trapezoid* b, RegionPairContext* ctx);
using RunTrapPairProc = void (*)(const RunTable* table, const Trapezoid* trap, RegionPairContext* ctx);
using RunPairProc = void (*)(const RunTable* a, const RunTable* b, RegionPairContext* ctx);

void regionEnumerate(regionRecord* a, regionRecord* b, void* scratch, std::int32_t size, TrapPairProc trapPair,
                     RunTrapPairProc runTrap, RunPairProc runPair, void* arg);
// The intersection as a new chain, or null when memory is short.
regionRecord* regionEnumerateLocked(regionRecord* a, regionRecord* b, void* scratch, std::int32_t size);
