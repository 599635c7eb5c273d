// The glyph scalers' interface records.
#include "interp/core/rodaScalers.h"

#include "interp/scalers/t1Front.h"

namespace {

// Shared by the whole process: trueTypeScalerInterfaceInit fills the blocks and trueTypeWorkBlock
// hands them out.
void* workBlocks[kTrueTypeWorkBlocks];

// Refuses without writing through the handle pointer, so a caller must check the result before
// using the handle.
int createNone(void*, const Fixed*, const Fixed*, Fixed, Fixed, ScalerClientProcs*, void**, void*)
{
    return kScalerNotAvailable;
}
int destroyNone(void*, ScalerClientProcs*, void*) { return kScalerNotAvailable; }
int runsNone(void*, ScalerClientProcs*, void*, ScalerGlyphRecord*, void*, void*, void*)
{
    return kScalerNotAvailable;
}
int bitmapNone(void*, ScalerClientProcs*, void*, ScalerGlyphRecord*, void*, GlyphBitmap*, void*)
{
    return kScalerNotAvailable;
}
int outlineNone(void*, ScalerClientProcs*, void*, ScalerGlyphRecord*, const ScalerPathProcs*, int, void*)
{
    return kScalerNotAvailable;
}
int measureNone(void*, ScalerClientProcs*, void*, ScalerGlyphRecord*, void*) { return kScalerNotAvailable; }
// Every work buffer size is set to zero, so the caller does not read uninitialised sizes.
void sizesNone(std::int32_t sizes[kScalerWorkBuffers])
{
    for (int i = 0; i < kScalerWorkBuffers; ++i)
        sizes[i] = 0;
}
int weightsNone(const Fixed*, std::int32_t, void*) { return kScalerNotAvailable; }
// Has no status to return, so it passes the point through unchanged.
void transformNone(void*, Fixed x, Fixed y, ScalerPoint* out) { *out = {x, y}; }
int releaseNone(ScalerClientProcs*, void*) { return 0; }
int idle(void*) { return kScalerIdle; }

// The initialiser is positional: the order of the procedures must match the member order of
// ScalerInterface.
void fill(ScalerInterface* out, std::int32_t engine)
{
    *out = ScalerInterface{createNone, destroyNone, runsNone,  bitmapNone, outlineNone,
                           measureNone, sizesNone,  weightsNone, transformNone, releaseNone,
                           idle,        idle,       idle,      idle,       idle,
                           engine};
}

} // namespace

int type1ScalerInterfaceInit(ScalerInterface* out)
{
    type1ScalerInterfaceFill(out);
    return 0;
}

int trueTypeScalerInterfaceInit(ScalerInterface* out, ScalerClientProcs* client, void* clientData)
{
    if (!out || !client || !client->allocateBlock)
        return kScalerScanFailure;
    // All three blocks, 12288 bytes together, are obtained before the record is filled, so running
    // out of memory leaves the caller's record untouched.
    for (void*& block : workBlocks) {
        block = client->allocateBlock(kTrueTypeWorkBlockSize, clientData);
        if (!block)
            return kScalerNoMemory;
    }
    fill(out, kScalerEngineTrueType);
    // Replaces the entry that fill stored, so users of this record must test setWeights for null
    // before calling it.
    out->setWeights = nullptr;
    return 0;
}

void* trueTypeWorkBlock(int index)
{
    // Valid indexes are 0 to 2; anything else, negative values included, gives null.
    return index >= 0 && index < kTrueTypeWorkBlocks ? workBlocks[index] : nullptr;
}
