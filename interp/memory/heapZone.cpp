/*
 * Allocates, frees and compacts movable blocks inside page runs, addressing them by arena offset.
 * When the free list holds nothing large enough, an allocation compacts the zone, adds a run or
 * asks the owner to give memory up, then searches again. Compaction moves blocks towards the front
 * of the run list with the owner's consent, so that runs empty and return to the page source. The
 * page manager moves and releases runs through a callback registered for each record. Allocation
 * lets go of the heap lock around run requests and the owner's begin call, so it keeps no block
 * offset across them.
 */
#include "interp/memory/heapZone.h"

#include <algorithm>
#include <cstring>

#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"
#include "interp/memory/pageManager.h"

namespace {

MallocZoneRecord* zones = nullptr;
MallocZoneRecord* spares = nullptr;

constexpr std::uint32_t kTagMask = 3;
constexpr std::uint32_t kTagFree = 0;
constexpr std::uint32_t kTagUsed = 1;
constexpr std::uint32_t kTagRunEnd = 2;
constexpr std::uint32_t kRunHeader = 12;
// A freed block has to hold its size word and two list links, 4 bytes each, so no block may be
// smaller.
constexpr std::uint32_t kMinBlock = 12;
constexpr std::uint32_t kNone = 0;

std::uint32_t& W(ArenaOffset off)
{
    return *arenaAt<std::uint32_t>(off);
}

std::uint32_t tagOf(ArenaOffset b)
{
    return W(b) & kTagMask;
}

std::uint32_t sizeOf(ArenaOffset b)
{
    return W(b) & ~kTagMask;
}

// Free list: block words 1 (previous) and 2 (next); the sentinel alike.
ArenaOffset freeSentinel(MallocZoneRecord* z)
{
    return arenaOff(z->freeSentinel);
}

ArenaOffset runSentinel(MallocZoneRecord* z)
{
    return arenaOff(z->runSentinel);
}

ArenaOffset& prevOf(ArenaOffset b)
{
    return W(b + 4);
}

ArenaOffset& nextOf(ArenaOffset b)
{
    return W(b + 8);
}

void listUnlink(ArenaOffset b)
{
    nextOf(prevOf(b)) = nextOf(b);
    prevOf(nextOf(b)) = prevOf(b);
}

void listAppend(ArenaOffset sentinel, ArenaOffset b)
{
    ArenaOffset tail = prevOf(sentinel);
    prevOf(b) = tail;
    nextOf(b) = sentinel;
    nextOf(tail) = b;
    prevOf(sentinel) = b;
}

void listEmptyInit(ArenaOffset sentinel)
{
    prevOf(sentinel) = sentinel;
    nextOf(sentinel) = sentinel;
}

// The end word is the run's size less 2, which makes its low bits the run-end tag. A 4096-byte run
// stores 4094; clearing the low bits leaves 4092, the distance back to the run's header.
ArenaOffset runOfEnd(ArenaOffset endWord)
{
    return endWord - (W(endWord) & ~kTagMask);
}

// Joins the free blocks that follow b into it, taking them off the free
// list when `listed`.
void absorb(ArenaOffset b, bool listed)
{
    for (;;) {
        ArenaOffset f = b + sizeOf(b);
        if (tagOf(f) != kTagFree)
            return;
        if (listed)
            listUnlink(f);
        W(b) = (sizeOf(b) + sizeOf(f)) | tagOf(b);
    }
}

// True when b is the only block of its run. Header and end word take 16 bytes, so a lone block in
// a 4096-byte run has 4080, and the end word 4094 equals 4080 + 14.
bool fillsRun(ArenaOffset b)
{
    ArenaOffset after = b + sizeOf(b);
    return tagOf(after) == kTagRunEnd && W(after) == sizeOf(b) + 14;
}

// The block must already be on the free list, because it is unlinked here along with its run;
// addFree therefore lists it first. Both unlinks precede the free, as the links lie inside the
// run.
void releaseRun(MallocZoneRecord* z, ArenaOffset block)
{
    ArenaOffset run = block - kRunHeader;
    std::uint32_t bytes = W(run);
    listUnlink(block);
    listUnlink(run);
    z->size -= bytes;
    z->source.free(arenaPtr(run), std::int32_t(bytes / kPageSize));
}

void addFree(MallocZoneRecord* z, ArenaOffset b)
{
    listAppend(freeSentinel(z), b);
    if (fillsRun(b))
        releaseRun(z, b);
    else if (sizeOf(b) > z->largestFree)
        z->largestFree = sizeOf(b);
}

// The first free block from `from` on, stepping over in-use blocks and into
// the following runs; kNone when `limit` (or the last run's end) comes first.
ArenaOffset nextFree(MallocZoneRecord* z, ArenaOffset from, ArenaOffset limit)
{
    ArenaOffset b = from;
    for (;;) {
        if (b == limit)
            return tagOf(b) == kTagFree ? b : kNone;
        switch (tagOf(b)) {
        case kTagFree:
            return b;
        case kTagUsed:
            b += sizeOf(b);
            break;
        case kTagRunEnd: {
            ArenaOffset next = nextOf(runOfEnd(b));
            if (next == runSentinel(z))
                return kNone;
            b = next + kRunHeader;
            break;
        }
        default:
            memCantHappen(kMemErrHeapZone);
        }
    }
}

bool addRun(MallocZoneRecord* z, std::uint32_t bytes)
{
    // The lock is open while the source looks for pages, so the zone's lists may have changed on
    // return; the caller searches them again.
    heapLockRelease();
    void* mem = z->source.allocate(std::int32_t(bytes / kPageSize), z->client);
    heapLockTake();
    if (!mem)
        return false;
    ArenaOffset run = arenaOff(mem);
    z->size += bytes;
    W(run) = bytes;
    listAppend(runSentinel(z), run);
    W(run + bytes - 4) = bytes - 2;
    ArenaOffset b = run + kRunHeader;
    W(b) = bytes - 16;
    listAppend(freeSentinel(z), b);
    return true;
}

int askOwner(MallocZoneRecord* z, int kind, std::uint32_t bytes)
{
    heapLockRelease();
    z->owner(kZoneOwnerBegin, nullptr, nullptr, 0, z->ownerData);
    heapLockTake();
    int answer = z->owner(kind, nullptr, nullptr, bytes, z->ownerData);
    z->owner(kZoneOwnerEnd, nullptr, nullptr, 0, z->ownerData);
    return answer;
}

void ownerMove(MallocZoneRecord* z, ArenaOffset from, ArenaOffset to, std::uint32_t blockBytes)
{
    z->owner(kZoneOwnerMove, arenaPtr(from + 4), arenaPtr(to + 4), blockBytes - 4, z->ownerData);
}

// Moves the in-use block b into the best-fitting listed free block.
void moveBlock(MallocZoneRecord* z, ArenaOffset b, std::uint32_t bytes)
{
    // One pass finds the smallest block that fits and the largest of the others, so largestFree is
    // right once the chosen one is unlinked.
    ArenaOffset best = kNone;
    std::uint32_t largestOther = 0;
    ArenaOffset s = freeSentinel(z);
    for (ArenaOffset f = nextOf(s); f != s; f = nextOf(f)) {
        std::uint32_t fs = sizeOf(f);
        if (fs >= bytes && (best == kNone || fs < sizeOf(best))) {
            if (best != kNone && sizeOf(best) > largestOther)
                largestOther = sizeOf(best);
            best = f;
        } else if (fs > largestOther) {
            largestOther = fs;
        }
    }
    z->largestFree = largestOther;
    if (best == kNone)
        memInternalError(kMemErrHeapZone);
    listUnlink(best);
    std::uint32_t have = sizeOf(best);
    ownerMove(z, b, best, bytes);
    // A remainder under 12 bytes cannot be a block and stays with the moved one: 32 bytes moved
    // into 40 occupy all 40, and inUse grows by 8. Moved into 48, they leave 16 for the free list.
    if (have - bytes < kMinBlock) {
        W(best) = have | kTagUsed;
        z->inUse += have - bytes;
    } else {
        W(best) = bytes | kTagUsed;
        ArenaOffset rest = best + bytes;
        W(rest) = have - bytes;
        listAppend(s, rest);
        if (have - bytes > z->largestFree)
            z->largestFree = have - bytes;
    }
}

// Rebuilds the free list in one walk over the runs. `hole` is the earliest free space not yet
// listed; free blocks met after it stay unlisted until nextFree reaches them. A used block moves
// into the hole or into a listed block, both of which lie before it in the walk. `quiet` leaves
// out the owner's begin and end calls, which the page manager sends itself through the reclaim
// callback.
void compact(MallocZoneRecord* z, bool quiet)
{
    if (!(z->flags & kZoneFlagDirty))
        return;
    if (!quiet) {
        heapLockRelease();
        z->owner(kZoneOwnerBegin, nullptr, nullptr, 0, z->ownerData);
        heapLockTake();
    }
    // Cleared before the walk, because a refused move sets it again for a later compaction.
    z->flags &= ~kZoneFlagDirty;
    listEmptyInit(freeSentinel(z));
    z->largestFree = 0;
    z->freedSince = 0;
    ArenaOffset hole = kNone;
    ArenaOffset rs = runSentinel(z);
    for (ArenaOffset run = nextOf(rs); run != rs;) {
        ArenaOffset nextRun = nextOf(run);
        ArenaOffset b = run + kRunHeader;
        for (;;) {
            std::uint32_t tag = tagOf(b);
            if (tag == kTagRunEnd)
                break;
            if (tag == kTagFree) {
                absorb(b, false);
                if (hole == kNone)
                    hole = b;
                b += sizeOf(b);
                continue;
            }
            if (tag != kTagUsed)
                memCantHappen(kMemErrHeapZone);
            std::uint32_t bytes = sizeOf(b);
            if (hole == kNone && z->largestFree < bytes) {
                b += bytes;
                continue;
            }
            if (!z->owner(kZoneOwnerMayMove, arenaPtr(b + 4), nullptr, bytes - 4, z->ownerData)) {
                z->flags |= kZoneFlagDirty;
                b += bytes;
                continue;
            }
            // A hole too small for the block is listed and the next one tried, unless the block
            // directly follows it: sliding down works whatever the hole's size.
            while (hole != kNone && sizeOf(hole) < bytes && hole + sizeOf(hole) != b) {
                // Find the next hole before this one goes on the list: that
                // may give its whole run back.
                ArenaOffset next = nextFree(z, hole + sizeOf(hole), b);
                addFree(z, hole);
                hole = next;
            }
            if (hole != kNone) {
                std::uint32_t hs = sizeOf(hole);
                ownerMove(z, b, hole, bytes);
                if (hole + hs == b) {
                    // The block slides down over the hole; the hole's bytes
                    // follow it as one free block.
                    W(hole) = bytes | kTagUsed;
                    // Must follow the move, as this word can lie in the block's old bytes: with a
                    // 16-byte hole and a 40-byte block it is 24 bytes into them. The loop meets
                    // this free block next, joins its followers to it and makes it the hole.
                    W(hole + bytes) = hs;
                    b = hole + bytes;
                    hole = kNone;
                } else if (hs >= bytes + kMinBlock) {
                    W(hole) = bytes | kTagUsed;
                    W(b) = bytes;
                    hole += bytes;
                    W(hole) = hs - bytes;
                    b += bytes;
                } else {
                    // Under 12 bytes would be left, so the block takes the whole hole. The search
                    // for the next hole ends at the old place at the latest, which has just been
                    // marked free.
                    W(hole) = hs | kTagUsed;
                    z->inUse += hs - bytes;
                    W(b) = bytes;
                    ArenaOffset oldPlace = b;
                    hole = nextFree(z, hole + hs, oldPlace);
                    b = oldPlace + bytes;
                }
                continue;
            }
            // Holes passed over as too small for an earlier, larger block may still fit this one.
            if (z->largestFree >= bytes) {
                moveBlock(z, b, bytes);
                W(b) = bytes;  // the old place is free; it becomes the hole next
                continue;
            }
            b += bytes;
        }
        run = nextRun;
    }
    while (hole != kNone) {
        ArenaOffset after = hole + sizeOf(hole);
        // Found before addFree, which may give back the run that `after` lies in. `next` is not
        // listed yet, so its followers are joined without unlinking.
        ArenaOffset next = nextFree(z, after, kNone);
        if (next != kNone)
            absorb(next, false);
        addFree(z, hole);
        hole = next;
    }
    if (!quiet)
        z->owner(kZoneOwnerEnd, nullptr, nullptr, 0, z->ownerData);
}

// With 4096-byte pages, -5000 becomes a soft limit of 8192. The 64-bit copy lets the most negative
// value be negated, and the cap stops rounding from going past kZoneNoLimit. Zero stands for no
// limit and clears the soft flag.
void setLimitFields(MallocZoneRecord* z, std::int32_t limit)
{
    std::int64_t l = limit;
    if (l < 0) {
        z->flags |= kZoneFlagSoftLimit;
        l = -l;
    } else {
        z->flags &= ~kZoneFlagSoftLimit;
    }
    if (l < 1)
        z->limit = kZoneNoLimit;
    else
        z->limit = std::uint32_t(std::min<std::int64_t>((l + kPageSize - 1) / kPageSize * kPageSize, kZoneNoLimit));
}

// Moves a run the page manager is moving from `from` to `to`.
void moveRun(MallocZoneRecord* z, ArenaOffset from, ArenaOffset to)
{
    std::uint32_t bytes = W(from);
    std::int64_t delta = std::int64_t(to) - std::int64_t(from);
    // The owner copies used blocks; free ones are only relinked to their list neighbours. A used
    // block's size word is written after the copy, because its new place may lie inside the old
    // block.
    auto moveOne = [&](ArenaOffset b, std::uint32_t word) {
        ArenaOffset nb = ArenaOffset(b + delta);
        if ((word & kTagMask) == kTagUsed) {
            ownerMove(z, b, nb, word & ~kTagMask);
            W(nb) = word;
        } else if ((word & kTagMask) == kTagFree) {
            ArenaOffset p = prevOf(b);
            ArenaOffset n = nextOf(b);
            W(nb) = word;
            prevOf(nb) = p;
            nextOf(nb) = n;
            nextOf(p) = nb;
            prevOf(n) = nb;
        } else {
            memCantHappen(kMemErrHeapZone);
        }
    };
    ArenaOffset runPrev = prevOf(from);
    ArenaOffset runNext = nextOf(from);
    auto relinkHeader = [&] {
        W(to) = bytes;
        prevOf(to) = runPrev;
        nextOf(to) = runNext;
        nextOf(runPrev) = to;
        prevOf(runNext) = to;
    };
    ArenaOffset end = from + bytes - 4;
    std::uint32_t endWord = W(end);
    if (delta > 0 && std::uint64_t(delta) < bytes) {
        // Upward over itself: last block first.  Each size word first takes
        // the size word of the block before it (2 for the first block), the
        // run-end word the last block's.
        std::uint32_t carried = kTagRunEnd;
        // A used block of 20 bytes (word 21) and a free one of 32 turn the words 21, 32 and the
        // end word into 2, 21 and 32. Each word then leads back to the block before it.
        ArenaOffset b = from + kRunHeader;
        while (b != end) {
            std::uint32_t own = W(b);
            W(b) = carried;
            carried = own;
            b += own & ~kTagMask;
        }
        W(end) = carried;
        W(ArenaOffset(end + delta)) = endWord;
        ArenaOffset cur = end;
        std::uint32_t word = carried;
        while (word != kTagRunEnd) {
            ArenaOffset blockAt = cur - (word & ~kTagMask);
            std::uint32_t before = W(blockAt);
            W(blockAt) = word;  // its own size word again, for the move
            moveOne(blockAt, word);
            cur = blockAt;
            word = before;
        }
        // Done last, because the new header lies inside the old run, where blocks were still
        // waiting to move.
        relinkHeader();
        return;
    }
    relinkHeader();
    for (ArenaOffset b = from + kRunHeader; b != end;) {
        // Read before the move, which may copy the block over its own old size word.
        std::uint32_t word = W(b);
        moveOne(b, word);
        b += word & ~kTagMask;
    }
    W(ArenaOffset(end + delta)) = endWord;
}

// The page manager calls this with the zone as `data`. A destroyed zone's record stays registered
// with its owner cleared, and then answers 0.
int mallocZoneReclaimProc(int kind, std::int32_t pages, void* a, void* b, void* data)
{
    auto* z = static_cast<MallocZoneRecord*>(data);
    if (!z->owner)
        return 0;
    switch (kind) {
    case kPageReqMayMove: {
        ArenaOffset run = arenaOff(a);
        for (ArenaOffset blk = run + kRunHeader; tagOf(blk) != kTagRunEnd; blk += sizeOf(blk)) {
            if (tagOf(blk) == kTagUsed
                && !z->owner(kZoneOwnerMayMove, arenaPtr(blk + 4), nullptr, sizeOf(blk) - 4, z->ownerData))
                return 0;
        }
        return 1;
    }
    case kPageReqMove:
        moveRun(z, arenaOff(a), arenaOff(b));
        return 0;
    case kPageReqRelease:
    case kPageReqReleaseHard: {
        std::uint32_t bytes = pages >= kPagesAsManyAsPossible / kPageSize ? std::uint32_t(pages)
                                                                          : std::uint32_t(pages) * kPageSize;
        bool asked = false;
        std::uint32_t before = z->size;
        ArenaOffset rs = runSentinel(z);
        for (ArenaOffset run = nextOf(rs); run != rs; run = nextOf(run)) {
            if (pagesAllowed(arenaPtr(run), std::int32_t(W(run) / kPageSize))) {
                asked = true;
                break;
            }
        }
        if (asked)
            z->owner(kind, nullptr, nullptr, bytes, z->ownerData);
        compact(z, true);
        // `before` was taken ahead of the owner call, so runs emptied by the owner's frees count
        // along with those the compaction gave back.
        return asked && before > z->size ? std::int32_t((before - z->size) / kPageSize) : 0;
    }
    case kPageReqBegin:
    case kPageReqEnd:
        return z->owner(kind, nullptr, nullptr, 0, z->ownerData);
    default:
        memCantHappen(kMemErrHeapZone);
    }
}

}  // namespace

