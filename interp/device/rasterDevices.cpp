// The base raster table, the frame-buffer device and the cache devices.
#include "interp/device/rasterDevices.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/device/colorants.h"
#include "interp/device/markClip.h"
#include "interp/device/polygon.h"
#include "interp/device/rasterWords.h"
#include "interp/device/markCache.h"
#include "interp/device/runStream.h"

namespace {

// The tables are built in a chain, each starting as a copy of an earlier one: base to cell
// strategy and frame, frame to cache, cache to mask. The init functions must therefore run in that
// order. Because they are copies, a slot changed later in one table does not reach tables already
// derived from it.
DeviceProcs* baseProcs = nullptr;
DeviceProcs* frameProcs = nullptr;
DeviceProcs* cellStrategyProcs = nullptr;
DeviceProcs* cacheProcs = nullptr;
DeviceProcs* maskProcs = nullptr;
CellCallbacks cellTable;
PaintModelLevelsProc levelsProc = nullptr;

// These casts work only while the Device head sits at the very start of each record; the creating
// functions hand out the address of that inner head and the slots turn it back into the whole
// record.
RasterDeviceRecord* recordOf(Device* d) { return reinterpret_cast<RasterDeviceRecord*>(d); }
FrameDevice* frameOf(Device* d) { return reinterpret_cast<FrameDevice*>(d); }
CacheDevice* cacheOf(Device* d) { return reinterpret_cast<CacheDevice*>(d); }

// ---- Base slots ----

int markNothing(Device*, regionRecord*, regionRecord*, MarkColour*) { return 0; }
int noContents(Device*, Device*, regionRecord*, const std::int32_t*, MarkColour*) { return 0; }
void rasterGetDefaultMatrix(Device* d, Matrix* out) { *out = recordOf(d)->matrix; }
void rasterSetDefaultMatrix(Device* d, const Matrix* m) { recordOf(d)->matrix = *m; }
void rasterGetBounds(Device* d, DeviceBounds* out) { *out = recordOf(d)->bounds; }
ScreenSet* rasterDefaultHalftone(Device*) { return defaultScreenSet(); }
// Leaves both outputs untouched, so a caller on the base table keeps whatever it had stored there.
void noColourValue(Device*, const void*, const float*, const void*, const void*, std::uint32_t*, std::uint8_t*) {}
void rasterWindowTranslation(Device* d, std::int32_t out[2])
{
    out[0] = recordOf(d)->bounds.x0;
    out[1] = recordOf(d)->bounds.y0;
}
void rasterDestroy(Device* d, int) { memFree(d); }
void nothing(Device*) {}
Device* noGlyphDevice(Device*, void*) { return nullptr; }
Device* noPatternDevice(Device*, const void*, const std::int32_t*, const float*, std::int32_t, std::int32_t)
{
    return nullptr;
}
void noDescribe(Device*, void*) {}
void* rasterCellCallbacks(Device*) { return nullptr; }
int zero(Device*) { return 0; }
int noPixelDepth(Device*, std::int32_t) { return 0; }
regionRecord** rasterRegionList(Device*, std::int32_t* count)
{
    if (count)
        *count = 0;
    return nullptr;
}

} // namespace

// Rows are padded to whole 32-bit words, and one header word precedes the bitmap. A 33 by 10 mask
// takes 2 words a row, so 2 * 4 * 10 + 4 = 84 bytes.
std::uint32_t maskBytes(std::int32_t w, std::int32_t h) { return std::uint32_t((w + 31) / 32) * 4 * std::uint32_t(h) + 4; }

// Same row padding as maskBytes, but the extra 4 bytes are added only when the low bit of format
// is set. The alloc and store functions for cells must both size with this formula to agree.
std::uint32_t pixmapBytes(std::int32_t w, std::int32_t h, std::uint32_t format)
{
    return std::uint32_t((w + 31) / 32) * 4 * std::uint32_t(h) + ((format & 1) ? 4 : 0);
}

std::uint32_t cellBytes(std::int32_t w, std::int32_t h) { return std::uint32_t((w + 31) / 32) * 4 * std::uint32_t(h) + 12; }

void deviceProcsBaseInit()
{
    // A second call keeps the existing table, so pointers already handed out stay valid.
    if (baseProcs)
        return;
    const DeviceProcs* fwd = forwardingDeviceProcs();
    // Slots not assigned below, such as emitPage and prepareImageSource, stay null in the base
    // table; a derived table has to fill them before they can be called.
    auto* p = static_cast<DeviceProcs*>(memCallocOrReport(1, sizeof(DeviceProcs)));
    p->mark = markNothing;
    p->paintDeviceContents = noContents;
    p->getDefaultMatrix = rasterGetDefaultMatrix;
    p->setDefaultMatrix = rasterSetDefaultMatrix;
    p->getBounds = rasterGetBounds;
    p->getPageBounds = rasterGetBounds;
    p->defaultHalftone = rasterDefaultHalftone;
    p->colourToDeviceValue = noColourValue;
    p->windowTranslation = rasterWindowTranslation;
    p->destroy = rasterDestroy;
    p->releaseNotify = nothing;
    p->installNotify = nothing;
    p->cellPaintEnd = nothing;
    p->makeGlyphCacheDevice = noGlyphDevice;
    p->makeFormCacheDevice = noGlyphDevice;
    p->makePatternCellDevice = noPatternDevice;
    p->nullVariant = fwd->nullVariant;
    p->describe = noDescribe;
    p->erasePage = rasterErasePage;
    p->cellCallbacks = rasterCellCallbacks;
    p->glyphBitmapAlloc = fwd->glyphBitmapAlloc;
    p->glyphBitmapStore = fwd->glyphBitmapStore;
    p->spare30 = zero;
    p->spare31 = zero;
    p->spare32 = nothing;
    p->spare33 = zero;
    p->acceptPixelDepth = noPixelDepth;
    p->spare35 = nothing;
    p->regionList = rasterRegionList;
    // Published only once it is filled, so no caller of baseRasterProcs sees a half-built table.
    baseProcs = p;
}

