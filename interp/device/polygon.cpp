/*
 * Turns closed outlines in 16.16 coordinates into rows of painted column runs, and single pieces
 * such as a trapezoid or a thin line into trapezoid records for a sink. An outline is fed by
 * begin, an optional row window, points, a close per subpath, then finish. Its edges gather in
 * buckets by start row, and the finishing scan carries a list of active edges down the rows and
 * hands run tables to a callback. One static converter holds edges, window and scratch buffer, so
 * a callback must not begin another outline. The trapezoid functions use none of that state.
 */
#include "interp/device/polygon.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/os/osLayer.h"

namespace {

constexpr std::int32_t kScratchBytes = 16384;

// An edge turned to run downwards. It sits first in its bucket's chain and then in the active
// list, both linked through next, so it can be in one list at a time.
struct PolyEdge {
    PolyEdge* next;
    std::int16_t firstRow;
    // Columns touched in the current row, both ends included; edgeStep moves them on to the next
    // row.
    std::int16_t low, high;
    std::int16_t lastCol;
    std::int16_t lastRow;
    // While error is above zero the edge enters a further column before it leaves the row. Each
    // column entered costs yExt, and each new row adds the size of xExt. Zero means that it leaves
    // exactly through a pixel corner.
    std::int32_t xExt, yExt, error;
    std::uint8_t flags;
};

// One bucket per start row, kept in ascending row order. It is linked both ways because the
// insertion cursor walks up as well as down.
struct EdgeRowBucket {
    std::int32_t row;
    PolyEdge* edges;
    EdgeRowBucket* next;
    EdgeRowBucket* prev;
};

enum : std::uint8_t {
    kGrows = 0x80,
    kDown = 0x40,
    kOnColumn = 0x20,
    kLowerOnRow = 0x10,
    kUpperOnRow = 0x08,
};

struct Converter {
    PoolRecord* edgePool = nullptr;
    PoolRecord* bucketPool = nullptr;
    EdgeRowBucket* buckets = nullptr;
    EdgeRowBucket* cursor = nullptr;
    std::int32_t firstX = 0, firstY = 0, curX = 0, curY = 0;
    bool firstPending = true;
    std::int32_t windowFirst = INT32_MIN, windowLast = INT32_MAX;
    std::int16_t* scratch = nullptr;
    int scratchState = 0; // 0 free, 1 converting, 2 lent
    int client = -1;
};
Converter conv;

int scratchClient(int, std::int32_t, void*, void*, void*) { return 0; }

// Allocates on first use and keeps the buffer from then on. The size is passed in units of 8192
// bytes, here 2.
void scratchCreate()
{
    if (conv.scratch)
        return;
    if (conv.client < 0)
        conv.client = memClientRegister(scratchClient, nullptr, 0, 9999, -1);
    conv.scratch = static_cast<std::int16_t*>(pagesAlloc(kScratchBytes / 8192, conv.client));
}

// Also opens the row window to the full range, so a window set before polyRegionBegin is lost.
void resetEdges()
{
    if (conv.edgePool)
        poolShrink(conv.edgePool);
    if (conv.bucketPool)
        poolShrink(conv.bucketPool);
    conv.buckets = nullptr;
    conv.cursor = nullptr;
    conv.firstPending = true;
    conv.windowFirst = INT32_MIN;
    conv.windowLast = INT32_MAX;
}

std::int32_t floorFix(std::int32_t v) { return v >> 16; }
bool onBoundary(std::int32_t v) { return (v & 0xFFFF) == 0; }

// Starts from the bucket used last, since successive edges of a path tend to start on nearby rows.
// A missing bucket is linked in at its sorted place, which scanRows relies on when it takes
// buckets in order.
void polyEdgeInsert(PolyEdge* e)
{
    std::int32_t row = e->firstRow;
    EdgeRowBucket* b = conv.cursor;
    if (!b) {
        b = conv.buckets;
    }
    // Walk to the bucket of the row, or to where it belongs.
    if (b) {
        // Stops at the last bucket not below the wanted row, so that a new bucket can go directly
        // after it.
        while (b->row < row && b->next && b->next->row <= row)
            b = b->next;
        while (b->row > row && b->prev)
            b = b->prev;
    }
    if (!b || b->row != row) {
        auto* nb = static_cast<EdgeRowBucket*>(poolGet(conv.bucketPool));
        nb->row = row;
        nb->edges = nullptr;
        if (!b) {
            nb->next = nb->prev = nullptr;
            conv.buckets = nb;
        } else if (b->row > row) { // b is the head and lies below
            nb->next = b;
            nb->prev = b->prev;
            if (b->prev)
                b->prev->next = nb;
            else
                conv.buckets = nb;
            b->prev = nb;
        } else { // after b
            nb->prev = b;
            nb->next = b->next;
            if (b->next)
                b->next->prev = nb;
            b->next = nb;
        }
        b = nb;
    }
    // Newest first; the bucket is sorted by low when the scan reaches its
    // row (a stable sort, so edges of equal low stay newest first).  A row
    // where thousands of edges start (a line of text, a grid of shapes)
    // costs a sort then, not a walk along the bucket for every edge.
    e->next = b->edges;
    b->edges = e;
    conv.cursor = b;
}

// Orders the ends top to bottom, settles ends that lie exactly on pixel boundaries, and works out
// the columns touched in the first row. The drawn direction survives in kDown, for the winding
// count.
void polyEdgeCreate(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1)
{
    std::uint8_t flags = 0;
    std::int32_t xt, yt, xb, yb;
    if (y0 < y1) {
        flags |= kDown;
        xt = x0, yt = y0, xb = x1, yb = y1;
    } else {
        xt = x1, yt = y1, xb = x0, yb = y0;
    }
    // A lower end on a row boundary belongs to the row above: an edge from y 2.0 to 4.0 covers
    // rows 2 and 3. A horizontal edge on a boundary touches no row and is dropped.
    if (onBoundary(yb)) {
        if (yt == yb)
            return;
        yb -= 1;
        flags |= kLowerOnRow;
    }
    // Edges that begin above the window but reach into it are kept whole; the scan steps them down
    // to its first row.
    if (floorFix(yb) < conv.windowFirst || floorFix(yt) > conv.windowLast)
        return;
    if (onBoundary(yt))
        flags |= kUpperOnRow;
    // The right end on a column boundary is pulled back one unit, so x 2.5 to 5.0 touches columns
    // 2 to 4 and not 5. A vertical edge on a boundary moves to the column at its left and is
    // marked, so that the scan can start a span one column later.
    if (xt == xb) {
        if (onBoundary(xt)) {
            xt -= 1;
            xb -= 1;
            flags |= kOnColumn;
        }
    } else if (xt > xb) {
        if (onBoundary(xt))
            xt -= 1;
    } else if (onBoundary(xb)) {
        xb -= 1;
    }
    auto* e = static_cast<PolyEdge*>(poolGet(conv.edgePool));
    e->next = nullptr;
    e->firstRow = std::int16_t(floorFix(yt));
    e->lastRow = std::int16_t(floorFix(yb));
    e->lastCol = std::int16_t(floorFix(xb));
    // An edge within one row needs no stepping: its columns are simply those between its ends. The
    // yExt of 0 tells crossingCount to go by the flags alone.
    if (floorFix(yt) == floorFix(yb)) {
        std::int32_t a = floorFix(xt), b = floorFix(xb);
        e->low = std::int16_t(std::min(a, b));
        e->high = std::int16_t(std::max(a, b));
        e->xExt = xb - xt;
        e->yExt = 0;
        e->error = 0;
    } else if (floorFix(xt) == floorFix(xb)) {
        // Within one column over several rows, xExt 0 makes edgeStep leave the edge alone, and the
        // nonzero yExt makes crossingCount treat it as a long edge.
        e->low = e->high = std::int16_t(floorFix(xt));
        e->xExt = 0;
        e->yExt = -1;
        e->error = -1;
    } else {
        std::int64_t xe = std::int64_t(xb) - xt, ye = std::int64_t(yb) - yt;
        // Extents of 8192 pixels or more are both divided by 4. The slope stays nearly the same
        // and the error sums keep headroom in 32 bits.
        if ((std::llabs(xe) & 0x60000000) || (std::llabs(ye) & 0x60000000) || std::llabs(xe) > 0x7FFFFFFF) {
            xe /= 4;
            ye /= 4;
        }
        std::int32_t xExt = std::int32_t(xe), yExt = std::int32_t(ye);
        std::int32_t fy = yt - (floorFix(yt) << 16), fx = xt - (floorFix(xt) << 16);
        std::int32_t err;
        if (xExt >= 0) {
            flags |= kGrows;
            // Compares the sideways travel left in this row with the distance to the next column,
            // both scaled by yExt. From (0.5, 0.5) to (3.5, 2.5), the extents are 3 and 2 and the
            // error is -0.5 x 2 + 0.5 x 3 = 0.5. So high becomes 1 and the error -1.5: row 0
            // touches columns 0 and 1.
            err = fixmul(fx - 65536, yExt) - fixmul(fy - 65536, xExt);
            e->low = e->high = std::int16_t(floorFix(xt));
            while (err > 0 && e->high < e->lastCol) {
                e->high += 1;
                err -= yExt;
            }
        } else {
            // The mirror case: the distance to the left side of the column is fx, and low moves
            // instead of high.
            err = fixmul(-fx, yExt) + fixmul(fy - 65536, xExt);
            e->low = e->high = std::int16_t(floorFix(xt));
            while (err > 0 && e->low > e->lastCol) {
                e->low -= 1;
                err -= yExt;
            }
        }
        e->xExt = xExt;
        e->yExt = yExt;
        e->error = err;
    }
    e->flags = flags;
    polyEdgeInsert(e);
}

PolyEdge* mergeLists(PolyEdge* a, PolyEdge* b);

// Detaches the run of edges in order by low at the head of the list.
PolyEdge* takeRun(PolyEdge*& list)
{
    PolyEdge* run = list;
    PolyEdge* last = run;
    while (last->next && last->next->low >= last->low)
        last = last->next;
    list = last->next;
    last->next = nullptr;
    return run;
}

PolyEdge* sortByLow(PolyEdge* list)
{
    // A stable merge of the runs already in order: the active list is nearly
    // sorted from row to row, so this is mostly one pass, and a list that is
    // one run goes back as it is after that pass.  Edges of equal low keep
    // their order.
    while (list) {
        PolyEdge* merged = nullptr;
        PolyEdge** tail = &merged;
        int pairs = 0;
        while (list) {
            PolyEdge* a = takeRun(list);
            if (pairs == 0 && !list)
                return a;
            PolyEdge* b = list ? takeRun(list) : nullptr;
            *tail = mergeLists(a, b);
            while (*tail)
                tail = &(*tail)->next;
            ++pairs;
        }
        list = merged;
        // A single pair merged leaves one run in order, so another pass would change nothing.
        if (pairs == 1)
            break;
    }
    return list;
}

// On equal low the edge of the first list goes first. Both lists must already be in order by low.
PolyEdge* mergeLists(PolyEdge* a, PolyEdge* b)
{
    PolyEdge head{};
    PolyEdge* t = &head;
    while (a && b) {
        if (b->low < a->low) {
            t->next = b;
            b = b->next;
        } else {
            t->next = a;
            a = a->next;
        }
        t = t->next;
    }
    t->next = a ? a : b;
    return head.next;
}

// Counts in half crossings: 2 for an edge that runs through the row's full height, 1 where it
// starts or ends inside the row. Two edges meeting at a vertex inside a row thus add up to 2 if
// the path goes on downwards and cancel out if it turns back.
std::int32_t crossingCount(const PolyEdge* e, std::int32_t row)
{
    if (e->yExt != 0) {
        if (e->firstRow == row && !(e->flags & kUpperOnRow))
            return 1;
        if (e->lastRow == row && !(e->flags & kLowerOnRow))
            return 1;
        return 2;
    }
    return ((e->flags & kUpperOnRow) ? 1 : 0) + ((e->flags & kLowerOnRow) ? 1 : 0);
}

// Moves the edge from the given row to the next one. Nothing happens for a vertical edge or in the
// edge's last row, so a caller may step before it unlinks.
void edgeStep(PolyEdge* e, std::int32_t row)
{
    if (e->xExt == 0 || row >= e->lastRow)
        return;
    bool lastNext = row + 1 == e->lastRow;
    if (e->flags & kGrows) {
        // The next row begins in the column where this one ended, or one further if the edge left
        // through the corner. The edge from (0.5, 0.5) to (3.5, 2.5) goes from columns 0 to 1, to
        // 1 to 2, to 2 to 3.
        std::int32_t low = e->high + (e->error == 0 ? 1 : 0);
        // The last row is taken straight to lastCol, so rounding in the error cannot make the edge
        // miss its end.
        if (lastNext) {
            e->low = std::int16_t(std::min<std::int32_t>(low, e->lastCol));
            e->high = e->lastCol;
            return;
        }
        e->low = std::int16_t(std::min<std::int32_t>(low, e->lastCol));
        e->high = e->low;
        e->error += e->xExt;
        while (e->error > 0) {
            if (e->high < e->lastCol)
                e->high += 1;
            e->error -= e->yExt;
        }
    } else {
        std::int32_t high = e->low - (e->error == 0 ? 1 : 0);
        if (lastNext) {
            e->high = std::int16_t(std::max<std::int32_t>(high, e->lastCol));
            e->low = e->lastCol;
            return;
        }
        e->high = std::int16_t(std::max<std::int32_t>(high, e->lastCol));
        e->low = e->high;
        e->error -= e->xExt;
        while (e->error > 0) {
            if (e->low > e->lastCol)
                e->low -= 1;
            e->error -= e->yExt;
        }
    }
}

// Steps the active edges from row `from` to row `to`, dropping those that
// end before it.
PolyEdge* activeEdgesAdvance(PolyEdge* list, std::int32_t from, std::int32_t to)
{
    PolyEdge** p = &list;
    while (*p) {
        PolyEdge* e = *p;
        if (e->lastRow < to) {
            *p = e->next;
            continue;
        }
        if (e->xExt != 0) {
            // An edge merged in ahead of its row starts stepping at its own first row, not at the
            // row the scan was on.
            for (std::int32_t r = std::max<std::int32_t>(from, e->firstRow); r < to; ++r)
                edgeStep(e, r);
        }
        p = &e->next;
    }
    return list;
}

// Rows gathered in the scratch buffer.
struct PolyWriter {
    std::int16_t* buf;
    std::int32_t words;
    std::int32_t used = 0;
    std::int32_t firstRow = 0;
    std::int32_t minCol = 32767, maxCol = -32768;
    PolyRunsProc callback;
    void* arg;

