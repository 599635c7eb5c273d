// Raster devices: the base procedure table every raster, band and cache
// device table is derived from; the frame-buffer device, which paints each
// mark at once into one raster; and the cache devices, small 1-bit rasters
// in mark-cache entries into which glyphs and cells are painted, trimmed to
// their ink when painting ends.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/device/device.h"
#include "interp/device/markCache.h"

// What describe slots fill: the kind word and one call of add for each key.
struct DeviceDescriber {
    std::int32_t kind;
    void (*add)(const char* key, std::int32_t value, DeviceDescriber* describer);
};

// ---- Bitmap sizes ----

// Rows of 32-bit words plus one header word.
std::uint32_t maskBytes(std::int32_t width, std::int32_t height);
// Rows of 32-bit words, plus a header word when bit 0 of the format is set.
std::uint32_t pixmapBytes(std::int32_t width, std::int32_t height, std::uint32_t format);
std::uint32_t cellBytes(std::int32_t width, std::int32_t height);

// ---- The base raster table ----

// The raster device head every table of this file reads: the device, its
// default matrix and bounds.
struct RasterDeviceRecord {
    rasterDevice raster;
    Matrix matrix;
    DeviceBounds bounds;
};

void deviceProcsBaseInit();
const DeviceProcs* baseRasterProcs();
// Covers the device bounds with rectangles of at most 32000 pixels a side
// around origins that are multiples of 16000, each marked in the colour.
void rasterErasePage(Device* device, const std::uint8_t value[4]);

// ---- Cache devices and cell bitmaps ----

// The caller's description of a glyph or cell to cache.
struct CacheDeviceDescription {
    std::int16_t width, height;
    std::uint32_t largest;         // bytes: a larger bitmap is not cached
    std::uint32_t leastRunStream;  // bytes: smaller bitmaps are never run streams
    const Matrix* matrix;
    MarkCacheSlot** result;        // the finished slot
    std::int32_t* offset;          // the ink's offset added here (two 16.16 values)
};

// A cache device (cells and glyphs of frame devices) or a mask device
// (glyphs of band devices: its data starts with a header word).
struct CacheDevice {
    RasterDeviceRecord head;
    MarkCacheSlot* slot;
    MarkCacheSlot** result;
    std::int32_t* offset;
    PaintDescriptor paint;
    std::uint32_t format;
    std::uint32_t leastRunStream;
    std::uint32_t* planes[1];
    std::int32_t rowBytes;
    std::int32_t headerWords;
};

// A bitmap request of the font machinery: the size it wants, and the bits
// and usable size it gets.
struct GlyphBitmapRequest {
    std::int32_t width, height;
    std::uint32_t size;
    std::uint32_t wanted;
    void* bits;
    std::uint32_t usable;
    std::uint32_t leastRunStream; // smaller bitmaps are never run streams
};

// None when the width is 0 (an empty in-use slot goes to the result), the
// bitmap is larger than allowed, or memory is short.
Device* pixmapDeviceCreate(const CacheDeviceDescription* description, std::uint32_t format);
void glyphDeviceProcsInit();
MarkCacheSlot* cellBitmapAlloc(Device* device, GlyphBitmapRequest* request);
MarkCacheSlot* cellBitmapStore(Device* device, MarkCacheSlot* slot, const GlyphBitmapRequest* request);
// The slot trimmed to its ink: a new committed entry of the ink's rows and
// columns (with a -1 header word when the format has 0x100 set), the ink's
// top-left corner added to offset as 16.16 values; no ink: an empty entry
// and offset {0, 0}.  The old entry stays when no new one can be made.
// headerWords: words before the bitmap in the slot's data.
MarkCacheSlot* entryTrimToInk(MarkCacheSlot* slot, std::uint32_t format, std::int32_t* offset,
                              std::int32_t headerWords = 0);
// A committed copy of length bytes of data in place of the slot.
// data must lie outside the cache: making the copy may compact the cache.
MarkCacheSlot* entryReplaceData(MarkCacheSlot* slot, const void* data, std::uint32_t length);
// A committed entry of the first length bytes of the slot's own data in
// place of the slot (length 0 or no data: an empty entry); the slot stays
// when no new entry can be made.
MarkCacheSlot* entryKeepLeading(MarkCacheSlot* slot, std::uint32_t length);

// Mask devices: 1-bit glyph bitmaps after a -1 header word, whose only
// RunTable mark is kept unpainted and, when nothing else is painted,
// stored straight as a run stream.  maskDeviceProcsInit answers 0 when the
// mask tables cannot be had.
int maskDeviceProcsInit();
Device* maskDeviceCreate(const CacheDeviceDescription* description, std::uint32_t format);
MarkCacheSlot* maskCacheAlloc(Device* device, GlyphBitmapRequest* request);
MarkCacheSlot* maskCacheStore(Device* device, MarkCacheSlot* slot, const GlyphBitmapRequest* request);
// The slot's bitmap (after its header word) as a run stream when that is
// smaller and the bitmap holds at least least bytes; else the slot.
MarkCacheSlot* maskRunStreamStore(MarkCacheSlot* slot, std::uint32_t least);

// The cell callbacks of frame devices: a cell is painted into a cache
// device of its own, one at a time.
struct CellContext {
    std::uint32_t format;
    std::int32_t active;
    Device* device;
    CacheDeviceDescription description;
    Matrix identity;
};
struct CellCallbacks {
    std::uint32_t (*bytes)(std::int32_t width, std::int32_t height);
    int (*begin)(MarkCacheSlot** result, std::int32_t* offset, std::int32_t width, std::int32_t height,
                 CellContext* context);
    int (*mark)(regionRecord* region, CellContext* context);
    void (*end)(CellContext* context);
    int (*release)(MarkCacheSlot* entry, const MarkCacheReleaseContext* context);
};
const CellCallbacks* cellCallbacksGet(Device* device);

// ---- The frame-buffer device ----

using FrameEmitProc = PaintDescriptor* (*)(PaintDescriptor* raster, void* client, int finished, std::int32_t hookD,
                                           std::int32_t copies);

struct FrameDevice {
    RasterDeviceRecord head;
    FrameEmitProc emit;
    void* client;
    DeviceCallbacks callbacks;
    void* callbackArg;
    std::int32_t allocated;
};

// What the frame device asks of the colour side: the counts of its paint
// model (red, green, blue and gray levels, and the first colour).
using PaintModelLevelsProc = void (*)(PaintModel* model, std::uint32_t levels[4], std::uint32_t* first);
void paintModelLevelsSet(PaintModelLevelsProc proc);

// Moves the translation so that device coordinates are centred on the
// raster (w x 0.5 for x, (h + 1) x 0.5 for y).
void deviceMatrixCentre(Matrix* matrix, std::int32_t width, std::int32_t height);
// The colour model code of the raster gives the conversion word and the
// colorant list.  None when the list cannot be made (a record allocated
// here is freed).
Device* frameDeviceInit(FrameDevice* record, const Matrix* matrix, std::int32_t width, std::int32_t height,
                        std::uint32_t classCode, std::uint32_t paintKind, PaintDescriptor* raster,
                        const DeviceImageRecord* imageRecord, std::uint32_t colourArgument, FrameEmitProc emit,
                        const DeviceCallbacks* callbacks, void* client, std::uint32_t outputOption);
void deviceProcsDeriveInit();
const DeviceProcs* frameProcsTable();
// The table through which frame devices make and paint pattern and form
// cells: no cells until band devices fill it.
DeviceProcs* cellStrategyTable();

// Forgets the tables (a fresh interpreter memory; tests).
void rasterDevicesReset();
