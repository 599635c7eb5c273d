/*
 * Keeps a budgeted cache of recorded pattern and form cells. Cells live on one list, and each
 * charges its memory to itself and to its kind's total. A charge that would pass a limit makes the
 * cache ask the owners of the least recently used idle cells, through purgeCallback, to give them
 * up. Display lists reach the same accounting through cellAccount and the use hooks, and the page
 * manager through patternCacheMemClient. The state is one shared object used under the monitor,
 * and patternCacheInit must run before cells are made.
 */
#include "interp/graphics/patternCache.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/reservedRegion.h"
#include "interp/memory/save.h"
#include "interp/params/param.h"
#include "interp/device/bandDevice.h"
#include "interp/device/blockStore.h"
#include "interp/device/device.h"
#include "interp/device/displayListItems.h"
#include "interp/device/rasterStores.h"
#include "interp/device/region.h"
#include "interp/graphics/forms.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/patternMarks.h"

namespace {

// The arrays are indexed by cell kind, so patterns and forms have separate budgets and separate
// use clocks, while the cell list and its count are shared.
struct CacheState {
    PatternCell* head;
    std::int32_t count;
    std::uint32_t useCounter[2];
    // Rises and falls together with the bytesCharged of the kind's cells. It may stand above
    // limit, because cells in use are not counted against a new request.
    std::int32_t total[2];
    std::int32_t limit[2];
    // Blocks reserved from the pool, booked to the kind that asked for them. Tests of whether
    // enough are spare add both entries, so either kind can draw on them.
    std::int32_t spareBlocks[2];
    std::int32_t spareBlockSize;
    int client;
    // Called without a null test, so it must hold noTrim when there is nothing to trim. The
    // recover and await hooks, by contrast, may be null.
    PatternCacheTrimHook trim;
    PatternCacheRecoverProc recover;
    PatternCacheAwaitProc await;
};
CacheState cache{};

constexpr std::int32_t kPage = 8192;

void noTrim(std::int32_t) {}

// With no hook set the answer is 0, which ends the retry loops in patternCacheReserve and
// patternCacheAlloc.
int recoverMemory() { return cache.recover ? cache.recover() : 0; }

// Read afresh at each check, so a changed item limit also applies to cells that already exist, the
// next time they grow or a use of them ends.
std::int32_t itemLimit(std::int32_t kind)
{
    return kind == kCellKindForm ? maxFormItemGet() : maxPatternItemGet();
}

// Halves away from zero.
std::int32_t roundAway(float v) { return std::int32_t(v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f)); }

// Unlinks and frees a cell whose holders and uses are all gone.
void cellFree(PatternCell* cell, bool tellOwner)
{
    // Walking the links rather than the cells lets the head and a middle cell be unlinked in the
    // same way.
    for (PatternCell** link = &cache.head; *link; link = &(*link)->next)
        if (*link == cell) {
            *link = cell->next;
            cache.count -= 1;
            break;
        }
    // The cell is already off the list here, so an owner that looks through the cache in its
    // callback no longer meets it, though its memory is still there.
    if (tellOwner && cell->releaseCallback)
        cell->releaseCallback(cell->ownerData);
    // Only the base charge goes back here. Charges for blocks must have been released before or by
    // the callback, or the kind's total would go on counting them. It has to come before memFree
    // because it reads the cell's kind.
    patternCacheRelease(cell->baseCharge, cell);
    memFree(cell);
}

// A cell eviction may choose: nothing marks with it and it is not given up.
bool evictable(const PatternCell* c) { return c->activeUses == 0 && c->state <= 0; }

// What counts against the kind's limit when a cell asks for room: the
// charges of the cells the cache keeps for later and could give up.  A
// cell a page or another cell marks with, one being recorded, and one
// given up whose owner still holds it are the page's: they keep their
// place and count in the kind's total, but they take no room from a new
// cell, so that a page of many cells, or a cell nested in many others,
// still gets its cells (the memory bounds those).
std::int64_t keptCharges(std::int32_t kind)
{
    // Summed in 64 bits, so that many large cells cannot overflow it.
    std::int64_t kept = 0;
    for (PatternCell* c = cache.head; c; c = c->next)
        if (c->kind == kind && evictable(c))
            kept += c->bytesCharged;
    return kept;
}

