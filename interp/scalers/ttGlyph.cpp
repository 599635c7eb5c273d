// TrueType glyph loading: the instance matrix reduced to a scale and a
// residual transform, font units scaled to 26.6 pixels, simple and
// composite glyphs decoded into the glyph zone, phantom points, the device
// mapping, the outline as a path, and the core's fixed-point routines.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "interp/scalers/ttInterp.h"

namespace {

// Components nest at most this deep; deeper (a glyph naming itself) is bad data.
constexpr int kComponentDepthMax = 16;

// Rounds to the nearest integer with halves away from zero: 7/2 gives (7 + 1)/2 = 4 and -7/2 gives
// -4. The divisor must not be zero; ttMulDiv tests for that before calling.
std::int64_t roundedDivide(std::int64_t n, std::int64_t d)
{
    if (d < 0) n = -n, d = -d;
    std::int64_t q = n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
    return q;
}

// Clamps a 64-bit intermediate to the kSaturateLow to kSaturateHigh range, so out-of-range results
// stick at a bound instead of wrapping.
std::int32_t saturate(std::int64_t v)
{
    return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : std::int32_t(v);
}

// One of three interchangeable routines that ttScaleChoose stores in g.scale. The multiplier is
// the ratio n/d times 65536, so fixmul gives v * n / d.
std::int32_t scaleByMultiply(const TtGlobalState& g, std::int32_t v) { return fixmul(v, g.multiplier); }

// Used when the denominator is a power of two. Adding half before the arithmetic shift sends
// halves upward, so 1.5 becomes 2 but -1.5 becomes -1, unlike scaleByDivide.
std::int32_t scaleByShift(const TtGlobalState& g, std::int32_t v)
{
    return saturate((std::int64_t(v) * g.numerator + g.denominator / 2) >> g.shift);
}

// The general case. A negative value is scaled by its magnitude and negated afterwards, so halves
// go away from zero and v and -v give mirrored results.
std::int32_t scaleByDivide(const TtGlobalState& g, std::int32_t v)
{
    std::int64_t d = g.denominator, n = g.numerator;
    return saturate(v >= 0 ? (d / 2 + n * v) / d : -((d / 2 + n * -std::int64_t(v)) / d));
}

std::int32_t sum(std::int64_t a, std::int64_t b) { return saturate(a + b); }

// Zone positions move by wrapping: hostile offsets may not trap.
void shift(std::int32_t& v, std::int32_t d) { v = std::int32_t(std::uint32_t(v) + std::uint32_t(d)); }

// Entries are 16.16: the diagonal must lie within 33 units of 65536 (65503 to 65569) and the
// others within 33 of zero. A matrix that passes is treated as the exact identity, and
// glyphToDevice then leaves the points alone.
bool nearIdentity(const std::int32_t* m)
{
    auto small = [](std::int32_t v) { return v >= -33 && v <= 33; };
    auto one = [](std::int32_t v) { return v >= 65503 && v <= 65569; };
    return one(m[0]) && one(m[4]) && small(m[1]) && small(m[2]) && small(m[3]) && small(m[5]);
}

// A pure quarter turn, with both diagonal entries zero, answers false although its off-diagonal
// entries are set; ttTransformClassify therefore does not raise 0x400 for it.
bool rotated(const std::int32_t* m)
{
    if (m[0] == 0 && m[4] == 0) return false;
    return m[3] != 0 || m[1] != 0;
}

// Expects m[8] in 16.16, as ttMatrixReduce leaves it; before that step the comparison with
// kFixedOne would not hold for a plain matrix.
bool hasPerspective(const std::int32_t* m) { return m[2] != 0 || m[5] != 0 || m[8] != kFixedOne; }

// The stretch of one matrix row is its larger absolute entry. When the two differ by at most 33,
// as in a 45-degree turn, it is doubled and the nudge flag raised: (46341, 46341) gives 92682. A
// row of zeros gives 0, which is why later divisions by a stretch are guarded.
Fixed axisStretch(std::int32_t a, std::int32_t b, std::uint8_t* nudge)
{
    a = saturate(std::abs(std::int64_t(a)));
    b = saturate(std::abs(std::int64_t(b)));
    std::int32_t large = intMax(a, b), small = intMin(a, b);
    if (large - small > 33) return large;
    *nudge = 1;
    return saturate(2 * std::int64_t(large));
}

// Multiplies the 26.6 point as a row vector, x' = m[0]x + m[3]y, and ignores the translation
// entries m[6] and m[7]. Both results are computed before either coordinate is overwritten.
void pointTransform(std::int32_t* x, std::int32_t* y, const std::int32_t* m)
{
    std::int32_t nx = sum(fixmul(m[0], *x), fixmul(m[3], *y));
    std::int32_t ny = sum(fixmul(m[1], *x), fixmul(m[4], *y));
    if (m[2] != 0 || m[5] != 0 || m[8] != kFixedOne) {
        // fracmul leaves the products in 26.6; the factor 1024 lifts them to 16.16 so that they
        // can be added to m[8].
        std::int32_t w = saturate(std::int64_t(fracmul(m[2], *x) + std::int64_t(fracmul(m[5], *y))) * 1024 + m[8]);
        // A w of zero cannot be divided by, so such a point keeps its affine position.
        if (w != 0 && w != kFixedOne) {
            nx = fixedDiv(nx, w);
            ny = fixedDiv(ny, w);
        }
    }
    *x = nx;
    *y = ny;
}

// The glyph zone seen from the current component's first point.
struct ZoneView {
    // x, y are the current 26.6 positions, ox, oy the scaled positions before hinting, and oox,
    // ooy the font-unit positions. The view owns nothing and points into the context's zone.
    std::int32_t *x, *y, *ox, *oy, *oox, *ooy;
    std::uint8_t *onCurve, *touch;
    std::int16_t *starts, *ends;
};

// Indices in the returned view count from the component's own first point and contour. The contour
// starts and ends follow the same rule until the composite loop rebases them.
ZoneView viewAt(const TtZone& z, std::uint32_t points, std::uint32_t contours)
{
    return ZoneView{z.x + points, z.y + points, z.ox + points, z.oy + points, z.oox + points, z.ooy + points,
                    z.onCurve + points, z.touch + points, z.starts + contours, z.ends + contours};
}

// The larger of the simple and composite limits from `maxp`, plus the four phantom points that
// follow each glyph's outline.
std::uint32_t zonePointCapacity(const TtContext& c)
{
    return std::uint32_t(intMax(c.maxp[kMaxpPoints], c.maxp[kMaxpCompositePoints])) + 4;
}

std::uint32_t zoneContourCapacity(const TtContext& c)
{
    return std::uint32_t(intMax(c.maxp[kMaxpContours], c.maxp[kMaxpCompositeContours]));
}

// The glyph's data: `glyf` through `loca`, or the client's for a font
// whose glyphs live outside the sfnt.
void glyphData(TtContext& c, std::uint16_t glyph, TtBlock& block)
{
    std::uint32_t glyfOffset, glyfLength;
    ttTableLocate(c, kTtGlyf, &glyfOffset, &glyfLength);
    std::uint32_t gdirOffset, gdirLength;
    ttTableLocate(c, kTtGdir, &gdirOffset, &gdirLength);
    // The client's path is taken only for a font without `glyf` that has a `gdir`; otherwise the
    // bytes are found through `loca`.
    if (c.tables[kTtGlyf] >= 0 || c.tables[kTtGdir] < 0) {
        TtBlock loca(c);
        std::uint32_t start, end;
        // Both branches read this glyph's offset and the next one's in a single fetch. The short
        // format stores halved offsets: glyph 5 is read at byte 10, and a stored 0x0123 means byte
        // 0x0246.
        if (c.indexToLocFormat) {
            ttTableFetch(c, kTtLoca, 4u * glyph, 8, true, loca);
            start = loca.bytes.u32(0);
            end = loca.bytes.u32(4);
        } else {
            ttTableFetch(c, kTtLoca, 2u * glyph, 4, true, loca);
            start = 2u * loca.bytes.u16(0);
            end = 2u * loca.bytes.u16(2);
        }
        loca.reset();
        // Equal offsets mean a glyph without data; nothing is fetched, and simpleGlyphRead handles
        // the zero length.
        if (end < start) ttEscape(kTtBadData);
        if (end > start) ttTableFetch(c, kTtGlyf, start, end - start, true, block);
        return;
    }
    // A `gdir` of any length is taken as empty: the glyph's bytes come
    // from the client, never from addresses read out of the font.
    if (!c.fetch) ttEscape(kTtNoData);
    std::uint32_t length = 0;
    const std::uint8_t* p = c.fetch(c.client, glyph, &length, kTtGdir);
    if (!p) ttEscape(kTtNoData);
    block.bytes = TtBytes{p, length};
}

// The defaults serve a glyph with no data: one contour sends it down the simple path in glyphRead,
// and xMin of 0 feeds its phantom points.
struct GlyphHeader {
    std::int16_t contours = 1;
    std::int16_t xMin = 0;
};

// The stretch is written back into oox and ooy, so a point must pass through here once only. That
// is why a composite scales just its phantoms; its components were scaled in their own passes.
void scalePoint(const TtContext& c, const ZoneView& z, std::uint32_t i)
{
    const TtGlobalState& g = c.globals();
    if (c.xStretch != kFixedOne) z.oox[i] = fixmul(c.xStretch, z.oox[i]);
    if (c.yStretch != kFixedOne) z.ooy[i] = fixmul(c.yStretch, z.ooy[i]);
    z.x[i] = z.ox[i] = g.scale(g, z.oox[i]);
    z.y[i] = z.oy[i] = g.scale(g, z.ooy[i]);
}

// Phantom points, scaling and (hinted) the origin on a whole pixel for the
// n points and four phantoms of `z` and its `contours`, then (hinted) the
// glyph's instructions.
void glyphFit(TtContext& c, const ZoneView& z, std::uint32_t n, std::uint32_t contours, std::int16_t xMin,
              bool composite, bool hinted, const TtBytes& instructions)
{
    // Point n is the glyph origin and n + 1 the advance point; the outline's xMin sits one side
    // bearing to the right of the origin. With xMin 100 and bearing 80 the origin is at 20.
    std::int32_t origin = xMin - c.sideBearing;
    z.oox[n] = origin;
    z.oox[n + 1] = origin + c.advance;
    z.oox[n + 2] = origin;
    z.oox[n + 3] = xMin;
    for (std::uint32_t i = n; i < n + 4; ++i) {
        z.ooy[i] = 0;
        z.onCurve[i] = 0;
    }
    TtGlobalState& g = c.globals();
    c.xStretch = g.xStretch;
    c.yStretch = g.yStretch;
    for (std::uint32_t i = composite ? n : 0; i < n + 4; ++i) scalePoint(c, z, i);
    if (hinted) {
        // The distance that brings the origin phantom to the nearest whole pixel: at x = 70 the
        // rounded position is 64, so d is -6. A simple glyph moves as a whole, while in a
        // composite the components already placed stay put and only the phantom moves.
        const std::int32_t d = std::int32_t(((std::int64_t(z.x[n]) + 32) & ~std::int64_t(63)) - z.x[n]);
        if (!composite)
            for (std::uint32_t i = 0; i < n + 4; ++i) shift(z.x[i], d);
        else
            shift(z.x[n], d);
        // The instructions measure against ox and oy, so these must take the shifted positions,
        // and no point may start out as touched.
        for (std::uint32_t i = 0; i < n + 4; ++i) {
            z.ox[i] = z.x[i];
            z.oy[i] = z.y[i];
            z.touch[i] = 0;
        }
        z.x[n] = z.ox[n] = saturate((std::int64_t(z.x[n]) + 32) & ~std::int64_t(63));
        // The advance is recomputed from font units as 16.16 pixels, then rounded to 26.6 and to a
        // whole pixel. At 12 pixels per em, 1139 units of 2048 give 437376, then 427, then 448,
        // which is 7 pixels from an origin at 0.
        const std::int64_t span = ttMulDiv16(c.pixelsPerEm, z.oox[n + 1] - z.oox[n], c.unitsPerEm);
        z.x[n + 1] = saturate((std::int64_t(z.x[n]) + ((span + 0x200) >> 10) + 32) & ~std::int64_t(63));
    }
    // Each pass, component or composite, starts from the default graphics state, so settings made
    // by one component's instructions do not reach the next.
    g.preProgramRunning = 0;
    g.ppem = std::uint16_t((std::int64_t(c.pixelsPerEm) + 0x8000) >> 16);
    g.pointSize = std::uint16_t((std::int64_t(c.pointSize) + 0x8000) >> 16);
    g.pixelsPerEm = c.pixelsPerEm;
    g.working = g.defaults;
    if (!hinted || instructions.n == 0) return;
    if (composite) {
        // The composite's instructions see the assembled, fitted outline
        // as its font-unit and unhinted positions.
        const std::int32_t em = std::int32_t(std::int64_t(c.unitsPerEm) * 1024 > 0x7FFFFFFF ? 0x7FFFFFFF
                                                                                          : c.unitsPerEm * 1024);
        // Converts 26.6 pixels back to font units; the 1024 in em makes up the difference between
        // 26.6 and the 16.16 pixelsPerEm. At 16 pixels per em and 2048 units, x = 64 (one pixel)
        // becomes 128 units.
        for (std::uint32_t i = 0; i < n + 4; ++i) {
            z.oox[i] = ttMulDiv(z.x[i], em, c.pixelsPerEm);
            z.ooy[i] = ttMulDiv(z.y[i], em, c.pixelsPerEm);
        }
    }
    TtZone zone{z.x, z.y, z.ox, z.oy, z.oox, z.ooy, z.onCurve, std::int16_t(contours), z.starts, z.ends, z.touch};
    // The phantoms are part of the zone the program runs on, so it may move them. A nonzero result
    // is an error code and is escaped unchanged.
    if (std::uint32_t r = ttGlyphProgramRun(c, TtRunZone{zone, n + 4}, instructions)) ttEscape(r);
}

// Decodes a simple glyph at the zone's next free point; answers its point
// count and sets its instructions.
std::uint32_t simpleGlyphRead(TtContext& c, const TtBytes& data, const GlyphHeader& h, const ZoneView& z,
                              TtBytes* code)
{
    // The zone must hold the glyph's points, its phantoms and its
    // contours after those already placed; indices are 16-bit.
    auto room = [&](std::uint32_t n, std::uint32_t k) {
        const std::uint32_t through = std::uint32_t(c.totalPoints) + n + 4;
        const std::uint32_t contours = std::uint32_t(c.totalContours) + k;
        if (through > zonePointCapacity(c) || through > 0x7FFF || contours > zoneContourCapacity(c) ||
            contours > 0x7FFF)
            ttEscape(kTtTooManyPoints);
    };
    if (data.n == 0) { // an empty glyph: one on-curve point at the origin
        room(1, 1);
        z.starts[0] = z.ends[0] = 0;
        z.onCurve[0] = 1;
        z.oox[0] = z.ooy[0] = 0;
        c.totalContours = std::int16_t(c.totalContours + 1);
        return 1;
    }
    std::int32_t k = h.contours;
    if (k > c.maxp[kMaxpContours]) ttEscape(kTtTooManyContours);
    // The contour count must be checked here, before the loop below writes starts and ends; the
    // points are checked once their number is known.
    room(0, std::uint32_t(k));
    std::uint32_t at = 10, n = 0;
    // n runs one past the last end point, so it is both the next contour's start and the point
    // count so far. Ends 3 and 7 give contours 0 to 3 and 4 to 7, and n = 8.
    for (std::int32_t i = 0; i < k; ++i) {
        std::int32_t e = data.u16(at + 2 * std::uint32_t(i));
        if (e < std::int32_t(n)) ttEscape(kTtBadData); // end points must rise
        z.starts[i] = std::int16_t(n);
        z.ends[i] = std::int16_t(e);
        n = std::uint32_t(e) + 1;
    }
    at += 2 * std::uint32_t(k);
    if (n > c.maxp[kMaxpPoints]) ttEscape(kTtTooManyPoints);
    // Has to come before the flags are stored, since they go straight into the zone.
    room(n, std::uint32_t(k));
    std::uint32_t instructions = data.u16(at);
    if (instructions > c.maxp[kMaxpSizeOfInstructions]) ttEscape(kTtInstructionsTooLong);
    // The instruction bytes are not copied: the code points into the glyph's block, which
    // glyphRead keeps alive until glyphFit has run them.
    data.need(at + 2, instructions);
    *code = TtBytes{data.p + at + 2, instructions};
    at += 2 + instructions;
    // Flags; a repeat may not run past the glyph's points.
    for (std::uint32_t i = 0; i < n;) {
        // The whole flag byte is parked in onCurve, because both coordinate passes need it. With
        // bit 0x08 the next byte counts extra repeats, so a 3 there covers four points.
        std::uint8_t f = data.u8(at++);
        std::uint32_t times = 1;
        if (f & 0x08) times += data.u8(at++);
        if (times > n - i) ttEscape(kTtBadData);
        while (times--) z.onCurve[i++] = f;
    }
    // Coordinates are deltas. With the short bit a byte follows and the other bit is its sign;
    // without it, the other bit means no change and its absence a signed word. For x, flag 0x12
    // and byte 5 add 5, and flag 0x02 subtracts 5. At most 0x7FFF points of 16-bit deltas cannot
    // overflow the sum.
    auto coordinates = [&](std::int32_t* out, std::uint8_t shortBit, std::uint8_t sameBit) {
        std::int32_t v = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint8_t f = z.onCurve[i];
            if (f & shortBit) {
                std::int32_t d = data.u8(at++);
                v += (f & sameBit) ? d : -d;
            } else if (!(f & sameBit)) {
                v += data.s16(at);
                at += 2;
            }
            out[i] = v;
        }
    };
    // The x deltas of the whole glyph precede the y deltas and both passes advance the same
    // position, so this order is fixed.
    coordinates(z.oox, 0x02, 0x10);
    coordinates(z.ooy, 0x04, 0x20);
    for (std::uint32_t i = 0; i < n; ++i) z.onCurve[i] &= 1;
    // Bit 1 marks a glyph's first point when the component flags lack 0x10. It must be set after
    // the masking above, and readers of on-curve state must test bit 0 alone. ttGlyphLoadAndFit
    // starts with 0x10 set, so a plain top-level glyph gets no mark.
    if (n && !(c.componentFlags & 0x10)) z.onCurve[0] |= 2;
    c.totalContours = std::int16_t(c.totalContours + k);
    return n;
}

