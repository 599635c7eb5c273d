// Glyph production through a scaler.
#include "interp/fonts/glyphRender.h"

#include <cmath>
#include <cstring>
#include <new>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/device/markCache.h"
#include "interp/device/rasterDevices.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/outlineOffset.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/stroke.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontTables.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphMetrics.h"
#include "interp/fonts/show.h"

namespace {

GlyphState* stateOf(void* clientData) { return static_cast<GlyphState*>(clientData); }

void devicePoint(const GlyphState* g, const ScalerPoint* p, float* x, float* y)
{
    *x = float(p->x) / 65536.0f;
    *y = float(p->y) / 65536.0f;
    if (g->extraMatrix) {
        FloatPoint q;
        matrixTransformPoint(*x, *y, *g->extraMatrix, &q);
        *x = q.x;
        *y = q.y;
    }
}

void pathBegin(void* clientData, void*, std::int32_t, std::int32_t)
{
    (void)clientData;
    newPath();
}

void pathMove(const ScalerPoint* p, void* clientData, void*)
{
    float x, y;
    devicePoint(stateOf(clientData), p, &x, &y);
    pathMoveToDevice(x, y, &gstate->path);
}

void pathLine(const ScalerPoint* p, void* clientData, void*)
{
    float x, y;
    devicePoint(stateOf(clientData), p, &x, &y);
    pathLineToDevice(x, y, &gstate->path);
}

void pathCurve(const ScalerPoint*, const ScalerPoint* c1, const ScalerPoint* c2, const ScalerPoint* end,
               void* clientData)
{
    GlyphState* g = stateOf(clientData);
    float x1, y1, x2, y2, x3, y3;
    devicePoint(g, c1, &x1, &y1);
    devicePoint(g, c2, &x2, &y2);
    devicePoint(g, end, &x3, &y3);
    pathCurveToDevice(x1, y1, x2, y2, x3, y3, &gstate->path);
}

void pathCloseProc(void*) { pathClose(&gstate->path); }
void pathEnd(void*) {}

void markRelease(GlyphState* g)
{
    glyphMarkRelease(g->mark);
    g->mark = nullptr;
}

void dataRelease(FontTypeHandler* h, GlyphState* g)
{
    if (h->glyphDataRelease)
        h->glyphDataRelease(h, g);
}

// Ends the glyph's hold on its instance, whatever the road did.
void instanceGiveBack(GlyphState* g)
{
    if (g->inst)
        fontInstRelease(g->inst);
    g->inst = nullptr;
}

[[noreturn]] void impossibleCode() { CantHappenForExport(kFatalScalerCode); }

// A glyph's own mark: a slot ahead of the bitmap on the heap.  The engine
// renders into it, not into the mark cache, whose blocks may move (it is
// compacted, its pages moved) while the engine still writes through the
// pointer it was given; and the first buffer is larger than most glyphs.
constexpr std::uint32_t kOwnMarkHead = 16;

MarkCacheSlot* ownMarkCreate(std::uint32_t bytes)
{
    if (bytes > 0xFFFFFFFFu - kOwnMarkHead)
        return nullptr;
    auto* block = static_cast<std::uint8_t*>(memAlloc(bytes + kOwnMarkHead));
    if (!block)
        return nullptr;
    auto* m = new (block) MarkCacheSlot{};
    m->data = arenaOff(block + kOwnMarkHead);
    return m;
}

std::uint32_t* markWords(const MarkCacheSlot* m) { return arenaAt<std::uint32_t>(m->data); }

// The finished bitmap's mark in the mark cache at the size of its rows (a
// page's display list keeps the marks it paints until the page is
// printed), or as a run stream where that is smaller.  When the cache has
// no room the glyph keeps its own mark: it is drawn from it and not cached,
// so the page does not depend on what the cache held.
MarkCacheSlot* markSettle(GlyphState* g)
{
    MarkCacheSlot* m = g->mark;
    const GlyphBitmap& b = g->bitmap;
    bool empty = b.width <= 0 || b.rows <= 0;
    m->width = std::uint16_t(empty ? 0 : b.width);
    m->height = std::uint16_t(empty ? 0 : b.rows);
    if (!empty && b.bytesPerRow != glyphBitmapBytesPerRow(std::uint32_t(b.width)))
        return m;
    std::uint32_t bytes = empty ? 4 : 4 + b.bytesPerRow * std::uint32_t(b.rows);
    MarkCacheSlot* fresh = markCacheEntryCreate(std::int32_t(bytes));
    if (!fresh)
        return m;
    std::memcpy(markWords(fresh), markWords(m), bytes);
    fresh->width = m->width;
    fresh->height = m->height;
    fresh->format = m->format;
    glyphMarkRelease(m);
    return empty ? fresh : maskRunStreamStore(fresh, std::uint32_t(fontContext()->minFontCompress));
}

// Answers true when the glyph is finished, false to fall back to the
// outline road (work buffers given back and taken again).
bool bitmapRoad(FontTypeHandler* h, GlyphState* g)
{
    ScalerInterface* engine = h->scalerInterface;
    std::memset(&g->bitmap, 0, sizeof g->bitmap);
    glyphBitmapBufferGet(kGlyphFirstBitmapBytes, &g->bitmap, g);
    g->bitmap.bytesPerRow = 0;
    int code = engine->renderBitmap(g->inst->engineInstance, h->clientProcs, g->request, &g->record, nullptr,
                                    &g->bitmap, g);
    if (code == kScalerAccepted)
        code = engine->wait(g->inst->engineInstance);
    switch (code) {
    case kScalerOk:
        dataRelease(h, g);
        workBuffersGive();
        if (g->mark)
            g->mark = markSettle(g);
        g->pendingMark = g->mark;
        g->mark = nullptr;
        g->road = kGlyphRoadBitmap;
        if (ShowContext* show = showContextCurrent()) {
            show->pendingMark = g->pendingMark;
            glyphMetricsFinish(g, false);
        }
        return true;
    case kScalerNoMemory:
    case kScalerNoBitmap:
    case kScalerRefused:
    case kScalerTooLarge:
        // The outline road draws what the bitmap road cannot hold.
        markRelease(g);
        workBuffersGive();
        workBuffersTake();
        return false;
    case kScalerScanFailure:
    case kScalerOutsideBitmap:
        impossibleCode();
    default:
        raiseInvalidFont();
    }
}

// The CTM becomes the instance's glyph matrix (its whole pixels are the
// show's one-shot displacement already).
void glyphStateMatrixInstall(GlyphState* g)
{
    ctmSet(g->inst->glyphMatrix);
    newPath();
    gstate->flags &= ~(kGsStrokeAdjust | kGsCircleAdjust);
}

void outlineRoad(FontTypeHandler* h, GlyphState* g)
{
    ScalerInterface* engine = h->scalerInterface;
    bool hinting = !(gstate->flags & kGsPathAccumulate) && !(g->inst->flags & kFontInstSubstitute);
    ShowContext* show = showContextCurrent();
    std::int32_t depth = graphicsContext->depth;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        gsSave();
        glyphStateMatrixInstall(g);
        if (g->inst->flags & kFontInstSubstitute && g->inst->substituteScale) {
            float s = float(g->inst->substituteScale) / 65536.0f;
            Matrix scale{1.0f / s, 0, 0, 1.0f / s, 0, 0};
            matrixConcat(scale, gstate->ctm, &g->extra);
            g->extraMatrix = &g->extra;
        }
        int code = engine->renderOutline(g->inst->engineInstance, h->clientProcs, g->request, &g->record,
                                         &glyphPathProcs, hinting ? 1 : 0, g);
        if (code == kScalerAccepted)
            code = engine->waitNext(g->inst->engineInstance);
        switch (code) {
        case kScalerOk:
            dataRelease(h, g);
            workBuffersGive();
            g->road = kGlyphRoadOutline;
            glyphPathPaint(g);
            break;
        case kScalerNoMemory:
        case kScalerRefused:
            raiseLimitCheck();
        case kScalerScanFailure:
        case kScalerOutsideBitmap:
            impossibleCode();
        default:
            raiseInvalidFont();
        }
    });
    glyphFrameEnd(show, depth, failed);
    if (failed)
        frame.reraise();
}

} // namespace