const DeviceProcs* baseRasterProcs() { return baseProcs; }

// Paints the whole device bounds with one value through the device's own mark slot. Trapezoid
// coordinates are 16 bits wide, so the bounds are cut into tiles of at most 32000 by 32000, each
// expressed relative to an origin at its centre.
void rasterErasePage(Device* device, const std::uint8_t value[4])
{
    static const std::int32_t graySpace[2] = {0, kFamilyGray};
    MarkColour colour{};
    std::memcpy(colour.value, value, 4);
    colour.space = graySpace;
    DeviceBounds b;
    device->procs->getBounds(device, &b);
    // The result lies less than 16000 above low, so the first tile, which starts 16000 before its
    // origin, covers low. For low = -500 the origin is 0; for low = 1 it is 16000.
    auto firstOrigin = [](std::int32_t low) {
        // The least multiple of 16000 not below low.
        std::int64_t q = low >= 0 ? (std::int64_t(low) + 15999) / 16000 : -(std::int64_t(-low) / 16000);
        return std::int32_t(q * 16000);
    };
    // For columns -500 to 40000 the origins are 0 and 32000: the first tile covers -500 to 16000,
    // the second 16000 to 40000, held as -16000 to 8000. The stop test is made in 64 bits.
    for (std::int32_t oy = firstOrigin(b.y0); std::int64_t(oy) - 16000 < b.y1; oy += 32000)
        for (std::int32_t ox = firstOrigin(b.x0); std::int64_t(ox) - 16000 < b.x1; ox += 32000) {
            std::int32_t x0 = ox - 16000 > b.x0 ? ox - 16000 : b.x0, x1 = b.x1 < ox + 16000 ? b.x1 : ox + 16000;
            std::int32_t y0 = oy - 16000 > b.y0 ? oy - 16000 : b.y0, y1 = b.y1 < oy + 16000 ? b.y1 : oy + 16000;
            // Empty bounds give an empty tile, for which no region is allocated.
            if (x0 >= x1 || y0 >= y1)
                continue;
            Trapezoid t{};
            t.y0 = std::int16_t(y0 - oy);
            t.y1 = std::int16_t(y1 - oy);
            // A vertical edge: the same x at both ends and no slope. Offsets stay within 16000 of
            // the origin, and 16000 * 65536 = 1048576000 still fits a signed 32-bit value.
            t.left = TrapEdge{std::int16_t(x0 - ox), std::int16_t(x0 - ox), (x0 - ox) * 65536, 0};
            t.right = TrapEdge{std::int16_t(x1 - ox), std::int16_t(x1 - ox), (x1 - ox) * 65536, 0};
            Box16 box{std::int16_t(x0 - ox), std::int16_t(x1 - ox), std::int16_t(y0 - oy), std::int16_t(y1 - oy)};
            regionRecord* r = regionInit(regionAllocOrFail(), nullptr);
            r->originX = ox;
            r->originY = oy;
            regionRecord* full = regionAddItems(r, kRegionTraps, &t, sizeof t, &box);
            // When adding the item fails, the region is still held through r and has to be
            // released before the error leaves this function.
            if (!full) {
                regionFreeChain(r);
                raisePSError(kErrCodeLimitCheck);
            }
            // An error raised while marking would skip the normal release below, so it is caught,
            // the region chain freed, and the error passed on.
            ErrorFrame frame;
            if (frame.protect([&] { device->procs->mark(device, full, nullptr, &colour); })) {
                regionFreeChain(full);
                frame.reraise();
            }
            regionFreeChain(full);
        }
}

// ---- Cache devices ----

namespace {

// The address is worked out afresh from the slot's data on each call. Creating an entry can
// compact the cache and move the bitmap, so a pointer from here must not be kept across such a
// call.
std::uint32_t* slotWords(MarkCacheSlot* slot) { return arenaAt<std::uint32_t>(slot->data); }

int cacheDeviceMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    CacheDevice* c = cacheOf(d);
    // The zone may have moved the bitmap since the last mark.
    c->planes[0] = slotWords(c->slot) + c->headerWords;
    // Cache bounds start at 0, 0, so region coordinates are already bitmap coordinates.
    static const std::int32_t origin[2] = {0, 0};
    markThroughClip(d, &c->paint, origin, mark, clip, colour);
    return 0;
}

void cacheDeviceDestroy(Device* d, int abandon)
{
    CacheDevice* c = cacheOf(d);
    // Abandoning frees nothing: it only drops the place for the result, so that a later ordinary
    // destroy releases the slot instead of delivering it.
    if (abandon) {
        c->result = nullptr;
        return;
    }
    if (c->result) {
        // The slot passes to the result here and no longer belongs to the device; without a result
        // it is freed instead.
        c->slot->format = std::uint16_t(c->format);
        *c->result = entryTrimToInk(c->slot, c->format, c->offset, c->headerWords);
    } else {
        markCacheEntryFree(c->slot);
    }
    memFree(c);
}

void cacheDeviceErase(Device* d, const std::uint8_t*)
{
    CacheDevice* c = cacheOf(d);
    const DeviceBounds& b = c->head.bounds;
    // Only the bitmap rows are cleared. The header word of a mask lies before them and must
    // survive.
    std::memset(slotWords(c->slot) + c->headerWords, 0, std::size_t(c->rowBytes) * std::size_t(b.y1 - b.y0));
    // Marks still waiting to be painted belong to the page being erased; if kept, they would
    // appear on it later.
    if (c->paint.deferred) {
        regionFreeChain(c->paint.deferred);
        c->paint.deferred = nullptr;
    }
}

