/*
 * Keeps halftone screens as reference-counted records, groups them into sets and addresses their
 * threshold bytes in a widened tile. A set counts marking uses and holders but passes to its
 * records just the change between none and some. For a tile, screenChooseReplication fixes the
 * stored width and a new serial, screenTileLocate maps points to bytes, and screenBuildRowIndex
 * must run before screenReplicate, whose copying follows the links it writes. The pools, the live
 * list, the hooks and one cached layout are shared static state.
 */
#include "interp/colour/screen.h"

#include <cstring>

#include "interp/colour/colourSupport.h"
#include "interp/colour/grayTile.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenKey.h"
#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"

namespace {

PoolRecord* recordPool = nullptr;
PoolRecord* setPool = nullptr;
ScreenRecord* liveHead = nullptr;
void (*setFreeHook)(ScreenSet*, void*) = nullptr;
void* setFreeHookArg = nullptr;
int (*reclaimHook)() = nullptr;

constexpr std::uint32_t kCountLimit = 0x7FFFFFFFu;

// The plan goes back through the procedures recorded when the record was made, and the cleared
// pointer makes a second call harmless.
void freePlanOf(ScreenRecord* r)
{
    if (r->plan && r->procs && r->procs->freePlan)
        r->procs->freePlan(r->plan);
    r->plan = nullptr;
}

// A delta of -1 becomes 0xFFFFFFFF and subtracts by unsigned wraparound. A record in two slots is
// adjusted twice, which matches how screenSetAdd counted it.
void slotsAdjust(ScreenSet* set, std::uint32_t ScreenRecord::*field, int delta)
{
    for (std::int32_t i = 0; i < set->count; ++i)
        if (ScreenRecord* r = set->screens[i])
            r->*field += std::uint32_t(delta);
}

} // namespace

// Forgets the pools and the live list without freeing their contents, so no record or set from
// before may be used afterwards.
void screenRecordsReset()
{
    recordPool = nullptr;
    setPool = nullptr;
    liveHead = nullptr;
    setFreeHook = nullptr;
    setFreeHookArg = nullptr;
}

// ---- Records --------------------------------------------------------------------------

ScreenRecord* screenRecordCreate(const ScreenRecord* tmpl)
{
    if (!recordPool)
        recordPool = poolCreate(sizeof(ScreenRecord), 8, 0, 0, 0);
    auto* r = static_cast<ScreenRecord*>(poolTryGet(recordPool));
    if (!r)
        return nullptr;
    if (tmpl)
        *r = *tmpl;
    else
        std::memset(static_cast<void*>(r), 0, sizeof *r);
    // What belongs to one record alone is cleared after the template copy; otherwise two records
    // would share and later free the same data and plan. The new record has no references and is
    // not in the live list yet.
    r->references = 0;
    r->markingUses = r->holders = 0;
    r->data = nullptr;
    r->layoutSerial = 0;
    r->plan = nullptr;
    r->next = nullptr;
    r->flags &= ~(kScreenBuilt | kScreenStored);
    r->lruStamp = screenSequenceNext();
    r->procs = screenProcsCurrent();
    return r;
}

void screenRecordRetain(ScreenRecord* r)
{
    MonitorHold m;
    if (r->references >= kScreenMaxReferences)
        raiseLimitCheck();
    r->references += 1;
}

void screenRecordRelease(ScreenRecord* r)
{
    MonitorHold m;
    if (r->references <= 0)
        CantHappenForExport(kFatalScreenCount);
    if (--r->references == 0)
        screenRecordFree(r);
}

