/*
 * Turns a font's stem widths and blue zones into the device-space tables that stem fitting reads.
 * A snap table is built for each axis first, because the horizontal dominant width later decides
 * whether zone edges are moved. Zone edges are then mapped to device space, pulled onto nearby
 * family edges and nudged at small sizes, each pass working on what the one before left. With
 * hinting, positions and widths come from the current transform, which must not change during
 * set-up.
 */
#include "interp/scalers/t1HintSetup.h"

#include <cstdlib>

namespace {

constexpr Fixed kUnset = kSaturateHigh;
constexpr Fixed kTooWide = 0xFF0000; // 255 pixels

Fixed mag(Fixed v) { return v < 0 ? (v == kSaturateLow ? kSaturateHigh : -v) : v; }

// With hinting the width is mapped as a vector and only the component across the stem is kept: y
// for horizontal stems, x for vertical ones. Without hinting both axes take the same approxLength
// measure.
Fixed deviceWidth(Fixed w, bool horizontal, bool hinting)
{
    if (!hinting) {
        T1Point v{w, 0};
        return approxLength(&v);
    }
    T1Point d;
    if (horizontal) {
        t1ForwardDelta(0, w, &d);
        return mag(d.y);
    }
    t1ForwardDelta(w, 0, &d);
    return mag(d.x);
}

// The closer the neighbour, the larger the preference. A gap of 0x2B80 against 0x5700 gives 2.0,
// so an entry 1.25 pixels wide gets the alternative 2.5.
void secondaryEntry(T1SnapTable* t, int i, Fixed numerator, Fixed gap)
{
    t->preference[i] = fixedDiv(numerator, gap);
    t->alternative[i] = fixmul(t->device[i], t->preference[i]);
    // A gap of nothing (equal device widths) saturates: the entry is set
    // all the same, never taken for one still unset.
    if (t->alternative[i] == kUnset)
        t->alternative[i] = kUnset - 1;
}

// Zeros mark a target; the last loop of type1SnapTableBuild tells secondary entries from targets
// by alternative > 0.
void target(T1SnapTable* t, int i) { t->alternative[i] = t->preference[i] = 0; }

// Halves round up and nothing rounds to zero: 1.5 gives 2, 0.4 gives 1.
Fixed roundOne(Fixed d)
{
    Fixed r = Fixed((std::int64_t(d) + 0x8000) & ~std::int64_t(0xFFFF));
    return r == 0 ? kFixedOne : r;
}

Fixed deviceY(Fixed v)
{
    T1Point d;
    t1Forward(0, v, &d);
    return d.y;
}

} // namespace

