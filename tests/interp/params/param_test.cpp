/*
 * Exercises the parameter registry from registration through reading, grouped writing, hiding,
 * enumeration and host-supplied sets. Spec tables route reads and writes to ownerHandler, which
 * keeps live values in one global owner, or to shadowHandler, which keeps named copies in global
 * maps. Each test registers its tables, calls the registry, then compares what paramGet returns
 * with what the handlers recorded. Because the handlers, change procedures and enumeration
 * callbacks share namespace-scope state, the fixture resets the registry, the owner, the copies
 * and the change log before each test. Shadow tables have to be registered before the set whose
 * initial values they supply.
 */
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/error/error.h"
#include "interp/params/param.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

namespace paramTest {
namespace {

// The name object for error i carries the value 2000 + i, so raised() can subtract the base and
// get the error index back.
constexpr std::uint32_t kNameBase = 2000;

// The owner of the test parameters: one value per variable number, with
// validation by name.
struct Owner {
    // Index 0 to 5 are used by the tables here: Limit 0, Clamped 1, Flag 2, Depth 3, and 4 and 5
    // by the twice-registered name.
    std::int32_t ints[8] = {};
    float reals[2] = {};
    // Holds its own characters, so a write does not depend on the caller's text afterwards. A
    // pointer handed out by a read lasts only until that text is written again.
    std::string texts[2];
    // Only accepted writes are entered: reads return earlier and a refused value raises before the
    // entry is made.
    std::vector<std::string> trail;  // "w:<set>.<name>=<value>/<argument>"
} owner;

std::string show(const ParamSpec* spec, const void* value)
{
    // The field is chosen by the spec's type; integers and booleans share the integer field,
    // strings and names the text field.
    const auto* v = static_cast<const ParamValue*>(value);
    switch (spec->type) {
    case kParamReal:
        return std::to_string(v->real);
    case kParamString:
    case kParamName:
        return v->text;
    default:
        return std::to_string(v->integer);
    }
}

// Integers and booleans in ints[variable], reals in reals[variable - 10],
// texts in texts[variable - 20].  "Limit" refuses negatives (rangecheck),
// "Clamped" keeps at most 100, "Label" refuses texts over 8 (limitcheck).
void ownerHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t argument)
{
    auto* v = static_cast<ParamValue*>(value);
    std::intptr_t var = spec->variable;
    // Reads leave before the validation and the trail, so they can neither raise here nor disturb
    // the recorded order of writes.
    if (mode == kParamRead) {
        // The highest range has to be tested first, since a text number also passes the test for
        // reals. Label, variable 20, goes to texts[0]; Scale, variable 10, goes to reals[0]; Flag,
        // variable 2, goes to ints[2].
        if (var >= 20)
            v->text = owner.texts[var - 20].c_str();
        else if (var >= 10)
            v->real = owner.reals[var - 10];
        else
            v->integer = owner.ints[var];
        return;
    }
    // The checks come before the trail entry and the store, so a refused value leaves the owner as
    // it was.
    if (std::strcmp(spec->name, "Limit") == 0 && v->integer < 0)
        raiseRangeCheck();
    // The caller's value is changed in place, which is how the registry learns of the adjustment
    // and can pass it on to the persistent copy: 250 goes in, 100 is stored and copied.
    if (std::strcmp(spec->name, "Clamped") == 0 && v->integer > 100)
        v->integer = 100;
    if (std::strcmp(spec->name, "Label") == 0 && std::strlen(v->text) > 8)
        raiseLimitCheck();
    // Logged after clamping, so the entry shows the value that is stored, not the one requested.
    owner.trail.push_back("w:" + std::string(setName) + "." + spec->name + "=" + show(spec, value) + "/" +
                          std::to_string(argument));
    if (var >= 20)
        owner.texts[var - 20] = v->text;
    else if (var >= 10)
        owner.reals[var - 10] = v->real;
    else
        owner.ints[var] = v->integer;
}

// Persistent copies by name; a copy that was never written cannot be read.
std::map<std::string, ParamValue> shadowStore;
// Owns the characters that the text pointers in shadowStore refer to. Clearing only shadowStore is
// enough to make a copy count as unwritten, because reads look there.
std::map<std::string, std::string> shadowTexts;

// Copies are keyed by the spec's full name, such as "system.Limit"; the set name and the argument
// play no part.
void shadowHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        // Uses find rather than operator[], which would create a zero entry and make an unwritten
        // copy look readable.
        auto it = shadowStore.find(spec->name);
        if (it == shadowStore.end())
            raiseRangeCheck();
        *v = it->second;
        return;
    }
    if (spec->type == kParamString) {
        // The text is copied first and the pointer then taken from that copy, so the stored value
        // does not hang on the caller's buffer.
        shadowTexts[spec->name] = v->text;
        ParamValue t{};
        t.text = shadowTexts[spec->name].c_str();
        shadowStore[spec->name] = t;
    } else {
        shadowStore[spec->name] = *v;
    }
}

