// The image's own PostScript over the built image: the printing procedures,
// the error handlers, and the server loop running jobs from an input that
// ends each job with an end of data, as the host feeds them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interp/exec/controlOps.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/opRegister.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/top/package.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/stream.h"
#include "support/kernelFixture.h"
#include "tools/vmimage/vmWorld.h"

namespace serverLoopTest {
namespace {

constexpr std::int64_t kMemoryBytes = std::int64_t(16) << 20;

// ---- The job input: each job's text, then end of data until closefile --------

struct JobFeed {
    std::vector<std::string> jobs;
    std::size_t index = 0;
    std::size_t offset = 0;
    bool ended = false; // the current job's end of data was given
};

JobFeed feed;

int feedFill(StreamRecord* s)
{
    s->count = 0;
    if (s->flags & kStreamAtEof)
        return -1;
    if (feed.ended) {
        // End of data was cleared: the next job's data follows.
        feed.ended = false;
        feed.offset = 0;
        ++feed.index;
    }
    if (feed.index < feed.jobs.size() && feed.offset < feed.jobs[feed.index].size()) {
        std::string& job = feed.jobs[feed.index];
        s->base = reinterpret_cast<std::uint8_t*>(job.data()) + feed.offset;
        s->ptr = s->base;
        s->count = std::int32_t(job.size() - feed.offset) - 1;
        feed.offset = job.size();
        return *s->ptr++;
    }
    feed.ended = feed.index < feed.jobs.size();
    s->flags |= kStreamAtEof;
    return -1;
}

int feedAvailable(StreamRecord* s) { return s->count > 0 ? s->count : -1; }

int feedReset(StreamRecord* s)
{
    s->count = 0;
    return 0;
}

const StreamClass feedClass = {
    feedFill,           streamFailProc,        streamReadItems, streamProcUnsupported, streamUngetc,
    streamFlushFile,    streamProcNothing,     feedAvailable,   feedReset,             streamProcNothing,
    streamFailProc,     streamFailProc,        streamProcUnsupported, "Ctx",
};

// ---- Output captured into strings ------------------------------------------------

std::string outText;
std::string errText;

std::string& captureOf(StreamRecord* s) { return s->classWord0 ? errText : outText; }

int capturePut(int byte, StreamRecord* s)
{
    s->count = 0;
    captureOf(s) += char(byte);
    return byte & 0xFF;
}

int captureWrite(const void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    captureOf(s).append(static_cast<const char*>(buffer), std::size_t(itemSize) * std::size_t(itemCount));
    return itemCount;
}

const StreamClass captureClass = {
    streamEofProc,      capturePut,            streamProcUnsupported, captureWrite, streamFailProc,
    streamProcNothing,  streamProcNothing,     streamFailProc,        streamProcNothing, streamProcNothing,
    streamFailProc,     streamFailProc,        streamProcUnsupported, "Ctx",
};

StreamRecord* captureMake(bool error)
{
    StreamRecord* s = streamAlloc(&captureClass, 0);
    s->flags = kStreamWritable | kStreamShared;
    s->classWord0 = error ? 1 : 0;
    return s;
}

// startjob's passwords: "job" matches StartJobPassword, "sys" the system one.
bool passwordMatches(const char* parameter, const PSObject& password)
{
    if (objectType(password) != kTypeString)
        return false;
    std::string text(arenaAt<char>(password.value), objectLength(password));
    return text == (std::strcmp(parameter, kParamSystemParamsPassword) == 0 ? "sys" : "job");
}

// Ask for the host's interrupt and timeout, as the host would between two
// steps.
void requestInterruptOp() { interpSetError(kStopCodeInterrupt); }
void requestTimeoutOp() { interpSetError(kStopCodeTimeout); }


} // namespace

class ServerLoopTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        feed = JobFeed{};
        outText.clear();
        errText.clear();
        vmCoreFresh(kMemoryBytes, 0);
        streamListInit();
        stderrStream = captureMake(true);
        ASSERT_EQ(interpreterBootImageFile(VZT_VM_IMAGE_FILE), 1) << "no image at " VZT_VM_IMAGE_FILE;
        StreamRecord* in = streamAlloc(&feedClass, 0);
        in->flags = kStreamReadable | kStreamShared;
        stdinStream = in;
        stdoutStream = captureMake(false);
        jobStdFilesFromStreams();
        // A job-server context, whose jobs may use startjob.
        vm.context->flags |= kVMContextJobServer;
        ControlServices control;
        control.fileOpen = fileOpenObject;
        control.passwordMatches = passwordMatches;
        controlServicesSet(control);
        registerOperator("requestinterrupt", requestInterruptOp);
        registerOperator("requesttimeout", requestTimeoutOp);
    }

    void TearDown() override
    {
        controlServicesSet(ControlServices{});
        streamsCloseAll();
        stdinStream = stdoutStream = stderrStream = nullptr;
        vmCoreRelease();
        KernelTest::TearDown();
    }

    // Runs text outside any job; answers what interpExecute answered.
    static int run(const char* text)
    {
        PSObject s;
        stringFromCString(0, text, &s);
        s.attr |= kAttrExecutable;
        int result = interpExecute(s);
        if (result != 0)
            interpSetError(0);
        return result;
    }

    // Feeds the jobs and runs the program that serves them.
    void serve(std::vector<std::string> jobs, const std::string& program)
    {
        feed = JobFeed{};
        feed.jobs = std::move(jobs);
        streamClearErr(stdinStream);
        ASSERT_EQ(run(program.c_str()), 0) << errText;
    }

    // Serves the jobs one after another as the start string's loop does.
    void serve(std::vector<std::string> jobs)
    {
        std::string program = std::to_string(jobs.size()) +
                              " { 0 (%stdin) (r) file (%stdout) (w) file 0 serverdict /server get exec } repeat";
        serve(std::move(jobs), program);
    }

    static std::string flushing() { return "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n"; }

    static std::string errorLine(const char* name, const char* command)
    {
        return std::string("%%[ Error: ") + name + "; OffendingCommand: " + command + " ]%%\n";
    }

    static bool newError()
    {
        PSObject err, flag, key;
        nameFromCString("$error", &key);
        key.attr &= ~kAttrExecutable;
        dictGetNoCheck(vm.sharedRoot->systemdict, key, &err);
        nameFromCString("newerror", &key);
        key.attr &= ~kAttrExecutable;
        return dictGetNoCheck(err, key, &flag) && objectBool(flag);
    }
};

