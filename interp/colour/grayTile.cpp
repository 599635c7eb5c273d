/*
 * Caches halftone tiles rendered for ranges of gray levels, so that a level painted again with the
 * same screen and kind of paint model reuses its pixels. A lookup finds the entry, renders its
 * tile again from the one-bit pattern if the tile was evicted, and rotates it to the wanted phase;
 * after a miss, a new entry can be added. Tiles lie in the heap, in pages or in the storage area's
 * tile region, and one byte count, held against a budget, covers them all. grayTileInit must run
 * first, as it makes the entry pool and registers the memory callbacks.
 */
#include "interp/colour/grayTile.h"

#include <cstring>

#include "interp/colour/colourSupport.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/screenKey.h"
#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"

// These four tables have a slot for each depth 1, 2, 4, 8, 16 and 32, indexed by the depth's log2.
// A slot stays null until pixelTablesBuild fills it.
std::uint32_t** onePixelMask = nullptr;
std::uint32_t** pixelMaskTable = nullptr;
std::uint32_t** pixelMaskTableLsb = nullptr;
std::uint32_t** pixelUnitTable = nullptr;

namespace {

constexpr std::uint32_t kPageBytes = 8192;
// The charge to inUse for each entry, whatever its real size; adding and freeing an entry must use
// the same figure or the count drifts.
constexpr std::uint32_t kEntryBytes = 60;

// Chains of entries, filed by the low byte of rangeStart.
GrayTileEntry* buckets[256];
// The entry last found or added. Page moves and evictions requested by the memory system pass over
// it, so the pixels just handed out stay in place; allocations made by this code may still evict
// it.
GrayTileEntry* lastEntry = nullptr;
std::uint32_t hits = 0, misses = 0, entryCount = 0;
std::uint32_t budget = 100000000;
std::uint32_t inUse = 0;
// The part of inUse that came from memAlloc; the low-memory callback halves this part.
std::uint32_t heapBytes = 0;
std::uint32_t lruCounter = 0;
std::uint32_t colourIdCounter = 1;
std::int32_t pixelsPerWord = 32;
std::int32_t largestComponents = 0;
bool combines = false;
PoolRecord* entryPool = nullptr;
int clientId = -1;

// A solid paint counts as 0 bytes because its start and end point at the pixel inside the entry,
// not at allocated memory.
std::uint32_t tileBytes(const GrayTileEntry* e)
{
    return e->paint.start && !e->paint.solid ? std::uint32_t(e->paint.end - e->paint.start) * 4u : 0u;
}

std::uint32_t oneBitBytes(const GrayTileEntry* e)
{
    // One-bit rows are padded to whole 32-bit words: a screen 33 wide and 10 high takes 10 * 2 * 4
    // = 80 bytes.
    return std::uint32_t(e->screen->height) * std::uint32_t((e->screen->width + 31) / 32) * 4u;
}

bool inTileRegion(const void* p) { return p && p == storageArea().tile; }

// Small: a length in words of at most half a page in bytes.
bool tileIsSmall(const GrayTileEntry* e) { return tileBytes(e) / 4 <= kPageBytes / 2; }

// Gives back the pixels but keeps the entry; a null start then tells grayTileFind to render again
// from oneBit.
void freeTile(GrayTileEntry* e)
{
    if (e->paint.start && !e->paint.solid)
        grayTileMemFree(e->paint.start, tileBytes(e));
    e->paint.start = e->paint.end = nullptr;
}

int log2Depth(std::int32_t d)
{
    for (int k = 0; k < 6; ++k)
        if ((1 << k) == d)
            return k;
    return -1;
}

} // namespace