MallocZoneRecord* mallocZoneCreate(HeapZoneOwnerProc owner, void* data, std::int32_t limit,
                                   std::int32_t increment, const PageSource* source)
{
    heapLockTake();
    MallocZoneRecord* z = spares;
    if (z) {
        spares = z->link;
    } else {
        heapLockRelease();
        z = static_cast<MallocZoneRecord*>(memCalloc(1, sizeof(MallocZoneRecord)));
        if (!z)
            memRaiseLimitCheck();
        z->client = memClientRegister(mallocZoneReclaimProc, z, kClientReleases | kClientMovable, 15, -1);
        heapLockTake();
    }
    z->owner = owner;
    z->ownerData = data;
    z->source = source ? *source : PageSource{pagesAlloc, pagesFree};
    z->freeSentinel[0] = kTagRunEnd;
    listEmptyInit(freeSentinel(z));
    z->runSentinel[0] = 0;
    listEmptyInit(runSentinel(z));
    z->flags = 0;
    setLimitFields(z, limit);
    std::int64_t inc = increment < 0 ? 0 : increment;
    z->increment = inc == 0 ? kPageSize : std::uint32_t((inc + kPageSize - 1) / kPageSize * kPageSize);
    z->link = zones;
    zones = z;
    heapLockRelease();
    return z;
}

