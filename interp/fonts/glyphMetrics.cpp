// Glyph metrics operators and cache devices.
#include "interp/fonts/glyphMetrics.h"

#include <cmath>
#include <utility>

#include "interp/error/error.h"
#include "interp/exec/operatorSupport.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/rasterDevices.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pageDevice.h"
#include "interp/graphics/pathOps.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphRender.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/show.h"

namespace {

// The show of the glyph procedure running now; undefined outside one.
ShowContext* glyphProcedureShow()
{
    ShowContext* show = showContextCurrent();
    if (!show || !(show->state & kShowProcRunning))
        raiseUndefined();
    return show;
}

// A NaN fails the comparison and so counts as out of range, as do infinities.
bool inDeviceRange(float v) { return std::fabs(v) < kGlyphDeviceLimit; }

// Writes out only when both numbers fit, so on false the caller's values are untouched.
bool floatPairToFixed(float x, float y, Fixed out[2])
{
    if (!inDeviceRange(x) || !inDeviceRange(y))
        return false;
    out[0] = pflttofix(x);
    out[1] = pflttofix(y);
    return true;
}

// 8192 pixels in 16.16 form; both ends are excluded.
bool fixedInRange(Fixed v) { return v > -(8192 * 65536) && v < 8192 * 65536; }
bool fixedPairInRange(Fixed x, Fixed y) { return fixedInRange(x) && fixedInRange(y); }

float toFloat(Fixed f)
{
    float v;
    fixedToFloat(f, &v);
    return v;
}

// The flag says that displacement holds an offset not yet applied. Whoever applies it calls
// displacementDone, or the next step would add it again.
bool displacementPending(const ShowContext* show) { return (show->state & kShowDisplacement) != 0; }
void displacementDone(ShowContext* show) { show->state &= std::uint8_t(~kShowDisplacement); }

// The show position as floats, device space.
FloatPoint showPosition(const ShowContext* show)
{
    // In float mode curX and curY are the complete position; otherwise it is split into a fixed
    // offset and a whole-pixel origin that have to be added.
    if (show->mode & kShowFloat)
        return FloatPoint{show->curX, show->curY};
    return FloatPoint{toFloat(show->offX) + float(show->originX), toFloat(show->offY) + float(show->originY)};
}

// The character box through the CTM: the device box of its corners.
bool deviceBoxOfChar(const GlyphMetricsRecord& m, Fixed box[4])
{
    // Bit 0 of i picks x and bit 1 picks y, so i = 2 is the corner (llx, ury). All four corners
    // are needed because under a rotation any of them may be the outermost.
    const float xs[2] = {m.llx, m.urx}, ys[2] = {m.lly, m.ury};
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (int i = 0; i < 4; ++i) {
        FloatPoint p;
        ctmTransform(xs[i & 1], ys[i >> 1], &p);
        // The first corner sets all four limits, so the zeros above never count as a point of the
        // box.
        if (i == 0 || p.x < x0)
            x0 = p.x;
        if (i == 0 || p.x > x1)
            x1 = p.x;
        if (i == 0 || p.y < y0)
            y0 = p.y;
        if (i == 0 || p.y > y1)
            y1 = p.y;
    }
    // The order is left, bottom, right, top. On false the first pair may already be written, so
    // the box must not be used.
    return floatPairToFixed(x0, y0, box) && floatPairToFixed(x1, y1, box + 2);
}

// The mode-0 advance, the mode-1 advance and the origin vector into the
// show (the float advance of the current writing mode too).
void glyphMetricsStore(ShowContext* show, const Fixed w0[2], const Fixed w1[2], const Fixed v[2])
{
    show->metrics[0].advanceX = w0[0];
    show->metrics[0].advanceY = w0[1];
    show->metrics[1].advanceX = w1[0];
    show->metrics[1].advanceY = w1[1];
    // For the time being these two fields hold the origin vector and not an offset.
    // cacheDeviceSettle and glyphMetricsFinish later turn them into the mode-1 bitmap offset, and
    // cacheDeviceSetup reads them as the vector before that.
    show->metrics[1].offsetX = v[0];
    show->metrics[1].offsetY = v[1];
    if (show->mode & kShowFloat) {
        const Fixed* w = show->wmode == 1 ? w1 : w0;
        show->advX = toFloat(w[0]);
        show->advY = toFloat(w[1]);
    }
}

// Moves the CTM by a device offset; its translation then lies on whole
// pixels.
void originTranslate(float dx, float dy)
{
    // The translation is made in user space, so the device offset first goes back through the CTM
    // without its own translation.
    FloatPoint user;
    ctmInverseDeltaTransform(dx, dy, &user);
    ctmTranslate(user.x, user.y);
    Matrix m;
    ctmGet(&m);
    // Because of this rounding, a move by the negative offset brings back the old place only to
    // the nearest whole pixel.
    roundToInteger(m.tx, &m.tx);
    roundToInteger(m.ty, &m.ty);
    ctmSet(m);
}

} // namespace