namespace {

constexpr Fixed kGlyphEdgeOffset = 0x7333;    // 0.45
constexpr Fixed kGlyphDiagonal = 0xE630;      // 0.8992
constexpr float kStrokeDeviceLimit = 32000.0f;

// The glyph's advance, vertical advance and origin vector in user space.
void glyphUserMetrics(GlyphState* g, GlyphMetricsRecord* m)
{
    const FontDesc* desc = g->inst->desc;
    if (desc && desc->transformFlag) {
        ctmConcat(desc->transform);
        FloatPoint a;
        float dx, dy;
        fixedToFloat(g->metrics.deviceWidthX, &dx);
        fixedToFloat(g->metrics.deviceWidthY, &dy);
        ctmInverseDeltaTransform(dx, dy, &a);
        m->w0x = a.x;
        m->w0y = a.y;
    } else {
        fixedToFloat(g->metrics.widthX, &m->w0x);
        fixedToFloat(g->metrics.widthY, &m->w0y);
    }
    if (g->glyphFlags & kGlyphHasMetrics2) {
        fixedToFloat(g->vertical[0], &m->w1x);
        fixedToFloat(g->vertical[1], &m->w1y);
        fixedToFloat(g->vertical[2], &m->vx);
        fixedToFloat(g->vertical[3], &m->vy);
    } else {
        m->w1x = m->w0x;
        m->w1y = m->w0y;
        m->vx = m->vy = 0;
    }
}

} // namespace

