/*
 * Fits stems to the pixel grid and moves glyph coordinates accordingly. Each stem has its device
 * width snapped and its centre placed, by a blue zone or by the parity of its width, and is then
 * inserted as a pair of edges into the x or y map of the shared t1Hints state. edgeMapsFinish
 * repairs the maps and computes slopes, after which edgeMapApply interpolates coordinates between
 * edges. Start from edgeMapsEmpty, insert stems, finish, then apply; a later insertion makes
 * another finish necessary. Because the state is global, two glyphs cannot be fitted at the same
 * time.
 */
#include "interp/scalers/t1Hints.h"

#include <initializer_list>

T1HintState t1Hints;

namespace {

Fixed sat(std::int64_t v) { return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : Fixed(v); }
// Negating the lowest value would overflow, so it saturates instead.
Fixed mag(Fixed v) { return v < 0 ? (v == kSaturateLow ? kSaturateHigh : -v) : v; }
// Halves go up for either sign: 1.5 gives 2 and -1.5 gives -1. The 64-bit sum keeps values near
// the limit from wrapping.
Fixed roundPixel(Fixed v) { return sat((std::int64_t(v) + 0x8000) & ~std::int64_t(0xFFFF)); }
// Takes the floor first, so 3.9 gives 3.5 and -0.2 gives -0.5.
Fixed middleOfPixel(Fixed v) { return sat((std::int64_t(v) & ~std::int64_t(0xFFFF)) + 0x8000); }
// The lower of two values plus half their distance.
Fixed centreOf(Fixed a, Fixed b)
{
    Fixed lo = a < b ? a : b, hi = a < b ? b : a;
    return sat(std::int64_t(lo) + ((std::int64_t(hi) - lo) >> 1));
}

// An empty parameter set stands in when none is attached: its tables and zones have no entries,
// and fitting goes on unsnapped.
const T1HintParameters& params()
{
    static const T1HintParameters none;
    return t1Hints.parameters ? *t1Hints.parameters : none;
}

// The smallest preference among the secondary entries next to the
// candidate, going up or down, that lie no farther from a than it does.
bool secondary(const T1SnapTable& t, int candidate, int step, Fixed a, Fixed* alternative, Fixed* device)
{
    std::int64_t limit = std::int64_t(a) - t.character[candidate];
    limit = limit < 0 ? -limit : limit;
    bool found = false;
    Fixed best = 0;
    for (int i = candidate + step; i >= 0 && i < t.count; i += step) {
        // A non-negative device width is a target and ends the run of secondary entries belonging
        // to the candidate.
        if (t.device[i] >= 0)
            break;
        std::int64_t d = std::int64_t(a) - t.character[i];
        if ((d < 0 ? -d : d) > limit)
            break;
        // On equal preferences the entry nearer the candidate stays. The outputs are untouched
        // when nothing is found.
        if (!found || t.preference[i] < best) {
            found = true;
            best = t.preference[i];
            *alternative = t.alternative[i];
            *device = mag(t.device[i]);
        }
    }
    return found;
}

// Fits a stem on its own along an axis without zones: its unfitted and
// fitted centres and its drawn half width, in character space.
void fitPlain(Fixed low, Fixed high, bool vertical, Fixed* unfittedCentre, Fixed* fittedCentre, Fixed* half)
{
    const T1SnapTable& table = vertical ? params().vertical : params().horizontal;
    Fixed w = sat(std::int64_t(high) - low);
    T1Point d;
    if (vertical)
        t1ForwardDelta(w, 0, &d);
    else
        t1ForwardDelta(0, w, &d);
    Fixed e = mag(vertical ? d.x : d.y);
    Fixed f = e;
    // The result can be ignored, because f keeps the natural width e when nothing snaps.
    stemWidthSnap(w, &f, table);
    Fixed centre = sat(std::int64_t(low) + w / 2);
    T1Point c, back;
    if (vertical) {
        t1Forward(centre, 0, &c);
        // Only the coordinate across the stem is replaced; the other is passed back as mapped, so
        // that a slanted matrix inverts the right point.
        t1Inverse(stemCentrePlace(f, c.x), c.y, &back);
        *fittedCentre = back.x;
    } else {
        t1Forward(0, centre, &c);
        t1Inverse(c.x, stemCentrePlace(f, c.y), &back);
        *fittedCentre = back.y;
    }
    *unfittedCentre = centre;
    *half = stemHalfWidth(w / 2, e, f, vertical);
}

// Zone 0 counts as a bottom zone whatever the mask says, and the test on k keeps the shift within
// 32 bits.
bool bottomZone(int k) { return k == 0 || (k < 32 && (params().blues.bottomMask >> k) & 1); }

void moveStem(T1EdgeMap& m, int stem, Fixed by)
{
    m.edges[2 * stem].fitted = sat(std::int64_t(m.edges[2 * stem].fitted) + by);
    m.edges[2 * stem + 1].fitted = sat(std::int64_t(m.edges[2 * stem + 1].fitted) + by);
}

Fixed fittedCentre(const T1EdgeMap& m, int stem) { return centreOf(m.edges[2 * stem].fitted, m.edges[2 * stem + 1].fitted); }

// Separates neighbouring stems whose fitted centres are under 1.5 pixels apart by moving one of
// them a whole pixel, which keeps its place relative to the grid. Anchored stems stay put, and a
// pair without room on either side is left as it is.
void spacingRepair(T1EdgeMap& m)
{
    Fixed a = m.pixelSize;
    Fixed w = sat(std::int64_t(a) + a / 2);
    int stems = m.count / 2;
    for (int s = 0; s + 1 < stems; ++s) {
        Fixed here = fittedCentre(m, s), next = fittedCentre(m, s + 1);
        if (std::int64_t(next) - here >= w)
            continue;
        bool nextFree = !(m.edges[2 * (s + 1)].flags & kEdgeAnchored);
        bool hereFree = !(m.edges[2 * s].flags & kEdgeAnchored);
        // The upper stem moves only if it stays more than 1.5 pixels from the one after it. With a
        // pixel of 10 units and centres 100, 110 and 140, 110 + 10 + 15 is below 140, so the
        // middle stem goes to 120.
        if (nextFree && (s + 2 == stems || std::int64_t(next) + a + w < fittedCentre(m, s + 2))) {
            moveStem(m, s + 1, a);
            t1Hints.spacingRepairMoved = true;
        } else if (hereFree && (s == 0 || fittedCentre(m, s - 1) < std::int64_t(here) - a - w)) {
            moveStem(m, s, -a);
            t1Hints.spacingRepairMoved = true;
        }
    }
}

void orderRepair(T1EdgeMap& m)
{
    for (int i = 0; i + 1 < m.count; ++i) {
        T1Edge& p = m.edges[i];
        T1Edge& q = m.edges[i + 1];
        if (p.unfitted <= q.unfitted)
            continue;
        // Overlapping edges meet at their average, and each keeps its own offset between unfitted
        // and fitted. Edges 120 to 125 and 110 to 108 become 115 to 120 and 115 to 113. Halving
        // before adding avoids overflow.
        Fixed average = p.unfitted / 2 + q.unfitted / 2;
        p.fitted = sat(std::int64_t(p.fitted) + average - p.unfitted);
        q.fitted = sat(std::int64_t(q.fitted) + average - q.unfitted);
        p.unfitted = q.unfitted = average;
    }
}

void slopes(T1EdgeMap& m)
{
    for (int i = 0; i < m.count; ++i) {
        T1Edge& e = m.edges[i];
        e.slope = 0;
        // Coinciding edges and the last edge keep slope 0, which also avoids dividing by zero.
        if (i + 1 < m.count && m.edges[i + 1].unfitted > e.unfitted)
            e.slope = fixedDiv(sat(std::int64_t(m.edges[i + 1].fitted) - e.fitted),
                               sat(std::int64_t(m.edges[i + 1].unfitted) - e.unfitted));
    }
}

} // namespace

