// VM spaces, segments and composite allocation.
#include "interp/memory/vm.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "interp/error/error.h"
#include "interp/exec/contextData.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/memory/save.h"
#include "interp/memory/segmentIndex.h"
#include "interp/objects/dict.h"
#include "interp/objects/packedArray.h"
#include "interp/params/param.h"

// Hands out storage for VM objects from chained segments of one or more spaces, tracked by save
// level. An allocation normally advances the current segment's pointer and widens the space's
// recent range; when a reference is stored, vmStoreCheck either moves that range into a hole left
// lower down, and takes the pointer back, or closes the range where it lies. Segments change hands
// through addSegment and vmSegmentMakeCurrent, which keep the page index, the byte account and the
// walk bounds in step. The global vm record and recentAllocRanges hold the selected spaces and
// live ranges, so a space must be selected before the allocators that use the current space run.
VMState vm = {};

namespace {

VMHooks hooks;
// Made on first use by segments(). vmReset only drops the pointer, so the next use builds a new
// pool.
PoolRecord* segmentPool = nullptr;

// The alignment must be a power of two, because the mask clears the low bits: roundUp(13, 8) is 20
// with its low three bits cleared, which is 16. An alignment of 1 leaves the value as it is.
std::uint32_t roundUp(std::uint32_t n, std::uint32_t a) { return (n + a - 1) & ~(a - 1); }

std::uint8_t* bytesAt(ArenaOffset o) { return arenaAt<std::uint8_t>(o); }

int pageClientProc(int, std::int32_t, void*, void*, void*) { return 0; }

int pageClient()
{
    // A negative id means that no client is registered yet, so the registration happens once, on
    // whichever call comes first.
    if (vm.pageClient < 0)
        vm.pageClient = memClientRegister(pageClientProc, nullptr, 0, 9999, -1);
    return vm.pageClient;
}

// The bytes new segments can still come from: the host's free memory when
// it supplies the segments, else the page manager's free pages.
std::uint32_t freeMemory()
{
    std::int32_t pages = vm.host && vm.host->freePages && vm.localLevel == 0 ? vm.host->freePages()
                                                                             : pagesAvailable(pageClient());
    // A negative page count is taken as none. The product is formed in 64 bits and capped, so that
    // very large free memory does not wrap to a small number.
    return std::uint32_t(std::min<std::int64_t>(std::max(pages, 0) * std::int64_t(kPageSize), 0xFFFFFFFFu));
}

PoolRecord* segments()
{
    if (!segmentPool)
        segmentPool = poolCreate(sizeof(VMSegment), 8, 0, 0, 0);
    return segmentPool;
}

// ---- Segments ---------------------------------------------------------------------

VMSegment* segmentCreate(VMSpace* space, void* memory, std::uint32_t n)
{
    // Builds an unlinked segment, either over memory the caller supplies or over pages taken here.
    // Supplied memory gets no bitmap, which later tells segmentDispose not to free the bytes and
    // the hole searches to pass the segment by. Null means that the record or the pages could not
    // be had, and nothing is left taken.
    auto* seg = static_cast<VMSegment*>(poolTryGet(segments()));
    if (!seg)
        return nullptr;
    std::memset(seg, 0, sizeof *seg);
    if (memory) {
        seg->begin = arenaOff(memory);
        seg->end = seg->begin + n;
    } else {
        std::uint32_t granule = vmAccount(space)->granule;
        // The usable bytes and their bitmap must fit the page count a
        // segment keeps (and 32 bits): a larger one cannot be had.
        std::uint64_t wanted = std::uint64_t(n) + (std::uint64_t(n) + 63) / 64 + granule;
        if (wanted / std::uint64_t(kPageSize) > 0xFFFFu) {
            poolPut(segments(), seg);
            return nullptr;
        }
        // One bitmap byte covers 64 bytes, eight units of eight. With a granule of 8192, a request
        // for 1 byte becomes 8192 bytes, of which 8064 are usable and 128 are bitmap.
        std::uint32_t bytes = roundUp(n + (n + 63) / 64, granule);
        std::int32_t pages = std::int32_t(bytes / kPageSize);
        // The host supplies memory just for the global space and for local storage at save level
        // 0; at deeper local levels the pages come from the page manager. The flag set below
        // remembers which, since the pages must go back to the same source.
        bool fromHost = vm.host && vm.host->allocSegment && (vmSpaceIsGlobal(space) || vm.localLevel == 0);
        void* mem = fromHost ? vm.host->allocSegment(pages, space, seg, bytes) : pagesAlloc(pages, pageClient());
        if (!mem) {
            poolPut(segments(), seg);
            return nullptr;
        }
        std::uint32_t usable = bytes - (bytes + 63) / 64;
        // Taking the bitmap's share from the rounded total can fall just short of the request. For
        // 8065 bytes the total is 8192 and the share 128, leaving 8064, so usable is raised to
        // 8065; the remaining 127 bitmap bytes cover 8128 bytes, which still suffices.
        if (usable < n)
            usable = n;
        seg->begin = arenaOff(mem);
        seg->end = seg->begin + usable;
        seg->bitmap = seg->end;
        std::memset(bytesAt(seg->bitmap), 0, bytes - usable);
        seg->pageCount = std::uint16_t(pages);
        if (fromHost)
            seg->flags |= kSegmentHostMemory;
    }
    seg->top = seg->begin;
    // Holes are looked for only below lowWater, so a fresh segment offers none until that mark has
    // been raised.
    seg->lowWater = seg->begin;
    seg->searchStart = seg->bitmap;
    return seg;
}

void segmentDispose(VMSegment* seg)
{
    // A segment over supplied memory has no bitmap, so only its record goes back to the pool.
    if (seg->bitmap) {
        if (seg->flags & kSegmentHostMemory) {
            if (vm.host && vm.host->freeSegment)
                vm.host->freeSegment(arenaPtr(seg->begin), seg->pageCount);
        } else {
            pagesFree(arenaPtr(seg->begin), seg->pageCount);
        }
    }
    poolPut(segments(), seg);
}

std::uint32_t usableOf(const VMSegment* s) { return s->end - s->begin; }

// Keeps one unlinked segment in reserve, so that addSegment still has something to link when
// memory has run out and the error itself needs room to be handled.
void spareRemake(VMSpace* space)
{
    VMSpaceAccount* acc = vmAccount(space);
    if (!acc->spare) {
        VMSegment* s = segmentCreate(space, nullptr, kSpareSegmentBytes);
        acc->spare = arenaOff(s);
    }
}

// Releases every segment after the current one.
void releaseAfterCurrent(VMSpace* space, bool keepSpare)
{
    VMSpaceAccount* acc = vmAccount(space);
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    // The chain is cut off before any of it is freed, so the space's list already ends at the
    // current segment while the loop runs.
    ArenaOffset o = cur->next;
    cur->next = 0;
    space->lastSegment = space->currentSegment;
    while (o) {
        VMSegment* s = vmSegmentAt(o);
        o = s->next;
        if (acc->segmentCache == arenaOff(s))
            acc->segmentCache = space->currentSegment;
        segmentIndexRemove(s);
        s->next = s->previous = 0;
        // The first released segment no larger than a granule fills an empty spare slot instead of
        // being freed, which saves creating another one. It is already out of the index and list,
        // and its top goes back to its beginning.
        if (!acc->spare && usableOf(s) <= acc->granule && s->bitmap) {
            s->top = s->begin;
            acc->spare = arenaOff(s);
        } else {
            segmentDispose(s);
        }
    }
    // Without keepSpare the reserve goes too, including a segment the loop has just put there.
    if (!keepSpare) {
        if (acc->spare) {
            segmentDispose(vmSegmentAt(acc->spare));
            acc->spare = 0;
        }
    } else {
        spareRemake(space);
    }
}

void linkAtEnd(VMSpace* space, VMSegment* seg)
{
    seg->previous = space->lastSegment;
    seg->next = 0;
    if (space->lastSegment)
        vmSegmentAt(space->lastSegment)->next = arenaOff(seg);
    else {
        space->firstSegment = arenaOff(seg);
        vmAccount(space)->segmentCache = arenaOff(seg);
    }
    space->lastSegment = arenaOff(seg);
    // The index must know the segment before it is made current, because vmSegmentMakeCurrent
    // looks it up by address.
    segmentIndexAdd(space, seg);
}

// Adds a segment of at least n usable bytes and makes it current.
void addSegment(VMSpace* space, void* memory, std::uint32_t n)
{
    VMSpaceAccount* acc = vmAccount(space);
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    // A further segment takes over the level of the current one; only the first segment of a space
    // asks for the space's level.
    int level = cur ? cur->saveLevel : vmSpaceLevel(space);
    // An empty current segment is stepped back from, so that it becomes the following segment and
    // is either reused below or released. Otherwise a request too large for it would leave an
    // empty segment in the middle of the chain.
    if (cur && space->allocPtr == cur->begin && cur->previous) {
        VMSegment* older = vmSegmentAt(cur->previous);
        vmSegmentMakeCurrent(space, older->top, older->saveLevel);
        cur = older;
    }
    VMSegment* next = cur ? vmSegmentAt(cur->next) : nullptr;
    if (next && !memory && usableOf(next) < n) {
        releaseAfterCurrent(space, true);
        next = nullptr;
    }
    if (next && !memory) {
        vmSegmentMakeCurrent(space, next->begin, level);
        return;
    }
    // The maximum binds only a local space while a context is running. The sum is made in 64 bits,
    // so a huge request cannot wrap round and pass the test.
    bool allowed = vmSpaceIsGlobal(space) || !hooks.contextCurrent || !hooks.contextCurrent() ||
                   std::uint64_t(acc->maximum) >= std::uint64_t(n) + acc->bytesInUse;
    VMSegment* seg = allowed ? segmentCreate(space, memory, n) : nullptr;
    if (!seg) {
        // The request has failed and an error follows in any case, but with fewer than
        // kSpareSegmentBytes left an emergency segment is linked first, so that handling the error
        // can allocate. A newly created one is preferred, and the kept spare is used up only when
        // that fails.
        if (cur && space->segmentEnd - space->allocPtr < kSpareSegmentBytes) {
            VMSegment* emergency = segmentCreate(space, nullptr, kSpareSegmentBytes);
            if (!emergency && acc->spare) {
                emergency = vmSegmentAt(acc->spare);
                acc->spare = 0;
            }
            if (emergency) {
                if (cur->next)
                    releaseAfterCurrent(space, true);
                linkAtEnd(space, emergency);
                vmSegmentMakeCurrent(space, emergency->begin, level);
            }
        }
        raiseVMError();
    }
    // linkAtEnd appends after the last segment, so whatever follows the current one must go first
    // for the new segment to be its direct successor.
    if (cur && cur->next)
        releaseAfterCurrent(space, true);
    linkAtEnd(space, seg);
    vmSegmentMakeCurrent(space, seg->begin, level);
}

// Counts a taking of storage in the space.
void noteTaken(const VMSpace* space)
{
    // Counts how many times global storage was taken, not how many bytes.
    if (vmSpaceIsGlobal(space))
        ++vm.globalTaken;
}

// An older segment of the current one's save level with room for n bytes,
// aligned to a, at its top (`tight` leaves its last byte free): the segment,
// its top left as it was, and the aligned start in *at; or null, when the
// walk's bound learns the most room any of them has.
VMSegment* olderSegmentTop(VMSpace* space, std::uint32_t n, std::uint32_t a, bool tight, ArenaOffset* at)
{
    SpaceWalkBounds* bounds = spaceWalkBounds(space);
    // The bound left by an earlier failed walk shows that no older segment has this much room, so
    // the walk is skipped.
    if (n > bounds->topRoom)
        return nullptr;
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    std::uint32_t room = 0;
    for (ArenaOffset o = cur->previous; o; o = vmSegmentAt(o)->previous) {
        VMSegment* s = vmSegmentAt(o);
        // Storage taken at this save level must not land in a segment of another level, so the
        // walk ends where the level changes.
        if (s->saveLevel != cur->saveLevel)
            break;
        ArenaOffset q = roundUp(s->top, a);
        std::uint64_t end = std::uint64_t(q) + n;
        if (tight ? end < s->end : end <= s->end) {
            *at = q;
            return s;
        }
        // Measured without alignment, so the bound can be too generous but never too small: a
        // later request may walk in vain, but none that would fit is turned away.
        room = std::max(room, s->end - s->top);
    }
    bounds->topRoom = room;
    return nullptr;
}

// The aligned allocation shared by the byte allocators.
ArenaOffset allocAligned(VMSpace* space, std::uint32_t n, std::uint32_t a, bool take)
{
    // A request of zero bytes still needs a segment for its address to point into, hence at least
    // one byte.
    if (!space->currentSegment)
        addSegment(space, nullptr, n ? n : 1);
    ArenaOffset p = roundUp(space->allocPtr, a);
    if (std::uint64_t(p) + n > space->segmentEnd) {
        ArenaOffset q = 0;
        if (VMSegment* s = olderSegmentTop(space, n, a, false, &q)) {
            // This storage lies outside the recent range, so it is counted at once. Storage from
            // the current segment is counted when vmRecentRelocate looks at the range.
            if (take) {
                s->top = q + n;
                noteTaken(space);
                vmCountAllocation(space, n);
            } else {
                // A reservation moves the top up to the aligned address without taking anything,
                // so that vmAllocExtend finds its address exactly at the top.
                s->top = q;
            }
            return q;
        }
        if (std::uint64_t(n) + a > 0xFFFFFFFFu)
            raiseVMError();
        // The extra alignment bytes let the request fit wherever the new segment begins; the test
        // above keeps this sum within 32 bits.
        addSegment(space, nullptr, n + a);
        p = roundUp(space->allocPtr, a);
    }
    if (take) {
        space->allocPtr = p + n;
        noteTaken(space);
        // The range grows with the pointer and remembers the first owner that allocated in it. A
        // second owner marks it shared, and settle then leaves the storage where it is, because
        // moving it for one owner could strand the other's references.
        RecentAllocRange* r = vmRangeOf(space);
        r->end = space->allocPtr;
        if (r->owner == 0)
            r->owner = recentAllocOwner;
        else if (r->owner != recentAllocOwner)
            r->shared = 1;
    } else {
        space->allocPtr = p;
    }
    return p;
}

// ---- Holes ----------------------------------------------------------------------------

bool unitClear(const VMSegment* s, std::uint32_t unit)
{
    // A set bit means that the 8-byte unit is in use, a clear one that it belongs to a hole.
    return (bytesAt(s->bitmap)[unit / 8] & (1u << (unit % 8))) == 0;
}

// Per-byte tables of the hole search (bit k of a bitmap byte is unit k).
struct HoleTables {
    std::uint8_t clearDown[256];  // clear bits counted down from bit 7
    std::uint8_t clearUp[256];    // clear bits counted up from bit 0
    std::uint8_t longest[256];    // longest run of clear bits
    std::uint8_t longestAt[256];  // where the (lowest) longest run starts
    std::uint8_t zeros[256];      // clear bits in all
    constexpr HoleTables() : clearDown(), clearUp(), longest(), longestAt(), zeros()
    {
        // Computed at compile time for each byte value. For 0x0C, bits 2 and 3 are set: four clear
        // bits counted down, two counted up, and a longest run of four starting at bit 4. The
        // strict comparison below keeps the lowest of equally long runs.
        for (int b = 0; b < 256; ++b) {
            int down = 0;
            while (down < 8 && !(b & (0x80 >> down)))
                ++down;
            int up = 0;
            while (up < 8 && !(b & (1 << up)))
                ++up;
            int best = 0;
            int bestAt = 0;
            int zero = 0;
            for (int k = 0; k < 8;) {
                if (b & (1 << k)) {
                    ++k;
                    continue;
                }
                int run = 0;
                while (k + run < 8 && !(b & (1 << (k + run))))
                    ++run;
                if (run > best) {
                    best = run;
                    bestAt = k;
                }
                zero += run;
                k += run;
            }
            clearDown[b] = std::uint8_t(down);
            clearUp[b] = std::uint8_t(up);
            longest[b] = std::uint8_t(best);
            longestAt[b] = std::uint8_t(bestAt);
            zeros[b] = std::uint8_t(zero);
        }
    }
};
constexpr HoleTables holeTables;

// The byte offset of a hole of u units in the segment's bitmap area
// [first, last), or -1.  Requests under 80 bytes may start on any unit;
// larger ones take whole clear bitmap bytes.
std::int64_t holeSearch(const std::uint8_t* map, std::uint32_t first, std::uint32_t last, std::uint32_t u,
                        bool small)
{
    if (small) {
        // run counts the clear units that reach the end of the previous byte, and runByte is the
        // byte where they begin, so a hole may straddle bytes.
        std::uint32_t run = 0;
        std::uint32_t runByte = first;
        for (std::uint32_t j = first; j < last; ++j) {
            std::uint8_t b = map[j];
            // Adds the clear units at the bottom of this byte to the run carried over. For five
            // units over bytes 0x0F and 0xFE, the first leaves a run of 4 and the second adds 1;
            // the run began 8 - 4 units into byte 0, so the answer is offset 32.
            if (run + holeTables.clearUp[b] >= u)
                return run % 8 ? std::int64_t(runByte) * 64 + (8 - run % 8) * 8 : std::int64_t(runByte) * 64;
            if (holeTables.longest[b] >= u)
                return (std::int64_t(j) * 8 + holeTables.longestAt[b]) * 8;
            if (b == 0) {
                if (run == 0)
                    runByte = j;
                // A wholly clear byte extends the run by 8, which leaves run % 8 unchanged, so the
                // starting unit within runByte can still be worked out from it.
                run += 8;
            } else if (holeTables.clearDown[b]) {
                run = holeTables.clearDown[b];
                runByte = j;
            } else {
                run = 0;
                runByte = j + 1;
            }
        }
        return -1;
    }
    // The hole must span t + 1 whole clear bytes: 80 bytes are 10 units, so t is 1 and two bytes,
    // 16 units, are needed.
    std::uint32_t t = (u - 1) / 8;
    std::uint32_t r = first;
    while (r + t < last) {
        std::uint32_t probe = r + t;
        // The last byte of the window is tested first, since a set bit there rules out every start
        // up to it and the search can jump past. For FF 00 00 with t = 1, byte 1 is clear but byte
        // 0 is not, so the window moves to byte 1, byte 2 is clear as well, and offset 64 is
        // returned.
        if (map[probe] != 0) {
            r = probe + 1;
            continue;
        }
        while (probe > r && map[probe - 1] == 0)
            --probe;
        if (probe == r)
            return std::int64_t(r) * 64;
        r = probe; // the byte below probe is not clear: start after it
    }
    return -1;
}

// The most 8-byte units a hole search in the segment can still find: its
// searched bytes, below the smallest request that failed there.
std::uint32_t holeCapacity(const VMSegment* s)
{
    if (!s->bitmap)
        return 0;
    std::uint32_t first = s->searchStart - s->bitmap;
    std::uint32_t last = (s->lowWater - s->begin) / 64;
    if (last <= first)
        return 0;
    // Ten searched bytes are 80 units, but once a request for 5 has failed no more than 4 are
    // promised.
    std::uint32_t units = (last - first) * 8;
    if (s->smallestFailed && s->smallestFailed - 1 < units)
        units = s->smallestFailed - 1;
    return units;
}

ArenaOffset holeInSegment(VMSegment* s, std::uint32_t n)
{
    std::uint32_t u = (n + 7) / 8;
    // A size that failed before rules out itself and everything larger until smallestFailed is
    // cleared.
    if (!s->bitmap || (s->smallestFailed && s->smallestFailed <= u))
        return 0;
    const std::uint8_t* map = bytesAt(s->bitmap);
    std::uint32_t first = s->searchStart - s->bitmap;
    std::uint32_t last = (s->lowWater - s->begin) / 64; // the byte holding the low-water top, exclusive
    std::int64_t at = holeSearch(map, first, last, u, n < 80);
    if (at < 0 || s->begin + std::uint64_t(at) + u * 8 > s->lowWater) {
        // Requests at or above an earlier failure were turned away at the top, so u is smaller
        // than any recorded value and the field keeps its minimum.
        s->smallestFailed = u;
        return 0;
    }
    return s->begin + ArenaOffset(at);
}

// Looks for a hole from the current segment backwards, then for room at the top of an older
// segment. Zero means that neither was found and the caller has to allocate for itself.
ArenaOffset holeAlloc(VMSpace* space, std::uint32_t n)
{
    // Counted even when no hole turns up. vmAllocForSave and vmAllocDictBody then take storage
    // from the pointer and abandon the range, which keeps those bytes out of vmRecentRelocate's
    // count.
    vmCountAllocation(space, n);
    if (!space->currentSegment)
        return 0;
    std::uint32_t u = (n + 7) / 8;
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    VMSpaceAccount* acc = vmAccount(space);
    SpaceWalkBounds* bounds = spaceWalkBounds(space);
    if (u <= bounds->holeUnits) {
        // Small requests look at a limited number of segments, so that their cost does not grow
        // with the space. With a granule of 8192, a threshold of 8192 allows two segments and one
        // of 40000 allows six; larger requests search all segments of the level.
        std::uint32_t limit =
            n < 80 ? (std::uint32_t(acc->threshold) + acc->granule - 1) / acc->granule + 1 : ~0u;
        std::uint32_t largest = 0;
        ArenaOffset o = space->currentSegment;
        for (; o && limit; o = vmSegmentAt(o)->previous, --limit) {
            VMSegment* s = vmSegmentAt(o);
            if (s->saveLevel != cur->saveLevel)
                break;
            ArenaOffset p = holeInSegment(s, n);
            if (p) {
                // Whole units are marked, not just n bytes, so that no later search splits the
                // last one.
                vmSegmentMarkRange(s, p, u * 8);
                noteTaken(space);
                return p;
            }
            largest = std::max(largest, holeCapacity(s));
        }
        // A search that met every segment it may search tells what the
        // next one can find.
        if (!o || vmSegmentAt(o)->saveLevel != cur->saveLevel)
            bounds->holeUnits = largest;
    }
    ArenaOffset q = 0;
    if (VMSegment* s = olderSegmentTop(space, n, vm.alignment, true, &q)) {
        s->top = q + n;
        noteTaken(space);
        return q;
    }
    return 0;
}

void stampComposite(PSObject* o, VMSpace* space)
{
    objectSetSaveLevel(*o, vmSpaceLevel(space));
    if (vmSpaceIsGlobal(space))
        o->attr |= kAttrGlobal;
    else
        o->attr &= ~kAttrGlobal;
}

// Storage from a hole or an older segment lies outside the range and never moves, so its object
// does not get the bit that marks a reference as movable.
void setRecentBit(PSObject* o, VMSpace* space)
{
    RecentAllocRange* r = vmRangeOf(space);
    if (o->value >= r->begin && o->value < r->end)
        o->attr |= kAttrRecent;
}

// Ends the life of the recent range when references into it are stored. refs are the references
// being stored, which are adjusted in place if the storage moves.
void settle(VMSpace* space, PSObject** refs, int count)
{
    RecentAllocRange* r = vmRangeOf(space);
    // A move is tried only when one owner, the present one, made everything in the range and
    // nothing holds it in place.
    bool attempt = r->shared == 0 && r->hold == 0 && (r->owner == 0 || r->owner == recentAllocOwner);
    ArenaOffset begin = r->begin;
    if (attempt && vmRecentRelocate(space, refs, count)) {
        // Everything in the range now lives in the hole, so the pointer returns to the old
        // beginning and the same bytes are used again. Otherwise the range closes where it is and
        // its storage stays put.
        space->allocPtr = begin;
        r->end = begin;
    } else {
        r->begin = r->end;
    }
    r->count = 0;
    r->owner = 0;
    r->shared = 0;
}

void maxLocalHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    VMSpaceAccount* acc = vmAccount(vm.localSpace);
    if (mode == kParamRead) {
        *v = std::int32_t(acc->maximum);
        return;
    }
    // A negative value becomes 0 and is then raised to the bytes already in use, so the limit
    // never falls below present use: with 16128 in use, asking for 10000 sets 16128. The store is
    // logged, so a restore brings the old limit back.
    std::uint32_t m = *v < 0 ? 0u : std::uint32_t(*v);
    if (m < acc->bytesInUse)
        m = acc->bytesInUse;
    saveLevelChangeLog(&acc->maximum, &m, sizeof m, nullptr);
}