// For code that runs only inside a show: a missing one is an internal failure here, whereas
// glyphProcedureShow raises a language error for the same case.
ShowContext* glyphShowRequire()
{
    ShowContext* show = showContextCurrent();
    if (!show)
        CantHappenForExport(kFatalShowMissing);
    return show;
}

// For widths and origin vectors, which the matrix's translation must not touch. False means the
// result does not fit the fixed range.
bool vectorToDevice(float x, float y, const Matrix& matrix, Fixed out[2])
{
    FloatPoint p;
    matrixDeltaTransform(x, y, matrix, &p);
    return floatPairToFixed(p.x, p.y, out);
}

// For positions such as box corners: the translation counts here.
bool pointToDevice(float x, float y, const Matrix& matrix, Fixed out[2])
{
    FloatPoint p;
    matrixTransformPoint(x, y, matrix, &p);
    return floatPairToFixed(p.x, p.y, out);
}

// Gives both writing modes the same advance; a caller with a vertical advance passes that one when
// the writing mode is 1.
void glyphAdvanceSet(float wx, float wy, const Matrix& matrix)
{
    ShowContext* show = glyphShowRequire();
    FloatPoint v;
    matrixDeltaTransform(wx, wy, matrix, &v);
    Fixed f[2];
    if (floatPairToFixed(v.x, v.y, f)) {
        show->metrics[0].advanceX = show->metrics[1].advanceX = f[0];
        show->metrics[0].advanceY = show->metrics[1].advanceY = f[1];
        // Taken back from the fixed values, so the float and the fixed advance agree exactly.
        show->advX = toFloat(f[0]);
        show->advY = toFloat(f[1]);
        return;
    }
    // An advance too large for fixed numbers forces the whole show into float mode. The switch
    // comes first and the exact advance is stored after it.
    if (!(show->mode & kShowFloat))
        showFloatMode(show, show->metrics[0]);
    show->advX = v.x;
    show->advY = v.y;
}

// Puts the glyph's origin at the show position for painting straight onto the page. Returns 0 when
// the show only measures and nothing is to be painted, else 1 with the move made in offset.
int glyphOriginPlace(float offset[2], FloatPoint vo)
{
    ShowContext* show = glyphShowRequire();
    if (show->mode & kShowMeasure) {
        offset[0] = offset[1] = 0;
        return 0;
    }
    FloatPoint p = showPosition(show);
    // Vertical writing places the glyph by its mode-1 origin, so the vector between the two
    // origins is taken off.
    if (show->wmode == 1) {
        p.x -= vo.x;
        p.y -= vo.y;
    }
    // Halves round up: 10.5 gives 11 and -2.5 gives -2.
    offset[0] = float(std::floor(double(p.x) + 0.5));
    offset[1] = float(std::floor(double(p.y) + 0.5));
    // Added after the rounding, so the offset handed back may have a fraction; the CTM's
    // translation is rounded again by originTranslate.
    if (displacementPending(show)) {
        offset[0] += show->displacement[0];
        offset[1] += show->displacement[1];
        displacementDone(show);
    }
    originTranslate(offset[0], offset[1]);
    return 1;
}

