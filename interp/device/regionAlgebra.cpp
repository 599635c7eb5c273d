/*
 * Computes relations, overlaps and intersections of device regions made of trapezoids and run
 * tables. Box tests accept or discard work early; what is left goes to the pairwise routines for
 * runs, trapezoids or one of each, which hand result pieces to a callback. RunWriter gathers run
 * results in the caller's scratch buffer, so one call can produce several tables. Walks over whole
 * chains bring a pair of records to a common origin, work on it, and restore both origins before
 * the next pair. regionEnumerateLocked uses such a walk to collect the pieces in a new chain.
 */
#include "interp/device/regionAlgebra.h"

#include <algorithm>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"

namespace {

// ---- Gathering result rows in a scratch buffer --------------------------------------------

class RunWriter {
public:
    // Size is in bytes, while the writer counts 16-bit words: 2000 bytes give 1000 words. A null
    // scratch is accepted here because nothing is stored until beginRow, which the test-only
    // callers skip.
    RunWriter(void* scratch, std::int32_t size, RunPieceProc piece, void* arg)
        : buf_(static_cast<std::int16_t*>(scratch)), words_(size / 2), piece_(piece), arg_(arg)
    {
        resetTable();
    }

    // Reserves the row's count word; endRow, or a flush inside pair, fills it in once the number
    // of pairs is known. Rows must come in rising order without gaps, since a table records only
    // its first and last row.
    void beginRow(std::int32_t y)
    {
        if (used_ == 0)
            first_ = y;
        y_ = y;
        rowStart_ = used_;
        buf_[used_++] = 0;
        rowPairs_ = 0;
    }

    // worst: words the whole row may need from its first pair slot.
    void pair(std::int32_t s, std::int32_t e, std::int32_t worst)
    {
        // Flushes only when the row's worst case might not fit and the buffer is nearly full. With
        // 1000 words, a row starting at 900 with a worst case of 120 may need 1021, so it is split
        // once used_ reaches 998 or more. The pairs so far go out in one table and the rest open
        // the next, so two tables can share a row.
        if (rowStart_ + 1 + worst > words_ && used_ + 2 >= words_) {
            buf_[rowStart_] = std::int16_t(rowPairs_);
            // A row still without pairs is left out of the flushed table, which then ends at the
            // last row that had some.
            if (rowPairs_ > 0) {
                last_ = y_;
                end_ = used_;
            }
            emit();
            resetTable();
            first_ = y_;
            rowStart_ = 0;
            buf_[used_++] = 0;
            rowPairs_ = 0;
        }
        buf_[used_++] = std::int16_t(s);
        buf_[used_++] = std::int16_t(e);
        rowPairs_ += 1;
        if (s < minX_)
            minX_ = s;
        if (e > maxX_)
            maxX_ = e;
    }

    void endRow()
    {
        buf_[rowStart_] = std::int16_t(rowPairs_);
        // Dropping leading empty rows lets the next beginRow set first_ afresh, so a table starts
        // on a row with pairs. Later empty rows stay as zero counts, because the rows of a table
        // must be consecutive.
        if (rowPairs_ == 0 && rowStart_ == 0) {
            used_ = 0; // an empty first row is dropped
            return;
        }
        // Only rows with pairs move the end of the table, so trailing empty rows are cut off when
        // it is emitted.
        if (rowPairs_ > 0) {
            last_ = y_;
            end_ = used_;
        }
        // Leaves room for the next row's count word, which beginRow stores without a check.
        if (used_ + 1 >= words_) {
            emit();
            resetTable();
        }
    }

    void finish() { emit(); }

private:
    void resetTable()
    {
        used_ = 0;
        end_ = 0;
        minX_ = 32767;
        maxX_ = -32768;
        // Puts last_ before first_, which emit reads as a table without rows.
        last_ = first_ - 1;
    }

    void emit()
    {
        if (end_ == 0 || last_ < first_)
            return;
        RunTable t;
        t.box = Box16{std::int16_t(minX_), std::int16_t(maxX_), std::int16_t(first_), std::int16_t(last_ + 1)};
        t.length = std::int16_t(end_);
        t.data = buf_;
        t.index = nullptr;
        // The table and its row data live on the stack and in the scratch buffer, and the buffer
        // is overwritten by later rows. A callback that keeps the piece has to copy it.
        piece_(&t, arg_);
        // Keeps finish from sending the same rows again after endRow has already emitted them.
        end_ = 0;
    }

    std::int16_t* buf_;
    std::int32_t words_;
    RunPieceProc piece_;
    void* arg_;
    // used_ is the next free word and end_ the word after the last row with pairs; words between
    // them belong to empty rows or to the row being written.
    std::int32_t used_ = 0, end_ = 0, rowStart_ = 0, rowPairs_ = 0;
    std::int32_t first_ = 0, last_ = -1, y_ = 0;
    std::int32_t minX_ = 32767, maxX_ = -32768;
};

// An edge widened for comparison: the pixel columns of the first and last row, then the second-row
// x and the slope in 16.16, held in 64 bits so that differences and products do not overflow.
struct EdgeView {
    std::int32_t e0, eLast;
    std::int64_t X, S;
};

// A vertical edge's own 16.16 fields are not to be read, so its x is rebuilt from the pixel column
// and its slope is zero.
EdgeView viewOf(const TrapEdge& e)
{
    if (e.first == e.last)
        return EdgeView{e.first, e.last, std::int64_t(e.first) * 65536, 0};
    return EdgeView{e.first, e.last, e.x, e.slope};
}

std::int16_t minOf(std::int16_t a, std::int16_t b) { return a < b ? a : b; }
std::int16_t maxOf(std::int16_t a, std::int16_t b) { return a > b ? a : b; }

bool rowsInside(std::int32_t a0, std::int32_t a1, std::int32_t b0, std::int32_t b1) { return a0 >= b0 && a1 <= b1; }

// The shift is done unsigned because x may be negative.
TrapEdge verticalAt(std::int32_t x)
{
    return TrapEdge{std::int16_t(x), std::int16_t(x), std::int32_t(std::uint32_t(x) << 16), 0};
}

} // namespace

