// The pattern and form cell cache: the bookkeeping under the cell devices
// the page device makes.  One PatternCell per cell device, the list of all
// cells, a byte budget per kind (patterns and forms) with its parameters,
// the allocator charging the cells' memory to those budgets, eviction by
// age, a reserve of spare display-list blocks for cell rendering and the
// page manager's client that reclaims memory from the cache.
//
// The cache never frees a cell's raster itself: it asks the cell's owner
// (the cell device) to give the cell up, and the owner's release ends the
// last use, which unlinks and frees the record.  Everything touching the
// list, the totals or the counters runs under the interpreter monitor.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"

struct Device;
struct MarkColour;
struct regionRecord;

constexpr std::int32_t kCellKindPattern = 0;
constexpr std::int32_t kCellKindForm = 1;

constexpr std::int32_t kMaxPatternCacheDefault = 100000;
constexpr std::int32_t kMaxFormCacheDefault = 100000;
constexpr std::int32_t kMaxPatternItemDefault = 20000;
constexpr std::int32_t kMaxFormItemDefault = 100000;
// A cell record's own share of its charge.
constexpr std::int32_t kCellRecordCharge = 160;
// Step vectors and BBox extents beyond this many pixels get no cell.
constexpr float kCellMaxExtent = 16000.0f;

using PatternCellReleaseProc = void (*)(void* owner);
// Asked to give the cell up (kind, or a block count from the raster
// reserve); answers what it freed (pages for the page manager).
using PatternCellPurgeProc = std::int32_t (*)(void* owner, std::int32_t kindOrBlocks);
// A run of pages moved (old and new address as the page manager gives
// them, bytes): non-zero when the owner used that run.
using PatternCellRelocateProc = int (*)(void* owner, void* first, void* second, std::int32_t bytes);
// The cell's mark procedure: the page device calls it through its mark
// forwarding to put one repetition of the cell at a device position.
using PatternCellPaintProc = int (*)(Device* device, const std::int32_t origin[2], Device* cellDevice,
                                     regionRecord* region, const std::int32_t position[2], const MarkColour* colour);
using PatternCellRasterProc = int (*)(void* owner);

struct PatternCell {
    PatternCell* next;
    std::uint32_t useStamp;
    std::int32_t blockNeed;
    PatternCellRasterProc rasterProc;
    void* ownerData;
    PatternCellReleaseProc releaseCallback;
    PatternCellPurgeProc purgeCallback;
    PatternCellRelocateProc relocateCallback;
    PatternCellPaintProc paintProc;
    std::int32_t bytesCharged;
    std::int32_t baseCharge;
    std::int32_t kind;
    std::int32_t aborted;
    std::int32_t state;
    std::int32_t phaseAtCreation[2];
    Fixed step1[2], step2[2];
    float matrixTranslation[2];
    std::int32_t windowOffset[2];
    std::int32_t bboxOrigin[2];
    std::int32_t repeatCount[2];
    std::int32_t activeUses;
    std::int32_t holders;
    float step1Length, step2Length;
    std::int32_t ownerValue;
    Matrix tileMatrix;
    void* ownerData2;
};

// ---- Cells ---------------------------------------------------------------------------

// A pattern cell for the device target, or null (steps or BBox too big,
// memory or budget short, a degenerate step pair); nothing is left behind
// on null.  ownerData2 is the cell device: its default matrix gives the
// cell's matrix translation.
PatternCell* patternCellCreate(Device* target, void* owner, PatternCellReleaseProc release,
                               PatternCellPurgeProc purge, PatternCellRelocateProc relocate,
                               PatternCellPaintProc paint, std::int32_t extraBytes, const std::int32_t phase[2],
                               const float step1[2], const float step2[2], const float bboxOrigin[2],
                               const float bboxSize[2], std::int32_t ownerValue, void* ownerData2);
PatternCell* formCellCreate(Device* target, void* owner, PatternCellReleaseProc release, PatternCellPurgeProc purge,
                            PatternCellRelocateProc relocate, PatternCellPaintProc paint, std::int32_t extraBytes);
