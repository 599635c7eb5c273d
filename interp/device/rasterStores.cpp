#include "interp/device/rasterStores.h"

#include "interp/core/error.h"
#include "interp/core/heap.h"
#include "interp/core/pageManager.h"
#include "interp/core/param.h"
#include "interp/core/rodaDescriptionHook.h"
#include "interp/device/deviceDescription.h"
#include "interp/device/sourceList.h"
#include "interp/device/spill.h"

namespace {

struct RasterStores {
    const BlockStoreProcs* base = nullptr;
    BlockStoreProcs* page = nullptr;
    StoreWaitProc wait = nullptr;
    StoreReclaimProc reclaim = nullptr;
    std::int32_t maxImageBuffer = kMaxImageBufferDefault;
    void* patternPool = nullptr;  // free blocks linked through their first word
    std::int32_t patternCount = 0;
};

RasterStores rs;

StoreBlock* pageGetBlock(BlockStore* s)
{
    for (;;) {
        if (StoreBlock* b = rs.base->getBlock(s))
            return b;
        if ((rs.reclaim && rs.reclaim(s)) || blockStoreSpillLargest(s))
            continue;
        if (!rs.wait || !rs.wait(s))
            return nullptr;
    }
}

int storeWaitForMemory(BlockStore* s)
{
    return rs.wait ? rs.wait(s) : 0;
}

// No block for the page's display list: the page fails with limitcheck.
void pageStoreOverflow(BlockStore*)
{
    raisePSError(kErrCodeLimitCheck);
}

void maxImageBufferHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    MonitorHeld held;
    if (spec->variable != 0)
        CantHappenForExport(kFatalNoBaseStoreProcs);
    auto* v = static_cast<std::int32_t*>(value);
    if (mode == kParamRead) {
        *v = rs.maxImageBuffer;
        return;
    }
    rs.maxImageBuffer = maxImageBufferClamp(*v);
    spillConfigure(rs.maxImageBuffer, kMaxImageBufferLeast, nullptr);
}

const ParamSpec storeParams[] = {
    {"MaxImageBuffer", kParamInteger, kMaxImageBufferDefault, maxImageBufferHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

}  // namespace

std::int32_t maxImageBufferClamp(std::int32_t bytes)
{
    if (bytes < kMaxImageBufferLeast)
        bytes = kMaxImageBufferLeast;
    if (bytes > kMaxImageBufferMost)
        bytes = kMaxImageBufferMost;
    return bytes / kPageSize * kPageSize;
}

std::int32_t maxImageBuffer()
{
    return rs.maxImageBuffer;
}

void spillStoreInit()
{
    rs.base = spillModuleInit();
    if (!rs.base)
        CantHappenForExport(kFatalNoBaseStoreProcs);
    paramRegister("system", 0, storeParams, nullptr);
    spillConfigure(rs.maxImageBuffer, kMaxImageBufferLeast, nullptr);
    // From now on an interpreter starts only on a description that passes
    // the device checks.
    rodaDescriptionCheckSet(deviceDescriptionStart);
}

void rasterStoresReset()
{
    rs = RasterStores{};
}

void pageStoreHooksSet(StoreWaitProc wait, StoreReclaimProc reclaim)
{
    if (!wait || !reclaim)
        CantHappenForExport(kFatalNoStoreHooks);
    rs.wait = wait;
    rs.reclaim = reclaim;
}

const BlockStoreProcs* pageStoreProcs()
{
    MonitorHeld held;
    if (rs.page)
        return rs.page;
    if (!rs.base)
        CantHappenForExport(kFatalNoBaseStoreProcs);
    auto* t = static_cast<BlockStoreProcs*>(memAlloc(sizeof(BlockStoreProcs)));
    if (!t)
        return nullptr;
    *t = *rs.base;
    t->getBlock = pageGetBlock;
    t->overflow = pageStoreOverflow;
    t->waitForMemory = storeWaitForMemory;
    rs.page = t;
    return t;
}

void* patternBlockTake()
{
    void* b = rs.patternPool;
    if (b) {
        rs.patternPool = *static_cast<void**>(b);
        --rs.patternCount;
    }
    return b;
}

void patternBlockGive(void* block)
{
    *static_cast<void**>(block) = rs.patternPool;
    rs.patternPool = block;
    ++rs.patternCount;
}

std::int32_t patternBlockCount()
{
    return rs.patternCount;
}

void statePoolTrim(std::int32_t n)
{
    while (rs.patternCount > n)
        memFree(patternBlockTake());
}
