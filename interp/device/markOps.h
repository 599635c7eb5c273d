// Mark operation tables and paint descriptors.  A PaintDescriptor belongs
// to one raster (planes, stride, depth, paint model, selector); for each
// mark the selector fills MarkParams: the DevicePaint and the markOpTable
// of its paint kind (set, clear, constant pixel word, halftone), whose five
// slots paint a mask list, a trapezoid list, one run table, a mask list
// through one clip shape, and an image.
#pragma once

#include <cstdint>

#include "interp/device/region.h"

struct Device;
struct ScreenSet;
struct SampledTransfer;

// The colour record that travels with every mark.  `space` points at a
// colour-space descriptor of which marking reads only the second word, the
// family code, which is also the component selector: 0x7FFFFFFE None,
// 0x7FFFFFFF All, above 0 a separation's colorant index, -1 gray, -2 RGB,
// -3 CMYK, -6 device pixel.
struct MarkColour {
    ScreenSet* screens;
    std::int32_t phaseX, phaseY;
    std::uint8_t value[4];
    const std::int32_t* space;
    void* extension;
    std::int32_t overprint;
    Device* patternDevice;
    const SampledTransfer* transfer;
    // What a pattern cell being repeated adds to the phase its marks'
    // patterns are tiled from (patternTilesForRegion): each repetition of
    // a cell plays its marks moved, and the patterns painted inside the
    // cell keep their place in it, the phase each mark recorded, instead
    // of the page's.  Zero for marks outside any cell.  cellShiftPending:
    // the marks of the cell still add their own recorded phase.
    std::int32_t cellShiftX, cellShiftY;
    std::int32_t cellShiftPending;
};

