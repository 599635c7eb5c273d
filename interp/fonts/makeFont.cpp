// makefont, scalefont and the make-font cache.
#include "interp/fonts/makeFont.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/readyFont.h"

namespace {

// The one cache behind the functions here. Until makeFontCacheSetSize has set it up, lookups raise
// limitcheck and invalidations do nothing.
CacheControl control{};

// Composite hierarchies are a few levels deep; one changed after definefont
// (its FDepVector stays writable) to be deeper, or to hold itself, is
// refused instead of being walked without end.
constexpr std::int32_t kCompositeNestingLimit = 6;
// How many composite makings are open at this moment, across both deriveComposite and
// makeFontEntryForFont.
std::int32_t compositeNesting = 0;

// Counts one level for as long as it is in scope. A level past the limit raises before it is
// counted, so a refused one leaves nothing to give back.
struct CompositeNesting {
    CompositeNesting()
    {
        if (compositeNesting >= kCompositeNestingLimit)
            raiseInvalidFont();
        ++compositeNesting;
    }
    ~CompositeNesting() { --compositeNesting; }
    // A copy would take the level off twice.
    CompositeNesting(const CompositeNesting&) = delete;
    CompositeNesting& operator=(const CompositeNesting&) = delete;
};

// The entries being made, innermost last: taken from the cache and not yet
// linked or given back.  What their making counted (the encoding's use, the
// font record, the descendants' parent references) is given back by the
// error that ends a making, or by makeFontCacheAbandon when a fatal
// condition stopped the context in the middle of one.  A making nests only
// through composite descendants, at most kCompositeNestingLimit deep.
constexpr int kMakingsMax = kCompositeNestingLimit + 2;
MakeFontEntry* makings[kMakingsMax] = {};
int makingCount = 0;
// Called just before a made entry is linked; tests only (a fatal condition
// in the middle of a making).
void (*beforeLinkHook)() = nullptr;

void makingBegins(MakeFontEntry* e)
{
    if (makingCount < kMakingsMax)
        makings[makingCount++] = e;
}

void makingEnds(MakeFontEntry* e)
{
    // The entry is looked for from the innermost end and the gap is closed, so the rest keep their
    // order. With three listed and i = 1, one pointer moves down and slot 2 is cleared. An entry
    // that is not listed changes nothing.
    for (int i = makingCount; i-- > 0;)
        if (makings[i] == e) {
            std::memmove(&makings[i], &makings[i + 1], sizeof makings[0] * std::size_t(makingCount - i - 1));
            makings[--makingCount] = nullptr;
            return;
        }
}

void makingDiscard(MakeFontEntry* e);

const PSObject& fn(int index) { return fontName(index); }


// origFont stays out of the hash but is compared in compareProc, so keys that differ only there
// share a bucket and not an entry.
std::uint32_t keyHash(const MakeFontKey& k) { return fontMatrixKeyHash(k.fid, k.matrix, k.vmId); }

std::uint32_t hashProc(const void* key) { return keyHash(*static_cast<const MakeFontKey*>(key)); }

bool compareProc(const void* entry, const void* key)
{
    const auto* e = static_cast<const MakeFontEntry*>(entry);
    const auto* k = static_cast<const MakeFontKey*>(key);
    return e->key.fid == k->fid && fontMatrixEqual(e->key.matrix, k->matrix) && e->key.vmId == k->vmId &&
           e->key.origFont.value == k->origFont.value;
}

std::uint32_t descendantCount(const DescendantRecord* d) { return objectLength(d->fdepVector); }

// With at most one descendant the entries field is itself the slot; from two on it points to an
// allocated array. descendantsAllocate, dropDescendants and the memory count all depend on the
// same split.
MakeFontEntry** descendantSlot(DescendantRecord* d, std::uint32_t i)
{
    if (descendantCount(d) <= 1)
        return reinterpret_cast<MakeFontEntry**>(&d->entries);
    return static_cast<MakeFontEntry**>(d->entries) + i;
}

void dropDescendants(MakeFontEntry* e)
{
    DescendantRecord* d = e->descendants;
    if (!d)
        return;
    for (std::uint32_t i = 0; i < descendantCount(d); ++i) {
        MakeFontEntry* child = *descendantSlot(d, i);
        // Children are not freed here, they only lose this parent's reference. One whose fid is 0
        // has been released already, and its count is left alone.
        if (child && child->key.fid && child->parentRefs)
            --child->parentRefs;
    }
    // With a single descendant entries holds a child, not a block, and must not be freed.
    if (descendantCount(d) > 1 && d->entries)
        memFree(d->entries);
    memFree(d);
    e->descendants = nullptr;
}

// Answers 0 when the entry may be reused and 1 when it has to stay. A purge leaves an entry with a
// reference of any kind untouched. An insisting purge also takes entries held only by selections,
// and base entries held by composite parents. The other modes strip the entry whatever holds it.
int releaseEntry(MakeFontEntry* e, std::intptr_t mode)
{
    if (mode == kMakeFontPurge && (e->gstateRefs || e->selectRefs || e->parentRefs))
        return 1;
    if (mode == kMakeFontInsisting && (e->gstateRefs || (e->descendants && e->parentRefs)))
        return 1;
    if (e->encoding) {
        if (e->encoding->uses)
            --e->encoding->uses;
        // Release can run twice on one entry, once when it is stripped and again at its last
        // graphics state reference. Clearing each field keeps its count from being given back
        // twice.
        e->encoding = nullptr;
    }
    dropDescendants(e);
    e->derived = NullObject;
    e->key.origFont = NullObject;
    // A stripped entry keeps its fid and its count on the font record; makeFontEntryUnref comes
    // back here for them.
    if (e->gstateRefs)
        return 1; // stripped, kept until the last graphics state lets go
    if (e->key.fid) {
        if (FontHashRecord* r = fontHashFind(e->key.fid))
            fontHashRelease(r);
        // A zero fid marks the entry as dead. invalidateVisit unlinks such entries and
        // clearDeadDescendants clears the parents' slots that point to them.
        e->key.fid = 0;
    }
    return 0;
}

int releaseProc(void* entry, void* argument)
{
    return releaseEntry(static_cast<MakeFontEntry*>(entry), cacheArgumentMode(argument));
}

int clearDeadDescendants(CacheBucket*, bool, CacheLink* previous, void*)
{
    // A visit gets the link before the entry, which is what unlinking needs, so the entry itself
    // is previous->next.
    auto* e = reinterpret_cast<MakeFontEntry*>(previous->next);
    if (DescendantRecord* d = e->descendants)
        for (std::uint32_t i = 0; i < descendantCount(d); ++i) {
            MakeFontEntry** slot = descendantSlot(d, i);
            if (*slot && (*slot)->key.fid == 0)
                *slot = nullptr;
        }
    return kCacheVisitNext;
}

void afterPurgeProc(void* argument)
{
    // An ordinary purge leaves entries with parent references alone, so no parent's slot can point
    // to one it took.
    if (cacheArgumentMode(argument) == kMakeFontPurge)
        return;
    cacheForEach(&control, clearDeadDescendants, nullptr);
}

// The mode says which field counts: notice for a restore, encoding for an encoding that goes away.
struct Invalidate {
    std::intptr_t mode;
    const RestoreNotice* notice;
    EncodingEntry* encoding;
};

int invalidateVisit(CacheBucket* bucket, bool recent, CacheLink* previous, void* argument)
{
    auto* a = static_cast<Invalidate*>(argument);
    auto* e = reinterpret_cast<MakeFontEntry*>(previous->next);
    auto remove = [&] {
        cacheUnlinkAfter(&control, bucket, previous, recent);
        cacheFreeRemoved(&control, e);
        return kCacheVisitRemoved;
    };
    // Dead entries met on the way are unlinked whatever the mode.
    if (e->key.fid == 0)
        return remove();
    bool match = false;
    if (a->mode == kMakeFontRestore) {
        // An entry made without a derived font is judged by the font it was made from. With
        // neither dictionary it does not match.
        PSObject* d = objectType(e->derived) == kTypeDictionary    ? &e->derived
                      : objectType(e->key.origFont) == kTypeDictionary ? &e->key.origFont
                                                                       : nullptr;
        match = d && compositeVisit(d, a->notice);
    } else if (a->mode == kMakeFontEncodingGone) {
        match = e->encoding == a->encoding;
    }
    if (!match)
        return kCacheVisitNext;
    // An entry a graphics state still uses has been stripped by now but stays linked until that
    // state lets go of it.
    if (releaseEntry(e, a->mode) != 0)
        return kCacheVisitNext;
    return remove();
}

void invalidateAll(Invalidate* a)
{
    if (!cacheIsSetUp(&control))
        return;
    cacheForEach(&control, invalidateVisit, a);
    // Clearing the parents' slots still reads the fid of entries just removed, so it has to come
    // before cacheReturnDeferred.
    afterPurgeProc(cacheModeArgument(a->mode));
    cacheReturnDeferred(&control);
}

// Tells global from local VM in the key, so that a derived dictionary is shared only between fonts
// of the same space.
std::uint32_t vmIdentity(const PSObject& font)
{
    VMSpace* space = objectGlobal(font) ? vm.globalSpace : vm.localSpace;
    return std::uint32_t(reinterpret_cast<std::uintptr_t>(space));
}

bool isComposite(const PSObject& font)
{
    PSObject type;
    return dictGetNoCheck(font, fn(kFnFontType), &type) && objectType(type) == kTypeInteger && objectInt(type) == 0;
}

void readMatrixKey(const PSObject& font, int key, Matrix* m)
{
    PSObject a;
    dictGet(font, fn(key), &a);
    readMatrixArray(a, m);
}

// Builds the key that lookup and linking share. A base font is keyed by its defined font and the
// whole scaling since then, a composite font by itself and the FontMatrix the result will have.
void keyBuild(const PSObject& font, const Matrix& m, bool composite, MakeFontKey* key)
{
    PSObject fid;
    dictGet(font, fn(kFnFID), &fid);
    if (objectType(fid) != kTypeFontId)
        raiseInvalidFont();
    std::memset(key, 0, sizeof *key);
    key->fid = fid.value;
    key->vmId = vmIdentity(font);
    if (composite) {
        Matrix fm;
        readMatrixKey(font, kFnFontMatrix, &fm);
        matrixConcat(fm, m, &key->matrix);
        key->origFont = font;
        return;
    }
    // Scalings add up in the key: a font scaled by 10 and then by 2 gets a key matrix of 20, and
    // shares the entry of the defined font scaled by 20 at once.
    PSObject scale;
    if (dictGetNoCheck(font, fn(kFnScaleMatrix), &scale)) {
        Matrix s;
        readMatrixArray(scale, &s);
        matrixConcat(s, m, &key->matrix);
    } else {
        key->matrix = m;
    }
    PSObject orig;
    key->origFont = dictGetNoCheck(font, fn(kFnOrigFont), &orig) ? orig : font;
}

void fontCheck(const PSObject& font)
{
    if (!isFontDictionary(font))
        raiseInvalidFont();
}

PSObject matrixArray(const Matrix& m)
{
    PSObject a;
    vmAllocArray(6, &a);
    for (std::uint32_t i = 0; i < 6; ++i)
        arrayPutChecked(a.attr | kAttrAccessWrite, a.value, i, makeReal(0));
    storeMatrixArray(m, a);
    return a;
}

// An entry taken and cleared, filled by fill under an error frame that
// gives it back on any error.
template <typename Fill>
MakeFontEntry* entryTake(Fill&& fill)
{
    // The first try takes only room that no one holds. If there is none, the insisting one may
    // take entries that are merely selected, or base entries held by composite parents; after that
    // it is limitcheck.
    auto* e = static_cast<MakeFontEntry*>(cacheNewEntry(&control, cacheModeArgument(kMakeFontPurge), false));
    if (!e)
        e = static_cast<MakeFontEntry*>(cacheNewEntry(&control, cacheModeArgument(kMakeFontInsisting), true));
    if (!e)
        raiseLimitCheck();
    // The entry may have been used before. Cleared, it shows null for everything not yet counted,
    // so discarding it half filled gives back only what was taken.
    std::memset(e, 0, sizeof *e);
    e->derived = NullObject;
    makingBegins(e);
    ErrorFrame frame;
    if (frame.protect([&] { fill(e); })) {
        makingDiscard(e);
        frame.reraise();
    }
    // The entry is still listed in makings here; the caller has to pass it to entryLink, which
    // ends the making.
    return e;
}

void makingDiscard(MakeFontEntry* e)
{
    makingEnds(e);
    cacheDiscardEntry(&control, e, cacheModeArgument(kMakeFontFailed));
}

// Links a made entry under its key.  A bucket that holds nothing but
// entries in use (held by graphics states, selections or composite
// parents) takes no more: the entry is then kept outside the table, held
// as a linked one is, and the next request of its key makes another.
void entryLink(MakeFontEntry* e, const MakeFontKey& key)
{
    CacheBucket* bucket = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            if (beforeLinkHook)
                beforeLinkHook();
            // The bucket is worked out again from the key, because making the entry may have
            // purged others or linked descendants since the lookup.
            bucket = cacheBucketWithRoom(&control, keyHash(key), cacheModeArgument(kMakeFontPurge));
            if (!bucket)
                cacheKeepLoose(&control, e, cacheModeArgument(kMakeFontPurge));
        })) {
        makingDiscard(e);
        frame.reraise();
    }
    // Linking comes after the frame, once no error can end the making, and only then does the
    // entry leave makings.
    if (bucket)
        cacheLinkEntry(bucket, e);
    makingEnds(e);
}