    // Passes on the rows gathered so far as one table, its box exclusive at the right and bottom.
    // The table points into the scratch buffer, which later rows overwrite, so the callback has to
    // use or copy the data before it returns. Rows without an edge at all are not passed on.
    void emit(std::int32_t lastRow)
    {
        if (used > 0 && maxCol >= minCol) {
            RunTable t;
            t.box = Box16{std::int16_t(minCol), std::int16_t(maxCol + 1), std::int16_t(firstRow),
                          std::int16_t(lastRow + 1)};
            t.length = std::int16_t(used);
            t.data = buf;
            t.index = nullptr;
            callback(&t, arg);
        }
        used = 0;
        minCol = 32767;
        maxCol = -32768;
    }
};

} // namespace

// Forgets pools, buffer and client registration without giving them back; the next region sets
// them up anew.
void polyModuleReset() { conv = Converter{}; }

// Raises the fatal condition while the scratch buffer is lent, because the scan would write over
// the borrower's data. Edges left from an unfinished region are dropped.
void polyRegionBegin()
{
    if (conv.scratchState == 2)
        CantHappenForExport(kFatalPolyLent);
    if (!conv.edgePool) {
        scratchCreate();
        conv.edgePool = poolCreate(sizeof(PolyEdge), 500, 0, 0, 0);
        conv.bucketPool = poolCreate(sizeof(EdgeRowBucket), 600, 0, 0, 0);
    }
    resetEdges();
}

