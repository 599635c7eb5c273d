// Paths as device regions and path intersection (see pathRegion.h).
#include "interp/graphics/pathRegion.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/polygon.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clippers.h"
#include "interp/graphics/edgeWalker.h"
#include "interp/graphics/pathWalk.h"
#include "interp/graphics/scanFill.h"

namespace {

// The square of coordinates the scan converter can take. Paths reaching beyond it are clipped to
// it or turned away.
constexpr FloatBox kLimitBox{-kFillLimit, -kFillLimit, kFillLimit, kFillLimit};

// Two sinks allow one region to be built while another is under way. Each is allocated on first
// use and then kept for later builds.
PaintSink* sinks[2] = {nullptr, nullptr};
bool sinkBusy[2] = {false, false};

// Fills the table entries that must not be called on a region sink, so a stray call ends in a
// fatal error instead of a jump through a null pointer.
[[noreturn]] void notASlot(TrapezoidSink*) { CantHappenForExport(kFatalRegionKind); }

// Saves the trapezoids gathered in the sink's built-in region as a copy at the head of the chain,
// then empties the buffer for reuse. The cast relies on core being the first member of PaintSink.
// An empty buffer adds no region.
void regionSinkFlush(TrapezoidSink* s)
{
    auto* sink = reinterpret_cast<PaintSink*>(s);
    regionRecord& r = sink->core.region;
    r.kind = kRegionTraps;
    r.next = nullptr;
    if (r.count > 0) {
        regionRecord* copy = regionCopyOrFail(&r);
        copy->next = sink->chain;
        sink->chain = copy;
    }
    if (!(sink->core.flags & kSinkNoBox))
        bboxEmpty(&r.box);
    r.count = 0;
}

void regionSinkAddMasks(PaintSink* sink, const MaskItem* masks, std::int32_t count, std::int32_t x0,
                        std::int32_t y0, std::int32_t x1, std::int32_t y1)
{
    // Pending trapezoids are flushed first so that the chain keeps the order in which things were
    // painted.
    if (sink->core.region.count > 0)
        regionSinkFlush(&sink->core);
    // The masks are copied because the region outlives this call and has to own its items. If no
    // region can be had, the copy is freed before the error is raised.
    auto* items = static_cast<MaskItem*>(memAlloc(std::uint32_t(sizeof(MaskItem)) * std::uint32_t(count)));
    if (!items)
        raiseLimitCheck();
    regionRecord* r = regionAlloc();
    if (!r) {
        memFree(items);
        raiseLimitCheck();
    }
    std::memcpy(items, masks, sizeof(MaskItem) * std::size_t(count));
    regionInit(r, nullptr);
    r->kind = kRegionMasks;
    r->count = std::int16_t(count);
    r->capacity = std::int16_t(count);
    r->items = items;
    // A box with equal edges is widened by one, so x0 = x1 = 5 is stored as 5 to 6 and the region
    // is not taken for an empty one.
    r->box = Box16{std::int16_t(x0), std::int16_t(x1 == x0 ? x1 + 1 : x1), std::int16_t(y0),
                   std::int16_t(y1 == y0 ? y1 + 1 : y1)};
    r->next = sink->chain;
    sink->chain = r;
}

void regionSinkAddRuns(PaintSink* sink, const RunTable* table)
{
    if (sink->core.region.count > 0)
        regionSinkFlush(&sink->core);
    // The returned pointer becomes the new head, so the row may either join the region at the head
    // or start another.
    sink->chain = regionAddRunRowOrFail(sink->chain, table);
}

const PaintSinkProcs regionProcs = {
    {notASlot, notASlot, regionSinkFlush},
    paintSinkSetBounds,
    paintSinkSetBoundsAndClip,
    regionSinkAddMasks,
    regionSinkAddRuns,
};

// The appender of pathIntersect's output and the scale it reads.
void trapezoidToSubpath(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                        std::int32_t xr0, void* target)
{
    auto* a = static_cast<SegmentAppender*>(target);
    if (scanScale.rebase) {
        // Undoes the scan scale: a coordinate is divided by 2 to the power shift + 8, then the
        // origin is added. With shift 0 and offsetX24 of -2560, the value 512 becomes 512 / 256 +
        // 10 = 12.
        const double unit = double(std::int64_t(1) << (scanScale.shift + 8));
        const double X0 = -double(scanScale.offsetX24) / 256.0, Y0 = -double(scanScale.offsetY24) / 256.0;
        auto fx = [&](std::int32_t v) { return float(v / unit + X0); };
        auto fy = [&](std::int32_t v) { return float(v / unit + Y0); };
        pathMoveTo(fx(xl0), fy(y0), a);
        pathLineTo(fx(xr0), fy(y0), a);
        pathLineTo(fx(xr1), fy(y1), a);
        pathLineTo(fx(xl1), fy(y1), a);
    } else {
        // Without rebasing, the values go back to fixed point directly and stay fixed in the
        // output store, with no detour through float.
        auto fx = [](std::int32_t v) { return Fixed(scanToFixed(v, scanScale.offsetX16)); };
        auto fy = [](std::int32_t v) { return Fixed(scanToFixed(v, scanScale.offsetY16)); };
        pathMoveToFixed(fx(xl0), fy(y0), a);
        pathLineToFixed(fx(xr0), fy(y0), a);
        pathLineToFixed(fx(xr1), fy(y1), a);
        pathLineToFixed(fx(xl1), fy(y1), a);
    }
    // Each trapezoid becomes a closed subpath of its own, running along the y0 edge and back along
    // the y1 edge, so the result is a set of pieces and not a single outline.
    pathClosePath(a);
}

void edgeClose(void*) { edgeClosePolygon(); }

void walkInto(const SegmentStore* store, const float* flatness)
{
    // A path not wholly within the limits goes through the polygon clipper, which passes the
    // surviving points on to the same scan routines. The clipper must be set up before the walk
    // starts feeding it.
    if (bboxRelationFloat(store->box, kLimitBox) != 0) {
        polyClipInit(scanPointFloat, edgeClose);
        pathWalk(store, 0, flatness, nullptr, polyClipPoint, polyClipPoint, nullptr, polyClipClose, polyClipClose,
                 nullptr, nullptr, 1);
    } else {
        pathWalk(store, 0, flatness, nullptr, scanPointFloat, scanPointFloat, nullptr, edgeClose, edgeClose,
                 nullptr, nullptr, 1);
    }
}

} // namespace

