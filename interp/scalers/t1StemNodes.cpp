/*
 * Fits a glyph's stems to the pixel grid by collecting them before any is moved, then enters the
 * fitted edges in the hint maps. In the survey pass stemRun records each distinct stem and
 * segmentSurvey measures how far the outline runs along it. stemsFitGlobal and counterControlRun
 * then place the stems, settle conflicts between neighbours and even out the counters; in the
 * later passes stemRun looks up the result and applies it. The shared state is t1Stems: its pass
 * selects what stemRun does, and fittingFailed, once set, is not cleared here. Stems are named by
 * their index in stems, which stays fixed while order is rearranged.
 */
#include "interp/scalers/t1StemNodes.h"

#include <algorithm>

T1StemStore t1Stems;

namespace {

constexpr Fixed kPixel = kFixedOne;

Fixed sat(std::int64_t v) { return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : Fixed(v); }
std::int64_t mag64(std::int64_t v) { return v < 0 ? -v : v; }
std::int64_t floorPixel(std::int64_t v) { return v & ~std::int64_t(0xFFFF); }
std::int64_t ceilPixel(std::int64_t v) { return (v + 0xFFFF) & ~std::int64_t(0xFFFF); }
std::int64_t roundPixel(std::int64_t v) { return (v + 0x8000) & ~std::int64_t(0xFFFF); }

const T1SnapTable* tableOf(bool horizontal)
{
    if (!t1Hints.parameters)
        return nullptr;
    const T1SnapTable& t = horizontal ? t1Hints.parameters->horizontal : t1Hints.parameters->vertical;
    return t.count > 0 ? &t : nullptr;
}

// v along a stem's axis through a delta transform of the current set.
Fixed alongAxis(void (*delta)(Fixed, Fixed, T1Point*), Fixed v, bool horizontal)
{
    T1Point d;
    if (horizontal) {
        delta(0, v, &d);
        return d.y;
    }
    delta(v, 0, &d);
    return d.x;
}
// A character-space edge in device space, and back.
Fixed deviceAlong(Fixed v, bool horizontal) { return alongAxis(t1ForwardDelta, v, horizontal); }
Fixed characterAlong(Fixed v, bool horizontal) { return alongAxis(t1InverseDelta, v, horizontal); }

// +1 when device positions grow with character positions along the axis.
std::int64_t axisSign(bool horizontal) { return deviceAlong(kFixedOne, horizontal) < 0 ? -1 : 1; }

// Fitted edges in the axis's forward direction, and moves that keep the
// stem's fitted width.
struct Along {
    // Either 1 or -1. Multiplying by it lets the comparisons assume that start comes before end
    // even on a mirrored axis: fitted edges -5 and -8 read as 5 and 8. Moves multiply by it again
    // to return to real device positions.
    std::int64_t dir;
    std::int64_t fs(const T1StemNode& n) const { return dir * n.fittedStart; }
    std::int64_t fe(const T1StemNode& n) const { return dir * n.fittedEnd; }
    std::int64_t ds(const T1StemNode& n) const { return dir * n.deviceStart; }
    std::int64_t de(const T1StemNode& n) const { return dir * n.deviceEnd; }
    void startAt(T1StemNode& n, std::int64_t s) const
    {
        const std::int64_t by = s - fs(n);
        n.fittedStart = sat(std::int64_t(n.fittedStart) + dir * by);
        n.fittedEnd = sat(std::int64_t(n.fittedEnd) + dir * by);
    }
    void endAt(T1StemNode& n, std::int64_t e) const { startAt(n, fs(n) + e - fe(n)); }
};

// Hands out the slot at stemCount without claiming it: the caller must raise stemCount, or the
// next call returns the same slot. A full store sets fittingFailed and gives null.
T1StemNode* nodeAlloc()
{
    if (t1Stems.stemCount >= kT1StemNodesMax) {
        t1Stems.fittingFailed = true;
        return nullptr;
    }
    T1StemNode* n = &t1Stems.stems[t1Stems.stemCount];
    *n = T1StemNode{};
    return n;
}

// Fills a new node with its edges and measures; not yet in the list.
T1StemNode* nodeMake(Fixed start, Fixed end, bool horizontal)
{
    T1StemNode* n = nodeAlloc();
    if (!n)
        return nullptr;
    n->start = start;
    n->end = end;
    n->horizontal = horizontal;
    n->deviceStart = deviceAlong(start, horizontal);
    n->deviceEnd = deviceAlong(end, horizontal);
    n->width = n->unsnappedWidth = sat(mag64(std::int64_t(n->deviceEnd) - n->deviceStart));
    n->characterWidth = sat(mag64(std::int64_t(end) - start));
    n->active = true;
    return n;
}

// Claims the slot nodeAlloc last handed out and puts it at the end of order, whatever its width.
int listAppend()
{
    int index = t1Stems.stemCount++;
    t1Stems.order[index] = index;
    return index;
}

void stemsConsistencyAll()
{
    for (int i = 0; i < t1Stems.stemCount; ++i)
        stemConsistency(t1Stems.order[i]);
}

// Records the space between two stems only if they run side by side for at least half the shorter
// extent. Extents 0 to 100 and 60 to 200 overlap by 40, and 80 is below 100, so there is no
// counter; with 50 to 200 there is one. A stem no segment has touched has an inverted extent and
// never passes.
void counterRecord(int upper, int lower)
{
    const T1StemNode& u = t1Stems.stems[upper];
    const T1StemNode& l = t1Stems.stems[lower];
    const std::int64_t overlap = std::int64_t(intMin(u.extentMax, l.extentMax)) - intMax(u.extentMin, l.extentMin);
    const std::int64_t shorter = intMin(sat(std::int64_t(u.extentMax) - u.extentMin),
                                        sat(std::int64_t(l.extentMax) - l.extentMin));
    if (overlap <= 0 || 2 * overlap < shorter)
        return;
    if (t1Stems.counterCount >= kT1CounterNodesMax) {
        t1Stems.fittingFailed = true;
        return;
    }
    T1CounterNode& c = t1Stems.counters[t1Stems.counterCount++];
    c = T1CounterNode{};
    c.gap = sat(mag64(std::int64_t(u.deviceStart) - l.deviceEnd));
    c.upper = upper;
    c.lower = lower;
}

} // namespace

