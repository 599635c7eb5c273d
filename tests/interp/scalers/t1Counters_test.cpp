// Counter control: groups of even counters, the pixel distribution over a
// chain and its placement, visible counters, and the font's counter values.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "interp/scalers/t1Counters.h"

namespace t1CountersTest {
namespace {

constexpr Fixed F(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

// A chain of horizontal stems from the bottom up: stem i spans
// [starts[i], starts[i] + widths[i]] in device pixels, each linked to the
// one below by a counter.  sign -1 mirrors every position (an axis that
// runs backward).
struct Chain {
    std::vector<T1StemNode> stems;
    std::vector<T1CounterNode> counters;
    int top() const { return int(stems.size()) - 1; }

    Chain(const std::vector<double>& starts, double width, int sign = 1)
    {
        for (double s : starts) {
            T1StemNode n;
            n.horizontal = true;
            n.deviceStart = F(sign * s);
            n.deviceEnd = F(sign * (s + width));
            n.width = F(width);
            n.characterWidth = F(width * 10); // 12 units: 1.2 pixels
            stems.push_back(n);
        }
        for (int i = 1; i < int(stems.size()); ++i) {
            T1CounterNode c;
            c.upper = i;
            c.lower = i - 1;
            c.gap = stems[i].deviceStart - stems[i - 1].deviceEnd;
            stems[i].counterBelow = int(counters.size());
            counters.push_back(c);
        }
    }
};

TEST(Type1Counters, GroupsJoinCountersWithinTheLimit)
{
    struct Case {
        std::vector<double> gaps;
        std::vector<double> fitted;
        std::vector<int> groups;
    } cases[] = {
        {{2.4, 2.5, 2.6}, {2.5, 2.5, 2.5}, {2, 2, 2}},
        {{2.0, 2.8}, {2.0, 2.8}, {0, 1}},
        {{1.0, 1.3, 2.5, 2.6}, {1.15, 1.15, 2.55, 2.55}, {1, 1, 3, 3}},
        // The closest pairs join first; 2.0 is then too far from 3.0.
        {{2.0, 2.5, 2.55, 3.0}, {2.0, 2.75, 2.75, 2.75}, {0, 3, 3, 3}},
        {{-2.4, -2.6}, {2.5, 2.5}, {1, 1}},
    };
    for (const Case& k : cases) {
        const int n = int(k.gaps.size());
        std::vector<T1CounterNode> counters(n);
        std::vector<int> list(n);
        for (int i = 0; i < n; ++i) {
            counters[i].gap = F(k.gaps[i]);
            list[i] = i;
        }
        counterGroupsForm(counters.data(), list.data(), n, 0x999A);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(counters[i].fittedGap, F(k.fitted[i]), 2) << "case " << k.gaps[0] << " counter " << i;
            EXPECT_EQ(counters[i].groupIndex, k.groups[i]) << "case " << k.gaps[0] << " counter " << i;
        }
    }
}

TEST(Type1Counters, DistributionOrderPutsHalfPixelGapsLast)
{
    std::vector<T1StemNode> stems(4);
    for (int i = 0; i < 4; ++i)
        stems[i].deviceEnd = F(10 * i);
    // Three groups (2.75, 0.6, 3.25) and a fourth counter of 3.25 in
    // another group whose lower stem ends higher.
    std::vector<T1CounterNode> counters(4);
    const double gaps[] = {2.75, 0.6, 3.25, 3.25};
    for (int i = 0; i < 4; ++i) {
        counters[i].fittedGap = F(gaps[i]);
        counters[i].groupIndex = std::uint8_t(i);
        counters[i].lower = i;
    }
    int list[] = {0, 1, 2, 3};
    counterOrder(stems.data(), counters.data(), list, 4, true);
    EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{3, 2, 0, 1}));
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(counters[list[p]].groupIndex, p);

    int vertical[] = {0, 1, 2, 3};
    for (int i = 0; i < 4; ++i)
        counters[i].groupIndex = std::uint8_t(i);
    counterOrder(stems.data(), counters.data(), vertical, 4, false);
    EXPECT_EQ(std::vector<int>(vertical, vertical + 4), (std::vector<int>{2, 3, 0, 1}));
}

