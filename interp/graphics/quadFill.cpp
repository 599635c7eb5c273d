// The quadrilateral filler (see quadFill.h).
#include "interp/graphics/quadFill.h"

#include <algorithm>
#include <utility>

#include "interp/arith/fixed.h"

namespace {

struct Corner {
    std::int32_t x, y;
    int ring;
};

std::int32_t pixelOf(std::int32_t v) { return v >> 16; }

// x at row y of the edge from a through b (16.16).
std::int32_t xOnEdge(const Corner& a, const Corner& b, std::int32_t y)
{
    if (b.y == a.y || pixelOf(a.x) == pixelOf(b.x))
        return a.x;
    return a.x + fracmul(b.x - a.x, fracDiv(y - a.y, b.y - a.y));
}

// A horizontal cut through the figure: from l to r at row y.
struct Cut {
    std::int32_t y, l, r;
};

Cut cutOf(std::int32_t y, std::int32_t a, std::int32_t b) { return Cut{y, std::min(a, b), std::max(a, b)}; }

bool columnsOverlap(const Cut& upper, const Cut& lower)
{
    return pixelOf(lower.l) < pixelOf(upper.r) && pixelOf(upper.l) < pixelOf(lower.r);
}

bool strictlyBetween(std::int32_t x, const Cut& c) { return pixelOf(c.l) < pixelOf(x) && pixelOf(x) < pixelOf(c.r); }

// A cut that is not on a pixel boundary or is a single point: a thin piece
// beside it lies in pixels the neighbouring piece already covers.
bool looseCut(const Cut& c) { return c.l == c.r || (c.y & 0xFFFF) != 0; }

void emitPiece(QuadEmitProc emit, void* target, const Cut& top, const Cut& bottom)
{
    emit(bottom.y, top.y, bottom.l, bottom.r, top.l, top.r, target);
}

// The ring neighbour of corner `of` that is not corner `not`.
const Corner& otherNeighbour(const Corner ring[4], const Corner& of, const Corner& notThis)
{
    const Corner& next = ring[(of.ring + 1) % 4];
    return next.ring == notThis.ring ? ring[(of.ring + 3) % 4] : next;
}

void sortByY(Corner v[4])
{
    static constexpr int steps[5][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
    for (const auto& s : steps)
        if (v[s[0]].y > v[s[1]].y)
            std::swap(v[s[0]], v[s[1]]);
}

} // namespace

void quadTrapezoids(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                    std::int32_t y2, std::int32_t x3, std::int32_t y3, QuadEmitProc emit, void* target)
{
    const Corner ring[4] = {{x0, y0, 0}, {x1, y1, 1}, {x2, y2, 2}, {x3, y3, 3}};
    Corner v[4] = {ring[0], ring[1], ring[2], ring[3]};
    sortByY(v);
    // Within one pixel row: one rectangle over the whole x extent.
    if (pixelOf(v[0].y) == pixelOf(v[3].y)) {
        std::int32_t minX = std::min({x0, x1, x2, x3}), maxX = std::max({x0, x1, x2, x3});
        emit(v[3].y, v[0].y, minX, maxX, minX, maxX, target);
        return;
    }
    // Flat top and bottom.
    if (v[0].y == v[1].y && v[2].y == v[3].y) {
        emitPiece(emit, target, cutOf(v[0].y, v[0].x, v[1].x), cutOf(v[3].y, v[2].x, v[3].x));
        return;
    }
    const bool sameRow01 = pixelOf(v[0].y) == pixelOf(v[1].y);
    const bool sameRow12 = pixelOf(v[1].y) == pixelOf(v[2].y);
    const bool sameRow23 = pixelOf(v[2].y) == pixelOf(v[3].y);
    // A parallelogram: V0V1 and V2V3 are equal parallel sides, so the cut
    // at V2.y is the cut at V1.y moved along the side V0-V2.
    if (v[1].y - v[0].y == v[3].y - v[2].y && v[3].x - v[2].x == v[1].x - v[0].x) {
        const std::int32_t xs = xOnEdge(v[0], v[2], v[1].y);
        const Cut upper = cutOf(v[1].y, xs, v[1].x);
        const Cut lower = v[1].x >= xs ? Cut{v[2].y, v[2].x, v[2].x + (v[1].x - xs)}
                                       : Cut{v[2].y, v[2].x - (xs - v[1].x), v[2].x};
        const bool topEmitted = !sameRow01;
        if (topEmitted)
            emitPiece(emit, target, Cut{v[0].y, v[0].x, v[0].x}, upper);
        const bool middleEmitted =
            !(topEmitted && sameRow12 && (v[1].y & 0xFFFF) != 0 && columnsOverlap(upper, lower));
        if (middleEmitted && v[2].y != v[1].y)
            emitPiece(emit, target, upper, lower);
        if (!(middleEmitted && sameRow23 && (v[2].y & 0xFFFF) != 0))
            emitPiece(emit, target, lower, Cut{v[3].y, v[3].x, v[3].x});
        return;
    }
    // General: a top triangle, a middle piece and a bottom triangle; a thin
    // piece whose pixels the piece before already covers is skipped, and a
    // skipped piece makes the next one unconditional.
    Cut cut;
    bool emitted;
    if (v[0].y == v[1].y) {
        cut = cutOf(v[0].y, v[0].x, v[1].x);
        emitted = false;
    } else {
        cut = cutOf(v[1].y, v[1].x, xOnEdge(v[0], otherNeighbour(ring, v[0], v[1]), v[1].y));
        emitted = !(sameRow01 && strictlyBetween(v[0].x, cut));
        if (emitted)
            emitPiece(emit, target, Cut{v[0].y, v[0].x, v[0].x}, cut);
    }
    if (v[2].y == cut.y) {
        if (v[2].x < cut.l || v[2].x > cut.r) {
            cut = cutOf(cut.y, std::min(cut.l, v[2].x), std::max(cut.r, v[2].x));
            emitted = false;
        }
    } else {
        const Cut next = cutOf(v[2].y, v[2].x, xOnEdge(v[3], otherNeighbour(ring, v[3], v[2]), v[2].y));
        const bool skip = emitted && pixelOf(cut.y) == pixelOf(next.y) && looseCut(cut) && columnsOverlap(cut, next);
        if (!skip)
            emitPiece(emit, target, cut, next);
        emitted = !skip;
        cut = next;
    }
    if (v[3].y == cut.y)
        return;
    const bool skip = emitted && pixelOf(cut.y) == pixelOf(v[3].y) && looseCut(cut) && strictlyBetween(v[3].x, cut);
    if (!skip)
        emitPiece(emit, target, cut, Cut{v[3].y, v[3].x, v[3].x});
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