// Each row gives name, type, default, handler and variable number, and the row with a null name
// ends the table. The order matters to tests: Enumeration expects it, and kSystemTable + 4 has to
// be the Label row.
const ParamSpec kSystemTable[] = {
    {"Limit", kParamInteger, 10, ownerHandler, 0},
    {"Clamped", kParamInteger, 50, ownerHandler, 1},
    {"Flag", kParamBoolean, 1, ownerHandler, 2},
    {"Scale", kParamReal, "2.5", ownerHandler, 10},
    {"Label", kParamString, "abc", ownerHandler, 20},
    {nullptr, 0, 0, nullptr, 0},
};

// Variables 3 and 21 keep clear of those in kSystemTable, because both tables write to the same
// owner. JobLabel has to stay the second row, as kUserTable + 1 is registered as a table of its
// own.
const ParamSpec kUserTable[] = {
    {"Depth", kParamInteger, 500, ownerHandler, 3},
    {"JobLabel", kParamString, "", ownerHandler, 21},
    {nullptr, 0, 0, nullptr, 0},
};

// The name joins set and parameter with a dot, which ties the copy to its owner's parameter. Flag
// and Scale have no copy. These defaults reach the copies only if paramShadowRegister is called
// with 1.
const ParamSpec kShadowTable[] = {
    {"system.Limit", kParamInteger, 0, shadowHandler, 0},
    {"system.Clamped", kParamInteger, 0, shadowHandler, 0},
    {"system.Label", kParamString, "", shadowHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

std::vector<std::string> changes;

// One entry per call, as set:userData:last:argument; "user:0:1:5" is the user set, user data 0,
// last call of the transaction, argument 5.
void changeProc(const char* setName, std::intptr_t userData, int last, std::intptr_t argument)
{
    changes.push_back(std::string(setName) + ":" + std::to_string(userData) + ":" + std::to_string(last) + ":" +
                      std::to_string(argument));
}

class Params : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        interpMemoryFresh(4 << 20);
        // Gives each error its own recognisable name object, so that a recorded error can be told
        // from the others by value alone.
        PSObject names[kErrorNameCount];
        for (int i = 0; i < kErrorNameCount; ++i) {
            names[i] = ObjectTemplates[kTemplateLiteralName];
            names[i].value = kNameBase + std::uint32_t(i);
        }
        errorNameTableSet(names, kErrorNameCount);
        // The registry outlasts a test, and a name registered again in the same set is fatal, so
        // it has to be emptied before tables are registered anew.
        paramRegistryReset();
        hostParamDescriptionSourceSet(nullptr);
        owner = Owner{};
        shadowStore.clear();
        shadowTexts.clear();
        changes.clear();
    }

    void TearDown() override
    {
        errorNameTableSet(nullptr, 0);
        // TheLockIsFreeAfterAnError sets this to 1; putting it back keeps the setting from
        // reaching later tests.
        RODAUsePageOverlap = 0;
        KernelTest::TearDown();
    }

    // The error-name index body raised, or -1.
    template <typename F>
    static int raised(F&& body)
    {
        // Three outcomes stay apart: -1 if body finished, the error index if a named error was
        // recorded, and -1000 minus the code for another kind of exit, so code 3 would give -1003.
        ErrorFrame frame;
        if (!frame.protect(body))
            return -1;
        if (frame.code() != kErrCodeRecorded)
            return -1000 - frame.code();
        return int(recordedErrorName().value - kNameBase);
    }

    static std::int32_t getInt(const char* set, const char* name)
    {
        ParamValue v{};
        // A value no test stores, so a paramGet that reports success without filling in the value
        // shows up in the comparison.
        v.integer = -12345;
        EXPECT_EQ(paramGet(set, name, &v), 1) << set << "." << name;
        return v.integer;
    }

    static std::string getText(const char* set, const char* name)
    {
        ParamValue v{};
        EXPECT_EQ(paramGet(set, name, &v), 1) << set << "." << name;
        // Building a std::string from a null pointer is undefined, so null becomes a visible text
        // instead.
        return v.text ? v.text : "(null)";
    }

    static ParamItem intItem(const char* name, std::int32_t value)
    {
        ParamItem item{name, {}};
        item.value.integer = value;
        return item;
    }

    static ParamItem textItem(const char* name, const char* text)
    {
        ParamItem item{name, {}};
        // Only the pointer is kept, so the text has to outlive the item; the callers pass
        // literals.
        item.value.text = text;
        return item;
    }

    // Runs body on a more urgent task of its own (for fatal reports, which
    // stop the task that makes them).
    void onTask(std::function<void()> body)
    {
        // VX_FP_TASK lets the task use the floating-point registers, which body may need when it
        // registers a table with a real such as Scale.
        ASSERT_NE(taskSpawn("tParam", 50, VX_FP_TASK, 0, TaskBody(std::move(body))), ERROR);
    }
};

