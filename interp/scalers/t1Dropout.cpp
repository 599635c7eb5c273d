// Dropout control: after the runs of every row are formed, thin parts of
// the glyph keep their pixels.  Where the outline joins runs of adjacent
// rows that share no pixel, where it turns back within a row band and
// leaves a gap in the row, and where a pointed end lies beyond the runs,
// pixels are added: a run grows by a column, or a tiny stub spliced into
// the outline makes a one-pixel run.
//
// Corner repair follows at small sizes (below).
//
// Walks along the outline step over vertices and stubs and follow link
// nodes; a node moved to splice in a stub leaves a link node behind, and an
// index held across a fix is followed to where the node went.  Glyph data is
// hostile: every walk is bounded, and the whole pass stops when its work
// budget is spent (the runs formed so far stay as they are).
#include <cstdint>
#include <initializer_list>

#include "interp/scalers/t1RasterState.h"
#include "interp/scalers/t1Transform.h"

using namespace t1raster;

namespace {

constexpr std::uint16_t kKind = kNodeSeparator; // vertex and link bits

std::int64_t budget = 0;

bool spend(std::int64_t n = 1)
{
    budget -= n;
    return budget >= 0;
}

T1Node& node(std::int32_t i) { return st.nodes[i]; }
bool isCrossing(std::int32_t i) { return (node(i).flags & kKind) == 0; }
bool isStub(std::int32_t i) { return (node(i).flags & kNodeStub) != 0; }

// Where a node held by index now lives.
std::int32_t resolve(std::int32_t i)
{
    for (int guard = 0; i >= 0 && (node(i).flags & kKind) == kKind && guard < 64; ++guard)
        i += node(i).x;
    return i;
}

// The next node of the contour in direction dir (+1 forward, -1 back),
// following link nodes and stepping over stubs; -1 when the walk is lost.
std::int32_t step(std::int32_t i, int dir)
{
    for (int guard = 0; guard < 4096; ++guard) {
        i += dir;
        if (i < 0 || i >= st.next)
            return -1;
        while ((node(i).flags & kNodeLink) != 0) {
            Fixed distance = dir > 0 ? node(i).x : node(i).y;
            std::int64_t to = std::int64_t(i) + distance;
            if (distance == 0 || to < 0 || to >= st.next || !spend())
                return -1;
            i = std::int32_t(to);
        }
        if (!isStub(i))
            return i;
    }
    return -1;
}

// The next crossing from crossing i in direction dir (over vertices).
std::int32_t crossingFrom(std::int32_t i, int dir)
{
    std::int32_t j = i;
    for (std::int32_t guard = 0; guard <= st.next; ++guard) {
        j = step(j, dir);
        if (j < 0 || !spend())
            return -1;
        if (isCrossing(j))
            return j;
    }
    return -1;
}

struct Run {
    std::int32_t l = -1, r = -1;
    std::int32_t start() const { return node(l).column; }
    std::int32_t end() const { return node(r).column; }
};

// The run a crossing bounds (its row list pairs crossings in order).
bool runOf(std::int32_t x, Run& out)
{
    if (x < 0)
        return false;
    std::int32_t* head = rowHead(rowOf(node(x).y));
    if (!head)
        return false;
    for (std::int32_t l = *head; l >= 0 && spend();) {
        std::int32_t r = node(l).link;
        if (r < 0)
            return false;
        if (l == x || r == x) {
            out = {l, r};
            return true;
        }
        l = node(r).link;
    }
    return false;
}

// Calls f(l, r) for each run of a row in order; f answers the crossing the
// walk goes on from (r, or where r went).
template <typename F>
void eachRun(std::int32_t row, F f)
{
    std::int32_t* head = rowHead(row);
    for (std::int32_t l = head ? *head : -1; l >= 0 && spend();) {
        std::int32_t r = node(l).link;
        if (r < 0)
            break;
        r = f(l, r);
        l = r >= 0 ? node(r).link : -1;
    }
}

bool touch(const Run& a, const Run& b) { return !(a.end() < b.start() || b.end() < a.start()); }

// The lower partner of a crossing and the direction towards it; -1 none.
std::int32_t lowerPartner(std::int32_t x, int* dir)
{
    std::uint16_t f = node(x).flags & 0x0003;
    if (f == 0)
        return -1;
    *dir = f == kNodeLowerIsNext ? 1 : -1;
    std::int32_t p = crossingFrom(x, *dir);
    return p >= 0 && rowOf(node(p).y) == rowOf(node(x).y) - 1 ? p : -1;
}

// The upper partner: when both neighbours lie a row higher, the next one if
// the contour rises after the crossing, else the previous one.
std::int32_t upperPartner(std::int32_t x)
{
    if (!(node(x).flags & kNodeUpperPartner))
        return -1;
    std::int32_t row = rowOf(node(x).y);
    std::int32_t n = crossingFrom(x, 1), p = crossingFrom(x, -1);
    bool nUp = n >= 0 && rowOf(node(n).y) == row + 1, pUp = p >= 0 && rowOf(node(p).y) == row + 1;
    if (nUp && pUp) {
        std::int32_t after = step(x, 1);
        return after >= 0 && node(after).y > node(x).y ? n : p;
    }
    return nUp ? n : pUp ? p : -1;
}

// One value of the outline at a column centre: the segment (a, b) in walk
// order, the walk's direction and the crossings its piece runs between.
struct Value {
    bool have = false;
    Fixed y = 0;
    std::int32_t a = -1, b = -1;
    int dir = 1;
    std::int32_t from = -1, to = -1;
};

// y of segment (a, b) at xc, when it spans xc and is not vertical.
bool valueAt(std::int32_t a, std::int32_t b, Fixed xc, Fixed* y)
{
    Fixed x0 = node(a).x, x1 = node(b).x, y0 = node(a).y, y1 = node(b).y;
    if (x0 == x1)
        return false;
    if (xc < (x0 < x1 ? x0 : x1) || xc > (x0 < x1 ? x1 : x0))
        return false;
    Fixed slope = fixedDiv(saturate(std::int64_t(y1) - y0), saturate(std::int64_t(x1) - x0));
    *y = saturate(std::int64_t(y0) + fixmul(saturate(std::int64_t(xc) - x0), slope));
    return true;
}

// Walks the piece of crossing x in direction dir to the next crossing and
// hands every value at xc to take(value); answers the crossing reached.
template <typename Take>
std::int32_t walkPiece(std::int32_t x, int dir, Fixed xc, Take take)
{
    std::int32_t prev = x;
    for (std::int32_t guard = 0; guard <= st.next && spend(); ++guard) {
        std::int32_t cur = step(prev, dir);
        if (cur < 0)
            return -1;
        Value v;
        if (valueAt(prev, cur, xc, &v.y)) {
            v.have = true;
            v.a = prev;
            v.b = cur;
            v.dir = dir;
            v.from = x;
            take(v);
        }
        if (isCrossing(cur))
            return cur;
        prev = cur;
    }
    return -1;
}

// The first node after x along direction dir lies higher than x.
bool rises(std::int32_t x, int dir)
{
    std::int32_t n = step(x, dir);
    return n >= 0 && node(n).y > node(x).y;
}

// ... or lower.
bool falls(std::int32_t x, int dir)
{
    std::int32_t n = step(x, dir);
    return n >= 0 && node(n).y < node(x).y;
}

// Grows the run of crossing e (in row r) to column c when it ends next to it.
bool extendAt(std::int32_t e, std::int32_t r, std::int32_t c)
{
    e = resolve(e);
    if (e < 0 || !isCrossing(e) || rowOf(node(e).y) != r)
        return false;
    Run run;
    if (!runOf(e, run))
        return false;
    if (run.start() == c + 1) {
        node(run.l).column = std::int16_t(c);
        return true;
    }
    if (run.end() == c) {
        node(run.r).column = std::int16_t(c + 1);
        return true;
    }
    return false;
}

// The two crossings of a value's piece, the far one first.
bool extendValue(const Value& v, std::int32_t r, std::int32_t c)
{
    if (extendAt(v.to, r, c))
        return true;
    return extendAt(isCrossing(v.a) ? v.a : v.from, r, c);
}

void stub(std::int32_t c, std::int32_t r, const Value& v);

// The left-end marks of row r by place in its list.
void markRow(std::int32_t r)
{
    std::int32_t* head = rowHead(r);
    bool left = true;
    for (std::int32_t i = head ? *head : -1; i >= 0 && spend(); i = node(i).link, left = !left)
        node(i).flags = std::uint16_t(left ? node(i).flags | kNodeLeftEnd : node(i).flags & ~kNodeLeftEnd);
}

// Replaces node from by node to in row r's list.
void replaceInRow(std::int32_t from, std::int32_t to)
{
    std::int32_t* at = rowHead(rowOf(node(to).y));
    while (at && *at >= 0 && *at != from && spend())
        at = &node(*at).link;
    if (at && *at == from)
        *at = to;
}

// Puts crossing i into its row's list after crossings with equal x.
void insertInRow(std::int32_t i)
{
    std::int32_t* at = rowHead(rowOf(node(i).y));
    while (*at >= 0 && node(*at).x <= node(i).x && spend())
        at = &node(*at).link;
    node(i).link = *at;
    *at = i;
}

struct Fix {
    std::int32_t c;     // the column
    bool highest;       // which value of the piece counts
    bool stubs;         // stubs allowed
    bool firstTwo;      // the first two values found (a pointed end)
};

// Crossings of rows whose pieces enter the band between the centre rows
// of upper and upper - 1, other than the piece walked.
void opposingValues(std::int32_t x, std::int32_t far, std::int32_t upper, Fixed xc, bool highest, Value& out)
{
    auto take = [&](const Value& v) {
        if (!out.have || (highest ? v.y < out.y : v.y > out.y))
            out = v;
    };
    for (int side = 0; side < 2; ++side) {
        std::int32_t* head = rowHead(upper - side);
        for (std::int32_t c = head ? *head : -1; c >= 0 && spend(); c = node(c).link) {
            if (c == x || c == far || isStub(c))
                continue;
            std::uint16_t f = node(c).flags;
            int dir = 0;
            bool next = (f & kNodeNextRight) != 0, prev = (f & kNodePreviousRight) != 0;
            if (side == 0 && (f & 0x0003)) {
                dir = (f & 0x0003) == kNodeLowerIsNext ? 1 : -1;
            } else if (next && prev) {
                std::int32_t after = step(c, 1);
                bool nextLower = after >= 0 && node(after).y < node(c).y;
                bool nextHigher = after >= 0 && node(after).y > node(c).y;
                dir = (side == 0 ? nextLower : nextHigher) ? 1 : -1;
            } else if (next || prev) {
                dir = next ? 1 : -1;
                if (rises(c, dir) != (side == 1))
                    dir = 0;
            }
            if (dir == 0)
                continue;
            Value best;
            std::int32_t end = walkPiece(c, dir, xc, [&](const Value& v) {
                if (!best.have || (highest ? v.y < best.y : v.y > best.y))
                    best = v;
            });
            if (best.have) {
                best.to = end;
                take(best);
            }
        }
    }
}

// Gives column c its pixel along the piece of crossing x in direction dir.
// Answers false when no extension could do it and stubs are not allowed.
bool columnFix(std::int32_t x, int dir, const Fix& fix)
{
    x = resolve(x);
    if (x < 0 || fix.c < -32767 || fix.c > 32766)
        return true;
    Fixed xc = Fixed(fix.c * 65536 + kHalf);
    Value best, second;
    std::int32_t end = walkPiece(x, dir, xc, [&](const Value& v) {
        if (fix.firstTwo) {
            if (!best.have)
                best = v;
            else if (!second.have)
                second = v;
            return;
        }
        if (!best.have || (fix.highest ? v.y > best.y : v.y < best.y)) {
            second = best;
            best = v;
        } else if (!second.have || (fix.highest ? v.y > second.y : v.y < second.y)) {
            second = v;
        }
    });
    if (!best.have)
        return true;
    best.to = end;
    second.to = end;
    Value partner;
    if (!fix.firstTwo) {
        std::int32_t upper = rowOf(node(x).y) + (rises(x, dir) ? 1 : 0);
        std::int32_t far = end >= 0 && rowOf(node(end).y) == rowOf(node(x).y) ? end : -1;
        opposingValues(x, far, upper, xc, fix.highest, partner);
    }
    if (!partner.have)
        partner = second;
    if (!partner.have)
        return true;
    std::int32_t r = std::int32_t((std::int64_t(best.y) + partner.y) >> 17);
    if (!rowHead(r))
        return true;
    if (extendValue(best, r, fix.c))
        return true;
    if (!fix.stubs)
        return false;
    if (extendValue(partner, r, fix.c))
        return true;
    Fixed centre = Fixed(std::int64_t(r) * 65536 + kHalf);
    bool towardsCentre = (best.y < centre && partner.y > best.y) || (best.y >= centre && partner.y < best.y);
    stub(fix.c, r, towardsCentre ? partner : best);
    return true;
}

// Columns a to b along a piece: near-side extensions first; from the first
// that fails, stubs from the far side back.
void fill(std::int32_t a, std::int32_t b, std::int32_t x, int dir, bool highest)
{
    for (std::int32_t c = a; c <= b; ++c) {
        if (budget < 0)
            return;
        if (!columnFix(x, dir, {c, highest, false, false})) {
            for (std::int32_t k = b; k >= c && budget >= 0; --k)
                columnFix(x, dir, {k, highest, true, false});
            return;
        }
    }
}

// The gap between the run u of crossing x and the run d of the row below.
void fillGap(std::int32_t x, int dir, const Run& u, const Run& d, bool sense)
{
    if (u.start() < d.start())
        fill(u.end(), d.start() - 1, x, dir, sense);
    else
        fill(d.end(), u.start() - 1, x, dir, !sense);
}

// The outline turns back within a row band from x to a crossing of its
// own row to the right: the columns between their runs that the turn's
// neighbouring row does not cover get their pixels.
void sameRowTurns(std::int32_t x)
{
    for (int k = 0; k < 2; ++k) {
        x = resolve(x);
        if (x < 0 || !isCrossing(x))
            return;
        std::uint16_t flag = k == 0 ? kNodeNextRight : kNodePreviousRight;
        if (!(node(x).flags & flag))
            continue;
        int dir = k == 0 ? 1 : -1;
        std::int32_t n = crossingFrom(x, dir);
        if (n < 0 || rowOf(node(n).y) != rowOf(node(x).y))
            continue;
        if ((node(x).flags & kNodeLeftEnd) && !(node(n).flags & kNodeLeftEnd))
            continue;
        Run a, b;
        if (!runOf(x, a) || !runOf(n, b) || !(a.end() < b.start()))
            continue;
        bool below = falls(x, dir);
        Run s[2];
        int count = 0;
        for (std::int32_t end : {a.l, b.r}) {
            int pd;
            std::int32_t p = below ? lowerPartner(end, &pd) : upperPartner(end);
            Run run;
            if (p >= 0 && runOf(p, run) && run.start() < run.end())
                s[count++] = run;
        }
        if (count == 2 && s[1].start() < s[0].start()) {
            Run t = s[0];
            s[0] = s[1];
            s[1] = t;
        }
        // The gap less what s[0] and s[1] cover, in order.
        std::int32_t from = a.end(), to = b.start() - 1;
        std::int32_t pieces[3][2];
        int np = 0;
        for (int i = 0; i <= count && from <= to; ++i) {
            std::int32_t stop = i < count ? s[i].start() - 1 : to;
            if (stop > to)
                stop = to;
            if (stop >= from)
                pieces[np][0] = from, pieces[np][1] = stop, ++np;
            if (i < count && s[i].end() > from)
                from = s[i].end();
        }
        for (int i = 0; i < np; ++i)
            fill(pieces[i][0], pieces[i][1], x, dir, !below);
    }
}

// The dropout rules for the run (l, r).
void runRules(std::int32_t l, std::int32_t r)
{
    int ld = 0, rd = 0;
    std::int32_t lp = lowerPartner(l, &ld);
    std::int32_t rp = lowerPartner(r, &rd);
    Run up, down;
    if (lp >= 0 && (node(lp).flags & kNodeLeftEnd) && rp >= 0 && node(lp).link == rp) {
        if (runOf(l, up) && runOf(lp, down) && !touch(up, down))
            fillGap(l, ld, up, down, true);
    } else {
        if (lp >= 0 && runOf(l, up) && runOf(lp, down) && !touch(up, down))
            fillGap(l, ld, up, down, true);
        r = resolve(r);
        rp = r >= 0 ? lowerPartner(r, &rd) : -1;
        if (rp >= 0 && runOf(r, up) && runOf(rp, down) && !touch(up, down))
            fillGap(r, rd, up, down, false);
    }
    sameRowTurns(l);
    sameRowTurns(r);
}

// A pointed end: every column between its runs and the tip whose centre
// lies inside the tip gets its pixel.
void extremum(std::int32_t v, bool minimum)
{
    v = resolve(v);
    for (std::int32_t guard = 0; v >= 0 && (node(v).flags & kKind) != kNodeVertex && guard < 64; ++guard)
        v = step(v, 1);
    if (v < 0)
        return;
    T1Node& V = node(v);
    if ((V.x & 0xFFFF) == kHalf)
        V.x += minimum ? 1 : -1;
    std::int32_t p = crossingFrom(v, -1), n = crossingFrom(v, 1);
    Run pr, nr;
    if (p < 0 || n < 0 || !runOf(p, pr) || !runOf(n, nr))
        return;
    std::int64_t tip = (std::int64_t(V.x) + kHalf) >> 16;
    if (minimum) {
        std::int64_t from = (pr.start() < nr.start() ? pr.start() : nr.start()) - 1;
        for (std::int64_t j = from; j >= tip && budget >= 0; --j)
            columnFix(p, 1, {std::int32_t(j), true, true, true});
    } else {
        std::int64_t from = pr.end() > nr.end() ? pr.end() : nr.end();
        for (std::int64_t j = from; j <= tip - 1 && budget >= 0; ++j)
            columnFix(p, 1, {std::int32_t(j), true, true, true});
    }
}

void extrema(const ExtremumList& list, bool minimum)
{
    std::int32_t count = 0;
    for (std::int32_t v = list.head; v >= 0 && count <= st.next && budget >= 0; ++count) {
        std::int32_t nextEntry = node(resolve(v)).link;
        extremum(v, minimum);
        v = nextEntry;
    }
}

// Where a stub's crossing goes in row r near column c's centre: inside a
// run (split around the stub) or outside every run.
Fixed stubPosition(std::int32_t r, std::int32_t c, bool* inside)
{
    Fixed x = Fixed(c * 65536 + kHalf);
    *inside = false;
    std::int32_t* head = rowHead(r);
    for (std::int32_t l = *head; l >= 0 && spend();) {
        std::int32_t rr = node(l).link;
        if (rr < 0)
            break;
        Fixed lx = node(l).x, rx = node(rr).x;
        if (std::int64_t(lx) > std::int64_t(x) + 1)
            break;
        if (std::int64_t(lx) < std::int64_t(x) - 1 && std::int64_t(rx) > std::int64_t(x) + 1) {
            *inside = true;
            break;
        }
        if (rx >= x - 1) {
            for (;;) {
                std::int32_t nl = node(rr).link;
                std::int32_t nr = nl >= 0 ? node(nl).link : -1;
                if (nr < 0 || std::int64_t(node(nl).x) - rx > 4) {
                    return saturate(std::int64_t(rx) + 2);
                }
                if (std::int64_t(node(nr).x) - node(nl).x > 4) {
                    *inside = true;
                    return saturate(std::int64_t(node(nl).x) + 2);
                }
                rr = nr;
                rx = node(rr).x;
                if (!spend())
                    return saturate(std::int64_t(rx) + 2);
            }
        }
        l = node(rr).link;
    }
    return x;
}

// A one-pixel stub at column c of row r on the segment of value v.
void stub(std::int32_t c, std::int32_t r, const Value& v)
{
    std::int32_t s = resolve(v.dir > 0 ? v.a : v.b), e = resolve(v.dir > 0 ? v.b : v.a);
    if (s < 0 || e < 0 || node(s).x == node(e).x)
        return;
    for (std::int32_t end : {v.from, v.to}) {
        Run run;
        end = resolve(end);
        if (end >= 0 && isCrossing(end) && rowOf(node(end).y) == r && runOf(end, run) && run.start() <= c &&
            c < run.end())
            return;
    }
    // A row with an odd number of crossings (a contour left open) pairs
    // them up only as far as it goes; a stub would shift its pairs.
    std::int32_t count = 0;
    for (std::int32_t i = *rowHead(r); i >= 0 && spend(); i = node(i).link)
        ++count;
    if (count & 1)
        return;
    if (st.limit - st.next < 8)
        throw T1NodeStoreFull{};
    bool inside;
    Fixed x = stubPosition(r, c, &inside);
    Fixed yr = Fixed(std::int64_t(r) * 65536 + kHalf);
    Fixed sy = node(s).y > yr || node(e).y > yr ? -1 : 1;
    Fixed o = x < node(s).x ? 1 : -1;
    x = saturate(std::int64_t(x) < std::int64_t(kSaturateLow) + 2 ? kSaturateLow + 2 : x);
    x = x > kSaturateHigh - 2 ? kSaturateHigh - 2 : x;
    bool sCrossing = isCrossing(s), eCrossing = isCrossing(e);

    // s moves to the top of the store: a link node leading back, s itself,
    // the stub, a link node leading on.
    std::int32_t back = allocate(kNodeSeparator, 0, 0);
    node(back).y = (s - 1) - back;
    std::int32_t moved = st.next;
    T1Node copy = node(s);
    allocate(0, 0, 0);
    node(moved) = copy;
    if (sCrossing)
        allocate(kNodeVertex | kNodeStub, x + o, yr - sy);
    std::int32_t t = allocate(kNodeStub, x + o, yr);
    allocate(kNodeVertex | kNodeStub, x, yr + sy);
    std::int32_t u = allocate(kNodeStub, x - o, yr);
    if (eCrossing)
        allocate(kNodeVertex | kNodeStub, x - o, yr - sy);
    std::int32_t lastStub = st.next - 1;
    std::int32_t on = allocate(kNodeSeparator, 0, 0);
    node(on).x = (s + 1) - on;
    T1Node& old = node(s);
    old.flags = kNodeSeparator;
    old.x = moved - s;
    old.y = lastStub - s;
    if (sCrossing)
        replaceInRow(s, moved);

    std::int32_t left = node(t).x < node(u).x ? t : u, right = left == t ? u : t;
    node(left).column = std::int16_t(c);
    node(right).column = std::int16_t(inside ? c : c + 1);
    insertInRow(u);
    insertInRow(t);
    markRow(r);
    if (r < st.firstRow)
        st.firstRow = r;
    if (r > st.lastRow)
        st.lastRow = r;
}

} // namespace

