/*
 * Paints marks with a pattern by turning them into regions and repeating a cached cell over them.
 * regionPaintPattern walks a mark list and hands glyph masks, image masks and plain regions to a
 * paint procedure. patternTilesForRegion takes one region, works out which repetitions of the cell
 * can reach it and sends each position through deviceMarkForward to the cell's own paint
 * procedure. Two file-level hooks choose how glyph and image masks become runs, and
 * regionPaintPattern paints nothing until the glyph hook is set.
 */
#include "interp/graphics/patternMarks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/markClip.h"
#include "interp/device/region.h"
#include "interp/device/runStream.h"
#include "interp/graphics/pattern.h"
#include "interp/graphics/patternCache.h"
#include "interp/image/renderers/maskSampler.h"

namespace {

// While this is null, regionPaintPattern returns before it looks at the list, so image masks and
// plain regions are held back too.
CachedMaskPatternProc cachedMaskPaint = nullptr;
// Image masks become run rows through the mask image sampler unless a
// caller installs another.
MaskImageRenderProc maskImageHook = maskImageRender;

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where a plain floor(v +
// 0.5) would give -2.
std::int32_t roundHalfAway(float v) { return std::int32_t(v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f)); }

// The corner of the pattern device's raster relative to its matrix origin.
void rasterCorner(Device* d, float out[2])
{
    // The identity matrix and the zero box stand in for a procedure the device lacks.
    Matrix m{1, 0, 0, 1, 0, 0};
    DeviceBounds b{0, 0, 0, 0};
    if (d->procs->getDefaultMatrix)
        d->procs->getDefaultMatrix(d, &m);
    if (d->procs->getBounds)
        d->procs->getBounds(d, &b);
    out[0] = float(b.x0) - m.tx;
    out[1] = float(b.y0) - m.ty;
}

void forEachMaskEntry(regionRecord* list, std::uint16_t (*fn)(MarkCacheSlot*))
{
    // Retain and release share this walk, so references balance only if the chain and its items
    // are the same at both calls.
    for (regionRecord* r = list; r; r = r->next)
        if (r->kind == kRegionMasks)
            for (std::int32_t i = 0; i < r->count; ++i)
                if (MarkCacheSlot* e = maskBitmapEntry(regionItems<MaskItem>(r)[i].mask))
                    fn(e);
}

// Moves an edge down by `rows` rows of a trapezoid of n rows.
void edgeAdvance(TrapEdge& e, std::int32_t rows, std::int32_t n)
{
    if (e.first == e.last || rows <= 0)
        return;
    // Read from the edge as it stands, so this must come before x moves on. The last end stays
    // where it is.
    e.first = std::int16_t(trapEdgeXAt(e, rows, n));
    e.x += rows * e.slope;
}

// The run buffer of one trapezoid: heap memory, or the stack buffer.
struct RunBuffer {
    // data points here only when the heap gave nothing, which is why drop() compares the two
    // before freeing.
    std::int16_t stack[kMaskRunStackEntries];
    std::int16_t* data = nullptr;
    std::int32_t capacity = 0;

