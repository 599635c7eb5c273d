/*
 * Paints with a pattern colour, either by running PaintProc once into a cell device or by running
 * it again for each tile. patternCellRender makes the cell and leaves its device in the pattern's
 * saved graphics state, where patternGstateDevice finds it. patternPaint is the direct way:
 * paintTiles narrows the clip to the mark, switches to the pattern's state and runs PaintProc at
 * each translation that can touch the clip. Both ways go through patternPaintProcRun, which blocks
 * recursion and counts direct runs, so that a cell render can tell when tiling happened inside it.
 * patternPaintInit must run first to reset the shared state and register the hooks.
 */
#include "interp/graphics/patternPaint.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "interp/colour/colour.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/markOps.h"
#include "interp/device/region.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/forms.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pattern.h"
#include "interp/graphics/rectOps.h"
#include "interp/graphics/stroke.h"

namespace {

// Set on entry to a prepare or a paint and not cleared afterwards, so it names the latest pattern,
// not necessarily one still running.
PSObject beingPainted = NullObject;
// Uncoloured PaintProcs running: their colour operators have no effect.
int uncolouredRuns = 0;

PSObject currentPattern()
{
    const ColourRecord* c = colourRecordAt(gstate->colour);
    return c ? c->pattern : NullObject;
}

float roundHalfAway(float v) { return v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }

// Installs a device the state held before, keeping its page word (the
// device installation would free it).
void deviceReinstall(Device* device)
{
    void* word = device->pageState;
    device->pageState = nullptr;
    // The page word goes back on both routes, before any error is raised again.
    ErrorFrame frame;
    bool failed = frame.protect([&] { gsSetDevice(device); });
    device->pageState = word;
    if (failed)
        frame.reraise();
}

void translationSet(float tx, float ty)
{
    Matrix m = gstate->ctm;
    m.tx = tx;
    m.ty = ty;
    ctmSet(m);
}

// The halftone phase of a tile moved by (ox, oy) device pixels from the
// cell's place: what the PaintProc paints with patterns (tiled from the
// phase) moves with the tile, so that every repetition is alike, as the
// one cell painted once and repeated.
void phaseFollow(const std::int32_t phase[2], float ox, float oy)
{
    // A phase of 3 and a move of 10.4 pixels give 13. The sum is made in 64 bits and clamped
    // afterwards.
    auto moved = [](std::int32_t at, float by) {
        return markPhaseClamp(std::int64_t(at) + deviceCoordinateClamp(std::nearbyint(double(by))));
    };
    gstate->halftonePhase[0] = moved(phase[0], ox);
    gstate->halftonePhase[1] = moved(phase[1], oy);
}

// One tile: PaintProc at the current translation, outside any form's or
// pattern's dependency record.
void tileRun(PatternInstance* instance)
{
    // The record pointer is global, so it is put back on the error route as well as the normal
    // one.
    GraphicsDependRecord* saved = graphicsDepend;
    graphicsDepend = nullptr;
    int result = 0;
    ErrorFrame frame;
    if (frame.protect([&] { result = patternPaintProcRun(instance, 0); })) {
        graphicsDepend = saved;
        frame.reraise();
    }
    graphicsDepend = saved;
    // 1 means PaintProc failed and its error is passed on. 2 means the pattern was already
    // running, that is, its PaintProc paints with itself, which ends in a limitcheck.
    if (result == 1)
        raisePSError(interpGetError());
    if (result == 2)
        raiseLimitCheck();
}

// The private colour an uncoloured pattern paints in: the current colour
// in the pattern space's underlying space, without the pattern.  Answers
// the record with one reference held for the caller.
ArenaOffset uncolouredColour()
{
    ColourRecord* r = colourRecordWritable();
    ColourSpaceRecord* s = colourSpaceAt(r->space);
    PSObject base = NullObject;
    // A pattern space with an underlying space is an array whose element 1 is that space. With no
    // such element the base stays null.
    if ((objectType(s->spaceObject) == kTypeArray || objectType(s->spaceObject) == kTypePackedArray) &&
        objectLength(s->spaceObject) > 1)
        arrayGet(s->spaceObject, 1, &base);
    r->pattern = NullObject;
    s->pattern = 0;
    s->spaceObject = base;
    colourRecordRetain(gstate->colour);
    return gstate->colour;
}

struct TileRange {
    std::int64_t i0, i1, j0, j1;
};

// The repetitions whose box can touch the area [minU, maxU] x [minV, maxV]
// of pattern space.  Worked out in double: a range whose ends lie beyond
// the 32-bit integers (a box or an area far larger than any step), or one
// of more tiles than kPatternTilesMost, cannot be tiled and is a
// limitcheck.
TileRange tileRange(const PatternInstance* instance, float minU, float maxU, float minV, float maxV)
{
    const float* bbox = instance->bbox;
    // trunc goes toward zero, so ends on the outer side of zero get one more tile. With a box of 0
    // to 10, a step of 10 and an area of 25 to 43, i0 is trunc(1.5) = 1 and i1 is trunc(4.3) + 1 =
    // 5. For -25 to -13 they are -4 and -1. The range may hold a spare tile.
    double i0 = std::trunc((double(minU) - bbox[2]) / instance->xStep);
    if (i0 <= 0)
        i0 -= 1;
    double i1 = std::trunc((double(maxU) - bbox[0]) / instance->xStep);
    if (i1 >= 0)
        i1 += 1;
    double j0 = std::trunc((double(minV) - bbox[3]) / instance->yStep);
    if (j0 <= 0)
        j0 -= 1;
    double j1 = std::trunc((double(maxV) - bbox[1]) / instance->yStep);
    if (j1 >= 0)
        j1 += 1;
    constexpr double kReach = 2147483647.0;
    // Written as a negated comparison so that a NaN or an infinity, as a zero step gives, fails it
    // too.
    for (double end : {i0, i1, j0, j1})
        if (!(std::fabs(end) <= kReach))
            raiseLimitCheck();
    // The product is taken in double, where it cannot wrap. An empty range passes and the caller
    // returns on it.
    if (i0 <= i1 && j0 <= j1 && (i1 - i0 + 1) * (j1 - j0 + 1) > double(kPatternTilesMost))
        raiseLimitCheck();
    return {std::int64_t(i0), std::int64_t(i1), std::int64_t(j0), std::int64_t(j1)};
}

void paintTiles(PatternInstance* instance, GraphicsState* g, regionRecord* region, int rule, int strokeFirst)
{
    if (region) {
        // The clip becomes exactly the region within the clip: a
        // quadrilateral over its bounds that carries the intersection as
        // its region, so that marks follow the region's own pixels (the
        // runs of a mask, say) and not its bounding box.
        PathRecord* clip = &gstate->clip;
        regionRecord* clipRegion = pathRecordRegion(clip, (clip->flags & kPathRegionEvenOdd) ? 1 : 0);
        regionRecord* exact = regionEnumerateLocked(clipRegion, region, nullptr, 0);
        if (!exact)
            raiseLimitCheck();
        // Nothing of the region lies inside the clip. The chain is still owned here, so it is
        // freed before leaving.
        if (regionChainEmpty(exact)) {
            regionFreeChain(exact);
            return;
        }
        Box32 b;
        regionBounds(exact, &b);
        const FloatPoint c[4] = {{float(b.x0), float(b.y0)},
                                 {float(b.x1), float(b.y0)},
                                 {float(b.x1), float(b.y1)},
                                 {float(b.x0), float(b.y1)}};
        PathRecord quad;
        pathRecordInit(&quad);
        bool handedOver = false;  // the attachment frees the region even when it fails
        ErrorFrame frame;
        if (frame.protect([&] {
                pathQuadSet(&quad, c);
                handedOver = true;
                pathRegionAttach(&quad, exact, 0);
            })) {
            if (!handedOver)
                regionFreeChain(exact);
            pathRelease(&quad);
            frame.reraise();
        }
        // The new clip keeps the old one's protected flag. The struct copy below then hands quad's
        // storage to the state, so quad must not be released after it.
        quad.flags |= clip->flags & kPathProtected;
        pathRelease(clip);
        *clip = quad;
    } else {
        // The stroke's outline has to replace the path first, as the clip below is taken from the
        // path.
        if (strokeFirst)
            strokepathOp();
        clipIntersectPath(&gstate->path, rule);
    }
    if (pathIsEmpty(&gstate->clip))
        return;

    // The phase, device, clip and clip serial are kept in locals because setGStateFrom replaces
    // the whole state with the pattern's.
    const std::int32_t phase[2] = {gstate->halftonePhase[0], gstate->halftonePhase[1]};
    Device* device = gsDevice();
    PathRecord clip;
    pathCopy(&clip, &gstate->clip);
    std::uint32_t clipSerial = gstate->clipSerial;
    ArenaOffset colour = 0;
    ErrorFrame frame;
    if (frame.protect([&] {
            // Must come before setGStateFrom, while the state still holds the colour the mark was
            // to be painted in.
            if (instance->paintType == 2)
                colour = uncolouredColour();
            setGStateFrom(g);
            deviceReinstall(device);
            // Set after the device, so that the pattern's matrix stands whatever the installation
            // did to it.
            ctmSet(instance->patternCTM);
            gstate->halftonePhase[0] = phase[0];
            gstate->halftonePhase[1] = phase[1];
            pathRelease(&gstate->clip);
            gstate->clip = clip;
            gstate->clipSerial = clipSerial;
            // The state owns the clip's storage now. Emptying the local keeps the error route from
            // releasing it a second time.
            pathRecordInit(&clip);
            if (colour) {
                colourRecordRelease(gstate->colour, 1);
                ColourRecord* record = colourRecordAt(colour);
                // Cleared before the install, which takes over the held reference, so the error
                // route does not give it back as well.
                colour = 0;
                colourRecordInstall(record);
                gstate->flags |= kGsCacheDevice;
            }
        })) {
        pathRelease(&clip);
        if (colour)
            colourRecordRelease(colour, 1);
        frame.reraise();
    }

    // How far the halftone phase has moved since the pattern's state was recorded. The tiles move
    // with it: a phase of 5 now against 2 then shifts them by 3 pixels.
    const float dx = float(std::int64_t(phase[0]) - g->halftonePhase[0]);
    const float dy = float(std::int64_t(phase[1]) - g->halftonePhase[1]);
    const FloatBox box = pathBBox(&gstate->clip);
    Matrix inverse;
    matrixInvert(gstate->ctm, &inverse);
    // The clip box is moved back by the same shift before it is taken to pattern space, so the
    // tile range is that of the unshifted pattern.
    const FloatBox area = boxCornersBounds(box.xmin - dx, box.ymin - dy, box.xmax - dx, box.ymax - dy, inverse);
    const float minU = area.xmin, maxU = area.xmax, minV = area.ymin, maxV = area.ymax;
    const TileRange tiles = tileRange(instance, minU, maxU, minV, maxV);
    if (tiles.i0 > tiles.i1 || tiles.j0 > tiles.j1)
        return;
    const std::int64_t i0 = tiles.i0, i1 = tiles.i1, j0 = tiles.j0, j1 = tiles.j1;

    const float* X = instance->xStepDevice;
    const float* Y = instance->yStepDevice;
    const float startX = gstate->ctm.tx, startY = gstate->ctm.ty;
    // Minus the number of columns: for i from 1 to 5 it is -5, which takes the position back to
    // the first column before the row step is added.
    const float back = float(i0 - i1 - 1);
    if (instance->tilingType == 1) {
        float tx = startX + float(i0) * X[0] + float(j0) * Y[0] + dx;
        float ty = startY + float(i0) * X[1] + float(j0) * Y[1] + dy;
        for (std::int64_t j = j0; j <= j1; ++j) {
            for (std::int64_t i = i0; i <= i1; ++i) {
                translationSet(tx, ty);
                // phase already contains dx and dy, so they are taken off here or the shift would
                // count twice.
                phaseFollow(phase, tx - startX - dx, ty - startY - dy);
                tileRun(instance);
                tx += X[0];
                ty += X[1];
            }
            tx += back * X[0] + Y[0];
            ty += back * X[1] + Y[1];
        }
    } else if (instance->tilingType == 2) {
        // The offset is rounded for each tile but summed unrounded, so tiles land whole pixels
        // apart without drifting: a step of 10.5 gives offsets of 0, 11 and 21.
        float ox = float(i0) * X[0] + float(j0) * Y[0];
        float oy = float(i0) * X[1] + float(j0) * Y[1];
        for (std::int64_t j = j0; j <= j1; ++j) {
            for (std::int64_t i = i0; i <= i1; ++i) {
                translationSet(startX + dx + roundHalfAway(ox), startY + dy + roundHalfAway(oy));
                phaseFollow(phase, roundHalfAway(ox), roundHalfAway(oy));
                tileRun(instance);
                ox += X[0];
                oy += X[1];
            }
            ox += back * X[0] + Y[0];
            oy += back * X[1] + Y[1];
        }
    } else {
        CantHappenForExport(kFatalPatternTilingType);
    }
}

PSObject key(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

const PatternPaintHooks paintHooks{patternGstateDevice, patternCellPrepare, patternPaint};

} // namespace

Device* patternGstateDevice()
{
    // Null covers every case without a usable cell: no state, another kind of colour, a null
    // pattern, no saved state, or the null device that a dropped cell leaves.
    if (!gstate || !colourIsPattern())
        return nullptr;
    PSObject pattern = currentPattern();
    if (objectIsNull(pattern))
        return nullptr;
    GraphicsState* g = patternGstateFind(pattern);
    Device* d = g ? deviceAt(g->device) : nullptr;
    return d == nullDevice ? nullptr : d;
}

int patternPaintNeeded()
{
    if (!colourIsPattern())
        return 0;
    Device* d = patternGstateDevice();
    // Begin is called only to ask whether the cell can be used, and is ended at once so that no
    // use stays open.
    if (d && d->procs->cellPaintBegin && d->procs->cellPaintBegin(d)) {
        if (d->procs->cellPaintEnd)
            d->procs->cellPaintEnd(d);
        return 0;
    }
    return 1;
}

void patternCellPrepare(const PSObject& pattern)
{
    beingPainted = pattern;
    // Nothing can be painted through an empty clip: no cell is worth its
    // PaintProc then.
    PatternInstance* instance = patternInstanceFromDict(pattern);
    if (pathIsEmpty(&gstate->clip))
        return;
    patternCellRender(instance, 0);
}

void patternGstateDropDevice(GraphicsState* g)
{
    if (!g->device || deviceAt(g->device) == nullDevice)
        return;
    // Kept because installing the null device may change the matrix, and the saved state must come
    // out with the one it had.
    const Matrix ctm = g->ctm;
    withGsave([&] {
        setGStateFrom(g);
        gsSetDevice(nullDevice);
        ctmSet(ctm);
        gsCopyInto(g, 1);
    });
}

void patternCellRender(PatternInstance* instance, int retry)
{
    if (!instance)
        CantHappenForExport(kFatalPatternNoInstance);
    GraphicsState* g = patternGstateFind(instance->dictionary);
    if (!g)
        return;
    // The old cell goes before any early return below, so a call that makes no new cell leaves the
    // null device and the pattern is tiled directly.
    patternGstateDropDevice(g);
    // After a failure this many calls make no cell, each one using up a count, before another try
    // is made.
    if (instance->skipCount > 0) {
        instance->skipCount -= 1;
        return;
    }
    Device* current = gsDevice();
    if (instance->deviceBox[2] == instance->deviceBox[3] || !current || !current->procs->makePatternCellDevice)
        return;
    PatternCellGeometry geometry{instance->patternCTM,
                                 {instance->deviceBox[0], instance->deviceBox[1], instance->deviceBox[2],
                                  instance->deviceBox[3]}};
    const float parts[8] = {instance->xStepDevice[0],      instance->xStepDevice[1],
                            instance->yStepDevice[0],      instance->yStepDevice[1],
                            instance->bboxOriginDevice[0], instance->bboxOriginDevice[1],
                            instance->bboxSizeDevice[0],   instance->bboxSizeDevice[1]};
    Device* cell = current->procs->makePatternCellDevice(current, &geometry, g->halftonePhase, parts,
                                                         instance->paintType, retry);
    if (!cell)
        return;

    // PaintProc's drawing must not be noted in the dependency record of an enclosing form or
    // pattern.
    GraphicsDependRecord* depend = graphicsDepend;
    graphicsDepend = nullptr;
    gsSave();
    ErrorFrame setup;
    // The cell device goes into the current state for PaintProc to draw on, and by the copy into
    // the saved state, where later painting looks for it.
    if (setup.protect([&] {
            setGStateFrom(g);
            gsSetDevice(cell);
            gsCopyInto(g, 1);
        })) {
        graphicsDepend = depend;
        gsRestore();
        setup.reraise();
    }
    // Only runs outside a cell raise this number, so a change after PaintProc means that a pattern
    // was tiled directly in the meantime.
    const std::uint32_t generation = patternPaintGeneration;
    int result = 2;
    ErrorFrame run;
    // Inside a cell, errors from the setup and from PaintProc come back as results, so one that is
    // still raised here is fatal.
    if (run.protect([&] { result = patternPaintProcRun(instance, 1); }))
        CantHappenForExport(kFatalPatternCellEscape);
    graphicsDepend = depend;

    // Takes the cell out of the saved state and ends the gsSave above, also when the drop itself
    // fails.
    auto dropAndRestore = [&] {
        ErrorFrame frame;
        if (frame.protect([&] { patternGstateDropDevice(g); })) {
            gsRestore();
            frame.reraise();
        }
        gsRestore();
    };
    if (result == 1) {
        dropAndRestore();
        raisePSError(interpGetError());
    }
    // PaintProc could not be started. No error is raised: without a cell the mark is tiled
    // directly.
    if (result == 2) {
        dropAndRestore();
        return;
    }
    int unfinished = cell->procs->emitPage ? cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0) : 0;
    // Tested before the unfinished answer, so a cell with direct tiling inside it is not tried a
    // second time.
    if (patternPaintGeneration != generation) {
        // A pattern was tiled directly inside this PaintProc.
        instance->skipCount = kPatternSkipAfterFailure;
        dropAndRestore();
    } else if (unfinished) {
        dropAndRestore();
        // One more try is made, with the device's answer passed on as retry. If that is unfinished
        // too, the skip count is set instead of trying again.
        if (retry == 0)
            patternCellRender(instance, unfinished);
        else
            instance->skipCount = kPatternSkipAfterFailure;
    } else {
        // The only route that keeps the cell: the saved state still holds its device.
        gsRestore();
    }
}

