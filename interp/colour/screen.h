// Halftone screens: the threshold tile records, the sets that group one
// halftone's screens, the replicated tile storage and its addressing, and
// the pattern words made from a tile.
//
// A screen is a tile of threshold bytes (one per device pixel) of width W,
// height H and per-block shift S: the threshold of device pixel (x, y) is
// the byte at row y mod H and column (x - k S) mod W, k = floor(y / H).
// Built tiles are stored with their rows repeated to R = m W columns, in
// segments followed by 31 tail bytes so a reader can take 32 thresholds
// from anywhere in a segment; shifted tiles chain their segments through
// headers.  All counting happens under the interpreter monitor.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct ScreenPlan;
struct ScreenProcs;

// Screen record flags.
constexpr std::uint32_t kScreenSizeMask = 0x00FFFFFFu;
constexpr std::uint32_t kScreenTwoSquare = 1u << 25;
constexpr std::uint32_t kScreenFromFile = 1u << 26;
constexpr std::uint32_t kScreenStored = 1u << 27;
constexpr std::uint32_t kScreenSpot = 1u << 28;
constexpr std::uint32_t kScreenKeyed = 1u << 29;
constexpr std::uint32_t kScreenDeferred = 1u << 30;
constexpr std::uint32_t kScreenBuilt = 1u << 31;

constexpr std::int32_t kScreenMaxReferences = 32767;

struct ScreenRecord {
    std::uint32_t flags;
    std::int32_t references;
    std::int16_t height;
    std::int32_t width;
    std::int32_t rowShift;
    std::int32_t replicatedWidth;
    std::uint8_t* data;
    std::int32_t twoSquareX, twoSquareY;
    std::uint32_t screenId;
    std::uint32_t lruStamp;
    // Slots holding the record in sets with marking uses, and in sets with
    // holders.  Kept 32 bits wide so that no count can wrap.
    std::uint32_t markingUses;
    std::uint32_t holders;
    std::int32_t layoutSerial;
    std::uint8_t levelMap[256];
    std::int16_t smallest, largest;
    ScreenPlan* plan;
    const ScreenProcs* procs;
    ScreenRecord* next;
};

// The client record a set carries: the free procedure is called with the
// data when the set goes.
struct ScreenClient {
    std::uint32_t word0;
    std::intptr_t data;
    void (*free)(std::intptr_t data);
    std::uint32_t word3;
};

// The marking uses and the holders of a set are separate counts, so a use
// can never spill into the holders or the other way round.
struct ScreenSet {
    std::int32_t count;
    std::uint32_t* colorantKeys;
    std::uint32_t markingUses;
    std::uint32_t holders;
    bool preloaded;
    ScreenRecord** screens;
    ScreenClient client;
};

struct TileGeometry {
    std::int32_t width, height, shift;
};

struct ReplicaLayout {
    std::int32_t serial;
    std::int32_t mainWidth;
    std::int32_t mainStride;
    std::int16_t mainRows;
    std::int32_t secondOffset;
    std::int32_t secondWidth;
    std::int32_t secondStride;
    std::int16_t secondRows;
    std::int16_t kind;
};

// ---- Records and sets -------------------------------------------------------------

ScreenRecord* screenRecordCreate(const ScreenRecord* tmpl);
void screenRecordRetain(ScreenRecord* r);
void screenRecordRelease(ScreenRecord* r);
void screenRecordFree(ScreenRecord* r);
void screenListAdd(ScreenRecord* r);
ScreenRecord* screenListHead();
ScreenRecord* screenFindIdentical(const ScreenRecord* r);
bool screenLevelMapBuild(ScreenRecord* r);
std::uint32_t screenDataBytes(const ScreenRecord* r);

ScreenSet* screenSetCreate(std::int32_t n);
void screenSetAdd(ScreenSet* set, ScreenRecord* r, std::int32_t slot);
void screenSetRemove(ScreenSet* set, std::int32_t slot);
void screenSetUseBegin(ScreenSet* set);
void screenSetRelease(ScreenSet* set);
void screenSetHold(ScreenSet* set);
void screenSetUnhold(ScreenSet* set);
void screenSetFree(ScreenSet* set);
void screenSetFreeHookSet(void (*proc)(ScreenSet* set, void* arg), void* arg);
// True when some screen of the set is not built yet.
bool screenSetAnyActive(const ScreenSet* set);

// The memory reclaim hook of the marking back end that building retries
// after (answers non-zero when it freed something); none by default.
void screenReclaimHookSet(int (*hook)());
struct ScreenDescription;
// Builds the set under the monitor, retrying after the reclaim hook while
// the failure was a shortage of memory.
ScreenSet* screenSetPrepare(ScreenDescription* descriptions, std::int32_t count, std::int32_t n,
                            std::int32_t budget, const ScreenClient* client);
