/*
 * Hands out mark cache slots with movable memory blocks behind them, and makes room through the
 * purge hooks, then the reclaim hook, when slots or zone memory run out. An entry call takes a
 * slot, attaches either the reserve block or a fresh zone block, and writes the slot's index into
 * a small header before the data. When the zone compacts, zoneEvent reads that header to point the
 * slot at the block's new place. One Cache record holds the shared state, and its stuck flag stops
 * fruitless purging until something is freed. markCacheCreate or markCacheResize must run before
 * entries can be had.
 */
#include "interp/device/markCache.h"

#include <cstring>
#include <initializer_list>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/heapZone.h"
#include "interp/memory/reservedRegion.h"

namespace {

// Holds the monitor for a scope, so that the early returns in the entry calls also leave it.
struct Hold {
    Hold() { FGEnterMonitor(); }
    ~Hold() { FGExitMonitor(); }
};

// Four bytes in front of the data: a slot's data offset points just past it, and freeing steps
// back by 4 to find it. The slot is -1 while no slot owns the block.
struct BlockHeader {
    std::uint8_t state;          // 0 free reserve, 1 attached, 2 allocated and not attached
    std::uint8_t spare;
    std::int16_t slot;
};

struct PurgeNode {
    MarkCachePurgeHook hook;
    PurgeNode* next;
};

struct Cache {
    MarkCacheSlot* slots = nullptr;
    std::uint32_t count = 0;
    std::uint32_t freeHead = 0;  // index + 1, 0 none
    // A freed slot is parked here when the place is empty; further ones go to the free chain.
    MarkCacheSlot* spare = nullptr;
    std::uint32_t inUse = 0;
    MallocZoneRecord* zone = nullptr;
    std::uint8_t* reserve = nullptr; // the reserve block's header
    std::uint32_t reserveSize = 0;
    bool shrinkRequest = false;
    std::uint32_t average = 200;
    std::uint32_t unattached = 0;
    // Set when a purge got nowhere. While it is set, markCachePurge gives up at once; freeing a
    // block or slot, or a count falling to zero, clears it.
    bool stuck = false;
    bool moved = false;
    PurgeNode* hooks = nullptr;
    MarkCacheReleaseProc release = nullptr;
    void* releaseArg = nullptr;
    MarkCacheMoveProc beforeMove = nullptr, afterMove = nullptr;
    MarkCacheReleaseProc clientHook = nullptr;
    MarkCacheReclaimProc reclaim = nullptr;
};

Cache cache;

BlockHeader* headerOf(void* block) { return static_cast<BlockHeader*>(block); }
std::uint32_t slotIndex(const MarkCacheSlot* s) { return std::uint32_t(s - cache.slots); }

// Adds 50 slots to the count asked for, so 100 gives 150. The sum is made in 64 bits so that a
// huge count meets the 65535 cap instead of wrapping.
std::uint32_t slotCountFor(std::uint32_t count)
{
    std::uint64_t n = std::uint64_t(count) + 50;
    return n > 65535 ? 65535u : std::uint32_t(n);
}

// Links are index + 1, so that 0 can end the chain: three slots get 2, 3 and 0, and the head is 1.
// Slot contents are wiped, so no entry may be in use.
void chainAllFree()
{
    std::memset(cache.slots, 0, sizeof(MarkCacheSlot) * cache.count);
    for (std::uint32_t i = 0; i + 1 < cache.count; ++i)
        cache.slots[i].data = i + 2;
    cache.freeHead = cache.count ? 1 : 0;
    cache.spare = nullptr;
    cache.inUse = 0;
}

std::uint32_t zoneInUse()
{
    MallocZoneStats st{};
    mallocZoneStats(cache.zone, &st);
    return st.inUse;
}

void* blockAlloc(std::uint32_t size)
{
    std::uint32_t total = size + 4;
    // A running mean with weight one eighth for the new block: from 200, a request of 996 gives
    // (1400 + 1000) / 8 = 300. The purge hooks are told this figure.
    cache.average = (7 * cache.average + size + 4) / 8;
    void* b = mallocZoneAlloc(cache.zone, total);
    // Tries again as long as a purge reports progress, since the freed bytes may still not make a
    // large enough hole.
    while (!b && markCachePurge(total, 1))
        b = mallocZoneAlloc(cache.zone, total);
    if (!b)
        return nullptr;
    BlockHeader* h = headerOf(b);
    // State 2 pins the block, because zoneEvent refuses to move it until a caller attaches it to a
    // slot.
    h->state = 2;
    h->spare = 0;
    h->slot = -1;
    cache.unattached += 1;
    return b;
}

void blockFree(void* block)
{
    BlockHeader* h = headerOf(block);
    // State 0 belongs to the idle reserve, which must not be freed by this path; any state but 1
    // or 2 is an internal error.
    if (h->state != 1 && h->state != 2)
        internalErrorReport(kFatalMarkCacheBlockState);
    if (h->state == 2)
        cache.unattached -= 1;
    mallocZoneFree(cache.zone, block);
    cache.stuck = false;
}

void dataRelease(ArenaOffset data)
{
    if (!data)
        return;
    auto* block = arenaAt<std::uint8_t>(data) - 4;
    // The reserve goes back to idle instead of to the zone, ready for the next entry.
    if (block == cache.reserve) {
        headerOf(block)->state = 0;
        headerOf(block)->slot = -1;
        return;
    }
    blockFree(block);
}

void slotFree(MarkCacheSlot* s)
{
    // The data must go before the slot is wiped, as the slot holds the only offset used to find
    // it.
    dataRelease(s->data);
    std::memset(s, 0, sizeof *s);
    if (!cache.spare) {
        cache.spare = s;
    } else {
        s->data = cache.freeHead;
        cache.freeHead = slotIndex(s) + 1;
    }
    cache.inUse -= 1;
    cache.stuck = false;
}

MarkCacheSlot* slotTake()
{
    for (;;) {
        if (cache.freeHead) {
            MarkCacheSlot* s = &cache.slots[cache.freeHead - 1];
            cache.freeHead = s->data;
            s->data = 0;
            cache.inUse += 1;
            return s;
        }
        // Asks for the mean zone use per slot, as a guess at what freeing one entry yields: 60000
        // bytes over 300 slots gives 200.
        std::uint32_t need = cache.inUse ? zoneInUse() / cache.inUse : 0;
        if (!markCachePurge(need ? need : 1, 1))
            return nullptr;
    }
}

// The spare slot first, else one from the free chain.
MarkCacheSlot* slotForEntry()
{
    MarkCacheSlot* s = cache.spare;
    if (!s)
        return slotTake();
    cache.spare = nullptr;
    cache.inUse += 1;
    return s;
}

// Replaces the idle reserve by one of the given size, held between 8160 and 32736 bytes. While an
// entry uses the reserve nothing changes, and a pending shrink request stays pending.
void reserveSet(std::uint32_t size)
{
    if (cache.reserve && headerOf(cache.reserve)->state != 0)
        return;
    cache.shrinkRequest = false;
    size = size < kMarkCacheReserveMin ? kMarkCacheReserveMin : (size > kMarkCacheReserveMax ? kMarkCacheReserveMax : size);
    if (size == cache.reserveSize && cache.reserve)
        return;
    std::uint32_t old = cache.reserveSize;
    if (cache.reserve) {
        mallocZoneFree(cache.zone, cache.reserve);
        cache.reserve = nullptr;
        cache.reserveSize = 0;
    }
    // The old reserve is already freed, to leave room for the new one. If the new size can't be
    // had the old size is tried again, and if that fails too there is no reserve.
    for (std::uint32_t s : {size, old}) {
        if (!s)
            continue;
        if (void* b = mallocZoneAlloc(cache.zone, s + 4)) {
            cache.reserve = static_cast<std::uint8_t*>(b);
            *headerOf(b) = BlockHeader{0, 0, -1};
            cache.reserveSize = s;
            return;
        }
    }
}

int zoneEvent(int kind, void* a, void* b, std::uint32_t bytes, void*)
{
    switch (kind) {
    // A block of state 2 is known only by a raw pointer in its caller, so it must stay where it
    // is.
    case kZoneOwnerMayMove:
        // The zone hands over the blocks it gave out: the header is their start.
        return headerOf(a)->state != 2 ? 1 : 0;
    case kZoneOwnerMove: {
        // The before hook runs once per compaction, ahead of the first move, and zoneOwnerEnd runs
        // the after hook only if a move took place.
        if (!cache.moved) {
            cache.moved = true;
            if (cache.beforeMove)
                cache.beforeMove();
        }
        auto* from = static_cast<std::uint8_t*>(a);
        auto* to = static_cast<std::uint8_t*>(b);
        // The header is copied first because source and target may overlap, and the move can
        // overwrite it.
        BlockHeader h = *headerOf(from);
        std::memmove(b, a, bytes);
        if (h.state == 1 && h.slot >= 0 && std::uint32_t(h.slot) < cache.count)
            cache.slots[h.slot].data = arenaOff(to + 4);
        if (from == cache.reserve)
            cache.reserve = to;
        return 1;
    }
    case kZoneOwnerRelease:
        // Nothing is freed here, hence the 0; a later markCacheEntryAlloc for a small size does
        // the shrinking.
        if (cache.reserveSize > kMarkCacheReserveMin)
            cache.shrinkRequest = true;
        return 0;
    case kZoneOwnerReleaseHard:
    case kZoneOwnerShrink:
        // Reclaim is not allowed from inside a zone event, so only the purge hooks are asked.
        return markCachePurge(bytes, 0);
    case kZoneOwnerBegin:
        // The monitor stays held from here to kZoneOwnerEnd, across the whole series of moves.
        FGEnterMonitor();
        cache.moved = false;
        return 1;
    case kZoneOwnerEnd:
        if (cache.moved && cache.afterMove)
            cache.afterMove();
        FGExitMonitor();
        return 1;
    default:
        return 0;
    }
}

// The slot table counts against the cache's bytes, 12 per slot, so cache.count must be set first.
// With 1050 slots, 20000 bytes leave 7400, which is raised to the floor of 8160 so that the
// reserve fits.
std::int32_t zoneLimit(std::uint32_t bytes)
{
    std::int64_t limit = std::int64_t(bytes) - 12 * std::int64_t(cache.count);
    std::int64_t floor = cache.reserveSize ? cache.reserveSize : kMarkCacheReserveMin;
    return std::int32_t(limit < floor ? floor : (limit > 0x7FFFFFFF ? 0x7FFFFFFF : limit));
}

} // namespace

