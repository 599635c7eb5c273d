/*
 * Converts floats and doubles to 16.16 and 2.30 integers, multiplies and divides those formats,
 * and wraps the maths library so that its errors are raised as PostScript errors. The arithmetic
 * goes through a few rounding helpers that test the range before casting, because casting an
 * out-of-range double to an integer is undefined. The wrappers mostly run through guarded, which
 * clears the error state, makes the call and passes a leftover error to ReportErrno. The 64-bit
 * helpers work on unsigned bits. The job timeout is the one piece of state kept here; errno and
 * the floating-point flags are shared with the library.
 */
#include "interp/arith/fixed.h"

#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>

#include "interp/arith/matrix.h"
#include "interp/error/error.h"

// mathErrorAfterCall can return the host's errno unchanged, and it is then compared with these
// constants, so the two sets must agree.
static_assert(EDOM == kMathEDOM && ERANGE == kMathERANGE, "host error numbers differ from the platform's");

namespace {

constexpr double kTwo31 = 2147483648.0;
constexpr double kHighBound = 2147483647.0;
constexpr double kLowBound = -2147483648.0;
constexpr double kFracScale = 1073741824.0; // 2^30

// Single-precision scaling, then rounding half away from zero.  The 0.5 is
// added in double so that a value just below one half never rounds up.
std::int32_t floatScaleRound(float x, float scale)
{
    // Both scales passed in are powers of two, so the product normally changes only the exponent
    // and loses no digits.
    float y = x * scale;
    if (std::isnan(y))
        return 0;
    // The cast truncates toward zero, so moving half a unit away from zero first gives the
    // rounding: -1.5 becomes -2.0 and yields -2.
    if (y < 0.0f) {
        double r = double(y) - 0.5;
        if (r < -kTwo31)
            return kSaturateLow;
        return std::int32_t(r);
    }
    double r = double(y) + 0.5;
    // For example, 40000 scaled by 65536 is 2621440000, which is past 2^31 and saturates. Infinity
    // ends here too.
    if (r >= kTwo31)
        return kSaturateHigh;
    return std::int32_t(r);
}

std::int32_t doubleScaleRound(double x, double scale)
{
    double y = x * scale;
    if (std::isnan(y))
        return 0;
    if (y < 0.0) {
        y -= 0.5;
        if (y < -kTwo31)
            return kSaturateLow;
        return std::int32_t(y);
    }
    y += 0.5;
    // The half is already added, so a value between 2147483647 and 2147483648 gives the same
    // answer whether it saturates or truncates.
    if (y > kHighBound)
        return kSaturateHigh;
    return std::int32_t(y);
}

// The product and quotient rule: saturate at the bounds, else truncate.
std::int32_t saturateTruncate(double y)
{
    // NaN fails both bound tests below and would reach the cast, so it is turned into 0 first.
    if (std::isnan(y))
        return 0;
    if (y >= kHighBound)
        return kSaturateHigh;
    if (y <= kLowBound)
        return kSaturateLow;
    return std::int32_t(y);
}

// Rounds half away from zero: 0.5 gives 1 and -0.5 gives -1. NaN passes through the addition and
// comes out as 0.
std::int32_t roundSaturate(double y)
{
    if (y < 0.0)
        y -= 0.5;
    else
        y += 0.5;
    return saturateTruncate(y);
}

// The sign of the dividend picks the bound; 0 / 0 counts as positive.
std::int32_t divideZero(std::int32_t a) { return a >= 0 ? kSaturateHigh : kSaturateLow; }

std::uint64_t toBits(const Int64Words& w)
{
    return (std::uint64_t(std::uint32_t(w.high)) << 32) | w.low;
}

// The inverse of toBits. Working on one unsigned value lets carries and borrows cross between the
// words and makes overflow wrap instead of being undefined.
Int64Words fromBits(std::uint64_t v)
{
    return Int64Words{std::int32_t(std::uint32_t(v >> 32)), std::uint32_t(v)};
}

// Errors of a library call that has just run: a domain or pole error counts
// as a domain error, whatever number the library left.
int mathErrorAfterCall()
{
    // The flags count only when errno is set as well. A pole such as log(0) may leave ERANGE with
    // the divide-by-zero flag, and this turns it into a domain error.
    int e = errno;
    if (e != 0 && std::fetestexcept(FE_INVALID | FE_DIVBYZERO))
        return kMathEDOM;
    return e;
}

// Must run before the library call: a flag left by earlier arithmetic would make a plain range
// error look like a domain error.
void mathErrorClear()
{
    errno = 0;
    std::feclearexcept(FE_ALL_EXCEPT);
}

// Runs a library call for its errno as well as its result: the value goes
// through a volatile, so that the call is made even where the caller drops
// the result (the optimiser may leave out a maths call whose value is
// unused, and the errno it would set with it).
template <typename Call>
double calledForErrno(Call call)
{
    volatile double result = call();
    return result;
}

// The common policy: clear, call, report any error the call left.
template <typename Call>
double guarded(Call call)
{
    mathErrorClear();
    double result = calledForErrno(call);
    int e = mathErrorAfterCall();
    if (e != 0)
        ReportErrno(e);
    return result;
}

std::int32_t jobTimeout = 0;

} // namespace

