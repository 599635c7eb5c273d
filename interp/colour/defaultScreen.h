// The threshold stream, which reads a built screen's thresholds in the
// order of a Thresholds string (from memory or from the disk store), and
// the marking module's start-up around the default screen.
#pragma once

#include <cstdint>

#include "interp/colour/screen.h"
#include "interp/streams/stream.h"

// A readable stream over the screen's thresholds, repeating without end;
// the stream holds a reference of the screen.  limitcheck when memory is
// short.
StreamRecord* screenStreamOpen(ScreenRecord* screen);
// The total of the Thresholds order: width x height, or the sum of the two
// squares of a two-square screen.
std::int32_t thresholdStreamTotal(const ScreenRecord* screen);
// The stream's screen when it is a threshold stream nobody has read yet.
ScreenRecord* thresholdStreamScreen(StreamRecord* stream);

// Start-up of the marking module: the cap of paged buffers, the default
// screen set as every raster device's default halftone, the raster device
// tables and the hooks through which marking reaches the colour code.
void defaultScreenInit();
// Whether the marking back end's hook table is installed.
bool markHooksInstalled();
