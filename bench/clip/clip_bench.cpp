// Clips of many small closed subpaths into a counting device: 20,000 and
// 80,000 squares and small circles at random places on a Letter page, each
// made the clip and a rectfill of the page painted through it, and the same
// paths filled; the seconds each takes and the ratio of the 80,000 to the
// 20,000 (4 when a subpath costs the same however many the path holds).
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

// The path of n subpaths, made by the procedure named (x y -> subpath).
std::string pathOf(int n, const char* shape)
{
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
          "/circle { 2 copy exch 1.5 add exch moveto 1.5 0 360 arc closepath } bind def");
    // Page coordinates at 600 dpi: the paths are drawn in points.
    runPS("[8.3333 0 0 8.3333 0 0] setmatrix");
    struct Measure {
        const char* name;
        const char* shape;
        const char* paint;
    };
    const Measure measures[] = {
        {"squares, clip and rectfill", "square", "gsave clip 0 0 612 792 rectfill grestore"},
        {"squares, fill", "square", "gsave fill grestore"},
        {"circles, clip and rectfill", "circle", "gsave clip 0 0 612 792 rectfill grestore"},
        {"circles, fill", "circle", "gsave fill grestore"},
    };
    for (const Measure& m : measures) {
        double t[2];
        const int counts[2] = {20000, 80000};
        for (int i = 0; i < 2; ++i) {
            runPS(pathOf(counts[i], m.shape));
            t[i] = secondsPer(seconds, [&] { runPS(m.paint); });
            runPS("newpath");
        }
        std::printf("%-28s 20000: %8.3f s  80000: %8.3f s  ratio %5.2f\n", m.name, t[0], t[1], t[1] / t[0]);
    }
    return 0;
}
