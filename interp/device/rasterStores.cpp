#include "interp/device/rasterStores.h"

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/params/param.h"
#include "interp/device/rodaDescriptionHook.h"
#include "interp/device/bandDevice.h"
#include "interp/device/deviceDescription.h"
#include "interp/device/region.h"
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
    BlockStoreProcs* cell = nullptr;      // pattern and form cells' stores
    BlockStoreProcs* cellBase = nullptr;  // the page table's template
    const PatternCellAccount* account = nullptr;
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

// The source-list page size in force caps every paged buffer.
void sourcePageSizeNoted(std::int32_t bytes)
{
    pagedBufferBudgetSet(bytes);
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
    spillConfigure(rs.maxImageBuffer, kMaxImageBufferLeast, sourcePageSizeNoted);
}

Device* cellDeviceOf(BlockStore* s)
{
    BandDevice* b = reinterpret_cast<DisplayList*>(s)->device;
    return b ? bandDeviceHead(b) : nullptr;
}

// A block for a cell's list: the charge first (none, no block), then a
// pooled block, else a new one the cache charges itself.
StoreBlock* patternCellGetBlock(BlockStore* s)
{
    Device* cell = cellDeviceOf(s);
    const PatternCellAccount* a = rs.account;
    if (a && !a->reserve(cell, kPatternBlockBytes))
        return nullptr;
    if (void* b = patternBlockTake())
        return static_cast<StoreBlock*>(b);
    if (!a)
        return static_cast<StoreBlock*>(memAlloc(kPatternBlockBytes));
    a->release(cell, kPatternBlockBytes);
    return static_cast<StoreBlock*>(a->alloc(cell, kPatternBlockBytes));
}

void patternCellFreeBlock(BlockStore* s, StoreBlock* block, std::int32_t)
{
    if (rs.account)
        rs.account->release(cellDeviceOf(s), kPatternBlockBytes);
    patternBlockGive(block);
}

// A cell's list is full: its device flushes (the cell is finished as far
// as it got, or given up).
void cellStoreOverflow(BlockStore* s)
{
    if (BandDevice* b = reinterpret_cast<DisplayList*>(s)->device)
        displayListFlush(b);
}

void patternCellFlush(BandDevice* b, void*)
{
    if (rs.account)
        rs.account->setState(bandDeviceHead(b), 1);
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
    // Tables and pooled blocks of an earlier interpreter memory are gone.
    rs.page = rs.cell = rs.cellBase = nullptr;
    rs.patternPool = nullptr;
    rs.patternCount = 0;
    rs.base = spillModuleInit();
    if (!rs.base)
        CantHappenForExport(kFatalNoBaseStoreProcs);
    paramRegister("system", 0, storeParams, nullptr);
    spillConfigure(rs.maxImageBuffer, kMaxImageBufferLeast, sourcePageSizeNoted);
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

namespace {

// A table made once under the monitor from the template (none: zeroed)
// and filled; none when memory is short.  With reserve, the devices that
// use the table get one more 2000-byte block in the region pool.
template <typename Fill>
const BlockStoreProcs* tableOnce(BlockStoreProcs*& table, const BlockStoreProcs* from, bool reserve, Fill fill)
{
    MonitorHeld held;
    if (table)
        return table;
    if (reserve && !blockPoolReserve(1))
        return nullptr;
    auto* t = static_cast<BlockStoreProcs*>(memCalloc(1, sizeof(BlockStoreProcs)));
    if (!t) {
        if (reserve)
            blockPoolRelease(1);
        return nullptr;
    }
    if (from)
        *t = *from;
    fill(t);
    table = t;
    return t;
}

// The template of the page table: the base table with a full list
// flushing its device.
const BlockStoreProcs* cellStoreProcs()
{
    if (!rs.base)
        CantHappenForExport(kFatalNoBaseStoreProcs);
    return tableOnce(rs.cellBase, rs.base, true, [](BlockStoreProcs* t) {
        t->overflow = cellStoreOverflow;
        t->waitForMemory = storeWaitForMemory;
    });
}

}  // namespace

const BlockStoreProcs* pageStoreProcs()
{
    MonitorHeld held;
    if (rs.page)
        return rs.page;
    const BlockStoreProcs* cell = cellStoreProcs();
    if (!cell)
        return nullptr;
    return tableOnce(rs.page, cell, true, [](BlockStoreProcs* t) {
        t->getBlock = pageGetBlock;
        t->overflow = pageStoreOverflow;
        t->waitForMemory = storeWaitForMemory;
    });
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
    while (rs.patternCount > n) {
        void* b = patternBlockTake();
        if (rs.account && rs.account->free)
            rs.account->free(b);
        else
            memFree(b);
    }
}

void patternCellAccountSet(const PatternCellAccount* account)
{
    rs.account = account;
}

const BlockStoreProcs* patternCellStoreProcs()
{
    return tableOnce(rs.cell, nullptr, false, [](BlockStoreProcs* t) {
        t->getBlock = patternCellGetBlock;
        t->freeBlock = patternCellFreeBlock;
        t->overflow = cellStoreOverflow;
    });
}

Device* patternCellDeviceCreate(const BandDeviceSpec* spec)
{
    const BlockStoreProcs* procs = patternCellStoreProcs();
    if (!procs)
        return nullptr;
    MonitorHeld held;
    // Once the marking module has started, cells share the page devices'
    // reserve of region blocks.
    if (rs.base && !cellStoreProcs())
        return nullptr;
    BandDeviceSpec s = *spec;
    s.storeProcs = procs;
    Device* d = cellBandDeviceCreate(&s);
    if (d)
        bandDeviceOf(d)->flush = patternCellFlush;
    return d;
}