std::int32_t reclaimModeFallback = 0;
// Uses the local fallback until vm.reclaimMode points to a setting, so callers need no null test.
std::int32_t* reclaimMode() { return vm.reclaimMode ? vm.reclaimMode : &reclaimModeFallback; }

void reclaimHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (mode == kParamRead) {
        *v = *reclaimMode();
        return;
    }
    // Values outside -2 to 0 are dropped without an error here, whereas vmreclaimOp raises one.
    if (*v >= -2 && *v <= 0)
        saveLevelChangeLog(reclaimMode(), v, sizeof *v, nullptr);
}

void thresholdHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    VMSpaceAccount* acc = vmAccount(vm.localSpace);
    if (mode == kParamRead) {
        *v = acc->threshold;
        return;
    }
    std::int32_t t = *v;
    // -1 asks for the default; anything else is clamped, so 100 becomes 8192 and 600000 becomes
    // 500000.
    if (t == -1)
        t = kVMThresholdDefault;
    else if (t < 8192)
        t = 8192;
    else if (t > 500000)
        t = 500000;
    saveLevelChangeLog(&acc->threshold, &t, sizeof t, nullptr);
}

} // namespace

const ParamSpec VMParamTable[4] = {
    {"MaxLocalVM", kParamInteger, 2147483647, maxLocalHandler, 0},
    {"VMReclaim", kParamInteger, 0, reclaimHandler, 0},
    {"VMThreshold", kParamInteger, -1, thresholdHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

void vmHooksSet(const VMHooks& h) { hooks = h; }
const VMHooks& vmHooks() { return hooks; }

// Forgets state without freeing anything. The segment index and the save records go too, because
// they hold offsets of the old VM; the hooks stay as they were set.
void vmReset()
{
    vm = VMState{};
    vm.nullTemplate = NullObject;
    segmentPool = nullptr;
    recentAllocRanges[0] = RecentAllocRange{};
    recentAllocRanges[1] = RecentAllocRange{};
    reclaimModeFallback = 0;
    segmentIndexReset();
    saveReset();
}

void vmPackageInit(int stage)
{
    if (stage != 0)
        return;
    segments();
    pageClient();
    contextDataRegistryInit(0);
    vmContextPiecesRegister();
    paramRegister("user", 0, VMParamTable, nullptr);
    gcPackageInit(0);
}

// ---- Spaces -------------------------------------------------------------------------

int vmSpaceLevel(const VMSpace* s) { return vmSpaceIsGlobal(s) ? vm.globalLevel : vm.localLevel; }

// The ranges of the global space and the selected local space live in recentAllocRanges, while any
// other space's is parked in its own record. VMContextSelect swaps them, so a pointer obtained
// here must not be kept across it.
RecentAllocRange* vmRangeOf(VMSpace* space)
{
    if (vmSpaceIsGlobal(space))
        return &recentAllocRanges[1];
    if (space == vm.localSpace)
        return &recentAllocRanges[0];
    return arenaAt<RecentAllocRange>(space->recent);
}

// The storage stays allocated and only loses its chance to be moved or reclaimed. The hold count
// is left alone.
void vmRangeAbandon(RecentAllocRange* r)
{
    r->begin = r->end;
    r->count = 0;
    r->owner = 0;
    r->shared = 0;
}

void vmRangeAbandonIfInside(VMSpace* space, ArenaOffset p, std::uint32_t n)
{
    RecentAllocRange* r = vmRangeOf(space);
    // Tests whether the half-open stretches [p, p + n) and [begin, end) overlap. Storage that came
    // from an older segment fails the test and leaves the range untouched.
    if (p + n > r->begin && p < r->end)
        vmRangeAbandon(r);
}

namespace {

// Gives back every segment, the spare, the account, the range and the record.
void spaceFree(VMSpace* space)
{
    // vmSpaceCreate also calls this for a half-built space, so the account and the range may still
    // be missing.
    if (VMSpaceAccount* acc = vmAccount(space)) {
        for (ArenaOffset o = space->firstSegment; o;) {
            VMSegment* s = vmSegmentAt(o);
            o = s->next;
            segmentIndexRemove(s);
            segmentDispose(s);
        }
        if (acc->spare)
            segmentDispose(vmSegmentAt(acc->spare));
        vmFree(acc);
    }
    if (space->recent)
        vmFree(arenaPtr(space->recent));
    // The bounds are found by the space's address, so the entry must go before that address can be
    // given to another space.
    spaceWalkBoundsDrop(space);
    vmFree(space);
}

} // namespace

VMSpace* vmSpaceCreate(bool global, bool withFirstSegment)
{
    VMSpace* space = nullptr;
    ErrorFrame frame;
    // Each step stores its result in the space at once, so that when a later step raises an error
    // spaceFree can undo exactly what was done; the error is then passed on.
    if (frame.protect([&] {
            space = static_cast<VMSpace*>(vmAllocOrLimit(1, sizeof(VMSpace)));
            space->magic = kVMMagic;
            space->flags = kSpaceColour | (global ? kSpaceGlobal : 0);
            auto* acc = static_cast<VMSpaceAccount*>(vmAllocOrLimit(1, sizeof(VMSpaceAccount)));
            space->account = arenaOff(acc);
            acc->granule = kPageSize;
            acc->maximum = 0x7fffffff;
            auto* r = static_cast<RecentAllocRange*>(vmAllocOrLimit(1, sizeof(RecentAllocRange)));
            space->recent = arenaOff(r);
            spareRemake(space);
            if (withFirstSegment)
                addSegment(space, nullptr, 1);
            vmSpaceAccountInit(space, 0);
        })) {
        if (space)
            spaceFree(space);
        frame.reraise();
    }
    return space;
}

// Step 0 sets up the collection account and its collector node, step 1 frees the node, and any
// other step is fatal. Step 1 accepts an account without a node.
void vmSpaceAccountInit(VMSpace* space, int step)
{
    VMSpaceAccount* acc = vmAccount(space);
    if (step == 0) {
        space->flags &= ~kSpaceCollectRequested;
        acc->sinceCollection = 0;
        acc->threshold = kVMThresholdDefault;
        auto* node = static_cast<CollectorNode*>(memCalloc(1, kCollectorNodeBytes));
        if (!node)
            raiseVMError();
        node->space = arenaOff(space);
        acc->collectorNode = arenaOff(node);
    } else if (step == 1) {
        if (acc->collectorNode)
            memFree(arenaPtr(acc->collectorNode));
        acc->collectorNode = 0;
    } else {
        CantHappenForExport(kFatalVMAccountStep);
    }
}

void vmSpaceDestroy(VMSpace* space)
{
    VMSpace* previousLocal = vm.localSpace;
    bool wasCurrent = vm.currentSpace == space;
    // The dying space is made the local one first, so that the context data event runs with that
    // space selected.
    if (previousLocal != space)
        VMContextSelect(space);
    vmSpaceAccountInit(space, 1);
    contextDataEvent(4);
    if (previousLocal && previousLocal != space) {
        VMContextSelect(previousLocal);
        if (!wasCurrent && vm.currentSpace != vm.localSpace)
            vmSelectSpace(true);
    } else {
        // The space was the selected local one, or there was none, so no local space remains and
        // allocation turns to the global one.
        recentAllocRanges[0] = RecentAllocRange{};
        vm.localSpace = nullptr;
        vm.context = nullptr;
        vm.localLevel = 0;
        vmSelectSpace(true);
    }
    // Must come last: selecting the previous space parks the live range in this one's own record,
    // which has to exist until then.
    spaceFree(space);
}

// Tries the segment found last, then the page index, and walks the list only when the index is
// unsure. Null means that no segment of this space holds the address.
VMSegment* vmSegmentFind(VMSpace* space, ArenaOffset p)
{
    if (!space || !p)
        return nullptr;
    VMSpaceAccount* acc = vmAccount(space);
    // The end itself counts as inside, because the allocation pointer of a full segment equals its
    // end.
    auto holds = [p](VMSegment* s) { return p >= s->begin && p <= s->end; };
    if (acc->segmentCache && holds(vmSegmentAt(acc->segmentCache)))
        return vmSegmentAt(acc->segmentCache);
    VMSegment* indexed = nullptr;
    switch (segmentIndexFind(space, p, &indexed)) {
    case SegmentIndexAnswer::kNone:
        return nullptr;
    case SegmentIndexAnswer::kFound:
        acc->segmentCache = arenaOff(indexed);
        return indexed;
    case SegmentIndexAnswer::kUnsure:
        break;
    }
    // Along the list, newest first from the current segment.
    ArenaOffset start = space->currentSegment ? space->currentSegment : space->lastSegment;
    for (ArenaOffset o = start; o; o = vmSegmentAt(o)->previous)
        if (holds(vmSegmentAt(o))) {
            acc->segmentCache = o;
            return vmSegmentAt(o);
        }
    for (ArenaOffset o = start ? vmSegmentAt(start)->next : 0; o; o = vmSegmentAt(o)->next)
        if (holds(vmSegmentAt(o))) {
            acc->segmentCache = o;
            return vmSegmentAt(o);
        }
    return nullptr;
}

bool vmContainsPointer(VMSpace* space, ArenaOffset p) { return vmSegmentFind(space, p) != nullptr; }

void vmSegmentsReleaseAfterCurrent(VMSpace* space, bool keepSpare)
{
    if (space->currentSegment)
        releaseAfterCurrent(space, keepSpare);
}

void vmSpareRemake(VMSpace* space) { spareRemake(space); }

void vmSegmentFree(VMSpace* space, VMSegment* segment)
{
    // The segment must not be the current one, as currentSegment, segmentEnd and the allocation
    // pointer are not adjusted here.
    VMSpaceAccount* acc = vmAccount(space);
    ArenaOffset self = arenaOff(segment);
    if (segment->previous)
        vmSegmentAt(segment->previous)->next = segment->next;
    else
        space->firstSegment = segment->next;
    if (segment->next)
        vmSegmentAt(segment->next)->previous = segment->previous;
    else
        space->lastSegment = segment->previous;
    if (acc->segmentCache == self)
        acc->segmentCache = space->currentSegment;
    segmentIndexRemove(segment);
    std::uint32_t usable = usableOf(segment);
    // The subtraction stops at zero, since bytesInUse covers only the segments up to the current
    // one and the freed segment may lie beyond it.
    acc->bytesInUse = acc->bytesInUse > usable ? acc->bytesInUse - usable : 0;
    segmentDispose(segment);
}

bool vmInSpecialSegment(const PSObject& o)
{
    if (!objectGlobal(o) || !o.value || !vm.globalSpace)
        return false;
    VMSegment* s = vmSegmentFind(vm.globalSpace, o.value);
    return s && s->saveLevel == kSpecialSegmentLevel;
}

// Sets the allocation pointer to p, in whichever segment holds it, and gives that segment the
// level. It serves both for moving on to a new segment and for going back to an earlier address,
// so everything above p is treated as free afterwards.
void vmSegmentMakeCurrent(VMSpace* space, ArenaOffset p, int level)
{
    VMSegment* seg = vmSegmentFind(space, p);
    if (!seg)
        CantHappenForExport(kFatalVMNoSegment);
    VMSpaceAccount* acc = vmAccount(space);
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    // One step on to the next segment at the same save level adds the old
    // current segment to what the walks meet; any other change starts
    // their bounds afresh.
    bool stepOn = cur && cur->next == arenaOff(seg) && cur->saveLevel == level;
    bool levelKept = seg == cur && seg->saveLevel == level;
    if (seg != cur) {
        if (cur) {
            // While a segment is current its true top is in allocPtr, so it has to be written back
            // before another one takes over.
            cur->top = space->allocPtr;
            // Recount from the first segment up to the new current one.
            std::uint32_t total = 0;
            for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
                total += usableOf(vmSegmentAt(o));
                if (vmSegmentAt(o) == seg)
                    break;
            }
            // Segments after the current one do not count as in use: with segments of 8064, 8064
            // and 16128 bytes, making the second current gives 16128.
            acc->bytesInUse = total;
        } else {
            acc->bytesInUse = usableOf(seg);
        }
        space->currentSegment = arenaOff(seg);
        space->segmentEnd = seg->end;
    }
    if (seg->next) {
        VMSegment* following = vmSegmentAt(seg->next);
        bool hostLevel0 = vm.host && vm.host->allocSegment && level == 0;
        // At most one following segment is kept ready for the next addSegment, and only one of
        // ordinary size with a bitmap. With host memory at level 0 nothing is kept.
        if (usableOf(following) > acc->granule || hostLevel0 || !following->bitmap) {
            releaseAfterCurrent(space, true);
        } else {
            // The kept segment is emptied, given the new level and opened to hole searches again,
            // as nothing in it is live any longer. The segments behind it are freed.
            following->top = following->begin;
            following->saveLevel = std::uint8_t(level);
            vmSegmentResetHoles(following);
            ArenaOffset rest = following->next;
            following->next = 0;
            space->lastSegment = arenaOff(following);
            while (rest) {
                VMSegment* s = vmSegmentAt(rest);
                rest = s->next;
                if (acc->segmentCache == arenaOff(s))
                    acc->segmentCache = arenaOff(seg);
                segmentIndexRemove(s);
                segmentDispose(s);
            }
        }
    }
    seg->top = p;
    space->allocPtr = p;
    seg->saveLevel = std::uint8_t(level);
    // Without this a hole search could hand out bytes above p, which the allocation pointer is
    // about to hand out as well.
    if (p < seg->lowWater)
        seg->lowWater = p;
    SpaceWalkBounds* bounds = spaceWalkBounds(space);
    if (stepOn) {
        // The old current segment now counts among the older ones, so its free top and its holes
        // may only raise the bounds. An unknown bound is the largest value and therefore stays
        // unknown.
        bounds->topRoom = std::max(bounds->topRoom, cur->end - cur->top);
        bounds->holeUnits = std::max({bounds->holeUnits, holeCapacity(cur), holeCapacity(seg)});
    } else if (!levelKept) {
        vmSegmentWalksForget(space);
    }
    RecentAllocRange* r = vmRangeOf(space);
    // The recent range starts again, empty, at p; whatever it held before is either fixed in place
    // or above the pointer.
    r->begin = r->end = p;
    r->count = 0;
    r->owner = 0;
    r->shared = 0;
    spareRemake(space);
}

void vmSegmentResetHoles(VMSegment* s)
{
    s->searchStart = s->bitmap;
    s->smallestFailed = 0;
    // There is no space argument to tell whose bounds are affected, so those of every space are
    // forgotten.
    spaceWalkBoundsForgetAll();
}

void vmSegmentRestrictHoles(VMSpace* space, ArenaOffset p)
{
    VMSegment* s = vmSegmentFind(space, p);
    if (!s || !s->bitmap)
        return;
    // Rounds up to the first bitmap byte that lies wholly at or above p, so that no hole below p
    // is given out: for p 100 bytes into the segment the search starts at byte 2, which is offset
    // 128.
    s->searchStart = s->bitmap + (p - s->begin + 63) / 64;
    s->smallestFailed = 0;
    vmSegmentWalksForget(space);
}

void vmSegmentWalksForget(VMSpace* space)
{
    SpaceWalkBounds* bounds = spaceWalkBounds(space);
    bounds->topRoom = kWalkUnknown;
    bounds->holeUnits = kWalkUnknown;
}

void vmMarkRange(VMSpace* space, ArenaOffset p, std::uint32_t n)
{
    if (VMSegment* s = vmSegmentFind(space, p))
        vmSegmentMarkRange(s, p, n);
}

void vmSegmentMarkRange(const VMSegment* s, ArenaOffset p, std::uint32_t n)
{
    // An empty range must leave here, since p + n - 1 below would fall before p.
    if (n == 0 || !s->bitmap)
        return;
    // Units touched only in part are marked too. For 100 bytes at offset 40 the units are 5 to 17:
    // bits 5 to 7 of the first byte (0xE0), all of the second, and bits 0 and 1 of the third
    // (0x03).
    std::uint32_t first = (p - s->begin) / 8;
    std::uint32_t last = (p + n - 1 - s->begin) / 8;
    std::uint8_t* map = bytesAt(s->bitmap);
    std::uint32_t firstByte = first / 8;
    std::uint32_t lastByte = last / 8;
    auto low = std::uint8_t(0xFFu << (first % 8));
    auto high = std::uint8_t(0xFFu >> (7 - last % 8));
    if (firstByte == lastByte) {
        map[firstByte] |= std::uint8_t(low & high);
        return;
    }
    map[firstByte] |= low;
    if (lastByte > firstByte + 1)
        std::memset(map + firstByte + 1, 0xFF, lastByte - firstByte - 1);
    map[lastByte] |= high;
}

// ---- Allocation ------------------------------------------------------------------------

void vmCountAllocation(VMSpace* space, std::uint32_t n)
{
    VMSpaceAccount* acc = vmAccount(space);
    acc->sinceCollection += n;
    // Up to the threshold no collection is considered, whatever the pace says.
    if (std::int64_t(acc->threshold) >= std::int64_t(acc->sinceCollection))
        return;
    // A collection goes over everything the space holds: it waits until
    // the new storage is a share of that as well (set when the last one
    // ended), so that a job that keeps what it makes pays for each byte a
    // bounded number of times.  What a restore gave back since then no
    // longer counts, and a space near its maximum waits for less.
    std::uint32_t wait = std::min(spaceWalkBounds(space)->pace, acc->bytesInUse / kCollectionPace);
    std::uint32_t room = acc->maximum > acc->bytesInUse ? acc->maximum - acc->bytesInUse : 0;
    // With 40000 bytes left to the maximum and a wait of 100000, the request comes once more than
    // 20000 bytes are new. At the maximum itself room is 0, so passing the threshold is enough.
    if (acc->sinceCollection > std::min(wait, room / 2))
        vmCollectRequest(space);
}

void vmSpaceCollected(VMSpace* space)
{
    std::uint64_t kept = 0;
    for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
        VMSegment* s = vmSegmentAt(o);
        // The current segment's stored top is out of date while it is in use, so the allocation
        // pointer stands in for it.
        kept += (o == space->currentSegment ? space->allocPtr : s->top) - s->begin;
    }
    // Garbage may take no more than half the memory still free.
    spaceWalkBounds(space)->pace = std::uint32_t(std::min<std::uint64_t>(kept / kCollectionPace, freeMemory() / 2));
}

