/*
 * Pins down the arithmetic under the interpreter at the values where rounding, saturation and
 * error reporting change over. Fixed values carry 16 fraction bits (0x10000 is 1.0) and fractional
 * ones 30 (kFracOne is 1.0), so results are compared as exact integers. Later tests cover products
 * and quotients held as pairs of 32-bit words, then the wrappers round the math library. The
 * wrapper test needs the KernelTest fixture and passes each call through raisedBy, which turns a
 * raised error into a number to compare, while atRunTime keeps the compiler from folding the
 * failing calls. The remaining tests run without a fixture.
 */
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "support/kernelFixture.h"

namespace fixedTest {
namespace {

// Runs body under a frame; answers the code raised, or 0.
template <typename F>
std::int32_t raisedBy(F&& body)
{
    ErrorFrame frame;
    // protect answers true when the body raised, and only then is the frame's code read. A body
    // that ends normally gives 0, which the quiet cases below compare against.
    return frame.protect(body) ? frame.code() : 0;
}

// A value the compiler cannot see through.
double atRunTime(double v)
{
    // Both the store and the load of a volatile must really happen, so the constant is not carried
    // through to the library call even when this function is inlined.
    volatile double x = v;
    return x;
}

// The saturation limits, 2^31 - 1 and -2^31. The low one is written as an unsigned literal and
// cast, because 2^31 itself has no positive 32-bit signed form.
constexpr std::int32_t kHigh = 0x7FFFFFFF;
constexpr std::int32_t kLow = std::int32_t(0x80000000u);

TEST(FixedArithmetic, ProductsRoundHalfAwayFromZeroAndSaturate)
{
    // The raw product is divided by 65536 again: 0x8000 * 1 is 32768, exactly one half, and rounds
    // to 1, while 0x7FFF * 1 falls short and gives 0. In the last row 1.5 * 1.5 is 2.25, or
    // 0x24000.
    struct Case {
        Fixed a, b, expect;
    } cases[] = {
        {0x10000, 0x10000, 0x10000},
        {0x8000, 1, 1},   // 0.5 away from zero
        {-0x8000, 1, -1}, // -0.5 away from zero
        {0x7FFF, 1, 0},   // just below one half
        {0x7FFFFFFF, 0x20000, kHigh},
        {kLow, 0x20000, kLow},
        {kLow, -0x10000, kHigh}, // 2^31 does not fit
        {0x18000, 0x18000, 0x24000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixmul(c.a, c.b), c.expect) << c.a << " * " << c.b;
    EXPECT_EQ(fracmul(kFracOne, kFracOne), kFracOne);
    // 2^29 * 1 / 2^30 is one half of the last place, which rounds up to 1 as in fixmul.
    EXPECT_EQ(fracmul(kFracOne / 2, 1), 1);
    // Both factors are just under 2.0 and the product just under 4.0, beyond the fractional range
    // of -2.0 to just under 2.0, so it stops at the limit.
    EXPECT_EQ(fracmul(0x7FFFFFFF, 0x7FFFFFFF), kHigh);
}

TEST(FixedArithmetic, QuotientsRoundTruncateAndSaturate)
{
    EXPECT_EQ(fixedDiv(1, 3), 21845);
    // 2 * 65536 / 3 is 43690.67. fixedDiv rounds this to 43691, whereas fixedDivDouble drops the
    // fraction and gives 43690; both treat negative quotients as the mirror image.
    EXPECT_EQ(fixedDiv(2, 3), 43691);
    EXPECT_EQ(fixedDivDouble(2, 3), 43690);
    EXPECT_EQ(fixedDivDouble(-2, 3), -43690);
    EXPECT_EQ(fixedDiv(-2, 3), -43691);
    // With a zero divisor the sign of the dividend chooses the limit, and 0 / 0 counts as
    // positive.
    EXPECT_EQ(fixedDiv(-5, 0), kLow);
    EXPECT_EQ(fixedDiv(0, 0), kHigh);
    EXPECT_EQ(fixedDivDouble(-5, 0), kLow);
    EXPECT_EQ(fracDiv(1, 0), kHigh);
    EXPECT_EQ(fracDiv(kFracOne / 2, kFracOne), kFracOne / 2);
    EXPECT_EQ(fixedDiv(0x7FFFFFFF, 1), kHigh);
    EXPECT_EQ(fixedDiv(kLow, 1), kLow);
    EXPECT_EQ(fixedDivUnsigned(5, 0), kHigh);
    EXPECT_EQ(fixedDivUnsigned(2, 3), 43691);
    // The operands are unsigned but the result still stops at the signed maximum, not at
    // 0xFFFFFFFF.
    EXPECT_EQ(fixedDivUnsigned(0xFFFFFFFFu, 2), kHigh);
}

TEST(FixedArithmetic, FloatConversionsRoundAndSaturate)
{
    EXPECT_EQ(pflttofix(1.5f), 0x18000);
    // Scaled by 65536 this is about -0.66, whose nearest integer is -1; truncation would give 0.
    EXPECT_EQ(pflttofix(-0.00001f), -1);
    EXPECT_EQ(pflttofix(40000.0f), kHigh);
    EXPECT_EQ(pflttofix(-40000.0f), kLow);
    EXPECT_EQ(pflttofix(-32768.0f), kLow); // exactly -2^31 fits
    EXPECT_EQ(pflttofix(32768.0f), kHigh); // exactly 2^31 does not
    EXPECT_EQ(pflttofix(0.0f), 0);
    // A value just below one half of the last place does not round up.
    EXPECT_EQ(pflttofix(std::nextafter(0.5f, 0.0f) / 65536.0f), 0);
    // NaN compares false with both limits, so it needs an answer of its own, which is 0 and not a
    // saturated value.
    EXPECT_EQ(pflttofix(NAN), 0);
    EXPECT_EQ(pflttofrac(1.0f), kFracOne);
    EXPECT_EQ(pflttofrac(-2.0f), kLow);
    EXPECT_EQ(pflttofrac(2.0f), kHigh);

    EXPECT_EQ(dbltofix(1.5), 0x18000);
    EXPECT_EQ(dbltofix(-1.0 / 131072.0), -1); // -0.5 after scaling
    EXPECT_EQ(dbltofix(1.0 / 131072.0), 1);
    // Scaled, this is about 2147483647.34, so rounding alone already lands on the highest value;
    // 1e300 below is the case that must be clamped.
    EXPECT_EQ(dbltofix(32767.99999), kHigh);
    EXPECT_EQ(dbltofix(-32768.0), kLow);
    EXPECT_EQ(dbltofix(1e300), kHigh);
    EXPECT_EQ(dbltofix(-1e300), kLow);
    EXPECT_EQ(dbltofrac(0.5), kFracOne / 2);

    float f = 0;
    fixedToFloat(0x18000, &f);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(fixedToDouble(-0x8000), -0.5);
    fracToFloat(kFracOne / 4, &f);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(fracToDouble(kLow), -2.0);
    // The root of 0.25 is 0.5. The result is unsigned, hence the casts on the expected values.
    EXPECT_EQ(fracSqrt(kFracOne / 4), std::uint32_t(kFracOne / 2));
    EXPECT_EQ(fracSqrt(kFracOne), std::uint32_t(kFracOne));
}

TEST(FixedArithmetic, MulDivRoundsAndSaturates)
{
    struct Case {
        std::int32_t a, b, c;
        // With 1 the quotient is rounded half away from zero, with 0 it is cut toward zero: 7 * 3
        // / 2 is 10.5 and gives 11 or 10. The product needs 64 bits before the division, as the
        // row with three times 0x7FFFFFFF shows. A zero divisor gives the limit that matches the
        // sign of the product.
        int round;
        std::int32_t expect;
    } cases[] = {
        {7, 3, 2, 1, 11},
        {-7, 3, 2, 1, -11},
        {7, 3, 2, 0, 10},
        {-7, 3, 2, 0, -10},
        {7, -3, -2, 1, 11},
        {5, 1, 3, 1, 2},        // 1.67
        {4, 1, 3, 1, 1},        // 1.33
        {0x40000000, 4, 1, 0, kHigh},
        {0x40000000, 4, -1, 0, kLow},
        {1, 1, 0, 0, kHigh},
        {-1, 1, 0, 0, kLow},
        {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0x7FFFFFFF},
        {kLow, 1, 1, 0, kLow},   // -2^31 fits once
        {kLow, -1, 1, 0, kHigh}, // 2^31 does not
        {0x7FFFFFFF, 2, 4, 1, 0x40000000}, // rounding carries to 2^30
        {0x7FFFFFFF, 1, 1, 1, 0x7FFFFFFF},
        {0x10000, 0x10000, 0x30000, 1, 21845},
        {0, 5, -3, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_muldiv(c.a, c.b, c.c, c.round), c.expect) << c.a << "*" << c.b << "/" << c.c << " r" << c.round;
}

TEST(FixedArithmetic, SixtyFourBitWordsCarryAndBorrow)
{
    // The value is high * 2^32 + low, with a signed high word and an unsigned low word. So -1 is
    // the pair -1 and 0xFFFFFFFF.
    Int64Words p{};
    int64MulS32(-1, 1, &p);
    EXPECT_EQ(p.high, -1);
    EXPECT_EQ(p.low, 0xFFFFFFFFu);
    int64MulS32(0x10000, 0x10000, &p);
    EXPECT_EQ(p.high, 1);
    EXPECT_EQ(p.low, 0u);
    // (-2^31)^2 is 2^62, which is 0x40000000 in the high word and nothing in the low one.
    int64MulS32(kLow, kLow, &p);
    EXPECT_EQ(p.high, 0x40000000);
    EXPECT_EQ(p.low, 0u);

    Int64Words r{};
    // The low words sum to 2^32, so the low word wraps to 0 and the carry must reach the high
    // word. The subtraction below is the reverse: 2^32 - 1 borrows from the high word.
    int64Add(Int64Words{0, 0xFFFFFFFFu}, Int64Words{0, 1}, &r);
    EXPECT_EQ(r.high, 1);
    EXPECT_EQ(r.low, 0u);
    int64Sub(Int64Words{1, 0}, Int64Words{0, 1}, &r);
    EXPECT_EQ(r.high, 0);
    EXPECT_EQ(r.low, 0xFFFFFFFFu);
    int64Neg(Int64Words{0, 1}, &r);
    EXPECT_EQ(r.high, -1);
    EXPECT_EQ(r.low, 0xFFFFFFFFu);
    EXPECT_EQ(int64DivS32(Int64Words{1, 0}, 0x10000, 0), 0x10000);
    EXPECT_EQ(int64DivS32(Int64Words{1, 0}, 2, 0), kHigh); // 2^31
    // Here the exact quotient is the low limit itself, while the positive counterpart above is one
    // too large and is clamped.
    EXPECT_EQ(int64DivS32(Int64Words{-1, 0}, 2, 0), kLow); // -2^31

    EXPECT_EQ(intMax(-3, 2), 2);
    EXPECT_EQ(intMin(-3, 2), -3);
}

using MathWrappers = KernelTest;

TEST_F(MathWrappers, LibraryErrorsBecomePostScriptErrors)
{
    // Domain and pole errors: rangecheck; overflow and underflow: undefinedresult.
    // The results are dropped: the wrappers make the library call all the
    // same.  The arguments are known only at run time, as the operators'
    // are (the compiler may work out a call on constants itself, without
    // the library and its errno).
    EXPECT_EQ(raisedBy([] { os_log(atRunTime(-1.0)); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { os_log10(atRunTime(0.0)); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { os_sin(atRunTime(INFINITY)); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { os_pow(atRunTime(-8.0), atRunTime(0.5)); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { os_pow(atRunTime(0.0), atRunTime(-1.0)); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { os_pow(atRunTime(10.0), atRunTime(400.0)); }), kErrCodeUndefinedResult);
    EXPECT_EQ(raisedBy([] { os_pow(atRunTime(10.0), atRunTime(-400.0)); }), kErrCodeUndefinedResult);
    EXPECT_EQ(raisedBy([] { os_ldexp(atRunTime(1.0), 5000); }), kErrCodeUndefinedResult);

    // Quiet cases.
    double v = 1;
    // v starts at 1, so reading 0 afterwards shows that the call returned and its result was
    // stored.
    EXPECT_EQ(raisedBy([&] { v = os_pow(0.0, 2.0); }), 0);
    EXPECT_EQ(v, 0.0);
    // Underflow in os_ldexp quietly gives 0, unlike underflow in os_pow above, which raises
    // undefinedresult.
    EXPECT_EQ(raisedBy([&] { v = os_ldexp(1.0, -5000); }), 0);
    EXPECT_EQ(v, 0.0);
    // Text out of range is no error for os_atof: it gives infinity or 0, and a caller that needs a
    // finite number must check for itself.
    EXPECT_EQ(raisedBy([&] { v = os_atof("1e999"); }), 0);
    EXPECT_TRUE(std::isinf(v));
    EXPECT_EQ(raisedBy([&] { v = os_atof("1e-999"); }), 0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(raisedBy([&] { v = os_atof("2.5"); }), 0);
    EXPECT_EQ(v, 2.5);
    // The domain error of a negative root is not raised here; NaN comes back, so a caller that
    // wants an error has to test the sign first.
    EXPECT_EQ(raisedBy([&] { v = os_sqrt(-1.0); }), 0);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(raisedBy([&] { v = os_atan2(1.0, 0.0); }), 0);
    EXPECT_DOUBLE_EQ(v, M_PI / 2);
    double whole = 0;
    EXPECT_EQ(raisedBy([&] { v = os_modf(-2.25, &whole); }), 0);
    EXPECT_EQ(v, -0.25);
    EXPECT_EQ(whole, -2.0);
    EXPECT_EQ(os_floor(-2.5), -3.0);
    EXPECT_EQ(os_ceil(-2.5), -2.0);

    EXPECT_EQ(raisedBy([] { ReportErrno(kMathEDOM); }), kErrCodeRangeCheck);
    EXPECT_EQ(raisedBy([] { ReportErrno(kMathERANGE); }), kErrCodeUndefinedResult);
    // A code that is neither of the two math errors is reported as undefinedresult as well.
    EXPECT_EQ(raisedBy([] { ReportErrno(5); }), kErrCodeUndefinedResult);
}

TEST(MathHelpers, InfinityAndNotANumberByBits)
{
    EXPECT_TRUE(os_isinf(INFINITY));
    EXPECT_TRUE(os_isinf(-INFINITY));
    EXPECT_FALSE(os_isinf(NAN));
    // DBL_MAX has the highest exponent a finite number can have. Infinity and NaN share the
    // all-ones exponent above it and differ only in the fraction bits, so each test must look at
    // both parts.
    EXPECT_FALSE(os_isinf(DBL_MAX));
    EXPECT_TRUE(os_isnan(NAN));
    EXPECT_FALSE(os_isnan(INFINITY));
    EXPECT_FALSE(os_isnan(0.0));
}

TEST(MathHelpers, JobTimeoutCellAndCaseHelpers)
{
    // -1 reads the cell without changing it; another value is stored and the previous one
    // returned. The last of these calls passes the first reading back in.
    std::int32_t before = jobTimeoutCell(-1);
    EXPECT_EQ(jobTimeoutCell(30), before);
    EXPECT_EQ(jobTimeoutCell(-1), 30);
    EXPECT_EQ(jobTimeoutCell(before), 30);

    EXPECT_EQ(asciiToLower('A'), 'a');
    EXPECT_EQ(asciiToLower('Z'), 'z');
    // '[' directly follows 'Z' and '{' directly follows 'z', so these catch a range check that is
    // one too wide. 0xC0 lies outside ASCII and must come back as it is.
    EXPECT_EQ(asciiToLower('['), '[');
    EXPECT_EQ(asciiToLower(0xC0), 0xC0);
    EXPECT_EQ(asciiToUpper('a'), 'A');
    EXPECT_EQ(asciiToUpper('z'), 'Z');
    EXPECT_EQ(asciiToUpper('{'), '{');
}

} // namespace
} // namespace fixedTest
