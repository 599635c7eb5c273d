/*
 * Runs the conversion operators on short PostScript programs and compares the operand stack and
 * the error name with the expected ones. A failed conversion must leave its operands where they
 * were. Values that no program here can write, such as a NaN, are passed to the C++ functions
 * directly.
 */
#include <limits>

#include "typeOpsFixture.h"

namespace convertTest {
namespace {

using Convert = TypeOpsTest;

TEST_F(Convert, Cvi)
{
    // 2147483520 is the largest float below 2^31 and still converts, while 2^31 itself does not.
    // At the lower end -2^31 fits and the next float down, -2147483904, fails.
    runCases({
        {"7 cvi", "7", ""},
        {"3.7 cvi", "3", ""},
        {"-3.7 cvi", "-3", ""},
        {"-0.5 cvi", "0", ""},
        {"2147483520.0 cvi", "2147483520", ""},
        {"-2147483648.0 cvi", "-2147483648", ""},
        {"2147483648.0 cvi", "2.14748e+09", "rangecheck"},
        {"-2147483904.0 cvi", "-2.14748e+09", "rangecheck"},
        {"1e20 cvi", "1e+20", "rangecheck"},
        // From a string: the first token; the rest is ignored.
        {"(12 34) cvi", "12", ""},
        {"( -4.9 x) cvi", "-4", ""},
        {"(16#FF) cvi", "255", ""},
        {"(abc) cvi", "(abc)", "typecheck"},
        {"((x)) cvi", "((x))", "typecheck"},
        {"({1}) cvi", "({1})", "typecheck"},
        {"(x) ({1}) cvi", "(x) ({1})", "typecheck"},
        {"() cvi", "()", "syntaxerror"},
        {"(   ) cvi", "(   )", "syntaxerror"},
        {"(3) noaccess cvi", "(3)", "invalidaccess"},
        {"/n cvi", "/n", "typecheck"},
        {"true cvi", "true", "typecheck"},
    });
}

TEST_F(Convert, Cvr)
{
    runCases({
        {"7 cvr", "7.0", ""},
        {"2.5 cvr", "2.5", ""},
        {"(12 x) cvr", "12.0", ""},
        {"(1e3) cvr", "1000.0", ""},
        {"(x) cvr", "(x)", "typecheck"},
        {"() cvr", "()", "syntaxerror"},
        {"[1] cvr", "[1]", "typecheck"},
    });
}

TEST_F(Convert, ANaNIsARangecheckForCvi)
{
    // No operator makes one, but a real's bits can arrive from elsewhere.
    opStackPush(makeReal(std::numeric_limits<float>::quiet_NaN()));
    // Every ordered comparison with a NaN is false, so a test for too small or too large alone
    // would let it through.
    EXPECT_EQ(raisedName([] { cviOp(); }), "rangecheck");
    clearOp();
    EXPECT_EQ(raisedName([] { realToIntChecked(std::numeric_limits<float>::infinity()); }), "rangecheck");
}

TEST_F(Convert, TextConversions)
{
    // The text of true needs four characters and the string holds three, hence the rangecheck. cvn
    // keeps the executable attribute of its string.
    runCases({
        {"3.0 20 string cvs", "(3.0)", ""},
        {"true (abc) cvs", "true (abc)", "rangecheck"},
        {"255 16 10 string cvrs", "(FF)", ""},
        {"(abc) cvn", "/abc", ""},
        {"(abc) cvx cvn xcheck", "true", ""},
        {"(abc) cvn type", "nametype", ""},
    });
}

} // namespace
} // namespace convertTest