// Runs PaintProc once and answers 0 when it ran, 1 when it failed with the error set in the
// interpreter, and 2 when it could not be started. Outside a cell a setup error is raised instead
// of answered as 2. The busy flag is cleared on each route after it was set.
int patternPaintProcRun(PatternInstance* instance, int inCell)
{
    const std::int32_t depth = stackDepth(operandStack);
    PSObject proc;
    dictGetProcOrUndefined(instance->dictionary, key("PaintProc"), &proc);
    if (instance->busy)
        return 2;
    instance->busy = 1;
    if (!inCell)
        patternPaintGeneration += 1;
    // The PaintProc runs in a frame of its own: the states that tile or
    // cache the cell lie below it.
    GsFrame outer;
    bool saved = false;
    ErrorFrame setup;
    if (setup.protect([&] {
            const float* b = instance->bbox;
            // The operands rectclip takes: a BBox of -5 0 15 30 becomes -5 0 20 30. They are used
            // up below, before the dictionary is pushed for PaintProc.
            opStackPush(makeReal(b[0]));
            opStackPush(makeReal(b[1]));
            opStackPush(makeReal(std::fabs(b[2] - b[0])));
            opStackPush(makeReal(std::fabs(b[3] - b[1])));
            gsFrameBegin(&outer, kGsFrameSave | kGsFrameNoPage);
            // Tells the error route whether there is a frame to end, as the pushes before it can
            // fail too.
            saved = true;
            // In a cell an uncoloured pattern is painted in gray 0. Outside a cell paintTiles has
            // already installed the real colour. Both set the flag that patternColourIgnored
            // tests.
            if (inCell && instance->paintType == 2) {
                colourRecordWritable();
                setGrayColour(0.0f);
                gstate->flags |= kGsCacheDevice;
            }
            rectclipOp();
            opStackPush(instance->dictionary);
        })) {
        if (saved)
            gsFrameEnd(outer);
        // Takes off what the failed setup left behind, down to the depth found on entry.
        while (stackDepth(operandStack) > depth)
            opStackDrop();
        instance->busy = 0;
        if (inCell)
            return 2;
        setup.reraise();
    }
    int result = 0;
    const int uncoloured = instance->paintType == 2 ? 1 : 0;
    // A count and not a flag, because PaintProcs can nest. The body is run protected, so the count
    // goes down again after an error.
    uncolouredRuns += uncoloured;
    ErrorFrame body;
    if (body.protect([&] { result = interpExecute(proc) != 0 ? 1 : 0; })) {
        // Stores the raised code, so that callers read either kind of failure through
        // interpGetError.
        interpSetError(body.code());
        result = 1;
    }
    uncolouredRuns -= uncoloured;
    gsFrameEnd(outer);
    instance->busy = 0;
    return result;
}