FontHashRecord* recordOrInvalid(std::uint32_t fid)
{
    FontHashRecord* r = fontHashFind(fid);
    if (!r)
        raiseInvalidFont();
    return r;
}

void entryFillBase(MakeFontEntry* e, const PSObject& font, const MakeFontKey& key)
{
    e->key = key;
    FontHashRecord* record = recordOrInvalid(key.fid);
    // Each count is taken right beside the field that records it, here the key's fid and below the
    // encoding, so an error at any later line gives back exactly these.
    fontHashRetain(record);
    std::int32_t fontType;
    PSObject v;
    // A CID font is typed by its CIDFontType and needs no Encoding, so its entry's encoding stays
    // null. Any other font must have an Encoding array.
    if (dictGetNoCheck(font, fn(kFnCIDFontType), &v)) {
        fontType = cidFontTypeToFontType(objectInt(v));
    } else {
        PSObject encoding;
        dictGetTypedOrUndefined(font, fn(kFnEncoding), kTypeArray, &encoding);
        e->encoding = encodingCacheLookup(encoding, true);
        ++e->encoding->uses;
        dictGet(font, fn(kFnFontType), &v);
        fontType = objectInt(v);
    }
    e->handler = fontTypeFind(fontType);
    if (!e->handler)
        raiseInvalidFont();
    e->wmode = std::uint8_t(dictGetIntWithDefault(font, fn(kFnWMode), 0, 1, 0));
    e->flags = (record->flags & kFontNoDeviceGlyphStore) ? 0x80 : 0;
}