// Replaces the upper 2x2 part of m by s times m, so s acts on the point first. The old rows are
// copied because both new rows need both of them.
void matrixConcat2x2(std::int32_t* m, const Fixed* s)
{
    std::int32_t r0[2] = {m[0], m[1]}, r1[2] = {m[3], m[4]};
    for (int j = 0; j < 2; ++j) {
        m[j] = sum(fixmul(s[0], r0[j]), fixmul(s[1], r1[j]));
        m[3 + j] = sum(fixmul(s[2], r0[j]), fixmul(s[3], r1[j]));
    }
}

// The same product for a diagonal s, without the cross terms.
void matrixScaleRows(std::int32_t* m, Fixed xs, Fixed ys)
{
    m[0] = fixmul(m[0], xs);
    m[1] = fixmul(m[1], xs);
    m[3] = fixmul(m[3], ys);
    m[4] = fixmul(m[4], ys);
}

// The component was scaled with its own stretches. Here they are divided out, the full component
// matrix is applied, and the instance's stretches go back on, so that components share one space.
// It must run while componentMatrix still holds this component's transform, before the loop
// restores it.
void componentTransform(TtContext& c, const ZoneView& z, std::uint32_t n)
{
    const std::int32_t* m = c.componentMatrix;
    if (m[1] == 0 && m[3] == 0 && m[0] >= 0 && m[4] >= 0) return; // done by the stretches
    for (std::uint32_t i = 0; i < n + 4; ++i) {
        // A zero stretch cannot be divided out, so the component collapses onto its origin.
        if (c.xStretch == 0 || c.yStretch == 0) {
            z.x[i] = z.y[i] = z.ox[i] = z.oy[i] = 0;
            continue;
        }
        std::int32_t x = fixedDiv(z.x[i], c.xStretch), y = fixedDiv(z.y[i], c.yStretch);
        pointTransform(&x, &y, m);
        z.x[i] = z.ox[i] = fixmul(x, c.instanceXStretch);
        z.y[i] = z.oy[i] = fixmul(y, c.instanceYStretch);
        pointTransform(&z.oox[i], &z.ooy[i], m);
    }
}