bool screenSetPrepareAll(ScreenSet* set, std::intptr_t* resources);

// Forgets every record and set (a fresh interpreter memory follows).
void screenRecordsReset();

// ---- Tile geometry and addressing --------------------------------------------------

void screenGetGeometry(const ScreenRecord* r, TileGeometry* out);
void screenChooseReplication(ScreenRecord* r, std::int32_t budget);
void replicaLayoutCompute(const ScreenRecord* r, ReplicaLayout* layout);
std::int32_t screenReplicaBytes(const ScreenRecord* r);
std::uint8_t* screenTileLocate(ScreenRecord* r, std::int32_t x, std::int32_t y, std::uint8_t** segmentEnd);
std::uint8_t* screenTileWrap(ScreenRecord* r, std::uint8_t* p, std::uint8_t** segmentEnd);
std::uint8_t* screenLocateCurrent(std::int32_t x, std::int32_t y, std::uint8_t** segmentEnd);
void screenLocateCurrentSet(ScreenRecord* r);
void screenBuildRowIndex(ScreenRecord* r);
void screenReplicate(ScreenRecord* r);
using ScreenRowPieceProc = int (*)(void* arg, const std::uint8_t* first, const std::uint8_t* end);
int screenForEachRow(ScreenRecord* r, ScreenRowPieceProc proc, void* arg);
// The storage of an unshifted tile: its width, row stride and rows.
std::uint8_t* ScreenGetTileInfo(ScreenRecord* r, std::int32_t* width, std::int32_t* stride, std::int32_t* rows);
std::int32_t screenNextSerial();
void screenTileCacheReset();

std::int32_t intGcd(std::int32_t a, std::int32_t b);
std::int32_t extendedGcd(std::int32_t a, std::int32_t b, std::int32_t* u, std::int32_t* v);
std::int64_t intLcm(std::int64_t a, std::int64_t b);
std::int32_t screenRowShift(std::int32_t a, std::int32_t b, std::int32_t m);

// ---- Pattern words -------------------------------------------------------------------

// A halftone pattern or a solid pixel word: pattern start and end, row
// width and wrap shift in words, solid flag, pixel word and colour id.
// (The seven-word paint of the mark tables; kept here until those land.)
struct HalftonePaint {
    std::uint32_t* start;
    std::uint32_t* end;
    std::int32_t rowWords;
    std::int32_t wrapShift;
    std::int32_t solid;
    std::uint32_t pixel;
    std::uint32_t colourId;
};

// Lays out a pattern for the screen at pixelsPerWord pixels a word; the
// storage comes from the gray-tile cache (null when it has none to give).
std::uint32_t* screenPatternLayout(ScreenRecord* r, HalftonePaint* paint, std::int32_t pixelsPerWord,
                                   std::int32_t* rows);
std::uint32_t ScreenReplicatedSize(const ScreenRecord* r, std::int32_t pixelsPerWord);
void tileAlignToWords(const TileGeometry& tile, std::int32_t* words, std::int32_t* rows, std::int32_t* wordShift,
                      std::int32_t pixelsPerWord);
// False when the combined tile does not fit 32 bits.
bool tileCombine(std::int32_t w1, std::int32_t h1, std::int32_t s1, std::int32_t w2, std::int32_t h2,
                 std::int32_t s2, std::int32_t* w, std::int32_t* h, std::int32_t* s);
const std::uint32_t* screenRow(std::int32_t phaseY, const HalftonePaint* paint, std::int32_t y,
                               const std::uint32_t** rowEnd);
const std::uint32_t* patternNextRow(const HalftonePaint* paint, const std::uint32_t* rowStart,
                                    const std::uint32_t** rowEnd);
void screenThresholdWords(std::int32_t level, const std::uint8_t** thresholds, std::uint32_t** out,
                          std::int32_t count, std::uint32_t xorMask);
void screenPatternWords(const std::uint32_t* source, std::uint32_t** out, std::int32_t n);
void ScreenPatternWordsShifted(const std::uint32_t* source, std::uint32_t** out, std::int32_t words,
                               std::int32_t bitShift);
void patternAdd(HalftonePaint* destination, const HalftonePaint* source);

// Internal error ids of the screen code.
constexpr std::uint32_t kFatalScreenCount = 0xf1001060u;
constexpr std::uint32_t kFatalScreenSerial = 0xf1001061u;
constexpr std::uint32_t kFatalScreenFetch = 0xf1001062u;
constexpr std::uint32_t kFatalScreenShifted = 0xf1001063u;
constexpr std::uint32_t kFatalScreenHook = 0xf1001064u;
constexpr std::uint32_t kFatalScreenFill = 0xf1001065u;
constexpr std::uint32_t kFatalScreenBuild = 0xf1001066u;
constexpr std::uint32_t kFatalGrayTile = 0xf1001067u;