// Call it after polyRegionBegin and before the first point, as edges are tested when they are
// created. The window must cover the rows later asked of polyRegionFinish, or those rows lack
// edges.
void polyRegionRowWindow(std::int32_t firstRow, std::int32_t lastRow)
{
    conv.windowFirst = firstRow;
    conv.windowLast = lastRow;
}

// The first point after a begin or a close only sets the start of a subpath; there is no separate
// move call.
void polyRegionLineTo(std::int32_t x, std::int32_t y)
{
    if (conv.firstPending) {
        conv.firstX = conv.curX = x;
        conv.firstY = conv.curY = y;
        conv.firstPending = false;
        return;
    }
    polyEdgeCreate(conv.curX, conv.curY, x, y);
    conv.curX = x;
    conv.curY = y;
}

// Needed after each subpath, since polyRegionFinish adds no closing edge and an open outline would
// give wrong winding counts.
void polyRegionClose()
{
    if (conv.firstPending)
        return;
    polyEdgeCreate(conv.curX, conv.curY, conv.firstX, conv.firstY);
    conv.firstPending = true;
}

namespace {

void scanRows(int evenOdd, PolyRunsProc callback, std::int32_t firstRow, std::int32_t lastRow, void* arg)
{
    PolyWriter w{conv.scratch, kScratchBytes / 2, 0, 0, 32767, -32768, callback, arg};
    EdgeRowBucket* bucket = conv.buckets;
    PolyEdge* active = nullptr;
    std::int32_t row = bucket->row;
    bool rowsStarted = false;
    for (;;) {
        active = sortByLow(active);
        if (bucket && bucket->row == row) {
            active = mergeLists(active, sortByLow(bucket->edges));
            bucket = bucket->next;
        }
        if ((!active && !bucket) || row > lastRow)
            break;
        // Rows above the first wanted one are skipped in one go: the buckets down to that row join
        // the active list, which is then stepped there. If nothing is active by then, the scan
        // jumps to the next bucket, so the first table starts on a row with edges.
        if (row < firstRow) {
            while (bucket && bucket->row <= firstRow) {
                active = mergeLists(sortByLow(active), sortByLow(bucket->edges));
                bucket = bucket->next;
            }
            active = activeEdgesAdvance(active, row, firstRow);
            row = firstRow;
            active = sortByLow(active);
            if (!active && !bucket)
                break;
            if (!active) {
                row = bucket->row;
                continue;
            }
        }
        if (!rowsStarted) {
            w.firstRow = row;
            rowsStarted = true;
        }
        os_giveWay();
        std::int32_t activeCount = 0;
        for (PolyEdge* e = active; e; e = e->next)
            ++activeCount;
        // With just two active edges the row is filled from the first to the last, and the winding
        // count is not needed.
        bool two = activeCount == 2;
        std::int32_t rowStart = w.used;
        if (w.words - w.used < 8) {
            w.emit(row - 1);
            w.firstRow = row;
            rowStart = 0;
        }
        // A row is stored as its number of pairs, then start and exclusive end of each pair. The
        // count is a placeholder until the row is done. Rows without edges keep a 0, because a
        // table's rows must follow on one another.
        w.buf[w.used++] = 0;
        std::int32_t pairs = 0;
        if (active && active->low < w.minCol)
            w.minCol = active->low;
        std::int32_t winding = 0;
        bool spanOpen = false;
        std::int32_t spanStart = 0, highEnd = 0;
        PolyEdge** link = &active;
        auto writePair = [&](std::int32_t s, std::int32_t e) {
            // Overlapping or touching pairs become one: after 3 to 7, a pair 7 to 9 gives 3 to 9.
            if (pairs > 0 && w.buf[w.used - 1] >= s) {
                if (e > w.buf[w.used - 1])
                    w.buf[w.used - 1] = std::int16_t(e);
                return;
            }
            if ((w.words - w.used) * 2 < 16) {
                w.buf[rowStart] = std::int16_t(pairs);
                w.emit(row);
                w.firstRow = row;
                rowStart = 0;
                w.buf[w.used++] = 0;
                pairs = 0;
            }
            w.buf[w.used++] = std::int16_t(s);
            w.buf[w.used++] = std::int16_t(e);
            pairs += 1;
        };
        while (*link) {
            PolyEdge* groupFirst = *link;
            std::int32_t groupHigh = groupFirst->high;
            highEnd = groupFirst->high;
            bool lastGroup = false;
            // Edges whose columns overlap form a group and are counted together, since their order
            // inside shared pixels is not known. Whether the span goes on is decided after the
            // whole group.
            while (*link && (*link == groupFirst || (*link)->low <= groupHigh)) {
                PolyEdge* e = *link;
                if (!spanOpen) {
                    // A column touched by a sloped edge is painted, but an edge on a column
                    // boundary starts the span right of its stored column. A box from x 5.0 to
                    // 10.0 has its edges in columns 4 and 9 and gives the pair 5 to 10.
                    spanStart = groupFirst->low + 1;
                    spanOpen = true;
                }
                if (!(e->flags & kOnColumn) && e->low < spanStart)
                    spanStart = e->low;
                if (e->high > groupHigh)
                    groupHigh = e->high;
                if (e->high > highEnd)
                    highEnd = e->high;
                if (!two) {
                    std::int32_t c = crossingCount(e, row);
                    winding += (e->flags & kDown) ? c : -c;
                }
                bool ends = e->lastRow <= row;
                // Stepping changes low and high, so it comes after the span has taken them. The
                // end test is made beforehand, and an edge that ends here is unlinked without
                // moving link on.
                edgeStep(e, row);
                if (ends)
                    *link = e->next;
                else
                    link = &e->next;
            }
            lastGroup = *link == nullptr;
            if (two) {
                if (lastGroup) {
                    writePair(spanStart, std::max(highEnd, spanStart) + 1);
                    spanOpen = false;
                }
            } else {
                // A full crossing counts 2, so two in the same direction make 4: outside by the
                // even-odd rule, inside by the nonzero rule.
                bool inside = evenOdd ? (winding % 4) != 0 : winding != 0;
                if (!inside || lastGroup) {
                    // The maximum keeps a span at least one column wide: two edges at x 5.0 both
                    // lie in column 4, and the pair becomes 5 to 6.
                    writePair(spanStart, std::max(highEnd, spanStart) + 1);
                    spanOpen = false;
                }
            }
            if (groupHigh > w.maxCol)
                w.maxCol = groupHigh;
        }
        w.buf[rowStart] = std::int16_t(pairs);
        if ((w.words - w.used) * 2 < 16) {
            w.emit(row);
            w.firstRow = row + 1;
        }
        row += 1;
    }
    if (rowsStarted)
        w.emit(row - 1);
}

} // namespace