// The derived dictionary of a base font: FontMatrix = the defined matrix x
// the key matrix, ScaleMatrix = the key matrix, OrigFont = the defined font.
PSObject deriveBase(const PSObject& font, const MakeFontKey& key)
{
    FontHashRecord* record = recordOrInvalid(key.fid);
    PSObject copy;
    fontVMRun(font, [&] {
        PSObject scale;
        // Room for two more keys, ScaleMatrix and OrigFont, is needed only the first time; a font
        // derived before has both.
        dictDuplicate(font, dictGetNoCheck(font, fn(kFnScaleMatrix), &scale) ? 0 : 2, &copy);
        Matrix fm;
        // It starts from the matrix of the font record, not from the dictionary's own FontMatrix,
        // which may be scaled already. A defined 0.001 under a key of 20 gives 0.02, however many
        // steps led to the 20.
        matrixConcat(record->fontMatrix, key.matrix, &fm);
        PSObject fmArray = matrixArray(fm), scaleArray = matrixArray(key.matrix);
        fontMarkSet(copy);
        // The copy carries the font's FID too, so it takes its own count on the record, apart from
        // the entry's.
        fontHashRetain(record);
        dictPutGrowing(copy, fn(kFnFontMatrix), fmArray);
        dictPutGrowing(copy, fn(kFnScaleMatrix), scaleArray);
        dictPutGrowing(copy, fn(kFnOrigFont), key.origFont);
    });
    return copy;
}