PatternCell* patternCellNew(Device* target, void* owner, PatternCellReleaseProc release, PatternCellPurgeProc purge,
                            PatternCellRelocateProc relocate, PatternCellPaintProc paint, std::int32_t extraBytes,
                            std::int32_t kind);
// flag 1: a holder (owner reference), 0: a marking use.
void patternCellUseBegin(PatternCell* cell, int flag);
// The last holder or use frees the record (telling the owner); a cell that
// grew beyond its kind's item limit is purged when its last use ends.
void patternCellUseEnd(PatternCell* cell, int flag);
std::int32_t patternCellRasterReserve(PatternCell* cell, std::int32_t blocks, PatternCellRasterProc proc);
void patternCellAbort(PatternCell* cell);
std::int32_t patternCellAborted(const PatternCell* cell);
void patternCellSetState(PatternCell* cell, std::int32_t value);
std::int32_t patternCellState(const PatternCell* cell);
std::int32_t patternCellSize(const PatternCell* cell);
std::int32_t patternCellUser(const PatternCell* cell);
PatternCellPaintProc patternCellPaintProc(const PatternCell* cell);
PatternCellRasterProc patternCellRasterProc(const PatternCell* cell);
void* patternCellOwnerData(const PatternCell* cell);
// The cell whose cell device (second owner value) is this device, or null.
PatternCell* patternCellOfDevice(const Device* device);

// ---- Memory and budget ---------------------------------------------------------------

// size + 4 below 8192 bytes, else whole 8192-byte pages of size + 4.
std::int32_t patternCacheCharge(std::int32_t size);
// 1 when the charge of size was added to the cell and its kind's total.
int patternCacheReserve(std::int32_t size, PatternCell* cell, std::int32_t* charge = nullptr);
void patternCacheRelease(std::int32_t size, PatternCell* cell);
// A zeroed block charged to the cell, or null.
void* patternCacheAlloc(std::int32_t size, PatternCell* cell);
void patternCacheFree(void* block, PatternCell* cell);
// Evicts the kind's cells until its total plus size fits: 1 when it fits.
int patternCachePurge(std::int32_t size, std::int32_t kind, int flag);
PatternCell* patternCacheOldest(std::uint32_t floor, std::int32_t kind);
int patternCacheReclaimOne();
std::int32_t maxPatternCacheGet();
std::int32_t maxFormCacheGet();
std::int32_t maxPatternItemGet();
std::int32_t maxFormItemGet();
// The kind's current total.
std::int32_t patternCacheTotal(std::int32_t kind);
// Spare display-list blocks reserved on the kind's account.
std::int32_t patternCacheSpareBlocks(std::int32_t kind);
std::int32_t patternCellCount();
PatternCell* patternCells();

// The page manager's client procedure.
int patternCacheMemClient(int request, std::int32_t count, void* first, void* second, void* data);

// The trim hook the raster device installs (its state-pool trim).
using PatternCacheTrimHook = void (*)(std::int32_t count);
void patternCacheTrimHookSet(PatternCacheTrimHook hook);
// What the marking side gives the cache: freeing memory elsewhere (non-zero
// when something was freed) and waiting for the rendering thread's page.
using PatternCacheRecoverProc = int (*)();
using PatternCacheAwaitProc = void (*)();
void patternCacheMarkingHooksSet(PatternCacheRecoverProc recover, PatternCacheAwaitProc await);

// Start-up: the four system parameters, the trim hook and the page
// manager's client.
void patternCacheInit();
// Per context: a new context (event 0) gets the item limits' defaults.
void patternContextInit(int event);

constexpr std::uint32_t kFatalCellParamRequest = 0xF1001070u; // a parameter request other than read or write
constexpr std::uint32_t kFatalCellAccount = 0xF100106Fu;      // a block account that cannot give
constexpr std::uint32_t kFatalCellParamIndex = 0xF1001072u;   // a parameter the pattern handler does not know
