// The glyph scalers' interface records.
#include "interp/core/rodaScalers.h"

namespace {

void* workBlocks[kTrueTypeWorkBlocks];

int notAvailable(void*)
{
    return kScalerNotAvailable;
}

void fill(ScalerInterface* out, std::int32_t engine)
{
    out->engineId = engine;
    for (ScalerProc& p : out->procs)
        p = notAvailable;
}

} // namespace

int type1ScalerInterfaceInit(ScalerInterface* out)
{
    fill(out, kScalerEngineType1);
    return 0;
}

int trueTypeScalerInterfaceInit(ScalerInterface* out, const ScalerClient* client)
{
    if (!out || !client || !client->allocate)
        return kScalerSetupFailed;
    for (void*& block : workBlocks) {
        block = client->allocate(kTrueTypeWorkBlockSize);
        if (!block)
            return kScalerNoMemory;
    }
    fill(out, kScalerEngineTrueType);
    return 0;
}

void* trueTypeWorkBlock(int index)
{
    return index >= 0 && index < kTrueTypeWorkBlocks ? workBlocks[index] : nullptr;
}