// Clearing the counts is enough, since edgeMapApply returns its input for an empty map and the
// next insertion resets mapsFinal.
void edgeMapsEmpty()
{
    t1Hints.x.count = 0;
    t1Hints.y.count = 0;
}

// Takes the character width a and its device width in *p, and replaces *p when a standard width is
// close enough. True means the width is settled, even if unchanged; on false *p is as it was.
bool stemWidthSnap(Fixed a, Fixed* p, const T1SnapTable& t)
{
    if (t.count <= 0)
        return false;
    int below = -1, above = -1;
    for (int i = 0; i < t.count && i < kSnapEntries; ++i) {
        if (t.device[i] < 0)
            continue;
        if (t.character[i] == a)
            return true;
        if (t.character[i] < a) {
            below = i;
        } else {
            above = i;
            break;
        }
    }
    int candidate = below;
    // The lower target wins unless the upper one is less than half as far away. Between targets 80
    // and 100, a width of 93 goes to 80 and 94 goes to 100.
    if (above >= 0 && (below < 0 || (std::int64_t(t.character[above]) - a) * 2 < std::int64_t(a) - t.character[below]))
        candidate = above;
    if (candidate < 0)
        return false;
    Fixed d = t.device[candidate];
    Fixed alternative = 0, device = 0;
    // A stem wider than its target may shrink by up to 0xAE00, about 0.68 pixel: 2.5 becomes 2.0.
    // Beyond that, a secondary entry above the target may offer its alternative.
    if (d < *p) {
        if (std::int64_t(*p) - d < 0xAE01) {
            *p = d;
            return true;
        }
        if (secondary(t, candidate, 1, a, &alternative, &device) && alternative < *p &&
            std::int64_t(*p) - device < 0xAE01) {
            *p = alternative;
            return true;
        }
        return false;
    }
    // A stem may grow by only 0x5700, about 0.34 pixel, half of what it may shrink. A smaller
    // alternative from the secondary entries below the target limits the growth further.
    bool has = secondary(t, candidate, -1, a, &alternative, &device);
    if (std::int64_t(d) - *p < 0x5701) {
        *p = has && alternative < d ? alternative : d;
        return true;
    }
    // The target is too far to reach, but a thin stem is still widened part of the way. For a
    // width of 0.5 and a target of 1.0 the limit is 0.34 * (1 + 1) = 0.68, which becomes the
    // width. The gap here is at least 0x5701, so the divisor is not zero.
    Fixed tWidth = fixmul(0x5700, sat(std::int64_t(fixedDiv(*p, d - *p)) + kFixedOne));
    if (*p < tWidth) {
        *p = has && alternative < tWidth ? alternative : tWidth;
        return true;
    }
    return false;
}

