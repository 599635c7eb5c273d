/*
 * Records marks as per-band display lists and hands the pages to a host that supplies the rasters
 * and the render callback. A mark goes into the device's list; when the list cannot take it, the
 * flush plays the list into the host's frame or band rasters, and later marks follow it there.
 * Emitting a page links it into pagesOut and calls render; the host then plays bands with
 * bandRender and ends with bandPageRelease. Cell devices share the recording but are played into
 * other rasters instead of flushed. The device list, page list and procedure tables are module
 * state, and bandProcsInitOnce must succeed before a device is made.
 */
#include "interp/device/bandDevice.h"
#include "interp/device/pageOutput.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/colorants.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markClip.h"
#include "interp/device/rasterStores.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/patternCache.h"

namespace {

// The tables stay null until bandProcsInitOnce has built all of them. A device is recognised by
// which table its procs points to, so the addresses matter as much as the contents.
struct Tables {
    DeviceProcs* band = nullptr;
    DeviceProcs* page = nullptr;
    DeviceProcs* cell = nullptr;
    DeviceProcs* strategy = nullptr;  // the raster devices' cell strategy the tables filled
    RegionHookProc previousHook = nullptr;
};
Tables tables;
// Linked through next, newest first; a device enters once it is fully made and leaves in
// bandDeviceFree.
BandDevice* devices = nullptr;
// Pages handed to render and not yet released, including those whose device is already destroyed.
BandPage* pagesOut = nullptr;
// Asked by markingMemoryReclaim before it flushes a device; non-zero means no flush is needed.
BandWaitProc waitProc = nullptr;

void windowOf(BandDevice* b, std::int32_t out[2])
{
    out[0] = b->frame.head.bounds.x0;
    out[1] = b->frame.head.bounds.y0;
}

// A new list for the device, or limitcheck.
void listOrFail(BandDevice* b)
{
    MonitorHeld held;
    b->list = bandListCreate(b);
    if (!b->list)
        raisePSError(kErrCodeLimitCheck);
}

}  // namespace

// Records a chain: false when the list went away (flushed) while writing.
int bandDeviceMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    BandDevice* b = bandDeviceOf(d);
    // An aborted device drops its marks without an error until bandErasePage starts a new page.
    if (b->aborted)
        return 0;
    // The whole chain is checked before anything is written, so a declined kind leaves the list as
    // it was.
    for (regionRecord* r = mark; r; r = r->next)
        if (r->kind < kRegionEmpty || r->kind > kRegionImages) {
            if (r->kind == 5 || r->kind == 6) {
                colour->extension = nullptr;  // path marks are declined, as by the frame device
                return 0;
            }
            internalErrorReport(kFatalBandRecordKind);
        }
    std::int32_t window[2];
    windowOf(b, window);
    // The list may be gone after a flush, or after an erase that found no memory; it is made again
    // at the first mark that needs it.
    if (!b->list)
        listOrFail(b);
    // Playing the list will need room for the largest cell it paints with.
    if (PatternCell* pc = bandDevicePatternCell(colour->patternDevice))
        b->list->largestCell = std::max(b->list->largestCell, patternCellSize(pc));
    bool written;
    {
        // The monitor and the busy guard cover only the write. Both end with this block, before
        // the flush below, which plays and destroys the same list.
        MonitorHeld held;
        DisplayList* list = b->list;
        DlListBusy busy(list);
        // The vertical origin is stored relative to the device's top: with bounds starting at y
        // 100, a mark with origin 130 is recorded at 30.
        written = dlWriteMark(list, mark, mark->originY - window[1], clip, colour);
    }
    // A mark the list cannot take (no block, or bulk data the source list
    // refuses) empties the list into the host's rasters first.
    if (!written && b->list)
        displayListFlush(b);
    // The result does not tell whether the mark was recorded; pageBandMark looks at b->list
    // afterwards to find out.
    return 0;
}

namespace {

int bandMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    return bandDeviceMark(d, mark, clip, colour);
}