// Tries first fit, then a compaction if enough was freed, then a new run, then a last compaction,
// and searches again after a step that may have made room. One call makes at most four compactions
// and four requests to the owner.
void* mallocZoneAlloc(MallocZoneRecord* z, std::uint32_t size)
{
    if (size > 0x7FFF0000u)
        return nullptr;
    // The size word is included and the sum rounded up to 4: 5 bytes need 12, and 10 need 16.
    std::uint32_t need = (size + 4 + 3) & ~3u;
    if (need < kMinBlock)
        need = kMinBlock;
    HeapLockScope lock;
    ArenaOffset s = freeSentinel(z);
    int compactions = 0;
    int asks = 0;
    bool grew = false;
    for (;;) {
        for (ArenaOffset b = nextOf(s); b != s; b = nextOf(b)) {
            // Joining may unlink the next list entry, but the loop reads b's next link only
            // afterwards, so the walk stays valid.
            absorb(b, true);
            std::uint32_t have = sizeOf(b);
            if (have < need)
                continue;
            listUnlink(b);
            if (have >= need + kMinBlock) {
                ArenaOffset rest = b + need;
                W(rest) = have - need;
                listAppend(s, rest);
                have = need;
            }
            W(b) = have | kTagUsed;
            z->inUse += have;
            return arenaPtr(b + 4);
        }
        // Compacting comes before growing when less than three quarters of the zone is in use and
        // more than a quarter of its size was freed since the last compaction: at size 400000,
        // below 300000 and above 100000.
        if (compactions < 4 && std::uint64_t(z->inUse) * 4 < std::uint64_t(z->size) * 3
            && std::uint64_t(z->size) < std::uint64_t(z->freedSince) * 4) {
            ++compactions;
            compact(z, false);
            if (z->largestFree >= need)
                continue;
        }
        if (!grew) {
            // The 16 bytes are run header and end word: with 4096-byte pages a need of 4080 takes
            // one page, and 4084 takes two.
            std::uint32_t g = (need + 16 + kPageSize - 1) / kPageSize * kPageSize;
            if (g < z->increment)
                g = z->increment;
            if (std::uint64_t(z->size) + need <= z->limit) {
                if (addRun(z, g))
                    continue;
            } else if (z->flags & kZoneFlagSoftLimit) {
                // At a soft limit the owner is asked for a tenth of the zone or the new run's
                // size, whichever is smaller. If it answers 0, or was already asked four times, a
                // run is requested past the limit. At a hard limit none is.
                std::uint32_t ask = z->size / 10 < g ? z->size / 10 : g;
                if (asks++ < 4 && askOwner(z, kZoneOwnerReleaseHard, ask))
                    continue;
                if (addRun(z, g))
                    continue;
            }
            grew = true;
        }
        if (compactions < 4 && (z->flags & kZoneFlagDirty)) {
            ++compactions;
            std::uint32_t before = z->size;
            compact(z, false);
            if (z->largestFree >= need)
                continue;
            // Runs the compaction gave back may leave room under the limit
            // for a run that holds the block.
            if (z->size < before) {
                grew = false;
                continue;
            }
        }
        return nullptr;
    }
}

