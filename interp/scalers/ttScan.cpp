// The TrueType scan converter: the measuring pass (pixel bounds of a fitted
// outline, the crossing counts that size its crossing lists, and repeated
// points merged) and the fill with dropout control.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "interp/scalers/ttContext.h"

namespace {

constexpr std::uint32_t kBoundsOutOfRange = 0x1201;

// Counts the changes of direction along one axis of a contour.
std::uint32_t directionChanges(const std::int32_t* v, int start, int end)
{
    bool increasing = v[start] >= v[end];
    std::uint32_t changes = 0;
    for (int i = start, prev = end; i <= end; prev = i++) {
        if (v[i] > v[prev] && !increasing) ++changes, increasing = true;
        else if (v[i] < v[prev] && increasing) ++changes, increasing = false;
    }
    return changes;
}

} // namespace

std::uint32_t ttScanBounds(TtScanOutline& o, TtScanRecord& r)
{
    bool first = true;
    std::int32_t xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
    std::uint32_t xChanges = 0, yChanges = 0;
    for (int k = 0; k < o.contours; ++k) {
        int start = o.starts[k];
        const int end = o.ends[k];
        if (start >= end) continue; // single points contribute nothing
        if (first) {
            xLow = xHigh = o.x[start];
            yLow = yHigh = o.y[start];
            first = false;
        }
        // A point equal to the one before it: the earlier one goes, the
        // contour's points before it move up one place.
        for (int i = start + 1; i <= end; ++i) {
            if (o.x[i] != o.x[i - 1] || o.y[i] != o.y[i - 1]) continue;
            for (int j = i - 1; j > start; --j) {
                o.x[j] = o.x[j - 1];
                o.y[j] = o.y[j - 1];
                o.onCurve[j] = o.onCurve[j - 1];
            }
            o.onCurve[i] |= 1;
            o.starts[k] = std::int16_t(++start);
        }
        xChanges = (xChanges + directionChanges(o.x, start, end) + 1) & ~1u;
        yChanges = (yChanges + directionChanges(o.y, start, end) + 1) & ~1u;
        for (int i = start; i <= end; ++i) {
            xLow = intMin(xLow, o.x[i]);
            xHigh = intMax(xHigh, o.x[i]);
            yLow = intMin(yLow, o.y[i]);
            yHigh = intMax(yHigh, o.y[i]);
        }
    }
    const std::int64_t xMin = (std::int64_t(xLow) + 31) >> 6, yMin = (std::int64_t(yLow) + 31) >> 6;
    const std::int64_t xMax = (std::int64_t(xHigh) + 32) >> 6, yMax = (std::int64_t(yHigh) + 32) >> 6;
    if (xMin < -32767 || yMin < -32767 || xMax >= 32768 || yMax >= 32768) return kBoundsOutOfRange;
    const std::uint32_t width = std::uint32_t(xMax - xMin);
    const std::uint32_t rowWidth = ((width + 31) & ~31u) + (width % 32 == 0 ? 32 : 0);
    if (rowWidth > 0xFFFF) return kBoundsOutOfRange;
    r.xMin = std::int16_t(xMin);
    r.yMin = std::int16_t(yMin);
    r.xMax = std::int16_t(xMax);
    r.yMax = std::int16_t(yMax);
    r.rows = std::uint16_t(yMax - yMin);
    r.rowWidth = std::uint16_t(rowWidth);
    r.maxColumnCrossings = std::uint16_t(xChanges ? xChanges : 2);
    r.maxRowCrossings = std::uint16_t(yChanges ? yChanges : 2);
    return 0;
}

// ---------------------------------------------------------------------
// Filling.  Edges are converted as the contour is walked; each scan line
// (a row, or under dropout control a column too) collects the pixel index
// where the fill turns on (upward edges) and off (downward edges).
// Columns are handled as rows of the outline turned a quarter (u, v) =
// (y, -x), which keeps turns and winding: column c is v-line -c - 1.

namespace {

struct Lists {
    std::int16_t* base = nullptr;
    int first = 0, count = 0; // scan-line indices covered
    int max = 0;              // entries per block, less the two counts