void stemSurveyBegin()
{
    t1Stems.stemCount = 0;
    t1Stems.counterCount = 0;
    t1Stems.counterValueCount = 0;
}

int stemNodeFind(Fixed start, Fixed end, bool horizontal)
{
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        const T1StemNode& n = t1Stems.stems[t1Stems.order[i]];
        if (n.start == start && n.end == end && n.horizontal == horizontal)
            return t1Stems.order[i];
    }
    return -1;
}

int stemNodeRecord(Fixed start, Fixed end, bool horizontal)
{
    int found = stemNodeFind(start, end, horizontal);
    if (found >= 0) {
        t1Stems.stems[found].active = true;
        return found;
    }
    T1StemNode* n = nodeMake(start, end, horizontal);
    if (!n)
        return -1;
    // The extent starts inverted, so the first segment matched to the stem sets both ends through
    // the plain minimum and maximum.
    n->extentMin = 16000 * kFixedOne;
    n->extentMax = -16000 * kFixedOne;
    // Linked after the last node whose width is not above its own.
    const int index = t1Stems.stemCount++;
    int at = index;
    // Wider stems shift up one place to make room. With widths 20, 30 and 40, a new 30 goes in
    // before the 40, so equal widths keep the order in which they were recorded.
    while (at > 0 && t1Stems.stems[t1Stems.order[at - 1]].width > n->width) {
        t1Stems.order[at] = t1Stems.order[at - 1];
        --at;
    }
    t1Stems.order[at] = index;
    return index;
}

void stemNodesClearActive()
{
    for (int i = 0; i < t1Stems.stemCount; ++i)
        t1Stems.stems[i].active = false;
}

