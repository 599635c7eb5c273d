/*
 * Hands out variable-sized blocks from page runs, using one 4-byte header per block that holds the
 * offset of the next header plus an in-use bit. The headers form a ring in address order: low
 * sentinel, high sentinel, the blocks of each run, then back to low. Allocation walks the ring
 * from the rover, splits the first free block that fits and asks the page manager for another run
 * when none does. Freeing only clears the bit; free neighbours are joined later, by the walk or by
 * the trim that returns whole pages. This state is shared and changed under the heap lock.
 */
#include "interp/memory/heap.h"

#include <cstring>

#include "interp/memory/arena.h"
#include "interp/memory/heapSupport.h"
#include "interp/memory/pageManager.h"

namespace {

struct HeapRecord {
    int client = 0;
    // Set by memFree and cleared by heapTrim, so a trim with nothing newly freed returns at once.
    int freed = 0;
    ArenaOffset low = 0;    // low sentinel header
    ArenaOffset high = 0;   // high sentinel header
    ArenaOffset marker = 0; // end header of the highest run
    // Where the next walk starts. It must name a live header, so code that may absorb or give away
    // headers moves it afterwards.
    ArenaOffset rover = 0;
    bool ready = false;
};

HeapRecord heap;

// Headers lie at offsets that are 4 modulo 8, which leaves bit 0 of a next offset available as the
// flag.
constexpr std::uint32_t kInUse = 1;
// Largest request the heap considers; bigger ones fail at once.
constexpr std::uint32_t kMaxRequest = 0x7FFF0000u;

std::uint32_t& hdr(ArenaOffset h)
{
    return *arenaAt<std::uint32_t>(h);
}

ArenaOffset nextOf(ArenaOffset h)
{
    return hdr(h) & ~kInUse;
}

bool isFree(ArenaOffset h)
{
    return (hdr(h) & kInUse) == 0;
}

void heapInit()
{
    // Two sentinel headers below every run, each 4 bytes below an 8-byte
    // boundary like every header.
    auto* words = static_cast<std::uint8_t*>(arenaLowWords(16));
    if (!words)
        memCantHappen(0);
    heap.low = arenaOff(words + 4);
    heap.high = arenaOff(words + 12);
    hdr(heap.low) = heap.high | kInUse;
    hdr(heap.high) = heap.low | kInUse;
    heap.marker = heap.high;
    heap.rover = heap.low;
    heap.ready = true;
}

// Joins the free blocks that follow the free block h into it.
void absorbFollowers(ArenaOffset h)
{
    for (;;) {
        ArenaOffset n = hdr(h);
        if (!isFree(n))
            return;
        hdr(h) = hdr(n);
    }
}

// Header plus size, rounded up to 8: 12 bytes give 16, 13 give 24, and 0 still gives a block of 8.
std::uint32_t blockBytes(std::uint32_t size)
{
    return ((size + 4 + 7) & ~7u);
}

// The heap's next-fit walk; alignment 0 for none.  Answers the caller's
// address or 0 when nothing fits.
void* heapWalk(std::uint32_t b, std::uint32_t alignment)
{
    ArenaOffset h = heap.rover;
    int markerHits = 0;
    for (;;) {
        // The first arrival may have covered only the part above the rover; the second proves that
        // the whole ring was tried.
        if (h == heap.marker && ++markerHits == 2)
            return nullptr;
        if (isFree(h)) {
            absorbFollowers(h);
            ArenaOffset n = hdr(h);
            ArenaOffset p = h;
            if (alignment > 8) {
                // The caller's bytes (header + 4) on the boundary.
                p = ((h + 4 + alignment - 1) & ~(alignment - 1)) - 4;
            }
            // Compared in 64 bits because p + b could wrap for a large request.
            if (std::uint64_t(n) >= std::uint64_t(p) + b) {
                if (p > h) {
                    hdr(h) = p;  // the head part stays a free block
                    hdr(p) = n;
                }
                ArenaOffset rest = p + b;
                // Sizes are multiples of 8, so the remainder is either 0 or large enough for a
                // header of its own.
                if (n - rest > 4) {
                    hdr(rest) = n;  // the remainder stays free
                    heap.rover = rest;
                } else {
                    heap.rover = n;
                }
                // In both cases the rover now names the header right after this block, so it
                // serves as the link.
                hdr(p) = heap.rover | kInUse;
                return arenaPtr(p + 4);
            }
        }
        h = nextOf(h);
    }
}

int heapReclaimProc(int kind, std::int32_t, void*, void*, void*)
{
    switch (kind) {
    case kPageReqRelease:
    case kPageReqReleaseHard:
        return heapTrim();
    case kPageReqBegin:
    case kPageReqEnd:
        return 0;
    default:
        memCantHappen(0);
    }
}

void* heapAllocate(std::uint32_t size, std::uint32_t alignment)
{
    if (size > kMaxRequest)
        return nullptr;
    std::uint32_t b = blockBytes(size);
    HeapLockScope lock;
    if (!heap.ready)
        heapInit();
    for (;;) {
        if (void* p = heapWalk(b, alignment))
            return p;
        // The failed walk may have absorbed the header the rover named, so restart from one that
        // always exists.
        heap.rover = heap.low;
        // Rounds up to pages with room for the run's own two words: b = 8184 asks for one page,
        // 8192 for two. An aligned request adds the most that can be lost in front.
        std::uint64_t need = std::uint64_t(b) + (alignment > 8 ? alignment : 0) + 8195;
        if (!heapGrow(std::int32_t(need / 8192)))
            return nullptr;
    }
}

}  // namespace