void type1DropoutControl()
{
    budget = 1 << 22;
    for (std::int32_t row = st.lastRow; row >= st.firstRow && budget >= 0; --row)
        eachRun(row, [](std::int32_t l, std::int32_t r) {
            runRules(l, r);
            return resolve(r);
        });
    extrema(st.glyphMin, true);
    extrema(st.glyphMax, false);
}


// Corner repair, at small sizes: where set pixels of two runs touch only at
// a corner, or two runs of a row now touch end to start, one pixel of the
// pair is moved or removed by a fixed table of neighbourhood patterns.  An
// interval of a row is a crossing and the next crossing of its row list:
// a run when the first is a left crossing, the gap after a run otherwise.
namespace {

constexpr int kUndetermined = 255;

// Direction of a neighbour offset; 8 for (0, 0).
int direction(std::int32_t dx, std::int32_t dy)
{
    static const int table[3][3] = {{6, 7, 0}, {5, 8, 1}, {4, 3, 2}}; // [dx + 1][dy + 1]
    if (dx < -1 || dx > 1 || dy < -1 || dy > 1)
        return 8;
    return table[dx + 1][dy + 1];
}

bool isLeft(std::int32_t x) { return (node(x).flags & kNodeLeftEnd) != 0; }

// A stub's two crossings follow each other along its row: each has a
// neighbour in the row, as a turn of the outline has.
bool sameRowNeighbour(std::int32_t x)
{
    return (node(x).flags & (kNodeNextRight | kNodePreviousRight | kNodeStub)) != 0;
}
bool moved(std::int32_t x) { return (node(x).flags & kNodeMoved) != 0; }
std::int32_t col(std::int32_t x) { return node(x).column; }

struct Bounds {
    std::int32_t firstColumn, lastColumn;
} bounds;

// A pixel is set when a run of its row covers it.
bool isSet(std::int32_t c, std::int32_t r)
{
    if (r < st.firstRow || r > st.lastRow)
        return false;
    bool set = false;
    eachRun(r, [&](std::int32_t l, std::int32_t rr) {
        set = set || (col(l) <= c && c < col(rr));
        return set ? -1 : rr;
    });
    return set;
}

// Bits of one row (offset e) from the runs from crossing t to crossing u.
int rowBits(std::int32_t t, std::int32_t u, int e, std::int32_t a, bool old)
{
    if (node(u).x < node(t).x)
        return 0;
    int bits = 0;
    bool remembered = false;
    for (std::int32_t l = t; l >= 0 && spend();) {
        std::int32_t r = node(l).link;
        if (r < 0)
            break;
        std::int32_t first = col(l) - a, last = col(r) - a - 1;
        if (old && moved(l))
            --first;
        if (old && moved(r))
            ++last;
        bool stop = false;
        bool lone = !sameRowNeighbour(r);
        bool skip = false;
        if (lone && last == -1) {
            remembered = true;
            skip = e == 0;
        } else if (lone && last == 0 && (e == 0 || remembered)) {
            stop = true;
        }
        if (!skip) {
            first = first < -1 ? -1 : first;
            last = last > 1 ? 1 : last;
            for (std::int32_t off = first; off <= last; ++off)
                if (!(e == 0 && off == 0))
                    bits |= 1 << direction(off, e);
        }
        if (stop || l == u || r == u)
            break;
        l = node(r).link;
    }
    return bits;
}

// The crossings of a row with a partner in the row beside (below: lower
// partners, above: upper partners): c1 before `before` whose partner lies
// furthest right, c2 after c1 whose partner lies furthest left.
bool partnerSpan(std::int32_t head, std::int32_t before, bool below, std::int32_t* c1, std::int32_t* c2,
                 std::int32_t* t, std::int32_t* u)
{
    auto partner = [&](std::int32_t c) {
        int dir;
        return below ? lowerPartner(c, &dir) : upperPartner(c);
    };
    *c1 = *c2 = -1;
    std::int32_t c = head;
    for (; c >= 0 && c != before && spend(); c = node(c).link) {
        std::int32_t p = partner(c);
        if (p >= 0 && (*c1 < 0 || node(p).x > node(*t).x)) {
            *c1 = c;
            *t = p;
        }
    }
    if (*c1 < 0)
        return false;
    for (c = node(*c1).link; c >= 0 && spend(); c = node(c).link) {
        std::int32_t p = partner(c);
        if (p >= 0 && (*c2 < 0 || node(p).x < node(*u).x)) {
            *c2 = c;
            *u = p;
        }
    }
    return *c2 >= 0;
}

// Bits of a whole row: where no crossing of the own row has a partner in
// it (stubs, which carry no partners, or contours that cross).
int wholeRowBits(std::int32_t r, int e, std::int32_t a, bool old)
{
    std::int32_t* head = rowHead(r);
    if (!head || *head < 0)
        return 0;
    std::int32_t last = *head;
    for (std::int32_t c = *head; c >= 0 && spend(); c = node(c).link)
        last = c;
    return rowBits(*head, last, e, a, old);
}

// The neighbourhood code of pixel a of the interval starting at x.
int code(std::int32_t x, std::int32_t a, bool old)
{
    std::int32_t n = node(x).link;
    if (n < 0 || node(x).x == node(n).x)
        return kUndetermined;
    std::int32_t row = rowOf(node(x).y);
    std::int32_t head = *rowHead(row);
    // Stubs carry no partner or same-row marks to read the neighbourhood
    // from: next to one the code is left undetermined.
    for (std::int32_t r = row - 1; r <= row + 1; ++r) {
        std::int32_t* h = rowHead(r);
        for (std::int32_t c = h ? *h : -1; c >= 0 && spend(); c = node(c).link)
            if (isStub(c) && node(c).column >= a - 2 && node(c).column <= a + 3)
                return kUndetermined;
    }
    bool below = true, above = true;
    for (std::int32_t c = head; c >= 0 && c != n && spend(); c = node(c).link)
        for (int k = 0; k < 2; ++k) {
            if (!(node(c).flags & (k == 0 ? kNodeNextRight : kNodePreviousRight)))
                continue;
            int dir = k == 0 ? 1 : -1;
            std::int32_t m = crossingFrom(c, dir);
            if (m < 0 || node(m).x <= node(x).x)
                continue;
            if (isLeft(c) == isLeft(m))
                return kUndetermined;
            std::int32_t after = step(c, dir);
            if (after >= 0 && node(after).y > node(x).y)
                above = false;
            else
                below = false;
        }
    int bits = 0, dir;
    std::int32_t c1 = -1, c2 = -1, c3 = -1, c4 = -1, t, u;
    bool haveBelow = false, haveAbove = false;
    if (below) {
        if (partnerSpan(head, n, true, &c1, &c2, &t, &u)) {
            if (!isLeft(t) || isLeft(u) || node(t).x >= node(u).x)
                return kUndetermined;
            bits |= rowBits(t, u, -1, a, old);
            haveBelow = true;
        } else {
            bits |= wholeRowBits(row - 1, -1, a, old);
        }
    } else if (lowerPartner(x, &dir) >= 0 || lowerPartner(n, &dir) >= 0) {
        return kUndetermined;
    }
    if (above) {
        if (partnerSpan(head, n, false, &c3, &c4, &t, &u)) {
            if (!isLeft(t) || isLeft(u) || node(t).x >= node(u).x)
                return kUndetermined;
            bits |= rowBits(t, u, 1, a, old);
            haveAbove = true;
        } else {
            bits |= wholeRowBits(row + 1, 1, a, old);
        }
    } else if (upperPartner(x) >= 0 || upperPartner(n) >= 0) {
        return kUndetermined;
    }
    std::int32_t first = head, last = head;
    for (std::int32_t c = head; c >= 0 && spend(); c = node(c).link)
        last = c;
    if (haveBelow && haveAbove) {
        first = node(c1).x <= node(c3).x ? c1 : c3;
        last = node(c2).x >= node(c4).x ? c2 : c4;
    } else if (haveBelow) {
        first = c1;
        last = c2;
    } else if (haveAbove) {
        first = c3;
        last = c4;
    }
    if (!isLeft(first) || isLeft(last))
        return kUndetermined;
    bits |= rowBits(first, last, 0, a, old);
    return bits == 0xFF ? kUndetermined : bits;
}

struct Action {
    std::uint8_t remove; // else a move
    std::uint8_t dir;
    std::uint8_t priority;
};

struct Pattern {
    std::uint16_t key; // code << 8 | (d + g) & 7
    Action actions[3];
};

constexpr Action M(int dir, int p) { return {0, std::uint8_t(dir), std::uint8_t(p)}; }
constexpr Action R(int p) { return {1, 0, std::uint8_t(p)}; }

// Sorted by key.
constexpr Pattern kPatterns[] = {
    {0x0102, {M(7, 40), R(24)}}, {0x0103, {M(7, 40), R(24)}}, {0x0104, {M(7, 40), M(1, 40), R(24)}},
    {0x0105, {M(1, 40), R(24)}}, {0x0106, {M(1, 40), R(24)}}, {0x0203, {R(10)}},
    {0x0204, {R(24)}},           {0x0205, {R(24)}},           {0x0206, {R(24)}},
    {0x0207, {R(10)}},           {0x0303, {R(6)}},            {0x0304, {R(20)}},
    {0x0305, {R(20)}},           {0x0306, {R(20)}},           {0x0504, {M(1, 32)}},
    {0x0505, {M(1, 32)}},        {0x0506, {M(1, 32)}},        {0x0604, {R(20)}},
    {0x0605, {R(20)}},           {0x0606, {R(20)}},           {0x0607, {R(6)}},
    {0x0704, {R(18)}},           {0x0705, {R(18)}},           {0x0706, {R(18)}},
    {0x0905, {M(1, 14)}},        {0x0906, {M(1, 36)}},        {0x0A05, {R(8)}},
    {0x0A06, {R(22)}},           {0x0A07, {R(8)}},            {0x0B05, {R(8)}},
    {0x0B06, {R(22)}},           {0x0E05, {R(4)}},            {0x0E06, {R(18)}},
    {0x0E07, {R(4)}},            {0x0F05, {R(4)}},            {0x0F06, {R(18)}},
    {0x1206, {M(3, 36)}},        {0x1207, {M(3, 14)}},        {0x1306, {M(3, 36)}},
    {0x1706, {M(3, 36)}},        {0x1906, {M(1, 36)}},        {0x1A06, {R(22)}},
    {0x1A07, {R(8)}},            {0x1B06, {R(18)}},           {0x1E06, {R(18)}},
    {0x1E07, {R(4)}},            {0x1F06, {R(18)}},
};
static_assert(sizeof kPatterns / sizeof kPatterns[0] == 47);

int rotate(int c, int k) { return ((c << k) | (c >> (8 - k))) & 0xFF; }

// A pixel's actions, ended by priority 0; the code they came from.
struct Actions {
    Action list[4] = {};
    int at = 0;
    int code = 0;
    int priority() const { return list[at].priority; }
};

Actions actionsOf(std::int32_t x, std::int32_t a, int d)
{
    Actions out;
    int c = code(x, a, true);
    out.code = c;
    if (c == 0 || c == kUndetermined)
        return out;
    int choice = c, g = 0;
    for (int k = 2; k <= 6; k += 2) {
        int r = rotate(c, k);
        if (r < choice && (r & 3))
            choice = r, g = k;
    }
    if ((choice == 1 || choice == 2) && code(x, a, false) == 0)
        return out;
    int key = (choice << 8) | ((d + g) & 7);
    int lo = 0, hi = int(sizeof kPatterns / sizeof kPatterns[0]) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (kPatterns[mid].key == key) {
            for (int i = 0; i < 3 && kPatterns[mid].actions[i].priority; ++i) {
                out.list[i] = kPatterns[mid].actions[i];
                out.list[i].dir = std::uint8_t((out.list[i].dir - g) & 7);
            }
            break;
        }
        if (kPatterns[mid].key < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return out;
}

bool endPixel(std::int32_t x, std::int32_t a)
{
    std::int32_t n = node(x).link;
    return (a == col(x) && !moved(x)) || (a == col(n) - 1 && !moved(n));
}

void removePixel(std::int32_t x, std::int32_t a)
{
    std::int32_t n = node(x).link;
    if (a == col(x) && !moved(x)) {
        node(x).column = std::int16_t(a + 1);
        node(x).flags |= kNodeMoved;
    } else {
        node(n).column = std::int16_t(a);
        node(n).flags |= kNodeMoved;
    }
}

// Grows a run of row r to take column a: one ending at a (or emptied with
// its moved end at a - 1) when left, one starting at a + 1 (or emptied with
// its moved start at a + 2) when not.
bool growRow(std::int32_t r, std::int32_t a, bool left)
{
    std::int32_t* head = rowHead(r);
    for (std::int32_t l = head ? *head : -1; l >= 0 && spend();) {
        std::int32_t rr = node(l).link;
        if (rr < 0)
            break;
        if (left && col(rr) == a) {
            node(rr).column = std::int16_t(a + 1);
            return true;
        }
        if (left && moved(rr) && col(rr) == a - 1 && col(l) >= col(rr)) {
            node(l).column = std::int16_t(a);
            node(rr).column = std::int16_t(a + 1);
            node(l).flags |= kNodeMoved;
            return true;
        }
        if (!left && col(l) == a + 1) {
            node(l).column = std::int16_t(a);
            return true;
        }
        if (!left && moved(l) && col(l) == a + 2 && col(rr) <= col(l)) {
            node(l).column = std::int16_t(a);
            node(rr).column = std::int16_t(a + 1);
            node(rr).flags |= kNodeMoved;
            return true;
        }
        l = node(rr).link;
    }
    return false;
}

bool apply(const Action& act, std::int32_t x, std::int32_t a, int pixelCode)
{
    std::int32_t r = rowOf(node(x).y);
    std::int32_t n = node(x).link;
    if (act.remove) {
        if (!endPixel(x, a))
            return false;
        removePixel(x, a);
        return true;
    }
    switch (act.dir) {
    case 1:
    case 5: {
        int s = act.dir == 1 ? 1 : -1;
        if ((s > 0 ? r == st.lastRow : r == st.firstRow) || isSet(a - 1, r + 2 * s) || isSet(a, r + 2 * s) ||
            isSet(a + 1, r + 2 * s) || isSet(a, r + s) || !endPixel(x, a))
            return false;
        int leftBit = s > 0 ? 0 : 6, rightBit = s > 0 ? 2 : 4;
        bool grown = ((pixelCode >> leftBit) & 1) && growRow(r + s, a, true);
        if (!grown)
            grown = ((pixelCode >> rightBit) & 1) && growRow(r + s, a, false);
        if (!grown)
            return false;
        removePixel(x, a);
        return true;
    }
    case 3:
    case 7: {
        int s = act.dir == 3 ? 1 : -1;
        if (col(n) - col(x) != 1 || a == (s > 0 ? bounds.lastColumn : bounds.firstColumn))
            return false;
        if (isSet(a + 2 * s, r - 1) || isSet(a + 2 * s, r) || isSet(a + 2 * s, r + 1) || isSet(a + s, r))
            return false;
        node(x).column = std::int16_t(col(x) + s);
        node(n).column = std::int16_t(col(n) + s);
        return true;
    }
    default:
        return true; // diagonal moves change nothing
    }
}

// Character-space y (then x) of a pixel centre, for the tie between two.
T1Point characterCentre(std::int32_t x, std::int32_t a)
{
    T1Point p{Fixed(a * 65536 + kHalf), node(x).y};
    if (t1Transforms.inverseFull)
        t1Inverse(p.x, p.y, &p);
    return p;
}

// Pixel a1 of the interval at x1 and pixel a2 of the interval at x2.
void repairPair(std::int32_t x1, std::int32_t a1, std::int32_t x2, std::int32_t a2)
{
    std::int32_t r1 = rowOf(node(x1).y), r2 = rowOf(node(x2).y);
    Actions p1 = actionsOf(x1, a1, direction(a2 - a1, r2 - r1));
    Actions p2 = actionsOf(x2, a2, direction(a1 - a2, r1 - r2));

    for (int guard = 0; guard < 8; ++guard) {
        int q1 = p1.priority(), q2 = p2.priority();
        if (q1 == 0 && q2 == 0)
            return;
        if (q1 == q2) {
            T1Point c1 = characterCentre(x1, a1), c2 = characterCentre(x2, a2);
            Actions& winner = c1.y < c2.y || (c1.y == c2.y && c2.x < c1.x) ? p1 : p2;
            for (int i = winner.at; winner.list[i].priority; ++i)
                ++winner.list[i].priority;
            q1 = p1.priority();
            q2 = p2.priority();
        }
        bool first = q1 > q2;
        Actions& take = first ? p1 : p2;
        const Action act = take.list[take.at++];

        if (first ? apply(act, x1, a1, p1.code) : apply(act, x2, a2, p2.code))
            return;
    }
}

// Two intervals, by their first crossings: a pair of pixels where they
// touch end to start, or meet at a column in adjacent rows.
void offer(std::int32_t i, std::int32_t j)
{
    if (i < 0 || j < 0 || node(i).link < 0 || node(j).link < 0)
        return;
    std::int32_t is = col(i), ie = col(node(i).link), js = col(j), je = col(node(j).link);
    if (is >= ie || js >= je)
        return;
    bool iFirst = is <= js;
    std::int32_t a = iFirst ? i : j, b = iFirst ? j : i;
    std::int32_t as = iFirst ? is : js, ae = iFirst ? ie : je, bs = iFirst ? js : is, be = iFirst ? je : ie;
    bool rows = rowOf(node(a).y) != rowOf(node(b).y);
    if (bs == ae)
        repairPair(a, ae - 1, b, bs);
    else if (rows && bs == ae - 1)
        repairPair(a, bs, b, bs);
    else if (rows && ae - as == 1 && bs <= as && as < be)
        repairPair(a, as, b, as);
    else if (rows && be - bs == 1 && as <= bs && bs < ae)
        repairPair(a, bs, b, bs);
}

// Two intervals meeting at a corner: the run the later one's first
// crossing bounds and the interval after the earlier one.
void testIntervals(std::int32_t x, std::int32_t y)
{
    if (x < 0 || y < 0 || node(x).link < 0 || node(y).link < 0)
        return;
    if (col(x) >= col(node(x).link) || col(y) >= col(node(y).link))
        return;
    bool yLater = col(y) >= col(x);
    std::int32_t i1 = yLater ? y : x, i2 = yLater ? x : y;
    if (col(i1) != col(node(i2).link))
        return;
    std::int32_t run = i1;
    if (!isLeft(i1)) {
        Run bounded;
        if (!runOf(i1, bounded))
            return;
        run = bounded.l;
    }
    offer(run, node(i2).link);
}

// The crossing before x in its row list, -1 when x is the first.
std::int32_t beforeInRow(std::int32_t x)
{
    std::int32_t prev = -1;
    for (std::int32_t c = *rowHead(rowOf(node(x).y)); c >= 0 && c != x && spend(); c = node(c).link)
        prev = c;
    return prev;
}

void cornerRuns(std::int32_t row)
{
    std::int32_t* head = rowHead(row);
    for (std::int32_t l = head ? *head : -1; l >= 0 && budget >= 0;) {
        std::int32_t r = node(l).link;
        if (r < 0)
            break;
        std::int32_t l2 = node(r).link, r2 = l2 >= 0 ? node(l2).link : -1;
        // The turns of the run's left crossing against the row they turn to.
        for (int k = 0; k < 2; ++k) {
            if (!(node(l).flags & (k == 0 ? kNodeNextRight : kNodePreviousRight)))
                continue;
            int dir = k == 0 ? 1 : -1;
            std::int32_t m = crossingFrom(l, dir);
            if (m < 0 || isLeft(m))
                continue;
            std::int32_t* side = rowHead(row + (rises(l, dir) ? 1 : -1));
            for (std::int32_t sl = side ? *side : -1; sl >= 0 && spend();) {
                std::int32_t sr = node(sl).link;
                if (sr < 0 || col(sl) > col(r))
                    break;
                if (col(sr) >= col(l))
                    offer(l, sl);
                sl = node(sr).link;
            }
        }
        // The gap after the run against the intervals of the row below.
        if (l2 >= 0 && r2 >= 0) {
            int d;
            std::int32_t rp = lowerPartner(r, &d), l2p = lowerPartner(l2, &d);
            if (rp >= 0 && isLeft(rp) && l2p >= 0 && l2p == node(rp).link) {
                if (col(l2p) < col(r) || col(l2) < col(rp))
                    testIntervals(r, rp);
            } else {
                std::int32_t np = rp >= 0 ? node(rp).link : -1;
                if (rp >= 0 && !isLeft(rp) && np >= 0 && (col(r) >= col(np) || col(rp) >= col(l2)))
                    testIntervals(r, rp);
                std::int32_t q = l2p >= 0 && isLeft(l2p) ? beforeInRow(l2p) : -1;
                if (q >= 0 && (col(r) >= col(l2p) || col(q) >= col(l2)))
                    testIntervals(r, q);
            }
        }
        l = l2;
    }
}

} // namespace

void type1CornerRepair()
{
    if (budget < 0)
        return;
    budget += 1 << 22;
    bounds = {0x7FFFFFFF, -0x7FFFFFFF};
    for (std::int32_t row = st.firstRow; row <= st.lastRow; ++row)
        eachRun(row, [](std::int32_t l, std::int32_t r) {
            if (col(l) < col(r)) {
                bounds.firstColumn = col(l) < bounds.firstColumn ? col(l) : bounds.firstColumn;
                bounds.lastColumn = col(r) - 1 > bounds.lastColumn ? col(r) - 1 : bounds.lastColumn;
            }
            return r;
        });
    // Runs of a row that touch end to start.
    for (std::int32_t row = st.lastRow; row >= st.firstRow && budget >= 0; --row)
        eachRun(row, [](std::int32_t l, std::int32_t r) {
            std::int32_t l2 = node(r).link;
            if (l2 >= 0 && node(l2).link >= 0 && col(r) >= col(l2) && !sameRowNeighbour(r))
                offer(l, l2);
            return r;
        });
    for (std::int32_t row = st.lastRow; row >= st.firstRow && budget >= 0; --row)
        cornerRuns(row);
}
