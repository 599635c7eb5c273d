// The edge walker (see edgeWalker.h).
#include "interp/graphics/edgeWalker.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

#include "interp/error/error.h"

namespace {

using Wide = __int128;

struct Edge {
    std::int64_t xt, yt, xb, yb; // upper and lower end, scan units (yt < yb)
    std::int32_t dir;            // +1 drawn downwards, -1 upwards
    std::int32_t set;
};

struct Pending {
    bool open = false;
    std::int32_t right = 0;
    std::int64_t y0 = 0, yEnd = 0;
    std::int32_t xl0 = 0, xr0 = 0;
};

struct Walker {
    std::vector<Edge> edges;
    bool open = false;
    std::int64_t firstX = 0, firstY = 0, lastX = 0, lastY = 0;
    std::int32_t vertices = 0;
    int set = 0;
    std::int64_t set0MaxY = 0;
    std::int64_t set1MinX = LLONG_MAX, set1MaxX = 0;
    // Sweep scratch, kept between fills.
    std::vector<std::int32_t> order, active, merged;
    std::vector<std::int64_t> events;
    std::vector<Pending> pending;
    std::vector<std::int32_t> openList;
    std::vector<std::int32_t> xTop;
};

Walker w;

void addEdge(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1)
{
    if (y0 == y1)
        return;
    Edge e{};
    if (y0 < y1) {
        e = Edge{x0, y0, x1, y1, 1, w.set};
    } else {
        e = Edge{x1, y1, x0, y0, -1, w.set};
    }
    w.edges.push_back(e);
}

// x of an edge at output row Y (scan units x 256), floored.
std::int64_t xAt(const Edge& e, std::int64_t Y)
{
    std::int64_t dy = e.yb - e.yt;
    Wide num = Wide(Y - e.yt * 256) * (e.xb - e.xt);
    Wide q = num / dy;
    if (num % dy != 0 && num < 0)
        q -= 1;
    return e.xt * 256 + std::int64_t(q);
}

// Orders two edges by their x at the middle of the band (ya, yb), exactly;
// then by slope, then by creation.
bool before(std::int32_t a, std::int32_t b, std::int64_t mid2)
{
    const Edge& A = w.edges[std::size_t(a)];
    const Edge& B = w.edges[std::size_t(b)];
    std::int64_t dyA = A.yb - A.yt, dyB = B.yb - B.yt;
    // x(mid) * 512 * dy = xt * 512 * dy + (mid2 - 512 yt) * dx
    Wide pA = Wide(A.xt) * 512 * dyA + Wide(mid2 - 512 * A.yt) * (A.xb - A.xt);
    Wide pB = Wide(B.xt) * 512 * dyB + Wide(mid2 - 512 * B.yt) * (B.xb - B.xt);
    Wide l = pA * dyB, r = pB * dyA;
    if (l != r)
        return l < r;
    Wide sA = Wide(A.xb - A.xt) * dyB, sB = Wide(B.xb - B.xt) * dyA;
    if (sA != sB)
        return sA < sB;
    return a < b;
}

// The output row of the crossing of two edges, floored, or -1 when the
// lines do not meet going down.
std::int64_t crossingRow(const Edge& A, const Edge& B)
{
    std::int64_t dxA = A.xb - A.xt, dyA = A.yb - A.yt;
    std::int64_t dxB = B.xb - B.xt, dyB = B.yb - B.yt;
    Wide D = Wide(dxA) * dyB - Wide(dxB) * dyA;
    if (D == 0)
        return -1;
    // y * D = ya dxA dyB - yb dxB dyA - (xa - xb) dyA dyB
    Wide num = Wide(A.yt) * dxA * dyB - Wide(B.yt) * dxB * dyA - Wide(A.xt - B.xt) * dyA * dyB;
    num *= 256;
    if (D < 0) {
        D = -D;
        num = -num;
    }
    Wide q = num / D;
    if (num % D != 0 && num < 0)
        q -= 1;
    if (q < 0 || q > (Wide(1) << 40))
        return -1;
    return std::int64_t(q);
}

struct Sweep {
    EdgeEmitProc emit;
    void* sink;
    int mode;
    int rule;
    std::int64_t clampL, clampR;
};

std::int32_t out32(std::int64_t v)
{
    return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

void emitPending(Sweep& s, std::int32_t left)
{
    Pending& p = w.pending[std::size_t(left)];
    p.open = false;
    std::int64_t xl1 = xAt(w.edges[std::size_t(left)], p.yEnd);
    std::int64_t xr1 = xAt(w.edges[std::size_t(p.right)], p.yEnd);
    if (s.mode == 1) {
        xl1 = std::max(xl1, s.clampL);
        xr1 = std::min(xr1, s.clampR);
    }
    s.emit(out32(p.yEnd), out32(p.y0), out32(xl1), out32(xr1), p.xl0, p.xr0, s.sink);
}

// Puts the active edges in order at the middle of a band (mid2 = ya + yb).
// The first `inOrder` were in order in the band before, and the order
// changes little from band to band: insertion sort costs about one
// comparison an edge there.  The edges after them joined at this band's
// top, where a path of many subpaths starts thousands at once: inserting
// each from the end walked over every active edge, so they are sorted among
// themselves and merged in, in one pass.  `before` orders every two edges
// strictly (equal ones by creation), so the order is the same either way.
void orderActive(std::size_t inOrder, std::int64_t mid2)
{
    std::vector<std::int32_t>& act = w.active;
    auto less = [mid2](std::int32_t a, std::int32_t b) { return before(a, b, mid2); };
    for (std::size_t i = 1; i < inOrder; ++i) {
        std::int32_t id = act[i];
        std::size_t j = i;
        for (; j > 0 && less(id, act[j - 1]); --j)
            act[j] = act[j - 1];
        act[j] = id;
    }
    if (inOrder >= act.size())
        return;
    const auto joined = act.begin() + std::ptrdiff_t(inOrder);
    std::sort(joined, act.end(), less);
    if (inOrder == 0 || !less(*joined, act[inOrder - 1]))
        return;
    w.merged.resize(act.size());
    std::merge(act.begin(), joined, joined, act.end(), w.merged.begin(), less);
    act.swap(w.merged);
}

bool insideRule(std::int32_t winding, int rule) { return rule ? (winding & 1) != 0 : winding != 0; }

void band(Sweep& s, std::int64_t ya, std::int64_t yb)
{
    std::vector<std::int32_t>& act = w.active;
    std::int32_t w0 = 0, w1 = 0;
    std::int32_t runLeft = -1;
    for (std::size_t i = 0; i + 1 < act.size(); ++i) {
        const Edge& e = w.edges[std::size_t(act[i])];
        (e.set == 0 ? w0 : w1) += e.dir;
        bool in = insideRule(w0, s.rule) && (s.mode == 0 || w1 != 0);
        if (in && runLeft < 0)
            runLeft = act[i];
        bool nextIn = false;
        if (in && i + 2 < act.size()) {
            const Edge& n = w.edges[std::size_t(act[i + 1])];
            std::int32_t n0 = w0 + (n.set == 0 ? n.dir : 0), n1 = w1 + (n.set == 1 ? n.dir : 0);
            nextIn = insideRule(n0, s.rule) && (s.mode == 0 || n1 != 0);
        }
        if (!in || nextIn)
            continue;
        std::int32_t right = act[i + 1];
        Pending& p = w.pending[std::size_t(runLeft)];
        if (p.open && p.right == right && p.yEnd == ya) {
            p.yEnd = yb;
        } else {
            bool listed = p.open;
            if (listed)
                emitPending(s, runLeft);
            std::int64_t xl0 = xAt(w.edges[std::size_t(runLeft)], ya);
            std::int64_t xr0 = xAt(w.edges[std::size_t(right)], ya);
            if (s.mode == 1) {
                xl0 = std::max(xl0, s.clampL);
                xr0 = std::min(xr0, s.clampR);
            }
            p = Pending{true, right, ya, yb, out32(xl0), out32(xr0)};
            if (!listed)
                w.openList.push_back(runLeft);
        }
        runLeft = -1;
    }
    // Spans that did not go on through this band end at its top.
    std::size_t kept = 0;
    for (std::int32_t id : w.openList) {
        Pending& p = w.pending[std::size_t(id)];
        if (!p.open)
            continue;
        if (p.yEnd != yb) {
            emitPending(s, id);
            continue;
        }
        w.openList[kept++] = id;
    }
    w.openList.resize(kept);
}

} // namespace

void edgeWalkerReset()
{
    w.edges.clear();
    w.open = false;
    w.vertices = 0;
    w.set = 0;
    w.set0MaxY = 0;
    w.set1MinX = LLONG_MAX;
    w.set1MaxX = 0;
    w.openList.clear();
    // Scratch grown by a very large fill goes back.
    if (w.edges.capacity() > 65536) {
        std::vector<Edge>().swap(w.edges);
        std::vector<Pending>().swap(w.pending);
        std::vector<std::int64_t>().swap(w.events);
        std::vector<std::int32_t>().swap(w.order);
        std::vector<std::int32_t>().swap(w.active);
        std::vector<std::int32_t>().swap(w.merged);
    }
}

void edgeWalkerMode(int set)
{
    w.open = false;
    w.set = set ? 1 : 0;
}

std::int32_t edgeWalkerVertexCount() { return w.vertices; }

void edgeAddPoint(std::int32_t x, std::int32_t y)
{
    if (w.set == 1) {
        w.set1MinX = std::min<std::int64_t>(w.set1MinX, x);
        w.set1MaxX = std::max<std::int64_t>(w.set1MaxX, x);
    } else {
        w.set0MaxY = std::max<std::int64_t>(w.set0MaxY, y);
    }
    if (w.open && x == w.lastX && y == w.lastY)
        return;
    if (w.vertices >= kEdgeWalkerMaxVertices)
        raiseLimitCheck();
    w.vertices += 1;
    if (w.open) {
        addEdge(w.lastX, w.lastY, x, y);
    } else {
        w.open = true;
        w.firstX = x;
        w.firstY = y;
    }
    w.lastX = x;
    w.lastY = y;
}

void edgeClosePolygon()
{
    if (!w.open)
        return;
    addEdge(w.lastX, w.lastY, w.firstX, w.firstY);
    w.open = false;
}

void edgeWalkerRun(EdgeEmitProc emit, int mode, int rule, void* sink)
{
    w.open = false;
    Sweep s{emit, sink, mode, rule, 0, 0};
    if (mode == 1) {
        s.clampL = w.set1MinX == LLONG_MAX ? 0 : w.set1MinX * 256;
        s.clampR = w.set1MaxX * 256;
    }
    std::size_t n = w.edges.size();
    w.pending.assign(n, Pending{});
    w.openList.clear();
    w.events.clear();
    for (const Edge& e : w.edges) {
        w.events.push_back(e.yt * 256);
        w.events.push_back(e.yb * 256);
    }
    std::sort(w.events.begin(), w.events.end());
    w.events.erase(std::unique(w.events.begin(), w.events.end()), w.events.end());
    w.order.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        w.order[i] = std::int32_t(i);
    std::sort(w.order.begin(), w.order.end(),
              [](std::int32_t a, std::int32_t b) { return w.edges[std::size_t(a)].yt < w.edges[std::size_t(b)].yt; });
    w.active.clear();
    std::size_t nextEdge = 0, ev = 0;
    std::int64_t stopY = mode == 1 ? w.set0MaxY * 256 : INT64_MAX;
    std::int64_t ya = w.events.empty() ? 0 : w.events[0];
    while (ev < w.events.size() && ya < stopY) {
        while (ev < w.events.size() && w.events[ev] <= ya)
            ++ev;
        // Edges ending here leave, edges starting here join.
        std::size_t kept = 0;
        for (std::int32_t id : w.active)
            if (w.edges[std::size_t(id)].yb * 256 > ya)
                w.active[kept++] = id;
        w.active.resize(kept);
        std::size_t inOrder = kept;
        while (nextEdge < n && w.edges[std::size_t(w.order[nextEdge])].yt * 256 <= ya)
            w.active.push_back(w.order[nextEdge++]);
        if (ev >= w.events.size())
            break;
        std::int64_t yb = w.events[ev];
        // Narrow the band until no two neighbours cross inside it.
        for (;;) {
            orderActive(inOrder, ya + yb);
            inOrder = w.active.size();
            std::int64_t cut = yb;
            for (std::size_t i = 0; i + 1 < w.active.size(); ++i) {
                std::int64_t c = crossingRow(w.edges[std::size_t(w.active[i])], w.edges[std::size_t(w.active[i + 1])]);
                if (c > ya && c < cut)
                    cut = c;
            }
            if (cut == yb)
                break;
            yb = cut;
        }
        if (w.active.size() >= 2)
            band(s, ya, yb);
        ya = yb;
    }
    for (std::int32_t id : w.openList)
        if (w.pending[std::size_t(id)].open)
            emitPending(s, id);
    w.openList.clear();
    edgeWalkerReset();
}
