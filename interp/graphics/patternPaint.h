// Painting with a pattern colour, two ways: through a cached cell (the
// pattern's PaintProc runs once into a cell device the current device
// makes, kept in the pattern's own graphics state, and the marking side
// repeats the cell), or directly (the area to paint becomes the clip and
// PaintProc runs once for every repetition that can touch it).
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/objects/object.h"

struct Device;
struct GraphicsState;
struct PatternInstance;
struct regionRecord;

// What a device's pattern-cell slot (18) is given: the geometry here, the
// halftone phase (two integers), eight floats (the X step vector, the Y
// step vector, the BBox origin and the BBox size, all device vectors), the
// PaintType and the retry flag (a device answers null to a retry).
struct PatternCellGeometry {
    Matrix patternCTM;
    std::int32_t deviceBox[4]; // x0 x1 y0 y1
};

// The cell device held in the current pattern's own state, or null (no
// pattern colour, a null pattern, or the pattern has no cell).
Device* patternGstateDevice();
// 1 when a pattern colour has no cell device that accepts a paint now.
int patternPaintNeeded();
// Makes the object the pattern being painted and tries to give it a cell.
void patternCellPrepare(const PSObject& pattern);
void patternCellRender(PatternInstance* instance, int retry);
// Puts the null device back into a pattern's state (giving up its cell).
void patternGstateDropDevice(GraphicsState* state);
// Runs PaintProc once: 0 done, 1 PaintProc raised an error (pending in the
// interpreter), 2 busy or set-up failed.
int patternPaintProcRun(PatternInstance* instance, int inCell);
// Tiles the current path (filled with the rule, or stroked first) or the
// region with the current pattern directly: limitcheck when that takes more
// than kPatternTilesMost tiles, or tiles further than 2^31 steps from the
// pattern's origin (a box or an area far larger than the step).
void patternPaint(regionRecord* region, int rule, int strokeFirst);
// The paint procedure mark lists are painted with: the region tiled.
void patternCellPaintRegion(regionRecord* region, void* argument);
// The pattern last prepared or painted.
PSObject patternBeingPainted();
// Whether colour operators are to take their operands and do nothing: an
// uncoloured pattern's PaintProc is running (its marks take the colour the
// pattern is painted with).
bool patternColourIgnored();

// Installs the painting hooks (start-up, stage 0).
void patternPaintInit(int stage);

constexpr std::int32_t kPatternSkipAfterFailure = 10;
// The most tiles one direct tiling runs the PaintProc for.
constexpr std::int64_t kPatternTilesMost = std::int64_t(1) << 24;
constexpr std::uint32_t kFatalPatternNoInstance = 0x28000311u;   // a cell rendering without an instance
constexpr std::uint32_t kFatalPatternCellEscape = 0x28000312u;   // an error escaped a cell's PaintProc run
constexpr std::uint32_t kFatalPatternTilingType = 0x28000314u;   // a tiling type other than 1 or 2
