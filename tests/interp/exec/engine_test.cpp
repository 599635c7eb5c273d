/*
 * Drives the interpreter's engine with small programs and checks what they leave behind. A program
 * is built from objects, scanned from text or read through an executable file, then handed to run,
 * which reports the rendered operand stack and the name of the error raised. Most tests compare
 * those two and then look at shared state such as the execution stack, the job state and the call
 * depth, which must be back at rest after errors and stops as well. Results stay on the operand
 * stack between runs, so tables clear it before a case while some tests build on what an earlier
 * run left.
 */
#include <algorithm>

#include "interp/streams/stream.h"
#include "psHarness.h"

namespace engineTest {
namespace {

using Engine = PSHarness;

// The programs are built as objects, so the scanner plays no part here. In the expected stacks the
// bottom comes first, and an operator that failed is shown between double dashes above its
// operands.
TEST_F(Engine, ProceduresRunToTheirResults)
{
    struct Case {
        const char* what;
        PSObject program;
        const char* stack;
        const char* error;
    };
    // In the inner repeat case, one pass adds 1 and then enters a repeat of 5 that exits at once.
    // That exit must end the repeat alone: the outer loop goes on through 1 and 2, and its own
    // exit is taken when the comparison with 3 holds, leaving 3.
    const Case cases[] = {
        {"exec of a procedure", proc({proc({1, 2, "add"}), "exec"}), "3", ""},
        {"literals in order", proc({1, "/a", "(s)", true}), "1 /a (s) true", ""},
        {"nested procedure is pushed", proc({proc({1})}), "{1}", ""},
        {"empty procedure", proc({}), "", ""},
        {"if true and false", proc({true, proc({1}), "if", false, proc({2}), "if"}), "1", ""},
        {"ifelse", proc({false, proc({1}), proc({2}), "ifelse"}), "2", ""},
        {"repeat", proc({0, 4, proc({1, "add"}), "repeat"}), "4", ""},
        {"packed procedure", packed({1, 2, "add", 10, "mul"}), "30", ""},
        {"packed with a nested packed body", packed({packed({5}), "exec", 1, "sub"}), "4", ""},
        {"stop inside stopped", proc({proc({1, "stop", 2}), "stopped"}), "1 true", ""},
        {"stopped around a normal end", proc({proc({1}), "stopped"}), "1 false", ""},
        {"exit leaves only the inner repeat",
         proc({0, proc({1, "add", 5, proc({"exit"}), "repeat", "dup", 3, "ge", proc({"exit"}), "if"}), "loop"}),
         "3", ""},
        {"stop unwinds through loops", proc({proc({proc({1, proc({"stop"}), "loop"}), "exec"}), "stopped"}),
         "1 true", ""},
        {"undefined name is offending", proc({1, "nosuchname"}), "1 nosuchname", "undefined"},
        {"failing operator gets its operands back", proc({1, "(a)", "add"}), "1 (a) --add--", "typecheck"},
        {"underflow keeps the stack", proc({1, "add"}), "1 --add--", "stackunderflow"},
        {"error inside stopped", proc({proc({"(a)", 1, "add"}), "stopped"}), "(a) 1 --add-- true", "typecheck"},
        {"exit outside a loop under stopped", proc({proc({"exit"}), "stopped"}), "--exit-- true", "invalidexit"},
    };
    for (const Case& c : cases) {
        // run does not empty the operand stack, so without this a case would also see the results
        // of the one before it.
        stackClear(operandStack);
        PSRun r = run(c.program);
        EXPECT_EQ(r.stack, c.stack) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // Holds for the failing cases too: an error or a caught stop has to remove its loops,
        // marks and procedure remainders from the execution stack.
        EXPECT_EQ(stackDepth(executionStack), 0) << c.what;
    }
}

// The same engine driven through the scanner: snippets of PostScript text.
TEST_F(Engine, TextSnippets)
{
    struct Case {
        const char* text;
        const char* stack;
        const char* error;
    };
    // Strings enumerate as character codes, so adding up (abc) from 0 gives 97 + 98 + 99 = 294;
    // the variant that exits at 98 has added only 97. For an unclosed brace the elements read so
    // far come back as a procedure, hence {2} beside the syntaxerror. After an undefined name the
    // rest of the text is not run, so the 2 behind nosuchname never appears.
    const Case cases[] = {
        {"{1 2 add} exec", "3", ""},
        {"1 2 add", "3", ""},
        {"", "", ""},
        {"   % only a comment\n", "", ""},
        {"/a 5 def a a add", "10", ""},
        {"/sq {dup mul} def 7 sq", "49", ""},
        {"/p {1 2} def /p load", "{1 2}", ""},
        {"(x) {3} exch", "{3} (x)", ""},
        {"(1 2 add) cvx exec", "3", ""},
        {"() cvx exec 4", "4", ""},
        {"0 3 {1 add} repeat", "3", ""},
        {"true {1} {2} ifelse false {3} {4} ifelse", "1 4", ""},
        {"{1 stop 2} stopped", "1 true", ""},
        {"{1} stopped", "1 false", ""},
        {"0 {1 add dup 5 eq {exit} if} loop", "5", ""},
        {"0 {1 add 3 {exit} repeat dup 4 ge {exit} if} loop", "4", ""},
        {"{{1 {stop} loop} exec} stopped", "1 true", ""},
        {"{{1 stop} nested 2} stopped 3", "1 true 3", ""},
        {"0 {1 add {exit} nested 9} loop", "1", ""},
        {"0 (abc) {add} forall", "294", ""},
        {"0 (abc) {dup 98 eq {pop exit} if add} forall", "97", ""},
        {"/d 3 dict def d begin /x 1 def end d {exch pop} forall", "1", ""},
        {"{(ab) {pop stop} forall} stopped", "true", ""},
        {"1 (a) add", "1 (a) --add--", "typecheck"},
        {"1 add", "1 --add--", "stackunderflow"},
        {"1 nosuchname 2", "1 nosuchname", "undefined"},
        {"{(a) 1 add} stopped", "(a) 1 --add-- true", "typecheck"},
        {"{exit} stopped", "--exit-- true", "invalidexit"},
        {"-1 {} repeat", "-1 {} --repeat--", "rangecheck"},
        {"1 {2", "1 {2}", "syntaxerror"},
    };
    for (const Case& c : cases) {
        stackClear(operandStack);
        PSRun r = run(c.text);
        EXPECT_EQ(r.stack, c.stack) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_EQ(stackDepth(executionStack), 0) << c.text;
    }
}

TEST_F(Engine, LeavingADictionaryForallEndsTheEnumeration)
{
    // The body exits on its first entry, with a second one still to come. Which entry is met first
    // is left open, so the sum is not checked, only that no enumeration is still counted as
    // running.
    PSRun r = run("/d 3 dict def d begin /a 1 def /b 2 def end 0 d {exch pop add exit} forall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(dictForallDepth, 0);
    // The same through stop: the unwinding to the stopped mark passes the forall and has to end
    // its enumeration as well.
    r = run("{d {stop} forall} stopped");
    EXPECT_EQ(dictForallDepth, 0);
}

TEST_F(Engine, DictionaryStackOverflowKeepsThePermanentDictionaries)
{
    // A low limit makes the loop overflow after a few dozen passes, since one pass leaves one more
    // dictionary on the stack.
    dictionaryStack->maximum = 40;
    std::int32_t permanent = stackDepth(dictionaryStack);
    PSRun r = run("{1 dict begin} loop");
    EXPECT_EQ(r.error, "dictstackoverflow");
    EXPECT_EQ(stackDepth(dictionaryStack), permanent);
    ASSERT_GE(stackDepth(operandStack), 2);
    // The second object from the top is the array holding the overflowed dictionary stack. Its
    // length equals the limit of 40, so the permanent dictionaries are in the copy as well as
    // still on the stack.
    EXPECT_EQ(objectLength(*stackIndex(operandStack, 1)), 40u);
}

TEST_F(Engine, ErrorPathResetsTheJobState)
{
    // These fields get values other than their resting ones, so that the checks after the run can
    // tell a reset from a field nobody touched.
    jobState->superexecDepth = 2;
    jobState->errorKey = makeInteger(1);
    jobState->errorValue = makeInteger(2);
    jobState->pushOffending = 0;
    // With the push-offending flag clear the operands are left as the
    // failing code left them (add popped the string) and nothing is pushed.
    PSRun r = run("1 (a) add");
    EXPECT_EQ(r.error, "typecheck");
    EXPECT_EQ(r.stack, "1");
    EXPECT_EQ(jobState->superexecDepth, 0);
    // The flag covers a single error: the error path sets it back to 1, so the next failure pushes
    // its offending object again.
    EXPECT_EQ(jobState->pushOffending, 1);
    EXPECT_TRUE(objectIsNull(jobState->errorKey));
    EXPECT_TRUE(objectIsNull(jobState->errorValue));
    EXPECT_EQ(jobState->depth, 0);
}

TEST_F(Engine, ContextsKeepTheirOwnStacksAndJobState)
{
    void* first = contextDataCurrent();
    JobState* firstState = jobState;
    opStackPushInt(1);
    ObjectStack* firstOperands = operandStack;
    // The new stacks go into the globals before the block is created, because the block takes on
    // the stacks that are current at that moment. Selecting it later brings back secondOperands.
    operandStack = objectStackCreate(kStackOperand);
    executionStack = objectStackCreate(kStackExecution);
    dictionaryStack = objectStackCreate(kStackDictionary);
    temporariesStack = objectStackCreate(kStackTemporaries);
    void* second = contextDataBlockCreate();
    ASSERT_NE(jobState, firstState);
    EXPECT_EQ(jobState->pushOffending, 1);
    EXPECT_EQ(jobState->jobEnd, 1);
    EXPECT_EQ(jobState->randomSeed, 1);
    EXPECT_EQ(jobState->depth, 0);
    EXPECT_EQ(stackDepth(operandStack), 0);
    ObjectStack* secondOperands = operandStack;

    // Cleared here so that the check below shows the selection itself raising attention in the
    // context it switches to.
    firstState->attention = 0;
    contextDataBlockSelect(first);
    EXPECT_EQ(jobState, firstState);
    // The global was overwritten above, yet the first stack returns: a block keeps its own record
    // of its stacks and does not rely on the globals staying put.
    EXPECT_EQ(operandStack, firstOperands);
    EXPECT_EQ(jobState->attention, 1);
    EXPECT_EQ(stackText(), "1");

    contextDataBlockSelect(second);
    EXPECT_EQ(operandStack, secondOperands);
    // Frees the block that is selected, here the second, and leaves the globals null. Another
    // block must be selected before anything is run or pushed.
    contextDataBlockFree();
    EXPECT_EQ(jobState, nullptr);
    EXPECT_EQ(operandStack, nullptr);
    contextDataBlockSelect(first);
    EXPECT_EQ(jobState, firstState);
    // The 1 was pushed before the second context existed, so finding it under the sum shows that
    // the first context's operands came through the switches unchanged.
    EXPECT_EQ(run("2 3 add").stack, "1 5");
}

// Executable files: one file object over a memory stream, with counts of
// the checks and closes the engine asks for.
struct FileFixture {
    // One stream serves all files opened here. The hooks are lambdas without captures, so whatever
    // they reach has to be static.
    static inline StreamRecord stream;
    // Holds the characters whose address is given to the stream, so they outlive the call to open.
    static inline std::string text;
    static inline int checks = 0;
    static inline int closes = 0;

    // Only one file can be in use at a time: opening another replaces the text, restarts the
    // stream and zeroes both counts.
    static PSObject open(const char* program)
    {
        text = program;
        scanMemoryStreamInit(&stream, reinterpret_cast<const std::uint8_t*>(text.data()),
                             std::uint32_t(text.size()));
        checks = closes = 0;
        // Starts from the hooks already installed, so that only the two file hooks change and the
        // others keep working.
        ScannerHooks h = scannerHooks();
        h.fileStream = [](const PSObject&) { return &stream; };
        h.fileCheck = [](const PSObject&) { ++checks; };
        scannerHooksSet(h);
        EngineServices services;
        services.fileClose = [](const PSObject&) { ++closes; };
        engineServicesSet(services);
        PSObject f = ObjectTemplates[kTemplateFile];
        // The executable bit is what makes the engine read and run the file's tokens instead of
        // pushing the file as an operand.
        f.attr |= kAttrExecutable;
        f.value = 1;
        return f;
    }
};

// Runs a file the way run does: the file, "@run" and the file again.
void runFileOp()
{
    PSObject f;
    opStackPop(&f);
    // The execution stack is taken from the top, so the file pushed last is the one read, while
    // the mark and the first copy wait below it.
    execStackPush(f);
    execStackPush(engineMark(kMarkRun));
    execStackPush(f);
}

TEST_F(Engine, ExecutableFilesAreReadTokenByToken)
{
    PSObject f = FileFixture::open("1 2 add {3} (x) /y");
    PSRun r = run(f);
    EXPECT_EQ(r.stack, "3 {3} (x) /y");
    // The program yields several tokens, but the access check is made once for the file and not
    // again for each token.
    EXPECT_EQ(FileFixture::checks, 1);

    defineOperator("runfile", runFileOp);
    struct Case {
        const char* program;
        const char* stack;
        const char* error;
    };
    // The boolean is pushed by the stopped around the call. An exit in the file finds no loop to
    // leave, so it becomes an invalidexit, which stopped then catches.
    const Case cases[] = {
        {"5 6 mul", "30 false", ""},
        {"1 stop 2", "1 true", ""},
        {"1 exit 2", "1 --exit-- true", "invalidexit"},
        {"1 (a) add", "1 (a) --add-- true", "typecheck"},
    };
    for (const Case& c : cases) {
        stackClear(operandStack);
        def("f", FileFixture::open(c.program));
        // load fetches the file as an operand; naming f directly would run it at once, without
        // runfile and its mark.
        r = run("{/f load runfile} stopped");
        // Every way out of the file closes it, once.
        EXPECT_EQ(r.stack, c.stack) << c.program;
        EXPECT_EQ(r.error, c.error) << c.program;
        EXPECT_EQ(FileFixture::closes, 1) << c.program;
    }
}

TEST_F(Engine, TextTailRecursionStaysFlat)
{
    // down calls itself from the body of if, with nothing left to do in either procedure. Finished
    // procedures must therefore leave the execution stack before the call, or 20000 levels would
    // pile up.
    PSRun r = run("/down {probe 1 sub dup 0 gt {down} if} def 20000 down");
    EXPECT_EQ(r.stack, "0");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(probes.size(), 20000u);
    // One sample is taken per call; since none exceeds the first, the depth did not grow along the
    // way.
    EXPECT_EQ(*std::max_element(probes.begin(), probes.end()), probes.front());
}

TEST_F(Engine, NamesRunTheirValues)
{
    def("double", proc({"dup", "add"}));
    def("list", array({1, 2}));
    def("op", proc({"add"}));
    // A name with a procedure as its value runs it, so 3 becomes 6, while a literal array is only
    // pushed.
    PSRun r = run(proc({3, "double", "list", 4, 5, "op"}));
    EXPECT_EQ(r.stack, "6 [1 2] 9");
    // The cache follows changes of the dictionary stack.
    r = run(proc({"/double", proc({100}), "def", "double"}));
    // The first three results are left from the run before. The 100 shows that the new definition
    // was found and not the one looked up earlier.
    EXPECT_EQ(r.stack, "6 [1 2] 9 100");
}

TEST_F(Engine, ControlMarkPushedForExecutionIsATypecheck)
{
    // Puts a control mark where a program could not normally get one, so that exec is offered it
    // as an operand.
    opStackPush(engineMark(kMarkLoop));
    PSRun r = run(proc({"exec"}));
    EXPECT_EQ(r.error, "typecheck");
    EXPECT_EQ(r.stack, "--@loop-- --exec--");
}

TEST_F(Engine, TailRecursionKeepsTheExecutionStackFlat)
{
    // countdown: n -> n-1 ... 0, calling itself as its last element.
    def("countdown", proc({"probe", 1, "sub", "dup", 0, "gt", proc({"countdown"}), "if"}));
    // Same countdown as in the text test, but built from objects. It stops when the count reaches
    // 0, after 20000 samples.
    PSRun r = run(proc({20000, "countdown"}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "0");
    ASSERT_EQ(probes.size(), 20000u);
    EXPECT_EQ(*std::max_element(probes.begin(), probes.end()), probes.front());
    // The same in a packed procedure.
    probes.clear();
    def("countdown", packed({"probe", 1, "sub", "dup", 0, "gt", packed({"countdown"}), "if"}));
    // The leading pop removes the 0 left by the first countdown, so a single 0 is expected again.
    r = run(proc({"pop", 20000, "countdown"}));
    EXPECT_EQ(r.stack, "0");
    EXPECT_EQ(*std::max_element(probes.begin(), probes.end()), probes.front());
}

TEST_F(Engine, NonTailRecursionOverflowsTheExecutionStack)
{
    // The 1 after the call has to be kept for later, so each call leaves a remainder on the
    // execution stack and the recursion must run into the limit.
    def("deep", proc({"deep", 1}));
    PSRun r = run(proc({"mark", "deep"}));
    EXPECT_EQ(r.error, "execstackoverflow");
    // The operands stay; the top of the execution stack is saved in an array
    // of at most 500 objects under the offending name.
    ASSERT_GE(stackDepth(operandStack), 3);
    PSObject saved = *stackIndex(operandStack, 1);
    EXPECT_EQ(objectType(saved), kTypeArray);
    EXPECT_EQ(objectLength(saved), 500u);
    EXPECT_EQ(render(*stackIndex(operandStack, 0)), "deep");
    EXPECT_EQ(stackDepth(executionStack), 0);
}

TEST_F(Engine, AProcedurePushedOntoAFullOperandStackIsTheOffendingObject)
{
    // The loop pushes the procedure {7} until 75 copies fill the stack, and the next push fails.
    // The full stack is then folded into one array, with the procedure that did not fit above it,
    // which makes two objects.
    operandStack->maximum = 75;
    PSRun r = run(proc({proc({proc({7})}), "loop"}));
    EXPECT_EQ(r.error, "stackoverflow");
    ASSERT_EQ(stackDepth(operandStack), 2);
    PSObject offending = *stackIndex(operandStack, 0);
    ASSERT_EQ(objectType(offending), kTypeArray);
    // The offending procedure must come back whole: still executable, with its single element 7.
    EXPECT_TRUE(objectExecutable(offending));
    ASSERT_EQ(objectLength(offending), 1u);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(offending.value)[0]), 7);
}

TEST_F(Engine, OperandOverflowSavesTheTopInAnArray)
{
    operandStack->maximum = 75;
    PSRun r = run(proc({proc({7}), "loop"}));
    EXPECT_EQ(r.error, "stackoverflow");
    ASSERT_EQ(stackDepth(operandStack), 2);
    PSObject saved = *stackIndex(operandStack, 1);
    ASSERT_EQ(objectType(saved), kTypeArray);
    // All 75 operands are in the array, so index 74 is its last element.
    EXPECT_EQ(objectLength(saved), 75u);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(saved.value)[74]), 7);
    EXPECT_EQ(stackDepth(executionStack), 0);
}