TEST_F(Params, RegistrationAppliesTheDefaults)
{
    paramRegister("system", 0, kSystemTable, nullptr);
    EXPECT_EQ(getInt("system", "Limit"), 10);
    EXPECT_EQ(getInt("system", "Clamped"), 50);
    EXPECT_EQ(getInt("system", "Flag"), 1);
    ParamValue v{};
    ASSERT_EQ(paramGet("system", "Scale", &v), 1);
    // 2.5 is exact in binary, so a plain equality is enough here.
    EXPECT_EQ(v.real, 2.5f) << "a real's default is decimal text";
    EXPECT_EQ(getText("system", "Label"), "abc");

    EXPECT_EQ(paramType("system", "Scale"), kParamReal);
    EXPECT_EQ(paramType("system", "Label"), kParamString);
    // Type 0 means not found, whether the name or the whole set is missing.
    EXPECT_EQ(paramType("system", "Nothing"), 0);
    EXPECT_EQ(paramType("nowhere", "Limit"), 0);
    EXPECT_EQ(paramGet("system", "Nothing", &v), 0);
    EXPECT_EQ(paramGet("nowhere", "Limit", &v), 0);
    // The closing null row is not counted. An unknown set gives -1, which keeps it apart from a
    // set with nothing visible, which gives 0.
    EXPECT_EQ(paramCount("system"), 5);
    EXPECT_EQ(paramCount("nowhere"), -1);
}