ArenaOffset vmAllocBytes(std::uint32_t n) { return allocAligned(vm.currentSpace, n, vm.alignment, true); }

ArenaOffset vmAllocUnaligned(std::uint32_t n, bool zero)
{
    ArenaOffset p = allocAligned(vm.currentSpace, n, 1, true);
    if (zero && n)
        std::memset(bytesAt(p), 0, n);
    return p;
}

ArenaOffset vmAllocReserve(std::uint32_t n) { return allocAligned(vm.currentSpace, n, 1, false); }

// Takes n bytes at the address that vmAllocReserve answered. Nothing may be allocated in that
// segment in between: the address must still be exactly its pointer or top, and the bytes must
// fit, or the error is fatal.
void vmAllocExtend(ArenaOffset address, std::uint32_t n)
{
    VMSpace* space = vm.currentSpace;
    VMSegment* s = vmSegmentFind(space, address);
    if (!s || std::uint64_t(address) + n > s->end)
        CantHappenForExport(kFatalVMExtend);
    if (arenaOff(s) == space->currentSegment) {
        if (address != space->allocPtr)
            CantHappenForExport(kFatalVMExtend);
        allocAligned(space, n, 1, true);
    } else {
        if (address != s->top)
            CantHappenForExport(kFatalVMExtend);
        s->top = address + n;
        noteTaken(space);
        // Storage at an older segment's top never enters the recent range, so it is counted here.
        vmCountAllocation(space, n);
    }
}

