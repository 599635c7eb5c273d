// The paint sink, the mark colour and painting through the clip (see
// paintSink.h).
#include "interp/graphics/paintSink.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/colour/colour.h"
#include "interp/device/device.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/patternMarks.h"
#include "interp/graphics/scanFill.h"

namespace {

// Null until paintModuleInit has run stage 0. fillPath sets it up afresh with paintSinkBegin, so
// trapezoids left behind by a fill that an error broke off are dropped and not painted with the
// next figure.
PaintSink* theSink = nullptr;
MarkColourHook colourHook = nullptr;
const PatternPaintHooks* patternHooks = nullptr;

// Null without a graphics state. The callers that dereference the result at once do so only after
// colourIsPattern has answered true, which proves there is a colour record.
const ColourRecord* currentColour() { return gstate ? arenaAt<ColourRecord>(gstate->colour) : nullptr; }

// The current pattern's cell device when it takes a paint (slot 14), else null.
Device* acceptingCellDevice();

// Paints the sink's list (or another region) as the sink's clip flags say.
void paintThroughSinkClip(PaintSink* sink, regionRecord* region)
{
    // Without kSinkClipNeeded the clip is not even fetched, so whoever clears the flag must
    // already know that the clip is not empty and holds the whole figure.
    if (sink->core.flags & kSinkClipNeeded) {
        regionRecord* clip = clipResultCurrent();
        if (!clip || regionChainEmpty(clip))
            return;
        // Both conditions are needed: a figure inside the bounds of a clip that is not a rectangle
        // can still cross its edge. paintSinkBegin clears kSinkClipIsRect, so a clipRelation left
        // from an earlier figure cannot switch clipping off.
        bool skipClip = sink->clipRelation == 0 && (sink->core.flags & kSinkClipIsRect);
        paintRegionThroughClip(region, skipClip ? nullptr : clip);
    } else {
        paintRegionThroughClip(region, nullptr);
    }
}

// The emitters know nothing of the clip, so a figure begun through the slot is clipped. The cast
// relies on core being the first member of PaintSink.
void sinkBeginSlot(TrapezoidSink* s) { paintSinkBegin(reinterpret_cast<PaintSink*>(s), 1); }

void sinkFlushIfAnySlot(TrapezoidSink* s) { paintSinkFlushIfAny(reinterpret_cast<PaintSink*>(s)); }

void sinkFlush(TrapezoidSink* s)
{
    auto* sink = reinterpret_cast<PaintSink*>(s);
    regionRecord& r = sink->core.region;
    r.kind = kRegionTraps;
    r.next = nullptr;
    if (r.count > 0)
        paintThroughSinkClip(sink, &r);
    // With kSinkNoBox the box was set for the whole figure and must outlive this flush, since
    // later batches of the figure use it too. Otherwise the box belongs to this batch alone and
    // starts empty again.
    if (!(sink->core.flags & kSinkNoBox))
        bboxEmpty(&r.box);
    // Emptying the list lets the sink's own buffer be filled again. That holds under capture too,
    // where the region has been copied by now.
    r.count = 0;
}

void sinkPaintMasks(PaintSink* sink, const MaskItem* masks, std::int32_t count, std::int32_t x0, std::int32_t y0,
                    std::int32_t x1, std::int32_t y1)
{
    regionRecord r;
    regionInit(&r, nullptr);
    r.kind = kRegionMasks;
    // Maxima are exclusive, so a box without extent is widened to one pixel: x0 = x1 = 5 becomes 5
    // to 6.
    r.box = Box16{std::int16_t(x0), std::int16_t(x1 == x0 ? x1 + 1 : x1), std::int16_t(y0),
                  std::int16_t(y1 == y0 ? y1 + 1 : y1)};
    r.count = std::int16_t(count);
    r.capacity = std::int16_t(count);
    r.items = const_cast<MaskItem*>(masks);
    paintThroughSinkClip(sink, &r);
}

void sinkPaintRuns(PaintSink* sink, const RunTable* table)
{
    // Trapezoids still waiting in the list are marked first, so that the runs land on top of what
    // was added before them.
    paintSinkFlushIfAny(sink);
    regionRecord r;
    regionInit(&r, nullptr);
    r.kind = kRegionRuns;
    r.box = table->box;
    r.count = 1;
    r.capacity = 1;
    r.items = const_cast<RunTable*>(table);
    paintThroughSinkClip(sink, &r);
}

// The core slots must stay first: the sink stores only a pointer to them, and paintSinkProcs casts
// that pointer back to the whole table.
const PaintSinkProcs paintProcs = {
    {sinkBeginSlot, sinkFlushIfAnySlot, sinkFlush},
    paintSinkSetBounds,
    paintSinkSetBoundsAndClip,
    sinkPaintMasks,
    sinkPaintRuns,
};

// The pixel box of a float box (maxima exclusive, at least one pixel).
Box16 pixelBox(const FloatBox& b)
{
    // For example 2.3 to 5.1 gives 2 to 6, and 3.0 to 3.0 gives 3 to 4. The narrowing to 16 bits
    // relies on the range check in paintSinkSetBounds.
    std::int32_t x0 = std::int32_t(std::floor(b.xmin)), y0 = std::int32_t(std::floor(b.ymin));
    std::int32_t x1 = std::int32_t(std::ceil(b.xmax)), y1 = std::int32_t(std::ceil(b.ymax));
    if (x1 == x0)
        x1 += 1;
    if (y1 == y0)
        y1 += 1;
    return Box16{std::int16_t(x0), std::int16_t(x1), std::int16_t(y0), std::int16_t(y1)};
}

void captureAppend(regionRecord* region)
{
    // The capture list takes trapezoids and runs only; a mask or image region arriving here is
    // treated as an impossible state.
    if (region->kind != kRegionTraps && region->kind != kRegionRuns)
        CantHappenForExport(kFatalRegionKind);
    // The region may sit on the caller's stack or point into the sink's buffer, so the list keeps
    // a copy of its own.
    regionRecord* copy = regionCopyOrFail(region);
    regionRecord* tail = copy;
    // The region can be a chain, so the new tail is the last record of the copy, not its first.
    while (tail->next)
        tail = tail->next;
    GraphicsContextRecord* g = graphicsContext;
    if (regionRecord* last = arenaAt<regionRecord>(g->captureTail))
        last->next = copy;
    else
        g->captureHead = arenaOff(copy);
    g->captureTail = arenaOff(tail);
}

} // namespace