// Returns 1 when a cache device is installed and the glyph is to be painted into it, 0 when a
// blank glyph already has its mark and needs no painting, and -1 when the glyph cannot be cached.
int cacheDeviceRequest(Fixed llx, Fixed lly, Fixed urx, Fixed ury, bool margin)
{
    ShowContext* show = glyphShowRequire();
    std::int32_t width = 0, height = 0;
    // An empty box stays at width and height 0, without the margin, and takes the blank glyph path
    // further down.
    if (llx != urx || lly != ury) {
        // Rounds up to whole pixels: a box 10.25 wide gives 11, or 16 with the margin. The 64-bit
        // difference cannot overflow.
        width = std::int32_t((std::int64_t(urx) - llx + 0xFFFF) >> 16);
        height = std::int32_t((std::int64_t(ury) - lly + 0xFFFF) >> 16);
        if (margin) {
            width += 5;
            height += 5;
        }
    }
    Fixed displacement[2] = {0, 0};
    bool added = false;
    // The displacement must be in the offset before the device is made, because the request points
    // at that offset.
    if (displacementPending(show)) {
        // Leaves before anything was added, with the displacement still pending for the uncached
        // path.
        if (!floatPairToFixed(show->displacement[0], show->displacement[1], displacement))
            return -1;
        show->metrics[0].offsetX += displacement[0];
        show->metrics[0].offsetY += displacement[1];
        added = true;
    }
    Device* device = gsDevice();
    CacheDeviceDescription request{};
    request.width = std::int16_t(width);
    request.height = std::int16_t(height);
    request.largest = std::uint32_t(fontContext()->maxFontItem);
    request.leastRunStream = std::uint32_t(fontContext()->minFontCompress);
    request.matrix = &gstate->ctm;
    request.result = &show->pendingMark;
    request.offset = &show->metrics[0].offsetX;
    Device* cache = device && device->procs->makeGlyphCacheDevice ? device->procs->makeGlyphCacheDevice(device, &request)
                                                                  : nullptr;
    // Stored even when null, so that a device left from before is not taken for this glyph's.
    show->cacheDevice = cache;
    // A glyph without extent is complete once it has a mark: there is nothing to paint, so no
    // device is installed.
    if (width == 0 && show->pendingMark) {
        displacementDone(show);
        show->pendingCacheable = true;
        return 0;
    }
    if (!cache) {
        // Takes the displacement back out but leaves it pending, so glyphOriginPlace can still
        // apply it when the glyph is painted onto the page.
        if (added) {
            show->metrics[0].offsetX -= displacement[0];
            show->metrics[0].offsetY -= displacement[1];
        }
        return -1;
    }
    displacementDone(show);
    show->pendingCacheable = true;
    gsInstallCacheDevice(cache);
    return 1;
}

// Tries to send the glyph's painting into a cache bitmap and falls back to the page when the
// numbers do not fit, a path is being accumulated or no cache device can be had. Returns 1 when
// the glyph is to be painted and 0 when it is not; offset gets the move made to the CTM.
int cacheDeviceSetup(const GlyphMetricsRecord& m, float offset[2])
{
    ShowContext* show = glyphShowRequire();
    gstate->flags |= kGsCacheDevice;
    // A reference to the live CTM, so all conversions come before originTranslate changes it.
    const Matrix& ctm = gstate->ctm;
    Fixed w0[2], w1[2], v[2], box[4];
    bool fits = vectorToDevice(m.w0x, m.w0y, ctm, w0);
    fits = vectorToDevice(m.w1x, m.w1y, ctm, w1) && fits;
    fits = vectorToDevice(m.vx, m.vy, ctm, v) && fits;
    fits = deviceBoxOfChar(m, box) && fits;
    if (!fits) {
        // Painted onto the page, not cached.
        if (show->wmode == 1)
            glyphAdvanceSet(m.w1x, m.w1y, ctm);
        else
            glyphAdvanceSet(m.w0x, m.w0y, ctm);
        FloatPoint vo;
        ctmDeltaTransform(m.vx, m.vy, &vo);
        return glyphOriginPlace(offset, vo);
    }
    glyphMetricsStore(show, w0, w1, v);
    if (!(gstate->flags & kGsPathAccumulate)) {
        // Whole pixels that put the box's lower-left corner two pixels
        // inside the bitmap.
        Fixed gx = ((0x8000 - box[0]) & ~0xFFFF) + 0x20000;
        // A lower edge at 10.3 gives -10 after rounding and -8 with the two pixels added, so it
        // lands at 2.3. Moving by whole pixels keeps the fraction, and with it the glyph's shape
        // on the grid.
        Fixed gy = ((0x8000 - box[1]) & ~0xFFFF) + 0x20000;
        float fx = toFloat(gx), fy = toFloat(gy);
        originTranslate(fx, fy);
        // After the move the bitmap's corner lies at 0, which was -gx before it: 8 in the example
        // above.
        show->metrics[0].offsetX = -gx;
        show->metrics[0].offsetY = -gy;
        int answer = cacheDeviceRequest(box[0], box[1], box[2], box[3], true);
        // The glyph's path starts at its origin, which has just moved, so the current point is set
        // again from the CTM.
        if (answer == 1) {
            offset[0] = fx;
            offset[1] = fy;
            FloatPoint origin;
            ctmTransform(0, 0, &origin);
            pathMoveToDevice(origin.x, origin.y, &gstate->path);
            return 1;
        }
        if (answer == 0) {
            offset[0] = offset[1] = 0;
            return 0;
        }
        // No cache device: the move into the bitmap is undone before the glyph is placed on the
        // page.
        originTranslate(-fx, -fy);
    }
    // These fields still hold the origin vector that glyphMetricsStore put there.
    FloatPoint vo{toFloat(show->metrics[1].offsetX), toFloat(show->metrics[1].offsetY)};
    return glyphOriginPlace(offset, vo);
}

