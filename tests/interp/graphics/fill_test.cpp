// Filling, clipping and the rectangle operators against a pixel oracle: a
// test device rasterises every region its mark slot gets (through the clip
// region it is given), and each shape is also sampled at every pixel
// centre under the fill rule.  The painted set must hold every pixel whose
// centre is inside and stay within the pixels the outline touches.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graphicsFixture.h"
#include "interp/colour/colour.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/markClip.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/edgeWalker.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/quadFill.h"
#include "interp/graphics/scanFill.h"
#include "pathText.h"
#include "rasterDevice.h"

namespace fillTest {
namespace {

using rasterdevice::H;
using rasterdevice::Raster;
using rasterdevice::rowsOf;
using rasterdevice::W;

Raster*& raster = rasterdevice::current();
constexpr auto testMark = rasterdevice::mark;
DeviceBounds& deviceBox = rasterdevice::deviceBox();

// Polygons in device space (identity matrix) for the oracle.
using Poly = std::vector<std::pair<double, double>>;

int winding(const std::vector<Poly>& polys, double px, double py)
{
    int w = 0;
    for (const Poly& p : polys) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            auto [x0, y0] = p[i];
            auto [x1, y1] = p[(i + 1) % p.size()];
            if ((y0 <= py) != (y1 <= py)) {
                double x = x0 + (py - y0) * (x1 - x0) / (y1 - y0);
                if (x > px)
                    w += y1 > y0 ? 1 : -1;
            }
        }
    }
    return w;
}

// Whether a segment meets the square [x0, x1] x [y0, y1] (Liang-Barsky).
bool segmentMeetsBox(double ax, double ay, double bx, double by, double x0, double y0, double x1, double y1)
{
    double t0 = 0, t1 = 1, dx = bx - ax, dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy}, q[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0)
                return false;
            continue;
        }
        double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    return true;
}

bool edgeTouches(const std::vector<Poly>& polys, int x, int y)
{
    const double e = 1.0 / 64;
    for (const Poly& p : polys)
        for (std::size_t i = 0; i < p.size(); ++i) {
            auto [ax, ay] = p[i];
            auto [bx, by] = p[(i + 1) % p.size()];
            if (segmentMeetsBox(ax, ay, bx, by, x - e, y - e, x + 1 + e, y + 1 + e))
                return true;
        }
    return false;
}

bool inside(const std::vector<Poly>& polys, double x, double y, bool evenOdd)
{
    int w = winding(polys, x, y);
    return evenOdd ? (w & 1) != 0 : w != 0;
}

std::string psOf(const std::vector<Poly>& polys)
{
    std::string s;
    char buf[96];
    for (const Poly& p : polys) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%.6f %.6f %s ", p[i].first, p[i].second, i ? "lineto" : "moveto");
            s += buf;
        }
        s += "closepath ";
    }
    return s;
}

Poly star(double cx, double cy, double r)
{
    Poly p;
    for (int i = 0; i < 5; ++i) {
        double a = M_PI / 2 + i * 4 * M_PI / 5;
        p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return p;
}

class FillTest : public RasterDeviceTest {
protected:
    // Checks the raster against the oracle for the polygons: a pixel whose
    // centre is inside is painted, and a painted pixel is touched by the
    // shape (an edge, or a point of a fine grid over it inside).  Each
    // pixel asks only what its own state needs checking.
    void expectOracle(const std::vector<Poly>& polys, bool evenOdd, const std::string& what)
    {
        int missing = 0, extra = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                bool painted = r.px[std::size_t(y * W + x)] != 0;
                if (!painted) {
                    if (inside(polys, x + 0.5, y + 0.5, evenOdd))
                        missing += 1;
                    continue;
                }
                bool touched = edgeTouches(polys, x, y);
                for (int j = 0; j <= 8 && !touched; ++j)
                    for (int i = 0; i <= 8 && !touched; ++i)
                        touched = inside(polys, x + i / 8.0 * 0.998 + 0.001, y + j / 8.0 * 0.998 + 0.001, evenOdd);
                if (!touched)
                    extra += 1;
            }
        }
        EXPECT_EQ(missing, 0) << what;
        EXPECT_EQ(extra, 0) << what;
    }
};

TEST_F(FillTest, ShapesUnderBothRulesMatchTheOracle)
{
    struct Shape {
        const char* name;
        std::vector<Poly> polys;
    };
    const Shape shapes[] = {
        {"rectangle", {{{10.25, 20.5}, {150.75, 20.5}, {150.75, 90.25}, {10.25, 90.25}}}},
        {"bow tie", {{{20, 20}, {180, 150}, {180, 20}, {20, 150}}}},
        {"upright bow tie", {{{20, 20}, {180, 150}, {20, 150}, {180, 20}}}},
        {"star", {star(100, 100, 90)}},
        {"opposed squares",
         {{{20, 20}, {120, 20}, {120, 120}, {20, 120}}, {{70.5, 70.5}, {70.5, 170.5}, {170.5, 170.5}, {170.5, 70.5}}}},
        {"same-direction squares",
         {{{20, 20}, {120, 20}, {120, 120}, {20, 120}}, {{70.5, 70.5}, {170.5, 70.5}, {170.5, 170.5}, {70.5, 170.5}}}},
        {"thin sliver", {{{5, 5}, {195, 7.3}, {195, 7.6}}}},
        {"tall triangle", {{{100.3, 1}, {199, 199}, {1, 150}}}},
    };
    for (const Shape& s : shapes) {
        for (int eo = 0; eo < 2; ++eo) {
            clear();
            std::string ps = "newpath " + psOf(s.polys) + (eo ? "eofill" : "fill");
            ASSERT_EQ(run(ps.c_str()), ok("")) << s.name;
            expectOracle(s.polys, eo == 1, std::string(s.name) + (eo ? " eofill" : " fill"));
        }
    }
}

TEST_F(FillTest, CurvesAndFarCoordinatesMatchTheOracle)
{
    // A circle through arc (a curve, flattened) against a fine polygon.
    clear();
    ASSERT_EQ(run("newpath 100 100 60 0 360 arc fill"), ok(""));
    int missing = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double d = std::hypot(x + 0.5 - 100, y + 0.5 - 100);
            bool painted = r.px[std::size_t(y * W + x)] != 0;
            if (d < 59.5 && !painted)
                missing += 1;
            if (d > 61.5 && painted)
                missing += 1;
        }
    EXPECT_EQ(missing, 0);

    // Shapes reaching past 16000 and far beyond 1,000,000: what lands on
    // the raster window still matches.
    const std::vector<Poly> far[] = {
        {{{-30000, 10}, {150, 10}, {150, 60}, {-30000, 60}}},
        {{{-2000000, -2000000}, {120, 30}, {30, 2000000}}},
        {{{16500, 5}, {20, 100}, {16500, 180}}},
        {{{-5000000, 50}, {5000000, 50}, {5000000, 90}, {-5000000, 90}}},
    };
    for (const auto& polys : far) {
        for (int eo = 0; eo < 2; ++eo) {
            clear();
            std::string ps = "newpath " + psOf(polys) + (eo ? "eofill" : "fill");
            ASSERT_EQ(run(ps.c_str()), ok(""));
            expectOracle(polys, eo == 1, ps);
        }
    }
    // Wholly beyond the limit: nothing reaches the device.
    clear();
    ASSERT_EQ(run("newpath -3000000 0 moveto -1000001 0 lineto -1000001 100 lineto closepath fill"), ok(""));
    EXPECT_EQ(r.marks, 0);
}

TEST_F(FillTest, ScanScaleFigures)
{
    scanScaleSet(0, 0, 100, 100);
    EXPECT_EQ(scanScale.shift, 14);
    EXPECT_EQ(scanScale.emitShift, 6);
    EXPECT_EQ(scanUnits(std::int64_t(5.5 * 256), scanScale.offsetX24), 253952);
    EXPECT_EQ(scanToFixed(std::int64_t(253952) << 8, scanScale.offsetX16), 360448);
    scanScaleSet(-1000000, -1000000, 1000000, 1000000);
    EXPECT_EQ(scanScale.shift, 0);
    EXPECT_EQ(scanUnits(0, scanScale.offsetX24), 1000010);
    EXPECT_EQ(scanUnits(128, scanScale.offsetX24), 1000011);
    EXPECT_EQ(scanUnits(256, scanScale.offsetX24), 1000011);
}

// Emit procedures that record what they get.
struct Emitted {
    std::int32_t y1, y0, xl1, xr1, xl0, xr0;
};
std::vector<Emitted> emitted;
void record(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0, std::int32_t xr0,
            void*)
{
    emitted.push_back({y1, y0, xl1, xr1, xl0, xr0});
}

void walk(const std::vector<std::vector<std::pair<int, int>>>& sets, int mode, int rule)
{
    emitted.clear();
    edgeWalkerReset();
    for (std::size_t s = 0; s < sets.size(); ++s) {
        edgeWalkerMode(int(s));
        for (auto [x, y] : sets[s])
            edgeAddPoint(x, y);
        edgeClosePolygon();
    }
    edgeWalkerRun(record, mode, rule, nullptr);
}