// ---- Box relations ------------------------------------------------------------------------

template <typename B>
static int boxRelationOf(const B& a, const B& b)
{
    // The relation codes used throughout: 0 when a lies inside b, 1 when they share nothing, 2
    // when they overlap otherwise. Containment is tested first, so the empty box counts as inside
    // any box.
    if (a.y0 >= b.y0 && b.y1 >= a.y1 && a.x0 >= b.x0 && b.x1 >= a.x1)
        return 0;
    if (b.y0 < a.y1 && a.y0 < b.y1 && b.x0 < a.x1 && a.x0 < b.x1)
        return 2;
    return 1;
}

int bboxRelation(const Box16& a, const Box16& b) { return boxRelationOf(a, b); }
int bboxRelationInt(const Box32& a, const Box32& b) { return boxRelationOf(a, b); }

int bboxRelationFloat(const FloatBox& a, const FloatBox& b)
{
    if (a.ymin >= b.ymin && b.ymax >= a.ymax && a.xmin >= b.xmin && b.xmax >= a.xmax)
        return 0;
    if (b.ymin >= a.ymax || a.ymin >= b.ymax || b.xmin >= a.xmax || a.xmin >= b.xmax)
        return 1;
    return 2;
}

// Like bboxRelationFloat, but a counts as inside only with a margin of at least 1 on each side.
// With b spanning 0 to 10 on both axes, a must stay within 1 to 9; touching edges still count as
// disjoint.
int rectRelation(const FloatBox& a, const FloatBox& b)
{
    if (a.ymin >= b.ymin + 1 && a.ymax <= b.ymax - 1 && a.xmin >= b.xmin + 1 && a.xmax <= b.xmax - 1)
        return 0;
    if (a.ymax <= b.ymin || b.ymax <= a.ymin || a.xmax <= b.xmin || b.xmax <= a.xmin)
        return 1;
    return 2;
}

// Answers the relation of a to b and, unless it is 1, leaves both records on the same origin so
// that their 16-bit coordinates can be compared directly. This can change either record, so
// callers save the origins first and restore them afterwards.
int regionCommonOrigin(regionRecord* a, regionRecord* b)
{
    if (a->kind == kRegionEmpty || b->kind == kRegionEmpty)
        return 1;
    if (a->originX == b->originX && a->originY == b->originY)
        return bboxRelation(a->box, b->box);
    Box32 ba{a->box.x0 + a->originX, a->box.x1 + a->originX, a->box.y0 + a->originY, a->box.y1 + a->originY};
    Box32 bb{b->box.x0 + b->originX, b->box.x1 + b->originX, b->box.y0 + b->originY, b->box.y1 + b->originY};
    int rel = bboxRelationInt(ba, bb);
    if (rel == 1)
        return 1;
    // A box inside the other one fits in 16 bits at the other's origin, so only the inner record
    // has to move.
    if (rel == 0) {
        regionSetOrigin(a, b->originX, b->originY);
        return 0;
    }
    if (bboxRelationInt(bb, ba) == 0) {
        regionSetOrigin(b, a->originX, a->originY);
        return 2;
    }
    // The sums are taken in 64 bits because the two ends together can exceed 32 bits.
    std::int64_t x0 = std::min(ba.x0, bb.x0), x1 = std::max(ba.x1, bb.x1);
    std::int64_t y0 = std::min(ba.y0, bb.y0), y1 = std::max(ba.y1, bb.y1);
    if (x1 - x0 >= 65535 || y1 - y0 >= 65535)
        return 1; // no 16-bit origin holds both; the region builders never make such pieces
    // The middle of the joint box keeps both halves within 16 bits: columns 0 to 60000 get origin
    // 30000 and become -30000 to 30000.
    std::int32_t cx = std::int32_t((x0 + x1) / 2), cy = std::int32_t((y0 + y1) / 2);
    regionSetOrigin(a, cx, cy);
    regionSetOrigin(b, cx, cy);
    return 2;
}

// ---- Run tables ---------------------------------------------------------------------------