TEST_F(Params, InitialValuesComeFromThePersistentCopies)
{
    // Limit has a persistent copy, Clamped's copy is out of range and is
    // adjusted, Label's copy was never written (read fails: the default).
    shadowStore["system.Limit"].integer = 77;
    shadowStore["system.Clamped"].integer = 250;
    // Comes before the owner's table, since paramRegister looks for the copies while it sets the
    // initial values. The 0 leaves the copies untouched, so 77 and 250 are still there to be read.
    paramShadowRegister(kShadowTable, 0);
    paramRegister("system", 0, kSystemTable, nullptr);
    EXPECT_EQ(getInt("system", "Limit"), 77);
    EXPECT_EQ(getInt("system", "Clamped"), 100);
    EXPECT_EQ(shadowStore["system.Clamped"].integer, 100) << "the adjusted value goes back to the copy";
    EXPECT_EQ(getText("system", "Label"), "abc");
    EXPECT_EQ(std::string(shadowStore["system.Label"].text), "abc") << "the default is written to the copy";

    // A copy that the owner refuses falls back to the default.
    paramRegistryReset();
    shadowStore.clear();
    // ownerHandler raises a range check for -5. The owner still holds 77 from the first part, so
    // reading 10 afterwards shows that the default was really written.
    shadowStore["system.Limit"].integer = -5;
    paramShadowRegister(kShadowTable, 0);
    paramRegister("system", 0, kSystemTable, nullptr);
    EXPECT_EQ(getInt("system", "Limit"), 10);
    EXPECT_EQ(shadowStore["system.Limit"].integer, 10);

    // Shadows registered with their defaults written.
    paramRegistryReset();
    shadowStore.clear();
    // With 1 the table's own defaults, 0 and the empty text, are written to the copies at once,
    // without an owner being registered.
    paramShadowRegister(kShadowTable, 1);
    EXPECT_EQ(shadowStore["system.Limit"].integer, 0);
    EXPECT_EQ(std::string(shadowStore["system.Label"].text), "");
    EXPECT_EQ(paramCount(kParamShadowSet), 3);
}

TEST_F(Params, OneBadValueRollsBackTheWholeTransaction)
{
    // Copies without values: the owners' defaults apply and are copied.
    paramShadowRegister(kShadowTable, 0);
    paramRegister("system", 0, kSystemTable, nullptr);
    paramRegister("user", 0, kUserTable, nullptr);
    // Registering the user set writes no values, so Depth gets its 500 here; the rollback below
    // needs that as the value to return to.
    userParamsDefaults();
    // Drops the writes of the defaults, so that the first entry left is the transaction's own
    // first write.
    owner.trail.clear();

    struct Case {
        const char* what;
        const char* badName;
        ParamItem bad;
        int error;
    };
    // The bad item sits at a different place in each case: Limit is the last item, Label the
    // second, so the undo starts from different depths.
    const Case cases[] = {
        {"rangecheck last", "Limit", intItem("Limit", -1), kErrNameRangeCheck},
        {"limitcheck on a text", "Label", textItem("Label", "much too long"), kErrNameLimitCheck},
    };
    for (const Case& k : cases) {
        ParamItem systemItems[] = {
            intItem("Clamped", 20), textItem("Label", "new"), intItem("Unknown", 3), intItem("Limit", 40),
        };
        for (ParamItem& item : systemItems)
            if (std::strcmp(item.name, k.badName) == 0)
                item = k.bad;
        // The user request goes first, so Depth is already 900 when the system request fails, and
        // the undo has to reach across sets.
        ParamItem userItems[] = {intItem("Depth", 900)};
        ParamRequest requests[] = {
            {"user", 1, userItems},
            {"system", 4, systemItems},
        };
        EXPECT_EQ(raised([&] { paramSetMany(requests, 2, 1); }), k.error) << k.what;
        EXPECT_EQ(getInt("user", "Depth"), 500) << k.what;
        EXPECT_EQ(getInt("system", "Clamped"), 50) << k.what;
        EXPECT_EQ(getText("system", "Label"), "abc") << k.what;
        EXPECT_EQ(getInt("system", "Limit"), 10) << k.what;
        EXPECT_EQ(shadowStore["system.Clamped"].integer, 50) << k.what << ": copies are put back too";
        EXPECT_EQ(std::string(shadowStore["system.Label"].text), "abc") << k.what;
        EXPECT_EQ(shadowStore["system.Limit"].integer, 10) << k.what;
    }
    // The undo writes with argument 0; the transaction's own writes carry its
    // argument.
    ASSERT_FALSE(owner.trail.empty());
    // The trail runs on over both cases: the front entry is from the first case, the back entry
    // from the second. Depth is written first and therefore put back last.
    EXPECT_EQ(owner.trail.front(), "w:user.Depth=900/1");
    EXPECT_EQ(owner.trail.back(), "w:user.Depth=500/0") << "put back newest first";

    // Without a bad value everything is written, copies included; the
    // unknown name is skipped and an adjusted value reaches the copy.
    ParamItem good[] = {intItem("Clamped", 300), intItem("Unknown", 1), textItem("Label", "fine")};
    // A result of -1 means nothing was raised. Clamped goes in as 300 and is cut to 100 by the
    // handler before the copy is made.
    EXPECT_EQ(raised([&] { paramSetOne("system", good, 3, 0); }), -1);
    EXPECT_EQ(getInt("system", "Clamped"), 100);
    EXPECT_EQ(shadowStore["system.Clamped"].integer, 100);
    EXPECT_EQ(getText("system", "Label"), "fine");
    EXPECT_EQ(std::string(shadowStore["system.Label"].text), "fine");
    EXPECT_EQ(raised([&] { paramSetMany(nullptr, 0, 0); }), -1) << "nothing to do";
}

