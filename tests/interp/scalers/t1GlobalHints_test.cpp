// Stem hints fitted globally (the survey, stem nodes, consistency, late
// fitting) and counter control hooked into glyph runs: the node steps on
// hand-made stems, and whole glyphs whose counters come out even.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interp/scalers/t1Charstring.h"
#include "interp/scalers/t1StemNodes.h"
#include "t1CharstringText.h"

namespace t1GlobalHintsTest {
namespace {

constexpr Fixed F(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
double px(Fixed v) { return v / 65536.0; }

void scale(double sx, double sy)
{
    const Fixed m[6] = {F(sx), 0, 0, F(sy), 0, 0};
    ASSERT_TRUE(transformSetFromMatrix(m, false));
}

class Type1StemNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        scale(1, 1);
        t1Hints = T1HintState{};
        t1Hints.parameters = &parameters;
        edgeMapsEmpty();
        stemSurveyBegin();
        t1Stems.fittingFailed = false;
    }
    T1StemNode& node(int i) { return t1Stems.stems[i]; }
    T1HintParameters parameters;
};

TEST_F(Type1StemNodes, SurveyedSegmentsWidenTheNearestActiveStem)
{
    struct Case {
        const char* name;
        T1Point from, to;
        int stem; // whose extent grows, -1 none
        double min, max;
        bool inactive = false;
    };
    const Case cases[] = {
        {"running right on a bottom edge", {F(10), F(1)}, {F(300), F(1)}, 0, 10, 300},
        {"running left on a top edge", {F(300), F(41)}, {F(10), F(39.5)}, 0, 10, 300},
        {"running right is compared with the bottom edge only", {F(10), F(41)}, {F(300), F(41)}, -1, 0, 0},
        {"the nearer of two stems wins", {F(5), F(198)}, {F(60), F(198)}, 1, 5, 60},
        {"too slanted to be horizontal", {F(10), F(0)}, {F(300), F(3)}, -1, 0, 0},
        {"too short", {F(10), F(0)}, {F(24), F(0)}, -1, 0, 0},
        {"running down a vertical stem's left edge", {F(50), F(400)}, {F(51), F(20)}, 2, 20, 400},
        {"running up its right edge", {F(89), F(20)}, {F(89), F(400)}, 2, 20, 400},
        {"stems of an earlier hint set are not widened", {F(10), F(1)}, {F(300), F(1)}, -1, 0, 0, true},
    };
    for (const Case& c : cases) {
        stemSurveyBegin();
        ASSERT_EQ(stemNodeRecord(F(0), F(40), true), 0);
        ASSERT_EQ(stemNodeRecord(F(200), F(240), true), 1);
        ASSERT_EQ(stemNodeRecord(F(50), F(90), false), 2);
        if (c.inactive)
            stemNodesClearActive();
        segmentSurvey(c.from, c.to);
        for (int i = 0; i < 3; ++i) {
            if (i == c.stem) {
                EXPECT_EQ(node(i).extentMin, F(c.min)) << c.name;
                EXPECT_EQ(node(i).extentMax, F(c.max)) << c.name;
            } else {
                EXPECT_GT(node(i).extentMin, node(i).extentMax) << c.name << ": stem " << i << " untouched";
            }
        }
    }
}

TEST_F(Type1StemNodes, NodesAreListedByWidthAndRecordedOnce)
{
    stemNodeRecord(F(0), F(40), true);
    stemNodeRecord(F(100), F(120), true);
    stemNodeRecord(F(200), F(260), true);
    stemNodeRecord(F(300), F(320), true);
    stemNodeRecord(F(100), F(120), false); // another direction: another node
    stemNodesClearActive();
    EXPECT_EQ(stemNodeRecord(F(0), F(40), true), 0);
    EXPECT_TRUE(node(0).active);
    EXPECT_FALSE(node(1).active);
    ASSERT_EQ(t1Stems.stemCount, 5);
    EXPECT_EQ(std::vector<int>(t1Stems.order, t1Stems.order + 5), (std::vector<int>{1, 3, 4, 0, 2}));
}

TEST_F(Type1StemNodes, ConsistencyOfFittedStems)
{
    struct Stem {
        double ds, de, fs, fe;
        bool anchored;
    };
    struct Case {
        const char* name;
        bool horizontal;
        int sign; // -1: the axis runs backward, every position negated
        Stem s, t;
        double sfs, sfe, tfs, tfe; // after
        bool sAnchored, tAnchored;
    };
    const Case cases[] = {
        {"vertical stems sharing a start: the longer takes the shorter's", false, 1, {10.2, 12.2, 10, 12, false},
         {10.2, 15.2, 11, 16, false}, 10, 12, 10, 15, false, true},
        {"an anchored outer stem moves the inner one inside it", true, 1, {10.2, 12.2, 10, 12, false},
         {10.2, 15.2, 11, 16, true}, 11, 13, 11, 16, true, true},
        {"an inner stem ending beyond the outer moves the outer", true, 1, {10, 20, 10, 20, false},
         {15.3, 19.8, 16, 21, false}, 11, 21, 16, 21, true, false},
        {"a lower stem fitted into the upper one moves below it", true, 1, {10, 12.4, 11, 14, false},
         {12.6, 14.6, 13, 15, false}, 10, 13, 13, 15, true, false},
        {"the same on an axis that runs backward", true, -1, {10, 12.4, 11, 14, false}, {12.6, 14.6, 13, 15, false},
         10, 13, 13, 15, true, false},
        {"two anchored stems are left alone", true, 1, {10, 12.4, 11, 14, true}, {12.6, 14.6, 13, 15, true}, 11, 14,
         13, 15, true, true},
        {"stems apart on the grid are left alone", true, 1, {10, 12.4, 10, 12, false}, {12.6, 14.6, 13, 15, false},
         10, 12, 13, 15, false, false},
    };
    for (const Case& c : cases) {
        scale(1, c.sign);
        stemSurveyBegin();
        const Stem* in[2] = {&c.s, &c.t};
        for (int i = 0; i < 2; ++i) {
            const int n = stemNodeRecord(F(100 * i), F(100 * i + 1), c.horizontal);
            ASSERT_EQ(n, i);
            node(n).deviceStart = F(c.sign * in[i]->ds);
            node(n).deviceEnd = F(c.sign * in[i]->de);
            node(n).fittedStart = F(c.sign * in[i]->fs);
            node(n).fittedEnd = F(c.sign * in[i]->fe);
            node(n).anchored = in[i]->anchored;
        }
        stemConsistency(0);
        EXPECT_EQ(px(node(0).fittedStart), c.sign * c.sfs) << c.name;
        EXPECT_EQ(px(node(0).fittedEnd), c.sign * c.sfe) << c.name;
        EXPECT_EQ(px(node(1).fittedStart), c.sign * c.tfs) << c.name;
        EXPECT_EQ(px(node(1).fittedEnd), c.sign * c.tfe) << c.name;
        EXPECT_EQ(node(0).anchored, c.sAnchored) << c.name;
        EXPECT_EQ(node(1).anchored, c.tAnchored) << c.name;
    }
}

TEST_F(Type1StemNodes, StemsSharingALeftEdgeShareItAfterGlobalFitting)
{
    int differed = 0;
    for (int k = 20; k <= 200; ++k) {
        const double s = k / 1000.0;
        scale(s, s);
        // Fitted on its own, each stem may take another left edge.
        stemSurveyBegin();
        const int wide = stemNodeRecord(F(100), F(180), false);
        const int narrow = stemNodeRecord(F(100), F(150), false);
        stemWidthsSnap();
        T1StemNode a = node(wide), b = node(narrow);
        stemNodePlace(&a);
        stemNodePlace(&b);
        if (a.fittedStart == b.fittedStart)
            continue;
        ++differed;
        stemsFitGlobal(F(0.06));
        EXPECT_FALSE(t1Stems.fittingFailed);
        EXPECT_EQ(node(wide).fittedStart, node(narrow).fittedStart) << "scale " << s;
    }
    EXPECT_GT(differed, 10);
}

TEST_F(Type1StemNodes, CountersAreFoundWhereExtentsOverlapEnough)
{
    const double stems[][4] = {
        // start, end, extent
        {0, 40, 0, 500},
        {200, 240, 0, 500},
        {400, 440, 100, 400},
        {600, 640, 380, 900}, // overlaps the third by 20 of its 300
        {700, 740, 0, 0},     // no outline ran along it
    };
    for (const auto& st : stems) {
        const int n = stemNodeRecord(F(st[0]), F(st[1]), true);
        if (st[3] > st[2]) {
            node(n).extentMin = F(st[2]);
            node(n).extentMax = F(st[3]);
        }
    }
    stemNodeRecord(F(100), F(140), false); // another direction
    countersFind();
    std::set<std::pair<int, int>> found;
    for (int i = 0; i < t1Stems.counterCount; ++i) {
        const T1CounterNode& c = t1Stems.counters[i];
        found.insert({c.upper, c.lower});
        EXPECT_EQ(c.gap, node(c.upper).deviceStart - node(c.lower).deviceEnd);
    }
    EXPECT_EQ(found, (std::set<std::pair<int, int>>{{1, 0}, {2, 0}, {2, 1}}));
}

// Counter control places three bars at scale s; the middle bar's node.
int placeBars(double s)
{
    scale(s, s);
    stemSurveyBegin();
    t1Stems.fittingFailed = false;
    const Fixed values[] = {F(1), F(0), F(40), F(190), F(40), F(230), F(-40), F(0)};
    for (Fixed v : values)
        t1Stems.counterValues[t1Stems.counterValueCount++] = v;
    std::reverse(t1Stems.counterValues, t1Stems.counterValues + t1Stems.counterValueCount);
    counterControlRun(0, 0, F(0.06));
    EXPECT_FALSE(t1Stems.fittingFailed);
    EXPECT_EQ(t1Stems.stemCount, 3);
    return stemNodeFind(F(230), F(270), true);
}

// A horizontal stem placed on the grid on its own.
T1StemNode placedAlone(double start, double end)
{
    T1StemNode alone;
    alone.start = F(start);
    alone.end = F(end);
    alone.horizontal = true;
    T1Point d0, d1;
    t1ForwardDelta(0, alone.start, &d0);
    t1ForwardDelta(0, alone.end, &d1);
    alone.deviceStart = d0.y;
    alone.deviceEnd = d1.y;
    alone.width = alone.unsnappedWidth = d1.y - d0.y;
    stemNodePlace(&alone);
    return alone;
}

TEST_F(Type1StemNodes, ALateStemSharingAnEdgeWithAPlacedStemSharesItOnTheGrid)
{
    int differed = 0;
    for (int k = 20; k <= 200; ++k) {
        const double s = k / 1000.0;
        const int middle = placeBars(s);
        ASSERT_GE(middle, 0);
        const T1StemNode alone = placedAlone(230, 300);
        if (alone.fittedStart == node(middle).fittedStart)
            continue;
        ++differed;
        const int late = stemFitLate(F(230), F(300), true);
        ASSERT_GE(late, 0);
        EXPECT_EQ(node(late).fittedStart, node(middle).fittedStart) << "scale " << s;
        EXPECT_EQ(node(late).fittedEnd - node(late).fittedStart, alone.fittedEnd - alone.fittedStart)
            << "a late stem keeps its width; scale " << s;
    }
    EXPECT_GT(differed, 10);
}

TEST_F(Type1StemNodes, ALateStemKeepsItsPlaceAboveAPlacedStem)
{
    // A stem just above the middle bar, fitted on its own, may start below
    // the bar's fitted top; fitted late it starts at or above it.
    int reversed = 0;
    for (int k = 20; k <= 200; ++k) {
        const double s = k / 1000.0;
        const int middle = placeBars(s);
        ASSERT_GE(middle, 0);
        if (placedAlone(272, 300).fittedStart >= node(middle).fittedEnd)
            continue;
        ++reversed;
        const int late = stemFitLate(F(272), F(300), true);
        ASSERT_GE(late, 0);
        EXPECT_GE(node(late).fittedStart, node(middle).fittedEnd) << "scale " << s;
        EXPECT_GT(node(late).fittedEnd, node(late).fittedStart) << "scale " << s;
    }
    EXPECT_GE(reversed, 3);
}

// ---- whole glyphs --------------------------------------------------------------------

struct Glyph {
    std::string charstring;
    std::vector<std::string> subrs;
    static T1Bytes fetch(int kind, std::int32_t index, void* data)
    {
        const Glyph& g = *static_cast<Glyph*>(data);
        const std::string* s = kind == kT1FetchGlyph ? &g.charstring
            : kind == kT1FetchSubr && index >= 0 && std::size_t(index) < g.subrs.size()
            ? &g.subrs[std::size_t(index)]
            : nullptr;
        if (!s)
            return {};
        return {reinterpret_cast<const std::uint8_t*>(s->data()), std::uint32_t(s->size())};
    }
};

// The device points of the last run's lines and how often the path began.
struct Drawn {
    std::vector<T1Point> points;
    std::string kinds; // M, L or C for each point
    int begins = 0;
    int result = 0;
    static Drawn& of(void* c) { return *static_cast<Drawn*>(c); }
    static void begin(void* c)
    {
        of(c).points.clear();
        of(c).kinds.clear();
        ++of(c).begins;
    }
    void add(const T1Point& p, char kind)
    {
        points.push_back(p);
        kinds += kind;
    }
    static void moveTo(const T1Point* p, void* c) { of(c).add(*p, 'M'); }
    static void lineTo(const T1Point* p, void* c) { of(c).add(*p, 'L'); }
    static void curveTo(const T1Point*, const T1Point*, const T1Point*, const T1Point* e, void* c)
    {
        of(c).add(*e, 'C');
    }
    static void closePath(void*) {}
};

Drawn draw(const std::string& charstring, double s, std::uint32_t flags, const std::vector<std::string>& subrs = {})
{
    Glyph g{charstring, subrs};
    T1HintParameters none;
    T1Instance instance;
    instance.matrix[0] = instance.matrix[3] = F(s);
    instance.flags = kT1HintX | kT1HintY | flags;
    instance.hints = &none;
    instance.counterParameter = F(0.06);
    instance.subrCount = std::int32_t(subrs.size());
    T1Client client;
    client.fetch = Glyph::fetch;
    client.clientData = &g;
    Drawn d;
    T1PathProcs paths{Drawn::begin, Drawn::moveTo, Drawn::lineTo, Drawn::curveTo, Drawn::closePath, &d};
    T1Metrics metrics;
    T1Request request{kT1Hint, nullptr};
    d.result = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
    return d;
}

// Three bars (vertical stems of an m when vertical, the bars of an E when
// horizontal), 40 units thick, 190 apart, each drawn as a rectangle.
std::vector<std::string> bars(bool horizontal)
{
    std::vector<std::string> w;
    for (int i = 0; i < 3; ++i) {
        // From the last bar's far corner to the next bar's start.
        const std::vector<std::string> move = i == 0 ? std::vector<std::string>{"0", "0"}
            : horizontal                               ? std::vector<std::string>{"0", "190"}
                                                       : std::vector<std::string>{"230", "-500"};
        w.insert(w.end(), move.begin(), move.end());
        const std::vector<std::string> rect = horizontal
            ? std::vector<std::string>{"rmoveto", "500", "hlineto", "40", "vlineto", "-500", "hlineto", "closepath"}
            : std::vector<std::string>{"rmoveto", "40", "hlineto", "500", "vlineto", "-40", "hlineto", "closepath"};
        w.insert(w.end(), rect.begin(), rect.end());
    }
    return w;
}

std::vector<std::string> stems(bool horizontal)
{
    const char* op = horizontal ? "hstem" : "vstem";
    return {"0", "40", op, "230", "40", op, "460", "40", op};
}

std::string program(std::initializer_list<std::vector<std::string>> parts, const char* sideBearing = "0")
{
    std::vector<std::string> w{sideBearing, "600", "hsbw"};
    for (const auto& p : parts)
        w.insert(w.end(), p.begin(), p.end());
    w.push_back("endchar");
    return cs(w);
}

// Points mapped back and forth through the edge maps may be off by a unit
// of 16.16 or so.
constexpr double kNoise = 1.0 / 256;

// At these sizes the counter parameter (0.06) allows a pixel of error to
// keep equal counters equal: below about 8.3 pixels of span it allows
// none, and the counters may come out uneven.

// The two gaps between the drawn bars' centres: the last twelve points are
// the three rectangles, four corners each.
std::pair<double, double> gaps(const Drawn& d, bool horizontal)
{
    if (d.points.size() < 12)
        return {-1, -2};
    std::vector<double> centres;
    for (std::size_t r = d.points.size() - 12; r < d.points.size(); r += 4) {
        double lo = 1e9, hi = -1e9;
        for (std::size_t i = r; i < r + 4; ++i) {
            const double v = px(horizontal ? d.points[i].y : d.points[i].x);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        centres.push_back((lo + hi) / 2);
    }
    return {centres[1] - centres[0], centres[2] - centres[1]};
}

// The sizes (pixels per unit) at which direct fitting draws the glyph's
// bars unevenly spaced.
std::vector<double> unevenScales(const std::string& glyph, bool horizontal)
{
    std::vector<double> out;
    for (int k = 20; k <= 120; ++k) {
        const Drawn direct = draw(glyph, k / 1000.0, 0);
        EXPECT_EQ(direct.result, kT1Done);
        const auto [a, b] = gaps(direct, horizontal);
        if (a != b)
            out.push_back(k / 1000.0);
    }
    EXPECT_GT(out.size(), 10u);
    return out;
}

TEST(Type1GlobalHints, GlobalFittingKeepsTheCountersOfAnMEven)
{
    const std::string m = program({stems(false), bars(false)});
    const std::string asked = program({{"0", "6", "callothersubr"}, stems(false), bars(false)});
    // The same stems as a stem triple are placed one by one.
    const std::string triple = program({{"0", "40", "230", "40", "460", "40", "vstem3"}, bars(false)});
    for (double s : unevenScales(m, false)) {
        const Drawn global = draw(m, s, kT1TwoPassHinting);
        ASSERT_EQ(global.result, kT1Done);
        EXPECT_EQ(global.begins, 2) << "a survey run and the fitted run";
        const auto [ga, gb] = gaps(global, false);
        EXPECT_NEAR(ga, gb, kNoise) << "scale " << s;
        EXPECT_NEAR(ga, std::round(ga), kNoise) << "bars a whole number of pixels apart; scale " << s;
        // OtherSubr 6 asks for the same in a glyph of its own.
        const Drawn byFont = draw(asked, s, 0);
        ASSERT_EQ(byFont.result, kT1Done);
        EXPECT_EQ(byFont.begins, 3) << "a direct start, the survey and the fitted run";
        const auto [fa, fb] = gaps(byFont, false);
        EXPECT_NEAR(fa, ga, kNoise);
        EXPECT_NEAR(fb, gb, kNoise);
        const Drawn asTriple = draw(triple, s, kT1TwoPassHinting);
        ASSERT_EQ(asTriple.result, kT1Done);
        ASSERT_EQ(asTriple.points.size(), global.points.size());
        for (std::size_t i = 0; i < global.points.size(); ++i)
            EXPECT_TRUE(asTriple.points[i].x == global.points[i].x && asTriple.points[i].y == global.points[i].y)
                << "stem triple, point " << i << ", scale " << s;
    }
}

TEST(Type1GlobalHints, CounterControlKeepsTheBarsOfAnEAndTheStemsOfAnMEven)
{
    // One group of three bars: the horizontal part (the bars of an E), or
    // the vertical part after an empty horizontal one (the stems of an m,
    // measured from a side bearing of 30 as the stem hints are).
    const std::vector<std::string> bar{"0", "40", "190", "40", "230", "-40"};
    for (bool horizontal : {true, false}) {
        std::vector<std::string> counters = horizontal ? std::vector<std::string>{"1"}
                                                       : std::vector<std::string>{"0", "1"};
        counters.insert(counters.end(), bar.begin(), bar.end());
        if (horizontal)
            counters.push_back("0");
        counters.insert(counters.end(), {"8", "13", "callothersubr"});
        const std::string g = program({counters, stems(horizontal), bars(horizontal)}, "30");
        for (double s : unevenScales(g, horizontal)) {
            const Drawn controlled = draw(g, s, kT1TwoPassHinting);
            ASSERT_EQ(controlled.result, kT1Done);
            const auto [ca, cb] = gaps(controlled, horizontal);
            EXPECT_NEAR(ca, cb, kNoise) << (horizontal ? "E" : "m") << " at scale " << s;
        }
    }
}

TEST(Type1GlobalHints, CounterValuesThatCannotBeUsed)
{
    auto repeat = [](int calls) {
        std::vector<std::string> w;
        for (int c = 0; c < calls; ++c) {
            for (int i = 0; i < 22; ++i)
                w.push_back("1");
            w.insert(w.end(), {"22", "12", "callothersubr"});
        }
        return w;
    };
    struct Case {
        const char* name;
        std::vector<std::string> counters;
        int result;       // with global fitting
        int directResult; // hinted directly, the values are dropped unread
    };
    const Case cases[] = {
        {"more values than the buffer holds", repeat(14), kT1Malformed, kT1Done},
        {"no values", {"0", "12", "callothersubr"}, kT1Malformed, kT1Malformed},
        {"values left under them", {"5", "1", "0", "40", "-40", "0", "5", "13", "callothersubr"}, kT1Malformed,
         kT1Done},
        // A group of one stem has no counters to share out: the glyph is
        // drawn with the stem placed.
        {"a group of one stem", {"1", "40", "-40", "0", "4", "13", "callothersubr"}, kT1Done, kT1Done},
        {"a stem of no width: hinted directly", {"1", "0", "0", "0", "4", "13", "callothersubr"}, kT1Done, kT1Done},
        {"a count past the values: hinted directly", {"9", "0", "2", "13", "callothersubr"}, kT1Done, kT1Done},
        {"only the horizontal part: hinted directly", {"1", "0", "40", "230", "-40", "5", "13", "callothersubr"},
         kT1Done, kT1Done},
        // After a fall back to direct hinting, asking for global hinting
        // again does not start the glyph over for ever.
        {"global hinting after counter control failed",
         {"0", "6", "callothersubr", "1", "0", "0", "0", "4", "13", "callothersubr", "0", "6", "callothersubr"},
         kT1Done, kT1Done},
    };
    // A size at which counter control draws the bars otherwise than
    // direct fitting does, so that a fall back to direct fitting shows.
    const std::vector<double> scales = unevenScales(program({stems(true), bars(true)}), true);
    ASSERT_FALSE(scales.empty());
    const double s = scales.front();
    const Drawn direct = draw(program({stems(true), bars(true)}), s, 0);
    for (const Case& c : cases) {
        const std::string g = program({c.counters, stems(true), bars(true)});
        for (std::uint32_t flags : {0u, kT1TwoPassHinting}) {
            const Drawn d = draw(g, s, flags);
            EXPECT_EQ(d.result, flags ? c.result : c.directResult) << c.name << ", flags " << flags;
            if (d.result != kT1Done)
                continue;
            ASSERT_GE(d.points.size(), 12u) << c.name << ": the glyph is drawn";
            if (std::string(c.name).find("hinted directly") == std::string::npos)
                continue;
            for (std::size_t i = 1; i <= 12; ++i) {
                const T1Point& p = d.points[d.points.size() - i];
                const T1Point& q = direct.points[direct.points.size() - i];
                EXPECT_TRUE(p.x == q.x && p.y == q.y) << c.name << ": point " << i << " from the end";
            }
        }
    }
}

TEST(Type1GlobalHints, CounterControlInTheMiddleOfASubpath)
{
    // The path drawn before counter control is discarded; the line after
    // it must still follow a move (found by the charstring fuzz target).
    const std::string g = program({{"0", "0", "rmoveto", "100", "hlineto"},
                                   {"1", "0", "40", "230", "-40", "0", "6", "13", "callothersubr"},
                                   {"40", "vlineto", "-100", "hlineto", "closepath"}});
    const Drawn d = draw(g, 0.05, kT1TwoPassHinting);
    ASSERT_EQ(d.result, kT1Done);
    EXPECT_EQ(d.begins, 2);
    EXPECT_EQ(d.kinds, "MLL");
    EXPECT_EQ(d.points[0].x, 100 * F(0.05)) << "from the current point";
}

TEST(Type1GlobalHints, AGlyphWithMoreStemsThanTheStoreHoldsIsHintedDirectly)
{
    // Eight hint sets of 50 horizontal stems each, replaced in turn: 400
    // stems in all, more than the survey can record.
    std::vector<std::string> subrs;
    std::vector<std::string> glyph;
    for (int set = 0; set < 8; ++set) {
        std::vector<std::string> hints;
        for (int i = 0; i < 50; ++i)
            hints.insert(hints.end(), {std::to_string(set * 100 + i * 2), "1", "hstem"});
        hints.push_back("return");
        subrs.push_back(cs(hints));
        glyph.insert(glyph.end(), {std::to_string(set), "1", "3", "callothersubr", "pop", "callsubr", "0",
                                   std::to_string(set * 100), "rmoveto", "500", "hlineto", "1", "vlineto",
                                   "-500", "hlineto", "closepath", "0", std::to_string(-set * 100 - 1),
                                   "rmoveto"});
    }
    const std::string g = program({glyph});
    const Drawn direct = draw(g, 0.05, 0, subrs);
    ASSERT_EQ(direct.result, kT1Done);
    const Drawn global = draw(g, 0.05, kT1TwoPassHinting, subrs);
    ASSERT_EQ(global.result, kT1Done);
    EXPECT_TRUE(t1Stems.fittingFailed);
    EXPECT_EQ(global.begins, 2) << "the survey and the direct run";
    ASSERT_EQ(global.points.size(), direct.points.size());
    for (std::size_t i = 0; i < direct.points.size(); ++i)
        EXPECT_TRUE(global.points[i].x == direct.points[i].x && global.points[i].y == direct.points[i].y) << i;
}

TEST(Type1GlobalHints, TheSurveyMeasuresOnlyTheStemsOfTheCurrentHintSet)
{
    // A line on y = 0 under the first hint set runs along the stem at 0;
    // after hint replacement the stem at 2 is the only one active, and a
    // second line on y = 0 runs along it.
    const std::vector<std::string> subrs{cs({"2", "40", "hstem", "return"})};
    const std::string g = program({{"0", "40", "hstem", "0", "0", "rmoveto", "300", "hlineto"},
                                   {"0", "1", "3", "callothersubr", "pop", "callsubr"},
                                   {"100", "0", "rmoveto", "300", "hlineto", "closepath"}});
    ASSERT_EQ(draw(g, 0.05, kT1TwoPassHinting, subrs).result, kT1Done);
    const int first = stemNodeFind(F(0), F(40), true), second = stemNodeFind(F(2), F(42), true);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(t1Stems.stems[first].extentMin, F(0));
    EXPECT_EQ(t1Stems.stems[first].extentMax, F(300));
    EXPECT_EQ(t1Stems.stems[second].extentMin, F(400));
    EXPECT_EQ(t1Stems.stems[second].extentMax, F(700));
}

} // namespace
} // namespace t1GlobalHintsTest