void cacheDeviceDescribe(Device*, void* describer)
{
    auto* dd = static_cast<DeviceDescriber*>(describer);
    dd->kind = 3;
    dd->add("GrayValues", 2, dd);
    dd->add("Colors", 1, dd);
    dd->add("FirstColor", 0, dd);
}

// Rows r0 .. r1 and columns c0 .. c1 holding ink; false without ink.
bool inkBounds(const std::uint32_t* bits, std::int32_t rowWords, std::int32_t height, std::int32_t* r0,
               std::int32_t* r1, std::int32_t* c0, std::int32_t* c1)
{
    // The starting values lie outside the range on both sides, so the first inked word sets both
    // first and last.
    std::int32_t top = -1, bottom = -1, first = rowWords, last = -1;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint32_t* row = bits + std::ptrdiff_t(y) * rowWords;
        // A whole-word test against zero is enough to find inked words; exact columns are worked
        // out afterwards from the two outermost word columns only.
        for (std::int32_t k = 0; k < rowWords; ++k)
            if (row[k]) {
                if (top < 0)
                    top = y;
                bottom = y;
                first = k < first ? k : first;
                last = k > last ? k : last;
            }
    }
    if (top < 0)
        return false;
    // The topmost bit of a loaded word is its leftmost pixel. ORing a word column over the inked
    // rows gives its outermost ink: with first = 1 and orFirst = 0x10000000 there are 3 leading
    // zeros, so the first column is 32 + 3 = 35.
    std::uint32_t orFirst = 0, orLast = 0;
    for (std::int32_t y = top; y <= bottom; ++y) {
        orFirst |= rasterLoad(bits + std::ptrdiff_t(y) * rowWords + first);
        orLast |= rasterLoad(bits + std::ptrdiff_t(y) * rowWords + last);
    }
    *r0 = top, *r1 = bottom;
    *c0 = first * 32 + __builtin_clz(orFirst);
    *c1 = last * 32 + 31 - __builtin_ctz(orLast);
    return true;
}

} // namespace

namespace {

// fresh, holding the slot's copy, takes the slot's place.
MarkCacheSlot* entrySwap(MarkCacheSlot* slot, MarkCacheSlot* fresh)
{
    // The size and format move across before the old slot is freed. From then on the old pointer
    // is dead, and callers must go on with the returned one.
    fresh->width = slot->width;
    fresh->height = slot->height;
    fresh->format = slot->format;
    markCacheEntryFree(slot);
    return fresh;
}

} // namespace

// Returns the slot to use from now on. data must lie outside the cache, because creating the new
// entry may move cached data before the copy is made.
MarkCacheSlot* entryReplaceData(MarkCacheSlot* slot, const void* data, std::uint32_t length)
{
    MarkCacheSlot* fresh = length ? markCacheEntryCreate(std::int32_t(length)) : nullptr;
    if (!fresh) {
        // Length zero turns the slot into an empty mark: data freed, size zero, the slot itself
        // kept. If instead the new entry could not be made, the slot comes back unchanged.
        if (length == 0) {
            if (slot->data)
                markCacheDataFree(slot->data);
            slot->data = 0;
            slot->width = slot->height = 0;
        }
        return slot;
    }
    std::memcpy(slotWords(fresh), data, length);
    return entrySwap(slot, fresh);
}

MarkCacheSlot* entryKeepLeading(MarkCacheSlot* slot, std::uint32_t length)
{
    if (!slot->data || length == 0)
        return entryReplaceData(slot, nullptr, 0);
    MarkCacheSlot* fresh = markCacheEntryCreate(std::int32_t(length));
    // Failing to shrink is harmless: the larger entry still holds the same leading bytes.
    if (!fresh)
        return slot;
    // Making the new entry may have compacted the cache and moved the
    // slot's data: its place is read only now.
    std::memcpy(slotWords(fresh), slotWords(slot), length);
    return entrySwap(slot, fresh);
}

// Replaces the bitmap by a copy cut to the smallest rectangle holding its ink. Source rows start
// headerWords into the data; bit 0x100 of format asks for a header word in the copy. If no new
// entry can be made, both slot and offset stay as they were.
MarkCacheSlot* entryTrimToInk(MarkCacheSlot* slot, std::uint32_t format, std::int32_t* offset,
                              std::int32_t headerWords)
{
    std::int32_t r0, r1, c0, c1;
    std::int32_t rowWords = (slot->width + 31) / 32;
    if (slot->width == 0 || !slot->data ||
        !inkBounds(slotWords(slot) + headerWords, rowWords, slot->height, &r0, &r1, &c0, &c1)) {
        // Without ink there is no rectangle to place, so the offset is zeroed and the entry
        // becomes an empty mark.
        if (offset)
            offset[0] = offset[1] = 0;
        return entryReplaceData(slot, nullptr, 0);
    }
    // The inked width is c1 - c0 + 1, rounded up to words. Columns 35 to 70 are 36 pixels, and (35
    // + 32) / 32 = 2 words.
    std::int32_t rows = r1 - r0 + 1, newWords = (c1 - c0 + 32) / 32;
    std::uint32_t header = (format & 0x100) ? 4 : 0;
    MarkCacheSlot* fresh = markCacheEntryCreate(std::int32_t(std::uint32_t(rows * newWords * 4) + header));
    if (!fresh)
        return slot;
    // The source address is taken only after the new entry exists, since making it may have moved
    // the old data.
    const std::uint32_t* src = slotWords(slot) + headerWords;
    std::uint32_t* out = slotWords(fresh);
    if (header)
        *out++ = kMarkCachePlainRows;
    // The first kept column becomes bit 0 of the copy. For c0 = 35 each output word begins one
    // word into the row and is shifted left by 3, taking its last 3 bits from the word after.
    std::int32_t shift = c0 % 32, skip = c0 / 32;
    for (std::int32_t y = 0; y < rows; ++y) {
        const std::uint32_t* row = src + std::ptrdiff_t(r0 + y) * rowWords;
        for (std::int32_t k = 0; k < newWords; ++k) {
            std::int32_t i = skip + k;
            // The last output word may reach past the end of the source row; words beyond it count
            // as blank rather than being read from the next row.
            std::uint32_t a = i < rowWords ? rasterLoad(row + i) : 0;
            std::uint32_t b = i + 1 < rowWords ? rasterLoad(row + i + 1) : 0;
            // A zero shift is handled apart because shifting a 32-bit value by 32 is undefined.
            std::uint32_t w = shift ? (a << shift) | (b >> (32 - shift)) : a;
            // With 36 columns the last word keeps 36 % 32 = 4 pixels: the mask is the complement
            // of 0x0FFFFFFF, which leaves the top four bits.
            if (k == newWords - 1 && (c1 - c0 + 1) % 32)
                w &= ~(0xFFFFFFFFu >> ((c1 - c0 + 1) % 32));
            rasterStore(out + std::ptrdiff_t(y) * newWords + k, w);
        }
    }
    fresh->format = std::uint16_t(format);
    fresh->width = std::uint16_t(c1 - c0 + 1);
    fresh->height = std::uint16_t(rows);
    markCacheEntryFree(slot);
    // The offset is 16.16 and grows by what was cut off the low sides, so the smaller bitmap still
    // lands in the same place. Cutting 35 columns adds 35 << 16.
    if (offset) {
        offset[0] += c0 << 16;
        offset[1] += r0 << 16;
    }
    return fresh;
}

