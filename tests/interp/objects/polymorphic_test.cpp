/*
 * Feeds short PostScript programs to the operators that accept several object types, and compares
 * the operand stack and error name each one leaves with a table. runCases empties the operand
 * stack before each row, so rows pass no operands to one another. In a failing row the stack
 * column holds the restored operands; runCases appends the failing operator by taking the
 * program's last word, so that operator must come last. The closing test calls copyOp directly on
 * records allocated by hand.
 */
#include "typeOpsFixture.h"

namespace polymorphicTest {
namespace {

using Polymorphic = TypeOpsTest;

// Reading a length needs read access, so executeonly is refused just like noaccess. An empty name
// is valid and gives 0, and a dictionary counts its entries, not its keys and values separately:
// two pairs give 2.
TEST_F(Polymorphic, Length)
{
    runCases({
        {"/abc length", "3", ""},
        {"() cvn length", "0", ""},
        {"(hello) length", "5", ""},
        {"[1 2 3] length", "3", ""},
        {"1 2 3 3 packedarray length", "3", ""},
        {"<< /a 1 /b 2 >> length", "2", ""},
        {"(abc) noaccess length", "(abc)", "invalidaccess"},
        {"[1] executeonly length", "[1]", "invalidaccess"},
        {"1 length", "1", "typecheck"},
        {"true length", "true", "typecheck"},
    });
}

// Valid indexes run from 0 to length - 1, and a string yields the byte's code, so index 1 of (abc)
// gives 98. The index must be an integer object: 1.0 is a typecheck although its value is whole.
// With a single operand the answer is stackunderflow, whatever that operand's type.
TEST_F(Polymorphic, Get)
{
    // In the row with two dictionaries, the first get leaves 1, the second dictionary answers 2
    // for the same name, and the last get returns to the first dictionary. A lookup remembered
    // from the second would make the result 1 2 2.
    runCases({
        {"(abc) 1 get", "98", ""},
        {"(abc) 3 get", "(abc) 3", "rangecheck"},
        {"(abc) -1 get", "(abc) -1", "rangecheck"},
        {"(abc) /a get", "(abc) /a", "typecheck"},
        {"(abc) executeonly 0 get", "(abc) 0", "invalidaccess"},
        {"[5 6 7] 2 get", "7", ""},
        {"[5 6 7] 3 get", "[5 6 7] 3", "rangecheck"},
        {"[5 6 7] 1.0 get", "[5 6 7] 1.0", "typecheck"},
        {"5 6 7 3 packedarray 1 get", "6", ""},
        {"<< /k 42 >> /k get", "42", ""},
        {"<< /k 42 >> /missing get", "-dict- /missing", "undefined"},
        {"<< /k 42 >> noaccess /k get", "-dict- /k", "invalidaccess"},
        {"/k get", "/k", "stackunderflow"},
        {"1 0 get", "1 0", "typecheck"},
        {"/abc 0 get", "/abc 0", "typecheck"},
        // A name remembers where it was last found: that must not answer
        // for another dictionary, nor outlast a change of access.
        {"<< /k 1 >> dup /k get exch << /k 2 >> /k get exch /k get", "1 2 1", ""},
        {"<< /k 42 >> dup /k get exch noaccess /k get", "42 -dict- /k", "invalidaccess"},
        {"<< /k 42 >> dup /k get exch (k) get", "42 42", ""},
    });
}

// put consumes its three operands and leaves nothing, so the successful rows dup the composite
// first to have something to inspect. A string element must be an integer from 0 to 255; 256 and
// -1 are range errors, while a string as the value is a type error.
TEST_F(Polymorphic, Put)
{
    runCases({
        {"(abc) dup 1 120 put", "(axc)", ""},
        {"(abc) dup 0 255 put length", "3", ""},
        {"(abc) 0 256 put", "(abc) 0 256", "rangecheck"},
        {"(abc) 0 -1 put", "(abc) 0 -1", "rangecheck"},
        {"(abc) 3 65 put", "(abc) 3 65", "rangecheck"},
        {"(abc) 0 (x) put", "(abc) 0 (x)", "typecheck"},
        {"(abc) readonly 0 65 put", "(abc) 0 65", "invalidaccess"},
        {"[1 2] dup 0 /x put", "[/x 2]", ""},
        {"[1 2] 2 0 put", "[1 2] 2 0", "rangecheck"},
        {"[1 2] readonly 0 0 put", "[1 2] 0 0", "invalidaccess"},
        {"1 2 2 packedarray 0 0 put", "[1 2] 0 0", "invalidaccess"},
        {"1 dict dup /k 7 put /k get", "7", ""},
        {"null 0 0 put", "null 0 0", "typecheck"},
    });
}

// Without superexec a packed destination fails its access check with invalidaccess. Here that
// check is skipped, so a separate type refusal has to stop the write, and the error becomes
// typecheck. The last two rows show that ordinary strings and arrays do become accessible in this
// mode.
TEST_F(Polymorphic, PutIntoAPackedArrayUnderSuperexecIsStillRefused)
{
    runCases(
        {
            {"1 2 2 packedarray 0 0 put", "[1 2] 0 0", "typecheck"},
            {"1 2 2 packedarray 0 [0] putinterval", "[1 2] 0 [0]", "typecheck"},
            {"1 2 2 packedarray 1 2 2 packedarray copy", "[1 2] [1 2]", "typecheck"},
            // Other access checks are skipped.
            {"(abc) readonly dup 0 65 put", "(Abc)", ""},
            {"[1 2] noaccess 1 get", "2", ""},
        },
        true);
}

// In the second row dup keeps a view of all four bytes. Copying (ab) overwrites the first two, the
// shortened result is popped, and the full view reads (abzw). The source needs read access and the
// destination write access; a destination shorter than the source is refused with both operands
// kept.
TEST_F(Polymorphic, CopyStrings)
{
    runCases({
        // The destination comes back shortened to the source's length,
        // over the same storage.
        {"(ab) (xyzw) copy", "(ab)", ""},
        {"(xyzw) dup (ab) exch copy pop", "(abzw)", ""},
        {"() (xyz) copy length", "0", ""},
        {"(abc) (xy) copy", "(abc) (xy)", "rangecheck"},
        {"(abc) noaccess (xyzw) copy", "(abc) (xyzw)", "invalidaccess"},
        {"(abc) (xyzw) readonly copy", "(abc) (xyzw)", "invalidaccess"},
        {"(abc) [1 2 3] copy", "(abc) [1 2 3]", "typecheck"},
    });
}

// A packed array may be a source but not a destination. Which error it gives as a destination
// depends on the source: packed onto packed matches in type and fails on access, while an array
// onto packed is already a type mismatch. In the stack form, 1 2 2 copy takes the top 2 as the
// count and duplicates the two objects below it.
TEST_F(Polymorphic, CopyArrays)
{
    runCases({
        {"[1 2 3] [0 0 0 0 0] copy", "[1 2 3]", ""},
        {"[0 0 0 0 0] dup [1 2 3] exch copy pop", "[1 2 3 0 0]", ""},
        {"[1 2 3] [0 0] copy", "[1 2 3] [0 0]", "rangecheck"},
        {"[] [0] copy length", "0", ""},
        {"[1 2] noaccess [0 0] copy", "[1 2] [0 0]", "invalidaccess"},
        {"[1 2] [0 0] readonly copy", "[1 2] [0 0]", "invalidaccess"},
        // A packed source is decoded into an array destination.
        {"1 /a true 3 packedarray 4 array copy", "[1 /a true]", ""},
        {"1 2 3 3 packedarray 2 array copy", "[1 2 3] [null null]", "rangecheck"},
        {"1 2 2 packedarray 1 2 2 packedarray copy", "[1 2] [1 2]", "invalidaccess"},
        {"[1 2] 1 2 2 packedarray copy", "[1 2] [1 2]", "typecheck"},
        // The stack form is the integer on top.
        {"1 2 2 copy", "1 2 1 2", ""},
        {"1 2 -1 copy", "1 2 -1", "rangecheck"},
    });
}

// The result is the destination, now holding the source's entries, so length reports 2 and not the
// capacity of 5. Names are refused here although length accepts them.
TEST_F(Polymorphic, CopyDictionaries)
{
    runCases({
        {"<< /a 1 /b 2 >> 5 dict copy dup length exch /b get", "2 2", ""},
        {"<< /a 1 >> 5 dict readonly copy", "-dict- -dict-", "invalidaccess"},
        {"<< /a 1 >> (x) copy", "-dict- (x)", "typecheck"},
        {"/a /b copy", "/a /b", "typecheck"},
    });
}

// The start may equal the length when the count is 0, so 5 0 on (hello) gives an empty string but
// 6 0 fails. Otherwise start plus count must not exceed the length: 2 + 4 is 6, past 5. In the
// last row, element 0 of the interval is element 1 of the array, which is where the 9 appears.
TEST_F(Polymorphic, Getinterval)
{
    runCases({
        {"(hello) 1 3 getinterval", "(ell)", ""},
        {"(hello) 5 0 getinterval length", "0", ""},
        {"(hello) 6 0 getinterval", "(hello) 6 0", "rangecheck"},
        {"(hello) 2 4 getinterval", "(hello) 2 4", "rangecheck"},
        {"(hello) -1 1 getinterval", "(hello) -1 1", "rangecheck"},
        {"(hello) 0 1.5 getinterval", "(hello) 0 1.5", "typecheck"},
        {"(hello) noaccess 0 1 getinterval", "(hello) 0 1", "invalidaccess"},
        {"[1 2 3 4] 1 2 getinterval", "[2 3]", ""},
        {"[1 2 3 4] 4 0 getinterval length", "0", ""},
        {"[1 2 3 4] 3 2 getinterval", "[1 2 3 4] 3 2", "rangecheck"},
        {"1 2 3 4 4 packedarray 2 2 getinterval", "[3 4]", ""},
        {"<< >> 0 0 getinterval", "-dict- 0 0", "typecheck"},
        // The interval shares the storage.
        {"[1 2 3] dup 1 1 getinterval 0 9 put", "[1 9 3]", ""},
    });
}

// The count is the source's own length, so (xy) at 4 would need 6 bytes in a string of 5. An empty
// source is accepted at the very end but not beyond it. A packed source can fill an ordinary
// array; strings and arrays do not mix.
TEST_F(Polymorphic, Putinterval)
{
    runCases({
        {"(hello) dup 1 (EL) putinterval", "(hELlo)", ""},
        {"(hello) dup 5 () putinterval", "(hello)", ""},
        {"(hello) 4 (xy) putinterval", "(hello) 4 (xy)", "rangecheck"},
        {"(hello) 6 () putinterval", "(hello) 6 ()", "rangecheck"},
        {"(hello) readonly 0 (x) putinterval", "(hello) 0 (x)", "invalidaccess"},
        {"[1 2 3] dup 1 [8 9] putinterval", "[1 8 9]", ""},
        {"[1 2 3] dup 0 7 8 2 packedarray putinterval", "[7 8 3]", ""},
        {"[1 2 3] 2 [8 9] putinterval", "[1 2 3] 2 [8 9]", "rangecheck"},
        {"1 2 2 packedarray 0 [9] putinterval", "[1 2] 0 [9]", "invalidaccess"},
        {"(abc) 0 [1] putinterval", "(abc) 0 [1]", "typecheck"},
        {"[1] 0 (a) putinterval", "[1] 0 (a)", "typecheck"},
        {"[1] (a) (b) putinterval", "[1] (a) (b)", "typecheck"},
    });
}

// Each step pushes the element before the procedure runs: a byte code for a string, key and value
// for a dictionary. The procedure must be an executable array, so the literal [2] is refused
// although it is an array too.
TEST_F(Polymorphic, Forall)
{
    runCases({
        {"(ab) {} forall", "97 98", ""},
        {"[1 2 3] {2 mul} forall", "2 4 6", ""},
        {"1 2 2 packedarray {} forall", "1 2", ""},
        {"<< /a 1 >> {} forall", "/a 1", ""},
        {"[] {} forall", "", ""},
        {"1 {} forall", "1 {}", "typecheck"},
        {"[1] 1 forall", "[1] 1", "typecheck"},
        {"[1] [2] forall", "[1] [2]", "typecheck"},
        {"[1] noaccess {} forall", "[1] {}", "invalidaccess"},
    });
}

} // namespace

namespace {

TEST_F(Polymorphic, CopyGraphicsStates)
{
    PSObject source, destination, lock;
    vmAllocRecord(kSubtypeGState, 16, &source);
    vmAllocRecord(kSubtypeGState, 16, &destination);
    vmAllocRecord(kSubtypeLock, 16, &lock);
    clearRecent();
    std::uint8_t* from = arenaAt<std::uint8_t>(source.value);
    // Distinct values make a missed or shifted byte visible. The first four bytes are neither
    // filled here nor compared below.
    for (int i = 4; i < 16; ++i)
        from[i] = std::uint8_t(i);

    push(source, destination);
    copyOp();
    PSObject result = pop();
    // The operator must hand back the destination itself, not a new record.
    EXPECT_EQ(result.value, destination.value);
    EXPECT_EQ(objectFullType(result), kSubtypeGState);
    EXPECT_EQ(std::memcmp(arenaAt<std::uint8_t>(destination.value) + 4, from + 4, 12), 0);

    // The access is set on a second object that refers to the same record, leaving the original
    // destination object unrestricted.
    PSObject locked = destination;
    objectSetAccess(locked, kAccessReadOnly);
    push(source, locked);
    EXPECT_EQ(raisedName([] { copyOp(); }), "invalidaccess");
    // The failed copy leaves its operands behind, so they are cleared before the next pair is
    // pushed.
    clearOp();
    push(source, lock);
    EXPECT_EQ(raisedName([] { copyOp(); }), "typecheck");
    clearOp();
    // Matching subtypes are not enough: two locks agree with each other and are still refused.
    push(lock, lock);
    EXPECT_EQ(raisedName([] { copyOp(); }), "typecheck");
    clearOp();
}

} // namespace
} // namespace polymorphicTest
