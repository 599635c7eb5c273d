// Pattern dictionaries: makepattern turns a job's dictionary into a copy
// that carries an Implementation array (a handle naming the pattern's
// instance, and a gstate object with the pattern's own graphics state).
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/objects/object.h"
#include "interp/graphics/pathStore.h"

struct GraphicsState;

struct PatternInstance {
    PatternInstance* next;        // the instance list, newest first
    std::int32_t* xuidValues;     // copy of XUID, or null
    std::int32_t xuidCount;
    PSObject dictionary;          // what makepattern answered
    std::int32_t busy;            // 1 while PaintProc runs
    float xStep, yStep;
    float xStepDevice[2];
    float yStepDevice[2];
    float bboxOriginDevice[2];
    float bboxSizeDevice[2];
    float bbox[4];                // llx lly urx ury
    std::int32_t deviceBox[4];    // x0 x1 y0 y1
    Matrix patternCTM;
    Matrix creationCTM;
    Matrix matrix;
    std::int32_t tilingType;      // 1 or 2
    std::int32_t paintType;       // 1 coloured, 2 uncoloured
    std::int32_t skipCount;
    std::uint32_t handle;         // what element 0 of Implementation holds
};

// The instance of a pattern dictionary: typecheck unless the object is a
// dictionary whose Implementation names a live instance.
PatternInstance* patternInstanceFromDict(const PSObject& object);
// The graphics state a pattern was made under (element 1 of Implementation).
GraphicsState* patternGstateOf(const PSObject& pattern);
// The same, or null when the object carries no pattern state.
GraphicsState* patternGstateFind(const PSObject& pattern);
// Every live instance, newest first.
PatternInstance* patternInstances();
void patternInstanceFree(PatternInstance* instance);
// Takes every instance away: each pattern dictionary loses Implementation
// (no access check) and is no pattern any more.  The hook a host calls
// when its memory is short.
void patternInstancesDrop();

// Start-up (stage 0): empties the instance list and registers the restore
// notification that frees the instances a restore discards.
void patternModuleInit(int stage);

// The bounds of the four corners of a box under a matrix.
FloatBox boxCornersBounds(float x0, float y0, float x1, float y1, const Matrix& m);
// The integer box enclosing a box under a matrix: x0 x1 y0 y1, each
// within +-kDeviceCoordinateReach.
void bboxDeviceBox(const float bbox[4], const Matrix& m, std::int32_t out[4]);

// Device coordinates worked out in floating point come into integers only
// within this reach (so that the difference of two still fits 32 bits):
// what lies further out is off every device.
constexpr std::int32_t kDeviceCoordinateReach = 1 << 30;
// A device coordinate as an integer, held within the reach (not a number
// gives 0).
std::int32_t deviceCoordinateClamp(double v);

void makepatternOp();
// Sets the colour space to [/Pattern current-space] unless it is a pattern
// space already, then the colour to the pattern (and its components).
void setpatternOp();