namespace {

// A cache or mask device over a fresh slot of size bytes (a header word of
// -1 first for masks).
Device* cacheDeviceMake(const CacheDeviceDescription* desc, std::uint32_t format, bool mask)
{
    if (desc->width <= 0) {
        // An empty glyph: no device; its empty mark goes to the result (a
        // request with no result to take it keeps nothing).
        if (!desc->result)
            return nullptr;
        std::uint32_t usable;
        MarkCacheSlot* empty = markCacheEntryAlloc(0, 0, &usable);
        if (empty) {
            empty->state = kMarkCacheInUse;
            empty->format = std::uint16_t(format);
            empty->width = empty->height = 0;
        }
        *desc->result = empty;
        return nullptr;
    }
    if (desc->height < 0)
        return nullptr; // rows counted backwards: no bitmap to make
    std::uint32_t size = mask ? maskBytes(desc->width, desc->height) : pixmapBytes(desc->width, desc->height, format);
    // Bitmaps beyond the description's limit get no device, and nothing has been allocated yet at
    // this point.
    if (size > desc->largest)
        return nullptr;
    std::uint32_t usable;
    MarkCacheSlot* slot = markCacheEntryAlloc(size, desc->largest, &usable);
    if (!slot)
        return nullptr;
    auto* c = static_cast<CacheDevice*>(memCalloc(1, sizeof(CacheDevice)));
    // The slot is already taken, so it has to be given back when the device record cannot be
    // allocated.
    if (!c) {
        markCacheEntryFree(slot);
        return nullptr;
    }
    slot->width = std::uint16_t(desc->width);
    slot->height = std::uint16_t(desc->height);
    Device& h = c->head.raster.head;
    h.procs = mask ? maskProcs : cacheProcs;
    h.format = std::uint16_t(format | kDeviceFormatRaster);
    // The class sits in bits 9 and 10 of the format, where frameDeviceInit packs it: 0x400 gives
    // class 2.
    h.classCode = std::uint8_t((format >> 9) & 3);
    c->head.bounds = DeviceBounds{0, desc->width, 0, desc->height};
    if (desc->matrix)
        c->head.matrix = *desc->matrix;
    // The descriptor points into the record itself, so the record must not be copied or moved
    // while the device lives.
    c->head.raster.descriptor = &c->paint;
    c->slot = slot;
    c->result = desc->result;
    c->offset = desc->offset;
    c->format = format;
    c->leastRunStream = desc->leastRunStream;
    c->rowBytes = (desc->width + 31) / 32 * 4;
    c->headerWords = mask ? 1 : 0;
    std::uint32_t* data = slotWords(slot);
    c->planes[0] = data + c->headerWords;
    if (mask) {
        markPaintInit(c->planes, c->rowBytes, &c->paint);
        // This header value marks plain bitmap rows. A run stream stores its own length in bytes
        // there instead.
        data[0] = kMarkCachePlainRows;
    } else {
        pixmapPaintInit(c->planes, c->rowBytes, &c->paint);
    }
    // Blank rows must be set up explicitly, since both painting and the search for ink take zero
    // as no ink.
    std::memset(c->planes[0], 0, std::size_t(c->rowBytes) * std::size_t(desc->height));
    return &h;
}

// Finishes a mask in one of two ways: a single deferred run table is encoded directly, and
// anything else is painted, trimmed to its ink and then encoded if that pays. As with cache
// devices, an abandon call only clears the result.
void maskDeviceDestroy(Device* d, int abandon)
{
    CacheDevice* c = cacheOf(d);
    if (abandon) {
        c->result = nullptr;
        return;
    }
    if (!c->result) {
        if (c->paint.deferred)
            regionFreeChain(c->paint.deferred);
        markCacheEntryFree(c->slot);
        memFree(c);
        return;
    }
    c->slot->format = std::uint16_t(c->format);
    std::uint32_t* data = slotWords(c->slot);
    std::int32_t height = c->head.bounds.y1;
    std::uint32_t bitmapBytes = std::uint32_t(c->rowBytes) * std::uint32_t(height);
    regionRecord* held = c->paint.deferred;
    // Only one RunTable was marked: its runs go straight into a run stream.
    if (held && !held->next && held->kind == kRegionRuns && held->count == 1 && held->originX + c->paint.deferredX == 0 &&
        held->originY + c->paint.deferredY == 0 && bitmapBytes >= c->leastRunStream) {
        // The marks are still deferred, so the blank bitmap can serve as the output buffer. The
        // limit of half its size means a stream is accepted only when it at least halves the
        // storage.
        auto* half = reinterpret_cast<std::uint8_t*>(data + 1);
        std::int32_t n = runStreamFromRunTable(&regionItems<RunTable>(held)[0], height, c->head.bounds.x1, half,
                                               std::int32_t(bitmapBytes / 2));
        if (n >= 0) {
            // The held region is released only after its runs have been encoded.
            c->paint.deferred = nullptr;
            regionFreeChain(held);
            // The length counts the header word too: a stream of 300 bytes stores 304 and keeps
            // 304 bytes. The stream is made for the full height and width, so the offset needs no
            // change.
            data[0] = std::uint32_t(n + 4);
            *c->result = entryKeepLeading(c->slot, std::uint32_t(n + 4));
            memFree(c);
            return;
        }
        // A failed attempt may have left partial runs in this half, which would otherwise show up
        // as ink once the marks are painted.
        std::memset(half, 0, bitmapBytes / 2);
    }
    // Deferred marks must reach the bitmap before trimming, which looks only at bits.
    if (c->paint.deferred && c->paint.flush)
        c->paint.flush(&c->paint);
    // Bit 0x100 gives the trimmed copy a header word, which the run stream step expects in front
    // of the rows.
    MarkCacheSlot* trimmed = entryTrimToInk(c->slot, c->format | 0x100, c->offset, 1);
    *c->result = maskRunStreamStore(trimmed, c->leastRunStream);
    memFree(c);
}

Device* maskGlyphDevice(Device* d, void* request)
{
    return maskDeviceCreate(static_cast<const CacheDeviceDescription*>(request), d->format);
}
void* maskAllocSlot(Device* d, void* req) { return maskCacheAlloc(d, static_cast<GlyphBitmapRequest*>(req)); }
void* maskStoreSlot(Device* d, void* slot, void* req)
{
    return maskCacheStore(d, static_cast<MarkCacheSlot*>(slot), static_cast<const GlyphBitmapRequest*>(req));
}

} // namespace