void paintSinkInit(PaintSink* sink, const PaintSinkProcs* procs)
{
    std::memset(static_cast<void*>(sink), 0, sizeof *sink);
    sink->core.procs = &procs->core;
    regionInit(&sink->core.region, nullptr);
    sink->core.region.kind = kRegionTraps;
    sink->core.region.capacity = kSinkCapacity;
    // The list points into the sink itself, so a sink must not be moved or copied byte by byte
    // after this.
    sink->core.region.items = sink->buffer;
}

void paintSinkBegin(PaintSink* sink, int clipNeeded)
{
    // Only these four flags are reset; others survive. clipRelation and clipBounds are not
    // touched, so a caller that needs them sets them, and any of these flags, after this call.
    std::uint32_t f = sink->core.flags & ~(kSinkNoBox | kSinkClipNeeded | kSinkRelationTestable | kSinkClipIsRect);
    if (clipNeeded)
        f |= kSinkClipNeeded;
    sink->core.flags = f;
    regionRecord& r = sink->core.region;
    bboxEmpty(&r.box);
    r.kind = kRegionTraps;
    r.count = 0;
    r.next = nullptr;
    r.originX = 0;
    r.originY = 0;
}

void paintSinkFlushIfAny(PaintSink* sink)
{
    // The flush goes through the sink's own table, so a sink that collects regions gets its own
    // flush here, not the painting one.
    if (sink->core.region.count > 0)
        sink->core.procs->flush(&sink->core);
}