// Keeps at hand what decoding a string needs for this FMapType. For types not listed the mapping
// stays null and both bytes 0.
void mappingFill(DescendantRecord* d, const PSObject& font, std::uint8_t fmapType)
{
    PSObject v;
    switch (fmapType) {
    case 3:
    case 7:
        dictGet(font, fn(kFnEscChar), &v);
        d->firstByte = d->secondByte = std::uint8_t(objectInt(v));
        break;
    case 6:
        dictGet(font, fn(kFnSubsVector), &d->mapping);
        break;
    case 8:
        dictGet(font, fn(kFnShiftOut), &v);
        d->firstByte = std::uint8_t(objectInt(v));
        dictGet(font, fn(kFnShiftIn), &v);
        d->secondByte = std::uint8_t(objectInt(v));
        break;
    case 9: {
        PSObject cmap;
        dictGet(font, fn(kFnCMap), &cmap);
        dictGet(cmap, fn(kFnCodeMap), &d->mapping);
        break;
    }
    default:
        break;
    }
}

DescendantRecord* descendantsAllocate(const PSObject& fdep)
{
    // Zeroed memory matters: slots of base descendants are never filled, and the code that walks
    // them takes null for nothing there.
    auto* d = static_cast<DescendantRecord*>(memCalloc(1, sizeof(DescendantRecord)));
    if (!d)
        raiseLimitCheck();
    d->fdepVector = fdep;
    d->mapping = NullObject;
    std::uint32_t n = objectLength(fdep);
    if (n > 1) {
        d->entries = memCalloc(n, sizeof(MakeFontEntry*));
        if (!d->entries) {
            // No entry owns the record yet, so it has to be freed here before the error.
            memFree(d);
            raiseLimitCheck();
        }
    }
    return d;
}

