// Colour-rendering grids: the CIE pipeline sampled once into a 17 x 17 x 17
// grid of device bytes (or the RenderTable addressed the same way), look-up
// records that take a sample byte straight to a cell and a fraction, and
// the integer interpolation the converters run per pixel.
#include <cmath>
#include <cstring>

#include "interp/colour/cie.h"
#include "interp/colour/colourSpace.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/colour/colourRendering.h"

namespace {

constexpr std::uint32_t kFatalDestination = 0x39240001u;
// Seventeen nodes make sixteen intervals per axis. gridRangeAlign and colourGridBuild write that
// 16 (and node 15) as literals, so they have to change together with this constant.
constexpr int kNodes = 17;

// Set just before the build raises for a failure of its own, so that the
// callers fall back only on those.
bool ownFailure = false;
// Counts down on successful allocations and stays at 0 once there, so every later allocation fails
// too until the hook is set again; -1 turns it off.
std::int32_t allocFailAfter = -1;

[[noreturn]] void buildFails()
{
    ownFailure = true;
    raisePSError(kErrCodeLimitCheck);
}

// Does not return null: a failed allocation leaves through buildFails, which marks it as the
// build's own. With the hook at 2, two calls succeed and the third raises.
void* tableAlloc(std::uint32_t bytes)
{
    if (allocFailAfter == 0)
        buildFails();
    if (allocFailAfter > 0)
        --allocFailAfter;
    void* p = memAlloc(bytes);
    if (!p)
        buildFails();
    return p;
}

// round half away from zero, saturated to 32 (16) bits.
std::int32_t round32(double v)
{
    return colourTruncate(v < 0 ? v - 0.5 : v + 0.5);
}
std::int16_t round16(double v)
{
    std::int32_t r = round32(v);
    return std::int16_t(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

// Takes 64 bits so that a wide sum can be limited before it is narrowed.
std::int32_t clampIndex(std::int64_t v, std::int32_t hi) { return std::int32_t(v < 0 ? 0 : (v > hi ? hi : v)); }

// ---- Stage tables ----

void stageTableSample(ColourStage* st, int c, int n, float a, const float* rangeABC)
{
    // Samples component c at n + 1 evenly spaced inputs from the low to the high end of its range.
    // The block is stored in the stage before any procedure runs, so the chain already holds it if
    // a procedure raises.
    auto* table = static_cast<std::int16_t*>(tableAlloc(std::uint32_t(n + 1) * 2));
    st->tables[c] = table;
    float lo = st->ranges[2 * c], hi = st->ranges[2 * c + 1];
    float base = 0.0f, top = 0.0f, scale;
    bool last = st->following == nullptr;
    // An inner stage is scaled about zero, so that the range end with the larger absolute output
    // becomes a; values in between that go beyond it saturate at 16 bits. The last stage instead
    // maps the rendering's RangeABC onto 0..a, after clamping to it.
    if (!last) {
        float ylo = lo, yhi = hi;
        colourStageEvaluate(&ylo, c, st);
        colourStageEvaluate(&yhi, c, st);
        float g = std::fabs(ylo) > std::fabs(yhi) ? ylo : yhi;
        scale = g == 0.0f ? 0.0f : a / std::fabs(g);
    } else {
        base = rangeABC[2 * c];
        top = rangeABC[2 * c + 1];
        scale = (top - base) == 0.0f ? 0.0f : a / (top - base);
    }
    float width = (hi - lo) / float(n);
    for (int k = 0; k <= n; ++k) {
        float y = float(k) * width + lo;
        colourStageEvaluate(&y, c, st);
        if (last)
            y = y < base ? base : (y > top ? top : y);
        float v = (y - base) * scale;
        std::int32_t e = colourTruncate(v > 0 ? double(v) + 0.5 : double(v) - 0.5);
        table[k] = std::int16_t(e > 32767 ? 32767 : (e < -32768 ? -32768 : e));
    }
}

// Prepares output j of a stage for integer arithmetic. The incoming integers give, through column
// j, x times the real value; the coefficients, offset and shift turn that into a table index from
// 0 at the low end of the range to 1020 at the high end.
void stageFixedPointSet(ColourStage* p, int j, float x, const float rangeLoHi[2])
{
    float lo = rangeLoHi[0], hi = rangeLoHi[1];
    float c[3] = {p->matrix[j], p->matrix[3 + j], p->matrix[6 + j]};
    float t = std::fmax(std::fabs(c[0]), std::fmax(std::fabs(c[1]), std::fabs(c[2])));
    // Either case would divide by zero below. With everything zero the sum is 0 and the stage
    // reads entry 0; when lo equals hi all entries of the table were sampled at the same input
    // anyway.
    if (t == 0.0f || lo == hi) {
        p->coefficients[j] = p->coefficients[3 + j] = p->coefficients[6 + j] = 0;
        p->shifts[j] = 0;
        p->offsets[j] = 0;
        return;
    }
    double k = double(x) * (32767.0 / double(t));
    double d = std::fabs(double(round32(k * hi)) - double(round32(k * lo)));
    // A range too narrow for 1021 steps (or not a number) has no fixed
    // point: the build fails and colours are evaluated exactly.
    if (!(d >= 1020.0))
        buildFails();
    // The largest power of two that still keeps the biggest coefficient within 16 bits. For x =
    // 32767, a largest coefficient of 1 and range 0..1, d is about 1.07e9, d / 1020 about 1052624,
    // and the shift is 20.
    std::int32_t shift = std::int32_t(std::trunc(std::log10(d / 1020.0) / std::log10(2.0)));
    if (shift > 30)
        buildFails();
    // In that same case scale is about 32641, so the coefficient is 32641 and the offset is
    // -524288. An input of 32767 then gives 1070071935, which shifted right by 20 is 1020, the
    // last entry.
    double scale = std::ldexp(1.0, shift) * 1020.0 / (double(x) * (double(hi) - double(lo)));
    // Half of the divisor is folded into the offset, so the plain right shift later rounds to
    // nearest instead of down.
    std::int64_t half = shift > 0 ? (std::int64_t(1) << (shift - 1)) : 0;
    p->offsets[j] = std::int32_t(std::int64_t(round32(double(x) * scale * lo)) - half);
    p->shifts[j] = std::int16_t(shift);
    for (int i = 0; i < 3; ++i)
        p->coefficients[3 * i + j] = round16(double(c[i]) * scale);
}

float stageEnd(const ColourStage* q, int i, int end)
{
    float v = q->ranges[2 * i + end];
    colourStageEvaluate(&v, i, q);
    return std::fabs(v);
}

// Turns the chain into integer tables, front to back. The first stage's matrix is not looked at,
// so a chain that starts with a matrix needs an identity stage put in front, as tablesBuild does.
// The matrices are rescaled in place, so a chain can go through here only once.
void stageTablesPrepare(ColourStage* first, const float* rangeABC)
{
    for (int c = 0; c < 3; ++c)
        stageTableSample(first, c, 255, first->following ? 32767.0f : 255.0f, rangeABC);
    for (ColourStage *q = first, *p = first->following; p; q = p, p = p->following) {
        float m[3];
        for (int i = 0; i < 3; ++i)
            m[i] = std::fmax(stageEnd(q, i, 0), stageEnd(q, i, 1));
        // The largest output size among the previous stage's components becomes their common
        // scale. Zero or a not-a-number is replaced by 1, which keeps the divisions below defined.
        float u = std::fmax(m[0], std::fmax(m[1], m[2]));
        if (!(u > 0.0f))
            u = 1.0f;
        // Each table of q was scaled by its own m[i], so row i takes that back and puts all three
        // on the scale x. With m = 2, 1, 1, u is 2: a second component of 1 is stored as 32767,
        // and the row factor 0.5 makes it count as 16383.5, which is x times 1.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                p->matrix[3 * i + j] *= m[i] / u;
        float x = 32767.0f / u;
        for (int j = 0; j < 3; ++j)
            stageFixedPointSet(p, j, x, &p->ranges[2 * j]);
        // These 1021 entries match the index limit of 1020 that colourGridBuild applies to the
        // shifted sum.
        for (int c = 0; c < 3; ++c)
            stageTableSample(p, c, 1020, p->following ? 32767.0f : 255.0f, rangeABC);
    }
}

// ---- Grid range ----

void decodeRange(const float* decode, float out[6])
{
    for (int i = 0; i < 6; ++i)
        out[i] = decode ? decode[i] : ((i & 1) ? 1.0f : 0.0f);
}

// Picks the ends of one grid axis so that the white value w, and the black value b where they are
// far enough apart, fall exactly on nodes and are not blended from neighbours. The result may
// reach outside mn..mx.
void gridRangeAlign(float w, float b, float mn, float mx, float* lo, float* hi)
{
    if (mn == mx) {
        *lo = *hi = mn;
        return;
    }
    auto node = [&](float k) { return k * (mx - mn) / 16.0f + mn; };
    float r = (w - mn) * 16.0f / (mx - mn), q = (b - mn) * 16.0f / (mx - mn);
    float t = std::trunc(r);
    // Less than two intervals apart, only w is aligned; a caller with one usable point passes it
    // twice and lands here. One end stays and the other moves outwards until the chosen node meets
    // w. For 0..1 and w = 0.05, r is 0.8, so lo becomes about -0.0133 and node 1 sits at 0.05.
    if (std::fabs(r - q) < 2.0f) {
        if (r == t) {
            *lo = mn, *hi = mx;
        } else if (r <= 1.0f) {
            *lo = mx - (mx - w) * (mx - mn) / (mx - node(1)), *hi = mx;
        } else if (16.0f - r <= 1.0f) {
            *lo = mn, *hi = mn + (w - mn) * (mx - mn) / (node(15) - mn);
        } else if (r - t <= 0.5f) {
            *lo = mn, *hi = mn + (w - mn) * (mx - mn) / (node(t) - mn);
        } else {
            *lo = mx - (mx - w) * (mx - mn) / (mx - node(t + 1)), *hi = mx;
        }
        return;
    }
    // Takes the first node at or above the lower point and the last at or below the upper one,
    // then stretches the axis so that f lands on b and g on w. For 0..1 with b = 0.05 and w = 0.95
    // these are nodes 1 and 15, giving about -0.0143 to 1.0143. A distance of two or more keeps g
    // and f apart.
    float pl = std::fmin(r, q), ph = std::fmax(r, q);
    float d = std::trunc(pl);
    if (pl != d)
        d += 1.0f;
    float e = std::trunc(ph);
    float f = node(d), g = node(e);
    float h = (w - b) / (g - f);
    *lo = (mn - f) * h + b;
    *hi = (mx - f) * h + b;
}

// Carries the white and black points backwards through the space's steps, in reverse order, to
// find which A, B, C produce them. If a matrix cannot be inverted, the decode range is used as it
// is.
void gridRangeFind(const ColourSpaceDescriptor* space, const float decode[6], float range[6])
{
    float p[2][3];
    std::memcpy(p[0], space->whitePoint, sizeof p[0]);
    std::memcpy(p[1], space->blackPoint, sizeof p[1]);
    auto throughInverse = [&](const float* m) {
        float inv[9];
        if (!matrixNotIdentity(m))
            return true;
        if (!matrixInvert3(m, inv))
            return false;
        vectorTransform3(p[0], inv);
        vectorTransform3(p[1], inv);
        return true;
    };
    auto throughProcs = [&](const std::uint32_t* evals, const ArenaOffset* procs) {
        if (!colourProceduresPresent(procs))
            return;
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 3; ++i)
                colourProcInvert(evals[i], procs[i], &p[k][i], p[k][i]);
    };
    if (!throughInverse(space->matrixLMN)) {
        std::memcpy(range, decode, 6 * sizeof(float));
        return;
    }
    throughProcs(space->decodeLMNEval, space->decodeLMNProc);
    if (!throughInverse(space->matrixABC)) {
        std::memcpy(range, decode, 6 * sizeof(float));
        return;
    }
    throughProcs(space->decodeABCEval, space->decodeABCProc);
    for (int i = 0; i < 3; ++i) {
        float mn = decode[2 * i], mx = decode[2 * i + 1];
        bool usable[2];
        for (int k = 0; k < 2; ++k) {
            float& x = p[k][i];
            if (mn == mx) {
                x = 0.0f;
                usable[k] = true;
                continue;
            }
            // Moves the point to the value that the nearest sample byte decodes to, so a node put
            // there meets a real sample. For 0..1, 0.9505 becomes 242 / 255. Points outside
            // 0..255, or not a number, do not take part in the alignment.
            double fd = std::trunc(double((x - mn) * 255.0f / (mx - mn)) + 0.5);
            usable[k] = fd >= 0.0 && fd <= 255.0;
            if (usable[k])
                x = float(fd) * (mx - mn) / 255.0f + mn;
        }
        float* lo = &range[2 * i];
        float* hi = &range[2 * i + 1];
        if (usable[0] && usable[1])
            gridRangeAlign(p[0][i], p[1][i], mn, mx, lo, hi);
        else if (usable[1])
            gridRangeAlign(p[1][i], p[1][i], mn, mx, lo, hi);
        else if (usable[0])
            gridRangeAlign(p[0][i], p[0][i], mn, mx, lo, hi);
        else
            *lo = mn, *hi = mx;
    }
}

// ---- Tables ----

void tProcTablesBuild(ColourRenderingState* s, const ColourRenderingBody* r)
{
    // The first table marks the set as present. The tables depend only on the rendering, so a
    // rebuild for another decode range or destination keeps them.
    if (!s->tProcs || s->tTables[0])
        return;
    for (int i = 0; i < r->outputs && i < 4; ++i) {
        // The index 0..1020 is a byte value times four, the finer result that
        // gridLookupInterpolate delivers when the record was made with tFlag set.
        auto* t = static_cast<std::uint8_t*>(tableAlloc(1021));
        s->tTables[i] = t;
        for (int j = 0; j <= 1020; ++j) {
            float x = float(j) * (1.0f / 1020.0f);
            colourProcedureCall(r->tEval[i], r->tProc[i], &x);
            t[j] = x <= 0.0f ? 0 : (x >= 1.0f ? 255 : std::uint8_t(std::trunc(255.0f * x + 0.5f)));
        }
    }
}

void renderTableRecordEnsure(ColourRenderingState* s, const ColourRenderingBody* r, int tFlag)
{
    if (gridLookupMatches(s->renderTableLookup, tFlag))
        return;
    gridLookupFree(s->renderTableLookup);
    // Cleared before the new record is made, because gridLookupCreate can raise and the state
    // would otherwise keep a freed pointer.
    s->renderTableLookup = nullptr;
    const std::int32_t n[3] = {r->na, r->nb, r->nc};
    float step[3], offset[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        step[i] = 255.0f / float(n[i] - 1);
    s->renderTableLookup =
        gridLookupCreate(tFlag, r->outputs, r->na, r->nb, r->nc, renderTableStrings(r), step, offset);
}

void undercolour(const SampledTransfer* t, std::int32_t x0, std::int32_t x1, std::int32_t x2, std::uint8_t* out)
{
    std::int32_t v[4];
    rgbToCmykAdditive(x0, x1, x2, t ? t->ucr : nullptr, t ? t->bg : nullptr, v);
    for (int i = 0; i < 4; ++i)
        out[i] = std::uint8_t(v[i]);
}

void colourGridBuild(ColourRenderingState* s, const ColourSpaceDescriptor* space, const ColourRenderingBody* r,
                     const SampledTransfer* transfer, const float decode[6], std::int32_t dest, ColourStage* first)
{
    s->kind = kRenderGrid;
    bool rt = r->renderTable != 0;
    std::int32_t m = rt ? r->outputs : 0;
    if (rt)
        renderTableRecordEnsure(s, r, 0);
    // With T procedures the grid holds the RenderTable's raw outputs, whatever the destination,
    // and the T tables are left to be applied after interpolation. Otherwise it holds finished
    // device bytes.
    std::int32_t entry = s->tProcs ? m : dest == kDestGray ? 1 : dest == kDestCmyk ? 4 : 3;
    s->gridSlabs = static_cast<std::uint8_t**>(tableAlloc(kNodes * sizeof(std::uint8_t*)));
    // Cleared so that gridDrop can walk all the pointers even when one of the slab allocations
    // below raises.
    std::memset(s->gridSlabs, 0, kNodes * sizeof(std::uint8_t*));
    for (int i = 0; i < kNodes; ++i)
        s->gridSlabs[i] = static_cast<std::uint8_t*>(tableAlloc(std::uint32_t(entry) * kNodes * kNodes));

    float range[6];
    gridRangeFind(space, decode, range);
    float step[3], offset[3];
    for (int i = 0; i < 3; ++i) {
        float mn = decode[2 * i], mx = decode[2 * i + 1], lo = range[2 * i], hi = range[2 * i + 1];
        if (mx != mn) {
            // Step and offset are in sample-byte units: where node 0 lies and how far apart the
            // nodes are. A range of -0.0143 to 1.0143 over a decode of 0..1 gives an offset of
            // about -3.64 and a step of 16.39, so node 1 is at 12.75.
            step[i] = 255.0f * (hi - lo) / ((mx - mn) * 16.0f);
            offset[i] = 255.0f * (lo - mn) / (mx - mn);
        } else {
            step[i] = 15.9375f;
            offset[i] = 0.0f;
        }
    }
    // The record copies the slab pointers, not their contents, so the slabs must exist by now but
    // can be filled afterwards.
    s->gridLookup = gridLookupCreate(s->tProcs, entry, kNodes, kNodes, kNodes,
                                     const_cast<const std::uint8_t* const*>(s->gridSlabs), step, offset);

    // With the decode range as its input range, the first stage's 256-entry tables are indexed
    // directly by a sample byte.
    std::memcpy(first->ranges, decode, 6 * sizeof(float));
    stageTablesPrepare(first, r->rangeABC);

    // Nodes are sampled at the nearest byte, and those outside the sample range take the value at
    // its edge: positions -3.64, 12.75 and 258.6 become bytes 0, 13 and 255.
    std::uint8_t nodes[3][kNodes];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < kNodes; ++k)
            nodes[i][k] = std::uint8_t(clampIndex(colourTruncate(double(offset[i] + step[i] * float(k)) + 0.5), 255));
    const std::uint32_t* w = grayWeightsInit();
    for (int a = 0; a < kNodes; ++a) {
        std::uint8_t* slab = s->gridSlabs[a];
        for (int b = 0; b < kNodes; ++b)
            for (int c = 0; c < kNodes; ++c) {
                std::int32_t y[3] = {first->tables[0][nodes[0][a]], first->tables[1][nodes[1][b]],
                                     first->tables[2][nodes[2][c]]};
                for (const ColourStage* p = first->following; p; p = p->following) {
                    std::int32_t o[3];
                    for (int j = 0; j < 3; ++j) {
                        // Three products of 16-bit values can reach about 3.2e9, beyond 32 bits.
                        // Limiting the shifted sum to 0..1020 also does the stage's range clamp.
                        // The results go to o first because all three sums need the old y.
                        std::int64_t sum = std::int64_t(p->coefficients[j]) * y[0] +
                                           std::int64_t(p->coefficients[3 + j]) * y[1] +
                                           std::int64_t(p->coefficients[6 + j]) * y[2] - p->offsets[j];
                        o[j] = clampIndex(sum >> p->shifts[j], 1020);
                    }
                    for (int j = 0; j < 3; ++j)
                        y[j] = p->tables[j][o[j]];
                }
                for (auto& v : y)
                    v = clampIndex(v, 255);
                std::uint8_t* e = slab + (b * kNodes + c) * entry;
                if (rt) {
                    std::int32_t v[4] = {0, 0, 0, 0};
                    gridLookupInterpolate(s->renderTableLookup, std::uint8_t(y[0]), std::uint8_t(y[1]),
                                          std::uint8_t(y[2]), m, v);
                    if (s->tProcs) {
                        for (int i = 0; i < m; ++i)
                            e[i] = std::uint8_t(clampIndex(v[i], 255));
                    } else if (dest == kDestGray) {
                        // The weights sum to 1 << 24 and 0x800000 is one half, so white gives 255
                        // and the sum still fits in 32 unsigned bits. With four outputs the
                        // weighted inks and the black are both taken from 255.
                        std::uint32_t g =
                            (w[0] * std::uint32_t(v[0]) + w[1] * std::uint32_t(v[1]) + w[2] * std::uint32_t(v[2]) +
                             0x800000u) >> 24;
                        e[0] = std::uint8_t(m == 3 ? (g > 255 ? 255 : g) : colourByteClamp(255 - std::int32_t(g) - v[3]));
                    } else if (dest == kDestCmyk) {
                        if (m == 3)
                            undercolour(transfer, v[0], v[1], v[2], e);
                        else
                            for (int i = 0; i < 4; ++i)
                                e[i] = std::uint8_t(v[i]);
                    } else {
                        for (int i = 0; i < 3; ++i)
                            e[i] = std::uint8_t(m == 3 ? v[i] : colourByteClamp(255 - v[3] - v[i]));
                    }
                } else if (dest == kDestGray) {
                    e[0] = std::uint8_t(y[0]);
                } else if (dest == kDestCmyk) {
                    undercolour(transfer, y[0], y[1], y[2], e);
                } else {
                    for (int i = 0; i < 3; ++i)
                        e[i] = std::uint8_t(y[i]);
                }
            }
    }
}

} // namespace

// The look-up record goes together with the slabs it points into. The state's kind is left alone,
// so the caller has to set it.
void gridDrop(ColourRenderingState* s)
{
    if (s->gridSlabs) {
        for (int i = 0; i < kNodes; ++i)
            freeAndClear(reinterpret_cast<void**>(&s->gridSlabs[i]));
        freeAndClear(reinterpret_cast<void**>(&s->gridSlabs));
    }
    gridLookupFree(s->gridLookup);
    s->gridLookup = nullptr;
}

void colourTableAllocFailAfter(std::int32_t n) { allocFailAfter = n; }

// Converting a double outside the integer's range is undefined in C++, so the limits are tested
// before the cast.
std::int32_t colourTruncate(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return std::int32_t(-2147483647 - 1);
    return std::int32_t(v);
}

// Works out for all 256 byte values the cell and the fraction in 32nds on each axis, with offsets
// already multiplied by the strides. Each axis needs at least two nodes. The slabs stay the
// caller's and must outlive the record.
GridLookup* gridLookupCreate(int tFlag, std::int32_t m, std::int32_t na, std::int32_t nb, std::int32_t nc,
                             const std::uint8_t* const* slabs, const float step[3], const float offset[3])
{
    auto* g = static_cast<GridLookup*>(tableAlloc(sizeof(GridLookup)));
    // Zeroed so that gridLookupFree can tell which tables were allocated if one of the allocations
    // below raises.
    std::memset(g, 0, sizeof *g);
    ErrorFrame frame;
    if (frame.protect([&] {
            g->aFraction = static_cast<std::int16_t*>(tableAlloc(512));
            g->bFraction = static_cast<std::int16_t*>(tableAlloc(512));
            g->cFraction = static_cast<std::int16_t*>(tableAlloc(512));
            g->aSlab = static_cast<const std::uint8_t**>(tableAlloc(256 * sizeof(void*)));
            g->a1Slab = static_cast<const std::uint8_t**>(tableAlloc(256 * sizeof(void*)));
            g->bOffset = static_cast<std::int32_t*>(tableAlloc(1024));
            g->cOffset = static_cast<std::int32_t*>(tableAlloc(1024));
        })) {
        gridLookupFree(g);
        frame.reraise();
    }
    g->entrySize = std::int16_t(m);
    g->bStride = m * nc;
    g->diagonalStride = m * (nc + 1);
    // Fractions have 5 bits, so a shift of 5 on the diagonal brings back a byte. The three-axis
    // path ends 128 times too large, hence 7. Two bits less in either path leaves a result four
    // times finer, 0..1020, for the T tables.
    g->diagonalShift = tFlag ? 3 : 5;
    g->trilinearShift = tFlag ? 5 : 7;
    const std::int32_t n[3] = {na, nb, nc};
    std::int16_t* fractions[3] = {g->aFraction, g->bFraction, g->cFraction};
    for (int j = 0; j < 256; ++j)
        for (int axis = 0; axis < 3; ++axis) {
            float w = (float(j) - offset[axis]) / step[axis];
            // Every index held inside its axis, whatever the job's ranges
            // made of the step (reversed, zero, not a number).
            std::int32_t i = clampIndex(colourTruncate(w), n[axis] - 1);
            std::int32_t cell, fraction;
            // The last node becomes the far end of the last cell, so the next slab and strides
            // stay inside the grid. With step 15.9375, byte 255 gives cell 15 and fraction 32,
            // while byte 100 is at 6.27 and gives cell 6 and fraction 9.
            if (i == n[axis] - 1) {
                cell = n[axis] - 2;
                fraction = 32;
            } else {
                cell = i;
                fraction = clampIndex(colourTruncate(32.0 * (double(w) - i) + 0.5), 32);
            }
            fractions[axis][j] = std::int16_t(fraction);
            if (axis == 0) {
                g->aSlab[j] = slabs[cell];
                g->a1Slab[j] = slabs[cell + 1];
            } else if (axis == 1) {
                g->bOffset[j] = cell * g->bStride;
            } else {
                g->cOffset[j] = cell * m;
            }
        }
    return g;
}

// Compares only the precision that tFlag selects, not the grid's size or slabs, so the record must
// come from the same table.
int gridLookupMatches(const GridLookup* g, int tFlag)
{
    return g && g->diagonalShift == (tFlag ? 3 : 5) && g->trilinearShift == (tFlag ? 5 : 7);
}

void gridLookupFree(GridLookup* g)
{
    if (!g)
        return;
    void* tables[7] = {g->aFraction, g->bFraction, g->cFraction, g->aSlab, g->a1Slab, g->bOffset, g->cOffset};
    for (void* t : tables)
        if (t)
            memFree(t);
    memFree(g);
}

void gridLookupInterpolate(const GridLookup* g, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::int32_t n,
                           std::int32_t* out)
{
    std::int32_t fa = g->aFraction[a], fb = g->bFraction[b], fc = g->cFraction[c];
    std::int32_t base = g->bOffset[b] + g->cOffset[c];
    const std::uint8_t* p000 = g->aSlab[a] + base;
    const std::uint8_t* p100 = g->a1Slab[a] + base;
    std::int32_t m = g->entrySize, s = g->bStride, d = g->diagonalStride;
    // Equal fractions put the point on the cell's main diagonal, where two corners are enough.
    if (fa == fb && fb == fc) {
        for (std::int32_t i = 0; i < n; ++i) {
            std::int32_t v0 = p000[i], v1 = p100[d + i];
            out[i] = ((v1 - v0) * fa + v0 * 32) >> g->diagonalShift;
        }
        return;
    }
    // Keeps two extra bits: bytes of 200 give 800, and the largest value, 1020, fits 16 bits. The
    // B and A blends keep that scale until the final shift, which gives 200 again or, for T
    // tables, 800.
    auto lerp = [](std::int32_t lo, std::int32_t hi, std::int32_t f) {
        return std::int32_t(std::int16_t(((hi - lo) * f + 32 * lo) >> 3));
    };
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t x00 = lerp(p000[i], p000[m + i], fc);
        std::int32_t x01 = lerp(p000[s + i], p000[d + i], fc);
        std::int32_t y0 = std::int16_t((32 * x00 + fb * (x01 - x00)) >> 5);
        std::int32_t x10 = lerp(p100[i], p100[m + i], fc);
        std::int32_t x11 = lerp(p100[s + i], p100[d + i], fc);
        std::int32_t y1 = std::int16_t((32 * x10 + fb * (x11 - x10)) >> 5);
        out[i] = (32 * y0 + fa * (y1 - y0)) >> g->trilinearShift;
    }
}