TEST(Type1Counters, ChainKeepsEqualCountersWhenTheToleranceAllows)
{
    // Stems 2 pixels wide with gaps of 2.4, 2.5 and 2.6 pixels: one group
    // of 2.5.  The span (15.5 pixels) holds either 2+3+3 or 3+3+3; with no
    // tolerance the counters come out uneven, with a pixel of tolerance
    // they stay equal, in either direction of the axis.
    for (int sign : {1, -1}) {
        for (double a : {0.0, 1.0}) {
            Chain c({0, 4.4, 8.9, 13.5}, 2, sign);
            counterChainFit(c.stems.data(), c.counters.data(), c.top(), F(a));
            std::vector<double> gaps;
            for (int i = 0; i < 4; ++i) {
                const T1StemNode& s = c.stems[i];
                EXPECT_TRUE(s.anchored);
                EXPECT_EQ(sign * (s.fittedEnd - s.fittedStart), F(2));
                EXPECT_EQ(s.fittedStart & 0xFFFF, 0);
                if (i > 0)
                    gaps.push_back(double(sign * (s.fittedStart - c.stems[i - 1].fittedEnd)) / 65536);
            }
            std::sort(gaps.begin(), gaps.end());
            const std::vector<double> want = a == 0 ? std::vector<double>{2, 3, 3} : std::vector<double>{3, 3, 3};
            EXPECT_EQ(gaps, want) << "sign " << sign << " tolerance " << a;
            if (a == 1.0) {
                EXPECT_EQ(c.stems[3].fittedEnd, F(sign * 16));
                EXPECT_EQ(c.stems[0].fittedStart, F(sign * -1));
            }
        }
    }
}

TEST(Type1Counters, ChainTooLongForItsSpanShrinksEveryCounter)
{
    // Top and bottom already placed 12 pixels apart; the free middle stem
    // and the two counters of 5 pixels must fit between them.
    Chain c({0, 7, 14}, 2);
    c.stems[0].anchored = true;
    c.stems[0].fittedStart = 0;
    c.stems[0].fittedEnd = F(2);
    c.stems[2].anchored = true;
    c.stems[2].fittedStart = F(10);
    c.stems[2].fittedEnd = F(12);
    counterChainFit(c.stems.data(), c.counters.data(), c.top(), 0);
    EXPECT_EQ(c.counters[0].fittedGap, F(3));
    EXPECT_EQ(c.counters[1].fittedGap, F(3));
    EXPECT_TRUE(c.stems[1].anchored);
    EXPECT_EQ(c.stems[1].fittedStart, F(5));
    EXPECT_EQ(c.stems[1].fittedEnd, F(7));
    EXPECT_EQ(c.stems[2].fittedStart, F(10)); // placed stems stay
}

TEST(Type1Counters, StemWithoutCountersIsNoChain)
{
    // A group of one stem: no counters to share pixels among.  Fitting it
    // ends at once and leaves the stem to direct placement.
    Chain c({3.3}, 2);
    counterChainFit(c.stems.data(), c.counters.data(), c.top(), F(1));
    EXPECT_FALSE(c.stems[0].anchored);
    EXPECT_EQ(c.stems[0].fittedStart, 0);
}

TEST(Type1Counters, CounterMostlyCoveredByAStemBetweenIsNotVisible)
{
    struct Case {
        double coverLow, coverHigh;
        bool visible;
    } cases[] = {
        {0, 80, false},  // 20 of 100 uncovered
        {0, 50, true},   // half uncovered is enough
        {20, 70, true},
        {-10, 110, false}, // nothing left
        {200, 300, true},  // outside the overlap
    };
    for (const Case& k : cases) {
        std::vector<T1StemNode> stems(3);
        const double extents[3][2] = {{0, 100}, {k.coverLow, k.coverHigh}, {-50, 120}};
        for (int i = 0; i < 3; ++i) {
            stems[i].extentMin = F(extents[i][0]);
            stems[i].extentMax = F(extents[i][1]);
            stems[i].sortPosition = std::uint16_t(i);
        }
        const T1StemNode* sorted[3] = {&stems[0], &stems[1], &stems[2]};
        T1CounterNode counter;
        counter.lower = 0;
        counter.upper = 2;
        EXPECT_EQ(counterVisible(sorted, 3, stems.data(), counter), k.visible) << k.coverLow << ".." << k.coverHigh;
    }
}

