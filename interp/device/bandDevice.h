// The band device: a raster device that records its marks on a display
// list, one stream per band of a fixed number of rows, and has the host
// play them band by band into the rasters it supplies when the page is
// emitted or the list must be emptied early (a flush).  A device in direct
// mode flushes at its first mark into one frame raster and from then on
// marks into it at once.
//
// Pages: every display list travels with a BandPage; emitting hands the page
// (its list, or the rasters a flush filled) to the host's render callback,
// which gives it back through bandPageRelease when it is done.  A device
// destroyed while pages are out is freed when the last comes back.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/device/blockStore.h"
#include "interp/device/device.h"
#include "interp/device/displayList.h"
#include "interp/device/rasterDevices.h"

struct NameList;
struct PatternCell;
struct BandDevice;
struct BandPage;

// Modes: 0 direct (the first mark flushes into a frame), 1 recorded and
// flushable, 2 recorded only (band hosts and cells).
constexpr std::int32_t kBandModeDirect = 0;
constexpr std::int32_t kBandModeFlushable = 1;
constexpr std::int32_t kBandModeRecorded = 2;

constexpr std::uint32_t kFatalBandMissingCallback = 0xF1001009u;
constexpr std::uint32_t kFatalBandRecordKind = 0xF100100Cu;
constexpr std::uint32_t kFatalBandBothRasters = 0xF1001079u;
constexpr std::uint32_t kFatalBandFlushState = 0xF100107Au;
constexpr std::uint32_t kFatalBandBlocksHeld = 0xF1001002u;

// What emitPage hands the host's render callback; the callback may hand
// back a raster to go on drawing on (copypage of a flushed page).
struct BandRenderRequest {
    BandPage* page;
    PaintDescriptor* frame;          // the frame a flush filled, or none
    PaintDescriptor** bandRasters;   // the band rasters a flush filled, or none
    std::uint32_t* bandFlags;        // the flushed page's band-flags word, or none
    std::int32_t hookD;
    std::int32_t finished;           // 1 showpage, 0 copypage
    void* client;
    std::int32_t copies;
    std::int32_t* bandCosts;         // when the list goes with the page
    PaintDescriptor** frameOut;
    PaintDescriptor*** bandRastersOut;
    std::int32_t hookResult, hookA, hookB, hookC;
    std::int32_t colorantCount;
    std::int32_t* colorantIndices;
};

// The host's side: a raster for a flush (exactly one of a frame or one
// raster per band), the render of an emitted page (0: refused), and the
// return of rasters the device no longer draws on.
using BandGetRasterProc = int (*)(void* client, PaintDescriptor** frame, PaintDescriptor*** bandRasters);
using BandRenderPageProc = int (*)(const BandRenderRequest* request);
using BandReleaseFrameProc = void (*)(void* client, PaintDescriptor* frame);
using BandReleaseRastersProc = void (*)(void* client, PaintDescriptor** bandRasters);
using BandFlushProc = void (*)(BandDevice* device, void* client);
using BandDestroyProc = void (*)(void* argument, BandDevice* device);
// The device's colour procedure: (conversion word, the slot's arguments,
// colour argument word).
using BandColourProc = void (*)(std::uint32_t conversion, const void* space, const float* components,
                                const void* transfer, const void* rendering, std::uint32_t* extension,
                                std::uint8_t out[4], std::uint32_t colourArgument);

// The arguments of bandDeviceCreate.
struct BandDeviceSpec {
    Matrix matrix;
    std::int32_t bandHeight;
    std::int32_t width, height;
    std::uint32_t classCode, paintKind;
    std::uint32_t rasterWords[2];
    const DeviceImageRecord* imageRecord;  // required
    std::uint32_t colourArgument;
    std::int32_t mode;
    const BlockStoreProcs* storeProcs;
    void* client;
    BandDestroyProc destroy;
    void* destroyArgument;
    const DeviceCallbacks* callbacks;
    BandColourProc colour;
    BandGetRasterProc getRaster;          // required
    BandRenderPageProc render;            // required
    BandReleaseFrameProc releaseFrame;    // required
    BandReleaseRastersProc releaseRasters;  // required
    const NameList* colorantNames;
    const NameList* extraColorants;
    std::uint32_t outputOption;
    std::uint32_t conversion;
};

struct BandDevice {
    FrameDevice frame;              // the frame-buffer head: raster record, matrix, bounds, callbacks
    void* clientRecord;
    BandDevice* next;
    std::int32_t bandHeight;
    std::int32_t mode;
    DisplayList* list;
    BandPage* page;
    PaintDescriptor** bandRasters;
    std::int32_t aborted;
    std::int32_t cell;
    BandDestroyProc destroy;
    void* destroyArgument;
    void* client;
    std::int32_t pagesInFlight;     // negative: destruction pending
    BandColourProc colour;
    const BlockStoreProcs* storeProcs;
    BandFlushProc flush;
    BandGetRasterProc getRaster;
    BandRenderPageProc render;
    BandReleaseFrameProc releaseFrame;
    BandReleaseRastersProc releaseRasters;
    PatternCell* patternCell;       // a pattern or form cell's device: its cell
    std::int32_t recording;         // a cell's device whose contents are still being recorded: it holds a use of its cell
    void* rgbConversion;            // a cell of a frame device: the frame raster's colour conversion
};

struct BandPage {
    BandPage* next;
    DisplayList* list;
    PaintDescriptor* frame;
    PaintDescriptor** bandRasters;
    BandDevice* device;
    std::int32_t keep, drop, retained, finished;
    std::int32_t* colorantIndices;
    std::uint32_t bandFlags;
};

