// The supercell fill of accurate screens.  The tile of A holds g cells of
// B^-1 A whose edges do not follow pixel boundaries: the edges of all cells
// are walked across the tile, every crossed pixel is given to one cell (to
// the larger share, or by a balancing pass that keeps each cell's pixel
// count near its true area), and then each cell's pixels are sampled at
// positions moved by a random offset per cell and ordered into thresholds.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "interp/colour/colourSupport.h"
#include "interp/colour/screenPlan.h"
#include "interp/error/error.h"

// One pixel crossed by a cell edge. The slots of cand and share are 0 below left, 1 below right, 2
// above left and 3 above right; -1 marks an empty slot, and shares are in 1/10000 of a pixel.
// rightCell is the cell of the whole pixels between this item and the next one in its row, or -1
// when no such run is given. assigned ends as the pixel's cell, but holds a share while
// edgePixelsDistribute balances a side.
struct EdgeItem {
    std::int32_t pixel;
    std::int32_t x;
    std::int32_t row;
    std::int32_t rightCell;
    std::int32_t majority;
    std::int32_t assigned;
    std::int32_t cand[4];
    std::int32_t share[4];
    std::uint32_t flags;
};
static_assert(sizeof(EdgeItem) == 60, "an edge item is 60 bytes");

namespace {

// The top three bits of flags hold the kind: 2 for a pixel between two cells, 3 for two edges
// merged without a corner, 4 for a pixel at a cell corner, 7 for an item taken off the list.
constexpr std::uint32_t kKindShift = 29;
constexpr std::uint32_t kKindMask = 7u << kKindShift;
// Set on two-cell pixels of the edges that part below from above; the quarter-turned edges, which
// part left from right, lack it.
constexpr std::uint32_t kFamily1 = 1u << 28;
constexpr std::uint32_t kSideShift = 23;
constexpr std::uint32_t kSideMask = 3u << kSideShift;

std::uint32_t kindOf(const EdgeItem* e) { return (e->flags & kKindMask) >> kKindShift; }
void setKind(EdgeItem* e, std::uint32_t k) { e->flags = (e->flags & ~kKindMask) | (k << kKindShift); }
std::uint32_t sideOf(const EdgeItem* e) { return (e->flags & kSideMask) >> kSideShift; }

[[noreturn]] void broken() { CantHappenForExport(kFatalScreenFill); }

// Brings a pixel into the tile and returns its index. Each tile height taken off y also moves x by
// the tile's shift. With width 10, height 4 and shift 3, (1, 5) becomes row 1, x = 1 - 3 = -2,
// wrapped to 8, so the index is 18.
std::int32_t tileIndexNormalize(std::int32_t* x, std::int32_t* y, const TileGeometry& g)
{
    std::int64_t q = floorDiv64(*y, g.height);
    std::int32_t r = std::int32_t(*y - q * g.height);
    std::int64_t shift = (q % g.width) * g.shift;
    std::int64_t nx = (std::int64_t(*x) - shift) % g.width;
    if (nx < 0)
        nx += g.width;
    *x = std::int32_t(nx);
    *y = r;
    return *x + *y * g.width;
}

// State of one edge walked together with its quarter turn. (X, Y) is a cell side and (Qx, Qy) the
// coming corner, both in units of 1/g pixel; c1 and c2 are the pixels holding that corner on the
// two edges. d, from 0 to X - 1, is the edge's height above the pixel's lower side, measured at
// its left side in units of 1/X.
struct EdgeWalk {
    TileGeometry a, b;
    std::int32_t g;
    std::int32_t x, y, index, start;
    std::int32_t c1, c2;
    std::int64_t X, Y;
    std::int64_t Qx, Qy;
    std::int64_t d;
    std::int32_t share;
    std::int32_t below, above, left, right;
    std::int32_t belowLimit, aboveLimit;
    bool pending1, pending2, exact;
    std::int32_t u;
};

// Area, in 1/10000 pixel, of the triangle an edge cuts off with height t/X: (t/X) squared times u,
// where u is 10000 * X / (2Y). For X = 4, Y = 1, t = 1, u is 20000 and the area 1250, an eighth of
// a pixel.
Frac edgeTriangleArea(std::int64_t t, std::int32_t u, std::int64_t X)
{
    Frac q = fracDiv(Frac(t), Frac(X));
    return fracmul(fracmul(q, q), u);
}

void edgeStepRight(EdgeWalk& w)
{
    std::int32_t wb = w.b.width;
    if (++w.below >= w.belowLimit)
        w.below -= wb;
    if (++w.above >= w.aboveLimit)
        w.above -= wb;
    w.pending1 = true;
}

// The cell above c in B. Past the last row it re-enters at row 0, displaced left by the shift:
// with width 5, g = 10 and shift 2, cell 7 gives 12 - 10 - 2 = 0, and cell 5 gives -2, wrapped to
// 3.
std::int32_t cellUp(const EdgeWalk& w, std::int32_t c)
{
    std::int32_t t = c + w.b.width;
    if (t >= w.g)
        t = t - w.g - w.b.shift;
    while (t < 0)
        t += w.b.width;
    return t;
}

void edgeStepUp(EdgeWalk& w)
{
    w.left = cellUp(w, w.left);
    w.right = cellUp(w, w.right);
    w.pending2 = true;
}

// Stores two items for one step: the pixel at (x, y), and the same pixel turned by 90 degrees.
// Square cells look the same after a quarter turn, so one walk yields both families of edges.
void edgeItemsEmit(EdgeWalk& w, SupercellRecord& sc)
{
    std::int32_t x2, y2, share2 = w.share;
    // A level edge lying exactly on a pixel boundary turns into an upright one on the boundary
    // left of column -y, so the turned pixel is one further right and its share changes sides.
    if (w.d == 0 && w.Y == 0) {
        x2 = -w.y;
        y2 = w.x;
        share2 = 10000 - w.share;
    } else {
        x2 = -w.y - 1;
        y2 = w.x;
    }
    std::int32_t index2 = tileIndexNormalize(&x2, &y2, w.a);
    bool corner1 = w.index == w.c1, corner2 = index2 == w.c2;
    std::int32_t capacity = sc.itemBytes / std::int32_t(sizeof(EdgeItem));
    if (sc.itemCount + 2 > capacity || w.share < 0 || w.share > 10000)
        broken();

    EdgeItem* f = &sc.items[sc.itemCount++];
    std::memset(f, 0, sizeof *f);
    f->pixel = w.index;
    f->x = w.x;
    f->row = w.y;
    if (corner2 && w.exact)
        edgeStepRight(w);
    f->cand[0] = w.below, f->cand[1] = -1, f->cand[2] = w.above, f->cand[3] = -1;
    f->share[0] = w.share, f->share[2] = 10000 - w.share;
    f->majority = w.share >= 5000 ? w.below : w.above;
    if (corner1) {
        edgeStepRight(w);
        f->cand[1] = w.below, f->cand[3] = w.above;
        // An exact corner is the lower left corner of this pixel, so the shares pass to the slots
        // of the cells beyond it.
        if (w.exact) {
            if (corner2)
                broken();
            f->share[0] = 0, f->share[1] = w.share, f->share[2] = 0, f->share[3] = 10000 - w.share;
            f->majority = w.share >= 5000 ? w.below : w.above;
        }
        setKind(f, 4);
    } else {
        setKind(f, 2);
        f->flags |= kFamily1;
    }
    // A rising edge leaves the pixels to its right below it, a falling one leaves them above. A
    // level edge crosses the next pixel too, so there is no run to name.
    f->rightCell = w.Y == 0 ? -1 : w.Y < 0 ? w.above : w.below;

    EdgeItem* s = &sc.items[sc.itemCount++];
    std::memset(s, 0, sizeof *s);
    s->pixel = index2;
    s->x = x2;
    s->row = y2;
    if (corner1 && w.exact)
        edgeStepUp(w);
    s->cand[0] = w.left, s->cand[1] = w.right, s->cand[2] = -1, s->cand[3] = -1;
    s->share[0] = 10000 - share2, s->share[1] = share2;
    s->majority = share2 >= 5000 ? w.right : w.left;
    if (corner2) {
        if (w.Y > 0)
            s->rightCell = w.right;
        edgeStepUp(w);
        if (w.exact) {
            if (corner1)
                broken();
            s->share[0] = 0, s->share[1] = 0, s->share[2] = 10000 - share2, s->share[3] = share2;
            s->majority = share2 >= 5000 ? w.right : w.left;
        }
        s->cand[2] = w.left, s->cand[3] = w.right;
        if (w.Y < 0)
            s->rightCell = w.right;
        if (w.Y == 0)
            s->rightCell = -1;
        setKind(s, 4);
    } else {
        setKind(s, 2);
        s->rightCell = w.right;
    }

    // Only when both edges have stepped past the corner does the walk aim at the next one; moving
    // on earlier would lose the corner for the edge that lags. The flags start true, so the first
    // item of a row already sets c1 and c2.
    if (w.pending1 && w.pending2) {
        w.Qx += w.X;
        w.Qy += w.Y;
        std::int32_t cx = std::int32_t(floorDiv64(w.Qx, w.g)), cy = std::int32_t(floorDiv64(w.Qy, w.g));
        w.c1 = tileIndexNormalize(&cx, &cy, w.a);
        w.exact = w.Y != 0 && w.Qx % w.g == 0 && w.Qy % w.g == 0;
        cx = std::int32_t(floorDiv64(-w.Qy, w.g)), cy = std::int32_t(floorDiv64(w.Qx, w.g));
        w.c2 = tileIndexNormalize(&cx, &cy, w.a);
        w.pending1 = w.pending2 = false;
    }
}

// elementSize is only checked; the sort itself moves pointers and leaves the items where they are.
template <typename Greater>
void pointerHeapSort(EdgeItem** a, std::int32_t elementSize, std::int32_t n, Greater greater)
{
    if (elementSize != 4 && elementSize != std::int32_t(sizeof(EdgeItem*)))
        broken();
    heapSortBy(a, n, greater);
}

bool edgeItemPixelGreater(const EdgeItem* p, const EdgeItem* q)
{
    return p->row > q->row || (p->row == q->row && p->x >= q->x);
}

int candidateCount(const EdgeItem* e)
{
    int n = 0;
    for (int i = 0; i < 4; ++i)
        n += e->cand[i] != -1;
    return n;
}

// Joins the two items of a pixel that both edge families cross. The list must be sorted by pixel,
// so that partners are neighbours, and a pixel may appear at most twice, because k moves on after
// a merge without comparing the kept item again.
void edgeItemsMerge(SupercellRecord& sc)
{
    EdgeItem** list = sc.pointers;
    std::int32_t count = sc.itemCount;
    for (std::int32_t k = 0; k + 1 < count; ++k) {
        EdgeItem* p = list[k];
        EdgeItem* q = list[k + 1];
        if (p->pixel != q->pixel)
            continue;
        int np = candidateCount(p), nq = candidateCount(q);
        if (np != nq)
            broken();
        // The kept item must be the one that splits the pixel into below and above (slots 0 and
        // 2), since the code that follows reads the removed one as left and right (slots 0 and 1).
        bool pFirst = p->share[1] == 0 && q->share[2] == 0 && (np != 2 || p->cand[1] == -1) &&
                      (nq != 2 || q->cand[2] == -1);
        EdgeItem* kept = pFirst ? p : q;
        EdgeItem* removed = pFirst ? q : p;
        if (np == 4) {
            for (int i = 0; i < 4; ++i)
                if (kept->cand[i] != removed->cand[i])
                    broken();
            for (int r : {0, 2})
                for (int c : {0, 1})
                    if (kept->share[r] > 5000 && removed->share[c] > 5000)
                        kept->majority = kept->cand[r + c];
            // The four shares are estimated as products of the below share and the left share.
            // With 6000 below and 3000 left, slot 0 gets 1800, slot 1 4200, slot 2 1200 and slot 3
            // 2800, which again add up to 10000.
            std::int32_t k0 = kept->share[0], r0 = removed->share[0];
            std::int32_t w = std::int32_t(std::int64_t(k0) * r0 / 10000);
            kept->share[0] = w;
            kept->share[1] = k0 - w;
            kept->share[2] = r0 - w;
            kept->share[3] = 10000 - k0 - r0 + w;
            if (kept->rightCell != removed->rightCell)
                broken();
        } else if (np == 2) {
            bool done = false;
            for (int r : {0, 2}) {
                for (int c : {0, 1}) {
                    if (done || kept->cand[r] != removed->cand[c] || kept->cand[r] == -1)
                        continue;
                    // Z is the cell both items name. The other two cells keep their shares and Z
                    // gets the rest: with below 1500 and right 1000, Z (above and left) has 7500
                    // in slot 2, and slot 1, opposite to it, stays empty. The results go to nc and
                    // ns first because kept is still being read.
                    std::int32_t Z = kept->cand[r];
                    std::int32_t nc[4], ns[4];
                    nc[r + c] = Z;
                    ns[r + c] = 10000 - kept->share[2 - r] - removed->share[1 - c];
                    nc[(2 - r) + c] = kept->cand[2 - r];
                    ns[(2 - r) + c] = kept->share[2 - r];
                    nc[r + (1 - c)] = removed->cand[1 - c];
                    ns[r + (1 - c)] = removed->share[1 - c];
                    nc[3 - r - c] = -1;
                    ns[3 - r - c] = 0;
                    std::int32_t majority = Z;
                    if (kept->share[2 - r] >= 5000)
                        majority = kept->cand[2 - r];
                    if (removed->share[1 - c] >= 5000)
                        majority = removed->cand[1 - c];
                    kept->majority = majority;
                    // When Z lies left of the upright edge, the pixels further right are past that
                    // edge, so its item knows their cell.
                    if (Z == removed->cand[0])
                        kept->rightCell = removed->rightCell;
                    std::memcpy(kept->cand, nc, sizeof nc);
                    std::memcpy(kept->share, ns, sizeof ns);
                    if (kept->rightCell != removed->rightCell)
                        kept->rightCell = -1;
                    setKind(kept, 3);
                    done = true;
                }
            }
        }
        setKind(removed, 7);
        std::int32_t at = removed == p ? k : k + 1;
        std::memmove(&list[at], &list[at + 1], std::size_t(count - at - 1) * sizeof *list);
        count -= 1;
        sc.itemCount -= 1;
    }
}

// Gives each listed pixel to one cell. Without the 0x80 bit the majority decides. With it,
// balance[c] tracks the area given to cell c minus its true area, in 1/10000 pixel, and pixels on
// two-cell sides are used to keep it small.
void edgePixelsDistribute(SupercellRecord& sc)
{
    EdgeItem** list = sc.pointers;
    std::int32_t n = sc.itemCount;
    if (!(sc.balancing & 0x80)) {
        for (std::int32_t i = 0; i < n; ++i)
            list[i]->assigned = list[i]->majority;
        return;
    }
    std::int32_t g = sc.cellCount;
    std::int32_t* balance = sc.balance;
    std::memset(balance, 0, std::size_t(g) * 4);
    auto valid = [g](std::int32_t c) { return c >= 0 && c < g; };
    // Pixels of three or four cells are settled first, by largest share, a tie going to the later
    // slot. Shares 1800, 4200, 1200 and 2800 give the second cell +5800 and charge the others
    // their shares, so the sum stays zero.
    for (std::int32_t i = 0; i < n; ++i) {
        EdgeItem* e = list[i];
        if (kindOf(e) != 3 && kindOf(e) != 4)
            continue;
        std::int32_t best = -1, bestShare = -1;
        for (int s = 0; s < 4; ++s)
            if (e->cand[s] != -1 && e->share[s] >= bestShare)
                best = e->cand[s], bestShare = e->share[s];
        e->assigned = best;
        for (int s = 0; s < 4; ++s)
            if (valid(e->cand[s]))
                balance[e->cand[s]] -= e->share[s];
        if (valid(best))
            balance[best] += 10000;
    }
    // Each cell also takes over the accumulated error of the cells before it. A side is handled by
    // its lower-numbered cell, so the error is passed to a neighbour not yet settled; two
    // different cells cannot both be g - 1, hence the end at g - 2.
    for (std::int32_t j = 0; j + 1 < g; ++j) {
        if (j > 0)
            balance[j] += balance[j - 1];
        std::int32_t sides = 0;
        std::int32_t N[4] = {}, V[4] = {}, M[4] = {};
        for (std::int32_t i = 0; i < n; ++i) {
            EdgeItem* e = list[i];
            if (kindOf(e) != 2)
                continue;
            std::int32_t smallest = 0x7FFFFFFF, shareJ = -1;
            for (int s = 0; s < 4; ++s)
                if (e->cand[s] != -1) {
                    if (e->cand[s] < smallest)
                        smallest = e->cand[s];
                    if (e->cand[s] == j)
                        shareJ = e->share[s];
                }
            if (smallest != j)
                continue;
            if (sides >= sc.sideCapacity)
                broken();
            // Sides of cell j: 0 is its lower edge, 1 its upper, 2 its left and 3 its right.
            std::uint32_t side = (e->flags & kFamily1) ? (e->cand[0] == j ? 1 : 0) : (e->cand[0] == j ? 3 : 2);
            e->flags = (e->flags & ~kSideMask) | (side << kSideShift);
            // From here until the side is settled, assigned holds j's share of the pixel and not a
            // cell number; the sort and decide rely on that.
            e->assigned = shareJ;
            N[side] += 1;
            V[side] += shareJ;
            M[side] += shareJ >= 5000;
            sc.sides[sides++] = e;
        }
        // Groups the pixels by side, with those mostly in j at the end of each group. The address
        // breaks ties, which keeps the order of the edge walk.
        pointerHeapSort(sc.sides, std::int32_t(sizeof(EdgeItem*)), sides, [](const EdgeItem* p, const EdgeItem* q) {
            if (sideOf(p) != sideOf(q))
                return sideOf(p) > sideOf(q);
            bool ph = p->assigned >= 5000, qh = q->assigned >= 5000;
            if (ph != qh)
                return ph && !qh;
            return p > q;
        });
        std::int32_t at = 0;
        for (std::uint32_t side = 0; side < 4; ++side) {
            if (N[side] == 0)
                continue;
            EdgeItem** run = sc.sides + at;
            at += N[side];
            auto otherOf = [j](const EdgeItem* e) {
                for (int s = 0; s < 4; ++s)
                    if (e->cand[s] != -1 && e->cand[s] != j)
                        return e->cand[s];
                return j;
            };
            std::int32_t other = otherOf(run[0]);
            auto toJ = [&](EdgeItem* e, std::int32_t v) {
                e->assigned = j;
                balance[j] += 10000 - v;
                if (valid(other))
                    balance[other] -= 10000 - v;
            };
            auto toOther = [&](EdgeItem* e, std::int32_t v) {
                e->assigned = otherOf(e);
                balance[j] -= v;
                if (valid(other))
                    balance[other] += v;
            };
            // Gives the pixel away unless that would take j's balance under -5000 or the pixel
            // lies wholly in j. With balance -2000 and share 4000 it would reach -6000, so j keeps
            // the pixel and ends at +4000.
            auto decide = [&](EdgeItem* e) {
                std::int32_t v = e->assigned;
                if (v > 0 && (balance[j] - v < -5000 || v >= 10000))
                    toJ(e, v);
                else
                    toOther(e, v);
            };
            // T is the balance j would have if each pixel went to its majority. At T <= 0 j is
            // short, so it gets its majority pixels outright and only the others are weighed; at T
            // > 0 the reverse. With balance -3000 and shares 4000, 3000, 7000, T is -7000: j takes
            // the 7000 pixel (0), gives up the 4000 one (-4000), then keeps the 3000 one (+3000).
            std::int32_t T = balance[j] + 10000 * M[side] - V[side];
            std::int32_t low = N[side] - M[side];
            if (T <= 0) {
                for (std::int32_t i = low; i < N[side]; ++i)
                    toJ(run[i], run[i]->assigned);
                for (std::int32_t i = 0; i < low; ++i)
                    decide(run[i]);
            } else {
                for (std::int32_t i = 0; i < low; ++i)
                    toOther(run[i], run[i]->assigned);
                for (std::int32_t i = low; i < N[side]; ++i)
                    decide(run[i]);
            }
        }
    }
}

// Finds the pixels on all cell edges of the tile, then sorts, merges and distributes them. The
// order is fixed: merging needs sorted neighbours, and distributing needs the final candidates.
void supercellEdgeWalk(ScreenPlan* plan)
{
    SupercellRecord& sc = plan->supercell;
    SamplingRecord& sr = plan->sampling;
    sc.itemCount = 0;
    EdgeWalk w{};
    tileFromMatrix(plan->B, &w.b);
    tileFromMatrix(plan->A, &w.a);
    w.g = sc.cellCount;
    // Quarter turns bring the cell side to X > 0 with |Y| <= X, which leaves the grid of edges
    // unchanged but lets an edge rise or fall by at most one pixel per column. (-3, 5) becomes (3,
    // -5), then (5, 3).
    std::int64_t X = sr.F[0], Y = sr.F[1];
    if (X < 0)
        X = -X, Y = -Y;
    if (Y < 0) {
        std::int64_t t = X;
        X = -Y, Y = t;
    }
    if (X < 0 || Y < 0)
        broken();
    if (X < Y) {
        std::int64_t t = X;
        X = Y, Y = -t;
    }
    if (X >= 65536 || X <= 0)
        broken();
    w.X = X, w.Y = Y;
    w.u = Y == 0 ? 0 : std::int32_t(std::llabs((10000 * X + Y - 1) / (2 * Y)));
    const std::int64_t a = sr.a;
    // Stops a walk that never comes back to its start pixel.
    const std::int64_t limit = std::int64_t(w.a.width) * w.a.height * 4 + 16;
    for (std::int32_t i = 0; i < w.b.height; ++i) {
        // Line i starts at a cell corner, and its first column is the one right of it; the
        // corner's own pixel is met at the end of the round. t / X is the edge's height at the
        // left side of column x, split into the row y and the remainder d.
        std::int64_t Px = -Y * i, Py = X * i;
        w.Qx = Px, w.Qy = Py;
        w.pending1 = w.pending2 = true;
        w.c1 = w.c2 = -1;
        w.exact = false;
        std::int64_t x = floorDiv64(Px, w.g) + 1;
        std::int64_t t = Y * x + i * a;
        std::int64_t y = floorDiv64(t, X);
        w.d = t - y * X;
        w.x = std::int32_t(x), w.y = std::int32_t(y);
        w.index = tileIndexNormalize(&w.x, &w.y, w.a);
        w.start = w.index;
        std::int32_t WB = w.b.width, HB = w.b.height;
        if (i > 0) {
            w.below = (i - 1) * WB, w.belowLimit = i * WB;
        } else {
            // Below row 0 lies the last row of B, displaced by its shift. With width 5, height 2
            // and shift 2, cell 7 lies under cell 0, which agrees with cellUp.
            w.below = (HB - 1) * WB + w.b.shift, w.belowLimit = HB * WB;
        }
        w.above = i * WB, w.aboveLimit = (i + 1) * WB;
        w.left = WB - i - 1;
        w.right = i == 0 ? 0 : WB - i;
        // Cell numbers of the family-2 side are taken into 0 .. g - 1.
        while (w.left < 0)
            w.left += w.g;
        std::int64_t steps = 0;
        do {
            if (++steps > limit)
                broken();
            std::int64_t d2 = w.d + Y;
            // The edge leaves through the pixel's top, so two pixels of this column may be
            // crossed. For X = 4, Y = 1, d = 3 the lower one has 10000 - 1250 = 8750 below the
            // edge; d2 is then 0, the edge only touches the upper pixel's corner, and no item is
            // made for that.
            if (d2 >= X) {
                d2 -= X;
                w.share = 10000 - edgeTriangleArea(X - w.d, w.u, X);
                edgeItemsEmit(w, sc);
                w.y += 1;
                w.index = tileIndexNormalize(&w.x, &w.y, w.a);
                if (d2 > 0) {
                    w.share = edgeTriangleArea(d2, w.u, X);
                    edgeItemsEmit(w, sc);
                }
            } else if (d2 < 0) {
                d2 += X;
                if (w.d > 0) {
                    w.share = edgeTriangleArea(w.d, w.u, X);
                    edgeItemsEmit(w, sc);
                }
                w.y -= 1;
                w.index = tileIndexNormalize(&w.x, &w.y, w.a);
                w.share = 10000 - edgeTriangleArea(X - d2, w.u, X);
                edgeItemsEmit(w, sc);
            } else {
                // The edge stays within one pixel, and the share is its mean height: X = 4, d = 1,
                // d2 = 2 gives 3750.
                w.share = std::int32_t(((w.d + d2) * 10000 + X) / (2 * X));
                edgeItemsEmit(w, sc);
            }
            w.d = d2;
            w.x += 1;
            w.index += 1;
            if (w.x >= w.a.width) {
                w.x -= w.a.width;
                w.index -= w.a.width;
            }
        } while (w.index != w.start);
    }
    for (std::int32_t i = 0; i < sc.itemCount; ++i)
        sc.pointers[i] = &sc.items[i];
    pointerHeapSort(sc.pointers, std::int32_t(sizeof(EdgeItem*)), sc.itemCount, edgeItemPixelGreater);
    edgeItemsMerge(sc);
    edgePixelsDistribute(sc);
}

// Collects the pixels of one cell, samples the spot function at each and orders them into
// thresholds. supercellEdgeWalk must have run, since the interior is found only from the edge
// items.
void supercellCellFill(ScreenPlan* plan, ScreenLocateProc locate, std::int32_t cell, const TileGeometry& ga)
{
    SupercellRecord& sc = plan->supercell;
    SamplingRecord& sr = plan->sampling;
    if (sc.itemCount == 0)
        broken();
    std::int32_t count = 0;
    auto add = [&](std::int32_t x, std::int32_t y) {
        // The sample array takes sr.n pixels per cell, so balancing must not give a cell more than
        // that.
        if (count >= sr.n)
            broken();
        spotSampleStore(&sr.samples[count++], 0, x, y);
    };
    std::int32_t at = 0;
    // Cells are compared by their low 16 bits; -1 stays -1 and must not coincide with a real cell
    // number.
    auto cell16 = [](std::int32_t c) { return std::int16_t(c); };
    std::int16_t want = cell16(cell);
    for (std::int32_t j = 0; j < ga.height; ++j) {
        std::int32_t first = at;
        while (at < sc.itemCount && sc.pointers[at]->row == j)
            ++at;
        // Each row needs at least one edge item, as the runs of whole pixels hang on them.
        if (at == first)
            broken();
        for (std::int32_t i = first; i < at; ++i) {
            EdgeItem* e = sc.pointers[i];
            if (cell16(e->assigned) == want)
                add(e->x, j);
            if (i > first && cell16(sc.pointers[i - 1]->rightCell) == want)
                for (std::int32_t x = sc.pointers[i - 1]->x + 1; x != e->x; ++x) {
                    if (x >= ga.width) {
                        x = 0;
                        if (x == e->x)
                            break;
                    }
                    add(x, j);
                }
        }
        EdgeItem* last = sc.pointers[at - 1];
        EdgeItem* head = sc.pointers[first];
        // The run after the last item goes round the tile's right border up to the first item.
        // With a single item in the row it covers the rest of that row.
        if (cell16(last->rightCell) == want)
            for (std::int32_t x = last->x + 1;; ++x) {
                if (x >= ga.width)
                    x = 0;
                if (x == head->x)
                    break;
                add(x, j);
            }
    }
    // One random direction and a distance of up to 1/sr.s serve all pixels of the cell. Both
    // numbers are drawn even for a cell without pixels, so the random sequence depends only on the
    // number of cells.
    double r1 = double(screenRandom()), r2 = double(screenRandom());
    double angle = r1 * 360.0 / 2147483647.0 * 0.017453292519943295;
    double radius = r2 / 2147483647.0 * (1.0 / double(sr.s));
    Frac dx = dbltofrac(std::sin(angle) * radius), dy = dbltofrac(std::cos(angle) * radius);
    double F0 = sr.F[0], F1 = sr.F[1], a = sr.a;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t x, y;
        spotSamplePosition(&sr.samples[i], &x, &y);
        // Maps the pixel's centre to cell coordinates; the halves of F0 and F1 come from adding
        // 0.5 to x and y. With F = (3, 1), a = 10 and pixel (2, 1), U is 0.9 and V is 0.2. The
        // offset is added after the reduction to 0..1, so a sample can lie slightly outside.
        double U = (F0 * x + F1 * y + (F0 + F1) / 2) / a;
        double V = (F0 * y - F1 * x + (F0 - F1) / 2) / a;
        U -= std::floor(U);
        V -= std::floor(V);
        spotEvaluate(plan, dbltofrac(U) + dx, dbltofrac(V) + dy, &sr.samples[i]);
    }
    thresholdAssign(&sr, locate, count);
}

} // namespace

// Walks the edges once for the whole tile, then fills the cells in ascending number, row by row of
// B.
void supercellFill(ScreenPlan* plan, ScreenLocateProc locate)
{
    supercellEdgeWalk(plan);
    TileGeometry gb, ga;
    tileFromMatrix(plan->B, &gb);
    tileFromMatrix(plan->A, &ga);
    for (std::int32_t r = 0; r < gb.height; ++r)
        for (std::int32_t k = 0; k < gb.width; ++k)
            supercellCellFill(plan, locate, r * gb.width + k, ga);
}
