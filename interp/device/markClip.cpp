/*
 * Paints a mark region through a clip region onto the planes of a paint descriptor. For a plane,
 * markThroughClip prepares the colour, lets the descriptor's select procedure fill a MarkParams,
 * and sends the mark records straight to the marker table or first through the clip's trapezoids
 * or run tables. MarkParams travels along as the callback argument, and its origin includes a
 * record's offset only while that record is painted. Pattern colours leave this path for
 * markPatternThroughClip, where the installed hooks tile the region. markingModuleInit must come
 * first, as it sets up the marker procedures and scratch blocks.
 */
#include "interp/device/markClip.h"

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/device/colorants.h"
#include "interp/device/regionAlgebra.h"

namespace {

RegionHookProc regionHook = nullptr;
const PatternMarkHooks* patternHooks = nullptr;
const MarkScreenHooks* screenHooks = nullptr;
// Stands in when no selector is set, so that imageSelector can be called without a null test.
std::int32_t noSelector(const ImageMarkItem*) { return -1; }
ImageSelectorProc imageSelector = noSelector;

struct MonitorHold {
    MonitorHold() { FGEnterMonitor(); }
    ~MonitorHold() { FGExitMonitor(); }
    MonitorHold(const MonitorHold&) = delete;
    MonitorHold& operator=(const MonitorHold&) = delete;
};

// Scratch memory for the region intersections, returned to the pool at the end of the scope. It
// can't be copied, since two owners would return the same block twice.
struct BlockHold {
    void* block;
    std::int32_t size = 0;
    BlockHold() { block = blockAlloc2000(&size); }
    ~BlockHold() { blockFree2000(block); }
    BlockHold(const BlockHold&) = delete;
    BlockHold& operator=(const BlockHold&) = delete;
};

void toTraps(const Trapezoid* t, std::int32_t n, void* arg)
{
    auto* p = static_cast<MarkParams*>(arg);
    p->table->traps(t, n, p);
}
void toRuns(const RunTable* t, void* arg)
{
    auto* p = static_cast<MarkParams*>(arg);
    p->table->runs(t, p);
}

// Carries the image item and origin through a clipping callback, whose single argument would
// otherwise have room for the params alone.
struct ImageForward {
    MarkParams* params;
    const ImageMarkItem* item;
    std::int32_t origin[2];
};
void imageTraps(const Trapezoid* t, std::int32_t n, void* arg)
{
    auto* f = static_cast<ImageForward*>(arg);
    f->params->table->image(f->item, t, n, nullptr, f->params, f->origin);
}
// Hands the image a run table in place of trapezoids; the trapezoid pointer is null and the count
// is 1 for the one table.
void imageRuns(const RunTable* t, void* arg)
{
    auto* f = static_cast<ImageForward*>(arg);
    f->params->table->image(f->item, nullptr, 1, t, f->params, f->origin);
}

// Adds the record's origin with sign 1 and takes it off with -1. The calls must come in pairs with
// the record's origin unchanged between them, or later records would be shifted.
void withRecordOrigin(MarkParams* params, const regionRecord* r, std::int32_t sign)
{
    params->originX += sign * r->originX;
    params->originY += sign * r->originY;
}

} // namespace

void markingModuleInit()
{
    markProcsInit();
    // Two scratch blocks are set aside at start-up; failing to get them is an internal error.
    if (!blockPoolReserve(2))
        CantHappenForExport(kFatalMarkKind);
}

// Returns the earlier hook so that the caller can put it back.
RegionHookProc regionHookSet(RegionHookProc proc)
{
    RegionHookProc old = regionHook;
    regionHook = proc;
    return old;
}

int regionHookCall(regionRecord* region) { return regionHook ? regionHook(region) : 0; }

void patternMarkHooksSet(const PatternMarkHooks* hooks) { patternHooks = hooks; }
void markScreenHooksSet(const MarkScreenHooks* hooks) { screenHooks = hooks; }
void imageSelectorSet(ImageSelectorProc proc) { imageSelector = proc ? proc : noSelector; }