    ~RunBuffer() { drop(); }
    void drop()
    {
        if (data && data != stack)
            memFree(data);
        data = nullptr;
        capacity = 0;
    }
    // Halves a request of bytes until it can be had; the stack otherwise.
    void take(std::int32_t bytes)
    {
        drop();
        // Capacity counts 16-bit entries: a request of 60 bytes gives 30 entries, and if that
        // fails 30 bytes give 15, and so on down to 2 bytes.
        for (std::int32_t b = bytes; b >= 2; b /= 2)
            if ((data = static_cast<std::int16_t*>(memAlloc(std::uint32_t(b))))) {
                capacity = b / 2;
                return;
            }
        data = stack;
        capacity = kMaskRunStackEntries;
    }
    // Exactly n entries: false when neither memory nor the stack will do.
    bool exactly(std::int32_t n)
    {
        // The old buffer goes first, so its runs are lost and the caller has to render those rows
        // again.
        drop();
        if ((data = static_cast<std::int16_t*>(memAlloc(std::uint32_t(n) * 2)))) {
            capacity = n;
            return true;
        }
        if (n > kMaskRunStackEntries)
            return false;
        data = stack;
        capacity = kMaskRunStackEntries;
        return true;
    }
};

void paintImageTrapezoid(const ImageMarkItem* item, Trapezoid trap, const regionRecord* record, const Box16* clip,
                         void* argument, RegionPaintProc proc)
{
    // The trapezoid is a copy, so clipping and stepping it leave the item's own one unchanged.
    std::int32_t n = trap.y1 - trap.y0;
    if (clip) {
        // Both edges move down with y0: for rows 10 to 30 and a clip starting at 14, drop is 4.
        // The min stops y0 at y1 when the whole trapezoid lies above the clip.
        if (trap.y0 < clip->y0) {
            std::int32_t drop = std::min<std::int32_t>(clip->y0 - trap.y0, n);
            edgeAdvance(trap.left, drop, n);
            edgeAdvance(trap.right, drop, n);
            trap.y0 = std::int16_t(trap.y0 + drop);
        }
        if (trap.y1 > clip->y1)
            trap.y1 = std::max(trap.y0, clip->y1);
    }
    if (trap.y1 <= trap.y0)
        return;
    std::int32_t rows = trap.y1 - trap.y0;
    // Half the area, from the top and bottom widths: widths of 10 and 20 over 8 rows give 30 * 8 /
    // 4 = 60. It is a starting size only, as the renderer can ask for more.
    std::int64_t estimate =
        rows == 1 ? (trap.right.first - trap.left.first) / 2
                  : (std::int64_t(trap.right.first - trap.left.first) + (trap.right.last - trap.left.last)) * rows / 4;
    if (estimate > kMaskRunMostEntries)
        estimate = kMaskRunMostEntries;
    if (estimate < 2)
        estimate = 2;
    RunBuffer buffer;
    buffer.take(std::int32_t(estimate));
    // The table, the region and the buffer are reused for the next chunk, so what the paint
    // procedure is handed is good only during its call.
    RunTable table{};
    regionRecord runs{};
    runs.kind = kRegionRuns;
    runs.originX = record->originX;
    runs.originY = record->originY;
    runs.count = 1;
    runs.capacity = 1;
    runs.items = &table;
    for (;;) {
        std::int32_t left = trap.y1 - trap.y0;
        std::int32_t n2 = left;
        table = RunTable{};
        // Set on each pass, because exactly() may have replaced the buffer since the last one.
        table.data = buffer.data;
        std::int32_t got = maskImageHook(item, &trap, &runs, buffer.data, buffer.capacity);
        // A negative answer is minus the entries needed. The trapezoid has not moved, so the same
        // rows are tried again: for -120 the heap must give 120 entries, since the stack holds
        // only 50.
        if (got < 0) {
            if (!buffer.exactly(-got))
                raiseLimitCheck();
            continue;
        }
        // A chunk of no rows would leave y0 in place and the loop would not end.
        if (got < 1)
            CantHappenForExport(kFatalMaskRenderNone);
        table.box.y0 = trap.y0;
        table.box.y1 = std::int16_t(trap.y0 + got);
        // One row lies between the first ends of the edges. For more rows the box spans both ends
        // of each edge down to the last row left, so it can be wider than this chunk.
        if (got == 1) {
            table.box.x0 = trap.left.first;
            table.box.x1 = trap.right.first;
        } else {
            table.box.x0 = std::min(trap.left.first, trap.left.last);
            table.box.x1 = std::max(trap.right.first, trap.right.last);
        }
        runs.box = table.box;
        runs.next = nullptr;
        proc(&runs, argument);
        if (left == 1) {
            if (got > 1)
                CantHappenForExport(kFatalMaskRenderRows);
            return;
        }
        edgeAdvance(trap.left, got, n2);
        edgeAdvance(trap.right, got, n2);
        trap.y0 = std::int16_t(trap.y0 + got);
        if (trap.y0 >= trap.y1)
            return;
    }
}

} // namespace

std::int32_t tileIndexFloor(float v, float s)
{
    // For v below s the second form gives the floor through a truncated-down positive number: v =
    // -5, s = 10 gives -floor(1.4998) = -1. The 0.002 keeps exact multiples right: v = -10 gives
    // -floor(1.9998) = -1, where without it the answer would be -2.
    if (s <= v)
        return std::int32_t(std::floor(v / s));
    return -std::int32_t(std::floor((s - v - 0.002f) / s));
}