// Joins only the free blocks that follow; a free block in front takes this one in when a search or
// compaction gets to it. If the joined block fills its run, the pages go back at once. The result
// includes the size word and any rounding.
std::uint32_t mallocZoneFree(MallocZoneRecord* z, void* address)
{
    HeapLockScope lock;
    ArenaOffset b = arenaOff(address) - 4;
    if (tagOf(b) != kTagUsed)
        memInternalError(kMemErrBlockNotInUse);
    std::uint32_t bytes = sizeOf(b);
    W(b) = bytes;
    z->inUse -= bytes;
    z->freedSince += bytes;
    listAppend(freeSentinel(z), b);
    z->flags |= kZoneFlagDirty;
    absorb(b, true);
    if (fillsRun(b))
        releaseRun(z, b);
    return bytes;
}

std::uint32_t mallocZoneBlockSize(MallocZoneRecord*, void* address)
{
    ArenaOffset b = arenaOff(address) - 4;
    if (tagOf(b) != kTagUsed)
        memInternalError(kMemErrBlockNotInUse);
    return sizeOf(b);
}

// A zone above its new limit is compacted, then the owner is asked to shrink it until it fits. The
// owner must answer 0 once it has no more to give, as only that ends the loop early.
void mallocZoneSetLimit(MallocZoneRecord* z, std::int32_t limit)
{
    HeapLockScope lock;
    setLimitFields(z, limit);
    if (z->limit < z->size) {
        compact(z, false);
        while (z->size > z->limit) {
            if (!z->owner(kZoneOwnerShrink, nullptr, nullptr, z->size - z->limit, z->ownerData))
                break;
        }
    }
}