int regionIntersectRuns(const RunTable* a, const RunTable* b, void* scratch, std::int32_t size, RunPieceProc piece,
                        void* arg)
{
    // With a null scratch this only tests: it answers 1 at the first shared pixel and calls no
    // callback. With a scratch buffer the result goes to piece and the answer is 0 whether or not
    // anything was found.
    if (a->box.x0 >= b->box.x1 || b->box.x0 >= a->box.x1)
        return 0;
    std::int32_t y0 = std::max(a->box.y0, b->box.y0), y1 = std::min(a->box.y1, b->box.y1);
    if (y0 >= y1)
        return 0;
    // The row lookup is needed only for the first shared row; after that both pointers step from
    // row to row by the length of each row.
    const std::int16_t* pa = runRowAt(a, y0);
    const std::int16_t* pb = runRowAt(b, y0);
    if (!pa || !pb)
        return 0;
    RunWriter out(scratch, size, piece, arg);
    for (std::int32_t y = y0; y < y1; ++y) {
        std::int32_t na = pa[0], nb = pb[0];
        const std::int16_t* ra = pa + 1;
        const std::int16_t* rb = pb + 1;
        // Each step of the merge below uses up one run and yields at most one pair, so na + nb
        // pairs of two words bound the row.
        std::int32_t worst = 2 * (na + nb);
        if (scratch)
            out.beginRow(y);
        std::int32_t i = 0, j = 0;
        while (i < na && j < nb) {
            std::int32_t s1 = ra[2 * i], e1 = ra[2 * i + 1], s2 = rb[2 * j], e2 = rb[2 * j + 1];
            if (s2 < e1 && s1 < e2) {
                if (!scratch)
                    return 1;
                out.pair(std::max(s1, s2), std::min(e1, e2), worst);
            }
            // The run that ends first cannot meet anything further along the other row, so it is
            // the one to leave. This needs the runs sorted and disjoint. On equal ends either may
            // go, as the next run starts no earlier than that end.
            if (e1 < e2)
                ++i;
            else
                ++j;
        }
        if (scratch)
            out.endRow();
        pa += 1 + 2 * na;
        pb += 1 + 2 * nb;
    }
    if (scratch)
        out.finish();
    return 0;
}

// Cuts the table by a trapezoid, row by row. A null scratch makes it a test, as in
// regionIntersectRuns: 1 at the first shared pixel, otherwise 0.
int regionIntersectRect(const RunTable* table, const Trapezoid* trap, void* scratch, std::int32_t size,
                        RunPieceProc piece, void* arg)
{
    // The widest extent of the trapezoid over its rows, for a cheap rejection before any row is
    // read.
    std::int32_t leastLeft = std::min(trap->left.first, trap->left.last);
    std::int32_t greatestRight = std::max(trap->right.first, trap->right.last);
    if (leastLeft >= table->box.x1 || table->box.x0 >= greatestRight || trap->y1 <= table->box.y0 ||
        trap->y0 >= trap->y1)
        return 0;
    std::int32_t y0 = std::max<std::int32_t>(table->box.y0, trap->y0);
    std::int32_t y1 = std::min<std::int32_t>(table->box.y1, trap->y1);
    if (y0 >= y1)
        return 0;
    const std::int16_t* p = runRowAt(table, y0);
    if (!p)
        return 0;
    std::int32_t n = trap->y1 - trap->y0;
    RunWriter out(scratch, size, piece, arg);
    for (std::int32_t y = y0; y < y1; ++y) {
        // k counts from the trapezoid's own first row, not from the first shared row, because the
        // edge's x values are defined there.
        std::int32_t k = y - trap->y0;
        std::int32_t L = trapEdgeXAt(trap->left, k, n), R = trapEdgeXAt(trap->right, k, n);
        std::int32_t runs = p[0];
        const std::int16_t* r = p + 1;
        if (scratch)
            out.beginRow(y);
        for (std::int32_t i = 0; i < runs; ++i) {
            std::int32_t s = r[2 * i], e = r[2 * i + 1];
            if (L < e && s < R) {
                if (!scratch)
                    return 1;
                out.pair(std::max(L, s), std::min(e, R), 2 * runs);
            }
            // Runs are sorted, so once one reaches the right edge the later ones start at or
            // beyond it.
            if (e >= R)
                break;
        }
        if (scratch)
            out.endRow();
        p += 1 + 2 * runs;
    }
    if (scratch)
        out.finish();
    return 0;
}

// ---- Trapezoids ---------------------------------------------------------------------------

TrapEdge trapEdgeClip(const TrapEdge& e, std::int32_t t0, std::int32_t t1, std::int32_t r0, std::int32_t r1)
{
    // Restricts an edge of rows t0 to t1 to the rows r0 to r1, which must be a non-empty part of
    // them; anything else is fatal.
    if (r0 < t0 || r1 > t1 || r0 >= r1)
        CantHappenForExport(kFatalRegionRows);
    if (e.first == e.last)
        return e;
    TrapEdge out = e;
    // The stored end columns are kept where the cut starts or ends on them, as they need not equal
    // what the slope would give.
    if (r0 == t0) {
        out.first = e.first;
    } else if (r0 == t1 - 1) {
        out.first = e.last;
    } else {
        // e.x belongs to row t0 + 1, so nx is the x on row r0 + 1, the new second row, and one
        // slope less gives row r0. With x 10, slope 2 and rows 0 to 10 cut to 3 to 7, nx is 16 and
        // the first column 14.
        std::int64_t nx = std::int64_t(e.x) + std::int64_t(r0 - t0) * e.slope;
        out.x = std::int32_t(nx);
        out.first = std::int16_t((nx - e.slope) >> 16);
    }
    // The new last row lies r1 - r0 - 2 rows below the second one. In the example above that is 16
    // + 2 * 2 = 20 on row 6. A single row has no second row, so its last column is its first.
    if (r1 - r0 == 1)
        out.last = out.first;
    else if (r1 < t1)
        out.last = std::int16_t((std::int64_t(out.x) + std::int64_t(r1 - r0 - 2) * out.slope) >> 16);
    else
        out.last = e.last;
    return out;
}

