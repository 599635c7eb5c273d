/*
 * Collects outline points in a small buffer, cuts the edges between them into crossings with
 * pixel-centre rows, and turns those crossings into sorted column runs. Control goes from the work
 * buffer through Begin, the move, line, curve and close calls, to End; the shared state st carries
 * everything between them. Curves are flattened into line calls, and buffered points pass through
 * flush, buildEdges and segment, which append nodes in contour order. Closing a contour joins its
 * chain into a ring between two separator nodes. End then threads the crossings into a list per
 * row, fixes their columns, runs the dropout and corner passes, and writes the merged runs.
 */
#include "interp/scalers/t1Raster.h"

#include <cstring>

#include "interp/scalers/t1RasterState.h"

namespace t1raster {

// There is one instance for the whole module, so a glyph must be finished or abandoned before the
// next Begin, which resets it.
RasterState st;

// Hands out the next slot by index and sets all five fields, since the slot may hold data from an
// earlier glyph. A throw here can leave a contour half built, so the glyph has to start again from
// Begin.
std::int32_t allocate(std::uint16_t flags, Fixed x, Fixed y)
{
    if (st.next >= st.limit)
        throw T1NodeStoreFull{};
    T1Node& n = st.nodes[st.next];
    n.flags = flags;
    n.column = 0;
    n.link = -1;
    n.x = x;
    n.y = y;
    return st.next++;
}

} // namespace t1raster

using namespace t1raster;