TEST_F(Params, TheLockIsFreeAfterAnError)
{
    RODAUsePageOverlap = 1;
    ASSERT_EQ(os_createLocks(), 0);
    ASSERT_EQ(os_enableTasking(), 0);
    paramRegister("system", 0, kSystemTable, nullptr);
    ParamItem bad[] = {intItem("Limit", -1)};
    EXPECT_EQ(raised([&] { paramSetOne("system", bad, 1, 0); }), kErrNameRangeCheck);
    // Static, so that the captureless task body can reach it; it is set separately because a
    // static's initialiser runs only once if the test is repeated.
    static bool tookIt;
    tookIt = false;
    // If the error had left the lock held, this task would wait in os_lock and tookIt would still
    // be false at the check.
    taskSpawn("tOther", 50, 0, 0, [] {
        os_lock(kOsLockParams);
        tookIt = true;
        os_unlock(kOsLockParams);
    });
    EXPECT_TRUE(tookIt) << "another task takes the parameter lock at once";
    EXPECT_TRUE(fatals().empty());
}

TEST_F(Params, ChangeProcedures)
{
    paramRegister("system", 7, kSystemTable, changeProc);
    EXPECT_EQ(changes, std::vector<std::string>{"system:7:0:0"}) << "after the initial values";
    paramRegister("user", 0, kUserTable, changeProc);
    EXPECT_EQ(changes.size(), 1u) << "the user set has no initial values yet";
    changes.clear();

    ParamItem s1[] = {intItem("Limit", 1)};
    ParamItem u1[] = {intItem("Depth", 2)};
    // The empty third request gets no call and does not count as the last one, so the flag goes to
    // the second request.
    ParamRequest requests[] = {{"system", 1, s1}, {"user", 1, u1}, {"user", 0, nullptr}};
    paramSetMany(requests, 3, 5);
    EXPECT_EQ(changes, (std::vector<std::string>{"system:7:0:5", "user:0:1:5"}))
        << "one call per request with items; the last one knows it";

    // A change procedure that raises undoes the writes.
    static bool refuse;
    refuse = true;
    // Registering calls the procedure with last 0, so it does not raise there even though refuse
    // is set. In the transaction below dev is the last request, and it raises after both values
    // were written.
    paramRegister("dev", 0, kUserTable + 1, [](const char*, std::intptr_t, int last, std::intptr_t) {
        if (last && refuse)
            raiseConfigurationError();
    });
    ParamItem d[] = {textItem("JobLabel", "x")};
    ParamItem s2[] = {intItem("Limit", 99)};
    ParamRequest two[] = {{"system", 1, s2}, {"dev", 1, d}};
    EXPECT_EQ(raised([&] { paramSetMany(two, 2, 0); }), kErrNameConfigurationError);
    EXPECT_EQ(getInt("system", "Limit"), 1);
    EXPECT_EQ(getText("dev", "JobLabel"), "");
}