// An even pixel width needs its centre on a pixel boundary and an odd one in the middle of a pixel
// for both edges to fall on boundaries. A centre at 7.4 goes to 7.0 for width 2.2 and to 7.5 for
// width 1.2.
Fixed stemCentrePlace(Fixed w, Fixed c)
{
    std::int32_t n = std::int32_t((std::int64_t(w) + 0x8000) >> 16);
    if (n == 0) {
        if (!t1Hints.referenceWidthMode)
            return middleOfPixel(c);
        n = 1;
    }
    bool boundary = n % 2 == 0;
    // An odd reference width swaps the two cases.
    if (t1Hints.referenceWidthMode && t1Hints.oddReferenceWidth)
        boundary = !boundary;
    return boundary ? roundPixel(c) : middleOfPixel(c);
}

// From half the character width h, the natural device width e and the fitted one f, gives the half
// width to draw, in character space. In reference width mode h is returned unchanged.
Fixed stemHalfWidth(Fixed h, Fixed e, Fixed f, bool vertical)
{
    h = mag(h);
    e = mag(e);
    f = mag(f);
    if (t1Hints.referenceWidthMode)
        return h;
    Fixed W = roundPixel(f);
    // A natural width already 0.125 to 0.3125 pixel under the whole number is kept, sparing it the
    // round trip through the inverse matrix.
    if (W > kFixedOne && std::int64_t(W) - 0x5000 <= e && e <= std::int64_t(W) - 0x2000)
        return h;
    Fixed target;
    // Drawn widths stay a little under whole pixels: 0.875 for one pixel, otherwise f held between
    // W - 0.3125 and W - 0.125. So 2.1 gives 1.875 and 1.6 gives 1.6875.
    if (W <= kFixedOne)
        target = 0xE000;
    else if (f > W - 0x2000)
        target = W - 0x2000;
    else
        target = f > W - 0x5000 ? f : W - 0x5000;
    T1Point back;
    if (vertical)
        t1InverseDelta(target, 0, &back);
    else
        t1InverseDelta(0, target, &back);
    return mag(vertical ? back.x : back.y) / 2;
}