TEST_F(FillTest, EdgeWalkerTrapezoidCounts)
{
    walk({{{0, 0}, {100, 0}, {100, 50}, {0, 50}}}, 0, 0);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].y0, 0);
    EXPECT_EQ(emitted[0].y1, 50 * 256);
    // Repeating the first point changes nothing.
    walk({{{0, 0}, {100, 0}, {100, 50}, {0, 50}, {0, 0}}}, 0, 0);
    EXPECT_EQ(emitted.size(), 1u);
    for (int rule = 0; rule < 2; ++rule) {
        walk({{{0, 0}, {100, 100}, {0, 100}, {100, 0}}}, 0, rule);
        EXPECT_EQ(emitted.size(), 2u) << "bow tie, rule " << rule;
    }
    // A degenerate polygon has no area.
    walk({{{0, 0}, {50, 50}, {100, 100}}}, 0, 0);
    for (const Emitted& e : emitted)
        EXPECT_TRUE(e.y1 == e.y0 || (e.xl0 == e.xr0 && e.xl1 == e.xr1));
    // Intersection: a square (set 0) and a triangle (set 1): only the part
    // inside both, within the triangle's x range.
    walk({{{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {{40, -50}, {60, -50}, {50, 150}}}, 1, 0);
    ASSERT_FALSE(emitted.empty());
    for (const Emitted& e : emitted) {
        EXPECT_GE(std::min(e.xl0, e.xl1), 40 * 256);
        EXPECT_LE(std::max(e.xr0, e.xr1), 60 * 256);
        EXPECT_GE(e.y0, 0);
        EXPECT_LE(e.y1, 100 * 256);
    }
}

// Polygons of one set, each closed on its own.
using Polygons = std::vector<std::vector<std::pair<int, int>>>;

void walkPolygons(const Polygons& set0, const Polygons& set1, int mode, int rule)
{
    emitted.clear();
    edgeWalkerReset();
    const Polygons* sets[2] = {&set0, &set1};
    for (int s = 0; s < 2; ++s) {
        edgeWalkerMode(s);
        for (const auto& polygon : *sets[s]) {
            for (auto [x, y] : polygon)
                edgeAddPoint(x, y);
            edgeClosePolygon();
        }
    }
    edgeWalkerRun(record, mode, rule, nullptr);
}

// A w x h rectangle at (x, y), drawn one way round or the other.
std::vector<std::pair<int, int>> box(int x, int y, int w, int h, bool reversed = false)
{
    if (reversed)
        return {{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}};
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

// n squares of 3 x 3 (times 16) at the places of a 13 x 11 grid, place i
// at (i mod 13, i mod 11) steps of dx, dy: with steps under 3 the squares
// overlap, and every place holds several, so many edges start on one row.
Polygons gridSquares(int n, int dx, int dy)
{
    Polygons p;
    for (int i = 0; i < n; ++i)
        p.push_back(box((i % 13) * dx * 16, (i % 11) * dy * 16, 48, 48));
    return p;
}

std::uint64_t emittedHash()
{
    std::uint64_t h = 14695981039346656037ull;
    for (const Emitted& e : emitted)
        for (std::int32_t v : {e.y1, e.y0, e.xl1, e.xr1, e.xl0, e.xr0}) {
            h ^= std::uint32_t(v);
            h *= 1099511628211ull;
        }
    return h;
}

// Edges of equal place and slope are ordered by when they were made, also
// when some join the active edges at a row and others were already there:
// which edge bounds a span decides where one trapezoid ends and the next
// begins, so the same path gives the same trapezoids (and the page its same
// bytes) however the edges joining at a row are put in among the others.
TEST(EdgeWalkerOrder, EqualEdgesKeepTheirOrderOfMaking)
{
    struct Case {
        const char* name;
        Polygons set0, set1;
        int mode, rule;
        std::size_t count;
        std::uint64_t hash;
    };
    const std::vector<Case> cases = {
        {"two equal squares, one on the other", {box(0, 0, 64, 64), box(0, 0, 64, 64)}, {}, 0, 0, 1,
         0x11f1b73c9b14313dull},
        {"three equal squares, one drawn the other way round",
         {box(0, 0, 64, 64), box(0, 0, 64, 64, true), box(0, 0, 64, 64)}, {}, 0, 0, 3, 0x3eca21183a632dull},
        {"squares joining on an active square's edges halfway down",
         {box(0, 0, 64, 64), box(0, 32, 32, 32), box(32, 32, 32, 32), box(0, 32, 64, 16, true)}, {}, 0, 0, 5,
         0x5720135591ec2a1dull},
        {"squares from one row on one column, of three heights",
         {box(0, 0, 32, 48), box(0, 0, 32, 16), box(0, 0, 32, 32), box(16, 0, 16, 32)}, {}, 0, 0, 2,
         0x988bedab69843495ull},
        {"a sloped edge from a square's corner", {box(0, 0, 32, 32), {{0, 0}, {32, 0}, {0, 64}}}, {}, 0, 0, 2,
         0x2296a206b63a9495ull},
        {"a square joining where two edges cross",
         {{{0, 0}, {64, 64}, {0, 64}, {64, 0}}, box(16, 32, 32, 16), box(32, 32, 16, 16, true)}, {}, 0, 0, 4,
         0x8540b6ecf1a7e305ull},
        {"the same, even-odd",
         {{{0, 0}, {64, 64}, {0, 64}, {64, 0}}, box(16, 32, 32, 16), box(32, 32, 16, 16, true)}, {}, 0, 1, 5,
         0x4c7d46d985a84a1dull},
        {"overlapping grid squares", gridSquares(600, 2, 2), {}, 0, 0, 15, 0x2dd02dd736d7a7cdull},
        {"overlapping grid squares, even-odd", gridSquares(600, 2, 2), {}, 0, 1, 1689, 0x15b0f316b25c7e7dull},
        {"stacked grid squares", gridSquares(600, 5, 4), {}, 0, 0, 143, 0xf41abbb11f2763cdull},
        {"overlapping grid squares cut by a rectangle", gridSquares(600, 2, 2), {box(40, 24, 300, 200)}, 1, 0, 1,
         0x510aaf2e17c1713dull},
        {"stacked grid squares cut by a rectangle, even-odd", gridSquares(600, 5, 4), {box(40, 24, 900, 600)}, 1,
         1, 484, 0x95f3fafb2fbc3c05ull},
    };
    for (const Case& c : cases) {
        walkPolygons(c.set0, c.set1, c.mode, c.rule);
        EXPECT_EQ(emitted.size(), c.count) << c.name;
        EXPECT_EQ(emittedHash(), c.hash) << c.name << std::hex << " hash 0x" << emittedHash();
    }
    emitted.clear();
}

TEST_F(FillTest, FarTrapezoidsAreSplitAndRebased)
{
    // A 40000 x 10 rectangle: two halves of 20000 pixels, each relative to
    // an origin that is a multiple of 16000.
    struct Seen {
        std::int32_t ox, oy;
        Trapezoid t;
    };
    static std::vector<Seen> seen;
    seen.clear();
    static const TrapezoidSinkProcs procs = {
        nullptr, nullptr, [](TrapezoidSink* s) {
            for (int i = 0; i < s->region.count; ++i)
                seen.push_back({s->region.originX, s->region.originY, regionItems<Trapezoid>(&s->region)[i]});
            s->region.count = 0;
        }};
    PaintSink sink;
    paintSinkInit(&sink, reinterpret_cast<const PaintSinkProcs*>(&procs));
    paintSinkBegin(&sink, 0);
    run("newpath 0 0 moveto 40000 0 lineto 40000 10 lineto 0 10 lineto closepath");
    pathFill(pathStoreOf(&gstate->path), &gstate->flatness, 0, 1, &sink, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.ox % 16000, 0);
        EXPECT_EQ(s.oy % 16000, 0);
        EXPECT_EQ(s.t.right.first - s.t.left.first, 20000);
    }
    EXPECT_EQ(seen[0].ox + seen[0].t.left.first, 0);
    EXPECT_EQ(seen[1].ox + seen[1].t.right.first, 40000);

    // Far trapezoids of a float path come relative to multiples of 16000.
    seen.clear();
    paintSinkBegin(&sink, 0);
    run("newpath 20000 20000 moveto 90000 21000 lineto 50000 70000 lineto closepath");
    pathFill(pathStoreOf(&gstate->path), &gstate->flatness, 0, 1, &sink, nullptr);
    ASSERT_FALSE(seen.empty());
    for (const Seen& s : seen) {
        EXPECT_EQ(s.ox % 16000, 0);
        EXPECT_EQ(s.oy % 16000, 0);
        EXPECT_LT(std::abs(s.t.left.first), 32768);
        EXPECT_GE(s.ox + s.t.left.first, 19999);
        EXPECT_LE(s.ox + s.t.right.first, 90001);
    }
}

TEST_F(FillTest, SinkFlushesOnceAtThe65thTrapezoid)
{
    static int flushes = 0;
    flushes = 0;
    static const TrapezoidSinkProcs procs = {nullptr, nullptr, [](TrapezoidSink* s) {
                                                 flushes += 1;
                                                 s->region.count = 0;
                                             }};
    PaintSink sink;
    paintSinkInit(&sink, reinterpret_cast<const PaintSinkProcs*>(&procs));
    paintSinkBegin(&sink, 0);
    for (int i = 0; i < 64; ++i)
        regionFromRuns((i + 1) << 16, i << 16, 0, 5 << 16, 0, 5 << 16, &sink.core);
    EXPECT_EQ(flushes, 0);
    regionFromRuns(65 << 16, 64 << 16, 0, 5 << 16, 0, 5 << 16, &sink.core);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(sink.core.region.count, 1);
}

TEST_F(FillTest, ClipAndRectangles)
{
    // A fill inside a rectangular clip with a unit to spare gets no clip.
    clear();
    ASSERT_EQ(run("newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath fill"), ok(""));
    EXPECT_EQ(r.marks, 1);
    EXPECT_EQ(r.clippedMarks, 0);
    // A path well inside a rectangular clip becomes the clip.
    clear();
    ASSERT_EQ(run("newpath 20 20 moveto 120 20 lineto 70 120 lineto closepath clip newpath "
                  "0 0 200 200 rectfill"),
              ok(""));
    std::vector<Poly> tri = {{{20, 20}, {120, 20}, {70, 120}}};
    // (rectfill covering the clip paints the clip itself.)
    expectOracle(tri, false, "rectfill through a triangle clip");
    // clip with an empty path: nothing is painted until initclip.
    clear();
    ASSERT_EQ(run("newpath clip 0 0 100 100 rectfill newpath 0 0 moveto 50 0 lineto 0 50 lineto fill"), ok(""));
    EXPECT_EQ(r.marks, 0);
    EXPECT_EQ(pathOf("newpath clip clippath"), "-mark- (m) 0.0 0.0 (h)");
    clear();
    ASSERT_EQ(run("initclip 0 0 10 10 rectfill"), ok(""));
    EXPECT_EQ(r.marks, 1);
    // Intersection of two clips.
    clear();
    ASSERT_EQ(run("initclip newpath 10 10 moveto 150 10 lineto 150 150 lineto 10 150 lineto closepath clip "
                  "newpath 100 100 80 0 360 arc clip newpath 0 0 200 200 rectfill initclip"),
              ok(""));
    int inBoth = 0, wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double cx = x + 0.5, cy = y + 0.5;
            bool in = cx > 10 && cx < 150 && cy > 10 && cy < 150 && std::hypot(cx - 100, cy - 100) < 79;
            bool out = cx < 9 || cx > 151 || cy < 9 || cy > 151 || std::hypot(cx - 100, cy - 100) > 81.5;
            bool p = r.px[std::size_t(y * W + x)] != 0;
            inBoth += in;
            if ((in && !p) || (out && p))
                wrong += 1;
        }
    EXPECT_GT(inBoth, 1000);
    EXPECT_EQ(wrong, 0);
}

