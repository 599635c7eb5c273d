// The encoding cache.
#include "interp/fonts/encodingCache.h"

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/name.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/show.h"

namespace {

// Turns encoding arrays into vectors of 16-bit values, one per code, and caches them so that fonts
// with the same array can share one. encodingCacheSetSize gives the cache its hash, compare and
// release callbacks, and encodingCacheLookup finds an entry or builds it. A vector holds either
// glyph name ids or plain integers, and code that deals with names must tell the two apart.
// Entries go through releaseProc, which respects their use count. encodingRestoreHook removes
// entries on a restore, while encodingNamesInUse and encodingDropNames keep the vectors in step
// with the glyph names.
CacheControl control{};
void (*releasedHook)(EncodingEntry*) = nullptr;
// The vector being filled, and how far: its names are in use too.
const std::uint16_t* building = nullptr;
std::uint32_t built = 0;

std::uint32_t hashProc(const void* key) { return static_cast<const PSObject*>(key)->value; }

// An array is known by its value field and length, not by its contents, so two arrays with equal
// elements get separate entries.
bool compareProc(const void* entry, const void* key)
{
    const auto* e = static_cast<const EncodingEntry*>(entry);
    const auto* a = static_cast<const PSObject*>(key);
    return e->array.value == a->value && objectLength(e->array) == objectLength(*a);
}

void freeVector(EncodingEntry* e)
{
    if (e->vector)
        memFree(e->vector);
    e->vector = nullptr;
}

// Answers 0 when the vector has been freed and 1 when the entry must stay. An entry in use is
// refused at once in normal mode. In other modes the hook gets a chance to end the uses, which is
// why the count is read again after it.
int releaseProc(void* entry, void* argument)
{
    auto* e = static_cast<EncodingEntry*>(entry);
    auto mode = cacheArgumentMode(argument);
    if (e->uses) {
        if (mode == kEncodingNormal)
            return 1;
        if (releasedHook)
            releasedHook(e);
        if (e->uses)
            return 1;
    }
    freeVector(e);
    return 0;
}


int restoreVisit(CacheBucket* bucket, bool recent, CacheLink* previous, void* argument)
{
    // The visitor gets the link before the entry, which cacheUnlinkAfter needs to take the entry
    // out. The cast works only while the link stands first in EncodingEntry.
    auto* e = reinterpret_cast<EncodingEntry*>(previous->next);
    if (!compositeVisit(&e->array, static_cast<const RestoreNotice*>(argument)))
        return kCacheVisitNext;
    // The entry cannot outlive its array, even when fonts use it, so release is insisted on and a
    // refusal is fatal.
    if (releaseProc(e, cacheModeArgument(kEncodingInsisting)) != 0)
        CantHappenForExport(kFatalEncodingRefused);
    cacheFreeRemoved(&control, cacheUnlinkAfter(&control, bucket, previous, recent));
    return kCacheVisitRemoved;
}

// The first element is enough to tell, because encodingCacheLookup refuses arrays that mix
// integers with names. An empty array counts as not composite.
bool isComposite(const EncodingEntry* e)
{
    if (objectLength(e->array) == 0)
        return false;
    PSObject first;
    arrayGetNoAccessCheck(e->array, 0, &first);
    return objectType(first) == kTypeInteger;
}

// With a non-null argument this removes the entries that are not in use. Otherwise it looks for
// name ids that have lost their text.
int dropVisit(CacheBucket* bucket, bool recent, CacheLink* previous, void* argument)
{
    bool all = argument != nullptr;
    auto* e = reinterpret_cast<EncodingEntry*>(previous->next);
    auto remove = [&] {
        cacheFreeRemoved(&control, cacheUnlinkAfter(&control, bucket, previous, recent));
        return kCacheVisitRemoved;
    };
    if (all)
        return releaseProc(e, cacheModeArgument(kEncodingNormal)) == 0 ? remove() : kCacheVisitNext;
    // These values are integers from the array, not name ids, so they must not be looked up as
    // names.
    if (isComposite(e))
        return kCacheVisitNext;
    bool tried = false;
    for (std::uint32_t i = 0; i < objectLength(e->array); ++i) {
        const char* text = nullptr;
        if (glyphNameText(e->vector[i], &text) != kGlyphNameNoText)
            continue;
        // The first lost name is reason to give up the whole entry. If it is in use, that is
        // refused once and not tried again, and the lost ids are replaced in place: with lost
        // names at codes 65 and 66, those two become notdef and the rest of the vector stays.
        if (!tried) {
            tried = true;
            if (releaseProc(e, cacheModeArgument(kEncodingNormal)) == 0)
                return remove();
        }
        e->vector[i] = kGlyphNameNotdef;
    }
    return kCacheVisitNext;
}

} // namespace

