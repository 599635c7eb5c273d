// Pattern and form cells recorded as band devices: the cell creators that
// raster devices reach through their cell strategy once band devices exist,
// the slots of cell band devices (a cell records until it is complete, and
// is painted only while complete and usable), the cell's paint procedure
// for pattern tiling and the frame device's cell painting.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/device/bandDevice.h"
#include "interp/device/colorants.h"
#include "interp/device/displayListItems.h"
#include "interp/device/rasterStores.h"
#include "interp/graphics/patternCache.h"
#include "interp/graphics/patternPaint.h"

namespace {

// What a cell record charges the pattern cache for itself.
constexpr std::int32_t kCellAccountBytes = 1424;
// Cells lie within this many pixels of the origin.
constexpr std::int32_t kCellReach = 16000;

PatternCell* cellOf(Device* d)
{
    return bandDevicePatternCell(d);
}

// A power of two beyond twice the height: the cell's list has one band.
std::int32_t cellBandHeight(std::int32_t h)
{
    std::int32_t b = 1;
    while (b <= h)
        b <<= 1;
    return b << 1;
}

// A cell device over the box (x0, x1, y0, y1 in the parent's device space)
// with the matrix, recording on one band in pattern-cache blocks; none when
// the box lies too far out or memory is short.
BandDevice* cellDeviceMake(Device* parent, const std::int32_t box[4], const Matrix& matrix)
{
    rasterDevice* pr = rasterDeviceOf(parent);
    if (!pr)
        return nullptr;
    const std::int32_t x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    if (x0 < -kCellReach || x1 > kCellReach || y0 < -kCellReach || y1 > kCellReach || x1 < x0 || y1 < y0)
        return nullptr;
    BandDeviceSpec s{};
    s.matrix = matrix;
    s.bandHeight = cellBandHeight(y1 - y0);
    s.width = x1 - x0;
    s.height = y1 - y0;
    s.classCode = parent->classCode;
    s.paintKind = parent->format & 0xFFu;
    s.imageRecord = &pr->imageRecord;
    s.colourArgument = pr->colourArgument;
    s.conversion = parent->conversionWord;
    s.outputOption = pr->outputOption;
    const bool bandParent = bandDeviceIs(parent);
    if (bandParent)
        s.colour = bandDeviceOf(parent)->colour;
    const colorantList* parentList = pr->colorants;
    if (parentList)
        s.colorantNames = parentList->spotNames;
    Device* d = patternCellDeviceCreate(&s);
    if (!d)
        return nullptr;
    BandDevice* b = bandDeviceOf(d);
    if (!bandParent && pr->descriptor)
        b->rgbConversion = pr->descriptor->conversion;
    else if (bandParent)
        b->rgbConversion = bandDeviceOf(parent)->rgbConversion;
    // The cell keeps the parent's device coordinates: its bounds are the
    // box, and its list is made again over them.
    b->frame.head.bounds = DeviceBounds{x0, x1, y0, y1};
    b->frame.head.matrix = matrix;
    MonitorHeld held;
    displayListDestroy(b->list);
    b->list = bandListCreate(b);
    if (!b->list) {
        bandDeviceFree(b);
        return nullptr;
    }
    return b;
}

// The cache gives the cell up: the device goes with it.
void cellBandRelease(void* owner)
{
    bandDeviceFree(static_cast<BandDevice*>(owner));
}

// The cache wants the cell's memory: the cell is no longer usable and its
// list is emptied (its blocks go back to the pool).
std::int32_t cellBandPurge(void* owner, std::int32_t)
{
    auto* b = static_cast<BandDevice*>(owner);
    MonitorHeld held;
    if (b->patternCell)
        patternCellSetState(b->patternCell, 5);
    if (b->list)
        displayListDiscard(b->list);
    return 0;
}

// The cell's paint procedure: one repetition of the cell with its top
// left corner at the position (as the tiling places the cell's raster), through the region, into the raster (handed
// on as the device argument by the pattern tiling).
int cellPaintAt(Device* rasterArgument, const std::int32_t offset[2], Device* cellDevice, regionRecord* clip,
                const std::int32_t position[2], const MarkColour* colour)
{
    auto* raster = reinterpret_cast<PaintDescriptor*>(rasterArgument);
    BandDevice* c = bandDeviceOf(cellDevice);
    if (!c->list)
        return 0;
    DeviceBounds cb;
    cellDevice->procs->getBounds(cellDevice, &cb);
    const std::int32_t dx = position[0] - cb.x0, dy = position[1] - cb.y0;
    const bool moved = dx != 0 || dy != 0;
    if (moved && clip && !regionTranslate(clip, -dx, -dy))
        return 0;
    const std::int32_t at[2] = {offset[0] + dx, offset[1] + dy};
    // The patterns painted inside the cell move with this repetition: its
    // marks are played at the origin `at` with the colour's phase, and
    // their patterns are tiled from the phase each recorded in the cell.
    MarkColour shifted{};
    const PatternCell* pc = c->patternCell;
    if (colour) {
        shifted = *colour;
        if (pc) {
            shifted.cellShiftX = markPhaseClamp(std::int64_t(at[0]) - colour->phaseX - pc->windowOffset[0]);
            shifted.cellShiftY = markPhaseClamp(std::int64_t(at[1]) - colour->phaseY - pc->windowOffset[1]);
            shifted.cellShiftPending = 1;
        }
    }
    int empty = 1;
    ErrorFrame frame;
    bool failed =
        frame.protect([&] { bandCellPlayInto(raster, at, c, clip, colour ? &shifted : nullptr, &empty); });
    if (moved && clip)
        regionTranslate(clip, dx, dy);
    if (failed)
        frame.reraise();
    return empty ? 0 : 1;
}

// A cell being recorded holds a use of itself, so that the cache does not
// give it up for the cells its contents paint with; the use ends with its
// contents (or with the device, when they never end).
void recordingBegin(BandDevice* b)
{
    patternCellUseBegin(b->patternCell, 0);
    b->recording = 1;
}

void recordingEnd(BandDevice* b)
{
    if (!b->recording)
        return;
    b->recording = 0;
    patternCellUseEnd(b->patternCell, 0);
}

// ---- Slots of cell band devices ----

int cellBandMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    PatternCell* cell = cellOf(d);
    if (!cell)
        return bandDeviceMark(d, mark, clip, colour);
    if (std::int32_t state = patternCellState(cell); state >= 1)
        return state;
    if (patternCellAborted(cell))
        raisePSError(kErrCodeInvalidAccess);
    patternCellUseBegin(cell, 0);
    ErrorFrame frame;
    if (frame.protect([&] { bandDeviceMark(d, mark, clip, colour); })) {
        patternCellUseEnd(cell, 0);
        frame.reraise();
    }
    patternCellUseEnd(cell, 0);
    return 0;
}

