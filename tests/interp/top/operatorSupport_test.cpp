// The native operator interface: type codes, C-string pops, object
// handles with their pool, release checks and group end, array and
// dictionary access, and PostScript run from native code.
#include <gtest/gtest.h>

#include "interp/exec/contextData.h"
#include "interp/exec/psHarness.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmFixture.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/name.h"
#include "interp/objects/packedArray.h"
#include "interp/top/operatorSupport.h"

namespace operatorSupportTest {
namespace {

// Calls the native helpers straight from C++ and checks three things: the value that comes back,
// the error name raised, and what is left on the operand stack. Operands travel over that shared
// stack, and a refused pop leaves its operand there, so a test either retries on it or clears it
// before the next push. The handle tests also share the pool, whose counts are compared exactly.
// NativeRuns then moves to the full PostScript harness, where a name table set up in shared VM
// lets native code run procedures by index, walk dictionaries and execute objects.
class OperatorSupport : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        // The pool must start with no slot taken, and after VM is up, or the block and free counts
        // checked below would be off.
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
    // kOperandAny still has a limit: a mark, whose code is kOperandOther, raises typecheck and
    // stays on the stack, so it has to be cleared before the integer is tried.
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
    // The size given includes the closing null: four characters do not fit in 4 bytes but do in 5.
    // The refused call leaves the string in place, and the second call pops that same string.
    EXPECT_EQ(raised([&] { operandPopCString(buffer, 4); }), kErrNameRangeCheck);
    EXPECT_EQ(stackDepth(operandStack), 1);
    operandPopCString(buffer, 5);
    EXPECT_STREQ(buffer, "abcd");
    // A name is held to the buffer as a string is.
    opStackPush(name("longername"));
    // Ten characters and a null need 11 bytes, and the buffer has 8.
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
    Handle handles[11];
    for (int i = 0; i < 11; ++i) {
        opStackPush(makeInteger(i));
        handles[i] = operandPopHandle(kOperandInteger);
        EXPECT_EQ(objectInt(*handles[i]), i);
    }
    // Eleven handles are one more than a block holds, so a second block is taken: 20 slots less 11
    // in use leaves 9 free.
    EXPECT_EQ(handleBlockCount(), 2);
    EXPECT_EQ(handleFreeCount(), 9);
    // Releasing gives back slots but no blocks: the free count goes from 9 to 20 while the block
    // count stays at 2.
    for (Handle h : handles)
        operandHandleRelease(h);
    EXPECT_EQ(handleBlockCount(), 2);
    EXPECT_EQ(handleFreeCount(), 20);
    // A released handle, or an address inside no slot, is no handle.
    EXPECT_EQ(raised([&] { operandHandleRelease(handles[0]); }), kErrNameUndefined);
    PSObject elsewhere = NullObject;
    EXPECT_EQ(raised([&] { operandHandleRelease(&elsewhere); }), kErrNameUndefined);
    // Four bytes past a valid handle lies close to real slots, yet it must be refused, because a
    // handle has to be the exact address that was given out.
    EXPECT_EQ(raised([&] {
                  operandHandleRelease(reinterpret_cast<Handle>(reinterpret_cast<char*>(handles[1]) + 4));
              }),
              kErrNameUndefined);
    // The three refusals changed nothing. In particular, the second release of handles[0] did not
    // put its slot on the free list twice, which would let two later pops share it.
    EXPECT_EQ(handleFreeCount(), 20);
    // A wrong type takes nothing.
    opStackPush(makeInteger(1));
    EXPECT_EQ(raised([] { operandPopHandle(kOperandString); }), kErrNameTypeCheck);
    EXPECT_EQ(stackDepth(operandStack), 1);
}

TEST_F(OperatorSupport, ALocalHandleGoesWithItsGroupAndAGlobalOneStays)
{
    // False selects local VM and true global VM; the string pushed next is allocated in the
    // selected space.
    vmSelectSpace(false);
    operandPushString("local");
    Handle local = operandPopHandle(kOperandString);
    vmSelectSpace(true);
    operandPushString("global");
    Handle global = operandPopHandle(kOperandString);
    ASSERT_TRUE(objectGlobal(*global));
    // Two holders of the local one.
    opStackPush(*local);
    Handle again = operandPopHandle(kOperandString);
    (void)again;
    vmSelectSpace(false);
    int before = handleFreeCount();
    contextDataEvent(kCtxEventGroupEnds);
    // Each pop took a slot of its own although both refer to the same string, so the group's end
    // frees two slots. The global handle keeps its slot and is released by hand below.
    EXPECT_EQ(handleFreeCount(), before + 2);
    EXPECT_EQ(raised([&] { operandHandleRelease(local); }), kErrNameUndefined);
    operandHandleRelease(global);
}

// Whole values within 32 bits go into arrays as integers without operand
// traffic; anything else goes through put as a real; stores keep put's
// checks.
TEST_F(OperatorSupport, ArrayStoresKeepWholeNumbersAsIntegers)
{
    PSObject a;
    vmAllocArray(6, &a);
    clearRecent();
    struct Case {
        float value;
        bool integer;
        double expected;
    };
    // The two large values sit on either side of the limit: -2147483648 is the least 32-bit
    // integer and stays one, while 2147483648 is one past the greatest and becomes a real. All
    // five values are exact as floats, so they can be compared for equality after the round trip.
    const Case cases[] = {
        {3.0f, true, 3},
        {-2147483648.0f, true, -2147483648.0},
        {2147483648.0f, false, 2147483648.0},
        {0.5f, false, 0.5},
        {-7.25f, false, -7.25},
    };
    for (int i = 0; i < 5; ++i) {
        arrayPutNumber(a, i, &cases[i].value);
        EXPECT_EQ(stackDepth(operandStack), 0) << i;
        PSObject e;
        arrayGetElement(a, i, &e);
        ASSERT_EQ(objectType(e), cases[i].integer ? kTypeInteger : kTypeReal) << i;
        float f = 0;
        objectGetNumber(e, &f);
        EXPECT_EQ(double(f), cases[i].expected) << i;
    }
    arrayPutInt(a, 5, 42);
    EXPECT_EQ(arrayGetCardinal(a, 5), 42);
    // The array has 6 elements, so 5 is the last index and 6 is the first one refused.
    EXPECT_EQ(raised([&] { arrayPutInt(a, 6, 0); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([&] { arrayPutInt(a, -1, 0); }), kErrNameRangeCheck);
    // Access belongs to the array object and not to its elements, so lowering it on this copy
    // leaves the original writable.
    PSObject readOnly = a;
    objectSetAccess(readOnly, kAccessReadOnly);
    EXPECT_EQ(raised([&] { arrayPutInt(readOnly, 0, 1); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { arrayPutInt(makeInteger(1), 0, 1); }), kErrNameTypeCheck);
    // A global array refuses a local composite.
    vmSelectSpace(true);
    PSObject global;
    vmAllocArray(1, &global);
    vmSelectSpace(false);
    clearRecent();
    // A restore can discard local VM while the global array lives on, and the element would then
    // refer to nothing; hence the refusal.
    EXPECT_EQ(raised([&] { arrayPutObject(global, 0, a); }), kErrNameInvalidAccess);
    EXPECT_EQ(stackDepth(operandStack), 0);
}

// Packed arrays are read through get, plain arrays directly; the checks
// and conversions refuse what is not theirs.
TEST_F(OperatorSupport, ElementReadersAndObjectChecks)
{
    opStackPush(makeInteger(4));
    opStackPush(makeReal(2.5f));
    opStackPush(makeBoolean(true));
    opStackPush(makeInteger(-1));
    PSObject p;
    // Takes the four operands in the order they were pushed: element 0 is 4, 1 is 2.5, 2 is true
    // and 3 is -1.
    packedArrayBuild(4, &p);
    clearRecent();
    EXPECT_EQ(objectTypeCodeOf(p), kOperandPackedArray);
    // A length of -1 asks for no particular length; otherwise the array's own length of 4 is
    // checked against the one given.
    objectCheckArray(p, -1);
    objectCheckArray(p, 4);
    EXPECT_EQ(raised([&] { objectCheckArray(p, 3); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([&] { objectCheckArray(makeString("abc"), -1); }), kErrNameTypeCheck);
    PSObject hidden = p;
    objectSetAccess(hidden, kAccessNone);
    EXPECT_EQ(raised([&] { objectCheckArray(hidden, -1); }), kErrNameInvalidAccess);
    EXPECT_EQ(arrayGetCardinal(p, 0), 4);
    float f = 0;
    arrayGetNumber(p, 1, &f);
    EXPECT_EQ(f, 2.5f);
    arrayGetNumber(p, 0, &f);
    EXPECT_EQ(f, 4.0f);
    EXPECT_EQ(arrayGetBool(p, 2), 1);
    // The two refusals differ: -1 is an integer but negative, so it is out of range, while 2.5 is
    // of the wrong type altogether.
    EXPECT_EQ(raised([&] { arrayGetCardinal(p, 3); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([&] { arrayGetCardinal(p, 1); }), kErrNameTypeCheck);
    EXPECT_EQ(raised([&] { arrayGetBool(p, 0); }), kErrNameTypeCheck);
    // The limit itself is allowed: with a maximum of 8, 8 passes and 9 does not.
    EXPECT_EQ(raised([&] { objectGetCardinalMax(makeInteger(9), 8); }), kErrNameRangeCheck);
    EXPECT_EQ(objectGetCardinalMax(makeInteger(8), 8), 8);
    EXPECT_EQ(stackDepth(operandStack), 0);
}

// Names from C text, and a string's heap copy.
TEST_F(OperatorSupport, NamesAndStringCopies)
{
    const struct {
        void (*push)(const char*);
        const char* text;
        bool executable;
    } cases[] = {
        {operandPushName, "/abc", false},
        {operandPushName, "abc", true},
        {operandPushLiteralName, "abc", false},
        {operandPushLiteralName, "/abc", false},
    };
    for (const auto& c : cases) {
        c.push(c.text);
        PSObject n;
        operandPopTyped(kOperandName, &n);
        EXPECT_EQ(objectExecutable(n), c.executable) << c.text;
        const std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        nameText(n, &bytes, &length);
        // Only operandPushName reads a leading slash as the mark of a literal name and drops it.
        // operandPushLiteralName keeps it as a character, so "/abc" there gives a name of four
        // characters.
        std::string expected = c.push == operandPushName && c.text[0] == '/' ? c.text + 1 : c.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), expected) << c.text;
    }
    // The copy is on the heap and belongs to the caller, who frees it with memFree.
    char* copy = stringObjectDupC(makeString("a copy"));
    EXPECT_STREQ(copy, "a copy");
    memFree(copy);
    PSObject hidden = makeString("secret");
    objectSetAccess(hidden, kAccessNone);
    EXPECT_EQ(raised([&] { stringObjectDupC(hidden); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { stringObjectDupC(name("abc")); }), kErrNameTypeCheck);
    EXPECT_EQ(stackDepth(operandStack), 0);
}

// Gives native code something to run: a table of names, and the systemdict entries those names
// lead to.
class NativeRuns : public PSHarness {
protected:
    static void doubleOp() { opStackPush(makeInteger(2 * opStackPopInt())); }

    // The system name table: "double" (an operator), an empty entry,
    // "quadruple" (a procedure) and "broken" (a procedure that fails).
    void SetUp() override
    {
        PSHarness::SetUp();
        handlePoolInit(0);
        defineOperator("double", doubleOp);
        // systemdict and the table are shared, so the procedures put there must be global too;
        // local ones would be refused or lost with a restore.
        vmSelectSpace(true);
        dictPutNoCheck(systemdict, name("quadruple"), proc({"double", "double"}));
        dictPutNoCheck(systemdict, name("broken"), proc({"nosuchname"}));
        PSObject table;
        nameArrayAlloc(4, &table);
        vmSelectSpace(false);
        clearRecent();
        const char* entries[] = {"double", nullptr, "quadruple", "broken"};
        for (std::uint32_t i = 0; i < 4; ++i) {
            // An entry is the 4-byte arena offset of a name, and 0 marks an empty one. Entries
            // begin 8 bytes into the table, so index 2 is written at byte 16.
            ArenaOffset record = entries[i] ? name(entries[i]).value : 0;
            std::memcpy(arenaAt<std::uint8_t>(table.value) + 8 + 4 * i, &record, 4);
        }
        vm.sharedRoot->systemNameTable = table.value;
        vm.sharedRoot->systemdict = systemdict;
    }
};

TEST_F(NativeRuns, IndexedProceduresRunFromSystemdict)
{
    opStackPush(makeInteger(5));
    // Index 0 is the operator itself, turning 5 into 10; index 2 is the procedure that doubles
    // twice, 5 to 10 to 20.
    runIndexedProc(0);
    EXPECT_EQ(opStackPopInt(), 10);
    opStackPush(makeInteger(5));
    runIndexedProc(2);
    EXPECT_EQ(opStackPopInt(), 20);
    // Index 1 is the empty entry, 4 is one past the end and -1 lies before the start; all three
    // answer alike.
    for (int n : {1, 4, -1})
        EXPECT_EQ(raisedName([&] { runIndexedProc(n); }), "undefined") << n;
    // The procedure's own error comes back as a raise.
    EXPECT_NE(raisedName([] { runIndexedProc(3); }), "");
    // Once the error has been raised, no code may stay pending, or it would surface again in later
    // work.
    EXPECT_EQ(interpGetError(), 0);
}

// Native get, put and walks over dictionaries made through handles.
TEST_F(NativeRuns, DictionariesThroughHandles)
{
    Handle d = dictCreateHandle(4);
    objectPut(*d, name("a"), makeInteger(1));
    objectPut(*d, name("b"), makeInteger(2));
    PSObject v;
    objectGet(*d, name("b"), &v);
    EXPECT_EQ(objectInt(v), 2);
    int sum = 0;
    // The walk hands its data pointer through to the callback, which is how a lambda without
    // captures reaches sum. Answering 0 lets the walk go on; a nonzero answer becomes dictForAll's
    // own result, as stopAtTwo shows with 1.
    auto add = [](const PSObject&, const PSObject& value, void* data, PSObject*) {
        *static_cast<int*>(data) += objectInt(value);
        return 0;
    };
    EXPECT_EQ(dictForAll(*d, add, &sum), 0);
    EXPECT_EQ(sum, 3);
    auto stopAtTwo = [](const PSObject&, const PSObject& value, void*, PSObject*) {
        return objectInt(value) == 2 ? 1 : 0;
    };
    EXPECT_EQ(dictForAll(*d, stopAtTwo, nullptr), 1);
    Handle a = arrayCreateHandle(3);
    EXPECT_EQ(objectLength(*a), 3u);
    EXPECT_EQ(stackDepth(operandStack), 0);
    // get's error is raised as get raises it.
    EXPECT_EQ(raisedName([&] { objectGet(*d, name("c"), &v); }), "undefined");
    // A failed get may leave its operands behind, so the stack is emptied before going on.
    clearOp();
    operandHandleRelease(a);
    operandHandleRelease(d);
    // A failing object answers its code instead of raising it.
    EXPECT_NE(executeObject(proc({"nosuchname"})), 0);
    EXPECT_EQ(textOf(lastError), "undefined");
    // Clears the code so that this expected failure is not left pending.
    interpSetError(0);
}

} // namespace
} // namespace operatorSupportTest