Fixed deviceLengthRounded(Fixed distance, bool subtractPixel)
{
    if (distance == 0)
        return 0;
    T1Point v{0, distance};
    std::int64_t r = roundPixel(approxLength(&v));
    if (subtractPixel)
        r -= kFixedOne;
    // Taking off the pixel cannot go below zero: 2.6 gives 3 and then 2, while 0.3 gives 0.
    return r < 0 ? 0 : Fixed(r);
}

void vstemFitDirect(Fixed low, Fixed high)
{
    Fixed unfitted, fitted, half;
    fitPlain(low, high, true, &unfitted, &fitted, &half);
    // Not anchored, so spacingRepair may move the stem and an anchored stem with the same fitted
    // centre may replace it.
    edgeMapInsertStem(&t1Hints.x, low, high, sat(std::int64_t(fitted) - half), sat(std::int64_t(fitted) + half),
                      false);
}

// Finds the zone holding the stem's low edge (bottom zones) or high edge (the others) and returns
// the device y of the stem's centre. Without a zone it returns false and leaves *centre unset.
bool hstemZoneCentre(Fixed low, Fixed high, Fixed f, Fixed* centre)
{
    const T1BlueZones& z = params().blues;
    int zone = -1;
    // Exact matches are tried over all zones before any match within the fuzz, so a zone that
    // really contains the edge wins over an earlier one that is merely near.
    for (int round = 0; round < 2 && zone < 0; ++round) {
        if (round == 1 && z.fuzz == 0)
            break;
        Fixed m = round == 0 ? 0 : z.fuzz;
        for (int k = 0; k < z.count && k < kBlueZonesMax; ++k) {
            Fixed c = bottomZone(k) ? low : high;
            if (std::int64_t(z.zone[k][1]) - m <= c && c <= std::int64_t(z.zone[k][0]) + m) {
                zone = k;
                break;
            }
        }
    }
    if (zone < 0)
        return false;
    const Fixed* word = z.zone[zone];
    bool bottom = bottomZone(zone);
    Fixed c = bottom ? low : high;
    if (mag(sat(std::int64_t(c) - word[1])) <= z.fuzz)
        c = word[1];
    // Tested second, so an edge within the fuzz of both limits ends on word[0].
    if (mag(sat(std::int64_t(c) - word[0])) <= z.fuzz)
        c = word[0];
    Fixed P;
    T1Point lowerBound;
    t1ForwardDelta(0, word[1], &lowerBound);
    // When the upper limit, scaled by overshootScale, rounds to more pixels than the mapped lower
    // limit, the stem is placed by the upper limit's device position and gets no separate
    // overshoot.
    if (!bottom && mag(roundPixel(lowerBound.y)) < mag(roundPixel(fixmul(z.overshootScale, word[0])))) {
        P = roundPixel(word[2]);
    } else {
        P = roundPixel(bottom ? word[2] : word[3]);
        Fixed O = bottom ? sat(std::int64_t(word[0]) - c) : sat(std::int64_t(c) - word[1]);
        if (O != 0) {
            T1Point g;
            t1ForwardDelta(0, O, &g);
            Fixed G = g.y;
            // From shiftThreshold up, the overshoot is biased toward showing as a full pixel. If
            // both G and the scaled distance are 0.3, n is -0.2 and G becomes 0.5, which rounds to
            // 1; below the threshold 0.3 would round to 0.
            if (mag(O) >= z.shiftThreshold) {
                std::int64_t n = std::int64_t(fixmul(mag(O), z.overshootScale)) - 0x8000;
                n = n < -0x7FFF ? -0x7FFF : n > 0x7FFF ? 0x7FFF : n;
                G = G >= 0 ? sat(G - n) : sat(G + n);
            }
            G = roundPixel(G);
            P = bottom ? sat(std::int64_t(P) - G) : sat(std::int64_t(P) + G);
        }
    }
    Fixed width = roundPixel(mag(f));
    if (width < kFixedOne)
        width = kFixedOne;
    Fixed half = width / 2;
    if (t1Hints.referenceWidthMode && t1Hints.oddReferenceWidth)
        half += 0x8000;
    // The centre lies half a width inside the aligned edge, and the sign of f carries the
    // direction of the y axis. With P at 10 and a width of 2, a bottom zone gives 11 and a top
    // zone 9.
    if (f < 0)
        half = -half;
    if (!bottom)
        half = -half;
    *centre = sat(std::int64_t(P) + half);
    return true;
}

