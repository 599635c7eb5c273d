// The ready-font cache.
#include "interp/fonts/readyFont.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/objects/dict.h"
#include "interp/device/device.h"
#include "interp/graphics/gstate.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/makeFont.h"

namespace {

// The cache's control block. The two counters below gather work while entries are released and are
// settled by afterPurgeProc, so that a purge walks the glyphs and the parent links once, not once
// per entry.
CacheControl control{};
std::uint32_t glyphsToPurge = 0;
std::uint32_t parentLinksToDrop = 0;

std::uint32_t keyHash(const ReadyFontKey& k) { return fontMatrixKeyHash(k.fid, k.matrix, k.deviceWord); }

std::uint32_t hashProc(const void* key) { return keyHash(*static_cast<const ReadyFontKey*>(key)); }

// The matrices need not match bit for bit, so a CTM that differs by rounding still finds its ready
// font. Keys that count as equal here must also hash alike, or a lookup would search the wrong
// bucket.
bool compareProc(const void* entry, const void* key)
{
    const auto* e = static_cast<const ReadyFontEntry*>(entry);
    const auto* k = static_cast<const ReadyFontKey*>(key);
    return e->key.fid == k->fid && e->key.deviceWord == k->deviceWord && matrixNearlyEqual(e->key.matrix, k->matrix);
}

// With a count of 1 the descendants field is itself the link, so its own address is the slot; from
// 2 up it points to an array of links.
ReadyFontEntry** descendantSlot(ReadyFontEntry* r, std::uint32_t i)
{
    if (r->descendantCount <= 1)
        return reinterpret_cast<ReadyFontEntry**>(&r->descendants);
    return static_cast<ReadyFontEntry**>(r->descendants) + i;
}

// Answers 1 to refuse and 0 once the entry is let go. It leaves unlinking to its caller, and
// afterPurgeProc must follow to settle the two counters.
int releaseProc(void* entry, void* argument)
{
    auto* r = static_cast<ReadyFontEntry*>(entry);
    auto mode = cacheArgumentMode(argument);
    // An entry in use is refused in either mode. In normal mode one with 3 glyphs is also kept
    // while one with 2 goes; insisting mode ignores the glyph count.
    if (r->uses || (mode == kReadyFontNormal && r->glyphs > 2))
        return 1;
    // With a count of 1 the field is the scaler instance itself, not an array made by
    // pointerArray, so it is cleared without being freed.
    if (r->instanceCount > 1 && r->instances)
        memFree(r->instances);
    r->instances = nullptr;
    glyphsToPurge += r->glyphs;
    // These are the links other entries still hold to this one; they must be cleared before its
    // memory is used again.
    parentLinksToDrop += r->parents;
    for (std::uint32_t i = 0; i < r->descendantCount; ++i) {
        ReadyFontEntry* d = *descendantSlot(r, i);
        if (!d)
            continue;
        // A descendant released earlier in this purge already added its parents to the counter,
        // and this link is one of them. Example: a descendant with one parent goes first and makes
        // the counter 1; its parent then goes and brings it back to 0, so no walk is needed.
        if (readyFontReleased(d)) {
            if (parentLinksToDrop == 0)
                CantHappenForExport(kFatalCacheNotSetUp);
            --parentLinksToDrop;
        } else if (d->parents) {
            --d->parents;
        }
    }
    if (r->descendantCount > 1 && r->descendants)
        memFree(r->descendants);
    r->descendants = nullptr;
    r->descendantCount = 0;
    // While glyphs remain, the fid and its hold on the font record stay, and the flag below alone
    // marks the entry as released. Clearing the fid keeps the record from being released twice.
    if (r->key.fid && r->glyphs == 0) {
        if (FontHashRecord* f = fontHashFind(r->key.fid))
            fontHashRelease(f);
        r->key.fid = 0;
    }
    r->flags |= kReadyFontReleased;
    return 0;
}

// Clears links from entries still in the table to released descendants, and stops asking for
// further entries when the counter reaches 0.
int dropParentLinks(CacheBucket*, bool, CacheLink* previous, void*)
{
    auto* r = reinterpret_cast<ReadyFontEntry*>(previous->next);
    for (std::uint32_t i = 0; i < r->descendantCount && parentLinksToDrop; ++i) {
        ReadyFontEntry** slot = descendantSlot(r, i);
        if (*slot && readyFontReleased(*slot)) {
            *slot = nullptr;
            --parentLinksToDrop;
        }
    }
    return parentLinksToDrop ? kCacheVisitNext : 1;
}

void afterPurgeProc(void*)
{
    if (glyphsToPurge)
        glyphCachePurgeReleased(&glyphsToPurge);
    if (parentLinksToDrop)
        cacheForEach(&control, dropParentLinks, nullptr);
    // Links from entries removed in this same purge are gone with them.
    parentLinksToDrop = 0;
    glyphsToPurge = 0;
}

// Tries a normal purge first, so that well-filled ready fonts survive if room can be had
// otherwise, and insists only when that fails. The entry is returned zeroed, with no uses and fid
// 0.
ReadyFontEntry* entryTake()
{
    auto* r = static_cast<ReadyFontEntry*>(cacheNewEntry(&control, cacheModeArgument(kReadyFontNormal), false));
    if (!r)
        r = static_cast<ReadyFontEntry*>(cacheNewEntry(&control, cacheModeArgument(kReadyFontInsisting), true));
    if (!r)
        raiseLimitCheck();
    std::memset(r, 0, sizeof *r);
    return r;
}

// Gives an array of null slots. On failure the entry, not yet linked, is given back before
// limitcheck is raised, or it would be lost.
void* pointerArray(std::uint32_t n, ReadyFontEntry* r)
{
    void* a = memCalloc(n, sizeof(void*));
    if (!a) {
        cacheDiscardEntry(&control, r, cacheModeArgument(kReadyFontInsisting));
        raiseLimitCheck();
    }
    return a;
}

} // namespace