    std::int16_t* block(int line) const { return base + std::ptrdiff_t(line - first) * (max + 2); }
    bool covers(int line) const { return line >= first && line < first + count; }
    std::int16_t& onCount(int line) const { return block(line)[0]; }
    std::int16_t& offCount(int line) const { return block(line)[max + 1]; }
    std::int16_t* on(int line) const { return block(line) + 1; }
    // The off-list grows downward from the block's end.
    std::int16_t* offEnd(int line) const { return block(line) + max + 1; }

    void clear() const
    {
        for (int i = first; i < first + count; ++i) onCount(i) = offCount(i) = 0;
    }
    void add(int line, std::int64_t index, bool isOn) const
    {
        if (!covers(line)) return;
        std::int16_t& n = onCount(line);
        std::int16_t& m = offCount(line);
        if (n + m >= max) return; // more than the outline's turns allow
        const auto v = std::int16_t(std::clamp<std::int64_t>(index, -32768, 32767));
        if (isOn) on(line)[n++] = v;
        else offEnd(line)[-1 - m++] = v;
    }
};

struct Point {
    std::int64_t x, y;
    bool operator==(const Point&) const = default;
};

// floor(a / 64) and ceil(a / 64).
std::int64_t floor64(std::int64_t a) { return a >> 6; }
std::int64_t ceil64(std::int64_t a) { return -((-a) >> 6); }

// One family of scan lines: the rows (line r at y = 64r + 32), or the
// columns through the quarter turn (v-line k is column -k - 1).
struct Family {
    const Lists* lists;
    bool turned;

    void add(std::int64_t k, std::int64_t index, bool isOn) const
    {
        const std::int64_t line = turned ? -k - 1 : k;
        if (line < -40000 || line > 40000) return;
        lists->add(int(line), index, isOn);
    }

    // The crossings of edge s -> e (u along the line, v across), with p the
    // point before s.
    void edge(Point p, Point s, Point e) const
    {
        const std::int64_t dv = e.y - s.y, du = e.x - s.x;
        if (dv != 0) {
            const bool up = dv > 0;
            const std::int64_t adv = up ? dv : -dv;
            // Lines strictly between s and e.
            std::int64_t k0, k1;
            if (up) {
                k0 = floor64(s.y - 32) + 1;
                k1 = ceil64(e.y - 32) - 1;
            } else {
                k0 = ceil64(s.y - 32) - 1;
                k1 = floor64(e.y - 32) + 1;
            }
            const std::int64_t lines = up ? k1 - k0 + 1 : k0 - k1 + 1;
            if (lines > 0) {
                // (crossing u - 32) = N / adv, N stepped by 64 du per line;
                // column index = N / (64 adv), kept as quotient and remainder.
                const std::int64_t d = 64 * adv;
                const std::int64_t v0 = 64 * k0 + 32;
                const std::int64_t n0 = (s.x - 32) * adv + (up ? v0 - s.y : s.y - v0) * du;
                std::int64_t q = n0 / d, rem = n0 % d;
                if (rem < 0) rem += d, --q;
                const std::int64_t step = 64 * du;
                std::int64_t qStep = step / d, rStep = step % d;
                if (rStep < 0) rStep += d, --qStep;
                std::int64_t k = k0;
                for (std::int64_t i = 0; i < lines; ++i) {
                    if (up) add(k, q + (rem != 0), true);
                    else add(k, q + 1, false);
                    q += qStep;
                    rem += rStep;
                    if (rem >= d) rem -= d, ++q;
                    k += up ? 1 : -1;
                }
            }
        }
        vertex(p, s, e);
    }

