// A glyph run through a Type 1 scaler instance's values straight into the
// charstring interpreter and the rasteriser, without the engine's front:
// what the front and the font machinery must reproduce.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "interp/scalers/t1Front.h"
#include "t1FontFile.h"
#include "t1OwnGlyphResult.h"

namespace t1own {

// Runs one glyph through the interpreter and the rasteriser, keeping both its bitmap and a text
// log of its path. t1OwnGlyph fills the shared run, and the callbacks read it to shift each point,
// pass it to the rasteriser and log it. A composite's accent is run without a begin callback, so
// it lands in the same raster as its base. Because the state is global, two glyphs cannot be run
// at once.
struct Run {
    const T1FontFile* file = nullptr;
    const std::string* glyph = nullptr;
    const std::map<int, std::string>* parts = nullptr; // standard code -> glyph name
    Type1RasterSetup setup;
    T1Point shift{};
    T1Point pending{};
    bool movePending = false;
    OwnGlyph* out = nullptr;
};
inline Run run;

inline T1Bytes bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())};
}
// Looks parts up by standard code in run.parts. A code or name that is not found gives empty
// bytes, as does a subroutine index out of range.
inline T1Bytes fetch(int kind, std::int32_t index, void*)
{
    const T1FontFile& f = *run.file;
    if (kind == kT1FetchGlyph)
        return bytesOf(*run.glyph);
    if (kind == kT1FetchSubr)
        return index >= 0 && std::size_t(index) < f.subrs.size() ? bytesOf(f.subrs[std::size_t(index)]) : T1Bytes{};
    auto part = run.parts->find(index);
    if (part == run.parts->end())
        return {};
    auto it = f.charStrings.find(part->second);
    return it == f.charStrings.end() ? T1Bytes{} : bytesOf(it->second);
}
inline T1Point moved(const T1Point* p) { return {p->x + run.shift.x, p->y + run.shift.y}; }
inline std::string text(const T1Point& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
// Logs the held move once, just before the first drawing or close that follows it. Two moves and a
// line therefore log only the second move and the line.
inline void flushMove()
{
    if (run.movePending)
        run.out->calls.push_back("m" + text(run.pending));
    run.movePending = false;
}
inline void begin(void*) { type1RasterBegin(&run.setup); }
// The rasteriser gets the move at once; only the log waits.
inline void moveTo(const T1Point* p, void*)
{
    T1Point q = moved(p);
    type1RasterMoveTo(&q);
    run.pending = q;
    run.movePending = true;
}
inline void lineTo(const T1Point* p, void*)
{
    T1Point q = moved(p);
    type1RasterLineTo(&q);
    flushMove();
    run.out->calls.push_back("l" + text(q));
}
// The first point goes to the rasteriser but not into the log, where the preceding entry already
// gives it.
inline void curveTo(const T1Point* a, const T1Point* b, const T1Point* c, const T1Point* d, void*)
{
    T1Point q[4] = {moved(a), moved(b), moved(c), moved(d)};
    type1RasterCurveTo(&q[0], &q[1], &q[2], &q[3]);
    flushMove();
    run.out->calls.push_back("c" + text(q[1]) + " " + text(q[2]) + " " + text(q[3]));
}
inline void closePath(void*)
{
    type1RasterClosePath();
    flushMove();
    run.out->calls.push_back("h");
}

} // namespace t1own

// The glyph (a composite's parts found by standard code in parts) through
// the instance, hinted when hint is kT1Hint.
inline OwnGlyph t1OwnGlyph(Type1ScalerInstance* inst, const T1FontFile& file,
                           const std::map<int, std::string>& parts, const std::string& glyph,
                           std::uint32_t hint = kT1Hint)
{
    using namespace t1own;
    OwnGlyph out;
    // Clears what the last glyph left; an old accent offset would otherwise shift this one.
    run = Run{};
    run.file = &file;
    // Throws std::out_of_range for a name the font does not have.
    run.glyph = &file.charStrings.at(glyph);
    run.parts = &parts;
    run.out = &out;
    run.setup.smallSize = inst->flags & kT1SmallSizeSpacing;
    run.setup.hinted = inst->flags & (kT1HintX | kT1HintY);
    run.setup.slopeAdjust = inst->flags & kType1FlagSlopeAdjust;
    run.setup.glyphScale = inst->scaleX > inst->scaleY ? inst->scaleX : inst->scaleY;
    run.setup.slopeWeight = inst->dominant.mean;
    run.setup.flatness = inst->flatness;
    // Kept between calls, so the node store is allocated once and reused by each glyph.
    static std::vector<T1Node> nodes(1 << 16);
    T1WorkBuffer work{nodes.data(), std::uint32_t(nodes.size() * kT1NodeBytes)};
    type1RasterSetWorkBuffer(&work);
    T1Client client;
    client.fetch = fetch;
    T1PathProcs paths{begin, moveTo, lineTo, curveTo, closePath, nullptr};
    T1Metrics metrics;
    T1Seac seac;
    T1Request request{hint | kT1StopAtSeac, &seac};
    int r = type1CharstringRun(&inst->core, &client, &metrics, &paths, &request);
    if (r == kT1SeacMet) {
        request.flags = hint | kT1StopAtSeac | kT1BaseComponent;
        EXPECT_EQ(type1CharstringRun(&inst->core, &client, &metrics, &paths, &request), kT1Done);
        // Set only after the base has run, so that the base stays unshifted.
        run.shift = seac.accentOffset;
        // Beginning again would start a new raster and lose the base's contours.
        paths.begin = nullptr;
        request.flags = hint | kT1StopAtSeac | kT1AccentComponent;
        T1Metrics scratch;
        r = type1CharstringRun(&inst->core, &client, &scratch, &paths, &request);
    }
    EXPECT_EQ(r, kT1Done) << glyph;
    static std::vector<std::int16_t> runData(1 << 16);
    GlyphRuns runs{};
    runs.data = runData.data();
    runs.capacity = std::uint32_t(runData.size() * 2);
    Fixed box[4];
    // No client is passed, so the run data cannot grow: the glyph must fit the 65536 words above.
    EXPECT_EQ(type1RasterEnd(&runs, box, nullptr), kRasterOk);
    T1Bitmap b{};
    // Leaves a spare row and at least one spare 32-bit word in each row. A width of 40 gives 103 /
    // 32 = 3 words, or 12 bytes, where 8 are enough; an empty glyph still gets 4 bytes.
    std::vector<std::uint8_t> bits(std::size_t(runs.y1 - runs.y0 + 1) *
                                   ((std::uint32_t(runs.x1 - runs.x0) + 63) / 32 * 4));
    b.buffer = bits.data();
    b.size = std::uint32_t(bits.size());
    EXPECT_EQ(type1RunsToBitmap(&runs, &b, nullptr), kRasterOk);
    // Cuts off the spare bytes, so that bits holds just the rows and can be compared whole.
    bits.resize(std::size_t(b.rows) * b.bytesPerRow);
    out.bits = bits;
    out.rows = b.rows;
    out.width = b.width;
    out.originX = b.originX;
    out.originY = b.originY;
    out.bytesPerRow = b.bytesPerRow;
    return out;
}