TEST_F(Engine, StopCrossesNestedCallsToTheStoppedMark)
{
    // Each nested level answers 1 and leaves the stop pending; the level
    // that holds the "@stopped" mark catches it.
    PSRun r = run(proc({proc({proc({proc({1, "stop", 2}), "nested", 3}), "nested", 4}), "stopped", 5}));
    // The stop comes after 1, so 2, 3 and 4 are skipped in the three procedures being unwound. The
    // stopped then pushes true and its caller goes on with 5.
    EXPECT_EQ(r.stack, "1 true 5");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(jobState->depth, 0);
}

TEST_F(Engine, ExitCrossesANestedCallToItsLoop)
{
    // The loop adds 1 once, and the exit inside the nested call ends the loop itself. The 99 after
    // the call is skipped and 5 runs as the loop's successor.
    PSRun r = run(proc({0, proc({1, "add", proc({"exit"}), "nested", 99}), "loop", 5}));
    EXPECT_EQ(r.stack, "1 5");
    EXPECT_EQ(r.error, "");
}

TEST_F(Engine, NestingDeeperThanTenIsALimitcheck)
{
    // Each level adds 1 and then starts another one with the same procedure.
    def("again", proc({1, "add", "/again", "load", "nested"}));
    PSRun r = run(proc({0, "again"}));
    EXPECT_EQ(r.error, "limitcheck");
    // The outer run and nine nested calls make ten additions. The tenth nested call is refused
    // before its procedure starts, so the count stays at 10.
    EXPECT_EQ(r.stack, "10 --nested--");
    EXPECT_EQ(jobState->depth, 0);
    EXPECT_EQ(stackDepth(executionStack), 0);
}