// Reads glyph `glyph` into the zone after `c.totalPoints`; answers its point count.
std::uint32_t glyphRead(TtContext& c, std::uint16_t glyph, bool hinted, int depth)
{
    if (depth > kComponentDepthMax) ttEscape(kTtBadContourCount);
    if (glyph >= c.maxp[kMaxpNumGlyphs]) ttEscape(kTtGlyphRange);
    ttHorizontalMetrics(c, glyph, &c.advance, &c.sideBearing);
    TtBlock block(c);
    glyphData(c, glyph, block);
    const TtBytes data = block.bytes;
    c.glyphLength = data.n;
    GlyphHeader h;
    if (data.n) {
        h.contours = data.s16(0);
        h.xMin = data.s16(2);
    }
    // Marks where this glyph starts in the zone. A simple glyph leaves totalPoints alone and the
    // enclosing composite advances it, while totalContours grows inside simpleGlyphRead.
    const std::uint32_t base = std::uint32_t(c.totalPoints), contourBase = std::uint32_t(c.totalContours);
    if (h.contours >= 0) {
        ZoneView z = viewAt(c.glyph, base, contourBase);
        TtBytes code;
        std::uint32_t n = simpleGlyphRead(c, data, h, z, &code);
        c.pointCount = std::int16_t(n);
        glyphFit(c, z, n, std::uint32_t(c.totalContours) - contourBase, h.xMin, false, hinted, code);
        return n;
    }
    if (h.contours != -1) ttEscape(kTtBadContourCount);
    std::uint32_t at = 10;
    std::uint16_t flags;
    // Reading a component overwrites the context's advance and side bearing, so the composite's
    // values are held here and put back for its own pass.
    const std::uint16_t advance = c.advance;
    // The first two phantom points of a component whose metrics the
    // composite uses (each composite level keeps its own).
    std::int32_t savedPhantoms[4] = {};
    bool savedPhantomsValid = false;
    const std::int16_t bearing = c.sideBearing;
    do {
        flags = data.u16(at);
        std::uint16_t component = data.u16(at + 2);
        at += 4;
        std::int32_t a1, a2;
        // Bit 0x0001 selects words over bytes, and 0x0002 offsets over point numbers. Byte offsets
        // are signed and byte point numbers unsigned; words are read as signed for both.
        if (flags & 0x0001) {
            a1 = data.s16(at);
            a2 = data.s16(at + 2);
            at += 4;
        } else if (flags & 0x0002) {
            a1 = std::int8_t(data.u8(at));
            a2 = std::int8_t(data.u8(at + 1));
            at += 2;
        } else {
            a1 = data.u8(at);
            a2 = data.u8(at + 1);
            at += 2;
        }
        Fixed s[4] = {kFixedOne, 0, 0, kFixedOne};
        bool scaled = true;
        // Component scales are 2.14, and times 4 makes them 16.16: 0x2000 becomes 32768, one half.
        if (flags & 0x0008) {
            s[0] = s[3] = data.s16(at) * 4;
            at += 2;
        } else if (flags & 0x0040) {
            s[0] = data.s16(at) * 4;
            s[3] = data.s16(at + 2) * 4;
            at += 4;
        } else if (flags & 0x0080) {
            for (int i = 0; i < 4; ++i) s[i] = data.s16(at + 2 * std::uint32_t(i)) * 4;
            at += 8;
        } else {
            scaled = false;
        }
        // The saved matrices live in this call's frame, so each nesting level restores its own.
        // After an escape ttGlyphLoadAndFit restores the instance matrix instead.
        std::int32_t savedInstance[9], savedComponent[9];
        const std::uint8_t savedIdentity = c.componentIdentity;
        if (scaled) {
            std::memcpy(savedInstance, c.matrix, sizeof savedInstance);
            std::memcpy(savedComponent, c.componentMatrix, sizeof savedComponent);
            if (flags & 0x0080) {
                matrixConcat2x2(c.matrix, s);
                matrixConcat2x2(c.componentMatrix, s);
            } else {
                matrixScaleRows(c.matrix, s[0], s[3]);
                matrixScaleRows(c.componentMatrix, s[0], s[3]);
            }
            // The stretches must be derived again before the component is read, because scalePoint
            // applies them to its points.
            ttTransformClassify(c);
            c.componentIdentity = 0;
        }
        // Set before the recursive call, since simpleGlyphRead looks at these flags to mark the
        // first point.
        c.componentFlags = std::int16_t(flags);
        const std::uint32_t start = std::uint32_t(c.totalPoints), contoursBefore = std::uint32_t(c.totalContours);
        std::uint32_t n = glyphRead(c, component, hinted, depth + 1);
        ZoneView z = viewAt(c.glyph, start, contoursBefore);
        if (!c.componentIdentity) componentTransform(c, z, n);
        std::int32_t dx, dy;
        if (flags & 0x0002) {
            // The offset takes the instance's stretch, not the component's scale, so a half-size
            // component still moves by its full offset.
            const TtGlobalState& g = c.globals();
            dx = g.scale(g, a1);
            dy = g.scale(g, a2);
            if (!g.nearIdentity) {
                dx = fixmul(dx, c.instanceXStretch);
                dy = fixmul(dy, c.instanceYStretch);
            }
            // Rounds the offset to whole pixels, with or without hinting: 100 becomes 128.
            if (flags & 0x0004) {
                dx = saturate((std::int64_t(dx) + 32) & ~std::int64_t(63));
                dy = saturate((std::int64_t(dy) + 32) & ~std::int64_t(63));
            }
        } else {
            // Point matching: a point of the glyph so far meets one of this component.
            if (std::uint32_t(a1) >= start - base || std::uint32_t(a2) >= n) ttEscape(kTtBadData);
            // a1 counts from this composite's first point and a2 from the component's. The range
            // check compares unsigned values, so a negative number is refused, and a first
            // component has no earlier point to match.
            dx = std::int32_t(std::uint32_t(c.glyph.x[base + std::uint32_t(a1)]) - std::uint32_t(z.x[a2]));
            dy = std::int32_t(std::uint32_t(c.glyph.y[base + std::uint32_t(a1)]) - std::uint32_t(z.y[a2]));
        }
        // The composite takes this component's metrics as they were
        // before its offset: the offset moves the outline, not the origin.
        if (flags & 0x0200) {
            // If several components carry this flag, the last one wins.
            savedPhantoms[0] = z.x[n];
            savedPhantoms[1] = z.y[n];
            savedPhantoms[2] = z.x[n + 1];
            savedPhantoms[3] = z.y[n + 1];
            savedPhantomsValid = true;
        }
        // The component's phantoms move along with its outline. The font-unit positions stay as
        // they are; glyphFit rebuilds them from the pixels if the composite has instructions to
        // run.
        for (std::uint32_t i = 0; i < n + 4; ++i) {
            shift(z.x[i], dx);
            shift(z.y[i], dy);
            shift(z.ox[i], dx);
            shift(z.oy[i], dy);
        }
        const std::uint32_t k = std::uint32_t(c.totalContours) - contoursBefore;
        // Contour indices change from component-relative to composite-relative. After 8 earlier
        // points, a contour 0 to 3 becomes 8 to 11; an enclosing composite adds its own base in
        // turn.
        for (std::uint32_t i = 0; i < k; ++i) {
            z.starts[i] = std::int16_t(z.starts[i] + (start - base));
            z.ends[i] = std::int16_t(z.ends[i] + (start - base));
        }
        // Advances past the outline but not the phantoms, so the next component overwrites those
        // four points.
        c.totalPoints = std::int16_t(start + n);
        if (scaled) {
            // The matrix has to be back before it is classified, or the next component's offsets
            // and points would use this one's stretches.
            std::memcpy(c.matrix, savedInstance, sizeof savedInstance);
            ttTransformClassify(c);
            std::memcpy(c.componentMatrix, savedComponent, sizeof savedComponent);
            c.componentIdentity = savedIdentity;
        }
    } while (flags & 0x0020);
    // The composite's own pass: its phantom points after all components.
    const std::uint32_t n = std::uint32_t(c.totalPoints) - base;
    if (c.totalPoints + 4u > zonePointCapacity(c)) ttEscape(kTtTooManyPoints);
    c.advance = advance;
    c.sideBearing = bearing;
    c.glyphLength = data.n;
    TtBytes code;
    // The instructions follow the last component record, and their presence is read from that
    // record's flags.
    if (flags & 0x0100) {
        const std::uint32_t length = data.u16(at);
        if (length > c.maxp[kMaxpSizeOfInstructions]) ttEscape(kTtInstructionsTooLong);
        data.need(at + 2, length);
        code = TtBytes{data.p + at + 2, length};
    }
    ZoneView z = viewAt(c.glyph, base, contourBase);
    glyphFit(c, z, n, std::uint32_t(c.totalContours) - contourBase, h.xMin, true, hinted, code);
    // Done after the fit so that the chosen component's origin and advance replace those the
    // composite's own pass produced.
    if (savedPhantomsValid) {
        z.x[n] = savedPhantoms[0];
        z.y[n] = savedPhantoms[1];
        z.x[n + 1] = savedPhantoms[2];
        z.y[n + 1] = savedPhantoms[3];
    }
    // Hands the zone position back as it was found; the enclosing composite adds the returned
    // count itself.
    c.totalPoints = std::int16_t(base);
    return n;
}