// Asks the owners of the kind's oldest evictable cells, each once, to give
// them up while over() holds.
template <typename Over>
void purgeOldest(std::int32_t kind, Over over)
{
    // Stamps start at 1, so a floor of 0 lets every evictable cell of the kind be considered.
    std::uint32_t floor = 0;
    while (over()) {
        PatternCell* oldest = patternCacheOldest(floor, kind);
        if (!oldest)
            break;
        // The stamp is read before the callback, which may free the cell. Raising the floor to it
        // moves the search on even when the owner refuses, so the loop cannot stick on one cell.
        floor = oldest->useStamp;
        oldest->purgeCallback(oldest->ownerData, kind);
        if (over())
            cache.trim(cache.count);
    }
    // The last resort once no cell is left to ask: trim is called with 0 instead of the cell
    // count.
    if (over())
        cache.trim(0);
}

// ---- Parameters ------------------------------------------------------------------------

enum SystemIndex : std::intptr_t { kMaxPattern = 0, kCurPattern = 1, kMaxForm = 2, kCurForm = 3 };

void systemHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    // Checked before the monitor is taken. Requests other than read and write are a fatal error.
    if (mode != kParamRead && mode != kParamWrite)
        CantHappenForExport(kFatalCellParamRequest);
    auto* v = static_cast<std::int32_t*>(value);
    MonitorHeld held;
    switch (spec->variable) {
    case kMaxPattern:
        if (mode == kParamRead) {
            *v = cache.limit[kCellKindPattern];
        } else {
            // A negative limit is stored as 0. When the new limit is below the present total, idle
            // cells are purged at once; cells in use stay, so the total can remain above the
            // limit.
            cache.limit[kCellKindPattern] = *v < 0 ? 0 : *v;
            if (cache.limit[kCellKindPattern] < cache.total[kCellKindPattern])
                patternCachePurge(0, kCellKindPattern, 0);
        }
        break;
    // The current size can only be read: a write falls through to the break and changes nothing.
    case kCurPattern:
        if (mode == kParamRead)
            *v = cache.total[kCellKindPattern];
        break;
    case kMaxForm:
        if (mode == kParamRead)
            *v = cache.limit[kCellKindForm];
        else
            cache.limit[kCellKindForm] = *v < 0 ? 0 : *v;
        if (cache.limit[kCellKindForm] < cache.total[kCellKindForm])
            patternCachePurge(0, kCellKindForm, 1);
        break;
    case kCurForm:
        if (mode == kParamRead)
            *v = cache.total[kCellKindForm];
        break;
    default:
        CantHappenForExport(kFatalCellParamIndex);
    }
}

// One handler serves both item limits; the entry's variable holds the cell kind and tells them
// apart.
void itemHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    bool form = spec->variable == kCellKindForm;
    if (mode == kParamRead) {
        *v = form ? maxFormItemGet() : maxPatternItemGet();
        return;
    }
    // Holds the value between 0 and the kind's cache limit. With a cache limit of 50000, a request
    // for 80000 becomes 50000 and one for -5 becomes 0.
    std::int32_t n = *v < 0 ? 0 : *v;
    std::int32_t most = form ? maxFormCacheGet() : maxPatternCacheGet();
    if (n > most)
        n = most;
    // Without a graphics context a write is dropped, and reads give the default.
    if (graphicsContext)
        saveLevelChangeLog(form ? &graphicsContext->maxFormItem : &graphicsContext->maxPatternItem, &n, sizeof n,
                           nullptr);
}

// The last field is what itemHandler compares with the cell kinds. paramRegister is given no
// count, so the null row has to stay at the end.
const ParamSpec UserParams[] = {
    {"MaxPatternItem", kParamInteger, kMaxPatternItemDefault, itemHandler, kCellKindPattern},
    {"MaxFormItem", kParamInteger, kMaxFormItemDefault, itemHandler, kCellKindForm},
    {nullptr, 0, 0, nullptr, 0},
};