// Paints a mark straight into the band rasters it touches, without a list. For each band the clip
// is cut to the band's rectangle, and the mark is then painted once for each plane.
void bandRastersMark(BandDevice* b, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    Box32 box;
    regionBounds(mark, &box);
    DeviceBounds& db = b->frame.head.bounds;
    // Rounded up, so a short last band counts: height 1000 in bands of 256 gives (1000 + 255) /
    // 256 = 4.
    std::int32_t n = (db.y1 - db.y0 + b->bandHeight - 1) / b->bandHeight;
    std::int32_t first = std::max(0, (box.y0 - db.y0) / b->bandHeight);
    // The box's lower edge is exclusive, hence the -1: a mark over rows 256 to 512 in bands of 256
    // ends at 511 / 256 = 1 and does not touch band 2.
    std::int32_t last = std::min(n - 1, (box.y1 - 1 - db.y0) / b->bandHeight);
    std::int32_t size = 0;
    void* scratch = blockAlloc2000(&size);
    // Gives the scratch block back on every way out, including an error raised while painting.
    struct Free {
        void* s;
        ~Free() { blockFree2000(s); }
    } freeScratch{scratch};
    for (std::int32_t j = first; j <= last; ++j) {
        PaintDescriptor* raster = b->bandRasters[j];
        // The last band stops at the page's end: with height 1000 and bands of 256, band 3 covers
        // rows 768 to 1000 and is 232 rows high.
        std::int32_t y0 = db.y0 + j * b->bandHeight, y1 = std::min(db.y1, y0 + b->bandHeight);
        // The band as a single trapezoid with vertical sides, in coordinates relative to the band;
        // the region's origin below puts it at its place on the page.
        Trapezoid t{0, std::int16_t(y1 - y0), TrapEdge{0, 0, 0, 0},
                    TrapEdge{std::int16_t(db.x1 - db.x0), std::int16_t(db.x1 - db.x0), 0, 0}};
        regionRecord rect{};
        rect.kind = kRegionTraps;
        rect.box = Box16{0, std::int16_t(db.x1 - db.x0), 0, std::int16_t(y1 - y0)};
        rect.originX = db.x0;
        rect.originY = y0;
        rect.serial = 0xFFFFFFFFu;
        rect.count = rect.capacity = 1;
        rect.items = &t;
        // Without a clip the band's rectangle itself is the clip, which keeps the mark inside this
        // raster.
        regionRecord* cut = &rect;
        if (clip) {
            cut = regionEnumerateLocked(clip, &rect, scratch, size);
            if (!cut)
                raisePSError(kErrCodeLimitCheck);
        }
        const std::int32_t translation[2] = {-db.x0, -y0};
        // A plane count of 0 or 1 gives one pass with currentPlane 0; a count of 4 gives passes
        // with currentPlane 1, 2, 3 and 4.
        std::int32_t planes = std::max<std::int32_t>(1, raster->planeCount);
        for (std::int32_t k = 1; k <= planes; ++k) {
            raster->currentPlane = std::uint8_t(raster->planeCount > 1 ? k : 0);
            // A fresh copy for each pass, so that the phase shift does not add up over planes and
            // bands.
            MarkColour c = *colour;
            c.phaseY -= y0 - db.y0;  // halftones are phased to the page's top
            markThroughClip(bandDeviceHead(b), raster, translation, mark, cut, &c);
        }
        raster->currentPlane = 0;
        // Only a chain made by the enumeration is freed; rect lives on the stack.
        if (cut != &rect)
            regionFreeChain(cut);
    }
}

// Each turn of the loop looks again at where marks go now, because recording may flush the list
// and change that. A host that gave a frame gets the mark through the frame device; a host with
// band rasters gets it through a new list, or directly when a list cannot hold it.
int pageBandMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    BandDevice* b = bandDeviceOf(d);
    int tries = 0;
    for (;;) {
        if (b->aborted)
            return 0;
        // No list but a page with a frame: the flush has happened, and the frame device paints
        // from here on.
        if (!b->list && b->page && b->frame.head.raster.descriptor)
            return frameProcsTable()->mark(d, mark, clip, colour);
        if (!b->list || b->mode == kBandModeDirect) {
            if (b->mode == kBandModeDirect)
                displayListFlush(b);
            else
                listOrFail(b);
            if (b->aborted)
                return 0;
            continue;
        }
        bandMark(d, mark, clip, colour);
        // The list is still there, so the mark was recorded or declined, and there is nothing to
        // repeat.
        if (b->list || b->aborted)
            return 0;
        if (!b->bandRasters)
            continue;  // flushed into a frame: marks go there now
        // The first failure may only mean that the list was full, so the mark is tried again on a
        // new, empty list. A second failure shows that it does not fit even there, and it is
        // painted straight into the bands.
        if (++tries >= 2) {
            bandRastersMark(b, mark, clip, colour);
            return 0;
        }
    }
}

using PlayCellProc = int (*)(PaintDescriptor*, const std::int32_t*, Device*, regionRecord*, const MarkColour*, int*);

int pageBandPaintCell(Device* d, Device* cell, regionRecord* clip, const std::int32_t offset[2], MarkColour* colour)
{
    return bandDeviceRecordCell(bandDeviceOf(d), cell, clip, offset, colour);
}

void bandColourToDeviceValue(Device* d, const void* space, const float* components, const void* transfer,
                             const void* rendering, std::uint32_t* extension, std::uint8_t out[4])
{
    // The host's own colour procedure comes before the RGB conversion. With neither set, out is
    // left as the caller had it.
    BandDevice* b = bandDeviceOf(d);
    if (b->colour)
        b->colour(d->conversionWord, space, components, transfer, rendering, extension, out,
                  b->frame.head.raster.colourArgument);
    else if (b->rgbConversion)
        reinterpret_cast<RgbBytesProc>(b->rgbConversion)(d->conversionWord, space, components, transfer, rendering,
                                                         extension, out);
}

Device* bandGlyphDevice(Device* d, void* request)
{
    return maskDeviceCreate(static_cast<const CacheDeviceDescription*>(request), d->format);
}
void* bandGlyphAlloc(Device* d, void* req) { return maskCacheAlloc(d, static_cast<GlyphBitmapRequest*>(req)); }
void* bandGlyphStore(Device* d, void* slot, void* req)
{
    return maskCacheStore(d, static_cast<MarkCacheSlot*>(slot), static_cast<const GlyphBitmapRequest*>(req));
}
regionRecord** bandRegionList(Device*, std::int32_t* count)
{
    if (count)
        *count = 0;
    return nullptr;
}

// The rasters a page holds go back to the host.
void pageRastersBack(BandDevice* b, BandPage* p)
{
    // A page has either a frame or band rasters, and only the callback for that kind is called.
    // Both fields end up null, so a second call gives nothing back.
    if (p->frame && b->releaseFrame)
        b->releaseFrame(b->client, p->frame);
    else if (p->bandRasters && b->releaseRasters)
        b->releaseRasters(b->client, p->bandRasters);
    p->frame = nullptr;
    p->bandRasters = nullptr;
}

// The page owns its colorant indices, but neither its list nor its rasters; those must have been
// dealt with before.
void pageFree(BandPage* p)
{
    if (p->colorantIndices)
        memFree(p->colorantIndices);
    memFree(p);
}

