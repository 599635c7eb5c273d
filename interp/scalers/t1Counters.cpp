// Type 1 counter control: groups of even counters, the pixel distribution
// over a chain, and the placement of the chain's stems.
#include "interp/scalers/t1Counters.h"

#include <cstdlib>

namespace {

// Lengths here are 16.16 fixed-point pixels unless a helper returns a plain count, so one pixel is
// the value one.
constexpr Fixed kPixel = kFixedOne;

// The lowest value has no positive counterpart, so it becomes the highest one instead of
// overflowing on negation.
Fixed absFixed(Fixed v) { return v < 0 ? (v == kSaturateLow ? kSaturateHigh : -v) : v; }
// Clearing the fraction bits floors toward minus infinity, for negative values too: -0.5 becomes
// -1.0, not 0.
Fixed floorPixel(Fixed v) { return Fixed(std::uint32_t(v) & 0xFFFF0000u); }
// The result is a count of pixels, not a 16.16 value; halves go up, so 1.5 gives 2 and -0.5 gives
// 0.
std::int64_t roundPixels(std::int64_t v) { return (v + 0x8000) >> 16; }
Fixed clampFixed(std::int64_t v)
{
    return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : Fixed(v);
}
// Halved toward zero, then rounded to whole pixels.
std::int64_t halfRounded(std::int64_t v) { return (v / 2 + 0x8000) & ~std::int64_t(0xFFFF); }

// Whether counter x goes before counter y in the pixel distribution.
bool distributedBefore(const T1StemNode* stems, const T1CounterNode& x, const T1CounterNode& y, bool horizontal)
{
    // The front of the order is rounded down and the tail gets the extra pixel. Gaps from half a
    // pixel up to one go last, since rounding them down would close them entirely. The rest go by
    // fraction: of 1.2 and 2.7, the 2.7 comes later and is the first to be rounded up.
    if (x.groupIndex != y.groupIndex) {
        const bool xLate = x.fittedGap >= kPixel / 2 && x.fittedGap < kPixel;
        const bool yLate = y.fittedGap >= kPixel / 2 && y.fittedGap < kPixel;
        if (xLate != yLate)
            return yLate;
        const Fixed xf = x.fittedGap & 0xFFFF, yf = y.fittedGap & 0xFFFF;
        if (xf != yf)
            return xf < yf;
    }
    // Counters of one group share a fitted gap, so only position separates them: horizontal stems
    // go from the highest device end down, vertical ones from the lowest up.
    const Fixed xe = stems[x.lower].deviceEnd, ye = stems[y.lower].deviceEnd;
    return horizontal ? xe > ye : xe < ye;
}

} // namespace