TEST_F(Engine, ObjectWithoutAccessIsRefusedBeforeTheCallStarts)
{
    PSObject p = proc({1});
    objectSetAccess(p, kAccessNone);
    // A direct call answers 1 on failure and leaves the reason in the engine's error code; the
    // name of the error is recorded separately.
    EXPECT_EQ(interpExecute(p), 1);
    EXPECT_EQ(interpGetError(), kErrCodeRecorded);
    EXPECT_EQ(textOf(recordedErrorName()), "invalidaccess");
    EXPECT_EQ(stackDepth(executionStack), 0);
    EXPECT_EQ(jobState->depth, 0);
    // The code stays pending until the caller clears it, so it is reset before the next call.
    interpSetError(0);
    // While superexec runs the access checks let it through.
    jobState->superexecDepth = 1;
    EXPECT_EQ(interpExecute(p), 0);
    EXPECT_EQ(stackText(), "1");
}

TEST_F(Engine, StopWithoutCatchLeavesTheCallWithTheCodePending)
{
    // No stopped surrounds the procedure, so the stop ends the whole call. The 1 pushed before it
    // is kept, which is why the last check finds it under the 3.
    EXPECT_EQ(interpExecute(proc({1, "stop", 2})), 1);
    EXPECT_EQ(interpGetError(), kStopCodeStop);
    interpSetError(0);
    EXPECT_EQ(stackDepth(executionStack), 0);
    EXPECT_EQ(interpExecute(proc({3})), 0);
    EXPECT_EQ(stackText(), "1 3");
}

