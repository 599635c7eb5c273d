// Exact evaluation of one CIE-based colour: the whole pipeline in floating
// point with the procedures called, for single colours and for images whose
// tables could not be built.  The callers set the state up first.
#include <cmath>

#include "interp/colour/cie.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/colour/colourRendering.h"

namespace {

// Keeps v inside [min, max]; not a number becomes min.
void clamp3(float v[3], const float* range)
{
    for (int i = 0; i < 3; ++i) {
        float lo = range[2 * i], hi = range[2 * i + 1];
        if (!(v[i] >= lo))
            v[i] = lo;
        else if (v[i] > hi)
            v[i] = hi;
    }
}

void procedures3(float v[3], const std::uint32_t* evals, const ArenaOffset* procs, const float* extra = nullptr)
{
    for (int i = 0; i < 3; ++i)
        colourProcedureCall(evals[i], procs[i], &v[i], extra);
}

// A not-a-number fails the first comparison and so comes out as 0.
float unit(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

std::int32_t byteOf(float x) { return colourTruncate(double(std::trunc(unit(x) * 255.0f + 0.5f))); }

} // namespace

// Writes three values, or four when the table has more than three outputs, as bytes divided by
// 255. Each axis needs at least two nodes, because the blend reads a cell's lower and upper node
// on it.
void renderTableInterpolate(const ColourRenderingBody* r, const float in[3], float* out)
{
    const ColourRenderingState* s = colourRenderingStateOf(r);
    const std::uint8_t* const* strings = renderTableStrings(r);
    const std::int32_t n[3] = {r->na, r->nb, r->nc};
    std::int32_t index[3];
    float frac[3];
    for (int i = 0; i < 3; ++i) {
        float f = (in[i] - r->rangeABC[2 * i]) * s->renderTableScale[i];
        // Held inside the table, whatever the job's ranges made of f.
        std::int32_t g = colourTruncate(double(f));
        // The last node counts as the upper end of the last cell, so index + 1 stays a valid node:
        // with 17 nodes, g = 16 gives index 15 and fraction 1. The next test looks at f as well as
        // g, because -0.5 and a not-a-number both truncate to 0.
        if (g >= n[i] - 1) {
            index[i] = n[i] - 2;
            frac[i] = 1.0f;
        } else if (g < 0 || !(f >= 0.0f)) {
            index[i] = 0;
            frac[i] = 0.0f;
        } else {
            index[i] = g;
            frac[i] = f - float(g);
        }
    }
    std::int32_t m = r->outputs;
    std::int32_t off = m * (index[2] + index[1] * r->nc);
    const std::uint8_t* p000 = strings[index[0]] + off;
    const std::uint8_t* p100 = strings[index[0] + 1] + off;
    // Byte steps from a corner to the next C node, the next B node, and both at once. An A step
    // changes strings instead, hence the separate p100.
    std::int32_t sc = m, sb = m * r->nc, sd = sb + m;
    float fa = frac[0], fb = frac[1], fc = frac[2];
    const float tiny = 1.0f / 255.0f;
    std::int32_t outputs = m > 3 ? 4 : 3;
    // With nearly equal fractions the point lies close to the cell's main diagonal, so its two end
    // corners are blended instead of all eight.
    if (std::fabs(fa - fb) < tiny && std::fabs(fb - fc) < tiny) {
        for (std::int32_t i = 0; i < outputs; ++i)
            out[i] = ((float(p100[sd + i]) - float(p000[i])) * fa + float(p000[i])) / 255.0f;
        return;
    }
    for (std::int32_t i = 0; i < outputs; ++i) {
        float nn = (float(p000[sc + i]) - float(p000[i])) * fc + float(p000[i]);
        float n2 = (float(p000[sd + i]) - float(p000[sb + i])) * fc + float(p000[sb + i]);
        nn = (n2 - nn) * fb + nn;
        float o = (float(p100[sc + i]) - float(p100[i])) * fc + float(p100[i]);
        float o2 = (float(p100[sd + i]) - float(p100[sb + i])) * fc + float(p100[sb + i]);
        o = (o2 - o) * fb + o;
        out[i] = ((o - nn) * fa + nn) / 255.0f;
    }
}

// Works in place on A, B, C in v[0] to v[2]; v[3] is written only when a RenderTable has more than
// three outputs. The state's flags skip matrices and procedures, but the range clamps run
// regardless.
void cieColourEvaluate(const ColourSpaceDescriptor* sp, const ColourRenderingBody* r, float v[4])
{
    const ColourRenderingState* s = colourRenderingStateOf(r);
    clamp3(v, sp->rangeABC);
    if (s->decodeABC)
        procedures3(v, sp->decodeABCEval, sp->decodeABCProc);
    if (s->spaceMatrixABC)
        vectorTransform3(v, sp->matrixABC);
    clamp3(v, sp->rangeLMN);
    if (s->decodeLMN)
        procedures3(v, sp->decodeLMNEval, sp->decodeLMNProc);
    if (s->combinedMatrix)
        vectorTransform3(v, s->combined);
    if (s->pqr) {
        clamp3(v, r->rangePQR);
        procedures3(v, r->transformPQREval, r->transformPQRProc, s->pqrPoints);
        if (s->pqrOutMatrix)
            vectorTransform3(v, s->pqrOut);
    }
    if (s->encodeLMN)
        procedures3(v, r->encodeLMNEval, r->encodeLMNProc);
    clamp3(v, r->rangeLMN);
    if (s->dictMatrixABC)
        vectorTransform3(v, r->matrixABC);
    if (s->encodeABC)
        procedures3(v, r->encodeABCEval, r->encodeABCProc);
    clamp3(v, r->rangeABC);
    if (!r->renderTable)
        return;
    float in[3] = {v[0], v[1], v[2]};
    renderTableInterpolate(r, in, v);
    if (!s->tProcs)
        return;
    // A T procedure may return a value of any size, so its result is brought back to 0..1.
    for (int j = 0; j < r->outputs && j < 4; ++j) {
        colourProcedureCall(r->tEval[j], r->tProc[j], &v[j]);
        v[j] = unit(v[j]);
    }
}

void cieColourToRgb(const ColourSpaceDescriptor* sp, const ColourRenderingBody* r, float v[4], std::int32_t out[4])
{
    cieColourEvaluate(sp, r, v);
    if (r->renderTable && r->outputs != 3) {
        cmykToRgbValues(v, out);
        return;
    }
    // out[3] carries the gray. Three table outputs are weighted as red, green and blue; without a
    // table the first component alone is the gray, as in the grid builder's gray case.
    if (r->renderTable)
        v[3] = float(double(unit(v[2])) * 0.11 + (double(unit(v[0])) * 0.3 + double(unit(v[1])) * 0.59));
    else
        v[3] = v[0];
    for (int i = 0; i < 4; ++i)
        out[i] = byteOf(v[i]);
}

void cieColourToCmyk(const ColourSpaceDescriptor* sp, const ColourRenderingBody* r, const SampledTransfer* transfer,
                     float v[4], std::int32_t out[4])
{
    cieColourEvaluate(sp, r, v);
    if (!r->renderTable || r->outputs != 4) {
        rgbToCmykValues(transfer, v, out);
        return;
    }
    for (int i = 0; i < 4; ++i)
        out[i] = byteOf(v[i]);
}

void cmykToRgbValues(const float* in, std::int32_t out[4])
{
    float c[4] = {unit(in[0]), unit(in[1]), unit(in[2]), unit(in[3])};
    float w = (1.0f - c[3]) * 255.0f;
    // The factors are 255 times 0.11, 0.3 and 0.59. Full cyan alone gives 255 - 76.5 + 0.5 = 179;
    // heavy inks can go below zero and are held at 0.
    double gray = std::trunc(double(w) - (double(c[2]) * 28.050000000000026 + (76.5 * c[0] + 150.45 * c[1])) + 0.5);
    out[3] = gray < 0 ? 0 : std::int32_t(gray);
    for (int i = 0; i < 3; ++i) {
        std::int32_t v = std::int32_t(std::trunc(w - c[i] * 255.0f + 0.5f));
        out[i] = v < 0 ? 0 : v;
    }
}

void rgbToCmykValues(const SampledTransfer* t, const float* rgb, std::int32_t out[4])
{
    // Rounding to bytes first keeps the ucr and bg index within 0..255. With both null, 0.2, 0.4,
    // 0.6 become 51, 102, 153, so k is 102 and the result is 153, 204, 255, 153.
    rgbToCmykAdditive(byteOf(rgb[0]), byteOf(rgb[1]), byteOf(rgb[2]), t ? t->ucr : nullptr, t ? t->bg : nullptr, out);
}