ArenaOffset vmAllocIn(VMSpace* space, std::uint32_t n, std::uint32_t alignment)
{
    return allocAligned(space, n, alignment, true);
}

ArenaOffset vmHoleAllocIn(std::uint32_t n, bool global) { return holeAlloc(vmSpaceOfGlobal(global), n); }
ArenaOffset vmHoleAlloc(std::uint32_t n) { return holeAlloc(vm.currentSpace, n); }

ArenaOffset vmAllocForSave(VMSpace* space, std::uint32_t n)
{
    ArenaOffset p = holeAlloc(space, n);
    if (!p) {
        p = allocAligned(space, n, 4, true);
        // Taken out of the recent range so that the record keeps its address when the range is
        // moved or reclaimed.
        vmRangeAbandonIfInside(space, p, n);
    }
    return p;
}

void vmAllocString(std::uint32_t n, PSObject* out)
{
    *out = ObjectTemplates[kTemplateLiteralString];
    stampComposite(out, vm.currentSpace);
    objectSetLength(*out, n);
    if (n == 0)
        return;
    // Strings of up to 15 bytes are packed without alignment; longer ones start on an aligned
    // address. A zero length takes no storage at all.
    out->value = n <= 15 ? vmAllocUnaligned(n, false) : vmAllocBytes(n);
    setRecentBit(out, vm.currentSpace);
}