TEST_F(FillTest, PathsOfMoreEdgesThanMemoryHoldsFillAndClipWhole)
{
    // 400 circles, each drawn 50 times over: a path of 20,000 subpaths
    // whose flattened edges take more interpreter memory than the test
    // has, converted a band of rows at a time.  Filled, and made the clip
    // of a rectfill over the window, it paints every pixel whose centre is
    // inside a circle and none that no circle reaches (a unit of slack for
    // the flattening), with no row lost or doubled between bands.
    struct Circle {
        double x, y;
    };
    std::vector<Circle> circles;
    std::uint32_t seed = 12345;
    auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % std::uint32_t(range));
    };
    for (int i = 0; i < 400; ++i)
        circles.push_back({15 + next(170) + next(4) / 4.0, 15 + next(170) + next(4) / 4.0});
    const double radius = 4.5;
    std::string centres = "/centres [";
    char buf[64];
    for (const Circle& c : circles) {
        std::snprintf(buf, sizeof buf, "[%.2f %.2f] ", c.x, c.y);
        centres += buf;
    }
    ASSERT_EQ(run((centres + "] def").c_str()), ok(""));
    const std::string path = "newpath 0.05 setflat 50 { centres { aload pop 2 copy exch 4.5 add exch moveto "
                             "4.5 0 360 arc closepath } forall } repeat ";
    auto expectCircles = [&](const std::string& what) {
        int missing = 0, extra = 0, painted = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                bool centre = false, reach = false;
                for (const Circle& c : circles) {
                    const double dx = x + 0.5 - c.x, dy = y + 0.5 - c.y;
                    centre = centre || std::hypot(dx, dy) < radius - 0.05;
                    // The nearest point of the pixel to the centre.
                    const double nx = std::clamp(c.x, double(x), x + 1.0) - c.x;
                    const double ny = std::clamp(c.y, double(y), y + 1.0) - c.y;
                    reach = reach || std::hypot(nx, ny) < radius + 1;
                }
                const bool p = r.px[std::size_t(y * W + x)] != 0;
                painted += p;
                missing += centre && !p;
                extra += p && !reach;
            }
        EXPECT_GT(painted, 5000) << what;
        EXPECT_EQ(missing, 0) << what;
        EXPECT_EQ(extra, 0) << what;
    };
    clear();
    ASSERT_EQ(run((path + "fill").c_str()), ok(""));
    expectCircles("fill");
    const std::vector<std::uint8_t> filled = r.px;
    clear();
    ASSERT_EQ(run(("gsave " + path + "clip newpath 0 0 200 200 rectfill grestore").c_str()), ok(""));
    expectCircles("clip");
    EXPECT_TRUE(r.px == filled) << "the clip paints what the fill paints";
}

TEST_F(FillTest, ClipSequencesMatchTheOracle)
{
    // Each clip of a sequence under its rule, then the whole window filled:
    // every pixel whose centre is inside all the clips is painted, and none
    // that some clip's outline does not reach.
    struct Clip {
        std::vector<Poly> polys;
        bool evenOdd;
    };
    struct Case {
        const char* name;
        std::vector<Clip> clips;
        // The clip path filled instead: the clip's own outline, not the
        // region painting goes through.
        bool clippath = false;
    };
    const Poly square = {{20, 20}, {160, 20}, {160, 160}, {20, 160}};
    // Squares of 10 on a grid of 7 x 5 places 6.5 and 7.5 apart, three to a
    // place, reaching over the square's lower left edges: many equal edges
    // join the active ones on the same rows.
    std::vector<Poly> stacked;
    for (int i = 0; i < 105; ++i) {
        const double x = 8 + (i % 7) * 6.5, y = 12 + (i % 5) * 7.5;
        stacked.push_back({{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}});
    }
    const std::vector<Case> cases = {
        {"star nonzero", {{{star(100, 100, 90)}, false}}},
        {"star even-odd", {{{star(100, 100, 90)}, true}}},
        {"even-odd star then a square", {{{star(100, 100, 90)}, true}, {{square}, false}}},
        {"square then even-odd star", {{{square}, false}, {{star(100, 100, 90)}, true}}},
        {"opposed squares even-odd then a triangle",
         {{{{{20, 20}, {120, 20}, {120, 120}, {20, 120}}, {{70.5, 70.5}, {70.5, 170.5}, {170.5, 170.5}, {170.5, 70.5}}},
           true},
          {{{{0, 0}, {200, 40}, {60, 200}}}, false}}},
        {"a square then stacked overlapping squares over its edges", {{{square}, false}, {stacked, false}}},
        {"the same, its clip path filled", {{{square}, false}, {stacked, false}}, true},
        {"a square then stacked overlapping squares even-odd, its clip path filled",
         {{{square}, false}, {stacked, true}},
         true},
        {"far triangle", {{{{{-30000, 10}, {150, 40}, {-30000, 190}}}, false}}},
        {"far triangle then a bow tie",
         {{{{{-30000, 10}, {150, 40}, {-30000, 190}}}, false}, {{{{20, 20}, {180, 150}, {180, 20}, {20, 150}}}, false}}},
    };
    // With a view clip first (the first clip of the case): painting uses
    // the view clip and the clip together.
    const std::vector<Case> viewCases = {
        {"view star, clip square", {{{star(100, 100, 90)}, true}, {{square}, false}}},
        {"view square, clip star", {{{square}, false}, {{star(100, 100, 90)}, false}}},
        {"view triangle, clip well inside it",
         {{{{{0, 0}, {200, 0}, {100, 200}}}, false}, {{{{90, 20}, {110, 20}, {100, 40}}}, false}}},
        {"view rectangle inside a rectangular clip",
         {{{{{30, 30}, {60, 30}, {60, 90}, {30, 90}}}, false}, {{square}, false}}},
    };
    auto check = [&](const Case& c, bool view) {
        clear();
        std::string ps = "gsave ";
        for (std::size_t i = 0; i < c.clips.size(); ++i) {
            const Clip& k = c.clips[i];
            const char* op = view && i == 0 ? (k.evenOdd ? "eoviewclip " : "viewclip ")
                                            : (k.evenOdd ? "eoclip " : "clip ");
            ps += "newpath " + psOf(k.polys) + op;
        }
        ps += c.clippath ? "clippath initclip fill grestore initviewclip"
                         : "newpath 0 0 200 200 rectfill grestore initviewclip";
        ASSERT_EQ(run(ps.c_str()), ok("")) << c.name;
        int missing = 0, extra = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // A pixel left blank must not have its centre inside every
                // clip; a painted one must be reached by every clip.
                bool painted = r.px[std::size_t(y * W + x)] != 0;
                bool centre = !painted, reach = painted;
                for (const Clip& k : c.clips) {
                    if (!painted) {
                        centre = centre && inside(k.polys, x + 0.5, y + 0.5, k.evenOdd);
                        continue;
                    }
                    bool touched = edgeTouches(k.polys, x, y);
                    for (int j = 0; j <= 4 && !touched; ++j)
                        for (int i = 0; i <= 4 && !touched; ++i)
                            touched = inside(k.polys, x + i / 4.0 * 0.998 + 0.001, y + j / 4.0 * 0.998 + 0.001,
                                             k.evenOdd);
                    reach = reach && touched;
                }
                missing += centre;
                extra += painted && !reach;
            }
        EXPECT_EQ(missing, 0) << c.name;
        EXPECT_EQ(extra, 0) << c.name;
    };
    for (const Case& c : cases)
        check(c, false);
    for (const Case& c : viewCases)
        check(c, true);
}