namespace {

// Reuses the tables when they still fit, and otherwise reduces the pipeline to a chain of stages
// and picks the cheapest kind that can represent it. The stage tables serve only to fill the grid
// and are freed on both ways out.
void tablesBuild(ColourSpaceDescriptor* space, ColourRenderingBody* r, const SampledTransfer* transfer,
                 const float* decodePairs, std::int32_t dest)
{
    colourRenderingStateSetup(space, r);
    ColourRenderingState* s = colourRenderingStateOf(r);
    if (dest != kDestGray && dest != kDestRgb && dest != kDestRgbAlt && dest != kDestCmyk)
        CantHappenForExport(kFatalDestination);
    if (dest == kDestRgbAlt)
        dest = kDestRgb;
    float decode[6];
    decodeRange(decodePairs, decode);
    if (s->kind != kRenderExact) {
        // The destination matters only for a grid, as the other kinds store nothing that depends
        // on it. A not-a-number in the decode range compares as different and forces a rebuild.
        bool same = !(s->kind == kRenderGrid && s->builtDestination != dest);
        for (int i = 0; i < 6; ++i)
            same = same && !(decode[i] != s->builtDecode[i]);
        if (same)
            return;
        gridDrop(s);
        s->kind = kRenderExact;
    }
    if (dest == kDestGray)
        grayWeightsInit();
    tProcTablesBuild(s, r);
    s->builtDestination = dest;
    std::memcpy(s->builtDecode, decode, sizeof decode);
    ColourStage stages[5];
    colourStageChainBuild(space, r, stages);
    ErrorFrame frame;
    if (frame.protect([&] {
            ColourStage* first = &stages[0];
            colourStageChainSimplify(&first);
            bool differs = false;
            for (int i = 0; i < 6; ++i)
                differs = differs || decode[i] != r->rangeABC[i];
            // No stage is left, but the samples do not already span the rendering's RangeABC. An
            // identity stage over the decode range does that remapping, so a grid is built after
            // all.
            if (!first && differs) {
                std::memset(&stages[0], 0, sizeof stages[0]);
                matrixIdentitySet(stages[0].matrix);
                std::memcpy(stages[0].ranges, decode, sizeof decode);
                first = &stages[0];
            } else if (first && matrixNotIdentity(first->matrix)) {
                ColourStage* rest = first;
                std::memset(&stages[0], 0, sizeof stages[0]);
                matrixIdentitySet(stages[0].matrix);
                std::memcpy(stages[0].ranges, decode, sizeof decode);
                stages[0].following = rest;
                first = &stages[0];
            }
            // An empty chain means the samples are already the rendering's A, B, C: they are used
            // directly, or go straight into the RenderTable. Only the remaining case needs a grid.
            if (!first && !r->renderTable) {
                s->kind = kRenderDirect;
            } else if (!first) {
                s->kind = kRenderTableOnly;
                renderTableRecordEnsure(s, r, s->tProcs);
            } else {
                colourGridBuild(s, space, r, transfer, decode, dest, first);
            }
        })) {
        colourStageChainFree(stages);
        frame.reraise();
    }
    colourStageChainFree(stages);
}

} // namespace

void colourTablesBuild(ColourSpaceDescriptor* space, ColourRenderingBody* r, const SampledTransfer* transfer,
                       const float* decodePairs, std::int32_t dest)
{
    // The space's and the rendering's procedures the tables sample run in
    // one frame.
    withFramedProceduresSharingOneFrame([&] { tablesBuild(space, r, transfer, decodePairs, dest); });
}

void colourTablesBuildOrExact(ColourSpaceDescriptor* space, ColourRenderingBody* r, const SampledTransfer* transfer,
                              const float* decode, std::int32_t dest)
{
    // Cleared first, since a build that was called directly may have left it set.
    ownFailure = false;
    ErrorFrame frame;
    if (!frame.protect([&] { colourTablesBuild(space, r, transfer, decode, dest); }))
        return;
    bool own = ownFailure;
    ownFailure = false;
    ColourRenderingState* s = colourRenderingStateOf(r);
    colourTablesRelease(s);
    // The state itself (or its space's stamp) could not be had: nothing to
    // evaluate with.
    if (!own || !s)
        frame.reraise();
    // Exact evaluation relies on the release having put the state back to kind 3; any other kind
    // would claim tables that are gone.
    if (s->kind != kRenderExact)
        CantHappenForExport(kFatalDestination);
}
