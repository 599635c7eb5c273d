/*
 * Tests the typed dictionary getters that read parameters from a dictionary, checking type, access
 * and range on the way. They come in families that differ in how a missing key is handled: raise
 * undefined, return false, or return a default. A value that is present but wrong raises in each
 * family. Lookups also leave the key and value in jobState, from where the error machinery takes
 * them as error information, so several tests read or clear that shared pair.
 */
#include <limits>

#include "interp/objects/dictLookup.h"
#include "typeOpsFixture.h"

namespace dictLookupTest {
namespace {

// Gives each test a fresh dictionary with one entry per case the getters must tell apart: plain
// values, strings on both sides of a buffer limit, literal and executable arrays, and objects with
// restricted access.
class DictLookup : public TypeOpsTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, since run needs a working interpreter.
        TypeOpsTest::SetUp();
        PSRun r = run("<< /i 5 /r 2.5 /s (abcdefg) /s8 (abcdefgh) /b true /p {1} /lit [1] "
                      "/pk 1 2 2 packedarray cvx /hidden (x) noaccess /x {2} executeonly /d 1 dict "
                      "/nd 1 dict noaccess >>");
        ASSERT_EQ(r.error, "");
        // The program leaves the dictionary on the operand stack, and popping it hands the next
        // program a clean one.
        params = pop();
        ASSERT_EQ(objectType(params), kTypeDictionary);
    }

    PSObject key(const char* text) { return name(text); }

    // Renders the pair that the last lookup left behind, key first. An absent part shows as null.
    std::string recorded() const
    {
        return render(jobState->errorKey) + " " + render(jobState->errorValue);
    }

    PSObject params = NullObject;
};

TEST_F(DictLookup, BaseLookupRecordsTheKeyAndValue)
{
    PSObject v;
    EXPECT_TRUE(dictLookup(params, key("i"), &v));
    EXPECT_EQ(render(v), "5");
    EXPECT_EQ(recorded(), "/i 5");

    // A miss records the key as well, with null for the value, so an undefined error can still
    // name what was sought.
    EXPECT_FALSE(dictLookup(params, key("none"), &v));
    EXPECT_EQ(recorded(), "/none null");

    // A null dictionary holds nothing and raises nothing.
    EXPECT_FALSE(dictLookup(NullObject, key("i"), &v));
    EXPECT_EQ(recorded(), "/i null");

    // Anything else is a typecheck, and no key stays recorded.
    EXPECT_EQ(raisedName([&] { dictLookup(makeInteger(3), key("i"), &v); }), "typecheck");
    EXPECT_EQ(recorded(), "null null");

    PSObject nd;
    dictGet(params, key("nd"), &nd);
    EXPECT_EQ(raisedName([&] { dictLookup(nd, key("i"), &v); }), "invalidaccess");
}

TEST_F(DictLookup, MissingKeys)
{
    PSObject v;
    EXPECT_EQ(raisedName([&] { dictGetOrUndefined(params, key("none"), &v); }), "undefined");
    EXPECT_EQ(raisedName([&] { dictGetTypedOrUndefined(params, key("none"), kTypeString, &v); }), "undefined");
    EXPECT_EQ(raisedName([&] { dictGetIntOrUndefined(params, key("none"), 0, 9); }), "undefined");
    EXPECT_EQ(raisedName([&] { dictGetNumberOrUndefined(params, key("none"), 0, 9); }), "undefined");
    EXPECT_EQ(raisedName([&] { dictGetBoolOrUndefined(params, key("none")); }), "undefined");
    EXPECT_EQ(raisedName([&] { dictGetProcOrUndefined(params, key("none"), &v); }), "undefined");
    // A null dictionary counts as an empty one here too, so the error is undefined and not
    // typecheck.
    EXPECT_EQ(raisedName([&] { dictGetOrUndefined(NullObject, key("i"), &v); }), "undefined");

    // These starting values lie outside the requested ranges, so the checks further down can tell
    // an untouched output from one that was written.
    std::int32_t i = -7;
    float f = -7;
    bool b = false;
    char buffer[4] = "old";
    EXPECT_FALSE(dictGetTyped(params, key("none"), kTypeString, &v));
    EXPECT_FALSE(dictGetIntInRange(params, key("none"), 0, 9, &i));
    EXPECT_FALSE(dictGetNumberInRange(params, key("none"), 0, 9, &f));
    EXPECT_FALSE(dictGetBool(params, key("none"), &b));
    EXPECT_FALSE(dictGetStringInto(params, key("none"), buffer, sizeof buffer));
    EXPECT_FALSE(dictGetProc(params, key("none"), &v));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(f, -7.0f);
    EXPECT_FALSE(b);
    EXPECT_STREQ(buffer, "old");

    // With a default given, a missing key is no error at all.
    EXPECT_EQ(dictGetIntWithDefault(params, key("none"), 0, 9, 4), 4);
    EXPECT_EQ(dictGetNumberWithDefault(params, key("none"), 0, 9, 1.5f), 1.5f);
    EXPECT_TRUE(dictGetBoolWithDefault(params, key("none"), true));
}

