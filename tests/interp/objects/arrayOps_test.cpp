/*
 * Tests array and packed array operators on objects in VM, from creation and element access to the
 * packed byte encoding, forall and bind. Operators take operands from the shared operand stack, so
 * the tests push in PostScript order and pop the results. Packed arrays are checked both as raw
 * arena bytes and through the decoders, since the two views must agree. Some tests install hooks
 * or lookups that outlive a single call and put them back before they end.
 */
#include <cmath>

#include "interp/memory/vmFixture.h"
#include "interp/objects/nameConstants.h"

namespace arrayOpsTest {
namespace {

using Arrays = VMTest;

PSObject newArray(std::uint32_t n)
{
    PSObject a;
    vmAllocArray(n, &a);
    return a;
}

// Reads through arrayGet, so a bad index or a missing read permission raises here as it would in
// the operator.
std::int32_t intAt(const PSObject& a, std::uint32_t i)
{
    PSObject e;
    arrayGet(a, i, &e);
    return objectInt(e);
}

TEST_F(Arrays, ArrayOperatorLimits)
{
    // Both ends of the length range fail with different errors: a negative length is a rangecheck,
    // 65536 a limitcheck. New elements start as null.
    push(integer(-1));
    EXPECT_EQ(raised([] { arrayOp(); }), kErrNameRangeCheck);
    push(integer(65536));
    EXPECT_EQ(raised([] { arrayOp(); }), kErrNameLimitCheck);
    push(integer(3));
    arrayOp();
    PSObject a = pop();
    EXPECT_EQ(objectLength(a), 3u);
    PSObject e;
    arrayGet(a, 2, &e);
    EXPECT_TRUE(objectIsNull(e));
}

TEST_F(Arrays, AstoreAndAload)
{
    PSObject a = newArray(3);
    push(integer(1), integer(2), integer(3), a);
    astoreOp();
    PSObject back = pop();
    EXPECT_EQ(stackDepth(operandStack), 0);
    EXPECT_EQ(intAt(back, 0), 1);
    EXPECT_EQ(intAt(back, 2), 3);
    push(back);
    aloadOp();
    // aload leaves the array itself on top of its elements, so it comes off first and the elements
    // follow in reverse.
    EXPECT_EQ(pop().value, back.value);
    EXPECT_EQ(popInt(), 3);
    EXPECT_EQ(popInt(), 2);
    EXPECT_EQ(popInt(), 1);
    // The array needs three operands and finds one below it.
    push(integer(1), a);
    EXPECT_EQ(raised([] { astoreOp(); }), kErrNameStackUnderflow);
}

TEST_F(Arrays, GetPutAndIntervals)
{
    PSObject a = newArray(5);
    for (std::uint32_t i = 0; i < 5; ++i)
        arrayPutRangeChecked(a, i, integer(std::int32_t(i) * 10));
    EXPECT_EQ(raised([&] { arrayPutRangeChecked(a, 5, integer(0)); }), kErrNameRangeCheck);
    PSObject e;
    EXPECT_EQ(raised([&] { arrayGet(a, 5, &e); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([&] { arrayGet(integer(1), 0, &e); }), kErrNameTypeCheck);
    PSObject sub;
    arraySubInterval(a, 1, 3, &sub);
    EXPECT_EQ(intAt(sub, 0), 10);
    EXPECT_EQ(objectLength(sub), 3u);
    PSObject none;
    arraySubInterval(a, 2, 0, &none);
    // An empty interval carries a zero value instead of an address inside the parent, even though
    // index 2 exists.
    EXPECT_EQ(none.value, 0u);
    PSObject src = newArray(2);
    arrayPutRangeChecked(src, 0, integer(7));
    arrayPutRangeChecked(src, 1, integer(8));
    // Index 3 plus length 2 ends exactly at the length 5 and is accepted; index 4 would end at 6.
    arrayPutInterval(a, 3, src);
    EXPECT_EQ(intAt(a, 3), 7);
    EXPECT_EQ(intAt(a, 4), 8);
    EXPECT_EQ(raised([&] { arrayPutInterval(a, 4, src); }), kErrNameRangeCheck);
    // Overlapping copies inside one array.
    PSObject head;
    arraySubInterval(a, 0, 4, &head);
    // The source shares storage with the target. Before the copy a is 0 10 20 7 8, after it 0 0 10
    // 20 7. A plain front-to-back copy would overwrite elements before reading them and spread the
    // 0 over the rest.
    arrayPutInterval(a, 1, head);
    EXPECT_EQ(intAt(a, 1), 0);
    EXPECT_EQ(intAt(a, 2), 10);
    EXPECT_EQ(intAt(a, 4), 7);
    // Access belongs to the object, not to the storage, so restricting this copy leaves a itself
    // writable.
    PSObject ro = a;
    objectSetAccess(ro, kAccessReadOnly);
    EXPECT_EQ(raised([&] { arrayPutRangeChecked(ro, 0, integer(1)); }), kErrNameInvalidAccess);
    PSObject none2 = a;
    objectSetAccess(none2, kAccessNone);
    EXPECT_EQ(raised([&] { arrayGet(none2, 0, &e); }), kErrNameInvalidAccess);
    arrayGetNoAccessCheck(none2, 0, &e);
    EXPECT_EQ(objectInt(e), 0);
}

TEST_F(Arrays, PackedArrayEncodingByteForByte)
{
    push(integer(1), integer(2), integer(-1), integer(18), integer(19), makeBoolean(true), makeReal(1.0f),
         makeReal(-0.0f), integer(8));
    packedarrayOp();
    PSObject p = pop();
    EXPECT_EQ(objectType(p), kTypePackedArray);
    EXPECT_EQ(objectLength(p), 8u);
    EXPECT_FALSE(objectExecutable(p));
    EXPECT_EQ(objectAccess(p), kAccessReadExecute);
    const std::uint8_t* b = arenaAt<std::uint8_t>(p.value);
    std::vector<std::uint8_t> head(b, b + 4);
    // Integers from -1 to 18 take one byte, 138 plus the value: 1 gives 139, -1 gives 137 and 18
    // gives 156.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{139, 140, 137, 156}));
    // 19 is past the one-byte range, so it is stored as a marker byte 1 and the whole 8-byte
    // object. That fills offsets 4 to 12, and the next element starts at 13.
    EXPECT_EQ(b[4], 1);
    PSObject nineteen;
    // Copied out with memcpy because a full object follows its marker byte directly and need not
    // be aligned.
    std::memcpy(&nineteen, b + 5, 8);
    EXPECT_EQ(objectInt(nineteen), 19);
    std::vector<std::uint8_t> tail(b + 13, b + 16);
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{158, 136, 135}));
    // Exactly the written bytes were taken.
    EXPECT_EQ(vm.currentSpace->allocPtr, p.value + 16);
    PSObject e;
    arrayGet(p, 7, &e);
    EXPECT_EQ(objectType(e), kTypeReal);
    // -0.0 shares the one-byte code of zero, so its sign is lost on the way back.
    EXPECT_FALSE(std::signbit(objectReal(e)));
    arrayGet(p, 4, &e);
    EXPECT_EQ(objectInt(e), 19);
    EXPECT_EQ(stackDepth(operandStack), 0);
}

TEST_F(Arrays, PackedNamesOperatorsAndFullForms)
{
    PSObject lit = name("lit");
    PSObject exe = name("exe", true);
    PSObject add = op(700, "add");
    PSObject readonlyInt = integer(3);
    objectSetAccess(readonlyInt, kAccessReadOnly);
    std::uint8_t out[16];
    EXPECT_EQ(packedArrayEncode(lit, out), 2u);
    // Names and operators share a two-byte form: the first byte is a base plus the high bits of
    // the id or index, the second the low eight bits. The base is 2 for a literal name, 66 for an
    // executable one and 130 for an operator. Operator 700 gives 132 and 188.
    EXPECT_EQ(out[0], 2 + (nameRecordOf(lit)->id >> 8));
    EXPECT_EQ(packedArrayEncode(exe, out), 2u);
    EXPECT_EQ(out[0], 66 + (nameRecordOf(exe)->id >> 8));
    EXPECT_EQ(packedArrayEncode(add, out), 2u);
    EXPECT_EQ(out[0], 130 + (700 >> 8));
    EXPECT_EQ(out[1], 700 & 0xff);
    // The short form has no room for an access restriction, so this 3 needs nine bytes although a
    // plain 3 needs one. Operator index 1024 is too large for the two-byte form as well.
    EXPECT_EQ(packedArrayEncode(readonlyInt, out), 9u);
    EXPECT_EQ(packedArrayEncode(op(1024, "big"), out), 9u);
    // The bytes hold just the operator's index, so decoding asks this lookup for the object. The
    // value 4242 proves that the result came from here.
    packedOperatorLookupSet([](std::uint16_t index) {
        PSObject o = ObjectTemplates[kTemplateOperator];
        objectSetLength(o, index);
        o.value = 4242;
        return o;
    });
    push(lit, exe, add, readonlyInt, integer(4));
    packedarrayOp();
    PSObject p = pop();
    std::vector<PSObject> back;
    PSObject cursor = p;
    // Each call moves the cursor past one element, whatever its encoded size, and lowers its
    // length by one, so length 0 ends the walk.
    while (objectLength(cursor)) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        back.push_back(e);
    }
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0].value, lit.value);
    EXPECT_FALSE(objectExecutable(back[0]));
    EXPECT_EQ(back[1].value, exe.value);
    EXPECT_TRUE(objectExecutable(back[1]));
    EXPECT_EQ(objectLength(back[2]), 700u);
    EXPECT_EQ(back[2].value, 4242u);
    EXPECT_EQ(objectAccess(back[3]), kAccessReadOnly);
    packedOperatorLookupSet(nullptr);
}