void deviceMarkForward(Device* device, const std::int32_t origin[2], Device* patternDevice, regionRecord* region,
                       const std::int32_t position[2], const MarkColour* colour)
{
    PatternCell* cell = patternCellOfDevice(patternDevice);
    if (cell && cell->paintProc)
        cell->paintProc(device, origin, patternDevice, region, position, colour);
}

void patternTilesForRegion(Device* device, const std::int32_t origin[2], regionRecord* region,
                           const MarkColour* colour)
{
    Device* patternDevice = colour->patternDevice;
    PatternCell* cell = patternCellOfDevice(patternDevice);
    if (!cell)
        return;
    const float L1 = cell->step1Length, L2 = cell->step2Length;
    const float r1 = float(cell->repeatCount[0]), r2 = float(cell->repeatCount[1]);
    const float bx = float(cell->bboxOrigin[0]), by = float(cell->bboxOrigin[1]);
    // Inside a cell being repeated the colour's shift puts back the phase
    // the mark recorded there.
    const float px = cell->matrixTranslation[0] + float(std::int64_t(colour->phaseX) - cell->phaseAtCreation[0]) +
                     float(std::int64_t(cell->windowOffset[0]) - origin[0] + colour->cellShiftX);
    // Like px, this is the cell's place within the band: its translation, plus the phase change
    // since the cell was made, plus the window offset less the band origin. The differences are
    // taken in 64 bits so that they cannot overflow.
    const float py = cell->matrixTranslation[1] + float(std::int64_t(colour->phaseY) - cell->phaseAtCreation[1]) +
                     float(std::int64_t(cell->windowOffset[1]) - origin[1] + colour->cellShiftY);
    float corner[2];
    rasterCorner(patternDevice, corner);
    FloatPoint t;
    matrixTransformPoint(px, py, cell->tileMatrix, &t);
    const float tx = float(roundHalfAway(t.x)), ty = float(roundHalfAway(t.y));

    Box32 b;
    regionBounds(region, &b);
    if (b.x0 > b.x1 || b.y0 > b.y1)
        return;
    const FloatBox tiles = boxCornersBounds(float(b.x0), float(b.y0), float(b.x1), float(b.y1), cell->tileMatrix);
    const float minX = std::floor(tiles.xmin), maxX = std::ceil(tiles.xmax);
    const float minY = std::floor(tiles.ymin), maxY = std::ceil(tiles.ymax);
    // The range is widened by the repeat count at both ends. With L1 = 10, a repeat count of 1, no
    // offsets and a region from 25 to 43, i0 is floor(15 / 10) = 1 and i1 is floor(53 / 10) = 5.
    const std::int32_t i0 = tileIndexFloor(minX - tx - bx - L1 * r1, L1);
    const std::int32_t i1 = tileIndexFloor(maxX - tx - bx + L1 * r1, L1);
    // j runs against y in tile space, so maxY gives the lower end: the same numbers give j from -6
    // to -2.
    const std::int32_t j0 = tileIndexFloor(ty + by - maxY - L2 * r2, L2);
    const std::int32_t j1 = tileIndexFloor(ty + by - minY + L2 * r2, L2);

    // Positions in 16.16: whole and fraction parts summed apart, the
    // fraction rounded when a position is taken.
    const std::int32_t sx = std::int32_t(std::trunc(px + corner[0]));
    const std::int32_t sy = std::int32_t(std::trunc(py + corner[1]));
    // The shift rounds down, so the fraction is never negative: -1.5 splits into -2 and 0x8000.
    auto split = [](std::int64_t v, std::int64_t* whole, std::int64_t* fraction) {
        *whole = v >> 16;
        *fraction = v & 0xFFFF;
    };
    std::int64_t s1w[2], s1f[2], s2w[2], s2f[2];
    for (int k = 0; k < 2; ++k) {
        split(cell->step1[k], &s1w[k], &s1f[k]);
        split(cell->step2[k], &s2w[k], &s2f[k]);
    }
    for (std::int32_t j = j0; j <= j1; ++j) {
        std::int64_t whole[2], fraction[2];
        for (int k = 0; k < 2; ++k) {
            whole[k] = std::int64_t(i0) * s1w[k] + std::int64_t(j) * s2w[k];
            fraction[k] = std::int64_t(i0) * s1f[k] + std::int64_t(j) * s2f[k];
        }
        for (std::int32_t i = i0; i <= i1; ++i) {
            // Fractions are summed unrounded, so rounding does not build up along a row. A step of
            // 10.5 at i = 3 has whole 30 and fraction 3 * 0x8000, which rounds to 32.
            const std::int32_t position[2] = {
                std::int32_t(sx + whole[0] + ((fraction[0] + 0x8000) >> 16)),
                std::int32_t(sy + whole[1] + ((fraction[1] + 0x8000) >> 16))};
            deviceMarkForward(device, origin, patternDevice, region, position, colour);
            for (int k = 0; k < 2; ++k) {
                whole[k] += s1w[k];
                fraction[k] += s1f[k];
            }
        }
    }
}

