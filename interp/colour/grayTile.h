// The gray-tile cache: word-aligned patterns of a screen for a range of
// gray levels, keyed by screen, range, component and paint model, in 256
// buckets (one per range start) with a byte budget and LRU eviction.  An
// entry may keep the compact 1-bit pattern its tile can be rebuilt from
// after the tile was evicted.  Also the per-depth pixel tables and the
// paint models' keys.
#pragma once

#include <cstdint>

#include "interp/colour/screen.h"

// Entries belong to a paint model; a lookup is served by the entries of any
// model with the same set-colour, destroy and describe procedures and the
// same model key.
struct ColourPaintModel;

struct GrayTileEntry {
    ScreenRecord* screen;
    std::uint16_t rangeEnd;
    std::uint8_t rangeStart;
    std::uint8_t componentKey;
    ColourPaintModel* model;
    std::int32_t phase;
    std::uint32_t lruStamp;
    HalftonePaint paint;
    std::uint32_t* oneBit;
    GrayTileEntry* next;
    std::uint32_t modelKey;
};

bool grayTileFind(ColourPaintModel* model, std::uint32_t modelKey, ScreenRecord* screen, std::uint8_t componentKey,
                  std::int32_t level, std::int32_t phase, std::int32_t phaseShift, HalftonePaint* out);
void grayTileAdd(ColourPaintModel* model, std::uint32_t modelKey, ScreenRecord* screen, std::uint8_t componentKey,
                 std::int32_t rangeStart, std::int32_t rangeEnd, std::int32_t phase, std::int32_t phaseShift,
                 HalftonePaint* paint, std::uint32_t* oneBit);
bool grayLevelBand(std::int32_t levels, const ScreenRecord* screen, std::int32_t* level, std::int32_t* start,
                   std::int32_t* end);
void* grayTileBufferAlloc(std::uint32_t words);
// Storage for a pattern of the screen; limitcheck when nothing more can be
// evicted and the memory still cannot be had.
void* grayTileScratchAlloc(ScreenRecord* screen, std::uint32_t words);
void* grayTileMemAlloc(std::uint32_t bytes);
void grayTileMemFree(void* p, std::uint32_t bytes);
void* grayTileAreaAlloc(ScreenRecord* screen, std::uint32_t bytes);
bool grayTileRegionEnsure(std::uint32_t bytes, bool force);
void grayTileRegionShrink(ScreenRecord* screen);
std::uint32_t grayTileEvictOldest(bool includeLast, int sizeClass, bool wholeEntries);
void grayTileEntryFree(GrayTileEntry* entry);
void grayTileFreeByMemory(const void* tile);
void grayTilePurgeScreen(ScreenRecord* screen);
void screenStorePurge(ColourPaintModel* model);
void grayTileRender(GrayTileEntry* entry);
void grayTileRephase(ScreenRecord* screen, HalftonePaint* paint, std::int32_t oldPhase, std::int32_t newPhase,
                     std::int32_t bitShift);
void grayTilePhaseRotate(std::int32_t bits, HalftonePaint* paint);

// Pixel tables, indexed by log2 of the depth.
extern std::uint32_t** onePixelMask;
extern std::uint32_t** pixelMaskTable;
extern std::uint32_t** pixelMaskTableLsb;
extern std::uint32_t** pixelUnitTable;
void pixelTablesInit();
int pixelTablesBuild(std::int32_t depth);
int grayTileRegister(std::int32_t components, std::int32_t depth, bool combines);

// Set-up by the store's start-up; the state the store shares.
void grayTileInit();
void grayTileBudgetSet(std::uint32_t bytes);
std::int32_t grayTilePixelsPerWord();
bool grayTileCombines();

struct GrayTileStats {
    std::uint32_t hits, misses, entries, budget, inUse, heapBytes;
};
GrayTileStats grayTileStats();
std::uint32_t grayTileColourIdNext();