void patternPaint(regionRecord* region, int rule, int strokeFirst)
{
    PSObject pattern = currentPattern();
    beingPainted = pattern;
    if (objectIsNull(pattern))
        return;
    // A pattern whose instance was dropped, or whose state the job
    // replaced, is no pattern.
    PatternInstance* instance = patternInstanceFromDict(pattern);
    GraphicsState* g = patternGstateFind(pattern);
    // The paint is refused before any state is changed.
    if (!g)
        raiseTypeCheck();
    if (pathIsEmpty(&gstate->clip))
        return;
    // The clip, colour, device and matrix changes made while tiling are undone by this save.
    withGsave([&] { paintTiles(instance, g, region, rule, strokeFirst); });
}

void patternCellPaintRegion(regionRecord* region, void*) { patternPaint(region, 0, 0); }

PSObject patternBeingPainted() { return beingPainted; }

// Both conditions are needed: an uncoloured PaintProc has to be running, and the current state
// must carry the flag set for it.
bool patternColourIgnored() { return uncolouredRuns > 0 && gstate && (gstate->flags & kGsCacheDevice); }

void patternPaintInit(int stage)
{
    if (stage != 0)
        return;
    beingPainted = NullObject;
    uncolouredRuns = 0;
    patternPaintHooksSet(&paintHooks);
}
