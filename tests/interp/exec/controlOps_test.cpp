/*
 * Runs short PostScript programs through the control operators and compares the operand stack and
 * error name that result. Most tests are tables of cases handed to one runner, which also checks
 * that nothing is left on the execution stack. The fixture installs fake file, password and sleep
 * services, whose effects land in static members that the tests read back. State in the VM carries
 * over between the cases of a table, so in some tests their order matters.
 */
#include <map>
#include <string>

#include "interp/exec/controlOps.h"
#include "interp/memory/vmImage.h"
#include "psHarness.h"

namespace controlOpsTest {
namespace {

// The harness (the library's control operators and marks) with small fakes
// for the file, password and sleep services.
class Control : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        // The fakes keep their records in function-local statics shared by all tests of the
        // fixture, so they are emptied before each one.
        files().clear();
        closes() = 0;
        sleeps() = 0;
        controlPackageInit(0);
        defineOperator("guarded", guardedOp);
        defineOperator("bumplevel", bumpLevelOp);

        EngineServices engine;
        engine.fileClose = [](const PSObject&) { ++closes(); };
        engineServicesSet(engine);
        ControlServices control;
        control.fileOpen = fakeOpen;
        control.passwordMatches = fakePassword;
        control.sleepMs = [](std::int32_t ms) { sleeps() += ms; };
        controlServicesSet(control);
    }

    void TearDown() override
    {
        // The fakes are taken out before the base class tears down what they were installed over.
        controlServicesSet(ControlServices{});
        PSHarness::TearDown();
    }

    static std::map<std::string, std::string>& files()
    {
        static std::map<std::string, std::string> m;
        return m;
    }
    static int& closes()
    {
        static int n = 0;
        return n;
    }
    static int& sleeps()
    {
        static int n = 0;
        return n;
    }

    // A "file" is an executable string holding the file's text.
    static void fakeOpen(const PSObject& nameString, const char* access, PSObject* file)
    {
        EXPECT_STREQ(access, "r");
        auto it = files().find(textOf(nameString));
        // Execution must not continue past the raise for an unknown name, because the iterator is
        // then the end of the map and has no text to copy.
        if (it == files().end())
            raiseUndefinedFilename();
        stringFromCString(0, it->second.c_str(), file);
    }

    static bool fakePassword(const char* parameter, const PSObject& password)
    {
        std::string p = textOf(password);
        return std::string(parameter) == kParamSystemParamsPassword ? p == "sys" : p == "job";
    }

    // An operation that superexec lets through.
    static void guardedOp()
    {
        // Inside superexec the raise returns and 7 is pushed; elsewhere control leaves here, so a
        // 7 on the stack shows that the guard was lifted.
        raiseInvalidAccess();
        opStackPushInt(7);
    }

    // Raises the recorded job save level without a real save, which is enough to make startjob
    // refuse.
    static void bumpLevelOp() { jobState->jobSaveLevel += 1; }

    // The stack is written bottom to top as the harness prints it, and an empty error means the
    // program ran without one.
    struct Case {
        const char* text;
        const char* stack;
        const char* error;
    };

    void runCases(const Case* begin, const Case* end)
    {
        for (const Case* c = begin; c != end; ++c) {
            // Only the operand stack is cleared between cases; definitions made by one case are
            // still there for the next.
            stackClear(operandStack);
            PSRun r = run(c->text);
            EXPECT_EQ(r.stack, c->stack) << c->text;
            EXPECT_EQ(r.error, c->error) << c->text;
            // Holds after errors too: unwinding has to remove every loop, catch and job mark.
            EXPECT_EQ(stackDepth(executionStack), 0) << c->text;
        }
    }

    PSObject userObjects()
    {
        PSObject a = NullObject;
        dictGetNoCheck(userdict, name(SystemNameTexts[kSysNameUserObjects]), &a);
        return a;
    }
};