TEST_F(Params, UserParametersHaveNoValueUntilAContextIsMade)
{
    // Placed directly in the owner's storage: reading -1 after registration proves that the
    // default 500 was not written yet.
    owner.ints[3] = -1;
    paramRegister("user", 0, kUserTable, nullptr);
    EXPECT_EQ(getInt("user", "Depth"), -1);
    userParamsDefaults();
    EXPECT_EQ(getInt("user", "Depth"), 500);
    owner.ints[3] = 3;
    userParamsDefaults();  // the next context starts from the defaults again
    EXPECT_EQ(getInt("user", "Depth"), 500);
}

TEST_F(Params, HiddenAndUnsettableParameters)
{
    paramRegister("system", 0, kSystemTable, nullptr);
    EXPECT_EQ(paramSetFlag("system", "Nothing", kParamHide), 0);
    EXPECT_EQ(paramSetFlag("system", "Clamped", kParamUnsettable), 1);
    ParamItem items[] = {intItem("Clamped", 7), intItem("Limit", 8)};
    // The unsettable item is passed over without an error, and the rest of the same call is still
    // carried out.
    paramSetOne("system", items, 2, 0);
    EXPECT_EQ(getInt("system", "Clamped"), 50) << "unsettable: skipped";
    EXPECT_EQ(getInt("system", "Limit"), 8);

    EXPECT_EQ(paramSetFlag("system", "Limit", kParamHide), 1);
    ParamValue v{};
    // Hiding makes get, type and count behave as if the parameter were absent: the count falls
    // from 5 to 4, and to 0 once the other four are hidden.
    EXPECT_EQ(paramGet("system", "Limit", &v), 0);
    EXPECT_EQ(paramType("system", "Limit"), 0);
    EXPECT_EQ(paramCount("system"), 4);
    const char* names[] = {"Clamped", "Flag", "Scale", "Label"};
    for (const char* n : names)
        EXPECT_EQ(paramSetFlag("system", n, kParamHide), 1);
    EXPECT_EQ(paramCount("system"), 0) << "all hidden";
    EXPECT_EQ(paramSetFlag("system", "Limit", kParamHide), 1) << "a hidden parameter still exists for flags";
}

// The enumeration callbacks capture nothing, so they collect their results here; a test has to
// clear it before each pass.
std::vector<std::string> visited;

TEST_F(Params, Enumeration)
{
    paramRegister("system", 0, kSystemTable, nullptr);
    paramRegister("user", 3, kUserTable, nullptr);
    paramRegister("system", 0, kUserTable, nullptr);  // a second, newer table
    visited.clear();
    // The newer table is visited first, with the row order kept inside each table. The result is 1
    // when the walk reaches its end and 0 when the callback stops it with a non-zero return.
    EXPECT_EQ(paramsForAll(
                  "system",
                  [](const ParamSpec* spec, std::intptr_t) {
                      visited.push_back(spec->name);
                      return 0;
                  },
                  0),
              1);
    EXPECT_EQ(visited, (std::vector<std::string>{"Depth", "JobLabel", "Limit", "Clamped", "Flag", "Scale", "Label"}));

    visited.clear();
    // The last argument is handed to the callback, which uses it as the number of visits after
    // which to stop.
    EXPECT_EQ(paramsForAll(
                  "system",
                  [](const ParamSpec* spec, std::intptr_t stop) {
                      visited.push_back(spec->name);
                      return visited.size() == std::size_t(stop) ? 1 : 0;
                  },
                  3),
              0);
    EXPECT_EQ(visited.size(), 3u);

    visited.clear();
    paramRegister("Extra", 9, kUserTable, nullptr);
    EXPECT_EQ(paramSetsForAll(
                  [](const char* set, std::intptr_t data, std::intptr_t) {
                      visited.push_back(std::string(set) + ":" + std::to_string(data));
                      return 0;
                  },
                  0),
              1);
    // Sets come newest first by their first registration: system stays last although it received a
    // second table after user was made.
    EXPECT_EQ(visited, (std::vector<std::string>{"Extra:9", "user:3", "system:0"}));
    EXPECT_EQ(paramSetsForAll([](const char*, std::intptr_t, std::intptr_t) { return 1; }, 0), 0);
}