// Here the last field is a SystemIndex, not a cell kind: systemHandler switches on it.
const ParamSpec SystemParams[] = {
    {"MaxPatternCache", kParamInteger, kMaxPatternCacheDefault, systemHandler, kMaxPattern},
    {"CurPatternCache", kParamInteger, 0, systemHandler, kCurPattern},
    {"MaxFormCache", kParamInteger, kMaxFormCacheDefault, systemHandler, kMaxForm},
    {"CurFormCache", kParamInteger, 0, systemHandler, kCurForm},
    {nullptr, 0, 0, nullptr, 0},
};

// ---- What cell devices' display lists charge ----------------------------------------

// The cell a cell band device records for (none for a cell device made
// without one: its blocks go uncharged).
PatternCell* cellOf(Device* cellDevice)
{
    return cellDevice ? static_cast<PatternCell*>(bandDevicePatternCell(cellDevice)) : nullptr;
}

// Answers 1 when there is no cell, so that a device without one is never refused blocks for want
// of budget.
int accountReserve(Device* cellDevice, std::int32_t bytes)
{
    PatternCell* cell = cellOf(cellDevice);
    if (!cell)
        return 1;
    MonitorHeld held;
    return patternCacheReserve(bytes, cell);
}

// Gives back the charge alone and leaves the block as it is. This is why accountFree can later
// free a block without naming a cell.
void accountRelease(Device* cellDevice, std::int32_t bytes)
{
    if (PatternCell* cell = cellOf(cellDevice)) {
        MonitorHeld held;
        patternCacheRelease(bytes, cell);
    }
}

// cellOf may answer null; patternCacheAlloc then makes the block without charging anyone.
void* accountAlloc(Device* cellDevice, std::int32_t bytes)
{
    MonitorHeld held;
    return patternCacheAlloc(bytes, cellOf(cellDevice));
}

// Pooled blocks carry no charge any more: they are freed uncharged.
void accountFree(void* block)
{
    MonitorHeld held;
    patternCacheFree(block, nullptr);
}

void accountSetState(Device* cellDevice, std::int32_t state)
{
    if (PatternCell* cell = cellOf(cellDevice))
        patternCellSetState(cell, state);
}

const PatternCellAccount cellAccount = {accountReserve, accountRelease, accountAlloc, accountFree, accountSetState};

// A display list that records a cell holds a marking use of it until its
// item is released, so the cell outlives every page that paints it.
void listCellUseBegin(Device* cellDevice)
{
    if (PatternCell* cell = cellOf(cellDevice))
        patternCellUseBegin(cell, 0);
}

// Ending the use may free the cell or have its owner purge it, so the cell must not be touched
// afterwards.
void listCellUseEnd(Device* cellDevice)
{
    if (PatternCell* cell = cellOf(cellDevice))
        patternCellUseEnd(cell, 0);
}

} // namespace

// ---- Cells -------------------------------------------------------------------------------

PatternCell* patternCellNew(Device* target, void* owner, PatternCellReleaseProc release, PatternCellPurgeProc purge,
                            PatternCellRelocateProc relocate, PatternCellPaintProc paint, std::int32_t extraBytes,
                            std::int32_t kind)
{
    // The zeroed record matters: bytesCharged, activeUses, state and windowOffset all rely on
    // starting at 0.
    auto* cell = static_cast<PatternCell*>(memCalloc(1, sizeof(PatternCell)));
    if (!cell)
        return nullptr;
    MonitorHeld held;
    // At least one spare block must be on hand before a cell exists. If the pool cannot give one,
    // no cell is made.
    if (cache.spareBlocks[0] == 0 && cache.spareBlocks[1] == 0) {
        cache.spareBlockSize = blockSize2000();
        if (!blockPoolReserve(1)) {
            memFree(cell);
            return nullptr;
        }
        cache.spareBlocks[kind] += 1;
    }
    cell->useStamp = ++cache.useCounter[kind];
    cell->ownerData = owner;
    cell->releaseCallback = release;
    cell->purgeCallback = purge;
    cell->relocateCallback = relocate;
    cell->paintProc = paint;
    // The creator is the first holder and lets go with patternCellUseEnd and a nonzero flag.
    cell->holders = 1;
    cell->blockNeed = 1;
    // Must be set before patternCacheReserve, which uses it to pick the limits and the total.
    cell->kind = kind;
    // Kept unrounded. Reserve and release both pass it through patternCacheCharge, so they arrive
    // at the same amount.
    cell->baseCharge = extraBytes + kCellRecordCharge;
    if (!patternCacheReserve(cell->baseCharge, cell)) {
        memFree(cell);
        return nullptr;
    }
    // Linked only after the charge is granted, so the purging done to make room cannot choose the
    // new cell itself.
    cell->next = cache.head;
    cache.head = cell;
    cache.count += 1;
    // A cell nested in another takes over the outer cell's offset. The new cell is already on the
    // list but its ownerData2 is still null, so the search cannot find it.
    if (PatternCell* targetCell = patternCellOfDevice(target)) {
        cell->windowOffset[0] = targetCell->windowOffset[0];
        cell->windowOffset[1] = targetCell->windowOffset[1];
    } else if (target && target->procs->windowTranslation) {
        // On a device that is not a cell's, the offset is the window translation negated: (10, 20)
        // becomes (-10, -20).
        std::int32_t w[2] = {0, 0};
        target->procs->windowTranslation(target, w);
        cell->windowOffset[0] = -w[0];
        cell->windowOffset[1] = -w[1];
    }
    return cell;
}

