/*
 * Turns an instance matrix into the current set t1Transforms, a forward and an inverse matrix that
 * each have a full and a delta mapping procedure, and reads lengths and the em size off matrices.
 * Set-up runs through affineInverse, which builds on linearInverse; then matrixCase names the
 * shapes and transformSetInstall picks the procedures. Both set-up calls store new matrices in the
 * shared set only after the inversion has succeeded. The procedures start out null, so a set has
 * to be installed before approxLength or axisLengths map through it.
 */
#include "interp/scalers/t1Transform.h"

#include <cstdlib>

TransformSet t1Transforms;

namespace {

// The inverse code reads either extreme as an overflow, so a true result that equals one of them
// is rejected as well.
bool saturated(std::int32_t v) { return v == kSaturateHigh || v == kSaturateLow; }

// Negation that saturates instead of overflowing.
std::int32_t negate(std::int32_t v) { return v == kSaturateLow ? kSaturateHigh : -v; }

std::int32_t magnitude(std::int32_t v) { return v < 0 ? (v == kSaturateLow ? kSaturateHigh : -v) : v; }

// Sums saturate: points far outside any device stay far outside.
Fixed sum(std::int64_t v) { return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : Fixed(v); }

void mapDiagonal(const Fixed* m, Fixed x, Fixed y, T1Point* out)
{
    // The product and the translation are added in 64 bits, so that the clamp sees the true total.
    out->x = sum(std::int64_t(fixmul(x, m[0])) + m[4]);
    out->y = sum(std::int64_t(fixmul(y, m[3])) + m[5]);
}
void mapDiagonalDelta(const Fixed* m, Fixed x, Fixed y, T1Point* out)
{
    out->x = fixmul(x, m[0]);
    out->y = fixmul(y, m[3]);
}
// With a = d = 0 each output depends on the other input alone: (3, 5) through b = 2, c = 4 gives
// (20, 6).
void mapAntiDiagonal(const Fixed* m, Fixed x, Fixed y, T1Point* out)
{
    out->x = sum(std::int64_t(fixmul(y, m[2])) + m[4]);
    out->y = sum(std::int64_t(fixmul(x, m[1])) + m[5]);
}
void mapAntiDiagonalDelta(const Fixed* m, Fixed x, Fixed y, T1Point* out)
{
    out->x = fixmul(y, m[2]);
    out->y = fixmul(x, m[1]);
}
void mapGeneral(const Fixed* m, Fixed x, Fixed y, T1Point* out)
{
    out->x = sum(std::int64_t(fixmul(x, m[0])) + fixmul(y, m[2]) + m[4]);
    out->y = sum(std::int64_t(fixmul(y, m[3])) + fixmul(x, m[1]) + m[5]);
}
void mapGeneralDelta(const Fixed* m, Fixed x, Fixed y, T1Point* out)
{
    out->x = sum(std::int64_t(fixmul(x, m[0])) + fixmul(y, m[2]));
    out->y = sum(std::int64_t(fixmul(y, m[3])) + fixmul(x, m[1]));
}

void choose(int shape, const Fixed* m, T1MapProc* full, T1MapProc* delta)
{
    switch (shape) {
    case kMatrixDiagonal:
        *full = mapDiagonal;
        *delta = mapDiagonalDelta;
        break;
    case kMatrixAntiDiagonal:
        *full = mapAntiDiagonal;
        *delta = mapAntiDiagonalDelta;
        break;
    default:
        *full = mapGeneral;
        *delta = mapGeneralDelta;
        break;
    }
    // Without a translation both mappings agree and the shorter one serves for both. The choice is
    // made once, so a later change of tx or ty needs another transformSetInstall.
    if (m[4] == 0 && m[5] == 0)
        *full = *delta;
}

void exchangeAxes(const Fixed* m, Fixed* out)
{
    // The copy in t allows out to be the same array as m, which is how instanceMatrixSetup calls
    // this.
    Fixed t[6] = {m[1], m[0], m[3], m[2], m[5], m[4]};
    for (int i = 0; i < 6; ++i)
        out[i] = t[i];
}

// A 16.16 difference or sum that does not fit saturates.
Fixed checkedSum(std::int64_t v, bool* bad)
{
    // The limits themselves count as overflow, as in saturated(). The flag is set but never
    // cleared here, so one flag can gather a run of steps.
    if (v >= kSaturateHigh || v <= kSaturateLow) {
        *bad = true;
        return v > 0 ? kSaturateHigh : kSaturateLow;
    }
    return Fixed(v);
}

} // namespace

int matrixCase(const Fixed* m)
{
    // Only exact zeros count. The all-zero matrix ends here too, as anti-diagonal.
    if (m[0] == 0 && m[3] == 0)
        return kMatrixAntiDiagonal;
    if (m[1] != 0 || m[2] != 0)
        return kMatrixGeneral;
    return kMatrixDiagonal;
}