Fixed type1SnapTableBuild(const Fixed* widths, int n, Fixed dominant, bool horizontal, bool hinting, T1SnapTable* t)
{
    *t = T1SnapTable{};
    if (n > kSnapEntries)
        n = kSnapEntries;
    if (n <= 0)
        return 0;
    Fixed d = dominant ? deviceWidth(dominant, horizontal, hinting) : 0;
    // A dominant stem under 1.5 pixels makes the other widths pointless to tell apart, so it
    // becomes the only entry.
    if ((d != 0 && d < 0x18000) || n == 1) {
        t->character[0] = dominant;
        t->device[0] = d;
        t->count = d > kTooWide ? 0 : 1;
        return d;
    }
    int o = -1;
    for (int i = 0; i < n; ++i) {
        t->character[i] = widths[i];
        t->device[i] = deviceWidth(widths[i], horizontal, hinting);
        t->alternative[i] = t->preference[i] = kUnset;
    }
    for (int i = 0; i < n; ++i)
        if (t->character[i] == dominant) {
            target(t, i);
            o = i;
        }
    // When no width equals the dominant one, the first width takes its place and its device width
    // becomes the result.
    if (o < 0) {
        d = t->device[0];
        target(t, 0);
        o = 0;
    }
    // The end entries are settled against the dominant one, which gives the loop below a settled
    // neighbour on both sides of any unset run. The narrowest is secondary within 0x5700 (0.34
    // pixel), the widest within 0xAE00 (0.68 pixel).
    if (o != 0) {
        Fixed g = d - t->device[0];
        if (g <= 0x5700)
            secondaryEntry(t, 0, 0x5700, g);
        else
            target(t, 0);
    }
    if (o + 1 < n) {
        Fixed g = t->device[n - 1] - d;
        if (g <= 0xAE00)
            secondaryEntry(t, n - 1, 0xAE00, g);
        else
            target(t, n - 1);
    }
    for (;;) {
        int v = -1;
        for (int i = 1; i + 1 < n; ++i)
            if (t->alternative[i] == kUnset) {
                v = i;
                break;
            }
        if (v < 0)
            break;
        int j = v + 1;
        while (j < n && t->alternative[j] == kUnset)
            ++j;
        if (j >= n) {
            target(t, v);
            continue;
        }
        int chosen = -1;
        std::int64_t best = 0;
        // Scores favour a width about two thirds of the way up the gap. Between settled 50 and
        // 110, the widths 60, 80 and 100 score 10, 30 and 20, so 80 is settled next.
        for (int i = v; i < j; ++i) {
            std::int64_t up = 2 * (std::int64_t(t->character[j]) - t->character[i]);
            std::int64_t down = std::int64_t(t->character[i]) - t->character[v - 1];
            std::int64_t score = up < down ? up : down;
            if (score > best) {
                best = score;
                chosen = i;
            }
        }
        if (chosen < 0) {
            // Repeated widths score nothing: the first unset entry is
            // settled as a target, so the loop always ends.
            target(t, v);
            continue;
        }
        Fixed u = t->device[chosen];
        Fixed below = u - t->device[v - 1], above = t->device[j] - u;
        // The upper neighbour is the reference only when it is less than half as far away as the
        // lower one.
        if (2 * std::int64_t(above) < below) {
            if (above <= 0x5700)
                secondaryEntry(t, chosen, 0x5700, above);
            else
                target(t, chosen);
        } else if (below <= 0xAE00) {
            secondaryEntry(t, chosen, 0xAE00, below);
        } else {
            target(t, chosen);
        }
    }
    int count = 0;
    bool anyTarget = false;
    // A negated device width is how stemWidthSnap recognises a secondary entry. Entries from the
    // first one of 255 pixels or more are dropped.
    while (count < n && t->device[count] < kTooWide) {
        if (t->alternative[count] > 0)
            t->device[count] = -t->device[count];
        else
            anyTarget = true;
        ++count;
    }
    // Only targets can be snapping candidates, so a table without one is emptied.
    t->count = anyTarget ? count : 0;
    return d;
}