Device* pixmapDeviceCreate(const CacheDeviceDescription* desc, std::uint32_t format)
{
    return cacheDeviceMake(desc, format, false);
}

Device* maskDeviceCreate(const CacheDeviceDescription* desc, std::uint32_t format)
{
    // Without this table a mask device would have no procedures, so creation is declined until
    // maskDeviceProcsInit has succeeded.
    if (!maskProcs)
        return nullptr;
    return cacheDeviceMake(desc, format, true);
}

// Returns 1 when the table exists and 0 when it could not be built. The cache table must be there
// first because it is the one copied; a failed call leaves maskProcs null, so it can be tried
// again.
int maskDeviceProcsInit()
{
    if (maskProcs)
        return 1;
    if (!markOpTablesBuildOnce() || !cacheProcs)
        return 0;
    auto* p = static_cast<DeviceProcs*>(memCalloc(1, sizeof(DeviceProcs)));
    if (!p)
        return 0;
    *p = *cacheProcs;
    p->destroy = maskDeviceDestroy;
    p->erasePage = cacheDeviceErase;
    p->makeGlyphCacheDevice = maskGlyphDevice;
    p->glyphHookQuery = nullptr;
    p->cellCallbacks = nullptr;
    p->glyphBitmapAlloc = maskAllocSlot;
    p->glyphBitmapStore = maskStoreSlot;
    maskProcs = p;
    return 1;
}

// Replaces plain rows behind a header word by a run stream when that is shorter. The same slot
// comes back if it is empty, smaller than least, the scratch is lent out, or the stream does not
// fit; a different pointer therefore means that encoding succeeded.
MarkCacheSlot* maskRunStreamStore(MarkCacheSlot* slot, std::uint32_t least)
{
    if (!slot || !slot->data || slot->width == 0)
        return slot;
    std::uint32_t bitmapBytes = std::uint32_t((slot->width + 31) / 32 * 4) * slot->height;
    if (bitmapBytes < least)
        return slot;
    std::int32_t scratchSize = 0;
    auto* scratch = static_cast<std::uint32_t*>(polyScratchBorrow(&scratchSize));
    if (!scratch)
        return slot; // busy: the bitmap stays
    // Four scratch bytes are kept for the header word. With a 16384-byte scratch, a 20000-byte
    // bitmap allows a stream of 10000 bytes, while a 40000-byte one is held to 16380.
    std::int32_t capacity = std::min<std::int32_t>(std::int32_t(bitmapBytes / 2), scratchSize - 4);
    const std::uint32_t* bits = slotWords(slot) + 1;
    std::int32_t n = capacity > 0 ? runStreamFromBitmap(bits, slot->height, slot->width,
                                                        reinterpret_cast<std::uint8_t*>(scratch + 1), capacity)
                                  : -1;
    MarkCacheSlot* result = slot;
    if (n >= 0) {
        scratch[0] = std::uint32_t(n + 4);
        result = entryReplaceData(slot, scratch, std::uint32_t(n + 4));
    }
    // The scratch is given back only after the stream has been copied into the cache, and on every
    // path that borrowed it; otherwise the next borrower would find it busy.
    polyScratchReturn();
    return result;
}

