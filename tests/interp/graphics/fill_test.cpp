// Filling, clipping and the rectangle operators against a pixel oracle: a
// test device rasterises every region its mark slot gets (through the clip
// region it is given), and each shape is also sampled at every pixel
// centre under the fill rule.  The painted set must hold every pixel whose
// centre is inside and stay within the pixels the outline touches.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graphicsFixture.h"
#include "interp/core/heap.h"
#include "interp/device/device.h"
#include "interp/device/markClip.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/edgeWalker.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/scanFill.h"

namespace {

constexpr int W = 200, H = 200;

struct Raster {
    std::vector<std::uint8_t> px = std::vector<std::uint8_t>(W * H, 0);
    int marks = 0;
    int clippedMarks = 0;
    std::vector<regionRecord*> seen;
};

Raster* raster = nullptr;

void rowsOf(const regionRecord* chain, std::vector<std::uint8_t>& out)
{
    for (const regionRecord* r = chain; r; r = r->next) {
        if (r->kind == kRegionTraps) {
            for (int i = 0; i < r->count; ++i) {
                const Trapezoid& t = regionItems<Trapezoid>(r)[i];
                int n = t.y1 - t.y0;
                for (int k = 0; k < n; ++k) {
                    int y = t.y0 + k + r->originY;
                    int xl = trapEdgeXAt(t.left, k, n) + r->originX, xr = trapEdgeXAt(t.right, k, n) + r->originX;
                    for (int x = std::max(xl, 0); x < std::min(xr, W); ++x)
                        if (y >= 0 && y < H)
                            out[std::size_t(y * W + x)] = 1;
                }
            }
        } else if (r->kind == kRegionRuns) {
            for (int i = 0; i < r->count; ++i) {
                const RunTable& t = regionItems<RunTable>(r)[i];
                for (int y = t.box.y0; y < t.box.y1; ++y) {
                    const std::int16_t* row = runRowAt(&t, y);
                    int yy = y + r->originY;
                    for (int j = 0; j < row[0]; ++j)
                        for (int x = row[1 + 2 * j] + r->originX; x < row[2 + 2 * j] + r->originX; ++x)
                            if (x >= 0 && x < W && yy >= 0 && yy < H)
                                out[std::size_t(yy * W + x)] = 1;
                }
            }
        } else {
            ADD_FAILURE() << "region kind " << r->kind;
        }
    }
}

int testMark(Device*, regionRecord* mark, regionRecord* clip, MarkColour*)
{
    raster->marks += 1;
    std::vector<std::uint8_t> m(W * H, 0), c(W * H, 1);
    rowsOf(mark, m);
    if (clip) {
        raster->clippedMarks += 1;
        std::fill(c.begin(), c.end(), 0);
        rowsOf(clip, c);
    }
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i] && c[i])
            raster->px[i] = 1;
    return 1;
}

DeviceBounds deviceBox{0, W, 0, H};

void testBounds(Device*, DeviceBounds* out) { *out = deviceBox; }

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

class FillTest : public GraphicsTest {
protected:
    DeviceProcs procs{};
    Raster r;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The region pools and the polygon converter belong to the
        // previous test's interpreter memory.
        regionModuleReset();
        polyModuleReset();
        markingModuleInit();
        procs.mark = testMark;
        procs.getBounds = testBounds;
        procs.getPageBounds = testBounds;
        auto* d = static_cast<Device*>(memAlloc(sizeof(Device)));
        std::memset(d, 0, sizeof *d);
        d->procs = &procs;
        d->useCount = 1000;
        gstate->device = arenaOff(d);
        raster = &r;
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath"), ok(""));
    }

    void TearDown() override
    {
        raster = nullptr;
        deviceBox = DeviceBounds{0, W, 0, H};
        GraphicsTest::TearDown();
    }

    void clear()
    {
        r = Raster{};
    }

    // Checks the raster against the oracle for the polygons.
    void expectOracle(const std::vector<Poly>& polys, bool evenOdd, const std::string& what)
    {
        int missing = 0, extra = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                bool centre = inside(polys, x + 0.5, y + 0.5, evenOdd);
                bool touched = edgeTouches(polys, x, y);
                for (int j = 0; j <= 8 && !touched; ++j)
                    for (int i = 0; i <= 8 && !touched; ++i)
                        touched = inside(polys, x + i / 8.0 * 0.998 + 0.001, y + j / 8.0 * 0.998 + 0.001, evenOdd);
                bool painted = r.px[std::size_t(y * W + x)] != 0;
                if (centre && !painted)
                    missing += 1;
                if (painted && !touched)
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

} // namespace