int cellBandPaintCell(Device* d, Device* source, regionRecord* clip, const std::int32_t offset[2],
                      MarkColour* colour)
{
    PatternCell* cell = cellOf(d);
    if (cell && patternCellState(cell) >= 1)
        return 1;
    return bandDeviceRecordCell(bandDeviceOf(d), source, clip, offset, colour);
}

// Blocks of the block pool one playing of a cell holds at its own depth:
// the playback's scratch block and the one that marking through a clip
// borrows, both held while the cells it paints with play inside it.
constexpr std::int32_t kCellPlayBlocks = 2;

// How deep cells may paint with cells: each level is a level of the
// player's recursion on the task's stack.  A cell deeper than this gives
// up, and its pattern or form is painted without a cell.
constexpr std::int32_t kCellNestingMax = 256;

// The end of the cell's contents: the blocks it needs when played are
// charged (its own and those of the deepest cell it paints with, so that
// cells nested in cells never find the pool empty), and a cell still
// usable becomes complete.  Non-zero: the cell gave up (its state says why).
int cellBandEmitPage(Device* d, int, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t)
{
    PatternCell* cell = cellOf(d);
    if (!cell)
        return 0;
    BandDevice* b = bandDeviceOf(d);
    // The blocks grow by kCellPlayBlocks a level: they count the depth.
    const std::int32_t blocks = (b->list ? b->list->largestCell : 0) + kCellPlayBlocks;
    if (blocks > kCellNestingMax * kCellPlayBlocks)
        cellBandPurge(b, 0);
    else
        patternCellRasterReserve(cell, blocks, nullptr);
    recordingEnd(b);
    if (patternCellState(cell) == 0)
        patternCellAbort(cell);
    return patternCellState(cell) > 0 ? 1 : 0;
}

void cellBandErase(Device*, const std::uint8_t*)
{
    raisePSError(kErrCodeInvalidAccess);
}

// The graphics state let the device go: the cell loses its holder, and
// the cache's release frees the device when nothing else uses the cell.
void cellBandDestroy(Device* d, int)
{
    if (PatternCell* cell = cellOf(d)) {
        recordingEnd(bandDeviceOf(d));
        patternCellUseEnd(cell, 1);
        return;
    }
    bandDeviceFree(bandDeviceOf(d));
}