PatternCell* patternCellCreate(Device* target, void* owner, PatternCellReleaseProc release,
                               PatternCellPurgeProc purge, PatternCellRelocateProc relocate,
                               PatternCellPaintProc paint, std::int32_t extraBytes, const std::int32_t phase[2],
                               const float step1[2], const float step2[2], const float bboxOrigin[2],
                               const float bboxSize[2], std::int32_t ownerValue, void* ownerData2)
{
    // Written as a negated comparison so that a step that is not a number is refused too.
    for (float c : {step1[0], step1[1], step2[0], step2[1]})
        if (!(std::fabs(c) <= kCellMaxExtent))
            return nullptr;
    float length1 = std::hypot(step1[0], step1[1]);
    float length2 = std::hypot(step2[0], step2[1]);
    // Both components can be within the limit while the length is not, so the lengths need a test
    // of their own.
    if (length1 > kCellMaxExtent || length2 > kCellMaxExtent)
        return nullptr;
    // The tile matrix is worked out before the cell exists: a step pair
    // that cannot be inverted leaves nothing behind.
    Matrix translation{1, 0, 0, 1, 0, 0};
    auto* cellDevice = static_cast<Device*>(ownerData2);
    // Only tx and ty of this matrix are used below. A device without the procedure leaves them at
    // 0.
    if (cellDevice && cellDevice->procs->getDefaultMatrix)
        cellDevice->procs->getDefaultMatrix(cellDevice, &translation);
    Matrix steps{step1[0], step1[1], step2[0], step2[1], translation.tx, translation.ty};
    // Zero when a step is null or the two are parallel. Refusing that here also means neither
    // length can be 0 in the divisions for repeatCount.
    double det = double(steps.a) * steps.d - double(steps.b) * steps.c;
    if (det == 0 || !std::isfinite(det))
        return nullptr;
    Matrix inverse;
    // An error raised by the inversion is caught here and becomes a null answer instead of
    // reaching the caller.
    ErrorFrame frame;
    if (frame.protect([&] { matrixInvert(steps, &inverse); }))
        return nullptr;
    Matrix tile;
    // The tile matrix takes step1 to (length1, 0) and step2 to (0, -length2), turning a skewed
    // grid into an upright one. Steps (3, 4) and (-4, 3) both have length 5 and go to (5, 0) and
    // (0, -5).
    matrixConcat(inverse, Matrix{length1, 0, 0, -length2, 0, 0}, &tile);
    FloatPoint origin, size;
    matrixDeltaTransform(bboxOrigin[0], bboxOrigin[1], tile, &origin);
    matrixDeltaTransform(bboxSize[0], bboxSize[1], tile, &size);
    // fmin brings huge, infinite and not-a-number sizes to 1e9, which still converts to 32 bits,
    // before the extent test.
    float i = std::fabs(size.x), j = std::fabs(size.y);
    std::int32_t extentI = roundAway(std::fmin(i, 1e9f)), extentJ = roundAway(std::fmin(j, 1e9f));
    if (extentI > kCellMaxExtent || extentJ > kCellMaxExtent)
        return nullptr;

    PatternCell* cell = patternCellNew(target, owner, release, purge, relocate, paint, extraBytes, kCellKindPattern);
    if (!cell)
        return nullptr;
    cell->step1[0] = pflttofix(step1[0]);
    cell->step1[1] = pflttofix(step1[1]);
    cell->step2[0] = pflttofix(step2[0]);
    cell->step2[1] = pflttofix(step2[1]);
    cell->ownerValue = ownerValue;
    cell->ownerData2 = ownerData2;
    cell->phaseAtCreation[0] = phase ? phase[0] : 0;
    cell->phaseAtCreation[1] = phase ? phase[1] : 0;
    cell->step1Length = length1;
    cell->step2Length = length2;
    cell->matrixTranslation[0] = translation.tx;
    cell->matrixTranslation[1] = translation.ty;
    cell->tileMatrix = tile;
    cell->bboxOrigin[0] = roundAway(origin.x);
    cell->bboxOrigin[1] = roundAway(origin.y);
    // Counts the further steps a box wider than its step reaches over. For an extent of 25 and a
    // step of 10, (24 + 10) / 10 truncates to 3, giving 2; an extent of exactly 10 gives 0.
    cell->repeatCount[0] = std::int32_t(std::trunc((float(extentI) - 1 + length1) / length1)) - 1;
    cell->repeatCount[1] = std::int32_t(std::trunc((float(extentJ) - 1 + length2) / length2)) - 1;
    return cell;
}