void vmAllocArray(std::uint32_t n, PSObject* out)
{
    *out = ObjectTemplates[kTemplateLiteralArray];
    stampComposite(out, vm.currentSpace);
    objectSetLength(*out, n);
    if (n == 0)
        return;
    out->value = vmAllocBytes(8 * n);
    // Each element starts as a null object with the space's level and slot colour, so nothing that
    // walks the array meets leftover bytes.
    PSObject fill = vm.nullTemplate;
    fill.attr = (fill.attr & ~kAttrColour) | vmSlotColour(vm.currentSpace);
    objectSetSaveLevel(fill, vmSpaceLevel(vm.currentSpace));
    auto* e = arenaAt<PSObject>(out->value);
    for (std::uint32_t i = 0; i < n; ++i)
        e[i] = fill;
    setRecentBit(out, vm.currentSpace);
}

void vmAllocDictBody(std::uint32_t n, PSObject* out)
{
    VMSpace* space = vm.currentSpace;
    bool global = vmSpaceIsGlobal(space);
    *out = ObjectTemplates[kTemplateDictionary];
    stampComposite(out, space);
    // A quarter more slots than entries, plus one, so that at least one slot stays free even in a
    // full dictionary: for n = 10 there are 13 slots, and for n = 0 there is 1.
    std::uint32_t slots = n + n / 4 + 1;
    ArenaOffset header = vmHoleAlloc(24);
    if (!header) {
        header = vmAllocBytes(24);
        // The header's address goes into the typed record list below, and the header in turn
        // points to the entries, so neither may move with the recent range. Hole storage is not in
        // the range and needs no such step.
        vmRangeAbandonIfInside(space, header, 24);
    }
    ArenaOffset entries = vmHoleAlloc(16 * slots);
    if (!entries) {
        entries = vmAllocBytes(16 * slots);
        vmRangeAbandonIfInside(space, entries, 16 * slots);
    }
    PSObject fill = vm.nullTemplate;
    fill.attr &= ~kAttrColour;
    objectSetSaveLevel(fill, vmSpaceLevel(space));
    auto* e = arenaAt<PSObject>(entries);
    // A slot is a key and a value of 8 bytes each, hence two objects in its 16 bytes.
    for (std::uint32_t i = 0; i < 2 * slots; ++i)
        e[i] = fill;
    auto* b = arenaAt<DictBody>(header);
    std::memset(b, 0, sizeof *b);
    b->begin = entries;
    b->end = entries + 16 * slots;
    b->maxlength = std::uint16_t(n);
    b->slots = slots;
    b->flagsA = std::uint8_t((global ? kDictGlobal : 0) | ((space->flags & kSpaceColour) ? 0 : kDictColour));
    // The level sits above the access bits and needs four bits, as save levels end at 15.
    b->flagsB = std::uint8_t((vmSpaceLevel(space) << 3) | kDictAccessRead | kDictAccessWrite);
    out->value = header;
    typedRecordListAdd(*out, header);
}

