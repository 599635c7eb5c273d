// Arcs: arc, arcn, arcto and arct, and the two builders behind them.  The
// builders deliver device-space segments through four path procedures, so
// the same code appends arcs to the current path and feeds user paths.
// Every arc becomes cubic curves, one per piece of at most 90 degrees.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"

struct PathRecord;

struct ArcPathProcs {
    int (*startTest)(void* data);   // non-zero: the arc opens a subpath with moveto
    void (*moveto)(float x, float y, void* data);
    void (*lineto)(float x, float y, void* data);
    void (*curveto)(float x1, float y1, float x2, float y2, float x3, float y3, void* data);
};

// Whole quarter turns one arc may have (1024 turns); an arc of more, or
// with angles too large to split into pieces precisely, is a limitcheck and
// appends nothing.
constexpr double kArcMaxQuadrants = 4096.0;

constexpr double kArcDegreesToRadians = 0.017453292519943295;
constexpr double kArcControlFactor = 1.3333332538604736; // 4/3 rounded to a float
constexpr float kArcQuadrantControl = 0.552f;

void arcBuild(float x, float y, double r, double angle1, double angle2, int counterclockwise,
              const ArcPathProcs& procs, const Matrix& matrix, void* data);
void arcToBuild(float x0, float y0, float x1, float y1, float x2, float y2, float r, FloatPoint* t1, FloatPoint* t2,
                const ArcPathProcs& procs, const Matrix& matrix, void* data);
void arcAppend(float x, float y, float r, float angle1, float angle2, int counterclockwise, PathRecord* path);
// Half the difference of the gaps between the circle's extremes and the
// pixel edges beyond them.
float arcCentringOffset(float centre, float radius);
// The procedures that append to a path record (data: the PathRecord).
const ArcPathProcs& arcPathProcs();

void arcOp();
void arcnOp();
void arctoOp();
void arctOp();