void transformSetInstall(TransformSet* set)
{
    choose(set->forwardCase, set->forward, &set->forwardFull, &set->forwardDelta);
    choose(set->inverseCase, set->inverse, &set->inverseFull, &set->inverseDelta);
}

bool transformSetFromMatrix(const Fixed* matrix, bool exchanged)
{
    Fixed forward[6];
    if (exchanged)
        exchangeAxes(matrix, forward);
    else
        for (int i = 0; i < 6; ++i)
            forward[i] = matrix[i];
    Fixed inverse[6];
    if (!affineInverse(forward, inverse)) {
        // A failure keeps the old matrices, but a set never installed has null procedures;
        // installing it as it stands keeps t1Forward callable.
        if (!t1Transforms.forwardFull)
            transformSetInstall(&t1Transforms);
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        t1Transforms.forward[i] = forward[i];
        t1Transforms.inverse[i] = inverse[i];
    }
    t1Transforms.forwardCase = matrixCase(forward);
    t1Transforms.inverseCase = matrixCase(inverse);
    transformSetInstall(&t1Transforms);
    return true;
}

int instanceMatrixSetup(const Fixed* matrix, Fixed emSize, Fixed* out, bool* xAligned, bool* yAligned,
                        bool* exchanged)
{
    // The work is done on copies, so a nonzero return leaves out and t1Transforms as they were,
    // though the flag outputs may already be written.
    Fixed m[6];
    for (int i = 0; i < 6; ++i)
        m[i] = matrix[i];
    TransformSet set;
    set.forwardCase = 0;
    set.inverseCase = 0;
    // Half a pixel of translation at most; the glyph is placed on whole
    // pixels by its caller.
    for (int i = 4; i < 6; ++i)
        if (m[i] < -0x8000 || m[i] > 0x8000)
            return kMatrixTranslationTooLarge;
    m[4] = m[5] = 0;
    // For an em of 1000 units the bound is about 32768 / 2500 = 13.1, so an entry of 14 is
    // refused.
    if (emSize != 0) {
        // 2.5 em must stay inside the 16.16 range.
        Fixed bound = fixedDiv(kSaturateHigh, fixmul(emSize, 0x28000));
        for (int i = 0; i < 4; ++i)
            if (m[i] < -bound || m[i] > bound)
                return kMatrixEntryTooLarge;
    }
    set.forwardCase = kMatrixDiagonal;
    *exchanged = false;
    // A quarter turn has a = d = 0 and becomes diagonal by the exchange. With only one of them 0,
    // the other lands in b or c and the shape turns general.
    if (m[0] == 0 || m[3] == 0) {
        *exchanged = true;
        exchangeAxes(m, m);
    }
    *yAligned = m[1] == 0;
    *xAligned = m[2] == 0;
    if (m[1] != 0 || m[2] != 0)
        set.forwardCase = kMatrixGeneral;
    if (!affineInverse(m, set.inverse))
        return kMatrixSingular;
    set.inverseCase = matrixCase(set.inverse);
    for (int i = 0; i < 6; ++i) {
        set.forward[i] = m[i];
        out[i] = m[i];
    }
    transformSetInstall(&set);
    t1Transforms = set;
    return 0;
}

void type1ScalerTransform(const Fixed* matrix, std::uint32_t flags, Fixed x, Fixed y, T1Point* out)
{
    T1Point p;
    mapGeneral(matrix, x, y, &p);
    if (flags & kT1AxisExchange) {
        out->x = p.y;
        out->y = p.x;
    } else {
        *out = p;
    }
}

