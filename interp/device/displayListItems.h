// Display-list items beyond trapezoids and run tables: paint, clip shapes,
// masks (by mark-cache entry, compact, or with their bits copied into the
// source list), images and cell contents; and the playback that paints a
// band's items through their clips with their paint into a raster, or only
// gives back the references the items hold.
//
// Also the records the image side and the font side hand to the writer:
// an image's sample source with its sample colours computed when the image
// was marked (playback runs no PostScript and reads no graphics state), and
// the layout of a mask bitmap kept by the mark cache.
#pragma once

#include <cstdint>

#include "interp/device/displayList.h"
#include "interp/device/markCache.h"
#include "interp/device/markOps.h"
#include "interp/device/region.h"

struct Device;

constexpr std::uint16_t kDlMaskEntry = 1;
constexpr std::uint16_t kDlMaskCopied = 2;
constexpr std::uint16_t kDlImage = 6;
constexpr std::uint16_t kDlImageMask = 8;
constexpr std::uint16_t kDlPaint = 10;
constexpr std::uint16_t kDlCell = 34;
// Compact mask codes (low four bits of the opcode word).
constexpr std::uint16_t kDlMaskRightDown = 9;  // dx >= 0, dy >= 0
constexpr std::uint16_t kDlMaskRightUp = 7;    // dx >= 0, dy <= 0
constexpr std::uint16_t kDlMaskLeftDown = 5;   // dx <= 0, dy >= 0
constexpr std::uint16_t kDlMaskLeftUp = 3;     // dx <= 0, dy <= 0

constexpr std::uint32_t kFatalDlCellRefused = 0xF1001007u;

// ---- What the image side hands over ------------------------------------------------------

// The colours of an image's samples, computed on the interpreter thread in
// the image's graphics state when the image is marked: `entries` records of
// `entryBytes` bytes (for a sample value v, the record at v).  The writer
// copies them into the source list with the samples.
struct ImageColourTable {
    std::int32_t entries;
    std::int32_t entryBytes;
    const std::uint8_t* data;
};

// Flag bits of a sample source that the display list keeps.
constexpr std::uint16_t kImageSourceInterleaved = 0x8000;
constexpr std::uint16_t kImageSourceNoBandCopy = 0x4000;
constexpr std::uint16_t kImageSourceInterpolate = 0x0800;     // the job asked for smoothed samples
constexpr std::uint16_t kImageSourceColorantAmounts = 0x0200; // samples are amounts of colorant (CMYK, a colorant)
constexpr std::uint16_t kImageSourceFromList = 0x0100;  // read through the list's source while rendered
// Samples the device prepared when the image was marked: their colour-space
// code is the converter word, and they are amounts of colorant exactly when
// kImageSourceColorantAmounts is set.
constexpr std::uint16_t kImageSourcePrepared = 0x0400;
constexpr std::uint16_t kImageSourceKeptFlags =
    0xF000 | kImageSourceInterpolate | kImageSourcePrepared | 0x0200 | 0x0100;

// The samples of one image strip.  Sizes are 32-bit: no field wraps for
// images wider or taller than 32767 samples.
struct ImageSampleSource {
    std::uint16_t flags;
    std::int32_t format;            // the renderer's format word
    std::uint16_t components;
    std::uint16_t componentFormat;
    std::uint8_t bitsPerSample;
    std::int32_t rowBytes;
    std::int32_t rows;
    std::int32_t width;
    std::uint16_t widthFormat;
    std::int32_t renderWord;        // the renderer's last word
    std::int32_t sourceId;          // -1, -2, -3 or positive: the samples may be recorded
    std::int32_t converterWord;
    const std::uint8_t* planes[4];  // one plane when interleaved or of one component
    const float* decode;            // a pair per component, or null
    const ImageColourTable* colours;
    // A CIE-based image's current-colour record (its space) and colour
    // rendering record, as arena offsets (0: none).  Every item written
    // holds both through the image colour hooks until the list gives its
    // references back, so a restore or a new rendering before the page
    // prints changes nothing the page renders with.
    std::uint32_t colourRecord;
    std::uint32_t renderingRecord;
};

// ---- What the font side hands over ------------------------------------------------------

// A mask bitmap kept by the mark cache (kind has kMaskMarkCache) is always
// laid out so: the bitmap, then the entry that holds it.  The display list
// records the entry and keeps it with a reference.
struct CachedMaskBitmap {
    MaskBitmap bitmap;
    MarkCacheSlot* entry;
};
inline MarkCacheSlot* maskBitmapEntry(const MaskBitmap* mask)
{
    return (mask->kind & kMaskMarkCache) ? reinterpret_cast<const CachedMaskBitmap*>(mask)->entry : nullptr;
}