void* memAlloc(std::uint32_t size)
{
    return heapAllocate(size, 0);
}

void* memAllocAlias(std::uint32_t size)
{
    return memAlloc(size);
}

void memFree(void* address)
{
    if (!address)
        return;
    heap.freed = 1;
    HeapLockScope lock;
    ArenaOffset h = arenaOff(address) - 4;
    // A clear bit here means the block was already freed.
    if (isFree(h))
        memCantHappen(0);
    hdr(h) &= ~kInUse;
    // The next walk starts at this block and joins the free blocks after it; a free block before
    // it is joined only when a walk or trim comes through there.
    heap.rover = h;
}

std::uint32_t memUsableSize(const void* address)
{
    ArenaOffset h = arenaOff(address) - 4;
    return nextOf(h) - (h + 4);
}

// Always moves the data to a new block. On failure the old block stays valid and null is returned.
// The lock is taken again by the calls inside, so it has to nest.
void* memRealloc(void* address, std::uint32_t size)
{
    if (!address)
        return memAlloc(size);
    HeapLockScope lock;
    void* fresh = memAlloc(size);
    if (fresh) {
        std::uint32_t old = memUsableSize(address);
        std::uint32_t now = memUsableSize(fresh);
        std::memcpy(fresh, address, old < now ? old : now);
        memFree(address);
    }
    return fresh;
}

void* memCalloc(std::uint32_t count, std::uint32_t size)
{
    std::uint64_t total = std::uint64_t(count) * size;
    // The 64-bit product catches overflow: 65536 times 65536 would otherwise wrap to a request of
    // 0 bytes.
    if (total > 0xFFFFFFFFu)
        return nullptr;
    void* p = memAlloc(std::uint32_t(total));
    if (p)
        std::memset(p, 0, std::size_t(total));
    return p;
}

void* memAllocOrReport(std::uint32_t size)
{
    for (;;) {
        if (void* p = memAlloc(size))
            return p;
        memReportOutOfMemory();
    }
}

void* memCallocOrReport(std::uint32_t count, std::uint32_t size)
{
    for (;;) {
        if (void* p = memCalloc(count, size))
            return p;
        memReportOutOfMemory();
    }
}

void* memAllocOrVMError(std::uint32_t size)
{
    void* p = memAlloc(size);
    if (!p)
        memRaiseVMError();
    return p;
}

void* memAllocAligned(std::uint32_t alignment, std::uint32_t size)
{
    // Must be a power of two for the masks in heapWalk; 2, 4 and 8 are met by every block anyway.
    if (alignment < 2 || (alignment & (alignment - 1)) != 0)
        memCantHappen(0);
    if (alignment > kPageSize)
        return nullptr;
    return heapAllocate(size, alignment);
}

int heapGrow(std::int32_t pages)
{
    if (heap.client == 0) {
        heap.client = memClientRegister(heapReclaimProc, &heap, kClientReleases, 20, -1);
        heap.freed = 0;
    }
    // The ring can change while the lock is released, so the insertion point is looked up only
    // after it is taken again.
    heapLockRelease();
    void* run = pagesAlloc(pages, heap.client);
    heapLockTake();
    if (!run)
        return 0;
    ArenaOffset a = arenaOff(run);
    ArenaOffset r = ArenaOffset(pages) * kPageSize;
    // The run's first word is dead (it pads the first header to 4 below an
    // 8-byte boundary); its last word is the run's end header.
    ArenaOffset first = a + 4;
    ArenaOffset end = a + r - 4;
    ArenaOffset p = heap.high;
    // Stops at the marker, whose link leads back to the low sentinel and would send the search
    // round again.
    while (p != heap.marker && nextOf(p) < a)
        p = nextOf(p);
    hdr(first) = end;
    // An end header counts as in use and its link spans the gap to the next run, so no walk joins
    // blocks across pages the heap does not own.
    hdr(end) = hdr(p) | kInUse;
    hdr(p) = first | kInUse;
    // With a = 0x8000 and r = 0x2000, a following run has its first header at 0xA004. This join
    // comes before the one below, which copies the extended link.
    if (nextOf(end) == a + r + 4)
        hdr(first) = nextOf(end);  // runs back to back: one free block
    if (p + 4 == a)
        hdr(p) = hdr(first);  // the end header before turns into free space
    if (p == heap.marker)
        heap.marker = end;
    return 1;
}