TEST_F(DictLookup, TypedValues)
{
    struct Row {
        const char* key;
        // An int because it takes either an object type or kWantArrayOrPacked, which accepts both
        // kinds of array.
        int wanted;
        const char* outcome; // "" when accepted
    };
    const Row rows[] = {
        {"s", kTypeString, ""},
        {"s", kTypeName, "typecheck"},
        {"i", kTypeInteger, ""},
        {"i", kTypeReal, "typecheck"},
        {"lit", kTypeArray, ""},
        {"lit", kWantArrayOrPacked, ""},
        {"pk", kWantArrayOrPacked, ""},
        {"pk", kTypeArray, "typecheck"},
        {"s", kWantArrayOrPacked, "typecheck"},
        {"hidden", kTypeString, "invalidaccess"},
        {"x", kTypeArray, "invalidaccess"},
        {"d", kTypeDictionary, ""},
        {"nd", kTypeDictionary, "invalidaccess"},
    };
    for (const Row& row : rows) {
        // Reset for each row, so a success in one row cannot hide a failure in the next.
        PSObject v = NullObject;
        bool found = false;
        // Type and access are separate checks: hidden is a string and x an array, as asked, yet
        // both fail with invalidaccess.
        std::string outcome = raisedName([&] { found = dictGetTyped(params, key(row.key), row.wanted, &v); });
        EXPECT_EQ(outcome, row.outcome) << row.key << " " << row.wanted;
        if (!*row.outcome) {
            EXPECT_TRUE(found) << row.key;
        }
    }
}

TEST_F(DictLookup, IntegersInRange)
{
    EXPECT_EQ(dictGetIntWithDefault(params, key("i"), 0, 9, 4), 5);
    // Both bounds are inclusive, so the range 5 to 5 accepts 5.
    EXPECT_EQ(dictGetIntWithDefault(params, key("i"), 5, 5, 4), 5);
    // A real is refused and not truncated to 2. The default does not step in either, because it
    // replaces a missing key and not a bad value.
    EXPECT_EQ(raisedName([&] { dictGetIntWithDefault(params, key("r"), 0, 9, 4); }), "typecheck");
    EXPECT_EQ(raisedName([&] { dictGetIntWithDefault(params, key("i"), 6, 9, 4); }), "rangecheck");
    EXPECT_EQ(raisedName([&] { dictGetIntWithDefault(params, key("i"), 0, 4, 4); }), "rangecheck");
    EXPECT_EQ(raisedName([&] { objectToIntInRange(makeBoolean(true), 0, 1); }), "typecheck");
    EXPECT_EQ(dictGetIntOrUndefined(params, key("i"), -1, 5), 5);
}

TEST_F(DictLookup, NumbersInRange)
{
    // An integer is accepted where a number is wanted and comes back as a real.
    EXPECT_EQ(dictGetNumberWithDefault(params, key("i"), 0, 9, 1), 5.0f);
    EXPECT_EQ(dictGetNumberWithDefault(params, key("r"), 0, 9, 1), 2.5f);
    EXPECT_EQ(dictGetNumberWithDefault(params, key("r"), 2.5f, 2.5f, 1), 2.5f);
    EXPECT_EQ(raisedName([&] { dictGetNumberWithDefault(params, key("r"), 3, 9, 1); }), "rangecheck");
    EXPECT_EQ(raisedName([&] { dictGetNumberWithDefault(params, key("s"), 0, 9, 1); }), "typecheck");
    // A NaN lies in no range, however wide, and must not slip past the bounds.
    EXPECT_EQ(raisedName([&] { objectToNumberInRange(makeReal(std::numeric_limits<float>::quiet_NaN()), -1e30f, 1e30f); }),
              "rangecheck");
}

