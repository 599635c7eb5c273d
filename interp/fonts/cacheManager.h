// The generic cache manager under the font caches: a hash table of
// buckets whose chains are circular through the bucket, a count against a
// capacity, a bucket-by-bucket approximate least-recently-used replacement,
// and entry memory from a pool or from a private list.
//
// An entry is the owner's record whose first field is a CacheLink; the
// manager touches nothing else of it.  It raises no PostScript error: it
// answers result codes or no entry, and its owners decide.
#pragma once

#include <cstdint>

struct PoolRecord;

struct CacheLink {
    CacheLink* next;
};

struct CacheBucket {
    CacheLink ring;      // first entry; the last entry links back to the bucket
    std::uint8_t count;  // at most kCacheBucketMaxEntries
    std::uint8_t recent; // entries at the front used since the last purge
};

constexpr int kCacheBucketMaxEntries = 254;

// Results of cacheCreate and cacheResize.
constexpr int kCacheOk = 0;
constexpr int kCacheNotEmptied = 1;
constexpr int kCacheBadArguments = 4;
constexpr int kCacheNoBuckets = 5;
constexpr int kCacheNoPool = 6;

// Visitor results of cacheForEach.
constexpr int kCacheVisitNext = 0;
constexpr int kCacheVisitRemoved = 2;

// Counts of a cache are 16 bits; nothing is let past this.
constexpr std::uint32_t kCacheCountLimit = 65535;

using CacheHashProc = std::uint32_t (*)(const void* key);
using CacheCompareProc = bool (*)(const void* entry, const void* key);
// 0: the entry let go of everything and may be reused; nonzero: it stays.
using CacheReleaseProc = int (*)(void* entry, void* argument);
using CacheAfterPurgeProc = void (*)(void* argument);
using CacheVisitor = int (*)(CacheBucket* bucket, bool recent, CacheLink* predecessor, void* argument);
// The page-manager owner procedure of a paged entry pool (see pool.h).
using CachePoolProc = int (*)(int kind, void* block, void* other, void* data);

struct CacheControl {
    // Filled by the owner before cacheCreate.
    CacheLink* privateList;
    CacheHashProc hash;
    CacheCompareProc compare;
    CacheReleaseProc release;
    CacheAfterPurgeProc afterPurge;
    // Kept by the manager.
    PoolRecord* pool;
    CacheLink* deferred;
    CacheBucket* first;
    CacheBucket* last;
    CacheBucket* cursor;
    std::uint16_t bucketCount;
    std::uint16_t capacity;
    // Entries taken and not yet given back, linked or not, but for the
    // loose ones: 32 bits, so that an insisting owner gets an entry while
    // the pool can give one, however many the table holds.
    std::uint32_t count;
    std::uint32_t highWater;
    std::uint16_t purgeAmount;
    std::uint16_t loadTarget;
    const char* name;
    // Entries kept outside the table (cacheKeepLoose): their bucket had no
    // room, every entry of it being held.  A lookup never finds them;
    // cacheForEach visits them with this bucket (its ring a chain ended by
    // null, its counts unused), and they go back to the pool when their
    // release procedure, given looseArgument, agrees.
    CacheBucket loose;
    std::uint32_t looseCount;
    void* looseArgument;
    // Loose entries are offered back in a purge pass once their count has
    // doubled since the last offer, or after kCacheLooseSweepPasses passes.
    std::uint32_t looseSweepAt;
    std::uint32_t passesSinceSweep;
};

constexpr std::uint32_t kCacheLooseSweepFloor = 16;
constexpr std::uint32_t kCacheLooseSweepPasses = 64;

// Bytes charged for a control record in the memory figures.
constexpr std::uint32_t kCacheControlBytes = 48;
// Bytes charged per bucket.
constexpr std::uint32_t kCacheBucketBytes = 8;

// A cache's procedures take their mode (normal, insisting, purging: each
// owner's own numbers) through their pointer argument; a number goes in and
// comes back out whole.
inline void* cacheModeArgument(std::intptr_t mode) { return reinterpret_cast<void*>(mode); }
inline std::intptr_t cacheArgumentMode(const void* argument) { return reinterpret_cast<std::intptr_t>(argument); }

bool cacheIsSetUp(const CacheControl* c);

int cacheCreate(CacheControl* c, std::uint32_t entrySize, std::uint32_t capacity, std::uint32_t purgeAmount,
                std::uint32_t loadTarget, CachePoolProc poolProc, void* poolArgument, const char* name);
