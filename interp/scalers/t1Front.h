// The Type 1 engine behind the scaler interface: instances made from a
// font's digested values (Type1EngineData) and a glyph matrix, glyph
// requests that run the charstring interpreter into the rasteriser (runs,
// bitmaps) or into the caller's path procedures (outlines), the request
// state every instance carries, and the adapters between the caller's
// client procedures and the interpreter's and rasteriser's own.
//
// A glyph request is a CharStringDescriptor: the glyph's decrypted
// charstring and the font's subroutine table as offsets into one block of
// decrypted subroutines, every length checked before a byte is read.
#pragma once

#include <cstdint>

#include "interp/scalers/scalerInterface.h"
#include "interp/scalers/t1Charstring.h"
#include "interp/scalers/t1HintSetup.h"
#include "interp/scalers/t1Raster.h"
#include "interp/scalers/t1Request.h"

// Instance flag bits beyond those of t1Transform and t1Charstring.
constexpr std::uint32_t kType1FlagForceBold = 0x80;
constexpr std::uint32_t kType1FlagSlopeAdjust = 0x40;
constexpr std::uint32_t kType1FlagTwoPass = 0x20;
// kT1SmallSizeSpacing (0x10): small size.

struct Type1ScalerInstance {
    T1Instance core;              // what the charstring interpreter reads
    T1HintParameters hints;
    T1DominantStems dominant;
    std::int16_t state = kScalerIdle;
    void* extraBlock = nullptr;
    Fixed dx = 0, dy = 0;         // device values
    Fixed emSize = 0;
    Fixed scaleX = 0, scaleY = 0; // device lengths of one em along x and y
    Fixed flatness = 0;
    std::uint32_t flags = 0;
    Fixed deviceBox[4] = {};      // the widened font box in device space
    bool hinting = false;
    Fixed counterParameter = 0;   // ExpansionFactor
    Fixed privateNumbers[4] = {};
    std::int32_t uniqueId = 0;
};

// Where the rasteriser stops: a glyph at this many pixels per em or more
// is drawn as an outline.
constexpr Fixed kType1RasterScaleLimit = 400 * kFixedOne;
// Work buffer 0 (the rasteriser's nodes) grows by at most this much a step,
// up to 64 KB, at most this many times a glyph.
constexpr std::uint32_t kType1NodeGrowthStep = 0x2000;
constexpr std::uint32_t kType1NodeStoreMax = 0x10000;
constexpr int kType1NodeGrowthRetries = 6;

// Instance set-up: 0, or -12, -10, -3 from the matrix check.
int type1InstanceSetup(const Type1EngineData* data, const Fixed matrix[6], const Fixed* weights, Fixed dx, Fixed dy,
                       ScalerClientProcs* procs, Type1ScalerInstance* instance);
int type1ScalerSetWeights(const Fixed* weights, std::int32_t count, void* instance);

// Fills the interface with the Type 1 engine (engine id 102).
void type1ScalerInterfaceFill(ScalerInterface* out);
