// Fills into a counting device: a 1000-vertex star through the edge walker,
// small curved shapes through the run filler, a rectfill of 1000 rectangles,
// an image outline scaled far past the page and cut to it, and an eofill of
// 10000 vertices crossing everywhere, each as fills and trapezoids (or
// run-table rows) a second.
//   bench_fill [seconds per measure]
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/support/benchWorld.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/rectOps.h"
#include "interp/graphics/scanFill.h"

using bench::runPS;
using bench::secondsPer;

namespace {

long itemsMarked = 0;

int countingMark(Device*, regionRecord* mark, regionRecord*, MarkColour*)
{
    for (regionRecord* r = mark; r; r = r->next) {
        if (r->kind == kRegionRuns)
            for (int i = 0; i < r->count; ++i)
                itemsMarked += regionItems<RunTable>(r)[i].box.y1 - regionItems<RunTable>(r)[i].box.y0;
        else
            itemsMarked += r->count;
    }
    return 1;
}

void report(const char* what, double perFill, long items, const char* unit)
{
    std::printf("%-34s %12.0f fills/s %14.0f %s/s\n", what, 1.0 / perFill, double(items) / perFill, unit);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::deviceInstall(countingMark);
    runPS("[1 0 0 1 0 0] setmatrix initclip");

    // The star: 1000 vertices alternating between two radii, through the
    // edge walker (the run filler is forbidden).
    std::string star = "newpath ";
    for (int i = 0; i < 1000; ++i) {
        double a = 2 * M_PI * i / 1000, r = (i & 1) ? 1500.0 : 3000.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f %.3f %s ", 3100 + r * std::cos(a), 3100 + r * std::sin(a),
                      i ? "lineto" : "moveto");
        star += buf;
    }
    star += "closepath";
    runPS(star);
    PaintSink* sink = paintSinkCurrent();
    itemsMarked = 0;
    long fills = 0;
    double t = secondsPer(seconds, [&] {
        paintSinkBegin(sink, 0);
        pathFill(pathStoreOf(&gstate->path), &gstate->flatness, 0, 1, sink, nullptr);
        paintSinkFlushIfAny(sink);
        ++fills;
    });
    report("1000-vertex star (edge walker)", t, itemsMarked / fills, "trapezoids");
    runPS("newpath");

    // Small curved shapes: a circle of radius 12 and a rounded blob.
    itemsMarked = 0;
    fills = 0;
    t = secondsPer(seconds, [&] {
        runPS("newpath 100 100 12 0 360 arc fill newpath 200 100 moveto 230 140 190 160 200 100 curveto fill");
        fills += 2;
    });
    report("small curved shapes (run filler)", t / 2, itemsMarked / fills, "rows");

    // rectfill of 1000 rectangles from one array.
    runPS("/rects [ 0 1 999 { dup 40 mod 100 mul exch 40 idiv 100 mul 80 80 } for ] def");
    itemsMarked = 0;
    fills = 0;
    t = secondsPer(seconds, [&] {
        runPS("rects rectfill");
        ++fills;
    });
    report("rectfill of 1000 rectangles", t, itemsMarked / fills, "trapezoids");

    // An image outline scaled far past the page (8 units at 1e30), cut to a
    // page-sized box before it is scan converted.
    runPS("newpath");
    Matrix huge{1e30f, 0, 0, 1e30f, 100, 100};
    SegmentStore* outline = rectPathBuild(0, 0, 8, 8, &huge);
    const FloatBox page{-8, -8, 4933, 6341};
    itemsMarked = 0;
    fills = 0;
    t = secondsPer(seconds, [&] {
        paintSinkBegin(sink, 0);
        pathFill(outline, &gstate->flatness, 0, 1, sink, nullptr, &page);
        paintSinkFlushIfAny(sink);
        ++fills;
    });
    pathSegmentsFree(outline);
    report("outline far past the page, cut", t, itemsMarked / fills, "trapezoids");

    // eofill of 10000 random vertices over a Letter page: long edges that
    // cross each other everywhere, each row holding thousands of active
    // edges whose order changes from row to row.  Before the active list
    // was merge-sorted, sorting it by insertion cost a quadratic time in
    // the active edges every row (about 10 s a fill, 0.25 s after).
    runPS("12345 srand newpath 2500 3000 moveto "
          "1 1 10000 { pop rand 4900 mod rand 6300 mod lineto } for closepath");
    itemsMarked = 0;
    fills = 0;
    t = secondsPer(seconds, [&] {
        runPS("gsave eofill grestore");
        ++fills;
    });
    runPS("newpath");
    report("10000 crossing vertices, eofill", t, itemsMarked / fills, "rows");
    return 0;
}