void segmentSurvey(const T1Point& from, const T1Point& to)
{
    if (t1Stems.fittingFailed)
        return;
    const std::int64_t dx = std::int64_t(to.x) - from.x, dy = std::int64_t(to.y) - from.y;
    bool horizontal;
    if (mag64(dy) <= 2 * kFixedOne && mag64(dx) >= 15 * kFixedOne)
        horizontal = true;
    else if (mag64(dx) <= 2 * kFixedOne && mag64(dy) >= 15 * kFixedOne)
        horizontal = false;
    else
        return;
    const std::int64_t at = horizontal ? from.y + dy / 2 : from.x + dx / 2;
    // The segment's direction tells which edge of the stem it draws: rightward or downward means
    // the start edge, leftward or upward the end edge. That matches outlines with their interior
    // on the left.
    const bool useStart = horizontal ? dx >= 0 : dy < 0;
    T1StemNode* nearest = nullptr;
    std::int64_t best = 10000 * std::int64_t(kFixedOne);
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        T1StemNode& n = t1Stems.stems[i];
        if (!n.active || n.horizontal != horizontal)
            continue;
        const std::int64_t d = mag64(at - (useStart ? n.start : n.end));
        if (d < best) {
            best = d;
            nearest = &n;
        }
    }
    if (!nearest || best > 3 * kFixedOne)
        return;
    const Fixed a = horizontal ? from.x : from.y, b = horizontal ? to.x : to.y;
    nearest->extentMin = intMin(nearest->extentMin, intMin(a, b));
    nearest->extentMax = intMax(nearest->extentMax, intMax(a, b));
}

void stemWidthsSnap()
{
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        T1StemNode& n = t1Stems.stems[i];
        if (const T1SnapTable* t = tableOf(n.horizontal))
            if (stemWidthSnap(sat(std::int64_t(n.end) - n.start), &n.width, *t))
                n.snapped = true;
    }
}

namespace {

void placeShift(T1StemNode* n, Fixed s)
{
    std::int64_t S = std::int64_t(n->deviceStart) + s, E = std::int64_t(n->deviceEnd) + s;
    std::int64_t fs, fe;
    if (n->deviceStart < n->deviceEnd) {
        if (!t1Hints.referenceWidthMode) {
            S += 0x8000;
            E -= 0x8000;
        }
        fs = floorPixel(S);
        fe = floorPixel(E) + kPixel;
        if (fs >= fe)
            fe = fs + kPixel;
    } else {
        if (!t1Hints.referenceWidthMode) {
            S -= 0x8000;
            E += 0x8000;
        }
        fs = ceilPixel(S);
        fe = ceilPixel(E) - kPixel;
        if (fe >= fs)
            fe = fs - kPixel;
    }
    n->fittedStart = sat(fs);
    n->fittedEnd = sat(fe);
    n->halfWidth = stemHalfWidth(sat((std::int64_t(n->end) - n->start) / 2), n->unsnappedWidth, n->width,
                                 !n->horizontal);
}

Fixed deviceCentre(const T1StemNode& n) { return sat(std::int64_t(n.deviceStart / 2) + n.deviceEnd / 2); }

} // namespace

void stemNodePlace(T1StemNode* node)
{
    const Fixed c = deviceCentre(*node);
    placeShift(node, sat(std::int64_t(stemCentrePlace(node->width, c)) - c));
}

// Anchoring makes stemConsistency prefer to move other stems around this one.
void stemNodePlaceAt(T1StemNode* node, Fixed centre)
{
    placeShift(node, sat(std::int64_t(centre) - deviceCentre(*node)));
    node->anchored = true;
}