CacheControl* encodingCache() { return &control; }
void encodingReleasedHookSet(void (*hook)(EncodingEntry*)) { releasedHook = hook; }

void encodingStart(int stage)
{
    if (stage != 0)
        return;
    control = CacheControl{};
    building = nullptr;
    built = 0;
}

EncodingEntry* encodingCacheLookup(const PSObject& array, bool nameFlag)
{
    CacheBucket* bucket = nullptr;
    if (void* hit = cacheLookup(&control, &array, &bucket))
        return static_cast<EncodingEntry*>(hit);
    std::uint32_t n = objectLength(array);
    // An empty array still gets two bytes, so a null pointer can only mean that memory ran out.
    auto* vector = static_cast<std::uint16_t*>(memAlloc(n ? 2 * n : 2));
    if (!vector)
        raiseLimitCheck();
    // Only encodings no font uses give way: a full cache of encodings in
    // use takes one more from the pool rather than strip the fonts that
    // use them (their graphics states would be left with no font).
    auto* e = static_cast<EncodingEntry*>(cacheNewEntry(&control, cacheModeArgument(kEncodingNormal), false));
    if (!e)
        e = static_cast<EncodingEntry*>(cacheNewEntry(&control, cacheModeArgument(kEncodingNormal), true));
    if (!e) {
        memFree(vector);
        raiseLimitCheck();
    }
    // The fields are set before the filling starts, so the entry can be discarded at any point of
    // it: releaseProc then finds the vector to free and a use count of 0.
    e->vector = vector;
    e->uses = 0;
    e->array = array;
    ErrorFrame frame;
    // The entry is not in the table yet, so encodingNamesInUse can see its names only through
    // these two variables.
    building = vector;
    built = 0;
    if (frame.protect([&] {
            // built moves on only after an element has been stored, so it never covers a part of
            // the vector that is not filled.
            for (std::uint32_t i = 0; i < n; ++i, built = i) {
                PSObject element;
                arrayGetNoAccessCheck(array, i, &element);
                int type = objectType(element);
                // With nameFlag the elements must be names or null, and null becomes notdef;
                // without it they must be integers. Another type anywhere in the array is a
                // typecheck.
                if (type == kTypeNull && nameFlag) {
                    vector[i] = kGlyphNameNotdef;
                } else if (type == kTypeInteger && !nameFlag) {
                    vector[i] = std::uint16_t(element.value);
                } else if (type == kTypeName && nameFlag) {
                    const std::uint8_t* text = nullptr;
                    std::uint32_t length = 0;
                    nameText(element, &text, &length);
                    vector[i] = glyphNameIntern(length, reinterpret_cast<const char*>(text), true);
                } else {
                    raiseTypeCheck();
                }
            }
        })) {
        // Cleared before the discard, which frees the vector this points to.
        building = nullptr;
        cacheDiscardEntry(&control, e, cacheModeArgument(kEncodingInsisting));
        frame.reraise();
    }
    building = nullptr;
    // A bucket of encodings all in use takes no more: this one is kept
    // outside the table, for the fonts that use it, and goes once none does.
    if (CacheBucket* room = cacheBucketWithRoom(&control, control.hash(&array), cacheModeArgument(kEncodingNormal)))
        cacheLinkEntry(room, e);
    else
        cacheKeepLoose(&control, e, cacheModeArgument(kEncodingNormal));
    return e;
}

// Searches from the highest code down, so a glyph at codes 32 and 160 is reported as 160. Answers
// -1 when no code has it.
std::int32_t encodingCodeOfGlyph(std::uint16_t id, const EncodingEntry* entry)
{
    for (std::uint32_t i = objectLength(entry->array); i-- > 0;)
        if (entry->vector[i] == id)
            return std::int32_t(i);
    return -1;
}

