// The programming interface over the built VM image: its result codes and
// messages through a whole life cycle, jobs fed in buffers, errors and the
// next job, interrupts, and the start string's escaping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <climits>
#include <string>
#include <vector>

#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/scheduler.h"
#include "interp/memory/arena.h"
#include "interp/objects/objectStack.h"
#include "interp/params/sysParams.h"
#include "interp/top/operatorSupport.h"
#include "interp/top/rodaExtensions.h"
#include "interp/top/rodaStart.h"
#include "interp/device/deviceDescription.h"
#include "interp/streams/cryptStream.h"
#include "interp/roda.h"
#include "interp/streams/stream.h"
#include "support/kernelFixture.h"
#include "support/imageFolder.h"
#include "support/ownProcess.h"
#include "support/osDiskFixture.h"

namespace rodaTest {
namespace {

struct Message {
    std::int32_t code;
    std::string text;
};

std::vector<Message> messages;
std::string printed;

void errorProc(std::int32_t code, const char* text, std::int32_t length, std::intptr_t)
{
    messages.push_back({code, std::string(text, std::size_t(length))});
}

void outputProc(const char* data, std::int32_t length, std::intptr_t)
{
    printed.append(data, std::size_t(length));
}

int initRaster(RODADeviceDescription*, RasterBufferNode*, std::intptr_t)
{
    return 0;
}

void* allocate(std::int32_t size)
{
    return arenaAllocate(std::size_t(size));
}

void* refuse(std::int32_t)
{
    return nullptr;
}

RODADeviceRecord goodDevice()
{
    RODADeviceRecord d{};
    d.productName = "test";
    d.hostString2 = "";
    deviceDescriptionMinimalBand(&d.description);
    d.output = outputProc;
    d.error = errorProc;
    RODANullDeviceProcedures(&d);
    return d;
}

std::int32_t run(const std::string& job)
{
    std::int32_t r = RODAExecutePostScript(job.data(), std::int32_t(job.size()));
    return r != kRODAOk ? r : RODAEndOfFile();
}

std::string errorTexts()
{
    std::string all;
    for (const Message& m : messages) {
        EXPECT_EQ(m.code, kRODAErrorText) << m.text;
        all += m.text;
    }
    messages.clear();
    return all;
}

// Until the file operators are registered: print and flush over the job's
// standard output stream.
void standInPrint()
{
    PSObject text;
    opStackPopReadableString(&text);
    streamWriteItems(arenaPtr(text.value), 1, std::int32_t(objectLength(text)), stdoutStream);
}

void standInFlush()
{
    stdoutStream->streamClass->flushFile(stdoutStream);
}

void outputOperatorsEnsure()
{
    if (operatorTable.procs[kOp_print] == unregisteredOp)
        operatorTableSet(kOp_print, standInPrint);
    if (operatorTable.procs[kOp_flush] == unregisteredOp)
        operatorTableSet(kOp_flush, standInFlush);
}

const std::string kFlushing = "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n";

} // namespace

class RodaTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The interface initialises once a process.
        RUN_ALONE_UNLESS_ONLY();
        messages.clear();
        printed.clear();
        // The interpreter's files are on a disk of the test's own, the built
        // image among them.
        root = osDiskMount("vzt-roda-");
        std::filesystem::copy_file(imageFolder() + "/PostScript.VM", root / "disk" / "pesko" / "PostScript.VM");
        search = RODADirList{"", nullptr};
        init = RODAInitRecord{};
        init.memoryInitialSize = 16 << 20;
        init.allocate = allocate;
        init.vmFileSearch = &search;
        init.error = errorProc;
        init.optionsA = kRODAOptionEmulateFileSystem;
        // The screen cache folder goes to a folder on that disk.
        persistentPath = "own/";
        persistent = RODADirList{persistentPath.c_str(), nullptr};
        init.persistentDirectory = &persistent;
        init.scratchDirectory = &persistent;
    }

    void TearDown() override
    {
        removeFolder();
        KernelTest::TearDown();
    }

    void removeFolder()
    {
        if (!root.empty())
            std::filesystem::remove_all(root);
    }

    // The interface initialised, with the output operators a job prints by.
    void initialise()
    {
        ASSERT_EQ(ZUVUDudaravuvo(&init), kRODAOk) << (messages.empty() ? "" : messages[0].text);
        outputOperatorsEnsure();
    }

    // One message with the code, and the code returned.
    void expectMessage(std::int32_t result, std::int32_t code, const char* text)
    {
        EXPECT_EQ(result, code) << text;
        ASSERT_EQ(messages.size(), 1u) << text;
        EXPECT_EQ(messages[0].code, code);
        EXPECT_EQ(messages[0].text, text);
        messages.clear();
    }

    std::filesystem::path root;
    std::string persistentPath;
    RODADirList persistent{};
    RODADirList search{};
    RODAInitRecord init{};
};

