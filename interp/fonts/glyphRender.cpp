// Glyph production through a scaler.
#include "interp/fonts/glyphRender.h"

#include <cstring>

#include "interp/core/error.h"
#include "interp/device/markCache.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontTypes.h"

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
    if (g->mark)
        markCacheRelease(g->mark, nullptr);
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
        if (g->mark) {
            g->mark->width = std::uint16_t(g->bitmap.width);
            g->mark->height = std::uint16_t(g->bitmap.rows);
        }
        g->pendingMark = g->mark;
        g->mark = nullptr;
        g->road = kGlyphRoadBitmap;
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

void outlineRoad(FontTypeHandler* h, GlyphState* g)
{
    ScalerInterface* engine = h->scalerInterface;
    bool hinting = !(gstate->flags & kGsPathAccumulate) && !(g->inst->flags & kFontInstSubstitute);
    if (g->inst->flags & kFontInstSubstitute && g->inst->substituteScale) {
        float s = float(g->inst->substituteScale) / 65536.0f;
        Matrix scale{1.0f / s, 0, 0, 1.0f / s, 0, 0};
        matrixConcat(scale, gstate->ctm, &g->extra);
        g->extraMatrix = &g->extra;
    }
    gsSave();
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        newPath();
        int code = engine->renderOutline(g->inst->engineInstance, h->clientProcs, g->request, &g->record,
                                         &glyphPathProcs, hinting ? 1 : 0, g);
        if (code == kScalerAccepted)
            code = engine->waitNext(g->inst->engineInstance);
        switch (code) {
        case kScalerOk:
            dataRelease(h, g);
            workBuffersGive();
            fillPath(&gstate->path, (g->fillRule & kGlyphEvenOdd) ? 1 : 0);
            newPath();
            g->road = kGlyphRoadOutline;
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
    gsRestore();
    if (failed)
        frame.reraise();
}

} // namespace

const ScalerPathProcs glyphPathProcs = {pathBegin, pathMove, pathLine, pathCurve, pathCloseProc, pathEnd};

int glyphBitmapBufferGet(std::uint32_t bytes, GlyphBitmap* bitmap, GlyphState* glyph)
{
    markRelease(glyph);
    MarkCacheSlot* m = markCacheEntryCreate(std::int32_t(bytes));
    if (!m || !m->data) {
        bitmap->buffer = nullptr;
        bitmap->size = 0;
        return 0;
    }
    glyph->mark = m;
    bitmap->buffer = static_cast<std::uint8_t*>(arenaPtr(m->data));
    bitmap->size = bytes;
    return 1;
}

void glyphRender(FontTypeHandler* h, GlyphState* g)
{
    g->record.workBuffers = workBufferTable();
    g->record.metrics = &g->metrics;
    g->record.boundingBox = g->boundingBox;
    g->mark = g->pendingMark = nullptr;
    g->extraMatrix = nullptr;
    g->road = kGlyphRoadNone;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        if (h->glyphDataFetch)
            h->glyphDataFetch(h, g);
        workBuffersTake();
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
