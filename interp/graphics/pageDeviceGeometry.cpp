#include "interp/graphics/pageDeviceGeometry.h"

#include <algorithm>
#include <cmath>

#include "interp/core/error.h"

namespace {

std::int32_t roundUp(std::int32_t v, std::int32_t step) { return step * ((v + step - 1) / step); }

struct Rect {
    std::int32_t x0, y0, x1, y1;
};

} // namespace

void deviceGeometrySetup(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight,
                         std::int32_t widthStep, std::int32_t heightStep, std::int32_t xStep, Matrix* m,
                         std::int32_t* width, std::int32_t* height, std::int32_t* marginY, std::int32_t* marginX)
{
    std::int32_t w0 = roundUp(minWidth, widthStep);
    std::int32_t h0 = roundUp(minHeight, heightStep);
    *width = std::max(roundUp(*width, widthStep), w0);
    *height = std::max(roundUp(*height, heightStep), h0);
    float sx = std::fabs(m->a != 0 ? m->a : m->c);
    float sy = std::fabs(m->b != 0 ? m->b : m->d);
    if (const auto* offset = featureRecord<NumberPair>(featureValueGet(values, kFeaturePageOffset))) {
        *marginX += std::int32_t(sx * offset->c);
        *marginY += std::int32_t(sy * offset->d);
        *marginX = roundUp(*marginX, xStep);
    }
    bool scales = m->b == 0 && m->c == 0 && m->a != 0 && m->d != 0;
    bool swaps = m->a == 0 && m->d == 0 && m->b != 0 && m->c != 0;
    if (!scales && !swaps)
        CantHappenForExport(0x25001A30u);
    const auto* fit = featureRecord<PageFit>(featureValueGet(values, kFeaturePageSize));
    if (!fit || (std::fabs(fit->offsetX) <= 0.0001f && std::fabs(fit->offsetY) <= 0.0001f &&
                 std::fabs(fit->scale - 1) <= 0.0001f))
        return;
    float fw = swaps ? fit->height : fit->width, fh = swaps ? fit->width : fit->height;
    float fox = swaps ? fit->offsetY : fit->offsetX, foy = swaps ? fit->offsetX : fit->offsetY;
    std::int32_t W = std::int32_t(fw * sx), H = std::int32_t(fh * sy);
    std::int32_t ox = std::int32_t(fox * sx), oy = std::int32_t(foy * sy);
    Rect P{ox, oy, W - ox, H - oy};
    int q;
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
    Q.x0 = q == 0 || q == 3 ? -tx : W + tx - *width;
    Q.y0 = q == 0 || q == 1 ? ty + H - *height : -ty;
    Q.x1 = Q.x0 + *width;
    Q.y1 = Q.y0 + *height;
    std::int32_t cx = (W - *width) / 2, cy = (H - *height) / 2;
    Rect C{cx, cy, cx + *width, cy + *height};
    if (cx < Q.x0 - *marginX)
        C.x0 = Q.x0 - *marginX;
    if (Q.y0 + *marginY < C.y0)
        C.y0 = Q.y0 + *marginY;
    C.x0 = std::max(C.x0, P.x0);
    C.y0 = std::max(C.y0, P.y0);
    C.x1 = std::min(C.x1, P.x1);
    C.y1 = std::min(C.y1, P.y1);
    if (C.x1 < 0)
        C.x1 = C.x0;
    if (C.y1 < 0)
        C.y1 = C.y0;
    Rect S{};
    S.x0 = Q.x0 + xStep * ((C.x0 - Q.x0) / xStep);
    S.x1 = S.x0 + widthStep * (std::max(C.x1 - C.x0, w0) / widthStep);
    S.y0 = C.y0;
    S.y1 = S.y0 + heightStep * (std::max(C.y1 - C.y0, h0) / heightStep);
    *width = S.x1 - S.x0;
    *height = S.y1 - S.y0;
    m->tx = float(q == 0 || q == 3 ? P.x0 - S.x0 : S.x1 - P.x1);
    m->ty = float(q == 0 || q == 1 ? S.y1 - P.y1 : P.y0 - S.y0);
}