// Destroys a cache device that has no mark yet. Once a mark is pending the device is left alone
// here.
void cacheDeviceAbandon(ShowContext* show)
{
    if (show->cacheDevice && !show->pendingMark && show->cacheDevice->procs->destroy)
        show->cacheDevice->procs->destroy(show->cacheDevice, 1);
}

// Turns the stored origin vector into the bitmap offset for vertical writing: an offset of 4 and a
// vector of 10 give -6. Clearing cacheDevice at the end keeps a second call from subtracting
// again.
void cacheDeviceSettle(ShowContext* show)
{
    if (show->cacheDevice && show->pendingMark) {
        show->metrics[1].offsetX = show->metrics[0].offsetX - show->metrics[1].offsetX;
        show->metrics[1].offsetY = show->metrics[0].offsetY - show->metrics[1].offsetY;
    }
    show->cacheDevice = nullptr;
}

// Ends a glyph's frame. Abandoning and settling both need show->cacheDevice, and settling clears
// it, so it has to come last; a null show just restores the graphics state.
void glyphFrameEnd(ShowContext* show, std::int32_t depth, bool failed)
{
    if (failed && show)
        cacheDeviceAbandon(show);
    gsPopTo(depth);
    if (show)
        cacheDeviceSettle(show);
}

namespace {

void cacheDeviceCommon(float w1x, float w1y, float vx, float vy, bool withVertical)
{
    // Called for its check alone: the operators are undefined outside a glyph procedure.
    glyphProcedureShow();
    // Zeroed, so the origin vector is (0, 0) when the operator gives no vertical metrics.
    GlyphMetricsRecord m{};
    // Operands come off in reverse: the box's upper corner, its lower corner, then the width.
    opStackPopTwoNumbers(&m.urx, &m.ury);
    opStackPopTwoNumbers(&m.llx, &m.lly);
    opStackPopTwoNumbers(&m.w0x, &m.w0y);
    if (withVertical) {
        m.w1x = w1x;
        m.w1y = w1y;
        m.vx = vx;
        m.vy = vy;
    } else {
        // Without vertical metrics both writing modes advance alike.
        m.w1x = m.w0x;
        m.w1y = m.w0y;
    }
    float offset[2];
    // Nothing of this glyph is wanted, yet its procedure still runs to the end; the null device
    // swallows what it paints.
    if (cacheDeviceSetup(m, offset) == 0)
        nullDeviceInstall();
}

} // namespace

void setcachedeviceOp() { cacheDeviceCommon(0, 0, 0, 0, false); }

void setcachedevice2Op()
{
    // The four vertical numbers lie on top of the operands shared with setcachedevice, so they are
    // popped first.
    float vx, vy, w1x, w1y;
    opStackPopTwoNumbers(&vx, &vy);
    opStackPopTwoNumbers(&w1x, &w1y);
    cacheDeviceCommon(w1x, w1y, vx, vy, true);
}