// Paints without any clip. With wholeChain false just the first record is painted, which
// markThroughClipRecords needs because it pairs mark and clip records itself.
void markRegionDirect(regionRecord* mark, MarkParams* params, bool wholeChain)
{
    for (regionRecord* r = mark; r; r = wholeChain ? r->next : nullptr) {
        withRecordOrigin(params, r, 1);
        switch (r->kind) {
        case kRegionEmpty:
            break;
        case kRegionTraps:
            params->table->traps(regionItems<Trapezoid>(r), r->count, params);
            break;
        case kRegionRuns:
            for (std::int32_t i = 0; i < r->count; ++i)
                params->table->runs(&regionItems<RunTable>(r)[i], params);
            break;
        case kRegionMasks:
            params->table->masks(regionItems<MaskItem>(r), r->count, params, nullptr);
            break;
        case kRegionImages: {
            std::int32_t origin[2] = {r->originX, r->originY};
            for (std::int32_t i = 0; i < r->count; ++i) {
                const ImageMarkItem& im = regionItems<ImageMarkItem>(r)[i];
                params->table->image(&im, im.traps, im.trapCount, nullptr, params, origin);
            }
            break;
        }
        default:
            CantHappenForExport(kFatalMarkKind);
        }
        withRecordOrigin(params, r, -1);
    }
}

void masksThroughRunTable(const MaskItem* masks, std::int32_t count, const Box16& markBox, const RunTable* clip,
                          MarkParams* params)
{
    // The test of the whole mark box is made from five masks on; four or fewer go straight to the
    // clipped marker. A result of 0 means that no clipping is needed, and 1 that nothing shows.
    if (count >= 5) {
        int rel = bboxClipToRegion(clip, markBox);
        if (rel == 0) {
            params->table->masks(masks, count, params, nullptr);
            return;
        }
        if (rel == 1)
            return;
    }
    params->table->masksClipped(nullptr, clip, masks, count, params);
}

// Splits the mask list, for each clip trapezoid, into runs of neighbouring masks that need the
// same treatment: painted whole, cut by rows, or cut by the trapezoid. Longer runs mean fewer
// calls to the marker table.
void masksThroughTraps(const Trapezoid* clip, std::int32_t clipCount, const MaskItem* masks, std::int32_t count,
                       const Box16& markBox, MarkParams* params)
{
    std::int32_t remaining = count;
    for (std::int32_t c = 0; c < clipCount && remaining > 0; ++c) {
        std::int16_t inner[2], outer[2];
        Trapezoid cut;
        int rel = boxTrapRelation(markBox, clip[c], inner, outer, &cut);
        // The whole mark box lies in this trapezoid, so the masks still left are painted unclipped
        // and later trapezoids have nothing to add.
        if (rel == 0) {
            params->table->masks(masks, remaining, params, nullptr);
            return;
        }
        if (rel == 1)
            continue;
        const Trapezoid& t = clip[c];
        // Upright sides that reach past the mark box on both sides can't cut a mask horizontally,
        // so the cheaper clip by rows y0 to y1 is enough.
        bool plainRect = t.left.first == t.left.last && t.right.first == t.right.last && t.left.first <= markBox.x0 &&
                         t.right.first >= markBox.x1;
        std::int16_t rowClip[2] = {t.y0, t.y1};
        std::int32_t runStart = -1;
        bool runInside = false;
        // Paints the masks from runStart up to, but not including, end and closes the run. It does
        // nothing when no run is open.
        auto handOver = [&](std::int32_t end) {
            if (runStart < 0)
                return;
            std::int32_t n = end - runStart;
            if (runInside)
                params->table->masks(masks + runStart, n, params, nullptr);
            else if (plainRect)
                params->table->masks(masks + runStart, n, params, rowClip);
            else
                params->table->masksClipped(&cut, nullptr, masks + runStart, n, params);
            runStart = -1;
        };
        for (std::int32_t i = 0; i < remaining; ++i) {
            const MaskItem& m = masks[i];
            std::int32_t x0 = m.x, x1 = m.x + m.mask->width, y0 = m.y, y1 = m.y + m.mask->height;
            // Edges are half-open: a mask at x 10 of width 5 ends at 15 and does not meet an outer
            // span that starts at 15. Empty masks meet nothing.
            bool meets = x0 < outer[1] && x1 > outer[0] && y0 < cut.y1 && y1 > cut.y0 && x1 > x0 && y1 > y0;
            if (!meets) {
                handOver(i);
                continue;
            }
            // Being within the inner span and the cut's rows means that the slanted sides can't
            // touch the mask, so it needs no clip.
            bool inside = x0 >= inner[0] && x1 <= inner[1] && y0 >= cut.y0 && y1 <= cut.y1;
            if (runStart >= 0 && inside != runInside)
                handOver(i);
            if (runStart < 0) {
                runStart = i;
                runInside = inside;
            }
        }
        // Masks at the end of the list that were painted whole need no further trapezoid, so the
        // list is shortened. With six masks where 3 to 5 lie inside, the next trapezoid looks at 0
        // to 2 only. Just the tail can be dropped, as the list is passed on as a prefix.
        if (runStart >= 0 && runInside) {
            std::int32_t start = runStart;
            handOver(remaining);
            remaining = start;
            if (remaining == 0)
                return;
        } else {
            handOver(remaining);
        }
    }
}