void markCacheCreate(std::uint32_t bytes, std::uint32_t count)
{
    cache.count = slotCountFor(count);
    cache.slots = static_cast<MarkCacheSlot*>(memCallocOrReport(cache.count, sizeof(MarkCacheSlot)));
    chainAllFree();
    cache.average = 200;
    std::int32_t limit = zoneLimit(bytes);
    std::int32_t step = limit < 32 * 8192 ? 1 : 4;
    PageSource source{regionPagesAlloc, regionPagesFree};
    cache.zone = mallocZoneCreate(zoneEvent, nullptr, limit, step, &source);
    reserveSet(kMarkCacheReserveMin);
}

void markCacheResize(std::uint32_t bytes, std::uint32_t count)
{
    Hold hold;
    if (!cache.slots) {
        markCacheCreate(bytes, count);
        return;
    }
    std::uint32_t n = cache.count, fresh = slotCountFor(count);
    std::uint32_t diff = fresh > n ? fresh - n : n - fresh;
    // The table is rebuilt only when the change exceeds a tenth: from 1050 slots, 1150 keeps the
    // table (1050 is not below 1000), while 1250 rebuilds it.
    if (n < 10 * diff) {
        markCachePurge(0xFFFFFFFFu, 1);
        if (MarkCacheSlot* s = cache.spare) {
            cache.spare = nullptr;
            s->data = cache.freeHead;
            cache.freeHead = slotIndex(s) + 1;
        }
        // Reallocation may move the table, and slot pointers are held outside, so any entry still
        // in use keeps the old table. The new byte limit applies either way.
        if (cache.inUse == 0) {
            if (void* t = memRealloc(cache.slots, fresh * sizeof(MarkCacheSlot))) {
                cache.slots = static_cast<MarkCacheSlot*>(t);
                cache.count = fresh;
                chainAllFree();
            }
        }
    }
    mallocZoneSetLimit(cache.zone, zoneLimit(bytes));
}

