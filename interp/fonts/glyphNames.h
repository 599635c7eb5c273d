// The glyph-name table: glyph names as 16-bit ids.  Id 0 is always
// ".notdef"; names shorter than 8 bytes are kept in their entry, longer ones
// in a string heap that is compacted after names are purged.
#pragma once

#include <cstdint>

#include "interp/fonts/cacheManager.h"

constexpr std::uint16_t kGlyphNameNotdef = 0;
constexpr std::uint16_t kGlyphNameEmpty = 0xfffe;
constexpr std::uint16_t kGlyphNameNotFound = 0xffff;
// What glyphNameText answers for an id without text.
constexpr std::uint32_t kGlyphNameNoText = 255;

constexpr std::uint32_t kGlyphNameMinCapacity = 450;
constexpr std::uint32_t kGlyphNameGrowth = 150;
constexpr std::uint32_t kGlyphNameHeapUnit = 11;
constexpr std::uint32_t kGlyphNameHeapGrowthUnits = 46;
// Bytes charged per entry in the figures.
constexpr std::uint32_t kGlyphNameEntryBytes = 12;

// Results of glyphNameTableResize.
constexpr int kGlyphNameNoMemory = 7;

void glyphNameTableStart(int stage);
// Forgets the table (its memory goes with a fresh interpreter memory).
void glyphNameTableReset();

// Largest capacity ("MaxNameCacheSize", default 1500).
void glyphNameMaxSizeSet(std::uint32_t size);
std::uint32_t glyphNameMaxSize();

// Length 0 gives kGlyphNameEmpty; a known name its id; an unknown one
// kGlyphNameNotFound without create, else a new id.  Raises limitcheck when
// no entry can be had or the name's text finds no room.
std::uint16_t glyphNameIntern(std::uint32_t length, const char* text, bool create);
// The text of an id and its length; kGlyphNameNoText for an id without text.
std::uint32_t glyphNameText(std::uint16_t id, const char** text);
int glyphNameTableResize(std::uint32_t capacity);
void glyphNameTableSizes(std::uint32_t* inUse, std::uint32_t* reserved);

// For tests and statistics.
CacheControl* glyphNameCache();
std::uint32_t glyphNameCapacity();
// Bytes of the string heap and how far it is filled.
std::uint32_t glyphNameHeapBytes();
std::uint32_t glyphNameHeapFill();
// Frees the names not used since the last purge (a purge pass of the
// given size), then compacts: what the table does when it is full.
std::uint32_t glyphNamePurge(std::uint32_t target);
// A hook for tests: the heap cannot grow while set.
void glyphNameHeapGrowthRefuse(bool refuse);