// The outline was fitted in stretched space, so the stretch is divided out and the matrix applied.
// Without perspective the two merge into one 2x2 matrix: a quarter turn (0, 1, -1, 0) with
// stretches of 1 sends (x, y) to (-y, x). With perspective the points go one at a time, and a zero
// stretch puts them at the origin.
void glyphToDevice(TtContext& c, std::uint32_t n)
{
    if (c.nearIdentity) return;
    const TtZone& z = c.glyph;
    const std::int32_t* m = c.matrix;
    const TtGlobalState& g = c.globals();
    for (std::uint32_t i = 0; i < n + 4; ++i) {
        if (g.xStretch == 0 || g.yStretch == 0) {
            z.x[i] = z.y[i] = 0;
        } else if (hasPerspective(m)) {
            z.x[i] = fixedDiv(z.x[i], g.xStretch);
            z.y[i] = fixedDiv(z.y[i], g.yStretch);
            pointTransform(&z.x[i], &z.y[i], m);
        }
    }
    if (g.xStretch == 0 || g.yStretch == 0 || hasPerspective(m)) return;
    Fixed f = fixedDiv(m[0], g.xStretch), gg = fixedDiv(m[1], g.xStretch);
    Fixed o = fixedDiv(m[3], g.yStretch), t = fixedDiv(m[4], g.yStretch);
    for (std::uint32_t i = 0; i < n + 4; ++i) {
        std::int32_t x = z.x[i], y = z.y[i];
        z.x[i] = sum(fixmul(f, x), fixmul(o, y));
        z.y[i] = sum(fixmul(gg, x), fixmul(t, y));
    }
}

} // namespace