// The device's page goes whole, however it ended: its rasters, and its
// list with everything the list holds (see displayListRelease).  A list
// emptied and kept would keep its spill file, with every slot it ever
// took, and its source list for the pages after it.  Released steps that
// fail are raised by the caller's steps once all have run.
void devicePageRelease(BandDevice* b, ReleaseSteps& steps)
{
    MonitorHeld held;
    // The list is taken off the device first, so nothing reached through the device during the
    // release finds it half gone.
    DisplayList* list = b->list;
    b->list = nullptr;
    if (BandPage* p = b->page) {
        b->page = nullptr;
        b->frame.head.raster.descriptor = nullptr;
        b->bandRasters = nullptr;
        // The page is freed below, before the list is released, so the list must no longer point
        // to it.
        if (list && list->page == p)
            list->page = nullptr;
        steps.run([&] { pageRastersBack(b, p); });
        pageFree(p);
    }
    if (list)
        steps.run([&] { displayListRelease(list); });
}

void bandErasePage(Device* d, const std::uint8_t value[4])
{
    BandDevice* b = bandDeviceOf(d);
    ReleaseSteps steps;
    {
        MonitorHeld held;
        devicePageRelease(b, steps);
        // The next page starts on a list of its own.
        b->list = bandListCreate(b);
        // A device that had given up records again from the new page on.
        b->aborted = 0;
    }
    // Four bytes of 0xFF ask for the page to be dropped without painting an erase value;
    // bandDestroy passes the same value.
    static const std::uint8_t none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(value, none, 4) != 0)
        steps.run([&] { rasterErasePage(d, value); });
    steps.raiseHeld();
}

void bandDestroy(Device* d, int)
{
    BandDevice* b = bandDeviceOf(d);
    // A page of the device may still be rendering on the rendering thread.
    if (!b->cell)
        awaitRenderingDone();
    // Taken only after the wait: a page ending on another thread needs the monitor in
    // bandPageRelease, and holding it here while waiting could block both.
    MonitorHeld held;
    static const std::uint8_t none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A page that cannot be given back whole does not keep the device.
    ReleaseSteps steps;
    if (!b->cell)
        steps.run([&] { bandErasePage(d, none); });
    // With pages still out the device must outlive them. The count is negated to mark it as
    // destroyed, and bandPageRelease counts it back up: 2 becomes -2, then -1, and at 0 the device
    // is freed.
    if (b->pagesInFlight > 0) {
        b->pagesInFlight = -b->pagesInFlight;
    } else {
        steps.run([&] { bandDeviceFree(b); });
    }
    steps.raiseHeld();
}

// A released clip region is forgotten by every band stream that
// remembers its serial.
int bandClipForget(regionRecord* region)
{
    // Serial 0 means that a stream remembers no clip, so a region without a serial has nothing to
    // forget.
    if (region && region->serial) {
        MonitorHeld held;
        auto forget = [&](DisplayList* list) {
            if (!list)
                return;
            for (std::int32_t i = 0; i < list->bandCount; ++i) {
                BandStream* s = displayListBand(list, i);
                if (s->clipSerial == std::int32_t(region->serial)) {
                    s->clipSerial = 0;
                    s->clipRegion = nullptr;
                }
            }
        };
        // Lists on devices and lists of emitted pages are both searched, since a page can still
        // hold a list its device has let go.
        for (BandDevice* b = devices; b; b = b->next)
            forget(b->list);
        for (BandPage* p = pagesOut; p; p = p->next)
            forget(p->list);
    }
    // The hook that was installed before still gets its turn, and its result is the one returned.
    return tables.previousHook ? tables.previousHook(region) : 0;
}

int reclaimForMarkCache()
{
    return markingMemoryReclaim(0);
}

}  // namespace

// Can be called before every use: it returns 1 at once while the tables fit the current raster
// tables. A result of 0 means that setup failed; the new tables are stored only after all three
// have been allocated, so a later call can start again.
int bandProcsInitOnce()
{
    deviceProcsBaseInit();
    deviceProcsDeriveInit();
    if (tables.page && tables.strategy == cellStrategyTable())
        return 1;
    // Raster tables made afresh (a new interpreter memory): so are ours.
    if (tables.page)
        bandDeviceModuleReset();
    glyphDeviceProcsInit();
    if (!maskDeviceProcsInit())
        return 0;
    auto* band = static_cast<DeviceProcs*>(memCalloc(1, sizeof(DeviceProcs)));
    auto* page = static_cast<DeviceProcs*>(memCalloc(1, sizeof(DeviceProcs)));
    if (!band || !page) {
        memFree(band);
        memFree(page);
        return 0;
    }
    *band = *frameProcsTable();
    // The order of the copies matters. The band table starts from the frame device's slots, and
    // the page and cell tables are copied from it after its own slots are set, so they inherit
    // these and replace only what differs.
    band->mark = bandMark;
    band->colourToDeviceValue = bandColourToDeviceValue;
    band->destroy = bandDestroy;
    band->makeGlyphCacheDevice = bandGlyphDevice;
    band->erasePage = bandErasePage;
    band->glyphBitmapAlloc = bandGlyphAlloc;
    band->glyphBitmapStore = bandGlyphStore;
    band->regionList = bandRegionList;
    *page = *band;
    page->mark = pageBandMark;
    page->paintDeviceContents = pageBandPaintCell;
    page->emitPage = pageBandEmitPage;
    auto* cell = static_cast<DeviceProcs*>(memCalloc(1, sizeof(DeviceProcs)));
    if (!cell) {
        memFree(band);
        memFree(page);
        return 0;
    }
    *cell = *band;
    // This also fills the raster devices' cell strategy, whose address is kept below to notice
    // when those tables are made anew.
    bandCellTablesInit(cell);
    tables.band = band;
    tables.page = page;
    tables.cell = cell;
    tables.strategy = cellStrategyTable();
    RegionHookProc previous = regionHookSet(bandClipForget);
    // If our own hook was already installed it must not be kept as the previous one, or
    // bandClipForget would call itself without end.
    tables.previousHook = previous == bandClipForget ? nullptr : previous;
    markCacheReclaimHookSet(reclaimForMarkCache);
    // Page devices play the cells recorded on cell devices themselves,
    // unless a player was installed before.
    if (!dlReferenceHooks().cellPlay) {
        // Starts from the installed hooks so that the others stay as they are.
        DlReferenceHooks hooks = dlReferenceHooks();
        hooks.cellPlay = bandCellPlay;
        dlReferenceHooksSet(&hooks);
    }
    return 1;
}

