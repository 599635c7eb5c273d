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
#include "interp/error/error.h"
#include "interp/device/markCache.h"
#include "interp/device/markOps.h"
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
    std::int32_t clipSerial;  // -1: no clip; 0: nothing written yet
    regionRecord* clipRegion;
    // The paint last written (valid once paintWritten is set) and the
    // colour-space stub whose second word is the paint's family.
    MarkColour paint;
    std::int32_t paintWritten;
    std::int32_t spaceStub[2];
    // The mask last written: compact items are relative to it.
    std::int32_t maskValid;
    std::int32_t maskX, maskY;
    MarkCacheSlot* maskEntry;
};

// The list: the store's public header, then the list's own fields.
struct BandDevice;
struct BandPage;
struct DisplayList {
    BlockStore store;
    std::int32_t bandHeight;
    std::int32_t bandCount;
    std::int32_t* bandCosts;
    std::int32_t bandRows;    // rows of the page (the last band may be shorter)
    BandDevice* device;       // the owning band device, or none
    BandPage* page;           // the page that travels with the list (freed with it)
    std::int32_t largestCell; // the largest cell raster painted into the list
};

// (y1 - y0 + band height - 1) / band height bands over the device box;
// null when memory is short (nothing kept).
DisplayList* displayListCreate(const BlockStoreProcs* procs, std::int32_t x0, std::int32_t x1, std::int32_t y0,
                               std::int32_t y1, std::int32_t bandHeight, bool relocatable);
// Frees the list with the page still attached to it.
void displayListDestroy(DisplayList* list);

// Steps that give something back and must all run whatever one of them
// raises: a page that fails, for any reason, gives back everything it
// held.  Each step runs under a frame of its own; raiseHeld() raises the
// first error again once every step has run (nothing when none failed).
class ReleaseSteps {
public:
    template <typename Step>
    void run(Step&& step)
    {
        if (failed_) {
            ErrorFrame later;
            later.protect(step);
        } else {
            failed_ = first_.protect(step);
        }
    }
    void raiseHeld() const
    {
        if (failed_)
            first_.reraise();
    }

private:
    ErrorFrame first_;
    bool failed_ = false;
};
BandStream* displayListBand(DisplayList* list, std::int32_t band);

// Item words: room for `words` words and the end mark in the cursor block
// (a new block when there is none; false when none could be had), the
// words themselves (32-bit values high half first) and the end mark.
bool dlReserve(BandStream* band, std::int32_t words);
inline void dlPut(BlockStream* st, std::int32_t w) { *st->cursor++ = std::uint16_t(w); }
inline void dlPut32(BlockStream* st, std::int32_t v)
{
    dlPut(st, std::int32_t(std::uint32_t(v) >> 16));
    dlPut(st, v & 0xFFFF);
}
inline void dlEndMark(BlockStream* st) { *st->cursor = kDlEnd; }
inline std::int16_t dlRead16(const std::uint16_t*& p) { return std::int16_t(*p++); }
inline std::int32_t dlRead32(const std::uint16_t*& p)
{
    std::uint32_t hi = *p++;
    std::uint32_t lo = *p++;
    return std::int32_t(hi << 16 | lo);
}
// Expands trapezoid items 16 .. 24 (p just after the opcode); answers the
// word after the item.  Other opcodes are an impossible state.
const std::uint16_t* bandTrapDecode(const std::uint16_t* p, std::uint16_t opcode, Trapezoid* out);
// A run-table piece (p just after the opcode); its row data stays in the
// block.
const std::uint16_t* bandRunDecode(const std::uint16_t* p, RunTable* out);

// What goes before a band's first item of a record: the paint and clip
// (or none) and the record's origin.  False when no block could be had.
using DlStateProc = bool (*)(BandStream* band, void* context, std::int32_t originX, std::int32_t originY);
// One run table cut by bands and blocks into the list's bands [firstBand,
// lastBand]; state before each band's first piece.
bool dlWriteRunTable(DisplayList* list, const RunTable& t, std::int32_t originX, std::int32_t originY,
                     std::int32_t rowOffset, std::int32_t firstBand, std::int32_t lastBand, DlStateProc state,
                     void* context);
// The bands [*b0, *b1] that rows [y0, y1) moved by rowOffset touch; false
// when none (above the page or below its last band).
bool dlBandRange(const DisplayList* list, std::int32_t y0, std::int32_t y1, std::int32_t rowOffset, std::int32_t* b0,
                 std::int32_t* b1);
bool dlWriteTrapsWith(DisplayList* list, const Trapezoid* traps, std::int32_t count, std::int32_t originX,
                      std::int32_t originY, std::int32_t rowOffset, DlStateProc state, void* context);
// Marks the list busy (the spill side leaves it alone) for a scope.
struct DlListBusy {
    explicit DlListBusy(DisplayList* l) : list(l) { list->store.busy += 1; }
    ~DlListBusy() { list->store.busy -= 1; }
    DlListBusy(const DlListBusy&) = delete;
    DlListBusy& operator=(const DlListBusy&) = delete;
    DisplayList* list;
};

// Each answers false when no block could be had (nothing written).
bool dlWriteTrapezoid(BandStream* band, const Trapezoid& t);
// The trapezoid's item into room already reserved.
void dlPutTrapezoid(BlockStream* st, const Trapezoid& t);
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