// Answers -1 when a is at or left of b over the n rows, 0 when it is at or right of b, and
// otherwise a row count k from 1 to n - 1 at which to split before comparing again. Equal edges
// give -1.
int trapEdgeCompare(const TrapEdge& a, const TrapEdge& b, std::int32_t n)
{
    if (n <= 0)
        CantHappenForExport(kFatalRegionRows);
    EdgeView e1 = viewOf(a), e2 = viewOf(b);
    if (n == 1)
        return e2.e0 >= e1.e0 ? -1 : 0;
    if (n == 2) {
        if (e2.e0 >= e1.e0 && e2.eLast >= e1.eLast)
            return -1;
        if ((e2.e0 < e1.e0 && e2.eLast > e1.eLast) || (e2.e0 > e1.e0 && e2.eLast < e1.eLast))
            return 1;
        return 0;
    }
    // With three rows the second-row x stands for the only middle row, and with equal slopes the
    // order cannot change between the middle rows, so three comparisons settle either case.
    if (n == 3 || e1.S == e2.S) {
        if (e2.e0 >= e1.e0 && e2.X >= e1.X && e2.eLast >= e1.eLast)
            return -1;
        if (e1.e0 >= e2.e0 && e1.X >= e2.X && e1.eLast >= e2.eLast)
            return 0;
        // If the first two rows agree in order, the change comes at the last row and the split
        // goes just before it; otherwise it goes after the first row.
        return ((e2.e0 < e1.e0) == (e2.X < e1.X)) ? n - 1 : 1;
    }
    // A tie on the last row is not settled here: that column is stored apart from the slope, so
    // the crossing is worked out first.
    if (e2.e0 >= e1.e0 && e2.X >= e1.X && e2.eLast > e1.eLast)
        return -1;
    if (e1.e0 >= e2.e0 && e1.X >= e2.X && e1.eLast > e2.eLast)
        return 0;
    // N / D is the number of rows from the second row to the point where the two lines meet.
    std::int64_t N, D;
    if (a.first == a.last) {
        N = std::int64_t(e1.eLast) * 65536 - e2.X;
        D = e2.S;
    } else if (b.first == b.last) {
        N = std::int64_t(e2.eLast) * 65536 - e1.X;
        D = e1.S;
    } else {
        N = e1.X - e2.X;
        D = e2.S - e1.S;
    }
    // k becomes the first row past the crossing. For a vertical edge at 10 against one with
    // second-row x 4 and slope 2.5, the quotient 2.4 truncates to 2 and k is 4; the sloping edge
    // is at 9 on row 3 and at 11.5 on row 4. Negative quotients truncate upwards, hence the
    // smaller addition.
    std::int64_t k = -1;
    if (D != 0) {
        std::int64_t q = N / D;
        bool opposite = (N < 0) != (D < 0) && N != 0;
        k = (q > 0 || (q == 0 && !opposite)) ? q + 2 : q + 1;
    }
    if (k > 0 && k < n)
        return int(k);
    if (e2.e0 >= e1.e0 && e2.eLast >= e1.eLast)
        return -1;
    if (e1.e0 >= e2.e0 && e1.eLast >= e2.eLast)
        return 0;
    // The split is forced into 1 to n - 1, so both parts have rows and the recursion in
    // trapIntersect ends.
    return k > 0 ? n - 1 : 1;
}

// Reports the common area as trapezoids, from the top down, and calls nothing when there is none.
// rows, when given, narrows the work to a row range; the recursion uses it to handle the parts of
// a split.
void trapIntersect(const Trapezoid* a, const Trapezoid* b, const std::int16_t* rows, TrapPieceProc piece, void* arg)
{
    std::int32_t r0 = rows ? rows[0] : a->y0, r1 = rows ? rows[1] : a->y1;
    r0 = std::max({r0, std::int32_t(a->y0), std::int32_t(b->y0)});
    r1 = std::min({r1, std::int32_t(a->y1), std::int32_t(b->y1)});
    std::int32_t n = r1 - r0;
    if (n <= 0)
        return;
    TrapEdge al = trapEdgeClip(a->left, a->y0, a->y1, r0, r1);
    TrapEdge ar = trapEdgeClip(a->right, a->y0, a->y1, r0, r1);
    TrapEdge bl = trapEdgeClip(b->left, b->y0, b->y1, r0, r1);
    TrapEdge br = trapEdgeClip(b->right, b->y0, b->y1, r0, r1);
    // Each part is cut again from the original a and b rather than from the clipped edges, so
    // rounding does not build up over nested splits.
    auto split = [&](std::int32_t k) {
        std::int16_t upper[2] = {std::int16_t(r0), std::int16_t(r0 + k)};
        std::int16_t lower[2] = {std::int16_t(r0 + k), std::int16_t(r1)};
        trapIntersect(a, b, upper, piece, arg);
        trapIntersect(a, b, lower, piece, arg);
    };
    // b ending at or left of a's left edge on all rows leaves nothing, and the next comparison is
    // its mirror image. Where the order changes on the way down, the rows are split until it holds
    // throughout each part.
    int c = trapEdgeCompare(br, al, n);
    if (c == -1)
        return;
    if (c > 0)
        return split(c);
    c = trapEdgeCompare(ar, bl, n);
    if (c == -1)
        return;
    if (c > 0)
        return split(c);
    int l = trapEdgeCompare(al, bl, n);
    if (l > 0)
        return split(l);
    int r = trapEdgeCompare(br, ar, n);
    if (r > 0)
        return split(r);
    Trapezoid out;
    out.y0 = std::int16_t(r0);
    out.y1 = std::int16_t(r1);
    // The further right of the two left edges and the further left of the two right edges bound
    // the common area; no split is pending here, so each choice holds for all rows.
    out.left = l == -1 ? bl : al;
    out.right = r == -1 ? br : ar;
    piece(&out, arg);
}