void setcharwidthOp()
{
    ShowContext* show = glyphProcedureShow();
    float wx, wy;
    opStackPopTwoNumbers(&wx, &wy);
    // The advance is needed for measuring too, so it is set before the measuring case leaves.
    glyphAdvanceSet(wx, wy, gstate->ctm);
    if (show->mode & kShowMeasure) {
        nullDeviceInstall();
        return;
    }
    // The glyph is painted at the exact show position: unlike glyphOriginPlace, this neither
    // rounds nor takes off a vertical origin.
    FloatPoint p = showPosition(show);
    if (displacementPending(show)) {
        p.x += show->displacement[0];
        p.y += show->displacement[1];
        displacementDone(show);
    }
    FloatPoint user;
    ctmInverseDeltaTransform(p.x, p.y, &user);
    ctmTranslate(user.x, user.y);
}

namespace {

// A whole-pixel 16.16 value: (value + 0x7FFF) with the fraction cleared.
Fixed wholePixel(Fixed v) { return Fixed((std::int64_t(v) + 0x7FFF) & ~std::int64_t(0xFFFF)); }

// Division drops the fraction toward zero, so -3 gives -1 where a shift would give -2.
Fixed fixedHalfTowardZero(Fixed v) { return v / 2; }

} // namespace

// Works out both advances and the origin vector in device space and stores them in the show. The
// device width is taken as it stands; only the vertical values have to be transformed.
void glyphMetricsLarge(GlyphState* g)
{
    ShowContext* show = glyphShowRequire();
    const FontDesc* desc = g->inst->desc;
    Fixed w0[2] = {g->metrics.deviceWidthX, g->metrics.deviceWidthY};
    // The values for a font without vertical metrics. They also stay in force where a
    // vectorToDevice call below finds its result out of range, since that writes nothing.
    Fixed w1[2] = {w0[0], w0[1]}, v[2] = {0, 0};
    bool defaults = (desc->flags & kFontDescDefaultVertical) != 0;
    bool metrics2 = (g->glyphFlags & kGlyphHasMetrics2) != 0;
    if (defaults || metrics2) {
        if (desc->transformFlag) {
            Matrix m;
            // The vertical values are in character space, so they pass through the font's own
            // transform and the glyph matrix together.
            matrixConcat(desc->transform, g->inst->glyphMatrix, &m);
            if (defaults) {
                float x;
                if (metrics2) {
                    x = toFloat(g->vertical[0]);
                } else {
                    FloatPoint c;
                    // The width is known only in device space here and goes back to character
                    // space to be halved.
                    matrixInverseDeltaTransform(toFloat(w0[0]), toFloat(w0[1]), m, &c);
                    x = c.x;
                }
                // The default vertical origin is half the width across and 880 up, and the advance
                // is 1000 down: a width of 600 gives (300, 880) and (0, -1000).
                vectorToDevice(x / 2, 880.0f, m, v);
                vectorToDevice(0, -1000.0f, m, w1);
            } else {
                vectorToDevice(toFloat(g->vertical[0]), toFloat(g->vertical[1]), m, w1);
                // The first two numbers of vertical are the mode-1 advance, the last two the
                // origin vector.
                vectorToDevice(toFloat(g->vertical[2]), toFloat(g->vertical[3]), m, v);
            }
        } else {
            ScalerInterface* engine = g->handler->scalerInterface;
            ScalerPoint a{}, o{};
            if (defaults) {
                Fixed x = metrics2 ? g->vertical[0] : g->metrics.widthX;
                // Without a font transform the scaler instance maps the same vectors to device
                // space.
                engine->transformPoint(g->inst->engineInstance, fixedHalfTowardZero(x), 880 << 16, &o);
                engine->transformPoint(g->inst->engineInstance, 0, -1000 * 65536, &a);
            } else {
                engine->transformPoint(g->inst->engineInstance, g->vertical[0], g->vertical[1], &a);
                engine->transformPoint(g->inst->engineInstance, g->vertical[2], g->vertical[3], &o);
            }
            w1[0] = a.x;
            w1[1] = a.y;
            v[0] = o.x;
            v[1] = o.y;
        }
    }
    glyphMetricsStore(show, w0, w1, v);
}

void glyphMetricsFinish(GlyphState* g, bool large);