namespace {

// Indexed by slope class. The values are negative because End subtracts them from a left crossing
// and adds them to a right one, which narrows the run at both ends, by up to half a pixel in class
// 5.
constexpr Fixed kSlopeTable[6] = {0, -0x1000, -0x4AFB, -0x5DB4, -0x6F26, -0x8000};


void extendBox(const T1Point& p)
{
    if (p.x < st.xMin)
        st.xMin = p.x;
    if (p.x > st.xMax)
        st.xMax = p.x;
    if (p.y < st.yMin)
        st.yMin = p.y;
    if (p.y > st.yMax)
        st.yMax = p.y;
}


// Moves a y lying exactly on a row centre up by 1/65536, for example 0x28000 to 0x28001. Without
// this, a vertex on a centre between two downward segments would be counted by both, and the
// left-right pairing of its row would break.
Fixed nudged(Fixed y) { return (y & 0xFFFF) == kHalf ? y + 1 : y; }

// The slope is dx/dy, so class 1 is nearly vertical and class 5 nearly horizontal. The sign is
// ignored: a slope of -1 has magnitude 0x10000 and falls in class 2.
int slopeClass(Fixed s)
{
    // Negating in unsigned arithmetic keeps the most negative value well defined.
    std::uint32_t a = s < 0 ? std::uint32_t(0) - std::uint32_t(s) : std::uint32_t(s);
    if (a <= 0x21B4)
        return 1;
    if (a < 0x14DA0)
        return 2;
    if (a < 0x26A0A)
        return 3;
    if (a <= 0x79882)
        return 4;
    return 5;
}

// The partner and same-row flags between a crossing and the one after it
// in contour order.
void linkPair(std::int32_t earlier, std::int32_t later)
{
    // Both nodes record the relation, each from its own side. The pair of bits is cleared before
    // one is set, so a node names at most one lower neighbour and one same-row neighbour, and the
    // latest link wins. On one row the left node carries the flag, and equal x counts as the later
    // node being to the right.
    T1Node& a = st.nodes[earlier];
    T1Node& b = st.nodes[later];
    std::int32_t ra = rowOf(a.y), rb = rowOf(b.y);
    if (rb < ra) {
        a.flags = std::uint16_t((a.flags & ~0x0003) | kNodeLowerIsNext);
        b.flags |= kNodeUpperPartner;
    } else if (rb > ra) {
        b.flags = std::uint16_t((b.flags & ~0x0003) | kNodeLowerIsPrevious);
        a.flags |= kNodeUpperPartner;
    } else if (b.x < a.x) {
        b.flags = std::uint16_t((b.flags & ~0x000C) | kNodePreviousRight);
    } else {
        a.flags = std::uint16_t((a.flags & ~0x000C) | kNodeNextRight);
    }
}

// Crossings must arrive in contour order, because each one is linked to the one before it. The
// slope class goes into bits 4 to 7, where End reads it back through kNodeSlopeClass; it stays 0
// when slope adjustment is off.
void addCrossing(Fixed x, Fixed y, Fixed slope)
{
    std::uint16_t flags = 0;
    if (st.modes.slopeAdjust)
        flags = std::uint16_t(slopeClass(slope) << 4);
    std::int32_t n = allocate(flags, x, y);
    if (st.lastCrossing >= 0)
        linkPair(st.lastCrossing, n);
    else
        st.firstCrossing = n;
    st.lastCrossing = n;
    st.crossed = true;
}

Fixed crossX(const T1Point& q, Fixed s, Fixed y) { return saturate(std::int64_t(q.x) + fixmul(s, saturate(std::int64_t(y) - q.y))); }

// Uses the link field of the vertex as the list pointer. That field is free because End threads
// crossings into rows and skips vertices.
void pushExtremum(ExtremumList& list, std::int32_t vertex)
{
    st.nodes[vertex].link = -1;
    if (list.tail >= 0)
        st.nodes[list.tail].link = vertex;
    else
        list.head = vertex;
    list.tail = vertex;
}

// Splices the whole chain by its ends without walking it. An empty source must return early, or
// the target would lose its tail.
void appendList(ExtremumList& to, const ExtremumList& from)
{
    if (from.head < 0)
        return;
    if (to.tail >= 0)
        st.nodes[to.tail].link = from.head;
    else
        to.head = from.head;
    to.tail = from.tail;
}

// The segment from q to p, both within the band, going in horizontal
// direction h.
void segment(T1Point q, T1Point p, Fixed s, Horizontal h)
{
    // The vertex at q is created on first demand and at most once, and always before the crossings
    // of this segment, so that store order stays contour order. The first segment of a contour
    // always creates one, since the vertical direction starts as None.
    std::int32_t vertex = -1;
    auto vertexAtQ = [&] {
        if (vertex < 0)
            vertex = allocate(kNodeVertex, q.x, q.y);
        return vertex;
    };
    if (st.modes.everyVertex)
        vertexAtQ();
    // A turn in x: the vertex is an extreme of the contour.
    if (st.horizontal != Horizontal::None && h != st.horizontal) {
        // A vertical side counts as a turn at both ends. Leftward, vertical, rightward gives two
        // minima, while a vertical step inside a rightward stretch gives a maximum at its start
        // and a minimum at its end.
        if (h == Horizontal::Increasing || (h == Horizontal::Vertical && st.horizontal == Horizontal::Decreasing))
            pushExtremum(st.contourMin, vertexAtQ());
        else
            pushExtremum(st.contourMax, vertexAtQ());
    }
    st.horizontal = h;
    if (p.y < q.y) {
        if (st.vertical != Vertical::Down)
            vertexAtQ();
        // The highest row centre at or below q. From 3.2 it is 2.5, so a segment ending at 0.8
        // gets crossings at 2.5 and 1.5. The 64-bit arithmetic keeps values near the ends of the
        // range from wrapping.
        std::int64_t c = ((std::int64_t(q.y) - kHalf) & ~std::int64_t(0xFFFF)) + kHalf;
        if (c >= p.y) {
            // The multiplication is done once; after that x moves by one slope per row. It is held
            // in 64 bits and saturated only when stored, so stepping cannot overflow.
            std::int64_t x = crossX(q, s, Fixed(c));
            for (; c >= p.y; c -= kFixedOne) {
                addCrossing(saturate(x), Fixed(c), s);
                x -= s;
            }
        }
        st.vertical = Vertical::Down;
    } else if (p.y > q.y) {
        if (st.vertical != Vertical::Up)
            vertexAtQ();
        // The lowest row centre strictly above q: 3.5 from 3.2, and 4.5 from 3.7.
        std::int64_t c = ((std::int64_t(q.y) + kHalf) & ~std::int64_t(0xFFFF)) + kHalf;
        if (c <= p.y) {
            std::int64_t x = crossX(q, s, Fixed(c));
            for (; c <= p.y; c += kFixedOne) {
                addCrossing(saturate(x), Fixed(c), s);
                x += s;
            }
        }
        st.vertical = Vertical::Up;
    } else {
        if (st.vertical != Vertical::Flat)
            vertexAtQ();
        st.vertical = Vertical::Flat;
    }
}

// Edges from a batch of points; the previous point carries over.
void buildEdges(const T1Point* batch, int n)
{
    // Clipping leaves a margin of one row beyond the band on either side, which End cuts off again
    // when it sets the final rows. The limits -32768 and 32767 mean no bound on that side.
    Fixed low = st.band && st.band->y0 != -32768 ? Fixed((st.band->y0 - 1) * kFixedOne) : kSaturateLow;
    Fixed high = st.band && st.band->y1 != 32767 ? Fixed((st.band->y1 + 1) * kFixedOne) : kSaturateHigh;
    // The start point of a contour is stored unnudged. Points carried over from an earlier batch
    // are already nudged, and a second nudge leaves them alone.
    st.previous.y = nudged(st.previous.y);
    for (int i = 0; i < n; ++i) {
        T1Point p{batch[i].x, nudged(batch[i].y)};
        T1Point q = st.previous;
        // The box takes the unclipped point, so even under a band the row table in End spans the
        // full height of the glyph.
        extendBox(q);
        Fixed s = fixedDiv(saturate(std::int64_t(p.x) - q.x), saturate(std::int64_t(p.y) - q.y));
        T1Point pc = p;
        bool skip = false;
        // The field side remembers where the outline left the band: 1 above, 2 below, 0 inside.
        // The first point beyond a limit is replaced by the intersection with it, and further
        // points on that side are skipped. On return q is clipped to the limit, so the chain
        // resumes there without losing crossings inside the band.
        if (pc.y > high) {
            if (st.side == 1)
                skip = true;
            else {
                pc = {crossX(q, s, high), high};
                st.side = 1;
            }
        } else if (pc.y < low) {
            if (st.side == 2)
                skip = true;
            else {
                pc = {crossX(q, s, low), low};
                st.side = 2;
            }
        } else {
            st.side = 0;
        }
        if (!skip) {
            if (q.y > high)
                q = {crossX(q, s, high), high};
            else if (q.y < low)
                q = {crossX(q, s, low), low};
            Horizontal h = pc.x < q.x ? Horizontal::Decreasing : pc.x > q.x ? Horizontal::Increasing : Horizontal::Vertical;
            segment(q, pc, s, h);
        }
        // The unclipped point is carried over, so the next segment gets its slope from the true
        // outline.
        st.previous = p;
    }
}

void closeContour()
{
    // With no node after the leading separator, that separator is kept for the next contour.
    std::int32_t first = st.leading + 1;
    if (first >= st.next) {
        st.count = 0;
        st.newContour = true;
        return;
    }
    std::int32_t last = st.next - 1;
    st.nodes[st.leading].y = last - st.leading; // backward walk from the first node wraps to the last
    std::int32_t trailing = allocate(kNodeSeparator, 0, 0);
    // The separators store distances that let a walk go round the ring. With the leading separator
    // at 0 and nodes 1 to 8, the trailing one is 9 and the next leading one 10: y of node 0 is 8,
    // x of node 9 is -8 (back to node 1), and x of node 0 is 10, the step to the next contour.
    st.nodes[trailing].x = first - trailing;
    std::int32_t leading = allocate(kNodeSeparator, 0, 0);
    st.nodes[st.leading].x = leading - st.leading;
    extendBox({st.nodes[last].x, st.nodes[last].y});
    if (st.crossed && st.lastCrossing != st.firstCrossing) {
        // The chain is closed: the last crossing and the first meet.
        T1Node& a = st.nodes[st.lastCrossing];
        T1Node& b = st.nodes[st.firstCrossing];
        // Clears the lower, same-row and upper-partner bits of both ends, keeping slope class and
        // the rest. Each end has so far been linked on one side only, so its relations are rebuilt
        // from both neighbours.
        a.flags &= std::uint16_t(~0x010F);
        b.flags &= std::uint16_t(~0x010F);
        // Recompute both from their neighbours in contour order.
        auto previousCrossing = [&](std::int32_t i) {
            for (std::int32_t k = i - 1; k > st.leading; --k)
                if (!(st.nodes[k].flags & kNodeVertex))
                    return k;
            return st.lastCrossing;
        };
        auto nextCrossing = [&](std::int32_t i) {
            for (std::int32_t k = i + 1; k < trailing; ++k)
                if (!(st.nodes[k].flags & kNodeVertex))
                    return k;
            return st.firstCrossing;
        };
        std::int32_t pa = previousCrossing(st.lastCrossing), nb = nextCrossing(st.firstCrossing);
        if (pa != st.lastCrossing)
            linkPair(pa, st.lastCrossing);
        linkPair(st.lastCrossing, st.firstCrossing);
        // With just two crossings, the neighbour after the first is the last one, and that pair
        // was linked already.
        if (nb != st.firstCrossing && nb != st.lastCrossing)
            linkPair(st.firstCrossing, nb);
    }
    // The turn in x where the contour closes, at its first node.
    std::int32_t after = first + 1 < trailing ? first + 1 : first;
    const T1Node& f = st.nodes[first];
    Horizontal h0 = st.nodes[after].x < f.x   ? Horizontal::Decreasing
                    : st.nodes[after].x > f.x ? Horizontal::Increasing
                                              : Horizontal::Vertical;
    Horizontal h1 = st.horizontal;
    if ((f.flags & kNodeSeparator) == kNodeVertex && h1 != h0 && h1 != Horizontal::None) {
        // Applies the same turn rule as segment, with the last direction of the contour as the
        // earlier one and the direction out of its first node as the later one.
        if (h0 == Horizontal::Decreasing || (h0 == Horizontal::Vertical && h1 != Horizontal::Decreasing))
            pushExtremum(st.contourMax, first);
        else
            pushExtremum(st.contourMin, first);
    }
    // A contour that met no row centre adds no extremes to the glyph lists.
    if (st.crossed) {
        appendList(st.glyphMin, st.contourMin);
        appendList(st.glyphMax, st.contourMax);
    }
    st.leading = leading;
    st.count = 0;
    st.newContour = true;
}

// Passes the buffered points on. The first point of a new contour only sets start and previous,
// and the rest become edges. When not closing, newContour turns false, so the next batch continues
// from st.previous.
void flush(bool closing)
{
    int n = st.count;
    T1Point* batch = st.points;
    if (st.newContour) {
        if (closing && n < 3) {
            st.count = 0;
            st.newContour = true;
            return;
        }
        st.vertical = Vertical::None;
        st.horizontal = Horizontal::None;
        st.lastCrossing = st.firstCrossing = -1;
        st.crossed = false;
        st.contourMin = st.contourMax = ExtremumList{};
        st.side = 0;
        if (st.firstContour && n > 1) {
            st.xMin = st.xMax = batch[0].x;
            st.yMin = st.yMax = batch[0].y;
            extendBox(batch[1]);
            st.firstContour = false;
        }
        extendBox(batch[0]);
        st.start = st.previous = batch[0];
        ++batch;
        --n;
    }
    if (!closing) {
        buildEdges(batch, n);
        st.newContour = false;
        return;
    }
    bool wasNew = st.newContour;
    // Adds the closing edge unless the outline already returned to its start. The buffer can be
    // full at this point, so st.points needs room for one entry more than kPointBuffer.
    if (n == 0 || batch[n - 1].x != st.start.x || batch[n - 1].y != st.start.y)
        batch[n++] = st.start;
    // Here n counts edges. Points A, B, C give three and pass; A, B, A give two, enclose nothing
    // and are dropped.
    if (wasNew && n < 3) {
        st.count = 0;
        st.newContour = true;
        return;
    }
    buildEdges(batch, n);
    closeContour();
}

// Rounds halves up. A crossing at 2.5, the centre of pixel 2, gives 3: as a left end it leaves
// pixel 2 out, and as an exclusive right end it takes pixel 2 in.
std::int32_t roundColumn(Fixed v) { return std::int32_t((std::int64_t(v) + kHalf) >> 16); }

} // namespace