// The values as the interpreter collects them: each call's operands last
// pushed first, so the reading order is the buffer reversed.
std::vector<Fixed> collected(const std::vector<double>& readingOrder)
{
    std::vector<Fixed> v;
    for (double d : readingOrder)
        v.push_back(F(d));
    std::reverse(v.begin(), v.end());
    return v;
}

TEST(Type1Counters, CounterValuesReadIntoGroups)
{
    // One horizontal group of two stems from side bearing y 5, one
    // vertical group of one stem from side bearing x 7.
    const std::vector<Fixed> v = collected({1, 10, 20, 30, -20, 1, 3, -4});
    T1CounterGroups g;
    ASSERT_TRUE(counterValuesRead(v.data(), int(v.size()), F(7), F(5), &g));
    ASSERT_EQ(g.groupCount, 2);
    EXPECT_EQ(g.groupEnd[0], 2);
    EXPECT_TRUE(g.groupHorizontal[0]);
    EXPECT_EQ(g.groupEnd[1], 3);
    EXPECT_FALSE(g.groupHorizontal[1]);
    const Fixed low[] = {F(15), F(45), F(6)}, high[] = {F(35), F(65), F(10)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g.low[i], low[i]) << i;
        EXPECT_EQ(g.high[i], high[i]) << i;
    }
}

TEST(Type1Counters, BadCounterValuesTurnCounterControlOff)
{
    std::vector<double> groups63 = {63};
    for (int i = 0; i < 63; ++i)
        groups63.insert(groups63.end(), {0, -10});
    groups63.push_back(0);
    std::vector<double> groups64 = groups63;
    groups64[0] = 64;
    groups64.insert(groups64.end() - 1, {0, -10});
    struct Case {
        const char* what;
        std::vector<double> values;
        bool ok;
    } cases[] = {
        {"none", {}, false},
        {"zero-width stem", {1, 10, 0, 20, -5, 0}, false},
        {"group count past the values", {5, 10, -20, 0}, false},
        {"negative group count", {-1, 0}, false},
        {"group not ended", {1, 10, 20, 30, 20, 0}, false},
        {"vertical part missing", {1, 10, -20}, false},
        {"63 groups", groups63, true},
        {"64 groups", groups64, false},
    };
    for (const Case& k : cases) {
        const std::vector<Fixed> v = collected(k.values);
        T1CounterGroups g;
        EXPECT_EQ(counterValuesRead(v.data(), int(v.size()), 0, 0, &g), k.ok) << k.what;
    }
}

} // namespace

namespace {

TEST(Type1Counters, StemsLeftOverArePlacedInProportionWithinTheirNeighbour)
{
    // An outer stem fitted wider than drawn; inner stems keep their width
    // and move in proportion.  A stem of the other direction or one that
    // is not inside is left alone.
    struct Case {
        double outerFittedEnd, innerStart;
        double wantStart;
    } cases[] = {
        {10, 2, 2},
        {12, 5, 6},  // 6.25 rounds to 6
        {12, 0, 0},  // the same start
    };
    for (const Case& k : cases) {
        T1StemNode outer, inner, apart;
        outer.horizontal = inner.horizontal = apart.horizontal = true;
        outer.deviceEnd = F(10);
        outer.fittedEnd = F(k.outerFittedEnd);
        inner.deviceStart = F(k.innerStart);
        inner.deviceEnd = F(k.innerStart + 2);
        inner.fittedEnd = F(2);
        inner.placedByCounters = true;
        apart.deviceStart = F(9);
        apart.deviceEnd = F(12);
        apart.fittedStart = F(30);
        apart.fittedEnd = F(33);
        apart.placedByCounters = true;
        T1StemNode* sorted[] = {&outer, &inner, &apart};
        stemsInterpolate(sorted, 3);
        EXPECT_EQ(inner.fittedStart, F(k.wantStart)) << k.innerStart;
        EXPECT_EQ(inner.fittedEnd, F(k.wantStart + 2)) << k.innerStart;
        EXPECT_EQ(outer.fittedStart, 0);
        EXPECT_EQ(outer.fittedEnd, F(k.outerFittedEnd));
        EXPECT_EQ(apart.fittedStart, F(30));
    }
}

} // namespace

