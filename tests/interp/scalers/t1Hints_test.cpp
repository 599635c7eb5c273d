// Stem hints fitted directly: width snapping, centre placement, drawn
// widths, blue zones, stem triples, and the edge maps that move points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/scalers/t1Charstring.h"
#include "interp/scalers/t1Hints.h"

namespace t1HintsTest {
namespace {

constexpr Fixed F(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

class Type1Hints : public ::testing::Test {
protected:
    void SetUp() override
    {
        scale(1);
        t1Hints = T1HintState{};
        t1Hints.parameters = &parameters;
        edgeMapsEmpty();
    }
    // Character units to pixels.
    void scale(double s)
    {
        const Fixed m[6] = {F(s), 0, 0, F(s), 0, 0};
        ASSERT_TRUE(transformSetFromMatrix(m, false));
    }
    T1HintParameters parameters;
};

TEST_F(Type1Hints, WidthSnapping)
{
    // One standard width of 1.0 pixel (character width 100 at 0.01).
    T1SnapTable table;
    table.count = 1;
    table.character[0] = F(100);
    table.device[0] = F(1);
    struct Case {
        const char* name;
        Fixed a, p; // character and device width
        bool snaps;
        Fixed result;
    };
    const Case cases[] = {
        {"exactly the standard width", F(100), F(1.02), true, F(1.02)},
        {"0.6 pixel wider snaps down", F(160), F(1.6), true, F(1)},
        {"0.7 pixel wider does not", F(170), F(1.7), false, F(1.7)},
        {"0.3 pixel narrower snaps up", F(70), F(0.7), true, F(1)},
        {"0.5 pixel becomes 0xAE00", F(50), F(0.5), true, 0xAE00},
        {"0.2 pixel stays (t is 0.44)", F(20), F(0.2), true, fixmul(0x5700, fixedDiv(F(0.2), F(0.8)) + kFixedOne)},
    };
    for (const Case& c : cases) {
        Fixed p = c.p;
        EXPECT_EQ(stemWidthSnap(c.a, &p, table), c.snaps) << c.name;
        EXPECT_EQ(p, c.result) << c.name;
    }
    T1SnapTable two;
    two.count = 1;
    two.character[0] = F(200);
    two.device[0] = F(2);
    Fixed p = F(1.5);
    EXPECT_FALSE(stemWidthSnap(F(150), &p, two)) << "1.5 does not snap to 2.0 (t = 1.36)";
    EXPECT_EQ(p, F(1.5));
    T1SnapTable empty;
    EXPECT_FALSE(stemWidthSnap(F(100), &p, empty));
}

TEST_F(Type1Hints, CentresAndDrawnWidths)
{
    EXPECT_EQ(stemCentrePlace(F(0.3), F(4.2)), F(4.5)) << "rounds to 0: the middle of its pixel";
    EXPECT_EQ(stemCentrePlace(F(1), F(4.2)), F(4.5)) << "1 pixel: a pixel middle";
    EXPECT_EQ(stemCentrePlace(F(2), F(4.2)), F(4)) << "2 pixels: a boundary";
    EXPECT_EQ(stemCentrePlace(F(3.4), F(4.7)), F(4.5));
    t1Hints.referenceWidthMode = true;
    EXPECT_EQ(stemCentrePlace(F(0.3), F(4.2)), F(4.5)) << "counts as 1 in the reference-width mode";
    t1Hints.oddReferenceWidth = true;
    EXPECT_EQ(stemCentrePlace(F(1), F(4.2)), F(4)) << "reversed with an odd reference width";
    t1Hints.referenceWidthMode = false;
    t1Hints.oddReferenceWidth = false;

    // Half widths at one unit per pixel are half the drawn device width.
    struct Case {
        const char* name;
        Fixed unsnapped, snapped;
        double drawn;
    };
    const Case cases[] = {
        {"snapped 3.2 is drawn 2.875", F(3.2), F(3.2), 2.875},
        {"2.6 is drawn 2.6875", F(2.6), F(2.6), 2.6875},
        {"2.8 keeps its own width", F(2.8), F(2.8), 2.8},
        {"1 pixel or less is drawn 0.875", F(0.6), F(0.6), 0.875},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(2 * stemHalfWidth(c.unsnapped / 2, c.unsnapped, c.snapped, true) / 65536.0, c.drawn, 2.0 / 65536)
            << c.name;
    EXPECT_EQ(deviceLengthRounded(F(2.4), false), F(2));
    EXPECT_EQ(deviceLengthRounded(F(0.4), true), 0) << "never below 0";
    EXPECT_EQ(deviceLengthRounded(0, false), 0);
}

TEST_F(Type1Hints, BlueZonesPullStemsOntoTheirEdges)
{
    // A baseline zone from -15 to 0 at 0.05 pixel per unit.
    scale(0.05);
    parameters.blues.count = 1;
    parameters.blues.zone[0][0] = 0;
    parameters.blues.zone[0][1] = F(-15);
    parameters.blues.zone[0][2] = 0;
    parameters.blues.zone[0][3] = F(-0.75);
    parameters.blues.overshootScale = F(0.05);
    parameters.blues.shiftThreshold = F(7);
    parameters.blues.fuzz = F(2);
    hstemFitZones(F(1.5), F(61.5)); // 1.5 units above the baseline: within the fuzz
    ASSERT_EQ(t1Hints.y.count, 2);
    EXPECT_TRUE(t1Hints.y.edges[0].flags & kEdgeAnchored);
    // Three pixels wide, its bottom on the baseline (pixel 0).
    edgeMapsFinish();
    EXPECT_EQ(fixmul(t1Hints.y.edges[0].fitted, F(0.05)) + fixmul(t1Hints.y.edges[1].fitted, F(0.05)), F(3))
        << "centred at 1.5 pixels";

    edgeMapsEmpty();
    parameters.blues.fuzz = 0;
    hstemFitZones(F(1.5), F(61.5));
    ASSERT_EQ(t1Hints.y.count, 2);
    EXPECT_FALSE(t1Hints.y.edges[0].flags & kEdgeAnchored) << "without fuzz only the zone itself counts";
}

TEST_F(Type1Hints, StemTriplesAndEdgeMaps)
{
    // Three stems 2.4 pixels wide whose centres fit unevenly come out
    // equally spaced.
    scale(0.1);
    const Fixed stems[6] = {F(100), F(24), F(213), F(24), F(331), F(24)};
    stem3Fit(stems, 0, false);
    ASSERT_EQ(t1Hints.x.count, 6);
    auto centre = [](int s) { return (t1Hints.x.edges[2 * s].fitted + t1Hints.x.edges[2 * s + 1].fitted) / 2; };
    EXPECT_EQ(centre(1) - centre(0), centre(2) - centre(1));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(t1Hints.x.edges[i].flags & kEdgeAnchored);

    // A map: below the first edge shifts with it, between edges
    // interpolates, on an edge lands on its fitted position.
    T1EdgeMap m;
    edgeMapInsertStem(&m, F(10), F(20), F(11), F(19), false);
    edgeMapInsertStem(&m, F(40), F(50), F(42), F(52), false);
    ASSERT_EQ(m.count, 4);
    edgeMapInsertStem(&m, F(25), F(35), F(60), F(70), false); // would cross the stem above
    EXPECT_EQ(m.count, 4) << "a stem reversing the fitted order is dropped";
    edgeMapInsertStem(&m, F(12), F(18), F(30), F(31), false); // same unfitted centre
    EXPECT_EQ(m.count, 4);
    t1Hints.mapsFinal = false;
    t1Hints.x = m;
    edgeMapsFinish();
    const T1EdgeMap& f = t1Hints.x;
    EXPECT_EQ(edgeMapApply(f, F(0)), F(1));
    EXPECT_EQ(edgeMapApply(f, F(10)), F(11));
    EXPECT_NEAR(edgeMapApply(f, F(15)), F(15), 1) << "interpolated by a slope of 0.8";
    EXPECT_EQ(edgeMapApply(f, F(20)), F(19));
    EXPECT_EQ(edgeMapApply(f, F(30)), F(19) + fixmul(fixedDiv(F(23), F(20)), F(10)));
    EXPECT_EQ(edgeMapApply(f, F(50)), F(52));
    EXPECT_EQ(edgeMapApply(f, F(60)), F(62));
    EXPECT_EQ(edgeMapApply(T1EdgeMap{}, F(7)), F(7));

    // 64 stems fit one map; the 65th is an invalid font.
    T1EdgeMap full;
    for (int i = 0; i < 64; ++i)
        edgeMapInsertStem(&full, F(10 * i), F(10 * i + 5), F(10 * i), F(10 * i + 5), false);
    EXPECT_EQ(full.count, 128);
    EXPECT_THROW(edgeMapInsertStem(&full, F(1000), F(1005), F(1000), F(1005), false), T1TooManyStems);
}

// A hinted glyph: a vertical bar on its stem lands with whole-pixel edges.
TEST_F(Type1Hints, AHintedGlyphHasItsStemOnThePixelGrid)
{
    auto cs = [](std::initializer_list<int> bytes) { return std::string(bytes.begin(), bytes.end()); };
    // 0 500 hsbw 100 73 vstem 100 0 rmoveto 73 hlineto 700 vlineto -73 hlineto closepath endchar,
    // numbers in their one- and two-byte forms.
    std::string glyph = cs({139, 247, 136, 13, 239, 212, 3, 239, 139, 21, 212, 6, 249, 80, 7, 66, 6, 9, 14});
    struct Out {
        std::vector<T1Point> points;
    } out;
    T1PathProcs paths;
    paths.moveTo = [](const T1Point* p, void* c) { static_cast<Out*>(c)->points.push_back(*p); };
    paths.lineTo = paths.moveTo;
    paths.curveTo = [](const T1Point*, const T1Point*, const T1Point*, const T1Point*, void*) {};
    paths.closePath = [](void*) {};
    paths.context = &out;
    static std::string g;
    g = glyph;
    T1Client client;
    client.fetch = [](int, std::int32_t, void*) {
        return T1Bytes{reinterpret_cast<const std::uint8_t*>(g.data()), std::uint32_t(g.size())};
    };
    T1Instance instance;
    const double s = 0.0173; // the stem is 1.26 pixels
    instance.matrix[0] = instance.matrix[3] = F(s);
    instance.flags = kT1HintX | kT1HintY;
    instance.hints = &parameters;
    T1Metrics metrics;
    T1Request request{kT1Hint, nullptr};
    ASSERT_EQ(type1CharstringRun(&instance, &client, &metrics, &paths, &request), kT1Done);
    ASSERT_GE(out.points.size(), 4u);
    // The stem's edges: drawn 0.875 pixel wide around a pixel middle.
    Fixed left = out.points[1].x, right = out.points[2].x;
    EXPECT_NEAR(right - left, 0xE000, 2);
    EXPECT_NEAR((left + right) / 2 % kFixedOne, 0x8000, 2);

    // Unhinted, the same glyph keeps its own width.
    out.points.clear();
    request.flags = 0;
    ASSERT_EQ(type1CharstringRun(&instance, &client, &metrics, &paths, &request), kT1Done);
    EXPECT_EQ(out.points[2].x - out.points[1].x, fixmul(F(173), F(s)) - fixmul(F(100), F(s)));
}

} // namespace
} // namespace t1HintsTest
