// The user-path operators (uappend, ufill, ueofill, ustroke, ustrokepath,
// upath) and the user path as a source of outlines: the fill driver and the
// region builders replay its segments on demand instead of reading a
// segment store.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/device/region.h"
#include "interp/graphics/pathStore.h"
#include "interp/graphics/userPath.h"

// Whether the run filler should take the path (the fill driver's test).
int upSourcePolygonTest(void* reader, int strict);

// The fill of an interpreted reader as a new region (never null).
regionRecord* userPathFillRegion(UserPathReader* reader, int rule);
// The stroke outline region of an interpreted reader with the current line
// parameters; a matrix, when given, is concatenated to the CTM for the
// stroke only.
regionRecord* userPathStrokeRegion(UserPathReader* reader, const Matrix* matrix);
// out becomes a path of the interpreted reader's segments (curves kept).
void userPathToPath(UserPathReader* reader, PathRecord* out);

// uappend's core: pops, appends to the current path and, with attachRegion,
// gives the path the cached fill region of a ucache path appended to an
// empty current path.  Answers whether the path was cacheable; copy (when
// not null) gets the reader before its box was read.
int userPathAppend(UserPathReader* copy, int attachRegion);

// The most elements upath makes.
constexpr std::uint32_t kUpathMaxElements = 65535;

void uappendOp();
void ufillOp();
void ueofillOp();
void ustrokeOp();
void ustrokepathOp();
void upathOp();