void grayTileInit()
{
    // The old chains are dropped without being walked or freed, so this is for start-up in fresh
    // memory, not for emptying a live cache.
    std::memset(buckets, 0, sizeof buckets);
    lastEntry = nullptr;
    hits = misses = entryCount = 0;
    inUse = heapBytes = 0;
    lruCounter = 0;
    colourIdCounter = 1;
    pixelsPerWord = 32;
    largestComponents = 0;
    combines = false;
    workAreaForget();
    budget = 100000000;
    entryPool = poolCreate(sizeof(GrayTileEntry), 8, 0, 0, 0);
    clientId = memClientRegister(
        [](int kind, std::int32_t pages, void* a, void* b, void*) -> int {
            switch (kind) {
            case kPageReqMayMove:
                // 0 refuses the move: the pixels of the last entry may still be in use by whoever
                // looked them up.
                return lastEntry && (a == lastEntry->paint.start || a == lastEntry->oneBit) ? 0 : 1;
            case kPageReqMove:
                for (auto* head : buckets)
                    for (GrayTileEntry* e = head; e; e = e->next) {
                        if (e->paint.start == a) {
                            std::memcpy(b, a, std::size_t(pages) * kPageBytes);
                            // The length has to be taken while both pointers still refer to the
                            // old block, so that end can be rebuilt at the new one.
                            std::ptrdiff_t n = e->paint.end - e->paint.start;
                            e->paint.start = static_cast<std::uint32_t*>(b);
                            e->paint.end = e->paint.start + n;
                            return 1;
                        }
                        if (e->oneBit == a) {
                            std::memcpy(b, a, std::size_t(pages) * kPageBytes);
                            e->oneBit = static_cast<std::uint32_t*>(b);
                            return 1;
                        }
                    }
                CantHappenForExport(kFatalGrayTile);
            case kPageReqRelease:
            case kPageReqReleaseHard: {
                // Evicts large tiles, oldest first, until the bytes freed make up the pages asked
                // for or nothing more can go. Bytes are rounded up, so 9000 freed bytes count as 2
                // pages.
                std::uint32_t freed = 0;
                while (true) {
                    std::uint32_t b2 = grayTileEvictOldest(false, 0, false);
                    if (b2 == 0)
                        break;
                    freed += b2;
                    if (std::int32_t((freed + kPageBytes - 1) / kPageBytes) >= pages)
                        break;
                }
                // The largest count asks for everything, so the small tiles are evicted as well
                // and no page count is reported.
                if (pages == 2147483647) {
                    while (grayTileEvictOldest(false, 1, false)) {
                    }
                    return 0;
                }
                return std::int32_t((freed + kPageBytes - 1) / kPageBytes);
            }
            // The monitor is held from the begin request to the end request, so the chains can't
            // change between the calls in between.
            case kPageReqBegin:
                FGEnterMonitor();
                return 0;
            case kPageReqEnd:
                FGExitMonitor();
                return 0;
            default:
                return 0;
            }
        },
        nullptr, 5, 0, 9999);
    memNotifyAdd(
        [](int kind, void*) {
            if (kind == 3) {
                // The target is fixed before the loop, since heapBytes itself falls as tiles are
                // freed.
                std::uint32_t target = heapBytes / 2, freed = 0;
                while (freed < target) {
                    std::uint32_t b = grayTileEvictOldest(false, 1, false);
                    if (!b)
                        break;
                    freed += b;
                }
            } else if (kind == 4) {
                while (grayTileEvictOldest(false, 1, false)) {
                }
            } else if (kind == 6) {
                FGEnterMonitor();
            } else if (kind == 7) {
                FGExitMonitor();
            }
        },
        nullptr);
}

void grayTileBudgetSet(std::uint32_t bytes) { budget = bytes; }
std::int32_t grayTilePixelsPerWord() { return pixelsPerWord; }
bool grayTileCombines() { return combines; }
GrayTileStats grayTileStats() { return GrayTileStats{hits, misses, entryCount, budget, inUse, heapBytes}; }
std::uint32_t grayTileColourIdNext() { return colourIdCounter++; }

// ---- Lookup and entry ---------------------------------------------------------------------

bool grayTileFind(ColourPaintModel* model, std::uint32_t modelKey, ScreenRecord* screen, std::uint8_t componentKey,
                  std::int32_t level, std::int32_t phase, std::int32_t phaseShift, HalftonePaint* out)
{
    // Entries are filed under rangeStart, so the level passed in has to be the start of its range
    // to reach the right chain. Models are compared by their functions and modelKey, not by
    // address, so two models of the same kind share tiles.
    GrayTileEntry* e = buckets[level & 0xFF];
    for (; e; e = e->next)
        if (e->screen == screen && e->rangeStart <= level && level < e->rangeEnd && e->componentKey == componentKey &&
            e->model->head.setColour == model->head.setColour && e->model->destroy == model->destroy &&
            e->model->describe == model->describe && e->modelKey == modelKey)
            break;
    if (!e) {
        misses += 1;
        return false;
    }
    hits += 1;
    // The tile was evicted but its one-bit pattern kept. The entry becomes the last one before
    // rendering, so a memory request during it passes the entry over, and its phase returns to 0
    // because a fresh tile is drawn at phase 0.
    if (!e->paint.start) {
        if (!e->oneBit)
            CantHappenForExport(kFatalGrayTile);
        lastEntry = e;
        grayTileRender(e);
        e->phase = 0;
    }
    // The cached tile itself is rotated, not a copy. A paint handed out earlier for this entry
    // shares those pixels and sees the new phase too.
    grayTileRephase(screen, &e->paint, e->phase, phase, phaseShift);
    e->lruStamp = ++lruCounter;
    lastEntry = e;
    e->phase = phase;
    *out = e->paint;
    // The copied pointers still refer to the pixel inside the entry; they are turned to the copy's
    // own pixel, which outlives an eviction.
    if (out->solid) {
        out->start = &out->pixel;
        out->end = &out->pixel + 1;
    }
    return true;
}