TEST_F(Arrays, PackedBackReferenceForms)
{
    // A string of 3 bytes stored earlier in the same block, then a 160 form
    // that points back at it.
    PSObject block;
    vmAllocString(8, &block);
    std::uint8_t* b = arenaAt<std::uint8_t>(block.value);
    std::memcpy(b, "xyz", 3);
    // The element at offset 3: start = 3 - 2048 + ((v - 1) mod 2048) = 0,
    // length = (v >> 11) + 1 = 3  ->  v = (2 << 11) + 2046.
    std::uint32_t v = (2u << 11) + 2046u;
    // v is 6142, written high byte first as 23 and 254.
    b[3] = 160;
    b[4] = std::uint8_t(v >> 8);
    b[5] = std::uint8_t(v & 0xff);
    PSObject p = ObjectTemplates[kTemplateLiteralPackedArray];
    // The array is put together by hand and starts at the 160 byte, so the string lies before its
    // first element.
    p.value = block.value + 3;
    objectSetLength(p, 1);
    PSObject e;
    packedArrayNextElement(&p, &e);
    EXPECT_EQ(objectType(e), kTypeString);
    EXPECT_EQ(text(e), "xyz");
    EXPECT_EQ(objectLength(p), 0u);
}

TEST_F(Arrays, AstoreIntoPackedArrayIsRefused)
{
    push(integer(1), integer(1));
    packedarrayOp();
    PSObject p = pop();
    push(integer(5), p);
    EXPECT_EQ(raised([] { astoreOp(); }), kErrNameInvalidAccess);
    // Not even under superexec does a packed array take 8-byte objects.
    ErrorRecordHooks h;
    h.superexecDepth = [] { return 1; };
    errorRecordHooksSet(h);
    push(integer(5), p);
    EXPECT_EQ(raised([] { astoreOp(); }), kErrNameInvalidAccess);
    // The hooks are shared, so the defaults go back before later tests run.
    errorRecordHooksSet(ErrorRecordHooks{});
    // 139 is still the code for 1: the refused store wrote nothing over the packed bytes.
    EXPECT_EQ(arenaAt<std::uint8_t>(p.value)[0], 139);
}