// Copies the descriptor, not the memory behind it. It must come before Begin, which derives the
// node array and its limit from it.
void type1RasterSetWorkBuffer(const T1WorkBuffer* buffer) { st.work = *buffer; }

void type1RasterBegin(const Type1RasterSetup* setup)
{
    st.nodes = static_cast<T1Node*>(st.work.data);
    // Without memory the limit is 0, and the separator allocated below throws at once.
    st.limit = st.nodes ? std::int32_t(st.work.size / kT1NodeBytes) : 0;
    st.next = 0;
    st.xMin = st.yMin = kSaturateHigh;
    st.xMax = st.yMax = kSaturateLow;
    st.leading = allocate(kNodeSeparator, 0, 0);
    st.glyphMin = st.glyphMax = ExtremumList{};
    st.heads = nullptr;
    st.rows = 0;
    st.count = 0;
    st.newContour = true;
    st.firstContour = true;
    st.band = setup->band;
    st.flatness = setup->flatness;
    // Every vertex is kept below 34 pixels. Corner repair applies above 6.5 and below 17.5 pixels,
    // and only to hinted glyphs of small-size instances.
    st.modes.everyVertex = setup->glyphScale < 0x220000;
    st.modes.cornerRepair = setup->smallSize && setup->hinted && setup->glyphScale >= 0x68001 &&
                            setup->glyphScale < 0x118000;
    st.modes.slopeAdjust = setup->slopeAdjust;
    for (int i = 0; i < 6; ++i)
        st.modes.slopeTable[i] = setup->slopeAdjust ? kSlopeTable[i] : 0;
    if (setup->slopeAdjust && setup->slopeWeight >= 0x10001) {
        // Above a stem weight of one pixel the narrowing grows by twice the weight less one,
        // capped at a whole pixel per side. A weight of 2 gives factor 3: -0x1000 becomes -0x3000,
        // while -0x8000 would become -1.5 pixels and is held at -1. The factor starts from 1, so
        // there is no jump at the threshold.
        Fixed factor = 2 * setup->slopeWeight - kFixedOne;
        for (int i = 1; i < 6; ++i) {
            Fixed v = fixmul(kSlopeTable[i], factor);
            st.modes.slopeTable[i] = v < -kFixedOne ? -kFixedOne : v;
        }
    }
}

