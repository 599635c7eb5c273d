/*
 * Works out the raster size, the matrix translation and the margins for a page device, changing
 * them in place through the caller's pointers. Both public functions round the raster and add the
 * PageOffset first, then check the matrix, and last let rasterFit resize and shift the raster if
 * the PageSize record asks for it. pagePlacement turns and mirrors the matrix before that last
 * step, because rasterFit reads the matrix signs to tell which way the page runs.
 */
#include "interp/graphics/pageDeviceGeometry.h"

#include <algorithm>
#include <cmath>

#include "interp/error/error.h"

namespace {

// For v of 0 or more this is the next multiple of step: 1001 with step 8 gives 8 * (1008 / 8) =
// 1008, while 1000 stays 1000.
std::int32_t roundUp(std::int32_t v, std::int32_t step) { return step * ((v + step - 1) / step); }

struct Rect {
    std::int32_t x0, y0, x1, y1;
};

// The raster rounded to its steps (and at least its minimum) and the page
// offset added to the margins.  Answers the rounded minimum size.
void rasterRound(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight, std::int32_t widthStep,
                 std::int32_t heightStep, std::int32_t xStep, const Matrix* m, std::int32_t* width,
                 std::int32_t* height, std::int32_t* marginX, std::int32_t* marginY, std::int32_t* w0,
                 std::int32_t* h0)
{
    *w0 = roundUp(minWidth, widthStep);
    *h0 = roundUp(minHeight, heightStep);
    *width = std::max(roundUp(*width, widthStep), *w0);
    *height = std::max(roundUp(*height, heightStep), *h0);
    // Scale along each device axis. A matrix that exchanges the axes has a zero a, so its device x
    // scale comes from c.
    float sx = std::fabs(m->a != 0 ? m->a : m->c);
    float sy = std::fabs(m->b != 0 ? m->b : m->d);
    if (const auto* offset = featureRecord<NumberPair>(featureValueGet(values, kFeaturePageOffset))) {
        *marginX += std::int32_t(sx * offset->c);
        *marginY += std::int32_t(sy * offset->d);
        *marginX = roundUp(*marginX, xStep);
    }
}

// Whether the matrix exchanges the axes; an internal error unless it either
// scales or exchanges them.
bool axesSwapped(const Matrix* m)
{
    bool scales = m->b == 0 && m->c == 0 && m->a != 0 && m->d != 0;
    bool swaps = m->a == 0 && m->d == 0 && m->b != 0 && m->c != 0;
    if (!scales && !swaps)
        CantHappenForExport(0x25001A30u);
    return swaps;
}

// The raster fitted to the scaled or offset page the fit record asks for
// (nothing when it asks for neither): width, height and the matrix
// translation in place; answers how far the raster's origin moved on the
// page (dx, dy).
bool rasterFit(const PageFit* fit, bool swaps, std::int32_t w0, std::int32_t h0, std::int32_t widthStep,
               std::int32_t heightStep, std::int32_t xStep, Matrix* m, std::int32_t* width, std::int32_t* height,
               std::int32_t marginX, std::int32_t marginY, std::int32_t* dx, std::int32_t* dy)
{
    // When no fit is asked for, dx and dy are left unwritten, so a caller may read them only after
    // a true answer.
    if (!fit || (std::fabs(fit->offsetX) <= 0.0001f && std::fabs(fit->offsetY) <= 0.0001f &&
                 std::fabs(fit->scale - 1) <= 0.0001f))
        return false;
    float sx = std::fabs(m->a != 0 ? m->a : m->c);
    float sy = std::fabs(m->b != 0 ? m->b : m->d);
    float fw = swaps ? fit->height : fit->width, fh = swaps ? fit->width : fit->height;
    float fox = swaps ? fit->offsetY : fit->offsetX, foy = swaps ? fit->offsetX : fit->offsetY;
    std::int32_t W = std::int32_t(fw * sx), H = std::int32_t(fh * sy);
    std::int32_t ox = std::int32_t(fox * sx), oy = std::int32_t(foy * sy);
    Rect P{ox, oy, W - ox, H - oy};
    int q;
    // Under 0 and 3 device x grows along the page; under 0 and 1 device y falls. An exchanged
    // matrix is judged by c for x and by b for y.
    if ((m->a > 0 && m->d < 0) || (m->b < 0 && m->c > 0))
        q = 0;
    else if ((m->a < 0 && m->d < 0) || (m->b < 0 && m->c < 0))
        q = 1;
    else if ((m->a < 0 && m->d > 0) || (m->b > 0 && m->c < 0))
        q = 2;
    else
        q = 3;
    std::int32_t tx = std::int32_t(m->tx), ty = std::int32_t(m->ty);
    Rect Q{};
    // Where the raster lies on the page now. With W 2000, a width of 1900 and tx -50, both forms
    // give 50: -tx directly, or 2000 - 50 - 1900.
    Q.x0 = q == 0 || q == 3 ? -tx : W + tx - *width;
    Q.y0 = q == 0 || q == 1 ? ty + H - *height : -ty;
    Q.x1 = Q.x0 + *width;
    Q.y1 = Q.y0 + *height;
    std::int32_t cx = (W - *width) / 2, cy = (H - *height) / 2;
    Rect C{cx, cy, cx + *width, cy + *height};
    // The centred box keeps its far edges here, so moving a near edge changes its size. With Q.x0
    // 50, marginX 10 and cx 30, the left edge moves to 40 and the box narrows by 10.
    if (cx < Q.x0 - marginX)
        C.x0 = Q.x0 - marginX;
    if (Q.y0 + marginY < C.y0)
        C.y0 = Q.y0 + marginY;
    C.x0 = std::max(C.x0, P.x0);
    C.y0 = std::max(C.y0, P.y0);
    C.x1 = std::min(C.x1, P.x1);
    C.y1 = std::min(C.y1, P.y1);
    if (C.x1 < 0)
        C.x1 = C.x0;
    if (C.y1 < 0)
        C.y1 = C.y0;
    Rect S{};
    // The shift from the old origin stays a whole number of xStep: Q.x0 50, C.x0 71 and step 8
    // give 50 + 8 * 2 = 66. Sizes round down, yet not below w0 and h0, which are already multiples
    // of their steps.
    S.x0 = Q.x0 + xStep * ((C.x0 - Q.x0) / xStep);
    S.x1 = S.x0 + widthStep * (std::max(C.x1 - C.x0, w0) / widthStep);
    S.y0 = C.y0;
    S.y1 = S.y0 + heightStep * (std::max(C.y1 - C.y0, h0) / heightStep);
    *width = S.x1 - S.x0;
    *height = S.y1 - S.y0;
    *dx = S.x0 - Q.x0;
    *dy = S.y0 - Q.y0;
    m->tx = float(q == 0 || q == 3 ? P.x0 - S.x0 : S.x1 - P.x1);
    m->ty = float(q == 0 || q == 1 ? S.y1 - P.y1 : P.y0 - S.y0);
    return true;
}

const PageFit* pageFitOf(const FeatureValues* values)
{
    return featureRecord<PageFit>(featureValueGet(values, kFeaturePageSize));
}

} // namespace