void grayTileAdd(ColourPaintModel* model, std::uint32_t modelKey, ScreenRecord* screen, std::uint8_t componentKey,
                 std::int32_t rangeStart, std::int32_t rangeEnd, std::int32_t phase, std::int32_t phaseShift,
                 HalftonePaint* paint, std::uint32_t* oneBit)
{
    // A new id for each added paint, so that its pixels aren't taken for those of an earlier one.
    paint->colourId = colourIdCounter++;
    // A tile that comes ready made is at phase 0 and is turned to the wanted phase before it's
    // stored.
    if (!paint->solid && paint->start)
        grayTileRephase(screen, paint, 0, phase, phaseShift);
    GrayTileEntry* e;
    // When the pool has no room, whole entries are evicted, solid ones and the last one included,
    // since freeing only a tile would return no pool slot. limitcheck follows when none is left.
    while (!(e = static_cast<GrayTileEntry*>(poolTryGet(entryPool))))
        if (!grayTileEvictOldest(true, 2, true))
            raiseLimitCheck();
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->screen = screen;
    e->rangeStart = std::uint8_t(rangeStart);
    // The end is exclusive and can be 256, which would not fit the byte that holds rangeStart.
    e->rangeEnd = std::uint16_t(rangeEnd);
    e->componentKey = componentKey;
    e->model = model;
    e->modelKey = modelKey;
    e->phase = phase;
    e->paint = *paint;
    if (paint->solid) {
        e->paint.start = &e->paint.pixel;
        e->paint.end = &e->paint.pixel + 1;
    }
    // The entry now owns the one-bit pattern, and the tile when there is one; grayTileEntryFree
    // releases both.
    e->oneBit = oneBit;
    inUse += kEntryBytes;
    entryCount += 1;
    e->lruStamp = ++lruCounter;
    lastEntry = e;
    e->next = buckets[rangeStart & 0xFF];
    buckets[rangeStart & 0xFF] = e;
    // With a one-bit pattern the tile is made here, at phase 0, then rotated, and the caller's
    // paint is replaced by the result.
    if (oneBit) {
        grayTileRender(e);
        e->phase = 0;
        grayTileRephase(screen, &e->paint, 0, phase, phaseShift);
        e->phase = phase;
        *paint = e->paint;
        if (paint->solid) {
            paint->start = &paint->pixel;
            paint->end = &paint->pixel + 1;
        }
    }
}

bool grayLevelBand(std::int32_t n, const ScreenRecord* screen, std::int32_t* level, std::int32_t* start,
                   std::int32_t* end)
{
    // Scales the level to m = n - 1 steps: q is the step below it and r, out of 255, how far it
    // lies toward the next. n must be at least 2, as m divides. With n = 4 and level 100, x = 300,
    // q = 1 and r = 45; if smallest is 50, no threshold is reached and the level is solid at step
    // 1, so *level becomes 257 / 3 = 85 and *end 307 / 3 = 102.
    std::int32_t m = n - 1;
    std::int32_t x = *level * m;
    std::int32_t q = x / 255, r = x % 255;
    if (r > screen->largest)
        q += 1;
    else if (screen->smallest <= r) {
        *start = (q * 255 + screen->levelMap[r] + m - 1) / m;
        // False: r falls among the screen's thresholds, so the level needs a pattern of two steps.
        // *level is left as it came.
        return false;
    }
    *level = (q * 255 + m - 1) / m;
    std::int32_t s = (q * 255 + screen->largest + m - 256) / m;
    std::int32_t e = (q * 255 + screen->smallest + m - 1) / m;
    *start = s < 0 ? 0 : s;
    *end = e > 256 ? 256 : e;
    return true;
}