// One process holds one interpreter: initialisation succeeds once, so the
// whole life cycle is one test.
TEST_F(RodaTest, ALifeCycleWithItsJobsResultCodesAndMessages)
{
    // Nothing runs before a successful initialisation.
    EXPECT_EQ(RODAExecutePostScript("1", 1), kRODANotInitialised);
    EXPECT_EQ(RODAEndOfFile(), kRODANotInitialised);
    EXPECT_EQ(RODAStopInterpreter(), kRODANotInitialised);
    EXPECT_EQ(RODAFinalize(), kRODANotInitialised);
    EXPECT_EQ(RODAInterrupt(), kRODAOk);
    RODADeviceRecord device = goodDevice();
    EXPECT_EQ(RODAStartInterpreter(&device), kRODANotInitialised);
    EXPECT_TRUE(messages.empty());

    // Refused initialisation records.
    {
        RODAInitRecord r = init;
        r.memoryInitialSize = kRODAMemoryInitialMin - 1;
        EXPECT_EQ(ZUVUDudaravuvo(&r), kRODABadArgument);
        EXPECT_TRUE(messages.empty());
        r = init;
        r.schedulerQuantum = -1;
        EXPECT_EQ(ZUVUDudaravuvo(&r), kRODARange);
        r = init;
        r.error = nullptr;
        EXPECT_EQ(ZUVUDudaravuvo(&r), kRODABadArgument);
        r = init;
        r.allocate = nullptr;
        EXPECT_EQ(ZUVUDudaravuvo(&r), kRODABadArgument);
        EXPECT_TRUE(messages.empty());
        r = init;
        r.optionsA = 0;
        expectMessage(ZUVUDudaravuvo(&r), kRODABadArgument, "Resource database pointer missing.\n");
        r = init;
        r.allocate = refuse;
        expectMessage(ZUVUDudaravuvo(&r), kRODANoMemory, "Initial memory allocation failed.\n");
    }

    ASSERT_EQ(ZUVUDudaravuvo(&init), kRODAOk) << (messages.empty() ? "" : messages[0].text);
    EXPECT_EQ(ZUVUDudaravuvo(&init), kRODAAlreadyInitialised);
    EXPECT_TRUE(messages.empty());
    expectMessage(RODAExecutePostScript("1", 1), kRODANoInstance, "RODAExecutePostScript: Invalid interpreter.\n");
    expectMessage(RODAEndOfFile(), kRODANoInstance, "RODAEndOfFile: Invalid interpreter.\n");
    expectMessage(RODAStopInterpreter(), kRODANoInstance, "RODAStopInterpreter: Invalid interpreter.\n");

    // Refused device records.
    struct DeviceCase {
        void (*change)(RODADeviceRecord&);
        std::int32_t code;
        const char* text;  // null: no message
    };
    const DeviceCase cases[] = {
        {[](RODADeviceRecord& d) { d.productName = nullptr; }, kRODABadArgument, nullptr},
        {[](RODADeviceRecord& d) { d.render = nullptr; }, kRODABadArgument, "Missing call-back procedure.\n"},
        {[](RODADeviceRecord& d) { d.initRaster = initRaster; d.description.encoding = 1; }, kRODABadArgument,
         "RODAInitRaster procedure permitted only for unencoded band device raster images.\n"},
        {[](RODADeviceRecord& d) { d.description.variableSizeMedia = 1; }, kRODARange,
         "Variable-size media requires at least 1 input tray.\n"},
        {[](RODADeviceRecord& d) { d.description.rasterBuffers = reinterpret_cast<RasterBufferNode*>(&d); }, kRODABadArgument,
         "The rasterBuffers pointer must be NULL initially.\n"},
        {[](RODADeviceRecord& d) { d.description.numberOfBuffers = 0; }, kRODARange,
         "Need positive number of raster image buffers.\n"},
    };
    for (const DeviceCase& c : cases) {
        RODADeviceRecord d = goodDevice();
        c.change(d);
        if (c.text) {
            expectMessage(RODAStartInterpreter(&d), c.code, c.text);
        } else {
            EXPECT_EQ(RODAStartInterpreter(&d), c.code);
            EXPECT_TRUE(messages.empty());
        }
    }

    // A refused record leaves no instance behind.
    expectMessage(RODAEndOfFile(), kRODANoInstance, "RODAEndOfFile: Invalid interpreter.\n");
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk) << (messages.empty() ? "" : messages[0].text);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(device.interpreterThreadId, 0);
    RODADeviceRecord again = goodDevice();
    expectMessage(RODAStartInterpreter(&again), kRODANoInstance, "An intepreter is already started.\n");

    // Buffer arguments.
    expectMessage(RODAExecutePostScript(nullptr, 1), kRODABadArgument, "RODAExecutePostScript: NULL buffer pointer.\n");
    expectMessage(RODAExecutePostScript("1", -1), kRODARange, "RODAExecutePostScript: Negative buffer length.\n");
    EXPECT_EQ(RODAExecutePostScript("1", 0), kRODAOk);
    // No job is active yet: an interrupt does nothing.
    EXPECT_EQ(RODAInterrupt(), kRODAOk);
    EXPECT_EQ(run("/x 6 def x 7 mul 42 ne { 1 0 div } if"), kRODAOk);
    EXPECT_EQ(errorTexts(), "");

    {
        SCOPED_TRACE("jobs from buffers");
        const std::string job = "% tokens across buffers\n/seven 7 def /square { dup mul } def (a\\(b\\) \\101) length 6 ne { 1 0 div } if\n"
                                "[ 1 2.5 16#FF ] length 3 ne { 1 0 div } if seven square 49 eq { done } if\n";
        EXPECT_EQ(run(job), kRODAOk);
        const std::string whole = errorTexts();
        EXPECT_EQ(whole, "%%[ Error: undefined; OffendingCommand: done ]%%\n" + kFlushing);
        for (std::size_t size : {1, 2, 5, 13}) {
            for (std::size_t at = 0; at < job.size(); at += size) {
                std::size_t n = std::min(size, job.size() - at);
                ASSERT_EQ(RODAExecutePostScript(job.data() + at, std::int32_t(n)), kRODAOk);
            }
            EXPECT_EQ(RODAEndOfFile(), kRODAOk);
            EXPECT_EQ(errorTexts(), whole) << "buffers of " << size;
        }

        // After an error the rest of the job is ignored, whatever it holds; the
        // next job runs from a clean operand stack.
        EXPECT_EQ(RODAExecutePostScript("1 2 (a) add", 11), kRODAOk);
        EXPECT_EQ(RODAExecutePostScript(" notreached", 11), kRODAOk);
        EXPECT_EQ(RODAEndOfFile(), kRODAOk);
        EXPECT_EQ(errorTexts(), "%%[ Error: typecheck; OffendingCommand: add ]%%\n" + kFlushing);
        EXPECT_EQ(run("count 0 ne { 1 0 div } if"), kRODAOk);
        // Dictionaries a job leaves open are gone for the next.
        EXPECT_EQ(run("5 dict begin 5 dict begin (left open) 7"), kRODAOk);
        EXPECT_EQ(run("count 0 ne { 1 0 div } if countdictstack 3 ne { 1 0 div } if"), kRODAOk);
        EXPECT_EQ(errorTexts(), "");

        // So is an operand stack filled by the job's own procedures.
        std::string procedures;
        for (int i = 0; i < 100100; ++i)
            procedures += "{} ";
        EXPECT_EQ(run(procedures), kRODAOk);
        EXPECT_EQ(errorTexts().rfind("%%[ Error: stackoverflow; ", 0), 0u);
        EXPECT_EQ(run(procedures.substr(0, 300) + "count 100 ne { 1 0 div } if"), kRODAOk);
        EXPECT_EQ(errorTexts(), "");

        // A syntax error is a job error too.
        EXPECT_EQ(run("1 2 ) 3"), kRODAOk);
        EXPECT_EQ(errorTexts(), "%%[ Error: syntaxerror; OffendingCommand: ) ]%%\n" + kFlushing);
        EXPECT_EQ(run("3 4 add pop"), kRODAOk);
        EXPECT_EQ(errorTexts(), "");
        EXPECT_EQ(run("1 0 div"), kRODAOk);
        EXPECT_EQ(errorTexts(), "%%[ Error: undefinedresult; OffendingCommand: div ]%%\n" + kFlushing);
    }
    {
        SCOPED_TRACE("standard output");
        outputOperatorsEnsure();
        EXPECT_EQ(run("(hello) print flush"), kRODAOk);
        EXPECT_EQ(printed, "hello");
        printed.clear();
        // Output written without flush waits in its buffer while the job
        // waits for more input, and goes out at the end of the job.
        EXPECT_EQ(RODAExecutePostScript("(a) print ", 10), kRODAOk);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(RODAExecutePostScript("(b) print 1 0 div (c) print", 27), kRODAOk);
        EXPECT_EQ(RODAEndOfFile(), kRODAOk);
        EXPECT_EQ(printed, "ab");
        EXPECT_EQ(errorTexts(), "%%[ Error: undefinedresult; OffendingCommand: div ]%%\n" + kFlushing);
        printed.clear();
        // More than a buffer's worth, in order.
        std::string expected;
        for (int i = 0; i < 300; ++i)
            expected += "0123456789";
        EXPECT_EQ(run("(" + expected + ") print (!) print"), kRODAOk);
        EXPECT_EQ(printed, expected + "!");
        printed.clear();
    }
    {
        SCOPED_TRACE("interrupt and timeout");
        // The signals' handlers take nothing from the job's operands: the
        // command they report is the signal itself.
        EXPECT_EQ(RODAExecutePostScript("1 pop 5 ", 8), kRODAOk);
        EXPECT_EQ(RODAInterrupt(), kRODAOk);
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(RODAExecutePostScript("2 pop", 5), kRODAOk);
        EXPECT_EQ(RODAEndOfFile(), kRODAOk);
        EXPECT_EQ(errorTexts(), "%%[ Error: interrupt; OffendingCommand: interrupt ]%%\n" + kFlushing);
        // The request does not outlive its job.
        EXPECT_EQ(RODAExecutePostScript("3 pop 6 ", 8), kRODAOk);
        EXPECT_EQ(RODATimeout(), kRODAOk);
        EXPECT_EQ(RODAEndOfFile(), kRODAOk);
        EXPECT_EQ(errorTexts(), "%%[ Error: timeout; OffendingCommand: timeout ]%%\n" + kFlushing);
        EXPECT_EQ(run("4 pop"), kRODAOk);
        EXPECT_EQ(errorTexts(), "");
    }

    {
        SCOPED_TRACE("a long loop alone keeps its thread, and still hears the host");
        std::int32_t quantum = schedulerQuantum();
        schedulerSetQuantum(10);
        // About 20000 engine ticks: 2000 quanta, each of which used to be two
        // hand-overs between threads.
        OsEventCounts before = os_eventCounts();
        EXPECT_EQ(run("0 1 1 10000 { add } for 50005000 ne { 1 0 div } if"), kRODAOk);
        OsEventCounts after = os_eventCounts();
        EXPECT_EQ(errorTexts(), "");
        EXPECT_LT(after.posts - before.posts, 50u);
        EXPECT_LT(after.waits - before.waits, 50u);

        // Another task of the board gets its turn while the loop runs, and
        // its interrupt ends the job.
        TaskId poke = taskSpawn("tPoke", 100, 0, 0, [] {
            while (printed.find("go") == std::string::npos)
                taskDelay(0);
            RODAInterrupt();
        });
        ASSERT_NE(poke, ERROR);
        EXPECT_EQ(run("(go) print flush 0 1 1 2000000 { pop } for (done) print"), kRODAOk);
        EXPECT_EQ(printed, "go");
        EXPECT_EQ(errorTexts(), "%%[ Error: interrupt; OffendingCommand: interrupt ]%%\n" + kFlushing);
        printed.clear();
        schedulerSetQuantum(quantum);
    }

    // Parameters of the sets "system" and "user" through the registry.
    RODAParameter p{"MaxLocalVM", -1, 0};
    EXPECT_EQ(RODAGetParameter("user", &p), kRODAOk);
    EXPECT_EQ(p.kind, 1);
    EXPECT_GT(p.value, 0);
    RODAParameter missing{"NoSuchParameter", -1, 0};
    EXPECT_EQ(RODAGetParameter("user", &missing), kRODABadArgument);
    EXPECT_EQ(RODAGetParameter("shadow_params", &p), kRODABadArgument);
    EXPECT_TRUE(messages.empty());
    expectMessage(RODAGetParameter(nullptr, &p), kRODABadArgument, "RODAGetParameter: NULL setName or parameter.\n");
    expectMessage(RODAGetParameter("user", nullptr), kRODABadArgument, "RODAGetParameter: NULL setName or parameter.\n");

    // Stop in the middle of a job: what it has not read is dropped, and the
    // cut-off token is no error.
    outputOperatorsEnsure();
    EXPECT_EQ(RODAExecutePostScript("(kept) print (dro", 17), kRODAOk);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
    EXPECT_EQ(printed, "kept");
    EXPECT_TRUE(messages.empty()) << messages[0].text;
    printed.clear();

    // Start again, stop and finalise.
    expectMessage(RODAExecutePostScript("1", 1), kRODANoInstance, "RODAExecutePostScript: Invalid interpreter.\n");
    device = goodDevice();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("1 0 div"), kRODAOk);
    EXPECT_EQ(errorTexts(), "%%[ Error: undefinedresult; OffendingCommand: div ]%%\n" + kFlushing);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
    EXPECT_EQ(RODAFinalize(), kRODAOk);
    EXPECT_EQ(RODAFinalize(), kRODAFinalised);
    EXPECT_EQ(RODAExecutePostScript("1", 1), kRODANotInitialised);
    EXPECT_EQ(RODAStartInterpreter(&device), kRODANotInitialised);
    EXPECT_EQ(ZUVUDudaravuvo(&init), kRODAAlreadyInitialised);
    EXPECT_TRUE(messages.empty());
}

