// Run-array bands: a band whose scanlines are lists of runs (length, pixel
// value) covering the whole width, painted by replacing the runs under a
// span and merging neighbours of equal value.  The run store lives in the
// band buffer's tail; nodes and rows refer to each other by byte offsets
// from the store's start (0: none).
//
// Node kind 1 (8 bytes): next, 16-bit length, 16-bit value (up to 16 bits
// a pixel).  Node kind 2 (12 bytes): next, 24-bit length, 32-bit value.
#pragma once

#include <cstdint>

struct RunStore {
    std::uint32_t nextFree;   // offset of the first free byte
    std::uint32_t bytesLeft;
    std::uint32_t width;      // row width in pixels
    std::uint32_t log2Depth;
    std::uint32_t kind;       // 1 or 2
    std::uint32_t freeKind1;
    std::uint32_t freeKind2;
};
static_assert(sizeof(RunStore) == 28, "the run store header is 28 bytes");

struct RunRow {
    std::uint32_t first;
    std::uint32_t cursor;
    std::uint32_t cursorStart; // start x (24 bits), the row's node kind in the top 8
};
static_assert(sizeof(RunRow) == 12, "a run row is 12 bytes");

// The store header at the given place with its nodes after it; an internal
// error for 28 bytes or fewer, a kind other than 1 and 2, or kind 1 above
// 16 bits a pixel.
void runStoreInit(RunStore* store, std::uint32_t bytes, std::uint32_t width, std::uint32_t kind,
                  std::uint32_t log2Depth);
// One run of the whole width (several nodes past a node's longest run); 0
// when the store has no node left.
int runRowInit(RunStore* store, RunRow* row, std::uint32_t value);
// Paints [x, x + length); non-zero on success, 0 when the store ran out of
// nodes (the row may then hold part of the change).
int runRowPaint(RunStore* store, RunRow* row, std::uint32_t x, std::uint32_t length, std::uint32_t value);

std::uint32_t runNodeTake(RunStore* store);
void runNodeFree(RunStore* store, std::uint32_t node);
std::uint32_t runNodeMaxLength(const RunStore* store);
std::uint32_t runNodeBytes(const RunStore* store);
// A contiguous block of n nodes from the free space (0 when it does not
// fit), and the nodes after the last used one given back (only for the
// block taken last; lastUsed 0 gives back the whole block).
std::uint32_t runNodesTake(RunStore* store, std::uint32_t n);
void runNodesReturnTail(RunStore* store, std::uint32_t n, std::uint32_t block, std::uint32_t lastUsed);
// Writes a node's length and value (a renderer filling a block).
void runNodeSet(RunStore* store, std::uint32_t node, std::uint32_t length, std::uint32_t value);

// Reading a row: calls visit(length, value) for every node in order.
template <typename Visit>
void runRowForEach(const RunStore* store, const RunRow* row, Visit&& visit);

// ---- Node access ---------------------------------------------------------------------------------

inline std::uint8_t* runStoreBytes(const RunStore* s)
{
    return reinterpret_cast<std::uint8_t*>(const_cast<RunStore*>(s));
}
std::uint32_t runNodeNext(const RunStore* s, std::uint32_t node);
std::uint32_t runNodeLength(const RunStore* s, std::uint32_t node);
std::uint32_t runNodeValue(const RunStore* s, std::uint32_t node);

template <typename Visit>
void runRowForEach(const RunStore* store, const RunRow* row, Visit&& visit)
{
    for (std::uint32_t n = row->first; n; n = runNodeNext(store, n))
        visit(runNodeLength(store, n), runNodeValue(store, n));
}

// ---- Run-array band marking ------------------------------------------------------------------------

struct PaintDescriptor;
struct MarkParams;
struct markOpTable;

// What the band marker marks into: one run-array buffer per plane (word 0
// the offset of its store from the buffer, word 1 spare, then one RunRow
// per scanline), the background, and the rows of the band being played.
struct RunBandTarget {
    std::uint8_t* buffers[4];
    std::uint32_t background;   // the value fresh rows get
    std::int32_t rowMask;       // L - 1 for a band of L rows, L a power of two; else -1
    std::int32_t rowLimit;
    std::uint32_t log2Depth;
};