// ---- Memory -----------------------------------------------------------------------------

void* grayTileMemAlloc(std::uint32_t bytes)
{
    void* p;
    // Up to 4096 bytes come from the heap, larger blocks from whole pages: 5000 bytes take one
    // page. inUse grows by the bytes asked for, not by the rounded size.
    if (bytes <= kPageBytes / 2) {
        p = memAlloc(bytes);
        if (p)
            heapBytes += bytes;
    } else {
        renderSideAllocFlag = 1;
        p = pagesAlloc(std::int32_t((bytes + kPageBytes - 1) / kPageBytes), clientId);
        renderSideAllocFlag = 0;
    }
    if (p)
        inUse += bytes;
    return p;
}

void grayTileMemFree(void* p, std::uint32_t bytes)
{
    // bytes must be the size passed when the block was allocated, as it decides between pages and
    // heap and corrects the counts.
    inUse -= bytes;
    StorageArea& a = storageArea();
    // The tile region is only marked free, never handed to the allocators here. With the screen
    // store on, its size goes back to the whole area until grayTileAreaAlloc works out the split
    // again.
    if (p == a.tile) {
        a.tileFree = true;
        if (screenStoreEnabled())
            a.tileSize = a.size;
    } else if (bytes > kPageBytes / 2) {
        pagesFree(p, std::int32_t((bytes + kPageBytes - 1) / kPageBytes));
    } else {
        memFree(p);
        heapBytes -= bytes;
    }
}

void* grayTileAreaAlloc(ScreenRecord* screen, std::uint32_t bytes)
{
    StorageArea& a = storageArea();
    if (screenStoreEnabled() && a.tileFree && screen && a.block) {
        // With the store on, screen data and the tile share one block: the tile starts after the
        // holder's data, plus room for this screen's data when the screen part is free. For a
        // block of 10000 bytes, a holder of 2000 and a screen of 3000, the tile gets the last
        // 5000.
        std::uint32_t at = a.holder ? screenDataBytes(a.holder) : 0;
        if (a.screenFree)
            at += screenDataBytes(screen);
        if (at < std::uint32_t(a.size)) {
            a.tile = a.block + at;
            a.tileSize = std::int32_t(std::uint32_t(a.size) - at);
        } else {
            a.tileSize = 0;
        }
    }
    // Ordinary memory is tried first when the region is taken, too small, or at least twice the
    // need. A free region of 6000 bytes serves a request for 4000 at once, but one for 3000 only
    // if ordinary memory fails.
    if (!a.tileFree || std::uint32_t(a.tileSize) < bytes || std::uint32_t(a.tileSize) >= 2 * bytes) {
        if (void* p = grayTileMemAlloc(bytes))
            return p;
    }
    if (a.tileFree && a.tile && std::uint32_t(a.tileSize) >= bytes) {
        a.tileFree = false;
        inUse += bytes;
        return a.tile;
    }
    return nullptr;
}

namespace {

template <typename Alloc>
void* allocEvicting(std::uint32_t words, Alloc alloc)
{
    std::uint32_t bytes = words * 4;
    // The budget is met first, by evicting tiles of either size; then the allocation is retried
    // after each eviction of the size class that suits the request. The last entry may go too, so
    // pixels from an earlier lookup must not be relied on across this call. Null means nothing was
    // left to evict.
    while (budget < inUse + bytes)
        if (!grayTileEvictOldest(true, 2, false))
            return nullptr;
    for (;;) {
        if (void* p = alloc(bytes))
            return p;
        if (!grayTileEvictOldest(true, bytes <= kPageBytes / 2 ? 1 : 0, false))
            return nullptr;
    }
}

} // namespace

void* grayTileBufferAlloc(std::uint32_t words)
{
    return allocEvicting(words, [](std::uint32_t bytes) { return grayTileMemAlloc(bytes); });
}

void* grayTileScratchAlloc(ScreenRecord* screen, std::uint32_t words)
{
    // Keeps words * 4 within 32 bits: 0x3FFFFFFF words give 0xFFFFFFFC bytes.
    if (words > 0x3FFFFFFFu)
        raiseLimitCheck();
    void* p = allocEvicting(words, [screen](std::uint32_t bytes) { return grayTileAreaAlloc(screen, bytes); });
    if (!p)
        raiseLimitCheck();
    return p;
}