// Checks one stem against each other stem on its axis, moving whichever the rules allow. Fitted
// edges must already be set for all of them. A move takes effect at once, so the remaining
// comparisons see the new position and the new anchor.
void stemConsistency(int index)
{
    T1StemNode& S = t1Stems.stems[index];
    const Along a{axisSign(S.horizontal)};
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        T1StemNode& T = t1Stems.stems[i];
        if (i == index || T.horizontal != S.horizontal || (T.anchored && S.anchored))
            continue;
        // Every move of the consistency rules keeps the stem's width and
        // anchors it.
        auto startAt = [&a](T1StemNode& n, std::int64_t v) {
            a.startAt(n, v);
            n.anchored = true;
        };
        auto endAt = [&a](T1StemNode& n, std::int64_t v) {
            a.endAt(n, v);
            n.anchored = true;
        };
        // Vertical stems that share a device edge must also share the fitted one. T follows S if T
        // is the wider of the two and not anchored; otherwise S follows T, unless S is anchored.
        if (!S.horizontal) {
            if (S.deviceStart == T.deviceStart && S.fittedStart != T.fittedStart) {
                if (a.de(S) < a.de(T) && !T.anchored)
                    startAt(T, a.fs(S));
                else if (!S.anchored)
                    startAt(S, a.fs(T));
            }
            if (S.deviceEnd == T.deviceEnd && S.fittedEnd != T.fittedEnd) {
                if (a.ds(T) < a.ds(S) && !T.anchored)
                    endAt(T, a.fe(S));
                else if (!S.anchored)
                    endAt(S, a.fe(T));
            }
        }
        T1StemNode* inner = nullptr;
        T1StemNode* outer = nullptr;
        if (a.ds(T) >= a.ds(S) && a.de(T) <= a.de(S)) {
            inner = &T;
            outer = &S;
        } else if (a.ds(S) >= a.ds(T) && a.de(S) <= a.de(T)) {
            inner = &S;
            outer = &T;
        }
        // A stem nested in another in device space must stay inside it once fitted. If it sticks
        // out, the outer stem moves to cover it, and the inner one moves only when the outer is
        // anchored.
        if (inner) {
            if (a.fs(*inner) < a.fs(*outer)) {
                if (!outer->anchored)
                    startAt(*outer, a.fs(*inner));
                else if (!inner->anchored)
                    startAt(*inner, a.fs(*outer));
            } else if (a.fe(*inner) > a.fe(*outer)) {
                if (!outer->anchored)
                    endAt(*outer, a.fe(*inner));
                else if (!inner->anchored)
                    endAt(*inner, a.fe(*outer));
            }
            continue;
        }
        // T lies wholly beyond S, yet its fitted start does not. S backs off: fitted at 2 to 5
        // against a T at 4 to 6, it goes to 1 to 4.
        if (a.ds(T) >= a.de(S) && a.fs(T) <= a.fe(S))
            endAt(S, a.fs(T));
        // T's device end reaches S's start, so fitting must not open a gap between them: with T
        // fitted at 2 to 4 and S at 5 to 7, S moves to 4 to 6.
        if (!(a.de(T) < a.ds(S)) && a.fe(T) <= a.fs(S))
            startAt(S, a.fe(T));
    }
}

void countersFind()
{
    const int n = t1Stems.stemCount;
    const int first = t1Stems.counterCount;
    for (int i = 0; i < n && !t1Stems.fittingFailed; ++i) {
        const int ni = t1Stems.order[i];
        for (int j = i + 1; j < n && !t1Stems.fittingFailed; ++j) {
            const int ci = t1Stems.order[j];
            const T1StemNode& N = t1Stems.stems[ni];
            const T1StemNode& C = t1Stems.stems[ci];
            if (N.horizontal != C.horizontal)
                continue;
            // The test is strict, so stems that touch or overlap in character space have no
            // counter.
            if (N.end < C.start)
                counterRecord(ci, ni);
            else if (C.end < N.start)
                counterRecord(ni, ci);
        }
    }
    // Each counter found goes to the head of the list: the last found
    // comes first.
    std::reverse(t1Stems.counters + first, t1Stems.counters + t1Stems.counterCount);
}

// Places each stem on its own first; a horizontal stem for which hstemZoneCentre finds a centre is
// anchored there. The consistency rules compare fitted edges, so they wait until the loop is done.
// Only then is width replaced by the fitted width, which is what the counter fitting works from.
void stemsFitGlobal(Fixed a)
{
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        T1StemNode& n = t1Stems.stems[t1Stems.order[i]];
        if (n.horizontal) {
            const Fixed u = deviceAlong(sat(std::int64_t(n.end) - n.start), true);
            const Fixed f = u < 0 ? sat(-std::int64_t(n.width)) : n.width;
            Fixed centre;
            if (hstemZoneCentre(n.start, n.end, f, &centre))
                stemNodePlaceAt(&n, centre);
            else
                stemNodePlace(&n);
        } else {
            stemNodePlace(&n);
        }
    }
    stemsConsistencyAll();
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        T1StemNode& n = t1Stems.stems[i];
        n.width = sat(mag64(std::int64_t(n.fittedEnd) - n.fittedStart));
    }
    countersFind();
    if (t1Stems.fittingFailed)
        return;
    if (!countersEqualiseGlobal(t1Stems.stems, t1Stems.stemCount, t1Stems.counters, t1Stems.counterCount,
                                t1Stems.scratch, kT1StemNodesMax, a))
        t1Stems.fittingFailed = true;
}

