// Path records and the segment store.
//
// Every path (the current path and the clip of a graphics state, stroke
// outlines, user paths) is a PathRecord.  A path made of segments keeps
// them in a shared, counted SegmentStore: segment tags in chained blocks of
// 40 tags, points in chained blocks of 40 points, and the device-space
// bounding box kept up to date as segments are appended.  Points stay in
// 16.16 fixed point while every coordinate is below 16000 in magnitude; the
// first larger one turns the whole store into floats.
//
// All coordinates here are device coordinates.  The appenders raise
// undefinedresult for a segment with no moveto before it and for a
// coordinate that is not a finite number, and rangecheck for a point
// outside the box of a bounded path (setbbox).
#pragma once

#include <bit>
#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"
#include "interp/memory/arena.h"
#include "interp/memory/pool.h"

// A float box: x min, y min, x max, y max.
struct FloatBox {
    float xmin, ymin, xmax, ymax;
};

enum SegmentTag : std::uint8_t {
    kTagMoveTo = 0,
    kTagLineTo = 1,
    kTagCurveTo = 2,
    kTagClosePath = 3,
    kTagImplicitMoveTo = 4, // to the subpath start, right after every closepath
};

constexpr std::int32_t kSegmentBlockCapacity = 40;
// Coordinates below this magnitude are kept in 16.16.
constexpr float kFixedCoordinateLimit = 16000.0f;

// One point as stored: 16.16 or float bits, as the store's flag says.
struct StorePoint {
    std::uint32_t x, y;
};

struct TagBlock {
    TagBlock* next;
    std::int32_t capacity;
    std::int32_t count;
    std::uint8_t tags[kSegmentBlockCapacity];
};

struct PointBlock {
    PointBlock* next;
    std::int32_t capacity;
    std::int32_t count;
    StorePoint points[kSegmentBlockCapacity];
};

struct SegmentStore {
    FloatBox box;              // every point appended, curve controls included
    std::int32_t fixed;        // 1 while the points are 16.16
    std::int32_t segmentCount; // tags
    std::int32_t pointCount;
    TagBlock* firstTags;
    PointBlock* firstPoints;
};

// The append state of a path (the body of a segment holder, also used on
// its own as a scratch path).
struct SegmentAppender {
    SegmentStore* store;
    std::int32_t bounded;      // 1 after setbbox fixed the store's box
    TagBlock* lastTags;
    PointBlock* lastPoints;
    float startX, startY;      // subpath start while the store holds floats
    Fixed startFX, startFY;    // subpath start while the store is fixed
};

// ---- Path records -------------------------------------------------------------------

enum PathKind : std::uint8_t {
    kPathSegments = 0,     // a segment holder
    kPathIntersection = 1, // a deferred intersection of two paths
    kPathQuad = 2,         // four corners
    kPathStroke = 3,       // a deferred stroke outline
};

// PathRecord flags.
constexpr std::uint8_t kPathProtected = 0x80;     // outlines of a protected font
constexpr std::uint8_t kPathRegionEvenOdd = 0x40; // rule of the cached region
constexpr std::uint8_t kPathIsRect = 0x20;        // one axis-aligned rectangle
constexpr std::uint8_t kPathRectKnown = 0x10;     // kPathIsRect is valid

// A path.  Embedded by value in graphics states (which may live in VM), so
// its references are arena offsets.
struct PathRecord {
    FloatBox box;          // kinds 1 to 3 (kind 0 uses the store's box)
    std::uint8_t kind;
    std::uint8_t flags;
    std::uint16_t reserved;
    ArenaOffset region;    // cached device region, 0 when none
    ArenaOffset holder;    // 0 for an empty path
};

// The holders a PathRecord refers to; each starts with its count.
struct SegmentHolder {
    std::uint32_t refCount;
    std::uint32_t reserved;
    SegmentAppender appender;
};