namespace {

// Vertical stems 2 pixels wide at the device starts given, extents 0..500
// unless given, each pair listed joined by a counter.
struct Glyph {
    std::vector<T1StemNode> stems;
    std::vector<T1CounterNode> counters;
    Glyph(const std::vector<double>& starts, const std::vector<std::pair<int, int>>& links)
    {
        for (double s : starts) {
            T1StemNode n;
            n.deviceStart = F(s);
            n.deviceEnd = F(s + 2);
            n.width = F(2);
            n.characterWidth = F(20);
            n.extentMax = F(500);
            stems.push_back(n);
        }
        for (auto [lower, upper] : links) {
            T1CounterNode c;
            c.lower = lower;
            c.upper = upper;
            c.gap = stems[upper].deviceStart - stems[lower].deviceEnd;
            counters.push_back(c);
        }
    }
    bool equalise(Fixed a)
    {
        std::vector<T1StemNode*> scratch(stems.size());
        return countersEqualiseGlobal(stems.data(), int(stems.size()), counters.data(), int(counters.size()),
            scratch.data(), int(scratch.size()), a);
    }
};

TEST(Type1Counters, GlobalEqualisationEvensTheCountersOfAChain)
{
    // The stems of an m, given out of order: gaps of 2.4 and 2.6 pixels.
    struct Case {
        double a;
        double starts[3];
    } cases[] = {
        {1.0, {0, 5, 10}}, // a pixel of tolerance keeps 3 and 3
        {0.0, {0, 4, 9}},  // none: 2 and 3, the span kept
    };
    for (const Case& k : cases) {
        Glyph g({9.0, 0, 4.4}, {{1, 2}, {2, 0}});
        ASSERT_TRUE(g.equalise(F(k.a)));
        const int byPosition[] = {1, 2, 0};
        for (int i = 0; i < 3; ++i) {
            const T1StemNode& s = g.stems[byPosition[i]];
            EXPECT_TRUE(s.anchored);
            EXPECT_EQ(s.sortPosition, i);
            EXPECT_EQ(s.fittedStart, F(k.starts[i])) << "tolerance " << k.a << " stem " << i;
            EXPECT_EQ(s.fittedEnd, F(k.starts[i] + 2)) << "tolerance " << k.a << " stem " << i;
        }
    }
}

TEST(Type1Counters, GlobalEqualisationSkipsHiddenCountersAndEndsWithoutScratch)
{
    // The counter from stem 0 to stem 2 is covered by stem 1 between them.
    Glyph g({0, 5, 10}, {{0, 2}});
    g.stems[1].extentMax = F(450);
    ASSERT_TRUE(g.equalise(F(1)));
    for (const T1StemNode& s : g.stems)
        EXPECT_FALSE(s.anchored);

    Glyph none({}, {});
    EXPECT_TRUE(none.equalise(F(1)));
    std::vector<T1StemNode*> tooSmall(1);
    EXPECT_FALSE(countersEqualiseGlobal(g.stems.data(), 3, g.counters.data(), 1, tooSmall.data(), 1, F(1)));
}

} // namespace

namespace {

TEST(Type1Counters, GroupLimitShrinksToTwelveCharacterUnits)
{
    // Stems 2 pixels wide drawn from 200 units: 12 units are 0.12 pixel,
    // so of the gaps 2.4, 2.5 and 2.6 only 2.5 and 2.6 group.  The lone
    // 2.4 is first to stay rounded down, whatever the tolerance.
    Chain c({0, 4.4, 8.9, 13.5}, 2);
    for (T1StemNode& s : c.stems)
        s.characterWidth = F(200);
    counterChainFit(c.stems.data(), c.counters.data(), c.top(), F(1));
    EXPECT_EQ(c.counters[0].fittedGap, F(2)); // from stem 0 to stem 1
    EXPECT_EQ(c.counters[1].fittedGap, F(3));
    EXPECT_EQ(c.counters[2].fittedGap, F(3));
    EXPECT_EQ(c.counters[1].groupIndex, c.counters[2].groupIndex);
    EXPECT_NE(c.counters[0].groupIndex, c.counters[1].groupIndex);
}

} // namespace
} // namespace t1CountersTest