// Computes a * b / d with a 64-bit product, rounded and saturated. A zero divisor gives the bound
// matching the product's sign, and the high bound for a zero product.
std::int32_t ttMulDiv(std::int32_t a, std::int32_t b, std::int32_t d)
{
    std::int64_t p = std::int64_t(a) * b;
    if (d == 0) return p >= 0 ? kSaturateHigh : kSaturateLow;
    return saturate(roundedDivide(p, d));
}

// Takes just the low 16 bits of b and d, as signed values: a b of 40000 acts as -25536.
std::int32_t ttMulDiv16(std::int32_t a, std::int32_t b, std::int32_t d)
{
    return ttMulDiv(a, std::int16_t(b), std::int16_t(d));
}

// Rounds the magnitude and then applies the sign, so halves go away from zero: 3 times 0x2000 (one
// half) gives 2, and -3 gives -2. Only the low 16 bits of b count.
std::int32_t ttMul2Dot14(std::int32_t a, std::int32_t b)
{
    std::int64_t m = std::int64_t(std::abs(std::int64_t(a))) * std::abs(std::int32_t(std::int16_t(b)));
    std::int64_t r = (m + 8192) >> 14;
    return saturate(((a < 0) != (std::int16_t(b) < 0)) ? -r : r);
}

// Rounds halves upward rather than away from zero: -3 times 0x2000 gives -1, where ttMul2Dot14
// gives -2.
std::int16_t ttMul2Dot14Short(std::int16_t a, std::int16_t b)
{
    return std::int16_t((std::int32_t(a) * b + 8192) >> 14);
}

