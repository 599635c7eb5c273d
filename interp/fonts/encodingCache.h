// The encoding cache: each distinct Encoding array converted once into a
// vector of 16-bit values, one per code: glyph-name ids for a base font's
// encoding, descendant indices for a composite font's.  Keyed by the array
// object, so fonts that share an Encoding share one vector.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/fonts/cacheManager.h"

struct RestoreNotice;
struct ShowGlyph;

struct EncodingEntry {
    CacheLink link;
    std::uint16_t* vector;
    PSObject array;
    // Holders (make-font entries): 32 bits, so a job cannot wrap it.
    std::uint32_t uses;
};

// Release modes.
// Insisting: a restore discarded the array, or a new entry is given back.
constexpr std::intptr_t kEncodingInsisting = 0;
constexpr std::intptr_t kEncodingNormal = 1;

void encodingStart(int stage);
CacheControl* encodingCache();
// The entry of the array (nameFlag: names of a base font, else integers of
// a composite font); the caller adds its use.  limitcheck when no memory,
// typecheck for an element of the wrong kind.
EncodingEntry* encodingCacheLookup(const PSObject& array, bool nameFlag);
// The highest code mapped to the id, or -1.
std::int32_t encodingCodeOfGlyph(std::uint16_t id, const EncodingEntry* entry);
// The character code a glyph procedure or a show procedure is given for a
// shown glyph: the low byte of its code.  Glyphs decoded through a CMap
// and glyphs of CID-keyed instances keep that byte; otherwise, when the
// font's encoding does not map the byte to the glyph (a code that carries
// bit 7 of a descendant's font number), bit 7 is cleared.
std::int32_t encodingCheckedCode(const ShowGlyph& glyph);
// Removes the entries whose array the restore discards.
void encodingRestoreHook(const RestoreNotice* notice);
void encodingDropNames(bool all);
// Sets bit id of names (bits for ids below count) for every glyph name that
// an encoding in use holds: names a purge of the glyph-name table must keep.
void encodingNamesInUse(std::uint8_t* names, std::uint32_t count);
int encodingCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget);
void encodingCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved);
// What releases the make-font entries that hold an encoding entry, so that
// an insisting purge can take it (installed by the make-font cache).
void encodingReleasedHookSet(void (*hook)(EncodingEntry* entry));