bool grayTileRegionEnsure(std::uint32_t bytes, bool force)
{
    if (screenStoreEnabled())
        CantHappenForExport(kFatalGrayTile);
    MonitorHold m;
    StorageArea& a = storageArea();
    if (bytes > std::uint32_t(a.tileSize) || force) {
        // The new block is obtained before the old one is given up, so a failure leaves the region
        // as it was.
        auto* block = static_cast<std::uint8_t*>(memAlloc(bytes ? bytes : 4));
        if (!block)
            return false;
        if (a.tile) {
            // An entry still drawing on the old region has to go first, or its tile pointer would
            // outlive the memory.
            if (!a.tileFree)
                grayTileFreeByMemory(a.tile);
            if (a.tile != block)
                memFree(a.tile);
        }
        a.tile = block;
        a.tileFree = true;
        a.tileSize = std::int32_t(bytes);
    }
    // The budget must hold at least one tile that fills the region, together with its entry.
    if (budget < bytes + kEntryBytes)
        budget = bytes + kEntryBytes;
    return true;
}

void grayTileRegionShrink(ScreenRecord* screen)
{
    StorageArea& a = storageArea();
    if (screenStoreEnabled() || !a.tile)
        return;
    // Only a screen whose replicated size reaches the region's size can have set that size;
    // without it, the largest of the other screens decides, and the region is remade only if that
    // is smaller.
    if (ScreenReplicatedSize(screen, pixelsPerWord) < std::uint32_t(a.tileSize))
        return;
    std::uint32_t largest = 0;
    for (ScreenRecord* r = screenListHead(); r; r = r->next)
        if (r != screen) {
            std::uint32_t s = ScreenReplicatedSize(r, pixelsPerWord);
            if (s > largest)
                largest = s;
        }
    if (largest < std::uint32_t(a.tileSize))
        grayTileRegionEnsure(largest, true);
}

// ---- Eviction -------------------------------------------------------------------------------

std::uint32_t grayTileEvictOldest(bool includeLast, int sizeClass, bool wholeEntries)
{
    // Picks the entry with the lowest stamp, preferring one with a tile to one without. Size class
    // 1 passes over tiles that aren't small, 0 over small ones and 2 over neither; a tile in the
    // region is exempt from this test. Returns the bytes taken off inUse, so 0 tells a caller's
    // loop to stop.
    GrayTileEntry* withTile = nullptr;
    GrayTileEntry* withoutTile = nullptr;
    for (auto* head : buckets)
        for (GrayTileEntry* e = head; e; e = e->next) {
            if (e->paint.solid && !wholeEntries)
                continue;
            if (e == lastEntry && !includeLast)
                continue;
            bool hasTile = e->paint.start != nullptr && !e->paint.solid;
            if (hasTile && !inTileRegion(e->paint.start)) {
                bool small = tileIsSmall(e);
                if ((sizeClass == 1 && !small) || (sizeClass == 0 && small))
                    continue;
            }
            if (hasTile) {
                if (!withTile || e->lruStamp < withTile->lruStamp)
                    withTile = e;
            } else if (!withoutTile || e->lruStamp < withoutTile->lruStamp) {
                withoutTile = e;
            }
        }
    std::uint32_t before = inUse;
    if (withTile) {
        // With a one-bit pattern the tile can be rendered again, so the pixels alone are dropped;
        // without one the entry would be useless and goes entirely.
        if (withTile->oneBit && !wholeEntries)
            freeTile(withTile);
        else
            grayTileEntryFree(withTile);
    } else if (withoutTile) {
        grayTileEntryFree(withoutTile);
    }
    return before - inUse;
}

void grayTileEntryFree(GrayTileEntry* e)
{
    for (GrayTileEntry** p = &buckets[e->rangeStart]; *p; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            entryCount -= 1;
            if (!e->paint.solid)
                freeTile(e);
            if (e->oneBit)
                grayTileMemFree(e->oneBit, oneBitBytes(e));
            if (lastEntry == e)
                lastEntry = nullptr;
            // The entry returns to the pool last, after its tile, pattern and screen have been
            // read for their sizes.
            poolPut(entryPool, e);
            inUse -= kEntryBytes;
            return;
        }
}