int paintSinkSetBounds(PaintSink* sink, const FloatBox& b)
{
    const float lim = float(kRebaseDistance);
    // Written as a negated test so that a NaN side fails it as well. On failure the sink is
    // unchanged and its bounds stay unknown. The limits are exclusive: 15999.5 passes and rounds
    // up to 16000, which still fits 16 bits.
    if (!(b.xmin > -lim && b.ymin > -lim && b.xmax < lim && b.ymax < lim))
        return 0;
    sink->core.region.box = pixelBox(b);
    sink->core.flags |= kSinkNoBox;
    return 1;
}

int paintSinkSetBoundsAndClip(PaintSink* sink, const FloatBox& box, int setFlag, int relation)
{
    if (setFlag)
        paintSinkSetBounds(sink, box);
    // Without kSinkRelationTestable no relation is worked out: the answer is to paint, and the
    // clip flags stay as they are.
    if (!(sink->core.flags & kSinkRelationTestable))
        return 1;
    // Relation 0 is inside, 1 outside, 2 partly inside. An incoming 1 is tested again here against
    // clipBounds, which must therefore be set whenever the testable flag is.
    if (relation == 1)
        relation = bboxRelationFloat(box, sink->clipBounds);
    if (relation == 0 && (sink->core.flags & kSinkClipIsRect)) {
        sink->clipRelation = 0;
        sink->core.flags &= ~kSinkClipNeeded;
        return 1;
    }
    // 0 tells the caller that the box lies wholly outside the clip and need not be painted.
    return relation != 1;
}

PaintSink* paintSinkCurrent() { return theSink; }

bool regionChainEmpty(const regionRecord* r)
{
    // A null chain counts as empty. For a clip argument null means no clip at all, so callers test
    // the pointer before asking this.
    for (; r; r = r->next)
        if (r->count > 0)
            return false;
    return true;
}

void paintSinkRuns(const RunTable* table, void* sink)
{
    auto* s = static_cast<PaintSink*>(sink);
    paintSinkProcs(s)->paintRuns(s, table);
}

void markColourHookSet(MarkColourHook hook) { colourHook = hook; }

void markColourBuild(MarkColour* c)
{
    std::memset(c, 0, sizeof *c);
    c->phaseX = gstate->halftonePhase[0];
    c->phaseY = gstate->halftonePhase[1];
    // The mark colour points into the graphics state here, so it must not be kept beyond the paint
    // it was built for.
    c->extension = &gstate->extension;
    c->overprint = (gstate->flags & kGsOverprint) ? 1 : 0;
    if (patternHooks && patternHooks->gstateDevice && colourIsPattern())
        c->patternDevice = patternHooks->gstateDevice();
    // The hook runs last, so it finds the other fields filled in and has the final say on them.
    if (colourHook)
        colourHook(c);
}

// The table is kept by address, so it must outlive all painting.
void patternPaintHooksSet(const PatternPaintHooks* hooks) { patternHooks = hooks; }

bool colourIsPattern()
{
    const ColourRecord* c = currentColour();
    const ColourSpaceRecord* space = c ? arenaAt<ColourSpaceRecord>(c->space) : nullptr;
    return space && space->pattern;
}

namespace {

Device* acceptingCellDevice()
{
    Device* d = patternHooks && patternHooks->gstateDevice ? patternHooks->gstateDevice() : nullptr;
    // A yes from cellPaintBegin starts a use of the cell that cellPaintEnd must close. So this is
    // no mere query: each device it returns has to go on to paintHoldingCell.
    if (d && d->procs->cellPaintBegin && d->procs->cellPaintBegin(d))
        return d;
    return nullptr;
}

// Paints while the cell device's use is held: the use ends after the
// paint, also when the paint fails.
void paintHoldingCell(Device* cell, void (*paint)(void* data), void* data)
{
    ErrorFrame frame;
    // protect answers true when the paint raised an error. The use is ended before reraise,
    // because control does not come back from there.
    if (frame.protect([&] { paint(data); })) {
        if (cell->procs->cellPaintEnd)
            cell->procs->cellPaintEnd(cell);
        frame.reraise();
    }
    if (cell->procs->cellPaintEnd)
        cell->procs->cellPaintEnd(cell);
}

} // namespace