// Elimination with e = c/a and f = d - b·e: d1 = 1/f, c1 = -e·d1, b1 = -b·d1/a, a1 = (1 - b·c1)/a.
// For 2, 1, 1, 1 this gives e = f = 0.5, d1 = 2, c1 = -1, b1 = -1, a1 = 1.
int linearInverse(const Fixed* matrix, Fixed* out)
{
    Fixed a = matrix[0], b = matrix[1], c = matrix[2], d = matrix[3];
    if (magnitude(a) < magnitude(c)) {
        // Pivot on the larger entry: invert with the rows exchanged, then
        // exchange the columns of the result.
        Fixed swapped[4] = {c, d, a, b};
        Fixed r[4];
        // The larger entry is now on top, so the recursion goes one level deep at most.
        if (!linearInverse(swapped, r))
            return 0;
        out[0] = r[1];
        out[1] = r[0];
        out[2] = r[3];
        out[3] = r[2];
        return 1;
    }
    bool bad = false;
    auto check = [&bad](std::int32_t v) {
        if (saturated(v))
            bad = true;
        return v;
    };
    Frac e = check(fracDiv(c, a)); // c / a within ±1
    Fixed f = checkedSum(std::int64_t(d) - check(fracmul(b, e)), &bad);
    if (bad)
        return 0;
    Fixed d1, c1;
    // Below one, the reciprocal of f exceeds one and is taken in 16.16. Otherwise it fits 2.30,
    // which keeps more bits until the rounding shift by 14; 0x2000 is half a unit of the result.
    if (magnitude(f) < kFixedOne) {
        d1 = check(fixedDiv(kFixedOne, f));
        c1 = negate(check(fracmul(e, d1)));
    } else {
        Frac g = check(fracDiv(kFixedOne, f));
        d1 = (g + 0x2000) >> 14;
        c1 = (0x2000 - check(fracmul(e, g))) >> 14;
    }
    Fixed b1;
    // The first two branches divide a smaller number by a, so the quotient fits 2.30; the last has
    // to use 16.16.
    if (magnitude(b) < magnitude(a))
        b1 = negate(check(fracmul(d1, check(fracDiv(b, a)))));
    else if (magnitude(d1) < magnitude(a))
        b1 = negate(check(fracmul(b, check(fracDiv(d1, a)))));
    else
        b1 = negate(check(fixmul(d1, check(fixedDiv(b, a)))));
    Fixed a1;
    Fixed product = fixmul(b, c1);
    // Beside a product this large the 1 no longer matters. Dividing the larger factor by a first
    // can bring the result back into range.
    if (saturated(product)) {
        Fixed p = magnitude(c1) > magnitude(b) ? c1 : b;
        Fixed q = p == c1 ? b : c1;
        a1 = negate(check(fixmul(check(fixedDiv(p, a)), q)));
    } else {
        a1 = check(fixedDiv(checkedSum(std::int64_t(kFixedOne) - product, &bad), a));
    }
    if (bad)
        return 0;
    out[0] = a1;
    out[1] = b1;
    out[2] = c1;
    out[3] = d1;
    return 1;
}

int affineInverse(const Fixed* matrix, Fixed* out)
{
    Fixed linear[4];
    if (!linearInverse(matrix, linear))
        return 0;
    for (int i = 0; i < 4; ++i)
        out[i] = linear[i];
    // The inverse translation is the old one taken through the inverse linear part and negated. A
    // failure from here on leaves out partly written; both callers in this file then discard it.
    Fixed tx = matrix[4], ty = matrix[5];
    Fixed parts[4] = {fixmul(tx, linear[0]), fixmul(ty, linear[2]), fixmul(tx, linear[1]), fixmul(ty, linear[3])};
    for (Fixed p : parts)
        if (saturated(p))
            return 0;
    std::int64_t x = -std::int64_t(parts[0]) - parts[1];
    std::int64_t y = -std::int64_t(parts[2]) - parts[3];
    if (x >= kSaturateHigh || x <= kSaturateLow || y >= kSaturateHigh || y <= kSaturateLow)
        return 0;
    out[4] = Fixed(x);
    out[5] = Fixed(y);
    return 1;
}

Fixed approxLength(T1Point* vector)
{
    T1Point d;
    t1ForwardDelta(vector->x, vector->y, &d);
    Fixed p = magnitude(d.x), q = magnitude(d.y);
    vector->x = p;
    vector->y = q;
    Fixed big = p > q ? p : q, small = p > q ? q : p;
    // Device components 3 and 4 give 4 + 1.009 = 5.009, where the true length is 5.
    return big + fixmul(small, 22046);
}

void axisLengths(Fixed v, Fixed* xLength, Fixed* yLength)
{
    T1Point x{v, 0}, y{0, v};
    *xLength = approxLength(&x);
    *yLength = approxLength(&y);
}

Fixed emSizeFromMatrix(const Frac* matrix)
{
    Frac a = magnitude(matrix[0]), b = magnitude(matrix[1]), c = magnitude(matrix[2]), d = magnitude(matrix[3]);
    Frac s1, s2;
    // An entry of 0.001 as the smaller scale gives 1 / 0.001 = 1000 units. With all four entries
    // nonzero no scale is read off: the answer is 1000 if an entry reaches one, else 0.
    if (b == 0 || c == 0) {
        s1 = a;
        s2 = d;
    } else if (a == 0 || d == 0) {
        s1 = b;
        s2 = c;
    } else {
        return a >= kFracOne || b >= kFracOne || c >= kFracOne || d >= kFracOne ? 1000 * kFixedOne : 0;
    }
    Frac smaller = s1 < s2 ? s1 : s2;
    return smaller == 0 ? 0 : fixedDiv(kFracOne, smaller);
}