TEST_F(ServerLoopTest, EqualsPrintsTextAndEqualsEqualsPrintsSyntax)
{
    struct Case {
        const char* object;
        const char* text;   // what = prints
        const char* syntax; // what == prints
    };
    const Case cases[] = {
        {"(abc)", "abc", "(abc)"},
        {"()", "", "()"},
        {"(a\\(b\\)c\\\\)", "a(b)c\\", "(a\\(b\\)c\\\\)"},
        {"(\\n\\t\\001\\377)", "\n\t\001\377", "(\\n\\t\\001\\377)"},
        {"/name", "name", "/name"},
        {"/name cvx", "name", "name"},
        {"42", "42", "42"},
        {"-7", "-7", "-7"},
        {"0.5", "0.5", "0.5"},
        {"2.0", "2.0", "2.0"},
        {"true", "true", "true"},
        {"null", "--nostringval--", "null"},
        {"/add load", "add", "--add--"},
        {"[1 (a) /b [2]]", "--nostringval--", "[1 (a) /b [2]]"},
        {"{1 add {x}}", "--nostringval--", "{1 add {x}}"},
        {"[/add load {1 add} bind]", "--nostringval--", "[--add-- {1 --add--}]"},
        {"[]", "--nostringval--", "[]"},
        {"true setpacking {1 (a) {/b}} false setpacking", "--nostringval--", "{1 (a) {/b}}"},
        {"{}", "--nostringval--", "{}"},
        {"3 dict", "--nostringval--", "-dict-"},
        {"mark", "--nostringval--", "-mark-"},
        {"(%stdout) (w) file", "--nostringval--", "-file-"},
        {"save", "--nostringval--", "-save-"},
    };
    for (const Case& c : cases) {
        outText.clear();
        std::string program = std::string(c.object) + " = " + c.object + " ==";
        ASSERT_EQ(run(program.c_str()), 0) << c.object << ": " << errText;
        EXPECT_EQ(outText, std::string(c.text) + "\n" + c.syntax + "\n") << c.object;
        EXPECT_EQ(stackDepth(operandStack), 0) << c.object;
        run("clear");
    }
}

TEST_F(ServerLoopTest, StackAndPstackPrintTopFirstAndLeaveTheStack)
{
    ASSERT_EQ(run("1 (two) /three stack"), 0);
    EXPECT_EQ(outText, "three\ntwo\n1\n");
    EXPECT_EQ(stackDepth(operandStack), 3);
    outText.clear();
    ASSERT_EQ(run("pstack"), 0);
    EXPECT_EQ(outText, "/three\n(two)\n1\n");
    EXPECT_EQ(stackDepth(operandStack), 3);
    outText.clear();
    ASSERT_EQ(run("clear stack pstack"), 0);
    EXPECT_EQ(outText, "");
}