// Lays the store and rows into the buffer for the descriptor's current
// plane and gives every row the background; an internal error when a row
// cannot be made (the band loop sizes the buffer).
void bandRunsInit(std::uint8_t* data, std::uint32_t size, PaintDescriptor* marker, std::uint32_t kind,
                  std::int32_t rows, std::int32_t rowLimit, std::uint32_t width);
// The target behind a band marker (its user word), or none.
RunBandTarget* bandTargetOf(PaintDescriptor* marker);
// Row y of the plane's buffer.
RunRow* bandRunRow(RunBandTarget* target, std::int32_t plane, std::int32_t y);
RunStore* bandRunStore(RunBandTarget* target, std::int32_t plane);
// The band mark procedures: runs, trapezoids and masks (plain or run
// stream, optionally through a clip trapezoid or run table).  A store out
// of nodes raises limitcheck.
const markOpTable* bandMarkTable();

// ---- Image segments ----------------------------------------------------------------------------

// Image rendering writes the pixels of a scanline into a run-array band as
// a segment: a block of nodes it fills one by one (runNodeSet, each of
// length 1 or more), recording the last node it wrote and, for a
// transparent segment, the value that leaves the row's pixel as it is.  A
// finished segment replaces the row's runs under it.
struct RunSegment {
    std::uint32_t unused;
    std::int32_t x0;
    std::int32_t length;
    RunRow* row;
    std::uint32_t block;
    std::int32_t transparent;
    std::int32_t finished;
    void* link;                     // what the slot held before (the mark's parameters)
    std::uint32_t lastNode;         // set by the renderer
    std::uint32_t transparentValue; // set by the renderer
    // The finished segment's runs (length, value pairs), kept for
    // repeating it on the next rows.
    RunStore* store;
    std::uint32_t* runs;
    std::uint32_t used;
    std::uint32_t capacity;
};

// The slot through which the scanline procedures find their segment: the
// mark's parameters before the first segment, then the segment state.  A
// segment still held when the slot goes (an image that raised mid-band
// never reached the end) is freed unfinished.
struct RunSegmentSlot;
void bandSegmentDrop(RunSegmentSlot* slot);
struct RunSegmentSlot {
    MarkParams* params;
    RunSegment* state;
    ~RunSegmentSlot()
    {
        if (state)
            bandSegmentDrop(this);
    }
};

// The four scanline-access procedures (opaque, transparent, begin, end),
// in the shape image rendering calls its band procedures.  Asked for row
// y from x0 to x1 they answer the node block for x1 - x0 pixels; asked
// with x1 = 0 they repeat the segment just rendered on row y.  A store
// without room raises limitcheck.
std::uint32_t* bandSegmentOpaque(void* slot, std::int32_t y, std::int32_t x0, std::int32_t x1);
std::uint32_t* bandSegmentTransparent(void* slot, std::int32_t y, std::int32_t x0, std::int32_t x1);
void bandSegmentBegin(void* slot);
std::int32_t bandSegmentEnd(void* slot);

// ---- The band marker ---------------------------------------------------------------------------

struct RasterFormat;
// A raster marker whose marks go into run-array bands: every paint kind
// takes the band table; the band target is made with it and goes with it
// (markerDestroy).  None when the marker cannot be had.
// Whether the marker is one bandMarkerCreate made (other markers use
// their user word for other things).
bool bandMarkerIs(const PaintDescriptor* marker);
PaintDescriptor* bandMarkerCreate(std::int32_t planeCount, std::uint32_t* const* planes, std::int32_t stride,
                                  const RasterFormat* format);
// The band the marker marks: its line count (a power of two makes rows
// wrap at it) and whether its background is all ones.
void bandTargetSetBand(PaintDescriptor* marker, std::int32_t lines, bool backgroundOnes);
