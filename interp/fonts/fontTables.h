// The two keyed tables of the scaler layer: font descriptors (one per font
// and FontType handler, holding the engine's font data) and font instances
// (one per descriptor and transformation, holding the engine's instance and
// the glyph matrix), with the glyph matrix of an instance.  Idle records
// stay until the tables' limits, a page-manager notice or a restore that
// discards their font removes them.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/memory/keyedCache.h"
#include "interp/objects/object.h"

struct FontDesc;
struct FontHashRecord;
struct FontInst;
struct GlyphState;
struct MakeFontEntry;
struct ReadyFontEntry;

constexpr std::uint32_t kFontDescLimit = 60000;
constexpr std::uint32_t kFontDescBuckets = 17;
constexpr std::uint32_t kFontInstLimit = 15000;
constexpr std::uint32_t kFontInstBuckets = 7;

// Creates both tables, when this interpreter memory lacks them, and
// registers their restore and page-manager notices; raises limitcheck when
// they cannot be made.  The lookups call it.
void fontInstTablesCreate();
KeyedCacheRecord* fontDescTable();
KeyedCacheRecord* fontInstTable();

// The descriptor of (font, UniqueID word, descendant index, dictionary);
// with create set a missing one is made (limitcheck when it cannot be),
// otherwise none.
FontDesc* fontDescLookup(MakeFontEntry* font, std::uint32_t uniqueId, std::uint32_t index, const PSObject& dict,
                         bool create);

// The instance of the ready font's descendant index, with one more use of
// it and of its descriptor (give both back with fontInstRelease).
FontInst* fontInstLookup(MakeFontEntry* font, ReadyFontEntry* ready, std::uint32_t index, const PSObject& dict,
                         GlyphState* glyph);

// Glyph space to device space: the font matrix (then the descendant's
// FontMatrix when given) times the transformation, its translation
// reduced by the whole pixels it holds, which go to displacement.  Answers
// whether whole pixels were taken out.
bool glyphMatrixCompute(const FontHashRecord* font, const Matrix* descendantMatrix, const Matrix& transform,
                        Matrix* out, float displacement[2]);

// Removes every idle instance, then every idle descriptor (the page
// manager's notice when the tables' memory is wanted).
void fontTablesPurgeIdle();