// Forms do not repeat, so no step or tile fields are filled in, and ownerData2 is left null.
PatternCell* formCellCreate(Device* target, void* owner, PatternCellReleaseProc release, PatternCellPurgeProc purge,
                            PatternCellRelocateProc relocate, PatternCellPaintProc paint, std::int32_t extraBytes)
{
    return patternCellNew(target, owner, release, purge, relocate, paint, extraBytes, kCellKindForm);
}

// A nonzero flag adds a holder, zero adds a marking use. Only marking uses keep a cell from
// eviction, but both renew the stamp and so make the cell the youngest of its kind.
void patternCellUseBegin(PatternCell* cell, int flag)
{
    MonitorHeld held;
    cell->useStamp = ++cache.useCounter[cell->kind];
    if (flag)
        cell->holders += 1;
    else
        cell->activeUses += 1;
}

void patternCellUseEnd(PatternCell* cell, int flag)
{
    // The hook runs before this function takes the monitor and before any count drops.
    if (cache.await)
        cache.await();
    MonitorHeld held;
    if (flag)
        cell->holders -= 1;
    else
        cell->activeUses -= 1;
    // The last holder or use frees the cell. If holders remain but marking has stopped, a cell
    // above the item limit, for instance because the limit was lowered meanwhile, is offered to
    // its owner for purging. Otherwise it stays for reuse.
    if (cell->holders + cell->activeUses == 0)
        cellFree(cell, true);
    else if (cell->activeUses == 0 && cell->bytesCharged > itemLimit(cell->kind))
        cell->purgeCallback(cell->ownerData, cell->kind);
}

std::int32_t patternCellRasterReserve(PatternCell* cell, std::int32_t blocks, PatternCellRasterProc proc)
{
    MonitorHeld held;
    // Asks for one block more than the cell needs. With 3 wanted and 1 spare, need is 3 and the
    // spare count becomes 4; with 5 spare, need is -1 and nothing is reserved.
    std::int32_t need = blocks - (cache.spareBlocks[0] + cache.spareBlocks[1]) + 1;
    if (need > 0) {
        if (!blockPoolReserve(need))
            return cell->purgeCallback(cell->ownerData, blocks);
        cache.spareBlocks[cell->kind] += need;
    }
    // Recorded only once the blocks are assured. patternCacheMemClient uses the largest blockNeed
    // to decide how many spare blocks must stay.
    cell->blockNeed = blocks;
    cell->rasterProc = proc;
    return need > 0 ? 1 : need;
}