// ---- References the items hold -----------------------------------------------------------

// What the writer takes and playback gives back: a marking use of a screen
// set, a retain of a sampled transfer, a use of a cell's pattern cell, and
// the play of a cell's recorded contents.  The colour, screen and pattern
// code install theirs; any may be none.
struct DlReferenceHooks {
    void (*screenHold)(ScreenSet* screens);
    void (*screenUnhold)(ScreenSet* screens);
    void (*transferRetain)(const SampledTransfer* transfer);
    void (*transferRelease)(const SampledTransfer* transfer);
    void (*cellUseBegin)(Device* cell);
    void (*cellUseEnd)(Device* cell);
    // Plays a cell device's contents into the raster at the offset through
    // the outer clip; the phase colour gives the halftone phase the
    // raster's own marks get at that point of the list (and, for
    // an uncoloured pattern, the paint).  0: refused.  *empty: nothing
    // painted.
    int (*cellPlay)(PaintDescriptor* raster, const std::int32_t offset[2], Device* cell, regionRecord* outerClip,
                    const MarkColour* phase, int* empty);
};
void dlReferenceHooksSet(const DlReferenceHooks* hooks);
const DlReferenceHooks& dlReferenceHooks();

// The hold on a CIE-based image's colour and rendering records (arena
// offsets, either may be 0), installed by the image side.
struct DlImageColourHooks {
    void (*hold)(std::uint32_t colourRecord, std::uint32_t renderingRecord);
    void (*release)(std::uint32_t colourRecord, std::uint32_t renderingRecord);
};
void dlImageColourHooksSet(const DlImageColourHooks* hooks);

// ---- The writer -------------------------------------------------------------------------

// Each answers false when no block could be had (nothing more written).
// A paint item unless the band's current paint is the same (the extension
// and the descriptor pointer are not compared, the descriptor's second word
// is); when written the screen set is held, the transfer retained and the
// pattern device's cellPaintBegin must accept.
bool dlWritePaint(BandStream* band, const MarkColour* colour);
// The clip by serial (none: -1): unchanged, nothing; none, item 32; else
// the pieces of the clip chain over the band's rectangle between 12 and 14.
bool dlWriteClip(DisplayList* list, BandStream* band, regionRecord* clip);

// A region record of any kind with its clip and paint into every band it
// touches (kinds 1 to 4).  rowOffset: the record's origin y less the
// window translation y.  Whether the list still takes marks: false when a
// block could not be had or the source list is full (the caller flushes).
// A clip whose serial is 0 gets the next clip serial first.
bool dlWriteMark(DisplayList* list, regionRecord* record, std::int32_t rowOffset, regionRecord* clip,
                 const MarkColour* colour);
// Cell contents (item 34) into every band, each band taking a use of the
// cell.
bool dlWriteCell(DisplayList* list, regionRecord* clip, const MarkColour* colour, Device* cell, std::int32_t dx,
                 std::int32_t dy);
// The next clip serial (never 0 or -1).
std::uint32_t dlClipSerialNext();

// ---- Playback ---------------------------------------------------------------------------

struct DlPlayback {
    Device* device;               // handed to marking (its raster record: output option, image record)
    PaintDescriptor* raster;      // none: not painting
    std::int32_t offset[2];       // added to item coordinates to reach raster coordinates
    int paint;
    int release;
    regionRecord* outerClip;      // or none
    const MarkColour* paintOverride;
    const MarkColour* phaseOverride;
};
// Plays one band's items in order; answers 1 when nothing was painted.
// Trapezoids and masks are painted in batches of at most 20.
int bandPlayback(DisplayList* list, std::int32_t band, const DlPlayback* how);
// Gives back every reference the list's items hold and empties its bands.
void displayListDiscard(DisplayList* list);
// Everything the list holds goes back, and the list with its page: the
// references of its items, its blocks in memory and on disk, its spill
// file and its source list.  A list that cannot be read back whole goes
// all the same; that failure is raised once it is gone.
void displayListRelease(DisplayList* list);

// Words of the items (tests).
constexpr std::int32_t kDlPaintWords = 19;
constexpr std::int32_t kDlCellWords = 7;
constexpr std::int32_t kDlMaskEntryWords = 7;
constexpr std::int32_t kDlMaskCopiedWords = 12;
