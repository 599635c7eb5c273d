// Curves and arcs per second: 16.16 curves and float curves flattened at
// flatness 1 by the walker, and full circles built by the arc builder.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/support/benchWorld.h"
#include "interp/top/package.h"
#include "interp/graphics/arcs.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathWalk.h"
#include "platform/kernel.h"
#include "tools/vmimage/vmWorld.h"

namespace {


long counted = 0;

void countPoint(std::uint32_t, std::uint32_t, void*) { ++counted; }
void countClose(void*) {}

int arcStart(void*) { return 1; }
void arcPoint(float, float, void*) { ++counted; }
void arcCurve(float, float, float, float, float, float, void*) { ++counted; }

// Runs body until the time is up, a hundred at a time; answers the rate
// per second.
template <typename Body>
double rate(double seconds, Body body)
{
    return 100.0 / bench::secondsPer(seconds, [&] {
        for (int i = 0; i < 100; ++i)
            body();
    });
}

// One path of a quarter circle of radius 100 around (cx, 200).
SegmentStore* quarterCircle(float cx)
{
    SegmentAppender a{};
    pathMoveTo(cx + 100, 200, &a);
    pathCurveTo(cx + 100, 255.2f, cx + 55.2f, 300, cx, 300, &a);
    return a.store;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    if (!bench::interpreterStart(std::int64_t(16) << 20))
        return 1;
    float flatness = 1.0f;
    SegmentStore* fixedCurve = quarterCircle(200);
    SegmentStore* floatCurve = quarterCircle(20200);
    double fixedRate = rate(seconds, [&] {
        pathWalk(fixedCurve, 1, &flatness, nullptr, countPoint, countPoint, nullptr, countClose, nullptr, nullptr,
                 nullptr, 0);
    });
    double floatRate = rate(seconds, [&] {
        pathWalk(floatCurve, 0, &flatness, nullptr, countPoint, countPoint, nullptr, countClose, nullptr, nullptr,
                 nullptr, 0);
    });
    const ArcPathProcs procs = {arcStart, arcPoint, arcPoint, arcCurve};
    Matrix m;
    matrixIdentity(&m);
    double arcRate = rate(seconds, [&] { arcBuild(100.5f, 200.25f, 50.0, 0.0, 360.0, 1, procs, m, nullptr); });
    std::printf("curves (16.16): %.0f per second\n", fixedRate);
    std::printf("curves (float): %.0f per second\n", floatRate);
    std::printf("arcs (full circles): %.0f per second\n", arcRate);
    std::printf("(%ld points and segments delivered)\n", counted);
    pathSegmentsFree(fixedCurve);
    pathSegmentsFree(floatCurve);
    vmCoreRelease();
    return 0;
}