void type1HintParametersSetup(const T1FontHintValues& font, bool hinting, T1HintParameters* out,
                              T1DominantStems* dominant)
{
    *out = T1HintParameters{};
    T1DominantStems dom;
    dom.horizontal = type1SnapTableBuild(font.stemSnapH, font.stemSnapHCount, font.stdHW, true, hinting,
                                         &out->horizontal);
    dom.vertical = type1SnapTableBuild(font.stemSnapV, font.stemSnapVCount, font.stdVW, false, hinting,
                                       &out->vertical);
    if (dom.vertical && dom.horizontal) {
        // The average can end on a half pixel: rounded widths 2 and 1 give 1.5.
        dom.roundedReference = (roundOne(dom.vertical) + roundOne(dom.horizontal)) / 2;
        dom.mean = dom.vertical / 2 + dom.horizontal / 2;
    } else if (dom.vertical) {
        dom.roundedReference = roundOne(dom.vertical);
        dom.mean = dom.vertical;
    } else if (dom.horizontal) {
        dom.roundedReference = roundOne(dom.horizontal);
        dom.mean = dom.horizontal;
    }
    dom.larger = dom.vertical > dom.horizontal ? dom.vertical : dom.horizontal;
    if (dominant)
        *dominant = dom;

    T1BlueZones& z = out->blues;
    z.overshootScale = font.blueScale;
    z.fuzz = font.blueFuzz;
    z.shiftThreshold = font.blueShift;
    if (!hinting)
        return;
    z.count = font.blueCount < 0 ? 0 : font.blueCount > kFontZonesMax ? kFontZonesMax : font.blueCount;
    z.bottomMask = font.blueBottomMask;
    for (int j = 0; j < z.count; ++j) {
        z.zone[j][0] = font.blues[j][0];
        z.zone[j][1] = font.blues[j][1];
        z.zone[j][2] = deviceY(font.blues[j][0]);
        z.zone[j][3] = deviceY(font.blues[j][1]);
    }
    int families = font.familyCount < 0 ? 0 : font.familyCount > kFontZonesMax ? kFontZonesMax : font.familyCount;
    if (families > 0) {
        Fixed familyDevice[kFontZonesMax][2];
        for (int k = 0; k < families; ++k) {
            familyDevice[k][0] = deviceY(font.family[k][0]);
            familyDevice[k][1] = deviceY(font.family[k][1]);
        }
        // Each side of a zone looks for its own family edge of the same kind, less than one pixel
        // away; only device positions change, so stems are still matched against the font's own
        // zone.
        for (int j = 0; j < z.count; ++j) {
            bool bottom = (font.blueBottomMask >> j) & 1;
            for (int side = 0; side < 2; ++side) {
                std::int64_t nearest = kFixedOne;
                int which = -1;
                for (int k = 0; k < families; ++k) {
                    if (bool((font.familyBottomMask >> k) & 1) != bottom)
                        continue;
                    std::int64_t dist = std::llabs(std::int64_t(familyDevice[k][side]) - z.zone[j][2 + side]);
                    if (dist < nearest) {
                        nearest = dist;
                        which = k;
                    }
                }
                if (which >= 0)
                    z.zone[j][2 + side] = familyDevice[which][side];
            }
        }
    }
    // With thin horizontal stems, the zones before the first bottom zone after zone 0 may have
    // their first device edge moved to a whole pixel. Edges within 0x2000 (1/8 pixel) of one are
    // left alone.
    if (dom.horizontal < kFixedOne) {
        for (int j = 1; j < z.count && !((font.blueBottomMask >> j) & 1); ++j) {
            Fixed f = z.zone[j][2];
            Fixed frac = f & 0xFFFF;
            Fixed off = frac < 0x8000 ? frac : 0x10000 - frac;
            if (off <= 0x2000)
                continue;
            std::int64_t moved = z.zone[j][3] < f ? std::int64_t(f) - dom.horizontal : std::int64_t(f) + dom.horizontal;
            // The point half a stem from the edge must share the edge's pixel. With a stem of 0.4
            // and the other edge at 9.9, an edge at 10.25 gives 10.05 and qualifies.
            if ((std::int64_t(f) >> 16) != (((std::int64_t(f) >> 1) + (moved >> 1)) >> 16))
                continue;
            // The inverse mapping shows which boundary is higher in character space, so 10.25
            // becomes 11 on an upright matrix and 10 on a flipped one.
            Fixed floorF = f & ~0xFFFF;
            T1Point lo, hi;
            t1Inverse(0, floorF, &lo);
            t1Inverse(0, floorF + kFixedOne, &hi);
            z.zone[j][2] = hi.y > lo.y ? floorF + kFixedOne : floorF;
        }
    }
    if (z.count >= 3 && z.zone[0][2] == 0)
        for (int k = 1; k < z.count; ++k) {
            if (!((font.blueBottomMask >> k) & 1))
                continue;
            Fixed f = z.zone[k][2];
            Fixed a = mag(f);
            // The extra unit beyond 1.5 pixels makes both signs round to two pixels, since exactly
            // -1.5 would round to -1.
            if (a > kFixedOne && a < 0x18000)
                z.zone[k][2] = f < 0 ? -0x18001 : 0x18001;
        }
}