int cacheResize(CacheControl* c, std::uint32_t capacity, std::uint32_t loadTarget);
int cacheSetPurgeAmount(CacheControl* c, std::uint32_t amount);
void* cacheLookup(CacheControl* c, const void* key, CacheBucket** bucketOut);
void* cacheNewEntry(CacheControl* c, void* argument, bool insist);
// Links an entry into a bucket that has room for it (cacheBucketWithRoom).
void cacheLinkEntry(CacheBucket* bucket, void* entry);
// A filled entry whose bucket has no room (cacheBucketWithRoom gave none)
// is kept outside the table instead: it is no longer counted, a lookup
// never finds it (the next request of its key makes another), its holders
// keep it as they keep a linked one, and it goes back to the pool once its
// release procedure, given argument (the owner's mode for "no longer in
// use"), agrees: in a purge, in the owner's walks, or when this call finds
// the loose entries doubled since they were last offered.
void cacheKeepLoose(CacheControl* c, void* entry, void* argument);
// Offers every loose entry to the release procedure with the loose
// argument; answers how many went (their after-purge is the caller's, as
// for cachePurgeBucket).
std::uint32_t cacheSweepLoose(CacheControl* c);
// Whether the cache holds any entry, linked or loose.
inline bool cacheHoldsEntries(const CacheControl* c) { return c->count || c->looseCount; }
// The bucket of a key's hash, with room for one more entry.  Entries that
// are held stay linked however many there are, so a bucket can fill long
// before the cache does (many held entries under one hash, or more held
// entries than the buckets were made for): a full bucket is offered to the
// release procedure (argument as for it), all but its load's worth of the
// most recent entries, and when they all stay there is none (the owner
// keeps the new entry loose, or does without it).
// Asked for just before the link, so that what the entry's making linked
// or purged meanwhile is counted.
CacheBucket* cacheBucketWithRoom(CacheControl* c, std::uint32_t hash, void* argument);
void cacheDiscardEntry(CacheControl* c, void* entry, void* argument);
// Visits the linked entries bucket by bucket, then the loose ones.
int cacheForEach(CacheControl* c, CacheVisitor visitor, void* argument);
void cacheMoveEntry(void* entry, void* newPlace, std::int32_t entrySize);
void cacheMemoryUse(const CacheControl* c, std::uint32_t entrySize, std::uint32_t* inUse, std::uint32_t* reserved);

// Pieces that owners with a sweep of their own use.
// The bucket of a key.
CacheBucket* cacheBucketOf(const CacheControl* c, std::uint32_t hash);
// Purges the entries behind the bucket's recent prefix; answers how many went.
std::uint32_t cachePurgeBucket(CacheControl* c, CacheBucket* bucket, void* argument);
std::uint32_t cachePurgePass(CacheControl* c, std::uint32_t target, void* argument);
std::uint32_t cacheForcePurge(CacheControl* c, std::uint32_t target, void* argument);
// The next bucket, from the last back to the first.
CacheBucket* cacheNextBucket(const CacheControl* c, CacheBucket* bucket);
// Gives the deferred entries back to the pool.
void cacheReturnDeferred(CacheControl* c);
// For visitors: unlinks the entry after predecessor in the bucket, lowers
// the counts (the recent count when recent is set; the loose count for the
// loose bucket) and answers the entry.
void* cacheUnlinkAfter(CacheControl* c, CacheBucket* bucket, CacheLink* predecessor, bool recent);
// Puts an unlinked entry where removed entries go: the private list, the
// deferred list when there is an after-purge procedure, else the pool.
void cacheFreeRemoved(CacheControl* c, void* entry);
// Takes a block from the pool without purging (none when it has none).
void* cachePoolTryGet(CacheControl* c);
// An owner's (re)sizing: a cache that is set up and holds entries is
// resized in place and given the purge amount; otherwise the owner's
// procedures are put into the control record and the cache is created
// (no private list, no pool procedure).  Load targets of 8 or more: 4.
int cacheOwnerSize(CacheControl* c, const CacheControl& procedures, std::uint32_t entrySize, std::uint32_t capacity,
                   std::uint32_t purgeAmount, std::uint32_t loadTarget, const char* name);
// The count, and the larger of the capacity and the high-water mark.
void cacheStatus(const CacheControl* c, std::uint32_t* count, std::uint32_t* size);
// The hard limit on the count of a pool cache.
std::uint32_t cacheHardLimit(std::uint32_t capacity);