TEST_F(ServerLoopTest, HandleerrorReportsOnceOnTheErrorOutput)
{
    // A handler records the error; handleerror prints it and clears newerror.
    ASSERT_EQ(run("{ 1 (a) add } stopped pop clear handleerror"), 0);
    EXPECT_EQ(errText, errorLine("typecheck", "add"));
    EXPECT_FALSE(newError());
    errText.clear();
    ASSERT_EQ(run("handleerror"), 0);
    EXPECT_EQ(errText, "") << "the error was reported already";

    // The command is printed as = prints it.
    struct Case {
        const char* program;
        const char* error;
        const char* command;
    };
    const Case cases[] = {
        {"nosuchname", "undefined", "nosuchname"},
        {"(text) /x get", "typecheck", "get"},
        {"1 0 idiv", "undefinedresult", "idiv"},
        {"[ 1 2 ] 5 get", "rangecheck", "get"},
    };
    for (const Case& c : cases) {
        errText.clear();
        std::string program = std::string("{ ") + c.program + " } stopped pop clear errordict /handleerror get exec";
        ASSERT_EQ(run(program.c_str()), 0) << c.program;
        EXPECT_EQ(errText, errorLine(c.error, c.command)) << c.program;
    }
}

TEST_F(ServerLoopTest, TheSignalHandlersNeedNothingOnTheStack)
{
    for (const char* signal : {"interrupt", "timeout"}) {
        errText.clear();
        std::string program = std::string("clear { errordict /") + signal + " get exec } stopped";
        ASSERT_EQ(run(program.c_str()), 0) << signal;
        ASSERT_EQ(stackDepth(operandStack), 1) << signal;
        EXPECT_TRUE(objectBool(*stackIndex(operandStack, 0))) << signal;
        EXPECT_TRUE(newError());
        run("clear handleerror");
        EXPECT_EQ(errText, errorLine(signal, signal));
    }
}

TEST_F(ServerLoopTest, AJobThatFailsIsReportedAndFlushedAndTheNextJobRuns)
{
    serve({"(one) print 1 (a) add (lost) print\n(lost too) print\n", "(two) print", "(three) print stop (lost) print",
           "(four) print requestinterrupt (lost) print", "(five) print 1 2 requesttimeout (lost) print"});
    EXPECT_EQ(outText, "onetwothreefourfive");
    EXPECT_EQ(errText, errorLine("typecheck", "add") + flushing() + flushing() + errorLine("interrupt", "interrupt") +
                           flushing() + errorLine("timeout", "timeout") + flushing());
    EXPECT_FALSE(newError());
    EXPECT_EQ(stackDepth(operandStack), 0);
    EXPECT_EQ(vm.localLevel, 0);
}

TEST_F(ServerLoopTest, ScannerErrorsEndTheirJobToo)
{
    serve({"(one) print } (lost) print", "(two) print (unterminated", "(three) print"});
    EXPECT_EQ(outText, "onetwothree");
    // The offending text read so far is the command.
    EXPECT_EQ(errText,
              errorLine("syntaxerror", "}") + flushing() + errorLine("syntaxerror", "unterminated") + flushing());
}

TEST_F(ServerLoopTest, AJobCannotBreakTheLoopThatRunsIt)
{
    serve({
        "1 2 3 clear",
        "userdict begin /exec { (hijacked) print } def /stopped {} def /pop {} def 4 5",
        "end end end end",                                 // dictstackunderflow
        "/restore { (hijacked) print } def save (saved) print",
        "(%stdout) (w) file closefile",
        "/$error 5 def 1 (a) add",                          // its own $error
        "(still serving) print",
    });
    EXPECT_EQ(outText, "savedstill serving");
    EXPECT_EQ(errText, errorLine("dictstackunderflow", "end") + flushing() + errorLine("typecheck", "add") + flushing());
    EXPECT_EQ(stackDepth(operandStack), 0);
    EXPECT_EQ(vm.localLevel, 0);
    // Each job's definitions went with its save.
    errText.clear();
    serve({"exec"});
    EXPECT_EQ(errText, errorLine("stackunderflow", "exec") + flushing());
}

TEST_F(ServerLoopTest, HandlersThatKeepFailingEndTheirJobWithTheFirstError)
{
    // A handler whose own error calls it again, and the standard handlers
    // with $error made read-only (their error calls them again): each job
    // ends with the error its handlers were first called for, a stopped
    // around it ends with true, and the next job runs.  Handlers that
    // return do not add up: twenty handled errors in one job.
    serve({
        "errordict /undefined { nosuchname2 } put nosuchname3 (lost) print",
        "$error readonly pop 1 0 div (lost) print",
        "{ $error readonly pop 1 0 div } stopped { (stopped ) print } if $error /errorname get 20 string cvs print",
        "errordict /typecheck { pop pop pop } put 20 { 1 (a) add } repeat ( twenty handled) print",
        "nosuchname4",
    });
    EXPECT_EQ(outText, "stopped undefinedresult twenty handled");
    EXPECT_EQ(errText, errorLine("undefined", "nosuchname3") + flushing() + errorLine("undefinedresult", "div") +
                           flushing() + errorLine("undefined", "nosuchname4") + flushing());
    EXPECT_EQ(stackDepth(operandStack), 0);
    EXPECT_EQ(vm.localLevel, 0);
}

