/*
 * Calls the string operators and their helper functions directly, with no program text: operands
 * are pushed, the operator runs and the results are popped and compared. The stack carries over
 * between checks within a test, so results are popped before later checks rely on it. Errors are
 * caught by raised and compared with the error-name constants. The forall test goes further and
 * plays the interpreter's part on the execution stack.
 */
#include "interp/exec/execOperators.h"
#include "interp/memory/vmFixture.h"
#include "interp/objects/nameConstants.h"

namespace stringOpsTest {
namespace {

using Strings = VMTest;

// Fills the vector from the back, so it reads in push order with the former top of the stack last.
std::vector<std::string> popTexts(int n)
{
    std::vector<std::string> out(n);
    for (int i = n - 1; i >= 0; --i) {
        PSObject s;
        opStackPop(&s);
        // A zero-length string can have the value 0 in place of a storage position, so its text is
        // not fetched.
        out[i] = objectLength(s) ? VMTest::text(s) : "";
    }
    return out;
}

// A match leaves the part after it, the match, the part before it and true, from bottom to top:
// abc searched for b gives c, b, a. A failure leaves the original string under false.
TEST_F(Strings, Search)
{
    push(string("abc"), string("b"));
    searchOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(popTexts(3), (std::vector<std::string>{"c", "b", "a"}));
    // An empty pattern matches at the start, so everything lies after the match.
    push(string("abc"), string(""));
    searchOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(popTexts(3), (std::vector<std::string>{"abc", "", ""}));
    // Two empty strings are the exception: the search reports no match.
    push(string(""), string(""));
    searchOp();
    EXPECT_FALSE(opStackPopBool());
    EXPECT_EQ(popTexts(1), (std::vector<std::string>{""}));
    // The match starts at index 2, leaving ab before it and bc after it.
    push(string("abcabc"), string("ca"));
    searchOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(popTexts(3), (std::vector<std::string>{"bc", "ca", "ab"}));
    push(string("ab"), string("abc"));
    searchOp();
    EXPECT_FALSE(opStackPopBool());
    pop();
}

// Only a match at the very beginning counts, so there is no part before it and success leaves two
// strings under the boolean. Here too an empty pattern matches.
TEST_F(Strings, Anchorsearch)
{
    push(string("abc"), string("abcd"));
    anchorsearchOp();
    EXPECT_FALSE(opStackPopBool());
    EXPECT_EQ(popTexts(1), (std::vector<std::string>{"abc"}));
    push(string("abc"), string("ab"));
    anchorsearchOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(popTexts(2), (std::vector<std::string>{"c", "ab"}));
    push(string("abc"), string(""));
    anchorsearchOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(popTexts(2), (std::vector<std::string>{"abc", ""}));
}

// The longest result tested is 32 binary digits, so 40 bytes leave room for each conversion.
std::string cvrs(const PSObject& number, std::int32_t radix)
{
    PSObject dest;
    vmAllocString(40, &dest);
    VMTest::push(number, makeInteger(radix), dest);
    cvrsOp();
    return VMTest::text(VMTest::pop());
}

// Radix 10 keeps the sign, while the other radixes print the 32-bit two's complement pattern: -1
// in base 2 is 32 ones. Reals are first cut toward zero, so -1.5 becomes -1 and prints as
// FFFFFFFF. The radix must lie between 2 and 36.
TEST_F(Strings, Cvrs)
{
    EXPECT_EQ(cvrs(integer(255), 16), "FF");
    EXPECT_EQ(cvrs(integer(-1), 2), std::string(32, '1'));
    EXPECT_EQ(cvrs(makeReal(3.7f), 16), "3");
    EXPECT_EQ(cvrs(makeReal(-1.5f), 16), "FFFFFFFF");
    EXPECT_EQ(cvrs(integer(-12), 10), "-12");
    EXPECT_EQ(cvrs(integer(35), 36), "Z");
    EXPECT_EQ(cvrs(name("n"), 16), "--nostringval--");
    EXPECT_EQ(raised([&] { cvrs(integer(1), 37); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([&] { cvrs(integer(1), 1); }), kErrNameRangeCheck);
    // 3e9 exceeds 2147483647, the largest 32-bit signed integer, so it cannot be converted.
    EXPECT_EQ(raised([&] { cvrs(makeReal(3e9f), 16); }), kErrNameRangeCheck);
}

// Room is the destination's length. The result can be shorter, and an empty one is returned
// without reading storage.
std::string cvs(const PSObject& o, std::uint32_t room = 40)
{
    PSObject dest;
    vmAllocString(room, &dest);
    VMTest::push(o, dest);
    cvsOp();
    PSObject r = VMTest::pop();
    return objectLength(r) ? VMTest::text(r) : "";
}

TEST_F(Strings, Cvs)
{
    // A whole real keeps its .0, which tells it apart from an integer.
    EXPECT_EQ(cvs(makeReal(3.0f)), "3.0");
    EXPECT_EQ(cvs(makeReal(2.5f)), "2.5");
    EXPECT_EQ(cvs(makeReal(1e20f)), "1e+20");
    EXPECT_EQ(cvs(integer(-42)), "-42");
    EXPECT_EQ(cvs(makeBoolean(false)), "false");
    EXPECT_EQ(cvs(name("someName")), "someName");
    EXPECT_EQ(cvs(string("text")), "text");
    EXPECT_EQ(cvs(userdict), "--nostringval--");
    EXPECT_EQ(cvs(NullObject), "--nostringval--");
    // The word true needs four bytes and the destination has three; the text is refused rather
    // than cut.
    EXPECT_EQ(raised([] { cvs(makeBoolean(true), 3); }), kErrNameRangeCheck);
    // An operator without a registered name record.
    PSObject unregistered = ObjectTemplates[kTemplateOperator];
    // An operator object keeps its index in the length field, so this is operator 5.
    objectSetLength(unregistered, 5);
    EXPECT_EQ(cvs(unregistered), "unregistered");
    vm.sharedRoot->operatorCount = 10;
    EXPECT_EQ(cvs(op(5, "add")), "add");
    // One registered past the image's count, as the start-up registers its
    // ProcSet operators, keeps its name (errors name it as their command).
    operatorTableGrow(0, 40);
    EXPECT_EQ(cvs(op(30, "externalcommand")), "externalcommand");
    // Index 45 lies past the 40 passed to operatorTableGrow, so the fallback text is returned.
    EXPECT_EQ(cvs(op(45, "beyond")), "unregistered");
    PSObject readOnly;
    vmAllocString(10, &readOnly);
    objectSetAccess(readOnly, kAccessReadOnly);
    push(integer(1), readOnly);
    EXPECT_EQ(raised([] { cvsOp(); }), kErrNameInvalidAccess);
}

// A zero-length string takes no storage and has the value 0; others start filled with zero bytes.
// A negative size is a range error, but 65536 is a limit error.
TEST_F(Strings, StringOperator)
{
    push(integer(0));
    stringOp();
    PSObject e = pop();
    EXPECT_EQ(objectLength(e), 0u);
    EXPECT_EQ(e.value, 0u);
    push(integer(5));
    stringOp();
    PSObject s = pop();
    EXPECT_EQ(text(s), std::string(5, '\0'));
    push(integer(-1));
    EXPECT_EQ(raised([] { stringOp(); }), kErrNameRangeCheck);
    push(integer(65536));
    EXPECT_EQ(raised([] { stringOp(); }), kErrNameLimitCheck);
}

TEST_F(Strings, IntervalsShareStorage)
{
    PSObject s = string("hello world");
    PSObject sub;
    stringGetInterval(s, 6, 5, &sub);
    EXPECT_EQ(text(sub), "world");
    // The value is a position in memory, so an interval at 6 is simply the parent's position plus
    // 6.
    EXPECT_EQ(sub.value, s.value + 6);
    // An interval starting at the end is allowed, but its value is 0 and not the parent's position
    // plus 11.
    stringGetInterval(s, 11, 0, &sub);
    EXPECT_EQ(sub.value, 0u);
    EXPECT_EQ(raised([&] { stringGetInterval(s, 12, 0, &sub); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([&] { stringGetInterval(s, 6, 6, &sub); }), kErrNameRangeCheck);
    stringPutInterval(s, 0, string("HELLO"));
    EXPECT_EQ(text(s), "HELLO world");
    // Overlapping move inside one string.
    PSObject tail;
    // The tail is the first six bytes, HELLO and a space, and it overlaps the target at byte 5. A
    // plain front-to-back copy would overwrite that space with H before reading it and end in H
    // instead of a space.
    stringGetInterval(s, 0, 6, &tail);
    stringPutInterval(s, 5, tail);
    EXPECT_EQ(text(s), "HELLOHELLO ");
    EXPECT_EQ(raised([&] { stringPutInterval(s, 8, string("abcd")); }), kErrNameRangeCheck);
    PSObject ro = s;
    objectSetAccess(ro, kAccessReadOnly);
    EXPECT_EQ(raised([&] { stringPutInterval(ro, 0, string("x")); }), kErrNameInvalidAccess);
}

// Bytes compare as unsigned, so 0xff sorts after a, and a string that is a prefix of another sorts
// first.
TEST_F(Strings, CompareAndDigits)
{
    EXPECT_EQ(stringCompare(string("abc"), string("abd")), -1);
    EXPECT_EQ(stringCompare(string("ab"), string("abc")), -1);
    EXPECT_EQ(stringCompare(string("\xff"), string("a")), 1);
    EXPECT_EQ(stringCompare(string("same"), string("same")), 0);
    char buffer[40];
    unsignedToText(16, 0, buffer);
    EXPECT_STREQ(buffer, "0");
    unsignedToText(36, 0xffffffffu, buffer);
    EXPECT_STREQ(buffer, "1Z141Z3");
}

// After stringForall sets up the execution stack, the loop pops it as the interpreter would. A
// procedure on top means a byte is waiting on the operand stack; anything else must be the step
// operator, which is popped before stringForallStep runs so that its saved state is on top.
TEST_F(Strings, ForallStepsByteByByte)
{
    PSObject step = op(301, kNameStringForall);
    stringInternalOperatorSet(step);
    PSObject proc = ObjectTemplates[kTemplateExecutableArray];
    stringForall(string("hi"), proc);
    std::vector<std::int32_t> bytes;
    while (stackDepth(executionStack) > 0) {
        PSObject top;
        execStackPop(&top);
        if (objectType(top) == kTypeArray) {
            // Collects the byte instead of running the procedure, which leaves the operand stack
            // empty for the next step.
            bytes.push_back(popInt());
            continue;
        }
        ASSERT_EQ(top.attr, step.attr);
        stringForallStep();
    }
    EXPECT_EQ(bytes, (std::vector<std::int32_t>{'h', 'i'}));
    // An empty string: the procedure never runs and nothing is left.
    stringForall(string(""), proc);
    PSObject top;
    execStackPop(&top);
    stringForallStep();
    // The one step had to remove the loop's remaining state as well as push nothing.
    EXPECT_EQ(stackDepth(executionStack), 0);
    EXPECT_EQ(stackDepth(operandStack), 0);
}

} // namespace
} // namespace stringOpsTest