CacheControl* readyFontCache() { return &control; }

void readyFontStart(int stage)
{
    if (stage != 0)
        return;
    control = CacheControl{};
    glyphsToPurge = parentLinksToDrop = 0;
}

ReadyFontEntry* readyFontFindKey(MakeFontEntry* e, const ReadyFontKey& key)
{
    if (!cacheIsSetUp(&control))
        raiseLimitCheck();
    CacheBucket* bucket = nullptr;
    if (auto* hit = static_cast<ReadyFontEntry*>(cacheLookup(&control, &key, &bucket)))
        return hit;
    ReadyFontEntry* r = entryTake();
    // No handler means a composite font: it gets descendant slots, left null here, and no
    // instances.
    if (!e->handler) {
        r->keyKind = kReadyFontComposite;
        std::uint32_t n = e->descendants ? objectLength(e->descendants->fdepVector) : 0;
        r->descendantCount = std::uint16_t(n);
        if (n > 1)
            r->descendants = pointerArray(n, r);
    } else {
        PSObject v;
        PSObject orig = e->key.origFont;
        bool cid = objectType(orig) == kTypeDictionary && dictGetNoCheck(orig, fontName(kFnCIDFontType), &v);
        r->keyKind = cid ? kReadyFontByCID : kReadyFontByName;
        // One instance serves a font unless it is a CID font whose FDArray is longer than one: an
        // FDArray of 5 gives 5 slots, one of 1 needs no array.
        std::uint32_t n = 1;
        if (cid && dictGetNoCheck(orig, fontName(kFnFDArray), &v) && objectLength(v) > 1)
            n = objectLength(v);
        r->instanceCount = std::uint16_t(n);
        if (n > 1)
            r->instances = pointerArray(n, r);
    }
    // Set after the arrays are made: if one of them fails, the discarded entry still has fid 0 and
    // no font record is released that was never retained.
    r->key = key;
    r->flags = kReadyFontMade;
    // A new instance tracks the extents of its glyphs until they advance
    // both ways.
    r->trackExtents = true;
    if (FontHashRecord* f = fontHashFind(key.fid))
        fontHashRetain(f);
    // A bucket of instances all in use takes no more: this one is kept
    // outside the table, for its holders, and goes once none uses it.
    if (CacheBucket* room = cacheBucketWithRoom(&control, keyHash(key), cacheModeArgument(kReadyFontNormal)))
        cacheLinkEntry(room, r);
    else
        cacheKeepLoose(&control, r, cacheModeArgument(kReadyFontInsisting));
    return r;
}