void compositeFill(MakeFontEntry* e, const PSObject& font, const MakeFontKey& key, DescendantRecord* d)
{
    e->key = key;
    // The entry owns the record from this line on, so an error further down frees it with the
    // entry.
    e->descendants = d;
    fontHashRetain(recordOrInvalid(key.fid));
    PSObject encoding, v;
    dictGet(font, fn(kFnEncoding), &encoding);
    e->encoding = encodingCacheLookup(encoding, false);
    ++e->encoding->uses;
    dictGet(font, fn(kFnFMapType), &v);
    e->fmapType = std::uint8_t(objectInt(v));
    mappingFill(d, font, e->fmapType);
    e->wmode = std::uint8_t(dictGetIntWithDefault(font, fn(kFnWMode), 0, 1, 0));
}

MakeFontEntry* deriveComposite(const PSObject& font, const Matrix& m, PSObject* out, const MakeFontKey& key);

// The entry of a composite descendant under m, made when missing.
MakeFontEntry* descendantEntry(const PSObject& child, const Matrix& m, PSObject* derived)
{
    MakeFontKey key;
    // The key matrix is the child's FontMatrix times m, so each composite level takes in the
    // scaling itself.
    keyBuild(child, m, true, &key);
    CacheBucket* bucket = nullptr;
    auto* e = static_cast<MakeFontEntry*>(cacheLookup(&control, &key, &bucket));
    if (e && objectType(e->derived) == kTypeDictionary) {
        *derived = e->derived;
        return e;
    }
    if (e)
        return e; // stripped: its derived font is made again by the next lookup of it
    e = deriveComposite(child, m, derived, key);
    entryLink(e, key);
    return e;
}

MakeFontEntry* deriveComposite(const PSObject& font, const Matrix& m, PSObject* out, const MakeFontKey& key)
{
    CompositeNesting nesting;
    return entryTake([&](MakeFontEntry* e) {
        FontHashRecord* record = recordOrInvalid(key.fid);
        PSObject copy, fdep, newFdep;
        dictGet(font, fn(kFnFDepVector), &fdep);
        fontVMRun(font, [&] {
            dictDuplicate(font, 2, &copy);
            fontMarkSet(copy);
            fontHashRetain(record);
            // An empty vector is taken over as it is instead of allocating an array of no
            // elements.
            if (objectLength(fdep))
                vmAllocArray(objectLength(fdep), &newFdep);
            else
                newFdep = fdep;
            PSObject fmArray = matrixArray(key.matrix);
            dictPutGrowing(copy, fn(kFnFDepVector), newFdep);
            dictPutGrowing(copy, fn(kFnFontMatrix), fmArray);
            dictPutGrowing(copy, fn(kFnOrigFont), font);
        });
        DescendantRecord* d = descendantsAllocate(newFdep);
        // Attached before the loop, so that an error at a later descendant also gives back the
        // parent references already counted.
        e->descendants = d;
        for (std::uint32_t i = 0; i < objectLength(fdep); ++i) {
            PSObject child;
            arrayGetNoAccessCheck(fdep, i, &child);
            // Only composite children are made again under m. Base children go into the new vector
            // unchanged and their slots stay null.
            if (isComposite(child)) {
                PSObject derived = child;
                MakeFontEntry* ce = descendantEntry(child, m, &derived);
                *descendantSlot(d, i) = ce;
                ++ce->parentRefs;
                child = derived;
            }
            arrayPutChecked(newFdep.attr | kAttrAccessWrite, newFdep.value, i, child);
        }
        e->descendants = nullptr;
        compositeFill(e, font, key, d);
        e->derived = copy;
        *out = copy;
    });
}

} // namespace

CacheControl* makeFontCache() { return &control; }