// Fits a stem that turns up after the others have been settled. The loop adjusts only this stem;
// the earlier ones stay put.
int stemFitLate(Fixed start, Fixed end, bool horizontal)
{
    const int index = stemNodeRecord(start, end, horizontal);
    if (index < 0)
        return -1;
    T1StemNode& L = t1Stems.stems[index];
    L.placedByCounters = true;
    L.countersAbove = L.counterBelow = -1;
    stemNodePlace(&L);
    stemConsistency(index);
    const Along a{axisSign(horizontal)};
    for (int i = 0; i < t1Stems.stemCount; ++i) {
        const T1StemNode& T = t1Stems.stems[i];
        if (i == index || T.horizontal != horizontal)
            continue;
        const std::int64_t I = a.ds(L), J = a.de(L), O = a.ds(T), N = a.de(T);
        if (O == I || (O < I && N >= J) || (O > I && J >= N)) {
            // Splits the difference in fitted width in the same proportion as in device space.
            // With L at 0 to 10 and T at 2 to 6, q is 2 / (10 - 4) = 1/3; if the fitted widths are
            // also 10 and 4, dF is 6 and L starts 2 pixels before T's fitted start.
            const Fixed dF = sat((a.fe(L) - a.fs(L)) - (a.fe(T) - a.fs(T)));
            const Frac q = fracDiv(sat(O - I), sat((J - I) - (N - O)));
            a.startAt(L, a.fs(T) - roundPixel(fracmul(dF, q)));
        }
        // Order with T's edges: first moving the whole stem, then only the
        // edge concerned.
        for (int round = 0; round < 2; ++round) {
            const Fixed mine[2] = {L.start, L.end};
            const Fixed theirs[2] = {T.start, T.end};
            for (int m = 0; m < 2; ++m)
                for (int t = 0; t < 2; ++t) {
                    const std::int64_t fm = m == 0 ? a.fs(L) : a.fe(L);
                    const std::int64_t ft = t == 0 ? a.fs(T) : a.fe(T);
                    // Fitted edges must keep the order of the character edges. Both tests include
                    // equality, so edges that coincide in character space count as reversed until
                    // their fitted positions coincide too.
                    const bool reversed = (mine[m] >= theirs[t] && fm < ft) || (mine[m] <= theirs[t] && fm > ft);
                    if (!reversed)
                        continue;
                    if (round == 0) {
                        if (m == 0)
                            a.startAt(L, ft);
                        else
                            a.endAt(L, ft);
                    } else {
                        (m == 0 ? L.fittedStart : L.fittedEnd) = sat(a.dir * ft);
                    }
                }
        }
    }
    return index;
}

// The fitted centre goes back to character space and halfWidth is laid off on both sides, so the
// map pairs the original edges low and high with hinted ones in the same space.
void stemNodeApply(const T1StemNode& node, Fixed low, Fixed high)
{
    const Fixed m = sat(std::int64_t(node.fittedStart / 2) + node.fittedEnd / 2);
    const Fixed position = characterAlong(m, node.horizontal);
    edgeMapInsertStem(node.horizontal ? &t1Hints.y : &t1Hints.x, low, high,
                      sat(std::int64_t(position) - node.halfWidth), sat(std::int64_t(position) + node.halfWidth),
                      true);
}