// ---- Conversions ---------------------------------------------------------------------

Fixed pflttofix(float x) { return floatScaleRound(x, 65536.0f); }
Frac pflttofrac(float x) { return floatScaleRound(x, 1073741824.0f); }
Fixed dbltofix(double x) { return doubleScaleRound(x, 65536.0); }
Frac dbltofrac(double x) { return doubleScaleRound(x, kFracScale); }

// A product that does not saturate is below 2^47 before the division, so double holds it exactly
// and only the final rounding applies.
Fixed fixmul(Fixed a, Fixed b) { return roundSaturate(double(a) * double(b) / 65536.0); }
Frac fracmul(Frac a, Frac b) { return roundSaturate(double(a) * double(b) / kFracScale); }

Fixed fixedDiv(Fixed a, Fixed b)
{
    if (b == 0)
        return divideZero(a);
    return roundSaturate(double(a) / double(b) * 65536.0);
}

Frac fracDiv(Frac a, Frac b)
{
    if (b == 0)
        return divideZero(a);
    return roundSaturate(double(a) / double(b) * kFracScale);
}

Fixed fixedDivDouble(Fixed a, Fixed b)
{
    if (b == 0)
        return divideZero(a);
    // With a = 2 and b = 3 the scaled quotient is 43690.67: this gives 43690, fixedDiv 43691.
    return saturateTruncate(double(a) / double(b) * 65536.0);
}

Fixed fixedDivUnsigned(std::uint32_t a, std::uint32_t b)
{
    if (b == 0)
        return kSaturateHigh;
    double y = double(a) / double(b) * 65536.0 + 0.5;
    if (y >= kHighBound)
        return kSaturateHigh;
    return std::int32_t(y);
}

double fixedToDouble(Fixed f) { return double(f) / 65536.0; }
void fixedToFloat(Fixed f, float* out) { *out = float(double(f) / 65536.0); }
double fracToDouble(Frac f) { return double(f) / kFracScale; }
void fracToFloat(Frac f, float* out) { *out = float(double(f) / kFracScale); }

std::uint32_t fracSqrt(Frac f)
{
    if (f <= 0)
        return 0;
    // The fraction is brought to its real value before the root and scaled back after it:
    // 0x10000000 (0.25) gives 0x20000000 (0.5).
    return std::uint32_t(std::sqrt(double(f) / kFracScale) * kFracScale + 0.5);
}

// ---- 64-bit intermediates ----------------------------------------------------------------

void int64MulS32(std::int32_t a, std::int32_t b, Int64Words* out)
{
    *out = fromBits(std::uint64_t(std::int64_t(a) * std::int64_t(b)));
}

// Wraps modulo 2^64. Low words 0xFFFFFFFF and 1 add up to 0 and carry 1 into the high word.
void int64Add(const Int64Words& x, const Int64Words& y, Int64Words* out)
{
    *out = fromBits(toBits(x) + toBits(y));
}

void int64Sub(const Int64Words& x, const Int64Words& y, Int64Words* out)
{
    *out = fromBits(toBits(x) - toBits(y));
}

void int64Neg(const Int64Words& x, Int64Words* out) { *out = fromBits(0 - toBits(x)); }