void hstemFitZones(Fixed low, Fixed high)
{
    const T1HintParameters& hp = params();
    Fixed w = sat(std::int64_t(high) - low), h0 = w / 2;
    T1Point du;
    t1ForwardDelta(0, w, &du);
    Fixed u = du.y;
    Fixed f = u;
    if (hp.horizontal.count > 0) {
        Fixed p = mag(u);
        // Snapping works on magnitudes, so the sign is put back for hstemZoneCentre, which needs
        // the direction.
        if (stemWidthSnap(w, &p, hp.horizontal))
            f = u < 0 ? -p : p;
    }
    Fixed centre;
    Fixed h = stemHalfWidth(h0, mag(u), mag(f), false);
    T1Point back;
    if (!hstemZoneCentre(low, high, f, &centre)) {
        T1Point c;
        t1Forward(0, sat(std::int64_t(low) + w / 2), &c);
        t1Inverse(c.x, stemCentrePlace(mag(f), c.y), &back);
        edgeMapInsertStem(&t1Hints.y, low, high, sat(std::int64_t(back.y) - h), sat(std::int64_t(back.y) + h),
                          false);
        return;
    }
    T1Point origin;
    t1Forward(0, 0, &origin);
    t1Inverse(origin.x, centre, &back);
    // Anchored, so that spacingRepair cannot pull the stem off its zone.
    edgeMapInsertStem(&t1Hints.y, low, high, sat(std::int64_t(back.y) - h), sat(std::int64_t(back.y) + h), true);
}

// Fits three stems, given as position and width pairs from the side bearing, so that their fitted
// centres are evenly spaced. The first centre in order stays and the other two follow from it.
void stem3Fit(const Fixed* stems, Fixed sideBearing, bool horizontal)
{
    Fixed unfitted[3], fitted[3], half[3], width[3];
    int order[3] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        Fixed a = sat(std::int64_t(stems[2 * i]) + sideBearing);
        Fixed b = sat(std::int64_t(a) + stems[2 * i + 1]);
        Fixed low = a < b ? a : b, high = a < b ? b : a;
        width[i] = sat(std::int64_t(high) - low);
        fitPlain(low, high, !horizontal, &unfitted[i], &fitted[i], &half[i]);
    }
    // Ordered by unfitted centre, ties kept in order.
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && unfitted[order[j]] < unfitted[order[j - 1]]; --j) {
            int t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    Fixed f1 = fitted[order[0]], f2 = fitted[order[1]], f3 = fitted[order[2]];
    std::int64_t s1 = std::int64_t(f2) - f1, s2 = std::int64_t(f3) - f2;
    // If fitting stretched the group the smaller gap is used, otherwise the larger. Fitted centres
    // 0, 100 and 210 with an unfitted span of 205 become 0, 100 and 200; with a span of 215 they
    // become 0, 110 and 220.
    std::int64_t spacing = std::int64_t(unfitted[order[2]]) - unfitted[order[0]] < std::int64_t(f3) - f1
                               ? (s1 < s2 ? s1 : s2)
                               : (s1 > s2 ? s1 : s2);
    fitted[order[1]] = sat(f1 + spacing);
    fitted[order[2]] = sat(f1 + 2 * spacing);
    T1EdgeMap* map = horizontal ? &t1Hints.y : &t1Hints.x;
    for (int i = 0; i < 3; ++i) {
        Fixed hw = half[i] == 0 ? width[i] / 2 : half[i];
        Fixed uh = width[i] / 2;
        // Anchoring keeps spacingRepair from undoing the even spacing.
        edgeMapInsertStem(map, sat(std::int64_t(unfitted[i]) - uh), sat(std::int64_t(unfitted[i]) + uh),
                          sat(std::int64_t(fitted[i]) - hw), sat(std::int64_t(fitted[i]) + hw), true);
    }
}