// A job that leaves the operand stack full, or one entry short of full:
// the job frame's result or the server's own next push overflows, which
// ends that job as a failed one; the server loop goes on.
TEST_F(ServerLoopTest, AJobThatLeavesTheOperandStackFullDoesNotEndTheLoop)
{
    ParamValue depth{};
    ASSERT_TRUE(paramGet("user", "MaxOpStack", &depth));
    for (int left : {0, 1, 2, 3}) {
        outText.clear();
        errText.clear();
        std::string fill = "1 1 " + std::to_string(depth.integer - left) + " {} for";
        serve({fill, "(next) print"});
        EXPECT_EQ(outText, "next") << left;
        EXPECT_NE(errText.find("%%[ Error: stackoverflow; "), std::string::npos) << left;
        EXPECT_EQ(stackDepth(operandStack), 0) << left;
        EXPECT_EQ(vm.localLevel, 0) << left;
    }
}

TEST_F(ServerLoopTest, StartjobEndsTheJobAndTheRestRunsAsANewOne)
{
    // startjob false: the rest runs under a save of its own; startjob true
    // (either password): what the rest does stays for later jobs.
    serve({"/a 1 def false (job) startjob = (x) print a", "/kept 2 def true (job) startjob pop /kept 3 def",
           "kept =", "true (sys) startjob pop /other 4 def globaldict /gkept 5 put", "other = gkept = kept =",
           "globaldict /gone 6 put", "globaldict /gone known ="});
    EXPECT_EQ(outText, "true\nx3\n4\n5\n3\nfalse\n");
    EXPECT_EQ(errText, errorLine("undefined", "a") + flushing());
    EXPECT_EQ(vm.localLevel, 0);

    // A refused startjob (a wrong password, or not at the job's own save
    // level) answers false and the job goes on.
    outText.clear();
    errText.clear();
    serve({"false (wrong) startjob =", "save pop true (job) startjob = (same job) print"});
    EXPECT_EQ(outText, "false\nfalse\nsame job");
    EXPECT_EQ(errText, "");
}

TEST_F(ServerLoopTest, ExitserverIsStartjobTrueWithThePassword)
{
    // The header drivers send: the rest of the job stays for later jobs.
    serve({"serverdict begin (job) exitserver /kept 7 def (after) print", "kept =",
           // Refused, by its password or below the job's own save level:
           // invalidaccess in exitserver, the rest flushed.
           "serverdict begin (wrong) exitserver (not here) print", "save pop (job) serverdict /exitserver get exec (no)",
           "/x serverdict /exitserver get exec", "(next) print"});
    EXPECT_EQ(outText, "after7\nnext");
    EXPECT_EQ(errText, errorLine("invalidaccess", "exitserver") + flushing() + errorLine("invalidaccess", "exitserver") +
                           flushing() + errorLine("invalidaccess", "exitserver") + flushing());
    EXPECT_EQ(vm.localLevel, 0);
}

TEST_F(ServerLoopTest, StartRunsTheStartUpTextAsTheFirstJob)
{
    // The start-up text is a job like the others: under a save of its own,
    // its errors reported and the rest of it skipped.
    serve({"/fromstart 1 def (started) print nosuchname (lost) print", "/fromstart where ="},
          "3 (%stdin) (r) file (%stdout) (w) file 0 start"
          " 0 (%stdin) (r) file (%stdout) (w) file 0 serverdict /server get exec");
    EXPECT_EQ(outText, "startedfalse\n");
    EXPECT_EQ(errText, errorLine("undefined", "nosuchname") + flushing());
    EXPECT_EQ(stackDepth(operandStack), 0);
    EXPECT_EQ(vm.localLevel, 0);
}

TEST_F(ServerLoopTest, TheImageCarriesItsStatusAndDeviceEntries)
{
    ASSERT_EQ(run("statusdict /realformat get = statusdict /byteorder get type = "
                  "1183615869 internaldict /$pgdevicedict get dup type = /newdevice known ="),
              0)
        << errText;
    EXPECT_EQ(outText, "IEEE\nbooleantype\ndicttype\ntrue\n");
    // The start string stores into the page device's dictionary.
    ASSERT_EQ(run("1183615869 internaldict /$pgdevicedict get /rollfedmedia true put"), 0) << errText;
}

} // namespace serverLoopTest