void makeFontStart(int stage)
{
    if (stage != 0)
        return;
    control = CacheControl{};
    // The encoding cache, restore and the graphics state all reach this cache through these hooks.
    // Without them entries would keep encodings and dictionaries that are gone, and copied states
    // would go uncounted.
    encodingReleasedHookSet(makeFontEncodingReleased);
    restoreNotifyRegister(makeFontRestoreHook, 15);
    gsFontRefHookSet(gsFontRefUpdate);
}

MakeFontEntry* makeFontCacheLookup(const PSObject& font, const Matrix& m, PSObject* out)
{
    fontCheck(font);
    bool composite = isComposite(font);
    MakeFontKey key;
    keyBuild(font, m, composite, &key);
    if (!cacheIsSetUp(&control))
        raiseLimitCheck();
    CacheBucket* bucket = nullptr;
    if (auto* e = static_cast<MakeFontEntry*>(cacheLookup(&control, &key, &bucket))) {
        // Found, but made by makeFontEntryFind without a dictionary, or stripped by a restore: the
        // derived font is made now and kept for later hits.
        if (objectType(e->derived) != kTypeDictionary)
            e->derived = deriveBase(font, e->key);
        *out = e->derived;
        return e;
    }
    MakeFontEntry* e;
    if (composite) {
        e = deriveComposite(font, m, out, key);
    } else {
        // The dictionary is made before an entry is taken, so a failure in VM finds no entry to
        // give back.
        PSObject derived = deriveBase(font, key);
        e = entryTake([&](MakeFontEntry* n) { entryFillBase(n, font, key); });
        e->derived = derived;
        *out = derived;
    }
    entryLink(e, key);
    // No reference is counted for the caller; an entry that must outlast later lookups has to be
    // counted by whoever keeps it.
    return e;
}

MakeFontEntry* makeFontEntryFind(const PSObject& font, const Matrix& m)
{
    fontCheck(font);
    MakeFontKey key;
    // The font is keyed as a base font whatever its type. A new entry gets no derived dictionary;
    // makeFontCacheLookup or makeFontWithFontCurrent adds one when it is needed.
    keyBuild(font, m, false, &key);
    if (!cacheIsSetUp(&control))
        raiseLimitCheck();
    CacheBucket* bucket = nullptr;
    if (auto* e = static_cast<MakeFontEntry*>(cacheLookup(&control, &key, &bucket)))
        return e;
    MakeFontEntry* e = entryTake([&](MakeFontEntry* n) { entryFillBase(n, font, key); });
    entryLink(e, key);
    return e;
}

MakeFontEntry* makeFontEntryForFont(const PSObject& font)
{
    fontCheck(font);
    bool composite = isComposite(font);
    Matrix m;
    matrixIdentity(&m);
    MakeFontKey key;
    if (composite) {
        // The key matrix of a composite font as it is: its FontMatrix.
        keyBuild(font, m, true, &key);
    } else {
        // Under the identity the key is the font's own scaling, so a font that came from scaling
        // by 12 finds the entry that scaling made.
        keyBuild(font, m, false, &key);
    }
    if (!cacheIsSetUp(&control))
        raiseLimitCheck();
    CacheBucket* bucket = nullptr;
    if (auto* e = static_cast<MakeFontEntry*>(cacheLookup(&control, &key, &bucket))) {
        if (objectType(e->derived) != kTypeDictionary)
            e->derived = font;
        return e;
    }
    MakeFontEntry* e = entryTake([&](MakeFontEntry* n) {
        if (!composite) {
            entryFillBase(n, font, key);
            // The font stands for its own derived font, no copy is made.
            n->derived = font;
            return;
        }
        CompositeNesting nesting;
        PSObject fdep;
        dictGet(font, fn(kFnFDepVector), &fdep);
        DescendantRecord* d = descendantsAllocate(fdep);
        compositeFill(n, font, key, d);
        for (std::uint32_t i = 0; i < objectLength(fdep); ++i) {
            PSObject child;
            arrayGetNoAccessCheck(fdep, i, &child);
            if (isComposite(child)) {
                // The descendant's entry is complete and linked before this one is. A vector that
                // holds its own font ends at the nesting limit.
                MakeFontEntry* ce = makeFontEntryForFont(child);
                *descendantSlot(d, i) = ce;
                ++ce->parentRefs;
            }
        }
        n->derived = font;
    });
    entryLink(e, key);
    return e;
}