// Answers 0 when the box lies inside the trapezoid, 1 when they are apart and 2 otherwise. inner
// gets the columns covered on every row and outer those reached on some row; neither is written
// when the rows do not meet. cut, if given, is meaningful only with answer 2.
int boxTrapRelation(const Box16& box, const Trapezoid& trap, std::int16_t inner[2], std::int16_t outer[2],
                    Trapezoid* cut)
{
    if (trap.y0 >= trap.y1 || trap.y1 <= box.y0 || box.y1 <= trap.y0)
        return 1;
    // Left columns 2 to 6 and right columns 20 to 14 give inner 6 to 14 and outer 2 to 20.
    auto extremes = [&](const TrapEdge& l, const TrapEdge& r) {
        inner[0] = maxOf(l.first, l.last);
        inner[1] = minOf(r.first, r.last);
        outer[0] = minOf(l.first, l.last);
        outer[1] = maxOf(r.first, r.last);
    };
    extremes(trap.left, trap.right);
    if (outer[0] >= box.x1 || box.x0 >= outer[1])
        return 1;
    bool columnsIn = box.x0 >= inner[0] && inner[1] >= box.x1;
    bool rowsIn = rowsInside(box.y0, box.y1, trap.y0, trap.y1);
    // Without cut the answer 2 is cautious: the slanted sides may still miss the box, so callers
    // follow up with an exact intersection.
    if (!cut)
        return columnsIn && rowsIn ? 0 : 2;
    if (rowsIn && columnsIn)
        return 0;
    std::int32_t r0 = std::max(box.y0, trap.y0), r1 = std::min(box.y1, trap.y1);
    cut->y0 = std::int16_t(r0);
    cut->y1 = std::int16_t(r1);
    cut->left = trapEdgeClip(trap.left, trap.y0, trap.y1, r0, r1);
    cut->right = trapEdgeClip(trap.right, trap.y0, trap.y1, r0, r1);
    // Fewer rows can narrow outer and widen inner, so both tests are repeated on the shortened
    // trapezoid.
    if (r0 != trap.y0 || r1 != trap.y1) {
        extremes(cut->left, cut->right);
        if (outer[0] >= box.x1 || box.x0 >= outer[1])
            return 1;
        if (rowsInside(box.y0, box.y1, r0, r1) && box.x0 >= inner[0] && inner[1] >= box.x1)
            return 0;
    }
    // A side that never enters the box is replaced by the box's own side, so the cut does not
    // reach past it there.
    if (maxOf(cut->left.first, cut->left.last) <= box.x0)
        cut->left = verticalAt(box.x0);
    if (minOf(cut->right.first, cut->right.last) >= box.x1)
        cut->right = verticalAt(box.x1);
    // If the sides end up crossed at either end, the cut is given up and the whole trapezoid is
    // handed back.
    if (cut->right.first < cut->left.first || cut->right.last < cut->left.last)
        *cut = trap;
    return 2;
}

// Answers 0 when the runs cover the whole box, 1 when no run touches it and 2 when they cover part
// of it.
int bboxClipToRegion(const RunTable* table, const Box16& box)
{
    if (bboxRelation(box, table->box) == 1)
        return 1;
    bool uncovered = bboxRelation(box, table->box) != 0;
    bool touched = false;
    std::int32_t y0 = std::max(box.y0, table->box.y0), y1 = std::min(box.y1, table->box.y1);
    const std::int16_t* p = runRowAt(table, y0);
    // Stops as soon as both facts are known, since the answer 2 can no longer change.
    for (std::int32_t y = y0; p && y < y1 && !(uncovered && touched); ++y) {
        std::int32_t n = p[0];
        if (n == 0)
            uncovered = true;
        bool met = false;
        for (std::int32_t i = 0; i < n; ++i) {
            std::int32_t s = p[1 + 2 * i], e = p[2 + 2 * i];
            if (s < box.x1 && box.x0 < e) {
                met = true;
                touched = true;
                // The runs of a row are disjoint, so if the first one to meet the box does not
                // span its width, no single run does and the row counts as not fully covered.
                if (!(s <= box.x0 && e >= box.x1))
                    uncovered = true;
                break;
            }
        }
        if (n > 0 && !met)
            uncovered = true;
        p += 1 + 2 * n;
    }
    if (uncovered && touched)
        return 2;
    return uncovered ? 1 : 0;
}