void deviceGeometrySetup(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight,
                         std::int32_t widthStep, std::int32_t heightStep, std::int32_t xStep, Matrix* m,
                         std::int32_t* width, std::int32_t* height, std::int32_t* marginY, std::int32_t* marginX)
{
    std::int32_t w0, h0, dx, dy;
    rasterRound(values, minWidth, minHeight, widthStep, heightStep, xStep, m, width, height, marginX, marginY, &w0,
                &h0);
    bool swaps = axesSwapped(m);
    rasterFit(pageFitOf(values), swaps, w0, h0, widthStep, heightStep, xStep, m, width, height, *marginX, *marginY,
              &dx, &dy);
}

void pagePlacement(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight, std::int32_t ux,
                   std::int32_t uy, std::int32_t uo, Matrix* m, std::int32_t* width, std::int32_t* height,
                   std::int32_t* offsetX, std::int32_t* offsetY)
{
    std::int32_t orientation = featureValueGet(values, kFeatureOrientation);
    if (orientation < 0)
        orientation = 0;
    bool across = orientation == 1 || orientation == 3;
    // Until the swap back below, width holds the caller's height, so rounding and the landscape
    // turn see the raster sideways.
    if (across)
        std::swap(*width, *height);
    std::int32_t w0, h0;
    rasterRound(values, minWidth, minHeight, ux, uy, uo, m, width, height, offsetX, offsetY, &w0, &h0);
    bool swaps = axesSwapped(m);
    const PageFit* fit = pageFitOf(values);
    float pageHeight = fit ? fit->height : 0;
    // A quarter turn: user x runs along the old device y.
    auto turn = [&] {
        // The translation is computed before the matrix is replaced because it needs the old
        // scale. With width 3300, tx 0, page height 800 and a 4, the new tx is 3300 - 0 - 3200 =
        // 100.
        if (swaps)
            m->ty = float(*height) - m->ty - pageHeight * std::fabs(m->b);
        else
            m->tx = float(*width) - m->tx - pageHeight * std::fabs(m->a);
        *m = Matrix{m->c, m->d, -m->a, -m->b, m->tx, m->ty};
        // Each turn moves the zeros to the other diagonal, and rasterFit relies on this flag to
        // pair page sides with device axes.
        swaps = !swaps;
    };
    if (fit && fit->height < fit->width)
        turn();
    if (across) {
        std::swap(*width, *height);
        std::swap(m->tx, m->ty);
        turn();
    }
    if (orientation == 2 || orientation == 3) {
        m->a = -m->a;
        m->b = -m->b;
        m->c = -m->c;
        m->d = -m->d;
    }
    std::int32_t mirror = featureValueGet(values, kFeatureMirrorPrint);
    if (mirror > 0) {
        if (across) {
            m->b = -m->b;
            m->d = -m->d;
        } else {
            m->a = -m->a;
            m->c = -m->c;
        }
    }
    std::int32_t dx, dy;
    if (rasterFit(fit, swaps, w0, h0, ux, uy, uo, m, width, height, *offsetX, *offsetY, &dx, &dy)) {
        *offsetX += dx;
        *offsetY += dy;
    }
    // Margins come last so that the limit applies to the whole sum: an offset of 20 with a margin
    // of -30 ends at 0.
    if (const auto* margins = featureRecord<NumberPair>(featureValueGet(values, kFeatureMargins))) {
        *offsetX = std::max(*offsetX + std::int32_t(margins->c), 0);
        *offsetY = std::max(*offsetY + std::int32_t(margins->d), 0);
    }
}