// Takes the glyph's device metrics back to character space, lets glyphVerticalMetrics run the
// font's procedure on them, and converts the outcome to device space again. It settles
// pendingCacheable and the offsets itself, so its caller has nothing left to do.
void glyphMetricsWithCDevProc(GlyphState* g)
{
    ShowContext* show = glyphShowRequire();
    const FontDesc* desc = g->inst->desc;
    Matrix m = g->inst->glyphMatrix;
    // The same matrix serves both directions, so metrics the procedure leaves unchanged come back
    // to where they were, apart from rounding.
    if (desc->transformFlag)
        matrixConcat(desc->transform, g->inst->glyphMatrix, &m);
    GlyphMetricsRecord r{};
    FloatPoint p;
    if (desc->transformFlag) {
        matrixInverseDeltaTransform(toFloat(g->metrics.deviceWidthX), toFloat(g->metrics.deviceWidthY), m, &p);
        r.w0x = p.x;
        r.w0y = p.y;
    } else {
        r.w0x = toFloat(g->metrics.widthX);
        r.w0y = toFloat(g->metrics.widthY);
    }
    Matrix inverse;
    // The bounding box holds device positions, so its corners go back as points, translation
    // included, while the width above went back as a vector.
    matrixInvert(m, &inverse);
    matrixTransformPoint(toFloat(g->boundingBox[0]), toFloat(g->boundingBox[1]), inverse, &p);
    r.llx = p.x;
    r.lly = p.y;
    matrixTransformPoint(toFloat(g->boundingBox[2]), toFloat(g->boundingBox[3]), inverse, &p);
    r.urx = p.x;
    r.ury = p.y;
    if (g->glyphFlags & kGlyphHasMetrics2) {
        r.w1x = toFloat(g->vertical[0]);
        r.w1y = toFloat(g->vertical[1]);
        r.vx = toFloat(g->vertical[2]);
        r.vy = toFloat(g->vertical[3]);
    } else {
        r.w1x = r.w0x;
        r.w1y = r.w0y;
    }
    // May replace any number in r, so everything from here on is computed from r and not from the
    // glyph state.
    glyphVerticalMetrics(g, &r, m);
    Fixed w0[2], w1[2], v[2], ll[2], ur[2];
    bool fits = vectorToDevice(r.w0x, r.w0y, m, w0);
    fits = vectorToDevice(r.w1x, r.w1y, m, w1) && fits;
    fits = vectorToDevice(r.vx, r.vy, m, v) && fits;
    fits = pointToDevice(r.llx, r.lly, m, ll) && fits;
    fits = pointToDevice(r.urx, r.ury, m, ur) && fits;
    if (fits) {
        glyphMetricsStore(show, w0, w1, v);
        // Rounds to the nearest pixel with exact halves going down: 10.5 gives 10.
        show->metrics[0].offsetX = wholePixel(ll[0]);
        show->metrics[0].offsetY = wholePixel(ll[1]);
        Fixed d[2];
        if (displacementPending(show) && floatPairToFixed(show->displacement[0], show->displacement[1], d)) {
            show->metrics[0].offsetX += d[0];
            show->metrics[0].offsetY += d[1];
            displacementDone(show);
        }
        // Replaces the origin vector left by glyphMetricsStore with the final mode-1 offset. It
        // comes after the displacement, so both writing modes include it.
        show->metrics[1].offsetX = show->metrics[0].offsetX - v[0];
        show->metrics[1].offsetY = show->metrics[0].offsetY - v[1];
        show->pendingCacheable = true;
        return;
    }
    if (show->wmode == 1)
        glyphAdvanceSet(r.w1x, r.w1y, m);
    else
        glyphAdvanceSet(r.w0x, r.w0y, m);
    // The glyph will be painted and not cached. Its corner may not fit fixed numbers, so it goes
    // into the float displacement and the offsets are cleared.
    show->metrics[0].offsetX = show->metrics[0].offsetY = 0;
    show->metrics[1].offsetX = show->metrics[1].offsetY = 0;
    // The sums below add to what is there, and an old value that was already applied must not
    // count again.
    if (!displacementPending(show))
        show->displacement[0] = show->displacement[1] = 0;
    matrixDeltaTransform(r.llx, r.lly, m, &p);
    show->displacement[0] += p.x;
    show->displacement[1] += p.y;
    // Vertical writing places the glyph by its mode-1 origin, as in glyphOriginPlace.
    if (show->wmode == 1) {
        matrixDeltaTransform(r.vx, r.vy, m, &p);
        show->displacement[0] -= p.x;
        show->displacement[1] -= p.y;
    }
    // Hands the displacement on to the code that places the glyph.
    show->state |= kShowDisplacement;
    show->pendingCacheable = false;
}