// Uses up the region: the edges are gone afterwards, also when the callback raises an error, which
// is passed on once the scratch buffer is free again. With no edges the callback is not called.
void polyRegionFinish(int evenOdd, PolyRunsProc callback, std::int32_t firstRow, std::int32_t lastRow, void* arg)
{
    if (!conv.buckets) {
        resetEdges();
        return;
    }
    conv.scratchState = 1;
    ErrorFrame frame;
    if (frame.protect([&] { scanRows(evenOdd, callback, firstRow, lastRow, arg); })) {
        resetEdges();
        conv.scratchState = 0;
        frame.reraise();
    }
    resetEdges();
    conv.scratchState = 0;
}

// Gives null while a scan is using the buffer or while it is already lent, so the caller needs
// another way to get memory. A borrower must return it before the next polyRegionBegin.
void* polyScratchBorrow(std::int32_t* sizeOut)
{
    if (conv.scratchState != 0)
        return nullptr;
    scratchCreate();
    conv.scratchState = 2;
    *sizeOut = kScratchBytes;
    return conv.scratch;
}

// The state is set free before the check, so it is in order even when the fatal condition is
// raised.
void polyScratchReturn()
{
    bool lent = conv.scratchState == 2;
    conv.scratchState = 0;
    if (!lent)
        CantHappenForExport(kFatalPolyNotLent);
}