inline BandDevice* bandDeviceOf(Device* d) { return reinterpret_cast<BandDevice*>(d); }
inline Device* bandDeviceHead(BandDevice* b) { return &b->frame.head.raster.head; }

// Builds the band tables once (1; 0 when memory was short, nothing kept).
int bandProcsInitOnce();
const DeviceProcs* pageBandProcs();

// The page's band device, or none (out of memory, a band height below 1,
// a negative size).  A missing required callback or image record is an
// impossible state.  An output option word with spot colorants on a device
// that does not record every page (mode other than 2) cannot be built:
// configurationerror.  The flush procedure is bandFlushToRaster.
Device* bandDeviceCreate(const BandDeviceSpec* spec);
// The page device's raster device: bandDeviceCreate with the page store
// procedures (spilling, the page hooks) in place of the spec's.  None when
// either cannot be made.
Device* pageRasterDeviceCreate(const BandDeviceSpec* spec);
// A pattern or form cell's raster device: it records every mark (mode 2)
// on a list of its own, which page devices play wherever the cell is
// painted.  It has no host: the spec's callbacks are not used, and a mark
// the list cannot take gives the cell up (the device is aborted) unless the
// caller installs another flush procedure.
Device* cellBandDeviceCreate(const BandDeviceSpec* spec);
// The page devices' cell player: plays a cell device's list into the raster
// with the cell's origin at the offset, through the outer clip (in the
// cell's coordinates), halftones phased by the phase colour.  0 for a device
// that is not a cell band device, or a cell given up; *empty: nothing
// painted.
int bandCellPlay(PaintDescriptor* raster, const std::int32_t offset[2], Device* cell, regionRecord* outerClip,
                 const MarkColour* phase, int* empty);
// Empties and frees the device: its page's rasters go back to the host,
// the destroy callback runs, then the frame-buffer destroy.
void bandDeviceFree(BandDevice* device);

// A new display list for the device (its BandPage with it); none when
// memory is short.
DisplayList* bandListCreate(BandDevice* device);
// The list's page, device and largest cell raster.
BandPage* bandListPage(DisplayList* list);

// ---- Pages ----

// The page band device's emitPage: nothing for 0 copies or a device without
// colorants; otherwise the page goes to the render callback.
int pageBandEmitPage(Device* device, int finished, std::int32_t hookD, std::int32_t copies, std::int32_t hookResult,
                     std::int32_t hookA, std::int32_t hookB, std::int32_t hookC);
// Renders what is recorded now through the device's flush procedure; an
// error marks a device without band rasters aborted and passes on.
void displayListFlush(BandDevice* device);
void bandFlushToRaster(BandDevice* device, void* client);
// The renderer's (and emitPage's) return of a page.
void bandPageRelease(BandPage* page);
// Plays band `index` of the page's list into the raster as colour plane
// `plane` (releasing on the last plane); 1 when nothing was painted.
int bandRender(BandPage* page, std::int32_t index, std::int32_t plane, PaintDescriptor* raster, int lastPlane,
               std::uint32_t* bandFlags);

// Memory: spill the largest stream of a store (or of any band device's
// list), flush the first band device that has something recorded, and the
// marking module's reclaim procedure built on them.
int bandDevicesSpillOne(BlockStore* store);
int bandDevicesFlushOne();
using BandWaitProc = int (*)(std::int32_t need);
void bandWaitProcSet(BandWaitProc proc);
int markingMemoryReclaim(std::int32_t need);

// Band devices and pages in flight (tests).
BandDevice* bandDeviceList();
std::int32_t bandPagesInFlight();
// Forgets the tables and lists (a fresh interpreter memory; tests).
void bandDeviceModuleReset();

// ---- Pattern and form cells ----

// Whether the device is a band device (a page's or a cell's).
bool bandDeviceIs(Device* device);
// The cell a cell band device records for, or none (any other device).
PatternCell* bandDevicePatternCell(Device* device);
// Records a chain on the device's list (a cell's or a page's).
int bandDeviceMark(Device* device, regionRecord* mark, regionRecord* clip, MarkColour* colour);
// Records a cell painted on the device: 1 recorded, 0 refused (the caller
// paints it another way).  Out of memory for a list: limitcheck.
int bandDeviceRecordCell(BandDevice* device, Device* cell, regionRecord* clip, const std::int32_t offset[2],
                         MarkColour* colour);
// Whether the device is a cell band device whose list can be played now.
bool bandCellPlayable(Device* cell);
// Plays a cell's list into the raster without the playability test (the
// cell's paint procedure, inside a page's playback).
void bandCellPlayInto(PaintDescriptor* raster, const std::int32_t offset[2], BandDevice* cell,
                      regionRecord* outerClip, const MarkColour* phase, int* empty);
// The table of cell band devices that record for a cell of the pattern
// cache (made by bandProcsInitOnce).
const DeviceProcs* cellBandProcs();

// Cell band devices for the cells of the pattern cache, made by any raster
// device once band devices exist (its makePatternCellDevice and
// makeFormCacheDevice): the cell records on a list of one band.  None for
// a retry, a cell beyond 16000 pixels from the origin, no memory or a cell
// the cache refuses.
Device* patternBandCellCreate(Device* parent, const void* geometry, const std::int32_t* phase, const float* parts,
                              std::int32_t paintType, std::int32_t retry);
Device* formBandCellCreate(Device* parent, void* box);
// A frame device's paintDeviceContents once band cells exist: the cell's
// list played into the frame raster; 0 when the cell cannot be played.
int framePaintCell(Device* frame, Device* cell, regionRecord* clip, const std::int32_t offset[2], MarkColour* colour);
// Fills the cell slots of the band tables and of the raster devices' cell
// strategy (bandProcsInitOnce).
void bandCellTablesInit(DeviceProcs* cellTable);