struct QuadHolder {
    std::uint32_t refCount;
    FloatPoint corners[4]; // in path order
};

// ---- Appending ------------------------------------------------------------------------

void pathMoveTo(float x, float y, SegmentAppender* appender);
void pathLineTo(float x, float y, SegmentAppender* appender);
void pathCurveTo(float x1, float y1, float x2, float y2, float x3, float y3, SegmentAppender* appender);
void pathClosePath(SegmentAppender* appender);
void pathMoveToFixed(Fixed x, Fixed y, SegmentAppender* appender);
void pathLineToFixed(Fixed x, Fixed y, SegmentAppender* appender);
void pathCurveToFixed(Fixed x1, Fixed y1, Fixed x2, Fixed y2, Fixed x3, Fixed y3, SegmentAppender* appender);
// The core of moveto; implicit writes tag 4 and leaves the box alone.
void pathMoveToPoint(FloatPoint point, SegmentAppender* appender, int implicit);
void pathImplicitMoveToFixed(Fixed x, Fixed y, SegmentAppender* appender);
// Makes room for one segment of n points.
void segmentReserve(SegmentAppender* appender, std::int32_t n, bool isMoveto);

// ---- Stores ------------------------------------------------------------------------------

SegmentStore* segmentStoreNew();
void pathSegmentsFree(SegmentStore* store);
// A deep copy, or null for a null or empty store; limitcheck when a block
// cannot be had (nothing is kept then).
SegmentStore* segmentStoreCopy(const SegmentStore* store);
void segmentAppenderClear(SegmentAppender* appender);
void segmentAppenderAttach(SegmentAppender* appender, SegmentStore* store);
// Adds a device offset to every point and to the box.
void pathTranslate(SegmentStore* store, FloatPoint offset);
void segmentsToFloat(SegmentAppender* appender);
// Appends the source's segments to the destination; 0 when the source is
// empty.  Without bySegments the source's store is consumed.
int pathAppend(SegmentAppender* source, SegmentAppender* destination, int bySegments);
void pathReverse(SegmentAppender* appender);
// The last point of the store as floats.
void pathCurrentPoint(const SegmentAppender* appender, FloatPoint* out);
int pathBBoxWithoutTrailingMove(const SegmentAppender* appender, FloatBox* box);
int pathIsRectangle(const SegmentStore* store);
void bboxAddPoint(FloatPoint point, FloatBox* box, int start);
void bboxAddFixedPoint(Fixed x, Fixed y, FloatBox* box, int start);

// A point of a store as floats or as 16.16, whatever the store holds.
inline float storeFloat(std::uint32_t bits, bool fixed)
{
    if (fixed) {
        float f;
        fixedToFloat(std::bit_cast<Fixed>(bits), &f);
        return f;
    }
    return std::bit_cast<float>(bits);
}
inline std::uint32_t floatBits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint32_t fixedBits(Fixed f) { return std::bit_cast<std::uint32_t>(f); }

// A block from a pool that keeps one spare: the spare first.
template <typename T>
T* spareOrPoolGet(T*& spare, PoolRecord* pool, bool wait)
{
    T* b = spare;
    if (b)
        spare = nullptr;
    else
        b = static_cast<T*>(wait ? poolGet(pool) : poolTryGet(pool));
    return b;
}
// A freed block becomes the spare when there is none.
template <typename T>
void spareOrPoolPut(T*& spare, PoolRecord* pool, T* block)
{
    if (!spare)
        spare = block;
    else
        poolPut(pool, block);
}

// Start-up (stage 0): the pools.  Memory notifications 3 and 4 give the
// spares back.
void pathModuleInit(int stage);
void segmentPoolsLowMemory(int event);

// Fatal ids.
constexpr std::uint32_t kFatalPathKind = 0x28000101u;   // a path kind outside 0 to 3
constexpr std::uint32_t kFatalPathWalker = 0x28000102u; // a curve reached a flattening walk
