// ufill into a counting device: the same user paths painted without the
// cache (read, walked and filled every time), through the cache (the region
// found and marked) and through the cache at a translation that changes by
// whole pixels every time (the region moved), as ufill calls a second.
//   bench_upath [seconds per measure]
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

void measure(const char* what, const char* paint, double seconds)
{
    itemsMarked = 0;
    long n = 0;
    double t = bench::secondsPer(seconds, [&] {
        bench::runPS(paint);
        ++n;
    });
    std::printf("%-52s %10.0f ufill/s %12.0f items/s\n", what, 1.0 / t, double(itemsMarked) / double(n) / t);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::deviceInstall(countingMark);
    // Entries as large as the cache allows, so that every path here is kept.
    bench::runPS("[1 0 0 1 0 0] setmatrix initclip mark 100000 setucacheparams");
    // A 40-point star, a curved outline with a circle and an encoded zigzag
    // of 99 segments, each also beginning with ucache.
    bench::runPS("/star [ 0 0 400 400 /setbbox cvx 350 200 /moveto cvx 1 1 39 { dup 9 mul exch 2 mod 0 eq { 150 } "
                 "{ 60 } ifelse 2 copy exch cos mul 200 add 3 1 roll exch sin mul 200 add /lineto cvx } for "
                 "/closepath cvx ] cvx def");
    bench::runPS("/starU [ /ucache cvx /star load aload pop ] cvx def");
    bench::runPS("/curves { 0 0 400 400 setbbox 50 200 moveto 50 400 350 400 350 200 curveto 350 0 50 0 50 200 "
                 "curveto closepath 200 200 100 0 360 arcn closepath } def");
    bench::runPS("/curvesU [ /ucache cvx /curves load aload pop ] cvx def");
    bench::runPS("/zig [ [ 0 0 400 400 10 10 0 1 98 { dup 3 mul 10 add exch 2 mod 0 eq { 390 } { 10 } ifelse } for ] "
                 "< 00 01 83 03 0A > ] def");
    bench::runPS("/zigU [ zig 0 get < 0B 00 01 83 03 0A > ] def /tx 0 def");

    measure("star, 40 points, uncached", "/star load ufill", seconds);
    measure("star, 40 points, as the current path (uappend fill)", "newpath /star load uappend fill", seconds);
    measure("star, 40 points, cached", "/starU load ufill", seconds);
    measure("star, cached, translation moving by 1 pixel",
            "/tx tx 1 add 256 mod def gsave tx 0 translate /starU load ufill grestore", seconds);
    measure("curves and a circle, uncached", "/curves load ufill", seconds);
    measure("curves and a circle, cached", "/curvesU load ufill", seconds);
    measure("encoded zigzag, 99 segments, uncached", "zig ufill", seconds);
    measure("encoded zigzag, as the current path (uappend fill)", "newpath zig uappend fill", seconds);
    measure("encoded zigzag, 99 segments, cached", "zigU ufill", seconds);
    return 0;
}