TEST_F(FillTest, ClipAndViewClipPathsPaintAndClipAgain)
{
    // Paths taken from the clip and the view clip (quadrilaterals, clip
    // intersections) are painted and clipped with like any other.
    struct Case {
        const char* ps;
        int painted;
    };
    const Case cases[] = {
        {"clippath fill", W * H},
        {"clippath eofill", W * H},
        {"10 20 30 40 rectclip clippath fill", 30 * 40},
        {"10 20 30 40 rectclip clippath clip 0 0 200 200 rectfill", 30 * 40},
        {"newpath 10 10 moveto 110 10 lineto 110 60 lineto 10 60 lineto closepath clip "
         "newpath 60 0 moveto 200 0 lineto 200 200 lineto 60 200 lineto closepath clip clippath fill",
         50 * 50},
        {"viewclippath fill", W * H},
        {"0 0 50 50 rectviewclip viewclippath fill initviewclip", 50 * 50},
        {"0 0 50 50 rectviewclip 25 25 100 100 rectclip clippath fill initviewclip", 25 * 25},
        {"0 0 50 50 rectviewclip 100 100 10 10 rectclip 0 0 200 200 rectfill initviewclip", 0},
    };
    for (const Case& c : cases) {
        clear();
        ASSERT_EQ(run((std::string("gsave ") + c.ps + " grestore").c_str()), ok("")) << c.ps;
        int n = 0;
        for (auto p : r.px)
            n += p;
        EXPECT_EQ(n, c.painted) << c.ps;
    }
}

TEST_F(FillTest, ACacheDeviceStateIgnoresTheViewClip)
{
    ASSERT_EQ(run("0 0 10 10 rectviewclip"), ok(""));
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run("newpath 0 0 moveto 5 0 lineto 0 5 lineto closepath viewclip").error, "undefined");
    EXPECT_EQ(run("newpath 0 0 moveto 5 0 lineto 0 5 lineto closepath eoviewclip").error, "undefined");
    EXPECT_EQ(run("viewclippath").error, "undefined");
    clear();
    ASSERT_EQ(run("0 0 50 50 rectfill"), ok(""));
    int n = 0;
    for (auto p : r.px)
        n += p;
    EXPECT_EQ(n, 50 * 50);
    gstate->flags &= ~kGsCacheDevice;
    clear();
    ASSERT_EQ(run("0 0 50 50 rectfill initviewclip"), ok(""));
    n = 0;
    for (auto p : r.px)
        n += p;
    EXPECT_EQ(n, 10 * 10);
}

TEST_F(FillTest, AProtectedClipStaysProtected)
{
    // Whether the new path lies inside the clip (it becomes the clip) or
    // not (the two are intersected).
    const char* paths[] = {
        "newpath 20 20 moveto 120 20 lineto 70 120 lineto closepath clip",
        "newpath -20 20 moveto 120 20 lineto 70 120 lineto closepath clip",
    };
    for (const char* ps : paths) {
        ASSERT_EQ(run("initclip"), ok(""));
        gstate->clip.flags |= kPathProtected;
        ASSERT_EQ(run(ps), ok("")) << ps;
        EXPECT_NE(gstate->clip.flags & kPathProtected, 0) << ps;
        ASSERT_EQ(run("initclip"), ok(""));
        ASSERT_EQ(run(ps), ok("")) << ps;
        EXPECT_EQ(gstate->clip.flags & kPathProtected, 0) << ps;
    }
}

TEST_F(FillTest, RectangleOperators)
{
    auto paint = [&](const char* ps) {
        clear();
        EXPECT_EQ(run(ps), ok("")) << ps;
        return r.px;
    };
    EXPECT_EQ(paint("10 10 -5 -5 rectfill"), paint("5 5 5 5 rectfill"));
    std::vector<Poly> two = {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{20, 20}, {25, 20}, {25, 25}, {20, 25}}};
    paint("[0 0 10 10 20 20 5 5] rectfill");
    expectOracle(two, false, "two rectangles");
    EXPECT_EQ(run("[0 0 10 10 20 20 5] rectfill").error, "typecheck");
    // An encoded number string, representation 32 (16-bit integers).
    paint("<95200004 0000 0000 000a 000a> rectfill");
    expectOracle({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, false, "encoded string");
    // rectclip empties the path and changes the clip serial.
    std::uint32_t before = gstate->clipSerial;
    ASSERT_EQ(run("newpath 0 0 moveto 5 5 10 10 rectclip currentpoint").error, "nocurrentpoint");
    EXPECT_NE(gstate->clipSerial, before);
    clear();
    ASSERT_EQ(run("0 0 200 200 rectfill initclip"), ok(""));
    expectOracle({{{5, 5}, {15, 5}, {15, 15}, {5, 15}}}, false, "rectclip");
}