float glyphEmDeviceSize(const GlyphState* g)
{
    float em = g->handler ? g->handler->emSize : 1000.0f;
    FloatPoint p;
    ctmDeltaTransform(em, 0, &p);
    float e = floatHypot(p.x, p.y);
    if (g->inst->matrixClass != 0) {
        ctmDeltaTransform(0, em, &p);
        float h = floatHypot(p.x, p.y);
        if (h > e)
            e = h;
    }
    return e;
}

float glyphStrokeWidthSet(Fixed w, bool roundDown)
{
    gstate->strokeScale = 0;
    if (w == 0) {
        gstate->lineWidth = 0;
        return 0;
    }
    float wf;
    fixedToFloat(w, &wf);
    FloatPoint p;
    ctmDeltaTransform(0, wf, &p);
    float d = floatHypot(p.x, p.y);
    if (d > kStrokeDeviceLimit) {
        gstate->lineWidth = std::fabs(wf);
        return -1;
    }
    Fixed df = pflttofix(d);
    Fixed r = Fixed((std::int64_t(df) + 0x8000) & ~std::int64_t(0xFFFF));
    if (roundDown)
        r -= kFixedOne;
    if (r <= 0 || df == 0) {
        gstate->lineWidth = 0;
        return 0;
    }
    float lw;
    fixedToFloat(os_muldiv(w, r, df, 1), &lw);
    gstate->lineWidth = std::fabs(lw);
    float rf;
    fixedToFloat(r, &rf);
    return rf;
}

void glyphPathPaint(GlyphState* g)
{
    ShowContext* show = showContextCurrent();
    const FontDesc* desc = g->inst->desc;
    bool stroked = desc && (desc->flags & kFontDescStroked);
    FloatBox box = pathBBox(&gstate->path);
    GlyphMetricsRecord m{};
    glyphUserMetrics(g, &m);
    gstate->miterLimit = stroked ? 2.0f : 10.0f;
    float e = glyphEmDeviceSize(g);
    gstate->flatness = e >= 34.0f ? 0.5f : 0.1875f;
    vmAllocArray(0, &gstate->dashArray);
    // Fill parameters: an edge offset and a stroke adjustment (the edge
    // offset is kept within the glyph fill-adjust limit, 0.45).  A device in
    // font mode would take edge offset 0 and the adjustment spread by 1.5;
    // no device here has that mode.
    Fixed edge = kGlyphEdgeOffset;
    Fixed adjust = fixmul(kGlyphEdgeOffset, kGlyphDiagonal);
    float t = 2.0f * float(edge) / 65536.0f;
    float r = glyphStrokeWidthSet(stroked ? desc->strokeWidth : 0, t >= 0.5f);
    // The character box: the outline's device box grown by twice the
    // stroke's pixels (a stroke past 32000 pixels keeps the glyph uncached).
    float grow = r < 0 ? kStrokeDeviceLimit : 2.0f * (r > 1.0f ? r : 1.0f);
    const float xs[2] = {box.xmin - grow, box.xmax + grow}, ys[2] = {box.ymin - grow, box.ymax + grow};
    for (int i = 0; i < 4; ++i) {
        FloatPoint u;
        ctmInverseTransform(xs[i & 1], ys[i >> 1], &u);
        if (i == 0 || u.x < m.llx)
            m.llx = u.x;
        if (i == 0 || u.x > m.urx)
            m.urx = u.x;
        if (i == 0 || u.y < m.lly)
            m.lly = u.y;
        if (i == 0 || u.y > m.ury)
            m.ury = u.y;
    }
    float lowX = m.llx, lowY = m.lly;
    if (desc && (desc->flags & kFontDescVertical))
        glyphVerticalMetrics(g, &m, gstate->ctm);
    if (show) {
        float offset[2];
        if (cacheDeviceSetup(m, offset) == 0)
            return;
        if (m.llx != lowX || m.lly != lowY) {
            FloatPoint moved;
            ctmDeltaTransform(m.llx - lowX, m.lly - lowY, &moved);
            offset[0] += moved.x;
            offset[1] += moved.y;
        }
        if (show->state & kShowDisplacement) {
            offset[0] += show->displacement[0];
            offset[1] += show->displacement[1];
            show->state &= std::uint8_t(~kShowDisplacement);
        }
        pathTranslateDevice(&gstate->path, offset[0], offset[1]);
    }
    if (stroked) {
        float saved = strokeCapFactor();
        gstate->flags &= ~kGsJoinMask;
        strokeCapFactorSet(float(adjust) / 65536.0f);
        ErrorFrame frame;
        bool failed = frame.protect([&] { strokePath(&gstate->path); });
        strokeCapFactorSet(saved);
        if (failed)
            frame.reraise();
    } else if (t < 0.5f || e < 4.0f || e > 2000.0f || (gstate->flags & kGsPathAccumulate)) {
        fillPath(&gstate->path, 0);
    } else {
        fillPathAdjusted(&gstate->path, edge, adjust);
    }
    pathRelease(&gstate->path);
}