PaintSink* regionSinkAcquire()
{
    // Takes the first free slot. A third build while two are active is a fatal error, so each
    // acquire needs its release.
    int i = sinkBusy[0] ? 1 : 0;
    if (sinkBusy[i])
        CantHappenForExport(kFatalRegionKind);
    if (!sinks[i]) {
        sinks[i] = static_cast<PaintSink*>(memAlloc(sizeof(PaintSink)));
        if (!sinks[i])
            raiseLimitCheck();
        paintSinkInit(sinks[i], &regionProcs);
    }
    // Marked busy only after the allocation has succeeded, so a limitcheck above leaves the slot
    // free.
    sinkBusy[i] = true;
    return sinks[i];
}

// Only the busy mark is cleared; the memory stays for the next build. The chain must have been
// taken already, because regionSinkInit forgets it without freeing it.
void regionSinkRelease(PaintSink* sink)
{
    for (int i = 0; i < 2; ++i)
        if (sinks[i] == sink)
            sinkBusy[i] = false;
}

void regionSinkInit(PaintSink* sink)
{
    sink->chain = nullptr;
    sink->clipRelation = 0;
    paintSinkBegin(sink, 0);
}

// Detaches the chain from the sink and passes ownership to the caller. Flushes add at the head, so
// regions made in the order A, B, C are linked C, B, A and are reversed here. Trapezoids still in
// the sink's buffer are not included.
regionRecord* regionChainTake(int wantEmpty, PaintSink* sink)
{
    regionRecord* chain = sink->chain;
    sink->chain = nullptr;
    regionRecord* reversed = nullptr;
    while (chain) {
        regionRecord* next = chain->next;
        chain->next = reversed;
        reversed = chain;
        chain = next;
    }
    // With wantEmpty set, an empty result is a real region with no trapezoids, so callers need not
    // handle null. The error path passes 0 and so allocates nothing.
    if (!reversed && wantEmpty) {
        reversed = regionInit(regionAllocOrFail(), nullptr);
        reversed->kind = kRegionTraps;
    }
    return reversed;
}