namespace {

struct OverlapFlag {
    bool hit = false;
};
void overlapPiece(const Trapezoid*, void* arg) { static_cast<OverlapFlag*>(arg)->hit = true; }

// Both records must already share an origin and be trapezoids or run tables; regionsOverlap sees
// to both.
bool recordsOverlap(const regionRecord* a, const regionRecord* b)
{
    auto trapRunHit = [](const Trapezoid& t, const RunTable& r) {
        std::int16_t inner[2], outer[2];
        int rel = boxTrapRelation(r.box, t, inner, outer, nullptr);
        if (rel == 1)
            return false;
        if (rel == 0)
            return true; // the table's box inside the trapezoid: any run is shared
        return regionIntersectRect(&r, &t, nullptr, 0, nullptr, nullptr) != 0;
    };
    if (a->kind == kRegionTraps && b->kind == kRegionTraps) {
        const Trapezoid* ta = regionItems<Trapezoid>(a);
        const Trapezoid* tb = regionItems<Trapezoid>(b);
        for (std::int32_t i = 0; i < a->count; ++i) {
            std::int16_t inner[2], outer[2];
            // Tests all of b at once against one trapezoid: b's box inside it means a hit, and a
            // box apart from it saves the inner loop.
            int rel = boxTrapRelation(b->box, ta[i], inner, outer, nullptr);
            if (rel == 0)
                return true;
            if (rel == 1)
                continue;
            for (std::int32_t j = 0; j < b->count; ++j) {
                OverlapFlag f;
                trapIntersect(&ta[i], &tb[j], nullptr, overlapPiece, &f);
                if (f.hit)
                    return true;
            }
        }
        return false;
    }
    if (a->kind == kRegionRuns && b->kind == kRegionRuns) {
        const RunTable* ra = regionItems<RunTable>(a);
        const RunTable* rb = regionItems<RunTable>(b);
        for (std::int32_t i = 0; i < a->count; ++i)
            for (std::int32_t j = 0; j < b->count; ++j)
                if (regionIntersectRuns(&ra[i], &rb[j], nullptr, 0, nullptr, nullptr))
                    return true;
        return false;
    }
    const regionRecord* tr = a->kind == kRegionTraps ? a : b;
    const regionRecord* rr = a->kind == kRegionTraps ? b : a;
    const Trapezoid* t = regionItems<Trapezoid>(tr);
    const RunTable* r = regionItems<RunTable>(rr);
    for (std::int32_t i = 0; i < tr->count; ++i)
        for (std::int32_t j = 0; j < rr->count; ++j)
            if (trapRunHit(t[i], r[j]))
                return true;
    return false;
}


} // namespace

// Answers 1 as soon as one pair of records shares a pixel. Empty records are skipped; mask and
// image records are fatal.
int regionsOverlap(regionRecord* a, regionRecord* b)
{
    Box32 ba, bb;
    regionBounds(a, &ba);
    regionBounds(b, &bb);
    if (bboxRelationInt(ba, bb) == 1)
        return 0;
    for (regionRecord* ra = a; ra; ra = ra->next) {
        if (ra->kind == kRegionEmpty)
            continue;
        if (ra->kind != kRegionTraps && ra->kind != kRegionRuns)
            CantHappenForExport(kFatalRegionKind);
        for (regionRecord* rb = b; rb; rb = rb->next) {
            if (rb->kind == kRegionEmpty)
                continue;
            if (rb->kind != kRegionTraps && rb->kind != kRegionRuns)
                CantHappenForExport(kFatalRegionKind);
            std::int32_t ax = ra->originX, ay = ra->originY, bx = rb->originX, by = rb->originY;
            bool hit = false;
            if (regionCommonOrigin(ra, rb) != 1)
                hit = recordsOverlap(ra, rb);
            // The origins go back before the hit is returned, so both chains leave as they came
            // in.
            regionSetOrigin(ra, ax, ay);
            regionSetOrigin(rb, bx, by);
            if (hit)
                return 1;
        }
    }
    return 0;
}

// Answers 1 when the pixel (x, y) lies in one of the trapezoids, given in the same local
// coordinates.
int runsClipRows(const Trapezoid* traps, std::int32_t count, std::int32_t x, std::int32_t y)
{
    for (std::int32_t i = 0; i < count; ++i) {
        const Trapezoid& t = traps[i];
        if (y < t.y0 || y >= t.y1)
            continue;
        std::int32_t n = t.y1 - t.y0;
        // The first and last rows use their stored columns, as trapEdgeXAt does.
        if (y == t.y0) {
            if (t.left.first <= x && x < t.right.first)
                return 1;
            continue;
        }
        if (y == t.y1 - 1) {
            if (t.left.last <= x && x < t.right.last)
                return 1;
            continue;
        }
        // Between the end rows an edge is taken to stay between its two end columns, so a pixel
        // clearly outside or inside both is settled without computing the edge.
        if (x < t.left.first && x < t.left.last)
            continue;
        if (x >= t.left.first && x >= t.left.last && x < t.right.first && x < t.right.last)
            return 1;
        if (x >= t.right.first && x >= t.right.last)
            continue;
        std::int32_t k = y - t.y0;
        if (trapEdgeXAt(t.left, k, n) <= x && trapEdgeXAt(t.right, k, n) > x)
            return 1;
    }
    return 0;
}