namespace {

// The pattern's cell device when it accepts painting, its cell rendered
// first when it has none yet; null when there is still none.
Device* preparedCellDevice()
{
    Device* cell = acceptingCellDevice();
    // The first refusal may only mean that the cell has not been rendered yet, so it is prepared
    // and asked once more. The current colour must be a pattern here, as its record is read
    // without a null check.
    if (!cell && patternHooks && patternHooks->cellPrepare) {
        PSObject pattern = currentColour()->pattern;
        patternHooks->cellPrepare(pattern);
        cell = acceptingCellDevice();
    }
    return cell;
}

} // namespace

void paintWithColour(int rule, int stroke, void (*paint)(void* data), void* data)
{
    if (!colourIsPattern()) {
        paint(data);
        return;
    }
    if (objectIsNull(currentColour()->pattern))
        return;
    Device* cell = preparedCellDevice();
    if (!cell) {
        // A null region stands for the current path. The caller's paint procedure is not run in
        // this case.
        if (patternHooks && patternHooks->paint)
            patternHooks->paint(nullptr, rule, stroke);
        return;
    }
    paintHoldingCell(cell, paint, data);
}

int devicePathPaint(PathRecord* path, int isFill, int rule, regionRecord* clip, const StrokeParams* params)
{
    // Answering 1 says the path is dealt with, so fillPath does not go on to scan it; the 0
    // answers below send it to the sink instead.
    if (clip && regionChainEmpty(clip))
        return 1;
    if (!isFill && !params)
        return 0;
    MarkColour colour;
    markColourBuild(&colour);
    // The items live on this stack frame and are valid only during the mark call.
    PathFillItem fill{path, gstate->flatness, rule};
    PathStrokeItem stroke{path, gstate->flatness, params, gstate->dashArray};
    regionRecord r;
    regionInit(&r, nullptr);
    r.kind = isFill ? kRegionFillPath : kRegionStrokePath;
    bboxEmpty(&r.box);
    r.count = 1;
    r.capacity = 1;
    r.items = isFill ? static_cast<void*>(&fill) : static_cast<void*>(&stroke);
    Device* d = gsDevice();
    return d && d->procs->mark ? d->procs->mark(d, &r, clip, &colour) : 0;
}

void paintRegionThroughClip(regionRecord* region, regionRecord* clip)
{
    // Capture comes before every other test, so captured regions are unclipped, and empty ones are
    // kept too.
    if (graphicsContext && graphicsContext->captureOn) {
        captureAppend(region);
        return;
    }
    if ((clip && regionChainEmpty(clip)) || regionChainEmpty(region))
        return;
    // A region clipped by itself stays the same, so the clip is dropped.
    if (region == clip)
        clip = nullptr;
    MarkColour colour;
    markColourBuild(&colour);
    Device* d = gsDevice();
    if (d && d->procs->mark)
        d->procs->mark(d, region, clip, &colour);
}