void grayTileFreeByMemory(const void* tile)
{
    for (auto* head : buckets)
        for (GrayTileEntry* e = head; e; e = e->next)
            if (e->paint.start == tile && !e->paint.solid) {
                // A tile belongs to one entry, and the chain has changed under the loop, so the
                // search ends here.
                grayTileEntryFree(e);
                return;
            }
}

void grayTilePurgeScreen(ScreenRecord* screen)
{
    for (auto*& head : buckets)
        for (GrayTileEntry* e = head; e;) {
            // The next link is read before the entry can go back to the pool.
            GrayTileEntry* next = e->next;
            if (e->screen == screen)
                grayTileEntryFree(e);
            e = next;
        }
}

void screenStorePurge(ColourPaintModel* model)
{
    {
        // Lookups read the functions of an entry's model, so the model's entries must be gone
        // before its memory is freed.
        MonitorHold m;
        for (auto*& head : buckets)
            for (GrayTileEntry* e = head; e;) {
                GrayTileEntry* next = e->next;
                if (e->model == model)
                    grayTileEntryFree(e);
                e = next;
            }
    }
    memFree(model);
}

// ---- Rendering and phase ------------------------------------------------------------------

void grayTileRender(GrayTileEntry* e)
{
    ScreenRecord* s = e->screen;
    std::int32_t rows;
    // The layout sets the paint's shape and returns where its pixels begin; the row writers below
    // move out along as they go.
    std::uint32_t* out = screenPatternLayout(s, &e->paint, 32, &rows);
    if (e->paint.solid) {
        // A solid tile has one value throughout, so the first bit of the pattern decides it.
        e->paint.pixel = (e->oneBit[0] & 0x80000000u) ? 0xFFFFFFFFu : 0u;
        return;
    }
    std::int32_t rowWordsIn = (s->width + 31) / 32;
    std::int32_t E = e->paint.rowWords;
    for (std::int32_t r = 0; r < s->height && r < rows; ++r)
        screenPatternWords(e->oneBit + std::ptrdiff_t(r) * rowWordsIn, &out, s->width);
    // Rows beyond the screen's height repeat the row one height above, shifted by width -
    // rowShift. With height 4, row 4 comes from row 0 and row 8 from row 4, so shifts add up; the
    // rows must be made in order.
    for (std::int32_t r = s->height; r < rows; ++r)
        ScreenPatternWordsShifted(e->paint.start + std::ptrdiff_t(r - s->height) * E, &out, E,
                                  s->width - s->rowShift);
}

void grayTileRephase(ScreenRecord* screen, HalftonePaint* paint, std::int32_t oldPhase, std::int32_t newPhase,
                     std::int32_t bitShift)
{
    // The rotation is the phase difference brought into 0 .. width - 1, then turned from pixels
    // into bits. For width 8, old phase 0, new phase 3 and bitShift 2, -3 becomes 5 and the rows
    // turn by 20 bits.
    std::int64_t d = (std::int64_t(oldPhase) - newPhase) % screen->width;
    if (d < 0)
        d += screen->width;
    if (d != 0 && !paint->solid)
        grayTilePhaseRotate(std::int32_t(d << bitShift), paint);
}

void grayTilePhaseRotate(std::int32_t bits, HalftonePaint* paint)
{
    if (bits <= 0)
        CantHappenForExport(kFatalGrayTile);
    std::int32_t E = paint->rowWords;
    std::int64_t total = std::int64_t(E) * 32;
    std::int32_t n = std::int32_t(bits % total);
    // Each row turns left by q whole words and then b bits, and what leaves on the left returns on
    // the right. With E = 2 and 40 bits, q = 1 and b = 8.
    std::int32_t q = n / 32, b = n % 32;
    for (std::uint32_t* row = paint->start; row < paint->end; row += E) {
        if (q) {
            std::uint32_t tmp[64];
            std::uint32_t* t = E <= 64 ? tmp : static_cast<std::uint32_t*>(memAlloc(std::uint32_t(E) * 4));
            if (!t)
                raiseLimitCheck();
            std::memcpy(t, row, std::size_t(E) * 4);
            for (std::int32_t k = 0; k < E; ++k)
                row[k] = t[(k + q) % E];
            if (t != tmp)
                memFree(t);
        }
        // Skipped for b = 0, where a shift by 32 - b would be undefined. The first word is saved
        // because the loop overwrites it before the last word needs it.
        if (b) {
            std::uint32_t first = row[0];
            for (std::int32_t k = 0; k < E - 1; ++k)
                row[k] = (row[k] << b) | (row[k + 1] >> (32 - b));
            row[E - 1] = (row[E - 1] << b) | (first >> (32 - b));
        }
    }
    // The pixels have changed, so the paint must not keep the id of the old ones.
    paint->colourId = colourIdCounter++;
}