void mallocZoneStats(MallocZoneRecord* z, MallocZoneStats* out)
{
    *out = MallocZoneStats{z->limit, z->inUse, z->size};
}

// Runs go back with whatever blocks they still hold, and the owner is not told. The record is
// kept, not freed, because the page manager's registration points to it; it goes to the spares
// with its client number, ready for the next create.
void mallocZoneDestroy(MallocZoneRecord* z)
{
    HeapLockScope lock;
    ArenaOffset rs = runSentinel(z);
    while (nextOf(rs) != rs) {
        ArenaOffset run = nextOf(rs);
        std::uint32_t bytes = W(run);
        listUnlink(run);
        z->source.free(arenaPtr(run), std::int32_t(bytes / kPageSize));
    }
    for (MallocZoneRecord** link = &zones; *link; link = &(*link)->link) {
        if (*link == z) {
            *link = z->link;
            break;
        }
    }
    int client = z->client;
    std::memset(static_cast<void*>(z), 0, sizeof(MallocZoneRecord));
    z->client = client;
    z->link = spares;
    spares = z;
}

bool mallocZoneCheck(MallocZoneRecord* z, const char** reason)
{
    auto fail = [&](const char* why) {
        if (reason)
            *reason = why;
        return false;
    };
    HeapLockScope lock;
    std::uint32_t size = 0;
    std::uint32_t used = 0;
    std::uint32_t freeBlocks = 0;
    ArenaOffset rs = runSentinel(z);
    for (ArenaOffset run = nextOf(rs); run != rs; run = nextOf(run)) {
        if (prevOf(nextOf(run)) != run)
            return fail("run list links");
        std::uint32_t bytes = W(run);
        size += bytes;
        ArenaOffset end = run + bytes - 4;
        if (W(end) != bytes - 2)
            return fail("run-end word");
        ArenaOffset b = run + kRunHeader;
        while (b != end) {
            if (b > end)
                return fail("block passes the run's end");
            std::uint32_t t = tagOf(b);
            std::uint32_t s = sizeOf(b);
            if (s < kMinBlock && t != kTagRunEnd)
                return fail("block too small");
            if (t == kTagUsed)
                used += s;
            else if (t == kTagFree)
                freeBlocks++;
            else
                return fail("bad tag");
            b += s;
        }
    }
    if (size != z->size)
        return fail("zone size");
    if (used != z->inUse)
        return fail("bytes in use");
    std::uint32_t listed = 0;
    ArenaOffset s = freeSentinel(z);
    for (ArenaOffset f = nextOf(s); f != s; f = nextOf(f)) {
        if (tagOf(f) != kTagFree)
            return fail("listed block not free");
        if (prevOf(nextOf(f)) != f)
            return fail("free list links");
        // Also ends the walk when the links loop without coming back to the sentinel.
        if (++listed > freeBlocks)
            return fail("free list longer than the free blocks");
    }
    if (listed != freeBlocks)
        return fail("a free block is missing from the free list");
    return true;
}

void heapZonesReset()
{
    zones = nullptr;
    spares = nullptr;
}