T1RasterModes type1RasterModes() { return st.modes; }

void type1RasterMoveTo(const T1Point* point)
{
    if (st.count == kPointBuffer) {
        flush(false);
        st.count = 0;
    }
    // With one or two points buffered, the latest is overwritten instead of a point being added,
    // so of several moves in a row at the start of a contour only the last counts.
    if (st.count == 1 || st.count == 2)
        st.points[st.count - 1] = *point;
    else
        st.points[st.count++] = *point;
}

void type1RasterLineTo(const T1Point* point)
{
    // A full buffer is emptied only when another point arrives, so closing may find it full.
    if (st.count == kPointBuffer) {
        flush(false);
        st.count = 0;
    }
    st.points[st.count++] = *point;
}

void type1RasterClosePath()
{
    // The point count decides only for a contour that is still wholly in the buffer. Once part of
    // it has been flushed, even an empty buffer goes on, because the closing edge is still due.
    if (st.count < 3 && st.newContour) {
        st.count = 0;
        st.newContour = true;
        return;
    }
    flush(true);
}

namespace {

// A curve in 24.8 relative to its box.
struct Curve16 {
    // Sixteen bits in 24.8 reach just under 128 pixels, hence the split in flatten at an extent of
    // 127.
    std::int16_t x[4], y[4];
};

bool monotone(const std::int16_t* v)
{
    return (v[0] <= v[1] && v[1] <= v[2] && v[2] <= v[3]) || (v[0] >= v[1] && v[1] >= v[2] && v[2] >= v[3]);
}

// Compares the inner control points with the thirds of the chord, where a straight, evenly paced
// curve has them. For 0, 40, 60, 90 the two errors are -30 and 0, which pass a tolerance of 54.
// Taking absolute distances is valid only for monotone values, so the caller tests that first.
bool flatEnough(const std::int16_t* v, int g)
{
    int d1 = v[1] - v[0], d2 = v[2] - v[0], d3 = v[3] - v[0];
    d1 = d1 < 0 ? -d1 : d1;
    d2 = d2 < 0 ? -d2 : d2;
    d3 = d3 < 0 ? -d3 : d3;
    int a = d3 - 3 * d1, b = 2 * d3 - 3 * d2;
    return (a < 0 ? -a : a) <= g && (b < 0 ? -b : b) <= g;
}

// Splits by repeated midpoints. Both halves share the same middle value, so no gap opens between
// them. The outputs must not overlap the input, which is still read after the first writes.
void halve(const std::int16_t* v, std::int16_t* first, std::int16_t* second)
{
    std::int16_t m01 = std::int16_t((v[0] + v[1]) >> 1), m12 = std::int16_t((v[1] + v[2]) >> 1),
                 m23 = std::int16_t((v[2] + v[3]) >> 1);
    std::int16_t a = std::int16_t((m01 + m12) >> 1), b = std::int16_t((m12 + m23) >> 1);
    std::int16_t mid = std::int16_t((a + b) >> 1);
    first[0] = v[0];
    first[1] = m01;
    first[2] = a;
    first[3] = mid;
    second[0] = mid;
    second[1] = b;
    second[2] = m23;
    second[3] = v[3];
}

void flattenSmall(const T1Point* p)
{
    Fixed minX = p[0].x, minY = p[0].y;
    for (int i = 1; i < 4; ++i) {
        if (p[i].x < minX)
            minX = p[i].x;
        if (p[i].y < minY)
            minY = p[i].y;
    }
    // Pieces stop splitting at depth 6 and each split adds one entry, so at most six entries are
    // in use and a curve yields at most 32 lines.
    Curve16 stack[7];
    int depth[7];
    for (int i = 0; i < 4; ++i) {
        stack[0].x[i] = std::int16_t((p[i].x - minX) >> 8);
        stack[0].y[i] = std::int16_t((p[i].y - minY) >> 8);
    }
    depth[0] = 1;
    int top = 0;
    // The tolerance is three eighths of the flatness in 1/256 pixel: 0x9000 gives 36 + 18 = 54. It
    // never drops below 8.
    int q = std::int16_t(st.flatness >> 8) >> 2;
    int g = q + (q >> 1);
    if (g < 8)
        g = 8;
    while (top >= 0) {
        Curve16& c = stack[top];
        bool flat = depth[top] >= 6 ||
                    (monotone(c.x) && monotone(c.y) && flatEnough(c.x, g) && flatEnough(c.y, g));
        if (flat) {
            T1Point end;
            // The bottom entry is the last piece of the curve. It ends on the original point,
            // since the 24.8 copy has lost the low eight bits.
            if (top == 0)
                end = p[3];
            else
                end = {(Fixed(c.x[3]) << 8) + minX, (Fixed(c.y[3]) << 8) + minY};
            type1RasterLineTo(&end);
            --top;
            continue;
        }
        Curve16 first, second;
        halve(c.x, first.x, second.x);
        halve(c.y, first.y, second.y);
        int d = depth[top] + 1;
        // The second half stays below the first on the stack, so pieces come out in drawing order.
        stack[top] = second;
        depth[top] = d;
        stack[top + 1] = first;
        depth[top + 1] = d;
        ++top;
    }
}

Fixed mid(Fixed a, Fixed b) { return Fixed((std::int64_t(a) + b) >> 1); }

void flatten(const T1Point* p)
{
    Fixed minX = p[0].x, maxX = p[0].x, minY = p[0].y, maxY = p[0].y;
    for (int i = 1; i < 4; ++i) {
        minX = p[i].x < minX ? p[i].x : minX;
        maxX = p[i].x > maxX ? p[i].x : maxX;
        minY = p[i].y < minY ? p[i].y : minY;
        maxY = p[i].y > maxY ? p[i].y : maxY;
    }
    // Wider or taller curves are halved in full precision first, because their offsets would not
    // fit Curve16.
    if (std::int64_t(maxX) - minX >= 0x7F0000 || std::int64_t(maxY) - minY >= 0x7F0000) {
        T1Point m01{mid(p[0].x, p[1].x), mid(p[0].y, p[1].y)}, m12{mid(p[1].x, p[2].x), mid(p[1].y, p[2].y)},
            m23{mid(p[2].x, p[3].x), mid(p[2].y, p[3].y)};
        T1Point a{mid(m01.x, m12.x), mid(m01.y, m12.y)}, b{mid(m12.x, m23.x), mid(m12.y, m23.y)};
        T1Point m{mid(a.x, b.x), mid(a.y, b.y)};
        T1Point first[4] = {p[0], m01, a, m}, second[4] = {m, b, m23, p[3]};
        flatten(first);
        flatten(second);
        return;
    }
    flattenSmall(p);
}

} // namespace