TEST_F(Params, ANameRegisteredTwiceIsAnImpossibleState)
{
    // The variables differ, so the shared name alone is what clashes.
    static const ParamSpec twice[] = {
        {"A", kParamInteger, 0, ownerHandler, 4},
        {"A", kParamInteger, 0, ownerHandler, 5},
        {nullptr, 0, 0, nullptr, 0},
    };
    onTask([] { paramRegister("dup", 0, twice, nullptr); });
    // A second task, because the first one is stopped by its fatal report. Here the clash is
    // between two tables of one set: kSystemTable + 4 is a table holding just Label.
    onTask([] {
        paramRegister("system", 0, kSystemTable, nullptr);
        paramRegister("system", 0, kSystemTable + 4, nullptr);  // Label again
    });
    ASSERT_EQ(fatals().size(), 2u);
    EXPECT_EQ(fatals()[0].reason, "Fatal System Error ID = 0x25000001");
    EXPECT_EQ(fatals()[1].reason, "Fatal System Error ID = 0x25000001");
}

// ---- Host parameter sets ------------------------------------------------------------------

struct HostCall {
    std::string name;
    int kind;
    int mode;
    // Filled for writes only; a read leaves it empty.
    std::string value;
    void* description;
};
std::vector<HostCall> hostCalls;
// Shared by the boolean and the integer parameters, so writing Speed also changes what On reads.
std::int32_t hostInt = 0;
float hostReal = 0;
// Shared by Mode and Title; Title is written last, so "Office" is what remains.
std::string hostText;

int hostProc(void* description, HostParamRecord* p, int mode, HostParamRecord* set)
{
    EXPECT_EQ(set->kind, kHostParamSet);
    // hostRecord leaves the flags at zero, so the 1 expected here has to be put in on the way to
    // this procedure.
    EXPECT_EQ(p->flags, 1);
    std::string value;
    if (mode == kParamWrite) {
        switch (p->kind) {
        case kHostParamReal:
            hostReal = p->value.real;
            value = std::to_string(p->value.real);
            break;
        case kHostParamText:
            hostText = p->value.text;
            value = hostText;
            break;
        default:
            hostInt = p->value.integer;
            value = std::to_string(hostInt);
            break;
        }
    } else {
        switch (p->kind) {
        case kHostParamReal:
            p->value.real = hostReal;
            break;
        case kHostParamText:
            // Points into hostText, so it holds only until the next text write.
            p->value.text = hostText.c_str();
            break;
        default:
            p->value.integer = hostInt;
            break;
        }
    }
    hostCalls.push_back({p->name, p->kind, mode, value, description});
    return 0;
}

HostParamRecord hostRecord(const char* name, std::int16_t kind)
{
    // Zeroed first, so a record ends its chain until next is set.
    HostParamRecord r{};
    r.name = name;
    r.kind = kind;
    return r;
}

