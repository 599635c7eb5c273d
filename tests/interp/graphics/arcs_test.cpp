// Arcs: the pieces arc and arcn make, full circles and their centring,
// arcto's corners, and the refusal of arcs with too many pieces.
#include "graphicsFixture.h"

#include <vector>

#include "interp/graphics/arcs.h"
#include "interp/graphics/pathOps.h"

namespace arcsTest {
namespace {

class ArcsTest : public GraphicsTest {};

// What a builder delivered.
struct Recorded {
    std::vector<std::string> kinds;
    std::vector<FloatPoint> ends;
    std::vector<FloatPoint> controls;
    bool empty = true;
    static Recorded& of(void* d) { return *static_cast<Recorded*>(d); }
    static int start(void* d) { return of(d).empty ? 1 : 0; }
    static void move(float x, float y, void* d)
    {
        of(d).kinds.push_back("m");
        of(d).ends.push_back({x, y});
        of(d).empty = false;
    }
    static void line(float x, float y, void* d)
    {
        of(d).kinds.push_back("l");
        of(d).ends.push_back({x, y});
    }
    static void curve(float x1, float y1, float x2, float y2, float x3, float y3, void* d)
    {
        of(d).kinds.push_back("c");
        of(d).controls.push_back({x1, y1});
        of(d).controls.push_back({x2, y2});
        of(d).ends.push_back({x3, y3});
    }
    std::string shape() const
    {
        std::string s;
        for (const std::string& k : kinds)
            s += k;
        return s;
    }
};

const ArcPathProcs kRecord = {Recorded::start, Recorded::move, Recorded::line, Recorded::curve};

Recorded build(double a1, double a2, int ccw, float x = 0, float y = 0, double r = 10)
{
    Recorded out;
    Matrix identity;
    matrixIdentity(&identity);
    arcBuild(x, y, r, a1, a2, ccw, kRecord, identity, &out);
    return out;
}

TEST_F(ArcsTest, PiecesOfArcAndArcn)
{
    struct Case {
        double a1, a2;
        int ccw;
        std::string shape;
    };
    const Case cases[] = {
        {30, 30, 1, "m"},          {0, 360, 1, "mcccc"},  {0, 720, 1, "mcccccccc"}, {0, 720, 0, "m"},
        {45, 135, 1, "mcc"},       {10, 20, 1, "mc"},     {90, 0, 0, "mc"},         {90, 0, 1, "mccc"},
        {-90, 90, 1, "mcc"},       {350, 10, 1, "mcc"},   {10, 350, 0, "mcc"},      {0, 3600, 1, "m" + std::string(40, 'c')},
    };
    for (const Case& c : cases) {
        Recorded r = build(c.a1, c.a2, c.ccw);
        EXPECT_EQ(r.shape(), c.shape) << c.a1 << " " << c.a2 << " " << c.ccw;
    }
}

TEST_F(ArcsTest, AFullCircleEndsExactlyWhereItStarts)
{
    gstate->flags &= ~kGsCircleAdjust;
    for (double start : {0.0, 33.0, 90.0}) {
        Recorded r = build(start, start + 360, 1, 3.25f, -7.5f, 10);
        ASSERT_EQ(r.ends.size(), start == 33.0 ? 6u : 5u) << start;
        EXPECT_EQ(r.ends.back().x, r.ends.front().x) << start;
        EXPECT_EQ(r.ends.back().y, r.ends.front().y) << start;
    }
    // Two turns are no full circle.
    Recorded two = build(0, 720, 1);
    EXPECT_EQ(two.ends.back().x, 10.0f);
}

TEST_F(ArcsTest, QuadrantsUseTheFixedControlValue)
{
    Recorded r = build(90, 0, 0);
    ASSERT_EQ(r.controls.size(), 2u);
    EXPECT_NEAR(r.ends[0].x, 0.0f, 1e-5);
    EXPECT_EQ(r.ends[0].y, 10.0f);
    EXPECT_NEAR(r.controls[0].x, 5.52f, 1e-4);
    EXPECT_NEAR(r.controls[0].y, 10.0f, 1e-4);
    EXPECT_NEAR(r.controls[1].x, 10.0f, 1e-4);
    EXPECT_NEAR(r.controls[1].y, 5.52f, 1e-4);
    EXPECT_NEAR(r.ends[1].x, 10.0f, 1e-4);
    EXPECT_NEAR(r.ends[1].y, 0.0f, 1e-4);
}

TEST_F(ArcsTest, CircleAdjustCentresAFullCircleOnThePixelGrid)
{
    EXPECT_NEAR(arcCentringOffset(0.3f, 10.0f), 0.2f, 1e-5);
    EXPECT_NEAR(arcCentringOffset(0.7f, 10.0f), -0.2f, 1e-5);
    EXPECT_FLOAT_EQ(arcCentringOffset(0.0f, 10.0f), 0.0f);
    gstate->flags |= kGsCircleAdjust;
    Recorded adjusted = build(0, 360, 1, 0.3f, 0.7f, 10);
    EXPECT_NEAR(adjusted.ends.front().x, 10.5f, 1e-5);
    EXPECT_NEAR(adjusted.ends.front().y, 0.5f, 1e-5);
    // Not for a part of a circle, nor with the flag clear.
    Recorded part = build(0, 180, 1, 0.3f, 0.7f, 10);
    EXPECT_FLOAT_EQ(part.ends.front().x, 10.3f);
    gstate->flags &= ~kGsCircleAdjust;
    Recorded plain = build(0, 360, 1, 0.3f, 0.7f, 10);
    EXPECT_FLOAT_EQ(plain.ends.front().x, 10.3f);
}

TEST_F(ArcsTest, ArcOperatorsAppendToTheCurrentPath)
{
    std::string circle = pathOf("newpath 0 0 10 0 360 arc");
    EXPECT_EQ(circle.substr(0, 19), "-mark- (m) 10.0 0.0");
    EXPECT_EQ(circle.substr(circle.size() - 8), "10.0 0.0");
    // A path with a current point gets a lineto to the arc's start.
    EXPECT_EQ(pathOf("newpath 0 0 moveto 0 0 10 0 0 arc"), "-mark- (m) 0.0 0.0 (l) 10.0 0.0");
    EXPECT_EQ(run("newpath 0 0 10 0 90 arcn currentpoint"), ok("0.0 10.0"));
    EXPECT_EQ(run("newpath 0 0 (r) 0 90 arc").error, "typecheck");
    EXPECT_EQ(run("newpath 0 0 10 0 arc").error, "stackunderflow");
}

TEST_F(ArcsTest, HugeAnglesEndAndTooManyTurnsAreRefused)
{
    // This once added 360 until the end angle passed 1e30: it never ended.
    GraphicsRun r = run("newpath 0 0 10 1e30 0 arc");
    EXPECT_TRUE(r.error == "" || r.error == "limitcheck") << r.error;
    EXPECT_EQ(run("newpath 0 0 10 0 1e30 arcn").error, r.error);
    // 1024 turns fit, 1025 do not; a refused arc appends nothing.
    EXPECT_EQ(run("newpath 0 0 10 0 368640 arc"), ok(""));
    EXPECT_EQ(run("newpath 1 1 moveto 0 0 10 0 369000 arc").error, "limitcheck");
    EXPECT_EQ(pathOf("newpath 1 1 moveto { 0 0 10 0 369000 arc } stopped clear"), "-mark- (m) 1.0 1.0");
}

TEST_F(ArcsTest, Arcto)
{
    // Collinear points: a line to the corner, both tangent points there.
    EXPECT_EQ(run("newpath 0 0 moveto 10 0 20 0 5 arcto"), ok("10.0 0.0 10.0 0.0"));
    EXPECT_EQ(pathOf("newpath 0 0 moveto 10 0 20 0 5 arct"), "-mark- (m) 0.0 0.0 (l) 10.0 0.0");
    // A right-angled corner: tangent points at the radius from the corner.
    EXPECT_EQ(run("newpath 0 0 moveto 10 0 10 10 5 arcto"), ok("5.0 0.0 10.0 5.0"));
    std::string corner = pathOf("newpath 0 0 moveto 10 0 10 10 5 arct");
    EXPECT_EQ(corner.substr(0, 35), "-mark- (m) 0.0 0.0 (l) 5.0 0.0 (c) ");
    // A current point within half a unit of the first tangent point: no line.
    std::string near = pathOf("newpath 5.3 0 moveto 10 0 10 10 5 arct");
    EXPECT_EQ(near.substr(0, 26), "-mark- (m) 5.3 0.0 (c) 7.7");
    EXPECT_EQ(run("newpath 10 0 10 10 5 arcto").error, "nocurrentpoint");
    EXPECT_EQ(run("newpath 0 0 moveto 0 0 10 10 5 arcto").error, "undefinedresult");
    EXPECT_EQ(pathOf("newpath 0 0 moveto { 10 0 10 0 5 arct } stopped clear"), "-mark- (m) 0.0 0.0");
}

} // namespace
} // namespace arcsTest
