// Paint models at marking time: a halftoned CMYK raster's set-colour for a
// repeated colour, for ever new colours, and a direct-pixel CMYK raster's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "host/service/misc.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenStore.h"
#include "interp/exec/engine.h"
#include "interp/top/package.h"
#include "interp/streams/fsDevice.h"
#include "bench/support/screenWorld.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "tools/vmimage/vmWorld.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures the nanoseconds a paint model takes to set a colour, calling it through the function
// pointer in the model's head. main starts the screen world, builds a screened and a contone model
// and prepares a screen set from generated tiles. One lambda then times the chosen model with
// either a fixed colour or a new one per call. The colour and paint records are shared by the
// three measures, and the set, the models and the folder are released after the last.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Fills a tile from a linear congruential sequence that wraps at 32 bits, so a seed always gives
// the same tile. Bytes lie in 1 to 255: seed 1 steps to 1103527590, whose upper half is 16838, and
// 16838 % 255 + 1 = 9.
std::vector<std::uint8_t> tile(std::int32_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> t(static_cast<std::size_t>(n));
    for (auto& b : t) {
        seed = seed * 1103515245u + 12345u;
        b = std::uint8_t(1 + (seed >> 16) % 255);
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    // atol gives 0 for text that is no number, which the test below turns into the default count.
    long calls = argc > 1 ? std::atol(argv[1]) : 200000;
    if (calls < 1)
        calls = 200000;
    std::string folder = bench::screenWorldStart("paint");
    if (folder.empty())
        return 1;

    // The last members are powers of 4, so four values of 0 to 3 weighted by them never overlap: 3
    // * 64 + 3 * 16 + 3 * 4 + 3 = 255.
    const ComponentEncoding e[4] = {{0, 4, 64}, {0, 4, 16}, {0, 4, 4}, {0, 4, 1}};
    ColourPaintModel* screened = PaintModelCmykScreened(e, 0, 8);
    ColourPaintModel* contone = PaintModelCmykContone(nullptr, 0, 32);
    // Four screens of their own sizes: combined patterns of some size.
    const std::int32_t sizes[4][2] = {{8, 8}, {10, 5}, {6, 12}, {16, 4}};
    std::vector<std::vector<std::uint8_t>> tiles;
    ScreenDescription d[4] = {};
    for (int i = 0; i < 4; ++i) {
        tiles.push_back(tile(sizes[i][0] * sizes[i][1], std::uint32_t(i + 1)));
        d[i].component = std::uint16_t(i + 1);
        d[i].colorantKey = std::uint32_t(i + 1);
        d[i].width = sizes[i][0];
        d[i].height = sizes[i][1];
        // A later push_back may move the inner vectors, but a moved vector keeps its heap storage,
        // so addresses taken earlier stay valid.
        d[i].source = reinterpret_cast<std::intptr_t>(tiles.back().data());
    }
    ScreenSet* set = screenSetPrepare(d, 4, 5, 0, nullptr);
    if (!screened || !contone || !set) {
        std::fprintf(stderr, "no models or screens (%d %d %d)\n", screened != nullptr, contone != nullptr, set != nullptr);
        return 1;
    }
    MarkColour colour{};
    colour.screens = set;
    DevicePaint paint{};
    const std::uint8_t bytes[4] = {40, 100, 170, 220};
    // Adding up the ids and printing a digit of the sum uses the results, so the calls cannot be
    // dropped as dead work.
    std::uint64_t sink = 0;

    auto run = [&](ColourPaintModel* m, bool vary) {
        // Restarting the sequence at 7 gives both models the same series of new colours. Making
        // those colours is part of the measured time.
        std::uint32_t s = 7;
        auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i) {
            for (int k = 0; k < 4; ++k) {
                if (vary) {
                    s = s * 1664525u + 1013904223u;
                    colour.value[k] = std::uint8_t(s >> 24);
                } else {
                    colour.value[k] = bytes[k];
                }
            }
            m->head.setColour(&m->head, &colour, &paint, nullptr);
            sink += paint.colourId;
        }
        // Turns the total into nanoseconds a call: 0.02 s over 200000 calls is 100 ns.
        return seconds(t0) / double(calls) * 1e9;
    };
    std::printf("halftoned CMYK, repeated colour: %8.1f ns a call\n", run(screened, false));
    std::printf("halftoned CMYK, new colours:     %8.1f ns a call\n", run(screened, true));
    std::printf("direct CMYK, new colours:        %8.1f ns a call\n", run(contone, true));
    std::printf("(%llu)\n", static_cast<unsigned long long>(sink % 10));
    screenSetRelease(set);
    paintModelDestroy(screened);
    paintModelDestroy(contone);
    std::filesystem::remove_all(folder);
    return 0;
}
