// Screen planning: the integer tile of each screen's cell, fitted to the
// budgets in rounds of coarser cells, and the search for an accurate
// (supercell) approximation of a rotated spot cell by continued fractions
// over the Gaussian integers.
#include "interp/colour/screenPlan.h"

#include <cmath>
#include <cstring>

#include "interp/colour/screenStore.h"
#include "interp/memory/heap.h"

namespace {

// With false, accurate plans would still be searched for and stored, but their tiles would be
// filled cell by cell.
constexpr bool kSupercellFill = true;

// A square cell is held as one complex number, its first vector; the second vector is the first
// turned by a right angle.
struct Complex {
    double re, im;
};

// Snaps values within a millionth of zero to zero, so that rounding noise does not pass for a
// small component in products and norms.
double tiny(double x) { return (x > -1e-6 && x < 1e-6) ? 0.0 : x; }
// The nearest Gaussian integer, with halves going up. The remainder is at most one half in each
// part, which keeps the inverses in the search from shrinking below one.
Complex complexRound(Complex z) { return {std::floor(z.re + 0.5), std::floor(z.im + 0.5)}; }
Complex complexAdd(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
Complex complexSub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
Complex complexMul(Complex a, Complex b)
{
    double ar = tiny(a.re), ai = tiny(a.im), br = tiny(b.re), bi = tiny(b.im);
    return {ar * br - ai * bi, ar * bi + ai * br};
}
double complexNorm2(Complex z)
{
    double r = tiny(z.re), i = tiny(z.im);
    return r * r + i * i;
}
// When both parts were snapped to zero the norm is useless, so the inverse is formed from the
// ratio of the unsnapped parts, without squaring tiny numbers. The search stops before passing an
// exact zero.
Complex complexInv(Complex z)
{
    double re = tiny(z.re), im = tiny(z.im);
    double r = re * re + im * im;
    if (r != 0)
        return {re / r, -im / r};
    double are = std::fabs(z.re), aim = std::fabs(z.im);
    if (aim < are) {
        double t = aim / are;
        double d = t * t + 1;
        return {1 / d / z.re, -t / d / z.re};
    }
    double t = aim == 0 ? 0 : are / aim;
    double d = t * t + 1;
    return {t / d / z.im, -1 / d / z.im};
}
// A zero divisor yields a huge quotient, so such a fraction shows a huge error and loses every
// comparison.
Complex complexDiv(Complex a, Complex b)
{
    double d = b.re * b.re + b.im * b.im;
    if (d == 0)
        return {1e30, 1e30};
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}
double approxError(Complex p, Complex N, Complex D)
{
    Complex q = complexDiv(N, D);
    Complex e = complexSub(p, q);
    return std::sqrt(e.re * e.re + e.im * e.im);
}

std::int64_t det(const std::int32_t M[4]) { return std::int64_t(M[0]) * M[3] - std::int64_t(M[1]) * M[2]; }

// The matrix whose rows are z and z turned by a right angle. Its determinant is the squared length
// of z: 3+2i gives {3, 2, -2, 3} with determinant 13.
void gaussianMatrix(Complex z, std::int32_t M[4])
{
    auto re = std::int32_t(std::trunc(z.re)), im = std::int32_t(std::trunc(z.im));
    M[0] = re, M[1] = im, M[2] = -im, M[3] = re;
}

void gaussianTile(Complex z, TileGeometry* g)
{
    std::int32_t M[4];
    gaussianMatrix(z, M);
    tileFromMatrix(M, g);
}

bool cellEntryOutOfRange(float e) { return e <= -32768.0f || e >= 32767.0f; }
double cellMatrixArea(const float m[4]) { return std::fabs(double(m[2]) * m[1] - double(m[3]) * m[0]); }
float cellMatrixExtent(const float m[4])
{
    float e = 0;
    for (int i = 0; i < 4; ++i)
        if (std::fabs(m[i]) > e)
            e = std::fabs(m[i]);
    return e;
}

void roundToMultiple(float* e, std::int32_t k)
{
    float fk = float(k);
    if (*e >= 0)
        *e = std::floor(*e / fk + 0.5f) * fk;
    else
        *e = -std::floor(-*e / fk + 0.5f) * fk;
}

void identity(float m[4]) { m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1; }
void identity(std::int32_t m[4]) { m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1; }

// adj(B) A.
void matAdjMul(const std::int32_t A[4], const std::int32_t B[4], std::int64_t out[4])
{
    // Widened before negating and multiplying, so that 32-bit entries cannot overflow in the
    // adjugate itself. Dividing the result by det(B) gives the inverse of B times A, which is the
    // cell in pixels.
    std::int64_t adj[4] = {B[3], -std::int64_t(B[1]), -std::int64_t(B[2]), B[0]};
    out[0] = adj[0] * A[0] + adj[1] * A[2];
    out[1] = adj[0] * A[1] + adj[1] * A[3];
    out[2] = adj[2] * A[0] + adj[3] * A[2];
    out[3] = adj[2] * A[1] + adj[3] * A[3];
}

// The range leaves out -2^31, so values that pass can be negated in 32 bits.
bool fitsInt32(const std::int64_t v[4])
{
    for (int i = 0; i < 4; ++i)
        if (v[i] > 0x7FFFFFFF || v[i] < -0x7FFFFFFF)
            return false;
    return true;
}

// Approximates the cell p by fractions N / D, where N becomes the tile matrix A and D the cell
// matrix B, and keeps the last one that fits. For p = 3.5 the first quotient is 4, giving 4/1; the
// remainder -0.5 inverts to -2, giving -7/-2, which is exact: two cells over seven pixels.
int accurateScreenSearch(Complex p, ScreenPlan* plan, ScreenFitCheck fitCheck, std::int32_t storage)
{
    Complex z = p;
    // These starting values make the first fraction the rounded cell itself over one.
    Complex Pp{0, 0}, Pc{1, 0}, Qp{1, 0}, Qc{0, 0};
    Complex bestN{}, bestD{}, a{};
    bool found = false;
    double pv[2] = {p.re, p.im};
    for (;;) {
        a = complexRound(z);
        Complex N = complexAdd(complexMul(a, Pc), Pp);
        Complex D = complexAdd(complexMul(a, Qc), Qp);
        // Below this bound both parts of N stay under 32767 and det(A) fits in 32 bits.
        if (complexNorm2(N) >= 1073676288.0)
            break;
        TileGeometry g;
        gaussianTile(N, &g);
        double Nv[2] = {N.re, N.im}, Dv[2] = {D.re, D.im};
        if (fitCheck(1, &g) && screenPlanEvaluate(plan, pv, Dv, Nv, storage, false)) {
            bestN = N, bestD = D, found = true;
            // A zero remainder means that the fraction is exact, so no further step can improve
            // it.
            z = complexSub(z, a);
            if (z.re == 0 && z.im == 0)
                break;
            z = complexInv(z);
            // A huge inverse means that the remainder was negligible, and the next quotient would
            // only make the tile enormous.
            if (std::fabs(z.re) > 1e8 || std::fabs(z.im) > 1e8)
                break;
            // The history moves on after an accepted step alone. When a step is refused, Pc and Pp
            // therefore still belong to the refused quotient, and the refinement below relies on
            // that.
            Pp = Pc, Pc = N, Qp = Qc, Qc = D;
            continue;
        }
        if (!found)
            return 0;
        break;
    }
    if (!found)
        return 0;
    double err = approxError(p, bestN, bestD);
    double an = complexNorm2(a);
    // The last quotient as a whole may be too large while part of it still fits. The loop tries
    // rounded fractions j / mx of it, so a quotient of 6 tries 1 to 5, and keeps the one with the
    // smallest error; the first that does not fit ends it.
    if (an >= 4 && an <= 1e6) {
        auto are = std::int32_t(std::fabs(std::trunc(a.re))), aim = std::int32_t(std::fabs(std::trunc(a.im)));
        std::int32_t mx = std::int16_t(are > aim ? are : aim);
        for (std::int32_t j = 1; j < mx; ++j) {
            Complex t = complexRound(Complex{j * a.re / mx, j * a.im / mx});
            Complex N = complexAdd(complexMul(t, Pc), Pp);
            Complex D = complexAdd(complexMul(t, Qc), Qp);
            TileGeometry g;
            gaussianTile(N, &g);
            double Nv[2] = {N.re, N.im}, Dv[2] = {D.re, D.im};
            if (complexNorm2(N) >= 1073676288.0 || !fitCheck(1, &g) ||
                !screenPlanEvaluate(plan, pv, Dv, Nv, storage, false))
                break;
            double e = approxError(p, N, D);
            if (e < err)
                err = e, bestN = N, bestD = D;
        }
    }
    // Each trial may have overwritten plan->accurate, so the winner must be evaluated again, this
    // time storing its matrices.
    double Nv[2] = {bestN.re, bestN.im}, Dv[2] = {bestD.re, bestD.im};
    return screenPlanEvaluate(plan, pv, Dv, Nv, storage, true);
}

} // namespace

// The record starts zeroed, so the tile and cell matrices need explicit identities. The caller
// owns the plan and releases it with screenPlanFree; null means that memory ran out.
ScreenPlan* spotPlanNew(SpotEvaluator spot, std::intptr_t argument, int accurate, const float* cell,
                        const ScreenClient*)
{
    auto* plan = static_cast<ScreenPlan*>(memCalloc(1, sizeof(ScreenPlan)));
    if (!plan)
        return nullptr;
    plan->flags = std::uint8_t(kPlanSpot | (accurate ? kPlanAccurate : 0));
    std::memcpy(plan->cell, cell, sizeof plan->cell);
    plan->spot = spot;
    plan->spotArgument = argument;
    identity(plan->A);
    identity(plan->B);
    return plan;
}

ScreenPlan* thresholdPlanNew(std::int32_t first, std::int32_t second, int fromStream, int twoSquares,
                             const ScreenClient*)
{
    auto* plan = static_cast<ScreenPlan*>(memCalloc(1, sizeof(ScreenPlan)));
    if (!plan)
        return nullptr;
    plan->flags = std::uint8_t((fromStream ? kPlanStream : 0) | (twoSquares ? kPlanTwoSquares : 0));
    // This matrix spans first² + second² pixels, exactly the content of both squares: sides 3 and
    // 4 give 25. fillThresholds later reads the sides back from A[1] and A[3].
    if (twoSquares) {
        plan->cell[0] = float(second), plan->cell[1] = float(first);
        plan->cell[2] = float(-first), plan->cell[3] = float(second);
    } else {
        plan->cell[0] = float(first), plan->cell[1] = 0, plan->cell[2] = 0, plan->cell[3] = float(second);
    }
    identity(plan->A);
    identity(plan->B);
    return plan;
}

void screenPlanFree(ScreenPlan* plan) { memFree(plan); }

// A vector that rounds to nothing is replaced by a unit vector. The two may still be parallel, a
// case that screenPlanOne catches by its determinant.
void cellMatrixRound(float m[4], std::int32_t k)
{
    for (int i = 0; i < 4; ++i)
        roundToMultiple(&m[i], k);
    if (m[0] == 0 && m[1] == 0)
        m[0] = 1;
    if (m[2] == 0 && m[3] == 0)
        m[3] = 1;
}

// Finds the rectangle that, repeated with a sideways shift, covers the lattice of (a, b) and (e,
// f). The height is the gcd of the y parts, the width the determinant over the height, and the
// shift the x offset of a lattice vector that is height rows tall. For (3, 2) and (-2, 3) this
// gives height 1, width 13 and shift 8.
void latticeTile(std::int32_t a, std::int32_t e, std::int32_t b, std::int32_t f, std::int32_t* height,
                 std::int32_t* width, std::int32_t* shift)
{
    std::int32_t u, v;
    std::int32_t H = extendedGcd(b, f, &u, &v);
    std::int64_t S0 = std::int64_t(a) * u + std::int64_t(e) * v;
    H = std::int16_t(H);
    if (H < 0)
        H = -H, S0 = -S0;
    // Both y parts are zero, so the vectors are parallel and enclose no area; a tile of one pixel
    // stands in.
    if (H == 0) {
        *height = *width = 1;
        *shift = 0;
        return;
    }
    std::int64_t W = (std::int64_t(a) * f - std::int64_t(e) * b);
    if (W < 0)
        W = -W;
    W /= H;
    if (W <= 0)
        W = 1;
    // Other gcd coefficients change S0 by multiples of the width, so the reduced shift does not
    // depend on which ones were found.
    std::int64_t S = S0 % W;
    if (S < 0)
        S += W;
    *height = H;
    *width = std::int32_t(W);
    *shift = std::int32_t(S);
}

void tileFromMatrix(const std::int32_t M[4], TileGeometry* g)
{
    latticeTile(M[0], M[2], M[1], M[3], &g->height, &g->width, &g->shift);
}

// Rewrites the basis, keeping its lattice, until both y parts are non-negative, x0 >= 0 and x1 <=
// 0; screenFill's two loops depend on that shape. {3, 1, 1, 2} becomes {1, 2, -2, 1}, and the
// determinant stays 5.
void cellBasisReduce(std::int32_t M[4])
{
    std::int32_t& x0 = M[0];
    std::int32_t& y0 = M[1];
    std::int32_t& x1 = M[2];
    std::int32_t& y1 = M[3];
    if (y0 < 0)
        x0 = -x0, y0 = -y0;
    if (y1 < 0)
        x1 = -x1, y1 = -y1;
    if (x0 != 0 && x1 != 0 && ((x0 > 0) == (x1 > 0))) {
        bool negated = x0 < 0;
        // Mirroring x lets the loop deal with positive x parts alone; the mirror is undone after
        // it.
        if (negated)
            x0 = -x0, x1 = -x1;
        for (int guard = 0; guard < 10000; ++guard) {
            std::int64_t l0 = std::int64_t(x0) * x0 + std::int64_t(y0) * y0;
            std::int64_t l1 = std::int64_t(x1) * x1 + std::int64_t(y1) * y1;
            if (l1 > l0) {
                std::swap(x0, x1);
                std::swap(y0, y1);
            }
            auto ceilDiv = [](std::int64_t p, std::int64_t q) -> std::int64_t {
                // A zero divisor gives a quotient so large that the other coordinate decides the
                // minimum.
                if (q == 0)
                    return 0x7FFFFFFF;
                std::int64_t d = p / q;
                if ((p % q != 0) && ((p < 0) == (q < 0)))
                    d += 1;
                return d;
            };
            std::int64_t qa = ceilDiv(x0, x1), qb = ceilDiv(y0, y1);
            // Taking the smaller quotient stops the subtraction as soon as one of the coordinates
            // reaches or passes zero.
            std::int64_t q = qa < qb ? qa : qb;
            std::int32_t tx = std::int32_t(x0 - q * x1), ty = std::int32_t(y0 - q * y1);
            x0 = x1, y0 = y1;
            if (tx == 0 || ty == 0) {
                if (tx > 0)
                    x1 = -tx, y1 = -ty;
                else
                    x1 = tx, y1 = ty;
                break;
            }
            // Once the parts have opposite signs, making y positive turns the vector to the other
            // side of the axis, which is the shape wanted.
            if ((tx > 0) != (ty > 0)) {
                x1 = tx, y1 = ty;
                break;
            }
            // Both parts negative means that one multiple too many was subtracted. x0 and y0 now
            // hold the subtracted vector, so adding them gives the positive remainder for the next
            // round.
            x1 = tx + x0, y1 = ty + y0;
        }
        if (y1 < 0)
            x1 = -x1, y1 = -y1;
        if (negated)
            x0 = -x0, x1 = -x1;
    }
    if (x0 < 0 || x1 > 0) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
}

// Works out the matrices and memory needs of a plan and returns 0 if they do not fit. With D and N
// it judges a candidate for an accurate cell and stores the sampling data on commit alone, though
// plan->accurate is written regardless. Without them it uses the plan's own A and B and stores
// them whenever they fit.
int screenPlanEvaluate(ScreenPlan* plan, const double* p, const double* D, const double* N, std::int32_t storage,
                       bool commit)
{
    std::int32_t A[4], B[4];
    if (D && N) {
        gaussianMatrix(Complex{D[0], D[1]}, B);
        gaussianMatrix(Complex{N[0], N[1]}, A);
        std::int64_t adjBA[4];
        matAdjMul(A, B, adjBA);
        std::int64_t dB = det(B);
        double d = dB == 0 ? 1.0 : double(dB);
        for (int i = 0; i < 4; ++i)
            plan->accurate[i] = float(double(adjBA[i]) / d);
    } else {
        std::memcpy(A, plan->A, sizeof A);
        std::memcpy(B, plan->B, sizeof B);
    }
    // Swapping the rows of both matrices makes the tile's determinant positive without changing
    // the cell they describe.
    if (det(A) < 0) {
        std::swap(A[0], A[2]), std::swap(A[1], A[3]);
        std::swap(B[0], B[2]), std::swap(B[1], B[3]);
    }
    std::int64_t F[4], E[4];
    matAdjMul(A, B, F); // adj(B) A
    matAdjMul(B, A, E); // adj(A) B
    std::int64_t g = det(B);
    if (g < 0) {
        for (auto& f : F)
            f = -f;
        g = -g;
    }
    if (g == 0 || !fitsInt32(F) || !fitsInt32(E) || det(A) > 0x7FFFFFFF)
        return 0;
    // The area of one cell in pixels. The count n allows for its outline as well: an area of 16
    // has side 4 and gives 24 + 4 = 28 samples.
    double area = double(det(A)) / double(g);
    float s = float(std::sqrt(area));
    double nd = std::floor(2.0 * s + area + 1e-4) + 4;
    if (nd > 0x7FFFFFF)
        return 0;
    auto n = std::int32_t(nd);
    TileGeometry T;
    tileFromMatrix(A, &T);
    std::int64_t tileBytes = (std::int64_t(T.width) * T.height + 126ll * T.height + 3) & ~3ll;
    std::int64_t sampleBytes = 8ll * n;
    std::int32_t words, rows, shift;
    tileAlignToWords(T, &words, &rows, &shift, 32);
    std::int64_t need = 4ll * words * rows + tileBytes;
    auto store = [&] {
        std::memcpy(plan->A, A, sizeof A);
        std::memcpy(plan->B, B, sizeof B);
        SamplingRecord& sr = plan->sampling;
        sr.a = std::int32_t(det(A));
        for (int i = 0; i < 4; ++i)
            sr.F[i] = std::int32_t(F[i]), sr.E[i] = std::int32_t(E[i]);
        // The adjugate of A, with which the fill reduces pixels modulo the tile.
        sr.adjA[0] = A[3], sr.adjA[1] = -A[1], sr.adjA[2] = -A[2], sr.adjA[3] = A[0];
        sr.s = s;
        sr.n = n;
    };
    if (!D || !N) {
        // The tile and the samples are checked against the storage one at a time, not as a sum.
        if (storage < need || storage < sampleBytes)
            return 0;
        store();
        plan->flags &= std::uint8_t(~kPlanSupercell);
        plan->supercell.cellCount = std::int32_t(g);
        return 1;
    }
    // w and e set the sizes of the supercell lists. The terms compared here are the pieces that
    // screenFill lays out after the samples, so the two places must change together.
    std::int64_t w = 2 * ((F[0] < 0 ? -F[0] : F[0]) + (F[1] < 0 ? -F[1] : F[1]));
    auto e = std::int64_t(std::ceil(std::fabs(plan->accurate[0]) + std::fabs(plan->accurate[1]) + 1));
    if (storage < need || storage < 60 * w + 4 * w + 16 * (e + 1) + 4 * g + 8ll * n)
        return 0;
    if (!commit)
        return 1;
    store();
    SupercellRecord& sc = plan->supercell;
    sc.cellCount = std::int32_t(g);
    sc.itemBytes = std::int32_t(60 * w);
    sc.pointerBytes = std::int32_t(4 * w);
    sc.sideBytes = std::int32_t(16 * (e + 1));
    sc.sideCapacity = std::int32_t(4 * e + 4);
    // Cell numbers are 16-bit signed in the supercell fill.
    bool super = kSupercellFill && (plan->flags & kPlanAccurate) && s >= 2.83f && s <= 32.0f && g >= 4 && g < 32768;
    // A cell outside these limits does not fail the plan; it keeps its accurate matrices and is
    // filled cell by cell.
    if (super)
        plan->flags |= kPlanSupercell;
    else
        plan->flags &= std::uint8_t(~kPlanSupercell);
    // The ratio of the smaller part to the larger is 0 for a cell along the axes and 1 for a
    // diagonal one. Balancing is on for small cells and close to either extreme: at s = 20, for
    // ratios up to 0.0125 or from 0.975.
    double pr = std::fabs(p[0]), pi = std::fabs(p[1]);
    double lo = pr < pi ? pr : pi, hi = pr < pi ? pi : pr;
    double r = hi == 0 ? 0 : lo / hi;
    bool balance = s <= 13 || r <= 0.25 / s || r >= 1 - 0.5 / s;
    sc.balancing = balance ? 0x80 : 0;
    return 1;
}

// Plans one screen for the cell in m and leaves in m the cell actually obtained. Returns 0 when
// the cell is out of range, too large or refused by the fit check.
int screenPlanOne(ScreenPlan* plan, float m[4], TileGeometry* geometry, ScreenFitCheck fitCheck)
{
    for (int i = 0; i < 4; ++i)
        if (cellEntryOutOfRange(m[i]))
            return 0;
    if (cellMatrixArea(m) >= 2147483647.0)
        return 0;
    for (int i = 0; i < 4; ++i)
        plan->A[i] = std::int32_t(std::trunc(m[i]));
    // Truncation can flatten a small or narrow cell to no area, so it falls back to a single
    // pixel.
    if (det(plan->A) == 0) {
        identity(plan->A);
        identity(m);
    }
    identity(plan->B);
    tileFromMatrix(plan->A, geometry);
    // Threshold arrays have their size given, so they need no sampling data and the fit check
    // decides.
    if (!(plan->flags & kPlanSpot))
        return fitCheck(1, geometry);
    double s = std::sqrt(cellMatrixArea(m));
    if (s >= 65536)
        return 0;
    if (s <= 1)
        identity(m);
    if (!fitCheck(1, geometry))
        return 0;
    std::int32_t storage = screenStorageSize();
    if ((plan->flags & kPlanAccurate) && s >= 2.83) {
        // A single complex number can describe the cell only if its vectors are perpendicular and
        // equally long. The reflected form qualifies as well, since negating its second vector
        // leaves the lattice unchanged.
        bool rotation = m[0] == m[3] && m[2] == -m[1];
        bool reflection = m[2] == m[1] && m[3] == -m[0];
        if (rotation || reflection) {
            if (accurateScreenSearch(Complex{m[0], m[1]}, plan, fitCheck, storage)) {
                std::memcpy(m, plan->accurate, sizeof plan->accurate);
                tileFromMatrix(plan->A, geometry);
                return 1;
            }
            // No approximation fitted, so the plan goes on as an ordinary one with the truncated
            // matrix.
            plan->flags &= std::uint8_t(~kPlanAccurate);
        }
    }
    int r = screenPlanEvaluate(plan, nullptr, nullptr, nullptr, storage, true);
    if (r == 1)
        cellMatrixRound(m, 1);
    return r;
}

// Plans all screens together. Each round k rounds ordinary spot cells to multiples of k pixels,
// and the first round in which every screen fits alone and all fit combined wins.
int screenPlanFit(std::int32_t count, ScreenPlan** plans, TileGeometry* geometries, float (*matrices)[4],
                  ScreenFitCheck fitCheck)
{
    float smallest = 1e10f;
    bool anySpot = false;
    for (std::int32_t i = 0; i < count; ++i)
        if (plans[i]->flags & kPlanSpot) {
            anySpot = true;
            float e = cellMatrixExtent(plans[i]->cell);
            if (e < smallest)
                smallest = e;
        }
    std::int32_t rounds = 1;
    if (anySpot && count >= 2) {
        // Half the smallest cell extent bounds the coarsening, within 1..500: an extent of 11.3
        // allows 6 rounds. A single screen, or a set without spot functions, gets one round.
        double r = std::ceil(double(smallest) * 0.5);
        rounds = r > 500 ? 500 : r < 1 ? 1 : std::int32_t(r);
    }
    for (std::int32_t k = 1; k <= rounds; ++k) {
        bool all = true;
        for (std::int32_t i = 0; i < count && all; ++i) {
            ScreenPlan* plan = plans[i];
            // Each round starts again from the requested cell, so rounding errors do not build up
            // from one round to the next.
            std::memcpy(matrices[i], plan->cell, sizeof plan->cell);
            // Accurate cells are tried in the first round alone; from the second on they are
            // rounded like the others, and the flag is not restored.
            if (k >= 2)
                plan->flags &= std::uint8_t(~kPlanAccurate);
            // In round 4, an entry of 10.6 becomes 12.
            if ((plan->flags & kPlanSpot) && !(plan->flags & kPlanAccurate))
                cellMatrixRound(matrices[i], k);
            all = screenPlanOne(plan, matrices[i], &geometries[i], fitCheck) != 0;
        }
        if (all && fitCheck(count, geometries))
            return 1;
    }
    return 0;
}