// Both figures include 12 bytes per slot, counting slots in use for one and the whole table for
// the other. The result is the slot size, also when there is no zone yet.
std::int32_t markCacheStats(std::uint32_t* used, std::uint32_t* capacity)
{
    if (!cache.zone) {
        *used = *capacity = 0;
        return 12;
    }
    MallocZoneStats st{};
    mallocZoneStats(cache.zone, &st);
    *used = st.inUse + 12 * cache.inUse;
    *capacity = st.limit + 12 * cache.count;
    return 12;
}

std::uint32_t markCacheSlotCount() { return cache.count; }

void markCachePurgeHookAdd(MarkCachePurgeHook hook)
{
    auto* node = static_cast<PurgeNode*>(memAlloc(sizeof(PurgeNode)));
    if (!node)
        raisePSError(kErrCodeLimitCheck);
    node->hook = hook;
    node->next = cache.hooks;
    cache.hooks = node;
}

void markCacheSetReleaseHook(MarkCacheReleaseProc hook)
{
    if (cache.clientHook)
        internalErrorReport(kFatalMarkCacheSecondHook);
    cache.clientHook = hook;
}

void markCacheReleaseProcSet(MarkCacheReleaseProc proc, void* argument)
{
    cache.release = proc;
    cache.releaseArg = argument;
}