const ScalerPathProcs glyphPathProcs = {pathBegin, pathMove, pathLine, pathCurve, pathCloseProc, pathEnd};

int glyphBitmapBufferGet(std::uint32_t bytes, GlyphBitmap* bitmap, GlyphState* glyph)
{
    markRelease(glyph);
    // The glyph's own mark (settled into the cache when finished); a bitmap
    // larger than the cache keeps goes to the outline road.  A mark holding
    // plain bits starts with the all-ones format word (other first words
    // give the length of run-stream data); the engine's rows follow it.
    MarkCacheSlot* m = bytes <= kMarkCacheReserveMax - 4 ? ownMarkCreate(bytes + 4) : nullptr;
    if (!m || !m->data) {
        bitmap->buffer = nullptr;
        bitmap->size = 0;
        return 0;
    }
    glyph->mark = m;
    auto* data = static_cast<std::uint8_t*>(arenaPtr(m->data));
    const std::uint32_t format = kMarkCachePlainRows;
    std::memcpy(data, &format, 4);
    bitmap->buffer = data + 4;
    bitmap->size = bytes;
    return 1;
}

void glyphMarkRelease(MarkCacheSlot* mark)
{
    if (!mark)
        return;
    if (markCacheHolds(mark))
        markCacheRelease(mark, nullptr);
    else
        memFree(mark);
}

void glyphRender(FontTypeHandler* h, GlyphState* g)
{
    g->record.workBuffers = workBufferTable();
    g->record.metrics = &g->metrics;
    g->record.boundingBox = g->boundingBox;
    g->mark = g->pendingMark = nullptr;
    g->extraMatrix = nullptr;
    g->road = kGlyphRoadNone;
    g->glyphFlags &= ~kGlyphHasMetrics2;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        if (!g->inst) {
            const MakeFontEntry* e = g->font;
            PSObject dict = objectType(e->derived) == kTypeDictionary ? e->derived : e->key.origFont;
            g->inst = fontInstLookup(g->font, g->ready, 0, dict, g);
        }
        if (ShowContext* show = showContextCurrent()) {
            show->displacement[0] = g->inst->displacement[0];
            show->displacement[1] = g->inst->displacement[1];
            if (g->inst->flags & kFontInstDisplacement)
                show->state |= kShowDisplacement;
            else
                show->state &= std::uint8_t(~kShowDisplacement);
        }
        if (h->glyphDataFetch)
            h->glyphDataFetch(h, g);
        workBuffersTake();
        if (g->inst->desc->flags & kFontDescMetrics)
            glyphMetricsOverride(g);
        bool outline = (gstate->flags & kGsPathAccumulate) || (g->inst->desc->flags & kFontDescStroked) ||
                       (g->inst->flags & kFontInstNoBitmap);
        if (outline || !bitmapRoad(h, g))
            outlineRoad(h, g);
    });
    if (failed) {
        // Every road gives back the work buffers, the mark and the instance
        // use on the error path as on the normal one.
        if (workBuffersBusy())
            workBuffersGive();
        markRelease(g);
    }
    instanceGiveBack(g);
    if (failed)
        frame.reraise();
}

void glyphEnd(GlyphState* g)
{
    if (g->handler)
        dataRelease(g->handler, g);
    if (workBuffersBusy())
        workBuffersGive();
    markRelease(g);
    instanceGiveBack(g);
}
