// Keyed caches: named hash tables of key and value with a cost per entry, a
// cost limit and least-recently-used eviction.  Entries come from one pool
// shared by every cache.
#pragma once

#include <cstdint>

#include "interp/memory/pool.h"

using CacheWord = std::uintptr_t;

struct KeyedCacheClass {
    std::uint32_t (*hash)(CacheWord key);                          // absent: the key
    int (*equal)(CacheWord key, CacheWord entryKey);               // absent: word equality
    // Makes a value for a missing key; may place an entry for reuse in the
    // slot (see keyedCacheReclaim).
    int (*create)(CacheWord* key, CacheWord* value, std::uint32_t* cost, void** entrySlot);
    void (*release)(CacheWord value, int discarding);
    int (*select)(CacheWord a, CacheWord b, CacheWord key, CacheWord value);
    int (*busy)(CacheWord value);
};

struct KeyedCacheEntry {
    ListNode bucketLinks;
    ListNode lruLinks;
    std::uint32_t cost;
    std::uint32_t bucket;
    CacheWord key;
    CacheWord value;
};

struct KeyedCacheRecord {
    KeyedCacheRecord* next;
    const char* name;
    const KeyedCacheClass* cls;
    std::uint32_t limit;
    std::uint32_t total;
    std::uint32_t bucketCount;
    ListNode* buckets;
    ListNode lru;  // least recently used next to the head
};

// 0 when memory is short.  A second cache of the same name is an impossible
// state.
KeyedCacheRecord* keyedCacheCreate(const char* name, const KeyedCacheClass* cls, std::uint32_t limit,
                                   std::uint32_t buckets);
int keyedCacheLookup(KeyedCacheRecord* cache, CacheWord key, CacheWord* value);
int keyedCacheInsert(KeyedCacheRecord* cache, CacheWord key, CacheWord value, std::uint32_t cost);
void keyedCacheRemove(KeyedCacheRecord* cache, CacheWord key);
CacheWord keyedCacheReclaim(KeyedCacheRecord* cache, std::uint32_t* cost, void** entrySlot);
void keyedCacheSetLimit(KeyedCacheRecord* cache, std::uint32_t limit);
int keyedCacheUsage(KeyedCacheRecord* cache, std::uint32_t* limit, std::uint32_t* total);
void keyedCachePurge(KeyedCacheRecord* cache, CacheWord a, CacheWord b);
void keyedCacheVisit(KeyedCacheRecord* cache, void (*proc)(CacheWord key, CacheWord value, void* data),
                     void* data);
KeyedCacheRecord* keyedCacheByName(const char* name);

// Forgets every cache (with poolsReset).
void keyedCachesReset();
