// Strokes into a counting device: long polylines with miter and round joins
// (round joins from cached dot regions), curves, dashes, zero width, and the
// same polyline under a uniform and a non-uniform matrix, each as strokes
// and trapezoids a second.
//   bench_stroke [seconds per measure]
#include <cstdio>
#include <string>

#include "bench/support/benchWorld.h"

namespace {

long itemsMarked = 0;

int countingMark(Device*, regionRecord* mark, regionRecord*, MarkColour*)
{
    for (regionRecord* r = mark; r; r = r->next)
        itemsMarked += r->count;
    return 1;
}

void measure(const char* what, const std::string& setup, double seconds)
{
    bench::runPS("gsave " + setup + " /benchPath { " + "newpath 100 100 moveto 0 1 199 { dup 20 mul 100 add exch 2 mod "
          "300 mul 100 add lineto } for } bind def");
    itemsMarked = 0;
    long n = 0;
    double t = bench::secondsPer(seconds, [&] {
        bench::runPS("benchPath stroke");
        ++n;
    });
    bench::runPS("grestore");
    std::printf("%-40s %10.0f strokes/s %14.0f trapezoids/s\n", what, 1.0 / t, double(itemsMarked) / double(n) / t);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::deviceInstall(countingMark);
    bench::runPS("[1 0 0 1 0 0] setmatrix initclip false setstrokeadjust");

    // A 200-segment zigzag (4000 x 300 pixels) in each way of stroking.
    measure("polyline, miter joins, width 6", "6 setlinewidth 0 setlinejoin", seconds);
    measure("polyline, round joins and caps, width 6", "6 setlinewidth 1 setlinejoin 1 setlinecap", seconds);
    measure("polyline, bevel joins, stroke adjustment", "5 setlinewidth 2 setlinejoin true setstrokeadjust",
            seconds);
    measure("polyline, dashed [20 10]", "4 setlinewidth [20 10] 0 setdash", seconds);
    measure("polyline, zero width", "0 setlinewidth", seconds);
    measure("polyline, uniform matrix (rotated 30)", "6 setlinewidth 2000 3000 translate 30 rotate -2000 -3000 translate",
            seconds);
    measure("polyline, non-uniform matrix [2 0 0 1]", "[2 0 0 1 0 0] setmatrix 3 setlinewidth", seconds);
    // Curves: 100 circles of radius 40.
    bench::runPS("/benchCircles { 0 1 99 { dup 10 mod 100 mul 200 add exch 10 idiv 100 mul 200 add newpath 40 0 360 arc "
          "stroke } for } bind def");
    itemsMarked = 0;
    long n = 0;
    double t = bench::secondsPer(seconds, [&] {
        bench::runPS("gsave 3 setlinewidth benchCircles grestore");
        ++n;
    });
    std::printf("%-40s %10.0f strokes/s %14.0f trapezoids/s\n", "circles of radius 40, width 3", 100.0 / t,
                double(itemsMarked) / double(n) / t);
    return 0;
}