TEST_F(FillTest, RectangleOperandForms)
{
    // Every form of 0 0 10 10 fills the same square: the four numbers, an
    // array, a packed array and encoded number strings in each number
    // format and byte order; and one reaching past 16000 (the path route).
    const std::vector<Poly> square = {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
    const char* forms[] = {
        "0 0 10 10 rectfill",
        "0.0 0 10 10.0 rectfill",
        "[0 0 10 10] rectfill",
        "{0 0 10 10} cvlit rectfill",
        "<95200004 0000 0000 000a 000a> rectfill",
        "<95000004 00000000 00000000 0000000a 0000000a> rectfill",
        "<95080004 00000000 00000000 00000a00 00000a00> rectfill",
        "<95300004 00000000 00000000 41200000 41200000> rectfill",
        "<95a00400 0000 0000 0a00 0a00> rectfill",
        "<95b00400 00000000 00000000 00002041 00002041> rectfill",
        "10 10 -10 -10 rectfill",
    };
    clear();
    ASSERT_EQ(run(forms[0]), ok(""));
    expectOracle(square, false, forms[0]);
    const std::vector<std::uint8_t> first = r.px;
    for (const char* f : forms) {
        clear();
        ASSERT_EQ(run(f), ok("")) << f;
        EXPECT_TRUE(r.px == first) << f;
    }
    clear();
    ASSERT_EQ(run("-20000 5 20100 50 rectfill"), ok(""));
    expectOracle({{{-20000, 5}, {100, 5}, {100, 55}, {-20000, 55}}}, false, "past 16000");
    // In a list, a rectangle after one that went by the path route (with
    // its far origin) lands where it belongs.
    clear();
    ASSERT_EQ(run("[-20000 5 20100 50 120 120 10 10] rectfill"), ok(""));
    expectOracle({{{-20000, 5}, {100, 5}, {100, 55}, {-20000, 55}}, {{120, 120}, {130, 120}, {130, 130}, {120, 130}}},
                 false, "list past 16000");
    const GraphicsTest::Case errors[] = {
        {"<95200003 0000 0000 000a> rectfill", nullptr, "typecheck"},
        {"0 0 10 (a) rectfill", nullptr, "typecheck"},
        {"[0 0 10 (a)] rectfill", nullptr, "typecheck"},
        {"[0 0 10 10 0 0 10] rectclip", nullptr, "typecheck"},
        // An empty clip takes the operands without looking at them.
        {"newpath clip /a /b /c /d rectfill count", "0", nullptr},
        {"newpath clip 1 [/a] rectfill count", "1 1", nullptr},
    };
    expectCases(errors);
    run("initclip");
}

TEST_F(FillTest, ViewClipFollowsSaveAndTheCacheKeepsTwenty)
{
    auto painted = [&](const char* ps) {
        clear();
        EXPECT_EQ(run(ps), ok("")) << ps;
        int n = 0;
        for (auto p : r.px)
            n += p;
        return n;
    };
    EXPECT_EQ(painted("0 0 10 10 rectviewclip 0 0 200 200 rectfill initviewclip"), 100);
    EXPECT_EQ(painted("save 0 0 10 10 rectviewclip restore 0 0 200 200 rectfill"), W * H);
    EXPECT_EQ(painted("0 0 10 10 rectviewclip save initviewclip restore 0 0 200 200 rectfill initviewclip"), 100);
    // 21 distinct clip and view clip pairs: the cache keeps 20.
    run("0 0 150 150 rectviewclip");
    for (int i = 0; i < 21; ++i) {
        std::string ps = "gsave 0 0 " + std::to_string(20 + i) + " 100 rectclip 0 0 5 5 rectfill";
        run(ps.c_str());
    }
    EXPECT_EQ(clipCacheCount(), kClipCacheSize);
    run("grestoreall initviewclip initclip");
}

TEST_F(FillTest, AFillAfterAnErrorStillWorks)
{
    // The device raises in the middle of a fill; the next fill is whole.
    static int fail = 0;
    procs.mark = [](Device* d, regionRecord* m, regionRecord* c, MarkColour* col) {
        if (fail) {
            fail = 0;
            raiseLimitCheck();
        }
        return testMark(d, m, c, col);
    };
    fail = 1;
    EXPECT_EQ(run("newpath 10 10 moveto 190 30 lineto 100 190 lineto closepath fill").error, "limitcheck");
    clear();
    std::vector<Poly> tri = {{{10, 10}, {190, 30}, {100, 190}}};
    ASSERT_EQ(run(("newpath " + psOf(tri) + "fill").c_str()), ok(""));
    expectOracle(tri, false, "after an error");
}

TEST_F(FillTest, AnErrorInsideEitherConverterLeavesBothEmpty)
{
    // 65 bars: the edge walker's 65th trapezoid flushes in the middle of
    // its sweep, and the run filler's first run table comes before its
    // last rows; the sink raises at either.  A fill after it paints only
    // its own shape.
    std::string bars = "newpath ";
    for (int i = 0; i < 65; ++i)
        bars += "10 " + std::to_string(2 * i) + " moveto 30 " + std::to_string(2 * i) + " lineto 30 " +
                std::to_string(2 * i + 1) + " lineto 10 " + std::to_string(2 * i + 1) + " lineto closepath ";
    ASSERT_EQ(run(bars.c_str()), ok(""));
    const SegmentStore* store = pathStoreOf(&gstate->path);
    ASSERT_EQ(fillPrefersRuns(store, 1), 1);
    static const PaintSinkProcs failing = {
        {nullptr, nullptr, [](TrapezoidSink*) { raiseLimitCheck(); }},
        paintSinkSetBounds,
        paintSinkSetBoundsAndClip,
        nullptr,
        [](PaintSink*, const RunTable*) { raiseLimitCheck(); },
    };
    PaintSink sink;
    paintSinkInit(&sink, &failing);
    const std::vector<Poly> tri = {{{100, 10}, {190, 30}, {150, 190}}};
    for (int noRuns = 0; noRuns < 2; ++noRuns) {
        paintSinkBegin(&sink, 0);
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { pathFill(store, &gstate->flatness, 0, noRuns, &sink, nullptr); }))
            << "noRuns " << noRuns;
        clear();
        ASSERT_EQ(run(("newpath " + psOf(tri) + "fill").c_str()), ok(""));
        expectOracle(tri, false, noRuns ? "after the edge walker failed" : "after the run filler failed");
        // The same through the other converter.
        clear();
        ASSERT_EQ(run(bars.c_str()), ok(""));
        paintSinkBegin(paintSinkCurrent(), 0);
        pathFill(pathStoreOf(&gstate->path), &gstate->flatness, 0, 1 - noRuns, paintSinkCurrent(), nullptr);
        std::vector<Poly> rects;
        for (int i = 0; i < 65; ++i)
            rects.push_back({{10, 2.0 * i}, {30, 2.0 * i}, {30, 2.0 * i + 1}, {10, 2.0 * i + 1}});
        expectOracle(rects, false, noRuns ? "bars after the edge walker failed" : "bars after the run filler failed");
        store = pathStoreOf(&gstate->path);
    }
}

TEST_F(FillTest, CaptureAndFarMasks)
{
    // Under region capture a fill reaches the capture list, not the device.
    clear();
    regionCaptureBegin();
    ASSERT_EQ(run("newpath 10 10 moveto 90 10 lineto 50 80 lineto closepath fill"), ok(""));
    regionRecord* captured = regionCaptureEnd();
    EXPECT_EQ(r.marks, 0);
    ASSERT_NE(captured, nullptr);
    std::vector<std::uint8_t> px(W * H, 0);
    rowsOf(captured, px);
    r.px = px;
    expectOracle({{{10, 10}, {90, 10}, {50, 80}}}, false, "captured");
    regionFreeChain(captured);

    // A glyph mask at (20000, 100): origin (32000, 16000), the item at its
    // position minus the origin.
    deviceBox = DeviceBounds{0, 30000, 0, 200};
    ASSERT_EQ(run("initclip"), ok(""));
    static regionRecord got;
    static MaskItem item;
    procs.mark = [](Device*, regionRecord* m, regionRecord*, MarkColour*) {
        got = *m;
        item = regionItems<MaskItem>(m)[0];
        return 1;
    };
    static const std::uint32_t bits[4] = {~0u, ~0u, ~0u, ~0u};
    MaskBitmap mask{8, 4, bits, 0, 0};
    got = regionRecord{};
    fillMaskThroughClip(&mask, 20000, 100);
    EXPECT_EQ(got.kind, kRegionMasks);
    EXPECT_EQ(got.originX, 32000);
    EXPECT_EQ(got.originY, 16000);
    EXPECT_EQ(item.x, 20000 - 32000);
    EXPECT_EQ(item.y, 100 - 16000);
}

TEST_F(FillTest, MaskListsAndImageItemsAreCutByTheirBoxes)
{
    // Inside the rectangular clip with a unit to spare: no clip region;
    // across its edge: the clip; beyond it: no call.
    static int calls = 0;
    static regionRecord* clipSeen = nullptr;
    static regionRecord got;
    procs.mark = [](Device*, regionRecord* m, regionRecord* c, MarkColour*) {
        calls += 1;
        clipSeen = c;
        got = *m;
        return 1;
    };
    static const std::uint32_t bits[4] = {~0u, ~0u, ~0u, ~0u};
    static const MaskBitmap mask{8, 4, bits, 0, 0};
    struct Case {
        std::int16_t x0, x1, y0, y1;
        std::int32_t ox, oy;
        int calls;
        bool clipped;
    };
    const Case cases[] = {
        {10, 30, 10, 20, 0, 0, 1, false},
        {10, 30, 10, 20, 180, 0, 1, true},
        {10, 30, 10, 20, 300, 0, 0, false},
        {-5, 10, 10, 20, 0, 0, 1, true},
    };
    for (const Case& c : cases) {
        calls = 0;
        clipSeen = nullptr;
        MaskItem items[2] = {{c.x0, c.y0, &mask}, {c.x1 - 8, c.y1 - 4, &mask}};
        fillMaskListThroughClip(items, 2, Box16{c.x0, c.x1, c.y0, c.y1}, c.ox, c.oy);
        EXPECT_EQ(calls, c.calls) << c.x0 << " + " << c.ox;
        if (calls) {
            EXPECT_EQ(clipSeen != nullptr, c.clipped) << c.x0 << " + " << c.ox;
            EXPECT_EQ(got.kind, kRegionMasks);
            EXPECT_EQ(got.count, 2);
            EXPECT_EQ(got.originX, c.ox);
        }
    }
    // An image item goes the same way.
    Trapezoid outline{};
    ImageMarkItem image{};
    image.x0 = 20, image.x1 = 60, image.y0 = 30, image.y1 = 70;
    image.trapCount = 1;
    image.traps = &outline;
    calls = 0;
    fillImageItemThroughClip(&image);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.kind, kRegionImages);
    EXPECT_EQ(clipSeen, nullptr);
    image.x0 = 500, image.x1 = 600;
    calls = 0;
    fillImageItemThroughClip(&image);
    EXPECT_EQ(calls, 0);
}

// ---- The quadrilateral filler ------------------------------------------------------------

struct Piece {
    std::int32_t y1, y0, xl1, xr1, xl0, xr0;
};
std::vector<Piece> pieces;
void recordPiece(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                 std::int32_t xr0, void*)
{
    pieces.push_back({y1, y0, xl1, xr1, xl0, xr0});
}

constexpr std::int32_t fx(double v) { return std::int32_t(v * 65536.0); }