// ---- Cutting lists by a clip ------------------------------------------------------------------

namespace {

// Collects small pieces so that the list callback gets up to 15 at a time. The owner must pass on
// what remains at the end.
struct TrapBatch {
    Trapezoid traps[15];
    std::int32_t count = 0;
    TrapListProc list;
    void* arg;
};

void trapBatchAdd(const Trapezoid* t, void* p)
{
    auto* b = static_cast<TrapBatch*>(p);
    if (b->count == 15) {
        b->list(b->traps, b->count, b->arg);
        b->count = 0;
    }
    b->traps[b->count++] = *t;
}

} // namespace

// Clips a trapezoid list by a clip list. markBox must enclose all of traps, because it decides for
// the whole list at once. Clip trapezoids that overlapped would deliver the shared pixels more
// than once.
void trapsThroughRegion(const Trapezoid* clip, std::int32_t clipCount, const Trapezoid* traps, std::int32_t count,
                        const Box16& markBox, TrapListProc list, void* arg)
{
    TrapBatch batch;
    batch.list = list;
    batch.arg = arg;
    for (std::int32_t c = 0; c < clipCount; ++c) {
        std::int16_t inner[2], outer[2];
        int rel = boxTrapRelation(markBox, clip[c], inner, outer, nullptr);
        if (rel == 0) {
            list(traps, count, arg);
            break;
        }
        if (rel == 1)
            continue;
        std::int32_t runStart = -1;
        for (std::int32_t i = 0; i < count; ++i) {
            const Trapezoid& t = traps[i];
            // Neighbouring trapezoids that lie wholly in the clip are passed on as one slice of
            // the caller's array, without copying. Cut pieces wait in the batch, so the output
            // does not keep the input order.
            bool inside = t.y0 >= clip[c].y0 && t.y1 <= clip[c].y1 && minOf(t.left.first, t.left.last) >= inner[0] &&
                          maxOf(t.right.first, t.right.last) <= inner[1];
            if (inside) {
                if (runStart < 0)
                    runStart = i;
                continue;
            }
            if (runStart >= 0) {
                list(traps + runStart, i - runStart, arg);
                runStart = -1;
            }
            trapIntersect(&t, &clip[c], nullptr, trapBatchAdd, &batch);
        }
        if (runStart >= 0)
            list(traps + runStart, count - runStart, arg);
    }
    // The batch is shared by all clip trapezoids, so its remainder goes out once, also after the
    // early break.
    if (batch.count > 0)
        list(batch.traps, batch.count, arg);
}

// Clips one run table by a trapezoid list. scratch must not be null, as regionIntersectRect would
// then only test and report no piece.
void rectsThroughRegion(const Trapezoid* clip, std::int32_t clipCount, const RunTable* table, RunPieceProc piece,
                        void* scratch, std::int32_t size, void* arg)
{
    for (std::int32_t c = 0; c < clipCount; ++c) {
        std::int16_t inner[2], outer[2];
        int rel = boxTrapRelation(table->box, clip[c], inner, outer, nullptr);
        // The callback gets the caller's own table here, not one built in scratch.
        if (rel == 0) {
            piece(table, arg);
            return;
        }
        if (rel == 2)
            regionIntersectRect(table, &clip[c], scratch, size, piece, arg);
    }
}

void trapsThroughRunTable(const Trapezoid* traps, std::int32_t count, const Box16& markBox, const RunTable* clip,
                          RunPieceProc piece, TrapListProc list, void* scratch, std::int32_t size, void* arg)
{
    // With five or more trapezoids, markBox is first tested against the clip. Full cover sends
    // them unchanged through list; in the other cases the same pixels arrive as run tables through
    // piece, so the caller must handle both forms.
    if (count >= 5) {
        int rel = bboxClipToRegion(clip, markBox);
        if (rel == 0) {
            list(traps, count, arg);
            return;
        }
        if (rel == 1)
            return;
    }
    for (std::int32_t i = 0; i < count; ++i)
        regionIntersectRect(clip, &traps[i], scratch, size, piece, arg);
}

// ---- Whole regions ------------------------------------------------------------------------

