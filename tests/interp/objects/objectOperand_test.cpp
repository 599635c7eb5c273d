/*
 * Exercises the typed pops and pushes of the operand and execution stacks. A table feeds each pop
 * one operand and compares the error raised, if any, with the expected one. Further tests follow
 * what a pop leaves behind on the operand and temporaries stacks, read pairs of numbers across a
 * chunk edge, and silence access errors through a hook. Each test starts on the fresh stacks of
 * the shared fixture, so depths can be given as plain numbers.
 */
#include <bit>
#include <functional>
#include <string>

#include "objectFixture.h"

namespace objectOperandTest {
namespace {

using Operands = ObjectStackTest;

PSObject withAccess(PSObject o, int access)
{
    objectSetAccess(o, access);
    return o;
}

TEST_F(Operands, TypedPopsCheckTypeRangeAndAccess)
{
    PSObject str = makeString("ab");
    PSObject proc = makeArray(1, true);
    PSObject dict = ObjectTemplates[kTemplateDictionary];
    PSObject file = ObjectTemplates[kTemplateFile];
    PSObject pproc = ObjectTemplates[kTemplateExecutablePackedArray];
    // Turns a pop that fills a PSObject into a call without arguments. The inner lambda copies the
    // function pointer, because popObj's parameter is gone by the time the table runs it.
    auto popObj = [](void (*pop)(PSObject*)) { return [pop] { PSObject o; pop(&o); }; };
    auto popFloat = [] { float f; opStackPopNumber(&f); };
    auto popRaw = [] { std::uint32_t w; opStackPopNumberRaw(&w); };

    // An index of 65536 is a range error while a cardinal of 65536 is a limit error; a negative
    // value is a range error for both. An execute-only procedure still pops, but one with no
    // access raises.
    struct Case {
        const char* what;
        PSObject operand;
        std::function<void()> pop;
        int expect; // error-name index, or -1 for none
    } cases[] = {
        {"int ok", makeInteger(5), [] { opStackPopInt(); }, -1},
        {"int real", makeReal(5), [] { opStackPopInt(); }, kErrNameTypeCheck},
        {"index ok", makeInteger(65535), [] { opStackPopIndex(); }, -1},
        {"index big", makeInteger(65536), [] { opStackPopIndex(); }, kErrNameRangeCheck},
        {"index negative", makeInteger(-1), [] { opStackPopIndex(); }, kErrNameRangeCheck},
        {"index type", makeBoolean(true), [] { opStackPopIndex(); }, kErrNameTypeCheck},
        {"cardinal negative", makeInteger(-1), [] { opStackPopCardinal(); }, kErrNameRangeCheck},
        {"cardinal big", makeInteger(65536), [] { opStackPopCardinal(); }, kErrNameLimitCheck},
        {"number int", makeInteger(2), popFloat, -1},
        {"number real", makeReal(2.5f), popFloat, -1},
        {"number name", ObjectTemplates[kTemplateLiteralName], popFloat, kErrNameTypeCheck},
        {"raw bool", makeBoolean(false), popRaw, kErrNameTypeCheck},
        {"bool ok", makeBoolean(true), [] { opStackPopBool(); }, -1},
        {"bool int", makeInteger(1), [] { opStackPopBool(); }, kErrNameTypeCheck},
        {"string ok", str, popObj(opStackPopString), -1},
        {"string array", proc, popObj(opStackPopString), kErrNameTypeCheck},
        {"readable ok", str, popObj(opStackPopReadableString), -1},
        {"readable no", withAccess(str, kAccessExecuteOnly), popObj(opStackPopReadableString),
         kErrNameInvalidAccess},
        {"array packed", pproc, popObj(opStackPopArray), -1},
        {"array dict", dict, popObj(opStackPopArray), kErrNameTypeCheck},
        {"proc ok", proc, popObj(opStackPopProc), -1},
        {"proc packed", pproc, popObj(opStackPopProc), -1},
        {"proc execute-only", withAccess(proc, kAccessExecuteOnly), popObj(opStackPopProc), -1},
        {"proc literal", makeArray(1), popObj(opStackPopProc), kErrNameTypeCheck},
        {"proc no access", withAccess(proc, kAccessNone), popObj(opStackPopProc), kErrNameInvalidAccess},
        {"proc string", ObjectTemplates[kTemplateExecutableString], popObj(opStackPopProc), kErrNameTypeCheck},
        {"dict ok", dict, popObj(opStackPopDict), -1},
        {"dict file", file, popObj(opStackPopDict), kErrNameTypeCheck},
        {"file ok", file, popObj(opStackPopFile), -1},
        {"file string", str, popObj(opStackPopFile), kErrNameTypeCheck},
        {"exec int", makeInteger(3), [] { execStackPopInt(); }, -1},
    };
    for (const auto& c : cases) {
        // A search limited to position 0 can match only at the start, so this tests for the prefix
        // that sends a case to the execution stack.
        bool onExec = std::string(c.what).rfind("exec", 0) == 0;
        clearOp();
        // The 99 lies under the tested operand. A depth of 1 afterwards shows that the pop took
        // its operand and nothing below it; in the exec case the 99 is alone on the operand stack
        // throughout.
        opStackPushInt(99);
        (onExec ? execStackPush(c.operand) : opStackPush(c.operand));
        EXPECT_EQ(raised(c.pop), c.expect) << c.what;
        // Checked or not, the operand is gone.
        EXPECT_EQ(stackDepth(operandStack), 1) << c.what;
    }
    // The last round leaves its 99 here, so the first pop succeeds and the second finds the stack
    // empty.
    EXPECT_EQ(raised([] { opStackPopInt(); }), -1);
    EXPECT_EQ(raised([] { opStackPopInt(); }), kErrNameStackUnderflow);
}

TEST_F(Operands, KeptCompositesStayOnTheTemporariesStack)
{
    PSObject str = makeString("abc");
    opStackPush(str);
    opStackPush(makeArray(2));
    opStackPush(makeReal(1));
    std::int32_t before = stackDepth(temporariesStack);
    PSObject o;
    // A failed typed pop has already popped and kept the object.
    EXPECT_EQ(raised([&] { opStackPopString(&o); }), kErrNameTypeCheck);
    // The real is counted too, since this pop keeps the object even when its type is wrong. Three
    // pops, two of them failed, therefore add three entries.
    EXPECT_EQ(stackDepth(temporariesStack), before + 1);
    EXPECT_EQ(raised([&] { opStackPopString(&o); }), kErrNameTypeCheck);
    opStackPopString(&o);
    EXPECT_EQ(o.value, str.value);
    EXPECT_EQ(stackDepth(temporariesStack), before + 3);
    PSObject kept;
    stackTopObject(temporariesStack, &kept);
    EXPECT_EQ(kept.value, str.value);
    // Scalars are not kept.
    opStackPushInt(1);
    opStackPopInt();
    EXPECT_EQ(stackDepth(temporariesStack), before + 3);
}

TEST_F(Operands, NumbersAndPushes)
{
    float a = 0, b = 0;
    opStackPushInt(3);
    opStackPushReal(4.5f);
    // The first result is the lower of the two objects and the second the top one, so operands
    // come back in the order they were pushed.
    opStackPopTwoNumbers(&a, &b);
    EXPECT_EQ(a, 3.0f);
    EXPECT_EQ(b, 4.5f);

    // Across a chunk boundary: the slow path gives the same answer.
    pushInts(0, 40);
    opStackPushInt(7); // alone in a new chunk
    opStackPopTwoNumbers(&a, &b);
    EXPECT_EQ(a, 39.0f);
    EXPECT_EQ(b, 7.0f);

    // A non-number below a number: both popped, typecheck.
    clearOp();
    opStackPushInt(8);
    opStackPush(ObjectTemplates[kTemplateLiteralName]);
    opStackPushInt(1);
    EXPECT_EQ(raised([&] { opStackPopTwoNumbers(&a, &b); }), kErrNameTypeCheck);
    // The 8 survives: the name and the 1 above it are used up even though the call raised.
    EXPECT_EQ(stackDepth(operandStack), 1);
    clearOp();
    opStackPushInt(1);
    EXPECT_EQ(raised([&] { opStackPopTwoNumbers(&a, &b); }), kErrNameStackUnderflow);

    std::uint32_t raw = 0;
    opStackPushReal(1.5f);
    // The raw pop hands over the value word unconverted, and the returned type tells how to read
    // it: float bits for a real, two's complement for an integer.
    EXPECT_EQ(opStackPopNumberRaw(&raw), kTypeReal);
    EXPECT_EQ(std::bit_cast<float>(raw), 1.5f);
    opStackPushInt(-2);
    EXPECT_EQ(opStackPopNumberRaw(&raw), kTypeInteger);
    EXPECT_EQ(std::int32_t(raw), -2);

    EXPECT_EQ(objectToIndex(makeInteger(12).attr, makeInteger(12).value), 12);
    EXPECT_EQ(raised([] { objectToIndex(makeReal(1).attr, 0); }), kErrNameTypeCheck);
    EXPECT_EQ(raised([] { objectToIndex(makeInteger(-1).attr, makeInteger(-1).value); }), kErrNameRangeCheck);

    opStackPushCardinal(65535);
    EXPECT_EQ(opStackPopCardinal(), 65535);
    opStackPushBool(1);
    EXPECT_TRUE(opStackPopBool());
    opStackPushPoint(1.0f, 2.0f);
    opStackPopTwoNumbers(&a, &b);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(b, 2.0f);
    execStackPushReal(2.5f);
    execStackPopNumber(&a);
    EXPECT_EQ(a, 2.5f);
    execStackPushInt(4);
    EXPECT_EQ(execStackPopInt(), 4);

    // Zero here also depends on the earlier pops: the pair pop that underflowed with one number on
    // the stack must have consumed that number.
    countOp();
    EXPECT_EQ(opStackPopInt(), 0);
    dictStackPush(makeInteger(1));
    countdictstackOp();
    EXPECT_EQ(opStackPopInt(), 1);
    execStackPushInt(1);
    execStackPushInt(1);
    countexecstackOp();
    EXPECT_EQ(opStackPopInt(), 2);
    opStackPushInt(5);
    opStackDrop();
    EXPECT_EQ(raised([] { opStackDrop(); }), kErrNameStackUnderflow);
}

TEST_F(Operands, InvalidAccessIsQuietUnderSuperexec)
{
    static int depth = 0;
    ErrorRecordHooks h;
    h.superexecDepth = [] { return depth; };
    errorRecordHooksSet(h);
    depth = 1;
    PSObject o;
    opStackPush(withAccess(makeString("x"), kAccessNone));
    EXPECT_EQ(raised([&] { opStackPopReadableString(&o); }), -1);
    opStackPush(withAccess(makeArray(1, true), kAccessNone));
    EXPECT_EQ(raised([&] { opStackPopProc(&o); }), -1);
    depth = 0;
    // TearDown in ObjectStackTest resets the object hooks but not these, so the test removes its
    // own hook.
    errorRecordHooksSet(ErrorRecordHooks{});
}

} // namespace
} // namespace objectOperandTest