TEST_F(DictLookup, Booleans)
{
    bool b = false;
    EXPECT_TRUE(dictGetBool(params, key("b"), &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(dictGetBoolOrUndefined(params, key("b")));
    EXPECT_EQ(raisedName([&] { dictGetBoolWithDefault(params, key("i"), false); }), "typecheck");
}

TEST_F(DictLookup, StringIntoABuffer)
{
    char buffer[8];
    // Seven characters and the terminator fill the eight bytes exactly. The eight characters of s8
    // would need a ninth byte, and the call raises instead of cutting the string short.
    EXPECT_TRUE(dictGetStringInto(params, key("s"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(raisedName([&] { dictGetStringInto(params, key("s8"), buffer, sizeof buffer); }), "rangecheck");
    EXPECT_EQ(raisedName([&] { dictGetStringInto(params, key("hidden"), buffer, sizeof buffer); }),
              "invalidaccess");
    EXPECT_EQ(raisedName([&] { dictGetStringInto(params, key("i"), buffer, sizeof buffer); }), "typecheck");
}

TEST_F(DictLookup, Procedures)
{
    PSObject v;
    EXPECT_TRUE(dictGetProc(params, key("p"), &v));
    EXPECT_EQ(render(v), "{1}");
    // A packed array serves as a procedure too, because cvx made this one executable.
    EXPECT_TRUE(dictGetProc(params, key("pk"), &v));
    EXPECT_TRUE(dictGetProc(params, key("x"), &v)); // execute-only is enough
    // The same kind of array without the executable attribute is data, not a procedure.
    EXPECT_EQ(raisedName([&] { dictGetProc(params, key("lit"), &v); }), "typecheck");
    EXPECT_EQ(raisedName([&] { dictGetProc(params, key("s"), &v); }), "typecheck");
    run("{3} noaccess");
    PSObject hidden = pop();
    // Added here and not in SetUp, as only this test needs a procedure without any access.
    dictPut(params, key("np"), hidden);
    EXPECT_EQ(raisedName([&] { dictGetProc(params, key("np"), &v); }), "invalidaccess");
}

// What $error would receive as errorinfo.
PSObject storedKey = NullObject;
PSObject storedValue = NullObject;
// Counts the calls of the store hook, which shows that one error reports its entry once.
int stores = 0;

TEST_F(DictLookup, AFailedCheckReportsTheEntryAsErrorInfo)
{
    ErrorRecordHooks hooks;
    // The engine's own hooks are filled in first, so the test replaces just the two it needs to
    // observe.
    engineErrorHooksFill(hooks);
    hooks.errorDictFound = [] { return true; };
    hooks.errorInfoStore = [](const PSObject& k, const PSObject& v) {
        storedKey = k;
        storedValue = v;
        ++stores;
    };
    errorRecordHooksSet(hooks);
    stores = 0;

    // The lookup itself succeeds and records /i 5; the range check that follows fails, and the
    // error picks up that pair.
    EXPECT_EQ(raisedName([&] { dictGetIntWithDefault(params, key("i"), 0, 3, 0); }), "rangecheck");
    EXPECT_EQ(stores, 1);
    EXPECT_EQ(render(storedKey) + " " + render(storedValue), "/i 5");

    EXPECT_EQ(raisedName([&] { dictGetBoolWithDefault(params, key("s"), false); }), "typecheck");
    EXPECT_EQ(render(storedKey) + " " + render(storedValue), "/s (abcdefg)");

    // The engine clears the pair after each error it handles (as it would
    // have after the two above), so an error that follows no lookup
    // reports none.
    jobState->errorKey = jobState->errorValue = NullObject;
    // The conversions succeed, and the error comes from put, since 300 does not fit a string's
    // byte. The earlier get must not leave /k behind as the culprit.
    PSRun r = run("<< /k 1.5 >> /k get cvi 2147483647 cvi (x) 0 300 put");
    EXPECT_EQ(r.error, "rangecheck");
    // storedKey still held /s from the case before, so null shows that the hook ran again and
    // received an empty pair.
    EXPECT_EQ(render(storedKey), "null");

    // The stored objects and the hooks outlive this test, so both are put back.
    storedKey = storedValue = NullObject;
    errorRecordHooksSet(ErrorRecordHooks{});
}

} // namespace
} // namespace dictLookupTest