void markCacheMoveHooksSet(MarkCacheMoveProc before, MarkCacheMoveProc after)
{
    cache.beforeMove = before;
    cache.afterMove = after;
}

void markCacheReclaimHookSet(MarkCacheReclaimProc proc) { cache.reclaim = proc; }

bool markCacheStuck() { return cache.stuck; }

// Returns 1 when enough was freed or at least some progress was made, so callers must retry their
// allocation and not take 1 as a promise of the full amount.
int markCachePurge(std::uint32_t need, int reclaimAllowed)
{
    if (cache.stuck)
        return 0;
    std::uint64_t freed = 0;
    bool progress = false;
    for (;;) {
        if (!cache.stuck) {
            for (PurgeNode* n = cache.hooks; n && freed < need; n = n->next)
                freed += n->hook(cache.average, std::uint32_t(need - freed));
            if (freed >= need)
                return 1;
            if (freed > 0)
                progress = true;
        }
        if (!reclaimAllowed || !cache.reclaim || !cache.zone)
            break;
        // Set before the reclaim so that a purge asked for from within it returns at once. If the
        // reclaim frees entries the flag clears, and the next round asks the hooks again.
        cache.stuck = true;
        std::uint32_t before = zoneInUse();
        if (!cache.reclaim())
            break;
        progress = true;
        std::uint32_t after = zoneInUse();
        if (after < before)
            freed += before - after;
        if (freed >= need)
            return 1;
    }
    cache.stuck = !progress;
    return progress ? 1 : 0;
}

// Gives a slot with at least size bytes, and reports in usable how many there are. A size of 0
// gives a slot without data. The slot's state is left 0, unlike in markCacheEntryCreate.
MarkCacheSlot* markCacheEntryAlloc(std::uint32_t size, std::uint32_t wanted, std::uint32_t* usable)
{
    Hold hold;
    *usable = 0;
    if (!cache.slots)
        return nullptr;
    MarkCacheSlot* s = slotForEntry();
    if (!s)
        return nullptr;
    if (size == 0)
        return s;
    // For size 10000, wanted 20000 and an idle reserve of 8160, the reserve is first remade with
    // 20000 bytes, and the entry then gets all of them.
    if (cache.shrinkRequest && size <= kMarkCacheReserveMin)
        reserveSet(kMarkCacheReserveMin);
    else if (size > cache.reserveSize && wanted >= size)
        reserveSet(wanted);
    std::uint8_t* block = nullptr;
    if (cache.reserve && headerOf(cache.reserve)->state == 0 && cache.reserveSize >= size) {
        block = cache.reserve;
        *usable = cache.reserveSize;
    } else if (size <= kMarkCacheReserveMax) {
        block = static_cast<std::uint8_t*>(blockAlloc(size));
        if (block) {
            cache.unattached -= 1;
            *usable = size;
        }
    }
    // No block could be had, or the size is above 32736; the slot goes back so that it is not
    // lost.
    if (!block) {
        slotFree(s);
        *usable = 0;
        return nullptr;
    }
    *headerOf(block) = BlockHeader{1, 0, std::int16_t(slotIndex(s))};
    s->data = arenaOff(block + 4);
    return s;
}