// Completes the show's metrics for a scaled glyph and decides whether it may be cached. With large
// set nothing is computed here for the advances and the origin vector: the show must already hold
// them.
void glyphMetricsFinish(GlyphState* g, bool large)
{
    ShowContext* show = glyphShowRequire();
    const Fixed* box = g->boundingBox;
    show->metrics[0].offsetX = wholePixel(box[0]);
    show->metrics[0].offsetY = wholePixel(box[1]);
    const std::uint32_t flags = g->inst->desc->flags;
    // Fonts with vertical metrics of their own, not the default ones, go through the font's
    // procedure, which also does all the steps below.
    if (!large && (flags & kFontDescVertical) && !(flags & kFontDescDefaultVertical)) {
        glyphMetricsWithCDevProc(g);
        return;
    }
    if (!large)
        glyphMetricsLarge(g);
    // References into the show, so they see what glyphMetricsLarge has just stored.
    const GlyphMetrics& m0 = show->metrics[0];
    const GlyphMetrics& m1 = show->metrics[1];
    bool cacheable = fixedPairInRange(box[0], box[1]) || fixedPairInRange(box[2], box[3]) ||
                     fixedPairInRange(m0.advanceX, m0.advanceY) || fixedPairInRange(m1.advanceX, m1.advanceY) ||
                     fixedPairInRange(m1.offsetX, m1.offsetY);
    if (cacheable && displacementPending(show)) {
        Fixed d[2];
        if (floatPairToFixed(show->displacement[0], show->displacement[1], d)) {
            show->metrics[0].offsetX += d[0];
            show->metrics[0].offsetY += d[1];
            displacementDone(show);
        } else {
            // The displacement stays pending, to be applied when the glyph is painted.
            cacheable = false;
        }
    }
    // Until here the mode-1 fields held the origin vector. They become an offset only for a glyph
    // that can be cached; otherwise they keep the vector.
    if (cacheable) {
        show->metrics[1].offsetX = show->metrics[0].offsetX - show->metrics[1].offsetX;
        show->metrics[1].offsetY = show->metrics[0].offsetY - show->metrics[1].offsetY;
    }
    show->pendingCacheable = cacheable;
}

namespace {

// The glyph's key as an object: the CID as an integer for CID-keyed
// fonts, else the glyph name.
void glyphStateKey(const GlyphState* g, PSObject* out)
{
    // A glyph state without a ready font counts as keyed by name.
    if (g->ready && g->ready->keyKind == kReadyFontByCID)
        *out = makeInteger(g->key);
    else
        glyphNameObject(g->key, out);
}

// The n numbers of an array (invalidfont for another length).
void readNumbers(const PSObject& array, std::uint32_t n, Fixed* out)
{
    // Reads exactly n elements, so the callers test the array's length beforehand.
    for (std::uint32_t i = 0; i < n; ++i) {
        PSObject e;
        arrayGet(array, i, &e);
        out[i] = numberToFixed(e);
    }
}

bool isArray(const PSObject& o) { return objectType(o) == kTypeArray || objectType(o) == kTypePackedArray; }

// With translate the pair is a position, without it a distance; both are changed in place.
void fixedThrough(const Matrix& m, bool translate, Fixed* x, Fixed* y)
{
    FloatPoint p;
    if (translate)
        matrixTransformPoint(toFloat(*x), toFloat(*y), m, &p);
    else
        matrixDeltaTransform(toFloat(*x), toFloat(*y), m, &p);
    *x = pflttofix(p.x);
    *y = pflttofix(p.y);
}

} // namespace