TEST_F(Engine, JobFramesPushTheirResult)
{
    struct Case {
        std::int32_t code; // 0: the frame ends normally
        const char* stack;
    };
    const Case cases[] = {
        {0, "0"},
        {kStopCodeStop, "1"},
        {kStopCodeJobRequest, "2"},
        {kStopCodeStartJobFalse, "3"},
        {kStopCodeStartJob, "4"},
        {kStopCodeStartJobSystem, "5"},
    };
    for (const Case& c : cases) {
        stackClear(operandStack);
        // The code is raised inside a loop, which must not catch it; only the job frame outside
        // turns it into a result. Without a code an empty procedure lets the frame end normally.
        PSObject body = c.code ? proc({proc({c.code, "raisecode"}), "loop"}) : proc({});
        // Set to 0 so that the 1 checked below must come from the end of the frame.
        jobState->jobEnd = 0;
        PSRun r = run(proc({proc({body, "exec"}), "jobframe"}));
        EXPECT_EQ(r.stack, c.stack) << c.code;
        EXPECT_EQ(jobState->jobFrames, 0) << c.code;
        EXPECT_EQ(jobState->jobEnd, 1) << c.code;
    }
    // A stopped mark does not catch job codes.
    stackClear(operandStack);
    PSRun r = run(proc({proc({proc({kStopCodeStartJob, "raisecode"}), "stopped"}), "jobframe"}));
    // Had the stopped caught the code, its true would be on the stack; instead only the frame's
    // own 4 is there.
    EXPECT_EQ(r.stack, "4");
}