TEST_F(Params, HostParameterSets)
{
    hostCalls.clear();
    HostParamRecord set = hostRecord("Printer", kHostParamSet);
    set.value.proc = hostProc;
    HostParamRecord on = hostRecord("On", kHostParamBoolean);
    // Not 0 or 1 on purpose: the host has to be given 1.
    on.value.integer = 5;
    HostParamRecord speed = hostRecord("Speed", kHostParamInteger);
    speed.value.integer = 42;
    HostParamRecord gamma = hostRecord("Gamma", kHostParamReal);
    gamma.value.real = 1.8f;
    HostParamRecord mode = hostRecord("Mode", kHostParamText);
    // The leading slash makes this default a name: the type becomes kParamName and the host
    // receives "Fast". "Office", without a slash, stays a string, though both records are of the
    // text kind.
    mode.value.text = "/Fast";
    HostParamRecord title = hostRecord("Title", kHostParamText);
    title.value.text = "Office";
    // The set record heads the list and its parameters follow through next; the defaults reach the
    // host in this order.
    set.next = &on;
    on.next = &speed;
    speed.next = &gamma;
    gamma.next = &mode;
    mode.next = &title;

    ASSERT_EQ(hostParamSetRegister(&set), 0);
    EXPECT_EQ(paramType("Printer", "On"), kParamBoolean);
    EXPECT_EQ(paramType("Printer", "Speed"), kParamInteger);
    EXPECT_EQ(paramType("Printer", "Gamma"), kParamReal);
    EXPECT_EQ(paramType("Printer", "Mode"), kParamName);
    EXPECT_EQ(paramType("Printer", "Title"), kParamString);
    // The defaults went to the host through its procedure.
    ASSERT_EQ(hostCalls.size(), 5u);
    EXPECT_EQ(hostCalls[0].value, "1") << "a non-zero boolean is true";
    EXPECT_EQ(hostCalls[1].value, "42");
    // 1.8 has no exact binary form, so the decimal text in between needs enough digits to give
    // back the same float.
    EXPECT_EQ(hostReal, 1.8f) << "a real default survives its decimal text";
    EXPECT_EQ(hostCalls[3].value, "Fast");
    EXPECT_EQ(hostCalls[3].kind, kHostParamText);
    EXPECT_EQ(hostCalls[4].value, "Office");
    EXPECT_EQ(hostCalls[4].description, nullptr) << "no instance yet";

    // Reads and writes pass through, with the instance's description.
    static int description;
    // Static, so the captureless function can return its address; only the address is compared.
    hostParamDescriptionSourceSet([]() -> void* { return &description; });
    ParamItem w[] = {intItem("Speed", 7)};
    paramSetOne("Printer", w, 1, 0);
    EXPECT_EQ(hostInt, 7);
    EXPECT_EQ(hostCalls.back().description, &description);
    EXPECT_EQ(getInt("Printer", "Speed"), 7);
    EXPECT_EQ(hostCalls.back().mode, kParamRead);
    // The procedure now returns 9 for On as well, and the read has to turn that into 1.
    hostInt = 9;
    EXPECT_EQ(getInt("Printer", "On"), 1) << "booleans read back as 0 or 1";
    EXPECT_EQ(getText("Printer", "Title"), "Office");

    // Refused sets.
    HostParamRecord notSet = hostRecord("X", kHostParamInteger);
    // 4 refuses the set record itself: a wrong kind, a null pointer, the names "system" and
    // "user", or no procedure. 3 refuses what the set would register.
    EXPECT_EQ(hostParamSetRegister(&notSet), 4);
    EXPECT_EQ(hostParamSetRegister(nullptr), 4);
    HostParamRecord system = hostRecord("system", kHostParamSet);
    system.value.proc = hostProc;
    EXPECT_EQ(hostParamSetRegister(&system), 4);
    HostParamRecord user = hostRecord("user", kHostParamSet);
    user.value.proc = hostProc;
    EXPECT_EQ(hostParamSetRegister(&user), 4);
    HostParamRecord noProc = hostRecord("Y", kHostParamSet);
    EXPECT_EQ(hostParamSetRegister(&noProc), 4);
    // Parameters of another kind, without a name, or given twice.
    HostParamRecord other = hostRecord("Z", kHostParamSet);
    other.value.proc = hostProc;
    HostParamRecord odd = hostRecord("Odd", 4);
    other.next = &odd;
    EXPECT_EQ(hostParamSetRegister(&other), 3);
    HostParamRecord nameless = hostRecord(nullptr, kHostParamInteger);
    other.next = &nameless;
    EXPECT_EQ(hostParamSetRegister(&other), 3);
    // Unlike paramRegister, where a repeated name is fatal, a host set with a repeated name is
    // turned down with a result code.
    HostParamRecord a1 = hostRecord("A", kHostParamInteger);
    HostParamRecord a2 = hostRecord("A", kHostParamInteger);
    a1.next = &a2;
    other.next = &a1;
    EXPECT_EQ(hostParamSetRegister(&other), 3);
    // -1 rather than 0 shows that a refused set does not stay behind as an empty one.
    EXPECT_EQ(paramCount("Z"), -1) << "nothing registered";
    EXPECT_EQ(hostParamSetRegister(&set), 3) << "the same set again";
    EXPECT_TRUE(fatals().empty());
}

}  // namespace
} // namespace paramTest
