// The rectangle operators: rectfill and rectclip over one rectangle (four
// numbers) or a list (an array, packed array or encoded number string of
// numbers in groups of four).  Axis-aligned rectangles within +-16000 are
// filled straight as device trapezoids; the rest go through a path.
#pragma once

#include "interp/arith/matrix.h"
#include "interp/graphics/pathStore.h"

// Pops the operands and makes the current path the rectangles' subpaths.
void rectsToPath();
// A new store with the rectangle path through the matrix (or the CTM).
SegmentStore* rectPathBuild(float x, float y, float w, float h, const Matrix* matrix);

void rectfillOp();
void rectclipOp();
