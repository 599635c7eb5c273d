// Clips of many small closed subpaths into a counting device: 20,000 and
// 80,000 squares and small circles at random places on a Letter page, and
// squares of 3 x 3 on a grid of 97 x 89 places 2 apart reaching over the
// page's lower left edge (they overlap, each place holds several, and the
// clip is the exact intersection with the page's), each made the clip and a
// rectfill of the page painted through it, and the same paths filled; the
// seconds each takes and the ratio of the 80,000 to the 20,000 (4 when a
// subpath costs the same however many the path holds).
//   bench_clip [seconds per measure]
#include <cstdio>
#include <string>

#include "bench/support/benchWorld.h"

using bench::runPS;
using bench::secondsPer;

namespace {

int countingMark(Device*, regionRecord*, regionRecord*, MarkColour*)
{
    return 1;
}

// The path of n subpaths, made by the procedure named (x y -> subpath), at
// random places or at the places of the grid.
std::string pathOf(int n, const char* shape, bool grid)
{
    if (grid)
        return "newpath 0 1 " + std::to_string(n - 1) + " { dup 97 mod 2 mul 1 sub exch 89 mod 2 mul 1 sub " +
               shape + " } for";
    return "newpath 12345 srand " + std::to_string(n) + " { rand 560 mod 20 add rand 730 mod 20 add " + shape +
           " } repeat";
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(64) << 20))
        return 1;
    bench::deviceInstall(countingMark);
    runPS("[1 0 0 1 0 0] setmatrix initclip "
          "/square { moveto 2 0 rlineto 0 2 rlineto -2 0 rlineto closepath } bind def "
          "/circle { 2 copy exch 1.5 add exch moveto 1.5 0 360 arc closepath } bind def "
          "/square3 { moveto 3 0 rlineto 0 3 rlineto -3 0 rlineto closepath } bind def");
    // Page coordinates at 600 dpi: the paths are drawn in points.
    runPS("[8.3333 0 0 8.3333 0 0] setmatrix");
    struct Measure {
        const char* name;
        const char* shape;
        const char* paint;
        bool grid;
    };
    const Measure measures[] = {
        {"squares, clip and rectfill", "square", "gsave clip 0 0 612 792 rectfill grestore", false},
        {"squares, fill", "square", "gsave fill grestore", false},
        {"circles, clip and rectfill", "circle", "gsave clip 0 0 612 792 rectfill grestore", false},
        {"circles, fill", "circle", "gsave fill grestore", false},
        {"grid squares, clip and rectfill", "square3", "gsave clip 0 0 612 792 rectfill grestore", true},
        {"grid squares, fill", "square3", "gsave fill grestore", true},
    };
    for (const Measure& m : measures) {
        double t[2];
        const int counts[2] = {20000, 80000};
        for (int i = 0; i < 2; ++i) {
            runPS(pathOf(counts[i], m.shape, m.grid));
            t[i] = secondsPer(seconds, [&] { runPS(m.paint); });
            runPS("newpath");
        }
        std::printf("%-32s 20000: %8.3f s  80000: %8.3f s  ratio %5.2f\n", m.name, t[0], t[1], t[1] / t[0]);
    }
    return 0;
}