void stemRun(Fixed low, Fixed high, bool horizontal)
{
    switch (t1Stems.pass) {
    case kT1PassSurvey:
        // Once a store has failed the glyph is hinted directly: the rest
        // of the survey has nothing to record.
        if (!t1Stems.fittingFailed)
            stemNodeRecord(low, high, horizontal);
        return;
    // A stem not found in the fitted pass gets no map entry; in the counter pass it is fitted on
    // the spot, and skipped only if the store is full.
    case kT1PassFitted:
    case kT1PassCounters: {
        int n = stemNodeFind(low, high, horizontal);
        if (n < 0 && t1Stems.pass == kT1PassCounters)
            n = stemFitLate(low, high, horizontal);
        if (n >= 0)
            stemNodeApply(t1Stems.stems[n], low, high);
        return;
    }
    default:
        if (horizontal)
            hstemFitZones(low, high);
        else
            vstemFitDirect(low, high);
    }
}

void stem3Run(const Fixed* stems, Fixed sideBearing, bool horizontal)
{
    if (t1Stems.pass == kT1PassDirect) {
        stem3Fit(stems, sideBearing, horizontal);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        // A negative width puts b below a, so the edges are sorted before use: position 100, width
        // -20 and side bearing 10 give a stem from 90 to 110.
        const Fixed a = sat(std::int64_t(stems[2 * i]) + sideBearing);
        const Fixed b = sat(std::int64_t(a) + stems[2 * i + 1]);
        stemRun(a < b ? a : b, a < b ? b : a, horizontal);
    }
}

void counterControlRun(Fixed sideBearingX, Fixed sideBearingY, Fixed a)
{
    static T1CounterGroups groups;
    if (!counterValuesRead(t1Stems.counterValues, t1Stems.counterValueCount, sideBearingX, sideBearingY, &groups)) {
        t1Stems.fittingFailed = true;
        return;
    }
    int first = 0;
    for (int g = 0; g < groups.groupCount; ++g) {
        const bool horizontal = groups.groupHorizontal[g];
        int previous = -1;
        for (int s = first; s < groups.groupEnd[g]; ++s) {
            int index = stemNodeFind(groups.low[s], groups.high[s], horizontal);
            if (index < 0) {
                // A stem named only by the counter data is made here. It must be placed before
                // listAppend claims its slot, and nothing in between may allocate. Stems already
                // known keep the fitted edges they have.
                T1StemNode* n = nodeMake(groups.low[s], groups.high[s], horizontal);
                if (!n)
                    return;
                n->extentMin = 0;
                n->extentMax = 1000 * kFixedOne;
                n->placedByCounters = true;
                if (const T1SnapTable* t = tableOf(horizontal))
                    n->snapped = stemWidthSnap(n->characterWidth, &n->width, *t);
                stemNodePlace(n);
                index = listAppend();
            }
            // Links each stem to the one before it in the group, which is taken to lie below it. A
            // group of three stems therefore gets two counters.
            if (previous >= 0) {
                if (t1Stems.counterCount >= kT1CounterNodesMax) {
                    t1Stems.fittingFailed = true;
                    return;
                }
                const int ci = t1Stems.counterCount++;
                T1CounterNode& c = t1Stems.counters[ci];
                c = T1CounterNode{};
                c.upper = index;
                c.lower = previous;
                c.gap = sat(std::int64_t(t1Stems.stems[index].deviceStart) - t1Stems.stems[previous].deviceEnd);
                t1Stems.stems[index].counterBelow = ci;
                t1Stems.stems[previous].countersAbove = ci;
            }
            previous = index;
        }
        first = groups.groupEnd[g];
        // The new stems can disturb their neighbours, so consistency runs again and the widths are
        // read back before the chain is fitted. counterChainFit gets the group's last stem, from
        // which counterBelow leads down through the rest.
        stemsConsistencyAll();
        for (int i = 0; i < t1Stems.stemCount; ++i) {
            T1StemNode& n = t1Stems.stems[i];
            n.width = sat(mag64(std::int64_t(n.fittedEnd) - n.fittedStart));
        }
        if (previous >= 0)
            counterChainFit(t1Stems.stems, t1Stems.counters, previous, a);
    }
    if (!stemsInterpolateAll(t1Stems.stems, t1Stems.stemCount, t1Stems.scratch, kT1StemNodesMax))
        t1Stems.fittingFailed = true;
}