// The counterpart of pointTransform for 16.16 values: the perspective products are already in the
// format of m[8] and need no factor of 1024.
void ttMetricTransform(const std::int32_t* m, Fixed* x, Fixed* y)
{
    Fixed nx = sum(fixmul(m[0], *x), fixmul(m[3], *y));
    Fixed ny = sum(fixmul(m[1], *x), fixmul(m[4], *y));
    if (m[2] != 0 || m[5] != 0 || m[8] != kFixedOne) {
        Fixed w = saturate(std::int64_t(fracmul(m[2], *x)) + fracmul(m[5], *y) + m[8]);
        if (w != 0 && w != kFixedOne) {
            nx = fixedDiv(nx, w);
            ny = fixedDiv(ny, w);
        }
    }
    *x = nx;
    *y = ny;
}

// Folds the translation into the 2x2 part through the perspective terms, then moves the overall
// size into c.scale so that the largest of the four entries becomes 1.0. A diagonal of 2.0 with
// scale 1.0 ends as a diagonal of 1.0 with scale 2.0.
void ttMatrixReduce(TtContext& c)
{
    std::int32_t* m = c.matrix;
    // The caller's matrix may be anything: differences saturate.
    auto less = [](std::int32_t a, std::int32_t b) { return saturate(std::int64_t(a) - b); };
    if (m[2] != 0) {
        m[0] = less(m[0], ttMulDiv(m[2], m[6], m[8]));
        m[1] = less(m[1], ttMulDiv(m[2], m[7], m[8]));
    }
    if (m[5] != 0) {
        m[3] = less(m[3], ttMulDiv(m[5], m[6], m[8]));
        m[4] = less(m[4], ttMulDiv(m[5], m[7], m[8]));
    }
    m[6] = m[7] = 0;
    // Converts 2.30 to 16.16, so 0x40000000 becomes 0x10000. It must follow the divisions above,
    // which use m[8] in its original format.
    m[8] = std::int32_t((std::int64_t(m[8]) + 8192) >> 14);
    std::int32_t s = 0;
    for (int i : {0, 1, 3, 4}) s = intMax(s, saturate(std::abs(std::int64_t(m[i]))));
    // A matrix whose four entries are zero is left as it is, since there is nothing to divide by.
    if (s != kFixedOne && s != 0) {
        for (int i : {4, 3, 1, 0}) m[i] = fixedDiv(m[i], s);
        c.scale = fixmul(c.scale, s);
    }
}

