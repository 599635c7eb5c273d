// The insideness tests: whether a point, or any pixel of an aperture (a
// user path filled with the nonzero rule), would be painted by filling or
// stroking the current path or a user path.  Everything is decided on
// device regions; nothing is painted and the current path stays as it is.
#pragma once

#include "interp/device/region.h"

// Whether the device pixel under the user point (x, y) lies in the region.
bool regionHitPoint(const regionRecord* region, float x, float y);

void infillOp();
void ineofillOp();
void instrokeOp();
void inufillOp();
void inueofillOp();
void inustrokeOp();