// ---- Trapezoid emitters ---------------------------------------------------------------------

void edgeStepInit(TrapEdge* edge, std::int32_t x, std::int32_t dx, std::int32_t dy, std::int32_t distance)
{
    if (dx == 0) {
        edge->slope = 0;
        edge->x = x;
    } else if (dy <= 65536) {
        // A height of one row or less touches at most two rows, so x at the boundary between them
        // is enough and no slope is needed. Dividing directly also avoids a huge quotient. For
        // taller edges, dx 3.0 over dy 2.0 at distance 0.5 gives slope 1.5 and x + 0.75.
        edge->slope = 0;
        edge->x = std::int32_t(x + (dy != 0 ? std::int64_t(distance) * dx / dy : 0));
    } else {
        edge->slope = fixedDivDouble(dx, dy);
        edge->x = std::int32_t(std::int64_t(x) + fixmul(distance, edge->slope));
    }
}

namespace {

// Whole values stay as they are. The 64-bit argument leaves room for the added 65535 at the top of
// the range.
std::int32_t ceilFix(std::int64_t v) { return std::int32_t((v + 65535) >> 16); }

// 16.16 sums near the ends of the range wrap instead of trapping; the path
// code keeps pieces far inside it.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

void sinkAppend(TrapezoidSink* sink, const Trapezoid& t, std::int32_t leftmost, std::int32_t rightmost)
{
    // Every fill and stroke ends here, a dashed stroke perhaps millions of
    // times.
    os_giveWay();
    if (leftmost >= rightmost)
        return;
    regionRecord& r = sink->region;
    // The flush procedure has to make room, because the item is stored right after it.
    if (r.count >= r.capacity)
        sink->procs->flush(sink);
    r.kind = kRegionTraps;
    regionItems<Trapezoid>(&r)[r.count++] = t;
    if (!(sink->flags & kSinkNoBox)) {
        Box16 b{std::int16_t(leftmost), std::int16_t(rightmost), t.y0, t.y1};
        bboxUnion(&r.box, r.box, b);
    }
}

// Column where the edge enters the last row. Its x is taken at the bottom of the first row, so the
// top of the last is rows - 2 slopes further: with 4 rows, two slopes.
std::int16_t rowsAhead(const TrapEdge& e, std::int32_t rows)
{
    return std::int16_t((std::int64_t(e.x) + std::int64_t(e.slope) * (rows - 2)) >> 16);
}

} // namespace