    // A start point exactly on a scan line.
    void vertex(Point p, Point s, Point e) const
    {
        if ((s.y & 63) != 32) return;
        const std::int64_t k = (s.y - 32) >> 6;
        const bool rising = e.y > s.y || (e.y == s.y && e.x > s.x);
        const bool falling = e.y < s.y || (e.y == s.y && e.x < s.x);
        if (!rising && !falling) return;
        const bool rightTurn = (s.x - p.x) * (e.y - s.y) < (s.y - p.y) * (e.x - s.x);
        bool reversal = false;
        if (e.y == s.y) reversal = p.y == s.y && (e.x > s.x ? p.x > s.x : p.x < s.x);
        else if (e.x == s.x) reversal = p.x == s.x && (e.y > s.y ? p.y > s.y : p.y < s.y);
        const std::int64_t j = (s.x + 31) >> 6;
        const std::int64_t jOff = (s.x & 63) == 32 ? j + 1 : j;
        bool on = false, off = false;
        if (rising) {
            if (rightTurn || reversal) on = true, off = p.y > s.y;
            else on = p.y < s.y && e.y > s.y;
        } else {
            if (rightTurn || reversal) off = true, on = p.y < s.y;
            else off = p.y > s.y && e.y < s.y;
        }
        if (on) add(k, j, true);
        if (off) add(k, jOff, false);
    }
};

// The edges of one contour, converted as its points arrive; the first
// edge waits for the contour's last point.
struct EdgeWalk {
    const Family* families[2];
    int familyCount;
    Point first{}, second{}, before{}, last{};
    int stored = 0;

    void convert(Point p, Point s, Point e) const
    {
        for (int i = 0; i < familyCount; ++i) {
            if (families[i]->turned)
                families[i]->edge(Point{p.y, -p.x}, Point{s.y, -s.x}, Point{e.y, -e.x});
            else
                families[i]->edge(p, s, e);
        }
    }
    void point(Point q)
    {
        if (stored > 0 && q == last) return;
        if (stored == 0) first = q;
        else if (stored == 1) second = q;
        else convert(before, last, q);
        before = last;
        last = q;
        ++stored;
    }
    void finish()
    {
        point(first);
        if (stored >= 3) convert(before, first, second);
    }