void vmAllocFile(PSObject* out)
{
    VMSpace* space = vm.currentSpace;
    *out = ObjectTemplates[kTemplateFile];
    stampComposite(out, space);
    ArenaOffset p = vmAllocBytes(12);
    vmRangeAbandonIfInside(space, p, 12);
    std::uint8_t* node = bytesAt(p);
    std::memset(node, 0, 12);
    // The colour bit is written as the opposite of the space's colour flag, so a node made while
    // the flag is set has it clear.
    node[11] = std::uint8_t((vmSpaceIsGlobal(space) ? 0x80 : 0) | ((space->flags & kSpaceColour) ? 0 : 0x40));
    out->value = p;
    typedRecordListAdd(*out, p);
}

void vmAllocRecord(int subtype, std::uint32_t size, PSObject* out)
{
    VMSpace* space = vm.currentSpace;
    *out = ObjectTemplates[kTemplateExtended];
    objectSetLength(*out, std::uint32_t(subtype));
    stampComposite(out, space);
    ArenaOffset p = vmAllocBytes(size);
    vmRangeAbandonIfInside(space, p, size);
    std::uint8_t* r = bytesAt(p);
    // Cleared before the header is written: the subtype in byte 0, level and colour in byte 1, the
    // size in bytes 2 and 3. The size must therefore be at least 4 and fit 16 bits, and at level 3
    // byte 1 is 0x30, or 0x38 with the colour bit.
    std::memset(r, 0, size);
    r[0] = std::uint8_t(subtype);
    r[1] = std::uint8_t((vmSpaceLevel(space) << 4) | ((space->flags & kSpaceColour) ? 0 : 0x08));
    std::uint16_t sz = std::uint16_t(size);
    std::memcpy(r + 2, &sz, 2);
    out->value = p;
    typedRecordListAdd(*out, p);
}