TEST(QuadFiller, PiecesOfConvexQuadrilaterals)
{
    struct Case {
        const char* name;
        double c[8];
        std::size_t pieces;
    };
    const Case cases[] = {
        {"square", {0, 0, 10, 0, 10, 10, 0, 10}, 1},
        {"within one row", {1.25, 5.125, 7.5, 5.25, 7.875, 5.75, 1.0, 5.5}, 1},
        // Top corner and the next one in row 0, the top corner's column
        // inside the cut below it: the top triangle is left out.
        {"thin top skipped", {6.5, 0.1, 9.5, 0.6, 4.0, 3.0, 0.5, 0.9}, 2},
        // With the top corner in the cut's last column the top is kept, and
        // then the thin middle piece in the same row is left to the bottom
        // piece, which starts in that row too.
        {"thin top kept, middle skipped", {9.2, 0.1, 9.5, 0.6, 4.0, 3.0, 0.5, 0.9}, 2},
        {"diamond", {5, 0, 10, 5, 5, 10, 0, 5}, 2},
        {"parallelogram, vertical sides", {0, 0, 0, 10, 5, 15, 5, 5}, 3},
    };
    for (const Case& c : cases) {
        pieces.clear();
        quadTrapezoids(fx(c.c[0]), fx(c.c[1]), fx(c.c[2]), fx(c.c[3]), fx(c.c[4]), fx(c.c[5]), fx(c.c[6]),
                       fx(c.c[7]), recordPiece, nullptr);
        EXPECT_EQ(pieces.size(), c.pieces) << c.name;
        double ymin = std::min({c.c[1], c.c[3], c.c[5], c.c[7]}), ymax = std::max({c.c[1], c.c[3], c.c[5], c.c[7]});
        double xmin = std::min({c.c[0], c.c[2], c.c[4], c.c[6]}), xmax = std::max({c.c[0], c.c[2], c.c[4], c.c[6]});
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Piece& p = pieces[i];
            EXPECT_LE(p.y0, p.y1) << c.name;
            EXPECT_LE(p.xl0, p.xr0) << c.name;
            EXPECT_LE(p.xl1, p.xr1) << c.name;
            EXPECT_GE(p.y0, fx(ymin)) << c.name;
            EXPECT_LE(p.y1, fx(ymax)) << c.name;
            EXPECT_GE(std::min(p.xl0, p.xl1), fx(xmin) - 1) << c.name;
            EXPECT_LE(std::max(p.xr0, p.xr1), fx(xmax) + 1) << c.name;
            // Pieces follow each other down the figure.
            if (i > 0) {
                EXPECT_GE(p.y0, pieces[i - 1].y1) << c.name;
                EXPECT_EQ(p.y0 >> 16, pieces[i - 1].y1 >> 16) << c.name;
            }
        }
    }
    // The square's one trapezoid, the row's one rectangle over the whole x
    // extent.
    pieces.clear();
    quadTrapezoids(0, 0, fx(10), 0, fx(10), fx(10), 0, fx(10), recordPiece, nullptr);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ((pieces[0].y0 | pieces[0].xl0 | pieces[0].xl1), 0);
    EXPECT_EQ(pieces[0].y1, fx(10));
    EXPECT_EQ(pieces[0].xr0, fx(10));
    EXPECT_EQ(pieces[0].xr1, fx(10));
    pieces.clear();
    quadTrapezoids(fx(1.25), fx(5.125), fx(7.5), fx(5.25), fx(7.875), fx(5.75), fx(1.0), fx(5.5), recordPiece,
                   nullptr);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].y0, fx(5.125));
    EXPECT_EQ(pieces[0].y1, fx(5.75));
    EXPECT_EQ(pieces[0].xl0, fx(1.0));
    EXPECT_EQ(pieces[0].xr1, fx(7.875));
    // The skipped thin top: the first piece starts at the second corner.
    pieces.clear();
    quadTrapezoids(fx(6.5), fx(0.1), fx(9.5), fx(0.6), fx(4.0), fx(3.0), fx(0.5), fx(0.9), recordPiece, nullptr);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].y0, fx(0.6));
    EXPECT_EQ(pieces[1].y1, fx(3.0));
    // The parallelogram's cuts are translations of each other.
    pieces.clear();
    quadTrapezoids(0, 0, 0, fx(10), fx(5), fx(15), fx(5), fx(5), recordPiece, nullptr);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].xr1 - pieces[0].xl1, pieces[1].xr1 - pieces[1].xl1);
    EXPECT_EQ(pieces[1].xl1 - pieces[1].xl0, pieces[1].xr1 - pieces[1].xr0);
    EXPECT_EQ(pieces[1].y0, fx(5));
    EXPECT_EQ(pieces[1].y1, fx(10));
}