void makeFontCompositeDescendants(const PSObject& font)
{
    Matrix m, identity;
    readMatrixKey(font, kFnFontMatrix, &m);
    matrixIdentity(&identity);
    PSObject fdep;
    dictGet(font, fn(kFnFDepVector), &fdep);
    // An identity matrix would change nothing in the descendants, so the vector is kept.
    if (fontMatrixEqual(m, identity))
        return;
    bool any = false;
    for (std::uint32_t i = 0; i < objectLength(fdep) && !any; ++i) {
        PSObject child;
        arrayGetNoAccessCheck(fdep, i, &child);
        any = isComposite(child);
    }
    // Without a composite descendant there is nothing to scale and the font keeps its own vector.
    if (!any)
        return;
    PSObject replaced;
    fontVMRun(font, [&] {
        vmAllocArray(objectLength(fdep), &replaced);
        for (std::uint32_t i = 0; i < objectLength(fdep); ++i) {
            PSObject child;
            arrayGetNoAccessCheck(fdep, i, &child);
            if (isComposite(child))
                makeFontCacheLookup(child, m, &child);
            arrayPutChecked(replaced.attr | kAttrAccessWrite, replaced.value, i, child);
        }
    });
    // The new vector takes over the access of the one it replaces, so a restricted FDepVector does
    // not become more open.
    replaced.attr = (replaced.attr & ~kAttrAccessMask) | (fdep.attr & kAttrAccessMask);
    dictPutGrowing(font, fn(kFnFDepVector), replaced);
}

void makeFontEntryUnref(MakeFontEntry* e)
{
    // A count of zero is left alone, so an extra call cannot wrap it around.
    if (!e || e->gstateRefs == 0)
        return;
    // The last state has let go of an entry without a derived font: its remaining counts are given
    // back and its fid becomes 0. It stays in the table until a later invalidation unlinks it.
    if (--e->gstateRefs == 0 && objectType(e->derived) != kTypeDictionary)
        releaseEntry(e, kMakeFontRestore);
}

namespace {

// The graphics state's current entry becomes entry (its gstate reference
// moved), its ready font dropped.
void currentEntrySwap(GraphicsState* gs, MakeFontEntry* entry)
{
    MakeFontEntry* old = gs->font ? arenaAt<MakeFontEntry>(gs->font) : nullptr;
    // Counted before the old one is let go, so that swapping an entry for itself never passes
    // through zero.
    if (entry)
        ++entry->gstateRefs;
    gs->font = entry ? arenaOff(entry) : 0;
    makeFontEntryUnref(old);
    if (gs->fontInstance)
        readyFontRelease(arenaAt<ReadyFontEntry>(gs->fontInstance));
    gs->fontInstance = 0;
}

} // namespace

int makeFontWithFontCurrent(MakeFontEntry* entry, int (*procedure)(void* argument, GraphicsState* gs),
                            void* argument)
{
    GraphicsState* g = gstate;
    MakeFontEntry* held = g->font ? arenaAt<MakeFontEntry>(g->font) : nullptr;
    // The entry is current already, so the procedure runs with no swap and its errors pass
    // straight through.
    if (entry == held)
        return procedure(argument, g);
    PSObject root = g->rootFont, current = g->currentFont;
    if (held)
        ++held->gstateRefs;
    int answer = 0;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        if (objectType(entry->derived) != kTypeDictionary) {
            // An entry made without a derived font (or one a restore took):
            // the font a makefont of the pair would give, kept with the entry.
            if (entry->descendants || objectType(entry->key.origFont) != kTypeDictionary)
                raiseInvalidFont();
            entry->derived = deriveBase(entry->key.origFont, entry->key);
        }
        currentEntrySwap(g, entry);
        g->currentFont = entry->derived;
        answer = procedure(argument, g);
    });
    // The procedure may have left another state current; the one it ran in
    // gets its fonts back.
    g->rootFont = root;
    g->currentFont = current;
    // An error before the swap leaves the old entry in place, and there is then nothing to swap
    // back.
    if ((g->font ? arenaAt<MakeFontEntry>(g->font) : nullptr) != held)
        currentEntrySwap(g, held);
    if (held) {
        ErrorFrame ready;
        // The swap dropped the state's ready font, so it is looked up again. A failure here is
        // raised only if the procedure had none: the first error wins.
        bool readyFailed = ready.protect([&] { readyFontFind(held, g); });
        makeFontEntryUnref(held);
        if (readyFailed && !failed)
            ready.reraise();
    }
    if (failed)
        frame.reraise();
    return answer;
}