namespace {

// The common end of the mask, mask-list and image-item painters: nothing
// for an empty clip or an item (integer box, absolute) wholly outside it;
// no clip region for an item inside a rectangular clip.
void paintItemThroughClip(regionRecord* region, const Box32& itemBox)
{
    regionRecord* clip = clipResultCurrent();
    if (!clip || regionChainEmpty(clip))
        return;
    Box32 clipBox;
    regionBounds(clip, &clipBox);
    int relation = bboxRelationInt(itemBox, clipBox);
    if (relation == 1)
        return;
    paintRegionThroughClip(region, relation == 0 && clipIsRectangle() ? nullptr : clip);
}

// An item (masks or an image) in the current colour: a pattern that has no
// cell device to repeat it tiles the item; with one (its cell rendered
// first when needed), the item is painted while the cell's use is held.
void paintItemInColour(regionRecord* region, const Box32& itemBox)
{
    // A sampled image brings its own colours: the current colour, pattern
    // or not, plays no part in it.
    const bool ownColours = region->kind == kRegionImages && region->count > 0 &&
                            regionItems<ImageMarkItem>(region)[0].maskFlag == 0;
    // An image with its own colours is painted even when the current pattern is null, so this test
    // must stay ahead of the null-pattern return below.
    if (ownColours || !colourIsPattern() || !patternHooks || !patternHooks->paint) {
        paintItemThroughClip(region, itemBox);
        return;
    }
    if (objectIsNull(currentColour()->pattern))
        return;
    Device* cell = preparedCellDevice();
    if (!cell) {
        // Masks and image masks tile the pattern through their pixels, as
        // rows of runs: the tiling clips to plain regions only.
        regionPaintPatternSimple(region, nullptr, gsDevice(),
                                 [](regionRecord* piece, void*) { patternHooks->paint(piece, 0, 0); });
        return;
    }
    // The paint procedure is a plain function pointer and cannot capture, so both values travel
    // through its one data pointer. They may live on the stack because paintHoldingCell paints
    // before it returns.
    struct Item {
        regionRecord* r;
        Box32 box;
    } it{region, itemBox};
    paintHoldingCell(
        cell, [](void* d) { auto* i = static_cast<Item*>(d); paintItemThroughClip(i->r, i->box); }, &it);
}

regionRecord oneItemRegion(std::int32_t kind, void* items, std::int32_t count)
{
    regionRecord r;
    regionInit(&r, nullptr);
    r.kind = kind;
    // The count is kept in 16 bits, so it must not exceed 32767. The items are borrowed, and the
    // caller still has to set the box.
    r.count = std::int16_t(count);
    r.capacity = std::int16_t(count);
    r.items = items;
    return r;
}

} // namespace

void fillMaskThroughClip(const MaskBitmap* mask, std::int32_t x, std::int32_t y)
{
    std::int32_t ox = 0, oy = 0;
    // 64-bit sums keep a position near the 32-bit limit from wrapping round before the range test.
    std::int64_t x1 = std::int64_t(x) + mask->width, y1 = std::int64_t(y) + mask->height;
    if (x < -kRebaseDistance || x1 > kRebaseDistance || y < -kRebaseDistance || y1 > kRebaseDistance) {
        // When one side is out of range both axes get an origin. A mask 20 wide at x 15990 ends at
        // 16010, so the origin is 16000 and the item lies at -10; y 100 then becomes origin 16000
        // and item -15900.
        ox = roundUpToMultiple(x, kRebaseDistance);
        oy = roundUpToMultiple(y, kRebaseDistance);
    }
    MaskItem item{x - ox, y - oy, mask};
    regionRecord r = oneItemRegion(kRegionMasks, &item, 1);
    r.originX = ox;
    r.originY = oy;
    maskItemBounds(&r.box, item);
    // The region's box is relative to its origin, but the test against the clip wants device
    // positions, hence the unshifted box.
    paintItemInColour(&r, Box32{x, std::int32_t(x1), y, std::int32_t(y1)});
}

void fillMaskListThroughClip(MaskItem* masks, std::int32_t count, const Box16& box, std::int32_t originX,
                             std::int32_t originY)
{
    if (count <= 0)
        return;
    regionRecord r = oneItemRegion(kRegionMasks, masks, count);
    r.box = box;
    r.originX = originX;
    r.originY = originY;
    paintItemInColour(&r, Box32{box.x0 + originX, box.x1 + originX, box.y0 + originY, box.y1 + originY});
}

void fillImageItemThroughClip(ImageMarkItem* item)
{
    regionRecord r = oneItemRegion(kRegionImages, item, 1);
    r.box = Box16{item->x0, item->x1, item->y0, item->y1};
    paintItemInColour(&r, Box32{item->x0, item->x1, item->y0, item->y1});
}

// The list is not cleared here: regions still on it from before stay in front of the new ones.
void regionCaptureBegin() { graphicsContext->captureOn = 1; }

