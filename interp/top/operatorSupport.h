// The native operator interface: the core's part (interp/exec/
// operatorSupport.h) with the graphics state and matrices for extension
// code.  Host extensions and the interpreter's own ProcSet operators are
// written on it.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/exec/operatorSupport.h"
#include "interp/objects/object.h"

struct Device;
struct FloatBox;
struct GraphicsState;
struct SampledTransfer;
struct regionRecord;

// ---- Matrices ---------------------------------------------------------------------------
// A matrix array or packed array of six numbers.
void operandPopMatrix(Matrix* out);
// Stores the matrix into the array and pushes the array.
void operandPushMatrix(const PSObject& array, const Matrix& matrix);

// ---- The graphics state, for extension code ---------------------------------------------
// Where a state is optional, null stands for the current one.

// Pops a readable gstate object (invalidaccess otherwise) and answers its
// state; a null operand answers the current state; other types: typecheck.
GraphicsState* operandPopGState();
Matrix* gstateMatrix(GraphicsState* state);
Device* gstateDevice(GraphicsState* state);
struct GStateSnapshot {
    std::uint32_t halftoneWord;      // the halftone record's first word, 0 without one
    std::int32_t halftonePhase[2];
    std::uint8_t colour[4];          // the colour's device value
    std::uint32_t* extension;        // the host extension word
    SampledTransfer* transferTables; // the active transfer's sampled tables, null without them
};
void gstateSnapshot(GraphicsState* state, GStateSnapshot* out);
// The host extension word; null when there is no current state.
std::uint32_t* gstateExtensionWord(GraphicsState* state);
// Bit 30 of the current state's flags word, as 0 or 1.
int currentGStateFlag();
// The region painting clips to: null and 0 for an empty clip path;
// otherwise 1, with 2 added when it is a single rectangle.
int currentClipRegion(regionRecord** out);
// A user-space rectangle through the matrix (null: the CTM) as a device
// box; whether it stays axis-aligned.
bool userRectToDevice(float x, float y, float width, float height, const Matrix* matrix, FloatBox* out);
// The current clip path's bounding box; 1 when the clip path's cached
// region is an even-odd one.
int currentClipBounds(FloatPoint* low, FloatPoint* high);
// The current device's value for a colour: the two values are the colour
// space and its components as the device's conversion takes them.
void currentColourToDevice(const void* space, const float* components, std::uint8_t out[4]);