const DeviceProcs* pageBandProcs()
{
    return tables.page;
}

const DeviceProcs* cellBandProcs()
{
    return tables.cell;
}

bool bandDeviceIs(Device* d)
{
    return d && tables.band && (d->procs == tables.band || d->procs == tables.page || d->procs == tables.cell);
}

// Page devices give null. Both other tables are accepted because a cell device is created on the
// band table and moves to the cell table once its pattern or form cell is attached.
PatternCell* bandDevicePatternCell(Device* d)
{
    if (!d || !tables.cell || (d->procs != tables.cell && d->procs != tables.band))
        return nullptr;
    return bandDeviceOf(d)->patternCell;
}

// Page devices fail on their table. A cell that could not record all its marks fails on aborted,
// so a partial cell is not painted.
bool bandCellPlayable(Device* cell)
{
    if (!cell || !tables.band || (cell->procs != tables.band && cell->procs != tables.cell))
        return false;
    BandDevice* c = bandDeviceOf(cell);
    if (!c->cell || c->aborted || !c->list)
        return false;
    // A cell of the pattern cache plays once its contents are complete and
    // for as long as it is usable.
    PatternCell* pc = c->patternCell;
    // patternCellAborted is the test for completeness here: cellBandEmitPage calls
    // patternCellAbort when the contents end and the cell is still usable. A device without a
    // cache cell needs only the checks above.
    return !pc || (patternCellAborted(pc) && patternCellState(pc) == 0);
}

// Writes a reference to the cell into the list instead of its marks; the cell is played when the
// list is. Returns 1 when recorded and 0 when the caller has to paint it another way. A null
// offset means 0, 0.
int bandDeviceRecordCell(BandDevice* b, Device* cell, regionRecord* clip, const std::int32_t offset[2],
                         MarkColour* colour)
{
    // Without a way to play a cell back, the caller paints it another way.
    PlayCellProc play = dlReferenceHooks().cellPlay;
    if (b->aborted || !play)
        return 0;
    // Our own player plays only cell band devices that recorded everything.
    if (play == bandCellPlay && !bandCellPlayable(cell))
        return 0;
    if (!b->list)
        listOrFail(b);
    MonitorHeld held;
    DlListBusy busy(b->list);
    // cellBandEmitPage adds 2 blocks to this maximum for the cell's own level: a cell that paints
    // with no other is charged 2, and one that paints with that cell is charged 4.
    if (PatternCell* pc = bandDevicePatternCell(cell))
        b->list->largestCell = std::max(b->list->largestCell, patternCellSize(pc));
    return dlWriteCell(b->list, clip, colour, cell, offset ? offset[0] : 0, offset ? offset[1] : 0) ? 1 : 0;
}

// Returns a list already tied to a page, or null when memory is short. Storing it in b->list is
// left to the caller.
DisplayList* bandListCreate(BandDevice* b)
{
    DeviceBounds& db = b->frame.head.bounds;
    DisplayList* list =
        displayListCreate(b->storeProcs, db.x0, db.x1, db.y0, db.y1, b->bandHeight, b->cell == 0);
    if (!list)
        return nullptr;
    list->device = b;
    if (b->bandRasters && b->page) {
        list->page = b->page;  // a device flushed into band rasters goes on with its page
        return list;
    }
    // A new list gets a zeroed page of its own, each pointing to the other; emitting or flushing
    // later takes the page off the list.
    auto* p = static_cast<BandPage*>(memCalloc(1, sizeof(BandPage)));
    if (!p) {
        displayListDestroy(list);
        return nullptr;
    }
    p->list = list;
    list->page = p;
    return list;
}

BandPage* bandListPage(DisplayList* list)
{
    return list ? list->page : nullptr;
}