void patternCellAbort(PatternCell* cell) { cell->aborted = 1; }
std::int32_t patternCellAborted(const PatternCell* cell) { return cell->aborted; }
// A value above 0 keeps the cell from eviction and its charges out of keptCharges; 0 or less makes
// it eligible again once no marking use is left.
void patternCellSetState(PatternCell* cell, std::int32_t value) { cell->state = value; }
std::int32_t patternCellState(const PatternCell* cell) { return cell->state; }
// A count of blocks, not bytes.
std::int32_t patternCellSize(const PatternCell* cell) { return cell->blockNeed; }
std::int32_t patternCellUser(const PatternCell* cell) { return cell->ownerValue; }
PatternCellPaintProc patternCellPaintProc(const PatternCell* cell) { return cell->paintProc; }
PatternCellRasterProc patternCellRasterProc(const PatternCell* cell) { return cell->rasterProc; }
void* patternCellOwnerData(const PatternCell* cell) { return cell->ownerData2; }

PatternCell* patternCellOfDevice(const Device* device)
{
    // Needed because cells with a null ownerData2 would otherwise match a null device.
    if (!device)
        return nullptr;
    for (PatternCell* c = cache.head; c; c = c->next)
        if (c->ownerData2 == device)
            return c;
    return nullptr;
}

// ---- Memory and budget -----------------------------------------------------------------

std::int32_t patternCacheCharge(std::int32_t size)
{
    // Small sizes cost 4 bytes more than asked, larger ones whole pages: 100 is charged as 104,
    // and 8192 as 16384, since 8196 bytes need a second page. The 64-bit sum keeps sizes near the
    // top of the range from overflowing.
    std::int64_t n = std::int64_t(size) + 4;
    if (size < kPage)
        return std::int32_t(n);
    return std::int32_t((n + kPage - 1) / kPage * kPage);
}

int patternCacheReserve(std::int32_t size, PatternCell* cell, std::int32_t* out)
{
    std::int32_t charge = patternCacheCharge(size);
    if (out)
        *out = charge;
    // Tested first, so that other cells are not evicted for a request its own item limit would
    // refuse anyway.
    if (std::int64_t(cell->bytesCharged) + charge > itemLimit(cell->kind))
        return 0;
    const std::int32_t kind = cell->kind;
    // The total is only a quick first test; keptCharges decides. With a limit of 100000 and a
    // total of 95000, 60000 of it in use, a charge of 8000 compares 35000 + 8000 and is granted
    // without purging, taking the total to 103000.
    if (std::int64_t(cache.total[kind]) + charge > cache.limit[kind]) {
        auto over = [&] { return keptCharges(kind) + charge > cache.limit[kind]; };
        for (;;) {
            purgeOldest(kind, over);
            if (!over())
                break;
            // Recovery may have made more cells evictable, so the purge starts again from the
            // oldest. If nothing was recovered, the request fails with no charge made.
            if (!recoverMemory())
                return 0;
        }
    }
    cell->bytesCharged += charge;
    cache.total[kind] += charge;
    return 1;
}

// The size must be the one that was reserved. The 4 extra bytes count per request, so releasing
// 100 twice gives back 208 where one reservation of 200 took 204.
void patternCacheRelease(std::int32_t size, PatternCell* cell)
{
    std::int32_t charge = patternCacheCharge(size);
    cell->bytesCharged -= charge;
    cache.total[cell->kind] -= charge;
}

namespace {

// A block keeps its size in a header of two words, so that what it hands
// out is aligned for any record (display-list blocks hold pointers).
constexpr std::int32_t kBlockHeaderWords = 2;
// Two 4-byte words make 8 bytes. Only the first holds the size; the second is there for alignment.
constexpr std::int32_t kBlockHeaderBytes = kBlockHeaderWords * 4;

// Rounds up with the header included: 8192 bytes plus 8 take 2 pages.
std::int32_t blockPages(std::int32_t size)
{
    return std::int32_t((std::int64_t(size) + kBlockHeaderBytes + kPage - 1) / kPage);
}

} // namespace

