// Device regions: the one form in which the marking side passes an area of
// device pixels.  A region is a chain of records; each record holds items of
// one kind (trapezoids, run tables, mask items or image items) in 16-bit
// coordinates local to the record's 32-bit origin.  Rows run down; every
// range of rows or columns is half-open.
//
// Also here: the records that travel with every mark (Trapezoid,
// MarkColour), the trapezoid sink's fields the emitters touch, the image
// item fields the region code reads, the box helpers and the pool of
// 2000-byte scratch blocks that intersections borrow.
#pragma once

#include <cstdint>

#include "interp/graphics/pathStore.h"

// ---- Boxes --------------------------------------------------------------------------

// {x0, x1, y0, y1}; the empty box is {32767, -32768, 32767, -32768}.
struct Box16 {
    std::int16_t x0, x1, y0, y1;
};
struct Box32 {
    std::int32_t x0, x1, y0, y1;
};
// Floating-point boxes are the path code's FloatBox: {x min, y min, x max,
// y max}.

// ---- Items --------------------------------------------------------------------------

// One edge of a trapezoid: x on the first row, x on the last row, x on the
// second row (16.16) and the slope per row (16.16).  An edge whose first
// and last x are equal is vertical; its 16.16 values are not read.
struct TrapEdge {
    std::int16_t first, last;
    std::int32_t x, slope;
};

// Rows y0 .. y1 - 1; a row covers the columns [left, right).
struct Trapezoid {
    std::int16_t y0, y1;
    TrapEdge left, right;
};
static_assert(sizeof(Trapezoid) == 28, "a trapezoid is 28 bytes");

// Rows y0 .. y1 - 1 of the box; the row data holds for each row a count n
// and n sorted, disjoint pairs [start, end).  The index has one entry (a
// 16-bit word offset into the data) for every 32 rows, or is null.
struct RunTable {
    Box16 box;
    std::int16_t length; // words of row data
    std::int16_t* data;
    std::int16_t* index;
};

// A mask bitmap's header: width and height in pixels, the data, a word and
// a kind word (0x100: kept by the mark cache; its data then starts with a
// word that is -1 for plain rows, else the byte size of a run stream).
// Plain data: height rows of (width + 31) / 32 raster words.
struct MaskBitmap {
    std::uint16_t width, height;
    const std::uint32_t* data;
    std::uint16_t word;
    std::uint16_t kind;
};
constexpr std::uint16_t kMaskMarkCache = 0x100;

struct MaskItem {
    std::int32_t x, y;
    const MaskBitmap* mask;
};

// The image operation record carried by kind-4 records: the region code
// reads its outline trapezoids; marking its mask flag.  The image-rendering
// side owns the rest.
struct ImageSampleSource;
struct ImageMarkItem {
    const void* matrix;
    std::int16_t x0, x1, y0, y1;
    std::int32_t columnOrigin, rowOrigin;
    std::int32_t trapCount;
    Trapezoid* traps;
    std::uint8_t maskFlag;
    std::uint8_t polarity;
    std::uint16_t word;
    const void* transfer;
    const ImageSampleSource* source;
};

// ---- Records ------------------------------------------------------------------------

enum RegionKind : std::int32_t {
    kRegionEmpty = 0,
    kRegionTraps = 1,
    kRegionRuns = 2,
    kRegionMasks = 3,
    kRegionImages = 4,
};

struct regionRecord {
    std::int32_t kind;
    Box16 box;
    regionRecord* next;
    std::int32_t originX, originY;
    std::uint32_t serial;
    std::int16_t count, capacity;
    void* items;
};

template <typename T>
inline T* regionItems(const regionRecord* r)
{
    return static_cast<T*>(r->items);
}

// Fatal ids of the region code.
constexpr std::uint32_t kFatalRegionKind = 0xF1001070u;
constexpr std::uint32_t kFatalRegionRange = 0xF1001071u;
constexpr std::uint32_t kFatalRegionRows = 0xF1001072u;

// ---- Records and chains -----------------------------------------------------------------

// Null when the pool cannot grow (the first call raises limitcheck when the
// pool cannot be made).
regionRecord* regionAlloc();
regionRecord* regionAllocOrFail();
regionRecord* regionInit(regionRecord* record, regionRecord* next);
void regionFreeChain(regionRecord* chain);
// Appends one item; answers the head of the chain, or null when memory is
// short (nothing allocated by the call is kept).
regionRecord* regionAddItems(regionRecord* region, std::int32_t kind, const void* item, std::int32_t itemSize,
                             const Box16* itemBox);
regionRecord* regionAddRunRow(regionRecord* region, const RunTable* table);
regionRecord* regionAddRunRowOrFail(regionRecord* region, const RunTable* table);
regionRecord* regionCopy(const regionRecord* chain);
regionRecord* regionCopyOrFail(const regionRecord* chain);
int regionTranslate(regionRecord* chain, std::int32_t dx, std::int32_t dy);
void regionSetOrigin(regionRecord* record, std::int32_t x, std::int32_t y);
bool regionIsRect(const regionRecord* record);
std::int32_t regionMemorySize(const regionRecord* chain);
void regionReleaseRuns(regionRecord* chain);
const std::int16_t* runRowAt(const RunTable* table, std::int32_t y);
void runTableIndexBuild(RunTable* table);
bool runTableCopy(const RunTable* source, RunTable* destination);
// Items a record holds in one item buffer.
std::int32_t regionItemCapacity(std::int32_t kind);

// ---- Boxes --------------------------------------------------------------------------

void bboxEmpty(Box16* box);
void bboxUnion(Box16* result, const Box16& a, const Box16& b);
void regionCopyHeader(Box16* result, const Box16& box);
void trapBounds(Box16* result, const Trapezoid& t);
void maskItemBounds(Box16* result, const MaskItem& m);
void regionBounds(const regionRecord* chain, Box32* result);
void regionBoundsShort(FloatBox* result, const regionRecord* chain);
void regionChainLocalBounds(const regionRecord* chain, Box16* result);

// ---- The 2000-byte block pool ------------------------------------------------------------

void* blockAlloc2000(std::int32_t* sizeOut);
void blockFree2000(void* block);
bool blockPoolReserve(std::int32_t n);
void blockPoolRelease(std::int32_t n);
void blockPoolReserveOne();
constexpr std::int32_t blockSize2000() { return 2000; }
// Blocks free in the pool (tests).
std::int32_t blockPoolFreeCount();

std::int32_t roundUpToMultiple(std::int32_t a, std::int32_t m);

// Forgets the pools (a fresh interpreter memory; tests).
void regionModuleReset();

// ---- Edge arithmetic shared by the region code and the fills ---------------------------------

// x of an edge on row k (0 .. n - 1) of a trapezoid of n rows.
inline std::int32_t trapEdgeXAt(const TrapEdge& e, std::int32_t k, std::int32_t n)
{
    if (e.first == e.last || k == 0)
        return e.first;
    if (k == n - 1)
        return e.last;
    return std::int32_t((std::int64_t(e.x) + std::int64_t(k - 1) * e.slope) >> 16);
}