// Emits the trapezoid with level top and bottom whose pixels are those the shape touches: each row
// takes its leftmost column rounded down and its rightmost rounded up. Nothing is emitted when the
// bottom lies above the top.
void regionFromRuns(std::int32_t yb, std::int32_t yt, std::int32_t xlb, std::int32_t xrb, std::int32_t xlt,
                    std::int32_t xrt, TrapezoidSink* sink)
{
    // A flat shape still gets one row, and below one of no width still gets one column: x 5.0 on
    // all corners gives columns 5 to 6, the end exclusive.
    if (yb == yt)
        yb += 1;
    std::int32_t xr = (xlt == xlb && xlt == xrt && xrt == xrb) ? xrt + 1 : xrt;
    std::int32_t y0 = floorFix(yt), y1 = ceilFix(yb);
    if (y1 <= y0)
        return;
    std::int32_t rows = y1 - y0;
    std::int32_t dl = xlb - xlt, dr = xrb - xrt;
    Trapezoid t{};
    t.y0 = std::int16_t(y0);
    t.y1 = std::int16_t(y1);
    std::int32_t lf = floorFix(xlt), rf = ceilFix(xr);
    if (rows == 1) {
        if (dl < 0)
            lf = floorFix(xlb);
        if (dr > 0)
            rf = ceilFix(std::int64_t(xr) + dr);
        t.left = TrapEdge{std::int16_t(lf), std::int16_t(lf), 0, 0};
        t.right = TrapEdge{std::int16_t(rf), std::int16_t(rf), 0, 0};
        sinkAppend(sink, t, lf, rf);
        return;
    }
    std::int32_t ll = floorFix(xlb), rl = ceilFix(std::int64_t(xr) + dr);
    t.left = TrapEdge{std::int16_t(lf), std::int16_t(ll), 0, 0};
    t.right = TrapEdge{std::int16_t(rf), std::int16_t(rl), 0, 0};
    bool leftSloped = lf != ll, rightSloped = rf != rl;
    if (leftSloped || rightSloped) {
        // Distance from the top edge to the bottom of the first row, in 16.16.
        std::int64_t d = (std::int64_t(y0) + 1) * 65536 - yt;
        if (d < 1 || d > 65536)
            CantHappenForExport(kFatalPolyDistance);
        if (leftSloped) {
            edgeStepInit(&t.left, xlt, dl, yb - yt, std::int32_t(d));
            // An edge going left reaches furthest at the bottom of a row, one going right at its
            // top. Over 3 rows, x 7.0 to 1.0 has slope -2 and gives columns 5, 3, 1; x 1.0 to 7.0
            // gives 1, 3, 5. In both cases x is left at the value for the second row.
            if (dl < 0) {
                t.left.first = std::int16_t(t.left.x >> 16);
                t.left.x = wrapAdd(t.left.x, t.left.slope);
            } else {
                t.left.last = rowsAhead(t.left, rows);
            }
        }
        if (rightSloped) {
            // Parallel sides share the slope, so the right x follows from the left one by the
            // width. If the left x was already moved on a row, that step is taken back first. The
            // added 65535 turns the later shift into rounding up.
            if (leftSloped && dr == dl) {
                t.right.slope = t.left.slope;
                t.right.x = std::int32_t(std::int64_t(t.left.x) + (std::int64_t(xr) + 65535 - xlt) -
                                         (dl < 0 ? t.left.slope : 0));
            } else {
                edgeStepInit(&t.right, std::int32_t(std::min<std::int64_t>(std::int64_t(xr) + 65535, 0x7FFFFFFF)), dr,
                             yb - yt, std::int32_t(d));
            }
            if (dr > 0) {
                t.right.first = std::int16_t(t.right.x >> 16);
                t.right.x = wrapAdd(t.right.x, t.right.slope);
            } else {
                t.right.last = rowsAhead(t.right, rows);
            }
        }
    }
    std::int32_t leftmost = dl >= 0 ? t.left.first : t.left.last;
    std::int32_t rightmost = dr <= 0 ? t.right.first : t.right.last;
    sinkAppend(sink, t, leftmost, rightmost);
}