TEST_F(Engine, OtherCodesUnwindToTheReturnMark)
{
    // With neither a stopped nor a job frame around it, the code passes the loop and ends the
    // call, still pending for the caller.
    EXPECT_EQ(interpExecute(proc({1, proc({kStopCodeTerminate, "raisecode"}), "loop"})), 1);
    EXPECT_EQ(interpGetError(), kStopCodeTerminate);
    EXPECT_EQ(stackDepth(executionStack), 0);
    interpSetError(0);
}

TEST_F(Engine, InterruptAndTimeoutRunTheirHandlers)
{
    // Static because the hook is a lambda without captures. It hands a code out once and then
    // answers 0, so one request causes one interruption.
    static std::int32_t nextCode;
    EngineHooks h;
    h.attentionSource = [] {
        std::int32_t c = nextCode;
        nextCode = 0;
        return c;
    };
    engineHooksSet(h);
    nextCode = kStopCodeInterrupt;
    // The engine consults the source only when attention is asked for, so the code must be in
    // place before this call.
    interpRequestAttention();
    PSRun r = run(proc({1, 2}));
    EXPECT_EQ(r.error, "interrupt");
    nextCode = kStopCodeTimeout;
    interpRequestAttention();
    r = run(proc({3}));
    EXPECT_EQ(r.error, "timeout");
}