// Finds the ready font for the graphics state's CTM and device. The caller gets no use counted for
// itself, so it must call readyFontRetain to keep the entry through a later purge.
ReadyFontEntry* readyFontFind(MakeFontEntry* e, GraphicsState* gs)
{
    ReadyFontKey key{};
    Matrix ctm = gs->ctm;
    // Position does not affect glyph shapes: CTMs [2 0 0 2 100 50] and [2 0 0 2 0 0] share one
    // ready font.
    ctm.tx = ctm.ty = 0;
    matrixConcat(e->key.matrix, ctm, &key.matrix);
    key.fid = e->key.fid;
    auto* device = gs->device ? arenaAt<Device>(gs->device) : nullptr;
    key.deviceWord = device ? device->format : 0;
    ReadyFontEntry* r = readyFontFindKey(e, key);
    // The graphics state holds a use on its current font's instance only. If the old and new
    // instance are the same, uses drops and rises again with no purge between, so the entry
    // survives.
    if (gs->font && arenaAt<MakeFontEntry>(gs->font) == e) {
        if (gs->fontInstance)
            readyFontRelease(arenaAt<ReadyFontEntry>(gs->fontInstance));
        gs->fontInstance = arenaOff(r);
        readyFontRetain(r);
    }
    return r;
}

void readyFontRetain(ReadyFontEntry* r) { ++r->uses; }

void readyFontRelease(ReadyFontEntry* r)
{
    if (r->uses)
        --r->uses;
}

// Clears pointers to an instance that is going away, in both the single and the array form; the
// instance itself is not freed here.
void readyFontForgetInstance(FontInst* instance)
{
    if (!cacheHoldsEntries(&control))
        return;
    cacheForEach(
        &control,
        [](CacheBucket*, bool, CacheLink* previous, void* a) {
            auto* r = reinterpret_cast<ReadyFontEntry*>(previous->next);
            if (r->instanceCount <= 1) {
                if (r->instances == a)
                    r->instances = nullptr;
            } else if (r->instances) {
                auto** slots = static_cast<void**>(r->instances);
                for (std::uint32_t i = 0; i < r->instanceCount; ++i)
                    if (slots[i] == a)
                        slots[i] = nullptr;
            }
            return kCacheVisitNext;
        },
        instance);
}

// Releases what the mode allows; entries in use stay linked in either mode.
void readyFontPurgeAll(std::intptr_t mode)
{
    if (!cacheHoldsEntries(&control))
        return;
    struct Arg {
        std::intptr_t mode;
        std::uint32_t removed;
    } arg{mode, 0};
    cacheForEach(
        &control,
        [](CacheBucket* b, bool recent, CacheLink* previous, void* a) {
            auto* x = static_cast<Arg*>(a);
            auto* r = reinterpret_cast<ReadyFontEntry*>(previous->next);
            if (releaseProc(r, cacheModeArgument(x->mode)) != 0)
                return kCacheVisitNext;
            cacheUnlinkAfter(&control, b, previous, recent);
            cacheFreeRemoved(&control, r);
            ++x->removed;
            return kCacheVisitRemoved;
        },
        &arg);
    if (arg.removed) {
        // Must come after the walk, as it walks the same table, and before the deferred entries
        // are returned, as it reads the released flags of descendants through their parents'
        // slots.
        afterPurgeProc(nullptr);
        cacheReturnDeferred(&control);
    }
}

// Raises the limits so that loadTarget <= purgeAmount <= capacity: 100, 2 and 4 become 100, 4 and
// 4. A loadTarget of 8 or more is refused before anything is purged.
int readyFontCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget)
{
    if (loadTarget >= 8)
        return kCacheBadArguments;
    if (purgeAmount < loadTarget)
        purgeAmount = loadTarget;
    if (capacity < purgeAmount)
        capacity = purgeAmount;
    if (cacheIsSetUp(&control) && cacheHoldsEntries(&control))
        readyFontPurgeAll(kReadyFontNormal);
    CacheControl procedures{};
    procedures.hash = hashProc;
    procedures.compare = compareProc;
    procedures.release = releaseProc;
    procedures.afterPurge = afterPurgeProc;
    return cacheOwnerSize(&control, procedures, sizeof(ReadyFontEntry), capacity, purgeAmount, loadTarget,
                          "Font:ReadyFontCache");
}

void readyFontCacheStatus(std::uint32_t* count, std::uint32_t* size) { cacheStatus(&control, count, size); }

void readyFontCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved)
{
    cacheMemoryUse(&control, sizeof(ReadyFontEntry), inUse, reserved);
}