// Derives the stretches, flags and identity marks from c.matrix, so it must run again after each
// change to that matrix, as the composite loop does on entering and leaving a scaled component.
void ttTransformClassify(TtContext& c)
{
    const std::int32_t* m = c.matrix;
    TtGlobalState& g = c.globals();
    c.nudge = 0;
    // The low byte holds the rounded pixels per em, capped at 255; the bits 0x400 (rotated) and
    // 0x1000 (stretched) are added above it.
    c.deviceFlags = std::uint32_t(intMin(std::int32_t((std::int64_t(c.pixelsPerEm) + 0x8000) >> 16), 255));
    c.nearIdentity = nearIdentity(m) || (m[0] == kFixedOne && m[4] == kFixedOne && !m[1] && !m[2] && !m[3] && !m[5]);
    if (c.nearIdentity) {
        g.xStretch = g.yStretch = kFixedOne;
    } else {
        g.xStretch = axisStretch(m[0], m[1], &c.nudge);
        g.yStretch = axisStretch(m[3], m[4], &c.nudge);
        if (rotated(m)) c.deviceFlags |= 0x400;
    }
    if (g.xStretch != kFixedOne || g.yStretch != kFixedOne) c.deviceFlags |= 0x1000;
    g.nearIdentity = c.nearIdentity;
    // Bit 0 is rotation. Bit 1 is set when the diagonal entries differ in magnitude, so a pure
    // mirror with m[4] = -m[0] leaves it clear.
    g.matrixBits = std::uint8_t((rotated(m) ? 1 : 0) | ((m[4] != m[0] && std::int64_t(m[4]) + m[0] != 0) ? 2 : 0));
}

// Reduces pixels per em over units per em to a small fraction and picks the cheapest routine for
// it. At 12 pixels and 2048 units, n/d shrinks to 6/1024 and then 384/1024 for 26.6 output, which
// is a shift by 10. 12.5 pixels and 1000 units give 3200/4000, which needs the division.
void ttScaleChoose(TtContext& c, std::uint32_t count, std::int32_t* destination, const TtBytes& source)
{
    TtGlobalState& g = c.globals();
    std::int64_t n = c.pixelsPerEm, d = std::int64_t(c.unitsPerEm) << 16;
    std::uint64_t both = std::uint64_t(n | d);
    int z = both ? __builtin_ctzll(both) - 1 : 0;
    if (z > 0) {
        n >>= z;
        d >>= z;
    }
    // The factor 64 turns pixels into 26.6. Below this limit the product still fits 31 bits; above
    // it the denominator is divided instead, which may bring it to zero, hence the guard that
    // follows.
    if (n < 0x2000000) n *= 64;
    else d >>= 6;
    if (d <= 0) d = 1;
    if (n >= 0x8000) {
        g.scale = scaleByMultiply;
        g.multiplier = saturate(roundedDivide(n * 65536, d));
    } else if ((d & (d - 1)) == 0) {
        g.scale = scaleByShift;
        g.numerator = std::int32_t(n);
        g.denominator = saturate(d);
        g.shift = __builtin_ctzll(std::uint64_t(d));
    } else {
        g.scale = scaleByDivide;
        g.numerator = std::int32_t(n);
        g.denominator = saturate(d);
    }
    // Scales the signed 16-bit font-unit values with the routine just chosen; glyph points later
    // go through the same g.scale.
    for (std::uint32_t i = 0; i < count; ++i) destination[i] = g.scale(g, source.s16(2 * i));
}