// Paints one mark record, not its chain, through clip trapezoids. Mark and clip must already share
// an origin, which markThroughClipRecords sees to.
void markThroughTraps(const Trapezoid* clip, std::int32_t clipCount, PaintDescriptor*, regionRecord* mark,
                      MarkParams* params, const MarkColour*)
{
    withRecordOrigin(params, mark, 1);
    switch (mark->kind) {
    case kRegionTraps:
        trapsThroughRegion(clip, clipCount, regionItems<Trapezoid>(mark), mark->count, mark->box, toTraps, params);
        break;
    case kRegionRuns: {
        BlockHold block;
        for (std::int32_t i = 0; i < mark->count; ++i)
            rectsThroughRegion(clip, clipCount, &regionItems<RunTable>(mark)[i], toRuns, block.block, block.size,
                               params);
        break;
    }
    case kRegionMasks:
        masksThroughTraps(clip, clipCount, regionItems<MaskItem>(mark), mark->count, mark->box, params);
        break;
    case kRegionImages:
        for (std::int32_t i = 0; i < mark->count; ++i) {
            const ImageMarkItem& im = regionItems<ImageMarkItem>(mark)[i];
            // The record's origin is passed on separately for the image, besides being added to
            // the params.
            ImageForward f{params, &im, {mark->originX, mark->originY}};
            trapsThroughRegion(clip, clipCount, im.traps, im.trapCount, mark->box, imageTraps, &f);
        }
        break;
    case kRegionEmpty:
        break;
    default:
        CantHappenForExport(kFatalMarkKind);
    }
    withRecordOrigin(params, mark, -1);
}

// The run table counterpart of markThroughTraps. Trapezoids cut by runs can come out as either
// shape, so both callbacks are given along with a scratch block.
void markThroughRunTable(const RunTable* clip, PaintDescriptor*, regionRecord* mark, MarkParams* params,
                         const MarkColour*)
{
    withRecordOrigin(params, mark, 1);
    switch (mark->kind) {
    case kRegionTraps: {
        BlockHold block;
        trapsThroughRunTable(regionItems<Trapezoid>(mark), mark->count, mark->box, clip, toRuns, toTraps, block.block,
                             block.size, params);
        break;
    }
    case kRegionRuns: {
        BlockHold block;
        for (std::int32_t i = 0; i < mark->count; ++i)
            regionIntersectRuns(clip, &regionItems<RunTable>(mark)[i], block.block, block.size, toRuns, params);
        break;
    }
    case kRegionMasks:
        masksThroughRunTable(regionItems<MaskItem>(mark), mark->count, mark->box, clip, params);
        break;
    case kRegionImages: {
        BlockHold block;
        for (std::int32_t i = 0; i < mark->count; ++i) {
            const ImageMarkItem& im = regionItems<ImageMarkItem>(mark)[i];
            ImageForward f{params, &im, {mark->originX, mark->originY}};
            trapsThroughRunTable(im.traps, im.trapCount, mark->box, clip, imageRuns, imageTraps, block.block,
                                 block.size, &f);
        }
        break;
    }
    case kRegionEmpty:
        break;
    default:
        CantHappenForExport(kFatalMarkKind);
    }
    withRecordOrigin(params, mark, -1);
}

