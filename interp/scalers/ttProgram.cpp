// When the TrueType core runs its programs: the font program once per
// font open, the pre-program once per transformation, glyph instructions
// per glyph or composite; each run fetches the font program and
// pre-program for its calls and releases them after.
#include <cstring>

#include "interp/scalers/ttInterp.h"

namespace {

// A program-running byte, cleared whatever ends the run (an escape included).
struct Running {
    std::uint8_t& flag;
    ~Running() { flag = 0; }
};

std::uint8_t* fontArea(const TtContext& c) { return static_cast<std::uint8_t*>(c.areas[4]); }

void twilightReset(TtContext& c)
{
    TtZone& z = c.twilight;
    const std::uint32_t n = c.maxp[kMaxpTwilightPoints];
    z.contours = 1;
    z.starts[0] = 0;
    z.ends[0] = std::int16_t(n - 1);
    for (std::uint32_t i = 0; i < n; ++i) z.x[i] = z.y[i] = z.ox[i] = z.oy[i] = 0;
}

// The run of `kind` with the programs its calls reach; `code` null: the
// program of that kind.
std::uint32_t runWithPrograms(TtContext& c, const TtRunZone& glyph, TtProgramKind kind, const TtBytes* code)
{
    TtBlock fontProgram(c), preProgram(c);
    ttTableFetch(c, kTtFpgm, 0, 0xFFFFFFFFu, false, fontProgram);
    if (kind != kTtProgramFont) ttTableFetch(c, kTtPrep, 0, 0xFFFFFFFFu, false, preProgram);
    const TtBytes& run = code ? *code : kind == kTtProgramFont ? fontProgram.bytes : preProgram.bytes;
    return ttProgramRun(c, glyph, run, kind, fontProgram.bytes, preProgram.bytes);
}

// No glyph is loaded while the font program and pre-program run.
TtRunZone noGlyph(const TtContext& c)
{
    TtRunZone z{c.glyph, 0};
    z.zone.contours = 0;
    return z;
}

} // namespace

void ttGraphicsStateDefaults(TtContext& c)
{
    TtGraphicsState& d = c.globals().defaults;
    d = TtGraphicsState{};
    d.cvtCutIn = 68;
    d.minimumDistance = 64;
    d.round = kTtRoundGrid;
    d.superMask = -64;
    d.period45 = 0x2D413CCD;
    d.period = 64;
    d.deltaBase = 9;
    d.deltaShift = 3;
    d.autoFlip = 1;
}

std::uint32_t ttFontProgramRun(TtContext& c)
{
    TtGlobalState& g = c.globals();
    ttGraphicsStateDefaults(c);
    g.working = g.defaults;
    g.instructionDefs = 0;
    // Nothing is defined and storage is empty before the font program.
    auto* functions = reinterpret_cast<TtDefinition*>(fontArea(c) + c.functionDefsOffset);
    for (std::uint32_t i = 0; i < c.maxp[kMaxpFunctionDefs]; ++i) functions[i] = TtDefinition{0, 0, 0xFF, 0};
    std::memset(fontArea(c) + c.storageOffset, 0, 4u * c.maxp[kMaxpStorage]);
    twilightReset(c);
    std::uint32_t offset, length;
    ttTableLocate(c, kTtFpgm, &offset, &length);
    if (length == 0) return 0;
    g.fontProgramRunning = 1;
    const Running over{g.fontProgramRunning};
    return runWithPrograms(c, noGlyph(c), kTtProgramFont, nullptr);
}

std::uint32_t ttPreProgramRun(TtContext& c)
{
    TtGlobalState& g = c.globals();
    const std::int32_t e = std::int32_t((std::int64_t(93194) - c.pixelDiameter) >> 10);
    g.compensation[0] = 0;
    g.compensation[1] = e;
    g.compensation[2] = -e;
    g.compensation[3] = 0;
    g.preProgramRunning = 1;
    const Running over{g.preProgramRunning};
    g.ppem = std::uint16_t((std::int64_t(c.pixelsPerEm) + 0x8000) >> 16);
    g.pointSize = std::uint16_t((std::int64_t(c.pointSize) + 0x8000) >> 16);
    g.pixelsPerEm = c.pixelsPerEm;
    ttGraphicsStateDefaults(c);
    g.working = g.defaults;
    c.xStretch = c.instanceXStretch = g.xStretch;
    c.yStretch = c.instanceYStretch = g.yStretch;
    {
        TtBlock cvt(c);
        ttTableFetch(c, kTtCvt, 0, 0xFFFFFFFFu, false, cvt);
        ttScaleChoose(c, c.cvtCount, reinterpret_cast<std::int32_t*>(fontArea(c) + c.cvtOffset), cvt.bytes);
    }
    g.fontProgramRunning = 0;
    twilightReset(c);
    const std::uint32_t r = runWithPrograms(c, noGlyph(c), kTtProgramPre, nullptr);
    if (!(g.working.instructControl & 2)) g.defaults = g.working;
    return r;
}

std::uint32_t ttGlyphProgramRun(TtContext& c, const TtRunZone& glyph, const TtBytes& code)
{
    c.globals().fontProgramRunning = 0;
    return runWithPrograms(c, glyph, kTtProgramGlyph, &code);
}