void vmAllocNameRecord(std::uint32_t length, PSObject* out)
{
    VMSpace* previous = vm.currentSpace;
    bool wasGlobal = previous && vmSpaceIsGlobal(previous);
    // Name records live in global VM whatever the current mode. The switch bypasses the change
    // log, so the frame must bring the old mode back on both the normal and the error path.
    vmSelectSpace(true);
    ErrorFrame frame;
    if (frame.protect([&] {
            VMSpace* g = vm.globalSpace;
            ArenaOffset rec = vmAllocBytes(28);
            std::memset(bytesAt(rec), 0, 28);
            ArenaOffset text = length ? vmAllocUnaligned(length, false) : 0;
            std::uint8_t* r = bytesAt(rec);
            std::memcpy(r + 4, &text, 4);
            // The length is kept in one byte, so a name can have at most 255 characters.
            r[26] = std::uint8_t(length);
            r[27] = (g->flags & kSpaceColour) ? 0 : 0x80;
            // Abandoned after both allocations, so that neither the record nor the text it points
            // to is moved later.
            vmRangeAbandonIfInside(g, rec, 28);
            if (length)
                vmRangeAbandonIfInside(g, text, length);
            *out = ObjectTemplates[kTemplateExecutableName];
            out->value = rec;
        })) {
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
}

// Takes zeroed memory from the heap, not from a segment, and raises a limit error instead of
// answering null. vmFree is its counterpart.
void* vmAllocOrLimit(std::uint32_t count, std::uint32_t size)
{
    void* p = memCalloc(count, size);
    if (!p)
        raiseLimitCheck();
    return p;
}

void vmFree(void* block)
{
    if (block)
        memFree(block);
}

VMSpace* vmSelectSpace(bool global)
{
    VMSpace* s = global || !vm.localSpace ? vm.globalSpace : vm.localSpace;
    vm.currentSpace = s;
    vm.stampLevel = s ? vmSpaceLevel(s) : 0;
    // New array and dictionary slots are copied from this template, so its level must follow the
    // selected space.
    objectSetSaveLevel(vm.nullTemplate, vm.stampLevel);
    return s;
}

void setGlobalAllocation(bool global)
{
    if (vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace) == global)
        return;
    VMSpace* wanted = global || !vm.localSpace ? vm.globalSpace : vm.localSpace;
    // Logged so that a restore selects the old mode again.
    saveLevelChangeLog(&vm.currentSpace, &wanted, sizeof wanted, [](void*, std::uint32_t) {
        // The log puts back only the pointer's bytes, so the space is selected again to bring the
        // stamp level and the null template into line with it.
        vmSelectSpace(vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace));
    });
    vmSelectSpace(global);
}

void VMContextSelect(VMSpace* local)
{
    // The live range belongs to the outgoing space and is parked in its record before the incoming
    // space's is loaded. Selecting the same space again skips both copies, which would otherwise
    // bring back an out-of-date range.
    if (vm.localSpace && vm.localSpace != local)
        *arenaAt<RecentAllocRange>(vm.localSpace->recent) = recentAllocRanges[0];
    if (local && vm.localSpace != local)
        recentAllocRanges[0] = *arenaAt<RecentAllocRange>(local->recent);
    vm.localSpace = local;
    // A space without a segment (a refused VM image's) has no VM context.
    vm.context = local && local->firstSegment ? arenaAt<VMContext>(vmSegmentAt(local->firstSegment)->begin) : nullptr;
    if (vm.context) {
        vm.localLevel = vm.context->localLevel;
        vm.globalLevel = vm.context->globalLevel;
    }
    vmSelectSpace(false);
}

// ---- The recent range ------------------------------------------------------------------------

void vmStoreCheck(const PSObject* object, const PSObject* second)
{
    PSObject* refs[2] = {const_cast<PSObject*>(object), const_cast<PSObject*>(second)};
    VMSpace* s1 = vmSpaceOf(*object);
    if (second) {
        VMSpace* s2 = vmSpaceOf(*second);
        // Two references into one space must be settled together: the first settlement empties or
        // closes the range, and a second one could no longer adjust its reference.
        if (s1 == s2) {
            settle(s1, refs, 2);
        } else {
            settle(s1, refs, 1);
            settle(s2, refs + 1, 1);
        }
    } else {
        settle(s1, refs, objectIsNull(*object) ? 0 : 1);
    }
}

namespace {

// Moves one reference (and, through a work list, the arrays it reaches) by
// delta when it points into [begin, end).
void relocateReference(PSObject* ref, ArenaOffset begin, ArenaOffset end, std::int64_t delta,
                       std::vector<PSObject*>& work)
{
    if (!(ref->attr & kAttrRecent) || ref->value < begin || ref->value >= end)
        return;
    if (objectType(*ref) == kTypeArray)
        work.push_back(ref);
    // The recent bit goes with the move, so a reference met twice, or an array that contains
    // itself, is adjusted only once and the work list runs out.
    ref->value = std::uint32_t(std::int64_t(ref->value) + delta);
    ref->attr &= ~kAttrRecent;
}

bool sameStorage(const PSObject& a, const PSObject& b)
{
    // Other attributes are not compared, so a copy that differs only in those still counts as the
    // same object.
    return a.value == b.value && objectType(a) == objectType(b) && objectLength(a) == objectLength(b);
}

// The running operators' popped operands that point into the range: the
// temporaries stack keeps a copy of each.  A copy of a reference the store
// hands on is collected (it moves with it); any other means the operator
// still holds an object of the range in its own variables, where a move
// would not reach it: false.
bool temporariesOnlyHold(const RecentAllocRange* r, PSObject** references, int count,
                         std::vector<PSObject*>& copies)
{
    if (!temporariesStack)
        return true;
    for (PSObject* o = stackFindRecentRef(r, temporariesStack, nullptr); o;
         o = stackFindRecentRef(r, temporariesStack, o)) {
        bool handedOn = false;
        for (int i = 0; i < count && !handedOn; ++i)
            handedOn = references[i] && sameStorage(*o, *references[i]);
        if (!handedOn)
            return false;
        copies.push_back(o);
    }
    return true;
}

// Moves a copy of a reference that reaches the range some other way (its
// elements move with that one): only its own value.
struct CopyMove {
    ArenaOffset begin;
    ArenaOffset end;
    std::int64_t delta;
};

void relocateCopy(PSObject* slot, void* data)
{
    const auto* m = static_cast<const CopyMove*>(data);
    if ((slot->attr & kAttrRecent) && slot->value >= m->begin && slot->value < m->end) {
        slot->value = std::uint32_t(std::int64_t(slot->value) + m->delta);
        slot->attr &= ~kAttrRecent;
    }
}

} // namespace

// Moves the whole recent range into one hole and answers its new address, or 0 when it stays.
// Everything that could refuse the move is checked before the hole is marked; resetting the
// pointer and the range is left to settle.
ArenaOffset vmRecentRelocate(VMSpace* space, PSObject** references, int count)
{
    RecentAllocRange* r = vmRangeOf(space);
    std::uint32_t bytes = r->end - r->begin;
    if (bytes == 0)
        return 0;
    vmCountAllocation(space, bytes);
    // References on the execution stack are not adjusted below, so finding one there rules out the
    // move.
    if (r->count > 0 && stackFindRecentRef(r, executionStack, nullptr))
        return 0;
    std::vector<PSObject*> temporaries;
    if (!temporariesOnlyHold(r, references, count, temporaries))
        return 0;
    // Keeps the range's position relative to the alignment, so that aligned objects inside it stay
    // aligned. With an alignment of 8, a range of 20 bytes at 1005 has offset 5 and needs 4 units;
    // a hole at 2048 then gives destination 2053.
    std::uint32_t offset = r->begin % vm.alignment;
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    std::uint32_t u = (bytes + offset + 7) / 8;
    SpaceWalkBounds* bounds = spaceWalkBounds(space);
    if (u > bounds->holeUnits)
        return 0;
    ArenaOffset hole = 0;
    VMSegment* holeSegment = nullptr;
    std::uint32_t largest = 0;
    for (ArenaOffset o = space->currentSegment; o; o = vmSegmentAt(o)->previous) {
        VMSegment* s = vmSegmentAt(o);
        if (s->saveLevel != cur->saveLevel)
            break;
        hole = holeInSegment(s, bytes + offset);
        if (hole) {
            holeSegment = s;
            break;
        }
        largest = std::max(largest, holeCapacity(s));
    }
    if (!hole) {
        bounds->holeUnits = largest;
        return 0;
    }
    vmSegmentMarkRange(holeSegment, hole, u * 8);
    ArenaOffset destination = hole + offset;
    std::int64_t delta = std::int64_t(destination) - std::int64_t(r->begin);
    ArenaOffset begin = r->begin;
    ArenaOffset end = r->end;
    std::vector<PSObject*> work;
    for (int i = count - 1; i >= 0; --i)
        if (references[i])
            relocateReference(references[i], begin, end, delta, work);
    if (r->count > 0 && operandStack) {
        PSObject* position = nullptr;
        // count limits how many operand stack references are looked for; each search goes on from
        // the last one found, and the loop ends early when there are no more.
        for (std::int32_t n = 0; n < r->count; ++n) {
            position = stackFindRecentRef(r, operandStack, position);
            if (!position)
                break;
            relocateReference(position, begin, end, delta, work);
        }
    }
    // The copies on the temporaries stack, and the slots above the operand
    // stack's top, from which an error gives the operator's operands back.
    CopyMove m{begin, end, delta};
    for (PSObject* o : temporaries)
        relocateCopy(o, &m);
    if (operandStack)
        stackVisitAboveTop(operandStack, relocateCopy, &m);
    while (!work.empty()) {
        PSObject* a = work.back();
        work.pop_back();
        // The array's elements still lie in the old range until the copy.
        ArenaOffset old = std::uint32_t(std::int64_t(a->value) - delta);
        auto* e = arenaAt<PSObject>(old);
        for (std::uint32_t i = 0; i < objectLength(*a); ++i)
            relocateReference(&e[i], begin, end, delta, work);
    }
    // Comes after the work list, because the array elements are adjusted in their old place and
    // then copied with their new values.
    std::memmove(bytesAt(destination), bytesAt(begin), bytes);
    return destination;
}