bool regionCaptureActive() { return graphicsContext && graphicsContext->captureOn; }

regionRecord* regionCaptureEnd()
{
    graphicsContext->captureOn = 0;
    // The chain passes to the caller, who now has to free it; null when nothing was captured.
    regionRecord* head = arenaAt<regionRecord>(graphicsContext->captureHead);
    graphicsContext->captureHead = 0;
    graphicsContext->captureTail = 0;
    return head;
}

void regionCaptureReset()
{
    // Frees what was captured but leaves captureOn as it is.
    regionFreeChain(arenaAt<regionRecord>(graphicsContext->captureHead));
    graphicsContext->captureHead = 0;
    graphicsContext->captureTail = 0;
}

void fillPath(PathRecord* path, int rule)
{
    regionRecord* ready = nullptr;
    if (path->kind != kPathSegments) {
        if (pathIsEmpty(path))
            return;
        ready = pathRecordRegion(path, rule);
        if (regionChainEmpty(ready))
            return;
    } else {
        if (pathIsEmpty(path))
            return;
        // In this mode the path is added to the charpath target, if there is one, and nothing is
        // painted.
        if (gstate->flags & kGsPathAccumulate) {
            auto* target = arenaAt<CharpathTarget>(graphicsContext->charpathTarget);
            if (target) {
                PathRecord copy;
                pathCopy(&copy, path);
                pathAppendPath(&copy, &target->path);
                pathClose(&target->path);
            }
            return;
        }
        // The region kept with the path serves only if it was made with the same rule: one built
        // even-odd is passed over for rule 0, and the path is scanned again.
        if (path->region && ((path->flags & kPathRegionEvenOdd) != 0) == (rule != 0))
            ready = pathRegionOf(path);
    }
    regionRecord* clip = clipResultCurrent();
    if (!clip || regionChainEmpty(clip))
        return;
    if (ready) {
        paintRegionThroughClip(ready, clip);
        return;
    }
    FloatBox clipBox = clipResultBounds();
    FloatBox box = pathBBox(path);
    int relation = bboxRelationFloat(box, clipBox);
    if (relation == 1)
        return;
    bool clipRect = clipIsRectangle();
    // A device that takes whole paths gets this one (not while regions are
    // being captured: capture wants the regions themselves).
    Device* d = gsDevice();
    // The device's answer counts: when devicePathPaint returns 0 the path is still unpainted and
    // falls through to the sink.
    if (d && d->procs->pathHook && !regionCaptureActive() && d->procs->pathHook(d) &&
        devicePathPaint(path, 1, rule, relation == 0 && clipRect ? nullptr : clip))
        return;
    PaintSink* sink = theSink;
    // Only a figure wholly inside a rectangular clip goes unclipped. This call must come before
    // the lines below, because it would clear the rectangle flag and the known bounds they set.
    paintSinkBegin(sink, relation == 2 || !clipRect);
    sink->clipRelation = relation;
    sink->clipBounds = clipBox;
    if (clipRect)
        sink->core.flags |= kSinkClipIsRect;
    paintSinkSetBounds(sink, box);
    pathFill(pathStoreOf(path), &gstate->flatness, rule, 0, sink, &clipBox);
    // Marks the trapezoids still in the list after the scan; without it the end of the figure
    // would be missing.
    paintSinkFlushIfAny(sink);
}

void paintModuleInit(int stage)
{
    if (stage != 0)
        return;
    theSink = static_cast<PaintSink*>(memAlloc(sizeof(PaintSink)));
    if (!theSink)
        raiseLimitCheck();
    paintSinkInit(theSink, &paintProcs);
}

namespace {

void fillCurrent(int rule)
{
    paintWithColour(rule, 0, [](void* r) { fillPath(&gstate->path, *static_cast<int*>(r)); }, &rule);
    // An error raised while painting passes over this line, so the path then stays in the graphics
    // state. With a null pattern the path is cleared although nothing was painted.
    newPath();
}

} // namespace

void fillOp() { fillCurrent(0); }

void eofillOp() { fillCurrent(1); }
