// The font hash: one record per distinct font identity, keyed by the
// font's unique ID (XUID or UniqueID) and found by the value of its FID.
// Every font cache keys on these records.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/objects/object.h"

constexpr std::uint32_t kFontHashBuckets = 23;
constexpr std::int32_t kFontKeyMaxValues = 16;
// Key counts: 0 a serial number, -1 UniqueID | FontType << 24, n an XUID.
constexpr std::int32_t kFontKeySerial = 0;
constexpr std::int32_t kFontKeyUniqueID = -1;

struct FontUniqueKey {
    std::int32_t count;
    std::uint32_t values[kFontKeyMaxValues];
    std::uint32_t valueCount() const { return count > 0 ? std::uint32_t(count) : 1u; }
};

// Bitmap flags: BitmapWidths, ExactSize, InBetweenSize, TransformedChar.
struct FontBitmapFlags {
    std::uint8_t bytes[4];
    bool operator==(const FontBitmapFlags&) const = default;
};

constexpr std::uint16_t kFontNoDeviceGlyphStore = 0x8000;

struct FontHashRecord {
    FontHashRecord* next;
    std::uint32_t fid;
    Matrix fontMatrix;
    // Holders can be many (every copy, every cache entry): 32 bits, so the
    // count never wraps and frees a record still held.
    std::uint32_t uses;
    std::uint16_t flags;
    FontBitmapFlags bitmapFlags;
    FontUniqueKey key;
};

struct FontPackageRecord {
    std::uint32_t nextFontId;
    std::uint32_t serial;
    std::uint32_t started;
    FontHashRecord* buckets[kFontHashBuckets];
};

// The hash of a (FID, matrix) key of the make-font and ready-font caches:
// the linear part in 1/1024 steps folded into the FID, then mixed with extra.
std::uint32_t fontMatrixKeyHash(std::uint32_t fid, const Matrix& m, std::uint32_t extra);

void fontHashReset();
FontPackageRecord* fontPackage();

std::uint32_t fontKeyHash(const FontUniqueKey& key);
// The key of a unique-ID object (null, UniqueID integer, XUID array); a
// composite font (FontType 0) always takes a serial number.  Raises
// rangecheck, limitcheck and typecheck as definefont reports them.
void fontKeyBuild(std::int32_t fontType, const PSObject& uniqueId, FontUniqueKey* key);
// Finds the record of the key and flags (one use added), or makes one when a
// matrix is given; none otherwise.  Raises limitcheck when no memory.
FontHashRecord* fontHashFindOrCreate(const FontUniqueKey& key, const FontBitmapFlags& flags, const Matrix* matrix);
FontHashRecord* fontHashFind(std::uint32_t fid);
void fontHashRetain(FontHashRecord* record);
void fontHashRelease(FontHashRecord* record);