TEST_F(Engine, PollHookRunsWhenTheTickLimitIsReached)
{
    static int polls;
    polls = 0;
    EngineHooks h;
    h.poll = [] {
        ++polls;
        // Sets the limit anew, so that the hook runs again after a further stretch of ten calls.
        tickLimitSet(10);
    };
    engineHooksSet(h);
    tickLimitSet(10);
    PSRun r = run(proc({0, 50, proc({1, "add"}), "repeat"}));
    EXPECT_EQ(r.stack, "50");
    // 50 adds and the repeat steps count as operator calls.
    EXPECT_GE(polls, 10);
    EXPECT_LE(polls, 16);
}

TEST_F(Engine, HostWatchNeedsBothAddresses)
{
    // Of the values tried, 2 is refused outright with -1, while 1 is refused with -2 as long as no
    // addresses are set.
    EXPECT_EQ(hostWatchEnable(2), -1);
    EXPECT_EQ(hostWatchEnable(1), -2);
    std::uint32_t word = 1, copy = 1;
    progressWatchSet(&word, &copy);
    EXPECT_EQ(hostWatchEnable(1), 0);
    static int polls;
    polls = 0;
    static std::uint32_t* w;
    static std::uint32_t* c;
    w = &word;
    c = &copy;
    EngineHooks h;
    h.poll = [] {
        ++polls;
        *c = *w;
    };
    engineHooksSet(h);
    // The watched word now differs from its copy, which is what calls for a poll. The hook makes
    // the two equal again, so exactly one poll is expected.
    word = 2;
    run(proc({1}));
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(hostWatchEnable(0), 1);
}