// ---- Pixel tables and paint models -------------------------------------------------------------

void pixelTablesInit()
{
    onePixelMask = static_cast<std::uint32_t**>(memCallocOrReport(6, sizeof(std::uint32_t*)));
    pixelMaskTable = static_cast<std::uint32_t**>(memCallocOrReport(6, sizeof(std::uint32_t*)));
    pixelMaskTableLsb = static_cast<std::uint32_t**>(memCallocOrReport(6, sizeof(std::uint32_t*)));
    pixelUnitTable = static_cast<std::uint32_t**>(memCallocOrReport(6, sizeof(std::uint32_t*)));
    if (!pixelTablesBuild(1))
        CantHappenForExport(kFatalGrayTile);
}

int pixelTablesBuild(std::int32_t d)
{
    // An unsupported depth or one already built returns 1 with nothing done; 0 means memory ran
    // out, and then no slot has been set.
    int k = log2Depth(d);
    if (k < 0 || onePixelMask[k])
        return 1;
    std::int32_t n = 32 / d;
    // Depth 32 is set apart because shifting a 32-bit 1 by 32 is undefined.
    std::uint32_t M = d == 32 ? 0xFFFFFFFFu : (1u << d) - 1;
    auto* one = static_cast<std::uint32_t*>(memAlloc(32 * 4));
    auto* mask = static_cast<std::uint32_t*>(memAlloc(std::uint32_t(n) * 4));
    auto* lsb = static_cast<std::uint32_t*>(memAlloc(std::uint32_t(n) * 4));
    // At depth 1 a pixel's mask and its lowest bit are the same, so the two tables share one
    // block, and the cleanup below must not free it twice.
    auto* unit = d == 1 ? mask : static_cast<std::uint32_t*>(memAlloc(std::uint32_t(n) * 4));
    if (!one || !mask || !lsb || !unit) {
        for (void* p : {static_cast<void*>(one), static_cast<void*>(mask), static_cast<void*>(lsb)})
            if (p)
                memFree(p);
        if (unit && unit != mask)
            memFree(unit);
        return 0;
    }
    // Indexed by bit offset, with 0 where no pixel starts: at depth 4, offset 8 gives 0x00F00000
    // and offset 9 gives 0.
    for (int j = 0; j < 32; ++j)
        one[j] = j % d == 0 ? (std::uint64_t(M) << (32 - d - j)) & 0xFFFFFFFFu : 0;
    for (int i = 0; i < n; ++i) {
        // Indexed by pixel: mask counts from the high end, lsb from the low end, and unit holds
        // the lowest bit of mask's pixel. For depth 4 and pixel 1 they are 0x0F000000, 0x000000F0
        // and 0x01000000.
        mask[i] = std::uint32_t((std::uint64_t(M) << (32 - d * (i + 1))) & 0xFFFFFFFFu);
        lsb[i] = std::uint32_t((std::uint64_t(M) << (d * i)) & 0xFFFFFFFFu);
        unit[i] = std::uint32_t((1ull << (32 - d * (i + 1))) & 0xFFFFFFFFu);
    }
    onePixelMask[k] = one;
    pixelMaskTable[k] = mask;
    pixelMaskTableLsb[k] = lsb;
    pixelUnitTable[k] = unit;
    return 1;
}

int grayTileRegister(std::int32_t components, std::int32_t depth, bool combine)
{
    if (components > largestComponents)
        largestComponents = components;
    if (combine && components > 1) {
        // Room in the combined-pattern work area for twice the tile region.
        MonitorHold hold;
        if (!paintWorkArea(std::uint32_t(2 * storageArea().tileSize)))
            return 0;
        combines = true;
    }
    // The smallest count over the registered depths is kept, as ScreenReplicatedSize sizes tiles
    // by it: depth 8 gives 4, and a later depth 1 leaves it at 4. A depth outside 1 .. 32 counts
    // as one pixel a word.
    std::int32_t p = depth > 0 && depth <= 32 ? 32 / depth : 1;
    if (p < pixelsPerWord)
        pixelsPerWord = p;
    return 1;
}