namespace {

// Makes page devices and, with cell non-zero, cell devices. Missing callbacks are a fatal error,
// while bad sizes and lack of memory give null.
Device* bandDeviceMake(const BandDeviceSpec* s, std::int32_t cell)
{
    if (!s->getRaster || !s->render || !s->releaseFrame || !s->releaseRasters || !s->imageRecord)
        internalErrorReport(kFatalBandMissingCallback);
    if (s->bandHeight <= 0 || s->width < 0 || s->height < 0)
        return nullptr;
    if (!bandProcsInitOnce())
        return nullptr;
    auto* b = static_cast<BandDevice*>(memCalloc(1, sizeof(BandDevice)));
    if (!b)
        return nullptr;
    Device* d = frameDeviceInit(&b->frame, &s->matrix, s->width, s->height, s->classCode, s->paintKind, nullptr,
                                s->imageRecord, s->colourArgument, nullptr, s->callbacks, s->client, s->outputOption);
    if (!d) {
        memFree(b);
        return nullptr;
    }
    d->procs = tables.page;
    d->rasterWords[0] = s->rasterWords[0];
    d->rasterWords[1] = s->rasterWords[1];
    d->conversionWord = s->conversion;
    // The frame setup made its own colorant list; it is destroyed and replaced by one with the
    // names from the request.
    if (colorantList* l = b->frame.head.raster.colorants)
        l->destroy(l);
    b->frame.head.raster.colorants = colorantListCreate(std::int32_t(s->conversion), s->colorantNames, nullptr);
    colorantList* colorants = b->frame.head.raster.colorants;
    if (!colorants) {
        memFree(b);
        return nullptr;
    }
    // A separating device that does not record whole pages cannot paint
    // spot colorants: the request is refused, not an impossible state.
    if (s->outputOption && s->mode != kBandModeRecorded && colorants->spotNames && colorants->spotNames->count > 0) {
        colorants->destroy(colorants);
        memFree(b);
        raiseConfigurationError();
    }
    b->clientRecord = s->client;
    b->cell = cell;
    // The band table records without the page table's loop of flushing and trying again, which
    // needs a host to supply rasters.
    if (cell)
        d->procs = tables.band;
    b->bandHeight = s->bandHeight;
    b->mode = s->mode;
    b->destroy = s->destroy;
    b->destroyArgument = s->destroyArgument;
    b->client = s->client;
    b->colour = s->colour;
    b->storeProcs = s->storeProcs ? s->storeProcs : blockStoreHeapProcs();
    // The default for page devices; cellBandDeviceCreate replaces it after the device is made.
    b->flush = bandFlushToRaster;
    b->getRaster = s->getRaster;
    b->render = s->render;
    b->releaseFrame = s->releaseFrame;
    b->releaseRasters = s->releaseRasters;
    MonitorHeld held;
    b->list = bandListCreate(b);
    if (!b->list) {
        colorants->destroy(colorants);
        memFree(b);
        return nullptr;
    }
    // Linked last, so the failure paths above have nothing to unlink.
    b->next = devices;
    devices = b;
    return d;
}

// A cell's list has no host to flush into: a cell that cannot record all
// its marks is given up, and whoever paints it paints it another way.
void cellFlushAbort(BandDevice* b, void*)
{
    b->aborted = 1;
}

// The host callbacks of a cell do nothing. They are there because bandDeviceMake insists on them,
// while a cell's flush is cellFlushAbort, which asks for no raster.
int cellNoRaster(void*, PaintDescriptor**, PaintDescriptor***)
{
    return 0;
}
int cellNoRender(const BandRenderRequest*)
{
    return 0;
}
void cellNoFrameBack(void*, PaintDescriptor*) {}
void cellNoRastersBack(void*, PaintDescriptor**) {}

}  // namespace

Device* bandDeviceCreate(const BandDeviceSpec* s)
{
    return bandDeviceMake(s, 0);
}

Device* cellBandDeviceCreate(const BandDeviceSpec* spec)
{
    // The changes are made to a copy, so the caller's request stays as it was.
    BandDeviceSpec s = *spec;
    s.mode = kBandModeRecorded;
    s.getRaster = cellNoRaster;
    s.render = cellNoRender;
    s.releaseFrame = cellNoFrameBack;
    s.releaseRasters = cellNoRastersBack;
    Device* d = bandDeviceMake(&s, 1);
    if (d)
        bandDeviceOf(d)->flush = cellFlushAbort;
    return d;
}

void bandCellPlayInto(PaintDescriptor* raster, const std::int32_t offset[2], BandDevice* c,
                      regionRecord* outerClip, const MarkColour* phase, int* empty)
{
    DlListBusy busy(c->list);
    // The release field stays 0, unlike in playInto: the cell's list has to survive for the next
    // repetition.
    DlPlayback how{};
    how.device = bandDeviceHead(c);
    how.raster = raster;
    how.offset[0] = offset[0];
    how.offset[1] = offset[1];
    how.paint = 1;
    how.outerClip = outerClip;
    // Playback phases the cell's marks to the cell's top left; they must
    // keep the phase of the raster they go into.
    MarkColour phased{};
    if (phase) {
        phased = *phase;
        // Takes off the position of the cell's first band in the raster: with phase 7, offset 100
        // and band start 20 the result is 7 - 120 = -113.
        phased.phaseX -= offset[0] + displayListBand(c->list, 0)->x0;
        phased.phaseY -= offset[1] + displayListBand(c->list, 0)->y0;
        how.phaseOverride = &phased;
    }
    // An uncoloured pattern's shapes take the colour they are painted with.
    MarkColour paint{};
    if (phase && c->patternCell && patternCellUser(c->patternCell) == 2) {
        paint = phased;
        // The shapes are filled with the plain colour, not with another pattern.
        paint.patternDevice = nullptr;
        how.paintOverride = &paint;
    }
    // Stays 1 only when every band reports that it painted nothing.
    int nothing = 1;
    for (std::int32_t i = 0; i < c->list->bandCount; ++i)
        if (!bandPlayback(c->list, i, &how))
            nothing = 0;
    if (empty)
        *empty = nothing;
}

int bandCellPlay(PaintDescriptor* raster, const std::int32_t offset[2], Device* cell, regionRecord* outerClip,
                 const MarkColour* phase, int* empty)
{
    // Held over both the check and the playing, because cellBandPurge empties a cell's list under
    // the same monitor.
    MonitorHeld held;
    // A result of 0 means that nothing was played, and empty is then left unset.
    if (!bandCellPlayable(cell))
        return 0;
    bandCellPlayInto(raster, offset, bandDeviceOf(cell), outerClip, phase, empty);
    return 1;
}

Device* pageRasterDeviceCreate(const BandDeviceSpec* spec)
{
    MonitorHeld held;
    // Pages record into the shared page store instead of the heap store that bandDeviceMake falls
    // back to; without that store there is no device.
    const BlockStoreProcs* procs = pageStoreProcs();
    if (!procs)
        return nullptr;
    BandDeviceSpec s = *spec;
    s.storeProcs = procs;
    return bandDeviceCreate(&s);
}