// Emits a line one pixel thin from (x, y) to (x + dx, y + dy) as a trapezoid, with the pixels of
// both ends included. Lines going up are turned round first, so rows run downwards.
void regionFromTraps(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, TrapezoidSink* sink)
{
    if (dy < 0) {
        x += dx;
        y += dy;
        dx = -dx;
        dy = -dy;
    }
    if (dx < 0) {
        if (dy > 0 && onBoundary(y + dy))
            dy -= 1;
        if (onBoundary(x)) {
            x -= 1;
            dx += 1;
        }
    }
    std::int32_t y0 = floorFix(y), y1 = floorFix(y + dy) + 1;
    std::int32_t c0 = floorFix(x), c1 = floorFix(x + dx);
    std::int32_t rows = y1 - y0;
    Trapezoid t{};
    t.y0 = std::int16_t(y0);
    t.y1 = std::int16_t(y1);
    if (c0 == c1) {
        t.left = TrapEdge{std::int16_t(c0), std::int16_t(c0), 0, 0};
        t.right = TrapEdge{std::int16_t(c0 + 1), std::int16_t(c0 + 1), 0, 0};
        sinkAppend(sink, t, c0, c0 + 1);
        return;
    }
    bool left = dx < 0;
    if (rows == 1) {
        std::int32_t a = left ? c1 : c0, b = left ? c0 + 1 : c1 + 1;
        t.left = TrapEdge{std::int16_t(a), std::int16_t(a), 0, 0};
        t.right = TrapEdge{std::int16_t(b), std::int16_t(b), 0, 0};
        sinkAppend(sink, t, a, b);
        return;
    }
    // A steep line gets one column per row, the one it is in at the row's middle, hence the half
    // row taken off y. A flat line gets a run per row, with its crossings rounded to the nearest
    // column by the half column added to x. The half row is also why the distance may reach 98304,
    // one and a half rows.
    bool vertical = std::abs(dx) < dy;
    std::int32_t mx = x, my = y;
    if (vertical)
        my -= 32768;
    else
        mx += 32768;
    std::int64_t d = (std::int64_t(floorFix(y)) + 1) * 65536 - my;
    if (d < 1 || d > 98304)
        CantHappenForExport(kFatalPolyDistance);
    edgeStepInit(&t.left, mx, dx, dy, std::int32_t(d));
    t.right.slope = t.left.slope;
    if (vertical) {
        t.right.x = wrapAdd(t.left.x, 65536);
    } else if (left) {
        t.right.x = t.left.x;
        t.left.x = wrapAdd(t.left.x, t.left.slope);
    } else {
        // Each run of a flat line ends where the next begins. From (0.5, 0.5) with dx 6 and dy 2,
        // the rows cover columns 0 to 2, 2 to 5 and 5 to 7, ends exclusive.
        t.right.x = wrapAdd(t.left.x, t.left.slope);
    }
    // The outer ends are set to the end pixels themselves, and the inner ones are clamped so that
    // the first and last rows keep at least one column.
    if (left) {
        t.right.first = std::int16_t(c0 + 1);
        t.left.last = std::int16_t(c1);
        t.left.first = std::int16_t(std::min(c0, t.right.x >> 16));
        t.right.last = std::int16_t(std::max<std::int32_t>(c1 + 1, rowsAhead(t.right, rows)));
    } else {
        t.left.first = std::int16_t(c0);
        t.right.last = std::int16_t(c1 + 1);
        t.right.first = std::int16_t(std::max(c0 + 1, t.left.x >> 16));
        t.left.last = std::int16_t(std::min<std::int32_t>(c1, rowsAhead(t.left, rows)));
    }
    std::int32_t leftmost = left ? t.left.last : t.left.first;
    std::int32_t rightmost = left ? t.right.first : t.right.last;
    sinkAppend(sink, t, leftmost, rightmost);
}

