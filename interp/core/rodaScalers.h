// The glyph scalers as the programming interface starts them: each fills a
// scaler interface record that the font types are registered with.  Until
// the scalers exist, every procedure of a record answers that it cannot
// render the glyph.
#pragma once

#include <cstdint>

constexpr int kScalerProcCount = 15;
constexpr std::int32_t kScalerEngineTrueType = 100;
constexpr std::int32_t kScalerEngineType1 = 102;
// Results of a scaler's set-up.
constexpr int kScalerNoMemory = 252;
constexpr int kScalerSetupFailed = 254;
// What a scaler procedure answers for a request it cannot serve.
constexpr int kScalerNotAvailable = 254;

using ScalerProc = int (*)(void* request);

struct ScalerInterface {
    std::int32_t engineId;
    ScalerProc procs[kScalerProcCount];
};

// The client record of the TrueType scaler: where its memory comes from.
struct ScalerClient {
    void* (*allocate)(std::uint32_t size);
};

// Bytes of each of the TrueType scaler's three shared work blocks.
constexpr std::uint32_t kTrueTypeWorkBlockSize = 4096;
constexpr int kTrueTypeWorkBlocks = 3;

int type1ScalerInterfaceInit(ScalerInterface* out);
// 0, kScalerNoMemory when a work block could not be had, or
// kScalerSetupFailed without a record or allocation procedure.
int trueTypeScalerInterfaceInit(ScalerInterface* out, const ScalerClient* client);
// The TrueType scaler's work blocks (null before a successful set-up).
void* trueTypeWorkBlock(int index);
