// The segment walker, the curve flatteners and the two clippers.
#include "graphicsFixture.h"
#include "pathText.h"

#include <cmath>
#include <vector>

#include "interp/graphics/clippers.h"
#include "interp/graphics/pathWalk.h"

namespace pathWalkTest {
namespace {

// Checks which points the path walker and the two clippers pass to their callbacks. Points travel
// as 32-bit words holding either 16.16 or float values; the second argument of pathWalk selects
// which, so 1 goes with fixedPoint and 0 with floatPoint. Walker tests build a path in an appender
// and mostly walk it into a Collected, whose points and closes are then compared. Clipper tests
// give the callbacks to an init function, then send the corners one by one and finish with a
// close.
class PathWalkTest : public GraphicsTest {
protected:
    void TearDown() override
    {
        pathSegmentsFree(a.store);
        GraphicsTest::TearDown();
    }
    SegmentAppender a{};
};

// Points handed on, as floats from 16.16.
struct Collected {
    std::vector<FloatPoint> points;
    int closes = 0;
    // The callbacks are plain functions, so the collector travels as the untyped last argument and
    // is recovered here.
    static Collected& of(void* c) { return *static_cast<Collected*>(c); }
    static void fixedPoint(std::uint32_t x, std::uint32_t y, void* c)
    {
        FloatPoint p;
        pointFixedToFloat(std::bit_cast<Fixed>(x), std::bit_cast<Fixed>(y), &p);
        of(c).points.push_back(p);
    }
    static void floatPoint(std::uint32_t x, std::uint32_t y, void* c)
    {
        of(c).points.push_back(FloatPoint{std::bit_cast<float>(x), std::bit_cast<float>(y)});
    }
    // Some walks pass this for the end of an open subpath as well, so the count may cover both
    // kinds of ending.
    static void close(void* c) { of(c).closes += 1; }
};

// Evaluates the cubic directly in doubles, as a reference that shares nothing with the flattener.
FloatPoint bezier(const FloatPoint p[4], double t)
{
    double u = 1 - t;
    double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    return FloatPoint{float(b0 * p[0].x + b1 * p[1].x + b2 * p[2].x + b3 * p[3].x),
                      float(b0 * p[0].y + b1 * p[1].y + b2 * p[2].y + b3 * p[3].y)};
}

// Distance from p to the line between a and b, taken as the larger of the x and y differences at
// the nearest point. Limiting t to 0..1 keeps that point between the ends, and a line of no length
// is treated as its start point.
double segmentDistance(FloatPoint p, FloatPoint a, FloatPoint b)
{
    double dx = b.x - a.x, dy = b.y - a.y;
    double len = dx * dx + dy * dy;
    double t = len == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / len;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::fmax(std::fabs(ex), std::fabs(ey));
}

TEST_F(PathWalkTest, AQuarterCircleFlattensWithinAPixelAndEndsExactly)
{
    // Centred in the fixed range and beyond it (a float store).
    for (float cx : {200.0f, 20200.0f}) {
        // A quarter circle of radius 100: control points about 0.552 of the radius along the
        // tangents give the usual close cubic.
        const FloatPoint c[4] = {{cx + 100, 200}, {cx + 100, 255.2f}, {cx + 55.2f, 300}, {cx, 300}};
        SegmentAppender s{};
        pathMoveTo(c[0].x, c[0].y, &s);
        pathCurveTo(c[1].x, c[1].y, c[2].x, c[2].y, c[3].x, c[3].y, &s);
        EXPECT_EQ(s.store->fixed, cx < 16000 ? 1 : 0);
        Collected out;
        float flatness = 1.0f;
        pathWalk(s.store, 0, &flatness, nullptr, Collected::floatPoint, Collected::floatPoint, nullptr,
                 Collected::close, nullptr, &out, nullptr, 0);
        ASSERT_GE(out.points.size(), 3u) << cx;
        // One moveto and at most 32 lines.
        EXPECT_LE(out.points.size(), 33u) << cx;
        // The last line ends exactly at the curve's end.
        EXPECT_EQ(out.points.back().x, c[3].x) << cx;
        EXPECT_EQ(out.points.back().y, c[3].y) << cx;
        // Every point of the curve lies within a pixel of the lines.
        double worst = 0;
        for (int i = 0; i <= 1000; ++i) {
            FloatPoint p = bezier(c, i / 1000.0);
            double best = 1e9;
            // Line k runs from point k - 1 to point k, so the first is k = 1.
            for (std::size_t k = 1; k < out.points.size(); ++k)
                best = std::fmin(best, segmentDistance(p, out.points[k - 1], out.points[k]));
            worst = std::fmax(worst, best);
        }
        EXPECT_LE(worst, 1.0) << cx;
        pathSegmentsFree(s.store);
    }
}

TEST_F(PathWalkTest, AStraightCurveIsOneLine)
{
    for (float x : {10.0f, 30000.0f}) {
        SegmentAppender s{};
        pathMoveTo(x, 0, &s);
        // Both control points lie on the ends, so the curve is the straight diagonal and needs no
        // division.
        pathCurveTo(x, 0, x + 50, 50, x + 50, 50, &s);
        Collected out;
        float flatness = 0.2f;
        pathWalk(s.store, 0, &flatness, nullptr, Collected::floatPoint, Collected::floatPoint, nullptr,
                 Collected::close, nullptr, &out, nullptr, 0);
        ASSERT_EQ(out.points.size(), 2u);
        EXPECT_EQ(out.points[1].x, x + 50);
        pathSegmentsFree(s.store);
    }
}

TEST_F(PathWalkTest, CurvesOutsideTheGuardBoxCostOneLine)
{
    pathMoveTo(5000, 5000, &a);
    pathCurveTo(5000, 6000, 7000, 6000, 7000, 5000, &a);
    Collected out;
    float flatness = 0.2f;
    FloatBox clip{0, 0, 100, 100};
    pathWalk(a.store, 1, &flatness, nullptr, Collected::fixedPoint, Collected::fixedPoint, nullptr, Collected::close,
             nullptr, &out, &clip, 1);
    // Just the start and the end: the curve lies far from the clip box, so its shape does not
    // matter.
    EXPECT_EQ(out.points.size(), 2u);
    // Without the clip box it is flattened finely.
    Collected all;
    pathWalk(a.store, 1, &flatness, nullptr, Collected::fixedPoint, Collected::fixedPoint, nullptr, Collected::close,
             nullptr, &all, nullptr, 0);
    EXPECT_GT(all.points.size(), 20u);
}

TEST_F(PathWalkTest, AGuardBoxFarFromTheCurveIsNoOverflow)
{
    // The guard box reaches -32000 while the curve lies near +15000: their
    // distance does not fit 32 bits of 16.16.
    pathMoveTo(15000, 0, &a);
    pathCurveTo(15050, 300, 15100, 300, 15100, 0, &a);
    Collected out;
    float flatness = 0.5f;
    // From 15000 to -32000 is 47000, while signed 16.16 ends just below 32768; a wrapped
    // difference could misplace the curve against the box.
    FloatBox clip{-31990, 0, 15100, 100};
    pathWalk(a.store, 1, &flatness, nullptr, Collected::fixedPoint, Collected::fixedPoint, nullptr, Collected::close,
             nullptr, &out, &clip, 1);
    // At least three points show that the curve was still flattened and not taken for one outside
    // the box.
    ASSERT_GE(out.points.size(), 3u);
    EXPECT_EQ(out.points.back().x, 15100.0f);
    EXPECT_EQ(out.points.back().y, 0.0f);
}

TEST_F(PathWalkTest, ElevenSegmentsEngageTheGuardClipperTenDoNot)
{
    FloatBox clip{0, 0, 100, 100};
    // With the moveto these make 10 and 11 segments, one on each side of the threshold.
    for (int linetos : {9, 10}) {
        SegmentAppender s{};
        pathMoveTo(50, 50, &s);
        // Ten linetos put nine points at x = 200 to 1000, all right of the clip box; the last
        // lineto then returns inside.
        for (int i = 0; i < linetos - 1; ++i)
            pathLineTo(float(200 + 100 * i), 50, &s);
        pathLineTo(50, 60, &s);
        Collected out;
        pathWalk(s.store, 1, nullptr, nullptr, Collected::fixedPoint, Collected::fixedPoint, nullptr,
                 Collected::close, Collected::close, &out, &clip, 1);
        if (linetos == 9) {
            EXPECT_EQ(out.points.size(), 10u);
        } else {
            // The run beyond the right side shrinks to its first and last points.
            ASSERT_EQ(out.points.size(), 4u);
            EXPECT_EQ(out.points[1].x, 200.0f);
            EXPECT_EQ(out.points[2].x, 1000.0f);
            EXPECT_EQ(out.points[3].x, 50.0f);
        }
        // The subpath is open, and its one close comes from the callback given for open ends.
        EXPECT_EQ(out.closes, 1);
        pathSegmentsFree(s.store);
    }
}

TEST_F(PathWalkTest, OpenSubpathsEndBeforeTheNextMoveto)
{
    pathMoveTo(0, 0, &a);
    pathLineTo(1, 1, &a);
    pathMoveTo(5, 5, &a);
    pathLineTo(6, 6, &a);
    pathClosePath(&a);
    pathMoveTo(9, 9, &a);
    pathLineTo(8, 8, &a);
    // The "e" of an open subpath comes before the next "m"; the closed one gives "h" and no "e".
    EXPECT_EQ(storeText(a.store, true), "m 0 0 l 1 1 e m 5 5 l 6 6 h m 9 9 l 8 8 e");
}

TEST_F(PathWalkTest, FlatteningCopiesAPath)
{
    pathMoveTo(0, 0, &a);
    pathCurveTo(0, 30, 30, 30, 30, 0, &a);
    pathClosePath(&a);
    // The result is a new store that the caller frees; the path in a keeps its curve.
    SegmentStore* flat = pathFlatten(a.store, 0.5f, nullptr, nullptr);
    std::string text = storeText(flat);
    EXPECT_EQ(text.find('c'), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "l 30 0 h");
    EXPECT_EQ(flat->fixed, 1);
    pathSegmentsFree(flat);
}

// ---- The clippers ---------------------------------------------------------------------------

std::uint32_t fx(float v) { return fixedBits(pflttofix(v)); }
// The guard clipper is fed 16.16 words and the polygon clipper float words; the wrong helper would
// pass bits that mean another number.
std::uint32_t fl(float v) { return floatBits(v); }

TEST_F(PathWalkTest, GuardClipperKeepsWhatLiesInsideAndTheEdgesOfRuns)
{
    FloatBox clip{0, 0, 100, 100};
    Collected out;
    // No clipper object is passed around, so the callbacks and the box set here hold for the calls
    // that follow.
    guardClipInit(Collected::fixedPoint, Collected::close, &clip);
    // Wholly left of the guard box: only its first point.
    for (float y : {10.0f, 20.0f, 30.0f, 40.0f})
        guardClipPoint(fx(-50 - y), fx(y), &out);
    guardClipClose(&out);
    ASSERT_EQ(out.points.size(), 1u);
    // The points run from x = -60 to -90, and only the first comes out.
    EXPECT_EQ(out.points[0].x, -60.0f);
    // The guard box edge counts as inside (108 = 100 + 8).
    out = Collected{};
    guardClipInit(Collected::fixedPoint, Collected::close, &clip);
    // The repeated corner at 108 is kept: points inside are neither merged nor dropped.
    for (float x : {50.0f, 108.0f, 108.0f, 50.0f})
        guardClipPoint(fx(x), fx(x == 50 ? 0 : 50), &out);
    guardClipClose(&out);
    EXPECT_EQ(out.points.size(), 4u);
    // A polygon that starts inside and ends beyond a side: the held-back
    // last point goes out at the close.
    out = Collected{};
    // There is no new init here, so the close before it must leave the clipper ready for another
    // polygon. Of 200, 300 and 400 beyond the side, 300 is dropped.
    for (float x : {50.0f, 200.0f, 300.0f, 400.0f})
        guardClipPoint(fx(x), fx(x == 50 ? 50 : -50), &out);
    guardClipClose(&out);
    ASSERT_EQ(out.points.size(), 3u);
    EXPECT_EQ(out.points[2].x, 400.0f);
    EXPECT_EQ(out.closes, 1);
}

TEST_F(PathWalkTest, PolygonClipperCutsToTheLimitSquare)
{
    struct Case {
        std::vector<FloatPoint> in;
        std::vector<FloatPoint> out;
    };
    // Corners are cut at 1000008. In the third row the edge from 2000016 0 to 0 10 meets that
    // limit half way, so the new corner has y near 5.
    const Case cases[] = {
        {{{1000000, 0}, {1000016, 0}, {1000016, 10}, {1000000, 10}},
         {{1000000, 0}, {1000008, 0}, {1000008, 10}, {1000000, 10}}},
        {{{2000000, 0}, {2000010, 0}, {2000010, 10}}, {}},
        {{{0, 0}, {2000016, 0}, {0, 10}}, {{0, 0}, {1000008, 0}, {1000008, 4.99998f}, {0, 10}}},
        {{{-5, -5}, {5, -5}, {5, 5}}, {{-5, -5}, {5, -5}, {5, 5}}},
    };
    for (const Case& c : cases) {
        Collected out;
        polyClipInit(Collected::floatPoint, Collected::close);
        for (FloatPoint p : c.in)
            polyClipPoint(fl(p.x), fl(p.y), &out);
        polyClipClose(&out);
        // The close is passed on even when no point of the polygon is left.
        EXPECT_EQ(out.closes, 1);
        // Stops here on a mismatch, because the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(out.points.size(), c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            // Floats near one million are 0.0625 apart, so at the limit this tolerance asks for
            // the exact x.
            EXPECT_NEAR(out.points[i].x, c.out[i].x, 0.01) << i;
            EXPECT_NEAR(out.points[i].y, c.out[i].y, 0.01) << i;
        }
    }
}

} // namespace
} // namespace pathWalkTest