namespace {

void markThroughClipRecords(regionRecord* mark, regionRecord* clip, PaintDescriptor* d, MarkParams* params,
                            const MarkColour* colour)
{
    for (regionRecord* C = clip; C; C = C->next) {
        if (C->kind == kRegionEmpty)
            continue;
        // A clip can be made of trapezoids or runs only; masks and images can't serve as one.
        if (C->kind != kRegionTraps && C->kind != kRegionRuns)
            CantHappenForExport(kFatalMarkKind);
        for (regionRecord* M = mark; M; M = M->next) {
            // regionCommonOrigin may change the origins of both records, so they are saved here
            // and put back after the pair, whatever its result. The next pair then starts from the
            // true origins.
            std::int32_t mx = M->originX, my = M->originY, cx = C->originX, cy = C->originY;
            int rel = regionCommonOrigin(M, C);
            if (rel != 1) {
                if (C->kind == kRegionTraps) {
                    bool direct = false;
                    // A clip that is a single rectangle holding the whole mark needs no cutting.
                    // Its box is first brought into line with the trapezoid, because the
                    // containment test relies on the box.
                    if (rel == 0 && regionIsRect(C)) {
                        const Trapezoid& t = regionItems<Trapezoid>(C)[0];
                        Box16 rect{t.left.first, t.right.first, t.y0, t.y1};
                        if (rect.x0 != C->box.x0 || rect.x1 != C->box.x1 || rect.y0 != C->box.y0 ||
                            rect.y1 != C->box.y1)
                            C->box = rect;
                        direct = bboxRelation(M->box, C->box) == 0;
                    }
                    if (direct)
                        markRegionDirect(M, params, false);
                    else
                        markThroughTraps(regionItems<Trapezoid>(C), C->count, d, M, params, colour);
                } else {
                    for (std::int32_t i = 0; i < C->count; ++i)
                        markThroughRunTable(&regionItems<RunTable>(C)[i], d, M, params, colour);
                }
            }
            regionSetOrigin(M, mx, my);
            regionSetOrigin(C, cx, cy);
        }
    }
}

// Notes which planes received marks, with c counted from 1. The colour must still be the one
// prepared for the plane, so this runs before markThroughClip restores the values.
void setPlaneUsed(PaintDescriptor* d, const regionRecord* mark, const MarkColour* colour, std::int32_t c)
{
    std::uint8_t* flags = d->planeUsed;
    if (!flags)
        return;
    if (!d->multiPlane) {
        flags[0] = 1;
        return;
    }
    // A lone image has its own samples, so the colour values can't tell which planes it touches.
    // All four flags are set, unless no selector applies and the colour is CMYK, where flag 3 is
    // enough.
    if (mark->kind == kRegionImages && !mark->next && mark->count == 1) {
        const ImageMarkItem& im = regionItems<ImageMarkItem>(mark)[0];
        if (imageSelector(&im) == -1 && markColourSelector(colour) == kFamilyCMYK) {
            flags[3] = 1;
        } else {
            flags[0] = flags[1] = flags[2] = flags[3] = 1;
        }
        return;
    }
    if (c > 4)
        CantHappenForExport(kFatalMarkComponent);
    // A value of 255 leaves the plane unmarked: for c = 2, value[1] = 255 changes nothing, while 0
    // sets flag 1.
    if (colour->value[c - 1] != 255)
        flags[c - 1] = 1;
}

} // namespace

