// The glyph scalers as the start-up sets them up: each fills a scaler
// interface record that the font types are registered with.  The
// TrueType engine also takes its three shared areas through the client
// record's allocateBlock (trueTypeScalerInterfaceInit, trueTypeWorkBlock).
#pragma once

#include <cstdint>

#include "interp/scalers/scalerInterface.h"
#include "interp/scalers/ttFront.h"

// The Type 1 engine needs no shared areas: 0.
int type1ScalerInterfaceInit(ScalerInterface* out);
