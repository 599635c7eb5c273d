// Screen keys and the screen cache.
//
// A ScreenKey is (B << 16) | A for two CRC-16 registers run over the same
// bytes (A: polynomial 0x1021, B: 0x8005, both from 0, MSB first, no final
// XOR).  Spot screens are keyed by their parameters and spot procedure
// before anything is computed; a procedure that uses anything but the pure
// operators, an undefined name or an object that can change between jobs
// gets no key.  The cache (at most 1000 entries, a byte budget) indexes the
// kept files of the disk store by key; evicting an entry deletes its file.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct ScreenRecord;

std::uint32_t screenKeyOfString(const char* text, std::int32_t n);
std::uint32_t ScreenKeyOfBytes(const void* bytes, std::int32_t n);
std::uint32_t screenKeyOfThresholds(ScreenRecord* r);
bool screenKeyOfSpot(const float cell[4], const PSObject* spot, std::uint32_t* key, std::int32_t height,
                     std::int32_t width, std::int32_t shift, std::int32_t replicatedWidth);
void screenCacheCrcInit();
// The value word of the built-in spot operator, which keyed procedures may
// use like the pure operators.
void screenKeyBuiltinSpotSet(std::uint32_t value);

constexpr int kScreenCacheEntries = 1000;

struct ScreenCacheEntry {
    std::uint32_t key;
    std::uint16_t hits;
    ScreenRecord* screen;
    std::uint32_t lruStamp;
    std::int32_t bytes;
};

bool screenCacheLookup(std::uint32_t key, ScreenRecord** screen, std::int32_t bytes);
void screenCacheInsert(std::uint32_t key, ScreenRecord* screen, std::int32_t bytes);
// Whether an entry of the cache has the key: a keyed screen whose lookup
// missed and that the cache could not take (no budget, or every entry a
// screen in use) has none, and is then no keyed screen (its file would
// be kept outside the cache's count and budget).
bool screenCacheIndexes(std::uint32_t key);
bool screenCacheEvict(std::uint32_t key);
void screenCacheRemove(std::uint32_t key, const ScreenRecord* screen);
void screenCacheSetLimit(std::int32_t bytes);
void screenCacheTrim(std::int32_t bytes);
std::int32_t screenCacheUsed();
std::int32_t screenCacheCount();
const ScreenCacheEntry* screenCacheEntry(std::int32_t i);
// Forgets every entry and the budget (a new instance).
void screenCacheReset();