std::int32_t encodingCheckedCode(const ShowGlyph& glyph)
{
    std::int32_t code = glyph.code & 0xFF;
    const ShowContext* show = showContextCurrent();
    // Codes shown through a CMap or with a CID-keyed instance are not checked against an encoding
    // vector and keep all eight bits.
    if ((show && (show->state & kShowCMap)) || (glyph.instance && glyph.instance->keyKind == kReadyFontByCID))
        return code;
    const EncodingEntry* e = glyph.font ? glyph.font->encoding : nullptr;
    if (e && e->vector && std::uint32_t(code) < objectLength(e->array) && e->vector[code] == glyph.key)
        return code;
    // The vector did not confirm the glyph at this code, so the top bit is dropped: hex C1 becomes
    // 41.
    return code & 0x7F;
}

void encodingRestoreHook(const RestoreNotice* notice)
{
    if (!cacheHoldsEntries(&control))
        return;
    cacheForEach(&control, restoreVisit, const_cast<RestoreNotice*>(notice));
}

void encodingDropNames(bool all)
{
    if (!cacheHoldsEntries(&control))
        return;
    // The address of control serves only as a non-null mark that all unused entries are meant.
    cacheForEach(&control, dropVisit, all ? &control : nullptr);
}

// Sets bits and clears none; id 19 is bit 3 of byte 2. The count is a number of ids, not of bytes,
// and ids at or above it are skipped. Entries not in use do not hold on to their names, and
// dropVisit deals with them once the names are gone.
void encodingNamesInUse(std::uint8_t* names, std::uint32_t count)
{
    struct Marks {
        std::uint8_t* names;
        std::uint32_t count;
    } marks{names, count};
    cacheForEach(
        &control,
        [](CacheBucket*, bool, CacheLink* previous, void* a) {
            auto* m = static_cast<Marks*>(a);
            auto* e = reinterpret_cast<EncodingEntry*>(previous->next);
            if (e->uses && e->vector && !isComposite(e))
                for (std::uint32_t i = 0; i < objectLength(e->array); ++i)
                    if (e->vector[i] < m->count)
                        m->names[e->vector[i] / 8] |= std::uint8_t(1u << (e->vector[i] % 8));
            return kCacheVisitNext;
        },
        &marks);
    for (std::uint32_t i = 0; building && i < built; ++i)
        if (building[i] < count)
            names[building[i] / 8] |= std::uint8_t(1u << (building[i] % 8));
}

int encodingCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget)
{
    // The capacity is raised to the larger of the other two figures when it is below them: 50 with
    // a purge amount of 100 and a load target of 80 becomes 100.
    if (capacity < purgeAmount)
        capacity = purgeAmount;
    if (capacity < loadTarget)
        capacity = loadTarget;
    CacheControl procedures{};
    procedures.hash = hashProc;
    procedures.compare = compareProc;
    procedures.release = releaseProc;
    return cacheOwnerSize(&control, procedures, sizeof(EncodingEntry), capacity, purgeAmount, loadTarget,
                          "Font:EncodingCache");
}

void encodingCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved)
{
    if (!cacheIsSetUp(&control)) {
        *inUse = *reserved = 0;
        return;
    }
    std::uint32_t base = kCacheControlBytes + control.bucketCount * kCacheBucketBytes;
    std::uint32_t used = base;
    // The vectors are allocated apart from the entries, so their real lengths are added here.
    cacheForEach(
        &control,
        [](CacheBucket*, bool, CacheLink* previous, void* a) {
            auto* e = reinterpret_cast<EncodingEntry*>(previous->next);
            *static_cast<std::uint32_t*>(a) += sizeof(EncodingEntry) + 2 * objectLength(e->array);
            return kCacheVisitNext;
        },
        &used);
    std::uint32_t inUseEntries = 0, reservedEntries = 0;
    cacheMemoryUse(&control, sizeof(EncodingEntry), &inUseEntries, &reservedEntries);
    // Taking off the fixed part and dividing gives the number of entry blocks held. Each is
    // counted as if it had a vector of 256 codes, which is 512 bytes.
    std::uint32_t blocks = (reservedEntries - base) / sizeof(EncodingEntry);
    *inUse = used;
    *reserved = base + blocks * (sizeof(EncodingEntry) + 2 * 256);
}