TEST_F(FillTest, RotatedAndShearedRectanglesMatchTheOracle)
{
    // Rectangles through a general matrix go to the device as
    // quadrilaterals: rectfill, a rectangle list and rectclip.
    struct Case {
        const char* matrix;
        double m[6];
    };
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    const Case cases[] = {
        {"rotated", {c30, s30, -s30, c30, 60, 10}},
        {"sheared", {1, 0, 0.7, 1, 20, 15}},
        {"steep", {0.2, 1.3, -1.1, 0.15, 150, 5}},
    };
    auto device = [](const double* m, double x, double y) {
        return std::pair<double, double>{m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
    };
    for (const Case& c : cases) {
        char setm[160];
        std::snprintf(setm, sizeof setm, "[%.9f %.9f %.9f %.9f %.9f %.9f] setmatrix ", c.m[0], c.m[1], c.m[2],
                      c.m[3], c.m[4], c.m[5]);
        Poly one = {device(c.m, 10, 10), device(c.m, 110, 10), device(c.m, 110, 70), device(c.m, 10, 70)};
        Poly small = {device(c.m, 0, 80), device(c.m, 7.3, 80), device(c.m, 7.3, 90.5), device(c.m, 0, 90.5)};
        clear();
        ASSERT_EQ(run((std::string(setm) + "10 10 100 60 rectfill").c_str()), ok("")) << c.matrix;
        expectOracle({one}, false, std::string(c.matrix) + " rectfill");
        clear();
        ASSERT_EQ(run((std::string(setm) + "[10 10 100 60 0 80 7.3 10.5] rectfill").c_str()), ok("")) << c.matrix;
        expectOracle({one, small}, false, std::string(c.matrix) + " rectangle list");
        clear();
        ASSERT_EQ(run((std::string(setm) + "gsave 10 10 100 60 rectclip [1 0 0 1 0 0] setmatrix "
                                           "0 0 200 200 rectfill grestore")
                          .c_str()),
                  ok(""))
            << c.matrix;
        expectOracle({one}, false, std::string(c.matrix) + " rectclip");
    }
}

// ---- Whole paths to the device -----------------------------------------------------------

TEST_F(FillTest, ADeviceThatTakesPathsGetsTheFillWhole)
{
    static int taken = 0;
    static PathFillItem got;
    static regionRecord* gotClip = nullptr;
    static int answer = 1;
    taken = 0;
    procs.pathHook = [](Device*) { return 1; };
    procs.mark = [](Device* d, regionRecord* m, regionRecord* c, MarkColour* col) {
        if (m->kind == kRegionFillPath) {
            taken += 1;
            got = regionItems<PathFillItem>(m)[0];
            gotClip = c;
            return answer;
        }
        return testMark(d, m, c, col);
    };
    // Inside the rectangular clip: no clip passed, the rule with the path.
    answer = 1;
    ASSERT_EQ(run("newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath eofill"), ok(""));
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(got.rule, 1);
    EXPECT_EQ(gotClip, nullptr);
    EXPECT_EQ(r.marks, 0);
    // Through a clip that is not a rectangle the clip goes with it.
    ASSERT_EQ(run("gsave newpath 20 20 moveto 120 20 lineto 70 120 lineto closepath clip "
                  "newpath 0 0 moveto 100 0 lineto 50 90 lineto closepath fill grestore"),
              ok(""));
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(got.rule, 0);
    EXPECT_NE(gotClip, nullptr);
    // A device that declines the path gets trapezoids after all.
    answer = 0;
    clear();
    std::vector<Poly> tri = {{{10, 10}, {190, 30}, {100, 190}}};
    ASSERT_EQ(run(("newpath " + psOf(tri) + "fill").c_str()), ok(""));
    EXPECT_EQ(taken, 3);
    expectOracle(tri, false, "declined path");
    answer = 1;
}

// ---- Pattern colours -----------------------------------------------------------------------

struct PatternLog {
    int begins = 0, ends = 0, prepares = 0, direct = 0;
    int directRule = -1;
    int acceptFrom = 0;   // cellPaintBegin accepts from this call on (0: never)
    bool haveDevice = true;
    std::string pathAtDirect;
};
PatternLog plog;
Device cellDevice;
DeviceProcs cellProcs;

class PatternFillTest : public FillTest {
protected:
    ArenaOffset oldSpace = 0;
    PatternPaintHooks hooks{};

    void SetUp() override
    {
        FillTest::SetUp();
        plog = PatternLog{};
        cellProcs = DeviceProcs{};
        cellProcs.cellPaintBegin = [](Device*) {
            plog.begins += 1;
            return plog.acceptFrom != 0 && plog.begins >= plog.acceptFrom ? 1 : 0;
        };
        cellProcs.cellPaintEnd = [](Device*) { plog.ends += 1; };
        std::memset(&cellDevice, 0, sizeof cellDevice);
        cellDevice.procs = &cellProcs;
        hooks.gstateDevice = []() { return plog.haveDevice ? &cellDevice : nullptr; };
        hooks.cellPrepare = [](const PSObject&) { plog.prepares += 1; };
        hooks.paint = [](regionRecord*, int rule, int stroke) {
            EXPECT_EQ(stroke, 0);
            plog.direct += 1;
            plog.directRule = rule;
            plog.pathAtDirect = storeText(pathStoreOf(&gstate->path));
        };
        patternPaintHooksSet(&hooks);
        // The current colour becomes a pattern colour.
        ColourRecord* c = colourRecordWritable();
        oldSpace = c->space;
        auto* space = static_cast<ColourSpaceRecord*>(memAlloc(sizeof(ColourSpaceRecord)));
        std::memset(space, 0, sizeof *space);
        space->refCount = 1000;
        space->pattern = 1;
        c->space = arenaOff(space);
        c->pattern = makeInteger(1);
    }

    void TearDown() override
    {
        ColourRecord* c = colourRecordWritable();
        c->space = oldSpace;
        c->pattern = PSObject{};
        patternPaintHooksSet(nullptr);
        FillTest::TearDown();
    }
};

TEST_F(PatternFillTest, PaintersFollowTheCellDeviceProtocol)
{
    const char* tri = "newpath 10 10 moveto 90 10 lineto 50 80 lineto closepath ";
    // A cell device that accepts at once: the paint is bracketed.
    plog.acceptFrom = 1;
    ASSERT_EQ(run((std::string(tri) + "fill").c_str()), ok(""));
    EXPECT_EQ(plog.begins, 1);
    EXPECT_EQ(plog.ends, 1);
    EXPECT_EQ(plog.prepares, 0);
    EXPECT_EQ(plog.direct, 0);
    EXPECT_GE(r.marks, 1);
    EXPECT_EQ(run("currentpoint").error, "nocurrentpoint");

    // Declines until the cell is prepared.
    plog = PatternLog{};
    plog.acceptFrom = 2;
    clear();
    ASSERT_EQ(run((std::string(tri) + "eofill").c_str()), ok(""));
    EXPECT_EQ(plog.prepares, 1);
    EXPECT_EQ(plog.begins, 2);
    EXPECT_EQ(plog.ends, 1);
    EXPECT_GE(r.marks, 1);

    // No cell device: the pattern tiles the current path directly, with the
    // fill's rule; nothing reaches the device from here.
    plog = PatternLog{};
    plog.haveDevice = false;
    clear();
    ASSERT_EQ(run((std::string(tri) + "eofill").c_str()), ok(""));
    EXPECT_EQ(plog.prepares, 1);
    EXPECT_EQ(plog.direct, 1);
    EXPECT_EQ(plog.directRule, 1);
    EXPECT_EQ(plog.pathAtDirect, "m 10 10 l 90 10 l 50 80 h");
    EXPECT_EQ(r.marks, 0);
    EXPECT_EQ(run("currentpoint").error, "nocurrentpoint");

    // rectfill goes by a path of its own and leaves the current path.
    plog = PatternLog{};
    plog.haveDevice = false;
    ASSERT_EQ(run("newpath 3 4 moveto 5 6 7 8 rectfill currentpoint"), ok("3.0 4.0"));
    EXPECT_EQ(plog.direct, 1);
    EXPECT_EQ(plog.directRule, 0);
    EXPECT_EQ(plog.pathAtDirect, "m 5 6 l 12 6 l 12 14 l 5 14 h");

    // A pattern colour without a pattern paints nothing and asks nothing.
    plog = PatternLog{};
    plog.acceptFrom = 1;
    colourRecordWritable()->pattern = PSObject{};
    clear();
    ASSERT_EQ(run((std::string(tri) + "fill 0 0 50 50 rectfill").c_str()), ok(""));
    EXPECT_EQ(plog.begins + plog.prepares + plog.direct, 0);
    EXPECT_EQ(r.marks, 0);
}

TEST_F(PatternFillTest, SampledImagesKeepTheirColoursAndImageMasksTileTheirCell)
{
    static void* tiled = nullptr;
    hooks.paint = [](regionRecord* region, int, int) { tiled = region->items; };
    // A sampled image brings its own colours: with a pattern colour and no
    // cell device it is marked as it is, the pattern neither prepared nor
    // tiled (tiling handed the image record on as a clip, which no clip
    // can be).
    static void* marked = nullptr;
    procs.mark = [](Device*, regionRecord* m, regionRecord*, MarkColour*) {
        EXPECT_EQ(m->kind, kRegionImages);
        marked = m->items;
        return 1;
    };
    ImageMarkItem image{};
    image.x0 = 20, image.x1 = 60, image.y0 = 30, image.y1 = 70;
    plog.haveDevice = false;
    fillImageItemThroughClip(&image);
    EXPECT_EQ(tiled, nullptr);
    EXPECT_EQ(plog.prepares + plog.direct + plog.begins, 0);
    EXPECT_EQ(marked, &image);
    // An image mask with a cell device that takes it: marking repeats the
    // cell, the item reaches the device and the device's use is ended.
    image.maskFlag = 1;
    plog.haveDevice = true;
    plog.acceptFrom = 1;
    procs.mark = [](Device*, regionRecord* m, regionRecord*, MarkColour*) {
        EXPECT_EQ(m->kind, kRegionImages);
        // The cell is in use while the item is painted from it.
        EXPECT_EQ(plog.begins, plog.ends + 1);
        plog.direct += 100;
        return 1;
    };
    fillImageItemThroughClip(&image);
    EXPECT_EQ(tiled, nullptr);
    EXPECT_EQ(plog.direct, 100);
    EXPECT_EQ(plog.begins, 1);
    EXPECT_EQ(plog.ends, 1);
    // A paint that fails still ends the use.
    procs.mark = [](Device*, regionRecord*, regionRecord*, MarkColour*) -> int { raiseLimitCheck(); };
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { fillImageItemThroughClip(&image); }));
    EXPECT_EQ(plog.begins, 2);
    EXPECT_EQ(plog.ends, 2);
}

TEST_F(PatternFillTest, TheCellDeviceUseEndsWhenThePaintFails)
{
    procs.mark = [](Device*, regionRecord*, regionRecord*, MarkColour*) -> int { raiseLimitCheck(); };
    plog.acceptFrom = 1;
    EXPECT_EQ(run("newpath 10 10 moveto 90 10 lineto 50 80 lineto closepath fill").error, "limitcheck");
    EXPECT_EQ(plog.begins, 1);
    EXPECT_EQ(plog.ends, 1);
}

// ---- Regions and intersections -------------------------------------------------------------

TEST_F(FillTest, PathsAsRegionsAndIntersections)
{
    auto store = [&](const char* ps) {
        EXPECT_EQ(run((std::string("newpath ") + ps).c_str()), ok("")) << ps;
        return pathStoreOf(&gstate->path);
    };
    // 65 rectangles, one trapezoid each: two regions in making order.
    std::string bars;
    for (int i = 0; i < 65; ++i)
        bars += "10 " + std::to_string(2 * i) + " moveto 30 " + std::to_string(2 * i) + " lineto 30 " +
                std::to_string(2 * i + 1) + " lineto 10 " + std::to_string(2 * i + 1) + " lineto closepath ";
    regionRecord* chain = pathToRegion(store(bars.c_str()), &gstate->flatness, 0, 1);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->next, nullptr);
    EXPECT_EQ(chain->count, 64);
    EXPECT_EQ(chain->next->count, 1);
    EXPECT_EQ(chain->next->next, nullptr);
    EXPECT_EQ(regionItems<Trapezoid>(chain)[0].y0, 0);
    EXPECT_EQ(regionItems<Trapezoid>(chain->next)[0].y0, 128);
    regionFreeChain(chain);

    // A nested use takes the second region sink and leaves the first alone.
    PaintSink* outer = regionSinkAcquire();
    regionSinkInit(outer);
    regionFromRuns(5 << 16, 0, 0, 5 << 16, 0, 5 << 16, &outer->core);
    chain = pathToRegion(store("0 0 moveto 10 0 lineto 10 10 lineto closepath"), &gstate->flatness, 0, 0);
    EXPECT_GT(chain->count, 0);
    EXPECT_EQ(outer->core.region.count, 1);
    EXPECT_EQ(outer->chain, nullptr);
    regionFreeChain(chain);
    regionSinkRelease(outer);

    // Wholly beyond the limit box: an empty region, and no intersection.
    chain = pathToRegion(store("-3000000 0 moveto -2000000 0 lineto -2000000 10 lineto closepath"),
                         &gstate->flatness, 0, 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->count, 0);
    EXPECT_EQ(chain->next, nullptr);
    regionFreeChain(chain);

    auto copy = [&](const char* ps) {
        PathRecord p;
        pathRecordInit(&p);
        run((std::string("newpath ") + ps).c_str());
        pathCopy(&p, &gstate->path);
        return p;
    };
    PathRecord a = copy("0 0 moveto 10 0 lineto 10 10 lineto 0 10 lineto closepath");
    PathRecord b = copy("5 5 moveto 15 5 lineto 15 15 lineto 5 15 lineto closepath");
    PathRecord far = copy("-3000000 0 moveto -2000000 0 lineto -2000000 10 lineto closepath");
    PathRecord apart = copy("50 50 moveto 60 50 lineto 60 60 lineto closepath");
    SegmentStore* both = pathIntersect(pathStoreOf(&a), pathStoreOf(&b), &gstate->flatness, 0, nullptr);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(storeText(both), "m 5 5 l 10 5 l 10 10 l 5 10 h");
    pathSegmentsFree(both);
    EXPECT_EQ(pathIntersect(pathStoreOf(&a), pathStoreOf(&apart), &gstate->flatness, 0, nullptr), nullptr);
    EXPECT_EQ(pathIntersect(pathStoreOf(&a), pathStoreOf(&far), &gstate->flatness, 0, nullptr), nullptr);
    for (PathRecord* p : {&a, &b, &far, &apart})
        pathRelease(p);
}

