
/*
 * Checks the arithmetic operators mostly through tables: checkCases pushes a row's operands, runs
 * the operator and expects either the named error or exactly one object of the right type and
 * bits. Type counts as much as value, since an integer result that doesn't fit turns into a real.
 * Two further tests step outside the tables, one for operands deeper in the stack and one for the
 * number functions that can be called without a stack.
 */
#include "arithFixture.h"
#include "interp/arith/arith.h"

namespace arithTest {
namespace {

using Arith = OperatorTest;

// Integer results stay integers as long as they fit 32 bits, and a real operand makes the result
// real. A real result too large for single precision, such as 3e38 + 3e38, is an undefinedresult
// error and not an infinity.
TEST_F(Arith, AddSubMulFollowTheNumberRules)
{
    // The edges are chosen to sit on either side of the limit. For sub, -1 - (-2147483648) is
    // 2147483647 and still fits. For mul, 46341 * 46341 is 2147488281, just above the limit, while
    // -65536 * 32768 is exactly the most negative integer and must not become a real.
    checkCases({
        {"int add", addOp, {I(1), I(2)}, I(3)},
        {"add overflows to real", addOp, {I(kMax), I(1)}, R(2147483648.0f)},
        {"add underflows to real", addOp, {I(kMin), I(-1)}, R(-2147483648.0f)},
        {"add at the edge stays int", addOp, {I(kMax), I(0)}, I(kMax)},
        {"add mixed", addOp, {I(1), R(2.5f)}, R(3.5f)},
        // In double, then rounded: 16777217 + 1 is exactly 16777218; in
        // single precision the integer would have lost its last bit first.
        {"add mixed rounds once", addOp, {I(16777217), R(1.0f)}, R(16777218.0f)},
        {"add reals", addOp, {R(1.5f), R(2.25f)}, R(3.75f)},
        {"add reals overflow", addOp, {R(3e38f), R(3e38f)}, {}, kUndefinedResult},
        {"add bool", addOp, {B(true), I(1)}, {}, kTypeCheck},
        {"add onto bool", addOp, {I(1), B(true)}, {}, kTypeCheck},
        {"add one operand", addOp, {I(1)}, {}, kUnderflow},
        {"add none", addOp, {}, {}, kUnderflow},

        {"int sub", subOp, {I(5), I(7)}, I(-2)},
        {"sub overflows to real", subOp, {I(kMax), I(-1)}, R(2147483648.0f)},
        {"sub underflows to real", subOp, {I(kMin), I(1)}, R(-2147483648.0f)},
        {"sub min from -1 fits", subOp, {I(-1), I(kMin)}, I(kMax)},
        {"sub mixed", subOp, {R(0.5f), I(2)}, R(-1.5f)},
        {"sub reals overflow", subOp, {R(-3e38f), R(3e38f)}, {}, kUndefinedResult},

        {"int mul", mulOp, {I(-6), I(7)}, I(-42)},
        {"mul 2^32", mulOp, {I(65536), I(65536)}, R(4294967296.0f)},
        {"mul just over", mulOp, {I(46341), I(46341)}, R(float(46341.0 * 46341.0))},
        {"mul to the most negative", mulOp, {I(-65536), I(32768)}, I(kMin)},
        {"mul min by -1", mulOp, {I(kMin), I(-1)}, R(2147483648.0f)},
        {"mul mixed", mulOp, {I(3), R(2.5f)}, R(7.5f)},
        {"mul mixed overflow", mulOp, {R(1e38f), I(10)}, {}, kUndefinedResult},
        {"mul name", mulOp, {I(3), ObjectTemplates[kTemplateLiteralName]}, {}, kTypeCheck},
    });
}

// div gives a real even for 4 / 2, while idiv and mod take integers alone and refuse a real with a
// typecheck.
TEST_F(Arith, DivisionAndRemainders)
{
    // The most negative integer with divisor -1 needs care, because the quotient 2147483648
    // doesn't fit and the plain C++ division is undefined. idiv reports an error there, whereas
    // mod has a proper answer, 0. The remainder takes the sign of the dividend: -7 is 2 * -3 - 1,
    // so idiv gives -3 and mod gives -1.
    checkCases({
        {"div half", divOp, {I(1), I(2)}, R(0.5f)},
        {"div exact is still real", divOp, {I(4), I(2)}, R(2.0f)},
        {"div big ints in double", divOp, {I(kMax), I(kMin)}, R(float(double(kMax) / double(kMin)))},
        {"div mixed", divOp, {R(1.0f), I(4)}, R(0.25f)},
        {"div reals", divOp, {R(1.0f), R(3.0f)}, R(1.0f / 3.0f)},
        {"div by int 0", divOp, {I(1), I(0)}, {}, kUndefinedResult},
        {"div by real 0", divOp, {I(1), R(0.0f)}, {}, kUndefinedResult},
        {"div by minus 0", divOp, {R(1.0f), R(-0.0f)}, {}, kUndefinedResult},
        {"div overflow", divOp, {R(1e30f), R(1e-30f)}, {}, kUndefinedResult},
        {"div bool", divOp, {I(1), B(false)}, {}, kTypeCheck},

        {"idiv", idivOp, {I(7), I(2)}, I(3)},
        {"idiv toward zero", idivOp, {I(-7), I(2)}, I(-3)},
        {"idiv negative divisor", idivOp, {I(7), I(-2)}, I(-3)},
        {"idiv min by 1", idivOp, {I(kMin), I(1)}, I(kMin)},
        {"idiv min by -1", idivOp, {I(kMin), I(-1)}, {}, kUndefinedResult},
        {"idiv by 0", idivOp, {I(1), I(0)}, {}, kUndefinedResult},
        {"idiv real", idivOp, {I(7), R(2.0f)}, {}, kTypeCheck},

        {"mod sign of dividend", modOp, {I(-7), I(2)}, I(-1)},
        {"mod negative divisor", modOp, {I(7), I(-2)}, I(1)},
        {"mod min by -1", modOp, {I(kMin), I(-1)}, I(0)},
        {"mod min by 3", modOp, {I(kMin), I(3)}, I(-2)},
        {"mod by -1", modOp, {I(5), I(-1)}, I(0)},
        {"mod by 0", modOp, {I(1), I(0)}, {}, kUndefinedResult},
        {"mod real", modOp, {R(7.0f), I(2)}, {}, kTypeCheck},
    });
}

// The rounding operators keep the operand's type, so integers pass through unchanged, even the
// extreme ones that single precision might not hold.
TEST_F(Arith, SignAndRounding)
{
    // Halves round upwards, so -2.5 becomes -2. Adding 0.5 in single precision would break two
    // rows: 0.49999997 would reach 1.0, and 8388609 would become 8388610. Since reals are compared
    // bit by bit, 0.0 and -0.0 are different results: neg must turn the first into the second, and
    // abs must leave -0.0 as it is.
    checkCases({
        {"neg int", negOp, {I(5)}, I(-5)},
        {"neg most negative", negOp, {I(kMin)}, R(2147483648.0f)},
        {"neg max", negOp, {I(kMax)}, I(-kMax)},
        {"neg real", negOp, {R(2.5f)}, R(-2.5f)},
        {"neg zero real", negOp, {R(0.0f)}, R(-0.0f)},
        {"neg none", negOp, {}, {}, kUnderflow},

        {"abs positive", absOp, {I(3)}, I(3)},
        {"abs negative", absOp, {I(-3)}, I(3)},
        {"abs most negative", absOp, {I(kMin)}, R(2147483648.0f)},
        {"abs real", absOp, {R(-2.5f)}, R(2.5f)},
        {"abs minus zero unchanged", absOp, {R(-0.0f)}, R(-0.0f)},
        {"abs bool", absOp, {B(true)}, {}, kTypeCheck},

        {"round up half", roundOp, {R(2.5f)}, R(3.0f)},
        {"round negative half up", roundOp, {R(-2.5f)}, R(-2.0f)},
        {"round int stays int", roundOp, {I(3)}, I(3)},
        {"round just below a half", roundOp, {R(0.49999997f)}, R(0.0f)},
        {"round odd integer past 2^23", roundOp, {R(8388609.0f)}, R(8388609.0f)},
        {"round huge", roundOp, {R(3e38f)}, R(3e38f)},

        {"truncate negative", truncateOp, {R(-3.7f)}, R(-3.0f)},
        {"truncate positive", truncateOp, {R(3.7f)}, R(3.0f)},
        {"truncate int", truncateOp, {I(-7)}, I(-7)},
        {"ceiling", ceilingOp, {R(-3.7f)}, R(-3.0f)},
        {"ceiling up", ceilingOp, {R(3.2f)}, R(4.0f)},
        {"ceiling int", ceilingOp, {I(kMin)}, I(kMin)},
        {"floor", floorOp, {R(-3.2f)}, R(-4.0f)},
        {"floor int", floorOp, {I(kMax)}, I(kMax)},
        {"floor string", floorOp, {makeString("1")}, {}, kTypeCheck},
    });
}

TEST_F(Arith, OperandsBelowAreLeftAlone)
{
    // One operand more than add needs. The result replaces the top two, and the 9 stays beneath it
    // as stack[0], because run lists the stack from the bottom.
    auto out = run(addOp, {I(9), I(1), I(2)});
    ASSERT_EQ(out.error, -1);
    ASSERT_EQ(out.stack.size(), 2u);
    EXPECT_TRUE(same(out.stack[0], I(9)));
    EXPECT_TRUE(same(out.stack[1], I(3)));
}

// The shared rules serve callers that step numbers themselves (loops): an
// integer step that does not fit becomes a real rather than wrapping.
TEST_F(Arith, NumberStepsNeverWrap)
{
    std::int32_t r = 0;
    // A sum that doesn't fit returns false and leaves the output alone, so r is still 0. Callers
    // must look at the return value before using the result.
    EXPECT_FALSE(intAddChecked(kMax, 1, &r));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(intAddChecked(kMax, -1, &r));
    EXPECT_EQ(r, kMax - 1);
    EXPECT_FALSE(intSubChecked(kMin, 1, &r));
    EXPECT_FALSE(intMulChecked(kMin, -1, &r));

    EXPECT_TRUE(same(numberAdd(I(kMax), I(1)), R(2147483648.0f)));
    // The exact difference is -4294967295, which single precision can't hold; the expected value
    // is worked out in double and rounded once, to -4294967296.
    EXPECT_TRUE(same(numberSub(I(kMin), I(kMax)), R(float(double(kMin) - double(kMax)))));
    EXPECT_TRUE(same(numberMul(R(0.5f), I(4)), R(2.0f)));
    // These functions raise their errors directly, so the raised value goes through errorIndexOf
    // before it is compared with an error name.
    EXPECT_EQ(errorIndexOf(raised([] { numberAdd(R(3e38f), R(3e38f)); })), kUndefinedResult);
    EXPECT_EQ(errorIndexOf(raised([] { numberAdd(I(1), B(true)); })), kTypeCheck);
}

} // namespace
} // namespace arithTest