// Each counter starts as its own group; then the neighbouring pair with the closest gaps is tried
// again and again. With gaps 2.0, 2.3 and 2.8 and a limit of 0.6, the first two join, but the
// third would stretch the range to 0.8 and stays alone. The fitted gaps are about 2.15, 2.15 and
// 2.8.
void counterGroupsForm(T1CounterNode* counters, const int* list, int n, Fixed limit)
{
    for (int i = 0; i < n; ++i) {
        T1CounterNode& c = counters[list[i]];
        // A group is named by the position of its last counter. The index fits a byte because a
        // chain holds at most kCounterChainMax counters.
        c.groupIndex = std::uint8_t(i);
        c.fittedGap = c.groupMin = c.groupMax = absFixed(c.gap);
        c.merged = false;
    }
    for (;;) {
        int best = -1;
        std::int64_t bestDiff = 0;
        for (int i = 1; i < n; ++i) {
            // The flag on a counter means that the boundary to its left has been tried, whether or
            // not the two sides joined. Each boundary is tried once, which is what ends the outer
            // loop after n - 1 rounds.
            if (counters[list[i]].merged)
                continue;
            const std::int64_t d = std::llabs(std::int64_t(counters[list[i - 1]].gap) - counters[list[i]].gap);
            if (best < 0 || d < bestDiff) {
                best = i;
                bestDiff = d;
            }
        }
        if (best < 0)
            break;
        T1CounterNode& right = counters[list[best]];
        const T1CounterNode& left = counters[list[best - 1]];
        right.merged = true;
        const Fixed lo = intMin(left.groupMin, right.groupMin);
        const Fixed hi = intMax(left.groupMax, right.groupMax);
        // The test is on the spread of the whole united group, not on the two neighbours, so a run
        // of small steps cannot drift beyond the limit.
        if (std::int64_t(hi) - lo > limit)
            continue;
        // The left group (ending at best - 1) joins the right one.
        const std::uint8_t joined = right.groupIndex;
        // The boundary at best was untried until now, so the left group ends at best - 1 and
        // carries that number. Relabelling it with the right group's number keeps the naming by
        // last position true.
        for (int i = best - 1; i >= 0 && counters[list[i]].groupIndex == best - 1; --i)
            counters[list[i]].groupIndex = joined;
        for (int i = 0; i < n; ++i) {
            T1CounterNode& c = counters[list[i]];
            if (c.groupIndex == joined) {
                c.groupMin = lo;
                c.groupMax = hi;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        T1CounterNode& c = counters[list[i]];
        // Each bound is halved before adding so that the sum cannot overflow; at most the lowest
        // bit is lost.
        c.fittedGap = (c.groupMax >> 1) + (c.groupMin >> 1);
    }
}

void counterOrder(const T1StemNode* stems, T1CounterNode* counters, int* list, int n, bool horizontal)
{
    // A selection sort is enough for lists this short. Only the list of indices is permuted; the
    // counters stay where they are.
    for (int p = 0; p < n; ++p) {
        int choice = p;
        for (int q = p + 1; q < n; ++q)
            if (distributedBefore(stems, counters[list[q]], counters[list[choice]], horizontal))
                choice = q;
        const int t = list[p];
        list[p] = list[choice];
        list[choice] = t;
    }
    // Group numbers now become last positions in the sorted list rather than in the chain. The
    // chain fit relies on this to see whether its rounding cut falls inside a group.
    for (int i = 0; i < n;) {
        int end = i;
        while (end + 1 < n && counters[list[end + 1]].groupIndex == counters[list[i]].groupIndex)
            ++end;
        for (int k = i; k <= end; ++k)
            counters[list[k]].groupIndex = std::uint8_t(end);
        i = end + 1;
    }
}

namespace {

// The chain fit of counter control, or its variant for global equalisation
// (tolerance rounded after scaling, no special case for a gap just under a
// pixel, a free top centred on its device position).
void chainFit(T1StemNode* stems, T1CounterNode* counters, int topIndex, Fixed a, bool global)
{
    T1StemNode& top = stems[topIndex];
    // Positions are taken along the direction the top stem runs in, so
    // the chain is handled as running forward.
    const std::int64_t dir = top.deviceStart <= top.deviceEnd ? 1 : -1;
    // Multiplying by the direction mirrors a backward chain, and multiplying again on storing
    // mirrors it back.
    auto start = [dir](Fixed v) { return dir * v; };

    int chain[kCounterChainMax];
    int order[kCounterChainMax];
    int j = 0;
    std::int64_t S = 0;
    int cur = topIndex;
    // The walk goes down until a stem has no counter below or is already anchored; that stem
    // becomes the bottom. The sum takes the width of every stem above it, and the bottom's own
    // width is added later.
    while (stems[cur].counterBelow >= 0 && (cur == topIndex || !stems[cur].anchored) && j < kCounterChainMax) {
        const int c = stems[cur].counterBelow;
        chain[j] = order[j] = c;
        ++j;
        S += roundPixels(stems[cur].width);
        cur = counters[c].lower;
        if (cur == topIndex)
            break; // a chain linked back to its top ends here
    }
    // A stem with no counter below is no chain: there is nothing to
    // share out (and nothing would ever balance the pixel count).
    if (j == 0)
        return;
    T1StemNode& bottom = stems[cur];
    // Clearing the mark keeps stemsInterpolate from choosing these stems to move. Chains of one or
    // two counters keep their marks, so their stems may still be moved from their neighbours.
    if (j > 2)
        for (int i = 0; i < j; ++i) {
            stems[counters[chain[i]].upper].placedByCounters = false;
            stems[counters[chain[i]].lower].placedByCounters = false;
        }

    const std::int64_t topWidth = std::llabs(std::int64_t(top.deviceEnd) - top.deviceStart);
    // Gaps may differ by 0.6 pixel at most, or by 12 character units at the top stem's scale if
    // that is less. A stem of 75 units drawn 1.5 pixels wide gives 12 * 1.5 / 75 = 0.24 pixel.
    Fixed limit = 0x999A;
    if (top.characterWidth != 0) {
        const Fixed scaled = fixedDiv(clampFixed(12 * topWidth), top.characterWidth);
        if (scaled >= 0)
            limit = intMin(scaled, limit);
    }
    // Groups must be formed while the list is in chain order, because only neighbours can join;
    // the ordering then compares the fitted gaps this yields. The chain array keeps its order for
    // the placement at the end.
    counterGroupsForm(counters, chain, j, limit);
    counterOrder(stems, counters, order, j, top.horizontal);

    std::int64_t T = 0;
    for (int i = 0; i < j; ++i)
        T += counters[chain[i]].fittedGap >> 16;
    const std::int64_t W = S + roundPixels(bottom.width);

    // The span runs from the bottom's start to the top's end, using fitted edges where a stem is
    // anchored and device edges where it is free.
    const std::int64_t u = start(bottom.anchored ? bottom.fittedStart : bottom.deviceStart);
    const std::int64_t o = start(top.anchored ? top.fittedEnd : top.deviceEnd);
    const Fixed V = clampFixed(std::llabs(o - u));
    std::int64_t h;
    if (global) {
        const Fixed w = kFixedOne - (bottom.anchored ? kFixedOne / 2 : 0) - (top.anchored ? kFixedOne / 2 : 0);
        h = roundPixels(fixmul(fixmul(V, w), a));
    } else {
        // The tolerance in whole pixels grows with the span, and each anchored end takes away half
        // of it. For a span of 20 pixels and a parameter of 0.1, two free ends allow 2 pixels, one
        // anchored end allows 1 and two allow none.
        Fixed t = a;
        if (bottom.anchored)
            t -= a / 2;
        if (top.anchored)
            t -= a / 2;
        h = roundPixels(fixmul(V, t));
    }

    // A is how many counters must be rounded down, the others being rounded up, for stems and gaps
    // to add up to the rounded span.
    std::int64_t A = j + T + W - roundPixels(V);
    std::int64_t grow = 0;
    // Outside 0 to j no mix of rounding down and up can fill the span, so every gap changes by the
    // same whole pixels first. With j = 3 and A = -4, each gap grows by 2 and A becomes 2; with A
    // = 8, each shrinks by 2 and A is again 2.
    if (A < 0) {
        const std::int64_t steps = (-A + j - 1) / j;
        grow = steps;
        A += steps * j;
    } else if (A > j) {
        const std::int64_t steps = (A - j + j - 1) / j;
        grow = -steps;
        A -= steps * j;
    }
    if (grow != 0)
        for (int i = 0; i < j; ++i) {
            T1CounterNode& c = counters[chain[i]];
            c.fittedGap = clampFixed(std::int64_t(c.fittedGap) + grow * kPixel);
        }

    // A cut inside a group would give equal gaps different widths, so it moves to an edge of the
    // group if the tolerance covers the change in length. With a group at positions 1 to 3 and A =
    // 3, a tolerance of 2 moves the cut to 1 and the chain grows by two pixels; a tolerance of 1
    // moves it to 4 and the chain shrinks by one.
    std::int64_t B = A;
    if (h >= 1 && A > 0) {
        const int last = counters[order[B - 1]].groupIndex;
        if (last != B - 1) {
            int k = int(B - 1);
            while (k > 0 && counters[order[k - 1]].groupIndex == last)
                --k;
            if (h >= B - k)
                B = k;
            else if (last + 1 - B <= h)
                B = last + 1;
        }
    }
    std::int64_t gaps = 0;
    for (int i = 0; i < j; ++i) {
        T1CounterNode& c = counters[order[i]];
        if (i < B) {
            // A gap one unit short of a pixel would vanish if floored. It gets the full pixel, and
            // moving the cut on by one makes a later counter give up its extra pixel in exchange,
            // if one is left.
            if (c.fittedGap == 0xFFFF && !global) {
                c.fittedGap = kPixel;
                ++B;
            } else {
                c.fittedGap = floorPixel(c.fittedGap);
            }
        } else {
            c.fittedGap = clampFixed(std::int64_t(floorPixel(c.fittedGap)) + kPixel);
        }
        gaps += c.fittedGap;
    }

    // P is the chain's final length, from the bottom's start to the top's end, taken from the gaps
    // actually chosen. A top that is already anchored is left alone.
    if (!top.anchored) {
        const std::int64_t D = top.width;
        const std::int64_t P = W * kPixel + gaps;
        std::int64_t topEnd;
        if (bottom.anchored) {
            topEnd = start(bottom.fittedStart) + P;
        } else if (global) {
            // The difference between final and device length is split evenly over both ends: with
            // a span of 20, a length of 21 and a top end at 30.2, the end goes to 30.7 and rounds
            // to 31.
            topEnd = (start(top.deviceEnd) + (P - V) / 2 + 0x8000) & ~std::int64_t(0xFFFF);
        } else {
            // Two placements compete: one rounds the top stem near its device centre, the other
            // the bottom stem, each allowing for half the slack. The one with the smaller net
            // shift of the four outer edges wins, and a tie goes to the bottom's.
            const std::int64_t s = std::int64_t(V) - P;
            const std::int64_t ts = start(top.deviceStart), te = start(top.deviceEnd);
            const std::int64_t bs = start(bottom.deviceStart), be = start(bottom.deviceEnd);
            auto error = [&](std::int64_t tEnd, std::int64_t bStart) {
                return (ts - (tEnd - D)) + (te - tEnd) + (bs - bStart) + (be - (bStart + bottom.width));
            };
            const std::int64_t aEnd = halfRounded(ts + te - s + D);
            const std::int64_t bStart = halfRounded(bs + be + s - bottom.width);
            topEnd = std::llabs(error(aEnd, aEnd - P)) < std::llabs(error(bStart + P, bStart)) ? aEnd : bStart + P;
        }
        top.fittedEnd = clampFixed(dir * topEnd);
        top.fittedStart = clampFixed(dir * (topEnd - D));
        top.anchored = true;
        top.chainDepth = 0;
    }

    // Stems are placed downward in chain order, each one gap below the stem above it. An anchored
    // bottom is not moved, so when both ends are anchored the last gap is whatever remains between
    // them.
    int upper = topIndex;
    for (int i = 0; i < j; ++i) {
        const T1CounterNode& c = counters[chain[i]];
        T1StemNode& lower = stems[c.lower];
        if (lower.anchored)
            break;
        const std::int64_t end = start(stems[upper].fittedStart) - c.fittedGap;
        lower.fittedEnd = clampFixed(dir * end);
        lower.fittedStart = clampFixed(dir * (end - lower.width));
        lower.anchored = true;
        lower.chainDepth = 0;
        upper = c.lower;
    }
}

} // namespace

void counterChainFit(T1StemNode* stems, T1CounterNode* counters, int top, Fixed a)
{
    chainFit(stems, counters, top, a, false);
}

bool counterVisible(const T1StemNode* const* sorted, int stemCount, const T1StemNode* stems,
    const T1CounterNode& counter)
{
    const T1StemNode& lower = stems[counter.lower];
    const T1StemNode& upper = stems[counter.upper];
    // Extents are compared in whole character units; stems with no common extent have no visible
    // counter between them.
    const std::int32_t lo = intMax(lower.extentMin, upper.extentMin) >> 16;
    const std::int32_t hi = intMin(lower.extentMax, upper.extentMax) >> 16;
    if (hi <= lo)
        return false;
    constexpr int kEnds = 24;
    std::int32_t ends[kEnds] = {lo, hi}; // uncovered intervals as pairs
    int n = 2;
    // Only stems strictly between the two in sort order can cover the counter, so the sort
    // positions must match the array passed in.
    const int from = intMin(lower.sortPosition, upper.sortPosition);
    const int to = intMax(lower.sortPosition, upper.sortPosition);
    for (int p = from + 1; p < to && p < stemCount; ++p) {
        const std::int32_t cutLo = sorted[p]->extentMin >> 16, cutHi = sorted[p]->extentMax >> 16;
        std::int32_t next[kEnds + 2];
        int m = 0;
        bool fits = true;
        for (int i = 0; i < n; i += 2) {
            const std::int32_t a = ends[i], b = ends[i + 1];
            if (cutHi <= a || cutLo >= b) {
                next[m++] = a;
                next[m++] = b;
                continue;
            }
            // What sticks out on either side of the covering stem survives: 0 to 500 cut by 200 to
            // 300 leaves 0 to 200 and 300 to 500.
            if (cutLo > a) {
                next[m++] = a;
                next[m++] = cutLo;
            }
            if (cutHi < b) {
                next[m++] = cutHi;
                next[m++] = b;
            }
            if (m > kEnds) {
                fits = false;
                break;
            }
        }
        if (!fits)
            continue; // a stem that would split the list too finely is passed over
        for (int i = 0; i < m; ++i)
            ends[i] = next[i];
        n = m;
        if (n == 0)
            return false;
    }
    std::int64_t uncovered = 0;
    for (int i = 0; i < n; i += 2)
        uncovered += ends[i + 1] - ends[i];
    // At least half of the common extent must stay open. Of 500 units, 400 open ones count as
    // visible and 200 do not.
    return 2 * uncovered >= std::int64_t(hi) - lo;
}

bool counterValuesRead(const Fixed* values, int count, Fixed sideBearingX, Fixed sideBearingY,
    T1CounterGroups* out)
{
    *out = T1CounterGroups{};
    if (count <= 0)
        return false;
    int pos = count; // read from the end backwards
    // The horizontal stems' groups come first, measured from the vertical side bearing, then the
    // vertical stems' groups from the horizontal one. Both counts must be present, even when zero.
    // After a failure the output may hold the stems read so far.
    for (int part = 0; part < 2; ++part) {
        if (pos == 0)
            return false;
        const bool horizontal = part == 0;
        const std::int64_t groups = values[--pos] >> 16;
        if (groups < 0 || groups > pos)
            return false;
        for (std::int64_t g = 0; g < groups; ++g) {
            // Offsets chain within a group: each runs from the far edge of the stem before, and
            // the first from the side bearing. The sum is kept in 64 bits and clamped only when
            // stored.
            std::int64_t running = horizontal ? sideBearingY : sideBearingX;
            for (bool last = false; !last;) {
                if (pos < 2 || out->stemCount == T1CounterGroups::kStemsMax)
                    return false;
                const Fixed offset = values[--pos];
                const Fixed width = values[--pos];
                const std::int64_t first = running + offset;
                const std::int64_t second = first + width;
                if (width == 0)
                    return false;
                // A negative width ends the group, and its edges are swapped to keep low below
                // high. From 0, offset 50 and width 80 give 50 to 130; then offset 100 and width
                // -70 give 160 to 230.
                last = width < 0;
                running = second;
                out->low[out->stemCount] = clampFixed(last ? second : first);
                out->high[out->stemCount] = clampFixed(last ? first : second);
                ++out->stemCount;
            }
            if (out->groupCount == T1CounterGroups::kGroupsMax)
                return false; // the 64th group
            out->groupEnd[out->groupCount] = out->stemCount;
            out->groupHorizontal[out->groupCount] = horizontal;
            ++out->groupCount;
        }
    }
    return true;
}

void stemsInterpolate(T1StemNode* const* sorted, int n)
{
    for (int qi = 0; qi < n; ++qi) {
        const T1StemNode& q = *sorted[qi];
        const bool forward = q.deviceStart <= q.deviceEnd;
        for (int ri = qi + 1; ri < n; ++ri) {
            const T1StemNode& r = *sorted[ri];
            if (r.horizontal != q.horizontal)
                break;
            const bool within = r.deviceStart == q.deviceStart
                || (forward ? r.deviceEnd <= q.deviceEnd : r.deviceEnd >= q.deviceEnd);
            if (!within)
                break;
            // At least one stem of the pair must be marked; if both are, the later one in sort
            // order moves. The mark is not cleared, so a later pair can place the same stem again.
            if (!q.placedByCounters && !r.placedByCounters)
                continue;
            T1StemNode& late = r.placedByCounters ? *sorted[ri] : *sorted[qi];
            const T1StemNode& other = r.placedByCounters ? q : r;
            const std::int64_t lateWidth = std::int64_t(late.fittedEnd) - late.fittedStart;
            const Fixed dF = clampFixed(lateWidth - (std::int64_t(other.fittedEnd) - other.fittedStart));
            const Fixed dw = clampFixed((std::int64_t(late.deviceEnd) - late.deviceStart)
                - (std::int64_t(other.deviceEnd) - other.deviceStart));
            const Fixed ds = clampFixed(std::int64_t(other.deviceStart) - late.deviceStart);
            // Take a stem at 12 to 14 inside one at 10 to 20 that was fitted to 10 to 22. The
            // fitted widths differ by -10 and the start lies a quarter of the way, so the shift is
            // -2.5, rounded to -2, and the stem starts at 12.
            const Fixed shift = fracmul(dF, fracDiv(ds, dw));
            const std::int64_t start = std::int64_t(other.fittedStart) - ((std::int64_t(shift) + 0x8000) & ~std::int64_t(0xFFFF));
            late.fittedStart = clampFixed(start);
            late.fittedEnd = clampFixed(start + lateWidth);
        }
    }
}

namespace {

std::int64_t extentOverlap(const T1StemNode& x, const T1StemNode& y)
{
    // The result is negative when the extents do not meet, so it still ranks such pairs by how far
    // apart they are.
    return std::int64_t(intMin(x.extentMax, y.extentMax)) - intMax(x.extentMin, y.extentMin);
}

// Vertical stems first, then horizontal ones, each ascending by device
// start; sort positions set, and with markAll every stem left to its
// neighbours.
void stemsSort(T1StemNode* stems, int n, T1StemNode** sorted, bool markAll)
{
    int m = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const int first = m;
        for (int i = 0; i < n; ++i)
            if (stems[i].horizontal == (pass == 1))
                sorted[m++] = &stems[i];
        for (int p = first; p < m; ++p) {
            int choice = p;
            for (int q = p + 1; q < m; ++q)
                if (sorted[q]->deviceStart < sorted[choice]->deviceStart)
                    choice = q;
            T1StemNode* t = sorted[p];
            sorted[p] = sorted[choice];
            sorted[choice] = t;
        }
    }
    for (int i = 0; i < n; ++i) {
        // Positions are stored in 16 bits, which is why the callers turn away more than 0xFFFF
        // stems.
        sorted[i]->sortPosition = std::uint16_t(i);
        if (markAll)
            sorted[i]->placedByCounters = true;
    }
}

} // namespace

bool stemsInterpolateAll(T1StemNode* stems, int n, T1StemNode** scratch, int scratchCapacity)
{
    if (n <= 0)
        return true;
    if (scratchCapacity < n || n > 0xFFFF)
        return false;
    // The marks are left as they are here, so only stems already marked are moved.
    stemsSort(stems, n, scratch, false);
    stemsInterpolate(scratch, n);
    return true;
}

bool countersEqualiseGlobal(T1StemNode* stems, int stemCount, T1CounterNode* counters, int counterCount,
    T1StemNode** scratch, int scratchCapacity, Fixed a)
{
    if (stemCount <= 0)
        return true;
    if (scratchCapacity < stemCount || stemCount > 0xFFFF)
        return false;
    // Every stem starts out marked for its neighbours; chains of more than two counters take their
    // stems back out when they are fitted.
    stemsSort(stems, stemCount, scratch, true);
    for (int i = 0; i < stemCount; ++i)
        stems[i].countersAbove = -1;
    for (int i = 0; i < counterCount; ++i) {
        T1CounterNode& c = counters[i];
        if (!counterVisible(scratch, stemCount, stems, c))
            continue;
        // Counters that share a lower stem are linked through their next fields, so one that is
        // not visible is simply never reached.
        c.next = stems[c.lower].countersAbove;
        stems[c.lower].countersAbove = i;
    }
    for (int i = 0; i < stemCount; ++i) {
        stems[i].chainDepth = 0;
        stems[i].counterBelow = -1;
    }
    T1StemNode* deepest = nullptr;
    // One pass finds the longest chain below each stem. It relies on lower stems coming earlier in
    // sort order, so that a stem's depth is settled before it is passed upward.
    for (int p = 0; p < stemCount; ++p) {
        T1StemNode& lower = *scratch[p];
        for (int ci = lower.countersAbove; ci >= 0; ci = counters[ci].next) {
            T1StemNode& upper = stems[counters[ci].upper];
            if (upper.anchored)
                continue;
            const int depth = lower.chainDepth + 1;
            bool take = depth > upper.chainDepth;
            // Between chains of equal depth, the counter whose stems overlap more along their
            // length wins, then the narrower gap.
            if (!take && depth == upper.chainDepth && upper.counterBelow >= 0) {
                const T1CounterNode& current = counters[upper.counterBelow];
                const std::int64_t now = extentOverlap(lower, upper);
                const std::int64_t before = extentOverlap(upper, stems[current.lower]);
                take = now > before || (now == before && counters[ci].gap < current.gap);
            }
            if (take) {
                upper.chainDepth = std::uint16_t(intMin(depth, 0xFFFF));
                upper.counterBelow = ci;
                if (!deepest || upper.chainDepth > deepest->chainDepth)
                    deepest = &upper;
            }
        }
    }
    // Every round anchors at least the deepest stem, so the stems bound it.
    for (int round = 0; deepest && round <= stemCount; ++round) {
        int top = int(deepest - stems);
        int best = -1;
        // Anchored stems got no counter below in the pass above, so this is where one can become
        // the top of a chain. The narrowest counter above the deepest stem is chosen, and the
        // chain is hung from that counter's upper stem.
        for (int ci = deepest->countersAbove; ci >= 0; ci = counters[ci].next)
            if (best < 0 || counters[ci].gap < counters[best].gap)
                best = ci;
        if (best >= 0) {
            top = counters[best].upper;
            stems[top].counterBelow = best;
        }
        chainFit(stems, counters, top, a, true);
        deepest = nullptr;
        for (int p = 0; p < stemCount; ++p) {
            T1StemNode& s = *scratch[p];
            if (s.anchored || s.counterBelow < 0)
                continue;
            // Depths are counted afresh because stems just anchored now have depth 0, so the next
            // chain is measured only down to the nearest anchored stem.
            s.chainDepth = std::uint16_t(intMin(stems[counters[s.counterBelow].lower].chainDepth + 1, 0xFFFF));
            if (!deepest || s.chainDepth > deepest->chainDepth)
                deepest = &s;
        }
    }
    // This must come last, since it reads the fitted edges and the marks that the chain fits leave
    // behind.
    stemsInterpolate(scratch, stemCount);
    return true;
}
