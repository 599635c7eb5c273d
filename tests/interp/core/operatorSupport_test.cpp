// The native operator interface: type codes, C-string pops, and object
// handles with their pool, release checks and group end.
#include <gtest/gtest.h>

#include "interp/core/contextData.h"
#include "interp/core/operatorSupport.h"
#include "interp/core/pool.h"
#include "interp/core/vm.h"
#include "vmFixture.h"

namespace {

// Checks the calls through which native operators take operands: by type, as C strings, or as
// handles that keep an object after it has left the stack. Each refusal is checked twice, by the
// error name raised and by the stack depth, because a failed pop must leave its operand in place.
// The handle tests count blocks and free slots, so SetUp starts the pool anew for each test, after
// the VM is up.
class OperatorSupport : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        handlePoolInit(0);
    }
};

TEST_F(OperatorSupport, TypeCodesAndTypedPops)
{
    EXPECT_EQ(objectTypeCode(makeInteger(1)), kOperandInteger);
    EXPECT_EQ(objectTypeCode(ObjectTemplates[kTemplateExecutablePackedArray]), kOperandPackedArray);
    EXPECT_EQ(objectTypeCode(makeMark()), kOperandOther);
    opStackPush(makeMark());
    PSObject out;
    // kOperandAny does not include a mark: the pop is refused and the mark stays on the stack.
    EXPECT_EQ(raised([&] { operandPopTyped(kOperandAny, &out); }), kErrNameTypeCheck);
    EXPECT_EQ(stackDepth(operandStack), 1);
    clearOp();
    opStackPush(makeInteger(7));
    operandPopTyped(kOperandAny, &out);
    EXPECT_EQ(objectInt(out), 7);
}

TEST_F(OperatorSupport, CStringPopsKeepToTheBuffer)
{
    char buffer[8];
    opStackPush(makeString("abcd"));
    EXPECT_EQ(operandTopLength(), 4u);
    // Four characters need five bytes with the closing zero, so a buffer of 4 is refused and one
    // of 5 is just enough.
    EXPECT_EQ(raised([&] { operandPopCString(buffer, 4); }), kErrNameRangeCheck);
    EXPECT_EQ(stackDepth(operandStack), 1);
    operandPopCString(buffer, 5);
    EXPECT_STREQ(buffer, "abcd");
    // A name is held to the buffer as a string is.
    opStackPush(name("longername"));
    EXPECT_EQ(raised([&] { operandPopCString(buffer, sizeof buffer); }), kErrNameRangeCheck);
    EXPECT_EQ(stackDepth(operandStack), 1);
    clearOp();
    opStackPush(name("abc"));
    operandPopCString(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "abc");
    opStackPush(makeInteger(1));
    EXPECT_EQ(raised([&] { operandPopCString(buffer, sizeof buffer); }), kErrNameTypeCheck);
}

TEST_F(OperatorSupport, HandlesComeFromBlocksOfTenAndGoBackToTheFreeList)
{
    // One more than a block holds: the eleventh handle brings in a second block, which leaves 20 -
    // 11 = 9 slots free.
    Handle handles[11];
    for (int i = 0; i < 11; ++i) {
        opStackPush(makeInteger(i));
        handles[i] = operandPopHandle(kOperandInteger);
        EXPECT_EQ(objectInt(*handles[i]), i);
    }
    EXPECT_EQ(handleBlockCount(), 2);
    EXPECT_EQ(handleFreeCount(), 9);
    for (Handle h : handles)
        operandHandleRelease(h);
    // Releasing all the handles frees slots, not blocks: both blocks stay for later handles.
    EXPECT_EQ(handleBlockCount(), 2);
    EXPECT_EQ(handleFreeCount(), 20);
    // A released handle, or an address inside no slot, is no handle.
    EXPECT_EQ(raised([&] { operandHandleRelease(handles[0]); }), kErrNameUndefined);
    PSObject elsewhere = NullObject;
    EXPECT_EQ(raised([&] { operandHandleRelease(&elsewhere); }), kErrNameUndefined);
    EXPECT_EQ(raised([&] {
                  // Four bytes into a slot lies inside a block but is not the start of a slot, so
                  // a test of the block's range alone would not catch it.
                  operandHandleRelease(reinterpret_cast<Handle>(reinterpret_cast<char*>(handles[1]) + 4));
              }),
              kErrNameUndefined);
    EXPECT_EQ(handleFreeCount(), 20);
    // A wrong type takes nothing.
    opStackPush(makeInteger(1));
    EXPECT_EQ(raised([] { operandPopHandle(kOperandString); }), kErrNameTypeCheck);
    EXPECT_EQ(stackDepth(operandStack), 1);
}

TEST_F(OperatorSupport, ALocalHandleGoesWithItsGroupAndAGlobalOneStays)
{
    vmSelectSpace(false);
    operandPushString("local");
    Handle local = operandPopHandle(kOperandString);
    vmSelectSpace(true);
    operandPushString("global");
    Handle global = operandPopHandle(kOperandString);
    ASSERT_TRUE(objectGlobal(*global));
    // Two holders of the local one.
    opStackPush(*local);
    // Each pop takes a slot of its own, even for the same string, so the end of the group has to
    // free two.
    Handle again = operandPopHandle(kOperandString);
    (void)again;
    vmSelectSpace(false);
    int before = handleFreeCount();
    contextDataEvent(kCtxEventGroupEnds);
    EXPECT_EQ(handleFreeCount(), before + 2);
    // The group's end has already released this handle, so a second release is refused like that
    // of an unknown one.
    EXPECT_EQ(raised([&] { operandHandleRelease(local); }), kErrNameUndefined);
    // The global handle was not touched by the event and can still be released in the ordinary
    // way.
    operandHandleRelease(global);
}

} // namespace