// A phase worked out in 64 bits, held within 32 (a phase that far out puts
// every repetition off every device anyway).
inline std::int32_t markPhaseClamp(std::int64_t v)
{
    return std::int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

constexpr std::int32_t kColorantAll = 0x7FFFFFFF;
constexpr std::int32_t kColorantNone = 0x7FFFFFFE;
constexpr std::int32_t kFamilyGray = -1;
constexpr std::int32_t kFamilyRGB = -2;
constexpr std::int32_t kFamilyCMYK = -3;
constexpr std::int32_t kFamilyDevicePixel = -6;

inline std::int32_t markColourSelector(const MarkColour* c) { return c->space ? c->space[1] : kFamilyGray; }

// A pixel word or a halftone pattern (words in pixel order).  A solid paint
// still has a one-word pattern: its own pixel word.
struct DevicePaint {
    const std::uint32_t* patternStart;
    const std::uint32_t* patternEnd;
    std::int32_t rowWords;
    std::int32_t wrapShift;
    std::int32_t solid;
    std::uint32_t pixelWord;
    std::uint32_t colourId;
};

// Makes a paint solid with the pixel word.
void devicePaintSolid(DevicePaint* paint, std::uint32_t word);

// The renderer and raster format words a device hands to image rendering.
struct DeviceImageRecord {
    std::uint32_t words[20];
};

struct MarkParams;
struct PaintDescriptor;
struct ImageMarkItem;

// What marking asks of a paint model: the paint of a colour.  The paint
// models themselves live with the colour code.
struct PaintModel {
    void (*setColour)(PaintModel* model, const MarkColour* colour, DevicePaint* out, void* context);
    void* data;
};

struct markOpTable {
    void (*masks)(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip);
    void (*traps)(const Trapezoid* traps, std::int32_t count, MarkParams* params);
    void (*runs)(const RunTable* table, MarkParams* params);
    void (*masksClipped)(const Trapezoid* clipTrap, const RunTable* clipRuns, const MaskItem* items,
                         std::int32_t count, MarkParams* params);
    void (*image)(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* clipRuns,
                  MarkParams* params, const std::int32_t origin[2]);
};

using PaintSelectProc = int (*)(PaintDescriptor* d, const MarkColour* colour, const std::int32_t origin[2],
                                void* context, MarkParams* params, std::int32_t separation,
                                const DeviceImageRecord* imageRecord, std::uint32_t deviceWord);
using PaintEndProc = void (*)(PaintDescriptor* d, const MarkColour* colour, MarkParams* params);

struct PaintDescriptor {
    PaintSelectProc select;
    PaintEndProc end;
    void* hook1;
    void* hook2;
    void (*destroy)(PaintDescriptor* d);
    PaintModel* model;
    std::int32_t multiPlane;
    std::uint8_t planeCount;
    std::uint8_t currentPlane;
    std::uint8_t* planeUsed;
    std::int32_t deviceModel;
    void* conversion;
    std::uint32_t** planes;
    std::int32_t stride;
    std::int32_t hookAllowed;
    std::int32_t engineState;
    void* imageSource;
    std::int32_t log2Depth;
    std::uint32_t cacheWord;
    std::uintptr_t user;
    void (*flush)(PaintDescriptor* d);
    regionRecord* deferred;
    std::int32_t deferredX, deferredY;
};

struct MarkParams {
    const markOpTable* table;
    const MarkColour* colour;
    PaintDescriptor* descriptor;
    std::int32_t originX, originY;
    DevicePaint paint;
    void* context;
    void* extension;
    std::int32_t separation;
    DeviceImageRecord imageRecord;
    std::uint32_t deviceWord;
    std::uint32_t separationColour;
};

// The drawing-engine hook: when installed and allowed by a descriptor, it
// takes the marks instead of the tables.
struct MarkingHook {
    int (*mark)(MarkParams* params, MarkParams* same, DeviceImageRecord* record, void* context);
    void* second;
};

// The four main tables: set, clear, constant, halftone.
extern const markOpTable* markTableSet;
extern const markOpTable* markTableClear;
extern const markOpTable* markTableConst;
extern const markOpTable* markTableScreen;

extern const std::uint8_t* expand1to8;
extern const std::uint8_t* expand1to4;
extern const std::uint8_t* expand1to2;
extern const std::uint32_t leftEdgeMask[32];
extern const std::uint32_t rightEdgeMask[32];
// The bit of pixel i of a one-bit device word: 0x80000000 >> i.
extern const std::uint32_t pixelBitTable[32];

constexpr std::uint32_t kFatalDepth = 0xF1001090u;
constexpr std::uint32_t kFatalBothClips = 0xF1001091u;

// Start-up: the tables, the bit-expansion tables and the default model.
void markProcsInit();
PaintModel* defaultPaintModel();
int markParamsSelect(PaintDescriptor* d, const MarkColour* colour, const std::int32_t origin[2], void* context,
                     MarkParams* params, std::int32_t separation, const DeviceImageRecord* imageRecord,
                     std::uint32_t deviceWord);
std::int32_t depthLog2(std::int32_t bits);
void markingHookSet(const MarkingHook* hook);
const MarkingHook* markingHookGet();

// Slot 4: hands an image to image rendering through the one entry that the
// image-rendering side installs (none: the image paints nothing).
using ImageMarkEntry = void (*)(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count,
                                const RunTable* clipRuns, MarkParams* params, const std::int32_t origin[2]);
void imageMarkEntrySet(ImageMarkEntry entry);
void imageMarkSlot(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* clipRuns,
                   MarkParams* params, const std::int32_t origin[2]);

// The sample set-up of an image for a raster device (its image record, and
// its raster when it has one), which the image-rendering side installs:
// fills the fetch record when the device prepares the image's samples
// itself.  None installed: no device prepares images.
struct ImageFetchRecord;
using ImageSourceSetupEntry = void (*)(ImageMarkItem* item, const DeviceImageRecord* imageRecord,
                                       const PaintDescriptor* raster, ImageFetchRecord* record);
void imageSourceSetupEntrySet(ImageSourceSetupEntry entry);
void imageSourceSetupSlot(ImageMarkItem* item, const DeviceImageRecord* imageRecord, const PaintDescriptor* raster,
                          ImageFetchRecord* record);
// The page device's image record filled from its raster by the table rule
// (installed by the image-rendering side; none: the record stays as it is).
using DeviceImageRecordFill = void (*)(const PaintDescriptor* raster, DeviceImageRecord* record);
void deviceImageRecordFillSet(DeviceImageRecordFill fill);
void deviceImageRecordFillFrom(const PaintDescriptor* raster, DeviceImageRecord* record);

// The halftone pattern row of a device row: pointer into the pattern and
// the end of that row.  The screen code installs its own; the default
// takes row (y - phase y) mod the pattern's rows.
using ScreenRowProc = const std::uint32_t* (*)(const MarkColour* colour, const DevicePaint* paint, std::int32_t y,
                                               const std::uint32_t** rowEnd);
void screenRowSet(ScreenRowProc proc);
const std::uint32_t* screenRow(const MarkColour* colour, const DevicePaint* paint, std::int32_t y,
                               const std::uint32_t** rowEnd);

// ---- Fills -------------------------------------------------------------------------------

void FillMasksSet(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip);
void FillMasksClear(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip);
void FillMasksConst(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip);
void FillMasksScreen(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip);
void FillTrapsSet(const Trapezoid* traps, std::int32_t count, MarkParams* params);
void FillTrapsClear(const Trapezoid* traps, std::int32_t count, MarkParams* params);
void FillTrapsConst(const Trapezoid* traps, std::int32_t count, MarkParams* params);
void FillTrapsScreen(const Trapezoid* traps, std::int32_t count, MarkParams* params);
void FillRunsSet(const RunTable* table, MarkParams* params);
void fillRunsClear(const RunTable* table, MarkParams* params);
void fillRunsConst(const RunTable* table, MarkParams* params);
void fillRunsScreen(const RunTable* table, MarkParams* params);

// ---- Masks through a clip shape, and mask bitmaps -------------------------------------------

void MarkBitmapFill(const Trapezoid* clipTrap, const RunTable* clipRuns, const MaskItem* items, std::int32_t count,
                    MarkParams* params);
// The row expanded to the depth in the module's scratch buffer (pixel-order
// words, valid until the next call).
const std::uint32_t* rowExpand(const std::uint32_t* row, std::int32_t width, std::int32_t log2Depth);
const std::int16_t* runTableRow(const RunTable* table, std::int32_t y);
void maskRowOr(const MaskBitmap* mask, std::int32_t bitOffset, std::uint32_t* row, std::int32_t stride);
std::int32_t maskBitmapBytes(const MaskBitmap* mask);

// ---- 1-bit mask devices --------------------------------------------------------------------

// The wrapped tables of mask devices: every slot first flushes the device
// (unless flushed), then paints as the plain table; the set table's run
// slot keeps a first RunTable mark as a region instead of painting it.
// 1 when built (now or before), 0 when memory was short (nothing kept).
int markOpTablesBuildOnce();
extern const markOpTable* maskTables[4]; // set, clear, constant, halftone
int maskMarkSelect(PaintDescriptor* d, const MarkColour* colour, const std::int32_t origin[2], void* context,
                   MarkParams* params, std::int32_t separation, const DeviceImageRecord* imageRecord,
                   std::uint32_t deviceWord);
// Marks the descriptor flushed and paints a deferred RunTable mark.
void maskMarkFlush(PaintDescriptor* d);
void markPaintInit(std::uint32_t** planes, std::int32_t stride, PaintDescriptor* d);
void pixmapPaintInit(std::uint32_t** planes, std::int32_t stride, PaintDescriptor* d);

// Forgets the module's buffers (a fresh interpreter memory; tests).
void markModuleReset();