void bandDeviceFree(BandDevice* b)
{
    MonitorHeld held;
    ReleaseSteps steps;
    devicePageRelease(b, steps);
    for (BandDevice** at = &devices; *at; at = &(*at)->next)
        if (*at == b) {
            *at = b->next;
            break;
        }
    // The host hears of the end while the record is still whole, and after the device has left the
    // list.
    if (b->destroy)
        b->destroy(b->destroyArgument, b);
    b->frame.allocated = 1;  // the frame destroy frees the record
    frameProcsTable()->destroy(bandDeviceHead(b), 0);
    // The record is gone by now, so only the held error may be used here.
    steps.raiseHeld();
}

BandDevice* bandDeviceList()
{
    return devices;
}

void bandWaitProcSet(BandWaitProc proc)
{
    waitProc = proc;
}

// ---- Pages --------------------------------------------------------------------------------

namespace {

void pagesLink(BandPage* p)
{
    p->next = pagesOut;
    pagesOut = p;
}

void pagesUnlink(BandPage* p)
{
    for (BandPage** at = &pagesOut; *at; at = &(*at)->next)
        if (*at == p) {
            *at = p->next;
            return;
        }
}

// Plays one band so that the point (x0, y0) lands on the raster's origin. For a band raster
// starting at row 512, page row 600 lands on row 88. A non-zero release lets the list's blocks go
// as they are played, so it belongs to the last pass only.
void playInto(BandDevice* b, DisplayList* list, std::int32_t band, PaintDescriptor* raster, std::int32_t x0,
              std::int32_t y0, int release)
{
    DlPlayback how{};
    how.device = bandDeviceHead(b);
    how.raster = raster;
    how.offset[0] = -x0;
    how.offset[1] = -y0;
    how.paint = 1;
    how.release = release;
    bandPlayback(list, band, &how);
}

// Besides checking that the page has no rasters yet, this prepares it for them: its flags are
// cleared and its device and list are filled in.
void flushCheck(BandDevice* b)
{
    if (b->page || !b->list || !b->list->page || b->frame.head.raster.descriptor || b->bandRasters)
        internalErrorReport(kFatalBandFlushState);
    BandPage* p = b->list->page;
    p->bandFlags = 0;
    p->device = b;
    p->list = b->list;
}

// After a playback with release no block may be left in memory; one that is still held is a fatal
// error.
void blocksGoneCheck(DisplayList* list)
{
    if (list->store.blocksInMemory != 0)
        internalErrorReport(kFatalBandBlocksHeld);
}

void flushToBands(BandDevice* b, DisplayList* list, PaintDescriptor** rasters)
{
    for (std::int32_t j = 0; j < list->bandCount; ++j) {
        PaintDescriptor* r = rasters[j];
        std::int32_t planes = std::max<std::int32_t>(1, r->planeCount);
        BandStream* s = displayListBand(list, j);
        for (std::int32_t k = 1; k <= planes; ++k) {
            r->currentPlane = std::uint8_t(r->planeCount > 1 ? k : 0);
            // Each plane replays the whole band, so the blocks are released only on the last pass,
            // the fourth for a raster with four planes.
            playInto(b, list, j, r, s->x0, s->y0, k == planes);
        }
        r->currentPlane = 0;
    }
}

// A device with band rasters and a new list: the list into the same rasters.
void bandFlushAgain(BandDevice* b)
{
    DisplayList* list = b->list;
    flushToBands(b, list, b->bandRasters);
    // The page holds the rasters and stays with the device, so it is taken off the list before the
    // list is destroyed.
    if (list->page == b->page)
        list->page = nullptr;
    displayListDestroy(list);
    b->list = nullptr;
}

}  // namespace

void displayListFlush(BandDevice* b)
{
    if (!b->flush || b->aborted)
        return;
    try {
        b->flush(b, b->client);
    } catch (...) {
        // A failure before any band rasters exist leaves no place for the marks, so the device
        // gives up on this page. With band rasters in place it can go on.
        if (!b->bandRasters)
            b->aborted = 1;
        throw;
    }
}

void bandFlushToRaster(BandDevice* b, void* client)
{
    if (!b || !b->getRaster)
        internalErrorReport(kFatalBandMissingCallback);
    MonitorHeld held;
    // The page already has its rasters: the marks recorded since the last flush are added to them,
    // and the host is not asked again.
    if (b->bandRasters) {
        if (b->list)
            bandFlushAgain(b);
        return;
    }
    PaintDescriptor* frame = nullptr;
    PaintDescriptor** bands = nullptr;
    b->getRaster(client, &frame, &bands);
    // The host must answer with exactly one of the two, a whole frame or a set of band rasters.
    if ((frame == nullptr) == (bands == nullptr))
        internalErrorReport(kFatalBandBothRasters);
    flushCheck(b);
    DisplayList* list = b->list;
    BandPage* p = list->page;
    DeviceBounds& db = b->frame.head.bounds;
    if (frame) {
        for (std::int32_t j = 0; j < list->bandCount; ++j)
            playInto(b, list, j, frame, db.x0, db.y0, 1);
        blocksGoneCheck(list);
        p->frame = frame;
        b->page = p;
        // Page and list let go of each other before the list is destroyed, because the page goes
        // on with the device and carries the frame.
        list->page = nullptr;
        p->list = nullptr;
        displayListDestroy(list);
        b->list = nullptr;
        // With no list and this descriptor set, pageBandMark sends the following marks to the
        // frame device.
        b->frame.head.raster.descriptor = frame;
        return;
    }
    // All the bands are checked before the first is played, since playing releases the list's
    // blocks.
    for (std::int32_t j = 0; j < list->bandCount; ++j)
        if (!bands[j])
            internalErrorReport(kFatalBandMissingCallback);
    flushToBands(b, list, bands);
    blocksGoneCheck(list);
    p->bandRasters = bands;
    b->page = p;
    list->page = nullptr;
    p->list = nullptr;
    displayListDestroy(list);
    b->list = nullptr;
    b->bandRasters = bands;
}