    // The quadratic p0, p1, p2 (p0 already stored) as 2^u lines.
    void curve(Point p0, Point p1, Point p2)
    {
        const std::int64_t dx2 = std::llabs(p0.x + p2.x - 2 * p1.x), dy2 = std::llabs(p0.y + p2.y - 2 * p1.y);
        std::int64_t m = 2 * std::max(dx2, dy2) + std::min(dx2, dy2);
        int u = 1;
        while (m > 128 && u < 8) m >>= 2, ++u;
        flatten(p0, p1, p2, u);
    }
    void flatten(Point p0, Point p1, Point p2, int u)
    {
        if (u > 5) {
            const Point a{(p0.x + p1.x + 1) >> 1, (p0.y + p1.y + 1) >> 1};
            const Point mid{(p0.x + 2 * p1.x + p2.x + 2) >> 2, (p0.y + 2 * p1.y + p2.y + 2) >> 2};
            const Point b{(p1.x + p2.x + 1) >> 1, (p1.y + p2.y + 1) >> 1};
            flatten(p0, a, mid, u - 1);
            flatten(mid, b, p2, u - 1);
            return;
        }
        const std::int64_t n = std::int64_t(1) << u, scale = n * n;
        const std::int64_t ax = p0.x - 2 * p1.x + p2.x, ay = p0.y - 2 * p1.y + p2.y;
        std::int64_t accX = p0.x * scale + scale / 2, accY = p0.y * scale + scale / 2;
        std::int64_t d1x = 2 * n * (p1.x - p0.x) + ax, d1y = 2 * n * (p1.y - p0.y) + ay;
        for (std::int64_t i = 0; i < n; ++i) {
            accX += d1x;
            accY += d1y;
            d1x += 2 * ax;
            d1y += 2 * ay;
            point(Point{accX >> (2 * u), accY >> (2 * u)});
        }
    }
};

Point midpoint(Point a, Point b) { return Point{(a.x + b.x + 1) >> 1, (a.y + b.y + 1) >> 1}; }

void contourWalk(const TtScanOutline& o, int start, int end, EdgeWalk& w)
{
    auto at = [&](int i) { return Point{o.x[i], o.y[i]}; };
    auto on = [&](int i) { return (o.onCurve[i] & 1) != 0; };
    Point begin;
    int from = start, to = end; // the points walked after the start point
    if (on(start)) {
        begin = at(start);
        from = start + 1;
    } else if (on(end)) {
        begin = at(end);
        to = end - 1;
    } else {
        begin = midpoint(at(end), at(start));
    }
    w.point(begin);
    Point current = begin;
    for (int i = from; i <= to; ++i) {
        if (on(i)) {
            current = at(i);
            w.point(current);
            continue;
        }
        // The curve ends at the next point when on-curve, else midway.
        const int next = i < to ? i + 1 : -1;
        const Point control = at(i);
        Point stop;
        if (next < 0) stop = begin;
        else if (on(next)) stop = at(next), ++i;
        else stop = midpoint(control, at(next));
        w.curve(current, control, stop);
        current = stop;
    }
    w.finish();
}

// Sorts a short list in place.
void insertionSort(std::int16_t* v, int n)
{
    for (int i = 1; i < n; ++i) {
        const std::int16_t t = v[i];
        int j = i - 1;
        for (; j >= 0 && v[j] > t; --j) v[j + 1] = v[j];
        v[j + 1] = t;
    }
}

void listsSort(const Lists& l)
{
    for (int i = l.first; i < l.first + l.count; ++i) {
        insertionSort(l.on(i), l.onCount(i));
        insertionSort(l.offEnd(i) - l.offCount(i), l.offCount(i));
    }
}

bool listHas(const std::int16_t* v, int n, int value)
{
    for (int i = 0; i < n; ++i)
        if (v[i] == value) return true;
    return false;
}

// Entries equal to `value` on both lists of a scan line (none outside).
int entriesEqual(const Lists& l, int line, int value)
{
    if (!l.covers(line)) return 0;
    int found = 0;
    for (int i = 0; i < l.onCount(line); ++i) found += l.on(line)[i] == value;
    const std::int16_t* off = l.offEnd(line) - l.offCount(line);
    for (int i = 0; i < l.offCount(line); ++i) found += off[i] == value;
    return found;
}

struct Bitmap {
    std::uint8_t* bits;
    int xMin, rowBytes, topRow, rows;

    bool inside(int column, int r) const
    {
        return column >= xMin && column - xMin < rowBytes * 8 && r <= topRow && topRow - r < rows;
    }

    std::uint8_t* row(int r) const { return bits + std::ptrdiff_t(topRow - r) * rowBytes; }
    bool get(int column, int r) const
    {
        if (!inside(column, r)) return false;
        const int c = column - xMin;
        return (row(r)[c >> 3] >> (7 - (c & 7))) & 1;
    }
    void set(int column, int r) const
    {
        if (!inside(column, r)) return;
        const int c = column - xMin;
        row(r)[c >> 3] |= std::uint8_t(0x80 >> (c & 7));
    }
    void run(std::uint8_t* line, int from, int to) const
    {
        from = intMax(from - xMin, 0);
        to = intMin(to - xMin, rowBytes * 8);
        for (int c = from; c < to;) {
            if ((c & 7) == 0 && to - c >= 8) {
                line[c >> 3] = 0xFF;
                c += 8;
            } else {
                line[c >> 3] |= std::uint8_t(0x80 >> (c & 7));
                ++c;
            }
        }
    }
};

// A row's runs under the non-zero winding rule.
void rowFill(const Lists& l, int r, const Bitmap& b, std::uint8_t* line)
{
    const std::int16_t* on = l.on(r);
    const std::int16_t* off = l.offEnd(r) - l.offCount(r);
    const int n = l.onCount(r), m = l.offCount(r);
    int i = 0, j = 0, winding = 0, runStart = 0;
    while (i < n || j < m) {
        if (i < n && j < m && on[i] == off[j]) {
            ++i, ++j;
            continue;
        }
        const bool isOn = j >= m || (i < n && on[i] < off[j]);
        const int column = isOn ? on[i++] : off[j++];
        const int before = winding;
        winding += isOn ? 1 : -1;
        if (before == 0) runStart = column;
        else if (winding == 0) b.run(line, runStart, column);
    }
}

// Dropout pixels of one family: `lines` are the scan lines searched,
// `cross` the other family's lists; `low` and `high` bound the indices.
template <class Get, class Set>
void dropoutPass(const Lists& lines, const Lists& cross, int low, int high, bool stubs, Get get, Set set)
{
    for (int r = lines.first; r < lines.first + lines.count; ++r) {
        const std::int16_t* off = lines.offEnd(r) - lines.offCount(r);
        for (int i = 0; i < lines.onCount(r); ++i) {
            const int b = lines.on(r)[i];
            if (!listHas(off, lines.offCount(r), b)) continue;
            if (stubs) {
                auto side = [&](int neighbour, int crossing) {
                    int found = entriesEqual(lines, neighbour, b);
                    if (found < 2) found += entriesEqual(cross, b - 1, crossing);
                    if (found < 2) found += entriesEqual(cross, b, crossing);
                    return found >= 2;
                };
                if (!side(r + 1, r + 1) || !side(r - 1, r)) continue;
            }
            if (b > high - 1) set(r, high - 1);
            else if (b <= low) set(r, low);
            else if (!get(r, b)) set(r, b - 1);
        }
    }
}

} // namespace