namespace {

// What marking calls for a mark painted with a pattern cell: the tiling
// here.  The raster travels through the tiling to the cell's paint
// procedure in the device argument.
void tilesThroughMarking(PaintDescriptor* raster, const std::int32_t translation[2], regionRecord* region,
                         MarkColour* colour)
{
    // Must undo exactly what the marking caller did: the descriptor pointer is really the target
    // Device. The cell's device comes from the colour.
    patternTilesForRegion(reinterpret_cast<Device*>(raster), translation, region, colour);
}

void listThroughMarking(regionRecord* mark, void* context, Device* patternDevice,
                        void (*tileProc)(regionRecord* tile, void* context), const Box32*)
{
    regionPaintPattern(mark, context, patternDevice, tileProc, nullptr);
}

const PatternMarkHooks markingHooks = {tilesThroughMarking, listThroughMarking};

// The marking back end's cached-mask paint: a glyph mask's pixels as rows
// of runs, which the pattern is tiled through like any other region.
void cachedMaskAsRuns(Device*, const MaskItem* item, const std::int32_t origin[2], void* argument,
                      RegionPaintProc proc)
{
    const std::int32_t offset[2] = {item->x, item->y};
    maskToRunRegions(item->mask, origin, offset, argument, proc);
}

} // namespace

void patternMarkingHooksInstall()
{
    ::patternMarkHooksSet(&markingHooks);
    cachedMaskPaint = cachedMaskAsRuns;
}

void patternMarkHooksSet(CachedMaskPatternProc cachedMask, MaskImageRenderProc maskImage)
{
    cachedMaskPaint = cachedMask;
    // A null image hook brings back the mask image sampler, while a null glyph hook turns
    // mark-list painting off.
    maskImageHook = maskImage ? maskImage : maskImageRender;
}

void markListRetain(regionRecord* list) { forEachMaskEntry(list, markCacheRetain); }
void markListRelease(regionRecord* list) { forEachMaskEntry(list, markCacheUnref); }

void regionPaintPattern(regionRecord* list, void* argument, Device* device, RegionPaintProc proc, const Box16* clip)
{
    if (!cachedMaskPaint)
        return;
    // Holds the glyph masks' cache entries for the whole walk, whatever the paint procedure does
    // to the cache meanwhile.
    markListRetain(list);
    ErrorFrame frame;
    if (frame.protect([&] {
            for (regionRecord* r = list; r;) {
                regionRecord* next = r->next;
                if (r->kind == kRegionMasks) {
                    const std::int32_t origin[2] = {r->originX, r->originY};
                    for (std::int32_t i = 0; i < r->count; ++i)
                        cachedMaskPaint(device, &regionItems<MaskItem>(r)[i], origin, argument, proc);
                } else if (r->kind == kRegionImages) {
                    for (std::int32_t i = 0; i < r->count; ++i) {
                        const ImageMarkItem* item = &regionItems<ImageMarkItem>(r)[i];
                        for (std::int32_t k = 0; k < item->trapCount; ++k)
                            paintImageTrapezoid(item, item->traps[k], r, clip, argument, proc);
                    }
                } else {
                    // Handed on whole, on its own.
                    r->next = nullptr;
                    ErrorFrame inner;
                    // The link has to be back before the error goes on: the outer handler releases
                    // by walking the list, and a cut chain would leave the masks after this record
                    // with a reference too many.
                    if (inner.protect([&] { proc(r, argument); })) {
                        r->next = next;
                        inner.reraise();
                    }
                    r->next = next;
                }
                r = next;
            }
        })) {
        // One release, whichever route the error took.
        markListRelease(list);
        frame.reraise();
    }
    markListRelease(list);
}

void regionPaintPatternSimple(regionRecord* list, void* argument, Device* device, RegionPaintProc proc)
{
    regionPaintPattern(list, argument, device, proc, nullptr);
}