// Returns the number of pages given back. Each long enough free block is cut at page boundaries,
// and the ring is relinked around the hole.
std::int32_t heapTrim()
{
    if (!heap.freed)
        return 0;
    heap.freed = 0;
    HeapLockScope lock;
    std::int32_t given = 0;
    ArenaOffset prev = heap.high;
    ArenaOffset f = nextOf(heap.high);
    while (f != heap.low) {
        if (!isFree(f)) {
            prev = f;
            f = nextOf(f);
            continue;
        }
        absorbFollowers(f);
        ArenaOffset n = hdr(f);
        if (n < f + kPageSize - 4) {
            prev = f;
            f = n;
            continue;
        }
        auto* fp = static_cast<std::uint8_t*>(arenaPtr(f));
        ArenaOffset page = arenaOff(pageStartOf(fp));
        bool fGoes = false;
        ArenaOffset s;
        // If the heap owns the page below, the block before f reaches up to f and uses this page's
        // first word, so the page has to stay.
        if (f == page + 4 && !pageNeighbourOwned(fp, heap.client, 0)) {
            s = page;
            fGoes = true;
        } else {
            s = page + kPageSize;
        }
        ArenaOffset e = s;
        if (n > s)
            e = s + ((n - s) & ~ArenaOffset(kPageSize - 1));
        bool nGoes = false;
        // Here n is the last word of its page with no heap page above, hence a run's end header
        // that can go along with the page.
        if (n + 4 == e + kPageSize && !pageNeighbourOwned(arenaPtr(n), heap.client, 1)) {
            e += kPageSize;
            nGoes = true;
        }
        if (s >= e) {
            prev = f;
            f = n;
            continue;
        }
        // The header left below the hole. For 0x2000-byte pages, f = 0x8104 and n = 0xE204 give s
        // = 0xA000 and e = 0xE000: a new end header at 0x9FFC, a free block at 0xE004, two pages
        // returned.
        ArenaOffset h = fGoes ? prev : s - 4;
        ArenaOffset x = nGoes ? nextOf(n) : e + 4;
        if (!fGoes && f < h)
            hdr(f) = h;
        if (!nGoes && e + 4 < n)
            hdr(e + 4) = n;
        hdr(h) = x | kInUse;
        if (nGoes && n == heap.marker)
            heap.marker = h;
        std::int32_t pages = std::int32_t((e - s) / kPageSize);
        // Last, since the links above are read from and written around these pages, which are no
        // longer the heap's afterwards.
        pagesFree(arenaPtr(s), pages);
        given += pages;
        prev = h;
        f = x;
    }
    heap.rover = heap.low;
    return given;
}

int heapClient()
{
    return heap.client;
}

// Forgets the ring and the client number without returning pages; the next allocation builds new
// sentinels and the next growth registers again.
void heapReset()
{
    heap = HeapRecord{};
}

bool heapCheck(const char** reason)
{
    auto fail = [&](const char* why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (!heap.ready)
        return true;
    HeapLockScope lock;
    if (nextOf(heap.low) != heap.high || isFree(heap.low) || isFree(heap.high))
        return fail("sentinels");
    bool roverSeen = heap.rover == heap.low;
    ArenaOffset h = heap.high;
    std::uint32_t steps = 0;
    while (h != heap.marker) {
        ArenaOffset n = nextOf(h);
        // Strictly rising offsets rule out a cycle. Each n passes these tests before its own
        // header is read.
        if (n <= h)
            return fail("list not in address order");
        if ((n & 7) != 4)
            return fail("misaligned header");
        if (!arenaContains(arenaPtr(n)))
            return fail("header outside the arena");
        if (n == heap.rover)
            roverSeen = true;
        h = n;
        if (++steps > (1u << 28))
            return fail("list does not end");
    }
    if (isFree(heap.marker) || nextOf(heap.marker) != heap.low)
        return fail("highest run's end header");
    if (!roverSeen)
        return fail("rover is no header");
    return true;
}

void heapStats(HeapStats* out)
{
    *out = HeapStats{0, 0, 0, 0};
    if (!heap.ready)
        return;
    HeapLockScope lock;
    for (ArenaOffset h = heap.high; h != heap.marker; h = nextOf(h)) {
        ArenaOffset n = nextOf(h);
        std::uint32_t bytes = n - h;
        out->blocks++;
        if (isFree(h)) {
            // Adjacent free blocks not yet joined count separately. The high sentinel adds to
            // blocks but to neither the free nor the used figures.
            out->freeBytes += bytes;
        } else if (h != heap.high) {
            out->usedBlocks++;
            out->usedBytes += bytes;
        }
    }
}