namespace {

// A slot of at least need bytes (or the request's size and header) for a
// glyph bitmap that starts header bytes into the data.
MarkCacheSlot* bitmapSlotAlloc(Device* device, GlyphBitmapRequest* req, std::uint32_t need, std::uint32_t header)
{
    // The larger of the two sizes wins. A 33 by 10 mask needs 84 bytes, but a request of 100 bytes
    // plus a 4-byte header gets 104.
    std::uint32_t size = req->size + header > need ? req->size + header : need;
    std::uint32_t usable;
    MarkCacheSlot* slot = markCacheEntryAlloc(size, req->wanted, &usable);
    if (!slot)
        return nullptr;
    slot->width = std::uint16_t(req->width);
    slot->height = std::uint16_t(req->height);
    slot->format = device->format;
    // The caller writes its bitmap just past the header, and the usable size excludes that header.
    // This address holds only until the cache next moves its data.
    req->bits = slot->data ? reinterpret_cast<std::uint8_t*>(slotWords(slot)) + header : nullptr;
    req->usable = usable >= header ? usable - header : 0;
    return slot;
}

} // namespace

MarkCacheSlot* maskCacheAlloc(Device* device, GlyphBitmapRequest* req)
{
    return bitmapSlotAlloc(device, req, maskBytes(req->width, req->height), 4);
}

// Completes a slot from maskCacheAlloc after the caller has filled in the rows: it writes the
// header, tries a run stream, and otherwise gives back the unused tail. The caller must continue
// with the returned slot.
MarkCacheSlot* maskCacheStore(Device*, MarkCacheSlot* slot, const GlyphBitmapRequest* req)
{
    slot->width = std::uint16_t(req->width);
    slot->height = std::uint16_t(req->height);
    if (req->width == 0 || req->height == 0)
        return entryReplaceData(slot, nullptr, 0);
    std::uint32_t* data = slotWords(slot);
    data[0] = kMarkCachePlainRows;
    std::uint32_t bytes = maskBytes(req->width, req->height);
    // The request covers less than the full bitmap, so the slot is neither encoded nor shortened.
    if (req->size + 4 < bytes)
        return slot;
    MarkCacheSlot* stream = maskRunStreamStore(slot, req->leastRunStream);
    // A new slot already has exactly the stream's length; cutting it to the bitmap size would be
    // wrong.
    if (stream != slot)
        return stream;
    return entryKeepLeading(slot, bytes);
}

MarkCacheSlot* cellBitmapAlloc(Device* device, GlyphBitmapRequest* req)
{
    return bitmapSlotAlloc(device, req, pixmapBytes(req->width, req->height, device->format), 0);
}

// The cell counterpart of maskCacheStore: no header is written and no run stream tried, only the
// excess beyond the bitmap is released.
MarkCacheSlot* cellBitmapStore(Device* device, MarkCacheSlot* slot, const GlyphBitmapRequest* req)
{
    slot->width = std::uint16_t(req->width);
    slot->height = std::uint16_t(req->height);
    if (req->width == 0 || req->height == 0)
        return entryReplaceData(slot, nullptr, 0);
    std::uint32_t bytes = pixmapBytes(req->width, req->height, device->format);
    if (req->size < bytes)
        return slot;
    return entryKeepLeading(slot, bytes);
}

namespace {

// A context builds one cell at a time, so a second begin is refused until cellEnd. Zero is also
// returned for an empty cell, whose entry has then already been put in *result.
int cellBegin(MarkCacheSlot** result, std::int32_t* offset, std::int32_t width, std::int32_t height, CellContext* cx)
{
    if (cx->active)
        return 0;
    cx->identity = Matrix{1, 0, 0, 1, 0, 0};
    // The description and the matrix it points to live in the context, not on this function's
    // stack.
    cx->description = CacheDeviceDescription{std::int16_t(width), std::int16_t(height), 3000, 400, &cx->identity,
                                             result, offset};
    cx->device = pixmapDeviceCreate(&cx->description, cx->format);
    cx->active = cx->device ? 1 : 0;
    return cx->active;
}

// Needs a successful cellBegin, since the device is used without a check. The colour value stays
// zero.
int cellMark(regionRecord* region, CellContext* cx)
{
    static const std::int32_t graySpace[2] = {0, kFamilyGray};
    MarkColour colour{};
    colour.space = graySpace;
    return cx->device->procs->mark(cx->device, region, nullptr, &colour);
}

void cellEnd(CellContext* cx)
{
    // Destroying without abandon is what trims the bitmap and delivers it through the result given
    // to cellBegin. Clearing the context then allows the next cell.
    if (cx->device)
        cx->device->procs->destroy(cx->device, 0);
    cx->device = nullptr;
    cx->active = 0;
}

void* cellCallbacksSlot(Device* d) { return const_cast<CellCallbacks*>(cellCallbacksGet(d)); }
void* cellAllocSlot(Device* d, void* req) { return cellBitmapAlloc(d, static_cast<GlyphBitmapRequest*>(req)); }
void* cellStoreSlot(Device* d, void* slot, void* req)
{
    return cellBitmapStore(d, static_cast<MarkCacheSlot*>(slot), static_cast<const GlyphBitmapRequest*>(req));
}

// ---- Frame slots ----

int frameMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    if (mark->kind == 5 || mark->kind == 6) {
        colour->extension = nullptr; // path marks are declined
        return 0;
    }
    RasterDeviceRecord* r = recordOf(d);
    // The frame's origin is at its centre while the raster counts from its corner. With a width of
    // 612, x0 is -306, so 306 is added and the leftmost column becomes 0.
    const std::int32_t translation[2] = {-r->bounds.x0, -r->bounds.y0};
    markThroughClip(d, r->raster.descriptor, translation, mark, clip, colour);
    return 0;
}