// An outline generator over polygons in device space.
struct Outline {
    std::vector<Poly> polys;
    int runs = 1, fixed = 0;
    int generated = 0, generatedFixed = 0;
};

void generateOutline(Outline* o, WalkPointProc point, WalkCloseProc close, int wantFixed)
{
    for (const Poly& p : o->polys) {
        for (auto [x, y] : p) {
            if (wantFixed)
                point(std::uint32_t(std::int32_t(x * 65536)), std::uint32_t(std::int32_t(y * 65536)), nullptr);
            else
                point(std::bit_cast<std::uint32_t>(float(x)), std::bit_cast<std::uint32_t>(float(y)), nullptr);
        }
        close(nullptr);
    }
}

FloatBox outlineBox(const std::vector<Poly>& polys)
{
    FloatBox b{1e30f, 1e30f, -1e30f, -1e30f};
    for (const Poly& p : polys)
        for (auto [x, y] : p) {
            b.xmin = std::min(b.xmin, float(x));
            b.ymin = std::min(b.ymin, float(y));
            b.xmax = std::max(b.xmax, float(x));
            b.ymax = std::max(b.ymax, float(y));
        }
    return b;
}

TEST_F(FillTest, GeneratedOutlinesBecomeRegionsMatchingTheOracle)
{
    const OutlineGenerateProc generate = [](void* d, WalkPointProc p, WalkCloseProc c, int f) {
        auto* o = static_cast<Outline*>(d);
        o->generated += 1;
        generateOutline(o, p, c, f);
    };
    const OutlineGenerateProc generateFixed = [](void* d, WalkPointProc p, WalkCloseProc c, int f) {
        auto* o = static_cast<Outline*>(d);
        EXPECT_EQ(f, 0);
        o->generatedFixed += 1;
        generateOutline(o, p, c, 1);
    };
    const OutlineRunsTestProc runsTest = [](void* d, int) { return static_cast<Outline*>(d)->runs; };
    const OutlineFixedTestProc fixedTest = [](void* d) { return static_cast<Outline*>(d)->fixed; };
    struct Case {
        const char* name;
        std::vector<Poly> polys;
        int runs, fixed;
        bool evenOdd;
        int generated, generatedFixed;
    };
    const Case cases[] = {
        {"star, run filler", {star(100, 100, 90)}, 1, 0, false, 1, 0},
        {"star, run filler, even-odd", {star(100, 100, 90)}, 1, 0, true, 1, 0},
        {"star, fixed generator", {star(100, 100, 90)}, 1, 1, true, 0, 1},
        {"star, edge walker", {star(100, 100, 90)}, 0, 0, true, 1, 0},
        {"past 16000, edge walker", {{{-30000, 10}, {150, 40}, {-30000, 190}}}, 1, 0, false, 1, 0},
        {"past the limit, clipped", {{{-2000000, -2000000}, {120, 30}, {30, 2000000}}}, 1, 0, false, 1, 0},
    };
    for (const Case& c : cases) {
        Outline o;
        o.polys = c.polys;
        o.runs = c.runs;
        o.fixed = c.fixed;
        regionRecord* chain = outlineToRegion(&o, c.evenOdd ? 1 : 0, outlineBox(c.polys), runsTest, generate,
                                              fixedTest, generateFixed);
        ASSERT_NE(chain, nullptr) << c.name;
        EXPECT_EQ(o.generated, c.generated) << c.name;
        EXPECT_EQ(o.generatedFixed, c.generatedFixed) << c.name;
        clear();
        rowsOf(chain, r.px);
        regionFreeChain(chain);
        expectOracle(c.polys, c.evenOdd, c.name);
    }
    // Wholly beyond the limit: nothing generated, an empty region.
    Outline o;
    o.polys = {{{-3000000, 0}, {-2000000, 0}, {-2000000, 10}}};
    regionRecord* chain =
        outlineToRegion(&o, 0, outlineBox(o.polys), runsTest, generate, fixedTest, generateFixed);
    EXPECT_EQ(o.generated, 0);
    EXPECT_TRUE(regionChainEmpty(chain));
    regionFreeChain(chain);
}

// pathFillVia's callbacks: count, then forward to what the filler set.
WalkPointProc viaPoint = nullptr;
WalkCloseProc viaClose = nullptr;
int viaPoints = 0;

TEST_F(FillTest, AFixedPathFillsThroughTheCallersCallbacks)
{
    const WalkPointProc forward = [](std::uint32_t x, std::uint32_t y, void* client) {
        EXPECT_EQ(client, &viaPoints);
        viaPoints += 1;
        viaPoint(x, y, client);
    };
    const WalkCloseProc close = [](void* client) { viaClose(client); };
    // A short triangle goes to the run filler, a tall one to the edge walker
    // (not so tall that the trapezoids' 16.16 steps drift by 1/64 pixel).
    const std::vector<Poly> shapes[] = {
        {{{10, 10}, {190, 30}, {100, 190}}},
        {{{10, -500}, {190, 30}, {100, 190}}},
    };
    for (const auto& polys : shapes) {
        ASSERT_EQ(run(("newpath " + psOf(polys)).c_str()), ok(""));
        const SegmentStore* store = pathStoreOf(&gstate->path);
        clear();
        viaPoints = 0;
        PaintSink* sink = paintSinkCurrent();
        paintSinkBegin(sink, 0);
        pathFillVia(store, &gstate->flatness, forward, forward, close, &viaPoint, &viaClose, &viaPoints, sink);
        if (!fillPrefersRuns(store, 0)) {
            EXPECT_EQ(viaPoint, scanPointFixed);
        }
        EXPECT_EQ(viaPoints, 3);
        expectOracle(polys, false, psOf(polys));
    }
    run("newpath");
}

TEST_F(FillTest, TheRunFillerTakesPathsWithManyPointsForTheirHeight)
{
    auto points = [](int n, double h, double x0) {
        std::string s = "newpath ";
        for (int i = 0; i < n; ++i) {
            double x = x0 + (i % 2) * 10, y = h * i / (n - 1);
            s += std::to_string(x) + " " + std::to_string(y) + (i ? " lineto " : " moveto ");
        }
        return s + "closepath";
    };
    struct Case {
        std::string ps;
        int strict, runs;
    };
    const Case cases[] = {
        {points(4, 1000, 0), 1, 0},
        {points(20, 1000, 0), 1, 1},
        {points(4, 50, 0), 0, 1},
        {points(4, 50, 0), 1, 0},
        {points(9, 50, 0), 1, 1},
        {"newpath 0 0 moveto 10 0 lineto 10 10 5 20 0 10 curveto closepath", 1, 1},
        {points(30, 50, 32760), 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(c.ps.c_str()), ok(""));
        EXPECT_EQ(fillPrefersRuns(pathStoreOf(&gstate->path), c.strict), c.runs) << c.ps << " strict " << c.strict;
    }
}

TEST_F(FillTest, RelativeSegmentsAfterClippathStartAtItsCurrentPoint)
{
    EXPECT_EQ(pathOf("newpath 20 20 moveto 120 20 lineto 70 120 lineto closepath clip clippath 5 7 rlineto"),
              "-mark- (m) 20.0 20.0 (l) 120.0 20.0 (l) 70.0 120.0 (h) (m) 20.0 20.0 (l) 25.0 27.0");
    EXPECT_EQ(run("initclip clippath currentpoint"), ok("0.0 0.0"));
}

} // namespace
} // namespace fillTest
