// The font hash.
#include "interp/fonts/fontHash.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/objects/arrayOps.h"
#include "interp/fonts/fontErrors.h"

namespace {

// Keeps one use-counted record per font identity in chained buckets that serve two searches, by
// unique key and by fid. Both work on the same chains because a new record's fid is chosen to
// fall, modulo the bucket count, in the bucket its key hashes to. A key is built from the font's
// unique ID, then looked up or entered with a matrix, and the record goes away with its last
// release. A reset must come before the first record, as it starts the numbering.
FontPackageRecord package{};

// For a UniqueID key count is -1, so the loop below does not run and the first value alone
// decides.
bool keysMatch(const FontHashRecord* r, const FontUniqueKey& key, const FontBitmapFlags& flags)
{
    if (r->key.count != key.count || r->key.values[0] != key.values[0] || !(r->bitmapFlags == flags))
        return false;
    // The rest of an XUID, from the last value down to the second.
    for (std::int32_t i = key.count - 1; i >= 1; --i)
        if (r->key.values[i] != key.values[i])
            return false;
    return true;
}

} // namespace

std::uint32_t fontMatrixKeyHash(std::uint32_t fid, const Matrix& m, std::uint32_t extra)
{
    auto r = [](float x) { return std::uint32_t(std::int32_t(std::floor(x * 1024.0f + 0.5f))); };
    // Translation plays no part. For the identity matrix a gives 1024 << 16 and d gives 1024 << 4,
    // so the fid is XORed with 0x04000000 and 0x4000.
    std::uint32_t h = fid ^ (r(m.a) << 16) ^ (r(m.b) << 12) ^ (r(m.c) << 8) ^ (r(m.d) << 4);
    return h * 1103515245u + extra;
}

// The chains are dropped without freeing their records, so pointers handed out earlier must not be
// used again.
void fontHashReset()
{
    package = FontPackageRecord{};
    package.nextFontId = 1;
}

FontPackageRecord* fontPackage() { return &package; }

std::uint32_t fontKeyHash(const FontUniqueKey& key)
{
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < key.valueCount(); ++i)
        sum += key.values[i];
    return sum % kFontHashBuckets;
}

void fontKeyBuild(std::int32_t fontType, const PSObject& uniqueId, FontUniqueKey* key)
{
    std::memset(key, 0, sizeof *key);
    // A composite font is handled as if it had no unique ID, whatever the object holds.
    int type = fontType == 0 ? kTypeNull : objectType(uniqueId);
    switch (type) {
    case kTypeNull:
        key->count = kFontKeySerial;
        key->values[0] = package.serial++;
        return;
    case kTypeInteger: {
        std::int32_t id = objectInt(uniqueId);
        // Negative values compare as what they are, far above the limit.
        if (std::uint32_t(id) >= 0x1000000u)
            raiseRangeCheck();
        key->count = kFontKeyUniqueID;
        // The limit of 24 bits leaves the top byte free for the FontType: ID 5 becomes 0x01000005
        // in a Type 1 font and 0x2A000005 in a Type 42 font.
        key->values[0] = std::uint32_t(id) | (std::uint32_t(fontType) << 24);
        return;
    }
    case kTypeArray:
    case kTypePackedArray: {
        std::uint32_t n = objectLength(uniqueId);
        // An empty array would give count 0, which marks a serial key.
        if (n == 0)
            raiseRangeCheck();
        if (n > std::uint32_t(kFontKeyMaxValues))
            raiseLimitCheck();
        for (std::uint32_t i = 0; i < n; ++i) {
            PSObject element;
            arrayGetNoAccessCheck(uniqueId, i, &element);
            if (objectType(element) != kTypeInteger)
                raiseTypeCheck();
            key->values[i] = element.value;
        }
        key->count = std::int32_t(n);
        return;
    }
    default:
        raiseTypeCheck();
    }
}

FontHashRecord* fontHashFindOrCreate(const FontUniqueKey& key, const FontBitmapFlags& flags, const Matrix* matrix)
{
    std::uint32_t b = fontKeyHash(key);
    // Serial keys are not searched for, so each such font gets a record of its own.
    if (key.count != kFontKeySerial) {
        for (FontHashRecord* r = package.buckets[b]; r; r = r->next)
            if (keysMatch(r, key, flags)) {
                fontHashRetain(r);
                return r;
            }
    }
    if (!matrix)
        return nullptr;
    std::uint32_t id;
    if (key.count != kFontKeySerial) {
        id = package.nextFontId;
        // Moves up to the next id in bucket b: with b = 9 and next id 30 (30 % 23 = 7) it adds 2,
        // and 32 % 23 is 9 again.
        id += (b + kFontHashBuckets - id % kFontHashBuckets) % kFontHashBuckets;
    } else {
        id = package.nextFontId;
        // No one searches by a serial key, so here the bucket follows the id.
        b = id % kFontHashBuckets;
    }
    auto* r = static_cast<FontHashRecord*>(memAlloc(sizeof(FontHashRecord)));
    if (!r)
        raiseLimitCheck();
    package.nextFontId = id + 1;
    std::memset(r, 0, sizeof *r);
    r->fid = id;
    r->fontMatrix = *matrix;
    r->uses = 1;
    r->bitmapFlags = flags;
    r->key = key;
    r->next = package.buckets[b];
    package.buckets[b] = r;
    return r;
}

// Adds no use; a caller that keeps the record must retain it.
FontHashRecord* fontHashFind(std::uint32_t fid)
{
    for (FontHashRecord* r = package.buckets[fid % kFontHashBuckets]; r; r = r->next)
        if (r->fid == fid)
            return r;
    return nullptr;
}

void fontHashRetain(FontHashRecord* record) { ++record->uses; }

void fontHashRelease(FontHashRecord* record)
{
    if (record->uses == 0 || --record->uses)
        return;
    // Walking the links rather than the records lets the head of the chain be unlinked like any
    // other entry.
    FontHashRecord** link = &package.buckets[record->fid % kFontHashBuckets];
    while (*link && *link != record)
        link = &(*link)->next;
    if (!*link)
        CantHappenForExport(kFatalFontRecordMissing);
    *link = record->next;
    memFree(record);
}