// Paints the mark once per plane. The colour record is altered for a plane and restored after it,
// so the caller gets its values and threshold back, though missing screens are filled in for good.
void markThroughClip(Device* device, PaintDescriptor* d, const std::int32_t translation[2], regionRecord* mark,
                     regionRecord* clip, MarkColour* colour)
{
    if ((clip && clip->kind == kRegionEmpty) || mark->kind == kRegionEmpty ||
        markColourSelector(colour) == kColorantNone)
        return;
    MonitorHold hold;
    rasterDevice* rd = rasterDeviceOf(device);
    std::uint32_t outputOption = rd ? rd->outputOption : 0;
    if (colour->patternDevice) {
        // An image that is not a mask brings its own colours, so a pattern has no effect on it and
        // it takes the ordinary path below.
        bool plainImage = mark->kind == kRegionImages && mark->count > 0 && regionItems<ImageMarkItem>(mark)[0].maskFlag == 0;
        if (!plainImage) {
            if (rd) {
                rasterDevice* pd = rasterDeviceOf(colour->patternDevice);
                if (pd)
                    pd->outputOption = outputOption;
            }
            markPatternThroughClip(d, translation, mark, clip, colour);
            return;
        }
    }
    // A current plane other than 0 limits the loop to that plane; otherwise planes 1 to planeCount
    // are painted in turn.
    std::int32_t first = d->currentPlane ? d->currentPlane : 1;
    std::int32_t last = d->currentPlane ? d->currentPlane : d->planeCount;
    if (!colour->screens)
        colour->screens = defaultScreenSet();
    const DeviceImageRecord* imageRecord = rd ? &rd->imageRecord : nullptr;
    std::uint32_t colourArg = rd ? rd->colourArgument : 0;
    std::int32_t s = markColourSelector(colour);
    for (std::int32_t c = first; c <= last; ++c) {
        std::uint8_t saved[4] = {colour->value[0], colour->value[1], colour->value[2], colour->value[3]};
        bool hasThreshold = screenHooks && screenHooks->threshold && colour->screens;
        std::uint32_t savedThreshold = hasThreshold ? screenHooks->threshold(colour->screens) : 0;
        bool select = false;
        // With overprint and a non-zero output option, a colorant marks its own plane and leaves
        // the others alone: for s = 2, plane 1 is skipped before anything is changed and plane 2
        // is painted. Otherwise the colour is set for the plane at hand, so that it can knock out
        // what lies there.
        if (s > 0) {
            if (!colour->overprint || outputOption == 0)
                select = true;
            else if (c == s || s == kColorantAll)
                select = true;
            else
                continue;
        } else if (c >= 5) {
            if (!colour->overprint || outputOption == 0 || s == 0)
                select = true;
            else
                continue;
        }
        if (select)
            separationColourSet(device, d->multiPlane, colour, c, nullptr);
        // Here the fourth value carries the component being painted: for plane 2, value[3] takes
        // value[1]. The screen threshold is switched to the same component.
        if (d->deviceModel && d->multiPlane && s < 0 && c >= 1 && c <= 3) {
            colour->value[3] = colour->value[c - 1];
            if (hasThreshold && screenHooks->setThreshold && screenHooks->componentThreshold)
                screenHooks->setThreshold(colour->screens, screenHooks->componentThreshold(colour->screens, c));
        }
        MarkParams params{};
        // The answer comes back in params: no table means nothing to paint, no context means no
        // clip, and otherwise the context is the clip chain to use.
        d->select(d, colour, translation, clip, &params, c, imageRecord, colourArg);
        setPlaneUsed(d, mark, colour, c);
        if (params.table) {
            if (!params.context)
                markRegionDirect(mark, &params, true);
            else
                markThroughClipRecords(mark, static_cast<regionRecord*>(params.context), d, &params, colour);
        }
        // Runs also when no table was given, and before the restore, so that it sees the same
        // colour as select did.
        if (d->end)
            d->end(d, colour, &params);
        for (int i = 0; i < 4; ++i)
            colour->value[i] = saved[i];
        if (hasThreshold && screenHooks->setThreshold)
            screenHooks->setThreshold(colour->screens, savedThreshold);
    }
}

