// Glyph outline offsetting: a glyph outline filled with every edge moved
// along its normal by a small device-space distance (to the left of its
// direction of travel under a CTM of positive determinant), neighbouring
// edges joined with miters cut at 1.5 pixels.  The fill runs at a reduced
// flatness and, since offset outlines can defeat the filler, is retried up
// to three times with the flatness doubled each time.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"

struct PathRecord;

// offset and diagonal are 16.16 device distances: every edge moves by
// offset plus diagonal times |ux uy| of its unit direction.
void fillPathAdjusted(PathRecord* path, Fixed offset, Fixed diagonal);

// Attempts one fill may make.
constexpr int kOffsetFillAttempts = 4;
// Called at the start of every attempt with its number (0 first) and
// flatness; it may raise to make the attempt fail (tests).
using OffsetAttemptHook = void (*)(int attempt, float flatness);
void outlineOffsetAttemptHookSet(OffsetAttemptHook hook);
