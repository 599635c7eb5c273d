
/*
 * Checks the comparison operators on numbers and strings and the logical operators on booleans and
 * integers, each as a table of operands with the expected object or error. Strings are ordered by
 * their bytes and must be readable; numbers compare across integer and real. The last tests look
 * at what a table does not show: the attributes that not preserves, and objectLessThan called
 * without the operand stack.
 */
#include "arithFixture.h"
#include "interp/arith/relational.h"

namespace relationalTest {
namespace {

using Relational = OperatorTest;

PSObject unreadable(PSObject s)
{
    // s is the function's own copy of the object, so the caller's object keeps its access.
    objectSetAccess(s, kAccessExecuteOnly);
    return s;
}

TEST_F(Relational, ComparisonsOfNumbersAndStrings)
{
    PSObject abc = makeString("abc");
    PSObject abd = makeString("abd");
    PSObject ab = makeString("ab");
    PSObject empty = makeString("");
    // Byte 255 must sort above 'a'. Compared as signed characters it would be -1 and sort below.
    PSObject high = makeString("\xff");
    PSObject a = makeString("a");
    PSObject t = B(true), f = B(false);
    // Equality accepts mixed types and simply answers false for an integer and a boolean, while
    // the ordering operators raise typecheck for such pairs. When one string is a prefix of the
    // other, the shorter sorts first. Each ordering operator also has an equal pair, the case that
    // separates lt from le and gt from ge.
    checkCases({
        {"eq int real", eqOp, {I(1), R(1.0f)}, t},
        {"eq int bool", eqOp, {I(1), B(true)}, f},
        {"eq strings by bytes", eqOp, {abc, makeString("abc")}, t},
        {"ne strings", neOp, {abc, abd}, t},
        {"ne same", neOp, {I(3), I(3)}, f},

        {"lt strings", ltOp, {abc, abd}, t},
        {"lt prefix", ltOp, {ab, abc}, t},
        {"lt longer", ltOp, {abc, ab}, f},
        {"lt empty", ltOp, {empty, a}, t},
        {"lt equal", ltOp, {abc, makeString("abc")}, f},
        {"lt bytes unsigned", ltOp, {a, high}, t},
        {"lt int real", ltOp, {I(1), R(2.5f)}, t},
        {"lt real int", ltOp, {R(2.5f), I(1)}, f},
        {"lt signed", ltOp, {I(-1), I(1)}, t},
        {"lt extremes", ltOp, {I(kMin), I(kMax)}, t},
        // In double, 16777217 stays apart from the real 16777216.0.
        {"lt int above real", ltOp, {R(16777216.0f), I(16777217)}, t},
        {"lt reals", ltOp, {R(-0.5f), R(0.25f)}, t},
        {"lt int string", ltOp, {I(1), a}, {}, kTypeCheck},
        {"lt bools", ltOp, {t, f}, {}, kTypeCheck},
        {"lt one operand", ltOp, {I(1)}, {}, kUnderflow},

        {"gt", gtOp, {I(2), I(1)}, t},
        {"gt strings", gtOp, {abd, abc}, t},
        {"gt equal", gtOp, {I(2), R(2.0f)}, f},
        {"le equal", leOp, {I(2), R(2.0f)}, t},
        {"le less", leOp, {ab, abc}, t},
        {"le greater", leOp, {I(3), I(2)}, f},
        {"ge equal", geOp, {abc, makeString("abc")}, t},
        {"ge less", geOp, {R(1.5f), I(2)}, f},
        {"ge greater", geOp, {I(kMax), R(1.0f)}, t},
        {"ge name", geOp, {I(1), ObjectTemplates[kTemplateLiteralName]}, {}, kTypeCheck},
    });
}

TEST_F(Relational, StringComparisonNeedsReadAccess)
{
    PSObject hidden = unreadable(makeString("abc"));
    PSObject open = makeString("abd");
    // Either operand can be the unreadable one, so the check must cover both before any bytes are
    // compared.
    checkCases({
        {"lt first unreadable", ltOp, {hidden, open}, {}, kErrNameInvalidAccess},
        {"lt second unreadable", ltOp, {open, hidden}, {}, kErrNameInvalidAccess},
        {"ge unreadable", geOp, {open, hidden}, {}, kErrNameInvalidAccess},
    });
}

TEST_F(Relational, LogicalAndBitOperators)
{
    PSObject t = B(true), f = B(false);
    // 12 is 1100 and 10 is 1010 in binary, which gives 1000, 1110 and 0110 for and, or and xor.
    // Right shifts bring in zeros: -8 is 0xFFFFFFF8 and becomes 0x7FFFFFFC, or 2147483644. Counts
    // of 32 or more either way give 0 and need a test of their own, since C++ leaves such shifts
    // undefined; the count kMin cannot even be negated in 32 bits.
    checkCases({
        {"and ints", andOp, {I(12), I(10)}, I(8)},
        {"or ints", orOp, {I(12), I(10)}, I(14)},
        {"xor ints", xorOp, {I(12), I(10)}, I(6)},
        {"and negative", andOp, {I(-1), I(kMin)}, I(kMin)},
        {"and bools", andOp, {t, f}, f},
        {"or bools", orOp, {f, t}, t},
        {"xor equal bools", xorOp, {t, t}, f},
        {"xor different bools", xorOp, {f, t}, t},
        {"and bool on int", andOp, {t, I(1)}, {}, kTypeCheck},
        {"and int on bool", andOp, {I(1), t}, {}, kTypeCheck},
        {"or reals", orOp, {R(1.0f), R(1.0f)}, {}, kTypeCheck},
        {"xor one operand", xorOp, {I(1)}, {}, kUnderflow},

        {"not int", notOp, {I(5)}, I(-6)},
        {"not true", notOp, {t}, f},
        {"not false", notOp, {f}, t},
        {"not real", notOp, {R(1.0f)}, {}, kTypeCheck},

        {"bitshift left", bitshiftOp, {I(8), I(1)}, I(16)},
        {"bitshift right is logical", bitshiftOp, {I(-8), I(-1)}, I(2147483644)},
        {"bitshift into the sign", bitshiftOp, {I(1), I(31)}, I(kMin)},
        {"bitshift sign down", bitshiftOp, {I(kMin), I(-31)}, I(1)},
        {"bitshift 32", bitshiftOp, {I(1), I(32)}, I(0)},
        {"bitshift -32", bitshiftOp, {I(-1), I(-32)}, I(0)},
        {"bitshift far", bitshiftOp, {I(1), I(kMax)}, I(0)},
        {"bitshift far down", bitshiftOp, {I(-1), I(kMin)}, I(0)},
        {"bitshift real", bitshiftOp, {I(1), R(1.0f)}, {}, kTypeCheck},
    });
}

TEST_F(Relational, NotKeepsTheOperandsOtherAttributes)
{
    PSObject n = I(0);
    // A result built as a fresh integer would lose this bit; the operator has to change the value
    // and leave the attributes alone.
    n.attr |= kAttrExecutable;
    auto out = run(notOp, {n});
    ASSERT_EQ(out.error, -1);
    // Asserted, not merely expected, because the lines below index the first element.
    ASSERT_EQ(out.stack.size(), 1u);
    EXPECT_EQ(out.stack[0].attr, n.attr);
    EXPECT_EQ(objectInt(out.stack[0]), -1);
}

TEST_F(Relational, LessThanDirectly)
{
    EXPECT_TRUE(objectLessThan(I(1), R(1.5f)));
    // Strictly less: equal values answer false.
    EXPECT_FALSE(objectLessThan(R(1.5f), R(1.5f)));
    // Types that cannot be ordered raise an error from the helper itself, so a caller does not get
    // false for them.
    EXPECT_EQ(raised([] { objectLessThan(makeString("a"), I(1)); }), kTypeCheck);
}

} // namespace
} // namespace relationalTest