void gsFontRefUpdate(GraphicsState* gs, int mode)
{
    auto* entry = gs->font ? arenaAt<MakeFontEntry>(gs->font) : nullptr;
    auto* ready = gs->fontInstance ? arenaAt<ReadyFontEntry>(gs->fontInstance) : nullptr;
    // Mode 0 counts the fonts a state shares, mode 1 gives back both and clears them, and mode 2
    // drops only the ready font.
    switch (mode) {
    case 0:
        if (entry)
            ++entry->gstateRefs;
        if (ready)
            readyFontRetain(ready);
        break;
    case 1:
        makeFontEntryUnref(entry);
        gs->font = 0;
        if (ready)
            readyFontRelease(ready);
        gs->fontInstance = 0;
        break;
    case 2:
        if (ready)
            readyFontRelease(ready);
        gs->fontInstance = 0;
        break;
    default:
        break;
    }
}

void makeFontEncodingReleased(EncodingEntry* encoding)
{
    Invalidate a{kMakeFontEncodingGone, nullptr, encoding};
    invalidateAll(&a);
}

void makeFontCacheAbandon()
{
    // The innermost making goes first. makingDiscard takes it off the list, which is what ends the
    // loop.
    while (makingCount > 0)
        makingDiscard(makings[makingCount - 1]);
    // A context stopped midway may not have run the CompositeNesting destructors, so the depth is
    // set back by hand.
    compositeNesting = 0;
}

void makeFontBeforeLinkHookSet(void (*hook)()) { beforeLinkHook = hook; }

void makeFontRestoreHook(int phase, const RestoreNotice* notice)
{
    if (phase > kPhaseGroupEnds)
        return;
    Invalidate a{kMakeFontRestore, notice, nullptr};
    invalidateAll(&a);
    // The entries go first, giving back their encoding uses, before the encoding cache handles the
    // same restore.
    encodingRestoreHook(notice);
}

int makeFontCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget)
{
    // The capacity is raised to hold both other amounts: 50 with a purge amount of 10 and a load
    // target of 80 becomes 80.
    if (capacity < purgeAmount)
        capacity = purgeAmount;
    if (capacity < loadTarget)
        capacity = loadTarget;
    CacheControl procedures{};
    procedures.hash = hashProc;
    procedures.compare = compareProc;
    procedures.release = releaseProc;
    procedures.afterPurge = afterPurgeProc;
    return cacheOwnerSize(&control, procedures, sizeof(MakeFontEntry), capacity, purgeAmount, loadTarget,
                          "Font:MakeFontCache");
}

void makeFontCacheStatus(std::uint32_t* count, std::uint32_t* size) { cacheStatus(&control, count, size); }

void makeFontCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved)
{
    cacheMemoryUse(&control, sizeof(MakeFontEntry), inUse, reserved);
    if (!cacheIsSetUp(&control) || !cacheHoldsEntries(&control))
        return;
    // Descendant records lie outside the cache's own blocks, so they are added up separately.
    std::uint32_t extra = 0;
    cacheForEach(
        &control,
        [](CacheBucket*, bool, CacheLink* previous, void* a) {
            auto* e = reinterpret_cast<MakeFontEntry*>(previous->next);
            if (DescendantRecord* d = e->descendants) {
                std::uint32_t n = descendantCount(d);
                *static_cast<std::uint32_t*>(a) += sizeof(DescendantRecord) + (n > 1 ? n * 4 : 0);
            }
            return kCacheVisitNext;
        },
        &extra);
    *inUse += extra;
    std::uint32_t base = kCacheControlBytes + control.bucketCount * kCacheBucketBytes;
    // *inUse holds extra by now, so it comes off again to leave only the entries.
    std::uint32_t usedEntries = (*inUse - extra - base) / sizeof(MakeFontEntry);
    std::uint32_t reservedEntries = (*reserved - base) / sizeof(MakeFontEntry);
    if (usedEntries)
        *reserved += std::uint32_t(std::uint64_t(extra) * reservedEntries / usedEntries);
}

void makefontOp()
{
    Matrix m;
    popMatrixOperand(&m);
    PSObject font, out;
    opStackPopDict(&font);
    makeFontCacheLookup(font, m, &out);
    opStackPush(out);
}

void scalefontOp()
{
    float s = 0;
    opStackPopNumber(&s);
    PSObject font, out;
    opStackPopDict(&font);
    // The same as makefont with an even scaling and no shift, so 12 scalefont and [12 0 0 12 0 0]
    // makefont share one entry.
    Matrix m{s, 0, 0, s, 0, 0};
    makeFontCacheLookup(font, m, &out);
    opStackPush(out);
}