// Needs ttScaleChoose and ttTransformClassify to have run for the current size and matrix, because
// it takes g.scale and the stretches as it finds them.
void ttGlyphLoadAndFit(TtContext& c, bool hinted)
{
    TtGlobalState& g = c.globals();
    // Kept apart from g's stretches, which change while a scaled component is being read.
    c.instanceXStretch = g.xStretch;
    c.instanceYStretch = g.yStretch;
    c.totalContours = 0;
    c.totalPoints = 0;
    c.componentFlags = 0x0010;
    std::memset(c.componentMatrix, 0, sizeof c.componentMatrix);
    c.componentMatrix[0] = c.componentMatrix[4] = c.componentMatrix[8] = kFixedOne;
    c.componentIdentity = 1;
    const std::int32_t instance[9] = {c.matrix[0], c.matrix[1], c.matrix[2], c.matrix[3], c.matrix[4],
                                      c.matrix[5], c.matrix[6], c.matrix[7], c.matrix[8]};
    try {
        // The instructions may switch glyph programs off for the instance.
        hinted = hinted && !(g.working.instructControl & 1);
        std::uint32_t n = glyphRead(c, c.glyphIndex, hinted, 0);
        c.pointCount = std::int16_t(n);
    } catch (...) {
        // A component escaped with the instance matrix scaled: put it back.
        std::memcpy(c.matrix, instance, sizeof instance);
        ttTransformClassify(c);
        throw;
    }
    c.glyph.contours = c.totalContours;
    // Read after the load, so it reflects the outermost glyph's pass, which runs last, and not a
    // component's.
    c.scanControl = g.working.scanControl;
    glyphToDevice(c, std::uint32_t(c.pointCount));
}

// Places the outline by its top-left corner and sends it to the sink as lines and cubic curves.
// The point arrays are reversed in place, so a second call on the same answer would walk the
// contours the other way round.
void ttOutlineToPath(const TtAnswer& a, const TtOutlineSink& sink, void* caller)
{
    sink.begin(caller);
    std::int32_t mx = kSaturateHigh, my = kSaturateLow;
    for (int k = 0; k < a.contours; ++k) {
        // Contours of fewer than three points are not drawn, so they must not influence the corner
        // either.
        if (a.ends[k] - a.starts[k] < 2) continue;
        for (int i = a.starts[k]; i <= a.ends[k]; ++i) {
            mx = intMin(mx, a.x[i]);
            my = intMax(my, a.y[i]);
        }
    }
    // Sums are taken in 64 bits: the points may lie anywhere.
    const std::int64_t ox = std::int64_t(mx) - ((std::int64_t(a.cornerFromOrigin2.x) + 0x200) >> 10);
    const std::int64_t oy = std::int64_t(my) - ((std::int64_t(a.cornerFromOrigin2.y) + 0x200) >> 10);
    for (int k = 0; k < a.contours; ++k) {
        // Emitting y downwards mirrors the outline and so turns each contour's direction round;
        // reversing the point order turns it back.
        for (int i = a.starts[k], j = a.ends[k]; i < j; ++i, --j) {
            std::swap(a.x[i], a.x[j]);
            std::swap(a.y[i], a.y[j]);
            std::swap(a.onCurve[i], a.onCurve[j]);
        }
    }
    auto emit = [&](std::int64_t x, std::int64_t y) {
        // The shift by 10 takes 26.6 to 16.16 and is done unsigned, so extreme coordinates wrap
        // instead of overflowing.
        return TtVector{Fixed(std::uint32_t(x - ox) << 10), Fixed(std::uint32_t(oy - y) << 10)};
    };
    auto on = [&](int i) { return (a.onCurve[i] & 1) != 0; };
    for (int k = 0; k < a.contours; ++k) {
        const int s = a.starts[k], e = a.ends[k];
        if (e - s <= 1) continue;
        int first = s;
        bool viaSecond = false;
        std::int64_t cx, cy;
        // A path must start on the curve: at the first point, else the second, else midway between
        // the two, where TrueType implies an on-curve point.
        if (on(s)) {
            cx = a.x[s], cy = a.y[s];
        } else if (on(s + 1)) {
            first = s + 1;
            viaSecond = true;
            cx = a.x[s + 1], cy = a.y[s + 1];
        } else {
            cx = (std::int64_t(a.x[s]) + a.x[s + 1]) >> 1, cy = (std::int64_t(a.y[s]) + a.y[s + 1]) >> 1;
        }
        sink.moveto(emit(cx, cy), caller);
        // Emits the line or curve for point i and answers 1 when the curve ended on the next
        // point, which the loop then skips. Neighbours wrap around the contour's ends.
        auto segment = [&](int i) {
            const int prev = i == s ? e : i - 1, next = i == e ? s : i + 1;
            if (on(i)) {
                sink.lineto(emit(a.x[i], a.y[i]), caller);
                cx = a.x[i], cy = a.y[i];
                return 0;
            }
            const std::int64_t qx = a.x[i], qy = a.y[i];
            std::int64_t c1x, c1y, c2x, c2y, ex, ey;
            int consumed = 0;
            // Raises a quadratic to a cubic, whose control points lie two thirds of the way to q:
            // from 0 with q = 30 the first is 20. If the previous point is off the curve, the
            // start is the midpoint, and substituting it gives (prev + 5q)/6: from 0 and 30 that
            // is 25.
            if (on(prev)) c1x = (a.x[prev] + 2 * qx) / 3, c1y = (a.y[prev] + 2 * qy) / 3;
            else c1x = (a.x[prev] + 5 * qx) / 6, c1y = (a.y[prev] + 5 * qy) / 6;
            if (on(next)) {
                c2x = (a.x[next] + 2 * qx) / 3, c2y = (a.y[next] + 2 * qy) / 3;
                ex = a.x[next], ey = a.y[next];
                consumed = 1;
            } else {
                c2x = (5 * qx + a.x[next]) / 6, c2y = (5 * qy + a.y[next]) / 6;
                ex = (qx + a.x[next]) >> 1, ey = (qy + a.y[next]) >> 1;
            }
            sink.curveto(emit(cx, cy), emit(c1x, c1y), emit(c2x, c2y), emit(ex, ey), caller);
            cx = ex, cy = ey;
            return consumed;
        };
        for (int i = first + 1; i <= e;) i += segment(i) ? 2 : 1;
        // Closes the contour back to its start. If the last curve already ended there, this adds a
        // zero-length line.
        segment(s);
        if (viaSecond) segment(s + 1);
        sink.close(caller);
    }
}
