/*
 * Checks the operators that report or change an object's type, executable bit and access, mostly
 * through tables of snippets run by runCases. Many rows change an attribute and then read it back
 * with xcheck, rcheck or wcheck, so the two groups of operators test each other. The closing test
 * calls the operators directly on template objects.
 */
#include "typeOpsFixture.h"

namespace typeOpsTest {
namespace {

using TypeOps = TypeOpsTest;

// The executable bit plays no part in the type: {1} and [1] are both arraytype. A packed array has
// a type name of its own.
TEST_F(TypeOps, TypeNamesTheFullType)
{
    runCases({
        {"1 type", "integertype", ""},
        {"1.5 type", "realtype", ""},
        {"/a type", "nametype", ""},
        {"true type", "booleantype", ""},
        {"(s) type", "stringtype", ""},
        {"1 dict type", "dicttype", ""},
        {"[1] type", "arraytype", ""},
        {"{1} type", "arraytype", ""},
        {"1 2 2 packedarray type", "packedarraytype", ""},
        {"null type", "nulltype", ""},
        {"/type load type", "operatortype", ""},
        // An extended object is named by its subtype: a mark is type 16.
        {"mark type", "marktype", ""},
        {"type", "", "stackunderflow"},
    });
    // The pushed name is executable, so it runs when executed.
    runCases({{"1 type xcheck", "true", ""}});
}

// The bit belongs to the object and not to its contents, so [1 2] becomes {1 2} with the same
// elements.
TEST_F(TypeOps, ExecutableBit)
{
    runCases({
        {"/a cvx xcheck", "true", ""},
        {"{1} cvlit xcheck", "false", ""},
        {"(s) xcheck", "false", ""},
        {"{1} xcheck", "true", ""},
        {"/x cvx type", "nametype", ""},
        // cvx and cvlit change the object on the stack in place.
        {"[1 2] cvx", "{1 2}", ""},
        {"{1 2} cvlit", "[1 2]", ""},
        {"cvx", "", "stackunderflow"},
        {"cvlit", "", "stackunderflow"},
    });
}

// The dup and exch pattern tests one object twice: after readonly, rcheck leaves true, exch brings
// the object back up and wcheck leaves false. Executeonly denies both, and a packed array is
// readable but not writable.
TEST_F(TypeOps, ReadAndWriteChecks)
{
    runCases({
        {"(s) rcheck (s) wcheck", "true true", ""},
        {"(s) readonly dup rcheck exch wcheck", "true false", ""},
        {"(s) executeonly dup rcheck exch wcheck", "false false", ""},
        {"[1] noaccess dup rcheck exch wcheck", "false false", ""},
        {"{1} rcheck", "true", ""},
        {"1 2 2 packedarray dup rcheck exch wcheck", "true false", ""},
        {"5 dict dup rcheck exch wcheck", "true true", ""},
        {"1 rcheck", "1", "typecheck"},
        {"/n wcheck", "/n", "typecheck"},
        {"mark rcheck", "-mark-", "typecheck"},
    });
}

// The restricted duplicate is popped, and the checks run on the other object, which was not itself
// passed to readonly or noaccess.
TEST_F(TypeOps, DictionaryAccessLivesInTheBody)
{
    // Every object of the dictionary sees the change.
    runCases({
        {"5 dict dup readonly pop dup rcheck exch wcheck", "true false", ""},
        {"5 dict dup noaccess pop dup rcheck exch wcheck", "false false", ""},
        {"5 dict readonly /k 1 put", "-dict- /k 1", "invalidaccess"},
    });
}

// Access can be lowered or kept but not raised: executeonly to noaccess works, noaccess to
// executeonly does not. Dictionaries have no executeonly state, so that request is a type error.
TEST_F(TypeOps, ChangingAccess)
{
    runCases({
        // readonly needs read access; noaccess needs nothing.
        {"(abc) executeonly readonly", "(abc)", "invalidaccess"},
        {"(abc) executeonly noaccess rcheck", "false", ""},
        {"(abc) noaccess executeonly", "(abc)", "invalidaccess"},
        {"{1} executeonly xcheck", "true", ""},
        {"(abc) readonly readonly wcheck", "false", ""},
        {"5 dict executeonly", "-dict-", "typecheck"},
        {"1 readonly", "1", "typecheck"},
        {"/n noaccess", "/n", "typecheck"},
        {"true executeonly", "true", "typecheck"},
    });
}

// A simple value such as an integer counts as global, while these strings are local. The fixture
// binds scheck to the same function as gcheck.
TEST_F(TypeOps, GlobalCheck)
{
    runCases({
        {"1 gcheck", "true", ""},
        {"(local) gcheck", "false", ""},
        {"(local) scheck", "false", ""},
    });
}

// With the check skipped, access can be raised: an executeonly string becomes readable again.
// Going from noaccess to executeonly also succeeds, yet rcheck stays false because executeonly
// grants no reading.
TEST_F(TypeOps, UnderSuperexecTheAccessCheckIsSkipped)
{
    runCases(
        {
            {"(abc) executeonly readonly rcheck", "true", ""},
            {"(abc) noaccess executeonly rcheck", "false", ""},
        },
        true);
}

} // namespace

namespace {

TEST_F(TypeOps, GraphicsStatesCarryTheirAccessOtherExtendedObjectsNone)
{
    PSObject gstate = ObjectTemplates[kTemplateGState];
    push(gstate);
    rcheckOp();
    EXPECT_TRUE(opStackPopBool());
    // The template copy is pushed again each time, since the operators change the object on the
    // stack and leave this one unrestricted.
    push(gstate);
    readonlyOp();
    PSObject r = pop();
    EXPECT_EQ(objectAccess(r), kAccessReadOnly);
    EXPECT_EQ(objectFullType(r), kSubtypeGState);
    push(r);
    wcheckOp();
    EXPECT_FALSE(opStackPopBool());
    push(gstate);
    noaccessOp();
    EXPECT_EQ(objectAccess(pop()), kAccessNone);
    push(gstate);
    // Like a dictionary, a graphics state has no executeonly state.
    EXPECT_EQ(raisedName([] { executeonlyOp(); }), "typecheck");
    clearOp();

    using Op = void (*)();
    for (Op op : {Op(rcheckOp), Op(wcheckOp), Op(readonlyOp), Op(noaccessOp)}) {
        // These kinds have no access to read or change, so each of the four operators must refuse
        // each of them; the template number in the message shows which one failed.
        for (int t : {kTemplateLock, kTemplateCondition, kTemplateSave, kTemplateMark}) {
            push(ObjectTemplates[t]);
            EXPECT_EQ(raisedName(op), "typecheck") << t;
            clearOp();
        }
    }
}

} // namespace
} // namespace typeOpsTest
