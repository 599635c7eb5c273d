// The rectangle operators (see rectOps.h).
#include "interp/graphics/rectOps.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/objects/numArray.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/scanFill.h"

namespace {

// Fills rectangles, clips to them and sets the view clip from them, taking either four numbers or
// one list of numbers from the operand stack. A fill first tries to map each rectangle straight to
// device trapezoids in a scratch region; one that cannot be made that way goes through a path.
// Lists gather their trapezoids in the shared paint sink, which is flushed before its origin
// changes or its room runs out. Pattern colours, clipping and view clipping build a path from
// operands still on the stack, so those operands must not be popped beforehand.
constexpr std::int32_t kScratchTraps = 7;

Box16 regionFloatBoxAsBox16(const FloatBox& b)
{
    // Clamps before the cast, since a float outside the 16-bit range has no defined conversion:
    // 40000.0 gives 32767, and 12.9 is cut to 12.
    auto c = [](float v) { return std::int16_t(v < -32768.0f ? -32768 : v > 32767.0f ? 32767 : v); };
    return Box16{c(b.xmin), c(b.xmax), c(b.ymin), c(b.ymax)};
}

// One rectangle mapped into a scratch trapezoid region of its own.
struct ScratchRect {
    Trapezoid traps[kScratchTraps];
    regionRecord region;
    bool made = false;
    bool aligned = false;
    void map(float x, float y, float w, float h)
    {
        regionInit(&region, nullptr);
        region.kind = kRegionTraps;
        region.capacity = kScratchTraps;
        // The region points into this object's own array, so a copied ScratchRect would still
        // refer to the array of the first.
        region.items = traps;
        FloatBox box;
        FloatPoint corners[4];
        made = false;
        aligned = rectTransformToDevice(gstate->ctm, x, y, w, h, &box, corners, nullptr, &made, &region);
    }
};

bool isList(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeArray || t == kTypePackedArray || t == kTypeString;
}

// Moves the origin so that width and height are not negative while the area stays the same: 10 5
// -4 3 becomes 6 5 4 3.
void normalise(float* x, float* y, float* w, float* h)
{
    if (*w < 0) {
        *x += *w;
        *w = -*w;
    }
    if (*h < 0) {
        *y += *h;
        *h = -*h;
    }
}

struct RectList {
    NumArrayReader reader;
    std::int32_t count;
    void open(const PSObject& o)
    {
        numArrayReaderInit(o, &reader);
        // Four numbers make one rectangle, so a list of 10 raises typecheck and an empty list
        // gives a count of 0.
        if (reader.count % 4 != 0)
            raiseTypeCheck();
        count = reader.count / 4;
    }
    // Reads on from where the last call stopped and checks no bound: call it at most count times.
    void next(float* x, float* y, float* w, float* h)
    {
        reader.fetchReal(&reader, x);
        reader.fetchReal(&reader, y);
        reader.fetchReal(&reader, w);
        reader.fetchReal(&reader, h);
        normalise(x, y, w, h);
    }
};

// Each corner is transformed by itself, so a rotating or skewing matrix gives a true
// parallelogram.
void appendRect(float x, float y, float w, float h, const Matrix& m, SegmentAppender* a)
{
    FloatPoint p;
    matrixTransformPoint(x, y, m, &p);
    pathMoveTo(p.x, p.y, a);
    matrixTransformPoint(x + w, y, m, &p);
    pathLineTo(p.x, p.y, a);
    matrixTransformPoint(x + w, y + h, m, &p);
    pathLineTo(p.x, p.y, a);
    matrixTransformPoint(x, y + h, m, &p);
    pathLineTo(p.x, p.y, a);
    pathClosePath(a);
}

// Pops x y w h (height on top).
void popRect(float* x, float* y, float* w, float* h)
{
    opStackPopTwoNumbers(w, h);
    opStackPopTwoNumbers(x, y);
    normalise(x, y, w, h);
}

void markRegion(regionRecord* region, regionRecord* clip)
{
    if (regionChainEmpty(region))
        return;
    paintRegionThroughClip(region, clip);
}

// Pending trapezoids of a rectangle list go through the sink.
void rectFillList(const PSObject& list)
{
    RectList rects;
    rects.open(list);
    PaintSink* sink = paintSinkCurrent();
    paintSinkBegin(sink, 1);
    sink->clipBounds = clipResultBounds();
    if (clipIsRectangle())
        sink->core.flags |= kSinkClipIsRect;
    ScratchRect one;
    for (std::int32_t i = 0; i < rects.count; ++i) {
        float x, y, w, h;
        rects.next(&x, &y, &w, &h);
        one.map(x, y, w, h);
        regionRecord& scratch = one.region;
        if (one.made) {
            regionRecord& s = sink->core.region;
            // A path-route rectangle may have left the list at a far origin.
            bool otherOrigin = s.originX != scratch.originX || s.originY != scratch.originY;
            // Pending trapezoids are relative to the sink's origin, so they are flushed before
            // another origin is set, and also when the new ones would not fit.
            if (otherOrigin || s.count + scratch.count > s.capacity) {
                sink->clipRelation = bboxRelation(s.box, regionFloatBoxAsBox16(sink->clipBounds));
                paintSinkFlushIfAny(sink);
            }
            if (otherOrigin) {
                bboxEmpty(&s.box);
                s.originX = scratch.originX;
                s.originY = scratch.originY;
            }
            for (std::int32_t k = 0; k < scratch.count; ++k)
                regionItems<Trapezoid>(&s)[s.count++] = one.traps[k];
            bboxUnion(&s.box, s.box, scratch.box);
            continue;
        }
        // The path filler writes to the same sink, so what earlier rectangles left pending goes
        // out first.
        sink->clipRelation = 2;
        paintSinkFlushIfAny(sink);
        SegmentStore* store = rectPathBuild(x, y, w, h, nullptr);
        ErrorFrame frame;
        if (frame.protect([&] { pathFill(store, &gstate->flatness, 0, 0, sink, nullptr); })) {
            pathSegmentsFree(store);
            frame.reraise();
        }
        pathSegmentsFree(store);
    }
    regionRecord& s = sink->core.region;
    if (s.count > 0)
        sink->clipRelation = bboxRelation(s.box, regionFloatBoxAsBox16(sink->clipBounds));
    paintSinkFlushIfAny(sink);
}

// Takes the operands from the stack through rectsToPath, which replaces the current path; the save
// and restore around it bring the caller's path back, on an error too.
void rectFillByPath()
{
    gsSave();
    ErrorFrame frame;
    if (frame.protect([&] {
            rectsToPath();
            paintWithColour(0, 0, [](void*) { fillPath(&gstate->path, 0); }, nullptr);
            newPath();
        })) {
        gsRestore();
        frame.reraise();
    }
    gsRestore();
}

} // namespace