TEST_F(Arrays, PackedarrayOfLocalIntoGlobalIsRefused)
{
    PSObject local = newArray(1);
    // From here on allocation is global, and a global array may not hold a reference to a local
    // one.
    vmSelectSpace(true);
    push(local);
    EXPECT_EQ(raised([] {
                  push(integer(1));
                  packedarrayOp();
              }),
              kErrNameInvalidAccess);
    // Drops the operands of the failed call so that the next cases start from an empty stack.
    clearOp();
    vmSelectSpace(false);
    push(integer(-1));
    EXPECT_EQ(raised([] { packedarrayOp(); }), kErrNameRangeCheck);
    push(integer(0));
    packedarrayOp();
    EXPECT_EQ(pop().value, 0u);
}

TEST_F(Arrays, ForallAndEmptyArray)
{
    PSObject step = op(302, kNameArrayForall);
    arrayInternalOperatorSet(step);
    PSObject a = newArray(3);
    for (std::uint32_t i = 0; i < 3; ++i)
        arrayPutRangeChecked(a, i, integer(std::int32_t(i) + 1));
    push(integer(4), integer(5), integer(2));
    packedarrayOp();
    PSObject packed = pop();
    for (PSObject target : {a, packed}) {
        PSObject proc = ObjectTemplates[kTemplateExecutableArray];
        arrayForall(target, proc);
        std::vector<std::int32_t> seen;
        // This loop stands in for the interpreter. A popped procedure counts as run once it has
        // consumed the element on the operand stack; anything else must be the step operator,
        // which sets up the next round. Three elements therefore give three procedure entries.
        while (stackDepth(executionStack) > 0) {
            PSObject top;
            execStackPop(&top);
            if (objectType(top) == kTypeArray && objectExecutable(top)) {
                seen.push_back(popInt());
                continue;
            }
            ASSERT_EQ(top.attr, step.attr);
            arrayForallStep();
        }
        EXPECT_EQ(seen.size(), objectLength(target));
    }
    // For an empty array forall still schedules one step, which finds nothing to do and leaves the
    // execution stack empty.
    arrayForall(newArray(0), ObjectTemplates[kTemplateExecutableArray]);
    PSObject top;
    execStackPop(&top);
    arrayForallStep();
    EXPECT_EQ(stackDepth(executionStack), 0);
}