TEST_F(Engine, MissingHandlerFallsBackToUndefined)
{
    // With this entry gone the engine cannot run a rangecheck handler. It raises undefined instead
    // and pushes the missing handler's name above the operands and operator of the first error.
    dictUndefNoCheck(errordict, name("rangecheck"));
    PSRun r = run(proc({-1, proc({}), "repeat"}));
    EXPECT_EQ(r.error, "undefined");
    EXPECT_EQ(r.stack, "-1 {} --repeat-- /rangecheck");
}

// Filled when the test registers the mark's operator; monitorOp must not run before that.
PSObject monitorMark = NullObject;

// Runs a procedure above a monitor mark.
void monitorOp()
{
    PSObject p;
    // The procedure goes above the mark, so its normal end uncovers the mark, while a stop, exit
    // or error unwinds past it.
    opStackPopProc(&p);
    execStackPush(monitorMark);
    execPushChecked(p);
}

TEST_F(Engine, MonitorMarkCleanupRunsWhenUnwound)
{
    static int monitorCalls;
    monitorCalls = 0;
    EngineHooks h;
    h.monitor = [] { ++monitorCalls; };
    engineHooksSet(h);
    // The mark's own procedure and the monitor hook add to the same counter. The check for 1
    // therefore fails both when the cleanup is missed and when it happens twice, whichever way the
    // procedure is left.
    operatorRegisterInDict("@monitormark", [] { ++monitorCalls; }, kControlMonitor, &monitorMark);
    defineOperator("monitor", monitorOp);
    struct Case {
        const char* what;
        PSObject program;
        const char* stack;
    };
    const Case cases[] = {
        {"normal end", proc({proc({1}), "monitor"}), "1"},
        {"stop through the mark", proc({proc({proc({"stop"}), "monitor"}), "stopped"}), "true"},
        {"exit through the mark", proc({proc({proc({"exit"}), "monitor", 2}), "loop", 3}), "3"},
        {"error through the mark", proc({proc({proc({"pop"}), "monitor"}), "stopped"}), "--pop-- true"},
    };
    for (const Case& c : cases) {
        stackClear(operandStack);
        monitorCalls = 0;
        PSRun r = run(c.program);
        EXPECT_EQ(r.stack, c.stack) << c.what;
        EXPECT_EQ(monitorCalls, 1) << c.what;
    }
}