// With finished non-zero the page is given away and the device starts a new list. With zero the
// host gets the page as it stands and the device goes on adding to the same contents. Zero copies,
// or no colorants to put out, emit nothing.
int pageBandEmitPage(Device* d, int finished, std::int32_t hookD, std::int32_t copies, std::int32_t hookResult,
                     std::int32_t hookA, std::int32_t hookB, std::int32_t hookC)
{
    BandDevice* b = bandDeviceOf(d);
    if (copies == 0)
        return 0;
    std::int32_t count = 0;
    std::int32_t* indices = nullptr;
    deviceColorantIndices(d, b->mode != kBandModeRecorded, &count, &indices);
    if (count == 0 || !indices) {
        if (indices)
            memFree(indices);
        return 0;
    }
    // The record for the continued page is allocated before any state changes, so that running out
    // of memory leaves the device as it was.
    BandPage* next = nullptr;
    if (!finished) {
        next = static_cast<BandPage*>(memCalloc(1, sizeof(BandPage)));
        if (!next) {
            memFree(indices);
            raisePSError(kErrCodeLimitCheck);
        }
    }
    FGEnterMonitor();
    // Leaves the monitor on every way out, also when an error is raised; a path that leaves it by
    // hand clears held first.
    struct Leave {
        bool held = true;
        ~Leave()
        {
            if (held)
                FGExitMonitor();
        }
    } leave;
    // Until the page takes over the indices further down, they and the spare page belong to this
    // call and must be freed when a flush fails.
    auto failWith = [&](auto&& action) {
        try {
            action();
        } catch (...) {
            if (next)
                memFree(next);
            memFree(indices);
            throw;
        }
    };
    // A direct device needs its raster before it can emit. A flushable device that goes on with
    // the page is flushed as well, so that the host gets rasters and not a list.
    if ((b->mode == kBandModeDirect && !b->page) || (!finished && b->mode == kBandModeFlushable && !b->page))
        failWith([&] { displayListFlush(b); });
    BandPage* p;
    // Tells a page with rasters from one that is still a list; a flushed page has no list, so
    // emittedList is null for it.
    bool flushedPage = b->page != nullptr;
    if (!flushedPage) {
        if (!b->list) {
            b->list = bandListCreate(b);
            if (!b->list) {
                if (next)
                    memFree(next);
                memFree(indices);
                raisePSError(kErrCodeLimitCheck);
            }
        }
        p = b->list->page;
        b->list->page = nullptr;
        p->device = b;
        p->list = b->list;
    } else {
        p = b->page;
        // Marks recorded since the last flush must reach the band rasters before the host sees
        // them.
        if (b->bandRasters && b->list)
            failWith([&] { bandFlushAgain(b); });
    }
    p->colorantIndices = indices;
    DisplayList* emittedList = p->list;
    if (finished) {
        p->keep = p->drop = p->retained = 0;
        b->page = nullptr;
        b->frame.head.raster.descriptor = nullptr;
        b->bandRasters = nullptr;
        b->list = bandListCreate(b);
        if (emittedList)
            for (std::int32_t i = 0; i < emittedList->bandCount; ++i) {
                BandStream* s = displayListBand(emittedList, i);
                s->stream.cursor = nullptr;
                s->stream.cursorBlock = nullptr;
            }
    } else {
        // Until drop or retained is decided after render, a release by the host is only noted, so
        // that the page is still there when render returns.
        p->keep = 1;
    }
    pagesLink(p);
    // The count moves away from zero and keeps its sign, because a negative count marks a
    // destroyed device: 1 becomes 2, and -1 becomes -2.
    b->pagesInFlight += b->pagesInFlight < 0 ? -1 : 1;
    PaintDescriptor* frameOut = nullptr;
    PaintDescriptor** bandsOut = nullptr;
    BandRenderRequest request{p,
                              p->frame,
                              p->bandRasters,
                              flushedPage ? &p->bandFlags : nullptr,
                              hookD,
                              finished,
                              b->client,
                              copies,
                              emittedList ? emittedList->bandCosts : nullptr,
                              &frameOut,
                              &bandsOut,
                              hookResult,
                              hookA,
                              hookB,
                              hookC,
                              count,
                              indices};
    int result;
    try {
        result = b->render(&request);
    } catch (...) {
        if (!finished) {
            p->drop = 1;
            b->page = nullptr;
            b->frame.head.raster.descriptor = nullptr;
            if (next)
                memFree(next);
        }
        throw;
    }
    // Zero means that the host refused the page, so it is released here and limitcheck is raised.
    // Setting retained or drop first makes that release go through instead of being put off by
    // keep.
    if (result == 0) {
        if (!finished) {
            if (b->mode == kBandModeRecorded) {
                p->retained = 1;
                // The refused page takes the device's list with it: the
                // device records its next page on a list of its own.
                if (b->list == p->list)
                    b->list = nullptr;
            } else {
                p->drop = 1;
            }
            b->page = nullptr;
            b->frame.head.raster.descriptor = nullptr;
            b->bandRasters = nullptr;
        }
        // The page made ready for the next goes back first: releasing the
        // refused one fails when its list cannot be read back whole.
        if (next)
            memFree(next);
        bandPageRelease(p);
        leave.held = false;
        FGExitMonitor();
        raisePSError(kErrCodeLimitCheck);
    }
    // The host may already have released a finished page from within render, so p is not read
    // after this point.
    if (finished)
        return 0;
    next->bandFlags = p->bandFlags;
    if (b->mode == kBandModeRecorded) {
        // The list stays with the device: the next page replays it first.
        p->retained = 1;
        next->list = b->list;
        next->device = b;
        if (b->list)
            b->list->page = next;
        // The list now belongs to the next page, and releasing this one must not take it along.
        p->list = nullptr;
    } else {
        // When the host hands back the same raster, the device goes on painting in it, and the old
        // page must not return it. With a different raster, the old one goes back to the host when
        // its page is released.
        bool same = (p->frame && frameOut == p->frame) || (p->bandRasters && bandsOut == p->bandRasters);
        if (same)
            p->retained = 1;
        else
            p->drop = 1;
        b->list = nullptr;
        b->page = next;
        if (b->frame.head.raster.descriptor) {
            if (!frameOut)
                internalErrorReport(kFatalBandMissingCallback);
            b->frame.head.raster.descriptor = frameOut;
            next->frame = frameOut;
        } else if (b->bandRasters) {
            if (!bandsOut)
                internalErrorReport(kFatalBandMissingCallback);
            b->bandRasters = bandsOut;
            next->bandRasters = bandsOut;
        }
        next->device = b;
    }
    // The host released the page while keep was putting it off; with drop or retained now set, the
    // release can be completed.
    if (p->finished)
        bandPageRelease(p);
    return 0;
}