std::uint32_t ttScanConvert(const TtScanOutline& o, TtScanRecord& rec, int bandLow, int bandHigh,
                            std::uint32_t dropout)
{
    const int columns = intMax(rec.xMax - rec.xMin, 1);
    const bool empty = bandHigh <= bandLow;
    const int bandRows = empty ? 1 : bandHigh - bandLow;
    const Lists rows{rec.rowLists, bandLow, bandRows, rec.maxRowCrossings};
    const Lists cols{rec.columnLists, rec.xMin, dropout ? columns : 0, rec.maxColumnCrossings};
    if (!rec.columnLists || empty) dropout = 0;
    rows.clear();
    if (dropout) cols.clear();

    const Family rowFamily{&rows, false}, columnFamily{&cols, true};
    EdgeWalk walk{{&rowFamily, &columnFamily}, dropout ? 2 : 1};
    for (int k = 0; k < o.contours; ++k) {
        const int start = o.starts[k], end = o.ends[k];
        if (end - start < 1) continue;
        walk.stored = 0;
        contourWalk(o, start, end, walk);
    }
    listsSort(rows);

    const Bitmap bitmap{rec.bitmap, rec.xMin, rec.rowWidth / 8, empty ? bandLow : bandHigh - 1, bandRows};
    const int xMin = rec.xMin, xMax = rec.xMax;
    auto oneRun = [&](int r, int to) {
        rows.onCount(r) = 1;
        rows.on(r)[0] = std::int16_t(xMin);
        rows.offCount(r) = 1;
        rows.offEnd(r)[-1] = std::int16_t(to);
    };
    if (empty) oneRun(bandLow, xMax > xMin ? xMax : xMin + 1);
    else if (xMax == xMin)
        for (int r = bandLow; r < bandHigh; ++r) oneRun(r, xMin + 1);

    for (int r = bandLow + bandRows - 1; r >= bandLow; --r) {
        std::uint8_t* line = bitmap.row(r);
        std::memset(line, 0, std::size_t(bitmap.rowBytes));
        rowFill(rows, r, bitmap, line);
    }

    if (dropout) {
        listsSort(cols);
        const bool stubs = (dropout & 0x10000) != 0;
        const int yMin = rec.yMin, yMax = rec.yMax;
        dropoutPass(rows, cols, xMin, xMax, stubs, [&](int r, int c) { return bitmap.get(c, r); },
                    [&](int r, int c) { bitmap.set(c, r); });
        dropoutPass(cols, rows, yMin, yMax, stubs, [&](int c, int r) { return bitmap.get(c, r); },
                    [&](int c, int r) { bitmap.set(c, r); });
    }
    return 0;
}