TEST_F(Engine, OperatorRegistration)
{
    // Static, so that the lambdas without captures handed to raisedName below can use them.
    static auto first = [] { opStackPushInt(1); };
    static auto second = [] { opStackPushInt(2); };
    operatorRegister("first", first);
    EXPECT_EQ(run(proc({"first"})).stack, "1");
    // The same procedure again changes nothing; another one is refused.
    EXPECT_EQ(raisedName([] { operatorRegister("first", first); }), "");
    EXPECT_EQ(raisedName([] { operatorRegister("first", second); }), "invalidaccess");
    // A name bound to something else is left alone.
    def("plain", makeInteger(5));
    operatorRegister("plain", second);
    stackClear(operandStack);
    EXPECT_EQ(run(proc({"plain"})).stack, "5");
    // An index with no procedure yet is unregistered.
    std::uint32_t index = operatorTable.count;
    operatorTableGrow(index, 1);
    PSObject op = ObjectTemplates[kTemplateOperator];
    // An operator object carries its table index as its length and its name as its value, which is
    // how the error can still show --later--.
    objectSetLength(op, index);
    op.value = name("later").value;
    stackClear(operandStack);
    PSRun r = run(proc({1, op}));
    EXPECT_EQ(r.error, "unregistered");
    EXPECT_EQ(r.stack, "1 --later--");
    // Registering over the unregistered procedure fills the index.
    dictPutNoCheck(systemdict, name("later"), op);
    operatorRegister("later", first);
    stackClear(operandStack);
    // The object was made before the registration and now works unchanged, since the procedure is
    // looked up by index when it runs.
    EXPECT_EQ(run(proc({"later"})).stack, "1");
    // Operators in packed procedures are found by index.
    stackClear(operandStack);
    EXPECT_EQ(run(packed({op, op})).stack, "1 1");
}

// A stored reference keeps its recent bit after the range has moved past
// it; running its procedure drops the bit for good outside the range and
// leaves it, counted, inside.
TEST_F(Engine, StaleRecentBitsInAProcedureAreDroppedAndLiveOnesCounted)
{
    PSObject body = proc({proc({1}), proc({2})});
    RecentAllocRange& r = recentAllocRanges[0];
    r.begin = r.end; // abandon: everything made so far lies outside
    r.count = 0;
    PSObject fresh;
    vmAllocArray(1, &fresh);
    ASSERT_NE(fresh.attr & kAttrRecent, 0u) << "a fresh array lies in the range";
    PSObject* elements = arenaAt<PSObject>(body.value);
    // Sets the bit by hand on an element outside the range, as if the range had moved on since it
    // was stored.
    elements[0].attr |= kAttrRecent;
    // Takes over the executable bit of the element it replaces and keeps the rest of its own
    // attributes, the recent bit among them.
    fresh.attr = (fresh.attr & ~kAttrExecutable) | (elements[1].attr & kAttrExecutable);
    elements[1] = fresh;

    // Running the body pushes both inner objects, and fetching them is the step that examines
    // their recent bits.
    PSRun result = run(body);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(elements[0].attr & kAttrRecent, 0u) << "outside the range: dropped in the procedure itself";
    EXPECT_NE(elements[1].attr & kAttrRecent, 0u) << "inside the range: kept";
    EXPECT_EQ(r.count, 1) << "only the copy inside the range is counted on the operand stack";
    stackClear(operandStack);
}

} // namespace
} // namespace engineTest
