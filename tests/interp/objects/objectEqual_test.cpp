/*
 * Checks objectsEqual against a table of object pairs and against strings whose access forbids
 * reading. Equality builds on the shared fixture and adds a hook that supplies name text, so that
 * names and strings can be compared by their characters. Many pairs are made by copying one object
 * and changing a single field, so a wrong verdict points at the field that the comparison used or
 * ignored.
 */
#include <cstring>
#include <string>

#include "objectFixture.h"

namespace objectEqualTest {
namespace {

class Equality : public ObjectStackTest {
protected:
    void SetUp() override
    {
        // The base SetUp clears the object hooks, so the name hook has to be installed after it.
        ObjectStackTest::SetUp();
        ObjectHooks h;
        // Stand-in names: the value word is the address of a C string.
        h.nameText = [](const PSObject& n, const std::uint8_t** bytes, std::uint32_t* length) {
            const char* text = static_cast<const char*>(arenaPtr(n.value));
            *bytes = reinterpret_cast<const std::uint8_t*>(text);
            *length = std::uint32_t(std::strlen(text));
        };
        objectHooksSet(h);
    }

    static PSObject name(const char* text)
    {
        // The extra byte holds the terminator that the hook's strlen needs. Each call allocates
        // its own copy, so two names with equal text have different value words.
        auto* copy = static_cast<char*>(memAlloc(std::uint32_t(std::strlen(text) + 1)));
        std::strcpy(copy, text);
        PSObject n = ObjectTemplates[kTemplateLiteralName];
        n.value = arenaOff(copy);
        return n;
    }

    static PSObject extended(int subtype, std::uint32_t value)
    {
        PSObject o = ObjectTemplates[kTemplateExtended];
        // The length field carries the subtype of an extended object, so pairs can differ in
        // subtype alone or in value alone.
        objectSetLength(o, std::uint32_t(subtype));
        o.value = value;
        return o;
    }
};

TEST_F(Equality, ByTypeOfTheFirst)
{
    PSObject abc = makeString("abc");
    PSObject abc2 = makeString("abc");
    PSObject abd = makeString("abd");
    PSObject ab = makeString("ab");
    PSObject nameAbc = name("abc");
    PSObject nameAbcOther = name("abc"); // another record with the same text
    PSObject arr = makeArray(4);
    PSObject arrShort = arr;
    objectSetLength(arrShort, 3);
    PSObject packed = arr;
    // Only the type bits change. Body and length stay those of arr, so the pair differs in type
    // alone.
    packed.attr = (packed.attr & ~kAttrTypeMask) | (std::uint32_t(kTypePackedArray) << kAttrTypeShift);
    PSObject exeArr = arr;
    exeArr.attr |= kAttrExecutable;
    PSObject dict = ObjectTemplates[kTemplateDictionary];
    dict.value = 64;
    PSObject dictIndexed = dict;
    objectSetLength(dictIndexed, 1);
    PSObject dictGlobal = dict;
    dictGlobal.attr |= kAttrGlobal;
    PSObject file1 = ObjectTemplates[kTemplateFile];
    file1.value = 8;
    objectSetLength(file1, 1);
    PSObject file2 = file1;
    objectSetLength(file2, 2);
    PSObject op1 = ObjectTemplates[kTemplateOperator];
    objectSetLength(op1, 5);
    PSObject op1b = op1;
    // The operator index in the length field is still 5, and the pair must come out equal: the
    // value word takes no part for operators.
    op1b.value = 99;
    PSObject op2 = op1;
    objectSetLength(op2, 6);
    PSObject odd = ObjectTemplates[kTemplateNull];
    // An object of type 11 is expected to be unequal even to itself.
    odd.attr = (odd.attr & ~kAttrTypeMask) | (11u << kAttrTypeShift);

    // The row with 16777217 guards against comparing in float: 2^24 + 1 rounds to 16777216.0f
    // there, and the pair would come out equal. Name arrays are unequal even with the same subtype
    // and value, unlike saves.
    struct Case {
        const char* what;
        PSObject a, b;
        bool equal;
    } cases[] = {
        {"null null", NullObject, NullObject, true},
        {"null int", NullObject, makeInteger(0), false},
        {"1 1.0", makeInteger(1), makeReal(1.0f), true},
        {"1.0 1", makeReal(1.0f), makeInteger(1), true},
        {"big int real", makeInteger(16777217), makeReal(16777216.0f), false},
        {"real real", makeReal(0.5f), makeReal(0.5f), true},
        {"-0 0", makeReal(-0.0f), makeReal(0.0f), true},
        {"int int", makeInteger(3), makeInteger(4), false},
        {"1 true", makeInteger(1), makeBoolean(true), false},
        {"bool bool", makeBoolean(true), makeBoolean(true), true},
        {"name same record", nameAbc, nameAbc, true},
        {"name other record", nameAbc, nameAbcOther, false},
        {"name string", nameAbc, abc, true},
        {"string name", abc, nameAbc, true},
        {"name string differs", nameAbc, ab, false},
        {"strings", abc, abc2, true},
        {"strings differ", abc, abd, false},
        {"strings length", abc, ab, false},
        {"string int", abc, makeInteger(1), false},
        {"arrays", arr, arr, true},
        {"array shorter", arr, arrShort, false},
        {"array packed", arr, packed, false},
        {"array executable", arr, exeArr, true},
        {"packed packed", packed, packed, true},
        {"dict", dict, dict, true},
        {"dict indexed", dict, dictIndexed, false},
        {"dict global", dict, dictGlobal, false},
        {"file generation", file1, file2, false},
        {"file same", file1, file1, true},
        {"operator index", op1, op1b, true},
        {"operator other", op1, op2, false},
        {"marks", makeMark(), makeMark(), true},
        {"save same", extended(kSubtypeSave, 4), extended(kSubtypeSave, 4), true},
        {"save other", extended(kSubtypeSave, 4), extended(kSubtypeSave, 5), false},
        {"lock condition", extended(kSubtypeLock, 4), extended(kSubtypeCondition, 4), false},
        {"name arrays", extended(kSubtypeNameArray, 4), extended(kSubtypeNameArray, 4), false},
        {"type 11", odd, odd, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(objectsEqual(c.a, c.b), c.equal) << c.what;
}

TEST_F(Equality, UnreadableStringsRaiseInvalidAccess)
{
    PSObject s = makeString("abc");
    // The copy shares the body of s, so the two differ in access alone and the error cannot come
    // from the text.
    PSObject hidden = s;
    objectSetAccess(hidden, kAccessExecuteOnly);
    EXPECT_EQ(raised([&] { objectsEqual(hidden, s); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { objectsEqual(s, hidden); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { objectsEqual(name("abc"), hidden); }), kErrNameInvalidAccess);
    // Not a string on the other side: no text is read, no access needed.
    EXPECT_EQ(raised([&] { objectsEqual(makeInteger(1), hidden); }), -1);
}

} // namespace
} // namespace objectEqualTest