MarkCacheSlot* markCacheEntryCreate(std::int32_t size)
{
    Hold hold;
    if (size <= 0 || !cache.slots || std::uint32_t(size) > kMarkCacheReserveMax)
        return nullptr;
    MarkCacheSlot* s = slotForEntry();
    if (!s)
        return nullptr;
    auto* block = static_cast<std::uint8_t*>(blockAlloc(std::uint32_t(size)));
    if (!block) {
        slotFree(s);
        return nullptr;
    }
    cache.unattached -= 1;
    *headerOf(block) = BlockHeader{1, 0, std::int16_t(slotIndex(s))};
    s->data = arenaOff(block + 4);
    s->state = kMarkCacheInUse;
    return s;
}

void markCacheEntryFree(MarkCacheSlot* slot)
{
    Hold hold;
    if (slot)
        slotFree(slot);
}

// Frees the block alone. The slot's data field is not touched, so the caller must clear it before
// the slot itself is freed.
void markCacheDataFree(ArenaOffset data)
{
    Hold hold;
    dataRelease(data);
}

bool markCacheHolds(const MarkCacheSlot* slot)
{
    return slot && cache.slots && slot >= cache.slots && slot < cache.slots + cache.count;
}

// Returns the pending bit and count from before the step. A count of 0x1FFF sticks: neither this
// nor markCacheUnref changes it, so that it can't run over into the pending bit.
std::uint16_t markCacheRetain(MarkCacheSlot* e)
{
    std::uint16_t low = e->state & 0x3FFF;
    if ((low & kMarkCacheCountMask) == kMarkCacheCountMask)
        return low;
    e->state = std::uint16_t((e->state & 0xC000) | ((low + 1) & 0x3FFF));
    return low;
}

std::uint16_t markCacheUnref(MarkCacheSlot* e)
{
    std::uint16_t low = e->state & 0x3FFF;
    if ((low & kMarkCacheCountMask) == kMarkCacheCountMask || (low & kMarkCacheCountMask) == 0)
        return low;
    std::uint16_t now = std::uint16_t(low - 1);
    e->state = std::uint16_t((e->state & 0xC000) | now);
    if (now == 0)
        cache.stuck = false;
    // The last reference to an entry with a release pending: state 0xA001 drops to 0x2000 in the
    // low bits, and the release now goes through.
    if (now == kMarkCachePending)
        return std::uint16_t(markCacheRelease(e, nullptr));
    return now;
}

// Returns -1 when the context refuses, 0 when references remain and the release is put off, else
// the release procedure's answer.
int markCacheRelease(MarkCacheSlot* e, const MarkCacheReleaseContext* context)
{
    Hold hold;
    std::uint16_t refs = e->state & kMarkCacheCountMask;
    if (context) {
        if (context->mode == 1)
            return -1;
        if (context->mode == 2 && refs)
            return -1;
    }
    if (refs) {
        e->state |= kMarkCachePending;
        return 0;
    }
    int result = 0;
    if (cache.release)
        result = cache.release(e, cache.releaseArg, e->state);
    // Comes after the release procedure, which still needs the slot's fields that this wipes.
    slotFree(e);
    return result;
}

// Drops the record without freeing slots, zone or hooks, so it suits only a heap that is itself
// being replaced.
void markCacheReset() { cache = Cache{}; }