void* patternCacheAlloc(std::int32_t size, PatternCell* cell)
{
    std::int32_t charge = patternCacheCharge(size);
    // The charge comes before the memory, so making room in the budget may free some first.
    if (size < 0 || (cell && !patternCacheReserve(size, cell, &charge)))
        return nullptr;
    for (;;) {
        std::int32_t* block = nullptr;
        if (size < kPage) {
            block = static_cast<std::int32_t*>(regionCalloc(1, std::uint32_t(size + kBlockHeaderBytes)));
            // The negative sign tells patternCacheFree that the block came from regionCalloc and
            // not from pages: 100 bytes are noted as -100.
            if (block)
                block[0] = -size;
        } else {
            block = static_cast<std::int32_t*>(regionPagesAlloc(blockPages(size), cache.client));
            if (block) {
                block[0] = size;
                // Page memory is cleared by hand, so both kinds of block reach the caller zeroed.
                std::memset(block + kBlockHeaderWords, 0, std::size_t(size));
            }
        }
        if (block)
            return block + kBlockHeaderWords;
        // Tries again as long as recovery reports success. On giving up, the charge taken above is
        // returned, so a failed call leaves the budget unchanged.
        if (!recoverMemory()) {
            if (cell)
                patternCacheRelease(size, cell);
            return nullptr;
        }
    }
}

void patternCacheFree(void* block, PatternCell* cell)
{
    if (!block)
        return;
    // Steps back over the header, so only pointers handed out by patternCacheAlloc may come here.
    std::int32_t* word = static_cast<std::int32_t*>(block) - kBlockHeaderWords;
    std::int32_t size = word[0];
    if (size < 0) {
        size = -size;
        regionFree(word);
    } else {
        regionPagesFree(word, blockPages(size));
    }
    // Pass the cell only if it still carries the charge for this block. A block whose charge was
    // already released must come with null, or it would be given back twice.
    if (cell)
        patternCacheRelease(size, cell);
}

int patternCachePurge(std::int32_t size, std::int32_t kind, int flag)
{
    // Unlike patternCacheReserve, this measures the whole total, cells in use included, so it can
    // purge every idle cell and still answer 0.
    purgeOldest(kind, [&] { return cache.total[kind] + size > cache.limit[kind]; });
    if (kind == kCellKindForm && flag)
        while (cache.total[kind] + size > cache.limit[kind] && formEntryPurgeOne())
            ;
    return cache.total[kind] + size <= cache.limit[kind] ? 1 : 0;
}

// Takes the lowest stamp strictly above floor among the evictable cells of the kind: with stamps
// 3, 5 and 9 and a floor of 3 it answers the cell stamped 5. Null means there is none left to ask.
PatternCell* patternCacheOldest(std::uint32_t floor, std::int32_t kind)
{
    PatternCell* best = nullptr;
    for (PatternCell* c = cache.head; c; c = c->next)
        if (c->kind == kind && evictable(c) && c->useStamp > floor &&
            (!best || c->useStamp < best->useStamp))
            best = c;
    return best;
}

// Reclaims from forms only. The answer 1 says that an owner was asked, not that it gave its cell
// up.
int patternCacheReclaimOne()
{
    PatternCell* oldest = patternCacheOldest(0, kCellKindForm);
    if (!oldest)
        return 0;
    oldest->purgeCallback(oldest->ownerData, kCellKindForm);
    return 1;
}

std::int32_t maxPatternCacheGet() { return cache.limit[kCellKindPattern]; }
std::int32_t maxFormCacheGet() { return cache.limit[kCellKindForm]; }
// Falls back to the default while there is no graphics context, so the limits can be asked for at
// any time.
std::int32_t maxPatternItemGet()
{
    return graphicsContext ? std::int32_t(graphicsContext->maxPatternItem) : kMaxPatternItemDefault;
}
std::int32_t maxFormItemGet()
{
    return graphicsContext ? std::int32_t(graphicsContext->maxFormItem) : kMaxFormItemDefault;
}
std::int32_t patternCacheTotal(std::int32_t kind) { return cache.total[kind]; }
std::int32_t patternCacheSpareBlocks(std::int32_t kind) { return cache.spareBlocks[kind]; }
std::int32_t patternCellCount() { return cache.count; }
PatternCell* patternCells() { return cache.head; }