// A job may catch the interrupt or timeout it is asked to end with; the
// host's RODAEndJob then ends it whatever it catches: no stopped, errordict
// handler or handleerror of the job's sees it.  The job's error is
// reported as the signal it was first asked to end with, the rest of its
// data is flushed, its save restored, and the next job runs as on a fresh
// interpreter.  A job that obeys its first request ends as before.
TEST_F(RodaTest, AJobThatCatchesItsEndIsEndedAllTheSame)
{
    initialise();
    RODADeviceRecord device = goodDevice();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    outputOperatorsEnsure();
    // No job: nothing to end.
    EXPECT_EQ(RODAEndJob(), kRODAOk);

    // Each job prints "go" once it would catch its first request and
    // "caught" once it has caught it; the host asks once more only then.
    struct Case {
        const char* what;
        const char* job;
        bool timeout;
    };
    const char* stoppedLoop = "true { { { (go) print flush } if { } loop } stopped pop (caught) print flush false } loop";
    const char* handlers = "errordict /interrupt { (caught) print flush } put "
                           "errordict /timeout { (caught) print flush } put (go) print flush { } loop";
    const Case cases[] = {
        {"stopped around a loop, in a loop", stoppedLoop, false},
        {"the same for the timeout", stoppedLoop, true},
        {"its own signal handlers", handlers, false},
        {"its own signal handlers, the timeout", handlers, true},
        {"a handleerror that never returns",
         "errordict /handleerror { (caught) print flush { } loop } put (go) print flush { } loop", false},
        {"save, stopped and restore in a loop",
         "/kept 1 def true { save exch { { (go) print flush } if /kept 2 def { } loop } stopped pop "
         "(caught) print flush restore false } loop",
         true},
        {"a save of its own left open",
         "save pop /kept 3 def { (go) print flush { } loop } stopped pop (caught) print flush { } loop", false},
    };
    static bool timeout = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timeout = c.timeout;
        TaskId host = taskSpawn("tHost", 100, 0, 0, [] {
            while (printed.find("go") == std::string::npos)
                taskDelay(0);
            if (timeout)
                RODATimeout();
            else
                RODAInterrupt();
            while (printed.find("caught") == std::string::npos)
                taskDelay(0);
            RODAEndJob();
        });
        ASSERT_NE(host, ERROR);
        std::string job = c.job;
        EXPECT_EQ(RODAExecutePostScript(job.data(), std::int32_t(job.size())), kRODAOk);
        EXPECT_EQ(RODAExecutePostScript(" (not reached) print", 20), kRODAOk);
        EXPECT_EQ(RODAEndOfFile(), kRODAOk);
        EXPECT_EQ(printed, "gocaught");
        const char* signal = c.timeout ? "timeout" : "interrupt";
        EXPECT_EQ(errorTexts(), std::string("%%[ Error: ") + signal + "; OffendingCommand: " + signal + " ]%%\n" +
                                    kFlushing);
        printed.clear();
        // The next job: a clean interpreter, its error reported by the
        // standard handlers.
        EXPECT_EQ(run("count 0 ne { 1 0 div } if /kept where { pop 1 0 div } if (next) print flush nosuchname"),
                  kRODAOk);
        EXPECT_EQ(printed, "next");
        EXPECT_EQ(errorTexts(), "%%[ Error: undefined; OffendingCommand: nosuchname ]%%\n" + kFlushing);
        printed.clear();
    }

    // An end asked once the job has ended (its error reported, the rest of
    // its data being flushed) changes nothing for it or the next job.
    EXPECT_EQ(RODAExecutePostScript("(go) print flush 1 0 div ", 25), kRODAOk);
    EXPECT_EQ(RODAEndJob(), kRODAOk);
    EXPECT_EQ(RODAExecutePostScript("(not reached) print", 19), kRODAOk);
    EXPECT_EQ(RODAEndOfFile(), kRODAOk);
    EXPECT_EQ(printed, "go");
    EXPECT_EQ(errorTexts(), "%%[ Error: undefinedresult; OffendingCommand: div ]%%\n" + kFlushing);
    printed.clear();
    EXPECT_EQ(run("(next) print flush"), kRODAOk);
    EXPECT_EQ(printed, "next");
    EXPECT_EQ(errorTexts(), "");
    printed.clear();
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// A request the host makes while its job's end of data is being run is for
// that job only.  The host's timer may raise the progress word at any time:
// here it is raised for good, with the engine's own look at it off, so that
// the progress procedure runs after every round of the run and asks each
// time, the last round (the server waiting in the next job's frame for its
// data) included.  Once the server has finished the job the request reaches
// nothing, and the next job runs whole.
TEST_F(RodaTest, ARequestForAJobThatHasEndedNeverReachesTheNext)
{
    static std::uint32_t word = 0;
    static std::int32_t (*ask)() = nullptr;
    static int asks = 0;
    init.progressFlag = &word;
    initialise();
    RODADeviceRecord device = goodDevice();
    // A request that readies the server makes one more round: the asks are
    // bounded, so that a run the requests keep going still ends.
    device.progress = [](RODADeviceDescription*, std::intptr_t) {
        if (ask && asks < 200) {
            ++asks;
            ask();
        }
    };
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    hostWatchEnable(0);
    word = 1;
    struct Case {
        const char* what;
        std::int32_t (*ask)();
        bool timeoutFirst; // the job catches a timeout asked while it runs
    };
    const Case cases[] = {
        {"an interrupt", RODAInterrupt, false},
        {"a timeout", RODATimeout, false},
        {"an end whatever the job catches", RODAEndJob, false},
        {"an end after a caught timeout", RODAEndJob, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The job stops before its end of data, which the server then skips.
        std::string job = "(one) print flush stop\n";
        if (c.timeoutFirst) {
            job = "true { { (go) print flush } if { } loop } stopped pop (caught) print flush stop\n";
            TaskId host = taskSpawn("tHost", 100, 0, 0, [] {
                while (printed.find("go") == std::string::npos)
                    taskDelay(0);
                RODATimeout();
            });
            ASSERT_NE(host, ERROR);
        }
        EXPECT_EQ(RODAExecutePostScript(job.data(), std::int32_t(job.size())), kRODAOk);
        asks = 0;
        ask = c.ask;
        EXPECT_EQ(RODAEndOfFile(), kRODAOk);
        ask = nullptr;
        EXPECT_GT(asks, 0) << "the host asked while the job ended";
        printed.clear();
        errorTexts();
        EXPECT_EQ(run("(two) print flush"), kRODAOk);
        EXPECT_EQ(printed, "two");
        EXPECT_EQ(errorTexts(), "");
        printed.clear();
    }
    word = 0;
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// The controller names its directories by their absolute disk paths: the
// image is found and opened, the screen cache probed and jobs run.
TEST_F(RodaTest, DirectoriesNamedByAbsoluteDiskPaths)
{
    RODADirList vmSearch{"/scsi0/pesko/", nullptr};
    RODADirList own{"/scsi0/pesko/own/", nullptr};
    std::filesystem::create_directories(root / "disk" / "pesko" / "own");
    init.vmFileSearch = &vmSearch;
    init.persistentDirectory = &own;
    init.scratchDirectory = &own;
    ASSERT_EQ(ZUVUDudaravuvo(&init), kRODAOk) << (messages.empty() ? "" : messages[0].text);
    RODADeviceRecord device = goodDevice();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("(absolute) print flush"), kRODAOk);
    EXPECT_EQ(printed, "absolute");
    EXPECT_EQ(errorTexts(), "");
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// The system parameter StartupMode decides whether the start-up file runs
// as the first job at start.  Each mode initialises a process of its own.
class RodaStartupTest : public RodaTest, public ::testing::WithParamInterface<int> {};

TEST_P(RodaStartupTest, TheStartupFileRunsOnlyInStartupModeOne)
{
    std::ofstream(root / "disk" / "pesko" / "startup.ps") << "(started) print flush\n";
    ASSERT_EQ(ZUVUDudaravuvo(&init), kRODAOk) << (messages.empty() ? "" : messages[0].text);
    ParamItem mode{"StartupMode", {}};
    mode.value.integer = GetParam();
    paramSetOne("system", &mode, 1, 0);
    RODADirList here{"", nullptr};
    RODADeviceRecord device = goodDevice();
    device.startupSearch = &here;
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(printed, GetParam() == 1 ? "started" : "");
    EXPECT_EQ(errorTexts(), "");
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

INSTANTIATE_TEST_SUITE_P(Modes, RodaStartupTest, ::testing::Values(0, 1));

// With a progress word the host must give a progress procedure, which long
// computations then call while the word is set.
TEST_F(RodaTest, AProgressWordNeedsAProgressProcedure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::uint32_t word = 0;
            static int calls = 0;
            init.progressFlag = &word;
            bool ok = ZUVUDudaravuvo(&init) == kRODAOk;
            RODADeviceRecord d = goodDevice();
            ok = ok && RODAStartInterpreter(&d) == kRODABadArgument && messages.size() == 1 &&
                 messages[0].text == "Must have progress procedure after progressFlag specified.\n";
            d.progress = [](RODADeviceDescription*, std::intptr_t) { ++calls; };
            ok = ok && RODAStartInterpreter(&d) == kRODAOk;
            progressReport();
            ok = ok && calls == 0;
            word = 1;
            progressReport();
            ok = ok && calls == 1;
            removeFolder();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A failed initialisation cannot be repeated with success, so each of
// these runs in a process of its own.
TEST_F(RodaTest, RefusedDirectoriesScreenCacheAndOptionsFailInitialisation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RODADirList second{"/tmp/", nullptr};
    RODADirList two{persistentPath.c_str(), &second};
    init.scratchDirectory = &two;
    EXPECT_EXIT(
        {
            std::int32_t r = ZUVUDudaravuvo(&init);
            removeFolder();
            std::_Exit(r);
        },
        testing::ExitedWithCode(kRODABadArgument), "");
    init.scratchDirectory = &persistent;
    RODADirList unwritable{"/proc/no-such-folder/", nullptr};
    init.persistentDirectory = &unwritable;
    // The message and the result carry the same code.
    EXPECT_EXIT(
        {
            std::int32_t r = ZUVUDudaravuvo(&init);
            bool agree = messages.size() == 1 && messages[0].code == r &&
                         messages[0].text == "Cannot write disk-based screen cache (/proc/no-such-folder/PSscreen).\n";
            removeFolder();
            std::_Exit(agree ? r : 100);
        },
        testing::ExitedWithCode(kRODAFileMissing), "");
    init.persistentDirectory = &persistent;
    RODAParamOption option{"Colour", kHostParamSet, 0, {0}, nullptr};
    init.hostParameters = &option;
    EXPECT_EXIT(
        {
            std::int32_t r = ZUVUDudaravuvo(&init);
            bool agree = messages.size() == 1 && messages[0].code == r &&
                         messages[0].text == "Undefined parameter option.\n";
            removeFolder();
            std::_Exit(agree ? r : 100);
        },
        testing::ExitedWithCode(kRODABadArgument), "");
}

// The screen cache's limit file is probed on the disk: an existing one must
// open for appending and is kept, a missing one must be creatable and is
// removed again.  Each case initialises a process of its own.
TEST_F(RodaTest, TheScreenCacheLimitFileIsProbedOnTheDisk)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path screens = root / "disk" / "pesko" / "own" / "PSscreen";
    const std::filesystem::path limit = screens / "PSmaxscr";
    struct Case {
        const char* what;
        bool exists;
        bool readOnly;
        std::int32_t result;
        bool kept;
    };
    const Case cases[] = {
        {"missing", false, false, kRODAOk, false},
        {"writable", true, false, kRODAOk, true},
        {"read-only", true, true, kRODAFileMissing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(screens);
        if (c.exists) {
            std::filesystem::create_directories(screens);
            std::ofstream(limit) << "4096";
            if (c.readOnly)
                std::filesystem::permissions(limit, std::filesystem::perms::owner_read);
        }
        EXPECT_EXIT(
            {
                std::int32_t r = ZUVUDudaravuvo(&init);
                bool message = r == kRODAOk ? messages.empty()
                                            : messages.size() == 1 && messages[0].code == r &&
                                                  messages[0].text ==
                                                      "Cannot write disk-based screen cache (own/PSscreen).\n";
                std::_Exit(message ? r : 100);
            },
            testing::ExitedWithCode(c.result), "");
        EXPECT_EQ(std::filesystem::exists(limit), c.kept);
        if (c.kept) {
            std::ifstream in(limit);
            std::string text;
            in >> text;
            EXPECT_EQ(text, "4096");
        }
    }
}

// The plain text of a file written in the parameters file's cipher.
std::string decryptParams(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint16_t key = kParamsFileKey;
    std::string plain;
    for (char ch : cipher) {
        auto c = std::uint8_t(ch);
        plain += char(c ^ (key >> 8));
        key = cryptKeyNext(key, c);
    }
    return plain.size() >= 4 ? plain.substr(4) : "";
}

// Settings and the page count survive a restart through the parameters
// file, which holds no password that could be read back; the
// persistent-parameter file is read before the boot; a factory reset
// leaves only the page count.
TEST_F(RodaTest, ParametersSurviveARestartWithoutTheirPasswords)
{
    const std::filesystem::path folder = root / "disk" / "pesko";
    std::filesystem::create_directories(folder / "own");
    // MaxScreenStorage is raised to its least; an unknown name is skipped;
    // the malformed line ends the reading.
    std::ofstream(folder / "own" / "PSeerom") << "MaxScreenStorage 1000\nBogus 5\nMaxSourceList 16384\n"
                                                 "MaxFontCache x\nMaxStoredScreenCache 5\n";
    ASSERT_NO_FATAL_FAILURE(initialise());
    // The test's kernel has no clock: refusals do not wait here.
    paramRefusalWaitSet(0);
    auto shadow = [](const char* name) {
        ParamValue v{};
        EXPECT_TRUE(paramGet(kParamShadowSet, name, &v)) << name;
        return v.integer;
    };
    EXPECT_EQ(shadow("system.MaxScreenStorage"), 65536);
    EXPECT_EQ(shadow("system.MaxSourceList"), 16384);
    EXPECT_EQ(shadow("system.MaxStoredScreenCache"), 8388608);

    RODADeviceRecord device = goodDevice();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("<< /PrinterName (a\\(b\\310) /SystemParamsPassword (s3cret) /JobTimeout 20 >> setsystemparams"),
              kRODAOk);
    // PageCount is taken only from the parameters file at start.
    EXPECT_EQ(run("<< /Password (s3cret) /PageCount 99 >> setsystemparams"), kRODAOk);
    // A job may not read the interpreter's files while a password is set.
    EXPECT_EQ(run("(PSparams) (r) file"), kRODAOk);
    EXPECT_NE(errorTexts().find("invalidaccess; OffendingCommand: file"), std::string::npos);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);

    std::string text = decryptParams(folder / "PSparams");
    EXPECT_EQ(text.rfind("<<\n  /CurInputDevice (%RODA%)\n", 0), 0u) << text;
    EXPECT_NE(text.find("  /PrinterName (a\\(b\\310)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  /PageCount 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  /system.SystemParamsPassword (pbkdf2-sha256$"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 19), ">> setsystemparams\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "PSparams.new"));
    std::ifstream eerom(folder / "own" / "PSeerom");
    std::string lines((std::istreambuf_iterator<char>(eerom)), std::istreambuf_iterator<char>());
    EXPECT_EQ(lines, "MaxFontCache 204800\nMaxHWRenderingBuffer 60000\nMaxScreenStorage 65536\n"
                     "MaxSourceList 16384\nMaxStoredScreenCache 8388608\n");

    // The next start takes the name back; the password is gone with the
    // instance that had it.
    printed.clear();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("currentsystemparams dup /PrinterName get print /StartupMode get 1 eq { (:1) print } if flush"),
              kRODAOk);
    EXPECT_EQ(printed, "a(b\310:1");
    EXPECT_EQ(errorTexts(), "");
    // FactoryDefaults needs the password once one is set.
    EXPECT_EQ(run("<< /SystemParamsPassword (pw) >> setsystemparams "
                  "<< /FactoryDefaults true >> { setsystemparams } stopped { (refused) print flush } if"),
              kRODAOk);
    EXPECT_EQ(printed, "a(b\310:1refused");
    EXPECT_EQ(run("<< /Password (pw) /FactoryDefaults true >> setsystemparams"), kRODAOk);
    EXPECT_EQ(errorTexts(), "");
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
    EXPECT_EQ(decryptParams(folder / "PSparams"), "<<\n  /PageCount 0\n>> setsystemparams\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "own" / "PSeerom"));

    printed.clear();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("currentsystemparams /PrinterName get print flush"), kRODAOk);
    EXPECT_EQ(printed, "test");
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// What the host's parameter-changed procedure heard: "set name=value"
// for integers, "set name" for the rest.
std::vector<std::string> heardChanges;

void hearChange(const char* setName, RODAParameter* parameter)
{
    std::string line = std::string(setName) + " " + parameter->name;
    if (parameter->kind == 1)
        line += "=" + std::to_string(parameter->value);
    heardChanges.push_back(line);
}

// The host hears the new values of the sets it asked for, never the start
// password, and nothing of a set it did not ask for.
TEST_F(RodaTest, TheHostHearsParameterChangesOfTheSetsItAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(initialise());
    RODADeviceRecord device = goodDevice();
    device.parameterChanged = hearChange;
    device.reportSystemParamChanges = 1;
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    messages.clear();
    heardChanges.clear();
    EXPECT_EQ(run("<< /JobTimeout 20 /StartJobPassword (x) >> setsystemparams "
                  "<< /WaitTimeout 70 >> setuserparams"),
              kRODAOk);
    EXPECT_EQ(errorTexts(), "");
    auto heard = [](const std::string& line) {
        return std::count(heardChanges.begin(), heardChanges.end(), line);
    };
    EXPECT_GE(heard("system JobTimeout=20"), 1);
    for (const std::string& change : heardChanges) {
        EXPECT_EQ(change.find("StartJobPassword"), std::string::npos) << change;
        EXPECT_EQ(change.rfind("user ", 0), std::string::npos) << change;
    }
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);

    // Asked for the user set only (the record starts again without the
    // ring the last instance had).
    device.reportSystemParamChanges = 0;
    device.reportUserParamChanges = 1;
    device.description.rasterBuffers = nullptr;
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    messages.clear();
    heardChanges.clear();
    EXPECT_EQ(run("<< /JobTimeout 30 >> setsystemparams << /WaitTimeout 70 >> setuserparams"), kRODAOk);
    EXPECT_EQ(errorTexts(), "");
    EXPECT_EQ(heard("system JobTimeout=30"), 0);
    EXPECT_GE(heard("user WaitTimeout=70"), 1);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// A big-endian word of the bytes at the offset.
std::uint32_t wordAt(const std::string& bytes, std::size_t offset)
{
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < 4; ++i)
        w = (w << 8) | std::uint8_t(bytes.at(offset + i));
    return w;
}

// The fatal hook publishes the address, and a live instance leaves a crash
// file beside its parameters file: the record, the instance with its page
// number within the job (pages printed since the job began), and the
// parameter files.
TEST_F(RodaTest, TheFatalHookLeavesACrashFileWithThePageNumber)
{
    const std::filesystem::path folder = root / "disk" / "pesko";
    std::filesystem::create_directories(folder / "params");
    ASSERT_NO_FATAL_FAILURE(initialise());
    RODADeviceRecord device = goodDevice();
    RODADirList paramsFolder{"params/", nullptr};
    device.paramsDirectories = &paramsFolder;
    device.userData = 0x1234;
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    messages.clear();
    const std::string job = "<< /PrinterName (crashed) >> setsystemparams\n";
    ASSERT_EQ(RODAExecutePostScript(job.data(), std::int32_t(job.size())), kRODAOk);
    std::int32_t pages = pageCountGet();
    pageCountAdd(3);
    EXPECT_EQ(pageCountGet(), pages + 3);

    const std::size_t instanceStart = 4 + 20 + 4;
    const std::size_t pageNumberAt = instanceStart + 69 * 4;
    RODACantHappen(0x24001161u);
    expectMessage(kRODASystem, kRODASystem, "PostScript interpreter internal error.  Cannot continue.\n");
    ParamValue address{};
    ASSERT_TRUE(paramGet("system", "FatalErrorAddress", &address));
    EXPECT_EQ(std::uint32_t(address.integer), 0x24001161u);
    // The decrypted file less its four leading bytes.
    std::string crash = decryptParams(folder / "params" / "PScrash");
    ASSERT_EQ(crash.size(), 4 + 20 + 4 + 420u);
    EXPECT_EQ(wordAt(crash, 0), 20u);
    EXPECT_EQ(wordAt(crash, 4), 2u);
    EXPECT_EQ(wordAt(crash, 16), 0x24001161u);
    EXPECT_EQ(wordAt(crash, 24), 420u);
    EXPECT_EQ(wordAt(crash, instanceStart + 2 * 4), 1u);  // the description's type
    EXPECT_EQ(wordAt(crash, instanceStart + 56 * 4), 0x1234u);  // the user data
    EXPECT_EQ(wordAt(crash, pageNumberAt), 4u);
    EXPECT_FALSE(std::filesystem::exists(folder / "params" / "PScrash.new"));

    // The job's end starts the page number again at 1.
    ASSERT_EQ(RODAEndOfFile(), kRODAOk);
    EXPECT_NE(decryptParams(folder / "params" / "PSparams").find("/PrinterName (crashed)"), std::string::npos);
    pageCountAdd(2);
    RODACantHappen(7);
    messages.clear();
    crash = decryptParams(folder / "params" / "PScrash");
    ASSERT_EQ(crash.size(), 4 + 20 + 4 + 420u);
    EXPECT_EQ(wordAt(crash, 16), 7u);
    EXPECT_EQ(wordAt(crash, pageNumberAt), 3u);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);

    // Without an instance only the address is published.
    std::filesystem::remove(folder / "params" / "PScrash");
    RODACantHappen(9);
    expectMessage(kRODASystem, kRODASystem, "PostScript interpreter internal error.  Cannot continue.\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "params" / "PScrash"));

    // A parameters path without a folder ("PSparams") has no place for a
    // crash file, though the parameter files are still written.
    RODADeviceRecord plain = goodDevice();
    ASSERT_EQ(RODAStartInterpreter(&plain), kRODAOk);
    messages.clear();
    ASSERT_EQ(RODAExecutePostScript(job.data(), std::int32_t(job.size())), kRODAOk);
    RODACantHappen(11);
    expectMessage(kRODASystem, kRODASystem, "PostScript interpreter internal error.  Cannot continue.\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "PSparams"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().filename(), "PScrash") << entry.path();
    EXPECT_EQ(RODAEndOfFile(), kRODAOk);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// Extensions: the init record takes none; the device record takes a
// frame-buffer start on a 4-byte boundary; the halftone extension is not
// supported here.
TEST_F(RodaTest, TheInitRecordTakesNoExtension)
{
    RODAFBStartExtension frame{{kRODAExtensionFrameBufferStart, nullptr}, 8};
    init.extensions = &frame;
    expectMessage(ZUVUDudaravuvo(&init), kRODABadArgument, "Invalid RODAFBStartExtension.\n");
}

TEST_F(RodaTest, DeviceExtensionsAndTheProcSetOperators)
{
    ASSERT_NO_FATAL_FAILURE(initialise());
    RODADeviceRecord device = goodDevice();
    RODAFBStartExtension frame{{kRODAExtensionFrameBufferStart, nullptr}, 6};
    RODAType9HalftoneExtension halftone{{kRODAExtensionType9Halftone, nullptr}, "<< >>", 5};
    RODAExtension reserved{kRODAExtensionReserved, nullptr}, unknown{77, nullptr};
    const std::pair<RODAExtension*, const char*> refused[] = {
        {&frame.head, "Invalid RODAFBStartExtension.\n"},
        {&halftone.head, "Unsupported RODAExtension type.\n"},
        {&reserved, "Unsupported RODAExtension type.\n"},
        {&unknown, "Unknown RODAExtension type.\n"},
    };
    for (const auto& [extension, text] : refused) {
        device.extensions = extension;
        expectMessage(RODAStartInterpreter(&device), kRODABadArgument, text);
    }
    frame.start = 8;
    device.extensions = &frame;
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("1183615869 internaldict /oemOperator get dup length 32 eq { (32 ) print } if "
                  "7 get exec (slot ) print true serverdict /endjob get exec "
                  "1183615869 internaldict /faxmodemoption get exec { (fax) } { (nofax) } ifelse print flush"),
              kRODAOk);
    EXPECT_EQ(printed, "32 slot nofax");
    EXPECT_EQ(errorTexts(), "");
    printed.clear();
    EXPECT_EQ(run("/RODA /ProcSet findresource /variables get dup /memoryInitialSize get 12 string cvs print "
                  "dup /scratchFilePath get ( ) print print /emulatePSFileSystem get { ( emulated) print } if "
                  "/RODAHalftonePhase /ProcSet findresource /currenthalftonephase get exec add 0 eq "
                  "{ ( phase) print } if flush"),
              kRODAOk);
    EXPECT_EQ(printed, "16777216 own/ emulated phase");
    EXPECT_EQ(errorTexts(), "");
    // Without its body a slot fails as the lookup does.
    EXPECT_EQ(run("1183615869 internaldict /oemProcedure undef 1183615869 internaldict /oemOperator get 7 get exec"),
              kRODAOk);
    EXPECT_NE(errorTexts().find("undefined; OffendingCommand: get"), std::string::npos);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// The Type 9 halftone extension is refused, yet its text stays the
// converter of HalftoneType 9 dictionaries: sethalftone runs the latest
// text and installs the dictionary it leaves, letting the previous one go;
// what the text leaves is checked as any halftone, and an error in the text
// is the job's error.
TEST_F(RodaTest, TheType9HalftoneTextConvertsType9Dictionaries)
{
    ASSERT_NO_FATAL_FAILURE(initialise());
    RODADeviceRecord device = goodDevice();
    auto startWith = [&](const std::string& text) {
        RODAType9HalftoneExtension halftone{{kRODAExtensionType9Halftone, nullptr}, text.c_str(),
                                            std::int32_t(text.size())};
        device.extensions = &halftone.head;
        device.description.rasterBuffers = nullptr;  // the last instance's ring went with it
        messages.clear();
        expectMessage(RODAStartInterpreter(&device), kRODABadArgument, "Unsupported RODAExtension type.\n");
        device.extensions = nullptr;
        ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
        messages.clear();
        printed.clear();
    };
    const std::string install = "<< /HalftoneType 9 >> sethalftone ";
    startWith("(A) print << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <40> >>");
    EXPECT_EQ(run(install + "currenthalftone /HalftoneType get 5 string cvs print flush"), kRODAOk);
    EXPECT_EQ(printed, "A9");
    EXPECT_EQ(errorTexts(), "");
    const int freeSlots = handleFreeCount();
    EXPECT_EQ(run(install + "flush"), kRODAOk);
    EXPECT_EQ(printed, "A9A");
    EXPECT_EQ(handleFreeCount(), freeSlots);
    EXPECT_EQ(errorTexts(), "");
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);

    // A later extension's text replaces the earlier one; the dictionary it
    // makes is the one sethalftone checks.
    const std::pair<const char*, const char*> texts[] = {
        {"(B) print << /HalftoneType 3 /Width 1 /Height 1 >>", "undefined; OffendingCommand: sethalftone"},
        {"(C) print 5", "typecheck"},
        {"(D) print nosuchhalftoneword", "undefined; OffendingCommand: nosuchhalftoneword"},
    };
    for (const auto& [text, error] : texts) {
        startWith(text);
        EXPECT_EQ(run(install + "(unreached) print"), kRODAOk);
        EXPECT_EQ(printed, std::string(1, text[1])) << text;
        EXPECT_NE(errorTexts().find(error), std::string::npos) << text;
        EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
    }
}

// The host's external command: answers "pong:" and the command when the
// reply string has room, and notes the room it was given.
std::int32_t replyRoom = -1;

int pongCommand(RODADeviceDescription*, const char* command, std::int32_t length, char* result,
                std::int32_t* resultLength, void* argument)
{
    replyRoom = *resultLength;
    std::string answer = "pong:" + std::string(command, std::size_t(length));
    if (reinterpret_cast<std::intptr_t>(argument) != 0x55 || std::int32_t(answer.size()) > *resultLength)
        return 0;
    std::copy(answer.begin(), answer.end(), result);
    *resultLength = std::int32_t(answer.size());
    return 1;
}

// externalcommand reaches the device record's procedure with the reply
// string's room; engineconfiguration and engineOrientation show the
// instance's description.
TEST_F(RodaTest, TheExternalCommandAndTheEngineDescription)
{
    ASSERT_NO_FATAL_FAILURE(initialise());
    RODADeviceRecord device = goodDevice();
    device.externalCommand = pongCommand;
    device.userData = 0x55;
    device.description.colorModel = 1;
    device.description.reserved9[0] = 6;  // the RGB map's reds
    device.description.resolutionX = 600;
    device.description.resolutionY = 300;
    device.description.longEdgeScan = 1;
    device.description.marginLeft = 12;
    device.description.inputTrays = 3;
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    messages.clear();
    const std::string roda = "/RODA /ProcSet findresource ";
    EXPECT_EQ(run(roda + "/externalcommand get dup (ping) 20 string 3 -1 roll exec { (ok ) print } if print "
                         "(ping) 6 string 3 -1 roll exec { (ok) print } if length ( ) print 5 string cvs print flush"),
              kRODAOk);
    // A refused command still gives the reply string shortened to the length
    // the procedure left: it left the room it was given.
    EXPECT_EQ(printed, "ok pong:ping 6");
    EXPECT_EQ(replyRoom, 6);
    EXPECT_EQ(errorTexts(), "");
    // Operands that are not strings, a command that cannot be read and a
    // reply that cannot be written are refused.
    const std::pair<const char*, const char*> refused[] = {
        {"5 10 string", "typecheck"},
        {"(ping) /name", "typecheck"},
        {"(ping) noaccess 10 string", "invalidaccess"},
        {"(ping) 10 string readonly", "invalidaccess"},
    };
    for (const auto& [operands, error] : refused) {
        EXPECT_EQ(run(std::string(operands) + " " + roda + "/externalcommand get exec"), kRODAOk);
        EXPECT_NE(errorTexts().find(std::string(error) + "; OffendingCommand: externalcommand"), std::string::npos)
            << operands;
    }
    printed.clear();
    EXPECT_EQ(run(roda + "/engineconfiguration get exec dup /rasterImage get dup /orientation get "
                         "/longEdgeScan get { (long ) print } if dup /resolution get { cvi 5 string cvs print ( ) print "
                         "} forall /margin get 0 get 5 string cvs print ( ) print dup /pixel get "
                         "/rgbColorMapParameters get /nReds get 5 string cvs print /inputTrays get ( ) print "
                         "5 string cvs print ( ) print " +
                         roda + "/variables get /engineOrientation get 5 string cvs print flush"),
              kRODAOk);
    EXPECT_EQ(printed, "long 600 300 12 6 3 2");
    EXPECT_EQ(errorTexts(), "");
    // engineOrientation is the description's: a job may not set it.
    EXPECT_EQ(run(roda + "/variables get /engineOrientation 3 put"), kRODAOk);
    EXPECT_NE(errorTexts().find("invalidaccess; OffendingCommand: put"), std::string::npos);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// statusdict's appletalktype reads and sets the EtherTalk set's type when
// the host has that set.
std::string etherTalkType = "LaserWriter";

int etherTalkProc(void*, HostParamRecord* parameter, int mode, HostParamRecord*)
{
    if (mode == kParamRead)
        parameter->value.text = etherTalkType.c_str();
    else
        etherTalkType = parameter->value.text;
    return 0;
}

TEST_F(RodaTest, TheAppleTalkTypeComesFromTheHostsEtherTalkSet)
{
    HostParamRecord type{"EtherTalkType", kHostParamText, 0, {}, nullptr};
    type.value.text = "LaserWriter";
    HostParamRecord set{"EtherTalk", kHostParamSet, 0, {}, &type};
    set.value.proc = etherTalkProc;
    RODAParamOption option{"Device", kHostParamSet, 0, {}, nullptr};
    option.value.pointer = &set;
    init.hostParameters = &option;
    ASSERT_NO_FATAL_FAILURE(initialise());
    RODADeviceRecord device = goodDevice();
    ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk);
    EXPECT_EQ(run("statusdict /appletalktype get print statusdict /appletalktype (Printer) put "
                  "( ) print statusdict /appletalktype get print flush"),
              kRODAOk);
    EXPECT_EQ(printed, "LaserWriter Printer");
    EXPECT_EQ(etherTalkType, "Printer");
    EXPECT_EQ(errorTexts(), "");
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

TEST(RodaStartString, HostPathsAreEscapedInTheirString)
{
    struct Case {
        std::string path;
        std::string escaped;
    };
    const Case cases[] = {
        {"/scsi0/ps/PSparams", "/scsi0/ps/PSparams"},
        {"dir (1)/PSparams", "dir \\(1\\)/PSparams"},
        {"a\\b)", "a\\\\b\\)"},
        {"x) pop (y", "x\\) pop \\(y"},
        {std::string("n\nl\x01\xff", 5), "n\\012l\\001\\377"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(postScriptStringEscape(c.path), c.escaped);
        std::string s = rodaStartString(false, c.path);
        EXPECT_NE(s.find("/rollfedmedia false put (" + c.escaped + ") /RODA /ProcSet findresource"), std::string::npos)
            << s;
    }
    std::string s = rodaStartString(true, "P");
    EXPECT_EQ(s.rfind("1183615869 internaldict /$pgdevicedict get /rollfedmedia true put (P) ", 0), 0u);
    EXPECT_NE(s.find("{ 3 (%stdin) (r) file (%stdout) (w) file 0 start  {0 (%stdin) (r) file (%stdout) (w) file 0 "
                     "//serverdict /server get exec} loop  } stopped {/handleerror load stopped pop systemdict /quit "
                     "get exec} if\n"),
              std::string::npos);
}

} // namespace rodaTest