void vmCollectRequest(VMSpace* space)
{
    // The reclaim mode is heeded only while a context runs: -2 stops every automatic request, -1
    // only those for the local space. The collection does not happen here; the flag and the
    // attention hook merely ask for it.
    if (hooks.contextCurrent && hooks.contextCurrent()) {
        std::int32_t mode = *reclaimMode();
        if (mode == -2)
            return;
        if (mode == -1 && space == vm.localSpace)
            return;
    }
    space->flags |= kSpaceCollectRequested;
    if (hooks.attention)
        hooks.attention();
}

void recentRangeReclaim()
{
    VMSpace* space = vm.currentSpace;
    RecentAllocRange* r = vmRangeOf(space);
    if (r->end < r->begin)
        CantHappenForExport(kFatalVMRange);
    // With references counted or a hold in place the storage may still be needed, so nothing is
    // given back.
    if (r->count != 0 || r->hold != 0)
        return;
    // The pointer may go back to the beginning only if nothing lies beyond the range's end, as
    // that storage would be lost too.
    if (r->end != space->allocPtr)
        CantHappenForExport(kFatalVMRange);
    space->allocPtr = r->begin;
    r->end = r->begin;
    r->owner = 0;
    r->shared = 0;
}

// ---- Composite helpers ------------------------------------------------------------------------

int compositeNextElement(PSObject* object, PSObject* element)
{
    // Takes the first element and shortens the object itself, so callers pass a copy they can
    // spare. An array of three answers 2, 1 and then 0, and its value becomes 0 with the last
    // element; calling it on an empty array is fatal.
    int t = objectType(*object);
    if (t == kTypePackedArray)
        return packedArrayNextElement(object, element);
    if (t != kTypeArray || objectLength(*object) == 0)
        CantHappenForExport(kFatalVMElement);
    *element = *arenaAt<PSObject>(object->value);
    std::uint32_t left = objectLength(*object) - 1;
    object->value = left ? object->value + 8 : 0;
    objectSetLength(*object, left);
    return int(left);
}

// The buffer must have room for the string's length plus one byte for the closing zero.
void stringToCString(const PSObject& s, char* buffer)
{
    if (!objectReadable(s))
        raiseInvalidAccessAlways();
    std::uint32_t n = objectLength(s);
    if (n)
        std::memcpy(buffer, bytesAt(s.value), n);
    buffer[n] = 0;
}

void stringSetBytes(PSObject* s, const std::uint8_t* bytes, std::uint32_t n)
{
    if (!objectWritable(*s))
        raiseInvalidAccess();
    if (n > objectLength(*s))
        raiseRangeCheck();
    if (n)
        std::memmove(bytesAt(s->value), bytes, n);
    // Shortens this object only: the storage keeps its size, and other objects that refer to it
    // keep their length.
    objectSetLength(*s, n);
}

void stringMakeFromCString(PSObject* s, const char* text)
{
    stringSetBytes(s, reinterpret_cast<const std::uint8_t*>(text), std::uint32_t(std::strlen(text)));
}

void stringObjectOverCString(const char* text, PSObject* out)
{
    *out = ObjectTemplates[kTemplateLiteralString];
    stampComposite(out, vm.currentSpace);
    objectSetLength(*out, std::uint32_t(std::strlen(text)));
    // Nothing is copied, so the text must lie in the arena and outlive the object.
    out->value = arenaOff(text);
}

void stringCopyBytes(const PSObject& source, const PSObject& destination)
{
    if (!objectReadable(source) || !objectWritable(destination))
        raiseInvalidAccess();
    std::uint32_t n = objectLength(source);
    if (n)
        std::memmove(bytesAt(destination.value), bytesAt(source.value), n);
}

void stringPutByte(const PSObject& s, std::uint32_t index, std::uint8_t byte)
{
    if (!objectWritable(s))
        raiseInvalidAccess();
    bytesAt(s.value)[index] = byte;
}

// A negative count is a range error, one above 65535 a limit error, so callers get a value that
// fits 16 bits.
std::uint32_t vmPopCount()
{
    std::int32_t n = opStackPopInt();
    if (n < 0)
        raiseRangeCheck();
    if (n > 65535)
        raiseLimitCheck();
    return std::uint32_t(n);
}

void forallStepContinue(const PSObject& rest, const PSObject& stepOperator, const PSObject& element)
{
    PSObject proc;
    execStackTop(&proc);
    // The top of the execution stack runs first: proc handles the element, then the step operator
    // runs and finds the rest of the composite beneath it.
    execStackPush(rest);
    execStackPush(stepOperator);
    opStackPush(element);
    execStackPush(proc);
}

// ---- Operators ------------------------------------------------------------------------------

void currentglobalOp() { opStackPushBool(vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace)); }

void setglobalOp() { setGlobalAllocation(opStackPopBool()); }

void vmstatusOp()
{
    VMSpace* space = vm.currentSpace;
    VMSegment* cur = vmSegmentAt(space->currentSegment);
    std::uint32_t used = 0;
    std::uint32_t total = 0;
    for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
        VMSegment* s = vmSegmentAt(o);
        total += usableOf(s);
        // At the current save level only live storage counts, so clear units below the low-water
        // mark are taken off: 4000 bytes up to the top with 50 clear units make 3600 used.
        // Segments of other levels count in full.
        if (cur && s->saveLevel == cur->saveLevel) {
            ArenaOffset top = o == space->currentSegment ? space->allocPtr : s->top;
            std::uint32_t clear = 0;
            if (s->bitmap)
                for (std::uint32_t unit = 0; unit < (s->lowWater - s->begin) / 8; ++unit)
                    clear += unitClear(s, unit) ? 1 : 0;
            used += (top - s->begin) - clear * 8;
        } else {
            used += usableOf(s);
        }
    }
    total += freeMemory();
    std::uint32_t maximum = vmAccount(space)->maximum;
    opStackPushInt(vm.localLevel);
    opStackPushInt(std::int32_t(used));
    // The total includes memory not yet in any segment, but is never shown above the space's
    // maximum.
    opStackPushInt(std::int32_t(total < maximum ? total : maximum));
}

void vmreclaimOp()
{
    std::int32_t v = opStackPopInt();
    if (v >= -2 && v <= 0) {
        saveLevelChangeLog(reclaimMode(), &v, sizeof v, nullptr);
    } else if (v == 1 || v == 2) {
        VMSpace* s = v == 1 ? vm.localSpace : vm.globalSpace;
        // An explicit request sets the flag itself instead of calling vmCollectRequest, so it
        // works even when the reclaim mode has turned automatic collection off.
        s->flags |= kSpaceCollectRequested;
        if (hooks.attention)
            hooks.attention();
    } else {
        raiseRangeCheck();
    }
}

void setvmthresholdOp()
{
    std::int32_t v = opStackPopInt();
    // In global mode the operand is popped and ignored, even one that would otherwise be a range
    // error.
    if (vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace))
        return;
    if (v < -1)
        raiseRangeCheck();
    ParamItem item{"VMThreshold", {}};
    item.value.integer = v;
    // Goes through the parameter, so thresholdHandler applies its limits and logs the change: 5000
    // is accepted here and stored as 8192.
    paramSetOne("user", &item, 1, 0);
}