// The start point is used for flattening but not emitted, so it must equal the last point already
// handed over.
void type1RasterCurveTo(const T1Point* p0, const T1Point* p1, const T1Point* p2, const T1Point* p3)
{
    T1Point p[4] = {*p0, *p1, *p2, *p3};
    flatten(p);
}

namespace {

// Sizes are in bytes. A callback that reports success is still checked against the capacity it
// left. Since it may replace the data pointer, End reads that pointer only afterwards.
bool grow(GlyphRuns* runs, std::uint32_t needed, const T1RasterClient* client)
{
    if (runs->capacity >= needed)
        return true;
    if (!client || !client->growRuns)
        return false;
    return client->growRuns(std::int32_t(needed - runs->capacity), runs, 0, client->clientData) != 0 &&
           runs->capacity >= needed;
}

void emptyRuns(GlyphRuns* runs, Fixed box[4])
{
    runs->x0 = runs->x1 = runs->y0 = runs->y1 = 0;
    runs->length = 0;
    runs->flags = 0;
    for (int i = 0; i < 4; ++i)
        box[i] = 0;
}

} // namespace

int type1RasterEnd(GlyphRuns* runs, Fixed box[4], const T1RasterClient* client)
{
    if (st.band && (st.band->x0 != -32768 || st.band->x1 != 32767))
        return kRasterBadBand;
    // The separator made for a next contour is given back.
    if (st.leading == st.next - 1)
        st.next = st.leading;
    if (st.yMax == kSaturateLow) {
        emptyRuns(runs, box);
        return kRasterOk;
    }
    std::int32_t yMin = rowOf(st.yMin), yMax = rowOf(st.yMax);
    // One entry per row plus three spare rows on either side. Rows 2 to 11 give 16 entries for
    // rows -1 to 14. The table is carved out of the node store, four entries to a node, here five
    // nodes.
    std::int64_t rows64 = std::int64_t(yMax) - yMin + 7;
    std::int64_t arrayNodes = (std::int64_t(yMax) - yMin + 7) / 4 + 1;
    if (arrayNodes > st.limit - st.next)
        throw T1NodeStoreFull{};
    // Taken before the row table is carved out, so the loop below does not read table entries as
    // nodes.
    std::int32_t crossingsEnd = st.next;
    std::int32_t* heads = reinterpret_cast<std::int32_t*>(st.nodes + st.next);
    st.next += std::int32_t(arrayNodes);
    std::int32_t rows = std::int32_t(rows64);
    for (std::int32_t i = 0; i < rows; ++i)
        heads[i] = -1;
    std::int32_t base = yMin - 3;
    for (std::int32_t i = 0; i < crossingsEnd; ++i) {
        T1Node& n = st.nodes[i];
        // Separators contain the vertex bit too, so this test skips both kinds.
        if (n.flags & kNodeVertex)
            continue;
        std::int64_t r = std::int64_t(rowOf(n.y)) - base;
        if (r < 0 || r >= rows)
            continue;
        std::int32_t* at = &heads[r];
        // Insertion by ascending x; crossings with equal x keep their contour order.
        while (*at >= 0 && st.nodes[*at].x <= n.x)
            at = &st.nodes[*at].link;
        n.link = *at;
        *at = i;
    }
    std::int32_t last = yMax + 2;
    while (last >= base && heads[last - base] < 0)
        --last;
    if (last < base) {
        emptyRuns(runs, box);
        return kRasterOk;
    }
    std::int32_t first = base;
    while (heads[first - base] < 0)
        ++first;

    st.heads = heads;
    st.base = base;
    st.rows = rows;
    st.firstRow = first;
    st.lastRow = last;

    // Runs of every row.
    for (std::int32_t r = first; r <= last; ++r) {
        // Takes crossings two at a time, left then right. An unpaired last crossing makes no run.
        for (std::int32_t l = heads[r - base]; l >= 0;) {
            std::int32_t rr = st.nodes[l].link;
            if (rr < 0)
                break;
            T1Node& L = st.nodes[l];
            T1Node& R = st.nodes[rr];
            L.flags |= kNodeLeftEnd;
            Fixed lx = L.x, rx = R.x;
            if (st.modes.slopeAdjust) {
                Fixed nl = saturate(std::int64_t(lx) - st.modes.slopeTable[(L.flags & kNodeSlopeClass) >> 4]);
                Fixed nr = saturate(std::int64_t(rx) + st.modes.slopeTable[(R.flags & kNodeSlopeClass) >> 4]);
                // If narrowing makes the ends meet or pass, the run collapses to its midpoint.
                // Ends 2.0 and 2.5 in class 2 would become about 2.29 and 2.21, so they turn into
                // 2.25 and 2.25 plus 1/65536, keeping left before right.
                if (nl >= nr) {
                    Fixed m = Fixed((std::int64_t(lx) + rx) >> 1);
                    nl = m;
                    nr = saturate(std::int64_t(m) + 1);
                }
                L.x = lx = nl;
                R.x = rx = nr;
            }
            std::int32_t cl = roundColumn(lx), cr = roundColumn(rx);
            if (cl == cr) {
                // No centre lies between the ends, so the pixel holding their midpoint is taken.
                // For 2.6 and 3.2 both round to 3; the midpoint 2.9 gives the run 2 to 3. The
                // shift by 17 halves the sum and drops the fraction together.
                cl = std::int32_t((std::int64_t(lx) + rx) >> 17);
                cr = cl + 1;
            }
            L.column = std::int16_t(cl);
            R.column = std::int16_t(cr);
            l = R.link;
        }
    }
    type1DropoutControl();
    if (st.modes.cornerRepair)
        type1CornerRepair();

    // The bounds of what the passes left: rows with crossings, columns of
    // the runs that hold pixels.
    first = st.firstRow;
    last = st.lastRow;
    while (first <= last && heads[first - base] < 0)
        ++first;
    while (last >= first && heads[last - base] < 0)
        --last;
    // If no run holds a pixel, these start values leave the first column beyond the end column,
    // and the test below reports an empty glyph.
    std::int32_t firstColumn = 0x7FFFFFFF, lastColumn = -0x7FFFFFFF;
    for (std::int32_t r = first; r <= last; ++r)
        for (std::int32_t l = heads[r - base]; l >= 0;) {
            std::int32_t rr = st.nodes[l].link;
            if (rr < 0)
                break;
            std::int32_t cl = st.nodes[l].column, cr = st.nodes[rr].column;
            if (cl < cr) {
                firstColumn = cl < firstColumn ? cl : firstColumn;
                lastColumn = cr - 1 > lastColumn ? cr - 1 : lastColumn;
            }
            l = st.nodes[rr].link;
        }
    std::int32_t columnEnd = lastColumn + 1;
    std::int32_t rowEnd = last + 1;
    if (st.band) {
        if (first < st.band->y0)
            first = st.band->y0;
        if (rowEnd > st.band->y1)
            rowEnd = st.band->y1;
    }
    if (!(firstColumn < columnEnd && first < rowEnd)) {
        emptyRuns(runs, box);
        return kRasterOk;
    }
    // Columns, rows and the extents between them must fit the run list's
    // 16-bit words.
    if (firstColumn < -32768 || columnEnd > 32767 || first < -32768 || rowEnd > 32767 ||
        columnEnd - firstColumn > 32767 || rowEnd - first > 32767)
        return kRasterTooLarge;
    box[0] = firstColumn * kFixedOne;
    box[1] = first * kFixedOne;
    box[2] = columnEnd * kFixedOne;
    box[3] = rowEnd * kFixedOne;

    runs->flags = 0;
    runs->x0 = std::int16_t(firstColumn);
    runs->x1 = std::int16_t(columnEnd);
    runs->y0 = std::int16_t(first);
    runs->y1 = std::int16_t(rowEnd);
    // An upper bound in bytes: one 16-bit count per row and two words per run, and a run uses two
    // nodes. Ten rows and 40 nodes ask for 104 bytes.
    std::uint64_t needed = 2 * (std::uint64_t(rowEnd - first) + std::uint64_t(st.next)) + 4;
    if (needed > 0xFFFFFFFFu || !grow(runs, std::uint32_t(needed), client)) {
        runs->length = 0;
        return kRasterRunsFull;
    }
    std::int64_t units = 0;
    std::int16_t* d = runs->data;
    for (std::int32_t r = first; r < rowEnd; ++r) {
        // Reserves the word for the run count, filled in once the row is done.
        std::int64_t countAt = units++;
        std::int32_t written = 0;
        std::int32_t rowIndex = r - base;
        std::int32_t l = rowIndex >= 0 && rowIndex < rows ? heads[rowIndex] : -1;
        while (l >= 0) {
            std::int32_t rr = st.nodes[l].link;
            if (rr < 0)
                break;
            std::int32_t s = st.nodes[l].column, e = st.nodes[rr].column;
            l = st.nodes[rr].link;
            if (s >= e)
                continue;
            // The comparison is strict, so touching runs merge: 2 to 4 and 4 to 6 become 2 to 6.
            if (written == 0 || s > d[units - 1]) {
                d[units++] = std::int16_t(s);
                d[units++] = std::int16_t(e);
                ++written;
                continue;
            }
            // Overlapping or touching the last run written: merge, and fold
            // earlier runs it now reaches.
            if (s < d[units - 2])
                d[units - 2] = std::int16_t(s);
            if (e > d[units - 1])
                d[units - 1] = std::int16_t(e);
            // Starts need not ascend, because columns can shift after the sort by x. With 1 to 3
            // and 5 to 7 written, an incoming 2 to 8 first widens the last run to 2 to 8, then
            // folds it into the earlier one, leaving 1 to 8.
            while (written >= 2 && d[units - 3] >= s) {
                if (d[units - 2] < d[units - 4])
                    d[units - 4] = d[units - 2];
                if (d[units - 1] > d[units - 3])
                    d[units - 3] = d[units - 1];
                units -= 2;
                --written;
            }
        }
        d[countAt] = std::int16_t(written);
    }
    // The length field is a signed 16-bit count, so 32767 units is the most it can hold.
    if (units >= kRunsMaxUnits)
        return kRasterTooLarge;
    runs->length = std::int16_t(units);
    return kRasterOk;
}

Fixed type1Flatness(Fixed s)
{
    if (s <= 0x80000)
        return 0x9000;
    if (s >= 0x320000)
        return 0x19000;
    // The factor is 1/42 as a 2.30 fraction, matching the 42 pixels between the two limits. At 29
    // pixels the ramp is half way: 0x9000 + 0x8000 = 0x11000, or 1.0625 pixels.
    return 0x9000 + fracmul(s - 0x80000, 0x1861861);
}