TEST_F(Arrays, BindRewritesNamesAndProtectsNestedProcedures)
{
    PSObject add = op(12, "add");
    dictPut(userdict, name("add"), add);
    PSObject inner = newArray(1);
    // Without the executable bit this would be array data and not a nested procedure.
    inner.attr |= kAttrExecutable;
    push(name("add", true), inner, name("other", true), integer(3));
    packedarrayOp();
    PSObject p = pop();
    ObjectStack* work = objectStackCreate(kStackTemporaries);
    packedArrayBind(work, p);
    const std::uint8_t* b = arenaAt<std::uint8_t>(p.value);
    // The name is overwritten in place by operator 12. This works because both short forms take
    // two bytes, so no later element moves.
    EXPECT_EQ(b[0], 130);
    EXPECT_EQ(b[1], 12);
    PSObject e;
    arrayGet(p, 1, &e);
    EXPECT_FALSE(objectWritable(e));
    EXPECT_EQ(objectAccess(e), kAccessReadExecute);
    // The one nested procedure accounts for the single entry on the work stack.
    EXPECT_EQ(stackDepth(work), 1);
    arrayGet(p, 2, &e);
    // other has no operator defined for it and stays a name.
    EXPECT_EQ(objectType(e), kTypeName);
    stackDestroy(work);
}

} // namespace
} // namespace arrayOpsTest