int patternCacheMemClient(int request, std::int32_t count, void* first, void* second, void*)
{
    switch (request) {
    // The monitor is entered at begin and left only at end, so the requests between them see an
    // unchanging list. The two must come in pairs.
    case kPageReqBegin:
        FGEnterMonitor();
        return 0;
    case kPageReqEnd:
        FGExitMonitor();
        return 0;
    case kPageReqMove:
        // Offers the move to each cell's owner in turn, with the length in bytes; the first
        // nonzero answer ends the search.
        for (PatternCell* c = cache.head; c; c = c->next)
            if (c->relocateCallback && c->relocateCallback(c->ownerData, first, second, count * kPage))
                return 1;
        return 0;
    case kPageReqReleaseHard: {
        std::int32_t freed = 0;
        // Forms are given up before patterns. The callbacks' answers are added up, and the purge
        // stops as soon as count is reached.
        for (std::int32_t kind : {kCellKindForm, kCellKindPattern}) {
            std::uint32_t floor = 0;
            while (freed < count) {
                PatternCell* oldest = patternCacheOldest(floor, kind);
                if (!oldest)
                    break;
                floor = oldest->useStamp;
                freed += oldest->purgeCallback(oldest->ownerData, kind);
            }
        }
        if (freed < count) {
            cache.trim(cache.count);
            std::int32_t largest = 0;
            for (PatternCell* c = cache.head; c; c = c->next)
                if (c->blockNeed > largest)
                    largest = c->blockNeed;
            // Keeps the largest need plus one, the same margin patternCellRasterReserve keeps.
            // With 5 spare blocks and a largest need of 3, one block is returned to the pool.
            std::int32_t surplus = cache.spareBlocks[0] + cache.spareBlocks[1] - (largest + 1);
            for (; surplus > 0; --surplus) {
                // A surplus means at least 2 blocks in all, so if patterns have fewer than 2,
                // forms must have one. The fatal check below fires only when the two accounts have
                // gone wrong.
                std::int32_t account = cache.spareBlocks[kCellKindPattern] >= 2 ? kCellKindPattern : kCellKindForm;
                if (cache.spareBlocks[account] < 1)
                    CantHappenForExport(kFatalCellAccount);
                blockPoolRelease(1);
                cache.spareBlocks[account] -= 1;
            }
        }
        return freed;
    }
    default:
        return 0;
    }
}

void patternCacheTrimHookSet(PatternCacheTrimHook hook) { cache.trim = hook ? hook : noTrim; }

void patternCacheMarkingHooksSet(PatternCacheRecoverProc recover, PatternCacheAwaitProc await)
{
    cache.recover = recover;
    cache.await = await;
}

void patternCacheInit()
{
    // Empties everything, the recover and await hooks included, so patternCacheMarkingHooksSet has
    // an effect only after this.
    cache = CacheState{};
    cache.spareBlockSize = blockSize2000();
    cache.limit[kCellKindPattern] = kMaxPatternCacheDefault;
    cache.limit[kCellKindForm] = kMaxFormCacheDefault;
    // The cell devices' display-list blocks: charged to their cells, pooled
    // when given back and trimmed from here.
    cache.trim = statePoolTrim;
    patternCellAccountSet(&cellAccount);
    // The present hooks are fetched and only the two cell entries replaced, so the others stay in
    // force.
    DlReferenceHooks hooks = dlReferenceHooks();
    hooks.cellUseBegin = listCellUseBegin;
    hooks.cellUseEnd = listCellUseEnd;
    dlReferenceHooksSet(&hooks);
    patternMarkingHooksInstall();
    paramRegister("system", 0, SystemParams, nullptr);
    paramRegister("user", 0, UserParams, nullptr);
    // patternCacheAlloc passes this client number with its page requests, so large blocks must not
    // be allocated before this point.
    cache.client = memClientRegister(patternCacheMemClient, nullptr, kClientReleases, 500, -1);
}

// Sets the item limits only for event 0 and when there is a graphics context; otherwise it does
// nothing.
void patternContextInit(int event)
{
    if (event != 0 || !graphicsContext)
        return;
    graphicsContext->maxPatternItem = kMaxPatternItemDefault;
    graphicsContext->maxFormItem = kMaxFormItemDefault;
}