void rectsToPath()
{
    PSObject top;
    opStackTop(&top);
    newPath();
    PathRecord* path = &gstate->path;
    pathPrepareAppend(path, false);
    SegmentAppender* a = pathAppenderOf(path);
    if (isList(top)) {
        opStackPop(&top);
        RectList rects;
        rects.open(top);
        for (std::int32_t i = 0; i < rects.count; ++i) {
            float x, y, w, h;
            rects.next(&x, &y, &w, &h);
            appendRect(x, y, w, h, gstate->ctm, a);
        }
    } else {
        float x, y, w, h;
        popRect(&x, &y, &w, &h);
        appendRect(x, y, w, h, gstate->ctm, a);
    }
    pathCurrentPoint(a, &gstate->currentPoint);
}

// The caller owns the returned store and must free it. A null matrix means the CTM; if appending
// fails, a partly built store is freed before the error goes on.
SegmentStore* rectPathBuild(float x, float y, float w, float h, const Matrix* matrix)
{
    SegmentAppender a;
    segmentAppenderClear(&a);
    ErrorFrame frame;
    if (frame.protect([&] { appendRect(x, y, w, h, matrix ? *matrix : gstate->ctm, &a); })) {
        if (a.store)
            pathSegmentsFree(a.store);
        frame.reraise();
    }
    return a.store;
}

void rectfillOp()
{
    PSObject top;
    if (pathIsEmpty(&gstate->clip)) {
        opStackPop(&top);
        // The operands must go even though nothing is painted: one for a list, otherwise the
        // height just popped and three more.
        if (!isList(top)) {
            opStackPop(&top);
            opStackPop(&top);
            opStackPop(&top);
        }
        return;
    }
    if (colourIsPattern()) {
        rectFillByPath();
        return;
    }
    opStackTop(&top);
    if (isList(top)) {
        opStackPop(&top);
        rectFillList(top);
        return;
    }
    float x, y, w, h;
    popRect(&x, &y, &w, &h);
    ScratchRect one;
    one.map(x, y, w, h);
    regionRecord& scratch = one.region;
    bool aligned = one.aligned;
    if (!one.made) {
        // rectFillByPath reads its operands from the stack, so the popped numbers go back in their
        // first order, already normalised.
        opStackPushReal(x);
        opStackPushReal(y);
        opStackPushReal(w);
        opStackPushReal(h);
        rectFillByPath();
        return;
    }
    if (regionChainEmpty(&scratch))
        return;
    regionRecord* clip = clipResultCurrent();
    if (!clip || regionChainEmpty(clip))
        return;
    Box32 rb{scratch.box.x0, scratch.box.x1, scratch.box.y0, scratch.box.y1};
    Box32 cb;
    regionBounds(clip, &cb);
    // A rectangle inside a rectangular clip needs no clipping: 10..20 both ways within 0..100 is
    // painted as it is.
    if (clipIsRectangle() && bboxRelationInt(rb, cb) == 0) {
        // When the rectangle covers the whole clip, the clip region itself is painted. This needs
        // an aligned rectangle, because the box of a rotated one can cover the clip while its area
        // does not.
        markRegion(&scratch, nullptr);
    } else if (aligned && clipIsRectangle() && bboxRelationInt(cb, rb) == 0) {
        markRegion(clip, nullptr);
    } else {
        markRegion(&scratch, clip);
    }
}

void rectclipOp()
{
    PSObject top;
    opStackTop(&top);
    int t = objectType(top);
    if (t == kTypeInteger || t == kTypeReal) {
        float x, y, w, h;
        popRect(&x, &y, &w, &h);
        // A single rectangle gets a path record of its own, released on both the normal and the
        // error way out; the list form builds in the current path instead.
        PathRecord rect;
        pathRecordInit(&rect);
        FloatBox box;
        FloatPoint corners[4];
        rectTransformToDevice(gstate->ctm, x, y, w, h, &box, corners, &rect, nullptr, nullptr);
        ErrorFrame frame;
        if (frame.protect([&] {
                pathToSegments(&rect);
                clipIntersectPath(&rect, 0);
            })) {
            pathRelease(&rect);
            frame.reraise();
        }
        pathRelease(&rect);
    } else {
        rectsToPath();
        clipIntersectPath(&gstate->path, 0);
    }
    clipSerialAdvance();
    newPath();
}

// The rectangles become the current path and the view clip is set from it; unlike rectclipOp, no
// newPath follows here.
void rectviewclipOp()
{
    PSObject top;
    opStackTop(&top);
    newPath();
    rectsToPath();
    viewClipSet(&gstate->path, 0);
}