void regionEnumerate(regionRecord* a, regionRecord* b, void* scratch, std::int32_t size, TrapPairProc trapPair,
                     RunTrapPairProc runTrap, RunPairProc runPair, void* arg)
{
    // Calls the matching callback for every pair of items whose records' boxes meet; the callback
    // does the actual intersecting.
    for (regionRecord* A = a; A; A = A->next) {
        if (A->kind == kRegionEmpty)
            continue;
        if (A->kind != kRegionTraps && A->kind != kRegionRuns)
            CantHappenForExport(kFatalRegionKind);
        for (regionRecord* B = b; B; B = B->next) {
            if (B->kind == kRegionEmpty)
                continue;
            if (B->kind != kRegionTraps && B->kind != kRegionRuns)
                CantHappenForExport(kFatalRegionKind);
            std::int32_t ax = A->originX, ay = A->originY, bx = B->originX, by = B->originY;
            if (regionCommonOrigin(A, B) != 1) {
                // Built after regionCommonOrigin, which may have moved both records: the items'
                // coordinates are relative to this origin only during the callbacks.
                RegionPairContext ctx{A->originX, A->originY, scratch, size, arg};
                if (A->kind == kRegionTraps && B->kind == kRegionTraps) {
                    for (std::int32_t i = 0; i < A->count; ++i)
                        for (std::int32_t j = 0; j < B->count; ++j)
                            trapPair(&regionItems<Trapezoid>(A)[i], &regionItems<Trapezoid>(B)[j], &ctx);
                } else if (A->kind == kRegionRuns && B->kind == kRegionRuns) {
                    for (std::int32_t i = 0; i < A->count; ++i)
                        for (std::int32_t j = 0; j < B->count; ++j)
                            runPair(&regionItems<RunTable>(A)[i], &regionItems<RunTable>(B)[j], &ctx);
                } else {
                    // The run table is passed first whichever chain it came from, so the callbacks
                    // cannot tell a from b.
                    regionRecord* T = A->kind == kRegionTraps ? A : B;
                    regionRecord* R = A->kind == kRegionTraps ? B : A;
                    for (std::int32_t i = 0; i < R->count; ++i)
                        for (std::int32_t j = 0; j < T->count; ++j)
                            runTrap(&regionItems<RunTable>(R)[i], &regionItems<Trapezoid>(T)[j], &ctx);
                }
            }
            regionSetOrigin(A, ax, ay);
            regionSetOrigin(B, bx, by);
        }
    }
}

namespace {

// Gathers pieces into a chain. x and y are the origin of the pair at hand, and failed stays set
// once memory runs out, so later pieces are ignored.
struct Collector {
    regionRecord* result;
    std::int32_t x, y;
    bool failed;
};

// Makes sure the head record has the current origin before a piece is added. An empty head just
// takes the origin over; one with items would have them displaced, so a new record is put in
// front.
bool collectorAt(Collector* c)
{
    if (c->failed)
        return false;
    regionRecord* head = c->result;
    if (head->originX != c->x || head->originY != c->y) {
        if (head->kind != kRegionEmpty) {
            regionRecord* r = regionAlloc();
            if (!r) {
                c->failed = true;
                return false;
            }
            head = regionInit(r, head);
            c->result = head;
        }
        head->originX = c->x;
        head->originY = c->y;
    }
    return true;
}

void runPieceCollect(const RunTable* t, void* arg)
{
    auto* c = static_cast<Collector*>(arg);
    if (!collectorAt(c))
        return;
    // On failure the old head stays in result, so that the chain can still be freed.
    regionRecord* head = regionAddRunRow(c->result, t);
    if (!head)
        c->failed = true;
    else
        c->result = head;
}

void trapPieceCollect(const Trapezoid* t, void* arg)
{
    auto* c = static_cast<Collector*>(arg);
    if (!collectorAt(c))
        return;
    Box16 box;
    trapBounds(&box, *t);
    regionRecord* head = regionAddItems(c->result, kRegionTraps, t, sizeof *t, &box);
    if (!head)
        c->failed = true;
    else
        c->result = head;
}

// Must run before a pair's pieces are added, since each pair of records may have a different
// common origin.
Collector* collectorOf(RegionPairContext* ctx)
{
    auto* c = static_cast<Collector*>(ctx->arg);
    c->x = ctx->originX;
    c->y = ctx->originY;
    return c;
}

void trapsIntersectCollect(const Trapezoid* a, const Trapezoid* b, RegionPairContext* ctx)
{
    Collector* c = collectorOf(ctx);
    if (!c->failed)
        trapIntersect(a, b, nullptr, trapPieceCollect, c);
}

void runTrapIntersectCollect(const RunTable* t, const Trapezoid* trap, RegionPairContext* ctx)
{
    Collector* c = collectorOf(ctx);
    if (!c->failed)
        regionIntersectRect(t, trap, ctx->scratch, ctx->size, runPieceCollect, c);
}

void runsIntersectCollect(const RunTable* a, const RunTable* b, RegionPairContext* ctx)
{
    Collector* c = collectorOf(ctx);
    if (!c->failed)
        regionIntersectRuns(a, b, ctx->scratch, ctx->size, runPieceCollect, c);
}

} // namespace

// Answers the intersection as a new chain owned by the caller, or null when memory is short. If
// nothing is shared the chain still has its first record, so null does not mean an empty result.
// Equal pointers need no intersecting and are answered with a copy.
regionRecord* regionEnumerateLocked(regionRecord* a, regionRecord* b, void* scratch, std::int32_t size)
{
    if (a == b)
        return regionCopy(a);
    FGEnterMonitor();
    void* block = nullptr;
    // Without a scratch buffer a pool block is borrowed and its size replaces the one passed in.
    if (!scratch) {
        block = blockAlloc2000(&size);
        scratch = block;
    }
    regionRecord* head = regionAlloc();
    regionRecord* result = nullptr;
    if (head) {
        Collector c{regionInit(head, nullptr), 0, 0, false};
        regionEnumerate(a, b, scratch, size, trapsIntersectCollect, runTrapIntersectCollect, runsIntersectCollect,
                        &c);
        // A partial intersection is never returned. c.result is used rather than head, as newer
        // records may have been put in front of it.
        if (c.failed) {
            regionFreeChain(c.result);
        } else {
            regionReleaseRuns(c.result);
            result = c.result;
        }
    }
    if (block)
        blockFree2000(block);
    FGExitMonitor();
    return result;
}