// Copies the trapezoids of a chain of regions into the sink, in parts as large as its free space.
// Regions of another kind are passed over.
void regionAddTraps(const regionRecord* chain, TrapezoidSink* sink)
{
    for (const regionRecord* r = chain; r; r = r->next) {
        if (r->kind != kRegionTraps)
            continue;
        regionRecord& s = sink->region;
        // A sink region has one origin for its items, so those gathered under the old origin must
        // be flushed before the new one is stored.
        if (r->originX != s.originX || r->originY != s.originY) {
            sink->flags &= ~kSinkNoBox;
            if (s.count > 0)
                sink->procs->flush(sink);
            else
                bboxEmpty(&s.box);
            s.originX = r->originX;
            s.originY = r->originY;
        }
        const Trapezoid* t = regionItems<Trapezoid>(r);
        std::int32_t left = r->count;
        while (left > 0) {
            if (s.count >= s.capacity)
                sink->procs->flush(sink);
            std::int32_t n = std::min<std::int32_t>(left, s.capacity - s.count);
            // Each part adds the source's whole box, which may be larger than the part but covers
            // it.
            if (!(sink->flags & kSinkNoBox))
                bboxUnion(&s.box, s.box, r->box);
            s.kind = kRegionTraps;
            for (std::int32_t i = 0; i < n; ++i)
                regionItems<Trapezoid>(&s)[s.count++] = *t++;
            left -= n;
        }
    }
}