void frameColourToDeviceValue(Device* d, const void* space, const float* components, const void* transfer,
                              const void* rendering, std::uint32_t* extension, std::uint8_t out[4])
{
    PaintDescriptor* p = recordOf(d)->raster.descriptor;
    // Without a conversion procedure the outputs are left as the caller set them.
    if (!p || !p->conversion)
        return;
    auto conv = reinterpret_cast<RgbBytesProc>(p->conversion);
    conv(d->conversionWord, space, components, transfer, rendering, extension, out);
}

std::int32_t frameColorantIndex(Device* d, const char* name, std::int32_t length, const void*, void*)
{
    return colorantIndexOf(d, name, length);
}

void frameDestroy(Device* d, int)
{
    FrameDevice* f = frameOf(d);
    // The client is told first, while the record and its colorant list are still whole. The record
    // itself is freed only if frameDeviceInit allocated it.
    if (f->callbacks.destroy)
        f->callbacks.destroy(f->callbackArg, d);
    if (colorantList* list = f->head.raster.colorants)
        list->destroy(list);
    if (f->allocated)
        memFree(f);
}

void frameRelease(Device* d)
{
    FrameDevice* f = frameOf(d);
    if (f->callbacks.release)
        f->callbacks.release(f->callbackArg);
}

void frameInstall(Device* d)
{
    FrameDevice* f = frameOf(d);
    if (f->callbacks.install)
        f->callbacks.install(f->callbackArg);
}

Device* frameGlyphDevice(Device* d, void* request)
{
    return pixmapDeviceCreate(static_cast<const CacheDeviceDescription*>(request), d->format);
}

int frameGlyphHookQuery(Device*, void*) { return 2; } // no glyph hook here

void frameDescribe(Device* d, void* describer)
{
    auto* dd = static_cast<DeviceDescriber*>(describer);
    // The entries are red, green, blue and gray level counts. The defaults describe a two-level
    // gray device and stand when there is no paint model or no levels procedure.
    std::uint32_t levels[4] = {0, 0, 0, 2}, first = 0;
    PaintDescriptor* p = recordOf(d)->raster.descriptor;
    if (p && p->model && levelsProc)
        levelsProc(p->model, levels, &first);
    // Red levels decide between gray and colour: no red gives one colour, red with gray gives
    // four, and red alone gives three, in which case GrayValues is not reported.
    std::int32_t red = std::int32_t(levels[0]), gray = std::int32_t(levels[3]);
    std::int32_t colours;
    if (!red)
        dd->kind = 3, colours = 1;
    else if (gray)
        dd->kind = 6, colours = 4;
    else
        dd->kind = 5, colours = 3;
    if (red) {
        dd->add("RedValues", red, dd);
        dd->add("GreenValues", std::int32_t(levels[1]), dd);
        dd->add("BlueValues", std::int32_t(levels[2]), dd);
    }
    if (colours != 3)
        dd->add("GrayValues", gray, dd);
    dd->add("Colors", colours, dd);
    dd->add("FirstColor", std::int32_t(first), dd);
}

int frameEmitPage(Device* d, int finished, std::int32_t hookD, std::int32_t copies, std::int32_t, std::int32_t,
                  std::int32_t, std::int32_t)
{
    FrameDevice* f = frameOf(d);
    // The client's emit procedure returns the descriptor to draw with next, so it can exchange the
    // raster between pages. Zero copies emit nothing and keep the current one.
    if (copies && f->emit && f->head.raster.descriptor)
        f->head.raster.descriptor = f->emit(f->head.raster.descriptor, f->client, finished, hookD, copies);
    return 0;
}

DeviceCallbacks* frameClientCallbacks(Device* d, const DeviceCallbacks* fresh, DeviceCallbacks* out, void* freshArg,
                                      void** outArg)
{
    FrameDevice* f = frameOf(d);
    // The old callbacks are copied out before new ones are stored, so one call can save and
    // replace them. outArg is filled only when out is given too.
    if (out) {
        *out = f->callbacks;
        if (outArg)
            *outArg = f->callbackArg;
    }
    if (fresh) {
        f->callbacks = *fresh;
        f->callbackArg = freshArg;
    }
    return &f->callbacks;
}

int strategyContents(Device*, Device*, regionRecord*, const std::int32_t*, MarkColour*) { return 0; }

// An image's samples are set up for this device by its image record (and
// its raster, when it has one).
void frameImageSource(Device* d, ImageMarkItem* item, ScreenSet*, ImageFetchRecord* record)
{
    rasterDevice& r = recordOf(d)->raster;
    imageSourceSetupSlot(item, &r.imageRecord, r.descriptor, record);
}

// The frame device's cell slots go through the cell strategy, which band
// devices fill once they exist.
int frameContents(Device* d, Device* cell, regionRecord* clip, const std::int32_t* offset, MarkColour* colour)
{
    // The strategy table is looked up on each call, so slots filled in later take effect for
    // existing frame devices, and for cache and mask tables that copied this procedure.
    return cellStrategyProcs->paintDeviceContents(d, cell, clip, offset, colour);
}
Device* frameFormDevice(Device* d, void* request) { return cellStrategyProcs->makeFormCacheDevice(d, request); }
Device* framePatternDevice(Device* d, const void* geometry, const std::int32_t* phase, const float* parts,
                           std::int32_t a, std::int32_t b)
{
    return cellStrategyProcs->makePatternCellDevice(d, geometry, phase, parts, a, b);
}

} // namespace

const CellCallbacks* cellCallbacksGet(Device*) { return &cellTable; }

