// The interpreter task on the built VM image: jobs arrive as task messages,
// their output goes back on the job's back channel, the sender is answered,
// and a cancel from the owner ends the job cancelled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "configFixture.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/rodaClient.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodaMain.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/bufferLib.h"
#include "host/service/jobLogEvents.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "host/system/startup.h"
#include "host/system/usrNetwork.h"
#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/opRegister.h"
#include "interp/fonts/makeFont.h"
#include "interp/memory/gc.h"
#include "output/compress.h"
#include "output/compressHost.h"
#include "server/jobLog.h"
#include "server/jobsAtWork.h"
#include "platform/memPart.h"

namespace rodaMainTest {
namespace {

class JobLoop : public ConfigTest {
protected:
    void prepareDisk() override
    {
        layAuthoredDisk();
        ConfigTest::prepareDisk();
        std::filesystem::copy_file(host("q415/q415128.epd"), host("q415/q415.epd"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string initdict() const override { return "INITIAL_VM=3000000\nMAX_RODA_VM=6000000\n"; }

    void SetUp() override
    {
        ConfigTest::SetUp();
        startupInstallHooks();
    }
    void TearDown() override
    {
        setupDone = 0;
        sysBootParams.other[0] = '\0';
        startupRemoveHooks();
        ConfigTest::TearDown();
    }

    // Whether the interpreter task is suspended for good (a fatal condition
    // of its own): nothing it would answer comes any more.
    static bool rodaSuspended()
    {
        TaskId roda = taskNameToId("roda");
        return roda != 0 && roda != TaskId(ERROR) && taskIsSuspended(roda);
    }

    // Steps the clock until the predicate holds (the interpreter runs on
    // host threads meanwhile), or until the interpreter task is suspended;
    // whether it did.
    template <typename F>
    bool pumpUntil(F done)
    {
        for (int i = 0; i < 600000; ++i) {
            if (done())
                return true;
            if (rodaSuspended())
                return done();
            kernelClockStep(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    // The next message on the queue; type 0 when none came.
    TaskMsg next(MsgQId q)
    {
        TaskMsg m;
        if (!pumpUntil([&] { return msgQReceive(q, &m, sizeof m, NO_WAIT) != ERROR; }))
            m = TaskMsg{};
        return m;
    }

    // Starts the interpreter task; false when it never got ready.
    bool startRoda()
    {
        std::filesystem::copy_file(imageFolder() + "/PostScript.VM", host("PostScript.VM"));
        std::strcpy(sysBootParams.other, "0800F1A2B3C4");
        S_FrameBuffersReset();
        ACSFrameModeReset();
        // The band memory the controller's start-up lays out: the
        // interpreter takes its raster buffers there when it starts.
        S_Config16MFrameBuffers(0xC0300000u, 0x280000);
        setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("roda", 50, VX_FP_TASK, 0, RODAMain);
        return pumpUntil([] { return semTake(setupDone, NO_WAIT) == OK; });
    }

    // The console captured, the queues a job's sender answers on and its
    // back channel made, the interpreter task started; whether it got ready.
    bool startJobLoop()
    {
        startCapture();
        notify = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
        back = msgQCreate(16, kTaskMsgLength, MSG_Q_FIFO);
        return startRoda();
    }
    MsgQId notify = 0;
    MsgQId back = 0;

    void sendData(const char* text)
    {
        char* buffer = S_GetBuffer(rodaBufferPool);
        ASSERT_NE(buffer, nullptr);
        std::int32_t n = std::int32_t(std::strlen(text));
        std::memcpy(buffer, text, std::size_t(n));
        S_SetBufferFull(rodaBufferPool, buffer);
        S_TaskMsgReadData(rodaMsgQ, buffer, n);
    }

    // What came back of a job: the back channel's text up to its end, the
    // answer to the job's end and the error text the job log recorded.
    struct Answer {
        std::string output;
        bool ended = false;
        int end = -1;
        std::string error;
        std::vector<int> logged; // the jobs whose log entry was ended (finished or aborted)
    };

    // Sends a job of documents, each a list of buffers, whole, and waits
    // for its answer.
    Answer sendJob(const std::vector<std::vector<const char*>>& documents)
    {
        jobLogCallsClear();
        S_TaskMsgNewJob(rodaMsgQ, 0, back, jobWord(JobTcpIp, 0));
        for (std::size_t d = 0; d < documents.size(); ++d) {
            if (d > 0)
                S_TaskMsgSendBreak(rodaMsgQ);
            for (const char* buffer : documents[d])
                sendData(buffer);
            S_TaskMsgReadData(rodaMsgQ, nullptr, 0);
        }
        S_TaskMsgEndOfJob(rodaMsgQ, notify);
        Answer a;
        a.output = backChannel(back, &a.ended);
        a.end = next(notify).type;
        for (const JobLogCall& c : jobLogCalls()) {
            if (c.event == kJobLogErrorText)
                a.error = c.text;
            if (c.event == kJobLogFinished || c.event == kJobLogAborted)
                a.logged.push_back(c.job);
        }
        return a;
    }

    // The back channel's text up to the end of a document's data.
    std::string backChannel(MsgQId q, bool* ended)
    {
        std::string text;
        *ended = false;
        for (;;) {
            TaskMsg m = next(q);
            if (m.type != WriteData)
                return text;
            if (!m.b) {
                *ended = true;
                return text;
            }
            char* data = reinterpret_cast<char*>(m.b);
            text.append(data, std::size_t(m.c));
            sysFree(data);
        }
    }
};

TEST_F(JobLoop, AJobPrintsOnItsBackChannelAndACancelFromTheOwnerIsAnswered)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    int newJob = -1, endJob = -1, cancelled = -1, cancelledAtEnd = -1;
    std::string output;
    bool ended = false;
    if (ready) {
        S_TaskMsgNewJob(rodaMsgQ, notify, back, jobWord(JobTcpIp, 0));
        newJob = next(notify).type;
        sendData("%!\n(hello\n) print flush");
        S_TaskMsgReadData(rodaMsgQ, nullptr, 0);
        S_TaskMsgEndOfJob(rodaMsgQ, notify);
        output = backChannel(back, &ended);
        endJob = next(notify).type;

        // A second job that its owner cancels while it waits for more data.
        jobLogCallsClear();
        SetRODAOwnerTaskId(taskIdSelf());
        S_TaskMsgNewJob(rodaMsgQ, 0, back, jobWord(JobTcpIp, 0));
        sendData("(two) print flush\n");
        S_TaskMsgCancel(rodaMsgQ, notify);
        cancelled = next(notify).type;

        // A cancel that arrives when the job's end is already queued.
        S_TaskMsgNewJob(rodaMsgQ, 0, back, jobWord(JobTcpIp, 0));
        S_TaskMsgReadData(rodaMsgQ, nullptr, 0);
        S_TaskMsgEndOfJob(rodaMsgQ, 0);
        S_TaskMsgCancel(rodaMsgQ, notify);
        cancelledAtEnd = next(notify).type;
        SetRODAOwnerTaskId(0);
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    EXPECT_EQ(newJob, NotifyNewJob) << text;
    EXPECT_EQ(output, "hello\n") << text;
    EXPECT_TRUE(ended) << "the document's end reaches the back channel";
    EXPECT_EQ(endJob, NotifyEndOfJob) << text;
    EXPECT_EQ(cancelled, NotifyCancel) << text;
    EXPECT_EQ(cancelledAtEnd, NotifyCancel) << text;
    EXPECT_NE(text.find("RODA recvd cancel msg"), std::string::npos) << text;
    int coverEvents = 0;
    for (const JobLogCall& c : jobLogCalls())
        if (c.event == 20) {
            EXPECT_EQ(c.text, "0") << "a cancelled job never has a cover page";
            ++coverEvents;
        }
    EXPECT_GE(coverEvents, 1);
    TaskMsg stray;
    EXPECT_EQ(msgQReceive(notify, &stray, sizeof stray, NO_WAIT), ERROR) << "each cancel is answered once";
}

TEST_F(JobLoop, AJobServerThatFailsEndsItsJobAndTheInterpreterServesTheNextJob)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    Answer failed, after;
    if (ready) {
        // The server fails on the job's first data; what the job still
        // sends (a second document among it) is dropped.
        rodaFailNextRun();
        failed = sendJob({{"(lost) print flush\n", "(lost too) print flush\n"}, {"(third) print flush\n"}});
        after = sendJob({{"%!\n(after\n) print flush"}});
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    EXPECT_EQ(failed.end, NotifyEndOfJob) << "the failed job is answered: " << text;
    EXPECT_EQ(failed.output, "");
    EXPECT_TRUE(failed.ended) << "the failed job's back channel is ended";
    EXPECT_NE(failed.error.find("the interpreter failed"), std::string::npos) << failed.error;
    EXPECT_NE(text.find("RODA: the interpreter failed and is restarted."), std::string::npos) << text;
    EXPECT_EQ(after.output, "after\n") << text;
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.end, NotifyEndOfJob) << text;
}

// An operator that meets an impossible state of the interpreter: how a job
// is made to stop the interpreter's thread through the fatal hook.
void impossibleStateOp() { CantHappenForExport(0x24001161u); }

// A job that stops the interpreter's thread (the fatal hook suspends it)
// ends with its error, to its client and on the console; the interpreter is
// started afresh, the next job prints, a cancel is answered and nothing is
// left at work.  Every step of the job behind the fatal one (its data, a
// second document, its end) is met while the first is being ended.
TEST_F(JobLoop, AJobThatStopsTheInterpreterEndsWithItsErrorAndTheNextJobPrints)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    Answer failed, again, after;
    int cancelled = -1;
    std::size_t fatalsAfterFirst = 0;
    if (ready) {
        OperatorProc kept = operatorTable.procs[kOp_rrand];
        operatorTableSet(kOp_rrand, impossibleStateOp);
        failed = sendJob({{"%!\n(before\n) print flush rrand (never\n) print flush\n", "(lost) print flush\n"},
                          {"(third) print flush\n"}});
        fatalsAfterFirst = fatals().size();
        // The restarted interpreter meets the same state again: once more
        // it is started afresh (its report is a whole one, not one made
        // during the first).
        again = sendJob({{"%!\nrrand\n"}});
        operatorTableSet(kOp_rrand, kept);
        after = sendJob({{"%!\n(after\n) print flush"}});

        // A job its owner cancels while it waits for data.
        SetRODAOwnerTaskId(taskIdSelf());
        S_TaskMsgNewJob(rodaMsgQ, 0, back, jobWord(JobTcpIp, 0));
        sendData("(waiting) print flush\n");
        S_TaskMsgCancel(rodaMsgQ, notify);
        cancelled = next(notify).type;
        SetRODAOwnerTaskId(0);
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    const std::string report = "PostScript interpreter internal error.  Cannot continue.\n";
    EXPECT_EQ(failed.output, "before\n" + report) << text;
    EXPECT_TRUE(failed.ended) << "the failed job's back channel is ended";
    EXPECT_EQ(failed.end, NotifyEndOfJob) << "the failed job is answered: " << text;
    EXPECT_NE(failed.error.find("the interpreter failed"), std::string::npos) << failed.error;
    EXPECT_NE(text.find(report), std::string::npos) << text;
    EXPECT_NE(text.find("RODA: the interpreter failed and is restarted."), std::string::npos) << text;
    EXPECT_EQ(text.find("never"), std::string::npos) << text;
    EXPECT_EQ(text.find("third"), std::string::npos) << text;
    ASSERT_EQ(fatalsAfterFirst, 1u);
    EXPECT_EQ(fatals()[0].reason, "RODA: fatal interpreter error");
    EXPECT_EQ(again.output, report) << text;
    EXPECT_TRUE(again.ended);
    EXPECT_EQ(again.end, NotifyEndOfJob) << text;
    EXPECT_EQ(fatals().size(), 2u);
    EXPECT_EQ(after.output, "after\n") << text;
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.end, NotifyEndOfJob) << text;
    EXPECT_EQ(cancelled, NotifyCancel) << text;
    EXPECT_TRUE(jobsAtWork().empty());
    EXPECT_EQ(text.find("during a fatal report"), std::string::npos) << text;
}

// A job that opens files until one fails, kept where the job reaches them:
// how many it opened and why the next one failed.
constexpr const char* kOpenFilesJob =
    "%!\n/kept 100 array def /n 0 def\n"
    "{ { /name (f0000) def name 1 n 1000 add 4 string cvs putinterval\n"
    "    kept n name (w) file put /n n 1 add def } loop } stopped pop\n"
    "(opened ) print n 10 string cvs print ( ) print $error /errorname get 20 string cvs print (\n) print flush\n";

// Every job gets its whole share of the board's open files: the files a job
// leaves open are closed at its end, by its end or by the interpreter's
// restart when the job stops it, and no descriptor stays the interpreter's.
TEST_F(JobLoop, TheFilesAJobLeavesOpenAreClosedAtItsEndAndTheNextJobHasItsShare)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    Answer first, fatal, after;
    int heldBetween = -1, heldAfterFatal = -1;
    if (ready) {
        first = sendJob({{kOpenFilesJob}});
        heldBetween = os_jobFilesHeld();
        OperatorProc kept = operatorTable.procs[kOp_rrand];
        operatorTableSet(kOp_rrand, impossibleStateOp);
        fatal = sendJob({{kOpenFilesJob, "rrand\n"}});
        operatorTableSet(kOp_rrand, kept);
        heldAfterFatal = os_jobFilesHeld();
        after = sendJob({{kOpenFilesJob}});
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    const std::string share = "opened " + std::to_string(kOsJobFileShare) + " ioerror\n";
    EXPECT_EQ(first.output, share) << text;
    EXPECT_EQ(heldBetween, 0);
    EXPECT_EQ(fatal.output, share + "PostScript interpreter internal error.  Cannot continue.\n") << text;
    EXPECT_NE(text.find("RODA: the interpreter failed and is restarted."), std::string::npos) << text;
    EXPECT_EQ(heldAfterFatal, 0);
    EXPECT_EQ(after.output, share) << text;
    EXPECT_EQ(after.end, NotifyEndOfJob) << text;
}

// Where in a collection a fatal condition is made to strike: the marking
// of a local space's roots, of the global roots, or the step after marking.
enum class FailIn { Nowhere, LocalRoots, GlobalRoots, AfterMark };
std::atomic<FailIn> failIn{FailIn::Nowhere};
void failWhere(FailIn where)
{
    FailIn expected = where;
    if (failIn.compare_exchange_strong(expected, FailIn::Nowhere))
        CantHappenForExport(0x24001162u);
}

// A fatal condition anywhere in a collection (a local one or a full one, in
// its local or its global marking or after it) leaves the restarted
// interpreter whole: the job ends with its error and the next job finds
// its names, collects and prints.
TEST_F(JobLoop, AJobThatStopsTheInterpreterInsideACollectionLetsTheRestartServeTheNextJob)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    struct Case {
        FailIn where;
        const char* reclaim;
    };
    const Case cases[] = {{FailIn::LocalRoots, "2"},  {FailIn::LocalRoots, "1"}, {FailIn::GlobalRoots, "2"},
                          {FailIn::AfterMark, "2"},   {FailIn::AfterMark, "1"}};
    std::vector<Answer> failed, after;
    if (ready) {
        gcRootProcAddLocal([](void*, CollectorNode*) { failWhere(FailIn::LocalRoots); }, nullptr);
        GCRootProcAddGlobal([](void*, CollectorNode*) { failWhere(FailIn::GlobalRoots); }, nullptr);
        gcAfterMarkProcAdd([](void*, CollectorNode*) { failWhere(FailIn::AfterMark); }, nullptr);
        for (const Case& c : cases) {
            failIn = c.where;
            std::string job = std::string("%!\n(before\n) print flush 1000 array pop ") + c.reclaim +
                              " vmreclaim (never\n) print flush\n";
            failed.push_back(sendJob({{job.c_str()}}));
            failIn = FailIn::Nowhere;
            after.push_back(sendJob(
                {{"%!\n/a 1000 array def 2 vmreclaim 1 vmreclaim (after\n) print 2 vmreclaim a length == flush\n"}}));
        }
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    const std::string report = "PostScript interpreter internal error.  Cannot continue.\n";
    ASSERT_EQ(failed.size(), std::size(cases));
    for (std::size_t i = 0; i < failed.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_EQ(failed[i].output, "before\n" + report) << text;
        EXPECT_TRUE(failed[i].ended);
        EXPECT_EQ(failed[i].end, NotifyEndOfJob) << text;
        EXPECT_EQ(after[i].output, "after\n1000\n") << text;
        EXPECT_TRUE(after[i].ended);
        EXPECT_EQ(after[i].end, NotifyEndOfJob) << text;
        EXPECT_TRUE(after[i].error.empty()) << after[i].error;
    }
    EXPECT_EQ(fatals().size(), std::size(cases));
    EXPECT_EQ(text.find("Restart Failed"), std::string::npos) << text;
    EXPECT_TRUE(jobsAtWork().empty());
}

// The bands the interpreter hands on, their lines' bytes in order.
std::mutex bandsLock;
std::vector<std::uint8_t> bands;
int bandCount = 0;

void keepBand(const PageRecord* page)
{
    std::lock_guard<std::mutex> hold(bandsLock);
    const auto* bytes = static_cast<const std::uint8_t*>(page->raster.buffer);
    std::size_t size = std::size_t(page->raster.lineCount) * std::size_t(page->engine.byteWidth);
    bands.insert(bands.end(), bytes, bytes + size);
    ++bandCount;
    S_FreeFrameBuffer(page->raster.buffer);
}

std::vector<std::uint8_t> takeBands(int* count)
{
    std::lock_guard<std::mutex> hold(bandsLock);
    *count = bandCount;
    bandCount = 0;
    return std::exchange(bands, {});
}

// A job that stops the interpreter in the middle of its page (while a
// pattern's cell is painted, a rectangle already drawn; in a path begun on
// a page of another size, after a page of bands) leaves nothing of it to
// the next job: that job's page comes out as the same job's page on a
// fresh interpreter, on the PPD's default paper again, after one such stop
// and after a second.
TEST_F(JobLoop, AJobThatStopsTheInterpreterMidPageLeavesTheNextJobItsWholePage)
{
    RUN_ALONE_UNLESS_ONLY();
    videoRenderSinkSet(keepBand);
    bool ready = startJobLoop();
    const char* page = "%!\ncurrentpagedevice /PageSize get == flush\n"
                       "0 0 1 setrgbcolor 100 100 200 150 rectfill\n"
                       "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20\n"
                       "   /PaintProc { pop 1 0 0 setrgbcolor 0 0 10 10 rectfill } >> matrix makepattern setpattern\n"
                       "newpath 200 300 moveto 400 300 lineto 300 500 lineto closepath fill showpage\n";
    const char* inCell = "%!\n1 0 0 setrgbcolor 50 50 300 300 rectfill\n"
                         "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20\n"
                         "   /PaintProc { pop 0 1 0 setrgbcolor 0 0 10 10 rectfill rrand } >>\n"
                         "matrix makepattern setpattern\n"
                         "newpath 0 0 moveto 400 0 lineto 400 400 lineto closepath fill showpage\n";
    const char* inPath = "%!\n0 1 0 setrgbcolor 0 0 612 792 rectfill showpage\n"
                         "<< /PageSize [595 842] >> setpagedevice 1 0 1 setrgbcolor 10 10 500 700 rectfill\n"
                         "newpath 0 0 moveto 300 0 lineto 300 300 lineto rrand fill showpage\n";
    Answer alone, failed, after, failedAgain, afterAgain;
    std::vector<std::uint8_t> alonePage, afterPage, afterAgainPage;
    int aloneBands = 0, afterBands = 0, afterAgainBands = 0, ignored = 0;
    if (ready) {
        alone = sendJob({{page}});
        alonePage = takeBands(&aloneBands);
        OperatorProc kept = operatorTable.procs[kOp_rrand];
        operatorTableSet(kOp_rrand, impossibleStateOp);
        failed = sendJob({{inCell}});
        operatorTableSet(kOp_rrand, kept);
        takeBands(&ignored);
        after = sendJob({{page}});
        afterPage = takeBands(&afterBands);
        operatorTableSet(kOp_rrand, impossibleStateOp);
        failedAgain = sendJob({{inPath}});
        operatorTableSet(kOp_rrand, kept);
        takeBands(&ignored);
        afterAgain = sendJob({{page}});
        afterAgainPage = takeBands(&afterAgainBands);
    }
    videoRenderSinkSet(nullptr);
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    const std::string report = "PostScript interpreter internal error.  Cannot continue.\n";
    EXPECT_EQ(alone.output, "[612 792]\n") << text;
    EXPECT_GT(aloneBands, 0);
    EXPECT_EQ(failed.output, report) << text;
    EXPECT_EQ(failedAgain.output, report) << text;
    EXPECT_EQ(fatals().size(), 2u);
    for (const Answer* a : {&after, &afterAgain}) {
        EXPECT_EQ(a->output, alone.output) << text;
        EXPECT_TRUE(a->ended);
        EXPECT_EQ(a->end, NotifyEndOfJob) << text;
    }
    EXPECT_EQ(afterBands, aloneBands) << text;
    EXPECT_TRUE(afterPage == alonePage) << "the page after a stop is the page drawn alone";
    EXPECT_EQ(afterAgainBands, aloneBands) << text;
    EXPECT_TRUE(afterAgainPage == alonePage) << "the page after a second stop is the page drawn alone";
    EXPECT_TRUE(jobsAtWork().empty());
}

// A fatal condition in the middle of a font's making (the make-font entry
// taken, its encoding's use and its font record counted, not yet linked):
// the job's srand arms it for the next entry to be linked.
std::atomic<bool> failNextLink{false};
void failTheLink()
{
    if (failNextLink.exchange(false))
        CantHappenForExport(0x24007002u);
}
void armLinkFailure() { failNextLink = true; }

// A job that stops the interpreter while it holds state of its own (a
// font's making, of a font of its own or inside a glyph's building, a
// glyph being built, a pattern's cell inside a glyph, a page device kept
// in a gstate object, a save level with a file open) leaves the restart
// whole: the stop and the new start meet no
// fatal condition of their own, and the next job (which makes fonts of its
// own like those) prints the page it prints alone, each time.
TEST_F(JobLoop, AJobThatStopsTheInterpreterWhileItHoldsStateLeavesTheNextJobItsPageAlone)
{
    RUN_ALONE_UNLESS_ONLY();
    videoRenderSinkSet(keepBand);
    bool ready = startJobLoop();
    // A Type 3 font of the job's own, with an Encoding of its own.
    const std::string font =
        "%!\n/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000]\n"
        "  /Encoding [256 {/g} repeat] /BuildGlyph { pop pop 600 0 0 0 500 500 setcachedevice\n"
        "    50 50 400 400 rectfill } >> definefont pop\n";
    const std::string page = font +
                             "/G findfont 40 scalefont setfont 100 500 moveto (abc) show\n"
                             "/G findfont 20 scalefont setfont 100 300 moveto (ba) show\n"
                             "/G findfont [30 0 0 30 0 0] makefont setfont 100 200 moveto (a) show\n"
                             "(drawn\n) print flush showpage\n";
    const char* glyph = "/H << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000]\n"
                        "  /Encoding [256 {/g} repeat] /BuildGlyph { pop pop 600 0 setcharwidth %s } >> definefont pop\n"
                        "/H findfont 30 scalefont setfont 0 0 moveto (a) show\n";
    auto inGlyph = [&](const char* body) {
        char text[1024];
        std::snprintf(text, sizeof text, glyph, body);
        return font + text;
    };
    const std::string cases[] = {
        // The making of a font of the job's own.
        font + "srand /G findfont [10 0 0 10 5 0] makefont pop\n",
        // ... held by gstate objects, as many as a bucket takes.
        font + "/keep 300 array def 0 1 299 { /i exch def /G findfont [10 0 0 10 i 0] makefont setfont\n"
               "  i 200 eq { srand } if keep i gstate put } for\n",
        // ... more than a bucket takes, those past it kept outside the
        // cache: in the making of one of them, and once they are all made
        // and shown.
        font + "/keep 600 array def 0 1 599 { /i exch def /G findfont [10 0 0 10 i 0] makefont setfont\n"
               "  i 500 eq { srand } if keep i gstate put } for\n",
        font + "/keep 600 array def 0 1 599 { /i exch def /G findfont [10 0 0 10 i 0] makefont setfont\n"
               "  keep i gstate put } for 0 1 599 { keep exch get setgstate (a) stringwidth pop pop } for rrand\n",
        // The making of a font inside a glyph's building.
        inGlyph("srand /G findfont 12 scalefont setfont 0 0 moveto (a) show"),
        // A glyph being built.
        inGlyph("0 0 100 100 rectfill rrand"),
        // A pattern's cell painted inside a glyph's building, the font's
        // dictionary left begun.
        inGlyph("currentfont begin << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 3 /YStep 20\n"
                "  /PaintProc { pop 0 0 1 1 rectfill rrand } >> [1 0 0 1 0 0] makepattern [/Pattern] setcolorspace\n"
                "  setcolor 0 0 40 40 rectfill"),
        // A page device of another size kept in a gstate object, the
        // graphics state's own set again.
        font + "gsave << /PageSize [595 842] >> setpagedevice /kept gstate def grestore\n"
               "<< /PageSize [612 792] >> setpagedevice rrand\n",
        // A save level with a file open for writing and a font made in it.
        font + "save /f (held.tmp) (w) file def f (some) writestring /G findfont 20 scalefont setfont\n"
               "save 100 100 moveto (a) show rrand\n",
    };
    Answer alone;
    std::vector<Answer> failed, after;
    std::vector<std::vector<std::uint8_t>> afterPages;
    std::vector<int> afterBands;
    std::vector<std::uint8_t> alonePage;
    int aloneBands = 0, ignored = 0;
    if (ready) {
        alone = sendJob({{page.c_str()}});
        alonePage = takeBands(&aloneBands);
        OperatorProc keptRrand = operatorTable.procs[kOp_rrand];
        OperatorProc keptSrand = operatorTable.procs[kOp_srand];
        makeFontBeforeLinkHookSet(failTheLink);
        for (const std::string& job : cases) {
            operatorTableSet(kOp_rrand, impossibleStateOp);
            operatorTableSet(kOp_srand, armLinkFailure);
            failed.push_back(sendJob({{job.c_str()}}));
            failNextLink = false;
            operatorTableSet(kOp_rrand, keptRrand);
            operatorTableSet(kOp_srand, keptSrand);
            takeBands(&ignored);
            // An interpreter task that stopped for good takes no more jobs.
            if (rodaSuspended())
                break;
            after.push_back(sendJob({{page.c_str()}}));
            afterBands.push_back(0);
            afterPages.push_back(takeBands(&afterBands.back()));
        }
        makeFontBeforeLinkHookSet(nullptr);
    }
    videoRenderSinkSet(nullptr);
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    const std::string report = "PostScript interpreter internal error.  Cannot continue.\n";
    EXPECT_EQ(alone.output, "drawn\n") << text;
    EXPECT_GT(aloneBands, 0);
    ASSERT_EQ(after.size(), std::size(cases)) << "the interpreter task stopped after case " << failed.size() - 1
                                              << ": " << text;
    for (std::size_t i = 0; i < failed.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_EQ(failed[i].output, report) << text;
        EXPECT_TRUE(failed[i].ended);
        EXPECT_EQ(failed[i].end, NotifyEndOfJob) << text;
        EXPECT_EQ(after[i].output, "drawn\n") << text;
        EXPECT_TRUE(after[i].ended);
        EXPECT_EQ(after[i].end, NotifyEndOfJob) << text;
        EXPECT_TRUE(after[i].error.empty()) << after[i].error;
        EXPECT_EQ(afterBands[i], aloneBands);
        EXPECT_TRUE(afterPages[i] == alonePage) << "the page after the stop is the page drawn alone";
    }
    // One fatal report a job, none of the restarts'.
    EXPECT_EQ(fatals().size(), std::size(cases)) << text;
    EXPECT_EQ(text.find("Restart Failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not be restarted"), std::string::npos) << text;
    EXPECT_TRUE(jobsAtWork().empty());
}

// The pages the compression task hands on, compressed, by job and page.
struct HandedPage {
    int job = -1;
    int page = 0;
    std::vector<std::uint8_t> bytes;
};
std::mutex handedLock;
std::vector<HandedPage> handed;

// Keeps the compressed page and refuses it (the task frees it): the pages
// stop at the engine's door.
int keepHandedPage(const PageRecord* page)
{
    std::lock_guard<std::mutex> hold(handedLock);
    const auto* bytes = static_cast<const std::uint8_t*>(page->raster.buffer);
    handed.push_back({page->jobId, page->pageNumber,
                      std::vector<std::uint8_t>(bytes, bytes + std::max(page->raster.size, 0))});
    return -1;
}

std::vector<HandedPage> takeHanded()
{
    std::lock_guard<std::mutex> hold(handedLock);
    return std::exchange(handed, {});
}

// The band at which the interpreter meets an impossible state, counted
// from the next job's first (0: none): a fatal while the page's bands go
// out to the compression task.
std::atomic<int> failAtBand{0};
std::atomic<int> bandsToCompression{0};
// When set, the job's owner cancels it (answered on this queue) just as
// the fatal strikes.
std::atomic<MsgQId> cancelWithFatal{0};

void bandToCompression(const PageRecord* page)
{
    int n = ++bandsToCompression;
    int at = failAtBand;
    if (at != 0 && n == at && failAtBand.compare_exchange_strong(at, 0)) {
        if (MsgQId notify = cancelWithFatal.exchange(0)) {
            // As the owner sends it: a copy where the interpreter task
            // looks between buffers, and one on its queue.
            S_TaskMsgCancel(rodaMsgCancelQ, notify);
            S_TaskMsgCancel(rodaMsgQ, notify);
        }
        CantHappenForExport(0x24001161u);
    }
    compressRender(page);
}

// A page of many rectangles in many colours over the whole sheet: every
// band has its part of it.
constexpr const char* kRectanglesPage =
    "%!\n0 1 19999 { /i exch def i 7 mod 7 div i 11 mod 11 div i 13 mod 13 div setrgbcolor\n"
    "  i 150 mod 4 mul i 150 idiv 6 mul 3 5 rectfill } for showpage\n";

// The same with the real compression task between the interpreter and the
// engine: a job that stops the interpreter at the eleventh band of its page
// (the bands before it compressed or still queued for the task) ends with
// its error and its log entry, and the next job's page comes out whole, as
// the same job's page on a fresh interpreter, its client answered and its
// log entry made; so after a second and a third such stop (the page cut
// off leaves the restarted interpreter its whole memory), and when the
// job's owner cancels it as the fatal strikes.
TEST_F(JobLoop, AJobThatStopsTheInterpreterWhileItsBandsAreCompressedLeavesTheNextJobItsWholePage)
{
    RUN_ALONE_UNLESS_ONLY();
    // The test waits below the compression task, as the engine's tasks do,
    // so that the task takes the bands while the test waits for the job.
    taskPrioritySet(taskIdSelf(), 120);
    bool ready = startJobLoop();
    // The compression task on the band memory the interpreter took its
    // buffers from, as the controller's start-up starts it.
    compressReset();
    CompressHost keeping = kCompressHost;
    keeping.renderDecompress = keepHandedPage;
    compressSetHost(&keeping);
    setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("compress", 105, VX_FP_TASK, 7000, compressMain);
    ready = ready && pumpUntil([] { return semTake(setupDone, NO_WAIT) == OK; });
    videoRenderSinkSet(bandToCompression);
    // The fatal alone, with a cancel from the job's owner at once, and alone
    // again: three stops in one interpreter's life.
    const bool cancels[] = {false, true, false};
    Answer alone;
    std::vector<Answer> failed, after;
    std::vector<HandedPage> alonePages;
    std::vector<std::vector<HandedPage>> failedPages, afterPages;
    int aloneBands = 0;
    if (ready) {
        bandsToCompression = 0;
        alone = sendJob({{kRectanglesPage}});
        alonePages = takeHanded();
        aloneBands = bandsToCompression;
        for (bool cancel : cancels) {
            bandsToCompression = 0;
            failAtBand = 11;
            cancelWithFatal = cancel ? notify : 0;
            failed.push_back(sendJob({{kRectanglesPage}}));
            failedPages.push_back(takeHanded());
            after.push_back(sendJob({{kRectanglesPage}}));
            afterPages.push_back(takeHanded());
        }
    }
    videoRenderSinkSet(nullptr);
    compressSetHost(nullptr);
    compressReset();
    taskPrioritySet(taskIdSelf(), 100);
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    EXPECT_GT(aloneBands, 11) << "the page has more bands than the fatal leaves out";
    ASSERT_EQ(alonePages.size(), 1u) << text;
    EXPECT_EQ(alone.end, NotifyEndOfJob) << text;
    EXPECT_EQ(alone.logged.size(), 1u);
    ASSERT_EQ(failed.size(), std::size(cancels));
    for (std::size_t i = 0; i < failed.size(); ++i) {
        SCOPED_TRACE(cancels[i] ? "cancelled as the fatal struck" : "the fatal alone");
        EXPECT_EQ(failed[i].output, "PostScript interpreter internal error.  Cannot continue.\n") << text;
        EXPECT_EQ(failed[i].end, cancels[i] ? NotifyCancel : NotifyEndOfJob) << text;
        EXPECT_TRUE(failedPages[i].empty()) << "nothing of the stopped page goes to the engine";
        EXPECT_EQ(after[i].output, alone.output) << text;
        EXPECT_TRUE(after[i].ended);
        EXPECT_EQ(after[i].end, NotifyEndOfJob) << "the next job's client is answered: " << text;
        EXPECT_TRUE(after[i].error.empty()) << after[i].error;
        EXPECT_EQ(afterPages[i].size(), 1u) << text;
        if (!afterPages[i].empty()) {
            EXPECT_EQ(afterPages[i][0].page, 1);
            EXPECT_TRUE(afterPages[i][0].bytes == alonePages[0].bytes)
                << "the page after the stop is the page printed alone";
        }
        EXPECT_EQ(failed[i].logged.size(), 1u) << "the stopped job has its log entry";
        EXPECT_EQ(after[i].logged.size(), 1u) << "the next job has its log entry";
    }
    EXPECT_EQ(fatals().size(), std::size(cancels));
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    TaskMsg stray;
    EXPECT_EQ(msgQReceive(notify, &stray, sizeof stray, NO_WAIT), ERROR) << "each job is answered once";
    EXPECT_TRUE(jobsAtWork().empty());
}

// A restart that fails leaves no job unheard: the failed job and each job
// while the interpreter stays down are answered with their error in the
// job log; each job tries the restart again, and once it succeeds the next
// job prints.
TEST_F(JobLoop, AFailedRestartAnswersEveryJobAndTheNextRestartServesTheNextJob)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    Answer failed, whileDown, after;
    if (ready) {
        rodaFailNextRun();
        rodaFailNextRestarts(2);
        failed = sendJob({{"(lost) print flush\n"}});
        whileDown = sendJob({{"%!\n(unheard\n) print flush"}, {"(second document) print flush\n"}});
        after = sendJob({{"%!\n(after\n) print flush"}});
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    EXPECT_EQ(failed.end, NotifyEndOfJob) << "the failed job is answered: " << text;
    EXPECT_TRUE(failed.ended);
    EXPECT_NE(failed.error.find("the interpreter failed"), std::string::npos) << failed.error;
    EXPECT_NE(text.find("RODA:Restart Failed."), std::string::npos) << text;
    EXPECT_EQ(whileDown.end, NotifyEndOfJob) << "a job while the interpreter is down is answered: " << text;
    EXPECT_TRUE(whileDown.ended);
    EXPECT_EQ(whileDown.output, "");
    EXPECT_NE(whileDown.error.find("the interpreter cannot be started"), std::string::npos) << whileDown.error;
    EXPECT_EQ(after.output, "after\n") << text;
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.end, NotifyEndOfJob) << text;
    EXPECT_TRUE(after.error.empty()) << after.error;
    EXPECT_TRUE(jobsAtWork().empty());
}

TEST_F(JobLoop, TheConsoleShowsAJobsWholeOutputAndItsErrorWhateverItDidToErrorInformation)
{
    RUN_ALONE_UNLESS_ONLY();
    bool ready = startJobLoop();
    // 300 known lines, more than a piece of the interpreter's output each.
    std::string lines;
    for (int i = 1; i <= 300; ++i)
        lines += "line " + std::to_string(i) + " of the job's known output\n";
    std::string printed, reported;
    bool printedEnded = false, reportedEnded = false;
    if (ready) {
        S_TaskMsgNewJob(rodaMsgQ, 0, back, jobWord(JobTcpIp, 0));
        sendData("%!\n1 1 300 { (line ) print 3 string cvs print ( of the job's known output\n) print } for "
                 "flush\n");
        S_TaskMsgReadData(rodaMsgQ, nullptr, 0);
        S_TaskMsgEndOfJob(rodaMsgQ, notify);
        printed = backChannel(back, &printedEnded);
        next(notify);

        // A job that makes $error unreadable, then fails.
        S_TaskMsgNewJob(rodaMsgQ, 0, back, jobWord(JobTcpIp, 0));
        sendData("%!\n$error noaccess pop nosuchname\n");
        S_TaskMsgReadData(rodaMsgQ, nullptr, 0);
        S_TaskMsgEndOfJob(rodaMsgQ, notify);
        reported = backChannel(back, &reportedEnded);
        next(notify);
    }
    std::string text = console();
    ASSERT_TRUE(ready) << text;
    EXPECT_EQ(printed, lines);
    EXPECT_TRUE(printedEnded);
    // The console: each piece of output after its own "RODAOutput:".
    std::string echoed;
    for (std::size_t at = 0; (at = text.find("RODAOutput:", at)) != std::string::npos;) {
        at += std::strlen("RODAOutput:");
        std::size_t end = text.find("RODAOutput:", at);
        echoed += text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    std::size_t from = 0;
    for (int i = 1; i <= 300; ++i) {
        std::string line = "line " + std::to_string(i) + " of the job's known output\n";
        std::size_t found = echoed.find(line, from);
        ASSERT_NE(found, std::string::npos) << line << echoed;
        from = found + line.size();
    }
    const std::string report = "%%[ Error: undefined; OffendingCommand: nosuchname ]%%\n"
                               "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n";
    EXPECT_EQ(reported, report);
    EXPECT_TRUE(reportedEnded);
    EXPECT_NE(echoed.find(report, from), std::string::npos) << echoed;
}

} // namespace
} // namespace rodaMainTest
