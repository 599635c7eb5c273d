// The ready-font cache: a make-font entry made ready for the linear part of
// one CTM and one kind of device.  The glyph cache keys glyph bitmaps by the
// ready font; the ready font holds the scaler instances of its glyphs.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/fonts/cacheManager.h"

struct FontInst;
struct GraphicsState;
struct MakeFontEntry;

// Key kinds: how the ready font's glyphs are selected.
constexpr std::uint16_t kReadyFontComposite = 0;
constexpr std::uint16_t kReadyFontByName = 1;
constexpr std::uint16_t kReadyFontByCID = 2;

constexpr std::uint8_t kReadyFontMade = 0x80;
constexpr std::uint8_t kReadyFontReleased = 0x40;

// Release modes.
constexpr std::intptr_t kReadyFontInsisting = 0;
constexpr std::intptr_t kReadyFontNormal = 1;

struct ReadyFontKey {
    Matrix matrix;           // make-font matrix x CTM without translation
    std::uint32_t fid;
    std::uint16_t deviceWord;
};

struct ReadyFontEntry {
    CacheLink link;
    // Composite fonts: one descendant or an array of descendantCount.
    void* descendants;
    // Base fonts: one instance, or an array of instanceCount (CID fonts
    // with an FDArray of more than one font).
    void* instances;
    ReadyFontKey key;
    // Counts that a job can push far: 32 bits, so they never wrap and free
    // an entry still held.
    std::uint32_t uses;
    std::uint32_t parents;
    std::uint32_t glyphs;
    std::uint16_t descendantCount;
    std::uint16_t instanceCount;
    std::uint16_t keyKind;
    // Extents of the cached glyphs, kept while trackExtents is set.
    bool trackExtents;
    std::int32_t extremeAdvanceX;
    std::int32_t extremeAdvanceY;
    std::int32_t minX, maxX, minY, maxY;
    std::uint8_t flags;
};

inline bool readyFontReleased(const ReadyFontEntry* r)
{
    return (r->flags & kReadyFontReleased) || r->key.fid == 0;
}

void readyFontStart(int stage);
CacheControl* readyFontCache();
ReadyFontEntry* readyFontFind(MakeFontEntry* entry, GraphicsState* gs);
// The ready font of a key as the caller computed it (tests, benchmarks).
ReadyFontEntry* readyFontFindKey(MakeFontEntry* entry, const ReadyFontKey& key);
void readyFontForgetInstance(FontInst* instance);
void readyFontPurgeAll(std::intptr_t mode);
int readyFontCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget);
void readyFontCacheStatus(std::uint32_t* count, std::uint32_t* size);
void readyFontCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved);
// Drops one use that a holder took.
void readyFontRelease(ReadyFontEntry* r);
void readyFontRetain(ReadyFontEntry* r);