// Replaces the scaler's metrics with those the font dictionary gives for this glyph.
// glyphMetricsLarge and glyphMetricsWithCDevProc read the fields written here, so it has to run
// before them.
void glyphMetricsOverride(GlyphState* g)
{
    const FontDesc* desc = g->inst->desc;
    const PSObject& font = desc->font;
    // Without a font dictionary there is nothing to look up, and the scaler's metrics stand.
    if (objectType(font) != kTypeDictionary)
        return;
    PSObject key, table, v;
    glyphStateKey(g, &key);
    if (dictGetNoCheck(font, fontName(kFnMetrics), &table) && objectType(table) == kTypeDictionary &&
        dictGetNoCheck(table, key, &v)) {
        ScalerMetrics& m = g->metrics;
        Fixed n[4] = {0, 0, 0, 0};
        // A single number is the width alone and leaves the side bearing as the scaler gave it.
        // supplyMode records how many numbers the font supplied: 1, 2 or 4.
        if (objectType(v) == kTypeInteger || objectType(v) == kTypeReal) {
            m.widthX = numberToFixed(v);
            m.widthY = 0;
            m.supplyMode = 1;
        } else if (isArray(v) && objectLength(v) == 2) {
            readNumbers(v, 2, n);
            // Two numbers are the horizontal side bearing and width; the y parts are zero.
            m.sideBearingX = n[0];
            m.sideBearingY = 0;
            m.widthX = n[1];
            m.widthY = 0;
            m.supplyMode = 2;
        } else if (isArray(v) && objectLength(v) == 4) {
            readNumbers(v, 4, n);
            m.sideBearingX = n[0];
            m.sideBearingY = n[1];
            m.widthX = n[2];
            m.widthY = n[3];
            m.supplyMode = 4;
        } else {
            raiseInvalidFont();
        }
        // Widths are distances and go through the font transform without its translation, while
        // the side bearing is a position and takes it. In mode 1 the font gave no side bearing, so
        // it is not transformed.
        if (desc->transformFlag) {
            fixedThrough(desc->transform, false, &m.widthX, &m.widthY);
            if (m.supplyMode != 1)
                fixedThrough(desc->transform, true, &m.sideBearingX, &m.sideBearingY);
        }
    }
    if (dictGetNoCheck(font, fontName(kFnMetrics2), &table) && objectType(table) == kTypeDictionary &&
        dictGetNoCheck(table, key, &v)) {
        if (!isArray(v) || objectLength(v) != 4)
            raiseInvalidFont();
        // Stored untransformed in character space; the users of vertical apply the matrices. The
        // flag is set last, once all four numbers have been read.
        readNumbers(v, 4, g->vertical);
        g->glyphFlags |= kGlyphHasMetrics2;
    }
}

// Fills in or replaces the vertical part of a character space record: fixed defaults for fonts
// with default vertical metrics, else whatever the font's CDevProc returns, which may change the
// width and the box as well.
void glyphVerticalMetrics(GlyphState* g, GlyphMetricsRecord* m, const Matrix& matrix)
{
    const FontDesc* desc = g->inst->desc;
    if (desc->flags & kFontDescDefaultVertical) {
        m->w1x = 0;
        m->w1y = -1000.0f;
        // A width of 600 puts the vertical origin at (300, 880).
        m->vx = m->w0x * 0.5f;
        m->vy = 880.0f;
        return;
    }
    PSObject proc, key;
    dictGet(desc->font, fontName(kFnCDevProc), &proc);
    // The box goes in ordered; what comes back is swapped as it was.
    bool swapX = m->llx > m->urx, swapY = m->lly > m->ury;
    if (swapX)
        std::swap(m->llx, m->urx);
    if (swapY)
        std::swap(m->lly, m->ury);
    // Reads the record as ten floats in a row, in the order w0, w1, ll, ur, v. kOrder depends on
    // that order, so a change to the record's members must be matched here.
    float* values = &m->w0x;
    static const int kOrder[10] = {0, 1, 4, 5, 6, 7, 2, 3, 8, 9}; // w0 ll ur w1 v
    for (int i = 0; i < 10; i += 2)
        opStackPushPoint(values[kOrder[i]], values[kOrder[i + 1]]);
    // The glyph's key goes on top of the ten numbers.
    glyphStateKey(g, &key);
    opStackPush(key);
    // The procedure runs under the glyph's matrix, and the gsave keeps that CTM and anything else
    // it sets away from the caller.
    withGsave([&] {
        ctmSet(matrix);
        if (fontProcedureRun(proc) != 0)
            raisePendingError();
    });
    // The results come off in reverse order, the origin vector first, back into the places they
    // were pushed from.
    for (int i = 8; i >= 0; i -= 2)
        opStackPopTwoNumbers(&values[kOrder[i]], &values[kOrder[i + 1]]);
    // The caller transforms the corners again and expects them the way round it gave them, as a
    // flipping matrix may have put the device box's left side on the right.
    if (swapX)
        std::swap(m->llx, m->urx);
    if (swapY)
        std::swap(m->lly, m->ury);
}