// Gray tiles made from the screen go first, and the record leaves the live list before its memory
// returns to the pool, so no search can meet it. The plan and the data are released last because
// the store bookkeeping still reads the record.
void screenRecordFree(ScreenRecord* r)
{
    grayTilePurgeScreen(r);
    for (ScreenRecord** p = &liveHead; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    if (r->flags & kScreenStored) {
        if (r->flags & kScreenKeyed)
            screenCacheRemove(r->screenId, r);
        else
            screenStoreRemove(r->screenId, false);
        screenStoredBytesSub(r->flags & kScreenSizeMask);
        r->screenId = 0;
    } else if (!screenStoreEnabled()) {
        grayTileRegionShrink(r);
    } else if (r->flags & kScreenKeyed) {
        screenCacheRemove(r->screenId, r);
    }
    freePlanOf(r);
    screenDataFree(r);
    poolPut(recordPool, r);
}

// The search keeps a record from being linked twice, which would make the list run in a circle.
void screenListAdd(ScreenRecord* r)
{
    for (ScreenRecord* p = liveHead; p; p = p->next)
        if (p == r)
            return;
    r->next = liveHead;
    liveHead = r;
}

ScreenRecord* screenListHead() { return liveHead; }

// Compares geometry, id and the spot and keyed flags, not the threshold bytes. Unbuilt records are
// passed over, since they have no finished data to share.
ScreenRecord* screenFindIdentical(const ScreenRecord* r)
{
    constexpr std::uint32_t bits = kScreenSpot | kScreenKeyed;
    for (ScreenRecord* p = liveHead; p; p = p->next)
        if (p != r && p->width == r->width && p->height == r->height && p->rowShift == r->rowShift &&
            p->screenId == r->screenId && (p->flags & bits) == (r->flags & bits) && (p->flags & kScreenBuilt))
            return p;
    return nullptr;
}

// Maps each level to the largest threshold value not above it, or 0 if there is none. With
// thresholds 10 and 200, levels 10 to 199 map to 10 and 200 to 255 map to 200. Levels with the
// same entry give the same pattern under the level < threshold test, so one pattern can serve them
// all.
bool screenLevelMapBuild(ScreenRecord* r)
{
    if (!r->data && (r->flags & kScreenStored) && !screenStoreFetch(r))
        return false;
    std::uint8_t present[256] = {};
    screenForEachRow(
        r,
        [](void* arg, const std::uint8_t* p, const std::uint8_t* end) {
            auto* table = static_cast<std::uint8_t*>(arg);
            for (; p < end; ++p)
                table[*p] = 1;
            return 0;
        },
        present);
    // 256 cannot occur in a byte and so marks that no value has been found yet.
    r->smallest = 256;
    r->largest = 0;
    std::uint8_t last = 0;
    for (int v = 0; v < 256; ++v) {
        if (present[v]) {
            last = std::uint8_t(v);
            if (r->smallest == 256)
                r->smallest = std::int16_t(v);
            r->largest = std::int16_t(v);
        }
        r->levelMap[v] = last;
    }
    return screenStoreWrite(r);
}

// The size sits in the low part of the flags and is rounded up to whole words, 10 to 12.
std::uint32_t screenDataBytes(const ScreenRecord* r) { return ((r->flags & kScreenSizeMask) + 3) & ~3u; }

// ---- Sets -------------------------------------------------------------------------------

ScreenSet* screenSetCreate(std::int32_t n)
{
    if (!setPool)
        setPool = poolCreate(sizeof(ScreenSet), 20, 0, 0, 0);
    auto* set = static_cast<ScreenSet*>(poolTryGet(setPool));
    if (!set)
        return nullptr;
    std::memset(static_cast<void*>(set), 0, sizeof *set);
    // At least one slot is allocated, even for n of zero or less. The set's count stays 0 here, so
    // loops over the slots do nothing until it is filled in.
    std::uint32_t slots = n > 0 ? std::uint32_t(n) : 1;
    set->colorantKeys = static_cast<std::uint32_t*>(memCalloc(slots, sizeof(std::uint32_t)));
    set->screens = static_cast<ScreenRecord**>(memCalloc(slots, sizeof(ScreenRecord*)));
    if (!set->colorantKeys || !set->screens) {
        if (set->colorantKeys)
            memFree(set->colorantKeys);
        if (set->screens)
            memFree(set->screens);
        poolPut(setPool, set);
        return nullptr;
    }
    // The creator owns the first marking use and gives it back with screenSetRelease.
    set->markingUses = 1;
    return set;
}

// The slot must be empty, as a record already there would lose its reference without being
// released. The record takes on the set's present state: one marking use if the set has any, one
// holder likewise.
void screenSetAdd(ScreenSet* set, ScreenRecord* r, std::int32_t slot)
{
    if (r->references >= kScreenMaxReferences)
        raiseLimitCheck();
    set->screens[slot] = r;
    r->references += 1;
    if (set->markingUses)
        r->markingUses += 1;
    if (set->holders)
        r->holders += 1;
}

// Undoes screenSetAdd under the set's present counts, so those must not change between the
// records' adjustment and the removal. An empty slot is ignored.
void screenSetRemove(ScreenSet* set, std::int32_t slot)
{
    ScreenRecord* r = set->screens[slot];
    if (!r)
        return;
    if (r->references <= 0)
        CantHappenForExport(kFatalScreenCount);
    r->references -= 1;
    set->screens[slot] = nullptr;
    if (set->markingUses)
        r->markingUses -= 1;
    if (set->holders)
        r->holders -= 1;
    if (r->references == 0)
        screenRecordFree(r);
}

// Only the step from 0 to 1 reaches the records, which count sets in use and not single uses:
// three begins on an idle set add 3 to the set and 1 to each filled slot.
void screenSetUseBegin(ScreenSet* set)
{
    if (!set)
        return;
    MonitorHold m;
    if (set->markingUses >= kCountLimit)
        raiseLimitCheck();
    if (set->markingUses == 0)
        slotsAdjust(set, &ScreenRecord::markingUses, 1);
    set->markingUses += 1;
}

void screenSetRelease(ScreenSet* set)
{
    if (!set)
        return;
    MonitorHold m;
    if (set->markingUses) {
        // The records lose their marking use with the set's last one. A plan is freed when no set
        // is marking with its record, while the threshold data stays.
        if (--set->markingUses == 0)
            for (std::int32_t i = 0; i < set->count; ++i)
                if (ScreenRecord* r = set->screens[i])
                    if (--r->markingUses == 0)
                        freePlanOf(r);
    }
    // Both counts must be zero; a set that is still held survives the end of marking.
    if (set->markingUses == 0 && set->holders == 0)
        screenSetFree(set);
}

void screenSetHold(ScreenSet* set)
{
    if (!set)
        return;
    MonitorHold m;
    if (set->holders >= kCountLimit)
        raiseLimitCheck();
    if (set->holders == 0)
        slotsAdjust(set, &ScreenRecord::holders, 1);
    set->holders += 1;
}

void screenSetUnhold(ScreenSet* set)
{
    if (!set)
        return;
    MonitorHold m;
    if (set->holders == 0)
        CantHappenForExport(kFatalScreenCount);
    // Only the last holder touches the records, mirroring screenSetHold.
    if (--set->holders != 0)
        return;
    slotsAdjust(set, &ScreenRecord::holders, -1);
    if (set->markingUses)
        return;
    // A preloaded set is kept for later use, and just the gray tiles made from its screens are
    // dropped.
    if (!set->preloaded) {
        screenSetFree(set);
        return;
    }
    for (std::int32_t i = 0; i < set->count; ++i)
        if (set->screens[i])
            grayTilePurgeScreen(set->screens[i]);
}

void screenSetFree(ScreenSet* set)
{
    if (!set)
        return;
    MonitorHold m;
    // The hook runs before the slots are emptied, so it still sees the complete set.
    if (setFreeHook)
        setFreeHook(set, setFreeHookArg);
    for (std::int32_t i = 0; i < set->count; ++i)
        screenSetRemove(set, i);
    memFree(set->colorantKeys);
    memFree(set->screens);
    if (set->client.data && set->client.free)
        set->client.free(set->client.data);
    poolPut(setPool, set);
}

void screenSetFreeHookSet(void (*proc)(ScreenSet*, void*), void* arg)
{
    if (!proc)
        CantHappenForExport(kFatalScreenHook);
    // One hook can be registered; repeating the same procedure and argument is accepted, a
    // different pair is fatal.
    if (setFreeHook) {
        if (setFreeHook == proc && setFreeHookArg == arg)
            return;
        CantHappenForExport(kFatalScreenHook);
    }
    setFreeHook = proc;
    setFreeHookArg = arg;
}

bool screenSetAnyActive(const ScreenSet* set)
{
    if (!set)
        return false;
    for (std::int32_t i = 0; i < set->count; ++i)
        if (set->screens[i] && !(set->screens[i]->flags & kScreenBuilt))
            return true;
    return false;
}

void screenReclaimHookSet(int (*hook)()) { reclaimHook = hook; }

// A failed build is tried again as long as the reclaim hook reports that it gave something back.
// The loop ends on success, on noRetry, without a hook, or when the hook returns 0. The monitor is
// held throughout, the hook's run included.
ScreenSet* screenSetPrepare(ScreenDescription* descriptions, std::int32_t count, std::int32_t n,
                            std::int32_t budget, const ScreenClient* client)
{
    MonitorHold m;
    for (;;) {
        int noRetry = 0;
        ScreenSet* set = screenBuild(descriptions, count, n, budget, &noRetry, client);
        if (set || noRetry || !reclaimHook || !reclaimHook())
            return set;
    }
}

bool screenSetPrepareAll(ScreenSet* set, std::intptr_t* resources)
{
    MonitorHold m;
    for (;;) {
        int noRetry = 0;
        if (screenBuildAll(set, resources, &noRetry))
            return true;
        if (noRetry || !reclaimHook || !reclaimHook())
            return false;
    }
}

// ---- Tile geometry ------------------------------------------------------------------------

namespace {

// One layout is remembered, recognised by its serial. layoutOf returns a reference to it, which
// the next call for another screen overwrites.
ReplicaLayout cachedLayout{};
std::int32_t serialCounter = 1;
ScreenRecord* beingFilled = nullptr;

const ReplicaLayout& layoutOf(const ScreenRecord* r)
{
    if (cachedLayout.serial != r->layoutSerial || r->layoutSerial == 0)
        replicaLayoutCompute(r, &cachedLayout);
    return cachedLayout;
}

} // namespace

std::int32_t screenNextSerial() { return serialCounter++; }

void screenTileCacheReset()
{
    // The cached serial must be cleared together with the counter, or a new screen numbered 1
    // again could match an old layout.
    cachedLayout.serial = 0;
    serialCounter = 1;
    screenProcsInitDefault();
}

void screenGetGeometry(const ScreenRecord* r, TileGeometry* out)
{
    out->width = r->width;
    out->height = r->height;
    out->shift = r->rowShift;
}

// Picks how many copies of the tile stand side by side. For an unshifted 16 by 16 tile and a
// budget of 4096, g is 63 cut to 32, the overhead is 496, and (4096 - 496) / 256 = 14 copies fit,
// so R is 224. At least one copy is kept even if it exceeds the budget.
void screenChooseReplication(ScreenRecord* r, std::int32_t budget)
{
    std::int64_t b = budget > 32768 ? 32768 : budget;
    std::int64_t w = r->width, h = r->height;
    // An unshifted row carries 31 extra bytes. A shifted tile has three segments for each row with
    // 42 extra bytes each, which makes 126.
    std::int64_t overhead = r->rowShift ? 126 * h : 31 * h;
    // This is the number of copies needed to reach 1000 columns, rounded up.
    std::int64_t g = (w + 999) / w;
    if (g > 32)
        g = 32;
    std::int64_t o = (b - overhead) / (h * w);
    if (o < 1)
        o = 1;
    std::int32_t R = std::int32_t(w * (g < o ? g : o));
    if (R != r->replicatedWidth) {
        r->replicatedWidth = R;
        // A changed width changes every address in the tile, so a new serial makes the cached
        // layout stale.
        r->layoutSerial = screenNextSerial();
    }
}

// An unshifted tile is plain rows of R bytes. A shifted one splits each row into three segments
// kept in two blocks of different widths. For R = 10, S = 3 gives widths 3, 4, 3 and S = 7 gives
// 4, 3, 3; the two equal widths share a block with 2 * H rows.
void replicaLayoutCompute(const ScreenRecord* r, ReplicaLayout* l)
{
    if (r->layoutSerial == 0)
        CantHappenForExport(kFatalScreenSerial);
    std::int32_t S = r->rowShift, R = r->replicatedWidth, H = r->height;
    *l = ReplicaLayout{};
    l->serial = r->layoutSerial;
    if (S == 0) {
        l->kind = 0;
        l->mainWidth = R;
        l->mainRows = std::int16_t(H);
        // The 31 bytes after a row repeat what follows it, so 32 thresholds can be read in one run
        // from any column.
        l->mainStride = R + 31;
        return;
    }
    if (R >= 2 * S) {
        l->kind = 1;
        l->mainWidth = S;
        l->mainRows = std::int16_t(2 * H);
        l->secondWidth = R - 2 * S;
        l->secondRows = std::int16_t(H);
    } else {
        l->kind = 2;
        l->mainWidth = 2 * S - R;
        l->mainRows = std::int16_t(H);
        l->secondWidth = R - S;
        l->secondRows = std::int16_t(2 * H);
    }
    // 42 bytes hold the 31 repeated ones, up to 3 to reach a word boundary, and the 8 of the
    // segment header.
    l->mainStride = l->mainWidth + 42;
    l->secondStride = l->secondWidth + 42;
    l->secondOffset = l->mainStride * l->mainRows;
}

std::int32_t screenReplicaBytes(const ScreenRecord* r)
{
    const ReplicaLayout& l = layoutOf(r);
    return l.mainStride * l.mainRows + l.secondStride * l.secondRows;
}

// The data must already be in memory. In a shifted tile with W = R = 10, H = 4 and S = 3, the
// point (0, 5) has row 1 and k = 1, so its column is 0 - 3 mod 10 = 7; that is the third segment,
// row 4 + 1 of the main block, offset 0.
std::uint8_t* screenTileLocate(ScreenRecord* r, std::int32_t x, std::int32_t y, std::uint8_t** segmentEnd)
{
    const ReplicaLayout& l = layoutOf(r);
    std::uint8_t* data = r->data;
    std::int32_t W = r->width, H = r->height;
    std::uint8_t* p;
    std::uint8_t* end;
    if (l.kind == 0) {
        std::int32_t col = floorMod64(x, W), row = floorMod64(y, H);
        std::uint8_t* start = data + std::ptrdiff_t(row) * l.mainStride;
        p = start + col;
        end = start + l.mainWidth;
    } else {
        std::int32_t row = floorMod64(y, H);
        // Subtracting the row first makes the division exact, so k is right for negative y as
        // well.
        std::int32_t k = std::int32_t((std::int64_t(y) - row) / H);
        std::int32_t col = floorMod64(std::int64_t(x) + screenRowShift(-k, r->rowShift, W), W);
        std::int32_t seg;
        bool second;
        std::int32_t offset;
        if (col < l.mainWidth) {
            second = false, seg = row, offset = col;
        } else if (col < l.mainWidth + l.secondWidth) {
            second = true, seg = row, offset = col - l.mainWidth;
        } else {
            // The third segment lies in the lower half of whichever block has its width: the main
            // one for kind 1, the second one for kind 2.
            second = l.kind == 2, seg = H + row, offset = col - l.mainWidth - l.secondWidth;
        }
        std::uint8_t* start = second ? data + l.secondOffset + std::ptrdiff_t(seg) * l.secondStride
                                     : data + std::ptrdiff_t(seg) * l.mainStride;
        p = start + offset;
        end = start + (second ? l.secondWidth : l.mainWidth);
    }
    if (segmentEnd)
        *segmentEnd = end;
    return p;
}

namespace {

// Adding 34 and clearing two bits gives the first word boundary at or after the 31 tail bytes.
std::uint8_t* headerOf(std::uint8_t* segmentEnd)
{
    auto a = reinterpret_cast<std::uintptr_t>(segmentEnd + 34) & ~std::uintptr_t(3);
    return reinterpret_cast<std::uint8_t*>(a);
}

// Two 32-bit words after a segment's tail: the distance from the
// segment's end to the column that follows it, and where the segment of
// that column ends (as an offset in the storage).
struct SegmentHeader {
    std::int32_t distance;
    std::int32_t endOffset;
};
static_assert(sizeof(SegmentHeader) == 8, "a segment header is two words");

} // namespace

// Must be called with p at or beyond the segment's end, because one step is taken before the first
// test. Shifted tiles need the headers from screenBuildRowIndex.
std::uint8_t* screenTileWrap(ScreenRecord* r, std::uint8_t* p, std::uint8_t** segmentEnd)
{
    if (r->rowShift == 0) {
        do
            p -= r->replicatedWidth;
        while (p >= *segmentEnd);
        return p;
    }
    // The distance past the end is carried into the following segment, which may be shorter than
    // that distance, hence the loop.
    do {
        SegmentHeader h;
        std::memcpy(&h, headerOf(*segmentEnd), sizeof h);
        std::ptrdiff_t over = p - *segmentEnd;
        // The step is relative and the end is an offset from the data, so the headers stay valid
        // if the whole tile is moved.
        p = *segmentEnd + h.distance + over;
        *segmentEnd = r->data + h.endOffset;
    } while (p >= *segmentEnd);
    return p;
}

void screenLocateCurrentSet(ScreenRecord* r) { beingFilled = r; }

std::uint8_t* screenLocateCurrent(std::int32_t x, std::int32_t y, std::uint8_t** segmentEnd)
{
    std::uint8_t* scratch;
    return screenTileLocate(beingFilled, x, y, segmentEnd ? segmentEnd : &scratch);
}

// Links each segment to the one holding the next column. A segment in the lower half is looked up
// at y = j, one tile down, where the shift brings it back to column 0: with R = 10, S = 3 and H =
// 4, segment 5 asks for (3, 5) and finds column 0 of row 1.
void screenBuildRowIndex(ScreenRecord* r)
{
    ReplicaLayout l = layoutOf(r);
    if (l.kind == 0)
        return;
    std::int32_t W = r->width;
    // With the stored width in place, columns are no longer folded at W, so the links run through
    // all the copies. The record must not be used elsewhere until the width is restored.
    r->width = r->replicatedWidth;
    for (std::int32_t j = 0; j < l.mainRows; ++j) {
        std::uint8_t* end = r->data + std::ptrdiff_t(j) * l.mainStride + l.mainWidth;
        SegmentHeader h;
        std::uint8_t* next;
        std::uint8_t* p = screenTileLocate(r, l.mainWidth, j, &next);
        h.distance = std::int32_t(p - end);
        h.endOffset = std::int32_t(next - r->data);
        std::memcpy(headerOf(end), &h, sizeof h);
    }
    for (std::int32_t j = 0; j < l.secondRows; ++j) {
        std::uint8_t* end = r->data + l.secondOffset + std::ptrdiff_t(j) * l.secondStride + l.secondWidth;
        SegmentHeader h;
        std::uint8_t* next;
        std::uint8_t* p = screenTileLocate(r, l.mainWidth + l.secondWidth, j, &next);
        h.distance = std::int32_t(p - end);
        h.endOffset = std::int32_t(next - r->data);
        std::memcpy(headerOf(end), &h, sizeof h);
    }
    r->width = W;
}

// Fills the added copies, then the 31 bytes after each segment. The tails come second because
// their source can run into the copied columns: with W = 16 the bytes 16 to 30 are copies.
void screenReplicate(ScreenRecord* r)
{
    ReplicaLayout l = layoutOf(r);
    std::int32_t W = r->width, R = r->replicatedWidth;
    auto copy = [&](std::uint8_t* src, std::uint8_t* srcEnd, std::uint8_t* dst, std::uint8_t* dstEnd, std::int32_t n,
                    bool wrapDst) {
        for (std::int32_t i = 0; i < n; ++i) {
            if (src >= srcEnd)
                src = screenTileWrap(r, src, &srcEnd);
            // A tail is written past its segment's end on purpose, so its destination must not be
            // wrapped.
            if (wrapDst && dst >= dstEnd)
                dst = screenTileWrap(r, dst, &dstEnd);
            *dst++ = *src++;
        }
    };
    if (R > W)
        for (std::int32_t row = 0; row < r->height; ++row) {
            std::uint8_t *srcEnd, *dstEnd;
            std::uint8_t* src = screenTileLocate(r, 0, row, &srcEnd);
            // The width is R just while the destination is located; with W, column W would fold
            // back to 0. After the first W bytes the source reads copies made moments before,
            // which repeats the tile as often as needed.
            r->width = R;
            std::uint8_t* dst = screenTileLocate(r, W, row, &dstEnd);
            r->width = W;
            copy(src, srcEnd, dst, dstEnd, R - W, true);
        }
    for (std::int32_t j = 0; j < l.mainRows; ++j) {
        std::uint8_t* tail = r->data + std::ptrdiff_t(j) * l.mainStride + l.mainWidth;
        std::uint8_t* srcEnd;
        std::uint8_t* src = screenTileLocate(r, l.mainWidth, j, &srcEnd);
        copy(src, srcEnd, tail, nullptr, 31, false);
    }
    if (l.secondOffset)
        for (std::int32_t j = 0; j < l.secondRows; ++j) {
            std::uint8_t* tail = r->data + l.secondOffset + std::ptrdiff_t(j) * l.secondStride + l.secondWidth;
            std::uint8_t* srcEnd;
            std::uint8_t* src = screenTileLocate(r, l.mainWidth + l.secondWidth, j, &srcEnd);
            copy(src, srcEnd, tail, nullptr, 31, false);
        }
}

// Hands over the W original columns of each row in pieces, leaving out copies and tails; for W = R
// = 10 and S = 3 they have 3, 4 and 3 bytes. A nonzero result does not stop the walk, and the last
// one is returned.
int screenForEachRow(ScreenRecord* r, ScreenRowPieceProc proc, void* arg)
{
    // A screen whose data cannot be brought back has lost its built flag
    // and is made again when next needed; this use of it fails.
    if (!screenStoreFetch(r))
        raiseLimitCheck();
    int result = 0;
    std::int32_t W = r->width;
    for (std::int32_t row = 0; row < r->height; ++row) {
        std::uint8_t* end;
        std::uint8_t* p = screenTileLocate(r, 0, row, &end);
        // Once an end is cut short the row is complete, so screenTileWrap receives true segment
        // ends, behind which the headers lie.
        if (end - p > W)
            end = p + W;
        result = proc(arg, p, end);
        std::int32_t done = std::int32_t(end - p);
        while (done < W) {
            p = screenTileWrap(r, end, &end);
            if (done + (end - p) > W)
                end = p + (W - done);
            result = proc(arg, p, end);
            done += std::int32_t(end - p);
        }
    }
    return result;
}

// Shifted tiles are refused because their rows are not contiguous. The width returned is one
// copy's, while the stride covers all copies and the tail.
std::uint8_t* ScreenGetTileInfo(ScreenRecord* r, std::int32_t* width, std::int32_t* stride, std::int32_t* rows)
{
    if (r->rowShift != 0)
        CantHappenForExport(kFatalScreenShifted);
    if (!screenStoreFetch(r))
        raiseLimitCheck();
    ReplicaLayout l;
    replicaLayoutCompute(r, &l);
    *width = r->width;
    *stride = l.mainStride;
    *rows = l.mainRows;
    return r->data;
}

// ---- Integer routines ----------------------------------------------------------------------

std::int32_t intGcd(std::int32_t a, std::int32_t b)
{
    // A zero first argument yields the second, so a zero row shift gives p itself in the pattern
    // layouts and never adds rows.
    while (b != 0) {
        std::int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

std::int32_t extendedGcd(std::int32_t a, std::int32_t b, std::int32_t* u, std::int32_t* v)
{
    std::int64_t u0 = 1, v0 = 0, u1 = 0, v1 = 1;
    std::int64_t x = a, y = b;
    // Throughout, x = a * u0 + b * v0 and y = a * u1 + b * v1, so the factors for the gcd are
    // ready when y reaches 0: 12 and 8 give 4 with u = 1 and v = -1.
    while (y != 0) {
        std::int64_t q = x / y;
        std::int64_t t = x - q * y;
        x = y;
        y = t;
        std::int64_t tu = u0 - q * u1, tv = v0 - q * v1;
        u0 = u1, v0 = v1, u1 = tu, v1 = tv;
    }
    *u = std::int32_t(u0);
    *v = std::int32_t(v0);
    return std::int32_t(x);
}

// The product is formed before the division, so a * b must fit in 64 bits. Two zeros return 0
// instead of dividing by zero.
std::int64_t intLcm(std::int64_t a, std::int64_t b)
{
    std::int64_t x = a, y = b;
    while (y != 0) {
        std::int64_t t = x % y;
        x = y;
        y = t;
    }
    return x == 0 ? 0 : a * b / x;
}

std::int32_t screenRowShift(std::int32_t a, std::int32_t b, std::int32_t m)
{
    // The product in 64 bits cannot overflow for 32-bit factors.
    std::int64_t r = (std::int64_t(a) * b) % m;
    // The remainder takes the sign of the product, so -5 modulo 3 is first -2 and then 1. With a
    // positive m the result lies between 0 and m - 1, which callers use directly as an offset.
    if (r < 0)
        r += m;
    return std::int32_t(r);
}
