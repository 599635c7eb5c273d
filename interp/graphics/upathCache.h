// The user-path cache: the device regions that filling or stroking a user
// path beginning with ucache produced, kept per path content and handed
// back when the same path is painted again under the same linear part of
// the CTM and the same painting parameters.  Paths are rendered at a
// whole-unit translation, so a cached region moves to any other
// translation by whole pixels.
//
// Limits: MaxUPathCache (system parameter, the bytes of all entries,
// at most 300000), MaxUPathItem (user parameter, the bytes of one entry, at
// most a third of that) and 900 renderings.  A region the cache lends out
// stays valid, and is never evicted, until upCacheRelease.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/device/region.h"

struct UserPathReader;

constexpr std::int32_t kUpCacheMaxBytes = 300000;
constexpr std::int32_t kUpCacheMaxRenderings = 900;
constexpr std::int32_t kUpCacheItemDefault = 5000;
constexpr std::int32_t kUpCacheKeyLimit = 10000;
constexpr std::int32_t kUpCacheBuckets = 32;

// The region for the reader (popped, not yet interpreted): a fill when it
// has kUpFillWanted (kUpEvenOdd the rule), else a stroke with the current
// line parameters and the optional matrix.  Null when the path could not be
// rendered (the error is cleared: painting without the cache raises it
// again).  Without kUpUncachedResult the region is the cache's, lent until
// upCacheRelease; with it, the caller's.
regionRecord* userPathCachedRegion(UserPathReader* reader, const Matrix* matrix);
// The region painted through the current clip: 1 when painted, 0 when the
// caller must paint without the cache.
int userPathCachePaint(UserPathReader* reader, const Matrix* matrix);
// Ends every loan.
void upCacheRelease();
// Frees a region the cache gave the reader, or ends the loan.
void upCacheRegionDone(const UserPathReader* reader, regionRecord* region);

struct UpCacheStatus {
    std::int32_t bsize, bmax, rsize, rmax, blimit;
    bool inUse;
    std::uint32_t hits, misses; // lookups answered from the cache, or not
};
void upCacheStatus(UpCacheStatus* out);
// Evicts every rendering unless a region is lent; 1 when anything went.
int upCacheEmpty();

// A new context's MaxUPathItem.
void upCacheContextInit();

// Start-up (stage 0): an empty cache and its parameters.
void upCachePackageInit(int stage);

void setucacheparamsOp();
void ucachestatusOp();