namespace {

// Runs body into a region sink of its own and hands back what it collected
// (an empty region when nothing); on an error the partial chain is freed.
template <typename Body>
regionRecord* regionFromSinkRun(Body&& body)
{
    PaintSink* sink = regionSinkAcquire();
    regionRecord* result = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            regionSinkInit(sink);
            body(sink);
            result = regionChainTake(1, sink);
        })) {
        regionFreeChain(regionChainTake(0, sink));
        // The slot is released before the error goes on; otherwise two failed builds would leave
        // both slots busy for good.
        regionSinkRelease(sink);
        frame.reraise();
    }
    regionSinkRelease(sink);
    return result;
}

} // namespace

regionRecord* pathToRegion(const SegmentStore* store, const float* flatness, int rule, int noRuns,
                           const FloatBox* cutBox)
{
    return regionFromSinkRun([&](PaintSink* sink) {
        // A missing or pointless store draws nothing, and the caller then gets the empty region
        // rather than null. The bounds are set before filling starts; pathToRegionVia keeps the
        // same order.
        if (store && store->pointCount > 0) {
            paintSinkSetBounds(sink, store->box);
            pathFill(store, flatness, rule, noRuns, sink, nullptr, cutBox);
        }
    });
}

regionRecord* pathToRegionVia(const SegmentStore* store, const float* flatness, WalkPointProc moveto,
                              WalkPointProc lineto, WalkCloseProc close, WalkPointProc* pointOut,
                              WalkCloseProc* closeOut, void* client)
{
    return regionFromSinkRun([&](PaintSink* sink) {
        if (store && store->pointCount > 0) {
            paintSinkSetBounds(sink, store->box);
            pathFillVia(store, flatness, moveto, lineto, close, pointOut, closeOut, client, sink);
        }
    });
}

// Like pathToRegion, but the outline comes from the caller's generator procedures. There is no
// store to take a box from, so the caller supplies it.
regionRecord* outlineToRegion(void* data, int rule, const FloatBox& box, OutlineRunsTestProc runsTest,
                              OutlineGenerateProc generate, OutlineFixedTestProc fixedTest,
                              OutlineGenerateProc generateFixed)
{
    return regionFromSinkRun([&](PaintSink* sink) {
        paintSinkSetBounds(sink, box);
        outlineFill(data, rule, sink, box, runsTest, generate, fixedTest, generateFixed);
    });
}

// Feeds both paths into one edge walker and collects the common area as trapezoid subpaths, in
// target or in a new store that the caller then owns. Null is returned at once when either box has
// relation 1 to the limit box, so callers must expect it.
SegmentStore* pathIntersect(const SegmentStore* a, const SegmentStore* b, const float* flatness, int rule,
                            SegmentAppender* target)
{
    if (bboxRelationFloat(a->box, kLimitBox) == 1 || bboxRelationFloat(b->box, kLimitBox) == 1)
        return nullptr;
    SegmentAppender local;
    segmentAppenderClear(&local);
    SegmentAppender* out = target ? target : &local;
    ErrorFrame frame;
    if (frame.protect([&] {
            // Both paths have to share one scale, so it is set from the union of their boxes
            // before either is walked. Boxes spanning 0 to 10 and 5 to 20 in x give 0 to 20. The
            // output step reads the same scale to convert back.
            FloatBox u{std::min(a->box.xmin, b->box.xmin), std::min(a->box.ymin, b->box.ymin),
                       std::max(a->box.xmax, b->box.xmax), std::max(a->box.ymax, b->box.ymax)};
            scanScaleSetFromBox(u);
            edgeWalkerReset();
            // The mode tells the walker which path the following edges belong to: 0 for a, 1 for
            // b.
            edgeWalkerMode(0);
            walkInto(a, flatness);
            edgeWalkerMode(1);
            walkInto(b, flatness);
            edgeWalkerRun(trapezoidToSubpath, 1, rule, out);
        })) {
        // Only a store made here is freed. Partial output in a caller's target stays with the
        // caller, while the walker is reset in either case so that no edges linger.
        if (!target && local.store)
            pathSegmentsFree(local.store);
        edgeWalkerReset();
        frame.reraise();
    }
    return out->store;
}

void pathRegionModuleInit(int stage)
{
    if (stage != 0)
        return;
    // The sinks are forgotten rather than freed, because they were allocated from the memory that
    // has been replaced.
    for (int i = 0; i < 2; ++i) {
        sinks[i] = nullptr;
        sinkBusy[i] = false;
    }
    // A new interpreter memory: the polygon converter's scratch pages and
    // pools went with the old one (glyph marks borrow that scratch too).
    polyModuleReset();
}
