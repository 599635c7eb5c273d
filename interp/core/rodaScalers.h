// The glyph scalers as the programming interface starts them: each fills a
// scaler interface record that the font types are registered with.  The
// Type 1 record is the Type 1 engine; until the TrueType scaler exists,
// every procedure of its record answers that it cannot serve the request.
#pragma once

#include <cstdint>

#include "interp/fonts/scalerInterface.h"

// What a stand-in procedure answers for a request it cannot serve.
constexpr int kScalerNotAvailable = kScalerBadArgument;

// Bytes of each of the TrueType scaler's three shared work blocks.
constexpr std::uint32_t kTrueTypeWorkBlockSize = 4096;
constexpr int kTrueTypeWorkBlocks = 3;

int type1ScalerInterfaceInit(ScalerInterface* out);
// 0; kScalerNoMemory when a work block could not be had through the
// record's allocateBlock; kScalerScanFailure (set-up failed) without a
// record or allocation procedure.
int trueTypeScalerInterfaceInit(ScalerInterface* out, ScalerClientProcs* client, void* clientData);
// The TrueType scaler's work blocks (null before a successful set-up).
void* trueTypeWorkBlock(int index);