// The host calls this when it is done with a page. The list or the rasters go first, then the
// page's count on its device, then the record itself.
void bandPageRelease(BandPage* p)
{
    MonitorHeld held;
    // The emitting call has not yet decided what becomes of the rasters or the list; it finishes
    // the release itself when it sees this flag.
    if (p->keep && !p->drop && !p->retained) {
        p->finished = 1;
        return;
    }
    BandDevice* b = p->device;
    // A list that cannot be read back whole still goes, and so does the
    // page; the failure is raised once they are gone.
    ReleaseSteps steps;
    if (DisplayList* list = p->list) {
        p->list = nullptr;
        if (list->page == p)
            list->page = nullptr;
        steps.run([&] { displayListRelease(list); });
    } else if ((p->frame || p->bandRasters) && (!p->keep || p->drop) && !p->retained && b) {
        // Only rasters that the device no longer paints in are given back; a retained page shares
        // its rasters with its successor.
        pageRastersBack(b, p);
    }
    pagesUnlink(p);
    if (b) {
        if (b->pagesInFlight > 0) {
            b->pagesInFlight -= 1;
        } else if (b->pagesInFlight < 0) {
            // The device was destroyed while pages were out, and the last of them frees it.
            b->pagesInFlight += 1;
            if (b->pagesInFlight == 0)
                bandDeviceFree(b);
        }
    }
    pageFree(p);
    steps.raiseHeld();
}

// Called by the host for each band and plane of a page that still has its list. The raster's
// origin is the band's top left. lastPlane must be set only on the final pass, because it releases
// the band's blocks. Returns non-zero when the band painted nothing.
int bandRender(BandPage* p, std::int32_t index, std::int32_t plane, PaintDescriptor* raster, int lastPlane,
               std::uint32_t*)
{
    raster->currentPlane = std::uint8_t(plane);
    BandStream* s = displayListBand(p->list, index);
    DlPlayback how{};
    how.device = p->device ? bandDeviceHead(p->device) : nullptr;
    how.raster = raster;
    how.offset[0] = -s->x0;
    how.offset[1] = -s->y0;
    how.paint = 1;
    how.release = lastPlane;
    int empty = bandPlayback(p->list, index, &how);
    raster->currentPlane = 0;
    return empty;
}

std::int32_t bandPagesInFlight()
{
    std::int32_t n = 0;
    for (BandPage* p = pagesOut; p; p = p->next)
        ++n;
    return n;
}

// With a store given, only that store is tried, and only if it has a spill file. Without one, the
// first page device able to move a block out does so; cells are passed over. Zero means that
// nothing was gained.
int bandDevicesSpillOne(BlockStore* store)
{
    if (store)
        return store->spillFile >= 0 ? blockStoreSpillLargest(store) : 0;
    for (BandDevice* b = devices; b; b = b->next)
        if (!b->cell && b->list && blockStoreSpillLargest(&b->list->store))
            return 1;
    return 0;
}

int bandDevicesFlushOne()
{
    MonitorHeld held;
    // Recorded devices are passed over because their pages must stay lists until emitted. At most
    // one device is flushed in a call, so the caller can try again in between.
    for (BandDevice* b = devices; b; b = b->next)
        if (b->list && b->mode != kBandModeRecorded && !blockStoresEmpty(&b->list->store)) {
            displayListFlush(b);
            return 1;
        }
    return 0;
}

int markingMemoryReclaim(std::int32_t need)
{
    // Waiting comes first because it leaves the lists intact, while a flush turns a recorded page
    // into rasters for good.
    if (waitProc && waitProc(need))
        return 1;
    return bandDevicesFlushOne();
}

// Forgets the tables, devices and pages without freeing them, as bandProcsInitOnce does when the
// interpreter's memory has been made anew. The hooks are put back only if they had been installed.
void bandDeviceModuleReset()
{
    if (tables.page) {
        regionHookSet(tables.previousHook);
        markCacheReclaimHookSet(nullptr);
    }
    tables = Tables{};
    devices = nullptr;
    pagesOut = nullptr;
    waitProc = nullptr;
}
