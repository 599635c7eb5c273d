// The glyph cache: the bitmap of every glyph the show machinery rendered,
// with the metrics to place it again, keyed by ready font and code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "interp/arith/fixed.h"
#include "interp/memory/arena.h"
#include "interp/fonts/cacheManager.h"

struct MarkCacheSlot;
struct ReadyFontEntry;

struct GlyphMetrics {
    Fixed advanceX;
    Fixed advanceY;
    Fixed offsetX; // glyph origin to the bitmap's placing corner
    Fixed offsetY;
};

struct GlyphCacheEntry {
    CacheLink link;
    MarkCacheSlot* mark;
    GlyphMetrics metrics[2]; // writing modes 0 and 1
    ReadyFontEntry* instance;
    std::uint16_t code;
};
// A bucket's ring links entries by their first member: a link stands for
// its entry.
static_assert(std::is_standard_layout_v<GlyphCacheEntry> && offsetof(GlyphCacheEntry, link) == 0);

void glyphCacheStart(int stage);
// Forgets the cache (its memory goes with a fresh interpreter memory).
void glyphCacheReset();
CacheControl* glyphCacheControl();

// 0, or kCacheBadArguments (capacity below 2, load 5 or more, percent
// outside 1..100), or the manager's code.
int glyphCacheCreate(std::uint32_t capacity, std::uint32_t percent, std::uint32_t load);

// The instance goes in by its place in the interpreter's memory, not by
// its address: where the memory lies changes from run to run, and with it
// which glyphs share a bucket and which ones a purge lets go.
inline std::uint32_t glyphCacheHash(const ReadyFontEntry* instance, std::uint16_t code)
{
    std::uintptr_t place = reinterpret_cast<std::uintptr_t>(instance) -
                           reinterpret_cast<std::uintptr_t>(arena_detail::base);
    return std::uint32_t(place) ^ (std::uint32_t(code) << 16);
}

// The cached glyph, moved to the front of its bucket on a hit below it.
inline GlyphCacheEntry* glyphCacheLookup(ReadyFontEntry* instance, std::uint16_t code)
{
    CacheControl* c = glyphCacheControl();
    if (!c->bucketCount)
        return nullptr;
    CacheBucket* b = c->first + glyphCacheHash(instance, code) % c->bucketCount;
    CacheLink* head = &b->ring;
    if (head->next == head)
        return nullptr;
    auto* e = reinterpret_cast<GlyphCacheEntry*>(head->next);
    if (e->instance == instance && e->code == code) {
        if (b->recent == 0)
            b->recent = 1;
        return e;
    }
    CacheLink* previous = &e->link;
    for (unsigned depth = 2; previous->next != head; ++depth) {
        e = reinterpret_cast<GlyphCacheEntry*>(previous->next);
        if (e->instance == instance && e->code == code) {
            previous->next = e->link.next;
            e->link.next = head->next;
            head->next = &e->link;
            if (b->recent < depth)
                ++b->recent;
            return e;
        }
        previous = &e->link;
    }
    return nullptr;
}

// Null when no entry can be had: the glyph is then drawn uncached.
GlyphCacheEntry* glyphCacheInsert(ReadyFontEntry* instance, std::uint16_t code, MarkCacheSlot* mark,
                                  const GlyphMetrics* metrics0, const GlyphMetrics* metrics1);
// The clock sweep for space; minimum 0x7FFFFFFF empties the cache.
std::uint32_t glyphCachePurge(std::uint32_t bytesPerGlyph, std::uint32_t minimum);
void glyphCachePurgeAll();
void glyphCachePurgeReleased(std::uint32_t* counter);
void glyphCachePurgeDeadNames();
void glyphCacheStatus(std::uint32_t* count, std::uint32_t* limit);
void glyphCacheSizes(std::uint32_t* inUse, std::uint32_t* reserved);
// The page manager's notice: when memory is wanted (kind 4) the idle ready
// fonts, the glyphs not being painted and the encoding cache's names go.
void glyphCacheMemoryNotice(int kind, void* data);
// The test by which removals spare the glyphs of the running show.
void glyphCacheSetInUseTest(bool (*test)(const GlyphCacheEntry* entry));
