// Display lists: a band device's marks recorded per band as items in the
// streams of a block store, one stream per band, and played back band by
// band.  Items are 16-bit words (32-bit values high half first); an item
// never straddles two blocks, and a 0 word always follows the last item.
//
// Trapezoid items: 16 one row (4 words), 18 both edges vertical (5), 20 left
// vertical (10), 22 right vertical (10), 24 both sloped (15).  A vertical
// edge is one word (its x); a sloped edge six: first x, last x, 16.16 x,
// 16.16 slope.  Item 44 sets the origin of the items that follow; 12 and 14
// bracket a clip shape; 32 means no clip.
#pragma once

#include <cstdint>

#include "interp/device/blockStore.h"
#include "interp/device/region.h"

constexpr std::uint16_t kDlEnd = 0;
constexpr std::uint16_t kDlRuns = 4;
constexpr std::uint16_t kDlClipBegin = 12;
constexpr std::uint16_t kDlClipEnd = 14;
constexpr std::uint16_t kDlTrapRow = 16;
constexpr std::uint16_t kDlTrapRect = 18;
constexpr std::uint16_t kDlTrapLeftVertical = 20;
constexpr std::uint16_t kDlTrapRightVertical = 22;
constexpr std::uint16_t kDlTrapSloped = 24;
constexpr std::uint16_t kDlNoClip = 32;
constexpr std::uint16_t kDlOrigin = 44;

constexpr std::int32_t kDlTrapBatch = 20;
constexpr std::uint32_t kFatalDlBadOpcode = 0xF100100Cu;

// One band's stream: the block stream (its counters hold the origin x and
// y), the band's rectangle and the clip last written.
struct BandStream {
    BlockStream stream;
    std::int32_t x0, x1, y0, y1;
    std::int32_t clipSerial;  // -1: no clip
};

// The list: the store's public header, then the list's own fields.
struct DisplayList {
    BlockStore store;
    std::int32_t bandHeight;
    std::int32_t bandCount;
    std::int32_t* bandCosts;
};

// (y1 - y0 + band height - 1) / band height bands over the device box;
// null when memory is short (nothing kept).
DisplayList* displayListCreate(const BlockStoreProcs* procs, std::int32_t x0, std::int32_t x1, std::int32_t y0,
                               std::int32_t y1, std::int32_t bandHeight, bool relocatable);
void displayListDestroy(DisplayList* list);
BandStream* displayListBand(DisplayList* list, std::int32_t band);

// Each answers false when no block could be had (nothing written).
bool dlWriteTrapezoid(BandStream* band, const Trapezoid& t);
bool dlWriteOrigin(BandStream* band, std::int32_t x, std::int32_t y);
bool dlWriteNoClip(BandStream* band);
// Words an item for the trapezoid takes.
std::int32_t dlTrapezoidWords(const Trapezoid& t);

// Writes each trapezoid whole into every band its rows touch; rowOffset
// turns the trapezoids' rows into device rows counted from the device's
// top.  Before a band's first item of the record: no clip, then the origin.
// False when the writing stopped for want of a block.
bool dlWriteTrapList(DisplayList* list, const Trapezoid* traps, std::int32_t count, std::int32_t originX,
                     std::int32_t originY, std::int32_t rowOffset);

// Run tables (item 4: first row, end row, x0, x1, n, then n words of row
// data) are cut by bands and by blocks into whole rows; a row of 495 words
// or more goes as one-row pieces of at most 246 pairs, each in a block of
// its own.  Rows above the page are skipped.
bool dlWriteRunList(DisplayList* list, const RunTable* tables, std::int32_t count, std::int32_t originX,
                    std::int32_t originY, std::int32_t rowOffset);

// What playback hands out: batches of at most 20 trapezoids with their
// origin, run-table pieces (their data lies in the block being read), and
// the clip markers.
struct DlPlayer {
    void (*traps)(const Trapezoid* traps, std::int32_t count, std::int32_t originX, std::int32_t originY,
                  void* data);
    void (*clip)(std::uint16_t opcode, void* data);
    void* data;
    void (*runs)(const RunTable* table, std::int32_t originX, std::int32_t originY, void* data) = nullptr;
};
// The rows [lo, hi) of a trapezoid as trapezoids that paint exactly the
// pixels the whole one paints there (a piece whose sloped edge would read
// as vertical is given row by row); the number written to out, which has
// room for hi - lo pieces.
std::int32_t dlTrapRows(const Trapezoid& t, std::int32_t lo, std::int32_t hi, Trapezoid* out);

struct MarkParams;
// Paints one band's trapezoids and run tables into the band's raster through the mark
// table of params (its descriptor addresses the band's rows from 0): each
// trapezoid is cut to the band's rows first.
void dlRenderBand(DisplayList* list, std::int32_t band, MarkParams* params, int release);

// Plays one band's items from its start; with release the band's blocks go
// back as they are read.
void dlPlayBand(DisplayList* list, std::int32_t band, const DlPlayer* player, int release);