// Copies the frame table, so deviceProcsDeriveInit must have run. It also fills the cell
// callbacks, which are empty until then.
void glyphDeviceProcsInit()
{
    if (cacheProcs)
        return;
    auto* p = static_cast<DeviceProcs*>(memCallocOrReport(1, sizeof(DeviceProcs)));
    *p = *frameProcs;
    p->mark = cacheDeviceMark;
    p->destroy = cacheDeviceDestroy;
    // A cache device has no frame record: no client to tell when it is
    // installed or released.
    p->releaseNotify = nullptr;
    p->installNotify = nullptr;
    p->glyphHookQuery = nullptr;
    p->describe = cacheDeviceDescribe;
    p->erasePage = cacheDeviceErase;
    cacheProcs = p;
    cellTable.bytes = cellBytes;
    cellTable.begin = cellBegin;
    cellTable.mark = cellMark;
    cellTable.end = cellEnd;
    cellTable.release = markCacheRelease;
}

void paintModelLevelsSet(PaintModelLevelsProc proc) { levelsProc = proc; }

void deviceMatrixCentre(Matrix* m, std::int32_t w, std::int32_t h)
{
    // Moves the translation to an origin at the raster's centre, subtracting the other way round
    // on a flipped axis. For 612 by 792, tx = 0 with a = 1 and c = 0 becomes -306; ty = 792 with b
    // = 0 and d = -1 becomes 396.5 - 792 = -395.5.
    double halfW = double(w) * 0.5, halfH = (double(h) + 1.0) * 0.5;
    m->tx = float((m->a < 0 || m->c < 0) ? halfW - double(m->tx) : double(m->tx) - halfW);
    m->ty = float((m->b < 0 || m->d < 0) ? halfH - double(m->ty) : double(m->ty) - halfH);
}

Device* frameDeviceInit(FrameDevice* record, const Matrix* matrix, std::int32_t width, std::int32_t height,
                        std::uint32_t classCode, std::uint32_t paintKind, PaintDescriptor* raster,
                        const DeviceImageRecord* imageRecord, std::uint32_t colourArgument, FrameEmitProc emit,
                        const DeviceCallbacks* callbacks, void* client, std::uint32_t outputOption)
{
    FrameDevice* f = record;
    // A record supplied by the caller stays the caller's: its allocated flag is not set here, and
    // frameDestroy frees only records with that flag.
    if (!f) {
        f = static_cast<FrameDevice*>(memCalloc(1, sizeof(FrameDevice)));
        if (!f)
            return nullptr;
        f->allocated = 1;
    }
    Device& h = f->head.raster.head;
    h.procs = frameProcs;
    h.format = std::uint16_t((paintKind & 0xFF) | kDeviceFormatRaster | ((classCode & 3) << 9));
    h.classCode = std::uint8_t(classCode & 3);
    std::int32_t model = raster ? raster->deviceModel : 0;
    h.conversionWord = std::uint32_t(model);
    f->head.raster.descriptor = raster;
    f->head.raster.colourArgument = colourArgument;
    f->head.raster.outputOption = outputOption;
    if (imageRecord)
        f->head.raster.imageRecord = *imageRecord;
    f->emit = emit;
    f->client = client;
    if (callbacks)
        f->callbacks = *callbacks;
    f->head.matrix = *matrix;
    deviceMatrixCentre(&f->head.matrix, width, height);
    // As band devices: the origin at the raster's centre.
    f->head.bounds = DeviceBounds{-(width / 2), width - width / 2, -(height / 2), height - height / 2};
    // Models outside 0 to 4 fall back to colorant list 0, as does a device without a raster, whose
    // model is taken as 0.
    f->head.raster.colorants = colorantListCreate(model >= 0 && model <= 4 ? model : 0, nullptr, nullptr);
    if (!f->head.raster.colorants) {
        // On failure only a record allocated here is freed; one supplied by the caller is left
        // partly filled in.
        if (f->allocated)
            memFree(f);
        return nullptr;
    }
    return &h;
}

// Needs deviceProcsBaseInit first, as both tables start as copies of the base.
void deviceProcsDeriveInit()
{
    if (frameProcs)
        return;
    auto* p = static_cast<DeviceProcs*>(memCallocOrReport(1, sizeof(DeviceProcs)));
    auto* s = static_cast<DeviceProcs*>(memCallocOrReport(1, sizeof(DeviceProcs)));
    *s = *baseProcs;
    // These three cell slots do nothing until a band device replaces them through
    // cellStrategyTable, which hands out the table for writing.
    s->paintDeviceContents = strategyContents;
    s->makeFormCacheDevice = noGlyphDevice;
    s->makePatternCellDevice = noPatternDevice;
    cellStrategyProcs = s;
    *p = *baseProcs;
    p->mark = frameMark;
    p->paintDeviceContents = frameContents;
    p->colourToDeviceValue = frameColourToDeviceValue;
    p->prepareImageSource = frameImageSource;
    p->colorantIndex = frameColorantIndex;
    p->destroy = frameDestroy;
    p->releaseNotify = frameRelease;
    p->installNotify = frameInstall;
    p->makeGlyphCacheDevice = frameGlyphDevice;
    p->makeFormCacheDevice = frameFormDevice;
    p->makePatternCellDevice = framePatternDevice;
    p->glyphHookQuery = frameGlyphHookQuery;
    p->describe = frameDescribe;
    p->emitPage = frameEmitPage;
    p->cellCallbacks = cellCallbacksSlot;
    p->glyphBitmapAlloc = cellAllocSlot;
    p->glyphBitmapStore = cellStoreSlot;
    p->clientCallbacks = frameClientCallbacks;
    frameProcs = p;
    markingModuleInit();
}

const DeviceProcs* frameProcsTable() { return frameProcs; }

DeviceProcs* cellStrategyTable() { return cellStrategyProcs; }

void rasterDevicesReset()
{
    // The tables are forgotten, not freed, and the init functions build new ones when called
    // again. The paint model levels procedure is kept.
    baseProcs = frameProcs = cellStrategyProcs = cacheProcs = maskProcs = nullptr;
    cellTable = CellCallbacks{};
}