// Inserts a stem so that both unfitted and fitted centres rise along the map; a stem that would
// cross a neighbour is dropped. Throws T1TooManyStems when two more edges do not fit, even for a
// stem that would have been dropped.
void edgeMapInsertStem(T1EdgeMap* map, Fixed low, Fixed high, Fixed fittedLow, Fixed fittedHigh, bool anchored)
{
    if (map->count > kEdgeMapEntries - 2)
        throw T1TooManyStems{};
    t1Hints.mapsFinal = false;
    Fixed t = centreOf(low, high), D = centreOf(fittedLow, fittedHigh);
    int stems = map->count / 2;
    auto uc = [&](int s) { return centreOf(map->edges[2 * s].unfitted, map->edges[2 * s + 1].unfitted); };
    auto fc = [&](int s) { return fittedCentre(*map, s); };
    auto write = [&](int s) {
        std::uint16_t a = anchored ? kEdgeAnchored : 0;
        map->edges[2 * s] = {std::int16_t(2 * s + 1), low < high ? low : high, fittedLow, std::uint16_t(kEdgeLower | a), 0};
        map->edges[2 * s + 1] = {std::int16_t(2 * s), low < high ? high : low, fittedHigh, std::uint16_t(kEdgeUpper | a),
                                 0};
    };
    // Two stems fitted to the same centre cannot both stay. An anchored one beats one that is not,
    // and between equals the one with the higher unfitted centre remains.
    auto tie = [&](int s) {
        bool storedAnchored = map->edges[2 * s].flags & kEdgeAnchored;
        if ((anchored && !storedAnchored) || (anchored == storedAnchored && uc(s) < t))
            write(s);
    };
    int at = stems;
    for (int s = 0; s < stems; ++s) {
        // For the same unfitted centre the first stem stays, anchored or not.
        if (uc(s) == t)
            return;
        if (uc(s) > t) {
            at = s;
            break;
        }
    }
    if (at < stems) {
        if (fc(at) < D || (at > 0 && fc(at - 1) > D))
            return;
        if (fc(at) == D) {
            tie(at);
            return;
        }
        if (at > 0 && fc(at - 1) == D) {
            tie(at - 1);
            return;
        }
    } else if (stems > 0) {
        if (fc(stems - 1) > D)
            return;
        if (fc(stems - 1) == D) {
            tie(stems - 1);
            return;
        }
    }
    // Shifts from the top down so that no pair is overwritten before it is copied; partners are
    // indices and must be renumbered.
    for (int s = stems; s > at; --s) {
        map->edges[2 * s] = map->edges[2 * s - 2];
        map->edges[2 * s + 1] = map->edges[2 * s - 1];
        map->edges[2 * s].partner = std::int16_t(2 * s + 1);
        map->edges[2 * s + 1].partner = std::int16_t(2 * s);
    }
    write(at);
    map->count += 2;
}

// Does nothing until an insertion has cleared mapsFinal. Slopes come last because both repairs
// move the edges they are computed from.
void edgeMapsFinish()
{
    if (t1Hints.mapsFinal)
        return;
    for (T1EdgeMap* m : {&t1Hints.x, &t1Hints.y}) {
        if (t1Hints.smallSizeSpacing && t1Hints.spacingRepairAllowed)
            spacingRepair(*m);
        orderRepair(*m);
        slopes(*m);
    }
    t1Hints.mapsFinal = true;
}

// Beyond the outer edges a coordinate shifts with the nearest edge; between edges it is
// interpolated. With edges 100 to 110 and 200 to 190 the slope is 0.8, so 125 gives 110 + 20 =
// 130. Newly inserted edges have slope 0 until edgeMapsFinish runs.
Fixed edgeMapApply(const T1EdgeMap& m, Fixed v)
{
    if (m.count == 0)
        return v;
    const T1Edge& first = m.edges[0];
    const T1Edge& last = m.edges[m.count - 1];
    if (v <= first.unfitted)
        return sat(std::int64_t(v) + first.fitted - first.unfitted);
    if (v >= last.unfitted)
        return sat(std::int64_t(v) + last.fitted - last.unfitted);
    int k = 0;
    while (k + 1 < m.count && m.edges[k + 1].unfitted <= v)
        ++k;
    std::int64_t d = std::int64_t(v) - m.edges[k].unfitted;
    std::int64_t product;
    // For a distance in whole or half units below 4096, shifts give the product directly: 1.5
    // units is 3 halves, so the slope is multiplied by 3 and halved.
    if ((d & 0xF0007FFF) == 0)
        product = (std::int64_t(m.edges[k].slope) * (d >> 15)) >> 1;
    else
        product = fixmul(m.edges[k].slope, sat(d));
    return sat(m.edges[k].fitted + product);
}
