// Stroking against geometric oracles: every stroke is painted on a raster
// test device and each pixel is checked against the distance of its centre
// from the path (round joins and caps make the stroke the set of points
// within half the line width of the path), or against the polygon a stroke
// piece must be.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graphicsFixture.h"
#include "interp/device/markClip.h"
#include "interp/graphics/stroke.h"
#include "rasterDevice.h"

namespace strokeTest {
namespace {

using rasterdevice::H;
using rasterdevice::Raster;
using rasterdevice::W;

struct Pt {
    double x, y;
};

double segmentDistance(Pt p, Pt a, Pt b)
{
    double dx = b.x - a.x, dy = b.y - a.y;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

double polylineDistance(Pt p, const std::vector<Pt>& line, bool closed)
{
    double d = 1e30;
    if (line.size() == 1)
        return std::hypot(p.x - line[0].x, p.y - line[0].y);
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        d = std::min(d, segmentDistance(p, line[i], line[i + 1]));
    if (closed)
        d = std::min(d, segmentDistance(p, line.back(), line.front()));
    return d;
}

std::string psPath(const std::vector<Pt>& line, bool closed)
{
    std::string s = "newpath ";
    char buf[96];
    for (std::size_t i = 0; i < line.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%.4f %.4f %s ", line[i].x, line[i].y, i ? "lineto" : "moveto");
        s += buf;
    }
    if (closed)
        s += "closepath ";
    return s;
}

class StrokeTest : public RasterDeviceTest {
protected:
    void SetUp() override
    {
        RasterDeviceTest::SetUp();
        strokerReset();
        ASSERT_EQ(run("false setstrokeadjust"), ok(""));
    }

    void TearDown() override
    {
        strokeDotCacheProviderSet(nullptr);
        RasterDeviceTest::TearDown();
    }

    // Pixels whose centres lie well inside the distance must be painted,
    // those well outside must not.  Round dots sit on the nearest of four
    // sub-pixel positions, so the outer margin allows for that.
    void expectWithin(const std::function<double(Pt)>& distance, double h, const std::string& what)
    {
        int missing = 0, extra = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double d = distance(Pt{x + 0.5, y + 0.5});
                bool painted = r.at(x, y);
                if (d < h - 0.75 && !painted)
                    missing += 1;
                if (d > h + 1.5 && painted)
                    extra += 1;
            }
        EXPECT_EQ(missing, 0) << what;
        EXPECT_EQ(extra, 0) << what;
    }

    int paintedIn(int x0, int y0, int x1, int y1) const
    {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += r.at(x, y) ? 1 : 0;
        return n;
    }

    std::string rowText(int y, int x0, int x1) const
    {
        std::string s;
        for (int x = x0; x < x1; ++x)
            s += r.at(x, y) ? '#' : '.';
        return s;
    }
};

TEST_F(StrokeTest, RoundJoinedStrokesAreThePointsWithinHalfTheWidth)
{
    struct Case {
        const char* name;
        std::vector<Pt> line;
        bool closed;
        double width;
    };
    const Case cases[] = {
        {"zigzag", {{20, 30}, {60, 170}, {100, 40}, {140, 160}, {180, 25}}, false, 12},
        {"sharp turn back", {{30, 100}, {170, 110}, {40, 120}}, false, 9},
        {"closed triangle", {{30, 30}, {170, 60}, {80, 170}}, true, 17},
        {"one segment", {{25.3, 40.7}, {170.2, 150.9}}, false, 21},
        {"thin diagonal", {{10, 10}, {190, 185}}, false, 2.5},
        {"one point", {{100.25, 90.75}}, false, 30},
    };
    const char* ctms[] = {"", "100 100 translate 30 rotate -100 -100 translate",
                          "100 100 translate 1.5 1.5 scale -100 -100 translate"};
    const double scales[] = {1.0, 1.0, 1.5};
    for (int m = 0; m < 3; ++m) {
        for (const Case& c : cases) {
            clear();
            std::string ps = std::string("initmatrix ") + ctms[m] + " 1 setlinecap 1 setlinejoin " +
                             std::to_string(c.width) + " setlinewidth " + psPath(c.line, c.closed);
            if (c.line.size() == 1)
                ps += "closepath ";
            ps += "stroke";
            ASSERT_EQ(run(ps.c_str()), ok("")) << c.name;
            // The oracle works in device space: map the path as the CTM does.
            std::vector<Pt> dev;
            double a = m == 1 ? 30 * M_PI / 180 : 0;
            for (Pt p : c.line) {
                double x = (p.x - 100) * scales[m], y = (p.y - 100) * scales[m];
                dev.push_back({100 + x * std::cos(a) - y * std::sin(a), 100 + x * std::sin(a) + y * std::cos(a)});
            }
            expectWithin([&](Pt p) { return polylineDistance(p, dev, c.closed); }, c.width * scales[m] / 2,
                         std::string(c.name) + " under " + (m ? ctms[m] : "identity"));
        }
    }
    // A flattened curve.
    clear();
    ASSERT_EQ(run("initmatrix 1 setlinejoin 1 setlinecap 10 setlinewidth newpath 100 100 60 0 360 arc closepath "
                  "stroke"),
              ok(""));
    expectWithin([](Pt p) { return std::fabs(std::hypot(p.x - 100, p.y - 100) - 60); }, 5, "circle");
}

TEST_F(StrokeTest, ButtCappedSegmentsAndTheRectilinearShortCut)
{
    // Rows and columns painted by one butt-capped segment of width 2 or 4.
    struct Case {
        const char* path;
        int x0, y0, x1, y1; // the painted box, exclusive ends
    };
    const Case cases[] = {
        // 0.01 pixel of slope is within the short cut: one rectangle.
        {"2 setlinewidth 20 50 moveto 120 50.01 lineto", 20, 49, 120, 51},
        {"2 setlinewidth 120 50 moveto 20 50 lineto", 20, 49, 120, 51},
        {"4 setlinewidth 60.5 20 moveto 60.5 180 lineto", 58, 20, 63, 180},
        {"4 setlinewidth 60 20 moveto 60 180 lineto", 58, 20, 62, 180},
    };
    for (const Case& c : cases) {
        clear();
        std::string ps = std::string("0 setlinecap newpath ") + c.path + " stroke";
        ASSERT_EQ(run(ps.c_str()), ok("")) << c.path;
        int inside = (c.x1 - c.x0) * (c.y1 - c.y0);
        EXPECT_EQ(paintedIn(c.x0, c.y0, c.x1, c.y1), inside) << c.path;
        EXPECT_EQ(paintedIn(0, 0, W, H), inside) << c.path;
    }
    // 0.02 pixel of slope takes the general walk, and still paints the
    // band it covers.
    clear();
    ASSERT_EQ(run("2 setlinewidth 0 setlinecap newpath 20 50 moveto 120 50.02 lineto stroke"), ok(""));
    EXPECT_EQ(paintedIn(20, 49, 120, 51), 200);
    EXPECT_EQ(paintedIn(0, 0, W, 48), 0);
    EXPECT_EQ(paintedIn(0, 52, W, H), 0);
}

TEST_F(StrokeTest, MiterLimitDecidesBetweenMiterAndBevel)
{
    // A right angle with half width 10: the miter tip (160, 40) is painted
    // only when the limit allows the miter (1 / limit at most 0.7).
    struct Case {
        const char* setup;
        bool tip;
    };
    const Case cases[] = {
        {"0 setlinejoin 1.42 setmiterlimit", false},
        {"0 setlinejoin 1.43 setmiterlimit", true},
        {"2 setlinejoin 10 setmiterlimit", false},
        {"1 setlinejoin", false},
    };
    for (const Case& c : cases) {
        clear();
        std::string ps = std::string(c.setup) +
                         " 20 setlinewidth 0 setlinecap newpath 50 50 moveto 150 50 lineto 150 150 lineto stroke";
        ASSERT_EQ(run(ps.c_str()), ok("")) << c.setup;
        EXPECT_EQ(r.at(158, 41), c.tip) << c.setup;
        EXPECT_TRUE(r.at(152, 48)) << c.setup; // inside the bevel triangle
    }
    // A turn of 179 degrees at limit 10 is bevelled: no spike runs past the
    // turning point.
    clear();
    ASSERT_EQ(run("0 setlinejoin 10 setmiterlimit 10 setlinewidth newpath 20 100 moveto 150 100 lineto "
                  "20 102.27 lineto stroke"),
              ok(""));
    EXPECT_EQ(paintedIn(158, 0, W, H), 0);
    EXPECT_GT(paintedIn(140, 95, 150, 107), 0);
}

TEST_F(StrokeTest, DashPatternsStartWhereTheOffsetSays)
{
    // [3 5] 6: the pattern starts in the gap with 2 left; on the walk of a
    // single segment (the short cut) and of a polyline (the float walk).
    const char* on = "..###.....###.....##";
    for (const char* path : {"20 50.5 moveto 40 50.5 lineto", "20 50.5 moveto 40 50.5 lineto 40 90 lineto"}) {
        clear();
        std::string ps = std::string("0 setlinecap 1 setlinewidth [3 5] 6 setdash newpath ") + path + " stroke";
        ASSERT_EQ(run(ps.c_str()), ok("")) << path;
        EXPECT_EQ(rowText(50, 20, 40), on) << path;
    }
    // A negative offset walks backward: [3 5] -2 starts in the gap with 2 left too.
    clear();
    ASSERT_EQ(run("0 setlinecap 1 setlinewidth [3 5] -2 setdash newpath 20 50.5 moveto 40 50.5 lineto stroke"),
              ok(""));
    EXPECT_EQ(rowText(50, 20, 40), on);
    // Right to left: the pattern starts at the right end (on 40..36).
    clear();
    ASSERT_EQ(run("0 setlinecap 1 setlinewidth [4 2] 0 setdash newpath 40 50.5 moveto 20 50.5 lineto stroke"),
              ok(""));
    EXPECT_EQ(rowText(50, 20, 40), "##..####..####..####");
    // Under a CTM scaling x by 2 the dash is measured in user units.
    clear();
    ASSERT_EQ(run("[2 0 0 1 0 0] setmatrix 0 setlinecap 1 setlinewidth [3 3] 0 setdash newpath "
                  "10 50.5 moveto 20 50.5 lineto 20 90 lineto stroke"),
              ok(""));
    EXPECT_EQ(rowText(50, 20, 40).substr(0, 12), "######......");
}

TEST_F(StrokeTest, DashPatternsThatCannotAdvanceEndWithAnError)
{
    const struct {
        const char* program;
        const char* error;
    } cases[] = {
        {"[0.0000001 0.0000001] 0 setdash newpath 10 10 moveto 1010 10 lineto 1010 1010 lineto stroke",
         "undefinedresult"},
        {"[0.000001] 0 setdash newpath 10 10 moveto 100 10 lineto stroke", "undefinedresult"},
        // The job's array changed after setdash is checked again.
        {"/d [2 3] def d 0 setdash d 0 0 put d 1 0 put newpath 10 10 moveto 100 10 lineto stroke", "rangecheck"},
        {"/d [2 3] def d 0 setdash d 0 -1 put newpath 10 10 moveto 100 10 lineto stroke", "rangecheck"},
        {"/d [2 3] def d 0 setdash d 0 /x put newpath 10 10 moveto 100 10 lineto stroke", "typecheck"},
    };
    for (const auto& c : cases) {
        clear();
        GraphicsRun got = run(c.program);
        EXPECT_EQ(got.error, c.error) << c.program;
    }
    // A huge offset is reduced by whole periods and ends.
    clear();
    ASSERT_EQ(run("[4 2] 1e30 setdash 2 setlinewidth newpath 10 10 moveto 100 10 lineto 100 100 lineto stroke "
                  "[] 0 setdash"),
              ok(""));
    EXPECT_GT(paintedIn(0, 0, W, H), 0);
    // After an error the stroker still works.
    clear();
    ASSERT_EQ(run("[] 0 setdash 4 setlinewidth newpath 20 20 moveto 120 20 lineto stroke"), ok(""));
    EXPECT_EQ(paintedIn(20, 18, 120, 22), 400);
}

TEST_F(StrokeTest, StrokeAdjustmentGivesWholePixelWidthsAnywhere)
{
    // A vertical line of width w covers round(w) columns wherever it lies.
    for (double w : {2.6, 3.4, 5.6, 8.0}) {
        for (double x : {60.0, 60.25, 60.5, 60.75, 61.0 / 1024 + 60}) {
            clear();
            char ps[160];
            std::snprintf(ps, sizeof ps, "true setstrokeadjust %g setlinewidth newpath %g 20 moveto %g 150 lineto stroke",
                          w, x, x);
            ASSERT_EQ(run(ps), ok(""));
            int columns = 0;
            for (int c = 0; c < W; ++c)
                columns += r.at(c, 100) ? 1 : 0;
            EXPECT_EQ(columns, int(std::floor(w + 0.5))) << ps;
        }
    }
    // Width 1 with stroke adjustment: one-pixel thin lines.
    clear();
    ASSERT_EQ(run("true setstrokeadjust 1 setlinewidth newpath 20 50.5 moveto 180 50.5 lineto 180 120.5 lineto "
                  "stroke"),
              ok(""));
    EXPECT_EQ(paintedIn(30, 0, 170, H), 140);
}

TEST_F(StrokeTest, ZeroWidthStrokesAreThinLines)
{
    clear();
    ASSERT_EQ(run("0 setlinewidth newpath 20.5 50.5 moveto 180.5 50.5 lineto stroke"), ok(""));
    EXPECT_EQ(paintedIn(21, 50, 180, 51), 159);
    EXPECT_EQ(paintedIn(0, 0, W, 50) + paintedIn(0, 51, W, H), 0);
    // A closed triangle: three thin lines, each pixel near an edge.
    clear();
    ASSERT_EQ(run("0 setlinewidth newpath 30 30 moveto 170 60 lineto 80 170 lineto closepath stroke"), ok(""));
    std::vector<Pt> tri{{30, 30}, {170, 60}, {80, 170}};
    int far = 0, covered = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (r.at(x, y)) {
                covered += 1;
                if (polylineDistance(Pt{x + 0.5, y + 0.5}, tri, true) > 1.5)
                    far += 1;
            }
    EXPECT_EQ(far, 0);
    EXPECT_GT(covered, 140 + 110 + 140);
}

TEST_F(StrokeTest, ANonUniformMatrixWidensLinesAlongItsLongerAxis)
{
    clear();
    ASSERT_EQ(run("[2 0 0 1 0 0] setmatrix 4 setlinewidth 0 setlinecap newpath 30.25 20 moveto 30.25 180 lineto "
                  "stroke"),
              ok(""));
    int columns = 0;
    for (int c = 0; c < W; ++c)
        columns += r.at(c, 100) ? 1 : 0;
    EXPECT_GE(columns, 8);
    EXPECT_LE(columns, 9);
    clear();
    ASSERT_EQ(run("[2 0 0 1 0 0] setmatrix 4 setlinewidth 0 setlinecap newpath 10 100.25 moveto 90 100.25 lineto "
                  "stroke"),
              ok(""));
    int rows = 0;
    for (int y = 0; y < H; ++y)
        rows += r.at(100, y) ? 1 : 0;
    EXPECT_GE(rows, 4);
    EXPECT_LE(rows, 5);
}

TEST_F(StrokeTest, StrokepathThenFillPaintsWhatStrokePaints)
{
    const char* paths[] = {
        "1 setlinejoin 1 setlinecap 9 setlinewidth newpath 20 30 moveto 60 170 lineto 100 40 lineto 140 160 lineto",
        "0 setlinejoin 2 setlinecap 7 setlinewidth newpath 30 30 moveto 170 60 lineto 80 170 lineto closepath",
        "[6 4] 0 setdash 1 setlinecap 5 setlinewidth newpath 100 100 50 0 300 arc",
    };
    for (const char* p : paths) {
        clear();
        std::string ps = std::string("gsave ") + p + " stroke grestore";
        ASSERT_EQ(run(ps.c_str()), ok("")) << p;
        Raster stroked = r;
        clear();
        ps = std::string("gsave ") + p + " strokepath fill grestore";
        ASSERT_EQ(run(ps.c_str()), ok("")) << p;
        EXPECT_EQ(r.px, stroked.px) << p;
        // The outline itself, filled by its segments, covers the same
        // pixels but for a pixel here and there along its edges.
        clear();
        ps = std::string("gsave ") + p + " strokepath 1 0 0 1 0 0 6 array astore pop eofill grestore";
        ASSERT_EQ(run(ps.c_str()), ok("")) << p;
    }
    // A single butt-capped segment's outline is one closed quadrilateral.
    ASSERT_EQ(run("0 setlinecap 2 setlinewidth newpath 20 50 moveto 120 50 lineto strokepath "
                  "0 { pop pop 1 add } { pop pop 1 add } { 6 { pop } repeat 1 add } { 1 add } pathforall"),
              ok("5"));
}

TEST_F(StrokeTest, RectstrokeTransformsOnlyTheWidthAndDashByItsMatrix)
{
    // The sides stay where the CTM puts them; the matrix doubles the width
    // of the vertical sides only: 8 pixels across x = 40.5 and 140.5 (36.5
    // to 44.5, nine pixels touched), 4 across y = 40.5 and 140.5 (five).
    ASSERT_EQ(run("newpath 5 5 moveto 0 setlinejoin 4 setlinewidth 40.5 40.5 100 100 [2 0 0 1 0 0] rectstroke "
                  "currentpoint pop pop"),
              ok("")) << "the current path is untouched";
    EXPECT_EQ(rowText(90, 30, 50), "......#########.....");
    EXPECT_EQ(rowText(90, 130, 150), "......#########.....");
    int rows = 0;
    for (int y = 0; y < H; ++y)
        rows += r.at(90, y) ? 1 : 0;
    EXPECT_EQ(rows, 10); // top and bottom sides
    // Several rectangles from one array, and the number forms' errors.
    clear();
    ASSERT_EQ(run("1 setlinewidth [20.5 20.5 10 10 60.5 60.5 10 10] rectstroke"), ok(""));
    EXPECT_TRUE(r.at(20, 25) && r.at(60, 65));
    EXPECT_EQ(run("[1 2 3] rectstroke").error, "typecheck");
    EXPECT_EQ(run("1 2 3 /x rectstroke").error, "typecheck");
}

// A device that takes whole paths: strokes of seven segments or more (or
// with curves) reach it whole with their stroke parameters, shorter ones
// as trapezoids.
int pathsTaken = 0;
float takenWidth = 0;
int takeWholePaths(Device*) { return 1; }
int markOrTakePath(Device* d, regionRecord* region, regionRecord* clip, MarkColour* colour)
{
    if (region->kind == kRegionStrokePath) {
        pathsTaken += 1;
        takenWidth = regionItems<PathStrokeItem>(region)[0].params->lineWidth;
        return 1;
    }
    return rasterdevice::mark(d, region, clip, colour);
}

TEST_F(StrokeTest, ADeviceThatTakesPathsGetsLongStrokesWhole)
{
    procs.pathHook = takeWholePaths;
    procs.mark = markOrTakePath;
    pathsTaken = 0;
    std::string six = "3 setlinewidth newpath 20 20 moveto", seven;
    for (int i = 1; i <= 5; ++i)
        six += " " + std::to_string(20 + 25 * i) + (i % 2 ? " 60" : " 20") + " lineto";
    seven = six + " 170 60 lineto";
    ASSERT_EQ(run((six + " stroke").c_str()), ok(""));
    EXPECT_EQ(pathsTaken, 0);
    EXPECT_GT(paintedIn(0, 0, W, H), 0);
    clear();
    ASSERT_EQ(run((seven + " stroke").c_str()), ok(""));
    EXPECT_EQ(pathsTaken, 1);
    EXPECT_EQ(takenWidth, 3.0f);
    EXPECT_EQ(paintedIn(0, 0, W, H), 0);
    // A curve makes fewer segments than points: whole too.
    ASSERT_EQ(run("newpath 100 100 40 0 90 arc stroke"), ok(""));
    EXPECT_EQ(pathsTaken, 2);
}

// A device's dot-cache record that counts what the stroker does with it.
struct CountingDots {
    DotCacheRecord record;
    int creates = 0;
    int paints = 0;
    int stamped = 0;
    std::vector<std::vector<std::uint32_t>> bitmaps;
};
CountingDots* dots = nullptr;

std::int32_t dotSize(std::int32_t w, std::int32_t h, DotCacheRecord*) { return 12 + w * h; }
int dotCreate(void** bitmap, const Fixed*, std::int32_t w, std::int32_t h, DotCacheRecord*)
{
    dots->creates += 1;
    dots->bitmaps.emplace_back(3, 0);
    auto& b = dots->bitmaps.back();
    b[0] = std::uint32_t(w) | (std::uint32_t(h) << 16);
    *bitmap = b.data();
    return 1;
}
void dotRender(regionRecord*, DotCacheRecord*) {}
void dotFinish(DotCacheRecord*) { dots->bitmaps.back()[2] |= 0x80000000u; }
void dotRelease(void*, int) {}

void paintMasks(PaintSink*, const MaskItem*, std::int32_t count, std::int32_t, std::int32_t, std::int32_t,
                std::int32_t)
{
    dots->paints += 1;
    dots->stamped += count;
}

TEST_F(StrokeTest, RoundDotsAreStampedThirtyTwoToABatch)
{
    CountingDots counting;
    counting.record = DotCacheRecord{dotSize, dotCreate, dotRender, dotFinish, dotRelease, 7};
    dots = &counting;
    strokeDotCacheProviderSet([]() { return &dots->record; });
    // The sink's paintMasks slot is the paint sink's; count through it.
    PaintSink* sink = paintSinkCurrent();
    PaintSinkProcs procsCopy = *paintSinkProcs(sink);
    const TrapezoidSinkProcs* saved = sink->core.procs;
    procsCopy.paintMasks = paintMasks;
    sink->core.procs = &procsCopy.core;
    // 34 segments with round joins on whole-pixel corners: 33 dots of one
    // phase; the 33rd flushes the first 32, the end of the stroke the last.
    std::string ps = "1 setlinejoin 0 setlinecap 6 setlinewidth newpath 10 10 moveto ";
    for (int i = 1; i <= 34; ++i)
        ps += std::to_string(10 + 5 * i) + (i % 2 ? " 60" : " 10") + " lineto ";
    ps += "stroke";
    GraphicsRun got = run(ps.c_str());
    sink->core.procs = saved;
    strokeDotCacheProviderSet(nullptr);
    dots = nullptr;
    ASSERT_EQ(got, ok(""));
    EXPECT_EQ(counting.stamped, 33);
    EXPECT_EQ(counting.paints, 2);
    EXPECT_LE(counting.creates, 4);
}

} // namespace
} // namespace strokeTest