// Painting may go through a cell only while it is complete and usable;
// each accepted paint holds a use of the cell until its end.
int cellPaintBegin(Device* d)
{
    PatternCell* cell = cellOf(d);
    if (!cell || !patternCellAborted(cell) || patternCellState(cell) != 0)
        return 0;
    patternCellUseBegin(cell, 0);
    return 1;
}

void cellPaintEnd(Device* d)
{
    if (PatternCell* cell = cellOf(d))
        patternCellUseEnd(cell, 0);
}

}  // namespace

Device* patternBandCellCreate(Device* parent, const void* geometry, const std::int32_t* phase, const float* parts,
                              std::int32_t paintType, std::int32_t retry)
{
    if (retry || !geometry || !parts || !bandProcsInitOnce())
        return nullptr;
    const auto* g = static_cast<const PatternCellGeometry*>(geometry);
    BandDevice* b = cellDeviceMake(parent, g->deviceBox, g->patternCTM);
    if (!b)
        return nullptr;
    Device* d = bandDeviceHead(b);
    PatternCell* cell = patternCellCreate(parent, b, cellBandRelease, cellBandPurge, nullptr, cellPaintAt,
                                          kCellAccountBytes, phase, parts, parts + 2, parts + 4, parts + 6,
                                          paintType, d);
    if (!cell) {
        bandDeviceFree(b);
        return nullptr;
    }
    b->patternCell = cell;
    recordingBegin(b);
    d->procs = cellBandProcs();
    return d;
}

Device* formBandCellCreate(Device* parent, void* request)
{
    if (!request || !bandProcsInitOnce())
        return nullptr;
    const auto* box = static_cast<const std::int32_t*>(request);
    Matrix m{1, 0, 0, 1, 0, 0};
    if (parent->procs->getDefaultMatrix)
        parent->procs->getDefaultMatrix(parent, &m);
    m.tx -= float(box[0]);
    m.ty -= float(box[2]);
    BandDevice* b = cellDeviceMake(parent, box, m);
    if (!b)
        return nullptr;
    PatternCell* cell = formCellCreate(parent, b, cellBandRelease, cellBandPurge, nullptr, cellPaintAt,
                                       kCellAccountBytes);
    if (!cell) {
        bandDeviceFree(b);
        return nullptr;
    }
    b->patternCell = cell;
    recordingBegin(b);
    Device* d = bandDeviceHead(b);
    d->procs = cellBandProcs();
    return d;
}

int framePaintCell(Device* frame, Device* cell, regionRecord* clip, const std::int32_t offset[2],
                   MarkColour* colour)
{
    rasterDevice* fr = rasterDeviceOf(frame);
    if (!fr || !fr->descriptor || !bandCellPlayable(cell))
        return 0;
    std::int32_t window[2] = {0, 0};
    frame->procs->windowTranslation(frame, window);
    const std::int32_t at[2] = {(offset ? offset[0] : 0) - window[0], (offset ? offset[1] : 0) - window[1]};
    const std::int32_t dx = offset ? offset[0] : 0, dy = offset ? offset[1] : 0;
    if ((dx || dy) && clip && !regionTranslate(clip, -dx, -dy))
        raisePSError(kErrCodeLimitCheck);
    BandDevice* c = bandDeviceOf(cell);
    rasterDevice* cr = &c->frame.head.raster;
    cr->imageRecord = fr->imageRecord;
    cr->colourArgument = fr->colourArgument;
    // The cell's marks keep the frame's halftone phase at the offset.
    MarkColour phase = *colour;
    phase.phaseX -= window[0];
    phase.phaseY -= window[1];
    int empty = 1;
    int played = 0;
    ErrorFrame ef;
    bool failed = ef.protect([&] { played = bandCellPlay(fr->descriptor, at, cell, clip, &phase, &empty); });
    if ((dx || dy) && clip)
        regionTranslate(clip, dx, dy);
    if (failed)
        ef.reraise();
    return played;
}

void bandCellTablesInit(DeviceProcs* cell)
{
    cell->mark = cellBandMark;
    cell->paintDeviceContents = cellBandPaintCell;
    cell->emitPage = cellBandEmitPage;
    cell->erasePage = cellBandErase;
    cell->destroy = cellBandDestroy;
    cell->cellPaintBegin = cellPaintBegin;
    cell->cellPaintEnd = cellPaintEnd;
    DeviceProcs* strategy = cellStrategyTable();
    strategy->paintDeviceContents = framePaintCell;
    strategy->makeFormCacheDevice = formBandCellCreate;
    strategy->makePatternCellDevice = patternBandCellCreate;
}
