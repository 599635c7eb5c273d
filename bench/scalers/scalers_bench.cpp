// Uncached hinted glyphs per second: every glyph of a standard font run
// through the charstring interpreter with the font's own hints (its stem
// widths and blue zones) and rasterised into a run list, at 100- and
// 10-pixel ems (the target is 20,000 a second at 100); each stem fitted
// directly as it comes, and all of a glyph's stems fitted together after a
// survey run (global fitting, as for fonts that ask for it).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/benchTiming.h"
#include "interp/scalers/t1Charstring.h"
#include "interp/scalers/t1Raster.h"
#include "tests/interp/scalers/t1FontFile.h"

namespace {

// Runs all charstrings of a Type 1 font through the interpreter into the rasteriser, for two
// hinting modes at two sizes, and reports glyphs a second. The interpreter pulls bytes through
// fetch, which reads the current glyph from Font, so that pointer must be set before each run. It
// pushes the outline through the path callbacks into the rasteriser, which writes runs into a
// buffer that growRuns can enlarge. The raster setup and run buffer are globals that the callbacks
// reach directly, and glyphsPerSecond fills the setup before its first round.
struct Font {
    T1FontFile file;
    const std::string* glyph = nullptr;
};

// Returns a view, not a copy: the string must outlive it and stay unchanged while it is in use.
T1Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())}; }

T1Bytes fetch(int kind, std::int32_t index, void* data)
{
    Font& f = *static_cast<Font*>(data);
    if (kind == kT1FetchGlyph)
        return bytesOf(*f.glyph);
    // A subroutine number outside the font's list, negative ones included, falls through to the
    // empty result.
    if (kind == kT1FetchSubr && index >= 0 && std::size_t(index) < f.file.subrs.size())
        return bytesOf(f.file.subrs[std::size_t(index)]);
    return {};
}

Type1RasterSetup setup;
void begin(void*) { type1RasterBegin(&setup); }
void moveTo(const T1Point* p, void*) { type1RasterMoveTo(p); }
void lineTo(const T1Point* p, void*) { type1RasterLineTo(p); }
void curveTo(const T1Point* a, const T1Point* b, const T1Point* c, const T1Point* d, void*) { type1RasterCurveTo(a, b, c, d); }
void closePath(void*) { type1RasterClosePath(); }

std::vector<std::int16_t> runData(1 << 16);
// The shortfall is in bytes and the vector holds 2-byte entries, so halving and adding 1 always
// covers it: 5 bytes add 3 entries. resize keeps the runs already written but may move them, so
// data and capacity are set again.
int growRuns(std::int32_t shortfall, GlyphRuns* runs, std::int32_t, void*)
{
    runData.resize(runData.size() + std::size_t(shortfall) / 2 + 1);
    runs->data = runData.data();
    runs->capacity = std::uint32_t(runData.size() * 2);
    return 1;
}

double glyphsPerSecond(Font& font, double pixels, bool global, double seconds)
{
    static std::vector<T1Node> store(1 << 16);
    T1WorkBuffer work{store.data(), std::uint32_t(store.size() * kT1NodeBytes)};
    T1Instance instance;
    // Scale per font unit in 16.16 fixed point, cut to an integer: 100 pixels give 6553 and 10
    // pixels give 655. Times 1000 below, that is just under 100 and 10 pixels an em.
    const Fixed scale = Fixed(pixels / 1000.0 * 65536.0);
    instance.matrix[0] = scale;
    instance.matrix[3] = scale;
    instance.flags = kT1HintX | kT1HintY | (global ? kT1TwoPassHinting : 0);
    instance.counterParameter = 3932; // 0.06
    instance.subrCount = std::int32_t(font.file.subrs.size());
    // The instance holds only a pointer to the hints, which are filled anew on each call for the
    // current matrix.
    static T1HintParameters hints;
    transformSetFromMatrix(instance.matrix, false);
    type1HintParametersSetup(t1ReadHintValues(font.file), true, &hints, nullptr);
    instance.hints = &hints;
    setup.glyphScale = scale * 1000;
    setup.flatness = type1Flatness(setup.glyphScale);
    T1Client client;
    client.fetch = fetch;
    client.clientData = &font;
    T1PathProcs paths{begin, moveTo, lineTo, curveTo, closePath, nullptr};
    // Collects pointers to the font's own strings before timing, so the rounds need not walk the
    // container; the font must not change meanwhile.
    std::vector<const std::string*> glyphs;
    for (const auto& g : font.file.charStrings)
        glyphs.push_back(&g.second);
    GlyphRuns runs{};
    runs.data = runData.data();
    runs.capacity = std::uint32_t(runData.size() * 2);
    T1RasterClient rasterClient{growRuns, nullptr, nullptr};
    long failures = 0;
    double perRound = bench::secondsPer(seconds, [&] {
        for (const std::string* g : glyphs) {
            font.glyph = g;
            T1Metrics metrics;
            T1Seac seac;
            T1Request request{kT1Hint | kT1StopAtSeac, &seac};
            type1RasterSetWorkBuffer(&work);
            // Begins the raster before the interpreter runs, so a charstring that draws nothing
            // still finds it begun when type1RasterEnd is called.
            type1RasterBegin(&setup);
            int r = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
            Fixed box[4];
            // Stopping at a seac is asked for in the request, so it counts as success and goes on
            // to type1RasterEnd like a finished glyph.
            if (r != kT1Done && r != kT1SeacMet)
                ++failures;
            else if (type1RasterEnd(&runs, box, &rasterClient) != kRasterOk)
                ++failures;
        }
    });
    // The count runs over all rounds, so one bad glyph is counted once per round.
    if (failures)
        std::printf("  (%ld glyphs failed)\n", failures);
    // One round covers all glyphs: 1000 glyphs in 0.05 s make 20000 a second.
    return double(glyphs.size()) / perRound;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = bench::secondsArgument(argc, argv);
    std::string path = argc > 2 ? argv[2] : "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";
    Font font;
    font.file = t1ReadFontFile(path);
    if (!font.file.ok) {
        std::fprintf(stderr, "cannot read the font %s\n", path.c_str());
        return 1;
    }
    std::printf("%s: %zu glyphs\n", path.c_str(), font.file.charStrings.size());
    for (bool global : {false, true})
        for (double pixels : {100.0, 10.0})
            std::printf("hinted glyphs (%s) at %3.0f pixels per em: %.0f per second\n",
                        global ? "global fitting" : "direct fitting", pixels,
                        glyphsPerSecond(font, pixels, global, seconds));
    return 0;
}