// Divides magnitudes and puts the sign back last, so rounding goes away from zero on both sides: 7
// / 2 gives 4 with round set, and -7 / 2 gives -4.
std::int32_t int64DivS32(const Int64Words& x, std::int32_t d, int round)
{
    bool negative = (x.high < 0) != (d < 0);
    std::uint64_t ux = toBits(x);
    if (x.high < 0)
        ux = 0 - ux;
    // Widening before negating lets the most negative divisor have its magnitude, 2^31.
    std::uint64_t ud = d < 0 ? 0 - std::uint64_t(std::int64_t(d)) : std::uint64_t(d);
    std::int32_t saturated = negative ? kSaturateLow : kSaturateHigh;
    // The quotient needs 32 bits or more (this includes d = 0).
    if ((ux >> 31) >= ud)
        return saturated;
    std::uint64_t q = ux / ud;
    std::uint64_t r = ux % ud;
    if (round && 2 * r >= ud)
        ++q;
    // Rounding can push the quotient over the limit: 4294967295 / 2 is 2147483647 remainder 1,
    // which rounds to 2^31.
    if (q > 0x7FFFFFFFu)
        return saturated;
    return negative ? -std::int32_t(q) : std::int32_t(q);
}

// The product is kept in 64 bits, so 100000 x 100000 / 30000 gives 333333 although the product
// alone exceeds 32 bits.
std::int32_t os_muldiv(std::int32_t a, std::int32_t b, std::int32_t c, int round)
{
    Int64Words p;
    int64MulS32(a, b, &p);
    return int64DivS32(p, c, round);
}

// ---- Maths wrappers --------------------------------------------------------------------------

void ReportErrno(int e)
{
    if (e == 0)
        CantHappenForExport(0);
    if (e == kMathEDOM)
        raisePSError(kErrCodeRangeCheck);
    raisePSError(kErrCodeUndefinedResult);
}

double os_sin(double x) { return guarded([&] { return std::sin(x); }); }

double os_cos(double x) { return guarded([&] { return std::cos(x); }); }

double os_floor(double x) { return guarded([&] { return std::floor(x); }); }

double os_ceil(double x) { return guarded([&] { return std::ceil(x); }); }

double os_sqrt(double x)
{
    errno = 0;
    return std::sqrt(x);
}

double os_atof(const char* text)
{
    mathErrorClear();
    double v = std::strtod(text, nullptr);
    int e = mathErrorAfterCall();
    // The range error is dropped and errno cleared, so that no later reader of errno takes it for
    // a fresh failure.
    if (e == kMathERANGE) {
        errno = 0;
        return v;
    }
    if (e != 0)
        ReportErrno(e);
    return v;
}

double os_modf(double x, double* whole) { return guarded([&] { return std::modf(x, whole); }); }

double os_atan2(double y, double x) { return guarded([&] { return std::atan2(y, x); }); }

double os_pow(double base, double power)
{
    // The test also holds for a base of -0.0, so the answer is then +0.
    if (base == 0.0 && power > 0.0)
        return 0.0;
    return guarded([&] { return std::pow(base, power); });
}

double os_log10(double x) { return guarded([&] { return std::log10(x); }); }

double os_log(double x) { return guarded([&] { return std::log(x); }); }

double os_ldexp(double x, int power)
{
    mathErrorClear();
    double v = calledForErrno([&] { return std::ldexp(x, power); });
    int e = mathErrorAfterCall();
    // A range error covers both ends; a zero value marks the underflow, while an overflow goes on
    // to ReportErrno.
    if (e == kMathERANGE && v == 0.0) {
        errno = 0;
        return v;
    }
    if (e != 0)
        ReportErrno(e);
    return v;
}

int os_isinf(double x)
{
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    std::uint32_t high = std::uint32_t(bits >> 32);
    std::uint32_t low = std::uint32_t(bits);
    return low == 0 && (high == 0x7FF00000u || high == 0xFFF00000u);
}

int os_isnan(double x)
{
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) != 0;
}

// ---- Start-up and small helpers -------------------------------------------------------------

void mathInit() { matrixCacheReset(); }

// Since -1 means read only, it can never be stored as a timeout.
std::int32_t jobTimeoutCell(std::int32_t value)
{
    std::int32_t previous = jobTimeout;
    if (value != -1)
        jobTimeout = value;
    return previous;
}

int asciiToLower(int c) { return (c >= 65 && c <= 90) ? c + 32 : c; }
int asciiToUpper(int c) { return (c >= 97 && c <= 122) ? c - 32 : c; }

void fatalStop() { CantHappenForExport(0); }
