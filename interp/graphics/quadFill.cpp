// The quadrilateral filler (see quadFill.h).
#include "interp/graphics/quadFill.h"

#include <algorithm>
#include <utility>

namespace {

struct Corner {
    std::int32_t x, y;
    int ring;
};

// x at row y of the line from a to b (16.16), exactly rounded down.
std::int32_t xOnEdge(const Corner& a, const Corner& b, std::int32_t y)
{
    if (b.y == a.y)
        return a.x;
    std::int64_t num = std::int64_t(y - a.y) * (std::int64_t(b.x) - a.x);
    std::int64_t d = std::int64_t(b.y) - a.y;
    std::int64_t q = num / d;
    if (num % d != 0 && ((num < 0) != (d < 0)))
        q -= 1;
    return std::int32_t(a.x + q);
}

void emitOrdered(QuadEmitProc emit, void* target, std::int32_t y1, std::int32_t y0, std::int32_t a1,
                 std::int32_t b1, std::int32_t a0, std::int32_t b0)
{
    // Left and right by the middle of the piece.
    if (std::int64_t(a1) + a0 > std::int64_t(b1) + b0) {
        std::swap(a1, b1);
        std::swap(a0, b0);
    }
    emit(y1, y0, a1, b1, a0, b0, target);
}

} // namespace

void quadTrapezoids(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                    std::int32_t y2, std::int32_t x3, std::int32_t y3, QuadEmitProc emit, void* target)
{
    Corner ring[4] = {{x0, y0, 0}, {x1, y1, 1}, {x2, y2, 2}, {x3, y3, 3}};
    Corner v[4] = {ring[0], ring[1], ring[2], ring[3]};
    std::stable_sort(v, v + 4, [](const Corner& a, const Corner& b) { return a.y < b.y; });
    std::int32_t minX = std::min({x0, x1, x2, x3}), maxX = std::max({x0, x1, x2, x3});
    if ((v[0].y >> 16) == (v[3].y >> 16)) {
        emit(v[3].y, v[0].y, minX, maxX, minX, maxX, target);
        return;
    }
    if (v[0].y == v[1].y && v[2].y == v[3].y) {
        emit(v[3].y, v[0].y, std::min(v[2].x, v[3].x), std::max(v[2].x, v[3].x), std::min(v[0].x, v[1].x),
             std::max(v[0].x, v[1].x), target);
        return;
    }
    // The two chains from the top corner to the bottom one.
    const Corner& top = v[0];
    const Corner& bottom = v[3];
    auto xAtRow = [&](std::int32_t y, bool viaNext) {
        // Walk the ring from top to bottom in one direction.
        int at = top.ring;
        for (int step = 0; step < 4; ++step) {
            int nx = viaNext ? (at + 1) % 4 : (at + 3) % 4;
            const Corner& a = ring[at];
            const Corner& b = ring[nx];
            if (a.y != b.y && y >= std::min(a.y, b.y) && y <= std::max(a.y, b.y))
                return xOnEdge(a, b, y);
            at = nx;
            if (at == bottom.ring)
                break;
        }
        return ring[at].x;
    };
    std::int32_t cuts[4] = {v[0].y, v[1].y, v[2].y, v[3].y};
    for (int i = 0; i < 3; ++i) {
        std::int32_t ya = cuts[i], yb = cuts[i + 1];
        if (ya == yb)
            continue;
        emitOrdered(emit, target, yb, ya, xAtRow(yb, true), xAtRow(yb, false), xAtRow(ya, true), xAtRow(ya, false));
    }
}

namespace {

void appendToSink(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                  std::int32_t xr0, void* target)
{
    regionFromRuns(y1, y0, xl1, xr1, xl0, xr0, static_cast<TrapezoidSink*>(target));
}

} // namespace

void quadFillRegionInto(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                        std::int32_t y2, std::int32_t x3, std::int32_t y3, TrapezoidSink* sink)
{
    quadTrapezoids(x0, y0, x1, y1, x2, y2, x3, y3, appendToSink, sink);
}

void bboxFromFixed(Box16* box, std::int32_t ymin, std::int32_t ymax, std::int32_t xmin, std::int32_t xmax)
{
    box->x0 = std::int16_t(xmin >> 16);
    box->x1 = std::int16_t((std::int64_t(xmax) + 0xFFFF + (xmin == xmax ? 1 : 0)) >> 16);
    box->y0 = std::int16_t(ymin >> 16);
    box->y1 = std::int16_t((std::int64_t(ymax) + 0xFFFF + (ymin == ymax ? 1 : 0)) >> 16);
}