TEST_F(Control, ForRunsWithIntegersAndReals)
{
    // An integer start and step keep the loop integer even with a real limit, so 1 1 3.5 gives 1 2
    // 3, while a real step makes every value real. A zero step is tested like a negative one: 1 0
    // 5 never runs because 1 is below 5, but 5 0 1 runs without end until exit.
    const Case cases[] = {
        {"1 1 4 {} for", "1 2 3 4", ""},
        {"0.0 0.1 0.3 {} for", "0.0 0.1 0.2 0.3", ""},
        {"1 0.5 2 {} for", "1.0 1.5 2.0", ""},
        {"1 1 3.5 {} for", "1 2 3", ""},
        {"3 -1 0.5 {} for", "3 2 1", ""},
        {"1 0 5 {} for", "", ""},
        {"5 1 1 {} for", "", ""},
        {"1 -1 5 {} for", "", ""},
        {"0 1 1 {pop} for", "", ""},
        {"0 1 10 {dup 3 eq {exit} if pop} for", "3", ""},
        {"0 1 2 {1 1 2 {} for} for", "0 1 2 1 1 2 2 1 2", ""},
        {"0 1 4 {2 {exit} repeat} for", "0 1 2 3 4", ""},
        // A zero step runs until the procedure leaves the loop.
        {"0 5 0 1 {pop 1 add dup 4 eq {exit} if} for", "4", ""},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST_F(Control, ForAtTheIntegerLimitEndsInsteadOfWrapping)
{
    // The next value must not be computed with wrapping: from 2147483600, adding 1000 would pass
    // the largest integer, so the body runs once. The limit 2147483648.0 still gives an integer
    // loop, whereas 4294967296.0 pushes 0.0.
    const Case cases[] = {
        {"2147483646 1 2147483647 {} for", "2147483646 2147483647", ""},
        {"-2147483647 -1 -2147483648 {} for", "-2147483647 -2147483648", ""},
        {"2147483647 1 2147483648.0 {} for", "2147483647", ""},
        {"2147483645 2 2147483647 {} for", "2147483645 2147483647", ""},
        {"2147483600 1000 2147483647 {} for", "2147483600", ""},
        // A real limit beyond the integers makes the whole loop real.
        {"0 1 4294967296.0 {exit} for", "0.0", ""},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST_F(Control, OperandErrorsLeaveTheOperandsBack)
{
    // After an error the operands are back in their order with the failing operator on top. Both
    // branches of ifelse are type-checked, so false 3 {4} fails although 3 is the branch not
    // taken.
    const Case cases[] = {
        {"(a) 1 2 {} for", "(a) 1 2 {} --for--", "typecheck"},
        {"1 (a) 2 {} for", "1 (a) 2 {} --for--", "typecheck"},
        {"1 2 /x {} for", "1 2 /x {} --for--", "typecheck"},
        {"1 2 3 4 for", "1 2 3 4 --for--", "typecheck"},
        {"-1 {} repeat", "-1 {} --repeat--", "rangecheck"},
        {"1.0 {} repeat", "1.0 {} --repeat--", "typecheck"},
        {"1 {2} if", "1 {2} --if--", "typecheck"},
        {"true 3 if", "true 3 --if--", "typecheck"},
        {"1 {2} {3} ifelse", "1 {2} {3} --ifelse--", "typecheck"},
        {"false 3 {4} ifelse", "false 3 {4} --ifelse--", "typecheck"},
        {"true {2} 3 ifelse", "true {2} 3 --ifelse--", "typecheck"},
        {"{2} if", "{2} --if--", "stackunderflow"},
        {"5 loop", "5 --loop--", "typecheck"},
        {"exec", "--exec--", "stackunderflow"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST_F(Control, ConditionalsLoopsAndCatches)
{
    // An exit leaves only the innermost loop and cannot cross stopped: there it becomes
    // invalidexit, which stopped catches as true. It does cross nested, so {{1 exit} nested 2}
    // loop 3 skips the 2 and leaves 1 3. With no loop at the outer level either, the error names
    // @exit instead of exit.
    const Case cases[] = {
        {"{1 2 add} exec", "3", ""},
        {"5 exec /n exec", "5 /n", ""},
        {"true {1} if false {2} if", "1", ""},
        {"true {1} {2} ifelse false {3} {4} ifelse", "1 4", ""},
        {"0 3 {1 add} repeat", "3", ""},
        {"0 0 {1 add} repeat", "0", ""},
        {"0 {1 add dup 3 eq {exit} if} loop", "3", ""},
        {"0 {1 add 3 {exit} repeat dup 4 ge {exit} if} loop", "4", ""},
        {"{1 stop 2} stopped", "1 true", ""},
        {"{1} stopped", "1 false", ""},
        {"{{1 {stop} loop} exec} stopped", "1 true", ""},
        {"{1 2 {3 stop} repeat} stopped", "1 3 true", ""},
        {"{exit} stopped", "--exit-- true", "invalidexit"},
        {"{{exit} stopped exit} loop 9", "--exit-- true 9", "invalidexit"},
        {"{{1 exit} nested 2} loop 3", "1 3", ""},
        // exit that crosses a nested call ends the loop of the next level.
        {"0 {1 add {dup 1 ge {exit} if} nested 9} loop", "1", ""},
        {"{{exit} nested} stopped", "--@exit-- true", "invalidexit"},
    };
    runCases(std::begin(cases), std::end(cases));
}

// A loop whose mark sits at every offset around a chunk boundary of the
// execution stack still finds its procedure.
TEST_F(Control, LoopsAcrossExecutionStackChunks)
{
    for (int depth = 0; depth < 50; ++depth) {
        // The loop leaves 3, the for adds 0 to 4 to it and makes 13, and the repeat counts up to
        // 3. Each wrapper's trailing 0 pop leaves its procedure unfinished during the exec, so the
        // depth moves the loop marks along the stack.
        std::string text = "0 {1 add dup 3 eq {exit} if} loop 0 1 4 {add} for 0 3 {1 add} repeat";
        for (int i = 0; i < depth; ++i)
            text = "{" + text + "} exec 0 pop";
        stackClear(operandStack);
        PSRun r = run(text.c_str());
        EXPECT_EQ(r.stack, "13 3") << depth;
        EXPECT_EQ(r.error, "") << depth;
    }
}

TEST_F(Control, CountAndListTheExecutionStack)
{
    const Case cases[] = {
        {"countexecstack", "1", ""},
        {"1 {countexecstack} repeat", "4", ""},
        {"{countexecstack 0 pop} exec", "2", ""},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST_F(Control, SuperexecLetsGuardedOperationsThrough)
{
    // The last case fails inside superexec after the guard was lifted. The depth has to return to
    // zero on that error path as well, or later guarded calls would wrongly succeed.
    const Case cases[] = {
        {"guarded", "--guarded--", "invalidaccess"},
        {"{guarded} superexec", "7", ""},
        {"{{guarded (a) 1 add} superexec} stopped", "7 (a) 1 --add-- true", "typecheck"},
    };
    runCases(std::begin(cases), std::end(cases));
    EXPECT_EQ(jobState->superexecDepth, 0);
    stackClear(operandStack);
    EXPECT_EQ(run("{guarded} stopped").error, "invalidaccess");
}

TEST_F(Control, SuperexecIsAnInternalOperator)
{
    PSObject op;
    ASSERT_TRUE(dictGetNoCheck(internalOperatorDict(), name("superexec"), &op));
    EXPECT_EQ(objectType(op), kTypeOperator);
    ASSERT_TRUE(dictGetNoCheck(internalOperatorDict(), name("stopped"), &op));
    // Being in the internal dictionary does not make an operator a mark: stopped has no control
    // kind, while each engine mark below carries the kind from its table and the same value that
    // engineMark gives.
    EXPECT_EQ(controlKind(op), kControlNone);
    for (int i = 0; i < kEngineMarkCount; ++i) {
        ASSERT_TRUE(dictGetNoCheck(internalOperatorDict(), name(EngineMarkNames[i]), &op)) << i;
        EXPECT_EQ(controlKind(op), EngineMarkKinds[i]) << EngineMarkNames[i];
        EXPECT_EQ(op.value, engineMark(EngineMark(i)).value) << EngineMarkNames[i];
    }
}

TEST_F(Control, RunExecutesTheFileAndClosesIt)
{
    files()["prog"] = "1 2 add";
    files()["leave"] = "1 exit 2";
    files()["loops"] = "0 {1 add dup 2 eq {exit} if} loop";
    const Case cases[] = {
        {"(prog) run", "3", ""},
        {"(loops) run 5", "2 5", ""},
        {"(leave) run 9", "1 --exit--", "invalidexit"},
        {"(missing) run", "(missing) --run--", "undefinedfilename"},
        {"/prog run", "/prog --run--", "typecheck"},
    };
    // The cases run in slices so that the close count can be read after each. A file is closed
    // once whether it finishes or is left by a failing exit; a missing file or an operand of the
    // wrong type closes nothing.
    runCases(std::begin(cases), std::begin(cases) + 1);
    EXPECT_EQ(closes(), 1);
    runCases(std::begin(cases) + 1, std::begin(cases) + 2);
    EXPECT_EQ(closes(), 2);
    runCases(std::begin(cases) + 2, std::begin(cases) + 3);
    EXPECT_EQ(closes(), 3);
    runCases(std::begin(cases) + 3, std::end(cases));
    EXPECT_EQ(closes(), 3);
    // run opens in local VM and puts the allocation mode back.
    vmSelectSpace(true);
    stackClear(operandStack);
    EXPECT_EQ(run("(prog) run").stack, "3");
    EXPECT_TRUE(vmSpaceIsGlobal(vm.currentSpace));
    vmSelectSpace(false);
}

TEST_F(Control, BindReplacesOperatorNamesAndLocksNestedProcedures)
{
    def("notop", proc({1}));
    // Only executable names whose value is an operator are replaced. Here notop is a procedure,
    // nosuch is undefined and /add is literal, so all three stay.
    const Case cases[] = {
        {"{1 add {2 mul {sub}}} bind", "{1 --add-- {2 --mul-- {--sub--}}}", ""},
        {"{notop nosuch /add} bind", "{notop nosuch /add}", ""},
        {"5 bind", "5 --bind--", "typecheck"},
    };
    runCases(std::begin(cases), std::end(cases));

    stackClear(operandStack);
    run("{1 add {2 mul}} bind");
    PSObject outer = pop();
    // Element 2 of {1 add {2 mul}} is the nested procedure. Bind takes away its write access but
    // leaves the outer one writable.
    PSObject inner = arenaAt<PSObject>(outer.value)[2];
    EXPECT_TRUE(objectWritable(outer));
    EXPECT_FALSE(objectWritable(inner));
    EXPECT_TRUE(objectReadable(inner));
    EXPECT_TRUE(objectExecutable(inner));

    // A procedure that is not writable is left as it is.
    PSObject locked = proc({1, "add"});
    objectSetAccess(locked, kAccessReadExecute);
    push(locked);
    EXPECT_EQ(run(proc({"bind"})).stack, "{1 add}");
    stackClear(operandStack);

    // Packed procedures, and writable procedures inside them, are bound.
    PSObject body = proc({"mul"});
    push(packed({1, "add", body}));
    EXPECT_EQ(run(proc({"bind"})).stack, "{1 --add-- {--mul--}}");
    stackClear(operandStack);

    // A procedure that contains itself does not bind for ever.
    PSObject self = proc({"add", 0});
    // Replaces the placeholder 0 with the procedure itself, making a cycle that bind must still
    // finish. The name in slot 0 has to become an operator all the same.
    arrayPutChecked(self.attr, self.value, 1, self);
    push(self);
    PSRun r = run(proc({"bind"}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(objectType(arenaAt<PSObject>(self.value)[0]), kTypeOperator);
}

TEST_F(Control, JobFramesEndNormallyOrByStopAndStartjob)
{
    // Without this flag startjob refuses even the right password, as the end of the test shows.
    vm.context->flags |= kVMContextJobServer;
    // The number jobexec leaves tells how the frame ended: 0 for a normal end, 1 for stop or an
    // error, and 3, 4 or 5 for startjob. A false operand to startjob gives 3 with either password;
    // a true one gives 4 for job and 5 for sys. A refused startjob pushes false and the program
    // goes on, so the bad password case still reaches 9. Exit cannot leave a job frame.
    const Case cases[] = {
        {"true {1 2} jobexec", "1 2 0", ""},
        {"true {1 stop 2} jobexec", "1 1", ""},
        {"false {true {} jobexec} jobexec", "true {} --jobexec-- 1", "invalidaccess"},
        {"true {true (job) startjob 9} jobexec", "4", ""},
        {"true {true (sys) startjob 9} jobexec", "5", ""},
        {"true {false (sys) startjob 9} jobexec", "3", ""},
        {"true {false (job) startjob 9} jobexec", "3", ""},
        {"true {true (bad) startjob 9} jobexec", "false 9 0", ""},
        {"true (job) startjob", "false", ""},
        {"true {bumplevel true (job) startjob} jobexec", "false 0", ""},
        {"{true {exit} jobexec exit} loop", "--exit-- 1", "invalidexit"},
    };
    runCases(std::begin(cases), std::end(cases));
    EXPECT_EQ(jobState->jobFrames, 0);
    EXPECT_EQ(jobState->jobEnd, 1);
    // Three cases are refused and each sleeps once: the bad password, startjob outside a frame,
    // and the raised save level.
    EXPECT_EQ(sleeps(), 3 * kStartJobRefusedSleepMs);

    // Inside a frame the job-end flag is the frame's flag.
    stackClear(operandStack);
    defineOperator("probeend", [] { opStackPushInt(jobState->jobEnd); });
    // The first number of each pair is the flag seen inside the frame, 0 for false and 1 for true;
    // the 0 after it is the normal end.
    EXPECT_EQ(run("false {probeend} jobexec true {probeend} jobexec").stack, "0 0 1 0");

    // Without a job-server group startjob only refuses.
    vm.context->flags &= std::uint8_t(~kVMContextJobServer);
    stackClear(operandStack);
    EXPECT_EQ(run("true {true (sys) startjob} jobexec").stack, "false 0");
}

TEST_F(Control, UserObjectsGrowAndAreExecuted)
{
    // The array is first made with 10 entries, so index 10 is a rangecheck while 5 is valid.
    // Undefining stores null and keeps the length, so executing entry 5 afterwards pushes null.
    const Case cases[] = {
        {"5 (a) defineuserobject 5 execuserobject", "(a)", ""},
        {"1 {7 8} defineuserobject 1 execuserobject", "7 8", ""},
        {"-1 0 defineuserobject", "-1 0 --defineuserobject--", "rangecheck"},
        {"65535 0 defineuserobject", "65535 0 --defineuserobject--", "rangecheck"},
        {"10 execuserobject", "10 --execuserobject--", "rangecheck"},
        {"-1 undefineuserobject", "-1 --undefineuserobject--", "rangecheck"},
        {"5 undefineuserobject 5 execuserobject", "null", ""},
    };
    runCases(std::begin(cases), std::end(cases));
    EXPECT_EQ(objectLength(userObjects()), 10u);
    EXPECT_TRUE(objectIsNull(arenaAt<PSObject>(userObjects().value)[5]));

    stackClear(operandStack);
    run("20 (b) defineuserobject");
    // Growth takes the larger of twice the old length and the index plus one. Index 20 needs 21,
    // more than twice 10; index 30 then fits in twice 21, which is 42. Earlier entries are kept,
    // so entry 1 still runs.
    EXPECT_EQ(objectLength(userObjects()), 21u);
    EXPECT_EQ(run("1 execuserobject 20 execuserobject").stack, "7 8 (b)");
    stackClear(operandStack);
    run("30 (c) defineuserobject");
    EXPECT_EQ(objectLength(userObjects()), 42u);
}

TEST_F(Control, UserObjectArrayGrowthSteps)
{
    run("0 0 defineuserobject 9 0 defineuserobject");
    EXPECT_EQ(objectLength(userObjects()), 10u);
    run("12 (x) defineuserobject");
    // Index 12 needs only 13 entries, so doubling from 10 decides the new length.
    EXPECT_EQ(objectLength(userObjects()), 20u);
    stackClear(operandStack);
    EXPECT_EQ(run("12 execuserobject").stack, "(x)");
}

TEST_F(Control, UserObjectErrors)
{
    // These must run before the definition below, while userdict has no user object array. Once
    // the name holds an integer, the same operators report typecheck instead of undefined.
    const Case missing[] = {
        {"0 execuserobject", "0 --execuserobject--", "undefined"},
        {"0 undefineuserobject", "0 --undefineuserobject--", "undefined"},
    };
    runCases(std::begin(missing), std::end(missing));
    def(SystemNameTexts[kSysNameUserObjects], makeInteger(5));
    const Case wrongType[] = {
        {"0 execuserobject", "0 --execuserobject--", "typecheck"},
        {"0 1 defineuserobject", "0 1 --defineuserobject--", "typecheck"},
    };
    runCases(std::begin(wrongType), std::end(wrongType));
}

// A host counter replaces the engine's own: the engine no longer counts,
// so polling follows the host's counter alone.
TEST_F(Control, HostTickCounterDrivesPolling)
{
    // Static so that the lambda can use them without a capture; they are set by hand below because
    // an initialiser would run only once if the test were repeated.
    static int polls;
    static std::uint32_t host;
    polls = 0;
    host = 0;
    EngineHooks h;
    h.poll = [] {
        ++polls;
        host = 0;          // the host's side of a poll
        tickLimitSet(5);   // zeroes the engine's own counter
    };
    engineHooksSet(h);
    controlHostTickCounterSet(&host);
    // The package is initialised again after each change of counter, so that the engine takes up
    // the one just set.
    controlPackageInit(0);
    tickLimitSet(5);
    EXPECT_EQ(run("0 20 {1 add} repeat").stack, "20");
    // The host counter stayed at 0 through twenty rounds, so the limit of 5 was not reached.
    EXPECT_EQ(polls, 0);
    stackClear(operandStack);
    // The counter now stands at the limit, so the next run polls. The hook sets it back to 0,
    // which keeps the count at exactly one.
    host = 5;
    run("1 pop");
    EXPECT_EQ(polls, 1);

    polls = 0;
    controlHostTickCounterSet(nullptr);
    controlPackageInit(0);
    tickLimitSet(5);
    run("0 20 {1 add} repeat");
    // With the engine counting for itself again, twenty rounds pass the limit of 5 without help
    // from the host variable.
    EXPECT_GT(polls, 0);
    engineHooksSet(EngineHooks{});
    // Puts the limit so high that polling is not expected in ordinary runs, once the hook that
    // used the static counters is gone.
    tickLimitSet(0x7FFFFFFFu);
}

} // namespace
} // namespace controlOpsTest