namespace {

struct PatternTileContext {
    PaintDescriptor* descriptor;
    const std::int32_t* translation;
    regionRecord* clip;
    MarkColour* colour;
};

// Sends a tile back through the pattern path with the original clip, so that a tile in the form of
// traps or runs is cut to the clip there.
void patternTile(regionRecord* tile, void* context)
{
    auto* c = static_cast<PatternTileContext*>(context);
    markPatternThroughClip(c->descriptor, c->translation, tile, c->clip, c->colour);
}

// One wrapper record serves for all the pieces of an enumeration, refilled by paintPiece for each
// of them.
struct PiecePaint {
    PaintDescriptor* descriptor;
    const std::int32_t* translation;
    MarkColour* colour;
    regionRecord wrapper;
};

// Dresses a single trapezoid or run table as a region of one record, since the tiling hook takes
// regions only. The origin is that of the pair the piece came from.
void paintPiece(PiecePaint* p, std::int32_t kind, void* item, const Box16& box, std::int32_t x, std::int32_t y)
{
    p->wrapper.kind = kind;
    p->wrapper.box = box;
    p->wrapper.next = nullptr;
    p->wrapper.originX = x;
    p->wrapper.originY = y;
    p->wrapper.count = p->wrapper.capacity = 1;
    p->wrapper.items = item;
    patternHooks->tilesForRegion(p->descriptor, p->translation, &p->wrapper, p->colour);
}

struct PieceArg {
    PiecePaint* paint;
    std::int32_t x, y;
};
void pieceTrap(const Trapezoid* t, void* arg)
{
    auto* a = static_cast<PieceArg*>(arg);
    // The item is copied because the enumeration hands it out as const, while a region record
    // points to items that may be changed.
    Trapezoid copy = *t;
    Box16 box;
    trapBounds(&box, copy);
    paintPiece(a->paint, kRegionTraps, &copy, box, a->x, a->y);
}
void pieceRuns(const RunTable* t, void* arg)
{
    auto* a = static_cast<PieceArg*>(arg);
    RunTable copy = *t;
    paintPiece(a->paint, kRegionRuns, &copy, copy.box, a->x, a->y);
}
void patternTrapsPair(const Trapezoid* a, const Trapezoid* b, RegionPairContext* ctx)
{
    PieceArg arg{static_cast<PiecePaint*>(ctx->arg), ctx->originX, ctx->originY};
    trapIntersect(a, b, nullptr, pieceTrap, &arg);
}
void patternRunTrapPair(const RunTable* r, const Trapezoid* t, RegionPairContext* ctx)
{
    PieceArg arg{static_cast<PiecePaint*>(ctx->arg), ctx->originX, ctx->originY};
    regionIntersectRect(r, t, ctx->scratch, ctx->size, pieceRuns, &arg);
}
void patternRunsPair(const RunTable* a, const RunTable* b, RegionPairContext* ctx)
{
    PieceArg arg{static_cast<PiecePaint*>(ctx->arg), ctx->originX, ctx->originY};
    regionIntersectRuns(a, b, ctx->scratch, ctx->size, pieceRuns, &arg);
}

} // namespace

// Tiles a pattern over the mark where the clip lets it show. Without a tiling hook nothing is
// painted. Traps and runs are intersected with the clip before tiling; masks and images are tiled
// first and their tiles clipped afterwards.
void markPatternThroughClip(PaintDescriptor* d, const std::int32_t translation[2], regionRecord* mark,
                            regionRecord* clip, MarkColour* colour)
{
    if (!patternHooks || !patternHooks->tilesForRegion)
        return;
    bool oneKind = true;
    for (regionRecord* r = mark->next; r; r = r->next)
        oneKind = oneKind && r->kind == mark->kind;
    // A chain of mixed kinds is painted record by record. Each is cut loose for its call, which
    // ends the recursion after one level, and is linked again afterwards so that the caller's
    // chain stays whole.
    if (!oneKind) {
        for (regionRecord* r = mark; r;) {
            regionRecord* next = r->next;
            r->next = nullptr;
            markPatternThroughClip(d, translation, r, clip, colour);
            r->next = next;
            r = next;
        }
        return;
    }
    if (mark->kind == kRegionTraps || mark->kind == kRegionRuns) {
        if (!clip) {
            patternHooks->tilesForRegion(d, translation, mark, colour);
            regionHookCall(mark);
            return;
        }
        BlockHold block;
        // First tries to get the whole intersection as one region, which is tiled in a single call
        // and freed here. A null result falls back to the piece-by-piece way below.
        regionRecord* both = regionEnumerateLocked(mark, clip, block.block, block.size);
        if (both) {
            if (both->kind != kRegionEmpty)
                patternHooks->tilesForRegion(d, translation, both, colour);
            // The hook is told of an empty intersection too, although no tiles are painted for it.
            regionHookCall(both);
            regionFreeChain(both);
            return;
        }
        PiecePaint paint{d, translation, colour, {}};
        regionEnumerate(mark, clip, block.block, block.size, patternTrapsPair, patternRunTrapPair, patternRunsPair,
                        &paint);
        regionHookCall(&paint.wrapper);
        return;
    }
    if (mark->kind == kRegionMasks || mark->kind == kRegionImages) {
        if (!patternHooks->paintPattern)
            return;
        PatternTileContext ctx{d, translation, clip, colour};
        Box32 bounds;
        if (clip)
            regionBounds(clip, &bounds);
        // The clip's bounds give paintPattern just a rough limit, or null without a clip; the
        // exact clip goes along in the context for patternTile.
        patternHooks->paintPattern(mark, &ctx, colour->patternDevice, patternTile, clip ? &bounds : nullptr);
    }
}
