// Screen building against screen reuse: 60 lpi accurate screens at 600 dpi
// at 15, 45 and 75 degrees, spot function the built-in cosine dot or the
// same in PostScript.  A first build samples the spot function at every
// pixel; a cache hit finds the keyed screen still in use; a store hit
// reads the kept file back.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "interp/os/osLayer.h"
#include "host/service/misc.h"
#include "interp/colour/halftone.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenKey.h"
#include "interp/colour/screenStore.h"
#include "interp/exec/engine.h"
#include "interp/exec/opRegister.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/top/package.h"
#include "interp/streams/fsDevice.h"
#include "bench/support/screenWorld.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "tools/vmimage/vmWorld.h"

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so a change of the system time during a run cannot bend a measurement.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Describes one square cell by its two side vectors in device pixels. 600 dpi over 60 lpi gives
// sides of 10 pixels; at 15 degrees they come out as about (9.66, 2.59) and (-2.59, 9.66), at
// right angles to each other. The description holds proc as a bare pointer, so the object must
// outlive its use.
ScreenDescription describe(float angle, SpotEvaluator eval, PSObject* proc)
{
    ScreenDescription d{};
    d.flags = kDescSpot | kDescAccurate;
    d.component = 0;
    double a = angle * 0.017453292519943295, cell = 600.0 / 60.0;
    d.cell[0] = float(cell * std::cos(a));
    d.cell[1] = float(cell * std::sin(a));
    d.cell[2] = float(-cell * std::sin(a));
    d.cell[3] = float(cell * std::cos(a));
    d.evaluator = eval;
    d.spotArgument = reinterpret_cast<std::intptr_t>(proc);
    d.spotProc = proc;
    return d;
}

// Ends the program when no set comes back, so callers use the result unchecked. The caller owns
// one hold on the set and gives it back with screenSetRelease.
ScreenSet* build(float angle, SpotEvaluator eval, PSObject* proc)
{
    ScreenDescription d = describe(angle, eval, proc);
    ScreenSet* set = screenSetPrepare(&d, 1, 5, 0, nullptr);
    if (!set) {
        std::fprintf(stderr, "the screen at %g degrees was not built\n", double(angle));
        std::exit(1);
    }
    return set;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which the next test turns into 20; reps is a
    // divisor below and must not be zero.
    int reps = argc > 1 ? std::atoi(argv[1]) : 20;
    if (reps < 1)
        reps = 20;
    std::string folder = bench::screenWorldStart("halftone");
    if (folder.empty())
        return 1;
    if (!screenStoreEnabled()) {
        std::fprintf(stderr, "no disk screen store\n");
        return 1;
    }

    // The built-in spot function as the operator object, and the same
    // function as a PostScript procedure.
    PSObject builtin = ObjectTemplates[kTemplateOperator];
    PSObject opName;
    nameFromCString("@cosinedotspot", &opName);
    objectSetLength(builtin, kOp_at_cosinedotspot);
    builtin.value = opName.value;
    // Takes the value that builtin was just given, so it has to follow that assignment.
    screenKeyBuiltinSpotSet(builtin.value);
    PSObject text;
    // With the absolute values of x and y adding up to 1 or less the result is 1 - (x*x + y*y),
    // otherwise (|x|-1)^2 + (|y|-1)^2 - 1. So (0.5, 0.25) gives 0.6875 and (0.75, 0.5) gives
    // -0.6875.
    stringFromCString(0, "{ abs exch abs 2 copy add 1 gt { 1 sub dup mul exch 1 sub dup mul add 1 sub } "
                         "{ dup mul exch dup mul add 1 exch sub } ifelse }",
                      &text);
    // Executable, the string is run as program text; its outer braces make that run leave the
    // procedure on the operand stack, where the pop below collects it.
    text.attr |= kAttrExecutable;
    if (interpExecute(text) != 0)
        return 1;
    PSObject ps;
    opStackPop(&ps);

    struct Kind {
        const char* name;
        SpotEvaluator eval;
        PSObject* proc;
    } kinds[] = {{"built-in cosine dot", cosineDotSpotEval, &builtin}, {"PostScript spot function", spotProcEval, &ps}};
    const float angles[] = {15, 45, 75};
    int status = 0;
    for (const Kind& k : kinds)
        for (float angle : angles) {
            screenCacheTrim(0); // no kept files from an earlier round
            screenCacheTrim(0x800000);
            auto t0 = Clock::now();
            // Held through the whole cache-hit loop, so that each build there finds the screen
            // still in use.
            ScreenSet* first = build(angle, k.eval, k.proc);
            double firstBuild = seconds(t0);
            // Read now, because first is released before the line is printed.
            std::int32_t width = first->screens[0]->width, height = first->screens[0]->height;
            t0 = Clock::now();
            for (int i = 0; i < reps; ++i)
                screenSetRelease(build(angle, k.eval, k.proc));
            double hit = seconds(t0) / reps;
            // Gives up the last hold, so the next loop has no live screen to find; each pass there
            // also releases its own set before the next build.
            screenSetRelease(first);
            t0 = Clock::now();
            for (int i = 0; i < reps; ++i)
                screenSetRelease(build(angle, k.eval, k.proc));
            double stored = seconds(t0) / reps;
            // Only the cache hit is judged: a first build of 40 ms against a hit of 0.5 ms is a
            // ratio of 80. The store time is printed but does not affect the exit status.
            double ratio = firstBuild / hit;
            std::printf("%-26s %2.0f deg  tile %4d x %-4d  first build %8.3f ms  cache hit %7.3f ms  "
                        "store hit %7.3f ms  ratio %6.1f%s\n",
                        k.name, double(angle), width, height, firstBuild * 1e3, hit * 1e3, stored * 1e3, ratio,
                        ratio >= 10 ? "" : "  (below 10)");
            // Status 2 tells a low ratio from the 1 of a failed start, and the remaining screens
            // are still measured.
            if (ratio < 10)
                status = 2;
        }
    std::filesystem::remove_all(folder);
    return status;
}
